#pragma once
// The drive table behind ff.h: which sector device is FatFs drive N. The host SD-card driver
// attaches the card when the firmware opens it and detaches it when the firmware closes it.
//
// - Mounting is lazy: the first ff.h call that names a path after an attach reads the volume.
// - Nothing is cached across a detach: what another writer put on the medium between two
//   attachments is seen by the next mount.
// - Every mount has its own id; a FIL or DIR opened on an earlier mount gives FR_INVALID_OBJECT.
// - The drive table is static storage and is never freed, so a detach from an interrupt handler
//   in the middle of an ff.h call is safe: that call fails with FR_DISK_ERR at its next sector
//   access and touches the drive no more.
#include <cstdint>
#include <functional>

#include "board/fat/sector_device.hpp"

namespace board::fat {

inline constexpr unsigned kDriveCount = 1;  // only drive 0, "0:"

// Makes `device` drive `drive`. False (and no change) for a drive number that does not exist or
// a drive that is already attached.
// `device` must outlive the attachment and any ff.h call in flight on it.
// May be called from an interrupt.
bool attachDrive(unsigned drive, SectorDevice &device);

// Leaves drive `drive` empty; ff.h calls on it give FR_NOT_ENABLED until the next attach.
// False when nothing was attached.
// May be called from an interrupt, also during an ff.h call.
bool detachDrive(unsigned drive);

bool driveAttached(unsigned drive);

// Packs a calendar time as a directory entry holds it (date << 16 | time; two-second
// resolution, years 1980-2107).
constexpr std::uint32_t fatTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                unsigned second)
{
    return (std::uint32_t{year - 1980} << 25) | (std::uint32_t{month} << 21) | (std::uint32_t{day} << 16) |
           (std::uint32_t{hour} << 11) | (std::uint32_t{minute} << 5) | (std::uint32_t{second} / 2);
}

// The FAT time stamp for entries written from now on, by ff.h and by Volume alike. The default
// clock (also what an empty FatClock restores) always gives kDefaultFatTime, so that images come
// out the same on every run.
using FatClock = std::function<std::uint32_t()>;
inline constexpr std::uint32_t kDefaultFatTime = fatTime(2024, 1, 1, 0, 0, 0);
void setClock(FatClock clock);

}  // namespace board::fat
