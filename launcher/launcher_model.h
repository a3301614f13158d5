/*
 * Declares the record behind the launcher's screens, together with the functions that read and
 * change it through a pointer. launcher_model_init takes the record with the player's settings,
 * the game information and a path, and launcher_model_commit takes it as const with a settings
 * record to fill. Arrays and nested records are stored inside the model, whereas text and lists
 * held by pointer are borrowed. A copy therefore duplicates the first kind and shares the second,
 * whose storage must outlive the model and its copies.
 */
#pragma once
// The launcher's view model: one plain record holding what the game side told
// the launcher, the player's working settings, the chosen file with its
// verdicts, the BIOS and setup state, the job state and the start-from rows.
// It owns no heap memory, so it copies whole.
#include <cstddef>
#include <cstdint>

#include "launcher/launcher_records.h"

// One row of a profile's pad_modes table. The label is a borrowed pointer, so its text has to live
// as long as the row.
struct LauncherPadModeRow {
    int id;
    const char* label;
    int button_count;
};

// What a console offers; psx is the console this build drives.
struct LauncherSystemProfile {
    const char* platform_id;
    const char* system_label;
    const char* asset_id;
    const char* media_kind;
    // Untyped, so the compiler cannot check what is stored here: whoever fills the table and
    // whoever reads it must agree on the element type, and pad_button_count is a count of those
    // elements.
    const void* pad_buttons;
    int pad_button_count;
    const char* pad_image;
    const char* pad_image_analog;
    const char* pad_image_digital;
    int max_players;
    int multitap_capable;
    int key_slots;
    // Valid indexes run from 0 to pad_mode_count - 1; table and count have to change together.
    const LauncherPadModeRow* pad_modes;
    int pad_mode_count;
    int per_port_pad_mode;
    // Has no count of its own beside it, unlike pad_modes, so a reader must take the length from
    // elsewhere before indexing.
    const int* gamepad_bind_order;
    int bind_grid_cols, bind_grid_rows;
    int paks_unbounded;
    int dashboard_tabbed;
    int card_tab_mode, card_tab_count;
    // LauncherModel is defined further down, so its name has to be declared by the included
    // records header for this pointer to compile. An implementation needs the full definition
    // before it can touch the model's fields.
    bool (*card_inspect)(LauncherModel* model, int card);
    // Positions carry the meaning: the accessors below read entries 16 and 18 and treat nonzero as
    // true. Inserting an entry ahead of them would change their answers without a compile error.
    int option_flags[20];  // [16] widescreen_cells, [18] needs_disc
    bool (*disc_verify_fallback)(LauncherModel* model, TolvikLauncherCDiscVerify* copy);
    int hotkey_mask;
    // The three panel lists come without counts, unlike file_patterns below. Code that walks them
    // must know how their end is marked.
    const char* const* panels_dashboard;
    const char* const* panels_settings;
    const char* const* panels_controller;
    const char* const* screen_kind_names;
    int screen_kind_count;
    const char* const* file_patterns;
    int file_pattern_count;
    const char* picker_label;
    const char* const* renderer_labels;
    int fixed_sample_rate;
    const char* brand_image;
    const char* wordmark_image;
    int start_from;

    // Named access to a numbered flag, which keeps the index in one place. Prefer it to reading
    // option_flags directly.
    bool widescreen_cells() const { return option_flags[16] != 0; }
    bool needs_disc() const { return option_flags[18] != 0; }
    bool is_psx() const;
    bool is(const char* id) const;
};

// One shared constant per console, defined in a source file. A model refers to its profile through
// a pointer to const, so changing console means changing that pointer, and per-session state
// belongs in the model.
extern const LauncherSystemProfile kSystemProfilePsx, kSystemProfileSnes, kSystemProfileN64, kSystemProfileGenesis,
    kSystemProfileGba, kSystemProfileNes, kSystemProfileGbc, kSystemProfileGb, kSystemProfileNds,
    kSystemProfile_smsgg, kSystemProfile_vb;

