#pragma once
// Idle skip: guest wait loops seen at interrupt checks are fast-forwarded to
// the next event that could end them.
#include <cstdint>

struct CPUState;

extern "C" {

typedef void (*PsxIdleHostWriter)(uint32_t address, uint32_t value);

extern int32_t g_idle_skip_enabled;
extern int32_t g_idle_skip_ext;
extern uint32_t g_idle_note_suppress;
extern uint64_t g_idle_skip_count;
extern uint64_t g_idle_skip_cycles;
extern uint32_t g_idle_skip_last_pc;
extern uint32_t g_idle_skip_last_quantum;
// A loop found busy (its registers move, or it stores) and how many more of
// its checks are not looked at: watching it costs more than it can win.
extern uint32_t g_idle_rest_pc;
extern uint32_t g_idle_rest_checks;

int32_t psx_idle_skip_is_enabled(void);
void psx_idle_skip_set_host_writer(PsxIdleHostWriter fn);
void psx_idle_skip_set_store_tracker(uint32_t* track, uint32_t* last_addr, uint32_t* last_val);
void psx_idle_skip_set_store_counter_sites(const uint32_t* sites, int32_t count);
void psx_idle_skip_set_audited_only(int32_t on);
void psx_idle_note_check(CPUState* cpu, uint32_t pc);
// 1 when store-counter loops at listed sites are watched: they may branch
// inside, so every interrupt check counts; other wait loops are straight code
// seen at their back branch.
int32_t psx_idle_skip_watches_every_check(void);
uint32_t devices_cycles_to_next_idle_event(void);
uint32_t psx_idle_cycles_to_next_observable_event(void);
// Back to "not observing" (state restore, tests).
void psx_idle_skip_reset_observation(void);
// After a state image restored the counter to cycle: a watch begun before it is stale.
void psx_idle_skip_resync_after_restore(uint64_t cycle);

}  // extern "C"

// Whether idle skip is switched on, without a call once it is settled.
inline bool psx_idle_skip_on()
{
    return g_idle_skip_enabled > 0 || (g_idle_skip_enabled < 0 && psx_idle_skip_is_enabled());
}

// True while checks at pc are not worth showing to idle skip; each call
// while it holds counts one of them off.
inline bool psx_idle_resting(uint32_t pc)
{
    if (pc != g_idle_rest_pc || !g_idle_rest_checks) return false;
    --g_idle_rest_checks;
    return true;
}
