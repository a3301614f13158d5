#pragma once
// The host's frame counter, incremented once per VBlank host pass.
#include <cstdint>

extern "C" {
extern uint64_t s_frame_count;
}
