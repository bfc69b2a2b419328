// board::fat::Volume, the face host code (the pulser, tests) uses, and the drive lifecycle the
// firmware sees: lazy mount, nothing cached across a detach.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <ff.h>
#include <gtest/gtest.h>

#include "board/devices/sdcard.hpp"
#include "board/fat/drive.hpp"
#include "board/fat/volume.hpp"
#include "tests/support/allocations.hpp"
#include "world/card_image.hpp"

namespace {

using namespace shotlink::test;
using board::devices::SdCard;
using board::fat::Entry;
using board::fat::Volume;
namespace fs = std::filesystem;

// A string_view made from a literal leaves out the terminating zero, so the result compares equal
// to file content read back from the card.
std::vector<std::uint8_t> bytesOf(std::string_view s)
{
    return {s.begin(), s.end()};
}

// Keeps the order in which list() gives the entries, without sorting, so the expectations below
// also check directory order. A failed listing is recorded as a test failure but does not stop the
// caller.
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
    // The FAT type follows from the cluster count: FAT16 starts at 4085 clusters, FAT32 at 65525.
    // 33 MiB is 67,584 sectors of 512 bytes, which has room for that many clusters only at one
    // sector each.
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
        // The append starts at byte 700, which is 188 bytes into the file's second 512-byte
        // sector, so the bytes already in that sector have to survive the write.
        EXPECT_EQ(volume.append("LOG/OLD.DAT", bytesOf("+more")), FR_OK);
        EXPECT_EQ(volume.append("LOG/NEW.TXT", bytesOf("first")), FR_OK) << "created when missing";
        EXPECT_EQ(volume.makeDirectory("LOG/RUN1"), FR_OK);
        EXPECT_EQ(volume.write("LOG/RUN1/R.TXT", "run"), FR_OK);
        // Eight bytes take the place of 20,000, so most of the old chain must be given back.
        // Clusters left allocated without an owner would turn up in the fsck at the end.
        EXPECT_EQ(volume.write("LOG/S0001.DAT", "replaced"), FR_OK) << "shorter than before";

        // Entries stand in the order of their creation: OLD.DAT came with the image, and S0001.DAT
        // keeps its slot when it is replaced.
        EXPECT_EQ(namesIn(volume, "LOG"),
                  (std::vector<std::string>{"OLD.DAT", "S0001.DAT", "NEW.TXT", "RUN1"}));
        EXPECT_EQ(mdir(card, "LOG"), namesIn(volume, "LOG"));
        EXPECT_EQ(mtype(card, "LOG/S0001.DAT"), bytesOf("replaced"));
        // The image builder fills a file with the pattern of its own path, so the expected content
        // can be made again here: 700 pattern bytes and the 5 appended ones.
        std::vector<std::uint8_t> old = patternBytes("LOG/OLD.DAT", 700);
        old.insert(old.end(), {'+', 'm', 'o', 'r', 'e'});
        EXPECT_EQ(mtype(card, "LOG/OLD.DAT"), old);
        EXPECT_EQ(volume.read("LOG/OLD.DAT").value, old);
        EXPECT_EQ(mtype(card, "LOG/RUN1/R.TXT"), bytesOf("run"));

        const auto entry = volume.stat("LOG/RUN1");
        ASSERT_EQ(entry.code, FR_OK);
        EXPECT_TRUE(entry.value.isDirectory());
        // A directory can go only once it is empty: the first attempt is refused, and the same
        // call succeeds after R.TXT is removed.
        EXPECT_EQ(volume.remove("LOG/RUN1"), FR_DENIED) << "not empty";
        EXPECT_EQ(volume.remove("LOG/RUN1/R.TXT"), FR_OK);
        EXPECT_EQ(volume.remove("LOG/RUN1"), FR_OK);
        // FR_NO_PATH and not FR_NO_FILE, because the directory on the way to the file is gone as
        // well.
        EXPECT_EQ(volume.read("LOG/RUN1/R.TXT").code, FR_NO_PATH);

