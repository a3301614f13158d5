#pragma once
// The "interp_detail" object of the last-run report: how much guest code ran
// in the interpreter fallback, where (kernel, game text, overlays), why the
// native path was missed, and how much of it came before and after the game's
// own program started.
#include <cstddef>
#include <cstdint>

struct DirtyPcEntry;

constexpr int kInterpPlaces = 3;       // kernel, text, overlay
constexpr int kInterpCounters = 5;     // blocks run, instructions run, aborts, guard yields, native hand-offs
constexpr int kInterpMissReasons = 11;  // per window: above the kernel, then inside it

struct InterpPreload {
    uint32_t game_started;
    uint64_t frame;
    uint32_t addresses[kInterpPlaces];
    uint64_t hits[kInterpPlaces], entries[kInterpPlaces];
    uint64_t counters[kInterpCounters];
    uint64_t misses[2 * kInterpMissReasons];
};

struct InterpReportInput {
    int text_guard_armed;
    uint32_t guard_lo, guard_hi;
    uint32_t foreign_pages;
    uint64_t native_blocked;
    uint32_t diverged_pages;
    uint64_t exact_mismatches;
    uint32_t last_mismatch[5];  // range start, length, address, live byte, image byte
    uint32_t kernel_end, text_lo, text_hi;
    uint64_t counters[kInterpCounters];
    const DirtyPcEntry* table;
    uint32_t table_size;
    uint64_t misses[2 * kInterpMissReasons];
    const InterpPreload* preload;
};

extern "C" {
const char* psx_interp_miss_reason_name(int index);
uint64_t psx_interp_after_entry(uint64_t current, uint64_t preload, uint32_t game_started);
// Before game entry only: keeps the counters and miss counters of that moment.
void psx_interp_preload_counters(InterpPreload* record, const uint64_t* counters, const uint64_t* misses);
// The report text; its length, or -1 and an empty buffer when it does not fit or input is missing.
int psx_interp_report_json(char* buffer, size_t size, const InterpReportInput* input);
// The report of the running program's interpreter, for the last-run report.
int psx_interp_report_current(char* buffer, size_t size);
// The loader misses (both windows) kept at game entry; false, with *total
// untouched, while the game's own program has not started.
bool psx_interp_preload_miss_total(uint64_t* total);
// Installed at start-up: the interpreter calls it at game entry.
void psx_interp_preload_install(void);
}
