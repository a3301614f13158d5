// The audio pump, the device's pull callback and the output's start and stop.
#include "runtime/devices/audio_out/audio_output.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform_audio.h"
#include "platform/platform_video.h"
#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/hw/video_timing.h"

using namespace audio_output;

extern "C" {
uint32_t sdl_audio_device = 0;
std::atomic<bool> s_drc_ready{false};
RabState s_drc;
int32_t sdl_audio_fadein_left = 0;
uint64_t g_legacy_underruns = 0;
uint64_t g_turbo_audio_sink_frames = 0;
uint8_t g_audio_cycle_resync = 0;
int32_t g_audio_unmute_resync = 0;
int32_t g_audio_host_rate = RATE;
}

namespace {

constexpr uint32_t BYTES_PER_FRAME = 4;
constexpr double BYTES_PER_SECOND = double(RATE) * BYTES_PER_FRAME;

// Holds one pump of interleaved stereo frames; sdl_audio_pump cuts n to PUMP_FRAMES before
// popping, which keeps the pop within this buffer.
int16_t sdl_audio_buf[PUMP_FRAMES * 2];
// Set once legacy mode has queued PCM, so that the empty queue before the first push is not
// counted as an underrun.
bool had_audio = false;
uint64_t prev_underruns = 0;
int s_legacy = -1;  // undecided
int (*s_volume)(void) = nullptr;

// Scales the first frames by a gain rising from where the fade stands.
void apply_fade_in(int16_t* frames, int32_t m)
{
    // The gain runs linearly from g0 towards g1 over k frames, and what is left of the fade
    // carries over to the next call. With 1764 frames left and m = 735 it climbs from 0 to about
    // 0.42 (1 - 1029/1764), and 1029 frames remain.
    const int32_t left = sdl_audio_fadein_left;
    if (left <= 0) return;
    const int32_t k = left < m ? left : m;
    const float g0 = 1.0f - float(left) / float(FADE_FRAMES);
    const float g1 = 1.0f - float(left - k) / float(FADE_FRAMES);
    const float dg = (g1 - g0) / float(k);
    float g = g0;
    for (int32_t i = 0; i < k; ++i) {
        frames[2 * i] = int16_t(float(frames[2 * i]) * g);
        frames[2 * i + 1] = int16_t(float(frames[2 * i + 1]) * g);
        g += dg;
    }
    sdl_audio_fadein_left = left - k;
}

void apply_volume(int16_t* frames, int32_t m)
{
    const int v = s_volume ? s_volume() : 100;
    if (v >= 100) return;
    // The product needs 32 bits, since a sample times a percentage can exceed 16; at v = 50 a
    // sample of -32768 becomes -16384.
    for (int32_t i = 0; i < 2 * m; ++i) frames[i] = int16_t(int32_t(frames[i]) * v / 100);
}

}  // namespace

