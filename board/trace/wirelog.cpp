/*
 * Turns the stream of wire events into the log's text records, one line at a time. Edges go
 * straight to take(), while SPI bytes wait in announced_ until an edge, a later byte or finish()
 * passes their start. take() assigns each event to a window and decides whether it is written as
 * part of a head or sample piece or held in ring_ for the tail. High spans are tracked apart from
 * this, for windows that are not kept as well. finish() must be the last call, since it drains the
 * queue and closes what is open.
 */
#include "board/trace/wirelog.hpp"

#include <charconv>

namespace board::trace {

namespace {

void appendNumber(std::string &s, std::uint64_t n)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    s.append(digits, end);
}

void appendHex(std::string &s, std::uint8_t byte)
{
    static const char digits[] = "0123456789abcdef";
    s.push_back(digits[byte >> 4]);
    s.push_back(digits[byte & 0xF]);
}

}  // namespace

std::uint64_t stride(std::uint64_t count, std::uint64_t most)
{
    std::uint64_t s = 1;
    // Number 0 is a multiple of every stride, so no stride keeps nothing. The loop would double s
    // until it overflowed to 0 and then divide by it; 2^63 is returned instead.
    if (most == 0) {
        return ~std::uint64_t{0} / 2 + 1;
    }
    // With count 129 and most 128, s = 1 leaves 129, too many; s = 2 leaves 65, so the result is
    // 2.
    while ((count + s - 1) / s > most) {
        s *= 2;
    }
    return s;
}

WireLog::WireLog(std::ostream &out, costs::Nanos offset, std::uint32_t levels, WireLimits limits,
                 std::uint64_t windowsBefore)
    : out_(out), offset_(offset), limits_(limits), levels_(levels), windows_(windowsBefore)
{
    for (unsigned i = 0; i < kLines; ++i) {
        if ((levels_ >> i & 1U) != 0) {
            spans_[i] = Span{true, offset_, offset_, 0};
        }
    }
    line_ = "[\"limits\"";
    for (const std::uint64_t n : {std::uint64_t{limits_.windows}, std::uint64_t{limits_.samplesPerWindow},
                                  std::uint64_t{limits_.head}, std::uint64_t{limits_.tail},
                                  std::uint64_t{limits_.sampleEvents}, limits_.sampleEvery, limits_.quiet}) {
        line_ += ',';
        appendNumber(line_, n);
    }
    line_ += "]\n";
    out_ << line_;
}

void WireLog::line(costs::Nanos at, unsigned index, bool level)
{
    // Only bytes that start strictly before the edge go first; a byte starting at the same instant
    // follows it.
    release(at);
    take(Event{at, 0, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(level ? 1 : 0)});
}

void WireLog::spiByte(costs::Nanos start, costs::Nanos bitTime, std::uint8_t mosi, std::uint8_t miso)
{
    release(start);
    announced_.push_back(Event{start, bitTime, mosi, miso});
}

void WireLog::finish(costs::Nanos at)
{
    release(~costs::Nanos{0});
    if (inWindow_) {
        closeWindow();
    }
    for (unsigned i = 0; i < kLines; ++i) {
        // A low line may still have an open span, kept for a possible merge; it ends at its last
        // fall, which is already in run time.
        if (spans_[i].open) {
            closeSpan(i, (levels_ >> i & 1U) != 0 ? offset_ + at : spans_[i].lastFall);
        }
    }
    line_ = "[\"end\",";
    appendNumber(line_, windows_);
    line_ += ',';
    appendNumber(line_, offset_ + at);
    line_ += "]\n";
    out_ << line_;
}

void WireLog::release(costs::Nanos before)
{
    while (!announced_.empty() && announced_.front().at < before) {
        const Event e = announced_.front();
        announced_.pop_front();
        take(e);
    }
}

costs::Nanos WireLog::endOf(const Event &e)
{
    return e.bitTime == 0 ? e.at : e.at + 8 * e.bitTime;
}

void WireLog::take(const Event &e)
{
    if (!inWindow_ || e.at >= lastAt_ + limits_.quiet) {
        if (inWindow_) {
            closeWindow();
        }
        openWindow(e.at);
    }
    // A piece records the levels before its first event, so they are saved before an edge changes
    // them.
    const std::uint32_t before = levels_;
    if (e.bitTime == 0) {
        lineSpan(offset_ + e.at, e.a, e.b != 0);
        levels_ = e.b != 0 ? (levels_ | 1U << e.a) : (levels_ & ~(1U << e.a));
    }
    // An edge inside a byte ends before the byte does: after a byte lasting until 1800, an edge at
    // 1200 leaves lastAt_ at 1800.
    lastAt_ = std::max(lastAt_, endOf(e));
    ++taken_;
    if (!keptWindow_) {
        return;
    }
    if (taken_ <= limits_.head) {
        if (taken_ == 1) {
            beginPiece("head", e.at, before);
        }
        writeEvent(e);
        if (taken_ == limits_.head) {
            endPiece();
        }
        return;
    }
    Held held{e, before, false};
    if (sampleLeft_ == 0 && e.at >= nextSample_ && limits_.sampleEvents > 0) {
        const std::uint64_t k = samples_++;
        const std::uint64_t every = static_cast<std::uint64_t>(limits_.sampleEvery);
        // The next sample is due on a grid counted from the window's start, so quiet slots are
        // skipped: with a period of 500, an event 1200 into the window sets it to 1500.
        nextSample_ = windowFrom_ + static_cast<costs::Nanos>(((e.at - windowFrom_) / every + 1) * every);
        // With a limit of 16, sample 16 makes the stride 2 and is kept, while 17 is dropped. Odd
        // samples already written stay in the log.
        if (k % stride(k + 1, limits_.samplesPerWindow) == 0) {
            std::string part = "s";
            part += std::to_string(k);
            beginPiece(part, e.at, before);
            sampleLeft_ = limits_.sampleEvents;
        }
    }
    if (sampleLeft_ > 0) {
        writeEvent(e);
        held.written = true;
        if (--sampleLeft_ == 0) {
            endPiece();
        }
    }
    ring_.push_back(held);
    if (ring_.size() > limits_.tail) {
        ring_.pop_front();
    }
}

