#include "sim/firmware_link.hpp"

#include "Radio.h"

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

}  // namespace sim::firmware
