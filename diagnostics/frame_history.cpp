/*
 * Captures the machine state once per frame and serves it to debugging queries. Recording a frame
 * fills a history slot, copies VRAM into a smaller display ring, advances the shared frame counter
 * and then appends a fingerprint entry. It needs both the allocated history and a CPU pointer,
 * unless quiet mode is on, in which case just the counter moves. Slots are chosen by frame number
 * modulo ring size, so readers must check the stored frame number before believing a slot. The
 * JSON writers work in a caller's buffer without allocating.
 */
#include "runtime/cpu/cycle_profile.h"
#include "diagnostics/frame_history.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagnostics/gpu_timeline.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"
#include "runtime/native/dirty_ram_logs.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace {

// Null until the start call allocates it; later starts reuse the same block without clearing it.
FrameRecord* s_frame_history = nullptr;
// One past the newest frame, taken from s_frame_count, so it is a frame number and not a count of
// records actually stored.
uint64_t s_history_count = 0;
CPUState* s_cpu = nullptr;
int s_fmv_quiet = 0;
// -1 here and in s_display_ring_enabled means the environment has not been read yet; after the
// first use the answer is fixed for the run.
int s_fmv_allowed = -1;
int s_display_ring_enabled = -1;
bool s_capture_frozen = false;
uint32_t s_snapshot_addrs[4];
bool s_snapshot_active[4];
DisplayRingEntry s_disp_ring[kDisplayRingSize];
// One block holding the 64 pictures back to back; each entry's pixels pointer is a slice of it and
// is not owned separately.
uint16_t* s_disp_ring_px = nullptr;

// No runtime code folds into the accumulators, so the fingerprints of two runs
// of the same frames differ only in their frame numbers and cycle counts.
constexpr uint64_t kFingerprintSeed = 0x14650FB0739D0383ull;
constexpr uint64_t kFingerprintStart[9] = {kFingerprintSeed, kFingerprintSeed, 0, 0, kFingerprintSeed, 0,
                                           kFingerprintSeed, 0, 0};
uint64_t s_fp[9] = {kFingerprintSeed, kFingerprintSeed, 0, 0, kFingerprintSeed, 0, kFingerprintSeed, 0, 0};
FrameFingerprint s_fp_ring[kFingerprintRingSize];
// Next slot to write, and once the ring is full also the oldest entry.
uint32_t s_fp_head = 0;
uint64_t s_fp_total = 0;
bool s_fp_reset_on_load = false;

// Runs after the frame counter has been advanced, so the entry for history frame 99 carries frame
// 100.
void append_fingerprint()
{
    FrameFingerprint& e = s_fp_ring[s_fp_head];
    e.frame = uint32_t(s_frame_count);
    std::memcpy(e.acc, s_fp, sizeof e.acc);
    e.cycles = psx_get_cycle_count();
    s_fp_head = (s_fp_head + 1) % kFingerprintRingSize;
    ++s_fp_total;
}

// A switch that is on by default: an unset or empty variable allows the feature, and a value
// starting with '0' turns it off, so "01" does too.
bool env_allows(const char* name)
{
    const char* v = std::getenv(name);
    return !(v && v[0] == '0');
}

