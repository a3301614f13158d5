/*
 * Defines the start-choice globals and one shared table that forwards the pad and force-feedback
 * switches to the runtime.
 */
#include "host/player_options.h"

#include "runtime/devices/input/input.h"
#include "runtime/devices/sio/sio.h"

std::string g_lnch_settings_path, g_overlay_settings_path, g_lnch_lobby_url;
int32_t g_offline_pad_count = 0;

PadHooks& pad_hooks()
{
    static PadHooks hooks{sio_set_multitap_analog, psx_jogcon_ffb_set_player_enabled};
    return hooks;
}
