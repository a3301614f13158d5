// The launcher model record: the console profiles, initialisation from the game
// information and the player's settings, commit and the view switch.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "launcher/launcher_model.h"
#include "launcher/model_settings.h"

namespace {

// A panel list carries no count, so the closing nullptr is its only end mark. An entry added after
// it would not be reached by a reader that stops there.
const char* const kPanelsDashboardPsx[] = {"game", "controller", "save", nullptr};
const char* const kPanelsSettingsPsx[] = {"video", "audio", "input", "system", "hotkeys", nullptr};
const char* const kPanelsControllerCommon[] = {"controller_config", nullptr};
const char* const kPanelsDashboardCommon[] = {"game", "controller", nullptr};
const char* const kPanelsSettingsCommon[] = {"video", "audio", "input", "system", "hotkeys", nullptr};
// Unlike the panel lists, these patterns have no terminator. make_psx states their number in
// file_pattern_count, so a pattern added here needs that count raised too.
const char* const kPsxDiscPatterns[] = {"*.cue", "*.bin", "*.car", "*.chd"};
// Row order matters: normalize_pad_modes falls back to the first row when a saved mode matches no
// id here. A saved 2 becomes 1, while 3 is kept.
const LauncherPadModeRow kPsxPadModes[] = {{1, "Auto", 24}, {3, "NeGcon", 24}};
// Indexed by view number, so the order is fixed: 0 is Dashboard and 3 is Netplay, the values
// launcher_model_init and launcher_model_set_view test for. launcher_view_name has the length 8
// written into its range check.
const char* const kViewNames[] = {"Dashboard", "Settings", "Controller", "Netplay",
                                  "Mods",      "Assist Tools", "Credits", "Lobby"};
// Shown for player one's first twelve buttons at start-up. launcher_model_init indexes this for i
// < 12, so twelve entries must stay.
const char* const kP1Defaults[] = {"Up", "Down", "Left", "Right", "X", "Z",
                                   "S",  "A",    "D",    "C",     "Enter", "RShift"};
// Closing the launcher window shuts SDL down unless the game asked to keep it.
int s_quit_sdl = 1;

// The rows of the siblings' binding editors, in their stores' order.
const char* const kEightButtons[] = {"Up", "Down", "Left", "Right", "A", "B", "Start", "Select"};
const char* const kGbaButtons[] = {"Up", "Down", "Left", "Right", "A", "B", "L", "R", "Start", "Select"};
const char* const kGenesisButtons[] = {"Up", "Down", "Left", "Right", "A", "B", "C", "Start", "X", "Y", "Z", "Mode"};
// The button tables have no end mark; the profile's pad_button_count is the only length. This one
// holds 18 names, matching the 18 passed by make_n64. A count above the number of names would send
// a reader past the end.
const char* const kN64Buttons[] = {"A",        "B",          "Z",          "Start",       "D-Pad Up", "D-Pad Down",
                                   "D-Pad Left", "D-Pad Right", "L",        "R",           "C Up",     "C Down",
                                   "C Left",   "C Right",    "Stick Up",   "Stick Down",  "Stick Left", "Stick Right"};

// Picks the button table by platform id with an exact, case-sensitive match. The ids snes, nds,
// smsgg and vb match nothing here and get nullptr.
const char* const* sibling_buttons(const char* id)
{
    if (std::strcmp(id, "nes") == 0 || std::strcmp(id, "gb") == 0 || std::strcmp(id, "gbc") == 0) return kEightButtons;
    if (std::strcmp(id, "gba") == 0) return kGbaButtons;
    if (std::strcmp(id, "genesis") == 0) return kGenesisButtons;
    if (std::strcmp(id, "n64") == 0) return kN64Buttons;
    return nullptr;  // the shared editor's own names
}

// Only psx is filled field by field; the siblings carry what the shared views need.
LauncherSystemProfile sibling(const char* id, const char* label, int buttons, int players, int patterns)
{
    // Value-initialised so that what is not set below, such as pad_modes or multitap_capable,
    // reads as off or null. normalize_pad_modes depends on this: a null pad_modes sends it to its
    // general rules.
    LauncherSystemProfile p{};
    p.pad_buttons = sibling_buttons(id);
    p.platform_id = id;
    p.system_label = label;
    p.media_kind = "ROM";
    p.pad_button_count = buttons;
    p.max_players = players;
    // Only the Game Boy and N64 stores keep an alternate key per button.
    p.key_slots = std::strcmp(id, "gb") == 0 || std::strcmp(id, "gbc") == 0 || std::strcmp(id, "n64") == 0 ? 2 : 1;
    p.file_pattern_count = 0;
    (void)patterns;
    p.panels_dashboard = kPanelsDashboardCommon;
    p.panels_settings = kPanelsSettingsCommon;
    p.panels_controller = kPanelsControllerCommon;
    return p;
}

// Builds the one profile with its own pad mode table and disc patterns. The counts beside those
// two pointers must equal the array lengths, 2 and 4, because neither array marks its end.
LauncherSystemProfile make_psx()
{
    LauncherSystemProfile p{};
    p.platform_id = "psx";
    p.system_label = "PLAYSTATION";
    p.asset_id = "psx";
    p.media_kind = "Disc";
    // 24 is also the most that launcher_model_init will label per player, so a larger count here
    // would leave the extra buttons without start-up texts.
    p.pad_button_count = 24;
    p.pad_image = "pad.tga";
    p.pad_image_analog = "pad_analog.tga";
    p.pad_image_digital = "pad_digital.tga";
    p.max_players = 8;
    p.multitap_capable = 1;
    p.key_slots = 2;
    p.pad_modes = kPsxPadModes;
    p.pad_mode_count = 2;
    p.dashboard_tabbed = 1;
    p.card_tab_mode = 2;
    p.card_tab_count = 2;
    for (int i : {1, 4, 7, 8, 12, 13, 14, 15, 18}) p.option_flags[i] = 1;
    p.hotkey_mask = 0x7FFC391;
    p.panels_dashboard = kPanelsDashboardPsx;
    p.panels_settings = kPanelsSettingsPsx;
    p.panels_controller = kPanelsControllerCommon;
    p.file_patterns = kPsxDiscPatterns;
    p.file_pattern_count = 4;
    p.picker_label = "PlayStation disc images (*.cue, *.bin, *.car, *.chd)";
    p.fixed_sample_rate = 1;
    p.brand_image = "brand_psx.tga";
    // Copied by launcher_model_init into start_from_offered; the sibling profiles leave it at
    // zero.
    p.start_from = 1;
    return p;
}

// Starts from the common sibling values and then overrides only what differs, so a change in
// sibling reaches this profile as well. make_n64 works the same way.
LauncherSystemProfile make_genesis()
{
    LauncherSystemProfile p = sibling("genesis", "SEGA GENESIS", 12, 4, 4);
    p.multitap_capable = 1;
    p.option_flags[16] = 1;
    return p;
}

LauncherSystemProfile make_n64()
{
    LauncherSystemProfile p = sibling("n64", "NINTENDO 64", 18, 4, 3);
    p.paks_unbounded = 1;
    return p;
}

// The low bound is tested first and nothing checks that lo <= hi. With an empty list, clamp(0, 0,
// -1) would give -1, which is why a "count - 1" bound needs a count of at least one.
template <typename T>
T clamp(T v, T lo, T hi) { return v < lo ? lo : v > hi ? hi : v; }

// Used for settings that allow only certain values. Callers replace a value that is not listed
// with a fixed default instead of moving it to the nearest entry.
bool in_list(int v, std::initializer_list<int> list) { return std::find(list.begin(), list.end(), v) != list.end(); }

// Keeps a list and its count in step: a null list or a count below one gives nullptr and 0
// together, so code that tests only the count cannot go through a null pointer. Only the pointer
// is taken, so the caller's array must outlive the model.
template <typename List>
void take_list(List& dst, int& count, List src, int n)
{
    if (src && n >= 1) {
        dst = src;
        count = n;
    } else {
        dst = nullptr;
        count = 0;
    }
}

// Anything other than zero counts as set, including negatives: flag(-1) is 1. Where -1 means off
// or no answer, the sign has to be tested before calling this, as is done for the memory cards.
uint8_t flag(int v) { return v ? 1 : 0; }

}  // namespace

