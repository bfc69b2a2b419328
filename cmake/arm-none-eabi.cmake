# The Cortex-M4F of the MSP432P401R: the firmware's objects compiled as they are for the board,
# against the vendor APIs that board/include declares and nothing else (no host code). Only
# objects are built; there is no link (TI-RTOS, the TI Drivers and FatFs are not part of this
# tree). The stack-usage (.su) and call-graph (.ci) files beside each object feed
# scripts/footprint.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR cortex-m4)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_AR arm-none-eabi-ar)
set(CMAKE_RANLIB arm-none-eabi-ranlib)
set(CMAKE_SIZE arm-none-eabi-size)
set(CMAKE_NM arm-none-eabi-nm)

# The compiler cannot link a program without a board's start-up code: probe with a library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(SHOTLINK_TARGET_CPU_FLAGS "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard")
# -Os as on the board; the arm preset's MinSizeRel keeps it, and docs/footprint.md is for -Os.
set(SHOTLINK_TARGET_FLAGS
    "${SHOTLINK_TARGET_CPU_FLAGS} -Os -ffunction-sections -fdata-sections -fstack-usage -fcallgraph-info=su")
set(CMAKE_C_FLAGS_INIT "${SHOTLINK_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${SHOTLINK_TARGET_FLAGS} -fno-exceptions -fno-rtti")
# The assembly of the firmware's image (board/m4/image) and of the engine's test probes.
set(CMAKE_ASM_FLAGS_INIT "${SHOTLINK_TARGET_CPU_FLAGS}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
