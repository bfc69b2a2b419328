/*
 * Runs a scenario's power-up in forked child processes, with interrupts raised at chosen
 * preemption points, at random ones, or with the power cut, and judges each run by its end state
 * and by the card it leaves. A sweep starts with the undisturbed reference run, whose window of
 * points, interrupt numbers and earlier shot log the later runs are built on. Lists of specs are
 * then dealt out over worker processes, each of which forks again for every run and passes the
 * results back as JSON. Card verdicts are remembered per process by image digest, so what a child
 * learns has to be copied into its parent by hand. A finished run can be written as a line of text
 * and repeated from it.
 */
#include "tests/reliability/explorer.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "board/isolate.hpp"
#include "tests/reliability/checks.hpp"
#include "tests/support/firmware.hpp"
#include "tests/support/firmware_state.hpp"

namespace shotlink::reliability {

namespace {

// Host seconds one run may take before it counts as hung. Far above any scenario's need.
constexpr unsigned kRunAlarmSeconds = 120;

// The card checks run external tools, which cost far more than a run; most runs of a sweep
// leave the same image behind. A worker keeps the verdict for each image it has seen, and the
// runs it forks inherit what it knew when they began.
std::map<std::uint64_t, std::vector<std::string>> g_cardVerdicts;
// The power-up after a cut depends on nothing but the card the cut left: its verdict by card.
std::map<std::uint64_t, std::vector<std::string>> g_nextVerdicts;

// The key of both verdict maps: images with the same digest count as the same card. The whole file
// is read into memory.
std::uint64_t digestOf(const std::filesystem::path &file)
{
    std::vector<char> bytes(std::filesystem::file_size(file));
    std::ifstream(file, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // FNV-1a over 64-bit words, then over the tail.
    std::uint64_t h = 14695981039346656037ull;
    // A 20-byte file is hashed as two words, bytes 0 to 15, and then bytes 16 to 19 one at a time.
    std::size_t words = bytes.size() / 8;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint64_t w;
        // Copying the word out avoids an unaligned read. It is taken in the host's byte order, so
        // digests compare only between hosts that share it.
        std::memcpy(&w, bytes.data() + 8 * i, 8);
        h = (h ^ w) * 1099511628211ull;
    }
    for (std::size_t i = 8 * words; i < bytes.size(); ++i) {
        h = (h ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
    }
    // 0 is never the digest of an image that was read.
    return h == 0 ? 1 : h;
}

// The card a run works on: a copy of the scenario's card, or (without a template) the card an
// earlier power-up left; removed when the run is done unless kept.
class RunCard {
public:
    RunCard(const std::filesystem::path &templ, std::filesystem::path card, bool keep)
        : path_(std::move(card)), keep_(keep)
    {
        // Tests path_ and not the parameter, which has been moved from by now. With an empty
        // template the file at path_ is used as it lies there, which is how the power-up after a
        // cut gets the card the cut left.
        if (!templ.empty() && !path_.empty()) {
            std::filesystem::copy_file(templ, path_, std::filesystem::copy_options::overwrite_existing);
        }
    }
    ~RunCard()
    {
        // The overload with an error code does not throw when the file cannot be removed, as a
        // destructor must not.
        if (!keep_ && !path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    // One object owns the file; a copy would remove it while the other still works on it.
    RunCard(const RunCard &) = delete;
    RunCard &operator=(const RunCard &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
    bool keep_;
};

// Preemption points from first to last, both included. A last of 0 means that no end has been
// recorded yet.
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
    // Written only when there is one, so that reading it back keeps "no seed" apart from a seed of
    // 0.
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
    return {{"spec", toJson(r.spec)}, {"violations", r.violations}, {"end", r.end},
            {"points", r.points}, {"card", r.cardDigest}, {"checked", r.cardChecked},
            {"verdict", r.cardVerdict}};
}

// A child that crashed is reported as an object with the key "crashed" in place of its result.
// That becomes an ordinary result with one violation but no spec, so the callers put the spec back
// themselves.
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
    // Handed to the card check: tail is set for a run whose power is cut, before for the power-up
    // that follows on the same card.
    Torn torn;
    // Further checks of the finished power-up, while its board is still there.
    std::function<void(board::Board &, std::vector<std::string> &)> inspect;
};

// What a run tells, with the preemption points at the scenario's window instants and the
// interrupt numbers.
struct Ran {
    RunResult result;
    nlohmann::json report;
    Window window;
    std::map<std::string, int> irqs;
};

// Does one power-up from set-up to verdict. Script, raises and cut are placed on the board before
// it starts; faults, choices and task state are read while the board exists, and the card only
// after it is gone.
Ran runHere(const Scenario &scenario, const RunSetup &setup)
{
    // Declared ahead of the board, so it is destroyed after it: the image file outlives the board
    // and can still be digested below.
    RunCard card(setup.templ, setup.card, setup.keepCard);
    board::Config config = scenario.config;
    config.cardImage = card.path().string();
    config.outDir = setup.outDir;
    const RunSpec &spec = setup.spec;
    Ran ran;
    {
        board::Board b(config);
        if (scenario.script) {
            // The first point of the window is the next one to come. If 41 points have passed at
            // windowFrom and 60 at windowTo, the window is 42 to 60; if none passes in between it
            // is 42 to 41, which the sweeps treat as empty.
            scenario.script(b);
        }
        // The same two bookkeeping events in every run, so that every run sees the same queue.
        b.cpu().schedule(scenario.windowFrom, [&] { ran.window.first = b.cpu().points() + 1; });
        b.cpu().schedule(scenario.windowTo, [&] { ran.window.last = b.cpu().points(); });
        if (setup.ref != nullptr) {
            for (const auto &f : spec.forced) {
                // Throws if the reference did not record this name: its map holds only those of
                // the outside interrupts that the board knew in the reference run.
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
        // 0 means no cut. It cannot clash with a window point, since the first of those is at
        // least 1.
        if (spec.cutAt != 0) {
            b.cpu().cutPowerAtPoint(spec.cutAt);
        }
        // If the firmware hangs, SIGALRM ends the whole process by default. The alarm is cleared
        // right after the power-up, so the checks below do not count against the limit.
        alarm(kRunAlarmSeconds);
        board::kernel::RunEnd end = b.powerUp(shotlink::test::firmwareMain);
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
        // The result's list of raises comes from the CPU's record and not from the spec asked for,
        // so a seeded run carries its random raises by point and name and can be repeated without
        // the seed.
        for (const auto &choice : b.cpu().choices()) {
            ran.result.spec.forced.push_back(Forced{choice.point, b.cpu().interruptName(choice.irq)});
        }
        // The power-up ended before the event at windowTo could run, as after an early stop, so
        // the window reaches to the last point there was.
        if (ran.window.last == 0) {
            ran.window.last = end.points;
        }

        RunFacts facts;
        facts.end = end.reason;
        facts.message = end.message;
        facts.powerCutsExpected = spec.cutAt != 0;
        for (const auto &fault : b.faults().all()) {
            facts.faults.push_back(fault.what);
        }
        // Being blocked is not enough, as the task could be blocked on something else: it must
        // also be the waiter registered with the event.
        auto *radioTask = reinterpret_cast<board::kernel::Cpu::Task *>(radioTransferHandle);
        facts.radioTaskWaiting = radioTask != nullptr && b.cpu().isBlocked(radioTask) &&
                                 vUrozerEvent.waiter == static_cast<void *>(radioTask);
        ran.result.violations = checkRun(facts);
        if (setup.inspect) {
            setup.inspect(b, ran.result.violations);
        }
        ran.report = b.report();
    }
    // The card is checked once the board (and with it the card's file) is gone.
    if (!card.path().empty()) {
        // Taken while the RunCard still holds the file, which may be removed on return.
        ran.result.cardDigest = digestOf(card.path());
        auto known = g_cardVerdicts.find(ran.result.cardDigest);
        if (known != g_cardVerdicts.end()) {
            ran.result.cardVerdict = known->second;
        } else {
            static const std::vector<std::uint8_t> kNoLog;
            ran.result.cardVerdict =
                checkCard(card.path(), setup.logBefore != nullptr ? *setup.logBefore : kNoLog, setup.torn);
            // Marks a verdict worked out in this run rather than looked up, so the caller knows it
            // has something new to remember.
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
std::vector<std::string> nextPowerUp(const Scenario &scenario, const std::filesystem::path &card)
{
    // Read before the power-up, which writes to this same file; afterwards the earlier contents
    // could no longer be told from the new rows.
    const std::vector<std::uint8_t> logBefore = readShotLog(card).value_or(std::vector<std::uint8_t>{});
    std::string shotFile;
    RunSetup setup;
    setup.logBefore = &logBefore;
    // No template is set, so the run works on the card in place. It is kept because the shot log
    // is read from it again below; runCut removes it in the end.
    setup.card = card;
    setup.keepCard = true;
    setup.torn.before = true;
    setup.inspect = [&](board::Board &b, std::vector<std::string> &v) {
        // If several shots have a file, the last one's path is the one checked.
        for (const auto &shot : b.pulser().shots()) {
            if (!shot.file.empty()) {
                shotFile = shot.file;
            }
        }
        if (shotFile.empty()) {
            v.push_back("no shot file was written");
            return;
        }
        // "/LOG/A.TXT" gives "A.TXT". A path without a slash stays whole, because npos + 1 wraps
        // to 0.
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
        // Rows in the log name a file with its drive, "0:/LOG/A.TXT", while the pulser's path has
        // no drive.
        if (std::find(files.begin(), files.end(), "0:" + shotFile) == files.end()) {
            v.push_back("the shot log has no row for " + shotFile);
        }
    }
    return v;
}

// A run's own entry dies with its child process. Repeating it here, in the process that forked it,
// lets every run forked later inherit the verdict and skip the external tools.
void rememberCardVerdict(const RunResult &r)
{
    g_cardVerdicts[r.cardDigest] = r.cardVerdict;
}

// The name holds the pid of the process that calls this, so calling it inside the child gives each
// run a file of its own. An empty path means no card in the slot.
std::filesystem::path runCardPath(const Scenario &scenario)
{
    if (scenario.cardTemplate.empty()) {
        return {};
    }
    return scenario.cardTemplate.parent_path() / ("run-" + std::to_string(getpid()) + ".img");
}

// A power cut at one point, then the next power-up on the card the cut left.
RunResult runCut(const Scenario &scenario, const Reference &ref, const RunSpec &spec)
{
    // Worked out before the fork, because two children, the cut run and the next power-up, and the
    // clean-up here must all use the same file.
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
        // Cuts at nearby points often leave the same image. If points 50 and 51 do, the power-up
        // after the second cut is not run again; its verdict is looked up.
        auto known = g_nextVerdicts.find(r.cardDigest);
        if (known == g_nextVerdicts.end()) {
            nlohmann::json next = board::inChildProcess([&] { return nlohmann::json(nextPowerUp(scenario, card)); });
            std::vector<std::string> verdict;
            // A verdict arrives as an array, for which contains() is false; only a crash arrives
            // as an object.
            if (next.contains("crashed")) {
                verdict.push_back("the power-up crashed: " + next.at("crashed").get<std::string>());
            } else {
                verdict = next.get<std::vector<std::string>>();
            }
            known = g_nextVerdicts.emplace(r.cardDigest, std::move(verdict)).first;
        }
        for (const auto &v : known->second) {
            r.violations.push_back("at the next power-up, " + v);
        }
    }
    // Done on every path, also after a crash, since the child kept the card or died before it
    // could remove it.
    std::error_code ignored;
    std::filesystem::remove(card, ignored);
    return r;
}

}  // namespace

Reference reference(const Scenario &scenario)
{
    Reference ref;
    if (!scenario.cardTemplate.empty()) {
        ref.shotLogBefore = readShotLog(scenario.cardTemplate).value_or(std::vector<std::uint8_t>{});
    }
    // In a child because the firmware's globals have their starting values only in a fresh
    // process. No reference and no spec are set, so nothing is forced and nothing is cut.
    nlohmann::json j = board::inChildProcess([&] {
        RunSetup setup;
        setup.logBefore = &ref.shotLogBefore;
        setup.templ = scenario.cardTemplate;
        setup.card = runCardPath(scenario);
        Ran ran = runHere(scenario, setup);
        nlohmann::json irqs = ran.irqs;
        return nlohmann::json{{"result", toJson(ran.result)},
                              {"first", ran.window.first},
                              {"last", ran.window.last},
                              {"irqs", irqs}};
    });
    // Only the run, with its violation, and the earlier shot log are filled in; the interrupt map
    // stays empty, so look at the run before building a sweep on this.
    if (j.contains("crashed")) {
        ref.run = resultFromJson(j);
        return ref;
    }
    ref.run = resultFromJson(j.at("result"));
    ref.firstPoint = j.at("first").get<std::uint64_t>();
    ref.lastPoint = j.at("last").get<std::uint64_t>();
    ref.irqs = j.at("irqs").get<std::map<std::string, int>>();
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

// Worker w takes specs w, w + jobs, w + 2 * jobs and so on: with 7 specs and 3 jobs, worker 0 runs
// 0, 3 and 6. The parent walks the same steps when it reads, so the results come back in the order
// of the specs.
std::vector<RunResult> runMany(const Scenario &scenario, const Reference &ref, const std::vector<RunSpec> &specs,
                               int jobs)
{
    // Never more workers than specs, and at least one: an empty list starts one worker, which
    // returns an empty array.
    jobs = std::max(1, std::min<int>(jobs, static_cast<int>(specs.size())));
    struct Worker {
        pid_t pid;
        int fd;
    };
    std::vector<Worker> workers;
    // Otherwise text still in the stdio buffers would be copied into every worker.
    std::fflush(nullptr);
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
            close(fds[0]);
            nlohmann::json out = nlohmann::json::array();
            for (std::size_t i = static_cast<std::size_t>(w); i < specs.size(); i += static_cast<std::size_t>(jobs)) {
                RunResult r = runOnce(scenario, ref, specs[i]);
                if (r.cardChecked) {
                    rememberCardVerdict(r);
                }
                out.push_back(toJson(r));
            }
            std::string text = out.dump();
            const char *p = text.data();
            std::size_t left = text.size();
            while (left > 0) {
                // One write may take only part of the text, and it blocks while the pipe is full.
                // The parent reads the workers in turn, so a later one may wait here until its
                // turn comes.
                ssize_t n = write(fds[1], p, left);
                if (n <= 0) {
                    break;
                }
                p += n;
                left -= static_cast<std::size_t>(n);
            }
            close(fds[1]);
            // Leaves without running the exit handlers and static destructors inherited from the
            // parent.
            _exit(0);
        }
        // The parent must not hold the write end, or its read would never see the end of the data.
        // Closing it before the next fork also keeps it out of the later workers.
        close(fds[1]);
        workers.push_back(Worker{pid, fds[0]});
    }
    std::vector<RunResult> results(specs.size());
    for (int w = 0; w < jobs; ++w) {
        std::string in;
        char buffer[65536];
        for (;;) {
            ssize_t n = read(workers[static_cast<std::size_t>(w)].fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            in.append(buffer, static_cast<std::size_t>(n));
        }
        close(workers[static_cast<std::size_t>(w)].fd);
        int status = 0;
        waitpid(workers[static_cast<std::size_t>(w)].pid, &status, 0);
        nlohmann::json out = in.empty() ? nlohmann::json::array() : nlohmann::json::parse(in);
        std::size_t k = 0;
        for (std::size_t i = static_cast<std::size_t>(w); i < specs.size(); i += static_cast<std::size_t>(jobs), ++k) {
            // A worker writes only after its last run, so one that dies on the way delivers
            // nothing and all its specs are reported as crashed, not just the one it was running.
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

// One spec for each point and interrupt: points 10 to 12 with two interrupts give 6. A window
// whose last point lies before its first gives none.
std::vector<RunSpec> singles(const Reference &ref, const std::vector<std::string> &irqs)
{
    std::vector<RunSpec> specs;
    for (std::uint64_t p = ref.firstPoint; p <= ref.lastPoint; ++p) {
        for (const auto &irq : irqs) {
            specs.push_back(RunSpec{{Forced{p, irq}}});
        }
    }
    return specs;
}

std::vector<RunSpec> pairs(const Reference &ref, const std::vector<std::string> &irqs, std::size_t points)
{
    std::vector<std::uint64_t> chosen;
    // The points are unsigned, so the subtraction would wrap around for an empty window without
    // this test.
    const std::uint64_t span = ref.lastPoint >= ref.firstPoint ? ref.lastPoint - ref.firstPoint + 1 : 0;
    if (span == 0 || points == 0) {
        return {};
    }
    if (span <= points) {
        for (std::uint64_t p = ref.firstPoint; p <= ref.lastPoint; ++p) {
            chosen.push_back(p);
        }
    } else {
        for (std::size_t i = 0; i < points; ++i) {
            // Spreads the points evenly with both ends included: for 10 to 20 (span 11) and 3
            // points, 10, 15 and 20. With a single point the divisor is 1 and only the first is
            // taken.
            chosen.push_back(ref.firstPoint + (span - 1) * i / (points - 1 == 0 ? 1 : points - 1));
        }
        // unique() drops only neighbouring duplicates, which is enough because the points are made
        // in rising order.
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    }
    std::vector<RunSpec> specs;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        for (std::size_t j = i; j < chosen.size(); ++j) {
            // Three points and two interrupts give 15 specs: 3 pairs of different points with 4
            // combinations each, and 1 at each single point.
            for (std::size_t a = 0; a < irqs.size(); ++a) {
                for (std::size_t b = 0; b < irqs.size(); ++b) {
                    // At one point the order of the raises does not matter, and one interrupt
                    // raised twice is raised once.
                    if (i == j && b <= a) {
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
        // Seeds run on without gaps: first 100 and count 3 give 100, 101 and 102, so the next
        // batch can begin at 103.
        spec.seed = first + i;
        spec.rate = rate;
        specs.push_back(spec);
    }
    return specs;
}

std::vector<RunSpec> powerCuts(const Reference &ref)
{
    std::vector<RunSpec> specs;
    for (std::uint64_t p = ref.firstPoint; p <= ref.lastPoint; ++p) {
        RunSpec spec;
        spec.cutAt = p;
        specs.push_back(spec);
    }
    return specs;
}

// seed=S rate=R cut=C raise=P:irq,P:irq
std::string replayText(const RunSpec &spec)
{
    std::ostringstream out;
    if (spec.seed) {
        out << "seed=" << *spec.seed << " rate=" << spec.rate << ' ';
    }
    if (spec.cutAt != 0) {
        out << "cut=" << spec.cutAt << ' ';
    }
    // Written even when nothing was raised; parseReplay reads an empty list as no raises.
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
    // The whole text must be a number: "12x", "-1" and an empty string are refused.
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

// Runs in the calling process and not in a child, so the firmware's globals are used up here: give
// each call a fresh process. A hang ends the caller too.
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
    // Without a template there is no card, even when an output directory has supplied a path for
    // one.
    setup.card = scenario.cardTemplate.empty() ? std::filesystem::path{} : card;
    setup.keepCard = !outDir.empty();
    setup.outDir = outDir;
    setup.torn.tail = spec.cutAt != 0;
    Ran ran = runHere(scenario, setup);
    nlohmann::json j = ran.report;
    j["violations"] = ran.result.violations;
    // Built from what the run recorded, not from the spec passed in, so it names the raises that
    // took place.
    j["replay"] = replayText(ran.result.spec);
    return j;
}

}  // namespace shotlink::reliability
