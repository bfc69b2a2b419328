// The outcome of a run: the judge's exit status and reason for every status shotlink-sim can
// end with (README.md's table), read from summaries as summary.json holds them; its reading of
// a power-up the explorer ran; and the summary's way through JSON and back.
#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/isolate.hpp"
#include "world/fields.hpp"
#include "world/run.hpp"

namespace {

using nlohmann::json;
using namespace world::run;

struct JudgeCase {
    const char *title;
    json summary;  // as summary.json holds it
    int status;
    std::string reason;  // how the reason begins
    std::string result;
    std::string line;  // the printed summary's result line, whole
};

void PrintTo(const JudgeCase &c, std::ostream *out)
{
    *out << c.title;
}

const json kMismatch = {
    {"file", "SH000002.DAT"}, {"bytes", 300}, {"complete", true}, {"matches_card", false}};
const json kMatch = {{"file", "SH000001.DAT"}, {"bytes", 300}, {"complete", true}, {"matches_card", true}};
// A shot as the ledger writes it, with its verdict and why.
json shot(int n, const char *verdict, const char *why)
{
    return {{"shot", n},       {"kind", "periodic"},         {"fired", 10.0 * n},
            {"outcome", "ok"}, {"transfers", json::array()}, {"verdict", verdict},
            {"why", why}};
}
const json kLost = shot(4, "lost", "no frame, no line, no end");
const json kDelivered = [] {
    json e = shot(3, "delivered", "it reached the radio");
    e["reached"] = "whole";
    return e;
}();
const json kDropped = [] {
    json e = shot(5, "dropped", "the radio dropped it");
    e["reached"] = "none";
    return e;
}();
const json kFault = {{"t", 1.5}, {"what", "SPI_open on an open link"}};

class Judge : public testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, GivesTheStatusAndTheReason)
{
    const auto &c = GetParam();
    json summary = {{"build", "full"}, {"virtual_seconds", 100.0}};  // what every summary has
    summary.update(c.summary);
    const Verdict v = judge(summaryFromJson(summary));
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.reason.rfind(c.reason, 0), 0u) << v.reason;
    EXPECT_EQ(v.result(), c.result);
    EXPECT_EQ(v.line, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, Judge,
    testing::Values(
        JudgeCase{"ok",
                  {{"transfers", {kMatch}}, {"ledger", {kDelivered}}},
                  0,
                  "the run ended normally, every file the radio received whole matched the card, no driver "
                  "misuse, every shot accounted for",
                  "ok",
                  "ok"},
        JudgeCase{"ok without a ledger", json::object(), 0, "the run ended normally", "ok", "ok"},
        JudgeCase{
            "ok, but a shot never reached the radio",
            {{"transfers", {kMatch}}, {"ledger", {kDelivered, kDropped}}},
            0,
            "no shot lost by the firmware; 1 never reached the radio whole",
            "ok",
            "ok: no shot lost by the firmware; 1 never reached the radio whole, each for a reason outside "
            "it (the ledger says which)"},
        JudgeCase{"aborted",
                  {{"aborted", "Error initializing SPI"}},
                  1,
                  "the firmware stopped early: Error initializing SPI",
                  "FAILED",
                  "FAILED: the firmware stopped early: Error initializing SPI"},
        JudgeCase{"a file differs",
                  {{"transfers", {kMatch, kMismatch}}},
                  1,
                  "SH000002.DAT reached the radio whole but differs from the card",
                  "FAILED",
                  "FAILED"},
        JudgeCase{"misuse",
                  {{"faults", {kFault, kFault}}, {"fault_count", 5}},
                  1,
                  "driver misuse: SPI_open on an open link (and 4 more)",
                  "FAILED",
                  "FAILED"},
        // The printed line is the judge's case, not a shot lost beside it.
        JudgeCase{"misuse and a shot lost",
                  {{"faults", {kFault}}, {"fault_count", 1}, {"ledger", {kDelivered, kLost}}},
                  1,
                  "driver misuse: SPI_open on an open link",
                  "FAILED",
                  "FAILED"},
        JudgeCase{"misuse counted, none kept",
                  {{"faults", json::array()}, {"fault_count", 2}},
                  1,
                  "driver misuse",
                  "FAILED",
                  "FAILED"},
        JudgeCase{"a shot lost",
                  {{"ledger", {kDelivered, kLost}}},
                  1,
                  "shot 4 was lost: no frame, no line, no end",
                  "FAILED",
                  "FAILED: 1 shot lost"},
        JudgeCase{"an output not written",
                  {{"output_error", "disk full"}, {"ledger", {kLost}}},
                  1,
                  "disk full",
                  "FAILED",
                  "FAILED: disk full"},
        JudgeCase{"SIGINT",
                  {{"interrupted", "SIGINT"}, {"output_error", "disk full"}},
                  130,
                  "stopped by SIGINT, as a power cut",
                  "interrupted",
                  "interrupted by SIGINT at 100.000 s: the power went as at a power cut"},
        JudgeCase{"SIGTERM",
                  {{"interrupted", "SIGTERM"}},
                  143,
                  "stopped by SIGTERM",
                  "interrupted",
                  "interrupted by SIGTERM at 100.000 s: the power went as at a power cut"},
        JudgeCase{"SIGHUP",
                  {{"interrupted", "SIGHUP"}},
                  129,
                  "stopped by SIGHUP",
                  "interrupted",
                  "interrupted by SIGHUP at 100.000 s: the power went as at a power cut"},
        JudgeCase{"stdout closed",
                  {{"interrupted", "SIGPIPE"}},
                  141,
                  "stopped by SIGPIPE",
                  "interrupted",
                  "interrupted by SIGPIPE at 100.000 s: the power went as at a power cut"}),
    [](const auto &param) {
        std::string name;
        for (const char *c = param.param.title; *c != 0; ++c) {
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });

TEST(Judge, RefusedRunsAreUsageErrors)
{
    const Verdict v = refused("no such scenario file");
    EXPECT_EQ(v.status, kExitUsage);
    EXPECT_EQ(v.status, 2);
    EXPECT_EQ(v.reason, "no such scenario file");
    EXPECT_EQ(v.result(), "FAILED");
}

TEST(Judge, SignalNamesAndNumbersAgree)
{
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        EXPECT_EQ(signalNumber(signalName(s)), s);
    }
    EXPECT_EQ(signalName(SIGKILL), "signal " + std::to_string(SIGKILL));
    EXPECT_EQ(signalNumber("SIGKILL"), 0);
}

