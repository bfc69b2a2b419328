#include "board/m4/engine.hpp"

#include <ff.h>
#include <time.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <ti/drivers/GPIO.h>
#include <ti/drivers/SDSPI.h>
#include <ti/drivers/SPI.h>
#include <ti/drivers/Watchdog.h>
#include <ti/sysbios/BIOS.h>
#include <ti/sysbios/hal/Hwi.h>
#include <ti/sysbios/hal/Seconds.h>
#include <ti/sysbios/knl/Task.h>
#include <xdc/runtime/Error.h>
#include <xdc/runtime/System.h>

#include "board/costs.hpp"
#include "board/m4/cycles.hpp"
#include "board/m4/image/traps.h"

extern "C" void MSP_EXP432P401R_initGeneral(void);  // the board file's call (board/drivers/api.cpp)

namespace board::m4 {

namespace {

enum Trap : int {
#define SHOTLINK_M4_ENUM(name) trap_##name,
    SHOTLINK_M4_TRAPS(SHOTLINK_M4_ENUM)
#undef SHOTLINK_M4_ENUM
        kTraps
};

const char *const kTrapNames[] = {
#define SHOTLINK_M4_NAME(name) #name,
    SHOTLINK_M4_TRAPS(SHOTLINK_M4_NAME)
#undef SHOTLINK_M4_NAME
};

// Handles the board hands the image: numbers in unmapped memory, one range for each kind.
constexpr std::uint32_t kTaskHandles = 0xF1000000;
constexpr std::uint32_t kSpiHandles = 0xF2000000;
constexpr std::uint32_t kSdspiHandles = 0xF3000000;
constexpr std::uint32_t kWatchdogHandles = 0xF4000000;
constexpr std::uint32_t kHandleStep = 0x10;

// Exception entry and return of the Cortex-M4 (zero-wait-state figures of its manual).
constexpr unsigned kExceptionEntry = 12;
constexpr unsigned kExceptionReturn = 10;
constexpr std::uint32_t kTrapStub = 2;

std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

void check(uc_err err, const char *what)
{
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}

constexpr std::uint32_t trapAddress(int trap)
{
    return SHOTLINK_M4_TRAP_BASE + kTrapStub * static_cast<std::uint32_t>(trap);
}

}  // namespace

struct Engine::Fault {
    std::string what;
    std::uint32_t pc = 0;
    std::optional<std::uint32_t> address;
};

struct Engine::Context {
    uc_context *registers = nullptr;
    bool saved = false;          // `registers` holds the context's registers
    std::uint32_t stackLow = 0;  // the stack it runs on
    std::uint32_t stackHigh = 0;
    std::string name;
    // The instruction whose access's point was taken before it (rollBack): when it runs, its
    // accesses make no point again. 0: none.
    std::uint32_t replayPc = 0;
};

struct Engine::Task {
    Context context;
    std::uint32_t entry = 0;
    std::uint32_t arg0 = 0;
    std::uint32_t arg1 = 0;
    kernel::Cpu::Task *kernel = nullptr;
};

Engine::Engine(kernel::Cpu &cpu, const std::filesystem::path &image)
    : cpu_(cpu),
      elf_(Elf::load(image)),
      flash_(kFlashSize),
      ram_(kRamSize),
      traps_(SHOTLINK_M4_TRAP_PAGE),
      scs_(kScsSize),
      blocks_(kFlashSize / 2)
{
    if (current_ != nullptr) {
        throw std::logic_error("one Cortex-M4F engine per process");
    }
    for (const Segment &segment : elf_.segments) {
        const std::uint32_t end = segment.address + static_cast<std::uint32_t>(segment.bytes.size());
        if (segment.address >= kFlashBase && end <= kFlashBase + kFlashSize) {
            std::copy(segment.bytes.begin(), segment.bytes.end(),
                      flash_.begin() + (segment.address - kFlashBase));
        } else if (segment.address >= SHOTLINK_M4_TRAP_BASE &&
                   end <= SHOTLINK_M4_TRAP_BASE + SHOTLINK_M4_TRAP_PAGE) {
            std::copy(segment.bytes.begin(), segment.bytes.end(),
                      traps_.begin() + (segment.address - SHOTLINK_M4_TRAP_BASE));
        } else {
            throw std::runtime_error(image.string() + ": a segment at " + hex(segment.address) +
                                     " lies outside the controller's flash and the trap page");
        }
    }
    for (int trap = 0; trap < kTraps; ++trap) {
        const auto symbol = elf_.symbol(kTrapNames[trap]);
        if (!symbol || symbol->address != trapAddress(trap)) {
            throw std::runtime_error(image.string() + ": its trap page does not match this board's (" +
                                     kTrapNames[trap] + ")");
        }
    }
    const auto bottom = elf_.symbol("__interrupt_stack_bottom");
    const auto top = elf_.symbol("__interrupt_stack_top");
    std::uint32_t initialStack = 0;
    std::memcpy(&initialStack, flash_.data(), sizeof initialStack);
    interruptStackTop_ = initialStack;
    interruptStackBottom_ = bottom ? bottom->address : kRamBase;
    (void)top;

    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()),
          "map flash");
    check(uc_mem_map_ptr(uc_, SHOTLINK_M4_TRAP_BASE, SHOTLINK_M4_TRAP_PAGE, UC_PROT_READ | UC_PROT_EXEC,
                         traps_.data()),
          "map traps");
    check(uc_mmio_map(uc_, kRamBase, kRamSize, &Engine::onRead, this, &Engine::onWrite, this), "map ram");
    check(uc_mem_map_ptr(uc_, kScsBase, kScsSize, UC_PROT_READ | UC_PROT_WRITE, scs_.data()), "map scs");
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Engine::onBlock), this, 1, 0),
          "block hook");
    check(uc_context_alloc(uc_, &before_), "context");
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Engine::onCode), this, 1, 0),
          "code hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&Engine::onInvalid), this, 1,
                      0),
          "fault hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(&Engine::onInterrupt), this, 1, 0),
          "exception hook");
    main_ = std::make_unique<Context>();
    main_->name = "main";
    main_->stackLow = interruptStackBottom_;
    main_->stackHigh = interruptStackTop_;
    check(uc_context_alloc(uc_, &main_->registers), "context");
    fastForward_ = cpu.fastForward();
    notLoops_.assign(256, 0);
    current_ = this;
}

Engine::~Engine()
{
    auto release = [](Context &c) {
        if (c.registers != nullptr) {
            uc_context_free(c.registers);
        }
    };
    if (main_) {
        release(*main_);
    }
    for (auto &h : handlers_) {
        release(*h);
    }
    for (auto &t : tasks_) {
        release(t->context);
    }
    if (before_ != nullptr) {
        uc_context_free(before_);
    }
    if (uc_ != nullptr) {
        uc_close(uc_);
    }
    current_ = nullptr;
}

void Engine::main()
{
    current_->runMain();
}

std::vector<std::string> Engine::watchAccesses(const std::vector<std::string> &symbols)
{
    std::vector<std::string> found;
    for (const std::string &name : symbols) {
        const auto sym = elf_.symbol(name);
        if (!sym || sym->size == 0 || sym->address < kRamBase ||
            sym->address - kRamBase > kRamSize - sym->size) {
            continue;
        }
        watched_.emplace_back(sym->address, sym->size);
        found.push_back(name);
    }
    if (watching_) {
        hookAccesses();
    }
    return found;
}

std::vector<VolatileRange> Engine::watchVolatiles(const std::function<bool(const VolatileRange &)> &which)
{
    std::vector<VolatileRange> found;
    for (const VolatileRange &v : elf_.volatiles) {
        if (v.size == 0 || v.address < kRamBase || v.address - kRamBase > kRamSize - v.size || !which(v)) {
            continue;
        }
        watched_.emplace_back(v.address, v.size);
        found.push_back(v);
    }
    if (watching_) {
        hookAccesses();
    }
    return found;
}

