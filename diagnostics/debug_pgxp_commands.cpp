// Debug commands that steer and inspect the sub-pixel geometry machinery: the
// geometry and texture correction counters, the PGXP switches and depth
// counters, the precision shadow's slots and rings, and the precise NCLIP
// statistics.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace debug_cmd {

namespace {

// The reader is passed in so that the per-function and the per-site table share one formatter. The
// static buffer is overwritten by each call, which works because the text is copied into the
// returned string first, but two threads must not run this at once. A count of zero or less gives
// an empty string, which the caller's brackets turn into an empty array.
std::string nclip_entries(int32_t (*read)(GteNclipStatEntry*, int32_t))
{
    static GteNclipStatEntry items[256];
    const int32_t n = read(items, 256);
    std::string out;
    char one[96];
    for (int32_t i = 0; i < n && i < 256; ++i) {
        // The longest entry is 59 characters: a comma, the bracket, the quoted key and its comma
        // make 15, four ten-digit numbers with three commas make 43, and the closing bracket is 1.
        // It fits in the 96 bytes. The loop's second bound guards the array should the reader
        // report more than the 256 entries it was offered.
        std::snprintf(one, sizeof one, "%s[\"0x%08X\",%u,%u,%u,%u]", i ? "," : "", items[i].key, items[i].count,
                      items[i].third, items[i].fourth, items[i].last_frame);
        out += one;
    }
    return out;
}

// Copies the bytes instead of casting the pointer, because a field inside a raw byte record need
// not be aligned for its type. T must have exactly the width and signedness of the stored field,
// since nothing here checks it.
template <typename T>
T field(const uint8_t* at)
{
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Returns bare members without braces, so that a caller can splice them into an object of its own
// and must add the comma before further members. The tolerance is rounded to three decimals, so
// 0.0004 reads as 0.000.
std::string pgxp_switches_json()
{
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,\"position_fallback\":%d,"
                  "\"preserve_projection\":%d,\"culling\":%d",
                  pgxp_enabled(), pgxp_cpu_mode(), double(pgxp_tolerance()), pgxp_position_fallback(),
                  pgxp_preserve_projection(), pgxp_culling());
    return buf;
}

// Code 0 and codes above 4 both give "?", so an unexpected value cannot index past the table. A
// new reason needs a new name at its own position and a higher bound.
const char* miss_reason_name(uint8_t reason)
{
    static const char* const names[] = {"?", "untracked", "mismatch", "partial", "no_z"};
    return reason <= 4 ? names[reason] : "?";
}

// Ring entry seq (1-based as written) lives at slot (seq - 1) % capacity.
template <typename Pick>
std::vector<uint64_t> newest_matching(uint64_t total, uint32_t capacity, int count, Pick pick)
{
    // Walks back from the newest entry until enough entries match, then turns the list round so
    // the reply runs from old to new. The count limits matches, not entries looked at. With total
    // 10, capacity 4 and count 2, and everything accepted, the walk takes indexes 9 and 8, which
    // are slots 1 and 0, and returns 0, 1.
    std::vector<uint64_t> chosen;
    // The smaller of the two bounds keeps the walk off slots never written and off entries already
    // overwritten. A capacity of 0 gives a span of 0, so the modulo below never divides by zero.
    const uint64_t span = std::min<uint64_t>(total, capacity);
    for (uint64_t back = 0; back < span && int(chosen.size()) < count; ++back) {
        const uint64_t index = total - 1 - back;
        if (pick(index % capacity)) chosen.push_back(index % capacity);
    }
    // The entries were collected newest first, so without this step clients would get them in
    // falling order.
    std::reverse(chosen.begin(), chosen.end());
    return chosen;
}

}  // namespace

