#pragma once
// Guest cycle scale: divides instruction cycles by a whole factor 1..64 while
// the rest of the machine keeps its timing; gated by mods and guest RAM.
#include <cstdint>

extern "C" {

extern uint32_t g_psx_gcs_recip_q16;
extern uint32_t g_psx_gcs_frac;
extern uint32_t g_psx_gcs_batch;

struct PsxGuestCycleScaleState {
    uint32_t frac;
    uint32_t mod_gate_open;
    uint32_t ram_gates_matched;
};
static_assert(sizeof(PsxGuestCycleScaleState) == 12);

typedef uint32_t (*PsxGcsRamReader)(uint32_t address, uint32_t size);

void psx_guest_cycle_scale_set(uint32_t n);
void psx_guest_cycle_scale_set_gated(int32_t gated);
void psx_guest_cycle_scale_gate_open(int32_t open);
void psx_mod_set_guest_cycle_scale_gate(int32_t open);
void psx_guest_cycle_scale_set_ram_reader(PsxGcsRamReader reader);
int32_t psx_guest_cycle_scale_ram_gate_add(uint32_t address, uint32_t size, uint32_t mask, uint32_t value);
void psx_guest_cycle_scale_ram_gate_clear(void);
void psx_guest_cycle_scale_vblank(void);
void psx_guest_cycle_scale_snapshot(PsxGuestCycleScaleState* out);
uint32_t psx_guest_cycle_scale_restore(const PsxGuestCycleScaleState* in);
uint32_t psx_guest_cycle_scale(void);
uint32_t psx_mod_guest_cycle_scale(void);
uint32_t psx_guest_cycle_scale_config(void);
// Registers the scale's state-image section (the clock's power-on).
void psx_guest_cycle_scale_register_section(void);

}  // extern "C"

namespace cycle_scale {
constexpr uint32_t ONE_Q16 = 0x10000;
constexpr uint32_t MAX_SCALE = 64;
constexpr uint32_t MAX_RAM_GATES = 8;
constexpr uint32_t STATE_SECTION = 19;
constexpr uint32_t SECTION_BYTES = 12;

// Scales n charged cycles, carrying the remainder in the fraction.
inline uint32_t apply(uint32_t n)
{
    uint64_t t = uint64_t(n) * g_psx_gcs_recip_q16 + g_psx_gcs_frac;
    g_psx_gcs_frac = uint32_t(t & 0xFFFF);
    return uint32_t(t >> 16);
}
}  // namespace cycle_scale
