#pragma once
// GPIO lines of the controller. Bus face: the GPIO_* driver calls of the firmware. Control
// face: what devices do to the lines (drive an input, pull an open-drain line low) and watch.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <ti/drivers/GPIO.h>

namespace board::kernel {
class Cpu;
}

namespace board::drivers {

class Faults;

class Gpio {
public:
    static constexpr unsigned kLines = 12;
    using Observer = std::function<void(unsigned index, bool level)>;

    struct PinDefault {
        const char *name;       // the wire's name in traces
        GPIO_PinConfig config;  // direction, open drain, interrupt edge, initial output
        bool inputLevel;        // what an input reads while no device drives it
        const char *irqName;    // name of the line's interrupt, for forced interleavings
        int irqPriority;        // higher preempts lower
    };

    Gpio(kernel::Cpu &cpu, Faults &faults, const std::array<PinDefault, kLines> &pins);

    // ---- bus face (GPIO_* calls); each charges a GPIO access
    void init();
    unsigned read(unsigned index);
    void write(unsigned index, unsigned value);
    void toggle(unsigned index);
    void setConfig(unsigned index, GPIO_PinConfig config);
    void setCallback(unsigned index, GPIO_CallbackFxn callback);
    void enableInt(unsigned index, bool enable);

    // ---- control face (devices, tests); no cost, no preemption point
    // Drives an input line (ignored on an output).
    void drive(unsigned index, bool level);
    // An open-drain partner pulls the line low (or releases it).
    void pullLow(unsigned index, bool pull);
    bool level(unsigned index) const { return lines_.at(index).level; }
    bool driven(unsigned index) const { return lines_.at(index).out; }
    const char *name(unsigned index) const { return pins_.at(index).name; }
    // Called on every change of a line's level, after the change, of the lines in `lines` (a
    // bit a line, all of them unless told): a device that looks at one line is not called for
    // every change of another (the LED toggled at every radio byte).
    static constexpr std::uint32_t kAllLines = (1u << kLines) - 1;
    static constexpr std::uint32_t lineBit(unsigned index) { return 1u << index; }
    void watch(Observer observer, std::uint32_t lines = kAllLines)
    {
        watched_ |= lines;
        observers_.push_back(Watcher{lines, std::move(observer)});
    }
    // Writes the firmware made, per line (a line written with the level it already has counts).
    std::uint64_t writes(unsigned index) const { return lines_.at(index).writes; }
    // GPIO_read calls of a line that returned 0.
    std::uint64_t lowReads(unsigned index) const { return lines_.at(index).lowReads; }

private:
    struct Line {
        GPIO_PinConfig config = 0;
        bool out = false;        // level the firmware drives (outputs)
        bool in = false;         // level the device drives (inputs)
        bool pulledLow = false;  // open drain: the partner pulls low
        bool level = false;
        GPIO_CallbackFxn callback = nullptr;
        bool intEnabled = false;
        int irq = -1;
        std::uint64_t writes = 0;
        std::uint64_t lowReads = 0;
    };

    // A call on a line that exists, after GPIO_init: nearly every call, tested inline.
    bool valid(unsigned index, const char *call)
    {
        return (index < kLines && initialised_) || misused(index, call);
    }
    // Records the misuse; whether the line exists.
    [[gnu::noinline]] bool misused(unsigned index, const char *call);
    void settle(unsigned index);
    // Calls the observers of the line that changed; out of line, so that a change nobody
    // watches (settle's usual case) pays no frame for the calls.
    [[gnu::noinline]] void tell(unsigned index, bool level);

    kernel::Cpu &cpu_;
    Faults &faults_;
    std::array<PinDefault, kLines> pins_;
    std::array<Line, kLines> lines_{};
    struct Watcher {
        std::uint32_t lines;
        Observer observer;
    };
    std::vector<Watcher> observers_;
    std::uint32_t watched_ = 0;  // the lines some observer watches
    bool initialised_ = false;
};

}  // namespace board::drivers
