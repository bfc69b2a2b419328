#include "board/trace/framelog.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace board::trace {

std::string toHex(const std::vector<std::uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

std::string toJsonLine(const Frame &frame)
{
    nlohmann::ordered_json j;
    j["t"] = static_cast<double>(frame.at) / static_cast<double>(costs::kSecond);
    j["kind"] = toString(frame.kind);
    j["mosi"] = toHex(frame.mosi);
    j["miso"] = toHex(frame.miso);
    return j.dump();
}

void FrameLog::open(const std::string &path)
{
    out_ = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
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
