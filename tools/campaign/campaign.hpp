#pragma once
// A field campaign: a scenario (the world of one day, world/scenario.hpp) and a "campaign" key
// that says how many days to run, with which seed, on which builds, and the faults each day
// draws from that seed at the rates it gives (docs/scenarios.md, Campaigns). Every day is an
// independent run whose scenario is made here from the campaign, the day's index and the
// build: the same in every process, so any day can be printed and run again on its own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "world/run.hpp"
#include "world/scenario.hpp"

namespace campaign {

// A fault that comes a number of times in a stretch of time, each lasting a time drawn from a
// range: card removals, held lines, power cuts.
struct Spell {
    double perDay = 0;  // expected times per 86400 virtual seconds
    double forMin = 0;  // seconds each lasts, drawn evenly from [forMin, forMax]
    double forMax = 0;
};

struct Faults {
    Spell cardRemovals;           // per day; the card out of its slot
    double spiPerMillion = 0;     // SPI byte exchanges that fail, per million exchanged
    double resetPerTransfer = 0;  // chance that the radio signals ready during a transfer
    Spell busyHeld;               // per day; the busy line held high
    Spell readyHeld;              // per day; the ready line released
    Spell powerCuts;              // perDay holds per week / 7; `for` the time without power
    double fullChance = 0;        // chance that a day's card starts partly full
    double fullMin = 0;           // how full, a fraction of the card drawn from [fullMin, fullMax]
    double fullMax = 0;
    double logChance = 0;      // chance that a day's /LOG already holds many files
    std::uint32_t logMin = 0;  // how many, drawn from [logMin, logMax]
    std::uint32_t logMax = 0;
    std::uint32_t logBytes = 0;  // bytes of each
};

struct Campaign {
    std::string file;  // the campaign file as given: replay lines name it
    std::string text;  // its text, as read
    world::Scenario base;
    std::uint64_t days = 0;
    std::uint64_t seed = 0;
    std::vector<std::string> builds;
    Faults faults;

    // Whether a day's draws need the transfers of the build's undisturbed day (see Calibration).
    bool needsTransfers() const { return faults.spiPerMillion > 0 || faults.resetPerTransfer > 0; }
};

struct CampaignError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The campaign in `text`; `origin` names it in messages, which are one line naming the key at
// fault. Throws CampaignError (or world::ScenarioError for the scenario's keys).
Campaign parseCampaign(const std::string &text, const std::string &origin);
Campaign readCampaign(const std::string &path);

// The shot transfers of a build's undisturbed day: the base scenario run once, unchanged. SPI
// failures and radio resets are placed in the transfers a day would make: each shot that was
// sent on the undisturbed day starts its transfer when it did there and lasts as long as the
// day's own file takes at the build's byte rate.
struct Calibration {
    struct Transfer {
        std::uint64_t shot = 0;
        double start = 0;  // run seconds
    };
    std::vector<Transfer> transfers;
    double secondsPerByte = 0;

    // From the summary of that run.
    static Calibration fromSummary(const world::run::RunSummary &summary);
};

// What a day drew: its scenario and the faults in numbers (days.jsonl).
struct Day {
    std::uint64_t index = 0;
    std::uint64_t seed = 0;
    world::Scenario scenario;
    nlohmann::ordered_json faults;  // common to every build
    nlohmann::ordered_json own;     // this build's own: SPI failures and radio resets
};

// The seed of day `index`: the campaign's seed and the index, mixed.
std::uint64_t daySeed(std::uint64_t campaignSeed, std::uint64_t index);

// Day `index` of the campaign on `build`, with that build's calibration (unused when the
// campaign needs none).
Day drawDay(const Campaign &c, std::uint64_t index, const Calibration &calibration);

// The day's scenario as a file: what --print-day prints and a worker runs.
std::string scenarioText(const Day &day);

// "campaign.json" of an output directory: the campaign file's name and text, so that a merge
// knows its slices belong together.
nlohmann::ordered_json identity(const Campaign &c);

}  // namespace campaign
