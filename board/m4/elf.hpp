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

struct Elf {
    std::uint32_t entry = 0;
    std::vector<Segment> segments;
    std::map<std::string, Symbol> symbols;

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
