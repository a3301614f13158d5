#pragma once
// Cooperative fibers: each has its own stack and runs until it switches to
// another fiber of the same thread. Guest threads created by the BIOS run on
// them when the guest kernel's scheduler is not emulated at a high level.
#include <cstddef>
#include <cstdint>

extern "C" {

struct PsxFiber;
typedef void (*PsxFiberEntry)(void* arg);

// Smallest stack a fiber gets, whatever the request.
constexpr uint64_t PSX_FIBER_MIN_STACK = 131072;

// Makes the running thread a fiber (once; later calls return the same one).
PsxFiber* psx_fiber_convert_thread(void);
PsxFiber* psx_fiber_create(uint64_t stack_bytes, PsxFiberEntry entry, void* arg);
PsxFiber* psx_fiber_current(void);
// The running fiber and the thread's own fiber are never destroyed.
void psx_fiber_destroy(PsxFiber* fiber);
void psx_fiber_switch(PsxFiber* fiber);
uint64_t psx_fiber_stack_size(const PsxFiber* fiber);

}  // extern "C"
