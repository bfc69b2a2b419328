#include "board/trace/vcd.hpp"

#include <algorithm>

namespace board::trace {

VcdWriter::VcdWriter(const std::string &path, const std::vector<std::string> &names,
                     const std::vector<bool> &initial)
    : out_(path, std::ios::binary | std::ios::trunc), levels_(initial)
{
    out_ << "$comment shotlink host board $end\n$timescale 1ns $end\n$scope module shotlink $end\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        out_ << "$var wire 1 " << code(i) << ' ' << names[i] << " $end\n";
    }
    out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        out_ << (levels_[i] ? '1' : '0') << code(i) << '\n';
    }
    out_ << "$end\n";
    timeWritten_ = true;
}

VcdWriter::~VcdWriter()
{
    finish(lastTime_);
}

std::string VcdWriter::code(std::size_t signal)
{
    std::string s;
    do {
        s += static_cast<char>('!' + signal % 94);
        signal /= 94;
    } while (signal != 0);
    return s;
}

void VcdWriter::write(costs::Nanos at, std::size_t signal, bool level)
{
    if (levels_[signal] == level) {
        return;
    }
    levels_[signal] = level;
    if (at != lastTime_ || !timeWritten_) {
        out_ << '#' << at << '\n';
        lastTime_ = at;
        timeWritten_ = true;
    }
    out_ << (level ? '1' : '0') << code(signal) << '\n';
    ++changes_;
}

void VcdWriter::flushUpTo(costs::Nanos at)
{
    while (!pending_.empty() && pending_.front().at <= at) {
        Pending p = pending_.front();
        pending_.pop_front();
        write(p.at, p.signal, p.level);
    }
}

void VcdWriter::change(costs::Nanos at, std::size_t signal, bool level)
{
    flushUpTo(at);
    write(std::max(at, lastTime_), signal, level);
}

void VcdWriter::spiFrame(costs::Nanos start, costs::Nanos bitTime, std::uint8_t mosi,
                         std::uint8_t miso, std::size_t sclk, std::size_t mosiSignal,
                         std::size_t misoSignal)
{
    flushUpTo(start);
    const costs::Nanos half = bitTime / 2;
    for (int bit = 7; bit >= 0; --bit) {
        costs::Nanos t = start + static_cast<costs::Nanos>(7 - bit) * bitTime;
        pending_.push_back({t, mosiSignal, ((mosi >> bit) & 1) != 0});
        pending_.push_back({t, misoSignal, ((miso >> bit) & 1) != 0});
        pending_.push_back({t + half, sclk, true});
        pending_.push_back({t + bitTime, sclk, false});
    }
}

void VcdWriter::finish(costs::Nanos at)
{
    flushUpTo(~costs::Nanos{0});
    if (at > lastTime_) {
        out_ << '#' << at << '\n';
        lastTime_ = at;
    }
    out_.flush();
}

}  // namespace board::trace