// Gathers three independent sets of counters into one reply. The outer "lookups" and its misses
// belong to the geometry correction, while the "lookups" inside "pgxp" and the one inside "word"
// come from PgxpStats, so they must not be compared as if they were one total.
void handle_geom_correction(int id, const char*)
{
    int32_t lookups = 0, hits = 0, unrecorded = 0, ambiguous = 0;
    gte_geometry_correction_stats(&lookups, &hits, &unrecorded, &ambiguous);
    uint64_t t[5] = {};
    gpu_texture_correction_stats(&t[0], &t[1], &t[2], &t[3], &t[4]);
    // The statistics are filled in through a byte pointer, so the struct's layout has to match
    // what pgxp_get_stats writes. The compiler cannot notice a mismatch. Zeroing first gives
    // defined values to anything left unfilled.
    PgxpStats p{};
    pgxp_get_stats(reinterpret_cast<uint8_t*>(&p));
    // %llu needs unsigned long long, while uint64_t is plain unsigned long on some platforms, so
    // each counter is cast.
    auto u = [](uint64_t v) { return (unsigned long long)v; };
    // Arguments are matched to the format by position alone. A new counter has to be added at the
    // same place in both, or every later number appears under the wrong name.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"geometry_correction\":%d,\"texture_correction\":%d,\"geometry_vertex_hits\":%d,"
        "\"perspective_triangles\":%u,\"texcorr\":{\"attempts\":%llu,\"armed\":%llu,\"no_correction\":%llu,"
        "\"no_source\":%llu,\"no_depth\":%llu},\"lookups\":%d,\"miss_unrecorded\":%d,\"miss_ambiguous\":%d,"
        "\"pgxp\":{%s,\"lookups\":%llu,\"dataflow_hit\":%llu,\"fallback_hit\":%llu,\"native\":%llu,"
        "\"value_mismatch\":%llu,\"trunc_reject\":%llu,\"tolerance_reject\":%llu,\"depth_only\":%llu,"
        "\"w_valid\":%llu,\"produced\":%llu,\"swc2_stores\":%llu,\"ppp_produced\":%llu,"
        "\"ppp_window_fallback\":%llu,\"tri_precise\":%llu,\"tri_mixed\":%llu,\"tri_native\":%llu,"
        "\"rect_bypass\":%llu,\"rect_partial\":%llu,\"nclip_precise\":%llu,\"nclip_disagree\":%llu,"
        "\"nclip_corrected\":%llu,\"word\":{\"lookups\":%llu,\"hit\":%llu,\"untracked\":%llu,\"mismatch\":%llu,"
        "\"partial\":%llu,\"no_z\":%llu}}}",
        id, gte_geometry_correction_enabled(), gpu_texture_correction_enabled(), hits,
        gpu_texture_correction_hits(), u(t[0]), u(t[1]), u(t[2]), u(t[3]), u(t[4]), lookups, unrecorded, ambiguous,
        pgxp_switches_json().c_str(), u(p.lookups), u(p.dataflow_hit), u(p.fallback_hit), u(p.native),
        u(p.value_mismatch), u(p.trunc_reject), u(p.tolerance_reject), u(p.depth_only), u(p.w_valid), u(p.produced),
        u(p.swc2_stores), u(p.ppp_produced), u(p.ppp_window_fallback), u(p.tri_precise), u(p.tri_mixed),
        u(p.tri_native), u(p.rect_bypass), u(p.rect_partial), u(p.nclip_precise), u(p.nclip_disagree),
        u(p.nclip_corrected), u(p.word_lookups), u(p.word_hit), u(p.word_untracked), u(p.word_mismatch),
        u(p.word_partial), u(p.word_no_z));
}

