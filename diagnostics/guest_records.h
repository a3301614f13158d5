#pragma once
// What the guest did that diagnostics query later: dispatches to code
// addresses nothing accepted (a ring and a distinct-target table), the same
// for BIOS calls from native code, and the table of guest PCs to probe.
#include <cstdint>

constexpr uint32_t kUnknownRing = 65536;
constexpr uint32_t kUnknownUnique = 1024;
constexpr uint32_t kBioscallRing = 65536;
constexpr uint32_t kBioscallUnique = 2048;
constexpr int kPcProbeSlots = 16;

struct UnknownDispatchEntry {
    uint64_t seq;
    uint32_t target, phys, ra, a0, a1, frame;
    uint8_t reserved[8];
};
struct UnknownUniqueSlot {
    uint32_t phys;  // 0: empty
    uint64_t count;
};
struct BioscallEntry {
    uint64_t seq;
    uint32_t table, index, function, a0, a1, a2, a3, ra, current_function, frame;
    uint8_t in_exception;
};
struct BioscallUniqueSlot {
    uint32_t table, index;
    uint64_t count;  // 0: empty
};
struct PcProbeSlot {
    uint32_t pc;
    uint64_t count;
    uint32_t t0_zero, t0_nonzero, last_t0, last_fp, last_v0, last_mode, last_depth, last_ot_base, last_ot_index,
        last_frame;
};

extern "C" {
// The dispatch-miss handler's record: target, its physical address, r31, r4, r5.
void psx_unknown_dispatch_record(uint32_t target, uint32_t physical, uint32_t ra, uint32_t a0, uint32_t a1);
void crash_trace_unknown_get(UnknownDispatchEntry* out, uint32_t index);
uint64_t crash_trace_unknown_seq_get(void);
void psx_bioscall_record(uint32_t table, uint32_t index, uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t ra);
// The stack-profile object this build answers with; its length.
int ce_profile_json(char* buffer, int size);
}

// The distinct-target tables, for the kernel commands.
UnknownUniqueSlot* unknown_unique_table(void);
uint32_t& unknown_unique_count(void);
// Looks a physical address up from slot (address / 4) mod 1024; false when the table is full of others.
bool unknown_unique_count_in(uint32_t physical);
const BioscallEntry& bioscall_entry(uint64_t seq);
uint64_t bioscall_total(void);
const BioscallUniqueSlot* bioscall_unique_table(void);
uint32_t bioscall_unique_count(void);

// PC probes.
void pc_probe_parse_list(const char* text);
void pc_probe_add(uint32_t pc);
void pc_probe_arm_from_env(void);
// Built-in list 2-5 (any other non-zero value: the default list; 0: none).
void pc_probe_add_preset(int preset);
// No probes, disarmed, with this many samples kept per probe.
void pc_probe_reset(uint32_t sample_max);
void pc_probe_set_armed(bool armed);
uint32_t pc_probe_sample_max(void);
int pc_probe_count(void);
bool pc_probe_armed(void);
const PcProbeSlot* pc_probe_slots(void);
void pc_probe_clear_for_tests(void);
