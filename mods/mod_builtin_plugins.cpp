// The built-in enhancement plugins. Each reads its feature's options from
// the committed plan (live overrides included) and asks the host for the
// feature; three of them also apply an option changed while the game runs.
#include "mods/mod_builtin_plugins.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mods/mod_host_requests.h"
#include "mods/mod_live_options.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_service_functions.h"
#include "runtime/bus/memory.h"
#include "runtime/gte/pgxp_shadow.h"

namespace {

// These stand in while no host is installed: each request is answered with 0, so plugins can call
// through s_host without checking for null.
int refuse_load_acceleration(unsigned, unsigned) { return 0; }
int refuse_disc_speed(unsigned, unsigned) { return 0; }
int refuse_bezel(const char*) { return 0; }

const ModBuiltinHostHooks kNoHost = {refuse_load_acceleration, refuse_disc_speed, refuse_bezel};
ModBuiltinHostHooks s_host = kNoHost;

struct Option {
    char text[32];
};

// The option's text, empty when it has none.
Option read(const char* package, const char* feature, const char* option, unsigned size)
{
    // Zeroed first, so the text is an empty string if the lookup writes nothing. The size passed
    // in must not exceed the 32 bytes of Option::text.
    Option o{};
    psx_mod_option_value(package, feature, option, o.text, size);
    return o;
}

bool is_true(const Option& o)
{
    // Only the exact lowercase word counts; "TRUE", "1" and a missing value are all false.
    return std::strcmp(o.text, "true") == 0;
}

// A whole positive decimal text, else the fallback.
unsigned positive_or(const Option& o, unsigned fallback)
{
    if (!o.text[0]) return fallback;
    char* end = nullptr;
    const long v = std::strtol(o.text, &end, 10);
    // The end check rejects trailing characters: "8" gives 8, while "8x", "0" and "-2" give the
    // fallback. The upper bound matters where long is 64 bits wide, since the result must fit in
    // unsigned.
    return *end == '\0' && v > 0 && v <= 0x7FFFFFFF ? unsigned(v) : fallback;
}

// Loads run at the chosen multiple of normal speed (four times when the
// package gives none), or unpaced when "uncapped"; play returns to normal
// speed with the last read.
void builtin_fast_loading_activate()
{
    constexpr unsigned kUncapped = 0, kReleaseFrames = 0, kDefaultMultiplier = 4;
    const char* p = "psx.enhancement.fast-loading";
    const char* f = "fast-loading";
    // Uncapped wins over any multiplier. It is sent as 0, a value positive_or cannot produce from
    // the positive default, so the two modes stay distinct.
    if (is_true(read(p, f, "uncapped", 16))) {
        s_host.set_load_acceleration(kUncapped, kReleaseFrames);
        return;
    }
    s_host.set_load_acceleration(positive_or(read(p, f, "multiplier", 32), kDefaultMultiplier), kReleaseFrames);
}

void builtin_cd_speed_activate()
{
    const char* p = "psx.enhancement.cd-speed";
    const char* f = "cd-speed";
    // Instant mode sends 0 as the first argument with a budget, 32 by default; otherwise the
    // multiplier, 4 by default, goes with a budget of 0. Both fallbacks are positive, so exactly
    // one argument is nonzero.
    if (is_true(read(p, f, "instant", 16))) {
        s_host.set_disc_speed(0, positive_or(read(p, f, "instant_budget", 32), 32));
        return;
    }
    s_host.set_disc_speed(positive_or(read(p, f, "multiplier", 32), 4), 0);
}

void builtin_pgxp_activate()
{
    const char* p = "psx.enhancement.pgxp";
    // Activation itself is the request for the feature; both sub-options stay off unless their
    // text is "true".
    pgxp_mod_request(1, is_true(read(p, "pgxp", "cpu_mode", 16)) ? 1 : 0,
                     is_true(read(p, "pgxp", "culling", 16)) ? 1 : 0);
}

void builtin_bezel_activate()
{
    // The path lives in this stack frame, so a host that needs it after the call must copy it.
    char path[1024] = {};
    if (psx_mod_current_resource_path("artwork", path, sizeof path)) {
        s_host.set_bezel_artwork(path);
        return;
    }
    std::printf("lumivane: bezel artwork enabled with no image selected\n");
}

void builtin_8mb_ram_activate()
{
    psx_mod_set_main_ram_8mb(1);
}

void builtin_hd_textures_activate()
{
    char replacements[16] = {}, dump[16] = {};
    // The two options default in opposite directions. With no value, replacements are on and
    // dumping is off; a replacements value other than "true" turns them off.
    const bool has_replacements = psx_mod_current_option_value("replacements", replacements, sizeof replacements);
    psx_mod_current_option_value("dump", dump, sizeof dump);
    const bool replace = !has_replacements || std::strcmp(replacements, "true") == 0;
    psx_mod_set_hd_texture_pack("pack", replace ? 1 : 0, std::strcmp(dump, "true") == 0 ? 1 : 0);
}

// The three requests of the look plugins, from their current options.
struct Triple {
    // Purely positional: the order in which an options function fills the fields must match the
    // parameter order of the request function paired with it.
    int32_t a, b, c;
};

Triple crt_options()
{
    const char* p = "psx.enhancement.crt-filter";
    const char* f = "crt-filter";
    // Each temporary Option lives until the whole return expression ends, so the text pointer
    // stays valid while its parser runs. A missing option arrives as empty text, which leaves the
    // default to the parser.
    return {psx_host_enh_parse_screen_kind(read(p, f, "screen_model", 32).text),
            psx_host_enh_parse_tristate(read(p, f, "scanlines", 16).text),
            psx_host_enh_parse_strength(read(p, f, "scanline_strength", 16).text)};
}

Triple image_options()
{
    const char* p = "psx.enhancement.image-filtering";
    const char* f = "image-filtering";
    return {psx_host_enh_parse_smoothing(read(p, f, "smoothing", 16).text),
            psx_host_enh_parse_texture_filter(read(p, f, "texture_filtering", 16).text),
            psx_host_enh_parse_fmv_filter(read(p, f, "fmv_filtering", 16).text)};
}

// Shared by activation and the live change, so both read and parse the setting the same way.
int32_t resolution_option()
{
    return psx_host_enh_parse_internal_resolution(
        read("psx.enhancement.internal-resolution", "internal-resolution", "resolution", 16).text);
}

using LookRequest = void (*)(int32_t, int32_t, int32_t);

// A look plugin's options become its request; live, the host then applies them.
int request_look(Triple (*options)(), LookRequest request, bool live)
{
    const Triple t = options();
    request(t.a, t.b, t.c);
    // The activation callers discard this result, so the fixed 1 matters to none of them.
    return live ? psx_host_enh_apply_live(t.a, t.b, t.c) : 1;
}

void builtin_crt_filter_activate()
{
    request_look(crt_options, psx_host_enh_request_crt, false);
}

// The arguments are ignored: whichever option changed, all three are read again and sent together.
int builtin_crt_filter_option_changed(const char*, const char*)
{
    return request_look(crt_options, psx_host_enh_request_crt, true);
}

void builtin_image_filtering_activate()
{
    request_look(image_options, psx_host_enh_request_image, false);
}

int builtin_image_filtering_option_changed(const char*, const char*)
{
    return request_look(image_options, psx_host_enh_request_image, true);
}

void builtin_enhanced_audio_activate()
{
    psx_host_enh_request_audio();
}

void builtin_rewind_activate()
{
    const char* p = "psx.feature.rewind";
    psx_host_enh_request_rewind(psx_host_enh_parse_rewind_depth(read(p, "rewind", "buffer", 16).text),
                                psx_host_enh_parse_rewind_interval(read(p, "rewind", "interval", 16).text));
}

void builtin_internal_resolution_activate()
{
    psx_host_enh_request_resolution(resolution_option());
}

int builtin_internal_resolution_option_changed(const char*, const char*)
{
    const int32_t code = resolution_option();
    psx_host_enh_request_resolution(code);
    // The live result is returned to the registry's caller, unlike in activation, which has
    // nothing to report.
    return psx_host_enh_apply_resolution_live(code);
}

// Registration when the program loads, before main.
const bool s_registered = [] {
    // The bool exists only so that its initializer runs the registration. That happens during
    // static initialization, so the registry must be usable before main whatever order the source
    // files initialize in.
    mod_register_builtin_plugins();
    return true;
}();

}  // namespace

