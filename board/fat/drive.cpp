#include "board/fat/drive.hpp"

#include <utility>

#include "board/fat/core.hpp"
#include "board/fat/drive_table.hpp"

namespace board::fat {

namespace {

// Static and constant-initialised: a handler may detach during any call, and the slot must
// still be there when that call resumes.
constinit detail::Slot g_drives[kDriveCount];

FatClock &clock()
{
    static FatClock c;
    return c;
}

}  // namespace

detail::Slot *detail::driveSlot(unsigned drive)
{
    return drive < kDriveCount ? &g_drives[drive] : nullptr;
}

bool attachDrive(unsigned drive, SectorDevice &device)
{
    detail::Slot *slot = detail::driveSlot(drive);
    if (slot == nullptr || slot->device != nullptr) {
        return false;
    }
    detail::attach(*slot, device);
    return true;
}

bool detachDrive(unsigned drive)
{
    detail::Slot *slot = detail::driveSlot(drive);
    if (slot == nullptr || slot->device == nullptr) {
        return false;
    }
    detail::detach(*slot);
    return true;
}

bool driveAttached(unsigned drive)
{
    const detail::Slot *slot = detail::driveSlot(drive);
    return slot != nullptr && slot->device != nullptr;
}

void setClock(FatClock c)
{
    clock() = std::move(c);
}

std::uint32_t detail::fatTime()
{
    const FatClock &c = clock();
    return c ? c() : kDefaultFatTime;
}

}  // namespace board::fat
