// The GPU's diagnostic records: the upload and read-back histories and the
// shaded-quad capture, driven through the GP0 port.
#include "gpu_test_util.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/gpu/gpu_diagnostics.h"

namespace {

class GpuDiagnostics : public GpuTest {};

TEST_F(GpuDiagnostics, UploadHistoryKeepsTheFirst128WithTheirWords)
{
    CPUState cpu{};
    for (int r = 0; r < 32; ++r) cpu.gpr[r] = 0x100u + uint32_t(r);  // each register tells its number
    debug_cpu_ptr = &cpu;
    gp0({0xA0000000, xy(3, 4), xy(2, 2), 0x11112222, 0x33334444});
    debug_cpu_ptr = nullptr;
    uint32_t func, sp, ra, s1, s2, a0, a1, frame;
    uint8_t stack[40];
    ASSERT_EQ(gpu_get_a0_extra(0, &func, &sp, &ra, &s1, stack), 1);
    ASSERT_EQ(gpu_get_a0_src(0, &s2, &a0, &a1, &frame), 1);
    EXPECT_EQ(std::vector<uint32_t>({sp, ra, s1, s2, a0, a1}),
              std::vector<uint32_t>({0x100 + 29, 0x100 + 31, 0x100 + 17, 0x100 + 18, 0x100 + 4, 0x100 + 5}));
    int32_t x, y, w, h, d0, d1, words;
    ASSERT_EQ(gpu_get_a0_history(0, &x, &y, &w, &h, &d0, &d1, &words), 1);
    EXPECT_EQ(std::vector<int32_t>({x, y, w, h, d0, d1, words}),
              std::vector<int32_t>({3, 4, 2, 2, 0x11112222, 0x33334444, 2}));
    for (int i = 1; i < 129; ++i) gp0({0xA0000000, xy(i, 0), xy(2, 1), 0});
    EXPECT_EQ(gpu_get_a0_count(), 128);
    ASSERT_EQ(gpu_get_a0_history(127, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(x, 127);
    EXPECT_EQ(gpu_get_a0_history(128, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(gpu_get_a0_history(-1, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    s2 = 1;
    ASSERT_EQ(gpu_get_a0_src(1, &s2, nullptr, nullptr, &frame), 1);
    EXPECT_EQ(s2, 0u);  // no CPU context registered with the debug server
}

TEST_F(GpuDiagnostics, ReadBackRingKeepsTheLast256OldestFirst)
{
    set_px(44, 0, 0x1234);
    set_px(45, 0, 0x5678);
    for (int i = 0; i < 300; ++i) {
        gp0({0xC0000000, xy(i, 0), xy(2, 1)});
        gpuread();
    }
    EXPECT_EQ(gpu_get_c0_total(), 300u);
    EXPECT_EQ(gpu_get_c0_count(), 256);
    uint32_t x = 0;
    int32_t d0 = 0, words = 0;
    ASSERT_EQ(gpu_get_c0_history(0, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &d0, nullptr,
                                 &words),
              1);
    EXPECT_EQ(x, 44u);  // the 45th read
    EXPECT_EQ(d0, 0x56781234);  // the word GPUREAD returned
    EXPECT_EQ(words, 1);
    EXPECT_EQ(gpu_get_c0_history(256, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr),
              0);
}

TEST_F(GpuDiagnostics, ShadedQuadCaptureHoldsQuadsDrawnWhileArmed)
{
    GpuShadedQuadCapture* buf = nullptr;
    gpu_arm_shaded_quad_capture();
    EXPECT_EQ(gpu_get_shaded_quad_capture(&buf), 0);
    EXPECT_NE(buf, nullptr);

    gpu_arm_shaded_quad_capture();
    gp0({0xE5000000 | (5u << 11) | 10u});  // draw offset (10, 5)
    gp0({0x380000FF, xy(0, 0), 0x0000FF00, xy(8, 0), 0x00FF0000, xy(0, 8), 0x00FFFFFF, xy(8, 8)});
    gp0({0x3000FF00, xy(0, 0), 0xFF, xy(8, 0), 0xFF, xy(0, 8)});  // a triangle: not captured
    gp0({0x280000FF, xy(0, 0), xy(8, 0), xy(0, 8), xy(8, 8)});    // a flat quad: not captured
    ASSERT_EQ(gpu_get_shaded_quad_capture(&buf), 1);
    EXPECT_EQ(buf[0].x[1], 18);
    EXPECT_EQ(buf[0].y[3], 13);
    EXPECT_EQ(buf[0].colour[2], 0x00FF0000u);
    gp0({0x380000FF, xy(0, 0), 0xFF00, xy(8, 0), 0xFF, xy(0, 8), 0xFF, xy(8, 8)});
    EXPECT_EQ(gpu_get_shaded_quad_capture(&buf), 1);  // disarmed by the read
}

TEST_F(GpuDiagnostics, CountersSortCommandsAndCountWords)
{
    gp0({0x00000000, 0xE1000000, 0x02000000, xy(0, 0), xy(16, 1), 0x300000FF, xy(0, 0), 0xFF, xy(4, 0), 0xFF,
         xy(0, 4)});
    uint64_t nops, fills, draws, envs, copies;
    gpu_get_gp0_stats(&nops, &fills, &draws, &envs, &copies);
    EXPECT_EQ(std::vector<uint64_t>({nops, fills, draws, envs, copies}), std::vector<uint64_t>({1, 1, 1, 3, 0}));  // with the draw area the set-up sent
    EXPECT_EQ(gpu_get_gp0_count(), 13u);
    EXPECT_EQ(gpu_get_opcode_count(0x30), 1u);
    EXPECT_EQ(gpu_get_opcode_count(300), 0u);
    EXPECT_EQ(gpu_gp0_ring_max_words(), 12u);
}

}  // namespace
