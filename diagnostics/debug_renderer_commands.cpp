// Debug commands that read and switch the renderer at run time: the OpenGL
// quality switches and post effects, frame interpolation, the video set-up and
// dynamic resolution, and raw looks at guest words, VRAM and the OpenGL VRAM
// surface; with them the native function overrides and the kernel-body
// verification counts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_present_hooks.h"
#include "diagnostics/debug_reply.h"
#include "mods/mod_function_overrides.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/renderer_kind.h"
#include "runtime/native/kernel_bless.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace debug_cmd {

namespace {

// Lies outside every value handle_video_set accepts, so an absent member can be told from the real
// choices -1 and -2.
constexpr int kNotGiven = -1000000;

// One on/off or mode switch of the renderer: the key is applied when present
// and 0 or more, and the reply reports the value in force.
struct RendererSwitch {
    // Serves twice: the name looked up in the request and the name of the value in the reply.
    const char* key;
    // Reached only with values of 0 or more, as reply_switch filters negatives. The table's
    // lambdas decide what a value beyond the known modes turns into.
    void (*set)(int32_t);
    int32_t (*get)(void);
    // Extra reply members after the key, or null.
    void (*extra)(char* out, size_t size);
};

// The text starts with a comma because reply_switch pastes it straight after the value, before the
// closing brace. The functions used as extra must keep that shape or the reply stops being valid
// JSON.
void post_aa_extra(char* out, size_t size)
{
    std::snprintf(out, size, ",\"passes\":%llu,\"gpu_us\":%.1f", (unsigned long long)gl_renderer_post_aa_passes(),
                  gl_renderer_post_aa_gpu_us());
}

void fmv_chroma_extra(char* out, size_t size)
{
    std::snprintf(out, size, ",\"frames\":%llu", (unsigned long long)gl_renderer_fmv_chroma_frames());
}

// The handlers below pick their row by position, so a new row belongs at the end, or the indexes
// there must move with it. Mode rows that check a range turn an unknown value into 0: for the
// first row a request of 3 fails the limit of 2 and sets 0. The texture filter row passes its
// value on unchecked.
const RendererSwitch kSwitches[] = {
    {"mode", [](int32_t v) { gl_renderer_set_post_aa(uint32_t(v) > 2 ? 0 : uint32_t(v)); },
     gl_renderer_post_aa, post_aa_extra},
    {"on", [](int32_t v) { gl_renderer_set_fmv_chroma_smoothing(v != 0); },
     gl_renderer_fmv_chroma_smoothing, fmv_chroma_extra},
    {"on", [](int32_t v) { gl_renderer_set_accurate_blending(v != 0); },
     gl_renderer_accurate_blending, nullptr},
    {"mode", [](int32_t v) { gr_set_texture_filter(v); }, gr_texture_filter, nullptr},
    {"mode", [](int32_t v) { gl_renderer_set_dithering(v == 1 || v == 2 ? v : 0); },
     gl_renderer_dithering, nullptr},
    {"mode", [](int32_t v) { gl_renderer_set_ws_ablate(uint32_t(v) > 3 ? 0 : uint32_t(v)); },
     [] { return int32_t(gl_renderer_get_ws_ablate()); }, nullptr},
    {"on", [](int32_t v) { gl_renderer_set_wide_fast(v != 0); }, gl_renderer_get_wide_fast, nullptr},
    {"on", [](int32_t v) { gl_renderer_set_texture_window_batching(v != 0); },
     gl_renderer_get_texture_window_batching, nullptr},
};

// Compares whole segments between slashes, so "a/../b" is caught while a name such as "a..b" is
// not. The loop runs while start is at most the length, which lets it look at the last segment
// too; after that one, start is length + 1 and the loop ends.
bool has_dotdot(std::string_view path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// A post-effect chain is loaded only from below the working directory or the
// player's config folder.
bool post_shader_path_allowed(const char* path)
{
    // An empty path is let through here, so it reaches gl_renderer_set_post_shader like an
    // accepted one.
    if (!path[0] || debug_path_is_relative_inside(path)) return true;
    const char* dir = g_debug_present_hooks.config_dir;
    if (!dir || !dir[0] || has_dotdot(path)) return false;
    // The prefix has to end in a slash before the comparison: with a folder "/cfg", a bare prefix
    // would also match "/cfgother/x". The last test wants at least one character after the slash,
    // so the folder itself does not count as a file.
    std::string prefix = dir;
    if (prefix.back() != '/') prefix += '/';
    return std::strncmp(path, prefix.c_str(), prefix.size()) == 0 && path[prefix.size()];
}

// Folds all 1024 by 512 halfwords into one number in the FNV-1a manner, xor then multiply for each
// byte. handle_dynres_check compares such values with each other, so the order of the walk and the
// constants matter only in being the same for each call.
uint64_t vram_hash()
{
    uint64_t h = 0x14650FB0739D0383ull;
    for (uint32_t y = 0; y < 512; ++y)
        for (uint32_t x = 0; x < 1024; ++x) {
            const uint16_t w = gpu_vram_peek(x, y);
            // Low byte first, taken by mask and shift, so the hash does not depend on the byte
            // order of the host.
            h = (h ^ (w & 0xFF)) * 0x100000001B3ull;
            h = (h ^ (w >> 8)) * 0x100000001B3ull;
        }
    return h;
}

void append_hex_pixels(std::string& out, const uint16_t* px, size_t n)
{
    // Four digits and the terminator; a 16-bit value cannot need more. Pixels get no separator, so
    // pixel i starts at character 4 * i of what is appended.
    char four[5];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(four, sizeof four, "%04x", px[i]);
        out += four;
    }
}

}  // namespace

