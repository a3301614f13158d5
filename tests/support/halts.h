#pragma once
// Test helper: runs runtime code the way the host does, so a halt inside it
// ends the process with the halt's status (for death tests).
#include <cstdio>
#include <cstdlib>

#include "runtime/bus/halt.h"

template <typename Fn>
void run_as_host(Fn fn)
{
    psx_halt_clear();
    const int status = psx_run_catching_halts([](void* f) { (*static_cast<Fn*>(f))(); }, &fn);
    // As the host ends after a halt: the frames the long jump skipped are abandoned.
    if (status) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
}
