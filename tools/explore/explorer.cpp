#include "tools/explore/explorer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "board/hostfile.hpp"
#include "board/m4/engine.hpp"
#include "board/isolate.hpp"
#include "board/trace/wirelog.hpp"
#include "report/report.hpp"
#include "world/ledger.hpp"
#include "world/run.hpp"
#include "world/world.hpp"
#include "tools/explore/checks.hpp"
#include "hosted/firmware.hpp"

namespace shotlink::reliability {

namespace {

// Host seconds one run may take before it counts as hung. Far above any scenario's need.
constexpr unsigned kRunAlarmSeconds = 120;

// The card checks run external tools, which cost far more than a run; most runs of a sweep
// leave the same image behind. A worker keeps the verdict for each image it has seen, and the
// runs it forks inherit what it knew when they began.
std::map<std::uint64_t, std::vector<std::string>> g_cardVerdicts;
// The image the runs run on (runOn); empty: the host compile.
std::filesystem::path g_image;

int tickCountNow()
{
    return g_image.empty() ? hosted::tickCount() : hosted::image::tickCount();
}

hosted::Schedule scheduleNow()
{
    return g_image.empty() ? hosted::schedule() : hosted::image::schedule();
}
// The power-up after a cut depends on nothing but the card the cut left: its verdict, and on
// the image the stacks it used, by card.
struct NextPowerUp {
    std::vector<std::string> violations;
    Stacks stacks;
};
std::map<std::uint64_t, NextPowerUp> g_nextVerdicts;

// The blocks of a card image that hold anything but zeros, in order. Most of a card is empty,
// and a sweep copies and digests thousands of cards: the empty blocks are neither read (holes
// are skipped), nor copied (a copy leaves them holes), nor digested.
struct CardBlocks {
    static constexpr std::size_t kBlock = 4096;
    std::size_t size = 0;                // of the image
    std::vector<std::uint64_t> offsets;  // of each block kept
    std::vector<unsigned char> bytes;    // kBlock bytes for each (the last one may be shorter)
};

CardBlocks readBlocks(const std::filesystem::path &file)
{
    CardBlocks card;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open the card " + file.string());
    }
    struct stat st {};
    ::fstat(fd, &st);
    card.size = static_cast<std::size_t>(st.st_size);
    unsigned char block[CardBlocks::kBlock];
    off_t at = 0;
    while (static_cast<std::size_t>(at) < card.size) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            break;  // nothing but a hole up to the end
        }
        data -= data % static_cast<off_t>(CardBlocks::kBlock);
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) {
            hole = static_cast<off_t>(card.size);
        }
        for (at = data; at < hole; at += static_cast<off_t>(CardBlocks::kBlock)) {
            const ssize_t n = pread(fd, block, sizeof block, at);
            if (n <= 0) {
                break;
            }
            const auto len = static_cast<std::size_t>(n);
            if (std::all_of(block, block + len, [](unsigned char c) { return c == 0; })) {
                continue;
            }
            card.offsets.push_back(static_cast<std::uint64_t>(at));
            card.bytes.insert(card.bytes.end(), block, block + len);
            card.bytes.resize(card.offsets.size() * CardBlocks::kBlock, 0);
        }
        at = std::max(at, hole);
    }
    ::close(fd);
    return card;
}

// The card is a new file of the explorer's own: whatever is at the name first (a card of an
// earlier run, a symbolic link a replay's directory holds) is removed, never written through.
void writeBlocks(const CardBlocks &card, const std::filesystem::path &file)
{
    const int fd = board::hostfile::replaceWithNew(file);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(card.size)) != 0) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot write the card " + file.string() + ": " + std::strerror(error));
    }
    for (std::size_t i = 0; i < card.offsets.size(); ++i) {
        const std::size_t len = std::min<std::size_t>(CardBlocks::kBlock, card.size - card.offsets[i]);
        if (pwrite(fd, card.bytes.data() + i * CardBlocks::kBlock, len,
                   static_cast<off_t>(card.offsets[i])) != static_cast<ssize_t>(len)) {
            ::close(fd);
            throw std::runtime_error("cannot write the card " + file.string());
        }
    }
    ::close(fd);
}

void copyCard(const std::filesystem::path &from, const std::filesystem::path &to)
{
    writeBlocks(readBlocks(from), to);
}

// Of the image's content alone: the same for a copy with holes and one without.
std::uint64_t digestOf(const std::filesystem::path &file)
{
    const CardBlocks card = readBlocks(file);
    // FNV-1a over each block's offset and its 64-bit words.
    std::uint64_t h = 14695981039346656037ull ^ card.size;
    for (std::size_t i = 0; i < card.offsets.size(); ++i) {
        h = (h ^ card.offsets[i]) * 1099511628211ull;
        const unsigned char *bytes = card.bytes.data() + i * CardBlocks::kBlock;
        for (std::size_t k = 0; k < CardBlocks::kBlock; k += 8) {
            std::uint64_t w;
            std::memcpy(&w, bytes + k, 8);
            h = (h ^ w) * 1099511628211ull;
        }
    }
    return h == 0 ? 1 : h;
}

