#pragma once
// The Cortex-M4F's cycles for the firmware's Thumb code at 48 MHz (docs/timing.md has the table
// and its sources): one cycle an instruction; one more for each single load or store; one for
// each register a load or store multiple moves; a taken branch three more (the pipeline refill
// with the flash wait state); a load from flash (a literal) one more; a divide 7, a
// floating-point divide or square root 14.
#include <cstddef>
#include <cstdint>

namespace board::m4 {

inline constexpr unsigned kTakenBranch = 3;  // refill of the pipeline, with the flash wait state

struct BlockCycles {
    std::uint32_t cycles = 0;  // its instructions, its last branch taken
    std::uint32_t instructions = 0;
    bool conditional = false;  // ends in a conditional branch: falling through costs kTakenBranch less
};

// The cycles of one instruction at `code` (16 or 32 bits; `size` says which).
unsigned instructionCycles(std::uint16_t first, std::uint16_t second, unsigned &size, bool &conditional);

// The cycles of the instructions in [code, code + bytes).
BlockCycles blockCycles(const std::uint8_t *code, std::size_t bytes);

}  // namespace board::m4
