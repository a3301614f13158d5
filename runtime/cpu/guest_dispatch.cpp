#include "runtime/cpu/guest_dispatch.h"

namespace {

BiosDispatchFn s_dispatch;
BiosDispatchCallFn s_dispatch_call;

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
    if (s_dispatch) s_dispatch(cpu, pc);
}

void psx_dispatch_call(CPUState* cpu, uint32_t pc, uint32_t return_address)
{
    if (s_dispatch_call) s_dispatch_call(cpu, pc, return_address);
}

}  // extern "C"
