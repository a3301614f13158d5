/*
 * Implements the lobby calls for a build without a lobby client: nothing connects, and the answers
 * describe an idle, empty lobby. Most functions return a constant: state queries give 0 or null,
 * requests give -1, and the void calls do nothing. Record getters hand out file-level structs that
 * start zeroed and are not written here, so no call changes what a later one reports. A few
 * functions fill caller buffers, all through one bounded copy helper. The default address is the
 * one answer that depends on the environment.
 */
#include "netplay/netplay.h"

#include <cstdio>
#include <cstdlib>

namespace {

const char kNoLobbyClient[] = "this build has no lobby client";
// No lobby server is built in; a local endpoint keeps the address well formed.
const char kDefaultLobbyUrl[] = "ws://127.0.0.1:8765";

// Static storage for the record getters below. Since these outlive every call, callers can keep
// the pointers and never free them.
PsxLobbyJoinInfo s_join_info{};
PsxLobbyMatchCaps s_match_caps{};
PsxLobbyModOffer s_mod_offer{};
PsxLobbyTurnCredentials s_turn_credentials{};
PsxLobbyBiosOffer s_bios_offer{};
PsxLobbyMemcardOffer s_memcard_offer{};

void copy_text(char* buf, int size, const char* text)
{
    // A missing or zero-sized buffer is skipped, so callers may pass null when they do not want
    // the text.
    if (!buf || size <= 0) return;
    // Truncates to fit and always terminates: "openbios" into 5 bytes gives "open". The "%s"
    // format keeps a '%' in the text from being read as a conversion. `text` itself must not be
    // null.
    std::snprintf(buf, size_t(size), "%s", text);
}

}  // namespace

