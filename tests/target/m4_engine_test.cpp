// The Cortex-M4F engine (board/m4) on its probe images (tests/target/m4): a fault in the image
// ends the power-up as a crash that names the PC and the faulting address, never the
// simulator; the code an interrupt and a task switch interrupt goes on with every register as
// it was.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "board/m4/engine.hpp"

namespace {

using board::kernel::EndReason;

struct Probe {
    board::kernel::RunEnd end;
    std::string console;
    board::m4::Stats stats;
};

Probe runProbe(const std::string &name, board::costs::Nanos duration = 3 * board::costs::kSecond)
{
    board::Config config;
    config.duration = duration;
    board::Board b(config);
    b.cpu().setTimeLimit(duration);
    board::m4::Engine engine(b.cpu(), std::string(SHOTLINK_IMAGE_DIR) + "/shotlink-probe-" + name + ".elf");
    Probe p;
    p.end = b.powerUp(board::m4::Engine::main);
    for (const auto &line : b.console().lines()) {
        p.console += line.text + "\n";
    }
    p.stats = engine.stats();
    return p;
}

std::string symbolOf(const std::string &name, const std::string &symbol)
{
    board::m4::Elf elf =
        board::m4::Elf::load(std::string(SHOTLINK_IMAGE_DIR) + "/shotlink-probe-" + name + ".elf");
    return elf.nameOf(elf.symbol(symbol)->address);
}

TEST(M4Engine, AWriteToNoMemoryIsACrashNamingPcAndAddress)
{
    const Probe p = runProbe("bad-address");
    EXPECT_EQ(p.end.reason, EndReason::crashed);
    EXPECT_NE(p.end.message.find("a write to unmapped memory"), std::string::npos) << p.end.message;
    EXPECT_NE(p.end.message.find("at pc main+"), std::string::npos) << p.end.message;
    EXPECT_NE(p.end.message.find("address 0x30000000"), std::string::npos) << p.end.message;
}

TEST(M4Engine, AnUndefinedInstructionIsACrashNamingItsPc)
{
    const Probe p = runProbe("undefined");
    EXPECT_EQ(p.end.reason, EndReason::crashed);
    EXPECT_NE(p.end.message.find("undefined instruction"), std::string::npos) << p.end.message;
    // main's first instruction is the UDF.
    EXPECT_NE(p.end.message.find("at pc " + symbolOf("undefined", "main")), std::string::npos)
        << p.end.message;
}

TEST(M4Engine, AStackOverflowIsACrashNamingTheStackPointer)
{
    const Probe p = runProbe("stack-overflow");
    EXPECT_EQ(p.end.reason, EndReason::crashed);
    EXPECT_NE(p.end.message.find("a stack overflow: the stack pointer left the overflowing's stack"),
              std::string::npos)
        << p.end.message;
    EXPECT_NE(p.end.message.find("at pc deeper"), std::string::npos) << p.end.message;
    EXPECT_NE(p.end.message.find(", address 0x"), std::string::npos) << p.end.message;
}

TEST(M4Engine, InterruptAndTaskSwitchLeaveEveryRegisterAsItWas)
{
    // The spinner holds patterns in r0-r11 and s0-s31; the tick's handler clobbers them all and
    // wakes the higher-priority waker, which clobbers them again before it releases the spinner.
    const Probe p = runProbe("registers");
    EXPECT_EQ(p.end.reason, EndReason::timeLimit) << p.end.message;
    EXPECT_EQ(p.console, "switched\nregisters kept\n");
    EXPECT_GE(p.stats.interrupts, 1u);
}

// Each access of a watched variable is a numbered point just before it, as on the host engine:
// a tick raised at the point of an increment's load lands before the load (the tick's update is
// kept), one raised at the store's point between the load and the store (lost), and the handler
// finds the count as it was before the store.
TEST(M4Engine, AnAccessOfAWatchedVariableIsAPointRightBeforeIt)
{
    struct Run {
        std::string console;
        std::vector<std::uint64_t> accesses;  // the points of the watched accesses
    };
    const auto run = [](std::uint64_t raiseAt) {
        board::Config config;
        config.duration = board::costs::kSecond / 10;
        board::Board b(config);
        b.cpu().setTimeLimit(config.duration);
        board::m4::Engine engine(b.cpu(), std::string(SHOTLINK_IMAGE_DIR) + "/shotlink-probe-shared.elf");
        EXPECT_EQ(engine.watchAccesses({"shared", "no_such_variable"}), std::vector<std::string>{"shared"});
        Run r;
        b.cpu().watchPoints([&r](std::uint64_t point, const volatile void *access) {
            if (access != nullptr) {
                r.accesses.push_back(point);
            }
        });
        if (raiseAt != 0) {
            // The tick exists once the watchdog is open: raised by name at the chosen point.
            b.cpu().atPoint(
                raiseAt, [&b, raiseAt] { b.cpu().raiseAtPoint(raiseAt, b.cpu().interruptByName("tick")); });
        }
        b.powerUp(board::m4::Engine::main);
        for (const auto &line : b.console().lines()) {
            r.console += line.text + "\n";
        }
        return r;
    };
    const Run quiet = run(0);
    EXPECT_EQ(quiet.console, "shared 3, tick saw 7\n");
    // Three loads and three stores, then the load the print makes.
    ASSERT_EQ(quiet.accesses.size(), 7u);
    for (std::size_t i = 1; i < quiet.accesses.size(); ++i) {
        EXPECT_GT(quiet.accesses[i], quiet.accesses[i - 1]);
    }
    const struct {
        std::size_t access;
        const char *console;
    } cases[] = {{0, "shared 1003, tick saw 0\n"},
                 {1, "shared 3, tick saw 0\n"},
                 {2, "shared 1003, tick saw 1\n"},
                 {5, "shared 3, tick saw 2\n"}};
    for (const auto &c : cases) {
        const Run r = run(quiet.accesses[c.access]);
        EXPECT_EQ(r.console, c.console) << "raised at access " << c.access;
        // The handler's load, load and store of the count beside the task's: the access taken
        // back and made again after the point is no second point.
        EXPECT_EQ(r.accesses.size(), quiet.accesses.size() + 3) << "raised at access " << c.access;
    }
}

// Stopping the code costs no time of the run: wherever a device event stops it (here an event
// that does nothing, at every few nanoseconds over an iteration of the probe's loop), the loop
// ends at the same instant. Among those stops is one between a conditional branch that fell
// through and the store after it, the access point of that store inside the same block.
TEST(M4Engine, AStopAnywhereLeavesTheTimeOfTheCode)
{
    const auto endOfLoop = [](std::optional<board::costs::Nanos> eventAt) {
        board::Config config;
        config.duration = board::costs::kSecond / 100;
        board::Board b(config);
        b.cpu().setTimeLimit(config.duration);
        board::m4::Engine engine(b.cpu(), std::string(SHOTLINK_IMAGE_DIR) + "/shotlink-probe-stops.elf");
        engine.watchAccesses({"shared"});
        if (eventAt) {
            b.cpu().schedule(*eventAt, [] {});
        }
        b.powerUp(board::m4::Engine::main);
        const auto &lines = b.console().lines();
        return lines.size() == 1 && lines[0].text == "done" ? lines[0].at : board::costs::Nanos{0};
    };
    const board::costs::Nanos quiet = endOfLoop(std::nullopt);
    ASSERT_GT(quiet, 100 * board::costs::kMicro);
    // An iteration takes some 12 cycles (250 ns) at 48 MHz: every cycle of two of them.
    for (board::costs::Nanos at = 50 * board::costs::kMicro; at < 50 * board::costs::kMicro + 500; at += 5) {
        EXPECT_EQ(endOfLoop(at), quiet) << "an event at " << at << " ns";
    }
}

// The volatile objects of static storage, from the image's debug information: whole variables,
// the volatile member of a structure, an array of volatile elements, a volatile pointer; not a
// pointer to volatile, not a volatile local, not a plain variable. In the firmware's image, the
// C++ definitions of variables its headers declare too.
TEST(M4Elf, VolatileObjectsComeFromTheDebugInformation)
{
    const auto ranges = [](const std::string &image) {
        std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> out;  // offset, size
        const board::m4::Elf elf = board::m4::Elf::load(std::string(SHOTLINK_IMAGE_DIR) + "/" + image);
        for (const auto &v : elf.volatiles) {
            const auto sym = elf.symbol(v.name);
            out[v.name] = {sym ? v.address - sym->address : v.address, v.size};
        }
        return out;
    };
    using Ranges = std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(ranges("shotlink-probe-stops.elf"),
              (Ranges{{"shared", {0, 4}}, {"mixed", {4, 2}}, {"counts", {0, 3}}, {"pointer", {0, 4}}}));
    const Ranges firmware = ranges("shotlink-image-full.elf");
    for (const char *name : {"x", "xticks", "masterSpi", "vurozershot_Done", "byteInFlight", "closingLink",
                             "Callback", "sdspiHandle", "number"}) {
        EXPECT_TRUE(firmware.contains(name)) << name;
    }
    for (const char *name : {"count", "logBuffer", "transferOK", "loop_count", "vurozer_Count"}) {
        EXPECT_FALSE(firmware.contains(name)) << name;
    }
}

// Most access points find nothing due, pending or chosen and are taken where the code stands,
// without stopping it; a point watch makes every one a stop. Both give the same points, the
// same time and the same instructions.
TEST(M4Engine, AnAccessPointTakenInPlaceIsTheOneAStopTakes)
{
    struct Run {
        std::uint64_t points;
        board::costs::Nanos end;
        board::m4::Stats stats;
        std::string console;
    };
    const auto run = [](bool watched) {
        board::Config config;
        config.duration = board::costs::kSecond / 10;
        board::Board b(config);
        b.cpu().setTimeLimit(config.duration);
        board::m4::Engine engine(b.cpu(), std::string(SHOTLINK_IMAGE_DIR) + "/shotlink-probe-shared.elf");
        engine.watchAccesses({"shared"});
        if (watched) {
            b.cpu().watchPoints([](std::uint64_t, const volatile void *) {});
        }
        const board::kernel::RunEnd end = b.powerUp(board::m4::Engine::main);
        Run r{end.points, end.at, engine.stats(), {}};
        for (const auto &line : b.console().lines()) {
            r.console += std::to_string(line.at) + " " + line.text + "\n";
        }
        return r;
    };
    const Run stopped = run(true);
    const Run inPlace = run(false);
    EXPECT_EQ(inPlace.stats.accessPoints, 7u);
    EXPECT_EQ(inPlace.stats.accessPoints, stopped.stats.accessPoints);
    EXPECT_EQ(inPlace.points, stopped.points);
    EXPECT_EQ(inPlace.end, stopped.end);
    EXPECT_EQ(inPlace.stats.cycles, stopped.stats.cycles);
    EXPECT_EQ(inPlace.stats.instructions, stopped.stats.instructions);
    EXPECT_EQ(inPlace.console, stopped.console);
}

// A call served where the code stands (here GPIO_write) that leaves work pending (the tick's
// interrupt, raised by the write's edge) stops the code at the caller's next instruction, where
// the work is delivered; the caller's block is charged once, when it runs. The same calls made
// as stops (a point watch) give the same time and the same instructions.
TEST(M4Engine, ACallServedInPlaceLeavingWorkPendingIsTheOneAStopServes)
{
    struct Run {
        board::m4::Stats stats;
        std::string console;
    };
    const auto run = [](bool watched) {
        board::Config config;
        config.duration = board::costs::kSecond / 10;
        board::Board b(config);
        b.cpu().setTimeLimit(config.duration);
        board::m4::Engine engine(b.cpu(), std::string(SHOTLINK_IMAGE_DIR) + "/shotlink-probe-served.elf");
        b.gpio().watch([&b](unsigned index, bool level) {
            if (index == 0 && level) {  // LED1
                b.cpu().raise(b.cpu().interruptByName("tick"));
            }
        });
        if (watched) {
            b.cpu().watchPoints([](std::uint64_t, const volatile void *) {});
        }
        b.powerUp(board::m4::Engine::main);
        Run r{engine.stats(), {}};
        for (const auto &line : b.console().lines()) {
            r.console += std::to_string(line.at) + " " + line.text + "\n";
        }
        return r;
    };
    const Run stopped = run(true);
    const Run inPlace = run(false);
    EXPECT_NE(stopped.console.find(" ticks 4\n"), std::string::npos) << stopped.console;
    EXPECT_EQ(inPlace.console, stopped.console);
    EXPECT_EQ(inPlace.stats.cycles, stopped.stats.cycles);
    EXPECT_EQ(inPlace.stats.instructions, stopped.stats.instructions);
    EXPECT_EQ(inPlace.stats.interrupts, stopped.stats.interrupts);
}

}  // namespace
