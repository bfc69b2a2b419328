#pragma once
// Value-change dump of the controller's wires: one 1-bit signal per GPIO line and the four SPI
// wires in mode 0 (data changes on the falling clock edge, sampled on the rising one).
// GTKWave and PulseView open it; sigrok's SPI decoder reads it back to the frame log's bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "board/costs.hpp"

namespace board::trace {

class VcdWriter {
public:
    // Opens `path` and declares the signals, each starting at its initial level. The file is
    // never opened through a symbolic link; when `fresh`, it must not exist at all (the writer
    // makes it), else an existing file is emptied.
    VcdWriter(const std::string &path, const std::vector<std::string> &names,
              const std::vector<bool> &initial, bool fresh = false);
    ~VcdWriter();
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    // A change of signal `signal` at `at`. Changes may come out of order within the window of
    // an SPI frame already announced; they are written in time order.
    void change(costs::Nanos at, std::size_t signal, bool level);
    // The eight clock cycles of one SPI frame starting at `start`, MSB first.
    void spiFrame(costs::Nanos start, costs::Nanos bitTime, std::uint8_t mosi, std::uint8_t miso,
                  std::size_t sclk, std::size_t mosiSignal, std::size_t misoSignal);
    // Writes everything still pending, up to `at`.
    void finish(costs::Nanos at);
    std::uint64_t changes() const { return changes_; }
    // False once opening or writing the file failed (after finish(), everything is written).
    bool ok() const { return fd_ >= 0 && !failed_; }

private:
    struct Pending {
        costs::Nanos at;
        std::uint32_t signal;
        bool level;
    };
    // A signal's identifier in the dump: up to four printable characters.
    struct Code {
        char text[4];
        std::uint8_t size;
    };
    void flushUpTo(costs::Nanos at);
    void write(costs::Nanos at, std::size_t signal, bool level);
    char *stamp(char *p, costs::Nanos at);
    void spill();
    void put(const char *data, std::size_t size);
    static Code code(std::size_t signal);

    int fd_ = -1;
    bool failed_ = false;
    // A traced transfer makes a few hundred bytes of text per SPI byte: they are collected
    // here and written out in large blocks.
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::vector<Code> codes_;
    std::vector<std::uint8_t> levels_;
    std::vector<Pending> pending_;  // SPI edges, in time order, from pendingHead_ on
    std::size_t pendingHead_ = 0;
    // The digits of the time above its last eight, as last written: consecutive stamps share them.
    costs::Nanos stampHigh_ = 0;
    char stampHighText_[16] = {};
    std::size_t stampHighSize_ = 0;
    costs::Nanos lastTime_ = 0;
    bool timeWritten_ = false;
    std::uint64_t changes_ = 0;
};

}  // namespace board::trace
