// shotlink-floor: the delay-loop floor of a run. Executes exactly the firmware's counted delay
// steps that a measured run went through, and nothing else: what no host board, however fast,
// can take away from a run. The counts come from the run's board counters (SHOTLINK_COUNTERS
// lines, one per power-up, summed) or from the command line.
//
//   shotlink-floor --counters run.jsonl --build full
//   shotlink-floor --spi-bytes 400000 --wake-pulses 0 --events 12
//
// Prints one JSON object: the counts, the steps and the host seconds the loops took.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "floor_steps.h"
#include "shotlink/radio_builds.hpp"

int main(int argc, char **argv)
{
    CLI::App app{"shotlink-floor: the firmware's delay loops of a run, and nothing else"};
    std::string countersFile;
    std::string build = "full";
    std::uint64_t spiBytes = 0;
    std::uint64_t wakePulses = 0;
    std::uint64_t events = 0;
    app.add_option("--counters", countersFile, "board counters of the run (JSON lines, summed)");
    std::vector<std::string> builds;
    for (const auto &b : shotlink::kRadioBuilds) {
        builds.emplace_back(b.name);
    }
    app.add_option("--build", build, "radio build of the run (radio-builds.json): its wake pulses count")
        ->check(CLI::IsMember(builds));
    app.add_option("--spi-bytes", spiBytes, "radio bytes sent");
    app.add_option("--wake-pulses", wakePulses, "wake pulses");
    app.add_option("--events", events, "radio-task events");
    CLI11_PARSE(app, argc, argv);

    if (!countersFile.empty()) {
        std::ifstream in(countersFile);
        if (!in) {
            std::cerr << "shotlink-floor: cannot read " << countersFile << '\n';
            return 2;
        }
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) {
                continue;
            }
            const auto j = nlohmann::json::parse(line);
            spiBytes += j.value("spi_bytes", std::uint64_t{0});
            // Every radio-task event opens the link once, and only the radio task opens it.
            events += j.value("spi_opens", std::uint64_t{0});
            // A build with a wake pulse reads the wake line once per delivery and pulses when it
            // reads low.
            if (shotlink::findRadioBuild(build)->wakePulse) {
                wakePulses += j.value("wake_low_reads", std::uint64_t{0});
            }
        }
    }

    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < spiBytes; ++i) {
        floorRadioByte();
    }
    for (std::uint64_t i = 0; i < wakePulses; ++i) {
        floorWakePulse();
    }
    for (std::uint64_t i = 0; i < events; ++i) {
        floorEventEnd();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    const std::uint64_t steps = spiBytes * FLOOR_STEPS_PER_RADIO_BYTE +
                                wakePulses * FLOOR_STEPS_PER_WAKE_PULSE + events * FLOOR_STEPS_PER_EVENT_END;
    nlohmann::ordered_json out;
    out["build"] = build;
    out["spi_bytes"] = spiBytes;
    out["wake_pulses"] = wakePulses;
    out["events"] = events;
    out["steps"] = steps;
    out["seconds"] = took.count();
    std::cout << out.dump() << '\n';
    return 0;
}
