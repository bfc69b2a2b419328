#include "sim/world.hpp"

#include <algorithm>

#include "sim/firmware_link.hpp"

namespace sim {

namespace {

// Shots planned ahead for one power-up at most; later ones take the pulser's defaults.
constexpr std::uint64_t kMostPlannedShots = 100000;

}  // namespace

World::World(board::Board &board, const PowerUpPlan &plan) : board_(board), plan_(plan)
{
    auto &cpu = board_.cpu();

    // ---- pulser
    // Shots are numbered through the whole run, across power cycles, so the sizes and outcomes
    // go on where the last power-up left them. A shot takes at least a tick and the pulser's
    // duration, which bounds the shots one power-up can fire.
    auto &pulser = board_.pulser();
    pulser.setShotDuration(toNanos(plan_.pulser.duration));
    const Nanos perShot = std::max(toNanos(plan_.pulser.duration), plan_.tick);
    const std::uint64_t shots = std::min<std::uint64_t>((plan_.end - plan_.start) / std::max<Nanos>(perShot, 1) + 2,
                                                        kMostPlannedShots);
    for (std::uint64_t n = 1; n <= shots; ++n) {
        const std::uint64_t shot = plan_.shotsBefore + n;
        board::devices::ShotPlan p;
        p.outcome = plan_.pulser.outcomeOf(shot);
        // An oversize shot's file is the pulser's: one byte above the controller's limit.
        p.fileSize = p.outcome == ShotOutcome::oversize ? 0 : plan_.pulser.sizeOf(shot, plan_.seed);
        pulser.plan(n, p);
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
    std::uint64_t unsignalled = 0;
    for (const auto &shot : pulser.shots()) {
        if (!shot.signalled) {
            ++unsignalled;
        }
    }
    // A shot still under way when the power-up ends has not timed out.
    if (pulser.busy() && unsignalled > 0) {
        --unsignalled;
    }
    nlohmann::ordered_json j;
    j["started"] = pulser.started();
    j["completed"] = pulser.completed();
    j["timed_out"] = unsignalled;
    j["test"] = testShots_;
    return j;
}

nlohmann::json World::transfers(const std::string &receivedDir) const
{
    (void)receivedDir;
    return nlohmann::json::array();
}

}  // namespace sim
