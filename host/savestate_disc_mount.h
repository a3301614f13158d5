#pragma once
// The host's side of loading a save state made on another disc of the game:
// the state's disc is mounted for the load, and kept when the load succeeds.
#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

// The image the session last used for a disc (1-based); the session records
// its own disc at set-up.
void savestate_disc_mount_note_image(int32_t disc, const std::string& path);
void savestate_disc_mount_reset();

}  // namespace host

// 1 when the temporary mount began; 0 with the reason (lower case, no full stop).
int32_t psx_frontend_savestate_mount_disc(int32_t disc, char* reason, size_t reason_size);
void psx_frontend_savestate_mount_result(int32_t disc, int32_t loaded);
