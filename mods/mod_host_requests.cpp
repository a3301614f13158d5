#include "mods/mod_host_requests.h"

namespace {

HostEnhancementRequests s_requests{};
void (*s_live_applier)(void) = nullptr;
int (*s_resolution_applier)(void) = nullptr;
int s_internal_resolution_request = 0;
int s_vsync_forced_off = 0;

}  // namespace

extern "C" {

void psx_host_enh_requests(HostEnhancementRequests* out)
{
    if (out) *out = s_requests;
}

void psx_host_enh_set_resolution(int32_t requested, int32_t code)
{
    s_requests.resolution = HostResolutionRequest{requested ? 1 : 0, code};
    if (s_resolution_applier) s_resolution_applier();
}

void psx_host_enh_set_look(const HostScreenRequest* screen, const HostImageRequest* image,
                           const HostAudioRequest* audio, const HostRewindRequest* rewind)
{
    if (screen) s_requests.screen = *screen;
    if (image) s_requests.image = *image;
    if (audio) s_requests.audio = *audio;
    if (rewind) s_requests.rewind = *rewind;
    if (s_live_applier) s_live_applier();
}

void psx_host_enh_reset(void) { s_requests = HostEnhancementRequests{}; }

void psx_host_enh_set_live_applier(void (*fn)(void)) { s_live_applier = fn; }
void psx_host_enh_set_resolution_applier(int (*fn)(void)) { s_resolution_applier = fn; }

int psx_mod_internal_resolution_request(void) { return s_internal_resolution_request; }
void psx_mod_set_internal_resolution_request(int code) { s_internal_resolution_request = code; }
void psx_mod_internal_resolution_reset(void) { s_internal_resolution_request = 0; }

void mod_runtime_note_vsync_forced_off(void) { s_vsync_forced_off = 1; }
int mod_runtime_vsync_forced_off(void) { return s_vsync_forced_off; }

}  // extern "C"
