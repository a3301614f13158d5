/*
 * Turns a parsed TOML document into a RuntimeConfig. parse_runtime_block starts from the struct's
 * defaults and passes it through one reader per section; a missing section or key leaves what is
 * already there. A has_ member records that the file supplied a value, for settings where that
 * differs from holding the default. Unacceptable values go to config_fail, and the readers depend
 * on it not returning, since many store the value straight after the check. The text parsers at
 * the end are public and hold rules that other code shares, such as the resolution test used for
 * player settings.
 */
#include "config/runtime_config.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "config/config_paths.h"
#include "config/ir_presets.h"
#include "config/toml_table.h"

namespace LumivaneV4 {

namespace {

// The code parse_resolution_text gives for the automatic resolution; player_setting_valid tests
// for the same number.
constexpr int32_t kAutoResolution = -2;
constexpr int32_t kMaxLines = 8640;

bool in_range(int64_t v, int64_t lo, int64_t hi)
{
    return v >= lo && v <= hi;
}

// An integer key tested on its full value; the message gets the value appended.
bool read_ranged(const TomlTable& t, const char* key, int64_t lo, int64_t hi, const std::string& message_prefix,
                 int32_t& out)
{
    // The test is made on 64 bits before narrowing: 4294967297 cast first would become 1 and pass.
    // Returns whether the key was present, which callers use to set a has_ member.
    if (!t.has(key)) return false;
    const int64_t v = t.required_integer(key);
    if (!in_range(v, lo, hi)) config_fail(message_prefix + std::to_string(v));
    out = int32_t(v);
    return true;
}

void read_bool(const TomlTable& t, const char* key, bool& out)
{
    // toml::find throws if the value is not a boolean, so "true" in quotes is an error and not a
    // silent false.
    if (t.has(key)) out = toml::find<bool>(t.v, key);
}

// One accepted spelling and the code stored for it. Several spellings may share a code.
struct Choice {
    const char* text;
    int32_t code;
};

// Matches the text exactly, case included, and leaves out alone when the key is absent.
// append_value adds the rejected text to the message, so such messages end in a colon and a blank.
template <size_t N>
void read_choice(const TomlTable& t, const char* key, const Choice (&choices)[N], const std::string& message,
                 bool append_value, int32_t& out)
{
    if (!t.has(key)) return;
    const std::string text = t.str(key);
    for (const Choice& c : choices)
        if (text == c.text) {
            out = c.code;
            return;
        }
    config_fail(append_value ? message + text : message);
}

void read_localization(const toml::value& root, RuntimeConfig& rc)
{
    const toml::value* v = optional_table(root, "localization");
    if (!v) return;
    const TomlTable t{*v};
    rc.language = t.str("language", rc.language);
    // Read after "language", so "default" wins when both are present. read_runtime may replace the
    // result once more.
    rc.language = t.str("default", rc.language);
    if (t.has("languages") && t.at("languages").is_array()) {
        for (const toml::value& e : t.at("languages").as_array()) {
            // as_table is called for its type check alone: it throws when an entry is not a table.
            const TomlTable entry{e};
            (void)e.as_table();
            if (!entry.has("code")) continue;
            RuntimeConfig::LanguageOption opt;
            opt.code = entry.str("code");
            // The code doubles as the label when none is given.
            opt.label = entry.str("label", opt.code);
            // An entry whose code is missing or empty is skipped without an error.
            if (!opt.code.empty()) rc.languages.push_back(std::move(opt));
        }
    }
}

// Reads one route from either the single-table form or the list form; label names the source in
// messages. Both forms append to the same vector, so the duplicate test also works between them.
void read_warm_route(const toml::value& v, const std::string& label, RuntimeConfig& rc)
{
    (void)v.as_table();
    const TomlTable t{v};
    if (!t.has("arm_lba") || !t.has("lbas")) config_fail(label + " arm_lba and lbas are required");
    RuntimeConfig::WarmCdRoute route;
    const int64_t arm = t.required_integer("arm_lba");
    // The upper limit is the largest int32_t, which makes the cast below lossless.
    if (!in_range(arm, 0, 0x7FFFFFFF)) config_fail(fmt::format("{} arm_lba out of range: {}", label, arm));
    route.arm_lba = int32_t(arm);
    const std::vector<int64_t> lbas = toml::find<std::vector<int64_t>>(v, "lbas");
    // Refusing an empty list also guarantees that front() is valid in the duplicate test below.
    if (lbas.empty() || lbas.size() > 64) config_fail(label + " lbas must contain 1..64 entries");
    for (int64_t lba : lbas) {
        if (!in_range(lba, 0, 0x7FFFFFFF)) config_fail(fmt::format("{} LBA out of range: {}", label, lba));
        route.lbas.push_back(int32_t(lba));
    }
    const int64_t instant = t.integer("instant_max_per_frame", 32);
    if (!in_range(instant, 1, 4096))
        config_fail(fmt::format("{} instant_max_per_frame out of range (1..4096): {}", label, instant));
    route.instant_max_per_frame = int32_t(instant);
    // Two routes clash when both the arm LBA and the first listed LBA agree. With arm 100, lists
    // 200,201 and 200,300 clash, while 200,201 and 201,202 do not.
    for (const RuntimeConfig::WarmCdRoute& r : rc.warm_cd_routes)
        if (r.arm_lba == route.arm_lba && r.lbas.front() == route.lbas.front())
            config_fail(fmt::format("{} duplicates route arm {} / first LBA {}", label, route.arm_lba,
                                    route.lbas.front()));
    rc.warm_cd_routes.push_back(std::move(route));
}

// Judges the text alone, without touching the file system, and treats both slash styles as
// separators on each platform. An empty text passes.
void check_persist_dir(const std::string& text)
{
    const std::string field = "runtime.overlay_capture_persist_dir";
    if (text.find('\0') != std::string::npos) config_fail(field + " must not contain a NUL byte");
    // Catches "C:\x" and also "C:x", which is relative to a drive and so not to the project.
    const bool drive = text.size() >= 2 && text[1] == ':' &&
                       ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
    if (!text.empty() && (text[0] == '/' || text[0] == '\\' || drive)) config_fail(field + " must be project-relative");
    size_t start = 0;
    // Looks at whole components, so "a/../b" is refused while "a..b" is an ordinary name.
    while (start <= text.size()) {
        const size_t end = text.find_first_of("/\\", start);
        const std::string component = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component == "..") config_fail(field + " must stay inside the project");
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

// Accepts an integer or a hexadecimal text, because the address may be written either way.
void read_region_floor(const TomlTable& t, RuntimeConfig& rc)
{
    if (!t.has("overlay_region_floor")) return;
    const toml::value& v = t.at("overlay_region_floor");
    const char* prefix = "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 "
                         "prefix allowed): ";
    uint32_t value;
    if (v.is_integer()) {
        const int64_t i = v.as_integer();
        // Checked before the cast, so a negative or wider number cannot wrap into a valid address.
        if (!in_range(i, 0, 0xFFFFFFFFll)) config_fail(prefix + std::to_string(i));
        value = uint32_t(i);
    } else {
        value = uint32_t(parse_hex(toml::get<std::string>(v), "runtime.overlay_region_floor"));
    }
    // Dropping the top three bits removes the KSEG0 or KSEG1 prefix, so 0x80010000 is tested as
    // 0x10000, the lowest address allowed.
    const uint32_t phys = value & 0x1FFFFFFF;
    if (phys < 0x10000 || phys > 0x7FFFFF) config_fail(fmt::format("{}0x{:08X}", prefix, value));
    // The address is stored as written, prefix included; a reader that needs the physical address
    // must mask it again.
    rc.overlay_region_floor = value;
    rc.has_overlay_region_floor = true;
}

void read_runtime(const toml::value& root, const std::filesystem::path& project_root, RuntimeConfig& rc)
{
    const toml::value* v = optional_table(root, "runtime");
    if (!v) return;
    const TomlTable t{*v};
    // The fallback is the language already read from [localization], so this key overrides that
    // section only when present.
    rc.language = t.str("language", rc.language);
    if (t.has("debug_port")) {
        const int64_t port = t.required_integer("debug_port");
        // The range is exactly that of uint16_t, which the value is narrowed to.
        if (!in_range(port, 0, 65535))
            config_fail("[runtime] debug_port out of range (0..65535): " + std::to_string(port));
        rc.debug_port = uint16_t(port);
        rc.has_debug_port = true;
    }
    if (t.has("window_title")) {
        rc.window_title = t.str("window_title");
        rc.has_window_title = true;
    }
    if (t.has("controller")) {
        // Lowered before the comparison, so "DualShock" is accepted and stored as "dualshock".
        const std::string c = lower_ascii(t.str("controller"));
        if (c != "digital" && c != "dualshock")
            config_fail("[runtime] controller must be 'digital' or 'dualshock', got '" + c + "'");
        rc.controller = c;
        rc.has_controller = true;
    }
    if (t.has("memcard_dir")) {
        // Resolved against the project folder, not the working directory.
        rc.memcard_dir = host_resolve(project_root, t.str("memcard_dir")).string();
        rc.has_memcard_dir = true;
    }
    if (t.has("disc_speed")) {
        // Kept as written; unlike the controller name, the text is not checked here. The same goes
        // for overlay_backend further down.
        rc.disc_speed = t.str("disc_speed");
        rc.has_disc_speed = true;
    }
    rc.has_instant_max_per_frame |= read_ranged(t, "instant_max_per_frame", 1, 4096,
                                                "[runtime] instant_max_per_frame out of range (1..4096): ",
                                                rc.instant_max_per_frame);
    if (t.has("warm_cd_route")) {
        std::fputs("lumivane: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n",
                   stderr);
        // The older single table still works and is read before the list, so a repeat of it in the
        // list is reported as the duplicate.
        read_warm_route(t.at("warm_cd_route"), "[runtime.warm_cd_route]", rc);
    }
    if (t.has("warm_cd_routes")) {
        const toml::value& routes = t.at("warm_cd_routes");
        if (!routes.is_array() || routes.as_array().empty() || routes.as_array().size() > 16)
            config_fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
        // Counts from zero, so messages call the first route entry 0.
        size_t i = 0;
        for (const toml::value& e : routes.as_array()) {
            if (!e.is_table()) config_fail("[[runtime.warm_cd_routes]] entries must be tables");
            read_warm_route(e, fmt::format("[[runtime.warm_cd_routes]] entry {}", i++), rc);
        }
    }
    read_bool(t, "fast_boot", rc.fast_boot);
    read_bool(t, "openbios", rc.openbios);
    read_bool(t, "bios_hle", rc.bios_hle);
    read_bool(t, "bios_hle_keep_intro", rc.bios_hle_keep_intro);
    read_bool(t, "hide_hidden_mod_features", rc.hide_hidden_mod_features);
    read_bool(t, "hle_scheduler", rc.hle_scheduler);
    read_bool(t, "overlay_cache", rc.overlay_cache);
    read_bool(t, "overlay_capture_history", rc.overlay_capture_history);
    if (t.has("overlay_capture_persist_dir")) {
        rc.overlay_capture_persist_dir = t.str("overlay_capture_persist_dir");
        check_persist_dir(rc.overlay_capture_persist_dir);
    }
    if (t.has("turbo_loads")) {
        rc.turbo_loads = toml::find<bool>(t.v, "turbo_loads");
        rc.has_turbo_loads = true;
    }
    if (t.has("offer_turbo_loads")) {
        rc.offer_turbo_loads = toml::find<bool>(t.v, "offer_turbo_loads");
        rc.has_offer_turbo_loads = true;
    }
    read_bool(t, "turbo_audio_sink", rc.turbo_audio_sink);
    read_bool(t, "idle_skip_store_counters", rc.idle_skip_store_counters);
    t.append_hex_list("idle_skip_store_counter_sites", "runtime.idle_skip_store_counter_sites",
                      rc.idle_skip_store_counter_sites);
    read_bool(t, "idle_skip", rc.idle_skip);
    if (t.has("overlay_autocompile_cmd")) {
        rc.overlay_autocompile_cmd = t.str("overlay_autocompile_cmd");
        // An empty command counts as not set, although the key was present.
        rc.has_overlay_autocompile_cmd = !rc.overlay_autocompile_cmd.empty();
    }
    if (t.has("overlay_autocompile_cmd_tcc")) {
        rc.overlay_autocompile_cmd_tcc = t.str("overlay_autocompile_cmd_tcc");
        rc.has_overlay_autocompile_cmd_tcc = !rc.overlay_autocompile_cmd_tcc.empty();
    }
    rc.overlay_backend = t.str("overlay_backend", rc.overlay_backend);
    read_region_floor(t, rc);
    t.append_hex_list("overlay_native_block", "runtime.overlay_native_block", rc.overlay_native_block);
}

// Reads optional timing adjustments; both extra values are limited to 0..60.
void read_velotta_timing(const toml::value& root, RuntimeConfig& rc)
{
    const toml::value* v = optional_table(root, "velotta_timing");
    if (!v) return;
    const TomlTable t{*v};
    // Set as soon as the table exists, even if it is empty.
    rc.velotta_timing_present = true;
    // Only lowered here; the mode name is not checked against a list.
    if (t.has("mode")) rc.velotta_timing_mode = lower_ascii(t.str("mode"));
    read_ranged(t, "extra_early", 0, 60, "[velotta_timing] extra_early out of range (0..60): ",
                rc.velotta_timing_extra_early);
    read_ranged(t, "extra_late", 0, 60, "[velotta_timing] extra_late out of range (0..60): ",
                rc.velotta_timing_extra_late);
}

void read_timing(const toml::value& root, RuntimeConfig& rc)
{
    const toml::value* v = optional_table(root, "timing");
    if (!v) return;
    const TomlTable t{*v};
    if (t.has("guest_cycle_scale")) {
        const int64_t scale = t.required_integer("guest_cycle_scale");
        if (!in_range(scale, 1, 64)) config_fail("[timing] guest_cycle_scale must be 1..64");
        rc.guest_cycle_scale = int32_t(scale);
    }
    read_bool(t, "guest_cycle_scale_gated", rc.guest_cycle_scale_gated);
    read_bool(t, "guest_cycle_scale_batch", rc.guest_cycle_scale_batch);
    if (!t.has("guest_cycle_scale_gate")) return;
    const toml::value& gate = t.at("guest_cycle_scale_gate");
    // A lone table and an array of tables are brought into one list, so a single predicate needs
    // no brackets. Any other type makes as_array throw.
    std::vector<toml::value> entries;
    if (gate.is_table())
        entries.push_back(gate);
    else
        entries = gate.as_array();
    if (entries.size() > 8) config_fail("[timing] guest_cycle_scale_gate: at most 8 predicates");
    for (const toml::value& e : entries) {
        const TomlTable p{e};
        // Reads a 32-bit word. A missing key is an error when dflt is empty and takes dflt
        // otherwise, so addr and value are mandatory while size defaults to 4 and mask to all
        // bits.
        auto word = [&](const char* key, std::optional<int64_t> dflt) {
            const int64_t value = dflt ? p.integer(key, *dflt) : p.required_integer(key);
            if (!in_range(value, 0, 0xFFFFFFFFll))
                config_fail(std::string("[timing] guest_cycle_scale_gate: ") + key + " must be 0..0xFFFFFFFF");
            return uint32_t(value);
        };
        RuntimeConfig::GuestCycleScaleGatePred pred;
        pred.addr = word("addr", std::nullopt);
        pred.value = word("value", std::nullopt);
        pred.size = word("size", 4);
        pred.mask = word("mask", 0xFFFFFFFFll);
        // The size test must come first: it short-circuits for size 0, which would otherwise
        // divide by zero in the alignment test. The mask covers bits 23 to 28, so 0x80012344
        // passes with its KSEG0 prefix, while 0x1F801070 is refused.
        if ((pred.size != 1 && pred.size != 2 && pred.size != 4) || pred.addr % pred.size != 0 ||
            (pred.addr & 0x1F800000) != 0)
            config_fail("[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4");
        rc.guest_cycle_scale_gate.push_back(pred);
    }
}

// A resolution key: an integer of lines or a preset/number text.
void read_resolution(const TomlTable& t, const char* key, bool allow_auto, const std::string& message, int32_t& out)
{
    // Integers are taken as a number of lines and skip the text parser, so presets and multipliers
    // such as "4x" need quotes.
    if (!t.has(key)) return;
    const toml::value& v = t.at(key);
    int32_t code = 0;
    bool ok = false;
    if (v.is_integer()) {
        ok = in_range(v.as_integer(), 2, kMaxLines);
        // The cast may lose bits for a huge number, but code is copied to out only when ok is
        // true.
        code = int32_t(v.as_integer());
    } else if (v.is_string()) {
        // Automatic is a valid text in general; allow_auto is false for the dynamic minimum, where
        // it would refer to itself. A value that is neither integer nor string leaves ok false.
        ok = parse_resolution_text(v.as_string().str, code) && (allow_auto || code != kAutoResolution);
    }
    if (!ok) config_fail(message);
    out = code;
}

// Reads graphics, movie and presentation keys. Most out-of-range values stop the load;
// scanline_strength is clamped instead.
void read_video(const toml::value& root, const std::filesystem::path& project_root, RuntimeConfig& rc)
{
    const toml::value* v = optional_table(root, "video");
    if (!v) return;
    const TomlTable t{*v};
    read_ranged(t, "supersampling", 1, 32, "[video] supersampling out of range (1..32): ", rc.supersampling);
    rc.has_depth24_trailing_margin |= read_ranged(t, "depth24_trailing_margin", 0, 64,
                                                  "[video] depth24_trailing_margin out of range (0..64): ",
                                                  rc.depth24_trailing_margin);
    read_bool(t, "fmv_crop_to_picture", rc.fmv_crop_to_picture);
    read_resolution(t, "internal_resolution", true,
                    "[video] internal_resolution must be 1x..32x, native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, "
                    "auto, or a number of lines",
                    rc.internal_resolution);
    read_bool(t, "dynamic_resolution", rc.dynamic_resolution);
    read_resolution(t, "dynamic_resolution_min", false,
                    "[video] dynamic_resolution_min must be 1x..32x, native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, "
                    "or a number of lines",
                    rc.dynamic_resolution_min);
    read_ranged(t, "resolution_reference_lines", 120, 1024, "[video] resolution_reference_lines out of range (120..1024): ",
                rc.resolution_reference_lines);
    if (t.has("match_display_max_lines")) {
        const int64_t lines = t.required_integer("match_display_max_lines");
        // Zero turns the cap off, so the valid set has a gap: 0 and 240 pass, 100 does not.
        // read_ranged cannot express that, and the same holds for the next key.
        if (lines != 0 && !in_range(lines, 240, kMaxLines))
            config_fail("[video] match_display_max_lines must be 0 (no cap) or 240..8640: " + std::to_string(lines));
        rc.match_display_max_lines = int32_t(lines);
    }
    if (t.has("supersample_disable_at_lines")) {
        const int64_t lines = t.required_integer("supersample_disable_at_lines");
        if (lines != 0 && !in_range(lines, 240, kMaxLines))
            config_fail("[video] supersample_disable_at_lines must be 0 or 240..8640: " + std::to_string(lines));
        rc.supersample_disable_at_lines = int32_t(lines);
    }
    read_ranged(t, "window_width", 640, 7680, "[video] window_width out of range (640..7680): ", rc.window_width);
    read_bool(t, "antialiasing", rc.antialiasing);
    static const Choice kAntialiasing[] = {{"off", 0}, {"fxaa", 1}, {"fxaa_hq", 2}};
    read_choice(t, "antialiasing_mode", kAntialiasing,
                "[video] antialiasing_mode must be \"off\", \"fxaa\" or \"fxaa_hq\": ", true, rc.antialiasing_mode);
    if (t.has("bloom")) {
        const double bloom = toml_number(t.v, "bloom");
        // Written as a negated range so that nan, which TOML allows, also fails; comparing with <
        // and > would let it through.
        if (!(bloom >= 0.0 && bloom <= 2.0)) config_fail(fmt::format("[video] bloom out of range (0.0..2.0): {}", bloom));
        rc.bloom = float(bloom);
    }
    if (t.has("post_shader")) {
        const std::string shader = t.str("post_shader");
        // An empty text means no shader and must stay empty; resolving it could turn it into the
        // project folder itself.
        rc.post_shader = shader.empty() ? std::string() : host_resolve(project_root, shader).string();
    }
    if (t.has("supersample")) {
        const double ss = toml_number(t.v, "supersample");
        if (!(ss >= 1.0 && ss <= 4.0)) config_fail(fmt::format("[video] supersample out of range (1.0..4.0): {}", ss));
        // Stored in thousandths, rounded to the nearest: 1.5 becomes 1500 and 1.3339 becomes 1334.
        rc.supersample = int32_t(ss * 1000.0 + 0.5);
    }
    // The codes are not consecutive: "xbr" is 3, and no text here gives 2.
    static const Choice kTextureFiltering[] = {{"nearest", 0}, {"bilinear", 1}, {"xbr", 3}};
    read_choice(t, "texture_filtering", kTextureFiltering,
                "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": ", true, rc.texture_filtering);
    if (t.has("fmv_filter")) {
        const std::string text = t.str("fmv_filter");
        if (!video_fmv_filter_parse(text, rc.fmv_filter))
            config_fail("[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": " + text);
    }
    if (t.has("renderer")) {
        const std::string text = t.str("renderer");
        if (!renderer_kind_from_name(text, &rc.renderer))
            config_fail("[video] renderer must be \"software\", \"opengl\" or \"vulkan\": " + text);
    }
    read_bool(t, "offer_vulkan", rc.offer_vulkan);
    read_bool(t, "geometry_correction", rc.geometry_correction);
    read_bool(t, "perspective_texturing", rc.perspective_texturing);
    read_bool(t, "pgxp_cpu_mode", rc.pgxp_cpu_mode);
    if (t.has("pgxp_tolerance")) {
        // Accepts an integer or a float and applies no range here.
        rc.pgxp_tolerance = toml_number(t.v, "pgxp_tolerance");
        rc.has_pgxp_tolerance = true;
    }
    if (t.has("pgxp_position_fallback")) {
        rc.pgxp_position_fallback = toml::find<bool>(t.v, "pgxp_position_fallback");
        rc.has_pgxp_position_fallback = true;
    }
    read_bool(t, "pgxp_preserve_projection", rc.pgxp_preserve_projection);
    read_bool(t, "fmv_chroma_smoothing", rc.fmv_chroma_smoothing);
    static const Choice kTextureLod[] = {{"off", 0}, {"mipmap", 1}};
    read_choice(t, "texture_lod", kTextureLod, "[video] texture_lod must be \"off\" or \"mipmap\": ", true,
                rc.texture_lod);
    if (t.has("anisotropic_filtering")) {
        const int32_t af = int32_t(low32(t.required_integer("anisotropic_filtering")));
        if (af < 1 || af > 16) config_fail("[video] anisotropic_filtering must be 1..16: " + std::to_string(af));
        rc.anisotropic_filtering = af;
    }
    read_bool(t, "accurate_blending", rc.accurate_blending);
    // "scaled" is accepted as another spelling of "on", though the message does not list it.
    static const Choice kDithering[] = {{"off", 0}, {"on", 1}, {"scaled", 1}, {"fine", 2}};
    read_choice(t, "dithering", kDithering, "[video] dithering must be \"on\", \"fine\" or \"off\": ", true,
                rc.dithering);
    read_bool(t, "pgxp_depth_buffer", rc.pgxp_depth_buffer);
    read_bool(t, "pgxp_color_correction", rc.pgxp_color_correction);
    if (t.has("pgxp_depth_threshold")) rc.pgxp_depth_threshold = toml_number(t.v, "pgxp_depth_threshold");
    static const Choice kSeam[] = {{"off", 0}, {"fine", 1}, {"wide", 2}};
    // The message has no trailing colon, so the rejected text is not appended.
    read_choice(t, "pgxp_seam", kSeam, "[video] pgxp_seam must be \"off\", \"fine\" or \"wide\"", false, rc.pgxp_seam);
    read_bool(t, "pgxp_mod_only", rc.pgxp_mod_only);
    static const Choice kCrt[] = {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}};
    read_choice(t, "crt_filter", kCrt, "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": ",
                true, rc.crt_filter);
    read_bool(t, "scanlines", rc.scanlines);
    // Clamped and not refused: 1.7 becomes 1.0.
    if (t.has("scanline_strength"))
        rc.scanline_strength = std::clamp(toml_number(t.v, "scanline_strength"), 0.0, 1.0);
    read_bool(t, "auto_skip_fmv", rc.auto_skip_fmv);
    read_bool(t, "offer_skip_fmv", rc.offer_skip_fmv);
    // Each key is stored without a range test. The members share one type, so a single loop over
    // key and pointer pairs serves all three.
    for (auto [key, member] : {std::pair{"fmv_skip_total_table", &rc.fmv_skip_total_table},
                               std::pair{"fmv_skip_movie_id", &rc.fmv_skip_movie_id},
                               std::pair{"fmv_skip_end_total", &rc.fmv_skip_end_total}})
        if (t.has(key)) *member = int32_t(low32(t.required_integer(key)));
    read_bool(t, "fmv_skip_no_xa", rc.fmv_skip_no_xa);
    if (t.has("fmv_skip_no_xa_hold")) {
        rc.fmv_skip_no_xa_hold = int32_t(low32(t.required_integer("fmv_skip_no_xa_hold")));
        if (rc.fmv_skip_no_xa_hold < 4 || rc.fmv_skip_no_xa_hold > 3600)
            config_fail("[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks");
    }
    read_bool(t, "low_latency_input", rc.low_latency_input);
    read_bool(t, "texture_window_batching", rc.texture_window_batching);
    read_bool(t, "render_thread", rc.render_thread);
    read_bool(t, "offer_render_pipeline", rc.offer_render_pipeline);
    read_bool(t, "present_thread", rc.present_thread);
    read_bool(t, "frame_generation", rc.frame_generation);
    static const Choice kFrameGen[] = {{"redraw", 0}, {"reprojection", 1}};
    read_choice(t, "frame_generation_method", kFrameGen,
                "[video] frame_generation_method must be \"redraw\"|\"reprojection\": ", true,
                rc.frame_generation_method);
    // "off" and "immediate" share code 0 and "on" and "vsync" share 1; "adaptive" is the one
    // negative code, so vsync cannot be treated as unsigned or as a plain flag.
    static const Choice kVsync[] = {{"off", 0}, {"immediate", 0}, {"on", 1}, {"vsync", 1}, {"vrr", 2}, {"adaptive", -1}};
    read_choice(t, "vsync", kVsync, "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": ", true,
                rc.vsync);
    read_bool(t, "frame_interpolation", rc.frame_interpolation);
    if (t.has("frame_interpolation_fps")) {
        const int32_t fps = int32_t(low32(t.required_integer("frame_interpolation_fps")));
        // Zero follows the display; otherwise the rate has no upper limit here but must reach 90,
        // so 60 is refused.
        if (fps != 0 && fps < 90) config_fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
        rc.frame_interpolation_fps = fps;
    }
    read_bool(t, "offer_frame_interpolation", rc.offer_frame_interpolation);
    if (t.has("aspect_ratio")) {
        const std::string text = t.str("aspect_ratio");
        // The parser writes width and height together and only on success, so they cannot come
        // from different ratios.
        if (!parse_aspect_ratio(text, rc.aspect_ratio_w, rc.aspect_ratio_h))
            config_fail("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. "
                        "\"4:3\", \"16:9\"): " +
                        text);
    }
}

// Two small sections read together; each is skipped on its own when missing.
void read_launcher_audio(const toml::value& root, RuntimeConfig& rc)
{
    if (const toml::value* v = optional_table(root, "launcher")) read_bool(TomlTable{*v}, "quick_controls", rc.quick_controls);
    if (const toml::value* v = optional_table(root, "audio")) {
        const TomlTable t{*v};
        read_ranged(t, "buffer_ms", 30, 500, "[audio] buffer_ms out of range (30..500): ", rc.buffer_ms);
        read_bool(t, "spu_hq", rc.spu_hq);
    }
}

// The pad-mode keys are read in a fixed order and later ones overwrite earlier ones. All *_analog
// keys come before all *_mode keys, so p1_analog = true with default_mode = "digital" leaves port
// 1 digital. Within each group the default applies to both ports first and the per-port keys
// refine it.
void read_controller(const toml::value& root, RuntimeConfig& rc)
{
    const toml::value* v = optional_table(root, "controller");
    if (!v) return;
    const TomlTable t{*v};
    auto analog = [](bool on) { return on ? kPadModeAnalog : kPadModeDigital; };
    if (t.has("default_analog")) {
        rc.p1_mode = rc.p2_mode = analog(toml::find<bool>(t.v, "default_analog"));
        rc.has_pad_modes = true;
    }
    if (t.has("p1_analog")) {
        rc.p1_mode = analog(toml::find<bool>(t.v, "p1_analog"));
        rc.has_pad_modes = true;
    }
    if (t.has("p2_analog")) {
        rc.p2_mode = analog(toml::find<bool>(t.v, "p2_analog"));
        rc.has_pad_modes = true;
    }
    if (t.has("default_mode")) {
        // A text that is neither known mode nor "hybrid" falls back to analog without a message.
        rc.p1_mode = rc.p2_mode = pad_mode_from_string(t.str("default_mode"), kPadModeAnalog);
        rc.has_pad_modes = true;
    }
    if (t.has("p1_mode")) {
        rc.p1_mode = pad_mode_from_string(t.str("p1_mode"), kPadModeAnalog);
        rc.has_pad_modes = true;
    }
    if (t.has("p2_mode")) {
        rc.p2_mode = pad_mode_from_string(t.str("p2_mode"), kPadModeAnalog);
        rc.has_pad_modes = true;
    }
    if (t.has("p1_device")) {
        rc.p1_device = t.str("p1_device");
        // An empty device name counts as not set, so the key can be present without claiming a
        // device.
        rc.has_p1_device = !rc.p1_device.empty();
    }
    if (t.has("p2_device")) {
        rc.p2_device = t.str("p2_device");
        rc.has_p2_device = !rc.p2_device.empty();
    }
    read_bool(t, "lock_mode", rc.lock_mode);
    read_bool(t, "lock_device", rc.lock_device);
    // The |= form only ever adds the flag; an absent key does not clear it.
    rc.has_deadzone |=
        read_ranged(t, "deadzone", 0, 32767, "[controller] deadzone out of range (0..32767): ", rc.deadzone);
    rc.has_multitap_port |=
        read_ranged(t, "multitap_port", 1, 2, "[controller] multitap_port must be 1 or 2, got ", rc.multitap_port);
    if (t.has("multitap")) {
        rc.multitap = toml::find<bool>(t.v, "multitap");
        rc.has_multitap = true;
    }
    if (t.has("multitap_analog")) {
        rc.multitap_analog = toml::find<bool>(t.v, "multitap_analog");
        rc.has_multitap_analog = true;
    }
    read_bool(t, "legacy_pad_config", rc.legacy_pad_config);
    if (t.has("direct_shortcut")) {
        rc.direct_shortcut = t.str("direct_shortcut");
        const std::string& s = rc.direct_shortcut;
        // The comparison is case-sensitive, unlike the [runtime] controller name.
        if (s != "rewind" && s != "save_state_menu" && s != "fast_forward" && s != "fast_forward_toggle")
            config_fail("[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or "
                        "fast_forward_toggle, got '" +
                        s + "'");
        // The button is required only when a shortcut is named; a button given alone is not read
        // at all. Its text is stored unchecked.
        if (!t.has("direct_shortcut_button")) config_fail("[controller] direct_shortcut needs direct_shortcut_button");
        rc.direct_shortcut_button = t.str("direct_shortcut_button");
    }
    read_bool(t, "select_shortcuts", rc.select_shortcuts);
    read_bool(t, "experimental_jogcon_force_feedback", rc.experimental_jogcon_force_feedback);
    read_bool(t, "experimental_jogcon_force_feedback_invert", rc.experimental_jogcon_force_feedback_invert);
    rc.has_anti_deadzone |= read_ranged(t, "anti_deadzone", 0, 32767,
                                        "[controller] anti_deadzone out of range (0..32767): ", rc.anti_deadzone);
}

// A whole text as a decimal int (leading blanks and a sign allowed).
bool whole_int(const std::string& text, int32_t& out)
{
    if (text.empty()) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol signals overflow through errno only and leaves it alone on success, so it must be
    // cleared first.
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    // The explicit int32_t limits matter where long has 64 bits and overflow would not raise
    // ERANGE. "16" passes, while "16x" fails because text is left over.
    if (end == begin || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    out = int32_t(v);
    return true;
}

}  // namespace

// Hands the text to psx_ir_parse and writes code only on success, so a caller's default survives a
// failure. player_setting_valid uses it too, which keeps the settings page and the file in
// agreement on valid texts.
bool parse_resolution_text(const std::string& text, int32_t& code)
{
    int v = 0;
    if (!psx_ir_parse(text.c_str(), &v)) return false;
    code = v;
    return true;
}

// Parses "W:H" with whole numbers from 1 to 99. The outputs are written only after all tests have
// passed.
bool parse_aspect_ratio(const std::string& text, int32_t& w, int32_t& h)
{
    const size_t colon = text.find(':');
    // Both sides must be non-empty. A second colon, as in "16:9:1", ends up in the right half and
    // fails in whole_int.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    int32_t a = 0, b = 0;
    if (!whole_int(text.substr(0, colon), a) || !whole_int(text.substr(colon + 1), b)) return false;
    if (a < 1 || a > 99 || b < 1 || b > 99) return false;
    // Cross-multiplied to avoid division and rounding: the limits are 4/3 and 32/9, both
    // inclusive. For 16:9, 48 is not below 36 and 144 is not above 288, so it passes; 5:4 fails
    // because 15 is below 16.
    if (3 * a < 4 * b || 9 * a > 32 * b) return false;
    w = a;
    h = b;
    return true;
}

// Returns false and leaves code unchanged for an unknown text, leaving the error message to the
// caller.
bool video_fmv_filter_parse(const std::string& text, int32_t& code)
{
    static const Choice kFilters[] = {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}};
    for (const Choice& c : kFilters)
        if (text == c.text) {
            code = c.code;
            return true;
        }
    return false;
}

// Lets a whole number stand where a float is expected, so 2 and 2.0 both give 2.0. toml::find
// throws when the key is missing, so callers test for it first; as_floating throws for other
// types.
double toml_number(const toml::value& table, const char* key)
{
    const toml::value& v = toml::find(table, key);
    if (v.is_integer()) return double(v.as_integer());
    return v.as_floating();
}

int32_t pad_mode_from_string(const std::string& text, int32_t fallback)
{
    const std::string mode = lower_ascii(text);
    if (mode == "analog") return kPadModeAnalog;
    if (mode == "digital") return kPadModeDigital;
    // Named explicitly so that it stops the load with an explanation and does not slip through as
    // the fallback.
    if (mode == "hybrid")
        config_fail("[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a "
                    "game.toml value. Use \"analog\" or \"digital\" here.");
    return fallback;
}

// Relative folders and files named in the document are resolved against project_root.
RuntimeConfig parse_runtime_block(const toml::value& root, const std::filesystem::path& project_root)
{
    RuntimeConfig rc;
    // Must come before read_runtime, whose language key overrides the one read here. The other
    // readers write to separate fields, so their order only decides which error is reported first.
    read_localization(root, rc);
    read_runtime(root, project_root, rc);
    read_velotta_timing(root, rc);
    read_timing(root, rc);
    read_video(root, project_root, rc);
    read_launcher_audio(root, rc);
    read_controller(root, rc);
    return rc;
}

}  // namespace LumivaneV4
