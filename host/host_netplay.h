#pragma once
// The netplay interface of this build: it keeps the player's netplay settings
// and reports that no session exists.
#include <cstddef>
#include <cstdint>

struct PsxNetplayConfig {
    int enabled;
    int slot;
    int host_spectates;
    int slot_count;
    int input_player;
    int delay;
    int prediction;
    int force_turn;
    int transport;  // 0 default, 1 ICE, 2 LAN
    int mode;       // 0 delay, 1 rollback
    int guest_memcard;
    uint32_t session_id;
    char bind_address[64];
    char peer_address[64];
};

extern "C" {
void psx_netplay_config_defaults(PsxNetplayConfig* cfg);
void psx_netplay_apply_env(PsxNetplayConfig* cfg);
int psx_netplay_active(void);
int psx_netplay_start(void);
const char* psx_netplay_transport_name(void);
int host_pause_refuse_netplay(void);
int psx_lobby_handoff_active(void);
}

namespace host {
// Copies at most the field's room less one, always terminated.
void netplay_copy_address(char (&field)[64], const char* text);
}  // namespace host
