// shotlink-report on a run folder someone changed: a copy of a real run's folder with one thing
// changed each. Each is refused with one line naming the file and what in it is wrong (the key
// of summary.json, the line of a log), status 2, at once (no FIFO waited for, no device read),
// and nothing written; a page that cannot be written says why, status 1, and leaves no part.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_run.hpp"
#include "world/card_image.hpp"

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using shotlink::system::runProgram;
using shotlink::system::runSim;
using testing::HasSubstr;

// One row of the table: a change made to a private copy of the run folder, and the refusal it must
// bring. The last two members have defaults, so a row states them only when it differs: status 2
// stands for input refused, and the rows whose page cannot be written give 1.
struct Tampered {
    const char *name;
    // Called with the case's own copy before its entries are listed, so whatever it adds is not
    // taken for output of the program.
    std::function<void(const fs::path &dir)> change;
    const char *file;  // the file the line names
    // Matched as a substring, so a row may give just the part of the message that matters to it.
    const char *says;  // what it says of it
    int status = 2;
    bool needsUser = false;  // a permission refused does not apply to root
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Tampered &c, std::ostream *out)
{
    *out << c.name;
}

// Changes summary.json with `edit`.
std::function<void(const fs::path &)> summary(std::function<void(ojson &)> edit)
{
    // `edit` is captured by value because the returned function sits in kCases and runs long after
    // this call has returned.
    return [edit](const fs::path &dir) {
        // The input stream is a temporary, closed at the end of this statement, so the file is no
        // longer open for reading when it is truncated below.
        ojson s = ojson::parse(std::ifstream(dir / "summary.json"));
        edit(s);
        std::ofstream(dir / "summary.json", std::ios::trunc) << s.dump();
    };
}

void append(const fs::path &file, const std::string &text)
{
    // The temporary stream is flushed and closed at the end of the statement, so the text is on
    // disk before the program starts. What the run logged stays ahead of it.
    std::ofstream(file, std::ios::app) << text;
}

void replaceWith(const fs::path &file, const std::function<void(const fs::path &)> &make)
{
    // The old file has to go first: mkfifo, create_symlink and create_directory do not replace a
    // regular file.
    fs::remove(file);
    make(file);
}

