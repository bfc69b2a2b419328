#include "world/card.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "board/devices/sdcard.hpp"
#include "board/fat/volume.hpp"
#include "board/hostfile.hpp"

namespace world {

namespace {

constexpr std::uint32_t kSector = 512;
constexpr std::uint32_t kReserved = 1;
constexpr std::uint32_t kFats = 2;
constexpr std::uint32_t kRootEntries = 512;
// A fixed volume serial number: a new card made twice is the same card.
constexpr std::uint32_t kVolumeId = 0x53484F54;

void put16(std::uint8_t *p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t *p, std::uint32_t v)
{
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// Sectors per cluster for a FAT16 volume of `sectors`, as the usual formatters pick them.
std::uint32_t clusterSectors(std::uint64_t sectors)
{
    const std::uint64_t mib = sectors * kSector / (1024 * 1024);
    if (mib <= 16) {
        return 2;
    }
    if (mib <= 128) {
        return 4;
    }
    if (mib <= 256) {
        return 8;
    }
    if (mib <= 512) {
        return 16;
    }
    if (mib <= 1024) {
        return 32;
    }
    return 64;
}

// The most clusters a FAT12 volume has (one more, and FAT readers take it for FAT16).
constexpr std::uint32_t kFat12Clusters = 4084;

struct Geometry {
    std::uint32_t clusterSectors;
    std::uint32_t fatSectors;
};

// The most clusters a FAT16 volume has (one more, and FAT readers take it for FAT32).
constexpr std::uint32_t kFat16Clusters = 65524;

// Sectors per cluster as clusterSectors() picks them; where that gives a card of nearly 2 GiB
// more clusters than FAT16 has (from 4194145 sectors on, with 32 KiB clusters), clusters of
// twice the size, 64 KiB, as mkfs.fat makes them there too.
Geometry fat16Geometry(std::uint32_t total)
{
    const std::uint32_t rootSectors = (kRootEntries * 32 + kSector - 1) / kSector;
    const std::uint32_t rest = total - kReserved - rootSectors;
    for (std::uint32_t spc = clusterSectors(total);; spc *= 2) {
        // The FAT size that fits the clusters left beside it.
        const std::uint32_t fat = (rest + 256 * spc + kFats - 1) / (256 * spc + kFats);
        if ((rest - kFats * fat) / spc <= kFat16Clusters || spc == 128) {
            return {spc, fat};
        }
    }
}

// FAT12: 4 sectors a cluster (as mkfs.fat picks for small cards), more where 4084 clusters do not
// cover the card; FAT entries of a byte and a half.
Geometry fat12Geometry(std::uint32_t total)
{
    const std::uint32_t rootSectors = (kRootEntries * 32 + kSector - 1) / kSector;
    std::uint32_t spc = 4;
    while ((total - kReserved - rootSectors) / spc > kFat12Clusters) {
        spc *= 2;
    }
    std::uint32_t fat = 1;
    for (;;) {
        const std::uint32_t clusters = (total - kReserved - rootSectors - kFats * fat) / spc;
        const std::uint32_t need = ((clusters + 2) * 3 / 2 + kSector - 1) / kSector;
        if (need <= fat) {
            return {spc, fat};
        }
        fat = need;
    }
}

// A FAT volume over the whole image at `path`, empty.
void format(CardFormat format, std::uint64_t bytes, const std::filesystem::path &path)
{
    const std::uint64_t sectors = bytes / kSector;
    const bool fat12 = format == CardFormat::fat12;
    if ((fat12 ? (sectors < 128 || sectors > 65536) : (sectors < 8400 || sectors > 4194304)) ||
        bytes % kSector != 0) {
        throw std::runtime_error(
            fat12 ? "a FAT12 card must be a whole number of sectors from 64 KiB to 32 MiB"
                  : "a FAT16 card must be a whole number of sectors from 4.1 MiB to 2 GiB");
    }
    const std::uint32_t total = static_cast<std::uint32_t>(sectors);
    const Geometry g = fat12 ? fat12Geometry(total) : fat16Geometry(total);
    const std::uint32_t spc = g.clusterSectors;
    const std::uint32_t fatSectors = g.fatSectors;

    std::array<std::uint8_t, kSector> boot{};
    std::uint8_t *b = boot.data();
    b[0] = 0xEB;
    b[1] = 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, "SHOTLINK", 8);
    put16(b + 11, kSector);
    b[13] = static_cast<std::uint8_t>(spc);
    put16(b + 14, kReserved);
    b[16] = kFats;
    put16(b + 17, kRootEntries);
    put16(b + 19, total <= 0xFFFF ? total : 0);
    b[21] = 0xF8;  // fixed medium
    put16(b + 22, fatSectors);
    put16(b + 24, 32);  // sectors per track
    put16(b + 26, 64);  // heads
    put32(b + 28, 0);   // hidden sectors: the volume starts the image
    put32(b + 32, total <= 0xFFFF ? 0 : total);
    b[36] = 0x80;  // drive number
    b[38] = 0x29;  // extended boot signature
    put32(b + 39, kVolumeId);
    std::memcpy(b + 43, "NO NAME    ", 11);
    std::memcpy(b + 54, fat12 ? "FAT12   " : "FAT16   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;

    // Clusters 0 and 1: the media byte, and (FAT16) a clean shut-down without errors.
    std::vector<std::uint8_t> fat(static_cast<std::size_t>(fatSectors) * kSector, 0);
    if (fat12) {
        fat[0] = 0xF8;
        fat[1] = 0xFF;
        fat[2] = 0xFF;
    } else {
        put16(fat.data(), 0xFFF8);
        put16(fat.data() + 2, 0xFFFF);
    }

    // A new file, never one reached through a link. Its blocks are all allocated first: a card
    // in a sparse file would find a full disk under it in the middle of a run, where the card
    // itself has room.
    const int fd = board::hostfile::replaceWithNew(path);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
    }
    const auto fail = [&](const char *what, int error) {
        ::close(fd);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw std::runtime_error(std::string("cannot ") + what + " " + path.string() + ": " +
                                 std::strerror(error));
    };
    if (const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)); error != 0) {
        fail("allocate the blocks of", error);
    }
    const auto put = [&](const std::uint8_t *data, std::size_t size, off_t at) {
        while (size > 0) {
            const ssize_t n = ::pwrite(fd, data, size, at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fail("write", n < 0 ? errno : ENOSPC);
            }
            data += n;
            size -= static_cast<std::size_t>(n);
            at += n;
        }
    };
    put(boot.data(), boot.size(), 0);
    for (std::uint32_t i = 0; i < kFats; ++i) {
        put(fat.data(), fat.size(), static_cast<off_t>(kSector * (kReserved + i * fatSectors)));
    }
    if (::close(fd) != 0) {
        const int error = errno;
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(error));
    }
}

