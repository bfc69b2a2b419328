// shotlink-sim stopped from outside and short of room: Ctrl-C and SIGTERM end the run as a power
// cut would and leave a summary; kill -9 leaves no power-up behind; an output that cannot be
// written (a full file system, a closed stdout) stops the run with one line instead of an "ok".
// And what a run removes from its output directory before it starts: its own files, no others.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/hostfile.hpp"
#include "sim_run.hpp"
#include "world/card_image.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace shotlink::test;
using nlohmann::json;
using shotlink::system::finish;
using shotlink::system::readBytes;
using shotlink::system::runProgram;
using shotlink::system::runSim;
using shotlink::system::SimRun;
using shotlink::system::startSim;
using shotlink::system::waitFor;
using shotlink::system::writeScenario;
using testing::HasSubstr;

// A day of a radio that never takes a packet: the firmware asks for the next packet again and
// again, some ninety frames a second, for about a minute and a half of the host's time.
json neverDay()
{
    return json::parse(R"({"duration": 86400, "radio": {"next_packet": "never"}})");
}

std::uintmax_t sizeOf(const fs::path &file)
{
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

// The ids of the processes `pid` started.
std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child = 0; in >> child;) {
        children.push_back(child);
    }
    return children;
}

// Gone, or a zombie nobody reaps: not running any more.
bool ended(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

struct StopCase {
    const char *name;
    int signal;
    int status;
    const char *summaryName;
};

void PrintTo(const StopCase &c, std::ostream *out)
{
    *out << c.name;
}

class SimStops : public testing::TestWithParam<StopCase> {};

// The frame log grows as the run goes; a stop signal mid-run ends it as a power cut at that
// instant: the power-up ended "interrupted", the summary written, the card a volume that mounts,
// the status 128 + the signal.
TEST_P(SimStops, AsAPowerCutWithASummary)
{
    ScratchDir scratch;
    const CardFile card = CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").build();
    const auto scenario = writeScenario(scratch / "s.json", neverDay());
    const auto started =
        startSim({"--card", card.path.string(), "--scenario", scenario, "-q"}, scratch.path());

    const bool grew = waitFor([&] { return sizeOf(started.dir / "frames.jsonl") > 100000; }, 60s);
    ::kill(started.pid, GetParam().signal);
    const SimRun run = finish(started);

    ASSERT_TRUE(grew) << "frames.jsonl did not grow while the run went on";
    EXPECT_EQ(run.status, GetParam().status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(std::string("stopped by ") + GetParam().summaryName));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_THAT(run.out, HasSubstr("result     interrupted by"));
    const json s = run.summary();
    EXPECT_EQ(s["interrupted"], GetParam().summaryName);
    ASSERT_EQ(s["power_ups"].size(), 1u);
    EXPECT_EQ(s["power_ups"][0]["ended"], "interrupted");
    EXPECT_LT(s["virtual_seconds"].get<double>(), 86400);
    EXPECT_EQ(s["ledger_counts"]["lost"], 0);
    EXPECT_THAT(mdir(card), testing::Contains("LOG"));
}

INSTANTIATE_TEST_SUITE_P(Signals, SimStops,
                         testing::Values(StopCase{"Interrupt", SIGINT, 130, "SIGINT"},
                                         StopCase{"Terminate", SIGTERM, 143, "SIGTERM"}),
                         [](const auto &p) { return std::string(p.param.name); });

// kill -9 of shotlink-sim (a runner's timeout) takes its power-up process with it at once: none
// is left to write the card on for the rest of the day.
TEST(SimKilled, LeavesNoPowerUpRunning)
{
    ScratchDir scratch;
    const auto scenario = writeScenario(scratch / "s.json", neverDay());
    const auto started = startSim({"--scenario", scenario, "-q"}, scratch.path());
    ASSERT_TRUE(waitFor([&] { return sizeOf(started.dir / "frames.jsonl") > 0; }, 60s));
    const std::vector<pid_t> powerUps = childrenOf(started.pid);
    ASSERT_FALSE(powerUps.empty());

    ::kill(started.pid, SIGKILL);
    finish(started);

    for (pid_t p : powerUps) {
        const bool gone = waitFor([p] { return ended(p); }, 5s);
        EXPECT_TRUE(gone) << "power-up process " << p << " still runs";
        if (!gone) {
            ::kill(p, SIGKILL);
        }
    }
}

// A file system that takes no more (here a limit on the size of a file): the run stops where it
// is, as a power cut would stop it, and says so instead of "ok".
TEST(SimOutputs, AFileThatCannotGrowStopsTheRunWithOneLine)
{
    ScratchDir scratch;
    const CardFile card = CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").build();
    const auto scenario = writeScenario(scratch / "s.json", neverDay());
    constexpr rlim_t kLargestFile = 9 << 20;  // above the card, below a day's frame log

    const auto run = runSim({"--card", card.path.string(), "--scenario", scenario, "-q"}, scratch.path(), [] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kLargestFile, kLargestFile};
        setrlimit(RLIMIT_FSIZE, &limit);
    });

    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err,
                HasSubstr("cannot write " + (run.dir / "frames.jsonl").string() + ": File too large"));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_THAT(run.out, HasSubstr("result     FAILED: cannot write"));
    const json s = run.summary();
    EXPECT_EQ(s["power_ups"][0]["ended"], "interrupted");
    EXPECT_LT(s["virtual_seconds"].get<double>(), 86400);
    EXPECT_THAT(s["output_error"].get<std::string>(), HasSubstr("frames.jsonl"));
}

