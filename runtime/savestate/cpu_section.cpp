/*
 * Turns the guest CPU context into a fixed-size wire record and back. One field list serves the
 * compile-time size check, the writer and the reader, so the three cannot disagree on order or
 * width. Both directions work on a local copy, and a loaded context replaces the live one only
 * after its size and ranges have passed.
 */
#include "runtime/savestate/cpu_section.h"

#include "runtime/bus/cpu_state.h"
#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/state/state_fields.h"

namespace {

// The wire order of the context: registers, then the load and stall timing.
template <typename V>
constexpr void fields(V& v, CPUState& c)
{
    for (uint32_t& r : c.gpr) v.u32(r);
    v.u32(c.pc), v.u32(c.hi), v.u32(c.lo);
    for (uint32_t& r : c.cop0) v.u32(r);
    for (uint32_t& r : c.gte_data) v.u32(r);
    for (uint32_t& r : c.gte_ctrl) v.u32(r);
    v.u64(c.muldiv_ready_cycle), v.u64(c.gte_ready_cycle);
    v.bytes_of(c.load_stall, sizeof c.load_stall);
    v.u8(c.load_stall_reg), v.u8(c.load_prev_dest), v.u8(c.load_last_dest);
    v.u32(c.load_stall_arm);
    v.u32(c.pending_load_reg), v.u32(c.pending_load_value), v.u32(c.pending_load_active);
}
static_assert(state_fields::section_bytes<CPUState>([](auto& v, CPUState& c) { fields(v, c); }) == cpu_section::BYTES);

bool in_range(const CPUState& c)
{
    if (c.load_stall_reg > PSX_LOAD_NO_DEST || c.load_prev_dest > PSX_LOAD_NO_DEST ||
        c.load_last_dest > PSX_LOAD_NO_DEST)
        return false;
    // An idle slot may name register 0, but its number must still be below 32.
    if (c.pending_load_reg >= 32 || c.pending_load_active > 1) return false;
    // A load pending into register 0 could never have been armed.
    return !(c.pending_load_active && c.pending_load_reg == 0);
}

}  // namespace

extern "C" {

void cpu_state_wire_write(const CPUState* cpu, StateWriter* writer)
{
    // The copy lets the saved program counter be replaced while the running CPU keeps its own.
    CPUState c = *cpu;
    c.pc = dirty_ram_checkpoint_pc(cpu->pc);
    state_fields::Writer w{writer};
    fields(w, c);
}

int cpu_state_wire_read(const uint8_t* data, uint32_t length, CPUState* cpu)
{
    // The reader gets a bare pointer and no length, so the size must match before a field is read.
    if (!data || length != cpu_section::BYTES) return 0;
    CPUState c{};
    state_fields::Reader r{data};
    fields(r, c);
    if (!in_range(c)) return 0;
    // With a null cpu the call only validates the record.
    if (cpu) {
        // The bus accessors are the running machine's, not the image's.
        c.read_word = cpu->read_word, c.write_word = cpu->write_word;
        c.read_half = cpu->read_half, c.write_half = cpu->write_half;
        c.read_byte = cpu->read_byte, c.write_byte = cpu->write_byte;
        *cpu = c;
    }
    return 1;
}

}  // extern "C"
