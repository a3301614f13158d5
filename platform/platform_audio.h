#pragma once
// The audio device: one output with either a pull callback, which the
// platform's audio thread calls for more sound, or a queue the caller pushes
// PCM onto. Device ids are those open returns; only the one open output is
// acted on. Callers hold no SDL type.
#include <cstdint>
#include <string>

extern "C" {

struct PsxAudioSpec {
    int32_t freq;      // Hz
    uint32_t format;   // SDL audio format code; 0x8010 is signed 16-bit little-endian
    uint8_t channels;
    uint16_t samples;  // buffer-size hint in frames
    // Pull callback (user pointer, buffer, bytes), on the audio thread; null for queueing.
    void (*callback)(void* userdata, uint8_t* stream, int32_t bytes);
    void* userdata;
};

// The device id, 0 when want is null, an output is already open, or opening
// failed. The output starts paused; have receives the requested values.
uint32_t psx_sdl_audio_open(const PsxAudioSpec* want, PsxAudioSpec* have);
int32_t psx_sdl_audio_resume(uint32_t device);
void psx_sdl_audio_set_paused(uint32_t device, int32_t paused);
void psx_sdl_audio_close(uint32_t device);
void psx_sdl_audio_clear(uint32_t device);
uint32_t psx_sdl_audio_queued_size(uint32_t device);
int32_t psx_sdl_audio_queue(uint32_t device, const void* data, uint32_t bytes);
// The lock the audio thread holds while it runs the pull callback.
void psx_sdl_audio_lock(uint32_t device);
void psx_sdl_audio_unlock(uint32_t device);
// Fills out (total bytes, of which additional are wanted now) from the pull
// callback in chunks of at most 16 KiB; what it does not fill is silence.
void psx_sdl3_audio_feed(void* userdata, uint8_t* out, int32_t additional, int32_t total);

}  // extern "C"

namespace platform {

// Starts the audio subsystem (idempotent). False with a message on failure.
bool audio_init(std::string* error);
void audio_quit();

}  // namespace platform

namespace platform_audio {
constexpr uint32_t FORMAT_S16LE = 0x8010;
constexpr int32_t FEED_CHUNK_BYTES = 16384;
}  // namespace platform_audio
