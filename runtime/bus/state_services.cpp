/*
 * Holds the table for save states, replays and the reference GPU timing model, plus the flags that
 * hot paths read instead of calling into it. Installing a table records whether the activity query
 * differs from the default and then caches its answer; a reset clears both flags. The pending and
 * poll flags are storage that these functions leave unchanged.
 */
#include "runtime/bus/state_services.h"

#include "runtime/bus/diag_services.h"
#include "runtime/bus/hook_table.h"

namespace {

int off(void) { return 0; }
int no_capture(CPUState*) { return 0; }
void nothing(void) {}
int no_pc(CPUState*, uint32_t*) { return 0; }
uint32_t zero(void) { return 0; }
void no_poll(CPUState*, uint32_t) {}
int32_t off32(void) { return 0; }
void no_copy(uint8_t*, uint8_t*) {}
// The largest 32-bit value, so it cannot come before a real deadline when the two are compared.
uint32_t no_deadline(void) { return source_gpu::NO_DEADLINE; }
void drop(uint32_t) {}
int model_off(void) { return source_gpu::READY_MODEL_OFF; }
void no_sink(SourceGpuDispatchSink) {}
int no_snapshot(const uint8_t*, uint32_t, int) { return 0; }
void no_write(uint8_t*) {}
int accept(const uint8_t*, uint32_t) { return 1; }
void no_model(void) { psx_fatal_halt("source GPU model is not part of this program"); }

constexpr PsxStateServices kDefaults = {
    off, no_capture, nothing, no_pc, zero, no_poll, off32, no_poll, no_poll, nothing, no_copy,
    no_deadline, no_deadline, nothing, drop, drop, nothing, model_off, no_sink, zero, no_snapshot,
    no_write, zero, no_write, accept, no_model, nothing,
};

}  // namespace

extern "C" {

PsxStateServices g_state_services = kDefaults;
int32_t g_psx_savestate_pending = 0;
int32_t g_psx_poll_wanted = 0;

int32_t g_psx_reference_timing_installed = 0;
int32_t g_psx_reference_timing_on = 0;

void state_services_install(const PsxStateServices* services)
{
    hook_table_install(g_state_services, services);
    // Has to be set before the refresh below, which reads it.
    g_psx_reference_timing_installed = g_state_services.source_gpu_runtime_active != kDefaults.source_gpu_runtime_active;
    state_services_refresh_reference_timing();
}

void state_services_reset_defaults(void)
{
    g_state_services = kDefaults;
    g_psx_reference_timing_installed = 0;
    g_psx_reference_timing_on = 0;
}

void state_services_refresh_reference_timing(void)
{
    // The service is asked only when one is installed, and the && reduces its answer to 0 or 1.
    g_psx_reference_timing_on = g_psx_reference_timing_installed && g_state_services.source_gpu_runtime_active();
}

}  // extern "C"
