#pragma once
// What the built-in enhancement plugins ask of the host (screen, image,
// audio, rewind, resolution), the parsers of their option texts, and the
// host's appliers for a change made while the game runs. Plugins write the
// requests; the host reads a copy.
#include <cstdint>

struct HostScreenRequest {
    int32_t requested;
    int32_t screen_kind;       // -1 not given, 1 crt, 2 composite, 3 trinitron
    int32_t scanlines;         // -1 not given, 0 off, 1 on
    int32_t strength_percent;  // 1..100
};
struct HostImageRequest {
    int32_t requested;
    int32_t smoothing, texture_filter, fmv_filter;  // -1 not given
};
struct HostAudioRequest {
    int32_t requested;
};
struct HostRewindRequest {
    int32_t requested;
    int32_t depth, interval;
};
struct HostResolutionRequest {
    int32_t requested;
    int32_t code;  // internal-resolution code, 0 = the title's
};
// Fourteen 32-bit fields in the plugins' order.
struct HostEnhancementRequests {
    HostScreenRequest screen;
    HostImageRequest image;
    HostAudioRequest audio;
    HostRewindRequest rewind;
    HostResolutionRequest resolution;
};
static_assert(sizeof(HostEnhancementRequests) == 14 * sizeof(int32_t));

// The host's appliers: nonzero when the change took effect.
typedef int (*HostEnhLiveApplier)(int32_t a, int32_t b, int32_t c);
typedef int (*HostEnhResolutionApplier)(int32_t code);

extern "C" {

void psx_host_enh_reset(void);
void psx_host_enh_request_crt(int32_t screen_kind, int32_t scanlines, int32_t strength);
void psx_host_enh_request_image(int32_t smoothing, int32_t texture_filter, int32_t fmv_filter);
void psx_host_enh_request_audio(void);
void psx_host_enh_request_rewind(int32_t depth, int32_t interval);
void psx_host_enh_request_resolution(int32_t code);
void psx_host_enh_requests(HostEnhancementRequests* out);
void psx_host_enh_set_live_applier(HostEnhLiveApplier fn);
void psx_host_enh_set_resolution_applier(HostEnhResolutionApplier fn);
// 0 without an applier; otherwise the applier's own answer.
int psx_host_enh_apply_live(int32_t a, int32_t b, int32_t c);
int psx_host_enh_apply_resolution_live(int32_t code);

int psx_host_enh_parse_screen_kind(const char* text);
int psx_host_enh_parse_tristate(const char* text);
int psx_host_enh_parse_strength(const char* text);
int psx_host_enh_parse_smoothing(const char* text);
int psx_host_enh_parse_texture_filter(const char* text);
int psx_host_enh_parse_fmv_filter(const char* text);
int psx_host_enh_parse_rewind_depth(const char* text);
int psx_host_enh_parse_rewind_interval(const char* text);
int psx_host_enh_parse_internal_resolution(const char* text);

// A mod's internal resolution in display lines; 0 means none.
int psx_mod_set_internal_resolution(uint32_t lines);
int psx_mod_internal_resolution_request(void);
void psx_mod_internal_resolution_reset(void);

}  // extern "C"

#include "mods/mod_live_options.h"