extern "C" {

void mod_builtin_set_host_hooks(const ModBuiltinHostHooks* hooks)
{
    // The struct is copied, so the caller's may go away afterwards. Null restores the refusing
    // stubs. All three pointers must be set, because plugins call them unchecked.
    s_host = hooks ? *hooks : kNoHost;
}

void psx_register_builtin_speed_plugins(void)
{
    // These plugin ids are separate from the package ids used to read options, such as
    // "psx.enhancement.fast-loading"; changing one does not change the other.
    psx_mod_register_activation_plugin("psx.fast-loading", builtin_fast_loading_activate);
    psx_mod_register_activation_plugin("psx.cd-speed", builtin_cd_speed_activate);
}

void psx_register_builtin_pgxp_plugin(void) { psx_mod_register_activation_plugin("psx.pgxp", builtin_pgxp_activate); }

void psx_register_builtin_bezel_plugin(void)
{
    psx_mod_register_activation_plugin("psx.bezel", builtin_bezel_activate);
}

void psx_register_builtin_ram_plugins(void)
{
    psx_mod_register_activation_plugin("psx.8mb-ram", builtin_8mb_ram_activate);
}

void psx_register_builtin_hd_textures_plugin(void)
{
    psx_mod_register_activation_plugin("psx.hd-textures", builtin_hd_textures_activate);
}

void psx_register_builtin_crt_filter_plugin(void)
{
    psx_mod_register_activation_plugin("psx.crt-filter", builtin_crt_filter_activate);
    // Must use the same id as the activation entry, so that both callbacks belong to one plugin.
    psx_mod_register_option_changed_plugin("psx.crt-filter", builtin_crt_filter_option_changed);
}

void psx_register_builtin_image_filtering_plugin(void)
{
    psx_mod_register_activation_plugin("psx.image-filtering", builtin_image_filtering_activate);
    psx_mod_register_option_changed_plugin("psx.image-filtering", builtin_image_filtering_option_changed);
}

void psx_register_builtin_enhanced_audio_plugin(void)
{
    psx_mod_register_activation_plugin("psx.enhanced-audio", builtin_enhanced_audio_activate);
}

void psx_register_builtin_rewind_plugin(void)
{
    psx_mod_register_activation_plugin("psx.rewind", builtin_rewind_activate);
}

void psx_register_builtin_internal_resolution_plugin(void)
{
    psx_mod_register_activation_plugin("psx.internal-resolution", builtin_internal_resolution_activate);
    psx_mod_register_option_changed_plugin("psx.internal-resolution", builtin_internal_resolution_option_changed);
}

void mod_register_builtin_plugins(void)
{
    (void)s_registered;
    // An explicit call repeats what load-time initialization already did, so the registry has to
    // accept the same ids again.
    psx_register_builtin_speed_plugins();
    psx_register_builtin_pgxp_plugin();
    psx_register_builtin_bezel_plugin();
    psx_register_builtin_ram_plugins();
    psx_register_builtin_hd_textures_plugin();
    psx_register_builtin_crt_filter_plugin();
    psx_register_builtin_image_filtering_plugin();
    psx_register_builtin_enhanced_audio_plugin();
    psx_register_builtin_rewind_plugin();
    psx_register_builtin_internal_resolution_plugin();
}

}  // extern "C"