namespace {

// Serves both as a query and as a setter. An absent key reads as -1, so it and any negative value
// leave the renderer alone. The value is read back after the set, so the reply shows what was
// really taken: handle_post_aa with a mode of 7 passes 0 to the renderer rather than 7.
void reply_switch(const RendererSwitch& s, int id, const char* request)
{
    const int value = json_get_int(request, s.key, -1);
    if (value >= 0) s.set(value);
    char extra[128] = "";
    if (s.extra) s.extra(extra, sizeof extra);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"%s\":%d%s}", id, s.key, s.get(), extra);
}

}  // namespace

// Each index must match the row order of kSwitches; two rows share a key name, so a wrong index
// would still answer plausibly but act on another setting.
void handle_post_aa(int id, const char* request) { reply_switch(kSwitches[0], id, request); }
void handle_fmv_chroma(int id, const char* request) { reply_switch(kSwitches[1], id, request); }
void handle_accurate_blending(int id, const char* request) { reply_switch(kSwitches[2], id, request); }
void handle_texture_filter(int id, const char* request) { reply_switch(kSwitches[3], id, request); }
void handle_dithering(int id, const char* request) { reply_switch(kSwitches[4], id, request); }
void handle_gl_ws_ablate(int id, const char* request) { reply_switch(kSwitches[5], id, request); }
void handle_gl_wide_fast(int id, const char* request) { reply_switch(kSwitches[6], id, request); }
void handle_gl_texwin_batch(int id, const char* request) { reply_switch(kSwitches[7], id, request); }

void handle_texture_lod(int id, const char* request)
{
    int mode = json_get_int(request, "mode", -1), aniso = json_get_int(request, "aniso", -1);
    // Both values go to the renderer in one call, so a member that was left out is filled from the
    // value in force; otherwise setting one would overwrite the other. Anisotropy is held to
    // 1..16, so 0 becomes 1 and 64 becomes 16.
    if (mode >= 0 || aniso >= 0) {
        if (mode < 0) mode = gl_renderer_texture_lod();
        if (aniso < 0) aniso = gl_renderer_anisotropy();
        gl_renderer_set_texture_lod(mode != 0, std::clamp(aniso, 1, 16));
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d,\"aniso\":%d}", id, gl_renderer_texture_lod(),
                          gl_renderer_anisotropy());
}