// Numeric rows sit just outside a limit: 4294967296 is 2^32, one more than 32 bits hold, and
// 18446744073709551616 is 2^64, which the JSON parser can keep only as a floating-point number,
// hence the 1.8446744073709552e+19 in its message. The summary rows index into ledger, transfers,
// power_ups and console, so they rely on the shared run having filled those lists.
const Tampered kCases[] = {
    {"TransfersOfAShotAString", summary([](ojson &s) { s["ledger"][1]["transfers"] = "x"; }), "summary.json",
     "'ledger[1].transfers' must be a list, not a string"},
    {"ACountAString", summary([](ojson &s) { s["shots"]["started"] = "2"; }), "summary.json",
     "'shots.started' must be a whole number from 0, not a string"},
    {"ACountNegative", summary([](ojson &s) { s["transfers"][0]["bytes"] = -1; }), "summary.json",
     "'transfers[0].bytes' must be a whole number from 0, not -1"},
    {"TheDurationAString", summary([](ojson &s) { s["virtual_seconds"] = "700"; }), "summary.json",
     "'virtual_seconds' must be a number, not a string"},
    {"APowerUpsEndANumber", summary([](ojson &s) { s["power_ups"][0]["ended"] = 3; }), "summary.json",
     "'power_ups[0].ended' must be a string, not a number"},
    {"FaultsAnObject", summary([](ojson &s) { s["faults"] = ojson::object(); }), "summary.json",
     "'faults' must be a list, not an object"},
    {"AConsoleLineWithoutText", summary([](ojson &s) { s["console"][0].erase("text"); }), "summary.json",
     "'console[0].text' is missing"},
    {"AShotWithoutVerdict", summary([](ojson &s) { s["ledger"][0].erase("verdict"); }), "summary.json",
     "'ledger[0].verdict' is missing"},
    {"NoBuild", summary([](ojson &s) { s.erase("build"); }), "summary.json", "'build' is missing"},
    {"AVerdictTheLedgerHasNot", summary([](ojson &s) { s["ledger"][0]["verdict"] = "fine"; }), "summary.json",
     "'ledger[0].verdict' must be one of delivered, "},  // the ledger's verdicts, then what it was
    {"AKindOfMarkup", summary([](ojson &s) { s["ledger"][0]["kind"] = "<script>"; }), "summary.json",
     "'ledger[0].kind' must be one of periodic, test, not \"<script>\""},
    {"AnInterruptionByNoSignal", summary([](ojson &s) { s["interrupted"] = "SIGKILL"; }), "summary.json",
     "'interrupted' must name a stop signal"},
    {"NotSimulatedAString", summary([](ojson &s) { s["not_simulated"] = "radio.garble"; }), "summary.json",
     "'not_simulated' must be a list, not a string"},
    {"SummaryNotJson", [](const fs::path &d) { std::ofstream(d / "summary.json", std::ios::trunc) << "{"; },
     "summary.json", "is not JSON"},
    {"SummaryALink",
     [](const fs::path &d) {
         // The content stays valid and the relative target resolves inside the same folder, so
         // being a link is the one thing wrong with it.
         fs::rename(d / "summary.json", d / "elsewhere.json");
         fs::create_symlink("elsewhere.json", d / "summary.json");
     },
     "summary.json", "is a symbolic link, not a regular file"},
    {"AFifoAsTheWireLog",
     [](const fs::path &d) {
         // Opening a FIFO for reading blocks until a writer comes, and none does here; a program
         // that opened it before checking its type would hang.
         replaceWith(d / "wires.jsonl", [](const fs::path &f) { ::mkfifo(f.c_str(), 0644); });
     },
     "wires.jsonl", "is a FIFO, not a regular file"},
    {"DevZeroAsTheFrames",
     [](const fs::path &d) {
         // Reading through this link would never reach an end of file.
         replaceWith(d / "frames.jsonl", [](const fs::path &f) { fs::create_symlink("/dev/zero", f); });
     },
     "frames.jsonl", "is a symbolic link, not a regular file"},
    {"AFramesFileBeyondItsBound",
     [](const fs::path &d) { fs::resize_file(d / "frames.jsonl", (std::uintmax_t{64} << 30) + 1); },
     "frames.jsonl", "is larger than 64 GiB"},
    {"AWireLogLineWithoutEnd",
     [](const fs::path &d) { append(d / "wires.jsonl", std::string((std::size_t{1} << 20) + 1, '\0')); },
     "wires.jsonl", "is longer than 1 MiB"},
    {"ADirectoryAsTheConsole",
     [](const fs::path &d) {
         replaceWith(d / "console.log", [](const fs::path &f) { fs::create_directory(f); });
     },
     "console.log", "is a directory, not a regular file"},
    {"AWireRecordOfTheWrongType",
     [](const fs::path &d) { append(d / "wires.jsonl", "[\"P\",\"x\",\"s0\",1,2]\n"); }, "wires.jsonl",
     ": 'P.window' must be a whole number from 0, not a string"},
    // Every number of a wire record is checked as the limits are: none wraps into another.
    {"AWireEndNegative", [](const fs::path &d) { append(d / "wires.jsonl", "[\"end\",-1,0]\n"); },
     "wires.jsonl", ": 'end.windows' must be a whole number from 0, not -1"},
    {"AWirePieceWindowNegative",
     [](const fs::path &d) { append(d / "wires.jsonl", "[\"P\",-2,\"head\",0,0]\n"); }, "wires.jsonl",
     ": 'P.window' must be a whole number from 0, not -2"},
    {"AWirePieceLevelsPastTheirRange",
     [](const fs::path &d) { append(d / "wires.jsonl", "[\"P\",0,\"head\",0,4294967296]\n"); }, "wires.jsonl",
     ": 'P.levels' must be a whole number from 0 up to 4294967295, not 4294967296"},
    {"AWireWindowSamplesNegative", [](const fs::path &d) { append(d / "wires.jsonl", "[\"W\",0,0,1,-1]\n"); },
     "wires.jsonl", ": 'W.samples' must be a whole number from 0, not -1"},
    {"AWireWindowPastTheRange",
     [](const fs::path &d) { append(d / "wires.jsonl", "[\"W\",18446744073709551616,0,1,1]\n"); },
     "wires.jsonl", ": 'W.window' must be a whole number from 0, not 1.8446744073709552e+19"},
    {"AWireEdgeBeforeItsPiece",
     [](const fs::path &d) {
         // The piece begins at 1000 and the G record after it says 5, so the middle line of the
         // three is the one refused.
         append(d / "wires.jsonl", "[\"P\",0,\"head\",1000,0]\n[\"G\",5,0,1]\n[\"E\",2000]\n");
     },
     "wires.jsonl", ": 'G.at' must not be before its piece begins (1000), not 5"},
    {"AWireLimitNegative",
     [](const fs::path &d) {
         // Only the third number is out of range, and the message must pick it out by its name,
         // head.
         append(d / "wires.jsonl", "[\"limits\",128,16,-1,256,64,500000000,1000000000]\n");
     },
     "wires.jsonl", ": 'limits.head' must be a whole number from 0, not -1"},
    {"AFrameKindANumber",
     [](const fs::path &d) {
         // The line is well-formed JSON, with the number 5 where a string belongs. The expected
         // words are the JSON library's own type error, so they depend on its wording.
         append(d / "frames.jsonl", "{\"t\":1,\"kind\":5,\"mosi\":\"00\",\"miso\":\"00\"}\n");
     },
     "frames.jsonl", ": type must be string, but is number"},
    {"ADirectoryWhereThePageGoes", [](const fs::path &d) { fs::create_directory(d / "report.html"); },
     "report.html", "Is a directory", 1},
    {"ADirectoryWhereItsPartGoes", [](const fs::path &d) { fs::create_directory(d / "report.html.part"); },
     "report.html.part", "Is a directory", 1},
    {"AnOutputDirectoryReadOnly", [](const fs::path &d) { fs::permissions(d, fs::perms(0555)); },
     "report.html.part", "Permission denied", 1, true},
};

