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

// A kind that JSON would escape (none of the radio's own) goes through the library whole.
bool plainText(const std::string &text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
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

// Written by hand, in the library's own form (the members in this order, no spaces, the time
// as its number formatter writes a double): a line is what j.dump() gives, some ten times faster.
void appendJsonLine(std::string &out, const Frame &frame, costs::Nanos offset)
{
    const double t = static_cast<double>(frame.at + offset) / static_cast<double>(costs::kSecond);
    if (!plainText(frame.kind)) {
        nlohmann::ordered_json j;
        j["t"] = t;
        j["kind"] = frame.kind;
        j["mosi"] = toHex(frame.mosi);
        j["miso"] = toHex(frame.miso);
        out += j.dump();
        return;
    }
    char number[64];
    char *end = nlohmann::detail::to_chars(number, number + sizeof number, t);
    out += "{\"t\":";
    out.append(number, static_cast<std::size_t>(end - number));
    out += ",\"kind\":\"";
    out += frame.kind;
    out += "\",\"mosi\":\"";
    appendHex(out, frame.mosi);
    out += "\",\"miso\":\"";
    appendHex(out, frame.miso);
    out += "\"}";
}

void FrameLog::open(const std::string &path)
{
    out_ = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
}

void FrameLog::stream(std::ostream &out, costs::Nanos offset, std::function<bool(const Frame &)> keep)
{
    stream_ = &out;
    offset_ = offset;
    keep_ = std::move(keep);
}

void FrameLog::add(Frame frame)
{
    ++kinds_[frame.kind];
    if (out_) {
        *out_ << toJsonLine(frame) << '\n';
    }
    if (stream_ != nullptr) {
        line_.clear();
        appendJsonLine(line_, frame, offset_);
        line_ += '\n';
        stream_->write(line_.data(), static_cast<std::streamsize>(line_.size()));
        if (keep_ && !keep_(frame)) {
            return;
        }
    }
    frames_.push_back(std::move(frame));
}

}  // namespace board::trace
