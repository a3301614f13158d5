// The boot ROM demo's GP0 stream replayed frame after frame: frames per second
// through the OpenGL renderer on an off-screen context (Mesa's software
// rasteriser here) and the Vulkan renderer on an off-screen device (lavapipe)
// at 1x and 4x, beside the software renderer. A hardware frame ends with VRAM
// read back, as for a picture taken on the CPU. Rates are per wall second: the
// drivers' own threads do most of the work.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/platform_video.h"
#include "tests/present/test_display.h"

#include "runtime/bus/io_regs.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/vulkan/vk_renderer.h"

extern "C" {
#include "bios/demo_scene.h"
#include "bios/hw.h"
}

namespace {

void gp0(std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) psx_write_word(io::GPU_GP0, w);
}

// One frame of the demo, in the order its ordering table is walked.
void demo_frame(u32 f)
{
    const int by = BUFFER_Y(f);
    gp0({GP0_DRAW_MODE(1u << 10), GP0_DRAW_TOP_LEFT(0, by), GP0_DRAW_BOTTOM_RIGHT(SCREEN_W - 1, by + SCREEN_H - 1),
         GP0_DRAW_OFFSET(0, by), 0});
    gp0({GP0_FILL | BACKGROUND_RGB, XY(0, by), XY(SCREEN_W, SCREEN_H)});
    for (int i = BAR_COUNT - 1; i >= 0; --i) {
        const int h = BAR_H(i, int(f));
        gp0({GP0_RECT_FLAT | BAR_RGB(i), XY(BAR_X(i), BAR_BOTTOM - h), XY(BAR_W, h)});
    }
    gp0({GP0_RECT_FLAT | SQUARE_RGB, XY(SQUARE_X(f), SQUARE_Y(f)), XY(SQUARE_SIZE, SQUARE_SIZE)});
    const int dx = TRI_DX(int(f));
    gp0({GP0_TRIANGLE_FLAT | TRI_RGB, XY(160 + dx, 30), XY(120 + dx, 110), XY(200 + dx, 110)});
    for (int i = MARK_BITS - 1; i >= 0; --i) {
        const u32 bit = (f >> (MARK_BITS - 1 - i)) & 1u;
        gp0({GP0_RECT_FLAT | (bit ? MARK_ONE_RGB : MARK_ZERO_RGB), XY(i * MARK_CELL, 0), XY(MARK_CELL, MARK_CELL)});
    }
}

// Arguments: renderer (0 software, 1 OpenGL, 2 Vulkan) and internal scale.
void BM_DemoStream(benchmark::State& state)
{
    const int32_t renderer = int32_t(state.range(0)), scale = int32_t(state.range(1));
    gpu_services_reset_defaults();
    gl_renderer_install();
    vk_renderer_install();
    gr_set_backend(renderer);
    gr_set_scale(scale);
    gpu_init();
    if (renderer == 1 && !gl_renderer_init_context(nullptr)) {
        state.SkipWithError("no OpenGL context");
        gr_set_backend(0);
        return;
    }
    if (renderer == 2 && !vk_renderer_init_context(nullptr)) {
        state.SkipWithError("no Vulkan device");
        gr_set_backend(0);
        return;
    }
    u32 f = 0;
    for (auto _ : state) {
        demo_frame(f++);
        if (renderer == 1) gl_renderer_sync_cpu();
        if (renderer == 2) vk_renderer_sync_cpu();
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    gl_renderer_shutdown();
    vk_renderer_shutdown();
    gr_set_scale(1);
    gr_set_backend(0);
}

// The OpenGL renderer at the given scale in a window on a private X server
// (llvmpipe, vsync off); body runs the measured loop, then the renderer and
// the window are taken down. Skipped with its reason when any of it is missing.
template <typename Body>
void on_gl_window(benchmark::State& state, int32_t scale, Body body)
{
    TestDisplay display;
    if (!display.real_x_server()) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    std::string err;
    platform::Window* window = platform::window_create("bench", 640, 480, false, &err, true);
    if (!window) {
        state.SkipWithError(err.c_str());
        return;
    }
    gpu_services_reset_defaults();
    gl_renderer_install();
    gr_set_backend(1);
    gr_set_scale(scale);
    gpu_init();
    if (!gl_renderer_init_context(window)) {
        state.SkipWithError("no OpenGL context");
    } else {
        gl_renderer_set_swap_interval(0);
        body();
        gl_renderer_sync_cpu();
        gl_renderer_shutdown();
    }
    gr_set_scale(1);
    gr_set_backend(0);
    platform::window_destroy(window);
    platform::video_quit();
}

// The demo stream through the OpenGL renderer at 4x with bloom off (0) or on
// (1): with bloom on every batch also keeps the bloom source in the stencil
// (mark and clear passes), and each frame's present runs the bloom chain over
// a 640 x 480 window. Milliseconds per frame beside the rate.
void BM_DemoBloom(benchmark::State& state)
{
    const float bloom = float(state.range(0));
    on_gl_window(state, 4, [&] {
        gl_renderer_set_bloom(bloom);
        u32 f = 0;
        for (auto _ : state) {
            demo_frame(f);
            gl_renderer_present_vram(0, BUFFER_Y(f), SCREEN_W, SCREEN_H, 0, 1);
            ++f;
        }
        state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
        state.counters["ms/frame"] =
            benchmark::Counter(double(state.iterations()) * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    });
    gl_renderer_set_bloom(0.0f);
}

// The demo presented into a window on a private X server (llvmpipe, vsync
// off), render thread off (0) or on (1): frames per second the emulation
// thread gets through, with at most two frames in flight; the render thread's
// backlog is drained before the clock stops.
void BM_DemoPresentRenderThread(benchmark::State& state)
{
    const bool threaded = state.range(0) != 0;
    on_gl_window(state, int32_t(state.range(1)), [&] {
        if (threaded && !gl_renderer_render_thread_start(2)) state.SkipWithError("render thread refused");
        u32 f = 0;
        for (auto _ : state) {
            demo_frame(f);
            gl_renderer_present_vram(0, BUFFER_Y(f), SCREEN_W, SCREEN_H, 0, 1);
            gl_renderer_render_thread_frame_boundary();
            ++f;
        }
        state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    });
}

}  // namespace

BENCHMARK(BM_DemoPresentRenderThread)
    ->ArgNames({"render_thread", "scale"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 4})
    ->Args({1, 4})
    ->UseRealTime();
BENCHMARK(BM_DemoBloom)->ArgNames({"bloom"})->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_DemoStream)->ArgNames({"renderer", "scale"})->Args({0, 1})->Args({0, 4})->Args({1, 1})->Args({1, 4})->Args({2, 1})->Args({2, 4})->UseRealTime();
