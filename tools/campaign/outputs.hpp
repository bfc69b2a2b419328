#pragma once
// The files of a campaign's output directory: days.jsonl, summary.json, campaign.html,
// campaign.json (which campaign this is) and run.json (the only file with timings). A slice
// writes the same files for its days; a merge reads the slices' days.jsonl and writes them all
// again, from the same code.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/campaign/results.hpp"

namespace campaign {

// The files a campaign writes, in the order they are listed.
inline const std::vector<std::string> kOutputs = {"days.jsonl", "summary.json", "campaign.html",
                                                  "campaign.json", "run.json"};

// Writes `bytes` as `dir`/`name` through a file beside it, renamed into place. Throws
// std::runtime_error saying what could not be written.
void writeFile(const std::filesystem::path &dir, const std::string &name, const std::string &bytes);

// campaign.html: the page, with `summary` as its data.
std::string campaignPage(const nlohmann::ordered_json &summary);

// summary.json, campaign.html and campaign.json, from the tally of every day written.
void writeResults(const std::filesystem::path &dir, const Campaign &c, const Tally &tally);

}  // namespace campaign
