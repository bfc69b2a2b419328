#pragma once
// A FAT volume for host code (the pulser, tests, tools): whole-file reads and writes, listings,
// directories. Same core (core.hpp), same semantics and result codes as ff.h, on a sector device of its
// own rather than a drive.
//
// Each call mounts afresh and leaves nothing cached, so it sees whatever others wrote to the
// medium before it, and others see all it wrote once it returns.
// Not for use from firmware context; not thread-safe.
#include <cstdint>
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

    // The whole file.
    Result<std::vector<std::uint8_t>> read(std::string_view path);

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
