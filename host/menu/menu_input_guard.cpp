// Kept apart from the loops: the pad guard's header and the host interface's
// each declare the mod pad records.
#include "host/menu/menu_pause.h"
#include "runtime/devices/input/pad_ext.h"

void host_menu_input_guard_arm(void)
{
    const uint32_t now = host_menu_now_ms();
    g_savestate_input_guard_min_until = now + 90;
    g_savestate_input_guard_max_until = now + 700;
}
