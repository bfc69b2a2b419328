#pragma once
// The one seam between the FAT volume and what holds its sectors: read a sector, write a
// sector, ask the status. Sectors are 512 bytes and numbered from the start of the medium.
#include <cstddef>
#include <cstdint>
#include <span>

namespace board::fat {

inline constexpr std::size_t kSectorSize = 512;

using Sector = std::span<std::uint8_t, kSectorSize>;
using ConstSector = std::span<const std::uint8_t, kSectorSize>;

// Status bits, as a disk reports them.
using DiskStatus = std::uint8_t;
inline constexpr DiskStatus kStatusNotInitialised = 0x01;
inline constexpr DiskStatus kStatusNoDisk = 0x02;
inline constexpr DiskStatus kStatusWriteProtected = 0x04;

enum class DiskResult : std::uint8_t {
    ok,
    error,           // the sector could not be transferred
    writeProtected,  // a write on a protected medium
    notReady,        // no medium
};

class SectorDevice {
public:
    virtual ~SectorDevice() = default;

    // Current status bits; cheap, no side effects.
    virtual DiskStatus status() = 0;

    // Reads sector `lba` into `out`. On failure `out` may hold anything.
    // May be a preemption point: anything, including a detach of the drive, can happen during it.
    virtual DiskResult read(std::uint32_t lba, Sector out) = 0;

    // Writes `in` to sector `lba`.
    // May be a preemption point, as read().
    virtual DiskResult write(std::uint32_t lba, ConstSector in) = 0;
};

}  // namespace board::fat
