#pragma once
// Dirty-RAM dispatch: the one entry for guest targets without valid native
// code. It offers them to the overlay loader and the mods, and otherwise runs
// the interpreter until the guest leaves dirty RAM.
#include <cstdint>

#include "runtime/cpu/exec_state.h"

struct CPUState;

extern "C" {

struct SpanFailure {
    uint32_t reason;
    uint32_t pc;
    uint32_t span_start;
    uint32_t span_end;
    uint32_t r31;
    uint32_t nested_pc;
    uint64_t insns;
};

struct DirtyPcEntry {
    uint32_t phys;
    uint64_t hits;
    uint64_t insns;
    uint64_t entries;
    uint32_t resident_crc;
    uint8_t crc_flag;
    uint32_t entry_ra;
};

constexpr uint32_t DIRTY_PC_TABLE_ROWS = 262144;

int32_t dirty_ram_dispatch(CPUState* cpu, uint32_t pc, uint32_t return_pc);
int32_t dirty_ram_run_span(CPUState* cpu, uint32_t start, uint32_t end, uint64_t budget);
void dirty_ram_span_last_failure(SpanFailure* out);
int32_t dirty_ram_interp_is_active(void);
int32_t psx_exec_phase(void);
// The interpreter's counts at game entry: the counters, and the PC table's
// rows, hits and entries by place (kernel, text, overlay) before it restarted.
struct DirtyBootPhaseRecord {
    uint64_t blocks_run, insns_run, aborts, guard_yields, native_handoffs;
    uint32_t frame;
    uint32_t rows[3];
    uint64_t hits[3], entries[3];
    uint32_t closed;
};
void dirty_ram_pc_table_game_load(void);
// Copies the game-entry record (a DirtyBootPhaseRecord) to out; out, or null for null.
void* dirty_ram_pc_table_preload(void* out);
const DirtyPcEntry* dirty_ram_pc_table_find(uint32_t phys);
// The whole table (DIRTY_PC_TABLE_ROWS rows), null before the first interpreted block.
const DirtyPcEntry* dirty_ram_pc_table(void);
// Marks a word-aligned RAM offset as interpreted (exec PC and page bitmaps).
void dirty_ram_note_exec_pc(uint32_t phys);
// Marks the word at pc as a place where guest execution entered interpreted
// code, in the plane of the address segment it was reached through: the
// overlay compile tool starts its analysis of a captured window there.
void dirty_ram_note_dispatch_entry(uint32_t pc);
// The overlay region's pages (from the overlay region floor to the end of
// RAM), one bit per 4 KiB page as InterpRunLimits::entry_pages reads them.
const uint32_t* dirty_ram_overlay_entry_pages(void);
// Interpreted code went on from the instruction at `from` to pc. When that
// enters the overlay region from outside it while the overlay loader is
// installed, the loader is offered pc (when native is nonzero) and, unless
// it ran the code natively, the entry is noted as the dirty-RAM dispatch
// notes its targets. 1 when the code ran natively: cpu->pc goes on.
int32_t dirty_ram_overlay_entry(CPUState* cpu, uint32_t from, uint32_t pc, int32_t native);
int32_t dirty_ram_re954_json(char* buf, int32_t size);
void dirty_ram_log_marker(uint32_t pc, uint32_t target, uint32_t value);
// Re-reads the environment switches (tests change them).
void dirty_ram_dispatch_reset_settings(void);


struct DirtyUnsupportedStop {
    uint32_t entry, entry_ra, entry_sp;
    uint64_t insns;
    uint32_t pc, insn;
    const char* reason;
};
extern DirtyUnsupportedStop g_dirty_ram_last_unsupported;
extern const char* g_dirty_ram_guard_reason;

}  // extern "C"

