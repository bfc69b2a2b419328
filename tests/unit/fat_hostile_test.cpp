// Corrupt and hostile media, and media that go away in the middle of a call: every call ends
// with a FatFs result code; nothing crashes, hangs or reads out of bounds (run under ASan).
#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <ff.h>
#include <gtest/gtest.h>

#include "board/fat/drive.hpp"
#include "board/fat/sector_device.hpp"
#include "world/card_image.hpp"

namespace {

using namespace shotlink::test;
using board::fat::DiskResult;
using board::fat::DiskStatus;
using board::fat::kSectorSize;

// A card in memory. `onAccess` runs at every sector access before the transfer, as an interrupt
// handler may on the board; `failFrom` makes that access and all later ones fail.
class MemoryCard final : public board::fat::SectorDevice {
public:
    // Takes the image by value and moves it in, so the card owns its bytes and its size is simply
    // the vector's length.
    explicit MemoryCard(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    // In FatFs a status of 0 has no flag set: the disk is ready and writable. Failures therefore
    // show only through read and write.
    DiskStatus status() override { return 0; }

    DiskResult read(std::uint32_t lba, board::fat::Sector out) override
    {
        if (!access()) {
            return DiskResult::error;
        }
        const std::size_t at = std::size_t{lba} * kSectorSize;
        // The whole sector has to fit. An image cut to 200 bytes has no readable sector at all,
        // since even sector 0 would need the bytes up to the end of that sector.
        if (at + kSectorSize > bytes_.size()) {
            return DiskResult::error;
        }
        std::memcpy(out.data(), bytes_.data() + at, kSectorSize);
        return DiskResult::ok;
    }

    DiskResult write(std::uint32_t lba, board::fat::ConstSector in) override
    {
        // The check comes before the copy, so a failed write leaves the card's bytes as they were.
        if (!access()) {
            return DiskResult::error;
        }
        const std::size_t at = std::size_t{lba} * kSectorSize;
        if (at + kSectorSize > bytes_.size()) {
            return DiskResult::error;
        }
        std::memcpy(bytes_.data() + at, in.data(), kSectorSize);
        ++writes;
        return DiskResult::ok;
    }

    std::vector<std::uint8_t> &bytes() { return bytes_; }

    // Gets the number of the access, counted from 1, so a test can act at one chosen access.
    std::function<void(std::uint64_t)> onAccess;
    // The largest value stands for no failure. A value of 1 makes the very first access fail.
    std::uint64_t failFrom = ~std::uint64_t{0};
    // Counts attempts, including those that then fail or lie past the end of the image.
    std::uint64_t accesses = 0;
    std::uint64_t writes = 0;

private:
    bool access()
    {
        // The number is kept in a local because the hook may cause further accesses that move the
        // counter on. failFrom is read after the hook has run, so a change made there already
        // applies to this access.
        const std::uint64_t n = ++accesses;
        if (onAccess) {
            onAccess(n);
        }
        return n < failFrom;
    }

    std::vector<std::uint8_t> bytes_;
};

std::vector<std::uint8_t> slurp(const std::filesystem::path &path)
{
    std::vector<std::uint8_t> bytes(std::filesystem::file_size(path));
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::uint32_t ld16(const std::vector<std::uint8_t> &b, std::size_t at)
{
    // FAT fields are little-endian. Putting them together byte by byte works at odd offsets and on
    // any host: 0x34 followed by 0x12 gives 0x1234.
    return b[at] | std::uint32_t{b[at + 1]} << 8;
}

void st16(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v)
{
    // Only the low 16 bits are stored and the rest is dropped. st32 relies on this: 0x0FFFFFF0
    // goes in as 0xFFF0, then 0x0FFF two bytes further on.
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void st32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v)
{
    st16(b, at, v);
    st16(b, at + 2, v >> 16);
}

// Where things are on a FAT16 volume with a fixed root directory.
struct Fat16 {
    // Reads the geometry from the boot sector, so `b` must start with the volume itself and not
    // with a partition table. The values are copies: patching the image later does not change
    // them.
    explicit Fat16(const std::vector<std::uint8_t> &b)
        : reserved(ld16(b, 14)), fats(b[16]), fatSize(ld16(b, 22)), rootEntries(ld16(b, 17)), spc(b[13])
    {
    }

    std::size_t fat(unsigned copy, std::uint32_t cl) const
    {
        // A FAT16 entry is two bytes and the copies follow one another. With one reserved sector,
        // the entry of cluster 5 in copy 0 lies 10 bytes into sector 1.
        return (reserved + copy * fatSize) * kSectorSize + cl * 2;
    }
    std::size_t root() const { return (reserved + fats * fatSize) * kSectorSize; }
    std::size_t cluster(std::uint32_t cl) const
    {
        // Root entries take 32 bytes each, and the data area begins right after them. Its first
        // cluster has number 2, so `cl` must be at least 2 or the unsigned subtraction wraps
        // around.
        return root() + (rootEntries * 32) + (cl - 2) * spc * kSectorSize;
    }

    std::uint32_t reserved, fats, fatSize, rootEntries, spc;
};

// The offset of the entry with the stored name `name11` in the directory at `dir`.
std::size_t entry(const std::vector<std::uint8_t> &b, std::size_t dir, const char *name11)
{
    // The name must be in its stored form, 8 plus 3 characters padded with blanks and without a
    // dot. The search is bounded by the image and not by the directory, so a missing name is
    // looked for in everything behind it as well.
    for (std::size_t at = dir; at + 32 <= b.size(); at += 32) {
        if (std::memcmp(b.data() + at, name11, 11) == 0) {
            return at;
        }
    }
    // A function that returns a value cannot use a fatal assertion, so the failure is recorded and
    // the caller goes on with offset 0.
    ADD_FAILURE() << "no entry " << name11;
    return 0;
}

void setFat(std::vector<std::uint8_t> &b, const Fat16 &g, std::uint32_t cl, std::uint32_t v)
{
    // Every copy gets the same value, so the damage is there whichever copy is read.
    for (unsigned copy = 0; copy < g.fats; ++copy) {
        st16(b, g.fat(copy, cl), v);
    }
}

// Drive 0 on a card in memory for the length of a test.
class Hostile : public ::testing::Test {
protected:
    // The body runs before the members are destroyed, so `card` still exists when the drive lets
    // go of it.
    ~Hostile() override { board::fat::detachDrive(0); }

    // A small FAT16 card (one sector a cluster): LOG/ with a ten-cluster file and a one-cluster
    // file, and a three-cluster file in the root.
    std::vector<std::uint8_t> fat16Card()
    {
        // With 512-byte clusters, 5000 bytes are nine full clusters and 392 bytes in a tenth.
        // Tests patch the bytes returned here and never the image file.
        return slurp(CardImage::fat16(scratch / "card.img", 4_MiB)
                         .dir("LOG")
                         .file("LOG/A.DAT", 5000)
                         .file("LOG/B.DAT", 10)
                         .file("ROOT.DAT", 1300)
                         .build()
                         .path);
    }

    MemoryCard &insert(std::vector<std::uint8_t> bytes)
    {
        // The drive is detached first because the next line destroys the card it was using.
        // References from an earlier insert are invalid afterwards, and the new card starts with
        // fresh counters and no hook.
        board::fat::detachDrive(0);
        card = std::make_unique<MemoryCard>(std::move(bytes));
        board::fat::attachDrive(0, *card);
        return *card;
    }

    ScratchDir scratch;
    std::unique_ptr<MemoryCard> card;
};

FRESULT readWhole(const char *path)
{
    FIL f{};
    FRESULT rc = f_open(&f, path, FA_READ);
    if (rc != FR_OK) {
        return rc;
    }
    // The buffer takes its size from the directory entry, so a single read has to follow the chain
    // as far as the entry claims. A chain that breaks or ends earlier shows in the result.
    std::vector<std::uint8_t> buf(f.fsize);
    UINT n = 0;
    rc = f_read(&f, buf.data(), static_cast<UINT>(buf.size()), &n);
    f_close(&f);
    return rc;
}

FRESULT listWhole(const char *path, int *count = nullptr)
{
    DIR d{};
    FRESULT rc = f_opendir(&d, path);
    int n = 0;
    for (FILINFO fno{}; rc == FR_OK; ++n) {
        rc = f_readdir(&d, &fno);
        // f_readdir reports the end of a directory as FR_OK with an empty name. Leaving here skips
        // the increment, so the end is not counted as an entry.
        if (fno.fname[0] == '\0') {
            break;
        }
    }
    if (count != nullptr) {
        *count = n;
    }
    return rc;
}

TEST_F(Hostile, BadBootSectorsAreNoFileSystem)
{
    const std::vector<std::uint8_t> good = fat16Card();
    struct Patch {
        const char *what;
        std::function<void(std::vector<std::uint8_t> &)> apply;
    };
    // The sector total is at offset 19 in 16 bits, or at 32 in 32 bits when the first is 0, which
    // is why two patches write both. Seventeen root entries make 544 bytes, which do not fill
    // whole sectors. The last patch covers bytes 11 to 61 and so leaves the jump and the signature
    // intact.
    const Patch patches[] = {
        {"no signature", [](auto &b) { b[510] = 0; }},
        {"no jump", [](auto &b) { b[0] = 0; }},
        {"1024-byte sectors", [](auto &b) { st16(b, 11, 1024); }},
        {"no sectors per cluster", [](auto &b) { b[13] = 0; }},
        {"3 sectors per cluster", [](auto &b) { b[13] = 3; }},
        {"no reserved sectors", [](auto &b) { st16(b, 14, 0); }},
        {"no FAT", [](auto &b) { b[16] = 0; }},
        {"three FATs", [](auto &b) { b[16] = 3; }},
        {"no root entries", [](auto &b) { st16(b, 17, 0); }},
        {"root not whole sectors", [](auto &b) { st16(b, 17, 17); }},
        {"no sectors", [](auto &b) { st16(b, 19, 0), st32(b, 32, 0); }},
        {"no FAT sectors", [](auto &b) { st16(b, 22, 0); }},
        {"FAT too small for the clusters", [](auto &b) { st16(b, 22, 1); }},
        {"FATs larger than the volume", [](auto &b) { st16(b, 22, 0xFFFF); }},
        {"four billion sectors", [](auto &b) { st16(b, 19, 0), st32(b, 32, 0xFFFFFFF0); }},
        {"all ones", [](auto &b) { std::memset(b.data() + 11, 0xFF, 51); }},
    };
    for (const Patch &p : patches) {
        // Each patch gets its own copy of the good image, so one defect at a time is responsible
        // for the refusal.
        std::vector<std::uint8_t> bytes = good;
        p.apply(bytes);
        insert(std::move(bytes));
        EXPECT_EQ(listWhole("/"), FR_NO_FILESYSTEM) << p.what;
    }
}

TEST_F(Hostile, BadFat32BootSectorsAreNoFileSystem)
{
    // FAT32 begins at 65525 clusters. 33 MiB are 67584 sectors of 512 bytes, enough for that with
    // one sector a cluster once the FATs are taken off.
    const std::vector<std::uint8_t> good =
        slurp(CardImage::fat32(scratch / "card32.img", 33_MiB).build().path);
    const std::function<void(std::vector<std::uint8_t> &)> patches[] = {
        [](auto &b) { st32(b, 44, 0); },           // root cluster 0
        [](auto &b) { st32(b, 44, 0x0FFFFFF0); },  // root cluster past the end
        [](auto &b) { st16(b, 42, 1); },           // unknown version
        [](auto &b) { st16(b, 17, 512); },         // a fixed root as well
    };
    for (const auto &patch : patches) {
        std::vector<std::uint8_t> bytes = good;
        patch(bytes);
        insert(std::move(bytes));
        EXPECT_EQ(listWhole("/"), FR_NO_FILESYSTEM);
    }
    // A free-space summary that cannot be right is not trusted, and writing still works.
    std::vector<std::uint8_t> bytes = good;
    // Offset 488 of the information sector holds the count of free clusters. The value claims over
    // two billion on a volume of some 66 thousand.
    st32(bytes, kSectorSize + 488, 0x7FFFFFFF);
    insert(std::move(bytes));
    FIL f{};
    ASSERT_EQ(f_open(&f, "NEW.TXT", FA_WRITE | FA_CREATE_NEW), FR_OK);
    UINT n = 0;
    EXPECT_EQ(f_write(&f, "x", 1, &n), FR_OK);
    EXPECT_EQ(f_close(&f), FR_OK);
}

TEST_F(Hostile, TruncatedImagesGiveDiskErrors)
{
    const std::vector<std::uint8_t> good = fat16Card();
    const Fat16 g(good);
    struct Cut {
        const char *what;
        std::size_t keep;
        FRESULT list;
        FRESULT read;
    };
    // Offset 26 of a directory entry holds the low 16 bits of the first cluster, which on FAT16 is
    // the whole number.
    const std::uint32_t rootFile = ld16(good, entry(good, g.root(), "ROOT    DAT") + 26);
    // Cutting at the root directory keeps the boot sector and the FATs whole, but no directory
    // sector can be read. Cutting 700 bytes into ROOT.DAT leaves its first sector and half of its
    // second: the listing works and the read fails at byte 512.
    const Cut cuts[] = {
        {"inside the boot sector", 200, FR_DISK_ERR, FR_DISK_ERR},
        {"after the FATs", g.root(), FR_DISK_ERR, FR_DISK_ERR},
        {"inside the last file", g.cluster(rootFile) + 700, FR_OK, FR_DISK_ERR},
    };
    for (const Cut &c : cuts) {
        insert(std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(c.keep)));
        EXPECT_EQ(listWhole("/"), c.list) << c.what;
        EXPECT_EQ(readWhole("ROOT.DAT"), c.read) << c.what;
    }
}

TEST_F(Hostile, BrokenChainsAreInternalErrors)
{
    const std::vector<std::uint8_t> good = fat16Card();
    const Fat16 g(good);
    const std::size_t logDir = g.cluster(ld16(good, entry(good, g.root(), "LOG        ") + 26));
    const std::uint32_t first = ld16(good, entry(good, logDir, "A       DAT") + 26);
    // A cluster's FAT entry holds the number of the next one, so this is the second cluster of
    // A.DAT.
    const std::uint32_t second = ld16(good, g.fat(0, first));
    struct Break {
        const char *what;
        std::function<void(std::vector<std::uint8_t> &)> apply;
    };
    // The file needs ten clusters, so a break at the first or second is met long before its size
    // is reached. In the ring both links are valid cluster numbers, so checking each link by
    // itself would not find it. 0xFFFF is an ordinary end mark, wrong here only because the size
    // asks for more.
    const Break breaks[] = {
        {"a cluster linked to itself", [&](auto &b) { setFat(b, g, first, first); }},
        {"two clusters linked in a ring", [&](auto &b) { setFat(b, g, second, first); }},
        {"a link past the last cluster", [&](auto &b) { setFat(b, g, first, 0xFFF0); }},
        {"a link to cluster 1", [&](auto &b) { setFat(b, g, first, 1); }},
        {"a link to a free cluster", [&](auto &b) { setFat(b, g, second, 0); }},
        {"a chain shorter than the size", [&](auto &b) { setFat(b, g, second, 0xFFFF); }},
        {"a bad-cluster mark", [&](auto &b) { setFat(b, g, first, 0xFFF7); }},
        {"a first cluster past the end",
         [&](auto &b) { st16(b, entry(b, logDir, "A       DAT") + 26, 0xFFEE); }},
    };
    for (const Break &br : breaks) {
        SCOPED_TRACE(br.what);
        std::vector<std::uint8_t> bytes = good;
        br.apply(bytes);
        insert(std::move(bytes));
        EXPECT_EQ(readWhole("LOG/A.DAT"), FR_INT_ERR);
        FIL f{};
        // Opening succeeds even with a bad first cluster: the chain is only followed once data is
        // sought or read.
        ASSERT_EQ(f_open(&f, "LOG/A.DAT", FA_READ | FA_WRITE), FR_OK);
        // Byte 4999 is the last one and lies in the tenth cluster (4999 / 512 = 9), so the seek
        // has to walk the whole chain.
        const FRESULT seek = f_lseek(&f, 4999);
        EXPECT_EQ(seek, FR_INT_ERR);
        char c = 0;
        UINT n = 0;
        EXPECT_EQ(f_read(&f, &c, 1, &n), seek) << "the error sticks to the file";
        f_close(&f);
        // Removing or replacing the file frees what it can and never loops.
        const FRESULT removed = f_unlink("LOG/A.DAT");
        // Both results are accepted, since how much can be freed depends on the kind of break.
        // What counts is that the call returns.
        EXPECT_TRUE(removed == FR_OK || removed == FR_INT_ERR) << removed;
        // B.DAT has its own chain in the same directory, so neither the damage nor the removal of
        // its neighbour may reach it.
        EXPECT_EQ(readWhole("LOG/B.DAT"), FR_OK);
    }
}

TEST_F(Hostile, DirectoriesWithoutAnEnd)
{
    std::vector<std::uint8_t> bytes = fat16Card();
    const Fat16 g(bytes);
    const std::uint32_t log = ld16(bytes, entry(bytes, g.root(), "LOG        ") + 26);
    // LOG: a cluster full of entries and no end marker, linked to itself.
    for (std::size_t at = g.cluster(log); at < g.cluster(log) + g.spc * kSectorSize; at += 32) {
        // This also replaces the dot entries and both files, so a search finds neither a match nor
        // a free slot before it comes round again.
        std::memcpy(bytes.data() + at, "FILLER  DAT", 11);
        bytes[at + 11] = AM_ARC;
    }
    setFat(bytes, g, log, log);
    // The root: every one of its entries used, the last one past the end of the directory.
    for (std::size_t i = 2; i < g.rootEntries; ++i) {
        // Slots 0 and 1 keep LOG and ROOT.DAT. The name comes to exactly 11 characters,
        // F0000002TXT for slot 2, and the copy leaves out the terminating null.
        char name[32];
        std::snprintf(name, sizeof name, "F%07zuTXT", i);
        std::memcpy(bytes.data() + g.root() + i * 32, name, 11);
        bytes[g.root() + i * 32 + 11] = AM_ARC;
    }
    insert(std::move(bytes));

    EXPECT_EQ(listWhole("LOG"), FR_INT_ERR);
    // A missing name can only be ruled out at the end of the directory, which this one never
    // reaches. Creating a file below needs the same search first.
    EXPECT_EQ(readWhole("LOG/NOPE.DAT"), FR_INT_ERR);
    FIL f{};
    EXPECT_EQ(f_open(&f, "LOG/NEW.DAT", FA_WRITE | FA_CREATE_NEW), FR_INT_ERR);
    int count = 0;
    EXPECT_EQ(listWhole("/", &count), FR_OK) << "a full root ends where the root ends";
    // LOG, ROOT.DAT and the fillers from slot 2 on add up to every slot of the root.
    EXPECT_EQ(count, static_cast<int>(g.rootEntries));
    EXPECT_EQ(f_open(&f, "MORE.TXT", FA_WRITE | FA_CREATE_NEW), FR_DENIED) << "the root is full";
}

TEST_F(Hostile, BadEntriesAndPartitionTables)
{
    std::vector<std::uint8_t> bytes = fat16Card();
    const Fat16 g(bytes);
    st16(bytes, entry(bytes, g.root(), "LOG        ") + 26, 0xFFF0);
    insert(bytes);
    EXPECT_EQ(listWhole("LOG"), FR_INT_ERR) << "directory past the last cluster";
    EXPECT_EQ(readWhole("LOG/A.DAT"), FR_INT_ERR);

    // A bare partition table: the signature is at 510 and the first entry at 446, with its type at
    // +4 and its start sector at +8. insert takes a copy each time, so the same buffer can be
    // patched further between the steps.
    std::vector<std::uint8_t> mbr(64 * kSectorSize, 0);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    insert(mbr);
    EXPECT_EQ(listWhole("/"), FR_NO_FILESYSTEM) << "no partition";
    mbr[446 + 4] = 0x06;
    // The card has only 64 sectors, so reading the volume's boot sector fails at the device.
    // Sector 8, used next, can be read but holds zeros, hence the different result.
    st32(mbr, 446 + 8, 1'000'000);
    insert(mbr);
    EXPECT_EQ(listWhole("/"), FR_DISK_ERR) << "partition past the end";
    st32(mbr, 446 + 8, 8);
    insert(mbr);
    EXPECT_EQ(listWhole("/"), FR_NO_FILESYSTEM) << "partition without a volume";
}

// ---- The medium going away in the middle of a call -------------------------------------------

// What the firmware does with the card: every ff.h call, results collected.
std::vector<FRESULT> workload()
{
    // No call is skipped after a failure, so the results are always eight, in the same order. The
    // calls change the card, so each run needs a fresh image.
    std::vector<FRESULT> results;
    FIL f{};
    UINT n = 0;
    const std::string data(3000, 'd');
    results.push_back(f_open(&f, "0:/LOG/NEW.DAT", FA_WRITE | FA_CREATE_ALWAYS));
    results.push_back(f_write(&f, data.data(), static_cast<UINT>(data.size()), &n));
    // Seeking past the end of a file open for writing extends it, here from 3000 to 5000 bytes, so
    // this step allocates clusters too.
    results.push_back(f_lseek(&f, 5000));
    results.push_back(f_close(&f));
    results.push_back(listWhole("/LOG"));
    results.push_back(readWhole("LOG/A.DAT"));
    results.push_back(f_mkdir("RUN"));
    results.push_back(f_unlink("LOG/B.DAT"));
    return results;
}

TEST_F(Hostile, DetachAtAnySectorAccess)
{
    const std::vector<std::uint8_t> image = fat16Card();
    MemoryCard &probe = insert(image);
    const std::vector<FRESULT> undisturbed = workload();
    ASSERT_EQ(undisturbed, std::vector<FRESULT>(undisturbed.size(), FR_OK));
    // Read before the next insert, which destroys the probe. The undisturbed run tells how many
    // accesses there are to interrupt.
    const std::uint64_t total = probe.accesses;
    // Guards against a loop that would pass because it had next to nothing to try.
    ASSERT_GT(total, 20u);

    for (std::uint64_t k = 1; k <= total; ++k) {
        SCOPED_TRACE("detached at access " + std::to_string(k));
        MemoryCard &c = insert(image);
        std::uint64_t afterDetach = 0;
        // The card itself still completes this transfer and returns ok. The error expected below
        // must therefore come from the file system noticing that its drive has gone.
        c.onAccess = [&](std::uint64_t n) {
            if (n == k) {
                board::fat::detachDrive(0);
            }
            afterDetach += n > k ? 1 : 0;
        };
        const std::vector<FRESULT> results = workload();
        // Every call before the detach did its work, the one in flight failed, and the ones
        // after found no drive (or an object of the lost mount).
        auto it = std::find_if(results.begin(), results.end(), [](FRESULT r) { return r != FR_OK; });
        ASSERT_NE(it, results.end());
        EXPECT_EQ(*it, FR_DISK_ERR);
        for (++it; it != results.end(); ++it) {
            EXPECT_TRUE(*it == FR_NOT_ENABLED || *it == FR_INVALID_OBJECT) << *it;
        }
        EXPECT_EQ(afterDetach, 0u) << "the card is not touched after the detach";
        // The card mounts again afterwards.
        c.onAccess = nullptr;
        ASSERT_TRUE(board::fat::attachDrive(0, c));
        EXPECT_EQ(listWhole("/"), FR_OK);
    }
}

TEST_F(Hostile, AccessesFailingFromAnyPointOn)
{
    const std::vector<std::uint8_t> image = fat16Card();
    MemoryCard &probe = insert(image);
    workload();
    const std::uint64_t total = probe.accesses;
    for (std::uint64_t k = 1; k <= total; ++k) {
        MemoryCard &c = insert(image);
        // Unlike the detach, the drive stays attached here. A later call that needs no sector can
        // still succeed, so FR_OK is accepted anywhere in the results.
        c.failFrom = k;
        for (const FRESULT r : workload()) {
            EXPECT_TRUE(r == FR_OK || r == FR_DISK_ERR || r == FR_INVALID_OBJECT)
                << "failing from access " << k << ": " << r;
        }
        c.failFrom = ~std::uint64_t{0};
        // Attaching again drops the state of the failed mount, so the listing has to read the card
        // anew. The image may hold half-finished changes, but its root must still be listable.
        board::fat::detachDrive(0);
        board::fat::attachDrive(0, c);
        EXPECT_EQ(listWhole("/"), FR_OK) << "failing from access " << k;
    }
}

TEST_F(Hostile, ACallFromAHandlerDuringACall)
{
    MemoryCard &c = insert(fat16Card());
    // Same mount: the interrupted call owns the volume; the handler's call is turned away.
    std::vector<FRESULT> nested;
    // `nested` stays empty until f_stat returns, so this relies on f_stat being turned away before
    // it reaches the card and runs the hook again.
    c.onAccess = [&](std::uint64_t) {
        if (nested.empty()) {
            FILINFO fno{};
            nested.push_back(f_stat("LOG/A.DAT", &fno));
        }
    };
    EXPECT_EQ(readWhole("LOG/A.DAT"), FR_OK);
    EXPECT_EQ(nested, std::vector<FRESULT>{FR_TIMEOUT});

    // The handler takes the card away and puts another one in its place, which it uses: the
    // interrupted call fails and leaves the new mount alone.
    std::vector<std::uint8_t> otherImage =
        slurp(CardImage::fat12(scratch / "other.img", 1_MiB).dir("LOG").build().path);
    // This card has no hook of its own, so the handler's calls on it do not lead back into the
    // handler.
    MemoryCard other(otherImage);
    nested.clear();
    c.onAccess = [&](std::uint64_t) {
        if (nested.empty()) {
            board::fat::detachDrive(0);
            board::fat::attachDrive(0, other);
            FIL f{};
            UINT n = 0;
            nested.push_back(f_open(&f, "LOG/H.TXT", FA_WRITE | FA_CREATE_NEW));
            nested.push_back(f_write(&f, "handler", 7, &n));
            nested.push_back(f_close(&f));
        }
    };
    // The first card's read still returns ok, so the failure shows that the interrupted call
    // noticed the change of mount.
    EXPECT_EQ(readWhole("LOG/A.DAT"), FR_DISK_ERR);
    EXPECT_EQ(nested, std::vector<FRESULT>(3, FR_OK));
    c.onAccess = nullptr;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the checks open it.
    std::ofstream(scratch / "after.img", std::ios::binary)
        .write(reinterpret_cast<const char *>(other.bytes().data()),
               static_cast<std::streamsize>(other.bytes().size()));
    const CardFile after{scratch / "after.img"};
    // Anything the interrupted call had wrongly written to the new card could show up here as an
    // inconsistency, and the file's content is compared as well.
    const FsckReport report = fsck(after);
    EXPECT_TRUE(report.clean) << report.output;
    const std::string text = "handler";
    EXPECT_EQ(mtype(after, "LOG/H.TXT"), std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace
