// Runs of shotlink-sim as a user makes them, one per scenario that matters, read back from what
// the run left: summary.json, frames.jsonl, console.log and the card through mtools.
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_run.hpp"
#include "world/card_image.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shotlink::test;
using nlohmann::json;
using shotlink::system::framesOf;
using shotlink::system::readBytes;
using shotlink::system::runSim;
using shotlink::system::SimRun;
using shotlink::system::writeScenario;
using testing::Contains;
using testing::HasSubstr;

constexpr std::size_t kShotLogHeader = 43;
constexpr std::size_t kShotLogRow = 48;

CardFile cardOf(const SimRun &run)
{
    return CardFile{run.summary()["card"].get<std::string>(), 0};
}

std::vector<std::string> consoleTexts(const json &summary)
{
    std::vector<std::string> texts;
    for (const auto &line : summary["console"]) {
        texts.push_back(line["text"].get<std::string>());
    }
    return texts;
}

// Every file the radio received whole is the file on the card, byte for byte, as mtools reads it.
void expectDeliveredAsOnCard(const SimRun &run)
{
    const json summary = run.summary();
    const CardFile card = cardOf(run);
    for (const auto &t : summary["transfers"]) {
        if (!t["complete"].get<bool>()) {
            continue;
        }
        const std::string file = t["file"].get<std::string>();
        EXPECT_TRUE(t["matches_card"].get<bool>()) << file;
        EXPECT_EQ(readBytes(run.dir / t["received_as"].get<std::string>()), mtype(card, "LOG/" + file))
            << file;
    }
}

std::vector<shotlink::system::Frame> framesOfKind(const SimRun &run, const std::string &kind)
{
    std::vector<shotlink::system::Frame> out;
    for (const auto &f : framesOf(run)) {
        if (f.kind == kind) {
            out.push_back(f);
        }
    }
    return out;
}

TEST(SimPowerCycle, StartsTheFirmwareAgainOnTheSameCard)
{
    ScratchDir scratch;
    const auto scenario = writeScenario(scratch / "s.json", json::parse(R"({
        "duration": 60,
        "pulser": { "sizes": [300, 450] },
        "events": [ { "at": 30, "do": "power-cycle", "for": 2 } ]
    })"));

    const auto run = runSim({"--scenario", scenario, "-q"}, scratch.path());

    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const json s = run.summary();
    ASSERT_EQ(s["power_ups"].size(), 2u);
    EXPECT_DOUBLE_EQ(s["power_ups"][1]["start"].get<double>(), 32.0);
    // Each power-up starts its first periodic shot on its tenth tick: at 10 s and at 42 s.
    EXPECT_EQ(s["shots"]["started"], 2);
    EXPECT_EQ(s["shots"]["completed"], 2);
    const CardFile card = cardOf(run);
    EXPECT_EQ(mdir(card, "LOG"), (std::vector<std::string>{"SH000001.DAT", "SH000002.DAT"}));
    EXPECT_EQ(mtype(card, "LOG/SH000001.DAT").size(), 300u);
    EXPECT_EQ(mtype(card, "LOG/SH000002.DAT").size(), 450u);
    // The second power-up writes the header over the first 43 bytes again and its row at the end.
    const auto log = mtype(card, "SHLOG.txt");
    EXPECT_EQ(log.size(), kShotLogHeader + 2 * kShotLogRow);
    EXPECT_EQ(s["shot_log_rows"], 2);
    const std::string text(log.begin(), log.end());
    EXPECT_EQ(text.find("Sr.No."), 0u);
    EXPECT_EQ(text.find("Sr.No.", 1), std::string::npos);
    EXPECT_THAT(text, HasSubstr("0:/LOG/SH000002.DAT"));
    EXPECT_TRUE(fsck(card).clean) << fsck(card).output;
}

