// The shot file transfer of the two smaller radio builds: the lean build (request-driven, no
// wake pulse, no cut-off, no end of file after whole chunks) and the fixed-frame build (every
// frame the whole 240-byte buffer, guarded on the wake line, no queries, 229-byte chunks).
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "board/isolate.hpp"
#include "radio_scenario.hpp"

namespace {

using namespace shotlink::test;
using board::kernel::EndReason;
using testing::ElementsAre;

using Bytes = std::vector<std::uint8_t>;

constexpr bool kLean = RADIO_BUILD == RADIO_BUILD_LEAN;
constexpr std::size_t kChunk = kLean ? 100 : 229;
constexpr Nanos kShot = 1500 * kMilli;

// The frames of a file of `size` bytes when the radio asks for every packet.
std::vector<std::string> sequenceFor(std::size_t size)
{
    std::vector<std::string> kinds = {"rts"};
    if (size == 0) {
        return kinds;
    }
    const std::size_t chunks = (size + kChunk - 1) / kChunk;
    for (std::size_t i = 0; i < chunks; ++i) {
        if (kLean) {
            kinds.push_back("next-query");
        }
        kinds.push_back("data");
    }
    if (size % kChunk != 0) {
        if (kLean) {
            kinds.push_back("next-query");
        }
        kinds.push_back("eof");
    }
    return kinds;
}

class ReducedTransferOfSize : public testing::TestWithParam<std::size_t> {};

TEST_P(ReducedTransferOfSize, FollowsTheBuildsSequenceAndTheRadioGetsTheFileWhole)
{
    const std::size_t size = GetParam();
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "SHOT0001.DAT", size);
    Bench bench(cardConfig(&card, size > 10000 ? 90 : 3, size < 10000));
    bench.shotAt(kShot);
    EXPECT_EQ(bench.run().reason, EndReason::timeLimit);
    if (size == 0) {
        expectEmptyFileReported(bench);
        return;
    }

    EXPECT_EQ(bench.kinds(), sequenceFor(size));
    for (const auto &f : bench.frames()) {
        if (kLean) {
            // Byte 4: the whole length of a data packet, the length - 12 of the others.
            const std::size_t length = f.kind == FrameKind::data        ? f.mosi[4]
                                       : f.kind == FrameKind::nextQuery ? 3
                                                                        : f.mosi[4] + 12u;
            EXPECT_EQ(f.mosi.size(), length) << toString(f.kind);
        } else {
            EXPECT_EQ(f.mosi.size(), 240u) << toString(f.kind);
        }
    }
    if (!kLean) {
        // The request to send counts the data packets.
        const auto &rts = bench.frames().at(0).mosi;
        EXPECT_EQ(rts[11] | rts[12] << 8, static_cast<int>((size + 228) / 229));
    }

    expectOnlyFileDelivered(bench, card, "SHOT0001.DAT");
    EXPECT_EQ(RTS_send, 0);
    EXPECT_EQ(vurozershot_Done, 0);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_EQ(radio_fail, 0);
    EXPECT_EQ(bench.board().spi().closes(), 1u);
    EXPECT_TRUE(bench.board().faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReducedTransferOfSize, testing::Values(0, 1, 99, 100, 229, 230, 458, 150000),
                         [](const auto &p) { return "Bytes" + std::to_string(p.param); });

// ---- Lean build ----------------------------------------------------------------------------------
#if RADIO_BUILD == RADIO_BUILD_LEAN

// A refused query: the next pass sends no byte at all, yet frames its empty packet on the
// ready line; the query after it gets the packet going again.
TEST(LeanTransfer, PassAfterARefusalSendsNothingButStillFramesTheReadyLine)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 150);
    Bench bench(cardConfig(&card, 3));
    auto &b = bench.board();
    bench.radio().policy().nextPacket = {board::devices::NextPacket::Kind::refuseEvery, 2};
    std::vector<std::string> edges;
    b.gpio().watch([&](unsigned line, bool level) {
        if (line == board::pins::kRadioCs || line == board::pins::kRadioReady) {
            edges.push_back(std::to_string(line) + (level ? "H" : "L"));
        }
    });
    bench.shotAt(kShot);
    bench.run();

    EXPECT_THAT(bench.kinds(), ElementsAre("rts", "next-query", "data", "next-query", "next-query", "data",
                                           "next-query", "eof"));
    EXPECT_EQ(edges,
              (std::vector<std::string>{"3L", "3H", "7H",        // request to send
                                        "7L", "3L", "3H", "7H",  // query 1: yes
                                        "7L", "3L", "3H", "7H",  // data packet 0
                                        "7L", "3L", "3H", "7H",  // query 2: no
                                        "7L", "7H",              // the pass without a packet
                                        "7L", "3L", "3H", "7H",  // query 3: yes
                                        "7L", "3L", "3H", "7H",  // data packet 1 (the last chunk)
                                        "7L", "3L", "3H", "7H",  // query 4: no, the end of file comes anyway
                                        "7L", "3L", "3H"}));     // end of file; the idle radio holds 7 low
    EXPECT_TRUE(bench.radio().transfers().at(0).matchesCard);
}

