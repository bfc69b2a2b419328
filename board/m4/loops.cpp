#include "board/m4/loops.hpp"

namespace board::m4 {

namespace {

struct Access {
    unsigned base;
    std::int32_t offset;
    unsigned size;
};

// One instruction of a delay loop: its size, and the memory it accesses; false when it is of
// any other kind.
bool decode(std::uint16_t hw, std::uint16_t hw2, unsigned &size, std::optional<Access> &access)
{
    access.reset();
    const unsigned top = hw >> 11;
    if (top == 0x1D || top == 0x1E || top == 0x1F) {
        size = 4;
        const unsigned rn = hw & 0xF;
        switch (hw & 0xFFF0) {
            case 0xF880:  // STRB.W, LDRB.W, STRH.W, LDRH.W, STR.W, LDR.W with a 12-bit offset
            case 0xF890:
            case 0xF8A0:
            case 0xF8B0:
            case 0xF8C0:
            case 0xF8D0: {
                if (rn == 15) {
                    return false;
                }
                const unsigned bytes = 1u << ((hw >> 5) & 3);
                access = Access{rn, static_cast<std::int32_t>(hw2 & 0xFFF), bytes};
                return true;
            }
            default:
                break;
        }
        if ((hw & 0xFFF0) == 0xFA10 || (hw & 0xFFF0) == 0xFA50) {
            return (hw2 & 0xF0C0) == 0xF080 || (hw2 & 0xF0F0) == 0xF080;  // UXTH.W, UXTB.W
        }
        if ((hw & 0xFA00) == 0xF000 && (hw2 & 0x8000) == 0) {
            // Data processing with a modified immediate: ADD, SUB, CMP, MOV, ... (not AND,
            // ORR, EOR, BIC and kin: bits 8-5 of 0, 2, 4, 1, 3)
            const unsigned op = (hw >> 5) & 0xF;
            return op == 0x8 || op == 0xD || op == 0x2 || op == 0xA || op == 0xB;
        }
        if ((hw & 0xFBF0) == 0xF240) {
            return true;  // MOVW
        }
        if ((hw & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x8000 && ((hw >> 7) & 7) != 7) {
            return true;  // B<cond>.W
        }
        if ((hw & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x9000) {
            return true;  // B.W
        }
        return false;
    }
    size = 2;
    if ((hw & 0xF800) == 0x1800 || (hw & 0xE000) == 0x2000) {
        return true;  // ADDS/SUBS register or 3-bit immediate; MOVS/CMP/ADDS/SUBS 8-bit immediate
    }
    if ((hw & 0xFF00) == 0x4500 || (hw & 0xFF00) == 0x4600 || (hw & 0xFFC0) == 0x4280) {
        return true;  // CMP, MOV (high registers), CMP register
    }
    if ((hw & 0xFF00) == 0xB200) {
        return true;  // SXTH, SXTB, UXTH, UXTB
    }
    if ((hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000) {
        // LDR/STR(B) and LDRH/STRH with a 5-bit immediate
        unsigned bytes = 4;
        std::int32_t scale = 4;
        if ((hw & 0xF000) == 0x7000) {
            bytes = 1;
            scale = 1;
        } else if ((hw & 0xF000) == 0x8000) {
            bytes = 2;
            scale = 2;
        }
        access = Access{(hw >> 3) & 7u, static_cast<std::int32_t>((hw >> 6) & 0x1F) * scale, bytes};
        return true;
    }
    if ((hw & 0xF000) == 0x9000) {
        access = Access{13, static_cast<std::int32_t>(hw & 0xFF) * 4, 4};  // LDR/STR [sp, #imm]
        return true;
    }
    if ((hw & 0xF000) == 0xD000) {
        return ((hw >> 8) & 0xF) < 0xE;  // B<cond>
    }
    if ((hw & 0xF800) == 0xE000 || (hw & 0xF500) == 0xB100) {
        return true;  // B, CBZ, CBNZ
    }
    if ((hw & 0xFF00) == 0xBF00) {
        return (hw & 0x000F) == 0;  // NOP and the other hints (an IT block is not followed)
    }
    return false;
}

}  // namespace

std::optional<LoopCounter> loopCounter(const std::uint8_t *code, std::size_t codeSize,
                                       const std::vector<std::pair<std::uint32_t, std::uint32_t>> &blocks)
{
    std::optional<LoopCounter> counter;
    bool stores = false;
    for (const auto &[start, bytes] : blocks) {
        if (start >= codeSize || bytes > codeSize - start) {
            return std::nullopt;
        }
        std::uint32_t at = start;
        while (at + 2 <= start + bytes) {
            const auto hw = static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8));
            const auto hw2 = at + 4 <= codeSize
                                 ? static_cast<std::uint16_t>(code[at + 2] | (code[at + 3] << 8))
                                 : std::uint16_t{0};
            unsigned size = 2;
            std::optional<Access> access;
            if (!decode(hw, hw2, size, access)) {
                return std::nullopt;
            }
            if (access) {
                if (!counter) {
                    counter = LoopCounter{access->base, access->offset, access->size};
                } else if (counter->base != access->base || counter->offset != access->offset ||
                           counter->size != access->size) {
                    return std::nullopt;  // a second variable
                }
                const bool store = size == 2 ? (hw & 0x0800) == 0 : (hw & 0x0010) == 0;
                stores = stores || store;
            }
            at += size;
        }
    }
    if (!counter || !stores) {
        return std::nullopt;
    }
    return counter;
}

}  // namespace board::m4
