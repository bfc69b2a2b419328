#include "board/fat/drive.hpp"

#include <utility>

#include "board/fat/engine.hpp"
#include "board/fat/drive_table.hpp"

namespace board::fat {

namespace {

// Static and constant-initialised: a handler may detach during any call, and the slot must
// still be there when that call resumes.
constinit detail::Core g_drives[kDriveCount];

FatClock &clock()
{
    static FatClock c;
    return c;
}

}  // namespace

detail::Core *detail::driveSlot(unsigned drive)
{
    return drive < kDriveCount ? &g_drives[drive] : nullptr;
}

bool attachDrive(unsigned drive, SectorDevice &device)
{
    detail::Core *core = detail::driveSlot(drive);
    if (core == nullptr || core->device != nullptr) {
        return false;
    }
    detail::attach(*core, device);
    return true;
}

bool detachDrive(unsigned drive)
{
    detail::Core *core = detail::driveSlot(drive);
    if (core == nullptr || core->device == nullptr) {
        return false;
    }
    detail::detach(*core);
    return true;
}

bool driveAttached(unsigned drive)
{
    const detail::Core *core = detail::driveSlot(drive);
    return core != nullptr && core->device != nullptr;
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
