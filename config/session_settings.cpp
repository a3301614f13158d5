/*
 * Builds the settings a session runs with by laying sources over one another: table defaults, the
 * game description, the player's file, the command line, then the environment, so a later source
 * wins. One table, kSessionSettings, ties a setting's key, kind, limits and default to its members
 * in the config types, and the passes walk it and copy or parse through those member pointers.
 * What the table can't express, such as pad hotkeys, aspect ratio and deadzones, is set by hand
 * around that walk. A finishing pass then enforces the game's pad mode lock and drops two switches
 * that don't apply here.
 */
#include "config/session_settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>

#include <toml.hpp>

#include "config/ir_presets.h"
#include "config/player_settings_table.h"
#include "config/toml_guard.h"

namespace LumivaneV4 {

namespace {

using K = SettingKind;
using C = SessionConfig;
using R = RuntimeConfig;
using U = UserSettings;

// Largest projection scale accepted, itself included. The table row and in_projection_range share
// it, but the messages to the user spell out 8, so a change here has to be made in those texts
// too.
constexpr double kMaxProjectionScale = 8.0;
// Lowest nonzero rate that env_interpolation_rate takes; 0 passes as well, so 60 is refused while
// 0, 90 and 120 are stored.
constexpr int32_t kLowestInterpolationRate = 90;
// Resolution code that the game pass turns into dynamic_resolution = true. The environment readers
// refuse it as not understood.
constexpr int32_t kAutoResolution = -2;
// A pad hotkey above this number is a chord: the base plus one bit per button, numbered as in
// gamepad_button_from_string. Back (4) with leftshoulder (9) is 1000 + 16 + 512 = 1528. The base
// alone is a chord of no buttons and isn't accepted.
constexpr int32_t kPadChordBase = 1000;

// Choice lists are parsed with nothing trimmed, so a space after a comma would become part of the
// word. The codes are stored in the config as they stand, and choice rows read with
// EnvRead::Number take the code itself from the environment, so renumbering a list changes what
// those variables mean.
constexpr const char* kAaModes = "off=0,fxaa=1,fxaa_hq=2";
constexpr const char* kTextureLods = "off=0,mipmap=1";
constexpr const char* kDitherings = "off=0,on=1,fine=2";
constexpr const char* kSeams = "off=0,fine=1,wide=2";
constexpr const char* kFrameGenMethods = "redraw=0,reprojection=1";
// Two words may share a code. Here immediate and off both store 0, and choice_word gives the first
// one back, so a setting entered as immediate is written out as off.
constexpr const char* kVsyncs = "off=0,immediate=0,on=1,vsync=1,vrr=2,adaptive=-1";
constexpr const char* kScreens = "raw=0,crt=1,composite=2,trinitron=3";
// The codes needn't be consecutive. With no entry for 2, choice_word gives the last word, xbr, for
// a field that holds 2.
constexpr const char* kTextureFilters = "nearest=0,bilinear=1,xbr=3";
constexpr const char* kFmvFilters = "nearest=0,bilinear=1,sharp=2,bicubic=3";
// No mode has code 0. The defaults and the game pass use 1, analog, when the game names no pad
// mode.
constexpr const char* kPadModes = "analog=1,digital=2,negcon=3";

bool in_projection_range(double v)
{
    // NaN and infinity fail the first test, 0 and negatives the second; 8.0 itself passes. The
    // game file, the player's file and PSX_GTE_FOV_SCALE are held to this one check.
    return std::isfinite(v) && v > 0 && v <= kMaxProjectionScale;
}

// "word=code" items of a choice list.
bool choice_code(const char* choices, std::string_view word, int32_t& code)
{
    // A row without choices hands over a null pointer, which a string_view must not be built from.
    // It is treated as an empty list that matches nothing.
    std::string_view rest = choices ? choices : "";
    while (!rest.empty()) {
        // At the last item find gives npos, and substr(0, npos) then takes the rest of the list,
        // so the final entry needs no comma after it.
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const size_t eq = item.find('=');
        // The whole word has to match, so fxaa isn't taken for fxaa_hq, and case counts.
        if (item.substr(0, eq) == word) {
            // strtol needs a terminated string, which a view into the list isn't, hence the copy.
            // It also reads the minus in adaptive=-1. code is written only on a match; env_aa_mode
            // and env_frame_gen_method pass a config field directly and count on that.
            code = int32_t(std::strtol(std::string(item.substr(eq + 1)).c_str(), nullptr, 10));
            return true;
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
}

// The first word of a code; a code of no word reads as the last word.
std::string choice_word(const char* choices, int32_t code)
{
    std::string_view rest = choices ? choices : "";
    std::string_view last;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const size_t eq = item.find('=');
        if (std::strtol(std::string(item.substr(eq + 1)).c_str(), nullptr, 10) == code)
            return std::string(item.substr(0, eq));
        last = item.substr(0, eq);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    // An empty list leaves last empty, and the result is then an empty string.
    return std::string(last);
}

std::string resolution_word(int32_t code)
{
    // The first preset with this code supplies the word. A code that no preset has comes out as a
    // decimal number.
    for (const PsxIrPreset& p : k_psx_ir_presets)
        if (p.code == code) return p.key;
    return std::to_string(code);
}

// A whole decimal number, nothing after it.
bool whole_number(const std::string& text, double& v)
{
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on overflow but doesn't clear it on success, so a value left by an earlier
    // call could make a good number fail the ERANGE test.
    errno = 0;
    v = std::strtod(text.c_str(), &end);
    // "Whole" is about the text, not the value: 0.5 and 1e3 pass, while 12px fails because end
    // stops at the p. Texts such as inf and nan are numbers to strtod and are stopped by isfinite.
    // Integer rows test for a fraction themselves.
    return end != text.c_str() && *end == '\0' && errno != ERANGE && std::isfinite(v);
}

// True for bool as well, so copy_member can convert between bool and int32_t members in both
// directions. Strings and enumerations aren't arithmetic and copy only to their own type.
template <typename T>
constexpr bool is_number = std::is_arithmetic_v<T>;

// Copies one record's member into another's when their kinds of value agree.
template <typename From, typename To>
void copy_member(const From& from, const SettingMember<From>& src, To& to, const SettingMember<To>& dst)
{
    // visit compiles a branch for each pair of types the two variants can hold, so the type tests
    // inside must be if constexpr. Otherwise an assignment from a string to a number would fail to
    // compile, even for pairs that no row uses.
    std::visit(
        [&](auto s, auto d) {
            using None = std::monostate;
            // An empty member on either side means no copy, so a row without from_game leaves the
            // value of the earlier pass in place.
            if constexpr (!std::is_same_v<decltype(s), None> && !std::is_same_v<decltype(d), None>) {
                using S = std::remove_cvref_t<decltype(from.*s)>;
                using D = std::remove_cvref_t<decltype(to.*d)>;
                // Equal types copy directly, which covers strings and RendererKind. Differing
                // number types are cast, so a double going into an int32_t loses its fraction. A
                // string paired with a number copies nothing and reports nothing, so a new row
                // needs members that fit each other.
                if constexpr (std::is_same_v<S, D>)
                    to.*d = from.*s;
                else if constexpr (is_number<S> && is_number<D>)
                    to.*d = static_cast<D>(from.*s);
            }
        },
        src, dst);
}

// Stores a number into whatever member the row has.
void store_number(const SettingMember<C>& field, double v, C& config)
{
    std::visit(
        [&](auto d) {
            // An empty, string or renderer member is left alone, and the caller isn't told. For
            // the number kinds session_setting_set_text therefore returns true as soon as the text
            // is valid, whether or not the row has a field.
            if constexpr (!std::is_same_v<decltype(d), std::monostate>) {
                using D = std::remove_reference_t<decltype(config.*d)>;
                // A row of kind Bool may also have an int32_t field. It then gets 0 or 1 from the
                // branch below, which leaves -1 free for a third state, as in
                // texture_window_batching.
                if constexpr (std::is_same_v<D, bool>)
                    config.*d = v != 0;
                else if constexpr (is_number<D>)
                    config.*d = static_cast<D>(v);
            }
        },
        field);
}

void report_fov(const char* why)
{
    // The text promises 1.0, so a caller has to return 1.0 after it, as
    // psx_projection_scale_load_config does wherever it reports.
    std::fprintf(stderr, "lumivane: [video] fov_scale ignored (%s); using 1.0 (faithful)\n", why);
}

// Environment readers of the rows whose variable has rules of its own.

bool env_fov_scale(const SessionSetting& row, const char* text, C& config)
{
    // A refused text leaves config.fov_scale as the earlier passes set it.
    double v = 0;
    if (psx_projection_scale_parse(text, &v)) {
        config.fov_scale = v;
        return true;
    }
    std::fprintf(stderr, "lumivane: %s=\"%s\" ignored (must be a number > 0 and <= 8)\n", row.env, text);
    return false;
}

// Shared by the two resolution variables. code is one of the _env fields, so the override stays
// apart from internal_resolution and dynres_min, which keep what the files said. It is written
// only on success.
bool env_resolution(const SessionSetting& row, const char* text, int32_t& code)
{
    int32_t v = 0;
    // Empty text and a text that parses to kAutoResolution are refused along with what
    // parse_resolution_text can't read, and all three end in the message below.
    if (text[0] && parse_resolution_text(text, v) && v != kAutoResolution) {
        code = v;
        return true;
    }
    std::printf("lumivane: %s=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or lines)\n", row.env,
                text);
    return false;
}

bool env_internal_resolution(const SessionSetting& row, const char* text, C& config)
{
    return env_resolution(row, text, config.internal_resolution_env);
}

bool env_dynres_min(const SessionSetting& row, const char* text, C& config)
{
    return env_resolution(row, text, config.dynres_min_env);
}

bool env_dynres(const SessionSetting&, const char* text, C& config)
{
    // The first character decides: empty text or a leading 0 stores 0, so 01 is off, and another
    // start stores 1. The default is -1, so an explicit off can be told from a variable that
    // wasn't set. The setting from the files stays in dynamic_resolution.
    config.dynamic_resolution_env = text[0] != '\0' && text[0] != '0';
    return true;
}

// Supersampling factor 1.0..4.0, an "x" after it allowed.
bool env_supersample(const SessionSetting& row, const char* text, C& config)
{
    // The factor is kept in thousandths, so 1500 stands for 1.5. A result of 0 counts as a refusal
    // and leaves the factor from the earlier passes.
    if (const int milli = psx_ss_parse_milli(text)) {
        config.supersample_milli = milli;
        return true;
    }
    std::printf("lumivane: %s=%s not understood (1.0..4.0)\n", row.env, text);
    return false;
}

bool env_aa_mode(const SessionSetting& row, const char* text, C& config)
{
    // Unlike PSX_DITHERING and PSX_TEXTURE_LOD, which take the code, this variable takes a word
    // from the row's list, so fxaa is accepted and 1 isn't.
    if (choice_code(row.choices, text, config.aa_mode)) return true;
    std::printf("lumivane: %s=%s not understood (off, fxaa, fxaa_hq)\n", row.env, text);
    return false;
}

bool env_frame_gen_method(const SessionSetting& row, const char* text, C& config)
{
    // A variable set to nothing counts as not given and passes without the message.
    if (!text[0]) return false;
    if (choice_code(row.choices, text, config.frame_generation_method)) return true;
    std::fprintf(stderr, "lumivane: %s=%s ignored (redraw|reprojection)\n", row.env, text);
    return false;
}

bool env_present_thread_slots(const SessionSetting&, const char* text, C& config)
{
    const long v = std::strtol(text, nullptr, 10);
    // strtol gives 0 for text without a number, so such text, 0 and negatives lead to 3. That is
    // also the row's fallback, and the two have to be changed together.
    config.present_thread_slots = v < 1 ? 3 : int32_t(v);
    return true;
}

// A path or name taken as written.
bool env_text(const SessionSetting& row, const char* text, C& config)
{
    // The row is of kind Text, so an empty variable is stored too and clears a path that came from
    // the player's file.
    return session_setting_set_text(row, text, config);
}

bool env_render_thread_frames(const SessionSetting&, const char* text, C& config)
{
    const long v = std::strtol(text, nullptr, 10);
    // Text without a number, 0 and negatives give 2 here, which has to stay equal to the fallback
    // of this row.
    config.render_thread_frames = v < 1 ? 2 : int32_t(v);
    return true;
}

bool env_scanline_strength(const SessionSetting&, const char* text, C& config)
{
    const double v = std::strtod(text, nullptr);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The refusal is silent and keeps the earlier strength.
    if (!(v >= 0.0 && v <= 1.0)) return false;
    config.scanline_strength = v;
    return true;
}

bool env_interpolation_rate(const SessionSetting&, const char* text, C& config)
{
    const int32_t v = std::atoi(text);
    // 0 needs its own exception from the lower bound because it is the row's default. Negative
    // numbers are refused like 60, without a message, and the earlier rate stays.
    if (v != 0 && v < kLowestInterpolationRate) return false;
    config.frame_interpolation_fps = v;
    return true;
}

}  // namespace

// Rows that read the environment come in the order the variables are read:
// the projection scale and the pacing overrides of the player-settings phase,
// then the session's video options.
const SessionSetting kSessionSettings[] = {
    {.key = "video.renderer", .kind = K::Renderer, .fallback = "opengl", .game = "[video] renderer",
     .player = "[video] renderer", .option = "--renderer", .field = &C::renderer, .from_game = &R::renderer,
     .from_player = PlayerMember{&U::has_renderer, &U::renderer}, .chosen = &C::renderer_chosen},
    {.key = "video.fov_scale", .kind = K::Real, .min = 1e-6, .max = kMaxProjectionScale, .fallback = "1",
     .game = "[video] fov_scale", .player = "[video] fov_scale", .env = "PSX_GTE_FOV_SCALE", .field = &C::fov_scale,
     .env_read = EnvRead::Custom, .env_hook = env_fov_scale},
    {.key = "video.low_latency_input", .kind = K::Bool, .fallback = "true", .game = "[video] low_latency_input",
     .player = "[video] low_latency_input", .env = "PSX_LOW_LATENCY_INPUT", .field = &C::low_latency_input,
     .from_game = &R::low_latency_input, .from_player = PlayerMember{&U::has_low_latency_input, &U::low_latency_input},
     .env_read = EnvRead::Number},
    {.key = "video.vsync", .kind = K::Choice, .choices = kVsyncs, .fallback = "on", .game = "[video] vsync",
     .player = "[video] vsync", .env = "PSX_VSYNC", .field = &C::vsync, .from_game = &R::vsync,
     .from_player = PlayerMember{&U::has_vsync, &U::vsync}, .env_read = EnvRead::Number},
    {.key = "video.smooth_60fps", .kind = K::Bool, .fallback = "false", .env = "PSX_SMOOTH_60FPS",
     .field = &C::smooth_60fps, .env_read = EnvRead::Number},
    {.key = "video.frame_interpolation", .kind = K::Bool, .fallback = "false", .game = "[video] frame_interpolation",
     .player = "[video] frame_interpolation", .env = "PSX_FRAME_INTERPOLATION", .field = &C::frame_interpolation,
     .from_game = &R::frame_interpolation,
     .from_player = PlayerMember{&U::has_frame_interpolation, &U::frame_interpolation}, .env_read = EnvRead::Number},
    {.key = "video.frame_interpolation_fps", .kind = K::Integer, .min = 0, .max = 1000, .fallback = "0",
     .game = "[video] frame_interpolation_fps", .player = "[video] frame_interpolation_fps",
     .env = "PSX_FRAME_INTERPOLATION_FPS", .field = &C::frame_interpolation_fps,
     .from_game = &R::frame_interpolation_fps,
     .from_player = PlayerMember{&U::has_frame_interpolation_fps, &U::frame_interpolation_fps},
     .env_read = EnvRead::Custom, .env_hook = env_interpolation_rate},
    {.key = "video.internal_resolution", .kind = K::Resolution, .game = "[video] internal_resolution",
     .env = "PSX_INTERNAL_RESOLUTION", .field = &C::internal_resolution, .from_game = &R::internal_resolution,
     .env_read = EnvRead::Custom, .env_hook = env_internal_resolution},
    {.key = "video.supersample", .kind = K::Thousandths, .min = 1, .max = 4, .fallback = "1",
     .game = "[video] supersample", .player = "[video] supersample", .env = "PSX_SUPERSAMPLE",
     .field = &C::supersample_milli, .from_game = &R::supersample, .extra = true, .env_read = EnvRead::Custom,
     .env_hook = env_supersample},
    {.key = "video.antialiasing_mode", .kind = K::Choice, .choices = kAaModes, .fallback = "off",
     .game = "[video] antialiasing_mode", .player = "[video] antialiasing_mode", .env = "PSX_AA_MODE",
     .field = &C::aa_mode, .from_game = &R::antialiasing_mode, .extra = true, .env_read = EnvRead::Custom,
     .env_hook = env_aa_mode},
    {.key = "video.dynamic_resolution", .kind = K::Bool, .fallback = "false", .game = "[video] dynamic_resolution",
     .env = "PSX_DYNRES", .field = &C::dynamic_resolution, .from_game = &R::dynamic_resolution,
     .env_read = EnvRead::Custom, .env_hook = env_dynres},
    {.key = "video.dynamic_resolution_min", .kind = K::Resolution, .fallback = "720p",
     .game = "[video] dynamic_resolution_min", .player = "[video] dynamic_resolution_min", .env = "PSX_DYNRES_MIN",
     .field = &C::dynres_min, .from_game = &R::dynamic_resolution_min, .extra = true, .env_read = EnvRead::Custom,
     .env_hook = env_dynres_min},
    {.key = "video.texture_filtering", .kind = K::Choice, .choices = kTextureFilters, .fallback = "nearest",
     .game = "[video] texture_filtering", .env = "PSX_TEXTURE_FILTER", .field = &C::texture_filter,
     .from_game = &R::texture_filtering, .env_read = EnvRead::Number},
    {.key = "video.pgxp_depth_buffer", .kind = K::Bool, .fallback = "false", .game = "[video] pgxp_depth_buffer",
     .player = "[video] pgxp_depth_buffer", .env = "PSX_PGXP_DEPTH", .field = &C::pgxp_depth_buffer,
     .from_game = &R::pgxp_depth_buffer, .extra = true, .env_read = EnvRead::Switch},
    {.key = "video.pgxp_color_correction", .kind = K::Bool, .fallback = "false",
     .game = "[video] pgxp_color_correction", .player = "[video] pgxp_color_correction", .env = "PSX_PGXP_COLOR",
     .field = &C::pgxp_color_correction, .from_game = &R::pgxp_color_correction, .extra = true,
     .env_read = EnvRead::Switch},
    {.key = "video.pgxp_seam", .kind = K::Choice, .choices = kSeams, .fallback = "off", .game = "[video] pgxp_seam",
     .player = "[video] pgxp_seam", .env = "PSX_PGXP_SEAM", .field = &C::pgxp_seam, .from_game = &R::pgxp_seam,
     .extra = true, .env_read = EnvRead::Number},
    {.key = "video.fmv_chroma_smoothing", .kind = K::Bool, .fallback = "false", .game = "[video] fmv_chroma_smoothing",
     .player = "[video] fmv_chroma_smoothing", .env = "PSX_FMV_CHROMA", .field = &C::fmv_chroma_smoothing,
     .from_game = &R::fmv_chroma_smoothing, .extra = true, .env_read = EnvRead::Switch},
    {.key = "video.fmv_crop_to_picture", .kind = K::Bool, .fallback = "false", .game = "[video] fmv_crop_to_picture",
     .player = "[video] fmv_crop_to_picture", .env = "PSX_FMV_CROP", .field = &C::fmv_crop_to_picture,
     .from_game = &R::fmv_crop_to_picture, .extra = true, .env_read = EnvRead::Switch},
    {.key = "runtime.gpu_draw_timing", .kind = K::Bool, .player = "[runtime] gpu_draw_timing",
     .env = "PSX_GPU_DRAW_TIMING", .field = &C::gpu_draw_timing, .extra = true, .env_read = EnvRead::Switch},
    {.key = "video.texture_lod", .kind = K::Choice, .choices = kTextureLods, .fallback = "off",
     .game = "[video] texture_lod", .player = "[video] texture_lod", .env = "PSX_TEXTURE_LOD", .field = &C::texture_lod,
     .from_game = &R::texture_lod, .extra = true, .env_read = EnvRead::Number},
    {.key = "video.anisotropic_filtering", .kind = K::Integer, .min = 1, .max = 16, .fallback = "1",
     .game = "[video] anisotropic_filtering", .player = "[video] anisotropic_filtering", .env = "PSX_ANISO",
     .field = &C::anisotropic_filtering, .from_game = &R::anisotropic_filtering, .extra = true,
     .env_read = EnvRead::Number},
    {.key = "video.accurate_blending", .kind = K::Bool, .fallback = "true", .game = "[video] accurate_blending",
     .player = "[video] accurate_blending", .env = "PSX_ACCURATE_BLENDING", .field = &C::accurate_blending,
     .from_game = &R::accurate_blending, .extra = true, .env_read = EnvRead::Switch},
    {.key = "video.dithering", .kind = K::Choice, .choices = kDitherings, .fallback = "on", .game = "[video] dithering",
     .player = "[video] dithering", .env = "PSX_DITHERING", .field = &C::dithering, .from_game = &R::dithering,
     .extra = true, .env_read = EnvRead::Number},
    {.key = "video.pgxp_depth_threshold", .kind = K::Real, .min = 0, .max = 1e12, .fallback = "4096",
     .game = "[video] pgxp_depth_threshold", .player = "[video] pgxp_depth_threshold",
     .env = "PSX_PGXP_DEPTH_THRESHOLD", .field = &C::pgxp_depth_threshold, .from_game = &R::pgxp_depth_threshold,
     .extra = true, .env_read = EnvRead::Number},
    {.key = "video.texture_window_batching", .kind = K::Bool, .game = "[video] texture_window_batching",
     .player = "[video] texture_window_batching", .env = "PSX_GL_TEXWIN_BATCH", .field = &C::texture_window_batching,
     .from_game = &R::texture_window_batching, .extra = true, .env_read = EnvRead::Switch},
    {.key = "textures.pack", .kind = K::Text, .player = "[textures] pack", .env = "PSX_TEXTURE_PACK",
     .field = &C::texture_pack, .extra = true, .env_read = EnvRead::Custom, .env_hook = env_text},
    {.key = "textures.replace", .kind = K::Bool, .fallback = "true", .player = "[textures] replace",
     .env = "PSX_TEXTURE_REPLACE", .field = &C::texture_replace, .extra = true, .env_read = EnvRead::Switch},
    {.key = "textures.dump", .kind = K::Bool, .fallback = "false", .player = "[textures] dump",
     .env = "PSX_TEXTURE_DUMP", .field = &C::texture_dump, .extra = true, .env_read = EnvRead::Switch},
    {.key = "video.render_thread", .kind = K::Bool, .fallback = "false", .game = "[video] render_thread",
     .player = "[video] render_thread", .env = "PSX_RENDER_THREAD", .field = &C::render_thread,
     .from_game = &R::render_thread, .from_player = PlayerMember{&U::has_render_thread, &U::render_thread},
     .env_read = EnvRead::Switch},
    {.key = "video.present_thread", .kind = K::Bool, .fallback = "false", .game = "[video] present_thread",
     .player = "[video] present_thread", .env = "PSX_PRESENT_THREAD", .field = &C::present_thread,
     .from_game = &R::present_thread, .from_player = PlayerMember{&U::has_present_thread, &U::present_thread},
     .env_read = EnvRead::Switch},
    {.key = "video.present_thread_slots", .kind = K::Integer, .min = 1, .max = 64, .fallback = "3",
     .env = "PSX_PRESENT_THREAD_SLOTS", .field = &C::present_thread_slots, .env_read = EnvRead::Custom,
     .env_hook = env_present_thread_slots},
    {.key = "video.frame_generation", .kind = K::Bool, .fallback = "false", .game = "[video] frame_generation",
     .player = "[video] frame_generation", .env = "PSX_FRAME_GEN", .field = &C::frame_generation,
     .from_game = &R::frame_generation, .from_player = PlayerMember{&U::has_frame_generation, &U::frame_generation},
     .env_read = EnvRead::Switch},
    {.key = "video.frame_generation_method", .kind = K::Choice, .choices = kFrameGenMethods, .fallback = "redraw",
     .game = "[video] frame_generation_method", .player = "[video] frame_generation_method",
     .env = "PSX_FRAME_GEN_METHOD", .field = &C::frame_generation_method, .from_game = &R::frame_generation_method,
     .extra = true, .env_read = EnvRead::Custom, .env_hook = env_frame_gen_method},
    {.key = "video.render_thread_frames", .kind = K::Integer, .min = 1, .max = 64, .fallback = "2",
     .env = "PSX_RENDER_THREAD_FRAMES", .field = &C::render_thread_frames, .env_read = EnvRead::Custom,
     .env_hook = env_render_thread_frames},
    {.key = "video.scanlines", .kind = K::Bool, .fallback = "false", .game = "[video] scanlines",
     .env = "PSX_SCANLINES", .field = &C::scanlines, .from_game = &R::scanlines, .env_read = EnvRead::Switch},
    {.key = "video.scanline_strength", .kind = K::Real, .min = 0, .max = 1, .fallback = "0.5",
     .game = "[video] scanline_strength", .env = "PSX_SCANLINE_STRENGTH", .field = &C::scanline_strength,
     .from_game = &R::scanline_strength, .env_read = EnvRead::Custom, .env_hook = env_scanline_strength},

    // Read from the game description and the player's file only.
    {.key = "video.supersampling", .kind = K::Integer, .min = 1, .max = 32, .fallback = "1",
     .game = "[video] supersampling", .field = &C::scale, .from_game = &R::supersampling},
    {.key = "video.resolution_reference_lines", .kind = K::Integer, .min = 120, .max = 1024, .fallback = "240",
     .game = "[video] resolution_reference_lines", .field = &C::reference_lines,
     .from_game = &R::resolution_reference_lines},
    {.key = "video.match_display_max_lines", .kind = K::Integer, .min = 0, .max = 8640, .fallback = "0",
     .game = "[video] match_display_max_lines", .player = "[video] match_display_max_lines",
     .field = &C::match_max_lines, .from_game = &R::match_display_max_lines, .extra = true},
    {.key = "video.supersample_disable_at_lines", .kind = K::Integer, .min = 0, .max = 8640, .fallback = "0",
     .game = "[video] supersample_disable_at_lines", .player = "[video] supersample_disable_at_lines",
     .field = &C::ss_disable_at_lines, .from_game = &R::supersample_disable_at_lines, .extra = true},
    {.key = "video.window_width", .kind = K::Integer, .min = 640, .max = 7680, .game = "[video] window_width",
     .player = "[video] window_width", .field = &C::window_width,
     .from_player = PlayerMember{&U::has_window_width, &U::window_width}},
    {.key = "video.antialiasing", .kind = K::Bool, .fallback = "true", .game = "[video] antialiasing",
     .field = &C::antialiasing, .from_game = &R::antialiasing},
    {.key = "video.bloom", .kind = K::Real, .min = 0, .max = 2, .fallback = "0", .game = "[video] bloom",
     .player = "[video] bloom", .field = &C::bloom, .from_game = &R::bloom, .extra = true},
    {.key = "video.post_shader", .kind = K::Text, .game = "[video] post_shader", .player = "[video] post_shader",
     .field = &C::post_shader, .from_game = &R::post_shader, .extra = true},
    {.key = "video.fmv_filter", .kind = K::Choice, .choices = kFmvFilters, .fallback = "nearest",
     .game = "[video] fmv_filter", .field = &C::fmv_filter, .from_game = &R::fmv_filter},
    {.key = "video.crt_filter", .kind = K::Choice, .choices = kScreens, .fallback = "raw", .game = "[video] crt_filter",
     .field = &C::screen_kind, .from_game = &R::crt_filter},
    {.key = "video.aspect_ratio", .kind = K::Text, .fallback = "4:3", .game = "[video] aspect_ratio",
     .player = "[video] aspect_ratio"},
    {.key = "video.depth24_trailing_margin", .kind = K::Integer, .min = 0, .max = 64, .fallback = "8",
     .game = "[video] depth24_trailing_margin", .field = &C::depth24_trailing_margin,
     .from_game = &R::depth24_trailing_margin},
    {.key = "video.geometry_correction", .kind = K::Bool, .fallback = "false", .game = "[video] geometry_correction",
     .player = "[video] geometry_correction", .field = &C::geometry_correction, .from_game = &R::geometry_correction,
     .extra = true, .chosen = &C::geometry_correction_chosen},
    {.key = "video.perspective_texturing", .kind = K::Bool, .fallback = "false",
     .game = "[video] perspective_texturing", .player = "[video] perspective_texturing",
     .field = &C::perspective_texturing, .from_game = &R::perspective_texturing, .extra = true,
     .chosen = &C::perspective_texturing_chosen},
    {.key = "video.pgxp_cpu_mode", .kind = K::Bool, .fallback = "false", .game = "[video] pgxp_cpu_mode",
     .field = &C::pgxp_cpu_mode, .from_game = &R::pgxp_cpu_mode},
    {.key = "video.pgxp_tolerance", .kind = K::Real, .min = -1, .max = 1e12, .fallback = "0.5",
     .game = "[video] pgxp_tolerance", .player = "[video] pgxp_tolerance", .field = &C::pgxp_tolerance,
     .from_game = &R::pgxp_tolerance, .extra = true, .chosen = &C::pgxp_tolerance_set},
    {.key = "video.pgxp_position_fallback", .kind = K::Bool, .fallback = "true",
     .game = "[video] pgxp_position_fallback", .player = "[video] pgxp_position_fallback",
     .field = &C::pgxp_position_fallback, .from_game = &R::pgxp_position_fallback, .extra = true,
     .chosen = &C::pgxp_position_fallback_set},
    {.key = "video.pgxp_preserve_projection", .kind = K::Bool, .fallback = "false",
     .game = "[video] pgxp_preserve_projection", .player = "[video] pgxp_preserve_projection",
     .field = &C::pgxp_preserve_projection, .from_game = &R::pgxp_preserve_projection, .extra = true},
    {.key = "video.pgxp_mod_only", .kind = K::Bool, .fallback = "false", .game = "[video] pgxp_mod_only",
     .field = &C::pgxp_mod_only, .from_game = &R::pgxp_mod_only},
    {.key = "video.fullscreen", .kind = K::Integer, .min = 0, .max = 2, .fallback = "0", .player = "[video] fullscreen",
     .field = &C::fullscreen, .from_player = PlayerMember{&U::has_fullscreen, &U::fullscreen}},
    {.key = "video.auto_skip_fmv", .kind = K::Bool, .fallback = "false", .game = "[video] auto_skip_fmv",
     .player = "[video] auto_skip_fmv", .field = &C::auto_skip_fmv, .from_game = &R::auto_skip_fmv,
     .from_player = PlayerMember{&U::has_auto_skip_fmv, &U::auto_skip_fmv}},

    {.key = "hotkeys.rewind_pad", .kind = K::Integer, .min = 0, .max = 2098151, .fallback = "1272",
     .player = "[hotkeys] rewind_pad", .field = &C::hotkey_rewind},
    {.key = "hotkeys.save_state_menu_pad", .kind = K::Integer, .min = 0, .max = 2098151, .fallback = "2040",
     .player = "[hotkeys] save_state_menu_pad", .field = &C::hotkey_save_state_menu},
    {.key = "hotkeys.fast_forward_pad", .kind = K::Integer, .min = 0, .max = 2098151, .fallback = "1528",
     .player = "[hotkeys] fast_forward_pad", .field = &C::hotkey_fast_forward},
    {.key = "hotkeys.fast_forward_toggle_pad", .kind = K::Integer, .min = 0, .max = 2098151, .fallback = "0",
     .player = "[hotkeys] fast_forward_toggle_pad", .field = &C::hotkey_fast_forward_toggle},
    {.key = "hotkeys.fast_forward_speed", .kind = K::Real, .min = 1, .max = 5, .fallback = "4",
     .player = "[hotkeys] fast_forward_speed", .field = &C::fast_forward_speed},
    {.key = "hotkeys.fast_forward_mode", .kind = K::Bool, .fallback = "false", .player = "[hotkeys] fast_forward_mode",
     .field = &C::fast_forward_toggle, .from_player = PlayerMember{&U::has_fast_forward_mode, &U::fast_forward_toggle}},
    {.key = "controller.select_shortcuts", .kind = K::Bool, .fallback = "true", .game = "[controller] select_shortcuts",
     .player = "[controller] select_shortcuts", .field = &C::select_shortcuts, .from_game = &R::select_shortcuts,
     .extra = true},

    {.key = "video.fast_boot", .kind = K::Bool, .fallback = "false", .game = "[runtime] fast_boot",
     .player = "[video] fast_boot", .field = &C::fast_boot, .from_game = &R::fast_boot,
     .from_player = PlayerMember{&U::has_fast_boot, &U::fast_boot}},
    {.key = "video.bios_hle", .kind = K::Bool, .fallback = "false", .game = "[runtime] bios_hle",
     .player = "[video] bios_hle", .env = "PSX_BIOS_HLE", .field = &C::bios_hle, .from_game = &R::bios_hle,
     .from_player = PlayerMember{&U::has_bios_hle, &U::bios_hle}, .env_read = EnvRead::Switch},
    {.key = "runtime.bios_hle_keep_intro", .kind = K::Bool, .fallback = "false",
     .game = "[runtime] bios_hle_keep_intro", .player = "[runtime] bios_hle_keep_intro",
     .env = "PSX_BIOS_HLE_KEEP_INTRO", .field = &C::keep_intro, .from_game = &R::bios_hle_keep_intro, .extra = true,
     .env_read = EnvRead::Switch},
    {.key = "audio.buffer_ms", .kind = K::Integer, .min = 30, .max = 500, .fallback = "180",
     .game = "[audio] buffer_ms", .player = "[audio] buffer_ms", .field = &C::audio_buffer_ms,
     .from_game = &R::buffer_ms, .extra = true},

    {.key = "controller.multitap", .kind = K::Bool, .fallback = "true", .game = "[controller] multitap",
     .player = "[controller] multitap", .field = &C::multitap,
     .from_player = PlayerMember{&U::has_multitap, &U::multitap}},
    {.key = "controller.multitap_analog", .kind = K::Bool, .fallback = "true", .game = "[controller] multitap_analog",
     .player = "[controller] multitap_analog", .field = &C::multitap_analog,
     .from_player = PlayerMember{&U::has_multitap_analog, &U::multitap_analog}},
    {.key = "localization.language", .kind = K::Text, .fallback = "en", .game = "[localization] language",
     .player = "[localization] language", .field = &C::language, .from_game = &R::language,
     .from_player = PlayerMember{&U::has_language, &U::language}},
    {.key = "controller.p1_device", .kind = K::Text, .fallback = "keyboard", .game = "[controller] p1_device",
     .player = "[controller] p1_device", .field = &C::p1_device},
    {.key = "controller.p1_mode", .kind = K::Choice, .choices = kPadModes, .fallback = "analog",
     .game = "[controller] p1_mode", .player = "[controller] p1_mode", .field = &C::p1_mode},
    {.key = "controller.p1_deadzone", .kind = K::Integer, .min = 0, .max = 32767, .fallback = "3277",
     .game = "[controller] deadzone", .player = "[controller] p1_deadzone", .field = &C::p1_deadzone},
    {.key = "controller.deadzone", .kind = K::Integer, .min = -1, .max = 32767, .fallback = "-1",
     .game = "[controller] deadzone", .player = "[controller] deadzone", .field = &C::global_deadzone,
     .from_player = PlayerMember{&U::has_global_deadzone, &U::global_deadzone}},
    {.key = "controller.anti_deadzone", .kind = K::Integer, .min = 0, .max = 32767, .fallback = "0",
     .game = "[controller] anti_deadzone", .player = "[controller] anti_deadzone", .field = &C::anti_deadzone,
     .extra = true},
    {.key = "controller.jogcon_force_feedback", .kind = K::Bool, .fallback = "false",
     .game = "[controller] experimental_jogcon_force_feedback", .player = "[controller] jogcon_force_feedback",
     .field = &C::jogcon_force_feedback, .from_game = &R::experimental_jogcon_force_feedback},
    {.key = "controller.experimental_jogcon_force_feedback_invert", .kind = K::Bool, .fallback = "false",
     .game = "[controller] experimental_jogcon_force_feedback_invert",
     .player = "[controller] experimental_jogcon_force_feedback_invert", .field = &C::jogcon_force_feedback_invert,
     .from_game = &R::experimental_jogcon_force_feedback_invert, .extra = true},
    {.key = "controller.mouse_sensitivity", .kind = K::Real, .min = 0.05, .max = 10, .fallback = "1",
     .player = "[controller] mouse_sensitivity", .field = &C::mouse_sensitivity,
     .from_player = PlayerMember{&U::has_mouse_sensitivity, &U::mouse_sensitivity},
     .chosen = &C::mouse_sensitivity_chosen},
    {.key = "controller.mouse_capture", .kind = K::Bool, .fallback = "true", .player = "[controller] mouse_capture",
     .field = &C::mouse_capture, .from_player = PlayerMember{&U::has_mouse_capture, &U::mouse_capture},
     .chosen = &C::mouse_capture_chosen},
};
// Taken from the array, so a new row needs no count. A row reads the player's file in one of two
// ways: extra goes through text values and the checks of session_setting_set_text, from_player
// copies a typed member, and no row uses both. A row with neither, such as a pad hotkey, gets a
// player value only if session_config_apply_player sets it by hand.
const size_t kSessionSettingCount = std::size(kSessionSettings);

// Exact, case-sensitive search. The pointer leads to the static row, so the caller doesn't own it;
// a null or unknown key gives null.
const SessionSetting* session_setting_named(const char* key)
{
    if (!key) return nullptr;
    for (const SessionSetting& row : kSessionSettings)
        if (std::strcmp(row.key, key) == 0) return &row;
    return nullptr;
}

// Parses by the row's kind, not by the type of its field. The row's min and max are applied here
// and not in store_number or copy_member, so defaults and the extra player settings meet these
// limits while typed copies don't.
bool session_setting_set_text(const SessionSetting& row, const std::string& text, C& config)
{
    double v = 0;
    int32_t code = 0;
    switch (row.kind) {
    case K::Bool:
        // Exactly these two words count; 1, on and True are refused.
        if (text != "true" && text != "false") return false;
        store_number(row.field, text == "true", config);
        return true;
    case K::Integer:
        // whole_number accepts 2.0 and 2.5 alike; the floor test keeps 2.0 and refuses 2.5. The
        // limits also guarantee that v fits an int32_t field, so a new Integer row needs both.
        if (!whole_number(text, v) || v != std::floor(v) || v < row.min || v > row.max) return false;
        store_number(row.field, v, config);
        return true;
    case K::Real:
    case K::Thousandths:
        if (!whole_number(text, v) || v < row.min || v > row.max) return false;
        // The limits are tested in the user's unit, and Thousandths are scaled afterwards: 1.5
        // becomes 1500, and 1.2346 becomes 1234.6 + 0.5, cut to 1235. Adding 0.5 rounds to
        // nearest, since a bare cast would lower a product that falls just under a whole number by
        // one.
        store_number(row.field, row.kind == K::Thousandths ? double(int32_t(v * 1000.0 + 0.5)) : v, config);
        return true;
    case K::Choice:
        if (!choice_code(row.choices, text, code)) return false;
        store_number(row.field, code, config);
        return true;
    case K::Resolution:
        // Unlike the environment readers, this stores kAutoResolution if the parser gives it.
        if (!parse_resolution_text(text, code)) return false;
        store_number(row.field, code, config);
        return true;
    case K::Renderer:
        // get_if gives null if the field isn't a renderer member, so a row whose kind and field
        // disagree is refused rather than written.
        if (const auto* m = std::get_if<RendererKind C::*>(&row.field))
            return renderer_kind_from_name(text, &(config.**m));
        return false;
    case K::Text:
        // video.aspect_ratio has the kind Text but no field, so it ends in the false below. The
        // ratio itself travels in aspect_num and aspect_den.
        if (const auto* m = std::get_if<std::string C::*>(&row.field)) {
            config.**m = text;
            return true;
        }
        return false;
    }
    return false;
}

// Turns a field back into the kind of text session_setting_set_text reads. The type of the field
// picks the branch, and the row's kind matters only for int32_t.
std::string session_setting_text(const SessionSetting& row, const C& config)
{
    return std::visit(
        [&](auto m) -> std::string {
            if constexpr (std::is_same_v<decltype(m), std::monostate>) {
                // Without a field there is no current value to read, so the default text stands
                // in: video.aspect_ratio gives 4:3.
                return row.fallback ? row.fallback : "";
            } else {
                const auto& v = config.*m;
                using T = std::remove_cvref_t<decltype(v)>;
                if constexpr (std::is_same_v<T, RendererKind>)
                    return renderer_kind_name(v);
                else if constexpr (std::is_same_v<T, std::string>)
                    return v;
                else if constexpr (std::is_same_v<T, bool>)
                    return v ? "true" : "false";
                else if constexpr (std::is_same_v<T, int32_t>) {
                    // An int32_t may hold a choice code, a resolution code, thousandths, a switch
                    // or a plain number, and only the kind tells which. Under kAaModes a 2 gives
                    // fxaa_hq, while for video.supersample 1500 is passed on as 1.5.
                    if (row.kind == K::Choice) return choice_word(row.choices, v);
                    if (row.kind == K::Resolution) return resolution_word(v);
                    if (row.kind == K::Thousandths) return player_setting_text(double(v) / 1000.0);
                    if (row.kind == K::Bool) return v > 0 ? "true" : "false";  // -1: left to the device
                    return std::to_string(v);
                } else {
                    return player_setting_text(double(v));
                }
            }
        },
        row.field);
}

SessionConfig session_config_defaults()
{
    // The fields set by hand here are those the table loop below doesn't fill, because they have
    // no row, no field in their row or no fallback. The -1 in direct_shortcut equals no action
    // number, so session_shortcut_pad_default sees no direct shortcut until a game sets one.
    C config{};
    config.aspect_num = 4;
    config.aspect_den = 3;
    config.direct_shortcut = config.direct_button = -1;
    config.internal_resolution_env = 0;
    config.dynamic_resolution_env = -1;
    config.dynres_min_env = 0;
    config.texture_window_batching = -1;
    config.gpu_draw_timing = -1;
    config.locked_p1_mode = 1;
    config.analog_allowed = true;
    // The fallback texts run through the same parser and limits as a user's value, and the result
    // is dropped. A fallback outside its own row's limits would silently leave the field as C{}
    // made it.
    for (const SessionSetting& row : kSessionSettings)
        if (row.fallback && !std::holds_alternative<std::monostate>(row.field))
            session_setting_set_text(row, row.fallback, config);
    return config;
}

namespace {

// The position in kNames is the button number and becomes a bit in a chord, so the names can't be
// reordered: leftshoulder is 9 and makes 1 << 9 = 512. Matching is case-sensitive, and -1 means
// that the name isn't known.
int gamepad_button_from_string(const std::string& name)
{
    // The gamepad button names of the platform layer, by button number.
    static const char* const kNames[] = {
        "south", "east", "west", "north", "back", "guide", "start", "leftstick", "rightstick", "leftshoulder",
        "rightshoulder", "dpup", "dpdown", "dpleft", "dpright", "misc1", "right_paddle1", "left_paddle1",
        "right_paddle2", "left_paddle2", "touchpad", "misc2", "misc3", "misc4", "misc5", "misc6"};
    for (int i = 0; i < int(std::size(kNames)); ++i)
        if (name == kNames[i]) return i;
    // The face buttons also go by their letters.
    if (name == "a") return 0;
    if (name == "b") return 1;
    if (name == "x") return 2;
    if (name == "y") return 3;
    return -1;
}

int32_t* hotkey(C& config, int action)
{
    // Actions are numbered in this order here, in kActions and in kBackChords: 0 rewind, 1 save
    // state menu, 2 fast forward, 3 the fast forward toggle. The three lists must stay in step.
    // action isn't checked, so it has to be 0 to 3.
    int32_t* const codes[] = {&config.hotkey_rewind, &config.hotkey_save_state_menu, &config.hotkey_fast_forward,
                              &config.hotkey_fast_forward_toggle};
    return codes[action];
}

void apply_game_shortcuts(const R& rc, C& config)
{
    // Done before the direct shortcut, so that a game which gives up the Select chords can still
    // have its one direct button. The toggle isn't cleared here; its default is already 0.
    if (!rc.select_shortcuts)
        config.hotkey_rewind = config.hotkey_save_state_menu = config.hotkey_fast_forward = 0;
    if (rc.direct_shortcut.empty()) return;
    static const char* const kActions[] = {"rewind", "save_state_menu", "fast_forward", "fast_forward_toggle"};
    int index = -1;
    for (int i = 0; i < 4; ++i)
        if (rc.direct_shortcut == kActions[i]) index = i;
    const int button = gamepad_button_from_string(rc.direct_shortcut_button);
    // Both names must be known before either is stored. direct_shortcut and direct_button are thus
    // set together, and session_shortcut_pad_default doesn't end up shifting by -1.
    if (index < 0 || button < 0 || button > 25) {
        std::fprintf(stderr, "lumivane: [controller] direct_shortcut '%s' / button '%s' not recognised; ignored\n",
                     rc.direct_shortcut.c_str(), rc.direct_shortcut_button.c_str());
        return;
    }
    // The pair is kept besides the hotkey itself, because an unusable code in the player's file
    // falls back on it later. fast_forward on start gives index 2 and button 6, so the hotkey
    // becomes 1000 + 64 = 1064.
    config.direct_shortcut = index;
    config.direct_button = button;
    *hotkey(config, index) = kPadChordBase + (1 << button);
}

// A pad hotkey code from the player's file: 0 none, the accepted forms as
// they are, anything else the action's fallback.
int32_t checked_pad_code(int32_t code, int32_t fallback)
{
    // 0 is answered first, so an action the player turned off stays off and doesn't get the
    // fallback.
    if (code == 0) return 0;
    // The usable ranges are 1 to 26, 100 to 111 and chords above 1000. So 27, 112, 1000 itself and
    // negative numbers give the fallback.
    if ((code >= 1 && code <= 26) || (code >= 100 && code <= 111) || code > kPadChordBase) return code;
    return fallback;
}

}  // namespace

int32_t session_shortcut_pad_default(const C& config, int action)
{
    // The nonzero entries are the chord base, 16 for back and one more button: 1272 adds 256 for
    // rightstick, 2040 adds 1024 for rightshoulder and 1528 adds 512 for leftshoulder. The
    // fallbacks of the hotkey rows repeat these numbers and have to match them.
    static constexpr int32_t kBackChords[] = {1272, 2040, 1528, 0};
    // Keeps the index within kBackChords, and also rules out -1, which would otherwise equal a
    // direct_shortcut that isn't set.
    if (action < 0 || action > 3) return 0;
    // The game's direct button comes first, even when the Select chords are off.
    if (config.direct_shortcut == action) return kPadChordBase + (1 << config.direct_button);
    return config.select_shortcuts ? kBackChords[action] : 0;
}

// Reads select_shortcuts and the direct shortcut from config, so both have to be final before the
// call. With the Select chords on and no direct shortcut, code 27 for action 0 gives 1272, while
// code 0 gives 0.
int32_t session_shortcut_pad_code(const C& config, int action, int32_t code)
{
    // The toggle has no fallback of its own: an unusable code turns it off.
    return checked_pad_code(code, action == 3 ? 0 : session_shortcut_pad_default(config, action));
}

void session_config_apply_game(const GameConfig& game, C& config)
{
    const R& rc = game.runtime;
    // Copies the rows that have from_game without asking whether the game named the setting, so
    // the values in R replace the table defaults. The statements below correct fields where
    // absence matters or where one value feeds several.
    for (const SessionSetting& row : kSessionSettings) copy_member(rc, row.from_game, config, row.field);

    // Overwrites what the loop copied: resolution code -2 turns dynamic resolution on even if the
    // game's own switch is off.
    config.dynamic_resolution = rc.dynamic_resolution || rc.internal_resolution == kAutoResolution;
    // This row has no from_game. A width of 0 or less counts as not given and keeps the earlier
    // value.
    config.window_width = rc.window_width > 0 ? rc.window_width : config.window_width;
    // The three flags say whether the game gave the value. A player's value later sets the two
    // pgxp flags through the rows' chosen member, while depth24_trailing_margin_set stays as the
    // game left it.
    config.depth24_trailing_margin_set = rc.has_depth24_trailing_margin;
    config.pgxp_tolerance_set = rc.has_pgxp_tolerance;
    config.pgxp_position_fallback_set = rc.has_pgxp_position_fallback;
    config.aspect_num = rc.aspect_ratio_w;
    config.aspect_den = rc.aspect_ratio_h;
    // The row has no from_game; the scale is read from the game's file itself, so config_path has
    // to be filled in. If that read fails, the result is 1.0.
    config.fov_scale = psx_projection_scale_load_config(game.config_path.c_str());

    // These rows have no from_game, so the loop copied nothing. The has_ flags separate a switch
    // the game set to false from one it didn't mention, which becomes true.
    config.multitap = rc.has_multitap ? rc.multitap : true;
    config.multitap_analog = rc.has_multitap_analog ? rc.multitap_analog : true;
    // The game's mode is kept twice. The player pass may change p1_mode, and session_config_finish
    // puts locked_p1_mode back if the game locks it.
    config.p1_mode = config.locked_p1_mode = rc.has_pad_modes ? rc.p1_mode : 1;
    if (rc.has_p1_device) config.p1_device = rc.p1_device;
    // One game value feeds both fields, with different results when it is absent: -1 for the
    // general deadzone and 3277 for the first pad, the same as the fallbacks of their rows.
    config.global_deadzone = rc.has_deadzone ? rc.deadzone : -1;
    config.p1_deadzone = rc.has_deadzone ? rc.deadzone : 3277;
    if (rc.has_anti_deadzone) config.anti_deadzone = rc.anti_deadzone;
    config.lock_mode = rc.lock_mode;
    apply_game_shortcuts(rc, config);
    // Printed before the player pass, so the notice can appear even when the player's file then
    // turns the feature off.
    if (config.jogcon_force_feedback)
        std::puts("lumivane: EXPERIMENTAL JogCon force feedback on by the title's default (wheels only; the player "
                  "setting overrides)");
}

void apply_extra_player_settings(const UserSettings& s, C& config)
{
    // Saved before the loop, because controller.select_shortcuts is an extra row and the loop can
    // overwrite the field.
    const bool select_allowed = config.select_shortcuts;  // the game's word on them
    for (const SessionSetting& row : kSessionSettings) {
        if (!row.extra) continue;
        // The key has to exist in the player settings table as well, since that entry's check runs
        // first. The conditions below depend on their order: the null and end tests must come
        // before *spec and it->second are used.
        const PlayerSettingSpec* spec = player_setting_named(row.key);
        const auto it = s.player_setting_values.find(row.key);
        if (!spec || it == s.player_setting_values.end() || !player_setting_valid(*spec, it->second)) continue;
        // The row's own limits act as a second check. chosen is set only after a value was stored,
        // so a refused text changes neither the earlier value nor the flag.
        if (session_setting_set_text(row, it->second, config) && row.chosen) config.*row.chosen = true;
    }
    // A player can turn the shortcuts off but can't turn them on against the game: game false with
    // player true ends as false.
    if (!select_allowed) config.select_shortcuts = false;
}

void session_config_apply_player(const UserSettings& s, bool offer_vulkan, C& config)
{
    // The extra settings first: the pad hotkeys below fall back on the Select
    // shortcuts as the player left them.
    apply_extra_player_settings(s, config);

    // A setting missing from the player's file has its present flag false and keeps the value of
    // the earlier passes. chosen records that the file has the setting, even if its value equals
    // the one before.
    for (const SessionSetting& row : kSessionSettings) {
        if (!row.from_player || !(s.*row.from_player->present)) continue;
        copy_member(s, row.from_player->value, config, row.field);
        if (row.chosen) config.*row.chosen = true;
    }

    // Has to follow the loop, which has already copied Vulkan into config.renderer. The condition
    // looks at the player's file only: Vulkan from the game description or from the command line
    // isn't touched here.
    if (s.has_renderer && s.renderer == RendererKind::Vulkan && !offer_vulkan) {
        config.renderer = RendererKind::OpenGL;
        std::puts("lumivane: settings requested Vulkan, but this game does not offer Vulkan in the launcher; using "
                  "OpenGL.");
    }
    if (s.has_fov_scale) {
        // A value out of range leaves the game's scale in place instead of going back to 1.0.
        if (in_projection_range(s.fov_scale))
            config.fov_scale = s.fov_scale;
        else
            std::fprintf(stderr, "lumivane: settings.toml [video] fov_scale %g ignored (must be > 0 and <= 8)\n",
                         s.fov_scale);
    }
    // One flag covers both parts, so the ratio changes as a pair and doesn't mix the game's width
    // with the player's height.
    if (s.has_aspect_ratio) {
        config.aspect_num = s.aspect_num;
        config.aspect_den = s.aspect_den;
    }
    // The pad codes aren't copied by the loop, because their fallback depends on the action and on
    // the game's shortcuts. The numbers 0 to 3 are the action order used in hotkey().
    if (s.has_rewind_pad) config.hotkey_rewind = session_shortcut_pad_code(config, 0, s.rewind_pad);
    if (s.has_save_state_menu_pad)
        config.hotkey_save_state_menu = session_shortcut_pad_code(config, 1, s.save_state_menu_pad);
    if (s.has_fast_forward_pad) config.hotkey_fast_forward = session_shortcut_pad_code(config, 2, s.fast_forward_pad);
    if (s.has_fast_forward_toggle_pad)
        config.hotkey_fast_forward_toggle = session_shortcut_pad_code(config, 3, s.fast_forward_toggle_pad);
    if (s.has_fast_forward_speed) {
        const double v = s.fast_forward_speed;
        // Clamps to 1..5 and then rounds to a tenth: 2.34 gives floor(23.4 + 0.5) / 10 = 2.3, and
        // 7 gives 5. The finite test comes first because clamping doesn't remove a NaN; NaN and
        // infinity give 4.0, the row's fallback.
        config.fast_forward_speed = std::isfinite(v) ? std::floor(std::clamp(v, 1.0, 5.0) * 10 + 0.5) / 10 : 4.0;
    }
    // The pads' own switch says when the player changed it.
    if (s.has_jogcon_force_feedback) config.jogcon_force_feedback = s.jogcon_force_feedback;
    // Index 0 is the first pad, the one whose device, mode and deadzone this config keeps in its
    // p1 fields.
    if (s.has_player_device[0]) config.p1_device = s.player_device[0];
    if (s.has_player_mode[0]) config.p1_mode = s.player_mode[0];
    if (s.has_player_deadzone[0]) config.p1_deadzone = s.player_deadzone[0];
}

void session_config_apply_command_line(const CommandLineSettings& options, C& config)
{
    // Comes after the player pass, so the option also replaces the OpenGL put there when Vulkan
    // isn't offered.
    if (options.renderer) config.renderer = *options.renderer;
}

void session_config_apply_environment(EnvLookup lookup, C& config)
{
    for (const SessionSetting& row : kSessionSettings) {
        if (!row.env || row.env_read == EnvRead::None) continue;
        // The caller supplies the lookup and so decides where the variables come from. Null means
        // not set and skips the row, while an empty string is a value and goes on to the reader.
        const char* text = lookup(row.env);
        if (!text) continue;
        switch (row.env_read) {
        case EnvRead::Switch:
            // Looks at the first character only, like env_dynres, but the result goes into the
            // setting itself and replaces what the files said.
            store_number(row.field, text[0] != '\0' && text[0] != '0', config);
            break;
        case EnvRead::Number: {
            // The field's type, not the row's kind, picks the parser: a double keeps the fraction
            // of 0.5, while an integer field reads 2.7 as 2. Text without a number gives 0. Choice
            // rows take the code, so PSX_VSYNC=-1 is adaptive and PSX_VSYNC=2 is vrr. The row's
            // min and max play no part here.
            const bool real = std::holds_alternative<double C::*>(row.field) ||
                              std::holds_alternative<float C::*>(row.field);
            store_number(row.field, real ? std::strtod(text, nullptr) : double(std::strtol(text, nullptr, 10)),
                         config);
            break;
        }
        case EnvRead::Custom:
            // A row marked Custom must have env_hook set, as it is called without a test. The
            // result can be dropped because the readers write to config only when they accept the
            // text.
            row.env_hook(row, text, config);
            break;
        case EnvRead::None:
            break;
        }
    }
}

void session_config_finish(C& config)
{
    // Set afresh, so that the outcome follows from the lock alone and not from an earlier value.
    config.analog_allowed = true;
    if (config.lock_mode) {
        // Replaces a p1_mode from the player's file with the game's. A digital lock also takes
        // analog away from the multitap pads; with another locked mode multitap_analog stays as
        // merged.
        config.p1_mode = config.locked_p1_mode;
        if (config.p1_mode == kPadModeDigital) {
            config.analog_allowed = false;
            config.multitap_analog = false;
        }
    }
    // Both switches are cleared whichever source set them, so this has to run after the last pass.
    // A pass added behind it could bring them back.
    if (config.auto_skip_fmv) {
        std::puts("lumivane: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value");
        config.auto_skip_fmv = false;
    }
    if (config.turbo_loads) {
        std::puts("lumivane: Turbo loads is mod-owned on PSX; ignoring the legacy value");
        config.turbo_loads = false;
    }
}

SessionConfig merge_session_config(const GameConfig* game, const UserSettings* settings,
                                   const CommandLineSettings& options, EnvLookup lookup)
{
    C config = session_config_defaults();
    // A null game, settings or lookup skips its pass, and the defaults alone still make a complete
    // config.
    if (game) session_config_apply_game(*game, config);
    // offer_vulkan comes from the game, so without a game a player's request for Vulkan turns into
    // OpenGL.
    if (settings) session_config_apply_player(*settings, game && game->runtime.offer_vulkan, config);
    session_config_apply_command_line(options, config);
    if (lookup) session_config_apply_environment(lookup, config);
    session_config_finish(config);
    return config;
}

double psx_projection_scale_load_config(const char* path)
{
    // Each way out gives a scale within range, the file's value or 1.0, so the caller needs no
    // error path. A missing video table or key is the normal case and stays silent; an unreadable
    // file or an unusable value is reported.
    if (!path || !path[0]) {
        report_fov("no file");
        return 1.0;
    }
    const TomlDocument read = read_toml_file(path);
    if (!read.ok()) {
        // The error text can run over several lines, and cutting at the first line break keeps the
        // message to one. Without a break find gives npos and the text stays whole.
        report_fov(read.error.substr(0, read.error.find('\n')).c_str());
        return 1.0;
    }
    try {
        const toml::value& doc = read.value;
        // contains and at are meant for tables, so is_table is tested first. The same goes for
        // video below: an entry of that name that isn't a table counts as absent.
        if (!doc.is_table() || !doc.contains("video")) return 1.0;
        const toml::value& video = doc.at("video");
        if (!video.is_table() || !video.contains("fov_scale")) return 1.0;
        const toml::value& v = video.at("fov_scale");
        // TOML keeps integers and floats apart, so 2 and 2.0 arrive as different types. Both are
        // taken, and a quoted number is refused.
        if (!v.is_integer() && !v.is_floating()) {
            report_fov("must be a number");
            return 1.0;
        }
        const double f = v.is_integer() ? double(v.as_integer()) : v.as_floating();
        if (!in_projection_range(f)) {
            report_fov("must be > 0 and <= 8");
            return 1.0;
        }
        return f;
    } catch (const std::exception& e) {
        // The TOML accessors throw when a type doesn't fit; catching that here keeps the exception
        // from reaching the config passes. what() can span several lines and is cut like the read
        // error.
        const std::string why = e.what();
        report_fov(why.substr(0, why.find('\n')).c_str());
        return 1.0;
    }
}

int psx_projection_scale_parse(const char* text, double* out)
{
    // The result is 1 with *out written, or 0 with *out untouched, which covers null arguments
    // too.
    if (!text || !out) return 0;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // end == text means that no number was found, a case in which strtod returns a plain 0. The
    // ERANGE test refuses overflow and relies on errno having been cleared above.
    if (end == text || errno == ERANGE) return 0;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\f' || *end == '\v') ++end;
    // Once trailing white space is skipped the text must be at its end, so 1.5 followed by a
    // newline passes and 1.5x doesn't. strtod skips white space in front by itself. 0, 8.5 and nan
    // parse as numbers and fail the range check.
    if (*end != '\0' || !in_projection_range(v)) return 0;
    *out = v;
    return 1;
}

}  // namespace LumivaneV4
