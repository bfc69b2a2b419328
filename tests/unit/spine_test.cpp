// Start-up, the notification handlers and the radio task's event loop, on the host board.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ti/sysbios/hal/Seconds.h>

#include "support/firmware.hpp"
#include "support/firmware_state.hpp"

namespace {

using board::Board;
using board::costs::kSecond;
using board::kernel::EndReason;
using shotlink::test::powerUp;
using shotlink::test::radioDecoder;
using testing::ElementsAre;
using testing::IsSubsetOf;

board::Config journalled(double seconds)
{
    return board::Config{.duration = static_cast<board::costs::Nanos>(seconds * kSecond),
                         .journal = true,
                         .radioDecoder = shotlink::test::radioDecoder()};
}

std::vector<std::string> consoleText(Board &b)
{
    std::vector<std::string> out;
    for (const auto &line : b.console().lines()) {
        out.push_back(line.text);
    }
    return out;
}

// The calls of `journal` that start with one of `prefixes`, in order.
std::vector<std::string> callsOf(const std::vector<std::string> &journal, std::vector<std::string> prefixes)
{
    std::vector<std::string> out;
    for (const auto &call : journal) {
        for (const auto &p : prefixes) {
            if (call.rfind(p, 0) == 0) {
                out.push_back(call);
                break;
            }
        }
    }
    return out;
}

long countOf(const std::vector<std::string> &journal, const std::string &call)
{
    return std::count(journal.begin(), journal.end(), call);
}

TEST(Startup, StateStraightAfterPowerUp)
{
    EXPECT_EQ(first_file, 1);
    EXPECT_EQ(run_mode, 1);
    for (uint8_t flag : {entry, file_overwritten, RTS_send, EOT_send, (uint8_t)test_shot, (uint8_t)spi_busy,
                         (uint8_t)radio_fail, (uint8_t)vurozershot_Done, (uint8_t)spi_slave_ready,
                         (uint8_t)pulsing, (uint8_t)wakeup_enabled, (uint8_t)vurozer_no_shot}) {
        EXPECT_EQ(flag, 0);
    }
    EXPECT_EQ(masterSpi, nullptr);
    EXPECT_EQ(sdspiHandle, nullptr);
    EXPECT_EQ(vUrozer_Done, nullptr);
    EXPECT_EQ(curTime, nullptr);
    EXPECT_TRUE(std::all_of(inputfile, inputfile + sizeof inputfile, [](unsigned char c) { return c == 0; }));
}

TEST(Startup, MainRunsItsStepsInOrderAndStartsBothTasks)
{
    Board b(journalled(0.5));
    EXPECT_EQ(powerUp(b).reason, EndReason::timeLimit);
    EXPECT_EQ(watchdog_timer, 10);
    EXPECT_EQ(x, 0);
    auto steps = callsOf(
        b.journal(), {"MSP_EXP432P401R_initGeneral", "GPIO_init", "SDSPI_init", "SPI_init", "Watchdog_init",
                      "Seconds_set", "Watchdog_open", "Task_create", "GPIO_write", "BIOS_start"});
    EXPECT_THAT(
        steps,
        ElementsAre("MSP_EXP432P401R_initGeneral()", "GPIO_init()", "SDSPI_init()", "SPI_init()",
                    "Watchdog_init()", "Seconds_set(1513875600)", "Watchdog_open(0)",
                    "Task_create(priority=2,stackSize=1024,stack=set,arg0=0,arg1=0)",
                    "Task_create(priority=1,stackSize=2048,stack=set,arg0=0,arg1=0)", "GPIO_write(LDO1,1)",
                    "GPIO_write(LDO2,1)", "GPIO_write(SD_CS,1)", "BIOS_start()"));
    EXPECT_NE(radioTransferHandle, nullptr);
    EXPECT_NE(vUrozerProcessHandle, nullptr);
    EXPECT_TRUE(b.faults().empty());
}

// The firmware does not start on a board whose radio was made for another build's frames.
TEST(Startup, RefusesARadioThatDecodesAnotherBuild)
{
    namespace decoders = board::devices::decoders;
    const board::devices::RadioDecoder *other =
        radioDecoder() == &decoders::full() ? &decoders::lean() : &decoders::full();
    EXPECT_DEATH(
        {
            board::Config config = journalled(0.5);
            config.radioDecoder = other;
            Board b(config);
            powerUp(b);
        },
        "another build's frames");
}

// The board module's three start-up routines, in this order: the interrupt sources, the watchdog
// tick (with the pulser task's event), the board state. A pulse left in the board state (set here
// before power-up; nothing else can leave one) shows the last at work: it ends the pulse, LDO2
// high, and tells the pulser task of the miss through the event the watchdog set-up built.
TEST(Startup, BoardRoutinesRunInterruptsThenWatchdogThenBoardState)
{
    Board b(journalled(0.5));
    pulsing = 1;
    vurozer_no_shot = 1;
    powerUp(b);
    auto steps = callsOf(b.journal(), {"GPIO_setCallback", "GPIO_enableInt", "Watchdog_open",
                                       "GPIO_write(LDO2,", "Task_create"});
    steps.resize(std::min<std::size_t>(steps.size(), 7));
    EXPECT_THAT(steps,
                ElementsAre("GPIO_setCallback(PULSER_DONE)", "GPIO_enableInt(PULSER_DONE)",
                            "GPIO_setCallback(RADIO_READY_SIGNAL)", "GPIO_enableInt(RADIO_READY_SIGNAL)",
                            "Watchdog_open(0)", "GPIO_write(LDO2,1)",
                            "Task_create(priority=2,stackSize=1024,stack=set,arg0=0,arg1=0)"));
    EXPECT_EQ(pulsing, 0);
    EXPECT_THAT(consoleText(b), testing::Contains("vUrozer no shot"));
}

struct FailedCreate {
    int failing;   // which Task_create fails
    long creates;  // Task_create calls made
};

void PrintTo(const FailedCreate &f, std::ostream *os)
{
    *os << "Task_create #" << f.failing << " fails";
}

class StartupWithFailedTask : public testing::TestWithParam<FailedCreate> {};

TEST_P(StartupWithFailedTask, StopsThereForEverWithoutStartingTheKernel)
{
    Board b(journalled(60));
    b.cpu().failTaskCreate(GetParam().failing);
    b.cpu().setStallLimit(std::chrono::milliseconds(200));
    EXPECT_EQ(powerUp(b).reason, EndReason::stalled);
    auto creates = callsOf(b.journal(), {"Task_create"});
    EXPECT_EQ(static_cast<long>(creates.size()), GetParam().creates);
    EXPECT_THAT(creates.back(), testing::EndsWith(")=null"));
    EXPECT_EQ(countOf(b.journal(), "BIOS_start()"), 0);
    EXPECT_THAT(callsOf(b.journal(), {"GPIO_write"}), testing::IsEmpty());
    EXPECT_EQ(b.cpu().now(), b.cpu().runEnd().at);
    EXPECT_TRUE(b.console().lines().empty());
}

INSTANTIATE_TEST_SUITE_P(PulserOrRadio, StartupWithFailedTask,
                         testing::Values(FailedCreate{1, 1}, FailedCreate{2, 2}),
                         [](const auto &p) { return p.param.failing == 1 ? "PulserTask" : "RadioTask"; });

// The handlers called directly, outside any power-up, as an outside signal would call them.
int notifications = 0;

TEST(Notifications, HandlersBeforeTheCallbackIsRegisteredCallNothing)
{
    Board b(journalled(1));
    pulsing = 1;
    vUrozerDoneFunction();
    EXPECT_EQ(vurozershot_Done, 1);
    wakeupticks = 37;
    x = 100;
    spiRxFunction(0);
    EXPECT_EQ(spi_slave_ready, 1);
    EXPECT_EQ(vurozershot_Done, 0);
    EXPECT_EQ(x, 137);
    EXPECT_EQ(wakeupticks, 0);
    EXPECT_EQ(xticks, 0);
    EXPECT_EQ(pulsing, 0);
}

TEST(Notifications, PulserDoneOutsideAPulseChangesNothing)
{
    Board b(journalled(1));
    Spi_registerCallback([] { ++notifications; });
    x = 42;
    vUrozerDoneFunction();
    EXPECT_TRUE(b.journal().empty());
    EXPECT_EQ(curTime, nullptr);
    EXPECT_EQ(vurozershot_Done, 0);
    EXPECT_EQ(x, 42);
    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(b.console().lines().empty());
}

TEST(Notifications, PulserDoneStampsUtcTimeAndNotifies)
{
    setenv("TZ", "America/New_York", 1);
    Board b(journalled(1));
    Seconds_set(1513875600);
    Spi_registerCallback([] { ++notifications; });
    pulsing = 1;
    x = 250;
    xticks = 9;
    vUrozerDoneFunction();
    ASSERT_NE(curTime, nullptr);
    EXPECT_STREQ(curTime, "Thu Dec 21 17:00:00 2017\n");
    EXPECT_EQ(vurozershot_Done, 1);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(xticks, 0);
    EXPECT_EQ(pulsing, 0);
    EXPECT_THAT(consoleText(b), ElementsAre("vUrozer done"));
    EXPECT_THAT(
        callsOf(b.journal(), {"GPIO_write"}),
        ElementsAre("GPIO_write(SD_CS,1)", "GPIO_write(LDO2,1)", "GPIO_write(LED2,0)", "GPIO_write(LED1,0)"));
}

TEST(Notifications, PulserDoneWithRadioFailureWithholdsTheShot)
{
    Board b(journalled(1));
    Spi_registerCallback([] { ++notifications; });
    pulsing = 1;
    radio_fail = 1;
    test_shot = 1;
    prev_x = 5;
    x = 7;
    xticks = 3;
    vUrozerDoneFunction();
    EXPECT_NE(curTime, nullptr);
    EXPECT_EQ(vurozershot_Done, 1);
    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(b.console().lines().empty());
    EXPECT_THAT(callsOf(b.journal(), {"GPIO_write"}),
                ElementsAre("GPIO_write(SD_CS,1)", "GPIO_write(LDO2,1)", "GPIO_write(LDO2,1)"));
    // A test shot: the count goes on from where it was, plus the saved count.
    EXPECT_EQ(test_shot, 0);
    EXPECT_EQ(x, 12);
    EXPECT_EQ(prev_x, 0);
    EXPECT_EQ(xticks, 3);
    EXPECT_EQ(pulsing, 0);
}

TEST(RadioTask, CallbackRegistersAfterTheEventExistsAndPostsByTheDoneFlag)
{
    Board b(journalled(0.5));
    powerUp(b);
    ASSERT_NE(vUrozer_Done, nullptr);
    vurozershot_Done = 1;
    spiCallback();
    vurozershot_Done = 0;
    spiCallback();
    EXPECT_EQ(vUrozerEvent.posted, 3u);
}

// Raises both outside signals at one instant while the radio task waits: the pulser's
// completion posts bit 1, the radio's ready signal then bit 2, and one wait returns both.
TEST(RadioTask, BothBitsInOneWaitServeOnlyTheExchange)
{
    Board b(journalled(5));
    int pulserDone = -1;
    int radioReady = -1;
    b.cpu().schedule(2 * kSecond, [&] {
        pulsing = 1;
        b.cpu().raise(pulserDone);
        b.cpu().raise(radioReady);
    });
    // The GPIO interrupts exist once initInterupts has run; look them up then.
    b.cpu().schedule(1 * kSecond, [&] {
        pulserDone = b.cpu().interruptByName("pulser-done");
        radioReady = b.cpu().interruptByName("radio-ready");
    });
    powerUp(b);
    EXPECT_THAT(consoleText(b), ElementsAre("vUrozer done", "SPI initialized"));
    EXPECT_EQ(countOf(b.journal(), "SPI_open(0)"), 1);
    EXPECT_EQ(vUrozerEvent.posted, 0u);  // bit 1 went with the same wait
    EXPECT_TRUE(b.faults().empty());
}

TEST(RadioTask, EveryEventEndsWithLedOffLdo1OnAndTheCardHandleCleared)
{
    Board b(journalled(3));
    b.radio().signalReadyAt(1 * kSecond);
    powerUp(b);
    auto calls = callsOf(b.journal(), {"SPI_open", "SPI_close", "GPIO_write(LED1,", "GPIO_write(LDO1,"});
    // main's LDO1, then one event: open, close, LED1 low, LDO1 high.
    EXPECT_THAT(calls, ElementsAre("GPIO_write(LDO1,1)", "SPI_open(0)", "SPI_close()", "GPIO_write(LED1,0)",
                                   "GPIO_write(LDO1,1)"));
    EXPECT_EQ(sdspiHandle, nullptr);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_EQ(spi_slave_ready, 0);
    EXPECT_TRUE(b.faults().empty());
}

}  // namespace