// Lists recent triangles, optionally narrowed by frame, pass and a screen box. The filters are
// combined, and the count applies after them, so a narrow filter searches back through the whole
// ring if it must.
void handle_pgxp_tri_ring(int id, const char* request)
{
    namespace t = pgxp_tri;
    // A negative value means no filter, which is why -1 is the default and why frame 0 and pass 0
    // can still be asked for.
    const int frame = json_get_int(request, "frame", -1), pass = json_get_int(request, "pass", -1);
    const int x0 = json_get_int(request, "x0", -2048), y0 = json_get_int(request, "y0", -2048);
    const int x1 = json_get_int(request, "x1", 2047), y1 = json_get_int(request, "y1", 2047);
    const int count = std::clamp(json_get_int(request, "count", 4096), 1, 16384);
    // Only a request naming "x0" filters by the box.
    const bool boxed = std::strstr(request, "\"x0\"") != nullptr;
    // If the ring is empty or has no capacity, newest_matching picks nothing, so the null pointer
    // is never read.
    const uint8_t* ring = nullptr;
    uint32_t capacity = 0;
    const uint64_t total = pgxp_tri_ring(&ring, &capacity);
    // Records are 80 bytes apart, so slot 3 begins at byte 240. The field offsets of pgxp_tri
    // count from that start, and this stride must change together with the record layout.
    auto record = [&](uint64_t slot) { return ring + slot * 80; };
    const std::vector<uint64_t> picked = newest_matching(total, capacity, count, [&](uint64_t slot) {
        const uint8_t* r = record(slot);
        if (frame >= 0 && field<uint32_t>(r + t::FRAME) != uint32_t(frame)) return false;
        if (pass >= 0 && r[t::PASS] != uint8_t(pass)) return false;
        if (!boxed) return true;
        // One vertex inside the box is enough, edges included. A triangle that merely crosses or
        // covers the box, with all three corners outside, is left out.
        for (int k = 0; k < 3; ++k) {
            const uint8_t* v = r + t::VERTS + k * t::VERT_BYTES;
            const int x = field<int16_t>(v + t::V_NX), y = field<int16_t>(v + t::V_NY);
            if (x >= x0 && x <= x1 && y >= y0 && y <= y1) return true;
        }
        return false;
    });
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%zu,\"tris\":[", id,
                (unsigned long long)total, picked.size());
    for (size_t i = 0; i < picked.size(); ++i) {
        const uint8_t* r = record(picked[i]);
        json_append(out, "%s{\"seq\":%llu,\"f\":%u,\"a\":\"0x%08X\",\"op\":\"0x%02X\",\"pass\":%u,\"v\":[",
                    i ? "," : "", (unsigned long long)field<uint64_t>(r + t::SEQ), field<uint32_t>(r + t::FRAME),
                    field<uint32_t>(r + t::SOURCE), r[t::OP], r[t::PASS]);
        for (int k = 0; k < 3; ++k) {
            const uint8_t* v = r + t::VERTS + k * t::VERT_BYTES;
            // Each vertex is an array of eight unnamed values, so clients depend on their order.
            // Append new values at the end instead of inserting them.
            json_append(out, "%s[%u,\"0x%08X\",%d,%d,%d,%d,%u,%u]", k ? "," : "", v[t::V_INDEX],
                        field<uint32_t>(v + t::V_WORD), field<int16_t>(v + t::V_NX), field<int16_t>(v + t::V_NY),
                        field<int32_t>(v + t::V_PX), field<int32_t>(v + t::V_PY), v[t::V_LOOKUP],
                        field<uint16_t>(v + t::V_DEPTH));
        }
        out += "]}";
    }
    out += "]}";
    debug_server_send_line(out.c_str());
}

// Lists recent stores, filtered by address range, program counter and frame. Unlike the miss ring,
// which answers with an empty list, this one reports an error when the ring does not exist, so a
// client can tell it from a filter that matched nothing.
void handle_pgxp_store_ring(int id, const char* request)
{
    const uint8_t* base = nullptr;
    uint32_t capacity = 0;
    const uint64_t total = pgxp_store_ring(&base, &capacity);
    if (capacity == 0 || !base) return debug_reply_error(id, "pgxp store ring not allocated (engine never armed)");
    const auto* ring = reinterpret_cast<const PgxpStoreRecord*>(base);
    // The range includes addr_lo and excludes addr_hi: bounds 0x100 and 0x104 match 0x100 to
    // 0x103. Without bounds everything below 0xFFFFFFFF matches.
    uint32_t lo = 0, hi = 0xFFFFFFFFu, pc = 0;
    debug_hex_member(request, "addr_lo", &lo);
    debug_hex_member(request, "addr_hi", &hi);
    // Presence is kept apart from the value, so that a request for pc 0 still filters and is not
    // taken for no filter.
    const bool by_pc = debug_hex_member(request, "pc", &pc);
    const int frame = json_get_int(request, "frame", -1);
    const int count = std::clamp(json_get_int(request, "count", 1024), 1, 65536);
    const std::vector<uint64_t> picked = newest_matching(total, capacity, count, [&](uint64_t slot) {
        const PgxpStoreRecord& e = ring[slot];
        return (frame < 0 || e.frame == frame) && e.addr >= lo && e.addr < hi && (!by_pc || e.pc == pc);
    });
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%zu,\"stores\":[", id,
                (unsigned long long)total, picked.size());
    for (size_t i = 0; i < picked.size(); ++i) {
        const PgxpStoreRecord& e = ring[picked[i]];
        json_append(out,
                    "%s{\"seq\":%llu,\"f\":%d,\"pc\":\"0x%08X\",\"a\":\"0x%08X\",\"v\":\"0x%08X\",\"op\":\"0x%02X\","
                    "\"reg\":%u,\"src_live\":%u,\"src_flags\":%u,\"dst_flags\":%u,\"x16\":%d,\"y16\":%d}",
                    i ? "," : "", (unsigned long long)e.seq, e.frame, e.pc, e.addr, e.value, e.kind, e.src_reg,
                    e.src_current, e.src_flags, e.word_flags, e.x, e.y);
    }
    out += "]}";
    debug_server_send_line(out.c_str());
}

