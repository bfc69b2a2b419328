#include "sim/summary.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>
#include <utility>

#include "board/devices/sdcard.hpp"
#include "board/drivers/faults.hpp"
#include "board/fat/volume.hpp"
#include "board/trace/framelog.hpp"
#include "world/ledger.hpp"
#include "sim/options.hpp"

namespace sim {

namespace ledger = world::ledger;

namespace {

// The shot log: a 43-byte header, then one 48-byte row per shot file chosen.
constexpr std::uint32_t kShotLogHeader = 43;
constexpr std::uint32_t kShotLogRow = 48;

// The rows of the shot log on the card at the end, or null and why they cannot be counted.
std::pair<nlohmann::json, std::string> shotLogRows(const std::filesystem::path &card)
{
    try {
        board::devices::SdCard device(card);
        board::fat::Volume volume(device.direct());
        const FRESULT mounted = volume.mount();
        if (mounted != FR_OK) {
            return {nullptr, "the card holds no readable FAT volume any more (FatFs result " +
                                 std::to_string(static_cast<int>(mounted)) + ")"};
        }
        auto log = volume.stat("/SHLOG.TXT");
        if (log.code == FR_NO_FILE) {
            return {0, {}};
        }
        if (!log.ok()) {
            return {nullptr,
                    "the card's volume mounts, but SHLOG.txt cannot be looked up on it (FatFs result " +
                        std::to_string(static_cast<int>(log.code)) + ")"};
        }
        return {log.value.size < kShotLogHeader ? 0 : (log.value.size - kShotLogHeader) / kShotLogRow, {}};
    } catch (const std::system_error &e) {
        return {nullptr, "the card image cannot be opened: " + e.code().message()};
    }
}

std::string withoutNewline(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// Why a power-up ended early, or empty when it ran its window (or until nothing could happen).
std::string earlyEnd(const nlohmann::json &report)
{
    if (report.contains("crashed")) {
        return "the power-up crashed: " + report["crashed"].get<std::string>();
    }
    const auto end = report.value("end", std::string());
    const auto message = withoutNewline(report.value("message", std::string()));
    if (end == "aborted") {
        return message;
    }
    if (end == "stalled") {
        return "the firmware spun without a platform call" + (message.empty() ? "" : ": " + message);
    }
    if (end == "returned") {
        return "main returned";
    }
    return {};
}

std::string seconds(double s)
{
    char text[64];
    if (s >= 86400 && static_cast<long long>(s) % 86400 == 0) {
        long long days = static_cast<long long>(s) / 86400;
        std::snprintf(text, sizeof text, "%lld virtual day%s", days, days == 1 ? "" : "s");
    } else if (s >= 3600) {
        std::snprintf(text, sizeof text, "%.0f virtual seconds (%.1f h)", s, s / 3600);
    } else {
        std::snprintf(text, sizeof text, "%g virtual seconds", s);
    }
    return text;
}

}  // namespace

Summary summarise(const RunFacts &facts, const std::vector<nlohmann::json> &reports)
{
    Summary summary;
    auto &j = summary.json;
    nlohmann::json aborted = nullptr;
    std::uint64_t started = 0, completed = 0, timedOut = 0, test = 0;
    nlohmann::ordered_json transfers = nlohmann::ordered_json::array();
    std::map<std::string, std::uint64_t> frames;
    nlohmann::json console = nlohmann::json::array();
    nlohmann::json faults = nlohmann::json::array();
    nlohmann::ordered_json powerUps = nlohmann::ordered_json::array();
    std::vector<std::string> notSimulated;
    std::vector<ledger::PowerUpRecord> records;
    std::uint64_t consoleLines = 0;
    std::uint64_t faultCount = 0;
    double virtualSeconds = facts.duration;

    for (const auto &r : reports) {
        const std::string early = earlyEnd(r);
        if (!early.empty() && aborted.is_null()) {
            aborted = early;
        }
        nlohmann::ordered_json p;
        p["index"] = r.value("index", 0);
        p["start"] = r.value("started_at", 0.0);
        p["end"] = r.value("ended_at", 0.0);
        p["ended"] = r.contains("crashed") ? std::string("crashed") : r.value("end", std::string());
        if (r.contains("signal")) {
            p["signal"] = r["signal"];
        }
        powerUps.push_back(p);
        if (r.contains("shots")) {
            const auto &s = r["shots"];
            started += s.value("started", std::uint64_t{0});
            completed += s.value("completed", std::uint64_t{0});
            timedOut += s.value("timed_out", std::uint64_t{0});
            test += s.value("test", std::uint64_t{0});
        }
        for (const auto &t : r.value("transfers", nlohmann::json::array())) {
            nlohmann::ordered_json o;
            for (const char *key : {"file", "bytes", "complete", "matches_card", "received_as", "power_up"}) {
                if (t.contains(key)) {
                    o[key] = t[key];
                }
            }
            transfers.push_back(o);
        }
        if (r.contains("frames")) {
            for (const auto &[kind, count] : r["frames"].items()) {
                frames[kind] += count.get<std::uint64_t>();
            }
        }
        for (const auto &line : r.value("console", nlohmann::json::array())) {
            if (console.size() < kSummaryConsoleLines) {
                console.push_back(line);
            }
        }
        consoleLines += r.value("console_lines", std::uint64_t{0});
        for (const auto &f : r.value("faults", nlohmann::json::array())) {
            if (faults.size() < board::drivers::Faults::kKept) {
                faults.push_back(f);
            }
        }
        faultCount += r.value("fault_count", std::uint64_t{0});
        if (r.contains("ledger_record")) {
            records.push_back(ledger::recordFromJson(r["ledger_record"]));
        }
        for (const auto &key : r.value("not_simulated", nlohmann::json::array())) {
            const auto k = key.get<std::string>();
            if (std::find(notSimulated.begin(), notSimulated.end(), k) == notSimulated.end()) {
                notSimulated.push_back(k);
            }
        }
    }
    if (!facts.stoppedBy.empty() && reports.empty()) {
        virtualSeconds = 0;  // stopped before the power came on
    } else if (!reports.empty()) {
        const auto &last = reports.back();
        const auto end = last.value("end", std::string());
        if (!earlyEnd(last).empty() || end == "idle" || end == "interrupted" || !facts.stoppedBy.empty()) {
            virtualSeconds = last.value("ended_at", facts.duration);
        }
    }

    nlohmann::ordered_json frameCounts = nlohmann::ordered_json::object();
    // The kinds in the order of a shot's road, the rest (unknown frames) after them.
    for (const auto &k : board::trace::kFrameKinds) {
        if (k.kind == board::trace::FrameKind::unknown) {
            continue;
        }
        const std::string kind(k.name);
        frameCounts[kind] = frames.count(kind) != 0 ? frames[kind] : 0;
        frames.erase(kind);
    }
    for (const auto &[kind, count] : frames) {
        frameCounts[kind] = count;
    }

    j["build"] = facts.build;
    j["cpu"] = facts.cpu;
    j["virtual_seconds"] = virtualSeconds;
    j["aborted"] = aborted;
    j["shots"] = {{"started", started}, {"completed", completed}, {"timed_out", timedOut}, {"test", test}};
    j["transfers"] = transfers;
    j["frames"] = frameCounts;
    j["interrupted"] =
        facts.stoppedBy.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(facts.stoppedBy);
    j["console"] = console;
    j["console_lines"] = consoleLines;
    const auto [rows, unreadable] = shotLogRows(facts.card);
    j["shot_log_rows"] = rows;
    if (!unreadable.empty()) {
        j["shot_log_unreadable"] = unreadable;
    }
    j["power_ups"] = powerUps;
    j["faults"] = faults;
    j["fault_count"] = faultCount;
    j["not_simulated"] = notSimulated;
    j["card"] = std::filesystem::absolute(facts.card).lexically_normal().string();
    j["ledger"] = ledger::compute(records);
    j["ledger_counts"] = ledger::counts(j["ledger"]);
    // The image's own figures (--cpu m4): instructions, cycles, the deepest use of each stack.
    nlohmann::ordered_json m4 = nlohmann::ordered_json::object();
    for (const auto &r : reports) {
        if (!r.contains("m4")) {
            continue;
        }
        const auto &e = r["m4"];
        for (const char *key : {"instructions", "cycles", "skipped_iterations"}) {
            m4[key] = m4.value(key, std::uint64_t{0}) + e.value(key, std::uint64_t{0});
        }
        for (const auto &stack : e["stacks"]) {
            const std::string name = stack["name"];
            auto &into = m4["stacks"][name];
            const std::uint64_t before = into.is_object() ? into["used"].get<std::uint64_t>() : 0;
            into["size"] = stack["size"];
            into["used"] = std::max(before, stack["used"].get<std::uint64_t>());
        }
    }
    if (!m4.empty()) {
        j["m4"] = m4;
    }

    bool mismatch = false;
    for (const auto &t : transfers) {
        if (t.value("complete", false) && !t.value("matches_card", false)) {
            mismatch = true;
        }
    }
    const bool lost = j["ledger_counts"]["lost"].get<std::uint64_t>() > 0;
    summary.exitStatus = (!aborted.is_null() || mismatch || faultCount > 0 || lost) ? kExitFailed : kExitOk;
    return summary;
}

void printSummary(const Summary &summary, const RunFacts &facts, double hostSeconds)
{
    const auto &j = summary.json;
    std::printf("\nshotlink-sim: %s build%s, %s in %.1f s\n", facts.build.c_str(),
                facts.cpu == "m4" ? " (its Cortex-M4F image)" : "",
                seconds(j["virtual_seconds"].get<double>()).c_str(), hostSeconds);

    const auto &s = j["shots"];
    std::printf("  shots      %llu started, %llu completed, %llu timed out, %llu test\n",
                static_cast<unsigned long long>(s["started"].get<std::uint64_t>()),
                static_cast<unsigned long long>(s["completed"].get<std::uint64_t>()),
                static_cast<unsigned long long>(s["timed_out"].get<std::uint64_t>()),
                static_cast<unsigned long long>(s["test"].get<std::uint64_t>()));

    std::uint64_t complete = 0, matching = 0, bytes = 0;
    for (const auto &t : j["transfers"]) {
        if (t.value("complete", false)) {
            ++complete;
            bytes += t.value("bytes", std::uint64_t{0});
            if (t.value("matches_card", false)) {
                ++matching;
            }
        }
    }
    const std::size_t transfers = j["transfers"].size();
    if (transfers == 0) {
        std::printf("  transfers  none\n");
    } else {
        std::string matched = "none delivered whole";
        if (complete > 0) {
            matched = matching == complete ? (complete == 1 ? "it matches the card" : "each matches the card")
                                           : std::to_string(complete - matching) + " DO NOT match the card";
        }
        std::printf("  transfers  %llu of %zu complete, %s, %llu bytes delivered\n",
                    static_cast<unsigned long long>(complete), transfers, matched.c_str(),
                    static_cast<unsigned long long>(bytes));
    }

    std::string frames;
    for (const auto &[kind, count] : j["frames"].items()) {
        if (count.get<std::uint64_t>() == 0) {
            continue;
        }
        frames += (frames.empty() ? "" : ", ") + std::to_string(count.get<std::uint64_t>()) + " " + kind;
    }
    std::printf("  frames     %s\n", frames.empty() ? "none" : frames.c_str());

    if (j["shot_log_rows"].is_null()) {
        std::printf("  shot log   unreadable: %s\n",
                    j.value("shot_log_unreadable", std::string("?")).c_str());
    } else {
        std::printf("  shot log   %llu row%s in SHLOG.txt\n",
                    static_cast<unsigned long long>(j["shot_log_rows"].get<std::uint64_t>()),
                    j["shot_log_rows"].get<std::uint64_t>() == 1 ? "" : "s");
    }
    if (j["power_ups"].size() > 1) {
        std::printf("  power-ups  %zu\n", j["power_ups"].size());
    }
    const auto faultCount = j["fault_count"].get<std::uint64_t>();
    if (faultCount == 0 || j["faults"].empty()) {
        std::printf("  misuse     none\n");
    } else {
        std::printf("  misuse     %llu driver fault%s, the first at %.6f s: %s\n",
                    static_cast<unsigned long long>(faultCount), faultCount == 1 ? "" : "s",
                    j["faults"][0]["t"].get<double>(), j["faults"][0]["what"].get<std::string>().c_str());
    }
    if (!j["not_simulated"].empty()) {
        std::string keys;
        for (const auto &k : j["not_simulated"]) {
            keys += (keys.empty() ? "" : ", ") + k.get<std::string>();
        }
        std::printf("  note       this board cannot act on %s yet; the run went on without it\n",
                    keys.c_str());
    }
    if (j["ledger"].empty()) {
        std::printf("  ledger     no shots\n");
    } else {
        const char *head = "  ledger     ";
        for (const auto &e : j["ledger"]) {
            std::printf("%s%s\n", head, ledger::line(e).c_str());
            head = "             ";
        }
        std::string counts;
        for (const auto &[verdict, count] : j["ledger_counts"].items()) {
            counts +=
                (counts.empty() ? "" : ", ") + std::to_string(count.get<std::uint64_t>()) + " " + verdict;
        }
        std::printf("%s%s\n", head, counts.c_str());
    }
    std::string files;
    for (const auto &name : j.value("outputs", nlohmann::ordered_json::array())) {
        files += (files.empty() ? "" : ", ") + name.get<std::string>();
    }
    std::printf("  output     %s/ (%s)\n", facts.out.string().c_str(),
                files.empty() ? "nothing" : files.c_str());
    std::printf("  card       %s\n", facts.card.string().c_str());
    const std::uint64_t lost = j["ledger_counts"]["lost"].get<std::uint64_t>();
    if (!j["interrupted"].is_null()) {
        std::printf("  result     interrupted by %s at %.3f s: the power went as at a power cut\n",
                    j["interrupted"].get<std::string>().c_str(), j["virtual_seconds"].get<double>());
    } else if (j.contains("output_error") && j["output_error"].is_string()) {
        std::printf("  result     FAILED: %s\n", j["output_error"].get<std::string>().c_str());
    } else if (j["aborted"].is_null() && lost > 0) {
        std::printf("  result     FAILED: %llu shot%s lost\n", static_cast<unsigned long long>(lost),
                    lost == 1 ? "" : "s");
    } else if (j["aborted"].is_null()) {
        std::printf("  result     %s\n", summary.exitStatus == kExitOk ? "ok" : "FAILED");
    } else {
        std::printf("  result     FAILED: %s\n", j["aborted"].get<std::string>().c_str());
    }
}

}  // namespace sim
