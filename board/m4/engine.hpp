#pragma once
// The Cortex-M4F engine: the firmware's own image (board/m4/image, the objects exactly as the
// target build compiles them) run instruction by instruction on Unicorn against this board.
//
// - Memory: the image's 256 KiB of flash at 0, its 64 KiB of SRAM at 0x20000000, the trap page
//   of the platform calls (board/m4/image/traps.h) and the System Control Space page (CPACR and
//   its kin, which Unicorn does not emulate: plain memory here). Anything else is a fault.
// - Platform calls: the image calls a `bx lr` stub of the trap page; the engine stops there,
//   reads the arguments by the AAPCS (r0-r3, then the stack), calls the board's own vendor API
//   (the same functions the host engine's firmware calls, so the same effects, costs and
//   points), writes back what the firmware owns in its memory at the image's layout, puts the
//   result in r0 and returns to the caller. Handles the board hands out are numbers the image
//   cannot dereference.
// - Tasks: each a task of the board's kernel (board/kernel/cpu.hpp: its host context, its
//   priority, its blocking) with a register set of its own (core, FPU, PSR, CONTROL) and its
//   stack in the image's RAM, the array the firmware gave Task_create.
// - Interrupts: the kernel delivers them as on the host engine; the engine saves the registers
//   of the code it interrupts, stacks the exception frame on that code's stack, runs the
//   image's handler on the interrupt stack (nested ones below the one they interrupt) and
//   restores every register afterwards: the interrupted code goes on at the exact instruction.
//   (Unicorn 2.0.1 does not return through EXC_RETURN; the engine does entry and return itself.)
// - Time: every block of code charges its instructions' cycles (board/m4/cycles.hpp) at 48 MHz;
//   the engine stops the code at the block at which the next device event falls due.
// - Faults: an access outside the memory above, a write to flash, an undefined instruction, an
//   exception, or a stack pointer below its stack end the power-up as crashed, naming the PC
//   and the faulting address.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ti/sysbios/knl/Event.h>

#include "board/kernel/cpu.hpp"
#include "board/m4/elf.hpp"
#include "board/m4/loops.hpp"

struct uc_struct;
struct uc_context;

namespace board::m4 {

inline constexpr std::uint32_t kFlashBase = 0x00000000;
inline constexpr std::uint32_t kFlashSize = 256 * 1024;
inline constexpr std::uint32_t kRamBase = 0x20000000;
inline constexpr std::uint32_t kRamSize = 64 * 1024;
inline constexpr std::uint32_t kScsBase = 0xE000E000;
inline constexpr std::uint32_t kScsSize = 0x1000;
inline constexpr std::uint32_t kStackPaint = 0xBEBEBEBE;  // as the kernel fills its stacks

struct Stats {
    std::uint64_t instructions = 0;  // executed, and skipped by fast-forward
    std::uint64_t cycles = 0;
    std::uint64_t traps = 0;
    std::uint64_t interrupts = 0;
    std::uint64_t skippedIterations = 0;  // of delay loops, by fast-forward
    std::uint64_t accessPoints = 0;       // accesses of watched variables (watchAccesses, watchVolatiles)
};

// A stack of the image and the most of it ever used (its paint overwritten).
struct StackUse {
    std::string name;  // "interrupt stack", or the task's entry function
    std::uint32_t bottom;
    std::uint32_t size;
    std::uint32_t used;
};

class Engine {
public:
    // Loads the image; throws std::runtime_error when it cannot.
    Engine(kernel::Cpu &cpu, const std::filesystem::path &image);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // The engine of this process; null when none exists.
    static Engine *current() { return current_; }
    // The power-up's entry (Board::powerUp): reset, then the image's code until the run ends.
    static void main();

