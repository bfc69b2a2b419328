// Shot storage on the SD card: which shot file is chosen, the shot log the firmware keeps, the
// console messages of the log access and the card line around every card access.
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/devices/sdcard.hpp"
#include "board/fat/drive.hpp"
#include "board/isolate.hpp"
#include "radio_scenario.hpp"

namespace {

using namespace shotlink::test;
using board::kernel::EndReason;
using testing::ElementsAre;
using testing::ElementsAreArray;

// A shot at 1.5 s gives this time text (the seconds clock starts at 17:00:00 at power-up).
const std::string kShotTime = "Thu Dec 21 17:00:01 2017";
constexpr Nanos kShot = 1500 * kMilli;

std::string pathInBuffer()
{
    return std::string(reinterpret_cast<const char *>(inputfile),
                       strnlen(reinterpret_cast<const char *>(inputfile), sizeof inputfile));
}

// ---- Selection: findLastFile on a card attached as drive 0 ---------------------------------------

struct Entry {
    std::string name;
    std::size_t size;
};

struct SelectionCase {
    const char *title;
    std::vector<Entry> entries;  // in directory order; a size of ~0 makes a sub-directory
    bool withLog = true;         // "/LOG" exists
    FRESULT result;
    std::string chosen;  // inputfile afterwards ("" = untouched, all zero)
    std::uint32_t size;  // filesize afterwards
    int overwritten;     // file_overwritten afterwards
};

void PrintTo(const SelectionCase &c, std::ostream *out)
{
    *out << c.title;
}

constexpr std::size_t kSubDirectory = ~std::size_t{0};

class Selection : public testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, ChoosesTheLastEntryOfOneTo150000Bytes)
{
    const auto &c = GetParam();
    ScratchDir scratch;
    auto image = CardImage::fat16(scratch / "card.img", 8_MiB);
    if (c.withLog) {
        image.dir("LOG");
    }
    for (const auto &e : c.entries) {
        if (e.size == kSubDirectory) {
            image.dir("LOG/" + e.name);
        } else {
            image.file("LOG/" + e.name, e.size);
        }
    }
    const CardFile card = image.build();
    board::devices::SdCard slot(card.path);
    ASSERT_TRUE(board::fat::attachDrive(0, slot));

    unsigned char path[20] = "/LOG";
    EXPECT_EQ(findLastFile(path), c.result);
    EXPECT_EQ(pathInBuffer(), c.chosen);
    EXPECT_EQ(filesize, c.size);
    EXPECT_EQ(file_overwritten, c.overwritten);
    board::fat::detachDrive(0);
}

INSTANTIATE_TEST_SUITE_P(
    LogDirectory, Selection,
    testing::Values(
        SelectionCase{"LastNotLargest",
                      {{"A.DAT", 70000}, {"B.DAT", 80000}, {"C.DAT", 60000}},
                      true,
                      FR_OK,
                      "0:/LOG/C.DAT",
                      60000,
                      0},
        SelectionCase{"OversizedInBetween",
                      {{"A.DAT", 100}, {"B.DAT", 200000}, {"C.DAT", 5000}},
                      true,
                      FR_OK,
                      "0:/LOG/C.DAT",
                      5000,
                      1},
        SelectionCase{"Exactly150000Qualifies", {{"A.DAT", 150000}}, true, FR_OK, "0:/LOG/A.DAT", 150000, 0},
        SelectionCase{"OneByteMoreDoesNot", {{"A.DAT", 150001}}, true, FR_NO_FILE, "", 0, 1},
        SelectionCase{"OversizedOnly", {{"A.DAT", 160000}, {"B.DAT", 200000}}, true, FR_NO_FILE, "", 0, 1},
        SelectionCase{"ZeroSizeBeforeAQualifyingOne",
                      {{"Z.DAT", 0}, {"A.DAT", 3000}},
                      true,
                      FR_OK,
                      "0:/LOG/A.DAT",
                      3000,
                      0},
        SelectionCase{"ZeroSizeAfterAQualifyingOne",
                      {{"A.DAT", 3000}, {"Z.DAT", 0}},
                      true,
                      FR_OK,
                      "0:/LOG/A.DAT",
                      3000,
                      0},
        SelectionCase{"ZeroSizeOnlyNamesTheLast",
                      {{"Y.DAT", 0}, {"SUB", kSubDirectory}},
                      true,
                      FR_NO_FILE,
                      "0:/LOG/SUB",
                      0,
                      0},
        SelectionCase{"EmptyLog", {}, true, FR_NO_FILE, "", 0, 0},
        SelectionCase{"MissingLog", {}, false, FR_NO_PATH, "", 0, 0},
        SelectionCase{
            "TwelveCharacterName", {{"ABCDEFGH.DAT", 10}}, true, FR_OK, "0:/LOG/ABCDEFGH.DAT", 10, 0}),
    [](const auto &p) { return p.param.title; });

