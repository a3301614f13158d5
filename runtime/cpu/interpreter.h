#pragma once
// The R3000A interpreter: runs guest code that has no valid native code.
#include <cstdint>

#include <cstring>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/mips_isa.h"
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

// The decoded fast path: instructions decoded once and run with the global
// modes checked once per run instead of per instruction. It may run while the
// reference timing mode (ref_timing), the mods' instruction hooks and
// immediate patches, the step and histogram hooks, the precision shadow and
// lockstep replays are all off; the results are the same as exec_one's.
int32_t interp_fast_path_ready(int32_t ref_timing);
// Where a run may go on after a taken control transfer: nowhere (the caller
// handles every transfer), within its page as the dirty-RAM loop would (the
// caller's work there being a quiet interrupt pump and no hooks), or anywhere
// as the boot ROM loop would (its work being a quiet pump).
enum InterpTransfers : uint32_t { INTERP_TRANSFERS_NONE, INTERP_TRANSFERS_DIRTY_PAGE, INTERP_TRANSFERS_ANY };
struct InterpRunLimits {
    uint32_t limit;      // instructions at most (at least one runs)
    uint32_t stop_pc;    // a next address or transfer target that ends the run (0 none)
    uint32_t transfers;  // InterpTransfers
    uint32_t cross_pages;  // sequential code may run on into the next page
    uint64_t counted;    // the caller's instruction count before pc (the dirty-RAM loop polls every 4096)
    // One bit per 4 KiB page of the 29-bit physical space (INTERP_PAGE_BITS
    // bits): a transfer to a marked page ends the run (null: none is marked).
    // The caller's native code may start there.
    const uint32_t* stop_pages;
    // Pages in the same form: a transfer, or code running on, from an
    // unmarked page into a marked one ends the run, so the caller sees code
    // entered there from outside (null: none is marked).
    const uint32_t* entry_pages = nullptr;
};
constexpr uint32_t INTERP_PAGE_BITS = 1u << (29 - 12);
inline bool interp_page_marked(const uint32_t* pages, uint32_t addr)
{
    const uint32_t page = (addr & 0x1FFFFFFFu) >> 12;
    return (pages[page >> 5] >> (page & 31)) & 1u;
}
struct InterpRun {
    uint32_t pc;        // the last instruction's address
    uint32_t next;      // where it continues (as exec_one's *next)
    uint32_t executed;  // instructions run, the last one included
    int32_t result;     // the last instruction's result
    uint32_t word;      // the last instruction's word
};
// Runs instructions from pc on the fast path until one needs its caller:
// it transfers control where the run may not follow (or stops as unsupported,
// or to stop_pc or a stop page), its next address is stop_pc or on a page the
// run may not enter, it is an
// MTC0 to SR, the limit is reached, or code it called switched a mode the
// fast path needs. Every instruction but the last is counted in
// g_dirty_ram_insns_run and had its caller's work done; the caller finishes
// the last one as it would after exec_one.
void interp_run_fast(CPUState* cpu, uint32_t pc, const InterpRunLimits& limits, InterpRun* out);

// Register-role bytes per primary opcode and per SPECIAL funct:
// bit 0 rs, bit 1 rt, bit 2 rd, bit 3 r31.
struct PsxCycDepResMask {
    uint8_t op_roles[64];
    uint8_t special_roles[64];
};
extern const PsxCycDepResMask psx_cyc_dep_res_mask;

// Why interpretation stopped on an instruction it does not implement.
extern int32_t g_unsupported_seen;
// Halts the machine, naming the word and address, when the last instruction could not be run.
void interp_halt_if_unsupported(void);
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
    uint32_t next;  // where the branch goes after its slot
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


// The instruction word at a guest address, from main RAM (hot path of fetch_word).
inline uint32_t interp_ram_word(uint32_t addr)
{
    uint32_t w;
    std::memcpy(&w, g_psx_ram + ((addr & 0x1FFFFFFF & (psxmem::RAM_WINDOW - 1)) & g_psx_ram_mask & ~3u), 4);
    return w;
}

// Marks a word-aligned RAM address as interpreted (hot path of dirty_ram_note_exec_pc).
inline void interp_note_exec_pc(uint32_t phys) { ram_note_exec_pc(phys); }
