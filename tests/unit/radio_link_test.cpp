// The radio link in every build: the byte exchange, the status frame and the test-shot query,
// guarded frames, the error report and the one close path of the link.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/fat/volume.hpp"
#include "radio_scenario.hpp"

namespace {

using namespace shotlink::test;
using testing::ElementsAre;
using testing::ElementsAreArray;

using Bytes = std::vector<std::uint8_t>;

constexpr bool kFixedFrame = RADIO_BUILD == RADIO_BUILD_FIXED_FRAME;

Bytes recBufferPrefix(std::size_t n)
{
    return Bytes(recBuffer, recBuffer + n);
}

bool recBufferZero()
{
    const std::size_t size = kFixedFrame ? 240 : 112;
    return std::all_of(recBuffer, recBuffer + size, [](std::uint8_t b) { return b == 0; });
}

// ---- Status frame and test-shot query --------------------------------------------------------------

// A pulse timeout wakes the radio task with no shot waiting and the radio not ready-signalled:
// the status frame goes out, whatever the radio answers to it.
TEST(StatusFrame, FiveFixedBytesAfterAPulseTimeout)
{
    Bench bench(cardConfig(nullptr, 2));
    bench.radio().policy().wantsTestShot = true;  // its replies are not looked at
    bench.timeoutAt(1 * kSecond);
    bench.run();

    ASSERT_THAT(bench.kinds(), ElementsAre("status"));
    EXPECT_EQ(bench.frames()[0].mosi, (Bytes{0x00, 0x00, 0x02, 0x01, 0x00}));
    EXPECT_EQ(test_shot, 0);
    EXPECT_EQ(spi_slave_ready, 0);
    EXPECT_EQ(radio_fail, 0);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_THAT(bench.calls({"SPI_open", "SPI_close"}), ElementsAre("SPI_open(0)", "SPI_close()"));
    EXPECT_TRUE(bench.board().faults().empty());
}

struct QueryCase {
    const char *title;
    Bytes replies;  // what the radio shifts out, byte by byte
    bool testShotBefore;
    bool testShot;       // full and lean builds (three bytes clocked)
    Bytes rec;           // recBuffer[0..2] afterwards, full and lean builds
    bool fixedTestShot;  // fixed-frame build (one byte clocked); recBuffer is then all zero
};

void PrintTo(const QueryCase &c, std::ostream *out)
{
    *out << c.title;
}

class TestShotQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(TestShotQuery, AReplyOf45AsksForATestShot)
{
    const auto &c = GetParam();
    Bench bench(cardConfig(nullptr, 2));
    bench.radio().policy().guardedReply = c.replies;
    bench.radio().signalReadyAt(1 * kSecond);
    test_shot = c.testShotBefore ? 1 : 0;
    bench.run();

