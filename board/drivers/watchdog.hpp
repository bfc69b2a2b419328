#pragma once
// The watchdog. Opened with reset off and a callback, it is the periodic interrupt that the
// tick source drives: every tick runs the callback in interrupt context.
#include <cstdint>

#include <ti/drivers/Watchdog.h>

namespace board::kernel {
class Cpu;
}

namespace board::drivers {

class Faults;

class Watchdog {
public:
    Watchdog(kernel::Cpu &cpu, Faults &faults, int irqPriority);

    // ---- bus face
    void init();
    void paramsInit(Watchdog_Params *params);
    Watchdog_Handle open(unsigned index, const Watchdog_Params *params);
    void clear(Watchdog_Handle handle);
    void close(Watchdog_Handle handle);

    // ---- control face
    // One period of the watchdog elapsed (the tick source calls this).
    void tick();
    bool isOpen() const;
    std::uint64_t ticks() const { return ticks_; }
    std::uint64_t clears() const { return clears_; }
    int irq() const { return irq_; }

private:
    kernel::Cpu &cpu_;
    Faults &faults_;
    int irq_;
    bool initialised_ = false;
    std::uint64_t ticks_ = 0;
    std::uint64_t clears_ = 0;
};

}  // namespace board::drivers

struct Watchdog_Config {
    bool open;
    Watchdog_Callback callback;
    Watchdog_ResetMode resetMode;
};
