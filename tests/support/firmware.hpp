#pragma once
// Starting the firmware on the host board from a test: the hosted firmware of the radio build
// this test binary links (hosted/firmware.hpp).
#include <string>

#include "board/board.hpp"
#include "hosted/firmware.hpp"

namespace shotlink::test {

// The radio build this test binary links.
inline const std::string kBuild{hosted::build().name};

// The decoder of this build's frames, for the board's radio (board::Config::radioDecoder).
inline const board::devices::RadioDecoder *radioDecoder()
{
    return &hosted::build().decoder();
}

// The firmware's main.
inline void firmwareMain()
{
    hosted::main();
}

// Runs one power-up of the firmware on `board` until it ends.
inline board::kernel::RunEnd powerUp(board::Board &board)
{
    return board.powerUp(firmwareMain);
}

}  // namespace shotlink::test
