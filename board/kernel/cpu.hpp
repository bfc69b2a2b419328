#pragma once
// The virtual CPU: one firmware context runs at a time (the running task, or an interrupt
// handler nested on top of it), on a virtual clock that platform calls and the firmware's own
// code advance.
//
// Contract of a platform call, in this order: its effect takes place at the current instant;
// then it calls point(cost), which charges the cost, runs the device events that fall due,
// delivers pending interrupts (by priority, deferred while masked), and switches to a
// higher-priority task that became ready (task level only). There is no time slicing.
//
// The firmware's own code, through the compiler's instrumentation (board/kernel/access.cpp):
// - every volatile access is a preemption point, just before the access (access()): the
//   accesses of shared state are volatile, and an interrupt may land between a load and the
//   store that follows it, as on the controller. It charges the CPU's cost (board/costs.hpp).
// - every basic block that makes no volatile access charges its cost when the next one begins,
//   and runs the device events that fall due and delivers pending interrupts as a point does,
//   without a number (block()).
// Points are numbered from 1 in the order they are passed, platform calls and accesses alike.
//
// Fast-forward (on unless setFastForward(false) or SHOTLINK_FAST_FORWARD=0): a loop whose
// iterations only count their own counter, or only poll what has not changed and store what is
// already stored, is jumped to its end or to the first instant at which anything could change
// what it reads, with memory, time, point numbers and every device counter as stepping leaves
// them.
//
// Tasks run on host stacks of their own (ucontext); interrupt handlers run on the stack of
// whatever they interrupt, as on the target. Everything runs on one host thread, so a run is
// deterministic: the same firmware, devices and seed give the same trace.
#include <ucontext.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "board/costs.hpp"

namespace board::kernel {

using costs::Nanos;

enum class EndReason {
    running,    // not ended yet
    idle,       // no task ready and nothing scheduled: nothing can ever happen again
    timeLimit,  // the run reached its length
    aborted,    // System_abort
    powerCut,   // cut at a chosen preemption point
    stalled,    // firmware spun without a platform call (an endless loop)
    returned,   // main returned
    crashed,    // the firmware's machine code faulted (board/m4: a bad address, an undefined
                // instruction, a stack overflow)
};
const char *toString(EndReason reason);

struct RunEnd {
    EndReason reason = EndReason::running;
    std::string message;
    Nanos at = 0;
    std::uint64_t points = 0;
};

// One interrupt raised by choice at one preemption point: a forced interleaving.
struct Choice {
    std::uint64_t point;
    int irq;
};

// A platform call that may be repeated by fast-forward: one with no effect but `again`, which
// applies the effect of `times` more identical calls (counters). `tag` names the call and its
// result: two calls with the same tag are the same call.
struct Repeatable {
    std::uint64_t tag;
    void (*again)(void *context, std::uint64_t times);
    void *context;
};

// What the instrumentation hooks look at first, without the CPU: the accesses and blocks that may
// be taken without any check (each access a point and kVolatileAccess of time, each silent block
// kSilentBlock), and whether fast-forward watches the steps. Zero budgets send every hook to the
// CPU.
struct FastPath {
    // Volatile reads and writes (each a point and kVolatileAccess), counted apart so that the
    // hooks of a loop do not all wait on one counter.
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint64_t blocks = 0;  // blocks without one (kSilentBlock each)
    bool accessed = false;     // the block under way has made a volatile access
    bool watching = false;     // fast-forward keeps every step (a loop may be under way)
    bool detecting = false;    // fast-forward looks for jumps back in the code
    const void *lastBlock = nullptr;
    // Jumps back in the code that led to no loop, by their block (a direct-mapped table: a
    // block that another one has pushed out is merely tried again).
    static constexpr std::size_t kNoLoopHeads = 256;
    const void *noLoopAt[kNoLoopHeads] = {};
    static std::size_t slotOf(const void *site)
    {
        return (reinterpret_cast<std::uintptr_t>(site) >> 1) % kNoLoopHeads;
    }
    bool noLoop(const void *site) const { return noLoopAt[slotOf(site)] == site; }
};
// scripts/inline-hooks puts the hooks' fast paths in place of their calls in the x86-64 objects
// of the firmware, by these offsets and sizes (cmpq/subq on the budgets, cmpb/movb on the flags).
#if defined(__x86_64__)
static_assert(offsetof(FastPath, reads) == 0 && offsetof(FastPath, writes) == 8 &&
              offsetof(FastPath, blocks) == 16);
static_assert(offsetof(FastPath, accessed) == 24 && offsetof(FastPath, watching) == 25 &&
              offsetof(FastPath, detecting) == 26 && offsetof(FastPath, lastBlock) == 32);
static_assert(sizeof(FastPath::reads) == 8 && sizeof(FastPath::writes) == 8 &&
              sizeof(FastPath::blocks) == 8 && sizeof(FastPath::accessed) == 1 &&
              sizeof(FastPath::watching) == 1 && sizeof(FastPath::detecting) == 1 &&
              sizeof(FastPath::lastBlock) == 8);
#endif

class Cpu {
public:
    using Action = std::function<void()>;
    using Entry = void (*)();
    using TaskEntry = void (*)(std::uintptr_t, std::uintptr_t);