// The explorer's reading of a power-up it ran itself: the judge's rules for one power-up.
struct FailureCase {
    const char *title;
    board::kernel::EndReason end;
    bool radioTaskWaiting;
    bool linkOpenAtEnd;
    double quietFor;
    std::vector<std::string> verdicts;  // of its shots
    std::vector<std::string> failures;
};

void PrintTo(const FailureCase &c, std::ostream *out)
{
    *out << c.title;
}

class PowerUp : public testing::TestWithParam<FailureCase> {};

TEST_P(PowerUp, FailsForWhatTheJudgeFailsARunFor)
{
    const auto &c = GetParam();
    PowerUpFacts facts;
    facts.end = c.end;
    facts.message = "Error initializing SPI\n";
    facts.radioTaskWaiting = c.radioTaskWaiting;
    facts.linkOpenAtEnd = c.linkOpenAtEnd;
    facts.quietFor = c.quietFor;
    int shot = 0;
    for (const auto &v : c.verdicts) {
        world::ledger::Entry e;
        e.shot = ++shot;
        e.verdict = v;
        e.why = "why " + std::to_string(shot);
        facts.ledger.push_back(e);
    }
    EXPECT_EQ(failures(facts), c.failures);
}

using board::kernel::EndReason;
const char *const kNotWaiting = "the radio task is not back at its wait on the pulser event";

