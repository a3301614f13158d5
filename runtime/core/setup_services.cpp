/*
 * Holds the setup callback table, prefilled with stubs that do nothing or report no overlay hit.
 */
#include "runtime/core/setup_services.h"

#include "runtime/core/hook_table.h"

namespace {

void nothing(void) {}
int no_overlay_hit(uint32_t, uint32_t) { return 0; }

constexpr PsxSetupServices kDefaults = {nothing, no_overlay_hit, nothing};

}  // namespace

extern "C" {

PsxSetupServices g_setup_services = kDefaults;
// Kept outside the table, so installing or resetting services leaves it alone; it starts null.
void (*g_overlay_flush_pending_cycles)(void) = nullptr;

void setup_services_install(const PsxSetupServices* services)
{
    hook_table_install(g_setup_services, services);
}

void setup_services_reset_defaults(void)
{
    g_setup_services = kDefaults;
}

}  // extern "C"
