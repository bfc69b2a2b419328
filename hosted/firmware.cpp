#include "hosted/firmware.hpp"

#include "Radio.h"
#include "board/board.hpp"
#include "hosted/firmware_main.hpp"
#include "shotlink/radio_build_numbers.hpp"

namespace hosted {

namespace {
static_assert(shotlink::hasRadioBuild(RADIO_BUILD), "RADIO_BUILD is no build of radio-builds.json");
constexpr const shotlink::RadioBuild &kBuild =
    shotlink::kRadioBuilds[shotlink::radioBuildIndex(RADIO_BUILD)];
}  // namespace

const shotlink::RadioBuild &build()
{
    return kBuild;
}

void main()
{
    if (board::Board *b = board::Board::find()) {
        b->radio().setProtocol(kBuild.decoder);
    }
    shotlink_main();
}

bool testShotRequested()
{
    return test_shot != 0;
}

}  // namespace hosted
