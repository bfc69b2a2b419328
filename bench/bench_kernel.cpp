// The virtual CPU's hot paths: the preemption point every platform call ends in, and the idle
// tick (the clock jumps to the next tick, the tick interrupt runs the shot timer's platform
// calls, the scheduler finds nothing ready).
//
// The loops run inside a power-up, in a task, after the kernel has started, so that point()
// takes the same branches as under the firmware: a task is current, interrupts are enabled and
// the tick event waits in the queue.
#include <benchmark/benchmark.h>

#include <ti/drivers/Watchdog.h>
#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/knl/Event.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/Error.h>

#include "board/board.hpp"
#include "board/costs.hpp"
#include "board/kernel/cpu.hpp"

namespace {

using board::costs::kGpioAccess;
using board::costs::kSecond;
using board::kernel::Cpu;

// What the task body of the running benchmark does; the kernel starts tasks with a plain
// function pointer, so the benchmark state travels in a global.
benchmark::State *g_state = nullptr;
void (*g_body)(Cpu &, benchmark::State &) = nullptr;
int g_irq = -1;

// Runs `body` in a task of a fresh CPU, after the kernel has started.
void inTask(benchmark::State &state, void (*body)(Cpu &, benchmark::State &), bool withIrq)
{
    Cpu cpu;
    g_state = &state;
    g_body = body;
    g_irq = withIrq ? cpu.addInterrupt("bench", 1, [] {}) : -1;
    // A far-away event, as the next tick is in a real run.
    cpu.schedule(1000 * kSecond, [] {});
    cpu.run([] {
        Cpu &c = *Cpu::current();
        c.createTask(
            [](std::uintptr_t, std::uintptr_t) {
                Cpu &self = *Cpu::current();
                g_body(self, *g_state);
                self.end(board::kernel::EndReason::returned);
            },
            0, 0, 1);
        c.start();
    });
}

// A GPIO access with nothing due: the common case, thousands of times per packet.
void BM_PointNothingDue(benchmark::State &state)
{
    inTask(
        state,
        [](Cpu &cpu, benchmark::State &s) {
            for (auto _ : s) {
                cpu.point(kGpioAccess);
            }
        },
        false);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointNothingDue);

// A device event falls due at the point: schedule it, run it at the next point.
void BM_PointWithEventDue(benchmark::State &state)
{
    inTask(
        state,
        [](Cpu &cpu, benchmark::State &s) {
            for (auto _ : s) {
                cpu.scheduleIn(kGpioAccess, [] {});
                cpu.point(kGpioAccess);
            }
        },
        false);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointWithEventDue);

// An interrupt is pending at the point: it is delivered (an empty handler) before return.
void BM_PointWithInterruptPending(benchmark::State &state)
{
    inTask(
        state,
        [](Cpu &cpu, benchmark::State &s) {
            for (auto _ : s) {
                cpu.raise(g_irq);
                cpu.point(kGpioAccess);
            }
        },
        true);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointWithInterruptPending);

// ---- the idle tick: a board with only the tick source, a program that does at each tick what
// the shot timer does between shots, and a task that waits for ever.

Event_Struct g_never;
volatile int g_count = 0;

void shotTimerLike(uintptr_t handle)
{
    // Three guarded counter updates and the watchdog clear: the platform calls of an idle tick.
    for (int i = 0; i < 3; ++i) {
        UInt key = Hwi_disable();
        g_count = g_count + 1;
        Hwi_restore(key);
    }
    Watchdog_clear(reinterpret_cast<Watchdog_Handle>(handle));
}

void idleMain()
{
    Watchdog_init();
    Watchdog_Params params;
    Watchdog_Params_init(&params);
    params.callbackFxn = shotTimerLike;
    params.resetMode = Watchdog_RESET_OFF;
    Watchdog_open(0, &params);
    Task_Params task;
    Task_Params_init(&task);
    Task_create(
        [](UArg, UArg) {
            Event_Params p;
            Event_Params_init(&p);
            Event_construct(&g_never, &p);
            Event_pend(Event_handle(&g_never), 0, 1, BIOS_WAIT_FOREVER);
        },
        &task, &xdc_runtime_Error_IgnoreBlock);
    BIOS_start();
}

void BM_IdleTicks(benchmark::State &state)
{
    const auto ticks = static_cast<board::costs::Nanos>(state.range(0));
    for (auto _ : state) {
        board::Board b(board::Config{.duration = ticks * kSecond + kSecond / 2});
        b.powerUp(idleMain);
        if (b.watchdog().clears() != ticks) {
            state.SkipWithError("ticks were lost");
        }
    }
    // items_per_second: idle ticks per second of host time.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IdleTicks)->Arg(86'400)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
