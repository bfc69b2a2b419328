#pragma once
// Runs a function in a child process and returns what it returned. A power-up starts from
// the firmware's static initial values, which only a fresh process has: every power-up after
// the first of a process runs this way. The card image, a file, persists between them.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace board {

// Runs `fn` in a forked child. Returns its result; if the child dies, returns
// {"crashed": "<reason>"}.
nlohmann::json inChildProcess(const std::function<nlohmann::json()> &fn);

// Writes all of `text` to `fd`, again after an interrupted write; stops at the first error.
void writeAll(int fd, std::string_view text);
// Reads `fd` to its end (or its first error), again after an interrupted read.
std::string readAll(int fd);

}  // namespace board
