// The build of this library as the controller runs it: its Cortex-M4F image on the engine of
// board/m4 (hosted/firmware.hpp, namespace image). Apart from firmware.cpp, so that what links
// the host compile alone (the fuzz targets) needs no image engine.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
    // Every volatile access of the firmware's code is a point, as the host engine's
    // instrumentation makes it one: the volatile objects of the firmware's compilation units, as
    // the image's debug information tells them (its locals of automatic storage are none, as
    // the instrumentation leaves out the locals whose address is never taken).
    board::m4::Engine::current()->watchVolatiles([](const board::m4::VolatileRange &v) {
        return std::filesystem::path(v.unit).parent_path().filename() == "firmware";
    });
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

namespace {

int signedVariable(const char *symbol)
{
    const board::m4::Engine *engine = board::m4::Engine::current();
    return engine != nullptr ? static_cast<int>(engine->variable(symbol).value_or(0)) : 0;
}

}  // namespace

bool isCriticalState(const volatile void *address)
{
    // The same variables as the host compile's (hosted/firmware.cpp), by the image's symbols.
    static const char *const kCriticalState[] = {
        "x",           "prev_x",           "xticks",     "wakeupticks", "pulsing",   "spi_slave_ready",
        "test_shot",   "vurozershot_Done", "radio_fail", "spi_busy",    "masterSpi", "sdspiHandle",
        "sd_card_busy"};
    static const board::m4::Engine *cachedFor = nullptr;
    static std::vector<board::m4::Symbol> critical;
    const board::m4::Engine *engine = board::m4::Engine::current();
    const auto at = engine != nullptr ? engine->imageAddress(address) : std::nullopt;
    if (!at) {
        return false;
    }
    if (cachedFor != engine) {
        cachedFor = engine;
        critical.clear();
        for (const char *name : kCriticalState) {
            if (const auto sym = engine->elf().symbol(name)) {
                critical.push_back(*sym);
            }
        }
    }
    return std::any_of(critical.begin(), critical.end(), [&](const board::m4::Symbol &sym) {
        return *at >= sym.address && *at < sym.address + sym.size;
    });
}

int tickCount()
{
    return signedVariable("xticks");
}

Schedule schedule()
{
    return Schedule{signedVariable("x"), signedVariable("prev_x"), signedVariable("wakeupticks"),
                    signedVariable("test_shot") != 0, signedVariable("pulsing") != 0};
}

bool radioTaskWaiting()
{
    board::Board *b = board::Board::find();
    const board::m4::Engine *engine = board::m4::Engine::current();
    if (b == nullptr || engine == nullptr) {
        return false;
    }
    const std::uint32_t handle = engine->variable("radioTransferHandle").value_or(0);
    const auto *radioTask = engine->task(handle);
    const auto event = engine->elf().symbol("vUrozerEvent");
    return radioTask != nullptr && event && b->cpu().isBlocked(radioTask) &&
           engine->waitsAt(event->address, handle);
}

}  // namespace hosted::image
