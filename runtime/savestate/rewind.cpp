/*
 * Records a snapshot every few frames into a ring and lets the player browse the thumbnails and go
 * back to one. Each frame psx_rewind_note_frame counts and marks a capture as due; the capture
 * itself waits for psx_rewind_poll, which has the CPU context and can test the resume PC.
 * Accepting a thumbnail likewise only queues a load for that poll. Three static records hold the
 * settings, the ring with its frame counter, and the browser panel. psx_rewind_configure must
 * succeed before anything is captured, and the ring and the thumbnail list have to be trimmed
 * together.
 */
#include "runtime/savestate/rewind.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/state_services.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gte/host_services.h"
#include "runtime/hw/clock.h"
#include "runtime/savestate/mod_snapshot_services.h"
#include "runtime/savestate/savestate_frontend.h"
#include "runtime/savestate/savestate_requests.h"
#include "runtime/savestate/snapshot_ring.h"
#include "runtime/gpu/gpu_vram_dirty.h"
#include "runtime/savestate/state_image.h"
#include "runtime/savestate/state_thumbnail.h"

namespace {

using namespace rewind_config;
using rewind_panel::THUMB_RECORD_WORDS;

// The MAX_ENV and MIN_ENV limits bound what the environment may ask for; snap() then moves the
// interval and the depth to an allowed value.
constexpr uint32_t MAX_ENV_INTERVAL = 60;
constexpr uint32_t MAX_FMV_INTERVAL = 16;
constexpr uint32_t MAX_ENV_DEPTH = 200;
constexpr uint32_t MIN_ENV_DEPTH = 4;
constexpr uint32_t MOVIE_RECENT_FRAMES = 8;
constexpr uint32_t REPEAT_FIRST_MS = 280;
constexpr uint32_t REPEAT_NEXT_MS = 70;
constexpr float SLIDE_MS = 180.0f;

// Preferences and environment values are kept apart from the values in force, so decide_values can
// work them out again whenever a preference changes.
struct Settings {
    int32_t enabled = -1;  // -1 until decided
    int32_t enabled_pref = 0;
    uint32_t interval = DEFAULT_INTERVAL;
    int32_t interval_pref = 0;
    uint32_t fmv_interval = DEFAULT_FMV_INTERVAL;
    uint32_t depth = DEFAULT_DEPTH;
    int32_t depth_pref = 0;
    // The environment's values, read once; -1 when unset.
    int32_t env_enabled = -1;
    int32_t env_interval = -1;
    int32_t env_depth = -1;
};

struct Run {
    RbeSnapRing* ring = nullptr;
    uint32_t bios = 0, entry = 0;
    bool configured = false;
    uint32_t frame = 0;
    // -1 means no capture yet, which makes the next counted frame due at once.
    int64_t last_capture = -1;
    bool capture_due = false;
    bool title_blocked = false;
};

struct Browser {
    std::vector<uint32_t> ticks;
    std::vector<uint32_t> thumbs;  // per kept snapshot: the tick, then the pixels
    // The vectors are sized once for the full depth; only the first count entries are valid,
    // oldest first.
    int32_t count = 0;
    int32_t sel = 0;
    bool open = false;
    float slide = 0.0f;
    int32_t anim_dir = 0;
    uint32_t anim_t0 = 0;
    bool load_pending = false;
    uint32_t load_tick = 0;
    bool left_was = false, right_was = false, acc_was = false, can_was = false;
    int32_t rep_dir = 0;
    uint32_t rep_next = 0;
    std::vector<uint32_t> panel;
    // False asks psx_rewind_overlay_image to draw the panel again; whatever changes the list or
    // the selection must clear it.
    bool panel_current = false;
};

Settings st;
Run run;
Browser b;

// The number at the start of the text, 0 when none.
uint32_t env_number(const char* v) { return uint32_t(std::strtoul(v, nullptr, 10)); }

// The nearest allowed value; an exact tie goes to the smaller.
template <size_t N>
uint32_t snap(uint32_t v, const uint32_t (&allowed)[N])
{
    uint32_t best = allowed[0];
    for (uint32_t a : allowed) {
        // The smaller value is taken from the larger because the numbers are unsigned and a
        // negative difference would wrap.
        const uint32_t d = a > v ? a - v : v - a, bd = best > v ? best - v : v - best;
        if (d < bd) best = a;
    }
    return best;
}

void read_environment_once()
{
    static bool read = false;
    if (read) return;
    read = true;
    // Only the first character counts: a leading 0 means off, any other text means on, and an
    // empty variable counts as unset.
    if (const char* v = std::getenv("PSX_REWIND"); v && *v) st.env_enabled = v[0] != '0';
    if (const char* v = std::getenv("PSX_REWIND_INTERVAL"); v && *v)
        st.env_interval = int32_t(std::clamp<uint32_t>(env_number(v), 1, MAX_ENV_INTERVAL));
    if (const char* v = std::getenv("PSX_REWIND_DEPTH"); v && *v)
        st.env_depth = int32_t(std::clamp<uint32_t>(env_number(v), MIN_ENV_DEPTH, MAX_ENV_DEPTH));
    if (const char* v = std::getenv("PSX_REWIND_FMV_INTERVAL"); v && *v)
        st.fmv_interval = std::clamp<uint32_t>(env_number(v), 1, MAX_FMV_INTERVAL);
}

void decide_values()
{
    // The environment wins over the preference, and the preference over the default. The result is
    // snapped last, so whatever the source, the interval in force is one of INTERVALS.
    st.interval = snap(st.env_interval >= 0 ? uint32_t(st.env_interval)
                                            : (st.interval_pref > 0 ? uint32_t(st.interval_pref) : DEFAULT_INTERVAL),
                       INTERVALS);
    st.depth = snap(st.env_depth >= 0 ? uint32_t(st.env_depth)
                                      : (st.depth_pref > 0 ? uint32_t(st.depth_pref) : DEFAULT_DEPTH),
                    DEPTHS);
    st.enabled = st.env_enabled >= 0 ? st.env_enabled : (st.enabled_pref > 0 ? 1 : 0);
}

bool rewind_wanted()
{
    // The decision is put off until the first question, so preferences set before then are merely
    // stored. The getters call this for that side effect.
    if (st.enabled < 0) {
        read_environment_once();
        decide_values();
    }
    return st.enabled == 1;
}

bool netplay() { return g_host_services.psx_netplay_active() != 0; }

void osd(const char* text, int32_t ms) { g_savestate_frontend.host_osd_push(text, ms); }

void start_slide(int32_t dir)
{
    b.anim_dir = dir;
    // Zero marks a start time not yet known; psx_rewind_present_tick fills it from its own clock.
    b.anim_t0 = 0;
}

void close_panel()
{
    // Without this test a second close would start the slide again for a panel that is already
    // gone.
    if (!b.open) return;
    b.open = false;
    start_slide(-1);
}

void clear_browser()
{
    b.count = 0;
    b.sel = 0;
    b.load_pending = false;
    b.panel_current = false;
}

// Swapping with an empty vector gives the memory back, where clear() would keep it. The count is
// left alone, so clear_browser has to zero it before the list is read again.
void free_all()
{
    rbe_snap_ring_destroy(run.ring);
    run.ring = nullptr;
    std::vector<uint32_t>().swap(b.ticks);
    std::vector<uint32_t>().swap(b.thumbs);
    std::vector<uint32_t>().swap(b.panel);
}

uint32_t* thumb_record(int32_t i) { return b.thumbs.data() + size_t(i) * THUMB_RECORD_WORDS; }

uint32_t capture_interval()
{
    const bool movie = gpu_display_is_depth24() || mdec_recently_active(MOVIE_RECENT_FRAMES) ||
                       cdrom_xa_stream_active();
    // The minimum means a movie can shorten the interval but not lengthen it.
    return movie ? std::min(st.interval, st.fmv_interval) : st.interval;
}

void keep_thumbnail(uint32_t tick)
{
    int32_t at = -1;
    for (int32_t i = 0; i < b.count; ++i)
        if (b.ticks[size_t(i)] == tick) at = i;
    if (at < 0) {
        if (b.count == int32_t(b.ticks.size())) {  // the size set up, whatever the depth is now
            // When the list is full, the oldest entry drops out and both arrays move down in step.
            // With four slots, ticks 10, 20, 30, 40 and a new 50 become 20, 30, 40, 50, and the
            // selection goes to index 3. The ranges overlap, hence memmove.
            std::memmove(b.ticks.data(), b.ticks.data() + 1, size_t(b.count - 1) * sizeof(uint32_t));
            std::memmove(b.thumbs.data(), b.thumbs.data() + THUMB_RECORD_WORDS,
                         size_t(b.count - 1) * THUMB_RECORD_WORDS * sizeof(uint32_t));
            --b.count;
        }
        at = b.count++;
        b.ticks[size_t(at)] = tick;
        b.sel = at;
    }
    // A tick already in the list gets its picture replaced in place, with the selection unchanged.
    uint32_t* rec = thumb_record(at);
    rec[0] = tick;
    state_thumbnail_render(rec + 1, 0);
}

void capture(CPUState* cpu, uint32_t hint)
{
    const uint32_t pc = savestate_resolve_resume_pc(cpu, hint);
    // Returning here leaves capture_due set, so the next poll tries again with another PC.
    if (!psx_irq_resume_context_snapshot_safe_at(pc) || !savestate_resume_pc_ok(pc)) return;
    // The image must carry the resolved PC, while the running context stays as it is; so a copy is
    // changed and saved.
    CPUState copy = *cpu;
    copy.pc = pc;
    // A capture that fails is tried again an interval later, not at every check.
    if (psx_capture_ring_save(run.ring, run.frame, &copy, run.bios, run.entry)) keep_thumbnail(run.frame);
    b.panel_current = false;
    run.last_capture = run.frame;
    run.capture_due = false;
}

// RESUME means the machine state was replaced and the caller must continue at the restored PC;
// RETURN means it goes on where it was.
enum class LoadOutcome { RETURN, RESUME };

LoadOutcome load(CPUState* cpu)
{
    // The request is used up before the checks, so a load that fails is not repeated at each poll.
    b.load_pending = false;
    close_panel();
    if (!psx_hle_scheduler_enabled()) {
        std::printf("lumivane: rewind load needs HLE scheduler\n");
        return LoadOutcome::RETURN;
    }
    const uint32_t tick = b.load_tick;
    uint64_t size = 0;
    const uint8_t* image = rbe_snap_ring_peek(run.ring, tick, &size);
    // The ring may no longer hold the tick; nothing has been changed at this point.
    if (!image) return LoadOutcome::RETURN;
    uint8_t* rollback = nullptr;
    size_t rollback_len = 0;
    // The present state is saved first because a failed load may already have overwritten part of
    // it. If this image cannot be made, the load is not attempted.
    if (!boot_state_save_buffer_raw(cpu, run.bios, run.entry, &rollback, &rollback_len)) return LoadOutcome::RETURN;
    if (!boot_state_load_buffer_checked(image, size_t(size), run.bios, run.entry, cpu, savestate_resume_pc_ok)) {
        boot_state_load_buffer_quiet(rollback, rollback_len, run.bios, run.entry, cpu);
        std::free(rollback);
        return LoadOutcome::RETURN;
    }
    std::free(rollback);
    // Snapshots after the loaded tick belong to a course of play now abandoned. The loop below
    // trims the thumbnails the same way: loading 20 from 10, 20, 30, 40 keeps 10 and 20, and a
    // selection of 3 becomes 1.
    rbe_snap_ring_drop_after(run.ring, tick);
    int32_t kept = 0;
    for (int32_t i = 0; i < b.count; ++i) {
        if (b.ticks[size_t(i)] > tick) continue;
        if (kept != i) {
            b.ticks[size_t(kept)] = b.ticks[size_t(i)];
            std::memcpy(thumb_record(kept), thumb_record(i), THUMB_RECORD_WORDS * sizeof(uint32_t));
        }
        ++kept;
    }
    b.count = kept;
    b.sel = std::clamp(b.sel, 0, std::max(0, kept - 1));
    b.panel_current = false;
    // Counting goes on from the loaded tick, which keeps later ticks larger than the kept ones and
    // puts the next capture a full interval away.
    run.frame = tick;
    run.last_capture = tick;
    run.capture_due = false;
    psx_cycles_resync_after_restore();
    interrupts_resync_after_restore();
    cdrom_accelerate_after_savestate();
    g_savestate_frontend.psx_frontend_on_savestate_loaded();
    osd("Rewind loaded", 1200);
    return LoadOutcome::RESUME;
}

// Native code reaches the poll only when asked to: while a capture or a load waits for one.
void sync_poll()
{
    // The capture conditions repeat those in poll_work. The mods' readiness is tested only there,
    // so the poll stays wanted until they are ready.
    psx_poll_want(PSX_POLL_REWIND, b.load_pending || (run.capture_due && !b.open && !run.title_blocked && !netplay()));
}

LoadOutcome poll_work(CPUState* cpu, uint32_t hint)
{
    if (!run.configured || !run.ring) return LoadOutcome::RETURN;
    if (b.load_pending) {
        // The load stays pending when the PC is refused, and a later poll tries again. It also
        // comes before any capture, so no new snapshot slips in between.
        if (!psx_irq_resume_context_snapshot_safe_at(savestate_resolve_resume_pc(cpu, hint)))
            return LoadOutcome::RETURN;
        return load(cpu);
    }
    if (run.capture_due && !b.open && !netplay() && !run.title_blocked &&
        g_mod_snapshot_services.psx_mod_snapshot_ready())
        capture(cpu, hint);
    return LoadOutcome::RETURN;
}

void select(int32_t index)
{
    // An empty list gives index 0, so the selection does not become negative; readers of the list
    // still have to check the count.
    const int32_t s = std::clamp(index, 0, std::max(0, b.count - 1));
    if (s != b.sel) b.panel_current = false;
    b.sel = s;
}

}  // namespace

