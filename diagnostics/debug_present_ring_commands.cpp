// Debug commands over what was presented and how the renderer spent its
// frames: the presented-image ring, the render thread, the OpenGL coherence
// and present rings, the host present ring, the GPU timeline, the per-frame
// GPU timing aggregate and the batch-break sites.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/gpu_timeline.h"
#include "diagnostics/present_image_ring.h"
#include "diagnostics/rings.h"
#include "platform/platform.h"
#include "platform/png_write.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace debug_cmd {

namespace {

// Formats one piece into a fixed buffer and appends it. snprintf returns the length the full text
// would have had, so for a result of 600 only the 511 characters really written are appended. A
// formatting error appends nothing.
template <typename... A>
void add(std::string& s, const char* format, A... args)
{
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, format, args...);
    if (n > 0) s.append(buf, size_t(n < int(sizeof buf) ? n : int(sizeof buf) - 1));
}

// Codes outside the table give "?" instead of reading past its end. The count is passed by hand,
// so it must be changed together with the table.
const char* name_of(uint32_t code, const char* const* names, uint32_t count)
{
    return code < count ? names[code] : "?";
}

// The position in each of these tables is the code stored in the ring record. A name inserted in
// the middle would relabel every code after it.
const char* const kCohKinds[] = {"?", "flush", "fill", "copy_src", "copy", "draw", "pack",
                                 "ensure", "present", "upload", "peek", "diff"};
const char* const kGlPresentPaths[] = {"vram", "wide", "cpu", "blank", "interp", "stereo"};
const char* const kHostPresentKinds[] = {"blank", "native43", "wide", "canonical"};

// The first index of the last n entries of a ring that has written total.
uint64_t span_start(uint64_t total, int n) { return total > uint64_t(n) ? total - uint64_t(n) : 0; }

}  // namespace

// Reports which frames and sequence numbers the image ring still holds, so a client knows what it
// can ask handle_present_image_ring_get for. With an empty ring the oldest values are forced to 0.
void handle_present_image_ring_stats(int id, const char*)
{
    // The sync comes before the spans are read, so both describe the ring after the render thread
    // has reached that point.
    gl_renderer_render_thread_sync("present_image_ring");
    int oldest = 0, newest = 0;
    const int count = present_image_ring_span(&oldest, &newest);
    uint32_t oldest_seq = 0, newest_seq = 0;
    present_image_ring_sequence_span(&oldest_seq, &newest_seq);
    // The capacity and height are literals in the format, not read from the ring, so they have to
    // be updated by hand if the ring's dimensions change.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"oldest\":%d,\"newest\":%d,\"count\":%d,\"oldest_sequence\":%u,"
                          "\"newest_sequence\":%u,\"frozen\":%d,\"capacity\":600,\"height\":120}",
                          id, count ? oldest : 0, newest, count, count ? oldest_seq : 0, newest_seq,
                          present_image_ring_frozen());
}

// Writes one held image to a PNG file. The request is checked completely before the ring is
// touched, so a bad path costs no sync and no image copy. If both "frame" and "sequence" are
// given, the sequence decides.
void handle_present_image_ring_get(int id, const char* request)
{
    const int frame = json_get_int(request, "frame", -1), sequence = json_get_int(request, "sequence", -1);
    char path[512];
    // A path that is too long is refused instead of shortened, because a shortened path would name
    // a different file.
    const std::string overflow = debug_path_overflow(request, "path", sizeof path);
    if (!overflow.empty()) return debug_reply_error(id, overflow.c_str());
    const bool has_path = json_get_str(request, "path", path, sizeof path) && path[0];
    if ((frame < 0 && sequence < 0) || !has_path) return debug_reply_error(id, "need frame or sequence and path");
    if (!debug_path_is_relative_inside(path))
        return debug_reply_error(id, "path must be relative and inside the working directory");
    gl_renderer_render_thread_sync("present_image_ring");
    uint8_t* rgb = nullptr;
    // got_frame starts as the requested frame because only the lookup by sequence reports one
    // back.
    int w = 0, h = 0, got_frame = frame;
    const int found = sequence >= 0 ? present_image_ring_get_sequence_rgb(uint32_t(sequence), &rgb, &w, &h, &got_frame)
                                    : present_image_ring_get_rgb(frame, &rgb, &w, &h);
    // The buffer belongs to this function once a getter has set it, so it is freed on the failure
    // path too. Freeing a null pointer does nothing.
    if (!found || !rgb) {
        std::free(rgb);
        return debug_reply_error(id, "image not in presented-image ring");
    }
    // The result is kept so that the pixels can be freed once, before either reply is sent.
    const bool written = png_save_rgb(path, rgb, w, h);
    std::free(rgb);
    if (!written) return debug_reply_error(id, "png write failed");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"sequence\":%d,\"width\":%d,\"height\":%d}", id,
                          got_frame, sequence >= 0 ? sequence : -1, w, h);
}