void handle_bloom(int id, const char* request)
{
    // An absent member is -1, which the renderer leaves unchanged.
    double strength = -1.0, threshold = -1.0;
    // Both members are checked before the renderer is called, so a bad threshold does not leave a
    // new strength applied on its own.
    if (debug_number_member(request, "strength", &strength) == DEBUG_NUMBER_BAD)
        return debug_reply_error(id, "strength must be a number");
    if (debug_number_member(request, "threshold", &threshold) == DEBUG_NUMBER_BAD)
        return debug_reply_error(id, "threshold must be a number");
    GlBloomDebug d{};
    // The same call applies the two numbers and fills d, from which the reply takes its values.
    gl_renderer_bloom_debug(0, &d, float(strength), float(threshold));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"strength\":%.3f,\"threshold\":%.3f,\"passes\":%llu,\"timed\":0,"
                          "\"us_mean\":0.0,\"gen_timed\":0,\"gen_us_mean\":0.0,\"reused\":%llu}",
                          id, double(d.strength), double(d.threshold), (unsigned long long)d.runs,
                          (unsigned long long)d.reused);
}

void handle_post_shader(int id, const char* request)
{
    char path[512];
    // Checked on the full text of the member before the copy into path, so an overlong path is
    // refused by name of its limit, 511 bytes, instead of being used in a shortened form.
    const std::string overflow = debug_path_overflow(request, "path", sizeof path);
    if (!overflow.empty()) return debug_reply_error(id, overflow.c_str());
    // Without a path the command only reports the present state. With one, the path must pass the
    // folder check before the renderer sees it.
    if (json_get_str(request, "path", path, sizeof path)) {
        if (!post_shader_path_allowed(path))
            return debug_reply_error(id, "post shader must be inside the working directory or the config folder");
        gl_renderer_set_post_shader(path);
    }
    char members[1536];
    // The text is pasted into the reply as ready-made JSON members, so a failure to fit them has
    // to end in an error rather than in half an object.
    if (!gl_renderer_post_shader_debug(members, sizeof members))
        return debug_reply_error(id, "post shader diagnostics exceed response capacity");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"loaded\":%d,%s}", id, gl_renderer_post_shader_loaded(), members);
}

void handle_gl_interp(int id, const char*)
{
    // Everything starts at zero, so a value the two diagnostic calls do not fill is reported as 0.
    int32_t enabled = 0, suspended = 0, history = 0, source = 0, cadence = 0;
    double host_hz = 0, target_hz = 0;
    uint64_t swaps = 0, captures = 0, duplicates = 0;
    gl_renderer_interpolation_diag(&enabled, &suspended, &history, &host_hz, &target_hz, &swaps);
    gl_renderer_interpolation_source_diag(&source, &cadence, &captures, &duplicates);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"suspended\":%d,\"history\":%d,\"host_hz\":%.3f,"
                          "\"target_hz\":%.3f,\"swaps\":%llu,\"source\":\"%s\",\"flip_period\":%u,\"captures\":%llu,"
                          "\"duplicates\":%llu}",
                          id, enabled, suspended, history, host_hz, target_hz, (unsigned long long)swaps,
                          source ? "flip" : "vblank", unsigned(cadence), (unsigned long long)captures,
                          (unsigned long long)duplicates);
}