void check(FRESULT result, const CardEntry &entry, const char *what)
{
    if (result != FR_OK) {
        throw CardContentsError(std::string("cannot ") + what + " /" + entry.path + " (FatFs result " +
                                std::to_string(static_cast<int>(result)) +
                                (result == FR_DENIED ? ": the card is full" : "") + ")");
    }
}

}  // namespace

std::vector<std::uint8_t> shotLogBytes(const std::vector<std::string> &rows)
{
    std::vector<std::uint8_t> log(kShotLogHeader.begin(), kShotLogHeader.end());
    for (const auto &path : rows) {
        std::uint8_t row[kShotLogRow] = {'\r', '\n'};
        std::memcpy(row + 2, path.data(), std::min<std::size_t>(path.size(), kShotLogPath));
        row[22] = '\t';
        std::memcpy(row + 23, kShotLogTime.data(), kShotLogTime.size());
        row[kShotLogRow - 1] = '\n';
        log.insert(log.end(), row, row + kShotLogRow);
    }
    return log;
}

std::vector<std::uint8_t> patternBytes(std::string_view path, std::size_t size)
{
    std::uint32_t h = 2166136261u;
    for (char c : path) {
        h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    }
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(h + i + 59 * (i / 512));
    }
    return bytes;
}

void makeCard(const CardScript &card, const std::filesystem::path &path)
{
    format(card.format, card.size, path);
    board::devices::SdCard device(path);
    board::fat::Volume volume(device.direct());
    for (const auto &entry : card.contents) {
        const std::string at = "/" + entry.path;
        switch (entry.kind) {
            case CardEntry::Kind::dir:
                check(volume.makeDirectory(at), entry, "make");
                break;
            case CardEntry::Kind::bytes:
                check(volume.write(at, patternBytes(entry.path, entry.bytes)), entry, "write");
                break;
            case CardEntry::Kind::text:
                check(volume.write(at, std::string_view(entry.text)), entry, "write");
                break;
            case CardEntry::Kind::shotLog:
                check(volume.write(at, shotLogBytes(entry.rows)), entry, "write");
                break;
        }
        if (entry.readOnly) {
            check(volume.setAttributes(at, AM_RDO, AM_RDO), entry, "make read-only");
        }
    }
}

}  // namespace world
