#pragma once
// Every cost the host board charges in virtual time, in one place. Firmware code between two
// platform calls takes no time; each platform call charges its cost here and is a preemption
// point. Values are chosen to be plausible for a 48 MHz MSP432 with a 1 MHz SPI link and an
// SD card on SPI; they shape traces, not correctness.
#include <cstdint>

namespace board::costs {

using Nanos = std::uint64_t;

inline constexpr Nanos kMicro = 1'000;
inline constexpr Nanos kMilli = 1'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;

// Kernel and runtime calls.
inline constexpr Nanos kKernelCall = 2 * kMicro;     // Event_post/pend, Task_create, Hwi_*
inline constexpr Nanos kConsoleCall = 20 * kMicro;   // System_printf, System_flush
inline constexpr Nanos kSecondsCall = 1 * kMicro;    // Seconds_get/set, time()

// Drivers.
inline constexpr Nanos kGpioAccess = 1 * kMicro;     // GPIO_read, GPIO_write, GPIO_toggle
inline constexpr Nanos kDriverCall = 5 * kMicro;     // *_init, *_open, *_close, Watchdog_clear
inline constexpr std::uint32_t kSpiDefaultBitRate = 1'000'000;  // SPI_Params_init default

// SD card on its own SPI bus.
inline constexpr Nanos kSdMount = 2 * kMilli;        // card init and reading the boot sector
inline constexpr Nanos kSdSectorRead = 600 * kMicro;
inline constexpr Nanos kSdSectorWrite = 1'200 * kMicro;

// Outside world.
inline constexpr Nanos kTickPeriod = 1 * kSecond;    // the shot-timer tick
inline constexpr Nanos kPulserShotDuration = 3 * kSecond;  // fire edge to shot file due
inline constexpr Nanos kPulserDonePulse = 10 * kMicro;     // width of the completion pulse
inline constexpr Nanos kPulserCardRetry = 1 * kMilli;      // pulser's wait while the card is held
inline constexpr Nanos kRadioReadyPulse = 10 * kMicro;      // width of the radio's ready signal
// A transfer the radio has heard nothing of for this long (while not busy itself) is over: the
// radio takes guarded frames again. Far above the gap between two packets (one card access).
inline constexpr Nanos kRadioSessionTimeout = 100 * kMilli;

}  // namespace board::costs
