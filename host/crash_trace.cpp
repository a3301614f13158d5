#include "host/crash_trace.h"

#include <string>

namespace {
std::string s_exit_origin;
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

const char* psx_crash_trace_exit_origin(void)
{
    return s_exit_origin.c_str();
}

}  // extern "C"
