/*
 * Folds the reports of a run's power-ups into one summary, carries both to and from JSON, and
 * judges the summary as an exit status with its reason. A power-up's report comes in through
 * powerUpReportOfProcess(), summarise() adds the reports up in run order and counts the shot log's
 * rows on the card, and judge() turns the result into a Verdict. judge() looks at nothing but the
 * summary, so one read back by summaryFromJson() can be judged like a fresh one. failures() and
 * quietAtEnd() stand apart: they work on the facts of a single power-up. Writers and readers name
 * their JSON keys separately, so a key has to change in both.
 */
#include "world/run.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <system_error>

#include "board/devices/sdcard.hpp"
#include "board/drivers/faults.hpp"
#include "board/fat/volume.hpp"
#include "board/trace/framelog.hpp"
#include "world/card.hpp"
#include "world/fields.hpp"

namespace world::run {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

// Read in both directions, by signalName() and signalNumber(). The refusal text in
// summaryFromJson() spells out the same four names, so a signal added here belongs there too.
constexpr std::pair<const char *, int> kSignals[] = {
    {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGPIPE", SIGPIPE}};

// Keeps the key in the output with a null value. Keys that are to be absent when there is nothing
// to say are written under an if instead.
template <typename T>
ojson orNull(const std::optional<T> &v)
{
    return v ? ojson(*v) : ojson(nullptr);
}

using fields::need;
using fields::optional;
using fields::orElse;

// The same four keys serve a single power-up's report and the whole run's summary.
ojson toJson(const ShotCounts &s)
{
    return {{"started", s.started}, {"completed", s.completed}, {"timed_out", s.timedOut}, {"test", s.test}};
}

// The readers are templates because a power-up's report is read from plain json and the summary
// from ordered_json. A count that is absent reads as 0.
template <typename Json>
ShotCounts shotCountsFromJson(const Json &j, const std::string &path)
{
    fields::object(j, path);
    // These go in by position, so their order must follow ShotCounts' own: started, completed,
    // timed out, test.
    return {orElse<std::uint64_t>(j, "started", path, 0), orElse<std::uint64_t>(j, "completed", path, 0),
            orElse<std::uint64_t>(j, "timed_out", path, 0), orElse<std::uint64_t>(j, "test", path, 0)};
}

ojson toJson(const ReceivedFile &t)
{
    ojson o;
    o["file"] = t.file;
    o["bytes"] = t.bytes;
    o["complete"] = t.complete;
    o["matches_card"] = t.matchesCard;
    o["received_as"] = orNull(t.receivedAs);
    o["power_up"] = t.powerUp;
    return o;
}

// Every key but two must be there: received_as may be missing, and power_up then reads as 0. The
// path is handed down so that a refusal can name the element it is about.
template <typename Json>
ReceivedFile receivedFromJson(const Json &j, const std::string &path)
{
    fields::object(j, path);
    ReceivedFile t;
    t.file = need<std::string>(j, "file", path);
    t.bytes = need<std::uint64_t>(j, "bytes", path);
    t.complete = need<bool>(j, "complete", path);
    t.matchesCard = need<bool>(j, "matches_card", path);
    t.receivedAs = optional<std::string>(j, "received_as", path);
    t.powerUp = orElse<int>(j, "power_up", path, 0);
    return t;
}

template <typename Json>
std::vector<ReceivedFile> transfersFromJson(const Json &j, const std::string &path)
{
    std::vector<ReceivedFile> transfers;
    // The list check sits in the loop condition, so it runs before the first j[i] is touched, and
    // an empty list gives an empty result.
    for (std::size_t i = 0; i < fields::list(j, path).size(); ++i) {
        transfers.push_back(receivedFromJson(j[i], fields::at(path, i)));
    }
    return transfers;
}

ojson consoleJson(const std::vector<ledger::ConsoleLine> &lines)
{
    ojson a = ojson::array();
    for (const auto &l : lines) {
        a.push_back({{"t", l.t}, {"text", l.text}});
    }
    return a;
}

template <typename Json>
std::vector<ledger::ConsoleLine> consoleFromJson(const Json &j, const std::string &path)
{
    std::vector<ledger::ConsoleLine> lines;
    for (std::size_t i = 0; i < fields::list(j, path).size(); ++i) {
        const std::string at = fields::at(path, i);
        const auto &l = fields::object(j[i], at);
        lines.push_back({need<double>(l, "t", at), need<std::string>(l, "text", at)});
    }
    return lines;
}

ojson faultsJson(const std::vector<Fault> &faults)
{
    ojson a = ojson::array();
    for (const auto &f : faults) {
        a.push_back({{"t", f.t}, {"what", f.what}});
    }
    return a;
}

template <typename Json>
std::vector<Fault> faultsFromJson(const Json &j, const std::string &path)
{
    std::vector<Fault> faults;
    for (std::size_t i = 0; i < fields::list(j, path).size(); ++i) {
        const std::string at = fields::at(path, i);
        const auto &f = fields::object(j[i], at);
        faults.push_back({need<double>(f, "t", at), need<std::string>(f, "what", at)});
    }
    return faults;
}

// The object's keys come out in the order of the pairs, since ordered_json keeps insertion order.
// A name that came twice would keep its last count, not the sum.
template <typename Counts>
ojson countsJson(const Counts &counts)
{
    ojson o = ojson::object();
    for (const auto &[k, n] : counts) {
        o[k] = n;
    }
    return o;
}

// The pairs come back in the order the JSON type holds its keys: as written for ordered_json,
// sorted by name for plain json. A power-up's frame counts therefore arrive sorted, and
// summarise() puts them in their own order again.
template <typename Json>
std::vector<std::pair<std::string, std::uint64_t>> countsFromJson(const Json &j, const std::string &path)
{
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    for (const auto &[k, n] : fields::object(j, path).items()) {
        counts.emplace_back(k, fields::as<std::uint64_t>(n, fields::key(path, k)));
    }
    return counts;
}

// Strips every trailing line break, not just one: "abort\r\n\n" becomes "abort". Text of nothing
// but line breaks becomes empty.
std::string withoutNewline(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// The rows of the shot log on the card at the end, or none and why they cannot be counted.
std::pair<std::optional<std::uint64_t>, std::string> shotLogRows(const std::filesystem::path &card)
{
    // Each way out gives either a count and an empty reason, or no count and a reason. summarise()
    // relies on this when it copies the reason only if it is not empty.
    try {
        board::devices::SdCard device(card);
        board::fat::Volume volume(device.direct());
        const FRESULT mounted = volume.mount();
        if (mounted != FR_OK) {
            return {std::nullopt, "the card holds no readable FAT volume any more (FatFs result " +
                                      std::to_string(static_cast<int>(mounted)) + ")"};
        }
        const std::string path = std::string("/").append(shotLogEntry());
        auto log = volume.stat(path);
        // A card without the log is a known answer, 0 rows, and not a failure to count.
        if (log.code == FR_NO_FILE) {
            return {0, {}};
        }
        if (!log.ok()) {
            return {std::nullopt, "the card's volume mounts, but " + std::string(kShotLogName) +
                                      " cannot be looked up on it (FatFs result " +
                                      std::to_string(static_cast<int>(log.code)) + ")"};
        }
        // The rows follow from the size, which is the entry's claim: the log's last byte read
        // back says its clusters hold that much (a walk along the chain, not a read of the log).
        if (log.value.size > 0) {
            // The offset is size - 1, which the check for a size above 0 keeps from wrapping
            // round. One byte is enough, as FatFs has to follow the cluster chain to reach it.
            const auto last = volume.read(path, log.value.size - 1, 1);
            if (!last.ok()) {
                return {std::nullopt, std::string(kShotLogName) + "'s entry says " +
                                          std::to_string(log.value.size) +
                                          " bytes, which its clusters do not hold (FatFs result " +
                                          std::to_string(static_cast<int>(last.code)) + ")"};
            }
        }
        const std::uint64_t header = kShotLogHeader.size();
        // Division drops an unfinished row: a header and two and a half rows count as 2. A log
        // shorter than its header gives 0, because the unsigned subtraction would otherwise wrap
        // to a huge number.
        return {log.value.size < header ? 0 : (log.value.size - header) / kShotLogRow, {}};
    } catch (const std::system_error &e) {
        return {std::nullopt, "the card image cannot be opened: " + e.code().message()};
    }
}

}  // namespace

// A signal outside the table gets a numeric name, such as "signal 9". signalNumber() does not read
// that form back.
std::string signalName(int signal)
{
    for (const auto &[name, number] : kSignals) {
        if (number == signal) {
            return name;
        }
    }
    return "signal " + std::to_string(signal);
}

// 0 means the name is not in the table; no signal has that number. summaryFromJson() uses this to
// refuse an unknown name before judge() builds an exit status from it.
int signalNumber(const std::string &name)
{
    for (const auto &[n, number] : kSignals) {
        if (name == n) {
            return number;
        }
    }
    return 0;
}

// ---- one power-up's report --------------------------------------------------------------

namespace {

// Used for one power-up's figures and for the run's totals alike, both under the key "m4".
ojson imageJson(const ImageFigures &f)
{
    ojson stacks = ojson::array();
    for (const auto &st : f.stacks) {
        stacks.push_back({{"name", st.name}, {"size", st.size}, {"used", st.used}});
    }
    return {{"instructions", f.instructions},
            {"cycles", f.cycles},
            {"skipped_iterations", f.skippedIterations},
            {"stacks", stacks}};
}

// The image's figures under `path` ("m4"), each of its type, as every other key is read.
template <typename Json>
ImageFigures imageFromJson(const Json &j, const std::string &path)
{
    fields::object(j, path);
    ImageFigures f;
    f.instructions = orElse<std::uint64_t>(j, "instructions", path, 0);
    f.cycles = orElse<std::uint64_t>(j, "cycles", path, 0);
    f.skippedIterations = orElse<std::uint64_t>(j, "skipped_iterations", path, 0);
    const std::string stacks = fields::key(path, "stacks");
    const Json &list = fields::listOrEmpty(j, "stacks", path);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = fields::at(stacks, i);
        const Json &st = fields::object(list[i], at);
        f.stacks.push_back({need<std::string>(st, "name", at), need<std::uint64_t>(st, "size", at),
                            need<std::uint64_t>(st, "used", at)});
    }
    return f;
}

}  // namespace

// Parts that are not there are left out and not written as null. The reader asks contains() for
// "shots" and "ledger_record", and a null would pass that test and be read as the part itself.
ojson toJson(const PowerUpReport &r)
{
    ojson j;
    if (r.crashed) {
        j["crashed"] = *r.crashed;
    }
    if (r.crashSignal) {
        j["crash_signal"] = *r.crashSignal;
    }
    j["index"] = r.index;
    j["started_at"] = r.startedAt;
    j["end"] = r.end;
    j["message"] = r.message;
    j["ended_at"] = r.endedAt;
    if (r.signal) {
        j["signal"] = *r.signal;
    }
    j["console"] = consoleJson(r.console);
    j["console_lines"] = r.consoleLines;
    j["frames"] = countsJson(r.frames);
    j["faults"] = faultsJson(r.faults);
    j["fault_count"] = r.faultCount;
    if (r.shots) {
        j["shots"] = toJson(*r.shots);
    }
    ojson transfers = ojson::array();
    for (const auto &t : r.transfers) {
        transfers.push_back(toJson(t));
    }
    j["transfers"] = transfers;
    j["not_simulated"] = r.notSimulated;
    if (r.wireWindows) {
        j["wire_windows"] = *r.wireWindows;
    }
    if (r.record) {
        j["ledger_record"] = ledger::toJson(*r.record);
    }
    if (r.outputError) {
        j["output_error"] = *r.outputError;
    }
    if (r.image) {
        j["m4"] = imageJson(*r.image);
    }
    return j;
}

// A crashed power-up's report has only "crashed": every other key may be absent.
PowerUpReport powerUpReportFromJson(const json &j)
{
    const std::string top;
    fields::object(j, top);
    PowerUpReport r;
    r.crashed = optional<std::string>(j, "crashed", top);
    r.crashSignal = optional<int>(j, "crash_signal", top);
    r.index = orElse<int>(j, "index", top, 0);
    r.startedAt = orElse<double>(j, "started_at", top, 0.0);
    r.endedAt = orElse<double>(j, "ended_at", top, 0.0);
    r.end = orElse<std::string>(j, "end", top, {});
    r.message = orElse<std::string>(j, "message", top, {});
    r.signal = optional<std::string>(j, "signal", top);
    r.console = consoleFromJson(fields::listOrEmpty(j, "console", top), "console");
    r.consoleLines = orElse<std::uint64_t>(j, "console_lines", top, 0);
    r.frames = countsFromJson(fields::objectOrEmpty(j, "frames", top), "frames");
    r.faults = faultsFromJson(fields::listOrEmpty(j, "faults", top), "faults");
    r.faultCount = orElse<std::uint64_t>(j, "fault_count", top, 0);
    // Absent is kept apart from all zeroes: without the key, shots stays empty and summarise()
    // adds nothing for this power-up.
    if (j.contains("shots")) {
        r.shots = shotCountsFromJson(j["shots"], "shots");
    }
    r.transfers = transfersFromJson(fields::listOrEmpty(j, "transfers", top), "transfers");
    r.notSimulated = orElse<std::vector<std::string>>(j, "not_simulated", top, {});
    r.wireWindows = optional<std::uint64_t>(j, "wire_windows", top);
    if (j.contains("ledger_record")) {
        r.record = ledger::recordFromJson(j["ledger_record"], "ledger_record");
    }
    r.outputError = optional<std::string>(j, "output_error", top);
    if (const auto *image = fields::present(j, "m4")) {
        r.image = imageFromJson(*image, "m4");
    }
    return r;
}

// A report that is refused becomes a crashed one, built afresh so that nothing half read is kept.
// It carries no crash signal, and so earlyEndBy() puts it down to the board.
PowerUpReport powerUpReportOfProcess(const json &j)
{
    try {
        return powerUpReportFromJson(j);
    } catch (const fields::Refused &e) {
        PowerUpReport crashed;
        crashed.crashed = std::string("its report does not read: ") + e.what();
        return crashed;
    }
}

// Says in words why a power-up stopped before its time. Callers take an empty text to mean that it
// did not stop early. The crash is looked at first, since a crashed power-up's report may have no
// other key, its end included.
std::string earlyEnd(const PowerUpReport &report)
{
    if (report.crashed) {
        return "the power-up crashed: " + *report.crashed;
    }
    const auto message = withoutNewline(report.message);
    if (report.end == "aborted") {
        return message;
    }
    if (report.end == "stalled") {
        return "the firmware spun without a platform call" + (message.empty() ? "" : ": " + message);
    }
    if (report.end == "returned") {
        return "main returned";
    }
    if (report.end == "crashed") {
        return message.empty() ? std::string("the image crashed") : message;
    }
    // Ends not named above, "idle" and "interrupted" among them, do not count as early.
    return {};
}

// Narrows down who ended the power-up, from the surest sign to the least sure. With cpu "host", a
// crash by SIGSEGV gives "firmware or board", with "m4" it gives "board", and a crash by SIGKILL
// gives "outside". earlyEndVerdict() compares these exact words, and summaryFromJson() checks them
// against kEarlyEndBy.
std::string earlyEndBy(const PowerUpReport &report, const std::string &cpu)
{
    if (earlyEnd(report).empty()) {
        return {};
    }
    // The report itself came back and gives an end such as "aborted" or "stalled", so the process
    // outlived the firmware's stop.
    if (!report.crashed) {
        return "firmware";
    }
    if (!report.crashSignal) {
        return "board";
    }
    // Signals a process commonly brings on itself by a fault or an abort. A crash by one not
    // listed here is taken as sent from elsewhere.
    static constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
    if (std::find(std::begin(kFaultSignals), std::end(kFaultSignals), *report.crashSignal) ==
        std::end(kFaultSignals)) {
        return "outside";
    }
    // An m4 image that crashes is reported as the end "crashed", which has already returned
    // "firmware" above. A fault of the process itself is then the board's. On the host, both run
    // in that process and cannot be told apart.
    return cpu == "m4" ? "board" : "firmware or board";
}

// ---- the run ----------------------------------------------------------------------------

RunSummary summarise(const RunFacts &facts, const std::vector<PowerUpReport> &reports)
{
    // The reports must come in run order: the first early end is the one kept, the last report
    // decides the run's length, and the ledger numbers its shots through the records as they come.
    RunSummary s;
    ShotCounts shots;
    std::vector<ReceivedFile> transfers;
    std::map<std::string, std::uint64_t> frames;
    std::vector<std::string> notSimulated;
    std::vector<ledger::PowerUpRecord> records;
    std::optional<ImageFigures> image;
    double virtualSeconds = facts.duration;

    for (const auto &r : reports) {
        const std::string early = earlyEnd(r);
        // Only the first early end is kept, together with whose doing it was, so that the two
        // always speak of the same power-up.
        if (!early.empty() && !s.aborted) {
            s.aborted = early;
            s.abortedBy = earlyEndBy(r, facts.cpu);
        }
        // A crashed report may have an empty end, so the word is put in here.
        s.powerUps.push_back(
            {r.index, r.startedAt, r.endedAt, r.crashed ? std::string("crashed") : r.end, r.signal});
        if (r.shots) {
            shots.started += r.shots->started;
            shots.completed += r.shots->completed;
            shots.timedOut += r.shots->timedOut;
            shots.test += r.shots->test;
        }
        transfers.insert(transfers.end(), r.transfers.begin(), r.transfers.end());
        for (const auto &[kind, count] : r.frames) {
            frames[kind] += count;
        }
        // The list stops at kSummaryConsoleLines, but the count goes on: consoleLines may be
        // larger than the number of lines kept. Faults are treated the same way below.
        for (const auto &line : r.console) {
            if (s.console.size() < kSummaryConsoleLines) {
                s.console.push_back(line);
            }
        }
        s.consoleLines += r.consoleLines;
        for (const auto &f : r.faults) {
            if (s.faults.size() < board::drivers::Faults::kKept) {
                s.faults.push_back(f);
            }
        }
        s.faultCount += r.faultCount;
        if (r.record) {
            records.push_back(*r.record);
        }
        if (r.image) {
            // The totals come into being with the first report that has figures. A run in which
            // none has them leaves image empty, and its summary gets no "m4" key.
            ImageFigures &all = image ? *image : image.emplace();
            all.instructions += r.image->instructions;
            all.cycles += r.image->cycles;
            all.skippedIterations += r.image->skippedIterations;
            for (const auto &st : r.image->stacks) {
                // Stacks are matched by name. Unlike the instruction counts their use is not added
                // up, it is the peak over the power-ups: 300 bytes in one and 450 in the next give
                // 450. The size is the latest one seen.
                auto it = std::find_if(all.stacks.begin(), all.stacks.end(),
                                       [&st](const ImageFigures::Stack &a) { return a.name == st.name; });
                if (it == all.stacks.end()) {
                    all.stacks.push_back(st);
                } else {
                    it->size = st.size;
                    it->used = std::max(it->used, st.used);
                }
            }
        }
        // Keeps each entry once, in the order of first appearance.
        for (const auto &k : r.notSimulated) {
            if (std::find(notSimulated.begin(), notSimulated.end(), k) == notSimulated.end()) {
                notSimulated.push_back(k);
            }
        }
    }
    if (!facts.stoppedBy.empty() && reports.empty()) {
        virtualSeconds = 0;  // stopped before the power came on
    } else if (!reports.empty()) {
        // The length stays the run's full duration unless the last power-up ended ahead of its
        // limit or the run was stopped. A last power-up that goes idle at 604 s of a 3600 s run
        // gives 604. Its end alone would not do for every run, as a power cycle may leave the
        // power off until the run is over.
        const auto &last = reports.back();
        if (!earlyEnd(last).empty() || last.end == "idle" || last.end == "interrupted" ||
            !facts.stoppedBy.empty()) {
            virtualSeconds = last.endedAt;
        }
    }

    // The kinds in the order of a shot's road, the rest (unknown frames) after them.
    s.frames.emplace();
    for (const auto &k : board::trace::kFrameKinds) {
        if (k.kind == board::trace::FrameKind::unknown) {
            continue;
        }
        const std::string kind(k.name);
        // A known kind that was not seen is listed with 0.
        s.frames->emplace_back(kind, frames.count(kind) != 0 ? frames[kind] : 0);
        // Taking the kind out leaves just the ones not listed yet for the loop below, so no kind
        // appears twice.
        frames.erase(kind);
    }
    for (const auto &[kind, count] : frames) {
        s.frames->emplace_back(kind, count);
    }

    s.build = facts.build;
    s.cpu = facts.cpu;
    s.image = image;
    s.virtualSeconds = virtualSeconds;
    s.shots = shots;
    s.transfers = std::move(transfers);
    if (!facts.stoppedBy.empty()) {
        s.interrupted = facts.stoppedBy;
    }
    // Says that the log was looked for, whatever came of it. With no row count it means the log
    // could not be read, while a summary read without the key leaves this false.
    s.shotLogKnown = true;
    auto [rows, unreadable] = shotLogRows(facts.card);
    s.shotLogRows = rows;
    if (!unreadable.empty()) {
        s.shotLogUnreadable = unreadable;
    }
    s.notSimulated = std::move(notSimulated);
    // Made absolute against the current directory, so the path still names the card when the
    // summary is read from another one. Symbolic links are not resolved.
    s.card = std::filesystem::absolute(facts.card).lexically_normal().string();
    s.ledger = ledger::compute(records);
    return s;
}

// Parts that are not known are written as zeroes or empty lists, so a summary read with parts
// missing and written again no longer shows that they were missing.
ojson toJson(const RunSummary &s)
{
    ojson j;
    j["build"] = s.build;
    j["cpu"] = s.cpu;
    j["virtual_seconds"] = s.virtualSeconds;
    j["aborted"] = orNull(s.aborted);
    if (s.abortedBy) {
        j["aborted_by"] = *s.abortedBy;
    }
    j["shots"] = toJson(s.shots.value_or(ShotCounts{}));
    ojson transfers = ojson::array();
    for (const auto &t : s.transfers.value_or(std::vector<ReceivedFile>{})) {
        transfers.push_back(toJson(t));
    }
    j["transfers"] = transfers;
    j["frames"] = countsJson(s.frames.value_or(std::vector<std::pair<std::string, std::uint64_t>>{}));
    j["interrupted"] = orNull(s.interrupted);
    j["console"] = consoleJson(s.console);
    j["console_lines"] = s.consoleLines;
    // The key is written even without a count, as null, because its presence is what sets
    // shotLogKnown on reading.
    j["shot_log_rows"] = orNull(s.shotLogRows);
    if (s.shotLogUnreadable) {
        j["shot_log_unreadable"] = *s.shotLogUnreadable;
    }
    ojson powerUps = ojson::array();
    for (const auto &p : s.powerUps) {
        ojson o;
        o["index"] = p.index;
        o["start"] = p.start;
        o["end"] = p.end;
        o["ended"] = p.ended;
        if (p.signal) {
            o["signal"] = *p.signal;
        }
        powerUps.push_back(o);
    }
    j["power_ups"] = powerUps;
    j["faults"] = faultsJson(s.faults);
    j["fault_count"] = s.faultCount;
    j["not_simulated"] = s.notSimulated.value_or(std::vector<std::string>{});
    j["card"] = s.card;
    const ledger::Ledger none;
    const ledger::Ledger &entries = s.ledger ? *s.ledger : none;
    j["ledger"] = ledger::toJson(entries);
    // The counts and the delivery figures are worked out from the entries on each write, so they
    // agree with the ledger they stand beside.
    j["ledger_counts"] = ledger::toJson(ledger::counts(entries));
    j["reached_counts"] = ledger::toJson(ledger::reachedCounts(entries));
    j["delivery"] = ledger::toJson(ledger::delivery(entries));
    j["outputs"] = s.outputs;
    j["output_error"] = orNull(s.outputError);
    if (s.image) {
        j["m4"] = imageJson(*s.image);
    }
    return j;
}

// Every key the simulator writes is read, each of its own type; "build" and "virtual_seconds"
// must be there. A part that is absent (or null) is not known, as in the explorer's replay.
RunSummary summaryFromJson(const ojson &j)
{
    const std::string top;
    fields::object(j, top);
    RunSummary s;
    s.build = need<std::string>(j, "build", top);
    s.cpu = orElse<std::string>(j, "cpu", top, "host");
    if (const auto *image = fields::present(j, "m4")) {
        s.image = imageFromJson(*image, "m4");
    }
    s.virtualSeconds = need<double>(j, "virtual_seconds", top);
    s.aborted = optional<std::string>(j, "aborted", top);
    if (const auto by = optional<std::string>(j, "aborted_by", top)) {
        // The word is checked here because earlyEndVerdict() words anything it does not know as
        // the firmware's doing.
        s.abortedBy = fields::oneOf(*by, kEarlyEndBy, "aborted_by");
    }
    if (const auto *shots = fields::present(j, "shots")) {
        s.shots = shotCountsFromJson(*shots, "shots");
    }
    if (const auto *transfers = fields::present(j, "transfers")) {
        s.transfers = transfersFromJson(*transfers, "transfers");
    }
    if (const auto *frames = fields::present(j, "frames")) {
        s.frames = countsFromJson(*frames, "frames");  // in the order summary.json has them
    }
    s.interrupted = optional<std::string>(j, "interrupted", top);
    // An unknown name has number 0, which would give judge() a status of exactly kExitSignalBase,
    // and result() calls a status interrupted only above that.
    if (const auto interrupted = s.interrupted; interrupted && signalNumber(*interrupted) == 0) {
        // The name is quoted as JSON with bad UTF-8 replaced, since a strict dump would throw an
        // error of its own in place of this refusal.
        fields::refuse("interrupted",
                       "must name a stop signal (SIGINT, SIGTERM, SIGHUP, SIGPIPE), not " +
                           ojson(*interrupted).dump(-1, ' ', false, ojson::error_handler_t::replace));
    }
    s.console = consoleFromJson(fields::listOrEmpty(j, "console", top), "console");
    s.consoleLines = orElse<std::uint64_t>(j, "console_lines", top, 0);
    // Tests for the key alone: a null still counts as known, with no number of rows to give.
    s.shotLogKnown = j.contains("shot_log_rows");
    s.shotLogRows = optional<std::uint64_t>(j, "shot_log_rows", top);
    s.shotLogUnreadable = optional<std::string>(j, "shot_log_unreadable", top);
    const auto &powerUps = fields::listOrEmpty(j, "power_ups", top);
    for (std::size_t i = 0; i < powerUps.size(); ++i) {
        const std::string at = fields::at("power_ups", i);
        const auto &p = fields::object(powerUps[i], at);
        s.powerUps.push_back({need<int>(p, "index", at), need<double>(p, "start", at),
                              need<double>(p, "end", at), need<std::string>(p, "ended", at),
                              optional<std::string>(p, "signal", at)});
    }
    s.faults = faultsFromJson(fields::listOrEmpty(j, "faults", top), "faults");
    // Without a total, the faults that are listed are taken to be all of them.
    s.faultCount = orElse<std::uint64_t>(j, "fault_count", top, s.faults.size());
    s.notSimulated = optional<std::vector<std::string>>(j, "not_simulated", top);
    s.card = orElse<std::string>(j, "card", top, {});
    if (const auto *entries = fields::present(j, "ledger")) {
        // The ledger's reader takes plain json, so the entries are converted first. Their keys
        // lose their order, which does not matter as they are looked up by name.
        s.ledger = ledger::ledgerFromJson(json(*entries), "ledger");
    }
    s.outputs = orElse<std::vector<std::string>>(j, "outputs", top, {});
    s.outputError = optional<std::string>(j, "output_error", top);
    return s;
}

// ---- the judge --------------------------------------------------------------------------

std::string Verdict::result() const
{
    // Judges by ranges: kExitSignalBase + 2 for SIGINT is "interrupted". The statuses for failure
    // and wrong usage must therefore not lie above kExitSignalBase.
    return status == kExitOk ? "ok" : status > kExitSignalBase ? "interrupted" : "FAILED";
}

// A verdict is put together from the exit status, the reason and the line to show, in that order.
// Words other than the three tested here get the firmware's wording.
Verdict earlyEndVerdict(const std::string &aborted, const std::string &by)
{
    // Worded as whose doing it was, as far as the run can tell (earlyEndBy).
    if (by == "board") {
        return {kExitFailed, "the host board failed, not the firmware: " + aborted,
                "FAILED: the host board failed: " + aborted};
    }
    if (by == "outside") {
        return {kExitFailed, "the power-up was killed from outside the firmware and the board: " + aborted,
                "FAILED: killed from outside: " + aborted};
    }
    if (by == "firmware or board") {
        return {kExitFailed,
                "the firmware or the host board crashed (they share the power-up's process): " + aborted,
                "FAILED: the firmware or the host board failed: " + aborted};
    }
    return {kExitFailed, "the firmware stopped early: " + aborted,
            "FAILED: the firmware stopped early: " + aborted};
}

// The first finding decides, so the order of the checks is the order of weight: a stop signal, an
// output error, an early end, a file that differs, driver misuse, a lost shot. What a cut-short
// run left undone is thus not held against the firmware.
Verdict judge(const RunSummary &s)
{
    if (s.interrupted) {
        char at[64];
        std::snprintf(at, sizeof at, " at %.3f s", s.virtualSeconds);
        // The status tells which signal it was: SIGTERM, number 15, gives kExitSignalBase + 15.
        return {kExitSignalBase + signalNumber(*s.interrupted),
                "stopped by " + *s.interrupted + ", as a power cut at that instant would stop it",
                "interrupted by " + *s.interrupted + at + ": the power went as at a power cut"};
    }
    if (s.outputError) {
        return {kExitFailed, *s.outputError, "FAILED: " + *s.outputError};
    }
    if (s.aborted) {
        return earlyEndVerdict(*s.aborted, s.abortedBy.value_or("firmware"));
    }
    for (const auto &t : s.transfers.value_or(std::vector<ReceivedFile>{})) {
        // A transfer that broke off is passed over, as part of a file cannot be expected to match
        // the card.
        if (t.complete && !t.matchesCard) {
            return {kExitFailed, t.file + " reached the radio whole but differs from the card", "FAILED"};
        }
    }
    // Either sign is enough, because a summary that was read may have a count and no list; the
    // reason then shows "?". The count includes the fault that is named, so 3 faults read as the
    // first "(and 2 more)".
    if (s.faultCount > 0 || !s.faults.empty()) {
        std::string reason =
            "driver misuse: " + (s.faults.empty() ? std::string("?") : s.faults.front().what);
        if (s.faultCount > 1) {
            reason += " (and " + std::to_string(s.faultCount - 1) + " more)";
        }
        return {kExitFailed, reason, "FAILED"};
    }
    // Without a ledger there is nothing to say about shots, and the closing reason leaves out that
    // every shot is accounted for.
    if (s.ledger) {
        const std::vector<ledger::Entry> lost = ledger::lost(*s.ledger);
        if (!lost.empty()) {
            return {
                kExitFailed, "shot " + std::to_string(lost.front().shot) + " was lost: " + lost.front().why,
                "FAILED: " + std::to_string(lost.size()) + (lost.size() == 1 ? " shot" : " shots") + " lost"};
        }
    }
    // "ok" is never to be read as "all delivered": a run whose shots did not all reach the radio
    // whole says so first.
    const ledger::Delivery d = s.ledger ? ledger::delivery(*s.ledger) : ledger::Delivery{};
    if (d.never > 0) {
        const std::string reason =
            "no shot lost by the firmware; " + std::to_string(d.never) +
            " never reached the radio whole, each for a reason outside it (the ledger says which)";
        return {kExitOk, reason, "ok: " + reason};
    }
    return {kExitOk,
            std::string("the run ended normally, every file the radio received whole matched the card, no "
                        "driver misuse") +
                (s.ledger ? ", every shot accounted for" : ""),
            "ok"};
}

Verdict refused(const std::string &why)
{
    return {kExitUsage, why};
}

// Seconds from the last sign of activity to the end of the power-up. With a console line at 10 s,
// a card access at 12.5 s and the end at 20 s, it gives 7.5. A power-up that showed nothing counts
// as quiet for its whole length.
double quietAtEnd(const ledger::PowerUpRecord &r)
{
    double last = r.start;
    for (const auto &l : r.console) {
        last = std::max(last, l.t);
    }
    for (const auto &f : r.frames) {
        last = std::max(last, f.t);
    }
    for (const auto &t : r.transfers) {
        last = std::max(last, t.ended);
    }
    // Accesses are in nanoseconds and the rest in seconds, hence the division. Looking at the last
    // one alone relies on the list being in time order.
    if (!r.cardAccesses.empty()) {
        last = std::max(
            last, static_cast<double>(r.cardAccesses.back()) / static_cast<double>(board::costs::kSecond));
    }
    return r.end - last;
}

// Gathers everything that went wrong in a power-up, where judge() stops at the first finding. An
// empty list means that none of these checks failed.
std::vector<std::string> failures(const PowerUpFacts &facts)
{
    using board::kernel::EndReason;
    std::vector<std::string> v;
    bool stopped = false;  // the firmware is not running any more: its tasks cannot wait
    switch (facts.end) {
        case EndReason::timeLimit:
        // The firmware was still in order at these ends, so the check of the radio task below
        // applies.
        case EndReason::idle:
            break;
        case EndReason::aborted:
            stopped = true;
            v.push_back("the firmware aborted: " + (!facts.message.empty() && facts.message.back() == '\n'
                                                        ? facts.message.substr(0, facts.message.size() - 1)
                                                        : facts.message));
            break;
        case EndReason::powerCut:
            // Set even when the cut was expected: a firmware without power has no task that could
            // be back at its wait.
            stopped = true;
            if (!facts.powerCutsExpected) {
                v.push_back("the power was cut");
            }
            break;
        default:
            stopped = true;
            v.push_back(std::string("the run ended ") + board::kernel::toString(facts.end) +
                        (facts.message.empty() ? "" : ": " + facts.message));
            break;
    }
    for (const auto &fault : facts.faults) {
        v.push_back("driver misuse: " + fault);
    }
    // A shot on its way to the radio is a good reason for the radio task to be busy when time runs
    // out.
    const bool underWay = std::any_of(facts.ledger.begin(), facts.ledger.end(),
                                      [](const ledger::Entry &e) { return e.verdict == "under-way"; });
    // After recent activity the task may just be finishing its work, so it is held to its wait
    // only after kSettleSeconds of quiet. When the quiet time is not given, the power-up is taken
    // as settled.
    const bool settled = !facts.quietFor || *facts.quietFor >= kSettleSeconds;
    if (!stopped && !facts.radioTaskWaiting && !underWay && !facts.linkOpenAtEnd && settled) {
        v.push_back("the radio task is not back at its wait on the pulser event");
    }
    for (const auto &shot : ledger::lost(facts.ledger)) {
        // A shot that wrote no file is named by its number alone.
        const std::string name = shot.file ? " (" + shot.file->name + ")" : std::string();
        v.push_back("shot " + std::to_string(shot.shot) + name + " lost: " + shot.why);
    }
    return v;
}

}  // namespace world::run