extern "C" {

bool audio_legacy_mode(void)
{
    if (s_legacy < 0) {
        const char* v = std::getenv("LUMIVANE_AUDIO_LEGACY");
        // Unset, empty or beginning with 0 selects bridge-pull, so "01" does too; other values
        // select legacy.
        s_legacy = (v && v[0] != '\0' && v[0] != '0') ? 1 : 0;
    }
    return s_legacy == 1;
}

void sdl_drc_callback(void*, uint8_t* stream, int32_t bytes)
{
    if (!stream || bytes <= 0) return;
    // Gives silence while the ring is not set up. The acquire pairs with the release store in
    // audio_output_start, so a callback that sees true also sees the finished ring.
    if (!s_drc_ready.load(std::memory_order_acquire)) {
        for (int32_t i = 0; i < bytes; ++i) stream[i] = 0;
        return;
    }
    const int32_t frames = bytes / int32_t(BYTES_PER_FRAME);
    auto* pcm = reinterpret_cast<int16_t*>(stream);
    rab_pull(&s_drc, pcm, frames);
    audio_trace_pcm(AUDIO_TAP_HOST, pcm, frames);
}

void sdl_audio_pump(bool sink)
{
    const bool legacy = audio_legacy_mode();
    bool may_output = false;
    uint32_t level = 0;
    // Whether to output is decided from the state before the SPU is caught up. The level passed to
    // the render event is in bytes in legacy mode and in milliseconds in bridge-pull.
    if (!sink) {
        if (legacy && sdl_audio_device) {
            const uint32_t q = psx_sdl_audio_queued_size(sdl_audio_device);
            if (q == 0 && had_audio) {
                ++g_legacy_underruns;
                audio_trace_event(AUDIO_TRACE_UNDERRUN, 0, 0);
                may_output = true;
            } else if (q >= LEGACY_SKIP_BYTES) {
                // Nothing is queued this time, but the SPU output is still popped below, which
                // lets the device queue shrink.
                audio_trace_event(AUDIO_TRACE_SKIP, int32_t(q), 0);
            } else {
                may_output = true;
                level = q;
            }
        } else if (!legacy && sdl_audio_device && s_drc_ready.load()) {
            const uint64_t u = s_drc.underruns.load(std::memory_order_relaxed);
            // The ring's underrun count accumulates, so the event carries the difference since the
            // last check. A re-base takes the current count as the new base, and starvation up to
            // then goes unreported.
            if (g_audio_unmute_resync) {
                prev_underruns = u;
                g_audio_unmute_resync = 0;
            } else if (u > prev_underruns) {
                audio_trace_event(AUDIO_TRACE_UNDERRUN, int32_t(u - prev_underruns), 1);
                prev_underruns = u;
            }
            level = uint32_t(s_drc.fill_ms.load(std::memory_order_relaxed));
            may_output = true;
        }
    }

    // Catching up comes before the resync check so that the flush also covers the output produced
    // up to this moment.
    spu_catch_up();
    if (g_audio_cycle_resync == 1) {
        spu_output_flush();
        g_audio_cycle_resync = 0;
        if (legacy && sdl_audio_device) psx_sdl_audio_clear(sdl_audio_device);
        else g_audio_unmute_resync = 1;
        return;
    }

    int32_t n = spu_output_available();
    if (n <= 0) return;
    // With 3000 frames waiting, 952 are dropped and 2048 are left to pop; a sinking pump counts
    // both parts in its total.
    if (n > PUMP_FRAMES) {
        spu_output_drop(n - PUMP_FRAMES);
        if (sink) g_turbo_audio_sink_frames += uint64_t(n - PUMP_FRAMES);
        n = PUMP_FRAMES;
    }
    audio_trace_event(AUDIO_TRACE_RENDER, n, level);
    const int32_t m = spu_output_pop(reinterpret_cast<uint32_t*>(sdl_audio_buf), n);
    if (sink) {
        g_turbo_audio_sink_frames += uint64_t(m);
        audio_trace_event(AUDIO_TRACE_SINK_DROP, m, 0);
        return;
    }
    if (!may_output || !sdl_audio_device) return;

    // Sinking and skipped pumps have returned by now, so they do not use up the fade-in.
    apply_fade_in(sdl_audio_buf, m);
    apply_volume(sdl_audio_buf, m);
    if (legacy) {
        audio_trace_pcm(AUDIO_TAP_HOST, sdl_audio_buf, m);
        psx_sdl_audio_queue(sdl_audio_device, sdl_audio_buf, uint32_t(m) * BYTES_PER_FRAME);
        had_audio = true;
    } else {
        // The ring has no lock of its own, and a push into a full ring moves read_pos, which the
        // pull callback also advances; the device lock keeps the two apart.
        psx_sdl_audio_lock(sdl_audio_device);
        rab_push(&s_drc, sdl_audio_buf, m);
        psx_sdl_audio_unlock(sdl_audio_device);
    }
}

void sdl_audio_pump_midframe(void) { sdl_audio_pump(false); }

int32_t psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns, uint64_t* drops,
                            double* correction, int32_t* legacy, int32_t* host_rate)
{
    const bool is_legacy = audio_legacy_mode();
    if (legacy) *legacy = is_legacy ? 1 : 0;
    if (host_rate) *host_rate = g_audio_host_rate;
    if (!is_legacy && s_drc_ready.load()) {
        RabStats st;
        rab_get_stats(&s_drc, &st);
        if (fill_ms) *fill_ms = st.fill_ms;
        if (target_ms) *target_ms = s_drc.config.target_ms;
        if (underruns) *underruns = st.underruns;
        if (drops) *drops = st.overflow_drops;
        if (correction) *correction = st.correction;
        return 1;
    }
    // Also reached in bridge-pull mode when the ring is not ready. The queue is converted at
    // 176,400 bytes per second, so 35,280 bytes read as 200 ms.
    const bool open = sdl_audio_device != 0;
    if (fill_ms) *fill_ms = open ? double(psx_sdl_audio_queued_size(sdl_audio_device)) / BYTES_PER_SECOND * 1000.0 : 0;
    if (target_ms) *target_ms = 0;
    if (underruns) *underruns = g_legacy_underruns;
    if (drops) *drops = 0;
    if (correction) *correction = 0;
    return open ? 1 : 0;
}

