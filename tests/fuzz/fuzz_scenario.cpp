// Fuzz target: the simulator's scenario reader. Any text is either a scenario or a ScenarioError
// that says what is wrong; nothing else may come out (no other exception, no crash, no undefined
// behaviour). A scenario it accepts must survive a round trip: the JSON it prints reads back as
// the same scenario, and the sizes and outcomes it hands the pulser can be drawn.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "world/scenario.hpp"

namespace {

// Shots whose sizes and outcomes are drawn for every accepted scenario.
constexpr std::uint64_t kShotsDrawn = 4;

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "fuzz_scenario: %s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    world::Scenario scenario;
    try {
        scenario = world::parseScenario(text, "input");
    } catch (const world::ScenarioError &e) {
        if (std::string(e.what()).rfind("input: ", 0) != 0) {
            fail("an error that does not name its source", e.what());
        }
        return 0;
    }
    const std::string printed = scenario.toJson().dump();
    world::Scenario again;
    try {
        again = world::parseScenario(printed, "round trip");
    } catch (const world::ScenarioError &e) {
        fail("an accepted scenario does not read back", std::string(e.what()) + "\n" + printed);
    }
    if (again.toJson().dump() != printed) {
        fail("an accepted scenario reads back different", printed + "\n" + again.toJson().dump());
    }
    for (std::uint64_t n = 1; n <= kShotsDrawn; ++n) {
        std::uint32_t bytes = scenario.pulser.sizeOf(n, scenario.seed);
        if (scenario.pulser.sizes.empty() &&
            (bytes < scenario.pulser.sizeMin || bytes > scenario.pulser.sizeMax)) {
            fail("a drawn size outside the scenario's range", printed);
        }
        (void)scenario.pulser.outcomeOf(n);
    }
    return 0;
}
