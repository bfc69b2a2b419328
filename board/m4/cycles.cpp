/*
 * Prices Thumb code by matching opcode bits against masks, without decoding operands beyond what
 * the price needs. The block walk takes one instruction at a time; its first halfword decides
 * between the 16-bit and the 32-bit classifier, and the size found moves the walk on. In both
 * classifiers the first matching test wins, so their order matters. Branches are priced as taken,
 * and a flag tells the caller when that price may be too high.
 */
#include "board/m4/cycles.hpp"

#include <bit>

namespace board::m4 {

namespace {

unsigned registers(unsigned list)
{
    return static_cast<unsigned>(std::popcount(list));
}

unsigned narrow(std::uint16_t hw, bool &conditional)
{
    if ((hw & 0xF800) == 0x4800) {
        return 3;  // LDR literal: a load from flash
    }
    if ((hw & 0xF000) == 0x5000 || (hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000 ||
        (hw & 0xF000) == 0x9000) {
        return 2;  // LDR/STR (B, H, SB, SH): register, immediate and SP-relative offsets
    }
    // Bit 8 is the extra register (LR here, PC in POP), so the mask 0x1FF counts it with r0-r7.
    // PUSH {r4, lr} is 0xB510: two bits set, 3 cycles.
    if ((hw & 0xFE00) == 0xB400) {
        return 1 + registers(hw & 0x1FF);  // PUSH
    }
    if ((hw & 0xFE00) == 0xBC00) {
        return 1 + registers(hw & 0x1FF) + ((hw & 0x100) != 0 ? kTakenBranch : 0);  // POP (PC: a return)
    }
    if ((hw & 0xF000) == 0xC000) {
        return 1 + registers(hw & 0xFF);  // LDM/STM
    }
    if ((hw & 0xF000) == 0xD000) {
        const unsigned cond = (hw >> 8) & 0xF;
        if (cond >= 0xE) {
            return 1;  // UDF, SVC
        }
        conditional = true;
        return 1 + kTakenBranch;  // B<cond>
    }
    if ((hw & 0xF800) == 0xE000 || (hw & 0xFF00) == 0x4700) {
        return 1 + kTakenBranch;  // B, BX, BLX
    }
    // The mask leaves out bit 11 (zero or nonzero) and bit 9 (the top of the offset), so one test
    // covers both instructions.
    if ((hw & 0xF500) == 0xB100) {
        conditional = true;
        return 1 + kTakenBranch;  // CBZ, CBNZ
    }
    return 1;
}

unsigned wide(std::uint16_t hw1, std::uint16_t hw2, bool &conditional)
{
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000) != 0) {
        if ((hw2 & 0x5000) != 0) {
            return 1 + kTakenBranch;  // BL, B.W
        }
        // These are the upper three bits of the condition. All ones would be condition 0xE or 0xF,
        // which this encoding gives to system instructions.
        if (((hw1 >> 7) & 0x7) != 0x7) {
            conditional = true;
            return 1 + kTakenBranch;  // B<cond>.W
        }
        return 1;  // MSR, MRS, barriers, hints
    }
    if ((hw1 & 0xFE00) == 0xE800 || (hw1 & 0xFE00) == 0xE900) {
        if ((hw1 & 0x0040) == 0) {
            const bool load = (hw1 & 0x0010) != 0;
            // Bit 13 stands for SP and is not counted. A load of r4-r8 and PC has 0x81F0 here: 1 +
            // 6 + 3 = 10 cycles.
            return 1 + registers(hw2 & 0xDFFF) + (load && (hw2 & 0x8000) != 0 ? kTakenBranch : 0);  // LDM/STM
        }
        if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {
            return 2 + 1 + kTakenBranch;  // TBB, TBH
        }
        if ((hw1 & 0x0120) != 0 || (hw1 & 0xFE40) == 0xE840 || (hw1 & 0xFE40) == 0xE940) {
            return 3;  // LDRD, STRD
        }
        return 2;  // LDREX, STREX
    }
    if ((hw1 & 0xFE00) == 0xF800) {
        const bool literal = (hw1 & 0x000F) == 0xF && (hw1 & 0x0010) != 0;
        return 2 + (literal ? 1 : 0);  // LDR/STR (B, H, SB, SH).W, PLD
    }
    if ((hw1 & 0xFFF0) == 0xFB90 || (hw1 & 0xFFF0) == 0xFBB0) {
        return 7;  // SDIV, UDIV: 2 to 12
    }
    if ((hw1 & 0xEE00) == 0xEC00) {
        // VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP (coprocessors 10 and 11)
        const bool single = (hw1 & 0x0120) == 0x0100;
        if (single) {
            return 2 + ((hw1 & 0x000F) == 0xF ? 1 : 0);
        }
        // The low byte counts words, not registers, so a double counts as two; sixteen singles
        // cost 17.
        const unsigned words = hw2 & 0xFF;
        return 1 + (words != 0 ? words : 1);
    }
    if ((hw1 & 0xEF00) == 0xEE00) {
        if ((hw1 & 0xFFB0) == 0xEE80 && (hw2 & 0x0E50) == 0x0A00) {
            return 14;  // VDIV
        }
        if ((hw1 & 0xFFBF) == 0xEEB1 && (hw2 & 0x0ED0) == 0x0AC0) {
            return 14;  // VSQRT
        }
        return 1;  // floating-point data processing, VMOV, VMRS, VMSR
    }
    return 1;
}

}  // namespace

// The top five bits 11101, 11110 and 11111 mark a 32-bit instruction. `second` is ignored for a
// 16-bit one.
unsigned instructionCycles(std::uint16_t first, std::uint16_t second, unsigned &size, bool &conditional)
{
    conditional = false;
    const unsigned top = first >> 11;
    if (top == 0x1D || top == 0x1E || top == 0x1F) {
        size = 4;
        return wide(first, second, conditional);
    }
    size = 2;
    return narrow(first, conditional);
}

BlockCycles blockCycles(const std::uint8_t *code, std::size_t bytes)
{
    BlockCycles block;
    std::size_t at = 0;
    // An odd byte at the end is left out. Each pass overwrites `conditional`, so the last
    // instruction decides it. A load (2) and a conditional branch (4) make 6 cycles, 3 when it
    // falls through.
    while (at + 2 <= bytes) {
        const auto first = static_cast<std::uint16_t>(code[at] | (code[at + 1] << 8));
        const auto second = at + 4 <= bytes ? static_cast<std::uint16_t>(code[at + 2] | (code[at + 3] << 8))
                                            : std::uint16_t{0};
        unsigned size = 2;
        bool conditional = false;
        block.cycles += instructionCycles(first, second, size, conditional);
        block.conditional = conditional;
        ++block.instructions;
        at += size;
    }
    return block;
}

}  // namespace board::m4
