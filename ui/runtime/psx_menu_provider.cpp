/*
 * Connects the runtime menu model to the console host and puts it on screen. Attaching builds a
 * model from the standard rows plus g_extra, and the cb_ callbacks turn its reads, changes and
 * actions into calls on the host's function table. Input events become menu codes in sdl_event,
 * while draw renders the open model in a private ImGui context. The state sits in file-level
 * globals behind one non-recursive mutex, so a function that takes the lock must not be called
 * with it held. Changes that need a restart collect in g_restart and lead to one exit request when
 * the menu closes.
 */
#include "ui/runtime/psx_menu_provider.h"

#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform_input.h"
#include "present/video_settings.h"
#include "ui/runtime/runtime_ui_standard.h"

namespace {

namespace key {
constexpr int32_t kReturn = 13, kEscape = 27, kBackspace = 8, kSpace = 32, kL = 108;
constexpr int32_t kF10 = 0x40000043, kRight = 0x4000004F, kLeft = 0x40000050, kDown = 0x40000051,
                  kUp = 0x40000052, kKeypadEnter = 0x40000058;
constexpr uint16_t kCtrl = 0x00C0;
}  // namespace key

namespace pad = platform::pad_button;

// Lies above the three low bits that video_apply may report, so both kinds of restart reason fit
// in g_restart without overwriting each other.
constexpr uint32_t kRestartRequested = 1u << 16;
constexpr const char* kQuickRestart = "Applies with a quick restart when you close the menu";

TolvikRuntimeUi* g_ui = nullptr;
// Borrowed from the caller of p_attach and not copied, so the host table must stay alive until
// p_detach clears this pointer.
const PsxMenuHost* g_host = nullptr;
char g_subtitle[96] = "";
PsxHostVideoSettings g_video{};
uint32_t g_restart = 0;
// True only while the host has granted a pause to this menu. It keeps the menu from releasing a
// pause it does not hold.
bool g_paused = false;
char g_status[160] = "";
bool g_restart_armed = false;
bool g_pause_in_menu = true;
// One-based number of the disc picked in the menu. Changing it mounts nothing until the insert
// action runs.
int32_t g_disc = 1;
float g_display_scale = 1.0f;
void* g_window = nullptr;
uint32_t g_pad_held = 0;
ImGuiContext* g_ctx = nullptr;
bool g_gl_ready = false;
uint64_t g_last_ns = 0;

const char* const kPortChoices[] = {"Port 1", "Port 2"};
const char* const kIresChoices[] = {"1x (Native)", "2x", "3x", "4x", "5x", "6x", "8x"};
const char* const kAaChoices[] = {"Off", "FXAA", "FXAA (high quality)"};
const char* const kSmoothChoices[] = {"Game default", "Smooth", "Sharp"};
const char* const kTextureChoices[] = {"Game default", "Nearest", "Bilinear", "xBR"};
const char* const kDitherChoices[] = {"Off (true colour)", "Console", "Fine"};

// The order matters: p_attach patches entries 1 and 4 by index, and offers just the first three
// rows when the host has no session calls. A new row therefore belongs after those, and a row
// backed by the session also needs its key in kSessionKeys.
TolvikRuntimeUiItem g_extra[] = {
    {"graphics.render_thread", "Graphics", "Render thread", "Use a second CPU thread; restarts when this menu closes.",
     TOLVIK_UI_TOGGLE, 0, 1, 1, nullptr, 0, nullptr},
    {"media.disc", "Disc", "Selected disc", "Choose a disc, then Insert disc and resume.", TOLVIK_UI_RANGE, 1, 1, 1,
     nullptr, 0, nullptr},
    {"media.insert", "Disc", "Insert disc and resume", "Change the disc while the game keeps running.",
     TOLVIK_UI_ACTION, 0, 0, 0, nullptr, 0, nullptr},
    {"media.reinsert", "Disc", "Reinsert current disc", "Open and close the lid with the same disc.",
     TOLVIK_UI_ACTION, 0, 0, 0, nullptr, 0, nullptr},
    {"input.controller_port", "Input", "Controller 1 port",
     "Move controller 1 to console port 2 or back, as if the plug were moved. Some games ask for it.",
     TOLVIK_UI_CHOICE, 0, 1, 0, nullptr, 0, nullptr},
    {"system.restart_game", "System", "Restart game",
     "Reset the console: the game starts again from its boot screen. Unsaved progress is lost.", TOLVIK_UI_ACTION, 0,
     0, 0, nullptr, 0, nullptr},
    {"graphics.internal_resolution", "Graphics", "Internal resolution",
     "Render the 3D picture at a higher scale. Higher is sharper and uses more GPU.", TOLVIK_UI_CHOICE, 0, 6, 0,
     kIresChoices, 7, nullptr},
    {"graphics.pgxp", "Graphics", "PGXP precision",
     "Steadier 3D: polygons stop wobbling and textures stop warping. Applies with a quick restart.",
     TOLVIK_UI_TOGGLE, 0, 1, 0, nullptr, 0, nullptr},
    {"graphics.antialiasing", "Graphics", "Antialiasing", "Smooth jagged edges of the finished picture.",
     TOLVIK_UI_CHOICE, 0, 2, 0, kAaChoices, 3, nullptr},
    {"graphics.crt_filter", "Graphics", "CRT filter",
     "A period TV look (colour and scanlines). Applies with a quick restart.", TOLVIK_UI_TOGGLE, 0, 1, 0, nullptr, 0,
     nullptr},
    {"display.scanlines", "Display", "Scanlines", "Dark gaps between display lines, like a CRT. Uses the CRT filter.",
     TOLVIK_UI_TOGGLE, 0, 1, 0, nullptr, 0, nullptr},
    {"display.smoothing", "Display", "Smoothing",
     "How the picture is scaled to the window: Smooth blends pixels, Sharp keeps hard edges.", TOLVIK_UI_CHOICE, 0, 2,
     0, kSmoothChoices, 3, nullptr},
    {"display.texture_filtering", "Display", "Texture filtering",
     "Nearest is the console's look; Bilinear softens; xBR rounds pixel-art edges.", TOLVIK_UI_CHOICE, 0, 3, 0,
     kTextureChoices, 4, nullptr},
    {"display.dithering", "Display", "Dithering",
     "The console's dither pattern. Off shows true colour; Fine dithers at the internal resolution.",
     TOLVIK_UI_CHOICE, 0, 2, 0, kDitherChoices, 3, nullptr},
    {"display.vsync", "Display", "Vsync", "Wait for the display: no tearing. Off lowers latency. Applies with a quick restart.",
     TOLVIK_UI_TOGGLE, 0, 1, 0, nullptr, 0, nullptr},
};

// The position of a key is the id passed to the host's session calls, for example 7 for
// "graphics.pgxp". Slot 0 stays null so that id 0 can mean "not a session row". cb_action uses ids
// 4 and 5 as literals, so reordering this table would break reinsert and restart.
const char* const kSessionKeys[] = {nullptr,
                                    "display.window_scale",
                                    "audio.volume",
                                    "input.controller_port",
                                    "media.reinsert",
                                    "system.restart_game",
                                    "graphics.internal_resolution",
                                    "graphics.pgxp",
                                    "graphics.crt_filter",
                                    "graphics.antialiasing",
                                    "display.scanlines",
                                    "display.smoothing",
                                    "display.texture_filtering",
                                    "display.vsync",
                                    "display.dithering"};

bool is(const TolvikRuntimeUiItem* it, const char* k) { return it && it->key && std::strcmp(it->key, k) == 0; }

int session_of(const TolvikRuntimeUiItem* it)
{
    // The bound 14 is the last index of kSessionKeys and has to grow together with the table.
    for (int id = 1; id <= 14; ++id)
        if (is(it, kSessionKeys[id])) return id;
    return 0;
}

// Requires the three session functions together, so callers that pass this test can use any of
// them without a further null check.
bool has_session() { return g_host && g_host->session_get && g_host->session_set && g_host->session_enabled; }
int disc_count() { return g_host && g_host->disc_count ? g_host->disc_count() : 0; }
bool netplay() { return g_host && g_host->netplay_active && g_host->netplay_active(); }

// Formats into the static g_status, cutting the text at 159 characters, and hands it to the model.
// Setting a status there also cancels a confirmation the model was waiting for.
void status(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_status, sizeof g_status, fmt, ap);
    va_end(ap);
    tolvik_runtime_ui_set_status(g_ui, g_status);
}

