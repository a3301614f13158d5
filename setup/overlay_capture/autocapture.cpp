// Overlay autocapture: once per VBlank, when enough guest code ran in the
// interpreter since the last look, the disc is quiet and the compiler idle, a
// snapshot of the evidence is written on a thread of its own, a new evidence
// epoch starts, and the code provider is asked to compile it. A request that
// brings no new native code backs the cool-down off exponentially.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

#include "runtime/bus/frame_counter.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/hw/cdrom_services.h"
#include "runtime/native/dirty_ram.h"
#include "setup/overlay_capture/capture_snapshot.h"
#include "setup/overlay_capture/overlay_capture.h"
#include "setup/overlay_loader/overlay_loader.h"

using namespace overlay_capture;

namespace {

constexpr uint64_t SAMPLE_FRAMES = 120, SAMPLE_MS = 2000;
constexpr uint64_t DISPATCH_THRESHOLD = 128, INSN_THRESHOLD = 100000;
constexpr uint64_t COOLDOWN_FRAMES = 300, COOLDOWN_MS = 5000;

enum Gate : int { NONE = 0, WRITE_JOIN, WRITE_RETRY, PROVIDER_PENDING, DISABLED, WRITE_BUSY, INTERVAL };
enum WriteState : int { IDLE = 0, WRITING = 1, FINISHED = 2 };

struct Autocapture {
    bool enabled = false;
    std::atomic<int> write_state{IDLE};
    std::unique_ptr<CaptureSnapshot> job;
    std::thread writer;
    int gate = NONE;
    uint64_t last_check_frame = 0, last_check_ms = 0, last_sample_ms = 0;
    uint64_t last_dispatches = 0, last_insns = 0, last_delta = 0, last_insn_delta = 0;
    uint64_t next_allowed_frame = 0, next_allowed_ms = 0;
    uint64_t signature_pending = 0, provider_retry_frame = 0;
    uint32_t provider_attempts = 0;
    uint64_t signature_at_request = 0;
    int32_t count_at_request = -1;
    uint32_t backoff = 1, futile = 0, triggers = 0;
    // The windows of the pending snapshot and of the last one handed to the
    // compiler, the compile runs taken in at that request, and the windows
    // (address, bytes) the compile tool left out for want of an entry.
    std::vector<SnapshotWindow> pending_windows, requested_windows;
    uint32_t runs_at_request = 0;
    // Of those windows: their addresses, and the code that ran in them.
    std::unordered_set<uint32_t> left_out;
    std::unordered_set<uint64_t> left_out_code;
};

Autocapture& state()
{
    static Autocapture* a = new Autocapture;
    return *a;
}

uint64_t now_ms()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

uint64_t retry_delay(uint32_t attempts) { return std::min<uint64_t>(6ull * attempts, 60); }

bool start_write_thread(Autocapture& a)
{
    a.job->result_hash = 0;
    a.write_state = WRITING;
    try {
        a.writer = std::thread([&a] {
            pthread_setname_np(pthread_self(), "overlay-capture");
            a.job->result_hash = write_and_commit_snapshot(*a.job, "autocap", &a.job->windows);
            a.write_state = FINISHED;
        });
    } catch (...) {
        a.write_state = IDLE;
        return false;
    }
    return true;
}

void clear_pending(Autocapture& a)
{
    a.signature_pending = 0;
    a.provider_retry_frame = 0;
    a.provider_attempts = 0;
    a.pending_windows.clear();
}

// Once the run of the last request has been taken in: the windows it left out
// for want of an entry, with the code that had run in them.
void learn_windows_left_out(Autocapture& a)
{
    if (autocompile_runs_taken_in() == a.runs_at_request) return;
    a.runs_at_request = autocompile_runs_taken_in();
    for (uint32_t load : autocompile_last_no_entry_windows())
        for (const SnapshotWindow& w : a.requested_windows)
            if (w.load_addr == load && !w.entered) {
                a.left_out.insert(load);
                a.left_out_code.insert(w.code.begin(), w.code.end());
            }
    a.requested_windows.clear();
}

// Whether compiling the window again would bring nothing: the compile tool
// left it out for want of an entry and it still has none, the code that ran
// in it being code that had run there then (the same instructions at the same
// addresses; the data around them may change); or its library, named by its
// bytes, is in the cache already (entered through KSEG0 only, as libraries
// of the other segments sit apart).
bool nothing_to_compile(const Autocapture& a, const SnapshotWindow& w)
{
    if (w.entered)
        return !w.entered_elsewhere && overlay_loader_has_cached_crc(w.load_addr, w.content);
    if (!a.left_out.count(w.load_addr)) return false;
    for (uint64_t word : w.code)
        if (!a.left_out_code.count(word)) return false;
    return true;
}

bool nothing_new_captured(const Autocapture& a)
{
    if (a.pending_windows.empty()) return false;
    for (const SnapshotWindow& w : a.pending_windows)
        if (!nothing_to_compile(a, w)) return false;
    return true;
}

void provider_request(Autocapture& a, uint64_t frame)
{
    if (!a.signature_pending || frame < a.provider_retry_frame) return;
    const CodeProvider* p = code_provider_active();
    if (p && p->busy && p->busy()) return;
    const int32_t count = overlay_loader_registered_count();
    learn_windows_left_out(a);
    if ((a.signature_pending == a.signature_at_request && count == a.count_at_request) || nothing_new_captured(a)) {
        ++a.futile;
        if (a.backoff <= 63) a.backoff *= 2;
        a.next_allowed_frame = frame + COOLDOWN_FRAMES * a.backoff;
        a.next_allowed_ms = now_ms() + COOLDOWN_MS * a.backoff;
        clear_pending(a);
        return;
    }
    if (!p || !p->request || !p->request()) {
        ++a.provider_attempts;
        a.provider_retry_frame = frame + retry_delay(a.provider_attempts);
        return;
    }
    a.backoff = 1;
    a.signature_at_request = a.signature_pending;
    ++a.triggers;
    a.count_at_request = count;
    a.requested_windows = std::move(a.pending_windows);
    a.runs_at_request = autocompile_runs_taken_in();
    clear_pending(a);
}

}  // namespace

