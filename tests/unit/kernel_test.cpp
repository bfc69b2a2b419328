// The kernel contract the firmware relies on: events, priorities, interrupts at preemption
// points, masking, the idle clock, endless loops, and determinism.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ti/drivers/GPIO.h>
#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/knl/Event.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/System.h>

#include "board/board.hpp"
#include "board/isolate.hpp"

namespace {

using board::Board;
using board::costs::kSecond;
using board::kernel::Cpu;
using board::kernel::EndReason;

// What the little programs below saw, in order.
std::vector<std::string> seen;
Event_Struct eventStorage;
Event_Handle event;

// The tick source would keep a run going for ever; these programs need none.
const board::Config noTicks{.tickPeriod = 0};

void say(const std::string &what)
{
    seen.push_back(what);
}

// Only the priority departs from the defaults. Task_create counts as a preemption point, so
// another task spawned before BIOS_start moves the numbers given to raiseAtPoint by one.
Task_Handle spawn(Task_FuncPtr fxn, int priority)
{
    Task_Params params;
    Task_Params_init(&params);
    params.priority = priority;
    return Task_create(fxn, &params, &xdc_runtime_Error_IgnoreBlock);
}

void makeEvent()
{
    Event_Params params;
    Event_Params_init(&params);
    Event_construct(&eventStorage, &params);
    event = Event_handle(&eventStorage);
}

// With an and-mask of 0 and an or-mask of 0x3, either bit is enough to return. The posts 0x1, 0x4
// and 0x2 make 0x7; the first wait takes 0x3 and leaves 0x4. The two later posts of 0x1 then give
// a single 1.
TEST(Kernel, EventWaitReturnsAndConsumesThePostedBitsOfItsMask)
{
    Board b(noTicks);
    b.powerUp([] {
        makeEvent();
        spawn(
            [](UArg, UArg) {
                Event_post(event, 0x1);
                Event_post(event, 0x4);  // outside the mask: stays posted
                Event_post(event, 0x2);
                say("got " + std::to_string(Event_pend(event, 0, 0x3, BIOS_WAIT_FOREVER)));
                say("left " + std::to_string(eventStorage.posted));
                Event_post(event, 0x1);
                Event_post(event, 0x1);  // merges with the first
                say("got " + std::to_string(Event_pend(event, 0, 0x3, BIOS_WAIT_FOREVER)));
                say("waiting");
                // Only 0x4 is still posted and the mask does not cover it, so this blocks for
                // good; with no tick and no device event to come, the run ends as idle.
                Event_pend(event, 0, 0x3, BIOS_WAIT_FOREVER);
                say("never");
            },
            1);
        BIOS_start();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"got 3", "left 4", "got 1", "waiting"}));
    EXPECT_EQ(b.cpu().runEnd().reason, EndReason::idle);
}

// The priority 2 task has to run first and block, or there would be nobody waiting for the post.
// Once posted, it runs to its end inside the low task's Event_post call.
TEST(Kernel, HigherPriorityTaskPreemptsAtTheNextPreemptionPoint)
{
    Board b(noTicks);
    b.powerUp([] {
        makeEvent();
        spawn(
            [](UArg, UArg) {
                say("high waits");
                Event_pend(event, 0, 0x1, BIOS_WAIT_FOREVER);
                say("high runs");
            },
            2);
        spawn(
            [](UArg, UArg) {
                say("low posts");
                Event_post(event, 0x1);  // the post itself is the preemption point
                say("low goes on");
            },
            1);
        BIOS_start();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"high waits", "low posts", "high runs", "low goes on"}));
}

// Task b is ready while a makes its three toggles, each a point where a switch could happen; no b
// between them shows that equal priority does not preempt.
TEST(Kernel, EqualPriorityTasksRunInCreationOrderWithoutTimeSlicing)
{
    Board b(noTicks);
    b.powerUp([] {
        spawn(
            [](UArg, UArg) {
                for (int i = 0; i < 3; ++i) {
                    GPIO_toggle(0);
                    say("a");
                }
            },
            1);
        spawn([](UArg, UArg) { say("b"); }, 1);
        BIOS_start();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "a", "a", "b"}));
}

int irqA = -1;
int irqB = -1;

