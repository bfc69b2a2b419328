#pragma once
// Days run as processes: each day on each build is one shotlink-sim, started with the day's
// scenario file in a directory of the worker's own that the next day reuses. A worker's memory
// is the memory of one simulator run (about 6 MiB for the default day, and 8 KiB more per
// shot) and its disk what that run leaves (a sparse card image and the frames of one day); the
// campaign itself keeps only the days not yet written and the summary's counts.
#include <atomic>
#include <filesystem>
#include <string>

#include <optional>

#include "world/run.hpp"

namespace campaign {

struct SimRun {
    int status = 0;  // shotlink-sim's exit status; 128 + N for signal N
    // Its summary.json, read as every reader of a run's outcome reads it (world/run.hpp); none
    // when it wrote none or one that does not read, and then `message` says why.
    std::optional<world::run::RunSummary> summary;
    std::string message;  // its last line on stderr, for a run that went wrong
};

// Runs `sim` --build `build` --scenario `scenario` --out `out`, its stdout discarded and its
// stderr kept in `out`.stderr. `child` holds the process while it runs (0 otherwise), so that
// a signal to the campaign can be passed on. The process dies with the thread that started it.
SimRun runSim(const std::filesystem::path &sim, const std::string &build,
              const std::filesystem::path &scenario, const std::filesystem::path &out,
              std::atomic<int> &child);

// shotlink-sim beside this program, or in the build tree's sim/ beside its tools/.
std::filesystem::path findSim();

}  // namespace campaign
