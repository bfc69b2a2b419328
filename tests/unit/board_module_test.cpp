// The board module with the whole firmware on the host board: the tick through the watchdog,
// the signal lines, the pulse start and end and the pulser task, read from the pulser's
// record, the GPIO journal, the console and the firmware's counters.
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/firmware.hpp"
#include "support/firmware_state.hpp"
#include "world/card_image.hpp"

namespace {

using board::Board;
using board::costs::kMilli;
using board::costs::kSecond;
using board::costs::Nanos;
using board::devices::ShotOutcome;
using board::devices::ShotPlan;
using shotlink::test::CardImage;
using shotlink::test::kBuild;
using shotlink::test::powerUp;
using shotlink::test::ScratchDir;
using testing::ElementsAre;
using testing::Ge;
using testing::Lt;
using namespace shotlink::test;

const int kReload = kBuild == "full" ? 21600 : 3600;

// The pulser task fires within a few platform calls of the tick that starts the shot.
constexpr Nanos kFireLatency = 1 * kMilli;

class BoardModule : public testing::Test {
protected:
    // A power-up that runs through tick `seconds` and half a second more.
    Board &makeBoard(double seconds)
    {
        card_ = CardImage::fat16(scratch_ / "card.img", 8_MiB).dir("LOG").build();
        board_ =
            std::make_unique<Board>(board::Config{.duration = static_cast<Nanos>((seconds + 0.5) * kSecond),
                                                  .cardImage = card_.path.string(),
                                                  .journal = true,
                                                  .radioDecoder = shotlink::test::radioDecoder()});
        return *board_;
    }

    // When the pulser saw each shot fired, in seconds since power-up.
    std::vector<double> firedAt() const
    {
        std::vector<double> out;
        for (const auto &shot : board_->pulser().shots()) {
            out.push_back(static_cast<double>(shot.firedAt) / kSecond);
        }
        return out;
    }

    long count(const std::string &call) const
    {
        const auto &j = board_->journal();
        return std::count(j.begin(), j.end(), call);
    }

    std::vector<std::string> consoleLines(const std::string &text) const
    {
        std::vector<std::string> out;
        for (const auto &line : board_->console().lines()) {
            if (line.text == text) {
                out.push_back(std::to_string(line.at / kSecond));
            }
        }
        return out;
    }

