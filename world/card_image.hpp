#pragma once
// SD-card images for the explorer's card checks, the tests and the benchmarks, made by the real tools
// (mkfs.fat, mmd, mcopy, mdel) from a description in a few lines:
//
//   const CardFile card = CardImage::fat16(scratch / "card.img", 8_MiB)
//                             .dir("LOG").file("LOG/A.DAT", 5000).text("LOG/B.TXT", "hi").build();
//
// The steps run in the order given, so directory order is the order of the description. A file
// given by its size holds patternBytes(path, size), with `path` as given to file().
// The tools serve as the oracle too: mtype(), mdir() and fsck() read an image as mtools and
// dosfstools do. Every failure of a tool throws ToolError with the tool's output.
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <ff.h>

// FatFs result codes by name in test output.
void PrintTo(FRESULT result, std::ostream *out);

namespace shotlink::test {

inline constexpr std::uint64_t operator""_KiB(unsigned long long n)
{
    return n * 1024;
}

inline constexpr std::uint64_t operator""_MiB(unsigned long long n)
{
    return n * 1024 * 1024;
}

struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Byte i of a sized file at `path`: (h + i + 59 * (i / 512)) mod 256, with h the FNV-1a hash of
// `path`. Every sector of every file differs from the others' at the same offset.
std::vector<std::uint8_t> patternBytes(std::string_view path, std::size_t size);

// A card image on disk.
struct CardFile {
    std::filesystem::path path;
    std::uint64_t offset = 0;  // byte offset of the FAT volume in it (0: a raw volume)
};

// Where the parts of a FAT12/16 volume lie, from its boot sector, in 512-byte sectors from the
// volume's start.
struct FatLayout {
    std::uint32_t reserved = 0;  // sectors before the first FAT
    std::uint32_t fats = 0;
    std::uint32_t fatSectors = 0;  // sectors of each FAT
    std::uint32_t rootEntries = 0;
    std::uint32_t sectorsPerCluster = 0;

    std::uint32_t rootStart() const { return reserved + fats * fatSectors; }
    std::uint32_t rootSectors() const { return (rootEntries * 32 + 511) / 512; }
    std::uint32_t dataStart() const { return rootStart() + rootSectors(); }
    // The first sector of data cluster `cluster` (2 and up).
    std::uint32_t clusterStart(std::uint32_t cluster) const
    {
        return dataStart() + (cluster - 2) * sectorsPerCluster;
    }
};

// The layout from a boot sector's bytes.
FatLayout fatLayout(std::span<const std::uint8_t> bootSector);
// The layout of the card's volume, its boot sector read from the image.
FatLayout fatLayout(const CardFile &card);

class CardImage {
public:
    // A new image file of `size` bytes at `path` (replacing any), formatted at build().
    static CardImage fat12(std::filesystem::path path, std::uint64_t size);
    static CardImage fat16(std::filesystem::path path, std::uint64_t size);
    static CardImage fat32(std::filesystem::path path, std::uint64_t size);

    // More steps on an image that exists (nothing is formatted).
    static CardImage onto(CardFile card);

    // An MBR disk with the volume in partition 1, from sector kPartitionStart.
    CardImage &partitioned();
    static constexpr std::uint32_t kPartitionStart = 2048;

    // mkfs.fat -s; by default 1 for FAT16 and FAT32 (so that small images qualify), mkfs.fat's
    // own choice for FAT12.
    CardImage &sectorsPerCluster(unsigned sectors);

    // mkfs.fat -S: bytes per logical sector (512 unless given).
    CardImage &sectorSize(unsigned bytes);

    // mkfs.fat -n: a volume label, which is also an entry of the root directory.
    CardImage &label(std::string label);

    CardImage &dir(std::string path);
    CardImage &file(std::string path, std::size_t size);
    CardImage &file(std::string path, std::vector<std::uint8_t> bytes);
    CardImage &text(std::string path, std::string_view text);
    CardImage &remove(std::string path);
    CardImage &readOnly(std::string path);  // mattrib +r

    // Runs the tools. Throws ToolError.
    CardFile build() const;

private:
    enum class Op { dir, file, remove, readOnly };
    struct Step {
        Op op;
        std::string path;
        std::vector<std::uint8_t> bytes;
    };

    CardImage(int fatBits, std::filesystem::path path, std::uint64_t size);

    int fatBits_ = 0;  // 0: no format
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;
    bool partitioned_ = false;
    unsigned sectorsPerCluster_ = 0;
    unsigned sectorSize_ = 0;
    std::string label_;
    std::vector<Step> steps_;
};

// The file as mtools reads it. Throws ToolError when mtools cannot.
std::vector<std::uint8_t> mtype(const CardFile &card, std::string_view path);

// The 8.3 names in directory `dir` ("" is the root) as mdir lists them, in directory order,
// upper-case, "NAME.EXT" (no dot without an extension), without "." and "..".
std::vector<std::string> mdir(const CardFile &card, std::string_view dir = "");

struct FsckReport {
    bool clean = false;
    std::string output;
};

// fsck.fat -n on the volume (for a partitioned image, on a copy of the partition).
FsckReport fsck(const CardFile &card);

// A directory of its own under the system's temporary directory, removed with everything in it
// when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace shotlink::test