// The lobby screens' share of the model: the room the player is in, the
// dialogs the lobby views open, the match settings and the chat input.
struct LauncherLobbyModel {
    uint8_t lan_room;             // the room is a LAN or direct-IP lobby
    int list_source;              // 1 LAN, 2 lobby server
    // Zero is not the empty value here, so clearing the record to zero bytes does not mean "no
    // lobby"; -1 has to be written explicitly.
    int selected;                 // selected lobby of the list, -1 none
    uint8_t hosting_lan, list_requested;
    char room_lan_address[96];    // host:port of the LAN room
    char shown_address[64];
    char preferred_address[64];
    char preferred_port[16];
    // Must stay between 0 and 8, the number of slots in addresses.
    int address_count;
    TolvikLauncherCNetAddress addresses[8];
    int room_size;
    uint8_t settings_open, mods_open;
    int input_delay;
    uint8_t manual_delay;
    int input_prediction;
    uint8_t manual_prediction, rollback, option_a, option_b;
    char public_address[64];
    // Because it is never reset during a model's life, a second request cannot be recognised as
    // new from this flag alone.
    uint8_t public_address_asked;  // cleared only when the model is made
    char relay_text[200];
    // Holds 255 bytes of text and the terminator. The limit is in bytes, so UTF-8 text outside
    // ASCII fits fewer characters.
    char chat_input[256];
    uint32_t chat_scroll_marker;
    uint8_t chat_focus;
    uint8_t join_password_open;
    char join_password[64];
    uint8_t report_open;
    char report_message_id[40];
    char report_name[64];
    int report_reason;
    // The longest text field of the lobby part: 511 bytes and a terminator. Copying it to a
    // smaller field such as report_status, with 160 bytes, needs that field's own size as the
    // limit.
    char report_comment[512];
    char report_status[160];
    uint8_t moderation_open, automatch_picker_open;
};