TEST(SimPulser, OutcomesShotByShot)
{
    ScratchDir scratch;
    // The radio's ready signals ask for test shots, so that three shots come in a short run.
    const auto scenario = writeScenario(scratch / "s.json", json::parse(R"({
        "duration": 400,
        "pulser": { "sizes": [1234], "outcome": ["oversize", "ok", "timeout"] },
        "radio": { "test_shot": true },
        "events": [ { "at": 20, "do": "radio-ready" }, { "at": 40, "do": "radio-ready" } ]
    })"));

    const auto run = runSim({"--scenario", scenario, "-q"}, scratch.path());

    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const json s = run.summary();
    // A test shot that timed out stays requested: the shot timer fires a fourth shot, an ok one.
    EXPECT_EQ(s["shots"]["started"], 4);
    EXPECT_EQ(s["shots"]["completed"], 3);
    EXPECT_EQ(s["shots"]["timed_out"], 1);
    EXPECT_EQ(s["shots"]["test"], 3);
    const CardFile card = cardOf(run);
    EXPECT_EQ(mdir(card, "LOG"), (std::vector<std::string>{"SH000001.DAT", "SH000002.DAT", "SH000003.DAT"}));
    EXPECT_EQ(mtype(card, "LOG/SH000001.DAT").size(), 150001u);
    EXPECT_EQ(mtype(card, "LOG/SH000002.DAT").size(), 1234u);
    EXPECT_EQ(mtype(card, "LOG/SH000003.DAT").size(), 1234u);
    // The oversize file is never sent; the others are.
    ASSERT_EQ(s["transfers"].size(), 2u);
    EXPECT_EQ(s["transfers"][0]["file"], "SH000002.DAT");
    EXPECT_EQ(s["transfers"][1]["file"], "SH000003.DAT");
    expectDeliveredAsOnCard(run);
    EXPECT_THAT(consoleTexts(s), Contains("Pulser overwriting existing file"));
    // The controller gives the third shot 300 ticks, then tells the radio with the status frame.
    const auto frames = framesOf(run);
    auto status =
        std::find_if(frames.begin(), frames.end(), [](const auto &f) { return f.kind == "status"; });
    ASSERT_NE(status, frames.end());
    EXPECT_EQ(status->mosi, (std::vector<std::uint8_t>{0x00, 0x00, 0x02, 0x01, 0x00}));
    // The ledger accounts for each: the oversize one and the timeout reported, the others sent.
    std::vector<std::string> verdicts, reasons;
    for (const auto &e : s["ledger"]) {
        verdicts.push_back(e["verdict"].get<std::string>());
        reasons.push_back(e["why"].get<std::string>());
    }
    EXPECT_EQ(verdicts, (std::vector<std::string>{"reported", "delivered", "reported", "delivered"}));
    EXPECT_THAT(reasons[0], testing::StartsWith("oversize: error report 04 07"));
    EXPECT_THAT(reasons[2], testing::StartsWith("pulse timeout: status frame"));
}

// The radio and the lines around it, scripted; each case one file of 1234 bytes from the first
// periodic shot (its transfer starts at 13 s) unless the case says otherwise.
struct RadioCase {
    const char *name;
    const char *scenario;
    std::function<void(const SimRun &)> expect;
    int status = 0;  // 1: the run loses a shot, and says so
};

void PrintTo(const RadioCase &c, std::ostream *out)
{
    *out << c.name;
}

class SimRadio : public testing::TestWithParam<RadioCase> {};

TEST_P(SimRadio, BehavesAsScripted)
{
    ScratchDir scratch;
    json scenario = json::parse(GetParam().scenario);
    scenario["duration"] = scenario.value("duration", 60);
    scenario["pulser"] = {{"sizes", {1234}}};
    const auto run =
        runSim({"--scenario", writeScenario(scratch / "s.json", scenario), "-q"}, scratch.path());
    ASSERT_EQ(run.status, GetParam().status) << run.out << run.err;
    EXPECT_TRUE(run.summary()["faults"].empty());
    expectDeliveredAsOnCard(run);
    GetParam().expect(run);
}

void oneFileDelivered(const SimRun &run)
{
    const json sent = run.summary()["transfers"];
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0]["complete"].get<bool>());
    EXPECT_EQ(sent[0]["bytes"], 1234);
}

