// Loading acceleration on the demo disc: the drive reads the whole disc from
// its first data sector in a paced window (SDL's off-screen video driver), once
// with a mod's uncapped load acceleration and once without. Prints the wall
// seconds of the load and the speed-up of acceleration on over off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "host/session.h"
#include "host/session_shutdown.h"
#include "host/session_start.h"
#include "platform/platform_video.h"
#include "present/fast_loading.h"
#include "present/frame_loading.h"
#include "present/mod_hooks.h"
#include "present/pacing.h"
#include "present/run_mode.h"
#include "present/software_present.h"
#include "present/vblank.h"
#include "present/video_state.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/machine/machine.h"
#include "runtime/native/fntrace.h"

namespace {

constexpr uint32_t CD_INDEX = 0x1F801800, CD_COMMAND = 0x1F801801, CD_PARAMETER = 0x1F801802,
                   CD_IRQ_FLAGS = 0x1F801803;
constexpr uint8_t CMD_SETLOC = 0x02, CMD_READN = 0x06;
constexpr int kLoadFrames = 170;         // the demo disc's 220 sectors at single speed, less the seek
constexpr int kCyclesPerFrame = 564480;  // 33.8688 MHz / 60

void command(uint8_t cmd)
{
    cdrom_write(CD_INDEX, 1);
    cdrom_write(CD_IRQ_FLAGS, 0x1F);
    cdrom_write(CD_INDEX, 0);
    cdrom_write(CD_COMMAND, cmd);
}

// One emulated frame of the drive reading, then the host's VBlank.
void frame()
{
    for (int i = 0; i < 56; ++i) {
        cdrom_advance(kCyclesPerFrame / 56);
        cdrom_write(CD_INDEX, 1);
        cdrom_write(CD_IRQ_FLAGS, 0x1F);
    }
    sdl_vblank_present_body();
}

// Wall seconds of one disc load of kLoadFrames frames.
double load_seconds(bool accelerated)
{
    const std::string disc = std::string(DEMO_DIR) + "/demo.cue";
    machine_devices_init(disc.c_str());
    host::GameDescriptionValues game;
    host::Session session;
    session.game = &game;
    g_headless = 0;
    host::begin_game_session(session, false);
    // What a load-acceleration mod asks for while its plugin activates.
    if (accelerated) psx_mod_set_load_acceleration(0, 6);
    mod_hooks_apply_load_acceleration();
    g_host_frame_hooks.loading_and_audio = frame_loading_and_audio;
    g_host_frame_hooks.drop_present = frame_drop_present;
    fntrace_restore_game_started(1);
    g_frame_period_ms = kNtscFramePeriodMs;
    s_frame_pacer = FramePacer{};

    // From the first data sector, 00:02:00.
    cdrom_write(CD_INDEX, 0);
    for (uint8_t bcd : {0x00, 0x02, 0x00}) cdrom_write(CD_PARAMETER, bcd);
    command(CMD_SETLOC);
    for (int i = 0; i < 100; ++i) cdrom_advance(10000);
    command(CMD_READN);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kLoadFrames; ++i) frame();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fntrace_restore_game_started(0);
    shutdown_runtime();
    return seconds;
}

void BM_DemoDiscLoad(benchmark::State& state)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    std::string error;
    if (!platform::video_init(&error)) {
        state.SkipWithError(("no video: " + error).c_str());
        return;
    }
    sdl_window = platform::window_create("load bench", 640, 480, true, &error);
    if (!sdl_window) {
        state.SkipWithError(("no window: " + error).c_str());
        return;
    }
    double off = 0, on = 0;
    for (auto _ : state) {
        off += load_seconds(false);
        on += load_seconds(true);
    }
    const double n = double(state.iterations());
    state.counters["off_s"] = off / n;
    state.counters["on_s"] = on / n;
    state.counters["speedup"] = on > 0 ? off / on : 0.0;
    sw_present_release();
    platform::window_destroy(sdl_window);
    sdl_window = nullptr;
    platform::video_quit();
}
BENCHMARK(BM_DemoDiscLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
