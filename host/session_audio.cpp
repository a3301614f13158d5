// The session's sound: the output opens before the window (nothing is opened
// headless), the SPU is caught up and pumped once per VBlank, and the output
// closes with the session's shutdown.
#include "host/host_globals.h"
#include "present/osd.h"
#include "present/vblank.h"
#include "host/session.h"
#include "host/session_shutdown.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"

namespace host {

namespace {

void frame_audio(HostFrameLoad*)
{
    audio_trace_note_frame(uint32_t(s_frame_count));
    spu_catch_up();
    sdl_audio_pump(false);
}

}  // namespace

void session_audio(const Session& s)
{
    const int32_t buffer_ms = s.settings.audio_buffer_ms;
    audio_output_set_volume_source(host_volume_get);
    audio_output_start(buffer_ms, g_headless != 0);
    g_host_frame_hooks.loading_and_audio = frame_audio;
    session_shutdown_set_step(ShutdownStep::AudioClose, audio_output_close_device);
    session_shutdown_set_step(ShutdownStep::AudioBuffers, audio_output_free_ring);
}

}  // namespace host