INSTANTIATE_TEST_SUITE_P(
    Scripted, SimRadio,
    testing::Values(
        RadioCase{"RefusesEveryThirdQuery", R"({"radio": {"next_packet": "refuse-every-3"}})",
                  [](const SimRun &run) {
                      oneFileDelivered(run);
                      // 12 full chunks and one of 34 bytes; a refused query makes the next pass
                      // repeat the query's first byte.
                      EXPECT_EQ(framesOfKind(run, "data").size(), 13u);
                      const auto repeats = framesOfKind(run, "repeat");
                      ASSERT_FALSE(repeats.empty());
                      for (const auto &r : repeats) {
                          EXPECT_EQ(r.mosi, std::vector<std::uint8_t>{0x3F});
                      }
                  }},
        RadioCase{"NeverWantsTheNextPacket", R"({"radio": {"next_packet": "never"}})",
                  [](const SimRun &run) {
                      const json sent = run.summary()["transfers"];
                      ASSERT_EQ(sent.size(), 1u);
                      EXPECT_FALSE(sent[0]["complete"].get<bool>());
                      EXPECT_TRUE(framesOfKind(run, "data").empty());
                      EXPECT_FALSE(framesOfKind(run, "repeat").empty());
                      EXPECT_EQ(sent[0]["received_as"], "received/SH000001.DAT.incomplete");
                  }},
        RadioCase{"BusyAfterEveryPacket", R"({"radio": {"busy_after_packet": 0.01}})",
                  [](const SimRun &run) {
                      oneFileDelivered(run);
                      // The query after a packet waits for the busy line.
                      const auto frames = framesOf(run);
                      for (std::size_t i = 1; i < frames.size(); ++i) {
                          if (frames[i].kind == "next-query" && frames[i - 1].kind == "data") {
                              EXPECT_GE(frames[i].t - frames[i - 1].t, 0.01) << i;
                          }
                      }
                  }},
        RadioCase{"AsleepNeedsAWakePulseForEveryFrame", R"({"radio": {"asleep": true}})", oneFileDelivered},
        RadioCase{"BusyLineHeldTenSeconds",
                  R"({"events": [{"at": 13.001, "do": "busy-line-high", "for": 10}]})",
                  [](const SimRun &run) {
                      oneFileDelivered(run);
                      const auto queries = framesOfKind(run, "next-query");
                      ASSERT_FALSE(queries.empty());
                      EXPECT_GE(queries.front().t, 23.001);
                  }},
        RadioCase{"ReadyLineHeldTenSeconds",
                  R"({"radio": {"test_shot": true},
                      "events": [{"at": 19, "do": "ready-line-high", "for": 10}, {"at": 20, "do": "radio-ready"}]})",
                  [](const SimRun &run) {
                      // The test-shot query waits for the ready line; then the test shot fires.
                      const auto queries = framesOfKind(run, "test-query");
                      ASSERT_EQ(queries.size(), 1u);
                      EXPECT_GE(queries.front().t, 29.0);
                      EXPECT_EQ(run.summary()["shots"]["test"], 1);
                      EXPECT_EQ(run.summary()["transfers"].size(), 2u);
                  }},
        RadioCase{"CardOutAtTheFirstShot",
                  R"({"radio": {"test_shot": true},
                      "events": [{"at": 5, "do": "card-remove", "for": 10}, {"at": 30, "do": "radio-ready"}]})",
                  [](const SimRun &run) {
                      // The pulser could not write, the controller could not mount: the radio gets
                      // the error report for a card that is not ready. The card back in, the test
                      // shot's file goes through.
                      EXPECT_THAT(consoleTexts(run.summary()), Contains("The physical drive cannot work"));
                      const auto reports = framesOfKind(run, "error-report");
                      ASSERT_EQ(reports.size(), 1u);
                      EXPECT_EQ(reports[0].mosi, (std::vector<std::uint8_t>{0x00, 0x00, 0x03, 0x08, 0x00}));
                      oneFileDelivered(run);
                      EXPECT_EQ(run.summary()["transfers"][0]["file"], "SH000001.DAT");
                  }},
        RadioCase{"SpiFailsTwiceInARow", R"({"events": [{"at": 13.001, "do": "spi-fail", "count": 2}]})",
                  [](const SimRun &run) {
                      // The byte goes through at its third attempt: the request to send is whole,
                      // and so is the file.
                      oneFileDelivered(run);
                      EXPECT_TRUE(framesOfKind(run, "unknown").empty());
                      EXPECT_EQ(run.summary()["ledger"][0]["verdict"], "delivered");
                  }},
        RadioCase{"SpiFailsEveryAttemptAtAByteOfTheRequestToSend",
                  R"({"events": [{"at": 13.001, "do": "spi-fail", "count": 3}]})",
                  [](const SimRun &run) {
                      // Every attempt at the first byte fails: the byte is left out, the radio
                      // never hears a whole request to send, and no file arrives. Nothing the
                      // firmware puts out says so: the ledger finds the shot lost, and the run
                      // fails.
                      const auto frames = framesOf(run);
                      ASSERT_FALSE(frames.empty());
                      EXPECT_TRUE(framesOfKind(run, "rts").empty());
                      EXPECT_EQ(frames[0].mosi.size(), 12u - 1u);
                      // The summary outlives the loop: a range over a part of a temporary
                      // would read freed memory.
                      const json summary = run.summary();
                      for (const auto &sent : summary["transfers"]) {
                          EXPECT_FALSE(sent["complete"].get<bool>());
                      }
                      ASSERT_EQ(summary["ledger"].size(), 1u);
                      EXPECT_EQ(summary["ledger"][0]["verdict"], "lost");
                      EXPECT_EQ(summary["ledger_counts"]["lost"], 1);
                      EXPECT_THAT(run.out, HasSubstr("result     FAILED: 1 shot lost"));
                  },
                  1}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(SimRun, SameScenarioAndSeedGiveTheSameRunAnotherSeedOtherFiles)
{
    ScratchDir scratch;
    const auto scenario = writeScenario(scratch / "s.json", json::parse(R"({
        "duration": 100, "radio": { "test_shot": true }, "events": [ { "at": 40, "do": "radio-ready" } ]
    })"));
    const auto first = runSim({"--scenario", scenario, "-q", "--out", "a"}, scratch.path());
    const auto second = runSim({"--scenario", scenario, "-q", "--out", "b"}, scratch.path());
    const auto other = runSim({"--scenario", scenario, "-q", "--out", "c", "--seed", "7"}, scratch.path());
    ASSERT_EQ(first.status, 0) << first.err;

    EXPECT_EQ(first.file("frames.jsonl"), second.file("frames.jsonl"));
    EXPECT_EQ(first.file("console.log"), second.file("console.log"));
    json a = first.summary(), b = second.summary();
    a.erase("card");
    b.erase("card");
    EXPECT_EQ(a, b);
    EXPECT_EQ(readBytes(first.dir / "card.img"), readBytes(second.dir / "card.img"));
    EXPECT_NE(mtype(cardOf(first), "LOG/SH000001.DAT").size(),
              mtype(cardOf(other), "LOG/SH000001.DAT").size());
}

TEST(SimRun, JsonPrintsTheSummaryAndNothingElse)
{
    ScratchDir scratch;
    const auto run = runSim({"--duration", "30", "--json"}, scratch.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out), run.summary());
    EXPECT_EQ(run.summary()["virtual_seconds"], 30.0);
}

