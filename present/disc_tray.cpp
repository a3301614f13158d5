#include "present/disc_tray.h"

#include "runtime/devices/cdrom/cdrom.h"

namespace {
PsxDiscTrayHostHook s_hook = nullptr;
void* s_user = nullptr;
}  // namespace

void psx_disc_tray_set_host_hook(PsxDiscTrayHostHook hook, void* user)
{
    s_hook = hook;
    s_user = user;
}

int32_t psx_disc_tray_change(int32_t number)
{
    if (!cdrom_disc_select(number)) return 0;
    if (s_hook) s_hook(s_user, number, cdrom_disc_roster_path(number));
    return 1;
}
