// The fault matrix: the controller in the field meets a card that is missing, pulled, blank,
// failing or locked, a radio that fails its transfers, holds its lines or never asks for more,
// a pulser that writes oversized files, a crowded "/LOG" and hostile images. Each test scripts
// one such world around the unchanged firmware and checks what a person would look at: what the
// firmware printed, what it sent the radio, what the card keeps (read back with mtools and
// fsck.fat) and that the controller is still serving (no misuse, the radio task back at its wait).
//
// The common world: a FAT16 card with "/LOG/SHOT0001.DAT" (300 bytes) and the shot log of an
// earlier power-up with two rows; the first periodic shot on tick 10, whose 300-byte file the
// pulser writes as "/LOG/SH000001.DAT" when it completes 3 s later.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/fat/volume.hpp"
#include "tools/explore/checks.hpp"
#include "world/card.hpp"
#include "world/card_image.hpp"
#include "tests/support/firmware.hpp"
#include "tests/support/firmware_state.hpp"
#include "world/run.hpp"

namespace {

using board::Board;
using board::costs::kMilli;
using board::costs::kSecond;
using board::costs::Nanos;
using board::devices::ShotOutcome;
using board::devices::ShotPlan;
using board::trace::FrameKind;
using namespace shotlink::test;
using namespace shotlink::reliability;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;

constexpr std::size_t kShotBytes = 300;
const std::vector<std::string> kEarlierRows = {"0:/LOG/SHOT0000.DAT", "0:/LOG/SHOT0001.DAT"};
constexpr const char *kFirstShot = "/LOG/SH000001.DAT";

// The error report frame for selection code `a`, case `b` (bytes 2 and 3).
std::string errorReport(unsigned a, unsigned b)
{
    char hex[11];
    std::snprintf(hex, sizeof hex, "0000%02x%02x00", a, b);
    return hex;
}

bool fullBuild()
{
    return shotlink::test::kBuild == "full";
}

class FaultMatrix : public ::testing::Test {
protected:
    // The common card, or a variation of it.
    CardImage commonCard(std::size_t shotBytes = kShotBytes)
    {
        return CardImage::fat16(dir_ / "card.img", 8_MiB)
            .dir("LOG")
            .file("LOG/SHOT0001.DAT", shotBytes)
            .file("SHLOG.TXT", world::shotLogBytes(kEarlierRows));
    }

    void useCard(const CardFile &card)
    {
        card_ = card;
        try {
            logBefore_ = readShotLog(card_.path).value_or(std::vector<std::uint8_t>{});
        } catch (const ToolError &) {
            logBefore_.clear();  // not a volume mtools can read
        }
        imageBefore_ = imageBytes();
    }

    // Fast ticks (1 ms) for the worlds that must reach the transfer's cut-off window (7450
    // ticks) or the next periodic shot: the pulser then takes 100 ms over a shot. Ticks that
    // fall due during one long card access merge into one, so the count runs a little slow.
    void fastTicks()
    {
        config_.tickPeriod = 1 * kMilli;
        shotDuration_ = 100 * kMilli;
    }

    // One power-up with the scripted world.
    void run(Nanos duration, const std::function<void(Board &)> &script = {})
    {
        config_.duration = duration;
        config_.cardImage = card_.path.empty() ? std::string{} : card_.path.string();
        board_ = std::make_unique<Board>(config_);
        Board &b = *board_;
        b.pulser().setFileSize(kShotBytes);
        b.pulser().setShotDuration(shotDuration_);
        if (script) {
            script(b);
        }
        end_ = shotlink::test::powerUp(b);
        story_ = story();
    }

    // SHOTLINK_STORY=1 prints what each world saw: the console, the frames, what the radio got.
    void TearDown() override
    {
        if (std::getenv("SHOTLINK_STORY") != nullptr && !story_.empty()) {
            std::printf("%s\nend: %s %s\n", story_.c_str(), board::kernel::toString(end_.reason),
                        end_.message.c_str());
        }
    }

    Board &board() { return *board_; }

