// Debug commands of render passes, stereo pairs and the frame stage trace.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_present_hooks.h"
#include "diagnostics/debug_reply.h"
#include "runtime/render/opengl/gl_passes.h"
#include "runtime/render/opengl/gl_xr.h"
#include "runtime/render/passes/frame_trace.h"
#include "runtime/render/passes/render_pass.h"

namespace debug_cmd {

namespace {

// Used when the request names no max. The handler passes the value on to the exporter and also
// echoes it in the reply.
constexpr int kTraceDefaultMax = 240;
// The refusal text in handle_stereo_dump spells this limit out as 1..100, so the two have to
// change together. handle_stereo_stats likewise reads back at most 100 captures.
constexpr int kMaxStereoDumps = 100;

// Lets optional text that may be null be quoted as an empty JSON string.
const char* text_or_empty(const char* s) { return s ? s : ""; }

}  // namespace

// Exports the trace in two passes, first to learn the length and then to fill a buffer of that
// size, and splices the result into the reply as JSON rather than as a quoted string.
void handle_frame_trace(int id, const char* request)
{
    int max = json_get_int(request, "max", kTraceDefaultMax);
    // Negative values collapse to 0, so the exporter and the echoed max agree.
    if (max <= 0) max = 0;
    char format[16] = "json";
    json_get_str(request, "format", format, sizeof format);
    // Only the exact word chrome selects that exporter. Any other format uses the plain JSON one,
    // though the reply still echoes the name that was asked for.
    const bool chrome = std::strcmp(format, "chrome") == 0;
    auto exporter = chrome ? psx_frame_trace_to_chrome_json : psx_frame_trace_to_json;
    // With no buffer the exporter only reports the length, not counting the terminator. A length
    // of 1000 therefore leads to an allocation of 1001 bytes.
    const int n = exporter(nullptr, 0, max);
    if (n <= 0) return debug_reply_error(id, "frame trace export failed");
    std::unique_ptr<char[]> trace(new (std::nothrow) char[size_t(n) + 1]);
    if (!trace) return debug_reply_error(id, "out of memory");
    // The second pass must give the length the first one measured. If the trace changed in
    // between, the command fails instead of sending text that was cut off or sized for something
    // else.
    if (exporter(trace.get(), n + 1, max) != n) return debug_reply_error(id, "frame trace export failed");
    // The counters are read after both export passes, so they describe the state at that point and
    // not at the start of the command.
    const std::string head =
        "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"enabled\":" + std::to_string(psx_frame_trace_enabled()) +
        ",\"capacity\":" + std::to_string(psx_frame_trace_capacity()) +
        ",\"count\":" + std::to_string(psx_frame_trace_committed()) +
        ",\"dropped\":" + std::to_string(psx_frame_trace_dropped()) +
        ",\"missing\":" + std::to_string(psx_frame_trace_missing()) + ",\"format\":" + json_quoted(format) +
        ",\"max\":" + std::to_string(max) + ",\"trace\":";
    debug_server_send_line((head + trace.get() + "}").c_str());
}

// Refusal is switched on unless the request sends 0. The reply gives the state returned by the
// renderer, not the value requested.
void handle_render_pass_refuse(int id, const char* request)
{
    const int on = gl_renderer_pass_force_refuse(json_get_int(request, "on", 1) != 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"status\":%d}", id, on, psx_mod_render_pass_status());
}

// Assembles one JSON object from several sources through a single buffer. Each piece starts with a
// comma, must fit in the buffer with its terminator, and is appended to the reply before the
// buffer is used again.
void handle_render_pass_stats(int id, const char*)
{
    RenderPassStats s;
    render_pass_get_stats(&s);
    // uint64_t is unsigned long on some platforms, while %llu requires unsigned long long. The
    // cast makes the variadic arguments match the format everywhere.
    auto u = [](uint64_t v) { return (unsigned long long)v; };
    std::string reply = "{\"id\":" + std::to_string(id) + ",\"ok\":true";
    char buf[1024];
    // The dropped counters are named by position: 0 is spu, 1 cd, 2 timer, 3 dma, 4 gpu and 5
    // other. Reordering that array would silently relabel them here.
    std::snprintf(buf, sizeof buf,
                  ",\"plans\":%llu,\"planned\":%llu,\"wanted\":%llu,\"refused\":%llu,\"passes\":%llu,\"aborted\":%llu,"
                  "\"discarded\":%llu,\"watchdog\":%llu,\"vram_leaks\":%llu,\"nesting_repairs\":%llu,"
                  "\"device_reads\":%llu,\"last_device_read\":\"0x%08X\",\"last_device_read_width\":%u,"
                  "\"verify_checks\":%llu,\"verify_mismatch\":%llu,\"dropped\":{\"spu\":%llu,\"cd\":%llu,"
                  "\"timer\":%llu,\"dma\":%llu,\"gpu\":%llu,\"other\":%llu},\"last_pass_ms\":%.3f,"
                  "\"avg_pass_ms\":%.3f,\"avg_begin_ms\":%.3f,\"avg_guest_ms\":%.3f,\"avg_end_ms\":%.3f,"
                  "\"avg_restore_ms\":%.3f,\"guest_cycles_last\":%llu,\"disabled\":%d",
                  u(s.plans), u(s.planned), u(s.wanted), u(s.refused), u(s.passes), u(s.aborted), u(s.discarded),
                  u(s.watchdog), u(s.vram_leaks), u(s.nesting_repairs), u(s.device_reads), s.last_device_read,
                  s.last_device_read_width, u(s.verify_checks), u(s.verify_mismatch), u(s.dropped[0]),
                  u(s.dropped[1]), u(s.dropped[2]), u(s.dropped[3]), u(s.dropped[4]), u(s.dropped[5]),
                  s.last_pass_ms, s.avg_pass_ms, s.avg_begin_ms, s.avg_guest_ms, s.avg_end_ms, s.avg_restore_ms,
                  u(s.guest_cycles_last), s.disabled);
    reply += buf;
    RenderPassDiag g{};
    gl_renderer_pass_diag(&g);
    std::snprintf(buf, sizeof buf,
                  ",\"promotions\":%llu,\"pass_presents\":%llu,\"blended_presents\":%llu,\"expired\":%llu,"
                  "\"late_presents\":%llu,\"unmatched_flips\":%llu,\"early_presents\":%llu,\"cost_us\":%llu,"
                  "\"cost_rewarms\":%llu,\"frame_images\":%llu",
                  u(g.promotions), u(g.pass_presents), u(g.blended_presents), u(g.expired), u(g.late_presents),
                  u(g.unmatched_flips), u(g.early_presents), u(g.cost_us), u(g.cost_rewarms), u(g.frame_images));
    reply += buf;
    uint64_t image_bytes = 0;
    // Called on its own line because it also fills image_bytes. Inside the snprintf call below,
    // the order of argument evaluation is not fixed, and the byte count could be read before it
    // was set.
    const int images = gl_renderer_pass_image_textures(&image_bytes);
    std::snprintf(buf, sizeof buf,
                  ",\"journaled\":%llu,\"image_textures\":%d,\"image_bytes\":%llu,\"status\":%d,"
                  "\"backups_reused\":%llu,\"pass_attempts\":%llu,"
                  "\"argument_refused\":%llu,\"status_refused\":%llu,\"begin_refused\":%llu,"
                  "\"checkpoint_refused\":%llu,\"spans\":%llu,\"span_failures\":%llu,\"local_views\":%llu,"
                  "\"local_attempts\":%llu,\"local_status\":%d",
                  u(gl_renderer_pass_journaled()), images, u(image_bytes), psx_mod_render_pass_status(),
                  u(gl_renderer_pass_backups_reused()),
                  u(s.pass_attempts), u(s.argument_refused), u(s.status_refused), u(s.begin_refused),
                  u(s.checkpoint_refused), u(s.spans), u(s.span_failures), u(s.local_views), u(s.local_attempts),
                  psx_mod_render_local_view_status());
    reply += buf;
    RenderPassPlanDiag a{};
    gl_renderer_pass_plan_diag(&a);
    // These figures sit in their own admission object, which keeps plans, wanted and planned apart
    // from the members of the same names at the top level.
    std::snprintf(buf, sizeof buf,
                  ",\"admission\":{\"plans\":%llu,\"frame\":%llu,\"zero_credit_refusals\":%llu,\"idle_ms\":%.3f,"
                  "\"present_ms\":%.3f,\"prior_pass_ms\":%.3f,\"present_reserve_ms\":%.3f,\"spare_ms\":%.3f,"
                  "\"frame_ms\":%.3f,\"cost_ms\":%.3f,\"budget_ms\":%.3f,\"wanted\":%u,\"planned\":%u}",
                  u(a.plans), u(a.frame), u(a.zero_credit_refusals), a.idle_ms, a.present_ms, a.prior_pass_ms,
                  a.present_reserve_ms, a.spare_ms, a.frame_ms, a.cost_ms, a.budget_ms, a.wanted, a.planned);
    reply += buf;
    const RenderPassAttempt& f = s.last_failure;
    // A null reason means there is no failure to describe. The reply then says null, so a reader
    // can tell that case from a failure whose fields happen to be zero.
    if (!f.reason) {
        reply += ",\"last_failure\":null";
    } else {
        // This g is the begin diagnosis of the failed attempt and hides the renderer-wide g
        // declared above for the rest of the block.
        const RenderPassBeginDiag& g = f.gl;
        // The outer reason was found non-null above and is quoted directly. The nested reason and
        // resource have had no such test, so they go through text_or_empty. The piece ends with
        // two braces, one for gl and one for last_failure.
        std::snprintf(buf, sizeof buf,
                      ",\"last_failure\":{\"reason\":%s,\"attempt\":%llu,\"plan\":%llu,\"guest_cycle\":%llu,"
                      "\"status\":%u,\"alpha_q16\":%u,\"struct_size\":%u,\"rect\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u},"
                      "\"gl\":{\"reason\":%s,\"resource\":%s,\"status\":%u,\"active\":%d,\"open_gen\":%d,"
                      "\"generation\":%d,\"valid\":%d,\"promoted\":%d,\"hr_scale\":%d,\"out_scale\":%d,"
                      "\"source_path\":%d,\"wide\":%d,\"requested_w\":%d,\"requested_h\":%d,\"capture_w\":%d,"
                      "\"capture_h\":%d,\"generation_rect\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d},"
                      "\"fbo_status\":%u,\"gl_error_before\":%u,\"gl_error\":%u}}",
                      json_quoted(f.reason).c_str(), u(f.attempt), u(f.plan), u(f.guest_cycle), f.status, f.alpha_q16,
                      f.struct_size, f.x, f.y, f.w, f.h, json_quoted(text_or_empty(g.reason)).c_str(),
                      json_quoted(text_or_empty(g.resource)).c_str(), g.status, g.active, g.open_gen, g.generation,
                      g.valid, g.promoted, g.hr_scale, g.out_scale, g.source_path, g.wide, g.requested_w,
                      g.requested_h, g.capture_w, g.capture_h, g.generation_rect[0], g.generation_rect[1],
                      g.generation_rect[2], g.generation_rect[3], g.fbo_status, g.gl_error_before, g.gl_error);
        reply += buf;
    }
    // Closes the object opened at the start of the reply, so new members have to be appended
    // before this line.
    reply += ",\"last_abort_detail\":" + json_quoted(s.last_abort_detail) + "}";
    debug_server_send_line(reply.c_str());
}

// Arms the renderer to write the next stereo pictures into a folder. The reply confirms the
// arming, not that pictures have been written.
void handle_stereo_dump(int id, const char* request)
{
    char path[400];
    // The helper receives the id so that it can answer a bad path itself; this handler just
    // returns.
    if (!debug_output_path(id, request, nullptr, path, sizeof path)) return;
    const int count = json_get_int(request, "count", 1);
    // The range is checked before the renderer is called. That way a result different from count
    // below can be reported as a folder problem and not as a bad count.
    if (count < 1 || count > kMaxStereoDumps) return debug_reply_error(id, "count must be 1..100");
    // The pictures go into the named folder and nowhere else: a path that is not
    // an existing folder is refused rather than created or written over.
    if (gl_renderer_stereo_dump_arm(path, count) != count) return debug_reply_error(id, "path is not a folder");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d}", id, count);
}