    const Elf &elf() const { return elf_; }
    // Makes every access of the image's code to these variables (by symbol; those the image
    // lacks are left out) a numbered preemption point, from main on: taken just before the
    // access when something is chosen at it (a raise, a cut, a hook: the instruction is taken
    // back and made again), counted in place when nothing can happen at it, and taken just after
    // the instruction otherwise (an event due, an interrupt pending). Returns the symbols watched.
    std::vector<std::string> watchAccesses(const std::vector<std::string> &symbols);
    // The same for every volatile object of static storage that the image's debug information
    // names (Elf::volatiles) and `which` picks. Returns those watched.
    std::vector<VolatileRange> watchVolatiles(const std::function<bool(const VolatileRange &)> &which);
    // The image's address of a host pointer into its RAM (the `access` of the kernel's points);
    // none when it points elsewhere.
    std::optional<std::uint32_t> imageAddress(const volatile void *host) const;
    // The value of the firmware variable `symbol` (1, 2 or 4 bytes, as its size says); none
    // when the image has no such variable in RAM.
    std::optional<std::uint32_t> variable(const std::string &symbol) const;
    // Whether the task of `handle` waits at the image's event at `address` (the board's own
    // event behind it: the image's copy is written when a call returns).
    bool waitsAt(std::uint32_t address, std::uint32_t handle) const;
    // The handle the image holds for a task of the kernel, and back.
    const kernel::Cpu::Task *task(std::uint32_t handle) const;
    const Stats &stats() const { return stats_; }
    std::vector<StackUse> stacks() const;

    // ---- for the traps (engine.cpp) ---------------------------------------------------------
    struct Context;
    void runHandler(std::uint32_t function, std::uint32_t arg0, std::uint32_t arg1);

private:
    struct Task;
    struct Fault;

    void runMain();
    void runTask(std::size_t index);
    static void taskEntry(std::uintptr_t index, std::uintptr_t);
    void run(Context &context, std::uint32_t pc);
    void serve(Context &context, int trap);
    bool serveInPlace(int trap);
    void claim(Context &context);
    void charge();
    void checkStack(const Context &context, std::uint32_t pc);
    [[noreturn]] void crash(std::string what, std::uint32_t pc, std::optional<std::uint32_t> address);

    std::uint32_t reg(int id) const;
    void setReg(int id, std::uint32_t value);
    std::uint32_t arg(unsigned n) const;  // the nth argument word by the AAPCS
    void *host(std::uint32_t address, std::uint32_t size, bool write, const char *call);
    const char *string(std::uint32_t address, const char *call);
    std::uint32_t load32(std::uint32_t address) const;
    void store32(std::uint32_t address, std::uint32_t value);
    void store8(std::uint32_t address, std::uint8_t value);
    void paint(std::uint32_t bottom, std::uint32_t size);

    static void onBlock(uc_struct *uc, std::uint64_t address, std::uint32_t size, void *self);
    static void onCode(uc_struct *uc, std::uint64_t address, std::uint32_t size, void *self);
    static bool onInvalid(uc_struct *uc, int type, std::uint64_t address, int size, std::int64_t value,
                          void *self);
    static void onInterrupt(uc_struct *uc, std::uint32_t number, void *self);
    static void onAccess(uc_struct *uc, int type, std::uint64_t address, int size, std::int64_t value,
                         void *self);
    static std::uint64_t onRead(uc_struct *uc, std::uint64_t offset, unsigned size, void *self);
    static void onWrite(uc_struct *uc, std::uint64_t offset, unsigned size, std::uint64_t value, void *self);
    bool touchesWatched(std::uint32_t offset, std::size_t size) const;
    void hookAccesses();

    // Trap servers that need more than their arguments.
    std::uint32_t taskCreate();
    std::uint32_t eventCall(int trap);
    std::uint32_t spiCall(int trap);
    std::uint32_t watchdogCall(int trap);
    std::uint32_t sdspiCall(int trap);
    static void gpioCallback(unsigned index);
    static void watchdogCallback(std::uintptr_t handle);

    static inline Engine *current_ = nullptr;

    kernel::Cpu &cpu_;
    Elf elf_;
    uc_struct *uc_ = nullptr;
    std::vector<std::uint8_t> flash_, ram_, traps_, scs_;
    std::uint32_t interruptStackBottom_ = 0;
    std::uint32_t interruptStackTop_ = 0;

