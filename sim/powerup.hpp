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
#include "sim/scenario.hpp"

namespace sim {

using board::costs::Nanos;

Nanos toNanos(double seconds);
double toSeconds(Nanos nanos);

// A change of something that outlives a power-up (the card in its slot, a line the radio holds),
// at an instant of the run.
struct LevelChange {
    Nanos at;
    bool on;
};

struct PowerUpPlan {
    int index = 1;      // from 1
    Nanos start = 0;    // of the window, in run time
    Nanos end = 0;
    std::string build;  // a build of radio-builds.json
    std::filesystem::path card;
    std::filesystem::path out;
    std::uint64_t seed = 1;
    Nanos tick = board::costs::kTickPeriod;
    PulserScript pulser;
    RadioScript radio;
    std::uint64_t shotsBefore = 0;  // shots started in earlier power-ups

    // In run time; each list is the whole run's, in time order. Levels before `start` decide the
    // state at power-up.
    std::vector<LevelChange> cardPresent;     // true: in the slot
    std::vector<LevelChange> readyHeldHigh;   // the radio leaves the ready line high
    std::vector<LevelChange> busyHeldHigh;    // the radio holds its busy line high
    std::vector<Nanos> radioReady;            // ready signals
    std::vector<std::pair<Nanos, unsigned>> spiFailures;  // (when, how many transfers)

    // Traced window in run time, when tracing; the power-up writes the part that falls in its
    // own window to `out`/.trace-<index>.vcd.
    std::optional<std::pair<Nanos, Nanos>> trace;

    bool echoConsole = true;  // print console lines on stdout as they come
    bool narrate = false;     // and the world's lines between them
    bool progress = false;    // a progress line on stderr
    Nanos runLength = 0;      // the whole run, for the progress line
};

// The segment of trace.vcd a power-up wrote, if any.
std::filesystem::path traceSegment(const PowerUpPlan &plan);

// Runs the power-up in this process; call it in a fresh process only. Appends its console lines
// and frames to the run's files in `plan.out`, writes the files the radio received under
// `plan.out`/received/, and returns its report:
//   end, message, ended_at (run seconds), console [{t, text}], frames {kind: count},
//   faults [{t, what}], shots {started, completed, timed_out, test}, transfers [...],
//   not_simulated [key...]
nlohmann::json runPowerUp(const PowerUpPlan &plan);

}  // namespace sim
