#pragma once
// The frame log: every frame the controller sent to the radio, one JSON object a line:
// {"t": seconds, "kind": ..., "mosi": hex, "miso": hex}.
#include <cstdint>
#include <fstream>
#include <functional>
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
    using Sink = std::function<void(const Frame &)>;

    // Frames are kept in memory and, when a path is given, written out as they come.
    void open(const std::string &path);
    void add(Frame frame);
    const std::vector<Frame> &frames() const { return frames_; }
    // Every frame goes to each sink as it comes.
    void sink(Sink sink) { sinks_.push_back(std::move(sink)); }
    // keep(false): frames go to the sinks and the file only, and frames() stays empty; a run
    // that never ends a transfer sends millions of frames a day.
    void keep(bool keep) { keep_ = keep; }

private:
    std::vector<Frame> frames_;
    std::vector<Sink> sinks_;
    bool keep_ = true;
    std::unique_ptr<std::ofstream> out_;
};

}  // namespace board::trace