// The first toggle is point 3 and the second is point 4, where a is raised. The toggle in a's
// handler is point 5, where b, priority 6 over 5, nests before a ends. The task therefore never
// announces call 5 and goes on with 6 to 9. The two raises are the two recorded choices.
TEST(Kernel, InterruptRaisedAtPointKRunsThereAndNestsByPriority)
{
    Board b(noTicks);
    irqA = b.cpu().addInterrupt("a", 5, [] {
        say("a at " + std::to_string(Board::current().cpu().points()));
        GPIO_toggle(1);  // a preemption point inside a handler: b (higher) nests here
        say("a ends");
    });
    irqB =
        b.cpu().addInterrupt("b", 6, [] { say("b at " + std::to_string(Board::current().cpu().points())); });
    b.cpu().raiseAtPoint(4, irqA);
    b.cpu().raiseAtPoint(5, irqB);
    b.powerUp([] {
        spawn(
            [](UArg, UArg) {
                for (int i = 0; i < 6; ++i) {
                    say("call " + std::to_string(Board::current().cpu().points() + 1));
                    GPIO_toggle(0);
                }
            },
            1);
        BIOS_start();
    });
    // Points: Task_create (1), BIOS_start (2), then the task's toggles from 3 on.
    std::vector<std::string> expected = {"call 3", "call 4", "a at 4", "b at 5", "a ends",
                                         "call 6", "call 7", "call 8", "call 9"};
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(b.cpu().choices().size(), 2u);
}

// The raise at point 4 lands on the toggle inside the masked section. The interrupt must stay
// pending, not be dropped, and run within Hwi_restore, before "restored" is recorded.
TEST(Kernel, MaskedInterruptsWaitForRestore)
{
    Board b(noTicks);
    irqA = b.cpu().addInterrupt("a", 5, [] { say("irq"); });
    b.cpu().raiseAtPoint(4, irqA);
    b.powerUp([] {
        spawn(
            [](UArg, UArg) {
                UInt key = Hwi_disable();  // point 3
                GPIO_toggle(0);            // point 4: raised, masked
                say("masked");
                Hwi_restore(key);  // delivered here
                say("restored");
            },
            1);
        BIOS_start();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"masked", "irq", "restored"}));
}

// The firmware creates its interrupts as it starts: a raise chosen for a point before the
// interrupt exists, forced or drawn at random, has nothing to raise and is not made.
struct EarlyRaise {
    const char *name;
    bool random;  // at every point (rate 1), or forced at points 2 and 5
    std::vector<std::string> seen;
    std::uint64_t firstChoice;
};

void PrintTo(const EarlyRaise &c, std::ostream *out)
{
    *out << c.name;
}

class KernelEarlyRaise : public testing::TestWithParam<EarlyRaise> {};

