#include "sim/powerup.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "board/board.hpp"
#include "board/m4/engine.hpp"
#include "board/trace/vcd.hpp"
#include "board/trace/wirelog.hpp"
#include "report/report.hpp"
#include "hosted/firmware.hpp"
#include "sim/output.hpp"
#include "world/ledger.hpp"
#include "world/world.hpp"

namespace sim {

using board::costs::kSecond;

std::filesystem::path traceSegment(const PowerUpPlan &plan)
{
    return plan.out / (".trace-" + std::to_string(plan.index) + ".vcd");
}

namespace {

// "[  600.003012] text", the stamp every console line carries in console.log and on stdout.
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
        std::snprintf(text, sizeof text, "%llud %02llu:%02llu:%02llu", s / 86400, s / 3600 % 24, s / 60 % 60,
                      s % 60);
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
        const int percent =
            total == 0 ? 100
                       : static_cast<int>(100.0 * static_cast<double>(now) / static_cast<double>(total));
        std::fprintf(stderr, "\r\033[K  virtual %s of %s (%d%%)", clock(now, total).c_str(),
                     clock(total, total).c_str(), percent);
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

    // At the end of the power-up, when the window reaches past it. False when the part could
    // not be written whole.
    bool finish()
    {
        close();
        return ok_;
    }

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
        vcd_ = std::make_unique<board::trace::VcdWriter>(path_.string(), names, initial, true);
    }

    void close()
    {
        if (vcd_) {
            vcd_->finish(board_.cpu().now() - from_);
            ok_ = ok_ && vcd_->ok();
            vcd_.reset();
        }
    }

    board::Board &board_;
    std::filesystem::path path_;
    Nanos from_;
    std::size_t spiCs_ = 0, sclk_ = 0, mosi_ = 0, miso_ = 0;
    std::unique_ptr<board::trace::VcdWriter> vcd_;
    bool ok_ = true;
};

// Why this power-up is told to stop: the signal that came (Ctrl-C, SIGTERM, SIGHUP), 0 for none.
volatile std::sig_atomic_t g_signal = 0;

void onStopSignal(int signal)
{
    if (g_signal == 0) {
        g_signal = signal;
    }
    board::kernel::Cpu::cutPowerSoon();
}

}  // namespace

const int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

void stopOnSignals()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kStopSignals) {
        sigaction(signal, &action, nullptr);
    }
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : kStopSignals) {
        sigaddset(&stops, signal);
    }
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

