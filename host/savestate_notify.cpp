/*
 * Turns save-state results into on-screen messages and brings the host back in step once the
 * machine state has been replaced. The install function puts the handlers into the save-state
 * layer's hook table. A full load resets input, mods, pacing and display state, while a rollback
 * snapshot takes a shorter path that leaves most of that alone. Both paths advance
 * s_fmv_timeline_epoch and restage the renderers.
 */
#include "host/savestate_notify.h"

#include <cstdio>

#include "config/game_options.h"
#include "host/frame_reports.h"
#include "diagnostics/debug_input.h"
#include "host/hotkeys.h"
#include "host/input_phase.h"
#include "present/post_load_probe.h"
#include "mods/mod_runtime.h"
#include "netplay/netplay.h"
#include "present/disc_tray.h"
#include "present/dynres.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/present_dispatch.h"
#include "present/smooth_60.h"
#include "present/software_present.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/input/local_mouse.h"
#include "runtime/render/passes/projection_replay.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/gpu/gpu.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/vulkan/vk_renderer.h"
#include "runtime/savestate/savestate_frontend.h"

// Starts at 1, so a reader whose stored copy is still 0 sees its data as out of date.
uint64_t s_fmv_timeline_epoch = 1;

namespace {

constexpr int OP_SAVE = 0;
constexpr int32_t kMovieRecentVblanks = 8;
constexpr double kLoadHoldSeconds = 2.0;

void restage_renderers()
{
    gl_renderer_restage_vram_after_savestate();
    vk_renderer_restage_vram_after_savestate();
    gl_renderer_invalidate_present();
}

// The hook needs a yes or no, which is read off the buffer afterwards: an empty label or a zero
// size gives 0.
int32_t keymap_label(int32_t action, char* buffer, size_t size)
{
    host_keymap_label(action, buffer, size);
    return buffer && size && buffer[0] ? 1 : 0;
}

}  // namespace

extern "C" {

// An op other than OP_SAVE is reported as a load. Slots count from 0 but are shown from 1, so slot
// 0 reads "Saved slot 1"; the quick slot gets wording without a number.
void psx_frontend_on_savestate_notify(int op, int slot, int ok)
{
    const bool quick = slot == kQuickSaveSlot;
    char text[64];
    if (op == OP_SAVE) {
        if (ok) {
            if (g_savestate_slots_changed) g_savestate_slots_changed();
            if (quick) std::snprintf(text, sizeof text, "Quick saved");
            else std::snprintf(text, sizeof text, "Saved slot %d", slot + 1);
        } else if (quick) {
            std::snprintf(text, sizeof text, "Quick save failed");
        } else {
            std::snprintf(text, sizeof text, "Save failed slot %d", slot + 1);
        }
    } else if (ok) {
        // Only a load that succeeded arms the guard, since a failed one is reported and nothing
        // more.
        savestate_input_guard_arm();
        if (quick) std::snprintf(text, sizeof text, "Quick loaded");
        else std::snprintf(text, sizeof text, "Loaded slot %d", slot + 1);
    } else if (quick) {
        std::snprintf(text, sizeof text, "Quick load failed");
    } else {
        std::snprintf(text, sizeof text, "Load failed slot %d", slot + 1);
    }
    host_osd_push(text, 2000);
}

void psx_frontend_on_savestate_refused(int, int, const char* message) { host_osd_push(message, 3000); }

void psx_frontend_on_savestate_loaded(void)
{
    ++s_fmv_timeline_epoch;
    game_options_note_ram_replaced();
    psx_local_mouse_reset();
    debug_server_note_savestate_loaded();
    LumivaneV4::mod_runtime_on_savestate_loaded();
    psx_projection_reset_session();
    g_dynres.pending_hold_s = kLoadHoldSeconds;
    present_force_after_load();
    // Fresh values for this and the pacer drop whatever they had gathered on the timeline before
    // the load.
    g_smooth_60_state = Smooth60State{};
    s_frame_pacer = FramePacer{};
    fps_readout_reset();
    g_audio_cycle_resync = 1;
    gpu_depth24_on_savestate_loaded();
    // Restarts in the mode of the display state just loaded, not the mode that was showing before
    // it.
    depth24_cutover_restart(gpu_display_is_depth24() ? 1 : 0);
    restage_renderers();
    post_load_probe_arm();
}

void psx_frontend_on_rb_snap_loaded(void)
{
    ++s_fmv_timeline_epoch;
    g_audio_cycle_resync = 1;
    depth24_cutover_clear_blank();
    const bool d24 = gpu_display_is_depth24() != 0;
    // MDEC work within the last 8 VBlanks counts as a movie even when the display is not in 24-bit
    // mode.
    const bool mdec = mdec_recently_active(kMovieRecentVblanks) != 0;
    const bool movie = d24 || mdec || cdrom_fmv_stream_pending();
    if (movie || cdrom_xa_stream_active()) {
        // A 24-bit display or recent MDEC work restarts with 1; a pending stream or XA audio alone
        // restarts with 0. When none of these holds, no present is forced.
        depth24_cutover_restart(d24 || mdec ? 1 : 0);
        present_force_after_load();
    }
    restage_renderers();
    psx_netplay_on_rb_snap_loaded();
}

}  // extern "C"

void savestate_notify_install(void)
{
    // Starts from the table already installed, so hooks that are not set here keep their current
    // functions.
    SavestateFrontendHooks hooks = g_savestate_frontend;
    hooks.psx_frontend_on_savestate_notify = psx_frontend_on_savestate_notify;
    hooks.psx_frontend_on_savestate_refused = psx_frontend_on_savestate_refused;
    hooks.psx_frontend_on_savestate_loaded = psx_frontend_on_savestate_loaded;
    hooks.psx_frontend_on_rb_snap_loaded = psx_frontend_on_rb_snap_loaded;
    hooks.host_keymap_label = keymap_label;
    savestate_frontend_install(&hooks);
}