// A full disk under a card the run was given (here a limit on the size of a file that lies
// inside the card, above its file allocation tables): the first write of the card the host
// cannot make ends the run as an output it could not write, not as a FatFs error the firmware
// is told of, and the card takes no write after it.
TEST(SimOutputs, ACardWriteTheHostCannotMakeEndsTheRunAsAnOutputError)
{
    ScratchDir scratch;
    const CardFile card = CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").build();
    const rlim_t dataStart = rlim_t{fatLayout(card).dataStart()} * 512;
    const rlim_t below = dataStart + 4096;  // the directory /LOG, not a shot file

    const auto run =
        runSim({"--card", card.path.string(), "--duration", "60", "-q"}, scratch.path(), [below] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{below, below};
            setrlimit(RLIMIT_FSIZE, &limit);
        });

    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("cannot write the card image " + card.path.string() + ": File too large"));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_THAT(run.out, HasSubstr("result     FAILED: cannot write the card image"));
    const json s = run.summary();
    EXPECT_EQ(s["power_ups"][0]["ended"], "interrupted");
    EXPECT_THAT(s["output_error"].get<std::string>(), HasSubstr("cannot write the card image"));
    EXPECT_EQ(s["ledger_counts"]["reported"], 0) << s["ledger"].dump();
    EXPECT_TRUE(fsck(card).clean) << fsck(card).output;
}

// A new card is made with its blocks on the disk, so that a full disk shows before the run, not
// under the card in the middle of it; it cannot be made under the limit at all.
TEST(SimOutputs, ANewCardIsNoSparseFile)
{
    ScratchDir scratch;
    const auto made = runSim({"--duration", "5", "-q"}, scratch.path());
    ASSERT_EQ(made.status, 0) << made.err;
    struct stat card {};
    ASSERT_EQ(::stat((made.dir / "card.img").c_str(), &card), 0);
    EXPECT_GE(static_cast<std::uint64_t>(card.st_blocks) * 512, static_cast<std::uint64_t>(card.st_size));

    const auto refused = runSim({"--duration", "5", "-q", "--out", "small"}, scratch.path(), [] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("cannot make a new card: cannot allocate the blocks of"));
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_FALSE(fs::exists(refused.dir / "card.img"));
}

// No output is written through a symbolic link, nor into a file the run did not make: a link at
// any name the run writes (its files, their .part, the trace parts, a new card) is removed, and
// its target keeps what it held. shotlink-report on the directory does the same.
TEST(SimOutputs, NothingIsWrittenThroughALink)
{
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out);
    const std::vector<std::string> names = {
        "console.log", "frames.jsonl", "summary.json",     "trace.vcd",        "report.html",
        "wires.jsonl", ".trace-1.vcd", "report.html.part", "wires.jsonl.part", "card.img"};
    const auto plant = [&](const std::string &name) {
        const fs::path target = scratch / ("target-" + name);
        std::ofstream(target) << "the user's " << name;
        fs::remove(out / name);
        fs::create_symlink(target, out / name);
        return target;
    };
    const auto untouched = [&](const std::string &name) {
        const auto bytes = readBytes(scratch / ("target-" + name));
        return std::string(bytes.begin(), bytes.end()) == "the user's " + name;
    };
    for (const auto &name : names) {
        plant(name);
    }

    const auto run = runSim({"--duration", "40", "--trace", "--report", "-q"}, scratch.path());

    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto &name : names) {
        EXPECT_TRUE(untouched(name)) << name;
        EXPECT_FALSE(fs::is_symlink(out / name)) << name;
        const bool part = name.find(".part") != std::string::npos || name.rfind(".trace-", 0) == 0;
        EXPECT_EQ(fs::exists(out / name), !part) << name;
    }

    for (const std::string name : {"report.html.part", "report.html"}) {
        plant(name);
    }
    const auto report = runProgram(SHOTLINK_REPORT, {out.string()}, scratch.path());
    ASSERT_EQ(report.status, 0) << report.err;
    for (const std::string name : {"report.html.part", "report.html"}) {
        EXPECT_TRUE(untouched(name)) << name;
        EXPECT_FALSE(fs::is_symlink(out / name)) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(out / "report.html"));
}