namespace overlay_capture {

void autocapture_hand_over_failed_job()
{
    Autocapture& a = state();
    if (a.writer.joinable()) a.writer.join();
    a.write_state = IDLE;
    if (!a.job) return;
    std::unique_ptr<CaptureSnapshot> job = std::move(a.job);
    if (job->result_hash) return;
    if (!enqueue_snapshot(std::move(job)))
        std::fputs("lumivane: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n", stderr);
}

}  // namespace overlay_capture

extern "C" {

void overlay_autocapture_set_enabled(int on) { state().enabled = on != 0; }

void dirty_ram_dispatch_evidence_clear(uint32_t first, uint32_t count)
{
    const uint32_t elements = dirty_ram::PC_BITMAP_BYTES / 4;
    if (first >= elements) return;
    count = std::min(count, elements - first);
    std::memset(g_dirty_ram_dispatch_pc_bitmap + first * 4, 0, size_t(count) * 4);
    for (auto& plane : g_dirty_ram_dispatch_seg_bitmap) std::memset(plane + first * 4, 0, size_t(count) * 4);
}

void overlay_autocapture_tick(void)
{
    Autocapture& a = state();
    const uint64_t frame = s_frame_count;
    if (a.write_state == FINISHED) {
        a.gate = WRITE_JOIN;
        if (a.writer.joinable()) a.writer.join();
        a.write_state = IDLE;
        if (!a.job) return;
        if (a.job->result_hash) {
            a.signature_pending = a.job->result_hash;
            a.pending_windows = std::move(a.job->windows);
            a.provider_retry_frame = frame;
            a.provider_attempts = 0;
            a.job.reset();
            provider_request(a, frame);
        } else {
            ++a.job->attempts;
            a.job->next_attempt_frame = frame + retry_delay(a.job->attempts);
        }
        return;
    }
    if (a.job) {
        a.gate = WRITE_RETRY;
        if (a.write_state != IDLE || frame < a.job->next_attempt_frame) return;
        if (!start_write_thread(a)) {
            ++a.job->attempts;
            a.job->next_attempt_frame = frame + retry_delay(a.job->attempts);
        }
        return;
    }
    if (a.signature_pending) {
        a.gate = PROVIDER_PENDING;
        provider_request(a, frame);
        return;
    }
    if (!a.enabled || !overlay_capture_active()) {
        a.gate = DISABLED;
        return;
    }
    if (a.write_state != IDLE) {
        a.gate = WRITE_BUSY;
        return;
    }
    const uint64_t ms = now_ms();
    if (a.last_sample_ms && frame - a.last_check_frame < SAMPLE_FRAMES && ms - a.last_check_ms < SAMPLE_MS) {
        a.gate = INTERVAL;
        return;
    }
    a.last_check_frame = frame;
    a.last_check_ms = a.last_sample_ms = ms;
    a.gate = NONE;
    a.last_delta = g_dirty_window_dispatches - a.last_dispatches;
    a.last_insn_delta = g_dirty_ram_insns_run - a.last_insns;
    a.last_dispatches = g_dirty_window_dispatches;
    a.last_insns = g_dirty_ram_insns_run;

    if (a.last_delta < DISPATCH_THRESHOLD && a.last_insn_delta < INSN_THRESHOLD) return;
    if (g_cdrom_services.cdrom_load_in_progress()) return;
    if (const CodeProvider* p = code_provider_active(); p && p->busy && p->busy()) return;
    if (frame < a.next_allowed_frame && ms < a.next_allowed_ms) return;
    a.next_allowed_frame = frame + COOLDOWN_FRAMES;
    a.next_allowed_ms = ms + COOLDOWN_MS;

    a.job = snapshot_create(0, memory_get_ram_bytes());
    if (!a.job) return;
    if (!start_write_thread(a)) {
        a.job.reset();
        return;
    }
    // The writer owns copies: the live evidence starts a new epoch now.
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, dirty_ram::PC_BITMAP_BYTES);
    dirty_ram_dispatch_evidence_clear(0, dirty_ram::PC_BITMAP_BYTES / 4);
    for (uint32_t p = 0; p < dirty_ram::PAGES; ++p) ram_exec_page_forget(p);
}

