#pragma once
// The scripted world of a run: how long, the seed, the pulser, the radio and the events at
// their virtual seconds. Read from a JSON file (docs/scenarios.md describes every key); a key
// that is not known and a value that does not fit are errors that name the key. The one
// language of the world: the simulator, the explorer and the tests' fixture read it.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/devices/pulser.hpp"
#include "board/devices/radio.hpp"

namespace world {

struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the pulser does with one shot: the pulser's own outcomes (ok, timeout, no-file, oversize).
using board::devices::ShotOutcome;
using board::devices::toString;

struct PulserScript {
    double duration = 3.0;  // seconds from the start of a shot to its completion
    // File sizes, used in turn and again from the start when used up; when empty, sizes are
    // drawn from [sizeMin, sizeMax] with the seed.
    std::vector<std::uint32_t> sizes;
    std::uint32_t sizeMin = 1;
    std::uint32_t sizeMax = 150000;
    bool writesFiles = true;
    // Outcome of shot 1, 2, ...; shots past the end of the list are ok. A single outcome given
    // for all shots is held in `allShots`. Without files, ok and oversize shots write nothing.
    std::vector<ShotOutcome> outcomes;
    std::optional<ShotOutcome> allShots;

    // The size of the file of shot `n` (from 1) in a run seeded with `seed`; the same in every
    // process, so a power cycle does not change the sequence.
    std::uint32_t sizeOf(std::uint64_t n, std::uint64_t seed) const;
    ShotOutcome outcomeOf(std::uint64_t n) const;
};

// How the radio answers the next-packet query: the radio's own.
using board::devices::NextPacket;

struct RadioScript {
    NextPacket nextPacket;
    bool testShot = false;          // answers the test-shot query with "yes"
    double busyAfterPacket = 0;     // seconds the busy line stays high after each transfer frame
    double notReadyAfterFrame = 0;  // seconds the ready line stays released after each frame
    bool asleep = false;            // the wake line reads low until a wake pulse
};

// One event; its row in the event table (world/events.cpp) says what it takes and does.
struct ScenarioEvent {
    enum class Kind { radioReady, cardRemove, cardInsert, powerCycle, readyLineHigh, busyLineHigh, spiFail };
    double at = 0;          // virtual seconds from the start of the run
    Kind kind = Kind::radioReady;
    double forSeconds = 0;  // ready-line-high, busy-line-high: how long; card-remove: until the
                            // card goes back in (0: stays out); power-cycle: how long power is off
    unsigned count = 0;     // spi-fail: how many transfers fail
};
const char *toString(ScenarioEvent::Kind kind);

// The largest shot file a scenario may ask for: well past the controller's limit, and small
// enough to hold in memory.
inline constexpr std::uint32_t kLargestShotFile = 16 * 1024 * 1024;

struct Scenario {
    double duration = 24 * 3600.0;
    std::uint64_t seed = 1;
    double tick = 1.0;  // seconds between two ticks of the shot timer
    PulserScript pulser;
    RadioScript radio;
    std::vector<ScenarioEvent> events;  // in time order (stable for equal times)

    nlohmann::ordered_json toJson() const;
};

// A scenario from its JSON text; keys left out keep the values above. `origin` names the
// source in messages. Throws ScenarioError naming the key at fault.
Scenario parseScenario(const std::string &text, const std::string &origin);

// The run without a scenario file: one virtual day with the periodic shots, files of varied
// sizes, and a radio-ready signal whose test-shot request is granted.
Scenario defaultScenario();
const std::string &defaultScenarioText();

}  // namespace world
