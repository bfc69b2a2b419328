// shotlink-report: writes report.html into an output directory of shotlink-sim from what the run
// left there (summary.json, console.log, frames.jsonl, wires.jsonl), as `shotlink-sim --report`
// does at the end of a run. Of use to draw a run again after the summary was changed by hand.
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>
#include "board/hostfile.hpp"
#include "report/report.hpp"

int main(int argc, char **argv)
{
    std::string dir;
    CLI::App app{
        "Writes DIR/report.html from what a run of shotlink-sim left in DIR: summary.json, console.log, "
        "frames.jsonl and, from a run with --report, wires.jsonl.",
        "shotlink-report"};
    app.add_option("DIR", dir, "the run's output directory")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::printf("%s", app.help().c_str());
        return 0;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "shotlink-report: %s (see --help)\n", e.what());
        return 2;
    }
    // A run writing into DIR holds its lock: the report waits for the run's own files rather
    // than drawing half of them (and the run would remove the report it finds).
    board::hostfile::Lock lock;
    if (std::error_code ec; std::filesystem::is_directory(dir, ec)) {
        if (const std::string held = lock.take(board::hostfile::lockFileOf(dir), true); !held.empty()) {
            std::fprintf(stderr, "shotlink-report: %s\n",
                         (held.rfind("held by", 0) == 0
                              ? dir + " is in use by a run of shotlink-sim (" + held + "); wait for it to end"
                              : held)
                             .c_str());
            return 2;
        }
    }
    // A file of the folder that is not what a run leaves there (a key of the wrong type, a FIFO,
    // a link, a device, a file past its bound) is refused with one line, and nothing is written.
    try {
        report::writeReport(dir, report::readSummary(dir));
    } catch (const report::BadInput &e) {
        std::fprintf(stderr, "shotlink-report: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "shotlink-report: %s\n", e.what());
        return 1;
    }
    return 0;
}
