/*
 * Runs the firmware compiled into this binary and lets host tools look at its state. The entry
 * point compares the board's decoder with this build's before handing control to the firmware. The
 * other functions read the firmware's globals directly and change none of them, so their answers
 * hold only for the moment of the call.
 */
#include "hosted/firmware.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "MSAG.h"
#include "Radio.h"
#include "SDCardReader.h"
#include "watchdog.h"
#include "board/board.hpp"
#include "hosted/firmware_main.hpp"
#include "shotlink/radio_build_numbers.hpp"

namespace hosted {

namespace {
// Checked at compile time, so the index lookup below starts from a listed build.
static_assert(shotlink::hasRadioBuild(RADIO_BUILD), "RADIO_BUILD is no build of radio-builds.json");
constexpr const shotlink::RadioBuild &kBuild = shotlink::kRadioBuilds[shotlink::radioBuildIndex(RADIO_BUILD)];
}  // namespace

const shotlink::RadioBuild &build()
{
    return kBuild;
}

void main()
{
    // The board's radio decodes this build's frames (its maker gave it hosted::build().decoder()).
    board::Board *b = board::Board::find();
    // Decoders are compared by address, not content; with no board, or a radio without a decoder,
    // the firmware starts unchecked.
    if (b != nullptr && b->radio().decoder() != nullptr && b->radio().decoder() != &kBuild.decoder()) {
        std::fprintf(stderr, "hosted: the board's radio decodes another build's frames than the %s build's\n",
                     std::string(kBuild.name).c_str());
        std::abort();
    }
    shotlink_main();
}

bool testShotRequested()
{
    return test_shot != 0;
}

bool inCutOffWindow()
{
#if RADIO_BUILD == RADIO_BUILD_FULL
    // One read of the volatile count, so both bounds, themselves outside the window, test the same
    // tick.
    const int ticks = x;
    return ticks > CUT_OFF_ABOVE && ticks < CUT_OFF_BELOW;
#else
    return false;
#endif
}

bool isCriticalState(const volatile void *address)
{
    // The shot timer's counters; the flags the notification handlers and the shot timer share;
    // the link and card handles of the close paths.
    static const volatile void *const kCriticalState[] = {
        &x,           &prev_x,           &xticks,     &wakeupticks, &pulsing,   &spi_slave_ready,
        &test_shot,   &vurozershot_Done, &radio_fail, &spi_busy,    &masterSpi, &sdspiHandle,
        &sd_card_busy};
    // Matches only a variable's starting address; a pointer further inside one gives false.
    return std::find(std::begin(kCriticalState), std::end(kCriticalState), address) !=
           std::end(kCriticalState);
}

int tickCount()
{
    return xticks;
}

Schedule schedule()
{
    return Schedule{x, prev_x, wakeupticks, test_shot != 0, pulsing != 0};
}

bool radioTaskWaiting()
{
    board::Board *b = board::Board::find();
    // Null gives false. Being blocked is not enough, since the task could be waiting elsewhere, so
    // the event must also name it as waiter.
    auto *radioTask = reinterpret_cast<board::kernel::Cpu::Task *>(radioTransferHandle);
    return b != nullptr && radioTask != nullptr && b->cpu().isBlocked(radioTask) &&
           vUrozerEvent.waiter == static_cast<void *>(radioTask);
}

}  // namespace hosted