// The card a run works on: a copy of the scenario's card, or (without a template) the card an
// earlier power-up left; removed when the run is done unless kept.
class RunCard {
public:
    RunCard(const std::filesystem::path &templ, std::filesystem::path card, bool keep)
        : path_(std::move(card)), keep_(keep)
    {
        if (!templ.empty() && !path_.empty()) {
            copyCard(templ, path_);
        }
    }
    ~RunCard()
    {
        if (!keep_ && !path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    RunCard(const RunCard &) = delete;
    RunCard &operator=(const RunCard &) = delete;
    const std::filesystem::path &path() const { return path_; }
    // From here on the run works on `card` (a run forked off a shared prefix has a card of its
    // own); the card it leaves is not removed here, it belongs to the run it was forked from.
    void reseat(std::filesystem::path card, bool keep)
    {
        path_ = std::move(card);
        keep_ = keep;
    }

private:
    std::filesystem::path path_;
    bool keep_;
};

struct Window {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

nlohmann::json toJson(const RunSpec &spec)
{
    nlohmann::json forced = nlohmann::json::array();
    for (const auto &f : spec.forced) {
        forced.push_back({f.point, f.irq});
    }
    nlohmann::json j{{"forced", forced}, {"rate", spec.rate}, {"cut", spec.cutAt}};
    if (spec.seed) {
        j["seed"] = *spec.seed;
    }
    return j;
}

RunSpec specFromJson(const nlohmann::json &j)
{
    RunSpec spec;
    for (const auto &f : j.at("forced")) {
        spec.forced.push_back(Forced{f.at(0).get<std::uint64_t>(), f.at(1).get<std::string>()});
    }
    spec.rate = j.at("rate").get<double>();
    spec.cutAt = j.at("cut").get<std::uint64_t>();
    if (j.contains("seed")) {
        spec.seed = j.at("seed").get<std::uint64_t>();
    }
    return spec;
}

nlohmann::json toJson(const RunResult &r)
{
    nlohmann::json j{{"spec", toJson(r.spec)},  {"violations", r.violations}, {"end", r.end},
                     {"points", r.points},      {"card", r.cardDigest},       {"checked", r.cardChecked},
                     {"verdict", r.cardVerdict}};
    if (!r.stacks.empty()) {
        j["stacks"] = r.stacks;
    }
    return j;
}

RunResult resultFromJson(const nlohmann::json &j)
{
    RunResult r;
    if (j.contains("crashed")) {
        r.end = "crashed";
        r.violations.push_back("the run crashed: " + j.at("crashed").get<std::string>());
        return r;
    }
    r.spec = specFromJson(j.at("spec"));
    r.violations = j.at("violations").get<std::vector<std::string>>();
    r.end = j.at("end").get<std::string>();
    r.points = j.at("points").get<std::uint64_t>();
    r.cardDigest = j.at("card").get<std::uint64_t>();
    r.cardChecked = j.at("checked").get<bool>();
    r.cardVerdict = j.at("verdict").get<std::vector<std::string>>();
    if (j.contains("stacks")) {
        r.stacks = j.at("stacks").get<Stacks>();
    }
    return r;
}

// One power-up of the scenario in this process.
struct RunSetup {
    const Reference *ref = nullptr;  // the interrupt numbers, for forced and random raises
    const std::vector<std::uint8_t> *logBefore = nullptr;  // the shot log the run begins with
    RunSpec spec;
    std::filesystem::path templ;  // the card copied for the run; empty: `card` as it is
    std::filesystem::path card;   // empty: no card in the slot
    bool keepCard = false;
    std::string outDir;
    Torn torn;
    // Further checks of the finished power-up, while its board is still there.
    std::function<void(board::Board &, std::vector<std::string> &)> inspect;
    // Called on the board before the power-up, after the scenario's script.
    std::function<void(board::Board &)> prepare;
    bool describe = false;  // keep the board's whole report (a replay prints it)
    // The fork server: `fork` is called at point `forkAt`. In a run forked off there it has set
    // the run's raises, card and torn rows in the setup; in the server it returns the next point
    // to be called at (0: none).
    std::uint64_t forkAt = 0;
    std::function<std::uint64_t(board::Board &, RunSetup &)> fork;
};

// The points of the window to explore: every platform call and every access of critical state.
// (The delay counters' accesses, most of the firmware's points, are left out.) With them, the
// first of them at which each outside interrupt exists.
board::kernel::Cpu::PointWatch explorePoints(const board::kernel::Cpu &cpu, std::vector<std::uint64_t> &out,
                                             std::map<std::string, std::uint64_t> &raisableFrom)
{
    return [&cpu, &out, &raisableFrom](std::uint64_t point, const volatile void *access) {
        if (access == nullptr ||
            (g_image.empty() ? hosted::isCriticalState(access) : hosted::image::isCriticalState(access))) {
            out.push_back(point);
            for (std::size_t i = 0;
                 raisableFrom.size() < kOutsideInterrupts.size() && i < kOutsideInterrupts.size(); ++i) {
                if (!raisableFrom.contains(kOutsideInterrupts[i]) &&
                    cpu.interruptByName(kOutsideInterrupts[i]) >= 0) {
                    raisableFrom[kOutsideInterrupts[i]] = point;
                }
            }
        }
    };
}

// The shot timer's tick count adds up: each tick adds one to xticks, unless a radio-ready
// signal or a periodic shot's completion cleared it while the tick ran (then it is 0, or 1
// when the clear came before the increment). Anything else is a lost update.
// The schedule's count adds up across a radio-ready signal too: the handler adds its idle ticks
// to x, and a completion that lands inside it sets x to 0 (a periodic shot's) or gives a test
// shot's saved count back, so that x afterwards is 0 or the idle ticks, or the sum of the two
// updates; anything else is one update written over the other.
struct TickCounts {
    struct Handler {
        std::string irq;
        int before;
        bool cleared;
        hosted::Schedule at;  // as the handler began
        bool reset = false;   // a periodic shot's completion ran inside it
        int restored = 0;     // the counts test shots' completions gave back inside it
    };
    std::vector<Handler> running;
    std::vector<std::string> violations;

    void seen(const std::string &irq, bool begins)
    {
        if (begins) {
            running.push_back(Handler{irq, tickCountNow(), false, scheduleNow()});
            return;
        }
        if (running.empty()) {
            return;
        }
        const Handler h = running.back();
        running.pop_back();
        const int now = tickCountNow();
        if (h.irq == "tick") {
            const bool adds = h.cleared ? (now == 0 || now == 1) : now == h.before + 1;
            if (!adds) {
                violations.push_back("a tick lost an update of its count: xticks " +
                                     std::to_string(h.before) + " before the tick, " + std::to_string(now) +
                                     " after it");
            }
        } else if (now == 0 && h.irq != "tick") {
            for (auto &outer : running) {
                outer.cleared = true;
            }
        }
        const hosted::Schedule after = scheduleNow();
        if (h.irq == "pulser-done" && h.at.pulsing) {
            for (auto &outer : running) {
                if (h.at.testShot) {
                    outer.restored += h.at.prevX;
                } else {
                    outer.reset = true;
                }
            }
        } else if (h.irq == "radio-ready") {
            const bool adds = h.reset ? (after.x == 0 || after.x == h.at.wakeupTicks)
                                      : after.x == h.at.x + h.at.wakeupTicks + h.restored;
            if (!adds) {
                violations.push_back(
                    "a radio-ready signal and a completion inside it wrote over each other's "
                    "update of the schedule's count: x " +
                    std::to_string(h.at.x) + " and " + std::to_string(h.at.wakeupTicks) +
                    " idle ticks before the signal, " + std::to_string(after.x) + " after it" +
                    (h.reset ? " (a periodic shot completed inside it)"
                             : " (test shots' completions gave back " + std::to_string(h.restored) + ")"));
            }
        }
    }
};

// What a run tells, with the preemption points at the scenario's window instants and the
// interrupt numbers.
struct Ran {
    RunResult result;
    nlohmann::json report;
    Window window;
    std::vector<std::uint64_t> explored;  // the reference run's points to explore
    std::map<std::string, std::uint64_t> raisableFrom;
    std::map<std::string, int> irqs;
    std::filesystem::path cardPath;  // the card the run worked on at its end
};

Ran runHere(const Scenario &scenario, RunSetup setup)
{
    RunCard card(setup.templ, setup.card, setup.keepCard);
    board::Config config = scenario.config;
    config.cardImage = card.path().string();
    config.outDir = setup.outDir;
    const RunSpec &spec = setup.spec;
    Ran ran;
    {
        board::Board b(config);
        std::unique_ptr<board::m4::Engine> m4;
        if (!g_image.empty()) {
            m4 = std::make_unique<board::m4::Engine>(b.cpu(), g_image);
        }
        // The scenario's world for the power-up the window lies in, before anything else is
        // scheduled: every run sees its events queued in the same order.
        world::World scripted(b, scenario.plan, scenario.plan.powerUps.front());
        if (setup.prepare) {
            setup.prepare(b);
        }
        // The same two bookkeeping events in every run, so that every run sees the same queue.
        // The reference run notes the points to explore in between (watching them changes
        // nothing but the host's speed).
        const bool reference = setup.ref == nullptr;
        b.cpu().schedule(scenario.windowFrom, [&] {
            ran.window.first = b.cpu().points() + 1;
            if (reference) {
                b.cpu().watchPoints(explorePoints(b.cpu(), ran.explored, ran.raisableFrom));
            }
        });
        b.cpu().schedule(scenario.windowTo, [&] {
            ran.window.last = b.cpu().points();
            if (reference) {
                b.cpu().watchPoints(nullptr);
            }
        });
        TickCounts tickCounts;
        b.cpu().watchInterrupts(
            [&](int irq, bool begins) { tickCounts.seen(b.cpu().interruptName(irq), begins); });
        if (setup.ref != nullptr) {
            for (const auto &f : spec.forced) {
                b.cpu().raiseAtPoint(f.point, setup.ref->irqs.at(f.irq));
            }
            if (spec.seed) {
                std::vector<int> irqs;
                for (const auto &name : kOutsideInterrupts) {
                    if (auto it = setup.ref->irqs.find(name); it != setup.ref->irqs.end()) {
                        irqs.push_back(it->second);
                    }
                }
                b.cpu().randomInterleaving(*spec.seed, spec.rate, irqs);
            }
        }
        if (spec.cutAt != 0) {
            b.cpu().cutPowerAtPoint(spec.cutAt);
        }
        std::function<void()> forkHook = [&] {
            const std::uint64_t next = setup.fork(b, setup);
            if (setup.card != card.path()) {
                card.reseat(setup.card, setup.keepCard);
            }
            if (next != 0) {
                b.cpu().atPoint(next, forkHook);
            }
        };
        if (setup.forkAt != 0 && setup.fork) {
            b.cpu().atPoint(setup.forkAt, forkHook);
        }
        world::ledger::Recorder shots(
            b, m4 ? world::ledger::Recorder::Hooks{hosted::image::testShotRequested,
                                                   hosted::image::inCutOffWindow}
                  : world::ledger::Recorder::Hooks{hosted::testShotRequested, hosted::inCutOffWindow});
        alarm(kRunAlarmSeconds);
        board::kernel::RunEnd end = b.powerUp(m4 ? hosted::image::main : hosted::main);
        alarm(0);

        for (const auto &name : kOutsideInterrupts) {
            if (int irq = b.cpu().interruptByName(name); irq >= 0) {
                ran.irqs[name] = irq;
            }
        }
        ran.result.end = board::kernel::toString(end.reason);
        ran.result.points = end.points;
        ran.result.spec.seed = spec.seed;
        ran.result.spec.rate = spec.rate;
        ran.result.spec.cutAt = spec.cutAt;
        for (const auto &choice : b.cpu().choices()) {
            ran.result.spec.forced.push_back(Forced{choice.point, b.cpu().interruptName(choice.irq)});
        }
        if (ran.window.last == 0) {
            ran.window.last = end.points;
        }

        // The judge's reading of the power-up: the simulator's, shot for shot.
        world::run::PowerUpFacts facts;
        facts.end = end.reason;
        facts.message = end.message;
        facts.powerCutsExpected = spec.cutAt != 0;
        for (const auto &fault : b.faults().all()) {
            facts.faults.push_back(fault.what);
        }
        facts.radioTaskWaiting = m4 ? hosted::image::radioTaskWaiting() : hosted::radioTaskWaiting();
        const world::ledger::PowerUpRecord record = shots.finish(end);
        facts.linkOpenAtEnd = record.linkOpenAtEnd;
        facts.quietFor = world::run::quietAtEnd(record);
        facts.ledger = world::ledger::compute({record});
        ran.result.violations = world::run::failures(facts);
        for (const auto &v : tickCounts.violations) {
            ran.result.violations.push_back(v);
        }
        if (setup.inspect) {
            setup.inspect(b, ran.result.violations);
        }
        if (setup.describe) {
            ran.report = b.report();
            ran.report["ledger"] = world::ledger::toJson(facts.ledger);  // what a replay says of each shot
        }
        if (m4) {
            for (const auto &stack : m4->stacks()) {
                ran.result.stacks[stack.name] = stack.used;
            }
        }
    }
    ran.cardPath = card.path();
    // The card is checked once the board (and with it the card's file) is gone.
    if (!card.path().empty()) {
        ran.result.cardDigest = digestOf(card.path());
        auto known = g_cardVerdicts.find(ran.result.cardDigest);
        if (known != g_cardVerdicts.end()) {
            ran.result.cardVerdict = known->second;
        } else {
            static const std::vector<std::uint8_t> kNoLog;
            ran.result.cardVerdict =
                checkCard(card.path(), setup.logBefore != nullptr ? *setup.logBefore : kNoLog, setup.torn);
            ran.result.cardChecked = true;
        }
        for (const auto &v : ran.result.cardVerdict) {
            ran.result.violations.push_back(v);
        }
    }
    return ran;
}

// The power-up after a cut, on the card the cut left: every row the card held stays as it
// was, and the first periodic shot's file is logged and delivered whole.
NextPowerUp nextPowerUp(const Scenario &scenario, const std::filesystem::path &card)
{
    const std::vector<std::uint8_t> logBefore = readShotLog(card).value_or(std::vector<std::uint8_t>{});
    std::string shotFile;
    RunSetup setup;
    setup.logBefore = &logBefore;
    setup.card = card;
    setup.keepCard = true;
    setup.torn.before = true;
    setup.inspect = [&](board::Board &b, std::vector<std::string> &v) {
        for (const auto &shot : b.pulser().shots()) {
            if (!shot.file.empty()) {
                shotFile = shot.file;
            }
        }
        if (shotFile.empty()) {
            v.push_back("no shot file was written");
            return;
        }
        const std::string name = shotFile.substr(shotFile.rfind('/') + 1);
        bool delivered = false;
        for (const auto &t : b.radio().transfers()) {
            delivered = delivered || (t.name == name && t.matchesCard);
        }
        if (!delivered) {
            v.push_back(name + " was not delivered whole to the radio");
        }
    };
    Ran ran = runHere(scenario, setup);
    std::vector<std::string> v = ran.result.violations;
    if (!shotFile.empty()) {
        auto log = readShotLog(card).value_or(std::vector<std::uint8_t>{});
        auto files = shotLogFiles(log, logBefore.size());
        if (std::find(files.begin(), files.end(), "0:" + shotFile) == files.end()) {
            v.push_back("the shot log has no row for " + shotFile);
        }
    }
    return {v, ran.result.stacks};
}

void rememberCardVerdict(const RunResult &r)
{
    g_cardVerdicts[r.cardDigest] = r.cardVerdict;
}

std::filesystem::path runCardPath(const Scenario &scenario)
{
    if (scenario.cardTemplate.empty()) {
        return {};
    }
    return scenario.cardTemplate.parent_path() / ("run-" + std::to_string(getpid()) + ".img");
}

// The next power-up on the card a cut left (a fresh process: this one must not have run the
// firmware), its verdict kept by card.
void afterCut(const Scenario &scenario, RunResult &r, const std::filesystem::path &card)
{
    auto known = g_nextVerdicts.find(r.cardDigest);
    if (known == g_nextVerdicts.end()) {
        nlohmann::json next = board::inChildProcess([&] {
            NextPowerUp n = nextPowerUp(scenario, card);
            return nlohmann::json{{"violations", n.violations}, {"stacks", n.stacks}};
        });
        NextPowerUp verdict;
        if (next.contains("crashed")) {
            verdict.violations.push_back("the power-up crashed: " + next.at("crashed").get<std::string>());
        } else {
            verdict.violations = next.at("violations").get<std::vector<std::string>>();
            verdict.stacks = next.at("stacks").get<Stacks>();
        }
        known = g_nextVerdicts.emplace(r.cardDigest, std::move(verdict)).first;
    }
    for (const auto &v : known->second.violations) {
        r.violations.push_back("at the next power-up, " + v);
    }
    deepen(r.stacks, known->second.stacks);
}

// A power cut at one point, then the next power-up on the card the cut left.
RunResult runCut(const Scenario &scenario, const Reference &ref, const RunSpec &spec)
{
    const std::filesystem::path card = runCardPath(scenario);
    nlohmann::json j = board::inChildProcess([&] {
        RunSetup setup;
        setup.ref = &ref;
        setup.logBefore = &ref.shotLogBefore;
        setup.spec = spec;
        setup.templ = scenario.cardTemplate;
        setup.card = card;
        setup.keepCard = true;
        setup.torn.tail = true;
        return toJson(runHere(scenario, setup).result);
    });
    RunResult r = resultFromJson(j);
    if (j.contains("crashed")) {
        r.spec = spec;
    } else if (!card.empty()) {
        if (r.cardChecked) {
            rememberCardVerdict(r);
        }
        afterCut(scenario, r, card);
    }
    std::error_code ignored;
    std::filesystem::remove(card, ignored);
    return r;
}

// ---- the fork server ----------------------------------------------------------------------
//
// Every run of a sweep is the undisturbed reference run up to its first forced raise or cut,
// so the worker does not run that prefix again for every run: a server process runs the
// scenario undisturbed and, at each point where runs begin, forks one child per run there,
// which takes its raises and cut on from that point (fork copies the task stacks, every
// firmware global and the board; the kernel is one host thread). The child copies the server's card as
// it is at that point and works on the copy. A forked run is the same run as one from
// power-up: the replay line runs it that way.

// The first point at which a run differs from the reference run (0: from power-up on, a
// random interleaving).
std::uint64_t firstPointOf(const RunSpec &spec)
{
    if (spec.seed) {
        return 0;
    }
    std::uint64_t first = spec.cutAt;
    for (const auto &f : spec.forced) {
        first = first == 0 ? f.point : std::min(first, f.point);
    }
    return first;
}

// Waits for a child that wrote `in` and reads its result; a child that died is a crashed run.
nlohmann::json collect(pid_t pid, const std::string &in)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        return {{"crashed", std::string("signal ") + strsignal(WTERMSIG(status))}};
    }
    if (in.empty()) {
        return {{"crashed", "no result"}};
    }
    return nlohmann::json::parse(in);
}

// The descriptor this process has open on `file`, or -1.
int descriptorOf(const std::filesystem::path &file)
{
    std::error_code ec;
    const std::filesystem::path wanted = std::filesystem::canonical(file, ec);
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), link);
        if (!link && target == wanted) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

