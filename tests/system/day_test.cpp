// A virtual day of the full firmware at one tick a second, read back from what a person at the
// bench would look at: the VCD trace of the lines, the frame log of the radio link, the console
// log, the shot log and the files on the card (mtools), and what the radio received.
//
// The day, tick by tick:
//   10     first periodic shot (x reaches 10); it completes at 13 and x restarts there
//   100.5  the radio signals ready: its 96 idle ticks are folded into x (87 + 96 = 183), and it
//          answers the test-shot query with 0x45
//   101    the test shot; it completes at 104 and x goes on from 184 + 3 = 187
//   21517  periodic shot (x reaches 21600 again: 104 + 21600 - 187)
//   43120  periodic shot 21600 ticks after 21520; the pulser never reports it
//   43420  the pulse times out (300 ticks from its start): status frame; x counts on from 300
//   64720  periodic shot (43420 + 21300), complete at 64723
//   86323  periodic shot, complete at 86326
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "world/card_image.hpp"
#include "tests/support/firmware.hpp"
#include "tests/support/firmware_state.hpp"

namespace {

using board::Board;
using board::costs::kSecond;
using board::costs::Nanos;
using board::devices::ShotOutcome;
using board::devices::ShotPlan;
using shotlink::test::powerUp;
using namespace shotlink::test;
using testing::ElementsAre;
using testing::ElementsAreArray;

// The instants at which one wire of a VCD trace rose.
std::vector<Nanos> risingEdges(const std::filesystem::path &vcd, const std::string &wire)
{
    std::ifstream in(vcd);
    std::string line;
    std::string code;
    std::vector<Nanos> edges;
    Nanos now = 0;
    bool level = false;
    while (std::getline(in, line)) {
        if (line.rfind("$var", 0) == 0) {
            std::istringstream words(line);
            std::string var, type, width, id, name;
            words >> var >> type >> width >> id >> name;
            if (name == wire) {
                code = id;
            }
        } else if (!line.empty() && line[0] == '#') {
            now = std::stoull(line.substr(1));
        } else if (!code.empty() && line.size() == code.size() + 1 &&
                   line.compare(1, code.size(), code) == 0) {
            const bool high = line[0] == '1';
            if (high && !level && now > 0) {
                edges.push_back(now);
            }
            level = high;
        }
    }
    return edges;
}

// Whole seconds of each instant.
std::vector<Nanos> seconds(const std::vector<Nanos> &at)
{
    std::vector<Nanos> out;
    for (Nanos t : at) {
        out.push_back(t / kSecond);
    }
    return out;
}

TEST(Day, ShotsFilesLogAndStatusOfOneDay)
{
    ScratchDir scratch;
    const CardFile card = CardImage::fat16(scratch / "card.img", 16_MiB).dir("LOG").build();
    Board b(board::Config{.cardImage = card.path.string(),
                          .outDir = (scratch / "out").string(),
                          .vcd = true,
                          .radioDecoder = shotlink::test::radioDecoder()});
    b.radio().policy().wantsTestShot = true;
    b.radio().signalReadyAt(static_cast<Nanos>(100.5 * kSecond));
    b.pulser().plan(4, ShotPlan{.outcome = ShotOutcome::timeout});
    const auto end = powerUp(b);
    ASSERT_EQ(end.reason, board::kernel::EndReason::timeLimit) << end.message;

    // Six shots fired, the test shot among them counted once; five completed.
    const auto vcd = scratch / "out" / "trace.vcd";
    EXPECT_THAT(seconds(risingEdges(vcd, "PULSER_FIRE")), ElementsAre(10, 101, 21517, 43120, 64720, 86323));
    EXPECT_THAT(seconds(risingEdges(vcd, "PULSER_DONE")), ElementsAre(13, 104, 21520, 64723, 86326));
    EXPECT_EQ(b.pulser().ignoredFires(), 0u);
    EXPECT_EQ(test_shot, 0);

    // Every completed shot's file reached the radio whole, as it is on the card.
    const std::vector<std::string> files = {"SH000001.DAT", "SH000002.DAT", "SH000003.DAT", "SH000004.DAT",
                                            "SH000005.DAT"};
    EXPECT_EQ(mdir(card, "LOG"), files);
    std::vector<std::string> received;
    for (const auto &t : b.radio().transfers()) {
        received.push_back(t.name);
        EXPECT_TRUE(t.complete && t.matchesCard) << t.name;
    }
    EXPECT_EQ(received, files);

    // The frame log: one test-shot query answered 0x45, one status frame, at the timeout.
    std::vector<std::string> exchanges;
    for (const auto &frame : b.frames().frames()) {
        using board::trace::FrameKind;
        if (frame.kind == FrameKind::status || frame.kind == FrameKind::testQuery) {
            exchanges.push_back(std::string(toString(frame.kind)) + "@" + std::to_string(frame.at / kSecond));
        }
        if (frame.kind == FrameKind::testQuery) {
            EXPECT_THAT(frame.miso, testing::Contains(0x45));
        }
    }
    EXPECT_THAT(exchanges, ElementsAre("test-query@100", "status@43420"));

    // The shot log has one row per file sent, in the order they were sent.
    const auto log = mtype(card, "SHLOG.txt");
    const std::string text(log.begin(), log.end());
    std::size_t at = 0;
    for (const auto &name : files) {
        const std::size_t found = text.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << " in\n" << text;
        at = found + name.size();
    }
    EXPECT_TRUE(fsck(card).clean) << fsck(card).output;

    // The console: each completion, and the one miss.
    std::map<std::string, std::vector<Nanos>> said;
    for (const auto &line : b.console().lines()) {
        said[line.text].push_back(line.at / kSecond);
    }
    EXPECT_THAT(said["vUrozer done"], ElementsAre(13, 104, 21520, 64723, 86326));
    EXPECT_THAT(said["vUrozer no shot"], ElementsAre(43420));

    EXPECT_EQ(b.watchdog().clears(), b.ticks().count());
    EXPECT_EQ(b.ticks().count(), 86399u);
    EXPECT_TRUE(b.faults().empty()) << b.faults().all().front().what;
}

}  // namespace
