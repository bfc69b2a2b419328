#pragma once
// A scenario in the run's time: its power-ups (a power cycle ends one and, when the power comes
// back, begins the next), what the world holds over spans of the run (the card out of its slot,
// the lines the radio holds), and what it does at instants (a ready signal, failed transfers).
// Every front end runs a scenario through this one plan: the simulator power-up by power-up, the
// explorer the power-up its window lies in, the tests' fixture its only one.
#include <array>
#include <cstdint>
#include <vector>

#include "board/board.hpp"
#include "board/costs.hpp"
#include "world/scenario.hpp"

namespace world {

using board::costs::Nanos;

Nanos toNanos(double seconds);
double toSeconds(Nanos nanos);

// What the world holds over spans of the run. Each belongs to the world, not to the controller:
// it outlives a power cycle, as a card pulled out or a line the radio holds does. Off at the
// start of the run.
enum class Condition {
    readyReleased,  // the radio leaves the ready line high (not ready)
    busyHigh,       // the radio holds its busy line high
    cardOut,        // the card is out of its slot
    // (a new condition goes above this line)
    count_,
};
// How many conditions there are: one past the last enumerator.
inline constexpr std::size_t kConditions = static_cast<std::size_t>(Condition::count_);

// What the world does at an instant, to a controller that has power (to nobody while it has none).
enum class Act {
    radioReady,     // the radio pulses its ready signal
    failTransfers,  // the next `count` SPI transfers of the controller fail
};

struct LevelChange {
    Nanos at;
    bool on;
};

struct Instant {
    Nanos at;
    Act act;
    unsigned count = 0;
};

// One power-up: a window of the run, from power-on to power-off or the end of the run.
struct PowerUp {
    int index = 1;    // from 1
    Nanos start = 0;  // in run time
    Nanos end = 0;
    // Shots the pulser fired in the power-ups before it: shots are numbered through the run.
    // Known only once those have run; their runner sets it.
    std::uint64_t shotsBefore = 0;
};

struct RunPlan;

// What the events of a scenario make of the run, as the event table's rows (world/events.cpp)
// tell it; planRun() reads the result.
class Timeline {
public:
    // The power goes off at `at` for `length` (a power cycle).
    void powerOff(Nanos at, Nanos length);
    // `condition` holds from `from` to `to` (0: to the end of the run); spans that overlap merge.
    void hold(Condition condition, Nanos from, Nanos to);
    // `condition` is on (off) from `at`, until a later change.
    void set(Condition condition, Nanos at, bool on);
    // The world does `act` at `at`.
    void act(Nanos at, Act act, unsigned count = 0);

private:
    friend RunPlan planRun(const Scenario &scenario);
    std::vector<std::pair<Nanos, Nanos>> powerOff_;  // (at, length), in event order
    std::array<std::vector<std::pair<Nanos, Nanos>>, kConditions> holds_;
    std::array<std::vector<LevelChange>, kConditions> sets_;
    std::vector<Instant> instants_;
};

struct RunPlan {
    Scenario scenario;
    Nanos length = 0;  // of the run
    Nanos tick = board::costs::kTickPeriod;
    std::vector<PowerUp> powerUps;  // in order (none when the power never comes on)
    // Each condition's changes over the run, in time order; the level at a power-up's start is
    // the last change at or before it.
    std::array<std::vector<LevelChange>, kConditions> conditions;
    std::vector<Instant> instants;  // in time order (stable for equal times)

    const std::vector<LevelChange> &changes(Condition condition) const
    {
        return conditions[static_cast<std::size_t>(condition)];
    }
};

RunPlan planRun(const Scenario &scenario);

// The board of one power-up of the plan: its length and the shot timer's tick; the caller adds
// the card image and whatever else the board of its run needs.
board::Config boardConfig(const RunPlan &plan, const PowerUp &powerUp);

}  // namespace world
