#pragma once
// Instruction-cache model: fetch timing, the held words the interpreter runs,
// isolated-cache stores, the CPU step-boundary hook and its state block.
#include <cstdint>

struct CPUState;

extern "C" {

constexpr uint32_t PSX_ICACHE_WORDS = 1024;
constexpr uint32_t PSX_ICACHE_SNAPSHOT_BYTES = 9216;
constexpr uint32_t PSX_ICACHE_SNAPSHOT_TAGS_ONLY = 4096;

extern uint32_t g_psx_icache_tv[PSX_ICACHE_WORDS];
extern uint32_t g_psx_icache_data[PSX_ICACHE_WORDS];
extern uint8_t g_psx_icache_held[PSX_ICACHE_WORDS];
extern int32_t g_psx_icache_active;

typedef void (*PsxStepBoundaryFn)(CPUState* cpu, uint32_t pc, uint64_t cycle);
typedef void (*PsxHistogramFn)(uint32_t pc);
extern PsxStepBoundaryFn g_psx_cpu_step_boundary_callback;
extern uint32_t g_input_instruction_histogram_active;
extern PsxHistogramFn g_input_instruction_histogram_callback;

int32_t psx_icache_enabled(void);
void psx_icache_reset(void);
void psx_icache_fetch(CPUState* cpu, uint32_t pc);
void psx_icache_fetch_fn(CPUState* cpu, uint32_t pc);
void psx_icache_fetch_miss(CPUState* cpu, uint32_t pc);
void psx_icache_isc_store(uint32_t ctrl, uint32_t address, uint32_t value);
void psx_icache_isolated_store(uint32_t address, uint32_t ctrl);
void psx_icache_rederive_data(void);
int32_t psx_icache_shadow_record_begin(void);
int32_t psx_icache_shadow_replay_begin(void);
void psx_icache_shadow_replay_end(void);
void psx_icache_shadow_abort(void);
uint32_t psx_icache_snapshot_bytes(void);
void psx_icache_snapshot_write(uint8_t* buffer);
int32_t psx_icache_snapshot_validate(const uint8_t* buffer, uint32_t length);
int32_t psx_icache_snapshot_read(const uint8_t* buffer, uint32_t length);
int32_t psx_cpu_step_boundary_enabled(int32_t include_replay);
void psx_cpu_step_boundary_fn(CPUState* cpu, uint32_t pc);
void input_instruction_histogram_sample(uint32_t pc);
// Forgets the PSX_ICACHE decision (tests change it).
void psx_icache_reset_setting(void);

}  // extern "C"
