#pragma once
// The scripted world around the controller for one power-up: the scenario's pulser and radio
// behaviour set on the devices, and what its plan holds and does (world/plan.hpp) scheduled on
// the virtual CPU, in the power-up's own time. Whatever the devices of this board cannot do yet is named in
// notSimulated(), so that a run never pretends to show what it did not simulate. It can also tell what
// happens around the controller as it happens (shots fired, files written, what the radio made of the frames
// it got), for a reader who wants more than the firmware's own console.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "world/plan.hpp"
#include "world/run.hpp"

namespace world {

class World {
public:
    // Receives one line about the world at an instant of the power-up's own time.
    using Narrator = std::function<void(Nanos at, const std::string &text)>;

    // Sets the devices up for `powerUp` of `plan` (both outlive the World); call before the
    // power-up starts.
    World(board::Board &board, const RunPlan &plan, const PowerUp &powerUp, Narrator narrator = {});

    // After the power-up: what the pulser did.
    world::run::ShotCounts shots() const;
    // Writes each file the radio receives under `dir` as its transfer ends (through `write`,
    // which returns what went wrong, or an empty string), and has the radio let its bytes go: a
    // run of a year sends gigabytes. Without it the radio keeps every transfer whole.
    using FileWriter = std::function<std::string(const std::filesystem::path &path, std::string_view bytes)>;
    void streamReceived(std::filesystem::path dir, FileWriter write);
    // After the power-up: what the radio received, one object per transfer, with the file
    // written for it; writes the one still under way.
    std::vector<world::run::ReceivedFile> transfers();
    // `onWriteError` hears of the first received file that could not be written, in words, as
    // it happens.
    void onWriteError(std::function<void(const std::string &)> fn) { onWriteError_ = std::move(fn); }
    // Scenario keys this board does not act on yet.
    const std::vector<std::string> &notSimulated() const { return notSimulated_; }

private:
    Nanos local(Nanos runTime) const;
    bool inWindow(Nanos runTime) const;
    void follow(Condition condition);
    void apply(Condition condition, bool on);
    void act(const Instant &instant);
    void missing(std::string key);
    void say(const std::string &text) const;
    void onLine(unsigned index, bool level);
    void afterFrame();
    void keepReceived(const board::devices::RadioTransfer &t);

    board::Board &board_;
    const RunPlan &plan_;
    const PowerUp &powerUp_;
    Narrator narrator_;
    std::uint64_t testShots_ = 0;
    std::vector<board::trace::Frame> toTell_;  // frames since the last look that are told
    std::vector<bool> told_;                   // transfers whose completion was told
    std::filesystem::path receivedDir_;
    FileWriter write_;
    std::vector<run::ReceivedFile> received_;  // the transfers that ended
    std::string writeError_;
    std::function<void(const std::string &)> onWriteError_;
    std::uint64_t ignoredFires_ = 0;
    std::vector<std::string> notSimulated_;
};

}  // namespace world
