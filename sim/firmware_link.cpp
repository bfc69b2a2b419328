/*
 * Gives the engine plain functions over the firmware's entry point and globals, with RADIO_BUILD
 * settling at compile time which answers they give.
 */
#include "sim/firmware_link.hpp"

#include "Radio.h"
#include "watchdog.h"

int shotlink_main();

namespace sim::firmware {

const char *build()
{
#if RADIO_BUILD == RADIO_BUILD_FULL
    return "full";
#elif RADIO_BUILD == RADIO_BUILD_LEAN
    return "lean";
#else
    return "fixed-frame";
#endif
}

void main()
{
    shotlink_main();
}

bool testShotRequested()
{
    return test_shot != 0;
}

bool inCutOffWindow()
{
#if RADIO_BUILD == RADIO_BUILD_FULL
    // One read, so both bounds test the same value.
    const int ticks = x;
    return ticks > CUT_OFF_ABOVE && ticks < CUT_OFF_BELOW;
#else
    return false;
#endif
}

}  // namespace sim::firmware
