#include "runtime/hw/pad_services.h"

#include "runtime/bus/hook_table.h"

namespace {

int32_t idle(void) { return 0; }
uint32_t no_seq(void) { return 0; }
int no_hold(void) { return 0; }
void no_tick(int) {}
void no_handoff(uint32_t, uint32_t) {}

// Filled by position, in the field order of PsxPadServices.
constexpr PsxPadServices kDefaults = {idle, no_seq, no_hold, no_tick, no_handoff};

}  // namespace

extern "C" {

PsxPadServices g_pad_services = kDefaults;

void pad_services_install(const PsxPadServices* services) { hook_table_install(g_pad_services, services); }
void pad_services_reset_defaults(void) { g_pad_services = kDefaults; }

}  // extern "C"
