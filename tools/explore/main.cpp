// shotlink-explore: runs scenario files (the reference ones by default) with outside interrupts
// forced in at every preemption point of their window (one at a time, two at a time, or at
// random), or the power cut at every point, and checks every run. Exit status 1 when a run broke an
// invariant; each such run is printed with the line that replays it.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "board/m4/elf.hpp"
#include "tools/explore/explorer.hpp"
#include "tools/explore/scenario_files.hpp"
#include "world/card_image.hpp"
#include "world/usage.hpp"
#include "hosted/firmware.hpp"

namespace {

using namespace shotlink::reliability;
using world::usage::checkWhole;
using world::usage::oneLine;
using world::usage::quoted;

// Applies per scenario and only to the printed report: runs beyond it still count as violations
// and still go to the --runs file.
constexpr std::size_t kShownViolations = 10;
// The ranges of the counts the command line takes.
constexpr std::uint64_t kMostJobs = 1024;
// The runs of the pairs mode grow with about the square of the points used, since any two of them
// can be combined.
constexpr std::uint64_t kMostPairPoints = 1000;
constexpr std::uint64_t kMostSeeds = 1000000;

// The radio build this explorer carries.
const std::string kBuild(hosted::build().name);

// These defaults hold unless an option replaces them. main quotes pairPoints, seeds, firstSeed and
// rate in the help text, so a changed default shows there by itself.
struct Options {
    std::vector<std::string> scenarios;
    std::string mode = "single";
    std::vector<std::string> irqs = kOutsideInterrupts;
    std::size_t pairPoints = 12;
    std::size_t seeds = 4;
    std::uint64_t firstSeed = 1;
    double rate = 2e-6;
    // The template argument is spelled out because sysconf yields a long and the limit is a
    // std::uint64_t, from which std::min could not deduce one type.
    int jobs = static_cast<int>(std::min<long>(sysconf(_SC_NPROCESSORS_ONLN), kMostJobs));
    std::string replay;
    std::string record;
    std::string runs;
    bool fromPowerUp = false;
    std::string slice = "0/1";  // K/N: the runs K, K+N, K+2N, ... of each sweep only
};

// "K/N" as {K, N}, K from 0 to N-1; nullopt when it is not.
std::optional<std::pair<std::size_t, std::size_t>> sliceOf(const std::string &text)
{
    std::size_t k = 0;
    std::size_t n = 0;
    char tail = 0;
    // The trailing %c catches leftovers: "0/8" converts two fields and passes, "0/8x" converts
    // three and is refused. %zu accepts a minus sign and wraps the number round, hence the
    // separate looks for '-'. N of 0 must not get through, because main steps through the runs by
    // N and would never advance.
    if (std::sscanf(text.c_str(), "%zu/%zu%c", &k, &n, &tail) != 2 || text[0] == '-' || n == 0 || k >= n ||
        text.find("/-") != std::string::npos) {
        return std::nullopt;
    }
    return std::pair{k, n};
}

// Lists the whole sweep, before any slicing. Each slice builds this same list and picks from it by
// index, so the slices of one sweep fit together only when they are given the same mode,
// interrupts and counts.
std::vector<RunSpec> specsFor(const Options &o, const Reference &ref)
{
    if (o.mode == "single") {
        return singles(ref, o.irqs);
    }
    if (o.mode == "pairs") {
        return pairs(ref, o.irqs, o.pairPoints);
    }
    if (o.mode == "random") {
        // With the defaults this gives four runs, seeds 1, 2, 3 and 4, each at rate 2e-6.
        return randomRuns(o.firstSeed, o.seeds, o.rate);
    }
    if (o.mode == "cuts") {
        return powerCuts(ref);
    }
    // Reached by the mode "reference", the one value --mode accepts that has no branch above. The
    // sweep is then empty and the scenario is judged by its undisturbed run alone.
    return {};
}

void printViolation(const std::string &program, const Scenario &s, const RunResult &r)
{
    std::printf("  VIOLATION in %s (%s after %llu points)\n", s.name.c_str(), r.end.c_str(),
                static_cast<unsigned long long>(r.points));
    for (const auto &v : r.violations) {
        std::printf("    - %s\n", v.c_str());
    }
    // For information only: the spec of a finished run lists every raise it made as a forced one,
    // so the replay line below needs neither seed nor rate.
    if (r.spec.seed) {
        std::printf("    seed %llu, rate %g\n", static_cast<unsigned long long>(*r.spec.seed), r.spec.rate);
    }
    // The scenario goes in by its argument, not its name, as it may have been given as a file.
    // engineOption brings its own leading space, so no space stands before its %s. The quotes keep
    // the replay text one word for the shell.
    std::printf("    replay: %s --scenario %s%s --replay '%s'\n", program.c_str(), s.argument.c_str(),
                engineOption().c_str(), replayText(r.spec).c_str());
}

// A chance as typed: a finite decimal number, more than 0 and at most 1.
std::string checkChance(const std::string &option, const std::string &text, double &value)
{
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character it cannot use, so "0.5x" is caught by ptr falling
    // short of the end. It also reads "inf" and "nan", which isfinite turns away. A refused number
    // may already be in value by then, so the caller must not go on with it after a complaint.
    if (text.empty() || ec != std::errc{} || ptr != end || !std::isfinite(value) || value <= 0 || value > 1) {
        return option + " must be a chance more than 0 and at most 1, not " + quoted(text);
    }
    return {};
}

// Returns the exit status of the program: 2 when the replay cannot be run as asked, 1 when the run
// broke an invariant, 0 when it kept them all.
int replayOne(const Scenario &s, const std::string &text)
{
    auto spec = parseReplay(text);
    if (!spec) {
        std::fprintf(stderr, "shotlink-explore: cannot read the replay text '%s'\n", text.c_str());
        return 2;
    }
    // The names are checked before the reference run, so a misspelt interrupt is refused without
    // running the firmware.
    for (const auto &f : spec->forced) {
        if (std::find(kOutsideInterrupts.begin(), kOutsideInterrupts.end(), f.irq) ==
            kOutsideInterrupts.end()) {
            std::fprintf(
                stderr,
                "shotlink-explore: the replay raises %s, which is not radio-ready, pulser-done or tick\n",
                quoted(f.irq).c_str());
            return 2;
        }
    }
    Reference ref = reference(s);
    for (const auto &f : spec->forced) {
        // A known name is not enough: the interrupt numbers come from what the firmware created in
        // the reference run, and an interrupt absent there has no number to raise.
        if (!ref.irqs.contains(f.irq)) {
            std::fprintf(stderr, "shotlink-explore: the firmware does not create %s in %s\n", f.irq.c_str(),
                         s.name.c_str());
            return 2;
        }
    }
    nlohmann::json j = describe(s, ref, *spec);
    std::cout << j.dump(2) << '\n';
    return j["violations"].empty() ? 0 : 1;
}

}  // namespace

