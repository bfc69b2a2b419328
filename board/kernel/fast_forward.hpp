#pragma once
// Fast-forward: loops of firmware code that only wait are jumped, not stepped.
//
// The contract.
// - What it may jump: whole iterations of a loop of the context that is running, of two kinds
//   (at most kLongestPeriod steps an iteration, each iteration the same steps):
//   - a poll: every value read and stored the one of the iteration before, every call the same
//     repeatable call (Repeatable) with the same result: nothing it reads can change before the
//     next device event, interrupt or chosen point;
//   - a count: accesses of one variable only, each iteration one more (or one less), no call;
//     and only to where the same loop was seen to end when it was stepped to its end, and only
//     when its counter starts within what was seen then.
//   Never one iteration that would reach the next chosen point (the explorer's hook, a power
//   cut, a forced or random raise) or the first instant at which anything is due (a device
//   event, the end of the run, the stall bound of code that runs with interrupts masked): the
//   CPU says how far that is (Clock::room), and a jump stays short of both. Never a loop with a
//   call that cannot be repeated, a non-volatile access, or nothing but blocks in it (what it
//   counts is out of sight), nor a count seen to end at two values.
// - What a jump must add (Clock::skip, and the detector itself): each skipped iteration's time
//   (every access's kVolatileAccess, every silent block's kSilentBlock, every call's cost), its
//   points, one platform call for each call in it (the stall watch's progress), the effect of
//   its calls (Repeatable::again: the low-read count of a GPIO line), and the counter in memory
//   as the last skipped iteration leaves it. Memory, the clock, the point numbers and every
//   device counter are then as stepping leaves them, so everything after runs the same: the
//   outcome of a run is the same, byte for byte, with fast-forward as without.
// - The check: SHOTLINK_FAST_FORWARD=0 in the environment (or Cpu::setFastForward(false)) steps
//   every iteration. SimFastForward.LeavesEveryOutputAsSteppingDoes
//   (tests/system/sim_runs_test.cpp) runs the same worlds both ways and compares every file the
//   runs write and the board's counters; a jump that breaks the contract shows there.
// - What it cannot see: a value carried in a register from one iteration to the next (a loop
//   that also counts a non-volatile local would be jumped wrongly). The firmware has none, and
//   the check above would show one.
//
// How it finds loops. The detector keeps the last steps of the running context (volatile
// accesses with the values read or stored, platform calls that may be repeated, and the blocks
// between them), from a jump back in the code on. Two identical periods of at most
// kLongestPeriod steps, the next step the first of a third, make a loop. A poll is jumped up to
// the last whole iteration before the CPU's bound. A count's end is the loop's own test, which
// the hooks do not see: a run of the loop stepped to its end teaches it (the value read where the
// loop was left, and how many iterations were seen continuing down or up to it, by the hash of
// its period), and a later run of that loop is jumped straight there, found after one period
// instead of two when a read comes round to the read a count was seen to leave at.
// A count also keeps the period it was left in, as it was stepped (its steps and each access's
// value less the exit read's), and the block that period passes right after the exit read is
// its head. The steps kept from that head on (wherever it is reached: a jump back, or the steps
// of an outer loop that found no loop) are compared with that period as they come; when one
// whole iteration, head to exit read, shows exactly those steps and values, it is taken for
// that count at its exit read and jumped at once, with the same evidence as a count found
// after one period (one iteration of the counter, as the loop showed it when it was stepped),
// and the detector starts afresh when the jump goes to the exit. A count seen to leave a period
// of other values or times is followed no more. A jump back whose steps led straight to a known
// count's head is passed over until it comes round again first (a poll there is found a period
// later); one whose steps, up to a non-volatile access or a call that cannot be repeated, were
// blocks alone is tried no more (a loop on a local or on plain memory, or straight code), as one
// that made no loop in a long run of steps already was (FastPath::noLoopAt).
//
// The seam with the CPU (board/kernel/cpu.hpp): the CPU hands the detector what the running
// context does (access, block, call, plainAccess) and resets it whenever another context runs or
// what a loop reads may change (a device event, an interrupt, a task switch); the detector asks
// the CPU through Clock how far it may jump and hands it what a jump skipped. Once the run has
// ended the CPU grants no room at all, so the firmware code that tests run after it is never
// jumped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "board/costs.hpp"
#include "board/kernel/fast_path.hpp"

