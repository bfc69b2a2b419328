#pragma once
// The firmware's image as arm-none-eabi-ld links it (board/m4/image): its loadable bytes by
// address and its symbols by name, read from the ELF file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace board::m4 {

struct Segment {
    std::uint32_t address;  // where it is loaded (its load address: .data's bytes in flash)
    std::vector<std::uint8_t> bytes;
};

struct Symbol {
    std::uint32_t address;  // Thumb functions without their low bit
    std::uint32_t size;
};

// A range of memory that a variable of static storage holds as a volatile object (or a volatile
// part of one: a member, the elements of an array), from the image's debug information.
struct VolatileRange {
    std::string name;  // the variable's, as its source names it
    std::string unit;  // the source file of its compilation unit
    std::uint32_t address;
    std::uint32_t size;
};

struct Elf {
    std::uint32_t entry = 0;
    std::vector<Segment> segments;
    std::map<std::string, Symbol> symbols;
    // Every volatile object of static storage of every compilation unit that has debug
    // information (DWARF 4 or 5, .debug_info), by address. Locals of automatic storage are
    // no part of it: their place is the stack's.
    std::vector<VolatileRange> volatiles;

    // Throws std::runtime_error naming the file and what is wrong with it.
    static Elf load(const std::filesystem::path &path);
    std::optional<Symbol> symbol(const std::string &name) const;
    // The symbol whose object or function holds `address`, "name+offset (0x...)", C++ names
    // demangled; hex when none.
    std::string nameOf(std::uint32_t address) const;
    // A C++ function's name as its source spells it, without its parameters.
    static std::string demangled(const std::string &name);
};

}  // namespace board::m4
