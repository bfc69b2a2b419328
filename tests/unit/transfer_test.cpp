// The shot file transfer of the full radio build: the packets of each file size, what the radio
// receives, refused queries, the cut-off window, the line handshake of a pass, and radio-ready
// signals landing anywhere in a transfer.
#include <filesystem>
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
using testing::ElementsAreArray;

using Bytes = std::vector<std::uint8_t>;

constexpr Nanos kShot = 1500 * kMilli;

// What the radio should see for a file of `size` (1 or more) bytes when it asks for every packet.
std::vector<std::string> sequenceFor(std::size_t size)
{
    std::vector<std::string> kinds = {"rts", "next-query"};
    for (std::size_t sent = 0; sent < size; sent += 100) {
        kinds.insert(kinds.end(), {"data", "next-query"});
    }
    kinds.push_back("eof");
    return kinds;
}

std::vector<std::size_t> dataLengths(Bench &bench)
{
    std::vector<std::size_t> out;
    for (const auto &f : bench.frames()) {
        if (f.kind == FrameKind::data) {
            out.push_back(f.mosi.size());
        }
    }
    return out;
}

// ---- Sequences -----------------------------------------------------------------------------------

class TransferOfSize : public testing::TestWithParam<std::size_t> {};

TEST_P(TransferOfSize, SendsTheFileInPacketsAndTheRadioGetsItWhole)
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
    std::vector<std::size_t> lengths(size / 100, 112);
    if (size % 100 != 0) {
        lengths.push_back(size % 100 + 12);
    }
    EXPECT_EQ(dataLengths(bench), lengths);
    for (const auto &f : bench.frames()) {
        if (f.kind == FrameKind::data || f.kind == FrameKind::rts || f.kind == FrameKind::eof) {
            EXPECT_EQ(f.mosi[3] + 1u, f.mosi.size()) << toString(f.kind);  // byte 3: length - 1
        }
    }

    expectOnlyFileDelivered(bench, card, "SHOT0001.DAT");

    EXPECT_EQ(RTS_send, 0);
    EXPECT_EQ(EOT_send, 0);
    EXPECT_EQ(vurozershot_Done, 0);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_EQ(bench.board().spi().closes(), 1u);
    EXPECT_TRUE(bench.board().faults().empty());
    expectCleanCard(card);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TransferOfSize, testing::Values(0, 1, 99, 100, 300, 250, 150000),
                         [](const auto &p) { return "Bytes" + std::to_string(p.param); });

// Every byte of the three packets of a 150-byte file, as docs/radio-protocol.md gives them.
TEST(TransferPackets, CarryTheNameTheSizeAndTheChecksum)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "SHOT0001.DAT", 150);
    Bench bench(cardConfig(&card, 3));
    bench.shotAt(kShot);
    bench.run();

    const auto file = mtype(card, "LOG/SHOT0001.DAT");
    ASSERT_THAT(bench.kinds(),
                ElementsAre("rts", "next-query", "data", "next-query", "data", "next-query", "eof"));
    const auto &f = bench.frames();
    EXPECT_EQ(f[0].mosi, (Bytes{'S', 'H', 'O', 0x0B, 'T', '0', '0', '0', '1', 'D', 'A', 'T'}));

    Bytes data0 = {0x02, 0x00, 0x00, 0x6F, 0x70, 150, 0, 0, 0, 0, 0, 0};
    data0.insert(data0.end(), file.begin(), file.begin() + 100);
    EXPECT_EQ(f[2].mosi, data0);
    Bytes data1 = {0x02, 0x01, 0x00, 50 + 11, 50 + 12, 150, 0, 0, 100, 0, 0, 0};
    data1.insert(data1.end(), file.begin() + 100, file.end());
    EXPECT_EQ(f[4].mosi, data1);

    const auto crc = static_cast<std::uint32_t>(crc32(0, file.data(), static_cast<uInt>(file.size())));
    EXPECT_EQ(f[6].mosi, (Bytes{0x04, 0x02, 0x00, 0x0B, 0x00, 150, 0, 0, static_cast<std::uint8_t>(crc),
                                static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc >> 16),
                                static_cast<std::uint8_t>(crc >> 24)}));
    // The radio's answer to every query came with its second byte.
    EXPECT_EQ(f[1].miso, (Bytes{0x00, 0x02, 0x00}));
    EXPECT_TRUE(bench.radio().transfers().at(0).checksumOk);
}

