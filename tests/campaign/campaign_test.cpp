// shotlink-campaign: the campaign file and its refusals, the days it draws, the summary it makes
// of them, and whole campaigns run as a user runs them: a day replayed by shotlink-sim, slices
// merged into what one process writes.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/campaign/campaign.hpp"
#include "tools/campaign/results.hpp"
#include "world/run.hpp"

namespace {

namespace fs = std::filesystem;
using campaign::Calibration;
using campaign::parseCampaign;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode keeps the bytes as written, which the comparisons of whole files need. A file that
// cannot be opened gives an empty string, not an error.
std::string read(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Ran {
    // The exit status of the command, or -1 when it did not end by exiting.
    int status;
    std::string out;
    std::string err;
};

// Runs the campaign tool through the shell, which splits `args` at its spaces. Both output files
// in `scratch` are overwritten by the next call, so their text is copied into the result, and two
// calls must not share a scratch directory at the same time.
Ran run(const std::string &args, const fs::path &scratch)
{
    // True only when `args` begins with "merge". Merging gets no --sim option; the other calls
    // have it appended here.
    const bool merge = args.rfind("merge", 0) == 0;
    const std::string cmd = std::string(SHOTLINK_CAMPAIGN) + " " + args +
                            (merge ? "" : " --sim " SHOTLINK_SIM) + " >" + (scratch / "stdout").string() +
                            " 2>" + (scratch / "stderr").string();
    // std::system returns a wait status, not an exit status, so it has to go through WIFEXITED and
    // WEXITSTATUS.
    const int s = std::system(cmd.c_str());
    return {WIFEXITED(s) ? WEXITSTATUS(s) : -1, read(scratch / "stdout"), read(scratch / "stderr")};
}

// A short day with every fault at rates that make each happen on most days.
const char *kStormy = R"({
  "duration": 700,
  "tick": 0.05,
  "pulser": { "duration": 0.5, "sizes": { "min": 100, "max": 3000 } },
  "radio": { "test_shot": true },
  "events": [ { "at": 20, "do": "radio-ready" } ],
  "campaign": {
    "days": 9,
    "seed": 3,
    "builds": ["full", "lean"],
    "card_removals": { "per_day": 500, "for": { "min": 0.001, "max": 3 } },
    "spi_failures": { "per_million_bytes": 100 },
    "radio_resets": { "per_transfer": 0.2 },
    "busy_line_held": { "per_day": 300, "for": { "min": 0.1, "max": 2 } },
    "ready_line_held": { "per_day": 300, "for": { "min": 0.1, "max": 2 } },
    "power_cuts": { "per_week": 2000, "for": { "min": 0, "max": 1 } },
    "card_partly_full": { "chance": 0.3, "full": { "min": 0.5, "max": 0.95 } },
    "log_files": { "chance": 0.3, "files": { "min": 5, "max": 40 } }
  }
})";

// Runs the stormy campaign once for the whole suite and lets the tests compare against it. They
// share the directory, so each writes under names of its own and leaves stormy.json and whole/ as
// they are.
class CampaignRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        scratch_ = fs::temp_directory_path() / ("shotlink-campaign-test-" + std::to_string(::getpid()));
        fs::create_directories(scratch_);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the campaign below reads it.
        std::ofstream(scratch_ / "stormy.json") << kStormy;
        whole_ =
            run((scratch_ / "stormy.json").string() + " --out " + (scratch_ / "whole").string() + " --jobs 3",
                scratch_);
    }
    static void TearDownTestSuite() { fs::remove_all(scratch_); }
    // Reads days.jsonl, one JSON object a line. A missing file gives an empty list and a malformed
    // line throws, so callers check the size before they index by day.
    static std::vector<ordered_json> days(const fs::path &dir)
    {
        std::vector<ordered_json> lines;
        std::ifstream in(dir / "days.jsonl");
        for (std::string line; std::getline(in, line);) {
            lines.push_back(ordered_json::parse(line));
        }
        return lines;
    }
    static inline fs::path scratch_;
    static inline Ran whole_;
};

