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
#include <string_view>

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
    if (const char *ff = std::getenv("SHOTLINK_FAST_FORWARD"); ff != nullptr && std::string_view(ff) == "0") {
        fastForward_ = false;
    }
    fast = FastPath{};
    fast.detecting = fastForward_;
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
    refresh();
}

void Cpu::randomInterleaving(std::uint64_t seed, double rate, std::vector<int> irqs)
{
    random_ = !irqs.empty() && rate > 0;
    rng_.seed(seed);
    rate_ = rate;
    randomIrqs_ = std::move(irqs);
    randomAt_ = points_ + nextRandomGap();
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
    refresh();
}

void Cpu::refresh()
{
    sync();
    if (end_.reason != EndReason::running || pendingIrqs_ != 0 || readyChanged_) {
        stopPoint_ = 0;
    } else {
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
        stopPoint_ = stop;
    }
    Nanos until = limit_;
    if (!events_.empty()) {
        until = std::min(until, events_.front().at);
    }
    if (!started_ || masked_) {
        until = std::min(until, lastCallAt_ + costs::kStallWithoutInterrupts);
    }
    stopTime_ = until;
    const bool open = stopPoint_ != 0 && !watch_;
    // A third of the time to the next stop each for reads, writes and silent blocks, and half
    // the points each for reads and writes: all together stay short of both.
    const Nanos third = open && stopTime_ > now_ ? (stopTime_ - now_ - 1) / 3 : 0;
    const std::uint64_t byPoints = open && stopPoint_ > points_ + 1 ? stopPoint_ - points_ - 1 : 0;
    fast.reads = readsGranted_ = std::min(byPoints - byPoints / 2, third / costs::kVolatileAccess);
    fast.writes = writesGranted_ = std::min(byPoints / 2, third / costs::kVolatileAccess);
    fast.blocks = blocksGranted_ = third / costs::kSilentBlock;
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
        resetLoop();  // the handler's steps are no iteration of what it interrupted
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
        resetLoop();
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
    if (fastForward_) {
        loopCall(cost, repeatable);
    }
    pointAt(cost, nullptr);
}