struct LauncherModel {
    // 1. Game identity.
    const char* title;
    // The strings here are pointers to const text owned elsewhere. Assigning one replaces the
    // pointer and copies nothing, so a temporary string must not be stored.
    const char* region_label;
    const char* system_name;
    const char* rom_sidecar_name;
    // 2. Feature flags.
    uint8_t widescreen_offered, msu1_offered;
    const char* msu1_hint;
    const char* msu1_patch_path;
    uint8_t msu1_prompt_open, msu1_patched, sram_offered;
    const char* sram_path;
    uint8_t solar_offered, host_driven, open_launcher_offered, integer_scale_offered, hd_pack_offered;
    const char* password_text_path;
    const char* password_label_fallback;
    const char* password_save_path;
    const char* password_label;
    int password_min_size, password_offset;
    char password_text[128];
    uint8_t zapper_offered, zapper_mouse, zapper_crosshair;
    // 3. Memory-card probes.
    uint16_t card_used_mask[2];
    // Parallel to card_used_mask: the same index, 0 or 1, selects the same card in all four
    // arrays.
    uint8_t card_created[2], card_valid[2], card_inspected[2];
    // 4. Game-side callbacks.
    int (*disc_verify)(const char*, TolvikLauncherCDiscVerify*);
    // The verification and inspection callbacks are plain function pointers that receive a path
    // and a result record to fill. They cannot carry captured state, and a pointer that was not
    // supplied must be tested before the call.
    int (*memcard_inspect)(const char*, TolvikLauncherCMemcard*);
    int (*bios_verify)(const char*, TolvikLauncherCBiosVerify*);
    // This form has a leading void* for the callee's context, which the plain variant above lacks.
    // The pointer is passed along untyped, so the callee must cast it back to the type it was made
    // from.
    int (*bios_verify_ex)(void*, const char*, const char*, TolvikLauncherCBiosVerify*);
    void* bios_verify_user;
    uint8_t host_persists_setup;
    // Neither persist hook returns a value, so a failure cannot be learned from the call itself.
    // Both receive the model as a mutable pointer and may change it; fields read before the call
    // should be read again after it.
    void (*persist_setup)(void*, const char*, const char*, const char*, LauncherModel*);
    void (*persist_setup_discs)(void*, const char**, int, const char*, LauncherModel*);
    void* setup_user;
    // 5. Setup-host hooks and texts.
    LauncherPrepareDiscHook prepare_disc;
    LauncherBuildHook prepare_generate;
    LauncherBiosPrepareHook bios_prepare;
    const char* bios_prepare_title;
    const char* bios_prepare_note;
    const char* bios_prepare_button;
    const char* bios_prepare_progress_text;
    const char* bios_ready_text;
    LauncherBuildHook rebuild, pgo_optimize, fmv_timing_optimize;
    const char* generate_label;
    const char* generate_note;
    const char* generate_button_label;
    const char* generate_progress_text;
    const char* sources_ready_text;
    const char* rebuild_progress_text;
    const char* build_complete_text;
    const char* pgo_progress_text;
    const char* pgo_complete_text;
    const char* fmv_timing_progress_text;
    const char* fmv_timing_complete_text;
    uint8_t generate_offered, auto_build_after_generate, relaunch_after_build, setup_needs_generate,
        toolchain_offered;
    int (*toolchain_is_ready)(LauncherModel*);
    LauncherToolchainEnsureHook toolchain_ensure;
    // Takes two separate text buffers, each followed by its own size. Pass the sizes in the same
    // order as the buffers, since swapping them would still compile.
    int (*toolchain_update_available_fn)(char*, size_t, char*, size_t);
    // 6. Setup progress.
    uint8_t disc_prepared, disc_refused_in_setup;
    char product_path[512];
    uint8_t closing_for_region;
    // 7.
    const char* boxart_path;
    char user_dir[512];
    // 8. Paks.
    int pak_port_count;
    int (*pak_identify)(const char*, const char*, TolvikLauncherCPakCart*, char*);
    // Four slots, matched by index with pak_identified. A port index must stay below 4 as well as
    // below pak_port_count.
    TolvikLauncherCPakCart pak_carts[4];
    uint8_t pak_identified[4];
    // 9. Option lists.
    const char* const* audio_devices;
    int audio_device_count;
    const char* const* renderer_labels;
    int renderer_label_count;
    // Ids and labels have separate counts, so an index that is valid for one list has to be
    // checked against the other's count before use there.
    const char* const* renderer_ids;
    int renderer_id_count;
    const char* renderer_note;
    const char* const* internal_resolution_labels;
    // Shares one count with the labels: entry i of both arrays describes the same choice. With a
    // count of 3, both need three entries, and sorting or filtering one means doing the same to
    // the other.
    const int* internal_resolution_values;
    int internal_resolution_count;
    const char* internal_resolution_note;
    uint8_t render_pipeline_offered, linear_filter_hidden, binds_hidden, mouse_offered, gyro_offered,
        sharp_filter_offered, affine_filter_offered, frame_blend_offered;
    uint8_t run_ahead_offered, record_replay_offered, start_from_offered, shader_offered, netplay_enabled,
        netplay_view_open;
    void (*netplay_view_changed)(int, int);
    const char* const* netplay_display_names;
    int netplay_display_count;
    uint8_t setup_mode;
    const TolvikLauncherCNetplayCallbacks* netplay;
    const TolvikLauncherCModProvider* mod_provider;
    int mod_feature_index;
    uint8_t mods_tab;
    char mod_error[256];  // the last mod provider failure, shown as one status line
    int mod_package_index;  // the Mods page's selected package (provider index)
    char mod_search[96];    // the Mods page's search, shared by both views
    // 10. ROM patch.
    uint8_t rom_patch_offered;
    const char* rom_patch_cache_dir;
    const char* expected_patched_sha1;
    char rom_patch_message[256];
    char patched_rom_path[512];
    // Room for the 40 hexadecimal digits of a SHA-1 and the terminator.
    char patched_rom_sha1[41];
    // 11. View, assist and display lists.
    const char* const* view_mode_labels;
    int view_mode_count;
    uint8_t aspect_experimental;
    const char* aspect_section_label;
    const char* aspect_section_tooltip;
    uint8_t adaptive_view_offered;
    const char* const* display_layout_labels;
    int display_layout_count;
    uint8_t assist_tools_present;
    const char* assist_disclosure;
    uint8_t virtual_stylus_offered, settings_bindings;
    // The launcher keeps this console's settings in its own store (saved on Play or close).
    uint8_t settings_store_applies;
    const char* const* assist_names;
    int assist_count;
    int assist_default_index;
    const char* credits_text;
    // 12. Players.
    int fast_forward_min, fast_forward_max, fast_forward_scale;
    // Both arrays have eight entries, while assist_count is a free integer. A loop driven by that
    // count must also stop at 8 here.
    int assist_default_keys[8], assist_default_pads[8];
    int player_count;
    // 13. Fingerprints.
    uint32_t expected_crc32;
    // A separate flag because 0 is a possible CRC-32 and could not stand for "none expected".
    uint8_t has_crc32;
    // Points to rows of 32 raw bytes, so expected_sha256[i] is one whole digest. file_sha256 holds
    // text instead, and one form has to be converted before the two are compared.
    const uint8_t (*expected_sha256)[32];
    int expected_sha256_count;
    // These are strings, unlike the raw SHA-256 rows above; the pointers and their text are
    // borrowed.
    const char* const* expected_sha1;
    int expected_sha1_count;
    const TolvikLauncherCKnownDump* known_dumps;
    int known_dump_count;
    const char* requirement_note;
    int (*unknown_dump_hint)(void*, const uint8_t*, size_t, char*, size_t);
    void* unknown_dump_user;
    // 14. Pad, display and system offers.
    uint8_t pad_modes_offered, per_player_pad_mode;
    int fixed_pad_mode;
    uint8_t single_controller_page;
    int aspect_mask;
    uint8_t window_size_offered, renderer_offered, internal_resolution_offered, aa_offered, texture_filter_offered;
    const char* const* texture_filter_labels;
    // Paired with texture_filter_labels under a single count, in the same way as the internal
    // resolution lists: the row index picks the label, and the number at that index is its value.
    const int* texture_filter_values;
    int texture_filter_count;
    uint8_t fmv_filter_offered, screen_kind_offered, scanlines_offered;
    const char* const* picker_patterns;
    int picker_pattern_count;
    const char* picker_label;
    uint8_t frame_interp_offered, spu_hq_offered, rewind_offered, vsync_offered, skip_fmv_offered,
        bios_row_applies;
    const char* bios_file_label;
    const char* const* bios_picker_patterns;
    int bios_picker_pattern_count;
    const char* bios_picker_label;
    uint8_t deadzone_offered, identity_offered;
    const char* identity_note;
    const char* media_noun;
    const char* const* languages;
    int language_count;
    // 15.
    const LauncherSystemProfile* profile;
    // 16. Selected file.
    uint8_t has_file;
    char file_path[512];
    char file_sha1[41];
    char file_display_name[128];
    char file_size_text[48];
    // One flag per fingerprint kind, so a match on one can be told apart from a match on another.
    uint8_t crc32_matched, sha256_matched, sha1_matched;
    int file_verdict;
    // Digests as text: 64 hexadecimal digits for SHA-256 and 8 for CRC-32, each with one byte for
    // the terminator.
    char file_sha256[65];
    char file_crc32[9];
    char identified_as[128];
    char file_report[1024];
    // 17. Disc roster.
    const TolvikLauncherCDisc* roster;
    // The roster is borrowed and may have any length, but disc_paths and disc_labels have eight
    // rows. An index into those rows has to be below 8 too.
    int disc_count;
    int selected_disc;
    // Row i of paths and labels belongs to the same disc. A path can take 511 bytes, a label 31.
    char disc_paths[8][512];
    char disc_labels[8][32];
    // 18. Disc verification copy.
    char disc_serial[16];
    char disc_region[8];
    uint8_t disc_known;
    int disc_verdict;
    int disc_track_count;
    int disc_checked;
    char disc_title[65];
    char disc_note[160];
    int disc_serial_check;
    char disc_needed_serial[96];
    // 19.
    uint8_t disc_selection_locked;
    const char* artwork_dir;
    uint8_t quick_controls;
    char last_disc_note[256];
    int disc_note_reveal;
    // 20, 21. Settings.
    TolvikLauncherCSettings settings;
    // A full second record, not a pointer, so edits to settings do not reach it and restoring can
    // be a plain assignment. Check defaults_valid before relying on it.
    TolvikLauncherCSettings defaults;
    uint8_t defaults_valid;
    // 22. View state.
    int view;
    int close_request;  // 0 none, 1 play, 2 closed, 3 relaunch after a build
    int config_player, player_tab, card_tab;
    // 23. Start-from.
    LauncherStartEntry start_entries[48];
    // At most 48, the size of start_entries. The rows live inside the record and are copied along
    // with it.
    int start_count;
    int selected_start;
    StartScanSummary start_extra;
    // 24. Confirmations.
    uint8_t skip_confirm_open, pgo_confirm_open, fmv_timing_confirm_open;
    // 25. Setup and toolchain.
    uint8_t setup_guided;
    int setup_toolchain_ok;
    uint8_t toolchain_auto_download, toolchain_ready, toolchain_update_available, toolchain_update_skipped;
    char toolchain_message[64];
    char toolchain_version[64];
    char toolchain_zip_path[512];
    // 26. BIOS.
    uint8_t bios_ok, bios_crc_mismatch, bios_needs_prepare, included_bios_available;
    char bios_message[256];
    uint8_t bios_builtin, bios_unusable, bios_confirm_open;
    // As large as file_path, bios_previous_path and each disc_paths row, so text can move between
    // them without being cut.
    char bios_pending_path[512];
    uint8_t bios_regen_requested, bios_change_uncommitted;
    char bios_previous_path[512];
    uint8_t bios_play_prompt_open;
    // 27. Job.
    uint8_t job_running;
    int launch_state;
    float job_spinner;
    // A float alongside the text fields, so progress can be drawn without parsing job_status.
    float job_fraction;
    char job_title[128];
    char job_status[256];
    char job_error[256];
    // 28. Lobby.
    uint8_t lobby_entered;
    int lobby_room_index;
    char lobby_name[64];
    char lobby_server[256];
    char lobby_title[96];
    char lobby_port[16];
    char lobby_host_port[16];
    char lobby_public_address[64];
    char lobby_host_address[64];
    char lobby_join_note[96];
    int lobby_seats, lobby_timeout;
    uint8_t lobby_auto_ready;
    int lobby_max_players;
    // Held by value, so a model copy takes the room state along, and later changes to one copy do
    // not appear in the other.
    LauncherLobbyModel room;
    // 29.
    uint8_t restore_defaults_open;
    // 30. Input state.
    int gamepad_index[8];
    // Row i belongs to gamepad_index[i]; both have eight entries.
    char gamepad_name[8][64];
    uint8_t capturing;
    int capture_button, capture_alt_slot;
    uint8_t capture_from_pad, map_all_active, capture_wait_release;
    int map_all_step;
    uint8_t capture_armed, camera_capture;
    int camera_capture_slot;
    uint8_t capture_assist, hotkey_capture;
    int hotkey_capture_slot, hotkey_chord_slot;
    // The three tables for keys, alternative keys and pads have the same shape, so one pair of
    // indexes, below 8 and below 24, addresses the same cell in each. A cell holds 31 bytes and a
    // terminator, and each table takes 6144 bytes of the record.
    char key_texts[8][24][32];
    char alt_key_texts[8][24][32];
    char pad_texts[8][24][32];
    char camera_texts[12][32];
    // Cells are 260 bytes here against 32 in the tables above, so the limit for a copy should come
    // from sizeof on the destination cell, not from a shared constant.
    char hotkey_texts[27][260];
};