void handle_video_info(int id, const char*)
{
    const DebugPresentHooks& h = g_debug_present_hooks;
    int on = 0, level = 0, floor = 0, ceiling = 0;
    // The hooks are optional. Without one, its values stay 0 and the reply still carries every
    // member, so a reader can count on a fixed set of names.
    if (h.dynres_summary) h.dynres_summary(&on, &level, &floor, &ceiling);
    GlScaleInfo gl{};
    // The backend is tested first, so the OpenGL renderer is not asked about its scale while
    // another one is active. If the query fails, gl is cleared again, which keeps anything it may
    // have written out of the reply.
    const bool have_gl = RendererKind(gr_backend()) == RendererKind::OpenGL && gl_renderer_scale_info(&gl) != 0;
    if (!have_gl) gl = GlScaleInfo{};
    uint32_t requested = 0, ref_lines = 0, requested_scale = 0, hidpi = 0, win_w = 0, win_h = 0, px_w = 0, px_h = 0;
    if (h.video_resolution_info)
        h.video_resolution_info(&requested, &ref_lines, &requested_scale, &hidpi, &win_w, &win_h, &px_w, &px_h);
    // The value arrives unsigned but carries the negative choices, hence the cast. Auto (-2) is
    // reported as -1, the same as matching the display; other values pass unchanged.
    const int preset = int32_t(requested) == -2 ? -1 : int32_t(requested);
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    const int scale = gr_scale();
    // The arguments must follow the order of the format exactly, as nothing links a name to its
    // value. The floor is shown as 0 while dynamic resolution is off, and the swap interval as -2
    // when there is no OpenGL data. Internal lines are the display height times the scale, taken
    // as at least 1: scale 4 with 240 lines gives 960.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"dynamic\":%d,\"level\":%d,\"floor\":%d,\"alloc_scale\":%d,\"backend\":\"%s\","
        "\"preset\":%d,\"reference_lines\":%u,\"requested_scale\":%u,\"effective_scale\":%d,\"texture_filter\":%d,"
        "\"internal_lines\":%d,\"gl\":%d,\"gl_max_dim\":%d,\"gl_max_scale\":%d,\"gl_swap_interval\":%d,"
        "\"gl_clamp_reason\":%d,\"gl_alloc_retries\":%d,\"gl_budget_mib\":%d,\"fbo_w\":%d,\"fbo_h\":%d,"
        "\"hidpi_window\":%u,\"window_w\":%u,\"window_h\":%u,\"drawable_w\":%u,\"drawable_h\":%u,\"display_x\":%d,"
        "\"display_y\":%d,\"display_w\":%d,\"display_h\":%d,\"hr_scale\":%d,\"windowed\":%d,\"hires_window_x\":%d,"
        "\"hires_window_w\":%d,\"hires_fbo_w\":%d,\"hires_fbo_h\":%d,\"hires_window_grows\":%d,"
        "\"hires_window_tiles\":%d,\"hires_window_mib\":%d}",
        id, on, level, on ? floor : 0, have_gl ? gl.alloc_scale : 0, renderer_kind_name(renderer_kind_of(gr_backend())), preset, ref_lines,
        requested_scale, scale, gr_texture_filter(), (scale > 1 ? scale : 1) * d.height, have_gl ? 1 : 0,
        gl.texture_limit, gl.scale_ceiling, have_gl ? gl_renderer_get_swap_interval() : -2, gl.clamp_reason,
        gl.alloc_retries, gl.budget_mib, gl.fbo_w, gl.fbo_h, hidpi, win_w, win_h, px_w, px_h, d.display_x,
        d.display_y, d.width, d.height, gl.hr_scale, gl.windowed, gl.hires_window_x, gl.hires_window_w,
        gl.hires_fbo_w, gl.hires_fbo_h, gl.hires_window_grows, gl.hires_window_tiles, gl.hires_window_mib);
}

// All checks come before the hook is called, so a request with one bad member changes nothing.
// Either member may be left out, but not both.
void handle_video_set(int id, const char* request)
{
    const int ir = json_get_int(request, "internal_resolution", kNotGiven);
    const int ss = json_get_int(request, "supersample", kNotGiven);
    if (ir == kNotGiven && ss == kNotGiven)
        return debug_reply_error(id, "video_set needs internal_resolution and/or supersample");
    if (ir != kNotGiven && !(ir == 1 || ir == -1 || ir == -2 || (ir >= 2 && ir <= 8640)))
        return debug_reply_error(id, "invalid internal_resolution (1 native, -1 match display, -2 auto, 2..8640 lines)");
    // Supersampling is given in thousandths, so 1500 means 1.5 and the accepted range is 1.0 to
    // 4.0.
    if (ss != kNotGiven && (ss < 1000 || ss > 4000))
        return debug_reply_error(id, "invalid supersample (1000..4000 thousandths)");
    const DebugPresentHooks& h = g_debug_present_hooks;
    // Both hooks are needed: one to store the request, the other to report what came of it.
    // Testing them together avoids a change that could not be reported.
    if (!h.video_set || !h.video_applied) return debug_reply_error(id, "video settings are not available");
    int wanted_ir = 0, wanted_ss = 0;
    // A member left out goes to the hook as kNotGiven, so the hook has to know that value as
    // "leave as it is".
    const int restart = h.video_set(ir, ss, &wanted_ir, &wanted_ss);
    int applied_ir = 0, applied_ss = 0, live = 0, pending = 0;
    // Asked after the change, so the reply can set the wanted values beside those in force; they
    // may differ when a restart is needed.
    h.video_applied(&applied_ir, &applied_ss, &live, &pending);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"restart\":%u,\"internal_resolution\":%d,\"supersample\":%d,"
                          "\"applied_internal_resolution\":%d,\"applied_supersample\":%d,\"live_capable\":%d,"
                          "\"restart_pending\":%d}\n",
                          id, unsigned(restart), wanted_ir, wanted_ss,
                          applied_ir, applied_ss, live, pending);
}

