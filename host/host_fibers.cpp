#include "host/host_fibers.h"

#include <cstdlib>

namespace {

PsxFiber* s_current = nullptr;

// Only the register layout is wanted: makecontext replaces stack and entry, so
// the captured return point is never resumed.
bool capture_context(ucontext_t* c) { return getcontext(c) == 0; }

}  // namespace

extern "C" {

// makecontext passes only int-sized arguments, so the fiber's address travels in two halves.
static void psx_fiber_trampoline(unsigned hi, unsigned lo)
{
    PsxFiber* fiber = reinterpret_cast<PsxFiber*>((uintptr_t(hi) << 32) | uintptr_t(lo));
    fiber->fn(fiber->arg);
    // A fiber ends by switching away and being destroyed from elsewhere.
    std::abort();
}

PsxFiber* psx_fiber_convert_thread(void)
{
    if (s_current) return s_current;
    s_current = static_cast<PsxFiber*>(std::calloc(1, sizeof(PsxFiber)));
    return s_current;
}

PsxFiber* psx_fiber_current(void) { return s_current; }

PsxFiber* psx_fiber_create(uint64_t stack_size, void (*fn)(void*), void* arg)
{
    PsxFiber* f = static_cast<PsxFiber*>(std::calloc(1, sizeof(PsxFiber)));
    if (!f) return nullptr;
    if (stack_size < PSX_FIBER_MIN_STACK) stack_size = PSX_FIBER_MIN_STACK;
    f->stack = static_cast<uint8_t*>(std::malloc(stack_size));
    if (!f->stack) {
        std::free(f);
        return nullptr;
    }
    f->fn = fn;
    f->arg = arg;
    if (!capture_context(&f->context)) {
        std::free(f->stack);
        std::free(f);
        return nullptr;
    }
    f->context.uc_stack.ss_sp = f->stack;
    f->context.uc_stack.ss_size = stack_size;
    f->context.uc_link = nullptr;
    uintptr_t self = reinterpret_cast<uintptr_t>(f);
    makecontext(&f->context, reinterpret_cast<void (*)()>(psx_fiber_trampoline), 2,
                unsigned(self >> 32), unsigned(self & 0xFFFFFFFFu));
    return f;
}

void psx_fiber_switch(PsxFiber* to)
{
    if (!to || to == s_current) return;
    // Switching before the thread became a fiber would leave nowhere to come back to.
    PsxFiber* prev = s_current ? s_current : psx_fiber_convert_thread();
    if (!prev) return;
    s_current = to;
    swapcontext(&prev->context, &to->context);
}

void psx_fiber_destroy(PsxFiber* fiber)
{
    if (!fiber) return;
    std::free(fiber->stack);
    std::free(fiber);
}

uint64_t psx_fiber_stack_size(const PsxFiber* fiber)
{
    return fiber && fiber->stack ? fiber->context.uc_stack.ss_size : 0;
}

}  // extern "C"