    ASSERT_THAT(bench.kinds(), ElementsAre("test-query"));
    const auto &frame = bench.frames()[0];
    if (kFixedFrame) {
        EXPECT_EQ(frame.mosi, (Bytes{0xA5}));
        EXPECT_EQ(test_shot, c.fixedTestShot ? 1 : 0);
        EXPECT_EQ(recBuffer[0], c.fixedTestShot ? 0 : c.replies[0]);
    } else {
        EXPECT_EQ(frame.mosi, (Bytes{0x3F, 0x00, 0x00}));
        EXPECT_EQ(frame.miso, Bytes(c.replies.begin(), c.replies.begin() + 3));
        EXPECT_EQ(test_shot, c.testShot ? 1 : 0);
        EXPECT_EQ(recBufferPrefix(3), c.rec);
    }
    EXPECT_EQ(spi_slave_ready, 0);
    EXPECT_EQ(radio_fail, 0);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_TRUE(bench.board().faults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TestShotQuery,
    testing::Values(
        QueryCase{"EFirstThenMore", {0x45, 0x11, 0x22}, false, true, {0x00, 0x11, 0x22}, true},
        QueryCase{"EAtTheThirdByte", {0x00, 0x00, 0x45}, false, true, {0x00, 0x00, 0x00}, false},
        QueryCase{"NoE", {0x00, 0x11, 0x22}, false, false, {0x00, 0x11, 0x22}, false},
        QueryCase{"NoEKeepsAnEarlierRequest", {0x00, 0x11, 0x22}, true, true, {0x00, 0x11, 0x22}, true}),
    [](const auto &p) { return p.param.title; });

TEST(TestShotQuery, EAtTheThirdByteLeavesTheReplyBufferZero)
{
    Bench bench(cardConfig(nullptr, 2));
    bench.radio().policy().guardedReply = Bytes{0x00, 0x00, 0x45};
    bench.radio().signalReadyAt(1 * kSecond);
    bench.run();
    if (!kFixedFrame) {
        EXPECT_TRUE(recBufferZero());
    }
}

// ---- Guarded frames and the byte exchange --------------------------------------------------------

// The radio holds its ready line (the wake line in the fixed-frame build) high: each guarded
// frame waits, with the radio failure flag up, until the radio gives the line back.
struct GuardedCase {
    const char *title;
    std::function<void(Bench &)> cause;  // what has the frame sent at 1 s
    const char *kind;
};

void PrintTo(const GuardedCase &c, std::ostream *out)
{
    *out << c.title;
}

class GuardedFrame : public testing::TestWithParam<GuardedCase> {};

TEST_P(GuardedFrame, WaitsWhileTheRadioIsNotReady)
{
    Bench bench(cardConfig(nullptr, 2));
    auto &b = bench.board();
    bench.radio().holdReady(true);
    GetParam().cause(bench);
    int failDuringWait = -1;
    b.cpu().schedule(1100 * kMilli, [&] { failDuringWait = radio_fail; });
    b.cpu().schedule(1200 * kMilli, [&] { bench.radio().holdReady(false); });
    bench.run();

    EXPECT_EQ(failDuringWait, 1);
    ASSERT_THAT(bench.kinds(), ElementsAre(GetParam().kind));
    EXPECT_GE(bench.frames()[0].at, 1200 * kMilli);
    EXPECT_EQ(radio_fail, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, GuardedFrame,
    testing::Values(GuardedCase{"TestShotQuery",
                                [](Bench &bench) { bench.radio().signalReadyAt(1 * kSecond); }, "test-query"},
                    GuardedCase{"StatusFrame", [](Bench &bench) { bench.timeoutAt(1 * kSecond); }, "status"},
                    // No card in the slot: the error report for a card that is not ready.
                    GuardedCase{"ErrorReport", [](Bench &bench) { bench.shotAt(1 * kSecond); },
                                "error-report"}),
    [](const auto &p) { return std::string(p.param.title); });

// The radio task marks its link busy while it holds it open, and the shot timer reads the mark:
// a test shot the radio asked for earlier is not fired while an exchange waits on a radio that
// is not ready, and the periodic shot that falls due meanwhile closes the exchange's link first.
TEST(LinkOpen, KeepsTestShotsOffAndHasTheDueShotCloseTheLink)
{
    // Ticks of 100 ms: the periodic shot falls due on tick 10, at 1 s.
    board::Config config;
    config.duration = 1500 * kMilli;
    config.tickPeriod = 100 * kMilli;
    config.journal = true;
    Bench bench(config);
    auto &b = bench.board();
    test_shot = 1;
    b.cpu().schedule(20 * kMilli, [&] { bench.radio().holdReady(true); });
    bench.radio().signalReadyAt(50 * kMilli);
    std::vector<Nanos> closes;
    b.spi().watchLink([&](bool open) {
        if (!open) {
            closes.push_back(b.cpu().now());
        }
    });
    bench.run();

    ASSERT_FALSE(b.pulser().shots().empty());
    // Tick 10 starts the periodic shot; no test shot before it.
    EXPECT_GE(b.pulser().shots().front().firedAt, 1 * kSecond);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_GE(closes[0], 1 * kSecond);
    EXPECT_LT(closes[0], b.pulser().shots().front().firedAt);
    EXPECT_TRUE(b.faults().empty());
}

// Every byte goes out with the chip select low; it rises once, after the last byte. LED1 changes
// with every byte that went through, and not with an attempt whose transfer failed.
TEST(ByteExchange, ChipSelectSpansTheFrameAndLedCountsTheBytesThatWentThrough)
{
    Bench bench(cardConfig(nullptr, 2));
    auto &b = bench.board();
    std::vector<std::string> edges;
    b.gpio().watch([&](unsigned line, bool level) {
        if (line == board::pins::kRadioCs) {
            edges.push_back(level ? "high" : "low");
        }
    });
    b.cpu().schedule(1 * kSecond - kMilli, [&] { bench.radio().failTransfers(2); });
    bench.timeoutAt(1 * kSecond);
    bench.run();

    EXPECT_THAT(edges, ElementsAre("low", "high"));
    // The first byte went through at its third attempt.
    EXPECT_EQ(bench.count("SPI_transfer()"), 7);
    EXPECT_EQ(bench.count("GPIO_toggle(LED1)"), 5);
    ASSERT_EQ(bench.frames().size(), 1u);
    EXPECT_EQ(bench.frames()[0].mosi, (Bytes{0x00, 0x00, 0x02, 0x01, 0x00}));
    EXPECT_EQ(transferOK, 1);
}

// ---- A byte exchange that fails --------------------------------------------------------------------

// Has the next `fails` transfers fail once `offset` bytes of the first frame that starts with
// `first` have gone through (offset 0: at the first frame of the power-up, whatever it starts
// with), and runs `alsoThen` there. The watches outlive the caller, so their state is their own.
void failInFrame(Bench &bench, std::uint8_t first, std::size_t offset, unsigned fails,
                 std::function<void()> alsoThen = {})
{
    struct State {
        std::size_t clocked = 0;  // bytes of the frame on the wires so far
        bool matches = false;
        bool armed = false;
    };
    auto state = std::make_shared<State>();
    auto &b = bench.board();
    auto arm = [state, fails, alsoThen, &b] {
        state->armed = true;
        b.radio().failTransfers(fails);
        if (alsoThen) {
            alsoThen();
        }
    };
    b.gpio().watch([state, offset, arm](unsigned line, bool level) {
        if (line == board::pins::kRadioCs && !level) {
            state->clocked = 0;
            if (offset == 0 && !state->armed) {
                arm();
            }
        }
    });
    b.spi().watch([state, first, offset, arm](const board::drivers::SpiFrameEvent &e) {
        if (state->clocked++ == 0) {
            state->matches = e.mosi == first;
        }
        if (!state->armed && state->matches && state->clocked == offset) {
            arm();
        }
    });
}

std::size_t bytesOnTheWires(Bench &bench)
{
    std::size_t n = 0;
    for (const auto &f : bench.frames()) {
        n += f.mosi.size();
    }
    return n;
}

// A byte of a transfer frame whose exchange fails is tried again, with the delays of a byte, and
// the radio gets the frame whole: the file arrives as the card holds it. When all three attempts
// fail, the frame goes on without the byte: the radio gets it one byte short, cannot read it,
// and the file is not whole.
struct TransferFailCase {
    const char *title;
    std::uint8_t first;  // the frame's first byte: a request to send for A.DAT, data, end of file, query
    std::size_t offset;
    unsigned fails;
    bool whole;
};

void PrintTo(const TransferFailCase &c, std::ostream *out)
{
    *out << c.title;
}

class FailedTransferByte : public testing::TestWithParam<TransferFailCase> {};

TEST_P(FailedTransferByte, IsTriedAgain)
{
    const auto &c = GetParam();
    if (kFixedFrame && c.first == 0x3F) {
        GTEST_SKIP() << "the fixed-frame build has no next-packet query";
    }
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 250);
    Bench bench(cardConfig(&card, 5));
    failInFrame(bench, c.first, c.offset, c.fails);
    bench.shotAt(1 * kSecond);
    bench.run();

    // Every failed attempt was a transfer that clocked nothing.
    EXPECT_EQ(bench.count("SPI_transfer()"), static_cast<long>(bytesOnTheWires(bench) + c.fails));
    std::vector<const board::trace::Frame *> garbled;
    for (const auto &f : bench.frames()) {
        if (f.kind == FrameKind::unknown) {
            garbled.push_back(&f);
        }
    }
    if (c.whole) {
        expectOnlyFileDelivered(bench, card, "A.DAT");
        EXPECT_TRUE(garbled.empty());
    } else {
        ASSERT_EQ(garbled.size(), 1u);
        const auto data = std::find_if(bench.frames().begin(), bench.frames().end(),
                                       [](const auto &f) { return f.kind == FrameKind::data; });
        ASSERT_NE(data, bench.frames().end());
        EXPECT_EQ(garbled[0]->mosi.size() + 1, data->mosi.size());
        ASSERT_EQ(bench.radio().transfers().size(), 1u);
        EXPECT_FALSE(bench.radio().transfers()[0].complete);
    }
    EXPECT_EQ(spi_busy, 0);
    EXPECT_TRUE(bench.board().faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Frames, FailedTransferByte,
                         testing::Values(TransferFailCase{"RequestToSend", 'A', 1, 1, true},
                                         TransferFailCase{"DataPacketTwiceInARow", 0x02, 5, 2, true},
                                         TransferFailCase{"EndOfFile", 0x04, 1, 2, true},
                                         TransferFailCase{"NextPacketQuerysAnswer", 0x3F, 1, 2, true},
                                         TransferFailCase{"DataPacketEveryAttempt", 0x02, 5, 3, false}),
                         [](const auto &p) { return std::string(p.param.title); });

// The same in the guarded frames: the attempt after a failed one waits on the guard line as any
// byte does (the radio not ready from the failed attempt on, for 50 ms), and the frame arrives
// whole. A
// test-shot query's reply 0x45 that comes with the attempt that went through asks for the test
// shot.
struct GuardedFailCase {
    const char *title;
    std::function<void(Bench &)> cause;  // what has the frame sent at 1 s
    std::size_t offset;
    const char *kind;
    Bytes mosi;
};

void PrintTo(const GuardedFailCase &c, std::ostream *out)
{
    *out << c.title;
}

class FailedGuardedByte : public testing::TestWithParam<GuardedFailCase> {};

TEST_P(FailedGuardedByte, IsTriedAgainOnceTheGuardLetsItGo)
{
    const auto &c = GetParam();
    Bench bench(cardConfig(nullptr, 2));
    auto &b = bench.board();
    // Not ready from the failed attempt on: past the frame's own wait before the byte (100 µs
    // into the byte's delay, when the byte before it has just gone through).
    failInFrame(bench, 0x00, c.offset, 2, [&b, &c] {
        auto hold = [&b] {
            b.radio().holdReady(true);
            b.cpu().scheduleIn(50 * kMilli, [&b] { b.radio().holdReady(false); });
        };
        if (c.offset == 0) {
            hold();
        } else {
            b.cpu().scheduleIn(100 * kMicro, hold);
        }
    });
    int failing = -1;
    std::vector<Nanos> byteTimes;
    b.spi().watch([&](const board::drivers::SpiFrameEvent &e) { byteTimes.push_back(e.start); });
    b.cpu().schedule(1020 * kMilli, [&] { failing = radio_fail; });
    c.cause(bench);
    bench.run();

    ASSERT_THAT(bench.kinds(), ElementsAre(c.kind));
    EXPECT_EQ(bench.frames()[0].mosi, c.mosi);
    EXPECT_EQ(failing, 1);
    // The byte that failed went through once the radio was ready again, the ones before it before.
    ASSERT_EQ(byteTimes.size(), c.mosi.size());
    EXPECT_GE(byteTimes[c.offset], 1050 * kMilli);
    if (c.offset > 0) {
        EXPECT_LT(byteTimes[c.offset - 1], 1050 * kMilli);
    }
    EXPECT_EQ(bench.count("SPI_transfer()"), static_cast<long>(c.mosi.size() + 2));
    if (std::string(c.kind) == "test-query") {
        EXPECT_EQ(test_shot, 1);
    }
    EXPECT_EQ(radio_fail, 0);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_TRUE(b.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Frames, FailedGuardedByte,
                         testing::Values(
                             // No card: the report for a card that is not ready, its kind byte failing.
                             GuardedFailCase{"ErrorReport", [](Bench &bench) { bench.shotAt(1 * kSecond); },
                                             2, "error-report", Bytes{0x00, 0x00, 0x03, 0x08, 0x00}},
                             GuardedFailCase{"TestShotQuery",
                                             [](Bench &bench) {
                                                 bench.radio().policy().wantsTestShot = true;
                                                 bench.radio().signalReadyAt(1 * kSecond);
                                             },
                                             0, "test-query",
                                             kFixedFrame ? Bytes{0xA5} : Bytes{0x3F, 0x00, 0x00}}),
                         [](const auto &p) { return std::string(p.param.title); });

// A byte whose every attempt failed brought no reply: what the query stores for it is 0, not the
// reply to a byte of an earlier frame. A radio whose last reply was 0x45 asks for no second test
// shot by it.
TEST(FailedGuardedByte, EveryAttemptFailingIsNoReply)
{
    Bench bench(cardConfig(nullptr, 3));
    auto &b = bench.board();
    bench.radio().policy().guardedReply = kFixedFrame ? Bytes{0x45} : Bytes{0x00, 0x00, 0x45};
    bench.radio().signalReadyAt(1 * kSecond);
    int first = -1;
    b.cpu().schedule(1500 * kMilli, [&] {
        first = test_shot;
        test_shot = 0;  // taken, as the shot timer takes it
        bench.radio().policy().guardedReply = Bytes{0x00, 0x00, 0x00};
        bench.radio().failTransfers(3);
    });
    bench.radio().signalReadyAt(2 * kSecond);
    bench.run();

    EXPECT_EQ(first, 1);
    EXPECT_EQ(bench.count("SPI_transfer()"), kFixedFrame ? 1 + 3 : 3 + 3 + 2);
    EXPECT_EQ(test_shot, 0);
    EXPECT_EQ(recBuffer[0], 0);
    EXPECT_TRUE(b.faults().empty());
}

// The shot timer's forced close in the middle of a frame: the byte on the wires goes through,
// the link is closed once, no byte is sent on the closed link, and the next event opens it again.
TEST(LinkClose, ForcedCloseInTheMiddleOfAFrameClosesOnceAndTheRestOfTheFrameIsSkipped)
{
    Bench bench(cardConfig(nullptr, 3));
    auto &b = bench.board();
    const int forcedClose = b.cpu().addInterrupt("test-forced-close", 1, [] {
        radioLinkClose();
        vurozershot_Done = 0;
    });
    int bytes = 0;
    b.spi().watch([&](const board::drivers::SpiFrameEvent &) {
        if (++bytes == 2) {
            b.cpu().raise(forcedClose);  // delivered while the second byte's transfer returns
        }
    });
    bench.timeoutAt(1 * kSecond);
    bench.radio().signalReadyAt(2 * kSecond);
    bench.run();

    EXPECT_TRUE(b.faults().empty()) << b.faults().all().front().what;
    EXPECT_THAT(bench.calls({"SPI_open", "SPI_close"}),
                ElementsAre("SPI_open(0)", "SPI_close()", "SPI_open(0)", "SPI_close()"));
    ASSERT_EQ(bench.frames().size(), 2u);
    EXPECT_EQ(bench.frames()[0].mosi, (Bytes{0x00, 0x00}));
    EXPECT_EQ(bench.frames()[1].kind, FrameKind::testQuery);
    EXPECT_EQ(spi_busy, 0);
}

// ---- Error report ---------------------------------------------------------------------------------

struct CodeRow {
    FRESULT boom;
    FRESULT open;
    int overwritten;
    std::uint8_t kind;
    std::uint8_t detail;
};

std::vector<CodeRow> codeTable()
{
    std::vector<CodeRow> rows = {
        {FR_NO_FILESYSTEM, FR_NO_FILE, 0, 0x0D, 0x03},
        {FR_NO_PATH, FR_INVALID_NAME, 0, 0x05, 0x04},
        {FR_NO_FILE, FR_NO_FILE, 0, 0x04, 0x06},
        {FR_NO_FILE, FR_NO_FILE, 1, 0x04, 0x07},
        {FR_NOT_READY, FR_NOT_READY, 0, 0x03, 0x08},
        {FR_DISK_ERR, FR_DISK_ERR, 0, 0x01, 0x09},
        {FR_INVALID_NAME, FR_OK, 0, 0x55, 0x0A},
        {FR_INVALID_OBJECT, FR_OK, 0, 0x55, 0x0B},
        {FR_INVALID_DRIVE, FR_OK, 0, 0x55, 0x0C},
        {FR_NOT_ENABLED, FR_OK, 0, 0x55, 0x0D},
        {FR_TIMEOUT, FR_OK, 0, 0x55, 0x0E},
        {FR_MKFS_ABORTED, FR_OK, 0, 0x55, 0x0F},
        {FR_NOT_ENOUGH_CORE, FR_OK, 0, 0x55, 0x10},
        {FR_TOO_MANY_OPEN_FILES, FR_OK, 0, 0x55, 0x11},
        {FR_INVALID_PARAMETER, FR_OK, 0, 0x55, 0x12},
        {FR_INT_ERR, FR_OK, 0, 0x55, 0x12},
        {FR_DENIED, FR_OK, 0, 0x55, 0x12},
        {FR_EXIST, FR_OK, 0, 0x55, 0x12},
        {FR_WRITE_PROTECTED, FR_OK, 0, 0x55, 0x12},
        {FR_LOCKED, FR_OK, 0, 0x55, 0x12},
        {FR_OK, FR_NO_FILE, 0, 0x55, 0x13},
        {FR_OK, FR_DENIED, 0, 0x55, 0x14},
        {FR_OK, FR_EXIST, 0, 0x55, 0x15},
        {FR_OK, FR_WRITE_PROTECTED, 0, 0x55, 0x16},
        {FR_OK, FR_LOCKED, 0, 0x55, 0x17},
    };
    // Any other failed open after a good selection.
    for (FRESULT open :
         {FR_DISK_ERR, FR_INT_ERR, FR_NOT_READY, FR_NO_PATH, FR_INVALID_NAME, FR_INVALID_OBJECT,
          FR_NOT_ENABLED, FR_NO_FILESYSTEM, FR_TIMEOUT, FR_INVALID_PARAMETER}) {
        rows.push_back({FR_OK, open, 0, 0x55, 0x18});
    }
    // The selection's code wins over the open's, and a raised overwrite flag changes only code 4.
    rows.push_back({FR_NO_PATH, FR_NO_FILE, 1, 0x05, 0x04});
    rows.push_back({FR_OK, FR_NO_FILE, 1, 0x55, 0x13});
    return rows;
}

TEST(ErrorReport, EveryRowOfTheCodeTable)
{
    for (const auto &row : codeTable()) {
        SCOPED_TRACE(testing::PrintToString(row.boom) + " / " + testing::PrintToString(row.open) +
                     (row.overwritten ? " overwritten" : ""));
        std::memset(logBuffer, 0, 5);
        fresult = row.open;
        file_overwritten = static_cast<std::uint8_t>(row.overwritten);
        setErrorReportCode(row.boom);
        EXPECT_EQ(Bytes(logBuffer, logBuffer + 5), (Bytes{0x00, 0x00, row.kind, row.detail, 0x00}));
        // Only the report of an overwriting pulser takes the flag down.
        const bool reported = row.boom == FR_NO_FILE && row.overwritten;
        EXPECT_EQ(file_overwritten, reported ? 0 : row.overwritten);
    }
}

struct ReportCase {
    const char *title;
    std::function<std::optional<CardFile>(const ScratchDir &)> card;
    Bytes frame;
    bool removeShotFileAfterSelection = false;
};

void PrintTo(const ReportCase &c, std::ostream *out)
{
    *out << c.title;
}

class ErrorReportSent : public testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReportSent, InsteadOfTheTransferAndTheLinkIsClosed)
{
    const auto &c = GetParam();
    ScratchDir scratch;
    const auto card = c.card(scratch);
    Bench bench(cardConfig(card ? &*card : nullptr, 3));
    auto &b = bench.board();
    if (c.removeShotFileAfterSelection) {
        // The file goes between the log access and the first pass. The watch outlives this
        // block, so its flag is its own.
        auto done = std::make_shared<bool>(false);
        b.gpio().watch([&b, done](unsigned line, bool level) {
            if (line == board::pins::kSdCs && level && !*done) {
                *done = true;
                board::fat::Volume(b.card()->direct()).remove("LOG/A.DAT");
            }
        });
    }
    bench.shotAt(1500 * kMilli);
    bench.run();

    ASSERT_THAT(bench.kinds(), ElementsAre("error-report"));
    EXPECT_EQ(bench.frames()[0].mosi, c.frame);
    // The card is closed and its line back high before the first byte of the report.
    bool cardHeld = false;
    EXPECT_GT(bench.count("GPIO_write(SD_CS,0)"), 0) << "the journal shows no card access";
    for (const auto &call : bench.calls({"GPIO_write(SD_CS,", "SPI_transfer"})) {
        if (call.rfind("GPIO_write", 0) == 0) {
            cardHeld = call == "GPIO_write(SD_CS,0)";
        } else {
            EXPECT_FALSE(cardHeld) << "a byte of the report with the card line low";
        }
    }
    EXPECT_EQ(bench.count("SDSPI_close()"), bench.count("SDSPI_open(0,0)"));
    EXPECT_EQ(vurozershot_Done, 0);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_EQ(radio_fail, 0);
    EXPECT_EQ(file_overwritten, 0);
    EXPECT_THAT(bench.calls({"SPI_open", "SPI_close"}), ElementsAre("SPI_open(0)", "SPI_close()"));
    EXPECT_TRUE(b.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Reachable, ErrorReportSent,
    testing::Values(
        ReportCase{"ShotFileGoneAfterTheSelection",
                   [](const ScratchDir &s) { return std::optional(cardWithShot(s, "A.DAT", 300)); },
                   {0x00, 0x00, 0x55, 0x13, 0x00},
                   true},
        ReportCase{"NoLogDirectory",
                   [](const ScratchDir &s) {
                       return std::optional(CardImage::fat16(s / "card.img", 8_MiB).dir("OTHER").build());
                   },
                   {0x00, 0x00, 0x05, 0x04, 0x00}},
        ReportCase{"NothingToSend",
                   [](const ScratchDir &s) {
                       return std::optional(CardImage::fat16(s / "card.img", 8_MiB).dir("LOG").build());
                   },
                   {0x00, 0x00, 0x04, 0x06, 0x00}},
        ReportCase{"PulserOverwriting",
                   [](const ScratchDir &s) { return std::optional(cardWithShot(s, "BIG.DAT", 150001)); },
                   {0x00, 0x00, 0x04, 0x07, 0x00}},
        ReportCase{"NoCard",
                   [](const ScratchDir &) { return std::optional<CardFile>(); },
                   {0x00, 0x00, 0x03, 0x08, 0x00}},
        ReportCase{"NoFileSystem",
                   [](const ScratchDir &s) {
                       const auto path = s / "blank.img";
                       std::ofstream(path, std::ios::binary) << std::string(1 << 20, '\0');
                       return std::optional(CardFile{path});
                   },
                   {0x00, 0x00, 0x0D, 0x03, 0x00}}),
    [](const auto &p) { return p.param.title; });

// ---- A chunk that cannot be read -------------------------------------------------------------------

// The shot file opens, but the read of a chunk fails or comes back short (a card that drops out
// for a moment, a sector that cannot be read, a file cut shorter since the selection): no data
// packet goes out with bytes the file does not hold. The transfer ends as after a failed open, the
// card released, with the report for the pass's result (55 18), and the controller goes on: the
// next shot, the card readable again, goes out whole.
constexpr std::size_t kChunk = kFixedFrame ? 229 : 100;
constexpr std::size_t kHeader = kFixedFrame ? 11 : 12;
constexpr std::size_t kReadFile = 1000;

// The card sector holding bytes `offset` .. `offset` + 511 of LOG/A.DAT, found by its bytes.
std::uint32_t sectorOfShotFile(const CardFile &card, std::size_t offset)
{
    const auto file = patternBytes("LOG/A.DAT", kReadFile);
    std::ifstream in(card.path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t n = std::min<std::size_t>(512, kReadFile - offset);
    for (std::size_t at = 0; at + 512 <= image.size(); at += 512) {
        if (std::memcmp(image.data() + at, file.data() + offset, n) == 0) {
            return static_cast<std::uint32_t>((at - card.offset) / 512);
        }
    }
    ADD_FAILURE() << "no sector holds offset " << offset;
    return 0;
}

struct ReadCase {
    const char *title;
    // Arms the fault on the card; `sector(offset)` names the sector of a file offset.
    std::function<void(board::Board &, const std::function<std::uint32_t(std::size_t)> &)> arm;
    std::size_t goodChunks;  // data packets before the failing read (full and lean builds)
    std::size_t goodFixed;   // the same, fixed-frame build
};

void PrintTo(const ReadCase &c, std::ostream *out)
{
    *out << c.title;
}

// Runs `then` at the end of the card access number `n` (1: the log access, 2: the request to
// send's pass, ...). The watch outlives the caller, so its count is its own.
void afterCardAccess(board::Board &b, int n, std::function<void()> then)
{
    auto seen = std::make_shared<int>(0);
    b.gpio().watch([seen, n, then](unsigned line, bool level) {
        if (line == board::pins::kSdCs && level && ++*seen == n) {
            then();
        }
    });
}

class ChunkRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ChunkRead, ThatFailsSendsNoDataPacketAndEndsTheTransferWithAReport)
{
    const auto &c = GetParam();
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", kReadFile);
    const auto file = mtype(card, "LOG/A.DAT");
    Bench bench(cardConfig(&card, 5));
    auto &b = bench.board();
    c.arm(b, [&card](std::size_t offset) { return sectorOfShotFile(card, offset); });
    bench.shotAt(1 * kSecond);
    b.cpu().schedule(3 * kSecond, [&b] {
        b.card()->clearFaults();
        b.card()->insert();
    });
    bench.shotAt(3500 * kMilli);
    bench.run();

    // Every data packet of the first transfer carries the file's own bytes at its offset.
    const std::size_t good = kFixedFrame ? c.goodFixed : c.goodChunks;
    std::size_t data = 0;
    std::size_t report = 0;
    for (; report < bench.frames().size(); ++report) {
        const auto &f = bench.frames()[report];
        if (f.kind == FrameKind::errorReport) {
            break;
        }
        if (f.kind != FrameKind::data) {
            continue;
        }
        ++data;
        ASSERT_GE(f.mosi.size(), kHeader);
        const std::size_t offset = (f.mosi[1] | f.mosi[2] << 8) * kChunk;
        ASSERT_LT(offset, file.size()) << "data packet past the file";
        const std::size_t n = std::min(kChunk, file.size() - offset);
        ASSERT_EQ(f.mosi.size(), kFixedFrame ? 240 : kHeader + n) << "data packet at " << offset;
        ASSERT_EQ(Bytes(f.mosi.begin() + kHeader, f.mosi.begin() + kHeader + n),
                  Bytes(file.begin() + offset, file.begin() + offset + n))
            << "data packet at " << offset << " does not carry the file's bytes";
    }
    EXPECT_EQ(data, good);
    ASSERT_LT(report, bench.frames().size()) << "no error report";
    EXPECT_EQ(bench.frames()[report].mosi, (Bytes{0x00, 0x00, 0x55, 0x18, 0x00}));
    // The card was released before the report, and the next shot's transfer starts afresh.
    bool cardHeld = false;
    for (const auto &call : bench.calls({"GPIO_write(SD_CS,", "SPI_transfer"})) {
        if (call.rfind("GPIO_write", 0) == 0) {
            cardHeld = call == "GPIO_write(SD_CS,0)";
        } else {
            EXPECT_FALSE(cardHeld) << "a radio byte with the card line low";
        }
    }
    EXPECT_EQ(bench.count("SDSPI_close()"), bench.count("SDSPI_open(0,0)"));
    ASSERT_EQ(bench.radio().transfers().size(), 2u);
    EXPECT_FALSE(bench.radio().transfers()[0].complete);
    EXPECT_TRUE(bench.radio().transfers()[1].complete);
    EXPECT_TRUE(bench.radio().transfers()[1].matchesCard);
    EXPECT_THAT(bench.calls({"SPI_open", "SPI_close"}),
                ElementsAre("SPI_open(0)", "SPI_close()", "SPI_open(0)", "SPI_close()"));
    EXPECT_EQ(vurozershot_Done, 0);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_EQ(radio_fail, 0);
    EXPECT_TRUE(b.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ChunkRead,
    testing::Values(
        // The file's first sector fails once the first data packet is out: the next read gets
        // nothing at all.
        ReadCase{"NothingRead",
                 [](board::Board &b, const auto &sector) {
                     const std::uint32_t first = sector(0);
                     afterCardAccess(b, 3, [&b, first] { b.card()->failReads(first); });
                 },
                 1, 1},
        // The second sector fails: the chunk across the sector boundary gets its first bytes only.
        ReadCase{"ReadStopsInsideTheChunk",
                 [](board::Board &b, const auto &sector) { b.card()->failReads(sector(512)); }, 5, 2},
        // The file is cut to 450 bytes after the selection: the read comes back short, though
        // without an error.
        ReadCase{"FileCutShorterSinceTheSelection",
                 [](board::Board &b, const auto &) {
                     afterCardAccess(b, 1, [&b] {
                         auto bytes = patternBytes("LOG/A.DAT", kReadFile);
                         bytes.resize(450);
                         ASSERT_EQ(board::fat::Volume(b.card()->direct()).write("LOG/A.DAT", bytes), FR_OK);
                     });
                 },
                 4, 1}),
    [](const auto &p) { return std::string(p.param.title); });

}  // namespace

namespace {

// ---- A selection that fails ------------------------------------------------------------------------

// The shot's selection fails after an earlier shot's file went out whole (or, on a new card, with
// nothing sent yet): the radio gets the error report for the failure, and nothing of another
// file; the link is closed as after any error report.
struct FailedSelectionCase {
    const char *title;
    std::function<CardFile(const ScratchDir &)> card;
    // What happens to the card between the first shot (1.5 s) and the second (3.5 s); null: a
    // single shot on the card as it is.
    std::function<void(Bench &)> between;
    Bytes report;
};

void PrintTo(const FailedSelectionCase &c, std::ostream *out)
{
    *out << c.title;
}

class FailedSelection : public testing::TestWithParam<FailedSelectionCase> {};

TEST_P(FailedSelection, IsReportedAndNoOtherFileGoesOut)
{
    const auto &c = GetParam();
    ScratchDir scratch;
    const CardFile card = c.card(scratch);
    Bench bench(cardConfig(&card, 6));
    auto &b = bench.board();
    bench.shotAt(1500 * kMilli);
    if (c.between) {
        b.cpu().schedule(3 * kSecond, [&] { c.between(bench); });
        bench.shotAt(3500 * kMilli);
    }
    bench.run();

    std::vector<std::string> expected;
    if (c.between) {
        ASSERT_EQ(bench.radio().transfers().size(), 1u);
        EXPECT_TRUE(bench.radio().transfers()[0].matchesCard);
        for (const auto &f : bench.frames()) {
            if (f.at < 3 * kSecond) {
                expected.emplace_back(toString(f.kind));
            }
        }
    } else {
        EXPECT_TRUE(bench.radio().transfers().empty());
    }
    expected.push_back("error-report");
    EXPECT_EQ(bench.kinds(), expected);
    EXPECT_EQ(bench.frames().back().mosi, c.report);
    EXPECT_EQ(vurozershot_Done, 0);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_EQ(radio_fail, 0);
    EXPECT_EQ(b.spi().closes(), c.between ? 2u : 1u);
    EXPECT_FALSE(b.spi().isOpen());
    EXPECT_TRUE(b.faults().empty());
}

CardFile oneShotFile(const ScratchDir &s)
{
    return cardWithShot(s, "A.DAT", 300);
}

INSTANTIATE_TEST_SUITE_P(
    AfterAnEarlierFile, FailedSelection,
    testing::Values(FailedSelectionCase{"OnlyFileRewrittenAboveTheLimit",
                                        oneShotFile,
                                        [](Bench &bench) {
                                            board::fat::Volume(bench.board().card()->direct())
                                                .write("LOG/A.DAT", std::vector<std::uint8_t>(150001, 'a'));
                                        },
                                        {0x00, 0x00, 0x04, 0x07, 0x00}},
                    FailedSelectionCase{"OnlyFileRewrittenEmpty",
                                        oneShotFile,
                                        [](Bench &bench) {
                                            board::fat::Volume(bench.board().card()->direct())
                                                .write("LOG/A.DAT", std::string_view{});
                                        },
                                        {0x00, 0x00, 0x04, 0x06, 0x00}},
                    FailedSelectionCase{"CardOutForTheLogAccess",
                                        oneShotFile,
                                        [](Bench &bench) {
                                            // Out when the log access selects the card, back when it lets it
                                            // go.
                                            auto &b = bench.board();
                                            auto seen = std::make_shared<int>(0);
                                            b.gpio().watch([&b, seen](unsigned line, bool level) {
                                                if (line != board::pins::kSdCs || *seen >= 2) {
                                                    return;
                                                }
                                                ++*seen;
                                                level ? b.card()->insert() : b.card()->remove();
                                            });
                                        },
                                        {0x00, 0x00, 0x03, 0x08, 0x00}},
                    FailedSelectionCase{"ZeroSizeFileNextToAnOversizeOne",
                                        [](const ScratchDir &s) {
                                            return CardImage::fat16(s / "card.img", 8_MiB)
                                                .dir("LOG")
                                                .file("LOG/Z.DAT", 0)
                                                .file("LOG/BIG.DAT", 150001)
                                                .build();
                                        },
                                        nullptr,
                                        {0x00, 0x00, 0x04, 0x07, 0x00}}),
    [](const auto &p) { return std::string(p.param.title); });

// ---- The end of a wait on the radio --------------------------------------------------------------

// The radio holds its lines (busy and ready; the fixed-frame build's guard is the one it holds
// for ready) while the controller waits on it, with the radio failure flag up. However the
// exchange ends, by its own close or by the shot timer's forced close of its link (the real
// tick, with the periodic shot due), the flag goes down with it: the shot that completes next
// is taken ("vUrozer done") and its file sent once the radio lets go.
struct WaitCase {
    const char *title;
    std::size_t shotBytes;               // the card's A.DAT; 0: no card in the slot
    std::function<void(Bench &)> start;  // what has the controller wait on the radio from ~1 s on
    Nanos holdFrom;                      // the radio holds its lines from here...
    Nanos holdTo;                        // ... to here (both 0: it does not)
    Nanos busyAfterPacket;               // the radio busy after every packet for this long
    Nanos forcedCloseAt;                 // the forced close at this instant (0: none)
    int forcedCloseAtAccess;             // ... or as card access n begins (0: none)
    Nanos nextShot;                      // the next shot completes here (0: as the link closes after 1.1 s)
    int failing;                         // the flag at 1.05 s (full and lean builds); -1: not looked at
    int failingFixedFrame;               // the same, fixed-frame build
    int afterClose;                      // the flag 100 ms after a forced close at an instant
    int afterCloseFixedFrame;            // the same, fixed-frame build
    long taken;                          // "vUrozer done" lines, the next shot's among them
    long takenFixedFrame;                // the same, fixed-frame build
    std::size_t transfers;               // transfers the radio saw, its last one whole (full, lean)
    std::size_t transfersFixedFrame;     // the same, fixed-frame build
    bool firstCutShort;                  // the first of two transfers stopped short
};

void PrintTo(const WaitCase &c, std::ostream *out)
{
    *out << c.title;
}

class WaitOnTheRadio : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitOnTheRadio, EndsWithTheRadioFailureFlagDown)
{
    const auto &c = GetParam();
    ScratchDir scratch;
    std::optional<CardFile> card;
    if (c.shotBytes != 0) {
        card = cardWithShot(scratch, "A.DAT", c.shotBytes);
    }
    Bench bench(cardConfig(card ? &*card : nullptr, 5));
    auto &b = bench.board();
    if (c.holdTo != 0) {
        auto hold = [&b](bool on) {
            b.radio().setBusy(on);
            b.radio().holdReady(on);
        };
        b.cpu().schedule(c.holdFrom, [hold] { hold(true); });
        b.cpu().schedule(c.holdTo, [hold] { hold(false); });
    }
    bench.radio().policy().busyAfterPacket = c.busyAfterPacket;
    int failing = -1;
    b.cpu().schedule(1050 * kMilli, [&] { failing = radio_fail; });
    int afterClose = -1;
    if (c.forcedCloseAt != 0) {
        b.cpu().schedule(c.forcedCloseAt, [&] { bench.forcedCloseNow(); });
        b.cpu().schedule(c.forcedCloseAt + 100 * kMilli, [&] { afterClose = radio_fail; });
    }
    int accesses = 0;
    if (c.forcedCloseAtAccess != 0) {
        b.gpio().watch([&](unsigned line, bool level) {
            if (line == board::pins::kSdCs && !level && ++accesses == c.forcedCloseAtAccess) {
                bench.forcedCloseNow();
            }
        });
    }
    bool closed = false;
    if (c.nextShot != 0) {
        bench.shotAt(c.nextShot);
    } else {
        b.spi().watchLink([&](bool open) {
            if (!open && !closed && b.cpu().now() > 1100 * kMilli) {
                closed = true;
                bench.shotAt(b.cpu().now());
            }
        });
    }
    c.start(bench);
    bench.run();

    const int expectFailing = kFixedFrame ? c.failingFixedFrame : c.failing;
    if (expectFailing >= 0) {
        EXPECT_EQ(failing, expectFailing);
    }
    if (c.forcedCloseAt != 0) {
        EXPECT_EQ(afterClose, kFixedFrame ? c.afterCloseFixedFrame : c.afterClose);
    }
    if (c.forcedCloseAtAccess != 0) {
        EXPECT_GE(accesses, c.forcedCloseAtAccess);
    }
    if (c.nextShot == 0) {
        EXPECT_TRUE(closed);
    }
    const auto lines = bench.console();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "vUrozer done"),
              kFixedFrame ? c.takenFixedFrame : c.taken);
    const auto &received = bench.radio().transfers();
    ASSERT_EQ(received.size(), kFixedFrame ? c.transfersFixedFrame : c.transfers);
    if (!received.empty()) {
        EXPECT_TRUE(received.back().matchesCard);
    }
    if (received.size() > 1) {
        EXPECT_EQ(received.front().complete, !c.firstCutShort);
    }
    EXPECT_EQ(radio_fail, 0);
    EXPECT_TRUE(b.faults().empty()) << b.faults().all().front().what;
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, WaitOnTheRadio,
    testing::Values(
        // No card: the shot's error report waits on the ready line, and closes its link.
        WaitCase{"ErrorReportClosesItsLink", 0, [](Bench &bench) { bench.shotAt(1 * kSecond); }, 990 * kMilli,
                 1100 * kMilli, 0, 0, 0, 0, 1, 1, -1, -1, 2, 2, 0, 0, false},
        // The transfer's query waits on the busy line (the fixed-frame build's frames on the
        // guard); the transfer reset closes the link.
        WaitCase{"TransferResetClosesItsLink", 300, [](Bench &bench) { bench.shotAt(1 * kSecond); },
                 990 * kMilli, 1100 * kMilli, 0, 0, 0, 0, 1, 1, -1, -1, 2, 2, 2, 2, false},
        WaitCase{"StatusFrameClosesItsLink", 0,
                 [](Bench &bench) { bench.timeoutAt(1 * kSecond + 10 * kMilli); }, 990 * kMilli,
                 1100 * kMilli, 0, 0, 0, 0, 1, 1, -1, -1, 1, 1, 0, 0, false},
        // The forced close ends a transfer waiting on the busy line after its request to send;
        // the shot of 1.5 s is taken, and sent once the radio lets go. In the fixed-frame build
        // the request to send itself waits on the guard, so nothing of the event has reached the
        // radio: it is told on a link of its own, with a report that waits on the guard in turn;
        // the shot of 1.5 s is withheld meanwhile and sent after it.
        WaitCase{"TransferWaitForcedClosed", 300,
                 [](Bench &bench) { bench.shotAt(1 * kSecond - 10 * kMilli); }, 900 * kMilli, 2500 * kMilli,
                 0, 1100 * kMilli, 0, 1500 * kMilli, 1, 1, 0, 1, 2, 1, 2, 1, true},
        // The test-shot query waiting on the ready line.
        WaitCase{"TestShotQueryWaitForcedClosed", 300,
                 [](Bench &bench) { bench.radio().signalReadyAt(1 * kSecond); }, 900 * kMilli, 2500 * kMilli,
                 0, 1100 * kMilli, 0, 1500 * kMilli, 1, 1, 0, 0, 1, 1, 1, 1, false},
        // Between two waits: a radio busy after every packet has had the flag up at each query,
        // and the forced close comes as the next pass reads the card (its fourth access). The
        // transfer ends there, and so does the flag.
        WaitCase{"ForcedCloseBetweenTwoWaits", 1000, [](Bench &bench) { bench.shotAt(1 * kSecond); }, 0, 0,
                 5 * kMilli, 0, 4, 2 * kSecond, -1, -1, -1, -1, 2, 2, 2, 2, true}),
    [](const auto &p) { return std::string(p.param.title); });

// The shot timer's forced close lands inside a shot's log access, or as the first pass reads the
// card: the row is written, but nothing of the event has reached the radio, and its link is gone.
// The radio is told on a link of its own that the chosen file is not coming (55 18), or why
// nothing was chosen, instead of hearing nothing at all. (A status frame went out before, so that
// what an earlier event's bytes did cannot pass for this event's.)
struct UnsentCase {
    const char *title;
    bool withFile;
    int access;  // the card access the forced close comes in (1: the log access)
    Bytes report;
};

void PrintTo(const UnsentCase &c, std::ostream *out)
{
    *out << c.title;
}

class ForcedCloseBeforeAnythingWentOut : public testing::TestWithParam<UnsentCase> {};

TEST_P(ForcedCloseBeforeAnythingWentOut, TellsTheRadio)
{
    const auto &c = GetParam();
    ScratchDir scratch;
    const CardFile card = c.withFile ? cardWithShot(scratch, "A.DAT", 300)
                                     : CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").build();
    Bench bench(cardConfig(&card, 3));
    auto &b = bench.board();
    int accesses = 0;
    Nanos closedAt = 0;
    b.gpio().watch([&](unsigned line, bool level) {
        if (line == board::pins::kSdCs && !level && ++accesses == c.access) {
            closedAt = b.cpu().now();
            bench.forcedCloseNow();
        }
    });
    bench.timeoutAt(500 * kMilli);
    bench.shotAt(1 * kSecond);
    bench.run();

    ASSERT_NE(closedAt, 0);
    ASSERT_THAT(bench.kinds(), ElementsAre("status", "error-report"));
    EXPECT_EQ(bench.frames()[1].mosi, c.report);
    EXPECT_GT(bench.frames()[1].at, closedAt);
    EXPECT_TRUE(bench.radio().transfers().empty());
    if (c.withFile) {
        EXPECT_EQ(mtype(card, "SHLOG.TXT").size(), kLogHeader.size() + 2 + 20 + 1 + 25);
    }
    EXPECT_THAT(bench.calls({"SPI_open", "SPI_close"}),
                ElementsAre("SPI_open(0)", "SPI_close()", "SPI_open(0)", "SPI_close()", "SPI_open(0)",
                            "SPI_close()"));
    EXPECT_EQ(bench.count("SDSPI_close()"), bench.count("SDSPI_open(0,0)"));
    EXPECT_EQ(spi_busy, 0);
    EXPECT_EQ(radio_fail, 0);
    EXPECT_TRUE(b.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, ForcedCloseBeforeAnythingWentOut,
    testing::Values(UnsentCase{"InTheLogAccess", true, 1, {0x00, 0x00, 0x55, 0x18, 0x00}},
                    UnsentCase{"AsTheFirstPassReadsTheCard", true, 2, {0x00, 0x00, 0x55, 0x18, 0x00}},
                    UnsentCase{"InALogAccessThatChoseNothing", false, 1, {0x00, 0x00, 0x04, 0x06, 0x00}}),
    [](const auto &p) { return std::string(p.param.title); });

}  // namespace

namespace {

// A shot completes while the controller waits on a radio that is not ready (the test-shot query
// waits on the ready line): its completion is withheld, and once the radio is ready and the query
// is through, the shot gets an event of its own and its file goes out.
TEST(WithheldCompletion, IsSentOnceTheExchangeWithTheRadioIsOver)
{
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 300);
    Bench bench(cardConfig(&card, 5));
    auto &b = bench.board();
    b.cpu().schedule(900 * kMilli, [&] { bench.radio().holdReady(true); });
    bench.radio().signalReadyAt(1 * kSecond);
    bench.shotAt(1500 * kMilli);
    int failing = -1;
    b.cpu().schedule(1600 * kMilli, [&] { failing = radio_fail; });
    b.cpu().schedule(2500 * kMilli, [&] { bench.radio().holdReady(false); });
    bench.run();

