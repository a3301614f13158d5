/*
 * Links an in-game menu to the running game. The menu calls the mh_ functions through g_menu_host;
 * they check a request and post it to an atomic or to a slot under g_ovl_mu, and
 * host_pause_service later takes each post once and carries it out. That service refreshes the
 * video snapshot the getters read, at its start and again after applying the posts. Nothing is
 * serviced until tolvik_overlay_setup has attached a provider, and tolvik_overlay_teardown undoes
 * that. A posted exit is handled last, after the other requests of the same pass.
 */
#include "host/menu/menu_host.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "host/menu/menu_keys.h"
#include "host/menu/menu_pause.h"
#include "host/menu/runtime_menu.h"
#include "host/menu/savestate_menu.h"
#include "host/session_shutdown.h"
#include "config/user_settings.h"
#include "launcher/launcher_records.h"
#include "mods/mod_live_options.h"
#include "launcher/runtime_paths.h"
#include "netplay/netplay.h"
#include "platform/platform_input.h"
#include "platform/platform_video.h"
#include "platform/platform_window.h"
#include "present/disc_tray.h"
#include "present/osd.h"
#include "present/present_config.h"
#include "present/quit.h"
#include "present/run_mode.h"
#include "present/video_settings.h"
#include "present/video_state.h"
#include "present/window.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/keybinds.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/savestate/rewind.h"
#include "ui/runtime/psx_menu_provider.h"