// Every second query refused: the pass after a refusal sends the single byte 0x3F and reads
// nothing, and the end of file follows the last data packet even though that query was refused.
TEST(TransferRefusals, RepeatTheQueryByteAndTheEndOfFileFollowsTheLastChunkAnyway)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 250);
    Bench bench(cardConfig(&card, 3));
    bench.radio().policy().nextPacket = {board::devices::NextPacket::Kind::refuseEvery, 2};
    bench.shotAt(kShot);
    bench.run();

    EXPECT_THAT(bench.kinds(),
                ElementsAre("rts", "next-query", "data", "next-query", "repeat", "next-query", "data",
                            "next-query", "repeat", "next-query", "data", "next-query", "eof"));
    for (const auto &f : bench.frames()) {
        if (f.kind == FrameKind::repeat) {
            EXPECT_EQ(f.mosi, (Bytes{0x3F}));
        }
    }
    EXPECT_EQ(bench.frames()[11].miso, (Bytes{0x00, 0x00, 0x00}));  // the refusal before the end of file
    ASSERT_EQ(bench.radio().transfers().size(), 1u);
    EXPECT_TRUE(bench.radio().transfers()[0].matchesCard);
}

// The answer is the byte that comes back with the query's second byte, not its first.
TEST(TransferRefusals, OnlyTheSecondReplyByteAsksForTheNextPacket)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 50);
    for (const auto &[reply, asks] :
         {std::pair{Bytes{0x02, 0x00, 0x00}, false}, std::pair{Bytes{0x00, 0x02, 0x00}, true}}) {
        const auto kinds = board::inChildProcess([&] {
            Bench bench(cardConfig(&card, 2));
            bench.radio().policy().framedReply = reply;
            bench.shotAt(kShot);
            bench.run();
            auto k = bench.kinds();
            k.resize(std::min<std::size_t>(k.size(), 4));
            return nlohmann::json(k);
        });
        const std::vector<std::string> expected = {"rts", "next-query", asks ? "data" : "repeat",
                                                   "next-query"};
        EXPECT_EQ(kinds, nlohmann::json(expected)) << testing::PrintToString(reply);
    }
}

// ---- Cut-off window ---------------------------------------------------------------------------------

struct CutOffCase {
    const char *title;
    int ticks;  // the shot timer's count during the transfer
    bool busy;  // the radio holds its busy line high
    std::size_t size;
    bool cut;
    bool lastPass = false;  // the count enters the window only for the pass that completes the file
};

void PrintTo(const CutOffCase &c, std::ostream *out)
{
    *out << c.title;
}

class CutOff : public testing::TestWithParam<CutOffCase> {};

TEST_P(CutOff, EndsTheTransferInsideTheWindowOnlyAndClosesTheLinkOnce)
{
    const auto &c = GetParam();
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", c.size);
    Bench bench(cardConfig(&card, 3));
    auto &b = bench.board();
    bench.radio().setBusy(c.busy);
    bench.shotAt(kShot);
    int frames = 0;  // outlives the watch, which runs until the bench is done
    if (c.lastPass) {
        // When the end of file, the fifth frame, is through: before the pass's own check.
        b.gpio().watch([&](unsigned line, bool level) {
            if (line == board::pins::kRadioCs && level && ++frames == 5) {
                x = c.ticks;
            }
        });
    } else {
        // After the pulser-done handler has set the count back to 0.
        b.cpu().schedule(kShot + kMilli, [&] { x = c.ticks; });
    }
    bench.run();

    if (c.cut && !c.lastPass) {
        // The query of the first pass still goes out; nothing after it.
        EXPECT_THAT(bench.kinds(), ElementsAre("rts", "next-query"));
        EXPECT_FALSE(bench.radio().transfers().at(0).complete);
    } else {
        EXPECT_EQ(bench.kinds(), sequenceFor(c.size));
        EXPECT_TRUE(bench.radio().transfers().at(0).matchesCard);
    }
    EXPECT_EQ(b.spi().closes(), 1u);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_EQ(RTS_send, 0);
    EXPECT_EQ(vurozershot_Done, 0);
    EXPECT_EQ(radio_fail, 0);
    EXPECT_EQ(radio_stopped, 0);  // reset at the end of the event
    EXPECT_TRUE(b.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Window, CutOff,
                         testing::Values(CutOffCase{"At7450Nothing", 7450, false, 250, false},
                                         CutOffCase{"At7451AfterThePass", 7451, false, 250, true},
                                         CutOffCase{"At7451DuringTheBusyWait", 7451, true, 250, true},
                                         CutOffCase{"At7500Nothing", 7500, false, 250, false},
                                         CutOffCase{"At7451InTheCompletingPass", 7451, false, 1, true, true}),
                         [](const auto &p) { return p.param.title; });

// The count leaves the window between the cut-off in the busy wait and the check at the end of
// the pass: the cut-off still closes its link.
TEST(CutOffLink, IsClosedInThePassEvenWhenTheCountHasLeftTheWindow)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 250);
    Bench bench(cardConfig(&card, 3));
    auto &b = bench.board();
    bench.radio().setBusy(true);
    b.cpu().schedule(kShot + kMilli, [] { x = 7451; });
    b.gpio().watch([&](unsigned line, bool level) {
        if (line == board::pins::kRadioReady && !level && radio_stopped != 0) {
            x = 7500;  // the query after the cut-off is on its way
        }
    });
    bench.shotAt(kShot);
    bench.run();

    EXPECT_THAT(bench.kinds(), ElementsAre("rts", "next-query"));
    EXPECT_FALSE(b.spi().isOpen());
    EXPECT_EQ(b.spi().closes(), 1u);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_TRUE(b.faults().empty());
}