// Needs s_cpu to be set, which the caller has checked. Clearing the record first matters because
// slots are reused: fields not assigned below, such as dispatch_count and inactive snapshot bytes,
// would otherwise show an older frame's data.
void fill_record(FrameRecord& r)
{
    std::memset(&r, 0, sizeof r);
    r.frame = uint32_t(s_frame_count);
    r.verify_pass = -1;
    std::memcpy(r.gpr, s_cpu->gpr, sizeof r.gpr);
    r.hi = s_cpu->hi;
    r.lo = s_cpu->lo;
    r.sr = s_cpu->cop0[cop0::SR];
    r.cause = s_cpu->cop0[cop0::CAUSE];
    r.epc = s_cpu->cop0[cop0::EPC];
    r.i_stat = interrupts_get_stat();
    r.i_mask = interrupts_get_mask();
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    r.disp_x = uint16_t(d.display_x);
    r.disp_y = uint16_t(d.display_y);
    r.disp_w = uint16_t(d.width);
    r.disp_h = uint16_t(d.height);
    r.disp_off = uint8_t(d.disabled);
    r.pad = uint16_t(sio_get_pad_buttons_slot(0));
    r.sio_stat = sio_peek_stat();
    r.sio_ctrl = sio_peek_ctrl();
    r.total_dispatches = s_frame_count;
    std::snprintf(r.last_func, sizeof r.last_func, "%s", "(no tracking)");
    for (int i = 0; i < 4; ++i) {
        r.snapshot_addr[i] = s_snapshot_addrs[i];
        // A watched address of 0 counts as unset. An inactive slot still reports its address, but
        // its 128 bytes stay zero.
        if (s_snapshot_addrs[i] && s_snapshot_active[i])
            for (uint32_t b = 0; b < 128; ++b) r.snapshot_bytes[i][b] = uint8_t(psx_read_byte(s_snapshot_addrs[i] + b));
    }
}

// Keeps a picture of VRAM for this frame, either by a copy queued on the render thread or by
// copying at once. Freezing stops it, so the pictures already held are not overwritten.
void capture_display(uint32_t frame)
{
    if (s_display_ring_enabled < 0) s_display_ring_enabled = env_allows("PSX_DISPLAY_RING");
    if (!s_display_ring_enabled || s_capture_frozen) return;
    if (!s_disp_ring_px) {
        // 64 MiB on the first capture; a failure skips this frame's capture only.
        s_disp_ring_px = static_cast<uint16_t*>(std::malloc(size_t(kDisplayRingSize) * kVramWords * 2));
        if (!s_disp_ring_px) return;
        for (int i = 0; i < kDisplayRingSize; ++i) s_disp_ring[i].pixels = s_disp_ring_px + size_t(i) * kVramWords;
    }
    DisplayRingEntry& e = s_disp_ring[frame % kDisplayRingSize];
    e.frame = frame;
    // Cleared before the early exits below, so a frame that is not captured cannot pass off the
    // slot's previous picture as its own.
    e.valid = 0;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (d.disabled || d.width == 0 || d.height == 0) return;
    // Packs the display origin as y in the high half and x in the low half: y 240, x 320 becomes
    // 0x00F00140.
    gpu_timeline_note(8, 0, uint32_t(d.display_y) * 65536u + uint32_t(d.display_x));
    e.info = d;
    // While the render thread draws, its own read-back, queued behind this
    // frame's draws, fills the copy: taking the context back every frame would
    // stall it (and starve frame generation). Readers sync before looking.
    if (!d.depth24 && gl_renderer_render_thread_recording() &&
        gl_renderer_fbo_peek_deferred(0, 0, 1024, 512, uint64_t(uintptr_t(e.pixels)))) {
        // Marked valid although the pixels may still be on their way; e.pixels must stay allocated
        // until the queued read-back has run.
        e.valid = 1;
        return;
    }
    const uint16_t* vram = gpu_get_vram();
    // Brings the renderer's drawing back to CPU memory, so it has to happen before the copy below.
    if (!d.depth24) gl_renderer_sync_cpu();
    if (!vram) return;
    std::memcpy(e.pixels, vram, size_t(kVramWords) * 2);
    e.valid = 1;
}

}  // namespace