// The profiles are built by function calls, in this order, when the program starts. Their
// addresses can be used at once, but a static initialiser in another source file should not count
// on their contents being filled in yet.
const LauncherSystemProfile kSystemProfilePsx = make_psx();
const LauncherSystemProfile kSystemProfileSnes = sibling("snes", "SUPER NINTENDO", 12, 2, 4);
const LauncherSystemProfile kSystemProfileN64 = make_n64();
const LauncherSystemProfile kSystemProfileGenesis = make_genesis();
const LauncherSystemProfile kSystemProfileGba = sibling("gba", "GAME BOY ADVANCE", 10, 1, 3);
const LauncherSystemProfile kSystemProfileNes = sibling("nes", "NINTENDO ENTERTAINMENT SYSTEM", 8, 4, 1);
const LauncherSystemProfile kSystemProfileGbc = sibling("gbc", "GAME BOY COLOR", 8, 1, 3);
const LauncherSystemProfile kSystemProfileGb = sibling("gb", "GAME BOY", 8, 1, 3);
const LauncherSystemProfile kSystemProfileNds = sibling("nds", "NINTENDO DS", 12, 1, 2);
const LauncherSystemProfile kSystemProfile_smsgg = sibling("smsgg", "MASTER SYSTEM", 12, 2, 0);
const LauncherSystemProfile kSystemProfile_vb = sibling("vb", "VIRTUAL BOY", 14, 4, 3);

// A missing id on either side compares as false, so a profile without a platform_id matches
// nothing. The comparison is case-sensitive, unlike the system name lookup.
bool LauncherSystemProfile::is(const char* id) const { return platform_id && id && std::strcmp(platform_id, id) == 0; }
bool LauncherSystemProfile::is_psx() const { return is("psx"); }
// Gives false for a null model and also for one whose profile is not chosen yet, which is the case
// during the first part of launcher_model_init.
bool launcher_model_platform_is(const LauncherModel* m, const char* id) { return m && m->profile && m->profile->is(id); }

// Cuts the text to fit and ends it with a zero byte: "Hello" into 4 bytes becomes "Hel". A null
// source clears the destination, and a null or zero-sized destination is left alone. memmove
// allows both to lie in the same buffer. The cut counts bytes, so it can fall inside a multi-byte
// character.
void copy_str(char* dst, size_t size, const char* src)
{
    if (!dst || size == 0) return;
    if (!src) src = "";
    const size_t n = std::min(std::strlen(src), size - 1);
    std::memmove(dst, src, n);
    dst[n] = '\0';
}

// Folds only A to Z, so the result does not depend on the locale and accented letters must match
// exactly. Two null pointers are not equal here; the result is 0 if either is null.
int lps_streq_ci(const char* a, const char* b)
{
    if (!a || !b) return 0;
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        // Comparing before testing for the end handles different lengths: at the end of the
        // shorter string its zero byte differs from the other's letter, so neither string is read
        // past its terminator.
        if (x != y) return 0;
        if (!x) return 1;
    }
}

// Views 8 and 9 are accepted by launcher_model_set_view but have no entry in the table, so they
// give "?" like any number out of range.
const char* launcher_view_name(int view) { return view >= 0 && view < 8 ? kViewNames[view] : "?"; }

// Points into the model itself, so it is valid only as long as the model and changes when the
// model is initialised again. When set, the text ends with its path separator, so a file name can
// be appended directly.
const char* launcher_model_user_dir(const LauncherModel* model) { return model ? model->user_dir : ""; }

// Returns how far to move the scroll position: positive for down, negative for up, 0 to stay. The
// margin widens the item on both sides. For an item from 90 to 120 in a view from 0 to 100 with
// margin 10, the widened item is 80 to 130 and the result is min(80, 30) = 30.
float launcher_model_scroll_into_view(float item_top, float item_bottom, float view_top, float view_bottom,
                                      float margin)
{
    const float top = item_top - margin, bottom = item_bottom + margin;
    if (bottom > view_bottom) {
        // The item reaches past both edges or already starts at the top edge, so moving down would
        // hide its beginning.
        if (top - view_top <= 0) return 0;
        // The smaller distance wins, so a tall item stops with its top at the view's top. With no
        // margin, an item from 50 to 200 in a view from 0 to 100 moves 50, not 100.
        return std::min(top - view_top, bottom - view_bottom);
    }
    if (top < view_top) return top - view_top;
    return 0;
}

