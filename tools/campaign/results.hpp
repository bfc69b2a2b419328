#pragma once
// What a campaign's days came to. Each day's line of days.jsonl holds everything the summary
// needs, so that the summary of one process and the summary of its slices merged are made from
// the same lines by the same code, and are the same bytes.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/campaign/campaign.hpp"
#include "world/run.hpp"

namespace campaign {

// Lost shots summary.json names one by one (it counts them all), and the days it shows as the
// worst of each build.
inline constexpr std::size_t kListedLosses = 1000;
inline constexpr std::size_t kWorstDays = 10;

// One build's part of a day's line, from the summary shotlink-sim wrote for it and the status it
// ended with: the ledger's counts by verdict, by `reached` and by `told`, the shots that did not
// reach the radio whole by cause (their verdict), the lost shots with why, and what else made
// the run fail.
nlohmann::ordered_json dayRecord(const world::run::RunSummary &summary, int status, const Day &day,
                                 const std::string &scenarioHash);

// The line of a day: its index, seed, faults and each build's record, in the campaign's order.
nlohmann::ordered_json dayLine(const Day &day, const nlohmann::ordered_json &builds);

// A shell line that runs the day again: the day's scenario printed, then run by shotlink-sim.
std::string replayLine(const std::string &file, std::uint64_t day, const std::string &build);

// FNV-1a of the text, as 16 hex digits: which scenario a day ran.
std::string textHash(const std::string &text);

// The summary, fed the lines of days.jsonl in day order.
class Tally {
public:
    explicit Tally(const Campaign &c);
    void add(const nlohmann::ordered_json &line);
    nlohmann::ordered_json summary() const;
    // The lost shots and failed runs in words, a line each (at most `most`, then how many more).
    std::vector<std::string> failures(std::size_t most) const;
    bool failed() const { return failedRuns_ > 0; }

private:
    struct Worst {
        std::uint64_t day;
        std::uint64_t notReached;
        std::uint64_t shots;
    };
    struct Build {
        std::uint64_t days = 0;
        std::uint64_t shots = 0;
        std::uint64_t whole = 0;
        std::uint64_t untold = 0;
        bool hasTold = false;
        nlohmann::ordered_json verdicts = nlohmann::ordered_json::object();
        nlohmann::ordered_json reached = nlohmann::ordered_json::object();
        nlohmann::ordered_json told = nlohmann::ordered_json::object();
        nlohmann::ordered_json notReached = nlohmann::ordered_json::object();
        nlohmann::ordered_json faults = nlohmann::ordered_json::object();
        std::uint64_t lostShots = 0;
        std::uint64_t lostDays = 0;
        std::uint64_t abortedDays = 0;
        std::uint64_t misuseDays = 0;
        std::uint64_t mismatchDays = 0;
        nlohmann::ordered_json lost = nlohmann::ordered_json::array();
        std::vector<Worst> worst;
    };
    const Campaign &c_;
    std::vector<Build> builds_;
    std::uint64_t days_ = 0;
    nlohmann::ordered_json faults_ = nlohmann::ordered_json::object();
    std::uint64_t failedRuns_ = 0;
    std::vector<std::string> failures_;
};

// 95% Wilson interval of k in n, per thousand: {"shots", "per_thousand", "low", "high"}.
nlohmann::ordered_json rate(std::uint64_t k, std::uint64_t n);

}  // namespace campaign