TEST(SimRun, ExistingPartitionedCardGoesOnWhereItStopped)
{
    ScratchDir scratch;
    const CardFile card = CardImage::fat32(scratch / "card.img", 40_MiB)
                              .partitioned()
                              .dir("LOG")
                              .file("LOG/SH000007.DAT", 5000)
                              .file("LOG/NOTES.TXT", 10)
                              .build();

    const auto run = runSim({"--card", card.path.string(), "--duration", "30", "-q"}, scratch.path());

    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(mdir(card, "LOG"), (std::vector<std::string>{"SH000007.DAT", "NOTES.TXT", "SH000008.DAT"}));
    EXPECT_EQ(run.summary()["shot_log_rows"], 1);
    const auto log = mtype(card, "SHLOG.txt");
    EXPECT_THAT(std::string(log.begin(), log.end()), HasSubstr("0:/LOG/SH000008.DAT"));
    EXPECT_TRUE(fsck(card).clean) << fsck(card).output;
    EXPECT_FALSE(fs::exists(run.dir / "card.img"));
}

}  // namespace

namespace {

// The shot log cannot be opened for writing: the firmware says so and writes no row, but the
// file goes out all the same, and the radio hears nothing of the log. A read-only log refuses
// every append; a card out of its slot for 2 ms, just as the first shot's row is due, refuses
// one, and the test shot after it is logged and sent.
TEST(SimRun, ShotLogThatCannotBeOpenedWithholdsTheRowButNotTheFile)
{
    ScratchDir scratch;
    const CardFile card = CardImage::fat16(scratch / "card.img", 8_MiB)
                              .dir("LOG")
                              .text("SHLOG.TXT", "kept")
                              .readOnly("SHLOG.TXT")
                              .build();
    const auto readOnly =
        runSim({"--card", card.path.string(), "--duration", "60", "-q", "--out", "a"}, scratch.path());
    const auto glitch = runSim({"--scenario", writeScenario(scratch / "s.json", json::parse(R"({
        "duration": 60, "pulser": { "sizes": [500] }, "radio": { "test_shot": true },
        "events": [ { "at": 13.004, "do": "card-remove", "for": 0.002 }, { "at": 20, "do": "radio-ready" } ]
    })")),
                                "-q", "--out", "b"},
                               scratch.path());

    for (const auto *run : {&readOnly, &glitch}) {
        EXPECT_EQ(run->status, 0) << run->out << run->err;
        const json s = run->summary();
        EXPECT_TRUE(s["aborted"].is_null());
        EXPECT_EQ(s["power_ups"][0]["ended"], "time-limit");
        EXPECT_THAT(consoleTexts(s), Contains("Error opening \"0:SHLOG.txt\""));
        EXPECT_THAT(consoleTexts(s), testing::Not(Contains("Aborting...")));
        EXPECT_THAT(framesOfKind(*run, "error-report"), testing::IsEmpty());
        EXPECT_EQ(s["ledger"][0]["verdict"], "delivered");
        EXPECT_TRUE(s["ledger"][0]["log_row"].is_null());
        EXPECT_THAT(run->out, HasSubstr("result     ok"));
        expectDeliveredAsOnCard(*run);
    }
    EXPECT_EQ(mtype(card, "SHLOG.TXT"), (std::vector<std::uint8_t>{'k', 'e', 'p', 't'}));
    const json s = glitch.summary();
    ASSERT_EQ(s["ledger"].size(), 2u);
    EXPECT_EQ(s["ledger"][1]["verdict"], "delivered");
    EXPECT_EQ(s["shot_log_rows"], 1);
    EXPECT_EQ(s["ledger"][1]["log_row"]["row"], 1);
}

TEST(SimRun, TickOfATenthOfASecondBringsTheFirstShotAtOneSecond)
{
    ScratchDir scratch;
    const auto scenario = writeScenario(scratch / "s.json", json::parse(R"({
        "duration": 10, "tick": 0.1, "pulser": { "duration": 2, "sizes": [64] }
    })"));
    const auto run = runSim({"--scenario", scenario, "-q"}, scratch.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const json s = run.summary();
    ASSERT_EQ(s["shots"]["completed"], 1);
    const auto done = std::find_if(s["console"].begin(), s["console"].end(),
                                   [](const json &l) { return l["text"] == "vUrozer done"; });
    ASSERT_NE(done, s["console"].end());
    EXPECT_NEAR((*done)["t"].get<double>(), 3.0, 0.01);
}

// A scenario's own card and its plan for one shot reach the run: the pulser numbers its files
// on from the card's, takes the shot's own time over shot 1 and writes its own size, and the
// next shot takes the pulser's lists again.
TEST(SimRun, TheScenariosCardAndAShotsOwnPlanAreTheRunsOwn)
{
    ScratchDir scratch;
    const auto scenario = writeScenario(scratch / "s.json", json::parse(R"({
        "duration": 40,
        "pulser": { "sizes": [64], "shots": [{ "shot": 1, "duration": 5, "bytes": 777 }] },
        "radio": { "test_shot": true },
        "events": [{ "at": 20, "do": "radio-ready" }],
        "card": { "format": "fat12", "contents": [{ "dir": "LOG" }, { "file": "LOG/SH000005.DAT", "bytes": 100 }] }
    })"));
    const auto run = runSim({"--scenario", scenario, "-q"}, scratch.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const json s = run.summary();
    const auto done = std::find_if(s["console"].begin(), s["console"].end(),
                                   [](const json &l) { return l["text"] == "vUrozer done"; });
    ASSERT_NE(done, s["console"].end());
    EXPECT_NEAR((*done)["t"].get<double>(), 15.0, 0.01);
    ASSERT_EQ(s["transfers"].size(), 2u);
    EXPECT_EQ(s["transfers"][0]["file"], "SH000006.DAT");
    EXPECT_EQ(s["transfers"][0]["bytes"], 777);
    EXPECT_EQ(s["transfers"][1]["file"], "SH000007.DAT");
    EXPECT_EQ(s["transfers"][1]["bytes"], 64);
    const CardFile card{run.dir / "card.img"};
    EXPECT_EQ(fatLayout(card).sectorsPerCluster, 4u);  // a 1 MiB FAT12 card, as described
    EXPECT_EQ(mtype(card, "LOG/SH000005.DAT"), patternBytes("LOG/SH000005.DAT", 100));
    expectDeliveredAsOnCard(run);
}

// A shorter --duration shortens the explorer's window with the run, or drops a window it cuts
// off whole: the printed scenario still reads back.
TEST(SimRun, APrintedScenarioShortenedByDurationReadsBack)
{
    ScratchDir scratch;
    const auto scenario = writeScenario(scratch / "s.json", json::parse(R"({
        "duration": 20, "explore": { "from": 5, "to": 14 }
    })"));
    for (const auto &[duration, window] : std::vector<std::pair<std::string, json>>{
             {"10", json{{"from", 5.0}, {"to", 10.0}}}, {"4", json()}}) {
        SCOPED_TRACE(duration);
        const auto printed =
            runSim({"--scenario", scenario, "--duration", duration, "--print-scenario"}, scratch.path());
        ASSERT_EQ(printed.status, 0) << printed.err;
        const json j = json::parse(printed.out);
        EXPECT_EQ(j.contains("explore") ? j["explore"] : json(), window);
        const auto file = writeScenario(scratch / "printed.json", j);
        const auto again = runSim({"--scenario", file, "--print-scenario"}, scratch.path());
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(json::parse(again.out), j);
    }
}

TEST(SimRun, ThePrintedScenarioRunsAsTheRunItCameFrom)
{
    ScratchDir scratch;
    const auto printed = runSim({"--print-scenario", "--seed", "3"}, scratch.path());
    ASSERT_EQ(printed.status, 0) << printed.err;
    const auto file = writeScenario(scratch / "printed.json", json::parse(printed.out));

    const auto fromDefault = runSim({"--seed", "3", "--duration", "700", "-q", "--out", "a"}, scratch.path());
    const auto fromFile =
        runSim({"--scenario", file, "--duration", "700", "-q", "--out", "b"}, scratch.path());

    ASSERT_EQ(fromDefault.status, 0) << fromDefault.err;
    EXPECT_EQ(fromDefault.file("frames.jsonl"), fromFile.file("frames.jsonl"));
    EXPECT_EQ(fromDefault.file("console.log"), fromFile.file("console.log"));
    EXPECT_EQ(fromDefault.summary()["shots"]["test"], 1);
}

}  // namespace

namespace {

// The scenarios shipped as examples run as their descriptions in docs/scenarios.md say.
TEST(SimExamples, EachRunsCleanOnTheFullBuild)
{
    const fs::path dir = fs::path(SHOTLINK_SOURCE_DIR) / "sim" / "scenarios";
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".json") {
            files.push_back(entry.path());
        }
    }
    ASSERT_GE(files.size(), 4u);
    for (const auto &file : files) {
        ScratchDir scratch;
        const auto run = runSim({"--scenario", file.string(), "-q"}, scratch.path());
        EXPECT_EQ(run.status, 0) << file << run.out << run.err;
        EXPECT_TRUE(run.summary()["not_simulated"].empty()) << file;
        expectDeliveredAsOnCard(run);
    }
}

TEST(SimExamples, VerboseTellsTheWorldBetweenTheConsoleLines)
{
    ScratchDir scratch;
    const auto scenario = (fs::path(SHOTLINK_SOURCE_DIR) / "sim" / "scenarios" / "card-pulled.json").string();
    const auto run = runSim({"--scenario", scenario, "-v"}, scratch.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> inOrder = {
        "] -- card: out of the slot",
        "] -- pulser: shot 1 complete, could not write its file",
        "] The physical drive cannot work",
        "] -- radio: error report 0000030800",
        "] -- card: in the slot",
        "] -- radio: test-shot query, answered yes",
        "] -- pulser: shot 2 fired (a test shot)",
        "] -- radio: received SH000001.DAT whole (777 bytes), the same as on the card",
    };
    std::size_t at = 0;
    for (const auto &text : inOrder) {
        at = run.out.find(text, at);
        ASSERT_NE(at, std::string::npos) << text << "\n" << run.out;
    }
    // The world's lines are not the firmware's: console.log has none of them.
    for (const auto &line : run.consoleLog()) {
        EXPECT_EQ(line.find("] -- "), std::string::npos) << line;
    }
}

// docs/scenarios.md shows what a run prints: its -v example is the start of the run of
// card-pulled.json line for line, and a line of console.log as the file has it.
TEST(SimExamples, TheDocsShowWhatRuns)
{
    ScratchDir scratch;
    const auto scenario = (fs::path(SHOTLINK_SOURCE_DIR) / "sim" / "scenarios" / "card-pulled.json").string();
    const auto run = runSim({"--scenario", scenario, "-v"}, scratch.path());
    ASSERT_EQ(run.status, 0) << run.err;
    std::ifstream in(fs::path(SHOTLINK_SOURCE_DIR) / "docs" / "scenarios.md");
    const std::string docs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const auto from = docs.find("```\n", docs.find("With `-v` the run tells"));
    ASSERT_NE(from, std::string::npos);
    const auto to = docs.find("```", from + 4);
    const std::string example = docs.substr(from + 4, to - from - 4);
    EXPECT_EQ(run.out.substr(0, example.size()), example);
    EXPECT_THAT(docs, HasSubstr("`" + run.consoleLog().at(0) + "`"));
}

// The runs the README and docs/scenarios.md show are the runs they name, line for line, but for
// the host seconds a run took ("in 0.8 s"): the worked example of the README (`make run` on a
// new card), the ledger of docs/scenarios.md (the default scenario for 700 s) and its refusals.
std::string text(const fs::path &path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The code block after `marker` in `doc`.
std::string blockAfter(const std::string &doc, const std::string &marker)
{
    const auto at = doc.find(marker);
    if (at == std::string::npos) {
        return {};
    }
    const auto from = doc.find("```\n", at);
    const auto to = doc.find("```", from + 4);
    return doc.substr(from + 4, to - from - 4);
}

std::string withoutHostTime(std::string out)
{
    static const std::regex host(R"( in [0-9]+\.[0-9] s\n)");
    return std::regex_replace(out, host, " in X s\n");
}

TEST(SimExamples, TheReadmeAndTheDocsShowRealRuns)
{
    const fs::path source(SHOTLINK_SOURCE_DIR);
    {
        ScratchDir scratch;
        const auto run = runSim({"--out", "shotlink-out"}, scratch.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string example =
            withoutHostTime(blockAfter(text(source / "README.md"), "`make run` on a fresh clone ends with:"));
        ASSERT_FALSE(example.empty());
        const std::string out = withoutHostTime(run.out);
        ASSERT_GE(out.size(), example.size()) << out;
        EXPECT_EQ(out.substr(out.size() - example.size()), example);
    }
    const std::string scenarios = text(source / "docs" / "scenarios.md");
    {
        // Its lines in order, "..." standing for the lines it leaves out.
        ScratchDir scratch;
        const auto run = runSim({"--duration", "700", "-q"}, scratch.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string example = blockAfter(scenarios, "then shows the ledger, a line a shot");
        ASSERT_FALSE(example.empty());
        const std::string out = withoutHostTime(run.out);
        std::istringstream lines(withoutHostTime(example));
        std::size_t at = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line == "  ...") {
                continue;
            }
            const auto found = out.find(line + "\n", at);
            ASSERT_NE(found, std::string::npos) << line << "\nin\n" << out;
            at = found + line.size();
        }
    }
    {
        // Each refusal, from a my-day.json that has that fault.
        const std::string example =
            blockAfter(scenarios, "starts with exit status 2 and one line naming the key:");
        const std::vector<std::string> files = {
            R"({"radio": {"next_packet": "sometimes"}})",
            R"({"events": [{"at": 1, "do": "radio-ready"}, {"at": 2, "do": "radio-ready"},
                           {"at": 3, "do": "radio-ready"}, {"at": 4, "do": "busy-line-high"}]})",
            R"({"events": [{"at": 1, "do": "radio-ready"}, {"at": 2, "at": 3, "do": "radio-ready"}]})"};
        std::istringstream lines(example);
        for (const auto &file : files) {
            ScratchDir scratch;
            std::ofstream(scratch / "my-day.json") << file;
            const auto run = runSim({"--scenario", "my-day.json", "--out", "my-day"}, scratch.path());
            std::string line;
            ASSERT_TRUE(std::getline(lines, line)) << file;
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err, line + "\n") << file;
        }
    }
}

