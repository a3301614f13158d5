#pragma once
// Whole-file SHA-256 for disc and BIOS identity, and the sleep share of a
// deadline wait (sleep most of the way, spin the last moments).
#include <cstdint>

extern "C" {

// 0 with the digest of the file's whole content, 1 when it cannot be opened,
// 2 when reading or digesting fails.
int psx_sha256_file(const char* path, uint8_t out[32]);

// Microseconds to sleep now on the way to a deadline in performance-counter
// ticks: at most a second, 200 us short of it, 0 under 301 us.
uint32_t psx_host_deadline_sleep_us(uint64_t now, uint64_t deadline, uint64_t freq, uint64_t max_ticks);

// This build has no idle-wait configuration: always -1.
int psx_build_idle_wait_configure(void);

}  // extern "C"
