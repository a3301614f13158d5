// Fibers over ucontext.
#include "platform/fibers.h"

#include <cstdlib>
#include <ucontext.h>

struct PsxFiber {
    ucontext_t context;
    void* stack;  // null for the thread's own fiber
    uint64_t stack_bytes;
    PsxFiberEntry entry;
    void* arg;
};

namespace {

thread_local PsxFiber* s_main = nullptr;
thread_local PsxFiber* s_current = nullptr;

// makecontext passes int arguments only: the fiber pointer travels in two halves.
void trampoline(unsigned lo, unsigned hi)
{
    PsxFiber* f = reinterpret_cast<PsxFiber*>((uintptr_t(hi) << 32) | uintptr_t(lo));
    f->entry(f->arg);
    std::abort();  // a fiber ends by switching away and being destroyed from elsewhere
}

// Fills a context with this thread's state; makecontext then points it at
// the fiber's own stack and entry, so the frame it was taken in is irrelevant.
__attribute__((noinline)) bool init_context(ucontext_t* c) { return getcontext(c) == 0; }

}  // namespace

extern "C" {

PsxFiber* psx_fiber_convert_thread(void)
{
    if (!s_main) {
        s_main = static_cast<PsxFiber*>(std::calloc(1, sizeof(PsxFiber)));
        if (!s_main) return nullptr;
    }
    if (!s_current) s_current = s_main;
    return s_main;
}

PsxFiber* psx_fiber_create(uint64_t stack_bytes, PsxFiberEntry entry, void* arg)
{
    if (stack_bytes < PSX_FIBER_MIN_STACK) stack_bytes = PSX_FIBER_MIN_STACK;
    PsxFiber* f = static_cast<PsxFiber*>(std::calloc(1, sizeof(PsxFiber)));
    if (!f) return nullptr;
    f->stack = std::malloc(stack_bytes);
    if (!f->stack || !init_context(&f->context)) {
        std::free(f->stack);
        std::free(f);
        return nullptr;
    }
    f->stack_bytes = stack_bytes;
    f->entry = entry;
    f->arg = arg;
    f->context.uc_stack.ss_sp = f->stack;
    f->context.uc_stack.ss_size = stack_bytes;
    f->context.uc_link = nullptr;
    const uintptr_t p = reinterpret_cast<uintptr_t>(f);
    makecontext(&f->context, reinterpret_cast<void (*)()>(trampoline), 2, unsigned(p & 0xFFFFFFFFu), unsigned(p >> 32));
    return f;
}

PsxFiber* psx_fiber_current(void) { return s_current; }

void psx_fiber_destroy(PsxFiber* fiber)
{
    if (!fiber || fiber == s_current || fiber == s_main) return;
    std::free(fiber->stack);
    std::free(fiber);
}

void psx_fiber_switch(PsxFiber* fiber)
{
    if (!fiber || fiber == s_current) return;
    // Switching before the thread became a fiber would leave nowhere to come back to.
    if (!s_current && !psx_fiber_convert_thread()) return;
    PsxFiber* from = s_current;
    s_current = fiber;
    swapcontext(&from->context, &fiber->context);
}

uint64_t psx_fiber_stack_size(const PsxFiber* fiber) { return fiber && fiber->stack ? fiber->stack_bytes : 0; }

}  // extern "C"