TEST_F(CampaignRun, EveryDayOnEveryBuildWithItsFaultsAndTheExitStatusSaysWhetherAnyFailed)
{
    // Both are regular endings: 1 means that some run failed, which faults at these rates may well
    // bring about. Anything else means the campaign itself did not get through.
    ASSERT_TRUE(whole_.status == 0 || whole_.status == 1) << whole_.err;
    const auto lines = days(scratch_ / "whole");
    ASSERT_EQ(lines.size(), 9u);
    // Counts runs, not days: 9 days on 2 builds can give up to 18.
    int failed = 0;
    std::uint64_t faults = 0;
    for (std::size_t d = 0; d < lines.size(); ++d) {
        // Three jobs ran at once, yet the lines must stand in the order of the days.
        EXPECT_EQ(lines[d]["day"], d);
        for (const char *b : {"full", "lean"}) {
            const auto &r = lines[d]["builds"][b];
            // These two are read from each build's own record, while card removals, added below,
            // belong to the day and are counted once for both builds.
            faults += r["spi_failures"].get<std::uint64_t>() + r["radio_resets"].get<std::uint64_t>();
            if (r["status"] != 0) {
                ++failed;
                EXPECT_THAT(whole_.err, HasSubstr("day " + std::to_string(d) + " (" + b + "):"));
            }
        }
        faults += lines[d]["faults"]["card_removals"].get<std::uint64_t>();
    }
    // A loose lower bound: 500 removals a day over 700 s is about 4 for each day drawn, so some 36
    // over the nine days from removals alone.
    EXPECT_GT(faults, 9u) << "the faults were drawn";
    EXPECT_EQ(whole_.status, failed > 0 ? 1 : 0) << whole_.err;
    const auto summary = ordered_json::parse(read(scratch_ / "whole" / "summary.json"));
    EXPECT_EQ(summary["builds"]["full"]["days"], 9);
    EXPECT_EQ(summary["failed_runs"], failed);
}

TEST_F(CampaignRun, APrintedDayRunBySimGivesTheLedgerTheCampaignCounted)
{
    const auto lines = days(scratch_ / "whole");
    ASSERT_EQ(lines.size(), 9u);
    // Day 2 is replayed on full and day 7 on lean, so each build is tried once.
    for (const std::uint64_t day : {2u, 7u}) {
        const std::string build = day == 2 ? "full" : "lean";
        const Ran printed = run(
            (scratch_ / "stormy.json").string() + " --print-day " + std::to_string(day) + " --build " + build,
            scratch_);
        ASSERT_EQ(printed.status, 0) << printed.err;
        const auto &record = lines[day]["builds"][build];
        // The hash is taken over all of stdout, so --print-day must print the scenario and nothing
        // else, byte for byte as the campaign hashed it.
        EXPECT_EQ(campaign::textHash(printed.out), record["scenario"]);
        std::ofstream(scratch_ / "day.json") << printed.out;
        const std::string sim = std::string(SHOTLINK_SIM) + " --build " + build + " --scenario " +
                                (scratch_ / "day.json").string() + " --out " +
                                (scratch_ / "replay").string() + " --json > " +
                                (scratch_ / "replay.json").string();
        // With --json the simulator's stdout is the summary, which the redirection puts in
        // replay.json for the next line to parse.
        const int s = std::system(sim.c_str());
        const auto summary = ordered_json::parse(read(scratch_ / "replay.json"));
        EXPECT_EQ(WEXITSTATUS(s), record["status"]);
        EXPECT_EQ(summary["ledger_counts"], record["verdicts"]);
        // Makes the day's record again in this process from the replayed summary, the exit status
        // and a fresh draw of the same day, then compares its "lost" entry with the one the
        // campaign wrote.
        EXPECT_EQ(campaign::dayRecord(world::run::summaryFromJson(summary), WEXITSTATUS(s),
                                      campaign::drawDay(parseCampaign(kStormy, "x"), day, {}),
                                      record["scenario"])["lost"],
                  record["lost"]);
    }
}

