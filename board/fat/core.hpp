#pragma once
// The FAT core behind both faces of the volume (the ff.h calls and board::fat::Volume).
// Internal to board/fat.
//
// A Slot is where one volume sits: its device and its mounted state. A Slot lives in
// static storage (the drive table) or inside a Volume, and is never freed while a call on it is
// in flight. Every sector access may be a preemption point during which the slot is detached
// (or detached and attached again): each call remembers the device and epoch it started with,
// checks them after every access and gives up without touching the slot once they changed.
#include <cstdint>
#include <string_view>

#include <ff.h>

#include "board/fat/sector_device.hpp"

namespace board::fat::detail {

struct Slot {
    SectorDevice *device = nullptr;  // null while detached
    std::uint32_t epoch = 0;         // changes at every attach and detach
    bool busy = false;               // a call is in flight
    std::uint32_t busyEpoch = 0;     // the epoch that call started in
    FATFS fs{};
};

// Puts `device` under the slot. Forgets any earlier mount; the next call mounts.
void attach(Slot &slot, SectorDevice &device);

// Leaves the slot empty. Objects opened on it become invalid. Safe from an interrupt, also in
// the middle of a call on the slot.
void detach(Slot &slot);

// Forgets the mount, so that the next call reads the volume afresh.
void forget(Slot &slot);

// Checks the medium and mounts it if it is not mounted yet.
FRESULT mount(Slot &slot);

// Path calls. `path` carries no drive prefix.
FRESULT openFile(Slot &slot, FIL &fp, std::string_view path, BYTE mode);
FRESULT openDir(Slot &slot, DIR &dp, std::string_view path);
FRESULT unlink(Slot &slot, std::string_view path);
FRESULT makeDir(Slot &slot, std::string_view path);
FRESULT stat(Slot &slot, std::string_view path, FILINFO *fno);
// Sets the attributes of `mask` (of AM_RDO, AM_HID, AM_SYS, AM_ARC) to those in `attr`, as
// f_chmod does.
FRESULT setAttributes(Slot &slot, std::string_view path, BYTE attr, BYTE mask);

// Object calls; `fp` / `dp` must have been opened on `slot` (otherwise FR_INVALID_OBJECT).
FRESULT read(Slot &slot, FIL &fp, void *buff, UINT btr, UINT &br);
FRESULT write(Slot &slot, FIL &fp, const void *buff, UINT btw, UINT &bw);
FRESULT seek(Slot &slot, FIL &fp, DWORD ofs);
FRESULT sync(Slot &slot, FIL &fp);
FRESULT close(Slot &slot, FIL &fp);
FRESULT readDir(Slot &slot, DIR &dp, FILINFO *fno);
FRESULT closeDir(Slot &slot, DIR &dp);

// The time stamp written into entries that are created or modified (FAT date << 16 | time).
std::uint32_t fatTime();

}  // namespace board::fat::detail
