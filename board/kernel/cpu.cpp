#include "board/kernel/cpu.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

// AddressSanitizer tracks one stack per thread; every context switch to another host stack has
// to be announced to it, or it takes the task stacks for stack overflows and use-after-frees.
#if defined(__SANITIZE_ADDRESS__)
#define SHOTLINK_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SHOTLINK_ASAN_FIBERS 1
#endif
#endif
#ifdef SHOTLINK_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

namespace board::kernel {

namespace {

// Set by cutPowerSoon(), from a signal handler too.
volatile std::sig_atomic_t g_cutSoon = 0;

// Host stack size of every firmware context. Far above the target's stacks: host frames are
// larger, and sanitizers larger still.
constexpr std::size_t kHostStackBytes = 1 << 20;
constexpr std::chrono::milliseconds kStallSample{50};

// Announces a switch to the stack [bottom, bottom + size). `save` keeps the leaving context's
// sanitizer state until it runs again; null means the leaving context never runs again.
void beginSwitch(void **save, const void *bottom, std::size_t size)
{
#ifdef SHOTLINK_ASAN_FIBERS
    __sanitizer_start_switch_fiber(save, bottom, size);
#else
    (void)save;
    (void)bottom;
    (void)size;
#endif
}

// Completes a switch, on the stack that was switched to. `save` is what the arriving context
// left in beginSwitch (null on its first run); the stack left behind is reported in `from*`.
void endSwitch(void *save, const void **fromBottom = nullptr, std::size_t *fromSize = nullptr)
{
#ifdef SHOTLINK_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(save, fromBottom, fromSize);
#else
    (void)save;
    (void)fromBottom;
    (void)fromSize;
#endif
}

// Orders the event heap so that its front is the earliest event, ties by sequence number.
struct Later {
    bool operator()(const auto &a, const auto &b) const { return a.at != b.at ? a.at > b.at : a.seq > b.seq; }
};

}  // namespace

const char *toString(EndReason reason)
{
    switch (reason) {
        case EndReason::running:
            return "running";
        case EndReason::idle:
            return "idle";
        case EndReason::timeLimit:
            return "time-limit";
        case EndReason::aborted:
            return "aborted";
        case EndReason::powerCut:
            return "power-cut";
        case EndReason::stalled:
            return "stalled";
        case EndReason::returned:
            return "returned";
        case EndReason::crashed:
            return "crashed";
    }
    return "?";
}

// A host stack with a guard page below it, so that an overflow faults at once.
struct Cpu::Stack {
    explicit Stack(std::size_t bytes) : size(bytes + pageSize())
    {
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("mmap");
            std::abort();
        }
        base = static_cast<std::byte *>(p);
        mprotect(base, pageSize(), PROT_NONE);
    }
    ~Stack() { munmap(base, size); }
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;
    static std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
    void *top() const { return base + pageSize(); }
    std::size_t usable() const { return size - pageSize(); }

    std::size_t size;
    std::byte *base;
};

struct Cpu::Task {
    TaskEntry entry;
    std::uintptr_t arg0;
    std::uintptr_t arg1;
    int priority;
    bool ready = true;
    std::uint64_t readySeq = 0;
    ucontext_t context{};
    std::unique_ptr<Stack> stack;
};

Cpu::Cpu()
{
    if (current_cpu_ != nullptr) {
        throw std::logic_error("one virtual CPU per process");
    }
    current_cpu_ = this;
    fast = FastPath{};
    detector_.turn(detector_.on());  // the hooks' flags, as the environment sets it
    refresh();
}

Cpu::~Cpu()
{
    disarmStallTimer();
    current_cpu_ = nullptr;
    fast = FastPath{};
}

void Cpu::setTimeLimit(Nanos limit)
{
    limit_ = limit;
    refresh();
}

void Cpu::setStallLimit(std::chrono::milliseconds limit)
{
    stallLimit_ = limit;
}

int Cpu::addInterrupt(std::string name, int priority, Action handler)
{
    irqs_.push_back(Interrupt{std::move(name), priority, std::move(handler)});
    return static_cast<int>(irqs_.size()) - 1;
}