namespace board::kernel {

using costs::Nanos;

// A platform call that may be repeated by fast-forward: one with no effect but `again`, which
// applies the effect of `times` more identical calls (counters). `tag` names the call and its
// result: two calls with the same tag are the same call.
struct Repeatable {
    std::uint64_t tag;
    void (*again)(void *context, std::uint64_t times);
    void *context;
};

class FastForward {
public:
    // What fast-forward needs of the CPU it runs on.
    class Clock {
    public:
        // What may pass from here before anything is chosen, due or pending: a jump takes
        // fewer points and less time than this (0: none at all).
        struct Room {
            std::uint64_t points = 0;
            Nanos time = 0;
        };
        virtual Room room() = 0;
        // What a jump skipped, all its iterations together; the CPU adds it to its clock, its
        // point count and its count of platform calls.
        struct Skipped {
            std::uint64_t iterations = 0;
            std::uint64_t points = 0;
            Nanos time = 0;
            std::uint64_t calls = 0;
        };
        virtual void skip(const Skipped &skipped) = 0;

    protected:
        ~Clock() = default;
    };

    // On unless the environment sets SHOTLINK_FAST_FORWARD=0. `hooks` is the hooks' fast path,
    // whose flags the detector keeps (it sets them only from turn() and its steps on).
    FastForward(Clock &clock, FastPath &hooks);
    FastForward(const FastForward &) = delete;
    FastForward &operator=(const FastForward &) = delete;

    bool on() const { return on_; }
    void turn(bool on)
    {
        on_ = on;
        hooks_.detecting = on;
        reset();
    }
    // Steps are kept: the running context may be in a loop (from a jump back in the code on).
    bool recording() const { return recording_; }

    // What the running context does, while the detector is on.
    // A volatile access, before it takes place; only while recording().
    void access(const void *site, volatile void *address, unsigned size, bool write);
    // A block begins at `site` (after a jump back in the code, or while recording); `silent`: the
    // block before it made no volatile access and charges kSilentBlock.
    void block(const void *site, bool silent);
    // A platform call, before its point; `repeatable` null when it cannot be repeated.
    void call(Nanos cost, const Repeatable *repeatable)
    {
        if (repeatable == nullptr) {
            giveUp();
        } else if (recording_) {
            record(cost, repeatable);
        }
    }
    // A non-volatile access while recording: the code does more than wait.
    void plainAccess() { giveUp(); }

    // Another context runs, or what the loop under way reads may change: start afresh.
    void reset()
    {
        loopLength_ = 0;
        period_ = 0;
        pendingWrite_ = false;
        recording_ = false;
        following_ = kNoTrip;
        lazyHead_ = nullptr;
        hooks_.watching = false;
        hooks_.lastBlock = nullptr;
    }

private:
    // A step of firmware code as the detector sees it.
    struct Step {
        const void *site = nullptr;  // the code of an access or a block; null for a platform call
        std::uintptr_t address = 0;
        std::uint64_t tag = 0;  // a platform call's Repeatable::tag
        void (*again)(void *, std::uint64_t) = nullptr;
        void *context = nullptr;
        std::uint64_t value = 0;  // read: the value read; write: the value stored
        Nanos cost = 0;
        std::uint8_t size = 0;
        bool write = false;
        bool point = true;  // an access or a call; a block is none
        bool isAccess() const { return site != nullptr && point; }
        bool sameAs(const Step &o) const
        {
            return site == o.site && address == o.address && tag == o.tag && size == o.size &&
                   write == o.write && point == o.point && cost == o.cost;
        }
    };
    static constexpr std::size_t kLoopSteps = 32;  // the steps the detector keeps
    static constexpr std::size_t kLongestPeriod = 8;
    struct Trip {
        std::uint64_t exitValue;  // the value read where the loop left it
        std::uint64_t length;     // iterations seen to continue down (or up) to it
        bool conflicting;         // two exits seen: never jumped
        // The period that begins at the read where the loop was left, as it was stepped, each
        // access's value less that read's (masked to the access's size): one iteration from
        // the loop's head must show exactly these steps to be taken for it.
        enum class Shape : std::uint8_t { unknown, known, varies } shape = Shape::unknown;
        std::int64_t delta = 0;
        std::uint64_t period = 0;
        Nanos cost = 0;  // of the period, and its points
        std::uint64_t points = 0;
        Step steps[kLongestPeriod] = {};
    };

