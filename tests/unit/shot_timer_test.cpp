// The shot timer, one tick at a time: the firmware's counters and flags set up as a row says,
// one call of shotTimerTrigger, then the counters, the flags and the platform calls it made.
// The board is not powered up; the handlers are called as their signal would call them.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ti/drivers/GPIO.h>
#include <ti/drivers/SDSPI.h>
#include <ti/drivers/SPI.h>
#include <ti/drivers/Watchdog.h>

#include "MSP_EXP432P401R.h"
#include "support/firmware.hpp"
#include "support/firmware_state.hpp"

namespace {

using board::Board;
using shotlink::test::kBuild;
using testing::ElementsAreArray;

const bool kFull = kBuild == "full";
const int kReload = kFull ? 21600 : 3600;

int notifications = 0;

// A controller between ticks: drivers initialised, the watchdog open as the board module opens
// it, the radio task's callback registered.
class ShotTimer : public testing::Test {
protected:
    ShotTimer() : board_(board::Config{.journal = true, .radioDecoder = shotlink::test::radioDecoder()})
    {
        GPIO_init();
        SPI_init();
        SDSPI_init();
        Watchdog_init();
        initWatchDogTimer();
        Spi_registerCallback([] { ++notifications; });
    }

    // One tick; returns the calls it made that the shot timer's rows speak of.
    std::vector<std::string> tick()
    {
        const std::size_t from = board_.journal().size();
        shotTimerTrigger(0);
        std::vector<std::string> calls;
        for (std::size_t i = from; i < board_.journal().size(); ++i) {
            const std::string &call = board_.journal()[i];
            for (const char *kind : {"GPIO_write", "SPI_close", "SDSPI_close", "Watchdog_clear"}) {
                if (call.rfind(kind, 0) == 0) {
                    calls.push_back(call);
                    break;
                }
            }
        }
        return calls;
    }

    // The radio task in the middle of an exchange: its link open and marked busy.
    void radioHoldsTheLink()
    {
        SPI_Params params;
        SPI_Params_init(&params);
        masterSpi = SPI_open(MSP_EXP432P401R_SPIB0, &params);
        ASSERT_NE(masterSpi, nullptr);
        spi_busy = 1;
    }

    // The radio task inside a card access that has mounted the card.
    void radioHoldsTheCard()
    {
        SDSPI_Params params;
        SDSPI_Params_init(&params);
        sdspiHandle = SDSPI_open(MSP_EXP432P401R_SDSPIB0, 0, &params);
        ASSERT_NE(sdspiHandle, nullptr);
    }

    Board board_;
};

// One row: the state before the tick and what the tick must leave.
struct Row {
    const char *name;
    std::uint8_t pulsing = 0;
    std::uint8_t wakeupEnabled = 0;
    std::uint8_t runMode = 1;
    std::uint8_t testShot = 0;
    std::uint8_t spiBusy = 0;
    std::uint8_t shotWaiting = 0;  // vurozershot_Done
    int x = 0;
    int watchdogTimer = 0;  // 0: the run-mode reload value of this build
    int wakeupticks = 0;
    int prevX = 0;