    std::vector<std::string> console() const
    {
        std::vector<std::string> lines;
        for (const auto &line : board_->console().lines()) {
            lines.push_back(line.text);
        }
        return lines;
    }

    // The MOSI bytes (hex) of every frame of `kind` the radio decoded.
    std::vector<std::string> frames(board::trace::FrameKind kind) const
    {
        std::vector<std::string> out;
        for (const auto &f : board_->frames().frames()) {
            if (f.kind == kind) {
                out.push_back(board::trace::toHex(f.mosi));
            }
        }
        return out;
    }

    // The run's own invariants: no abort, no misuse, the radio task waiting.
    std::vector<std::string> runViolations() const
    {
        world::run::PowerUpFacts facts;
        facts.end = end_.reason;
        facts.message = end_.message;
        for (const auto &fault : board_->faults().all()) {
            facts.faults.push_back(fault.what);
        }
        auto *task = reinterpret_cast<board::kernel::Cpu::Task *>(radioTransferHandle);
        facts.radioTaskWaiting = task != nullptr && board_->cpu().isBlocked(task) &&
                                 vUrozerEvent.waiter == static_cast<void *>(task);
        return world::run::failures(facts);
    }

    // The console and the frames, for the message of a failed expectation.
    std::string story() const
    {
        std::string out = "console:";
        for (const auto &line : board_->console().lines()) {
            out += "\n  " + std::to_string(static_cast<double>(line.at) / kSecond) + " " + line.text;
        }
        out += "\nframes:";
        for (const auto &f : board_->frames().frames()) {
            out += " " + std::string(toString(f.kind));
        }
        out += "\nradio: " + board_->radio().report().dump();
        return out;
    }

    // Whether file `path` ("/LOG/NAME.EXT") reached the radio whole and as the card holds it.
    bool delivered(const std::string &path) const
    {
        const std::string name = path.substr(path.rfind('/') + 1);
        for (const auto &t : board_->radio().transfers()) {
            if (t.name == name && t.matchesCard) {
                return true;
            }
        }
        return false;
    }

    // The card after the run: fsck.fat clean, the earlier rows untouched, every row whole.
    std::vector<std::string> cardViolations()
    {
        board_.reset();  // closes the card's image
        return checkCard(card_.path, logBefore_);
    }

    // The file names of the rows the run appended.
    std::vector<std::string> newRows() const
    {
        auto log = readShotLog(card_.path).value_or(std::vector<std::uint8_t>{});
        return shotLogFiles(log, std::max(logBefore_.size(), kShotLogHeader.size()));
    }

