#pragma once
// The outcome of a run, one home from the power-up to the page: what a power-up reports of
// itself (PowerUpReport, made by the simulator's power-up process), what the run came to
// (RunSummary, summary.json), and what that means (judge(): the exit status and its reason,
// the only place that decides them). Everything is typed in between; JSON is read and written
// here only, at the process boundary (a power-up's report on its pipe, summary.json, the page).
//
// A new fact about a run: a field of RunSummary, its key in toJson/summaryFromJson, where the
// simulator fills it (sim/summary.cpp) and where the page shows it (report/).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/kernel/cpu.hpp"
#include "world/ledger.hpp"

namespace world::run {

// ---- exit statuses and the signals that stop a run ----------------------------------------

inline constexpr int kExitOk = 0;      // ended normally, every delivered file matched, no misuse
                                       // and no shot lost
inline constexpr int kExitFailed = 1;  // the firmware stopped early, a file did not match, driver
                                       // misuse, a shot lost, an output that could not be written
inline constexpr int kExitUsage = 2;   // bad usage, unreadable scenario, unusable image
// Stopped by a signal (SIGINT, SIGTERM, SIGHUP; SIGPIPE when stdout was closed): 128 + its
// number.
inline constexpr int kExitSignalBase = 128;

// "SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE"; "signal N" for another.
std::string signalName(int signal);
// The number of one of those names; 0 for another.
int signalNumber(const std::string &name);

// ---- one power-up's report --------------------------------------------------------------

struct Fault {
    double t = 0;  // run seconds
    std::string what;
};

struct ShotCounts {
    std::uint64_t started = 0;
    std::uint64_t completed = 0;
    std::uint64_t timedOut = 0;  // the pulser never signalled completion
    std::uint64_t test = 0;
};

// A file the radio received (or began to), as the run's outputs name it.
struct ReceivedFile {
    std::string file;  // the name the request to send carried
    std::uint64_t bytes = 0;
    bool complete = false;
    bool matchesCard = false;
    std::optional<std::string> receivedAs;  // "received/NAME" under the output directory; none
                                            // when it could not be written
    int powerUp = 0;                        // the power-up it came in, from 1
};

// What a power-up process reports when it ends (sim/powerup.hpp says how it is made).
// What the Cortex-M4F image's run counted (--cpu m4): instructions, cycles, the iterations of
// waiting loops jumped, and each stack's deepest use.
struct ImageFigures {
    struct Stack {
        std::string name;
        std::uint64_t size = 0;
        std::uint64_t used = 0;
    };
    std::uint64_t instructions = 0;
    std::uint64_t cycles = 0;
    std::uint64_t skippedIterations = 0;
    std::vector<Stack> stacks;
};

struct PowerUpReport {
    int index = 0;  // from 1
    double startedAt = 0;
    double endedAt = 0;
    // The kernel's end reason ("time-limit", "power-cut", "aborted", ...), "interrupted" when a
    // stop signal or an output that failed ended it as a power cut.
    std::string end;
    std::string message;
    std::optional<std::string> crashed;        // the power-up process crashed: how
    std::optional<int> crashSignal;            // the signal it died of, when it died of one
    std::optional<std::string> signal;         // the stop signal it got
    std::vector<ledger::ConsoleLine> console;  // the first of them
    std::uint64_t consoleLines = 0;
    std::vector<std::pair<std::string, std::uint64_t>> frames;  // by kind
    std::vector<Fault> faults;                                  // the first of them
    std::uint64_t faultCount = 0;
    std::optional<ShotCounts> shots;
    std::vector<ReceivedFile> transfers;
    std::vector<std::string> notSimulated;
    std::optional<std::uint64_t> wireWindows;
    std::optional<ledger::PowerUpRecord> record;  // what the ledger reads
    std::optional<std::string> outputError;
    std::optional<ImageFigures> image;  // --cpu m4 only
};

nlohmann::ordered_json toJson(const PowerUpReport &report);
// Throws world::fields::Refused naming the key that is of a wrong type (world/fields.hpp).
PowerUpReport powerUpReportFromJson(const nlohmann::json &j);
// What a power-up process handed back, as the simulator takes it: its report, or, when that does
// not read (a key of a wrong type), the report of a power-up process that crashed, naming the
// key. The run goes on as after any crash, and the judge fails it (the firmware stopped early).
PowerUpReport powerUpReportOfProcess(const nlohmann::json &j);

// Why a power-up ended early, in words, or empty when it ran its window (or until nothing could
// happen): it crashed, the firmware aborted, stalled or returned from main, or its image crashed.
std::string earlyEnd(const PowerUpReport &report);

// Whose doing an early end was, as far as the run can tell, one of kEarlyEndBy:
// - "firmware": the firmware aborted, spun, returned from main, or its image (--cpu m4) faulted,
//   which the engine stops at the instruction and names;
// - "board": the host side failed: an exception or an allocation that failed (the firmware has
//   neither), a power-up report that is missing or does not read, or a fault signal that killed
//   a power-up whose firmware ran as its image (the image's own faults end it as above, so such a
//   signal is the board's, the engine's or Unicorn's);
// - "outside": a signal no fault of a program raises (SIGKILL, SIGTERM, ...), whatever ran the
//   firmware: the process was killed from outside, by a user or the host's memory killer;
// - "firmware or board": a fault signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP,
//   SIGSYS) in a power-up that ran the firmware's host compile, which shares the process and its
//   memory with the board: nothing left of the process says which of them it was.
// Empty when the power-up did not end early.
std::string earlyEndBy(const PowerUpReport &report, const std::string &cpu);
inline const std::vector<std::string> kEarlyEndBy = {"firmware", "board", "outside", "firmware or board"};

// ---- the run ----------------------------------------------------------------------------

// What a run is, beside what its power-ups report.
struct RunFacts {
    std::string build;
    std::string cpu = "host";  // what ran the firmware: host (its host compile) or m4 (its image)
    double duration = 0;       // virtual seconds asked for
    std::filesystem::path card;
    std::filesystem::path out;
    std::string stoppedBy;  // the signal that stopped the run ("SIGINT", ...), empty: none
};

struct PowerUpSpan {
    int index = 0;
    double start = 0;
    double end = 0;
    std::string ended;  // the power-up's end, or "crashed"
    std::optional<std::string> signal;
};

// What a run came to: summary.json. The simulator's summary has every part; the explorer's
// replay has those it knows (build, time, how it ended, power-ups, faults, frames), and the
// others stay empty (nullopt), which the page shows as not known.
struct RunSummary {
    std::string build;
    std::string cpu = "host";  // what ran the firmware (RunFacts::cpu)
    double virtualSeconds = 0;
    std::optional<std::string> aborted;    // why the power-up stopped early (earlyEnd)
    std::optional<std::string> abortedBy;  // whose doing that was (earlyEndBy); none: the firmware's
    std::optional<ShotCounts> shots;
    std::optional<std::vector<ReceivedFile>> transfers;
    // The frames the radio got, by kind: in kFrameKinds' order, the rest (unknown) after them.
    std::optional<std::vector<std::pair<std::string, std::uint64_t>>> frames;
    std::optional<std::string> interrupted;    // the signal that stopped the run
    std::vector<ledger::ConsoleLine> console;  // the first kSummaryConsoleLines
    std::uint64_t consoleLines = 0;
    // The rows of the shot log on the card at the end; when they cannot be counted, nullopt
    // and shotLogUnreadable says why. Unknown altogether: shotLogKnown false.
    bool shotLogKnown = false;
    std::optional<std::uint64_t> shotLogRows;
    std::optional<std::string> shotLogUnreadable;
    std::vector<PowerUpSpan> powerUps;
    std::vector<Fault> faults;  // the first of them
    std::uint64_t faultCount = 0;
    std::optional<std::vector<std::string>> notSimulated;
    std::string card;  // the image, an absolute path
    std::optional<ledger::Ledger> ledger;
    std::vector<std::string> outputs;  // the files of the output directory
    std::optional<std::string> outputError;
    std::optional<ImageFigures> image;  // over the power-ups, each stack's deepest use (--cpu m4)
};

// Console lines summary.json carries at most, the first of the run (console.log has them all).
inline constexpr std::size_t kSummaryConsoleLines = 1000;

// The summary of a run from the reports of its power-ups, in order; the shot log's rows are
// counted on the card as they left it.
RunSummary summarise(const RunFacts &facts, const std::vector<PowerUpReport> &reports);

nlohmann::ordered_json toJson(const RunSummary &summary);
// Throws world::fields::Refused naming the key that is missing, of a wrong type or a word the
// run does not have (a shot's kind or verdict, a stop signal).
RunSummary summaryFromJson(const nlohmann::ordered_json &j);

// ---- the judge --------------------------------------------------------------------------

struct Verdict {
    int status = kExitOk;
    std::string reason;  // one line
    // The result line of the printed summary, from the same case as the status: "ok", "ok: "
    // and the reason when shots never reached the radio whole, "FAILED" (a file unlike the card,
    // misuse: the lines above it say which), "FAILED: " and what failed (an output, a power-up
    // that stopped early, named as whose doing it was, "N shots lost"), "interrupted by SIGINT
    // at T s: ...". Empty: not judged.
    std::string line;

