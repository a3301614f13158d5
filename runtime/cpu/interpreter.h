#pragma once
// The R3000A interpreter: runs guest code that has no valid native code.
#include <cstdint>

#include <cstring>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/bus/memory.h"

extern "C" {

// Execute-function results: 0 = continue at *next, 1 = continue at cpu->pc.
int32_t exec_one(CPUState* cpu, uint32_t pc, uint32_t* next);
int32_t exec_one_fetched_context(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next,
                                 int32_t in_slot, uint32_t slot_target, int32_t slot_taken);
// 1 when an interrupt (or an exception) was taken in the slot: the branch must
// then leave cpu->pc alone.
int32_t exec_delay_slot(CPUState* cpu, uint32_t slot_pc, uint32_t target, int32_t taken);
void interp_exception(CPUState* cpu, uint32_t code, uint32_t bad_addr, uint32_t pc);
void interp_cyc_step(CPUState* cpu, uint32_t reg_mask, uint32_t written_reg);
int32_t dirty_ram_word_looks_decodable(uint32_t word);
uint32_t fetch_word(uint32_t addr);
// fetch_word, or the instruction cache's held word where the timing model asks.
uint32_t interp_fetch_instruction(uint32_t pc);
// exec_one_fetched_context outside a delay slot with the reference timing
// mode already known (the dirty-RAM loop decides it once per dispatch).
int32_t exec_one_fetched_known_mode(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next, int32_t ref_timing);

// Register-role bytes per primary opcode and per SPECIAL funct:
// bit 0 rs, bit 1 rt, bit 2 rd, bit 3 r31.
struct PsxCycDepResMask {
    uint8_t op_roles[64];
    uint8_t special_roles[64];
};
extern const PsxCycDepResMask psx_cyc_dep_res_mask;

// Why interpretation stopped on an instruction it does not implement.
extern int32_t g_unsupported_seen;
extern uint32_t g_unsupported_pc;
extern uint32_t g_unsupported_insn;
extern const char* g_unsupported_reason;

extern uint64_t g_slice_irq_taken;
extern uint64_t g_sd_nd_taken;
extern uint64_t g_sd_nd_declined_by_check;
extern uint32_t g_sd_nd_first_declined_pc;
extern int32_t g_interp_boundary_in_progress;
// Delay-slot marker: the slot instruction now executing.
struct InterpSlotMarker {
    uint32_t pc;
    uint32_t active;
};
extern InterpSlotMarker cop0_slot;

// Debug interface, present as inert stubs.
void interp_init(void);
int32_t interp_step(void);
int32_t interp_run(void);
int32_t interp_hit_breakpoint(void);
int32_t interp_break_add(uint32_t addr);
int32_t interp_break_remove(uint32_t addr);
void interp_break_clear_all(void);
void interp_trace_enable(int32_t on);
int32_t interp_trace_count(void);
int32_t interp_trace_get(int32_t index, uint8_t* out);

}  // extern "C"

// Instruction fields, named as in the R3000A manual.
namespace mips {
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
}  // namespace mips

namespace cop0 {
constexpr int BADVADDR = 8;
constexpr uint32_t SR_CU2 = 1u << 30;
constexpr uint32_t SR_KU_IE_STACK = 0x3F;
constexpr uint32_t CAUSE_SW = 0x300;  // software interrupt bits IP0/IP1
}  // namespace cop0

constexpr uint32_t PSX_VECTOR_BEV = 0xBFC00180u;
constexpr uint32_t PSX_VECTOR_RAM = 0x80000080u;

// The instruction word at a guest address, from main RAM (hot path of fetch_word).
inline uint32_t interp_ram_word(uint32_t addr)
{
    uint32_t w;
    std::memcpy(&w, g_psx_ram + ((addr & 0x1FFFFFFF & (psxmem::RAM_WINDOW - 1)) & g_psx_ram_mask & ~3u), 4);
    return w;
}

// Marks a word-aligned RAM address as interpreted (hot path of dirty_ram_note_exec_pc).
inline void interp_note_exec_pc(uint32_t phys) { ram_note_exec_pc(phys); }
