/*
 * Turns the watchdog into a periodic interrupt source. The constructor registers one interrupt,
 * open() stores the callback and reset mode in the instance record, and tick() raises the
 * interrupt while that record is open with reset off and a callback. The handler then passes the
 * handle to the callback as an integer. Misuse is recorded as a fault; an open before init() still
 * goes ahead.
 */
#include "board/drivers/watchdog.hpp"

#include <iterator>
#include <string>

#include "board/drivers/faults.hpp"
#include "board/kernel/cpu.hpp"

namespace board::drivers {

namespace {
Watchdog_Config g_instances[1] = {{false, nullptr, Watchdog_RESET_ON}};
}  // namespace

Watchdog::Watchdog(kernel::Cpu &cpu, Faults &faults, int irqPriority) : cpu_(cpu), faults_(faults)
{
    // The record is file-wide and outlives the object, so it is reset before the handler that
    // reads it is registered.
    g_instances[0] = Watchdog_Config{false, nullptr, Watchdog_RESET_ON};
    irq_ = cpu_.addInterrupt("tick", irqPriority, [] {
        Watchdog_Config &wd = g_instances[0];
        // Checked again here because the watchdog may have been closed between the raise and the
        // run.
        if (wd.open && wd.callback != nullptr) {
            wd.callback(reinterpret_cast<std::uintptr_t>(&wd));
        }
    });
}

void Watchdog::init()
{
    initialised_ = true;
    cpu_.point(costs::kDriverCall);
}

void Watchdog::paramsInit(Watchdog_Params *params)
{
    params->callbackFxn = nullptr;
    params->resetMode = Watchdog_RESET_ON;
    params->debugStallMode = Watchdog_DEBUG_STALL_ON;
    params->custom = nullptr;
}

bool Watchdog::isOpen() const
{
    return g_instances[0].open;
}

Watchdog_Handle Watchdog::open(unsigned index, const Watchdog_Params *params)
{
    Watchdog_Handle handle = nullptr;
    if (!initialised_) {
        faults_.record(cpu_.now(), "Watchdog_open before Watchdog_init");
    }
    if (index >= std::size(g_instances)) {
        faults_.record(cpu_.now(),
                       "Watchdog_open of instance " + std::to_string(index) + ", which does not exist");
    } else if (g_instances[index].open) {
        faults_.record(cpu_.now(), "Watchdog_open on an open watchdog");
    } else {
        Watchdog_Params defaults;
        paramsInit(&defaults);
        // A null params means the defaults, which have reset on and no callback, so such a
        // watchdog opens but tick() raises nothing for it.
        const Watchdog_Params &p = params != nullptr ? *params : defaults;
        g_instances[index] = Watchdog_Config{true, p.callbackFxn, p.resetMode};
        handle = &g_instances[index];
    }
    cpu_.point(costs::kDriverCall);
    return handle;
}

void Watchdog::clear(Watchdog_Handle handle)
{
    if (handle == nullptr || !handle->open) {
        faults_.record(cpu_.now(), handle == nullptr ? "Watchdog_clear on a null handle"
                                                     : "Watchdog_clear on a closed watchdog");
    } else {
        // Clearing just counts; it does not move the next tick.
        ++clears_;
    }
    cpu_.point(costs::kDriverCall);
}

void Watchdog::close(Watchdog_Handle handle)
{
    if (handle == nullptr || !handle->open) {
        faults_.record(cpu_.now(), "Watchdog_close on a closed or null handle");
    } else {
        handle->open = false;
    }
    cpu_.point(costs::kDriverCall);
}

void Watchdog::tick()
{
    // Counts elapsed periods even while the watchdog is closed or raises nothing.
    ++ticks_;
    Watchdog_Config &wd = g_instances[0];
    if (wd.open && wd.resetMode == Watchdog_RESET_OFF && wd.callback != nullptr) {
        cpu_.raise(irq_);
    }
}

}  // namespace board::drivers