    std::vector<std::uint8_t> imageBytes() const
    {
        std::ifstream in(card_.path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    bool imageUnchanged() const { return imageBytes() == imageBefore_; }

    // The first sector of the cluster chain of `path` on the card (mshowfat), and the sector of
    // the first FAT that holds that cluster's entry.
    struct Where {
        std::uint32_t firstDataSector;
        std::uint32_t fatSector;
    };
    Where sectorsOf(const std::string &path) const
    {
        const auto bytes = imageBytes();
        const FatLayout layout = fatLayout(bytes);
        const std::uint32_t cluster = firstCluster(bytes, layout, path);
        return Where{layout.clusterStart(cluster), layout.reserved + cluster * 2 / 512};
    }

    ScratchDir dir_;
    CardFile card_;
    board::Config config_{.radioDecoder = shotlink::test::radioDecoder()};
    Nanos shotDuration_ = 3 * kSecond;
    std::vector<std::uint8_t> logBefore_;
    std::vector<std::uint8_t> imageBefore_;
    std::unique_ptr<Board> board_;
    board::kernel::RunEnd end_;
    std::string story_;

private:
    // The first cluster of `path` from its directory entry (FAT16, 8.3 names).
    static std::uint32_t firstCluster(const std::vector<std::uint8_t> &bytes, const FatLayout &layout,
                                      const std::string &path)
    {
        auto entryName = [](const std::string &name) {
            std::string n(11, ' ');
            auto dot = name.find('.');
            std::string base = name.substr(0, dot);
            std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
            std::copy(base.begin(), base.end(), n.begin());
            std::copy(ext.begin(), ext.end(), n.begin() + 8);
            return n;
        };
        auto find = [&](std::size_t from, std::size_t entries, const std::string &name) -> std::uint32_t {
            for (std::size_t e = 0; e < entries; ++e) {
                const std::uint8_t *d = bytes.data() + from + e * 32;
                if (d[0] == 0) {
                    break;
                }
                if (std::memcmp(d, entryName(name).data(), 11) == 0) {
                    return static_cast<std::uint32_t>(d[26] | d[27] << 8);
                }
            }
            ADD_FAILURE() << "no entry " << name;
            return 2;
        };
        std::uint32_t cluster = 0;
        std::size_t from = std::size_t{layout.rootStart()} * 512;
        std::size_t entries = layout.rootEntries;
        std::size_t start = 1;
        for (;;) {
            auto slash = path.find('/', start);
            std::string part =
                path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            cluster = find(from, entries, part);
            if (slash == std::string::npos) {
                return cluster;
            }
            from = std::size_t{layout.clusterStart(cluster)} * 512;
            entries =
                layout.sectorsPerCluster * 512 / 32;  // the first cluster of the directory is enough here
            start = slash + 1;
        }
    }
};

// ---- the card -----------------------------------------------------------------------------

TEST_F(FaultMatrix, NoCardAtTheEventThenPutBackTheNextShotGoesThrough)
{
    useCard(commonCard().build());
    run(25 * kSecond, [](Board &b) {
        b.cpu().schedule(12 * kSecond, [&b] { b.card()->remove(); });
        b.cpu().schedule(15 * kSecond, [&b] { b.card()->insert(); });
        b.radio().policy().wantsTestShot = true;
        b.radio().signalReadyAt(16 * kSecond);
    });
    // The shot of tick 10 completes at 13 s with the slot empty: the pulser wrote nothing.
    auto lines = console();
    EXPECT_THAT((std::vector<std::string>{"vUrozer done", "First time file to be opened",
                                          "The physical drive cannot work"}),
                IsSubsetOf(lines));
    EXPECT_THAT(frames(FrameKind::errorReport), ElementsAre(errorReport(0x03, 0x08)));
    // Back in, the test shot the radio asks for at 16 s is logged and delivered.
    const std::string next = board().pulser().shots().back().file;
    ASSERT_FALSE(next.empty());
    EXPECT_TRUE(delivered(next));
    EXPECT_THAT(runViolations(), IsEmpty());
    EXPECT_THAT(cardViolations(), IsEmpty());
    EXPECT_THAT(newRows(), ElementsAre("0:" + next));
}

TEST_F(FaultMatrix, CardPulledDuringTheTransferAndPutBackKeepsTheFileAndItsRow)
{
    useCard(commonCard().build());
    run(25 * kSecond, [](Board &b) {
        // The card goes when the transfer's third frame starts, and comes back 0.5 s later.
        auto frames = std::make_shared<int>(0);
        b.gpio().watch([&b, frames](unsigned line, bool level) {
            if (line == board::pins::kRadioCs && !level && b.cpu().now() > 13 * kSecond && ++*frames == 3) {
                b.card()->remove();
                b.cpu().scheduleIn(500 * kMilli, [&b] { b.card()->insert(); });
            }
        });
        b.radio().policy().wantsTestShot = true;
        b.radio().signalReadyAt(16 * kSecond);
    });
    // The pass that finds the card gone sends the error report: selection fine, open failed.
    EXPECT_THAT(frames(FrameKind::errorReport), ElementsAre(errorReport(0x55, 0x18)));
    EXPECT_FALSE(delivered(kFirstShot));
    // The next shot goes through; the interrupted one keeps its file and its row on the card.
    const std::string next = board().pulser().shots().back().file;
    EXPECT_TRUE(delivered(next));
    EXPECT_THAT(runViolations(), IsEmpty());
    EXPECT_THAT(cardViolations(), IsEmpty());
    EXPECT_THAT(newRows(), ElementsAre(std::string("0:") + kFirstShot, "0:" + next));
    EXPECT_EQ(mtype(card_, "LOG/SH000001.DAT").size(), kShotBytes);
}

TEST_F(FaultMatrix, BlankCardWithoutAFileSystemIsReportedAndLeftAlone)
{
    const std::filesystem::path blank = dir_ / "blank.img";
    std::ofstream(blank, std::ios::binary).put('\0');
    std::filesystem::resize_file(blank, 8_MiB);
    useCard(CardFile{blank});
    run(20 * kSecond);
    EXPECT_THAT(
        (std::vector<std::string>{"First time file to be opened", "No valid FAT volume on the drive"}),
        IsSubsetOf(console()));
    EXPECT_THAT(frames(FrameKind::errorReport), ElementsAre(errorReport(0x0D, 0x03)));
    EXPECT_THAT(runViolations(), IsEmpty());
    board_.reset();
    EXPECT_TRUE(imageUnchanged());
}

TEST_F(FaultMatrix, CardWithoutLogDirectoryIsReportedAndTheShotLogUntouched)
{
    useCard(CardImage::fat16(dir_ / "card.img", 8_MiB)
                .file("SHLOG.TXT", world::shotLogBytes(kEarlierRows))
                .build());
    run(20 * kSecond, [](Board &b) { b.pulser().setDefaultPlan(ShotPlan{.outcome = ShotOutcome::noFile}); });
    EXPECT_THAT(console(), Contains("The directory path provided does not exists"));
    EXPECT_THAT(frames(FrameKind::errorReport), ElementsAre(errorReport(0x05, 0x04)));
    EXPECT_THAT(runViolations(), IsEmpty());
    board_.reset();
    EXPECT_TRUE(imageUnchanged());
}

TEST_F(FaultMatrix, FailingSectorInTheShotFileEndsItsTransferWithAReportAndLosesNothing)
{
    useCard(commonCard().build());
    const std::uint32_t data = sectorsOf("/LOG/SHOT0001.DAT").firstDataSector;
    run(20 * kSecond, [data](Board &b) {
        b.pulser().setDefaultPlan(ShotPlan{.outcome = ShotOutcome::noFile});
        b.card()->failReads(data);
    });
    // The first chunk's read fails: no data packet goes out, and the transfer ends after its
    // request to send with the report of a shot file that could not be read.
    EXPECT_FALSE(delivered("/LOG/SHOT0001.DAT"));
    EXPECT_THAT(frames(FrameKind::rts), ::testing::SizeIs(1));
    EXPECT_THAT(frames(FrameKind::data), IsEmpty());
    EXPECT_THAT(frames(FrameKind::errorReport), ElementsAre(errorReport(0x55, 0x18)));
    EXPECT_THAT(runViolations(), IsEmpty());
    EXPECT_THAT(cardViolations(), IsEmpty());
    EXPECT_THAT(newRows(), ElementsAre("0:/LOG/SHOT0001.DAT"));
    EXPECT_EQ(mtype(card_, "LOG/SHOT0001.DAT"), patternBytes("LOG/SHOT0001.DAT", kShotBytes));
}

TEST_F(FaultMatrix, FailingSectorInTheLogDirectoryReadsAsNoFileAndNoRow)
{
    useCard(commonCard().build());
    const std::uint32_t logDir = sectorsOf("/LOG").firstDataSector;
    run(20 * kSecond, [logDir](Board &b) { b.card()->failReads(logDir); });
    SCOPED_TRACE("the /LOG directory's sector " + std::to_string(logDir));
    // The scan's first read fails before any entry was recorded, which the selection reports as
    // no file at all (FR_NO_FILE), not as the disk error it was.
    EXPECT_THAT(console(), Contains("No file exists"));
    EXPECT_THAT(frames(FrameKind::errorReport), ElementsAre(errorReport(0x04, 0x06)));
    EXPECT_THAT(runViolations(), IsEmpty());
    EXPECT_THAT(cardViolations(), IsEmpty());
    EXPECT_THAT(newRows(), IsEmpty());
}

TEST_F(FaultMatrix, FailingSectorInTheFatStopsReadsPastTheFirstCluster)
{
    // 1300 bytes: three clusters, so that the chunks after the first need the FAT.
    useCard(commonCard(1300).build());
    const std::uint32_t fat = sectorsOf("/LOG/SHOT0001.DAT").fatSector;
    run(20 * kSecond, [fat](Board &b) {
        b.pulser().setDefaultPlan(ShotPlan{.outcome = ShotOutcome::noFile});
        b.card()->failReads(fat);
    });
    // The first read that needs the FAT ends the transfer with the report.
    EXPECT_FALSE(delivered("/LOG/SHOT0001.DAT"));
    EXPECT_THAT(frames(FrameKind::data), ::testing::Not(IsEmpty()));
    EXPECT_THAT(frames(FrameKind::errorReport), ElementsAre(errorReport(0x55, 0x18)));
    EXPECT_THAT(runViolations(), IsEmpty());
    EXPECT_THAT(cardViolations(), IsEmpty());
    EXPECT_EQ(mtype(card_, "LOG/SHOT0001.DAT"), patternBytes("LOG/SHOT0001.DAT", 1300));
}

TEST_F(FaultMatrix, WriteProtectedCardTakesNoRowAndTheFileGoesOutAllTheSame)
{
    useCard(commonCard().build());
    run(20 * kSecond, [](Board &b) {
        b.pulser().setDefaultPlan(ShotPlan{.outcome = ShotOutcome::noFile});
        b.card()->setWriteProtected(true);
    });
    // The shot's file is chosen but cannot be logged (the log's open fails on a write-protected
    // card): the console says so, and the file goes out whole all the same, with no report.
    EXPECT_EQ(end_.reason, board::kernel::EndReason::timeLimit);
    EXPECT_THAT(console(), Contains("Error opening \"0:SHLOG.txt\""));
    EXPECT_THAT(console(), ::testing::Not(Contains("Aborting...")));
    EXPECT_THAT(frames(FrameKind::errorReport), IsEmpty());
    EXPECT_TRUE(delivered("/LOG/SHOT0001.DAT"));
    EXPECT_THAT(runViolations(), IsEmpty());
    board_.reset();
    EXPECT_TRUE(imageUnchanged());
}

TEST_F(FaultMatrix, TenThousandEntriesInLogStillFindTheNewestShot)
{
    if (!fullBuild()) {
        GTEST_SKIP() << "the selection and the card accesses are the same in every build";
    }
    CardFile card = commonCard().build();
    {
        board::devices::SdCard sd(card.path);
        board::fat::Volume volume(sd.direct());
        for (int i = 1; i < 10'000; ++i) {
            char name[24];
            std::snprintf(name, sizeof name, "/LOG/E%07d.DAT", i);
            ASSERT_EQ(volume.write(name, std::string_view{}), FR_OK) << name;
        }
    }
    FsckReport built = fsck(card);
    ASSERT_TRUE(built.clean) << built.output;
    useCard(card);
    run(30 * kSecond);
    // Each pass's open looks the file up behind 10,000 entries (some 0.4 s of card reads); the
    // whole file still goes out, packet by packet.
    EXPECT_THAT(frames(FrameKind::rts), ::testing::SizeIs(1)) << story();
    EXPECT_THAT(frames(FrameKind::data), ::testing::SizeIs(3));
    EXPECT_THAT(frames(FrameKind::eof), ::testing::SizeIs(1));
    EXPECT_THAT(runViolations(), IsEmpty());
    EXPECT_THAT(cardViolations(), IsEmpty());
    EXPECT_THAT(newRows(), ElementsAre(std::string("0:") + kFirstShot));
    EXPECT_EQ(mdir(card_, "LOG").size(), 10'001u);
}

// ---- the pulser ---------------------------------------------------------------------------

TEST_F(FaultMatrix, OversizedShotFileIsNeverSentAndReportedAsOverwriting)
{
    useCard(CardImage::fat16(dir_ / "card.img", 8_MiB)
                .dir("LOG")
                .file("SHLOG.TXT", world::shotLogBytes(kEarlierRows))
                .build());
    run(20 * kSecond,
        [](Board &b) { b.pulser().setDefaultPlan(ShotPlan{.outcome = ShotOutcome::oversize}); });
    EXPECT_THAT(console(), Contains("Pulser overwriting existing file"));
    EXPECT_THAT(frames(FrameKind::errorReport), ElementsAre(errorReport(0x04, 0x07)));
    EXPECT_THAT(frames(FrameKind::data), IsEmpty());
    EXPECT_THAT(runViolations(), IsEmpty());
    EXPECT_THAT(cardViolations(), IsEmpty());
    EXPECT_THAT(newRows(), IsEmpty());
    EXPECT_EQ(mtype(card_, "LOG/SH000001.DAT").size(), board::devices::Pulser::kOversizeFileSize);
}

// ---- the radio ----------------------------------------------------------------------------

TEST_F(FaultMatrix, FailingSpiTransfersLoseBytesOnTheWireButNothingOnTheCard)
{
    useCard(commonCard().build());
    run(25 * kSecond, [](Board &b) {
        b.cpu().schedule(13 * kSecond, [&b] { b.radio().failTransfers(16); });
        b.radio().policy().wantsTestShot = true;
        b.radio().signalReadyAt(16 * kSecond);
    });
    // Three attempts at a byte: every attempt at the first five bytes of the transfer fails and
    // the frame goes on without them (the sixteenth failure is tried again), the rest goes on.
    EXPECT_FALSE(delivered(kFirstShot));
    const std::string next = board().pulser().shots().back().file;
    EXPECT_TRUE(delivered(next));
    EXPECT_THAT(runViolations(), IsEmpty());
    EXPECT_THAT(cardViolations(), IsEmpty());
    EXPECT_THAT(newRows(), ElementsAre(std::string("0:") + kFirstShot, "0:" + next));
}

TEST_F(FaultMatrix, ReadyLineHeldHighWithholdsTheShotThatCompletesMeanwhile)
{
    useCard(commonCard().build());
    run(25 * kSecond, [](Board &b) {
        b.radio().policy().wantsTestShot = true;
        b.cpu().schedule(11500 * kMilli, [&b] { b.radio().holdReady(true); });
        b.radio().signalReadyAt(12 * kSecond);
        b.cpu().schedule(16 * kSecond, [&b] { b.radio().holdReady(false); });
    });
    // The ready signal at 12 s ends the pulse of tick 10, and its test-shot query waits on the
    // ready line with radio_fail set; the shot that completes at 13 s is not notified (no
    // "vUrozer done", no row, nothing sent). Released at 16 s, the query goes out, the radio asks
    // for a test shot and that one goes through.
    EXPECT_THAT(frames(FrameKind::testQuery), ::testing::SizeIs(1));
    EXPECT_FALSE(delivered(kFirstShot));
    const std::string next = board().pulser().shots().back().file;
    EXPECT_NE(next, kFirstShot);
    EXPECT_TRUE(delivered(next));
    EXPECT_THAT(runViolations(), IsEmpty());
    EXPECT_THAT(cardViolations(), IsEmpty());
    EXPECT_THAT(newRows(), ElementsAre("0:" + next));
    EXPECT_EQ(mtype(card_, "LOG/SH000001.DAT").size(), kShotBytes);
}

TEST_F(FaultMatrix, BusyLineHeldIntoTheCutOffWindowEndsTheTransferAndClosesTheLinkOnce)
{
    if (!fullBuild()) {
        GTEST_SKIP() << "the transfer's cut-off window is the full build's";
    }
    fastTicks();
    useCard(commonCard().build());
    run(10 * kSecond, [](Board &b) {
        b.radio().setBusy(true);
        b.cpu().schedule(9 * kSecond, [&b] { b.radio().setBusy(false); });
    });
    // The first query waits on the busy line until x reaches 7451 ticks: the transfer is cut
    // off, the query still sent, the link closed.
    EXPECT_THAT(frames(FrameKind::rts), ::testing::SizeIs(1));
    EXPECT_THAT(frames(FrameKind::data), IsEmpty());
    EXPECT_FALSE(delivered(kFirstShot));
    EXPECT_FALSE(board().spi().isOpen());
    EXPECT_THAT(runViolations(), IsEmpty());
    EXPECT_THAT(cardViolations(), IsEmpty());
    EXPECT_THAT(newRows(), ElementsAre(std::string("0:") + kFirstShot));
}

TEST_F(FaultMatrix, RadioThatNeverAsksForTheNextPacketIsCutOffInTheWindow)
{
    if (!fullBuild()) {
        GTEST_SKIP() << "the transfer's cut-off window is the full build's";
    }
    fastTicks();
    useCard(commonCard().build());
    run(15 * kSecond,
        [](Board &b) { b.radio().policy().nextPacket = {board::devices::NextPacket::Kind::never}; });
    SCOPED_TRACE(story().substr(0, 300));
    // After the request to send, every pass repeats the single byte 0x3F and queries again,
    // until the cut-off window ends the transfer.
    EXPECT_THAT(frames(FrameKind::data), IsEmpty());
    EXPECT_GT(frames(FrameKind::repeat).size(), 100u);
    EXPECT_FALSE(board().spi().isOpen());
    EXPECT_THAT(runViolations(), IsEmpty());
    EXPECT_THAT(cardViolations(), IsEmpty());
}

// ---- hostile images -------------------------------------------------------------------------

// The FAT fuzz target's seeds, as raw images: "SLSI", the sector count, then (sector, 512 bytes)
// records; the sectors not given are zeros.
std::vector<std::filesystem::path> hostileImages()
{
    std::vector<std::filesystem::path> seeds;
    for (const auto &entry : std::filesystem::directory_iterator(SHOTLINK_FAT_SEEDS)) {
        seeds.push_back(entry.path());
    }
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

void expandSparse(const std::filesystem::path &seed, const std::filesystem::path &image)
{
    std::ifstream in(seed, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                          bytes[at + 3] << 24);
    };
    std::ofstream out(image, std::ios::binary | std::ios::trunc);
    if (bytes.size() < 8 || std::memcmp(bytes.data(), "SLSI", 4) != 0) {
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return;
    }
    // At most 64 MiB: far more than any seed's volume needs.
    const std::uint64_t sectors = std::min<std::uint64_t>(u32(4), 131072);
    out.close();
    std::filesystem::resize_file(image, sectors * 512);
    std::fstream io(image, std::ios::binary | std::ios::in | std::ios::out);
    for (std::size_t at = 8; at + 516 <= bytes.size(); at += 516) {
        if (u32(at) < sectors) {
            io.seekp(static_cast<std::streamoff>(u32(at)) * 512);
            io.write(reinterpret_cast<const char *>(bytes.data() + at + 4), 512);
        }
    }
}

class HostileImage : public FaultMatrix, public ::testing::WithParamInterface<std::filesystem::path> {};

TEST_P(HostileImage, TheControllerReportsAndKeepsServing)
{
    const std::filesystem::path image = dir_ / "hostile.img";
    expandSparse(GetParam(), image);
    useCard(CardFile{image});
    run(30 * kSecond, [](Board &b) {
        b.radio().policy().wantsTestShot = true;
        b.radio().signalReadyAt(20 * kSecond);
    });
    EXPECT_THAT(runViolations(), IsEmpty());
    // Whatever the image holds, the radio heard from the controller about the shot: its file
    // or an error report; and the test-shot query after it.
    EXPECT_TRUE(!frames(FrameKind::errorReport).empty() || !frames(FrameKind::rts).empty());
    EXPECT_THAT(frames(FrameKind::testQuery), ::testing::SizeIs(1));
}

INSTANTIATE_TEST_SUITE_P(FuzzSeeds, HostileImage, ::testing::ValuesIn(hostileImages()),
                         [](const auto &seed) { return seed.param.stem().string(); });

}  // namespace
