/*
 * Keeps the latest samples of where the guest stands in a ring and hands them out singly or as CSV
 * text. Installing allocates the ring and gives the clock a hook and a period; each hook call then
 * stores one sample. Samples are named by a sequence number that keeps growing, and the low bits
 * of that number choose the slot, so a reader must first know that the sample has not been
 * overwritten.
 */
#include "runtime/cpu/cycle_profile.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/atomic_write.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/clock.h"

namespace {

using cycle_profile::CAPACITY;

// The ring comes from calloc, so it has to be released with free and not delete[].
struct FreeRing {
    void operator()(GuestCycleSample* r) const { std::free(r); }
};

struct Profile {
    // Allocated at install with calloc, so that the pages of a ring that
    // fills over a minute of guest time are only touched as samples land.
    std::unique_ptr<GuestCycleSample[], FreeRing> ring;
    uint64_t total = 0;
    uint32_t period = 0;
};
Profile p;

void record(uint64_t cycle, uint32_t samples, uint32_t)
{
    // The ring is null before installation and after a failed allocation; total then stays 0 and
    // readers see an empty profile.
    if (!p.ring) return;
    GuestCycleSample& s = p.ring[p.total & (CAPACITY - 1)];
    s = GuestCycleSample{};
    s.cycle = cycle;
    s.frame = uint32_t(s_frame_count);
    if (const CPUState* cpu = debug_cpu_ptr) {
        s.block = cpu->pc;
        s.ra = cpu->gpr[31];
    }
    s.fn_entry = s.disp = g_debug_current_func_addr;
    s.weight = samples;
    s.phase = uint8_t(g_exec_phase);
    s.flags = psx_get_in_exception() ? 1 : 0;
    ++p.total;
}

}  // namespace

extern "C" {

void guest_cycle_profile_install(void)
{
    const char* v = std::getenv("PSX_GCP_PERIOD");
    p.period = (v && v[0]) ? uint32_t(std::strtoul(v, nullptr, 0)) : cycle_profile::DEFAULT_PERIOD;
    p.total = 0;
    p.ring.reset(static_cast<GuestCycleSample*>(std::calloc(CAPACITY, sizeof(GuestCycleSample))));
    psx_cycle_sample_hook = record;
    psx_cycle_sample_period = p.period;
}

uint32_t guest_cycle_profile_period(void) { return p.period; }
uint64_t guest_cycle_profile_total(void) { return p.total; }
uint64_t guest_cycle_profile_capacity(void) { return CAPACITY; }
// With 524290 samples taken, numbers 0 and 1 have been overwritten and 2 is the oldest.
uint64_t guest_cycle_profile_oldest(void) { return p.total > CAPACITY ? p.total - CAPACITY : 0; }

int32_t guest_cycle_profile_get(uint64_t sequence, GuestCycleSample* out)
{
    // The sequence is compared with the total before the subtraction, which therefore cannot wrap
    // below zero.
    if (!p.ring || sequence >= p.total || p.total - sequence > CAPACITY) return 0;
    if (out) *out = p.ring[sequence & (CAPACITY - 1)];
    return 1;
}

// Both frame bounds are inclusive. The two result pointers may be null and are written only after
// the file has been.
int32_t guest_cycle_profile_write_csv(const char* path, uint32_t first_frame, uint32_t last_frame, uint64_t* rows,
                                      uint64_t* weight_sum)
{
    if (!path) return 0;
    std::string text = "seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n";
    uint64_t n = 0, weight = 0;
    for (uint64_t seq = guest_cycle_profile_oldest(); seq < p.total; ++seq) {
        const GuestCycleSample& s = p.ring[seq & (CAPACITY - 1)];
        if (s.frame < first_frame || s.frame > last_frame) continue;
        char line[160];
        std::snprintf(line, sizeof line, "%llu,%llu,%u,%u,%u,%u,%08X,%08X,%08X,%08X,%08X\n", (unsigned long long)seq,
                      (unsigned long long)s.cycle, s.frame, s.weight, s.phase, s.flags, s.block, s.fn_entry, s.ra,
                      s.native, s.disp);
        text += line;
        ++n;
        weight += s.weight;
    }
    if (!psx::atomic_write_file(path, text, nullptr)) return 0;
    if (rows) *rows = n;
    if (weight_sum) *weight_sum = weight;
    return 1;
}

void starvation_ring_record(void) {}
void starvation_watchdog_heartbeat(void) {}
void starvation_watchdog_check(void) {}
void starvation_ring_dump(void) {}
void starvation_ring_reset(void) {}
void starvation_ring_pc_sample(void) {}
uint64_t starvation_ring_total(void) { return 0; }
int32_t starvation_ring_get(uint64_t, void*) { return 0; }

}  // extern "C"
