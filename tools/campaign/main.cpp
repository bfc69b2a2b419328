// shotlink-campaign: thousands of days of the controller with faults drawn at given rates, on
// every build asked for, and what became of their shots: how many in a thousand reached the
// radio whole, how many did not and why, and which were lost (the firmware's fault).
//
//   shotlink-campaign FILE [--out DIR] [--jobs N] [--slice K/N]   run the days (of a slice)
//   shotlink-campaign FILE --print-day K [--build B]              print one day's scenario
//   shotlink-campaign merge DIR... --out DIR                      the slices' outputs as one
//
// Each day is a shotlink-sim process of its own (docs/scenarios.md, Campaigns; docs/scale.md).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>

#include "tools/campaign/campaign.hpp"
#include "tools/campaign/outputs.hpp"
#include "tools/campaign/results.hpp"
#include "tools/campaign/runner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace campaign;
using OJson = nlohmann::ordered_json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// shotlink-sim's exit status is compared with these values as well: 2 from it is reported here as
// a refusal, and anything above 1 stops the campaign.
constexpr int kExitUsage = 2;
constexpr const char *kProgram = "shotlink-campaign";

// For input the user has to correct: main turns it into exit status 2, while other runtime errors
// end with 1.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// 0 until a signal comes, then its number. Workers and the writing loop poll it, since the handler
// itself can do little more than set it.
std::atomic<int> stopSignal{0};
// The simulator each worker runs, so that a signal reaches it.
constexpr std::size_t kMostWorkers = 1024;
// Workers use the slots from 0 upwards and calibration runs those from the top down. A value of 0
// or less means that the slot has no process to signal.
std::atomic<int> children[kMostWorkers];

// Restricted to atomics and kill(), which may be used inside a signal handler. The signal is
// stored before the simulators are told to end, so a worker whose simulator dies of it finds
// stopSignal set and does not report a failed day.
extern "C" void onSignal(int sig)
{
    stopSignal.store(sig);
    for (auto &c : children) {
        const int pid = c.load();
        // kill() with 0 would reach the whole process group, and with -1 every process it may
        // signal.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
        }
    }
}

// Messages go to standard error, which leaves standard output to the printed scenario or the
// summary.
void say(const std::string &line)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
}

