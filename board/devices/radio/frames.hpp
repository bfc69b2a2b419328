#pragma once
// What the frames of every radio build share: their bytes and fields (docs/radio-protocol.md).
#include <cstddef>
#include <cstdint>
#include <string>

#include "board/devices/radio/decoder.hpp"

namespace board::devices::frames {

constexpr std::uint8_t kQuery = 0x3F;    // first byte of the test-shot and next-packet queries
constexpr std::uint8_t kData = 0x02;     // first byte of a data packet
constexpr std::uint8_t kEnd = 0x04;      // first byte of an end-of-file packet
constexpr std::size_t kNameLength = 11;  // 8.3 name as a directory entry holds it

// The status frame, and whether `in` is an error report: the guarded frames of every build.
bool isStatus(const Bytes &in);
bool isErrorReport(const Bytes &in);

// The little-endian number of `bytes` bytes at `at`.
std::uint32_t le(const Bytes &b, std::size_t at, std::size_t bytes);

// CRC-32 as zlib computes it (IEEE 802.3, reflected, initial and final inversion).
std::uint32_t crc32(const Bytes &bytes);

// A name byte: what an 8.3 name may hold (the controller never starts a packet with one of the
// control bytes or with '?').
bool nameByte(std::uint8_t c);

// "NAME.EXT" from the 11 name characters of a request to send, which start at byte 0 and skip
// byte `skip` (a length byte among them; kNameLength: none).
std::string entryName(const Bytes &in, std::size_t skip);

}  // namespace board::devices::frames
