#pragma once
// The frame log: every frame the controller sent to the radio, one JSON object a line:
// {"t": seconds, "kind": ..., "mosi": hex, "miso": hex}.
#include <cstdint>
#include <fstream>
#include <memory>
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

class FrameLog {
public:
    // Frames are kept in memory and, when a path is given, written out as they come.
    void open(const std::string &path);
    void add(Frame frame);
    const std::vector<Frame> &frames() const { return frames_; }

private:
    std::vector<Frame> frames_;
    std::unique_ptr<std::ofstream> out_;
};

}  // namespace board::trace
