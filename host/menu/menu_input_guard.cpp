// The pad input guard that keeps the keys which closed a menu or asked for a
// load away from the game. Kept apart from the loops: the pad guard's header
// and the host interface's each declare the mod pad records.
#include "host/menu/menu_pause.h"
#include "runtime/devices/input/local_mouse.h"
#include "runtime/devices/input/pad_ext.h"

void savestate_input_guard_arm(void)
{
    psx_local_mouse_reset();
    const uint32_t now = host_menu_now_ms();
    g_savestate_input_guard_min_until = now + 90;
    g_savestate_input_guard_max_until = now + 700;
}

bool input_guard_active(void) { return savestate_input_guard_active() != 0; }
