#pragma once
// The guest CPU context shared by native code modules, the interpreter, the
// guest kernel and the GTE. Modules address members by byte offset, so the
// layout (reserved bytes included) is fixed.
#include <cstddef>
#include <cstdint>

extern "C" {

typedef uint32_t (*PsxReadFn)(uint32_t address);
typedef void (*PsxWriteFn)(uint32_t address, uint32_t value);

struct CPUState {
    uint32_t gpr[32];
    uint32_t pc;
    uint32_t hi;
    uint32_t lo;
    uint32_t cop0[32];
    uint32_t gte_data[32];
    uint32_t gte_ctrl[32];
    uint8_t reserved0[4];
    PsxReadFn read_word;
    PsxWriteFn write_word;
    PsxReadFn read_half;
    PsxWriteFn write_half;
    PsxReadFn read_byte;
    PsxWriteFn write_byte;
    uint64_t muldiv_ready_cycle;
    uint64_t gte_ready_cycle;
    uint8_t load_stall[33];
    uint8_t load_stall_reg;
    uint8_t load_prev_dest;
    uint8_t load_last_dest;
    uint32_t load_stall_arm;
    uint32_t pending_load_reg;
    uint32_t pending_load_value;
    uint32_t pending_load_active;
    uint8_t reserved1[4];
};

// Commits a delayed load before control leaves the current instruction stream.
void psx_load_value_commit(CPUState* cpu);
// 0 for pc 0 ("continue after the current instruction") and the exception sentinel.
int psx_is_dispatchable(uint32_t pc);
// Zeroes the context, resets the instruction cache, installs the bus accessors
// and points it at the BIOS reset vector with BEV set.
void psx_cpu_state_init(CPUState* cpu);

}  // extern "C"

// Coprocessor-0 register numbers and the bits the runtime uses.
namespace cop0 {
constexpr int JUMPDEST = 6;  // branch target of an exception taken in a delay slot
constexpr int BADVADDR = 8;
constexpr int SR = 12;
constexpr int CAUSE = 13;
constexpr int EPC = 14;

constexpr uint32_t SR_IEC = 1u << 0;   // interrupt enable, current
constexpr uint32_t SR_KUC = 1u << 1;   // kernel/user, current
constexpr uint32_t SR_KU_IE_CURRENT_PREVIOUS = 0xF;
constexpr uint32_t SR_KU_IE_STACK = 0x3F;  // current, previous and old KU/IE pairs
constexpr uint32_t SR_IM2 = 1u << 10;  // mask of the interrupt-controller line
constexpr uint32_t SR_ISC = 1u << 16;  // isolate cache
constexpr uint32_t SR_BEV = 1u << 22;  // boot exception vectors
constexpr uint32_t SR_CU2 = 1u << 30;  // the GTE is usable

constexpr uint32_t CAUSE_EXCCODE_SHIFT = 2;
constexpr uint32_t CAUSE_EXCCODE_MASK = 0x1Fu << CAUSE_EXCCODE_SHIFT;
constexpr uint32_t CAUSE_SW = 0x300;   // software interrupt bits IP0/IP1
constexpr uint32_t CAUSE_IP2 = 1u << 10;
constexpr uint32_t CAUSE_IP = 0xFF00;  // all interrupt-pending bits
constexpr uint32_t CAUSE_CE_SHIFT = 28;  // coprocessor number of the faulting instruction
constexpr uint32_t CAUSE_BT = 1u << 30;  // the branch of the delay slot was taken
constexpr uint32_t CAUSE_BD = 1u << 31;

// Exception entry pushes the KU/IE pairs: current to previous, previous to old.
constexpr uint32_t sr_push(uint32_t sr) { return (sr & ~SR_KU_IE_STACK) | ((sr << 2) & SR_KU_IE_STACK); }
// RFE pops them back; the old pair stays as it is.
constexpr uint32_t sr_rfe(uint32_t sr)
{
    return (sr & ~SR_KU_IE_CURRENT_PREVIOUS) | ((sr >> 2) & SR_KU_IE_CURRENT_PREVIOUS);
}
// The runtime's own return from an exception pops them and clears the old pair.
constexpr uint32_t sr_unwind(uint32_t sr) { return (sr & ~SR_KU_IE_STACK) | ((sr >> 2) & SR_KU_IE_CURRENT_PREVIOUS); }

constexpr uint32_t EXC_SYSCALL = 8;
constexpr uint32_t EXC_BREAK = 9;
}  // namespace cop0

constexpr uint32_t PSX_RESET_VECTOR = 0xBFC00000u;
constexpr uint32_t PSX_VECTOR_BEV = 0xBFC00180u;  // exceptions while SR.BEV is set
constexpr uint32_t PSX_VECTOR_RAM = 0x80000080u;
constexpr uint32_t PSX_EXCEPTION_SENTINEL = 0x80000048u;
constexpr uint32_t PSX_LOAD_NO_DEST = 32;

// Lands a delayed load in its register. The start-up marks "no load" with
// register 32, which names no general register (it would be pc), so nothing is
// written for it.
inline void psx_pending_load_land(CPUState* cpu)
{
    const uint32_t r = cpu->pending_load_reg;
    if (r != 0 && r < PSX_LOAD_NO_DEST) cpu->gpr[r] = cpu->pending_load_value;
}

static_assert(sizeof(CPUState) == 648);
static_assert(offsetof(CPUState, gpr) == 0);
static_assert(offsetof(CPUState, pc) == 128);
static_assert(offsetof(CPUState, hi) == 132);
static_assert(offsetof(CPUState, lo) == 136);
static_assert(offsetof(CPUState, cop0) == 140);
static_assert(offsetof(CPUState, cop0) + cop0::SR * 4 == 188);
static_assert(offsetof(CPUState, cop0) + cop0::CAUSE * 4 == 192);
static_assert(offsetof(CPUState, cop0) + cop0::EPC * 4 == 196);
static_assert(offsetof(CPUState, gte_data) == 268);
static_assert(offsetof(CPUState, gte_ctrl) == 396);
static_assert(offsetof(CPUState, read_word) == 528);
static_assert(offsetof(CPUState, write_word) == 536);
static_assert(offsetof(CPUState, read_half) == 544);
static_assert(offsetof(CPUState, write_half) == 552);
static_assert(offsetof(CPUState, read_byte) == 560);
static_assert(offsetof(CPUState, write_byte) == 568);
static_assert(offsetof(CPUState, muldiv_ready_cycle) == 576);
static_assert(offsetof(CPUState, gte_ready_cycle) == 584);
static_assert(offsetof(CPUState, load_stall) == 592);
static_assert(offsetof(CPUState, load_stall_reg) == 625);
static_assert(offsetof(CPUState, load_prev_dest) == 626);
static_assert(offsetof(CPUState, load_last_dest) == 627);
static_assert(offsetof(CPUState, load_stall_arm) == 628);
static_assert(offsetof(CPUState, pending_load_reg) == 632);
static_assert(offsetof(CPUState, pending_load_value) == 636);
static_assert(offsetof(CPUState, pending_load_active) == 640);