// shotlink-report on a directory a run writes into waits for the run: one line naming the
// holder, status 2, no report.
TEST(SimOutputs, ShotlinkReportRefusesADirectoryARunHolds)
{
    ScratchDir scratch;
    const auto run = runSim({"--duration", "5", "-q"}, scratch.path());
    ASSERT_EQ(run.status, 0) << run.err;
    board::hostfile::Lock held;
    ASSERT_EQ(held.take(board::hostfile::lockFileOf(run.dir), true), "");

    const auto report = runProgram(SHOTLINK_REPORT, {run.dir.string()}, scratch.path());

    EXPECT_EQ(report.status, 2);
    EXPECT_THAT(report.err,
                HasSubstr(run.dir.string() + " is in use by a run of shotlink-sim (held by process " +
                          std::to_string(::getpid()) + ")"));
    EXPECT_EQ(std::count(report.err.begin(), report.err.end(), '\n'), 1) << report.err;
    EXPECT_FALSE(fs::exists(run.dir / "report.html"));
}

struct StdoutCase {
    const char *name;
    void (*stdoutTo)();  // in the child, before shotlink-sim starts
    int status;
    const char *reason;
};

void PrintTo(const StdoutCase &c, std::ostream *out)
{
    *out << c.name;
}

class SimStdout : public testing::TestWithParam<StdoutCase> {};

// A stdout that cannot be written ends the run at once, with one line and the status a shell
// knows: a pipe nobody reads (shotlink-sim | head -1) as SIGPIPE would end it, a full device as
// an output that failed.
TEST_P(SimStdout, ThatFailsEndsTheRun)
{
    ScratchDir scratch;
    const auto scenario = writeScenario(scratch / "s.json", neverDay());

    const auto run = runSim({"--scenario", scenario}, scratch.path(), GetParam().stdoutTo);

    EXPECT_EQ(run.status, GetParam().status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(GetParam().reason));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    const json s = run.summary();
    EXPECT_EQ(s["power_ups"][0]["ended"], "interrupted");
    // The first console line of the day comes at 13 s: the run stopped there, not at the end.
    EXPECT_LT(s["virtual_seconds"].get<double>(), 60);
}

INSTANTIATE_TEST_SUITE_P(Closed, SimStdout,
                         testing::Values(StdoutCase{"BrokenPipe",
                                                    [] {
                                                        int fds[2];
                                                        if (::pipe(fds) == 0) {
                                                            ::close(fds[0]);
                                                            ::dup2(fds[1], STDOUT_FILENO);
                                                        }
                                                    },
                                                    128 + SIGPIPE, "stdout was closed (broken pipe)"},
                                         StdoutCase{"FullDevice",
                                                    [] {
                                                        const int full = ::open("/dev/full", O_WRONLY);
                                                        ::dup2(full, STDOUT_FILENO);
                                                    },
                                                    1, "cannot write to stdout: No space left on device"}),
                         [](const auto &p) { return std::string(p.param.name); });

// A run removes from its output directory the files of an earlier run (the outputs, received/
// with all in it, the trace parts of a stopped run) and nothing else: files of the user's with
// names like them stay.
TEST(SimOutputs, CleaningRemovesOnlyTheRunsOwnFiles)
{
    ScratchDir scratch;
    const fs::path out = scratch / "out";
    fs::create_directories(out / "received" / "sub");
    const std::vector<std::string> ours = {"console.log",  "frames.jsonl",          "summary.json",
                                           "trace.vcd",    "wires.jsonl",           "report.html",
                                           ".trace-3.vcd", "received/SH000009.DAT", "received/sub/x"};
    const std::vector<std::string> theirs = {".trace-notes.txt", ".trace-1.vcd.bak", ".trace-.vcd",
                                             "notes.txt",        "console.log.old",  "card.img"};
    for (const auto &name : ours) {
        std::ofstream(out / name) << "an earlier run";
    }
    for (const auto &name : theirs) {
        std::ofstream(out / name) << "the user's";
    }
    const CardFile card = CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").build();

    const auto run = runSim({"--card", card.path.string(), "--duration", "5", "-q"}, scratch.path());

    ASSERT_EQ(run.status, 0) << run.err;
    const auto text = [](const fs::path &file) {
        const auto bytes = readBytes(file);
        return std::string(bytes.begin(), bytes.end());
    };
    for (const auto &name : theirs) {
        EXPECT_EQ(text(out / name), "the user's") << name;
    }
    for (const auto &name : ours) {
        EXPECT_NE(text(out / name), "an earlier run") << name;
    }
    // Five seconds: no shot, nothing received, nothing traced. The summary names what is there.
    EXPECT_FALSE(fs::exists(out / "received"));
    EXPECT_EQ(run.summary()["outputs"], json::parse(R"(["console.log", "frames.jsonl", "summary.json"])"));
    EXPECT_THAT(run.out,
                HasSubstr("output     " + out.string() + "/ (console.log, frames.jsonl, summary.json)"));
}

}  // namespace
