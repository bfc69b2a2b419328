#pragma once
// What the engine needs of the firmware it carries. Firmware globals exist once per binary, so
// each radio build has an engine binary of its own; this is the only part of the engine compiled
// once per build (firmware_link.cpp), against that build's firmware.
namespace sim::firmware {

// "full", "lean" or "fixed-frame": the radio build linked into this binary.
const char *build();

// The firmware's main (renamed on the host), run as one power-up.
void main();

// The firmware's own flag that the radio asked for a test shot; read when a shot starts, to
// count test shots.
bool testShotRequested();

// The shot timer's count lies in the window in which the full build cuts a transfer off (never,
// in the other builds); read when the link closes.
bool inCutOffWindow();

}  // namespace sim::firmware
