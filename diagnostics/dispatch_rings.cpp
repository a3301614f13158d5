/*
 * Keeps two in-memory logs about guest jumps and answers queries on them. The publish ring stores
 * the PCs handed back to execution, each with a flag from psx_is_dispatchable. The segment-miss
 * ring stores dispatches that found native code under another address alias, and a hash table
 * beside it counts misses per PC. Sequence counters grow without wrapping to the ring size, so
 * sequence modulo size gives the slot and the counter itself is the total. Nothing here takes a
 * lock.
 */
#include "diagnostics/dispatch_rings.h"

#include <cstring>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/hw/clock.h"

namespace {

PublishRecord s_publish[kPublishRingSize];
uint64_t s_publish_seq = 0;

// One distinct missing PC. A pc of 0 marks a free slot, which is why PC 0 is never counted here.
// home and kind stay as they were at the first miss; later misses just raise count.
struct UniqueSlot {
    uint32_t pc;
    uint32_t home;
    uint32_t kind;
    uint64_t count;
};

SegmentMissRecord s_misses[kSegmentMissRingSize];
uint64_t s_miss_seq = 0;
UniqueSlot s_unique[kSegmentMissUniqueSlots];
uint32_t s_unique_count = 0;

// Open addressing keyed by the word address. PC 0x80010008 gives 0x20004002, modulo 1024 slot 2,
// then 4, 6 and so on. The step of two stays on slots of one parity, and half the table size in
// probes visits each of those once. If other PCs hold them, the miss goes uncounted here but
// remains in the ring.
void count_unique(uint32_t pc, uint32_t home, uint32_t kind)
{
    uint32_t slot = (pc >> 2) % kSegmentMissUniqueSlots;
    for (uint32_t probe = 0; probe < kSegmentMissUniqueSlots / 2; ++probe) {
        UniqueSlot& u = s_unique[slot];
        if (u.pc == pc) {
            ++u.count;
            return;
        }
        if (u.pc == 0) {
            u = UniqueSlot{pc, home, kind, 1};
            ++s_unique_count;
            return;
        }
        slot = (slot + 2) % kSegmentMissUniqueSlots;
    }
}

// Order of the summary: count descending, then PC ascending.
bool before(const UniqueSlot& a, const UniqueSlot& b)
{
    return a.count > b.count || (a.count == b.count && a.pc < b.pc);
}

}  // namespace