// Splits the nine days over four processes and merges them. Slice K/4 holds the days whose number
// leaves K when divided by 4: slice 0 has days 0, 4 and 8, slice 3 has days 3 and 7.
TEST_F(CampaignRun, SlicesMergedAreWhatOneProcessWrites)
{
    std::string dirs;
    for (int k = 0; k < 4; ++k) {
        const fs::path dir = scratch_ / ("slice" + std::to_string(k));
        const Ran r = run((scratch_ / "stormy.json").string() + " --out " + dir.string() +
                              " --jobs 2 --slice " + std::to_string(k) + "/4",
                          scratch_);
        ASSERT_LE(r.status, 1) << r.err;
        for (const auto &line : days(dir)) {
            EXPECT_EQ(line["day"].get<int>() % 4, k);
        }
        // Each directory is added with a space before it, so the list can follow "merge" directly,
        // and cutting at the last space drops the last slice.
        dirs += " " + dir.string();
    }
    const Ran merged = run("merge" + dirs + " --out " + (scratch_ / "merged").string(), scratch_);
    // The merge reports failed days through its exit status just as the single process did.
    EXPECT_EQ(merged.status, whole_.status) << merged.err;
    // Compared byte for byte, so nothing in these files may depend on the number of jobs or
    // slices, or on the directory they were written to.
    for (const char *f : {"days.jsonl", "summary.json", "campaign.html", "campaign.json"}) {
        EXPECT_EQ(read(scratch_ / "merged" / f), read(scratch_ / "whole" / f)) << f;
    }
    // Slices that do not make the campaign are refused: a day missing, a day twice.
    const Ran missing =
        run("merge" + dirs.substr(0, dirs.rfind(' ')) + " --out " + (scratch_ / "m2").string(), scratch_);
    // Status 2 is a refusal, apart from the 1 that stands for failed runs. Slice 3 was left out,
    // and its first day is day 3.
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.err, HasSubstr("day 3 is missing"));
    // Slice 1 is named twice here, and the first day it holds is day 1.
    const Ran twice =
        run("merge" + dirs + " " + (scratch_ / "slice1").string() + " --out " + (scratch_ / "m3").string(),
            scratch_);
    EXPECT_EQ(twice.status, 2);
    EXPECT_THAT(twice.err, HasSubstr("day 1 comes a second time, in "));
}

// ---- the file

