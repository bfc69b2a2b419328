/*
 * Turns a 32-bit ARM ELF image into what can be loaded and looked up: the bytes of its segments,
 * its function and object symbols, and the address ranges of its volatile variables. Loading reads
 * the whole file into memory, checks the header, copies the segments, then walks the section
 * headers once for symbols and section positions. Those positions go to the debug information
 * reader, which runs last and parses the same bytes unit by unit. Malformed structures that it
 * cannot step over end the load with an exception that names the file. The lookups afterwards work
 * on the finished symbol table alone.
 */
#include "board/m4/elf.hpp"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace board::m4 {

namespace {

// The copy through memcpy lets a structure start at an unaligned offset, which debug information
// often does. T has to be trivially copyable, and its bytes are taken in the file's order without
// swapping.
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
    // The text needs ten characters and a terminator for a 32-bit value.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

}  // namespace

// ---- the debug information: which variables are volatile objects --------------------------------
//
// Just enough of DWARF 4 and 5 (.debug_info, .debug_abbrev, .debug_str, .debug_line_str) to
// find the variables of static storage (a location that is one DW_OP_addr) and the volatile
// parts of their types: a volatile-qualified type holds its whole size; a typedef, const or
// restrict the parts of the type it names; an array those of each element; a structure, union
// or class those of each member at its offset.

class Dwarf {
public:
    // Only the section table is taken over. The file's bytes and the path are held by reference
    // and must outlive this object.
    Dwarf(const std::vector<std::uint8_t> &file, const std::filesystem::path &path,
          std::map<std::string, std::pair<std::size_t, std::size_t>> sections)
        : file_(file), path_(path), sections_(std::move(sections))
    {
    }

    // Walks the units of .debug_info one after another and collects their ranges. Each unit names
    // its own abbreviation table and address size, so both are settled before its entries are
    // read.
    std::vector<VolatileRange> volatiles()
    {
        std::vector<VolatileRange> out;
        const auto info = section(".debug_info");
        // An image without debug information is accepted and has no volatile ranges.
        if (info.second == 0) {
            return out;
        }
        std::size_t at = info.first;
        const std::size_t end = info.first + info.second;
        // Eleven bytes are the header of a unit before version 5: length 4, version 2,
        // abbreviation offset 4, address size 1. A shorter tail is ignored.
        while (at + 11 <= end) {
            const std::size_t unit = at;
            const std::uint32_t length = read<std::uint32_t>(at);
            // Lengths from this value up are reserved; they include the mark of the 64-bit format,
            // whose offsets are twice as wide as those read here.
            if (length >= 0xfffffff0u) {
                fail("64-bit DWARF");
            }
            // The length does not count its own four bytes, and `at` is already past them. A unit
            // at 0 with length 0x20 therefore ends at 0x24.
            const std::size_t next = at + length;
            if (next > end) {
                fail("a unit longer than .debug_info");
            }
            const auto version = read<std::uint16_t>(at);
            std::uint32_t abbrevOffset = 0;
            // Version 5 put the address size before the abbreviation offset and added a unit type,
            // so the two layouts need separate reads in their own order.
            if (version == 5) {
                const auto type = read<std::uint8_t>(at);
                addressSize_ = read<std::uint8_t>(at);
                abbrevOffset = read<std::uint32_t>(at);
                // Other kinds of unit may have further header fields, so they are stepped over by
                // their length.
                if (type != 0x01 /* DW_UT_compile */) {
                    at = next;
                    continue;
                }
            } else if (version >= 2 && version <= 4) {
                abbrevOffset = read<std::uint32_t>(at);
                addressSize_ = read<std::uint8_t>(at);
            } else {
                fail("DWARF version " + std::to_string(version));
            }
            version_ = version;
            readUnit(unit, at, next, abbrevOffset, out);
            at = next;
        }
        // Units come in link order, which need not be address order.
        std::sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.address < b.address; });
        return out;
    }

