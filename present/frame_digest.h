#pragma once
// Per-frame digests of guest RAM and VRAM (PSX_FRAME_DIGEST names the file):
// two runs of the same program can be compared frame by frame, as the native
// and the interpreted boot ROM are.
#include <cstdint>

namespace present {

// One line per frame: frame number, guest cycle, device register accesses
// and guest stores so far (both follow the guest's timing), CRC-32 of RAM and VRAM.
void frame_digest_tick(uint64_t frame);
// Closes the file and forgets the setting (next session, tests).
void frame_digest_reset();

}  // namespace present