INSTANTIATE_TEST_SUITE_P(
    Ends, PowerUp,
    testing::Values(
        FailureCase{"ok", EndReason::timeLimit, true, false, 5, {"delivered"}, {}},
        // The run's time ran out in the middle of a transfer: the ledger says under way, and a
        // busy radio task is what that looks like. The simulator calls such a run ok.
        FailureCase{
            "ends mid-transfer", EndReason::timeLimit, false, false, 5, {"delivered", "under-way"}, {}},
        // ... or in the middle of a query that ended the shot's transfer, the link open, or just
        // after it, the link closed and the task finishing what the query asked.
        FailureCase{"ends mid-query", EndReason::timeLimit, false, true, 5, {"ready-ended"}, {}},
        FailureCase{"ends after a query", EndReason::timeLimit, false, false, 0.005, {"ready-ended"}, {}},
        FailureCase{"radio task stuck", EndReason::timeLimit, false, false, 1, {"delivered"}, {kNotWaiting}},
        FailureCase{"aborted",
                    EndReason::aborted,
                    false,
                    false,
                    5,
                    {},
                    {"the firmware aborted: Error initializing SPI"}},
        FailureCase{
            "power cut not asked for", EndReason::powerCut, false, false, 5, {}, {"the power was cut"}},
        FailureCase{
            "a shot lost", EndReason::idle, true, false, 5, {"delivered", "lost"}, {"shot 2 lost: why 2"}}),
    [](const auto &param) {
        std::string name;
        for (const char *c = param.param.title; *c != 0; ++c) {
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        }
        return name;
    });

TEST(RunSummary, ReadsBackAsItWasWritten)
{
    RunSummary s;
    s.build = "lean";
    s.virtualSeconds = 86400;
    s.aborted = "main returned";
    s.shots = ShotCounts{3, 2, 1, 1};
    s.transfers = std::vector<ReceivedFile>{{"SH000001.DAT", 300, true, true, "received/SH000001.DAT", 1},
                                            {"SH000002.DAT", 10, false, false, std::nullopt, 2}};
    s.frames = std::vector<std::pair<std::string, std::uint64_t>>{{"status", 2}, {"odd", 1}};
    s.interrupted = "SIGHUP";
    s.console = {{1.5, "SPI initialized"}};
    s.consoleLines = 7;
    s.shotLogKnown = true;
    s.shotLogUnreadable = "the card image cannot be opened";
    s.powerUps = {{1, 0, 10, "power-cut", std::nullopt}, {2, 11, 20, "interrupted", "SIGHUP"}};
    s.faults = {{1.25, "SPI_open on an open link"}};
    s.faultCount = 3;
    s.notSimulated = std::vector<std::string>{"radio.garble"};
    s.card = "/tmp/card.img";
    s.ledger = world::ledger::Ledger{};
    s.outputs = {"console.log", "summary.json"};
    s.outputError = "disk full";
    const auto once = toJson(s);
    EXPECT_EQ(toJson(summaryFromJson(once)), once);
    EXPECT_EQ(judge(summaryFromJson(once)).status, judge(s).status);
}

}  // namespace

