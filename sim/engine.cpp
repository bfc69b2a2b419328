#include "sim/engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/devices/sdcard.hpp"
#include "board/fat/volume.hpp"
#include "board/isolate.hpp"
#include "hosted/firmware.hpp"
#include "report/report.hpp"
#include "sim/powerup.hpp"
#include "sim/summary.hpp"
#include "world/card.hpp"
#include "world/plan.hpp"
#include "world/scenario.hpp"

namespace sim {

namespace fs = std::filesystem;
using world::Scenario;
using world::ScenarioError;

namespace {

constexpr const char *kProgram = "shotlink-sim";
constexpr double kMaxRunSeconds = 366 * 24 * 3600.0;
constexpr std::size_t kStitchBlock = std::size_t{4} << 20;  // bytes of a trace part read at once

// Files of ours in the output directory; a run clears them first, and nothing else there.
const char *const kOutputs[] = {"console.log", "frames.jsonl", "summary.json", "trace.vcd", "wires.jsonl", "report.html"};

int usage(const std::string &reason)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, reason.c_str());
    return kExitUsage;
}

struct Prepared {
    Scenario scenario;
    fs::path card;
    bool newCard = false;
};

// Everything that can make a run unusable is found before anything is written.
std::variant<Prepared, int> prepare(const Options &o)
{
    Prepared p;
    if (o.scenario) {
        std::ifstream in(*o.scenario, std::ios::binary);
        if (!in) {
            return usage("cannot read the scenario " + *o.scenario);
        }
        std::stringstream text;
        text << in.rdbuf();
        try {
            p.scenario = world::parseScenario(text.str(), *o.scenario);
        } catch (const ScenarioError &e) {
            return usage(e.what());
        }
    } else {
        p.scenario = world::defaultScenario();
    }
    if (o.duration) {
        if (*o.duration > kMaxRunSeconds) {
            return usage("--duration must be at most 31622400 seconds (a year)");
        }
        p.scenario.duration = *o.duration;
    }
    if (o.seed) {
        p.scenario.seed = *o.seed;
    }
    if (o.printScenario) {
        return p;
    }

    if (o.card) {
        p.card = *o.card;
        std::error_code ec;
        if (!fs::is_regular_file(p.card, ec)) {
            return usage("no card image at " + p.card.string());
        }
        try {
            board::devices::SdCard card(p.card);
            board::fat::Volume volume(card.direct());
            FRESULT mounted = volume.mount();
            if (mounted != FR_OK) {
                return usage(p.card.string() + " holds no FAT volume (raw, or in partition 1 of an MBR disk)");
            }
        } catch (const std::system_error &e) {
            return usage("cannot open the card image " + p.card.string() + " for reading and writing: " +
                         e.code().message());
        }
    } else {
        p.card = fs::path(o.out) / "card.img";
        p.newCard = true;
    }
    return p;
}

// The power-ups of the run, each with what it reads, writes and shows.
std::vector<PowerUpPlan> planPowerUps(const world::RunPlan &run, const Options &o, const fs::path &cardImage)
{
    PowerUpPlan base;
    base.run = &run;
    base.card = cardImage;
    base.out = o.out;
    base.runLength = run.length;
    base.echoConsole = !o.json && !o.quiet;
    base.narrate = base.echoConsole && o.verbose;
    base.progress = o.progress && ::isatty(STDERR_FILENO) == 1;
    base.wireLog = o.report;
    if (o.trace) {
        base.trace = std::make_pair(toNanos(o.traceFrom.value_or(0)),
                                    o.traceTo ? toNanos(*o.traceTo) : base.runLength);
    }
    std::vector<PowerUpPlan> plans;
    for (const auto &powerUp : run.powerUps) {
        PowerUpPlan p = base;
        static_cast<world::PowerUp &>(p) = powerUp;
        plans.push_back(std::move(p));
    }
    return plans;
}

void clearOutputs(const fs::path &out)
{
    std::error_code ec;
    for (const char *name : kOutputs) {
        fs::remove(out / name, ec);
    }
    fs::remove_all(out / "received", ec);
    for (const auto &entry : fs::directory_iterator(out, ec)) {
        const auto name = entry.path().filename().string();
        if (name.rfind(".trace-", 0) == 0) {
            fs::remove(entry.path(), ec);
        }
    }
    std::ofstream(out / "console.log", std::ios::trunc);
    std::ofstream(out / "frames.jsonl", std::ios::trunc);
}

// The changes of one trace part (what follows its header) onto trace.vcd, every time stamp
// moved on by offset. A traced day is hundreds of MiB, so this goes in large blocks rather than
// line by line through the streams, and a part that needs no move is copied as it is.
void appendChanges(std::istream &in, std::ostream &vcd, Nanos offset)
{
    if (in.peek() == std::char_traits<char>::eof()) {
        return;  // inserting an empty buffer would mark vcd failed
    }
    if (offset == 0) {
        vcd << in.rdbuf();
        return;
    }
    std::vector<char> block(kStitchBlock);
    std::string text;  // the block read, after what was left of a line cut by the last one
    std::string moved;
    moved.reserve(kStitchBlock + kStitchBlock / 8);
    const auto moveLine = [&moved, offset](const char *begin, const char *end) {
        Nanos stamp = 0;
        if (*begin != '#' || std::from_chars(begin + 1, end, stamp).ec != std::errc{}) {
            moved.append(begin, end);
            moved.push_back('\n');
            return;
        }
        char digits[24];
        const auto written = std::to_chars(digits, digits + sizeof digits, stamp + offset);
        moved.push_back('#');
        moved.append(digits, written.ptr);
        moved.push_back('\n');
    };
    for (;;) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) {
            break;
        }
        text.append(block.data(), got);
        std::size_t pos = 0;
        for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', pos)) {
            if (nl > pos) {
                moveLine(text.data() + pos, text.data() + nl);
            } else {
                moved.push_back('\n');
            }
            pos = nl + 1;
        }
        text.erase(0, pos);
        vcd.write(moved.data(), static_cast<std::streamsize>(moved.size()));
        moved.clear();
    }
    if (!text.empty()) {
        // A last line without its newline gets one, as every other line has.
        moveLine(text.data(), text.data() + text.size());
        vcd.write(moved.data(), static_cast<std::streamsize>(moved.size()));
    }
}

