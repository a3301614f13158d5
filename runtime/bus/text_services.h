#pragma once
// What guest execution needs of the translation overlay: one function-entry
// hook that compiled code's entry trace and the interpreter's calls run with
// the entered function's address. The overlay sets it while it captures or
// applies a translation and clears it otherwise, so a call costs one test.
#include <cstdint>

struct CPUState;

extern "C" {

typedef void (*TextDispatchHook)(CPUState* cpu, uint32_t func_addr);
extern TextDispatchHook g_text_dispatch_hook;

}  // extern "C"
