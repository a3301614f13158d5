#pragma once
// The host's view of crash and exit reporting: which way the run ended.

extern "C" {
void psx_crash_trace_install_handlers(void);
void bios_phase_report_install(void);
// Stores the exit-origin word; null is ignored.
void psx_crash_trace_set_exit_origin(const char* word);
const char* psx_crash_trace_exit_origin(void);
// Records the settings file's format, the current format and whether legacy boot keys were dropped.
void psx_crash_trace_note_settings(int file_format, int current_format, int dropped_boot_keys);
}