void Cpu::pointAt(Nanos cost, const volatile void *access)
{
    if (end_.reason != EndReason::running) {
        return;
    }
    sync();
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
        if (forced_[forcedNext_].point == points_) {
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
        raise(randomIrqs_[pick]);
        choices_.push_back(Choice{points_, randomIrqs_[pick]});
        randomAt_ = points_ + nextRandomGap();
    }

    if (limit_ - now_ <= cost) {
        now_ = limit_;
        runDue();
        end(EndReason::timeLimit);
    }
    now_ += cost;
    // Most points have nothing due and nothing pending: test that here, without the calls.
    if (!events_.empty() && events_.front().at <= now_) {
        resetLoop();  // what the loop reads may change from here on
        runDue();
    }
    if (pendingIrqs_ != 0 && !deferred_) {
        deliverInterrupts();
    }
    if (readyChanged_ && !deferred_ && current_ != nullptr && isrDepth_ == 0 && !masked_) {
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
    if (limit_ - now_ <= costs::kSilentBlock) {
        now_ = limit_;
        runDue();
        end(EndReason::timeLimit);
    }
    now_ += costs::kSilentBlock;
    if (!events_.empty() && events_.front().at <= now_) {
        resetLoop();
        runDue();
    }
    if (pendingIrqs_ != 0) {
        deliverInterrupts();
    }
    if (readyChanged_ && current_ != nullptr && isrDepth_ == 0 && !masked_) {
        preemptIfNeeded();
    }
    refresh();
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
    if (limit_ - now_ <= cost) {
        now_ = limit_;
        runDue();
        end(EndReason::timeLimit);
    }
    now_ += cost;
    if (!events_.empty() && events_.front().at <= now_) {
        runDue();
    }
    if (pendingIrqs_ != 0 && !deferred_) {
        deliverInterrupts();
    }
    if (readyChanged_ && !deferred_ && current_ != nullptr && isrDepth_ == 0 && !masked_) {
        preemptIfNeeded();
    }
    refresh();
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
    resetLoop();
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
            resetLoop();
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

// ---- Fast-forward -------------------------------------------------------------------------
//
// The detector keeps the last steps of the running context (volatile accesses with the values
// read or stored, and platform calls that may be repeated). Two identical periods of at most
// kLongestPeriod steps, the next step the first of a third, make a loop:
//   - a poll: every value the same in both periods, and every call the same call with the same
//     result. Nothing it reads can change before the next device event, interrupt, chosen point
//     or the end of the run, so it is jumped up to the last whole iteration before that;
//   - a count: accesses of one variable only, every value one more (or one less) than a period
//     before. Where it ends is the loop's own test, which the detector does not see: it learns
//     it from a run of the same loop stepped to its end (the value read where the loop was left,
//     and how many iterations were seen continuing down or up to it), and jumps a later run of
//     that loop straight there when its counter starts within what was seen. A loop seen to
//     leave at two different values is never jumped.
// A jump adds the skipped iterations' time and points, repeats the effect of their calls, and
// leaves the counter as the last skipped iteration would. Anything else (another context, a
// call that cannot be repeated, a non-volatile access) starts the detector afresh.

namespace {

std::uint64_t load(volatile void *address, unsigned size)
{
    switch (size) {
        case 1:
            return *static_cast<volatile std::uint8_t *>(address);
        case 2:
            return *static_cast<volatile std::uint16_t *>(address);
        case 4:
            return *static_cast<volatile std::uint32_t *>(address);
        default:
            return *static_cast<volatile std::uint64_t *>(address);
    }
}

void store(volatile void *address, unsigned size, std::uint64_t value)
{
    switch (size) {
        case 1:
            *static_cast<volatile std::uint8_t *>(address) = static_cast<std::uint8_t>(value);
            break;
        case 2:
            *static_cast<volatile std::uint16_t *>(address) = static_cast<std::uint16_t>(value);
            break;
        case 4:
            *static_cast<volatile std::uint32_t *>(address) = static_cast<std::uint32_t>(value);
            break;
        default:
            *static_cast<volatile std::uint64_t *>(address) = value;
            break;
    }
}

std::uint64_t maskOf(unsigned size)
{
    return size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
}

}  // namespace

void Cpu::loopStep(const void *site, volatile void *address, unsigned size, bool write)
{
    if (end_.reason != EndReason::running) {
        return;
    }
    if (!recording_) {
        return;
    }
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        resetLoop();
        return;
    }
    Step &step = loopAt(loopLength_) = Step{};  // built where it is kept
    step.site = site;
    step.address = reinterpret_cast<std::uintptr_t>(address);
    step.size = static_cast<std::uint8_t>(size);
    step.write = write;
    step.cost = costs::kVolatileAccess;
    if (!write) {
        step.value = load(address, size);
    }
    loopArrive(step, address);
}

void Cpu::loopBlock(const void *site, bool silent)
{
    if (end_.reason != EndReason::running) {
        return;
    }
    // Steps are kept only from a jump back in the code on (a loop's back edge, which the block
    // hook finds), and for as long as they may still turn out to be a loop: straight code costs
    // a comparison a block.
    if (!recording_) {
        if (fast.noLoop(site)) {
            return;
        }
        recording_ = true;
        fast.watching = true;
        head_ = site;
    }
    Step &step = loopAt(loopLength_) = Step{};
    step.site = site;
    step.cost = silent ? costs::kSilentBlock : 0;  // what this hook charges: the block before
    step.point = false;
    loopArrive(step, nullptr);
}

// The code under way does more than wait (a call that cannot be repeated, a non-volatile access).
// A jump back whose steps up to here were blocks alone led to a loop that the detector cannot see
// into (one on a local that is never an access, or one that works on plain memory) or to straight
// code: no more tries there, as after a long run of steps that made no loop.
void Cpu::giveUp()
{
    if (recording_ && period_ == 0) {
        bool blocksOnly = true;
        for (std::uint64_t i = 0; i < loopLength_ && blocksOnly; ++i) {
            blocksOnly = !loopAt(i).point;
        }
        if (blocksOnly) {
            fast.noLoopAt[FastPath::slotOf(head_)] = head_;
        }
    }
    resetLoop();
}

void Cpu::loopCall(Nanos cost, const Repeatable *repeatable)
{
    if (repeatable == nullptr) {
        giveUp();
        return;
    }
    if (!recording_) {
        return;
    }
    Step &step = loopAt(loopLength_) = Step{};
    step.tag = repeatable->tag;
    step.again = repeatable->again;
    step.context = repeatable->context;
    step.cost = cost;
    loopArrive(step, nullptr);
}

std::uint64_t Cpu::periodHash(std::uint64_t from)
{
    // Every period of the loop found is the same steps (each was compared as it came): the hash
    // of a period depends only on where in the loop it begins.
    const std::uint64_t at = (from - loopFrom_) % period_;
    if (((hashed_ >> at) & 1u) == 0) {
        hashes_[at] = hashOf(from, period_, delta_);
        hashed_ |= 1u << at;
    }
    return hashes_[at];
}

std::uint64_t Cpu::hashOf(std::uint64_t from, std::uint64_t period, std::int64_t delta) const
{
    std::uint64_t h = 14695981039346656037ull ^ period;
    auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    mix(static_cast<std::uint64_t>(delta));
    for (std::uint64_t i = 0; i < period; ++i) {
        const Step &s = loopAt(from + i);
        mix(reinterpret_cast<std::uintptr_t>(s.site));
        mix(s.address);
        mix(s.tag);
        mix((std::uint64_t{s.size} << 2) | (s.write ? 1u : 0u) | (s.point ? 2u : 0u));
    }
    return h;
}

// How many whole iterations may be skipped from here: none may reach a chosen point or an
// instant at which anything is due (stopPoint_, stopTime_).
std::uint64_t Cpu::jumpLimit() const
{
    if (stopPoint_ <= points_ + 1 || stopTime_ <= now_) {
        return 0;
    }
    Nanos cost = 0;
    std::uint64_t points = 0;
    for (std::uint64_t i = 0; i < period_; ++i) {
        const Step &s = loopAt(loopLength_ - period_ + i);
        cost += s.cost;
        points += s.point ? 1 : 0;
    }
    if (cost == 0) {
        return 0;  // a loop that takes no time waits for nothing that could ever come
    }
    const std::uint64_t byTime = (stopTime_ - now_ - 1) / cost;
    return points == 0 ? byTime : std::min(byTime, (stopPoint_ - points_ - 1) / points);
}

void Cpu::jump(std::uint64_t iterations, volatile void *address, std::uint64_t value)
{
    Nanos cost = 0;
    std::uint64_t points = 0;
    for (std::uint64_t i = 0; i < period_; ++i) {
        const Step &s = loopAt(loopLength_ - period_ + i);
        cost += s.cost;
        points += s.point ? 1 : 0;
        if (s.site == nullptr) {
            s.again(s.context, iterations);
            calls_ += iterations;
        }
    }
    points_ += iterations * points;
    now_ += iterations * cost;
    skipped_ += iterations;
    if (address != nullptr) {
        store(address, loopAt(loopLength_ - period_).size, value);
    }
    refresh();
}

void Cpu::loopArrive(Step &step, volatile void *address)
{
    if (pendingWrite_) {
        pendingWrite_ = false;
        Step &last = loopAt(loopLength_ - 1);
        last.value = load(pendingAddress_, last.size);
        if (period_ != 0) {
            const Step &before = loopAt(loopLength_ - 1 - period_);
            if (((last.value - before.value - static_cast<std::uint64_t>(delta_)) & maskOf(last.size)) != 0) {
                period_ = 0;  // not the loop it looked like
            }
        }
    }

    if (period_ != 0) {
        const Step &expected = loopAt(loopLength_ - period_);
        const bool same =
            step.sameAs(expected) &&
            (!step.isAccess() || step.write ||
             ((step.value - expected.value - static_cast<std::uint64_t>(delta_)) & maskOf(step.size)) == 0);
        if (!same) {
            // Left the loop, after the last step: a count learns where it ends.
            const std::uint64_t exit = loopLength_ - 1;
            const Step &last = loopAt(exit);
            if (delta_ != 0 && !step.sameAs(expected) && last.isAccess() && !last.write &&
                exit >= loopFrom_ + period_) {
                const std::uint64_t mask = maskOf(last.size);
                const std::uint64_t first = firstValues_[(exit - loopFrom_) % period_];
                const std::uint64_t length = (delta_ < 0 ? first - last.value : last.value - first) & mask;
                const std::uint64_t hash = periodHash(exit - period_);
                auto found = std::find_if(trips_.begin(), trips_.end(),
                                          [&](const auto &t) { return t.first == hash; });
                if (found == trips_.end()) {
                    trips_.emplace_back(hash, Trip{last.value, length, false});
                    exitAt_[exitSlot(last.site)] = last.site;
                } else if (found->second.exitValue != last.value) {
                    found->second.conflicting = true;
                } else {
                    found->second.length = std::max(found->second.length, length);
                }
            }
            resetLoop();  // straight code again, or the next loop, from its own jump back
            return;
        } else if (step.isAccess()) {
            tryJump(step, address);
        }
    }

    if (period_ == 0 && step.point) {
        findLoop(step, address);  // at accesses and calls: a block comes round with them
    }

    ++loopLength_;  // the step was built in its place
    if (period_ == 0 && loopLength_ > 2 * kLongestPeriod + 2) {
        // No loop from that jump back: straight code from here on, and no more tries there.
        fast.noLoopAt[FastPath::slotOf(head_)] = head_;
        resetLoop();
        return;
    }
    if (step.isAccess() && step.write) {
        pendingWrite_ = true;
        pendingAddress_ = address;
    }
}

// A count seen before, found after one period instead of two: the steps since the last time
// this read came round are the period of a loop that was stepped to its end once (its trip
// is known under their hash), and every access in them is of the counter this read reads.
bool Cpu::findKnownCount(Step &step, volatile void *address)
{
    if (exitAt_[exitSlot(step.site)] != step.site) {
        return false;  // no count ended at this read
    }
    const std::uint64_t n = loopLength_;
    const std::uint64_t mask = maskOf(step.size);
    for (std::uint64_t p = 1; p <= kLongestPeriod && p <= n; ++p) {
        const Step &before = loopAt(n - p);
        if (!step.sameAs(before)) {
            continue;
        }
        const std::uint64_t d = (step.value - before.value) & mask;
        const std::int64_t delta = d == 1 ? 1 : d == mask ? -1 : 0;
        if (delta == 0) {
            return false;
        }
        for (std::uint64_t i = 0; i < p; ++i) {
            const Step &s = loopAt(n - p + i);
            if (s.point && (s.site == nullptr || s.address != step.address)) {
                return false;  // a call, or an access of something else: not this count
            }
        }
        const std::uint64_t hash = hashOf(n - p, p, delta);
        auto found =
            std::find_if(trips_.begin(), trips_.end(), [&](const auto &t) { return t.first == hash; });
        if (found == trips_.end() || found->second.conflicting) {
            return false;
        }
        period_ = p;
        loopFrom_ = n - p;
        delta_ = delta;
        hashes_[0] = hash;
        hashed_ = 1;
        for (std::uint64_t i = 0; i < p; ++i) {
            firstValues_[i] = loopAt(n - p + i).value;
        }
        tryJump(step, address);
        return true;
    }
    return false;
}

void Cpu::findLoop(Step &step, volatile void *address)
{
    const std::uint64_t n = loopLength_;
    if (!trips_.empty() && step.isAccess() && !step.write && findKnownCount(step, address)) {
        return;
    }
    for (std::uint64_t p = 1; p <= kLongestPeriod && 2 * p <= n; ++p) {
        if (!step.sameAs(loopAt(n - p))) {
            continue;
        }
        bool twice = true;
        for (std::uint64_t i = 1; i <= p && twice; ++i) {
            twice = loopAt(n - i).sameAs(loopAt(n - i - p));
        }
        if (!twice) {
            continue;
        }
        // Two periods: a poll (nothing changes) or a count (one variable, by one each time).
        bool poll = true;
        bool count = true;
        std::int64_t delta = 0;
        std::uintptr_t counter = 0;
        bool calls = false;
        for (std::uint64_t i = 0; i < p; ++i) {
            const Step &a = loopAt(n - 2 * p + i);
            const Step &b = loopAt(n - p + i);
            if (!a.point) {
                continue;  // a block: no value
            }
            if (a.site == nullptr) {
                count = false;
                calls = true;
                continue;
            }
            const std::uint64_t mask = maskOf(a.size);
            const std::uint64_t d = (b.value - a.value) & mask;
            if (d != 0) {
                poll = false;
            }
            const std::int64_t signedDelta = d == 1 ? 1 : d == mask ? -1 : 0;
            if (counter == 0) {
                counter = a.address;
                delta = signedDelta;
            }
            if (signedDelta == 0 || a.address != counter || signedDelta != delta) {
                count = false;
            }
        }
        if (counter == 0 && !calls) {
            return;  // nothing but blocks: what the loop does is out of sight
        }
        if (!poll && !count) {
            return;
        }
        if (step.isAccess() && !step.write && !poll) {
            const Step &expected = loopAt(n - p);
            if (((step.value - expected.value - static_cast<std::uint64_t>(delta)) & maskOf(step.size)) !=
                0) {
                return;
            }
        }
        period_ = p;
        loopFrom_ = n - 2 * p;
        delta_ = poll ? 0 : delta;
        hashed_ = 0;
        for (std::uint64_t i = 0; i < p; ++i) {
            firstValues_[i] = loopAt(n - 2 * p + i).value;
        }
        if (step.isAccess()) {
            tryJump(step, address);
        }
        return;
    }
}

void Cpu::tryJump(Step &step, volatile void *address)
{
    sync();
    if (delta_ == 0) {
        const std::uint64_t k = jumpLimit();
        if (k != 0) {
            jump(k, nullptr, 0);
        }
        return;
    }
    if (step.write) {
        return;  // the value it stores is the code's, in a register: only a read can be moved
    }
    const std::uint64_t hash = periodHash(loopLength_ - period_);
    auto found = std::find_if(trips_.begin(), trips_.end(), [&](const auto &t) { return t.first == hash; });
    if (found == trips_.end() || found->second.conflicting) {
        return;
    }
    const std::uint64_t mask = maskOf(step.size);
    const std::uint64_t left =
        (delta_ < 0 ? step.value - found->second.exitValue : found->second.exitValue - step.value) & mask;
    if (left == 0 || left > found->second.length) {
        return;
    }
    const std::uint64_t k = std::min(left, jumpLimit());
    if (k == 0) {
        return;
    }
    step.value = (step.value + static_cast<std::uint64_t>(delta_) * k) & mask;
    jump(k, address, step.value);
}

}  // namespace board::kernel
