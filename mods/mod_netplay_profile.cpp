// The title netplay profile: one record a game module registers at start, the
// small queries the host's netplay start, the save-state menus and the
// renderers ask of it, and the identities both sides of a match compare.
#include <cstring>

#include "mods/mod_netplay.h"
#include "mods/mod_values.h"
#include "runtime/bus/hash.h"

namespace {

// Borrowed, not copied: the registered record must outlive every call made here. Once set, nothing
// in these functions clears or replaces it.
const PSXModNetplayProfile* title_profile = nullptr;
// A mode from 0 to 2, which is also a bit position in the record's aspect_mask.
uint32_t profile_aspect = 0;
// Can be true only while title_profile is set, so code that has tested it may dereference the
// record.
bool profile_active = false;
bool profile_loading = false;
// Either empty or exactly 64 lower-case hex digits plus the terminator.
char options_identity[65] = {};

bool given(const char* text) { return text && *text; }

// Later functions use partner fields without null checks, so every rule about fields that come
// together has to be enforced here.
bool profile_valid(const PSXModNetplayProfile* p)
{
    // The version holds at most 63 characters, and a mask up to 7 leaves one bit for each of the
    // modes 0, 1 and 2.
    if (!p || !given(p->simulation_plugin) || !given(p->version) || std::strlen(p->version) >= 64 ||
        p->aspect_mask > 7)
        return false;
    if (p->renderer_plugin && !*p->renderer_plugin) return false;
    if (bool(p->settings_package) != bool(p->settings_feature)) return false;
    if (p->settings_package && (!*p->settings_package || !*p->settings_feature)) return false;
    if (bool(p->renderer_option) != bool(p->renderer_option_value)) return false;
    // A renderer option needs both a renderer plugin and a settings package beside it.
    if (p->renderer_option &&
        (!*p->renderer_option || !*p->renderer_option_value || !p->renderer_plugin || !p->settings_package))
        return false;
    // Loading and settings exclude each other, so options_identity belongs to at most one of them
    // in a given title.
    if (p->loading_package)
        return *p->loading_package && given(p->loading_feature) && given(p->loading_plugin) && !p->settings_package;
    return !p->loading_feature && !p->loading_plugin;
}

// Folds A-F to a-f; false on anything but hex digits.
bool fold_hex(const char* text, size_t length, char* out)
{
    // Writes as it goes, so out may be partly filled on failure; on success it needs length + 1
    // bytes.
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        out[i] = c;
    }
    out[length] = 0;
    return true;
}

// The terminator is hashed too, which keeps field borders distinct: "ab","c" and "a","bc" give
// different input. Null hashes like an empty text.
void hash_text(PsxSha256Ctx& ctx, const char* text)
{
    const char* t = text ? text : "";
    psx_sha256_update(&ctx, t, std::strlen(t) + 1);
}

constexpr uint32_t FNV_PRIME = 0x01000193;

}  // namespace

namespace LumivaneV4 {

// The registered record and the chosen aspect survive; the loading choice goes only when asked.
void netplay_profile_reset_session(bool loading_too)
{
    profile_active = false;
    if (loading_too) profile_loading = false;
    options_identity[0] = 0;
}

}  // namespace LumivaneV4

