#include "runtime/core/diag_services.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/core/hook_table.h"

namespace {

void no_trace(uint32_t, uint32_t, int) {}
void no_note(uint32_t, uint32_t) {}
void no_event(int32_t, int32_t) {}
void no_event_aux(int32_t, uint32_t, uint32_t) {}

// Without the debug server there is nothing to keep polling: report and stop.
void halt_to_stderr(const char* reason)
{
    std::fprintf(stderr, "FATAL: %s\n", reason ? reason : "(fatal)");
    std::fflush(stderr);
    std::exit(1);
}

constexpr PsxDiagServices kDefaults = {
    no_trace, no_trace, nullptr, nullptr, nullptr, no_note, halt_to_stderr, no_event, no_event_aux,
};

}  // namespace

extern "C" {

PsxDiagServices g_diag_services = kDefaults;
CPUState* debug_cpu_ptr = nullptr;

void diag_services_install(const PsxDiagServices* services)
{
    hook_table_install(g_diag_services, services);
}

void diag_services_reset_defaults(void)
{
    g_diag_services = kDefaults;
}

void psx_fatal_halt(const char* reason)
{
    g_diag_services.psx_fatal_halt(reason ? reason : "(fatal)");
    // An installed halt must not return either.
    std::exit(1);
}

}  // extern "C"
