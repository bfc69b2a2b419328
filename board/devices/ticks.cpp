/*
 * Keeps one tick event scheduled on the virtual CPU; each tick counts itself, drives the watchdog
 * and schedules its successor.
 */
#include "board/devices/ticks.hpp"

#include <algorithm>

#include "board/drivers/watchdog.hpp"
#include "board/kernel/cpu.hpp"

namespace board::devices {

TickSource::TickSource(kernel::Cpu &cpu, drivers::Watchdog &watchdog, costs::Nanos period)
    : cpu_(cpu), watchdog_(watchdog), period_(period)
{
    if (period_ > 0) {
        scheduleNext(period_);
    }
}

void TickSource::setPeriod(costs::Nanos period)
{
    period_ = period;
    if (pending_ != 0) {
        cpu_.cancel(pending_);
        pending_ = 0;
    }
    if (period_ > 0) {
        // Last tick at 100, new period 30, now 150: 130 has passed, so the tick comes at 150.
        scheduleNext(std::max(last_ + period_, cpu_.now()));
    }
}

void TickSource::scheduleNext(costs::Nanos at)
{
    pending_ = cpu_.schedule(at, [this, at] {
        pending_ = 0;
        last_ = at;
        ++count_;
        watchdog_.tick();
        // Counted from `at`, so delays do not accumulate.
        scheduleNext(at + period_);
    });
}

}  // namespace board::devices
