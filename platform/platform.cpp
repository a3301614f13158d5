#include "platform/platform.h"

#include <SDL.h>
#include <time.h>

namespace platform {

uint64_t performance_counter()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t performance_frequency() { return 1000000000ull; }

uint64_t ticks_ms() { return SDL_GetTicks64(); }

void thread_set_interactive_priority() {}

}  // namespace platform