    Cpu();
    ~Cpu();
    Cpu(const Cpu &) = delete;
    Cpu &operator=(const Cpu &) = delete;

    // The CPU of this process; null when none exists. Platform calls go to it.
    static Cpu *current() { return current_cpu_; }

    // ---- control face: set up a run, run it, look at it -------------------------------------

    // The run ends when the clock reaches this instant (default: never).
    void setTimeLimit(Nanos limit);
    // Runs `entry` (the firmware's main) until the run ends. Once per Cpu.
    RunEnd run(Entry entry);
    const RunEnd &runEnd() const { return end_; }

    Nanos now() const
    {
        return now_ + fastPoints() * costs::kVolatileAccess +
               (blocksGranted_ - fast.blocks) * costs::kSilentBlock;
    }
    std::uint64_t points() const { return points_ + fastPoints(); }
    bool started() const { return started_; }

    // Interrupt sources. Higher priority numbers preempt lower ones. Returns the irq number.
    int addInterrupt(std::string name, int priority, Action handler);
    int interruptByName(const std::string &name) const;  // -1 when unknown
    const std::string &interruptName(int irq) const;
    // Marks an interrupt pending; it is delivered at the next preemption point that allows it.
    void raise(int irq);

    // Forced interleavings: raise `irq` at preemption point `point` (counting from 1).
    void raiseAtPoint(std::uint64_t point, int irq);
    // Seeded random interleaving: at every preemption point, with probability `rate`, raise one
    // of `irqs`. Every choice made is recorded in choices(); replaying them with raiseAtPoint
    // gives the same run.
    void randomInterleaving(std::uint64_t seed, double rate, std::vector<int> irqs);
    const std::vector<Choice> &choices() const { return choices_; }
    // Ends the run (a power cut) at preemption point `point`, before its effect is seen by
    // anything that runs after it.
    void cutPowerAtPoint(std::uint64_t point);
    // Ends the run (a power cut) at the next preemption point, or the idle loop's next step,
    // of whichever run this process has or will have. Safe in a signal handler: the power-up of
    // a process that is told to stop (Ctrl-C, SIGTERM) ends as a power cut at that instant would.
    static void cutPowerSoon() noexcept;
    // Runs `action` once at preemption point `point`, before that point's power cut and forced
    // raises, so that it may still arrange them for this point and later ones (the explorer
    // forks its runs off a shared prefix here). It may call atPoint again for a later point.
    void atPoint(std::uint64_t point, Action action);
    // The child of a fork in the middle of a run calls this: interval timers do not survive
    // fork, so the stall watch starts again.
    void forked();
    // Host CPU time a run may spend without a platform call before it counts as stalled.
    void setStallLimit(std::chrono::milliseconds limit);
    // Loops that only wait are jumped, not stepped (the default, unless the environment sets
    // SHOTLINK_FAST_FORWARD=0). The run is the same either way.
    void setFastForward(bool on)
    {
        fastForward_ = on;
        fast.detecting = on;
        resetLoop();
    }
    bool fastForward() const { return fastForward_; }
    // Calls `watch` at every point that is passed one by one, with the address of the access
    // (null for a platform call), before the point takes effect. Points inside loops that
    // fast-forward jumps are not seen. Slows every access down to the general path.
    using PointWatch = std::function<void(std::uint64_t point, const volatile void *access)>;
    void watchPoints(PointWatch watch)
    {
        watch_ = std::move(watch);
        refresh();
    }
    // Calls `watch` as each interrupt handler begins and when it has returned.
    using InterruptWatch = std::function<void(int irq, bool begins)>;
    void watchInterrupts(InterruptWatch watch) { interruptWatch_ = std::move(watch); }
    // Iterations of firmware loops that fast-forward jumped instead of running.
    std::uint64_t skippedIterations() const { return skipped_; }
    // An engine of machine code (board/m4) jumped `iterations` of a loop that only waits.
    void skipped(std::uint64_t iterations) { skipped_ += iterations; }