extern "C" {

int psx_mod_register_netplay_profile(const PSXModNetplayProfile* profile)
{
    if (!profile_valid(profile)) return 0;
    // First registration wins. Repeating it with the same pointer succeeds, while a different
    // record is refused even if its contents match.
    if (title_profile) return title_profile == profile ? 1 : 0;
    title_profile = profile;
    const uint32_t mask = profile->aspect_mask;
    // Starts on the lowest allowed mode: mask 6 gives 1, mask 4 gives 2, and mask 0 or any odd
    // mask gives 0.
    profile_aspect = (mask == 0 || (mask & 1)) ? 0 : (mask & 2) ? 1 : 2;
    return 1;
}

const PSXModNetplayProfile* psx_mod_netplay_profile(void) { return title_profile; }

const char* psx_mod_netplay_version(const char* fallback)
{
    return title_profile ? title_profile->version : fallback;
}

int psx_mod_netplay_rollback_supported(void) { return !title_profile || title_profile->rollback != 0; }

// Refuses only during an active match whose title rules save states out; the same title may use
// them otherwise.
int psx_mod_netplay_savestates_supported(void) { return !(profile_active && title_profile->savestates == 0); }

void psx_mod_netplay_set_active(int active) { profile_active = title_profile && active != 0; }

int psx_mod_netplay_is_active(void) { return profile_active; }

// An FNV-1a hash over the version and the negotiable choices, XORed into the base, so peers that
// differ in one of them normally get different ids.
uint32_t psx_mod_netplay_session_id(uint32_t base)
{
    if (!title_profile) return base;
    uint32_t h = 0x811C9DC5;
    // The cast to uint8_t keeps bytes from 0x80 up from being sign-extended into the upper bits.
    for (const char* c = title_profile->version; *c; ++c) h = (h ^ uint8_t(*c)) * FNV_PRIME;
    if (title_profile->aspect_mask) h = (h ^ profile_aspect) * FNV_PRIME;
    if (title_profile->loading_plugin) h = (h ^ uint32_t(profile_loading)) * FNV_PRIME;
    return base ^ h;
}

int psx_mod_netplay_set_options_identity(const char* hex)
{
    if (!hex) return 0;
    // An empty text clears the identity and succeeds even without a registered title.
    if (!*hex) {
        options_identity[0] = 0;
        return 1;
    }
    if (std::strlen(hex) != 64 || !title_profile || !(title_profile->settings_package || title_profile->loading_plugin))
        return 0;
    // Folding goes to a local buffer first, so a bad digit leaves the stored identity as it was.
    char folded[65];
    if (!fold_hex(hex, 64, folded)) return 0;
    std::memcpy(options_identity, folded, sizeof folded);
    return 1;
}

int psx_mod_netplay_content_identity(const char* hex, char* out)
{
    const char* in = hex ? hex : "";
    const size_t length = std::strlen(in);
    char folded[65];
    // Accepts no digits or exactly 64. The caller's buffer must hold 65 bytes, because with a
    // title registered even empty input yields a full digest.
    if (!out || (length != 0 && length != 64) || !fold_hex(in, length, folded)) return 0;
    if (!title_profile) {
        std::memcpy(out, folded, length + 1);
        return 1;
    }
    // Both sides must feed the same fields in the same order; any change to the sequence below
    // changes every identity.
    const PSXModNetplayProfile& p = *title_profile;
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    hash_text(ctx, "psx-trusted-netplay-profile-v1");
    hash_text(ctx, folded);
    hash_text(ctx, p.simulation_plugin);
    hash_text(ctx, p.version);
    const uint8_t mask = uint8_t(p.aspect_mask);
    const uint8_t flags[6] = {mask,
                              uint8_t(mask ? profile_aspect : 0),
                              uint8_t(p.rollback != 0),
                              uint8_t(p.savestates != 0),
                              uint8_t(p.fixed_bios_plan != 0),
                              uint8_t(p.requires_texture_banks != 0)};
    psx_sha256_update(&ctx, flags, sizeof flags);
    // The renderer plugin counts here only for a nonzero aspect, so mode 0 hashes an empty text in
    // its place.
    hash_text(ctx, profile_aspect ? p.renderer_plugin : "");
    if (p.settings_package) {
        for (const char* t : {p.settings_package, p.settings_feature, (const char*)options_identity, p.renderer_plugin,
                              p.renderer_option, p.renderer_option_value})
            hash_text(ctx, t);
    }
    if (p.loading_plugin) {
        const uint8_t loading = profile_loading ? 1 : 0;
        psx_sha256_update(&ctx, &loading, 1);
        for (const char* t : {p.loading_package, p.loading_feature, p.loading_plugin, (const char*)options_identity})
            hash_text(ctx, t);
    }
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    const std::string text = LumivaneV4::hex_text(digest, sizeof digest);
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 1;
}

int psx_mod_netplay_set_aspect(uint32_t mode)
{
    // With mask 5, modes 0 and 2 pass and 1 fails; with mask 0 every mode is refused. The range
    // test comes first and keeps the shift small.
    if (mode >= 3 || !title_profile || !(title_profile->aspect_mask >> mode & 1)) return 0;
    profile_aspect = mode;
    return 1;
}

uint32_t psx_mod_netplay_aspect(void) { return profile_aspect; }

int psx_mod_netplay_has_state_digest(void) { return profile_active && title_profile->state_digest; }

uint64_t psx_mod_netplay_state_digest(void)
{
    // 0 also means that no digest is available, so callers tell the cases apart with
    // psx_mod_netplay_has_state_digest.
    return psx_mod_netplay_has_state_digest() ? title_profile->state_digest() : 0;
}

int psx_mod_netplay_requires_texture_banks(void) { return title_profile && title_profile->requires_texture_banks; }

int psx_mod_netplay_renderer_allowed(int renderer_kind)
{
    return !title_profile || !title_profile->requires_texture_banks || renderer_kind == 1;
}

int psx_mod_netplay_loading_feature(const char* package, const char* feature)
{
    const PSXModNetplayProfile* p = title_profile;
    // A set loading_plugin implies non-null package and feature names, as profile_valid ensures,
    // so both comparisons are sound.
    return p && p->loading_plugin && package && feature && !std::strcmp(package, p->loading_package) &&
           !std::strcmp(feature, p->loading_feature);
}

void psx_mod_netplay_set_loading(int loading) { profile_loading = loading != 0; }

int psx_mod_netplay_loading(void) { return profile_loading; }

}  // extern "C"
