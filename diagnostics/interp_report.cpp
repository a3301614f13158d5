/*
 * Builds the JSON object that tells how much guest code ran in the interpreter, where it ran and
 * why native code was missed. At game entry the installed hook saves the running counters in
 * s_preload; a later report subtracts them to separate the time before entry from the time after.
 * psx_interp_report_current collects the live values and passes them to psx_interp_report_json,
 * which works only from its input. The text goes through one bounded writer whose error state
 * sticks, so overflow is checked once at the end.
 */
#include "diagnostics/interp_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/diag_services.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "setup/overlay_loader/overlay_loader.h"

namespace {

// Drops the top three address bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
constexpr uint32_t kPhys = 0x1FFFFFFF;
constexpr uint32_t kKernelEnd = 0x10000;
constexpr int kHottest = 32;
// Indexed by the result of place_of, so the two must keep the same order.
const char* const kPlaces[kInterpPlaces] = {"kernel", "text", "overlay"};
// Same order as the slots filled by current_counters; a change to one needs the other.
const char* const kCounterNames[kInterpCounters] = {"blocks_run", "insns_run", "aborts", "guard_yields",
                                                    "native_handoffs"};

// at is the offset of the next character, or -1 once something has failed to fit.
struct Text {
    char* buffer;
    size_t size;
    long at;
};

// Appends formatted text; the first piece that does not fit spoils the rest.
void put(Text& t, const char* format, ...) __attribute__((format(printf, 2, 3)));
void put(Text& t, const char* format, ...)
{
    if (t.at < 0) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(t.buffer + t.at, t.size - size_t(t.at), format, args);
    va_end(args);
    // vsnprintf returns the length it wanted without the terminator, so an equal length does not
    // fit either: with 4 bytes left, 3 characters fit and 4 do not.
    if (n < 0 || size_t(n) >= t.size - size_t(t.at)) t.at = -1;
    else t.at += n;
}

// The kernel test wins over the text range, and text_hi itself is already overlay. The PC is
// masked but the bounds are not, so they must be given as physical addresses.
int place_of(uint32_t pc, uint32_t kernel_end, uint32_t text_lo, uint32_t text_hi)
{
    const uint32_t a = pc & kPhys;
    if (a < kernel_end) return 0;
    return a >= text_lo && a < text_hi ? 1 : 2;
}

// Ties go to the lower address, so the list does not depend on where entries sit in the table.
bool ranks_before(const DirtyPcEntry& a, const DirtyPcEntry& b)
{
    return a.hits != b.hits ? a.hits > b.hits : a.phys < b.phys;
}

// The tail carries the separator after the object, which lets the caller decide whether another
// member follows.
void put_counters(Text& t, const char* name, const uint64_t* values, const char* tail)
{
    put(t, "    \"%s\": {", name);
    for (int i = 0; i < kInterpCounters; ++i)
        put(t, "%s\"%s\": %llu", i ? ", " : "", kCounterNames[i], (unsigned long long)values[i]);
    put(t, "}%s", tail);
}

// The values are two runs of 11 reasons, above the kernel first and then the kernel. The kernel's
// no_unit, reason 1, is therefore values[12].
void put_misses(Text& t, const char* name, const uint64_t* values, const char* tail)
{
    put(t, "    \"%s\": {", name);
    for (int w = 0; w < 2; ++w) {
        put(t, "%s\"%s\": {", w ? ", " : "", w ? "kernel" : "above_kernel");
        for (int r = 0; r < kInterpMissReasons; ++r)
            put(t, "%s\"%s\": %llu", r ? ", " : "", psx_interp_miss_reason_name(r),
                (unsigned long long)values[w * kInterpMissReasons + r]);
        put(t, "}");
    }
    put(t, "}%s", tail);
}

void put_places(Text& t, const uint32_t* addresses, const uint64_t* hits, const uint64_t* entries)
{
    put(t, "\"by_place\": {");
    for (int p = 0; p < kInterpPlaces; ++p)
        put(t, "%s\"%s\": {\"addresses\": %u, \"hits\": %llu, \"entries\": %llu}", p ? ", " : "", kPlaces[p],
            addresses[p], (unsigned long long)hits[p], (unsigned long long)entries[p]);
    put(t, "}");
}

// Before game entry the preload values are the current ones.
InterpPreload s_preload{};

void current_counters(uint64_t* out)
{
    out[0] = g_dirty_ram_blocks_run;
    out[1] = g_dirty_ram_insns_run;
    out[2] = g_dirty_ram_aborts;
    out[3] = g_dirty_ram_guard_yields;
    out[4] = g_dirty_ram_native_handoffs;
}

// The second pointer is the start of the kernel half, giving the layout put_misses reads.
void current_misses(uint64_t* out) { overlay_loader_get_miss_reasons(out, out + kInterpMissReasons); }

}  // namespace