    // "ok", "FAILED" or "interrupted", as the page and the printed summary say it.
    std::string result() const;
};

// Why a run with this summary has the exit status it has, in this order: a signal stopped it
// (128 + its number), an output could not be written, the firmware stopped early, a file the
// radio received whole differs from the card, driver misuse, a shot lost; else 0.
Verdict judge(const RunSummary &summary);
// A power-up that stopped early (RunSummary::aborted), worded as whose doing it was (`by`, one
// of kEarlyEndBy): the judge's case for it, and the campaign's for each day that ended so.
Verdict earlyEndVerdict(const std::string &aborted, const std::string &by);
// A run refused before it began: bad usage, an unreadable scenario, an unusable image.
Verdict refused(const std::string &why);

// One power-up run on a board of the caller's own (the explorer, the fault matrix, the fuzz
// targets), as the judge sees it.
struct PowerUpFacts {
    board::kernel::EndReason end = board::kernel::EndReason::running;
    std::string message;
    std::vector<std::string> faults;
    bool radioTaskWaiting = false;
    bool powerCutsExpected = false;  // a cut at a chosen point ends it, not a fault
    bool linkOpenAtEnd = false;      // the radio link was open when it ended (ledger's record)
    // Seconds from the firmware's last output (a console line, a frame, a card access, the end
    // of a transfer) to the end of the power-up; unknown: as long as it ran.
    std::optional<double> quietFor;
    ledger::Ledger ledger;  // its shots; empty when the caller keeps no ledger
};

// A radio task still busy this long after the firmware last put anything out is stuck, not
// serving an event the end cut short.
inline constexpr double kSettleSeconds = 1.0;

// The quiet at the end of a power-up its record shows (PowerUpFacts::quietFor).
double quietAtEnd(const ledger::PowerUpRecord &record);

// Every reason the judge fails such a power-up for, each a line: how it ended (an abort, a
// stall, main returning, a power cut not asked for), each driver misuse, each shot the ledger
// finds lost, and a radio task not back at its wait on the pulser event when the firmware is
// still running and the end cut short nothing the task serves: the link closed, no shot under
// way, and the firmware quiet for kSettleSeconds. (A run whose time runs out in the middle of an
// event, a transfer or a query, is ok, as the ledger and the simulator call it.) Empty: the
// power-up is ok.
std::vector<std::string> failures(const PowerUpFacts &facts);

}  // namespace world::run
