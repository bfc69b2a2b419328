#pragma once
// The drive table's slots, for ff.cpp. Internal to board/fat.
#include "board/fat/core.hpp"

namespace board::fat::detail {

// The slot of drive `drive`, or nullptr when there is no such drive.
Slot *driveSlot(unsigned drive);

}  // namespace board::fat::detail
