#pragma once
// Runs a function in a child process and returns what it returned. A power-up starts from
// the firmware's static initial values, which only a fresh process has: every power-up after
// the first of a process runs this way. The card image, a file, persists between them.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace board {

// Runs `fn` in a forked child, which ends at once when this process ends (see endWithParent).
// Returns its result; if the child dies, returns {"crashed": "<reason>"}, and with it
// "crash_signal", the number of the signal it died of, when it died of one. `started`, when
// given, is called in this process with the child's id as soon as it exists.
nlohmann::json inChildProcess(const std::function<nlohmann::json()> &fn,
                              const std::function<void(pid_t)> &started = {});

// Called in a child right after fork, with the id its parent had: the child is killed as soon
// as that parent ends, however it ends (kill -9 included), and ends now if the parent ended
// before the call. A power-up or a run left behind would go on writing its card.
void endWithParent(pid_t parent);

// Writes all of `text` to `fd`, again after an interrupted write; stops at the first error.
void writeAll(int fd, std::string_view text);
// Reads `fd` to its end (or its first error), again after an interrupted read.
std::string readAll(int fd);

}  // namespace board