// In a run forked off the server: where its result goes.
int g_forkedOut = -1;

// The server, in a process of its own: writes the results of the runs (by their index) to `out`
// and exits; a run forked off it writes its own result to the server and exits as well.
[[noreturn]] void serve(const Scenario &scenario, const Reference &ref, const std::vector<RunSpec> &specs,
                        int out)
{
    std::vector<std::size_t> order(specs.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return firstPointOf(specs[a]) < firstPointOf(specs[b]);
    });
    // Each result goes to the worker as soon as it is there, a line "<index> <json>": every run
    // forks off the server, so the server keeps nothing it need not.
    std::vector<bool> done(specs.size(), false);
    auto send = [&](std::size_t i, const nlohmann::json &j) {
        done[i] = true;
        board::writeAll(out, std::to_string(i) + ' ' + j.dump() + '\n');
    };
    std::size_t next = 0;
    const std::filesystem::path serverCard = runCardPath(scenario);
    const pid_t serverPid = getpid();
    int cardFd = -1;
    auto finish = [&] {
        for (std::size_t i = 0; i < specs.size(); ++i) {
            if (!done[i]) {
                send(i, {{"crashed",
                          "the reference run ended before point " + std::to_string(firstPointOf(specs[i]))}});
            }
        }
        close(out);
        std::error_code ignored;
        std::filesystem::remove(serverCard, ignored);
        std::fflush(nullptr);
    };

    RunSetup setup;
    setup.ref = &ref;
    setup.logBefore = &ref.shotLogBefore;
    setup.templ = scenario.cardTemplate;
    setup.card = serverCard;
    setup.keepCard = true;  // removed by finish(), once every run is forked off it
    setup.forkAt = specs.empty() ? 0 : firstPointOf(specs[order[0]]);
    setup.fork = [&](board::Board &b, RunSetup &run) -> std::uint64_t {
        // The server waits for its runs, which take far longer together than one run may, and
        // makes no progress of its own meanwhile: neither the alarm nor the stall watch applies.
        alarm(0);
        itimerval off{};
        setitimer(ITIMER_PROF, &off, nullptr);
        const std::uint64_t here = b.cpu().points();
        // The card as the run has left it so far, for every run forked off here, and the
        // descriptor the board reads and writes it through, which each run points at its own.
        const CardBlocks snapshot = serverCard.empty() ? CardBlocks{} : readBlocks(serverCard);
        if (cardFd < 0 && !serverCard.empty()) {
            cardFd = descriptorOf(serverCard);
        }
        const int fd = cardFd;
        while (next < order.size() && firstPointOf(specs[order[next]]) == here) {
            const std::size_t i = order[next++];
            const RunSpec &spec = specs[i];
            int fds[2];
            if (pipe(fds) != 0) {
                send(i, {{"crashed", std::string("pipe: ") + std::strerror(errno)}});
                continue;
            }
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid < 0) {
                close(fds[0]);
                close(fds[1]);
                send(i, {{"crashed", std::string("fork: ") + std::strerror(errno)}});
                continue;
            }
            if (pid == 0) {
                board::endWithParent(serverPid);
                close(fds[0]);
                close(out);
                g_forkedOut = fds[1];
                run.spec = spec;
                run.torn.tail = spec.cutAt != 0;
                run.keepCard = spec.cutAt != 0;  // the worker powers up again on it
                // Named by the server and the run, not by this process: the cards of cut runs
                // wait for the worker until the server is done, and process ids come round
                // again long before that on a busy machine.
                run.card = serverCard.empty()
                               ? std::filesystem::path{}
                               : serverCard.parent_path() /
                                     ("run-" + std::to_string(serverPid) + "-" + std::to_string(i) + ".img");
                if (!serverCard.empty()) {
                    writeBlocks(snapshot, run.card);
                    const int own = ::open(run.card.c_str(), O_RDWR | O_CLOEXEC);
                    if (fd < 0 || own < 0 || dup2(own, fd) < 0) {
                        std::fprintf(stderr, "shotlink-explore: cannot give the forked run its card\n");
                        _exit(3);
                    }
                    close(own);
                }
                for (const auto &f : spec.forced) {
                    b.cpu().raiseAtPoint(f.point, ref.irqs.at(f.irq));
                }
                if (spec.cutAt != 0) {
                    b.cpu().cutPowerAtPoint(spec.cutAt);
                }
                b.cpu().forked();
                alarm(kRunAlarmSeconds);
                return 0;
            }
            close(fds[1]);
            const std::string in = board::readAll(fds[0]);
            close(fds[0]);
            nlohmann::json j = collect(pid, in);
            if (!j.contains("crashed") && j.at("checked").get<bool>()) {
                // The runs forked from here on know this image's verdict.
                rememberCardVerdict(resultFromJson(j));
            }
            send(i, j);
        }
        if (next < order.size()) {
            return firstPointOf(specs[order[next]]);
        }
        finish();
        _exit(0);
    };
    Ran ran = runHere(scenario, setup);
    if (g_forkedOut >= 0) {
        nlohmann::json j = toJson(ran.result);
        j["cardPath"] = ran.result.spec.cutAt != 0 ? ran.cardPath.string() : std::string();
        board::writeAll(g_forkedOut, j.dump());
        close(g_forkedOut);
        std::fflush(nullptr);
        _exit(0);
    }
    finish();
    _exit(0);
}