namespace {

// A power-up's report as the simulator reads it off its pipe: a field of the wrong type deep in
// it is refused by its key, not read as a default or left to the JSON library's words.
TEST(PowerUpReport, AFieldOfTheWrongTypeIsRefusedByItsKey)
{
    world::ledger::PowerUpRecord record;
    record.shots.push_back({});
    PowerUpReport report;
    report.record = record;
    const json good = toJson(report);
    EXPECT_NO_THROW(powerUpReportFromJson(good));
    EXPECT_NO_THROW(powerUpReportFromJson(json{{"crashed", "SIGSEGV"}}));  // a crash says only that

    const auto refusal = [&good](const std::function<void(json &)> &change) {
        json bad = good;
        change(bad);
        try {
            powerUpReportFromJson(bad);
        } catch (const world::fields::Refused &e) {
            return std::string(e.what());
        }
        return std::string("read");
    };
    EXPECT_EQ(refusal([](json &j) { j["ledger_record"]["shots"][0]["fired"] = "10"; }),
              "'ledger_record.shots[0].fired' must be a number, not a string");
    EXPECT_EQ(refusal([](json &j) { j["ledger_record"]["console"] = json::array({json::array({1.0})}); }),
              "'ledger_record.console[0]' must have 2 items or more, not 1");
    EXPECT_EQ(refusal([](json &j) { j["ledger_record"].erase("rows"); }), "'ledger_record.rows' is missing");
    EXPECT_EQ(refusal([](json &j) { j["frames"]["status"] = -2; }),
              "'frames.status' must be a whole number from 0, not -2");
    EXPECT_EQ(refusal([](json &j) { j["index"] = 3.5; }), "'index' must be a whole number, not 3.5");
    // The image's figures (--cpu m4) are read as every other key is.
    EXPECT_EQ(refusal([](json &j) {
                  j["m4"] = json{{"stacks", {{{"name", "radio"}, {"size", 2048}}}}};
              }),
              "'m4.stacks[0].used' is missing");
    EXPECT_EQ(refusal([](json &j) { j["m4"] = "fast"; }), "'m4' must be an object, not a string");
}

// A report the simulator cannot read is never a run that went well, nor an end without a summary:
// the power-up is taken as crashed, naming the key, and the run fails for it.
TEST(PowerUpReport, OneThatDoesNotReadIsAPowerUpThatCrashed)
{
    PowerUpReport report;
    report.index = 1;
    report.end = "time-limit";
    report.shots = ShotCounts{.started = 1};
    json bad = toJson(report);
    EXPECT_FALSE(powerUpReportOfProcess(bad).crashed);
    bad["shots"]["started"] = "1";
    const PowerUpReport read = powerUpReportOfProcess(bad);
    ASSERT_TRUE(read.crashed);
    EXPECT_EQ(*read.crashed,
              "its report does not read: 'shots.started' must be a whole number from 0, not a string");
    RunFacts facts;
    facts.build = "full";
    facts.card = "/nonexistent/card.img";
    const Verdict v = judge(summarise(facts, {read}));
    EXPECT_EQ(v.status, kExitFailed);
    EXPECT_EQ(v.reason, "the host board failed, not the firmware: the power-up crashed: " + *read.crashed);
}

// A power-up that ended early fails the run, worded as whose doing it was as far as the run can
// tell: the firmware's (its abort, its image's fault, which the engine names), the board's (an
// exception, a signal while the image ran), neither's (killed from outside), or, for a fault
// signal in a host compile, either's. The summary is judged as summary.json holds it.
struct EarlyEndCase {
    const char *title;
    json report;  // as the power-up process hands it back
    const char *cpu;
    std::string reason;
    std::string line;
};

void PrintTo(const EarlyEndCase &c, std::ostream *out)
{
    *out << c.title;
}

class EarlyEnd : public testing::TestWithParam<EarlyEndCase> {};

TEST_P(EarlyEnd, FailsTheRunNamingWhoseDoingItWas)
{
    const auto &c = GetParam();
    json report = {{"index", 1}, {"end", "time-limit"}};
    report.update(c.report);
    RunFacts facts;
    facts.build = "full";
    facts.cpu = c.cpu;
    facts.card = "/nonexistent/card.img";
    const RunSummary summary = summarise(facts, {powerUpReportOfProcess(report)});
    const Verdict v = judge(summaryFromJson(json(toJson(summary))));
    EXPECT_EQ(v.status, kExitFailed);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.line, c.line);
}

