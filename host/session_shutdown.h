#pragma once
// Ending a game session: every way out of a running game finishes recordings,
// flushes memory cards and stops the workers in one fixed order.
#include <atomic>
#include <cstdint>

#include "runtime/devices/audio_out/audio_output.h"

// The teardown steps, in the order they run. Each belongs to another
// subsystem, which installs its function; an empty step does nothing.
enum class ShutdownStep : int {
    ReplaySession,       // finish a recording, write a playback verdict
    HideRecBadge,
    LocalMouse,
    Netplay,
    OverlayTierRelease,  // only while netplay pinned the interpreter tier
    Rewind,
    MemcardFlush,
    Autocompile,
    OverlayCapture,      // stop the writer, wait for it, write the store once more
    AudioClose,          // only while an audio device is open
    AudioBuffers,        // only while rate-controlled output is ready
    ClosePlayer,
    DebugServer,
    Count
};

using ShutdownStepFn = void (*)();

// Installs a step (null empties it); returns the previous one.
ShutdownStepFn session_shutdown_set_step(ShutdownStep step, ShutdownStepFn fn);

// Flags the conditional steps read; cleared by the step that ran (the audio
// output's sdl_audio_device and s_drc_ready are the other two).
extern uint8_t s_netplay_overlay_pinned;

constexpr int kOvlLookPostedSlots = 15;
extern std::atomic<int32_t> g_ovl_look_posted[kOvlLookPostedSlots];
extern std::atomic<int32_t> g_ovl_look_posted_init;

void shutdown_runtime(void);
// Nothing posted by the in-game overlay for the new session.
void ovl_look_posted_reset(void);