void handle_display_timing(int id, const char*)
{
    char members[4096] = "";
    if (g_debug_present_hooks.display_timing_json) g_debug_present_hooks.display_timing_json(members, sizeof members);
    // The comma is written only when the hook delivered something. With no hook the reply is just
    // the id and ok, still valid JSON.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true%s%s}", id, members[0] ? "," : "", members);
}

void handle_dynres(int id, const char*)
{
    char members[2048] = "";
    // The hook writes bare members without braces and without a leading comma, as in
    // handle_display_timing.
    if (g_debug_present_hooks.dynres_status_json) g_debug_present_hooks.dynres_status_json(members, sizeof members);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true%s%s}", id, members[0] ? "," : "", members);
}

void handle_dynres_force(int id, const char* request)
{
    const int scale = json_get_int(request, "scale", -1);
    if (scale < 0) return debug_reply_error(id, "need scale (0 releases)");
    // A missing hook counts as -1, so it gives the same error as a hook that refuses. A scale of 0
    // releases the forced step, and the reply then shows forced as 0.
    const int level = g_debug_present_hooks.dynres_force ? g_debug_present_hooks.dynres_force(scale) : -1;
    if (level < 0) return debug_reply_error(id, "dynamic resolution is not on");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"level\":%d,\"forced\":%d}", id, level, scale != 0);
}

// Tests that changing the internal scale leaves VRAM as it was. It takes a hash, walks the
// comma-separated scales in seq, hashes again after each step, and returns to the starting scale
// at the end. For "2,4,1" the reply holds three steps, each with its own "same" flag.
void handle_dynres_check(int id, const char* request)
{
    char seq[256];
    if (!json_get_str(request, "seq", seq, sizeof seq)) return debug_reply_error(id, "need seq");
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    // A ceiling of 1 leaves no second scale to step to, so there would be nothing to compare.
    if (RendererKind(gr_backend()) != RendererKind::OpenGL || st.ceiling <= 1)
        return debug_reply_error(id, "runtime scale steps are not available");
    // Kept before the first step, because st is overwritten in the loop and the scale has to be
    // put back afterwards.
    const int l0 = st.current_scale;
    // vram_hash reads through gpu_vram_peek, so the renderer is synced before each hash; without
    // that, the comparison could look at contents that lag behind it.
    gl_renderer_sync_cpu();
    const uint64_t hash0 = vram_hash();
    int mismatches = 0;
    std::string steps;
    // Bounds the reply: an entry adds at most 159 characters, so the list ends below 4096 however
    // long seq is. Steps beyond that point are not run.
    for (const char* piece = seq; *piece && steps.size() < 3936;) {
        // atoi stops at the comma by itself, so the piece needs no cutting. Text that is no number
        // gives 0, which is passed on as the scale, and the entry shows what the renderer
        // answered.
        const int to = std::atoi(piece);
        const int ok = gl_renderer_step_internal_scale_now(to);
        gl_renderer_dynres_stats(&st);
        gl_renderer_sync_cpu();
        const bool same = vram_hash() == hash0;
        if (!same) ++mismatches;
        char entry[160];
        std::snprintf(entry, sizeof entry, "%s{\"to\":%d,\"ok\":%d,\"level\":%d,\"same\":%d,\"ms\":%.3f,\"rects\":%d}",
                      steps.empty() ? "" : ",", to, ok, st.current_scale, same ? 1 : 0, st.total_ms, st.rects_kept);
        steps += entry;
        const char* comma = std::strchr(piece, ',');
        if (!comma) break;
        piece = comma + 1;
    }
    // The way back is checked as well but gets no entry of its own, so mismatches can be one
    // higher than the number of steps marked as differing.
    gl_renderer_step_internal_scale_now(l0);
    gl_renderer_sync_cpu();
    if (vram_hash() != hash0) ++mismatches;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"hash0\":\"%016llx\",\"mismatches\":%d,\"restored\":%d,"
                          "\"steps\":[%s]}",
                          id, (unsigned long long)hash0, mismatches, l0, steps.c_str());
}

