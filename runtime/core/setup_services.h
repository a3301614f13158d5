#pragma once
// What the machine core needs of the setup host and native code provisioning
// (the overlay loader). Defaults do nothing.
#include <cstdint>

extern "C" {

struct PsxSetupServices {
    void (*overlay_loader_note_code_write)(void);
    int (*overlay_loader_active_write_check)(uint32_t address, uint32_t length);
    void (*overlay_loader_resync_validation_after_restore)(void);
};

extern PsxSetupServices g_setup_services;
// Set by a running native overlay that batches guest cycles; the bus commits
// them before every store.
extern void (*g_overlay_flush_pending_cycles)(void);

void setup_services_install(const PsxSetupServices* services);
void setup_services_reset_defaults(void);

}  // extern "C"
