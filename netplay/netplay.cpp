/*
 * Answers the netplay calls for a build that never holds a session: most of them return constants,
 * and psx_netplay_start refuses whatever settings it gets. The working part prepares a settings
 * record. psx_netplay_config_defaults fills it first, then psx_netplay_apply_env overwrites the
 * fields whose variables are set. The probe kept in s_rollback_supported has the last word on the
 * mode, so it must be installed before the environment is applied.
 */
#include "netplay/netplay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/environment.h"
#include "runtime/devices/sio/sio.h"

namespace {

const char kDiagnosticText[] = "off";
int (*s_rollback_supported)(void) = nullptr;

// snprintf cuts the text to fit and terminates it, so a size of 3 turns "off" into "of".
void copy_text(char* buf, int size, const char* text)
{
    if (!buf || size <= 0) return;
    std::snprintf(buf, size_t(size), "%s", text);
}

void env_int(const char* name, int32_t& field)
{
    // A null text leaves the field as it was, which is how the defaults survive. atoi reads text
    // without a leading number as 0.
    if (const char* v = LumivaneV4::env_text(name)) field = std::atoi(v);
}

// Set and non-empty: on unless it starts with the digit 0.
void env_switch(const char* name, int32_t& field)
{
    // This can write 0 as well as 1, so a variable can turn off what an earlier step turned on.
    if (LumivaneV4::env_text(name)) field = LumivaneV4::env_switch_on(name) ? 1 : 0;
}

constexpr int kModeDelay = 0;
constexpr int kModeRollback = 1;

// A stick byte this close to the centre reads as centred.
uint8_t dead_zone(uint8_t v) { return (v >= 105 && v <= 151) ? 0x80 : v; }

}  // namespace

