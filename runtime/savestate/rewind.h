#pragma once
// Rewind: a state image every few frames in a snapshot ring, each with a
// thumbnail; the player opens a panel, steps back through the thumbnails and
// loads one, and play goes on from there without the later snapshots.
// Captures and loads happen at the safe points of running guest code.
#include <cstdint>

struct CPUState;

namespace rewind_config {
constexpr uint32_t INTERVALS[] = {1, 4, 8, 12, 15};
constexpr uint32_t DEPTHS[] = {50, 100, 150, 200};
constexpr uint32_t DEFAULT_INTERVAL = 15;
constexpr uint32_t DEFAULT_FMV_INTERVAL = 4;
constexpr uint32_t DEFAULT_DEPTH = 50;
constexpr int32_t PANEL_WIDTH = 640;
constexpr int32_t PANEL_HEIGHT = 176;
constexpr int32_t MENU_ACTION = 5;  // the host key that opens the in-game menu
}  // namespace rewind_config

extern "C" {

void psx_rewind_set_enabled(int32_t flag);
void psx_rewind_set_interval(int32_t frames);
void psx_rewind_set_depth(int32_t count);
// The settings as decided (environment over the player's values).
uint32_t psx_rewind_interval(void);
uint32_t psx_rewind_fmv_interval(void);
uint32_t psx_rewind_depth(void);

// (Re)creates the ring when rewind is wanted; 0 when it is not (or could not be made).
int32_t psx_rewind_configure(uint32_t bios_checksum, uint32_t entry_pc);
void psx_rewind_shutdown(void);
// Empties the history (disc changes); returns how many snapshots were dropped.
int32_t psx_rewind_discard_history(void);
int32_t psx_rewind_enabled(void);
int32_t psx_rewind_is_open(void);
int32_t psx_rewind_snap_count(void);
int32_t psx_rewind_title_blocked(void);
void psx_rewind_set_title_blocked(int32_t flag);

// Once per VBlank from the host.
void psx_rewind_note_frame(void);
// The safe-point hook; a load done here resumes the guest and does not return.
void psx_rewind_poll(CPUState* cpu, uint32_t hint);

// The panel.
int32_t psx_rewind_toggle(void);
void psx_rewind_move(int32_t delta);
void psx_rewind_accept(void);
void psx_rewind_cancel(void);
void psx_rewind_nav_held(int32_t left, int32_t right, int32_t accept, int32_t cancel, uint32_t now_ms);
int32_t psx_rewind_present_tick(uint32_t now_ms);
float psx_rewind_slide(void);
int32_t psx_rewind_needs_present(float* slide);
int32_t psx_rewind_overlay_image(const uint32_t** pixels, int32_t* width, int32_t* height);
// The kept ticks, oldest first, and the selected index (diagnostics).
int32_t psx_rewind_tick_at(int32_t index, uint32_t* tick);
int32_t psx_rewind_selection(void);

}  // extern "C"

// Internal to rewind: the browser state the panel draws.
namespace rewind_panel {
struct View {
    const uint32_t* ticks;
    const uint32_t* thumbs;  // per snapshot: the tick, then 128 x 96 pixels
    int32_t count;
    int32_t selection;
};
constexpr int32_t THUMB_RECORD_WORDS = 1 + 128 * 96;
// Draws the whole panel into pixels (PANEL_WIDTH x PANEL_HEIGHT).
void draw(uint32_t* pixels, const View& view);
}  // namespace rewind_panel