extern "C" {

void psx_rewind_set_enabled(int32_t flag)
{
    st.enabled_pref = flag;
    // A value from the environment overrides this one. Turning the setting on here makes no ring;
    // psx_rewind_enabled stays 0 until configured.
    if (st.enabled >= 0 && st.env_enabled < 0) st.enabled = flag > 0 ? 1 : 0;
}

void psx_rewind_set_interval(int32_t frames)
{
    st.interval_pref = frames;
    if (st.enabled >= 0) decide_values();
}

void psx_rewind_set_depth(int32_t count)
{
    st.depth_pref = count;
    if (st.enabled >= 0) decide_values();
}

uint32_t psx_rewind_interval(void)
{
    rewind_wanted();
    return st.interval;
}

uint32_t psx_rewind_fmv_interval(void)
{
    rewind_wanted();
    return st.fmv_interval;
}

uint32_t psx_rewind_depth(void)
{
    rewind_wanted();
    return st.depth;
}

int32_t psx_rewind_configure(uint32_t bios_checksum, uint32_t entry_pc)
{
    if (!rewind_wanted()) return 0;
    // The old ring must be freed before run is overwritten, or its only pointer is lost. An
    // earlier history does not survive a new configure.
    free_all();
    run = Run{};
    run.bios = bios_checksum;
    run.entry = entry_pc;
    clear_browser();
    b.open = false;
    b.slide = 0.0f;
    b.anim_dir = 0;
    run.ring = rbe_snap_ring_create(st.depth);
    bool ok = run.ring != nullptr;
    if (ok) {
        // A failed allocation is caught here and handled like a missing ring: everything is
        // released and rewind is switched off.
        try {
            b.ticks.assign(st.depth, 0);
            b.thumbs.assign(size_t(st.depth) * THUMB_RECORD_WORDS, 0);
            b.panel.assign(size_t(PANEL_WIDTH) * PANEL_HEIGHT, 0);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (!ok) {
        free_all();
        std::printf("lumivane: rewind alloc failed — disabled\n");
        std::fflush(stdout);
        st.enabled = 0;
        return 0;
    }
    run.configured = true;
    // The ring captures every few frames; with row tracking each capture copies
    // only the VRAM rows drawn since the one before.
    gpu_vram_dirty_set_tracking(1);
    boot_state_vram_mirror_reset();
    // The seconds assume 60 frames each: a depth of 40 at an interval of 15 is 600 frames, printed
    // as 10.0.
    std::printf("lumivane: rewind on (interval=%u fmv=%u depth=%u ~%.1fs) — F8 / View / L3\n", st.interval,
                st.fmv_interval, st.depth, double(st.depth) * st.interval / 60.0);
    std::fflush(stdout);
    return 1;
}

// Also drops the panel at once, without a slide. The settings stay, so a later configure can start
// again.
void psx_rewind_shutdown(void)
{
    free_all();
    run = Run{};
    clear_browser();
    b.open = false;
    b.slide = 0.0f;
    b.anim_dir = 0;
}

int32_t psx_rewind_discard_history(void)
{
    if (!run.configured) return 0;
    const int32_t dropped = int32_t(rbe_snap_ring_count(run.ring));
    rbe_snap_ring_clear(run.ring);
    clear_browser();
    // The ring stays allocated and the frame counter runs on; the next counted frame is due for a
    // capture.
    run.last_capture = -1;
    return dropped;
}

int32_t psx_rewind_enabled(void) { return rewind_wanted() && run.configured && run.ring ? 1 : 0; }
int32_t psx_rewind_is_open(void) { return b.open; }
int32_t psx_rewind_snap_count(void) { return b.count; }
int32_t psx_rewind_title_blocked(void) { return run.title_blocked; }

void psx_rewind_set_title_blocked(int32_t flag)
{
    // Blocking cancels a due capture and closes the panel but keeps the snapshots already taken.
    run.title_blocked = flag != 0;
    if (flag) {
        run.capture_due = false;
        close_panel();
    }
}

void psx_rewind_note_frame(void)
{
    if (rewind_wanted() && run.configured && !b.open && !netplay() && !run.title_blocked) {
        // Frames count only while captures are allowed, so time spent in the open panel does not
        // use up the interval. With a last capture at 100 and an interval of 10, frame 110 is due.
        ++run.frame;
        if (run.last_capture < 0 || int64_t(run.frame) - run.last_capture >= int64_t(capture_interval()))
            run.capture_due = true;
    }
    sync_poll();
}

void psx_rewind_poll(CPUState* cpu, uint32_t hint)
{
    if (!cpu) return;
    const LoadOutcome outcome = poll_work(cpu, hint);
    // This must come before the resume below, which does not return here; otherwise the poll would
    // stay requested for a load already done.
    sync_poll();
    // The load leaves through the scheduler once nothing here owns memory.
    if (outcome == LoadOutcome::RESUME) psx_scheduler_resume_at(cpu->pc);
}

// Returns 1 when the panel was opened or closed and 0 when the request was refused with a message.
int32_t psx_rewind_toggle(void)
{
    if (!psx_rewind_enabled()) {
        osd("Rewind is off — enable it in Settings", 1800);
        return 0;
    }
    if (netplay()) {
        osd("Rewind off during netplay", 1500);
        return 0;
    }
    if (b.open) {
        close_panel();
        return 1;
    }
    if (run.title_blocked) {
        osd("Rewind is off in this mode", 1500);
        return 0;
    }
    b.open = true;
    start_slide(1);
    // All buttons count as already held, so the press that opened the panel does not act inside it
    // until it is released and pressed again.
    b.left_was = b.right_was = b.acc_was = b.can_was = true;
    b.rep_dir = 0;
    b.sel = std::max(0, b.count - 1);
    b.panel_current = false;
    osd(b.count ? "Rewind" : "Rewind (no snaps yet)", 1200);
    return 1;
}

void psx_rewind_move(int32_t delta) { select(b.sel + delta); }

void psx_rewind_accept(void)
{
    if (!b.count) return;
    b.load_pending = true;
    // The tick is kept rather than the index because the ring is searched by tick.
    b.load_tick = b.ticks[size_t(b.sel)];
    close_panel();
    sync_poll();
}

void psx_rewind_cancel(void) { close_panel(); }

void psx_rewind_nav_held(int32_t left, int32_t right, int32_t accept, int32_t cancel, uint32_t now_ms)
{
    if (!b.open) return;
    const bool l = left != 0, r = right != 0, a = accept != 0, c = cancel != 0;
    const bool l_press = l && !b.left_was, r_press = r && !b.right_was, a_press = a && !b.acc_was,
               c_press = c && !b.can_was;
    // The held states are stored before any action, so each press is seen once whichever branch
    // runs. Cancel goes before accept, accept before movement, and left before right.
    b.left_was = l, b.right_was = r, b.acc_was = a, b.can_was = c;
    if (c_press) {
        close_panel();
    } else if (a_press) {
        psx_rewind_accept();
    } else if (l_press || r_press) {
        b.rep_dir = l_press ? -1 : 1;
        psx_rewind_move(b.rep_dir);
        b.rep_next = now_ms + REPEAT_FIRST_MS;
    } else if (l || r) {
        const int32_t dir = l ? -1 : 1;
        // The signed difference keeps working when the millisecond clock wraps. A press at 1000
        // moves at once, then from 1280 and again 70 ms after each repeat. A direction held since
        // the panel opened does not repeat, as rep_dir is still 0.
        if (dir == b.rep_dir && int32_t(now_ms - b.rep_next) >= 0) {
            psx_rewind_move(dir);
            b.rep_next = now_ms + REPEAT_NEXT_MS;
        }
    } else {
        b.rep_dir = 0;
    }
}

int32_t psx_rewind_present_tick(uint32_t now_ms)
{
    if (!b.anim_dir) return 0;
    if (!b.anim_t0) b.anim_t0 = now_ms ? now_ms : 1;
    const float p = std::min(float(now_ms - b.anim_t0) / SLIDE_MS, 1.0f);
    // The movement starts fast and slows down: after 90 of 180 ms p is 0.5 and eased is 0.75, so
    // an opening panel stands at 0.75 and a closing one at 0.25.
    const float eased = 1.0f - (1.0f - p) * (1.0f - p);
    b.slide = b.anim_dir > 0 ? eased : 1.0f - eased;
    // Ending on exactly 1 or 0 clears the direction, so the tick that finishes a slide already
    // returns 0.
    if (b.anim_dir > 0 && b.slide >= 0.999f) b.slide = 1.0f, b.anim_dir = 0;
    else if (b.anim_dir < 0 && b.slide <= 0.001f) b.slide = 0.0f, b.anim_dir = 0;
    return b.anim_dir ? b.anim_dir : 0;
}

float psx_rewind_slide(void) { return b.slide; }

int32_t psx_rewind_needs_present(float* slide)
{
    if (slide) *slide = b.slide;
    // A closed panel still needs presenting while it slides out.
    return b.open || b.anim_dir || b.slide > 0.01f;
}

int32_t psx_rewind_overlay_image(const uint32_t** pixels, int32_t* width, int32_t* height)
{
    const bool shown = b.slide > 0.01f && !b.panel.empty();
    // The outputs are cleared first, so a caller that ignores the result finds a null image of
    // size zero.
    if (pixels) *pixels = nullptr;
    if (width) *width = 0;
    if (height) *height = 0;
    if (!shown) return 0;
    if (!b.panel_current) {
        rewind_panel::draw(b.panel.data(), rewind_panel::View{b.ticks.data(), b.thumbs.data(), b.count, b.sel});
        b.panel_current = true;
    }
    // The pixels stay owned by the panel buffer: a later redraw overwrites them, and shutdown or a
    // new configure frees them.
    if (pixels) *pixels = b.panel.data();
    if (width) *width = PANEL_WIDTH;
    if (height) *height = PANEL_HEIGHT;
    return 1;
}

int32_t psx_rewind_tick_at(int32_t index, uint32_t* tick)
{
    // Index 0 is the oldest snapshot; on failure the output is not written.
    if (index < 0 || index >= b.count || !tick) return 0;
    *tick = b.ticks[size_t(index)];
    return 1;
}

int32_t psx_rewind_selection(void) { return b.sel; }

}  // extern "C"