// --- Record and initialisation ---
void launcher_model_init(LauncherModel* model, const TolvikLauncherCSettings* settings,
                         const TolvikLauncherCGameInfo* info, const char* rom_path);
// The model's settings are its own copy, so edits made there do not reach the caller's record by
// themselves; this call is where they are handed over. The model is const here, and out receives
// the result.
void launcher_model_commit(const LauncherModel* model, TolvikLauncherCSettings* out);
void launcher_model_set_view(LauncherModel* model, int view);
const char* launcher_model_user_dir(const LauncherModel* model);
const char* launcher_view_name(int view);
// The size is the capacity of dst in bytes. sizeof gives it for the model's arrays, but for a
// field that is only a pointer sizeof gives the size of the pointer.
void copy_str(char* dst, size_t size, const char* src);
int lps_streq_ci(const char* a, const char* b);
// Whether the model's console profile has this platform id.
bool launcher_model_platform_is(const LauncherModel* model, const char* id);
float launcher_model_scroll_into_view(float item_top, float item_bottom, float view_top, float view_bottom,
                                      float margin);
// Takes no model, so the setting is not part of the record and is not duplicated when a model is
// copied.
void launcher_platform_set_quit_sdl(int quit);
int launcher_platform_quit_sdl();
// Hands out a pointer to a constant profile, which the caller neither changes nor frees.
const LauncherSystemProfile* launcher_profile_for_system(const char* name, const TolvikLauncherCGameInfo* info);

