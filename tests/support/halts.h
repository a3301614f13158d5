#pragma once
// Test helper: runs runtime code the way the host does, so a halt inside it
// ends the process with the halt's status (for death tests).
#include <cstdlib>

#include "runtime/bus/halt.h"

template <typename Fn>
void run_as_host(Fn fn)
{
    psx_halt_clear();
    const int status = psx_run_catching_halts([](void* f) { (*static_cast<Fn*>(f))(); }, &fn);
    if (status) std::exit(status);
}
