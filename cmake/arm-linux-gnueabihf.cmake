# The host board and shotlink-sim built for 32-bit ARM Linux (Debian's arm-linux-gnueabihf
# cross compiler) and run under qemu-arm. A run there must write what the x86-64 build writes,
# byte for byte: that is how we know that neither the firmware nor the board leans on a 64-bit
# `long`, an unsigned `char` or a little detail of the host. scripts/arm-linux-compare runs it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(SHOTLINK_ARM_LINUX_SYSROOT /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH ${SHOTLINK_ARM_LINUX_SYSROOT})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${SHOTLINK_ARM_LINUX_SYSROOT})

# CLI11 and nlohmann-json are header-only and installed once for every architecture under
# /usr/include. That directory is searched after the cross compiler's own system headers, so
# that nothing of the x86-64 C library shadows the ARM one; being a compiler search directory,
# CMake also leaves it out of the packages' include flags.
set(CMAKE_C_FLAGS_INIT "-idirafter /usr/include")
set(CMAKE_CXX_FLAGS_INIT "-idirafter /usr/include")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The header-only packages' configuration files are architecture-independent.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
