#pragma once
// The pulser (vUrozer). Bus face: it fires on a rising edge of its fire line and, after the
// shot's duration, signals completion with a pulse on its done line. Control face: the shot
// duration and what happened.
#include <cstdint>

#include "board/costs.hpp"

namespace board::kernel {
class Cpu;
}
namespace board::drivers {
class Gpio;
}

namespace board::devices {

struct PulserLines {
    unsigned fire;  // controller drives: a rising edge starts a shot
    unsigned done;  // pulser drives: a pulse reports the shot complete
};

class Pulser {
public:
    Pulser(kernel::Cpu &cpu, drivers::Gpio &gpio, PulserLines lines);

    // ---- control face
    void setShotDuration(costs::Nanos duration) { duration_ = duration; }
    std::uint64_t started() const { return started_; }
    std::uint64_t completed() const { return completed_; }

private:
    void fire();

    kernel::Cpu &cpu_;
    drivers::Gpio &gpio_;
    PulserLines lines_;
    costs::Nanos duration_ = 3 * costs::kSecond;
    bool busy_ = false;
    std::uint64_t started_ = 0;
    std::uint64_t completed_ = 0;
};

}  // namespace board::devices
