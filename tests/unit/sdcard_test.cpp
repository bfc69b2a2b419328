// The SD card device: an image file that persists, presence, write-protect, failing sectors,
// costs charged through the board's callback, counters.
#include <array>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board/costs.hpp"
#include "board/devices/sdcard.hpp"
#include "world/card_image.hpp"

namespace {

using namespace shotlink::test;
using board::devices::SdCard;
using board::fat::DiskResult;
using board::fat::kSectorSize;
using board::fat::kStatusNoDisk;
using board::fat::kStatusNotInitialised;
using board::fat::kStatusWriteProtected;
namespace costs = board::costs;

using Block = std::array<std::uint8_t, kSectorSize>;

Block filled(std::uint8_t value)
{
    Block b;
    b.fill(value);
    return b;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own zeroed image
// and no card object; a test may shrink or overwrite the image without affecting another.
class SdCardTest : public ::testing::Test {
protected:
    SdCardTest()
    {
        // resize_file needs an existing file, so an empty one is created and closed first. Growing
        // it fills it with zeros, which the tests rely on when they read a sector nobody wrote.
        std::ofstream(image, std::ios::binary).close();
        std::filesystem::resize_file(image, kSectors * kSectorSize);
    }

    static constexpr std::uint32_t kSectors = 64;
    // Must stay above image: members are initialised in declaration order, and image is built from
    // scratch.
    ScratchDir scratch;
    std::filesystem::path image = scratch / "card.img";
};

TEST_F(SdCardTest, WritesPersistInTheImageAcrossProcesses)
{
    // Writing in a child process means the parent can see the data only through the file, not
    // through memory left by the first card.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SdCard card(image);
        // _exit skips destructors and exit handlers, so the child leaves the parent's scratch
        // directory alone, and the write must have reached the file without help from the card's
        // destructor.
        _exit(card.write(7, filled(0xA7)) == DiskResult::ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    SdCard card(image);
    Block got{};
    ASSERT_EQ(card.read(7, got), DiskResult::ok);
    EXPECT_EQ(got, filled(0xA7));
    // got still holds 0xA7 here, so the zeros must come from this read.
    ASSERT_EQ(card.read(6, got), DiskResult::ok);
    EXPECT_EQ(got, filled(0));
    EXPECT_EQ(card.sectorCount(), kSectors);
}

TEST_F(SdCardTest, SectorsPastTheEndOfTheImageDoNotExist)
{
    SdCard card(image);
    Block b = filled(1);
    EXPECT_EQ(card.read(kSectors, b), DiskResult::error);
    EXPECT_EQ(card.write(kSectors, b), DiskResult::error);
    EXPECT_EQ(std::filesystem::file_size(image), kSectors * kSectorSize) << "the card does not grow";
    // Valid sectors are 0 to 63; losing 100 bytes leaves sector 63 incomplete under a card that is
    // already open.
    std::filesystem::resize_file(image, kSectors * kSectorSize - 100);
    EXPECT_EQ(card.read(kSectors - 1, b), DiskResult::error) << "a partial last sector";
}

TEST_F(SdCardTest, AbsentProtectedAndFailingSectors)
{
    SdCard card(image);
    Block b = filled(3);
    EXPECT_EQ(card.status(), 0);

    card.remove();
    EXPECT_EQ(card.status(), kStatusNoDisk | kStatusNotInitialised);
    EXPECT_EQ(card.read(0, b), DiskResult::notReady);
    EXPECT_EQ(card.write(0, b), DiskResult::notReady);
    card.insert();

    card.setWriteProtected(true);
    // Equality with this one bit also shows that insert cleared both absence bits without a call
    // to initialize.
    EXPECT_EQ(card.status(), kStatusWriteProtected);
    EXPECT_EQ(card.write(0, b), DiskResult::writeProtected);
    EXPECT_EQ(card.read(0, b), DiskResult::ok);
    card.setWriteProtected(false);

    // Reads fail for sectors 10, 11 and 12, writes for 20 alone. The loop runs from 8 to 23 to
    // cross both edges of each range, and shows that a read fault leaves writes to the same sector
    // working.
    card.failReads(10, 3);
    card.failWrites(20);
    for (std::uint32_t s = 8; s < 24; ++s) {
        const bool readFails = s >= 10 && s < 13;
        EXPECT_EQ(card.read(s, b), readFails ? DiskResult::error : DiskResult::ok) << s;
        EXPECT_EQ(card.write(s, b), s == 20 ? DiskResult::error : DiskResult::ok) << s;
    }
    card.clearFaults();
    EXPECT_EQ(card.read(11, b), DiskResult::ok);
    EXPECT_EQ(card.write(20, b), DiskResult::ok);
}

TEST_F(SdCardTest, ChargesEveryAccessAndCountsWhatSucceeded)
{
    costs::Nanos charged = 0;
    SdCard card(image, [&](costs::Nanos n) { charged += n; });
    Block b{};
    EXPECT_EQ(card.initialize(), 0);
    EXPECT_EQ(charged, costs::kSdMount);
    ASSERT_EQ(card.read(1, b), DiskResult::ok);
    ASSERT_EQ(card.read(2, b), DiskResult::ok);
    ASSERT_EQ(card.write(3, b), DiskResult::ok);
    card.failReads(4);
    EXPECT_EQ(card.read(4, b), DiskResult::error);
    // Three reads are charged, sectors 1, 2 and the failing 4, but only two are counted below.
    EXPECT_EQ(charged, costs::kSdMount + 3 * costs::kSdSectorRead + costs::kSdSectorWrite)
        << "a failed access takes its time too";
    EXPECT_EQ(card.mounts(), 1u);
    EXPECT_EQ(card.sectorsRead(), 2u);
    EXPECT_EQ(card.sectorsWritten(), 1u);

    card.remove();
    EXPECT_EQ(card.initialize(), kStatusNoDisk | kStatusNotInitialised);
    EXPECT_EQ(card.mounts(), 1u) << "no card, no mount";

    // This callback assigns instead of adding, so charged ends as the cost of the last access
    // alone.
    SdCard cheap(image, [&](costs::Nanos n) { charged = n; },
                 {.sectorRead = 7, .sectorWrite = 9, .mount = 11});
    ASSERT_EQ(cheap.read(0, b), DiskResult::ok);
    EXPECT_EQ(charged, 7u);
}

TEST_F(SdCardTest, AHandlerRunningInsideTheChargeCanPullTheCard)
{
    // The callback needs the card's address before the card exists; self is null during
    // construction, so the constructor must not charge.
    SdCard *self = nullptr;
    SdCard card(image, [&](costs::Nanos) { self->remove(); });
    self = &card;
    Block b{};
    // The card is present when the read starts, so notReady requires a presence check after the
    // charge.
    EXPECT_EQ(card.read(0, b), DiskResult::notReady);
    EXPECT_EQ(card.sectorsRead(), 0u);
}

TEST_F(SdCardTest, TheDirectDoorBypassesTheSlot)
{
    costs::Nanos charged = 0;
    SdCard card(image, [&](costs::Nanos n) { charged += n; });
    card.remove();
    card.setWriteProtected(true);
    card.failWrites(0, kSectors);
    ASSERT_EQ(card.direct().write(5, filled(0x55)), DiskResult::ok);
    Block got{};
    ASSERT_EQ(card.direct().read(5, got), DiskResult::ok);
    EXPECT_EQ(got, filled(0x55));
    EXPECT_EQ(card.direct().status(), 0);
    EXPECT_EQ(charged, 0u);
    EXPECT_EQ(card.sectorsRead() + card.sectorsWritten(), 0u);
}

TEST_F(SdCardTest, AMissingImageIsAnError)
{
    EXPECT_THROW(SdCard(scratch / "none.img"), std::system_error);
}

}  // namespace
