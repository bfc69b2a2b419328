// The drivers' refusals the firmware depends on: an SPI link or a card open on its instance
// cannot be opened a second time. The driver says so with a null handle and records the misuse,
// and the instance opens again once it is closed. A firmware that opened a link over an open one
// is caught only through these.
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
