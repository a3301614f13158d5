/*
 * Holds the mod runtime's callback table, which starts with a stub reporting no open output scope,
 * so the core can call it without mods.
 */
#include "runtime/core/mod_services.h"

#include "runtime/core/hook_table.h"

namespace {
int no_scope() { return 0; }
constexpr PsxModServices kDefaults = {no_scope};
}  // namespace

extern "C" {

PsxModServices g_mod_services = kDefaults;

void mod_services_install(const PsxModServices* services) { hook_table_install(g_mod_services, services); }
void mod_services_reset_defaults(void) { g_mod_services = kDefaults; }

}  // extern "C"
