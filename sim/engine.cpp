#include "sim/engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/devices/sdcard.hpp"
#include "board/fat/volume.hpp"
#include "board/hostfile.hpp"
#include "board/isolate.hpp"
#include "board/m4/elf.hpp"
#include "hosted/firmware.hpp"
#include "report/report.hpp"
#include "sim/output.hpp"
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
constexpr std::size_t kStitchBlock = std::size_t{4} << 20;  // bytes of a trace part read at once

// Files of ours in the output directory. A run removes them first, with received/ (and all it
// holds) and the trace parts of a run that was stopped (.trace-N.vcd), and nothing else there.
const char *const kOutputs[] = {"console.log", "frames.jsonl", "summary.json",
                                "trace.vcd",   "wires.jsonl",  "report.html"};
constexpr const char *kReceived = "received";

int usage(const std::string &reason)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, reason.c_str());
    return kExitUsage;
}

// An output the run cannot write, found before the card is touched, or later.
int cannotOutput(const std::string &reason)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, reason.c_str());
    return kExitFailed;
}

// ".trace-3.vcd": the part of trace.vcd power-up 3 writes, stitched and removed at the end.
bool isTracePart(const std::string &name)
{
    const std::string head = ".trace-";
    const std::string tail = ".vcd";
    if (name.size() <= head.size() + tail.size() || name.rfind(head, 0) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    return digits.find_first_not_of("0123456789") == std::string::npos;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why `card` cannot be the card of a run into `out`: it is one of the files the run empties or
// removes first (the card by any name: a symbolic link to one of them, a hard link), or lies
// in received/. An output that is only a symbolic link to the card is harmless: the run
// removes the link. Empty when the card is none of them.
std::string cardAmongOutputs(const fs::path &card, const fs::path &out)
{
    struct stat image {};
    std::error_code ec;
    if (::stat(card.c_str(), &image) != 0 || !fs::is_directory(out, ec)) {
        return {};
    }
    const auto named = [&](const fs::path &output) {
        return "the card " + card.string() + " is " + output.string() +
               ", one of the files the run writes; give the run another --out or another card";
    };
    for (const char *name : kOutputs) {
        struct stat file {};
        if (::lstat((out / name).c_str(), &file) == 0 && sameFile(image, file)) {
            return named(out / name);
        }
    }
    for (const auto &entry : fs::directory_iterator(out, ec)) {
        struct stat file {};
        if (isTracePart(entry.path().filename().string()) && ::lstat(entry.path().c_str(), &file) == 0 &&
            sameFile(image, file)) {
            return named(entry.path());
        }
    }
    // received/ itself is not resolved: when it is a link, the run removes the link alone.
    const fs::path received = fs::weakly_canonical(out, ec) / kReceived;
    const fs::path where = fs::weakly_canonical(card, ec);
    if (!ec) {
        const auto rel = where.lexically_relative(received);
        if (!rel.empty() && *rel.begin() != "..") {
            return "the card " + card.string() + " lies in " + (out / kReceived).string() +
                   ", which the run empties first; give the run another --out or another card";
        }
    }
    return {};
}

// What is in an image that holds no volume the card's FAT layer mounts, in a few words.
std::string whyNoVolume(board::fat::SectorDevice &image)
{
    std::array<std::uint8_t, board::fat::kSectorSize> sector{};
    const auto u16 = [&sector](std::size_t at) {
        return static_cast<unsigned>(sector[at] | sector[at + 1] << 8);
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (image.read(0, sector) != board::fat::DiskResult::ok) {
        return "it is shorter than one 512-byte sector";
    }
    if (u16(510) != 0xAA55) {
        return "its first sector is neither a boot sector nor a partition table (no 0x55AA at byte 510)";
    }
    const auto bootSector = [&] { return sector[0] == 0xEB || sector[0] == 0xE9 || sector[0] == 0xE8; };
    std::string where = "its boot sector";
    if (!bootSector()) {
        const std::uint32_t start = u32(446 + 8);
        if (sector[446 + 4] == 0 || start == 0) {
            return "its partition table has no partition 1, where the card's volume would be";
        }
        if (image.read(start, sector) != board::fat::DiskResult::ok || !bootSector() || u16(510) != 0xAA55) {
            return "partition 1 holds no FAT boot sector";
        }
        where = "the boot sector of partition 1";
    }
    if (const unsigned bytes = u16(11); bytes != board::fat::kSectorSize) {
        return where + " gives " + std::to_string(bytes) +
               "-byte sectors; the card takes 512-byte sectors only";
    }
    return where + " does not describe a FAT12, FAT16 or FAT32 volume the card can mount";
}

struct Prepared {
    Scenario scenario;
    fs::path card;
    bool newCard = false;
    board::hostfile::Lock outLock;   // held for the whole run: one run in a directory at a time
    board::hostfile::Lock cardLock;  // and on a card
};

// A second run on a card or an output directory that a run holds refuses at once and touches
// nothing.
std::string inUse(const std::string &what, const std::string &holder, const char *option)
{
    return what + " is in use by another run (" + holder + "); wait for it to end or give another " + option;
}

// The lock of the output directory (its lock file stays there, empty). The exit status when it
// cannot be taken, else nothing.
std::optional<int> lockOutput(board::hostfile::Lock &lock, const std::string &out)
{
    const std::string held = lock.take(board::hostfile::lockFileOf(out), true);
    if (held.empty()) {
        return std::nullopt;
    }
    if (held.rfind("held by", 0) == 0) {
        return usage(inUse("the output directory " + out, held, "--out"));
    }
    return cannotOutput(held);
}

// Everything that can make a run unusable is found before anything is written.
std::variant<Prepared, int> prepare(const Options &o)
{
    Prepared p;
    if (o.scenario) {
        try {
            p.scenario = world::readScenario(*o.scenario);
        } catch (const ScenarioError &e) {
            return usage(e.what());
        }
    } else {
        p.scenario = world::defaultScenario();
    }
    if (o.duration) {
        p.scenario.duration = *o.duration;
        // The explorer's window lies in the run: a shorter run shortens it, and one that ends
        // before the window begins has none (so that the printed scenario reads back).
        if (auto &window = p.scenario.explore) {
            window->to = std::min(window->to, p.scenario.duration);
            if (window->from >= window->to) {
                window.reset();
            }
        }
    }
    if (o.seed) {
        p.scenario.seed = *o.seed;
    }
    if (o.printScenario) {
        return p;
    }
    // A traced window that starts where the run has ended traces nothing: rather than a run
    // that leaves no trace.vcd and does not say why, the command line is refused.
    if (o.traceFrom && *o.traceFrom >= p.scenario.duration) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "--trace-from %g lies at or past the end of the run (%g s): nothing would be traced",
                      *o.traceFrom, p.scenario.duration);
        return usage(text);
    }

    // The directory first, when it is there: a run in it is the one to name.
    if (std::error_code ec; fs::is_directory(o.out, ec)) {
        if (const auto refused = lockOutput(p.outLock, o.out)) {
            return *refused;
        }
    }
    if (o.card) {
        p.card = *o.card;
        std::error_code ec;
        const auto status = fs::status(p.card, ec);
        if (fs::is_directory(status)) {
            return usage(p.card.string() + " is a directory, not a card image; give the image file");
        }
        if (status.type() == fs::file_type::not_found) {
            return usage("no card image at " + p.card.string() + ": no such file");
        }
        if (!fs::is_regular_file(status)) {
            return usage(p.card.string() +
                         " is not a regular file; a card image is a file that holds a FAT volume");
        }
        if (const std::string among = cardAmongOutputs(p.card, o.out); !among.empty()) {
            return usage(among);
        }
        try {
            board::devices::SdCard card(p.card);
            board::fat::Volume volume(card.direct());
            FRESULT mounted = volume.mount();
            if (mounted != FR_OK) {
                return usage(p.card.string() +
                             " holds no FAT volume this card takes: " + whyNoVolume(card.direct()));
            }
        } catch (const std::system_error &e) {
            return usage("cannot open the card image " + p.card.string() +
                         " for reading and writing: " + e.code().message());
        }
        // Taken after the look at the volume: the process lock that names this run would go
        // with the first descriptor of the image that closes.
        if (const std::string held = p.cardLock.take(p.card, false); !held.empty()) {
            return usage(held.rfind("held by", 0) == 0 ? inUse("the card " + p.card.string(), held, "--card")
                                                       : held);
        }
    } else {
        p.card = fs::path(o.out) / "card.img";
        p.newCard = true;
        // The card of an earlier run there may be another run's --card now: it is not replaced
        // under that run.
        struct stat there {};
        if (::lstat(p.card.c_str(), &there) == 0 && S_ISREG(there.st_mode)) {
            if (const std::string held = p.cardLock.take(p.card, false); held.rfind("held by", 0) == 0) {
                return usage(inUse("the card " + p.card.string(), held, "--out"));
            }
        }
    }
    return p;
}

// Removes the files of an earlier run from `out`: the outputs by name, received/ with all it
// holds, the trace parts a stopped run left; nothing else. Empty when done, else why not.
std::string clearOutputs(const fs::path &out)
{
    std::error_code ec;
    const auto removeFile = [&ec](const fs::path &path) -> std::string {
        const auto status = fs::symlink_status(path, ec);
        if (status.type() == fs::file_type::not_found) {
            return {};
        }
        if (fs::is_directory(status)) {
            return path.string() + " is a directory; the run writes a file of that name";
        }
        if (!fs::remove(path, ec) && ec) {
            return "cannot remove " + path.string() + " of an earlier run: " + ec.message();
        }
        return {};
    };
    for (const char *name : kOutputs) {
        if (std::string error = removeFile(out / name); !error.empty()) {
            return error;
        }
    }
    if (fs::symlink_status(out / kReceived, ec).type() != fs::file_type::not_found) {
        fs::remove_all(out / kReceived, ec);
        if (ec) {
            return "cannot remove " + (out / kReceived).string() + " of an earlier run: " + ec.message();
        }
    }
    std::vector<fs::path> parts;
    for (const auto &entry : fs::directory_iterator(out, ec)) {
        if (isTracePart(entry.path().filename().string())) {
            parts.push_back(entry.path());
        }
    }
    if (ec) {
        return "cannot read the output directory " + out.string() + ": " + ec.message();
    }
    for (const auto &part : parts) {
        if (std::string error = removeFile(part); !error.empty()) {
            return error;
        }
    }
    // The two files every run writes, made now: a directory the run may not write is found
    // here, before the card is touched.
    for (const char *name : {"console.log", "frames.jsonl"}) {
        OutputFile file;
        file.open(out / name, OutputFile::Mode::create);
        if (!file.close()) {
            return file.error();
        }
    }
    return {};
}

// ---- stopping: Ctrl-C, SIGTERM, SIGHUP ----------------------------------------------------
//
// A stop signal ends the power-up under way as a power cut at that instant would (the power-up
// process stops its firmware at its next platform call), the run does not go on to the next,
// and the summary is written as usual; the exit status is 128 + the signal's number. A second
// signal ends the run at once, as the signal does by default.

volatile std::sig_atomic_t g_stopSignal = 0;
volatile std::sig_atomic_t g_powerUp = 0;  // the process of the power-up under way, 0: none

void onStopSignal(int signal)
{
    if (g_stopSignal == 0) {
        g_stopSignal = signal;
    }
    const pid_t powerUp = static_cast<pid_t>(g_powerUp);
    if (powerUp > 0) {
        ::kill(powerUp, signal);
    }
}

void stopOnSignalsHere()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int signal : kStopSignals) {
        sigaction(signal, &action, nullptr);
    }
}

