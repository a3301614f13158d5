#pragma once
// The CPU's entry into guest code at an address: the active code backend's
// dispatch runs native code for it, or hands it to the interpreter when no
// module covers it. The backend above sets the entries when it activates.
#include <cstdint>

struct CPUState;

extern "C" {

typedef void (*BiosDispatchFn)(CPUState* cpu, uint32_t pc);
typedef void (*BiosDispatchCallFn)(CPUState* cpu, uint32_t pc, uint32_t return_address);

extern int32_t g_psx_dispatch_depth;
extern uint64_t g_dispatch_static_hits;

void psx_dispatch_set_entries(BiosDispatchFn dispatch, BiosDispatchCallFn dispatch_call);
void psx_dispatch(CPUState* cpu, uint32_t pc);
void psx_dispatch_call(CPUState* cpu, uint32_t pc, uint32_t return_address);

}  // extern "C"
