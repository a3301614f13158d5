#pragma once
// Precise execution: a compiled block that a device event or a deliverable
// interrupt would fall inside is stepped in the interpreter instead, with
// interrupts checked between instructions, until native dispatch may resume.
#include <cstdint>

struct CPUState;

extern "C" {

// Switches, read once at start-up by psx_precise_slice_init_from_env.
extern int32_t g_psx_precise_slice;
extern int32_t g_psx_slice_irq_handoff;
extern int32_t g_psx_slice_slot_take;
void psx_precise_slice_init_from_env(void);

extern uint64_t g_slice_fired;
extern uint64_t g_source_cpu_facts_uncached;

// The slice gate: 1 when the block was run precisely (cpu->pc then holds where
// to continue), 0 when compiled code should run it.
int32_t psx_slice_block_impl(CPUState* cpu, uint32_t pc, uint32_t block_cycles, int32_t force);
// Steps from cpu->pc until native dispatch may resume; cpu->pc gets the exit PC.
void psx_run_precise(CPUState* cpu);
int32_t psx_precise_irq_before_public(CPUState* cpu, uint32_t pc);

// Block estimators over the instruction words in RAM (count = instructions).
struct SourceCpuBlockFacts {
    uint32_t loads;
    uint32_t latency;   // GTE commands and multiply/divide
    uint32_t gte_read;  // MFC2/CFC2 into a nonzero register
};
void source_cpu_block_facts(uint32_t pc, uint32_t count);
const SourceCpuBlockFacts* source_cpu_block_last_facts(void);
uint32_t source_cpu_block_bound_facts(CPUState* cpu, uint32_t pc, uint32_t count, uint32_t load_latency);
uint32_t source_cpu_block_bound_ex(CPUState* cpu, uint32_t pc, uint32_t count, uint32_t deadline,
                                   uint32_t load_latency);
int32_t source_cpu_block_gte_value_delay(uint32_t pc, uint32_t count);

// Writes "slice-diag.json" into dir (nothing for a null or too long path).
void psx_slice_diag_write(const char* dir);

// The last precise run, for diagnostics and tests.
struct PreciseRunDiag {
    uint32_t first_pc, first_word, exit_pc, reason, iterations, dispatchable, dirty, in_text, native_wanted;
};
const PreciseRunDiag* psx_precise_last_run(void);

// The last slice the gate ran: its block, first PC and instruction word, the
// PC it committed up to, I_STAT, I_MASK and SR at entry, and 1 when an
// interrupt was deliverable then.
struct PsxSliceLast {
    uint32_t block, first_pc, first_insn, committed, istat, imask, sr, entry_deliverable;
};
PsxSliceLast psx_slice_last(void);

}  // extern "C"

namespace precise {
// Why a precise run stopped.
constexpr uint32_t EXIT_DISPATCHABLE = 1, EXIT_UNSUPPORTED = 2, EXIT_CALL_BAIL = 3, EXIT_ITERATIONS = 4;
constexpr uint32_t MAX_ITERATIONS = 200000;
constexpr uint32_t PUMP_SITE = 7;
}  // namespace precise
