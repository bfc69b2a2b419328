#include "world/run.hpp"

#include <algorithm>
#include <csignal>
#include <map>
#include <system_error>

#include "board/devices/sdcard.hpp"
#include "board/drivers/faults.hpp"
#include "board/fat/volume.hpp"
#include "board/trace/framelog.hpp"
#include "world/card.hpp"

namespace world::run {

namespace {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr std::pair<const char *, int> kSignals[] = {
    {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGPIPE", SIGPIPE}};

template <typename T>
ojson orNull(const std::optional<T> &v)
{
    return v ? ojson(*v) : ojson(nullptr);
}

template <typename Json>
std::optional<std::string> stringOrNone(const Json &j, const char *key)
{
    if (j.contains(key) && j[key].is_string()) {
        return j[key].template get<std::string>();
    }
    return std::nullopt;
}

ojson toJson(const ShotCounts &s)
{
    return {{"started", s.started}, {"completed", s.completed}, {"timed_out", s.timedOut}, {"test", s.test}};
}

template <typename Json>
ShotCounts shotCountsFromJson(const Json &j)
{
    return {j.value("started", std::uint64_t{0}), j.value("completed", std::uint64_t{0}),
            j.value("timed_out", std::uint64_t{0}), j.value("test", std::uint64_t{0})};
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

template <typename Json>
ReceivedFile receivedFromJson(const Json &j)
{
    ReceivedFile t;
    t.file = j.value("file", std::string());
    t.bytes = j.value("bytes", std::uint64_t{0});
    t.complete = j.value("complete", false);
    t.matchesCard = j.value("matches_card", false);
    t.receivedAs = stringOrNone(j, "received_as");
    t.powerUp = j.value("power_up", 0);
    return t;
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
std::vector<ledger::ConsoleLine> consoleFromJson(const Json &j)
{
    std::vector<ledger::ConsoleLine> lines;
    for (const auto &l : j) {
        lines.push_back({l.value("t", 0.0), l.value("text", std::string())});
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
std::vector<Fault> faultsFromJson(const Json &j)
{
    std::vector<Fault> faults;
    for (const auto &f : j) {
        faults.push_back({f.value("t", 0.0), f.value("what", std::string("?"))});
    }
    return faults;
}

template <typename Counts>
ojson countsJson(const Counts &counts)
{
    ojson o = ojson::object();
    for (const auto &[k, n] : counts) {
        o[k] = n;
    }
    return o;
}

template <typename Json>
std::vector<std::pair<std::string, std::uint64_t>> countsFromJson(const Json &j)
{
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    for (const auto &[k, n] : j.items()) {
        counts.emplace_back(k, n.template get<std::uint64_t>());
    }
    return counts;
}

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
            const auto last = volume.read(path, log.value.size - 1, 1);
            if (!last.ok()) {
                return {std::nullopt, std::string(kShotLogName) + "'s entry says " +
                                          std::to_string(log.value.size) +
                                          " bytes, which its clusters do not hold (FatFs result " +
                                          std::to_string(static_cast<int>(last.code)) + ")"};
            }
        }
        const std::uint64_t header = kShotLogHeader.size();
        return {log.value.size < header ? 0 : (log.value.size - header) / kShotLogRow, {}};
    } catch (const std::system_error &e) {
        return {std::nullopt, "the card image cannot be opened: " + e.code().message()};
    }
}

}  // namespace

std::string signalName(int signal)
{
    for (const auto &[name, number] : kSignals) {
        if (number == signal) {
            return name;
        }
    }
    return "signal " + std::to_string(signal);
}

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

template <typename Json>
ImageFigures imageFromJson(const Json &j)
{
    ImageFigures f;
    f.instructions = j.value("instructions", std::uint64_t{0});
    f.cycles = j.value("cycles", std::uint64_t{0});
    f.skippedIterations = j.value("skipped_iterations", std::uint64_t{0});
    for (const auto &st : j.value("stacks", Json::array())) {
        f.stacks.push_back({st.value("name", std::string()), st.value("size", std::uint64_t{0}),
                            st.value("used", std::uint64_t{0})});
    }
    return f;
}

}  // namespace

ojson toJson(const PowerUpReport &r)
{
    ojson j;
    if (r.crashed) {
        j["crashed"] = *r.crashed;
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

PowerUpReport powerUpReportFromJson(const json &j)
{
    PowerUpReport r;
    r.crashed = stringOrNone(j, "crashed");
    r.index = j.value("index", 0);
    r.startedAt = j.value("started_at", 0.0);
    r.endedAt = j.value("ended_at", 0.0);
    r.end = j.value("end", std::string());
    r.message = j.value("message", std::string());
    r.signal = stringOrNone(j, "signal");
    r.console = consoleFromJson(j.value("console", json::array()));
    r.consoleLines = j.value("console_lines", std::uint64_t{0});
    r.frames = countsFromJson(j.value("frames", json::object()));
    r.faults = faultsFromJson(j.value("faults", json::array()));
    r.faultCount = j.value("fault_count", std::uint64_t{0});
    if (j.contains("shots")) {
        r.shots = shotCountsFromJson(j["shots"]);
    }
    for (const auto &t : j.value("transfers", json::array())) {
        r.transfers.push_back(receivedFromJson(t));
    }
    r.notSimulated = j.value("not_simulated", std::vector<std::string>{});
    if (j.contains("wire_windows")) {
        r.wireWindows = j["wire_windows"].get<std::uint64_t>();
    }
    if (j.contains("ledger_record")) {
        r.record = ledger::recordFromJson(j["ledger_record"]);
    }
    r.outputError = stringOrNone(j, "output_error");
    if (j.contains("m4") && j["m4"].is_object()) {
        r.image = imageFromJson(j["m4"]);
    }
    return r;
}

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
    return {};
}

// ---- the run ----------------------------------------------------------------------------

RunSummary summarise(const RunFacts &facts, const std::vector<PowerUpReport> &reports)
{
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
        if (!early.empty() && !s.aborted) {
            s.aborted = early;
        }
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
            ImageFigures &all = image ? *image : image.emplace();
            all.instructions += r.image->instructions;
            all.cycles += r.image->cycles;
            all.skippedIterations += r.image->skippedIterations;
            for (const auto &st : r.image->stacks) {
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
        for (const auto &k : r.notSimulated) {
            if (std::find(notSimulated.begin(), notSimulated.end(), k) == notSimulated.end()) {
                notSimulated.push_back(k);
            }
        }
    }
    if (!facts.stoppedBy.empty() && reports.empty()) {
        virtualSeconds = 0;  // stopped before the power came on
    } else if (!reports.empty()) {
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
        s.frames->emplace_back(kind, frames.count(kind) != 0 ? frames[kind] : 0);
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
    s.shotLogKnown = true;
    auto [rows, unreadable] = shotLogRows(facts.card);
    s.shotLogRows = rows;
    if (!unreadable.empty()) {
        s.shotLogUnreadable = unreadable;
    }
    s.notSimulated = std::move(notSimulated);
    s.card = std::filesystem::absolute(facts.card).lexically_normal().string();
    s.ledger = ledger::compute(records);
    return s;
}

ojson toJson(const RunSummary &s)
{
    ojson j;
    j["build"] = s.build;
    j["cpu"] = s.cpu;
    j["virtual_seconds"] = s.virtualSeconds;
    j["aborted"] = orNull(s.aborted);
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

RunSummary summaryFromJson(const ojson &j)
{
    RunSummary s;
    s.build = j.value("build", std::string("?"));
    s.cpu = j.value("cpu", std::string("host"));
    if (j.contains("m4") && j["m4"].is_object()) {
        s.image = imageFromJson(j["m4"]);
    }
    s.virtualSeconds = j.contains("virtual_seconds") && j["virtual_seconds"].is_number()
                           ? j["virtual_seconds"].get<double>()
                           : 0.0;
    s.aborted = stringOrNone(j, "aborted");
    if (j.contains("shots") && j["shots"].is_object()) {
        s.shots = shotCountsFromJson(j["shots"]);
    }
    if (j.contains("transfers") && j["transfers"].is_array()) {
        s.transfers.emplace();
        for (const auto &t : j["transfers"]) {
            s.transfers->push_back(receivedFromJson(t));
        }
    }
    if (j.contains("frames") && j["frames"].is_object()) {
        s.frames = countsFromJson(j["frames"]);  // in the order summary.json has them
    }
    s.interrupted = stringOrNone(j, "interrupted");
    if (j.contains("console") && j["console"].is_array()) {
        s.console = consoleFromJson(j["console"]);
    }
    s.consoleLines = j.value("console_lines", std::uint64_t{0});
    s.shotLogKnown = j.contains("shot_log_rows");
    if (s.shotLogKnown && j["shot_log_rows"].is_number()) {
        s.shotLogRows = j["shot_log_rows"].get<std::uint64_t>();
    }
    s.shotLogUnreadable = stringOrNone(j, "shot_log_unreadable");
    if (j.contains("power_ups") && j["power_ups"].is_array()) {
        for (const auto &p : j["power_ups"]) {
            s.powerUps.push_back({p.value("index", 0), p.value("start", 0.0), p.value("end", 0.0),
                                  p.value("ended", std::string()), stringOrNone(p, "signal")});
        }
    }
    if (j.contains("faults") && j["faults"].is_array()) {
        s.faults = faultsFromJson(j["faults"]);
        s.faultCount = j.value("fault_count", std::uint64_t{s.faults.size()});
    }
    if (j.contains("not_simulated") && j["not_simulated"].is_array()) {
        s.notSimulated = j["not_simulated"].get<std::vector<std::string>>();
    }
    s.card = j.value("card", std::string());
    if (j.contains("ledger") && j["ledger"].is_array()) {
        s.ledger = ledger::ledgerFromJson(j["ledger"]);
    }
    if (j.contains("outputs") && j["outputs"].is_array()) {
        s.outputs = j["outputs"].get<std::vector<std::string>>();
    }
    s.outputError = stringOrNone(j, "output_error");
    return s;
}

// ---- the judge --------------------------------------------------------------------------

std::string Verdict::result() const
{
    return status == kExitOk ? "ok" : status > kExitSignalBase ? "interrupted" : "FAILED";
}

Verdict judge(const RunSummary &s)
{
    if (s.interrupted) {
        return {kExitSignalBase + signalNumber(*s.interrupted),
                "stopped by " + *s.interrupted + ", as a power cut at that instant would stop it"};
    }
    if (s.outputError) {
        return {kExitFailed, *s.outputError};
    }
    if (s.aborted) {
        return {kExitFailed, "the firmware stopped early: " + *s.aborted};
    }
    for (const auto &t : s.transfers.value_or(std::vector<ReceivedFile>{})) {
        if (t.complete && !t.matchesCard) {
            return {kExitFailed, t.file + " reached the radio whole but differs from the card"};
        }
    }
    if (s.faultCount > 0 || !s.faults.empty()) {
        std::string reason =
            "driver misuse: " + (s.faults.empty() ? std::string("?") : s.faults.front().what);
        if (s.faultCount > 1) {
            reason += " (and " + std::to_string(s.faultCount - 1) + " more)";
        }
        return {kExitFailed, reason};
    }
    if (s.ledger) {
        for (const auto &e : *s.ledger) {
            if (e.verdict == "lost") {
                return {kExitFailed, "shot " + std::to_string(e.shot) + " was lost: " + e.why};
            }
        }
    }
    // "ok" is never to be read as "all delivered": a run whose shots did not all reach the radio
    // whole says so first.
    const ledger::Delivery d = s.ledger ? ledger::delivery(*s.ledger) : ledger::Delivery{};
    if (d.never > 0) {
        return {kExitOk,
                "no shot lost by the firmware; " + std::to_string(d.never) +
                    " never reached the radio whole, each for a reason outside it (the ledger says which)"};
    }
    return {kExitOk,
            std::string("the run ended normally, every file the radio received whole matched the card, no "
                        "driver misuse") +
                (s.ledger ? ", every shot accounted for" : "")};
}

Verdict refused(const std::string &why)
{
    return {kExitUsage, why};
}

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
    if (!r.cardAccesses.empty()) {
        last = std::max(
            last, static_cast<double>(r.cardAccesses.back()) / static_cast<double>(board::costs::kSecond));
    }
    return r.end - last;
}

std::vector<std::string> failures(const PowerUpFacts &facts)
{
    using board::kernel::EndReason;
    std::vector<std::string> v;
    bool stopped = false;  // the firmware is not running any more: its tasks cannot wait
    switch (facts.end) {
        case EndReason::timeLimit:
        case EndReason::idle:
            break;
        case EndReason::aborted:
            stopped = true;
            v.push_back("the firmware aborted: " + (!facts.message.empty() && facts.message.back() == '\n'
                                                        ? facts.message.substr(0, facts.message.size() - 1)
                                                        : facts.message));
            break;
        case EndReason::powerCut:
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
    const bool underWay = std::any_of(facts.ledger.begin(), facts.ledger.end(),
                                      [](const ledger::Entry &e) { return e.verdict == "under-way"; });
    const bool settled = !facts.quietFor || *facts.quietFor >= kSettleSeconds;
    if (!stopped && !facts.radioTaskWaiting && !underWay && !facts.linkOpenAtEnd && settled) {
        v.push_back("the radio task is not back at its wait on the pulser event");
    }
    for (const auto &shot : ledger::lost(facts.ledger)) {
        const std::string name = shot.file ? " (" + shot.file->name + ")" : std::string();
        v.push_back("shot " + std::to_string(shot.shot) + name + " lost: " + shot.why);
    }
    return v;
}

}  // namespace world::run
