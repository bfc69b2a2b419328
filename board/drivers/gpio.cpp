/*
 * Resolves each line's level from what the firmware drives, what a device drives and an open-drain
 * partner's pull. A call that alters one of these passes through settle(), which acts only when
 * the level changes: it tells the observers first, then raises the line's interrupt if that edge
 * is enabled. Firmware calls charge their time last, so a handler that runs there finds the line
 * already updated.
 */
#include "board/drivers/gpio.hpp"

#include "board/drivers/faults.hpp"
#include "board/kernel/cpu.hpp"

namespace board::drivers {

namespace {
bool isInput(GPIO_PinConfig config)
{
    return (config & GPIO_CFG_INPUT) != 0;
}
bool isOpenDrain(GPIO_PinConfig config)
{
    return (config & GPIO_CFG_OUT_OD) != 0;
}
}  // namespace

Gpio::Gpio(kernel::Cpu &cpu, Faults &faults, const std::array<PinDefault, kLines> &pins)
    : cpu_(cpu), faults_(faults), pins_(pins)
{
    // Before GPIO_init every line floats as its board default says: outputs at their initial
    // level, inputs at their idle level.
    for (unsigned i = 0; i < kLines; ++i) {
        Line &line = lines_[i];
        line.config = pins_[i].config;
        line.out = (line.config & GPIO_CFG_OUT_HIGH) != 0;
        line.in = pins_[i].inputLevel;
        line.level = isInput(line.config) ? line.in : line.out;
    }
}

bool Gpio::misused(unsigned index, const char *call)
{
    if (index >= kLines) {
        faults_.record(cpu_.now(),
                       std::string(call) + " on line " + std::to_string(index) + ", which does not exist");
        return false;
    }
    // A call before GPIO_init is recorded but still takes effect; only a line that does not exist
    // makes the caller skip its work.
    if (!initialised_) {
        faults_.record(cpu_.now(), std::string(call) + " before GPIO_init");
    }
    return true;
}

void Gpio::settle(unsigned index)
{
    Line &line = lines_[index];
    bool level;
    if (isInput(line.config)) {
        level = line.in;
    } else if (isOpenDrain(line.config)) {
        // High only while the firmware releases the line and the partner does not pull: with out
        // true and pulledLow true the level is low, and it rises once the partner lets go.
        level = line.out && !line.pulledLow;
    } else {
        level = line.out;
    }
    if (level == line.level) {
        return;
    }
    line.level = level;
    if ((watched_ & lineBit(index)) != 0) {
        tell(index, level);
    }
    // An edge that comes while the interrupt is disabled is not remembered, so a later enableInt()
    // does not raise it. The irq stays -1 until the first setCallback().
    if (line.intEnabled && line.irq >= 0 && isInput(line.config)) {
        bool rising = (line.config & GPIO_CFG_IN_INT_RISING) != 0;
        bool falling = (line.config & GPIO_CFG_IN_INT_FALLING) != 0;
        if ((level && rising) || (!level && falling)) {
            cpu_.raise(line.irq);
        }
    }
}

void Gpio::tell(unsigned index, bool level)
{
    for (const auto &w : observers_) {
        if ((w.lines & lineBit(index)) != 0) {
            w.observer(index, level);
        }
    }
}

void Gpio::init()
{
    initialised_ = true;
    cpu_.point(costs::kDriverCall);
}

unsigned Gpio::read(unsigned index)
{
    unsigned value = 0;
    if (!valid(index, "GPIO_read")) {
        cpu_.point(costs::kGpioAccess);
        return value;
    }
    Line &line = lines_[index];
    // Sampled before the charge, so a handler that changes the line there does not alter the value
    // returned.
    value = line.level ? 1u : 0u;
    line.lowReads += value == 0 ? 1u : 0u;
    if (!initialised_) {
        cpu_.point(costs::kGpioAccess);  // the fault it recorded is no repeatable effect
        return value;
    }
    // A read of a line that has not changed may be repeated by fast-forward: its only effect is
    // the count of low reads.
    static constexpr std::uint64_t kReadTag = 0x4750'494f'0000'0000ull;  // "GPIO"
    const kernel::Repeatable again{
        kReadTag | (std::uint64_t{index} << 1) | value,
        value == 0 ? [](void *l, std::uint64_t times) { static_cast<Line *>(l)->lowReads += times; }
                   : [](void *, std::uint64_t) {},
        &line};
    cpu_.point(costs::kGpioAccess, again);
    return value;
}

void Gpio::write(unsigned index, unsigned value)
{
    if (valid(index, "GPIO_write")) {
        Line &line = lines_[index];
        ++line.writes;
        if (isInput(line.config)) {
            faults_.record(cpu_.now(), "GPIO_write on input line " + std::to_string(index));
        } else {
            line.out = value != 0;
            settle(index);
        }
    }
    cpu_.point(costs::kGpioAccess);
}

void Gpio::toggle(unsigned index)
{
    if (valid(index, "GPIO_toggle")) {
        Line &line = lines_[index];
        ++line.writes;
        if (isInput(line.config)) {
            faults_.record(cpu_.now(), "GPIO_toggle on input line " + std::to_string(index));
        } else {
            // Flips the driven value, not the level: an open-drain line held low by its partner
            // stays low either way.
            line.out = !line.out;
            settle(index);
        }
    }
    cpu_.point(costs::kGpioAccess);
}

void Gpio::setConfig(unsigned index, GPIO_PinConfig config)
{
    if (valid(index, "GPIO_setConfig")) {
        lines_[index].config = config;
        if (!isInput(config)) {
            lines_[index].out = (config & GPIO_CFG_OUT_HIGH) != 0;
        }
        settle(index);
    }
    cpu_.point(costs::kGpioAccess);
}

void Gpio::setCallback(unsigned index, GPIO_CallbackFxn callback)
{
    if (valid(index, "GPIO_setCallback")) {
        Line &line = lines_[index];
        line.callback = callback;
        // The interrupt is added once per line. Its handler looks the callback up when it runs, so
        // a later call replaces the callback and null silences it.
        if (line.irq < 0) {
            // Port interrupts: a line's interrupt runs its callback with the line's index.
            line.irq = cpu_.addInterrupt(pins_[index].irqName, pins_[index].irqPriority, [this, index] {
                GPIO_CallbackFxn fxn = lines_[index].callback;
                if (fxn != nullptr) {
                    fxn(index);
                }
            });
        }
    }
    cpu_.point(costs::kGpioAccess);
}

void Gpio::enableInt(unsigned index, bool enable)
{
    if (valid(index, enable ? "GPIO_enableInt" : "GPIO_disableInt")) {
        lines_[index].intEnabled = enable;
    }
    cpu_.point(costs::kGpioAccess);
}

void Gpio::drive(unsigned index, bool level)
{
    // Stored on an output too, where it shows only if the line later becomes an input.
    lines_.at(index).in = level;
    settle(index);
}

void Gpio::pullLow(unsigned index, bool pull)
{
    lines_.at(index).pulledLow = pull;
    settle(index);
}

}  // namespace board::drivers
