#pragma once
// Dirty-RAM dispatch: the one entry for guest targets without valid native
// code. It offers them to the overlay loader and the mods, and otherwise runs
// the interpreter until the guest leaves dirty RAM.
#include <cstdint>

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
void dirty_ram_span_get(uint32_t* lo, uint32_t* hi);
void dirty_ram_span_set(uint32_t lo, uint32_t hi);
void dirty_ram_span_last_failure(SpanFailure* out);
int32_t dirty_ram_interp_is_active(void);
int32_t psx_exec_phase(void);
void dirty_ram_pc_table_game_load(void);
void* dirty_ram_pc_table_preload(void* out);
const DirtyPcEntry* dirty_ram_pc_table_find(uint32_t phys);
// Marks a word-aligned RAM offset as interpreted (exec PC and page bitmaps).
void dirty_ram_note_exec_pc(uint32_t phys);
// Restarts the interrupt-pump gap accounting (after a state restore).
void dirty_ram_note_pump_resync(void);
// Runs the interrupt check at an interpreter pump site.
void dirty_ram_pump_at(CPUState* cpu, uint32_t pc, uint32_t site);
int32_t dirty_ram_re954_json(char* buf, int32_t size);
void dirty_ram_log_marker(uint32_t pc, uint32_t target, uint32_t value);
// Re-reads the environment switches (tests change them).
void dirty_ram_dispatch_reset_settings(void);

extern int32_t g_dirty_interp_active;
extern int32_t g_exec_phase;
extern uint32_t g_dirty_interp_chain_target;

extern uint64_t g_dirty_ram_blocks_run;
extern uint64_t g_dirty_ram_insns_run;
extern uint64_t g_dirty_window_dispatches;
extern uint64_t g_dirty_ram_aborts;
extern uint64_t g_dirty_ram_guard_yields;
extern uint64_t g_dirty_ram_native_handoffs;
extern uint64_t g_dirty_pump_count;
extern uint64_t g_dirty_pump_max_gap_insns;
extern uint64_t g_async_rfe_fire_count;
extern uint64_t g_sentinel_reach_dirty;
extern uint64_t g_sentinel_reach_traps;
extern uint64_t g_sentinel_reach_async;
extern uint64_t g_dirty_ram_unsupported_midblock;
extern uint64_t g_pczero_count;

struct DirtyUnsupportedStop {
    uint32_t entry, entry_ra, entry_sp;
    uint64_t insns;
    uint32_t pc, insn;
    const char* reason;
};
extern DirtyUnsupportedStop g_dirty_ram_last_unsupported;
extern const char* g_dirty_ram_guard_reason;

}  // extern "C"

namespace dirty_dispatch {
enum PumpSite : uint32_t {
    SITE_CONTROL_TRANSFER = 1,
    SITE_RETURN_ADDRESS = 2,
    SITE_STATIC_CODE = 3,
    SITE_GUARD = 4,
    SITE_NESTED_RETURN = 5,
    SITE_EXIT = 6,
};
constexpr uint64_t INSN_GUARD = 1000000;
constexpr uint64_t PUMP_GAP = 4096;
constexpr uint32_t KERNEL_END = 0x10000;
}  // namespace dirty_dispatch
