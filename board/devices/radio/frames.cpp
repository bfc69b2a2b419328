/*
 * Recognises the guarded frames the builds share and reads packet fields: little-endian numbers,
 * the checksum, the 8.3 name. Nothing here keeps state or checks bounds, so the frame's length
 * must be established before a field is read.
 */
#include "board/devices/radio/frames.hpp"

#include <array>

namespace board::devices::frames {

namespace {
const Bytes kStatusFrame = {0x00, 0x00, 0x02, 0x01, 0x00};

// CRC-32 (reflected, polynomial 0xEDB88320) of each byte value: a byte at a time.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        table[i] = crc;
    }
    return table;
}();
}  // namespace

bool isStatus(const Bytes &in)
{
    return in == kStatusFrame;
}

bool isErrorReport(const Bytes &in)
{
    // The status frame fits this pattern too, so isStatus has to be tested first.
    return in.size() == 5 && in[0] == 0 && in[1] == 0 && in[4] == 0;
}

std::uint32_t le(const Bytes &b, std::size_t at, std::size_t bytes)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        // Widened before the shift, since a byte promoted to int could overflow at 24; bytes 34 12
        // give 0x1234.
        v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
    }
    return v;
}

std::uint32_t crc32(const Bytes &bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : bytes) {
        crc = kCrcTable[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

bool nameByte(std::uint8_t c)
{
    return c > 0x20 && c != kQuery;
}

std::string entryName(const Bytes &in, std::size_t skip)
{
    std::string chars;
    // With `skip` 3, twelve bytes are read: "LOG", the length byte, "00001CSV" give
    // "LOG00001.CSV".
    for (std::size_t i = 0; chars.size() < kNameLength; ++i) {
        if (i != skip) {
            chars.push_back(static_cast<char>(in[i]));
        }
    }
    std::string base = chars.substr(0, 8);
    std::string ext = chars.substr(8);
    // For an all-blank part, npos + 1 wraps to 0 and everything is erased.
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

}  // namespace board::devices::frames
