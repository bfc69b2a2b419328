#include "world/world.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "hosted/firmware.hpp"

namespace world {

namespace {

// Shots planned ahead for one power-up at most; later ones take the pulser's defaults.
constexpr std::uint64_t kMostPlannedShots = 100000;

}  // namespace

World::World(board::Board &board, const RunPlan &plan, const PowerUp &powerUp, Narrator narrator)
    : board_(board), plan_(plan), powerUp_(powerUp), narrator_(std::move(narrator))
{
    const Scenario &scenario = plan_.scenario;

    // ---- pulser
    // Shots are numbered through the whole run, across power cycles, so the sizes and outcomes
    // go on where the last power-up left them. A shot takes at least a tick and the pulser's
    // duration, which bounds the shots one power-up can fire.
    auto &pulser = board_.pulser();
    pulser.setShotDuration(toNanos(scenario.pulser.duration));
    const Nanos perShot = std::max(toNanos(scenario.pulser.duration), plan_.tick);
    const std::uint64_t shots = std::min<std::uint64_t>(
        (powerUp_.end - powerUp_.start) / std::max<Nanos>(perShot, 1) + 2, kMostPlannedShots);
    for (std::uint64_t n = 1; n <= shots; ++n) {
        const std::uint64_t shot = powerUp_.shotsBefore + n;
        board::devices::ShotPlan p;
        p.outcome = scenario.pulser.outcomeOf(shot);
        // An oversize shot's file is the pulser's: one byte above the controller's limit.
        p.fileSize = p.outcome == ShotOutcome::oversize ? 0 : scenario.pulser.sizeOf(shot, scenario.seed);
        if (const auto duration = scenario.pulser.durationOf(shot)) {
            p.duration = toNanos(*duration);
        }
        pulser.plan(n, p);
    }

    // The devices watch their lines first (they were wired before the world), so by the time
    // the world looks, a shot has been counted and a frame decoded.
    // Of the lines it tells of only (onLine), not of every radio byte's LED toggle.
    using board::drivers::Gpio;
    board_.gpio().watch([this](unsigned index, bool level) { onLine(index, level); },
                        Gpio::lineBit(board::pins::kPulserFire) | Gpio::lineBit(board::pins::kPulserDone) |
                            Gpio::lineBit(board::pins::kRadioReadySignal) |
                            Gpio::lineBit(board::pins::kRadioCs));
    // The frames it tells of, kept until it looks (at the end of each frame); the frame log
    // itself keeps none.
    board_.frames().sink([this](const board::trace::Frame &f) {
        using board::trace::FrameKind;
        if (narrator_ && (f.kind == FrameKind::testQuery || f.kind == FrameKind::status ||
                          f.kind == FrameKind::errorReport || f.kind == FrameKind::rts)) {
            toTell_.push_back(f);
        }
    });

    // ---- radio: how it answers (it decodes the frames of the build this binary carries:
    // boardConfig gave the board its decoder)
    auto &radio = board_.radio();
    auto &policy = radio.policy();
    policy.wantsTestShot = scenario.radio.testShot;
    policy.nextPacket = scenario.radio.nextPacket;
    policy.busyAfterPacket = toNanos(scenario.radio.busyAfterPacket);
    policy.notReadyAfterFrame = toNanos(scenario.radio.notReadyAfterFrame);
    if (scenario.radio.asleep) {
        // Asleep at power-up, and again after every query: every transfer frame needs a wake pulse.
        radio.sleep();
        policy.dozeAfterQuery = true;
    }

    // ---- what the world does and holds during this power-up
    for (const auto &instant : plan_.instants) {
        if (inWindow(instant.at)) {
            act(instant);
        }
    }
    for (std::size_t c = 0; c < kConditions; ++c) {
        follow(static_cast<Condition>(c));
    }
}

Nanos World::local(Nanos runTime) const
{
    return runTime - powerUp_.start;
}

bool World::inWindow(Nanos runTime) const
{
    return runTime >= powerUp_.start && runTime < powerUp_.end;
}

void World::act(const Instant &instant)
{
    switch (instant.act) {
        case Act::radioReady:
            board_.radio().signalReadyAt(local(instant.at));
            break;
        case Act::failTransfers: {
            const unsigned n = instant.count;
            board_.cpu().schedule(local(instant.at), [this, n] {
                board_.radio().failTransfers(n);
                say("radio: the next " + std::to_string(n) + " byte exchange" + (n == 1 ? "" : "s") +
                    " fail");
            });
            break;
        }
    }
}

void World::follow(Condition condition)
{
    // The level at power-up is the last change at or before it; later changes come as device
    // events. Devices start with the card in and the lines free: only a different start is
    // applied.
    const auto &changes = plan_.changes(condition);
    bool initial = false;
    for (const auto &c : changes) {
        if (c.at <= powerUp_.start) {
            initial = c.on;
        }
    }
    if (initial) {
        apply(condition, true);
    }
    for (const auto &c : changes) {
        if (c.at > powerUp_.start && c.at < powerUp_.end) {
            const bool on = c.on;
            board_.cpu().schedule(local(c.at), [this, condition, on] { apply(condition, on); });
        }
    }
}

void World::apply(Condition condition, bool on)
{
    switch (condition) {
        case Condition::readyReleased:
            board_.radio().holdReady(on);
            say(on ? "radio: lets go of the ready line (not ready)" : "radio: takes the ready line again");
            break;
        case Condition::busyHigh:
            board_.radio().setBusy(on);
            say(on ? "radio: holds its busy line high" : "radio: lets its busy line go low");
            break;
        case Condition::cardOut:
            if (board_.card() == nullptr) {
                return;
            }
            if (on) {
                board_.card()->remove();
                say("card: out of the slot");
            } else {
                board_.card()->insert();
                say("card: in the slot");
            }
            break;
        case Condition::count_:  // the count, no condition
            break;
    }
}

void World::say(const std::string &text) const
{
    if (narrator_) {
        narrator_(board_.cpu().now(), text);
    }
}

void World::onLine(unsigned index, bool level)
{
    if (!level) {
        return;
    }
    const auto &pulser = board_.pulser();
    if (index == board::pins::kPulserFire) {
        if (pulser.ignoredFires() != ignoredFires_) {
            ignoredFires_ = pulser.ignoredFires();
            say("pulser: fire ignored, a shot is under way");
            return;
        }
        // A shot is a test shot when the firmware starts it on the radio's request.
        const bool test = hosted::testShotRequested();
        if (test) {
            ++testShots_;
        }
        say("pulser: shot " + std::to_string(powerUp_.shotsBefore + pulser.started()) + " fired" +
            (test ? " (a test shot)" : "") + ", " + toString(pulser.shots().back().outcome));
    } else if (index == board::pins::kPulserDone && !pulser.shots().empty()) {
        const auto &shot = pulser.shots().back();
        std::string what = "pulser: shot " + std::to_string(powerUp_.shotsBefore + shot.number) + " complete";
        if (!shot.file.empty() && shot.result == FR_OK) {
            what += ", wrote " + shot.file + " (" + std::to_string(shot.size) + " bytes)";
        } else if (shot.result != FR_OK) {
            what += ", could not write its file (FatFs result " +
                    std::to_string(static_cast<int>(shot.result)) + ")";
        } else {
            what += ", no file";
        }
        say(what);
    } else if (index == board::pins::kRadioReadySignal) {
        say("radio: ready signal");
    } else if (index == board::pins::kRadioCs) {
        afterFrame();
    }
}

// The frames the radio decoded since the last look, told in words; the many data packets and
// queries of a transfer are told by its end, not one by one.
void World::afterFrame()
{
    using board::trace::FrameKind;
    for (const auto &f : toTell_) {
        if (f.kind == FrameKind::testQuery) {
            const bool yes = std::find(f.miso.begin(), f.miso.end(), 0x45) != f.miso.end();
            say(std::string("radio: test-shot query, answered ") + (yes ? "yes" : "no"));
        } else if (f.kind == FrameKind::status) {
            say("radio: status frame (a shot that never completed)");
        } else if (f.kind == FrameKind::errorReport) {
            say("radio: error report " + board::trace::toHex(f.mosi));
        } else if (f.kind == FrameKind::rts) {
            const auto &t = board_.radio().transfers();
            say("radio: request to send" + (t.empty() ? std::string() : " " + t.back().name));
        }
    }
    toTell_.clear();
    const auto &transfers = board_.radio().transfers();
    told_.resize(transfers.size(), false);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        const auto &t = transfers[i];
        if (!t.complete || told_[i]) {
            continue;
        }
        told_[i] = true;
        say("radio: received " + t.name + " whole (" + std::to_string(t.size) + " bytes), " +
            (t.matchesCard ? "the same as on the card" : "NOT the file on the card"));
    }
}