// --- Disc roster, file selection, identification, verification ---
void launcher_model_set_rom(LauncherModel* model, const char* path);
// Takes a mutable model even though it reads like a query, as do most functions below. Code that
// holds a const model cannot call them, and should not assume that the record is unchanged
// afterwards.
const char* launcher_model_rom_path(LauncherModel* model);
const char* launcher_model_effective_rom_path(LauncherModel* model);
int launcher_model_rom_verified(LauncherModel* model);
int launcher_model_rom_has_fingerprint(LauncherModel* model);
// The text goes into a buffer owned by the caller, and size is its full capacity including the
// terminator. The report function follows the same pattern.
int launcher_model_rom_headline(LauncherModel* model, char* out, size_t size);
int launcher_model_rom_report(LauncherModel* model, char* out, size_t size);
int launcher_model_disc_count(LauncherModel* model);
int launcher_model_disc_selected(LauncherModel* model);
int launcher_model_disc_number(LauncherModel* model, int i);
const char* launcher_model_disc_label(LauncherModel* model, int i);
const char* launcher_model_disc_path(LauncherModel* model, int i);
const char* launcher_model_disc_suggested_name(LauncherModel* model, int i);
int launcher_model_disc_ready(LauncherModel* model, int i);
int launcher_model_discs_ready_count(LauncherModel* model);
void launcher_model_select_disc(LauncherModel* model, int i);
void launcher_model_set_disc_path(LauncherModel* model, int i, const char* path);
int launcher_model_autofill_sibling_discs(LauncherModel* model);
int launcher_model_disc_serial_ok(LauncherModel* model);
int launcher_model_disc_serial_refused(LauncherModel* model);
int launcher_model_disc_refused_by_setup(LauncherModel* model);
// Gives two results: the text in out and a separate flag through shown, so a caller need not judge
// visibility by the text alone.
void launcher_model_disc_note(LauncherModel* model, char* out, size_t size, bool* shown);
int launcher_model_disc_note_reveal(LauncherModel* model);
int lm_load_cached_rom_path(const TolvikLauncherCGameInfo* info, const char* path, char* out);
int lm_try_cached_rom_name(const char* name, char* out);
int lm_cache_candidate_path(const char* dir, const char* name, char* out, size_t size);
void lm_run_disc_verification(LauncherModel* model);
// The folder of the running executable ("" when unknown).
const char* lm_exe_dir();
// The folder is kept outside any model, so setting it affects every later lm_exe_dir call,
// whichever model is in use.
void lm_set_exe_dir(const char* dir);
bool lm_file_opens(const char* path);