    // Device events: actions at virtual instants, in (time, sequence) order. Actions change
    // device state and raise interrupts; they never call firmware or point().
    std::uint64_t schedule(Nanos at, Action action);
    std::uint64_t scheduleIn(Nanos delay, Action action)
    {
        return schedule(now() + delay, std::move(action));
    }
    void cancel(std::uint64_t id);

    // Task-creation failure injection: the nth Task_create (from 1) returns null.
    void failTaskCreate(int nth) { failTaskCreate_ = nth; }

    // ---- kernel face: for the platform API ---------------------------------------------------

    // A preemption point. May be called from task or interrupt context.
    void point(Nanos cost) { call(cost, nullptr); }
    // The point of a platform call that fast-forward may repeat.
    void point(Nanos cost, const Repeatable &repeatable) { call(cost, &repeatable); }

    // A volatile access of firmware code, before it takes place: `site` is the code that makes
    // it. A preemption point; charges kVolatileAccess.
    void access(const void *site, volatile void *address, unsigned size, bool write)
    {
        fast.accessed = true;
        if (fastForward_) {
            loopStep(site, address, size, write);
        }
        std::uint64_t &budget = write ? fast.writes : fast.reads;
        if (budget != 0) {
            --budget;  // nothing due, pending or chosen here: the whole point is this
            return;
        }
        pointAt(costs::kVolatileAccess, address);
    }
    // A basic block of firmware code begins at `site`, after a jump back in the code if `back`.
    // The block before it charges its time if it made no volatile access; events that fall due
    // then run and pending interrupts are delivered, but it is no numbered point.
    void block(const void *site, bool back)
    {
        const bool silent = !fast.accessed;
        fast.accessed = false;
        if (fastForward_ && (recording_ || back)) {
            loopBlock(site, silent);
        }
        if (!silent) {
            return;
        }
        if (fast.blocks != 0) {
            --fast.blocks;
            return;
        }
        blockAt();
    }

    // What the instrumentation hooks look at first (board/kernel/access.cpp).
    static inline FastPath fast;
    // A non-volatile access of firmware code: no time, no point, but no loop that makes one is
    // a loop that only waits.
    void plainAccess()
    {
        if (recording_) {
            giveUp();
        }
    }

