// The session's sound: the output opens before the window (nothing is opened
// headless), the frame's loading step pumps it once per VBlank, and the output
// closes with the session's shutdown.
#include "host/host_globals.h"
#include "present/fast_loading.h"
#include "present/frame_loading.h"
#include "present/osd.h"
#include "present/vblank.h"
#include "host/session.h"
#include "host/session_shutdown.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/spu/spu.h"

namespace host {

void session_audio(const Session& s)
{
    const int32_t buffer_ms = s.settings.audio_buffer_ms;
    audio_output_set_volume_source(host_volume_get);
    audio_output_start(buffer_ms, g_headless != 0);
    if (s.game) {
        FmvSkipConfig fmv;
        fmv.total_table = uint32_t(s.game->fmv_skip_total_table);
        fmv.movie_id = uint32_t(s.game->fmv_skip_movie_id);
        fmv.end_total = uint16_t(s.game->fmv_skip_end_total);
        fmv.no_xa = s.game->fmv_skip_no_xa;
        fmv.no_xa_hold = s.game->fmv_skip_no_xa_hold;
        frame_loading_configure(fmv);
    }
    g_host_frame_hooks.loading_and_audio = frame_loading_and_audio;
    g_host_frame_hooks.drop_present = frame_drop_present;
    spu_set_output_gate(spu_output_suppressed);
    session_shutdown_set_step(ShutdownStep::AudioClose, audio_output_close_device);
    session_shutdown_set_step(ShutdownStep::AudioBuffers, audio_output_free_ring);
}

}  // namespace host