// The power-up process as the simulator runs it: what its death leaves to tell by is the signal's
// number, or the board's exception.
TEST(EarlyEnd, AProcessThatDiesIsTakenAtItsSignalOrItsException)
{
    // SIGILL: a fault signal that AddressSanitizer leaves to the process (it takes SIGSEGV over).
    const PowerUpReport fault = powerUpReportOfProcess(board::inChildProcess([]() -> json {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        std::signal(SIGILL, SIG_DFL);
        std::raise(SIGILL);
        return {};
    }));
    ASSERT_TRUE(fault.crashed);
    EXPECT_EQ(fault.crashSignal, SIGILL);
    EXPECT_EQ(earlyEndBy(fault, "host"), "firmware or board");
    EXPECT_EQ(earlyEndBy(fault, "m4"), "board");

    const PowerUpReport thrown = powerUpReportOfProcess(
        board::inChildProcess([]() -> json { throw std::runtime_error("the card's sector map is torn"); }));
    ASSERT_TRUE(thrown.crashed);
    EXPECT_EQ(*thrown.crashed, "exception: the card's sector map is torn");
    EXPECT_EQ(earlyEndBy(thrown, "host"), "board");
}

const char *const kImageFault =
    "the image crashed: a read of unmapped memory at pc 0x00000214, address 0x60000000";

INSTANTIATE_TEST_SUITE_P(
    Ends, EarlyEnd,
    testing::Values(
        EarlyEndCase{"Abort",
                     {{"end", "aborted"}, {"message", "Error initializing SPI\n"}},
                     "host",
                     "the firmware stopped early: Error initializing SPI",
                     "FAILED: the firmware stopped early: Error initializing SPI"},
        EarlyEndCase{"TheImageFaulted",
                     {{"end", "crashed"}, {"message", kImageFault}},
                     "m4",
                     std::string("the firmware stopped early: ") + kImageFault,
                     std::string("FAILED: the firmware stopped early: ") + kImageFault},
        EarlyEndCase{
            "AnExceptionOfTheBoard",
            {{"crashed", "exception: vector::_M_range_check"}},
            "host",
            "the host board failed, not the firmware: the power-up crashed: exception: "
            "vector::_M_range_check",
            "FAILED: the host board failed: the power-up crashed: exception: vector::_M_range_check"},
        EarlyEndCase{
            "AFaultSignalWhileTheImageRan",
            {{"crashed", "signal Segmentation fault"}, {"crash_signal", SIGSEGV}},
            "m4",
            "the host board failed, not the firmware: the power-up crashed: signal Segmentation fault",
            "FAILED: the host board failed: the power-up crashed: signal Segmentation fault"},
        EarlyEndCase{
            "AFaultSignalInTheHostCompile",
            {{"crashed", "signal Segmentation fault"}, {"crash_signal", SIGSEGV}},
            "host",
            "the firmware or the host board crashed (they share the power-up's process): the power-up "
            "crashed: signal Segmentation fault",
            "FAILED: the firmware or the host board failed: the power-up crashed: signal Segmentation "
            "fault"},
        EarlyEndCase{"KilledFromOutside",
                     {{"crashed", "signal Killed"}, {"crash_signal", SIGKILL}},
                     "host",
                     "the power-up was killed from outside the firmware and the board: the power-up crashed: "
                     "signal Killed",
                     "FAILED: killed from outside: the power-up crashed: signal Killed"},
        // A kill is from outside whatever ran the firmware: only a fault signal is the board's
        // when the image ran.
        EarlyEndCase{"KilledFromOutsideWhileTheImageRan",
                     {{"crashed", "signal Terminated"}, {"crash_signal", SIGTERM}},
                     "m4",
                     "the power-up was killed from outside the firmware and the board: the power-up crashed: "
                     "signal Terminated",
                     "FAILED: killed from outside: the power-up crashed: signal Terminated"}),
    [](const auto &p) { return std::string(p.param.title); });

}  // namespace
