#pragma once
// What a run came to: summary.json, the few lines a person reads at a glance, the exit status.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct RunFacts {
    std::string build;
    std::string cpu = "host";  // what ran the firmware: host (its host compile) or m4 (its image)
    double duration = 0;       // virtual seconds asked for
    std::filesystem::path card;
    std::filesystem::path out;
    std::string stoppedBy;  // the signal that stopped the run ("SIGINT", ...), empty: none
};

// Console lines summary.json carries at most, the first of the run (console.log has them all).
inline constexpr std::size_t kSummaryConsoleLines = 1000;

struct Summary {
    nlohmann::ordered_json json;
    int exitStatus = 0;
};

// From the reports of the power-ups (see runPowerUp), in order, and the card as they left it.
Summary summarise(const RunFacts &facts, const std::vector<nlohmann::json> &reports);

// The summary for a person, on stdout; its output line names summary.json's "outputs".
void printSummary(const Summary &summary, const RunFacts &facts, double hostSeconds);

}  // namespace sim