// Lists the newest word misses without filtering. "total" is sent even when no entries are, so a
// client can ask with count 0 to poll the counter cheaply.
void handle_pgxp_miss_ring(int id, const char* request)
{
    const uint8_t* base = nullptr;
    uint32_t capacity = 0;
    const uint64_t total = pgxp_word_miss_ring(&base, &capacity);
    const auto* ring = reinterpret_cast<const PgxpWordMiss*>(base);
    // Negative counts become 0. There is no upper clamp here, because newest_matching already
    // stops at the ring's capacity.
    const int count = std::max(json_get_int(request, "count", 256), 0);
    // A null ring has to be caught here, since the loop below would otherwise index it.
    const std::vector<uint64_t> picked =
        count && ring ? newest_matching(total, capacity, count, [](uint64_t) { return true; }) : std::vector<uint64_t>{};
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
    for (size_t i = 0; i < picked.size(); ++i) {
        const PgxpWordMiss& e = ring[picked[i]];
        json_append(out,
                    "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"packet\":\"0x%08X\",\"shadow\":\"0x%08X\",\"flags\":%u,"
                    "\"live\":%u,\"reason\":\"%s\"}",
                    i ? "," : "", (unsigned long long)e.seq, e.addr, e.value, e.recorded, e.flags, e.current,
                    miss_reason_name(e.reason));
    }
    out += "]}";
    debug_server_send_line(out.c_str());
}

// Applies whichever settings the request names, then replies with the resulting state. A request
// without settings is therefore a plain query.
void handle_pgxp(int id, const char* request)
{
    double tolerance = 0;
    // The tolerance is parsed before anything is changed, so a malformed one is refused without
    // leaving half of the request applied. The result has three cases: bad, present, and absent,
    // which keeps the current value.
    const DebugNumber has_tolerance = debug_number_member(request, "tolerance", &tolerance, true);
    if (has_tolerance == DEBUG_NUMBER_BAD) return debug_reply_error(id, "tolerance must be a number");
    const int geometry = json_get_int(request, "geometry", -1), texture = json_get_int(request, "texture", -1);
    if (geometry >= 0) gte_geometry_correction_set(geometry != 0);
    // With only "geometry" in the request, the texture flag is written back unchanged just for the
    // side effect of its setter. With "texture" present the setter runs anyway, so no second call
    // is needed.
    if (texture >= 0) gpu_texture_correction_set(texture != 0);
    // Re-derives whether PGXP runs from all of its users.
    else if (geometry >= 0) gpu_texture_correction_set(gpu_texture_correction_enabled());
    // These setters share one signature and one rule: absent or negative leaves the switch alone,
    // 0 turns it off, and a positive number turns it on. A further switch of this kind needs a row
    // here and a member in the reply.
    const struct {
        const char* key;
        void (*set)(int32_t);
    } switches[] = {{"cpu_mode", pgxp_set_cpu_mode},
                    {"position_fallback", pgxp_set_position_fallback},
                    {"preserve_projection", pgxp_set_preserve_projection},
                    {"culling", pgxp_set_culling}};
    for (const auto& s : switches) {
        const int v = json_get_int(request, s.key, -1);
        if (v >= 0) s.set(v != 0);
    }
    if (has_tolerance == DEBUG_NUMBER_OK) pgxp_set_tolerance(float(tolerance));
    // The counters and flags are read after the setters, so the reply shows the new state.
    // handle_nclip_stats does the opposite.
    uint64_t tris = 0, clears = 0, seams = 0, reasons[5] = {};
    gl_renderer_pgxp_render_stats(&tris, &clears, &seams);
    // Writes into the five-element array. The positions are named in the reply below, in the order
    // config, area, fill, threshold, present.
    gl_renderer_pgxp_depth_clear_reasons(reasons);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,"
                          "\"position_fallback\":%d,\"preserve_projection\":%d,\"culling\":%d,\"suppress\":%u,"
                          "\"active\":%d,\"depth_buffer\":%d,\"depth_tris\":%llu,\"depth_clears\":%llu,"
                          "\"seam_tris\":%llu,\"depth_clear_reasons\":{\"config\":%llu,\"area\":%llu,\"fill\":%llu,"
                          "\"threshold\":%llu,\"present\":%llu}}",
                          id, pgxp_enabled(), pgxp_cpu_mode(), double(pgxp_tolerance()), pgxp_position_fallback(),
                          pgxp_preserve_projection(), pgxp_culling(), unsigned(pgxp_test_suppress_depth()),
                          pgxp_test_active(), gl_renderer_get_pgxp_depth(), (unsigned long long)tris,
                          (unsigned long long)clears, (unsigned long long)seams, (unsigned long long)reasons[0],
                          (unsigned long long)reasons[1], (unsigned long long)reasons[2], (unsigned long long)reasons[3],
                          (unsigned long long)reasons[4]);
}

