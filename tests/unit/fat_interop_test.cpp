// The FAT volume against mtools and dosfstools: images they make read as they read them, and
// what we write reads back with them and passes fsck.fat.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <ff.h>
#include <gtest/gtest.h>

#include "board/devices/sdcard.hpp"
#include "board/fat/drive.hpp"
#include "world/card_image.hpp"

namespace {

using namespace shotlink::test;
using board::devices::SdCard;

// Builds card images in several FAT layouts, opens them as drive 0 and holds what the f_ calls see
// against what mdir, mtype and fsck report for the same image. A Layout gives a parameterised test
// a function that starts a fresh CardImage at the test's own scratch path; the test adds its files
// and calls build() before a Slot attaches the result. The listing test keeps its Slot open while
// mtools reads, as neither side writes then. The writing test ends its Slot first, so the tools
// look at the image only after the drive has been detached.
struct Layout {
    const char *name;
    std::function<CardImage(const std::filesystem::path &)> image;
};

void PrintTo(const Layout &layout, std::ostream *out)
{
    *out << layout.name;
}

// The cluster count decides the FAT type, and FAT32 starts at 65525 clusters. With 512-byte
// sectors 32 MiB is 65536 sectors, too few once the FATs are taken out, while 33 MiB is 67584 and
// still leaves enough at one sector a cluster.
const Layout kLayouts[] = {
    {"fat12", [](const auto &p) { return CardImage::fat12(p, 2_MiB); }},
    {"fat16", [](const auto &p) { return CardImage::fat16(p, 8_MiB); }},
    {"fat32", [](const auto &p) { return CardImage::fat32(p, 33_MiB); }},
    {"fat16_mbr", [](const auto &p) { return CardImage::fat16(p, 8_MiB).partitioned(); }},
    {"fat32_mbr", [](const auto &p) { return CardImage::fat32(p, 34_MiB).partitioned(); }},
};

// The card in the slot and open as drive 0, as while the firmware holds it.
class Slot {
public:
    explicit Slot(const CardFile &card) : card_(card.path) { board::fat::attachDrive(0, card_); }
    ~Slot() { board::fat::detachDrive(0); }

private:
    // Destroyed only after the destructor's body has run, so the drive is detached while the card
    // it was given still exists.
    SdCard card_;
};

// Names come in directory order, unsorted, since the tests compare the order as well. An empty
// name from f_readdir marks the end.
std::vector<std::string> listNames(const std::string &dir)
{
    std::vector<std::string> names;
    DIR d{};
    EXPECT_EQ(f_opendir(&d, dir.c_str()), FR_OK) << dir;
    for (;;) {
        FILINFO fno{};
        const FRESULT rc = f_readdir(&d, &fno);
        EXPECT_EQ(rc, FR_OK);
        if (rc != FR_OK || fno.fname[0] == '\0') {
            break;
        }
        names.push_back(fno.fname);
    }
    EXPECT_EQ(f_closedir(&d), FR_OK);
    return names;
}

std::vector<std::uint8_t> readAll(const std::string &path)
{
    FIL f{};
    EXPECT_EQ(f_open(&f, path.c_str(), FA_READ), FR_OK) << path;
    // Asks for 100 bytes more than the file holds, so a read that ran past the end would show up
    // as extra bytes. For 5000 bytes the request is 5100 and got cuts the vector back to 5000; an
    // empty file gives an empty vector.
    std::vector<std::uint8_t> bytes(f.fsize + 100);
    UINT got = 0;
    EXPECT_EQ(f_read(&f, bytes.data(), static_cast<UINT>(bytes.size()), &got), FR_OK) << path;
    EXPECT_EQ(f_close(&f), FR_OK);
    bytes.resize(got);
    return bytes;
}

void writeAll(FIL &f, std::string_view text)
{
    UINT wrote = 0;
    ASSERT_EQ(f_write(&f, text.data(), static_cast<UINT>(text.size()), &wrote), FR_OK);
    // FatFs reports a full volume as FR_OK with a short count, so the result code alone doesn't
    // prove the write.
    ASSERT_EQ(wrote, text.size());
}

std::vector<std::uint8_t> bytesOf(std::string_view s)
{
    return {s.begin(), s.end()};
}

class Interop : public ::testing::TestWithParam<Layout> {
protected:
    ScratchDir scratch;
    std::filesystem::path imagePath = scratch / "card.img";
};

TEST_P(Interop, ListsAndReadsWhatMtoolsWrote)
{
    const CardFile card = GetParam()
                              .image(imagePath)
                              .label("SHOTLINK")
                              .text("SHLOG.TXT", "power up\n")
                              .dir("LOG")
                              .file("LOG/S0001.DAT", 5000)
                              .file("LOG/S0002.DAT", 0)
                              .file("LOG/BIG.DAT", 150'100)
                              .file("NOEXT", 700)
                              .file("lower.txt", 33)             // stored upper-case, case flags
                              .file("Long File Name.dat", 1200)  // long-name entries before it
                              .dir("LOG/SUB")
                              .file("LOG/SUB/DEEP.BIN", 513)
                              .build();
    Slot slot(card);

    for (const std::string dir : {"", "LOG", "LOG/SUB"}) {
        const std::vector<std::string> ours = listNames("0:/" + dir);
        EXPECT_EQ(ours, mdir(card, dir)) << "directory " << dir;
        for (const std::string &name : ours) {
            // Has neither drive nor leading slash, so the same string serves mtype and f_stat,
            // which takes it from the root of drive 0.
            const std::string path = dir.empty() ? name : dir + "/" + name;
            FILINFO fno{};
            ASSERT_EQ(f_stat(path.c_str(), &fno), FR_OK) << path;
            if ((fno.fattrib & AM_DIR) == 0) {
                const std::vector<std::uint8_t> bytes = readAll(path);
                EXPECT_EQ(bytes, mtype(card, path)) << path;
                EXPECT_EQ(bytes.size(), fno.fsize) << path;
            }
        }
    }
    EXPECT_EQ(readAll("0:LOG/BIG.DAT"), patternBytes("LOG/BIG.DAT", 150'100));
}

TEST_P(Interop, AFileCopiedInAfterADeleteTakesTheFreedSlot)
{
    const CardFile card = GetParam()
                              .image(imagePath)
                              .dir("LOG")
                              .file("LOG/A.DAT", 100)
                              .file("LOG/B.DAT", 3000)
                              .file("LOG/C.DAT", 100)
                              .remove("LOG/B.DAT")
                              .file("LOG/D.DAT", 2000)
                              .build();
    Slot slot(card);
    // The entries were A, B, C; D takes the one B left, so it is listed before C. Appending it
    // would give A, C, D.
    EXPECT_EQ(listNames("/LOG"), (std::vector<std::string>{"A.DAT", "D.DAT", "C.DAT"}));
    EXPECT_EQ(readAll("/LOG/D.DAT"), patternBytes("LOG/D.DAT", 2000));
}

TEST_P(Interop, WhatWeWritePassesFsckAndReadsBackWithMtools)
{
    const CardFile card = GetParam()
                              .image(imagePath)
                              .dir("LOG")
                              .file("LOG/OLD.DAT", 9000)
                              .file("LOG/GONE.DAT", 4000)
                              .text("SHLOG.TXT", "line 1\n")
                              .build();
    const std::string big(70'000, 'x');
    {
        Slot slot(card);
        FIL f{};
        // A new file over many clusters.
        ASSERT_EQ(f_open(&f, "0:/LOG/NEW.DAT", FA_WRITE | FA_CREATE_NEW), FR_OK);
        writeAll(f, big);
        ASSERT_EQ(f_close(&f), FR_OK);
        // Appended to a file mtools wrote.
        ASSERT_EQ(f_open(&f, "0:SHLOG.txt", FA_WRITE | FA_OPEN_ALWAYS), FR_OK);
        // FA_OPEN_ALWAYS leaves the position at 0, and both lines are 7 bytes long, so without the
        // seek the new one would replace the old.
        ASSERT_EQ(f_lseek(&f, f.fsize), FR_OK);
        writeAll(f, "line 2\n");
        ASSERT_EQ(f_close(&f), FR_OK);
        // Extended by seeking past the end, then written after the gap.
        ASSERT_EQ(f_open(&f, "LOG/GAP.DAT", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
        writeAll(f, "head");
        ASSERT_EQ(f_lseek(&f, 10'000), FR_OK);
        EXPECT_EQ(f.fsize, 10'000u);
        writeAll(f, "tail");
        ASSERT_EQ(f_close(&f), FR_OK);
        // Extended by seeking alone.
        ASSERT_EQ(f_open(&f, "LOG/OLD.DAT", FA_WRITE), FR_OK);
        ASSERT_EQ(f_lseek(&f, 12'345), FR_OK);
        ASSERT_EQ(f_close(&f), FR_OK);
        // Overwritten with something shorter, and a file deleted.
        ASSERT_EQ(f_open(&f, "LOG/GONE.DAT", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
        ASSERT_EQ(f_close(&f), FR_OK);
        ASSERT_EQ(f_unlink("LOG/GONE.DAT"), FR_OK);
        // A directory of our own with a file in it.
        ASSERT_EQ(f_mkdir("0:/RUN"), FR_OK);
        ASSERT_EQ(f_open(&f, "RUN/R.TXT", FA_WRITE | FA_CREATE_NEW), FR_OK);
        writeAll(f, "run");
        ASSERT_EQ(f_close(&f), FR_OK);
    }

    const FsckReport report = fsck(card);
    EXPECT_TRUE(report.clean) << report.output;
    // NEW.DAT and GAP.DAT come after OLD.DAT in entries of their own, as GONE.DAT still held its
    // entry when they were created and was deleted later.
    EXPECT_EQ(mdir(card, "LOG"), (std::vector<std::string>{"OLD.DAT", "NEW.DAT", "GAP.DAT"}));
    EXPECT_EQ(mdir(card, "RUN"), (std::vector<std::string>{"R.TXT"}));
    EXPECT_EQ(mtype(card, "LOG/NEW.DAT"), bytesOf(big));
    EXPECT_EQ(mtype(card, "SHLOG.TXT"), bytesOf("line 1\nline 2\n"));
    // FAT can't store holes, so the 9996 bytes between offsets 4 and 10000 have clusters behind
    // them and must read as zeros, not as leftovers on the card.
    std::vector<std::uint8_t> gap(10'004, 0);
    std::memcpy(gap.data(), "head", 4);
    std::memcpy(gap.data() + 10'000, "tail", 4);
    EXPECT_EQ(mtype(card, "LOG/GAP.DAT"), gap);
    std::vector<std::uint8_t> old = patternBytes("LOG/OLD.DAT", 9000);
    // The seek from 9000 to 12345 adds 3345 bytes, expected as zeros although the test wrote
    // nothing there.
    old.resize(12'345, 0);
    EXPECT_EQ(mtype(card, "LOG/OLD.DAT"), old);
    EXPECT_EQ(mtype(card, "RUN/R.TXT"), bytesOf("run"));
}

// The layout's name becomes part of the test name, so each one must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, Interop, ::testing::ValuesIn(kLayouts),
                         [](const auto &param) { return std::string(param.param.name); });

// dosfstools installs mkfs.fat and fsck.fat in /usr/sbin, which the PATH Debian gives an ordinary
// user leaves out: the images are made and checked all the same.
TEST(CardTools, AreFoundOutsideTheUsersPath)
{
    // Set before the image is built, since both making and checking it need the tools. It stays
    // set for the rest of the process.
    ASSERT_EQ(::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1), 0);
    const ScratchDir scratch;
    const CardFile card =
        CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").text("LOG/A.TXT", "a").build();
    EXPECT_TRUE(fsck(card).clean);
    EXPECT_EQ(mdir(card, "LOG"), std::vector<std::string>{"A.TXT"});
}

}  // namespace