    ScratchDir scratch_;
    CardFile card_;
    std::unique_ptr<Board> board_;
};

MATCHER_P(FiredOnTick, tick, "fired within the tick's interrupt and the pulser task's run")
{
    return arg >= tick && arg < tick + static_cast<double>(kFireLatency) / kSecond;
}

TEST_F(BoardModule, FirstShotOnTick10ThenTheReloadPeriodAndWatchdogClearedEveryTick)
{
    Board &b = makeBoard(30);
    powerUp(b);

    EXPECT_THAT(firedAt(), ElementsAre(FiredOnTick(10.0)));
    EXPECT_EQ(count("GPIO_write(PULSER_FIRE,1)"), 1);
    EXPECT_EQ(watchdog_timer, kReload);
    // The shot completed three seconds later: x restarted from there.
    EXPECT_EQ(b.pulser().completed(), 1u);
    EXPECT_EQ(x, 30 - 13);
    EXPECT_EQ(b.ticks().count(), 30u);
    EXPECT_EQ(b.watchdog().clears(), 30u);
    EXPECT_EQ(xticks, 30 - 13);
    // The pulser task waits for its next request rather than spinning.
    EXPECT_TRUE(b.cpu().isBlocked(reinterpret_cast<board::kernel::Cpu::Task *>(vUrozerProcessHandle)));
    EXPECT_EQ(b.cpu().runEnd().reason, board::kernel::EndReason::timeLimit);
}

TEST_F(BoardModule, FixedModeShootsEvery360TicksFromTheLastCompletion)
{
    run_mode = 0;
    Board &b = makeBoard(800);
    powerUp(b);
    // 360, then 360 ticks after the completion three seconds later.
    EXPECT_THAT(firedAt(), ElementsAre(FiredOnTick(360.0), FiredOnTick(723.0)));
    EXPECT_EQ(watchdog_timer, 10);
    EXPECT_EQ(b.watchdog().clears(), 800u);
}

TEST_F(BoardModule, TimedOutPulseIsReportedOnceAndTheMarkLastsUntilTheNextShot)
{
    run_mode = 0;
    Board &b = makeBoard(730);
    b.pulser().plan(1, ShotPlan{.outcome = ShotOutcome::timeout});
    int markAt700 = -1;
    b.cpu().schedule(700 * kSecond, [&] { markAt700 = vurozer_no_shot; });
    powerUp(b);

    // Shot at 360; the limit counts from the pulse start: 300 ticks later it times out, once.
    // x counts on from 300, so the next shot falls due 60 ticks later.
    EXPECT_THAT(consoleLines("vUrozer no shot"), ElementsAre("660"));
    EXPECT_EQ(markAt700, 1);
    EXPECT_THAT(firedAt(), ElementsAre(FiredOnTick(360.0), FiredOnTick(720.0)));
    EXPECT_EQ(vurozer_no_shot, 0) << "cleared when the next shot started";
    EXPECT_EQ(b.pulser().completed(), 1u);
    EXPECT_TRUE(b.faults().empty());
}

TEST_F(BoardModule, TimedOutPulseLeavesLdo2HighAgain)
{
    run_mode = 0;
    Board &b = makeBoard(665);
    b.pulser().plan(1, ShotPlan{.outcome = ShotOutcome::timeout});
    bool ldo2During = true;
    b.cpu().schedule(500 * kSecond, [&] { ldo2During = b.gpio().level(board::pins::kLdo2); });
    powerUp(b);
    EXPECT_FALSE(ldo2During);
    EXPECT_TRUE(b.gpio().level(board::pins::kLdo2));
    EXPECT_EQ(pulsing, 0);
}

TEST_F(BoardModule, PulseWithWakeupEnabledNeverTimesOutUntilTheRadioIsReady)
{
    wakeup_enabled = 1;
    Board &b = makeBoard(2600);
    b.pulser().plan(1, ShotPlan{.outcome = ShotOutcome::timeout});
    int pulsingAt2500 = -1;
    b.cpu().schedule(2500 * kSecond, [&] { pulsingAt2500 = pulsing; });
    b.radio().signalReadyAt(static_cast<Nanos>(2600.2 * kSecond));
    powerUp(b);

    EXPECT_EQ(pulsingAt2500, 1);
    EXPECT_TRUE(consoleLines("vUrozer no shot").empty());
    EXPECT_EQ(vurozer_no_shot, 0);
    EXPECT_THAT(firedAt(), ElementsAre(FiredOnTick(10.0)));
    // The ready signal ended the pulse and the unlimited mode.
    EXPECT_EQ(pulsing, 0);
    EXPECT_EQ(wakeup_enabled, 0);
}

TEST_F(BoardModule, TestShotIsFiredOnTheNextIdleTickAndLeavesThePeriodAsItWas)
{
    Board &b = makeBoard(40);
    // At 20.5 s the radio task records the radio's wish, as its test-shot query would.
    b.cpu().schedule(static_cast<Nanos>(20.5 * kSecond), [] { test_shot = 1; });
    std::vector<int> prevXAt;
    b.cpu().schedule(22 * kSecond, [&] { prevXAt.push_back(int{prev_x}); });
    powerUp(b);

    EXPECT_THAT(firedAt(), ElementsAre(FiredOnTick(10.0), FiredOnTick(21.0)));
    EXPECT_THAT(prevXAt, ElementsAre(21 - 13)) << "the count at the test shot's start";
    EXPECT_EQ(test_shot, 0) << "the completion counted it";
    EXPECT_EQ(prev_x, 0);
    // x counts from the periodic shot's completion at 13 s as if no test shot had been.
    EXPECT_EQ(x, 40 - 13);
    EXPECT_EQ(watchdog_timer, kReload);
}

TEST_F(BoardModule, TestShotThatTimesOutIsTriedAgainWithoutSettingThePeriodBack)
{
    Board &b = makeBoard(340);
    b.pulser().plan(2, ShotPlan{.outcome = ShotOutcome::timeout});
    b.cpu().schedule(static_cast<Nanos>(20.5 * kSecond), [] { test_shot = 1; });
    powerUp(b);

    // Fired at 21, timed out at 321, fired again on the next idle tick.
    EXPECT_THAT(firedAt(), ElementsAre(FiredOnTick(10.0), FiredOnTick(21.0), FiredOnTick(322.0)));
    EXPECT_THAT(consoleLines("vUrozer no shot"), ElementsAre("321"));
    EXPECT_EQ(test_shot, 0);
    EXPECT_EQ(x, 340 - 13);
}

// A test shot that a ready signal ends before it completes leaves its count saved in prev_x and
// its request standing, so the next idle tick starts a second test shot, which saves its own count
// on top; its completion gives both back. The schedule's count, x + prev_x, goes on through both
// as if neither had been (each tick adds one; the ready signal adds its idle ticks), so the
// periodic shot falls due when it would have.
TEST_F(BoardModule, TestShotAfterOneTheReadySignalEndedKeepsBothCountsOwed)
{
    Board &b = makeBoard(40);
    b.cpu().schedule(static_cast<Nanos>(20.5 * kSecond), [] { test_shot = 1; });
    b.radio().signalReadyAt(static_cast<Nanos>(22.5 * kSecond));  // ends the test pulse of tick 21
    // The schedule's count around the second test shot's start (tick 23) and after its
    // completion (the pulser's, at 24 s; its fire on tick 23 came while it was still busy).
    std::vector<int> owed;
    for (const double at : {22.9, 23.1, 24.5}) {
        b.cpu().schedule(static_cast<Nanos>(at * kSecond), [&] { owed.push_back(x + prev_x); });
    }
    powerUp(b);

    EXPECT_THAT(firedAt(), ElementsAre(FiredOnTick(10.0), FiredOnTick(21.0)));
    EXPECT_THAT(consoleLines("vUrozer done"), ElementsAre("13", "24"));
    ASSERT_EQ(owed.size(), 3u);
    EXPECT_EQ(owed[1], owed[0] + 1) << "the second test shot's start lost the first one's saved count";
    EXPECT_EQ(owed[2], owed[1] + 1) << "the completion did not give the saved counts back";
    EXPECT_EQ(prev_x, 0);
    EXPECT_EQ(x, owed[2] + 16);  // ticks 25 to 40
    EXPECT_EQ(test_shot, 0);
}

// A periodic shot's completion that lands inside the radio-ready handler's update of x (between
// its load of x and its store) still sets the count back to 0: the handler's update and the
// completion's reset do not overwrite each other, so the next periodic shot falls due one period
// after this completion.
TEST_F(BoardModule, CompletionInsideTheReadyHandlersUpdateStillResetsTheCount)
{
    Board &b = makeBoard(15);
    auto &cpu = b.cpu();
    bool inReady = false;
    int accessesOfX = 0;
    int raised = 0;
    std::vector<int> afterReady;
    cpu.watchInterrupts([&](int irq, bool begins) {
        if (cpu.interruptName(irq) == "radio-ready") {
            inReady = begins;
            if (!begins) {
                afterReady = {x, xticks, pulsing};
            }
        }
    });
    cpu.watchPoints([&](std::uint64_t, const volatile void *access) {
        // The handler's second access of x is its store: the completion comes just before it.
        if (inReady && access == &x && ++accessesOfX == 2) {
            cpu.raise(cpu.interruptByName("pulser-done"));
            ++raised;
        }
    });
    // During the pulse of tick 10, whose own completion (at 13 s) the ready signal makes moot.
    b.radio().signalReadyAt(static_cast<Nanos>(11.5 * kSecond));
    powerUp(b);

    ASSERT_EQ(raised, 1);
    EXPECT_THAT(consoleLines("vUrozer done"), ElementsAre("11"));
    ASSERT_EQ(afterReady.size(), 3u);
    EXPECT_EQ(afterReady[0], 0) << "the ready handler's update overwrote the completion's reset of x";
    EXPECT_EQ(afterReady[1], 0);
    EXPECT_EQ(afterReady[2], 0);
    // Ticks 12 to 15 since the completion.
    EXPECT_EQ(x, 4);
}

TEST_F(BoardModule, SignalLinesRunTheirHandlers)
{
    Board &b = makeBoard(12);
    // The ready signal folds the five idle ticks counted so far into x, which then reaches the
    // first threshold on tick 6 instead of 10; the pulser's completion three seconds later
    // reaches the completion handler.
    b.radio().signalReadyAt(static_cast<Nanos>(5.5 * kSecond));
    powerUp(b);
    EXPECT_THAT(firedAt(), ElementsAre(FiredOnTick(6.0)));
    EXPECT_THAT(consoleLines("vUrozer done"), ElementsAre("9"));
    EXPECT_EQ(count("GPIO_setCallback(PULSER_DONE)"), 1);
    EXPECT_EQ(count("GPIO_setCallback(RADIO_READY_SIGNAL)"), 1);
}

}  // namespace