// The runs through a fork server; the power cuts' next power-ups here, in this fresh
// process.
std::vector<RunResult> runServed(const Scenario &scenario, const Reference &ref,
                                 const std::vector<RunSpec> &specs)
{
    std::vector<RunResult> results(specs.size());
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::fflush(nullptr);
    const pid_t worker = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        board::endWithParent(worker);
        close(fds[0]);
        serve(scenario, ref, specs, fds[1]);
    }
    close(fds[1]);
    const std::string in = board::readAll(fds[0]);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::vector<nlohmann::json> all(specs.size());
    std::istringstream lines(in);
    std::string line;
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        const std::size_t i = std::stoul(line.substr(0, space));
        if (space != std::string::npos && i < all.size()) {
            all[i] = nlohmann::json::parse(line.substr(space + 1));
        }
    }
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (all[i].is_null()) {
            results[i].spec = specs[i];
            results[i].end = "crashed";
            results[i].violations.push_back("the fork server died");
            continue;
        }
        const nlohmann::json &j = all[i];
        RunResult r = resultFromJson(j);
        if (j.contains("crashed")) {
            r.spec = specs[i];
        } else if (specs[i].cutAt != 0) {
            const std::filesystem::path card = j.value("cardPath", std::string());
            if (!card.empty()) {
                afterCut(scenario, r, card);
                std::error_code ignored;
                std::filesystem::remove(card, ignored);
            }
        }
        results[i] = std::move(r);
    }
    return results;
}

}  // namespace

