#pragma once
// The pulser (vUrozer) beside the controller. It shares the SD card with the controller and
// writes one data file per shot into /LOG.
//
// Bus face: a rising edge of the fire line starts a shot (an edge during a shot is ignored);
// after the shot's duration the pulser writes the shot file and then pulses its done line.
// It writes the card only while the controller does not hold it; when the controller holds the
// card as the file falls due, it waits and tries again.
//
// Control face: a plan per shot (outcome, file size, duration), the defaults for unplanned
// shots, and the record of every shot fired.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <ff.h>

#include "board/costs.hpp"

namespace board::kernel {
class Cpu;
}
namespace board::drivers {
class Gpio;
}

namespace board::devices {

class SdCard;

struct PulserLines {
    unsigned fire;  // controller drives: a rising edge starts a shot
    unsigned done;  // pulser drives: a pulse reports the shot complete
};

// What the pulser sees of the card it shares with the controller.
struct PulserCard {
    // The card in the slot; null when the slot is empty.
    std::function<SdCard *()> card;
    // True while the controller holds the card: its driver is open or its chip select is low.
    std::function<bool()> heldByController;
};

enum class ShotOutcome {
    ok,        // writes the shot file, then signals completion
    timeout,   // writes nothing and never signals
    noFile,    // signals completion without writing a file
    oversize,  // writes a file above the controller's size limit, then signals
};
const char *toString(ShotOutcome outcome);

struct ShotPlan {
    ShotOutcome outcome = ShotOutcome::ok;
    std::uint32_t fileSize = 0;  // bytes of the shot file; 0: the pulser's default for the outcome
    costs::Nanos duration = 0;   // fire edge to file due; 0: the pulser's shot duration
};

// One shot fired, as it went.
struct ShotRecord {
    std::uint64_t number = 0;  // 1 for the first shot fired in this power-up
    ShotOutcome outcome = ShotOutcome::ok;
    costs::Nanos firedAt = 0;     // the fire edge
    std::string file;             // path on the card, "/LOG/SH000001.DAT"; empty when none
    std::uint32_t size = 0;       // its bytes on the card (fewer than planned when the write failed)
    std::uint32_t planned = 0;    // the bytes it meant to write
    FRESULT result = FR_OK;       // of writing the file (FR_NOT_READY: no card in the slot)
    std::uint32_t cardWaits = 0;  // times it found the controller holding the card
    bool signalled = false;       // completion was signalled
    costs::Nanos doneAt = 0;      // the done pulse's rising edge, when signalled
};

class Pulser {
public:
    // Shot files are "SH" and six digits, numbered on from the highest such name in /LOG.
    static constexpr const char *kDirectory = "/LOG";
    static constexpr std::uint32_t kDefaultFileSize = 2'000;
    // One byte above the largest shot file the controller sends.
    static constexpr std::uint32_t kOversizeFileSize = 150'001;

    Pulser(kernel::Cpu &cpu, drivers::Gpio &gpio, PulserLines lines, PulserCard card = {});

    // ---- control face
    void setShotDuration(costs::Nanos duration) { duration_ = duration; }
    // Size of an ok shot's file when its plan gives none.
    void setFileSize(std::uint32_t bytes) { fileSize_ = bytes; }
    // The plan of shot `number` (from 1, in firing order); unplanned shots take the default.
    void plan(std::uint64_t number, ShotPlan plan) { plans_[number] = plan; }
    void setDefaultPlan(ShotPlan plan) { defaultPlan_ = plan; }

    const std::vector<ShotRecord> &shots() const { return shots_; }
    std::uint64_t started() const { return shots_.size(); }
    std::uint64_t completed() const { return completed_; }
    // Fire edges that came while a shot was under way.
    std::uint64_t ignoredFires() const { return ignoredFires_; }
    bool busy() const { return busy_; }

    // The bytes of shot file `number`: a text line naming the shot, then a pattern that
    // differs from shot to shot.
    static std::vector<std::uint8_t> fileBytes(std::uint64_t number, std::uint32_t size);
    // "SH000042.DAT" for 42.
    static std::string fileName(std::uint64_t number);

private:
    void fire();
    void fileDue(std::size_t shot);
    void writeFile(ShotRecord &record, const ShotPlan &plan);
    void signal(ShotRecord &record);
    ShotPlan planOf(std::uint64_t number) const;

    kernel::Cpu &cpu_;
    drivers::Gpio &gpio_;
    PulserLines lines_;
    PulserCard card_;
    costs::Nanos duration_ = costs::kPulserShotDuration;
    std::uint32_t fileSize_ = kDefaultFileSize;
    ShotPlan defaultPlan_;
    std::map<std::uint64_t, ShotPlan> plans_;
    bool busy_ = false;
    std::vector<ShotRecord> shots_;
    std::uint64_t completed_ = 0;
    std::uint64_t ignoredFires_ = 0;
};

}  // namespace board::devices