// The lean build sends no wake pulse: the wake line is never read, and the ready line goes low
// once for each transfer frame and once for each query, nothing more; a sleeping radio gets no
// file.
TEST(LeanTransfer, SleepingRadioIsNeverWoken)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 150);
    Bench bench(cardConfig(&card, 2));
    bench.radio().sleep();
    bench.radio().policy().dozeAfterQuery = true;
    bench.shotAt(kShot);
    bench.run();

    // One card access for the log, then one a pass; the run may end in the middle of one.
    const long passes = bench.count("SDSPI_open(0,0)") - 1;
    ASSERT_GT(passes, 10);
    EXPECT_EQ(bench.count("GPIO_read(RADIO_WAKE)"), 0);
    EXPECT_LE(bench.count("GPIO_write(RADIO_READY,0)"), 2 * passes);
    EXPECT_GE(bench.count("GPIO_write(RADIO_READY,0)"), 2 * passes - 2);
    EXPECT_TRUE(bench.radio().transfers().empty());
}

TEST(LeanTransfer, CountInTheCutOffWindowChangesNothing)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 250);
    Bench bench(cardConfig(&card, 3));
    bench.board().cpu().schedule(kShot + kMilli, [] { x = 7451; });
    bench.shotAt(kShot);
    bench.run();
    EXPECT_EQ(bench.kinds(), sequenceFor(250));
    EXPECT_TRUE(bench.radio().transfers().at(0).matchesCard);
    EXPECT_EQ(x, 7451);
}

// A radio busy for a moment after every packet: the lean build waits on it after the last packet
// too, so that the next shot's request to send does not go to a radio still busy with it; that
// wait must not leave the radio marked as failed, or the next shot would be withheld. The
// transfer is over while the controller still waits for the radio to be done with the last
// packet: a shot that completes during that wait is no shot of a failing radio, and is sent.
TEST(LeanTransfer, ShotCompletingWhileTheRadioFinishesTheLastPacketIsTaken)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 100);
    Bench bench(cardConfig(&card, 4));
    auto &b = bench.board();
    bench.radio().policy().busyAfterPacket = 20 * kMilli;
    bool shot = false;
    std::vector<double> framesToABusyRadio;
    b.gpio().watch([&](unsigned line, bool level) {
        const auto &t = bench.radio().transfers();
        if (line == board::pins::kRadioCs && !level && b.gpio().level(board::pins::kRadioBusy)) {
            framesToABusyRadio.push_back(static_cast<double>(b.cpu().now()) / kSecond);
        }
        if (line == board::pins::kRadioCs && level && !shot && !t.empty() && t[0].complete) {
            shot = true;
            bench.shotAt(b.cpu().now() + 5 * kMilli);
        }
    });
    bench.shotAt(kShot);
    bench.run();
    EXPECT_THAT(framesToABusyRadio, testing::IsEmpty()) << "frames begun while the radio was busy";
    const auto lines = bench.console();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "vUrozer done"), 2);
    const auto &received = bench.radio().transfers();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0].matchesCard);
    EXPECT_TRUE(received[1].matchesCard);
}

TEST(LeanTransfer, BusyAfterTheLastPacketDoesNotWithholdTheNextShot)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 100);
    Bench bench(cardConfig(&card, 4));
    bench.radio().policy().busyAfterPacket = 5 * kMilli;
    bench.shotAt(kShot);
    bench.shotAt(kShot + kSecond);
    bench.run();
    const auto &received = bench.radio().transfers();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(received[0].matchesCard);
    EXPECT_TRUE(received[1].matchesCard);
    EXPECT_EQ(radio_fail, 0);
}

#endif

// ---- Fixed-frame build ---------------------------------------------------------------------------
#if RADIO_BUILD == RADIO_BUILD_FIXED_FRAME