Reference reference(const Scenario &scenario)
{
    Reference ref;
    if (!scenario.cardTemplate.empty()) {
        ref.shotLogBefore = readShotLog(scenario.cardTemplate).value_or(std::vector<std::uint8_t>{});
    }
    nlohmann::json j = board::inChildProcess([&] {
        RunSetup setup;
        setup.logBefore = &ref.shotLogBefore;
        setup.templ = scenario.cardTemplate;
        setup.card = runCardPath(scenario);
        Ran ran = runHere(scenario, setup);
        nlohmann::json irqs = ran.irqs;
        nlohmann::json raisable = ran.raisableFrom;
        return nlohmann::json{{"result", toJson(ran.result)},
                              {"first", ran.window.first},
                              {"last", ran.window.last},
                              {"points", ran.explored},
                              {"irqs", irqs},
                              {"raisable", raisable}};
    });
    if (j.contains("crashed")) {
        ref.run = resultFromJson(j);
        return ref;
    }
    ref.run = resultFromJson(j.at("result"));
    ref.firstPoint = j.at("first").get<std::uint64_t>();
    ref.lastPoint = j.at("last").get<std::uint64_t>();
    ref.points = j.at("points").get<std::vector<std::uint64_t>>();
    ref.irqs = j.at("irqs").get<std::map<std::string, int>>();
    ref.raisableFrom = j.at("raisable").get<std::map<std::string, std::uint64_t>>();
    return ref;
}