// A card whose volume mounts but whose root directory runs in a circle: the summary says what
// is true of it, not that the volume is gone.
TEST(SimRun, ShotLogOnARootThatLoopsIsUnreadableOnAVolumeThatMounts)
{
    ScratchDir scratch;
    CardImage image = CardImage::fat32(scratch / "card.img", 33_MiB);
    image.dir("LOG");
    // Fifteen entries and LOG fill the root's only cluster (512 bytes): no end mark in it.
    for (int i = 1; i <= 15; ++i) {
        image.text("F" + std::to_string(i) + ".TXT", "x");
    }
    const CardFile card = image.build();
    {
        // The root's cluster chained to itself, in both FATs.
        std::fstream f(card.path, std::ios::in | std::ios::out | std::ios::binary);
        std::vector<unsigned char> boot(512);
        f.read(reinterpret_cast<char *>(boot.data()), 512);
        const auto le = [&boot](std::size_t at, int bytes) {
            std::uint32_t v = 0;
            for (int i = bytes - 1; i >= 0; --i) {
                v = v << 8 | boot[at + static_cast<std::size_t>(i)];
            }
            return v;
        };
        const std::uint32_t reserved = le(14, 2), fats = boot[16], fatSectors = le(36, 4), root = le(44, 4);
        for (std::uint32_t k = 0; k < fats; ++k) {
            f.seekp(static_cast<std::streamoff>((reserved + k * fatSectors) * 512 + root * 4));
            const unsigned char self[4] = {
                static_cast<unsigned char>(root), static_cast<unsigned char>(root >> 8),
                static_cast<unsigned char>(root >> 16), static_cast<unsigned char>(root >> 24)};
            f.write(reinterpret_cast<const char *>(self), 4);
        }
    }

    const auto run = runSim({"--card", card.path.string(), "--duration", "30", "-q"}, scratch.path());

    EXPECT_TRUE(run.summary()["shot_log_rows"].is_null()) << run.out;
    EXPECT_THAT(
        run.out,
        HasSubstr("shot log   unreadable: the card's volume mounts, but SHLOG.txt cannot be looked up"));
}