// trace.vcd from the parts the power-ups wrote: the first part's header, then every part's
// changes moved to run time.
void stitchTrace(const std::vector<PowerUpPlan> &plans, const fs::path &out)
{
    std::ofstream vcd(out / "trace.vcd", std::ios::binary | std::ios::trunc);
    bool header = false;
    for (const auto &plan : plans) {
        const fs::path part = traceSegment(plan);
        std::ifstream in(part, std::ios::binary);
        if (!in) {
            continue;
        }
        const Nanos offset = std::max(plan.trace->first, plan.start);
        std::string line;
        while (std::getline(in, line)) {
            if (!header) {
                vcd << line << '\n';
            }
            if (line == "$enddefinitions $end") {
                appendChanges(in, vcd, offset);
                break;
            }
        }
        header = true;
        in.close();
        std::error_code ec;
        fs::remove(part, ec);
    }
    if (!header) {
        // Nothing fell into the traced window: an empty trace says so rather than a stale one.
        std::error_code ec;
        vcd.close();
        fs::remove(out / "trace.vcd", ec);
    }
}

// The card out of the slot over the run, for the report: the world's, not a line of the board.
void writeCardRecords(const world::RunPlan &run, const fs::path &out)
{
    if (run.powerUps.empty()) {
        return;
    }
    std::ofstream wires(out / "wires.jsonl", std::ios::app | std::ios::binary);
    std::optional<Nanos> outSince;
    for (const auto &c : run.changes(world::Condition::cardOut)) {
        if (c.at >= run.length) {
            break;
        }
        if (c.on && !outSince) {
            outSince = c.at;
        } else if (!c.on && outSince) {
            wires << report::cardRecord(*outSince, c.at);
            outSince.reset();
        }
    }
    if (outSince) {
        wires << report::cardRecord(*outSince, 0);
    }
}

}  // namespace

int runEngine(const Options &o)
{
    const std::string build(hosted::build().name);
    if (o.build != build) {
        return usage("this engine carries the " + build + " build, not " + o.build +
                     "; start shotlink-sim instead");
    }
    auto prepared = prepare(o);
    if (std::holds_alternative<int>(prepared)) {
        return std::get<int>(prepared);
    }
    Prepared &p = std::get<Prepared>(prepared);
    if (o.printScenario) {
        std::printf("%s\n", p.scenario.toJson().dump(2).c_str());
        return kExitOk;
    }

    std::error_code ec;
    fs::create_directories(o.out, ec);
    if (ec || !fs::is_directory(o.out)) {
        return usage("cannot make the output directory " + o.out);
    }
    if (p.newCard) {
        try {
            world::makeCard(p.scenario.card, p.card);
        } catch (const std::exception &e) {
            return usage(std::string("cannot make a new card: ") + e.what());
        }
    }
    clearOutputs(o.out);

    const auto hostStart = std::chrono::steady_clock::now();
    const world::RunPlan run = world::planRun(p.scenario);
    const auto plans = planPowerUps(run, o, p.card);
    if (o.report) {
        writeCardRecords(run, o.out);
    }
    std::vector<nlohmann::json> reports;
    std::uint64_t shots = 0;
    std::uint64_t wireWindows = 0;
    for (auto plan : plans) {
        plan.shotsBefore = shots;
        plan.wireWindowsBefore = wireWindows;
        nlohmann::json report = board::inChildProcess([&plan] { return runPowerUp(plan); });
        if (report.contains("crashed")) {
            report["index"] = plan.index;
            report["started_at"] = toSeconds(plan.start);
            report["ended_at"] = toSeconds(plan.start);
        }
        if (report.contains("shots")) {
            shots += report["shots"].value("started", std::uint64_t{0});
        }
        wireWindows = report.value("wire_windows", wireWindows);
        reports.push_back(std::move(report));
    }
    if (o.trace) {
        stitchTrace(plans, o.out);
    }
    const double hostSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - hostStart).count();

    RunFacts facts;
    facts.build = build;
    facts.duration = p.scenario.duration;
    facts.card = p.card;
    facts.out = o.out;
    facts.trace = o.trace;
    const Summary summary = summarise(facts, reports);
    {
        std::ofstream out(fs::path(o.out) / "summary.json", std::ios::trunc);
        out << summary.json.dump(2) << '\n';
    }
    if (o.report) {
        try {
            report::compactWireLog(fs::path(o.out) / "wires.jsonl");
            report::Origin origin;
            origin.exitStatus = summary.exitStatus;
            report::writeReport(o.out, summary.json, origin);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
        }
    }
    if (o.json) {
        std::printf("%s\n", summary.json.dump(2).c_str());
    } else {
        printSummary(summary, facts, hostSeconds);
    }
    return summary.exitStatus;
}

}  // namespace sim