// A directory of the campaign's own for the workers' runs, removed when done.
class Scratch {
public:
    Scratch()
    {
        const char *tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp() overwrites the X's in this string, so the
        // path may be taken from it only after the call.
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/shotlink-campaign-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a scratch directory in " + pattern);
        }
        path_ = pattern;
    }
    ~Scratch()
    {
        // The error_code form does not throw on a file system error, as a destructor must not; a
        // directory that cannot be removed is left behind.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// The undisturbed day of each build, when the campaign's faults need its transfers.
std::map<std::string, Calibration> calibrate(const Campaign &c, const fs::path &sim, const fs::path &scratch,
                                             const std::vector<std::string> &builds)
{
    // Runs the base scenario once per build, all at the same time, and reduces each summary to a
    // Calibration. The scratch directory must outlive the call.
    std::map<std::string, Calibration> out;
    // Every build gets an entry even if nothing is run, because the callers look it up with at(),
    // which throws for a missing one.
    for (const auto &b : builds) {
        out[b] = {};
    }
    if (!c.needsTransfers()) {
        return out;
    }
    std::vector<std::thread> threads;
    // Sized before the threads start: each thread writes only its own element and the vector never
    // moves, so no lock is needed.
    std::vector<SimRun> runs(builds.size());
    for (std::size_t i = 0; i < builds.size(); ++i) {
        // `i` is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the joins below.
        threads.emplace_back([&, i] {
            const fs::path dir = scratch / ("calibration-" + builds[i]);
            fs::create_directories(dir);
            const fs::path file = dir / "scenario.json";
            writeFile(dir, "scenario.json", c.base.toJson().dump(2) + "\n");
            runs[i] = runSim(sim, builds[i], file, dir / "run", children[kMostWorkers - 1 - i]);
        });
    }
    // All threads are joined before any result is judged: throwing while one is still joinable
    // would end the program.
    for (auto &t : threads) {
        t.join();
    }
    for (std::size_t i = 0; i < builds.size(); ++i) {
        if (!runs[i].summary) {
            const std::string why = "the undisturbed day of the " + builds[i] +
                                    " build did not run (status " + std::to_string(runs[i].status) +
                                    "): " + runs[i].message;
            // A simulator that refuses its input is passed on as a refusal, so this program ends
            // with the status for bad input too.
            if (runs[i].status == kExitUsage) {
                throw Refused(why);
            }
            throw std::runtime_error(why);
        }
        out[builds[i]] = Calibration::fromSummary(*runs[i].summary);
    }
    return out;
}

// Reads "2/8" as {2, 8}. stoull stops quietly at the first character it cannot use, hence the
// comparisons of `used` with the length of each part: "2x/8" uses one character of two and is
// refused.
std::pair<std::uint64_t, std::uint64_t> sliceOf(const std::string &text)
{
    const auto slash = text.find('/');
    std::uint64_t k = 0;
    std::uint64_t n = 0;
    try {
        std::size_t used = 0;
        if (slash == std::string::npos) {
            throw std::invalid_argument(text);
        }
        k = std::stoull(text.substr(0, slash), &used);
        if (used != slash) {
            throw std::invalid_argument(text);
        }
        n = std::stoull(text.substr(slash + 1), &used);
        // stoull accepts a minus sign and wraps the number around, so the sign is looked for in
        // the text. Indexing after the slash is valid here, because an empty second part has
        // already made stoull throw.
        if (used != text.size() - slash - 1 || text[0] == '-' || text[slash + 1] == '-') {
            throw std::invalid_argument(text);
        }
    } catch (const std::logic_error &) {
        // Covers both exceptions of stoull, for text that is no number and for one too large,
        // along with those thrown above.
        throw Refused("--slice must be K/N, K from 0 to N-1 (such as 0/8), not \"" + text + "\"");
    }
    // n = 0 would also keep runCampaign's loop over the days from ever advancing.
    if (n == 0 || k >= n) {
        throw Refused("--slice must be K/N, K from 0 to N-1 (such as 0/8), not \"" + text + "\"");
    }
    return {k, n};
}

std::string clock(double seconds)
{
    // Rounded before the form is chosen, so 3599.6 shows as 1h00m and not as 59m60s; 125.4 shows
    // as 2m05s.
    const auto s = static_cast<long long>(seconds + 0.5);
    char b[32];
    if (s >= 3600) {
        std::snprintf(b, sizeof b, "%lldh%02lldm", s / 3600, s / 60 % 60);
    } else {
        std::snprintf(b, sizeof b, "%lldm%02llds", s / 60, s % 60);
    }
    return b;
}

// The defaults describe a plain run: 0 jobs stands for one per CPU and slice 0/1 for every day.
// The optional fields tell "not given" apart from any value, which day 0 needs.
struct RunOptions {
    std::string file;
    std::string out = "campaign-out";
    unsigned jobs = 0;
    std::string slice = "0/1";
    std::optional<std::uint64_t> printDay;
    std::optional<std::string> build;
    std::optional<std::string> sim;
    bool progress = true;
};

int printDay(const Campaign &c, const RunOptions &o, const fs::path &sim)
{
    // Goes through the same calibration and draw as a full run, but only for the one build, so the
    // text equals what a worker would run for that day.
    const std::uint64_t k = *o.printDay;
    if (k >= c.days) {
        // days - 1 cannot wrap, since parseCampaign demands at least one day.
        throw Refused("--print-day must be a day of the campaign, 0 to " + std::to_string(c.days - 1));
    }
    const std::string build = o.build.value_or(c.builds.front());
    if (std::find(c.builds.begin(), c.builds.end(), build) == c.builds.end()) {
        throw Refused("--build " + build + " is not a build of the campaign");
    }
    Scratch scratch;
    const auto calibration = calibrate(c, sim, scratch.path(), {build});
    std::fputs(scenarioText(drawDay(c, k, calibration.at(build))).c_str(), stdout);
    // The text may still be buffered, so an error such as a full disk can show only at the flush;
    // it becomes a failed exit.
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
}

// Results of an earlier run are removed before the new one starts. If this run is then stopped or
// fails, the directory does not show old results as if they were its own.
void clearOutputs(const fs::path &out)
{
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec || !fs::is_directory(out)) {
        throw std::runtime_error("cannot make the output directory " + out.string());
    }
    for (const auto &name : kOutputs) {
        // A file that is not there is no error for remove(), so a new directory passes.
        fs::remove(out / name, ec);
        if (ec) {
            throw std::runtime_error("cannot remove " + (out / name).string() + ": " + ec.message());
        }
    }
}

