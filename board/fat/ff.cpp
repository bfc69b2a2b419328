// The ff.h calls: drive prefixes and argument checks here, the work in core.cpp.
#include <ff.h>

#include <string_view>

#include "board/fat/drive_table.hpp"
#include "board/fat/core.hpp"

namespace {

using board::fat::detail::driveSlot;
using board::fat::detail::Slot;

// Splits an optional "N:" drive prefix off `path`.
FRESULT splitDrive(const TCHAR *path, BYTE &drive, Slot *&slot, std::string_view &rest)
{
    // Constructing a string_view from a pointer measures the string, so null has to be refused
    // before that.
    if (path == nullptr) {
        return FR_INVALID_DRIVE;
    }
    const std::string_view p(path);
    std::size_t end = 0;
    // The scan ends at the first colon, or at the first space or control byte, so a colon after
    // one of those never makes a prefix. Without the cast, bytes from 0x80 up would be negative
    // where char is signed and would end the scan too.
    while (end < p.size() && p[end] != ':' && static_cast<unsigned char>(p[end]) > ' ') {
        ++end;
    }
    unsigned number = 0;
    // With no colon found, the whole path stays in `rest` and the number stays 0: "SUB/A.TXT"
    // means drive 0.
    rest = p;
    if (end < p.size() && p[end] == ':') {
        const std::string_view prefix = p.substr(0, end);
        // Two digits at most keep the number within 0 to 99, so the cast to BYTE below loses
        // nothing. A bare ":" is refused rather than read as drive 0.
        if (prefix.empty() || prefix.size() > 2) {
            return FR_INVALID_DRIVE;
        }
        for (const char c : prefix) {
            if (c < '0' || c > '9') {
                return FR_INVALID_DRIVE;
            }
            // For "12:" the number goes 0, 1, 12; whether such a drive exists is left to
            // driveSlot().
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        rest = p.substr(end + 1);
    }
    slot = driveSlot(number);
    drive = static_cast<BYTE>(number);
    return slot != nullptr ? FR_OK : FR_INVALID_DRIVE;
}

// FIL and DIR carry a drive number instead of a pointer, so the slot is looked up again on each
// call. A zero-initialised object names drive 0, so finding a slot does not show that the object
// is open.
Slot *slotOf(BYTE drive)
{
    return driveSlot(drive);
}

}  // namespace

extern "C" {

FRESULT f_open(FIL *fp, const TCHAR *path, BYTE mode)
{
    if (fp == nullptr) {
        return FR_INVALID_OBJECT;
    }
    // Cleared before the path is looked at, so that a bad prefix also leaves the file marked as
    // not open.
    fp->id = 0;
    Slot *slot = nullptr;
    BYTE drive = 0;
    std::string_view rest;
    const FRESULT rc = splitDrive(path, drive, slot, rest);
    if (rc != FR_OK) {
        return rc;
    }
    fp->drive = drive;
    return board::fat::detail::openFile(*slot, *fp, rest, mode);
}

FRESULT f_read(FIL *fp, void *buff, UINT btr, UINT *br)
{
    Slot *slot = fp != nullptr ? slotOf(fp->drive) : nullptr;
    if (slot == nullptr) {
        return FR_INVALID_OBJECT;
    }
    // A null buffer is accepted when nothing is to be transferred; the count pointer is needed
    // even then, because it is passed on as a reference.
    if (br == nullptr || (buff == nullptr && btr != 0)) {
        return FR_INVALID_PARAMETER;
    }
    return board::fat::detail::read(*slot, *fp, buff, btr, *br);
}

FRESULT f_write(FIL *fp, const void *buff, UINT btw, UINT *bw)
{
    Slot *slot = fp != nullptr ? slotOf(fp->drive) : nullptr;
    if (slot == nullptr) {
        return FR_INVALID_OBJECT;
    }
    if (bw == nullptr || (buff == nullptr && btw != 0)) {
        return FR_INVALID_PARAMETER;
    }
    return board::fat::detail::write(*slot, *fp, buff, btw, *bw);
}

FRESULT f_lseek(FIL *fp, DWORD ofs)
{
    Slot *slot = fp != nullptr ? slotOf(fp->drive) : nullptr;
    if (slot == nullptr) {
        return FR_INVALID_OBJECT;
    }
    return board::fat::detail::seek(*slot, *fp, ofs);
}

FRESULT f_sync(FIL *fp)
{
    Slot *slot = fp != nullptr ? slotOf(fp->drive) : nullptr;
    if (slot == nullptr) {
        return FR_INVALID_OBJECT;
    }
    return board::fat::detail::sync(*slot, *fp);
}

FRESULT f_close(FIL *fp)
{
    Slot *slot = fp != nullptr ? slotOf(fp->drive) : nullptr;
    if (slot == nullptr) {
        return FR_INVALID_OBJECT;
    }
    return board::fat::detail::close(*slot, *fp);
}

FRESULT f_opendir(DIR *dp, const TCHAR *path)
{
    if (dp == nullptr) {
        return FR_INVALID_OBJECT;
    }
    // As in f_open, a refused path must not leave an earlier id in the object.
    dp->id = 0;
    Slot *slot = nullptr;
    BYTE drive = 0;
    std::string_view rest;
    const FRESULT rc = splitDrive(path, drive, slot, rest);
    if (rc != FR_OK) {
        return rc;
    }
    dp->drive = drive;
    return board::fat::detail::openDir(*slot, *dp, rest);
}

FRESULT f_readdir(DIR *dp, FILINFO *fno)
{
    Slot *slot = dp != nullptr ? slotOf(dp->drive) : nullptr;
    if (slot == nullptr) {
        return FR_INVALID_OBJECT;
    }
    // `fno` goes on unchecked because null is a valid request here: it rewinds the directory.
    return board::fat::detail::readDir(*slot, *dp, fno);
}

FRESULT f_closedir(DIR *dp)
{
    Slot *slot = dp != nullptr ? slotOf(dp->drive) : nullptr;
    if (slot == nullptr) {
        return FR_INVALID_OBJECT;
    }
    return board::fat::detail::closeDir(*slot, *dp);
}

FRESULT f_unlink(const TCHAR *path)
{
    Slot *slot = nullptr;
    BYTE drive = 0;
    std::string_view rest;
    const FRESULT rc = splitDrive(path, drive, slot, rest);
    // The slot may be dereferenced only after FR_OK, the one result for which splitDrive()
    // guarantees it is not null.
    return rc != FR_OK ? rc : board::fat::detail::unlink(*slot, rest);
}

FRESULT f_mkdir(const TCHAR *path)
{
    Slot *slot = nullptr;
    BYTE drive = 0;
    std::string_view rest;
    const FRESULT rc = splitDrive(path, drive, slot, rest);
    return rc != FR_OK ? rc : board::fat::detail::makeDir(*slot, rest);
}

FRESULT f_stat(const TCHAR *path, FILINFO *fno)
{
    Slot *slot = nullptr;
    BYTE drive = 0;
    std::string_view rest;
    const FRESULT rc = splitDrive(path, drive, slot, rest);
    return rc != FR_OK ? rc : board::fat::detail::stat(*slot, rest, fno);
}

}  // extern "C"
