/*
 * Turns a scenario argument into a ready-to-run Scenario. The argument resolves to a file, which
 * is read and planned, then the first power-up gives the exploration window and the board
 * configuration. A card image is made under the scratch directory as the last step, so a scenario
 * refused earlier leaves no image behind.
 */
#include "tools/explore/scenario_files.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "hosted/firmware.hpp"
#include "world/card.hpp"
#include "world/scenario.hpp"

namespace shotlink::reliability {

namespace {

const std::filesystem::path kReferenceDir = SHOTLINK_REFERENCE_SCENARIOS;

std::string secondsText(Nanos t)
{
    std::ostringstream out;
    out << world::toSeconds(t);
    return out.str();
}

}  // namespace

std::filesystem::path scenarioFile(const std::string &argument)
{
    const std::filesystem::path given = argument;
    if (std::filesystem::is_regular_file(given)) {
        return given;
    }
    const std::filesystem::path reference = kReferenceDir / (argument + ".json");
    // A regular file at the given path has already won, so a file called "boot" in the working
    // directory hides the reference "boot". An argument with a slash is only ever a path.
    if (argument.find('/') == std::string::npos && std::filesystem::is_regular_file(reference)) {
        return reference;
    }
    throw std::runtime_error("no scenario file " + argument +
                             ", nor a reference scenario of that name (--list shows them)");
}

std::vector<std::filesystem::path> referenceFiles()
{
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(kReferenceDir)) {
        if (entry.path().extension() == ".json") {
            files.push_back(entry.path());
        }
    }
    // directory_iterator gives entries in no specified order; sorting makes the list repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

Scenario loadScenario(const std::string &argument, const std::filesystem::path &scratch)
{
    const std::filesystem::path file = scenarioFile(argument);
    world::Scenario read = world::readScenario(file.string());

    Scenario s;
    s.name = file.stem().string();
    s.argument = argument;
    s.summary = read.description;
    s.explore = read.explore.value_or(world::ExploreScript{0, read.duration, {}});
    s.plan = world::planRun(read);
    // The explorer runs one power-up, from the card the scenario describes: the first.
    if (s.plan.powerUps.empty() || s.plan.powerUps.front().start != 0) {
        throw std::runtime_error(file.string() + ": the controller has no power at the start of the run");
    }
    const world::PowerUp &first = s.plan.powerUps.front();
    s.windowFrom = world::toNanos(s.explore.from);
    // Without an 'explore' section the window runs to the end of the first power-up, not to the
    // scenario's duration.
    s.windowTo = read.explore ? world::toNanos(s.explore.to) : first.end;
    // With a power-up ending at 20 s, a window of 5 to 20 passes, while 5 to 25 and the empty 5 to
    // 5 are refused.
    if (s.windowTo > first.end || s.windowFrom >= s.windowTo) {
        throw std::runtime_error(file.string() +
                                 ": 'explore' must lie in the first power-up, which ends at " +
                                 secondsText(first.end) + " s");
    }
    s.config = world::boardConfig(s.plan, first);
    s.config.radioDecoder = &hosted::build().decoder();
    // Two files of one name (from two directories) each have a card of their own.
    static int loaded = 0;
    // The counter grows with each load in the process: "boot" loaded first gives boot-1.img,
    // loaded again boot-2.img.
    s.cardTemplate = scratch / (s.name + "-" + std::to_string(++loaded) + ".img");
    world::makeCard(s.plan.scenario.card, s.cardTemplate);
    return s;
}

}  // namespace shotlink::reliability
