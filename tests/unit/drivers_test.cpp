// The drivers' refusals the firmware depends on: an SPI link or a card open on its instance
// cannot be opened a second time. The driver says so with a null handle and records the misuse,
// and the instance opens again once it is closed. A firmware that opened a link over an open one
// is caught only through these. And the misuse the drivers record in place of doing it: a
// transfer or a close on a closed link, an open at a bit rate the link cannot run at, a write or
// a toggle of an input line (the explorer's and the fault matrix's "no driver misuse" rests on
// these records).
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ti/drivers/GPIO.h>
#include <ti/drivers/SDSPI.h>
#include <ti/drivers/SPI.h>

#include "board/board.hpp"

namespace {

std::vector<std::string> faultsOf(board::Board &b)
{
    std::vector<std::string> out;
    for (const auto &f : b.faults().all()) {
        out.push_back(f.what);
    }
    return out;
}

TEST(SpiDriver, RefusesASecondOpenOfAnOpenLink)
{
    board::Board b;
    SPI_init();
    SPI_Params params;
    SPI_Params_init(&params);
    SPI_Handle first = SPI_open(0, &params);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(SPI_open(0, &params), nullptr);
    EXPECT_EQ(faultsOf(b), std::vector<std::string>{"SPI_open on an open link"});
    EXPECT_TRUE(b.spi().isOpen());
    SPI_close(first);
    EXPECT_NE(SPI_open(0, &params), nullptr);
    EXPECT_EQ(b.faults().all().size(), 1u);
}

TEST(SdSpiDriver, RefusesASecondOpenOfAnOpenCard)
{
    board::Board b;
    SDSPI_init();
    SDSPI_Params params;
    SDSPI_Params_init(&params);
    SDSPI_Handle first = SDSPI_open(0, 0, &params);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(SDSPI_open(0, 0, &params), nullptr);
    EXPECT_EQ(faultsOf(b), std::vector<std::string>{"SDSPI_open on an open card"});
    EXPECT_TRUE(b.sdspi().isOpen());
    SDSPI_close(first);
    EXPECT_NE(SDSPI_open(0, 0, &params), nullptr);
    EXPECT_EQ(b.faults().all().size(), 1u);
}

// One call the firmware could make, and the misuse it must leave on record (none: the call is
// sound and does what it says).
struct Misuse {
    const char *name;
    std::function<void(board::Board &)> act;
    std::vector<std::string> faults;
};

SPI_Handle openedAndClosed()
{
    SPI_init();
    SPI_Params params;
    SPI_Params_init(&params);
    SPI_Handle link = SPI_open(0, &params);
    SPI_close(link);
    return link;
}

// One byte's exchange on `link`, as the firmware makes it.
bool transferAByte(SPI_Handle link)
{
    std::uint8_t byte = 0x3F;
    SPI_Transaction t{};
    t.count = 1;
    t.txBuf = &byte;
    t.rxBuf = &byte;
    return SPI_transfer(link, &t);
}

const Misuse kMisuse[] = {
    {"SpiTransferOnAClosedLink",
     [](board::Board &) { EXPECT_FALSE(transferAByte(openedAndClosed())); },
     {"SPI_transfer on a closed link"}},
    {"SpiCloseOnAClosedLink",
     [](board::Board &) { SPI_close(openedAndClosed()); },
     {"SPI_close on a closed link"}},
    {"GpioWriteOnAnInputLine",
     [](board::Board &b) {
         GPIO_init();
         const bool before = b.gpio().level(board::pins::kRadioBusy);
         GPIO_write(board::pins::kRadioBusy, before ? 0 : 1);
         EXPECT_EQ(b.gpio().level(board::pins::kRadioBusy), before);
     },
     {"GPIO_write on input line 2"}},
    {"GpioToggleOnAnInputLine",
     [](board::Board &b) {
         GPIO_init();
         const bool before = b.gpio().level(board::pins::kRadioWake);
         GPIO_toggle(board::pins::kRadioWake);
         EXPECT_EQ(b.gpio().level(board::pins::kRadioWake), before);
     },
     {"GPIO_toggle on input line 8"}},
    {"GpioToggleOnAnOutputLine",
     [](board::Board &b) {
         GPIO_init();
         const bool before = b.gpio().level(board::pins::kLed1);
         GPIO_toggle(board::pins::kLed1);
         EXPECT_EQ(b.gpio().level(board::pins::kLed1), !before);
     },
     {}},
    // The calls' first test is inline: a line that does not exist, a call before GPIO_init and
    // a null handle must still leave their record, and the first do nothing.
    {"GpioWriteOnALineThatDoesNotExist",
     [](board::Board &b) {
         GPIO_init();
         const std::uint64_t writes = b.gpio().writes(board::drivers::Gpio::kLines - 1);
         GPIO_write(board::drivers::Gpio::kLines, 1);
         EXPECT_EQ(b.gpio().writes(board::drivers::Gpio::kLines - 1), writes);
     },
     {"GPIO_write on line 12, which does not exist"}},
    {"GpioToggleBeforeInit",
     [](board::Board &b) {
         const bool before = b.gpio().level(board::pins::kLed1);
         GPIO_toggle(board::pins::kLed1);
         EXPECT_EQ(b.gpio().level(board::pins::kLed1), !before);  // done, and recorded
     },
     {"GPIO_toggle before GPIO_init"}},
    // Refused, not opened: a transfer at 0 bit/s would have no bit time to take.
    {"SpiOpenAtNoBitRate",
     [](board::Board &b) {
         SPI_init();
         SPI_Params params;
         SPI_Params_init(&params);
         params.bitRate = 0;
         EXPECT_EQ(SPI_open(0, &params), nullptr);
         EXPECT_FALSE(b.spi().isOpen());
         params.bitRate = 1'000'000;
         EXPECT_NE(SPI_open(0, &params), nullptr);
     },
     {"SPI_open at 0 bit/s, which the link cannot run at"}},
    {"SpiOpenFasterThanABitANanosecond",
     [](board::Board &b) {
         SPI_init();
         SPI_Params params;
         SPI_Params_init(&params);
         params.bitRate = 1'000'000'001;
         EXPECT_EQ(SPI_open(0, &params), nullptr);
         EXPECT_FALSE(b.spi().isOpen());
     },
     {"SPI_open at 1000000001 bit/s, which the link cannot run at"}},
    {"SpiTransferOnANullHandle",
     [](board::Board &) {
         SPI_init();
         EXPECT_FALSE(transferAByte(nullptr));
     },
     {"SPI_transfer on a null handle"}},
};

void PrintTo(const Misuse &m, std::ostream *out)
{
    *out << m.name;
}

class DriverMisuse : public testing::TestWithParam<Misuse> {};

TEST_P(DriverMisuse, IsRecorded)
{
    board::Board b;
    GetParam().act(b);
    EXPECT_EQ(faultsOf(b), GetParam().faults);
}

INSTANTIATE_TEST_SUITE_P(Calls, DriverMisuse, testing::ValuesIn(kMisuse),
                         [](const testing::TestParamInfo<Misuse> &call) {
                             return std::string(call.param.name);
                         });

// A line's observers are called in the order they were added, each only for the lines it
// watches (all of them unless told): the devices rely on seeing every change of their own lines.
TEST(GpioDriver, CallsEachObserverForTheLinesItWatches)
{
    using board::drivers::Gpio;
    namespace pins = board::pins;
    board::Board b;
    GPIO_init();
    std::vector<std::string> seen;
    auto note = [&seen](const char *who) {
        return [&seen, who](unsigned index, bool) { seen.push_back(who + std::to_string(index)); };
    };
    b.gpio().watch(note("all "));
    b.gpio().watch(note("led "), Gpio::lineBit(pins::kLed1));
    b.gpio().watch(note("ldo "), Gpio::lineBit(pins::kLdo1) | Gpio::lineBit(pins::kLdo2));
    for (unsigned line : {pins::kLed1, pins::kLed2, pins::kLdo1, pins::kLdo2}) {
        GPIO_toggle(line);
    }
    GPIO_write(pins::kLed2, b.gpio().level(pins::kLed2) ? 1 : 0);  // no change: nobody is told
    EXPECT_EQ(seen,
              (std::vector<std::string>{"all 0", "led 0", "all 1", "all 5", "ldo 5", "all 6", "ldo 6"}));
}

}  // namespace
