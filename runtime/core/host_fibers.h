#pragma once
// Cooperative fibers on the emulation thread: guest threads run on them when
// the HLE scheduler is off.
#include <cstddef>

extern "C" {

struct PsxFiber;
typedef void (*PsxFiberEntry)(void* arg);

PsxFiber* psx_fiber_convert_thread(void);
PsxFiber* psx_fiber_create(size_t stack_bytes, PsxFiberEntry entry, void* arg);
PsxFiber* psx_fiber_current(void);
void psx_fiber_destroy(PsxFiber* fiber);
void psx_fiber_switch(PsxFiber* fiber);

}  // extern "C"
