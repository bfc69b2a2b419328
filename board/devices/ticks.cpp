#include "board/devices/ticks.hpp"

#include "board/drivers/watchdog.hpp"
#include "board/kernel/cpu.hpp"

namespace board::devices {

TickSource::TickSource(kernel::Cpu &cpu, drivers::Watchdog &watchdog, costs::Nanos period)
    : cpu_(cpu), watchdog_(watchdog), period_(period)
{
    if (period_ > 0) {
        next();
    }
}

void TickSource::next()
{
    due_ += period_;
    cpu_.schedule(due_, [this] {
        watchdog_.tick();
        next();
    });
}

}  // namespace board::devices