sigset_t stopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals) {
        sigaddset(&set, signal);
    }
    return set;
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
    if (o.cpu == "m4") {
        base.image = o.image ? fs::path(*o.image) : hosted::image::defaultPath();
    }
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
// changes moved to run time. Returns what could not be written, or an empty string.
std::string stitchTrace(const std::vector<PowerUpPlan> &plans, const fs::path &out)
{
    const fs::path path = out / "trace.vcd";
    OutputFile file;
    if (!file.open(path, OutputFile::Mode::create)) {
        return file.error();
    }
    OutputStreamBuf buffer(file);
    std::ostream vcd(&buffer);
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
    vcd.flush();
    if (!file.close() || !vcd) {
        std::error_code ec;
        fs::remove(path, ec);
        return file.ok() ? cannotWrite(path, EIO) : file.error();
    }
    if (!header) {
        // Nothing fell into the traced window: an empty trace says so rather than a stale one.
        std::error_code ec;
        fs::remove(path, ec);
    }
    return {};
}

// The card out of the slot over the run, for the report: the world's, not a line of the board.
std::string writeCardRecords(const world::RunPlan &run, const fs::path &out)
{
    OutputFile wires;
    wires.open(out / "wires.jsonl", OutputFile::Mode::create);
    if (!run.powerUps.empty()) {
        std::optional<Nanos> outSince;
        for (const auto &c : run.changes(world::Condition::cardOut)) {
            if (c.at >= run.length) {
                break;
            }
            if (c.on && !outSince) {
                outSince = c.at;
            } else if (!c.on && outSince) {
                wires.write(report::cardRecord(*outSince, c.at));
                outSince.reset();
            }
        }
        if (outSince) {
            wires.write(report::cardRecord(*outSince, 0));
        }
    }
    wires.close();
    return wires.error();
}