void handle_mem_words(int id, const char* request)
{
    uint32_t addr = 0;
    if (!debug_hex_member(request, "addr", &addr)) return debug_reply_error(id, "missing addr");
    // At least one word and at most 256, which bounds both the guest reads and the length of the
    // reply.
    const int count = std::clamp(json_get_int(request, "count", 16), 1, 256);
    std::string words;
    char word[16];
    for (int i = 0; i < count; ++i) {
        // Words lie 4 bytes apart: from 0x80010000 a count of 3 reads 0x80010000, 0x80010004 and
        // 0x80010008. The address is unsigned, so it wraps past the top instead of overflowing.
        std::snprintf(word, sizeof word, "%s\"0x%08X\"", i ? "," : "", psx_read_word(addr + uint32_t(i) * 4));
        words += word;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"words\":[%s]}", id, addr, words.c_str());
}

namespace {

struct PeekRect {
    int x, y, w, h;
};

// Size is clamped to 1..128 each way, which handle_gl_fbo_peek relies on for its fixed buffer. The
// position is not checked here; the two callers treat a rectangle that leaves VRAM differently.
PeekRect peek_rect(const char* request)
{
    return PeekRect{json_get_int(request, "x", 0), json_get_int(request, "y", 0),
                    std::clamp(json_get_int(request, "w", 8), 1, 128), std::clamp(json_get_int(request, "h", 1), 1, 128)};
}

}  // namespace

void handle_vram_peek(int id, const char* request)
{
    const PeekRect r = peek_rect(request);
    std::string hex;
    hex.reserve(size_t(r.w * r.h * 4));
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) {
            // Pixels outside VRAM are given as 0000 rather than left out, so each row keeps w * 4
            // digits. With x 1020 and w 8, the last four pixels of a row are such filler.
            const bool inside = x >= 0 && x < 1024 && y >= 0 && y < 512;
            const uint16_t px = inside ? gpu_vram_peek(uint32_t(x), uint32_t(y)) : 0;
            append_hex_pixels(hex, &px, 1);
        }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"hex\":\"%s\"}", id, r.x, r.y,
                          r.w, r.h, hex.c_str());
}

void handle_gl_fbo_peek(int id, const char* request)
{
    const PeekRect r = peek_rect(request);
    // Holds the largest rectangle peek_rect can return, so its clamp and this size must change
    // together.
    uint16_t px[128 * 128];
    // Unlike handle_vram_peek, a rectangle that is partly outside is refused as a whole, and this
    // is settled before the renderer is asked to read.
    const bool in_range = r.x >= 0 && r.y >= 0 && r.x + r.w <= 1024 && r.y + r.h <= 512;
    if (RendererKind(gr_backend()) != RendererKind::OpenGL || !in_range || !gl_renderer_fbo_peek(r.x, r.y, r.w, r.h, px))
        return debug_reply_error(id, "GL pipeline inactive or rect out of range");
    uint32_t dirty = 0;
    int32_t pending[5] = {}, pack[5] = {};
    // Read after the peek, so the values describe the state once the pixels were fetched.
    gl_renderer_diag(&dirty, pending, pack);
    std::string hex;
    append_hex_pixels(hex, px, size_t(r.w * r.h));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"gpu_dirty\":%u,"
                          "\"pending\":[%d,%d,%d,%d,%d],\"pack\":[%d,%d,%d,%d,%d],\"hex\":\"%s\"}",
                          id, r.x, r.y, r.w, r.h, dirty, pending[0], pending[1], pending[2], pending[3], pending[4],
                          pack[0], pack[1], pack[2], pack[3], pack[4], hex.c_str());
}