TEST_P(KernelEarlyRaise, IsNotMade)
{
    Board b(noTicks);
    // The board makes the tick's interrupt as it is built; the program's is the next one.
    const int first = b.cpu().interruptByName("tick") + 1;
    if (GetParam().random) {
        b.cpu().randomInterleaving(1, 1.0, {first});
    } else {
        b.cpu().raiseAtPoint(2, first);
        b.cpu().raiseAtPoint(5, first);
    }
    const auto end = b.powerUp([] {
        GPIO_toggle(0);  // point 1
        GPIO_toggle(0);  // point 2: no interrupt yet
        irqA = Board::current().cpu().addInterrupt(
            "a", 5, [] { say("a at " + std::to_string(Board::current().cpu().points())); });
        spawn([](UArg, UArg) { GPIO_toggle(0); }, 1);  // point 3
        BIOS_start();                                  // point 4; the task's toggle is point 5
    });
    EXPECT_EQ(end.reason, EndReason::idle) << end.message;
    EXPECT_EQ(seen, GetParam().seen);
    ASSERT_FALSE(b.cpu().choices().empty());
    EXPECT_EQ(b.cpu().choices().front().point, GetParam().firstChoice);
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelEarlyRaise,
                         testing::Values(EarlyRaise{"Forced", false, {"a at 5"}, 5},
                                         // Raised at 3 and 4 before BIOS_start: pending until the
                                         // scheduler starts; then at every point of the task.
                                         EarlyRaise{"Random", true, {"a at 4", "a at 5"}, 3}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(Kernel, IdleClockJumpsToTheNextDeviceEvent)
{
    Board b(noTicks);
    // The lambda reads the global irqA when it runs, at 1000 s, not when it is scheduled, so
    // assigning irqA on the next line is early enough. Capturing its value here would raise the
    // wrong number.
    b.cpu().schedule(1000 * kSecond, [] { Board::current().cpu().raise(irqA); });
    irqA = b.cpu().addInterrupt("a", 5, [] { Event_post(event, 1); });
    b.powerUp([] {
        makeEvent();
        spawn(
            [](UArg, UArg) {
                Event_pend(event, 0, 1, BIOS_WAIT_FOREVER);
                say("woke at " + std::to_string(Board::current().cpu().now() / kSecond));
            },
            1);
        BIOS_start();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"woke at 1000"}));
    EXPECT_EQ(b.cpu().runEnd().reason, EndReason::idle);
}

// A platform call takes effect, then its cost passes: a device event that falls due within it
// runs at the call's point, and the interrupt it raises is taken there, before the code after
// the call, as at every other point.
TEST(Kernel, AnEventDueWithinACallsCostIsTakenAtThatCall)
{
    Board b(noTicks);
    irqA = b.cpu().addInterrupt("a", 5, [] { say("interrupt"); });
    b.powerUp([] {
        makeEvent();
        spawn(
            [](UArg, UArg) {
                Cpu &cpu = Board::current().cpu();
                for (int call = 0; call < 3; ++call) {
                    cpu.scheduleIn(board::costs::kKernelCall / 2, [] { Board::current().cpu().raise(irqA); });
                    Event_post(event, 0x2);
                    say("after the call");
                }
            },
            1);
        BIOS_start();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"interrupt", "after the call", "interrupt", "after the call",
                                              "interrupt", "after the call"}));
}

// Volatile makes each pass of the loop a side effect; without one the compiler may assume that the
// loop ends and remove it.
volatile unsigned spins = 0;

TEST(Kernel, AnEndlessLoopWithoutPlatformCallsEndsTheRunAsStalled)
{
    Board b;
    b.cpu().setStallLimit(std::chrono::milliseconds(200));
    auto end = b.powerUp([] {
        for (;;) {
            spins = spins + 1;
        }
    });
    EXPECT_EQ(end.reason, EndReason::stalled);
}

TEST(Kernel, AbortEndsThePowerUpWithItsMessage)
{
    Board b;
    auto end = b.powerUp([] {
        System_printf("before\n");
        System_abort("Aborting...\n");
    });
    EXPECT_EQ(end.reason, EndReason::aborted);
    // The message keeps its newline, while the console has split its text into lines and dropped
    // it.
    EXPECT_EQ(end.message, "Aborting...\n");
    ASSERT_EQ(b.console().lines().size(), 2u);
    EXPECT_EQ(b.console().lines()[0].text, "before");
    EXPECT_EQ(b.console().lines()[1].text, "Aborting...");
}

// A program whose output depends on where the random interrupts fall.
nlohmann::json randomRun(std::uint64_t seed)
{
    // A child process gives each run its own copy of globals such as irqA, so nothing a run
    // changes reaches the next one; only the JSON report comes back.
    return board::inChildProcess([seed] {
        Board b(board::Config{.duration = 5 * kSecond});
        irqA = b.cpu().addInterrupt("a", 5, [] {
            System_printf("irq at %llu\n", (unsigned long long)Board::current().cpu().points());
        });
        b.cpu().randomInterleaving(seed, 0.05, {irqA});
        b.powerUp([] {
            spawn(
                [](UArg, UArg) {
                    for (int i = 0; i < 200; ++i) {
                        GPIO_toggle(0);
                    }
                    System_flush();
                },
                1);
            BIOS_start();
        });
        nlohmann::json r = b.report();
        r["choices"] = b.cpu().choices().size();
        return r;
    });
}

TEST(Kernel, TwoRunsWithOneSeedProduceIdenticalTraces)
{
    auto first = randomRun(7);
    auto second = randomRun(7);
    auto other = randomRun(8);
    ASSERT_FALSE(first.contains("crashed")) << first.dump();
    // Without a recorded choice, the equality below would say nothing about the interleaving.
    EXPECT_GT(first["choices"].get<int>(), 0);
    EXPECT_EQ(first, second);
    EXPECT_NE(first["console"], other["console"]);
}

}  // namespace
