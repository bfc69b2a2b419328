#pragma once
// What a run came to, for a person: the few lines printed at its end. The summary itself, its
// JSON and its verdict are the run's outcome (world/run.hpp).
#include "world/run.hpp"

namespace sim {

using world::run::RunFacts;
using world::run::RunSummary;
using world::run::Verdict;

// The summary for a person, on stdout; its output line names the summary's outputs.
void printSummary(const RunSummary &summary, const Verdict &verdict, const RunFacts &facts,
                  double hostSeconds);

}  // namespace sim
