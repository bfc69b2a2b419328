#pragma once
// What the engine needs of the firmware it carries: the hosted firmware of one radio build
// (hosted/firmware.hpp), which each engine binary links once (shotlink-sim-<build>). The engine
// itself is built once and reaches the firmware only through here.
#include "hosted/firmware.hpp"

namespace sim::firmware {

// "full", "lean", ...: the radio build linked into this binary.
inline const char *build()
{
    return hosted::build().name.data();
}

// The firmware's main (renamed on the host), run as one power-up.
inline void main()
{
    hosted::main();
}

// The firmware's own flag that the radio asked for a test shot; read when a shot starts, to
// count test shots.
inline bool testShotRequested()
{
    return hosted::testShotRequested();
}

}  // namespace sim::firmware