// Works like handle_stereo_dump but sets no range on count, and takes zero or less as a valid
// request.
void handle_render_pass_dump(int id, const char* request)
{
    char path[400];
    if (!debug_output_path(id, request, nullptr, path, sizeof path)) return;
    const int count = json_get_int(request, "count", 1);
    // As with pair dumps, only an existing folder takes the pictures.
    if (gl_renderer_pass_dump_arm(path, count) != std::max(count, 0)) return debug_reply_error(id, "path is not a folder");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d}", id, count);
}

// Joins three sources in one reply: the pair counters, the renderer's view of the published pair,
// and the list of captured pairs.
void handle_stereo_stats(int id, const char*)
{
    RenderStereoStats s{};
    render_stereo_get_stats(&s);
    GlStereoDiag d{};
    gl_renderer_stereo_diag(&d);
    auto u = [](uint64_t v) { return (unsigned long long)v; };
    char buf[1024];
    // The eye hashes are sent as strings of 16 hex digits. Many JSON readers hold numbers as
    // doubles, which are exact only up to 53 bits, and would alter a 64-bit hash.
    std::snprintf(buf, sizeof buf,
                  "{\"id\":%d,\"ok\":true,\"attempts\":%llu,\"pairs\":%llu,\"refused\":%llu,\"failed\":%llu,"
                  "\"shed\":%llu,\"status\":%d,\"last_pair_id\":%llu,\"last_guest_cycle\":%llu,"
                  "\"eye_cycles\":[%llu,%llu],\"eye_hashes\":[\"%016llx\",\"%016llx\"],\"last_eye\":%d,"
                  "\"checkpoint_saves\":%llu,\"checkpoint_reuses\":%llu,\"checkpoint_ram_bytes\":%llu,"
                  "\"published\":{\"valid\":%d,\"pair_id\":%llu,\"guest_cycle\":%llu,\"width\":%d,\"height\":%d,"
                  "\"staged_mask\":%d,\"mode\":%d,\"presents\":%llu}",
                  id, u(s.attempts), u(s.pairs), u(s.refused), u(s.failed), u(s.shed), psx_mod_render_stereo_status(),
                  u(s.last_pair_id), u(s.last_guest_cycle), u(s.eye_cycles[0]), u(s.eye_cycles[1]),
                  u(s.eye_hashes[0]), u(s.eye_hashes[1]), s.last_eye, u(s.checkpoint_saves),
                  u(s.checkpoint_reuses), u(s.checkpoint_ram_bytes), d.valid, u(d.pair_id), u(d.guest_cycle),
                  d.width, d.height, d.staged_mask, d.mode, u(d.presents));
    // Copies the text out of buf, because the capture loop below writes its entries into the same
    // buffer.
    std::string reply = buf;
    reply += ",\"last_failure\":" + json_quoted(text_or_empty(s.last_failure));
    GlStereoCapture records[100];
    // The second argument is the capacity of the array and has to match its declared size.
    const int n = gl_renderer_stereo_capture_records(records, 100);
    reply += ",\"captures\":[";
    for (int i = 0; i < n; ++i) {
        const GlStereoCapture& c = records[i];
        // The left and right eye numbers are fixed and serve as indices into view_offset, whose
        // first triple comes from view[0] and second from view[1].
        std::snprintf(buf, sizeof buf,
                      "%s{\"pair_id\":%llu,\"guest_cycle\":%llu,\"width\":%u,\"height\":%u,\"left_eye\":0,"
                      "\"right_eye\":1,\"view_offset\":[[%d,%d,%d],[%d,%d,%d]]}",
                      i ? "," : "", u(c.pair_id), u(c.guest_cycle), c.width, c.height, c.view[0][0], c.view[0][1],
                      c.view[0][2], c.view[1][0], c.view[1][1], c.view[1][2]);
        reply += buf;
    }
    reply += "]}";
    debug_server_send_line(reply.c_str());
}

}  // namespace debug_cmd

