#pragma once
// The radio module on the far end of the SPI link. Bus face: an SPI slave that answers byte
// by byte, its busy line, its share of the open-drain ready line, the wake line and the ready
// signal that runs the controller's radio-ready handler. Control face: policies and the
// frames it decoded.
#include <cstdint>
#include <string>
#include <vector>

#include "board/drivers/spi.hpp"
#include "board/trace/framelog.hpp"

namespace board::kernel {
class Cpu;
}
namespace board::drivers {
class Gpio;
}

namespace board::devices {

struct RadioLines {
    unsigned busy;         // radio drives: high while busy
    unsigned chipSelect;   // controller drives: low while a frame is on the wires
    unsigned ready;        // open drain: the radio pulls it low while it can take a frame
    unsigned wake;         // radio drives: low while asleep
    unsigned readySignal;  // radio drives: a pulse tells the controller it is ready
};

// The frames of each radio build of the firmware.
enum class RadioProtocol { full, lean, fixedFrame };

struct RadioPolicy {
    bool wantsTestShot = false;  // answer a test-shot query with 0x45
};

class Radio : public drivers::SpiSlave {
public:
    Radio(kernel::Cpu &cpu, drivers::Gpio &gpio, RadioLines lines, trace::FrameLog &log);

    // ---- bus face (SPI slave)
    std::uint8_t shiftOut() override;
    void shiftIn(std::uint8_t mosi) override;

    // ---- control face
    RadioPolicy &policy() { return policy_; }
    void setProtocol(RadioProtocol protocol) { protocol_ = protocol; }
    // Pulses the ready signal at `at` (virtual time).
    void signalReadyAt(costs::Nanos at);
    // Holds the ready line high (not ready) or gives it back.
    void holdReady(bool notReady);
    void setBusy(bool busy);

private:
    void onChipSelect(bool level);
    void endFrame();
    std::string classify() const;

    kernel::Cpu &cpu_;
    drivers::Gpio &gpio_;
    RadioLines lines_;
    trace::FrameLog &log_;
    RadioPolicy policy_;
    RadioProtocol protocol_ = RadioProtocol::full;
    bool inFrame_ = false;
    costs::Nanos frameStart_ = 0;
    std::vector<std::uint8_t> mosi_;
    std::vector<std::uint8_t> miso_;
    std::uint8_t lastOut_ = 0xFF;
};

}  // namespace board::devices
