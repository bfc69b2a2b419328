// shotlink-sim refusing what it cannot run: bad options, bad scenarios, unusable images. Each
// ends with status 2 and one line that says why, and leaves the card as it was.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_run.hpp"
#include "tests/support/card_image.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shotlink::test;
using shotlink::system::readBytes;
using shotlink::system::runSim;
using shotlink::system::writeScenario;
using testing::HasSubstr;

struct BadRun {
    const char *name;
    std::vector<std::string> args;  // "SCENARIO" stands for the scenario file, "CARD" for the card
    const char *scenario;           // JSON text, or null
    const char *reason;             // what the one line must say
};

void PrintTo(const BadRun &run, std::ostream *out)
{
    *out << run.name;
}

class SimRefuses : public testing::TestWithParam<BadRun> {};

TEST_P(SimRefuses, WithStatusTwoAndOneLineAndTheCardUntouched)
{
    ScratchDir scratch;
    const CardFile card = CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").file("LOG/SH000001.DAT", 700).build();
    const auto before = readBytes(card.path);
    std::vector<std::string> args;
    for (const std::string &a : GetParam().args) {
        if (a == "SCENARIO") {
            const fs::path path = scratch / "scenario.json";
            std::ofstream(path) << GetParam().scenario;
            args.push_back(path.string());
        } else if (a == "CARD") {
            args.push_back(card.path.string());
        } else {
            args.push_back(a);
        }
    }

    const auto run = runSim(args, scratch.path());

    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_THAT(run.err, HasSubstr(GetParam().reason));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(readBytes(card.path), before);
    EXPECT_FALSE(fs::exists(run.dir / "summary.json"));
}

INSTANTIATE_TEST_SUITE_P(
    BadUsage, SimRefuses,
    testing::Values(
        BadRun{"UnknownOption", {"--card", "CARD", "--frobnicate"}, nullptr, "--frobnicate"},
        BadRun{"UnknownBuild", {"--card", "CARD", "--build", "medium"}, nullptr, "--build"},
        BadRun{"NegativeDuration", {"--card", "CARD", "--duration", "-5"}, nullptr, "--duration"},
        BadRun{"TraceWindowBackwards", {"--card", "CARD", "--trace-from", "20", "--trace-to", "10"}, nullptr,
               "--trace-to"},
        BadRun{"ScenarioMissing", {"--card", "CARD", "--scenario", "no-such.json"}, nullptr,
               "cannot read the scenario"},
        BadRun{"ScenarioNotJson", {"--card", "CARD", "--scenario", "SCENARIO"}, "{\"duration\": ", "not valid JSON"},
        BadRun{"UnknownTopKey", {"--card", "CARD", "--scenario", "SCENARIO"}, R"({"pulsr": {}})",
               "'pulsr' is not a known key"},
        BadRun{"UnknownNestedKey", {"--card", "CARD", "--scenario", "SCENARIO"}, R"({"pulser": {"size": [5]}})",
               "'pulser.size' is not a known key"},
        BadRun{"BadNextPacket", {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"radio": {"next_packet": "refuse-every-0"}})", "'radio.next_packet' must be"},
        BadRun{"BadOutcome", {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"pulser": {"outcome": ["ok", "late"]}})", "'pulser.outcome[1]' must be ok, timeout"},
        BadRun{"SizeOfNothing", {"--card", "CARD", "--scenario", "SCENARIO"}, R"({"pulser": {"sizes": [100, -1]}})",
               "'pulser.sizes[1]' must be a whole number of bytes"},
        BadRun{"UnknownEvent", {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"events": [{"at": 5, "do": "radio-ready"}, {"at": 9, "do": "explode"}]})", "'events[1].do' must be"},
        BadRun{"HoldWithoutLength", {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"events": [{"at": 5, "do": "busy-line-high"}]})", "'events[0].for' is missing"},
        BadRun{"CountOnTheWrongEvent", {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"events": [{"at": 5, "do": "radio-ready", "count": 2}]})",
               "'events[0].count' does not apply to radio-ready"},
        BadRun{"EventInThePast", {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"events": [{"at": -1, "do": "power-cycle"}]})", "'events[0].at' must be 0 or more"},
        BadRun{"NoImage", {"--card", "no-such.img"}, nullptr, "no card image at no-such.img"}),
    [](const auto &p) { return std::string(p.param.name); });

// An image of zeros: nothing on it that a FAT volume would have.
TEST(SimRefusesImage, OfZerosWithoutTouchingIt)
{
    ScratchDir scratch;
    const fs::path blank = scratch / "blank.img";
    std::ofstream(blank, std::ios::binary) << std::string(1024 * 1024, '\0');
    const auto run = runSim({"--card", blank.string()}, scratch.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("holds no FAT volume"));
    EXPECT_EQ(readBytes(blank), std::vector<std::uint8_t>(1024 * 1024, 0));
}

TEST(SimHelp, ListsEveryOptionAndExitsZero)
{
    ScratchDir scratch;
    const auto run = runSim({"--help"}, scratch.path());
    EXPECT_EQ(run.status, 0);
    for (const char *option : {"--build", "--card", "--out", "--duration", "--scenario", "--seed", "--trace", "--json",
                               "--help"}) {
        EXPECT_THAT(run.out, HasSubstr(option));
    }
}

}  // namespace
