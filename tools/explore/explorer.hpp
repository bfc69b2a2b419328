#pragma once
// The interleaving explorer. It runs a scenario file of the firmware again and again, each
// time with outside interrupts (radio-ready signal, pulser completion, shot-timer tick) forced in
// at chosen preemption points, or at random, and checks every run against the invariants a
// controller in the field must keep:
//
//   - no abort, no crash, no endless loop;
//   - no driver misuse (open of an open link, close of a closed or null handle, transfer on a
//     closed link);
//   - the radio task back at its wait on the pulser event when the run ends;
//   - no shot-log row that was on the card before the run changed, every row well formed;
//   - the card passing `fsck.fat -n`;
//   - no shot lost: every shot the pulser fired delivered to the radio whole, or accounted for by
//     a reason the firmware's own output shows (world/ledger).
//
// Every run is one power-up in a process of its own, on its own copy of the scenario's card
// (forked off a shared undisturbed prefix, see runMany).
// A run that breaks an invariant is reported with the line that replays it exactly.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "world/plan.hpp"

namespace shotlink::reliability {

using board::costs::Nanos;

// The outside interrupts, by their names on the board.
inline const std::vector<std::string> kOutsideInterrupts = {"radio-ready", "pulser-done", "tick"};

// A scenario file (docs/scenarios.md) made ready to explore: the plan of its run, whose first
// power-up the explorer runs, the card its description makes, and its window.
struct Scenario {
    std::string name;      // the file's name without ".json"
    std::string argument;  // what names it to --scenario: a reference scenario's name, or the file
    std::string summary;   // one line: what the world does (its "description")
    world::RunPlan plan;
    board::Config config;                // duration, tick period; cardImage is set per run
    std::filesystem::path cardTemplate;  // copied for every run
    // The preemption points explored are those the reference run passes in this interval of
    // the power-up's time: every platform call, and the firmware's accesses of the state its
    // critical sections guard (hosted::isCriticalState).
    Nanos windowFrom = 0;
    Nanos windowTo = 0;
    world::ExploreScript explore;
};

// One interrupt raised at one preemption point (counting from 1).
struct Forced {
    std::uint64_t point;
    std::string irq;
    bool operator==(const Forced &) const = default;
};

struct RunSpec {
    std::vector<Forced> forced;
    std::optional<std::uint64_t> seed;  // seeded random interleaving over kOutsideInterrupts
    double rate = 0;                    // its chance of an interrupt at each preemption point
    std::uint64_t cutAt = 0;            // power cut at this point (0: none)
};

// The most of each stack of the image (--cpu m4) a run used, in bytes (its paint overwritten,
// board/m4), by context: "interrupt stack", or a task's entry function.
using Stacks = std::map<std::string, std::uint32_t>;
// Each stack of `from` at least as deep in `into`.
void deepen(Stacks &into, const Stacks &from);

struct RunResult {
    RunSpec spec;  // what replays the run: every raise it made, as forced ones
    std::vector<std::string> violations;
    std::string end;               // how the power-up ended
    std::uint64_t points = 0;      // preemption points it passed
    std::uint64_t cardDigest = 0;  // of the card image the run left (0: no card)
    // The card's checks (fsck, shot log) ran for this run; otherwise their verdict came from an
    // earlier run that left the same image.
    bool cardChecked = false;
    std::vector<std::string> cardVerdict;  // the card's part of the violations
    Stacks stacks;  // on the image, the power-up after a cut included; empty on the host compile
};

// What the undisturbed reference run of a scenario tells the sweeps.
struct Reference {
    std::uint64_t firstPoint = 0;  // the window, in preemption points
    std::uint64_t lastPoint = 0;
    std::vector<std::uint64_t> points;  // the points of the window explored, in order
    std::map<std::string, int> irqs;    // interrupt numbers by name (fixed by the start-up order)
    // The first point of the window at which each outside interrupt exists: the firmware creates
    // them as it starts, and before that there is nothing to raise (none: not in the window).
    std::map<std::string, std::uint64_t> raisableFrom;
    std::vector<std::uint8_t> shotLogBefore;  // the shot log on the scenario's card
    RunResult run;                            // the reference run itself, checked like every other
};

// What runs the firmware in every run of this process from now on: its host compile (an empty
// path, the default) or its Cortex-M4F image (board/m4). The points of both are the platform
// calls and the firmware's volatile accesses, numbered alike (docs/timing.md).
void runOn(std::filesystem::path image);
// " --cpu m4" when the runs are the image's, for replay lines; empty otherwise.
std::string engineOption();

// Runs the scenario once without forced interrupts and measures its window.
Reference reference(const Scenario &scenario);

// One run, in a child process.
RunResult runOnce(const Scenario &scenario, const Reference &ref, const RunSpec &spec);

// Many runs, spread over `jobs` worker processes, results in the order of `specs`. Each worker
// runs the undisturbed prefix once and forks every run off it at the run's first forced point
// or cut; `fromPowerUp` runs every one from power-up instead (the same runs, slower).
std::vector<RunResult> runMany(const Scenario &scenario, const Reference &ref,
                               const std::vector<RunSpec> &specs, int jobs, bool fromPowerUp = false);

// The points explored at which `irq` can be raised, and those at which one of `irqs` can.
bool raisable(const Reference &ref, const std::string &irq, std::uint64_t point);
std::vector<std::uint64_t> interruptPoints(const Reference &ref, const std::vector<std::string> &irqs);
// Each interrupt of `irqs` alone at every point explored at which it can be raised.
std::vector<RunSpec> singles(const Reference &ref, const std::vector<std::string> &irqs);
// Two interrupts, at two points (or both at one) of at most `points` interrupt points spread
// evenly over the window, every ordered pair of interrupts that can be raised there.
std::vector<RunSpec> pairs(const Reference &ref, const std::vector<std::string> &irqs, std::size_t points);
// Random interleavings with seeds first, first + 1, ...
std::vector<RunSpec> randomRuns(std::uint64_t first, std::size_t count, double rate);
// A power cut at every point explored. Each such run is followed by the next power-up on
// the card the cut left, whose first periodic shot must be logged and delivered.
std::vector<RunSpec> powerCuts(const Reference &ref);

// The text that replays a run, and back.
std::string replayText(const RunSpec &spec);
std::optional<RunSpec> parseReplay(std::string_view text);

// Runs one spec in this process (it must be a fresh one) and describes it in full: how it ended,
// the console, the frames, the faults and the violations.
nlohmann::json describe(const Scenario &scenario, const Reference &ref, const RunSpec &spec);

// The counts of one sweep, for the record.
struct SweepCounts {
    std::string scenario;
    std::string mode;
    std::uint64_t points = 0;  // preemption points in the window
    std::size_t runs = 0;
    std::size_t violations = 0;  // runs with at least one
    double wallSeconds = 0;
};

}  // namespace shotlink::reliability
