// Commands that read the frame history: one frame's state, compact series
// over a range, and snapshot bytes as they were at a given frame.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/frame_history.h"

namespace debug_cmd {

namespace {

// Requests for past frames are checked against the span the ring still holds, then looked up by
// frame number, and the record's own number is compared before its contents are used. The range
// commands share one check of their ends and put a placeholder where a frame is gone. Snapshot
// slots are set to addresses by one command, and the bytes recorded with a frame are read back by
// another.
constexpr int kMaxRange = 199;

// Until the ring has filled, nothing has been overwritten and the oldest frame is 0. After that it
// trails the count by the ring size: one frame past full, the oldest is 1.
uint64_t oldest_held()
{
    const uint64_t count = debug_server_history_count();
    return count >= kFrameHistorySize ? count - kFrameHistorySize : 0;
}

// Frames run from the oldest up to count - 1, so the frame equal to count is not held, and an
// empty history holds none.
bool held(int64_t frame) { return frame >= 0 && uint64_t(frame) >= oldest_held() && uint64_t(frame) < debug_server_history_count(); }

// Both ends present and not negative, at most 200 frames; false after answering.
bool range(int id, const char* request, int64_t* start, int64_t* end)
{
    *start = json_get_int(request, "start", -1);
    *end = json_get_int(request, "end", -1);
    // -1 stands for an absent member, so a missing end and a negative one get the same answer.
    if (*start < 0 || *end < 0) {
        debug_reply_error(id, "missing start/end");
        return false;
    }
    // Both ends are included, so the difference is one less than the number of frames: 0 to 199
    // passes with 200 frames and 0 to 200 is refused. An end before the start passes too and gives
    // an empty list.
    if (*end - *start > kMaxRange) {
        debug_reply_error(id, "max 200 frames per request");
        return false;
    }
    return true;
}

}  // namespace

void handle_history(int id, const char*)
{
    const uint64_t count = debug_server_history_count();
    // The test on count keeps 0 - 1 from wrapping. An empty history reports 0 for both oldest and
    // newest, so only count tells it from one that holds frame 0 alone.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%llu,\"oldest\":%llu,\"newest\":%llu}", id,
                          (unsigned long long)count, (unsigned long long)oldest_held(),
                          (unsigned long long)(count ? count - 1 : 0));
}

void handle_get_frame(int id, const char* request)
{
    const int frame = json_get_int(request, "frame", -1);
    if (frame < 0) return debug_reply_error(id, "missing frame");
    if (!held(frame)) return debug_reply_error(id, "frame not in buffer");
    const FrameRecord* r = debug_server_frame_slot(uint64_t(frame));
    // The slot is trusted only when the number stored in the record agrees with the one asked for;
    // otherwise another frame's state would be reported under this number.
    if (!r || r->frame != uint32_t(frame)) return debug_reply_error(id, "frame record mismatch");
    std::string gpr;
    char word[16];
    for (int i = 0; i < 32; ++i) {
        std::snprintf(word, sizeof word, "%s\"0x%08X\"", i ? "," : "", r->gpr[i]);
        gpr += word;
    }
    // json_quoted supplies the quotes around last_func, so the format has none there; adding them
    // would break the JSON.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,\"diff_count\":%u,\"cop0_sr\":\"0x%08X\","
        "\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
        "\"display\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"disabled\":%u},\"pad_buttons\":\"0x%04X\","
        "\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
        "\"last_func\":%s,\"gpr\":[%s]}",
        id, r->frame, r->verify_pass, r->diff_count, r->sr, r->cause, r->epc, r->i_stat, r->i_mask, r->disp_x,
        r->disp_y, r->disp_w, r->disp_h, r->disp_off, r->pad, r->sio_stat, r->sio_ctrl, r->dispatch_count,
        (unsigned long long)r->total_dispatches, json_quoted(r->last_func).c_str(), gpr.c_str());
}

void handle_frame_range(int id, const char* request)
{
    int64_t start = 0, end = 0;
    if (!range(id, request, &start, &end)) return;
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"frames\":[";
    char item[192];
    // 64-bit steps: an end at the top of the int range must still end the walk.
    for (int64_t f = start; f <= end; ++f) {
        // held comes first, so the ring is not consulted for frames outside its span. A frame that
        // fails either test still gets an item, which keeps one item for each frame asked for.
        const FrameRecord* r = held(f) ? debug_server_frame_slot(uint64_t(f)) : nullptr;
        if (r && r->frame == uint32_t(f))
            std::snprintf(item, sizeof item, "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"pad\":\"0x%04X\"}",
                          f > start ? "," : "", r->frame, r->verify_pass, r->sr, r->i_stat, r->pad);
        else
            std::snprintf(item, sizeof item, "%s{\"frame\":%lld,\"available\":false}", f > start ? "," : "",
                          (long long)f);
        out += item;
    }
    out += "]}";
    debug_server_send_line(out.c_str());
}