RunResult runOnce(const Scenario &scenario, const Reference &ref, const RunSpec &spec)
{
    if (spec.cutAt != 0) {
        return runCut(scenario, ref, spec);
    }
    nlohmann::json j = board::inChildProcess([&] {
        RunSetup setup;
        setup.ref = &ref;
        setup.logBefore = &ref.shotLogBefore;
        setup.spec = spec;
        setup.templ = scenario.cardTemplate;
        setup.card = runCardPath(scenario);
        return toJson(runHere(scenario, setup).result);
    });
    RunResult r = resultFromJson(j);
    if (j.contains("crashed")) {
        r.spec = spec;
    }
    return r;
}

std::vector<RunResult> runMany(const Scenario &scenario, const Reference &ref,
                               const std::vector<RunSpec> &specs, int jobs, bool fromPowerUp)
{
    const bool served = !fromPowerUp && std::none_of(specs.begin(), specs.end(), [](const RunSpec &spec) {
        return firstPointOf(spec) == 0;
    });
    jobs = std::max(1, std::min<int>(jobs, static_cast<int>(specs.size())));
    struct Worker {
        pid_t pid;
        int fd;
    };
    std::vector<Worker> workers;
    std::fflush(nullptr);
    const pid_t explorer = getpid();
    for (int w = 0; w < jobs; ++w) {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
        pid_t pid = fork();
        if (pid < 0) {
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        }
        if (pid == 0) {
            board::endWithParent(explorer);
            close(fds[0]);
            nlohmann::json out = nlohmann::json::array();
            std::vector<RunSpec> mine;
            for (std::size_t i = static_cast<std::size_t>(w); i < specs.size();
                 i += static_cast<std::size_t>(jobs)) {
                mine.push_back(specs[i]);
            }
            if (served) {
                for (const auto &r : runServed(scenario, ref, mine)) {
                    out.push_back(toJson(r));
                }
            }
            for (std::size_t k = 0; !served && k < mine.size(); ++k) {
                RunResult r = runOnce(scenario, ref, mine[k]);
                if (r.cardChecked) {
                    rememberCardVerdict(r);
                }
                out.push_back(toJson(r));
            }
            board::writeAll(fds[1], out.dump());
            close(fds[1]);
            _exit(0);
        }
        close(fds[1]);
        workers.push_back(Worker{pid, fds[0]});
    }
    std::vector<RunResult> results(specs.size());
    for (int w = 0; w < jobs; ++w) {
        const std::string in = board::readAll(workers[static_cast<std::size_t>(w)].fd);
        close(workers[static_cast<std::size_t>(w)].fd);
        int status = 0;
        waitpid(workers[static_cast<std::size_t>(w)].pid, &status, 0);
        nlohmann::json out = in.empty() ? nlohmann::json::array() : nlohmann::json::parse(in);
        std::size_t k = 0;
        for (std::size_t i = static_cast<std::size_t>(w); i < specs.size();
             i += static_cast<std::size_t>(jobs), ++k) {
            if (k < out.size()) {
                results[i] = resultFromJson(out[k]);
            } else {
                results[i].spec = specs[i];
                results[i].end = "crashed";
                results[i].violations.push_back("the worker running it died");
            }
        }
    }
    return results;
}

