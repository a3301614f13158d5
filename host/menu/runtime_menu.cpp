/*
 * Builds the built-in game menu, whose items choose a disc, insert it or resume. The interface
 * model calls back into the cb_ functions, which read and change the selection in s_disc or run
 * the insert and close functions. psx_runtime_menu_init must have created the model before the
 * menu can open, and an open menu can be drawn into a fixed ARGB image for the presenter.
 */
#include "host/menu/runtime_menu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "host/menu/menu_host.h"
#include "host/menu/savestate_menu_image.h"
#include "netplay/netplay.h"
#include "present/disc_tray.h"
#include "ui/runtime/runtime_ui.h"

namespace {

TolvikRuntimeUi* s_ui = nullptr;
// The disc chosen in the menu, counted from 1 once it has opened; it need not be the mounted one.
int32_t s_disc = 0;
char s_mounted[64] = "";
char s_status[128] = "";
bool s_fallback_enabled = true;

TolvikRuntimeUiItem s_items[] = {
    {"media.disc", "Disc", "Selected disc", "Choose a disc, then select Insert disc and resume.", TOLVIK_UI_RANGE, 1, 1,
     1, nullptr, 0, nullptr},
    {"media.insert", "Disc", "Insert disc and resume", "Change the disc while keeping your game running.",
     TOLVIK_UI_ACTION, 0, 0, 0, nullptr, 0, nullptr},
    {"system.resume", "Game", "Resume", "Return to your game without changing discs.", TOLVIK_UI_ACTION, 0, 0, 0,
     nullptr, 0, nullptr},
};

int cb_get(void*, const TolvikRuntimeUiItem*, int* out)
{
    *out = s_disc;
    return 1;
}

int cb_set(void*, const TolvikRuntimeUiItem*, int value, int) { return psx_runtime_menu_select_disc(value); }

int cb_action(void*, const TolvikRuntimeUiItem* item)
{
    // Any action other than the insert closes the menu, which is how Resume works.
    if (item->key && std::strcmp(item->key, "media.insert") == 0)
        psx_runtime_menu_insert();
    else
        psx_runtime_menu_close();
    return 0;
}

// Only keys that start with "media." can be disabled: they need at least one disc and no netplay
// session. Resume stays usable.
int cb_enabled(void*, const TolvikRuntimeUiItem* item)
{
    if (!item->key || std::strncmp(item->key, "media.", 6) != 0) return 1;
    return mh_disc_count() > 0 && !psx_netplay_active() ? 1 : 0;
}

}  // namespace

extern "C" {

TolvikRuntimeUi* psx_runtime_menu_init(void)
{
    // A repeated call replaces the model, so pointers handed out earlier are no longer valid
    // afterwards.
    tolvik_runtime_ui_destroy(s_ui);
    s_ui = nullptr;
    s_disc = 0;
    s_fallback_enabled = true;
    // Keeps the upper limit at 1 or more when there are no discs, so the range is not empty.
    s_items[0].max = std::max(1, mh_disc_count());
    TolvikRuntimeUiDesc d{};
    d.title = "Game menu";
    d.subtitle = s_mounted;
    d.items = s_items;
    d.item_count = std::size(s_items);
    d.get_value = cb_get;
    d.set_value = cb_set;
    d.run_action = cb_action;
    d.is_enabled = cb_enabled;
    d.theme_name = "psx";
    d.accept_hint = "Enter / Cross";
    d.back_hint = "Esc / Circle";
    s_ui = tolvik_runtime_ui_create(&d);
    return s_ui;
}

int psx_runtime_menu_open(void)
{
    if (!s_ui || !s_fallback_enabled || psx_netplay_active()) return 0;
    s_disc = mh_disc_mounted();
    if (s_disc > 0)
        std::snprintf(s_mounted, sizeof s_mounted, "Mounted: Disc %d", s_disc);
    else
        std::snprintf(s_mounted, sizeof s_mounted, "%s",
                      mh_disc_count() > 0 ? "No disc inserted" : "No disc roster configured");
    // Done after the text is built: with nothing mounted the subtitle says so, while the selector
    // still starts at disc 1, inside its range.
    if (s_disc <= 0) s_disc = 1;
    tolvik_runtime_ui_open(s_ui);
    tolvik_runtime_ui_set_status(s_ui, nullptr);
    return 1;
}

void psx_runtime_menu_close(void) { tolvik_runtime_ui_close(s_ui); }
int psx_runtime_menu_is_open(void) { return tolvik_runtime_ui_is_open(s_ui); }

int psx_runtime_menu_input(int code, int repeat)
{
    // The pause loop sends codes 1 to 6, from back to accept; larger ones are ignored.
    if (code > 6) return 0;
    return tolvik_runtime_ui_handle_input(s_ui, code, 1, repeat);
}

int psx_runtime_menu_select_disc(int n)
{
    // Accepts 1 up to the disc count, only while the menu is open and outside netplay; with 3
    // discs, 0 and 4 are refused and s_disc keeps its value.
    if (n <= 0 || !psx_runtime_menu_is_open() || n > mh_disc_count() || psx_netplay_active()) return 0;
    s_disc = n;
    return 1;
}

int psx_runtime_menu_selected_disc(void) { return s_disc; }
TolvikRuntimeUi* psx_runtime_menu_model(void) { return s_ui; }

int psx_runtime_menu_insert(void)
{
    if (!psx_runtime_menu_is_open()) return 0;
    const int r = psx_disc_tray_cycle(s_disc, DISC_TRAY_ORIGIN_MENU);
    // Zero means the change was accepted, so the menu closes and the game resumes. Any other
    // result leaves it open with a message, so the player can choose again.
    if (r == 0) {
        psx_runtime_menu_close();
        return 1;
    }
    // A failed change can leave nothing mounted, so the subtitle is corrected.
    if (mh_disc_mounted() <= 0) std::snprintf(s_mounted, sizeof s_mounted, "No disc inserted");
    std::snprintf(s_status, sizeof s_status, "%s",
                  r == 4 ? "Could not open that disc. Check its image files and try again."
                         : "Disc changes are unavailable in this game mode.");
    tolvik_runtime_ui_set_status(s_ui, s_status);
    return 0;
}

void psx_runtime_menu_set_fallback_enabled(int enabled)
{
    // Turning the fallback off also closes an open menu, and opening is refused until it is turned
    // on again or the menu is initialised anew.
    s_fallback_enabled = enabled != 0;
    if (!s_fallback_enabled) psx_runtime_menu_close();
}

int psx_runtime_menu_overlay_image(uint32_t** pixels, int* width, int* height)
{
    // One static buffer serves all calls: the caller must not free it, and the next successful
    // call overwrites it.
    static uint32_t image[640 * 480];
    if (!pixels || !width || !height || !psx_runtime_menu_is_open()) return 0;
    std::fill(std::begin(image), std::end(image), 0xFF10151Cu);
    // The row pitch is in bytes: 640 pixels of 4 bytes make 2560.
    tolvik_runtime_ui_render_argb8888(s_ui, image, 640, 480, 2560);
    *pixels = image;
    *width = 640;
    *height = 480;
    return 1;
}

int psx_host_menu_overlay_image(uint32_t** pixels, int* width, int* height)
{
    // The game menu wins when both could be shown.
    if (psx_runtime_menu_overlay_image(pixels, width, height)) return 1;
    return psx_savestate_menu_overlay_image(pixels, width, height);
}

}  // extern "C"
