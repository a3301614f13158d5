#pragma once
// Where the interpreter stands inside an instruction (for state images saved
// mid-step) and the load-delay slot a restore hands back to it.
#include <cstdint>

struct CPUState;

extern "C" {

constexpr int32_t DIRTY_RAM_CHECKPOINT_BYTES = 36;

// Power-on: no checkpoint, no saved load; registers the state-image section.
void dirty_ram_checkpoint_init(void);
void dirty_ram_checkpoint_enter(uint32_t pc, uint32_t in_slot, uint32_t slot_target, uint32_t slot_taken);
void dirty_ram_checkpoint_leave(void);
uint32_t dirty_ram_checkpoint_pc(uint32_t pc);
void dirty_ram_checkpoint_write(uint32_t out[9]);
int32_t dirty_ram_checkpoint_validate(const uint8_t* data, int32_t len);
int32_t dirty_ram_checkpoint_read(const uint8_t* data, int32_t len);
uint32_t dirty_ram_checkpoint_resume_pending(void);
void dirty_ram_checkpoint_resume(CPUState* cpu);
// Takes the pending resume: clears it and runs the interrupted delay slot.
// Returns 1 when it consumed one (cpu->pc then holds where to continue).
int32_t dirty_ram_checkpoint_take_resume(CPUState* cpu);

void dirty_ram_ld_delay_save(uint32_t out[4]);
void dirty_ram_ld_delay_restore(const uint32_t in[4]);
uint32_t dirty_ram_ld_delay_flush(CPUState* cpu);
void dirty_ram_ld_delay_discard(void);
int32_t dirty_ram_ld_delay_armed(void);

uint64_t dirty_ram_irq_ambient_resync_after_restore(void);

// Runs a precise step loop; provided by precise execution when present.
extern void (*g_psx_run_precise)(CPUState* cpu);

}  // extern "C"