// The kinds sent from this code are 0 for quit, 1 for return to launcher and 2 for restart. A host
// without the callback ignores the request.
void request_exit(int kind)
{
    if (g_host && g_host->request_exit) g_host->request_exit(kind);
}

// Returning 0 means the value cannot be read; the model then shows "?" for the row and refuses to
// adjust it.
int cb_get(void*, const TolvikRuntimeUiItem* it, int* out)
{
    if (const int id = session_of(it)) return has_session() ? g_host->session_get(id, out) : 0;
    if (is(it, "display.fullscreen")) *out = g_video.fullscreen;
    else if (is(it, "graphics.render_thread")) *out = g_video.render_thread;
    else if (is(it, "system.pause_in_menu")) *out = g_pause_in_menu ? 1 : 0;
    else if (is(it, "media.disc")) *out = g_disc;
    else return 0;
    return 1;
}

// Called by the model with the new value. A nonzero result counts as accepted and makes the model
// run its change handling, while 0 leaves the status set here on screen.
int cb_set(void*, const TolvikRuntimeUiItem* it, int value, int)
{
    if (const int id = session_of(it)) {
        if (!g_host) return 0;
        const int r = has_session() ? g_host->session_set(id, value) : 0;
        if (r) {
            // Result 2 means the change was taken but needs a restart. The bit stays set until the
            // menu closes, when cb_visibility turns it into a request.
            if (r == 2) {
                g_restart |= kRestartRequested;
                status("%s", kQuickRestart);
            }
            return 1;
        }
        if (netplay()) status("Unavailable online");
        else status("Not saved: unavailable for this game");
        return 0;
    }
    if (is(it, "display.fullscreen") || is(it, "graphics.render_thread")) {
        if (is(it, "display.fullscreen"))
            g_video.fullscreen = value;
        else
            g_video.render_thread = value ? 1 : 0;
        if (g_host && g_host->video_apply) {
            const int r = g_host->video_apply(&g_video);
            if (r < 0) {
                status("Applies after the match");
            } else {
                // The low bits are replaced, not added, because the host judges the whole video
                // state afresh on each call. With g_restart at 0x10001 and r at 0 the result is
                // 0x10000: the video reason is gone, but the session's reason remains.
                g_restart = uint32_t(r & 7) | (g_restart & kRestartRequested);
                if (g_restart) status("%s", kQuickRestart);
            }
        }
        return 1;
    }
    if (is(it, "system.pause_in_menu")) {
        g_pause_in_menu = value != 0;
        // The option takes effect at once when the menu is open, not just at the next opening.
        // Comparing the wish with g_paused avoids a second pause or an unmatched release.
        const bool wanted = g_pause_in_menu && tolvik_runtime_ui_is_open(g_ui);
        if (g_host && g_host->set_paused) {
            if (wanted && !g_paused) {
                g_paused = g_host->set_paused(1) != 0;
            } else if (!wanted && g_paused) {
                g_host->set_paused(0);
                g_paused = false;
            }
        }
        return 1;
    }
    if (is(it, "media.disc")) {
        // With no discs the count is 0, so no value passes this check and g_disc keeps its earlier
        // number.
        if (value < 1 || value > disc_count()) return 0;
        g_disc = value;
        return 1;
    }
    return 0;
}

