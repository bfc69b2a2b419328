#pragma once
// The fast path of the instrumentation hooks (board/kernel/access.cpp): what they look at before
// they call the CPU. The CPU grants budgets of accesses and blocks that may be taken without any
// check (each access a point and kVolatileAccess of time, each silent block kSilentBlock);
// fast-forward (board/kernel/fast_forward.hpp) says whether it watches the steps and where it
// found no loop. Zero budgets send every hook to the CPU.
#include <cstddef>
#include <cstdint>

namespace board::kernel {

struct FastPath {
    // Volatile reads and writes (each a point and kVolatileAccess), counted apart so that the
    // hooks of a loop do not all wait on one counter.
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint64_t blocks = 0;  // blocks without one (kSilentBlock each)
    bool accessed = false;     // the block under way has made a volatile access
    bool watching = false;     // fast-forward keeps every step (a loop may be under way)
    bool detecting = false;    // fast-forward looks for jumps back in the code
    const void *lastBlock = nullptr;
    // Jumps back in the code that led to no loop, by their block (a direct-mapped table: a
    // block that another one has pushed out is merely tried again).
    static constexpr std::size_t kNoLoopHeads = 256;
    const void *noLoopAt[kNoLoopHeads] = {};
    static std::size_t slotOf(const void *site)
    {
        return (reinterpret_cast<std::uintptr_t>(site) >> 1) % kNoLoopHeads;
    }
    bool noLoop(const void *site) const { return noLoopAt[slotOf(site)] == site; }
};
// scripts/inline-hooks puts the hooks' fast paths in place of their calls in the x86-64 objects
// of the firmware, by these offsets and sizes (cmpq/subq on the budgets, cmpb/movb on the flags,
// the slot of a jump back among noLoopAt).
#if defined(__x86_64__)
static_assert(offsetof(FastPath, reads) == 0 && offsetof(FastPath, writes) == 8 &&
              offsetof(FastPath, blocks) == 16);
static_assert(offsetof(FastPath, accessed) == 24 && offsetof(FastPath, watching) == 25 &&
              offsetof(FastPath, detecting) == 26 && offsetof(FastPath, lastBlock) == 32 &&
              offsetof(FastPath, noLoopAt) == 40);
static_assert(FastPath::kNoLoopHeads == 256 && sizeof(FastPath::noLoopAt[0]) == 8);
static_assert(sizeof(FastPath::reads) == 8 && sizeof(FastPath::writes) == 8 &&
              sizeof(FastPath::blocks) == 8 && sizeof(FastPath::accessed) == 1 &&
              sizeof(FastPath::watching) == 1 && sizeof(FastPath::detecting) == 1 &&
              sizeof(FastPath::lastBlock) == 8);
#endif

}  // namespace board::kernel
