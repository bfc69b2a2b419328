#include "board/isolate.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace board {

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
        const char *p = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            ssize_t n = write(fds[1], p, left);
            if (n <= 0) {
                break;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        close(fds[1]);
        std::fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    std::string in;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        in.append(buffer, static_cast<std::size_t>(n));
    }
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
