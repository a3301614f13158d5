#pragma once
// Devices the machine starts that have no emulation yet: the movie decoder and
// the CD-ROM controller. Each claims its registers and answers like an idle
// device; the CD-ROM controller at least opens the image it is given, so a
// disc that cannot be read is caught at start. A device that lands replaces
// its part of this file.
#include <cstdint>

extern "C" {
void mdec_init(void);
void spu_shadow_set_enabled(int32_t on);

// image_path null or empty: an empty drive.
void cdrom_init(const char* image_path);
int32_t cdrom_has_disc(void);
void cdrom_set_exception_probe(int32_t (*probe)(void));
// At most 8 paths; selected is 1-based (0 none).
void cdrom_disc_roster_set(const char* const* paths, int32_t count, int32_t selected);
int32_t cdrom_disc_roster_count(void);
int32_t cdrom_disc_selected(void);
void cdrom_set_game_speed(int32_t divisor);
void cdrom_set_instant_rate(int32_t sectors_per_frame);
int32_t cdrom_get_instant_rate(void);
}