void handle_gl_vram_diff(int id, const char*)
{
    uint32_t mismatches = 0;
    // The box starts inside out, with its minimum past the last pixel and its maximum before the
    // first, the usual form for "nothing found yet".
    int32_t bbox[4] = {1024, 512, -1, -1}, xy[8][2] = {};
    uint16_t values[8][2] = {};
    const int result = RendererKind(gr_backend()) == RendererKind::OpenGL
                           ? gl_renderer_vram_diff(&mismatches, bbox, xy, values)
                           : 0;
    if (!result) return debug_reply_error(id, "GL pipeline inactive");
    uint32_t dirty = 0;
    int32_t pending[5] = {}, pack[5] = {};
    gl_renderer_diag(&dirty, pending, pack);
    std::string samples;
    // A result of 0 means failure, so the number of samples is carried one higher: 1 means success
    // with none, 4 means three. The second limit keeps the index within the arrays of eight.
    for (int i = 0; i < result - 1 && i < 8; ++i) {
        char s[64];
        std::snprintf(s, sizeof s, "%s[%d,%d,\"0x%04X\",\"0x%04X\"]", i ? "," : "", xy[i][0], xy[i][1], values[i][0],
                      values[i][1]);
        samples += s;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mismatches\":%u,\"bbox\":[%d,%d,%d,%d],\"gpu_dirty\":%u,"
                          "\"samples_xy_fbo_cpu\":[%s]}",
                          id, mismatches, bbox[0], bbox[1], bbox[2], bbox[3], dirty, samples.c_str());
}

void handle_func_override(int id, const char*)
{
    const int count = func_override_count();
    std::string list;
    // The list stops growing once it reaches 16128 characters, while count in the reply stays the
    // full number, so a shorter list shows that it was cut.
    for (int i = 0; i < count && list.size() < 16128; ++i) {
        char name[64] = "";
        uint32_t phys = 0;
        uint64_t calls = 0, misses = 0;
        int32_t guarded = 0, credit = 0;
        // A skipped entry may be the first one, which is why the comma below depends on the list
        // being empty and not on the index.
        if (!func_override_get_ex(i, name, sizeof name, &phys, &calls, &misses, &guarded, &credit)) continue;
        char entry[256];
        std::snprintf(entry, sizeof entry, "%s{\"id\":%s,\"addr\":\"0x%08X\",\"calls\":%llu,\"guard_misses\":%llu,"
                                           "\"guarded\":%d,\"credit\":",
                      list.empty() ? "" : ",", json_quoted(name).c_str(), phys, (unsigned long long)calls,
                      (unsigned long long)misses, guarded);
        list += entry;
        // A negative credit is written as the string "self" and others as a number, so a reader
        // must expect both types.
        list += credit < 0 ? std::string("\"self\"") : std::to_string(credit);
        list += "}";
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"overrides\":[%s]}", id, count, list.c_str());
}

void handle_kernel_bless(int id, const char*)
{
    // Zeroed first, then filled in one call. Two reply names differ from the fields behind them:
    // entries comes from rows, and mismatch from differing.
    KernelBlessStats s{};
    psx_kernel_bless_stats(&s);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"entries\":%llu,\"clean\":%llu,\"mismatch\":%llu,"
                          "\"native_hits\":%llu,\"verifies\":%llu,\"invalidations\":%llu,\"patch_ranges\":%llu,"
                          "\"patch_skips\":%llu}",
                          id, (unsigned long long)s.rows, (unsigned long long)s.clean, (unsigned long long)s.differing,
                          (unsigned long long)s.native_hits, (unsigned long long)s.verifies,
                          (unsigned long long)s.invalidations, (unsigned long long)s.patch_ranges,
                          (unsigned long long)s.patch_skips);
}

void handle_synth_recurse(int, const char*) {}

}  // namespace debug_cmd
