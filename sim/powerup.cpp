#include "sim/powerup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "board/board.hpp"
#include "board/trace/vcd.hpp"
#include "board/trace/wirelog.hpp"
#include "report/report.hpp"
#include "sim/firmware_link.hpp"
#include "sim/ledger.hpp"
#include "sim/world.hpp"

namespace sim {

using board::costs::kSecond;

Nanos toNanos(double seconds)
{
    return static_cast<Nanos>(std::llround(seconds * static_cast<double>(kSecond)));
}

double toSeconds(Nanos nanos)
{
    return static_cast<double>(nanos) / static_cast<double>(kSecond);
}

std::filesystem::path traceSegment(const PowerUpPlan &plan)
{
    return plan.out / (".trace-" + std::to_string(plan.index) + ".vcd");
}

namespace {

// "[    600.003012] text", the stamp every console line carries in console.log and on stdout.
std::string stamped(Nanos at, const std::string &text)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%12.6f] ", toSeconds(at));
    return stamp + text;
}

// "06:12:00", or "3d 06:12:00" in runs longer than a day.
std::string clock(Nanos at, Nanos total)
{
    const auto s = static_cast<unsigned long long>(at / kSecond);
    char text[32];
    if (total > 24 * 3600 * kSecond) {
        std::snprintf(text, sizeof text, "%llud %02llu:%02llu:%02llu", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    }
    return text;
}

// The progress line on a terminal: virtual time of the total. Console lines wipe it first.
class Progress {
public:
    explicit Progress(bool on) : on_(on) {}
    ~Progress() { clear(); }

    void show(Nanos now, Nanos total)
    {
        if (!on_) {
            return;
        }
        const int percent = total == 0 ? 100 : static_cast<int>(100.0 * static_cast<double>(now) / static_cast<double>(total));
        std::fprintf(stderr, "\r\033[K  virtual %s of %s (%d%%)", clock(now, total).c_str(), clock(total, total).c_str(), percent);
        std::fflush(stderr);
        shown_ = true;
    }

    void clear()
    {
        if (shown_) {
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
            shown_ = false;
        }
    }

private:
    bool on_;
    bool shown_ = false;
};

// Steps of the progress line: a hundred over the run, none finer than a virtual minute.
constexpr int kProgressSteps = 100;
constexpr Nanos kFinestProgressStep = 60 * kSecond;

// The part of trace.vcd that falls into this power-up, written with times from the start of
// that part; the run stitches the parts together in run time.
class TraceSegment {
public:
    TraceSegment(board::Board &board, std::filesystem::path path, Nanos from, Nanos to)
        : board_(board), path_(std::move(path)), from_(from)
    {
        const auto names = board::Board::wireNames();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == "SPI_CS") {
                spiCs_ = i;
            } else if (names[i] == "SPI_SCLK") {
                sclk_ = i;
            } else if (names[i] == "SPI_MOSI") {
                mosi_ = i;
            } else if (names[i] == "SPI_MISO") {
                miso_ = i;
            }
        }
        auto &cpu = board_.cpu();
        if (from_ == 0) {
            open();
        } else {
            cpu.schedule(from_, [this] { open(); });
        }
        cpu.schedule(to, [this] { close(); });
        board_.gpio().watch([this](unsigned index, bool level) {
            if (!vcd_) {
                return;
            }
            const Nanos at = board_.cpu().now() - from_;
            vcd_->change(at, index, level);
            if (index == board::pins::kRadioCs) {
                vcd_->change(at, spiCs_, level);
            }
        });
        board_.spi().watch([this](const board::drivers::SpiFrameEvent &e) {
            if (vcd_ && e.start >= from_) {
                vcd_->spiFrame(e.start - from_, e.bitTime, e.mosi, e.miso, sclk_, mosi_, miso_);
            }
        });
    }

    // At the end of the power-up, when the window reaches past it.
    void finish() { close(); }

private:
    void open()
    {
        const auto names = board::Board::wireNames();
        std::vector<bool> initial;
        for (unsigned i = 0; i < board::drivers::Gpio::kLines; ++i) {
            initial.push_back(board_.gpio().level(i));
        }
        while (initial.size() < names.size()) {
            initial.push_back(false);
        }
        initial[spiCs_] = board_.gpio().level(board::pins::kRadioCs);
        vcd_ = std::make_unique<board::trace::VcdWriter>(path_.string(), names, initial);
    }

    void close()
    {
        if (vcd_) {
            vcd_->finish(board_.cpu().now() - from_);
            vcd_.reset();
        }
    }

    board::Board &board_;
    std::filesystem::path path_;
    Nanos from_;
    std::size_t spiCs_ = 0, sclk_ = 0, mosi_ = 0, miso_ = 0;
    std::unique_ptr<board::trace::VcdWriter> vcd_;
};

}  // namespace

