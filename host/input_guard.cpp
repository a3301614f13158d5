// The pad input guard that keeps the keys which closed a menu or asked for a
// load away from the game.
#include "host/input_phase.h"
#include "platform/platform.h"
#include "runtime/devices/input/local_mouse.h"
#include "runtime/devices/input/pad_ext.h"

void savestate_input_guard_arm(void)
{
    psx_local_mouse_reset();
    const uint32_t now = uint32_t(platform::ticks_ms());
    g_savestate_input_guard_min_until = now + 90;
    g_savestate_input_guard_max_until = now + 700;
}

bool input_guard_active(void) { return savestate_input_guard_active() != 0; }
