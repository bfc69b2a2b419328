#include "board/isolate.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

nlohmann::json inChildProcess(const std::function<nlohmann::json()> &fn)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return {{"crashed", std::string("pipe: ") + std::strerror(errno)}};
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return {{"crashed", std::string("fork: ") + std::strerror(errno)}};
    }
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        try {
            out = fn().dump();
        } catch (const std::exception &e) {
            out = nlohmann::json{{"crashed", std::string("exception: ") + e.what()}}.dump();
        }
        writeAll(fds[1], out);
        close(fds[1]);
        std::fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    const std::string in = readAll(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        return {{"crashed", std::string("signal ") + strsignal(WTERMSIG(status))}};
    }
    if (in.empty()) {
        return {{"crashed", "no result"}};
    }
    return nlohmann::json::parse(in);
}

}  // namespace board