// ---- The handshake of one pass -------------------------------------------------------------------

// The chip select (3), the ready line (7) and the wake line (8) through a 50-byte transfer, as the
// wires show them. The radio pulls the ready line low while idle, so the request to send shows
// only its rise; from then on each pass and each query is framed by the controller. A radio that
// dozes after every query needs the wake pulse (7 low, then high) before each transfer frame.
TEST(PassHandshake, LineLevelsInOrderWithAndWithoutTheWakePulse)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 50);
    for (bool doze : {false, true}) {
        const auto edges = board::inChildProcess([&] {
            Bench bench(cardConfig(&card, 3));
            auto &b = bench.board();
            bench.radio().policy().dozeAfterQuery = doze;
            std::vector<std::string> out;
            b.gpio().watch([&](unsigned line, bool level) {
                if (line == board::pins::kRadioCs || line == board::pins::kRadioReady ||
                    line == board::pins::kRadioWake) {
                    out.push_back(std::to_string(line) + (level ? "H" : "L"));
                }
            });
            bench.shotAt(kShot);
            bench.run();
            return nlohmann::json{{"edges", out}, {"delivered", bench.radio().transfers().at(0).matchesCard}};
        });
        std::vector<std::string> expected;
        if (!doze) {
            expected = {"3L", "3H", "7H",        // request to send
                        "7L", "3L", "3H", "7H",  // query
                        "7L", "3L", "3H", "7H",  // data packet 0
                        "7L", "3L", "3H", "7H",  // query
                        "7L", "3L", "3H"};       // end of file; the idle radio holds 7 low
        } else {
            expected = {"3L", "3H", "7H",                          // request to send
                        "7L", "3L", "3H", "8L", "7H",              // query; the radio dozes off
                        "7L", "7H", "8H", "7L", "3L", "3H", "7H",  // wake pulse, data packet 0
                        "7L", "3L", "3H", "8L", "7H",              // query; dozes off again
                        "7L", "7H", "8H", "7L", "3L", "3H"};       // wake pulse, end of file
        }
        EXPECT_EQ(edges["edges"], nlohmann::json(expected))
            << (doze ? "with" : "without") << " the wake pulse";
        EXPECT_EQ(edges["delivered"], true);
    }
}

// ---- Radio-ready signals during a transfer -------------------------------------------------------

// A radio-ready signal ends a transfer after its current pass and leaves the link open; the
// test-shot query that follows must still get its link, and the next shot's transfer must start
// with its own request to send.
TEST(TransferInterrupted, ByARadioReadySignalTheNextShotIsSentFromItsRequestToSend)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 1000);
    Bench bench(cardConfig(&card, 5));
    auto &b = bench.board();
    bench.shotAt(kShot);
    bench.radio().signalReadyAt(kShot + 30 * kMilli);
    bench.shotAt(kShot + 2 * kSecond);
    EXPECT_EQ(bench.run().reason, EndReason::timeLimit);

    const auto &received = bench.radio().transfers();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_FALSE(received[0].complete);
    EXPECT_TRUE(received[1].complete);
    EXPECT_TRUE(received[1].matchesCard);
    EXPECT_EQ(bench.radio().frames(FrameKind::testQuery), 1u);
    EXPECT_EQ(bench.radio().frames(FrameKind::rts), 2u);
    EXPECT_TRUE(b.faults().empty());
}

