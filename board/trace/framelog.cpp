#include "board/trace/framelog.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace board::trace {

namespace {

const char kDigits[] = "0123456789abcdef";

void appendHex(std::string &out, const std::vector<std::uint8_t> &bytes)
{
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
}

}  // namespace

std::string toHex(const std::vector<std::uint8_t> &bytes)
{
    std::string s;
    s.reserve(bytes.size() * 2);
    appendHex(s, bytes);
    return s;
}

std::string toJsonLine(const Frame &frame)
{
    std::string s;
    appendJsonLine(s, frame);
    return s;
}

// Written by hand, in the JSON library's own form (the members in this order, no spaces, the
// time as its number formatter writes a double; the kinds' names need no escaping): a line is
// what dump() of the same object gives, some ten times faster. tests/unit/framelog_test.cpp
// holds the two together.
void appendJsonLine(std::string &out, const Frame &frame, costs::Nanos offset)
{
    const double t = static_cast<double>(frame.at + offset) / static_cast<double>(costs::kSecond);
    char number[64];
    char *end = nlohmann::detail::to_chars(number, number + sizeof number, t);
    out += "{\"t\":";
    out.append(number, static_cast<std::size_t>(end - number));
    out += ",\"kind\":\"";
    out += toString(frame.kind);
    out += "\",\"mosi\":\"";
    appendHex(out, frame.mosi);
    out += "\",\"miso\":\"";
    appendHex(out, frame.miso);
    out += "\"}";
}

void FrameLog::open(std::unique_ptr<std::ostream> out)
{
    out_ = std::move(out);
}

void FrameLog::add(Frame frame)
{
    if (out_) {
        *out_ << toJsonLine(frame) << '\n';
    }
    for (const auto &sink : sinks_) {
        sink(frame);
    }
    if (keep_) {
        frames_.push_back(std::move(frame));
    }
}

}  // namespace board::trace
