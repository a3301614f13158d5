#pragma once
// Host audio output: carries the sound processor's 44,100 Hz frames to the
// platform's audio device. The pump (emulation thread) takes the SPU output
// ring and either pushes it into the resampling ring that the device's pull
// callback reads on the audio thread ("bridge-pull", the default) or queues
// PCM on the device directly ("legacy-push", LUMIVANE_AUDIO_LEGACY).
#include <atomic>
#include <cstdint>

#include "runtime/devices/audio_out/resampling_ring.h"

extern "C" {

// The open device, 0 when there is no output.
extern uint32_t sdl_audio_device;
// The resampling ring is ready (bridge-pull only).
extern std::atomic<bool> s_drc_ready;
extern RabState s_drc;
// Frames of fade-in still to apply; FADE_FRAMES restarts a full fade.
extern int32_t sdl_audio_fadein_left;
extern uint64_t g_legacy_underruns;
extern uint64_t g_turbo_audio_sink_frames;
// Requests: drop what is buffered and re-base (pause, menus, state loads);
// re-base the underrun count without an event (unmute, end of a sink).
extern uint8_t g_audio_cycle_resync;
extern int32_t g_audio_unmute_resync;
extern int32_t g_audio_host_rate;

// The pull callback of bridge-pull mode (audio thread).
void sdl_drc_callback(void* userdata, uint8_t* stream, int32_t bytes);
// Catches the SPU up and moves its output on; sink discards it (turbo).
void sdl_audio_pump(bool sink);
// The pump the device scheduler calls at SPU frame boundaries.
void sdl_audio_pump_midframe(void);
// Chosen at first use from LUMIVANE_AUDIO_LEGACY and kept for the process.
bool audio_legacy_mode(void);
// 1 while an output is active; legacy and host rate are always set.
int32_t psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* drops,
                            double* correction, int32_t* legacy, int32_t* host_rate);

// Opens the output in start-up order (trace reset, audio subsystem, mode,
// device, ring, rates, resume, mid-frame pump, one pump). buffer_ms is the
// latency the ring steers to. Headless runs open nothing: pumps then discard.
void audio_output_start(int32_t buffer_ms, bool headless);
// Closes the device, then frees the ring (no callback can run on a freed ring).
void audio_output_close_device(void);
void audio_output_free_ring(void);
// The host volume in percent (0..100) the pump applies; null means 100.
void audio_output_set_volume_source(int (*volume)(void));

}  // extern "C"

namespace audio_output {
constexpr int32_t RATE = 44100;
constexpr int32_t PUMP_FRAMES = 2048;
constexpr int32_t FADE_FRAMES = 1764;          // 40 ms
constexpr uint32_t LEGACY_SKIP_BYTES = 35281;  // more than 200 ms queued
constexpr uint16_t DEVICE_SAMPLES = 1024;
}  // namespace audio_output
