#include "board/devices/radio.hpp"

#include "board/drivers/gpio.hpp"
#include "board/kernel/cpu.hpp"

namespace board::devices {

namespace {
constexpr costs::Nanos kReadyPulse = 10 * costs::kMicro;
constexpr std::uint8_t kQueryByte = 0x3F;
constexpr std::uint8_t kWantTestShot = 0x45;
}  // namespace

Radio::Radio(kernel::Cpu &cpu, drivers::Gpio &gpio, RadioLines lines, trace::FrameLog &log)
    : cpu_(cpu), gpio_(gpio), lines_(lines), log_(log)
{
    gpio_.drive(lines_.busy, false);
    gpio_.drive(lines_.wake, true);
    gpio_.drive(lines_.readySignal, false);
    gpio_.pullLow(lines_.ready, true);
    gpio_.watch([this](unsigned index, bool level) {
        if (index == lines_.chipSelect) {
            onChipSelect(level);
        }
    });
}

std::uint8_t Radio::shiftOut()
{
    lastOut_ = 0x00;
    // A query is three bytes from 0x3F; the answer goes out with the second one.
    if (inFrame_ && mosi_.size() == 1 && mosi_[0] == kQueryByte && policy_.wantsTestShot) {
        lastOut_ = kWantTestShot;
    }
    return lastOut_;
}

void Radio::shiftIn(std::uint8_t mosi)
{
    if (!inFrame_) {
        return;
    }
    miso_.push_back(lastOut_);
    mosi_.push_back(mosi);
}

void Radio::onChipSelect(bool level)
{
    if (!level && !inFrame_) {
        inFrame_ = true;
        frameStart_ = cpu_.now();
        mosi_.clear();
        miso_.clear();
    } else if (level && inFrame_) {
        endFrame();
    }
}

std::string Radio::classify() const
{
    static const std::vector<std::uint8_t> kStatus = {0x00, 0x00, 0x02, 0x01, 0x00};
    if (mosi_ == kStatus) {
        return "status";
    }
    if (mosi_.size() == 3 && mosi_[0] == kQueryByte) {
        return "test-query";
    }
    return "unknown";
}

void Radio::endFrame()
{
    inFrame_ = false;
    if (mosi_.empty()) {
        return;
    }
    log_.add(trace::Frame{frameStart_, classify(), mosi_, miso_});
}

void Radio::signalReadyAt(costs::Nanos at)
{
    cpu_.schedule(at, [this] {
        gpio_.drive(lines_.readySignal, true);
        cpu_.scheduleIn(kReadyPulse, [this] { gpio_.drive(lines_.readySignal, false); });
    });
}

void Radio::holdReady(bool notReady)
{
    gpio_.pullLow(lines_.ready, !notReady);
}

void Radio::setBusy(bool busy)
{
    gpio_.drive(lines_.busy, busy);
}

}  // namespace board::devices
