/*
 * Runs the simulator as a child process and turns what it leaves behind into one result: its exit
 * status, the last line of its stderr file and its summary.json. What the child needs is built
 * before the fork, and the files are read after the wait has reaped it. A run that goes wrong is
 * told through status and message, while a failed fork throws. The simulator's path can come from
 * a search around the running program.
 */
#include "tools/campaign/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "world/fields.hpp"

namespace campaign {

namespace fs = std::filesystem;

SimRun runSim(const fs::path &sim, const std::string &build, const fs::path &scenario, const fs::path &out,
              std::atomic<int> &child)
{
    SimRun run;
    std::error_code ec;
    // The directory is reused, so a run that died before writing its summary would otherwise be
    // credited with the one already there.
    fs::remove(out / "summary.json", ec);
    const std::string errFile = out.string() + ".stderr";
    std::vector<std::string> args = {sim.string(), "--build",    build, "--scenario",   scenario.string(),
                                     "--out",      out.string(), "-q",  "--no-progress"};
    // The pointers lead into the strings of args, which must stay unchanged until the exec.
    // Building the list here spares the child an allocation.
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot start shotlink-sim");
    }
    if (pid == 0) {
        // Only calls a forked child of a threaded process may make, until it runs the simulator.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would come; a changed
        // parent id shows that.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (null < 0 || err < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(127);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    child.store(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.store(0);
    // An exit with 3 stays 3; a death by SIGKILL (9) becomes 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream err(errFile);
    for (std::string line; std::getline(err, line);) {
        if (!line.empty()) {
            run.message = line;
        }
    }
    std::ifstream in(out / "summary.json");
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        // With exceptions off, bad JSON comes back as a discarded value.
        const auto summary = nlohmann::ordered_json::parse(text.str(), nullptr, false);
        std::string unreadable = "is not JSON";
        if (!summary.is_discarded()) {
            try {
                run.summary = world::run::summaryFromJson(summary);
            } catch (const world::fields::Refused &e) {
                unreadable = e.what();
            }
        }
        if (!run.summary) {
            run.message = "its summary.json does not read: " + unreadable +
                          (run.message.empty() ? "" : " (" + run.message + ")");
        }
    }
    if (run.status == 127 && run.message.empty()) {
        run.message = "cannot run " + sim.string();
    }
    return run;
}

fs::path findSim()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "shotlink-sim";
    }
    // From /b/tools/campaign/ the second candidate is /b/sim/shotlink-sim.
    for (const fs::path &p :
         {self.parent_path() / "shotlink-sim", self.parent_path() / "../../sim/shotlink-sim"}) {
        if (::access(p.c_str(), X_OK) == 0) {
            return p.lexically_normal();
        }
    }
    return self.parent_path() / "shotlink-sim";
}

}  // namespace campaign
