#pragma once

extern "C" {
// Prints the time since the previous and the first mark when boot timing is
// switched on (PSX_LAUNCHER_BOOT_TIMING, else KVT_BOOT_TIMING).
void launcher_boot_timing_mark(const char* label);
int launcher_boot_timing_enabled(void);
// With boot timing on, prints the launch timing ring's records, oldest first.
void launcher_boot_timing_print_launch_ring(void);
}
