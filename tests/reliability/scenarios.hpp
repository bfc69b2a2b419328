#pragma once
// The reference scenarios the explorer and the power-cut sweeps run: a shot file transfer, the
// test-shot exchange, a periodic shot falling due during a transfer, a pulse timeout (the status
// frame), and a virtual day for the random mode. Each builds its card under `scratch`.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/reliability/explorer.hpp"

namespace shotlink::reliability {

// All of them, or only the one named `only`.
std::vector<Scenario> referenceScenarios(const std::filesystem::path &scratch, const std::string &only = "");

// The scenario of that name, or nullopt.
std::optional<Scenario> findScenario(const std::filesystem::path &scratch, const std::string &name);

// A shot log as an earlier power-up left it: the header and one row per file name.
std::vector<std::uint8_t> earlierShotLog(const std::vector<std::string> &files);

}  // namespace shotlink::reliability
