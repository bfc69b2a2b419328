/*
 * Runs a function in a forked child and carries its result back through a pipe as JSON text. The
 * child writes what the function returned, or a "crashed" object for an exception it caught, and
 * exits. The parent reads to end of file, reaps the child, then parses the text or builds a
 * "crashed" object itself.
 */
#include "board/isolate.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace board {

void writeAll(int fd, std::string_view text)
{
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string readAll(int fd)
{
    std::string in;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return in;
        }
        in.append(buffer, static_cast<std::size_t>(n));
    }
}

void endWithParent(pid_t parent)
{
    // The signal is requested before the check, so a parent that ends in between shows up as a
    // changed parent id. The exit status is 128 + 9 = 137.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(128 + SIGKILL);
    }
}

nlohmann::json inChildProcess(const std::function<nlohmann::json()> &fn,
                              const std::function<void(pid_t)> &started)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return {{"crashed", std::string("pipe: ") + std::strerror(errno)}};
    }
    // Without this flush the child would inherit unwritten stdio text and print it a second time.
    std::fflush(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {{"crashed", std::string("fork: ") + std::strerror(errno)}};
    }
    if (pid == 0) {
        endWithParent(parent);
        close(fds[0]);
        std::string out;
        try {
            // A string that is not UTF-8 (a garbled name the radio decoded) is sent with
            // replacement characters rather than lost with the whole result.
            out = fn().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } catch (const std::bad_alloc &) {
            out = nlohmann::json{{"crashed", "out of memory"}}.dump();
        } catch (const std::exception &e) {
            out = nlohmann::json{{"crashed", std::string("exception: ") + e.what()}}.dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        writeAll(fds[1], out);
        close(fds[1]);
        // _exit skips stdio flushing along with the inherited exit handlers, so output is flushed
        // by hand.
        std::fflush(nullptr);
        _exit(0);
    }
    if (started) {
        started(pid);
    }
    // With this write end still open, readAll would never see end of file. Reading precedes
    // waitpid because a child blocked on a full pipe cannot exit.
    close(fds[1]);
    const std::string in = readAll(fds[0]);
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal outranks any text received, which may be cut short.
    if (WIFSIGNALED(status)) {
        return {{"crashed", std::string("signal ") + strsignal(WTERMSIG(status))},
                {"crash_signal", WTERMSIG(status)}};
    }
    if (in.empty()) {
        return {{"crashed", "no result"}};
    }
    nlohmann::json result = nlohmann::json::parse(in, nullptr, false);
    if (result.is_discarded()) {
        return {{"crashed", "a result that does not read as JSON"}};
    }
    return result;
}

}  // namespace board
