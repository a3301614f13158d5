#pragma once
// The freeze dump: a larger post-mortem file beside the last-run report, with
// progress counters, serial-port and interrupt state, the frame history and
// the registers, written once on the first fatal halt or crash signal.
#include <cstddef>
#include <cstdint>

extern "C" {

void freeze_heartbeat_start(const char* backend);
// Writes the dump once per process; safe inside a crash signal handler.
void freeze_heartbeat_fatal_dump(const char* reason);
int freeze_dump_format_path(char* buffer, size_t size, const char* backend, long long epoch_seconds,
                            uint32_t sequence);

}  // extern "C"