// The simulation is run once for the suite and its folder is kept as a master; the cases change
// copies and leave it as it was.
class ReportRefuses : public testing::TestWithParam<Tampered> {
protected:
    // One real run, with a ledger of two shots, transfers and a wire log, copied for each case.
    static void SetUpTestSuite()
    {
        scratch_ = new shotlink::test::ScratchDir;
        // 700 virtual seconds take in the periodic shot at 10 s and the test shot at 600 s, which
        // gives the ledger the second entry that the row editing ledger[1] needs.
        const auto run = runSim({"--duration", "700", "--report", "-q", "--out", "run"}, scratch_->path());
        ASSERT_EQ(run.status, 0) << run.err;
        // With the page gone, a report written despite a refusal shows up as a new name, and the
        // row that puts a directory there finds the name free.
        fs::remove(run.dir / "report.html");
        fs::remove(run.dir / "card.img");  // the page does not read it
        // Set last, so that run_ stays empty when the assertion above has returned early.
        run_ = run.dir;
    }
    static void TearDownTestSuite()
    {
        delete scratch_;
        scratch_ = nullptr;
    }
    static shotlink::test::ScratchDir *scratch_;
    static fs::path run_;
};

shotlink::test::ScratchDir *ReportRefuses::scratch_ = nullptr;
fs::path ReportRefuses::run_;

// The order matters: copy, change, list the entries, run the program, list again. Both lists must
// agree.
TEST_P(ReportRefuses, WithOneLineNamingFileAndKey)
{
    const Tampered &c = GetParam();
    if (c.needsUser && ::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not hold for root";
    }
    // An empty path means the shared run failed; stopping here avoids copying from nowhere.
    ASSERT_FALSE(run_.empty());
    // The case name doubles as the folder name beside the master run, so names in the table must
    // be unique.
    const fs::path dir = run_.parent_path() / c.name;
    fs::copy(run_, dir, fs::copy_options::recursive);
    c.change(dir);
    // Lists names at the top level only: a file added or removed is noticed, one rewritten in
    // place is not.
    const auto entries = [&dir] {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir)) {
            names.push_back(e.path().filename().string());
        }
        // Directory iteration has no specified order, so the lists are comparable only once
        // sorted.
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = entries();

    // A refusal that waited (on a FIFO, on a device) is stopped by the alarm and fails here.
    const auto report = runProgram(SHOTLINK_REPORT, {dir.string()}, scratch_->path(), [] { ::alarm(20); });
    // Gives back the write permission that one row takes away, without which the entries of the
    // folder could not be deleted by an ordinary user. It comes before the checks and does no harm
    // to the other rows.
    fs::permissions(dir, fs::perms(0755));

    // A program killed by the alarm did not exit, so its status is -1 and matches no row.
    EXPECT_EQ(report.status, c.status) << report.err;
    EXPECT_THAT(report.err, HasSubstr("shotlink-report: "));
    EXPECT_THAT(report.err, HasSubstr((dir / c.file).string() + ": ")) << "names the file";
    EXPECT_THAT(report.err, HasSubstr(c.says));
    // Counting newlines also catches a message that lacks its final one, which would give 0.
    EXPECT_EQ(std::count(report.err.begin(), report.err.end(), '\n'), 1) << report.err;
    // This is also what catches a report.html.part left behind by a failed write.
    EXPECT_EQ(entries(), before) << "nothing written";
}

// The row's name becomes the end of the test's name, so it may hold only letters, digits and
// underscores. ValuesIn reads kCases during static initialisation, which is why the table must be
// defined above in this same file.
INSTANTIATE_TEST_SUITE_P(Tampered, ReportRefuses, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Tampered> &p) { return std::string(p.param.name); });

}  // namespace
