#pragma once
// What the machine starts that has no emulation yet: the CD-ROM drive's disc
// roster and the sound processor's shadow-mix switch. A part that lands
// replaces its piece of this file.
#include <cstdint>

extern "C" {
void spu_shadow_set_enabled(int32_t on);

// At most 8 paths; selected is 1-based (0 none).
void cdrom_disc_roster_set(const char* const* paths, int32_t count, int32_t selected);
int32_t cdrom_disc_roster_count(void);
int32_t cdrom_disc_selected(void);
}
