#pragma once
// The events a scenario can script (docs/scenarios.md), one row each: the name its "do" gives,
// the keys it takes, and what it does in the run's time. A new event is an enumerator of
// ScenarioEvent::Kind and its row in events.cpp; everything else (the reader, its messages,
// the printed scenario, the plan of the run) reads the table.
#include <string>
#include <string_view>

#include "world/scenario.hpp"

namespace world {

class Timeline;

// Whether an event takes `for`.
enum class Takes { nothing, optional, required };

struct EventRule {
    ScenarioEvent::Kind kind;
    const char *name;     // its "do"
    Takes forSeconds;     // `for`: seconds
    const char *countOf;  // `count`: what it counts ("transfers"); null when it takes none
    // What it does, in run time.
    void (*effect)(const ScenarioEvent &event, Timeline &timeline);
};

// The row of the event whose "do" is `name`, or null.
const EventRule *findEvent(std::string_view name);
const EventRule &ruleOf(ScenarioEvent::Kind kind);
// Every event's name, "a, b or c", in the order of the table.
std::string eventNames();

}  // namespace world
