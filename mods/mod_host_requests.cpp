/*
 * Holds what plugins ask of the host until the host copies it out, and turns option texts into the
 * codes those requests carry. Each request overwrites its whole section, so the last caller wins,
 * and a reset makes every section unrequested again. Changes during play bypass this store and go
 * straight to the applier functions the host has set. The parsers keep no state and answer null or
 * unknown text with a fixed fallback instead of an error.
 */
#include "mods/mod_host_requests.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/ir_presets.h"

namespace {

HostEnhancementRequests s_requests{};
HostEnhLiveApplier s_live_applier = nullptr;
HostEnhResolutionApplier s_resolution_applier = nullptr;
// Kept apart from the requests above: psx_host_enh_reset leaves it alone, and only
// psx_mod_internal_resolution_reset or a new value changes it.
uint32_t s_internal_resolution_lines = 0;

struct Word {
    const char* text;
    int value;
};

// The match is exact and case-sensitive, so "CRT" is not "crt" and yields `otherwise`.
template <size_t N>
int word_value(const char* text, const Word (&words)[N], int otherwise)
{
    if (!text) return otherwise;
    for (const Word& w : words)
        if (std::strcmp(text, w.text) == 0) return w.value;
    return otherwise;
}

// A whole decimal text as a 32-bit value; false for anything else.
bool decimal(const char* text, int32_t* value)
{
    if (!text || !*text) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
    // make a good number fail.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // `end` must reach the terminator: "12x" stops at the x and is rejected.
    if (*end != '\0' || errno == ERANGE) return false;
    *value = int32_t(uint32_t(uint64_t(v)));
    return true;
}

}  // namespace

extern "C" {

void psx_host_enh_reset(void) { s_requests = HostEnhancementRequests{}; }

void psx_host_enh_request_crt(int32_t screen_kind, int32_t scanlines, int32_t strength)
{
    s_requests.screen = HostScreenRequest{1, screen_kind, scanlines, strength};
}

void psx_host_enh_request_image(int32_t smoothing, int32_t texture_filter, int32_t fmv_filter)
{
    s_requests.image = HostImageRequest{1, smoothing, texture_filter, fmv_filter};
}

void psx_host_enh_request_audio(void) { s_requests.audio.requested = 1; }

void psx_host_enh_request_rewind(int32_t depth, int32_t interval)
{
    s_requests.rewind = HostRewindRequest{1, depth, interval};
}

void psx_host_enh_request_resolution(int32_t code) { s_requests.resolution = HostResolutionRequest{1, code}; }

void psx_host_enh_requests(HostEnhancementRequests* out)
{
    if (out) *out = s_requests;
}

void psx_host_enh_set_live_applier(HostEnhLiveApplier fn) { s_live_applier = fn; }
void psx_host_enh_set_resolution_applier(HostEnhResolutionApplier fn) { s_resolution_applier = fn; }

int psx_host_enh_apply_live(int32_t a, int32_t b, int32_t c)
{
    if (!s_live_applier) return 0;
    return s_live_applier(a, b, c) != 0 ? 1 : 0;
}

int psx_host_enh_apply_resolution_live(int32_t code)
{
    if (!s_resolution_applier) return 0;
    return s_resolution_applier(code) != 0 ? 1 : 0;
}

int psx_host_enh_parse_screen_kind(const char* text)
{
    static const Word words[] = {{"crt", 1}, {"composite", 2}, {"trinitron", 3}};
    return word_value(text, words, -1);
}

int psx_host_enh_parse_tristate(const char* text)
{
    static const Word words[] = {{"on", 1}, {"off", 0}};
    return word_value(text, words, -1);
}

int psx_host_enh_parse_strength(const char* text)
{
    int32_t v = 0;
    // Out-of-range numbers are not clamped: "0", "101" and "abc" all give 50.
    return decimal(text, &v) && v >= 1 && v <= 100 ? v : 50;
}

int psx_host_enh_parse_smoothing(const char* text)
{
    static const Word words[] = {{"smooth", 1}, {"sharp", 0}};
    return word_value(text, words, -1);
}

int psx_host_enh_parse_texture_filter(const char* text)
{
    // These codes are not interchangeable with the movie filter's: 3 means xbr here but bicubic
    // there, and there is no 2.
    static const Word words[] = {{"nearest", 0}, {"bilinear", 1}, {"xbr", 3}};
    return word_value(text, words, -1);
}

int psx_host_enh_parse_fmv_filter(const char* text)
{
    static const Word words[] = {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}};
    return word_value(text, words, -1);
}

int psx_host_enh_parse_rewind_depth(const char* text)
{
    int32_t v = 0;
    return decimal(text, &v) && (v == 50 || v == 100 || v == 150 || v == 200) ? v : 50;
}

int psx_host_enh_parse_rewind_interval(const char* text)
{
    int32_t v = 0;
    // 15 is missing from the accepted list but is also the fallback, so the text "15" still yields
    // 15.
    return decimal(text, &v) && (v == 1 || v == 4 || v == 8 || v == 12) ? v : 15;
}

// "default" gives 0, the title's own resolution, while null or an unknown key gives four times.
int psx_host_enh_parse_internal_resolution(const char* text)
{
    constexpr int kFourTimes = -104;
    if (!text) return kFourTimes;
    if (std::strcmp(text, "default") == 0) return 0;
    for (const PsxIrPreset& p : k_psx_ir_presets)
        if (std::strcmp(text, p.key) == 0) return p.code;
    return kFourTimes;
}

int psx_mod_set_internal_resolution(uint32_t lines)
{
    // 0 passes because it withdraws the request. A refused value such as 119 leaves the earlier
    // one in place.
    if (lines != 0 && (lines < 120 || lines > 8192)) return 0;
    s_internal_resolution_lines = lines;
    return 1;
}

int psx_mod_internal_resolution_request(void) { return int(s_internal_resolution_lines); }
void psx_mod_internal_resolution_reset(void) { s_internal_resolution_lines = 0; }

}  // extern "C"
