#pragma once
// The R3000A instruction set: fields of an instruction word, opcodes and
// function codes, exception codes. One decoder for the interpreter, the
// tracing and patching code and the configuration's site checks.
#include <cstdint>

namespace mips {

// Instruction fields, named as in the R3000A manual.
constexpr uint32_t op(uint32_t w) { return w >> 26; }
constexpr uint32_t rs(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t shamt(uint32_t w) { return (w >> 6) & 31; }
constexpr uint32_t funct(uint32_t w) { return w & 63; }
constexpr uint32_t imm16(uint32_t w) { return w & 0xFFFF; }
constexpr uint32_t simm16(uint32_t w) { return (uint32_t)(int32_t)(int16_t)(w & 0xFFFF); }
constexpr uint32_t index26(uint32_t w) { return w & 0x03FFFFFF; }

enum Op : uint32_t {
    SPECIAL = 0x00, REGIMM = 0x01, J = 0x02, JAL = 0x03, BEQ = 0x04, BNE = 0x05, BLEZ = 0x06,
    BGTZ = 0x07, ADDI = 0x08, ADDIU = 0x09, SLTI = 0x0A, SLTIU = 0x0B, ANDI = 0x0C, ORI = 0x0D,
    XORI = 0x0E, LUI = 0x0F, COP0 = 0x10, COP1 = 0x11, COP2 = 0x12, COP3 = 0x13,
    LB = 0x20, LH = 0x21, LWL = 0x22, LW = 0x23, LBU = 0x24, LHU = 0x25, LWR = 0x26,
    SB = 0x28, SH = 0x29, SWL = 0x2A, SW = 0x2B, SWR = 0x2E, LWC2 = 0x32, SWC2 = 0x3A,
};
enum Funct : uint32_t {
    SLL = 0x00, SRL = 0x02, SRA = 0x03, SLLV = 0x04, SRLV = 0x06, SRAV = 0x07, JR = 0x08,
    JALR = 0x09, SYSCALL = 0x0C, BREAK = 0x0D, MFHI = 0x10, MTHI = 0x11, MFLO = 0x12, MTLO = 0x13,
    MULT = 0x18, MULTU = 0x19, DIV = 0x1A, DIVU = 0x1B, ADD = 0x20, ADDU = 0x21, SUB = 0x22,
    SUBU = 0x23, AND = 0x24, OR = 0x25, XOR = 0x26, NOR = 0x27, SLT = 0x2A, SLTU = 0x2B,
};
enum RegimmRt : uint32_t { BLTZ = 0x00, BGEZ = 0x01, BLTZAL = 0x10, BGEZAL = 0x11 };
// Coprocessor rs field.
enum CopRs : uint32_t { MF = 0x00, CF = 0x02, MT = 0x04, CT = 0x06, CO = 0x10 };
constexpr uint32_t COP0_RFE = 0x10;

// R3000A exception codes (CAUSE.ExcCode).
enum Exc : uint32_t { EXC_INT = 0, EXC_ADEL = 4, EXC_ADES = 5, EXC_SYS = 8, EXC_BP = 9, EXC_OV = 12 };

// The physical form of a guest address: the segment bits cleared.
constexpr uint32_t PHYSICAL_MASK = 0x1FFFFFFF;
constexpr uint32_t physical(uint32_t addr) { return addr & PHYSICAL_MASK; }

}  // namespace mips
