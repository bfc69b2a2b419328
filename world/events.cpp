/*
 * Holds the table that ties each scripted event's name and kind to its effect on a run. Lookup by
 * name serves text from a scenario, and lookup by kind serves events already built. An effect
 * turns the event's seconds into nanoseconds and records actions, conditions or power cuts on the
 * Timeline it is handed.
 */
#include "world/events.hpp"

#include <iterator>
#include <stdexcept>

#include "world/plan.hpp"

namespace world {

namespace {

using Kind = ScenarioEvent::Kind;

Nanos atOf(const ScenarioEvent &e)
{
    return toNanos(e.at);
}

// The end of an event that lasts `for` seconds; 0 (for ever) when it lasts no time.
Nanos untilOf(const ScenarioEvent &e)
{
    // Zero has to be a case of its own: adding no time would give an end equal to the start. An
    // event at 12 s for 3 s ends at 15 s.
    return e.forSeconds > 0 ? atOf(e) + toNanos(e.forSeconds) : 0;
}

// Each "do" once. In the order docs/scenarios.md lists them.
const EventRule kEvents[] = {
    {Kind::radioReady, "radio-ready", Takes::nothing, nullptr,
     [](const ScenarioEvent &e, Timeline &t) { t.act(atOf(e), Act::radioReady); }},
    {Kind::cardRemove, "card-remove", Takes::optional, nullptr,
     [](const ScenarioEvent &e, Timeline &t) {
         t.set(Condition::cardOut, atOf(e), true);
         // With "for", a card removed at 5 s for 2 s is back at 7 s. Without it no return is
         // scheduled here, and the card stays out until another event, such as card-insert, puts
         // it back.
         if (e.forSeconds > 0) {
             t.set(Condition::cardOut, untilOf(e), false);
         }
     }},
    {Kind::cardInsert, "card-insert", Takes::nothing, nullptr,
     [](const ScenarioEvent &e, Timeline &t) { t.set(Condition::cardOut, atOf(e), false); }},
    {Kind::powerCycle, "power-cycle", Takes::optional, nullptr,
     [](const ScenarioEvent &e, Timeline &t) { t.powerOff(atOf(e), toNanos(e.forSeconds)); }},
    {Kind::readyLineHigh, "ready-line-high", Takes::required, nullptr,
     [](const ScenarioEvent &e, Timeline &t) { t.hold(Condition::readyReleased, atOf(e), untilOf(e)); }},
    {Kind::busyLineHigh, "busy-line-high", Takes::required, nullptr,
     [](const ScenarioEvent &e, Timeline &t) { t.hold(Condition::busyHigh, atOf(e), untilOf(e)); }},
    {Kind::spiFail, "spi-fail", Takes::nothing, "transfers",
     [](const ScenarioEvent &e, Timeline &t) { t.act(atOf(e), Act::failTransfers, e.count); }},
};

}  // namespace

const EventRule *findEvent(std::string_view name)
{
    // The match is exact, case included. The row returned is static, so the pointer stays valid
    // for the whole run of the program.
    for (const auto &rule : kEvents) {
        if (name == rule.name) {
            return &rule;
        }
    }
    return nullptr;
}

const EventRule &ruleOf(ScenarioEvent::Kind kind)
{
    for (const auto &rule : kEvents) {
        if (rule.kind == kind) {
            return rule;
        }
    }
    // Every enumerator has its row: the reader makes events from the rows alone.
    throw std::logic_error("no row in the event table for event kind " +
                           std::to_string(static_cast<int>(kind)));
}

std::string eventNames()
{
    std::string names;
    const std::size_t n = std::size(kEvents);
    for (std::size_t i = 0; i < n; ++i) {
        // The last name is joined with "or" and the others with commas, so the list ends
        // "busy-line-high or spi-fail". The first name takes no separator.
        names += i == 0 ? "" : i + 1 == n ? " or " : ", ";
        names += kEvents[i].name;
    }
    return names;
}

const char *toString(ScenarioEvent::Kind kind)
{
    // A kind without a row throws std::logic_error from ruleOf instead of giving null.
    return ruleOf(kind).name;
}

}  // namespace world