void launcher_platform_set_quit_sdl(int quit) { s_quit_sdl = quit; }
int launcher_platform_quit_sdl() { return s_quit_sdl; }

// Chooses in three steps: the system name, then the options the game offers, then SNES. Without
// game information the name is not looked at and the answer is SNES. It does not return null, and
// launcher_model_init uses the result without a check.
const LauncherSystemProfile* launcher_profile_for_system(const char* name, const TolvikLauncherCGameInfo* info)
{
    if (!info) return &kSystemProfileSnes;
    struct Row {
        const char* name;
        const LauncherSystemProfile* profile;
    };
    // Several names may lead to one profile, as the four for NES do. The whole name must match
    // apart from letter case, so "GAME BOY" does not catch "GAME BOY COLOR" and the row order is
    // free.
    static const Row rows[] = {{"GENESIS", &kSystemProfileGenesis},
                               {"SEGA GENESIS", &kSystemProfileGenesis},
                               {"GAME BOY ADVANCE", &kSystemProfileGba},
                               {"NINTENDO 64", &kSystemProfileN64},
                               {"PLAYSTATION", &kSystemProfilePsx},
                               {"SUPER NINTENDO", &kSystemProfileSnes},
                               {"NINTENDO ENTERTAINMENT SYSTEM", &kSystemProfileNes},
                               {"NINTENDO", &kSystemProfileNes},
                               {"FAMICOM", &kSystemProfileNes},
                               {"FAMICOM DISK SYSTEM", &kSystemProfileNes},
                               {"GAME BOY COLOR", &kSystemProfileGbc},
                               {"GAME BOY", &kSystemProfileGb},
                               {"NINTENDO DS", &kSystemProfileNds},
                               {"MASTER SYSTEM", &kSystemProfile_smsgg},
                               {"VIRTUAL BOY", &kSystemProfile_vb}};
    if (name && *name)
        for (const Row& r : rows)
            if (lps_streq_ci(name, r.name)) return r.profile;
    // Reached with no name or one the table lacks. A single one of these options is enough: an
    // unknown name with bios_row_applies set gets the PlayStation profile.
    if (info->pad_modes_offered || info->window_size_offered || info->renderer_offered || info->bios_row_applies ||
        info->internal_resolution_offered)
        return &kSystemProfilePsx;
    return &kSystemProfileSnes;
}

