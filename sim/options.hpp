#pragma once
// The command line of shotlink-sim. The front end and the build-specific engines parse
// the same options, so that the front end can reject bad usage before it starts an engine and
// the engine sees exactly what the user typed.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "world/run.hpp"

namespace sim {

// Exit statuses of shotlink-sim: the judge's (world/run.hpp).
using world::run::kExitFailed;
using world::run::kExitOk;
using world::run::kExitSignalBase;
using world::run::kExitUsage;

// The longest run: a year of virtual time.
inline constexpr double kLongestRunSeconds = 366 * 24 * 3600.0;

inline constexpr const char *kDefaultOut = "shotlink-out";
inline constexpr const char *kDefaultBuild = "full";
inline constexpr const char *kDefaultCpu = "host";

struct Options {
    std::string build = kDefaultBuild;  // a build of radio-builds.json
    std::optional<std::string> card;    // an existing image; none: a new card in `out`
    std::string out = kDefaultOut;
    std::optional<double> duration;       // virtual seconds; overrides the scenario's
    std::optional<std::string> scenario;  // scenario file
    std::optional<std::uint64_t> seed;    // overrides the scenario's
    bool trace = false;                   // write trace.vcd
    std::optional<double> traceFrom;      // traced window, virtual seconds
    std::optional<double> traceTo;
    bool json = false;                 // the summary as JSON on stdout, nothing else
    bool quiet = false;                // no console lines on stdout, only the summary
    bool verbose = false;              // also what happens around the controller
    bool progress = true;              // progress on a terminal
    bool printScenario = false;        // print the effective scenario and stop
    bool report = false;               // write report.html (and wires.jsonl, its wire log)
    std::string cpu = kDefaultCpu;     // host: the firmware compiled for the host; m4: its Cortex-M4F image
    std::optional<std::string> image;  // the image --cpu m4 runs; default: the build's (build/arm/image)
};

// What parsing the command line came to: options to run with, or an exit status (after --help
// was printed, or a usage error was reported on stderr in one line).
using Parsed = std::variant<Options, int>;

// `program` names the tool in messages and in --help.
Parsed parseOptions(int argc, char **argv, const std::string &program = "shotlink-sim");

// The name of each radio build on the command line.
bool isBuildName(const std::string &name);

}  // namespace sim