// Returns 0 on every path, because a nonzero result would make the model write "Done" over the
// status texts set here.
int cb_action(void*, const TolvikRuntimeUiItem* it)
{
    if (!g_host) return 0;
    // Running some other action in between cancels the first press on restart, so the two presses
    // must follow each other as actions.
    if (!is(it, "system.restart_game")) g_restart_armed = false;
    if (is(it, "system.restart_game")) {
        if (!has_session() || !g_host->session_enabled(5)) {
            status("Restart is unavailable online.");
            return 0;
        }
        if (!g_restart_armed) {
            g_restart_armed = true;
            status("Press again to restart the game. Unsaved progress is lost.");
            return 0;
        }
        g_restart_armed = false;
        // Must be cleared before the close: closing runs cb_visibility, which would send its own
        // restart request for a nonzero g_restart, and the host would then get two.
        g_restart = 0;
        tolvik_runtime_ui_close(g_ui);
        g_host->session_set(5, 1);
        request_exit(2);
    } else if (is(it, "system.resume")) {
        tolvik_runtime_ui_close(g_ui);
    } else if (is(it, "system.return_to_launcher")) {
        tolvik_runtime_ui_close(g_ui);
        request_exit(1);
    } else if (is(it, "system.quit")) {
        tolvik_runtime_ui_close(g_ui);
        request_exit(0);
    } else if (is(it, "media.reinsert")) {
        // Id 4 is "media.reinsert" in kSessionKeys; the menu closes only if the host accepts.
        if (has_session() && g_host->session_set(4, 1))
            tolvik_runtime_ui_close(g_ui);
        else
            status("Disc changes are unavailable in this game mode.");
    } else if (is(it, "media.insert")) {
        const int count = disc_count();
        // The host is asked for a path only for a number inside 1..count. A null or empty path
        // then counts as no valid disc.
        const char* path = g_host->disc_path && g_disc >= 1 && g_disc <= count ? g_host->disc_path(g_disc) : nullptr;
        if (!netplay() && path && *path && g_host->disc_insert) {
            // Result 0 means inserted and lets the game resume by closing the menu. Result 3 is
            // the host's answer for a mode that forbids disc changes, and other values get the
            // general failure text.
            const int r = g_host->disc_insert(g_disc);
            if (r == 0)
                tolvik_runtime_ui_close(g_ui);
            else if (r == 3)
                status("Disc changes are unavailable in this game mode.");
            else
                status("That disc could not be inserted.");
        } else {
            status(count ? "No valid disc is selected, or disc changes are unavailable."
                         : "No disc roster is configured for this game.");
        }
    }
    return 0;
}

