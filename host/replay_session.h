#pragma once
// The replay session: records player 1's pad input from an anchor state or
// from power-on into a ".psxrpl" file, and plays one back while comparing
// state digests and, at the end, RAM and cycle count with the recording.
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace replay_state {
constexpr int IDLE = 0;
constexpr int ARMED = 1;
constexpr int RECORDING = 2;
constexpr int WAITING_LOAD = 3;
constexpr int PLAYING = 4;
}  // namespace replay_state

namespace replay_result {
constexpr int INCOMPLETE = 0;
constexpr int IN_SYNC = 1;
constexpr int DIVERGED = 2;
constexpr int STOPPED_BY_INPUT = 3;
constexpr int FAILED = 4;
}  // namespace replay_result

extern "C" {

int replay_session_toggle_record(void);
int replay_session_record_to(const char* path);
int replay_session_record_power_on(const char* path);
int replay_session_boundary(uint16_t buttons, const uint8_t sticks[4], uint16_t* out_buttons, uint8_t out_sticks[4]);
int replay_session_state(void);
int replay_session_owns_p1(void);
int replay_session_rec_visible(uint64_t ms);
void replay_session_shutdown(void);

int replay_session_play_file(const char* path);
int replay_session_play_slot(int slot);
void replay_session_set_verdict_path(const char* path);
int replay_session_last_result(void);
int replay_session_first_divergence(uint32_t* frame, uint32_t* parts);
int replay_session_digests_checked(void);

int replay_session_slot_path(int slot, char* buffer, size_t size);
int replay_session_slot_exists(int slot);
int replay_session_next_free_slot(void);
int replay_session_delete_slot(int slot);
int replay_session_slot_info(int slot, char* name, size_t size, uint32_t* pixels);
int replay_session_export_slot(int slot, char* path, size_t size);
int replay_session_rename_slot(int slot, const char* name);
int replay_session_partial_path(const char* path, char* buffer, size_t size);
int replay_session_boot_path(const char* dir, const char* name, std::time_t when, char* buffer, size_t size);

}  // extern "C"