TEST(Selection, FullNameFillsThePathBufferToItsLastByte)
{
    ScratchDir scratch;
    const CardFile card =
        CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").file("LOG/SHOT0042.DAT", 10).build();
    board::devices::SdCard slot(card.path);
    board::fat::attachDrive(0, slot);
    std::memset(inputfile, 0x55, sizeof inputfile);
    unsigned char path[20] = "/LOG";
    ASSERT_EQ(findLastFile(path), FR_OK);
    const std::string expected = "0:/LOG/SHOT0042.DAT";
    ASSERT_EQ(expected.size(), 19u);
    EXPECT_EQ(std::memcmp(inputfile, expected.c_str(), 20), 0);  // the terminator is byte 20
    board::fat::detachDrive(0);
}

// A scan that finds nothing worth sending says so, even after an earlier scan chose a file.
TEST(Selection, LaterScanWithNothingToChooseReportsNoFile)
{
    ScratchDir scratch;
    const CardFile card =
        CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").file("LOG/A.DAT", 3000).build();
    unsigned char path[20] = "/LOG";
    {
        board::devices::SdCard slot(card.path);
        board::fat::attachDrive(0, slot);
        ASSERT_EQ(findLastFile(path), FR_OK);
        board::fat::detachDrive(0);
    }
    CardImage::onto(card).remove("LOG/A.DAT").file("LOG/Z.DAT", 0).build();
    board::devices::SdCard slot(card.path);
    board::fat::attachDrive(0, slot);
    EXPECT_EQ(findLastFile(path), FR_NO_FILE);
    EXPECT_EQ(pathInBuffer(), "0:/LOG/Z.DAT");
    EXPECT_EQ(filesize, 0u);
    board::fat::detachDrive(0);
}

// ---- The shot log ------------------------------------------------------------------------------

TEST(ShotLog, FirstShotOnANewCardWritesTheHeaderAndOneRow)
{
    ScratchDir scratch;
    const CardFile card =
        CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").file("LOG/SHOT0001.DAT", 300).build();
    Bench bench(cardConfig(&card, 4));
    bench.shotAt(kShot);
    EXPECT_EQ(bench.run().reason, EndReason::timeLimit);

    const auto log = mtype(card, "SHLOG.TXT");
    EXPECT_EQ(log.size(), 91u);
    EXPECT_EQ(log, concat({bytesOf(kLogHeader), logRow("0:/LOG/SHOT0001.DAT", kShotTime)}));
    EXPECT_THAT(bench.console(), testing::IsSupersetOf({"First time file to be opened"}));
    EXPECT_EQ(file_filesize, 300u);
    EXPECT_EQ(filesize, 0u);
    expectCleanCard(card);
}

TEST(ShotLog, TwoShotsInOnePowerUpWriteOneHeaderAndTwoRows)
{
    ScratchDir scratch;
    const CardFile card =
        CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").file("LOG/A.DAT", 300).build();
    Bench bench(cardConfig(&card, 6));
    bench.shotAt(kShot);
    // The pulser leaves the second shot file between the shots.
    bench.board().cpu().schedule(3 * kSecond, [&] {
        board::fat::Volume(bench.board().card()->direct()).write("LOG/B.DAT", std::string(150, 'b'));
    });
    bench.shotAt(kShot + 3 * kSecond);
    bench.run();

    EXPECT_EQ(mtype(card, "SHLOG.TXT"), concat({bytesOf(kLogHeader), logRow("0:/LOG/A.DAT", kShotTime),
                                                logRow("0:/LOG/B.DAT", "Thu Dec 21 17:00:04 2017")}));
    EXPECT_EQ(totalBytesWritten, 139u);
    expectCleanCard(card);
}

