#pragma once
// What the front ends (shotlink-sim, the explorer) say of a command line that is wrong, in one
// line: the user's text repeated safely, CLI11's messages on one line, and whole numbers read as
// typed. Header only, so that the simulator's front end links nothing more for it.
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace world::usage {

// What the user typed, for a message of one line: control characters shown as '?', and no
// more than 40 characters of it.
inline std::string quoted(const std::string &text)
{
    std::string shown = text.substr(0, 40);
    for (char &c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return "\"" + shown + (text.size() > 40 ? "...\"" : "\"");
}

// CLI11 says what went wrong over several lines at times; the user gets one.
inline std::string oneLine(std::string text)
{
    for (char &c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// A whole number as typed, decimal digits only, from `low` to `high`. (CLI11's own conversion
// wraps "-1" round and names a bound of 300 digits when a check fails.) Empty when it fits,
// else what is wrong.
inline std::string checkWhole(const std::string &option, const std::string &text, std::uint64_t low,
                              std::uint64_t high, std::uint64_t &value)
{
    const std::string what = option + " must be a whole number from " + std::to_string(low) + " to " +
                             std::to_string(high) + ", not " + quoted(text);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return what;
    }
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || value < low || value > high) {
        return what;
    }
    return {};
}

}  // namespace world::usage
