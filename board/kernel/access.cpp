// The hooks that the compiler's instrumentation of the firmware objects (firmware/CMakeLists.txt)
// calls; no sanitizer runtime is linked, these are the whole runtime.
// - -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at the start of every basic
//   block: the block charges the controller's time (Cpu::block).
// - -fsanitize=thread calls a hook before every memory access that may be shared: a volatile
//   one is a preemption point (Cpu::access); any other only tells fast-forward that the code it
//   is in does more than wait.
//
// Why these: volatile accesses are observable behaviour, so every build makes exactly the
// accesses of the source in its order, and the points are numbered alike on every host. Blocks
// are the compiler's; at -O1 GCC lays out the same ones for x86-64 and 32-bit ARM (at -O2 it
// does not), which tests/target checks on the objects of both builds. Non-volatile accesses are
// the optimiser's to merge, move or drop, and the thread instrumentation leaves out the locals
// whose address is never taken (a delay loop on a volatile local is seen by its blocks alone).
#include <cstddef>

#include "board/kernel/cpu.hpp"

using board::kernel::Cpu;

namespace {

// The general paths, out of line, so that the fast paths below are a test and a decrement.
[[gnu::noinline]] void accessAtCpu(const void *site, void *address, unsigned size, bool write)
{
    if (Cpu *cpu = Cpu::current()) {
        cpu->access(site, address, size, write);
    }
}

[[gnu::noinline]] void blockAtCpu(const void *site, bool back)
{
    if (Cpu *cpu = Cpu::current()) {
        cpu->block(site, back);
    }
}

inline void plainAccess()
{
    if (board::kernel::Cpu::fast.watching) {
        if (Cpu *cpu = Cpu::current()) {
            cpu->plainAccess();
        }
    }
}

}  // namespace

// Most accesses and blocks have nothing due, pending or chosen: an access costs a decrement, a
// block that follows one a store.
#define SHOTLINK_FAST_ACCESS(budget, general)                                \
    Cpu::fast.accessed = true;                                               \
    if (__builtin_expect(!Cpu::fast.watching && Cpu::fast.budget != 0, 1)) { \
        --Cpu::fast.budget;                                                  \
        return;                                                              \
    }                                                                        \
    general

#define SHOTLINK_VOLATILE_HOOKS(N)                                                                \
    void __tsan_volatile_read##N(void *address)                                                   \
    {                                                                                             \
        SHOTLINK_FAST_ACCESS(reads, accessAtCpu(__builtin_return_address(0), address, N, false);) \
    }                                                                                             \
    void __tsan_volatile_write##N(void *address)                                                  \
    {                                                                                             \
        SHOTLINK_FAST_ACCESS(writes, accessAtCpu(__builtin_return_address(0), address, N, true);) \
    }
#define SHOTLINK_PLAIN_HOOKS(N)            \
    void __tsan_read##N(void *)            \
    {                                      \
        plainAccess();                     \
    }                                      \
    void __tsan_write##N(void *)           \
    {                                      \
        plainAccess();                     \
    }                                      \
    void __tsan_unaligned_read##N(void *)  \
    {                                      \
        plainAccess();                     \
    }                                      \
    void __tsan_unaligned_write##N(void *) \
    {                                      \
        plainAccess();                     \
    }

extern "C" {

// Fast-forward hears of a block only after a jump back in the code (where a loop may begin) and
// while it keeps the steps of one.
void __sanitizer_cov_trace_pc()
{
    const void *site = __builtin_return_address(0);
    if (__builtin_expect(!Cpu::fast.watching, 1)) {
        if (Cpu::fast.detecting) {
            const bool back = site <= Cpu::fast.lastBlock;
            Cpu::fast.lastBlock = site;
            if (back && !Cpu::fast.noLoop(site)) {
                blockAtCpu(site, true);
                return;
            }
        }
        if (Cpu::fast.accessed) {
            Cpu::fast.accessed = false;
            return;
        }
        if (Cpu::fast.blocks != 0) {
            --Cpu::fast.blocks;
            return;
        }
    }
    blockAtCpu(site, false);
}

void __tsan_init() {}
void __tsan_func_entry(void *) {}
void __tsan_func_exit(void *) {}

SHOTLINK_VOLATILE_HOOKS(1)
SHOTLINK_VOLATILE_HOOKS(2)
SHOTLINK_VOLATILE_HOOKS(4)
SHOTLINK_VOLATILE_HOOKS(8)
SHOTLINK_VOLATILE_HOOKS(16)
SHOTLINK_PLAIN_HOOKS(1)
SHOTLINK_PLAIN_HOOKS(2)
SHOTLINK_PLAIN_HOOKS(4)
SHOTLINK_PLAIN_HOOKS(8)
SHOTLINK_PLAIN_HOOKS(16)

// The signatures GCC itself declares for these hooks whenever a sanitizer is on (the asan preset).
void __tsan_read_range(void *, long)
{
    plainAccess();
}
void __tsan_write_range(void *, long)
{
    plainAccess();
}

}  // extern "C"