TEST(CampaignFile, RefusalsNameTheKey)
{
    // `campaign` is the JSON value put under the "campaign" key; `says` is how the message must go
    // on after the file name, and may stop before the message does.
    struct Case {
        const char *campaign;
        const char *says;
    };
    // Each case has one thing wrong, so the key named can only be that one. The limits are tried
    // from outside: 0.99 where 0.95 is the most, 20000 files where 10000 is. Power cuts are given
    // by the week, which is why their per_day is an unknown key.
    const Case cases[] = {
        {R"({})", "'campaign.days' is missing"},
        {R"({"days": 0})", "'campaign.days' must be a whole number of days from 1"},
        {R"({"days": 2, "dayz": 1})", "'campaign.dayz' is not a known key"},
        {R"({"days": 2, "builds": ["full", "full"]})", "'campaign.builds[1]' names full a second time"},
        {R"({"days": 2, "builds": ["wide"]})", "'campaign.builds[0]' must be full, lean or fixed-frame"},
        {R"({"days": 2, "card_removals": {"per_day": 2}})", "'campaign.card_removals.for' is missing"},
        {R"({"days": 2, "card_removals": {"per_day": -1, "for": {"min": 1, "max": 2}}})",
         "'campaign.card_removals.per_day' must be a number of times a day from 0"},
        {R"({"days": 2, "card_removals": {"per_day": 1, "for": {"min": 0, "max": 2}}})",
         "'campaign.card_removals.for.min' must be a number of seconds, more than 0 and at most 86400"},
        {R"({"days": 2, "busy_line_held": {"per_day": 1, "for": {"min": 3, "max": 2}}})",
         "'campaign.busy_line_held.for.max' must not be below"},
        {R"({"days": 2, "power_cuts": {"per_day": 1, "for": {"min": 0, "max": 2}}})",
         "'campaign.power_cuts.per_day' is not a known key"},
        {R"({"days": 2, "radio_resets": {"per_transfer": 1.5}})",
         "'campaign.radio_resets.per_transfer' must be"},
        {R"({"days": 2, "card_partly_full": {"chance": 0.1, "full": {"min": 0.5, "max": 0.99}}})",
         "'campaign.card_partly_full.full.max' must be a number of the card (a fraction) from 0 to 0.95"},
        {R"({"days": 2, "log_files": {"chance": 0.1, "files": {"min": 1, "max": 20000}}})",
         "'campaign.log_files.files.max' must be a whole number of files from 1 to 10000"},
    };
    for (const auto &c : cases) {
        // The duration around the case is valid, so a refusal can only come from the campaign
        // part.
        const std::string text = std::string(R"({"duration": 60, "campaign": )") + c.campaign + "}";
        try {
            parseCampaign(text, "c.json");
            // Reached only when nothing was thrown. It records the failure without throwing, so
            // the remaining cases still run.
            ADD_FAILURE() << c.campaign << " was taken";
        } catch (const std::exception &e) {
            EXPECT_THAT(e.what(), HasSubstr(std::string("c.json: ") + c.says)) << c.campaign;
            // The message must fit on one line, since the command line promises refusals of a
            // single line.
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
    }
    // The scenario's own keys are read as in any scenario, a key twice included.
    EXPECT_THROW(parseCampaign(R"({"durration": 60, "campaign": {"days": 1}})", "c.json"),
                 world::ScenarioError);
    // A plain JSON parser would commonly keep one of the two values without a word; here the
    // repeated key has to be refused.
    EXPECT_THROW(parseCampaign(R"({"campaign": {"days": 1}, "campaign": {"days": 2}})", "c.json"),
                 world::ScenarioError);
    // A valid scenario without a campaign is refused with the campaign's own exception type, not
    // the scenario's.
    EXPECT_THROW(parseCampaign(R"({"duration": 60})", "c.json"), campaign::CampaignError);
}

TEST(CampaignFile, TheCommandLineRefusesInOneLine)
{
    const fs::path scratch =
        fs::temp_directory_path() / ("shotlink-campaign-cli-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    // The seed is the only fault in c.json. ok.json has none, so what is refused with it comes
    // from the options.
    std::ofstream(scratch / "c.json") << R"({"duration": 60, "campaign": {"days": 2, "seed": -1}})";
    std::ofstream(scratch / "ok.json") << R"({"duration": 60, "campaign": {"days": 2}})";
    const std::string c = (scratch / "c.json").string();
    const std::string ok = (scratch / "ok.json").string();
    // Slices and days both count from 0: with four slices the last is 3/4, and a campaign of two
    // days has days 0 and 1, so 4/4 and day 2 are each the first value out of range.
    for (const auto &[args, says] : std::vector<std::pair<std::string, std::string>>{
             {c, "'campaign.seed' must be a whole number"},
             {ok + " --slice 4/4", "--slice must be K/N"},
             {ok + " --slice x", "--slice must be K/N"},
             {ok + " --print-day 2", "--print-day must be a day of the campaign, 0 to 1"},
             {ok + " --build lean", "--build goes with --print-day"},
         }) {
        const Ran r = run(args + " --out " + (scratch / "out").string(), scratch);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_THAT(r.err, HasSubstr(says)) << args;
        // Exactly one newline: the refusal, with no usage text or second message after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Removed here because this test does not use the fixture. The checks above are EXPECT, not
    // ASSERT, so a failed one does not return before this line.
    fs::remove_all(scratch);
}

// ---- the draws

TEST(CampaignDays, DrawsComeAtTheirRatesAndTheSameDayIsTheSameScenario)
{
    // Days of 43200 s, half a real day, show that rates are scaled to the length of the day: 4
    // removals a day become 2, and 7 cuts a week, or 1 a day, become 0.5. The chance of a partly
    // full card is drawn once for each day and is not scaled.
    const auto c = parseCampaign(R"({"duration": 43200, "campaign": {"days": 4000, "seed": 9,
        "card_removals": {"per_day": 4, "for": {"min": 1, "max": 3}},
        "power_cuts": {"per_week": 7, "for": {"min": 0, "max": 5}},
        "card_partly_full": {"chance": 0.25, "full": {"min": 0.5, "max": 0.6}}}})",
                                 "c.json");
    double removals = 0;
    double cuts = 0;
    double full = 0;
    for (std::uint64_t d = 0; d < c.days; ++d) {
        const auto day = campaign::drawDay(c, d, {});
        removals += day.faults["card_removals"].get<double>();
        cuts += day.faults["power_cuts"].get<double>();
        // The entry is null on days when the card was not drawn partly full, so this counts days.
        full += day.faults["card_partly_full"].is_null() ? 0 : 1;
        for (const auto &e : day.scenario.events) {
            ASSERT_LT(e.at, 43200);
            // Only removals are held to 1 to 3 s; power cuts have a range of their own, from 0 to
            // 5 s.
            if (e.kind == world::ScenarioEvent::Kind::cardRemove) {
                ASSERT_GE(e.forSeconds, 1);
                ASSERT_LE(e.forSeconds, 3);
            }
        }
    }
    // Half days: half the rate a day. Poisson means over 4000 days, well inside 5%.
    EXPECT_NEAR(removals / 4000, 2.0, 0.1);
    EXPECT_NEAR(cuts / 4000, 0.5, 0.05);
    // The spread of this mean is about 0.007, the root of 0.25 * 0.75 / 4000, so the margin is
    // over four times that. With the seed fixed the figure does not change from run to run.
    EXPECT_NEAR(full / 4000, 0.25, 0.03);
    // Two separate draws are compared, so a draw may depend on the campaign and the day number but
    // not on draws made before it.
    EXPECT_EQ(campaign::scenarioText(campaign::drawDay(c, 17, {})),
              campaign::scenarioText(campaign::drawDay(c, 17, {})));
    EXPECT_NE(campaign::scenarioText(campaign::drawDay(c, 17, {})),
              campaign::scenarioText(campaign::drawDay(c, 18, {})));
    // Every day's scenario reads back as a scenario.
    EXPECT_NO_THROW(world::parseScenario(campaign::scenarioText(campaign::drawDay(c, 3, {})), "day"));
}

