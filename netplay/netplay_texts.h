#pragma once
// The pure decisions and wording around a netplay match: how a match ended,
// why it could not start (with a report form that hides addresses), seats
// that cannot take part, the match's boot switches, the LAN join record's
// version and game lines, the transport, and the relay hub's seat map.
#include <cstddef>
#include <cstdint>

extern "C" {

const char* netplay_exit_reason_text(const char* code);
void netplay_start_failure_text(int code, int engine_present, const char* bind, const char* peer, int stage,
                                int error_number, const char* error_text, char* out, size_t size);
void netplay_start_failure_report_text(int code, int engine_present, const char* bind, const char* peer, int stage,
                                       int error_number, const char* error_text, char* out, size_t size);
// 0 other, 1 address in use, 2 permission denied, 3 address not available.
int bind_error_kind(int error_number);
// device_type: 0 pad or keyboard, 1 mouse, 2 neGcon, 3 GunCon; 1 with the text when refused.
int netplay_seat_refusal(int device_type, int port, char* out, size_t size);
// Switches in order: BIOS kernel emulation, keep the BIOS intro, fast boot.
int netplay_boot_mode_settle(const int* match, int* local);
int netplay_boot_mismatch_final(uint32_t start, uint32_t now, uint32_t limit);
void netplay_lan_join_version(const char* join, char* out, size_t size);
void netplay_lan_join_game(const char* join, char* out, size_t size);
int netplay_lan_version_ok(const char* a, const char* b);
int netplay_lan_game_ok(const char* a, const char* b);
int psx_transport_decide(int requested, int force, int direct, int relay_a, int relay_b, int fallback, int ice_available);
int psx_ice_hub_map_seats(const int* slot_connections, int lookup, int slot_count, int shift, const int* seats,
                          int seat_count, int* out_slots, int* error);
const char* psx_ice_hub_map_error_text(int code);
}