TEST(ShotLog, PowerCycleRewritesTheHeaderAndAppendsAfterTheRows)
{
    ScratchDir scratch;
    const CardFile card =
        CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").file("LOG/A.DAT", 300).build();
    auto powerUpWithOneShot = [&] {
        Bench bench(cardConfig(&card, 4));
        bench.shotAt(kShot);
        bench.run();
        return nlohmann::json{{"console", bench.console()}, {"log_filesize", log_filesize}};
    };
    const auto first = board::inChildProcess(powerUpWithOneShot);
    ASSERT_FALSE(first.contains("crashed")) << first.dump();
    CardImage::onto(card).file("LOG/B.DAT", 200).build();
    const auto second = board::inChildProcess(powerUpWithOneShot);
    ASSERT_FALSE(second.contains("crashed")) << second.dump();

    EXPECT_EQ(second["log_filesize"], 91);
    EXPECT_THAT(second["console"].get<std::vector<std::string>>(),
                testing::Not(testing::Contains("First time file to be opened")));
    const auto log = mtype(card, "SHLOG.TXT");
    ASSERT_EQ(log.size(), 139u);
    EXPECT_EQ(log, concat({bytesOf(kLogHeader), logRow("0:/LOG/A.DAT", kShotTime),
                           logRow("0:/LOG/B.DAT", kShotTime)}));
    expectCleanCard(card);
}

TEST(ShotLog, LogDeletedWhileRunningComesBackWithoutHeaderAtTheRunningOffset)
{
    ScratchDir scratch;
    const CardFile card =
        CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").file("LOG/A.DAT", 300).build();
    Bench bench(cardConfig(&card, 6));
    bench.shotAt(kShot);
    bench.board().cpu().schedule(3 * kSecond, [&] {
        ASSERT_EQ(board::fat::Volume(bench.board().card()->direct()).remove("SHLOG.TXT"), FR_OK);
    });
    bench.shotAt(kShot + 3 * kSecond);
    bench.run();

    EXPECT_EQ(mtype(card, "SHLOG.TXT"),
              concat({std::vector<std::uint8_t>(91, 0), logRow("0:/LOG/A.DAT", "Thu Dec 21 17:00:04 2017")}));
    expectCleanCard(card);
}

// A card with no cluster left: the row fits only in part into the log's last cluster. The offset
// moves by the bytes each write reports, and nothing is written twice.
TEST(ShotLog, ShortWriteOnAFullCardMovesTheOffsetByWhatWasWritten)
{
    ScratchDir scratch;
    CardFile card = CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").file("LOG/A.DAT", 300).build();
    const std::uint32_t cluster = fatLayout(card).sectorsPerCluster * 512;
    // The log ends 10 bytes short of its cluster's end; then the rest of the card is filled.
    auto earlier = bytesOf(kLogHeader);
    earlier.resize(cluster - 10, 'x');
    {
        board::devices::SdCard sd(card.path);
        board::fat::Volume volume(sd.direct());
        ASSERT_EQ(volume.write("SHLOG.TXT", earlier), FR_OK);
        EXPECT_EQ(volume.write("FILL.BIN", std::vector<std::uint8_t>(8_MiB, 'f')), FR_DENIED);
    }
    Bench bench(cardConfig(&card, 4));
    bench.shotAt(kShot);
    bench.run();

    // The header over the first 43 bytes as ever, then CR LF and the first 8 bytes of the path.
    const auto row = logRow("0:/LOG/A.DAT", kShotTime);
    EXPECT_EQ(mtype(card, "SHLOG.TXT"),
              concat({earlier, std::vector<std::uint8_t>(row.begin(), row.begin() + 10)}));
    EXPECT_EQ(totalBytesWritten, cluster);
    expectCleanCard(card);
}

// The sectors of the root directory of a raw FAT12/16 image, from its boot sector.
std::pair<std::uint32_t, std::uint32_t> rootDirectory(const CardFile &card)
{
    const FatLayout layout = fatLayout(card);
    return {layout.rootStart(), layout.rootSectors()};
}

