// Guest cycle scale: configuration, mod gate and RAM gates.
#include "runtime/hw/cycle_scale.h"

#include <algorithm>

#include "runtime/bus/mod_services.h"
#include "runtime/state/state_fields.h"

extern "C" {
// Reciprocal of the effective scale in 1/65536 units; ONE_Q16 stands for scale 1 and lets callers
// skip the multiplication.
uint32_t g_psx_gcs_recip_q16 = cycle_scale::ONE_Q16;
// Part of a cycle left over by the last scaled charge, below 0x10000.
uint32_t g_psx_gcs_frac;
uint32_t g_psx_gcs_batch;
}

namespace {

using namespace cycle_scale;

// One condition on guest RAM; value is stored already masked, so the VBlank test masks only the
// word it reads.
struct RamGate {
    uint32_t address;
    uint32_t size;
    uint32_t mask;
    uint32_t value;
};

// cfg is the scale asked for and live the one in force. Whatever changes cfg or a gate must bring
// live, the reciprocal and the fraction back in step, normally through rederive.
struct State {
    uint32_t cfg = 1;   // configured scale
    uint32_t live = 1;  // effective scale
    uint32_t gated;     // the configured scale waits for the mod gate
    uint32_t open;      // the mod gate is open
    RamGate ram[MAX_RAM_GATES];
    uint32_t ram_n;
    uint32_t ram_open;  // every RAM gate matched at the last VBlank
};
State s;
PsxGcsRamReader s_ram_read;

// The state-image section: the fraction and the two gate flags.
template <typename V>
constexpr void section_fields(V& v, PsxGuestCycleScaleState& x)
{
    v.u32(x.frac), v.u32(x.mod_gate_open), v.u32(x.ram_gates_matched);
}
static_assert(state_fields::section_bytes<PsxGuestCycleScaleState>([](auto& v, PsxGuestCycleScaleState& x) {
                  section_fields(v, x);
              }) == SECTION_BYTES);

// Present in state images only while a scale other than 1 is configured.
uint32_t section_bytes() { return s.cfg != 1 ? SECTION_BYTES : 0; }

void section_write(StateWriter* writer)
{
    PsxGuestCycleScaleState x{};
    psx_guest_cycle_scale_snapshot(&x);
    state_fields::Writer w{writer};
    section_fields(w, x);
}

int section_validate(const uint8_t* section, uint32_t length) { return section && length == SECTION_BYTES; }

int section_read(const uint8_t* section, uint32_t length)
{
    // Checked before anything is decoded, so a section of the wrong length changes no state.
    if (!section_validate(section, length)) return 0;
    PsxGuestCycleScaleState x{};
    state_fields::Reader r{section};
    section_fields(r, x);
    psx_guest_cycle_scale_restore(&x);
    return 1;
}

constexpr uint32_t PHYS_MASK = 0x1FFFFFFF;
constexpr uint32_t RAM_GATE_REGION_MASK = 0x1F800000;  // gates must lie in the 8 MiB RAM window

uint32_t recip_for(uint32_t scale)
{
    if (scale < 2) return ONE_Q16;
    // Adding half the scale rounds to nearest: scale 6 gives 65539 / 6 = 10923, where plain
    // division gives 10922. Six charged cycles then make 65538, which is one whole cycle and a
    // fraction of 2.
    return (ONE_Q16 + scale / 2) / std::min(scale, MAX_SCALE);
}

// A closed gate of either kind forces scale 1; the configured scale applies only when both kinds
// let it through.
uint32_t target_scale()
{
    if (s.gated && !s.open) return 1;
    if (s.ram_n > 0 && !s.ram_open) return 1;
    return s.cfg;
}

// Returns whether the effective scale changed (the fraction is then zeroed).
bool rederive()
{
    uint32_t target = target_scale();
    // Leaving early keeps the carried fraction, so repeated calls with the same outcome lose no
    // part of a cycle.
    if (target == s.live) return false;
    s.live = target;
    g_psx_gcs_recip_q16 = recip_for(target);
    g_psx_gcs_frac = 0;
    return true;
}

// Size 4 is handled apart because shifting a 32-bit value by 32 is undefined; size 2 gives 0xFFFF.
uint32_t size_mask(uint32_t size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

}  // namespace

extern "C" {

void psx_guest_cycle_scale_set(uint32_t n)
{
    // 0 becomes 1 and 100 becomes 64, so the reciprocal never divides by zero.
    s.cfg = std::clamp<uint32_t>(n, 1, MAX_SCALE);
    rederive();
}

void psx_guest_cycle_scale_set_gated(int32_t gated)
{
    s.gated = gated != 0;
    rederive();
}

void psx_guest_cycle_scale_gate_open(int32_t open)
{
    s.open = open != 0;
    rederive();
}

void psx_mod_set_guest_cycle_scale_gate(int32_t open)
{
    // Within a host output scope the request is dropped and the gate stays as it was.
    if (g_mod_services.psx_mod_host_output_scope()) return;
    psx_guest_cycle_scale_gate_open(open);
}

void psx_guest_cycle_scale_set_ram_reader(PsxGcsRamReader reader) { s_ram_read = reader; }

int32_t psx_guest_cycle_scale_ram_gate_add(uint32_t address, uint32_t size, uint32_t mask, uint32_t value)
{
    if (s.ram_n >= MAX_RAM_GATES) return 0;
    if (size != 1 && size != 2 && size != 4) return 0;
    const uint32_t phys = address & PHYS_MASK;
    // One test covers alignment and range. Address 0x80012346 becomes 0x00012346, which is refused
    // for size 4 because bit 1 is set, but accepted for size 2.
    if (phys & ((size - 1) | RAM_GATE_REGION_MASK)) return 0;
    const uint32_t m = mask & size_mask(size);
    // Value bits outside the mask are dropped, since they could never equal a masked read.
    s.ram[s.ram_n++] = RamGate{phys, size, m, value & m};
    // The new gate has not been compared yet, so the scale falls to 1 at once and can rise again
    // only after a VBlank check or a restore finds the gates matched.
    s.ram_open = 0;
    if (s.live != 1) {
        s.live = 1;
        g_psx_gcs_recip_q16 = ONE_Q16;
        g_psx_gcs_frac = 0;
    }
    return 1;
}

// With no RAM gates left only the mod gate can hold the scale back, so it may rise immediately.
void psx_guest_cycle_scale_ram_gate_clear(void)
{
    s.ram_n = 0;
    s.ram_open = 0;
    rederive();
}

void psx_guest_cycle_scale_vblank(void)
{
    // Without a reader the last result stands, so freshly added gates stay closed.
    if (s.ram_n == 0 || !s_ram_read) return;
    uint32_t matched = 1;
    for (uint32_t i = 0; i < s.ram_n; ++i) {
        const RamGate& g = s.ram[i];
        // Gates combine as a logical AND, and the first mismatch settles the result.
        if ((s_ram_read(g.address, g.size) & g.mask) != g.value) {
            matched = 0;
            break;
        }
    }
    if (matched != s.ram_open) {
        s.ram_open = matched;
        rederive();
    }
}

void psx_guest_cycle_scale_snapshot(PsxGuestCycleScaleState* out)
{
    if (!out) return;
    out->frac = g_psx_gcs_frac;
    out->mod_gate_open = s.open;
    out->ram_gates_matched = s.ram_open;
}

uint32_t psx_guest_cycle_scale_restore(const PsxGuestCycleScaleState* in)
{
    if (!in) return g_psx_gcs_recip_q16;
    // Only the gate results come from the saved state; the configured scale and the gate list stay
    // as they are now.
    s.open = in->mod_gate_open != 0;
    s.ram_open = in->ram_gates_matched != 0;
    rederive();
    // Set after rederive, which zeroes the fraction when the scale changes. The mask keeps it
    // below one whole cycle, as apply leaves it.
    g_psx_gcs_frac = g_psx_gcs_recip_q16 == ONE_Q16 ? 0 : (in->frac & 0xFFFF);
    return g_psx_gcs_recip_q16;
}

void psx_guest_cycle_scale_register_section(void)
{
    // Static, so the registered pointer stays valid after this function returns.
    static const PsxStateSection section = {STATE_SECTION, "guest cycle scale", section_bytes, section_write,
                                            section_validate, section_read};
    psx_state_register_section(&section);
}

uint32_t psx_guest_cycle_scale(void) { return s.live; }
uint32_t psx_mod_guest_cycle_scale(void) { return s.live; }
uint32_t psx_guest_cycle_scale_config(void) { return s.cfg; }

}  // extern "C"