int Cpu::interruptByName(const std::string &name) const
{
    for (std::size_t i = 0; i < irqs_.size(); ++i) {
        if (irqs_[i].name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const std::string &Cpu::interruptName(int irq) const
{
    return irqs_.at(static_cast<std::size_t>(irq)).name;
}

void Cpu::raise(int irq)
{
    Interrupt &i = irqs_.at(static_cast<std::size_t>(irq));
    if (!i.pending) {
        i.pending = true;
        ++pendingIrqs_;
        stopPoint_ = 0;
        stopFastPath();
    }
}

void Cpu::raiseAtPoint(std::uint64_t point, int irq)
{
    forced_.push_back(Choice{point, irq});
    std::stable_sort(forced_.begin() + static_cast<std::ptrdiff_t>(forcedNext_), forced_.end(),
                     [](const Choice &a, const Choice &b) { return a.point < b.point; });
    updateChoices();
    refresh();
}

void Cpu::randomInterleaving(std::uint64_t seed, double rate, std::vector<int> irqs)
{
    random_ = !irqs.empty() && rate > 0;
    rng_.seed(seed);
    rate_ = rate;
    randomIrqs_ = std::move(irqs);
    randomAt_ = points_ + nextRandomGap();
    updateChoices();
    refresh();
}

// Points from one random raise to the next. A raise at each point with chance `rate`, drawn as
// the gap to the next one, so that the points between draw nothing and a loop that only waits
// can be jumped up to the next raise.
std::uint64_t Cpu::nextRandomGap()
{
    if (rate_ >= 1.0) {
        return 1;
    }
    return std::geometric_distribution<std::uint64_t>(rate_)(rng_) + 1;
}

void Cpu::cutPowerAtPoint(std::uint64_t point)
{
    cutAt_ = point;
    updateChoices();
    refresh();
}

void Cpu::cutPowerSoon() noexcept
{
    g_cutSoon = 1;
}

void Cpu::atPoint(std::uint64_t point, Action action)
{
    hookAt_ = point;
    hook_ = std::move(action);
    updateChoices();
    refresh();
}

// What is chosen changes only where it is set and at the point where it is made (passPoint).
void Cpu::updateChoices()
{
    std::uint64_t stop = ~std::uint64_t{0};
    if (hookAt_ > points_) {
        stop = std::min(stop, hookAt_);
    }
    if (cutAt_ > points_) {
        stop = std::min(stop, cutAt_);
    }
    if (forcedNext_ < forced_.size()) {
        stop = std::min(stop, forced_[forcedNext_].point);
    }
    if (random_) {
        stop = std::min(stop, randomAt_);
    }
    choiceStop_ = stop;
}

void Cpu::refresh()
{
    sync();
    const bool now = end_.reason != EndReason::running || pendingIrqs_ != 0 || readyChanged_;
    stopPoint_ = now ? 0 : choiceStop_;
    Nanos until = limit_;
    if (!events_.empty()) {
        until = std::min(until, events_.front().at);
    }
    if (!started_ || masked_) {
        until = std::min(until, lastCallAt_ + costs::kStallWithoutInterrupts);
    }
    stopTime_ = until;
    quickCalls_ = started_ && !masked_ && !watch_;
    grant();
}

void Cpu::grant()
{
    const bool open = stopPoint_ != 0 && !watch_;
    // A quarter of the time to the next stop each for reads, writes and silent blocks, and
    // three eighths of the points each for reads and writes: all together stay short of both,
    // and what is left over takes the platform calls' points until the next grant (Cpu::call).
    const Nanos quarter = open && stopTime_ > now_ ? (stopTime_ - now_ - 1) / 4 : 0;
    const std::uint64_t byPoints = open && stopPoint_ > points_ + 1 ? (stopPoint_ - points_ - 1) / 8 * 3 : 0;
    fast.reads = readsGranted_ = std::min(byPoints, quarter / costs::kVolatileAccess);
    fast.writes = writesGranted_ = std::min(byPoints, quarter / costs::kVolatileAccess);
    fast.blocks = blocksGranted_ = quarter / costs::kSilentBlock;
}

FastForward::Clock::Room Cpu::room()
{
    sync();
    Room room;
    room.points = stopPoint_ > points_ + 1 ? stopPoint_ - points_ - 1 : 0;
    room.time = stopTime_ > now_ ? stopTime_ - now_ - 1 : 0;
    return room;
}

// A jump stays short of every stop (room), and nothing it skips changes what they are made of:
// they stand, and so do the budgets granted while what they may still take fits after the jump,
// as after a quick platform call.
void Cpu::skip(const Skipped &skipped)
{
    sync();
    calls_ += skipped.calls;
    points_ += skipped.points;
    now_ += skipped.time;
    skipped_ += skipped.iterations;
    if (!budgetsFit()) {
        grant();
    }
}

void Cpu::forked()
{
    armStallTimer();
}

std::uint64_t Cpu::schedule(Nanos at, Action action)
{
    std::uint64_t id = nextEventId_++;
    sync();
    events_.push_back(Event{std::max(at, now_), seq_++, id, std::move(action)});
    std::push_heap(events_.begin(), events_.end(), Later{});
    if (events_.front().at < stopTime_) {
        refresh();
    }
    return id;
}

void Cpu::cancel(std::uint64_t id)
{
    for (auto &event : events_) {
        if (event.id == id) {
            event.action = nullptr;  // stays in the heap; skipped when due
        }
    }
}

void Cpu::runDue()
{
    while (!events_.empty() && events_.front().at <= now_) {
        std::pop_heap(events_.begin(), events_.end(), Later{});
        Event event = std::move(events_.back());
        events_.pop_back();
        if (event.action) {
            event.action();
        }
    }
}

void Cpu::deliverInterrupts()
{
    if (!started_ || masked_ || pendingIrqs_ == 0) {
        return;
    }
    for (;;) {
        int best = -1;
        for (std::size_t i = 0; i < irqs_.size(); ++i) {
            const Interrupt &irq = irqs_[i];
            if (irq.pending && irq.priority > isrPriority_ &&
                (best < 0 || irq.priority > irqs_[static_cast<std::size_t>(best)].priority)) {
                best = static_cast<int>(i);
            }
        }
        if (best < 0 || masked_) {
            return;
        }
        Interrupt &irq = irqs_[static_cast<std::size_t>(best)];
        irq.pending = false;
        --pendingIrqs_;
        int outer = isrPriority_;
        isrPriority_ = irq.priority;
        ++isrDepth_;
        detector_.reset();  // the handler's steps are no iteration of what it interrupted
        refresh();
        const bool accessed = fast.accessed;  // of the block it interrupted
        if (interruptWatch_) {
            interruptWatch_(best, true);
        }
        irq.handler();
        if (interruptWatch_) {
            interruptWatch_(best, false);
        }
        fast.accessed = accessed;
        --isrDepth_;
        isrPriority_ = outer;
        detector_.reset();
    }
}

void Cpu::call(Nanos cost, const Repeatable *repeatable)
{
    if (end_.reason != EndReason::running) {
        return;  // after the run (tests poking the firmware): effects only, no time
    }
    sync();
    ++calls_;
    lastCallAt_ = now_;
    if (detector_.on()) {
        detector_.call(cost, repeatable);
    }
    // Most calls have nothing chosen at their point, nothing pending and nothing due before
    // their cost has passed: then the point is its number and its time, and the stops stand.
    // The budgets granted stand too while what they may still take fits after the call.
    if (quickCalls_ && stopPoint_ > points_ + 1 && now_ + cost < stopTime_ && g_cutSoon == 0) {
        ++points_;
        now_ += cost;
        if (!budgetsFit()) {
            grant();
        }
        return;
    }
    passPoint(cost, nullptr);  // the run is on and the clock synced, as pointAt makes sure
}

void Cpu::pointAt(Nanos cost, const volatile void *access)
{
    if (end_.reason != EndReason::running) {
        return;
    }
    sync();
    passPoint(cost, access);
}

void Cpu::passPoint(Nanos cost, const volatile void *access)
{
    ++points_;
    if (watch_) {
        watch_(points_, access);
    }
    if (points_ == hookAt_) {
        hookAt_ = 0;
        Action hook = std::move(hook_);
        hook();
    }
    if (cutAt_ != 0 && points_ == cutAt_) {
        end(EndReason::powerCut, "power cut at point " + std::to_string(points_));
    }
    if (g_cutSoon != 0) {
        end(EndReason::powerCut, "power cut on request at point " + std::to_string(points_));
    }
    while (forcedNext_ < forced_.size() && forced_[forcedNext_].point <= points_) {
        if (forced_[forcedNext_].point == points_ && exists(forced_[forcedNext_].irq)) {
            raise(forced_[forcedNext_].irq);
            choices_.push_back(forced_[forcedNext_]);
        }
        ++forcedNext_;
    }
    if (access != nullptr && (!started_ || masked_) && now_ - lastCallAt_ >= costs::kStallWithoutInterrupts) {
        end(EndReason::stalled, "firmware spins with interrupts masked and no platform call");
    }
    if (random_ && points_ >= randomAt_) {
        std::size_t pick = std::uniform_int_distribution<std::size_t>(0, randomIrqs_.size() - 1)(rng_);
        if (exists(randomIrqs_[pick])) {
            raise(randomIrqs_[pick]);
            choices_.push_back(Choice{points_, randomIrqs_[pick]});
        }
        randomAt_ = points_ + nextRandomGap();
    }
    if (points_ >= choiceStop_) {
        updateChoices();  // the choice of this point is made
    }

    advance(cost, true, true);
}

// The clock moves on by `cost` of the firmware's own code: what falls due by then runs (a
// fast-forward under way forgets what it has seen when `forgetLoop`), pending interrupts land
// and a task made ready preempts, unless `holdWhileDeferred` and a call served in place holds
// them back (Cpu::defer), then the fast paths' budgets are granted again.
void Cpu::advance(Nanos cost, bool forgetLoop, bool holdWhileDeferred)
{
    if (limit_ - now_ <= cost) {
        now_ = limit_;
        runDue();
        end(EndReason::timeLimit);
    }
    now_ += cost;
    // Most points have nothing due and nothing pending: test that here, without the calls.
    if (!events_.empty() && events_.front().at <= now_) {
        if (forgetLoop) {
            detector_.reset();  // what the loop reads may change from here on
        }
        runDue();
    }
    const bool held = holdWhileDeferred && deferred_;
    if (pendingIrqs_ != 0 && !held) {
        deliverInterrupts();
    }
    if (readyChanged_ && !held && current_ != nullptr && isrDepth_ == 0 && !masked_) {
        preemptIfNeeded();
    }
    refresh();
}

// A block of firmware code on the general path: its time, then whatever falls due, as a point
// does, without a number of its own.
void Cpu::blockAt()
{
    if (end_.reason != EndReason::running) {
        return;
    }
    sync();
    if ((!started_ || masked_) && now_ - lastCallAt_ >= costs::kStallWithoutInterrupts) {
        end(EndReason::stalled, "firmware spins with interrupts masked and no platform call");
    }
    advance(costs::kSilentBlock, true, false);
}

void Cpu::elapse(Nanos cost)
{
    if (end_.reason != EndReason::running) {
        return;
    }
    sync();
    ++idleSteps_;  // the clock moves with the code: progress for the stall watch
    if ((!started_ || masked_) && now_ - lastCallAt_ >= costs::kStallWithoutInterrupts) {
        end(EndReason::stalled, "firmware spins with interrupts masked and no platform call");
    }
    advance(cost, false, true);
}

bool Cpu::chosenAt(std::uint64_t point) const
{
    return hookAt_ == point || cutAt_ == point || g_cutSoon != 0 ||
           (forcedNext_ < forced_.size() && forced_[forcedNext_].point <= point) ||
           (random_ && randomAt_ <= point);
}

bool Cpu::quietFor(Nanos span) const
{
    return end_.reason == EndReason::running && pendingIrqs_ == 0 && !readyChanged_ && g_cutSoon == 0 &&
           !watch_ && stopPoint_ > points_ + 1 && now_ + span < stopTime_;
}

unsigned Cpu::disableInterrupts()
{
    unsigned key = masked_ ? 1u : 0u;
    masked_ = true;
    refresh();
    return key;
}

void Cpu::restoreInterrupts(unsigned key)
{
    masked_ = key != 0;
    refresh();
}

Cpu::Task *Cpu::createTask(TaskEntry entry, std::uintptr_t arg0, std::uintptr_t arg1, int priority)
{
    ++tasksCreated_;
    if (tasksCreated_ == failTaskCreate_) {
        return nullptr;
    }
    auto task = std::make_unique<Task>();
    task->entry = entry;
    task->arg0 = arg0;
    task->arg1 = arg1;
    task->priority = priority;
    task->readySeq = readySeq_++;
    task->stack = std::make_unique<Stack>(kHostStackBytes);
    getcontext(&task->context);
    task->context.uc_stack.ss_sp = task->stack->top();
    task->context.uc_stack.ss_size = task->stack->usable();
    task->context.uc_link = nullptr;
    makecontext(&task->context, taskTrampoline, 0);
    tasks_.push_back(std::move(task));
    return tasks_.back().get();
}

int Cpu::priorityOf(const Task *task) const
{
    return task->priority;
}

bool Cpu::isBlocked(const Task *task) const
{
    return !task->ready;
}

void Cpu::taskTrampoline()
{
    endSwitch(nullptr);
    Cpu &cpu = *current_cpu_;
    Task *self = cpu.current_;
    self->entry(self->arg0, self->arg1);
    // A task function that returns terminates the task.
    self->ready = false;
    cpu.switchToScheduler();
}

Cpu::Task *Cpu::pickReady() const
{
    Task *best = nullptr;
    for (const auto &task : tasks_) {
        if (task->ready && (best == nullptr || task->priority > best->priority ||
                            (task->priority == best->priority && task->readySeq < best->readySeq))) {
            best = task.get();
        }
    }
    return best;
}

void Cpu::preemptIfNeeded()
{
    if (!readyChanged_) {
        return;  // nothing became ready since the running task was chosen
    }
    readyChanged_ = false;
    Task *best = pickReady();
    if (best != nullptr && best != current_ && best->priority > current_->priority) {
        switchToScheduler();
    }
}

void Cpu::switchToScheduler()
{
    sync();
    detector_.reset();
    const bool accessed = fast.accessed;  // of this task's block under way
    Task *self = current_;
    void *save = nullptr;
    beginSwitch(&save, bootStack_->top(), bootStack_->usable());
    swapcontext(&self->context, &boot_);
    endSwitch(save);
    fast.accessed = accessed;
}

void Cpu::block()
{
    current_->ready = false;
    switchToScheduler();
}

void Cpu::makeReady(Task *task)
{
    if (!task->ready) {
        task->ready = true;
        task->readySeq = readySeq_++;
        readyChanged_ = true;
        stopPoint_ = 0;
        stopFastPath();
    }
}

void Cpu::start()
{
    started_ = true;
    masked_ = false;
    refresh();
    scheduler();
}

void Cpu::scheduler()
{
    for (;;) {
        deliverInterrupts();
        if (Task *task = pickReady()) {
            current_ = task;
            readyChanged_ = false;
            detector_.reset();
            refresh();
            void *save = nullptr;
            beginSwitch(&save, task->stack->top(), task->stack->usable());
            swapcontext(&boot_, &task->context);
            endSwitch(save);
            current_ = nullptr;
            continue;
        }
        if (g_cutSoon != 0) {
            end(EndReason::powerCut, "power cut on request while idle");
        }
        // Idle: jump the clock to the next device event.
        while (!events_.empty() && !events_.front().action) {
            std::pop_heap(events_.begin(), events_.end(), Later{});
            events_.pop_back();
        }
        if (events_.empty()) {
            end(EndReason::idle);
        }
        if (events_.front().at >= limit_) {
            now_ = limit_;
            end(EndReason::timeLimit);
        }
        now_ = events_.front().at;
        ++idleSteps_;
        runDue();
    }
}

void Cpu::bootTrampoline()
{
    Cpu &cpu = *current_cpu_;
    endSwitch(nullptr, &cpu.hostStackBottom_, &cpu.hostStackSize_);
    cpu.entry_();
    cpu.end(EndReason::returned);
}

RunEnd Cpu::run(Entry entry)
{
    if (ran_) {
        throw std::logic_error("a Cpu runs one power-up");
    }
    ran_ = true;
    entry_ = entry;
    bootStack_ = std::make_unique<Stack>(kHostStackBytes);
    getcontext(&boot_);
    boot_.uc_stack.ss_sp = bootStack_->top();
    boot_.uc_stack.ss_size = bootStack_->usable();
    boot_.uc_link = nullptr;
    makecontext(&boot_, bootTrampoline, 0);
    armStallTimer();
    void *save = nullptr;
    beginSwitch(&save, bootStack_->top(), bootStack_->usable());
    swapcontext(&host_, &boot_);
    endSwitch(save);
    disarmStallTimer();
    return end_;
}

void Cpu::end(EndReason reason, std::string message)
{
    stopFastPath();
    end_.reason = reason;
    end_.message = std::move(message);
    end_.at = now_;
    end_.points = points_;
    stopPoint_ = 0;
    fast.reads = readsGranted_ = fast.writes = writesGranted_ = fast.blocks = blocksGranted_ = 0;
    beginSwitch(nullptr, hostStackBottom_, hostStackSize_);
    setcontext(&host_);
    std::abort();  // setcontext does not return
}

// Stall detection: a firmware loop that makes no platform call and no volatile access never
// lets the clock move, so the run can only end from outside. A host CPU-time timer samples the
// count of platform calls; when it has not moved for the stall limit the run ends as stalled.
// (A loop of volatile accesses does move the clock; with interrupts masked it ends as stalled
// after a virtual second, see pointAt.) The jump back to the host
// context leaves the spinning context for good, which is safe because it is firmware code
// spinning on its own variables, not inside the C library.
void Cpu::onStallSignal(int)
{
    Cpu *cpu = current_cpu_;
    if (cpu == nullptr || cpu->end_.reason != EndReason::running) {
        return;
    }
    if (cpu->calls_ + cpu->idleSteps_ + cpu->skipped_ != cpu->stallSeenCalls_) {
        cpu->stallSeenCalls_ = cpu->calls_ + cpu->idleSteps_ + cpu->skipped_;
        cpu->stallSamples_ = 0;
        return;
    }
    if (++cpu->stallSamples_ * kStallSample < cpu->stallLimit_) {
        return;
    }
    cpu->stopFastPath();
    cpu->end_.reason = EndReason::stalled;
    cpu->end_.message = "firmware spins without a platform call";
    cpu->end_.at = cpu->now_;
    cpu->end_.points = cpu->points_;
    cpu->stopPoint_ = 0;
    cpu->stopFastPath();
    beginSwitch(nullptr, cpu->hostStackBottom_, cpu->hostStackSize_);
    setcontext(&cpu->host_);
}

void Cpu::armStallTimer()
{
    struct sigaction action {};
    action.sa_handler = onStallSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPROF, &action, nullptr);
    itimerval timer{};
    timer.it_interval.tv_usec =
        static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(kStallSample).count());
    timer.it_value = timer.it_interval;
    setitimer(ITIMER_PROF, &timer, nullptr);
}

void Cpu::disarmStallTimer()
{
    itimerval timer{};
    setitimer(ITIMER_PROF, &timer, nullptr);
}

}  // namespace board::kernel
