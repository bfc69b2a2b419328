#pragma once
// The firmware's main as the host builds it (compiled with main=shotlink_main). Declared once,
// here, and compiled into the firmware's own sources as well (firmware/CMakeLists.txt), so that
// this declaration cannot drift from the definition.
int shotlink_main();
