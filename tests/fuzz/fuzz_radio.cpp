// Fuzz target: the radio's side of the link, against the firmware. An input scripts a radio that
// answers every byte the controller clocks with a byte of its choice, drives its busy, ready and
// wake lines as it likes for a while, and makes transfers fail; the world around it fires one
// shot whose file the firmware logs and sends, and signals ready when the input says. Whatever
// the radio does, the firmware must not crash, abort or misuse a driver, and once the radio
// behaves again (the input is used up) the radio task must get back to its wait.
//
// Input:
//   byte 0    bit 0: a radio-ready signal before the shot; bit 1: one during the transfer;
//             bit 2: the radio is asleep when the shot completes
//   byte 1    the shot file's size, in steps of 7 bytes (0 to 1785)
//   byte 2    when the second ready signal comes, in steps of 0.1 ms after the shot's completion
//   byte 3    reserved
//   then, for each byte the controller exchanges, two bytes: the byte the radio shifts out, and
//   what it does to its lines before it (see LineAct).
// When the input is used up, and in any case at 400 ms (a radio held asleep or not ready keeps the
// controller waiting before its next byte), the radio is itself again: it lets go of its lines,
// wakes, and asks for every next packet.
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
#include "tools/explore/checks.hpp"
#include "world/card_image.hpp"
#include "tests/support/firmware.hpp"
#include "tests/support/firmware_state.hpp"
#include "world/run.hpp"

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
using shotlink::test::operator""_MiB;

constexpr std::size_t kHeader = 4;
constexpr std::size_t kSizeStep = 7;
// A quick world: a 10 ms tick, so that the shot of tick 10 starts at 100 ms, and a pulser that
// takes 30 ms over it. A controller held waiting by the radio polls its line once a microsecond,
// so the less virtual time an input can hold it, the more inputs a second.
constexpr Nanos kTick = 10 * kMilli;
constexpr Nanos kShotDuration = 30 * kMilli;
constexpr Nanos kFirstReadyAt = 15 * kMilli;
constexpr Nanos kShotDoneAt = 130 * kMilli;
constexpr Nanos kSecondReadyStep = 100 * kMicro;
constexpr Nanos kScriptEnd = 400 * kMilli;
constexpr Nanos kDuration = 700 * kMilli;
constexpr unsigned kChildAlarmSeconds = 20;
constexpr std::uint8_t kNextPacket = 0x02;

// What the radio does before one byte (the second byte of each pair), through its control face.
//   bits 0-1  busy line: 0 leave, 1 or 3 high for the hold, 2 low
//   bits 2-3  ready line: 0 or 3 leave, 1 not ready (let go) for the hold, 2 ready
//   bit 4     falls asleep (until the controller's next wake pulse)
//   bit 5     this byte's transfer fails
//   bits 6-7  the hold: 100 us, 1 ms, 10 ms, 50 ms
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

// The board's radio with the input in charge: while the input lasts, every byte it shifts out
// comes from the input and the input drives its lines; then it is the radio again, answering as
// its policy says (send the next packet). It stays the one radio on the wires, so its line
// levels, its decoding and the frame log hold together.
class ScriptedRadio final : public board::drivers::SpiSlave {
public:
    ScriptedRadio(board::Board &b, const std::uint8_t *data, std::size_t size)
        : b_(b), data_(data), size_(size)
    {
    }

    // From now on the radio is itself: it lets go of its holds and, if asleep, wakes and says
    // it is ready.
    void end()
    {
        over_ = true;
        auto &radio = b_.radio();
        radio.setBusy(false);
        radio.holdReady(false);
        if (radio.asleep()) {
            radio.signalReadyNow();
        }
    }

    bool failFrame() override
    {
        bool fail = b_.radio().failFrame();
        scripted_ = !over_ && at_ + 2 <= size_;
        if (!scripted_) {
            return fail;
        }
        out_ = data_[at_];
        LineAct act(data_[at_ + 1]);
        at_ += 2;
        apply(act);
        return fail || act.fail();
    }
    std::uint8_t shiftOut() override
    {
        std::uint8_t radio = b_.radio().shiftOut();
        return scripted_ ? out_ : radio;
    }
    void shiftIn(std::uint8_t mosi) override { b_.radio().shiftIn(mosi); }

private:
    void apply(const LineAct &act)
    {
        auto &radio = b_.radio();
        if (act.busy() == 1 || act.busy() == 3) {
            radio.busyFor(act.hold());
        } else if (act.busy() == 2) {
            radio.setBusy(false);
        }
        if (act.ready() == 1) {
            radio.holdReady(true);
            b_.cpu().scheduleIn(act.hold(), [&radio] { radio.holdReady(false); });
        } else if (act.ready() == 2) {
            radio.holdReady(false);
        }
        if (act.asleep()) {
            radio.sleep();
        }
    }

    board::Board &b_;
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = kHeader;
    bool scripted_ = false;
    bool over_ = false;
    std::uint8_t out_ = 0;
};

// A card with an empty /LOG, made once per fuzzing process.
const std::filesystem::path &cardTemplate()
{
    static shotlink::test::ScratchDir dir;
    static const std::filesystem::path card =
        shotlink::test::CardImage::fat12(dir / "card.img", 1_MiB).dir("LOG").build().path;
    return card;
}

// One power-up as the input scripts it. Returns what went wrong, or nothing.
std::vector<std::string> powerUp(const std::uint8_t *data, std::size_t size,
                                 const std::filesystem::path &card)
{
    std::uint8_t flags = size > 0 ? data[0] : 0;
    std::uint32_t fileSize = static_cast<std::uint32_t>((size > 1 ? data[1] : 0) * kSizeStep);
    Nanos secondReadyAt = kShotDoneAt + (size > 2 ? data[2] : 0) * kSecondReadyStep;

    board::Config config;
    config.duration = kDuration;
    config.tickPeriod = kTick;
    config.radioDecoder = shotlink::test::radioDecoder();
    config.cardImage = card.string();
    const bool story = std::getenv("FUZZ_RADIO_STORY") != nullptr;
    config.journal = story;
    board::Board b(config);
    ScriptedRadio radio(b, data, size);
    b.spi().attach(radio);
    b.cpu().schedule(kScriptEnd, [&radio] { radio.end(); });
    b.pulser().setFileSize(fileSize);
    b.pulser().setShotDuration(kShotDuration);
    if ((flags & 0x1u) != 0) {
        b.radio().signalReadyAt(kFirstReadyAt);
    }
    if ((flags & 0x2u) != 0) {
        b.radio().signalReadyAt(secondReadyAt);
    }
    if ((flags & 0x4u) != 0) {
        b.cpu().schedule(kShotDoneAt - 1 * kMilli, [&b] { b.radio().sleep(); });
    }
    board::kernel::RunEnd end = b.powerUp(shotlink::test::firmwareMain);

    world::run::PowerUpFacts facts;
    facts.end = end.reason;
    facts.message = end.message;
    for (const auto &fault : b.faults().all()) {
        facts.faults.push_back(fault.what);
    }
    auto *task = reinterpret_cast<board::kernel::Cpu::Task *>(radioTransferHandle);
    facts.radioTaskWaiting = task != nullptr && b.cpu().isBlocked(task) && vUrozerEvent.waiter == task;
    std::vector<std::string> violations = world::run::failures(facts);
    // FUZZ_RADIO_STORY=1: what the run did, for looking into an input.
    if (story) {
        std::fprintf(stderr, "%s\n", b.report().dump(1).c_str());
        for (const auto &call : b.journal()) {
            std::fprintf(stderr, "%s\n", call.c_str());
        }
    }
    return violations;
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