// The measuring open fails (the boot sector cannot be read that once), but the log is there:
// the rows already in it stay, and the new row goes after them.
TEST(ShotLog, FailedMeasuringOpenDoesNotOverwriteRowsAlreadyThere)
{
    ScratchDir scratch;
    const auto earlier = concat({bytesOf(kLogHeader), logRow("0:/LOG/OLD.DAT", "Wed Dec 20 09:00:00 2017")});
    const CardFile card = CardImage::fat16(scratch / "card.img", 8_MiB)
                              .file("SHLOG.TXT", earlier)
                              .dir("LOG")
                              .file("LOG/A.DAT", 300)
                              .build();
    Bench bench(cardConfig(&card, 4));
    auto &b = bench.board();
    bool armed = true;
    b.gpio().watch([&](unsigned line, bool level) {
        if (line != board::pins::kSdCs || level || !armed) {
            return;
        }
        armed = false;
        // The mount of the measuring open reads the boot sector once; the scan's mount, a
        // console line and one sector read later, reads it again.
        b.card()->failReads(0);
        b.cpu().scheduleIn(board::costs::kSdMount + board::costs::kSdSectorRead + 300 * kMicro,
                           [&] { b.card()->clearFaults(); });
    });
    bench.shotAt(kShot);
    bench.run();

    EXPECT_THAT(bench.console(), testing::Contains("First time file to be opened"));
    EXPECT_EQ(log_filesize, 0u);
    EXPECT_EQ(mtype(card, "SHLOG.TXT"), concat({earlier, logRow("0:/LOG/A.DAT", kShotTime)}));
    expectCleanCard(card);
}

// The card takes no write during one shot's append (a card pulled and pushed back in, a sector
// it cannot write): the open works, the writes fill the file's buffer, and the close that would
// put them on the card fails. The console says the log took no row, the file goes out all the
// same, and the next append writes where the failed one began: no hole of zeros before its row,
// and the header again when the failed append was the power-up's first.
class FailedAppend : public testing::TestWithParam<int> {};

TEST_P(FailedAppend, LeavesNoHoleAndSaysSo)
{
    const int failing = GetParam();  // the shot, of three, whose append fails
    ScratchDir scratch;
    const auto earlier = concat({bytesOf(kLogHeader), logRow("0:/LOG/OLD.DAT", "Wed Dec 20 09:00:00 2017")});
    const CardFile card = CardImage::fat16(scratch / "card.img", 8_MiB)
                              .file("SHLOG.TXT", earlier)
                              .dir("LOG")
                              .file("LOG/A.DAT", 300)
                              .build();
    Bench bench(cardConfig(&card, 10));
    auto &b = bench.board();
    const Nanos shots[] = {kShot, kShot + 3 * kSecond, kShot + 6 * kSecond};
    const Nanos failFrom = shots[failing - 1] - 500 * kMilli;
    b.cpu().schedule(failFrom, [&] { b.card()->failWrites(0, b.card()->sectorCount()); });
    b.cpu().schedule(failFrom + 2 * kSecond, [&] { b.card()->clearFaults(); });
    for (Nanos at : shots) {
        bench.shotAt(at);
    }
    bench.run();

    const auto lines = bench.console();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error writing \"0:SHLOG.txt\""), 1);
    std::vector<std::uint8_t> log = earlier;
    const char *times[] = {"Thu Dec 21 17:00:01 2017", "Thu Dec 21 17:00:04 2017",
                           "Thu Dec 21 17:00:07 2017"};
    for (int shot = 1; shot <= 3; ++shot) {
        if (shot != failing) {
            log = concat({log, logRow("0:/LOG/A.DAT", times[shot - 1])});
        }
    }
    EXPECT_EQ(mtype(card, "SHLOG.TXT"), log);
    EXPECT_EQ(totalBytesWritten, log.size());
    const auto &received = bench.radio().transfers();
    ASSERT_EQ(received.size(), 3u);
    for (const auto &transfer : received) {
        EXPECT_TRUE(transfer.complete && transfer.matchesCard);
    }
    expectCleanCard(card);
}