private:
    // One attribute as the abbreviation table describes it. `implicit` has a meaning only for
    // DW_FORM_implicit_const, whose value is kept in the table.
    struct Form {
        std::uint64_t attribute;
        std::uint64_t form;
        std::int64_t implicit;
    };
    struct Abbrev {
        std::uint64_t tag = 0;
        bool children = false;
        std::vector<Form> forms;
    };
    // The part of a debugging entry that the type walk needs. Entries are known by their position
    // in the file, and the links in `type`, `completes` and `children` are such positions. Zero
    // can mean none because the ELF header lies there.
    struct Die {
        std::uint64_t tag = 0;
        std::string name;
        std::size_t type = 0;                  // offset of the DIE of its type in .debug_info, 0: none
        std::size_t completes = 0;             // the declaration a definition completes
        std::optional<std::uint32_t> address;  // a location that is one DW_OP_addr
        std::optional<std::uint64_t> byteSize;
        std::optional<std::uint64_t> memberOffset;
        std::optional<std::uint64_t> count;  // of a subrange: elements
        bool declaration = false;
        std::vector<std::size_t> children;
    };

    [[noreturn]] void fail(const std::string &what) const
    {
        throw std::runtime_error(path_.string() + ": debug information: " + what);
    }
    // A missing section comes back with size 0, so any offset into it fails the callers' range
    // checks.
    std::pair<std::size_t, std::size_t> section(const std::string &name) const
    {
        const auto found = sections_.find(name);
        return found == sections_.end() ? std::pair<std::size_t, std::size_t>{0, 0} : found->second;
    }
    template <typename T>
    T read(std::size_t &at) const
    {
        // The qualified name is needed: the parameter `at` hides the function of that name.
        const T value = board::m4::at<T>(file_, at, path_);
        at += sizeof(T);
        return value;
    }
    // Seven bits a byte, lowest first, with the high bit set while more follow: 0x80 0x02 gives 0
    // + (2 << 7) = 256. Bits beyond 64 are dropped, but their bytes are still consumed so that the
    // position stays right.
    std::uint64_t uleb(std::size_t &at) const
    {
        std::uint64_t value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const auto byte = read<std::uint8_t>(at);
            if (shift < 64) {
                value |= std::uint64_t{byte & 0x7fu} << shift;
            }
            if ((byte & 0x80u) == 0) {
                return value;
            }
        }
    }
    std::int64_t sleb(std::size_t &at) const
    {
        std::int64_t value = 0;
        unsigned shift = 0;
        std::uint8_t byte = 0;
        do {
            byte = read<std::uint8_t>(at);
            if (shift < 64) {
                value |= static_cast<std::int64_t>(std::uint64_t{byte & 0x7fu} << shift);
            }
            shift += 7;
        } while ((byte & 0x80u) != 0);
        // Bit 0x40 of the last byte is the sign and is spread upwards. For the single byte 0x7e
        // the value is 126 and the shift 7; 126 | -128 gives -2. With 64 bits already filled there
        // is nothing left to extend.
        if (shift < 64 && (byte & 0x40u) != 0) {
            value |= -(std::int64_t{1} << shift);
        }
        return value;
    }
    // `offset` counts from the start of the section. The search for the terminator stops at the
    // section's end, so an unterminated string is cut there.
    std::string stringAt(const char *sectionName, std::uint64_t offset) const
    {
        const auto [start, size] = section(sectionName);
        if (offset >= size) {
            fail(std::string("a string outside ") + sectionName);
        }
        const auto from = static_cast<std::size_t>(offset);
        const char *text = reinterpret_cast<const char *>(file_.data() + start + from);
        return std::string(text, strnlen(text, size - from));
    }

    // Reads one abbreviation table, which runs from `offset` to a code of 0. An entry's code in
    // .debug_info is the key here, and the forms must keep their order because the values follow
    // in that order without any labels.
    std::map<std::uint64_t, Abbrev> abbrevs(std::uint32_t offset) const
    {
        const auto [start, size] = section(".debug_abbrev");
        if (offset >= size) {
            fail("an abbreviation table outside .debug_abbrev");
        }
        std::map<std::uint64_t, Abbrev> table;
        std::size_t at = start + offset;
        for (;;) {
            const std::uint64_t code = uleb(at);
            if (code == 0) {
                return table;
            }
            Abbrev &a = table[code];
            a.tag = uleb(at);
            a.children = read<std::uint8_t>(at) != 0;
            for (;;) {
                // Braces make the two reads happen from left to right, attribute first. Function
                // arguments in parentheses would not promise that.
                Form f{uleb(at), uleb(at), 0};
                if (f.attribute == 0 && f.form == 0) {
                    break;
                }
                // The constant follows in this table and takes no bytes in the entry itself, so it
                // has to be consumed here or the next pair would be misread.
                if (f.form == 0x21 /* DW_FORM_implicit_const */) {
                    f.implicit = sleb(at);
                }
                a.forms.push_back(f);
            }
        }
    }

    // Reads the value of one attribute of form `form`: a number (constants, references,
    // offsets), or the bytes of a block, or a string.
    struct Value {
        std::uint64_t number = 0;
        std::size_t block = 0;  // where a block's bytes begin
        std::uint64_t blockSize = 0;
        std::string text;
    };
    // Moves `at` past exactly the bytes of the value, also when the caller has no use for the
    // attribute. Nothing in the data marks where a value ends, so an unknown form has to fail:
    // everything after it would be read from the wrong place.
    Value value(std::uint64_t form, std::int64_t implicit, std::size_t &at) const
    {
        Value v;
        auto block = [&](std::uint64_t size) {
            v.block = at;
            // Comparing with the bytes that remain, instead of adding the size to `at`, cannot
            // overflow when a huge size is read.
            if (size > file_.size() - at) {
                fail("a block longer than the file");
            }
            v.blockSize = size;
            at += static_cast<std::size_t>(size);
        };
        switch (form) {
            case 0x01:
                v.number = addressSize_ == 8 ? read<std::uint64_t>(at) : read<std::uint32_t>(at);
                break;
            case 0x03:
                block(read<std::uint16_t>(at));
                break;
            case 0x04:
                block(read<std::uint32_t>(at));
                break;
            // Forms are grouped by width alone. The indexed strings and addresses among them give
            // just their index in `number`; `text` stays empty.
            case 0x05:
            case 0x12:
            case 0x26:
            case 0x2a:
                v.number = read<std::uint16_t>(at);
                break;
            case 0x06:
            case 0x13:
            case 0x17:
            case 0x1c:
            case 0x1d:
            case 0x28:
            case 0x2c:
                v.number = read<std::uint32_t>(at);
                break;
            case 0x07:
            case 0x14:
            case 0x20:
            case 0x24:
                v.number = read<std::uint64_t>(at);
                break;
            // The string lies in the entry itself, so its terminator is stepped over too.
            case 0x08: {
                const char *text = reinterpret_cast<const char *>(file_.data() + at);
                v.text = std::string(text, strnlen(text, file_.size() - at));
                at += v.text.size() + 1;
                break;
            }
            case 0x09:
            case 0x18:
                block(uleb(at));
                break;
            case 0x0a:
                block(read<std::uint8_t>(at));
                break;
            case 0x0b:
            case 0x0c:
            case 0x11:
            case 0x25:
            case 0x29:
                v.number = read<std::uint8_t>(at);
                break;
            case 0x0d:
                v.number = static_cast<std::uint64_t>(sleb(at));
                break;
            case 0x0e:
                v.text = stringAt(".debug_str", read<std::uint32_t>(at));
                break;
            case 0x0f:
            case 0x15:
            case 0x1a:
            case 0x1b:
            case 0x22:
            case 0x23:
                v.number = uleb(at);
                break;
            case 0x10:
                v.number = read<std::uint32_t>(at);  // an offset of 4 bytes (an address in DWARF 2)
                break;
            // The form itself is stored in front of the value, so it is read first and the call
            // repeated with it.
            case 0x16:
                return value(uleb(at), implicit, at);
            // The flag is true by being present and takes no bytes.
            case 0x19:
                v.number = 1;
                break;
            // A 16-byte constant is stepped over and reads as 0.
            case 0x1e:
                at += 16;
                break;
            case 0x1f:
                v.text = stringAt(".debug_line_str", read<std::uint32_t>(at));
                break;
            case 0x21:
                v.number = static_cast<std::uint64_t>(implicit);
                break;
            case 0x27:
                v.number = read<std::uint16_t>(at) | (std::uint64_t{read<std::uint8_t>(at)} << 16);
                break;
            case 0x2b:
                v.number = read<std::uint16_t>(at) | (std::uint64_t{read<std::uint8_t>(at)} << 16);
                break;
            default:
                fail("attribute form " + std::to_string(form));
        }
        return v;
    }

    // Works in two passes. The first reads the flat run of entries into `dies` and notes the
    // variables with a fixed address; the second resolves their types. They cannot be joined,
    // since a type may stand after the variable that uses it.
    void readUnit(std::size_t unit, std::size_t at, std::size_t end, std::uint32_t abbrevOffset,
                  std::vector<VolatileRange> &out)
    {
        const auto table = abbrevs(abbrevOffset);
        std::unordered_map<std::size_t, Die> dies;
        std::vector<std::size_t> parents;
        std::vector<std::size_t> variables;
        std::string unitName;
        while (at < end) {
            const std::size_t offset = at;
            const std::uint64_t code = uleb(at);
            // A code of 0 ends the children of the innermost open entry. At the top level it is
            // padding.
            if (code == 0) {
                if (!parents.empty()) {
                    parents.pop_back();
                }
                continue;
            }
            const auto found = table.find(code);
            if (found == table.end()) {
                fail("an unknown abbreviation");
            }
            Die die;
            die.tag = found->second.tag;
            for (const Form &f : found->second.forms) {
                const Value v = value(f.form, f.implicit, at);
                // A reference of these forms becomes a position in the file: in a unit that starts
                // at 0x1000, the value 0x2c means the entry at 0x102c.
                const bool reference =
                    f.form == 0x11 || f.form == 0x12 || f.form == 0x13 || f.form == 0x14 || f.form == 0x15;
                // Unit references count from the unit, DW_FORM_ref_addr from .debug_info.
                const auto number = static_cast<std::size_t>(v.number);
                const std::size_t target = reference        ? unit + number
                                           : f.form == 0x10 ? section(".debug_info").first + number
                                                            : number;
                switch (f.attribute) {
                    case 0x03:
                        die.name = v.text;
                        break;  // DW_AT_name
                    case 0x49:
                        die.type = target;
                        break;  // DW_AT_type
                    case 0x47:
                        die.completes = target;
                        break;  // 0x47: the declaration this definition completes
                    case 0x3c:
                        die.declaration = v.number != 0;
                        break;  // DW_AT_declaration
                    case 0x0b:
                        die.byteSize = v.number;
                        break;  // DW_AT_byte_size
                    case 0x37:
                        die.count = v.number;
                        break;  // DW_AT_count
                    case 0x2f:
                        // The bound is the last index, so 9 means 10 elements.
                        die.count = v.number + 1;
                        break;  // DW_AT_upper_bound
                    case 0x38:  // DW_AT_data_member_location
                        // An offset given as an expression is not evaluated, and the member is
                        // left without one.
                        if (v.blockSize == 0) {
                            die.memberOffset = v.number;
                        }
                        break;
                    case 0x02:  // DW_AT_location: one DW_OP_addr is static storage
                        // The length test rules out longer expressions that merely begin with an
                        // address. A location list comes as a plain number with block size 0 and
                        // fails it as well. With 4-byte addresses the block must be 5 bytes.
                        if (v.blockSize == 1u + addressSize_ && file_[v.block] == 0x03) {
                            std::size_t a = v.block + 1;
                            die.address = read<std::uint32_t>(a);
                        }
                        break;
                    default:
                        break;
                }
            }
            if (die.tag == 0x11 /* DW_TAG_compile_unit */) {
                unitName = die.name;
            }
            // The parent is in the map already, since it was stored before it was pushed onto
            // `parents`.
            if (!parents.empty()) {
                dies[parents.back()].children.push_back(offset);
            }
            // This has to look at the entry before it is moved into the map below.
            if (die.tag == 0x34 /* DW_TAG_variable */ && die.address) {
                variables.push_back(offset);
            }
            const bool children = found->second.children;
            dies.emplace(offset, std::move(die));
            if (children) {
                parents.push_back(offset);
            }
        }
        for (const std::size_t offset : variables) {
            const Die &v = dies.at(offset);
            std::size_t type = v.type;
            std::string name = v.name;
            // A definition that completes an earlier declaration may leave out name and type, so
            // both are taken from the nearest entry in the chain that has them. The definition's
            // own values win, and a link to an entry not read in this unit ends the search.
            for (std::size_t declared = v.completes; declared != 0;) {
                const auto d = dies.find(declared);
                if (d == dies.end()) {
                    break;
                }
                type = type != 0 ? type : d->second.type;
                name = name.empty() ? d->second.name : name;
                declared = d->second.completes;
            }
            std::vector<std::pair<std::uint32_t, std::uint32_t>> parts;
            // The parts are counted from the start of the variable, and its address is added
            // below: a part at 8 in a variable at 0x200 becomes 0x208. A type without volatile
            // parts adds nothing.
            volatileParts(dies, type, 0, false, parts, 0);
            for (const auto &[from, size] : parts) {
                out.push_back(VolatileRange{name, unitName, *v.address + from, size});
            }
        }
    }

    // The size in bytes of a type, or nothing when it is unknown, as for an incomplete type or an
    // array without a bound. The depth limit ends the recursion when damaged links form a circle.
    // Callers must treat no size as a reason to record nothing.
    std::optional<std::uint64_t> sizeOf(const std::unordered_map<std::size_t, Die> &dies, std::size_t type,
                                        int depth) const
    {
        const auto d = dies.find(type);
        if (d == dies.end() || depth > 32) {
            return std::nullopt;
        }
        // A size stated by the entry itself goes before one worked out from its parts.
        if (d->second.byteSize) {
            return d->second.byteSize;
        }
        switch (d->second.tag) {
            case 0x16:
            case 0x26:
            case 0x35:
            case 0x37:  // typedef, const, volatile, restrict
                return sizeOf(dies, d->second.type, depth + 1);
            case 0x01: {  // array: the product of its subranges' counts
                auto element = sizeOf(dies, d->second.type, depth + 1);
                // Each dimension is a child of its own: 4-byte elements with counts 3 and 5 give 4
                // * 3 * 5 = 60. One dimension without a count makes the whole size unknown, and it
                // stays so for the rest of the loop.
                for (const std::size_t c : d->second.children) {
                    const Die &range = dies.at(c);
                    if (range.tag == 0x21 && element) {
                        element = range.count ? std::optional<std::uint64_t>(*element * *range.count)
                                              : std::nullopt;
                    }
                }
                return element;
            }
            default:
                return std::nullopt;
        }
    }

    // The volatile parts of the object of `type` at `at`; `inVolatile`: the whole of it is one.
    void volatileParts(const std::unordered_map<std::size_t, Die> &dies, std::size_t type, std::uint64_t at,
                       bool inVolatile, std::vector<std::pair<std::uint32_t, std::uint32_t>> &parts,
                       int depth) const
    {
        const auto d = dies.find(type);
        // Type 0 (none, or void) and types outside this unit end here without a part.
        if (d == dies.end() || depth > 32) {
            return;
        }
        const Die &t = d->second;
        switch (t.tag) {
            case 0x35: {  // volatile: the whole object
                // There is no descent below this point, so members of a volatile structure do not
                // add ranges inside its own. An unknown or zero size leaves no range to record.
                if (const auto size = sizeOf(dies, type, 0); size && *size > 0) {
                    parts.emplace_back(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(*size));
                }
                return;
            }
            // These add no storage, so the type they name is looked at with the same offset.
            case 0x16:
            case 0x26:
            case 0x37:
                volatileParts(dies, t.type, at, inVolatile, parts, depth + 1);
                return;
            case 0x01: {
                const auto element = sizeOf(dies, t.type, 0);
                const auto whole = sizeOf(dies, type, 0);
                // Both sizes are needed to count the elements, and the zero test also guards the
                // division below.
                if (!element || !whole || *element == 0) {
                    return;
                }
                // The element is examined once, at offset 0, and its parts are then repeated for
                // each element.
                std::vector<std::pair<std::uint32_t, std::uint32_t>> one;
                volatileParts(dies, t.type, 0, inVolatile, one, depth + 1);
                // When the element is volatile from end to end the array becomes a single range:
                // ten volatile 4-byte integers give one of 40 bytes instead of ten.
                if (one.size() == 1 && one[0].first == 0 && one[0].second == *element) {
                    parts.emplace_back(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(*whole));
                    return;
                }
                // Dividing the sizes counts the elements over all dimensions. For three 8-byte
                // structures with a volatile word at 4, the parts start at 4, 12 and 20.
                for (std::uint64_t i = 0; !one.empty() && i < *whole / *element; ++i) {
                    for (const auto &[from, size] : one) {
                        parts.emplace_back(static_cast<std::uint32_t>(at + i * *element + from), size);
                    }
                }
                return;
            }
            case 0x13:
            case 0x17:
            case 0x02:  // structure, union, class: each member
                // The children of a structure can also be nested types or functions, which the tag
                // test leaves out. Offsets add up on the way down, so a part of a nested structure
                // is still counted from the outermost object.
                for (const std::size_t c : t.children) {
                    const Die &member = dies.at(c);
                    if (member.tag == 0x0d /* DW_TAG_member */ && member.memberOffset) {
                        volatileParts(dies, member.type, at + *member.memberOffset, inVolatile, parts,
                                      depth + 1);
                    }
                }
                return;
            default:
                return;
        }
    }

    const std::vector<std::uint8_t> &file_;
    const std::filesystem::path &path_;
    std::map<std::string, std::pair<std::size_t, std::size_t>> sections_;
    // Holds for the unit being read. It must be set before the unit's entries, because value()
    // takes the width of an address from it.
    unsigned addressSize_ = 4;
    unsigned version_ = 5;
};

