#pragma once
// Runs a function in a child process and returns what it returned. A power-up starts from
// the firmware's static initial values, which only a fresh process has: every power-up after
// the first of a process runs this way. The card image, a file, persists between them.
#include <functional>

#include <nlohmann/json.hpp>

namespace board {

// Runs `fn` in a forked child. Returns its result; if the child dies, returns
// {"crashed": "<reason>"}.
nlohmann::json inChildProcess(const std::function<nlohmann::json()> &fn);

}  // namespace board
