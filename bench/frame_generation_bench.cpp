// Cost of one generated frame on the OpenGL renderer (Mesa's llvmpipe here) at
// 1x and 4x, re-drawn and reprojected: the boot ROM demo's camera pan is drawn
// double-buffered, each triangle with the geometry source its projection
// gives, and handed to the frame-generation stage as a 59.94 Hz guest on a
// 144 Hz display, with generation forced; its ticks are run at their due
// times. Every generated frame after the first of a guest frame comes from
// a tick of its own, timed until the renderer has drawn it ("gen_ms"),
// beside generated frames per wall second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "runtime/bus/io_regs.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/opengl/thread/render_thread.h"

extern "C" {
#include "bios/demo_scene.h"
#include "bios/hw.h"
}

namespace {

// Hands the stage a command as the render thread's capture sees it.
void capture(int16_t opcode, const void* payload, uint32_t bytes)
{
    const RenderCommand h{16 + bytes, opcode, 0, bytes, 1};
    fg_stage_capture(&h, payload);
}

// The pan's frame f: the background, then each triangle drawn and captured
// after the geometry source of its three vertices.
void draw_demo(u32 f)
{
    const int by = BUFFER_Y(f);
    const uint32_t words[] = {GP0_DRAW_MODE(1u << 10), GP0_DRAW_TOP_LEFT(0, by),
                              GP0_DRAW_BOTTOM_RIGHT(SCREEN_W - 1, by + SCREEN_H - 1), GP0_DRAW_OFFSET(0, by), 0,
                              GP0_FILL | BACKGROUND_RGB, XY(0, by), XY(SCREEN_W, SCREEN_H)};
    for (uint32_t w : words) psx_write_word(io::GPU_GP0, w);
    const int32_t fill[5] = {0, by, SCREEN_W, SCREEN_H, 0};
    capture(7, fill, sizeof fill);
    const float cam = float(PAN_CAM_X(int(f)));
    for (int i = 0; i < PAN_TRIS; ++i) {
        struct {
            uint32_t ids[3];
            float screen[6], pos[9], dist[3];
        } src{};
        int32_t tri[7];
        for (int k = 0; k < 3; ++k) {
            const float x = float(PAN_X(i, k)) - cam, y = float(PAN_Y(i, k)), z = float(PAN_Z(i));
            src.ids[k] = uint32_t(3 * i + k + 1);
            src.pos[3 * k] = x, src.pos[3 * k + 1] = y, src.pos[3 * k + 2] = z;
            src.dist[k] = PAN_H;
            tri[2 * k] = int32_t(std::lround(SCREEN_W / 2 + PAN_H * x / z));
            tri[2 * k + 1] = int32_t(std::lround(SCREEN_H / 2 + PAN_H * y / z)) + by;
            src.screen[2 * k] = float(tri[2 * k]), src.screen[2 * k + 1] = float(tri[2 * k + 1]);
        }
        const uint32_t rgb = PAN_RGB(i);
        tri[6] = int32_t((rgb & 0xFF) >> 3 | ((rgb >> 8) & 0xFF) >> 3 << 5 | ((rgb >> 16) & 0xFF) >> 3 << 10);
        for (uint32_t w : {GP0_TRIANGLE_FLAT | rgb, XY(tri[0], tri[1] - by), XY(tri[2], tri[3] - by),
                           XY(tri[4], tri[5] - by)})
            psx_write_word(io::GPU_GP0, w);
        capture(38, &src, sizeof src);
        capture(9, tri, sizeof tri);
    }
}

bool present_to_stage(int32_t y)
{
    RthPresentHeader head{};
    const int32_t args[6] = {0, y, SCREEN_W, SCREEN_H, 0, 1};
    std::memcpy(head.args, args, sizeof args);
    head.count = 6;
    return fg_stage_present(RTH_PRESENT_VRAM, &head, sizeof head, false);
}

void BM_GeneratedFrame(benchmark::State& state)
{
    const int32_t scale = int32_t(state.range(0)), method = int32_t(state.range(1));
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
    gl_renderer_set_frame_generation_method(method);
    gl_renderer_set_frame_generation(1);
    fg_stage_set_forced(1);
    gl_renderer_frame_gen_configure(144, 59.94);
    uint64_t g0 = 0;
    u32 f = 0;
    double tick_s = 0, gen_s = 0;
    uint64_t timed = 0;
    auto generated = [] {
        uint64_t g = 0;
        gl_renderer_frame_gen_counts(&g, nullptr);
        return g;
    };
    auto guest_frame = [&] {
        draw_demo(f);
        const auto t0 = std::chrono::steady_clock::now();
        if (present_to_stage(BUFFER_Y(f))) {
            // The first frame is generated inside the present step, with the
            // fit; each later one by a tick of its own, which is timed alone
            // until the renderer has finished drawing it.
            uint64_t due = fg_tick(nullptr, 0);
            while (due) {
                const uint64_t before = generated();
                const auto g_start = std::chrono::steady_clock::now();
                const uint64_t next = fg_tick(nullptr, due);
                gl.Finish();
                if (generated() > before) {
                    gen_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
                    ++timed;
                }
                due = next;
            }
        }
        tick_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ++f;
    };
    for (int i = 0; i < 3; ++i) guest_frame();
    tick_s = gen_s = 0;
    timed = 0;
    g0 = generated();
    for (auto _ : state) guest_frame();
    const uint64_t g = generated();
    // Wall time of one generated frame, drawn and finished by the renderer.
    state.counters["gen_ms"] = timed ? gen_s * 1e3 / double(timed) : 0.0;
    // Wall time of the present step and its ticks per generated frame (the held real frame included).
    state.counters["wall_ms_per_generated"] = g > g0 ? tick_s * 1e3 / double(g - g0) : 0.0;
    state.counters["generated/s"] = benchmark::Counter(double(g - g0), benchmark::Counter::kIsRate);
    gl_renderer_set_frame_generation(0);
    gl_renderer_set_frame_generation_method(0);
    gl_renderer_shutdown();
    gr_set_scale(1);
    gr_set_backend(0);
}

}  // namespace

// Method 0 re-draws the frame's primitives, method 1 reprojects its picture.
BENCHMARK(BM_GeneratedFrame)
    ->ArgNames({"scale", "reproject"})
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
