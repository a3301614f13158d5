// Cost of one generated frame on the OpenGL renderer (Mesa's llvmpipe here) at
// 1x and 4x: the boot ROM demo's frames are drawn double-buffered and handed to
// the frame-generation stage as a 59.94 Hz guest on a 144 Hz display, with
// generation forced; its ticks are run at their due times. The stage's own
// measurement of a generated frame is reported ("gen_ms"), beside generated
// frames per wall second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "runtime/bus/io_regs.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/opengl/thread/render_thread.h"

extern "C" {
#include "bios/demo_scene.h"
#include "bios/hw.h"
}

namespace {

void draw_demo(u32 f)
{
    const int by = BUFFER_Y(f);
    const uint32_t words[] = {GP0_DRAW_MODE(1u << 10), GP0_DRAW_TOP_LEFT(0, by),
                              GP0_DRAW_BOTTOM_RIGHT(SCREEN_W - 1, by + SCREEN_H - 1), GP0_DRAW_OFFSET(0, by), 0,
                              GP0_FILL | BACKGROUND_RGB, XY(0, by), XY(SCREEN_W, SCREEN_H),
                              GP0_RECT_FLAT | SQUARE_RGB, XY(SQUARE_X(f), SQUARE_Y(f)), XY(SQUARE_SIZE, SQUARE_SIZE)};
    for (uint32_t w : words) psx_write_word(io::GPU_GP0, w);
}

bool present_to_stage(int32_t y)
{
    RthPresentHeader head{};
    const int32_t args[6] = {0, y, SCREEN_W, SCREEN_H, 0, 1};
    std::memcpy(head.args, args, sizeof args);
    head.count = 6;
    return fg_stage_present(RTH_PRESENT_VRAM, &head, sizeof head, false);
}

void note_fill(int32_t y)
{
    const int32_t fill[5] = {0, y, SCREEN_W, SCREEN_H, 0};
    RenderCommand h{32, 7, 0, sizeof fill, 1};
    fg_stage_capture(&h, fill);
}

void BM_GeneratedFrame(benchmark::State& state)
{
    const int32_t scale = int32_t(state.range(0));
    gpu_services_reset_defaults();
    gl_renderer_install();
    gr_set_backend(1);
    gr_set_scale(scale);
    gpu_init();
    if (!gl_renderer_init_context(nullptr)) {
        state.SkipWithError("no OpenGL context");
        gr_set_backend(0);
        return;
    }
    gl_renderer_set_frame_generation(1);
    fg_stage_set_forced(1);
    gl_renderer_frame_gen_configure(144, 59.94);
    uint64_t sum0 = 0, n0 = 0, g0 = 0;
    u32 f = 0;
    double tick_s = 0;
    auto guest_frame = [&] {
        draw_demo(f);
        note_fill(BUFFER_Y(f));
        const auto t0 = std::chrono::steady_clock::now();
        if (present_to_stage(BUFFER_Y(f)))
            for (uint64_t due = fg_stage_tick(nullptr, 0); due; due = fg_stage_tick(nullptr, due)) {
            }
        tick_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++f;
    };
    for (int i = 0; i < 3; ++i) guest_frame();
    tick_s = 0;
    gl_renderer_frame_gen_costs(&sum0, &n0);
    gl_renderer_frame_gen_counts(&g0, nullptr);
    for (auto _ : state) guest_frame();
    uint64_t sum = 0, n = 0, g = 0;
    gl_renderer_frame_gen_costs(&sum, &n);
    gl_renderer_frame_gen_counts(&g, nullptr);
    state.counters["gen_ms"] = n > n0 ? double(sum - sum0) / double(n - n0) * 1e-6 : 0.0;
    // Wall time of the present step and its ticks per generated frame (the held real frame included).
    state.counters["wall_ms_per_generated"] = g > g0 ? tick_s * 1e3 / double(g - g0) : 0.0;
    state.counters["generated/s"] = benchmark::Counter(double(g - g0), benchmark::Counter::kIsRate);
    gl_renderer_set_frame_generation(0);
    gl_renderer_shutdown();
    gr_set_scale(1);
    gr_set_backend(0);
}

}  // namespace

BENCHMARK(BM_GeneratedFrame)->ArgName("scale")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
