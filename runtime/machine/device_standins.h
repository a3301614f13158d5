#pragma once
// Devices the machine starts that have no emulation yet: the sound processor
// and the CD-ROM drive's disc roster. Each claims its registers and answers
// like an idle device. A device that lands replaces its part of this file.
#include <cstdint>

extern "C" {
void spu_init(void);
void spu_shadow_set_enabled(int32_t on);

// At most 8 paths; selected is 1-based (0 none).
void cdrom_disc_roster_set(const char* const* paths, int32_t count, int32_t selected);
int32_t cdrom_disc_roster_count(void);
int32_t cdrom_disc_selected(void);
}