namespace debug_cmd {

// Takes one snapshot and formats it in a single call. handle_openxr_control uses this reply as its
// own, so a change here shows in both commands.
void handle_openxr_stats(int id, const char*)
{
    PsxOpenXrStats s{};
    psx_openxr_stats(&s);
    auto u = [](uint64_t v) { return (unsigned long long)v; };
    char buf[2048];
    // The quoted strings are temporaries that live until the end of this whole statement, so their
    // c_str() pointers remain valid while snprintf reads them. A missing stage prints as off and a
    // missing failure text as an empty string.
    std::snprintf(
        buf, sizeof buf,
        "{\"id\":%d,\"ok\":true,\"compiled\":%u,\"enabled\":%u,\"initialized\":%u,\"running\":%u,\"state\":%u,"
        "\"tracking\":%u,\"frame_open\":%u,\"result\":%d,\"stage\":%s,\"runtime\":%s,\"last_failure\":%s,"
        "\"last_failure_result\":%d,\"view_flags\":%llu,\"waits\":%llu,\"submitted\":%llu,\"empty\":%llu,"
        "\"failures\":%llu,\"session_generation\":%llu,\"submitted_session_generation\":%llu,\"predicted_time\":%llu,"
        "\"ipd_m\":%.6f,\"origin_up_dot\":%.6f,\"origin_inversion_streak\":%u,\"origin_ambiguous\":%u,"
        "\"units_per_meter\":%.6f,\"gl_version\":%llu,\"min_gl_version\":%llu,\"max_gl_version\":%llu,"
        "\"swapchain_format\":%lld,\"submitted_layer\":%u,\"quad_submitted\":%llu,\"submitted_source\":%u,"
        "\"native_submitted\":%llu,\"submitted_native_frame\":%llu,\"quad_distance_m\":%.6f,\"quad_width_m\":%.6f,"
        "\"quad_height_m\":%.6f,\"losses\":%llu,\"submitted_surfaces\":%u,\"surface_uploads\":%llu,"
        "\"surface_failures\":%llu}",
        id, s.compiled, s.enabled, s.initialized, s.running, s.state, s.tracking, s.frame_open, s.result,
        json_quoted(s.stage ? s.stage : "off").c_str(), json_quoted(s.runtime).c_str(),
        json_quoted(text_or_empty(s.last_failure)).c_str(), s.last_failure_result, u(s.view_flags), u(s.waits),
        u(s.submitted), u(s.empty), u(s.failures), u(s.session_generation), u(s.submitted_session_generation),
        u(s.predicted_time), double(s.ipd_m), double(s.origin_up_dot), s.origin_inversion_streak, s.origin_ambiguous,
        s.units_per_meter, u(s.gl_version), u(s.min_gl_version), u(s.max_gl_version), (long long)s.swapchain_format,
        s.submitted_layer, u(s.quad_submitted), s.submitted_source, u(s.native_submitted),
        u(s.submitted_native_frame), s.quad_distance_m, s.quad_width_m, s.quad_height_m, u(s.losses),
        s.submitted_surfaces, u(s.surface_uploads), u(s.surface_failures));
    debug_server_send_line(buf);
}

// Applies the optional changes and then answers with the full statistics, so the caller sees the
// state after them. With neither member in the request it acts like handle_openxr_stats.
void handle_openxr_control(int id, const char* request)
{
    // Recentering comes first and is not undone if the enable request below is refused.
    if (json_get_int(request, "recenter", 0)) psx_mod_openxr_recenter();
    const int enable = json_get_int(request, "enable", -1);
    // The default of -1 leaves the enabled state alone, 0 asks to disable and a positive value
    // asks to enable.
    if (enable >= 0 && !psx_mod_openxr_enable(enable != 0))
        return debug_reply_error(id, "OpenXR enable refused (not compiled or rendering)");
    handle_openxr_stats(id, request);
}

namespace {

// Formats n floats as a JSON array. The format must take exactly one double, because each float is
// converted before the call. The values 0.5 and 1 with %.6f give [0.500000,1.000000].
std::string floats(const float* v, int n, const char* format)
{
    std::string out = "[";
    char one[48];
    for (int i = 0; i < n; ++i) {
        std::snprintf(one, sizeof one, format, double(v[i]));
        // The comma appears before every element but the first. Building a std::string here is
        // needed because two character pointers cannot be added.
        out += (i ? "," : "") + std::string(one);
    }
    return out + "]";
}

// Formats n integers as a JSON array. std::to_string promotes narrow types to int, so a byte field
// prints as a number and not as a character.
template <typename T>
std::string numbers(const T* v, int n)
{
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(v[i]);
    return out + "]";
}

}  // namespace

void handle_openxr_views(int id, const char*)
{
    PsxOpenXrStats s{};
    psx_openxr_stats(&s);
    std::string eyes;
    for (int eye = 0; eye < 2; ++eye) {
        // The eye's view record: a Q12 rotation, a translation and a Q16 projection.
        int32_t view[16];
        // The copy gives the record as 16 integers: 0 to 8 are the rotation, 9 to 11 the
        // translation and 12 to 15 the projection. In Q12 the value 4096 stands for 1.0, and in
        // Q16 it is 65536. The source must hold at least 64 bytes.
        std::memcpy(view, s.eye_view[eye], sizeof view);
        eyes += (eye ? ",{" : "{") + std::string("\"eye\":") + std::to_string(eye) +
                ",\"position_m\":" + floats(s.eye_pose[eye].position, 3, "%.6f") +
                ",\"orientation_xyzw\":" + floats(s.eye_pose[eye].orientation, 4, "%.6f") +
                ",\"fov_lrud\":" + floats(s.eye_fov[eye], 4, "%.6f") + ",\"rotation_q12\":" + numbers(view, 9) +
                ",\"translation\":" + numbers(view + 9, 3) + ",\"projection_q16\":" + numbers(view + 12, 4) + "}";
    }
    // predicted_time and submitted_predicted_time are separate fields of the snapshot. The
    // submitted members describe the pair that was handed over, so the two times can differ.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"predicted_time\":%llu,\"submitted_pair_id\":%llu,"
                          "\"submitted_guest_cycle\":%llu,\"submitted_predicted_time\":%llu,\"eyes\":[%s]}",
                          id, (unsigned long long)s.predicted_time, (unsigned long long)s.submitted_pair_id,
                          (unsigned long long)s.submitted_guest_cycle, (unsigned long long)s.submitted_predicted_time,
                          eyes.c_str());
}

