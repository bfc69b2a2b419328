// shotlink-sim with no options at all, as `make run` starts it: a new card, one virtual day of
// the full build, every file delivered. And a shorter default run of each build.
#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shotlink/radio_builds.hpp"
#include "sim_run.hpp"
#include "world/card_image.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shotlink::test;
using nlohmann::json;
using shotlink::system::readBytes;
using shotlink::system::runProgram;
using shotlink::system::runSim;
using shotlink::system::SimRun;
using testing::HasSubstr;

constexpr std::size_t kShotLogHeader = 43;
constexpr std::size_t kShotLogRow = 48;

// Every file the radio got is whole and is the file on the card, as mtools reads it.
void expectEveryFileDelivered(const SimRun &run)
{
    const json s = run.summary();
    const CardFile card{s["card"].get<std::string>(), 0};
    ASSERT_EQ(s["transfers"].size(), s["shots"]["completed"].get<std::size_t>());
    for (const auto &t : s["transfers"]) {
        const std::string file = t["file"].get<std::string>();
        EXPECT_TRUE(t["complete"].get<bool>()) << file;
        EXPECT_TRUE(t["matches_card"].get<bool>()) << file;
        const auto onCard = mtype(card, "LOG/" + file);
        EXPECT_EQ(readBytes(run.dir / t["received_as"].get<std::string>()), onCard) << file;
        EXPECT_EQ(t["bytes"].get<std::size_t>(), onCard.size()) << file;
    }
}

TEST(SimDefault, ADayOfShotsOnANewCardEveryFileDelivered)
{
    ScratchDir scratch;
    SimRun run = runProgram(SHOTLINK_SIM, {}, scratch.path());
    run.dir = scratch / "shotlink-out";

    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const json s = run.summary();
    EXPECT_EQ(s["build"], "full");
    EXPECT_EQ(s["virtual_seconds"], 86400.0);
    EXPECT_TRUE(s["aborted"].is_null());
    EXPECT_TRUE(s["faults"].empty());
    // The first periodic shot at 10 s, then one every six hours, and the test shot the radio
    // asks for at 600 s.
    EXPECT_EQ(s["shots"]["started"], 6);
    EXPECT_EQ(s["shots"]["completed"], 6);
    EXPECT_EQ(s["shots"]["timed_out"], 0);
    EXPECT_EQ(s["shots"]["test"], 1);
    expectEveryFileDelivered(run);
    std::set<std::size_t> sizes;
    for (const auto &t : s["transfers"]) {
        sizes.insert(t["bytes"].get<std::size_t>());
    }
    EXPECT_GE(sizes.size(), 4u);
    EXPECT_LE(*sizes.rbegin(), 150000u);
    EXPECT_EQ(s["frames"]["rts"], 6);
    EXPECT_EQ(s["frames"]["eof"], 6);
    EXPECT_EQ(s["frames"]["test-query"], 1);
    EXPECT_EQ(s["frames"]["status"], 0);
    EXPECT_EQ(s["frames"]["error-report"], 0);

    // The card: a new 32 MiB FAT16 volume, six shot files and a row for each in the shot log.
    const CardFile card{run.dir / "card.img", 0};
    EXPECT_EQ(fs::file_size(card.path), 32u * 1024 * 1024);
    const auto boot = readBytes(card.path);
    EXPECT_EQ(std::string(boot.begin() + 54, boot.begin() + 62), "FAT16   ");
    EXPECT_EQ(mdir(card, "LOG").size(), 6u);
    EXPECT_EQ(s["shot_log_rows"], 6);
    EXPECT_EQ(mtype(card, "SHLOG.txt").size(), kShotLogHeader + 6 * kShotLogRow);
    EXPECT_TRUE(fsck(card).clean) << fsck(card).output;

    // What a person sees: the console lines with their virtual times, then the summary.
    std::vector<std::string> shown;
    std::istringstream out(run.out);
    const std::regex stamped(R"(^\[ *[0-9]+\.[0-9]{6}\] (.*)$)");
    for (std::string line; std::getline(out, line);) {
        std::smatch m;
        if (std::regex_match(line, m, stamped)) {
            shown.push_back(m[1]);
        }
    }
    std::vector<std::string> logged;
    for (const auto &line : s["console"]) {
        logged.push_back(line["text"].get<std::string>());
    }
    EXPECT_EQ(shown, logged);
    EXPECT_EQ(run.consoleLog().size(), logged.size());
    EXPECT_THAT(logged, testing::Contains("vUrozer done"));
    EXPECT_THAT(run.out, HasSubstr("6 of 6 complete, each matches the card"));
    EXPECT_THAT(run.out, HasSubstr("result     ok"));

    // The ledger: every shot taken, logged in its own row and delivered by one transfer.
    ASSERT_EQ(s["ledger"].size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        const json &e = s["ledger"][i];
        EXPECT_EQ(e["shot"], i + 1);
        EXPECT_EQ(e["kind"], i == 1 ? "test" : "periodic");
        EXPECT_EQ(e["verdict"], "delivered") << e["why"];
        EXPECT_FALSE(e["taken"].is_null());
        EXPECT_EQ(e["log_row"]["row"], i + 1);
        ASSERT_EQ(e["transfers"].size(), 1u);
        EXPECT_EQ(e["transfers"][0]["bytes"], e["file"]["bytes"]);
        EXPECT_EQ(e["file"]["name"], s["transfers"][i]["file"]);
    }
    EXPECT_EQ(s["ledger_counts"]["delivered"], 6);
    EXPECT_THAT(
        run.out,
        HasSubstr("6 delivered, 0 partial, 0 not-chosen, 0 reported, 0 ready-ended, 0 dropped, 0 cut-off, "
                  "0 power-lost, 0 under-way, 0 stuck, 0 lost\n"));
    EXPECT_THAT(run.out,
                HasSubstr("\n  delivery   6 of 6 shots reached the radio whole; 0 never did; 0 duplicate "
                          "files sent\n  shots "));
    EXPECT_EQ(s["delivery"]["whole"], 6);
}

class SimDefaultOfBuild : public testing::TestWithParam<std::string> {};

TEST_P(SimDefaultOfBuild, TwoHoursEveryFileDelivered)
{
    ScratchDir scratch;
    const auto run = runSim({"--build", GetParam(), "--duration", "7200", "-q"}, scratch.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const json s = run.summary();
    EXPECT_EQ(s["build"], GetParam());
    EXPECT_EQ(s["shots"]["test"], 1);
    // The shot at 10 s and the test shot at 600 s; lean and fixed-frame shoot every hour as well,
    // their count of ticks raised by the idle ticks the radio-ready signal folds into it:
    // completions at 13, 604, 3021 and 6624 s.
    EXPECT_EQ(s["shots"]["completed"], GetParam() == "full" ? 2 : 4);
    expectEveryFileDelivered(run);
    EXPECT_EQ(s["ledger_counts"]["delivered"], s["shots"]["started"]);
    // The fixed-frame build asks nothing between packets.
    EXPECT_EQ(s["frames"]["next-query"].get<int>() == 0, GetParam() == "fixed-frame");
}

std::vector<std::string> buildNames()
{
    std::vector<std::string> names;
    for (const auto &b : shotlink::kRadioBuilds) {
        names.emplace_back(b.name);
    }
    return names;
}

INSTANTIATE_TEST_SUITE_P(Builds, SimDefaultOfBuild, testing::ValuesIn(buildNames()), [](const auto &p) {
    std::string name = p.param;
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
});

}  // namespace