// Builds the whole description in one go. Any failure throws, so a caller never gets a partly
// filled Elf.
Elf Elf::load(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path.string() + ": cannot read the image");
    }
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    const auto header = at<Elf32_Ehdr>(file, 0, path);
    // The ELF structures used below have the 32-bit layout and are copied without byte swapping,
    // so this check has to come before any other header field is relied on.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS32 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_machine != EM_ARM) {
        throw std::runtime_error(path.string() + ": not a 32-bit little-endian ARM ELF file");
    }
    Elf elf;
    elf.entry = header.e_entry;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        const auto ph = at<Elf32_Phdr>(file, header.e_phoff + std::size_t{i} * header.e_phentsize, path);
        // Segments with no bytes in the file, such as zero-initialised memory, have nothing to
        // copy.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) {
            continue;
        }
        if (std::size_t{ph.p_offset} + ph.p_filesz > file.size()) {
            throw std::runtime_error(path.string() + ": a segment lies outside the file");
        }
        // The physical address is where the bytes are stored. For initialised data it can differ
        // from the virtual address at which the program uses them.
        elf.segments.push_back(
            Segment{ph.p_paddr, {file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz}});
    }
    std::map<std::string, std::pair<std::size_t, std::size_t>> sections;
    // Section names are offsets into this section. With an index out of range an empty header
    // stands in; its size of 0 makes the loop below collect no named sections, while symbols are
    // still read.
    const auto names =
        header.e_shstrndx < header.e_shnum
            ? at<Elf32_Shdr>(file, header.e_shoff + std::size_t{header.e_shstrndx} * header.e_shentsize, path)
            : Elf32_Shdr{};
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        const auto sh = at<Elf32_Shdr>(file, header.e_shoff + std::size_t{i} * header.e_shentsize, path);
        const std::size_t named = std::size_t{names.sh_offset} + sh.sh_name;
        if (names.sh_size != 0 && sh.sh_name < names.sh_size && named < file.size() &&
            sh.sh_type == SHT_PROGBITS) {
            if (std::size_t{sh.sh_offset} + sh.sh_size > file.size()) {
                throw std::runtime_error(path.string() + ": a section lies outside the file");
            }
            const char *text = reinterpret_cast<const char *>(file.data() + named);
            // The first of several sections with the same name is kept, as emplace does not
            // replace an entry.
            sections.emplace(std::string(text, strnlen(text, file.size() - named)),
                             std::pair<std::size_t, std::size_t>{sh.sh_offset, sh.sh_size});
        }
        if (sh.sh_type != SHT_SYMTAB) {
            continue;
        }
        // A symbol table names the section that holds its strings through sh_link; this is not the
        // table of the section names.
        const auto strings =
            at<Elf32_Shdr>(file, header.e_shoff + std::size_t{sh.sh_link} * header.e_shentsize, path);
        for (std::size_t s = 0; s + sizeof(Elf32_Sym) <= sh.sh_size; s += sizeof(Elf32_Sym)) {
            const auto sym = at<Elf32_Sym>(file, sh.sh_offset + s, path);
            const unsigned type = ELF32_ST_TYPE(sym.st_info);
            // Leaves symbols for functions and data, without the entries for files, sections and
            // plain labels.
            if (sym.st_name == 0 || (type != STT_FUNC && type != STT_OBJECT)) {
                continue;
            }
            const std::size_t name = std::size_t{strings.sh_offset} + sym.st_name;
            if (name >= file.size()) {
                continue;
            }
            const char *text = reinterpret_cast<const char *>(file.data() + name);
            // Bit 0 of a function symbol marks Thumb code and is not part of the address: 0x101
            // becomes 0x100. Data symbols may really be odd and are left alone.
            const std::uint32_t address = type == STT_FUNC ? sym.st_value & ~1u : sym.st_value;
            elf.symbols.emplace(std::string(text, strnlen(text, file.size() - name)),
                                Symbol{address, sym.st_size});
        }
    }
    // Comes after the loop because the debug sections may stand anywhere among the headers. The
    // reader is a temporary, so its references to `file` and `path` end with this statement.
    elf.volatiles = Dwarf(file, path, std::move(sections)).volatiles();
    return elf;
}

// Takes the name as the symbol table has it, so a C++ function must be asked for by its mangled
// name.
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
    // Names that are not mangled, such as those of C functions, are handed back unchanged.
    if (status != 0 || text == nullptr) {
        std::free(text);
        return name;
    }
    std::string plain(text);
    // The demangler allocates the text with malloc, so it is copied first and then released with
    // free.
    std::free(text);
    return plain.substr(0, plain.find('('));  // the function's name, without its parameters
}

// Describes an address for a reader by searching the symbols one by one, and the first that covers
// it wins. For a function f at 0x100 with size 0x20, the address 0x104 gives "f+4 (0x00000104)";
// the offset is decimal.
std::string Elf::nameOf(std::uint32_t address) const
{
    for (const auto &[name, sym] : symbols) {
        // A symbol of size 0 counts as one byte long, so it is still found at its own address.
        if (address >= sym.address && address < sym.address + std::max<std::uint32_t>(sym.size, 1)) {
            return demangled(name) + "+" + std::to_string(address - sym.address) + " (" + hex(address) + ")";
        }
    }
    return hex(address);
}

}  // namespace board::m4
