#include "world/card.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "board/devices/sdcard.hpp"
#include "board/fat/volume.hpp"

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

}  // namespace

void makeBlankCard(const std::filesystem::path &path, std::uint64_t bytes)
{
    const std::uint64_t sectors = bytes / kSector;
    if (sectors < 8400 || sectors > 4194304 || bytes % kSector != 0) {
        throw std::runtime_error("a FAT16 card must be a whole number of sectors from 4.1 MiB to 2 GiB");
    }
    const std::uint32_t total = static_cast<std::uint32_t>(sectors);
    const std::uint32_t spc = clusterSectors(sectors);
    const std::uint32_t rootSectors = (kRootEntries * 32 + kSector - 1) / kSector;
    // The FAT size that fits the clusters left beside it.
    const std::uint32_t rest = total - kReserved - rootSectors;
    const std::uint32_t fatSectors = (rest + 256 * spc + kFats - 1) / (256 * spc + kFats);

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
    std::memcpy(b + 54, "FAT16   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;

    std::vector<std::uint8_t> fat(static_cast<std::size_t>(fatSectors) * kSector, 0);
    put16(fat.data(), 0xFFF8);      // cluster 0: the media byte
    put16(fat.data() + 2, 0xFFFF);  // cluster 1: clean shut-down, no errors

    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot create " + path.string());
        }
        out.write(reinterpret_cast<const char *>(boot.data()), boot.size());
        for (std::uint32_t i = 0; i < kFats; ++i) {
            out.write(reinterpret_cast<const char *>(fat.data()), static_cast<std::streamsize>(fat.size()));
        }
        if (!out) {
            throw std::runtime_error("cannot write " + path.string());
        }
    }
    std::error_code ec;
    // The root directory and the data area are zeros: a sparse file holds them for nothing.
    std::filesystem::resize_file(path, bytes, ec);
    if (ec) {
        throw std::runtime_error("cannot size " + path.string() + ": " + ec.message());
    }

    board::devices::SdCard card(path);
    board::fat::Volume volume(card.direct());
    FRESULT made = volume.makeDirectory("/LOG");
    if (made != FR_OK) {
        throw std::runtime_error("cannot make /LOG on " + path.string() + " (FatFs result " +
                                 std::to_string(static_cast<int>(made)) + ")");
    }
}

}  // namespace world
