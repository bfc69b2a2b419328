#pragma once
// The scripted world around the controller for one power-up: the scenario's pulser and radio
// behaviour set on the devices, and its events scheduled on the virtual CPU, in the power-up's
// own time. Whatever the devices of this board cannot do yet is named in notSimulated(), so
// that a run never pretends to show what it did not simulate.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "sim/powerup.hpp"

namespace sim {

class World {
public:
    // Sets the devices up; call before the power-up starts.
    World(board::Board &board, const PowerUpPlan &plan);

    // After the power-up: what the pulser did.
    nlohmann::json shots() const;
    // After the power-up: what the radio received, one object per transfer; writes each
    // received file under `receivedDir`.
    nlohmann::json transfers(const std::string &receivedDir) const;
    // Scenario keys this board does not act on yet.
    const std::vector<std::string> &notSimulated() const { return notSimulated_; }

private:
    Nanos local(Nanos runTime) const;
    bool inWindow(Nanos runTime) const;
    void holdLine(const std::vector<LevelChange> &changes, void (World::*set)(bool));
    void setReadyHeld(bool held);
    void setBusyHeld(bool held);
    void setCardPresent(bool present);
    void missing(std::string key);

    board::Board &board_;
    const PowerUpPlan &plan_;
    std::uint64_t testShots_ = 0;
    std::vector<std::string> notSimulated_;
};

}  // namespace sim
