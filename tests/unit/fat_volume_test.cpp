// board::fat::Volume, the face host code (the pulser, tests) uses, and the drive lifecycle the
// firmware sees: lazy mount, nothing cached across a detach.
#include <string>
#include <vector>

#include <ff.h>
#include <gtest/gtest.h>

#include "board/devices/sdcard.hpp"
#include "board/fat/drive.hpp"
#include "board/fat/volume.hpp"
#include "world/card_image.hpp"

namespace {

using namespace shotlink::test;
using board::devices::SdCard;
using board::fat::Entry;
using board::fat::Volume;

std::vector<std::uint8_t> bytesOf(std::string_view s)
{
    return {s.begin(), s.end()};
}

std::vector<std::string> namesIn(Volume &volume, std::string_view dir)
{
    std::vector<std::string> names;
    const auto listing = volume.list(dir);
    EXPECT_EQ(listing.code, FR_OK) << dir;
    for (const Entry &e : listing.value) {
        names.push_back(e.name);
    }
    return names;
}

class VolumeOnCard : public ::testing::Test {
protected:
    ScratchDir scratch;
};

TEST_F(VolumeOnCard, WritesWhatMtoolsReadsBackOnEveryFatType)
{
    const CardImage images[] = {
        CardImage::fat12(scratch / "12.img", 1_MiB),
        CardImage::fat16(scratch / "16.img", 4_MiB),
        CardImage::fat32(scratch / "32.img", 33_MiB),
    };
    for (const CardImage &image : images) {
        const CardFile card = CardImage(image).dir("LOG").file("LOG/OLD.DAT", 700).build();
        SCOPED_TRACE(card.path.filename().string());
        SdCard sd(card.path);
        Volume volume(sd.direct());
        ASSERT_EQ(volume.mount(), FR_OK);
        const std::vector<std::uint8_t> shot = patternBytes("shot", 20'000);
        EXPECT_EQ(volume.write("LOG/S0001.DAT", shot), FR_OK);
        EXPECT_EQ(volume.append("LOG/OLD.DAT", bytesOf("+more")), FR_OK);
        EXPECT_EQ(volume.append("LOG/NEW.TXT", bytesOf("first")), FR_OK) << "created when missing";
        EXPECT_EQ(volume.makeDirectory("LOG/RUN1"), FR_OK);
        EXPECT_EQ(volume.write("LOG/RUN1/R.TXT", "run"), FR_OK);
        EXPECT_EQ(volume.write("LOG/S0001.DAT", "replaced"), FR_OK) << "shorter than before";

        EXPECT_EQ(namesIn(volume, "LOG"),
                  (std::vector<std::string>{"OLD.DAT", "S0001.DAT", "NEW.TXT", "RUN1"}));
        EXPECT_EQ(mdir(card, "LOG"), namesIn(volume, "LOG"));
        EXPECT_EQ(mtype(card, "LOG/S0001.DAT"), bytesOf("replaced"));
        std::vector<std::uint8_t> old = patternBytes("LOG/OLD.DAT", 700);
        old.insert(old.end(), {'+', 'm', 'o', 'r', 'e'});
        EXPECT_EQ(mtype(card, "LOG/OLD.DAT"), old);
        EXPECT_EQ(volume.read("LOG/OLD.DAT").value, old);
        EXPECT_EQ(mtype(card, "LOG/RUN1/R.TXT"), bytesOf("run"));

        const auto entry = volume.stat("LOG/RUN1");
        ASSERT_EQ(entry.code, FR_OK);
        EXPECT_TRUE(entry.value.isDirectory());
        EXPECT_EQ(volume.remove("LOG/RUN1"), FR_DENIED) << "not empty";
        EXPECT_EQ(volume.remove("LOG/RUN1/R.TXT"), FR_OK);
        EXPECT_EQ(volume.remove("LOG/RUN1"), FR_OK);
        EXPECT_EQ(volume.read("LOG/RUN1/R.TXT").code, FR_NO_PATH);

        const FsckReport report = fsck(card);
        EXPECT_TRUE(report.clean) << report.output;
    }
}

TEST_F(VolumeOnCard, DirectoriesGrowAndFullVolumesSayDenied)
{
    const CardFile card = CardImage::fat12(scratch / "small.img", 200_KiB).dir("LOG").build();
    SdCard sd(card.path);
    Volume volume(sd.direct());
    // More entries than one cluster of LOG holds.
    std::vector<std::string> expected;
    for (int i = 0; i < 70; ++i) {
        const std::string name = "F" + std::to_string(i) + ".DAT";
        ASSERT_EQ(volume.write("LOG/" + name, "x"), FR_OK) << name;
        expected.push_back(name);
    }
    EXPECT_EQ(namesIn(volume, "LOG"), expected);
    EXPECT_EQ(mdir(card, "LOG"), expected);
    // More data than the volume holds: what fits is kept, and the volume stays consistent.
    EXPECT_EQ(volume.write("LOG/HUGE.DAT", patternBytes("huge", 400'000)), FR_DENIED);
    const auto huge = volume.stat("LOG/HUGE.DAT");
    ASSERT_EQ(huge.code, FR_OK);
    EXPECT_GT(huge.value.size, 0u);
    EXPECT_EQ(mtype(card, "LOG/HUGE.DAT"), patternBytes("huge", huge.value.size));
    EXPECT_EQ(volume.makeDirectory("FULL"), FR_DENIED);
    EXPECT_EQ(volume.remove("LOG/HUGE.DAT"), FR_OK);
    EXPECT_EQ(volume.makeDirectory("FULL"), FR_OK) << "room again";
    const FsckReport report = fsck(card);
    EXPECT_TRUE(report.clean) << report.output;
}

TEST_F(VolumeOnCard, RemovingAFileMtoolsNamedLongRemovesItsLongNameToo)
{
    const CardFile card = CardImage::fat16(scratch / "card.img", 4_MiB)
                              .file("Shot Log From Tuesday.txt", 100)
                              .file("AFTER.TXT", 10)
                              .build();
    SdCard sd(card.path);
    Volume volume(sd.direct());
    const std::vector<std::string> names = namesIn(volume, "/");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(volume.remove(names[0]), FR_OK);
    EXPECT_EQ(mdir(card), (std::vector<std::string>{"AFTER.TXT"}));
    const FsckReport report = fsck(card);
    EXPECT_TRUE(report.clean) << report.output;
}

TEST_F(VolumeOnCard, ReportsWhatIsWrongWithTheMedium)
{
    const CardFile card = CardImage::fat16(scratch / "card.img", 4_MiB).dir("LOG").build();
    SdCard sd(card.path);
    Volume volume(sd);
    sd.remove();
    EXPECT_EQ(volume.mount(), FR_NOT_READY);
    EXPECT_EQ(volume.list("LOG").code, FR_NOT_READY);
    sd.insert();
    sd.setWriteProtected(true);
    EXPECT_EQ(volume.list("LOG").code, FR_OK);
    EXPECT_EQ(volume.write("LOG/A.TXT", "a"), FR_WRITE_PROTECTED);
    EXPECT_EQ(volume.read("LOG/NOPE.TXT").code, FR_NO_FILE);
    EXPECT_EQ(volume.write("LOG/bad name.TXT", "a"), FR_WRITE_PROTECTED) << "the medium first";
    sd.setWriteProtected(false);
    EXPECT_EQ(volume.write("LOG/bad name.TXT", "a"), FR_INVALID_NAME);
}

// ---- Drive lifecycle ----------------------------------------------------------------------------

class DriveLifecycle : public ::testing::Test {
protected:
    ~DriveLifecycle() override { board::fat::detachDrive(0); }

    ScratchDir scratch;
    CardFile card = CardImage::fat16(scratch / "card.img", 4_MiB).dir("LOG").build();
    SdCard sd{card.path};
};

int countEntries(const char *dir)
{
    DIR d{};
    EXPECT_EQ(f_opendir(&d, dir), FR_OK);
    int n = 0;
    for (FILINFO fno{}; f_readdir(&d, &fno) == FR_OK && fno.fname[0] != '\0';) {
        ++n;
    }
    return n;
}

TEST_F(DriveLifecycle, MountsAtTheFirstCallAfterAnAttach)
{
    ASSERT_TRUE(board::fat::attachDrive(0, sd));
    EXPECT_FALSE(board::fat::attachDrive(0, sd)) << "already attached";
    EXPECT_EQ(sd.sectorsRead(), 0u) << "attaching reads nothing";
    FIL never{};
    char c;
    UINT n;
    EXPECT_EQ(f_read(&never, &c, 1, &n), FR_INVALID_OBJECT);
    EXPECT_EQ(sd.sectorsRead(), 0u) << "an object call does not mount";
    EXPECT_EQ(countEntries("/LOG"), 0);
    const std::uint64_t mounted = sd.sectorsRead();
    EXPECT_GT(mounted, 0u);
    EXPECT_EQ(countEntries("/LOG"), 0);
    EXPECT_LT(sd.sectorsRead() - mounted, mounted) << "the second call does not mount again";
    EXPECT_TRUE(board::fat::detachDrive(0));
    EXPECT_FALSE(board::fat::detachDrive(0));
    EXPECT_FALSE(board::fat::attachDrive(1, sd)) << "there is no drive 1";
}

TEST_F(DriveLifecycle, SeesWhatOthersWroteBetweenTwoAttachments)
{
    ASSERT_TRUE(board::fat::attachDrive(0, sd));
    EXPECT_EQ(countEntries("LOG"), 0);
    board::fat::detachDrive(0);

    // While the controller does not hold the card: the pulser through the card's direct door,
    // and mtools on the image file.
    Volume pulser(sd.direct());
    ASSERT_EQ(pulser.write("LOG/S0001.DAT", patternBytes("s1", 3000)), FR_OK);
    CardImage::onto(card).file("LOG/S0002.DAT", 100).build();

    ASSERT_TRUE(board::fat::attachDrive(0, sd));
    EXPECT_EQ(countEntries("LOG"), 2);
    FIL f{};
    ASSERT_EQ(f_open(&f, "0:/LOG/S0001.DAT", FA_READ), FR_OK);
    EXPECT_EQ(f.fsize, 3000u);
    std::vector<std::uint8_t> got(3000);
    UINT n = 0;
    ASSERT_EQ(f_read(&f, got.data(), 3000, &n), FR_OK);
    EXPECT_EQ(got, patternBytes("s1", 3000));
    EXPECT_EQ(f_close(&f), FR_OK);
}

TEST_F(DriveLifecycle, SizesReachTheDirectoryAtSyncAndClose)
{
    ASSERT_TRUE(board::fat::attachDrive(0, sd));
    FIL f{};
    ASSERT_EQ(f_open(&f, "LOG/S.DAT", FA_WRITE | FA_CREATE_NEW), FR_OK);
    UINT n = 0;
    ASSERT_EQ(f_write(&f, "12345", 5, &n), FR_OK);
    FILINFO fno{};
    ASSERT_EQ(f_stat("LOG/S.DAT", &fno), FR_OK);
    EXPECT_EQ(fno.fsize, 0u) << "not before a sync";
    ASSERT_EQ(f_sync(&f), FR_OK);
    ASSERT_EQ(f_stat("LOG/S.DAT", &fno), FR_OK);
    EXPECT_EQ(fno.fsize, 5u);
    ASSERT_EQ(f_write(&f, "678", 3, &n), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_stat("LOG/S.DAT", &fno), FR_OK);
    EXPECT_EQ(fno.fsize, 8u);
    EXPECT_EQ(fno.fattrib, AM_ARC);
    EXPECT_EQ(fno.fdate, board::fat::kDefaultFatTime >> 16);
    EXPECT_EQ(fno.ftime, board::fat::kDefaultFatTime & 0xFFFF);
}

TEST_F(DriveLifecycle, ReadsAndSeeksAcrossClustersMatchTheFile)
{
    const CardFile big = CardImage::fat12(scratch / "big.img", 1_MiB).file("B.DAT", 9000).build();
    SdCard bigCard(big.path);
    ASSERT_TRUE(board::fat::attachDrive(0, bigCard));
    const std::vector<std::uint8_t> expected = patternBytes("B.DAT", 9000);
    FIL f{};
    ASSERT_EQ(f_open(&f, "B.DAT", FA_READ), FR_OK);
    // Forwards, backwards, onto cluster and sector boundaries, past the end.
    for (const DWORD at : {0u, 8191u, 2048u, 2047u, 512u, 4096u, 8999u, 100u, 9000u, 20000u}) {
        ASSERT_EQ(f_lseek(&f, at), FR_OK) << at;
        EXPECT_EQ(f_tell(&f), std::min<DWORD>(at, 9000)) << at;
        std::vector<std::uint8_t> got(700);
        UINT n = 0;
        ASSERT_EQ(f_read(&f, got.data(), 700, &n), FR_OK) << at;
        const std::size_t from = std::min<std::size_t>(at, 9000);
        const std::size_t want = std::min<std::size_t>(700, 9000 - from);
        ASSERT_EQ(n, want) << at;
        got.resize(n);
        EXPECT_EQ(got, std::vector<std::uint8_t>(expected.begin() + static_cast<long>(from),
                                                 expected.begin() + static_cast<long>(from + n)))
            << at;
    }
    EXPECT_EQ(f_close(&f), FR_OK);
}

}  // namespace