// Dumps consecutive shadow slots starting at one key. Memory slots are addressed by the
// hexadecimal "addr", the two register kinds by the number "index". A missing or unknown "space"
// falls back to memory.
void handle_pgxp_shadow(int id, const char* request)
{
    char space[16] = "";
    json_get_str(request, "space", space, sizeof space);
    // The shadow's slot kinds: 0 memory words, 1 general registers (hi and lo after r31), 2 GTE registers.
    const int type = std::strcmp(space, "gpr") == 0 ? 1 : std::strcmp(space, "gte") == 0 ? 2 : 0;
    uint32_t key = 0;
    if (type == 0) debug_hex_member(request, "addr", &key);
    else key = uint32_t(json_get_int(request, "index", 0));
    int count = json_get_int(request, "count", 1);
    count = count < 1 ? 1 : count > 256 ? 256 : count;
    std::string slots;
    // Memory keys advance by a word and register keys by one: "addr" 0x1000 with count 3 reads
    // 0x1000, 0x1004 and 0x1008.
    const uint32_t step = type == 0 ? 4 : 1;
    // The text limit is tested before an entry is added, so the list may pass 28672 characters by
    // one entry, which is itself under 192.
    for (int i = 0; i < count && slots.size() < 28672; ++i, key += step) {
        // A key without a slot leaves the record untouched.
        PGXPValue v{};
        // These two values are a marker for an absent slot. The return value alone is not enough,
        // because it is 0 both for a slot that is no longer live and for one that does not exist.
        v.gen = 0xFFFFFFFFu;
        v.flags = 0xFFFF;
        const int32_t live = pgxp_debug_shadow(type, key, &v);
        // A slot that exists but is not live is still listed, with "live" 0. Only an untouched
        // marker ends the list, for example when a register index runs past the last slot.
        if (!live && v.gen == 0xFFFFFFFFu && v.flags == 0xFFFF) break;
        char one[192];
        std::snprintf(one, sizeof one,
                      "%s{\"key\":\"0x%08X\",\"live\":%d,\"value\":\"0x%08X\",\"flags\":%u,\"x16\":%d,\"y16\":%d,"
                      "\"z\":%d}",
                      i ? "," : "", key, live, v.value, unsigned(v.flags), v.x, v.y, int(v.z));
        slots += one;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slots\":[%s]}", id, slots.c_str());
}

// Reports the precise NCLIP counters with their per-function and per-site tables, then applies
// "reset" and "exact". A client can thus read and clear in one request and still receive the
// numbers it cleared.
void handle_nclip_stats(int id, const char* request)
{
    uint64_t hits = 0, fallbacks = 0, disagreements = 0;
    gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
    // Both calls fill the same static buffer. That works because the first initializer finishes,
    // with its text copied out, before the second one starts.
    const std::string funcs = nclip_entries(gte_nclip_func_stats), sites = nclip_entries(gte_nclip_site_stats);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"exact\":%d,\"hits\":%llu,\"fallbacks\":%llu,"
                          "\"disagreements\":%llu,\"funcs\":[%s],\"sites\":[%s]}",
                          id, gpu_ws_precise_nclip_enabled(), gte_nclip_exact_enabled(), (unsigned long long)hits,
                          (unsigned long long)fallbacks, (unsigned long long)disagreements, funcs.c_str(),
                          sites.c_str());
    // The reply shows the state before these changes.
    if (json_get_int(request, "reset", 0) != 0) gte_nclip_stats_reset();
    // An absent or negative "exact" leaves the mode as it is. The "enabled" flag in the reply is a
    // separate switch that this command only reads.
    const int exact = json_get_int(request, "exact", -1);
    if (exact >= 0) gte_nclip_exact_set_enabled(exact != 0);
}

}  // namespace debug_cmd