extern "C" {

int psx_netplay_peer_seats(void) { return 0; }
int psx_netplay_active(void) { return 0; }
int psx_netplay_is_resimulating(void) { return 0; }
int psx_netplay_is_running(void) { return 0; }
int psx_netplay_ice_failed(void) { return 0; }
int psx_netplay_is_spectator(void) { return 0; }
int psx_netplay_host_spectates(void) { return 0; }
int psx_netplay_input_player(void) { return 0; }
uint32_t psx_netplay_sim_tick(void) { return 0; }
int psx_netplay_content_note(const char*) { return 0; }
int psx_netplay_seat_count(void) { return 0; }
// The pad is left unwritten, so a caller must test the result before it reads the record.
int psx_netplay_sim_pad(int, PsxNetPad*) { return 0; }
int psx_netplay_local_view_shed(void) { return 0; }
int psx_netplay_local_view(int, int*, int*, int*, int*) { return 0; }
int psx_netplay_ice_stash_from_lobby(void) { return 0; }
int psx_netplay_ice_stash_held(void) { return 0; }
int psx_netplay_cd_bisect_active(void) { return 0; }
int psx_netplay_needs_local_sample(void) { return 0; }
int psx_netplay_input_desync(void) { return 0; }
int psx_netplay_peer_disconnected(void) { return 0; }
int psx_netplay_is_host(void) { return 0; }
int psx_netplay_request_save(int) { return 0; }
int psx_netplay_request_load(int) { return 0; }
int psx_netplay_in_load_barrier(void) { return 0; }
int psx_netplay_consume_load_apply_failed(void) { return 0; }
int psx_netplay_remote_lead(void) { return 0; }
int psx_netplay_catchup_budget(void) { return 0; }
uint32_t psx_netplay_resolved_through(void) { return 0; }
uint32_t psx_netplay_hash_confirm_through(void) { return 0; }
int psx_netplay_rollback_mode(void) { return 0; }
// The answer is -1 because 0 is a slot number that the settings can hold.
int psx_netplay_local_slot(void) { return -1; }
int psx_netplay_local_port(void) { return -1; }
int psx_netplay_start(const PsxNetplayConfig*) { return -1; }
void psx_netplay_diag_tick(void) {}
void psx_netplay_present_local_view(void) {}
void psx_netplay_local_view_clear(void) {}
void psx_netplay_ice_stash_discard(void) {}
void psx_netplay_shutdown(void) {}
void psx_netplay_cold_reset(void) {}
void psx_netplay_stage_local(void) {}
void psx_netplay_pad_trace_dev(void) {}
void psx_netplay_on_rb_snap_loaded(void) {}
void psx_netplay_hc_fork_recovery_restart(void) {}
void psx_netplay_hc_fork_recovery_clear(void) {}
void psx_netplay_cd_bisect_arm(void) {}
void psx_netplay_touch_peer_liveness(void) {}
void psx_netplay_bind_guest_saves(void) {}
void psx_netplay_pump(void) {}
void psx_netplay_finish_frame(void) {}
void psx_netplay_catchup_consume_frame(void) {}
void psx_netplay_wait_recv(void) {}
void psx_netplay_bind_cpu(CPUState*) {}
void psx_netplay_poll_snap(CPUState*, uint32_t) {}
const char* psx_netplay_transport_name(void) { return "none"; }
int psx_netplay_running_liveness_timeout_ms(void) { return 1500; }
// Answers 1 where its neighbours answer 0, so a loop that polls until admitted ends on its first
// call.
int psx_netplay_poll_admit(void) { return 1; }
// Equal to the default delay but not tied to it: PSX_NET_DELAY changes the record, not this
// answer.
int psx_netplay_input_delay(void) { return 2; }

int psx_netplay_live_pad_buttons(uint16_t* buttons)
{
    // Pad button bits are active low, so all ones means that nothing is pressed.
    if (buttons) *buttons = 0xFFFF;
    return 0;
}

int psx_netplay_diag_snapshot(char* buf, int size, uint32_t* a, uint32_t* b)
{
    copy_text(buf, size, kDiagnosticText);
    if (a) *a = 0;
    if (b) *b = 0;
    return 0;
}

void psx_netplay_link_diag(char* buf, int size) { copy_text(buf, size, kDiagnosticText); }

void psx_netplay_admit_wait_info(char* buf, int size, int* a, int* b)
{
    copy_text(buf, size, kDiagnosticText);
    if (a) *a = 0;
    if (b) *b = 0;
}

void psx_netplay_release_pads(void) { sio_netplay_canonicalize_session_pads(1); }

void psx_netplay_normalize_pad(PsxNetPad* pad)
{
    if (!pad) return;
    pad->valid = 1;
    // An unknown mode is folded to 0 before the test below, so a pad with mode 7 also gets centred
    // sticks.
    if (pad->mode > 3) pad->mode = 0;
    if (pad->mode == 0) {
        std::memset(pad->sticks, 0x80, sizeof pad->sticks);
        return;
    }
    // Mode 3 filters its first stick byte alone and leaves the others as they came. The zone spans
    // 23 steps each side of 128: 105 becomes 128, while 104 stays 104.
    int n = pad->mode == 3 ? 1 : 4;
    for (int i = 0; i < n; ++i) pad->sticks[i] = dead_zone(pad->sticks[i]);
}

void psx_netplay_config_defaults(PsxNetplayConfig* c)
{
    if (!c) return;
    // Clearing comes first because it wipes the whole record. It also selects delay mode and the
    // default transport, and leaves the peer address empty.
    std::memset(c, 0, sizeof *c);
    c->slot_count = 2;
    c->input_player = -1;
    c->delay = 2;
    c->prediction = 4;
    c->session_id = 1;
    netplay::netplay_copy_address(c->bind_address, "0.0.0.0:7777");
}

void psx_netplay_apply_env(PsxNetplayConfig* c)
{
    if (!c) return;
    // This variable can only turn netplay on; an off value leaves the field alone.
    // PSX_NET_FORCE_TURN works the same way.
    if (LumivaneV4::env_switch_on("PSX_NETPLAY")) c->enabled = 1;
    env_int("PSX_NET_SLOT", c->slot);
    env_switch("PSX_NET_HOST_SPECTATES", c->host_spectates);
    env_int("PSX_NET_SLOTS", c->slot_count);
    env_int("PSX_NET_INPUT_PLAYER", c->input_player);
    env_int("PSX_NET_DELAY", c->delay);
    env_int("PSX_NET_PREDICTION", c->prediction);
    if (LumivaneV4::env_switch_on("PSX_NET_FORCE_TURN")) c->force_turn = 1;
    if (const char* t = LumivaneV4::env_text("PSX_NET_TRANSPORT")) {
        // Text that matches neither spelling keeps the earlier transport, and a mixed form such as
        // "Ice" does not match.
        if (!std::strcmp(t, "ice") || !std::strcmp(t, "ICE")) c->transport = 1;
        else if (!std::strcmp(t, "lan") || !std::strcmp(t, "LAN")) c->transport = 2;
    }
    if (const char* m = LumivaneV4::env_text("PSX_NET_MODE")) {
        if (!std::strcmp(m, "rollback") || !std::strcmp(m, "rb")) c->mode = kModeRollback;
        else if (!std::strcmp(m, "delay") || !std::strcmp(m, "delay-sync")) c->mode = kModeDelay;
    }
    env_switch("PSX_NET_GUEST_MEMCARD", c->guest_memcard);
    if (const char* s = LumivaneV4::env_text("PSX_NET_SESSION_ID"))
        c->session_id = uint32_t(std::strtoul(s, nullptr, 10));
    if (const char* v = LumivaneV4::env_text("PSX_NET_BIND")) netplay::netplay_copy_address(c->bind_address, v);
    if (const char* v = LumivaneV4::env_text("PSX_NET_PEER")) netplay::netplay_copy_address(c->peer_address, v);
    // This check must stay after the mode is read, or PSX_NET_MODE could bring back a rollback
    // mode that the probe forbids.
    if (s_rollback_supported && !s_rollback_supported()) c->mode = kModeDelay;
}

// Passing null removes the probe again.
void psx_netplay_set_rollback_probe(int (*supported)(void)) { s_rollback_supported = supported; }

// The reason is ignored. The answer follows psx_netplay_active, which is 0 here, so pauses go
// through.
int host_pause_refuse_netplay(const char*) { return psx_netplay_active(); }

}  // extern "C"

namespace netplay {
void netplay_copy_address(char (&field)[64], const char* text)
{
    // strncpy adds no terminator when the text has 63 characters or more, so the last byte is set
    // by hand. An address of 70 characters keeps its first 63. The text must not be null.
    std::strncpy(field, text, sizeof field - 1);
    field[sizeof field - 1] = '\0';
}
}  // namespace netplay
