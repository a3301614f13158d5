/*
 * Holds the callback table for the controller and card port, prefilled with stubs for an idle
 * port.
 */
#include "runtime/core/pad_services.h"

#include "runtime/core/hook_table.h"

namespace {

void no_advance(uint32_t) {}
int32_t idle(void) { return 0; }
// The largest 32-bit value means no interrupt is coming; 0 would read as one due now.
uint32_t never(uint32_t) { return 0xFFFFFFFFu; }
uint32_t no_seq(void) { return 0; }
int no_hold(void) { return 0; }

constexpr PsxPadServices kDefaults = {no_advance, idle, never, no_seq, no_hold};

}  // namespace

extern "C" {

PsxPadServices g_pad_services = kDefaults;

void pad_services_install(const PsxPadServices* services) { hook_table_install(g_pad_services, services); }
void pad_services_reset_defaults(void) { g_pad_services = kDefaults; }

}  // extern "C"
