#pragma once
// A FAT volume for host code (the pulser, tests, tools): whole-file and ranged reads, writes,
// listings, directories. Same core (core.hpp), same semantics and result codes as ff.h, on a sector device of
// its own rather than a drive.
//
// Each call mounts afresh and leaves nothing cached, so it sees whatever others wrote to the
// medium before it, and others see all it wrote once it returns.
// Not for use from firmware context; not thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ff.h>

#include "board/fat/core.hpp"
#include "board/fat/sector_device.hpp"

namespace board::fat {

// A call's result code, and what it produced when the code is FR_OK.
template <class T>
struct Result {
    FRESULT code = FR_OK;
    T value{};

    bool ok() const { return code == FR_OK; }
};

// A directory entry as f_readdir reports it.
struct Entry {
    std::string name;  // "NAME.EXT", upper-case
    std::uint32_t size = 0;
    std::uint8_t attributes = 0;  // AM_* bits
    std::uint16_t date = 0;       // FAT date of the last write
    std::uint16_t time = 0;       // FAT time of the last write

    bool isDirectory() const { return (attributes & AM_DIR) != 0; }
    bool operator==(const Entry &) const = default;
};

class Volume {
public:
    // `device` must outlive the Volume. Paths are as in ff.h, without a drive prefix.
    explicit Volume(SectorDevice &device);
    Volume(const Volume &) = delete;
    Volume &operator=(const Volume &) = delete;

    // Checks that the medium holds a volume (FR_NO_FILESYSTEM, FR_NOT_READY, ...).
    FRESULT mount();

    // The entries of directory `path` in directory order ("" or "/" is the root).
    Result<std::vector<Entry>> list(std::string_view path = "/");

    Result<Entry> stat(std::string_view path);

    // The whole file. What a file holds is what its clusters hold: the size its entry gives is a
    // claim of the card, and memory grows with the bytes really read, never with that claim (an
    // entry saying 4 GiB over one cluster costs a cluster, and ends in FR_INT_ERR).
    Result<std::vector<std::uint8_t>> read(std::string_view path);

    // At most `most` bytes of the file from byte `offset` on: fewer at its end, none past it.
    Result<std::vector<std::uint8_t>> read(std::string_view path, std::uint64_t offset, std::size_t most);

    // The file from byte `offset` on, handed to `each` in order in pieces of at most `piece`
    // bytes (one buffer of that size at most, whatever the file's size), until the file ends or
    // `each` returns false. A chain shorter than the entry's size ends the pieces with
    // FR_INT_ERR, after those that were there.
    using Piece = std::function<bool(std::span<const std::uint8_t>)>;
    FRESULT readPieces(std::string_view path, std::uint64_t offset, std::size_t piece, const Piece &each);

    // The largest piece read() and the ranged read() take at once.
    static constexpr std::size_t kReadPiece = 64 * 1024;

    // Creates the file, or replaces what it holds. FR_DENIED when the volume fills up (the
    // file then holds what fitted).
    FRESULT write(std::string_view path, std::span<const std::uint8_t> bytes);
    FRESULT write(std::string_view path, std::string_view text);

    // Adds to the end of the file, creating it when missing. FR_DENIED when the volume fills.
    FRESULT append(std::string_view path, std::span<const std::uint8_t> bytes);

    FRESULT makeDirectory(std::string_view path);

    // Sets the attributes of `mask` (AM_RDO, AM_HID, AM_SYS, AM_ARC) to those in `attr`.
    FRESULT setAttributes(std::string_view path, std::uint8_t attr, std::uint8_t mask);

    // Removes a file or an empty directory.
    FRESULT remove(std::string_view path);

private:
    FRESULT writeAt(std::string_view path, BYTE mode, bool atEnd, std::span<const std::uint8_t> bytes);

    detail::Slot slot_;
};

}  // namespace board::fat