// Session rows need both the session calls and the host's consent for that id. The disc rows also
// depend on a roster and on netplay being off; other rows default to enabled.
int cb_enabled(void*, const TolvikRuntimeUiItem* it)
{
    if (const int id = session_of(it)) return has_session() && g_host->session_enabled(id) ? 1 : 0;
    if (is(it, "media.disc")) return g_host && disc_count() > 0 && !netplay() ? 1 : 0;
    if (is(it, "media.insert")) return g_host && disc_count() > 0 && !netplay() && g_host->disc_insert ? 1 : 0;
    return 1;
}

// Runs from inside the model's open, close and destroy paths, with the lock already held by the
// outer entry point. It must therefore use the tolvik_runtime_ui_ calls directly and not the
// locking functions.
void cb_visibility(void*, int open)
{
    if (!g_host) return;
    if (open) {
        // Opening the model keeps the section highlighted last time. Entering section 0 and
        // leaving it again moves the highlight to the first section and ends on the section list.
        tolvik_runtime_ui_enter_section(g_ui, 0);
        tolvik_runtime_ui_leave_section(g_ui);
        // Fetches the host's present settings, because a later change sends the whole struct back
        // and would otherwise carry old values for the untouched fields.
        if (g_host->video_get) g_host->video_get(&g_video);
        g_restart = 0;
        g_restart_armed = false;
        const int m = g_host->disc_mounted ? g_host->disc_mounted() : 0;
        // Keeps the selector at 1 or higher when nothing is mounted: 0 and 1 both give 1, and 3
        // gives 3.
        g_disc = m >= 2 ? m : 1;
        if (disc_count() > 0)
            std::snprintf(g_subtitle, sizeof g_subtitle, "Mounted: Disc %d", m);
        else
            std::snprintf(g_subtitle, sizeof g_subtitle, "No disc roster configured");
        if (g_pause_in_menu && g_host->set_paused) {
            // The host may refuse to pause, and then returns 0. Storing its answer means closing
            // will not release a pause that was not given.
            g_paused = g_host->set_paused(1) != 0;
            if (!g_paused) status("Online: the game keeps running");
        }
        return;
    }
    if (g_paused && g_host->set_paused) g_host->set_paused(0);
    g_paused = false;
    // Waiting until the close lets several settings change for the price of one restart. The pause
    // is released first, so the host is running again when the request arrives.
    if (g_restart) {
        g_restart = 0;
        request_exit(2);
    }
}