// A card whose /LOG holds an 8.3 entry named ESC [2J ESC [H (the last in directory order, so the
// selection chooses it): no terminal sees the bytes raw, with -q or -v, nor does console.log;
// the summary prints them escaped, and summary.json keeps them as JSON does.
TEST(SimRun, NamesFromTheCardReachNoTerminalRaw)
{
    ScratchDir scratch;
    // The pulser's file takes the slot FIRST.DAT left, before the hostile entry.
    const CardFile card = CardImage::fat16(scratch / "card.img", 8_MiB)
                              .dir("LOG")
                              .file("LOG/FIRST.DAT", 700)
                              .file("LOG/AAAAAAAA.DAT", 700)
                              .remove("LOG/FIRST.DAT")
                              .build();
    {
        auto bytes = readBytes(card.path);
        const std::string entry = "AAAAAAAADAT";
        const auto at = std::search(bytes.begin(), bytes.end(), entry.begin(), entry.end());
        ASSERT_NE(at, bytes.end());
        const std::string hostile = "\x1b[2J\x1b[H ";
        std::copy(hostile.begin(), hostile.end(), at);
        std::ofstream(card.path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const auto before = readBytes(card.path);

    for (const char *mode : {"-q", "-v"}) {
        const fs::path copy = scratch / (std::string("card") + mode + ".img");
        std::ofstream(copy, std::ios::binary)
            .write(reinterpret_cast<const char *>(before.data()),
                   static_cast<std::streamsize>(before.size()));
        const auto run = runSim({"--card", copy.string(), "--duration", "40", mode}, scratch.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << mode;
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << mode;
        EXPECT_THAT(run.out, HasSubstr("the selection chose \\x1b[2J\\x1b[H.DAT")) << mode;
        const std::string log = run.file("console.log");
        EXPECT_EQ(log.find('\x1b'), std::string::npos) << mode;
        EXPECT_THAT(run.file("summary.json"), HasSubstr("\\u001b[2J\\u001b[H.DAT")) << mode;
    }
}

// What the card holds does not set what a run costs: a shot log of 48 MB, and one whose entry
// claims 4 GiB over a single cluster, each run in a heap of 200 MiB (host build: under the
// sanitizers the heap is theirs), and the run goes on with the next row of the log.
TEST(SimRun, AShotLogOfAnySizeRunsInAHeapOf200MiB)
{
    ScratchDir scratch;
    const auto shotLog = [](std::size_t rows) {
        const std::string header = "Sr.No.\t\t\tShot File Name\t\tTime Taken (GMT)\t\n";
        std::string row = std::string("\r\n0:/LOG/SH000000.DAT") + '\0' + "\tThu Dec 21 17:00:13 2017\n";
        std::vector<std::uint8_t> log(header.begin(), header.end());
        log.reserve(header.size() + rows * row.size());
        for (std::size_t i = 0; i < rows; ++i) {
            log.insert(log.end(), row.begin(), row.end());
        }
        return log;
    };
    constexpr std::size_t kRows = 1'000'000;  // 48 MB
    const CardFile big = CardImage::fat16(scratch / "big.img", 64_MiB)
                             .sectorsPerCluster(4)
                             .dir("LOG")
                             .file("SHLOG.TXT", shotLog(kRows))
                             .build();
    const CardFile claims =
        CardImage::fat16(scratch / "claims.img", 8_MiB).dir("LOG").file("SHLOG.TXT", shotLog(2)).build();
    {
        // The log's entry, in the root after LOG's, says 0xFFFFFFFF bytes.
        std::fstream f(claims.path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(fatLayout(claims).rootStart() * 512 + 32 + 28);
        f.write("\xFF\xFF\xFF\xFF", 4);
    }
    ASSERT_EQ(mdir(claims), (std::vector<std::string>{"LOG", "SHLOG.TXT"}));
    const auto heapOf200MiB = [] {
#if !defined(__SANITIZE_ADDRESS__)
        const rlimit limit{200u << 20, 200u << 20};
        setrlimit(RLIMIT_DATA, &limit);
#endif
    };

    const auto onBig = runSim({"--card", big.path.string(), "--duration", "60", "-q", "--out", "big"},
                              scratch.path(), heapOf200MiB);
    ASSERT_EQ(onBig.status, 0) << onBig.out << onBig.err;
    EXPECT_EQ(onBig.summary()["shot_log_rows"], kRows + 1);
    EXPECT_EQ(onBig.summary()["ledger"][0]["verdict"], "delivered");
    EXPECT_EQ(onBig.summary()["ledger"][0]["log_row"]["row"], kRows + 1) << "the row after the log's own";

    const auto onClaims =
        runSim({"--card", claims.path.string(), "--duration", "60", "-q", "--out", "claims"}, scratch.path(),
               heapOf200MiB);
    ASSERT_EQ(onClaims.status, 0) << onClaims.out << onClaims.err;
    EXPECT_EQ(onClaims.summary()["ledger"][0]["verdict"], "delivered");
    EXPECT_TRUE(onClaims.summary()["shot_log_rows"].is_null());
    EXPECT_THAT(onClaims.out,
                HasSubstr("shot log   unreadable: SHLOG.txt's entry says 4294967295 bytes, which "
                          "its clusters do not hold"));
}

}  // namespace

namespace {

// ---- Fast-forward -------------------------------------------------------------------------------

struct StepCase {
    const char *name;
    const char *build;
    const char *scenario;
};

void PrintTo(const StepCase &c, std::ostream *out)
{
    *out << c.name << " (" << c.build << ")";
}

// Every file a run writes, by name (the card included), the summary without the card's path: the
// directories are the runs' own.
std::map<std::string, std::vector<std::uint8_t>> outputsOf(const SimRun &run)
{
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto &entry : fs::recursive_directory_iterator(run.dir)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), run.dir).string()] = readBytes(entry.path());
        }
    }
    json summary = run.summary();
    summary.erase("card");
    const std::string text = summary.dump();
    files["summary.json"] = {text.begin(), text.end()};
    return files;
}