TEST(CampaignDays, SpiFailuresAndResetsFallInTheTransfersOfTheDay)
{
    const auto c =
        parseCampaign(R"({"duration": 1000, "pulser": {"sizes": [10000, 20000]}, "campaign": {"days": 50,
        "spi_failures": {"per_million_bytes": 100}, "radio_resets": {"per_transfer": 0.5}}})",
                      "c.json");
    // Tells the draw when the day's transfers start and how long a byte takes. The second number
    // of each pair is the start in seconds; with the sizes above the transfers run from 100 to 110
    // s and from 500 to 520 s.
    Calibration cal;
    cal.transfers = {{1, 100.0}, {2, 500.0}};
    cal.secondsPerByte = 0.001;  // 10 s and 20 s
    std::uint64_t spi = 0;
    std::uint64_t resets = 0;
    for (std::uint64_t d = 0; d < c.days; ++d) {
        const auto day = campaign::drawDay(c, d, cal);
        for (const auto &e : day.scenario.events) {
            const bool inFirst = e.at >= 100 && e.at <= 110;
            const bool inSecond = e.at >= 500 && e.at <= 520;
            // The campaign asks for no other faults and the scenario has no events of its own, so
            // an event outside both transfers is a misplaced failure or reset.
            EXPECT_TRUE(inFirst || inSecond) << e.at;
        }
        spi += day.own["spi_failures"].get<std::uint64_t>();
        resets += day.own["radio_resets"].get<std::uint64_t>();
    }
    // 30000 bytes at 100 per million make 3 a day. Over 50 days the mean strays by about 0.24, the
    // root of 3 / 50, so the margin is wide enough for chance.
    EXPECT_NEAR(static_cast<double>(spi) / 50, 3.0, 0.8);  // 100 per million of 30000 bytes
    // Two transfers at 0.5 each make one reset a day.
    EXPECT_NEAR(static_cast<double>(resets) / 50, 1.0, 0.3);
}

// ---- the summary