// The last step of a run or a merge: every day written, the results, the failures named.
int finish(const fs::path &out, const Campaign &c, const Tally &tally, const OJson &run)
{
    // The files are written before anything is printed, so the closing lines name results that
    // exist.
    writeResults(out, c, tally);
    writeFile(out, "run.json", run.dump(2) + "\n");
    const auto summary = tally.summary();
    for (const auto &line : tally.failures(20)) {
        say(line);
    }
    std::printf("%s: %llu days on %zu builds, %s; results in %s\n", kProgram,
                static_cast<unsigned long long>(summary["days"].get<std::uint64_t>()), c.builds.size(),
                summary["result"].get<std::string>().c_str(), (out / "summary.json").c_str());
    // Only runCampaign records the timing fields; a merge runs no simulators, so its record lacks
    // them and this line is left out.
    if (run.contains("largest_worker_kib")) {
        // The lower limit on the time prevents a division by zero. The memory figure is in KiB and
        // is divided by 1024 for MiB.
        std::printf("  %.1f days/s on %u workers, %.0f CPU-seconds; the largest worker took %.1f MiB\n",
                    run["days"].get<double>() / std::max(run["wall_seconds"].get<double>(), 1e-9),
                    run["jobs"].get<unsigned>(), run["cpu_seconds"].get<double>(),
                    static_cast<double>(run["largest_worker_kib"].get<long>()) / 1024);
    }
    for (const auto &[build, b] : summary["builds"].items()) {
        const auto &whole = b["reached_whole"];
        std::printf("  %-12s %llu shots, %s reached the radio whole (%s per thousand), %llu lost\n",
                    build.c_str(), static_cast<unsigned long long>(b["shots"].get<std::uint64_t>()),
                    std::to_string(whole["shots"].get<std::uint64_t>()).c_str(),
                    whole["per_thousand"].is_null() ? "-" : whole["per_thousand"].dump().c_str(),
                    static_cast<unsigned long long>(b["lost_shots"].get<std::uint64_t>()));
    }
    return tally.failed() ? kExitFailed : kExitOk;
}

