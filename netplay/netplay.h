/*
 * Declares a C-linkage interface in two halves, one for the running match and one for the lobby,
 * with the plain records that pass between them and their callers. A settings record is made in
 * steps: fill it with psx_netplay_config_defaults, let psx_netplay_apply_env lay the environment
 * over it, then hand it to psx_netplay_start. The lobby half hands out read-only pointers to small
 * records that each begin with a valid field. Text results go into buffers that the caller owns
 * and whose size it passes along.
 */
#pragma once
// The netplay and lobby interface. This build has no network engine: every
// operation gives the fixed answer that reports no session, so each caller
// takes its offline path. The settings record, pad normalisation, the lobby
// endpoint and the settled session BIOS are the only real work here.
#include <cstddef>
#include <cstdint>

#include "runtime/devices/input/pad_view.h"

// A forward declaration is enough because the functions below take only pointers to it.
struct CPUState;

extern "C" {

// Holds only 32-bit integers and character arrays, so it can be cleared with memset and copied as
// a whole. After a clear, all fields read as zero or empty text, and the defaults then set those
// that need another value.
struct PsxNetplayConfig {
    // The environment can set this to 1 but never back to 0.
    int32_t enabled;
    int32_t slot;
    int32_t host_spectates;
    // Defaults to 2. PSX_NET_SLOTS replaces it without a range check, so code that indexes by slot
    // must check the value itself.
    int32_t slot_count;
    // The default is -1, which keeps "not chosen" apart from player 0.
    int32_t input_player;
    // Defaults to 2 and can be replaced through PSX_NET_DELAY. psx_netplay_input_delay does not
    // read this field.
    int32_t delay;
    int32_t prediction;
    // The defaults leave this at 0 and no environment variable changes it, so another value must
    // come from the caller.
    int32_t relay_hub;
    int32_t force_turn;
    // PSX_NET_TRANSPORT writes only 1 or 2, so the environment cannot return a record to 0.
    int32_t transport;  // 0 default, 1 ICE, 2 LAN
    // Ends up as 0 when an installed probe forbids rollback, even if the caller or PSX_NET_MODE
    // asked for 1.
    int32_t mode;       // 0 delay, 1 rollback
    int32_t guest_memcard;
    // Defaults to 1. PSX_NET_SESSION_ID is read as decimal, so text such as "0x10" gives 0.
    uint32_t session_id;
    // Both address fields have the exact size that netplay_copy_address accepts; another size here
    // would stop those calls from compiling. The text holds at most 63 characters.
    char bind_address[64];
    char peer_address[64];
    // Match description copied from the launcher's launch record.
    int32_t seat_count;
    int32_t slot_mask;
    int32_t match_flag_a;
    int32_t match_flag_b;
    int32_t match_word_b;
    // Check this before using the seat map: a record fresh from the defaults has zeros in the map,
    // and 0 there would look like a real seat.
    int32_t seat_map_valid;
    int32_t seat_of_player[8];  // -1 when the record carries no seat map
    int32_t seat_map_word;
    // Room for 64 characters and a terminator.
    char content_fingerprint[65];
};

// Every lobby record stays all zero in this build; the leading fields are the
// ones the rest of the system reads.
struct PsxLobbyMatchCaps {
    int32_t valid;
    int32_t aspect_num;
    // Zero in an all-zero record, so test valid before dividing by it.
    int32_t aspect_den;
    int32_t settings_offer_version;
    int32_t reserved[12];
};
struct PsxLobbyJoinInfo {
    int32_t valid;
    int32_t relay_hub;
    int32_t reserved[14];
};
struct PsxLobbyModOffer {
    int32_t valid;
    int32_t reserved[15];
};
struct PsxLobbyTurnCredentials {
    int32_t valid;
    int32_t reserved[15];
};
struct PsxLobbyBiosOffer {
    int32_t valid;
    int32_t reserved[15];
};
struct PsxLobbyMemcardOffer {
    int32_t valid;
    int32_t reserved[15];
};

int psx_netplay_peer_seats(void);
int psx_netplay_active(void);
int psx_netplay_is_resimulating(void);
int psx_netplay_is_running(void);
int psx_netplay_ice_failed(void);
int psx_netplay_is_spectator(void);
int psx_netplay_host_spectates(void);
int psx_netplay_input_player(void);
uint32_t psx_netplay_sim_tick(void);
int psx_netplay_content_note(const char* text);
int psx_netplay_seat_count(void);
// A result of 0 means that out was not written.
int psx_netplay_sim_pad(int port, PsxNetPad* out);
int psx_netplay_local_view_shed(void);
// The four outputs stay unwritten when the result is 0, so set them beforehand or test the result.
int psx_netplay_local_view(int view, int* x, int* y, int* w, int* h);
int psx_netplay_ice_stash_from_lobby(void);
int psx_netplay_ice_stash_held(void);
int psx_netplay_cd_bisect_active(void);
int psx_netplay_needs_local_sample(void);
int psx_netplay_input_desync(void);
int psx_netplay_peer_disconnected(void);
int psx_netplay_is_host(void);
// For this request and the load below, 0 means that it was not taken up, so the caller must not
// wait for it to finish.
int psx_netplay_request_save(int slot);
int psx_netplay_request_load(int slot);
int psx_netplay_in_load_barrier(void);
int psx_netplay_consume_load_apply_failed(void);
int psx_netplay_remote_lead(void);
int psx_netplay_catchup_budget(void);
uint32_t psx_netplay_resolved_through(void);
uint32_t psx_netplay_hash_confirm_through(void);
int psx_netplay_rollback_mode(void);
int psx_lobby_connected(void);
int psx_lobby_connecting(void);
int psx_lobby_list_count(void);
// The untyped pointer carries no layout, and neither this record nor the other untyped ones of the
// lobby are described in this header.
const void* psx_lobby_list_get(int index);
int psx_lobby_online_count(void);
const void* psx_lobby_online_get(int index);
int psx_lobby_relay_host_pref(void);
int psx_lobby_host_relay_status(void);
int psx_lobby_relay_via_ice_pref(void);
int psx_lobby_ice_available(void);
int psx_lobby_host_ice_status(void);
int psx_lobby_ice_take_guest_agent(void);
int psx_lobby_allow_spectators_pref(void);
int psx_lobby_allow_spectators(void);
int psx_lobby_max_spectators(void);
int psx_lobby_spectator_count(void);
int psx_lobby_local_is_spectator(void);
int psx_lobby_in_lobby(void);
int psx_lobby_is_host(void);
int psx_lobby_need_mods_count(void);
const void* psx_lobby_need_mods_get(int index);
int psx_lobby_need_mods_can_transfer(void);
int psx_lobby_encode_match_caps(void);
int psx_lobby_decode_match_caps(void);
int psx_lobby_member_count(void);
const void* psx_lobby_member_get(int index);
int psx_lobby_server_chat_count(void);
const void* psx_lobby_server_chat_get(int index);
int psx_lobby_member_is_host(int index);
int psx_lobby_poll_signal(void);
int psx_lobby_local_ready(void);
int psx_lobby_all_ready(void);
int psx_lobby_automatch_available(void);
int psx_lobby_automatch_ruleset_count(void);
const void* psx_lobby_automatch_ruleset_get(int index);
int psx_lobby_automatch_state(void);
int psx_lobby_automatch_queued_secs(void);
int psx_lobby_automatch_pool(void);
const void* psx_lobby_automatch_found_get(int index);
int psx_lobby_automatch_room(void);
int psx_lobby_seat_swap_incoming(void);
int psx_lobby_seat_swap_outgoing(void);
int psx_lobby_chat_count(void);
const void* psx_lobby_chat_get(int index);
int psx_lobby_handoff_active(void);
int psx_lobby_launch_pending(void);
// Gives -1 without a session, so do not use the result as an array index before testing it.
int psx_netplay_local_slot(void);
int psx_netplay_local_port(void);
// A negative result means that no session began. The config is only read through a const pointer.
int psx_netplay_start(const PsxNetplayConfig* config);
int psx_lobby_connect(const char* url);
int psx_lobby_create(const char* name);
int psx_lobby_join(const char* room);
int psx_lobby_leave(void);
int psx_lobby_ice_take_hub(void);
int psx_lobby_kick(int member);
int psx_lobby_spectator_slot(void);
int psx_lobby_local_wire_slot(void);
int psx_lobby_move_member(int member, int seat);
int psx_lobby_mod_xfer_start(void);
int psx_lobby_mod_xfer_progress(void);
int psx_lobby_set_match_caps(void);
int psx_lobby_member_latency_ms(int member);
int psx_lobby_send_server_chat(const char* text);
int psx_lobby_send_signal(const char* text);
int psx_lobby_request_turn_credentials(void);
int psx_lobby_set_ready(int ready);
int psx_lobby_send_chat(const char* text);
int psx_lobby_report_chat(int index);
int psx_lobby_set_blocks(void);
int psx_lobby_automatch_request_rulesets(void);
int psx_lobby_automatch_queue(int ruleset);
int psx_lobby_automatch_cancel(void);
int psx_lobby_automatch_accept(void);
int psx_lobby_seat_move_self(int seat);
int psx_lobby_seat_swap_request(int seat);
int psx_lobby_seat_swap_respond(int accept);
int psx_lobby_request_start(void);
int psx_lobby_ready_message(void);
int psx_lobby_start_message(void);
void psx_netplay_diag_tick(void);
void psx_netplay_present_local_view(void);
void psx_netplay_local_view_clear(void);
void psx_netplay_ice_stash_discard(void);
void psx_netplay_shutdown(void);
void psx_netplay_cold_reset(void);
void psx_netplay_stage_local(void);
void psx_netplay_pad_trace_dev(void);
void psx_netplay_on_rb_snap_loaded(void);
void psx_netplay_hc_fork_recovery_restart(void);
void psx_netplay_hc_fork_recovery_clear(void);
void psx_netplay_cd_bisect_arm(void);
void psx_netplay_touch_peer_liveness(void);
void psx_netplay_bind_guest_saves(void);
void psx_netplay_pump(void);
void psx_netplay_finish_frame(void);
void psx_netplay_catchup_consume_frame(void);
void psx_netplay_wait_recv(void);
void psx_netplay_bind_cpu(CPUState* cpu);
void psx_netplay_poll_snap(CPUState* cpu, uint32_t resume_pc);
void psx_lobby_disconnect(void);
void psx_lobby_set_display_name(const char* name);
void psx_lobby_pump(void);
void psx_lobby_request_list(void);
void psx_lobby_set_game_identity(const char* identity);
void psx_lobby_set_disc_fp(const char* fingerprint);
void psx_lobby_set_max_slots(int slots);
void psx_lobby_set_relay_host_pref(int on);
void psx_lobby_host_relay_release_port(void);
void psx_lobby_set_relay_via_ice_pref(int on);
void psx_lobby_ice_discard(void);
void psx_lobby_ice_destroy_agent(void);
void psx_lobby_set_allow_spectators(int on);
void psx_lobby_set_mod_offer(void);
void psx_lobby_mod_xfer_cancel(void);
void psx_lobby_set_local_match_caps(void);
void psx_lobby_resume_waiting_room_rtt(void);
void psx_lobby_clear_signals(void);
void psx_lobby_set_ice_signal_accept(void);
void psx_lobby_set_bios_offer(void);
void psx_lobby_set_memcard_offer(void);
void psx_lobby_automatch_refuse_local(void);
void psx_lobby_seat_swap_clear(void);
void psx_lobby_chat_clear(void);
void psx_lobby_set_last_error(const char* text);
void psx_lobby_clear_launch_pending(void);
const char* psx_lobby_display_name(void);
const char* psx_lobby_player_id(void);
const char* psx_lobby_disc_fp(void);
const char* psx_lobby_ice_launch_error(void);
const char* psx_lobby_host_player_id(void);
const char* psx_lobby_automatch_error(void);
const PsxLobbyJoinInfo* psx_lobby_join_info(void);
const PsxLobbyMatchCaps* psx_lobby_match_caps(void);
const PsxLobbyModOffer* psx_lobby_mod_offer(void);
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials(void);
const PsxLobbyBiosOffer* psx_lobby_bios_offer(void);
const PsxLobbyMemcardOffer* psx_lobby_memcard_offer(void);

// Gives "none" here and not null, so the result can be printed directly.
const char* psx_netplay_transport_name(void);
int psx_netplay_running_liveness_timeout_ms(void);
int psx_netplay_poll_admit(void);
int psx_netplay_input_delay(void);
const char* psx_lobby_game_version(void);
int psx_lobby_spectator_slot_base(void);
int psx_lobby_seat_valid(int seat);
// Writes the idle value 0xFFFF even though it returns 0; a null pointer is accepted.
int psx_netplay_live_pad_buttons(uint16_t* buttons);
// The buffer and both counters are optional. Those that are given get "off" and zeros, so a caller
// can show them without testing the result.
int psx_netplay_diag_snapshot(char* buf, int size, uint32_t* a, uint32_t* b);
void psx_netplay_link_diag(char* buf, int size);
void psx_netplay_admit_wait_info(char* buf, int size, int* a, int* b);
int psx_lobby_mod_xfer_failed(char* buf, int size);
int psx_lobby_json_str(const char* a, const char* b, char* buf, int size);
int psx_lobby_replay_room(const char* input, char* buf, int size);
int psx_lobby_ingest_record(const char* input, char* buf, int size);
int psx_lobby_settle_session_bios(char* id, int id_size, int* out, char* text, int text_size);
const char* psx_lobby_default_url(void);
void psx_netplay_release_pads(void);
// Changes the pad in place and marks it valid whatever it held; null is ignored.
void psx_netplay_normalize_pad(PsxNetPad* pad);
// Overwrites the whole record, so call it before setting any field by hand.
void psx_netplay_config_defaults(PsxNetplayConfig* config);
// Run this after the defaults, and after any values from the launcher that the environment should
// override.
void psx_netplay_apply_env(PsxNetplayConfig* config);

// Installs the title's netplay-profile probe: 0 forbids rollback. Without one,
// nothing forbids it.
void psx_netplay_set_rollback_probe(int (*supported)(void));

// Pause refusal probe installed at start-up: pauses are refused during netplay.
int host_pause_refuse_netplay(const char* reason);

}  // extern "C"

namespace netplay {
// Copies at most the field's room less one, always terminated.
void netplay_copy_address(char (&field)[64], const char* text);
}  // namespace netplay