TEST(CampaignSummary, WilsonIntervalsPerThousand)
{
    const auto none = campaign::rate(0, 10);
    EXPECT_EQ(none["per_thousand"], 0.0);
    EXPECT_EQ(none["low"], 0.0);
    // At 95% the upper bound for none out of n is z² / (n + z²): 3.8415 / 13.8415 = 0.277533,
    // given per thousand. Ten runs without a failure therefore still allow a rate of about 28%.
    EXPECT_NEAR(none["high"].get<double>(), 277.533, 0.001);
    const auto half = campaign::rate(5, 10);
    // With half of the runs counted the interval lies evenly about 500: 236.593 and 763.407 are
    // each 263.407 away.
    EXPECT_NEAR(half["low"].get<double>(), 236.593, 0.001);
    EXPECT_NEAR(half["high"].get<double>(), 763.407, 0.001);
    // No runs give no rate: null, not 0, which would read as a result.
    EXPECT_TRUE(campaign::rate(0, 0)["per_thousand"].is_null());
}

// A day is counted by the ledger's own facts, `reached` and `told`. A duplicate file is not a shot
// reached whole, and a file that reached the radio whole before a reset is, whatever the verdict.
TEST(CampaignSummary, ReachedAndToldAreTheLedgers)
{
    const auto c =
        parseCampaign(R"({"duration": 60, "campaign": {"days": 1, "builds": ["full"]}})", "c.json");
    // Builds one ledger entry. The verdict, `reached` and `told` are what the test varies; the
    // other fields are there so that the entry reads as a complete one.
    const auto shot = [](int n, const char *verdict, const char *reached, bool told) {
        return ordered_json{{"shot", n},
                            {"kind", "periodic"},
                            {"fired", 10.0 * n},
                            {"outcome", "ok"},
                            {"transfers", ordered_json::array()},
                            {"verdict", verdict},
                            {"why", "-"},
                            {"reached", reached},
                            {"told", told}};
    };
    // The verdicts are set against the facts on purpose: shot 4 has reached the radio whole under
    // a verdict other than delivered, and shot 2 reached it only as a duplicate.
    const ordered_json summary = {
        {"build", "full"},
        {"virtual_seconds", 60.0},
        {"ledger",
         {shot(1, "delivered", "whole", false), shot(2, "not-chosen", "duplicate", false),
          shot(3, "reported", "none", true), shot(4, "ready-ended", "whole", false)}},
        {"aborted", nullptr},
        {"fault_count", 0},
        {"transfers", ordered_json::array()}};
    const auto day = campaign::drawDay(c, 0, {});
    const auto record = campaign::dayRecord(world::run::summaryFromJson(summary), 0, day, "h");
    // Whole are shots 1 and 4. Counting by the verdict would have given only shot 1.
    EXPECT_EQ(record["reached"], ordered_json::parse(R"({"whole": 2, "duplicate": 1, "none": 1})"));
    EXPECT_EQ(record["told"], ordered_json::parse(R"({"no": 3, "yes": 1})"));
    // Shots 2 and 3, listed by verdict. Shot 4 is absent because it arrived whole.
    EXPECT_EQ(record["not_reached"], ordered_json::parse(R"({"not-chosen": 1, "reported": 1})"));
    // Of the two that did not arrive, shot 3 was told, which leaves shot 2.
    EXPECT_EQ(record["not_reached_untold"], 1);
    campaign::Tally tally(c);
    // The record goes through text and back, so the tally is fed what a reader of days.jsonl would
    // get and not the object made in memory.
    tally.add(ordered_json::parse(campaign::dayLine(day, {{"full", record}}).dump()));
    const auto s = tally.summary()["builds"]["full"];
    EXPECT_EQ(s["reached_whole"]["shots"], 2);
    EXPECT_EQ(s["not_reached_untold"]["shots"], 1);
    EXPECT_EQ(s["worst_days"][0]["not_reached"], 2);
    // Shots that did not arrive do not make the campaign fail; this day's run ended with status 0.
    EXPECT_FALSE(tally.failed());
}

// A one-build campaign of `days` days run with a stand-in simulator (a shell script that writes
// the summary.json `summary` and exits with `status`), in a scratch directory of its own.
struct StandInRun {
    fs::path scratch;
    int status = -1;  // the campaign's exit status
    std::string err;  // what it wrote on stderr

