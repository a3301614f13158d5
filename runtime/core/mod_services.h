#pragma once
// What the machine core needs of the mod runtime. Without mods no host output
// scope is ever open.
#include <cstdint>

extern "C" {

struct PsxModServices {
    // Nonzero while a mod's host output scope is open: mod setters are ignored then.
    int (*psx_mod_host_output_scope)(void);
};

extern PsxModServices g_mod_services;

void mod_services_install(const PsxModServices* services);
void mod_services_reset_defaults(void);

}  // extern "C"