// Returns 0 for a missing host or a version other than 1, before touching any state. Attaching
// again replaces the earlier model, so repeated calls do not leak it.
int p_attach(void*, void* window, void*, const PsxMenuHost* host)
{
    std::lock_guard<std::mutex> hold(tui_psx::lock());
    if (!host || host->version != 1) return 0;
    tui_psx::set_window(window);
    g_host = host;
    if (g_ui) {
        tolvik_runtime_ui_destroy(g_ui);
        g_ui = nullptr;
    }
    const int count = disc_count();
    // Entry 1 is the disc selector. Its upper limit stays at least 1 so that the range 1..max is
    // not empty without a roster.
    g_extra[1].max = count >= 2 ? count : 1;
    // Entry 4 is the controller port row, whose table entry has no choice names of its own.
    g_extra[4].choices = kPortChoices;
    g_extra[4].choice_count = 2;
    const bool session = has_session();
    TolvikRuntimeUiStandard st{};
    st.base.title = "Game menu";
    st.base.subtitle = g_subtitle;
    st.base.get_value = cb_get;
    st.base.set_value = cb_set;
    st.base.run_action = cb_action;
    st.base.is_enabled = cb_enabled;
    st.base.on_visibility = cb_visibility;
    st.base.theme_name = "psx";
    st.base.accept_hint = "Enter / Cross";
    st.base.back_hint = "Esc / Circle";
    st.flags = tolvik_std::FULLSCREEN | tolvik_std::RESUME | tolvik_std::PAUSE_IN_MENU |
               tolvik_std::RETURN_TO_LAUNCHER | tolvik_std::QUIT;
    // Window scale and volume are session ids 1 and 2, so they are offered only when the host can
    // serve them.
    if (session) st.flags |= tolvik_std::WINDOW_SCALE | tolvik_std::VOLUME;
    st.window_scale_max = 4;
    st.extra_items = g_extra;
    // The first three rows (render thread, disc selector and insert) work without session ids; the
    // rest of g_extra would be dead rows without the session calls.
    st.extra_count = session ? std::size(g_extra) : 3;
    g_ui = tolvik_runtime_ui_create_standard(&st);
    if (!g_ui) {
        g_host = nullptr;
        return 0;
    }
    return 1;
}

// Takes no lock itself, since sdl_event does and a second lock on the same thread would deadlock.
// p_draw follows the same rule.
int p_event(void*, const void* event) { return tui_psx::sdl_event(static_cast<const platform::InputEvent*>(event)); }

int p_is_open(void*)
{
    std::lock_guard<std::mutex> hold(tui_psx::lock());
    return tolvik_runtime_ui_is_open(g_ui);
}

void p_set_open(void*, int open)
{
    std::lock_guard<std::mutex> hold(tui_psx::lock());
    if (!g_ui) return;
    if (open)
        tolvik_runtime_ui_open(g_ui);
    else
        tolvik_runtime_ui_close(g_ui);
}

void p_draw(void*, int width, int height) { tui_psx::draw(width, height); }

void p_detach(void*)
{
    // Comes before the lock because release_gl takes the same mutex. The host's OpenGL context
    // must be current here, as the backend deletes its GL objects.
    tui_psx::release_gl();
    std::lock_guard<std::mutex> hold(tui_psx::lock());
    // Closes while g_host is still set, so that cb_visibility can release the pause and pass on a
    // pending restart. Clearing g_host first would leave the game paused.
    tolvik_runtime_ui_close(g_ui);
    tolvik_runtime_ui_destroy(g_ui);
    g_ui = nullptr;
    g_host = nullptr;
}

const PsxMenuProvider g_provider = {1, "tolvik-ui", nullptr, p_attach, p_event, p_is_open,
                                    p_set_open, p_draw, p_detach, nullptr};

}  // namespace

