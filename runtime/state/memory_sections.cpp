/*
 * Describes the memory-control registers and the mod arenas to the section registry. The control
 * block is sized, written and read by running the one field list psxmem::control_fields with a
 * different visitor each time. The arenas keep their own snapshot functions, with a wrapper only
 * for writing through a StateWriter.
 */
#include "runtime/state/memory_sections.h"

#include "runtime/bus/memory.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/state/state_fields.h"

namespace {

using psxmem::ControlRegs;

constexpr uint32_t control_bytes()
{
    return state_fields::section_bytes<ControlRegs>([](auto& v, ControlRegs& c) { psxmem::control_fields(v, c); });
}
// The reader does no bounds checks, so the length test in control_validate is enough only while
// the field list takes exactly this many bytes.
static_assert(control_bytes() == psxmem::CONTROL_SNAPSHOT_BYTES, "the memory-control block is 72 bytes");

void control_write(StateWriter* writer)
{
    state_fields::Writer w{writer};
    psxmem::control_fields(w, *memory_control_state());
}

int control_validate(const uint8_t* section, uint32_t length)
{
    return section && length == psxmem::CONTROL_SNAPSHOT_BYTES;
}

// The arenas write their own block: a 16-byte header and the used bytes.
void arenas_write(StateWriter* writer)
{
    if (uint8_t* at = state_write_reserve(writer, psx_mod_memory_snapshot_bytes())) psx_mod_memory_snapshot_write(at);
}

}  // namespace

extern "C" {

uint32_t memory_control_snapshot_bytes(void) { return psxmem::CONTROL_SNAPSHOT_BYTES; }

uint8_t* memory_control_snapshot_write(uint8_t* out)
{
    return state_fields::write_block(out, psxmem::CONTROL_SNAPSHOT_BYTES, control_write);
}

int memory_control_snapshot_read(const uint8_t* data, uint32_t length)
{
    // Checked before the first field is read, so a refused block leaves the registers untouched.
    if (!control_validate(data, length)) return 0;
    state_fields::Reader r{data};
    psxmem::control_fields(r, *memory_control_state());
    return 1;
}

void memory_sections_register(void)
{
    // Static because the registry keeps the pointers, not copies. Running this again replaces the
    // same two ids.
    static const PsxStateSection control = {memory_sections::CONTROL_SECTION, "memory control",
                                            memory_control_snapshot_bytes, control_write, control_validate,
                                            memory_control_snapshot_read};
    static const PsxStateSection arenas = {memory_sections::MOD_ARENAS_SECTION, "mod memory arenas",
                                           psx_mod_memory_snapshot_bytes, arenas_write,
                                           psx_mod_memory_snapshot_validate, psx_mod_memory_snapshot_read};
    psx_state_register_section(&control);
    psx_state_register_section(&arenas);
}

}  // extern "C"
