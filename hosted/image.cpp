// The build of this library as the controller runs it: its Cortex-M4F image on the engine of
// board/m4 (hosted/firmware.hpp, namespace image). Apart from firmware.cpp, so that what links
// the host compile alone (the fuzz targets) needs no image engine.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Radio.h"
#include "board/board.hpp"
#include "board/m4/engine.hpp"
#include "hosted/firmware.hpp"

namespace hosted::image {

std::filesystem::path defaultPath()
{
    return std::filesystem::path(SHOTLINK_IMAGE_DIR) /
           ("shotlink-image-" + std::string(build().name) + ".elf");
}

void main()
{
    // The board's radio decodes this build's frames (its maker gave it hosted::build().decoder()).
    board::Board *b = board::Board::find();
    if (b != nullptr && b->radio().decoder() != nullptr && b->radio().decoder() != &build().decoder()) {
        std::fprintf(stderr, "hosted: the board's radio decodes another build's frames than the %s build's\n",
                     std::string(build().name).c_str());
        std::abort();
    }
    board::m4::Engine::main();
}

bool testShotRequested()
{
    const board::m4::Engine *engine = board::m4::Engine::current();
    return engine != nullptr && engine->variable("test_shot").value_or(0) != 0;
}

bool inCutOffWindow()
{
#if RADIO_BUILD == RADIO_BUILD_FULL
    const board::m4::Engine *engine = board::m4::Engine::current();
    const int ticks = engine != nullptr ? static_cast<int>(engine->variable("x").value_or(0)) : 0;
    return ticks > CUT_OFF_ABOVE && ticks < CUT_OFF_BELOW;
#else
    return false;
#endif
}

}  // namespace hosted::image