extern "C" {

int debug_server_frame_history_start(void)
{
    if (!s_frame_history) {
        s_frame_history = static_cast<FrameRecord*>(std::calloc(kFrameHistorySize, sizeof(FrameRecord)));
        if (!s_frame_history) return 0;
    }
    // Hides the existing records until the next frame is recorded. The frame counter keeps
    // running, so that frame moves this straight to the counter's value.
    s_history_count = 0;
    std::memset(s_snapshot_addrs, 0, sizeof s_snapshot_addrs);
    std::memset(s_snapshot_active, 0, sizeof s_snapshot_active);
    return 1;
}

// The order matters: the record and picture are stored under the current number, then the counter
// moves on, then the fingerprint is appended.
int debug_server_record_frame(void)
{
    // Tested first, so frames keep counting in quiet mode even without a history or CPU. The
    // skipped frame's slot keeps its old record, which readers detect by the frame number.
    if (s_fmv_quiet) {
        s_history_count = ++s_frame_count;
        return 1;
    }
    if (!s_frame_history || !s_cpu) return 0;
    const uint32_t frame = uint32_t(s_frame_count);
    fill_record(s_frame_history[s_frame_count % kFrameHistorySize]);
    capture_display(frame);
    s_history_count = ++s_frame_count;
    append_fingerprint();
    return 1;
}

// Sets the local pointer used for recording and the shared debug_cpu_ptr together, so
// debug_guest_sp reads the same CPU. The CPU stays owned by the caller and must outlive its use
// here.
void debug_server_set_cpu(CPUState* cpu)
{
    s_cpu = cpu;
    debug_cpu_ptr = cpu;
    guest_cycle_profile_install();
}

uint32_t debug_guest_sp(void) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[29] : 0; }

// Returns the state now in force, which remains 0 after a request to switch on if the environment
// forbids it.
int debug_server_set_fmv_quiet(int on)
{
    if (s_fmv_allowed < 0) s_fmv_allowed = env_allows("PSX_DEBUG_FMV_QUIET");
    s_fmv_quiet = on && s_fmv_allowed;
    return s_fmv_quiet;
}

int debug_server_fmv_quiet(void) { return s_fmv_quiet != 0; }
uint64_t debug_server_history_count(void) { return s_history_count; }

const FrameRecord* debug_server_frame_record(uint64_t frame)
{
    if (!s_frame_history || frame >= s_history_count || s_history_count - frame > kFrameHistorySize) return nullptr;
    const FrameRecord* r = &s_frame_history[frame % kFrameHistorySize];
    // The range test alone is not enough, since quiet frames leave their slots untouched. If frame
    // 36005 was skipped, slot 5 may still hold frame 5, and the mismatch gives null.
    return r->frame == uint32_t(frame) ? r : nullptr;
}

const FrameRecord* debug_server_frame_slot(uint64_t frame)
{
    return s_frame_history ? &s_frame_history[frame % kFrameHistorySize] : nullptr;
}

// The slot may belong to another frame or be without a picture, so the caller has to check both
// frame and valid.
const DisplayRingEntry* debug_server_display_ring_entry(uint64_t frame)
{
    return s_disp_ring_px ? &s_disp_ring[frame % kDisplayRingSize] : nullptr;
}

int debug_server_display_ring_started(void) { return s_disp_ring_px != nullptr; }

void debug_server_set_snapshot(int slot, uint32_t address, int active)
{
    if (slot < 0 || slot >= 4) return;
    s_snapshot_addrs[slot] = address;
    s_snapshot_active[slot] = active != 0;
}

// A slot outside 0 to 3 reads as address 0 and inactive; either output pointer may be null.
void debug_server_get_snapshot(int slot, uint32_t* address, int* active)
{
    const bool ok = slot >= 0 && slot < 4;
    if (address) *address = ok ? s_snapshot_addrs[slot] : 0;
    if (active) *active = ok && s_snapshot_active[slot];
}

void debug_server_set_capture_frozen(int frozen) { s_capture_frozen = frozen != 0; }
int debug_server_capture_frozen(void) { return s_capture_frozen; }