namespace {

// Guards the video snapshots, the netplay copy, the posted video and launcher records and the mod
// queue. It is not recursive, so a function must release it before calling another one here that
// locks it, such as mh_restart_bits or mh_mod_set.
std::mutex g_ovl_mu;
const PsxMenuProvider* g_ovl = nullptr;
bool g_ovl_on = false;
// What the menu asked for; host_pause_service turns it into a real pause, and then only while the
// menu is open.
std::atomic<int> g_ovl_pause_wanted{0};
// True while one psx_host_pause_push from here is outstanding, so that every pop matches a push.
bool g_ovl_pause_held = false;
// Current is the latest snapshot, boot the first one taken and kept as the base for restart
// checks, post the last settings the menu sent.
PsxHostVideoSettings g_ovl_video_current{}, g_ovl_video_boot{}, g_ovl_video_post{};
bool g_ovl_video_boot_valid = false;
bool g_ovl_netplay = false;
bool g_ovl_video_pending = false;
// 0 is no request, 1 quit, 2 back to the launcher, 3 relaunch into the game: the kind given to
// mh_request_exit plus one.
std::atomic<int> g_ovl_exit{0};
// Disc number counted from 1, so 0 can mean no request.
std::atomic<int> g_ovl_disc_req{0};
// The empty mark of each request is a value its setter refuses: scales start at 1, so 0 works
// here, while volume and port accept 0 and need -1.
std::atomic<int> g_ovl_sess_scale{0};
std::atomic<int> g_ovl_sess_volume{-1};
std::atomic<int> g_ovl_sess_port{-1};
std::atomic<int> g_ovl_sess_reinsert{0};
// Starts nothing by itself: the flag is handed to g_menu_relaunch when a relaunch is requested.
std::atomic<int> g_ovl_restart_cold{0};
std::atomic<int> g_ovl_sess_aa{-1}, g_ovl_sess_dither{-1}, g_ovl_sess_vsync{-1};
std::atomic<int> g_ovl_reload_binds{0};
TolvikLauncherCSettings g_ovl_ls_post{};
bool g_ovl_ls_pending = false;

// The host-owned part of a launcher settings record over the snapshot v.
void launcher_settings_onto(const TolvikLauncherCSettings& ls, PsxHostVideoSettings& v)
{
    // The launcher record knows just off and on, so "on" keeps a nonzero mode already in use: 2
    // stays 2, while 0 becomes 1.
    v.fullscreen = ls.fullscreen == 0 ? 0 : v.fullscreen != 0 ? v.fullscreen : 1;
    v.frame_generation = ls.frame_generation != 0;
    v.renderer = ls.renderer;
    v.render_thread = ls.render_thread != 0;
    v.present_thread = ls.present_thread != 0;
}

// One mod change posted by the menu; an empty option enables or disables the feature.
struct OvlModSet {
    // Owned copies, so the strings the menu passed need not outlive its call. With an empty
    // option, the value "true" enables and anything else disables.
    std::string package, feature, option, value;
};
// Kept in posting order, because enabling a feature has to come before setting its option.
std::vector<OvlModSet> g_ovl_mod_posts;

// The look settings backed by a mod feature: an option's choices, or (no
// option) the feature itself on or off.
struct OvlLookRow {
    // The session setting id, also used as the index into g_ovl_look_posted.
    int id;
    const char* package;
    const char* feature;
    const char* option;
    // Null for rows without an option, whose value is simply 0 or 1.
    const char* const* choices;
    // Number of accepted values: mh_session_set takes 0 to count - 1 and relies on this to stay
    // inside choices.
    int count;
};
// The position is the setting's value, so the order matters: value 3 is "4x" and value 6 is "8x",
// as there is no "7x".
const char* const kOvlIres[] = {"1x", "2x", "3x", "4x", "5x", "6x", "8x"};
const char* const kOvlOnOff[] = {"off", "on"};
const char* const kOvlSmooth[] = {"default", "smooth", "sharp"};
const char* const kOvlTexture[] = {"default", "nearest", "bilinear", "xbr"};

// Gives null for an id without a row. mh_session_get and mh_session_set dereference the result
// unchecked, so their case labels must match this table.
const OvlLookRow* ovl_look_row(int id)
{
    static const OvlLookRow rows[] = {
        {6, "psx.enhancement.internal-resolution", "internal-resolution", "resolution", kOvlIres, 7},
        {7, "psx.enhancement.pgxp", "pgxp", nullptr, nullptr, 2},
        {8, "psx.enhancement.crt-filter", "crt-filter", nullptr, nullptr, 2},
        {10, "psx.enhancement.crt-filter", "crt-filter", "scanlines", kOvlOnOff, 2},
        {11, "psx.enhancement.image-filtering", "image-filtering", "smoothing", kOvlSmooth, 3},
        {12, "psx.enhancement.image-filtering", "image-filtering", "texture_filtering", kOvlTexture, 4},
    };
    for (const OvlLookRow& row : rows)
        if (row.id == id) return &row;
    return nullptr;
}

// The vsync setting this run was configured with, reduced to 0 or 1; a different choice waits for
// the next start.
int vsync_baseline() { return present::config().vsync != 0 ? 1 : 0; }

// What the mod runtime holds for a look row, as a choice index.
int look_row_value(const OvlLookRow& row)
{
    // An unselected feature reads as 0 whatever its option holds, and so does a stored text that
    // is not among the choices. With "4x" stored for resolution the result is 3.
    const bool selected = psx_mod_feature_selected(row.package, row.feature) != 0;
    if (!row.option || !selected) return selected && !row.option ? 1 : 0;
    char value[64];
    if (!psx_mod_option_value(row.package, row.feature, row.option, value, sizeof value)) return 0;
    for (int i = 0; i < row.count; ++i)
        if (std::strcmp(row.choices[i], value) == 0) return i;
    return 0;
}

// A look setting of a mod feature: 1 in effect now, 2 from the next start, 0 refused.
int look_row_set(const OvlLookRow& row, int value)
{
    const bool net = psx_netplay_active() != 0;
    // A feature this game's packages do not declare cannot be changed or saved.
    if (!psx_mod_feature_listed(row.package, row.feature)) return 0;
    if (!row.option) {
        // mh_mod_set answers 0 for every change without an option, posted or not, so the 0 means a
        // refusal only during netplay.
        const int r = mh_mod_set(row.package, row.feature, nullptr, value ? "true" : "false");
        if (!r && net) return 0;
        // The post has not been applied yet, so this compares the wish with what is running: equal
        // means nothing is left to wait for, different means the next start.
        return (psx_mod_feature_active(row.package, row.feature) != 0) == (value != 0) ? 1 : 2;
    }
    const bool active = psx_mod_feature_active(row.package, row.feature) != 0;
    // An unselected feature already shows as choice 0, so asking for 0 needs no post. Any other
    // choice must first enable the feature, which netplay does not allow.
    if (!psx_mod_feature_selected(row.package, row.feature)) {
        if (value == 0) return 1;
        if (net) return 0;
        // Queued ahead of the option below, and host_pause_service applies the queue in that
        // order.
        mh_mod_set(row.package, row.feature, nullptr, "true");
    }
    // A live option still counts as "from the next start" when its feature was not active at the
    // time of the call.
    if (mh_mod_set(row.package, row.feature, row.option, row.choices[value])) return active ? 1 : 2;
    // Outside netplay a 0 from mh_mod_set means posted but not live.
    return net ? 0 : 2;
}

// The look settings in the player's settings file; vsync takes effect only there.
// False with the reason when they could not be written.
bool store_look_settings(int aa, int dither, int vsync, std::string* why)
{
    // Without a settings file there is nothing to write, which counts as success.
    if (g_video.overlay_settings_path.empty()) return true;
    // The whole file is loaded, changed and saved again, so settings not touched here are carried
    // over.
    LumivaneV4::UserSettings s = LumivaneV4::load_user_settings(g_video.overlay_settings_path);
    // A file that could not be read keeps the player's other settings: it is not rewritten.
    if (s.parse_failed) return true;
    static const char* const kAa[] = {"off", "fxaa", "fxaa_hq"};
    static const char* const kDither[] = {"off", "on", "fine"};
    // A negative value means unchanged. The upper bound is not checked here: mh_session_set has
    // already limited both settings to 0 to 2, the size of these tables.
    if (aa >= 0) s.player_setting_values["video.antialiasing_mode"] = kAa[aa];
    if (dither >= 0) s.player_setting_values["video.dithering"] = kDither[dither];
    if (vsync >= 0) {
        s.has_vsync = true;
        s.vsync = vsync;
    }
    if (LumivaneV4::save_user_settings(g_video.overlay_settings_path, s, why)) return true;
    std::fprintf(stderr, "lumivane: %s\n", why->c_str());
    return false;
}

// A change the menu took that could not be kept: said where the menu said
// "Saved" while it is open, else on screen.
void report_not_saved(const std::string& why)
{
    const std::string text = why.empty() ? std::string("Setting not saved") : "Setting not saved: " + why;
    std::fprintf(stderr, "lumivane: %s\n", text.c_str());
    // The status line belongs to the built-in menu, so another provider, or a status call that
    // answers 0, leads to the on-screen message.
    if (g_ovl == tolvik_ui_psx_menu_provider() && tolvik_ui_psx_menu_status(text.c_str())) return;
    host_osd_push(text.c_str(), 4000);
}
// Pointers into these strings go out through g_menu_host and mh_launcher_game_info, so changing
// one while a menu is attached can leave it with a dangling pointer.
std::string g_ovl_argv0, g_ovl_name, g_ovl_assets, g_ovl_session_disc, g_ovl_keybinds, g_ovl_config;
// The in-game pages offer the renderers a running game can switch between: not Vulkan.
const char* const kOvlRenderers[] = {"Software", "OpenGL", "Vulkan"};

void look_init()
{
    // Static atomics start at 0, which would read as a posted choice, so the slots must be set to
    // -1 before their first use.
    if (!g_ovl_look_posted_init.load()) ovl_look_posted_reset();
}

// Window width the window-scale setting is derived from.
int window_width()
{
    // Stays 0 without a window, which mh_session_get turns into scale 1.
    int w = 0, h = 0;
    if (sdl_window) platform::window_size(sdl_window, &w, &h);
    return w;
}

// Takes the stored g_ovl_exit value, not the kind passed to mh_request_exit; anything but 2 or 3
// counts as quitting.
const char* exit_origin(int kind) { return kind == 2 ? "menu_to_launcher" : kind == 3 ? "menu_relaunch" : "menu_quit"; }

}  // namespace

