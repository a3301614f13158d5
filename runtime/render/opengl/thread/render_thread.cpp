// The OpenGL renderer on the render thread: start and stop, the VRAM copy
// each thread works on, the context hand-over at frame boundaries, command
// execution, recorded presents with their overlay images, per-frame cost and
// the diagnostics fragment.
#include "runtime/render/opengl/thread/render_thread.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/platform_gl.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_xr.h"
#include "runtime/textures/gpu_hd_textures.h"

using namespace glr;

namespace {

// Runs recorded renderer commands on a thread of their own while the emulation thread keeps
// recording. Start makes a private VRAM copy and launches the ring; gl_rth_exec then unpacks each
// record's flags and payload and calls the GL backend with them. When the emulation thread needs
// GL itself, gl_rth_acquire parks the render thread and switches the renderer to the public VRAM,
// and a later frame boundary copies that back and releases. Presents travel as records carrying
// their overlay pixels, and a timing marker closes each measured frame. Plain statics belong to
// one thread at a time, while atomics and the mutex carry what both touch.
constexpr size_t kVramBytes = size_t(kVramW) * kVramH * sizeof(uint16_t);
constexpr uint64_t kRingBytes = 0x2000000;
constexpr int32_t kMinFramesInFlight = 1, kMaxFramesInFlight = 8;
constexpr int32_t kJsonEvents = 16;

int32_t s_rth_on = 0;
// The public copy is lent by the GPU layer and is not freed here. The private copy is allocated by
// start and freed by stop or by a failed start. The renderer points at the private one while the
// render thread runs and at the public one while it is parked.
uint16_t* s_vram_pub = nullptr;
uint16_t* s_vram_priv = nullptr;

// Presents: counted on the emulation thread (recorded) and the render thread (stale).
uint64_t s_presents = 0;
std::atomic<uint64_t> s_presents_stale{0};
bool s_last_skipped = false;
RthOverlaySnapshot s_ov{};
std::atomic<int32_t> s_vsync_owns_cadence{0};

// Execution context of the command being run (render thread only).
int32_t s_rthx_prim = 0, s_rthx_tagged = 0, s_rthx_backdrop = 0;
// Widescreen values as last delivered by an RTH_WS_MODE record, in the same order as the array
// built in rth_ws_values.
int32_t s_rths[kRthWsValues] = {};

// Frame cost measured on the render thread: the CPU time of each frame less
// idle waits, swaps and paused stretches, and, where timer queries exist, the
// GPU time of up to four segments per frame, read back frames later so the
// render thread never waits on the GPU.
constexpr int32_t kTimingSlots = 8, kTimingSegments = 4;
struct FrameTiming {
    // paused marks a stretch between timing_pause and timing_resume, tainted marks a frame whose
    // numbers must be thrown away, and has_query says a GPU query is running for it. idle0 and
    // swap0 are the running totals at the frame's start, so that closing can subtract them; excl
    // gathers nanoseconds to leave out.
    bool open = false, paused = false, tainted = false, has_query = false;
    uint64_t t0 = 0, idle0 = 0, swap0 = 0, excl = 0, pause_t = 0, pause_swap = 0;
};
FrameTiming s_rthf;
// -1 means not decided yet, 0 means no timer queries, and 1 means the names in s_rthf_q exist and
// belong to s_rthf_q_ctx.
int32_t s_rthf_qok = -1;
void* s_rthf_q_ctx = nullptr;
GLuint s_rthf_q[kTimingSlots * kTimingSegments] = {};
int32_t s_rthf_nseg[kTimingSlots] = {};
uint64_t s_rthf_slot_cpu[kTimingSlots] = {};
// Free-running counters, not indices: the slot is the counter modulo 8 and head minus tail is the
// number of frames awaiting results. With head 10 and tail 7, slots 7, 0 and 1 are pending.
// Unsigned arithmetic keeps the difference right when the counters wrap.
uint32_t s_rthf_head = 0, s_rthf_tail = 0;
std::atomic<int32_t> s_rthf_want{0};
std::atomic<uint64_t> s_rthf_swap_ns{0};
std::atomic<uint64_t> s_rthf_frames{0}, s_rthf_cost_ns{0}, s_rthf_cpu_ns{0}, s_rthf_gpu_ns{0}, s_rthf_gpu_frames{0},
    s_rthf_dropped{0};
std::atomic<double> s_rthf_cpu_avg{0.0}, s_rthf_gpu_avg{0.0};

// The dynamic-resolution step being executed carries the display it was recorded with.
struct DisplayOverride {
    int32_t valid = 0, off = 0, x = 0, y = 0, w = 0, h = 0;
};
DisplayOverride s_dyn_display;

// A screenshot asked for when a present was recorded, taken when it is replayed.
std::mutex s_shot_mutex;
std::string s_shot_path;
// -1 means no result is waiting, 0 a failed screenshot and 1 a finished one. The render thread
// stores it, and the emulation thread claims it by exchanging -1 back in, so each stored result is
// reported at most once.
std::atomic<int32_t> s_shot_result{-1};

void use_vram(uint16_t* vram)
{
    // All three holders of the pointer must change together; one left behind would go on using the
    // other copy, or freed memory after stop.
    gs.vram = vram;
    sw_renderer_rebind_vram(vram);
    gpu_hd_textures_bind_vram(vram);
}

// Threaded mode is allowed only while nothing needs both threads on one VRAM
// copy or the context at every draw. While the render thread owns the context
// its own state (the 24-bit band skip) is not read here: a 24-bit display,
// which starts it, is seen in the GPU layer.
bool eligible()
{
    // The renderer's context and coherence state may be read here only while no render thread is
    // running or it is parked. The checks after this one apply in either case.
    const bool owner = !s_rth_on || rt_held();
    if (owner && (!rs.ctx || !rs.usable || !gs.vram || coh.depth24_skip_up)) return false;
    if (settings.cpu_auth_dual || rth_upload_blocks()) return false;
    if (gpu_display_is_depth24()) return false;
    InterpPassState ip{};
    interp_pass_state(&ip);
    if (ip.enabled) return false;
    if (pass_active() || netplay_active() || psx_openxr_session_active()) return false;
    return gr_backend() == 1;
}

bool timing_wanted() { return s_rthf_want.load(std::memory_order_relaxed) != 0; }

double now_ns_double()
{
    // The multiplication is done in double because counter times 1e9 would soon overflow 64 bits.
    // At a frequency of 10 MHz a counter of 25 gives 2500 ns. A frequency of zero yields 0 rather
    // than a division by zero.
    const uint64_t f = platform::performance_frequency();
    return f ? double(platform::performance_counter()) * 1e9 / double(f) : 0.0;
}

// Timer queries are used when the driver has them and the switch does not say "0".
bool gpu_timer_switch()
{
    // Read once on first use, so a later change of the environment has no effect. Only the first
    // character counts: an unset or empty variable leaves the timers on, and any value beginning
    // with 0 turns them off.
    static const bool on = [] {
        const char* v = std::getenv("PSX_DYNRES_GPU_TIMER");
        return !v || v[0] != '0';
    }();
    return on;
}

void queries_ensure()
{
    // Query names belong to the context they were made in.
    if (s_rthf_qok == 1 && s_rthf_q_ctx != rs.ctx) s_rthf_qok = -1;
    // A negative answer is kept as well, so missing entry points are not probed again each frame;
    // only rth_timing_context_reset makes the question open again.
    if (s_rthf_qok >= 0) return;
    const bool entry_points = gl.GenQueries && gl.BeginQuery && gl.EndQuery && gl.GetQueryObjectui64v;
    s_rthf_qok = entry_points && gpu_timer_switch() ? 1 : 0;
    if (s_rthf_qok) {
        gl.GenQueries(kTimingSlots * kTimingSegments, s_rthf_q);
        s_rthf_q_ctx = rs.ctx;
    }
    // Slots pending from an earlier set of names cannot be read through the new ones, so the queue
    // starts empty.
    s_rthf_head = s_rthf_tail = 0;
}

// The names lie slot by slot, four segments each: counter 9 with segment 2 is index (9 % 8) * 4 +
// 2 = 6.
GLuint query(uint32_t slot, int32_t segment) { return s_rthf_q[(slot % kTimingSlots) * kTimingSegments + segment]; }

void average_in(std::atomic<double>& avg, uint64_t ns)
{
    // Moving average in seconds: an average of 0.010 and a sample of 0.020 give 0.9 * 0.010 + 0.1
    // * 0.020 = 0.011. An average of zero counts as empty, so the first sample is taken whole. The
    // separate load and store are enough because only the render thread writes.
    const double sample = double(ns) * 1e-9, a = avg.load();
    avg.store(a > 0.0 ? 0.9 * a + 0.1 * sample : sample);
}

void timing_open()
{
    queries_ensure();
    s_rthf = FrameTiming{};
    s_rthf.open = true;
    s_rthf.t0 = uint64_t(now_ns_double());
    s_rthf.idle0 = rt_render_idle_ns();
    s_rthf.swap0 = s_rthf_swap_ns.load();
    // With all eight slots still waiting on the GPU the frame gets no query and is measured by CPU
    // time alone, rather than overwriting a pending slot.
    s_rthf.has_query = s_rthf_qok == 1 && s_rthf_head - s_rthf_tail < uint32_t(kTimingSlots);
    if (s_rthf.has_query) {
        s_rthf_nseg[s_rthf_head % kTimingSlots] = 1;
        gl.BeginQuery(GL_TIME_ELAPSED, query(s_rthf_head, 0));
    }
}

// The frame-generation tick's own work is not the frame's: its stretch is
// excluded, and the GPU query pauses with it.
void timing_pause()
{
    if (!s_rthf.open || s_rthf.paused) return;
    s_rthf.paused = true;
    s_rthf.pause_t = uint64_t(now_ns_double());
    // Remembers the swap total so that resume can put it back. Swaps made during the pause already
    // lie inside the excluded stretch, and counting them in both would subtract them twice.
    s_rthf.pause_swap = s_rthf_swap_ns.load();
    // Elapsed-time queries cannot be suspended, so the pause ends the running one and resume
    // begins another in the same slot.
    if (s_rthf.has_query) gl.EndQuery(GL_TIME_ELAPSED);
}

void timing_resume()
{
    if (!s_rthf.open || !s_rthf.paused) return;
    s_rthf.paused = false;
    s_rthf.excl += uint64_t(now_ns_double()) - s_rthf.pause_t;
    s_rthf_swap_ns.store(s_rthf.pause_swap);
    if (!s_rthf.has_query) return;
    // A frame opens with one segment, so three pauses bring n to 4. A fourth resume finds no free
    // name, begins segment 3 again and so loses its earlier result, which is why the frame is
    // tainted.
    int32_t& n = s_rthf_nseg[s_rthf_head % kTimingSlots];
    if (n < kTimingSegments) {
        ++n;
    } else {
        s_rthf.tainted = true;  // no fifth segment: the last one is reused
    }
    gl.BeginQuery(GL_TIME_ELAPSED, query(s_rthf_head, n - 1));
}

// Finished slots in order; the first one still waiting on the GPU stops the walk.
void timing_collect()
{
    while (s_rthf_tail != s_rthf_head) {
        const uint32_t slot = s_rthf_tail % kTimingSlots;
        const int32_t n = s_rthf_nseg[slot];
        GLuint64 available = 0;
        // Only the last segment is polled: the segments were issued in order, so once it is ready
        // the earlier ones are too, and reading their results below does not stall.
        gl.GetQueryObjectui64v(query(s_rthf_tail, n - 1), GL_QUERY_RESULT_AVAILABLE, &available);
        if (!available) return;
        uint64_t gpu = 0;
        for (int32_t i = 0; i < n; ++i) {
            GLuint64 ns = 0;
            gl.GetQueryObjectui64v(query(s_rthf_tail, i), GL_QUERY_RESULT, &ns);
            gpu += ns;
        }
        const uint64_t cpu = s_rthf_slot_cpu[slot];
        s_rthf_cpu_ns.fetch_add(cpu);
        s_rthf_gpu_ns.fetch_add(gpu);
        // CPU and GPU work overlap, so a frame costs the longer of the two and not their sum: 6 ms
        // of CPU and 9 ms of GPU count as 9 ms.
        s_rthf_cost_ns.fetch_add(std::max(cpu, gpu));
        if (fg_stage_enabled()) fg_stage_note_real(std::max(cpu, gpu));
        s_rthf_frames.fetch_add(1);
        s_rthf_gpu_frames.fetch_add(1);
        average_in(s_rthf_cpu_avg, cpu);
        average_in(s_rthf_gpu_avg, gpu);
        ++s_rthf_tail;
    }
}

void timing_close()
{
    if (!s_rthf.open) return;
    // A frame may be closed while paused. Resuming first adds the paused stretch to excl and
    // reopens the query, so the EndQuery below has one to end.
    timing_resume();
    s_rthf.open = false;
    if (s_rthf.tainted) {
        if (s_rthf.has_query) {
            gl.EndQuery(GL_TIME_ELAPSED);
            s_rthf_tail = ++s_rthf_head;
        }
        s_rthf_dropped.fetch_add(1);
        return;
    }
    const uint64_t now = uint64_t(now_ns_double());
    const uint64_t idle = rt_render_idle_ns() - s_rthf.idle0;
    const uint64_t swap = s_rthf_swap_ns.load() - s_rthf.swap0;
    // Wall time less waits, swaps and exclusions: 16 ms with 5 idle, 3 swapping and 1 excluded
    // leaves 7 ms. The result is signed because separately measured parts can add up to more than
    // the whole; a negative cost is then taken as zero.
    const int64_t cpu = int64_t(now - s_rthf.t0) - int64_t(idle + swap + s_rthf.excl);
    const uint64_t c = cpu > 0 ? uint64_t(cpu) : 0;
    if (s_rthf.has_query) {
        gl.EndQuery(GL_TIME_ELAPSED);
        // The CPU cost waits in the slot until the GPU result arrives, so both halves of one frame
        // are published together by timing_collect. Without a query there is nothing to wait for
        // and the CPU cost is published at once.
        s_rthf_slot_cpu[s_rthf_head % kTimingSlots] = c;
        ++s_rthf_head;
    } else {
        s_rthf_cpu_ns.fetch_add(c);
        s_rthf_cost_ns.fetch_add(c);
        s_rthf_frames.fetch_add(1);
        average_in(s_rthf_cpu_avg, c);
        if (fg_stage_enabled()) fg_stage_note_real(c);
    }
    if (s_rthf_qok == 1) timing_collect();
}

// A frame whose context left the render thread measures nothing real; its
// query is closed while the context is still here.
void timing_taint()
{
    if (!s_rthf.open) return;
    s_rthf.tainted = true;
    timing_close();
}

// opcode 36: a resolution step with the display of its moment.
void dyn_step(const void* payload)
{
    const int32_t* v = static_cast<const int32_t*>(payload);
    // Payload word 0 is the step and words 1 to 5 are the off flag and the rectangle. The override
    // is valid only for the length of dyn_apply, during which rth_dyn_display answers with it.
    s_dyn_display = DisplayOverride{1, v[1], v[2], v[3], v[4], v[5]};
    dyn_apply(v[0]);
    s_dyn_display.valid = 0;
}

int32_t word(const void* payload, int32_t i) { return static_cast<const int32_t*>(payload)[i]; }
// Keeps the low 16 bits of a payload word, so 0x00017FFF becomes 0x7FFF.
uint16_t half(const void* payload, int32_t i) { return uint16_t(uint32_t(word(payload, i))); }
float real(const void* payload, int32_t i)
{
    float f;
    // The word holds the bits of a float, so they are copied and not converted as an integer would
    // be.
    std::memcpy(&f, static_cast<const int32_t*>(payload) + i, sizeof f);
    return f;
}

void replay_present(int16_t opcode, const void* payload, uint32_t bytes)
{
    // A present is dropped when the emulation thread is two or more frames ahead, but never two in
    // a row here. With a lasting backlog the presents alternate between dropped and shown, so the
    // picture keeps moving while the render thread catches up.
    const bool stale = rt_frames_ahead() >= 2 && !s_last_skipped;
    // The stage is offered the frame before the stale rule acts. If it takes the frame, neither
    // the stale count nor s_last_skipped changes.
    if (fg_stage_enabled() && fg_stage_present(opcode, payload, bytes, stale)) return;
    if (stale) {
        s_presents_stale.fetch_add(1);
        s_last_skipped = true;
        return;
    }
    s_last_skipped = false;
    rth_present_payload(opcode, payload);
}

void projected(const void* payload)
{
    // The 24 doubles fill 192 bytes, which is 48 payload words, so the remaining fields start at
    // word 48. Copying them out avoids relying on the payload being aligned for doubles.
    double record[24];
    std::memcpy(record, payload, sizeof record);
    gl_renderer_draw_projected_triangle(record, half(payload, 48), half(payload, 49), half(payload, 50),
                                        word(payload, 51), word(payload, 52), word(payload, 53));
}

void dispatch(const RenderCommand* h, const void* p)
{
    // Commands go straight to the GL table and not through the recording proxies, which would put
    // them back into the ring. The word positions in each case must match what the recorder wrote,
    // and a change on one side needs the same change on the other.
    const GpuBackend& b = GL_BACKEND;
    auto w = [p](int32_t i) { return word(p, i); };
    auto u = [p](int32_t i) { return half(p, i); };
    switch (h->opcode) {
    case RTH_SET_SEMI: b.set_semi_transparency(w(0), w(1) & 3); break;
    case RTH_SET_MASK: b.set_mask_bits(w(0), w(1)); break;
    case RTH_SET_TEXWIN: b.set_texture_window(uint32_t(w(0))); break;
    case RTH_SET_MODULATION: b.set_color_modulation(w(0), w(1), w(2), w(3)); break;
    case RTH_SET_PRECISE: b.set_precise_triangle(w(0), w(1), w(2), w(3), w(4), w(5), w(6)); break;
    case RTH_SET_PERSPECTIVE: b.set_perspective_triangle(w(0), real(p, 1), real(p, 2), real(p, 3)); break;
    case RTH_FILL: b.fill_rect(w(0), w(1), w(2), w(3), u(4)); break;
    case RTH_COPY: b.copy_rect(w(0), w(1), w(2), w(3), w(4), w(5)); break;
    case RTH_FLAT_TRI: b.draw_flat_triangle(w(0), w(1), w(2), w(3), w(4), w(5), u(6)); break;
    case RTH_GOURAUD_TRI: b.draw_gouraud_triangle(w(0), w(1), u(2), w(3), w(4), u(5), w(6), w(7), u(8)); break;
    case RTH_TEX_TRI:
        b.draw_textured_triangle(w(0), w(1), w(2), w(3), w(4), w(5), w(6), w(7), w(8), w(9), w(10), w(11), u(12),
                                 u(13), u(14));
        break;
    case RTH_SHADED_TEX_TRI:
        b.draw_shaded_textured_triangle(w(0), w(1), w(2), w(3), uint32_t(w(4)), w(5), w(6), w(7), w(8), uint32_t(w(9)),
                                        w(10), w(11), w(12), w(13), uint32_t(w(14)), u(15), u(16), u(17), w(18));
        break;
    case RTH_FLAT_RECT: b.draw_flat_rect(w(0), w(1), w(2), w(3), u(4)); break;
    case RTH_TEX_RECT: b.draw_textured_rect(w(0), w(1), w(2), w(3), w(4), w(5), u(6), u(7), u(8)); break;
    case RTH_TEX_RECT_SCALED:
        b.draw_textured_rect_scaled(w(0), w(1), w(2), w(3), w(4), w(5), w(6), w(7), u(8), u(9), u(10));
        break;
    case RTH_LINE: b.draw_line(w(0), w(1), w(2), w(3), u(4)); break;
    case RTH_SHADED_LINE: b.draw_shaded_line(w(0), w(1), u(2), w(3), w(4), u(5)); break;
    case RTH_VRAM_WRITE: b.vram_write(w(0), w(1), u(2)); break;
    case RTH_VRAM_UPLOAD:
        b.vram_transfer_in(w(0), w(1), w(2), w(3),
                           reinterpret_cast<const uint16_t*>(static_cast<const int32_t*>(p) + 4));
        break;
    case RTH_DRAW_AREA: b.set_draw_area(w(0), w(1), w(2), w(3)); break;
    case RTH_DRAW_OFFSET: b.set_draw_offset(w(0), w(1)); break;
    case RTH_WIDE_CONFIGURE: b.wide_configure(w(0), w(1)); break;
    case RTH_WIDE_VIEW: b.wide_set_view(w(0), w(1), w(2), w(3)); break;
    case RTH_WIDE_TARGET: b.wide_set_target(w(0)); break;
    case RTH_WIDE_DISABLE: b.wide_disable_target(); break;
    case RTH_WIDE_CLEAR: b.wide_clear(w(0), w(1), w(2), u(3)); break;
    case RTH_WIDE_CLEAR_MARGINS: b.wide_clear_margins(w(0), w(1), w(2), u(3), w(4)); break;
    case RTH_PROJECTED_TRI: projected(p); break;
    case RTH_WIDE_RECOVERY: gl_renderer_note_wide_triangle_recovery(w(0)); break;
    case RTH_INTERP_SUSPEND: gl_renderer_set_interpolation_suspended(w(0)); break;
    case RTH_PRESENT_VRAM:
    case RTH_PRESENT_WIDE: replay_present(h->opcode, p, h->payload_bytes); break;
    case RTH_WS_MODE:
        for (int32_t i = 0; i < kRthWsValues; ++i) s_rths[i] = w(i);
        break;
    case RTH_FBO_PEEK: {
        uint64_t dst;
        // Words 4 and 5 carry the caller's destination address. That buffer must stay alive until
        // this command has run, because the pixels are written through the pointer.
        std::memcpy(&dst, static_cast<const int32_t*>(p) + 4, sizeof dst);
        gl_renderer_fbo_peek(w(0), w(1), w(2), w(3), reinterpret_cast<uint16_t*>(uintptr_t(dst)));
        break;
    }
    case RTH_DYN_STEP: dyn_step(p); break;
    case RTH_SET_DEPTH: b.set_depth_triangle(w(0), real(p, 1), real(p, 2), real(p, 3)); break;
    case RTH_SET_DITHER: b.set_dither(w(0) != 0); break;
    case RTH_WIDE_FEEDBACK: b.wide_feedback_rect(static_cast<const int32_t*>(p)); break;
    case RTH_SKIP_FIELD: b.set_skip_field(w(0)); break;
    case RTH_HD_NOTE: hd_note_exec(w(0), w(1), w(2), w(3), w(4), w(5), w(6)); break;
    default: break;  // 35 and 38 carry nothing this renderer runs
    }
}

uint32_t image_provider(const GlHostHooks& h, int32_t i, uint32_t** px, int* w, int* hh)
{
    GlHostHooks::Image f = i == 0   ? h.osd_image
                           : i == 1 ? h.volume_image
                           : i == kRthMenuImage ? h.menu_image
                           : i == kRthRewindImage ? h.rewind_image
                           : i == 4 ? h.rec_image
                                    : nullptr;
    *px = nullptr, *w = *hh = 0;
    // An image counts only when its hook exists, reports success and hands back pixels with a
    // positive size; anything else leaves it out of the present.
    if (!f || !f(px, w, hh) || !*px || *w <= 0 || *hh <= 0) return 0;
    return 1;
}

}  // namespace

