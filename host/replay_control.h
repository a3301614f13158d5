#pragma once
// The per-VBlank replay control of the host.
#include <cstdint>
#include <string>

namespace host {

// Session set-up: ends any replay, restores a saved fast-forward latch, forgets the options.
void replay_control_session_reset(const std::string& game_name, const std::string& disc_serial, bool launcher_asked);
// Once per VBlank before the pads are sampled; true when the replay owns player 1 this frame.
bool replay_control_frame(int32_t override_word, bool headless);
void replay_frame_times_tick(void);

}  // namespace host

extern "C" int replay_frame_times_write(void);
