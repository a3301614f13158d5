#pragma once
// The host's per-VBlank function. There is no host-side frame loop: once per
// emulated VBlank the GPU calls sdl_vblank_present on the emulation thread, and
// every per-frame host step runs inside that call in one fixed order.
#include <cstdint>

#include "runtime/bus/frame_counter.h"

extern "C" {

struct HostFrameResult {
    uint32_t netplay_active;   // turns on the after-present netplay block
    uint32_t present_skipped;  // headless, or the present was dropped
    int32_t pad_override;      // port-1 pad word from the input route, -1 none
};

// What the loading step hands to the later steps of the frame.
struct HostFrameLoad {
    bool loading;
    bool turbo;
    bool fmv_skip;
    bool fast_forward;
};

// Frame steps owned by other components. Each member is installed by its
// component at start-up; a null member is a step that does nothing yet.
struct HostFrameHooks {
    // >= 0: the input route's markers are complete; the process ends with it.
    int (*input_route_boundary)(void);
    // Port-1 pad word released by the input route, -1 none.
    int (*input_route_release_override)(void);
    // Readiness receipt, frame reports, exit timer and telemetry.
    void (*reports)(uint64_t frame);
    // Overlay capture and the code provider's poll.
    void (*background_services)(void);
    // > 0: the disc the game asked for is unavailable.
    int (*disc_request_poll)(void);
    // In-game menu while headless.
    void (*headless_menu)(void);
    // Host input, event draining, hotkeys, menus and pause loops; false ends
    // the frame at once (a netplay soft exit).
    bool (*host_input)(void);
    // Replay control and pad sampling into the serial port; returns the pad
    // word actually used (replays may replace it).
    int (*pad_sample)(int pad_word, bool headless);
    void (*controller_feedback)(void);
    // Low-latency input: the player's devices read again just before the
    // present, with the frame's pad word; false ends the frame without one.
    bool (*resample_input)(int pad_word);
    // Loading state, turbo loads, movie skip, fast-forward and frame audio.
    void (*loading_and_audio)(HostFrameLoad* load);
    // State saves the run asked for at this frame number.
    void (*frame_state_saves)(uint64_t frame);
    void (*mod_frame_hooks)(void);
    // Adaptive display aspect and the widescreen projection refresh.
    void (*display_aspect)(void);
    // True drops this frame's present (fast-forward, turbo loads, movie skip);
    // may report that the frame was already paced.
    bool (*drop_present)(const HostFrameLoad* load, bool* already_paced);
};

extern HostFrameHooks g_host_frame_hooks;

extern bool s_presentation_fast_forward;
// The latched fast-forward (the TurboToggle hotkey; fast replay playback holds it on).
extern bool g_manual_turbo_latched;

void sdl_vblank_present(void);
HostFrameResult sdl_vblank_present_body(void);
void sync_guest_cadence_to_video_standard(void);
int present_should_wall_pace(void);

// Registers sdl_vblank_present as the per-VBlank function of the GPU and the core.
void host_vblank_install(void);
// Forgets the frame counter, cadence memory and render-thread attempt (tests).
void host_vblank_reset(void);

}  // extern "C"
