#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <toml.hpp>

#include "config/host_options.h"
#include "config/settings_paths.h"
#include "host/game_description.h"
#include "host/host_env.h"
#include "host/title_options.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/bus/memory.h"

namespace fs = std::filesystem;

namespace host {

namespace {

constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
constexpr uint32_t kTextImageLow = 0x10000;
constexpr int32_t kAutoResolution = -2;
constexpr int32_t kPadHotkeyChordBase = 1000;

// The gamepad button names of the platform layer, by button number.
const char* const kGamepadButtonNames[] = {
    "south", "east", "west", "north", "back", "guide", "start", "leftstick", "rightstick", "leftshoulder",
    "rightshoulder", "dpup", "dpdown", "dpleft", "dpright", "misc1", "right_paddle1", "left_paddle1",
    "right_paddle2", "left_paddle2", "touchpad", "misc2", "misc3", "misc4", "misc5", "misc6"};

int gamepad_button_from_string(const std::string& name)
{
    for (int i = 0; i < int(std::size(kGamepadButtonNames)); ++i)
        if (name == kGamepadButtonNames[i]) return i;
    // The face buttons also go by their letters.
    if (name == "a") return 0;
    if (name == "b") return 1;
    if (name == "x") return 2;
    if (name == "y") return 3;
    return -1;
}

std::string upper_stem(const std::string& path)
{
    std::string stem = fs::path(path).stem().string();
    for (char& ch : stem) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return stem;
}

// [video] fov_scale of the description: a number in (0, 8], else 1.
double projection_scale_from_description(const std::string& path)
{
    try {
        const toml::value doc = toml::parse(path);
        if (!doc.contains("video") || !doc.at("video").contains("fov_scale")) return 1.0;
        const toml::value& v = doc.at("video").at("fov_scale");
        if (!v.is_integer() && !v.is_floating()) {
            std::fputs("lumivane: [video] fov_scale must be a number\n", stderr);
            return 1.0;
        }
        const double scale = v.is_integer() ? double(v.as_integer()) : v.as_floating();
        if (scale > 0 && scale <= 8) return scale;
        std::fputs("lumivane: [video] fov_scale must be > 0 and <= 8\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumivane: [video] fov_scale: %s\n", e.what());
    }
    return 1.0;
}

// Guest main RAM as the cycle-scale gate sees it: little-endian, wrapped to the RAM size.
uint32_t gcs_gate_read_ram(uint32_t addr, uint32_t size)
{
    const uint8_t* ram = memory_get_ram_ptr();
    const uint32_t bytes = memory_get_ram_bytes();
    if (!ram || bytes == 0) return 0;
    uint32_t value = 0;
    for (uint32_t i = 0; i < size && i < 4; ++i) value |= uint32_t(ram[((addr & kPhysicalMask) + i) % bytes]) << (8 * i);
    return value;
}

void apply_idle_skip(const LumivaneV4::RuntimeConfig& rc)
{
    const char* env = std::getenv("PSX_IDLE_SKIP");
    const char* env_ext = std::getenv("PSX_IDLE_SKIP_EXT");
    g_idle_skip_enabled = env ? env[0] == '1' : rc.idle_skip;
    g_idle_skip_ext = env_ext ? env_ext[0] == '1' : rc.idle_skip_store_counters;
    const int wait_sites = -1;  // no built product selects idle-wait sites in this build
    std::printf("lumivane: idle_skip %s%s\n", g_idle_skip_enabled ? "enabled" : "disabled",
                wait_sites >= 0 ? " (build-selected wait family)" : env ? " (environment override)" : "");
    if (g_idle_skip_enabled && g_idle_skip_ext) {
        const size_t sites = rc.idle_skip_store_counter_sites.size();
        std::printf("lumivane: idle_skip store-counter loops on%s, %zu audited site(s)%s\n",
                    env_ext ? " (environment override)" : "", sites,
                    sites == 0 ? " -- none listed, so nothing is skipped" : "");
    }
}

void apply_video(const LumivaneV4::RuntimeConfig& rc)
{
    g_video_scale = g_title_scale = rc.supersampling;
    g_video_depth24_trailing_margin = rc.depth24_trailing_margin;
    g_video_depth24_trailing_margin_set = rc.has_depth24_trailing_margin;
    g_video_fmv_crop = rc.fmv_crop_to_picture;
    g_video_internal_res = g_title_resolution[0] = rc.internal_resolution;
    g_video_dynres = g_title_resolution[1] = rc.dynamic_resolution || rc.internal_resolution == kAutoResolution;
    g_video_ref_lines = rc.resolution_reference_lines;
    g_video_match_max_lines = rc.match_display_max_lines;
    g_video_ss_disable_at_lines = rc.supersample_disable_at_lines;
    g_video_dynres_min = rc.dynamic_resolution_min;
    if (rc.window_width > 0) g_video_win_w = rc.window_width;
    g_video_aa = rc.antialiasing;
    g_video_post_aa = rc.antialiasing_mode;
    g_video_bloom = rc.bloom;
    g_video_post_shader = rc.post_shader;
    g_video_ss_milli = g_title_ss_milli = rc.supersample;
    g_video_texfilter = rc.texture_filtering;
    g_video_fmv_filter = rc.fmv_filter;
    g_video_geometry_correction = rc.geometry_correction;
    g_video_perspective_texturing = rc.perspective_texturing;
    g_video_pgxp_cpu_mode = rc.pgxp_cpu_mode;
    g_video_pgxp_tolerance = float(rc.pgxp_tolerance);
    g_video_pgxp_tolerance_set = rc.has_pgxp_tolerance;
    g_video_pgxp_position_fallback = rc.pgxp_position_fallback;
    g_video_pgxp_position_fallback_set = rc.has_pgxp_position_fallback;
    g_video_pgxp_preserve_projection = rc.pgxp_preserve_projection;
    g_video_pgxp_mod_only = rc.pgxp_mod_only;
    g_video_pgxp_depth_buffer = rc.pgxp_depth_buffer;
    g_video_fmv_chroma = rc.fmv_chroma_smoothing;
    g_video_texture_lod = rc.texture_lod;
    g_video_aniso = rc.anisotropic_filtering;
    g_video_accurate_blending = rc.accurate_blending;
    g_video_dithering = rc.dithering;
    g_video_pgxp_color_correction = rc.pgxp_color_correction;
    g_video_pgxp_seam = rc.pgxp_seam;
    g_video_pgxp_depth_threshold = float(rc.pgxp_depth_threshold);
    g_video_renderer = rc.renderer;
    g_video_screen = rc.crt_filter;
    g_video_scanlines = rc.scanlines;
    g_video_scanline_strength = float(rc.scanline_strength);
    g_video_aspect_num = rc.aspect_ratio_w;
    g_video_aspect_den = rc.aspect_ratio_h;
}

void apply_guest_cycle_scale(const LumivaneV4::RuntimeConfig& rc)
{
    psx_guest_cycle_scale_set_gated(rc.guest_cycle_scale_gated ? 1 : 0);
    const char* batch = std::getenv("PSX_GCS_BATCH");
    g_psx_gcs_batch = batch ? batch[0] == '1' : rc.guest_cycle_scale_batch;
    psx_guest_cycle_scale_ram_gate_clear();
    psx_guest_cycle_scale_set_ram_reader(gcs_gate_read_ram);
    for (const auto& p : rc.guest_cycle_scale_gate)
        psx_guest_cycle_scale_ram_gate_add(p.addr, p.size, p.mask, p.value);
    psx_guest_cycle_scale_set(uint32_t(rc.guest_cycle_scale));
    if (const char* env = std::getenv("PSX_GUEST_CYCLE_SCALE"); env && std::atoi(env) > 0)
        psx_guest_cycle_scale_set(uint32_t(std::atoi(env)));
    const uint32_t scale = psx_guest_cycle_scale_config();
    if (scale != 1)
        std::fprintf(stderr,
                     "[timing] guest_cycle_scale %u%s%s (instructions charge 1/%u of their guest cycles; "
                     "VBlank/timers/CD/SPU/DMA unchanged)\n",
                     scale, rc.guest_cycle_scale_gate.empty() ? "" : ", RAM gate",
                     rc.guest_cycle_scale_gated ? ", mod gate" : "", scale);
}

void apply_shortcuts(const LumivaneV4::RuntimeConfig& rc)
{
    if (!rc.select_shortcuts) {
        g_title_select_shortcuts = 0;
        g_hotkey_pad_rewind = g_hotkey_pad_save_state_menu = g_hotkey_pad_fast_forward = 0;
    }
    if (rc.direct_shortcut.empty()) return;
    static const char* const kActions[] = {"rewind", "save_state_menu", "fast_forward", "fast_forward_toggle"};
    int index = -1;
    for (int i = 0; i < 4; ++i)
        if (rc.direct_shortcut == kActions[i]) index = i;
    const int button = gamepad_button_from_string(rc.direct_shortcut_button);
    if (index < 0 || button < 0 || button > 25) {
        std::fprintf(stderr, "lumivane: [controller] direct_shortcut '%s' / button '%s' not recognised; ignored\n",
                     rc.direct_shortcut.c_str(), rc.direct_shortcut_button.c_str());
        return;
    }
    g_title_direct_shortcut = index;
    g_title_direct_button = button;
    int32_t* const hotkeys[] = {&g_hotkey_pad_rewind, &g_hotkey_pad_save_state_menu, &g_hotkey_pad_fast_forward,
                                &g_hotkey_pad_fast_forward_toggle};
    *hotkeys[index] = kPadHotkeyChordBase + (1 << button);
}

void apply_overlay_floor(const LumivaneV4::GameConfig& c)
{
    const uint32_t end = (c.load_address + c.text_size) & kPhysicalMask;
    if (end > kTextImageLow) g_overlay_region_floor = end;
    const uint32_t low = c.load_address & kPhysicalMask;
    if (low >= kTextImageLow + 1 && low < g_overlay_region_floor) g_text_image_lo = low;
    if (c.runtime.has_overlay_region_floor) {
        const uint32_t v = c.runtime.overlay_region_floor & kPhysicalMask;
        if (v >= kTextImageLow) g_overlay_region_floor = v;
    }
    if (const char* env = env_text("PSX_OVERLAY_REGION_FLOOR")) {
        const uint32_t v = uint32_t(std::strtoul(env, nullptr, 0)) & kPhysicalMask;
        if (v > 0xFFFF) g_overlay_region_floor = v;
    }
    std::printf("lumivane: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
                g_overlay_region_floor, g_text_image_lo);
}

}  // namespace

void apply_game_description(const LumivaneV4::GameConfig& c, GameDescriptionValues& kept)
{
    const LumivaneV4::RuntimeConfig& rc = c.runtime;
    kept.name = c.name;
    kept.id = c.id;
    kept.region = c.region;
    kept.players = c.players;
    kept.multitap = rc.has_multitap ? rc.multitap : true;
    LumivaneV4::required_disc_sha256() = c.required_disc_sha256;
    LumivaneV4::required_disc_fps() = c.required_disc_fps;
    kept.buffer_ms = rc.buffer_ms;
    kept.has_disc_crc = c.has_disc_crc;
    kept.disc_crc = c.disc_crc;
    g_netplay_disc_expect = {c.netplay_require_cue, c.netplay_required_tracks, c.netplay_has_required_leadout_lba,
                             c.netplay_required_leadout_lba, c.netplay_required_disc_fp};
    g_netplay_local_viewport = c.netplay_local_viewport == "vertical_split";
    const std::string& aspect = c.netplay_local_viewport_aspect;
    g_netplay_local_viewport_aspect = aspect == "16:9" ? 1 : aspect == "21:9" ? 2 : aspect == "adaptive" ? 3
                                                                                  : aspect == "fixed"    ? 4
                                                                                                         : 0;
    g_netplay_local_viewport_projection = c.netplay_local_viewport_renderer == "projection";
    g_netplay_content_negotiation = c.netplay_content_negotiation;

    std::vector<std::string> roster;
    for (const fs::path& p : c.disc_paths) roster.push_back(p.string());
    g_disc_serials.clear();
    g_disc_netplay_fps.clear();
    for (size_t i = 0; i < roster.size() && i < c.disc_serials.size(); ++i)
        if (!c.disc_serials[i].empty()) g_disc_serials[upper_stem(roster[i])] = c.disc_serials[i];
    for (size_t i = 0; i < roster.size() && i < c.netplay_required_disc_fps.size(); ++i)
        if (!c.netplay_required_disc_fps[i].empty())
            g_disc_netplay_fps[upper_stem(roster[i])] = c.netplay_required_disc_fps[i];
    if (!roster.empty()) kept.first_disc = roster.front();
    g_disc_metadata_roster = roster;
    g_route_disc_serials = c.disc_serials;
    g_route_disc_netplay_fps = c.netplay_required_disc_fps;
    g_program_discs.assign(c.program_discs.begin(), c.program_discs.end());
    kept.session_discs = roster;
    if (!g_program_discs.empty()) {
        kept.session_discs.clear();
        for (int pos : g_program_discs)
            if (pos >= 1 && size_t(pos) <= roster.size()) kept.session_discs.push_back(roster[size_t(pos) - 1]);
        std::printf("lumivane: program of a %zu-disc set; this build boots %zu of them (first: set disc %d)\n",
                    roster.size(), kept.session_discs.size(), g_program_discs.front());
    }
    if (!kept.session_discs.empty()) kept.first_disc = kept.session_discs.front();

    if (rc.has_memcard_dir) kept.title_memcard_dir = rc.memcard_dir;
    if (rc.has_window_title) kept.window_title = rc.window_title;
    kept.language = rc.language;
    kept.languages = rc.languages;
    if (rc.has_disc_speed) kept.disc_speed = rc.disc_speed;
    kept.instant_max_per_frame = rc.has_instant_max_per_frame ? rc.instant_max_per_frame : 0;
    kept.warm_cd_routes = rc.warm_cd_routes;

    if (rc.has_turbo_loads || rc.has_offer_turbo_loads)
        std::printf("lumivane: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is off unless "
                    "the player enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n",
                    rc.has_turbo_loads ? "turbo_loads" : "",
                    rc.has_turbo_loads && rc.has_offer_turbo_loads ? " / " : "",
                    rc.has_offer_turbo_loads ? "offer_turbo_loads" : "");
    if (rc.turbo_audio_sink) {
        g_turbo_audio_sink_config_enabled = g_turbo_audio_sink_enabled = 1;
        std::puts("lumivane: turbo_audio_sink enabled (opt-in)");
    }
    apply_idle_skip(rc);
    apply_video(rc);
    g_fov_scale = projection_scale_from_description(c.config_path);
    g_low_latency_input = rc.low_latency_input;
    g_player_texture_window_batching = rc.texture_window_batching;
    player_setting_render_hooks().gl_renderer_set_texture_window_batching(rc.texture_window_batching);
    g_render_thread = rc.render_thread;
    g_offer_render_pipeline = rc.offer_render_pipeline;
    g_launcher_quick_controls = rc.quick_controls;
    g_frame_generation = rc.frame_generation;
    g_offer_frame_interpolation = rc.offer_frame_interpolation;
    g_frame_generation_method = rc.frame_generation_method;
    apply_guest_cycle_scale(rc);
    g_present_thread = rc.present_thread;
    g_video_vsync = rc.vsync;
    g_frame_interpolation = rc.frame_interpolation;
    g_frame_interpolation_fps = rc.frame_interpolation_fps;
    g_fmv_skip_total_table = rc.fmv_skip_total_table;
    g_fmv_skip_movie_id = rc.fmv_skip_movie_id;
    if (rc.fmv_skip_end_total != 0) g_fmv_skip_end_total = rc.fmv_skip_end_total;
    g_fmv_skip_no_xa = rc.fmv_skip_no_xa;
    g_fmv_skip_no_xa_hold = rc.fmv_skip_no_xa_hold;
    kept.offer_vulkan = c.offer_vulkan;

    g_audio_spu_hq = rc.spu_hq;
    g_title_look = {rc.crt_filter, rc.scanlines, int32_t(rc.scanline_strength * 100 + 0.5), rc.antialiasing,
                    rc.texture_filtering, rc.fmv_filter, rc.spu_hq};
    g_auto_skip_fmv = rc.auto_skip_fmv;
    g_jogcon_ffb = rc.experimental_jogcon_force_feedback;
    g_jogcon_ffb_invert = rc.experimental_jogcon_force_feedback_invert;
    if (g_jogcon_ffb)
        std::puts("lumivane: EXPERIMENTAL JogCon force feedback on by the title's default (wheels only; the player "
                  "setting overrides)");
    apply_shortcuts(rc);
    kept.p1_mode = rc.has_pad_modes ? rc.p1_mode : 1;
    if (rc.has_p1_device) kept.p1_device = rc.p1_device;
    kept.global_deadzone = rc.has_deadzone ? rc.deadzone : -1;
    kept.p1_deadzone = rc.has_deadzone ? rc.deadzone : 3277;
    if (rc.has_anti_deadzone) controller_anti_deadzone = rc.anti_deadzone;
    kept.lock_mode = rc.lock_mode;
    kept.lock_device = rc.lock_device;
    kept.multitap_analog = rc.has_multitap_analog ? rc.multitap_analog : true;
    if (env_switch_on("PSX_GL_FORCE_CPU_PRESENT")) g_gl_fbo_present = 1;

    kept.entry_pc = c.entry_pc;
    LumivaneV4::set_user_settings_install_root(c.project_root);
    kept.project_root = c.project_root;
    kept.fast_boot = rc.fast_boot;
    kept.bios_hle = rc.bios_hle;
    kept.keep_intro = rc.bios_hle_keep_intro;
    s_openbios_allowed = rc.openbios;
    kept.exe_path = c.exe_path;
    kept.load_address = c.load_address;
    apply_overlay_floor(c);

    kept.overlay_cache = rc.overlay_cache;
    if (rc.overlay_cache) {
        kept.overlay_native_block = rc.overlay_native_block;
        kept.codegen_config_hash = LumivaneV4::overlay_codegen_config_hash(c);
        kept.overlay_backend = rc.overlay_backend;
        if (rc.has_overlay_autocompile_cmd) kept.overlay_autocompile_cmd = rc.overlay_autocompile_cmd;
        if (rc.has_overlay_autocompile_cmd_tcc) kept.overlay_autocompile_cmd_tcc = rc.overlay_autocompile_cmd_tcc;
        kept.overlay_capture_history = rc.overlay_capture_history;
        kept.overlay_capture_persist_dir = rc.overlay_capture_persist_dir;
    }
    std::printf("lumivane: loaded game config %s (%s, %s)\n", c.config_path.c_str(), c.name.c_str(), c.id.c_str());
}

}  // namespace host
