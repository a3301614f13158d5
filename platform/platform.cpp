/*
 * Supplies clocks, the program's folder and thread naming from POSIX and SDL calls.
 */
#include "platform/platform.h"

#include <SDL.h>
#include <pthread.h>
#include <time.h>

namespace platform {

uint64_t performance_counter()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole nanoseconds, matching the frequency below: 2 s and 5 ns give 2000000005.
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t performance_frequency() { return 1000000000ull; }

uint64_t ticks_ms() { return SDL_GetTicks64(); }

void thread_set_interactive_priority() {}

std::string base_path()
{
    char* path = SDL_GetBasePath();
    if (!path) return std::string();
    std::string out(path);
    SDL_free(path);
    return out;
}

void thread_set_name(const char* name)
{
    // Linux rejects names longer than 15 characters plus the terminator, so they are cut here;
    // null gives an empty name.
    char shortened[16] = {};
    for (size_t i = 0; i < 15 && name && name[i]; ++i) shortened[i] = name[i];
    pthread_setname_np(pthread_self(), shortened);
}

}  // namespace platform