// The watched bytes in a map of the RAM, which the engine's RAM (onRead, onWrite) looks up.
void Engine::hookAccesses()
{
    watching_ = true;
    if (watchedBytes_.empty()) {
        watchedBytes_.assign(kRamSize, false);
    }
    for (const auto &[address, size] : watched_) {
        std::fill_n(watchedBytes_.begin() + (address - kRamBase), size, true);
    }
    watched_.clear();
}

// The image's RAM is memory the engine serves (uc_mmio_map), on ram_: Unicorn 2.0.1 sends every
// load and store down its slow path once any memory hook is set, and every store to plain RAM
// down QEMU's path for pages that may hold code (a glib tree allocated and freed each time),
// both dearer than a call here. An access that touches a watched byte is an access point
// (onAccess), taken before a store changes the bytes, as a memory hook would have been called.
std::uint64_t Engine::onRead(uc_struct *uc, std::uint64_t offset, unsigned size, void *self)
{
    auto &e = *static_cast<Engine *>(self);
    const auto at = static_cast<std::uint32_t>(offset);
    const std::size_t n = std::min<std::size_t>({size, sizeof(std::uint64_t), kRamSize - at});
    if (!e.watchedBytes_.empty() && e.touchesWatched(at, n)) {
        onAccess(uc, UC_MEM_READ, kRamBase + at, static_cast<int>(n), 0, self);
    }
    std::uint64_t value = 0;
    std::memcpy(&value, e.ram_.data() + at, n);
    return value;
}

void Engine::onWrite(uc_struct *uc, std::uint64_t offset, unsigned size, std::uint64_t value, void *self)
{
    auto &e = *static_cast<Engine *>(self);
    const auto at = static_cast<std::uint32_t>(offset);
    const std::size_t n = std::min<std::size_t>({size, sizeof value, kRamSize - at});
    if (!e.watchedBytes_.empty() && e.touchesWatched(at, n)) {
        onAccess(uc, UC_MEM_WRITE, kRamBase + at, static_cast<int>(n), static_cast<std::int64_t>(value),
                 self);
    }
    std::memcpy(e.ram_.data() + at, &value, n);
}

bool Engine::touchesWatched(std::uint32_t offset, std::size_t size) const
{
    for (std::size_t i = 0; i < size; ++i) {
        if (watchedBytes_[offset + i]) {
            return true;
        }
    }
    return false;
}

std::optional<std::uint32_t> Engine::imageAddress(const volatile void *host) const
{
    const auto *p = static_cast<const volatile std::uint8_t *>(host);
    const auto *ram = static_cast<const volatile std::uint8_t *>(ram_.data());
    if (p < ram || p >= ram + ram_.size()) {
        return std::nullopt;
    }
    return kRamBase + static_cast<std::uint32_t>(p - ram);
}

