#pragma once
// The disc tray the in-game menus drive: swaps the drive to another disc of the
// roster, then tells the host so the session follows the new disc.
#include <cstdint>

using PsxDiscTrayHostHook = void (*)(void* user, int32_t disc_number, const char* disc_path);

// Installed once by start-up; null removes it.
void psx_disc_tray_set_host_hook(PsxDiscTrayHostHook hook, void* user);

// Puts roster disc `number` (from 1) in the drive. 1 when it is in and the
// host hook ran; 0 when there is no such disc or it could not be opened.
int32_t psx_disc_tray_change(int32_t number);
