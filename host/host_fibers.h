#pragma once
// Cooperative fibers on the emulation thread: guest threads created by the BIOS
// run on their own host stacks and switch by saving the machine context.
#include <cstdint>
#include <ucontext.h>

extern "C" {

struct PsxFiber {
    ucontext_t context;
    uint8_t* stack;  // null for a fiber made from the running thread
    void (*fn)(void*);
    void* arg;
};

PsxFiber* psx_fiber_convert_thread(void);
PsxFiber* psx_fiber_current(void);
PsxFiber* psx_fiber_create(uint64_t stack_size, void (*fn)(void*), void* arg);
void psx_fiber_switch(PsxFiber* to);
void psx_fiber_destroy(PsxFiber* fiber);

// Smallest stack a fiber gets, whatever the request.
constexpr uint64_t PSX_FIBER_MIN_STACK = 131072;
// Stack size of a fiber (tests).
uint64_t psx_fiber_stack_size(const PsxFiber* fiber);

}  // extern "C"
