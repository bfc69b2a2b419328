// Fast-forward's detector on its own: the steps of a counted delay loop handed to it as the CPU
// hands them, on a clock that grants any room and adds up what was jumped.
#include <cstdint>

#include <gtest/gtest.h>

#include "board/kernel/fast_forward.hpp"

namespace {

using board::kernel::FastForward;
using board::kernel::FastPath;
namespace costs = board::costs;

class Clock : public FastForward::Clock {
public:
    Room room() override { return Room{~std::uint64_t{0} >> 1, ~costs::Nanos{0} >> 1}; }
    void skip(const Skipped &skipped) override
    {
        iterations += skipped.iterations;
        time += skipped.time;
        points += skipped.points;
    }
    std::uint64_t iterations = 0;
    costs::Nanos time = 0;
    std::uint64_t points = 0;
};

// The code of the loop: its head block, its two reads and its write, the block after it.
const char code[16] = {};
const void *const kHead = &code[0];
const void *const kRead = &code[2];
const void *const kWrite = &code[4];
const void *const kTest = &code[6];
const void *const kAfter = &code[10];

volatile std::uint16_t counter = 0;

struct Loop {
    std::uint64_t stepped;  // iterations run
    std::uint64_t jumped;   // iterations fast-forward skipped
    costs::Nanos jumpedTime;
};

// `while (counter != 0) counter -= by;` as the instrumented firmware runs it: from its head
// (a jump back in the code) a read, the write, the read of the test.
Loop countDown(FastForward &ff, Clock &clock, std::uint16_t from, std::uint16_t by)
{
    const std::uint64_t jumpedBefore = clock.iterations;
    const costs::Nanos timeBefore = clock.time;
    std::uint64_t stepped = 0;
    counter = from;
    do {
        ff.block(kHead, false);
        ff.access(kRead, &counter, 2, false);
        const std::uint16_t value = counter;
        ff.access(kWrite, &counter, 2, true);
        counter = static_cast<std::uint16_t>(value - by);
        ff.access(kTest, &counter, 2, false);
        ++stepped;
    } while (counter != 0);
    if (ff.recording()) {
        ff.block(kAfter, false);
    }
    ff.call(costs::kGpioAccess, nullptr);  // what follows the loop does more than wait
    return Loop{stepped, clock.iterations - jumpedBefore, clock.time - timeBefore};
}

class FastForwardCount : public testing::Test {
protected:
    FastForwardCount() { ff.turn(true); }
    Clock clock;
    FastPath hooks;
    FastForward ff{clock, hooks};
};

// A count stepped to its end once is jumped the next time from the exit read of its first
// iteration after the head, and the jump is what stepping the rest would have taken.
TEST_F(FastForwardCount, SeenToItsEndIsJumpedOnePeriodAfterItsHead)
{
    const Loop first = countDown(ff, clock, 500, 1);
    EXPECT_EQ(first.stepped, 500u);
    EXPECT_EQ(first.jumped, 0u);

    for (int again = 0; again < 3; ++again) {
        const Loop next = countDown(ff, clock, 500, 1);
        EXPECT_EQ(next.stepped, 1u);
        EXPECT_EQ(next.jumped, 499u);
        EXPECT_EQ(next.jumpedTime, 499 * 3 * costs::kVolatileAccess);
        EXPECT_EQ(counter, 0u);
    }
    // Only as far as it was seen to go: from beyond that it is stepped until within it.
    EXPECT_EQ(countDown(ff, clock, 40, 1).jumped, 39u);
    const Loop longer = countDown(ff, clock, 600, 1);
    EXPECT_EQ(longer.stepped, 101u);
    EXPECT_EQ(longer.jumped, 499u);
}

// The same code counting by two (the step in a register, say) shows other values than the
// count it learned: its first iteration is not taken for that count, and nothing is jumped.
TEST_F(FastForwardCount, SameCodeCountingOtherwiseIsStepped)
{
    countDown(ff, clock, 500, 1);
    const Loop byTwo = countDown(ff, clock, 500, 2);
    EXPECT_EQ(byTwo.stepped, 250u);
    EXPECT_EQ(byTwo.jumped, 0u);
}

}  // namespace
