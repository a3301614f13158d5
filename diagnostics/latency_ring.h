#pragma once
// The latency ring: per presented frame, the time from sampling input to the
// frame being paced and swapped to the screen.
#include <cstddef>
#include <cstdint>

extern "C" {

namespace latency_point {
constexpr int INPUT = 0;
constexpr int PACED = 1;
constexpr int SWAP_BEGIN = 2;
constexpr int SWAP_END = 3;
}  // namespace latency_point

constexpr uint64_t kLatencyRingSize = 4096;

uint64_t latency_ring_frame_begin(void);
uint64_t latency_ring_mark(int point);
void latency_ring_restamp_input(void);
void latency_ring_set_backend(const char* name);
void latency_ring_set_present_mode(int32_t mode);
int latency_ring_summary_json(char* buffer, size_t size, int window);
int latency_ring_dump_json(char* buffer, size_t size, int count);
// Starts the ring again (a new session, tests).
void latency_ring_reset(void);
// Overrides the clock (tests); null restores the platform counter.
void latency_ring_set_clock(uint64_t (*counter)(void), uint64_t frequency);

}  // extern "C"
