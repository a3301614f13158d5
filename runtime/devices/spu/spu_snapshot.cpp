// The sound processor's state-image sections: its registers, voices and
// device-wide values (section 9) and sound RAM (section 10).
#include <cstring>

#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_state.h"

namespace spu {

namespace {

// The guest part, then the host voices of mods and the lazy mixer's clock.
template <typename V>
constexpr void section_fields(V& v, State& st)
{
    fields(v, st);
    for (int i = GUEST_VOICES; i < ALL_VOICES; ++i) voice_fields(v, st.voices[i], st.voice_env[i]);
    v.u64(st.clock), v.u8(st.clock_valid);
}

constexpr uint32_t SECTION_BYTES = state_fields::section_bytes<State>([](auto& v, State& st) { section_fields(v, st); });
static_assert(SECTION_BYTES == GUEST_PART_BYTES + (ALL_VOICES - GUEST_VOICES) * VOICE_RECORD_BYTES + 9);

bool parse(const uint8_t* data, uint32_t length, State& out)
{
    if (!data || length != SECTION_BYTES) return false;
    out = s;  // fields the section does not carry keep their values
    state_fields::Reader r{data};
    section_fields(r, out);
    // Values that index the voice window, the host banks or the envelope tables.
    for (const Voice& voice : out.voices) {
        if (voice.active > 1 || voice.bank > 31 || voice.next_bank > 31 || voice.env_phase > RELEASE ||
            voice.sample_idx < 0 || voice.sample_idx >= 2 * block::SAMPLES)
            return false;
    }
    return out.irq_flag <= 1 && out.rev_phase <= 1 && out.rev_cur < RAM_BYTES && out.clock_valid <= 1;
}

uint32_t section_bytes() { return SECTION_BYTES; }

void write_section(StateWriter* writer)
{
    state_fields::Writer w{writer};
    section_fields(w, s);
}

int validate_section(const uint8_t* data, uint32_t length)
{
    static State scratch;
    return parse(data, length, scratch) ? 1 : 0;
}

int read_section(const uint8_t* data, uint32_t length)
{
    static State scratch;
    if (!parse(data, length, scratch)) return 0;
    s = scratch;
    return 1;
}

uint32_t ram_bytes() { return RAM_BYTES; }
void write_ram(StateWriter* writer) { state_write_bytes(writer, ram, RAM_BYTES); }
int validate_ram(const uint8_t* data, uint32_t length) { return data && length == RAM_BYTES ? 1 : 0; }
int read_ram(const uint8_t* data, uint32_t length)
{
    if (!validate_ram(data, length)) return 0;
    std::memcpy(ram, data, RAM_BYTES);
    return 1;
}

}  // namespace

void register_state_sections()
{
    static const PsxStateSection regs = {9, "sound processor", section_bytes, write_section, validate_section,
                                         read_section};
    static const PsxStateSection sound_ram = {10, "sound RAM", ram_bytes, write_ram, validate_ram, read_ram};
    psx_state_register_section(&regs);
    psx_state_register_section(&sound_ram);
}

}  // namespace spu