// The shot timer closes the link under a running transfer (here in the middle of the second data
// packet), and the next shot completes right after: the transfer stops there, and the new shot
// gets its own event, link and request to send.
TEST(TransferInterrupted, ByAForcedCloseStopsOnTheClosedLinkAndTheNextShotIsSent)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 1000);
    Bench bench(cardConfig(&card, 4));
    auto &b = bench.board();
    const int forcedClose = b.cpu().addInterrupt("test-forced-close", 1, [] {
        radioLinkClose();
        vurozershot_Done = 0;
    });
    int bytes = 0;
    b.spi().watch([&](const board::drivers::SpiFrameEvent &) {
        if (++bytes == 12 + 3 + 112 + 3 + 20) {
            b.cpu().raise(forcedClose);
            bench.shotAt(b.cpu().now() + 100 * kMicro);
        }
    });
    bench.shotAt(kShot);
    bench.run();

    const auto &received = bench.radio().transfers();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_FALSE(received[0].complete);
    EXPECT_TRUE(received[1].matchesCard);
    EXPECT_EQ(b.spi().closes(), 2u);
    EXPECT_FALSE(b.spi().isOpen());
    EXPECT_TRUE(b.faults().empty());
}

// The ready signal raised at every preemption point of a small transfer, one power-up each.
TEST(TransferInterrupted, ByARadioReadySignalAtEveryPointNeverAbortsAndTheNextShotArrives)
{
    ScratchDir scratch;
    const CardFile pristine =
        CardImage::fat12(scratch / "card.img", 1_MiB).dir("LOG").file("LOG/A.DAT", 1).build();
    auto freshCard = [&] { return freshCopy(pristine, scratch / "run.img"); };
    // Where the first transfer's platform calls lie: from the shot to well after its end.
    const auto span = board::inChildProcess([&] {
        const CardFile card = freshCard();
        Bench bench(cardConfig(&card, 3, false));
        auto &cpu = bench.board().cpu();
        std::vector<std::uint64_t> calls;
        cpu.watchPoints([&](std::uint64_t point, const volatile void *access) {
            if (access == nullptr && cpu.now() >= kShot && cpu.now() < kShot + 500 * kMilli) {
                calls.push_back(point);
            }
        });
        bench.shotAt(kShot);
        bench.run();
        return nlohmann::json{{"calls", calls}, {"frames", bench.kinds()}};
    });
    ASSERT_EQ(span["frames"], nlohmann::json(sequenceFor(1)));
    const auto calls = span["calls"].get<std::vector<std::uint64_t>>();
    ASSERT_GT(calls.size(), 50u);

    std::uint64_t cutShort = 0;
    for (std::uint64_t point : calls) {
        const auto run = board::inChildProcess([&] {
            const CardFile card = freshCard();
            Bench bench(cardConfig(&card, 4, false));
            auto &b = bench.board();
            const int ready =
                b.cpu().addInterrupt("test-radio-ready", 1, [&] { bench.radio().signalReadyNow(); });
            b.cpu().raiseAtPoint(point, ready);
            bench.shotAt(kShot);
            bench.shotAt(kShot + 2 * kSecond);
            const auto end = bench.run();
            const auto &t = bench.radio().transfers();
            return nlohmann::json{{"end", board::kernel::toString(end.reason)},
                                  {"faults", b.faults().all().size()},
                                  {"last_delivered", !t.empty() && t.back().matchesCard},
                                  {"first_cut_short", t.size() != 2 || !t.front().complete}};
        });
        EXPECT_EQ(run["end"], "time-limit") << "ready signal at point " << point;
        EXPECT_EQ(run["faults"], 0) << "ready signal at point " << point;
        EXPECT_EQ(run["last_delivered"], true) << "ready signal at point " << point;
        cutShort += run.value("first_cut_short", false) ? 1 : 0;
    }
    // Most of the points lie inside the transfer, where the signal ends it early.
    EXPECT_GT(cutShort, calls.size() / 2);
}

}  // namespace
