/*
 * Logs unknown dispatches and BIOS calls, and holds the table of guest PCs to probe. Each logged
 * event goes into a ring, addressed by its sequence number modulo the ring size, and is counted in
 * a hash table of distinct keys that outlives the ring's overwriting. Probe addresses come from
 * built-in lists or text and pass through one add function that normalises them and drops
 * duplicates. All of it is plain static state without locks.
 */
#include "diagnostics/guest_records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/cpu/interrupt_delivery.h"

namespace {

UnknownDispatchEntry s_unknown_ring[kUnknownRing];
uint64_t s_unknown_seq = 0;
UnknownUniqueSlot s_unknown_unique[kUnknownUnique];
uint32_t s_unknown_unique_count = 0;

BioscallEntry s_bioscall_ring[kBioscallRing];
uint64_t s_bioscall_seq = 0;
BioscallUniqueSlot s_bioscall_unique[kBioscallUnique];
uint32_t s_bioscall_unique_count = 0;

PcProbeSlot s_pc_probe[kPcProbeSlots];
int s_pc_probe_n = 0;
bool s_pc_probe_armed = false;
uint32_t s_pc_probe_sample_max = 32;

// The built-in probe lists, chosen by PSX_VZ_INTRO_PROBE.
const uint32_t kProbeDefault[] = {0x44580, 0x44C80, 0x44CB0, 0x44CDC, 0x44D10, 0x44D18, 0x44DA4, 0x44E58, 0x44EC8};
const uint32_t kProbeOt[] = {0x44580, 0x440A0, 0x44120, 0x44154, 0x441A8, 0x441C0, 0x44268, 0x44DA4};
const uint32_t kProbeWood[] = {0x6A52C, 0x6A564, 0x6A57C, 0x6A590, 0x6A5B4, 0x6A610, 0x6A69C, 0x6A6B8};
const uint32_t kProbeDepth[] = {0x6A608, 0x23094, 0x53E10, 0x440A0, 0x44580, 0x441A8, 0x52F98, 0x444EC, 0x44DA4};
const uint32_t kProbeWoodDl[] = {0x6AAF0, 0x6AB58, 0x6ACE0, 0x6A52C, 0x6A608, 0x6AE90, 0x6AD20, 0x44580};

template <size_t N>
void add_list(const uint32_t (&list)[N])
{
    for (uint32_t pc : list) pc_probe_add(pc);
}

// Only the first character decides, so any value that begins with 0 is off, 0x3 included.
bool env_on(const char* value) { return value && value[0] && value[0] != '0'; }

}  // namespace

extern "C" {

void psx_unknown_dispatch_record(uint32_t target, uint32_t physical, uint32_t ra, uint32_t a0, uint32_t a1)
{
    const uint64_t n = s_unknown_seq++;
    s_unknown_ring[n % kUnknownRing] = UnknownDispatchEntry{n, target, physical, ra, a0, a1, uint32_t(s_frame_count), {}};
    unknown_unique_count_in(physical);
}

void crash_trace_unknown_get(UnknownDispatchEntry* out, uint32_t index)
{
    // The modulo accepts any index; a slot not written yet reads as zeros, so compare with the
    // sequence count first.
    if (out) *out = s_unknown_ring[index % kUnknownRing];
}

uint64_t crash_trace_unknown_seq_get(void) { return s_unknown_seq; }

void psx_bioscall_record(uint32_t table, uint32_t index, uint32_t function, uint32_t a0, uint32_t a1, uint32_t a2,
                         uint32_t a3, uint32_t ra)
{
    const uint64_t n = s_bioscall_seq++;
    s_bioscall_ring[n % kBioscallRing] =
        BioscallEntry{n,  table, index, function, a0, a1, a2, a3, ra, g_debug_current_func_addr, uint32_t(s_frame_count),
                      uint8_t(psx_get_in_exception() ? 1 : 0)};
    // Start slot for the pair: table 0xA0 with index 0x3F gives 40 xor 27279 = 27303, which is
    // slot 679 of 2048.
    const uint32_t h = (table / 4) ^ (index * 433u);
    // Steps forward from the start slot and wraps round. When all slots hold other pairs the call
    // goes uncounted here, though the ring already has it.
    for (uint32_t i = 0; i < kBioscallUnique; ++i) {
        BioscallUniqueSlot& slot = s_bioscall_unique[(h + i) % kBioscallUnique];
        // Emptiness is marked by the count, as zero is a possible table or index. The record path
        // removes nothing, so the first empty slot proves the pair is new.
        if (slot.count == 0) {
            slot = BioscallUniqueSlot{table, index, 1};
            ++s_bioscall_unique_count;
            return;
        }
        if (slot.table == table && slot.index == index) {
            ++slot.count;
            return;
        }
    }
}

int ce_profile_json(char* buffer, int size)
{
    if (!buffer || size <= 0) return 0;
    const int n = std::snprintf(buffer, size_t(size),
                                "{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,\"kb\":%u,"
                                "\"base\":\"0x%llX\",\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},\"frames\":[]}",
                                0xFFFFFFFFu, 0u, 0u, 0u, 0u, 0ull, 0ull, 0ull);
    // snprintf reports the full length even when it cuts the text, so the result is clamped to
    // what the buffer really holds: at most size - 1.
    return n < 0 ? 0 : n < size ? n : size - 1;
}

}  // extern "C"

