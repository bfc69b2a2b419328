/*
 * Turns level changes into VCD text and writes it to a file descriptor in large blocks. The
 * constructor sends the header straight to the file; after that, text gathers in one buffer that
 * is emptied when it reaches the spill size and on finishing. SPI edges are queued ahead of time,
 * and a later change, frame or finish first drains the queue up to its own time, which is how GPIO
 * changes falling inside a frame are interleaved. Callers should announce frames in time order,
 * since draining stops at the first queued edge that is still in the future.
 */
#include "board/trace/vcd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace board::trace {

namespace {
// Text collected before it goes to the file, and room for one more change after it.
constexpr std::size_t kSpillBytes = 64 << 10;
constexpr std::size_t kLongestChange = 32;  // "#" 20 digits "\n", level, code, "\n"
}  // namespace

// A failed open does not throw: fd_ stays negative, put() discards everything and ok() returns
// false. `initial` needs an entry for every name, because levels_ is indexed by signal number
// below.
VcdWriter::VcdWriter(const std::string &path, const std::vector<std::string> &names,
                     const std::vector<bool> &initial, bool fresh)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_EXCL : O_TRUNC),
                 0644)),
      buffer_(kSpillBytes + kLongestChange),
      levels_(initial.begin(), initial.end())
{
    // Four base-94 digits number the signals up to 94^4 - 1, so code() cannot run past its four
    // characters.
    if (names.size() >= 94u * 94u * 94u * 94u) {
        throw std::invalid_argument("VcdWriter: too many signals");
    }
    std::string head =
        "$comment shotlink host board $end\n$timescale 1ns $end\n$scope module shotlink $end\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        codes_.push_back(code(i));
        const Code &c = codes_.back();
        head += "$var wire 1 ";
        head.append(c.text, c.size);
        head += ' ' + names[i] + " $end\n";
    }
    head += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        head += levels_[i] != 0 ? '1' : '0';
        head.append(codes_[i].text, codes_[i].size);
        head += '\n';
    }
    head += "$end\n";
    put(head.data(), head.size());
    // The header already holds "#0" and lastTime_ is 0, so a change at time 0 needs no second
    // stamp.
    timeWritten_ = true;
}

