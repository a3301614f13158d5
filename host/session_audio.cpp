// The session's sound: the output opens before the window (nothing is opened
// headless), the SPU is caught up and pumped once per VBlank, and the output
// closes with the session's shutdown.
#include "host/host_globals.h"
#include "present/fast_loading.h"
#include "present/osd.h"
#include "present/vblank.h"
#include "host/session.h"
#include "host/session_shutdown.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/savestate/rollback_selfcheck.h"

namespace host {

namespace {

// The frame's loading state, then its sound: a fast-loaded frame's sound is
// discarded when the sink is on.
void frame_loading_and_audio(HostFrameLoad* load)
{
    load->loading = cdrom_data_read_active() != 0;
    load->turbo = fast_loading_frame_step(cdrom_data_load_read_now(), cdrom_load_in_progress(), 0,
                                          psx_selfcheck_resim_active(), 0);
    audio_trace_note_frame(uint32_t(s_frame_count));
    spu_catch_up();
    sdl_audio_pump(load->turbo && g_turbo_audio_sink_enabled != 0);
}

}  // namespace

void session_audio(const Session& s)
{
    const int32_t buffer_ms = s.settings.audio_buffer_ms;
    audio_output_set_volume_source(host_volume_get);
    audio_output_start(buffer_ms, g_headless != 0);
    g_host_frame_hooks.loading_and_audio = frame_loading_and_audio;
    session_shutdown_set_step(ShutdownStep::AudioClose, audio_output_close_device);
    session_shutdown_set_step(ShutdownStep::AudioBuffers, audio_output_free_ring);
}

}  // namespace host