void deepen(Stacks &into, const Stacks &from)
{
    for (const auto &[name, used] : from) {
        auto &deepest = into[name];
        deepest = std::max(deepest, used);
    }
}

bool raisable(const Reference &ref, const std::string &irq, std::uint64_t point)
{
    const auto from = ref.raisableFrom.find(irq);
    return from != ref.raisableFrom.end() && point >= from->second;
}

std::vector<std::uint64_t> interruptPoints(const Reference &ref, const std::vector<std::string> &irqs)
{
    std::vector<std::uint64_t> points;
    for (std::uint64_t p : ref.points) {
        if (std::any_of(irqs.begin(), irqs.end(),
                        [&](const std::string &irq) { return raisable(ref, irq, p); })) {
            points.push_back(p);
        }
    }
    return points;
}

std::vector<RunSpec> singles(const Reference &ref, const std::vector<std::string> &irqs)
{
    std::vector<RunSpec> specs;
    for (std::uint64_t p : ref.points) {
        for (const auto &irq : irqs) {
            if (raisable(ref, irq, p)) {
                specs.push_back(RunSpec{{Forced{p, irq}}});
            }
        }
    }
    return specs;
}

std::vector<RunSpec> pairs(const Reference &ref, const std::vector<std::string> &irqs, std::size_t points)
{
    std::vector<std::uint64_t> chosen;
    const std::vector<std::uint64_t> candidates = interruptPoints(ref, irqs);
    const std::size_t span = candidates.size();
    if (span == 0 || points == 0) {
        return {};
    }
    if (span <= points) {
        chosen = candidates;
    } else {
        for (std::size_t i = 0; i < points; ++i) {
            chosen.push_back(candidates[(span - 1) * i / (points - 1 == 0 ? 1 : points - 1)]);
        }
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    }
    std::vector<RunSpec> specs;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        for (std::size_t j = i; j < chosen.size(); ++j) {
            for (std::size_t a = 0; a < irqs.size(); ++a) {
                for (std::size_t b = 0; b < irqs.size(); ++b) {
                    // At one point the order of the raises does not matter, and one interrupt
                    // raised twice is raised once.
                    if ((i == j && b <= a) || !raisable(ref, irqs[a], chosen[i]) ||
                        !raisable(ref, irqs[b], chosen[j])) {
                        continue;
                    }
                    specs.push_back(RunSpec{{Forced{chosen[i], irqs[a]}, Forced{chosen[j], irqs[b]}}});
                }
            }
        }
    }
    return specs;
}

std::vector<RunSpec> randomRuns(std::uint64_t first, std::size_t count, double rate)
{
    std::vector<RunSpec> specs;
    for (std::size_t i = 0; i < count; ++i) {
        RunSpec spec;
        spec.seed = first + i;
        spec.rate = rate;
        specs.push_back(spec);
    }
    return specs;
}

std::vector<RunSpec> powerCuts(const Reference &ref)
{
    std::vector<RunSpec> specs;
    for (std::uint64_t p : ref.points) {
        RunSpec spec;
        spec.cutAt = p;
        specs.push_back(spec);
    }
    return specs;
}

// seed=S rate=R cut=C raise=P:irq,P:irq
void runOn(std::filesystem::path image)
{
    g_image = std::move(image);
}

std::string engineOption()
{
    return g_image.empty() ? std::string() : std::string(" --cpu m4");
}

std::string replayText(const RunSpec &spec)
{
    std::ostringstream out;
    if (spec.seed) {
        out << "seed=" << *spec.seed << " rate=" << spec.rate << ' ';
    }
    if (spec.cutAt != 0) {
        out << "cut=" << spec.cutAt << ' ';
    }
    out << "raise=";
    for (std::size_t i = 0; i < spec.forced.size(); ++i) {
        out << (i ? "," : "") << spec.forced[i].point << ':' << spec.forced[i].irq;
    }
    return out.str();
}

