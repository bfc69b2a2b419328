// shotlink-bench-<build>: one power-up of one radio build of the firmware on the host board,
// set up for measuring how a run's cost grows: a given card, a given length, the pulser writing
// files of a given size or none (so that the card's own last shot file is the one sent), the
// waveform trace on or off. Prints one JSON object: the board counters, the host seconds the
// power-up took and what it sent.
//
//   shotlink-bench-full --card card.img --duration 60 --no-pulser-files
//
// Run it under `valgrind --tool=callgrind` for instruction counts where host time is too noisy.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "hosted/firmware.hpp"

int main(int argc, char **argv)
{
    CLI::App app{"shotlink-bench: one measured power-up of the firmware"};
    double duration = 60;
    double readyAt = -1;
    std::string card;
    std::string out;
    bool trace = false;
    bool noPulserFiles = false;
    std::uint32_t fileSize = 0;
    app.add_option("--duration", duration, "virtual seconds to run")->check(CLI::PositiveNumber);
    app.add_option("--card", card, "SD card image (none: an empty slot)");
    app.add_option("--out", out, "output directory for console.log, frames.jsonl (and trace.vcd)");
    app.add_flag("--trace", trace, "write trace.vcd (needs --out)");
    app.add_option("--radio-ready-at", readyAt, "virtual second of a radio-ready signal");
    app.add_flag("--no-pulser-files", noPulserFiles, "the pulser signals every shot without writing a file");
    app.add_option("--pulser-file-size", fileSize, "bytes of each shot file the pulser writes");
    CLI11_PARSE(app, argc, argv);

    board::Config config;
    config.duration = static_cast<board::costs::Nanos>(duration * board::costs::kSecond);
    config.cardImage = card;
    config.outDir = out;
    config.vcd = trace && !out.empty();
    config.radioDecoder = &hosted::build().decoder();
    board::Board b(config);
    if (noPulserFiles) {
        b.pulser().setDefaultPlan(board::devices::ShotPlan{.outcome = board::devices::ShotOutcome::noFile});
    }
    if (fileSize != 0) {
        b.pulser().setFileSize(fileSize);
    }
    if (readyAt >= 0) {
        b.radio().signalReadyAt(static_cast<board::costs::Nanos>(readyAt * board::costs::kSecond));
    }

    const auto start = std::chrono::steady_clock::now();
    const auto end = b.powerUp(hosted::main);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    nlohmann::ordered_json j;
    j["end"] = board::kernel::toString(end.reason);
    j["message"] = end.message;
    j["host_seconds"] = took.count();
    j["counters"] = b.counters();
    j["frames"] = b.frames().frames().size();
    j["shots"] = b.pulser().started();
    j["faults"] = b.faults().all().size();
    j["card_sectors_read"] = b.card() != nullptr ? b.card()->sectorsRead() : 0;
    std::cout << j.dump() << '\n';
    return end.reason == board::kernel::EndReason::aborted ? 1 : 0;
}
