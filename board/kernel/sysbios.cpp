// The kernel and runtime calls of the firmware (SYS/BIOS and XDC runtime names), and the C
// library's time() and localtime(), which read the board's seconds clock.
#include <time.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/hal/Seconds.h>
#include <ti/sysbios/knl/Event.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/Error.h>
#include <xdc/runtime/System.h>

#include "board/board.hpp"

using board::Board;
using board::costs::kConsoleCall;
using board::costs::kKernelCall;
using board::costs::kSecondsCall;

namespace {

board::kernel::Cpu &cpu()
{
    return Board::current().cpu();
}

void fault(const std::string &what)
{
    Board::current().faults().record(cpu().now(), what);
}

void note(const std::string &call)
{
    if (Board::current().journalling()) {
        Board::current().note(call);
    }
}

// Returns the posted bits that satisfy a wait, or 0 when it must go on. Each orMask bit counts on
// its own, while andMask counts only when all of it is posted. With andMask 0x3 and orMask 0x4,
// posted 0x5 gives 0x4 and posted 0x7 gives 0x7.
UInt matched(const Event_Struct *event, UInt andMask, UInt orMask)
{
    UInt bits = event->posted & orMask;
    if (andMask != 0 && (event->posted & andMask) == andMask) {
        bits |= andMask;
    }
    return bits;
}

}  // namespace

extern "C" {

// Task_create only tests whether an error block was given, so passing this one's address is enough
// to get a null handle back instead of an abort.
xdc_runtime_Error_Block xdc_runtime_Error_IgnoreBlock = {0, {0, 0}};

Void BIOS_start(void)
{
    note("BIOS_start()");
    cpu().point(kKernelCall);
    cpu().start();
}

Void Task_Params_init(Task_Params *params)
{
    *params = Task_Params{};
    params->priority = 1;
    params->stackSize = 1024;
}

Task_Handle Task_create(Task_FuncPtr fxn, const Task_Params *params, Error_Block *eb)
{
    Task_Params defaults;
    Task_Params_init(&defaults);
    const Task_Params &p = params != nullptr ? *params : defaults;
    // Only the function, arguments and priority reach the Cpu; the stack and its size appear in
    // the journal alone.
    auto *task = cpu().createTask(fxn, p.arg0, p.arg1, p.priority);
    note("Task_create(priority=" + std::to_string(p.priority) + ",stackSize=" + std::to_string(p.stackSize) +
         ",stack=" + (p.stack != nullptr ? "set" : "null") + ",arg0=" + std::to_string(p.arg0) +
         ",arg1=" + std::to_string(p.arg1) + (task != nullptr ? ")" : ")=null"));
    // With an error block the caller gets the null handle and must check it, since nothing is
    // written to the block.
    if (task == nullptr && eb == nullptr) {
        System_abort("Task_create failed\n");
    }
    cpu().point(kKernelCall);
    return reinterpret_cast<Task_Handle>(task);
}

Void Event_Params_init(Event_Params *params)
{
    *params = Event_Params{};
}

Void Event_construct(Event_Struct *obj, const Event_Params *)
{
    *obj = Event_Struct{};
    // Event_pend and Event_post refuse an event without this mark. Constructing an event again
    // drops its posted bits and its waiter.
    obj->constructed = 1;
    note("Event_construct()");
    cpu().point(kKernelCall);
}

Event_Handle Event_handle(Event_Struct *obj)
{
    return obj;
}

UInt Event_pend(Event_Handle event, UInt andMask, UInt orMask, UInt timeout)
{
    auto &c = cpu();
    if (event == nullptr || event->constructed == 0) {
        fault("Event_pend on an event that was never constructed");
        c.point(kKernelCall);
        return 0;
    }
    // Waiting needs a current task to block, which neither an interrupt nor code outside the tasks
    // has.
    if (c.inInterrupt() || c.currentTask() == nullptr) {
        fault("Event_pend outside a task");
        c.point(kKernelCall);
        return 0;
    }
    for (;;) {
        // Tested before blocking, so bits posted earlier are taken at once, and tested again after
        // every wake.
        UInt bits = matched(event, andMask, orMask);
        if (bits != 0) {
            // Only the bits returned are consumed. With 0x5 posted and orMask 0x4, 0x1 stays for a
            // later pend.
            event->posted &= ~bits;
            c.point(kKernelCall);
            return bits;
        }
        if (timeout != BIOS_WAIT_FOREVER) {
            // Finite timeouts are not used by this firmware; a poll returns at once.
            c.point(kKernelCall);
            return 0;
        }
        // The masks are stored before blocking because Event_post reads them to decide on a wake.
        // There is one set of these fields, so at most one task may wait on an event at a time.
        event->waiter = c.currentTask();
        event->andMask = andMask;
        event->orMask = orMask;
        c.block();
    }
}

// Needs no task check as Event_pend does, because posting never waits.
Void Event_post(Event_Handle event, UInt eventMask)
{
    auto &c = cpu();
    if (event == nullptr || event->constructed == 0) {
        fault("Event_post on an event that was never constructed");
        c.point(kKernelCall);
        return;
    }
    // Bits are merged, not counted: the same bit posted twice before a pend is seen once.
    event->posted |= eventMask;
    if (event->waiter != nullptr && matched(event, event->andMask, event->orMask) != 0) {
        auto *waiter = static_cast<board::kernel::Cpu::Task *>(event->waiter);
        // Cleared before the wake, so another post does not ready the same task twice. The bits
        // stay posted for the woken task to take in its own loop.
        event->waiter = nullptr;
        c.makeReady(waiter);
    }
    c.point(kKernelCall);
}

UInt Hwi_disable(void)
{
    UInt key = cpu().disableInterrupts();
    cpu().point(kKernelCall);
    return key;
}

Void Hwi_restore(UInt key)
{
    cpu().restoreInterrupts(key);
    cpu().point(kKernelCall);
}

Void Seconds_set(UInt32 seconds)
{
    note("Seconds_set(" + std::to_string(seconds) + ")");
    Board::current().setSeconds(seconds);
    cpu().point(kSecondsCall);
}

UInt32 Seconds_get(void)
{
    // Read before the point, so the caller gets the second at which the call began.
    UInt32 s = Board::current().seconds();
    cpu().point(kSecondsCall);
    return s;
}

// time() and localtime() replace the C library's for the whole program. With a board they
// read its seconds clock and give UTC whatever the host's time zone; without one (host tools)
// they are the library's.
time_t time(time_t *out) noexcept
{
    time_t now;
    if (Board *b = Board::find()) {
        now = static_cast<time_t>(b->seconds());
        b->cpu().point(kSecondsCall);
    } else {
        timespec ts{};
        // The clock is read directly because calling time() here would come back to this function.
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out != nullptr) {
        *out = now;
    }
    return now;
}

struct tm *localtime(const time_t *timer) noexcept
{
    // One result shared by all callers: each call overwrites the last, as with the library's own
    // function.
    static struct tm broken;
    if (Board::find() != nullptr) {
        return gmtime_r(timer, &broken);
    }
    return localtime_r(timer, &broken);
}

Int System_printf(CString fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = Board::current().console().printf(fmt, args);
    va_end(args);
    return n;
}

Void System_flush(void)
{
    Board::current().console().flush();
}

Void System_abort(CString message)
{
    Board::current().console().abort(message);
}

}  // extern "C"
