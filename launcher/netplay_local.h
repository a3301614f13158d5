#pragma once
// Local state the netplay screens share without a lobby client: the players
// the player ignores or blocks ("moderation.ini"), free UDP ports for a lobby
// or a guest's end of a match, and endpoint texts (host, colon, port).
#include <cstddef>

extern "C" {

// Empties the list and reads "<folder>/moderation.ini" ("." for an empty
// folder); a missing file leaves the list empty. Saving needs a load first.
void tolvik_moderation_load(const char* folder);
// 0, or -1 before a load or when the file cannot be written.
int tolvik_moderation_save(void);
// Level 1 ignores, 2 blocks, 0 forgets; every change is saved at once.
void tolvik_moderation_set(const char* account_id, const char* display_name, int level);
int tolvik_moderation_level(const char* account_id);
int tolvik_moderation_is_ignored(const char* account_id);
int tolvik_moderation_is_blocked(const char* account_id);
int tolvik_moderation_count(void);
int tolvik_moderation_get(int index, char* id, size_t id_capacity, char* name, size_t name_capacity, int* level);
// The blocked ids joined with ";"; answers the whole joined length, like a
// bounded formatter (ids that do not fit are left out with all after them).
int tolvik_moderation_blocked_list(char* buffer, size_t capacity);

int launcher_udp_port_available(int port);
int launcher_udp_find_free_port(int start_port, int attempts);
int launcher_udp_prepare_guest_bind(char* buffer, size_t capacity);
int launcher_endpoint_port(const char* endpoint);
int launcher_endpoint_set_port(char* endpoint, size_t capacity, int port);
}

constexpr int kLobbyDefaultPort = 7777;
constexpr int kGuestPortFirst = 7778;
constexpr int kGuestPortCount = 32;