INSTANTIATE_TEST_SUITE_P(ShotLog, FailedAppend, testing::Values(1, 2),
                         [](const auto &p) { return p.param == 1 ? "FirstOfThePowerUp" : "ALaterOne"; });

// A log shorter than the header was not written by this firmware: the row follows the header.
TEST(ShotLog, RowOfALogShorterThanTheHeaderFollowsTheHeader)
{
    ScratchDir scratch;
    const CardFile card = CardImage::fat16(scratch / "card.img", 8_MiB)
                              .text("SHLOG.TXT", "0123456789")
                              .dir("LOG")
                              .file("LOG/A.DAT", 300)
                              .build();
    Bench bench(cardConfig(&card, 4));
    bench.shotAt(kShot);
    bench.run();
    EXPECT_EQ(mtype(card, "SHLOG.TXT"), concat({bytesOf(kLogHeader), logRow("0:/LOG/A.DAT", kShotTime)}));
    expectCleanCard(card);
}

// The shot log cannot be opened for writing: the console names the log, at once, and the shot
// gets no row, but a failure to log is no failure to deliver: the file goes out as if its row had
// been written, and the radio hears nothing of the log (no error report). The card access ends as
// any does (card closed, its line high) before a byte goes to the radio, and the controller goes
// on serving: the test shot's query goes out, and once the card takes writes again the next shot
// is logged, the header first.
struct UnwritableLogCase {
    const char *title;
    std::function<CardFile(const ScratchDir &)> card;
    std::function<void(board::Board &)> lock;    // before the power-up
    std::function<void(board::Board &)> unlock;  // at 3 s; null: the log stays unwritable
};

void PrintTo(const UnwritableLogCase &c, std::ostream *out)
{
    *out << c.title;
}

class UnwritableLog : public testing::TestWithParam<UnwritableLogCase> {};

TEST_P(UnwritableLog, WithholdsTheRowButNotTheFile)
{
    const auto &c = GetParam();
    ScratchDir scratch;
    const CardFile card = c.card(scratch);
    const auto before = mtype(card, "SHLOG.TXT");
    Bench bench(cardConfig(&card, 5));
    auto &b = bench.board();
    if (c.lock) {
        c.lock(b);
    }
    bench.shotAt(kShot);
    bench.radio().signalReadyAt(2500 * kMilli);
    if (c.unlock) {
        b.cpu().schedule(3 * kSecond, [&] { c.unlock(b); });
        bench.shotAt(3500 * kMilli);
    }
    std::vector<std::pair<std::string, Nanos>> out;
    b.console().sink(
        [&](const board::drivers::ConsoleLine &line) { out.emplace_back(line.text, b.cpu().now()); });
    EXPECT_EQ(bench.run().reason, EndReason::timeLimit);

    EXPECT_THAT(bench.console(), testing::Contains("Error opening \"0:SHLOG.txt\""));
    EXPECT_THAT(bench.console(), testing::Not(testing::Contains("Aborting...")));
    const auto kinds = bench.kinds();
    EXPECT_THAT(kinds, testing::Not(testing::Contains("error-report")));
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "test-query"), 1);
    const auto &received = bench.radio().transfers();
    ASSERT_EQ(received.size(), c.unlock ? 2u : 1u);
    for (const auto &transfer : received) {
        EXPECT_EQ(transfer.name, "A.DAT");
        EXPECT_TRUE(transfer.complete);
        EXPECT_TRUE(transfer.matchesCard);
    }
    // The line is flushed at once, before the file goes out.
    const auto line =
        std::find_if(out.begin(), out.end(), [](const auto &l) { return l.first.rfind("Error", 0) == 0; });
    ASSERT_NE(line, out.end());
    ASSERT_FALSE(bench.frames().empty());
    EXPECT_EQ(bench.frames()[0].kind, FrameKind::rts);
    EXPECT_LT(line->second, bench.frames()[0].at);
    // Every card access closed the card and raised its line before a byte went to the radio.
    bool low = false;
    long opens = 0;
    EXPECT_GT(bench.count("GPIO_write(SD_CS,0)"), 0) << "the journal shows no card access";
    for (const auto &call : bench.calls({"GPIO_write(SD_CS,", "SDSPI_open", "SDSPI_close", "SPI_transfer"})) {
        if (call == "GPIO_write(SD_CS,0)") {
            low = true;
        } else if (call == "GPIO_write(SD_CS,1)") {
            low = false;
        } else if (call.rfind("SDSPI_open", 0) == 0) {
            ++opens;
        } else if (call.rfind("SDSPI_close", 0) == 0) {
            --opens;
        } else {
            EXPECT_FALSE(low) << "radio byte while the card line is low";
            EXPECT_EQ(opens, 0) << "radio byte while the card is open";
        }
    }
    EXPECT_EQ(vurozershot_Done, 0);
    EXPECT_EQ(spi_busy, 0);
    EXPECT_TRUE(b.faults().empty());
    if (c.unlock) {
        EXPECT_EQ(mtype(card, "SHLOG.TXT"),
                  concat({bytesOf(kLogHeader), logRow("0:/LOG/A.DAT", "Thu Dec 21 17:00:03 2017")}));
    } else {
        EXPECT_EQ(mtype(card, "SHLOG.TXT"), before);
    }
    expectCleanCard(card);
}

