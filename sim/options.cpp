/*
 * Turns the command line into the settings of a run, or into an exit status when there is nothing
 * to run. CLI11 splits the arguments, checks the fixed choices and fills most settings directly.
 * Times and the seed are first kept as text and go through stricter checks here, which return an
 * empty string for a good value and a reason otherwise. Rules that involve several options come
 * last, once the single values are known to be good. The first problem found ends the parse with
 * one line on stderr and kExitUsage, so a caller only has to pass the status on.
 */
#include "sim/options.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "shotlink/radio_builds.hpp"
#include "world/usage.hpp"

namespace sim {

namespace {

using world::usage::checkWhole;
using world::usage::oneLine;
using world::usage::quoted;

// Checked at compile time because default_str below only sets the text shown in the help: CLI11
// does not put it through the IsMember check.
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
        // The first name gets no separator, so a list of one is just that name. With three names,
        // i = 1 gives ", " and i = 2 gives " or ", since 2 + 1 equals the size.
        text += i == 0 ? "" : i + 1 == shotlink::kRadioBuilds.size() ? " or " : ", ";
        text += shotlink::kRadioBuilds[i].name;
    }
    return text;
}

// Seconds as typed: a decimal number, finite, with nothing after it. CLI11's own conversion
// lets "nan" and "inf" through, and names a bound of 309 digits when a check fails.
std::optional<double> secondsFrom(const std::string &text)
{
    double value = 0;
    const char *end = text.data() + text.size();
    // from_chars ignores the locale and skips neither blanks nor a leading plus sign. It stops at
    // the first character that does not fit: "5s" yields 5 with ptr at the "s", which the
    // comparison with end then refuses.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // "inf" and "nan" parse without an error, so only isfinite turns them away; "1e999" already
    // fails through ec.
    if (text.empty() || ec != std::errc{} || ptr != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Checks one option of seconds: `zeroAllowed` or more than 0, at most a year. An empty
// string when it fits, else what is wrong.
std::string checkSeconds(const std::string &option, const std::string &text, bool zeroAllowed, double &value)
{
    const auto seconds = secondsFrom(text);
    if (!seconds) {
        return option + " must be a number of seconds, not " + quoted(text);
    }
    // "-0" is not below 0 but equals it, so it is treated like "0".
    if (*seconds < 0 || (!zeroAllowed && *seconds == 0)) {
        return option + (zeroAllowed ? " must be 0 or more seconds" : " must be more than 0 seconds");
    }
    // A run or window shorter than the clock's nanosecond would be empty.
    if (!zeroAllowed && *seconds < 1e-9) {
        return option + " must be at least 0.000000001 seconds (a nanosecond)";
    }
    // The limit itself is accepted. The message spells it out (366 days of 86400 seconds), so it
    // has to change together with kLongestRunSeconds.
    if (*seconds > kLongestRunSeconds) {
        return option + " must be at most 31622400 seconds (a year)";
    }
    // Written only on success; after a refusal the caller's variable still holds what it held
    // before.
    value = *seconds;
    return {};
}

// A seed as typed: decimal digits only, 0 to 2^64 - 1. (CLI11 wraps "-1" round to 2^64 - 1 and
// saturates "2^64"; a scenario file refuses both, and so does the command line.)
std::string checkSeed(const std::string &text, std::uint64_t &value)
{
    return checkWhole("--seed", text, 0, std::numeric_limits<std::uint64_t>::max(), value);
}

}  // namespace

bool isBuildName(const std::string &name)
{
    return shotlink::hasRadioBuild(name);
}

Parsed parseOptions(int argc, char **argv, const std::string &program)
{
    Options o;
    CLI::App app{
        "Runs the shotlink firmware on the host board against a scripted world and shows what "
        "it did: console lines, radio frames, the files the radio received, the card.\n"
        "With no options: the full build, a new 32 MiB FAT16 card, one virtual day.",
        program};
    app.get_formatter()->column_width(28);

    // The help text and the check both draw on kRadioBuilds, so a build added to that table is
    // listed and accepted without a change here.
    app.add_option("--build", o.build, "radio build of the firmware: " + buildList())
        ->check(CLI::IsMember(buildNames()))
        ->default_str(kDefaultBuild);
    app.add_option("--card", o.card,
                   "run on this SD-card image (raw FAT or MBR disk) and change it as the "
                   "card would be changed; default: a new card.img in the output directory")
        ->type_name("IMAGE");
    app.add_option("--out", o.out, "output directory")->type_name("DIR")->default_str(kDefaultOut);
    // Kept as text so that CLI11 does not convert them, and optional so that an option left out
    // can be told from one that was typed.
    std::optional<std::string> duration, seed, traceFrom, traceTo;
    app.add_option("--duration", duration, "virtual seconds to run (default: the scenario's, one day)")
        ->type_name("SECONDS");
    app.add_option("--scenario", o.scenario, "scenario file (JSON, see docs/scenarios.md)")
        ->type_name("FILE");
    app.add_option("--seed", seed, "seed of the random parts (default: the scenario's, 1)")->type_name("N");
    app.add_flag("--trace", o.trace, "write trace.vcd (every GPIO line and the four SPI wires)");
    app.add_option("--trace-from", traceFrom, "trace only from this virtual second on (implies --trace)")
        ->type_name("SECONDS");
    app.add_option("--trace-to", traceTo, "trace only up to this virtual second (implies --trace)")
        ->type_name("SECONDS");
    app.add_flag("--json", o.json, "print the summary as JSON on stdout, and nothing else");
    app.add_flag("-q,--quiet", o.quiet, "print only the summary, not the console lines");
    app.add_flag("-v,--verbose", o.verbose,
                 "between the console lines, tell what happens around the controller (shots, files, "
                 "what the radio received), each line marked --");
    bool noProgress = false;
    app.add_flag("--no-progress", noProgress, "no progress line, even on a terminal");
    app.add_flag("--report", o.report,
                 "write report.html: the run on a zoomable timeline, and the wires of any moment (see "
                 "docs/report.md)");
    app.add_option("--cpu", o.cpu,
                   "what runs the firmware: host (its host compile, the default) or m4 (its Cortex-M4F "
                   "image, instruction by instruction)")
        ->check(CLI::IsMember({"host", "m4"}))
        ->default_str(kDefaultCpu);
    app.add_option("--image", o.image,
                   "the Cortex-M4F image --cpu m4 runs (default: the build's, build/arm/image)")
        ->type_name("ELF");
    app.add_flag("--print-scenario", o.printScenario,
                 "print the scenario as it would run (defaults and options applied) and stop");

    // CallForHelp derives from ParseError, so it must be caught first; otherwise --help would end
    // as a usage error instead of printing the help to stdout.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        std::printf("%s", app.help().c_str());
        return kExitOk;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "%s: %s (see --help)\n", program.c_str(), oneLine(e.what()).c_str());
        return kExitUsage;
    }
    const auto refuse = [&program](const std::string &reason) {
        std::fprintf(stderr, "%s: %s (see --help)\n", program.c_str(), reason.c_str());
        return kExitUsage;
    };
    // Stays empty as long as all is well. Each step below runs only then, so "--duration 0 --seed
    // x" reports the duration alone. `value` is shared by the steps and read only after a check
    // has passed.
    std::string wrong;
    double value = 0;
    if (duration && (wrong = checkSeconds("--duration", *duration, false, value)).empty()) {
        o.duration = value;
    }
    // Zero is allowed here, unlike for the other two times: a trace may begin at the very start of
    // the run.
    if (wrong.empty() && traceFrom &&
        (wrong = checkSeconds("--trace-from", *traceFrom, true, value)).empty()) {
        o.traceFrom = value;
    }
    if (wrong.empty() && traceTo && (wrong = checkSeconds("--trace-to", *traceTo, false, value)).empty()) {
        o.traceTo = value;
    }
    std::uint64_t seedValue = 0;
    if (wrong.empty() && seed && (wrong = checkSeed(*seed, seedValue)).empty()) {
        o.seed = seedValue;
    }
    if (!wrong.empty()) {
        return refuse(wrong);
    }
    if (o.card && o.card->empty()) {
        return refuse("--card needs an image file");
    }
    if (o.image && o.cpu != "m4") {
        return refuse("--image is for --cpu m4");
    }
    if (o.scenario && o.scenario->empty()) {
        return refuse("--scenario needs a file");
    }
    // Equal bounds are refused too, as a window from 5 to 5 would be empty. With only one bound
    // given there is nothing to compare.
    if (o.traceFrom && o.traceTo && *o.traceTo <= *o.traceFrom) {
        std::fprintf(stderr, "%s: --trace-to must come after --trace-from (see --help)\n", program.c_str());
        return kExitUsage;
    }
    // Done after the bounds have been accepted; a plain --trace leaves both unset.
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