// --- BIOS status and sidecar files ---
void launcher_model_refresh_bios_status(LauncherModel* model);
void launcher_model_set_bios_path(LauncherModel* model, const char* path);
// Unlike the direct setter above, this one has matching accept and cancel calls. Read the model
// after it instead of assuming that the new path is already in force.
void launcher_model_request_bios_path(LauncherModel* model, const char* path);
void launcher_model_bios_confirm_accept(LauncherModel* model);
void launcher_model_bios_confirm_cancel(LauncherModel* model);
void launcher_model_bios_play_prompt(LauncherModel* model);
void launcher_model_bios_play_use_openbios(LauncherModel* model);
void launcher_model_bios_play_generate(LauncherModel* model);
void launcher_model_bios_play_cancel(LauncherModel* model);
int launcher_model_bios_applies(LauncherModel* model);
int launcher_model_bundled_bios_offered(LauncherModel* model);
int launcher_model_setup_bios_blocks_generate(LauncherModel* model);
int launcher_model_bios_missing(LauncherModel* model);
int launcher_model_bios_blocks_play(LauncherModel* model);
int launcher_model_setup_media_confirm_only(LauncherModel* model);
int launcher_model_setup_needs_bios_regen(LauncherModel* model);
int launcher_model_bios_prepare_available(LauncherModel* model);
const char* launcher_model_bios_prepare_title(LauncherModel* model);
const char* launcher_model_bios_prepare_note(LauncherModel* model);
const char* launcher_model_bios_prepare_button(LauncherModel* model);
const char* launcher_model_setup_bios_regen_blocker(LauncherModel* model);
int launcher_model_can_start_bios_regen(LauncherModel* model);
void launcher_model_setup_start_bios_regen(LauncherModel* model);
int launcher_model_can_finish_setup(LauncherModel* model);
void launcher_model_finish_setup(LauncherModel* model);
// False when a sidecar could not be written or removed (each failure is reported).
bool lm_persist_setup_sidecars(LauncherModel* model);
bool lm_write_sidecar_in_dir(const char* dir, const char* name, const char* value);
void lm_bios_kick_generate(LauncherModel* model);
void lm_bios_revert_uncommitted(LauncherModel* model);

