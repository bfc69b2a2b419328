#pragma once
// A whole run of shotlink-sim in the engine of one radio build: the scenario, the card, one
// process per power-up, the outputs and the exit status.
#include "sim/options.hpp"

namespace sim {

// Runs what `options` ask for and returns the exit status (kExitOk, kExitFailed, kExitUsage).
int runEngine(const Options &options);

}  // namespace sim
