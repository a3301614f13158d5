#pragma once
// What the machine core needs of machine state, save states and replays.
// Defaults: the reference timing mode is off.
#include <cstdint>

extern "C" {

struct PsxStateServices {
    int (*source_gpu_runtime_active)(void);
};

extern PsxStateServices g_state_services;

void state_services_install(const PsxStateServices* services);
void state_services_reset_defaults(void);

}  // extern "C"