// --- Background jobs ---
void launcher_model_start_prepare_disc(LauncherModel* model, const char* path);
void launcher_model_start_rebuild(LauncherModel* model);
void launcher_model_begin_rebuild_locked(LauncherModel* model);
void launcher_model_request_pgo_optimize(LauncherModel* model);
void launcher_model_request_fmv_timing_optimize(LauncherModel* model);
void launcher_model_pgo_confirm_cancel(LauncherModel* model);
void launcher_model_fmv_timing_confirm_cancel(LauncherModel* model);
void launcher_model_pgo_confirm_accept(LauncherModel* model);
void launcher_model_fmv_timing_confirm_accept(LauncherModel* model);
void launcher_model_begin_bios_prepare(LauncherModel* model);
void launcher_model_start_ensure_toolchain(LauncherModel* model);
bool launcher_model_can_advance_toolchain(LauncherModel* model);
void launcher_model_skip_toolchain_update(LauncherModel* model);
void launcher_model_poll_prepare_disc(LauncherModel* model);
// Waits for a running job's thread and detaches it from the model; the window
// calls it before the model goes away.
void launcher_model_job_release(LauncherModel* model);
// The job arrives as void* to suit a callback signature, so the caller must pass the same kind of
// object the function casts back to; the compiler cannot check this.
void prep_progress_cb(void* job, const char* text, float fraction);

// --- Launch gate, start-from, netplay gate ---
int launcher_model_can_launch(LauncherModel* model);
bool launcher_model_can_open_mods(LauncherModel* model);
void launcher_model_launch_request(LauncherModel* model);
int launcher_model_launch_announced(LauncherModel* model);
int launcher_model_launch_due(LauncherModel* model);
void launcher_model_launch_finish(LauncherModel* model, bool done);
int launcher_model_start_from_available(LauncherModel* model);
// The model has 48 row slots, whatever count the caller passes. Use launcher_model_start_count
// afterwards for the number held, not the count that was offered.
int launcher_model_set_start_entries(LauncherModel* model, const LauncherStartEntry* rows, int count,
                                     const StartScanSummary* summary);
int launcher_model_start_count(LauncherModel* model);
const LauncherStartEntry* launcher_model_start_entry(LauncherModel* model, int i);
int launcher_model_start_selected(LauncherModel* model);
void launcher_model_select_start(LauncherModel* model, int i);
// Slot and path come back through separate pointers, and the int result is apart from both; look
// at it before using either.
int launcher_model_start_handover(LauncherModel* model, int* slot_out, const char** path_out);
bool launcher_model_netplay_disc_ok(LauncherModel* model);
int launcher_model_netplay_room_max_players(LauncherModel* model, bool flag);
const char* launcher_model_relay_error_text(const char* code, bool host_side);

// --- Memory cards, paks, battery saves, ROM patches, passwords ---
void lm_inspect_memcard(LauncherModel* model, int card);
int launcher_model_memcard_blocks_used(LauncherModel* model, int card);
void launcher_model_set_memcard_path(LauncherModel* model, int card, const char* path);
void launcher_model_toggle_memcard(LauncherModel* model, int card);
// False (nothing changed) when the card could not be created.
bool launcher_model_new_memcard(LauncherModel* model, int card, const char* path);
int launcher_model_pak_ports(LauncherModel* model);
void launcher_model_set_tpak_rom(LauncherModel* model, int port, const char* path);
void launcher_model_set_tpak_save(LauncherModel* model, int port, const char* path);
void launcher_model_clear_tpak(LauncherModel* model, int port);
int launcher_model_tpak_enabled(LauncherModel* model, int port);
void launcher_model_toggle_tpak(LauncherModel* model, int port);
void launcher_model_import_sram(LauncherModel* model, const char* path);
void launcher_model_clear_sram(LauncherModel* model);
bool lm_copy_file(const char* src, const char* dst);
void launcher_model_set_rom_patch(LauncherModel* model, const char* path);
void launcher_model_clear_rom_patch(LauncherModel* model);
void launcher_model_toggle_rom_patch(LauncherModel* model);
int launcher_model_prepare_rom_patch(LauncherModel* model);
void launcher_model_apply_msu1_patch(LauncherModel* model);
void launcher_model_skip_msu1_patch(LauncherModel* model);
void launcher_model_password_reload(LauncherModel* model);
// The model's password_text has 128 bytes, so 127 bytes of text is the most that it can hold.
void launcher_model_password_commit(LauncherModel* model, const char* text);
