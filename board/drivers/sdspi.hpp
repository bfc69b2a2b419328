#pragma once
// The SD card on SPI. Bus face: SDSPI_* calls. While open, the card is FatFs drive `drv`;
// the board decides what that attaches (see Board). A close of a null or closed handle has no
// effect and is recorded as a fault.
#include <cstdint>
#include <functional>

#include <ti/drivers/SDSPI.h>

namespace board::kernel {
class Cpu;
}

namespace board::drivers {

class Faults;

class SdSpi {
public:
    // Called with the drive number on open, and with open == false on close.
    using Link = std::function<void(unsigned drive, bool open)>;

    SdSpi(kernel::Cpu &cpu, Faults &faults);

    // ---- bus face
    void init();
    void paramsInit(SDSPI_Params *params);
    SDSPI_Handle open(unsigned index, unsigned drive, const SDSPI_Params *params);
    void close(SDSPI_Handle handle);

    // ---- control face
    void link(Link link) { link_ = std::move(link); }
    bool isOpen() const;
    std::uint64_t opens() const { return opens_; }

private:
    kernel::Cpu &cpu_;
    Faults &faults_;
    Link link_;
    bool initialised_ = false;
    std::uint64_t opens_ = 0;
};

}  // namespace board::drivers

struct SDSPI_Config {
    bool open;
    unsigned drive;
};
