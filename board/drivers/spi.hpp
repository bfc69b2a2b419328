#pragma once
// The SPI master of the radio link. Bus face: the SPI_* driver calls, with the vendor's
// semantics (null from SPI_open on an open instance, blocking transfers, defaults 1 MHz,
// 8-bit frames, mode 0). Misuse is recorded as a fault and fails.
#include <cstdint>
#include <functional>
#include <vector>

#include <ti/drivers/SPI.h>

#include "board/costs.hpp"

namespace board::kernel {
class Cpu;
}

namespace board::drivers {

class Faults;

// What sits at the other end of the link. Full duplex: the byte a slave shifts out is fixed
// before the master's byte comes in, so a reply never depends on the byte it is clocked with.
class SpiSlave {
public:
    virtual ~SpiSlave() = default;
    virtual std::uint8_t shiftOut() = 0;
    virtual void shiftIn(std::uint8_t mosi) = 0;
    // True when this frame is to fail (a bus fault the slave's control face injects).
    virtual bool failFrame() { return false; }
};

// One frame on the wires, for traces.
struct SpiFrameEvent {
    costs::Nanos start;
    costs::Nanos bitTime;
    std::uint8_t mosi;
    std::uint8_t miso;
};

class Spi {
public:
    using Observer = std::function<void(const SpiFrameEvent &)>;
    // Told of every open (true) and close (false) the driver takes.
    using LinkObserver = std::function<void(bool open)>;

    Spi(kernel::Cpu &cpu, Faults &faults);

    // ---- bus face
    void init();
    void paramsInit(SPI_Params *params);
    SPI_Handle open(unsigned index, const SPI_Params *params);
    bool transfer(SPI_Handle handle, SPI_Transaction *transaction);
    void close(SPI_Handle handle);

    // ---- control face
    void attach(SpiSlave &slave) { slave_ = &slave; }
    void watch(Observer observer) { observers_.push_back(std::move(observer)); }
    void watchLink(LinkObserver observer) { linkObservers_.push_back(std::move(observer)); }
    bool isOpen() const;
    std::uint64_t opens() const { return opens_; }
    std::uint64_t closes() const { return closes_; }
    std::uint64_t frames() const { return frames_; }

private:
    // A call on an open link: nearly every call, tested inline (below).
    bool check(SPI_Handle handle, const char *call);
    // Records the misuse of a null handle or a closed link; false.
    [[gnu::noinline]] bool misused(SPI_Handle handle, const char *call);

    kernel::Cpu &cpu_;
    Faults &faults_;
    SpiSlave *slave_ = nullptr;
    std::vector<Observer> observers_;
    std::vector<LinkObserver> linkObservers_;
    bool initialised_ = false;
    std::uint64_t opens_ = 0;
    std::uint64_t closes_ = 0;
    std::uint64_t frames_ = 0;
};

}  // namespace board::drivers

// The driver's instance record; the handle points at it.
struct SPI_Config {
    bool open;
    std::uint32_t bitRate;
    std::uint32_t dataSize;
};

inline bool board::drivers::Spi::check(SPI_Handle handle, const char *call)
{
    return (handle != nullptr && handle->open) || misused(handle, call);
}
