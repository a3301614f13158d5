/*
 * Holds the live table of machine state services, which starts as, and can be reset to, defaults
 * whose query answers 0.
 */
#include "runtime/core/state_services.h"

#include "runtime/core/hook_table.h"

namespace {

int off(void) { return 0; }

constexpr PsxStateServices kDefaults = {off};

}  // namespace

extern "C" {

PsxStateServices g_state_services = kDefaults;

void state_services_install(const PsxStateServices* services)
{
    hook_table_install(g_state_services, services);
}

void state_services_reset_defaults(void)
{
    g_state_services = kDefaults;
}

}  // extern "C"
