#pragma once
// BIOS HLE layer: serves the guest kernel's event calls directly and can skip
// the BIOS shell at boot; native code consults it through one hook pointer.
#include <cstdint>

struct CPUState;

extern "C" {

struct HleCallRecord {
    uint64_t seq;
    uint64_t cycle;
    uint64_t cycle_last;
    uint32_t vec;
    uint32_t fn;
    uint32_t a0, a1, a2, a3;
    uint32_t ra;
    uint32_t v0;
    uint32_t repeat;
    uint32_t tcb;
    uint8_t route;
    uint8_t exc;
};

struct BiosHlePlanRequest {
    uint32_t kernel_calls_wanted;
    uint32_t keep_intro;
    uint32_t boot_skip_wanted;
    uint32_t deliver_event_anchor;
    uint32_t shell_entry_anchor;
    uint32_t boot_skip_permitted;
};
struct BiosHlePlan {
    uint32_t enable_kernel_calls;
    uint32_t enable_boot_skip;
    uint32_t kernel_call_tier_unavailable;
    uint32_t boot_skip_unavailable;
};

typedef int32_t (*BiosHleHookFn)(CPUState* cpu, uint32_t vector);

BiosHlePlan psx_bios_hle_plan(BiosHlePlanRequest request);
void psx_bios_hle_configure(int32_t kernel_calls, int32_t boot_skip);
int32_t psx_bios_hle_enabled(void);
int32_t psx_bios_hle_boot_skip_enabled(void);
int32_t psx_bios_hle_boot_turbo_active(void);
const char* psx_bios_hle_backend_name(void);
int32_t bios_hle_dispatch(CPUState* cpu, uint32_t vector);
uint64_t psx_hle_ring_seq(void);
const HleCallRecord* psx_hle_ring_entry(uint64_t seq);

}  // extern "C"

static_assert(sizeof(HleCallRecord) == 72);