VcdWriter::~VcdWriter()
{
    // Passing lastTime_ drains the queue and the buffer without adding a closing stamp.
    finish(lastTime_);
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void VcdWriter::put(const char *data, std::size_t size)
{
    if (fd_ < 0 || failed_) {
        return;
    }
    // write() may accept only part of the data, so the rest is retried. A failure is sticky: later
    // text is dropped rather than leaving a gap in the middle of the dump.
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failed_ = true;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Base 94 over '!' to '~', lowest digit first: 0 gives "!", 93 gives "~", 94 gives "!" followed by
// a double quote. The do-while gives signal 0 its one character.
VcdWriter::Code VcdWriter::code(std::size_t signal)
{
    Code c{};
    do {
        c.text[c.size++] = static_cast<char>('!' + signal % 94);
        signal /= 94;
    } while (signal != 0);
    return c;
}

void VcdWriter::spill()
{
    put(buffer_.data(), used_);
    used_ = 0;
}

// Times are written for every few changes and have up to 14 digits in a day: the low eight
// digits are written from a table, the rest is kept from the previous stamp.
char *VcdWriter::stamp(char *p, costs::Nanos at)
{
    static constexpr std::uint64_t kLow = 100'000'000;
    static constexpr auto kPairs = [] {
        std::array<char, 200> pairs{};
        for (int i = 0; i < 100; ++i) {
            pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
            pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
        }
        return pairs;
    }();
    *p++ = '#';
    const costs::Nanos high = at / kLow;
    auto low = static_cast<std::uint32_t>(at % kLow);
    // Below 100,000,000 ns there are no upper digits, so the number is written without leading
    // zeros.
    if (high == 0) {
        p = std::to_chars(p, p + 20, low).ptr;
    } else {
        if (high != stampHigh_ || stampHighSize_ == 0) {
            stampHigh_ = high;
            stampHighSize_ = static_cast<std::size_t>(
                std::to_chars(stampHighText_, stampHighText_ + sizeof stampHighText_, high).ptr -
                stampHighText_);
        }
        std::memcpy(p, stampHighText_, stampHighSize_);
        p += stampHighSize_;
        // The low part is padded to eight digits, filled from the right: 1,234,500,067 splits into
        // 12 and 34500067, written as pairs 67, 00, 50, 34.
        for (int pair = 3; pair >= 0; --pair) {
            std::memcpy(p + 2 * pair, &kPairs[2 * (low % 100)], 2);
            low /= 100;
        }
        p += 8;
    }
    *p++ = '\n';
    lastTime_ = at;
    timeWritten_ = true;
    return p;
}

void VcdWriter::write(costs::Nanos at, std::size_t signal, bool level)
{
    const auto value = static_cast<std::uint8_t>(level ? 1 : 0);
    // A repeated level leaves no text, no stamp and no count, so spiFrame() can queue every data
    // bit without checking for a change.
    if (levels_[signal] == value) {
        return;
    }
    levels_[signal] = value;
    char *p = buffer_.data() + used_;
    if (at != lastTime_ || !timeWritten_) {
        p = stamp(p, at);
    }
    *p++ = level ? '1' : '0';
    const Code &c = codes_[signal];
    // Copies all four bytes but advances by the code's size; the newline and later text overwrite
    // the surplus.
    std::memcpy(p, c.text, sizeof c.text);
    p += c.size;
    *p++ = '\n';
    used_ = static_cast<std::size_t>(p - buffer_.data());
    ++changes_;
    // Spilling here keeps used_ below kSpillBytes between calls, which guarantees room for the
    // next change or for the stamp in finish().
    if (used_ >= kSpillBytes) {
        spill();
    }
}

void VcdWriter::flushUpTo(costs::Nanos at)
{
    // Edges due exactly at `at` go out too, ahead of the caller's own change at that time.
    while (pendingHead_ < pending_.size() && pending_[pendingHead_].at <= at) {
        const Pending &p = pending_[pendingHead_++];
        write(p.at, p.signal, p.level);
    }
    if (pendingHead_ == pending_.size()) {
        pending_.clear();
        pendingHead_ = 0;
    }
}

void VcdWriter::change(costs::Nanos at, std::size_t signal, bool level)
{
    flushUpTo(at);
    // Time in the dump must not run backwards: a change at 400 after text stamped 500 is recorded
    // at 500.
    write(std::max(at, lastTime_), signal, level);
}

void VcdWriter::spiFrame(costs::Nanos start, costs::Nanos bitTime, std::uint8_t mosi, std::uint8_t miso,
                         std::size_t sclk, std::size_t mosiSignal, std::size_t misoSignal)
{
    flushUpTo(start);
    const costs::Nanos half = bitTime / 2;
    const auto sclkId = static_cast<std::uint32_t>(sclk);
    const auto mosiId = static_cast<std::uint32_t>(mosiSignal);
    const auto misoId = static_cast<std::uint32_t>(misoSignal);
    // With start 0 and a bit time of 1000, data is set at 0, the clock rises at 500 and falls at
    // 1000, where the next bit's data follows under the same stamp.
    for (int bit = 7; bit >= 0; --bit) {
        costs::Nanos t = start + static_cast<costs::Nanos>(7 - bit) * bitTime;
        pending_.push_back({t, mosiId, ((mosi >> bit) & 1) != 0});
        pending_.push_back({t, misoId, ((miso >> bit) & 1) != 0});
        pending_.push_back({t + half, sclkId, true});
        pending_.push_back({t + bitTime, sclkId, false});
    }
}

void VcdWriter::finish(costs::Nanos at)
{
    flushUpTo(~costs::Nanos{0});
    // A bare stamp extends the dump to `at` when the last change came earlier.
    if (at > lastTime_) {
        char *p = stamp(buffer_.data() + used_, at);
        used_ = static_cast<std::size_t>(p - buffer_.data());
    }
    spill();
}

}  // namespace board::trace
