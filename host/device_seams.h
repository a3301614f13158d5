#pragma once
// Devices the session starts that have no emulation yet: the movie decoder,
// the serial port, the CD-ROM controller and the Vulkan renderer. Each answers
// like an idle device; the CD-ROM controller at least opens the image it is
// given, so a disc that cannot be read is caught at start.
#include <cstdint>

extern "C" {
void mdec_init(void);
void sio_init(void);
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

void vk_renderer_set_display_aspect(int32_t numerator, int32_t denominator);
void vk_renderer_set_present_mode(int32_t swap_interval);
// No Vulkan renderer in this build: prints the reason and returns 0.
int32_t vk_renderer_init_context(void* window);
void vk_renderer_shutdown(void);
}