world::run::PowerUpReport runPowerUp(const PowerUpPlan &plan)
{
    board::Config config = world::boardConfig(*plan.run, plan);
    config.cardImage = plan.card.string();
    config.radioDecoder = &hosted::build().decoder();
    board::Board board(config);
    // Frames, console lines and received files go out as they come, and the board keeps none
    // of them: a day of a radio that never takes a packet is fifteen million frames.
    board.frames().keep(false);
    board.console().keep(false);

    // The power-up stops early (as a power cut would stop it) when an output cannot be written
    // or stdout is gone: the run cannot give what it promises, and going on only writes the card.
    std::string outputError;
    int stdoutSignal = 0;  // SIGPIPE: stdout is a pipe nobody reads any more
    const auto outputFailed = [&outputError](const std::string &what) {
        if (outputError.empty()) {
            outputError = what;
            board::kernel::Cpu::cutPowerSoon();
        }
    };
    bool echo = plan.echoConsole;
    const auto print = [&](const std::string &text) {
        if (!echo) {
            return;
        }
        if (std::printf("%s\n", text.c_str()) < 0 || std::fflush(stdout) != 0) {
            echo = false;
            if (errno == EPIPE) {
                stdoutSignal = SIGPIPE;
                board::kernel::Cpu::cutPowerSoon();
            } else {
                outputFailed(std::string("cannot write to stdout: ") + std::strerror(errno));
            }
        }
    };

    Progress progress(plan.progress);
    world::World::Narrator narrator;
    if (plan.narrate) {
        narrator = [&progress, &plan, &print](Nanos at, const std::string &text) {
            progress.clear();
            print(stamped(plan.start + at, "-- " + printable(text)));
        };
        narrator(0, "controller: power-up " + std::to_string(plan.index));
    }
    world::World world(board, *plan.run, plan, narrator);
    world.streamReceived(plan.out / "received", writeWholeFile);
    world.onWriteError(outputFailed);
    // A write of the card image that the host cannot make ends the run as an output that could
    // not be written: it is no fault of the card's, and the firmware must not be told so.
    if (auto *card = board.card()) {
        card->onHostFailure([&outputFailed, &plan](int error) {
            outputFailed("cannot write the card image " + plan.card.string() + ": " + std::strerror(error));
        });
    }
    // The firmware's image, when it runs (--cpu m4): loaded before the power-up starts.
    std::unique_ptr<board::m4::Engine> m4;
    if (!plan.image.empty()) {
        m4 = std::make_unique<board::m4::Engine>(board.cpu(), plan.image);
    }
    world::ledger::Recorder recorder(
        board,
        m4 ? world::ledger::Recorder::Hooks{hosted::image::testShotRequested, hosted::image::inCutOffWindow}
           : world::ledger::Recorder::Hooks{hosted::testShotRequested, hosted::inCutOffWindow},
        plan.start);

    OutputFile consoleLog;
    if (!consoleLog.open(plan.out / "console.log", OutputFile::Mode::append)) {
        outputFailed(consoleLog.error());
    }
    std::vector<world::ledger::ConsoleLine> console;
    std::uint64_t consoleLines = 0;
    board.console().sink([&](const board::drivers::ConsoleLine &line) {
        const Nanos at = plan.start + line.at;
        // The firmware prints names from the card: their bytes reach no terminal raw.
        const std::string text = stamped(at, printable(line.text));
        consoleLog.write(text);
        consoleLog.write("\n");
        // Console lines reach the file as they come, as they reach a terminal.
        if (!consoleLog.flush()) {
            outputFailed(consoleLog.error());
        }
        if (consoleLines++ < kConsoleInReport) {
            console.push_back({toSeconds(at), line.text});
        }
        progress.clear();
        print(text);
    });

    OutputFile framesLog;
    if (!framesLog.open(plan.out / "frames.jsonl", OutputFile::Mode::append)) {
        outputFailed(framesLog.error());
    }
    std::array<std::uint64_t, board::trace::kFrameKinds.size()> kindCounts{};
    std::string frameLine;
    board.frames().sink([&](const board::trace::Frame &frame) {
        frameLine.clear();
        board::trace::appendJsonLine(frameLine, frame, plan.start);
        frameLine += '\n';
        framesLog.write(frameLine);
        if (!framesLog.ok()) {
            outputFailed(framesLog.error());
        }
        ++kindCounts[static_cast<std::size_t>(frame.kind)];
    });

    // Progress events go into every run, shown or not, so that a run on a terminal and one in
    // a pipe are the same run.
    const Nanos step = std::max(plan.runLength / kProgressSteps, kFinestProgressStep);
    for (Nanos at = (plan.start / step + 1) * step; at < plan.end; at += step) {
        board.cpu().schedule(at - plan.start, [&progress, &plan, &framesLog, at] {
            progress.show(at, plan.runLength);
            framesLog.flush();  // the frame log grows as the run goes, not only at its end
        });
    }

    std::unique_ptr<TraceSegment> trace;
    if (plan.trace) {
        const Nanos from = std::max(plan.trace->first, plan.start);
        const Nanos to = std::min(plan.trace->second, plan.end);
        if (from < to) {
            trace =
                std::make_unique<TraceSegment>(board, traceSegment(plan), from - plan.start, to - plan.start);
        }
    }

    // The report's wire log, from the levels the lines have as the power comes on.
    OutputFile wireOutput;
    OutputStreamBuf wireBuffer(wireOutput);
    std::ostream wireFile(&wireBuffer);
    std::unique_ptr<board::trace::WireLog> wires;
    if (plan.wireLog) {
        if (!wireOutput.open(plan.out / "wires.jsonl", OutputFile::Mode::append)) {
            outputFailed(wireOutput.error());
        }
        wires = std::make_unique<board::trace::WireLog>(wireFile, plan.start, board.lineLevels(),
                                                        report::wireLimits(plan.runLength),
                                                        plan.wireWindowsBefore);
        board.feed(*wires);
    }

    const board::kernel::RunEnd end = board.powerUp(m4 ? hosted::image::main : hosted::main);
    if (trace && !trace->finish()) {
        outputFailed(cannotWrite(traceSegment(plan), errno));
    }
    if (wires) {
        wires->finish(end.at);
        wireFile.flush();
        if (!wireOutput.close()) {
            outputFailed(wireOutput.error());
        }
    }
    const int signal = g_signal != 0 ? static_cast<int>(g_signal) : stdoutSignal;
    const bool interrupted =
        end.reason == board::kernel::EndReason::powerCut && (signal != 0 || !outputError.empty());
    if (narrator) {
        if (interrupted) {
            narrator(end.at, "controller: the run stops here, as a power cut would stop it");
        } else if (end.reason == board::kernel::EndReason::aborted) {
            narrator(end.at, "controller: the firmware stopped");
        } else if (end.reason == board::kernel::EndReason::timeLimit && plan.end < plan.runLength) {
            narrator(end.at, "controller: power off");
        }
    }
    progress.clear();

    world::run::PowerUpReport report;
    report.index = plan.index;
    report.startedAt = toSeconds(plan.start);
    report.end = interrupted ? std::string("interrupted") : std::string(board::kernel::toString(end.reason));
    report.message = end.message;
    report.endedAt = toSeconds(plan.start + end.at);
    if (signal != 0) {
        report.signal = world::run::signalName(signal);
    }
    report.console = std::move(console);
    report.consoleLines = consoleLines;
    for (const auto &k : board::trace::kFrameKinds) {
        if (kindCounts[static_cast<std::size_t>(k.kind)] != 0) {
            report.frames.emplace_back(std::string(k.name), kindCounts[static_cast<std::size_t>(k.kind)]);
        }
    }
    std::sort(report.frames.begin(), report.frames.end());
    for (const auto &fault : board.faults().all()) {
        report.faults.push_back({toSeconds(plan.start + fault.at), fault.what});
    }
    report.faultCount = board.faults().count();
    report.shots = world.shots();
    report.transfers = world.transfers();
    report.notSimulated = world.notSimulated();
    if (wires) {
        report.wireWindows = wires->windows();
    }
    report.record = recorder.finish(end, plan.end >= plan.runLength);
    if (interrupted) {
        // The run, not the controller's power, ended this power-up: the ledger says by what.
        report.record->stoppedBy =
            signal != 0 ? world::run::signalName(signal) : "an output that could not be written";
    }
    if (m4) {
        const board::m4::Stats &stats = m4->stats();
        world::run::ImageFigures image{.instructions = stats.instructions,
                                       .cycles = stats.cycles,
                                       .skippedIterations = stats.skippedIterations};
        for (const auto &stack : m4->stacks()) {
            image.stacks.push_back({stack.name, stack.size, stack.used});
        }
        report.image = image;
    }
    if (!consoleLog.close()) {
        outputFailed(consoleLog.error());
    }
    if (!framesLog.close()) {
        outputFailed(framesLog.error());
    }
    if (!outputError.empty()) {
        report.outputError = outputError;
    }
    return report;
}

}  // namespace sim
