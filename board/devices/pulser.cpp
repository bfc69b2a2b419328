#include "board/devices/pulser.hpp"

#include "board/drivers/gpio.hpp"
#include "board/kernel/cpu.hpp"

namespace board::devices {

namespace {
constexpr costs::Nanos kDonePulse = 10 * costs::kMicro;
}

Pulser::Pulser(kernel::Cpu &cpu, drivers::Gpio &gpio, PulserLines lines)
    : cpu_(cpu), gpio_(gpio), lines_(lines)
{
    gpio_.drive(lines_.done, false);
    gpio_.watch([this](unsigned index, bool level) {
        if (index == lines_.fire && level) {
            fire();
        }
    });
}

void Pulser::fire()
{
    if (busy_) {
        return;  // a shot is already under way
    }
    busy_ = true;
    ++started_;
    cpu_.scheduleIn(duration_, [this] {
        busy_ = false;
        ++completed_;
        gpio_.drive(lines_.done, true);
        cpu_.scheduleIn(kDonePulse, [this] { gpio_.drive(lines_.done, false); });
    });
}

}  // namespace board::devices