void WireLog::openWindow(costs::Nanos at)
{
    inWindow_ = true;
    window_ = windows_++;
    // windows_ already counts this window, so number 128 under a limit of 128 is judged with
    // stride(129, 128) = 2 and kept.
    keptWindow_ = window_ % stride(windows_, limits_.windows) == 0;
    windowFrom_ = at;
    lastAt_ = at;
    taken_ = 0;
    samples_ = 0;
    nextSample_ = at + limits_.sampleEvery;
    sampleLeft_ = 0;
    ring_.clear();
}

void WireLog::closeWindow()
{
    inWindow_ = false;
    if (!keptWindow_) {
        return;
    }
    if (inPiece_) {
        endPiece();
    }
    sampleLeft_ = 0;
    // The tail starts after the last held event that a sample already wrote, so no event appears
    // twice. It can therefore be shorter than the limit, or absent.
    std::size_t first = 0;
    for (std::size_t i = 0; i < ring_.size(); ++i) {
        if (ring_[i].written) {
            first = i + 1;
        }
    }
    if (first < ring_.size()) {
        beginPiece("tail", ring_[first].event.at, ring_[first].levelsBefore);
        for (std::size_t i = first; i < ring_.size(); ++i) {
            writeEvent(ring_[i].event);
        }
        endPiece();
    }
    ring_.clear();
    line_ = "[\"W\",";
    appendNumber(line_, window_);
    line_ += ',';
    appendNumber(line_, offset_ + windowFrom_);
    line_ += ',';
    appendNumber(line_, offset_ + lastAt_);
    line_ += ',';
    appendNumber(line_, samples_);
    line_ += "]\n";
    out_ << line_;
}

void WireLog::beginPiece(const std::string &part, costs::Nanos at, std::uint32_t levels)
{
    inPiece_ = true;
    pieceEnd_ = at;
    line_ = "[\"P\",";
    appendNumber(line_, window_);
    line_ += ",\"";
    line_ += part;
    line_ += "\",";
    appendNumber(line_, offset_ + at);
    line_ += ',';
    appendNumber(line_, levels);
    line_ += "]\n";
    out_ << line_;
}

void WireLog::writeEvent(const Event &e)
{
    pieceEnd_ = std::max(pieceEnd_, endOf(e));
    if (e.bitTime != 0) {
        // A byte joins the burst only if it starts exactly where the last ended, with the same bit
        // time, because the record holds one start time for them all. After a byte at 1000 with
        // bit time 100, the next must start at 1800.
        if (inBurst_ && e.at == burstEnd_ && e.bitTime == burstBit_) {
            appendHex(burstMosi_, e.a);
            appendHex(burstMiso_, e.b);
            burstEnd_ = endOf(e);
            return;
        }
        flushBurst();
        inBurst_ = true;
        burstAt_ = e.at;
        burstBit_ = e.bitTime;
        burstEnd_ = endOf(e);
        appendHex(burstMosi_, e.a);
        appendHex(burstMiso_, e.b);
        return;
    }
    // The burst goes out before the edge to keep the order, and before line_ is filled, since
    // flushBurst() overwrites it.
    flushBurst();
    line_ = "[\"G\",";
    appendNumber(line_, offset_ + e.at);
    line_ += ',';
    appendNumber(line_, e.a);
    line_ += e.b != 0 ? ",1]\n" : ",0]\n";
    out_ << line_;
}

void WireLog::flushBurst()
{
    if (!inBurst_) {
        return;
    }
    inBurst_ = false;
    line_ = "[\"S\",";
    appendNumber(line_, offset_ + burstAt_);
    line_ += ',';
    appendNumber(line_, burstBit_);
    line_ += ",\"";
    line_ += burstMosi_;
    line_ += "\",\"";
    line_ += burstMiso_;
    line_ += "\"]\n";
    out_ << line_;
    burstMosi_.clear();
    burstMiso_.clear();
}

void WireLog::endPiece()
{
    flushBurst();
    inPiece_ = false;
    line_ = "[\"E\",";
    appendNumber(line_, offset_ + pieceEnd_);
    line_ += "]\n";
    out_ << line_;
}

void WireLog::lineSpan(costs::Nanos at, unsigned index, bool level)
{
    Span &s = spans_[index];
    if (!level) {
        // A fall leaves the span open, because only the next rise shows whether the gap is short
        // enough to merge.
        s.lastFall = at;
        ++s.edges;
        return;
    }
    // With a resolution of 1 s and a fall at 3.0 s, a rise at 3.4 s continues the span; one at 4.0
    // s closes it at 3.0 s and opens another.
    if (s.open && at < s.lastFall + limits_.resolution) {
        ++s.edges;
        return;
    }
    if (s.open) {
        closeSpan(index, s.lastFall);
    }
    s = Span{true, at, at, 1};
}

void WireLog::closeSpan(unsigned index, costs::Nanos to)
{
    Span &s = spans_[index];
    s.open = false;
    line_ = "[\"L\",";
    appendNumber(line_, index);
    line_ += ',';
    appendNumber(line_, s.from);
    line_ += ',';
    appendNumber(line_, to);
    line_ += ',';
    appendNumber(line_, s.edges);
    line_ += "]\n";
    out_ << line_;
}

}  // namespace board::trace
