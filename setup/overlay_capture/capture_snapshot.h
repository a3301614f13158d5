#pragma once
// A capture snapshot: copies of RAM and of the interpreter's evidence bitmaps,
// and the page bitmap of the windows to write. Writers work on the copies, so
// the emulation thread may clear the live evidence once a snapshot is taken.
#include <cstdint>
#include <memory>
#include <vector>

namespace overlay_capture {

// What a store file is written from: a snapshot's copies, or live memory.
struct SnapshotView {
    const uint8_t* ram;
    uint32_t ram_bytes;
    const uint8_t* exec;
    const uint8_t* dispatch;
    const uint8_t* seg[3];
    const uint32_t* page_bitmap;
    uint32_t page_words;
};

// A window of a written snapshot, as the compile tool will see it.
struct SnapshotWindow {
    uint32_t load_addr;  // its KSEG0 address
    uint32_t content;    // CRC-32 of its bytes without the guard, which names its library in the cache
    bool entered;        // execution entered it from outside (a dispatch entry in some segment)
    bool entered_elsewhere;  // ... through a KUSEG or KSEG1 address
    // Without an entry: the code that ran in it, each word as its address
    // (high half) and the instruction there (low half).
    std::vector<uint64_t> code;
};

struct CaptureSnapshot {
    std::vector<uint8_t> ram;
    std::vector<uint8_t> dispatch;
    std::vector<uint8_t> seg;  // three planes, one after another
    std::vector<uint8_t> exec;
    std::vector<uint32_t> pages;
    uint64_t result_hash = 0;
    uint64_t sequence = 0;
    uint64_t next_attempt_frame = 0;
    uint32_t attempts = 0;
    uint32_t failed_writes = 0;
    std::vector<SnapshotWindow> windows;  // filled by the write

    SnapshotView view() const;
};

// Whether any word of the page has its executed bit in the bitmap.
bool page_ran_code(const uint8_t* exec, uint32_t page);
// Snapshot of [lo, hi) with the neighbouring pages (widened); null when memory runs out.
std::unique_ptr<CaptureSnapshot> snapshot_create(uint32_t lo, uint32_t hi);
// The live RAM and evidence with the window pages of [lo, hi) in pages.
SnapshotView live_view(uint32_t lo, uint32_t hi, bool widen, std::vector<uint32_t>& pages);
// Forgets the evidence of the pages (executed words, dispatch entries, segments, executed pages).
void clear_page_evidence(uint32_t first_page, uint32_t last_page);

uint64_t next_sequence();
// Writes the store file, its history copy and the addendum; the hash, or 0 on failure.
uint64_t write_and_commit_view(const SnapshotView& view, uint64_t sequence, const char* reason,
                               std::vector<SnapshotWindow>* windows = nullptr);
uint64_t write_and_commit_snapshot(const CaptureSnapshot& snap, const char* reason,
                                   std::vector<SnapshotWindow>* windows = nullptr);
bool enqueue_snapshot(std::unique_ptr<CaptureSnapshot> snap);
uint64_t write_current(const char* reason, uint32_t lo, uint32_t hi, bool widen);

// Autocapture's failed write, handed to the preserve writer at shutdown.
void autocapture_hand_over_failed_job();

// Compile runs the autocompiler has taken in, and the windows the last of them
// left out for want of an entry (their KSEG0 load addresses).
uint32_t autocompile_runs_taken_in();
std::vector<uint32_t> autocompile_last_no_entry_windows();

}  // namespace overlay_capture