// The end of file carries error_checksum, the CRC-32 of the data, least significant byte first;
// a last chunk of 228 bytes leaves no byte of the chunk before it at the end of the frame.
TEST(FixedFrameTransfer, EndOfFileCarriesTheChecksumAndPartialChunksEndInZeros)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 229 + 228);
    Bench bench(cardConfig(&card, 3));
    bench.shotAt(kShot);
    bench.run();

    ASSERT_THAT(bench.kinds(), ElementsAre("rts", "data", "data", "eof"));
    const auto file = mtype(card, "LOG/A.DAT");
    const auto &f = bench.frames();
    ASSERT_NE(f[1].mosi[239], 0) << "pick a file whose first chunk ends in a non-zero byte";
    EXPECT_EQ(f[2].mosi[3] | f[2].mosi[4] << 8, 228);
    EXPECT_EQ(Bytes(f[2].mosi.begin() + 11, f[2].mosi.begin() + 239), Bytes(file.begin() + 229, file.end()));
    EXPECT_EQ(f[2].mosi[239], 0);

    const auto crc = static_cast<std::uint32_t>(crc32(0, file.data(), static_cast<uInt>(file.size())));
    EXPECT_EQ(Bytes(f[3].mosi.begin() + 11, f[3].mosi.begin() + 15),
              (Bytes{static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                     static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)}));
    EXPECT_EQ(error_checksum, crc);
    EXPECT_TRUE(std::all_of(f[3].mosi.begin() + 15, f[3].mosi.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(bench.radio().transfers().at(0).checksumOk);
    EXPECT_TRUE(bench.radio().transfers().at(0).matchesCard);
}

// A request to send carries the count of its data packets and nothing after it, even when the
// frame buffer still holds the end of file of the transfer before (its checksum in bytes 11 to 14).
TEST(FixedFrameTransfer, RequestToSendIsZeroAfterItsCount)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 300);
    Bench bench(cardConfig(&card, 4));
    bench.shotAt(kShot);
    bench.shotAt(kShot + kSecond);
    bench.run();

    ASSERT_THAT(bench.kinds(), ElementsAre("rts", "data", "data", "eof", "rts", "data", "data", "eof"));
    const auto &f = bench.frames();
    ASSERT_NE(Bytes(f[3].mosi.begin() + 13, f[3].mosi.begin() + 15), (Bytes{0, 0}));
    for (std::size_t i : {0u, 4u}) {
        EXPECT_EQ(f[i].mosi[11] | f[i].mosi[12] << 8, 2) << "frame " << i;
        EXPECT_TRUE(
            std::all_of(f[i].mosi.begin() + 13, f[i].mosi.end(), [](std::uint8_t b) { return b == 0; }))
            << "frame " << i;
    }
    EXPECT_TRUE(bench.radio().transfers().at(1).matchesCard);
}

// Every byte of every frame waits on the wake line: a radio that raises it mid-transfer holds the
// next frame back, with the failure flag up, until it lowers it, and the flag is down again after
// every frame; the ready and busy lines are never used.
TEST(FixedFrameTransfer, EveryByteIsGuardedOnTheWakeLine)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 700);
    Bench bench(cardConfig(&card, 3));
    auto &b = bench.board();
    bench.radio().policy().notReadyAfterFrame = 20 * kMilli;
    // Near the end of each pause the controller has its next packet ready and waits on the line.
    std::vector<int> failWhileHeld;
    std::vector<int> failAtTheNextPass;  // as each pass after the first begins its card access
    b.gpio().watch([&](unsigned line, bool level) {
        if (line == board::pins::kRadioWake && level) {
            b.cpu().scheduleIn(18 * kMilli, [&] { failWhileHeld.push_back(radio_fail); });
        }
        if (line == board::pins::kSdCs && !level && !bench.frames().empty()) {
            failAtTheNextPass.push_back(radio_fail);
        }
    });
    bench.shotAt(kShot);
    bench.run();

    EXPECT_EQ(bench.kinds(), sequenceFor(700));
    const auto &f = bench.frames();
    for (std::size_t i = 1; i < f.size(); ++i) {
        EXPECT_GE(f[i].at - f[i - 1].at, 20 * kMilli) << "frame " << i;
    }
    std::vector<int> expected(f.size(), 1);
    expected.back() = 0;  // after the end of file nothing waits
    EXPECT_EQ(failWhileHeld, expected);
    EXPECT_EQ(failAtTheNextPass, std::vector<int>(f.size() - 1, 0));
    EXPECT_TRUE(bench.radio().transfers().at(0).matchesCard);
    EXPECT_EQ(bench.calls({"GPIO_write(RADIO_READY,", "GPIO_read(RADIO_READY)", "GPIO_read(RADIO_BUSY)"}),
              std::vector<std::string>{});
    EXPECT_GT(bench.count("GPIO_read(RADIO_WAKE)"), 240 * 5);
}

#endif

}  // namespace
