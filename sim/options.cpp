#include "sim/options.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "shotlink/radio_builds.hpp"

namespace sim {

namespace {

static_assert(shotlink::hasRadioBuild(kDefaultBuild), "the default build is no build of radio-builds.json");

// The names of the radio builds, in the table's order.
std::vector<std::string> buildNames()
{
    std::vector<std::string> names;
    for (const auto &b : shotlink::kRadioBuilds) {
        names.emplace_back(b.name);
    }
    return names;
}

// "full, lean or fixed-frame".
std::string buildList()
{
    std::string text;
    for (std::size_t i = 0; i < shotlink::kRadioBuilds.size(); ++i) {
        text += i == 0 ? "" : i + 1 == shotlink::kRadioBuilds.size() ? " or " : ", ";
        text += shotlink::kRadioBuilds[i].name;
    }
    return text;
}

// CLI11 says what went wrong over several lines at times; the user gets one.
std::string oneLine(std::string text)
{
    for (char &c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

}  // namespace

bool isBuildName(const std::string &name)
{
    return shotlink::hasRadioBuild(name);
}

Parsed parseOptions(int argc, char **argv, const std::string &program)
{
    Options o;
    CLI::App app{"Runs the shotlink firmware on the host board against a scripted world and shows what "
                 "it did: console lines, radio frames, the files the radio received, the card.\n"
                 "With no options: the full build, a new 32 MiB FAT16 card, one virtual day.",
                 program};
    app.get_formatter()->column_width(28);

    app.add_option("--build", o.build, "radio build of the firmware: " + buildList())
        ->check(CLI::IsMember(buildNames()))
        ->default_str(kDefaultBuild);
    app.add_option("--card", o.card, "run on this SD-card image (raw FAT or MBR disk) and change it as the "
                                     "card would be changed; default: a new card.img in the output directory")
        ->type_name("IMAGE");
    app.add_option("--out", o.out, "output directory")->type_name("DIR")->default_str(kDefaultOut);
    app.add_option("--duration", o.duration, "virtual seconds to run (default: the scenario's, one day)")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    app.add_option("--scenario", o.scenario, "scenario file (JSON, see docs/scenarios.md)")->type_name("FILE");
    app.add_option("--seed", o.seed, "seed of the random parts (default: the scenario's, 1)")->type_name("N");
    app.add_flag("--trace", o.trace, "write trace.vcd (every GPIO line and the four SPI wires)");
    app.add_option("--trace-from", o.traceFrom, "trace only from this virtual second on (implies --trace)")
        ->type_name("SECONDS")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--trace-to", o.traceTo, "trace only up to this virtual second (implies --trace)")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    app.add_flag("--json", o.json, "print the summary as JSON on stdout, and nothing else");
    app.add_flag("-q,--quiet", o.quiet, "print only the summary, not the console lines");
    app.add_flag("-v,--verbose", o.verbose,
                 "between the console lines, tell what happens around the controller (shots, files, "
                 "what the radio received), each line marked --");
    bool noProgress = false;
    app.add_flag("--no-progress", noProgress, "no progress line, even on a terminal");
    app.add_flag("--print-scenario", o.printScenario,
                 "print the scenario as it would run (defaults and options applied) and stop");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        std::printf("%s", app.help().c_str());
        return kExitOk;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "%s: %s (see --help)\n", program.c_str(), oneLine(e.what()).c_str());
        return kExitUsage;
    }
    if (o.traceFrom && o.traceTo && *o.traceTo <= *o.traceFrom) {
        std::fprintf(stderr, "%s: --trace-to must come after --trace-from (see --help)\n", program.c_str());
        return kExitUsage;
    }
    if (o.traceFrom || o.traceTo) {
        o.trace = true;
    }
    if (o.out.empty()) {
        std::fprintf(stderr, "%s: --out needs a directory (see --help)\n", program.c_str());
        return kExitUsage;
    }
    if (o.quiet && o.verbose) {
        std::fprintf(stderr, "%s: --quiet and --verbose do not go together (see --help)\n", program.c_str());
        return kExitUsage;
    }
    o.progress = !noProgress;
    return o;
}

}  // namespace sim
