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

// One shot's own plan, over the pulser's lists: what it gives replaces what they say of it.
struct ShotScript {
    std::uint64_t shot = 1;          // from 1, numbered through the run
    std::optional<double> duration;  // seconds from its start to its completion
    std::optional<ShotOutcome> outcome;
    std::optional<std::uint32_t> bytes;  // the size of the file it writes (in place of `sizes`)

    bool operator==(const ShotScript &) const = default;
};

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
    std::vector<ShotScript> shots;  // shots with a plan of their own, in shot order

    // The size of the file of shot `n` (from 1) in a run seeded with `seed`; the same in every
    // process, so a power cycle does not change the sequence.
    std::uint32_t sizeOf(std::uint64_t n, std::uint64_t seed) const;
    ShotOutcome outcomeOf(std::uint64_t n) const;
    // The shot's own duration in seconds, or nullopt: the pulser's `duration`.
    std::optional<double> durationOf(std::uint64_t n) const;
    // Shot `n`'s own plan, or null.
    const ShotScript *shotScript(std::uint64_t n) const;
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
    double at = 0;  // virtual seconds from the start of the run
    Kind kind = Kind::radioReady;
    double forSeconds = 0;  // ready-line-high, busy-line-high: how long; card-remove: until the
                            // card goes back in (0: stays out); power-cycle: how long power is off
    unsigned count = 0;     // spi-fail: how many transfers fail
};
const char *toString(ScenarioEvent::Kind kind);

// The largest shot file a scenario may ask for: well past the controller's limit, and small
// enough to hold in memory.
inline constexpr std::uint32_t kLargestShotFile = 16 * 1024 * 1024;

// What the card holds when the run brings none of its own (no --card): a FAT volume over the
// whole image, and what is on it, made in the order listed (which is directory order).
enum class CardFormat { fat12, fat16 };
const char *toString(CardFormat format);

struct CardEntry {
    enum class Kind {
        dir,      // a directory
        bytes,    // a file of `bytes` bytes of a pattern that differs from file to file
        text,     // a file holding `text`
        shotLog,  // a shot log as an earlier power-up left it: the header, a row per path
    };
    Kind kind = Kind::dir;
    std::string path;  // "LOG/SHOT0001.DAT", from the root, 8.3 names
    std::uint32_t bytes = 0;
    std::string text;
    std::vector<std::string> rows;  // shot log: the path of each row, "0:/LOG/SHOT0001.DAT"
    bool readOnly = false;          // the file's read-only attribute

    bool operator==(const CardEntry &) const = default;
};

inline constexpr std::uint64_t kDefaultCardBytes = 32ull * 1024 * 1024;
// The longest path a shot-log row holds: its field is 20 bytes, the path and its zero.
inline constexpr std::size_t kShotLogPath = 19;

struct CardScript {
    CardFormat format = CardFormat::fat16;
    std::uint64_t size = kDefaultCardBytes;           // bytes of the image
    std::vector<CardEntry> contents = {CardEntry{}};  // an empty "/LOG"

    CardScript() { contents.front().path = "LOG"; }
    bool operator==(const CardScript &) const = default;
};

// The explorer's window: the stretch of the run whose preemption points it explores, and the
// modes of the explorer the scenario is meant for (docs/reliability.md).
struct ExploreScript {
    double from = 0;  // run seconds
    double to = 0;
    std::vector<std::string> modes;  // empty: every mode

    bool allows(const std::string &mode) const;
    bool operator==(const ExploreScript &) const = default;
};
// The explorer's modes, by name.
inline const std::vector<std::string> kExploreModes = {"reference", "single", "pairs", "random", "cuts"};

struct Scenario {
    std::string description;  // one line: what the world does
    double duration = 24 * 3600.0;
    std::uint64_t seed = 1;
    double tick = 1.0;  // seconds between two ticks of the shot timer
    PulserScript pulser;
    RadioScript radio;
    std::vector<ScenarioEvent> events;  // in time order (stable for equal times)
    CardScript card;
    std::optional<ExploreScript> explore;  // none: the whole run

    nlohmann::ordered_json toJson() const;
};

// The largest scenario text, and the deepest nesting of its lists and objects: far above any
// scenario (ten thousand events take about 400 KiB, the format nests three deep), and low
// enough that reading one never takes more than a few MiB.
inline constexpr std::size_t kLargestScenario = 1024 * 1024;
inline constexpr int kDeepestScenario = 32;

// A scenario from its JSON text; keys left out keep the values above. `origin` names the
// source in messages. Throws ScenarioError naming the key at fault; text larger or deeper than
// the limits above, a NUL byte and a key given twice in one object are refused too.
Scenario parseScenario(const std::string &text, const std::string &origin);
// The same for a file of a front end that is a scenario with top-level keys of its own (a
// campaign's "campaign"): the keys `extra` names are taken out, their values put into `taken`
// (an object, by key), and the rest read as a scenario.
Scenario parseScenario(const std::string &text, const std::string &origin,
                       const std::vector<std::string> &extra, nlohmann::json &taken);

// The scenario in the file at `path`, read no further than the size limit (a device or a pipe
// that never ends is refused once it passes it). Throws ScenarioError.
Scenario readScenario(const std::string &path);
// The text of that file, read with the same limit. Throws ScenarioError.
std::string readScenarioText(const std::string &path);

// The run without a scenario file: one virtual day with the periodic shots, files of varied
// sizes, and a radio-ready signal whose test-shot request is granted.
Scenario defaultScenario();
const std::string &defaultScenarioText();

}  // namespace world