extern "C" {

const char* psx_interp_miss_reason_name(int index)
{
    static const char* const kNames[kInterpMissReasons] = {
        "miss_cached", "no_unit",  "stale_bytes", "outside_window", "device_touch",          "native_off",
        "diff_gate",   "rank",     "bad_entry",   "modified_text_backoff", "modified_text_load_bound"};
    return index >= 0 && index < kInterpMissReasons ? kNames[index] : "unknown";
}

// Gives 0 before game entry, and also when the current value is below the saved one, where the
// subtraction would wrap. 1500 now with 1200 saved gives 300.
uint64_t psx_interp_after_entry(uint64_t current, uint64_t preload, uint32_t game_started)
{
    return game_started && current >= preload ? current - preload : 0;
}

// Both arrays must be full length, 5 counters and 22 misses, as the sizes come from the record.
// The function does not set game_started itself; a record that already has it set is left alone.
void psx_interp_preload_counters(InterpPreload* record, const uint64_t* counters, const uint64_t* misses)
{
    if (!record || record->game_started) return;
    std::memcpy(record->counters, counters, sizeof record->counters);
    std::memcpy(record->misses, misses, sizeof record->misses);
}

// Makes one pass over the table for the place totals and the hottest list, then writes the members
// in order. A missing table is allowed and gives zero totals and an empty list.
int psx_interp_report_json(char* buffer, size_t size, const InterpReportInput* in)
{
    if (!buffer || !size || !in || !in->preload) {
        if (buffer && size) buffer[0] = '\0';
        return -1;
    }
    const InterpPreload& pre = *in->preload;
    uint32_t addresses[kInterpPlaces] = {};
    uint64_t hits[kInterpPlaces] = {}, entries[kInterpPlaces] = {};
    // Points into the caller's table, which must not change until the text is written.
    const DirtyPcEntry* hottest[kHottest];
    int hot = 0;
    for (uint32_t i = 0; in->table && i < in->table_size; ++i) {
        const DirtyPcEntry& e = in->table[i];
        if (!e.phys || !e.hits) continue;
        const int p = place_of(e.phys, in->kernel_end, in->text_lo, in->text_hi);
        ++addresses[p];
        hits[p] += e.hits;
        entries[p] += e.entries;
        // With the list full, an entry that does not beat the last one cannot belong in it.
        if (hot == kHottest && !ranks_before(e, *hottest[hot - 1])) continue;
        // A list with room grows by one; a full one gives up its last place. Insertion then shifts
        // weaker entries down: with hits 9, 7, 4 held, a new 8 moves 4 and 7 along and lands at
        // index 1.
        int at = hot < kHottest ? hot++ : hot - 1;
        while (at > 0 && ranks_before(e, *hottest[at - 1])) {
            hottest[at] = hottest[at - 1];
            --at;
        }
        hottest[at] = &e;
    }

    Text t{buffer, size, 0};
    const uint32_t* m = in->last_mismatch;
    put(t, "{\n    \"text_guard\": {\"armed\": %d, \"lo\": \"0x%08X\", \"hi\": \"0x%08X\", \"foreign_pages\": %u, "
           "\"native_blocked\": %llu, \"diverged_pages\": %u, \"exact_mismatches\": %llu, \"last_mismatch\": "
           "{\"range\": \"0x%08X\", \"len\": %u, \"at\": \"0x%08X\", \"live_byte\": %u, \"image_byte\": %u}},\n",
        in->text_guard_armed, in->guard_lo, in->guard_hi, in->foreign_pages, (unsigned long long)in->native_blocked,
        in->diverged_pages, (unsigned long long)in->exact_mismatches, m[0], m[1], m[2], m[3], m[4]);
    put(t, "    \"ranges\": {\"kernel_end\": \"0x%08X\", \"text_lo\": \"0x%08X\", \"text_hi\": \"0x%08X\"},\n",
        in->kernel_end, in->text_lo, in->text_hi);
    put_counters(t, "interpreter", in->counters, ",\n");
    uint64_t after[kInterpCounters];
    for (int i = 0; i < kInterpCounters; ++i)
        after[i] = psx_interp_after_entry(in->counters[i], pre.counters[i], pre.game_started);
    put_counters(t, "interpreter_after_game_entry", after, ",\n");

    put(t, "    \"per_address\": {\"table_size\": %u, \"addresses\": %u, ", in->table_size,
        addresses[0] + addresses[1] + addresses[2]);
    put_places(t, addresses, hits, entries);
    put(t, ", \"preload\": {\"game_started\": %u, \"frame\": %llu, \"addresses\": %u, ", pre.game_started,
        (unsigned long long)pre.frame, pre.addresses[0] + pre.addresses[1] + pre.addresses[2]);
    put_places(t, pre.addresses, pre.hits, pre.entries);
    // Before game entry, everything counted so far is preload, so the live counters are shown
    // instead of the saved ones.
    const uint64_t* at_entry = pre.game_started ? pre.counters : in->counters;
    put(t, ", \"interpreter\": {");
    for (int i = 0; i < kInterpCounters; ++i)
        put(t, "%s\"%s\": %llu", i ? ", " : "", kCounterNames[i], (unsigned long long)at_entry[i]);
    put(t, "}}},\n    \"hottest_max\": %d,\n    \"hottest\": [", kHottest);
    for (int i = 0; i < hot; ++i) {
        const DirtyPcEntry& e = *hottest[i];
        put(t, "%s\n      {\"pc\": \"0x%08X\", \"place\": \"%s\", \"hits\": %llu, \"entries\": %llu, \"insns\": %llu, "
               "\"last_caller_ra\": \"0x%08X\", \"unit_crc\": \"0x%08X\", \"unit_valid\": %u}",
            i ? "," : "", e.phys, kPlaces[place_of(e.phys, in->kernel_end, in->text_lo, in->text_hi)],
            (unsigned long long)e.hits, (unsigned long long)e.entries, (unsigned long long)e.insns, e.entry_ra,
            e.resident_crc, unsigned(e.crc_flag));
    }
    put(t, "],\n");
    put_misses(t, "loader_miss", in->misses, ",\n");
    uint64_t miss_after[2 * kInterpMissReasons];
    // Both arrays have the same layout, so the two windows can be subtracted slot by slot in one
    // loop.
    for (int i = 0; i < 2 * kInterpMissReasons; ++i)
        miss_after[i] = psx_interp_after_entry(in->misses[i], pre.misses[i], pre.game_started);
    put_misses(t, "loader_miss_after_game_entry", miss_after, ",\n");
    // The tail also closes the object opened by the first put.
    put_misses(t, "loader_miss_preload", pre.game_started ? pre.misses : in->misses, "\n  }");
    // Cut-off JSON would be unreadable, so the buffer is emptied rather than left with the part
    // that fitted.
    if (t.at < 0) {
        buffer[0] = '\0';
        return -1;
    }
    return int(t.at);
}

int psx_interp_report_current(char* buffer, size_t size)
{
    DirtyBootPhaseRecord boot{};
    dirty_ram_pc_table_preload(&boot);
    // The preload record has two sources: s_preload holds the counters and misses, while the boot
    // record supplies the entry flag, the frame and the totals per place. They are merged in a
    // local copy, leaving s_preload unchanged.
    InterpPreload pre = s_preload;
    pre.game_started = boot.closed;
    pre.frame = boot.frame;
    for (int p = 0; p < kInterpPlaces; ++p) {
        pre.addresses[p] = boot.rows[p];
        pre.hits[p] = boot.hits[p];
        pre.entries[p] = boot.entries[p];
    }
    InterpReportInput in{};
    uint32_t lo = 0, hi = 0;
    in.text_guard_armed = dirty_ram_text_image_range(&lo, &hi) ? 1 : 0;
    in.guard_lo = lo;
    in.guard_hi = hi;
    in.foreign_pages = dirty_ram_text_foreign_pages();
    in.native_blocked = dirty_ram_text_native_blocked();
    in.diverged_pages = dirty_ram_text_diverged_pages();
    dirty_ram_text_exact_mismatch_stats(&in.exact_mismatches, in.last_mismatch);
    in.kernel_end = kKernelEnd;
    in.text_lo = g_text_image_lo;
    // The text range reaches up to the overlay floor and is separate from the guarded range above,
    // so the two can differ in the report.
    in.text_hi = g_overlay_region_floor;
    current_counters(in.counters);
    in.table = dirty_ram_pc_table();
    // The size follows the pointer, so a missing table is also reported as having 0 rows.
    in.table_size = in.table ? DIRTY_PC_TABLE_ROWS : 0;
    current_misses(in.misses);
    in.preload = &pre;
    return psx_interp_report_json(buffer, size, &in);
}

bool psx_interp_preload_miss_total(uint64_t* total)
{
    DirtyBootPhaseRecord boot{};
    dirty_ram_pc_table_preload(&boot);
    // Both conditions are checked before any write, so a null total returns false as well.
    if (!boot.closed || !total) return false;
    uint64_t sum = 0;
    for (uint64_t m : s_preload.misses) sum += m;
    *total = sum;
    return true;
}

void psx_interp_preload_install(void)
{
    // Zeroed first, so this hook is the only one set in the structure passed on.
    PsxDiagServices hooks{};
    // The interpreter folds its table at game entry; the counters of that moment are kept here.
    hooks.psx_interp_preload_close = [] {
        // The lambda captures nothing, so it can serve as a plain function pointer; it reaches
        // s_preload because that is a file-level variable.
        uint64_t counters[kInterpCounters], misses[2 * kInterpMissReasons];
        current_counters(counters);
        current_misses(misses);
        psx_interp_preload_counters(&s_preload, counters, misses);
    };
    diag_services_install(&hooks);
}

}  // extern "C"