// The files of the run that are there, in the order the docs list them (and `writing`, about to
// be): the summary names these and no others.
std::vector<std::string> outputsThere(const fs::path &out, const std::string &writing = {})
{
    std::vector<std::string> there;
    std::error_code ec;
    for (const char *name : kOutputs) {
        if (name == writing || fs::is_regular_file(out / name, ec)) {
            there.emplace_back(name);
        }
    }
    if (fs::is_directory(out / kReceived, ec)) {
        there.emplace_back(std::string(kReceived) + "/");
    }
    return there;
}

}  // namespace

int runEngine(const Options &o)
{
    const std::string build(hosted::build().name);
    if (o.build != build) {
        return usage("this engine carries the " + build + " build, not " + o.build +
                     "; start shotlink-sim instead");
    }
    // A closed stdout is an error of a write, not a signal that kills the run unsaid.
    std::signal(SIGPIPE, SIG_IGN);
    auto prepared = prepare(o);
    if (std::holds_alternative<int>(prepared)) {
        return std::get<int>(prepared);
    }
    Prepared &p = std::get<Prepared>(prepared);
    if (o.printScenario) {
        std::printf("%s\n", p.scenario.toJson().dump(2).c_str());
        if (std::fflush(stdout) != 0) {
            return cannotOutput(std::string("cannot write to stdout: ") + std::strerror(errno));
        }
        return kExitOk;
    }

    if (o.cpu == "m4") {
        const fs::path image = o.image ? fs::path(*o.image) : hosted::image::defaultPath();
        try {
            board::m4::Elf::load(image);
        } catch (const std::exception &e) {
            return usage(std::string("--cpu m4: ") + e.what() +
                         (o.image ? "" : " (the Cortex-M4F build makes it: scripts/cross-build arm)"));
        }
    }

    std::error_code ec;
    fs::create_directories(o.out, ec);
    if (!fs::is_directory(o.out)) {
        return cannotOutput("cannot make the output directory " + o.out + (ec ? ": " + ec.message() : ""));
    }
    if (!p.outLock.held()) {
        if (const auto refused = lockOutput(p.outLock, o.out)) {
            return *refused;
        }
    }
    stopOnSignalsHere();
    if (std::string error = clearOutputs(o.out); !error.empty()) {
        return cannotOutput(error);
    }
    if (p.newCard) {
        try {
            world::makeCard(p.scenario.card, p.card);
        } catch (const world::CardContentsError &e) {
            // The scenario's card cannot hold what it describes: the scenario's fault, and no
            // half-made card is left behind.
            fs::remove(p.card, ec);
            return usage(std::string("cannot make the scenario's card: ") + e.what());
        } catch (const std::exception &e) {
            return cannotOutput(std::string("cannot make a new card: ") + e.what());
        }
        if (const std::string held = p.cardLock.take(p.card, false); !held.empty()) {
            return cannotOutput(held);
        }
    }

    const auto hostStart = std::chrono::steady_clock::now();
    const world::RunPlan run = world::planRun(p.scenario);
    const auto plans = planPowerUps(run, o, p.card);
    std::string outputError;
    if (o.report) {
        outputError = writeCardRecords(run, o.out);
    }
    std::vector<world::run::PowerUpReport> reports;
    std::uint64_t shots = 0;
    std::uint64_t wireWindows = 0;
    std::string stoppedBy;  // the signal that stopped the run
    const sigset_t stops = stopSignalSet();
    for (auto plan : plans) {
        if (g_stopSignal != 0 || !outputError.empty()) {
            break;
        }
        plan.shotsBefore = shots;
        plan.wireWindowsBefore = wireWindows;
        // The stop signals wait while the power-up process starts, so that each one reaches it
        // once it can take it.
        sigset_t before;
        sigprocmask(SIG_BLOCK, &stops, &before);
        world::run::PowerUpReport report = world::run::powerUpReportOfProcess(board::inChildProcess(
            [&plan] {
                stopOnSignals();
                return nlohmann::json(world::run::toJson(runPowerUp(plan)));
            },
            [&before](pid_t pid) {
                g_powerUp = pid;
                sigprocmask(SIG_SETMASK, &before, nullptr);
            }));
        g_powerUp = 0;
        sigprocmask(SIG_SETMASK, &before, nullptr);
        if (report.crashed) {
            report.index = plan.index;
            report.startedAt = toSeconds(plan.start);
            report.endedAt = toSeconds(plan.start);
        }
        if (report.shots) {
            shots += report.shots->started;
        }
        wireWindows = report.wireWindows.value_or(wireWindows);
        if (report.signal && stoppedBy.empty()) {
            stoppedBy = *report.signal;
        }
        if (report.outputError) {
            outputError = *report.outputError;
        }
        const bool interrupted = report.end == "interrupted";
        reports.push_back(std::move(report));
        if (interrupted) {
            break;
        }
    }
    if (g_stopSignal != 0) {
        stoppedBy = world::run::signalName(g_stopSignal);
    }
    if (o.trace) {
        if (std::string error = stitchTrace(plans, o.out); !error.empty() && outputError.empty()) {
            outputError = error;
        }
    }
    const double hostSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - hostStart).count();

    RunFacts facts;
    facts.build = build;
    facts.cpu = o.cpu;
    facts.duration = p.scenario.duration;
    facts.card = p.card;
    facts.out = o.out;
    facts.stoppedBy = stoppedBy;
    RunSummary summary = world::run::summarise(facts, reports);
    p.cardLock.renewName();  // the summary read the card's shot log
    // What the run came to: a stop signal first (the engine's, or the one the power-up process
    // got: a kill of it alone, stdout closed), then an output it could not write, then what the
    // firmware did. The judge decides; the output error joins the summary here, as it is known.
    const auto verdictNow = [&] {
        summary.outputError = outputError.empty() ? std::nullopt : std::optional<std::string>(outputError);
        return world::run::judge(summary);
    };
    if (o.report) {
        try {
            report::compactWireLog(fs::path(o.out) / "wires.jsonl");
            report::Origin origin;
            origin.verdict = verdictNow();
            report::writeReport(o.out, summary, origin);
        } catch (const std::exception &e) {
            if (outputError.empty()) {
                outputError = e.what();
            }
            std::error_code ignored;
            fs::remove(fs::path(o.out) / "report.html", ignored);
        }
    }
    // summary.json names the files there, itself among them; should it fail, the printed
    // summary names what is there.
    const fs::path summaryPath = fs::path(o.out) / "summary.json";
    {
        summary.outputs = outputsThere(o.out, "summary.json");
        summary.outputError = outputError.empty() ? std::nullopt : std::optional<std::string>(outputError);
        const std::string error = writeWholeFile(
            summaryPath,
            world::run::toJson(summary).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        if (!error.empty()) {
            std::error_code ignored;
            fs::remove(summaryPath, ignored);
            if (outputError.empty()) {
                outputError = error;
            }
        }
        summary.outputs = outputsThere(o.out);
    }
    Verdict verdict = verdictNow();

    const bool stdoutGone = stoppedBy == "SIGPIPE";  // during a power-up, which stopped there
    bool stdoutClosed = stdoutGone;
    if (!stdoutClosed) {
        if (o.json) {
            std::printf("%s\n", world::run::toJson(summary)
                                    .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                                    .c_str());
        } else {
            printSummary(summary, verdict, facts, hostSeconds);
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            if (errno == EPIPE) {
                // The judge's rule for a closed stdout: the signal it would have been.
                stdoutClosed = true;
                if (!summary.interrupted) {
                    summary.interrupted = world::run::signalName(SIGPIPE);
                    verdict = world::run::judge(summary);
                }
            } else if (outputError.empty()) {
                outputError = std::string("cannot write to stdout: ") + std::strerror(errno);
                verdict = verdictNow();
            }
        }
    }
    char at[64] = "";
    std::snprintf(at, sizeof at, " at %.3f s", summary.virtualSeconds);
    if (!outputError.empty()) {
        std::fprintf(stderr, "%s: %s\n", kProgram, printable(outputError).c_str());
    } else if (stdoutGone) {
        std::fprintf(stderr, "%s: stdout was closed (broken pipe); the run stopped%s, as at a power cut\n",
                     kProgram, at);
    } else if (stdoutClosed) {
        std::fprintf(stderr,
                     "%s: stdout was closed (broken pipe) before the summary was printed; %s has it\n",
                     kProgram, summaryPath.c_str());
    } else if (!stoppedBy.empty()) {
        std::fprintf(stderr, "%s: stopped by %s%s; the card is as a power cut at that instant leaves it\n",
                     kProgram, stoppedBy.c_str(), at);
    }
    return verdict.status;
}

}  // namespace sim