    int xAfter = 0;
    int wakeupticksAfter = 0;
    int watchdogTimerAfter = 0;  // 0: the run-mode reload value of this build
    int prevXAfter = 0;
    std::uint8_t pulsingAfter = 0;
    std::uint8_t noShotAfter = 0;
    std::uint8_t shotWaitingAfter = 0;
    int notified = 0;
    std::vector<std::string> calls;
};

const std::vector<std::string> kClearOnly = {"Watchdog_clear()"};
const std::vector<std::string> kShotStart = {"GPIO_write(LDO2,0)", "Watchdog_clear()"};
// A timed-out pulse is ended as a completion would end it: LDO2 back high.
const std::vector<std::string> kTimeout = {"GPIO_write(LDO2,1)", "Watchdog_clear()"};

// clang-format off
const Row kRows[] = {
    // Row 1: the pulse limit. A completed shot still marked as waiting loses its mark.
    {.name = "PulseTimesOutWhenXReaches300", .pulsing = 1, .shotWaiting = 1, .x = 299, .watchdogTimer = 0,
     .xAfter = 300, .watchdogTimerAfter = 0, .noShotAfter = 1, .notified = 1, .calls = kTimeout},
    {.name = "PulseFarPastTheLimitTimesOut", .pulsing = 1, .x = 5000, .watchdogTimer = 0, .xAfter = 5001,
     .noShotAfter = 1, .notified = 1, .calls = kTimeout},
    // A test shot that times out gives back the count it saved, and stays requested.
    {.name = "TestShotTimesOutAndGivesBackItsCount", .pulsing = 1, .testShot = 1, .x = 299,
     .watchdogTimer = 0, .prevX = 4000, .xAfter = 4300, .noShotAfter = 1, .notified = 1, .calls = kTimeout},
    // Row 2.
    {.name = "PulseBelowTheLimitOnlyCounts", .pulsing = 1, .x = 298, .watchdogTimer = 0, .xAfter = 299,
     .pulsingAfter = 1, .calls = kClearOnly},
    // Row 3: no limit while wakeup_enabled is set.
    {.name = "UnlimitedPulseAtTheLimitGoesOn", .pulsing = 1, .wakeupEnabled = 1, .x = 299, .watchdogTimer = 0,
     .wakeupticks = 5, .xAfter = 300, .wakeupticksAfter = 6, .pulsingAfter = 1, .calls = kClearOnly},
    {.name = "UnlimitedPulseHoursLongGoesOn", .pulsing = 1, .wakeupEnabled = 1, .runMode = 0, .x = 100000,
     .watchdogTimer = 0, .wakeupticks = 99999, .xAfter = 100001, .wakeupticksAfter = 100000,
     .pulsingAfter = 1, .calls = kClearOnly},
    // Row 4: run_mode 0 shoots every 360 ticks and leaves watchdog_timer alone. The pulse
    // limit counts from the start of the pulse: x restarts at 0.
    {.name = "FixedModeShotOnTheTickThatBringsXTo360", .runMode = 0, .x = 359, .watchdogTimer = 10,
     .wakeupticks = 7, .wakeupticksAfter = 7, .watchdogTimerAfter = 10, .pulsingAfter = 1,
     .calls = kShotStart},
    {.name = "FixedModeOneTickBefore360Counts", .runMode = 0, .x = 358, .watchdogTimer = 10, .xAfter = 359,
     .wakeupticksAfter = 1, .watchdogTimerAfter = 10, .calls = kClearOnly},
    // Row 5: the first run-mode shot on tick 10, then one per reload period.
    {.name = "FirstRunModeShotOnTick10", .x = 9, .watchdogTimer = 10, .wakeupticks = 9, .wakeupticksAfter = 9,
     .pulsingAfter = 1, .calls = kShotStart},
    {.name = "RunModeTick9OnlyCounts", .x = 8, .watchdogTimer = 10, .wakeupticks = 8, .xAfter = 9,
     .wakeupticksAfter = 9, .watchdogTimerAfter = 10, .calls = kClearOnly},
    {.name = "RunModeShotAtTheReloadValue", .x = -1, .watchdogTimer = 0, .pulsingAfter = 1,
     .calls = kShotStart},
    // Row 6: a test shot while idle, below the threshold, in the window, with the link free.
    // Its count moves to prev_x; test_shot stays set until it completes.
    {.name = "TestShotFiresWithWakeupticksAt118", .testShot = 1, .x = 100, .watchdogTimer = 0,
     .wakeupticks = 118, .wakeupticksAfter = 119, .prevXAfter = 101, .pulsingAfter = 1, .calls = kShotStart},
    {.name = "TestShotOutsideTheWindowAt119", .testShot = 1, .x = 100, .watchdogTimer = 0, .wakeupticks = 119,
     .xAfter = 101, .wakeupticksAfter = 120, .calls = kClearOnly},
    {.name = "TestShotWaitsWhileTheLinkIsOpen", .testShot = 1, .spiBusy = 1, .x = 100, .watchdogTimer = 0,
     .xAfter = 101, .wakeupticksAfter = 1, .calls = kClearOnly},
    {.name = "TestShotWaitsWhileAShotWaitsToBeSent", .testShot = 1, .shotWaiting = 1, .x = 100,
     .watchdogTimer = 0, .xAfter = 101, .wakeupticksAfter = 1, .shotWaitingAfter = 1, .calls = kClearOnly},
    // On the tick a periodic shot falls due, wakeupticks stands still and no test shot is
    // considered; nothing saved for a test shot is owed back after a periodic one.
    {.name = "PeriodicShotTakesTheTickOfATestShot", .testShot = 1, .x = 9, .watchdogTimer = 10,
     .wakeupticks = 3, .prevX = 50, .wakeupticksAfter = 3, .pulsingAfter = 1, .calls = kShotStart},
    // Row 7.
    {.name = "IdleTickOnlyCounts", .x = 100, .watchdogTimer = 0, .wakeupticks = 40, .xAfter = 101,
     .wakeupticksAfter = 41, .calls = kClearOnly},
};
// clang-format on

void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

class ShotTimerRow : public ShotTimer, public testing::WithParamInterface<Row> {};

TEST_P(ShotTimerRow, OneTick)
{
    const Row &row = GetParam();
    pulsing = row.pulsing;
    wakeup_enabled = row.wakeupEnabled;
    run_mode = row.runMode;
    test_shot = row.testShot;
    spi_busy = row.spiBusy;
    vurozershot_Done = row.shotWaiting;
    watchdog_timer = row.watchdogTimer == 0 ? kReload : row.watchdogTimer;
    x = row.x < 0 ? kReload + row.x : row.x;
    wakeupticks = row.wakeupticks;
    prev_x = row.prevX;
    xticks = 41;

    EXPECT_THAT(tick(), ElementsAreArray(row.calls));

    EXPECT_EQ(xticks, 42);
    EXPECT_EQ(x, row.xAfter);
    EXPECT_EQ(wakeupticks, row.wakeupticksAfter);
    EXPECT_EQ(watchdog_timer, row.watchdogTimerAfter == 0 ? kReload : row.watchdogTimerAfter);
    EXPECT_EQ(prev_x, row.prevXAfter);
    EXPECT_EQ(pulsing, row.pulsingAfter);
    EXPECT_EQ(vurozer_no_shot, row.noShotAfter);
    EXPECT_EQ(vurozershot_Done, row.shotWaitingAfter);
    EXPECT_EQ(test_shot, row.testShot);  // only a completion clears it
    EXPECT_EQ(notifications, row.notified);
    EXPECT_EQ(board_.watchdog().clears(), 1u);
    EXPECT_TRUE(board_.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, ShotTimerRow, testing::ValuesIn(kRows),
                         [](const auto &p) { return std::string(p.param.name); });

// The forced close: a periodic shot falls due while the radio task holds its link.
struct ForcedClose {
    const char *name;
    std::uint8_t runMode;
    bool linkOpen;  // the radio task has not closed its link yet (spi_busy is set either way)
    bool cardOpen;  // the card connection of a card access is still open
    std::vector<std::string> fullCalls;
    std::vector<std::string> leanCalls;
};

// clang-format off
const ForcedClose kForcedCloses[] = {
    {"RunModeWithTheCardOpen", 1, true, true,
     {"SDSPI_close()", "GPIO_write(LDO1,1)", "SPI_close()", "GPIO_write(LDO2,1)", "GPIO_write(LDO2,0)",
      "Watchdog_clear()"},
     {"SPI_close()", "GPIO_write(LDO2,1)", "GPIO_write(LDO2,0)", "Watchdog_clear()"}},
    // No card access under way: there is no card connection to close.
    {"RunModeBetweenCardAccesses", 1, true, false,
     {"GPIO_write(LDO1,1)", "SPI_close()", "GPIO_write(LDO2,1)", "GPIO_write(LDO2,0)", "Watchdog_clear()"},
     {"SPI_close()", "GPIO_write(LDO2,1)", "GPIO_write(LDO2,0)", "Watchdog_clear()"}},
    // The radio task closed its link a moment ago; only spi_busy is left to clear.
    {"RunModeAfterTheLinkClosed", 1, false, false,
     {"GPIO_write(LDO1,1)", "GPIO_write(LDO2,1)", "GPIO_write(LDO2,0)", "Watchdog_clear()"},
     {"GPIO_write(LDO2,1)", "GPIO_write(LDO2,0)", "Watchdog_clear()"}},
    // run_mode 0 never closes the card, in either form.
    {"FixedModeWithTheCardOpen", 0, true, true,
     {"SPI_close()", "GPIO_write(LDO2,1)", "GPIO_write(LDO2,0)", "Watchdog_clear()"},
     {"SPI_close()", "GPIO_write(LDO2,1)", "GPIO_write(LDO2,0)", "Watchdog_clear()"}},
};
// clang-format on

void PrintTo(const ForcedClose &c, std::ostream *out)
{
    *out << c.name;
}

class ShotTimerForcedClose : public ShotTimer, public testing::WithParamInterface<ForcedClose> {};

TEST_P(ShotTimerForcedClose, ClosesWhatIsOpenOnceThenStartsTheShot)
{
    const ForcedClose &c = GetParam();
    radioHoldsTheLink();
    if (!c.linkOpen) {
        radioLinkClose();
        spi_busy = 1;
    }
    if (c.cardOpen) {
        radioHoldsTheCard();
    }
    run_mode = c.runMode;
    watchdog_timer = 10;
    x = c.runMode == 0 ? 359 : 9;
    vurozershot_Done = 1;

    // LDO2 goes high and then low again within the one tick.
    EXPECT_THAT(tick(), ElementsAreArray(kFull ? c.fullCalls : c.leanCalls));

    EXPECT_EQ(spi_busy, 0);
    EXPECT_EQ(vurozershot_Done, 0);
    EXPECT_EQ(pulsing, 1);
    EXPECT_FALSE(board_.spi().isOpen());
    EXPECT_EQ(board_.sdspi().isOpen(), c.cardOpen && !(kFull && c.runMode != 0));

    // The radio task's own closing afterwards finds nothing left to close.
    const std::size_t before = board_.journal().size();
    radioLinkClose();
    if (!(c.cardOpen && !(kFull && c.runMode != 0))) {
        sdCardClose();
    }
    std::vector<std::string> later(board_.journal().begin() + static_cast<long>(before),
                                   board_.journal().end());
    EXPECT_THAT(later, testing::Not(testing::Contains("SPI_close()")));
    EXPECT_THAT(later, testing::Not(testing::Contains("SDSPI_close()")));
    EXPECT_TRUE(board_.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ShotTimerForcedClose, testing::ValuesIn(kForcedCloses),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(ShotTimer, TimeoutBeforeTheRadioTaskRegisteredNotifiesNobody)
{
    Spi_registerCallback(nullptr);
    pulsing = 1;
    x = 299;
    EXPECT_THAT(tick(), ElementsAreArray(kTimeout));
    EXPECT_EQ(vurozer_no_shot, 1);
    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(board_.faults().empty());
}

}  // namespace
