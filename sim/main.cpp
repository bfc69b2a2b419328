// shotlink-sim: runs the firmware on the host board against a scripted world.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "board/board.hpp"

int shotlink_main();

int main(int argc, char **argv)
{
    CLI::App app{"shotlink-sim: the shotlink firmware on a simulated board"};
    double duration = 30;
    double readyAt = 5;
    std::string out = "shotlink-out";
    bool trace = false;
    app.add_option("--duration", duration, "virtual seconds to run")->check(CLI::PositiveNumber);
    app.add_option("--radio-ready-at", readyAt, "virtual second of the radio's ready signal");
    app.add_option("--out", out, "output directory");
    app.add_flag("--trace", trace, "write trace.vcd");
    CLI11_PARSE(app, argc, argv);

    board::Config config;
    config.duration = static_cast<board::costs::Nanos>(duration * board::costs::kSecond);
    config.outDir = out;
    config.vcd = trace;
    config.echoConsole = true;
    board::Board board(config);
    board.radio().signalReadyAt(static_cast<board::costs::Nanos>(readyAt * board::costs::kSecond));
    auto end = board.powerUp([] { shotlink_main(); });
    std::printf("-- %s after %.6f virtual seconds; %zu frames, %zu driver faults\n",
                board::kernel::toString(end.reason), static_cast<double>(end.at) / board::costs::kSecond,
                board.frames().frames().size(), board.faults().all().size());
    for (const auto &fault : board.faults().all()) {
        std::printf("   fault at %.6f: %s\n", static_cast<double>(fault.at) / board::costs::kSecond,
                    fault.what.c_str());
    }
    return end.reason == board::kernel::EndReason::aborted || !board.faults().empty() ? 1 : 0;
}
