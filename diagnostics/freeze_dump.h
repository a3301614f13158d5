#pragma once
// The freeze dump: a larger post-mortem file beside the last-run report, with
// progress counters, serial-port and interrupt state, the frame history and
// the registers, written once on the first fatal halt or crash signal.
#include <cstddef>
#include <cstdint>

extern "C" {

// Names the dump files after the backend (at most 31 characters; empty or
// null keeps the name).
void freeze_heartbeat_start(const char* backend);
// Whether a pause or menu loop holds the game still, so a stall is not taken
// for a wedge.
void freeze_heartbeat_set_paused(int paused);
// The presenter's slow-present count and its driver-vsync-off flag, read when
// a dump is written (null reads 0).
void freeze_dump_set_present_counters(const uint32_t* slow_presents, const int32_t* vsync_disabled);
// Writes the dump once per process; safe inside a crash signal handler.
void freeze_heartbeat_fatal_dump(const char* reason);
int freeze_dump_format_path(char* buffer, size_t size, const char* backend, long long epoch_seconds,
                            uint32_t sequence);

}  // extern "C"
