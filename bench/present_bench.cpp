#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_video.h"
#include "present/pacing.h"
#include "present/present_dispatch.h"
#include "present/software_present.h"
#include "present/vblank.h"
#include "present/video_state.h"
#include "runtime/gpu/gpu.h"

// Pacing error of an empty guest: 600 host frames through the full per-VBlank
// path, each measured from its pacer deadline to the frame's return.
static void BM_PacedEmptyGuestFrames(benchmark::State& state)
{
    if (!std::getenv("DISPLAY")) setenv("SDL_VIDEODRIVER", "offscreen", 0);
    std::string err;
    sdl_window = platform::window_create("pacing bench", 640, 480, true, &err);
    if (!sdl_window) {
        state.SkipWithError(err.c_str());
        return;
    }
    g_headless = false;
    gpu_init();  // power-on: the display is off, as in an empty guest
    // Renderer creation and the one black frame of the blank display are start-up, not pacing.
    ensure_sw_sdl_present();
    sdl_vblank_present();
    const double freq = double(platform::performance_frequency());
    std::vector<double> miss_us;
    for (auto _ : state) {
        present_session_reset();
        miss_us.clear();
        for (int i = 0; i < 600; ++i) {
            uint64_t deadline = s_frame_pacer.next_deadline;
            sdl_vblank_present();
            uint64_t now = platform::performance_counter();
            if (deadline != 0)
                miss_us.push_back(now > deadline ? double(now - deadline) * 1e6 / freq : 0.0);
        }
    }
    std::sort(miss_us.begin(), miss_us.end());
    if (!miss_us.empty()) {
        state.counters["miss_median_us"] = miss_us[miss_us.size() / 2];
        state.counters["miss_p99_us"] = miss_us[99 * (miss_us.size() - 1) / 100];
        state.counters["late_over_1ms"] =
            double(std::count_if(miss_us.begin(), miss_us.end(), [](double m) { return m > 1000.0; }));
        state.counters["pacer_hz"] = g_frame_period_ms > 0 ? 1000.0 / g_frame_period_ms : 0.0;
    }
    sw_present_release();
    platform::window_destroy(sdl_window);
    sdl_window = nullptr;
    platform::video_quit();
}
BENCHMARK(BM_PacedEmptyGuestFrames)->Iterations(1)->Unit(benchmark::kMillisecond);