    // Firmware code that an engine of machine code ran (board/m4) took `cost`: charged, then
    // what falls due runs, pending interrupts are delivered and a higher-priority task that
    // became ready runs, as after a block of the instrumented code. No numbered point.
    void elapse(Nanos cost);
    // The instant before which nothing falls due: no device event, no end of the run, no stall
    // watch. Code may run up to it without a look at the CPU.
    Nanos nextStop() const { return stopTime_; }
    // Such an engine may serve a platform call where its code stands, without leaving the code,
    // when the call cannot block and for `span` nothing can fall due, be chosen or cut, and
    // nothing waits (quietFor). Meanwhile it defers: points deliver no interrupt and switch no
    // task; what a call made pending waits for the engine's next elapse() (deferredWork()).
    bool quietFor(Nanos span) const;
    void defer(bool on) { deferred_ = on; }
    bool deferredWork() const { return pendingIrqs_ != 0 || readyChanged_; }

    unsigned disableInterrupts();
    void restoreInterrupts(unsigned key);
    bool inInterrupt() const { return isrDepth_ > 0; }

    struct Task;
    // Null on failure (injected). The task becomes ready; it first runs after start().
    Task *createTask(TaskEntry entry, std::uintptr_t arg0, std::uintptr_t arg1, int priority);
    int taskCount() const { return static_cast<int>(tasks_.size()); }
    Task *currentTask() const { return current_; }
    int priorityOf(const Task *task) const;
    bool isBlocked(const Task *task) const;

    // BIOS_start: enables interrupts and runs the scheduler. Does not return.
    [[noreturn]] void start();
    // Blocks the running task until makeReady(). Task context only.
    void block();
    void makeReady(Task *task);

    // Ends the run from any context. Does not return.
    [[noreturn]] void end(EndReason reason, std::string message = {});

private:
    struct Interrupt {
        std::string name;
        int priority;
        Action handler;
        bool pending = false;
    };
    struct Event {
        Nanos at;
        std::uint64_t seq;
        std::uint64_t id;
        Action action;
    };
    struct Stack;

    // A step of firmware code as the loop detector sees it.
    struct Step {
        const void *site = nullptr;  // the code of an access; null for a platform call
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
    struct Trip {
        std::uint64_t exitValue;  // the value read where the loop left it
        std::uint64_t length;     // iterations seen to continue down (or up) to it
        bool conflicting;         // two exits seen: never jumped
    };
    static constexpr std::size_t kLoopSteps = 32;  // the steps the detector keeps
    static constexpr std::size_t kLongestPeriod = 8;

    void call(Nanos cost, const Repeatable *repeatable);
    void pointAt(Nanos cost, const volatile void *access);
    void blockAt();
    void loopBlock(const void *site, bool silent);
    void refresh();
    // Folds the accesses made on the fast path into the clock and the point count.
    void sync()
    {
        const std::uint64_t points = fastPoints();
        points_ += points;
        now_ += points * costs::kVolatileAccess + (blocksGranted_ - fast.blocks) * costs::kSilentBlock;
        readsGranted_ = fast.reads;
        writesGranted_ = fast.writes;
        blocksGranted_ = fast.blocks;
    }
    std::uint64_t fastPoints() const { return (readsGranted_ - fast.reads) + (writesGranted_ - fast.writes); }
    void stopFastPath()
    {
        sync();
        fast.reads = readsGranted_ = fast.writes = writesGranted_ = fast.blocks = blocksGranted_ = 0;
    }
    void loopStep(const void *site, volatile void *address, unsigned size, bool write);
    void loopCall(Nanos cost, const Repeatable *repeatable);
    void giveUp();
    void loopArrive(Step &step, volatile void *address);
    void findLoop(Step &step, volatile void *address);
    void tryJump(Step &step, volatile void *address);
    void resetLoop()
    {
        loopLength_ = 0;
        period_ = 0;
        pendingWrite_ = false;
        recording_ = false;
        fast.watching = false;
        fast.lastBlock = nullptr;
    }
    Step &loopAt(std::uint64_t index) { return loop_[index % kLoopSteps]; }
    const Step &loopAt(std::uint64_t index) const { return loop_[index % kLoopSteps]; }
    std::uint64_t periodHash(std::uint64_t from);
    std::uint64_t hashOf(std::uint64_t from, std::uint64_t period, std::int64_t delta) const;
    bool findKnownCount(Step &step, volatile void *address);
    void jump(std::uint64_t iterations, volatile void *address, std::uint64_t value);
    std::uint64_t jumpLimit() const;
    std::uint64_t nextRandomGap();

