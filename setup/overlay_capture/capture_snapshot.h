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
uint64_t write_and_commit_view(const SnapshotView& view, uint64_t sequence, const char* reason);
uint64_t write_and_commit_snapshot(const CaptureSnapshot& snap, const char* reason);
bool enqueue_snapshot(std::unique_ptr<CaptureSnapshot> snap);
uint64_t write_current(const char* reason, uint32_t lo, uint32_t hi, bool widen);

// Autocapture's failed write, handed to the preserve writer at shutdown.
void autocapture_hand_over_failed_job();

}  // namespace overlay_capture
