#pragma once
// The frame log: every frame the controller sent to the radio, one JSON object a line:
// {"t": seconds, "kind": ..., "mosi": hex, "miso": hex}.
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board/costs.hpp"

namespace board::trace {

struct Frame {
    costs::Nanos at;  // when the frame began (its first byte)
    std::string kind;
    std::vector<std::uint8_t> mosi;
    std::vector<std::uint8_t> miso;
};

std::string toHex(const std::vector<std::uint8_t> &bytes);
std::string toJsonLine(const Frame &frame);
// The same line, appended to `out` (without the newline), with `offset` added to its time.
void appendJsonLine(std::string &out, const Frame &frame, costs::Nanos offset = 0);

class FrameLog {
public:
    // Frames are kept in memory and, when a path is given, written out as they come.
    void open(const std::string &path);
    // Writes every frame to `out` as it comes, its time moved on by `offset`, and keeps in
    // memory only those that `keep` takes: a day of a radio that takes no packet is millions of
    // frames that nothing reads back. kinds() still counts them all.
    void stream(std::ostream &out, costs::Nanos offset, std::function<bool(const Frame &)> keep);
    void add(Frame frame);
    const std::vector<Frame> &frames() const { return frames_; }
    // Frames by kind, every frame added.
    const std::map<std::string, std::uint64_t> &kinds() const { return kinds_; }

private:
    std::vector<Frame> frames_;
    std::map<std::string, std::uint64_t> kinds_;
    std::unique_ptr<std::ofstream> out_;
    std::ostream *stream_ = nullptr;
    costs::Nanos offset_ = 0;
    std::function<bool(const Frame &)> keep_;
    std::string line_;
};

}  // namespace board::trace
