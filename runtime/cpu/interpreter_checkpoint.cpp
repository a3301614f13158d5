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
#include "runtime/state/state_fields.h"

namespace {

// Remembers where the interpreter stands inside an instruction, together with a saved load-delay
// slot, and moves both through a state-image section. Enter and leave bracket the step, and a
// section written between them holds the position. A read checks the whole block before it touches
// live state, then marks an active checkpoint as waiting to be resumed. That resume is consumed
// once and settles cpu->pc, while the load slot waits separately until it is flushed into the
// registers or discarded.
constexpr uint32_t STATE_SECTION = 23;

// When in_slot is set, resume_pc is the address of the delay slot itself and the two slot words
// describe its branch. With active at 0 the other words must be 0 as well, or validation refuses
// the block.
struct Checkpoint {
    uint32_t active;
    uint32_t resume_pc;
    uint32_t in_slot;
    uint32_t slot_target;
    uint32_t slot_taken;
};

// The interpreter's saved load-delay slot, filled only by a restore.
struct LoadSlot {
    uint32_t rt;
    uint32_t val;
    uint32_t age;
    uint32_t armed;
};

struct State {
    Checkpoint checkpoint;
    uint32_t resume;  // a restored checkpoint waits to be resumed
    LoadSlot ld;
};
State s;

// The state-image section: the checkpoint, then the load-delay slot.
struct Section {
    Checkpoint cp;
    LoadSlot ld;
};

// One field list serves the size count, the writer and the reader, so its order is the stored
// layout. Five checkpoint words and four load words make the 36 bytes.
template <typename V>
constexpr void section_fields(V& v, Section& x)
{
    v.u32(x.cp.active), v.u32(x.cp.resume_pc), v.u32(x.cp.in_slot), v.u32(x.cp.slot_target), v.u32(x.cp.slot_taken);
    v.u32(x.ld.rt), v.u32(x.ld.val), v.u32(x.ld.age), v.u32(x.ld.armed);
}
static_assert(state_fields::section_bytes<Section>([](auto& v, Section& x) { section_fields(v, x); }) ==
              DIRTY_RAM_CHECKPOINT_BYTES);

// Under the reference timing mode the load-delay slot is not carried.
Section current_section()
{
    return Section{s.checkpoint, exec_reference_timing_active() ? LoadSlot{} : s.ld};
}

void section_write(StateWriter* writer)
{
    Section x = current_section();
    state_fields::Writer w{writer};
    section_fields(w, x);
}

bool flag(uint32_t v) { return v <= 1; }

// The result can be dropped because cpu->pc already says where to continue.
void default_run_precise(CPUState* cpu) { dirty_ram_checkpoint_take_resume(cpu); }

uint32_t section_bytes() { return DIRTY_RAM_CHECKPOINT_BYTES; }
int section_validate(const uint8_t* data, uint32_t len) { return dirty_ram_checkpoint_validate(data, int32_t(len)); }
int section_read(const uint8_t* data, uint32_t len) { return dirty_ram_checkpoint_read(data, int32_t(len)); }

}  // namespace