// Workers take units of one day on one build, run the simulator and leave records in `pending`;
// this thread alone writes the days, in order, and counts them. `lock` guards pending, faults,
// error and refused. Results appear only if all days of the slice succeed.
int runCampaign(const Campaign &c, const RunOptions &o, const fs::path &sim)
{
    // Parsed before clearOutputs, so a mistyped --slice does not cost the user the results already
    // in the directory.
    const auto [k, n] = sliceOf(o.slice);
    std::vector<std::uint64_t> days;
    // Slice 1/3 of 8 days runs days 1, 4 and 7. The slices 0/N to N-1/N together hold each day
    // once, which merge insists on.
    for (std::uint64_t d = k; d < c.days; d += n) {
        days.push_back(d);
    }
    // hardware_concurrency() may return 0 when it does not know, hence at least 1. The limit
    // leaves the top eight slots of `children` to calibration runs.
    const unsigned jobs = std::min<unsigned>(
        o.jobs > 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency()), kMostWorkers - 8);
    const fs::path out = o.out;
    clearOutputs(out);
    Scratch scratch;
    const auto calibration = calibrate(c, sim, scratch.path(), c.builds);

    // Days are collected under a temporary name and renamed at the end, so a days.jsonl means that
    // the slice finished; merge relies on that.
    std::ofstream daysFile(out / "days.jsonl.part", std::ios::binary | std::ios::trunc);
    if (!daysFile) {
        throw std::runtime_error("cannot write " + (out / "days.jsonl.part").string());
    }
    Tally tally(c);
    const std::size_t units = days.size() * c.builds.size();
    std::atomic<std::size_t> nextUnit{0};
    std::mutex lock;
    std::condition_variable done;
    // Days whose builds are not all done yet, or not yet written: at most about `jobs` of them.
    std::map<std::size_t, std::vector<OJson>> pending;
    // The part of a day's line that is the same for all builds. Like `pending` it is keyed by the
    // position in `days`, not by the day's number: in slice 1/3 position 2 is day 7.
    std::map<std::size_t, OJson> faults;
    // Both the number of days written and the position of the next one to write.
    std::size_t written = 0;
    // Empty while all goes well. The first failure is kept and later ones are dropped, as they may
    // merely result from stopping.
    std::string error;
    bool refused = false;
    const auto started = std::chrono::steady_clock::now();

    // Each worker has a directory and a slot in `children` of its own, so workers meet only at the
    // unit counter and the lock.
    auto worker = [&](unsigned w) {
        const fs::path dir = scratch.path() / ("worker-" + std::to_string(w));
        fs::create_directories(dir);
        for (;;) {
            // Hands out each unit once without the lock. Workers that find the counter past the
            // end just leave.
            const std::size_t u = nextUnit.fetch_add(1);
            if (u >= units || stopSignal.load() != 0) {
                return;
            }
            {
                std::lock_guard<std::mutex> g(lock);
                if (!error.empty()) {
                    return;
                }
            }
            // The builds of one day are neighbouring units, so a day is soon complete: with 3
            // builds unit 7 is position 2, build 1.
            const std::size_t pos = u / c.builds.size();
            const std::size_t b = u % c.builds.size();
            const std::string &build = c.builds[b];
            try {
                const Day day = drawDay(c, days[pos], calibration.at(build));
                const std::string text = scenarioText(day);
                try {
                    // Reads the drawn scenario back before it is run. High rates can draw more
                    // than a scenario may hold, and here that can be answered with advice about
                    // the rates.
                    world::parseScenario(text, "day " + std::to_string(day.index));
                } catch (const std::exception &e) {
                    throw Refused(std::string(e.what()) + " (lower the campaign's rates)");
                }
                writeFile(dir, "day.json", text);
                const SimRun run = runSim(sim, build, dir / "day.json", dir / "run", children[w]);
                // Comes before the run is judged, because a simulator ended by the signal handler
                // would otherwise be reported as a failed day.
                if (stopSignal.load() != 0) {
                    return;
                }
                // Status 1 with a summary is a result, not an obstacle: it goes into the day's
                // record and the campaign continues. A missing summary or a higher status stops
                // everything.
                if (!run.summary || run.status > kExitFailed) {
                    const std::string why = "day " + std::to_string(day.index) + " (" + build +
                                            "): shotlink-sim ended with status " +
                                            std::to_string(run.status) + ": " + run.message;
                    if (run.status == kExitUsage) {
                        throw Refused(why);
                    }
                    throw std::runtime_error(why);
                }
                OJson record = dayRecord(*run.summary, run.status, day, textHash(text));
                std::lock_guard<std::mutex> g(lock);
                auto &slot = pending[pos];
                // Slots not yet filled are null, which is how the writing loop tells which builds
                // of the day are still to come.
                slot.resize(c.builds.size());
                slot[b] = std::move(record);
                // The faults do not depend on the build, so one build supplies them for all. The
                // line cannot be written until build 0 is done.
                if (b == 0) {
                    faults[pos] = dayLine(day, OJson::object());
                }
                done.notify_one();
            } catch (const Refused &e) {
                // Caught ahead of std::exception, from which Refused also derives, so that
                // `refused` is set and main ends with the status for bad input.
                std::lock_guard<std::mutex> g(lock);
                if (error.empty()) {
                    error = e.what();
                    refused = true;
                }
                done.notify_one();
                return;
            } catch (const std::exception &e) {
                std::lock_guard<std::mutex> g(lock);
                if (error.empty()) {
                    error = e.what();
                }
                done.notify_one();
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < jobs; ++w) {
        threads.emplace_back(worker, w);
    }
    const bool terminal = o.progress && ::isatty(2) != 0;
    auto lastShown = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> g(lock);
        while (written < days.size() && error.empty() && stopSignal.load() == 0) {
            // The wait has a time limit because a signal handler cannot notify a condition
            // variable: a stop is noticed within about 200 ms. The lock is released while waiting,
            // and waking for no reason is harmless since everything is looked at again.
            done.wait_for(g, std::chrono::milliseconds(200));
            // Days in order: a day's line goes out once every build of it is done.
            for (;;) {
                // Writes as many days as are complete in a row. If positions 1 and 2 are done but
                // 0 is not, nothing goes out until 0 arrives, and then all three do.
                auto it = pending.find(written);
                if (it == pending.end() || faults.count(written) == 0 ||
                    std::any_of(it->second.begin(), it->second.end(),
                                [](const OJson &r) { return r.is_null(); })) {
                    break;
                }
                OJson line = faults[written];
                OJson builds = OJson::object();
                for (std::size_t b = 0; b < c.builds.size(); ++b) {
                    // Filled in the campaign's order, so the line does not depend on which build
                    // finished first.
                    builds[c.builds[b]] = std::move(it->second[b]);
                }
                line["builds"] = std::move(builds);
                const std::string text = line.dump();
                daysFile << text << '\n';
                // Counts the text just written, read back, exactly as merge does with the lines of
                // the slices, so both work from the same values.
                tally.add(nlohmann::ordered_json::parse(text));
                pending.erase(it);
                faults.erase(written);
                ++written;
            }
            const auto now = std::chrono::steady_clock::now();
            // Shown at most about twice a second, and once more for the last day. The carriage
            // return rewrites the line in place, and the trailing spaces cover the end of a longer
            // one.
            if (terminal && (now - lastShown > std::chrono::milliseconds(500) || written == days.size())) {
                lastShown = now;
                const double secs = std::chrono::duration<double>(now - started).count();
                const double rate = secs > 0 ? static_cast<double>(written) / secs : 0;
                const double left = rate > 0 ? static_cast<double>(days.size() - written) / rate : 0;
                std::fprintf(stderr, "\r%s: %zu of %zu days, %.1f days/s, %s left   ", kProgram, written,
                             days.size(), rate, written > 0 ? clock(left).c_str() : "?");
            }
        }
    }
    if (!error.empty()) {
        // The days under way cannot change the outcome: their simulators end now.
        for (unsigned w = 0; w < jobs; ++w) {
            if (const int pid = children[w].load(); pid > 0) {
                ::kill(pid, SIGTERM);
            }
        }
    }
    // The workers hold references to this function's variables, so all must have ended before any
    // return or throw below.
    for (auto &t : threads) {
        t.join();
    }
    if (terminal) {
        std::fputc('\n', stderr);
    }
    // Comes before the error check, so an interrupted run is reported as stopped whatever else
    // went wrong. The status follows the shell's convention of 128 plus the signal: 143 for
    // SIGTERM, which is 15.
    if (stopSignal.load() != 0) {
        say(std::string("stopped by ") + (stopSignal.load() == SIGINT ? "SIGINT" : "a signal") + " after " +
            std::to_string(written) + " of " + std::to_string(days.size()) + " days; no results written");
        std::error_code ec;
        fs::remove(out / "days.jsonl.part", ec);
        return 128 + stopSignal.load();
    }
    if (!error.empty()) {
        std::error_code ec;
        fs::remove(out / "days.jsonl.part", ec);
        if (refused) {
            throw Refused(error);
        }
        throw std::runtime_error(error);
    }
    // Written data may still sit in the buffer; flushing first brings out a write error before the
    // rename declares the file complete.
    daysFile.flush();
    if (!daysFile) {
        throw std::runtime_error("cannot write " + (out / "days.jsonl.part").string());
    }
    daysFile.close();
    std::error_code ec;
    fs::rename(out / "days.jsonl.part", out / "days.jsonl", ec);
    if (ec) {
        throw std::runtime_error("cannot write " + (out / "days.jsonl").string() + ": " + ec.message());
    }
    // Covers the child processes that have ended and been waited for. ru_maxrss is the peak of the
    // largest single one, not a sum, and Linux gives it in KiB.
    rusage used{};
    ::getrusage(RUSAGE_CHILDREN, &used);
    OJson run;
    run["slice"] = o.slice;
    run["days"] = days.size();
    run["jobs"] = jobs;
    run["wall_seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run["cpu_seconds"] = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
    run["largest_worker_kib"] = used.ru_maxrss;
    return finish(out, c, tally, run);
}

// The campaign of an output directory, from its campaign.json.
Campaign campaignOf(const fs::path &dir)
{
    // The campaign is parsed again from the text stored with the results, so a merge does not need
    // the original file, which may have changed or be on another machine.
    std::ifstream in(dir / "campaign.json");
    if (!in) {
        throw Refused(dir.string() + " holds no campaign.json: not the output of a campaign");
    }
    std::stringstream text;
    text << in.rdbuf();
    // With `false` a syntax error gives a discarded value instead of an exception, and the check
    // below can name the file.
    const auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (j.is_discarded() || !j.contains("file") || !j.contains("text") || !j["file"].is_string() ||
        !j["text"].is_string()) {
        throw Refused((dir / "campaign.json").string() + " is not a campaign's");
    }
    return parseCampaign(j["text"].get<std::string>(), j["file"].get<std::string>());
}

// The slices' days.jsonl read side by side, day by day (each is in day order): the merge holds
// one line of each slice at a time, whatever the campaign's length.
int merge(const std::vector<std::string> &dirs, const std::string &outDir)
{
    if (dirs.empty()) {
        throw Refused("merge needs the output directories of the slices");
    }
    const Campaign c = campaignOf(dirs.front());
    const std::string identityText = identity(c).dump();
    struct Slice {
        std::string dir;
        std::ifstream in;
        std::size_t line = 0;
        std::optional<std::uint64_t> day;  // of the line in `text`; none: at its end
        std::string text;
    };
    // Sized once and never grown, so the pointer to a slice taken in the loop below stays valid.
    std::vector<Slice> slices(dirs.size());
    // Steps a slice to its next line. At the end of the file `day` stays empty and matches no day.
    // Days must rise strictly within a slice, since the merge looks only at the current line of
    // each and would never find one out of order.
    const auto next = [&c](Slice &s) {
        const std::optional<std::uint64_t> last = s.day;
        s.day.reset();
        if (!std::getline(s.in, s.text)) {
            return;
        }
        ++s.line;
        const auto j = nlohmann::json::parse(s.text, nullptr, false);
        if (j.is_discarded() || !j.contains("day") || !j["day"].is_number_unsigned()) {
            throw Refused(s.dir + "/days.jsonl: line " + std::to_string(s.line) + " is not a day");
        }
        s.day = j["day"].get<std::uint64_t>();
        if (*s.day >= c.days) {
            throw Refused(s.dir + "/days.jsonl: day " + std::to_string(*s.day) +
                          " is not a day of the campaign");
        }
        if (last && *s.day <= *last) {
            throw Refused(s.dir + "/days.jsonl: day " + std::to_string(*s.day) + " comes after day " +
                          std::to_string(*last));
        }
    };
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        slices[i].dir = dirs[i];
        // Checked against the first directory before any line is read, so the days of two
        // campaigns cannot be mixed.
        if (identity(campaignOf(dirs[i])).dump() != identityText) {
            throw Refused(dirs[i] + " holds another campaign than " + dirs.front());
        }
        slices[i].in.open(fs::path(dirs[i]) / "days.jsonl");
        if (!slices[i].in) {
            throw Refused(dirs[i] + " holds no days.jsonl: its slice did not finish");
        }
        // Loads the first line, so each slice starts the merge with its lowest day.
        next(slices[i]);
    }
    const fs::path out = outDir;
    std::error_code ec;
    fs::create_directories(out, ec);
    // Since the merge writes under another name, an input days.jsonl in the same directory stays
    // whole while it is being read.
    const fs::path part = out / "days.jsonl.part";
    std::ofstream days(part, std::ios::binary | std::ios::trunc);
    if (!days) {
        throw std::runtime_error("cannot write " + part.string());
    }
    Tally tally(c);
    try {
        for (std::uint64_t day = 0; day < c.days; ++day) {
            Slice *holder = nullptr;
            // Looks at all slices even after a match, to catch a day held twice. With slices 0/2
            // and 1/2 the days alternate: the first gives day 0 and steps to 2, the second gives 1
            // and steps to 3.
            for (auto &s : slices) {
                if (s.day == day) {
                    if (holder != nullptr) {
                        throw Refused("day " + std::to_string(day) + " comes a second time, in " +
                                      holder->dir + " and in " + s.dir);
                    }
                    holder = &s;
                }
            }
            if (holder == nullptr) {
                throw Refused("the slices do not hold the whole campaign of " + std::to_string(c.days) +
                              " days: day " + std::to_string(day) + " is missing");
            }
            days << holder->text << '\n';
            tally.add(nlohmann::ordered_json::parse(holder->text));
            next(*holder);
        }
        // Closing writes out what is buffered, so the check after it sees late write errors while
        // the handler below can still remove the file.
        days.close();
        if (!days) {
            throw std::runtime_error("cannot write " + part.string());
        }
    } catch (...) {
        // Whatever went wrong, the partial file goes, and the same exception travels on to main,
        // which picks the exit status by its type.
        fs::remove(part, ec);
        throw;
    }
    // Older results are removed only now that the merge has succeeded. days.jsonl is left out
    // because the rename below replaces it.
    for (const auto &name : kOutputs) {
        if (name != "days.jsonl") {
            fs::remove(out / name, ec);
        }
    }
    fs::rename(part, out / "days.jsonl", ec);
    if (ec) {
        throw std::runtime_error("cannot write " + (out / "days.jsonl").string() + ": " + ec.message());
    }
    OJson run;
    run["merged"] = dirs;
    run["days"] = c.days;
    return finish(out, c, tally, run);
}