nlohmann::json runPowerUp(const PowerUpPlan &plan)
{
    board::Config config;
    config.duration = plan.end - plan.start;
    config.tickPeriod = plan.tick;
    config.cardImage = plan.card.string();
    board::Board board(config);

    Progress progress(plan.progress);
    World::Narrator narrator;
    if (plan.narrate) {
        narrator = [&progress, &plan](Nanos at, const std::string &text) {
            progress.clear();
            std::printf("%s\n", stamped(plan.start + at, "-- " + text).c_str());
            std::fflush(stdout);
        };
        narrator(0, "controller: power-up " + std::to_string(plan.index));
    }
    World world(board, plan, narrator);
    ledger::Recorder recorder(board, {firmware::testShotRequested, firmware::inCutOffWindow}, plan.start);

    nlohmann::json console = nlohmann::json::array();
    std::ofstream consoleLog(plan.out / "console.log", std::ios::app);
    board.console().sink([&](const board::drivers::ConsoleLine &line) {
        const Nanos at = plan.start + line.at;
        const std::string text = stamped(at, line.text);
        consoleLog << text << '\n';
        console.push_back({{"t", toSeconds(at)}, {"text", line.text}});
        if (plan.echoConsole) {
            progress.clear();
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        }
    });

    // Progress events go into every run, shown or not, so that a run on a terminal and one in
    // a pipe are the same run.
    const Nanos step = std::max(plan.runLength / kProgressSteps, kFinestProgressStep);
    for (Nanos at = (plan.start / step + 1) * step; at < plan.end; at += step) {
        board.cpu().schedule(at - plan.start, [&progress, &plan, at] { progress.show(at, plan.runLength); });
    }

    std::unique_ptr<TraceSegment> trace;
    if (plan.trace) {
        const Nanos from = std::max(plan.trace->first, plan.start);
        const Nanos to = std::min(plan.trace->second, plan.end);
        if (from < to) {
            trace = std::make_unique<TraceSegment>(board, traceSegment(plan), from - plan.start, to - plan.start);
        }
    }

    // The report's wire log, from the levels the lines have as the power comes on.
    std::ofstream wireFile;
    std::unique_ptr<board::trace::WireLog> wires;
    if (plan.wireLog) {
        wireFile.open(plan.out / "wires.jsonl", std::ios::app | std::ios::binary);
        wires = std::make_unique<board::trace::WireLog>(wireFile, plan.start, board.lineLevels(),
                                                        report::wireLimits(plan.runLength), plan.wireWindowsBefore);
        board.feed(*wires);
    }

    // frames.jsonl as the frames come, in run time. The world's narration and the ledger read
    // back the rare kinds only; the packets and queries of transfers are counted, not kept.
    std::ofstream frames(plan.out / "frames.jsonl", std::ios::app | std::ios::binary);
    board.frames().stream(frames, plan.start, [](const board::trace::Frame &f) {
        return f.kind == "rts" || f.kind == "status" || f.kind == "test-query" || f.kind == "error-report";
    });

    const board::kernel::RunEnd end = board.powerUp(firmware::main);
    if (trace) {
        trace->finish();
    }
    if (wires) {
        wires->finish(end.at);
    }
    if (narrator) {
        if (end.reason == board::kernel::EndReason::aborted) {
            narrator(end.at, "controller: the firmware stopped");
        } else if (end.reason == board::kernel::EndReason::timeLimit && plan.end < plan.runLength) {
            narrator(end.at, "controller: power off");
        }
    }
    progress.clear();

    nlohmann::ordered_json report;
    report["index"] = plan.index;
    report["started_at"] = toSeconds(plan.start);
    report["end"] = board::kernel::toString(end.reason);
    report["message"] = end.message;
    report["ended_at"] = toSeconds(plan.start + end.at);
    report["console"] = console;

    frames.flush();
    report["frames"] = board.frames().kinds();

    nlohmann::json faults = nlohmann::json::array();
    for (const auto &fault : board.faults().all()) {
        faults.push_back({{"t", toSeconds(plan.start + fault.at)}, {"what", fault.what}});
    }
    report["faults"] = faults;
    report["shots"] = world.shots();
    report["transfers"] = world.transfers(plan.out / "received");
    report["not_simulated"] = world.notSimulated();
    if (wires) {
        report["wire_windows"] = wires->windows();
    }
    report["ledger_record"] = ledger::toJson(recorder.finish(end, plan.end >= plan.runLength));
    return report;
}

}  // namespace sim
