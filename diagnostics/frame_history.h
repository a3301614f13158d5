#pragma once
// The frame history: once per emulated frame a snapshot of the registers,
// interrupt state, display and pad (last 36,000 frames), and a copy of VRAM
// (last 64 frames) for pictures of frames already gone.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/gpu/gpu.h"

struct CPUState;

extern "C" {

struct FrameRecord {
    uint32_t frame;
    int32_t verify_pass;
    uint32_t diff_count;
    uint32_t gpr[32];
    uint32_t hi, lo;
    uint32_t sr, cause, epc;
    uint32_t i_stat, i_mask;
    uint16_t disp_x, disp_y, disp_w, disp_h;
    uint8_t disp_off;
    uint16_t pad;
    uint16_t sio_stat, sio_ctrl;
    uint32_t dispatch_count;
    uint64_t total_dispatches;
    uint8_t reserved[32];
    char last_func[32];
    uint32_t snapshot_addr[4];
    uint8_t snapshot_bytes[4][128];
    uint8_t reserved2[128];
};

constexpr uint64_t kFrameHistorySize = 36000;
constexpr uint32_t kFingerprintRingSize = 32768;
constexpr int kDisplayRingSize = 64;
constexpr uint32_t kVramWords = 1024 * 512;

struct DisplayRingEntry {
    uint32_t frame;
    uint8_t valid;
    GpuDisplayInfo info;
    uint16_t* pixels;
};

// The frame fingerprint: nine accumulators in the order wr, pc, wc, ws, mmio,
// mc, sp, sc, qc, appended with the guest cycle count at every recorded frame.
struct FrameFingerprint {
    uint32_t frame;
    uint64_t acc[9];
    uint64_t cycles;
};

// Allocates the history (the server start); keeps the frame counter.
int debug_server_frame_history_start(void);
// Records the frame that just ended and advances the debug frame counter.
// 0 when nothing was recorded and the counter was left alone.
int debug_server_record_frame(void);
void debug_server_set_cpu(CPUState* cpu);
uint32_t debug_guest_sp(void);
int debug_server_set_fmv_quiet(int on);
int debug_server_fmv_quiet(void);
uint64_t debug_server_history_count(void);
// The record of frame, or null when it is no longer (or not yet) kept.
const FrameRecord* debug_server_frame_record(uint64_t frame);
// The slot a frame would be kept in, whatever it holds; null before the start.
const FrameRecord* debug_server_frame_slot(uint64_t frame);
// The display ring entry of frame mod 64, null before the first capture.
const DisplayRingEntry* debug_server_display_ring_entry(uint64_t frame);
int debug_server_display_ring_started(void);
void debug_server_set_snapshot(int slot, uint32_t address, int active);
void debug_server_get_snapshot(int slot, uint32_t* address, int* active);
void debug_server_set_capture_frozen(int frozen);
int debug_server_capture_frozen(void);
void debug_server_freeze_dump_frame_history_json(std::FILE* file, unsigned n);
// The same JSON array into a buffer, without allocating (crash handlers use it);
// records that do not fit are left out. Returns the length.
size_t debug_server_frame_history_json(char* out, size_t size, unsigned n);
// The interpreter's last dirty-RAM block record as a JSON array of at most
// one element, written the same way. Returns the length.
size_t debug_server_dirty_block_json(char* out, size_t size, unsigned n);

// Entries ever written to the fingerprint ring, and the one written index
// entries after the oldest still held (null past the newest).
uint64_t debug_server_fingerprint_total(void);
const FrameFingerprint* debug_server_fingerprint_at(uint32_t index);
// Arms the fingerprint reset at the next save-state load.
void debug_server_fingerprint_reset_on_load(void);
// A save state was loaded: when armed, disarms and puts the accumulators back
// at their initial values with the ring emptied.
void debug_server_fingerprint_note_load(void);

}  // extern "C"