// Exit status 2 stands for a command line, image or scenario that cannot be used, 1 for a broken
// invariant, 0 for neither. Everything typed is checked before the first scenario is loaded, so a
// bad option ends the program before any run.
int main(int argc, char **argv)
{
    Options o;
    CLI::App app{"shotlink-explore: every interleaving, every power cut, against the invariants"};
    app.add_option("--scenario", o.scenarios,
                   "scenario files to run (docs/scenarios.md), or reference scenarios by name (default: the "
                   "reference scenarios meant for the mode)");
    app.add_option("--mode", o.mode, "reference, single, pairs, random or cuts")
        ->check(CLI::IsMember({"reference", "single", "pairs", "random", "cuts"}));
    app.add_option("--irq", o.irqs, "interrupts to force (default: radio-ready pulser-done tick)")
        ->check(CLI::IsMember(kOutsideInterrupts));
    // The numbers are read as text and checked below, each in its range.
    std::optional<std::string> pairPoints, seeds, firstSeed, rate, jobs;
    app.add_option("--pair-points", pairPoints,
                   "points of the window used by the pairs mode, 1 to " + std::to_string(kMostPairPoints) +
                       " (default " + std::to_string(o.pairPoints) + ")")
        ->type_name("N");
    app.add_option(
           "--seeds", seeds,
           "random runs, 1 to " + std::to_string(kMostSeeds) + " (default " + std::to_string(o.seeds) + ")")
        ->type_name("N");
    app.add_option("--first-seed", firstSeed,
                   "seed of the first random run (default " + std::to_string(o.firstSeed) + ")")
        ->type_name("N");
    // A stream writes the default as 2e-06. A form with six fixed decimals would show a chance
    // below 5e-7 as zero.
    std::ostringstream rateDefault;
    rateDefault << o.rate;
    app.add_option("--rate", rate,
                   "chance of an interrupt at each preemption point, more than 0 and at most 1 (random mode; "
                   "default " +
                       rateDefault.str() + ")")
        ->type_name("CHANCE");
    app.add_option("--jobs", jobs,
                   "worker processes, 1 to " + std::to_string(kMostJobs) + " (default: one per processor)")
        ->type_name("N");
    std::string cpu = "host";
    app.add_option(
           "--cpu", cpu,
           "what runs the firmware: host (its host compile, the default) or m4 (its Cortex-M4F image, "
           "instruction by instruction; its points are numbered as the host compile's)")
        ->check(CLI::IsMember({"host", "m4"}));
    // Left empty unless --image is given, which is how the code below tells a missing option from
    // a chosen path.
    std::filesystem::path image;
    app.add_option("--image", image,
                   "the Cortex-M4F image --cpu m4 runs (default: the build's, build/arm/image)");
    app.add_option("--replay", o.replay, "replay one run (the text a violation prints) and describe it");
    app.add_option("--record", o.record,
                   "append the counts of each sweep to this file, one JSON object a line");
    app.add_option("--runs", o.runs, "append every run (replay text, end, points, violations) to this file");
    app.add_option(
        "--slice", o.slice,
        "run only the runs K, K+N, K+2N, ... of each sweep (K from 0); scripts/explore-merge joins "
        "the slices' --runs and --record files");
    app.add_flag("--from-power-up", o.fromPowerUp,
                 "run every run from power-up instead of forking it off the shared prefix (slower)");
    bool list = false;
    app.add_flag("--list", list, "list the reference scenarios");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::printf("%s", app.help().c_str());
        return 0;
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "shotlink-explore: %s (see --help)\n", oneLine(e.what()).c_str());
        return 2;
    }
    if (cpu == "m4") {
        if (image.empty()) {
            image = hosted::image::defaultPath();
        }
        // The loaded image is thrown away: this only brings out an unreadable file here, as one
        // message, instead of in the middle of a sweep.
        try {
            (void)board::m4::Elf::load(image);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "shotlink-explore: %s\n", oneLine(e.what()).c_str());
            return 2;
        }
        // Must come before the first call of reference or describe, since it sets the engine only
        // for the runs that follow.
        runOn(image);
    } else if (!image.empty()) {
        std::fprintf(stderr, "shotlink-explore: --image needs --cpu m4\n");
        return 2;
    }
    {
        // Holds the first complaint. Each check runs only while it is empty, so with
        // "--pair-points 0 --seeds x" only the first is reported. n is shared by the checks and
        // copied into an option only after its own check came back empty.
        std::string wrong;
        std::uint64_t n = 0;
        if (pairPoints && (wrong = checkWhole("--pair-points", *pairPoints, 1, kMostPairPoints, n)).empty()) {
            o.pairPoints = static_cast<std::size_t>(n);
        }
        if (wrong.empty() && seeds && (wrong = checkWhole("--seeds", *seeds, 1, kMostSeeds, n)).empty()) {
            o.seeds = static_cast<std::size_t>(n);
        }
        // Unlike the counts, a seed may be 0 and may take the full 64 bits.
        if (wrong.empty() && firstSeed &&
            (wrong = checkWhole("--first-seed", *firstSeed, 0, std::numeric_limits<std::uint64_t>::max(), n))
                .empty()) {
            o.firstSeed = n;
        }
        if (wrong.empty() && rate) {
            wrong = checkChance("--rate", *rate, o.rate);
        }
        if (wrong.empty() && jobs && (wrong = checkWhole("--jobs", *jobs, 1, kMostJobs, n)).empty()) {
            o.jobs = static_cast<int>(n);
        }
        if (!wrong.empty()) {
            std::fprintf(stderr, "shotlink-explore: %s (see --help)\n", wrong.c_str());
            return 2;
        }
    }
    const auto slice = sliceOf(o.slice);
    if (!slice) {
        std::fprintf(stderr,
                     "shotlink-explore: --slice must be K/N, K from 0 to N-1 (such as 0/8), not \"%s\"\n",
                     o.slice.c_str());
        return 2;
    }

    // Every run works on a card of its own, copied, digested and removed by the thousand in a
    // sweep: in memory (/dev/shm) they cost a fraction of what they cost on a disk.
    if (std::getenv("TMPDIR") == nullptr && access("/dev/shm", W_OK) == 0) {
        setenv("TMPDIR", "/dev/shm", 1);
    }
    // Declared ahead of the scenarios and outside the try block, so it outlives them: they are
    // loaded with its path and used until main ends.
    shotlink::test::ScratchDir scratch;
    std::vector<Scenario> scenarios;
    try {
        // Listing loads every reference scenario, which may throw, so it sits inside the try
        // block. It takes no notice of --scenario or --mode.
        if (list) {
            for (const auto &file : referenceFiles()) {
                const Scenario s = loadScenario(file.stem().string(), scratch.path());
                std::printf("%-22s %s\n", s.name.c_str(), s.summary.c_str());
            }
            return 0;
        }
        if (o.scenarios.empty()) {
            // The reference scenarios meant for this mode.
            for (const auto &file : referenceFiles()) {
                Scenario s = loadScenario(file.stem().string(), scratch.path());
                if (s.explore.allows(o.mode)) {
                    scenarios.push_back(std::move(s));
                }
            }
        } else {
            // Scenarios named by the user run in whatever mode was asked for; explore.allows
            // filters only the default set.
            for (const auto &name : o.scenarios) {
                scenarios.push_back(loadScenario(name, scratch.path()));
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "shotlink-explore: %s\n", e.what());
        return 2;
    }
    if (!o.replay.empty()) {
        // Without --scenario the list holds the defaults for the mode, so a replay normally has to
        // name its scenario.
        if (scenarios.size() != 1) {
            std::fprintf(stderr, "shotlink-explore: --replay needs one --scenario\n");
            return 2;
        }
        return replayOne(scenarios.front(), o.replay);
    }

    const std::string program = argv[0];
    bool clean = true;
    for (auto &s : scenarios) {
        auto start = std::chrono::steady_clock::now();
        Reference ref = reference(s);
        std::vector<RunResult> results;
        // The runs of the whole sweep: what a merge of the slices needs to put them together
        // (0: the undisturbed run broke the invariants, and every slice holds that run alone).
        std::size_t sweepRuns = 0;
        if (!ref.run.violations.empty()) {
            // The broken undisturbed run stands in for the sweep. It is counted as one run with
            // violations, so it is printed with its replay line and makes the exit status 1.
            results.push_back(ref.run);
        } else {
            std::vector<RunSpec> specs;
            const auto all = specsFor(o, ref);
            sweepRuns = all.size();
            // With ten runs and --slice 1/4 this takes runs 1, 5 and 9; the default 0/1 takes them
            // all. A slice whose K is past the end of a short sweep gets none.
            for (std::size_t i = slice->first; i < all.size(); i += slice->second) {
                specs.push_back(all[i]);
            }
            // Results come back in the order of specs, so result j is run K + j*N of the whole
            // sweep.
            results = runMany(s, ref, specs, o.jobs, o.fromPowerUp);
        }
        // Covers the reference run as well as the sweep.
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        // The points an interrupt can be raised at, for the modes that raise them; a power cut
        // can come at every point.
        const std::size_t explored =
            o.mode == "single" || o.mode == "pairs" ? interruptPoints(ref, o.irqs).size() : ref.points.size();
        SweepCounts counts{s.name, o.mode, explored, results.size(), 0, wall};
        // On the image: the deepest each of its stacks went in any run of the sweep.
        Stacks deepest = ref.run.stacks;
        for (const auto &r : results) {
            deepen(deepest, r.stacks);
        }
        std::size_t shown = 0;
        std::size_t cardChecks = 0;
        for (const auto &r : results) {
            // Can stay below the number of runs: a run that left an image already checked takes
            // over that verdict.
            cardChecks += r.cardChecked ? 1 : 0;
            if (r.violations.empty()) {
                continue;
            }
            ++counts.violations;
            // shown goes up for every run with violations, printed or not: of 25 such runs the
            // first 10 are printed, while counts.violations reaches 25.
            if (shown++ < kShownViolations) {
                printViolation(program, s, r);
            }
        }
        if (!ref.run.violations.empty()) {
            std::printf("  (the reference run itself breaks the invariants)\n");
        }
        std::printf(
            "%s %s [%s]: %llu points explored in the window (%llu..%llu), %zu runs (%zu cards checked), %zu "
            "with "
            "violations, %.1f s\n",
            s.name.c_str(), o.mode.c_str(), kBuild.c_str(), static_cast<unsigned long long>(counts.points),
            static_cast<unsigned long long>(ref.firstPoint), static_cast<unsigned long long>(ref.lastPoint),
            counts.runs, cardChecks, counts.violations, wall);
        // Output to a pipe or file is buffered, so this makes each scenario's result visible as
        // soon as it is done. It also keeps pending text from being copied into processes forked
        // for the next scenario.
        std::fflush(stdout);
        if (!o.runs.empty()) {
            // Opened for appending, so the scenarios of one call, and later calls with the same
            // file, add up in it.
            std::ofstream runs(o.runs, std::ios::app);
            for (const auto &r : results) {
                nlohmann::json line{{"scenario", s.name},
                                    {"replay", replayText(r.spec)},
                                    {"end", r.end},
                                    {"points", r.points},
                                    {"violations", r.violations}};
                if (!r.stacks.empty()) {
                    line["stacks"] = r.stacks;
                }
                if (slice->second > 1) {
                    // scripts/explore-merge puts the slices together by it, and drops it.
                    line["slice"] = {{"k", slice->first}, {"n", slice->second}, {"runs", sweepRuns}};
                }
                // dump without an indent writes no line breaks and escapes those inside strings,
                // which keeps each run on one line.
                runs << line.dump() << '\n';
            }
        }
        if (!o.record.empty()) {
            nlohmann::json record{
                {"scenario", counts.scenario},       {"mode", counts.mode}, {"build", kBuild},
                {"points", counts.points},           {"runs", counts.runs}, {"violations", counts.violations},
                {"wall_seconds", counts.wallSeconds}};
            if (!deepest.empty()) {
                record["stacks"] = deepest;
            }
            if (slice->second > 1) {
                record["slice"] = o.slice;
            }
            // The temporary stream closes at the end of the statement, so the record is written
            // out before the next scenario starts.
            std::ofstream(o.record, std::ios::app) << record.dump() << '\n';
        }
        // One scenario with violations settles the exit status, but the remaining scenarios are
        // still run and reported.
        clean = clean && counts.violations == 0;
    }
    return clean ? 0 : 1;
}
