// Fuzz target: the radio's side of the link, against the firmware. An input scripts a radio that
// answers every byte the controller clocks with a byte of its choice, drives its busy, ready and
// wake lines as it likes for a while, and makes transfers fail; the world around it fires one
// shot whose file the firmware logs and sends, and signals ready when the input says. Whatever
// the radio does, the firmware must not crash, abort (the shot log that cannot be opened for
// writing aside) or misuse a driver, and once the radio behaves again (the input is used up)
// the radio task must get back to its wait.
//
// Input:
//   byte 0    bit 0: a radio-ready signal before the shot; bit 1: one during the transfer;
//             bit 2: the radio starts asleep (wake line low)
//   byte 1    the shot file's size, in steps of 7 bytes (0 to 1785)
//   byte 2    when the second ready signal comes, in milliseconds after the shot's completion
//   byte 3    reserved
//   then, for each byte the controller exchanges, two bytes: the byte the radio shifts out, and
//   what it does to its lines before it (see LineAct).
// When the input is used up the radio answers 0x02 (send the next packet) and leaves its lines
// idle: busy low, ready pulled low, awake.
//
// Every input is one power-up, which needs a fresh process (the firmware's globals start from
// their static values only there): the run forks, and the child's coverage counters are merged
// back into the fuzzer's before it looks at them.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "tests/reliability/checks.hpp"
#include "tests/support/card_image.hpp"
#include "tests/support/firmware.hpp"
#include "tests/support/firmware_state.hpp"

// The fuzzer's inline 8-bit coverage counters (absent in a build without coverage).
extern "C" {
extern std::uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern std::uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}

namespace {

using board::costs::kMicro;
using board::costs::kMilli;
using board::costs::kSecond;
using board::costs::Nanos;
using shotlink::testing::operator""_MiB;

constexpr std::size_t kHeader = 4;
constexpr std::size_t kSizeStep = 7;
constexpr Nanos kFirstReadyAt = 1500 * kMilli;
constexpr Nanos kShotDoneAt = 13 * kSecond;  // the shot of tick 10 and the pulser's 3 s
constexpr Nanos kDuration = 30 * kSecond;
constexpr unsigned kChildAlarmSeconds = 20;
constexpr std::uint8_t kNextPacket = 0x02;

// What the radio does to its lines before one byte (the second byte of each pair).
//   bits 0-1  busy line: 0 leave, 1 or 3 high for the hold, 2 low
//   bits 2-3  ready line: 0 or 3 leave, 1 not ready (released) for the hold, 2 ready (pulled low)
//   bit 4     wake line low (asleep) for the hold
//   bit 5     this byte's transfer fails
//   bits 6-7  the hold: 100 us, 1 ms, 10 ms, 50 ms; then the line goes back to idle
struct LineAct {
    explicit LineAct(std::uint8_t b) : bits(b) {}
    unsigned busy() const { return bits & 0x3u; }
    unsigned ready() const { return (bits >> 2) & 0x3u; }
    bool asleep() const { return (bits & 0x10u) != 0; }
    bool fail() const { return (bits & 0x20u) != 0; }
    Nanos hold() const
    {
        static constexpr Nanos kHolds[] = {100 * kMicro, 1 * kMilli, 10 * kMilli, 50 * kMilli};
        return kHolds[bits >> 6];
    }
    std::uint8_t bits;
};

class ScriptedRadio final : public board::drivers::SpiSlave {
public:
    ScriptedRadio(board::Board &b, const std::uint8_t *data, std::size_t size) : b_(b), data_(data), size_(size) {}

    bool failFrame() override
    {
        if (at_ + 2 > size_) {
            out_ = kNextPacket;
            return false;
        }
        out_ = data_[at_];
        LineAct act(data_[at_ + 1]);
        at_ += 2;
        apply(act);
        return act.fail();
    }
    std::uint8_t shiftOut() override { return out_; }
    void shiftIn(std::uint8_t) override {}

private:
    void apply(const LineAct &act)
    {
        auto &gpio = b_.gpio();
        auto &cpu = b_.cpu();
        if (act.busy() == 1 || act.busy() == 3) {
            gpio.drive(board::pins::kRadioBusy, true);
            cpu.scheduleIn(act.hold(), [&gpio] { gpio.drive(board::pins::kRadioBusy, false); });
        } else if (act.busy() == 2) {
            gpio.drive(board::pins::kRadioBusy, false);
        }
        if (act.ready() == 1) {
            gpio.pullLow(board::pins::kRadioReady, false);
            cpu.scheduleIn(act.hold(), [&gpio] { gpio.pullLow(board::pins::kRadioReady, true); });
        } else if (act.ready() == 2) {
            gpio.pullLow(board::pins::kRadioReady, true);
        }
        if (act.asleep()) {
            gpio.drive(board::pins::kRadioWake, false);
            cpu.scheduleIn(act.hold(), [&gpio] { gpio.drive(board::pins::kRadioWake, true); });
        }
    }

