/*
 * Holds the table of diagnostic functions that the machine core calls, filled at first with
 * defaults that mostly do nothing. Installing a table, resetting it or switching a single slot
 * changes it in place. Two values are derived from the slots, the watch on all RAM stores and the
 * register-read trace flag, and are recomputed after changes that can affect them.
 */
#include "runtime/bus/diag_services.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/halt.h"
#include "runtime/bus/hook_table.h"
#include "runtime/bus/ram_watch.h"

namespace {

void no_trace(uint32_t, uint32_t, int) {}
void no_note(uint32_t, uint32_t) {}

// Without the debug server there is nothing to keep polling: report it.
void halt_to_stderr(const char* reason)
{
    std::fprintf(stderr, "FATAL: %s\n", reason ? reason : "(fatal)");
    std::fflush(stderr);
}

uint32_t zero(void) { return 0; }
uint32_t zero_at(uint32_t) { return 0; }
// Register 31 is the guest's return address; before a CPU context is registered the answer is 0.
uint32_t registered_ra(void) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0; }
void no_event(uint32_t, void*, GuestTcb*, GuestTcb*, uint32_t) {}
void nothing(void) {}
void no_ring(int32_t, int32_t) {}
void no_ring_aux(int32_t, uint32_t, uint32_t) {}
void no_timeline(uint32_t, uint32_t, uint32_t) {}
int not_armed(void) { return 0; }
void no_parity(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, GuestWordReader, void*) {}
void no_dump(const char*) {}
void no_publish(int32_t, uint32_t, uint32_t) {}
void no_unknown(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

// Entries are positional and must follow the member order of PsxDiagServices. The four null ones
// are the hot slots, which callers have to test before calling.
constexpr PsxDiagServices kDefaults = {
    no_trace, no_trace, nullptr, nullptr, nullptr, no_note, halt_to_stderr, zero, zero_at, registered_ra,
    no_event, no_event, nothing, nothing, no_ring, no_ring_aux, no_timeline, not_armed, no_parity, no_dump,
    nothing, no_publish, no_unknown, nullptr,
};

}  // namespace

extern "C" {

PsxDiagServices g_diag_services = kDefaults;
CPUState* debug_cpu_ptr = nullptr;
uint32_t g_debug_current_func_addr = 0;
void (*g_fntrace_game_entry_hook)(CPUState*, uint32_t) = nullptr;

int32_t g_diag_register_reads_traced = 0;

// The store notes look at every RAM store while one of them is installed.
static void update_store_watch()
{
    // Either note keeps the watch on, so removing one does not blind the other.
    const bool on = g_diag_services.parity_trace_note_write || g_diag_services.card_data_writes_check;
    ram_watch_all_set(ram_watch::ALL_DIAG, on);
    // Compared with the default function, because that slot is filled even when nothing traces.
    g_diag_register_reads_traced = g_diag_services.debug_server_trace_mmio_read != kDefaults.debug_server_trace_mmio_read;
}

void diag_services_install(const PsxDiagServices* services)
{
    hook_table_install(g_diag_services, services);
    update_store_watch();
}

void diag_services_reset_defaults(void)
{
    // This also nulls the hot slots, so the refresh below turns the store watch off.
    g_diag_services = kDefaults;
    update_store_watch();
}

void diag_services_set_ram_read_watch(void (*watch)(uint32_t, uint32_t))
{
    // No refresh is needed, since neither derived value depends on this slot.
    g_diag_services.debug_server_trace_ram_read_watch = watch;
}

void diag_services_set_parity_write_note(void (*note)(uint32_t, uint32_t, uint32_t))
{
    g_diag_services.parity_trace_note_write = note;
    update_store_watch();
}

void diag_services_set_card_write_check(int (*check)(uint32_t, uint32_t, int))
{
    g_diag_services.card_data_writes_check = check;
    update_store_watch();
}

void diag_services_set_dispatch_watch(int (*watch)(uint32_t, const CPUState*))
{
    g_diag_services.debug_server_dirty_break_maybe_pause = watch;
}

// Goes straight to psx_halt, not through the table slot of the same name, whose default prints the
// reason and returns.
void psx_fatal_halt(const char* reason) { psx_halt(1, reason); }

}  // extern "C"