namespace tui_psx {

std::mutex& lock()
{
    // A function-local static is constructed on first use, even with several threads arriving
    // together, so no start-up order between files matters.
    static std::mutex m;
    return m;
}

// Takes no lock. Attach and detach replace the model, so the caller should hold the lock for as
// long as it uses the pointer.
TolvikRuntimeUi* model() { return g_ui; }

void input(int code)
{
    if (!g_ui) return;
    // The menu code toggles: it closes an open menu and opens a closed one. Other codes go on as a
    // fresh press without repeat.
    if (code == TOLVIK_UI_IN_MENU) {
        if (tolvik_runtime_ui_is_open(g_ui))
            tolvik_runtime_ui_close(g_ui);
        else
            tolvik_runtime_ui_open(g_ui);
        return;
    }
    tolvik_runtime_ui_handle_input(g_ui, code, 1, 0);
}

void set_window(void* window)
{
    g_window = window;
    // The platform layer reports no display content scale; 1.0 stands for it.
    g_display_scale = 1.0f;
}

// Returns 1 for an event the menu takes and 0 for one it leaves alone. The gamepad chord and the
// hot keys are checked before the open test, since they must also work on a closed menu.
int sdl_event(const platform::InputEvent* e)
{
    namespace et = platform::event_type;
    if (!e) return 0;
    std::lock_guard<std::mutex> hold(lock());
    if (!g_ui) return 0;
    const bool open = tolvik_runtime_ui_is_open(g_ui);
    if (e->type == et::kGamepadButtonDown || e->type == et::kGamepadButtonUp) {
        const uint32_t before = g_pad_held;
        // A button number outside 0..31 gives an empty mask, because shifting by such an amount is
        // undefined.
        const uint32_t bit = e->button >= 0 && e->button < 32 ? 1u << e->button : 0;
        const bool down = e->type == et::kGamepadButtonDown;
        g_pad_held = down ? g_pad_held | bit : g_pad_held & ~bit;
        const uint32_t chord = 1u << pad::kBack | 1u << pad::kLeftStick;
        // Fires only on the press that completes the pair. With Back held and the left stick
        // pressed, before lacks the chord and the menu toggles; a third button pressed afterwards
        // finds it already complete and does not toggle again.
        if (down && (g_pad_held & chord) == chord && (before & chord) != chord) {
            input(TOLVIK_UI_IN_MENU);
            return 1;
        }
        if (!open) return 0;
        if (down) {
            int code = -1;
            switch (e->button) {
            case pad::kSouth: code = TOLVIK_UI_IN_ACCEPT; break;
            case pad::kEast: code = TOLVIK_UI_IN_BACK; break;
            case pad::kUp: code = TOLVIK_UI_IN_UP; break;
            case pad::kDown: code = TOLVIK_UI_IN_DOWN; break;
            case pad::kLeft: code = TOLVIK_UI_IN_LEFT; break;
            case pad::kRight: code = TOLVIK_UI_IN_RIGHT; break;
            default: break;
            }
            if (code >= 0) tolvik_runtime_ui_handle_input(g_ui, code, 1, 0);
        }
        return 1;
    }
    if (e->type == et::kKeyDown) {
        // kCtrl covers two modifier bits, and either of them is enough.
        const bool ctrl = e->mods & key::kCtrl;
        // Ignoring repeats keeps a held hot key from opening and closing the menu over and over.
        if (!e->repeat && (e->key == key::kF10 || (e->key == key::kL && ctrl))) {
            input(TOLVIK_UI_IN_MENU);
            return 1;
        }
        if (!open) return 0;
        int code = -1;
        switch (e->key) {
        case key::kRight: code = TOLVIK_UI_IN_RIGHT; break;
        case key::kLeft: code = TOLVIK_UI_IN_LEFT; break;
        case key::kDown: code = TOLVIK_UI_IN_DOWN; break;
        case key::kUp: code = TOLVIK_UI_IN_UP; break;
        case key::kReturn:
        case key::kKeypadEnter:
        case key::kSpace: code = TOLVIK_UI_IN_ACCEPT; break;
        case key::kBackspace:
        case key::kEscape: code = TOLVIK_UI_IN_BACK; break;
        default: break;
        }
        // The repeat flag is passed on so that the model can let a held arrow move a range while
        // ignoring repeats on toggles and actions.
        if (code >= 0) tolvik_runtime_ui_handle_input(g_ui, code, 1, e->repeat ? 1 : 0);
        return 1;
    }
    if (!open) return 0;
    switch (e->type) {
    case et::kKeyUp:
    case et::kMouseButtonDown:
    case et::kMouseButtonUp:
    case et::kMouseWheel: return 1;
    default: return 0;
    }
}

// Picks a factor k between logical menu units and pixels. At 1920x1080 with scale 1, the 1280x720
// fit gives 1.5 and the 640x480 limit gives 2.25, so k is 1.5 and the layout is 1280x720. At
// 320x240 the limit wins with 0.5, which keeps the layout at 640x480.
int configure_menu_display(int w, int h, float scale)
{
    const float s = scale > 0 && std::isfinite(scale) ? scale : 1.0f;
    const float k = std::max(0.1f, std::min(std::min(w / 640.0f, h / 480.0f),
                                            std::max(std::min(w / 1280.0f, h / 720.0f), s)));
    ImGuiIO& io = ImGui::GetIO();
    // Read before the field is overwritten below; afterwards the old factor would be lost and a
    // change could not be seen.
    const float previous = io.DisplayFramebufferScale.x;
    io.DisplaySize = ImVec2(float(w) / k, float(h) / k);
    io.DisplayFramebufferScale = ImVec2(k, k);
    // A new context already has scale 1, so the font count is tested too. Without it, a first call
    // with k at 1 would skip building the font.
    if (io.Fonts->Fonts.Size > 0 && std::fabs(previous - k) <= 0.001f) return 0;
    io.Fonts->Clear();
    ImFontConfig cfg;
    cfg.SizePixels = 18.0f * k;
    ImFont* font = io.Fonts->AddFontDefault(&cfg);
    // Dear ImGui 1.86 has no rasterizer density: the font is rasterised at k times its size and drawn scaled back.
    if (font) font->Scale = 1.0f / k;
    io.Fonts->Build();
    return 1;
}

void draw(int width, int height)
{
    std::lock_guard<std::mutex> hold(lock());
    if (!g_ui || !tolvik_runtime_ui_is_open(g_ui) || width <= 0 || height <= 0) return;
    // The host may have an ImGui context of its own. It is put back on each exit after this point,
    // so drawing the menu does not disturb it.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    if (!g_ctx) {
        g_ctx = ImGui::CreateContext();
        ImGui::SetCurrentContext(g_ctx);
        // Stops ImGui from writing its window layout to an ini file. GetIO acts on the current
        // context, so g_ctx has to be made current first.
        ImGui::GetIO().IniFilename = nullptr;
    }
    ImGui::SetCurrentContext(g_ctx);
    // The backend is set up on the first visible frame. If that fails the flag stays false, and
    // the next draw tries again.
    if (!g_gl_ready) {
        // The game's contexts are 3.3 core; the backend's own default targets older ones.
        if (!ImGui_ImplOpenGL3_Init("#version 330")) {
            ImGui::SetCurrentContext(previous);
            return;
        }
        g_gl_ready = true;
    }
    if (configure_menu_display(width, height, g_display_scale)) ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGuiIO& io = ImGui::GetIO();
    // This position is ImGui's way of saying there is no mouse, since the menu is driven by keys
    // and buttons.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    const uint64_t now = platform::ticks_ns();
    // ImGui needs a positive time step. The first frame, or a clock that has not advanced, uses
    // 1/60 second; a gap of 16,000,000 ns gives 0.016.
    io.DeltaTime = g_last_ns && now > g_last_ns ? float(double(now - g_last_ns) / 1e9) : 1.0f / 60.0f;
    g_last_ns = now;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    tolvik_runtime_ui_render_imgui(g_ui);
    ImGui::Render();
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    ImGui::SetCurrentContext(previous);
}