std::optional<std::uint32_t> Engine::variable(const std::string &symbol) const
{
    const auto sym = elf_.symbol(symbol);
    if (!sym || sym->address < kRamBase || sym->address + sym->size > kRamBase + kRamSize) {
        return std::nullopt;
    }
    const std::uint8_t *p = ram_.data() + (sym->address - kRamBase);
    switch (sym->size) {
        case 1:
            return p[0];
        case 2:
            return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
        default: {
            std::uint32_t v = 0;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
    }
}

bool Engine::waitsAt(std::uint32_t address, std::uint32_t handle) const
{
    const auto event = events_.find(address);
    const kernel::Cpu::Task *waiting = task(handle);
    return event != events_.end() && waiting != nullptr && event->second->waiter == waiting;
}

const kernel::Cpu::Task *Engine::task(std::uint32_t handle) const
{
    const std::uint32_t index = (handle - kTaskHandles) / kHandleStep;
    if (handle < kTaskHandles || index >= tasks_.size()) {
        return nullptr;
    }
    return tasks_[index]->kernel;
}

std::vector<StackUse> Engine::stacks() const
{
    std::vector<StackUse> out;
    auto measure = [this](std::string name, std::uint32_t bottom, std::uint32_t top) {
        std::uint32_t at = bottom;
        while (at + 4 <= top && load32(at) == kStackPaint) {
            at += 4;
        }
        return StackUse{std::move(name), bottom, top - bottom, top - at};
    };
    out.push_back(measure("interrupt stack", interruptStackBottom_, interruptStackTop_));
    for (const auto &t : tasks_) {
        out.push_back(measure(t->context.name, t->context.stackLow, t->context.stackHigh));
    }
    return out;
}

// ---- registers and memory ----------------------------------------------------------------------

std::uint32_t Engine::reg(int id) const
{
    std::uint32_t value = 0;
    uc_reg_read(uc_, id, &value);
    return value;
}

void Engine::setReg(int id, std::uint32_t value)
{
    uc_reg_write(uc_, id, &value);
}

std::uint32_t Engine::arg(unsigned n) const
{
    static constexpr int kArgs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    if (n < 4) {
        return reg(kArgs[n]);
    }
    return load32(reg(UC_ARM_REG_SP) + 4 * (n - 4));
}

void *Engine::host(std::uint32_t address, std::uint32_t size, bool write, const char *call)
{
    if (address == 0) {
        return nullptr;
    }
    if (address >= kRamBase && size <= kRamSize && address - kRamBase <= kRamSize - size) {
        return ram_.data() + (address - kRamBase);
    }
    if (!write && address < kFlashBase + kFlashSize && size <= kFlashSize - (address - kFlashBase)) {
        return flash_.data() + (address - kFlashBase);
    }
    crash(std::string(call) + " was handed " + std::to_string(size) + " bytes at " + hex(address) +
              ", outside the image's " + (write ? "RAM" : "memory"),
          reg(UC_ARM_REG_LR) & ~1u, address);
}

const char *Engine::string(std::uint32_t address, const char *call)
{
    const char *start = static_cast<const char *>(host(address, 1, false, call));
    if (start == nullptr) {
        return nullptr;
    }
    const bool inRam = address >= kRamBase;
    const char *end = inRam ? reinterpret_cast<const char *>(ram_.data() + kRamSize)
                            : reinterpret_cast<const char *>(flash_.data() + kFlashSize);
    if (std::find(start, end, '\0') == end) {
        crash(
            std::string(call) + " was handed a string at " + hex(address) + " that does not end in the image",
            reg(UC_ARM_REG_LR) & ~1u, address);
    }
    return start;
}

std::uint32_t Engine::load32(std::uint32_t address) const
{
    std::uint32_t value = 0;
    if (address >= kRamBase && address - kRamBase <= kRamSize - 4) {
        std::memcpy(&value, ram_.data() + (address - kRamBase), 4);
    } else if (address < kFlashSize - 4) {
        std::memcpy(&value, flash_.data() + address, 4);
    }
    return value;
}

void Engine::store32(std::uint32_t address, std::uint32_t value)
{
    std::memcpy(host(address, 4, true, "the board"), &value, 4);
}

void Engine::store8(std::uint32_t address, std::uint8_t value)
{
    *static_cast<std::uint8_t *>(host(address, 1, true, "the board")) = value;
}

void Engine::paint(std::uint32_t bottom, std::uint32_t size)
{
    for (std::uint32_t at = bottom; at + 4 <= bottom + size; at += 4) {
        store32(at, kStackPaint);
    }
}

// ---- hooks (inside the emulation: they only record and stop) ------------------------------------

void Engine::onBlock(uc_struct *, std::uint64_t address, std::uint32_t size, void *self)
{
    auto &e = *static_cast<Engine *>(self);
    if (e.accessed_ || e.stopping_) {
        // Stopped at its first instruction (for an access's point, or for what a call served in
        // place left pending): charged when it runs.
        return;
    }
    std::int64_t cycles = 0;
    std::uint32_t instructions = 0;
    bool conditional = false;
    const auto at = static_cast<std::uint32_t>(address);
    if (at < kFlashBase + kFlashSize) {
        Block &b = e.blocks_[(at - kFlashBase) / 2];
        if (b.size != size) {
            const BlockCycles c = blockCycles(e.flash_.data() + (at - kFlashBase),
                                              std::min<std::size_t>(size, kFlashSize - (at - kFlashBase)));
            b = Block{size, static_cast<std::uint16_t>(c.cycles), static_cast<std::uint16_t>(c.instructions),
                      c.conditional};
        }
        cycles = b.cycles;
        instructions = b.instructions;
        conditional = b.conditional;
    }
    if (e.lastConditional_ && at == e.lastEnd_) {
        cycles -= kTakenBranch;  // the branch that ended the block before fell through
    }
    if (e.pending_ > 0 && e.pending_ + cycles > e.budget_) {
        // Something falls due within this block: the code stops before it. (Unicorn 2.0.1 stops
        // late when asked from a block hook, and skips every hook on the way; from a code hook it
        // stops at once.)
        e.stopping_ = true;
        return;
    }
    if (e.fastForward_ && at < kFlashBase + kFlashSize) {
        e.loopBlock(at, size, cycles);
    }
    e.pending_ += cycles;
    e.stats_.instructions += instructions;
    e.lastEnd_ = at + size;
    e.lastConditional_ = conditional;
}

void Engine::onCode(uc_struct *uc, std::uint64_t address, std::uint32_t, void *self)
{
    auto &e = *static_cast<Engine *>(self);
    if (e.stopping_) {
        e.stopping_ = false;
        uc_emu_stop(uc);
        return;
    }
    if (e.careful_) {
        e.keepBefore();  // the next point is chosen: what an access's point goes back to
    }
    if (e.replays_ != 0 && e.owner_ != nullptr && e.owner_->replayPc != 0 && e.owner_->replayPc != address) {
        e.owner_->replayPc = 0;  // past the instruction whose point was taken before it
        --e.replays_;
    }
    if (address < SHOTLINK_M4_TRAP_BASE || address >= SHOTLINK_M4_TRAP_BASE + SHOTLINK_M4_TRAP_PAGE) {
        return;
    }
    const auto offset = static_cast<std::uint32_t>(address) - SHOTLINK_M4_TRAP_BASE;
    e.trap_ = offset % kTrapStub == 0 && offset / kTrapStub < kTraps ? static_cast<int>(offset / kTrapStub)
                                                                     : kTraps;
    if (e.serveInPlace(e.trap_)) {
        e.trap_ = -1;
        return;  // served: the stub's bx lr returns to the caller
    }
    uc_emu_stop(uc);
}

bool Engine::onInvalid(uc_struct *uc, int type, std::uint64_t address, int size, std::int64_t, void *self)
{
    auto &e = *static_cast<Engine *>(self);
    const char *what = "an access";
    switch (type) {
        case UC_MEM_READ_UNMAPPED:
            what = "a read of unmapped memory";
            break;
        case UC_MEM_WRITE_UNMAPPED:
            what = "a write to unmapped memory";
            break;
        case UC_MEM_FETCH_UNMAPPED:
            what = "an instruction fetch from unmapped memory";
            break;
        case UC_MEM_WRITE_PROT:
            what = "a write to flash";
            break;
        case UC_MEM_FETCH_PROT:
            what = "an instruction fetch from RAM";
            break;
        default:
            break;
    }
    std::uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    e.fault_ = std::make_unique<Fault>(Fault{std::string(what) + " (" + std::to_string(size) + " bytes)", pc,
                                             static_cast<std::uint32_t>(address)});
    return false;
}

void Engine::onInterrupt(uc_struct *uc, std::uint32_t number, void *self)
{
    auto &e = *static_cast<Engine *>(self);
    std::uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    if (!e.fault_) {
        static constexpr const char *kExceptions[] = {"exception",           "an undefined instruction",
                                                      "a supervisor call",   "a prefetch abort",
                                                      "a data abort",        "an interrupt",
                                                      "a fast interrupt",    "a breakpoint",
                                                      "an exception return", "an exception"};
        const char *what = number < std::size(kExceptions) ? kExceptions[number] : "an exception";
        e.fault_ = std::make_unique<Fault>(Fault{what, pc, std::nullopt});
    }
    uc_emu_stop(uc);
}

// An access of a watched variable, as the instruction makes it. A point nothing can happen at is
// counted here (quietAccess). Otherwise Unicorn cannot stop before the access (a stop asked here
// lands late, or before a store that then runs again), so the code stops before the next
// instruction (onCode) and the point is taken in run: there, when something happens just after
// the access (an event falls due, an interrupt is pending); and when the point is chosen
// (careful_), before it, the instruction taken back (rollBack), as the host engine takes every
// point. Several accesses of one instruction (ldm, strd) are one point.
void Engine::onAccess(uc_struct *, int type, std::uint64_t address, int size, std::int64_t, void *self)
{
    auto &e = *static_cast<Engine *>(self);
    const auto at = static_cast<std::uint32_t>(address);
    bool watched = false;
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(size) && !watched; ++i) {
        const std::uint32_t offset = at + i - kRamBase;
        watched = offset < kRamSize && e.watchedBytes_[offset];
    }
    if (!watched) {
        return;
    }
    if (e.owner_ != nullptr && e.owner_->replayPc != 0) {
        return;  // the instruction whose point was taken before it, made now
    }
    if (!e.accessed_ && !e.careful_ && e.quietAccess()) {
        return;  // counted where it stands
    }
    if (!e.accessed_) {
        e.accessed_ = true;
        e.accessAddress_ = at;
        e.stopping_ = true;
        e.rollback_ = e.careful_;
    }
    if (e.careful_ && type == UC_MEM_WRITE && at >= kRamBase && at - kRamBase <= kRamSize - 8 && size <= 8) {
        // Not yet written: its bytes as they were, for rollBack.
        Undo undo{at, static_cast<std::uint32_t>(size), {}};
        std::memcpy(undo.bytes, e.ram_.data() + (at - kRamBase), static_cast<std::size_t>(size));
        e.undo_.push_back(undo);
    }
}

// Most access points have nothing due, chosen, pending or watched: they are counted without
// leaving the code (the delay loops' counters then stay the fast-forward's to jump). When the
// point after this one is chosen, the code keeps its registers from here on (careful_).
bool Engine::quietAccess()
{
    const auto codeNanos =
        static_cast<costs::Nanos>(pending_ > 0 ? pending_ : 0) * costs::kSecond / costs::kCpuClockHz;
    if (!cpu_.quietFor(codeNanos + 1)) {
        return false;
    }
    cpu_.quietAccess();
    ++stats_.accessPoints;
    careful_ = cpu_.chosenAt(cpu_.points() + 1);
    return true;
}

void Engine::keepBefore()
{
    uc_context_save(uc_, before_);
    undo_.clear();
}

// The point of an access that is chosen (a raise, a cut, the explorer's hook) lands before the
// access, as on the host engine: the instruction that made it is taken back (its registers as
// they were before it, the watched bytes it wrote as they were) and runs again after the point,
// its accesses making no point then. Returns the instruction's address.
std::uint32_t Engine::rollBack()
{
    rollback_ = false;
    uc_context_restore(uc_, before_);
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
        std::memcpy(ram_.data() + (it->address - kRamBase), it->bytes, it->size);
    }
    undo_.clear();
    return reg(UC_ARM_REG_PC) & ~1u;
}

// ---- fast-forward of the delay loops (loops.hpp) ---------------------------------------------------