extern "C" {

// List counts of 0 go with getters that return null for any index, so a loop bounded by the count
// never reaches a null item, while code that asks for an index directly must test the pointer.
int psx_lobby_connected(void) { return 0; }
int psx_lobby_connecting(void) { return 0; }
int psx_lobby_list_count(void) { return 0; }
const void* psx_lobby_list_get(int) { return nullptr; }
int psx_lobby_online_count(void) { return 0; }
const void* psx_lobby_online_get(int) { return nullptr; }
int psx_lobby_relay_host_pref(void) { return 0; }
int psx_lobby_host_relay_status(void) { return 0; }
int psx_lobby_relay_via_ice_pref(void) { return 0; }
int psx_lobby_ice_available(void) { return 0; }
int psx_lobby_host_ice_status(void) { return 0; }
int psx_lobby_ice_take_guest_agent(void) { return 0; }
int psx_lobby_allow_spectators_pref(void) { return 0; }
int psx_lobby_allow_spectators(void) { return 0; }
int psx_lobby_max_spectators(void) { return 0; }
int psx_lobby_spectator_count(void) { return 0; }
int psx_lobby_local_is_spectator(void) { return 0; }
int psx_lobby_in_lobby(void) { return 0; }
int psx_lobby_is_host(void) { return 0; }
int psx_lobby_need_mods_count(void) { return 0; }
const void* psx_lobby_need_mods_get(int) { return nullptr; }
int psx_lobby_need_mods_can_transfer(void) { return 0; }
int psx_lobby_encode_match_caps(void) { return 0; }
int psx_lobby_decode_match_caps(void) { return 0; }
int psx_lobby_member_count(void) { return 0; }
const void* psx_lobby_member_get(int) { return nullptr; }
int psx_lobby_server_chat_count(void) { return 0; }
const void* psx_lobby_server_chat_get(int) { return nullptr; }
int psx_lobby_member_is_host(int) { return 0; }
int psx_lobby_poll_signal(void) { return 0; }
int psx_lobby_local_ready(void) { return 0; }
int psx_lobby_all_ready(void) { return 0; }
int psx_lobby_automatch_available(void) { return 0; }
int psx_lobby_automatch_ruleset_count(void) { return 0; }
const void* psx_lobby_automatch_ruleset_get(int) { return nullptr; }
int psx_lobby_automatch_state(void) { return 0; }
int psx_lobby_automatch_queued_secs(void) { return 0; }
int psx_lobby_automatch_pool(void) { return 0; }
const void* psx_lobby_automatch_found_get(int) { return nullptr; }
int psx_lobby_automatch_room(void) { return 0; }
int psx_lobby_seat_swap_incoming(void) { return 0; }
int psx_lobby_seat_swap_outgoing(void) { return 0; }
int psx_lobby_chat_count(void) { return 0; }
const void* psx_lobby_chat_get(int) { return nullptr; }
int psx_lobby_handoff_active(void) { return 0; }
int psx_lobby_launch_pending(void) { return 0; }
// Requests fail at once with -1, so a caller is not left waiting for a reply that psx_lobby_pump
// would never deliver.
int psx_lobby_connect(const char*) { return -1; }
int psx_lobby_create(const char*) { return -1; }
int psx_lobby_join(const char*) { return -1; }
int psx_lobby_leave(void) { return -1; }
int psx_lobby_ice_take_hub(void) { return -1; }
int psx_lobby_kick(int) { return -1; }
// Here -1 means no slot. Returning 0 would look like a real one, since psx_lobby_seat_valid
// accepts seat 0.
int psx_lobby_spectator_slot(void) { return -1; }
int psx_lobby_local_wire_slot(void) { return -1; }
int psx_lobby_move_member(int, int) { return -1; }
int psx_lobby_mod_xfer_start(void) { return -1; }
int psx_lobby_mod_xfer_progress(void) { return -1; }
int psx_lobby_set_match_caps(void) { return -1; }
// Likewise -1 rather than 0, which could be taken for a measured latency of 0 ms.
int psx_lobby_member_latency_ms(int) { return -1; }
int psx_lobby_send_server_chat(const char*) { return -1; }
int psx_lobby_send_signal(const char*) { return -1; }
int psx_lobby_request_turn_credentials(void) { return -1; }
int psx_lobby_set_ready(int) { return -1; }
int psx_lobby_send_chat(const char*) { return -1; }
int psx_lobby_report_chat(int) { return -1; }
int psx_lobby_set_blocks(void) { return -1; }
int psx_lobby_automatch_request_rulesets(void) { return -1; }
int psx_lobby_automatch_queue(int) { return -1; }
int psx_lobby_automatch_cancel(void) { return -1; }
int psx_lobby_automatch_accept(void) { return -1; }
int psx_lobby_seat_move_self(int) { return -1; }
int psx_lobby_seat_swap_request(int) { return -1; }
int psx_lobby_seat_swap_respond(int) { return -1; }
int psx_lobby_request_start(void) { return -1; }
int psx_lobby_ready_message(void) { return -1; }
int psx_lobby_start_message(void) { return -1; }
// These have no effect and may be called in any order. Setters store nothing: after
// psx_lobby_set_display_name, psx_lobby_display_name still returns "".
void psx_lobby_disconnect(void) {}
void psx_lobby_set_display_name(const char*) {}
void psx_lobby_pump(void) {}
void psx_lobby_request_list(void) {}
void psx_lobby_set_game_identity(const char*) {}
void psx_lobby_set_disc_fp(const char*) {}
void psx_lobby_set_max_slots(int) {}
void psx_lobby_set_relay_host_pref(int) {}
void psx_lobby_host_relay_release_port(void) {}
void psx_lobby_set_relay_via_ice_pref(int) {}
void psx_lobby_ice_discard(void) {}
void psx_lobby_ice_destroy_agent(void) {}
void psx_lobby_set_allow_spectators(int) {}
void psx_lobby_set_mod_offer(void) {}
void psx_lobby_mod_xfer_cancel(void) {}
void psx_lobby_set_local_match_caps(void) {}
void psx_lobby_resume_waiting_room_rtt(void) {}
void psx_lobby_clear_signals(void) {}
void psx_lobby_set_ice_signal_accept(void) {}
void psx_lobby_set_bios_offer(void) {}
void psx_lobby_set_memcard_offer(void) {}
void psx_lobby_automatch_refuse_local(void) {}
void psx_lobby_seat_swap_clear(void) {}
void psx_lobby_chat_clear(void) {}
void psx_lobby_set_last_error(const char*) {}
void psx_lobby_clear_launch_pending(void) {}
// Text getters return an empty literal, never null, so the result can go straight to string
// functions; it must not be freed or written to.
const char* psx_lobby_display_name(void) { return ""; }
const char* psx_lobby_player_id(void) { return ""; }
const char* psx_lobby_disc_fp(void) { return ""; }
const char* psx_lobby_ice_launch_error(void) { return ""; }
const char* psx_lobby_host_player_id(void) { return ""; }
const char* psx_lobby_automatch_error(void) { return ""; }
// Record getters also never return null. Each gives the same address on every call, and the fields
// read as zero.
const PsxLobbyJoinInfo* psx_lobby_join_info(void) { return &s_join_info; }
const PsxLobbyMatchCaps* psx_lobby_match_caps(void) { return &s_match_caps; }
const PsxLobbyModOffer* psx_lobby_mod_offer(void) { return &s_mod_offer; }
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials(void) { return &s_turn_credentials; }
const PsxLobbyBiosOffer* psx_lobby_bios_offer(void) { return &s_bios_offer; }
const PsxLobbyMemcardOffer* psx_lobby_memcard_offer(void) { return &s_memcard_offer; }

const char* psx_lobby_game_version(void) { return "0.1.0"; }
// Lies above the seats 0 to 7 that psx_lobby_seat_valid accepts, so a slot number from this base
// upwards cannot be mistaken for a seat.
int psx_lobby_spectator_slot_base(void) { return 64; }
// Both ends count: 0 and 7 give 1, while -1 and 8 give 0.
int psx_lobby_seat_valid(int seat) { return seat >= 0 && seat <= 7 ? 1 : 0; }

int psx_lobby_mod_xfer_failed(char* buf, int size)
{
    // Clears the buffer as well as returning 0, so the caller does not show text left over from
    // earlier use.
    copy_text(buf, size, "");
    return 0;
}

int psx_lobby_json_str(const char*, const char*, char* buf, int size)
{
    // The two input strings are ignored; the output still becomes a terminated empty string, so it
    // can be read without checking the result.
    copy_text(buf, size, "");
    return 0;
}

int psx_lobby_replay_room(const char*, char* buf, int size)
{
    // The reason goes into the buffer along with the -1, giving the caller a message to show;
    // psx_lobby_ingest_record does the same.
    copy_text(buf, size, kNoLobbyClient);
    return -1;
}

int psx_lobby_ingest_record(const char*, char* buf, int size)
{
    copy_text(buf, size, kNoLobbyClient);
    return -1;
}

int psx_lobby_settle_session_bios(char* id, int id_size, int* out, char* text, int text_size)
{
    // "openbios" takes 8 characters plus the terminator, hence 9. A smaller buffer is refused
    // because copy_text would cut the id short: 8 bytes would hold "openbio". On this path `out`
    // and `text` are left untouched.
    if (!id || id_size < 9) return -1;
    copy_text(id, id_size, "openbios");
    // `out` is optional, and so is `text`, whose null case copy_text handles.
    if (out) *out = 0;
    copy_text(text, text_size, "");
    return 0;
}

const char* psx_lobby_default_url(void)
{
    const char* v = std::getenv("PSX_NET_LOBBY_URL");
    // A variable that is set but empty counts as unset. The pointer is either the environment's
    // own storage or the constant above, so the caller must not free it, and should copy it if the
    // environment may change later.
    return (v && *v) ? v : kDefaultLobbyUrl;
}

}  // extern "C"
