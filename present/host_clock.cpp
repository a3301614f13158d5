#include "present/host_clock.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "setup/file_digest.h"

namespace {

void sleep_for(timespec req)
{
    timespec rem{};
    while (nanosleep(&req, &rem) != 0) {
        if (errno != EINTR) return;
        req = rem;
    }
}

}  // namespace

extern "C" {

uint64_t psx_host_mono_ms(void)
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return uint64_t(time(nullptr)) * 1000u;
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void psx_host_sleep_micros(uint32_t us)
{
    if (us == 0) return;
    sleep_for(timespec{time_t(us / 1000000u), long(us % 1000000u) * 1000L});
}

void psx_host_sleep_ms(uint32_t ms)
{
    if (ms == 0) return;
    if (ms > 1000000u) ms = 1000000u;
    sleep_for(timespec{time_t(ms / 1000u), long(ms % 1000u) * 1000000L});
}

int psx_game_mode_detect(const PsxGameModeEnv* env, const char** out_source)
{
    const char* source = "desktop";
    int answer = 0;
    if (!env) {
        source = "no environment";
    } else if (env->cli >= 0) {
        answer = env->cli != 0;
        source = answer ? "--game-mode" : "--no-game-mode";
    } else if (env->psx_game_mode && *env->psx_game_mode) {
        answer = std::strcmp(env->psx_game_mode, "0") != 0;
        source = "PSX_GAME_MODE";
    } else if ((env->xdg_current_desktop && std::strstr(env->xdg_current_desktop, "gamescope")) ||
               (env->gamescope_wayland_display && *env->gamescope_wayland_display)) {
        answer = 1;
        source = "gamescope session";
    } else if (env->steam_gamepad_ui && std::strcmp(env->steam_gamepad_ui, "1") == 0) {
        answer = 1;
        source = "Steam gamepad session";
    }
    if (out_source) *out_source = source;
    return answer;
}

uint64_t psx_host_wait_until(uint64_t target, uint64_t freq, uint64_t max_ticks)
{
    if (target == 0 || freq == 0 || max_ticks == 0) return 0;
    const uint64_t start = platform::performance_counter();
    if (start >= target) return 0;
    const uint64_t end = target - start > max_ticks ? start + max_ticks : target;
    uint64_t now = start;
    while (now < end) {
        psx_host_sleep_micros(psx_host_deadline_sleep_us(now, end, freq, max_ticks));
        now = platform::performance_counter();
    }
    return now - start;
}

}  // extern "C"