void handle_openxr_input(int id, const char*)
{
    PsxOpenXrInput in{};
    psx_openxr_input_snapshot(&in);
    // Flattens the two sticks into one array so that floats can take each pair by offset: elements
    // 0 and 1 belong to the first stick, 2 and 3 to the second.
    const float sticks[4] = {in.stick[0][0], in.stick[0][1], in.stick[1][0], in.stick[1][1]};
    const std::string l = floats(sticks, 2, "%.6f"), r = floats(sticks + 2, 2, "%.6f");
    // The hook is optional and its absence reads as no source. When it is set, its answer for
    // index 0 is reduced to 0 or 1.
    const int p1 = g_debug_present_hooks.controller_source_present
                       ? g_debug_present_hooks.controller_source_present(0) != 0
                       : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sequence\":%llu,\"synthetic\":%u,\"focused\":%u,"
                          "\"active\":%s,\"stick\":[%s,%s],\"trigger\":%s,\"squeeze\":%s,\"trigger_active\":%s,"
                          "\"squeeze_active\":%s,\"buttons\":%s,\"buttons_active\":%s,\"p1_source\":%d}",
                          id, (unsigned long long)in.sequence, in.synthetic, in.focused, numbers(in.active, 2).c_str(),
                          l.c_str(), r.c_str(), floats(in.trigger, 2, "%.6f").c_str(),
                          floats(in.squeeze, 2, "%.6f").c_str(), numbers(in.trigger_active, 2).c_str(),
                          numbers(in.squeeze_active, 2).c_str(), numbers(in.buttons, 2).c_str(),
                          numbers(in.buttons_active, 2).c_str(), p1);
}