void release_gl()
{
    std::lock_guard<std::mutex> hold(lock());
    if (!g_ctx) return;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    // The backend keeps its data in the current ImGui context, so g_ctx must be current for the
    // shutdown, and the shutdown must come before the context is destroyed.
    ImGui::SetCurrentContext(g_ctx);
    if (g_gl_ready) ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext(g_ctx);
    // If the menu's own context was current on entry, restoring it would leave a dangling pointer,
    // so null is set in that case.
    ImGui::SetCurrentContext(previous == g_ctx ? nullptr : previous);
    g_ctx = nullptr;
    g_gl_ready = false;
    g_last_ns = 0;
}

}  // namespace tui_psx

extern "C" {

const PsxMenuProvider* tolvik_ui_psx_menu_provider(void) { return &g_provider; }

int tolvik_ui_psx_menu_status(const char* text)
{
    std::lock_guard<std::mutex> hold(tui_psx::lock());
    if (!g_ui || !tolvik_runtime_ui_is_open(g_ui)) return 0;
    // Passing the text as an argument to "%s" keeps percent signs in it from being read as format
    // codes.
    status("%s", text ? text : "");
    return 1;
}

void tolvik_ui_psx_menu_input(int code)
{
    std::lock_guard<std::mutex> hold(tui_psx::lock());
    tui_psx::input(code);
}

}  // extern "C"