class SimFastForward : public testing::TestWithParam<StepCase> {};

// The loops that only wait are jumped or stepped: the run writes the same files either way, the
// trace of the first shot's transfer included.
TEST_P(SimFastForward, LeavesEveryOutputAsSteppingDoes)
{
    ScratchDir scratch;
    const std::string scenario = writeScenario(scratch / "s.json", json::parse(GetParam().scenario));
    auto runIn = [&](const std::string &dir, const char *fastForward) {
        fs::create_directories(scratch / dir / "out");
        setenv("SHOTLINK_FAST_FORWARD", fastForward, 1);
        // The board's counters too: preemption points, SPI bytes, reads of the wake line.
        setenv("SHOTLINK_COUNTERS", (scratch / dir / "out" / "counters.jsonl").c_str(), 1);
        auto run = runSim({"--build", GetParam().build, "--scenario", scenario, "--trace-from", "12",
                           "--trace-to", "14", "--out", "out", "-q"},
                          scratch / dir);
        unsetenv("SHOTLINK_FAST_FORWARD");
        unsetenv("SHOTLINK_COUNTERS");
        return run;
    };
    const SimRun jumped = runIn("jumped", "1");
    const SimRun stepped = runIn("stepped", "0");
    ASSERT_EQ(jumped.status, stepped.status) << jumped.err << stepped.err;
    const auto a = outputsOf(jumped);
    const auto b = outputsOf(stepped);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.size(), b.size());
    for (const auto &[name, bytes] : a) {
        EXPECT_TRUE(b.contains(name) && b.at(name) == bytes) << name << " differs";
    }
}