extern "C" {

int32_t gl_renderer_render_thread_active(void) { return s_rth_on; }

int32_t gl_renderer_render_thread_recording(void)
{
    // True only for a caller that must record: threaded mode is on, the caller is not the render
    // thread and it does not hold the context. When held, it may call GL directly.
    return s_rth_on && !rt_on_render_thread() && !rt_held() ? 1 : 0;
}

void gl_rth_acquire(const char* name)
{
    // Nested calls and calls from the render thread return here, so an entry may ask for the
    // context without knowing whether it already has it. The hold lasts until an eligible frame
    // boundary or stop.
    if (!s_rth_on || rt_on_render_thread() || rt_held()) return;
    rt_acquire(name);
    // The GPU layer writes uploads into the public copy itself, so only a CPU
    // copy that is the authority has news for it; GL-drawn areas come back
    // through the readback as always.
    if (coh.hd_native_authority) std::memcpy(s_vram_pub, s_vram_priv, kVramBytes);
    use_vram(s_vram_pub);
}

void gl_renderer_render_thread_sync(const char* name) { gl_rth_acquire(name); }

void gl_rth_ctx(void*, int32_t take)
{
    if (take) {
        platform::gl_make_current(rs.ctx, nullptr);
        return;
    }
    // The stage's and the timer's clean-up need a current context, so both come before the context
    // is let go.
    if (rt_on_render_thread() && fg_stage_enabled()) fg_stage_context_released();
    if (rt_on_render_thread()) timing_taint();
    // Sends the commands issued so far on to the GPU before another thread makes the context
    // current.
    if (gl.Flush) gl.Flush();
    platform::gl_make_current(nullptr, nullptr);
}

int32_t gl_renderer_render_thread_start(int32_t frames)
{
    if (s_rth_on) return 1;
    if (!eligible()) return 0;
    // Allocated before anything is changed, so running out of memory leaves the unthreaded
    // renderer as it was.
    auto* priv = static_cast<uint16_t*>(std::malloc(kVramBytes));
    if (!priv) return 0;
    platform::gl_hint_async_dispatch();
    // Batched draws and pending uploads were made against the public VRAM, so they are finished
    // before it is copied and the pointer is switched.
    flush_flat(SITE_PUBLIC_FLUSH);
    flush_tex(SITE_PUBLIC_FLUSH);
    flush_cpu_upload();
    std::memcpy(priv, gs.vram, kVramBytes);
    s_vram_pub = gs.vram;
    s_vram_priv = priv;
    rth_mirrors_refresh();
    use_vram(priv);
    s_rth_on = 1;
    s_last_skipped = false;
    s_rthf = FrameTiming{};
    RtConfig cfg{};
    cfg.ring_bytes = kRingBytes;
    // A request of 0 becomes 1 frame and a request of 12 becomes 8.
    cfg.frames_ahead = std::clamp(frames, kMinFramesInFlight, kMaxFramesInFlight);
    cfg.exec = gl_rth_exec;
    cfg.ctx = gl_rth_ctx;
    cfg.user = nullptr;
    cfg.tick = fg_tick;
    fg_stage_reset();
    if (swp.present_thread_on) pt_bring_up();
    if (!rt_start(&cfg)) {
        // Undoes the set-up in an order that points the renderer back at the public VRAM before
        // the private copy is freed. The backend table has not been refreshed yet, so it needs no
        // undoing.
        pt_end();
        s_rth_on = 0;
        use_vram(s_vram_pub);
        std::free(s_vram_priv);
        s_vram_priv = nullptr;
        return 0;
    }
    gr_refresh_backend();
    return 1;
}

void gl_renderer_render_thread_stop(void)
{
    if (!s_rth_on) return;
    // Sampled before rt_stop because it decides the copy below. If the emulation thread held the
    // context it was already working on the public VRAM, and copying the private one over it would
    // bring back older contents.
    const bool held = rt_held() != 0;
    rt_stop();
    pt_end();
    if (!held && coh.hd_native_authority) std::memcpy(s_vram_pub, s_vram_priv, kVramBytes);
    s_rth_on = 0;
    use_vram(s_vram_pub);
    std::free(s_vram_priv);
    s_vram_priv = nullptr;
    gr_refresh_backend();
    // Delivers a screenshot finished since the last frame boundary, as no further boundary will
    // report it.
    const int32_t shot = s_shot_result.exchange(-1);
    if (shot >= 0 && gl_host_hooks().shot_done) gl_host_hooks().shot_done(shot);
}

void gl_renderer_render_thread_frame_boundary(void)
{
    if (!s_rth_on) return;
    const int32_t shot = s_shot_result.exchange(-1);
    if (shot >= 0 && gl_host_hooks().shot_done) gl_host_hooks().shot_done(shot);
    if (rt_held()) {
        if (eligible()) {
            // Hands back whatever was written while the context was held. The copy, the pointer
            // switch and the mirror refresh must all come before rt_release, since the render
            // thread may use this state as soon as it is released. While the mode stays ineligible
            // the context simply remains held.
            std::memcpy(s_vram_priv, s_vram_pub, kVramBytes);
            use_vram(s_vram_priv);
            rth_mirrors_refresh();
            rt_release();
        }
    } else if (!eligible()) {
        // Something now needs both threads on one VRAM copy, so the context is taken and kept
        // until a later boundary finds the mode eligible again.
        gl_rth_acquire("ineligible");
    }
    fg_stage_guest_frame();
    // The marker that ends a measured frame is recorded only when the render thread is going to
    // run it; while held, commands do not go through the ring.
    if (!rt_held() && (timing_wanted() || fg_stage_enabled())) {
        const int32_t zero = 0;
        rth_rec_ints(RTH_FRAME_TIMING, 0, 1, &zero);
    }
    rt_frame_end();
}

void gl_rth_exec(void*, const RenderCommand* h, const void* payload)
{
    // Bit 0 says the record carries primitive flags, bit 1 is the tagged bit and bits 2 and 3 are
    // the backdrop phase. Flags of 11 (binary 1011) give prim 1, tagged 1 and backdrop 2.
    s_rthx_prim = h->flags & 1;
    s_rthx_tagged = (h->flags >> 1) & 1;
    s_rthx_backdrop = (h->flags >> 2) & 3;
    if (h->opcode == RTH_FRAME_TIMING) {
        timing_close();
        return;
    }
    // The first command after a marker opens the next frame, so a frame runs from there to the
    // following marker. The resume below ends a pause left by a frame-generation tick.
    if (!s_rthf.open && (timing_wanted() || fg_stage_enabled())) timing_open();
    timing_resume();
    if (fg_stage_enabled()) fg_stage_capture(h, payload);
    dispatch(h, payload);
    s_rthx_prim = 0;
}

void rth_replay_command(const RenderCommand* h, const void* payload)
{
    // A replay can happen inside another command, so the outer command's flags are saved and put
    // back. It goes directly to dispatch, which keeps replayed commands out of the frame timer and
    // the stage's capture.
    const int32_t prim = s_rthx_prim, tagged = s_rthx_tagged, backdrop = s_rthx_backdrop;
    s_rthx_prim = h->flags & 1;
    s_rthx_tagged = (h->flags >> 1) & 1;
    s_rthx_backdrop = (h->flags >> 2) & 3;
    dispatch(h, payload);
    s_rthx_prim = prim, s_rthx_tagged = tagged, s_rthx_backdrop = backdrop;
}

int32_t rth_record_present(int16_t opcode, int32_t count, const int32_t* args)
{
    const GlHostHooks& hooks = gl_host_hooks();
    RthPresentHeader head{};
    head.osd_needs_present = hooks.osd_needs_present ? hooks.osd_needs_present() : 0;
    // The pointers are collected from every hook first, to learn the record's size, and the pixels
    // are copied only afterwards. Each hook's image must therefore stay valid while the others are
    // called.
    uint32_t* px[RTH_OVERLAY_IMAGES] = {};
    uint64_t bytes = sizeof head;
    for (int32_t i = 0; i < RTH_OVERLAY_IMAGES; ++i) {
        int w = 0, h = 0;
        if (!image_provider(hooks, i, &px[i], &w, &h)) continue;
        head.image_mask |= 1u << i;
        head.widths[i] = w, head.heights[i] = h;
        // Four bytes per pixel, summed in 64 bits so large images cannot wrap the total. One image
        // of 320 by 20 makes 88 + 25600 = 25688 bytes.
        bytes += 4ull * uint64_t(w) * uint64_t(h);
    }
    head.rewind_slide = 0.0f;
    // At most eight arguments fit the header; count itself is stored unclipped.
    if (count > 0) std::memcpy(head.args, args, sizeof(int32_t) * size_t(std::min(count, 8)));
    head.count = count;
    if (bytes > UINT32_MAX) return 0;
    auto* at = static_cast<uint8_t*>(rt_cmd_begin(opcode, 0, uint32_t(bytes)));
    if (!at) return 0;
    std::memcpy(at, &head, sizeof head);
    at += sizeof head;
    for (int32_t i = 0; i < RTH_OVERLAY_IMAGES; ++i) {
        if (!(head.image_mask & (1u << i))) continue;
        const size_t n = 4 * size_t(head.widths[i]) * size_t(head.heights[i]);
        std::memcpy(at, px[i], n);
        at += n;
    }
    // The cadence flag and the screenshot path are stored before the commit, so they are in place
    // when the render thread reaches this present. There is one path slot, and a newer request
    // replaces one not yet taken.
    s_vsync_owns_cadence.store(hooks.vsync_owns_cadence ? hooks.vsync_owns_cadence() : 0);
    if (hooks.shot_take) {
        char path[kPresentShotPathBytes] = {};
        if (hooks.shot_take(path, int(sizeof path))) {
            std::lock_guard<std::mutex> lock(s_shot_mutex);
            s_shot_path = path;
        }
    }
    rt_cmd_commit();
    // Called only once the present is in the ring; the failure returns above skip it, so an OSD
    // change that was not recorded is not marked as shown.
    if (hooks.osd_present_done) hooks.osd_present_done();
    ++s_presents;
    return 1;
}

void rth_overlay_begin(const void* payload, RthPresentHeader* out)
{
    RthPresentHeader head;
    std::memcpy(&head, payload, sizeof head);
    if (out) *out = head;
    s_ov = RthOverlaySnapshot{};
    s_ov.active = 1;
    s_ov.osd_needs_present = head.osd_needs_present;
    s_ov.rewind_slide = head.rewind_slide;
    const auto* at = static_cast<const uint8_t*>(payload) + sizeof head;
    for (int32_t i = 0; i < RTH_OVERLAY_IMAGES; ++i) {
        if (!(head.image_mask & (1u << i))) continue;
        // Points into the ring payload without copying, so the snapshot must not be used once the
        // record has been consumed. Images are packed in index order with no gaps: a mask of
        // binary 101 puts image 2 directly after image 0.
        s_ov.pixels[i] = reinterpret_cast<const uint32_t*>(at);
        s_ov.widths[i] = head.widths[i], s_ov.heights[i] = head.heights[i];
        at += 4 * size_t(head.widths[i]) * size_t(head.heights[i]);
    }
}

void rth_overlay_end(void) { s_ov.active = 0; }

void rth_present_payload(int16_t opcode, const void* payload)
{
    RthPresentHeader head;
    rth_overlay_begin(payload, &head);
    const int32_t* a = head.args;
    if (opcode == RTH_PRESENT_VRAM)
        gl_renderer_present_vram(a[0], a[1], a[2], a[3], a[4], a[5]);
    else
        gl_renderer_present_wide_fbo(a[0], a[1], a[2], a[3]);
    rth_overlay_end();
}

void rth_timing_exclude(uint64_t ns)
{
    // A paused frame already leaves out the whole pause.
    if (s_rthf.open && !s_rthf.paused) s_rthf.excl += ns;
}

// On the render thread the pointer is handed out even between presents, so a caller must check
// active before reading the images.
const RthOverlaySnapshot* rth_overlay_snapshot(void) { return rt_on_render_thread() ? &s_ov : nullptr; }

int32_t rth_vsync_owns_cadence(void) { return s_vsync_owns_cadence.load(); }

void rth_ws_state(int32_t* flat_backdrop, int32_t* viewport_width, int32_t* background_full)
{
    if (flat_backdrop) *flat_backdrop = s_rths[0];
    if (viewport_width) *viewport_width = s_rths[1];
    if (background_full) *background_full = s_rths[2];
}

void rth_ws_values(int32_t out[kRthWsValues])
{
    if (rt_on_render_thread()) {
        std::copy(s_rths, s_rths + kRthWsValues, out);
        return;
    }
    // The order here is the record's format: rth_ws_state reads entries 0 to 2 by position, so a
    // new value must keep the existing places.
    const int32_t v[kRthWsValues] = {gpu_ws_nw_flat_backdrop_enabled() ? 1 : 0,
                                     gpu_ws_netplay_local_viewport_width(),
                                     gpu_ws_background_requires_full_composite() ? 1 : 0,
                                     g_ws_bd_stretch_on,
                                     g_ws_bd_stretch_pct,
                                     g_ws_tex_edge_pct,
                                     g_ws_bd_phase_mode,
                                     g_ws_bd_phase_thresh};
    std::copy(v, v + kRthWsValues, out);
}

int32_t rth_prim_snapshot(int32_t* tagged, int32_t* backdrop)
{
    if (tagged) *tagged = s_rthx_tagged;
    if (backdrop) *backdrop = s_rthx_backdrop;
    // tagged and backdrop have a meaning only when this returns 1; after a command only the
    // primitive flag is cleared.
    return s_rthx_prim;
}

void rth_set_public_vram(uint16_t* vram) { s_vram_pub = vram; }

uint64_t rth_presents(void) { return s_presents; }
uint64_t rth_presents_stale(void) { return s_presents_stale.load(); }

int32_t rth_take_shot_path(char* path, int32_t size)
{
    std::lock_guard<std::mutex> lock(s_shot_mutex);
    // The path must fit with its terminator, so a size of 10 takes at most 9 characters. When it
    // does not fit the request is kept; once copied it is cleared, so one request gives one
    // picture.
    if (s_shot_path.empty() || !path || size <= 0 || s_shot_path.size() >= size_t(size)) return 0;
    std::memcpy(path, s_shot_path.c_str(), s_shot_path.size() + 1);
    s_shot_path.clear();
    return 1;
}

void rth_note_shot_result(int32_t ok) { s_shot_result.store(ok ? 1 : 0); }

// Returns the previous setting so that a caller can restore it.
int32_t gl_renderer_render_thread_measure(int32_t on) { return s_rthf_want.exchange(on ? 1 : 0); }

void gl_renderer_render_thread_costs(uint64_t out[6])
{
    if (!out) return;
    // Running totals, with the costs in nanoseconds; the cost of an interval is the difference
    // between two readings. Each value is loaded on its own, so a reading taken as a frame is
    // published may mix old and new.
    out[0] = s_rthf_frames.load(), out[1] = s_rthf_cost_ns.load(), out[2] = s_rthf_cpu_ns.load();
    out[3] = s_rthf_gpu_ns.load(), out[4] = s_rthf_gpu_frames.load(), out[5] = s_rthf_dropped.load();
}

void gl_renderer_render_thread_real_times(double* cpu_s, double* gpu_s)
{
    if (cpu_s) *cpu_s = s_rthf_cpu_avg.load();
    if (gpu_s) *gpu_s = s_rthf_gpu_avg.load();
}

void rth_frame_timing_pause(void) { timing_pause(); }

void rth_timing_context_reset(void)
{
    // The query names went with the context; results still pending are lost.
    s_rthf = FrameTiming{};
    s_rthf_qok = -1;
    s_rthf_q_ctx = nullptr;
    s_rthf_head = s_rthf_tail = 0;
}

void rth_note_swap_ns(uint64_t ns) { s_rthf_swap_ns.fetch_add(ns); }

int32_t rth_dyn_display(int32_t* off, int32_t* x, int32_t* y, int32_t* w, int32_t* h)
{
    // When this returns 0 the outputs are left untouched; otherwise all five pointers are written
    // and must not be null.
    if (!rt_on_render_thread() || !s_dyn_display.valid) return 0;
    *off = s_dyn_display.off, *x = s_dyn_display.x, *y = s_dyn_display.y;
    *w = s_dyn_display.w, *h = s_dyn_display.h;
    return 1;
}

int32_t gl_renderer_render_thread_json(char* buffer, uint64_t size)
{
    RtStats st{};
    rt_get_stats(&st);
    RtAcquireEvent ev[kJsonEvents];
    const int32_t n_ev = rt_acquire_events(ev, kJsonEvents);
    PtStats pt{};
    pt_get_stats(&pt);
    using ull = unsigned long long;
    int64_t n = 0;
    auto room = [&] { return n >= 0 && uint64_t(n) < size; };
    auto put = [&](auto... args) {
        if (!room()) return;
        // n advances by the length the text needed, as snprintf reports it, even when it was cut.
        // With size 100 and n at 90, a piece of 30 characters moves n to 120, and later pieces are
        // skipped. A returned value of size or more thus means a cut fragment, and -1 a formatting
        // error.
        const int k = std::snprintf(buffer ? buffer + n : nullptr, buffer ? size_t(size - uint64_t(n)) : 0, args...);
        n = k < 0 ? -1 : n + k;
    };
    if (!buffer || size == 0) return 0;
    put("\"active\":%d,\"held\":%d,\"max_frames\":%d,\"records\":%llu,\"bytes\":%llu,\"frames_produced\":%llu,"
        "\"frames_consumed\":%llu,\"presents\":%llu,\"presents_stale\":%llu,\"acquires\":%llu,\"releases\":%llu,"
        "\"oversize\":%llu,\"backpressure_waits\":%llu,\"backpressure_ms\":%.3f,\"ring_full_waits\":%llu,"
        "\"ring_full_ms\":%.3f,\"acquire_ms\":%.3f,\"render_busy_ms\":%.3f,\"render_idle_ms\":%.3f,"
        "\"ring_high_water\":%llu,\"recent_acquires\":[",
        s_rth_on, st.held, st.frames_ahead_limit, ull(st.records), ull(st.bytes), ull(st.frames_submitted),
        ull(st.frames_completed), ull(s_presents), ull(s_presents_stale.load()), ull(st.acquires), ull(st.releases),
        ull(st.oversize), ull(st.frame_waits), double(st.frame_wait_ns) / 1e6, ull(st.space_waits),
        double(st.space_wait_ns) / 1e6, double(st.acquire_wait_ns) / 1e6, double(st.render_busy_ns) / 1e6,
        double(st.render_idle_ns) / 1e6, ull(st.high_water));
    for (int32_t i = 0; i < n_ev; ++i)
        put("%s{\"frame\":%llu,\"wait_us\":%.1f,\"reason\":\"%s\"}", i ? "," : "", ull(ev[i].frame),
            double(ev[i].wait_ns) / 1e3, ev[i].name);
    put("],");
    // The average swap time is guarded because there may have been no presents yet. The fragment
    // has no outer braces, so the caller places it inside an object of its own.
    put("\"present_thread\":{\"active\":%d,\"slots\":%d,\"submits\":%llu,\"presents\":%llu,\"waits\":%llu,"
        "\"wait_ms\":%.3f,\"swap_ms_avg\":%.3f,\"swap_ms_max\":%.3f,\"queued_high\":%d}",
        pt_active(), pt.slots, ull(pt.submits), ull(pt.presents), ull(pt.waits), double(pt.wait_ns) / 1e6,
        pt.presents ? double(pt.present_ns) / 1e6 / double(pt.presents) : 0.0, double(pt.present_max_ns) / 1e6,
        pt.queued_high);
    return int32_t(n);
}

}  // extern "C"
