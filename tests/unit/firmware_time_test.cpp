// The firmware's own code takes the controller's time: its counted delay loops are seen in
// virtual time, step for step. Each expectation is the loop's steps at the cost of one step
// (board/costs.hpp: a load, a load and a store on a counter in static storage; one silent block
// on the end-of-event delay's local counter) plus the fixed cost of the code around it; a
// change of a step count, or of what a step costs, moves the figure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "radio_scenario.hpp"

namespace {

using board::costs::kSilentBlock;
using board::costs::kVolatileAccess;
using namespace shotlink::test;

// One step of a counted delay on a counter in static storage: the test's load, the decrement's
// load and its store.
constexpr Nanos kStep = 3 * kVolatileAccess;
// One step of the end-of-event delay, on a local the thread instrumentation does not see: one
// block without a volatile access.
constexpr Nanos kLocalStep = kSilentBlock;

// The instants at which each byte of the run went onto the wires.
std::vector<Nanos> byteTimes(Bench &bench)
{
    auto times = std::make_shared<std::vector<Nanos>>();
    bench.board().spi().watch([times](const board::drivers::SpiFrameEvent &e) { times->push_back(e.start); });
    bench.run();
    return *times;
}

// A status frame (five guarded bytes) after a pulse timeout at 1 s; a second one right behind
// it, which the radio task serves only after the first event's end-of-event delay.
TEST(FirmwareTime, EveryRadioByteWaitsItsFiveHundredStepsAndEveryEventEndsWithTwentyThousand)
{
    Bench bench(cardConfig(nullptr, 2));
    bench.timeoutAt(1 * kSecond);
    bench.timeoutAt(1 * kSecond + 1 * kMilli);
    const auto times = byteTimes(bench);
    ASSERT_EQ(times.size(), 10u);
    ASSERT_THAT(bench.kinds(), testing::ElementsAre("status", "status"));

    // From one byte to the next: the 500-step delay, and the rest of a byte: its platform
    // calls (the ready-line poll, the chip select, 8 µs on the wires, the LED) and the code
    // around them. The second frame's bytes, which nothing interrupts.
    constexpr Nanos kRestOfAByte = 16'061;
    for (std::size_t i = 6; i < 10; ++i) {
        EXPECT_EQ(times[i] - times[i - 1], 500 * kStep + kRestOfAByte) << "byte " << i;
    }
    // From the first frame's last byte to the second's first: the end of the event, its
    // 20000-step delay, the next event's link open and console line.
    constexpr Nanos kRestOfAnEventEnd = 259'808;
    EXPECT_EQ(times[5] - times[4], 20'000 * kLocalStep + kRestOfAnEventEnd);
}

// A radio that sleeps is woken before the first frame of a transfer: the ready line low for
// 100 steps, then high for 100 steps (the radio, awake, may pull it low at once: the second half
// is seen in the first byte of the frame that follows), full build.
TEST(FirmwareTime, TheWakePulseHalvesAreAHundredStepsEach)
{
    if (RADIO_BUILD != RADIO_BUILD_FULL) {
        GTEST_SKIP() << "only the full build wakes the radio";
    }
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "SHOT0001.DAT", 10);
    Bench bench(cardConfig(&card, 3));
    auto &b = bench.board();
    std::vector<std::pair<Nanos, bool>> edges;
    b.gpio().watch([&](unsigned line, bool level) {
        if (line == board::pins::kRadioReady && b.cpu().now() >= 1 * kSecond) {
            edges.emplace_back(b.cpu().now(), level);
        }
    });
    bench.radio().sleep();
    bench.shotAt(1 * kSecond);
    const auto bytes = byteTimes(bench);

    ASSERT_GE(edges.size(), 2u);
    ASSERT_FALSE(bytes.empty());
    ASSERT_THAT(bench.kinds(), testing::Contains("rts"));
    const Nanos fell = edges[0].first;
    const Nanos rose = edges[1].first;
    EXPECT_FALSE(edges[0].second);
    EXPECT_TRUE(edges[1].second);
    // The low half: the delay and the code around it.
    EXPECT_EQ(rose - fell, 100 * kStep + 1'234);
    // The high half, then the ready line low for the frame and its first byte's 500 steps.
    EXPECT_EQ(bytes.front() - rose, 100 * kStep + 500 * kStep + 5'319);
}

}  // namespace