    board::Board &b_;
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = kHeader;
    std::uint8_t out_ = kNextPacket;
};

// A card with an empty /LOG, made once per fuzzing process.
const std::filesystem::path &cardTemplate()
{
    static shotlink::testing::ScratchDir dir;
    static const std::filesystem::path card =
        shotlink::testing::CardImage::fat12(dir / "card.img", 1_MiB)
            .dir("LOG")
            .build()
            .path;
    return card;
}

// One power-up as the input scripts it. Returns what went wrong, or nothing.
std::vector<std::string> powerUp(const std::uint8_t *data, std::size_t size, const std::filesystem::path &card)
{
    std::uint8_t flags = size > 0 ? data[0] : 0;
    std::uint32_t fileSize = static_cast<std::uint32_t>((size > 1 ? data[1] : 0) * kSizeStep);
    Nanos secondReadyAt = kShotDoneAt + (size > 2 ? data[2] : 0) * kMilli;

    board::Config config;
    config.duration = kDuration;
    config.cardImage = card.string();
    board::Board b(config);
    ScriptedRadio radio(b, data, size);
    b.spi().attach(radio);
    b.pulser().setFileSize(fileSize);
    if ((flags & 0x1u) != 0) {
        b.radio().signalReadyAt(kFirstReadyAt);
    }
    if ((flags & 0x2u) != 0) {
        b.radio().signalReadyAt(secondReadyAt);
    }
    if ((flags & 0x4u) != 0) {
        b.gpio().drive(board::pins::kRadioWake, false);
        b.cpu().schedule(kShotDoneAt, [&b] { b.gpio().drive(board::pins::kRadioWake, true); });
    }
    board::kernel::RunEnd end = b.powerUp(shotlink::test::firmwareMain);

    shotlink::reliability::RunFacts facts;
    facts.end = end.reason;
    facts.message = end.message;
    for (const auto &fault : b.faults().all()) {
        facts.faults.push_back(fault.what);
    }
    auto *task = reinterpret_cast<board::kernel::Cpu::Task *>(radioTransferHandle);
    facts.radioTaskWaiting = task != nullptr && b.cpu().isBlocked(task) && vUrozerEvent.waiter == task;
    return shotlink::reliability::checkRun(facts);
}

// Shared with the child: its coverage counters, after its run.
std::uint8_t *childCounters()
{
    static std::uint8_t *shared = [] {
        std::size_t n = static_cast<std::size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
        if (__start___sancov_cntrs == nullptr || n == 0) {
            return static_cast<std::uint8_t *>(nullptr);
        }
        void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t *>(p);
    }();
    return shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::filesystem::path &templ = cardTemplate();
    std::uint8_t *shared = childCounters();
    const std::size_t counters = static_cast<std::size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fuzz_radio: fork");
        std::abort();
    }
    if (pid == 0) {
        alarm(kChildAlarmSeconds);
        const std::filesystem::path card = templ.parent_path() / ("run-" + std::to_string(getpid()) + ".img");
        std::filesystem::copy_file(templ, card, std::filesystem::copy_options::overwrite_existing);
        std::vector<std::string> violations = powerUp(data, size, card);
        std::filesystem::remove(card);
        if (shared != nullptr) {
            std::memcpy(shared, __start___sancov_cntrs, counters);
        }
        for (const auto &v : violations) {
            std::fprintf(stderr, "fuzz_radio: %s\n", v.c_str());
        }
        std::fflush(nullptr);
        _exit(violations.empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (shared != nullptr) {
        for (std::size_t i = 0; i < counters; ++i) {
            __start___sancov_cntrs[i] = std::max(__start___sancov_cntrs[i], shared[i]);
        }
        std::memset(shared, 0, counters);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "fuzz_radio: the run of this input failed (%s %d)\n",
                     WIFSIGNALED(status) ? "signal" : "exit status",
                     WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        std::abort();
    }
    return 0;
}