UnknownUniqueSlot* unknown_unique_table(void) { return s_unknown_unique; }
// Returned by reference, so code that clears the table can reset the count with it; the two must
// stay in step.
uint32_t& unknown_unique_count(void) { return s_unknown_unique_count; }

bool unknown_unique_count_in(uint32_t physical)
{
    // 0x44580 / 4 modulo 1024 is slot 352. 0x45580 lands there too and would take 353 if that is
    // free.
    const uint32_t h = (physical / 4) % kUnknownUnique;
    for (uint32_t i = 0; i < kUnknownUnique; ++i) {
        UnknownUniqueSlot& slot = s_unknown_unique[(h + i) % kUnknownUnique];
        if (slot.phys == physical && slot.phys != 0) {
            ++slot.count;
            return true;
        }
        if (slot.phys == 0) {
            slot = UnknownUniqueSlot{physical, 1};
            ++s_unknown_unique_count;
            return true;
        }
    }
    return false;
}

const BioscallEntry& bioscall_entry(uint64_t seq) { return s_bioscall_ring[seq % kBioscallRing]; }
uint64_t bioscall_total(void) { return s_bioscall_seq; }
const BioscallUniqueSlot* bioscall_unique_table(void) { return s_bioscall_unique; }
uint32_t bioscall_unique_count(void) { return s_bioscall_unique_count; }

void pc_probe_add(uint32_t pc)
{
    // Drops the segment bits, so 0x80044580 and 0x44580 are one probe. Address 0 is refused, and
    // probes beyond the sixteenth are ignored.
    pc &= 0x1FFFFFFF;
    if (!pc) return;
    for (int i = 0; i < s_pc_probe_n; ++i)
        if (s_pc_probe[i].pc == pc) return;
    if (s_pc_probe_n < kPcProbeSlots) s_pc_probe[s_pc_probe_n++] = PcProbeSlot{pc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

void pc_probe_parse_list(const char* text)
{
    if (!text) return;
    // strtok writes into its input, so it works on a copy. Text past 511 characters is cut off.
    char copy[512];
    std::snprintf(copy, sizeof copy, "%s", text);
    for (char* token = std::strtok(copy, ", \t\n"); token; token = std::strtok(nullptr, ", \t\n")) {
        // Base 0 accepts 0x for hexadecimal and reads a leading 0 as octal. A token that is not a
        // number becomes 0, which pc_probe_add ignores.
        pc_probe_add(uint32_t(std::strtoul(token, nullptr, 0)));
    }
}

void pc_probe_arm_from_env(void)
{
    const char* intro = std::getenv("PSX_VZ_INTRO_PROBE");
    const char* list = std::getenv("PSX_PC_PROBE");
    if (!env_on(intro) && !(list && *list)) return;
    // Must precede the adds, since it empties the table. Without either variable the function
    // returns earlier and leaves existing probes alone.
    pc_probe_reset(48);
    // The value itself is the preset number: 1 selects the default list, while a word such as on
    // converts to 0 and adds nothing.
    if (env_on(intro)) pc_probe_add_preset(int(std::strtol(intro, nullptr, 0)));
    pc_probe_parse_list(list);
    // Arms only if at least one address was accepted.
    if (s_pc_probe_n > 0) {
        s_pc_probe_armed = true;
        std::printf("lumivane: pc_probe armed (%d pcs)\n", s_pc_probe_n);
        std::fflush(stdout);
    }
}

void pc_probe_add_preset(int preset)
{
    switch (preset) {
    case 0: break;
    case 2: add_list(kProbeOt); break;
    case 3: add_list(kProbeWood); break;
    case 4: add_list(kProbeDepth); break;
    case 5: add_list(kProbeWoodDl); break;
    default: add_list(kProbeDefault); break;
    }
}

void pc_probe_reset(uint32_t sample_max)
{
    pc_probe_clear_for_tests();
    // Has to follow the clear, which sets the limit back to 32.
    s_pc_probe_sample_max = sample_max;
}

void pc_probe_set_armed(bool armed) { s_pc_probe_armed = armed; }
uint32_t pc_probe_sample_max(void) { return s_pc_probe_sample_max; }
int pc_probe_count(void) { return s_pc_probe_n; }
bool pc_probe_armed(void) { return s_pc_probe_armed; }
const PcProbeSlot* pc_probe_slots(void) { return s_pc_probe; }

void pc_probe_clear_for_tests(void)
{
    std::memset(s_pc_probe, 0, sizeof s_pc_probe);
    s_pc_probe_n = 0;
    s_pc_probe_armed = false;
    s_pc_probe_sample_max = 32;
}
