#include "board/m4/elf.hpp"

#include <cxxabi.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace board::m4 {

namespace {

template <typename T>
T at(const std::vector<std::uint8_t> &file, std::size_t offset, const std::filesystem::path &path)
{
    if (offset + sizeof(T) > file.size()) {
        throw std::runtime_error(path.string() + ": truncated ELF file");
    }
    T value;
    std::memcpy(&value, file.data() + offset, sizeof value);
    return value;
}

std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

}  // namespace

Elf Elf::load(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path.string() + ": cannot read the image");
    }
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    const auto header = at<Elf32_Ehdr>(file, 0, path);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS32 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != EM_ARM) {
        throw std::runtime_error(path.string() + ": not a 32-bit little-endian ARM ELF file");
    }
    Elf elf;
    elf.entry = header.e_entry;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        const auto ph = at<Elf32_Phdr>(file, header.e_phoff + std::size_t{i} * header.e_phentsize, path);
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) {
            continue;
        }
        if (std::size_t{ph.p_offset} + ph.p_filesz > file.size()) {
            throw std::runtime_error(path.string() + ": a segment lies outside the file");
        }
        elf.segments.push_back(
            Segment{ph.p_paddr, {file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz}});
    }
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const auto sh = at<Elf32_Shdr>(file, header.e_shoff + std::size_t{i} * header.e_shentsize, path);
        if (sh.sh_type != SHT_SYMTAB) {
            continue;
        }
        const auto strings =
            at<Elf32_Shdr>(file, header.e_shoff + std::size_t{sh.sh_link} * header.e_shentsize, path);
        for (std::size_t s = 0; s + sizeof(Elf32_Sym) <= sh.sh_size; s += sizeof(Elf32_Sym)) {
            const auto sym = at<Elf32_Sym>(file, sh.sh_offset + s, path);
            const unsigned type = ELF32_ST_TYPE(sym.st_info);
            if (sym.st_name == 0 || (type != STT_FUNC && type != STT_OBJECT)) {
                continue;
            }
            const std::size_t name = std::size_t{strings.sh_offset} + sym.st_name;
            if (name >= file.size()) {
                continue;
            }
            const char *text = reinterpret_cast<const char *>(file.data() + name);
            const std::uint32_t address = type == STT_FUNC ? sym.st_value & ~1u : sym.st_value;
            elf.symbols.emplace(std::string(text, strnlen(text, file.size() - name)),
                                Symbol{address, sym.st_size});
        }
    }
    return elf;
}

std::optional<Symbol> Elf::symbol(const std::string &name) const
{
    const auto found = symbols.find(name);
    if (found == symbols.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string Elf::demangled(const std::string &name)
{
    int status = 0;
    char *text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) {
        std::free(text);
        return name;
    }
    std::string plain(text);
    std::free(text);
    return plain.substr(0, plain.find('('));  // the function's name, without its parameters
}

std::string Elf::nameOf(std::uint32_t address) const
{
    for (const auto &[name, sym] : symbols) {
        if (address >= sym.address && address < sym.address + std::max<std::uint32_t>(sym.size, 1)) {
            return demangled(name) + "+" + std::to_string(address - sym.address) + " (" + hex(address) + ")";
        }
    }
    return hex(address);
}

}  // namespace board::m4
