#pragma once
// One power-up of the controller in a run: the firmware from its static initial values, on the
// card image the run uses, for a window of the run's virtual time. Each power-up runs in a
// process of its own (see board/isolate.hpp) and reports back as JSON.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/costs.hpp"
#include "world/plan.hpp"
#include "world/run.hpp"

namespace sim {

using board::costs::Nanos;
using world::toNanos;
using world::toSeconds;

// A power-up of the run's plan, with where it reads and writes and what it shows.
struct PowerUpPlan : world::PowerUp {
    const world::RunPlan *run = nullptr;  // the scenario in run time; outlives the power-up
    std::filesystem::path card;
    std::filesystem::path out;

    // Traced window in run time, when tracing; the power-up writes the part that falls in its
    // own window to `out`/.trace-<index>.vcd.
    std::optional<std::pair<Nanos, Nanos>> trace;

    // With a report: the wire log of the power-up, appended to `out`/wires.jsonl, its windows
    // numbered on from those of the earlier power-ups.
    bool wireLog = false;
    std::uint64_t wireWindowsBefore = 0;

    // Empty: the firmware's host compile runs; else its Cortex-M4F image, this file (board/m4).
    std::filesystem::path image;

    bool echoConsole = true;  // print console lines on stdout as they come
    bool narrate = false;     // and the world's lines between them
    bool progress = false;    // a progress line on stderr
    Nanos runLength = 0;      // the whole run, for the progress line
};

// The segment of trace.vcd a power-up wrote, if any.
std::filesystem::path traceSegment(const PowerUpPlan &plan);

// Console lines a power-up's report carries at most (console.log has them all).
inline constexpr std::uint64_t kConsoleInReport = 1000;

// Runs the power-up in this process; call it in a fresh process only, after stopOnSignals().
// Appends its console lines and frames to the run's files in `plan.out` as they come, writes
// the files the radio received under `plan.out`/received/ as each transfer ends, and returns
// its report (world/run.hpp): the first kConsoleInReport console lines, the signal that stopped
// it ("SIGPIPE" when stdout was closed), the record the shot ledger reads, the first output
// that could not be written (the power-up stopped there).
world::run::PowerUpReport runPowerUp(const PowerUpPlan &plan);

// The signals that stop a run: SIGINT, SIGTERM, SIGHUP. stopOnSignals() makes each of them end
// this process's power-up as a power cut at that instant would, and unblocks them.
extern const int kStopSignals[3];
void stopOnSignals();

}  // namespace sim