void handle_render_thread(int id, const char*)
{
    char members[4096] = "";
    const int32_t n = gl_renderer_render_thread_json(members, sizeof members);
    // A length at or above the buffer size means that the text was cut and would break the JSON
    // around it. It is replaced as a whole by a minimal member, as is an empty or failed result.
    if (n <= 0 || size_t(n) >= sizeof members) std::snprintf(members, sizeof members, "\"active\":0");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, members);
}

void handle_frame_gen(int id, const char*)
{
    char members[4096] = "";
    const int32_t n = gl_renderer_frame_gen_json(members, sizeof members);
    // Same rule as in handle_render_thread: a missing or cut text is replaced so that the reply
    // stays valid JSON.
    if (n <= 0 || size_t(n) >= sizeof members) std::snprintf(members, sizeof members, "\"enabled\":0");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, members);
}

// Lists recent coherence events as arrays. Here "n" is the number of ring entries looked at, and
// "frame_min" filters within them, so fewer than n events can come back.
void handle_gl_coh_ring(int id, const char* request)
{
    const int n = std::clamp(json_get_int(request, "n", 200), 1, 8192);
    const int frame_min = json_get_int(request, "frame_min", -1);
    const uint64_t total = gl_renderer_coh_total();
    // Allows 64 characters per requested entry, 12800 for the default of 200. Entries are added
    // from old to new, so reaching the limit leaves out the newest.
    const size_t limit = size_t(64) * size_t(n);
    std::string events;
    // With total 1000 and n 200 the walk starts at index 800. With total 50 it starts at 0.
    for (uint64_t i = span_start(total, n); i < total && events.size() < limit; ++i) {
        GlCoherenceRecord r{};
        if (!gl_renderer_coh_get(i, &r)) continue;
        if (frame_min >= 0 && r.frame < uint32_t(frame_min)) continue;
        // The comma depends on the text so far and not on the index, because skipped entries may
        // come before the first one listed.
        add(events, "%s[%llu,%u,\"%s\",%d,%d,%d,%d]", events.empty() ? "" : ",", (unsigned long long)i, r.frame,
            name_of(r.kind, kCohKinds, 12), r.x0, r.y0, r.x1, r.y1);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[%s]}", id, (unsigned long long)total,
                          events.c_str());
}

void handle_gl_present_ring(int id, const char* request)
{
    const int n = std::clamp(json_get_int(request, "n", 300), 1, 4096);
    const uint64_t total = gl_renderer_pres_total();
    // For n = 300 this is 33536, and for the smallest n = 1 it is 48. The clamp to at least 1
    // matters: with 0 the negative result would become a huge unsigned limit.
    const size_t limit = size_t(112 * n - 64);
    std::string events;
    for (uint64_t i = span_start(total, n); i < total && events.size() < limit; ++i) {
        GlPresentRecord r{};
        if (!gl_renderer_pres_get(i, &r)) continue;
        add(events, "%s[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]",
            events.empty() ? "" : ",", (unsigned long long)i, r.frame, name_of(r.type, kGlPresentPaths, 6), r.ms,
            r.src_x, r.src_y, r.src_w, r.src_h, r.vp_x, r.vp_y, r.vp_w, r.vp_h, r.window_rgb[0], r.window_rgb[1],
            r.window_rgb[2], r.gl_error, r.source_rgb[0], r.source_rgb[1], r.source_rgb[2], r.source_probed);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"now_ms\":%u,\"events\":[%s]}", id,
                          (unsigned long long)total, uint32_t(platform::ticks_ms()), events.c_str());
}

