#pragma once
// Temporary copies of the CPU context and the cycle clock the GTE builds on,
// kept to the same names and layout; removed once those components land.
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

// Guest cycle clock.
extern uint64_t psx_cycle_count;
extern uint32_t g_psx_cyc_batch;
extern uint32_t g_psx_cyc_batch_limit;
extern int32_t g_psx_cyc_bb_defer;
extern uint32_t* g_psx_cyc_local_acc;
extern uint64_t psx_next_service_cycle;
extern int32_t psx_in_device_service;
extern uint64_t g_psx_cycle_fast_limit;
uint64_t psx_get_cycle_count(void);
void psx_advance_cycles(uint32_t n);
void psx_cyc_batch_flush(void);

// Guest cycle scale.
extern uint32_t g_psx_gcs_recip_q16;
extern uint32_t g_psx_gcs_frac;
extern uint32_t g_psx_gcs_mod_gate_open;
extern uint32_t g_psx_gcs_ram_gates_matched;
void psx_gcs_rederive_scale(void);

// Memory bus and host frame counter.
extern uint32_t g_psx_ram_mask;
extern uint32_t g_debug_last_store_pc;
extern uint64_t s_frame_count;

}  // extern "C"

static_assert(sizeof(CPUState) == 648);
static_assert(offsetof(CPUState, gte_data) == 268);
static_assert(offsetof(CPUState, gte_ctrl) == 396);
static_assert(offsetof(CPUState, muldiv_ready_cycle) == 576);
static_assert(offsetof(CPUState, load_stall_arm) == 628);
