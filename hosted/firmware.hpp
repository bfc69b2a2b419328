#pragma once
// The firmware of one radio build as the host runs it. Firmware globals exist once per binary,
// so every binary that carries the firmware (an engine of shotlink-sim, a firmware test, an
// explorer, a bench harness) links exactly one build's hosted firmware, shotlink_hosted_<id>
// (firmware/CMakeLists.txt): the firmware, this link, compiled against that build, and the
// host board.
#include <filesystem>

#include "shotlink/radio_builds.hpp"

namespace hosted {

// The radio build linked into this binary: its row of radio-builds.json.
const shotlink::RadioBuild &build();

// The firmware's main (renamed on the host), run as one power-up. A board whose radio was made with
// another build's decoder (board::Config::radioDecoder) is a fatal error.
void main();

// The firmware's own flag that the radio asked for a test shot.
bool testShotRequested();

// The shot timer's count lies in the window in which the full build cuts a transfer off (never,
// in the other builds).
bool inCutOffWindow();

// What the interleaving explorer watches of the firmware (tools/explore):
// whether `address` is state the firmware's critical sections guard: the shot timer's counters,
// the flags the notification handlers and the shot timer share, the link and card handles of the
// close paths (hosted/firmware.cpp lists them);
bool isCriticalState(const volatile void *address);
// the shot timer's tick count, xticks;
int tickCount();
// the schedule's counts (x, prev_x, wakeupticks) and the flags that decide what a completion does
// to them (test_shot, pulsing);
struct Schedule {
    int x = 0;
    int prevX = 0;
    int wakeupTicks = 0;
    bool testShot = false;
    bool pulsing = false;
};
Schedule schedule();
// and whether the radio task is blocked at its wait on the pulser event, on this process's board.
bool radioTaskWaiting();

// The same build as the controller runs it: its Cortex-M4F image, run instruction by instruction
// by the engine of board/m4 (shotlink-sim --cpu m4).
namespace image {
// The image the Cortex-M4F build of this tree made of this build (build/arm/image).
std::filesystem::path defaultPath();
// The power-up on the image: sets the radio of this process's board to this build's frames,
// then runs the image on this process's engine (board::m4::Engine) from reset.
void main();
// What the ledger reads of the firmware, as testShotRequested() and inCutOffWindow() above, from
// the image's memory.
bool testShotRequested();
bool inCutOffWindow();
// What the explorer watches, as isCriticalState(), tickCount(), schedule() and radioTaskWaiting()
// above, from the image's memory and the engine's tasks.
bool isCriticalState(const volatile void *address);
int tickCount();
Schedule schedule();
bool radioTaskWaiting();
}  // namespace image

}  // namespace hosted
