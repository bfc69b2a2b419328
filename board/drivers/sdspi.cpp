/*
 * Keeps the open state of the one SD card instance and tells the board, through the link callback,
 * when its drive comes and goes. open() hands out a pointer to the instance record, and close()
 * checks the open flag in that record. Misuse is recorded as a fault and changes nothing, except
 * that an open before init() is recorded and still goes ahead.
 */
#include "board/drivers/sdspi.hpp"

#include <iterator>
#include <string>

#include "board/drivers/faults.hpp"
#include "board/kernel/cpu.hpp"

namespace board::drivers {

namespace {
SDSPI_Config g_instances[1] = {{false, 0}};
}  // namespace

SdSpi::SdSpi(kernel::Cpu &cpu, Faults &faults) : cpu_(cpu), faults_(faults)
{
    // The record is file-wide and outlives the object, so a new SdSpi has to reset it to closed.
    g_instances[0] = SDSPI_Config{false, 0};
}

void SdSpi::init()
{
    initialised_ = true;
    cpu_.point(costs::kDriverCall);
}

void SdSpi::paramsInit(SDSPI_Params *params)
{
    params->bitRate = 12'500'000;
    params->custom = nullptr;
}

bool SdSpi::isOpen() const
{
    return g_instances[0].open;
}

SDSPI_Handle SdSpi::open(unsigned index, unsigned drive, const SDSPI_Params *)
{
    SDSPI_Handle handle = nullptr;
    if (!initialised_) {
        faults_.record(cpu_.now(), "SDSPI_open before SDSPI_init");
    }
    if (index >= std::size(g_instances)) {
        faults_.record(cpu_.now(),
                       "SDSPI_open of instance " + std::to_string(index) + ", which does not exist");
    } else if (g_instances[index].open) {
        faults_.record(cpu_.now(), "SDSPI_open on an open card");
    } else {
        g_instances[index] = SDSPI_Config{true, drive};
        handle = &g_instances[index];
        ++opens_;
        if (link_) {
            link_(drive, true);
        }
    }
    cpu_.point(costs::kDriverCall);
    return handle;
}

void SdSpi::close(SDSPI_Handle handle)
{
    if (handle == nullptr) {
        faults_.record(cpu_.now(), "SDSPI_close on a null handle");
    } else if (!handle->open) {
        faults_.record(cpu_.now(), "SDSPI_close on a closed card");
    } else {
        // Cleared before the callback, so isOpen() is already false when the board reacts.
        handle->open = false;
        if (link_) {
            link_(handle->drive, false);
        }
    }
    cpu_.point(costs::kDriverCall);
}

}  // namespace board::drivers
