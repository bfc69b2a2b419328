#include "sim/world.hpp"

#include <algorithm>

#include "sim/firmware_link.hpp"

namespace sim {

World::World(board::Board &board, const PowerUpPlan &plan) : board_(board), plan_(plan)
{
    auto &cpu = board_.cpu();

    // ---- pulser
    auto &pulser = board_.pulser();
    pulser.setShotDuration(toNanos(plan_.pulser.duration));
    const PulserScript defaults;
    if (!plan_.pulser.sizes.empty() || plan_.pulser.sizeMin != defaults.sizeMin ||
        plan_.pulser.sizeMax != defaults.sizeMax || plan_.pulser.writesFiles) {
        missing("pulser.sizes");
        missing("pulser.writes_files");
    }
    if (plan_.pulser.allShots.value_or(ShotOutcome::ok) != ShotOutcome::ok || !plan_.pulser.outcomes.empty()) {
        missing("pulser.outcome");
    }

    // A shot is a test shot when the firmware starts it on the radio's request.
    board_.gpio().watch([this](unsigned index, bool level) {
        if (index == board::pins::kPulserFire && level && firmware::testShotRequested()) {
            ++testShots_;
        }
    });

    // ---- radio
    auto &radio = board_.radio();
    radio.policy().wantsTestShot = plan_.radio.testShot;
    if (plan_.radio.nextPacket.kind != NextPacket::Kind::always) {
        missing("radio.next_packet");
    }
    if (plan_.radio.busyAfterPacket > 0) {
        missing("radio.busy_after_packet");
    }
    if (plan_.radio.notReadyAfterFrame > 0) {
        missing("radio.not_ready_after_frame");
    }
    if (plan_.radio.asleep) {
        missing("radio.asleep");
    }
    for (Nanos at : plan_.radioReady) {
        if (inWindow(at)) {
            radio.signalReadyAt(local(at));
        }
    }
    holdLine(plan_.readyHeldHigh, &World::setReadyHeld);
    holdLine(plan_.busyHeldHigh, &World::setBusyHeld);
    for (const auto &[at, count] : plan_.spiFailures) {
        if (inWindow(at)) {
            (void)count;
            missing("events: spi-fail");
        }
    }

    // ---- card
    holdLine(plan_.cardPresent, &World::setCardPresent);
    (void)cpu;
}

Nanos World::local(Nanos runTime) const
{
    return runTime - plan_.start;
}

bool World::inWindow(Nanos runTime) const
{
    return runTime >= plan_.start && runTime < plan_.end;
}

void World::holdLine(const std::vector<LevelChange> &changes, void (World::*set)(bool))
{
    // The level at power-up is the last change before it; later changes come as device events.
    std::optional<bool> initial;
    for (const auto &c : changes) {
        if (c.at <= plan_.start) {
            initial = c.on;
        }
    }
    if (initial) {
        (this->*set)(*initial);
    }
    for (const auto &c : changes) {
        if (c.at > plan_.start && c.at < plan_.end) {
            bool on = c.on;
            board_.cpu().schedule(local(c.at), [this, set, on] { (this->*set)(on); });
        }
    }
}

void World::setReadyHeld(bool held)
{
    board_.radio().holdReady(held);
}

void World::setBusyHeld(bool held)
{
    board_.radio().setBusy(held);
}

void World::setCardPresent(bool present)
{
    if (board_.card() == nullptr) {
        return;
    }
    if (present) {
        board_.card()->insert();
    } else {
        board_.card()->remove();
    }
}

void World::missing(std::string key)
{
    if (std::find(notSimulated_.begin(), notSimulated_.end(), key) == notSimulated_.end()) {
        notSimulated_.push_back(std::move(key));
    }
}

nlohmann::json World::shots() const
{
    const auto &pulser = board_.pulser();
    nlohmann::ordered_json j;
    j["started"] = pulser.started();
    j["completed"] = pulser.completed();
    j["timed_out"] = pulser.started() - pulser.completed();
    j["test"] = testShots_;
    return j;
}

nlohmann::json World::transfers(const std::string &receivedDir) const
{
    (void)receivedDir;
    return nlohmann::json::array();
}

}  // namespace sim
