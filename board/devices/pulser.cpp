/*
 * Runs a simulated shot as a chain of events on the virtual clock. A rising fire edge appends a
 * record and schedules the moment the file falls due; that event then times out silently, signals
 * at once, or writes the card and signals. One busy flag spans the whole chain, including waits
 * for the card, so shots never overlap. The records hold what happened, while the plans decide
 * what should happen and are looked up by the shot's number.
 */
#include "board/devices/pulser.hpp"

#include <algorithm>
#include <cstdio>

#include "board/devices/sdcard.hpp"
#include "board/drivers/gpio.hpp"
#include "board/fat/volume.hpp"
#include "board/kernel/cpu.hpp"

namespace board::devices {

namespace {

constexpr std::uint64_t kLastNumber = 999'999;  // six digits

// The number of a shot file name, "SH" and six digits with the extension "DAT"; 0 for any
// other name.
std::uint64_t numberOf(const std::string &name)
{
    // The length test comes first, so the fixed positions below exist: 2 letters, 6 digits and 4
    // characters of extension make 12. "SH000042.DAT" gives 42.
    if (name.size() != 12 || name.compare(0, 2, "SH") != 0 || name.compare(8, 4, ".DAT") != 0) {
        return 0;
    }
    std::uint64_t n = 0;
    for (std::size_t i = 2; i < 8; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return 0;
        }
        n = n * 10 + static_cast<std::uint64_t>(name[i] - '0');
    }
    return n;
}

}  // namespace

const char *toString(ShotOutcome outcome)
{
    switch (outcome) {
        case ShotOutcome::ok:
            return "ok";
        case ShotOutcome::timeout:
            return "timeout";
        case ShotOutcome::noFile:
            return "no-file";
        case ShotOutcome::oversize:
            return "oversize";
    }
    return "?";
}

Pulser::Pulser(kernel::Cpu &cpu, drivers::Gpio &gpio, PulserLines lines, PulserCard card)
    : cpu_(cpu), gpio_(gpio), lines_(lines), card_(std::move(card))
{
    gpio_.drive(lines_.done, false);
    gpio_.watch(
        [this](unsigned index, bool level) {
            if (index == lines_.fire && level) {
                fire();
            }
        },
        drivers::Gpio::lineBit(lines_.fire));
}

std::string Pulser::fileName(std::uint64_t number)
{
    char name[16];
    std::snprintf(name, sizeof name, "SH%06llu.DAT", static_cast<unsigned long long>(number));
    return name;
}

std::vector<std::uint8_t> Pulser::fileBytes(std::uint64_t number, std::uint32_t size)
{
    char head[32];
    int n =
        std::snprintf(head, sizeof head, "vUrozer shot %llu\r\n", static_cast<unsigned long long>(number));
    std::vector<std::uint8_t> bytes(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        if (i < static_cast<std::uint32_t>(n)) {
            bytes[i] = static_cast<std::uint8_t>(head[i]);
        } else {
            // Multiplying by 31 alone repeats every 256 bytes; adding i >> 9 shifts the pattern by
            // one in each further 512-byte stretch, so those stretches differ from their
            // neighbours.
            bytes[i] = static_cast<std::uint8_t>(i * 31u + number * 17u + (i >> 9));
        }
    }
    return bytes;
}

ShotPlan Pulser::planOf(std::uint64_t number) const
{
    auto it = plans_.find(number);
    ShotPlan plan = it != plans_.end() ? it->second : defaultPlan_;
    // Zero means unset, in a shot's own plan and in the default plan alike, so callers of planOf
    // get the defaults filled in.
    if (plan.fileSize == 0) {
        plan.fileSize = plan.outcome == ShotOutcome::oversize ? kOversizeFileSize : fileSize_;
    }
    if (plan.duration == 0) {
        plan.duration = duration_;
    }
    return plan;
}

void Pulser::fire()
{
    if (busy_) {
        ++ignoredFires_;
        return;
    }
    busy_ = true;
    ShotRecord record;
    record.number = shots_.size() + 1;
    record.outcome = planOf(record.number).outcome;
    record.firedAt = cpu_.now();
    shots_.push_back(record);
    const std::size_t shot = shots_.size() - 1;
    // The event carries an index because a later push_back may move the records. The plan is
    // looked up again when the event runs.
    cpu_.scheduleIn(planOf(record.number).duration, [this, shot] { fileDue(shot); });
}

void Pulser::fileDue(std::size_t shot)
{
    ShotRecord &record = shots_[shot];
    const ShotPlan plan = planOf(record.number);
    switch (plan.outcome) {
        case ShotOutcome::timeout:
            busy_ = false;
            return;
        case ShotOutcome::noFile:
            signal(record);
            return;
        case ShotOutcome::ok:
        case ShotOutcome::oversize:
            break;
    }
    // busy_ stays set while waiting, so fire edges are still ignored, and the retries go on until
    // the controller lets go of the card.
    if (card_.heldByController && card_.heldByController()) {
        ++record.cardWaits;
        cpu_.scheduleIn(costs::kPulserCardRetry, [this, shot] { fileDue(shot); });
        return;
    }
    writeFile(record, plan);
    // Completion is signalled even when the write failed; the failure shows only in the record's
    // result.
    signal(record);
}

void Pulser::writeFile(ShotRecord &record, const ShotPlan &plan)
{
    SdCard *card = card_.card ? card_.card() : nullptr;
    if (card == nullptr || !card->present()) {
        record.result = FR_NOT_READY;
        return;
    }
    fat::Volume volume(card->direct());
    auto listing = volume.list(kDirectory);
    // A missing directory is no failure: it is made here and the write goes on.
    if (listing.code == FR_NO_FILE || listing.code == FR_NO_PATH) {
        record.result = volume.makeDirectory(kDirectory);
        if (record.result != FR_OK) {
            return;
        }
    } else if (!listing.ok()) {
        record.result = listing.code;
        return;
    }
    std::uint64_t highest = 0;
    for (const auto &entry : listing.value) {
        highest = std::max(highest, numberOf(entry.name));
    }
    if (highest >= kLastNumber) {
        record.result = FR_DENIED;  // no shot number left
        return;
    }
    // The file's number follows the card, not the power-up: with SH000041.DAT as the highest, the
    // first shot fired writes SH000042.DAT.
    const std::uint64_t number = highest + 1;
    const std::string path = std::string(kDirectory) + "/" + fileName(number);
    record.planned = plan.fileSize;
    record.result = volume.write(path, fileBytes(number, plan.fileSize));
    // What is on the card now: the whole file, or what a write that failed left of it.
    auto written = volume.stat(path);
    if (written.ok()) {
        record.file = path;
        record.size = written.value.size;
    }
}

void Pulser::signal(ShotRecord &record)
{
    // Cleared before the done line rises, so a fire edge that answers the pulse starts a new shot.
    busy_ = false;
    ++completed_;
    record.signalled = true;
    record.doneAt = cpu_.now();
    gpio_.drive(lines_.done, true);
    cpu_.scheduleIn(costs::kPulserDonePulse, [this] { gpio_.drive(lines_.done, false); });
}

}  // namespace board::devices
