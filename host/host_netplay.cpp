/*
 * Fills a caller-owned settings struct and answers session queries with fixed values, since no
 * session can start here. Defaults have to be written before the environment is applied, because
 * the environment step changes only fields whose variable holds text and leaves the others as it
 * finds them. The query functions keep no state and never look at the struct.
 */
#include "host/host_netplay.h"

#include <cstdlib>
#include <cstring>

#include "host/host_env.h"

namespace {

constexpr int kModeDelay = 0;
constexpr int kModeRollback = 1;

// An unset or empty variable leaves the field alone. Text that is not a number reads as 0, and no
// range is checked.
void env_int(const char* name, int& field)
{
    if (const char* v = host::env_text(name)) field = std::atoi(v);
}

// Whether the title's netplay profile allows rollback; without a registered
// profile nothing restricts the mode.
bool title_profile_allows_rollback()
{
    return true;
}

}  // namespace

namespace host {
void netplay_copy_address(char (&field)[64], const char* text)
{
    // strncpy adds no terminator when the text has 63 or more characters, so the last byte is set
    // by hand.
    std::strncpy(field, text, sizeof field - 1);
    field[sizeof field - 1] = '\0';
}
}  // namespace host

extern "C" {

void psx_netplay_config_defaults(PsxNetplayConfig* cfg)
{
    if (!cfg) return;
    // Clearing first leaves netplay off, slot 0, delay mode and an empty peer address; only the
    // non-zero defaults follow.
    std::memset(cfg, 0, sizeof *cfg);
    cfg->slot_count = 2;
    cfg->input_player = -1;
    cfg->delay = 2;
    cfg->prediction = 4;
    cfg->session_id = 1;
    host::netplay_copy_address(cfg->bind_address, "0.0.0.0:7777");
}

void psx_netplay_apply_env(PsxNetplayConfig* cfg)
{
    if (!cfg) return;
    // This variable can only switch netplay on: a leading 0 keeps the value already in the struct.
    if (const char* v = host::env_text("PSX_NETPLAY")) cfg->enabled = v[0] != '0' ? 1 : cfg->enabled;
    env_int("PSX_NET_SLOT", cfg->slot);
    env_int("PSX_NET_SLOTS", cfg->slot_count);
    env_int("PSX_NET_INPUT_PLAYER", cfg->input_player);
    env_int("PSX_NET_DELAY", cfg->delay);
    env_int("PSX_NET_PREDICTION", cfg->prediction);
    if (const char* v = host::env_text("PSX_NET_SESSION_ID")) cfg->session_id = uint32_t(std::strtoul(v, nullptr, 10));
    if (const char* v = host::env_text("PSX_NET_BIND")) host::netplay_copy_address(cfg->bind_address, v);
    if (const char* v = host::env_text("PSX_NET_PEER")) host::netplay_copy_address(cfg->peer_address, v);
    if (const char* v = host::env_text("PSX_NET_TRANSPORT")) {
        if (!std::strcmp(v, "ice") || !std::strcmp(v, "ICE")) cfg->transport = 1;
        if (!std::strcmp(v, "lan") || !std::strcmp(v, "LAN")) cfg->transport = 2;
    }
    // The outer test keeps the stored value when the variable is unset or empty; a leading 0 does
    // switch this one off.
    if (host::env_text("PSX_NET_FORCE_TURN")) cfg->force_turn = host::env_switch_on("PSX_NET_FORCE_TURN") ? 1 : 0;
    if (const char* v = host::env_text("PSX_NET_MODE")) {
        if (!std::strcmp(v, "rollback") || !std::strcmp(v, "rb")) cfg->mode = kModeRollback;
        if (!std::strcmp(v, "delay") || !std::strcmp(v, "delay-sync")) cfg->mode = kModeDelay;
    }
    if (host::env_text("PSX_NET_GUEST_MEMCARD"))
        cfg->guest_memcard = host::env_switch_on("PSX_NET_GUEST_MEMCARD") ? 1 : 0;
    if (host::env_text("PSX_NET_HOST_SPECTATES"))
        cfg->host_spectates = host::env_switch_on("PSX_NET_HOST_SPECTATES") ? 1 : 0;
    // Comes last so that a title's refusal would override both the variable and a mode stored
    // earlier.
    if (!title_profile_allows_rollback()) cfg->mode = kModeDelay;
}

int psx_netplay_active(void)
{
    return 0;
}

int psx_netplay_start(void)
{
    return -1;
}

const char* psx_netplay_transport_name(void)
{
    return "none";
}

int host_pause_refuse_netplay(void)
{
    return psx_netplay_active();
}

int psx_lobby_handoff_active(void)
{
    return 0;
}

}  // extern "C"
