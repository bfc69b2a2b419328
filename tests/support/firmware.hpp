#pragma once
// Starting the firmware on the host board from a test.
#include <string>

#include "board/board.hpp"

// The firmware's main, renamed for the host.
int shotlink_main();

namespace shotlink::test {

// The radio build this test binary links.
#if RADIO_BUILD == 1
inline const std::string kBuild = "full";
#elif RADIO_BUILD == 2
inline const std::string kBuild = "lean";
#else
inline const std::string kBuild = "fixed-frame";
#endif

// The protocol the radio device is to speak with the radio build this binary links.
inline board::devices::RadioProtocol radioProtocol()
{
#if RADIO_BUILD == 1
    return board::devices::RadioProtocol::full;
#elif RADIO_BUILD == 2
    return board::devices::RadioProtocol::lean;
#else
    return board::devices::RadioProtocol::fixedFrame;
#endif
}

// The firmware's main, with the board's radio set to this build's frames first.
inline void firmwareMain()
{
    if (board::Board *b = board::Board::find()) {
        b->radio().setProtocol(radioProtocol());
    }
    shotlink_main();
}

// Runs one power-up of the firmware on `board` until it ends.
inline board::kernel::RunEnd powerUp(board::Board &board)
{
    return board.powerUp(firmwareMain);
}

}  // namespace shotlink::test
