// Save-state requests and their progress, rewind and snapshot safety, the
// save-state and rewind overlays as pictures, and the run-control commands
// that the server no longer offers.
#include <memory>
#include <new>
#include <string_view>

#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/debug_session_hooks.h"
#include "mods/mod_hooks.h"
#include "platform/png_write.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/savestate_requests.h"

namespace {

// Answers debug commands on save states, rewind, snapshot safety and the two overlays, and turns
// down the run-control ones. Each handler gets the request id and the raw request text, stops at
// the first failed check with an error, and otherwise sends one success reply. The server keeps
// reply text only while debug_server_poll is running a command, so a handler must answer before it
// returns. The handlers keep no state between calls: they ask the runtime directly, or go through
// g_debug_session_hooks, whose entries may be null.
constexpr int kLastSlot = 11;
// Bounds the RGB copy in handle_overlay_image to 2048 * 2048 * 3 = 12,582,912 bytes.
constexpr int kOverlayMaxSide = 2048;

// Gives the bare JSON literals, so replies must insert them with an unquoted %s.
const char* word(bool b) { return b ? "true" : "false"; }

}  // namespace

namespace debug_cmd {

void handle_savestate(int id, const char* request)
{
    // The fallback of -1 makes an absent or non-numeric slot look the same as a negative one: slot
    // -3 also answers "missing slot", 11 passes, and 12 gets the range error.
    const int slot = json_get_int(request, "slot", -1);
    if (slot < 0) return debug_reply_error(id, "missing slot");
    if (slot > kLastSlot)
        return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"slot %d out of range (0..%d)\"}", id, slot,
                                     kLastSlot);
    // Longer values are cut to 15 characters, which can never equal "save" or "load", so the cut
    // cannot let a wrong op through.
    char op[16];
    if (!json_get_str(request, "op", op, sizeof op)) return debug_reply_error(id, "missing op");
    const std::string_view o = op;
    if (o != "save" && o != "load") return debug_reply_error(id, "op must be save|load");
    // The success reply reports only that this call returned nonzero; handle_savestate_status is
    // the place to ask how the request went.
    const int32_t queued = o == "save" ? savestate_request_save(slot) : savestate_request_load(slot);
    if (!queued)
        return debug_reply_error(id, "savestate request refused (LLE run cannot load states; check slot / "
                                     "configuration / netplay host)");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"slot\":%d}", id, op, slot);
}

void handle_savestate_status(int id, const char*)
{
    // Must be filled with bare members and no outer braces, because the reply places the text
    // inside its own object.
    char members[256] = "";
    savestate_status_json(members, sizeof members);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, members);
}

void handle_snapshot_status(int id, const char*)
{
    // Read once, so that the reported pc and the "safe" answer concern the same address.
    const uint32_t pc = psx_irq_resume_context_snapshot_pc();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"callback_active\":%s,\"host_call_depth\":%u,\"site\":%d,"
                          "\"pc\":\"0x%08X\",\"safe\":%s}",
                          id, word(psx_mod_function_entry_active() != 0), psx_snapshot_host_call_depth(),
                          int32_t(psx_irq_resume_context_snapshot_site()), pc,
                          word(psx_irq_resume_context_snapshot_safe_at(pc) != 0));
}

void handle_rewind_status(int id, const char*)
{
    // The selection and its frame show where a step back in the panel landed.
    uint32_t tick = 0;
    // The tick is looked up for this same value, so "selection" and "selected_tick" agree. With no
    // tick the reply holds -1; widening to long long keeps that distinct from the largest tick,
    // 4294967295.
    const int32_t selection = psx_rewind_selection();
    const bool has_tick = psx_rewind_tick_at(selection, &tick) != 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%s,\"open\":%s,\"title_blocked\":%s,\"snaps\":%u,"
                          "\"interval\":%u,\"depth\":%u,\"selection\":%d,\"selected_tick\":%lld}\n",
                          id, word(psx_rewind_enabled()), word(psx_rewind_is_open()), word(psx_rewind_title_blocked()),
                          uint32_t(psx_rewind_snap_count()), psx_rewind_interval(), psx_rewind_depth(), selection,
                          has_tick ? (long long)tick : -1LL);
}