void Engine::loopSnapshot(int slot)
{
    static constexpr int kRegs[kLoopRegisters] = {
        UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
        UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
        UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
    LoopRegisters &r = watch_.regs[slot];
    void *values[kLoopRegisters];
    for (std::size_t i = 0; i < kLoopRegisters; ++i) {
        values[i] = &r[i];
    }
    uc_reg_read_batch(uc_, const_cast<int *>(kRegs), values, static_cast<int>(kLoopRegisters));
    r[kLoopRegisters - 1] &= 0xF8000000u;  // the flags; the rest of the xPSR is the same
    watch_.cycles[slot] = stats_.cycles + static_cast<std::uint64_t>(pending_);
    watch_.instructions[slot] = stats_.instructions;
    watch_.points[slot] = stats_.accessPoints;
    watch_.values[slot] = watch_.counter ? loopCounterValue(r) : 0;
}

std::uint32_t Engine::loopCounterValue(const LoopRegisters &registers) const
{
    const LoopCounter &c = *watch_.counter;
    const std::uint32_t address = registers[c.base] + static_cast<std::uint32_t>(c.offset);
    if (address < kRamBase || address - kRamBase > kRamSize - c.size) {
        return 0;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, ram_.data() + (address - kRamBase), c.size);
    return value;
}

// Ends the watch of a loop, keeping its buffers. A watch that calls or interrupts keep ending
// before it saw a count (a loop that polls the board) gives its head up after a few runs.
void Engine::resetWatch(bool abandoned)
{
    if (abandoned && watch_.head != 0 && !watch_.counted && ++abandons_[watch_.head] > 16) {
        notLoops_[(watch_.head >> 1) % notLoops_.size()] = watch_.head;
    }
    watch_.head = 0;
    watch_.recording = false;
    watch_.counted = false;
    watch_.ending = false;
    watch_.arrivals = 0;
    watch_.next = 0;
    watch_.blocks.clear();
    watch_.counter.reset();
}

void Engine::loopBlock(std::uint32_t at, std::uint32_t size, std::int64_t cycles)
{
    const std::uint32_t before = lastStart_;
    lastStart_ = at;
    if (watch_.head == 0) {
        if (at >= before || notLoops_[(at >> 1) % notLoops_.size()] == at) {
            return;  // straight code, or a jump back to no count
        }
        watch_.head = at;
        watch_.recording = true;
        watch_.blocks.clear();
        watch_.blocks.emplace_back(at, size);
        loopSnapshot(0);
        watch_.arrivals = 0;
        return;
    }
    if (at == watch_.head) {
        loopArrive(cycles);
        return;
    }
    if (watch_.recording) {
        watch_.blocks.emplace_back(at, size);
        if (watch_.blocks.size() > 8) {
            notLoops_[(watch_.head >> 1) % notLoops_.size()] = watch_.head;
            resetWatch(false);
        }
        return;
    }
    if (watch_.next < watch_.blocks.size() && watch_.blocks[watch_.next].first == at) {
        ++watch_.next;
        return;
    }
    loopLeft();
}

void Engine::loopLeft()
{
    if (watch_.counter && watch_.counted) {
        const std::uint32_t value = loopCounterValue(watch_.regs[1]);
        auto [trip, fresh] = trips_.try_emplace(watch_.head, Trip{value, false});
        if (!fresh && trip->second.exitValue != value) {
            trip->second.conflicting = true;  // two ends seen: never jumped
        }
    }
    resetWatch(false);
}

void Engine::loopArrive(std::int64_t cycles)
{
    const auto giveUp = [this] {
        notLoops_[(watch_.head >> 1) % notLoops_.size()] = watch_.head;
        resetWatch(false);
    };
    if (watch_.recording) {
        watch_.recording = false;
        auto &known = analysed_[watch_.head];
        if (known.first != watch_.blocks) {
            known = {watch_.blocks, loopCounter(flash_.data(), flash_.size(), watch_.blocks)};
        }
        watch_.counter = known.second;
        if (!watch_.counter) {
            giveUp();
            return;
        }
        watch_.arrivals = 1;
        loopSnapshot(1);
        watch_.values[0] = 0;
        watch_.next = 1;
        return;
    }
    if (watch_.next != watch_.blocks.size()) {
        loopLeft();
        return;
    }
    watch_.next = 1;
    loopSnapshot(2);
    const LoopRegisters &a = watch_.regs[0];
    const LoopRegisters &b = watch_.regs[1];
    const LoopRegisters &c = watch_.regs[2];
    const std::uint64_t period = watch_.cycles[2] - watch_.cycles[1];
    bool affine = watch_.arrivals >= 2 && period == watch_.cycles[1] - watch_.cycles[0] && period != 0;
    for (std::size_t i = 0; i < kLoopRegisters && affine; ++i) {
        affine = c[i] - b[i] == b[i] - a[i];
    }
    const LoopCounter &counter = *watch_.counter;
    const std::uint32_t mask = counter.size == 4 ? ~0u : (1u << (8 * counter.size)) - 1;
    const bool counts = ((watch_.values[2] - watch_.values[1]) & mask) == mask &&
                        c[counter.base] == b[counter.base] && c[kLoopRegisters - 1] == b[kLoopRegisters - 1];
    if (watch_.arrivals >= 2 && (!affine || !counts)) {
        if (!watch_.counted) {
            // Not (yet) seen to count: perhaps the last steps of one whose watch began late
            // (after an interrupt). Tried again on the next run of the loop.
            resetWatch(false);
            return;
        }
        watch_.ending = true;  // the last iterations of a count (its test turning): stepped
    } else if (watch_.arrivals >= 2) {
        watch_.counted = true;
    }
    const auto trip = trips_.find(watch_.head);
    if (watch_.arrivals >= 2 && !watch_.ending && trip != trips_.end() && !trip->second.conflicting) {
        const std::uint32_t left = (watch_.values[2] - trip->second.exitValue) & mask;
        const std::int64_t room = budget_ - pending_ - cycles;
        const std::uint64_t byTime = room > 0 ? static_cast<std::uint64_t>(room) / period : 0;
        std::uint64_t k = std::min<std::uint64_t>(left > 2 ? left - 2 : 0, byTime > 1 ? byTime - 1 : 0);
        // Its accesses' points, as stepping it would number them: none up to the next chosen one.
        const std::uint64_t points = watch_.points[2] - watch_.points[1];
        if (points != 0 && k != 0) {
            const std::uint64_t byPoints = cpu_.pointRoom() / points;
            k = std::min<std::uint64_t>(k, byPoints > 1 ? byPoints - 1 : 0);
        }
        if (k > 0) {
            static constexpr int kRegs[kLoopRegisters - 1] = {
                UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
            const auto times = static_cast<std::uint32_t>(k);
            for (std::size_t i = 0; i + 1 < kLoopRegisters; ++i) {
                if (c[i] != b[i]) {
                    setReg(kRegs[i], c[i] + times * (c[i] - b[i]));
                }
            }
            const std::uint32_t address = c[counter.base] + static_cast<std::uint32_t>(counter.offset);
            const std::uint32_t value = (watch_.values[2] - times) & mask;
            std::memcpy(ram_.data() + (address - kRamBase), &value, counter.size);
            pending_ += static_cast<std::int64_t>(k * period);
            stats_.instructions += k * (watch_.instructions[2] - watch_.instructions[1]);
            stats_.skippedIterations += k;
            stats_.accessPoints += k * points;
            cpu_.skipped(k);
            cpu_.skipPoints(k * points);
            loopSnapshot(2);
        }
    }
    watch_.regs[0] = watch_.regs[1];
    watch_.regs[1] = watch_.regs[2];
    watch_.cycles[0] = watch_.cycles[1];
    watch_.cycles[1] = watch_.cycles[2];
    watch_.instructions[0] = watch_.instructions[1];
    watch_.instructions[1] = watch_.instructions[2];
    watch_.points[0] = watch_.points[1];
    watch_.points[1] = watch_.points[2];
    watch_.values[0] = watch_.values[1];
    watch_.values[1] = watch_.values[2];
    watch_.arrivals = 2;
}

// ---- running code --------------------------------------------------------------------------------

void Engine::claim(Context &context)
{
    if (owner_ == &context) {
        return;
    }
    resetWatch(true);  // another context's code: no iteration of the loop under watch
    if (owner_ != nullptr) {
        uc_context_save(uc_, owner_->registers);
        owner_->saved = true;
    }
    if (context.saved) {
        uc_context_restore(uc_, context.registers);
    }
    owner_ = &context;
}

void Engine::charge()
{
    // Less than nothing to charge: the run before ended on a conditional branch, charged as
    // taken; it fell through, and the block after it, where this run began, took the difference
    // off (onBlock). When an access point stopped the code inside that block and its rest came off
    // too, the count is below zero. It is carried into the next charge: as a count of cycles it
    // would be a leap of the clock to the end of the run.
    if (pending_ <= 0) {
        if (cpu_.deferredWork()) {
            cpu_.elapse(0);  // what a call served in place made pending
        }
        return;
    }
    // 48 MHz: 125/6 ns a cycle, the remainders carried so that the sum is exact.
    const std::uint64_t before = chargedNanosCycles_;
    chargedNanosCycles_ += static_cast<std::uint64_t>(pending_);
    stats_.cycles += static_cast<std::uint64_t>(pending_);
    pending_ = 0;
    const costs::Nanos nanos = chargedNanosCycles_ * costs::kSecond / costs::kCpuClockHz -
                               before * costs::kSecond / costs::kCpuClockHz;
    cpu_.elapse(nanos);
}

// A platform call served where the code stands, inside the emulation, when it is a call that
// cannot block or end the run, costs little, and nothing can fall due, be chosen or cut while
// it runs (Cpu::quietFor): most of the firmware's calls (GPIO, the interrupt mask, one SPI
// byte). The kernel defers meanwhile; what the call made pending (an interrupt, a task made
// ready) is delivered before the caller's next instruction, as the call's point would have.
bool Engine::serveInPlace(int trap)
{
    constexpr costs::Nanos kQuiet = 2 * costs::kMilli;  // above the cost of any call below
    switch (trap) {
        case trap_Hwi_disable:
        case trap_Hwi_restore:
        case trap_GPIO_read:
        case trap_GPIO_write:
        case trap_GPIO_toggle:
        case trap_GPIO_clearInt:
        case trap_Seconds_get:
        case trap_Watchdog_clear:
        case trap_shotlink_time:
            break;
        case trap_SPI_transfer: {
            const std::uint32_t t = arg(1);
            if (t < kRamBase || t - kRamBase > kRamSize - 20 ||
                load32(t + SHOTLINK_M4_SPI_TRANSACTION_COUNT) > 16) {
                return false;
            }
            break;
        }
        default:
            return false;
    }
    const auto codeNanos =
        static_cast<costs::Nanos>(pending_ > 0 ? pending_ : 0) * costs::kSecond / costs::kCpuClockHz;
    if (owner_ == nullptr || !cpu_.quietFor(codeNanos + kQuiet)) {
        return false;
    }
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    if (owner_->stackHigh != 0 && (sp < owner_->stackLow || sp > owner_->stackHigh)) {
        return false;  // a stack overflow: the run loop ends the power-up, outside the emulation
    }
    cpu_.defer(true);
    charge();
    ++stats_.traps;
    resetWatch(true);
    serve(*owner_, trap);
    cpu_.defer(false);
    careful_ = watching_ && cpu_.chosenAt(cpu_.points() + 1);  // the call's own point was not
    if (cpu_.deferredWork()) {
        stopping_ = true;  // the caller's next instruction stops the code: delivered there
    }
    const costs::Nanos now = cpu_.now();
    const costs::Nanos stop = cpu_.nextStop();
    budget_ = static_cast<std::int64_t>(std::min<costs::Nanos>(stop > now ? stop - now : 0, costs::kSecond) *
                                        costs::kCpuClockHz / costs::kSecond);
    lastConditional_ = false;
    return true;
}

void Engine::checkStack(const Context &context, std::uint32_t pc)
{
    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    if (context.stackHigh != 0 && (sp < context.stackLow || sp > context.stackHigh)) {
        crash("a stack overflow: the stack pointer left the " + context.name + "'s stack [" +
                  hex(context.stackLow) + ", " + hex(context.stackHigh) + ")",
              pc, sp);
    }
}

// The frames on the way here are left for good (Cpu::end switches away): every string they hold
// is moved from by now, so that none is left holding memory.
void Engine::crash(std::string what, std::uint32_t pc, std::optional<std::uint32_t> address)
{
    std::string message = "the image crashed: " + std::move(what);
    message += " at pc ";
    message += elf_.nameOf(pc);
    if (address) {
        message += ", address ";
        message += hex(*address);
    }
    cpu_.end(kernel::EndReason::crashed, std::move(message));
}

void Engine::run(Context &context, std::uint32_t pc)
{
    for (;;) {
        claim(context);
        checkStack(context, pc);
        const costs::Nanos now = cpu_.now();
        const costs::Nanos stop = cpu_.nextStop();
        const costs::Nanos room = stop > now ? stop - now : 0;
        budget_ = static_cast<std::int64_t>(std::min<costs::Nanos>(room, costs::kSecond) *
                                            costs::kCpuClockHz / costs::kSecond);
        trap_ = -1;
        careful_ = watching_ && cpu_.chosenAt(cpu_.points() + 1);
        const uc_err err = uc_emu_start(uc_, pc | 1u, 0, 0, 0);
        std::uint32_t at = reg(UC_ARM_REG_PC);
        if (fault_ || err != UC_ERR_OK) {
            charge();
            Fault fault =
                fault_ ? std::move(*fault_)
                       : Fault{err == UC_ERR_INSN_INVALID ? "an undefined instruction" : uc_strerror(err), at,
                               std::nullopt};
            fault_.reset();
            crash(std::move(fault.what), fault.pc, fault.address);
        }
        const int trap = trap_;
        const bool rolledBack = rollback_ && accessed_;
        if (rolledBack) {
            at = rollBack();
        }
        rollback_ = false;
        if (accessed_ && at >= kFlashBase && at < lastEnd_ && lastEnd_ <= kFlashBase + kFlashSize) {
            // Stopped inside a block charged whole: its rest is charged again as it runs.
            const BlockCycles rest = blockCycles(flash_.data() + (at - kFlashBase), lastEnd_ - at);
            pending_ -= rest.cycles;
            stats_.instructions -= rest.instructions;
        }
        charge();
        claim(context);
        if (accessed_) {
            accessed_ = false;
            stopping_ = false;
            ++stats_.accessPoints;
            resetWatch(false);
            cpu_.engineAccess(ram_.data() + (accessAddress_ - kRamBase));
            claim(context);
            if (rolledBack) {
                context.replayPc = at;
                ++replays_;
            }
        }
        if (trap < 0) {
            pc = at;
            continue;
        }
        ++stats_.traps;
        resetWatch(true);  // a call: the code under way does more than count
        const std::uint32_t back = reg(UC_ARM_REG_LR);
        if (trap == trap_shotlink_returned || trap == trap_shotlink_main_returned) {
            return;
        }
        if (trap == kTraps) {
            crash("a jump into the trap page between its calls", at, at);
        }
        serve(context, trap);
        pc = back & ~1u;
    }
}

void Engine::runMain()
{
    paint(interruptStackBottom_, interruptStackTop_ - interruptStackBottom_);
    std::uint32_t reset = 0;
    std::memcpy(&reset, flash_.data() + 4, sizeof reset);
    claim(*main_);
    setReg(UC_ARM_REG_SP, interruptStackTop_);
    setReg(UC_ARM_REG_LR, trapAddress(trap_shotlink_main_returned) | 1u);
    // The power-up's clock starts at main, as on the host engine: the C runtime's start-up
    // (.data, .bss, the FPU) runs first and takes no time of the run.
    const auto entry = elf_.symbol("main");
    if (entry) {
        budget_ = std::numeric_limits<std::int64_t>::max();
        const uc_err err = uc_emu_start(uc_, reset | 1u, entry->address, 0, 0);
        if (fault_ || err != UC_ERR_OK) {
            Fault fault =
                fault_ ? std::move(*fault_) : Fault{uc_strerror(err), reg(UC_ARM_REG_PC), std::nullopt};
            fault_.reset();
            crash(std::move(fault.what), fault.pc, fault.address);
        }
        stats_.cycles += static_cast<std::uint64_t>(pending_);
        pending_ = 0;
        lastConditional_ = false;
        reset = reg(UC_ARM_REG_PC);
    }
    hookAccesses();  // the start-up's writes of .data and .bss are no points
    run(*main_, reset & ~1u);
}

// The kernel starts a task with the image's arguments; the task is the one it runs.
void Engine::taskEntry(std::uintptr_t, std::uintptr_t)
{
    Engine &e = *current_;
    const kernel::Cpu::Task *running = e.cpu_.currentTask();
    for (std::size_t i = 0; i < e.tasks_.size(); ++i) {
        if (e.tasks_[i]->kernel == running) {
            e.runTask(i);
            return;
        }
    }
}

void Engine::runTask(std::size_t index)
{
    Task &t = *tasks_[index];
    claim(t.context);
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
        setReg(r, 0);
    }
    setReg(UC_ARM_REG_R0, t.arg0);
    setReg(UC_ARM_REG_R1, t.arg1);
    setReg(UC_ARM_REG_SP, t.context.stackHigh);
    setReg(UC_ARM_REG_LR, trapAddress(trap_shotlink_returned) | 1u);
    run(t.context, t.entry & ~1u);
}

void Engine::runHandler(std::uint32_t function, std::uint32_t arg0, std::uint32_t arg1)
{
    ++stats_.interrupts;
    Context *interrupted = owner_;
    std::uint32_t sp = interruptStackTop_;
    if (interrupted != nullptr) {
        // The exception frame on the interrupted code's stack: r0-r3, r12, lr, pc, xPSR, and
        // with a floating-point context s0-s15, FPSCR and a reserved word.
        static constexpr int kFrame[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                         UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
        const bool fp = (reg(UC_ARM_REG_CONTROL) & 0x4u) != 0;
        const std::uint32_t words = fp ? 26 : 8;
        std::uint32_t frame = (reg(UC_ARM_REG_SP) - 4 * words) & ~7u;
        if (frame >= interrupted->stackLow) {
            for (std::size_t i = 0; i < std::size(kFrame); ++i) {
                store32(frame + 4 * static_cast<std::uint32_t>(i), reg(kFrame[i]));
            }
        }
        if (depth_ > 0) {
            sp = frame;  // a nested handler runs on below the one it interrupted
        }
    }
    if (static_cast<std::size_t>(depth_) >= handlers_.size()) {
        auto c = std::make_unique<Context>();
        c->name = "interrupt stack";
        c->stackLow = interruptStackBottom_;
        c->stackHigh = interruptStackTop_;
        check(uc_context_alloc(uc_, &c->registers), "context");
        handlers_.push_back(std::move(c));
    }
    Context &handler = *handlers_[static_cast<std::size_t>(depth_)];
    ++depth_;
    claim(handler);
    handler.saved = false;
    pending_ += kExceptionEntry;
    setReg(UC_ARM_REG_SP, sp);
    setReg(UC_ARM_REG_R0, arg0);
    setReg(UC_ARM_REG_R1, arg1);
    setReg(UC_ARM_REG_LR, trapAddress(trap_shotlink_returned) | 1u);
    run(handler, function & ~1u);
    pending_ += kExceptionReturn;
    --depth_;
    owner_ = nullptr;  // the handler's registers are spent; the interrupted code's come back
    if (interrupted != nullptr) {
        claim(*interrupted);
    }
}

// ---- the traps -----------------------------------------------------------------------------------

void Engine::gpioCallback(unsigned index)
{
    Engine &e = *current_;
    if (index < e.gpioCallbacks_.size() && e.gpioCallbacks_[index] != 0) {
        e.runHandler(e.gpioCallbacks_[index], index, 0);
    }
}

void Engine::watchdogCallback(std::uintptr_t handle)
{
    Engine &e = *current_;
    for (std::size_t i = 0; i < e.watchdogs_.size(); ++i) {
        if (reinterpret_cast<std::uintptr_t>(e.watchdogs_[i]) == handle && e.watchdogCallbacks_[i] != 0) {
            e.runHandler(e.watchdogCallbacks_[i],
                         kWatchdogHandles + kHandleStep * static_cast<std::uint32_t>(i), 0);
            return;
        }
    }
}

std::uint32_t Engine::taskCreate()
{
    const std::uint32_t entry = arg(0);
    const std::uint32_t params = arg(1);
    const std::uint32_t block = arg(2);
    Task_Params p{};
    p.priority = 1;
    p.stackSize = 1024;  // the kernel's defaults (Task_Params_init)
    std::uint32_t arg0 = 0;
    std::uint32_t arg1 = 0;
    std::uint32_t stack = 0;
    if (params != 0) {
        host(params, 24, false, "Task_create");
        arg0 = load32(params + SHOTLINK_M4_TASK_PARAMS_ARG0);
        arg1 = load32(params + SHOTLINK_M4_TASK_PARAMS_ARG1);
        p.priority = static_cast<Int>(load32(params + SHOTLINK_M4_TASK_PARAMS_PRIORITY));
        stack = load32(params + SHOTLINK_M4_TASK_PARAMS_STACK);
        p.stackSize = load32(params + SHOTLINK_M4_TASK_PARAMS_STACK_SIZE);
    }
    auto t = std::make_unique<Task>();
    t->entry = entry;
    t->arg0 = arg0;
    t->arg1 = arg1;
    t->context.name = elf_.nameOf(entry & ~1u);
    t->context.name = t->context.name.substr(0, t->context.name.find('+'));
    Error_Block *eb = block != 0 ? &xdc_runtime_Error_IgnoreBlock : nullptr;
    std::uint32_t span = static_cast<std::uint32_t>(p.stackSize);  // the bytes of its stack
    if (stack == 0) {
        // No stack given: the kernel takes one from its heap, as TI-RTOS does, and the board is
        // asked as for any task, with no stack, as the host compile asks it (it journals the call
        // so and decides). The heap is the RAM the image leaves free above its objects,
        // handed out upward and never given back (no task is deleted). Only a heap too small for
        // the stack fails here, as the kernel's allocation would: null, or without an error block
        // the kernel's abort.
        std::uint32_t heap = interruptStackTop_;  // above the interrupt stack and every object
        for (const auto &[name, sym] : elf_.symbols) {
            if (sym.address >= kRamBase && sym.address - kRamBase < kRamSize) {
                heap = std::max(heap, sym.address + sym.size);
            }
        }
        std::uint32_t next = (heap + 7u) & ~7u;
        for (const auto &other : tasks_) {
            if (other->context.stackLow >= heap) {
                next = std::max(next, other->context.stackHigh);
            }
        }
        const std::uint32_t size = (static_cast<std::uint32_t>(p.stackSize) + 7u) & ~7u;
        if (next < kRamBase || p.stackSize > kRamSize || next > kRamBase + kRamSize - size) {
            if (eb == nullptr) {
                System_abort("Task_create failed\n");
            }
            return 0;
        }
        stack = next;
        span = size;
        p.stack = nullptr;
    } else {
        host(stack, static_cast<std::uint32_t>(p.stackSize), true, "Task_create");
        p.stack = ram_.data() + (stack - kRamBase);
    }
    p.arg0 = arg0;
    p.arg1 = arg1;
    Task_Handle handle = Task_create(&Engine::taskEntry, &p, eb);
    if (handle == nullptr) {
        return 0;
    }
    t->context.stackLow = stack;
    t->context.stackHigh = (stack + span) & ~7u;
    check(uc_context_alloc(uc_, &t->context.registers), "context");
    t->kernel = reinterpret_cast<kernel::Cpu::Task *>(handle);
    paint(stack, span);
    tasks_.push_back(std::move(t));
    return kTaskHandles + kHandleStep * static_cast<std::uint32_t>(tasks_.size() - 1);
}

std::uint32_t Engine::eventCall(int trap)
{
    const std::uint32_t address = arg(0);
    const char *call = kTrapNames[trap];
    host(address, SHOTLINK_M4_EVENT_SIZE, true, call);
    auto &shadow = events_[address];
    if (!shadow) {
        shadow = std::make_unique<Event_Struct>();  // never constructed: the kernel says so
    }
    Event_Struct *event = shadow.get();
    std::uint32_t result = 0;
    switch (trap) {
        case trap_Event_construct:
            Event_construct(event, nullptr);
            break;
        case trap_Event_pend:
            result = Event_pend(event, arg(1), arg(2), arg(3));
            break;
        default:
            Event_post(event, arg(1));
            break;
    }
    // What the firmware's object holds, at the image's layout.
    std::uint32_t waiter = 0;
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
        if (tasks_[i]->kernel == event->waiter) {
            waiter = kTaskHandles + kHandleStep * static_cast<std::uint32_t>(i);
        }
    }
    store32(address + SHOTLINK_M4_EVENT_POSTED, event->posted);
    store32(address + SHOTLINK_M4_EVENT_CONSTRUCTED, event->constructed);
    store32(address + SHOTLINK_M4_EVENT_WAITER, waiter);
    store32(address + SHOTLINK_M4_EVENT_AND_MASK, event->andMask);
    store32(address + SHOTLINK_M4_EVENT_OR_MASK, event->orMask);
    return result;
}

std::uint32_t Engine::spiCall(int trap)
{
    const std::uint32_t a0 = arg(0);
    auto handleOf = [this](std::uint32_t value) -> std::size_t {
        const std::uint32_t index = (value - kSpiHandles) / kHandleStep;
        return value >= kSpiHandles && index < spi_.size() ? index : spi_.size();
    };
    switch (trap) {
        case trap_SPI_init:
            SPI_init();
            return 0;
        case trap_SPI_Params_init:
        case trap_SPI_open: {
            const std::uint32_t address = trap == trap_SPI_open ? arg(1) : a0;
            SPI_Params p{};
            if (trap == trap_SPI_Params_init) {
                host(address, 32, true, "SPI_Params_init");
                SPI_Params_init(&p);
                store8(address + SHOTLINK_M4_SPI_PARAMS_TRANSFER_MODE,
                       static_cast<std::uint8_t>(p.transferMode));
                store32(address + SHOTLINK_M4_SPI_PARAMS_TRANSFER_TIMEOUT, p.transferTimeout);
                store32(address + SHOTLINK_M4_SPI_PARAMS_CALLBACK, 0);
                store8(address + SHOTLINK_M4_SPI_PARAMS_MODE, static_cast<std::uint8_t>(p.mode));
                store32(address + SHOTLINK_M4_SPI_PARAMS_BIT_RATE, p.bitRate);
                store32(address + SHOTLINK_M4_SPI_PARAMS_DATA_SIZE, p.dataSize);
                store8(address + SHOTLINK_M4_SPI_PARAMS_FRAME_FORMAT,
                       static_cast<std::uint8_t>(p.frameFormat));
                store32(address + SHOTLINK_M4_SPI_PARAMS_CUSTOM, 0);
                return 0;
            }
            SPI_Params *given = nullptr;
            if (address != 0) {
                const auto *b = static_cast<const std::uint8_t *>(host(address, 32, false, "SPI_open"));
                p.transferMode = static_cast<SPI_TransferMode>(b[SHOTLINK_M4_SPI_PARAMS_TRANSFER_MODE]);
                p.transferTimeout = load32(address + SHOTLINK_M4_SPI_PARAMS_TRANSFER_TIMEOUT);
                p.transferCallbackFxn = nullptr;  // the firmware's transfers block
                p.mode = static_cast<SPI_Mode>(b[SHOTLINK_M4_SPI_PARAMS_MODE]);
                p.bitRate = load32(address + SHOTLINK_M4_SPI_PARAMS_BIT_RATE);
                p.dataSize = load32(address + SHOTLINK_M4_SPI_PARAMS_DATA_SIZE);
                p.frameFormat = static_cast<SPI_FrameFormat>(b[SHOTLINK_M4_SPI_PARAMS_FRAME_FORMAT]);
                p.custom = nullptr;
                given = &p;
            }
            SPI_Handle h = SPI_open(a0, given);
            if (h == nullptr) {
                return 0;
            }
            const auto found = std::find(spi_.begin(), spi_.end(), static_cast<void *>(h));
            const std::size_t index = static_cast<std::size_t>(found - spi_.begin());
            const std::uint32_t size = given != nullptr ? given->dataSize : 8;
            if (found == spi_.end()) {
                spi_.push_back(h);
                spiFrameBytes_.push_back(size <= 8 ? 1 : size <= 16 ? 2 : 4);
            } else {
                spiFrameBytes_[index] = size <= 8 ? 1 : size <= 16 ? 2 : 4;
            }
            return kSpiHandles + kHandleStep * static_cast<std::uint32_t>(index);
        }
        case trap_SPI_transfer: {
            const std::size_t index = handleOf(a0);
            const std::uint32_t address = arg(1);
            SPI_Handle h = index < spi_.size() ? static_cast<SPI_Handle>(spi_[index]) : nullptr;
            if (address == 0) {
                return SPI_transfer(h, nullptr) ? 1 : 0;
            }
            host(address, 20, true, "SPI_transfer");
            SPI_Transaction t{};
            t.count = load32(address + SHOTLINK_M4_SPI_TRANSACTION_COUNT);
            const std::uint32_t bytes =
                static_cast<std::uint32_t>(t.count) * (index < spi_.size() ? spiFrameBytes_[index] : 1);
            t.txBuf = host(load32(address + SHOTLINK_M4_SPI_TRANSACTION_TX), bytes, false, "SPI_transfer");
            t.rxBuf = host(load32(address + SHOTLINK_M4_SPI_TRANSACTION_RX), bytes, true, "SPI_transfer");
            t.arg = nullptr;
            t.status = static_cast<SPI_Status>(*static_cast<std::uint8_t *>(
                host(address + SHOTLINK_M4_SPI_TRANSACTION_STATUS, 1, true, "SPI_transfer")));
            const bool ok = SPI_transfer(h, &t);
            store8(address + SHOTLINK_M4_SPI_TRANSACTION_STATUS, static_cast<std::uint8_t>(t.status));
            return ok ? 1 : 0;
        }
        default: {
            const std::size_t index = handleOf(a0);
            SPI_close(index < spi_.size() ? static_cast<SPI_Handle>(spi_[index]) : nullptr);
            return 0;
        }
    }
}

std::uint32_t Engine::sdspiCall(int trap)
{
    switch (trap) {
        case trap_SDSPI_init:
            SDSPI_init();
            return 0;
        case trap_SDSPI_Params_init: {
            const std::uint32_t address = arg(0);
            host(address, 8, true, "SDSPI_Params_init");
            SDSPI_Params p;
            SDSPI_Params_init(&p);
            store32(address + SHOTLINK_M4_SDSPI_PARAMS_BIT_RATE, p.bitRate);
            store32(address + SHOTLINK_M4_SDSPI_PARAMS_CUSTOM, 0);
            return 0;
        }
        case trap_SDSPI_open: {
            const std::uint32_t address = arg(2);
            SDSPI_Params p{};
            if (address != 0) {
                host(address, 8, false, "SDSPI_open");
                p.bitRate = load32(address + SHOTLINK_M4_SDSPI_PARAMS_BIT_RATE);
                p.custom = nullptr;
            }
            SDSPI_Handle h = SDSPI_open(arg(0), arg(1), address != 0 ? &p : nullptr);
            if (h == nullptr) {
                return 0;
            }
            auto found = std::find(sdspi_.begin(), sdspi_.end(), static_cast<void *>(h));
            if (found == sdspi_.end()) {
                sdspi_.push_back(h);
                found = sdspi_.end() - 1;
            }
            return kSdspiHandles + kHandleStep * static_cast<std::uint32_t>(found - sdspi_.begin());
        }
        default: {
            const std::uint32_t index = (arg(0) - kSdspiHandles) / kHandleStep;
            SDSPI_close(arg(0) >= kSdspiHandles && index < sdspi_.size()
                            ? static_cast<SDSPI_Handle>(sdspi_[index])
                            : nullptr);
            return 0;
        }
    }
}

std::uint32_t Engine::watchdogCall(int trap)
{
    auto handleOf = [this](std::uint32_t value) -> Watchdog_Handle {
        const std::uint32_t index = (value - kWatchdogHandles) / kHandleStep;
        return value >= kWatchdogHandles && index < watchdogs_.size()
                   ? static_cast<Watchdog_Handle>(watchdogs_[index])
                   : nullptr;
    };
    switch (trap) {
        case trap_Watchdog_init:
            Watchdog_init();
            return 0;
        case trap_Watchdog_Params_init: {
            const std::uint32_t address = arg(0);
            host(address, 12, true, "Watchdog_Params_init");
            Watchdog_Params p;
            Watchdog_Params_init(&p);
            store32(address + SHOTLINK_M4_WATCHDOG_PARAMS_CALLBACK, 0);
            store8(address + SHOTLINK_M4_WATCHDOG_PARAMS_RESET_MODE, static_cast<std::uint8_t>(p.resetMode));
            store8(address + SHOTLINK_M4_WATCHDOG_PARAMS_DEBUG_STALL_MODE,
                   static_cast<std::uint8_t>(p.debugStallMode));
            store32(address + SHOTLINK_M4_WATCHDOG_PARAMS_CUSTOM, 0);
            return 0;
        }
        case trap_Watchdog_open: {
            const std::uint32_t address = arg(1);
            Watchdog_Params p{};
            std::uint32_t callback = 0;
            if (address != 0) {
                const auto *b = static_cast<const std::uint8_t *>(host(address, 12, false, "Watchdog_open"));
                callback = load32(address + SHOTLINK_M4_WATCHDOG_PARAMS_CALLBACK);
                p.callbackFxn = callback != 0 ? &Engine::watchdogCallback : nullptr;
                p.resetMode = static_cast<Watchdog_ResetMode>(b[SHOTLINK_M4_WATCHDOG_PARAMS_RESET_MODE]);
                p.debugStallMode =
                    static_cast<Watchdog_DebugMode>(b[SHOTLINK_M4_WATCHDOG_PARAMS_DEBUG_STALL_MODE]);
                p.custom = nullptr;
            }
            Watchdog_Handle h = Watchdog_open(arg(0), address != 0 ? &p : nullptr);
            if (h == nullptr) {
                return 0;
            }
            auto found = std::find(watchdogs_.begin(), watchdogs_.end(), static_cast<void *>(h));
            if (found == watchdogs_.end()) {
                watchdogs_.push_back(h);
                watchdogCallbacks_.push_back(callback);
                found = watchdogs_.end() - 1;
            } else {
                watchdogCallbacks_[static_cast<std::size_t>(found - watchdogs_.begin())] = callback;
            }
            return kWatchdogHandles + kHandleStep * static_cast<std::uint32_t>(found - watchdogs_.begin());
        }
        case trap_Watchdog_clear:
            Watchdog_clear(handleOf(arg(0)));
            return 0;
        default:
            Watchdog_close(handleOf(arg(0)));
            return 0;
    }
}

void Engine::serve(Context &context, int trap)
{
    const char *call = kTrapNames[trap];
    std::uint32_t result = 0;
    auto fil = [&](unsigned n) { return static_cast<FIL *>(host(arg(n), SHOTLINK_M4_FIL_SIZE, true, call)); };
    auto dir = [&](unsigned n) { return static_cast<DIR *>(host(arg(n), SHOTLINK_M4_DIR_SIZE, true, call)); };
    auto info = [&](unsigned n) {
        return static_cast<FILINFO *>(host(arg(n), SHOTLINK_M4_FILINFO_SIZE, true, call));
    };
    auto count = [&](unsigned n) { return static_cast<UINT *>(host(arg(n), 4, true, call)); };
    switch (trap) {
        case trap_BIOS_start:
            BIOS_start();
            break;
        case trap_Task_create:
            result = taskCreate();
            break;
        case trap_Event_construct:
        case trap_Event_pend:
        case trap_Event_post:
            result = eventCall(trap);
            break;
        case trap_Hwi_disable:
            result = Hwi_disable();
            break;
        case trap_Hwi_restore:
            Hwi_restore(arg(0));
            break;
        case trap_Seconds_set:
            Seconds_set(arg(0));
            break;
        case trap_Seconds_get:
            result = Seconds_get();
            break;
        case trap_System_flush:
            System_flush();
            break;
        case trap_System_abort:
            System_abort(string(arg(0), call));
        case trap_MSP_EXP432P401R_initGeneral:
            MSP_EXP432P401R_initGeneral();
            break;
        case trap_GPIO_init:
            GPIO_init();
            break;
        case trap_GPIO_read:
            result = GPIO_read(arg(0));
            break;
        case trap_GPIO_write:
            GPIO_write(arg(0), arg(1));
            break;
        case trap_GPIO_toggle:
            GPIO_toggle(arg(0));
            break;
        case trap_GPIO_setConfig:
            GPIO_setConfig(arg(0), arg(1));
            break;
        case trap_GPIO_setCallback: {
            const std::uint32_t index = arg(0);
            if (index < 1024) {
                if (gpioCallbacks_.size() <= index) {
                    gpioCallbacks_.resize(index + 1);
                }
                gpioCallbacks_[index] = arg(1);
            }
            GPIO_setCallback(index, arg(1) != 0 ? &Engine::gpioCallback : nullptr);
            break;
        }
        case trap_GPIO_enableInt:
            GPIO_enableInt(arg(0));
            break;
        case trap_GPIO_disableInt:
            GPIO_disableInt(arg(0));
            break;
        case trap_GPIO_clearInt:
            GPIO_clearInt(arg(0));
            break;
        case trap_SPI_init:
        case trap_SPI_Params_init:
        case trap_SPI_open:
        case trap_SPI_transfer:
        case trap_SPI_close:
            result = spiCall(trap);
            break;
        case trap_SDSPI_init:
        case trap_SDSPI_Params_init:
        case trap_SDSPI_open:
        case trap_SDSPI_close:
            result = sdspiCall(trap);
            break;
        case trap_Watchdog_init:
        case trap_Watchdog_Params_init:
        case trap_Watchdog_open:
        case trap_Watchdog_clear:
        case trap_Watchdog_close:
            result = watchdogCall(trap);
            break;
        case trap_f_open:
            result = f_open(fil(0), string(arg(1), call), static_cast<BYTE>(arg(2)));
            break;
        case trap_f_read:
            result = f_read(fil(0), host(arg(1), arg(2), true, call), arg(2), count(3));
            break;
        case trap_f_write:
            result = f_write(fil(0), host(arg(1), arg(2), false, call), arg(2), count(3));
            break;
        case trap_f_lseek:
            result = f_lseek(fil(0), arg(1));
            break;
        case trap_f_sync:
            result = f_sync(fil(0));
            break;
        case trap_f_close:
            result = f_close(fil(0));
            break;
        case trap_f_opendir:
            result = f_opendir(dir(0), string(arg(1), call));
            break;
        case trap_f_readdir:
            result = f_readdir(dir(0), info(1));
            break;
        case trap_f_closedir:
            result = f_closedir(dir(0));
            break;
        case trap_f_unlink:
            result = f_unlink(string(arg(0), call));
            break;
        case trap_f_mkdir:
            result = f_mkdir(string(arg(0), call));
            break;
        case trap_f_stat:
            result = f_stat(string(arg(0), call), info(1));
            break;
        case trap_shotlink_console_text:
            result = static_cast<std::uint32_t>(System_printf("%s", string(arg(0), call)));
            break;
        case trap_shotlink_time:
            result = static_cast<std::uint32_t>(::time(nullptr));
            break;
        case trap_shotlink_fault:
        default: {
            // An exception taken through the vector table: the frame the core stacked names
            // where it happened.
            const std::uint32_t sp = reg(UC_ARM_REG_SP);
            crash("an exception taken through the vector table", load32(sp + 24), std::nullopt);
        }
    }
    claim(context);
    setReg(UC_ARM_REG_R0, result);
}

}  // namespace board::m4
