#pragma once
// Fast-forward of the image's counted delay loops, by address (board/m4/engine.cpp): a loop
// whose code only counts one variable in memory down by one (loads and stores of that one
// variable, arithmetic, compares, branches; no call, no other memory) is seen from its head,
// the target of the jump back. Two iterations that change every register by the same amounts,
// take the same cycles and count the variable down by one make a count; where the count ends
// is learned from a run of the same loop stepped to its end (the value it leaves the variable
// at), as on the host engine. A later run of that loop is jumped to two iterations before its
// end: the variable, every register and the time as the skipped iterations would leave them.
// Nothing falls due meanwhile (the jump stays within the engine's budget), so the outcome is
// the same as stepping, and SHOTLINK_FAST_FORWARD=0 steps.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace board::m4 {

// What the loop's code does to memory: every access of one variable, [base register + offset].
struct LoopCounter {
    unsigned base;  // register number
    std::int32_t offset;
    unsigned size;  // 1, 2 or 4 bytes
};

// The counter a loop's blocks [start, start + size) count, if the code is of the kind above;
// none when it does anything else. `code` is the flash from address 0.
std::optional<LoopCounter> loopCounter(const std::uint8_t *code, std::size_t codeSize,
                                       const std::vector<std::pair<std::uint32_t, std::uint32_t>> &blocks);

// The registers fast-forward compares from one iteration to the next: r0-r12, sp, lr, and the
// flags of the xPSR.
inline constexpr std::size_t kLoopRegisters = 16;
using LoopRegisters = std::array<std::uint32_t, kLoopRegisters>;

}  // namespace board::m4
