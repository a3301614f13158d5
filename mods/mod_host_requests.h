#pragma once
// What the built-in enhancement plugins ask of the host (resolution, screen,
// image, audio, rewind), and the host functions that apply a change made
// while the game runs. Plugins write the requests; the host reads a copy.
#include <cstdint>

struct HostResolutionRequest {
    int32_t requested;
    int32_t code;  // internal-resolution code, 0 = the title's
};
struct HostScreenRequest {
    int32_t requested;
    int32_t screen_kind;  // -1 keep
    int32_t scanlines;    // -1 keep, 0 off, other on
    int32_t strength_percent;
};
struct HostImageRequest {
    int32_t requested;
    int32_t smoothing, texture_filter, fmv_filter;  // -1 keep
};
struct HostAudioRequest {
    int32_t requested;
};
struct HostRewindRequest {
    int32_t requested;
    int32_t depth, interval;
};
struct HostEnhancementRequests {
    HostResolutionRequest resolution;
    HostScreenRequest screen;
    HostImageRequest image;
    HostAudioRequest audio;
    HostRewindRequest rewind;
};

extern "C" {

void psx_host_enh_requests(HostEnhancementRequests* out);
// Plugins: replace the pending requests; the live appliers run when the game runs.
void psx_host_enh_set_resolution(int32_t requested, int32_t code);
void psx_host_enh_set_look(const HostScreenRequest* screen, const HostImageRequest* image,
                           const HostAudioRequest* audio, const HostRewindRequest* rewind);
void psx_host_enh_reset(void);
void psx_host_enh_set_live_applier(void (*fn)(void));
void psx_host_enh_set_resolution_applier(int (*fn)(void));

int psx_mod_internal_resolution_request(void);
void psx_mod_set_internal_resolution_request(int code);
void psx_mod_internal_resolution_reset(void);

void mod_runtime_note_vsync_forced_off(void);
int mod_runtime_vsync_forced_off(void);

}  // extern "C"