        // Reading files back does not show lost clusters or FAT copies that differ; the check of
        // the whole image does.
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
    // Each of these short upper-case names takes one 32-byte entry. With the two dot entries, LOG
    // needs 72 * 32 = 2304 bytes, so its chain has to be extended while files are being created in
    // it.
    for (int i = 0; i < 70; ++i) {
        const std::string name = "F" + std::to_string(i) + ".DAT";
        ASSERT_EQ(volume.write("LOG/" + name, "x"), FR_OK) << name;
        expected.push_back(name);
    }
    EXPECT_EQ(namesIn(volume, "LOG"), expected);
    EXPECT_EQ(mdir(card, "LOG"), expected);
    // More data than the volume holds: what fits is kept, and the volume stays consistent.
    EXPECT_EQ(volume.write("LOG/HUGE.DAT", patternBytes("huge", 400'000)), FR_DENIED);
    // 400,000 bytes cannot fit in an image of 204,800. How many do fit depends on the layout, so
    // the size is taken from the entry and only checked to be above zero.
    const auto huge = volume.stat("LOG/HUGE.DAT");
    ASSERT_EQ(huge.code, FR_OK);
    EXPECT_GT(huge.value.size, 0u);
    // Relies on a shorter pattern being the beginning of a longer one with the same name.
    EXPECT_EQ(mtype(card, "LOG/HUGE.DAT"), patternBytes("huge", huge.value.size));
    // A new directory needs a cluster for itself, and the root holds little but LOG, so the
    // refusal shows that the big write used up the free clusters. Removing HUGE.DAT must bring
    // them back.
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
    // The long name occupies extra directory entries of its own. Two names in the listing mean
    // that these are not reported as files.
    const std::vector<std::string> names = namesIn(volume, "/");
    ASSERT_EQ(names.size(), 2u);
    // The name goes back to remove() just as list() gave it. The long-named file was put on the
    // card first, so it is names[0].
    EXPECT_EQ(volume.remove(names[0]), FR_OK);
    EXPECT_EQ(mdir(card), (std::vector<std::string>{"AFTER.TXT"}));
    // Long-name entries left behind without their short entry would be reported here, even though
    // mdir no longer shows the file.
    const FsckReport report = fsck(card);
    EXPECT_TRUE(report.clean) << report.output;
}

TEST_F(VolumeOnCard, ReportsWhatIsWrongWithTheMedium)
{
    const CardFile card = CardImage::fat16(scratch / "card.img", 4_MiB).dir("LOG").build();
    SdCard sd(card.path);
    // Built on the card itself and not on sd.direct() as in the tests above, since this test
    // expects removal and write protection to show in the results.
    Volume volume(sd);
    sd.remove();
    EXPECT_EQ(volume.mount(), FR_NOT_READY);
    EXPECT_EQ(volume.list("LOG").code, FR_NOT_READY);
    sd.insert();
    sd.setWriteProtected(true);
    // There is no second mount() after the insert: the earlier one failed, so list() has to mount
    // the volume itself. Write protection must not get in the way of reading.
    EXPECT_EQ(volume.list("LOG").code, FR_OK);
    EXPECT_EQ(volume.write("LOG/A.TXT", "a"), FR_WRITE_PROTECTED);
    EXPECT_EQ(volume.read("LOG/NOPE.TXT").code, FR_NO_FILE);
    EXPECT_EQ(volume.write("LOG/bad name.TXT", "a"), FR_WRITE_PROTECTED) << "the medium first";
    sd.setWriteProtected(false);
    // The same call as before with the protection lifted: only now does the blank in the name
    // decide the result.
    EXPECT_EQ(volume.write("LOG/bad name.TXT", "a"), FR_INVALID_NAME);
}

// A file's size is what its entry claims; its bytes are what its chain holds. Whatever the
// claim, a read costs no more memory than the bytes it really reads (or one piece of them), and
// a chain shorter than the claim ends it in FR_INT_ERR. A.DAT: 1300 bytes in three clusters of
// 512.
TEST_F(VolumeOnCard, ReadsCostWhatTheChainHoldsNotWhatTheEntryClaims)
{
    const CardFile good =
        CardImage::fat16(scratch / "good.img", 4_MiB).file("A.DAT", 1300).file("B.DAT", 5000).build();
    const FatLayout layout = fatLayout(good);
    const std::vector<std::uint8_t> a = patternBytes("A.DAT", 1300);
    struct Case {
        const char *what;
        std::uint32_t size;  // the entry's size
        bool ring;           // the chain's last cluster linked back to its first
        FRESULT whole;       // read() of the whole file
        std::size_t first;   // of its first bytes, how many match A.DAT (read(path, 0, 1000): 1000)
    };
    // Three clusters hold 1536 bytes, so 1537 is the smallest size that outruns the chain. Where
    // the entry says 700, the request for 1000 bytes ends at 700, although the chain holds more.
    const Case cases[] = {
        {"4 GiB claimed over three clusters", 0xFFFFFFFF, false, FR_INT_ERR, 1000},
        {"a byte more than three clusters", 1537, false, FR_INT_ERR, 1000},
        {"4 GiB claimed over a chain in a ring", 0xFFFFFFFF, true, FR_INT_ERR, 1000},
        {"a size within the chain", 700, false, FR_OK, 700},
        {"the size as written", 1300, false, FR_OK, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path image = scratch / "card.img";
        // Each case patches a fresh copy, so no size or ring is carried over from the case before.
        fs::copy_file(good.path, image, fs::copy_options::overwrite_existing);
        {
            // A.DAT is the root's first entry; mkfs.fat and mcopy gave it three clusters in a row.
            std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
            const std::streamoff entry = layout.rootStart() * 512;
            // A directory entry begins with the name in 8 + 3 characters, padded with blanks and
            // without the dot. Checking it first keeps the patches below from landing in some
            // other entry.
            char name[11];
            f.seekg(entry);
            f.read(name, 11);
            ASSERT_EQ(std::string(name, 11), "A       DAT");
            unsigned char start[2];
            // Bytes 26 and 27 of the entry hold the first cluster number, low byte first; the four
            // bytes from 28 on hold the file size in the same order.
            f.seekg(entry + 26);
            f.read(reinterpret_cast<char *>(start), 2);
            const std::uint32_t first = start[0] | start[1] << 8;
            const char size[4] = {static_cast<char>(c.size), static_cast<char>(c.size >> 8),
                                  static_cast<char>(c.size >> 16), static_cast<char>(c.size >> 24)};
            f.seekp(entry + 28);
            f.write(size, 4);
            // Without a ring the condition fails at once and nothing is written. Otherwise each
            // copy of the FAT is changed, so that they agree. A FAT16 link is two bytes: if the
            // file starts at cluster 2, its last cluster is 4, and the link at byte 8 is set to 2.
            for (std::uint32_t k = 0; c.ring && k < layout.fats; ++k) {
                const char toFirst[2] = {static_cast<char>(first), static_cast<char>(first >> 8)};
                f.seekp((layout.reserved + k * layout.fatSectors) * 512 + (first + 2) * 2);
                f.write(toFirst, 2);
            }
        }
        // The stream went out of scope above, so its patches are in the image before the card is
        // opened on it.
        SdCard sd(image);
        Volume volume(sd.direct());
        // Makes sure that the patch took effect; otherwise the reads below would be testing an
        // ordinary file.
        ASSERT_EQ(volume.stat("A.DAT").value.size, c.size);

        // Begun after the mount and the stat, so that the figure is about the three reads below.
        AllocationWatch watch(1024 * 1024);
        board::fat::Result<std::vector<std::uint8_t>> whole, part;
        std::size_t pieces = 0, delivered = 0, largestPiece = 0;
        FRESULT piecewise = FR_OK;
        EXPECT_NO_THROW({
            whole = volume.read("A.DAT");
            part = volume.read("A.DAT", 0, 1000);
            piecewise = volume.readPieces("A.DAT", 0, 4096, [&](std::span<const std::uint8_t> piece) {
                ++pieces;
                delivered += piece.size();
                largestPiece = std::max(largestPiece, piece.size());
                // A ring has no end, so this stops a reader that would go round it for ever.
                // Stopping early yields FR_OK, and the test expects FR_INT_ERR for the ring, so
                // the reader has to notice the ring by itself within 100 pieces.
                return pieces < 100;
            });
        });
        // A buffer sized from the entry would ask for 4 GiB in the first case.
        EXPECT_LE(watch.largest(), Volume::kReadPiece);

        EXPECT_EQ(whole.code, c.whole);
        // A whole read that fails hands back no bytes at all, unlike readPieces(), which has
        // delivered some by the time the error is found.
        EXPECT_EQ(whole.value.size(), c.whole == FR_OK ? std::min<std::size_t>(c.size, 1300) : 0);
        ASSERT_EQ(part.code, FR_OK) << "the first 1000 bytes are in the chain";
        EXPECT_EQ(part.value, std::vector<std::uint8_t>(a.begin(), a.begin() + static_cast<long>(c.first)));
        EXPECT_EQ(piecewise, c.whole);
        EXPECT_LE(largestPiece, 4096u);
        // With a size of 1537 the whole 1536 bytes arrive before the error; with 1300 the unused
        // rest of the last cluster is not delivered. For the ring the count is left open, as it
        // depends on how far the reader goes before noticing.
        if (!c.ring) {
            EXPECT_EQ(delivered, std::min<std::size_t>(c.size, 1536)) << "the chain's bytes, then the error";
        }
        EXPECT_EQ(volume.read("B.DAT").value, patternBytes("B.DAT", 5000)) << "the files beside it";
    }
}

// The ranged read: from any offset, at most what is asked, nothing past the end.
TEST_F(VolumeOnCard, RangedReadsGiveThePartAskedFor)
{
    const CardFile card = CardImage::fat16(scratch / "card.img", 4_MiB).file("A.DAT", 5000).build();
    SdCard sd(card.path);
    Volume volume(sd.direct());
    const std::vector<std::uint8_t> a = patternBytes("A.DAT", 5000);
    // The end is clamped to the file but the start is not, so `from` must not lie beyond the 5000
    // bytes. The loop below avoids the call for such offsets.
    const auto slice = [&a](std::size_t from, std::size_t n) {
        return std::vector<std::uint8_t>(a.begin() + static_cast<long>(from),
                                         a.begin() + static_cast<long>(std::min(from + n, a.size())));
    };
    struct Range {
        std::uint64_t offset;
        std::size_t most;
    };
    // {511, 2} straddles a sector boundary and {4990, 100} is cut to 10 bytes. An offset of 1 <<
    // 33 would become 0 if it were cut to 32 bits, and would then give the start of the file and
    // not an empty result.
    for (const Range r : {Range{0, 1}, Range{511, 2}, Range{1000, 3000}, Range{4990, 100}, Range{0, 1 << 20},
                          Range{4999, 1}, Range{5000, 10}, Range{1ull << 33, 10}, Range{100, 0}}) {
        const auto got = volume.read("A.DAT", r.offset, r.most);
        EXPECT_EQ(got.code, FR_OK) << r.offset << "+" << r.most;
        EXPECT_EQ(got.value, r.offset >= a.size() ? std::vector<std::uint8_t>{} : slice(r.offset, r.most))
            << r.offset << "+" << r.most;
    }
    EXPECT_EQ(volume.read("NONE.DAT", 0, 10).code, FR_NO_FILE);
    // Pieces in order, the last one shorter, and `each` can stop them.
    std::vector<std::uint8_t> joined;
    std::vector<std::size_t> sizes;
    EXPECT_EQ(volume.readPieces("A.DAT", 1000, 1500,
                                [&](std::span<const std::uint8_t> piece) {
                                    joined.insert(joined.end(), piece.begin(), piece.end());
                                    sizes.push_back(piece.size());
                                    return true;
                                }),
              FR_OK);
    // From offset 1000 there are 4000 bytes left: 1500 + 1500 + 1000.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1500, 1500, 1000}));
    EXPECT_EQ(joined, slice(1000, 4000));
    int calls = 0;
    // The callback returns true for the first piece and false for the second, so the second is
    // still delivered and no third one follows. Stopping this way is not an error.
    EXPECT_EQ(volume.readPieces("A.DAT", 0, 100, [&calls](auto) { return ++calls < 2; }), FR_OK);
    EXPECT_EQ(calls, 2);
}

// ---- Drive lifecycle ----------------------------------------------------------------------------

class DriveLifecycle : public ::testing::Test {
protected:
    // The attachment outlives a test unless it is undone. This body runs before the members are
    // destroyed, so the drive lets go of sd while it still exists. Detaching a drive that is
    // already free only returns false.
    ~DriveLifecycle() override { board::fat::detachDrive(0); }

    // The order of these three matters: members are initialised as declared, the image is built
    // inside the scratch directory, and the card is opened on that image.
    ScratchDir scratch;
    CardFile card = CardImage::fat16(scratch / "card.img", 4_MiB).dir("LOG").build();
    SdCard sd{card.path};
};

// f_readdir reports the end of a directory as FR_OK with an empty name. The dot entries are not
// among what it returns, so a new directory counts as 0.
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
    // A zeroed FIL that was never opened: the call must be refused from the object alone, without
    // touching the card.
    FIL never{};
    char c;
    UINT n;
    EXPECT_EQ(f_read(&never, &c, 1, &n), FR_INVALID_OBJECT);
    EXPECT_EQ(sd.sectorsRead(), 0u) << "an object call does not mount";
    EXPECT_EQ(countEntries("/LOG"), 0);
    // This figure covers the mount and one listing together. The second listing must cost less
    // than that, which it would not if it mounted again.
    const std::uint64_t mounted = sd.sectorsRead();
    EXPECT_GT(mounted, 0u);
    EXPECT_EQ(countEntries("/LOG"), 0);
    EXPECT_LT(sd.sectorsRead() - mounted, mounted) << "the second call does not mount again";
    EXPECT_TRUE(board::fat::detachDrive(0));
    EXPECT_FALSE(board::fat::detachDrive(0));
    // Drive 0 has just been released and sd is free, so the refusal is about the drive number.
    EXPECT_FALSE(board::fat::attachDrive(1, sd)) << "there is no drive 1";
}

TEST_F(DriveLifecycle, SeesWhatOthersWroteBetweenTwoAttachments)
{
    ASSERT_TRUE(board::fat::attachDrive(0, sd));
    EXPECT_EQ(countEntries("LOG"), 0);
    // Has to come before the writes below, which change the card without the drive's knowledge.
    board::fat::detachDrive(0);

    // While the controller does not hold the card: the pulser through the card's direct door,
    // and mtools on the image file.
    Volume pulser(sd.direct());
    ASSERT_EQ(pulser.write("LOG/S0001.DAT", patternBytes("s1", 3000)), FR_OK);
    CardImage::onto(card).file("LOG/S0002.DAT", 100).build();

    ASSERT_TRUE(board::fat::attachDrive(0, sd));
    // The count was 0 in the first attachment, so a directory sector or FAT kept from then would
    // show here.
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
    // The five bytes are counted in the open FIL so far; f_stat goes by the directory entry, which
    // still has the size from the file's creation.
    EXPECT_EQ(fno.fsize, 0u) << "not before a sync";
    ASSERT_EQ(f_sync(&f), FR_OK);
    ASSERT_EQ(f_stat("LOG/S.DAT", &fno), FR_OK);
    EXPECT_EQ(fno.fsize, 5u);
    ASSERT_EQ(f_write(&f, "678", 3, &n), FR_OK);
    ASSERT_EQ(f_close(&f), FR_OK);
    ASSERT_EQ(f_stat("LOG/S.DAT", &fno), FR_OK);
    EXPECT_EQ(fno.fsize, 8u);
    EXPECT_EQ(fno.fattrib, AM_ARC);
    // The packed time holds the date in its upper 16 bits and the time of day in its lower 16.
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
        // All seeks use one open file, so each starts from where the last read stopped: after the
        // read at 8191 the position is 8891, and 2048 is a step back. In a file opened for
        // reading, a seek past the end stops at the end, so 20000 gives 9000.
        ASSERT_EQ(f_lseek(&f, at), FR_OK) << at;
        EXPECT_EQ(f_tell(&f), std::min<DWORD>(at, 9000)) << at;
        std::vector<std::uint8_t> got(700);
        UINT n = 0;
        ASSERT_EQ(f_read(&f, got.data(), 700, &n), FR_OK) << at;
        const std::size_t from = std::min<std::size_t>(at, 9000);
        // From 8999 only 1 byte is left, and from 9000 none: a short count with FR_OK is how
        // f_read tells the end of the file.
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
