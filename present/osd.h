#pragma once
// On-screen display: a timed message, a status line, two diagnostic lines, a
// volume bar and a REC badge, rendered on demand into 0xAARRGGBB images that
// each presenter composes over its frame. Also holds the host output volume.
#include <cstdint>

namespace platform {
struct Renderer;
}

extern "C" {

void host_osd_push(const char* text, int ms);
// The timed message on screen now, "" when none.
const char* host_osd_message(void);
void host_osd_set_status(const char* text);
void host_osd_set_diagnostics(const char* line1, const char* line2);
void host_osd_show_volume(int pct, int ms);
int host_volume_get(void);
void host_volume_set(int pct);
int host_volume_adjust(int delta);
void host_osd_set_rec(int on);
int host_osd_needs_present(void);
int host_osd_image(uint32_t** pixels, int* w, int* h);
int host_osd_volume_image(uint32_t** pixels, int* w, int* h);
int host_osd_rec_image(uint32_t** pixels, int* w, int* h);
void host_osd_present_done(void);
// The full-picture menu image of an open host menu; 0 while none is open.
int host_osd_menu_image(uint32_t** pixels, int* w, int* h);
// The rewind panel's rows that have slid in so far, its top row first: the
// presenters draw them against the bottom edge, centred; 0 while it is away.
int host_osd_rewind_image(uint32_t** pixels, int* w, int* h);

}  // extern "C"

// The menus install where their image comes from and whether it wants presents.
void host_osd_set_menu_image_source(int (*image)(uint32_t**, int*, int*), int (*needs_present)(void));

// Composes every OSD image into the software path's renderer.
void host_osd_draw_sdl(platform::Renderer* renderer);

// Replaces the millisecond clock the OSD times against (null restores it), and
// clears every message, line, bar and badge (tests).
void host_osd_set_clock(uint32_t (*now_ms)(void));
void host_osd_reset(void);

namespace host_osd {
constexpr int kCell = 16;          // each 8x8 glyph drawn at twice its size
constexpr int kMaxColumns = 38;
constexpr int kMaxWidth = 616;
constexpr int kMaxHeight = 64;
constexpr uint32_t kBackground = 0xFF202020u;
constexpr uint32_t kText = 0xFFFFFFFFu;
constexpr uint32_t kBarFrame = 0xFFE0E0E0u;
constexpr uint32_t kRecRed = 0xFFE8262Au;
constexpr int kBarW = 32, kBarH = 240;
constexpr int kRecW = 72, kRecH = 16;
}  // namespace host_osd