// The first shot and its transfer, and each of the waits: the busy line held during a transfer,
// the ready line held under the test-shot query, a radio that never takes the next packet.
constexpr const char *kFirstShot = R"({"duration": 20, "radio": {"test_shot": true}})";
constexpr const char *kBusyHeld =
    R"({"duration": 60, "events": [{"at": 13.02, "do": "busy-line-high", "for": 30}]})";
constexpr const char *kReadyHeld =
    R"({"duration": 60, "events": [{"at": 19, "do": "ready-line-high", "for": 30}, {"at": 20, "do": "radio-ready"}]})";
constexpr const char *kNeverTakes = R"({"duration": 30, "radio": {"next_packet": "never"}})";

INSTANTIATE_TEST_SUITE_P(
    JumpedAndStepped, SimFastForward,
    testing::Values(StepCase{"FirstShot", "full", kFirstShot}, StepCase{"FirstShot", "lean", kFirstShot},
                    StepCase{"FirstShot", "fixed-frame", kFirstShot}, StepCase{"BusyHeld", "full", kBusyHeld},
                    StepCase{"BusyHeld", "lean", kBusyHeld}, StepCase{"ReadyHeld", "full", kReadyHeld},
                    StepCase{"ReadyHeld", "fixed-frame", kReadyHeld},
                    StepCase{"NeverTakes", "full", kNeverTakes}, StepCase{"NeverTakes", "lean", kNeverTakes}),
    [](const testing::TestParamInfo<StepCase> &param) {
        std::string build = param.param.build;
        std::erase(build, '-');
        return std::string(param.param.name) + "_" + build;
    });

}  // namespace