size_t debug_server_frame_history_json(char* out, size_t size, unsigned n)
{
    if (!out || size < 3) return 0;
    size_t at = 0;
    // Takes each piece whole or not at all: if the text did not fit, at stays put and the
    // terminator is restored there, cutting off the partial output. at therefore stays below size.
    auto put = [&](int written) {
        if (written > 0 && size_t(written) < size - at) at += size_t(written);
        else out[at] = '\0';
    };
    if (!s_frame_history || s_history_count == 0 || n == 0) {
        put(std::snprintf(out, size, "[]"));
        return at;
    }
    put(std::snprintf(out, size, "["));
    uint64_t first = 0;
    // Starts at the later of two limits, the last n frames and the last 36000. With a count of
    // 40000, n = 10 starts at 39990 and n = 50000 starts at 4000.
    if (s_history_count > n) first = s_history_count - n;
    if (s_history_count > kFrameHistorySize && s_history_count - kFrameHistorySize > first)
        first = s_history_count - kFrameHistorySize;
    bool any = false;
    // Stops once 512 bytes or fewer remain, which leaves room for the closing bracket. Frames go
    // out oldest first, so a small buffer loses the newest ones.
    for (uint64_t i = first; i < s_history_count && size - at > 512; ++i) {
        const FrameRecord& r = s_frame_history[i % kFrameHistorySize];
        // Leaves out frames that were counted but not recorded.
        if (r.frame != uint32_t(i)) continue;
        put(std::snprintf(out + at, size - at,
                          "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\","
                          "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\","
                          "\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
                          "\"disp\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"off\":%u},\"last_func\":\"%s\"}",
                          any ? "," : "", r.frame, r.verify_pass, r.sr, r.cause, r.epc, r.i_stat, r.i_mask, r.pad,
                          r.sio_stat, r.sio_ctrl, r.dispatch_count, (unsigned long long)r.total_dispatches, r.disp_x,
                          r.disp_y, r.disp_w, r.disp_h, r.disp_off, r.last_func));
        any = true;
    }
    put(std::snprintf(out + at, size - at, "]"));
    return at;
}

size_t debug_server_dirty_block_json(char* out, size_t size, unsigned n)
{
    if (!out || size < 3) return 0;
    const DirtyBlockLogRecord& r = g_dirty_block_log;
    const uint64_t total = g_dirty_block_log_seq;
    int len = -1;
    // The log keeps a single record, so it is used just when its sequence number agrees with the
    // counter.
    if (total && n >= 1 && r.seq == total - 1)
        len = std::snprintf(out, size,
                            "[{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                            "\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\","
                            "\"t1\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}]",
                            (unsigned long long)r.seq, r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.t0, r.t1, r.sp, r.frame);
    // With no record, or one too long for the buffer, the result is an empty array; the minimum
    // size of 3 holds "[]" and its terminator.
    if (len < 0 || size_t(len) >= size) len = std::snprintf(out, size, "[]");
    return size_t(len);
}

uint64_t debug_server_fingerprint_total(void) { return s_fp_total; }

const FrameFingerprint* debug_server_fingerprint_at(uint32_t index)
{
    const uint64_t held = s_fp_total < kFingerprintRingSize ? s_fp_total : kFingerprintRingSize;
    if (index >= held) return nullptr;
    // Until the ring fills, slot 0 is the oldest; afterwards it is the next one to be overwritten.
    // After 40000 entries the head is 7232, so index 0 reads slot 7232 and index 32767 wraps to
    // slot 7231, the newest.
    const uint32_t oldest = s_fp_total < kFingerprintRingSize ? 0 : s_fp_head;
    return &s_fp_ring[(oldest + index) % kFingerprintRingSize];
}

void debug_server_fingerprint_reset_on_load(void) { s_fp_reset_on_load = true; }

void debug_server_fingerprint_note_load(void)
{
    if (!s_fp_reset_on_load) return;
    // One request covers one load; later loads leave the fingerprints alone until it is armed
    // again.
    s_fp_reset_on_load = false;
    std::memcpy(s_fp, kFingerprintStart, sizeof s_fp);
    s_fp_head = 0;
    // Old entries stay in memory, but with a total of 0 debug_server_fingerprint_at refuses every
    // index.
    s_fp_total = 0;
}

void debug_server_freeze_dump_frame_history_json(std::FILE* file, unsigned n)
{
    if (!file) return;
    // Static because 4 MiB could overflow the stack. Calls share this buffer, so two of them must
    // not overlap.
    static char text[size_t(4) << 20];
    const size_t len = debug_server_frame_history_json(text, sizeof text, n);
    std::fwrite(text, 1, len, file);
}

}  // extern "C"
