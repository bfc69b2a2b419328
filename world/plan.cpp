#include "world/plan.hpp"

#include <algorithm>
#include <cmath>

#include "world/events.hpp"

namespace world {

using board::costs::kSecond;

Nanos toNanos(double seconds)
{
    return static_cast<Nanos>(std::llround(seconds * static_cast<double>(kSecond)));
}

double toSeconds(Nanos nanos)
{
    return static_cast<double>(nanos) / static_cast<double>(kSecond);
}

void Timeline::powerOff(Nanos at, Nanos length)
{
    powerOff_.emplace_back(at, length);
}

void Timeline::hold(Condition condition, Nanos from, Nanos to)
{
    holds_[static_cast<std::size_t>(condition)].emplace_back(from, to);
}

void Timeline::set(Condition condition, Nanos at, bool on)
{
    sets_[static_cast<std::size_t>(condition)].push_back({at, on});
}

void Timeline::act(Nanos at, Act act, unsigned count)
{
    instants_.push_back({at, act, count});
}

namespace {

// Level changes of a set of intervals [from, to), merged where they overlap; to == 0 means
// "until the end of the run".
std::vector<LevelChange> unionOf(std::vector<std::pair<Nanos, Nanos>> intervals)
{
    std::vector<std::pair<Nanos, int>> edges;
    for (const auto &[from, to] : intervals) {
        edges.push_back({from, +1});
        if (to != 0) {
            edges.push_back({to, -1});
        }
    }
    std::stable_sort(edges.begin(), edges.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<LevelChange> changes;
    int depth = 0;
    for (const auto &[at, step] : edges) {
        bool before = depth > 0;
        depth += step;
        bool after = depth > 0;
        if (before != after) {
            changes.push_back({at, after});
        }
    }
    return changes;
}

}  // namespace

RunPlan planRun(const Scenario &scenario)
{
    RunPlan plan;
    plan.scenario = scenario;
    plan.length = toNanos(scenario.duration);
    plan.tick = toNanos(scenario.tick);

    Timeline timeline;
    for (const auto &e : scenario.events) {
        ruleOf(e.kind).effect(e, timeline);
    }
    // A condition's spans merge; its changes set at instants follow in time order, the last one
    // before an instant deciding the level there.
    for (std::size_t c = 0; c < kConditions; ++c) {
        auto changes = unionOf(timeline.holds_[c]);
        changes.insert(changes.end(), timeline.sets_[c].begin(), timeline.sets_[c].end());
        std::stable_sort(changes.begin(), changes.end(),
                         [](const auto &a, const auto &b) { return a.at < b.at; });
        plan.conditions[c] = std::move(changes);
    }
    plan.instants = std::move(timeline.instants_);
    std::stable_sort(plan.instants.begin(), plan.instants.end(),
                     [](const Instant &a, const Instant &b) { return a.at < b.at; });

    // The power-ups: the first at 0, one after every power cycle (when its power comes back),
    // each until the next cycle or the end of the run.
    Nanos on = 0;
    auto add = [&](Nanos from, Nanos to) {
        if (from >= to) {
            return;
        }
        PowerUp p;
        p.index = static_cast<int>(plan.powerUps.size()) + 1;
        p.start = from;
        p.end = to;
        plan.powerUps.push_back(p);
    };
    for (const auto &[at, length] : timeline.powerOff_) {
        if (at >= plan.length) {
            break;
        }
        if (at < on) {
            // A cycle while the power is off keeps it off a little longer.
            on = std::max(on, at + length);
            continue;
        }
        add(on, at);
        on = at + length;
    }
    add(on, plan.length);
    return plan;
}

board::Config boardConfig(const RunPlan &plan, const PowerUp &powerUp)
{
    board::Config config;
    config.duration = powerUp.end - powerUp.start;
    config.tickPeriod = plan.tick;
    return config;
}

}  // namespace world