void handle_present_ring(int id, const char* request)
{
    const int n = std::clamp(json_get_int(request, "n", 300), 1, 4096);
    const uint64_t total = present_ring_total();
    // The same scheme with longer entries: 38368 characters for n = 300 and 96 for n = 1. The
    // first entry always fits, because the limit is tested before adding.
    const size_t limit = size_t(128 * n - 32);
    std::string events;
    for (uint64_t i = span_start(total, n); i < total && events.size() < limit; ++i) {
        PresentRingRecord r{};
        if (!present_ring_get(i, &r)) continue;
        add(events, "%s[%llu,%u,\"%s\",%u,%u,%u,%u,%u,%u,%d,%u,%u,%u,%u]", events.empty() ? "" : ",",
            (unsigned long long)i, r.frame, name_of(r.path, kHostPresentKinds, 4), r.present_width, r.display_width,
            r.display_height, r.ws_game_mode, r.present_native_43, r.reserved, r.frames_since_tag, r.nw_extra,
            r.gte_verts, r.ovh_prims, r.backdrop_veto);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[%s]}", id, (unsigned long long)total,
                          events.c_str());
}

// Lists timeline events of a range of frames, both ends included. Without arguments it covers the
// newest frame and the seven before it.
void handle_gpu_timeline(int id, const char* request)
{
    const uint64_t total = gpu_timeline_total();
    // Older entries have been overwritten, so the walk begins at the oldest index the ring can
    // still hold.
    const uint64_t first = total > kGpuTimelineSize ? total - kGpuTimelineSize : 0;
    GpuTimelineRecord oldest{}, newest{};
    const bool any = total > 0 && gpu_timeline_get(total - 1, &newest);
    if (any) gpu_timeline_get(first, &oldest);
    const int to = json_get_int(request, "to", any ? int(newest.frame) : 0);
    // With the newest frame at 3 the default is -4, which is raised to 0. The comparison with "to"
    // follows that step, so a negative "to" is refused.
    int from = json_get_int(request, "from", to - 7);
    if (from < 0) from = 0;
    if (to < from) return debug_reply_error(id, "to < from");
    std::string events;
    int listed = 0;
    for (uint64_t i = first; i < total && listed < 4096 && events.size() < 327807 - 96; ++i) {
        GpuTimelineRecord r{};
        // Frames are compared as unsigned numbers, which is sound because both bounds are known to
        // be non-negative by now.
        if (!gpu_timeline_get(i, &r) || r.frame < uint32_t(from) || r.frame > uint32_t(to)) continue;
        add(events, "%s[%llu,%llu,%u,\"%s\",%u,%u]", listed ? "," : "", (unsigned long long)i,
            (unsigned long long)r.cycle, r.frame, gpu_timeline_kind_name(r.kind), r.a, r.b);
        ++listed;
    }
    // "frames" gives the span held by the ring, not the range asked for, so a client can see which
    // frames it could request instead.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"frames\":[%u,%u],\"events\":[%s],\"truncated\":%s}",
                          id, (unsigned long long)total, any ? oldest.frame : 0, any ? newest.frame : 0,
                          events.c_str(), listed == 4096 ? "true" : "false");
}

// GL timer queries are not taken in this build, so the aggregate has no samples.
void handle_frame_perf(int id, const char*)
{
    // Element 0 carries the number of samples as a double, hence the format without decimals. The
    // array still needs all its elements, because the aggregate is handed no size.
    double out[18] = {};
    if (gl_renderer_perf_aggregate(0, out) <= 0)
        return debug_reply_error(id, "no frame_perf samples (GL timer queries unavailable, or no GL frames yet)");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"samples\":%.0f}", id, out[0]);
}

void handle_batch_sites(int id, const char*)
{
    // The index is the flat flag itself: list 0 is sent as "tex" and list 1 as "flat".
    std::string lists[2];
    for (int flat = 0; flat < 2; ++flat) {
        uint32_t ids[128];
        uint64_t counts[128];
        const int32_t n = gl_renderer_batch_sites(flat, ids, counts, 128);
        // An entry has at most 34 characters, so 128 of them need no more than 4352 and stay below
        // the text limit.
        for (int32_t i = 0; i < n && lists[flat].size() < 8128; ++i)
            add(lists[flat], "%s[%u,%llu]", i ? "," : "", ids[i], (unsigned long long)counts[i]);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tex\":[%s],\"flat\":[%s]}", id, lists[0].c_str(),
                          lists[1].c_str());
}

}  // namespace debug_cmd
