#pragma once
// The tick source: the periodic tick that drives the shot timer through the watchdog. The
// first tick comes one period after power-up; a tick while the watchdog is not open as a
// periodic interrupt is counted and has no effect.
#include <cstdint>

#include "board/costs.hpp"

namespace board::kernel {
class Cpu;
}
namespace board::drivers {
class Watchdog;
}

namespace board::devices {

class TickSource {
public:
    // A period of 0 gives no ticks at all.
    TickSource(kernel::Cpu &cpu, drivers::Watchdog &watchdog, costs::Nanos period);

    // ---- control face
    costs::Nanos period() const { return period_; }
    // From now on, one tick every `period` from the last tick (or from now, when that instant
    // has passed); 0 stops the ticks.
    void setPeriod(costs::Nanos period);
    // Ticks given so far.
    std::uint64_t count() const { return count_; }

private:
    void scheduleNext(costs::Nanos at);

    kernel::Cpu &cpu_;
    drivers::Watchdog &watchdog_;
    costs::Nanos period_;
    costs::Nanos last_ = 0;      // the last tick (power-up before the first)
    std::uint64_t pending_ = 0;  // the scheduled tick's event, 0 when none
    std::uint64_t count_ = 0;
};

}  // namespace board::devices
