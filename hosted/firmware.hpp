#pragma once
// The firmware of one radio build as the host runs it. Firmware globals exist once per binary,
// so every binary that carries the firmware (an engine of shotlink-sim, a firmware test, an
// explorer, a bench harness) links exactly one build's hosted firmware, shotlink_hosted_<id>
// (firmware/CMakeLists.txt): the firmware, this link, compiled against that build, and the
// host board.
#include "shotlink/radio_builds.hpp"

namespace hosted {

// The radio build linked into this binary: its row of radio-builds.json.
const shotlink::RadioBuild &build();

// The firmware's main (renamed on the host), run as one power-up; first sets the radio of this
// process's board, when it has one, to this build's frames.
void main();

// The firmware's own flag that the radio asked for a test shot.
bool testShotRequested();

}  // namespace hosted
