#include "host/player_options.h"

#include "runtime/devices/sio/sio.h"

std::string g_lnch_settings_path, g_overlay_settings_path, g_lnch_lobby_url;
int32_t g_fullscreen = 0;
double g_fast_forward_preference = 4.0;
uint8_t g_fast_forward_toggle_mode = 0;
uint8_t g_mouse_sensitivity_set = 0, g_mouse_capture_set = 0;
int32_t g_offline_pad_count = 0;
uint8_t g_controller_mode_locked = 0;
int32_t g_turbo_loads_enabled = 0;
int32_t g_smooth_60fps = 0;

namespace {
void no_effects() {}
}  // namespace

PadHooks& pad_hooks()
{
    static PadHooks hooks{sio_set_multitap_analog, no_effects};
    return hooks;
}