    // The code under way does more than wait (a call that cannot be repeated, a non-volatile
    // access). A jump back whose steps up to here were blocks alone led to a loop that the
    // detector cannot see into (one on a local that is never an access, or one that works on
    // plain memory) or to straight code: no more tries there, as after a long run of steps that
    // made no loop.
    void giveUp()
    {
        if (recording_ && period_ == 0) {
            noLoopBehind();
        }
        reset();
    }
    void noLoopBehind();
    void record(Nanos cost, const Repeatable *repeatable);
    void arrive(Step &step, volatile void *address);
    [[gnu::noinline]] void leave(const Step &step);
    void findLoop(Step &step, volatile void *address);
    bool findKnownCount(Step &step, volatile void *address);  // at a read that a count ended at
    bool findKnownCountFromHead(Step &step, volatile void *address);
    void takeCount(Step &step, volatile void *address, std::uint64_t p, std::int64_t delta,
                   std::uint64_t hash);
    void learnShape(std::size_t index, std::uint64_t from);
    [[gnu::always_inline]] inline bool follow(Step &step, volatile void *address, bool wrote);
    [[gnu::noinline]] bool followToExit(Step &step, volatile void *address);
    std::vector<std::pair<std::uint64_t, Trip>>::iterator tripOf(std::uint64_t hash)
    {
        return std::find_if(trips_.begin(), trips_.end(), [hash](const auto &t) { return t.first == hash; });
    }
    void tryJump(Step &step, volatile void *address);
    std::uint64_t jumpLimit();
    void jump(std::uint64_t iterations, volatile void *address, std::uint64_t value);
    Step &loopAt(std::uint64_t index) { return loop_[index % kLoopSteps]; }
    const Step &loopAt(std::uint64_t index) const { return loop_[index % kLoopSteps]; }
    std::uint64_t periodHash(std::uint64_t from);
    std::uint64_t hashOf(std::uint64_t from, std::uint64_t period, std::int64_t delta) const;

    Clock &clock_;
    FastPath &hooks_;
    bool on_;

    // The last steps of the running context, the loop found in them.
    Step loop_[kLoopSteps];
    std::uint64_t loopLength_ = 0;  // steps since the detector last started afresh
    std::uint64_t period_ = 0;      // steps of the loop found; 0: none
    std::uint64_t loopFrom_ = 0;    // the step at which its first period began
    std::int64_t delta_ = 0;        // of its counter per iteration (0: a poll)
    std::uint64_t firstValues_[kLongestPeriod] = {};
    Nanos periodCost_ = 0;                       // of an iteration, as the last jumpLimit() found it
    std::uint64_t periodPoints_ = 0;             // likewise
    std::uint64_t hashes_[kLongestPeriod] = {};  // periodHash by where the period begins
    unsigned hashed_ = 0;                        // which of hashes_ hold it
    bool pendingWrite_ = false;                  // the last step is a write whose value is not yet known
    bool recording_ = false;                     // steps are kept (from a jump back in the code on)
    const void *head_ = nullptr;                 // the block the steps kept begin with
    volatile void *pendingAddress_ = nullptr;

    std::vector<std::pair<std::uint64_t, Trip>> trips_;  // by period hash
    // The reads that counts were seen to leave at (direct-mapped: one pushed out is merely
    // found the slow way again, after two periods).
    static constexpr std::size_t kExitSites = 64;
    const void *exitAt_[kExitSites] = {};
    std::size_t exitTrip_[kExitSites] = {};  // the trip last learned there (trips_ index)
    // The heads of counts whose shape is known: the blocks their periods pass right after the
    // exit read, where a run of such a loop begins to be kept (direct-mapped as exitAt_).
    const void *headAt_[kExitSites] = {};
    std::size_t headTrip_[kExitSites] = {};
    static constexpr std::size_t kNoTrip = ~std::size_t{0};
    std::size_t following_ = kNoTrip;  // the trip whose head began the steps kept (follow)
    std::uint64_t base_ = 0;           // its exit read's value one iteration before the steps
    bool baseKnown_ = false;
    // Jumps back whose steps led straight to a known count's head (direct-mapped as exitAt_),
    // and the one of them passed over last since the detector started afresh.
    const void *leadsAt_[kExitSites] = {};
    const void *lazyHead_ = nullptr;
    static std::size_t exitSlot(const void *site)
    {
        return (reinterpret_cast<std::uintptr_t>(site) >> 1) % kExitSites;
    }
};

}  // namespace board::kernel