std::optional<RunSpec> parseReplay(std::string_view text)
{
    RunSpec spec;
    std::istringstream in{std::string(text)};
    std::string word;
    auto number = [](std::string_view s, std::uint64_t &out) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc{} && end == s.data() + s.size();
    };
    while (in >> word) {
        auto eq = word.find('=');
        if (eq == std::string::npos) {
            return std::nullopt;
        }
        std::string key = word.substr(0, eq);
        std::string value = word.substr(eq + 1);
        if (key == "seed") {
            std::uint64_t seed = 0;
            if (!number(value, seed)) {
                return std::nullopt;
            }
            spec.seed = seed;
        } else if (key == "rate") {
            try {
                spec.rate = std::stod(value);
            } catch (const std::exception &) {
                return std::nullopt;
            }
        } else if (key == "cut") {
            if (!number(value, spec.cutAt)) {
                return std::nullopt;
            }
        } else if (key == "raise") {
            std::istringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) {
                auto colon = item.find(':');
                std::uint64_t point = 0;
                if (colon == std::string::npos || !number(std::string_view(item).substr(0, colon), point)) {
                    return std::nullopt;
                }
                spec.forced.push_back(Forced{point, item.substr(colon + 1)});
            }
        } else {
            return std::nullopt;
        }
    }
    // A replay raises exactly the recorded interrupts: the random choices are among them.
    spec.seed.reset();
    spec.rate = 0;
    return spec;
}

namespace {

// report.html of a replay: the board's report in the shape of the simulator's summary.
void writeReplayReport(const std::string &outDir, const Scenario &scenario, const nlohmann::json &run)
{
    // The run as the explorer knows it: one power-up, its end, its faults and frames. No
    // ledger: the replay's violations say what went wrong, and they are its verdict.
    const double seconds = static_cast<double>(run.value("virtual_ns", Nanos{0})) / 1e9;
    world::run::RunSummary summary;
    summary.build = std::string(hosted::build().name);
    summary.virtualSeconds = seconds;
    const auto end = run.value("end", std::string());
    if (end == "aborted") {
        summary.aborted = run.value("message", std::string());
    }
    summary.powerUps.push_back({.index = 1, .start = 0.0, .end = seconds, .ended = end});
    for (const auto &f : run.value("faults", nlohmann::json::array())) {
        summary.faults.push_back(
            {static_cast<double>(f.value("t", Nanos{0})) / 1e9, f.value("what", std::string())});
    }
    summary.faultCount = summary.faults.size();
    std::map<std::string, std::uint64_t> kinds;
    for (const auto &f : run.value("frames", nlohmann::json::array())) {
        ++kinds[f.value("kind", std::string("?"))];
    }
    summary.frames.emplace(kinds.begin(), kinds.end());
    report::Origin origin;
    origin.program = "shotlink-explore " + scenario.name + " replay";
    origin.extra = {{"violations", run["violations"]},
                    {"replay", "shotlink-explore-" + std::string(hosted::build().name) + " --scenario " +
                                   scenario.argument + engineOption() + " --replay '" +
                                   run["replay"].get<std::string>() + "'"}};
    const auto &violations = run["violations"];
    if (violations.is_array() && !violations.empty()) {
        origin.verdict = world::run::Verdict{world::run::kExitFailed, violations[0].get<std::string>()};
    }
    try {
        report::writeReport(outDir, summary, origin);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "shotlink-explore: %s\n", e.what());
    }
}

}  // namespace

nlohmann::json describe(const Scenario &scenario, const Reference &ref, const RunSpec &spec)
{
    std::filesystem::path card;
    std::string outDir;
    if (const char *dir = std::getenv("SHOTLINK_REPLAY_OUT")) {
        outDir = dir;
        std::filesystem::create_directories(outDir);
        card = std::filesystem::path(outDir) / "card.img";
    } else {
        card = runCardPath(scenario);
    }
    RunSetup setup;
    setup.ref = &ref;
    setup.logBefore = &ref.shotLogBefore;
    setup.spec = spec;
    setup.templ = scenario.cardTemplate;
    setup.card = scenario.cardTemplate.empty() ? std::filesystem::path{} : card;
    setup.keepCard = !outDir.empty();
    setup.outDir = outDir;
    setup.torn.tail = spec.cutAt != 0;
    setup.describe = true;
    // A replay into a directory also leaves report.html there, drawn from its wire log.
    // Like every output of a replay, a new file of its own (never through a link found there).
    std::unique_ptr<board::hostfile::NewFileStream> wireFile;
    std::unique_ptr<board::trace::WireLog> wires;
    if (!outDir.empty()) {
        wireFile =
            std::make_unique<board::hostfile::NewFileStream>(std::filesystem::path(outDir) / "wires.jsonl");
        setup.prepare = [&](board::Board &b) {
            wires = std::make_unique<board::trace::WireLog>(*wireFile, 0, b.lineLevels(),
                                                            report::wireLimits(scenario.config.duration));
            b.feed(*wires);
        };
        setup.inspect = [&](board::Board &b, std::vector<std::string> &) { wires->finish(b.cpu().now()); };
    }
    Ran ran = runHere(scenario, setup);
    nlohmann::json j = ran.report;
    j["violations"] = ran.result.violations;
    j["replay"] = replayText(ran.result.spec);
    if (!ran.result.stacks.empty()) {
        j["stacks"] = ran.result.stacks;
    }
    if (!outDir.empty()) {
        if (!wireFile->close()) {
            std::fprintf(stderr, "shotlink-explore: cannot write %s/wires.jsonl: %s\n", outDir.c_str(),
                         std::strerror(wireFile->error()));
        }
        writeReplayReport(outDir, scenario, j);
    }
    return j;
}

}  // namespace shotlink::reliability
