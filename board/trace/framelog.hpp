#pragma once
// The frame log: every frame the controller sent to the radio, one JSON object a line:
// {"t": seconds, "kind": ..., "mosi": hex, "miso": hex}.
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/costs.hpp"

namespace board::trace {

// What the radio made of a frame (docs/radio-protocol.md), in the order of a shot's road.
enum class FrameKind {
    status,       // the status frame: a shot that never completed
    testQuery,    // the test-shot query
    errorReport,  // the error report: no file went out, and why
    rts,          // the request to send: a file's name
    data,         // a data packet: a chunk of the file
    eof,          // the end of file: count, size, checksum
    nextQuery,    // the next-packet query
    repeat,       // a pass that sent what the frame buffer held, after a refused query
    unknown,      // none of these
};

// Every kind, in the order above, each with its name in the frame log and the summaries.
struct FrameKindName {
    FrameKind kind;
    std::string_view name;
};
inline constexpr std::array<FrameKindName, 9> kFrameKinds = {{
    {FrameKind::status, "status"},
    {FrameKind::testQuery, "test-query"},
    {FrameKind::errorReport, "error-report"},
    {FrameKind::rts, "rts"},
    {FrameKind::data, "data"},
    {FrameKind::eof, "eof"},
    {FrameKind::nextQuery, "next-query"},
    {FrameKind::repeat, "repeat"},
    {FrameKind::unknown, "unknown"},
}};

constexpr std::string_view toString(FrameKind kind)
{
    for (const auto &k : kFrameKinds) {
        if (k.kind == kind) {
            return k.name;
        }
    }
    return "unknown";
}

// The kind of that name, or nullopt.
constexpr std::optional<FrameKind> frameKindFrom(std::string_view name)
{
    for (const auto &k : kFrameKinds) {
        if (k.name == name) {
            return k.kind;
        }
    }
    return std::nullopt;
}

struct Frame {
    costs::Nanos at;  // when the frame began (its first byte)
    FrameKind kind;
    std::vector<std::uint8_t> mosi;
    std::vector<std::uint8_t> miso;
};

std::string toHex(const std::vector<std::uint8_t> &bytes);
std::string toJsonLine(const Frame &frame);
// The same line, appended to `out` (without the newline), with `offset` added to its time.
void appendJsonLine(std::string &out, const Frame &frame, costs::Nanos offset = 0);

class FrameLog {
public:
    using Sink = std::function<void(const Frame &)>;

    // Frames are kept in memory and, once given a stream (a file of the run's own), written
    // out as they come.
    void open(std::unique_ptr<std::ostream> out);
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
    std::unique_ptr<std::ostream> out_;
};

}  // namespace board::trace
