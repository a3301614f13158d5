/*
 * Collects timing and diagnostic data for each frame and exports it as JSON, CSV or a Chrome
 * trace. One record is open at a time: psx_frame_trace_open starts it, the setters fill s_pending,
 * and psx_frame_trace_commit copies it into a fixed ring that overwrites its oldest entries.
 * Setters called with no open record do nothing, so callers need not check whether tracing is on.
 * The exporters walk the committed window from oldest to newest and write through a bounded text
 * buffer. State is kept in plain statics without locking.
 */
#include "runtime/render/passes/frame_trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/platform.h"
#include "runtime/render/passes/pass_switches.h"

namespace {

using namespace frame_trace;

// Upper bound and real size of the ring. The capacity in use, s_cap, is a power of two from
// CAP_MIN up to this value.
constexpr uint32_t RING_MAX = 4096;
constexpr uint32_t CAP_MIN = 64;
constexpr uint32_t CAP_DEFAULT = 2048;
constexpr uint32_t U32_MAX = 0xFFFFFFFFu;

// Indexed by stage number, so the order must match the stage constants. The names also become JSON
// keys, CSV columns and Chrome event names.
const char* const kStageNames[STAGES] = {
    "guest_sim",      "pair_total",     "eye_begin_l",  "eye_guest_l",  "eye_end_l",     "eye_restore_l",
    "eye_begin_r",    "eye_guest_r",    "eye_end_r",    "eye_restore_r", "xr_wait_frame", "xr_begin_frame",
    "xr_acquire",     "xr_wait_image",  "xr_copy",      "xr_release",   "xr_end_frame",  "pose_age",
    "hud_capture",    "hud_draw",       "hud_readback", "game_env",     "game_world",    "game_text",
    "game_traverse",  "game_icon",      "game_submit",  "game_laser",   "game_select"};

// Entry i names flag bit i, so the order must follow the FLAG_ bit positions.
const char* const kFlagNames[] = {"published", "stale", "shed", "failed", "xr_empty",
                                  "scene", "io", "no_telemetry", "baseline_reused", "xr_repeat"};

// The ring is static so recording never allocates.
PsxFrameTraceRecord s_ring[RING_MAX];
// The open record. Its contents count only while s_have_open is true.
PsxFrameTraceRecord s_pending;
bool s_configured = false;
bool s_enabled = false;
uint32_t s_cap = CAP_DEFAULT;
bool s_have_open = false;
// s_opened supplies sequence numbers and s_committed marks the newest exported one. s_mono_high is
// the latest open time handed out.
uint64_t s_opened = 0, s_committed = 0, s_missing = 0, s_mono_high = 0;
bool s_have_publish = false;
uint64_t s_last_publish_ms = 0;
PsxFrameTraceClock s_clock = nullptr;
char s_runtime[128] = {};
uint32_t s_target_period_us = 0;

// Negative means no eye is being drawn, and the stage begin and end calls are then ignored.
int s_sub_eye = -1;
bool s_stage_open[STAGES] = {};
uint64_t s_stage_start[STAGES] = {};
double s_us_per_tick = 0.0;

// Adds in 64 bits and stops at the 32-bit maximum instead of wrapping: 0xFFFFFFF0 + 0x20 gives
// 0xFFFFFFFF.
uint32_t add_sat(uint32_t a, uint64_t b)
{
    const uint64_t s = uint64_t(a) + b;
    return s > U32_MAX ? U32_MAX : uint32_t(s);
}

// Copies at most cap - 1 bytes and always terminates, so cap must be at least 1. Longer text is
// cut without notice.
void copy_text(char* dst, const char* src, size_t cap)
{
    size_t n = 0;
    while (src[n] && n + 1 < cap) {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = 0;
}

void configure_once()
{
    if (!s_configured) psx_frame_trace_configure_from_env();
}

// Text appended into a caller's buffer: never beyond size, length always counted.
struct Out {
    char* buf;
    size_t size;
    size_t len = 0;

    void raw(const char* s, size_t n)
    {
        // One byte stays reserved for the terminator. With size 10 and len 7 the room is 2, so a
        // 5-byte piece stores 2 bytes while len still grows to 12.
        if (buf && len + 1 < size) {
            const size_t room = size - 1 - len;
            std::memcpy(buf + len, s, std::min(room, n));
        }
        len += n;
    }
    void str(const char* s) { raw(s, std::strlen(s)); }
    // The attribute counts the hidden this pointer as argument 1, so the format is argument 2. One
    // call yields at most 511 bytes; longer output is cut, which is why the exporters split a
    // record over several calls.
    void fmt(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char tmp[512];
        va_list ap;
        va_start(ap, format);
        const int n = std::vsnprintf(tmp, sizeof tmp, format, ap);
        va_end(ap);
        if (n > 0) raw(tmp, std::min(size_t(n), sizeof tmp - 1));
    }
    // Escaped JSON text, cut before the character that would pass `limit`.
    void escaped(const char* s, size_t limit)
    {
        // Counts bytes after escaping: a newline uses 2 of the limit and a control character such
        // as 1 uses 6. A piece is added whole or not at all, so an escape is never split and the
        // JSON stays well formed.
        size_t used = 0;
        for (; s && *s; ++s) {
            char piece[8];
            size_t n;
            // Unsigned, so bytes above 127 are not taken for control characters where char is
            // signed. They pass through unchanged.
            const unsigned char c = static_cast<unsigned char>(*s);
            if (c == '\n') n = size_t(std::snprintf(piece, sizeof piece, "\\n"));
            else if (c == '"' || c == '\\') n = size_t(std::snprintf(piece, sizeof piece, "\\%c", c));
            else if (c < 32) n = size_t(std::snprintf(piece, sizeof piece, "\\u%04x", c));
            else {
                piece[0] = char(c);
                n = 1;
            }
            if (used + n > limit) break;
            raw(piece, n);
            used += n;
        }
    }
    // Returns the length the full text needs, even when it was cut, as snprintf does. A result of
    // size or more means truncation.
    int finish()
    {
        if (buf && size > 0) buf[std::min(len, size - 1)] = 0;
        return int(len);
    }
};

// The exported window of the ring: seq first..committed, oldest first.
template <typename Fn>
void for_exported(int max, Fn fn)
{
    // With 5000 committed and a capacity of 2048, a max of 0 visits 2953 to 5000 and a max of 10
    // visits 4991 to 5000. A max beyond what is available also gives everything held.
    const uint64_t available = std::min<uint64_t>(s_committed, s_cap);
    const uint64_t n = (max > 0 && uint64_t(max) <= available) ? uint64_t(max) : available;
    for (uint64_t seq = s_committed - n + 1; seq <= s_committed && n > 0; ++seq) {
        const PsxFrameTraceRecord& r = s_ring[(seq - 1) % s_cap];
        // A slot whose number does not match is skipped. This matters if the capacity is
        // configured anew: record 100 sits in slot 35 at capacity 64 but would be looked up in
        // slot 99 at 2048.
        if (r.seq != seq) continue;
        fn(r);
    }
}

// A null buffer is accepted and only measures the length; a real buffer of size 0 is refused
// because not even the terminator would fit.
bool bad_buffer(const char* out, int size) { return size < 0 || (out && size == 0); }

}  // namespace

extern "C" {

void psx_frame_trace_configure_from_env(void)
{
    s_enabled = pass_switch_on(std::getenv("PSX_FRAME_TRACE"));
    if (const char* v = std::getenv("PSX_FRAME_TRACE_CAP"); v && *v) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long want = std::strtoull(v, &end, 0);
        // Unreadable, overflowing or too small values leave the current capacity unchanged.
        if (end != v && errno == 0 && want >= CAP_MIN) {
            const uint64_t clamped = std::min<uint64_t>(want, RING_MAX);
            // Doubles from 64 until the request fits: 100 becomes 128, and 5000 is first clamped
            // to 4096.
            uint32_t cap = CAP_MIN;
            while (cap < clamped) cap <<= 1;
            s_cap = cap;
        }
    }
    s_configured = true;
}

int psx_frame_trace_enabled(void)
{
    configure_once();
    return s_enabled ? 1 : 0;
}

int psx_frame_trace_set_enabled(int on)
{
    // The environment has to be read before the switch is set. Otherwise the first later
    // configure_once would replace the caller's choice.
    configure_once();
    s_enabled = on != 0;
    return s_enabled ? 1 : 0;
}

void psx_frame_trace_set_clock(PsxFrameTraceClock clock) { s_clock = clock; }

// Clears the ring, the counters and the session data, and drops a record still open. The enabled
// state, the capacity and the clock survive.
void psx_frame_trace_reset(void)
{
    std::memset(s_ring, 0, sizeof s_ring);
    s_mono_high = s_missing = s_committed = s_opened = 0;
    s_have_publish = false;
    s_have_open = false;
    s_last_publish_ms = 0;
    s_runtime[0] = 0;
    s_target_period_us = 0;
}

// Ignored while tracing is off. A null runtime updates only the period and keeps the stored name.
void psx_frame_trace_session(const char* runtime, uint32_t period_us)
{
    if (!s_enabled) return;
    s_target_period_us = period_us;
    if (runtime && std::strcmp(runtime, s_runtime) != 0) copy_text(s_runtime, runtime, sizeof s_runtime);
}

// Returns 1 when a record was started, and 0 when tracing is off or one is already open; the open
// one is left untouched.
int psx_frame_trace_open(void)
{
    configure_once();
    if (!s_enabled || s_have_open) return 0;
    std::memset(&s_pending, 0, sizeof s_pending);
    // Numbering starts at 1, so a zeroed ring slot can never match a real record.
    s_pending.seq = s_opened + 1;
    // Zero would name the first eye, so "no eye failed" has to be set after the memset.
    s_pending.eye_failed = -1;
    const uint64_t now = s_clock ? s_clock() : 0;
    // Open times never run backwards: if the clock returns 990 after 1000, the record gets 1000.
    // Without a clock the time is 0 or the last high mark.
    s_pending.open_ms = std::max(now, s_mono_high);
    s_mono_high = s_pending.open_ms;
    ++s_opened;
    s_have_open = true;
    return 1;
}

void psx_frame_trace_add(int stage, uint32_t us)
{
    if (!s_have_open || stage < 0 || stage >= STAGES) return;
    // Repeated calls for one stage accumulate: 3000 and then 2000 give 5000.
    s_pending.stages_us[stage] = add_sat(s_pending.stages_us[stage], us);
}

void psx_frame_trace_ids(uint64_t guest_frame, uint64_t guest_cycle)
{
    if (!s_have_open) return;
    s_pending.guest_frame = guest_frame;
    s_pending.guest_cycle = guest_cycle;
}

void psx_frame_trace_attempt(uint64_t attempt, uint32_t shed, uint32_t shed_ms)
{
    if (!s_have_open) return;
    s_pending.attempt = attempt;
    s_pending.shed = shed;
    s_pending.shed_ms = shed_ms;
    if (shed) s_pending.flags |= FLAG_SHED;
}

// A published result sets source 1 and ignores the failure text. Any other result is marked stale,
// and also failed when a non-empty reason is given.
void psx_frame_trace_result(int published, uint64_t pair_id, int eye_failed, const char* failure)
{
    if (!s_have_open) return;
    s_pending.pair_id = pair_id;
    s_pending.eye_failed = eye_failed < 0 ? -1 : eye_failed;
    if (published) {
        s_pending.flags |= FLAG_PUBLISHED;
        s_pending.source = 1;
        return;
    }
    s_pending.flags |= FLAG_STALE;
    if (failure && *failure) {
        s_pending.flags |= FLAG_FAILED;
        copy_text(s_pending.failure, failure, sizeof s_pending.failure);
    }
}

void psx_frame_trace_source(uint32_t source)
{
    // The first non-zero source wins, so this cannot replace the 1 stored by a published result.
    if (s_have_open && s_pending.source == 0) s_pending.source = uint8_t(source);
}

void psx_frame_trace_draw(int eye, uint32_t prims, uint32_t tex_prims)
{
    if (!s_have_open || (eye != 0 && eye != 1)) return;
    (eye ? s_pending.prims_r : s_pending.prims_l) = prims;
    (eye ? s_pending.tex_prims_r : s_pending.tex_prims_l) = tex_prims;
    // The fields without a suffix hold the values of whichever eye reported last, not the sum of
    // both.
    s_pending.prims = prims;
    s_pending.tex_prims = tex_prims;
}

void psx_frame_trace_eye_cycles(int eye, uint32_t cycles)
{
    if (!s_have_open || (eye != 0 && eye != 1)) return;
    (eye ? s_pending.cycles_r : s_pending.cycles_l) = cycles;
}

void psx_frame_trace_gpu(uint64_t bytes, uint32_t leaks)
{
    if (!s_have_open) return;
    // Bytes and leaks add up over the calls within one frame, unlike the draw counts.
    s_pending.tex_bytes += bytes;
    s_pending.vram_leaks = add_sat(s_pending.vram_leaks, leaks);
}

void psx_frame_trace_xr_cadence(uint32_t delta_us, int fresh)
{
    if (!s_have_open) return;
    s_pending.xr_display_delta_us = delta_us;
    s_pending.xr_submit_fresh = fresh ? 1 : 0;
    if (!fresh) s_pending.flags |= FLAG_XR_REPEAT;
}

void psx_frame_trace_flag(uint32_t bits)
{
    if (s_have_open) s_pending.flags |= bits;
}

int psx_frame_trace_note(const char* text)
{
    if (!s_have_open || !text) return 0;
    copy_text(s_pending.note, text, sizeof s_pending.note);
    // Returns the full length of the text, so a caller can tell that the stored note was cut.
    return int(std::strlen(text));
}

void psx_frame_trace_io(const char* text)
{
    if (!s_have_open) return;
    s_pending.flags |= FLAG_IO;
    if (text) copy_text(s_pending.note, text, sizeof s_pending.note);
}

void psx_frame_trace_commit(void)
{
    if (!s_have_open) return;
    const bool any_time = std::any_of(std::begin(s_pending.stages_us), std::end(s_pending.stages_us),
                                      [](uint32_t v) { return v != 0; });
    // A frame with no stage time counts as missing telemetry, unless it was shed, where having no
    // timings is expected.
    if (!any_time && !(s_pending.flags & FLAG_SHED)) {
        ++s_missing;
        s_pending.flags |= FLAG_NO_TELEMETRY;
    }
    if (s_pending.flags & FLAG_PUBLISHED) {
        s_have_publish = true;
        s_last_publish_ms = s_pending.open_ms;
        s_pending.pair_age_ms = 0;
    } else if (s_have_publish) {
        // Age is measured between open times: a publish opened at 1000 and a stale frame opened at
        // 1033 give 33. Before the first publish it stays 0.
        s_pending.pair_age_ms = s_pending.open_ms - s_last_publish_ms;
    }
    // The record is stored before s_committed grows, so the exported window does not name a slot
    // that is still unfilled.
    s_ring[(s_pending.seq - 1) % s_cap] = s_pending;
    ++s_committed;
    s_have_open = false;
}

const char* psx_frame_trace_stage_name(int i) { return (i >= 0 && i < STAGES) ? kStageNames[i] : "?"; }

// Joins the names of the set bits with a bar, so bits 0 and 1 give "published|stale". Bits without
// a name are ignored. Without a usable buffer it returns a shared empty string, never null.
char* psx_frame_trace_flag_names(uint32_t flags, char* buffer, int size)
{
    if (!buffer || size <= 0) {
        static char empty[1] = {0};
        return buffer && size > 0 ? buffer : empty;
    }
    Out out{buffer, size_t(size)};
    bool first = true;
    for (uint32_t bit = 0; bit < sizeof kFlagNames / sizeof kFlagNames[0]; ++bit) {
        if (!(flags & (1u << bit))) continue;
        if (!first) out.str("|");
        out.str(kFlagNames[bit]);
        first = false;
        // Stops once the buffer is full; finish then terminates the cut text.
        if (out.len + 1 >= out.size) break;
    }
    out.finish();
    return buffer;
}

uint32_t psx_frame_trace_capacity(void) { return s_cap; }
uint64_t psx_frame_trace_committed(void) { return s_committed; }
// Records already overwritten: 5000 commits at capacity 2048 leave 2952 dropped.
uint64_t psx_frame_trace_dropped(void) { return s_committed > s_cap ? s_committed - s_cap : 0; }
uint64_t psx_frame_trace_missing(void) { return s_missing; }

// Copies the newest n records, oldest first, and returns how many were written. out must have room
// for n.
int psx_frame_trace_read(PsxFrameTraceRecord* out, int n)
{
    if (!out || n <= 0 || s_committed == 0) return 0;
    int count = 0;
    for_exported(n, [&](const PsxFrameTraceRecord& r) { out[count++] = r; });
    return count;
}

int psx_frame_trace_to_json(char* out, int size, int max)
{
    if (bad_buffer(out, size)) return 0;
    Out o{out, size_t(size)};
    o.fmt("{\"enabled\":%d,\"capacity\":%u,\"count\":%llu,\"dropped\":%llu,\"missing\":%llu,\"runtime\":\"",
          s_enabled ? 1 : 0, s_cap, (unsigned long long)s_committed, (unsigned long long)psx_frame_trace_dropped(),
          (unsigned long long)s_missing);
    o.escaped(s_runtime, 255);
    o.fmt("\",\"target_period_us\":%u,\"records\":[", s_target_period_us);
    bool first = true;
    for_exported(max, [&](const PsxFrameTraceRecord& r) {
        if (!first) o.str(",");
        first = false;
        o.fmt("{\"seq\":%llu,\"open_ms\":%llu,\"guest_frame\":%llu,\"guest_cycle\":%llu,\"attempt\":%llu,"
              "\"pair_id\":%llu,\"pair_age_ms\":%llu,\"source\":%u,\"eye_failed\":%d,\"shed\":%u,\"shed_ms\":%u,",
              (unsigned long long)r.seq, (unsigned long long)r.open_ms, (unsigned long long)r.guest_frame,
              (unsigned long long)r.guest_cycle, (unsigned long long)r.attempt, (unsigned long long)r.pair_id,
              (unsigned long long)r.pair_age_ms, unsigned(r.source), r.eye_failed, r.shed, r.shed_ms);
        o.fmt("\"prims\":%u,\"tex_prims\":%u,\"prims_l\":%u,\"prims_r\":%u,\"tex_prims_l\":%u,\"tex_prims_r\":%u,"
              "\"cycles_l\":%u,\"cycles_r\":%u,\"vram_leaks\":%u,\"tex_bytes\":%llu,\"flags\":%u,"
              "\"xr_display_delta_us\":%u,\"xr_submit_fresh\":%u,\"failure\":\"",
              r.prims, r.tex_prims, r.prims_l, r.prims_r, r.tex_prims_l, r.tex_prims_r, r.cycles_l, r.cycles_r,
              r.vram_leaks, (unsigned long long)r.tex_bytes, r.flags, r.xr_display_delta_us,
              unsigned(r.xr_submit_fresh));
        // The limit applies to escaped text, so a note full of quotes shows fewer of its
        // characters than a plain one.
        o.escaped(r.failure, 55);
        o.str("\",\"note\":\"");
        o.escaped(r.note, 55);
        o.str("\",\"stages_us\":{");
        for (int i = 0; i < STAGES; ++i) o.fmt("%s\"%s\":%u", i ? "," : "", kStageNames[i], r.stages_us[i]);
        o.str("}}");
    });
    o.str("]}");
    return o.finish();
}

int psx_frame_trace_to_csv(char* out, int size, int max)
{
    if (bad_buffer(out, size)) return 0;
    Out o{out, size_t(size)};
    // The column order must match the row format below, with the stages between the fixed columns
    // and the two text fields. streak_ms is filled from shed_ms.
    o.str("seq,open_ms,guest_frame,guest_cycle,attempt,pair_id,pair_age_ms,source,eye_failed,flags,shed,streak_ms,"
          "prims,tex_prims,prims_l,prims_r,tex_prims_l,tex_prims_r,cycles_l,cycles_r,vram_leaks,tex_bytes,"
          "xr_display_delta_us,xr_submit_fresh");
    for (const char* name : kStageNames) o.fmt(",%s", name);
    o.str(",failure,note\n");
    // Text fields are quoted with inner quotes doubled, so a note can hold commas and quotes.
    auto quoted = [&](const char* s) {
        o.str("\"");
        for (; *s; ++s) o.raw(*s == '"' ? "\"\"" : s, *s == '"' ? 2 : 1);
        o.str("\"");
    };
    for_exported(max, [&](const PsxFrameTraceRecord& r) {
        // All ten names with nine separators take 84 characters, so 96 bytes hold any combination.
        // A longer flag list needs a larger buffer here and in the Chrome export.
        char names[96];
        psx_frame_trace_flag_names(r.flags, names, sizeof names);
        o.fmt("%llu,%llu,%llu,%llu,%llu,%llu,%llu,%u,%d,\"%s\",%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%llu,%u,%u",
              (unsigned long long)r.seq, (unsigned long long)r.open_ms, (unsigned long long)r.guest_frame,
              (unsigned long long)r.guest_cycle, (unsigned long long)r.attempt, (unsigned long long)r.pair_id,
              (unsigned long long)r.pair_age_ms, unsigned(r.source), r.eye_failed, names, r.shed, r.shed_ms,
              r.prims, r.tex_prims, r.prims_l, r.prims_r, r.tex_prims_l, r.tex_prims_r, r.cycles_l, r.cycles_r,
              r.vram_leaks, (unsigned long long)r.tex_bytes, r.xr_display_delta_us, unsigned(r.xr_submit_fresh));
        for (uint32_t us : r.stages_us) o.fmt(",%u", us);
        o.str(",");
        quoted(r.failure);
        o.str(",");
        quoted(r.note);
        o.str("\n");
    });
    return o.finish();
}

int psx_frame_trace_to_chrome_json(char* out, int size, int max)
{
    if (bad_buffer(out, size)) return 0;
    Out o{out, size_t(size)};
    o.str("{\"traceEvents\":[");
    bool first = true;
    for_exported(max, [&](const PsxFrameTraceRecord& r) {
        char names[96];
        psx_frame_trace_flag_names(r.flags, names, sizeof names);
        // Chrome traces use microseconds. Only durations are stored, so stages are laid end to end
        // from the open time: open_ms 5 with stages of 300 and 200 puts them at 5000 and 5300. The
        // positions are not the real start times.
        uint64_t ts = r.open_ms * 1000;
        for (int i = 0; i < STAGES; ++i) {
            const uint64_t dur = r.stages_us[i];
            if (dur) {
                o.fmt("%s{\"name\":\"%s\",\"ph\":\"X\",\"ts\":%llu,\"dur\":%llu,\"pid\":1,\"tid\":1,\"args\":"
                      "{\"seq\":%llu,\"attempt\":%llu,\"pair_id\":%llu,\"flags\":\"%s\"}}",
                      first ? "" : ",", kStageNames[i], (unsigned long long)ts, (unsigned long long)dur,
                      (unsigned long long)r.seq, (unsigned long long)r.attempt, (unsigned long long)r.pair_id,
                      names);
                first = false;
            }
            ts += dur;
        }
    });
    o.str("]}");
    return o.finish();
}

int psx_mod_frame_trace_note(const char* text)
{
    const int n = psx_frame_trace_note(text);
    // The scene flag is set even when the text is null, as long as a record is open.
    psx_frame_trace_flag(FLAG_SCENE);
    return n;
}

void psx_mod_frame_trace_stage_begin(int stage)
{
    if (s_sub_eye < 0 || stage < 0 || stage >= STAGES) return;
    // A second begin without an end restarts the measurement.
    s_stage_open[stage] = true;
    s_stage_start[stage] = platform::performance_counter();
}

void psx_mod_frame_trace_stage_end(int stage)
{
    // An end without a begin adds nothing, so unbalanced calls cannot produce a bogus duration.
    if (s_sub_eye < 0 || stage < 0 || stage >= STAGES || !s_stage_open[stage]) return;
    const uint64_t us = trace_ticks_to_us(platform::performance_counter() - s_stage_start[stage]);
    // Clamped before the cast, since a plain conversion to 32 bits would wrap a very long interval
    // into a short one.
    psx_frame_trace_add(stage, uint32_t(std::min<uint64_t>(us, U32_MAX)));
    s_stage_open[stage] = false;
}

void psx_frame_trace_set_eye(int eye) { s_sub_eye = eye; }

// Forgets stages that were begun but not ended, so that a late end does not charge the elapsed
// time to another record.
void psx_frame_trace_clear_open_stages(void) { std::fill(std::begin(s_stage_open), std::end(s_stage_open), false); }

}  // extern "C"

uint64_t trace_ticks_to_us(uint64_t ticks)
{
    // The factor is computed on first use and kept. At 10,000,000 ticks per second it is 0.1, so
    // 25,000 ticks give 2500 microseconds. A reported frequency of 0 falls back to one microsecond
    // per tick and avoids the division by zero.
    if (s_us_per_tick == 0.0) {
        const uint64_t f = platform::performance_frequency();
        s_us_per_tick = f ? 1e6 / double(f) : 1.0;
    }
    return uint64_t(double(ticks) * s_us_per_tick);
}
