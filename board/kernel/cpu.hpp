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
// Fast-forward (board/kernel/fast_forward.hpp, on unless setFastForward(false) or
// SHOTLINK_FAST_FORWARD=0): a loop whose iterations only count their own counter, or only poll
// what has not changed and store what is already stored, is jumped to its end or to the first
// instant at which anything could change what it reads, with memory, time, point numbers and
// every device counter as stepping leaves them. The CPU hands it the steps and says how far it
// may jump (FastForward::Clock).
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
#include "board/kernel/fast_forward.hpp"
#include "board/kernel/fast_path.hpp"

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

class Cpu : private FastForward::Clock {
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

    // Forced interleavings: raise `irq` at preemption point `point` (counting from 1). The
    // firmware creates its interrupts as it starts: at a point before `irq` exists there is
    // nothing to raise, and that choice is not made (choices() leaves it out).
    void raiseAtPoint(std::uint64_t point, int irq);
    // Seeded random interleaving: at every preemption point, with probability `rate`, raise one
    // of `irqs` (none when the one drawn does not exist yet). Every choice made is recorded in
    // choices(); replaying them with raiseAtPoint gives the same run.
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
    void setFastForward(bool on) { detector_.turn(on); }
    bool fastForward() const { return detector_.on(); }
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
        if (detector_.recording()) {
            detector_.access(site, address, size, write);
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
        if (detector_.on() && (detector_.recording() || back)) {
            detector_.block(site, silent);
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
        if (detector_.recording()) {
            detector_.plainAccess();
        }
    }

    // An access of shared state that an engine of machine code (board/m4) watches: a numbered
    // point as a volatile access of the instrumented code is, at no cost of its own (the engine
    // counts the access's cycles). `address` is the host's view of the image's variable.
    void engineAccess(const volatile void *address) { pointAt(0, address); }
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
    // Whether something is chosen at preemption point `point`: the hook of atPoint, a power cut,
    // a forced or a random raise. Such an engine lands the point of an access exactly before the
    // access when it is one of these (it can see an access only as it is made).
    bool chosenAt(std::uint64_t point) const;
    // Such an engine's access at a point nothing can happen at (quietFor held for the code's
    // time so far): counted, and nothing more, without leaving the code.
    void quietAccess() { ++points_; }
    // The points such an engine's jump of a loop (its fast-forward) may skip before the next one
    // at which something is chosen or pending, and the points a jump skipped.
    std::uint64_t pointRoom()
    {
        sync();
        return stopPoint_ > points_ + 1 ? stopPoint_ - points_ - 1 : 0;
    }
    void skipPoints(std::uint64_t points)
    {
        sync();
        points_ += points;
    }
    void defer(bool on) { deferred_ = on; }
    bool deferredWork() const { return pendingIrqs_ != 0 || readyChanged_; }

    unsigned disableInterrupts();
    void restoreInterrupts(unsigned key);
    bool inInterrupt() const { return isrDepth_ > 0; }

    struct Task;
    // Null on failure (injected). The task becomes ready; it first runs after start().
    Task *createTask(TaskEntry entry, std::uintptr_t arg0, std::uintptr_t arg1, int priority);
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

    void call(Nanos cost, const Repeatable *repeatable);
    bool exists(int irq) const { return irq >= 0 && static_cast<std::size_t>(irq) < irqs_.size(); }
    void pointAt(Nanos cost, const volatile void *access);
    // pointAt once the run is known to be on and the fast path's points are synced.
    void passPoint(Nanos cost, const volatile void *access);
    void blockAt();
    void advance(Nanos cost, bool forgetLoop, bool holdWhileDeferred);
    void refresh();
    void grant();  // the fast paths' budgets, for the stops as they stand
    // All that the budgets granted may still take stays short of both stops (after sync()).
    bool budgetsFit() const
    {
        const std::uint64_t granted = readsGranted_ + writesGranted_;
        const Nanos taken = granted * costs::kVolatileAccess + blocksGranted_ * costs::kSilentBlock;
        return stopPoint_ > points_ && granted < stopPoint_ - points_ && stopTime_ > now_ &&
               taken < stopTime_ - now_;
    }
    void updateChoices();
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
    // FastForward::Clock: how far a jump may go, and what it skipped.
    Room room() override;
    void skip(const Skipped &skipped) override;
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
    std::uint64_t choiceStop_ = ~std::uint64_t{0};  // the first chosen point to come (updateChoices)
    // A platform call's point may be taken without passPoint (Cpu::call): the kernel runs,
    // interrupts are unmasked and no point is watched (refresh keeps it).
    bool quickCalls_ = false;
    // Accesses and silent blocks the fast paths may still take (FastPath), of what
    // refresh() granted; sync() folds those taken into points_ and now_.
    std::uint64_t readsGranted_ = 0;
    std::uint64_t writesGranted_ = 0;
    std::uint64_t blocksGranted_ = 0;
    std::uint64_t calls_ = 0;  // platform calls: the stall watch's progress
    Nanos lastCallAt_ = 0;

    PointWatch watch_;
    InterruptWatch interruptWatch_;
    FastForward detector_{*this, fast};
    std::uint64_t skipped_ = 0;  // iterations fast-forward jumped: the stall watch's progress too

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
