#include "host/session_start.h"

#include <cstdio>

#include "host/session_widescreen.h"
#include "mods/mod_host_services.h"
#include "mods/mod_netplay.h"
#include "present/fast_loading.h"
#include "present/frame_loading.h"
#include "present/host_interface.h"
#include "present/mod_hooks.h"
#include "present/pacing.h"
#include "present/video_state.h"
#include "present/vblank.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/cpu/immediate_sites.h"
#include "runtime/devices/input/keybinds.h"
#include "runtime/devices/input/local_mouse.h"
#include "runtime/devices/sio/memcard.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/render/passes/render_pass.h"
#include "runtime/text/text_xlate.h"

namespace host {

namespace {

// The pacing values a mod may take over, as the first session found them.
struct ModOwnedBaseline {
    bool taken = false;
    double guest_frame_period_ms = 0.0;
    double frame_period_ms = 0.0;
};
ModOwnedBaseline g_mod_owned_baseline;

}  // namespace

bool begin_game_session(Session& s, bool netplay)
{
    psx_audio_sync_set_enabled(0);
    // A memory-card codec belongs to the mod that installed it.
    memcard_set_extension_codec(nullptr, nullptr);
    // A mod's mouse policy and the players its session bound end with that session.
    psx_local_mouse_clear();
    psx_keybinds_clear_session_players();
    // Fast loading is off until a mod chooses load acceleration.
    g_turbo_audio_sink_config_enabled = s.game && s.game->turbo_audio_sink ? 1 : 0;
    fast_loading_session_reset();
    frame_loading_reset();
    // Every mod request starts from "none" before the plugins activate.
    mod_hooks_session_reset();
    mod_controller_source_reset();
    mod_pad_transform_reset();

    if (!g_mod_owned_baseline.taken) {
        g_mod_owned_baseline = {true, g_guest_frame_period_ms, g_frame_period_ms};
    } else if (g_mod_native_vblank_rate == 1) {
        g_guest_frame_period_ms = g_mod_owned_baseline.guest_frame_period_ms;
        g_frame_period_ms = g_mod_owned_baseline.frame_period_ms;
    }
    g_mod_native_vblank_rate = 0;

    if (g_session_count > 0) psx_ram_reset_size_request();
    psx_pgxp_session_reset();

    // Texture banks stay across sessions; a restart drops the resolver and batching a mod set.
    mod_texture_banks_begin_session(0);
    if (g_session_count > 0) {
        psx_mod_set_texture_bank_resolver(nullptr);
        psx_mod_set_texture_bank_batching(0);
    }
    if (!psx_mod_memory_begin_session(0)) {
        std::fputs("lumivane: cannot reset enhancement resources at session start\n", stderr);
        return false;
    }
    widescreen_reset_mod_state();
    // A netplay view a mod presents keeps the wide margins to its own render scopes.
    gpu_ws_set_local_view_only(netplay && LumivaneV4::mod_runtime_netplay_view_active() ? 1 : 0);
    psx_mod_immediate_begin_session(netplay ? 1 : 0);
    psx_mod_set_draw_distance_clamp(0);  // only a plugin of this session turns it on
    render_pass_set_fast_forward_query([] { return s_presentation_fast_forward ? 1 : 0; });
    render_pass_reset_session();
    // Start-up opened the translation tables; the launcher may have changed the language since.
    text_xlate_set_language(s.settings.language.c_str());
    return true;
}

}  // namespace host
