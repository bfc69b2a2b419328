/*
 * Starts a program in a child process, waits for it, and hands back its exit status, output and
 * output directory. `spawn` forks and sends the child's stdout and stderr to `.stdout` and
 * `.stderr` in the working directory; `collect` reaps the child and reads both files back.
 * `runSim` does the two in one call, while `startSim` and `finish` split them so that a test can
 * act in between. Since the two files have fixed names and are truncated at each start, a run has
 * to be collected before another starts in the same directory.
 */
#include "sim_run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace shotlink::system {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so callers that must tell missing from
// empty check first, as `SimRun::file` does.
std::string slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

nlohmann::json SimRun::summary() const
{
    return nlohmann::json::parse(file("summary.json"));
}

std::string SimRun::file(const std::string &name) const
{
    // Throwing here with the run's stderr puts the simulator's own complaint in the test failure,
    // rather than a JSON parse error on empty text.
    if (!fs::exists(dir / name)) {
        throw std::runtime_error("shotlink-sim left no " + (dir / name).string() + "; stderr: " + err);
    }
    return slurp(dir / name);
}

std::vector<std::string> SimRun::consoleLog() const
{
    std::vector<std::string> lines;
    std::istringstream in(file("console.log"));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::uint8_t> fromHex(const std::string &hex)
{
    std::vector<std::uint8_t> bytes;
    // Takes two digits at a time, so "0a3f" gives 0x0A, 0x3F; a single digit left at the end is
    // ignored. `stoul` throws if a pair does not start with a hex digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::vector<Frame> framesOf(const SimRun &run)
{
    std::vector<Frame> frames;
    std::istringstream in(run.file("frames.jsonl"));
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        frames.push_back(Frame{j["t"].get<double>(), j["kind"].get<std::string>(),
                               fromHex(j["mosi"].get<std::string>()), fromHex(j["miso"].get<std::string>())});
    }
    return frames;
}

namespace {

pid_t spawn(const std::string &program, const std::vector<std::string> &args, const fs::path &cwd,
            const BeforeExec &beforeExec)
{
    const fs::path outFile = cwd / ".stdout";
    const fs::path errFile = cwd / ".stderr";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers reach into the strings of `argv`, which must not change from here until
    // `execvp`; the null added last marks the end of the list.
    std::vector<char *> cargv;
    for (auto &a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        // The files are opened before `chdir`, because a relative `cwd` makes their paths relative
        // to the parent's directory.
        int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || ::chdir(cwd.c_str()) != 0) {
            ::_exit(127);
        }
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::dup2(in, STDIN_FILENO);
        // Anything this prints or redirects already acts on the run's own descriptors, and limits
        // it sets carry over through `execvp`.
        if (beforeExec) {
            beforeExec();
        }
        ::execvp(program.c_str(), cargv.data());
        ::_exit(127);
    }
    return pid;
}

// stderr without the note AddressSanitizer prints once a process when it meets swapcontext (the
// board's firmware contexts): in the asan build it is a line the simulator never wrote.
std::string withoutSanitizerNotes(const std::string &err)
{
    std::string kept;
    std::size_t from = 0;
    while (from < err.size()) {
        std::size_t end = err.find('\n', from);
        // The newline belongs to its line, so a dropped note leaves no blank line behind; a last
        // line without a newline runs to the end of the text.
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string_view line(err.data() + from, end - from);
        if (!(line.starts_with("==") &&
              line.find("WARNING: ASan doesn't fully support makecontext") != line.npos)) {
            kept.append(line);
        }
        from = end;
    }
    return kept;
}

SimRun collect(pid_t pid, const fs::path &cwd)
{
    int status = 0;
    // A signal caught by the test process can interrupt the wait, which is then taken up again.
    // The output files are read only after it, when the child has finished writing.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    SimRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(cwd / ".stdout");
    run.err = withoutSanitizerNotes(slurp(cwd / ".stderr"));
    return run;
}

// The output directory of shotlink-sim's `args` in `cwd`, and the args with "--out" added when
// they name none.
std::pair<fs::path, std::vector<std::string>> withOut(const std::vector<std::string> &args,
                                                      const fs::path &cwd)
{
    std::vector<std::string> all = args;
    fs::path dir = cwd / "out";
    bool named = false;
    // Stops one short of the end so that "--out" has a value after it. With several, the last one
    // sets `dir`. A relative value is joined to `cwd`, where the child runs: "a" in /tmp/x gives
    // /tmp/x/a.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--out") {
            dir = fs::path(args[i + 1]).is_absolute() ? fs::path(args[i + 1]) : cwd / args[i + 1];
            named = true;
        }
    }
    if (!named) {
        all.insert(all.begin(), {"--out", dir.string()});
    }
    return {dir, all};
}

}  // namespace

SimRun runProgram(const std::string &program, const std::vector<std::string> &args, const fs::path &cwd,
                  const BeforeExec &beforeExec)
{
    // `dir` stays empty here, as an arbitrary program has no known output directory; `runSim`
    // fills it in.
    return collect(spawn(program, args, cwd, beforeExec), cwd);
}

SimRun runSim(const std::vector<std::string> &args, const fs::path &cwd, const BeforeExec &beforeExec)
{
    const auto [dir, all] = withOut(args, cwd);
    SimRun run = runProgram(SHOTLINK_SIM, all, cwd, beforeExec);
    run.dir = dir;
    return run;
}

Started startSim(const std::vector<std::string> &args, const fs::path &cwd)
{
    const auto [dir, all] = withOut(args, cwd);
    return Started{spawn(SHOTLINK_SIM, all, cwd, {}), cwd, dir};
}

// Reaps the child, so it is called once for each `Started`, also after the test has killed the
// process; `status` is then -1.
SimRun finish(const Started &started)
{
    SimRun run = collect(started.pid, started.cwd);
    run.dir = started.dir;
    return run;
}

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so even a limit of zero checks it once.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        ::usleep(10000);
    }
    return true;
}

std::string writeScenario(const fs::path &path, const nlohmann::json &scenario)
{
    // The temporary stream closes at the end of this statement, so the file is flushed before a
    // run is given its path.
    std::ofstream(path, std::ios::trunc) << scenario.dump(2);
    return path.string();
}

std::vector<std::uint8_t> readBytes(const fs::path &path)
{
    const std::string s = slurp(path);
    return {s.begin(), s.end()};
}

}  // namespace shotlink::system
