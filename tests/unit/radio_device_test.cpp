// What the radio device makes of the transfers it is sent, per build's decoder: each case sends a
// 150-byte file as the controller puts it on the wires (through the drivers' bus face: the
// ready-line framing where the build has it, chip select, byte by byte), some with one field
// wrong. A transfer is whole only when every field agrees: a data packet whose length byte says
// another length than the frame has is no data packet, an end of file with a wrong checksum
// does not complete the file, and a garbled data packet (a chunk past any file's end) keeps the
// transfer from being whole whatever follows.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "board/devices/radio/frames.hpp"

namespace {

using board::devices::Bytes;
using board::devices::RadioDecoder;
namespace decoders = board::devices::decoders;

constexpr char kName[] = "SH000001DAT";  // SH000001.DAT as its directory entry holds it
constexpr std::uint32_t kSize = 150;

void put(Bytes &b, std::size_t at, std::uint32_t value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i) {
        b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

Bytes file()
{
    Bytes data(kSize);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return data;
}

// One build's frames as docs/radio-protocol.md gives them.
struct Build {
    const char *name;
    const RadioDecoder &(*decoder)();
    bool framed;  // transfer frames are framed on the ready line
    std::size_t chunk;
    Bytes (*rts)();
    // Data packet `n`: `chunk` at `offset`; `lengthWrong` says one byte less than the chunk has.
    Bytes (*data)(std::uint32_t n, std::uint32_t offset, const Bytes &chunk, bool lengthWrong);
    Bytes (*eof)(std::uint32_t packets, std::uint32_t checksum);
};

// Full and lean: a 12-byte header, the length byte at 3 (full) or 4 (lean).
Bytes readyLineRts(std::size_t lengthAt, std::uint8_t length)
{
    Bytes b;
    const char *name = kName;
    for (std::size_t i = 0; i < 12; ++i) {
        b.push_back(i == lengthAt ? length : static_cast<std::uint8_t>(*name++));
    }
    return b;
}

Bytes readyLineData(std::uint32_t n, std::uint32_t offset, const Bytes &chunk, std::size_t lengthAt,
                    bool wrong)
{
    Bytes b(12);
    b[0] = 0x02;
    put(b, 1, n, 2);
    b[3] = static_cast<std::uint8_t>(11 + chunk.size());
    b[4] = static_cast<std::uint8_t>(12 + chunk.size());
    b[lengthAt] = static_cast<std::uint8_t>(b[lengthAt] - (wrong ? 1 : 0));
    put(b, 5, kSize, 3);
    put(b, 8, offset, 4);
    b.insert(b.end(), chunk.begin(), chunk.end());
    return b;
}

Bytes readyLineEof(std::uint32_t packets, std::uint32_t checksum)
{
    Bytes b(12);
    b[0] = 0x04;
    put(b, 1, packets, 2);
    b[3] = 0x0B;
    b[4] = 0x00;
    put(b, 5, kSize, 3);
    put(b, 8, checksum, 4);
    return b;
}

const Build kFull{"full",
                  decoders::full,
                  true,
                  100,
                  [] { return readyLineRts(3, 0x0B); },
                  [](std::uint32_t n, std::uint32_t offset, const Bytes &chunk, bool wrong) {
                      return readyLineData(n, offset, chunk, 3, wrong);
                  },
                  readyLineEof};
const Build kLean{"lean",
                  decoders::lean,
                  true,
                  100,
                  [] { return readyLineRts(4, 0x00); },
                  [](std::uint32_t n, std::uint32_t offset, const Bytes &chunk, bool wrong) {
                      return readyLineData(n, offset, chunk, 4, wrong);
                  },
                  readyLineEof};
const Build kFixedFrame{"fixedframe",
                        decoders::fixedFrame,
                        false,
                        229,
                        [] {
                            Bytes b(240);
                            std::copy(kName, kName + 11, b.begin());
                            put(b, 11, 1, 2);
                            return b;
                        },
                        [](std::uint32_t n, std::uint32_t offset, const Bytes &chunk, bool wrong) {
                            Bytes b(240);
                            b[0] = 0x02;
                            put(b, 1, n, 2);
                            put(b, 3, static_cast<std::uint32_t>(chunk.size() - (wrong ? 1 : 0)), 2);
                            put(b, 5, kSize, 3);
                            put(b, 8, offset, 3);
                            std::copy(chunk.begin(), chunk.end(), b.begin() + 11);
                            return b;
                        },
                        [](std::uint32_t packets, std::uint32_t checksum) {
                            Bytes b(240);
                            b[0] = 0x04;
                            put(b, 1, packets, 2);
                            put(b, 5, kSize, 3);
                            put(b, 11, checksum, 4);
                            return b;
                        }};

// What goes wrong in the transfer.
enum class Fault { none, lengthByte, checksum, garbled };

struct Case {
    const Build *build;
    Fault fault;
    bool complete;
};

// The controller's side of the link, through the drivers' bus face.
class Link {
public:
    explicit Link(const Build &build) : build_(build), board_(board::Config{.radioDecoder = &build.decoder()})
    {
        board_.gpio().init();
        board_.spi().init();
        link_ = board_.spi().open(0, nullptr);
    }

    void send(const Bytes &frame)
    {
        auto &gpio = board_.gpio();
        std::uint8_t tx = 0;
        std::uint8_t rx = 0;
        SPI_Transaction t{};
        t.count = 1;
        t.txBuf = &tx;
        t.rxBuf = &rx;
        if (build_.framed) {
            gpio.write(board::pins::kRadioReady, 0);
        }
        gpio.write(board::pins::kRadioCs, 0);
        for (std::uint8_t byte : frame) {
            tx = byte;
            board_.spi().transfer(link_, &t);
        }
        gpio.write(board::pins::kRadioCs, 1);
        if (build_.framed) {
            gpio.write(board::pins::kRadioReady, 1);
        }
    }

    board::devices::Radio &radio() { return board_.radio(); }

private:
    const Build &build_;
    board::Board board_;
    SPI_Handle link_ = nullptr;
};

class RadioReceives : public testing::TestWithParam<Case> {};

TEST_P(RadioReceives, AWholeFileOnlyWhenEveryFieldAgrees)
{
    const Case &c = GetParam();
    const Build &build = *c.build;
    const Bytes data = file();
    Link link(build);
    link.send(build.rts());
    std::uint32_t packets = 0;
    for (std::uint32_t offset = 0; offset < kSize; offset += static_cast<std::uint32_t>(build.chunk)) {
        const auto end = data.begin() + std::min<std::size_t>(offset + build.chunk, kSize);
        const Bytes chunk(data.begin() + offset, end);
        const bool last = end == data.end();
        link.send(build.data(packets++, offset, chunk, c.fault == Fault::lengthByte && last));
    }
    if (c.fault == Fault::garbled) {
        // A repeat of chunk 0 whose offset lies past any file the controller can send.
        const Bytes chunk(data.begin(), data.begin() + 10);
        link.send(build.data(0, build.framed ? 0x0100'0000u : 0x00FF'FFFFu, chunk, false));
    }
    const std::uint32_t crc = board::devices::frames::crc32(data);
    link.send(build.eof(packets, c.fault == Fault::checksum ? crc ^ 1u : crc));

    ASSERT_EQ(link.radio().transfers().size(), 1u);
    const auto &t = link.radio().transfers().front();
    EXPECT_EQ(t.name, "SH000001.DAT");
    EXPECT_TRUE(t.endOfFile);
    EXPECT_EQ(t.complete, c.complete);
    if (c.complete) {
        EXPECT_EQ(t.bytes, data);
    }
}

// A lean file of whole chunks ends with its last data packet (no end of file, so no checksum):
// it is whole only when every chunk came, not when the last one reaches the size.
// The checksum the radio checks a file against is the CRC-32 the controller computes (zlib's):
// its check value, and the empty file's.
TEST(RadioChecksum, IsTheCrc32OfTheFile)
{
    const std::string check = "123456789";
    EXPECT_EQ(board::devices::frames::crc32(board::devices::Bytes(check.begin(), check.end())), 0xCBF43926u);
    EXPECT_EQ(board::devices::frames::crc32({}), 0u);
}

TEST(RadioReceives, ALeanFileOfWholeChunksIsWholeOnlyWithEveryChunk)
{
    constexpr std::uint32_t kWholeChunks = 200;
    Bytes data(kWholeChunks);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    const auto packet = [&data](std::uint32_t n, std::uint32_t offset) {
        Bytes b =
            readyLineData(n, offset, Bytes(data.begin() + offset, data.begin() + offset + 100), 4, false);
        put(b, 5, kWholeChunks, 3);
        return b;
    };
    for (const bool firstLost : {false, true}) {
        Link link(kLean);
        link.send(kLean.rts());
        if (!firstLost) {
            link.send(packet(0, 0));
        }
        link.send(packet(1, 100));
        ASSERT_EQ(link.radio().transfers().size(), 1u);
        const auto &t = link.radio().transfers().front();
        EXPECT_EQ(t.complete, !firstLost) << (firstLost ? "the first chunk lost" : "every chunk");
        if (!firstLost) {
            EXPECT_EQ(t.bytes, data);
        }
    }
}

const Case kCases[] = {
    {&kFull, Fault::none, true},
    {&kFull, Fault::lengthByte, false},
    {&kFull, Fault::checksum, false},
    {&kFull, Fault::garbled, false},
    {&kLean, Fault::none, true},
    {&kLean, Fault::lengthByte, false},
    {&kLean, Fault::checksum, false},
    {&kLean, Fault::garbled, false},
    {&kFixedFrame, Fault::none, true},
    {&kFixedFrame, Fault::lengthByte, false},
    {&kFixedFrame, Fault::checksum, false},
    {&kFixedFrame, Fault::garbled, false},
};

std::string caseName(const Case &c)
{
    static const char *const kFaults[] = {"Whole", "LengthByteWrong", "ChecksumWrong", "Garbled"};
    return std::string(c.build->name) + kFaults[static_cast<int>(c.fault)];
}

void PrintTo(const Case &c, std::ostream *out)
{
    *out << caseName(c);
}

INSTANTIATE_TEST_SUITE_P(Builds, RadioReceives, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &c) { return caseName(c.param); });

}  // namespace
