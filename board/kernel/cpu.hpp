#pragma once
// The virtual CPU: one firmware context runs at a time (the running task, or an interrupt
// handler nested on top of it), on a virtual clock that only platform calls advance.
//
// Contract of a platform call, in this order: its effect takes place at the current instant;
// then it calls point(cost), which charges the cost, runs the device events that fall due,
// delivers pending interrupts (by priority, deferred while masked), and switches to a
// higher-priority task that became ready (task level only). There is no time slicing.
//
// Tasks run on host stacks of their own (ucontext); interrupt handlers run on the stack of
// whatever they interrupt, as on the target. Everything runs on one host thread, so a run is
// deterministic: the same firmware, devices and seed give the same trace.
#include <ucontext.h>

#include <chrono>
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
    static Cpu *current();

    // ---- control face: set up a run, run it, look at it -------------------------------------

    // The run ends when the clock reaches this instant (default: never).
    void setTimeLimit(Nanos limit);
    // Runs `entry` (the firmware's main) until the run ends. Once per Cpu.
    RunEnd run(Entry entry);
    const RunEnd &runEnd() const { return end_; }

    Nanos now() const { return now_; }
    std::uint64_t points() const { return points_; }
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
    // Host CPU time a run may spend without a preemption point before it counts as stalled.
    void setStallLimit(std::chrono::milliseconds limit);

    // Device events: actions at virtual instants, in (time, sequence) order. Actions change
    // device state and raise interrupts; they never call firmware or point().
    std::uint64_t schedule(Nanos at, Action action);
    std::uint64_t scheduleIn(Nanos delay, Action action) { return schedule(now_ + delay, std::move(action)); }
    void cancel(std::uint64_t id);

    // Task-creation failure injection: the nth Task_create (from 1) returns null.
    void failTaskCreate(int nth) { failTaskCreate_ = nth; }

    // ---- kernel face: for the platform API ---------------------------------------------------

    // A preemption point. May be called from task or interrupt context.
    void point(Nanos cost);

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

    Nanos now_ = 0;
    Nanos limit_ = ~Nanos{0};
    std::uint64_t points_ = 0;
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
    std::vector<int> randomIrqs_;
    std::vector<Choice> choices_;

    std::chrono::milliseconds stallLimit_{2000};
    std::uint64_t stallSeenPoints_ = 0;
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