namespace {

// Turns the game information into model fields: flags become 0 or 1, counts are limited, and lists
// are dropped when empty. Strings and lists are kept by pointer, so the game's data must outlive
// the model. It expects a zeroed model, because fields belonging to an inactive feature are
// skipped rather than cleared.
void copy_game_info(LauncherModel* m, const TolvikLauncherCGameInfo* g)
{
    m->title = g->title && *g->title ? g->title : "Unknown Game";
    m->region_label = g->region_label ? g->region_label : "";
    m->system_name = g->system_name;
    m->rom_sidecar_name = g->rom_sidecar_name && *g->rom_sidecar_name ? g->rom_sidecar_name : "rom.cfg";
    m->widescreen_offered = flag(g->widescreen_offered);
    m->msu1_offered = flag(g->msu1_offered);
    m->msu1_hint = g->msu1_hint;
    m->msu1_patch_path = g->msu1_patch_path;
    m->sram_path = g->sram_path;
    // Derived from the path and not taken from a flag of its own: an empty or missing path means
    // the feature is not offered.
    m->sram_offered = flag(g->sram_path && *g->sram_path);
    m->solar_offered = flag(g->solar_offered);
    m->host_driven = flag(g->host_driven);
    m->open_launcher_offered = flag(g->open_launcher_offered);
    m->integer_scale_offered = flag(g->integer_scale_offered);
    m->hd_pack_offered = flag(g->hd_pack_offered);
    m->password_text_path = g->password_text_path;
    m->password_label_fallback = g->password_label_fallback;
    m->password_save_path = g->password_save_path;
    m->password_label = g->password_label;
    m->password_min_size = g->password_min_size;
    m->password_offset = g->password_offset;
    m->zapper_offered = flag(g->zapper_offered);
    m->zapper_mouse = flag(g->zapper_mouse);
    m->zapper_crosshair = flag(g->zapper_crosshair);
    m->disc_verify = g->disc_verify;
    m->memcard_inspect = g->memcard_inspect;
    m->bios_verify = g->bios_verify;
    m->bios_verify_ex = g->bios_verify_ex;
    m->bios_verify_user = g->bios_verify_user;
    m->host_persists_setup = flag(g->host_persists_setup);
    m->persist_setup = g->persist_setup;
    m->persist_setup_discs = g->persist_setup_discs;
    m->setup_user = g->setup_user;
    m->setup_mode = flag(g->setup_mode);
    // Outside setup mode these hooks and texts stay null and their flags zero, even when the game
    // supplies them. That includes toolchain_offered, so the toolchain check in
    // launcher_model_init is then skipped.
    if (m->setup_mode) {
        m->prepare_disc = g->prepare_disc;
        m->prepare_generate = g->prepare_generate;
        m->bios_prepare = g->bios_prepare;
        m->bios_prepare_title = g->bios_prepare_title;
        m->bios_prepare_note = g->bios_prepare_note;
        m->bios_prepare_button = g->bios_prepare_button;
        m->bios_prepare_progress_text = g->bios_prepare_progress_text;
        m->bios_ready_text = g->bios_ready_text;
        m->rebuild = g->rebuild;
        m->generate_label = g->generate_label;
        m->generate_note = g->generate_note;
        m->generate_button_label = g->generate_button_label;
        m->generate_progress_text = g->generate_progress_text;
        m->sources_ready_text = g->sources_ready_text;
        m->rebuild_progress_text = g->rebuild_progress_text;
        m->build_complete_text = g->build_complete_text;
        m->generate_offered = flag(g->generate_offered);
        m->auto_build_after_generate = flag(g->auto_build_after_generate);
        m->relaunch_after_build = flag(g->relaunch_after_build);
        m->setup_needs_generate = flag(g->setup_needs_generate);
        m->toolchain_offered = flag(g->toolchain_offered);
        m->toolchain_is_ready = g->toolchain_is_ready;
        m->toolchain_ensure = g->toolchain_ensure;
        m->toolchain_update_available_fn = g->toolchain_update_available;
    }
    m->pgo_optimize = g->pgo_optimize;
    m->fmv_timing_optimize = g->fmv_timing_optimize;
    m->pgo_progress_text = g->pgo_progress_text;
    m->pgo_complete_text = g->pgo_complete_text;
    m->fmv_timing_progress_text = g->fmv_timing_progress_text;
    m->fmv_timing_complete_text = g->fmv_timing_complete_text;
    m->boxart_path = g->boxart_path;
    // Keeps the folder part of the settings path, cutting after the last slash of either kind. For
    // "data/cfg.ini" the cut is at index 4, so 5 bytes are copied and user_dir is "data/". A bare
    // file name has no separator and leaves user_dir empty.
    if (g->config_ini_path) {
        const char* p = g->config_ini_path;
        const char* cut = nullptr;
        for (const char* c = p; *c; ++c)
            if (*c == '/' || *c == '\\') cut = c;
        if (cut) {
            // One is added to keep the separator, and the limit leaves a byte for the terminator,
            // so an overlong folder is shortened rather than written past the buffer.
            const size_t n = std::min<size_t>(size_t(cut - p) + 1, sizeof m->user_dir - 1);
            std::memcpy(m->user_dir, p, n);
            m->user_dir[n] = '\0';
        }
    }
    m->pak_port_count = clamp(g->pak_port_count, 0, 4);
    m->pak_identify = g->pak_identify;
    take_list(m->audio_devices, m->audio_device_count, g->audio_devices, g->audio_device_count);
    take_list(m->renderer_labels, m->renderer_label_count, g->renderer_labels, g->renderer_label_count);
    take_list(m->renderer_ids, m->renderer_id_count, g->renderer_ids, g->renderer_id_count);
    m->renderer_note = g->renderer_note;
    take_list(m->internal_resolution_labels, m->internal_resolution_count, g->internal_resolution_labels,
              g->internal_resolution_count);
    // Labels and values are parallel tables. If either is missing, the count drops to 0, so an
    // index limited by the count cannot read a null values table.
    m->internal_resolution_values = m->internal_resolution_count ? g->internal_resolution_values : nullptr;
    if (!m->internal_resolution_values) m->internal_resolution_count = 0;
    m->internal_resolution_note = g->internal_resolution_note;
    m->render_pipeline_offered = flag(g->render_pipeline_offered);
    m->linear_filter_hidden = flag(g->linear_filter_hidden);
    m->binds_hidden = flag(g->binds_hidden);
    m->mouse_offered = flag(g->mouse_offered);
    m->gyro_offered = flag(g->gyro_offered);
    m->sharp_filter_offered = flag(g->sharp_filter_offered);
    m->affine_filter_offered = flag(g->affine_filter_offered);
    m->frame_blend_offered = flag(g->frame_blend_offered);
    m->run_ahead_offered = flag(g->run_ahead_offered);
    m->record_replay_offered = flag(g->record_replay_offered);
    m->shader_offered = flag(g->shader_offered);
    // Needs both the flag and the callback table. Later code relies on this: once netplay_enabled
    // is set, m->netplay can be used without another null check, though each callback inside it
    // may still be null.
    m->netplay_enabled = flag(g->netplay_enabled && g->netplay);
    // Stored even when netplay is not enabled, so launcher_model_init can still ask it for a
    // default player name.
    m->netplay = g->netplay;
    m->netplay_view_changed = g->netplay_view_changed;
    if (m->netplay_enabled && g->netplay_display_names) {
        m->netplay_display_names = g->netplay_display_names;
        m->netplay_display_count = clamp(g->netplay_display_count, 0, 16);
    }
    m->mod_provider = g->mod_provider;
    m->rom_patch_offered = flag(g->rom_patch_offered);
    m->rom_patch_cache_dir = g->rom_patch_cache_dir;
    m->expected_patched_sha1 = g->expected_patched_sha1;
    take_list(m->view_mode_labels, m->view_mode_count, g->view_mode_labels, g->view_mode_count);
    m->aspect_experimental = flag(g->aspect_experimental);
    m->aspect_section_label = g->aspect_section_label;
    m->aspect_section_tooltip = g->aspect_section_tooltip;
    m->adaptive_view_offered = flag(g->adaptive_view_offered);
    take_list(m->display_layout_labels, m->display_layout_count, g->display_layout_labels, g->display_layout_count);
    m->assist_tools_present = flag(g->assist_tools_present);
    m->assist_disclosure = g->assist_disclosure;
    m->virtual_stylus_offered = flag(g->virtual_stylus_offered);
    m->settings_bindings = flag(g->settings_bindings);
    m->assist_names = g->assist_names;
    m->assist_count = clamp(g->assist_count, 0, 8);
    // The game counts from 1 and the model from 0, with -1 for none. With four assists, 3 becomes
    // 2, while 0 and 5 both become -1. assist_count has to be limited first because the test uses
    // it.
    m->assist_default_index =
        g->assist_default_index >= 1 && g->assist_default_index <= m->assist_count ? g->assist_default_index - 1 : -1;
    m->credits_text = g->credits_text;
    // A missing minimum becomes 2, and the maximum is raised to at least the minimum, so the range
    // used to limit the speed later cannot be reversed. Given 4 and 0, both end up as 4.
    m->fast_forward_min = g->fast_forward_min > 0 ? g->fast_forward_min : 2;
    m->fast_forward_max = std::max(m->fast_forward_min, g->fast_forward_max);
    // A scale outside 1 to 1000 goes back to 1 instead of to the nearest limit, so 1001 gives 1.
    m->fast_forward_scale = g->fast_forward_scale >= 1 && g->fast_forward_scale <= 1000 ? g->fast_forward_scale : 1;
    // Zero means the game did not say, and counts as two players. Other values are held to 1 to 8,
    // and the profile may lower them further once it is chosen.
    m->player_count = g->player_count == 0 ? 2 : clamp(g->player_count, 1, 8);
    m->expected_crc32 = g->expected_crc32;
    m->has_crc32 = flag(g->has_crc32);
    take_list(m->expected_sha256, m->expected_sha256_count, g->expected_sha256, g->expected_sha256_count);
    take_list(m->expected_sha1, m->expected_sha1_count, g->expected_sha1, g->expected_sha1_count);
    take_list(m->known_dumps, m->known_dump_count, g->known_dumps, g->known_dump_count);
    m->requirement_note = g->requirement_note;
    m->unknown_dump_hint = g->unknown_dump_hint;
    m->unknown_dump_user = g->unknown_dump_user;
    m->pad_modes_offered = flag(g->pad_modes_offered);
    m->per_player_pad_mode = flag(g->per_player_pad_mode);
    m->fixed_pad_mode = clamp(g->fixed_pad_mode, 0, 2);
    m->single_controller_page = flag(g->single_controller_page);
    m->aspect_mask = g->aspect_mask;
    m->window_size_offered = flag(g->window_size_offered);
    m->renderer_offered = flag(g->renderer_offered);
    m->internal_resolution_offered = flag(g->internal_resolution_offered);
    m->aa_offered = flag(g->aa_offered);
    m->texture_filter_offered = flag(g->texture_filter_offered);
    take_list(m->texture_filter_labels, m->texture_filter_count, g->texture_filter_labels, g->texture_filter_count);
    m->texture_filter_values = m->texture_filter_count ? g->texture_filter_values : nullptr;
    m->fmv_filter_offered = flag(g->fmv_filter_offered);
    m->screen_kind_offered = flag(g->screen_kind_offered);
    m->scanlines_offered = flag(g->scanlines_offered);
    take_list(m->picker_patterns, m->picker_pattern_count, g->picker_patterns, g->picker_pattern_count);
    m->picker_label = g->picker_label;
    m->frame_interp_offered = flag(g->frame_interp_offered);
    m->spu_hq_offered = flag(g->spu_hq_offered);
    m->rewind_offered = flag(g->rewind_offered);
    m->vsync_offered = flag(g->vsync_offered);
    m->skip_fmv_offered = flag(g->skip_fmv_offered);
    m->bios_row_applies = flag(g->bios_row_applies);
    m->bios_file_label = g->bios_file_label;
    take_list(m->bios_picker_patterns, m->bios_picker_pattern_count, g->bios_picker_patterns,
              g->bios_picker_pattern_count);
    m->bios_picker_label = g->bios_picker_label;
    m->deadzone_offered = flag(g->deadzone_offered);
    m->identity_offered = flag(g->identity_offered);
    m->identity_note = g->identity_note;
    m->media_noun = g->media_noun && *g->media_noun ? g->media_noun : "ROM";
    take_list(m->languages, m->language_count, g->languages, g->language_count);
    // The roster counts its leading discs that name a default file.
    if (g->discs && g->disc_count >= 1 && g->discs[0].default_path && *g->discs[0].default_path) {
        m->roster = g->discs;
        int n = 0;
        while (n < std::min(g->disc_count, 8) && g->discs[n].default_path && *g->discs[n].default_path) ++n;
        m->disc_count = n;
    }
}

// Brings the saved pad modes in line with the game and the platform. It reads m->profile without a
// check, so the profile must be chosen first.
void normalize_pad_modes(LauncherModel* m)
{
    TolvikLauncherCSettings& s = m->settings;
    const LauncherSystemProfile* p = m->profile;
    const bool psx = p->is_psx();
    const bool ossarift = psx && lps_streq_ci(m->title, "Ossarift");
    if (!m->per_player_pad_mode) {
        // With no choice per player, the game's fixed mode replaces whatever was saved, in every
        // slot.
        for (int& mode : s.pad_mode) mode = m->fixed_pad_mode;
        return;
    }
    for (int i = 0; i < 8; ++i) {
        int& mode = s.pad_mode[i];
        // A profile with its own table decides alone: a mode whose id is not listed becomes the
        // first row's. The rules in the other branch are then not applied.
        if (p->pad_modes && p->pad_mode_count > 0) {
            bool found = false;
            for (int k = 0; k < p->pad_mode_count; ++k) found = found || p->pad_modes[k].id == mode;
            if (!found) mode = p->pad_modes[0].id;
        } else {
            if (mode == 0) mode = ossarift ? 2 : 1;
            // Mode 3 is kept only on PlayStation. This comes before the source_kind rule, which
            // spares mode 3; on another platform a saved 3 turns into 1 here and can then still
            // become 2.
            if (mode == 3 && !psx) mode = 1;
            if (!ossarift && s.source_kind[i] == 1 && mode != 3) mode = 2;
        }
    }
}

// Checks the saved picture and input options against what the game offers. Most options that are
// not offered keep their saved value untouched. It needs the game information, the settings and
// the profile in place.
void normalize_display(LauncherModel* m)
{
    TolvikLauncherCSettings& s = m->settings;
    // When the game names its view modes, aspect is an index into those labels and aspect_mask is
    // ignored. The mask counts only when there are no labels.
    if (m->view_mode_count > 0) {
        s.aspect = clamp(s.aspect, 0, m->view_mode_count - 1);
    } else if (m->aspect_mask) {
        // Steps down from the saved aspect to the nearest one whose bit is set. With mask 5 (bits
        // 0 and 2), aspect 2 stays and aspect 1 becomes 0. It stops at 0 without testing bit 0.
        int a = clamp(s.aspect, 0, 2);
        while (a > 0 && !(m->aspect_mask & (1 << a))) --a;
        s.aspect = a;
    }
    s.display_layout = m->display_layout_count > 0 ? clamp(s.display_layout, 0, m->display_layout_count - 1) : 0;
    // Only these four widths are valid, and any other falls back to 960 rather than to the
    // nearest: 1900 also becomes 960.
    if (m->window_size_offered && !in_list(s.window_width, {960, 1280, 1600, 1920})) s.window_width = 960;
    if (m->internal_resolution_offered) {
        // Zero stands for unset and becomes 1. The value is within 1 to 4 before the internal
        // resolution step below is applied.
        s.supersampling = clamp(s.supersampling == 0 ? 1 : s.supersampling, 1, 4);
        launcher_model_apply_internal_resolution_settings(m);
    }
    if (m->screen_kind_offered) {
        const int count = launcher_model_screen_kind_count(m);
        s.screen_kind = clamp(s.screen_kind, 0, count - 1);
    }
    if (m->texture_filter_offered) s.texture_filter = launcher_model_normalize_texture_filter(m, s.texture_filter);
    if (m->fmv_filter_offered && (s.fmv_filter < 1 || s.fmv_filter > 4)) s.fmv_filter = 4;
    launcher_model_apply_renderer_settings(m);
    if (m->frame_interp_offered && !in_list(s.interp_fps, {0, 90, 120, 144, 165, 240})) s.interp_fps = 0;
    if (m->vsync_offered && (s.vsync < 1 || s.vsync > 4)) s.vsync = 1;
    if (m->language_count > 0) s.language = clamp(s.language, 0, m->language_count - 1);
    if (m->deadzone_offered) {
        // Integer division rounds down to a step of 5 before limiting: 23 / 5 * 5 is 20, and 57
        // gives 55 and then 50. Both entries take the first one's value, so a different second
        // value is lost.
        const int dz = clamp(s.deadzone[0] / 5 * 5, 0, 50);
        s.deadzone[0] = s.deadzone[1] = dz;
    }
    if (m->mouse_offered) {
        // A sensitivity of zero or less marks mouse settings that were never filled in, so the
        // whole group gets its defaults, including the first player's source_kind. Afterwards the
        // value is positive, so settings saved from here keep the player's own choices next time.
        if (s.mouse_sensitivity <= 0) {
            s.source_kind[0] = 1;
            s.keyboard_mouse = 1;
            s.mouse_sensitivity = 0.06f;
            s.mouse_invert_x = 0;
            s.mouse_invert_y = 1;
            s.mouse_binds[0] = 0;
            s.mouse_binds[1] = 2;
            s.mouse_binds[2] = -1;
        } else {
            s.mouse_sensitivity = clamp(s.mouse_sensitivity, 0.01f, 0.5f);
        }
    }
    // Zero or less means unset and gives 1.0; only a positive value is limited to 0.25 to 4.
    if (m->gyro_offered)
        s.gyro_sensitivity = s.gyro_sensitivity <= 0 ? 1.0f : clamp(s.gyro_sensitivity, 0.25f, 4.0f);
    if (m->profile->widescreen_cells()) s.widescreen_cells = s.widescreen_cells == 0 ? 8 : clamp(s.widescreen_cells, 1, 16);
}

}  // namespace

