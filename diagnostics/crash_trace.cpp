#include "diagnostics/crash_trace.h"

#include <string>

namespace {
std::string s_exit_origin;
int s_settings_note[3] = {0, 0, 0};
}

extern "C" {

// Crash reports belong to the diagnostics layer; until it exists the default
// signal handling stays in place.
void psx_crash_trace_install_handlers(void) {}

void bios_phase_report_install(void) {}

void psx_crash_trace_set_exit_origin(const char* word)
{
    if (word) s_exit_origin = word;
}

void psx_crash_trace_note_settings(int file_format, int current_format, int dropped_boot_keys)
{
    s_settings_note[0] = file_format;
    s_settings_note[1] = current_format;
    s_settings_note[2] = dropped_boot_keys;
}

const char* psx_crash_trace_exit_origin(void)
{
    return s_exit_origin.c_str();
}

}  // extern "C"