extern "C" {

uint32_t psx_publish_note(int32_t site, uint32_t address, uint32_t value)
{
    // The answer is both stored and returned, so a caller can act on the same test that was
    // logged.
    const uint32_t dispatchable = psx_is_dispatchable(address) ? 1 : 0;
    const uint64_t seq = s_publish_seq++;
    s_publish[seq % kPublishRingSize] = PublishRecord{seq,     psx_get_cycle_count(), uint32_t(s_frame_count),
                                                      uint32_t(site), address,  value, dispatchable};
    return dispatchable;
}

uint64_t psx_publish_seq(void) { return s_publish_seq; }

int psx_publish_get(uint64_t index, PublishRecord* out)
{
    // Accepts just the last 1024 sequence numbers. With 1500 written, 476 passes (1500 - 476 =
    // 1024) and 475 is refused because its slot has been overwritten.
    if (!out || index >= s_publish_seq || s_publish_seq - index > kPublishRingSize) return 0;
    *out = s_publish[index % kPublishRingSize];
    return 1;
}

// Walks from the newest record back, so the first match is the latest. out may be null when the
// caller just wants to know whether one exists.
int psx_publish_last_for(uint32_t address, PublishRecord* out)
{
    const uint64_t kept = s_publish_seq < kPublishRingSize ? s_publish_seq : kPublishRingSize;
    for (uint64_t i = 0; i < kept; ++i) {
        const PublishRecord& r = s_publish[(s_publish_seq - 1 - i) % kPublishRingSize];
        // Compares the low 29 bits, so segment aliases match: 0x80010000 and 0xA0010000 differ in
        // bit 29 alone, which the mask drops.
        if (((r.address ^ address) & 0x1FFFFFFF) == 0) {
            if (out) *out = r;
            return 1;
        }
    }
    return 0;
}

const char* psx_publish_site_name(uint32_t site)
{
    static const char* const kNames[] = {"unknown",     "epc_real", "epc_sentinel",    "epc_delay_slot",
                                         "cop0_swi",    "sched_resume_at", "sched_tcb", "rfe",
                                         "deferred_switch", "precise_exit", "interp_exit"};
    // A negative site passed to psx_publish_note is stored as a huge unsigned number and so lands
    // on "unknown" here.
    return site < sizeof kNames / sizeof kNames[0] ? kNames[site] : "unknown";
}

void psx_segment_miss_record_kind(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame, uint32_t kind)
{
    const uint64_t seq = s_miss_seq++;
    s_misses[seq % kSegmentMissRingSize] = SegmentMissRecord{seq, pc, home, ra, sp, frame, kind};
    // PC 0 still gets its ring record, but in the table it would look like a free slot.
    if (pc) count_unique(pc, home, kind);
}

void psx_segment_miss_record(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame)
{
    psx_segment_miss_record_kind(pc, home, ra, sp, frame, 0);
}

// Looks for native code at the same physical address in the other segments, lowest alias first,
// and returns 0 if there is none. For 0xA0010000 it tests 0x00010000, then 0x80010000, and skips
// itself.
uint32_t psx_segment_miss_home(uint32_t pc, NativeEntryTest test)
{
    if (!test) return 0;
    const uint32_t phys = pc & 0x1FFFFFFF;
    // Below 0x80000000 the first entry is pc itself, which the loop then skips, leaving the two
    // upper aliases.
    const uint32_t aliases[] = {pc >= 0x80000000 ? phys : pc, phys + 0x80000000, phys + 0xA0000000};
    for (uint32_t alias : aliases)
        if (alias != pc && test(alias)) return alias;
    return 0;
}

// Returns 0 without recording when pc has native code itself or when no alias has any, so the ring
// holds misses with a known home from this path.
uint32_t psx_segment_miss_note(uint32_t pc, NativeEntryTest test, uint32_t ra, uint32_t sp, uint32_t frame)
{
    if (!test || test(pc)) return 0;
    const uint32_t home = psx_segment_miss_home(pc, test);
    if (home) psx_segment_miss_record_kind(pc, home, ra, sp, frame, 0);
    return home;
}

uint64_t psx_segment_miss_total(void) { return s_miss_seq; }
uint32_t psx_segment_miss_unique(void) { return s_unique_count; }
// Does no range check: an index outside the last 4096 misses yields whatever its slot holds, so
// compare the returned seq with the index.
SegmentMissRecord psx_segment_miss_get(uint64_t index) { return s_misses[index % kSegmentMissRingSize]; }
const char* psx_segment_miss_kind_name(uint32_t kind) { return kind == 1 ? "bios" : "game"; }

// Selects in order without sorting or allocating: each pass scans the table for the best slot that
// ranks strictly after the previous pick. PCs are unique in the table, so ties in count are
// settled and no slot comes out twice. Null output arrays are skipped, and the result is the
// number of rows filled.
int psx_segment_miss_summary(uint32_t* pcs, uint32_t* homes, uint64_t* counts, uint32_t* kinds, int n)
{
    const UniqueSlot* previous = nullptr;
    int filled = 0;
    for (; filled < n; ++filled) {
        const UniqueSlot* pick = nullptr;
        for (const UniqueSlot& u : s_unique) {
            if (u.pc == 0 || (previous && !before(*previous, u))) continue;
            if (!pick || before(u, *pick)) pick = &u;
        }
        if (!pick) break;
        if (pcs) pcs[filled] = pick->pc;
        if (homes) homes[filled] = pick->home;
        if (counts) counts[filled] = pick->count;
        if (kinds) kinds[filled] = pick->kind;
        previous = pick;
    }
    return filled;
}

// Clears the table together with its counter, since pc 0 is what frees a slot. The publish ring is
// left alone.
void psx_segment_miss_reset(void)
{
    std::memset(s_misses, 0, sizeof s_misses);
    std::memset(s_unique, 0, sizeof s_unique);
    s_miss_seq = 0;
    s_unique_count = 0;
}

}  // extern "C"
