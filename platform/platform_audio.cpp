/*
 * Plays sound through one SDL audio device at a time, either pulled from a callback or queued by
 * the caller. Opening stores the callback and its userdata, SDL's audio thread reads them through
 * the feed function, and closing clears them. Control calls act only when the given id is that of
 * the open device. The audio subsystem is started separately and has to be running before a device
 * is opened.
 */
#include "platform/platform_audio.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

using PullCallback = void (*)(void*, uint8_t*, int32_t);

SDL_AudioDeviceID s_device = 0;
// Atomic because the audio thread reads them while another thread may store.
std::atomic<PullCallback> s_callback{nullptr};
std::atomic<void*> s_userdata{nullptr};

bool is_open(uint32_t device) { return s_device != 0 && device == s_device; }

void sdl_callback(void* userdata, Uint8* stream, int len) { psx_sdl3_audio_feed(userdata, stream, len, len); }

}  // namespace

extern "C" {

void psx_sdl3_audio_feed(void*, uint8_t* out, int32_t additional, int32_t total)
{
    if (!out || total <= 0) return;
    int32_t filled = 0;
    // With additional 1000 and total 4096, 1000 bytes are pulled and the last 3096 are zeroed
    // below.
    if (s_callback.load() && additional > 0) {
        uint8_t chunk[platform_audio::FEED_CHUNK_BYTES];
        for (int32_t remaining = std::min(additional, total); remaining > 0;) {
            // Loaded again for each chunk, so clearing the callback ends the pull and the rest
            // becomes zeros.
            const PullCallback pull = s_callback.load();
            if (!pull) break;
            const int32_t n = std::min(remaining, platform_audio::FEED_CHUNK_BYTES);
            // The callback must write all n bytes: chunk is not cleared, and whatever it holds is
            // copied out.
            pull(s_userdata.load(), chunk, n);
            std::memcpy(out + filled, chunk, size_t(n));
            filled += n;
            remaining -= n;
        }
    }
    if (filled < total) std::memset(out + filled, 0, size_t(total - filled));
}

uint32_t psx_sdl_audio_open(const PsxAudioSpec* want, PsxAudioSpec* have)
{
    if (!want || s_device != 0) return 0;
    s_callback.store(want->callback);
    s_userdata.store(want->userdata);
    SDL_AudioSpec spec{};
    spec.freq = want->freq;
    spec.format = SDL_AudioFormat(want->format);
    spec.channels = want->channels;
    spec.samples = want->samples;
    // Without a callback SDL plays what psx_sdl_audio_queue hands it. Either way the new device
    // stays paused until psx_sdl_audio_resume.
    spec.callback = want->callback ? sdl_callback : nullptr;
    // No allowed changes: SDL converts to the device's own format, so the
    // caller keeps the format it asked for.
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &spec, nullptr, 0);
    if (id == 0) {
        s_callback.store(nullptr);
        s_userdata.store(nullptr);
        return 0;
    }
    s_device = id;
    if (have) {
        *have = PsxAudioSpec{};
        have->freq = want->freq;
        have->format = want->format;
        have->channels = want->channels;
        have->samples = want->samples;
    }
    return id;
}

int32_t psx_sdl_audio_resume(uint32_t device)
{
    if (!is_open(device)) return -1;
    SDL_PauseAudioDevice(s_device, 0);
    // SDL_PauseAudioDevice returns nothing, so the status tells whether playback began.
    return SDL_GetAudioDeviceStatus(s_device) == SDL_AUDIO_PLAYING ? 0 : -1;
}

void psx_sdl_audio_set_paused(uint32_t device, int32_t paused)
{
    if (is_open(device)) SDL_PauseAudioDevice(s_device, paused ? 1 : 0);
}

void psx_sdl_audio_close(uint32_t device)
{
    if (!is_open(device)) return;
    // Closing waits for a running callback, so nothing pulls after this returns.
    SDL_CloseAudioDevice(s_device);
    s_device = 0;
    s_callback.store(nullptr);
    s_userdata.store(nullptr);
}

void psx_sdl_audio_clear(uint32_t device)
{
    if (is_open(device)) SDL_ClearQueuedAudio(s_device);
}

uint32_t psx_sdl_audio_queued_size(uint32_t device) { return is_open(device) ? SDL_GetQueuedAudioSize(s_device) : 0; }

int32_t psx_sdl_audio_queue(uint32_t device, const void* data, uint32_t bytes)
{
    if (!is_open(device)) return -1;
    return SDL_QueueAudio(s_device, data, bytes) == 0 ? 0 : -1;
}

void psx_sdl_audio_lock(uint32_t device)
{
    // Holds off the audio callback until the matching unlock.
    if (is_open(device)) SDL_LockAudioDevice(s_device);
}

void psx_sdl_audio_unlock(uint32_t device)
{
    if (is_open(device)) SDL_UnlockAudioDevice(s_device);
}

}  // extern "C"

namespace platform {

bool audio_init(std::string* error)
{
    // SDL counts each start of a subsystem; returning here keeps repeated calls from adding to
    // that count.
    if (SDL_WasInit(SDL_INIT_AUDIO)) return true;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) return true;
    if (error) *error = SDL_GetError();
    return false;
}

void audio_quit()
{
    if (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace platform
