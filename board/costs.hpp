#pragma once
// Every cost the host board charges in virtual time, in one place. Each platform call charges its
// cost here, and the firmware's own code the controller's cycles (below). Values are chosen to be
// plausible for a 48 MHz MSP432 with a 1 MHz SPI link and an SD card on SPI; docs/timing.md
// derives the CPU's from the Cortex-M4F build of the firmware.
#include <cstdint>

namespace board::costs {

using Nanos = std::uint64_t;

inline constexpr Nanos kMicro = 1'000;
inline constexpr Nanos kMilli = 1'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;

// The controller's CPU. The firmware's own code charges time through the compiler's
// instrumentation of its objects (board/kernel/access.cpp): kVolatileAccess for each volatile
// access, and kSilentBlock for each basic block that makes none (a block the thread
// instrumentation cannot see into: a delay loop on a volatile local, whose address is never
// taken, is one block an iteration). The firmware objects of the host board are built at -O1,
// where GCC lays out the same blocks for x86-64 and 32-bit ARM (tests/target checks the objects
// of both builds), and volatile accesses are the source's on every build: both hosts charge the
// same time.
// Calibration (docs/timing.md, scripts/calibrate-costs): the two figures are fitted to the
// firmware's Cortex-M4F image run on the board (--cpu m4), event by event over every example,
// reference scenario and default day of every build. The byte delay (a counter in static
// storage: three volatile accesses an iteration on the host) is 17 cycles an iteration on every
// build's image (the loaded counter tested by CBNZ); the fitted access, over all of the events,
// lies a little below its third. A
// silent block keeps the end-of-event delay's 18 cycles (its local counter: the same nine
// instructions on every build's image), though ordinary code's blocks are shorter on the image
// (the checksum's bit step, 8 cycles): one figure for every block cannot give both.
inline constexpr std::uint64_t kCpuClockHz = 48'000'000;
#if defined(SHOTLINK_PROBE_VOLATILE_ACCESS_NS) && defined(SHOTLINK_PROBE_SILENT_BLOCK_NS)
// The calibration's probe builds only (scripts/calibrate-costs, build directories of their own):
// the host engine with other figures, to learn how many accesses and blocks an event holds.
inline constexpr Nanos kVolatileAccess = SHOTLINK_PROBE_VOLATILE_ACCESS_NS;
inline constexpr Nanos kSilentBlock = SHOTLINK_PROBE_SILENT_BLOCK_NS;
#else
// scripts/calibrate-costs writes this block from the image's figures (docs/timing.md).
// calibrate-costs: begin
inline constexpr Nanos kVolatileAccess = 117;  // 5.62 cycles
inline constexpr Nanos kSilentBlock = 375;     // 18.00 cycles
                                               // calibrate-costs: end
#endif
// Firmware that runs this long with no platform call while no interrupt can reach it (masked,
// or before the kernel starts) can never be woken: the run ends as stalled.
inline constexpr Nanos kStallWithoutInterrupts = 1 * kSecond;

// Kernel and runtime calls.
inline constexpr Nanos kKernelCall = 2 * kMicro;    // Event_post/pend, Task_create, Hwi_*
inline constexpr Nanos kConsoleCall = 20 * kMicro;  // System_printf, System_flush
inline constexpr Nanos kSecondsCall = 1 * kMicro;   // Seconds_get/set, time()

// Drivers.
inline constexpr Nanos kGpioAccess = 1 * kMicro;                // GPIO_read, GPIO_write, GPIO_toggle
inline constexpr Nanos kDriverCall = 5 * kMicro;                // *_init, *_open, *_close, Watchdog_clear
inline constexpr std::uint32_t kSpiDefaultBitRate = 1'000'000;  // SPI_Params_init default

// SD card on its own SPI bus.
inline constexpr Nanos kSdMount = 2 * kMilli;  // card init and reading the boot sector
inline constexpr Nanos kSdSectorRead = 600 * kMicro;
inline constexpr Nanos kSdSectorWrite = 1'200 * kMicro;

// Outside world.
inline constexpr Nanos kTickPeriod = 1 * kSecond;          // the shot-timer tick
inline constexpr Nanos kPulserShotDuration = 3 * kSecond;  // fire edge to shot file due
inline constexpr Nanos kPulserDonePulse = 10 * kMicro;     // width of the completion pulse
inline constexpr Nanos kPulserCardRetry = 1 * kMilli;      // pulser's wait while the card is held
inline constexpr Nanos kRadioReadyPulse = 10 * kMicro;     // width of the radio's ready signal
// A transfer the radio has heard nothing of for this long (while not busy itself) is over: the
// radio takes guarded frames again. Far above the gap between two packets (one card access).
inline constexpr Nanos kRadioSessionTimeout = 100 * kMilli;

}  // namespace board::costs
