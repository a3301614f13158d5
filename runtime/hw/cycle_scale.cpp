// Guest cycle scale: configuration, mod gate and RAM gates.
#include "runtime/hw/cycle_scale.h"

#include <algorithm>

#include "runtime/bus/mod_services.h"

extern "C" {
uint32_t g_psx_gcs_recip_q16 = cycle_scale::ONE_Q16;
uint32_t g_psx_gcs_frac;
uint32_t g_psx_gcs_batch;
}

namespace {

using namespace cycle_scale;

struct RamGate {
    uint32_t address;
    uint32_t size;
    uint32_t mask;
    uint32_t value;
};

uint32_t s_psx_gcs_cfg = 1;
uint32_t s_psx_gcs_live = 1;
uint32_t s_psx_gcs_gated;
uint32_t s_psx_gcs_open;
RamGate s_psx_gcs_ram[MAX_RAM_GATES];
uint32_t s_psx_gcs_ram_n;
uint32_t s_psx_gcs_ram_open;
PsxGcsRamReader s_psx_gcs_ram_read;

constexpr uint32_t PHYS_MASK = 0x1FFFFFFF;
constexpr uint32_t RAM_GATE_REGION_MASK = 0x1F800000;  // gates must lie in the 8 MiB RAM window

uint32_t recip_for(uint32_t scale)
{
    if (scale < 2) return ONE_Q16;
    return (ONE_Q16 + scale / 2) / std::min(scale, MAX_SCALE);
}

uint32_t target_scale()
{
    if (s_psx_gcs_gated && !s_psx_gcs_open) return 1;
    if (s_psx_gcs_ram_n > 0 && !s_psx_gcs_ram_open) return 1;
    return s_psx_gcs_cfg;
}

// Returns whether the effective scale changed (the fraction is then zeroed).
bool rederive()
{
    uint32_t target = target_scale();
    if (target == s_psx_gcs_live) return false;
    s_psx_gcs_live = target;
    g_psx_gcs_recip_q16 = recip_for(target);
    g_psx_gcs_frac = 0;
    return true;
}

uint32_t size_mask(uint32_t size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

}  // namespace

extern "C" {

void psx_guest_cycle_scale_set(uint32_t n)
{
    s_psx_gcs_cfg = std::clamp<uint32_t>(n, 1, MAX_SCALE);
    rederive();
}

void psx_guest_cycle_scale_set_gated(int32_t gated)
{
    s_psx_gcs_gated = gated != 0;
    rederive();
}

void psx_guest_cycle_scale_gate_open(int32_t open)
{
    s_psx_gcs_open = open != 0;
    rederive();
}

void psx_mod_set_guest_cycle_scale_gate(int32_t open)
{
    if (g_mod_services.psx_mod_host_output_scope()) return;
    psx_guest_cycle_scale_gate_open(open);
}

void psx_guest_cycle_scale_set_ram_reader(PsxGcsRamReader reader) { s_psx_gcs_ram_read = reader; }

int32_t psx_guest_cycle_scale_ram_gate_add(uint32_t address, uint32_t size, uint32_t mask, uint32_t value)
{
    if (s_psx_gcs_ram_n >= MAX_RAM_GATES) return 0;
    if (size != 1 && size != 2 && size != 4) return 0;
    const uint32_t phys = address & PHYS_MASK;
    if (phys & ((size - 1) | RAM_GATE_REGION_MASK)) return 0;
    const uint32_t m = mask & size_mask(size);
    s_psx_gcs_ram[s_psx_gcs_ram_n++] = RamGate{phys, size, m, value & m};
    s_psx_gcs_ram_open = 0;
    if (s_psx_gcs_live != 1) {
        s_psx_gcs_live = 1;
        g_psx_gcs_recip_q16 = ONE_Q16;
        g_psx_gcs_frac = 0;
    }
    return 1;
}

void psx_guest_cycle_scale_ram_gate_clear(void)
{
    s_psx_gcs_ram_n = 0;
    s_psx_gcs_ram_open = 0;
    rederive();
}

void psx_guest_cycle_scale_vblank(void)
{
    if (s_psx_gcs_ram_n == 0 || !s_psx_gcs_ram_read) return;
    uint32_t matched = 1;
    for (uint32_t i = 0; i < s_psx_gcs_ram_n; ++i) {
        const RamGate& g = s_psx_gcs_ram[i];
        if ((s_psx_gcs_ram_read(g.address, g.size) & g.mask) != g.value) {
            matched = 0;
            break;
        }
    }
    if (matched != s_psx_gcs_ram_open) {
        s_psx_gcs_ram_open = matched;
        rederive();
    }
}

void psx_guest_cycle_scale_snapshot(PsxGuestCycleScaleState* out)
{
    if (!out) return;
    out->frac = g_psx_gcs_frac;
    out->mod_gate_open = s_psx_gcs_open;
    out->ram_gates_matched = s_psx_gcs_ram_open;
}

uint32_t psx_guest_cycle_scale_restore(const PsxGuestCycleScaleState* in)
{
    if (!in) return g_psx_gcs_recip_q16;
    s_psx_gcs_open = in->mod_gate_open != 0;
    s_psx_gcs_ram_open = in->ram_gates_matched != 0;
    rederive();
    g_psx_gcs_frac = g_psx_gcs_recip_q16 == ONE_Q16 ? 0 : (in->frac & 0xFFFF);
    return g_psx_gcs_recip_q16;
}

uint32_t psx_guest_cycle_scale(void) { return s_psx_gcs_live; }
uint32_t psx_mod_guest_cycle_scale(void) { return s_psx_gcs_live; }
uint32_t psx_guest_cycle_scale_config(void) { return s_psx_gcs_cfg; }

}  // extern "C"