extern "C" {

void (*g_psx_run_precise)(CPUState* cpu) = default_run_precise;

void dirty_ram_checkpoint_enter(uint32_t pc, uint32_t in_slot, uint32_t slot_target, uint32_t slot_taken)
{
    s.checkpoint = {1, pc, in_slot, slot_target, slot_taken};
}

void dirty_ram_checkpoint_leave(void) { s.checkpoint = {}; }

uint32_t dirty_ram_checkpoint_pc(uint32_t pc) { return s.checkpoint.active ? s.checkpoint.resume_pc : pc; }

void dirty_ram_checkpoint_init(void)
{
    s = State{};
    // Static because the registry is handed its address.
    static const PsxStateSection section = {STATE_SECTION, "interpreter checkpoint", section_bytes, section_write,
                                            section_validate, section_read};
    psx_state_register_section(&section);
}

void dirty_ram_checkpoint_write(uint32_t out[9])
{
    // The caller's buffer must hold nine words; null is ignored.
    if (!out) return;
    uint8_t block[DIRTY_RAM_CHECKPOINT_BYTES];
    state_fields::write_block(block, sizeof block, section_write);
    // The words in host order: little-endian, as the section.
    std::memcpy(out, block, sizeof block);
}

int32_t dirty_ram_checkpoint_validate(const uint8_t* data, int32_t len)
{
    if (!data || len != DIRTY_RAM_CHECKPOINT_BYTES) return 0;
    Section x{};
    state_fields::Reader r{data};
    section_fields(r, x);
    const Checkpoint& cp = x.cp;
    const LoadSlot& ld = x.ld;
    if (!flag(cp.active) || !flag(cp.in_slot) || !flag(cp.slot_taken)) return 0;
    if ((cp.resume_pc & 3) || (cp.slot_target & 3)) return 0;
    if (!cp.active && (cp.resume_pc || cp.in_slot || cp.slot_target || cp.slot_taken)) return 0;
    // Under this mode an empty load slot is written, so a block with any load word set does not
    // belong to it.
    if (exec_reference_timing_active()) return (ld.rt | ld.val | ld.age | ld.armed) == 0;
    if (ld.rt >= 32 || !flag(ld.age) || !flag(ld.armed)) return 0;
    if (ld.age && !ld.armed) return 0;
    return 1;
}

int32_t dirty_ram_checkpoint_read(const uint8_t* data, int32_t len)
{
    // A refused block leaves the checkpoint, the resume flag and the load slot as they were.
    if (!dirty_ram_checkpoint_validate(data, len)) return 0;
    Section x{};
    state_fields::Reader r{data};
    section_fields(r, x);
    if (!exec_reference_timing_active()) s.ld = x.ld;
    s.checkpoint = x.cp;
    // Reading an inactive checkpoint also cancels a resume that was still waiting.
    s.resume = x.cp.active;
    return 1;
}

uint32_t dirty_ram_checkpoint_resume_pending(void) { return s.resume; }

void dirty_ram_checkpoint_resume(CPUState* cpu)
{
    if (s.resume) g_psx_run_precise(cpu);
}

int32_t dirty_ram_checkpoint_take_resume(CPUState* cpu)
{
    if (!s.resume) return 0;
    // Copied and cleared before the delay slot runs, so the instruction in it finds no resume
    // waiting and cannot take the same one twice.
    const Checkpoint cp = s.checkpoint;
    s.resume = 0;
    s.checkpoint = {};
    if (cp.in_slot) {
        // A non-zero result leaves pc as the slot's execution set it. Otherwise a slot at
        // 0x80010004 continues at its target when the branch was taken and at 0x80010008 when not.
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
    out[0] = s.ld.rt;
    out[1] = s.ld.val;
    out[2] = s.ld.age;
    out[3] = s.ld.armed;
}

void dirty_ram_ld_delay_restore(const uint32_t in[4])
{
    if (!in) return;
    s.ld = LoadSlot{in[0], in[1], in[2], in[3]};
}

// Lands the CPU's own pending load first and the saved slot second, so the saved value wins when
// both name one register. Returns the last register written, or 0 when there was none.
uint32_t dirty_ram_ld_delay_flush(CPUState* cpu)
{
    uint32_t last = 0;
    if (cpu->pending_load_reg) {
        last = cpu->pending_load_reg;
        psx_pending_load_land(cpu);
    }
    cpu->pending_load_reg = 0;
    cpu->pending_load_value = 0;
    cpu->pending_load_active = 0;
    // Register 0 reads as zero on MIPS, so it is cleared in case a landing load wrote to it.
    cpu->gpr[0] = 0;
    if (s.ld.armed) {
        if (s.ld.rt && s.ld.rt < 32) {
            cpu->gpr[s.ld.rt] = s.ld.val;
            last = s.ld.rt;
        }
        // Committed: nothing of it is left to save (an age without armed is no valid slot).
        s.ld = LoadSlot{};
        cpu->gpr[0] = 0;
    }
    return last;
}

void dirty_ram_ld_delay_discard(void)
{
    s.ld = LoadSlot{};
}

int32_t dirty_ram_ld_delay_armed(void) { return (int32_t)s.ld.armed; }

uint64_t dirty_ram_irq_ambient_resync_after_restore(void)
{
    dirty_ram_note_pump_resync();
    return g_dirty_ram_insns_run;
}

}  // extern "C"