void handle_openxr_hands(int id, const char*)
{
    PsxOpenXrHands h{};
    // The structure states its own size before the call, so this assignment has to come first.
    h.size = sizeof h;
    if (!psx_openxr_hands(&h)) return debug_reply_error(id, "hand snapshot unavailable");
    char origin[256];
    // The text holds more than the position: after the closing bracket of that array it goes on
    // with a second member, the orientation. The reply inserts it as the value of
    // origin_position_m, and the two members come out side by side.
    std::snprintf(origin, sizeof origin, "[%.9f,%.9f,%.9f],\"origin_orientation_xyzw\":[%.9f,%.9f,%.9f,%.9f]",
                  h.origin_position[0], h.origin_position[1], h.origin_position[2], h.origin_orientation[0],
                  h.origin_orientation[1], h.origin_orientation[2], h.origin_orientation[3]);
    // Builds a nested array indexed first by hand and then by pose, so the reply has the same
    // shape as h.pose: two lists of two objects each.
    std::string poses = "[";
    for (int hand = 0; hand < 2; ++hand) {
        poses += hand ? ",[" : "[";
        for (int k = 0; k < 2; ++k) {
            const PsxOpenXrHandPose& p = h.pose[hand][k];
            poses += (k ? ",{" : "{") + std::string("\"active\":") + std::to_string(p.active) +
                     ",\"flags\":" + std::to_string(p.flags) + ",\"position_m\":" + floats(p.position, 3, "%.9f") +
                     ",\"orientation_xyzw\":" + floats(p.orientation, 4, "%.9f") + "}";
        }
        poses += "]";
    }
    poses += "]";
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sequence\":%llu,\"synthetic\":%u,\"focused\":%u,"
                          "\"origin_valid\":%u,\"predicted_time\":%llu,\"age_ms\":%u,\"origin_position_m\":%s,"
                          "\"pose\":%s}",
                          id, (unsigned long long)h.sequence, h.synthetic, h.focused, h.origin_valid,
                          (unsigned long long)h.predicted_time, h.age_ms, origin, poses.c_str());
}

}  // namespace debug_cmd