void overlay_autocapture_get_status(int* enabled, uint32_t* triggers, uint64_t* last_delta)
{
    const Autocapture& a = state();
    if (enabled) *enabled = a.enabled ? 1 : 0;
    if (triggers) *triggers = a.triggers;
    if (last_delta) *last_delta = a.last_delta;
}

uint64_t overlay_autocapture_last_insns_delta(void) { return state().last_insn_delta; }

void overlay_autocapture_get_futility(uint32_t* backoff, uint32_t* futile)
{
    if (backoff) *backoff = state().backoff;
    if (futile) *futile = state().futile;
}

void overlay_autocapture_get_jobs(int* write_state, int* write_job_pending, uint32_t* write_job_attempts,
                                  int* provider_pending, uint32_t* provider_attempts)
{
    Autocapture& a = state();
    if (write_state) *write_state = a.write_state.load();
    if (write_job_pending) *write_job_pending = a.job ? 1 : 0;
    if (write_job_attempts) *write_job_attempts = a.job ? a.job->attempts : 0;
    if (provider_pending) *provider_pending = a.signature_pending ? 1 : 0;
    if (provider_attempts) *provider_attempts = a.provider_attempts;
}

const char* overlay_autocapture_gate_name(void)
{
    switch (state().gate) {
    case WRITE_JOIN: return "write-join";
    case WRITE_RETRY: return "write-retry";
    case PROVIDER_PENDING: return "provider-pending";
    case DISABLED: return "disabled";
    case WRITE_BUSY: return "write-busy";
    case INTERVAL: return "interval";
    default: return "none";
    }
}

uint64_t overlay_autocapture_ms_since_sample(void)
{
    const uint64_t at = state().last_sample_ms, now = now_ms();
    return at == 0 || now < at ? 0 : now - at;
}

void overlay_autocapture_shutdown(void)
{
    Autocapture& a = state();
    if (a.write_state == IDLE) return;
    if (a.writer.joinable()) a.writer.join();
    a.job.reset();
    a.write_state = IDLE;
}

void overlay_autocapture_reset_for_tests(void)
{
    Autocapture& a = state();
    if (a.writer.joinable()) a.writer.join();
    a.job.reset();
    a.write_state = IDLE;
    a.enabled = false;
    a.gate = NONE;
    a.last_check_frame = a.last_check_ms = a.last_sample_ms = 0;
    a.last_dispatches = g_dirty_window_dispatches;
    a.last_insns = g_dirty_ram_insns_run;
    a.last_delta = a.last_insn_delta = 0;
    a.next_allowed_frame = a.next_allowed_ms = 0;
    clear_pending(a);
    a.signature_at_request = 0;
    a.count_at_request = -1;
    a.backoff = 1;
    a.futile = a.triggers = 0;
    a.requested_windows.clear();
    a.runs_at_request = autocompile_runs_taken_in();
    a.left_out.clear();
    a.left_out_code.clear();
}

}  // extern "C"