    // The code under way: cycles run and not yet charged, the budget up to the next stop.
    std::int64_t pending_ = 0;
    std::int64_t budget_ = 0;
    std::uint64_t chargedNanosCycles_ = 0;  // cycles already turned into time
    std::uint32_t lastEnd_ = 0;
    bool lastConditional_ = false;
    int trap_ = -1;
    bool stopping_ = false;  // the next instruction stops the code
    // The watched variables (watchAccesses), and the access that stops the code at its next
    // instruction to be a point there.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> watched_;  // address, size
    bool watching_ = false;
    std::vector<bool> watchedBytes_;  // of the RAM, by offset
    // The next point is chosen (Cpu::chosenAt): the registers before each instruction are kept,
    // and the bytes each watched write overwrites, so that an access's point can be taken
    // before it (rollBack).
    bool careful_ = false;
    bool rollback_ = false;
    uc_context *before_ = nullptr;
    struct Undo {
        std::uint32_t address;
        std::uint32_t size;
        std::uint8_t bytes[8];
    };
    std::vector<Undo> undo_;
    unsigned replays_ = 0;  // contexts with a replayPc
    bool quietAccess();
    void keepBefore();
    std::uint32_t rollBack();
    bool accessed_ = false;
    std::uint32_t accessAddress_ = 0;
    std::unique_ptr<Fault> fault_;
    struct Block {
        std::uint32_t size = 0;
        std::uint16_t cycles = 0;
        std::uint16_t instructions = 0;
        bool conditional = false;
    };
    std::vector<Block> blocks_;  // by (address - kFlashBase) / 2

    // Fast-forward (loops.hpp): the loop under watch, from its head.
    void loopBlock(std::uint32_t at, std::uint32_t size, std::int64_t cycles);
    void loopArrive(std::int64_t cycles);
    void loopLeft();
    void resetWatch(bool abandoned);
    void loopSnapshot(int slot);
    std::uint32_t loopCounterValue(const LoopRegisters &registers) const;
    bool fastForward_ = true;
    std::uint32_t lastStart_ = 0;
    struct LoopWatch {
        std::uint32_t head = 0;
        bool recording = false;
        bool counted = false;  // two iterations seen to count
        bool ending = false;   // then one that did not: the count's last steps
        int arrivals = 0;
        std::size_t next = 0;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
        std::optional<LoopCounter> counter;
        LoopRegisters regs[3] = {};
        std::uint64_t cycles[3] = {};
        std::uint64_t instructions[3] = {};
        std::uint64_t points[3] = {};  // access points (Stats::accessPoints)
        std::uint32_t values[3] = {};
    };
    LoopWatch watch_;
    struct Trip {
        std::uint32_t exitValue = 0;
        bool conflicting = false;
    };
    std::map<std::uint32_t, Trip> trips_;         // by loop head
    std::vector<std::uint32_t> notLoops_;         // heads seen to be no count (direct-mapped)
    std::map<std::uint32_t, unsigned> abandons_;  // watches a call or an interrupt ended, by head
    // The code of each head's iteration and what loopCounter() found in it.
    std::map<std::uint32_t,
             std::pair<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::optional<LoopCounter>>>
        analysed_;

    Context *owner_ = nullptr;  // whose registers Unicorn holds
    std::unique_ptr<Context> main_;
    std::vector<std::unique_ptr<Context>> handlers_;  // by nesting depth
    int depth_ = 0;
    std::vector<std::unique_ptr<Task>> tasks_;

    std::map<std::uint32_t, std::unique_ptr<Event_Struct>> events_;
    std::vector<void *> spi_;
    std::vector<std::uint32_t> spiFrameBytes_;
    std::vector<void *> sdspi_;
    std::vector<void *> watchdogs_;
    std::vector<std::uint32_t> watchdogCallbacks_;
    std::vector<std::uint32_t> gpioCallbacks_;
    Stats stats_;
};

}  // namespace board::m4