// Indexed by session setting id, so kOvlLookPostedSlots must be greater than 14. Unlike the
// g_ovl_sess_ requests, a slot keeps its value after the service has run.
std::atomic<int32_t> g_ovl_look_posted[kOvlLookPostedSlots];
std::atomic<int32_t> g_ovl_look_posted_init{0};

void ovl_look_posted_reset(void)
{
    // Slots first and flag second, so whoever sees the flag set finds the slots already cleared.
    for (auto& slot : g_ovl_look_posted) slot.exchange(-1);
    g_ovl_look_posted_init.exchange(1);
}

// May be null. A successful relaunch is not expected to return: host_pause_service reports a
// failure when it does.
void (*g_menu_relaunch)(int to_launcher, const char* disc_path, int cold) = nullptr;

extern "C" {

// The entries are positional and must follow the field order of PsxMenuHost. tolvik_overlay_setup
// fills assets_dir and default_selection before the provider gets the table.
PsxMenuHost g_menu_host = {
    1,
    mh_set_paused,
    mh_netplay_active,
    mh_video_get,
    mh_video_apply,
    mh_mod_set,
    mh_reload_bindings,
    mh_request_exit,
    mh_disc_count,
    mh_disc_mounted,
    mh_disc_path,
    mh_disc_insert,
    mh_launcher_game_info,
    mh_launcher_settings_get,
    mh_launcher_settings_apply,
    nullptr,
    0,
    mh_session_get,
    mh_session_set,
    mh_session_enabled,
};

void tolvik_overlay_setup(const char* argv0, const char* game_name)
{
    const char* env = std::getenv("PSX_OVERLAY");
    // The menu needs the OpenGL output and a visible run. A PSX_OVERLAY value starting with 0
    // turns it off; unset or empty leaves it on.
    if (g_gl_active != 1 || g_headless || (env && env[0] == '0')) return;
    const PsxMenuProvider* provider = psx_menu_provider();
    g_menu_host.default_selection = 0;
    // A registered provider wins; the built-in menu steps in when there is none and marks that
    // with default_selection 1.
    if (!provider) {
        provider = tolvik_ui_psx_menu_provider();
        g_menu_host.default_selection = 1;
    }
    if (!provider || g_ovl_on) return;
    const std::filesystem::path dir = launcher::exe_dir_from_argv(argv0);
    g_ovl_name = game_name ? game_name : "";
    g_ovl_argv0 = argv0 ? argv0 : "";
    g_ovl_keybinds = (dir / "keybinds.ini").string();
    g_ovl_config = (dir / "config.ini").string();
    g_ovl_assets = (dir / "assets").string();
    g_menu_host.assets_dir = g_ovl_assets.c_str();
    // Taken before attach, so a provider that calls back while attaching already finds filled
    // settings.
    mh_refresh_snapshot();
    // After a failed attach g_ovl stays null and g_ovl_on false, so no callbacks are installed and
    // the fallback menu is left as it was.
    if (!provider->attach || !provider->attach(provider->ctx, sdl_window, nullptr, &g_menu_host)) return;
    g_ovl = provider;
    psx_host_set_input_sink(ovl_sink, nullptr);
    psx_host_overlay_set_draw_cb(ovl_draw, nullptr);
    g_ovl_on = true;
    // The runtime menu's fallback is off while a provider is attached; teardown turns it on again.
    psx_runtime_menu_set_fallback_enabled(0);
    std::printf("lumivane: in-game menu ready (%s)\n", provider->name ? provider->name : "provider");
}

void tolvik_overlay_teardown(void)
{
    if (!g_ovl_on) return;
    // Both callbacks go before detach, so neither is left registered for a provider that has been
    // detached.
    psx_host_overlay_set_draw_cb(nullptr, nullptr);
    psx_host_set_input_sink(nullptr, nullptr);
    psx_host_set_ui_capture(0);
    // Gives back the pause still held, or the game would stay paused with no menu to release it.
    if (g_ovl_pause_held) psx_host_pause_pop();
    g_ovl_pause_held = false;
    g_ovl_pause_wanted.store(0);
    if (g_ovl->detach) g_ovl->detach(g_ovl->ctx);
    g_ovl = nullptr;
    g_ovl_on = false;
    psx_runtime_menu_set_fallback_enabled(1);
}

void mh_refresh_snapshot(void)
{
    PsxHostVideoSettings cur{};
    // Both values are read before the lock, which then covers just the copying.
    psx_video_current(&cur);
    const int netplay = psx_netplay_active();
    std::lock_guard<std::mutex> hold(g_ovl_mu);
    // Runs for the first snapshot alone, so later changes do not move the base that restart checks
    // compare against.
    if (!g_ovl_video_boot_valid) {
        g_ovl_video_boot = cur;
        g_ovl_video_boot_valid = true;
    }
    g_ovl_video_current = cur;
    g_ovl_netplay = netplay != 0;
}

int mh_set_paused(int pause)
{
    {
        std::lock_guard<std::mutex> hold(g_ovl_mu);
        // Netplay refuses a pause, but releasing one is always accepted.
        if (pause && g_ovl_netplay) return 0;
    }
    g_ovl_pause_wanted.store(pause != 0);
    return 1;
}

int mh_netplay_active(void)
{
    std::lock_guard<std::mutex> hold(g_ovl_mu);
    return g_ovl_netplay ? 1 : 0;
}

void mh_video_get(PsxHostVideoSettings* out)
{
    if (!out) return;
    std::lock_guard<std::mutex> hold(g_ovl_mu);
    *out = g_ovl_video_current;
}

// Tells which changes in s need a restart, as a bit mask that mh_video_apply and
// mh_launcher_settings_apply return to the menu.
int mh_restart_bits(const PsxHostVideoSettings* s)
{
    std::lock_guard<std::mutex> hold(g_ovl_mu);
    const PsxHostVideoSettings cur = g_ovl_video_current;
    // Starts from the boot settings and replaces both resolution fields with what is really
    // applied, since those can change during a run.
    PsxHostVideoSettings applied = g_ovl_video_boot;
    int ir = applied.internal_resolution, ss = applied.supersample, live = 0, failed = 0;
    psx_video_resolution_applied(&ir, &ss, &live, &failed);
    applied.internal_resolution = ir;
    applied.supersample = ss;
    // A bit survives only if s differs in it both from what is running and from the current
    // settings, so an older change still waiting for a restart is not reported again.
    int bits = psx_host_video_restart_bits_backend(&applied, s, 0) & psx_host_video_restart_bits(&cur, s);
    // Once a resolution field changes, bit 2 depends on the applied values alone, even if the
    // comparison with the current settings did not raise it.
    if (s->internal_resolution != cur.internal_resolution || s->supersample != cur.supersample)
        bits |= psx_host_video_restart_bits_backend(&applied, s, 0) & 2;
    // The top bit marks a change that psx_host_video_live_changes rates 2 or higher during
    // netplay.
    if (g_ovl_netplay && psx_host_video_live_changes(&cur, s) >= 2) bits |= int(0x80000000u);
    return bits;
}

int mh_video_apply(const PsxHostVideoSettings* settings)
{
    if (!settings) return 0;
    {
        std::lock_guard<std::mutex> hold(g_ovl_mu);
        // One slot, not a queue: a second post before the next service pass replaces the first.
        g_ovl_video_post = *settings;
        g_ovl_video_pending = true;
    }
    // Called after the block above has released the mutex, because mh_restart_bits locks it again.
    return mh_restart_bits(settings);
}

void mh_reload_bindings(void) { g_ovl_reload_binds.store(1); }

void mh_launcher_settings_get(TolvikLauncherCSettings* inout)
{
    if (!inout) return;
    PsxHostVideoSettings v{};
    {
        std::lock_guard<std::mutex> hold(g_ovl_mu);
        v = g_ovl_video_current;
    }
    // Just the fields this host owns are filled in; the rest of the caller's record stays as it
    // was.
    inout->fullscreen = v.fullscreen;
    inout->frame_generation = v.frame_generation;
    inout->renderer = v.renderer;
    inout->render_thread = v.render_thread;
    inout->present_thread = v.present_thread;
    inout->source_kind[0] = g_players[0].kind;
    inout->pad_mode[0] = 1;
}

int mh_launcher_settings_apply(const TolvikLauncherCSettings* ls)
{
    if (!ls) return 0;
    PsxHostVideoSettings v{};
    {
        std::lock_guard<std::mutex> hold(g_ovl_mu);
        v = g_ovl_video_current;
        g_ovl_ls_post = *ls;
        g_ovl_ls_pending = true;
    }
    // This merged copy serves the restart answer alone. host_pause_service merges the posted
    // record again over the snapshot of its own pass.
    launcher_settings_onto(*ls, v);
    return mh_restart_bits(&v);
}

// Shifts kinds 0 to 2 up by one because 0 means no request: kind 1 is stored as 2, the launcher. A
// kind out of range, such as 7, becomes 1 and quits.
void mh_request_exit(int kind) { g_ovl_exit.store(kind >= 0 && kind <= 2 ? kind + 1 : 1); }

int mh_disc_count(void) { return psx_disc_tray_disc_count(); }
int mh_disc_mounted(void) { return psx_disc_tray_mounted_disc(); }
const char* mh_disc_path(int disc) { return psx_disc_tray_disc_path(disc); }

int mh_disc_insert(int disc)
{
    // Answers -1 for a number outside 1 to the disc count, 3 during netplay and 0 once posted. A 0
    // does not mean the disc is in: a later failure shows as an on-screen message.
    if (disc < 1 || disc > mh_disc_count()) return -1;
    if (psx_netplay_active()) return 3;
    g_ovl_disc_req.store(disc);
    return 0;
}

// Only what the in-game pages show is written; the caller's other fields stay.
void mh_launcher_game_info(TolvikLauncherCGameInfo* out)
{
    if (!out) return;
    out->platform_id = "psx";
    out->system_name = "PLAYSTATION";
    out->media_noun = "Disc";
    // This and the two paths point into strings owned here, so the caller must not free them.
    out->title = g_ovl_name.c_str();
    out->keybinds_path = g_ovl_keybinds.c_str();
    out->config_ini_path = g_ovl_config.c_str();
    out->renderer_labels = kOvlRenderers;
    out->renderer_label_count = 2;
    out->player_count = 1;
    for (int* on : {&out->pad_modes_offered, &out->per_player_pad_mode, &out->window_size_offered,
                    &out->renderer_offered, &out->bios_row_applies, &out->render_pipeline_offered,
                    &out->deadzone_offered})
        *on = 1;
    for (int* off : {&out->widescreen_offered, &out->aspect_mask, &out->internal_resolution_offered, &out->aa_offered,
                     &out->texture_filter_offered, &out->screen_kind_offered, &out->frame_interp_offered,
                     &out->spu_hq_offered, &out->skip_fmv_offered, &out->rewind_offered, &out->vsync_offered,
                     &out->fmv_filter_offered, &out->scanlines_offered})
        *off = 0;
}

// Queues a change for host_pause_service. The answer is 1 only for an option that can change live;
// 0 covers both a refusal and a post without live effect, which look_row_set has to tell apart.
int mh_mod_set(const char* package, const char* feature, const char* option, const char* value)
{
    if (!package || !feature || !value) return 0;
    // During netplay an option passes only if it is live and affects this host alone; enabling or
    // disabling a feature is refused.
    if (psx_netplay_active() && !(option && psx_mod_option_live_host_only(package, feature, option))) return 0;
    std::lock_guard<std::mutex> hold(g_ovl_mu);
    g_ovl_mod_posts.push_back({package, feature, option ? option : "", value});
    return option && psx_mod_option_live_capable(package, feature) != 0 ? 1 : 0;
}

int mh_session_enabled(int id)
{
    const bool net = psx_netplay_active() != 0;
    switch (id) {
    // The scale sets the window's size, so it needs a window that is not fullscreen.
    case 1: return sdl_window && s_window_fullscreen.mode == 0 ? 1 : 0;
    case 2: return 1;
    case 3: return net ? 0 : 1;
    case 4: return !net && mh_disc_mounted() > 0 ? 1 : 0;
    case 5:
    case 7:
    case 8:
    case 13: return net ? 0 : 1;
    // These rows stay enabled during netplay because mh_mod_set decides there for each option.
    case 6:
    case 10:
    case 11:
    case 12: return 1;
    case 9:
    case 14: return g_gl_active == 1 ? 1 : 0;
    default: return 0;
    }
}

// Shows a posted value before the running one, so the menu reflects a choice at once. Ids 4 and 5
// are actions without a value and answer 0.
int mh_session_get(int id, int* out)
{
    if (!out) return 0;
    switch (id) {
    case 1: {
        int v = g_ovl_sess_scale.load();
        if (!v) {
            const int w = window_width();
            // Rounds the width to the nearest multiple of 320: 799 gives 2, 800 gives 3, and 1120
            // or more is capped at 4.
            v = w >= 1120 ? 4 : std::max(1, (w + 160) / 320);
        }
        *out = v;
        return 1;
    }
    case 2: {
        const int v = g_ovl_sess_volume.load();
        *out = v >= 0 ? v : host_volume_get();
        return 1;
    }
    case 3: {
        const int v = g_ovl_sess_port.load();
        *out = v >= 0 ? v : (g_controller_ports_swapped ? 1 : 0);
        return 1;
    }
    case 9:
    case 14: {
        look_init();
        // The slot outlives the service pass, so the choice stays visible; -1 means none was
        // posted and the renderer is asked.
        const int v = g_ovl_look_posted[id].load();
        *out = v >= 0 ? v : id == 9 ? gl_renderer_post_aa() : gl_renderer_dithering();
        return 1;
    }
    case 6:
    case 7:
    case 8:
    case 10:
    case 11:
    case 12:
    case 13: {
        look_init();
        // Keeps showing a choice that waits for the next start, when the running value would still
        // be the old one.
        const int v = g_ovl_look_posted[id].load();
        *out = v >= 0 ? v : id == 13 ? vsync_baseline() : look_row_value(*ovl_look_row(id));
        return 1;
    }
    default: return 0;
    }
}

// Answers 0 for refused, 1 for taken now and 2 for taken from the next start. Values are checked
// here, because the service uses them as they are.
int mh_session_set(int id, int value)
{
    if (!mh_session_enabled(id)) return 0;
    switch (id) {
    case 1:
        if (value < 1 || value > 4) return 0;
        g_ovl_sess_scale.store(value);
        return 1;
    case 2:
        if (value < 0 || value > 100) return 0;
        g_ovl_sess_volume.store(value);
        return 1;
    case 3:
        if (value < 0 || value > 1) return 0;
        g_ovl_sess_port.store(value);
        return 1;
    case 4:
    case 5:
        // Both are one-shot actions, so 1 is the only value that makes sense.
        if (value != 1) return 0;
        (id == 4 ? g_ovl_sess_reinsert : g_ovl_restart_cold).store(1);
        return 1;
    case 9:
    case 14:
        if (value < 0 || value > 2) return 0;
        look_init();
        (id == 9 ? g_ovl_sess_aa : g_ovl_sess_dither).store(value);
        g_ovl_look_posted[id].store(value);
        return 1;
    case 13:
        if (value < 0 || value > 1) return 0;
        look_init();
        // Posted for the settings file only; the answer is 1 when the choice equals what this run
        // already uses.
        g_ovl_sess_vsync.store(value);
        g_ovl_look_posted[id].store(value);
        return value == vsync_baseline() ? 1 : 2;
    case 6:
    case 7:
    case 8:
    case 10:
    case 11:
    case 12: {
        const OvlLookRow& row = *ovl_look_row(id);
        if (value < 0 || value >= row.count) return 0;
        look_init();
        const int answer = look_row_set(row, value);
        // A refused change is not recorded, so mh_session_get goes on showing the value in force.
        if (answer) g_ovl_look_posted[id].store(value);
        return answer;
    }
    default: return 0;
    }
}

int ovl_sink(const void* event, void*)
{
    if (!g_ovl || !event || !g_ovl->event) return 0;
    const auto& e = *static_cast<const platform::InputEvent*>(event);
    const int open = g_ovl->is_open ? g_ovl->is_open(g_ovl->ctx) : 0;
    // While the savestate or rewind screen is open, a menu hotkey is swallowed without toggling
    // the menu.
    const bool other = savestate_menu_is_open() || psx_rewind_is_open();
    if (g_ovl->set_open && e.type == platform::event_type::kKeyDown) {
        if (menu_hotkey_matches(HOST_ACTION_OPEN_LAUNCHER, e) || menu_hotkey_matches(HOST_ACTION_RUNTIME_MENU, e)) {
            // A key bound to both the menu and a quick save or load does neither here; the player
            // is told of the conflict once per press, not on each repeat.
            if (menu_hotkey_matches(HOST_ACTION_QUICK_SAVE, e) || menu_hotkey_matches(HOST_ACTION_QUICK_LOAD, e)) {
                if (!e.repeat) host_osd_push("Hotkey conflict: change the menu or quick-state binding in Settings", 2500);
            } else if (!other && !e.repeat) {
                g_ovl->set_open(g_ovl->ctx, !open);
            }
            // Reported as handled even when nothing was toggled, so a repeat or blocked press goes
            // no further.
            return 1;
        }
        constexpr int32_t kF1 = 0x4000003A, kF10 = 0x40000043, kL = 108;
        // These keys are kept from the provider. They count as handled while its menu is open and
        // are passed on while it is closed.
        if (e.key == kF1 || e.key == kF10 || (e.key == kL && (e.mods & 0x00C0))) return open;
    }
    return g_ovl->event(g_ovl->ctx, event);
}

void ovl_draw(int width, int height, void*)
{
    const PsxMenuProvider* p = g_ovl;
    if (p && p->draw) p->draw(p->ctx, width, height);
}

int menu_provider_attached(void) { return g_ovl_on ? 1 : 0; }
int menu_provider_open(void) { return g_ovl && g_ovl->is_open ? g_ovl->is_open(g_ovl->ctx) : 0; }

// Carries out what the menu posted. Each exchange takes a request and clears it in one step, so it
// runs once and a post arriving meanwhile waits for the next pass.
void host_pause_service(void)
{
    if (!g_ovl_on) return;
    mh_refresh_snapshot();
    // The window state is checked again, since it may have gone fullscreen after the post; the
    // request is then dropped.
    if (const int s = g_ovl_sess_scale.exchange(0); s && sdl_window && s_window_fullscreen.mode == 0) {
        const int w = s * 320;
        // Scale 3 with a 4:3 aspect gives 960 by 720. The max keeps an aspect of 0 from dividing
        // by zero.
        const int h = w * g_video_aspect_den / std::max(g_video_aspect_num, 1);
        platform::window_set_size(sdl_window, w, h);
    }
    if (const int v = g_ovl_sess_volume.exchange(-1); v >= 0) host_volume_set(v);
    if (const int p = g_ovl_sess_port.exchange(-1); p >= 0 && (p != 0) != (g_controller_ports_swapped != 0))
        g_controller_ports_swapped = uint8_t(p != 0);
    if (g_ovl_sess_reinsert.exchange(0)) {
        const int r = psx_disc_tray_cycle(0, DISC_TRAY_ORIGIN_MENU);
        host_osd_push(r ? "Disc changes are unavailable in this game mode." : "Current disc reinserted", 1800);
    }
    // All three are taken before storing, so several changes in one pass cost a single write of
    // the settings file.
    const int aa = g_ovl_sess_aa.exchange(-1), dither = g_ovl_sess_dither.exchange(-1);
    const int vsync = g_ovl_sess_vsync.exchange(-1);
    if (aa >= 0) gl_renderer_set_post_aa(uint32_t(aa));
    if (dither >= 0) gl_renderer_set_dithering(dither);
    bool failed = false;
    std::string why;
    if ((aa >= 0 || dither >= 0 || vsync >= 0) && !store_look_settings(aa, dither, vsync, &why)) failed = true;
    if (const int n = g_ovl_disc_req.exchange(0)) {
        const int r = psx_disc_tray_cycle(n, DISC_TRAY_ORIGIN_MENU);
        if (r) {
            host_osd_push("Disc unavailable. Check files and choose again.", 5000);
            // Opens the menu again so the player can pick another disc.
            if (g_ovl->set_open) g_ovl->set_open(g_ovl->ctx, 1);
        }
        std::printf("lumivane: in-game menu disc %d -> %d\n", n, r);
    }
    // Read after the disc step, which may just have reopened the menu.
    const int open = g_ovl->is_open ? g_ovl->is_open(g_ovl->ctx) : 0;
    psx_host_set_ui_capture(open);
    // Closing the menu ends the pause even if the menu never withdrew its request.
    const bool wanted = g_ovl_pause_wanted.load() && open;
    if (wanted && !g_ovl_pause_held) {
        // Held only if the push succeeded; otherwise the next pass tries again.
        g_ovl_pause_held = psx_host_pause_push("overlay") != 0;
    } else if (!wanted && g_ovl_pause_held) {
        psx_host_pause_pop();
        g_ovl_pause_held = false;
    }
    bool video = false, launcher = false;
    PsxHostVideoSettings post{};
    TolvikLauncherCSettings ls_post{};
    {
        // Copies the posts out under the lock, so it is not held while the settings are applied.
        std::lock_guard<std::mutex> hold(g_ovl_mu);
        if (g_ovl_video_pending) {
            post = g_ovl_video_post;
            g_ovl_video_pending = false;
            video = true;
        }
        if (g_ovl_ls_pending) {
            ls_post = g_ovl_ls_post;
            g_ovl_ls_pending = false;
            launcher = true;
        }
    }
    if (video) psx_video_apply_live(&post);
    if (launcher) {
        PsxHostVideoSettings v{};
        {
            std::lock_guard<std::mutex> hold(g_ovl_mu);
            v = g_ovl_video_current;
        }
        launcher_settings_onto(ls_post, v);
        psx_video_apply_live(&v);
    }
    std::vector<OvlModSet> mods;
    {
        std::lock_guard<std::mutex> hold(g_ovl_mu);
        // The swap empties the queue in one step; changes posted during the loop below go into the
        // next pass.
        mods.swap(g_ovl_mod_posts);
    }
    for (const OvlModSet& m : mods) {
        int ok = 0;
        if (m.option.empty()) {
            ok = psx_mod_feature_enable(m.package.c_str(), m.feature.c_str(), m.value == "true" ? 1 : 0);
        } else {
            ok = psx_mod_feature_set_option(m.package.c_str(), m.feature.c_str(), m.option.c_str(), m.value.c_str());
            // Also passes the value to the running mod. Only the result of the edit above counts
            // as success or failure.
            psx_mod_set_option_live(m.package.c_str(), m.feature.c_str(), m.option.c_str(), m.value.c_str());
        }
        // Keeps the first reason; the remaining changes are still applied.
        if (!ok && !failed) failed = true, why = psx_mod_edit_error();
    }
    // One save for the whole batch, made even when an edit failed, so the changes that worked are
    // kept.
    if (!mods.empty() && !psx_mod_save_selection() && !failed) failed = true, why = psx_mod_edit_error();
    // The menu took the change when it was posted: one that could not be kept says so.
    if (failed) report_not_saved(why);
    if (g_ovl_reload_binds.exchange(0)) {
        const std::string dir = launcher::exe_dir_from_argv(g_ovl_argv0.c_str()).string();
        psx_keybinds_init(dir.c_str());
        load_input_config(dir.c_str());
        if (g_menu_hotkeys.load) load_host_keymap(dir.c_str(), g_menu_hotkeys.load);
    }
    // Lets the getters see what this pass has just applied.
    mh_refresh_snapshot();
    const int exit = g_ovl_exit.exchange(0);
    if (!exit) return;
    // Both relaunch kinds release the pause before going on; just the way to the launcher also
    // closes the menu.
    if (exit == 2 || exit == 3) {
        g_ovl_pause_wanted.store(0);
        if (g_ovl_pause_held) psx_host_pause_pop();
        g_ovl_pause_held = false;
        if (exit == 2 && g_ovl->set_open) g_ovl->set_open(g_ovl->ctx, 0);
    }
    // During netplay the exit is dropped: the exchange above has already cleared it.
    if (psx_netplay_active()) return;
    if (exit == 2) std::printf("lumivane: in-game menu -> relaunch to the launcher\n");
    if (exit == 3) std::printf("lumivane: in-game menu -> relaunch into the game\n");
    // Output still buffered could be lost once the relaunch replaces this run.
    std::fflush(stdout);
    if ((exit == 2 || exit == 3) && g_menu_relaunch) {
        const int mounted = mh_disc_mounted();
        const char* path = mounted > 0 ? mh_disc_path(mounted) : nullptr;
        // With no disc mounted, or one without a path, the relaunch uses the disc this session was
        // started with.
        if (!path || !*path) path = g_ovl_session_disc.c_str();
        g_menu_relaunch(exit == 2, path, g_ovl_restart_cold.exchange(0));
        // Reached only if the relaunch came back; the run is then ended like a normal quit, under
        // its own origin name.
        std::fprintf(stderr, "lumivane: relaunch failed (%s)\n", std::strerror(errno));
    }
    // The session shuts down in order once the guest run has ended.
    host_end_run(exit_origin(exit));
}

// Writes members without the enclosing braces, which the caller must add. The result is that of
// snprintf: a value of size or more means the text was cut.
int psx_debug_menu_host_json(char* buf, size_t size)
{
    // With nothing attached, it names the registered provider, if there is one.
    const PsxMenuProvider* p = g_ovl ? g_ovl : psx_menu_provider();
    PsxHostVideoSettings v{};
    bool net = false;
    {
        std::lock_guard<std::mutex> hold(g_ovl_mu);
        v = g_ovl_video_current;
    }
    {
        std::lock_guard<std::mutex> hold(g_ovl_mu);
        net = g_ovl_netplay;
    }
    return std::snprintf(buf, size,
                         "\"provider\":\"%s\",\"attached\":%d,\"default_selection\":%d,\"open\":%d,\"paused\":%d,"
                         "\"pause_depth\":%d,\"ui_capture\":%d,\"netplay\":%d,\"internal_resolution\":%d,"
                         "\"fullscreen\":%d,\"render_thread\":%d,\"frame_generation\":%d,\"disc_count\":%d,"
                         "\"disc_mounted\":%d",
                         p && p->name ? p->name : "", g_ovl_on ? 1 : 0, int(g_menu_host.default_selection),
                         menu_provider_open(), g_ovl_pause_held ? 1 : 0, psx_host_pause_depth(),
                         psx_host_ui_capture_active(), net ? 1 : 0, v.internal_resolution, v.fullscreen,
                         v.render_thread, v.frame_generation, mh_disc_count(), mh_disc_mounted());
}

}  // extern "C"

void menu_host_set_session_disc(const char* path) { g_ovl_session_disc = path ? path : ""; }

void menu_host_reset(void)
{
    // Comes first, so the provider is detached and its pause released before the requests are
    // cleared to their empty marks.
    tolvik_overlay_teardown();
    g_ovl_pause_wanted = 0;
    g_ovl_exit = 0;
    g_ovl_disc_req = 0;
    g_ovl_sess_scale = 0;
    g_ovl_sess_volume = -1;
    g_ovl_sess_port = -1;
    g_ovl_sess_reinsert = 0;
    g_ovl_restart_cold = 0;
    g_ovl_sess_aa = -1;
    g_ovl_sess_dither = -1;
    g_ovl_sess_vsync = -1;
    // Makes the next look_init set the slots back to -1, dropping the choices shown from this
    // session.
    g_ovl_look_posted_init = 0;
    g_ovl_reload_binds = 0;
    std::lock_guard<std::mutex> hold(g_ovl_mu);
    g_ovl_mod_posts.clear();
    g_ovl_ls_pending = false;
}
