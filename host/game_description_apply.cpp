/*
 * Spreads a parsed game description over the program. Some values go straight into runtime globals
 * and setters, others into the kept values for later start-up phases, and the session defaults
 * into the settings. The helpers each handle one subsystem, and where an environment variable
 * exists for a setting it is applied over the description's value. apply_game_description is the
 * single entry and calls them in sequence.
 */
#include "host/session_widescreen.h"
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/environment.h"
#include "config/session_settings.h"
#include "config/settings_paths.h"
#include "host/game_description.h"
#include "launcher/bios_launch.h"
#include "launcher/disc_roster.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/cpu/immediate_sites.h"
#include "runtime/cpu/vsync_query_skip.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/native/dirty_ram.h"

namespace fs = std::filesystem;

namespace host {

namespace {

// Drops the top three address bits, so that the segments mirroring the same physical memory
// compare equal: 0x80010000 and 0xA0010000 both become 0x00010000.
constexpr uint32_t kPhysicalMask = 0x1FFFFFFF;
constexpr uint32_t kTextImageLow = 0x10000;

// Key for the per-disc tables: "discs/Game (Disc 1).cue" becomes "GAME (DISC 1)". Folder,
// extension and letter case do not matter, so two images with the same stem share one entry and
// the later one replaces the earlier.
std::string upper_stem(const std::string& path)
{
    std::string stem = fs::path(path).stem().string();
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (char& ch : stem) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return stem;
}

// Guest main RAM as the cycle-scale gate sees it: little-endian, wrapped to the RAM size.
uint32_t gcs_gate_read_ram(uint32_t addr, uint32_t size)
{
    const uint8_t* ram = memory_get_ram_ptr();
    const uint32_t bytes = memory_get_ram_bytes();
    if (!ram || bytes == 0) return 0;
    uint32_t value = 0;
    // Each byte is wrapped separately, so a read across the end of RAM continues at its start. The
    // bytes 0x34, 0x12 read with size 2 give 0x1234, and sizes above 4 read only four bytes.
    for (uint32_t i = 0; i < size && i < 4; ++i) value |= uint32_t(ram[((addr & kPhysicalMask) + i) % bytes]) << (8 * i);
    return value;
}

void apply_idle_skip(const LumivaneV4::RuntimeConfig& rc)
{
    const char* env = std::getenv("PSX_IDLE_SKIP");
    const char* env_ext = std::getenv("PSX_IDLE_SKIP_EXT");
    // A variable that is set decides alone, in both directions: a first character of '1' switches
    // on, and anything else, including an empty value, switches off. The description counts only
    // when the variable is absent. The store-counter switch below follows the same rule.
    g_idle_skip_enabled = env ? env[0] == '1' : rc.idle_skip;
    // Memory-counter loops are rewritten through the host store and seen through the bus's store tracker.
    psx_idle_skip_set_host_writer(psx_host_write_word);
    psx_idle_skip_set_store_tracker(&g_psx_track_last_store, &g_guest_last_store_addr, &g_guest_last_store_val);
    g_idle_skip_ext = env_ext ? env_ext[0] == '1' : rc.idle_skip_store_counters;
    psx_idle_skip_set_store_counter_sites(rc.idle_skip_store_counter_sites.data(),
                                          int32_t(rc.idle_skip_store_counter_sites.size()));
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

void apply_guest_cycle_scale(const LumivaneV4::RuntimeConfig& rc)
{
    psx_guest_cycle_scale_set_gated(rc.guest_cycle_scale_gated ? 1 : 0);
    const char* batch = std::getenv("PSX_GCS_BATCH");
    g_psx_gcs_batch = batch ? batch[0] == '1' : rc.guest_cycle_scale_batch;
    // The gate list is emptied before the description's entries are added, so conditions from an
    // earlier description do not pile up. The reader is the function through which the gate sees
    // guest memory.
    psx_guest_cycle_scale_ram_gate_clear();
    psx_guest_cycle_scale_set_ram_reader(gcs_gate_read_ram);
    for (const auto& p : rc.guest_cycle_scale_gate)
        psx_guest_cycle_scale_ram_gate_add(p.addr, p.size, p.mask, p.value);
    psx_guest_cycle_scale_set(uint32_t(rc.guest_cycle_scale));
    // Runs after the description's scale, so that it replaces it. Text, 0 and negative numbers
    // fail the test and leave the description's value in place.
    if (const char* env = std::getenv("PSX_GUEST_CYCLE_SCALE"); env && std::atoi(env) > 0)
        psx_guest_cycle_scale_set(uint32_t(std::atoi(env)));
    // The scale is read back from the runtime, so the message shows the setting in force after the
    // override. At 4, for example, instructions charge a quarter of their guest cycles; 1 is the
    // normal rate and prints nothing.
    const uint32_t scale = psx_guest_cycle_scale_config();
    if (scale != 1)
        std::fprintf(stderr,
                     "[timing] guest_cycle_scale %u%s%s (instructions charge 1/%u of their guest cycles; "
                     "VBlank/timers/CD/SPU/DMA unchanged)\n",
                     scale, rc.guest_cycle_scale_gate.empty() ? "" : ", RAM gate",
                     rc.guest_cycle_scale_gated ? ", mod gate" : "", scale);
}

// The sites mods may change without patching RAM, as the runtime's fixed records.
void apply_mod_site_tables(const LumivaneV4::GameConfig& c)
{
    std::vector<DrawDistanceClampSite> clamps;
    for (const LumivaneV4::DrawDistanceClampSite& s : c.draw_distance_clamp_sites) {
        // The runtime's record holds its parameters by position: the register comes first, the
        // limit second, and the rest stay zero.
        DrawDistanceClampSite r{s.address, s.expected, {}};
        r.params[0] = int32_t(s.reg);
        r.params[1] = s.max;
        clamps.push_back(r);
    }
    psx_draw_distance_set_clamp_sites(clamps.data(), int32_t(clamps.size()));
    std::vector<ImmediatePatchSite> sites;
    for (const LumivaneV4::ModImmediateSite& s : c.mod_immediate_sites) {
        // The count stays the full number of values: the runtime drops a site it cannot hold.
        ImmediatePatchSite r{s.address, s.expected, s.group, uint32_t(s.values.size()), {}};
        for (size_t i = 0; i < s.values.size() && i < std::size(r.choices); ++i) r.choices[i] = s.values[i];
        sites.push_back(r);
    }
    psx_mod_immediate_set_sites(sites.data(), int32_t(sites.size()));
}

// Sets where overlay code may begin and where the game's own text starts. Later steps win: first
// the end of the game text, then the description's floor, then the environment's. For a load
// address of 0x80010000 and a text size of 0x80000, the end is 0x90000 and becomes the floor.
void apply_overlay_floor(const LumivaneV4::GameConfig& c)
{
    const uint32_t end = (c.load_address + c.text_size) & kPhysicalMask;
    if (end > kTextImageLow) g_overlay_region_floor = end;
    const uint32_t low = c.load_address & kPhysicalMask;
    // The text start is recorded only when it lies strictly above 0x10000 and below the floor
    // derived so far. The overrides further down change the floor alone and do not repeat this
    // test.
    if (low >= kTextImageLow + 1 && low < g_overlay_region_floor) g_text_image_lo = low;
    if (c.runtime.has_overlay_region_floor) {
        const uint32_t v = c.runtime.overlay_region_floor & kPhysicalMask;
        // Values below 0x10000 are ignored, and the floor found from the text end stays. The
        // environment value is held to the same limit.
        if (v >= kTextImageLow) g_overlay_region_floor = v;
    }
    if (const char* env = LumivaneV4::env_text("PSX_OVERLAY_REGION_FLOOR")) {
        // Base 0 accepts decimal as well as hexadecimal with a 0x prefix, and the mask lets a full
        // guest address be given: 0x80098000 becomes 0x98000. Text that is not a number parses as
        // 0 and is rejected by the limit.
        const uint32_t v = uint32_t(std::strtoul(env, nullptr, 0)) & kPhysicalMask;
        if (v > 0xFFFF) g_overlay_region_floor = v;
    }
    std::printf("lumivane: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
                g_overlay_region_floor, g_text_image_lo);
}

}  // namespace

// Runs once a description has been parsed. Optional keys come with a has_ flag and are copied only
// when it is set, so the default or the runtime's present state survives when a key is absent.
void apply_game_description(const LumivaneV4::GameConfig& c, GameDescriptionValues& kept,
                            LumivaneV4::SessionConfig& settings)
{
    const LumivaneV4::RuntimeConfig& rc = c.runtime;
    kept.name = c.name;
    kept.id = c.id;
    kept.region = c.region;
    kept.players = c.players;
    LumivaneV4::required_disc_sha256() = c.required_disc_sha256;
    LumivaneV4::required_disc_fps() = c.required_disc_fps;
    kept.has_disc_crc = c.has_disc_crc;
    kept.disc_crc = c.disc_crc;
    g_netplay_disc_expect = {c.netplay_require_cue, c.netplay_required_tracks, c.netplay_has_required_leadout_lba,
                             c.netplay_required_leadout_lba, c.netplay_required_disc_fp};
    kept.netplay_local_viewport = c.netplay_local_viewport == "vertical_split";
    const std::string& aspect = c.netplay_local_viewport_aspect;
    // The aspect names map to the codes 1 to 4; an unknown or empty name becomes 0.
    kept.netplay_local_viewport_aspect = aspect == "16:9"       ? 1
                                         : aspect == "21:9"     ? 2
                                         : aspect == "adaptive" ? 3
                                         : aspect == "fixed"    ? 4
                                                                : 0;
    kept.netplay_local_viewport_projection = c.netplay_local_viewport_renderer == "projection";
    kept.netplay_content_negotiation = c.netplay_content_negotiation;
    kept.hide_hidden_mod_features = rc.hide_hidden_mod_features;

    std::vector<std::string> roster;
    for (const fs::path& p : c.disc_paths) roster.push_back(p.string());
    // Both tables are emptied first, because entries are only added or replaced below and discs of
    // an earlier description would remain.
    g_disc_serials.clear();
    g_disc_netplay_fps.clear();
    // Serials match discs by position. The loop stops at the shorter list, and an empty serial
    // leaves its disc without an entry.
    for (size_t i = 0; i < roster.size() && i < c.disc_serials.size(); ++i)
        if (!c.disc_serials[i].empty()) g_disc_serials[upper_stem(roster[i])] = c.disc_serials[i];
    for (size_t i = 0; i < roster.size() && i < c.netplay_required_disc_fps.size(); ++i)
        if (!c.netplay_required_disc_fps[i].empty())
            g_disc_netplay_fps[upper_stem(roster[i])] = c.netplay_required_disc_fps[i];
    if (!roster.empty()) kept.first_disc = roster.front();
    // The metadata roster keeps the whole set in its original order, even when the session's own
    // list is narrowed below. The serial and fingerprint lists beside it are indexed by the same
    // positions.
    g_disc_metadata_roster = roster;
    g_route_disc_serials = c.disc_serials;
    g_route_disc_netplay_fps = c.netplay_required_disc_fps;
    g_program_discs.assign(c.program_discs.begin(), c.program_discs.end());
    kept.session_discs = roster;
    // Narrows the session to the discs this program belongs to. Positions count from 1: with three
    // discs and the list {2, 3}, the session gets roster entries 1 and 2. Positions outside the
    // roster are skipped.
    if (!g_program_discs.empty()) {
        kept.session_discs.clear();
        for (int pos : g_program_discs)
            if (pos >= 1 && size_t(pos) <= roster.size()) kept.session_discs.push_back(roster[size_t(pos) - 1]);
        std::printf("lumivane: program of a %zu-disc set; this build boots %zu of them (first: set disc %d)\n",
                    roster.size(), kept.session_discs.size(), g_program_discs.front());
    }
    // The first disc follows the narrowed list. If no position was valid, the first disc of the
    // full roster, set above, remains.
    if (!kept.session_discs.empty()) kept.first_disc = kept.session_discs.front();

    if (rc.has_memcard_dir) kept.title_memcard_dir = rc.memcard_dir;
    if (rc.has_window_title) kept.window_title = rc.window_title;
    kept.debug_port = rc.debug_port;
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
    kept.turbo_audio_sink = rc.turbo_audio_sink;
    if (rc.turbo_audio_sink) std::puts("lumivane: turbo_audio_sink enabled (opt-in)");
    apply_idle_skip(rc);
    // The VSync-query routine itself is the native code's to configure; where it may jump ahead is the game's.
    for (uint32_t site : c.vsync_query_event_horizon_sites) psx_vsync_query_hle_add_event_horizon_site(site);
    for (uint32_t site : c.vsync_query_event_horizon_extra_sites) psx_vsync_query_hle_add_extra_event_horizon_site(site);
    host::widescreen_apply_game_description(c);
    apply_mod_site_tables(c);
    LumivaneV4::session_config_apply_game(c, settings);
    kept.offer_render_pipeline = rc.offer_render_pipeline;
    kept.quick_controls = rc.quick_controls;
    kept.offer_frame_interpolation = rc.offer_frame_interpolation;
    apply_guest_cycle_scale(rc);
    kept.fmv_skip_total_table = rc.fmv_skip_total_table;
    kept.fmv_skip_movie_id = rc.fmv_skip_movie_id;
    kept.fmv_skip_end_total = rc.fmv_skip_end_total;
    kept.fmv_skip_no_xa = rc.fmv_skip_no_xa;
    kept.fmv_skip_no_xa_hold = rc.fmv_skip_no_xa_hold;
    kept.offer_vulkan = c.offer_vulkan;
    kept.spu_hq = rc.spu_hq;
    kept.lock_device = rc.lock_device;
    kept.bios_hle = rc.bios_hle;
    kept.bios_hle_keep_intro = rc.bios_hle_keep_intro;
    kept.fast_boot = rc.fast_boot;
    // The description numbers the ports from 1 and the serial code from 0: 2 becomes 1, and other
    // values select port 0. Without the key the setter is not called.
    if (rc.has_multitap_port) sio_set_multitap_port(rc.multitap_port == 2 ? 1 : 0);
    if (rc.has_multitap_analog) sio_set_multitap_analog(rc.multitap_analog ? 1 : 0);
    sio_set_legacy_cfg(rc.legacy_pad_config ? 1 : 0);
    kept.gl_force_cpu_present = LumivaneV4::env_switch_on("PSX_GL_FORCE_CPU_PRESENT");

    kept.entry_pc = c.entry_pc;
    LumivaneV4::set_user_settings_install_root(c.project_root);
    kept.project_root = c.project_root;
    s_openbios_allowed = rc.openbios;
    kept.exe_path = c.exe_path;
    kept.load_address = c.load_address;
    psx_hle_scheduler_set_default(rc.hle_scheduler ? 1 : 0);
    apply_overlay_floor(c);

    kept.overlay_cache = rc.overlay_cache;
    // With the cache off, the code-generation inputs keep their defaults and the configuration
    // hash is not computed.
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
