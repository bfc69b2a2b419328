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

inline void firmwareMain()
{
    shotlink_main();
}

// Runs one power-up of the firmware on `board` until it ends.
inline board::kernel::RunEnd powerUp(board::Board &board)
{
    return board.powerUp(firmwareMain);
}

}  // namespace shotlink::test
