// Fuzz target: an arbitrary medium under drive 0, then what the firmware does with a card:
// mount, walk the directories, read the files, and write a little. Any FatFs result is fine;
// a crash, a hang or an out-of-bounds access is not.
//
// An input is a raw image, or a sparse one: "SLSI", the sector count (u32, little-endian), then
// any number of (sector number u32, 512 bytes) records; sectors not given read as zeros.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include <ff.h>

#include "board/fat/drive.hpp"
#include "board/fat/sector_device.hpp"

namespace {

using board::fat::DiskResult;
using board::fat::kSectorSize;

constexpr std::uint32_t kMaxSectors = 1u << 22;  // 2 GiB
constexpr std::size_t kHeader = 8;
constexpr std::size_t kRecord = 4 + kSectorSize;
constexpr int kMaxDepth = 3;
constexpr int kMaxEntries = 64;
constexpr UINT kMaxRead = 64 * 1024;

std::uint32_t ld32(const std::uint8_t *p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

using Block = std::array<std::uint8_t, kSectorSize>;

class SparseCard final : public board::fat::SectorDevice {
public:
    SparseCard(const std::uint8_t *data, std::size_t size)
    {
        if (size >= kHeader && std::memcmp(data, "SLSI", 4) == 0) {
            sectors_ = std::min(ld32(data + 4), kMaxSectors);
            for (std::size_t at = kHeader; at + kRecord <= size; at += kRecord) {
                Block b;
                std::memcpy(b.data(), data + at + 4, kSectorSize);
                blocks_[ld32(data + at)] = b;
            }
            return;
        }
        sectors_ = static_cast<std::uint32_t>(size / kSectorSize);
        for (std::uint32_t s = 0; s < sectors_; ++s) {
            Block b;
            std::memcpy(b.data(), data + std::size_t{s} * kSectorSize, kSectorSize);
            blocks_[s] = b;
        }
    }

    board::fat::DiskStatus status() override { return 0; }

    DiskResult read(std::uint32_t lba, board::fat::Sector out) override
    {
        if (lba >= sectors_) {
            return DiskResult::error;
        }
        const auto it = blocks_.find(lba);
        if (it == blocks_.end()) {
            std::fill(out.begin(), out.end(), std::uint8_t{0});
        } else {
            std::copy(it->second.begin(), it->second.end(), out.begin());
        }
        return DiskResult::ok;
    }

    DiskResult write(std::uint32_t lba, board::fat::ConstSector in) override
    {
        if (lba >= sectors_) {
            return DiskResult::error;
        }
        std::copy(in.begin(), in.end(), blocks_[lba].begin());
        return DiskResult::ok;
    }

private:
    std::uint32_t sectors_ = 0;
    std::map<std::uint32_t, Block> blocks_;
};

void readFile(const std::string &path)
{
    static std::array<std::uint8_t, kMaxRead> buffer;
    FIL f{};
    if (f_open(&f, path.c_str(), FA_READ) != FR_OK) {
        return;
    }
    UINT n = 0;
    f_read(&f, buffer.data(), std::min<UINT>(f.fsize, kMaxRead), &n);
    f_lseek(&f, f.fsize / 2);
    f_read(&f, buffer.data(), 100, &n);
    f_close(&f);
}

// Walks the tree breadth-first from the root, a bounded number of entries per directory.
void walk()
{
    std::string pending[kMaxDepth * kMaxEntries + 1] = {"0:/"};
    int depths[kMaxDepth * kMaxEntries + 1] = {0};
    int head = 0;
    int tail = 1;
    while (head < tail) {
        const std::string dir = pending[head];
        const int depth = depths[head];
        ++head;
        DIR d{};
        if (f_opendir(&d, dir.c_str()) != FR_OK) {
            continue;
        }
        for (int i = 0; i < kMaxEntries; ++i) {
            FILINFO fno{};
            if (f_readdir(&d, &fno) != FR_OK || fno.fname[0] == '\0') {
                break;
            }
            const std::string path = dir + (dir.back() == '/' ? "" : "/") + fno.fname;
            if ((fno.fattrib & AM_DIR) == 0) {
                readFile(path);
            } else if (depth + 1 < kMaxDepth && tail < kMaxDepth * kMaxEntries + 1) {
                pending[tail] = path;
                depths[tail] = depth + 1;
                ++tail;
            }
        }
        f_closedir(&d);
    }
}

void scribble()
{
    static const char text[] = "shot 0001: 12.5 kV, 3 ms\n";
    FIL f{};
    UINT n = 0;
    if (f_open(&f, "0:/LOG/FUZZ.DAT", FA_WRITE | FA_OPEN_ALWAYS) == FR_OK) {
        f_lseek(&f, f.fsize);
        for (int i = 0; i < 40; ++i) {
            f_write(&f, text, sizeof text - 1, &n);
        }
        f_lseek(&f, f.fsize + 700);
        f_close(&f);
    }
    f_mkdir("0:/RUN");
    f_unlink("0:/SHLOG.TXT");
    readFile("0:/LOG/FUZZ.DAT");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    SparseCard card(data, size);
    board::fat::attachDrive(0, card);
    walk();
    scribble();
    walk();
    board::fat::detachDrive(0);
    return 0;
}