// Builds the model from nothing, in an order that matters: game information, settings, profile,
// the checks that need the profile, the file, and last the states that depend on the file. Both
// settings and g may be null. Neither settings nor rom_path may point into m, because m is cleared
// before they are read.
void launcher_model_init(LauncherModel* m, const TolvikLauncherCSettings* settings,
                         const TolvikLauncherCGameInfo* g, const char* rom_path)
{
    if (!m) return;
    // Later steps count on this clearing: copy_game_info skips inactive features, and several
    // texts and flags are written only when there is something to write. Nothing held by an
    // earlier use of the model is released here.
    std::memset(static_cast<void*>(m), 0, sizeof *m);
    // 2. Game information.
    if (!g) {
        // The same fallbacks that copy_game_info applies to empty fields, so later code finds
        // usable texts and a valid fast-forward range without game information as well.
        m->title = "Unknown Game";
        m->region_label = "";
        m->player_count = 2;
        m->media_noun = "ROM";
        m->assist_default_index = -1;
        m->rom_sidecar_name = "rom.cfg";
        m->fast_forward_min = m->fast_forward_max = 2;
        m->fast_forward_scale = 1;
    } else {
        copy_game_info(m, g);
    }
    // 3, 4. Settings, checked against what is offered.
    if (settings) m->settings = *settings;
    TolvikLauncherCSettings& s = m->settings;
    // The count is 0 when netplay is not enabled or no names are given, so the index then goes
    // back to 0.
    if (s.netplay_view_index < 0 || s.netplay_view_index >= m->netplay_display_count) s.netplay_view_index = 0;
    // The saved disc number starts at 1 and the index at 0. With two discs, number 3 gives min(2,
    // 1) = 1, the last disc, and an unset 0 gives the first. Without a roster the index is -1.
    m->selected_disc = m->disc_count > 0
                           ? (s.selected_disc_number < 1 ? 0 : clamp(s.selected_disc_number - 1, 0, m->disc_count - 1))
                           : -1;
    if (!in_list(s.rewind_depth, {50, 100, 150, 200})) s.rewind_depth = 50;
    if (!in_list(s.rewind_interval, {1, 4, 8, 12, 15, 30})) s.rewind_interval = 15;
    // An unoffered patch loses its path too, so it cannot come back from old settings. When
    // patching is offered but no path is saved, only the apply switch is turned off.
    if (!m->rom_patch_offered) {
        s.rom_patch_apply = 0;
        s.rom_patch_path[0] = '\0';
    } else if (!s.rom_patch_path[0]) {
        s.rom_patch_apply = 0;
    }
    // Cleared at each start even when the patch path is kept, so results saved from an earlier
    // patch are not taken for the present one.
    s.rom_patch_source[0] = s.patched_sha1[0] = s.patched_crc32[0] = '\0';
    s.fast_forward_toggle = s.fast_forward_toggle ? 1 : 0;
    if (s.fast_forward_speed < 1) s.fast_forward_speed = m->fast_forward_min;
    s.fast_forward_speed = clamp(s.fast_forward_speed, m->fast_forward_min, m->fast_forward_max);
    // 5. Assist bindings.
    if (g && g->assist_default_keys && g->assist_default_pads) {
        for (int i = 0; i < 8; ++i) {
            m->assist_default_keys[i] = g->assist_default_keys[i];
            m->assist_default_pads[i] = g->assist_default_pads[i];
            if (!s.assist_keys[i]) s.assist_keys[i] = m->assist_default_keys[i];
            if (!s.assist_pads[i]) s.assist_pads[i] = m->assist_default_pads[i];
        }
    } else {
        std::memcpy(m->assist_default_keys, s.assist_keys, sizeof s.assist_keys);
        std::memcpy(m->assist_default_pads, s.assist_pads, sizeof s.assist_pads);
    }
    // 6.
    if (m->sharp_filter_offered) {
        s.linear_filter = s.linear_filter ? 1 : 0;
        // Linear and sharp filtering exclude each other, and linear wins if both were saved.
        if (s.linear_filter) s.sharp_filter = 0;
    }
    if (m->frame_blend_offered) s.frame_blend = s.frame_blend ? 1 : 0;
    if (m->run_ahead_offered) s.run_ahead = clamp(s.run_ahead, 0, 4);
    if (!m->record_replay_offered || s.record_replay < 0) s.record_replay = 0;
    // 7, 8. Netplay launch block and lobby defaults.
    s.netplay_launch = {};
    const TolvikLauncherCNetplayCallbacks* np = m->netplay;
    // The saved name comes first, and the callback is asked only when it is empty. This has to
    // precede the two uses below, which fill the lobby name and title from the result. Without any
    // name the title stays empty.
    if (!s.player_name[0] && np && np->default_name) copy_str(s.player_name, 64, np->default_name(np->user));
    copy_str(m->lobby_name, sizeof m->lobby_name, s.player_name);
    if (np && np->server_text) copy_str(m->lobby_server, sizeof m->lobby_server, np->server_text(np->user));
    if (s.player_name[0]) std::snprintf(m->lobby_title, sizeof m->lobby_title, "%s's Lobby", s.player_name);
    copy_str(m->lobby_port, sizeof m->lobby_port, "7777");
    copy_str(m->lobby_host_port, sizeof m->lobby_host_port, "7777");
    copy_str(m->lobby_public_address, sizeof m->lobby_public_address, "Detecting...");
    copy_str(m->lobby_host_address, sizeof m->lobby_host_address, "127.0.0.1");
    m->lobby_room_index = -1;
    m->room = {};
    m->room.selected = -1;
    m->room.list_source = 2;
    m->room.input_delay = 2;
    m->room.input_prediction = 4;
    copy_str(m->room.preferred_port, sizeof m->room.preferred_port, "7777");
    m->lobby_seats = 6;
    m->lobby_timeout = 10;
    m->lobby_auto_ready = 1;
    // 9, 10.
    if (g && g->defaults) {
        // A full copy, so the game's defaults need not outlive this call. The separate flag tells
        // real defaults that happen to be zero from none at all.
        m->defaults = *g->defaults;
        m->defaults_valid = 1;
    }
    if (!m->adaptive_view_offered) s.adaptive_view = 0;
    // The game side hands over a card turned off as -1.
    for (int& e : s.memcard_enabled) e = e > 0 ? 1 : 0;
    // 11, 12. Profile.
    m->profile = launcher_profile_for_system(g ? g->system_name : nullptr, g);
    m->start_from_offered = flag(m->profile->start_from);
    m->start_count = 0;
    m->selected_start = -1;
    // The platform's limit overrides the game's number: 4 players on Game Boy Advance, whose
    // profile allows 1, becomes 1.
    if (m->profile->max_players > 0) m->player_count = clamp(m->player_count, 1, m->profile->max_players);
    // 13. Room size.
    m->lobby_max_players = m->player_count < 1 ? 2 : m->player_count;
    // Only an answer above 1 replaces the local player count. The final limit keeps rooms between
    // 2 and 8, so a one-player game still gets a room for two.
    if (m->netplay_enabled && np && np->room_max_players) {
        const int n = np->room_max_players(np->user, 0);
        if (n > 1) m->lobby_max_players = n;
    }
    m->lobby_max_players = clamp(m->lobby_max_players, 2, 8);
    if (m->netplay_enabled && np && np->auto_ready) {
        const int a = np->auto_ready(np->user);
        // A negative answer keeps the default of 1 set earlier. It has to be tested first because
        // flag would turn -1 into 1.
        if (a >= 0) m->lobby_auto_ready = flag(a);
    }
    // 14 - 16.
    if (m->pad_modes_offered) normalize_pad_modes(m);
    for (int port = 0; port < launcher_model_pak_ports(m); ++port) {
        m->pak_carts[port] = {};
        // Only a port with a saved cartridge path is identified, and an empty save path is passed
        // as null rather than as "". pak_identified is set on success only; otherwise it stays 0
        // from the clearing.
        if (s.pak_rom_path[port][0] && m->pak_identify) {
            char save[512] = {};
            const char* sp = s.pak_save_path[port][0] ? s.pak_save_path[port] : nullptr;
            if (m->pak_identify(s.pak_rom_path[port], sp, &m->pak_carts[port], save)) m->pak_identified[port] = 1;
        }
    }
    normalize_display(m);
    // 17. The file, restored from the sidecars when the given one is gone.
    char cached[1024] = {};
    // A locked selection uses rom_path exactly as given and skips the lookup in the sidecars.
    const bool locked = g && g->disc_selection_locked;
    const char* chosen = rom_path;
    if ((!g || !locked) && lm_load_cached_rom_path(g, rom_path, cached)) chosen = cached;
    // chosen may point at the local buffer cached, which is gone when this function returns, so
    // the path has to be copied into the model and not kept as a pointer.
    launcher_model_set_rom(m, chosen);
    if (g) {
        // These three are set only now, so they still read as zero while launcher_model_set_rom
        // runs.
        m->disc_selection_locked = flag(g->disc_selection_locked);
        m->artwork_dir = g->artwork_dir;
        m->quick_controls = flag(g->quick_controls);
    }
    // 18.
    launcher_model_password_reload(m);
    lm_inspect_memcard(m, 0);
    lm_inspect_memcard(m, 1);
    // 19.
    m->view = 0;
    m->setup_guided = 0;
    m->setup_toolchain_ok = 1;
    m->toolchain_auto_download = 1;
    m->toolchain_ready = m->toolchain_update_available = m->toolchain_update_skipped = 0;
    m->toolchain_message[0] = m->toolchain_version[0] = '\0';
    // The BIOS fields are reset before launcher_model_refresh_bios_status runs below; moving the
    // reset after it would wipe anything it had set in them.
    m->bios_needs_prepare = 0;
    m->bios_confirm_open = 0;
    m->bios_pending_path[0] = '\0';
    m->bios_change_uncommitted = 0;
    m->included_bios_available = 1;
    m->job_title[0] = m->job_status[0] = m->job_error[0] = '\0';
    m->job_fraction = -1;
    m->disc_prepared = 0;
    m->product_path[0] = '\0';
    // 20.
    if (!g || !g->toolchain_offered) {
        m->toolchain_offered = 0;
        m->toolchain_is_ready = nullptr;
        m->toolchain_ensure = nullptr;
        m->toolchain_update_available_fn = nullptr;
    }
    // Must come before the guided setup check, which reads bios_ok and bios_needs_prepare.
    launcher_model_refresh_bios_status(m);
    // 21. A netplay launch waiting for this window.
    if (g && g->pending_netplay_launch && m->netplay_enabled) {
        const int pending = np->launch_pending ? np->launch_pending(np->user) : 0;
        if (!m->netplay_view_open) {
            m->netplay_view_open = 1;
            if (m->netplay_view_changed) m->netplay_view_changed(1, 3);
        }
        m->view = 3;
        m->lobby_entered = 1;
        if (pending) {
            copy_str(m->lobby_join_note, sizeof m->lobby_join_note, g->netplay_join_note);
            if (np->auto_ready) m->lobby_auto_ready = flag(np->auto_ready(np->user));
            const int seats = np->seat_count ? np->seat_count(np->user) : 0;
            // Fewer than two seats, including the 0 used when there is no callback, falls back to
            // six.
            m->lobby_seats = seats < 2 ? 6 : seats;
        } else {
            m->lobby_join_note[0] = '\0';
        }
    }
    // 22. Guided setup.
    if (m->setup_mode) {
        // A size text of "--" counts as having no file even when has_file is set.
        const bool no_file = !m->has_file || std::strcmp(m->file_size_text, "--") == 0;
        // A BIOS that only needs preparing does not force guided setup; one that is neither
        // accepted nor preparable does, provided the BIOS row applies.
        const bool bios_blocks = m->bios_row_applies && !m->bios_ok && !m->bios_needs_prepare;
        m->setup_guided = flag((g && g->force_setup) || no_file || bios_blocks);
    }
    // 23. Toolchain.
    if (m->toolchain_offered) {
        // Without a hook the toolchain counts as not ready. g can be used freely in this block,
        // since a null g cleared toolchain_offered above. The repair note goes into job_status,
        // which is why this follows the reset of the job texts.
        m->toolchain_ready = flag(m->toolchain_is_ready && m->toolchain_is_ready(m));
        if (!m->toolchain_ready) {
            const char* note = g->toolchain_repair_note ? g->toolchain_repair_note() : nullptr;
            if (note && *note) copy_str(m->job_status, sizeof m->job_status, note);
        } else if (m->toolchain_update_available_fn) {
            // Zeroed so that a callback which writes nothing leaves empty texts. A message or
            // version is kept even when no update is available, as long as it is not empty.
            char msg[64] = {}, ver[64] = {};
            const int avail = m->toolchain_update_available_fn(msg, sizeof msg, ver, sizeof ver);
            m->toolchain_update_available = flag(avail);
            if (avail || msg[0]) copy_str(m->toolchain_message, sizeof m->toolchain_message, msg);
            if (avail || ver[0]) copy_str(m->toolchain_version, sizeof m->toolchain_version, ver);
        }
        // Only guided setup can be held up by the toolchain, either because it is not ready or
        // because an update is waiting. Otherwise this is 1 whatever the state.
        m->setup_toolchain_ok =
            m->setup_guided ? (m->toolchain_ready && !m->toolchain_update_available) : 1;
    } else {
        m->setup_toolchain_ok = 1;
        m->toolchain_ready = 1;
    }
    // 24. Binding labels.
    const int buttons = std::min(m->profile ? m->profile->pad_button_count : 12, 24);
    for (int i = 0; i < buttons; ++i) {
        copy_str(m->key_texts[0][i], 32, i < 12 ? kP1Defaults[i] : "(unbound)");
        copy_str(m->key_texts[1][i], 32, "(unbound)");
        copy_str(m->pad_texts[0][i], 32, "(unbound)");
        copy_str(m->pad_texts[1][i], 32, "(unbound)");
    }
    for (auto& t : m->hotkey_texts) t[0] = '\0';
}

