/*
 * Holds the table of CD-ROM calls used by the machine core, which starts out with stubs and
 * returns to them on reset.
 */
#include "runtime/hw/cdrom_services.h"

#include "runtime/bus/hook_table.h"

namespace {

void no_snapshot(CdromDebugRecord*) {}
uint32_t no_word(void) { return 0; }
int not_ready(void) { return 0; }
// Negative because 0 would read as a real sector position.
int32_t no_position(void) { return -1; }
int32_t not_loading(void) { return 0; }
void nothing(void) {}

constexpr PsxCdromServices kDefaults = {
    no_snapshot, no_word, no_word, not_ready, no_word, no_position, not_loading, nothing, no_position,
};

}  // namespace

extern "C" {

PsxCdromServices g_cdrom_services = kDefaults;

void cdrom_services_install(const PsxCdromServices* services) { hook_table_install(g_cdrom_services, services); }
void cdrom_services_reset_defaults(void) { g_cdrom_services = kDefaults; }

}  // extern "C"
