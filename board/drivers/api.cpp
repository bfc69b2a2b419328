// The TI Drivers and board-file calls of the firmware, routed to this process's board.
#include <ti/drivers/GPIO.h>
#include <ti/drivers/SDSPI.h>
#include <ti/drivers/SPI.h>
#include <ti/drivers/Watchdog.h>

#include <string>

#include "board/board.hpp"

using board::Board;

namespace {
// A GPIO line, journalled by its name on the board ("PULSER_FIRE"), or by its number when the
// board has no such line.
struct Pin {
    // A type of its own, so that overload resolution tells a line index from a plain number such
    // as the value written.
    unsigned index;
};

// The board goes unused here; the parameter lets call() invoke both overloads in the same way.
std::string journalled(Board &, unsigned value)
{
    return std::to_string(value);
}

// The range test comes before the name lookup, so an index of kLines or above is written as a
// number.
std::string journalled(Board &b, Pin pin)
{
    return pin.index < board::drivers::Gpio::kLines ? b.gpio().name(pin.index) : std::to_string(pin.index);
}

// A call in the board's journal: "GPIO_write(LDO2,0)".
template <typename... Args>
[[gnu::noinline, gnu::cold]] void journal(Board &b, const char *name, Args... args)
{
    std::string text = std::string(name) + "(";
    [[maybe_unused]] const char *sep = "";
    ((text += sep, text += journalled(b, args), sep = ","), ...);
    b.note(text + ")");
}

// The board of the call, which records it in its journal when it keeps one (tests do; a run
// does not, and then the call costs a test).
template <typename... Args>
[[gnu::always_inline]] inline Board &call(const char *name, Args... args)
{
    Board &b = Board::current();
    if (b.journalling()) [[unlikely]] {
        journal(b, name, args...);
    }
    return b;
}
}  // namespace

extern "C" {

// The board file of the LaunchPad.
void MSP_EXP432P401R_initGeneral(void);
void MSP_EXP432P401R_initGeneral(void)
{
    call("MSP_EXP432P401R_initGeneral").initGeneral();
}

void GPIO_init(void)
{
    call("GPIO_init").gpio().init();
}
unsigned int GPIO_read(unsigned int index)
{
    return call("GPIO_read", Pin{index}).gpio().read(index);
}
void GPIO_write(unsigned int index, unsigned int value)
{
    call("GPIO_write", Pin{index}, value).gpio().write(index, value);
}
void GPIO_toggle(unsigned int index)
{
    call("GPIO_toggle", Pin{index}).gpio().toggle(index);
}
void GPIO_setConfig(unsigned int index, GPIO_PinConfig pinConfig)
{
    // The journal entry names the line only; the configuration goes to the driver without being
    // noted.
    call("GPIO_setConfig", Pin{index}).gpio().setConfig(index, pinConfig);
}
void GPIO_setCallback(unsigned int index, GPIO_CallbackFxn callback)
{
    call("GPIO_setCallback", Pin{index}).gpio().setCallback(index, callback);
}
void GPIO_enableInt(unsigned int index)
{
    call("GPIO_enableInt", Pin{index}).gpio().enableInt(index, true);
}
void GPIO_disableInt(unsigned int index)
{
    // Enable and disable share one driver method, told apart by its flag.
    call("GPIO_disableInt", Pin{index}).gpio().enableInt(index, false);
}
void GPIO_clearInt(unsigned int index)
{
    (void)index;
    // The index serves the journal alone; the call costs one GPIO access on the virtual CPU and
    // goes to no driver.
    call("GPIO_clearInt", Pin{index}).cpu().point(board::costs::kGpioAccess);
}

void SPI_init(void)
{
    call("SPI_init").spi().init();
}
void SPI_Params_init(SPI_Params *params)
{
    call("SPI_Params_init").spi().paramsInit(params);
}
SPI_Handle SPI_open(unsigned int index, SPI_Params *params)
{
    // Of the arguments only the instance number is journalled, so opening instance 0 reads
    // "SPI_open(0)".
    return call("SPI_open", index).spi().open(index, params);
}
bool SPI_transfer(SPI_Handle handle, SPI_Transaction *transaction)
{
    // Handle and transaction are not journalled: each transfer leaves the same entry,
    // "SPI_transfer()".
    return call("SPI_transfer").spi().transfer(handle, transaction);
}
void SPI_close(SPI_Handle handle)
{
    call("SPI_close").spi().close(handle);
}

void SDSPI_init(void)
{
    call("SDSPI_init").sdspi().init();
}
void SDSPI_Params_init(SDSPI_Params *params)
{
    call("SDSPI_Params_init").sdspi().paramsInit(params);
}
SDSPI_Handle SDSPI_open(unsigned int index, unsigned int drv, SDSPI_Params *params)
{
    // Both numbers are journalled in order: index 0 with drv 1 gives "SDSPI_open(0,1)".
    return call("SDSPI_open", index, drv).sdspi().open(index, drv, params);
}
void SDSPI_close(SDSPI_Handle handle)
{
    call("SDSPI_close").sdspi().close(handle);
}

void Watchdog_init(void)
{
    call("Watchdog_init").watchdog().init();
}
void Watchdog_Params_init(Watchdog_Params *params)
{
    call("Watchdog_Params_init").watchdog().paramsInit(params);
}
Watchdog_Handle Watchdog_open(unsigned int index, Watchdog_Params *params)
{
    // As with the other open calls, the driver's handle is returned unchanged, and the firmware
    // passes it back to clear and close.
    return call("Watchdog_open", index).watchdog().open(index, params);
}
void Watchdog_clear(Watchdog_Handle handle)
{
    call("Watchdog_clear").watchdog().clear(handle);
}
void Watchdog_close(Watchdog_Handle handle)
{
    call("Watchdog_close").watchdog().close(handle);
}

}  // extern "C"