    EXPECT_EQ(failing, 1);
    EXPECT_THAT(bench.console(), testing::Not(testing::Contains("vUrozer done")));
    ASSERT_FALSE(bench.kinds().empty());
    EXPECT_EQ(bench.kinds().front(), "test-query");
    EXPECT_GE(bench.frames().front().at, 2500 * kMilli);
    expectOnlyFileDelivered(bench, card, "A.DAT");
    EXPECT_EQ(vurozershot_Done, 0);
    EXPECT_TRUE(b.faults().empty());
}

}  // namespace

namespace {

// ---- A shot taken while the previous one's exchange ends -------------------------------------------

// A second shot completes while the controller is still busy with the first: in the middle of its
// transfer, or while its error report waits on a radio that is not ready (the completion is then
// withheld). The end of the first one's exchange leaves the second one's mark alone: it gets an
// event of its own, with its own transfer or report, instead of a row and nothing else.
struct LateShotCase {
    const char *title;
    std::size_t shotBytes;           // the card's A.DAT; 0: "/LOG" is empty
    std::vector<std::string> kinds;  // the requests to send and error reports of the two events
};

void PrintTo(const LateShotCase &c, std::ostream *out)
{
    *out << c.title;
}

class ShotTakenDuringTheExchange : public testing::TestWithParam<LateShotCase> {};

TEST_P(ShotTakenDuringTheExchange, GetsAnEventOfItsOwn)
{
    const auto &c = GetParam();
    ScratchDir scratch;
    const CardFile card = c.shotBytes != 0 ? cardWithShot(scratch, "A.DAT", c.shotBytes)
                                           : CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").build();
    Bench bench(cardConfig(&card, 6));
    auto &b = bench.board();
    if (c.shotBytes == 0) {
        b.cpu().schedule(900 * kMilli, [&] { bench.radio().holdReady(true); });
        b.cpu().schedule(1600 * kMilli, [&] { bench.radio().holdReady(false); });
    }
    bench.shotAt(1 * kSecond);
    bench.shotAt(1300 * kMilli);
    bench.run();

    std::vector<std::string> kinds;
    for (const auto &kind : bench.kinds()) {
        if (kind == "rts" || kind == "error-report") {
            kinds.push_back(kind);
        }
    }
    EXPECT_EQ(kinds, c.kinds);
    const auto &received = bench.radio().transfers();
    for (const auto &transfer : received) {
        EXPECT_TRUE(transfer.complete && transfer.matchesCard);
    }
    EXPECT_EQ(received.size(), c.shotBytes != 0 ? 2u : 0u);
    if (c.shotBytes == 0) {
        for (const auto &f : bench.frames()) {
            EXPECT_EQ(f.mosi, (Bytes{0x00, 0x00, 0x04, 0x06, 0x00}));
        }
    }
    EXPECT_EQ(vurozershot_Done, 0);
    EXPECT_TRUE(b.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Exchanges, ShotTakenDuringTheExchange,
                         testing::Values(LateShotCase{"InTheMiddleOfATransfer", 3000, {"rts", "rts"}},
                                         LateShotCase{
                                             "WhileAnErrorReportWaits", 0, {"error-report", "error-report"}}),
                         [](const auto &p) { return std::string(p.param.title); });

// ---- An error report that the forced close cuts short ----------------------------------------------

// The shot's error report waits on a radio that is not ready when the periodic shot falls due:
// the forced close takes its link before a byte of it went out. The radio is told all the same,
// on a link of its own once it is ready, with the code the report had: why nothing was chosen, or
// why the chosen file did not open (gone from the card between the log access and the pass).
struct CutReportCase {
    const char *title;
    bool fileGone;  // A.DAT chosen, then deleted; otherwise "/LOG" is empty
    Bytes report;
};

void PrintTo(const CutReportCase &c, std::ostream *out)
{
    *out << c.title;
}

class ErrorReportCutShort : public testing::TestWithParam<CutReportCase> {};

TEST_P(ErrorReportCutShort, IsSentAgainOnceTheRadioIsReady)
{
    const auto &c = GetParam();
    ScratchDir scratch;
    const CardFile card = c.fileGone ? cardWithShot(scratch, "A.DAT", 300)
                                     : CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").build();
    Bench bench(cardConfig(&card, 3));
    auto &b = bench.board();
    int accesses = 0;  // outlives the watch, which runs until the bench ends
    if (c.fileGone) {
        b.gpio().watch([&](unsigned line, bool level) {
            if (line == board::pins::kSdCs && level && ++accesses == 1) {
                ASSERT_EQ(board::fat::Volume(b.card()->direct()).remove("LOG/A.DAT"), FR_OK);
            }
        });
    }
    b.cpu().schedule(900 * kMilli, [&] { bench.radio().holdReady(true); });
    b.cpu().schedule(1200 * kMilli, [&] { bench.forcedCloseNow(); });
    b.cpu().schedule(1500 * kMilli, [&] { bench.radio().holdReady(false); });
    bench.shotAt(1 * kSecond);
    bench.run();

    ASSERT_THAT(bench.kinds(), ElementsAre("error-report"));
    EXPECT_EQ(bench.frames()[0].mosi, c.report);
    EXPECT_GE(bench.frames()[0].at, 1500 * kMilli);
    EXPECT_EQ(bench.count("SPI_open(0)"), 2);
    EXPECT_EQ(bench.count("SPI_close()"), 2);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_EQ(radio_fail, 0);
    EXPECT_TRUE(b.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ErrorReportCutShort,
    testing::Values(CutReportCase{"NothingChosen", false, {0x00, 0x00, 0x04, 0x06, 0x00}},
                    CutReportCase{"ChosenFileGone", true, {0x00, 0x00, 0x55, 0x13, 0x00}}),
    [](const auto &p) { return std::string(p.param.title); });

// The forced close lands after the report's guard wait for one of its bytes, in the delay
// before that byte's transfer, or while a second attempt at the byte waits on the radio: the
// byte never goes out, and the radio has the report short (the last byte is the one whose loss
// leaves no later byte to notice it by). It is told again, whole, on a link of its own.
struct CutBeforeAByteCase {
    const char *title;
    int byte;           // from 1: the byte the close keeps from going out
    bool betweenTries;  // its first attempt fails, and the second waits on the radio's line
};

void PrintTo(const CutBeforeAByteCase &c, std::ostream *out)
{
    *out << c.title;
}

class ErrorReportCutBeforeAByte : public testing::TestWithParam<CutBeforeAByteCase> {};

TEST_P(ErrorReportCutBeforeAByte, IsSentAgainWhole)
{
    const auto &c = GetParam();
    ScratchDir scratch;
    const CardFile card = CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").build();
    Bench bench(cardConfig(&card, 3));
    auto &b = bench.board();
    int bytes = 0;  // outlives the watch, which runs until the bench ends
    b.spi().watch([&](const board::drivers::SpiFrameEvent &) {
        if (++bytes != c.byte - 1) {
            return;
        }
        // 100 us on, the byte's delay is under way: its guard wait is behind it.
        b.cpu().scheduleIn(100 * kMicro, [&] {
            if (!c.betweenTries) {
                bench.forcedCloseNow();
                return;
            }
            bench.radio().failTransfers(1);
            bench.radio().holdReady(true);
            b.cpu().scheduleIn(1 * kMilli, [&] { bench.forcedCloseNow(); });
            b.cpu().scheduleIn(300 * kMilli, [&] { bench.radio().holdReady(false); });
        });
    });
    bench.shotAt(1 * kSecond);
    bench.run();

    const Bytes report{0x00, 0x00, 0x04, 0x06, 0x00};
    ASSERT_EQ(bench.frames().size(), 2u) << "the short report, then the whole one";
    EXPECT_EQ(bench.frames()[0].mosi, Bytes(report.begin(), report.begin() + (c.byte - 1)));
    EXPECT_EQ(bench.frames()[1].mosi, report);
    EXPECT_EQ(bench.count("SPI_open(0)"), 2);
    EXPECT_EQ(bench.count("SPI_close()"), 2);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_EQ(radio_fail, 0);
    EXPECT_TRUE(b.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Reports, ErrorReportCutBeforeAByte,
                         testing::Values(CutBeforeAByteCase{"AMiddleOne", 3, false},
                                         CutBeforeAByteCase{"TheLast", 5, false},
                                         CutBeforeAByteCase{"TheLastBetweenItsAttempts", 5, true}),
                         [](const auto &p) { return std::string(p.param.title); });

// ---- A radio-ready signal that takes a failed selection's mark --------------------------------------

// The radio signals ready just as the event of a shot with nothing to choose begins: the signal
// clears the mark before the event sends its error report, and the test-shot query it asks for
// comes next. When that query reaches the radio, it is all the radio hears; when the forced close
// takes its link while it waits on a radio not ready, the radio is told why nothing came, on a
// link of its own once it is ready.
struct ReadyTakesReportCase {
    const char *title;
    bool queryCut;
    std::vector<std::string> kinds;
};

void PrintTo(const ReadyTakesReportCase &c, std::ostream *out)
{
    *out << c.title;
}

class ReadySignalTakesAReport : public testing::TestWithParam<ReadyTakesReportCase> {};

TEST_P(ReadySignalTakesAReport, TheRadioHearsTheQueryOrTheReport)
{
    const auto &c = GetParam();
    ScratchDir scratch;
    const CardFile card = CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").build();
    Bench bench(cardConfig(&card, 3));
    auto &b = bench.board();
    if (c.queryCut) {
        b.cpu().schedule(900 * kMilli, [&] { bench.radio().holdReady(true); });
        b.cpu().schedule(1200 * kMilli, [&] { bench.forcedCloseNow(); });
        b.cpu().schedule(1500 * kMilli, [&] { bench.radio().holdReady(false); });
    }
    bench.shotAt(1 * kSecond);
    bench.radio().signalReadyAt(1 * kSecond + 200 * kMicro);
    bench.run();

    ASSERT_EQ(bench.kinds(), c.kinds);
    if (c.queryCut) {
        EXPECT_EQ(bench.frames()[0].mosi, (Bytes{0x00, 0x00, 0x04, 0x06, 0x00}));
        EXPECT_GE(bench.frames()[0].at, 1500 * kMilli);
    }
    EXPECT_EQ(vurozershot_Done, 0);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_EQ(radio_fail, 0);
    EXPECT_TRUE(b.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Exchanges, ReadySignalTakesAReport,
                         testing::Values(ReadyTakesReportCase{"QueryReachesTheRadio", false, {"test-query"}},
                                         ReadyTakesReportCase{
                                             "QueryCutByTheForcedClose", true, {"error-report"}}),
                         [](const auto &p) { return std::string(p.param.title); });

// The same signal at the start of the event of a shot that wrote its file: the log access writes
// the row, and the signal's clearing of the mark keeps the event from its first pass. A query that
// reaches the radio is all the radio hears (it signalled ready itself); one that the forced close
// cuts while the radio is not ready leaves the radio to hear that the chosen file is not coming
// (55 18), on a link of its own once it is ready, and the shot log keeps its one row.
TEST_P(ReadySignalTakesAReport, OfAChosenFileTellsTheRadioOnceTheQueryIsCut)
{
    const auto &c = GetParam();
    ScratchDir scratch;
    const CardFile card = cardWithShot(scratch, "A.DAT", 300);
    Bench bench(cardConfig(&card, 3));
    auto &b = bench.board();
    if (c.queryCut) {
        b.cpu().schedule(900 * kMilli, [&] { bench.radio().holdReady(true); });
        b.cpu().schedule(1200 * kMilli, [&] { bench.forcedCloseNow(); });
        b.cpu().schedule(1500 * kMilli, [&] { bench.radio().holdReady(false); });
    }
    bench.shotAt(1 * kSecond);
    bench.radio().signalReadyAt(1 * kSecond + 200 * kMicro);
    bench.run();

    ASSERT_EQ(bench.kinds(), c.kinds);
    if (c.queryCut) {
        EXPECT_EQ(bench.frames()[0].mosi, (Bytes{0x00, 0x00, 0x55, 0x18, 0x00}));
        EXPECT_GE(bench.frames()[0].at, 1500 * kMilli);
    }
    EXPECT_TRUE(bench.radio().transfers().empty());
    EXPECT_EQ(mtype(card, "SHLOG.TXT").size(), kLogHeader.size() + 2 + 20 + 1 + 25);
    EXPECT_EQ(bench.count("SDSPI_close()"), bench.count("SDSPI_open(0,0)"));
    EXPECT_EQ(vurozershot_Done, 0);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_EQ(radio_fail, 0);
    EXPECT_TRUE(b.faults().empty());
}

}  // namespace