void handle_overlay_status(int id, const char*)
{
    int open = 0, slot = 0, unavailable = 0;
    // Without the hook the zeros stand, and the reply shows a closed menu on slot 0 that is not
    // marked unavailable.
    if (g_debug_session_hooks.savestate_menu_state) g_debug_session_hooks.savestate_menu_state(&open, &slot, &unavailable);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"save_menu_open\":%s,\"save_slot\":%d,\"save_unavailable\":%s,"
                          "\"rewind_open\":%s,\"rewind_blocked\":%s}",
                          id, word(open), slot, word(unavailable), word(psx_rewind_is_open()),
                          word(psx_rewind_title_blocked()));
}

void handle_overlay_image(int id, const char* request)
{
    char panel[32], path[1024];
    // Has to precede json_get_str, which silently cuts a value at 1023 characters; a cut path
    // would name a different file.
    const std::string overflow = debug_path_overflow(request, "path", sizeof path);
    if (!overflow.empty()) return debug_reply_error(id, overflow.c_str());
    if (!json_get_str(request, "panel", panel, sizeof panel) || !json_get_str(request, "path", path, sizeof path))
        return debug_reply_error(id, "panel and path required");
    const std::string_view p = panel;
    if (p != "save_states" && p != "rewind") return debug_reply_error(id, "panel must be save_states or rewind");
    if (!debug_path_is_relative_inside(path))
        return debug_reply_error(id, "path must be relative and inside the working directory");
    // Points at pixels owned by the overlay code; this handler only reads them and frees nothing.
    const uint32_t* pixels = nullptr;
    int w = 0, h = 0;
    int present = 0;
    if (p == "rewind") {
        int32_t rw = 0, rh = 0;
        present = psx_rewind_overlay_image(&pixels, &rw, &rh);
        w = rw, h = rh;
    } else if (g_debug_session_hooks.savestate_menu_image) {
        uint32_t* menu = nullptr;
        present = g_debug_session_hooks.savestate_menu_image(&menu, &w, &h);
        pixels = menu;
    }
    // A missing hook, a closed overlay and a size outside 1..2048 all end here with the same
    // error.
    if (!present || !pixels || w < 1 || h < 1 || w > kOverlayMaxSide || h > kOverlayMaxSide)
        return debug_reply_error(id, "overlay is not open");
    std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[size_t(w) * size_t(h) * 3]);
    if (!rgb) return debug_reply_error(id, "overlay allocation failed");
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
        // Keeps the low 24 bits as red, green, blue and drops the top byte: 0x80FF4020 becomes FF
        // 40 20.
        rgb[i * 3 + 0] = uint8_t(pixels[i] >> 16);
        rgb[i * 3 + 1] = uint8_t(pixels[i] >> 8);
        rgb[i * 3 + 2] = uint8_t(pixels[i]);
    }
    if (!png_save_rgb(path, rgb.get(), w, h)) return debug_reply_error(id, "overlay PNG write failed");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"width\":%d,\"height\":%d}", id, w, h);
}

// Like the three handlers below, ignores the request and leaves the run untouched. The explicit
// error tells a client more than the "unknown command" that dispatch gives for names it does not
// find.
void handle_pause(int id, const char*)
{
    debug_reply_error(id, "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) "
                          "instead of synthesizing a snapshot");
}

void handle_continue(int id, const char*)
{
    debug_reply_error(id, "continue is removed (pause is removed; nothing to resume)");
}

void handle_step(int id, const char*)
{
    debug_reply_error(id, "step is removed; query a ring buffer over the window of interest instead of advancing N "
                          "frames synchronously");
}

void handle_run_to_frame(int id, const char*)
{
    debug_reply_error(id, "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring "
                          "buffer instead");
}

}  // namespace debug_cmd