INSTANTIATE_TEST_SUITE_P(ShotLog, UnwritableLog,
                         testing::Values(UnwritableLogCase{"ReadOnlyLog",
                                                           [](const ScratchDir &s) {
                                                               return CardImage::fat16(s / "card.img", 8_MiB)
                                                                   .file("SHLOG.TXT", bytesOf(kLogHeader))
                                                                   .readOnly("SHLOG.TXT")
                                                                   .dir("LOG")
                                                                   .file("LOG/A.DAT", 300)
                                                                   .build();
                                                           },
                                                           nullptr, nullptr},
                                         UnwritableLogCase{
                                             "WriteProtectedCard",
                                             [](const ScratchDir &s) {
                                                 return CardImage::fat16(s / "card.img", 8_MiB)
                                                     .text("SHLOG.TXT", "")
                                                     .dir("LOG")
                                                     .file("LOG/A.DAT", 300)
                                                     .build();
                                             },
                                             [](board::Board &b) { b.card()->setWriteProtected(true); },
                                             [](board::Board &b) { b.card()->setWriteProtected(false); }}),
                         [](const auto &p) { return std::string(p.param.title); });

// ---- Messages of the log access ----------------------------------------------------------------

struct MessageCase {
    const char *title;
    std::function<CardFile(const ScratchDir &)> card;  // null: no card in the slot
    std::string message;
    bool failRootDirectory = false;  // the root directory's sectors cannot be read
};

void PrintTo(const MessageCase &c, std::ostream *out)
{
    *out << c.title;
}

class LogAccessMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(LogAccessMessage, IsPrintedAndFlushedAndNoRowIsWritten)
{
    const auto &c = GetParam();
    ScratchDir scratch;
    std::optional<CardFile> card;
    if (c.card) {
        card = c.card(scratch);
    }
    Bench bench(cardConfig(card ? &*card : nullptr, 3));
    auto &b = bench.board();
    if (c.failRootDirectory) {
        const auto [first, count] = rootDirectory(*card);
        b.card()->failReads(first, count);
    }
    // When each line comes out, and when the log access releases the card.
    std::vector<std::pair<std::string, Nanos>> out;
    b.console().sink(
        [&](const board::drivers::ConsoleLine &line) { out.emplace_back(line.text, b.cpu().now()); });
    Nanos released = 0;
    b.gpio().watch([&](unsigned line, bool level) {
        if (line == board::pins::kSdCs && level && released == 0) {
            released = b.cpu().now();
        }
    });
    bench.shotAt(kShot);
    bench.run();