// Hands the settings back and then remembers the chosen file for the next start. The settings are
// copied first, so the early returns below skip only the remembering. out may be null to do just
// the second part.
void launcher_model_commit(const LauncherModel* m, TolvikLauncherCSettings* out)
{
    if (!m) return;
    if (out) *out = m->settings;
    // Only a single-file game outside setup mode is remembered here; several discs or a profile
    // that needs a disc end the work at this point.
    if (m->setup_mode || m->disc_count > 1 || (m->profile && m->profile->needs_disc()) || !m->has_file) return;
    if (!lm_file_opens(m->file_path)) return;
    LauncherModel* mm = const_cast<LauncherModel*>(m);
    // When the game has fingerprints to compare with, only a file with verdict 1 is remembered.
    // Without fingerprints, a file that opens is enough.
    if (launcher_model_rom_has_fingerprint(mm) && m->file_verdict != 1) return;
    std::error_code ec;
    // A full path keeps the sidecar valid when the next start uses another working folder.
    // canonical also resolves symbolic links; if it fails, the plain absolute path is used. The
    // error_code forms report failure without throwing.
    std::filesystem::path real = std::filesystem::canonical(m->file_path, ec);
    if (ec) real = std::filesystem::absolute(m->file_path, ec);
    const char* name = m->rom_sidecar_name ? m->rom_sidecar_name : "rom.cfg";
    lm_write_sidecar_in_dir("", name, real.c_str());
    // The second copy goes beside the program, but only for a bare file name. A name with its own
    // folder part is not joined to the program's folder, and an empty program folder is skipped.
    if (!std::strchr(name, '/') && !std::strchr(name, '\\') && *lm_exe_dir())
        lm_write_sidecar_in_dir(lm_exe_dir(), name, real.c_str());
}

// Switches the view and tells the game when netplay opens or closes. Views 3, 7, 8 and 9 open it,
// and only view 0 closes it, so a visit to Settings in between causes no call. During the callback
// m->view still holds the old view, while netplay_view_open is already updated. Numbers above 9
// are ignored.
void launcher_model_set_view(LauncherModel* m, int view)
{
    if (!m || view > 9) return;
    if (m->netplay_enabled) {
        if ((view == 3 || view == 7 || view == 8 || view == 9) && !m->netplay_view_open) {
            m->netplay_view_open = 1;
            if (m->netplay_view_changed) m->netplay_view_changed(1, view);
        } else if (view == 0 && m->netplay_view_open) {
            m->netplay_view_open = 0;
            if (m->netplay_view_changed) m->netplay_view_changed(0, view);
        }
    }
    // Leaving view 3 for any other view, the remaining netplay views included, clears
    // lobby_entered; choosing view 3 again keeps it.
    if (m->view == 3 && view != 3) m->lobby_entered = 0;
    m->view = view;
}
