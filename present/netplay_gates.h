#pragma once
// What a netplay match asks of presentation: the local player's half of a
// split screen, the last frame repeated while the match waits, the present
// gaps, the soft end of a match, and the admission barrier that holds each
// frame until the netplay layer admits the next. Every gate asks the netplay
// interface first; without a session each one passes straight through.
#include <cstdint>

#include "netplay/netplay.h"

struct GpuDisplayInfo;

extern int32_t g_netplay_local_viewport_aspect;  // 0 keep, 1 16:9, 2 21:9, 3 adaptive to 21:9, 4 follow
extern bool g_netplay_from_lobby;
extern const char* g_netplay_exit_reason_text;

int crop_present_to_netplay_local_viewport(uint32_t* pixels, int* width, int rows);
int netplay_local_viewport_slot(void);
void netplay_note_present(void);
// Present-to-present gaps recorded during a timed match.
int netplay_present_gaps(const uint32_t** gaps);
// The timed match's figures since the last take, for the FPS line; takes and
// clears them. False when timing is off or no frame was timed.
struct NetplayTimingFigures {
    uint64_t frames, guest_ticks, admit_ticks;
    uint32_t gap_p95_ms, gap_max_ms, gaps;
};
bool netplay_timing_take(NetplayTimingFigures* out);
bool netplay_game_local_view(const GpuDisplayInfo& info, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h);
// Milliseconds between repeats of the last frame for a pacing period.
int netplay_hold_interval_ms(double period_ms);
void netplay_hold_last_present_tick(void);
int netplay_replay_catchup_should_live_present(uint32_t frontier_remaining);
void apply_netplay_local_viewport_aspect(bool local_view);
// Ends the match: back to the lobby when it came from there, else the process ends with status 0.
void netplay_soft_exit(const char* reason);
// The host's clean end of the process for a soft exit outside the lobby.
void netplay_set_process_end(void (*end)(void));

// The calls the admission barrier makes. The default answers come from the
// netplay interface; a test peer replaces them.
struct NetplayBarrierPort {
    int (*active)(void);
    int (*is_running)(void);
    // Wait text and two numbers: the simulation tick and the lead (the second grows with progress).
    void (*wait_info)(char* text, int size, int* sim, int* lead);
    void (*pump)(void);
    void (*touch_peer_liveness)(void);
    void (*running_liveness)(void);
    int (*peer_disconnected)(void);
    int (*consume_load_apply_failed)(void);
    int (*in_load_barrier)(void);
    void (*lobby_pump)(void);
    int (*input_desync)(uint32_t* tick, uint32_t* local, uint32_t* remote);
    int (*needs_local_sample)(void);
    uint32_t (*sim_tick)(void);
    void (*stage_local)(const PsxNetPad* pad);
    int (*poll_admit)(void);
    void (*wait_recv)(void);
    void (*link_diag)(char* buf, int size);
    void (*soft_exit)(const char* reason);
    uint32_t (*now_ms)(void);
    // Window events: 1 quit asked, 2 Escape pressed, 0 nothing. Gamepads
    // plugged in or pulled out refresh the player devices on the way.
    int (*poll_window)(void);
    // Brings the gamepads' state up to date while the frame waits.
    void (*update_gamepads)(void);
    // The freeze watchdog: 1 paused while the barrier waits, 0 watching again.
    void (*pause_watchdog)(int paused);
    // When the peers' boot digests started to differ (0 while they agree), and the clock it is read against.
    uint32_t (*boot_mismatch_since_ms)(void);
    uint32_t (*mono_ms)(void);
    // The rollback layer holds at its tip; or holds for a media keyframe or a live movie.
    int (*rb_tip_holding)(void);
    int (*rb_media_holding)(void);
    void (*rb_flush_resume)(void);
    // Shows the last frame again so the window does not go stale while the match waits.
    void (*hold_last_frame)(void);
    void (*heartbeat)(void);
    // Who this peer is in the match: a spectator, and its local slot (0 the first player).
    int (*is_spectator)(void);
    int (*local_slot)(void);
    // The mods' plan drives the match's input: their pad transform sees the local pad.
    int (*mods_drive_input)(void);
};
void netplay_barrier_set_port(const NetplayBarrierPort* port);  // null: the netplay interface
const NetplayBarrierPort& netplay_barrier_port(void);

uint32_t netplay_admit_stall_ms(void);
bool netplay_test_input(PsxNetPad* pad);
void netplay_barrier_admit(int pad_override);
// Forgets the values read once from the environment (tests).
void netplay_gates_forget_env(void);
