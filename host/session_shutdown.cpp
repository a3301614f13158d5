/*
 * Ends a session by calling functions that other subsystems have placed in a table with one slot
 * per step. An empty slot is skipped, and a filled one keeps its function after it runs. Repeated
 * calls are held back for the conditional steps only, by state that is cleared around each of
 * them.
 */
#include "host/session_shutdown.h"

#include "runtime/textures/gpu_hd_textures.h"

uint8_t s_netplay_overlay_pinned = 0;

namespace {

ShutdownStepFn s_steps[int(ShutdownStep::Count)] = {};

void run(ShutdownStep step)
{
    if (ShutdownStepFn fn = s_steps[int(step)]) fn();
}

}  // namespace

ShutdownStepFn session_shutdown_set_step(ShutdownStep step, ShutdownStepFn fn)
{
    ShutdownStepFn prev = s_steps[int(step)];
    s_steps[int(step)] = fn;
    return prev;
}

void shutdown_runtime(void)
{
    run(ShutdownStep::ReplaySession);
    run(ShutdownStep::HideRecBadge);
    run(ShutdownStep::LocalMouse);
    run(ShutdownStep::Netplay);
    // Cleared before the release runs, so one pin leads to one release, after the Netplay step.
    if (s_netplay_overlay_pinned == 1) {
        s_netplay_overlay_pinned = 0;
        run(ShutdownStep::OverlayTierRelease);
    }
    run(ShutdownStep::Rewind);
    run(ShutdownStep::MemcardFlush);
    run(ShutdownStep::Autocompile);
    run(ShutdownStep::OverlayCapture);
    // A second call finds the device closed and the buffers freed.
    if (sdl_audio_device != 0) {
        run(ShutdownStep::AudioClose);
        sdl_audio_device = 0;
    }
    if (s_drc_ready == 1) {
        run(ShutdownStep::AudioBuffers);
        s_drc_ready = 0;
    }
    // Dumps still queued are written before the renderer goes.
    if (gpu_hd_textures_active()) gpu_hd_textures_shutdown();
    run(ShutdownStep::ClosePlayer);
    run(ShutdownStep::DebugServer);
}