int start(int argc, char **argv)
{
    // "merge" is recognised only as the first argument. A campaign file of that name can still be
    // given as ./merge.
    if (argc >= 2 && std::string(argv[1]) == "merge") {
        CLI::App app{"shotlink-campaign merge: the output directories of a campaign's slices as one",
                     "merge"};
        std::vector<std::string> dirs;
        std::string out;
        app.add_option("dirs", dirs, "the slices' output directories")->required();
        app.add_option("--out", out, "the merged output directory")->required();
        try {
            // Shifted by one, so that "merge" takes the place of the program's name and is not
            // read as a directory.
            app.parse(argc - 1, argv + 1);
        } catch (const CLI::CallForHelp &e) {
            return app.exit(e);
        } catch (const CLI::ParseError &e) {
            say(e.what());
            return kExitUsage;
        }
        return merge(dirs, out);
    }
    CLI::App app{"shotlink-campaign: days of the controller with faults at given rates, on each build"};
    RunOptions o;
    app.add_option("file", o.file, "the campaign file: a scenario with a \"campaign\" key")->required();
    app.add_option("--out", o.out, "the output directory (default campaign-out)");
    app.add_option("--jobs", o.jobs, "days run at once (default: the machine's CPUs)")
        ->check(CLI::Range(1u, 1000u));
    app.add_option("--slice", o.slice, "run days K, K+N, K+2N, ... only (K from 0)");
    app.add_option("--print-day", o.printDay, "print day K's scenario and stop");
    app.add_option("--build", o.build, "with --print-day: the build (default the campaign's first)");
    app.add_option("--sim", o.sim, "the shotlink-sim to run (default: the one beside this program)");
    app.add_flag("!--no-progress", o.progress, "no progress line on a terminal");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        // Keeps the message on one line, as say() prefixes only the first.
        std::replace(what.begin(), what.end(), '\n', ' ');
        say(what);
        return kExitUsage;
    }
    const Campaign c = readCampaign(o.file);
    const fs::path sim = o.sim ? fs::path(*o.sim) : findSim();
    // Tested once up front, also for --print-day, so a wrong path gives one clear message before
    // any output is cleared.
    if (::access(sim.c_str(), X_OK) != 0) {
        throw Refused("cannot run " + sim.string() + ": name shotlink-sim with --sim");
    }
    if (o.printDay) {
        return printDay(c, o, sim);
    }
    // Refused and not ignored, since the user would otherwise believe that only this build was
    // run.
    if (o.build) {
        throw Refused("--build goes with --print-day: a campaign runs the builds its file names");
    }
    return runCampaign(c, o, sim);
}

}  // namespace

int main(int argc, char **argv)
{
    // Zero-initialised, so no SA_RESTART is set: a system call that is blocked when a signal
    // arrives may return early with EINTR.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(sig, &sa, nullptr);
    }
    // The exceptions for bad input are caught first, because the handler for std::exception would
    // take them as well and lose the difference between status 2 and status 1.
    try {
        return start(argc, argv);
    } catch (const Refused &e) {
        say(e.what());
        return kExitUsage;
    } catch (const CampaignError &e) {
        say(e.what());
        return kExitUsage;
    } catch (const world::ScenarioError &e) {
        say(e.what());
        return kExitUsage;
    } catch (const std::bad_alloc &) {
        // Goes on to the failed status at the end, as the handler below does.
        say("out of memory");
    } catch (const std::exception &e) {
        say(e.what());
    }
    return kExitFailed;
}