void World::missing(std::string key)
{
    if (std::find(notSimulated_.begin(), notSimulated_.end(), key) == notSimulated_.end()) {
        notSimulated_.push_back(std::move(key));
    }
}

run::ShotCounts World::shots() const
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
    return {.started = pulser.started(),
            .completed = pulser.completed(),
            .timedOut = unsignalled,
            .test = testShots_};
}

namespace {

// A received file's name as a file name on the host: the 8.3 name the request to send carried,
// with anything else a radio might have made of a garbled one replaced.
std::string hostName(const std::string &name, std::size_t index)
{
    std::string out;
    for (char c : name) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-' || c == '~';
        out += plain ? c : '_';
    }
    if (out.empty() || out == "." || out == "..") {
        out = "unnamed-" + std::to_string(index + 1);
    }
    return out;
}

}  // namespace

// A received file is written as its transfer ends: the radio holds no more than the file under
// way, whatever the length of the run.
void World::keepReceived(const board::devices::RadioTransfer &t)
{
    const std::filesystem::path &dir = receivedDir_;
    const std::size_t index = received_.size();
    // A file sent again (after a cut-off, or by a later power-up) keeps every copy; what
    // arrived of a file that never completed is kept apart from the files that did.
    const std::string suffix = t.complete ? "" : ".incomplete";
    std::string name = hostName(t.name, index) + suffix;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Anything at a name (a link too, dangling or not) makes the file take the next name; the
    // writer makes each file new, never through a link.
    const auto taken = [&](const std::string &n) {
        return std::filesystem::symlink_status(dir / n, ec).type() != std::filesystem::file_type::not_found;
    };
    for (int copy = 2; taken(name); ++copy) {
        name = hostName(t.name, index) + "~" + std::to_string(copy) + suffix;
    }
    const std::string error =
        write_(dir / name, std::string_view(reinterpret_cast<const char *>(t.bytes.data()), t.bytes.size()));
    received_.push_back(
        {.file = t.name,
         .bytes = t.size,
         .complete = t.complete,
         .matchesCard = t.matchesCard,
         .receivedAs = error.empty() ? std::optional<std::string>("received/" + name) : std::nullopt,
         .powerUp = powerUp_.index});
    if (!error.empty() && writeError_.empty()) {
        writeError_ = error;
        if (onWriteError_) {
            onWriteError_(error);
        }
    }
}

void World::streamReceived(std::filesystem::path dir, FileWriter write)
{
    receivedDir_ = std::move(dir);
    write_ = std::move(write);
    auto &radio = board_.radio();
    radio.onTransferEnd([this](const board::devices::RadioTransfer &t) { keepReceived(t); });
    radio.keepData(false);
}

std::vector<run::ReceivedFile> World::transfers()
{
    if (!write_) {
        return received_;
    }
    const auto &all = board_.radio().transfers();
    if (received_.size() < all.size()) {
        keepReceived(all.back());  // under way when the power-up ended
    }
    return received_;
}

}  // namespace world
