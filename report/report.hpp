#pragma once
// report.html: one self-contained page that shows a run. It needs no network and opens from
// disk: the page, its libraries and the run's data are all inside it.
//
// It is written from what the run left in its output directory, each file read as a stream
// (a run of a year leaves gigabytes of frames), into a page whose size has a bound that does not
// grow with the run: whatever cannot be drawn one by one is merged at the report's resolution
// (resolution()), and the wires are the bounded pieces of the wire log (board/trace/wirelog.hpp).
//   the run's summary      build, result, power-ups, shots, transfers, the shot ledger when the
//                          run has one (world/run.hpp; the verdict is the judge's)
//   console.log            the console lines
//   frames.jsonl           the frames, drawn per kind
//   wires.jsonl            the GPIO lines, the card and the wire pieces (missing: none drawn)
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "board/costs.hpp"
#include "board/trace/wirelog.hpp"
#include "world/run.hpp"

namespace report {

using board::costs::Nanos;

// Items a lane of the timeline holds at most, whatever the run's length: things closer in time
// than duration / kLaneItems are drawn as one.
inline constexpr std::uint64_t kLaneItems = 4000;
// Console lines and shots are drawn one by one up to these counts.
inline constexpr std::size_t kConsoleItems = 2000;
inline constexpr std::size_t kShotItems = 2000;
// Console lines an item that stands for several keeps word for word.
inline constexpr std::size_t kLinesPerItem = 12;

// The report's resolution for a run of `duration`: duration / kLaneItems, at least 1 ms.
Nanos resolution(Nanos duration);
// The wire log's limits for such a run.
board::trace::WireLimits wireLimits(Nanos duration);

// What a run folder's files may be, at most: summary.json is read whole, the others by lines.
inline constexpr std::uint64_t kSummaryBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kLogBytes = std::uint64_t{64} << 30;  // a year's frames: 665 MiB
inline constexpr std::size_t kLongestLine = std::size_t{1} << 20;

// A file of the run folder that is not what a run leaves there: what() is one line naming the
// file and what is wrong with it (a key of the wrong type, a FIFO, a line without an end).
class BadInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The summary of the run in `dir` (summary.json, read only from a regular file within its
// bound and checked field by field). Throws BadInput.
world::run::RunSummary readSummary(const std::filesystem::path &dir);

// What the page says about where the run came from, beyond the summary.
struct Origin {
    std::string program = "shotlink-sim";             // shown in the header
    std::optional<world::run::Verdict> verdict;       // when the program knows it; else the judge's
                                                      // of the summary
    nlohmann::json extra = nlohmann::json::object();  // shown as it is: violations, replay line
};

// Writes `dir`/report.html from `summary` and the files in `dir`. Throws BadInput when a file
// of the run folder is not what a run leaves (and writes nothing), std::runtime_error when it
// cannot write the page.
void writeReport(const std::filesystem::path &dir, const world::run::RunSummary &summary,
                 const Origin &origin = {});
// The same from summary.json as a run wrote it.
void writeReport(const std::filesystem::path &dir, const nlohmann::json &summary, const Origin &origin = {});

// Rewrites a wire log with only what a reader keeps of it (see board/trace/wirelog.hpp): the
// pieces of windows and samples that later ones thinned out go, so the log of a run of any
// length stays within the limits. Reading the result gives what reading the log gave.
void compactWireLog(const std::filesystem::path &file);

// The card out of the slot, as the wire log holds it: ["card", from_ns, to_ns] (to 0: until the
// end of the run).
std::string cardRecord(Nanos from, Nanos to);

}  // namespace report