    void runDue();
    void deliverInterrupts();
    void preemptIfNeeded();
    Task *pickReady() const;
    void switchToScheduler();
    [[noreturn]] void scheduler();
    static void bootTrampoline();
    static void taskTrampoline();
    void armStallTimer();
    void disarmStallTimer();
    static void onStallSignal(int);

    static inline Cpu *current_cpu_ = nullptr;

    Nanos now_ = 0;
    Nanos limit_ = ~Nanos{0};
    std::uint64_t points_ = 0;
    // The fast path of access(): below this point and this instant nothing is chosen, due or
    // pending (refresh() keeps them).
    std::uint64_t stopPoint_ = 0;
    Nanos stopTime_ = 0;
    // Accesses and silent blocks the fast paths may still take (FastPath), of what
    // refresh() granted; sync() folds those taken into points_ and now_.
    std::uint64_t readsGranted_ = 0;
    std::uint64_t writesGranted_ = 0;
    std::uint64_t blocksGranted_ = 0;
    std::uint64_t calls_ = 0;  // platform calls: the stall watch's progress
    Nanos lastCallAt_ = 0;

    // Fast-forward: the last steps of the running context, the loop found in them.
    bool fastForward_ = true;
    PointWatch watch_;
    InterruptWatch interruptWatch_;
    Step loop_[kLoopSteps];
    std::uint64_t loopLength_ = 0;  // steps since the detector last started afresh
    std::uint64_t period_ = 0;      // steps of the loop found; 0: none
    std::uint64_t loopFrom_ = 0;    // the step at which its first period began
    std::int64_t delta_ = 0;        // of its counter per iteration (0: a poll)
    std::uint64_t firstValues_[kLongestPeriod] = {};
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
    static std::size_t exitSlot(const void *site)
    {
        return (reinterpret_cast<std::uintptr_t>(site) >> 1) % kExitSites;
    }
    std::uint64_t skipped_ = 0;

    std::uint64_t seq_ = 0;
    std::uint64_t nextEventId_ = 1;
    std::vector<Event> events_;  // a binary heap on (at, seq)
    std::vector<Interrupt> irqs_;
    std::vector<std::unique_ptr<Task>> tasks_;
    Task *current_ = nullptr;
    std::uint64_t readySeq_ = 0;
    bool started_ = false;
    bool readyChanged_ = false;  // a task became ready since the last scheduling decision
    int pendingIrqs_ = 0;
    bool ran_ = false;
    bool masked_ = false;
    bool deferred_ = false;  // defer(): no delivery, no switch
    int isrDepth_ = 0;
    int isrPriority_ = -1;
    int failTaskCreate_ = 0;
    int tasksCreated_ = 0;

    std::vector<Choice> forced_;  // sorted by point
    std::size_t forcedNext_ = 0;
    std::uint64_t cutAt_ = 0;
    std::uint64_t hookAt_ = 0;  // atPoint (0: none)
    Action hook_;
    bool random_ = false;
    std::mt19937_64 rng_;
    double rate_ = 0;
    std::uint64_t randomAt_ = 0;  // the point of the next random raise
    std::vector<int> randomIrqs_;
    std::vector<Choice> choices_;

    std::chrono::milliseconds stallLimit_{2000};
    std::uint64_t stallSeenCalls_ = 0;
    std::uint64_t idleSteps_ = 0;  // clock jumps of the idle loop: progress too
    int stallSamples_ = 0;

    ucontext_t host_{};
    const void *hostStackBottom_ = nullptr;  // the host stack, for sanitizer stack switches
    std::size_t hostStackSize_ = 0;
    ucontext_t boot_{};
    std::unique_ptr<Stack> bootStack_;
    Entry entry_ = nullptr;
    RunEnd end_;
};

}  // namespace board::kernel