    // Does the whole run before it returns, so the fields are final once the object exists.
    StandInRun(const std::string &name, int days, const std::string &summary, int simStatus)
        : scratch(fs::temp_directory_path() /
                  ("shotlink-campaign-" + name + "-" + std::to_string(::getpid())))
    {
        fs::create_directories(scratch);
        std::ofstream(scratch / "c.json")
            << R"({"duration": 60, "campaign": {"days": )" << days << R"(, "builds": ["full"]}})";
        // The script skips its arguments up to --out and writes into the directory named after it,
        // so it relies on the campaign passing that option. The summary stands between single
        // quotes in the script and must not contain one.
        std::ofstream(scratch / "sim") << "#!/bin/sh\n"
                                          "while [ \"$1\" != \"--out\" ]; do shift; done\n"
                                          "mkdir -p \"$2\"\n"
                                          "echo '"
                                       << summary << "' > \"$2/summary.json\"\nexit " << simStatus << "\n";
        // The campaign starts this file as a program, so it needs execute permission; the stream
        // that wrote it is already closed.
        fs::permissions(scratch / "sim", fs::perms(0755));
        // One job keeps the days in order, and without progress output stderr holds only messages,
        // which the tests count by line.
        const std::string cmd = std::string(SHOTLINK_CAMPAIGN) + " " + (scratch / "c.json").string() +
                                " --out " + (scratch / "out").string() + " --sim " +
                                (scratch / "sim").string() + " --jobs 1 --no-progress 2>" +
                                (scratch / "stderr").string();
        const int s = std::system(cmd.c_str());
        status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
        err = read(scratch / "stderr");
    }
    // The directory lives as long as the object, so a test can read the campaign's output files
    // until it ends.
    ~StandInRun() { fs::remove_all(scratch); }
};

// A summary.json the reader of a run's outcome refuses (a verdict the ledger has not) is never
// counted as a day: the campaign stops with one line naming the day, the file and the key.
TEST(CampaignRunning, ASummaryThatDoesNotReadStopsTheCampaign)
{
    // A simulator that ends well but writes a verdict no ledger gives.
    const StandInRun run(
        "bad", 2,
        R"({"build": "full", "virtual_seconds": 60, "ledger": [{"shot": 1, "kind": "periodic", "fired": 1,
 "outcome": "ok", "transfers": [], "verdict": "fine", "why": "-"}]})",
        0);
    const std::string &err = run.err;
    // The status is 1, not 2: the campaign file and the options were fine, and the trouble came up
    // while running.
    EXPECT_EQ(run.status, 1) << err;
    EXPECT_THAT(err, HasSubstr("day 0 (full): "));
    EXPECT_THAT(err, HasSubstr("summary.json does not read: 'ledger[0].verdict' must be one of delivered"));
    // Two days were asked for and both would give the same bad summary, so a single line shows
    // that the campaign stopped at the first.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A day whose power-up stopped early is named as whose doing it was, as the simulator's own
// result line names it: a board that failed is not called the firmware's fault.
TEST(CampaignRunning, ADayThatStoppedEarlySaysWhoseDoingItWas)
{
    // A simulator whose power-up's board threw: the summary says so, and the status is 1.
    const StandInRun run(
        "early", 1,
        R"({"build": "full", "virtual_seconds": 60, "ledger": [], "aborted": "the power-up crashed: exception: boom",
 "aborted_by": "board"})",
        1);
    // The early stop counts as a failed day, which sets the campaign's exit status.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(
        run.err,
        HasSubstr("the host board failed, not the firmware: \"the power-up crashed: exception: boom\""));
    // Both wordings could appear together, so the one that blames the firmware is ruled out
    // separately.
    EXPECT_THAT(run.err, Not(HasSubstr("the firmware stopped early")));
    // Unlike a summary that does not read, this day is still recorded. The text searched for has
    // no space after the colon because the line is written as compact JSON.
    EXPECT_THAT(read(run.scratch / "out" / "days.jsonl"), HasSubstr(R"("aborted_by":"board")"));
}

}  // namespace