void audio_output_start(int32_t buffer_ms, bool headless)
{
    audio_trace_init();
    if (headless) return;
    std::string error;
    if (!platform::audio_init(&error)) {
        std::fprintf(stderr, "lumivane: no audio output (%s)\n", error.c_str());
        return;
    }
    const bool legacy = audio_legacy_mode();
    PsxAudioSpec want{RATE, platform_audio::FORMAT_S16LE, 2, DEVICE_SAMPLES, legacy ? nullptr : sdl_drc_callback,
                      nullptr};
    PsxAudioSpec have{};
    sdl_audio_device = psx_sdl_audio_open(&want, &have);
    if (!sdl_audio_device) {
        std::fprintf(stderr, "lumivane: no audio output (%s)\n", platform::last_error());
        return;
    }
    // The ring is set up after the device is opened because its output rate is the rate the device
    // granted, and before the resume so that playback starts with it. If rab_init fails the flag
    // stays false, and pumps discard their frames.
    if (!legacy) {
        RabConfig c;
        rab_config_defaults(&c);
        c.in_rate = RATE;
        c.out_rate = have.freq;
        c.target_ms = buffer_ms;
        if (rab_init(&s_drc, &c) == RAB_OK) s_drc_ready.store(true, std::memory_order_release);
    }
    g_audio_host_rate = have.freq;
    audio_trace_set_tap_rate(AUDIO_TAP_HOST, have.freq);
    psx_sdl_audio_resume(sdl_audio_device);
    psx_set_midframe_audio_pump(sdl_audio_pump_midframe);
    sdl_audio_pump(false);
}

void audio_output_close_device(void)
{
    // The scheduler's hook goes first, so no mid-frame pump is started on a closing device. With
    // the device at 0, later pumps still drain the SPU but output nothing.
    psx_set_midframe_audio_pump(nullptr);
    if (!sdl_audio_device) return;
    psx_sdl_audio_clear(sdl_audio_device);
    psx_sdl_audio_close(sdl_audio_device);
    sdl_audio_device = 0;
}

void audio_output_free_ring(void)
{
    if (!s_drc_ready.load()) return;
    // Clearing the flag turns later pumps and stats calls away from the ring, but does not stop a
    // callback already inside rab_pull; the device therefore has to be closed before this.
    s_drc_ready.store(false);
    rab_free(&s_drc);
}

void audio_output_set_volume_source(int (*volume)(void)) { s_volume = volume; }

}  // extern "C"
