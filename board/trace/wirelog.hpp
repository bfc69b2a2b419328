#pragma once
// The wire log: what the report draws of the wires, recorded as the board drives them, in a
// size that stays bounded however long the run. Two things, one JSON array a line:
//
// - the level of every GPIO line over the whole run, as the spans in which it was high. Spans
//   closer together than the resolution merge into one, with the count of edges it holds, so a
//   line that toggles a thousand times a second still makes one span a resolution:
//     ["L", line, from_ns, to_ns, edges]
// - the wires in full (every GPIO edge, every SPI byte both ways with its bit time) for a
//   bounded number of pieces. Wire activity falls into windows, split wherever the wires are
//   quiet for `quiet`; of each window it keeps the first `head` events, the last `tail`, and a
//   sample of `sampleEvents` events every `sampleEvery` in between. Of the samples of a window,
//   and of the windows of the run, at most `samplesPerWindow` and `windows` are kept, spread
//   evenly: the k-th is kept while k is a multiple of the stride, and the stride doubles
//   whenever the kept ones would be too many (see stride()). A piece is
//     ["P", window, part, from_ns, levels]   part "head", "s<k>" or "tail"; levels: bit i the
//                                            level of line i as the piece begins
//     ["G", at_ns, line, level]              a GPIO edge
//     ["S", at_ns, bit_ns, "mosi", "miso"]   SPI bytes back to back from at_ns, as hex
//     ["E", to_ns]                           the end of the piece
//   and every kept window closes with ["W", window, from_ns, to_ns, samples].
//   ["limits", windows, samplesPerWindow, head, tail, sampleEvents, sampleEvery_ns, quiet_ns]
//   opens the log of a power-up: the limits it keeps to;
//   ["end", windows, at_ns] closes it: the windows numbered so far.
//
// Several power-ups append to one log, each with its own WireLog: `windowsBefore` goes on with
// the numbering where the last one stopped. A reader keeps window k only when k is a multiple of
// stride(windows of the whole run, limits.windows), and sample k of a window likewise.
// The card's time out of the slot goes in too, from the world: ["card", from_ns, to_ns] (to 0:
// until the end of the run).
#include <array>
#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "board/costs.hpp"

namespace board::trace {

struct WireLimits {
    costs::Nanos resolution = costs::kSecond;  // line spans closer than this merge
    costs::Nanos quiet = costs::kSecond;       // a gap this long ends a window
    std::size_t head = 512;                    // events kept from a window's start
    std::size_t tail = 256;                    // and from its end
    costs::Nanos sampleEvery = costs::kSecond / 2;
    std::size_t sampleEvents = 64;
    std::size_t samplesPerWindow = 16;
    std::size_t windows = 128;
};

// The smallest power of two s with ceil(count / s) <= most: of `count` things numbered from 0,
// those with a number that is a multiple of s are at most `most`.
std::uint64_t stride(std::uint64_t count, std::uint64_t most);

class WireLog {
public:
    static constexpr unsigned kLines = 12;

    // Writes to `out` from power-up time 0, which is `offset` in run time (every time written
    // is run time). `levels`: bit i the level of line i at power-up.
    WireLog(std::ostream &out, costs::Nanos offset, std::uint32_t levels, WireLimits limits,
            std::uint64_t windowsBefore = 0);
    WireLog(const WireLog &) = delete;
    WireLog &operator=(const WireLog &) = delete;

    // In power-up time. Bytes of one transfer may be announced before edges that fall among
    // them; everything is written in time order.
    void line(costs::Nanos at, unsigned index, bool level);
    void spiByte(costs::Nanos start, costs::Nanos bitTime, std::uint8_t mosi, std::uint8_t miso);
    // The end of the power-up: closes what is open and writes the "end" record.
    void finish(costs::Nanos at);

    std::uint64_t windows() const { return windows_; }

private:
    struct Event {
        costs::Nanos at = 0;
        costs::Nanos bitTime = 0;  // 0: a GPIO edge
        std::uint8_t a = 0;        // line, or MOSI
        std::uint8_t b = 0;        // level, or MISO
    };
    struct Held {
        Event event;
        std::uint32_t levelsBefore = 0;
        bool written = false;
    };
    struct Span {
        bool open = false;
        costs::Nanos from = 0;
        costs::Nanos lastFall = 0;
        std::uint64_t edges = 0;
    };

    void release(costs::Nanos before);
    void take(const Event &e);
    void openWindow(costs::Nanos at);
    void closeWindow();
    void beginPiece(const std::string &part, costs::Nanos at, std::uint32_t levels);
    void writeEvent(const Event &e);
    void endPiece();
    void flushBurst();
    void lineSpan(costs::Nanos at, unsigned index, bool level);
    void closeSpan(unsigned index, costs::Nanos to);
    static costs::Nanos endOf(const Event &e);

    std::ostream &out_;
    costs::Nanos offset_;
    WireLimits limits_;
    std::uint32_t levels_;
    std::array<Span, kLines> spans_{};
    std::deque<Event> announced_;  // SPI bytes of the transfer under way, not yet due

    // The window under way.
    bool inWindow_ = false;
    bool keptWindow_ = false;
    std::uint64_t windows_;
    std::uint64_t window_ = 0;
    costs::Nanos windowFrom_ = 0;
    costs::Nanos lastAt_ = 0;  // end of the last event taken
    std::size_t taken_ = 0;    // events of the window
    std::uint64_t samples_ = 0;
    costs::Nanos nextSample_ = 0;
    std::size_t sampleLeft_ = 0;  // events still to write into the sample under way
    std::deque<Held> ring_;       // the window's last events after its head

    // The piece being written.
    bool inPiece_ = false;
    costs::Nanos pieceEnd_ = 0;
    bool inBurst_ = false;
    costs::Nanos burstAt_ = 0;
    costs::Nanos burstBit_ = 0;
    costs::Nanos burstEnd_ = 0;
    std::string burstMosi_;
    std::string burstMiso_;
    std::string line_;  // scratch
};

}  // namespace board::trace