    auto it = std::find_if(out.begin(), out.end(), [&](const auto &l) { return l.first == c.message; });
    ASSERT_NE(it, out.end()) << testing::PrintToString(bench.console());
    ASSERT_NE(it, out.begin());
    EXPECT_EQ(std::prev(it)->first, "First time file to be opened");
    // Flushed at once, together with the unflushed line before it, while the card is still held.
    EXPECT_EQ(std::prev(it)->second, it->second);
    EXPECT_LT(it->second, released);
    if (card && c.message != "No valid FAT volume on the drive") {
        bench.board().card()->clearFaults();
        const auto root = mdir(*card);
        EXPECT_THAT(root, testing::Not(testing::Contains("SHLOG.TXT")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    ByResult, LogAccessMessage,
    testing::Values(
        MessageCase{
            "NoPath",
            [](const ScratchDir &s) { return CardImage::fat16(s / "card.img", 8_MiB).dir("OTHER").build(); },
            "The directory path provided does not exists"},
        MessageCase{"NoCardInTheSlot", nullptr, "The physical drive cannot work"},
        MessageCase{
            "NoFile",
            [](const ScratchDir &s) {
                return CardImage::fat16(s / "card.img", 8_MiB).dir("LOG").file("LOG/Z.DAT", 0).build();
            },
            "No file exists"},
        MessageCase{
            "PulserOverwriting",
            [](const ScratchDir &s) {
                return CardImage::fat16(s / "card.img", 8_MiB).dir("LOG").file("LOG/BIG.DAT", 150001).build();
            },
            "Pulser overwriting existing file"},
        MessageCase{
            "DiskError",
            [](const ScratchDir &s) {
                return CardImage::fat16(s / "card.img", 8_MiB).dir("LOG").file("LOG/A.DAT", 10).build();
            },
            "Unrecoverable hard error", true},
        MessageCase{"NoFilesystem",
                    [](const ScratchDir &s) {
                        const auto path = s / "blank.img";
                        std::ofstream(path, std::ios::binary) << std::string(1 << 20, '\0');
                        return CardFile{path};
                    },
                    "No valid FAT volume on the drive"}),
    [](const auto &p) { return p.param.title; });

// A selection result without a message of its own (here FR_INT_ERR: the "/LOG" entry points at a
// cluster the volume does not have) prints nothing and flushes nothing: the unflushed line of the
// measuring open comes out only with the next event's flush. The radio gets the error report.
TEST(LogAccessSilence, ForAResultWithoutAMessage)
{
    ScratchDir scratch;
    const CardFile card =
        CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").file("LOG/A.DAT", 10).build();
    {
        std::fstream image(card.path, std::ios::binary | std::ios::in | std::ios::out);
        const std::uint32_t root = fatLayout(card).rootStart() * 512;
        for (std::uint32_t at = root;; at += 32) {
            char entry[32];
            image.seekg(at);
            image.read(entry, sizeof entry);
            ASSERT_NE(entry[0], 0) << "no LOG entry";
            if (std::memcmp(entry, "LOG        ", 11) == 0) {
                const char far[2] = {0x00, static_cast<char>(0xF0)};  // cluster 0xF000
                image.seekp(at + 26);
                image.write(far, 2);
                break;
            }
        }
    }
    Bench bench(cardConfig(&card, 3));
    auto &b = bench.board();
    std::vector<std::pair<std::string, Nanos>> out;
    b.console().sink(
        [&](const board::drivers::ConsoleLine &line) { out.emplace_back(line.text, b.cpu().now()); });
    bench.shotAt(kShot);
    bench.radio().signalReadyAt(2 * kSecond);
    bench.run();

    ASSERT_THAT(bench.kinds(), ElementsAre("error-report", "test-query"));
    EXPECT_EQ(bench.frames()[0].mosi, (std::vector<std::uint8_t>{0x00, 0x00, 0x55, 0x12, 0x00}));
    std::vector<std::string> texts;
    for (const auto &[text, at] : out) {
        texts.push_back(text);
    }
    EXPECT_THAT(texts, ElementsAre("vUrozer done", "SPI initialized", "First time file to be opened",
                                   "SPI initialized"));
    EXPECT_GE(out.at(2).second, 2 * kSecond);
}

// ---- The card line -----------------------------------------------------------------------------

// The card line is low exactly while the card is in use: every card driver open and close lies
// inside a low stretch, no sector is read or written outside one, and no radio byte goes out
// inside one.
TEST(CardAccess, CardLineIsLowExactlyDuringTheAccesses)
{
    ScratchDir scratch;
    const CardFile card =
        CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").file("LOG/A.DAT", 250).build();
    Bench bench(cardConfig(&card, 4));
    auto &b = bench.board();
    struct Edge {
        bool level;
        std::uint64_t sectors;
    };
    std::vector<Edge> edges;
    b.gpio().watch([&](unsigned line, bool level) {
        if (line == board::pins::kSdCs) {
            edges.push_back({level, b.card()->sectorsRead() + b.card()->sectorsWritten()});
        }
    });
    bench.shotAt(kShot);
    bench.run();

    ASSERT_GE(edges.size(), 4u);
    for (std::size_t i = 1; i + 1 < edges.size(); i += 2) {
        // From a rise to the next fall, nothing touches the card.
        EXPECT_FALSE(edges[i - 1].level);
        EXPECT_TRUE(edges[i].level);
        EXPECT_EQ(edges[i].sectors, edges[i + 1].sectors);
    }
    bool low = false;
    int opens = 0;
    for (const auto &call : bench.calls({"GPIO_write(SD_CS,", "SDSPI_open", "SDSPI_close", "SPI_transfer"})) {
        if (call == "GPIO_write(SD_CS,0)") {
            EXPECT_FALSE(low) << "card selected twice";
            low = true;
        } else if (call == "GPIO_write(SD_CS,1)") {
            low = false;
        } else if (call.rfind("SPI_transfer", 0) == 0) {
            EXPECT_FALSE(low) << "radio byte while the card is held";
        } else {
            EXPECT_TRUE(low) << call << " with the card line high";
            opens += call.rfind("SDSPI_open", 0) == 0 ? 1 : 0;
        }
    }
    EXPECT_FALSE(low);
    EXPECT_EQ(edges.back().sectors, b.card()->sectorsRead() + b.card()->sectorsWritten());
    // One log access, then one access per pass of the transfer.
    EXPECT_EQ(static_cast<std::uint64_t>(opens), b.card()->mounts());
    EXPECT_GE(opens, 2);
}

// The shot timer's forced close (card, then link) at every point of the log access: the access
// keeps the card until it is done with it, so the log gets its header and row whole, the
// firmware never stops, and the card stays consistent.
TEST(CardAccess, ForcedCloseAnywhereInTheLogAccessLeavesTheLogWhole)
{
    ScratchDir scratch;
    const CardFile pristine =
        CardImage::fat12(scratch / "card.img", 1_MiB).dir("LOG").file("LOG/A.DAT", 30).build();
    auto freshCard = [&] { return freshCopy(pristine, scratch / "run.img"); };
    const auto span = board::inChildProcess([&] {
        const CardFile card = freshCard();
        Bench bench(cardConfig(&card, 3, false));
        auto &b = bench.board();
        std::vector<std::uint64_t> edges;
        b.gpio().watch([&](unsigned line, bool) {
            if (line == board::pins::kSdCs) {
                edges.push_back(b.cpu().points());
            }
        });
        bench.shotAt(kShot);
        bench.run();
        return nlohmann::json{{"fall", edges.at(0)}, {"rise", edges.at(1)}};
    });
    const std::uint64_t fall = span["fall"];
    const std::uint64_t rise = span["rise"];
    ASSERT_GT(rise, fall + 10);

    const auto expected = concat({bytesOf(kLogHeader), logRow("0:/LOG/A.DAT", kShotTime)});
    for (std::uint64_t point = fall; point <= rise + 1; ++point) {
        const auto run = board::inChildProcess([&] {
            const CardFile card = freshCard();
            Bench bench(cardConfig(&card, 3, false));
            auto &b = bench.board();
            const int forcedClose = b.cpu().addInterrupt("test-forced-close", 1, [] {
                sdCardClose();
                radioLinkClose();
                vurozershot_Done = 0;
            });
            b.cpu().raiseAtPoint(point, forcedClose);
            bench.shotAt(kShot);
            const auto end = bench.run();
            return nlohmann::json{{"end", board::kernel::toString(end.reason)},
                                  {"faults", b.faults().all().size()},
                                  {"log", mtype(card, "SHLOG.TXT") == expected},
                                  {"clean", fsck(card).clean}};
        });
        EXPECT_EQ(run, (nlohmann::json{{"end", "time-limit"}, {"faults", 0}, {"log", true}, {"clean", true}}))
            << "forced close at point " << point;
    }
}

}  // namespace
