#pragma once
// The scenarios the explorer runs: files of the scenario language (docs/scenarios.md). The
// reference scenarios are those of tests/reliability/scenarios/, named by their file names
// without ".json"; any other file is named by its path.
#include <filesystem>
#include <string>
#include <vector>

#include "tools/explore/explorer.hpp"

namespace shotlink::reliability {

// The file `argument` names: a file of that path, or else the reference scenario of that name.
// Throws std::runtime_error when it names neither.
std::filesystem::path scenarioFile(const std::string &argument);

// The reference scenarios' files, in the order of their names.
std::vector<std::filesystem::path> referenceFiles();

// Reads the scenario `argument` names and makes its card under `scratch`. Throws
// std::runtime_error (world::ScenarioError for the file's contents) saying what is wrong.
Scenario loadScenario(const std::string &argument, const std::filesystem::path &scratch);

}  // namespace shotlink::reliability
