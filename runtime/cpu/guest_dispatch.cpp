#include "runtime/cpu/guest_dispatch.h"

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"

namespace {

BiosDispatchFn s_dispatch;
BiosDispatchCallFn s_dispatch_call;

uint32_t guest_word(uint32_t address, void* context) { return static_cast<CPUState*>(context)->read_word(address); }

// The diagnostics that watch dispatches to guest code: the dirty-code break and
// cycle watch (only while one is set) and the parity trace.
void note_dispatch(CPUState* cpu, uint32_t pc)
{
    if (g_diag_services.debug_server_dirty_break_maybe_pause) [[unlikely]]
        g_diag_services.debug_server_dirty_break_maybe_pause(pc, cpu);
    if (g_diag_services.parity_trace_is_armed()) [[unlikely]]
        g_diag_services.parity_trace_record(0, pc, cpu->gpr[31], cpu->gpr[29], pc, guest_word, cpu);
}

}  // namespace

extern "C" {

int32_t g_psx_dispatch_depth = 0;
uint64_t g_dispatch_static_hits = 0;

void psx_dispatch_set_entries(BiosDispatchFn dispatch, BiosDispatchCallFn dispatch_call)
{
    s_dispatch = dispatch;
    s_dispatch_call = dispatch_call;
}

void psx_dispatch(CPUState* cpu, uint32_t pc)
{
    note_dispatch(cpu, pc);
    if (s_dispatch) s_dispatch(cpu, pc);
}

void psx_dispatch_call(CPUState* cpu, uint32_t pc, uint32_t return_address)
{
    note_dispatch(cpu, pc);
    if (s_dispatch_call) s_dispatch_call(cpu, pc, return_address);
}

}  // extern "C"
