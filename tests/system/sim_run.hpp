#pragma once
// Running shotlink-sim from a test as a user runs it: a command line in a directory of its own,
// then the files it left there.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace shotlink::system {

struct SimRun {
    int status = -1;            // exit status; -1 when it did not exit
    std::string out;            // stdout
    std::string err;            // stderr
    std::filesystem::path dir;  // the output directory

    nlohmann::json summary() const;
    std::string file(const std::string &name) const;
    std::vector<std::string> consoleLog() const;  // lines of console.log
};

// One line of frames.jsonl.
struct Frame {
    double t = 0;
    std::string kind;
    std::vector<std::uint8_t> mosi;
    std::vector<std::uint8_t> miso;
};
std::vector<Frame> framesOf(const SimRun &run);

std::vector<std::uint8_t> fromHex(const std::string &hex);

// Runs in the child just before the program is started, stdout and stderr already in place:
// limits, a stdout of its own.
using BeforeExec = std::function<void()>;

// Runs `program` (a path, or a name looked up in PATH) with `args` in `cwd`; stdout and stderr
// are collected.
SimRun runProgram(const std::string &program, const std::vector<std::string> &args,
                  const std::filesystem::path &cwd, const BeforeExec &beforeExec = {});

// Runs shotlink-sim with `args` in `cwd`; the output directory is `cwd`/out unless the args
// name one ("--out").
SimRun runSim(const std::vector<std::string> &args, const std::filesystem::path &cwd,
              const BeforeExec &beforeExec = {});

// shotlink-sim started and still running, for a test that signals or kills it mid-run.
struct Started {
    pid_t pid = -1;
    std::filesystem::path cwd;
    std::filesystem::path dir;  // the output directory
};
Started startSim(const std::vector<std::string> &args, const std::filesystem::path &cwd);
// Waits for it to end and collects what it left.
SimRun finish(const Started &started);
// Waits until `done` holds, checking every 10 ms, for at most `limit`. False when it never did.
bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit);

// Writes `scenario` to `path` and returns the path as a string, for --scenario.
std::string writeScenario(const std::filesystem::path &path, const nlohmann::json &scenario);

std::vector<std::uint8_t> readBytes(const std::filesystem::path &path);

}  // namespace shotlink::system
