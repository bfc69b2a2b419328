#pragma once
// The firmware's main as the host builds it (compiled with main=shotlink_main). Declared once,
// here, and compiled into the firmware's own sources as well (firmware/CMakeLists.txt), so that
// this declaration cannot drift from the definition.
int shotlink_main();

#include <ti/sysbios/knl/Task.h>

// The radio task, which the firmware's main creates and no header of the firmware declares.
extern Task_Handle radioTransferHandle;
