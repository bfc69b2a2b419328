#pragma once
// What a run came to: summary.json, the few lines a person reads at a glance, the exit status.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct RunFacts {
    std::string build;
    double duration = 0;  // virtual seconds asked for
    std::filesystem::path card;
    std::filesystem::path out;
    bool trace = false;
};

struct Summary {
    nlohmann::ordered_json json;
    int exitStatus = 0;
};

// From the reports of the power-ups (see runPowerUp), in order, and the card as they left it.
Summary summarise(const RunFacts &facts, const std::vector<nlohmann::json> &reports);

// The summary for a person, on stdout.
void printSummary(const Summary &summary, const RunFacts &facts, double hostSeconds);

}  // namespace sim
