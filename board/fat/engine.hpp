#pragma once
// The FAT engine behind both faces of the volume (the ff.h calls and board::fat::Volume).
// Internal to board/fat.
//
// A Core is one volume slot: the device it sits on and its mounted state. A Core lives in
// static storage (the drive table) or inside a Volume, and is never freed while a call on it is
// in flight. Every sector access may be a preemption point during which the slot is detached
// (or detached and attached again): each call remembers the device and epoch it started with,
// checks them after every access and gives up without touching the slot once they changed.
#include <cstdint>
#include <string_view>

#include <ff.h>

#include "board/fat/sector_device.hpp"

namespace board::fat::detail {

struct Core {
    SectorDevice *device = nullptr;  // null while detached
    std::uint32_t epoch = 0;         // changes at every attach and detach
    bool busy = false;               // a call is in flight
    std::uint32_t busyEpoch = 0;     // the epoch that call started in
    FATFS fs{};
};

// Puts `device` under the slot. Forgets any earlier mount; the next call mounts.
void attach(Core &core, SectorDevice &device);

// Leaves the slot empty. Objects opened on it become invalid. Safe from an interrupt, also in
// the middle of a call on the slot.
void detach(Core &core);

// Forgets the mount, so that the next call reads the volume afresh.
void forget(Core &core);

// Checks the medium and mounts it if it is not mounted yet.
FRESULT mount(Core &core);

// Path calls. `path` carries no drive prefix.
FRESULT openFile(Core &core, FIL &fp, std::string_view path, BYTE mode);
FRESULT openDir(Core &core, DIR &dp, std::string_view path);
FRESULT unlink(Core &core, std::string_view path);
FRESULT makeDir(Core &core, std::string_view path);
FRESULT stat(Core &core, std::string_view path, FILINFO *fno);

// Object calls; `fp` / `dp` must have been opened on `core` (otherwise FR_INVALID_OBJECT).
FRESULT read(Core &core, FIL &fp, void *buff, UINT btr, UINT &br);
FRESULT write(Core &core, FIL &fp, const void *buff, UINT btw, UINT &bw);
FRESULT seek(Core &core, FIL &fp, DWORD ofs);
FRESULT sync(Core &core, FIL &fp);
FRESULT close(Core &core, FIL &fp);
FRESULT readDir(Core &core, DIR &dp, FILINFO *fno);
FRESULT closeDir(Core &core, DIR &dp);

// The time stamp written into entries that are created or modified (FAT date << 16 | time).
std::uint32_t fatTime();

}  // namespace board::fat::detail
