#pragma once
// The tick source: the periodic tick that drives the shot timer through the watchdog.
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
    TickSource(kernel::Cpu &cpu, drivers::Watchdog &watchdog, costs::Nanos period);
    costs::Nanos period() const { return period_; }

private:
    void next();

    kernel::Cpu &cpu_;
    drivers::Watchdog &watchdog_;
    costs::Nanos period_;
    costs::Nanos due_ = 0;
};

}  // namespace board::devices
