// Interpreter checkpoint and the saved load-delay slot, with their 36-byte
// state-image section.
#include "runtime/cpu/interpreter_checkpoint.h"

#include <cstring>

#include "runtime/bus/cpu_state.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/cpu/interpreter.h"

namespace {

struct Checkpoint {
    uint32_t active;
    uint32_t resume_pc;
    uint32_t in_slot;
    uint32_t slot_target;
    uint32_t slot_taken;
};
Checkpoint s_checkpoint{};
uint32_t s_checkpoint_resume = 0;

uint32_t s_ld_pend_rt = 0;
uint32_t s_ld_pend_val = 0;
uint32_t s_ld_pend_age = 0;
uint32_t s_ld_pend_armed = 0;

enum Word { W_ACTIVE, W_PC, W_IN_SLOT, W_TARGET, W_TAKEN, W_LD_REG, W_LD_VAL, W_LD_AGE, W_LD_ARMED, W_COUNT };
static_assert(W_COUNT * 4 == DIRTY_RAM_CHECKPOINT_BYTES);

void load_words(const uint8_t* data, uint32_t w[W_COUNT])
{
    for (int i = 0; i < W_COUNT; ++i)
        w[i] = (uint32_t)data[i * 4] | ((uint32_t)data[i * 4 + 1] << 8) |
               ((uint32_t)data[i * 4 + 2] << 16) | ((uint32_t)data[i * 4 + 3] << 24);
}

bool flag(uint32_t v) { return v <= 1; }

void default_run_precise(CPUState* cpu) { dirty_ram_checkpoint_take_resume(cpu); }

}  // namespace

extern "C" {

void (*g_psx_run_precise)(CPUState* cpu) = default_run_precise;

void dirty_ram_checkpoint_enter(uint32_t pc, uint32_t in_slot, uint32_t slot_target, uint32_t slot_taken)
{
    s_checkpoint = {1, pc, in_slot, slot_target, slot_taken};
}

void dirty_ram_checkpoint_leave(void) { s_checkpoint = {}; }

uint32_t dirty_ram_checkpoint_pc(uint32_t pc) { return s_checkpoint.active ? s_checkpoint.resume_pc : pc; }

void dirty_ram_checkpoint_write(uint32_t out[9])
{
    if (!out) return;
    out[W_ACTIVE] = s_checkpoint.active;
    out[W_PC] = s_checkpoint.resume_pc;
    out[W_IN_SLOT] = s_checkpoint.in_slot;
    out[W_TARGET] = s_checkpoint.slot_target;
    out[W_TAKEN] = s_checkpoint.slot_taken;
    const bool ref = exec_reference_timing_active();
    out[W_LD_REG] = ref ? 0 : s_ld_pend_rt;
    out[W_LD_VAL] = ref ? 0 : s_ld_pend_val;
    out[W_LD_AGE] = ref ? 0 : s_ld_pend_age;
    out[W_LD_ARMED] = ref ? 0 : s_ld_pend_armed;
}

int32_t dirty_ram_checkpoint_validate(const uint8_t* data, int32_t len)
{
    if (!data || len != DIRTY_RAM_CHECKPOINT_BYTES) return 0;
    uint32_t w[W_COUNT];
    load_words(data, w);
    if (!flag(w[W_ACTIVE]) || !flag(w[W_IN_SLOT]) || !flag(w[W_TAKEN])) return 0;
    if ((w[W_PC] & 3) || (w[W_TARGET] & 3)) return 0;
    if (!w[W_ACTIVE] && (w[W_PC] || w[W_IN_SLOT] || w[W_TARGET] || w[W_TAKEN])) return 0;
    if (exec_reference_timing_active())
        return (w[W_LD_REG] | w[W_LD_VAL] | w[W_LD_AGE] | w[W_LD_ARMED]) == 0;
    if (w[W_LD_REG] >= 32 || !flag(w[W_LD_AGE]) || !flag(w[W_LD_ARMED])) return 0;
    if (w[W_LD_AGE] && !w[W_LD_ARMED]) return 0;
    return 1;
}

int32_t dirty_ram_checkpoint_read(const uint8_t* data, int32_t len)
{
    if (!dirty_ram_checkpoint_validate(data, len)) return 0;
    uint32_t w[W_COUNT];
    load_words(data, w);
    if (!exec_reference_timing_active()) {
        s_ld_pend_rt = w[W_LD_REG];
        s_ld_pend_val = w[W_LD_VAL];
        s_ld_pend_age = w[W_LD_AGE];
        s_ld_pend_armed = w[W_LD_ARMED];
    }
    s_checkpoint = {w[W_ACTIVE], w[W_PC], w[W_IN_SLOT], w[W_TARGET], w[W_TAKEN]};
    s_checkpoint_resume = w[W_ACTIVE];
    return 1;
}

uint32_t dirty_ram_checkpoint_resume_pending(void) { return s_checkpoint_resume; }

void dirty_ram_checkpoint_resume(CPUState* cpu)
{
    if (s_checkpoint_resume) g_psx_run_precise(cpu);
}

int32_t dirty_ram_checkpoint_take_resume(CPUState* cpu)
{
    if (!s_checkpoint_resume) return 0;
    const Checkpoint cp = s_checkpoint;
    s_checkpoint_resume = 0;
    s_checkpoint = {};
    if (cp.in_slot) {
        if (exec_delay_slot(cpu, cp.resume_pc, cp.slot_target, (int32_t)cp.slot_taken)) return 1;
        cpu->pc = cp.slot_taken ? cp.slot_target : cp.resume_pc + 4;
    } else {
        cpu->pc = cp.resume_pc;
    }
    return 1;
}

void dirty_ram_ld_delay_save(uint32_t out[4])
{
    if (!out) return;
    out[0] = s_ld_pend_rt;
    out[1] = s_ld_pend_val;
    out[2] = s_ld_pend_age;
    out[3] = s_ld_pend_armed;
}

void dirty_ram_ld_delay_restore(const uint32_t in[4])
{
    if (!in) return;
    s_ld_pend_rt = in[0];
    s_ld_pend_val = in[1];
    s_ld_pend_age = in[2];
    s_ld_pend_armed = in[3];
}

uint32_t dirty_ram_ld_delay_flush(CPUState* cpu)
{
    uint32_t last = 0;
    if (cpu->pending_load_reg) {
        last = cpu->pending_load_reg;
        cpu->gpr[last] = cpu->pending_load_value;
    }
    cpu->pending_load_reg = 0;
    cpu->pending_load_value = 0;
    cpu->pending_load_active = 0;
    cpu->gpr[0] = 0;
    if (s_ld_pend_armed) {
        s_ld_pend_armed = 0;
        if (s_ld_pend_rt && s_ld_pend_rt < 32) {
            cpu->gpr[s_ld_pend_rt] = s_ld_pend_val;
            last = s_ld_pend_rt;
        }
        cpu->gpr[0] = 0;
    }
    return last;
}

void dirty_ram_ld_delay_discard(void)
{
    s_ld_pend_rt = s_ld_pend_val = s_ld_pend_age = s_ld_pend_armed = 0;
}

int32_t dirty_ram_ld_delay_armed(void) { return (int32_t)s_ld_pend_armed; }

uint64_t dirty_ram_irq_ambient_resync_after_restore(void)
{
    dirty_ram_note_pump_resync();
    return g_dirty_ram_insns_run;
}

}  // extern "C"