void handle_frame_timeseries(int id, const char* request)
{
    int64_t start = 0, end = 0;
    if (!range(id, request, &start, &end)) return;
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"ts\":[";
    char item[192];
    for (int64_t f = start; f <= end; ++f) {
        // Missing frames become null, so the item at position i is always frame start + i: with
        // start 100, the fourth item is frame 103.
        const FrameRecord* r = held(f) ? debug_server_frame_slot(uint64_t(f)) : nullptr;
        if (r && r->frame == uint32_t(f))
            std::snprintf(item, sizeof item,
                          "%s{\"f\":%u,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\",\"pad\":\"0x%04X\",\"dc\":%u}",
                          f > start ? "," : "", r->frame, r->verify_pass, r->sr, r->i_stat, r->i_mask, r->pad,
                          r->dispatch_count);
        else
            std::snprintf(item, sizeof item, "%snull", f > start ? "," : "");
        out += item;
    }
    out += "]}";
    debug_server_send_line(out.c_str());
}

void handle_first_failure(int id, const char*)
{
    // The scan goes from oldest to newest and stops at the first match, so the answer is the
    // earliest failure still held; older ones may have left the ring.
    for (uint64_t f = oldest_held(); f < debug_server_history_count(); ++f) {
        const FrameRecord* r = debug_server_frame_slot(f);
        // Only a verify_pass of exactly 0 counts as a failure; any other value is passed over.
        if (r && r->frame == uint32_t(f) && r->verify_pass == 0) {
            debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"diff_count\":%u}", id, (unsigned long long)f,
                                  r->diff_count);
            return;
        }
    }
    // Finding no failure is a successful answer, marked by frame -1.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

void handle_read_frame_ram(int id, const char* request)
{
    const int frame = json_get_int(request, "frame", -1);
    if (frame < 0) return debug_reply_error(id, "missing frame");
    // Slot 0 is looked up only to learn whether the ring exists. The lookup further down has no
    // null test of its own, so this one must stay ahead of it.
    if (!debug_server_frame_slot(0)) return debug_reply_error(id, "ring buffer not allocated");
    uint32_t addr = 0;
    if (!debug_hex_member(request, "addr", &addr)) return debug_reply_error(id, "missing addr");
    int len = json_get_int(request, "len", 1);
    // Brought into 1 to 128, the size of one snapshot region.
    len = len < 1 ? 1 : len > 128 ? 128 : len;
    if (!held(frame)) return debug_reply_error(id, "frame not in buffer");
    const FrameRecord* r = debug_server_frame_slot(uint64_t(frame));
    // The slots are tried in order and the first that covers the request answers, so with
    // overlapping regions the lowest slot wins.
    for (int slot = 0; slot < 4; ++slot) {
        const uint32_t base = r->snapshot_addr[slot];
        // A base of 0 marks a slot without a snapshot. The whole span must lie in one region: with
        // base 0x1000, address 0x1070 and length 16 end exactly at 0x1080 and fit, while length 17
        // does not. The sums are 64-bit so that addresses near the top of the range cannot wrap
        // and pass.
        if (base == 0 || addr < base || uint64_t(addr) + uint64_t(len) > uint64_t(base) + 128) continue;
        std::string hex;
        char two[3];
        for (int i = 0; i < len; ++i) {
            std::snprintf(two, sizeof two, "%02x", r->snapshot_bytes[slot][addr - base + uint32_t(i)]);
            hex += two;
        }
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"%s\"}", id,
                              frame, addr, len, hex.c_str());
        return;
    }
    debug_reply_error(id, "address not in any snapshot region for this frame");
}

void handle_set_snapshot(int id, const char* request)
{
    const int slot = json_get_int(request, "slot", -1);
    if (slot < 0 || slot > 3) return debug_reply_error(id, "invalid slot (0-3)");
    uint32_t addr = 0;
    if (!debug_hex_member(request, "addr", &addr)) return debug_reply_error(id, "missing addr");
    // Address 0 switches the slot off, which matches the reader's rule that a base of 0 holds
    // nothing.
    debug_server_set_snapshot(slot, addr, addr != 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
}

void handle_get_snapshots(int id, const char*)
{
    std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"snapshots\":[";
    char item[96];
    // All four slots are listed, inactive ones included, so a position in the list is the slot
    // number.
    for (int slot = 0; slot < 4; ++slot) {
        uint32_t addr = 0;
        int active = 0;
        debug_server_get_snapshot(slot, &addr, &active);
        std::snprintf(item, sizeof item, "%s{\"slot\":%d,\"addr\":\"0x%08X\",\"active\":%d}", slot ? "," : "", slot,
                      addr, active);
        out += item;
    }
    out += "]}";
    debug_server_send_line(out.c_str());
}

}  // namespace debug_cmd
