#pragma once
// Starting the firmware on the host board from a test: the hosted firmware of the radio build
// this test binary links (hosted/firmware.hpp).
#include <string>

#include "board/board.hpp"
#include "hosted/firmware.hpp"

namespace shotlink::test {

// The radio build this test binary links.
inline const std::string kBuild{hosted::build().name};

// The protocol the radio device is to speak with the radio build this binary links.
inline board::devices::RadioProtocol radioProtocol()
{
    return hosted::build().decoder;
}

// The firmware's main, with the board's radio set to this build's frames first.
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
