// The GPU's diagnostic records: the upload and read-back histories and the
// shaded-quad capture, driven through the GP0 port.
#include <cstring>
#include <random>
#include <vector>

#include "gpu_test_util.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/gpu/gpu_diagnostics.h"

namespace {

// Checks what the GPU code remembers about the commands it is sent: transfers with the guest
// context of that moment, captured quads and command counters. A test sets the global CPU pointer,
// function address or frame count where it matters, sends words through gp0, takes transfer data
// with gpuread, and then asks the getters for entries by index. Uploads keep the earliest entries
// and read-backs the latest, so an index means something different in each. A transfer needs all
// its words before the next command, or that command would be taken as data; the tests that leave
// one open end it with a reset or replace the state.
class GpuDiagnostics : public GpuTest {};

TEST_F(GpuDiagnostics, UploadHistoryKeepsTheFirst128WithTheirWords)
{
    CPUState cpu{};
    for (int r = 0; r < 32; ++r) cpu.gpr[r] = 0x100u + uint32_t(r);  // each register tells its number
    // Entries take their registers through this global pointer, so it is set just for the one
    // upload and cleared before the later ones, which must record zeros.
    debug_cpu_ptr = &cpu;
    // A 2x2 upload is four pixels, two to a word, so the transfer ends after exactly these two
    // data words.
    gp0({0xA0000000, xy(3, 4), xy(2, 2), 0x11112222, 0x33334444});
    debug_cpu_ptr = nullptr;
    uint32_t func, sp, ra, s1, s2, a0, a1, frame;
    uint8_t stack[40];
    ASSERT_EQ(gpu_get_a0_extra(0, &func, &sp, &ra, &s1, stack), 1);
    ASSERT_EQ(gpu_get_a0_src(0, &s2, &a0, &a1, &frame), 1);
    // Register 29 is sp, 31 is ra, 17 and 18 are s1 and s2, and 4 and 5 are a0 and a1.
    EXPECT_EQ(std::vector<uint32_t>({sp, ra, s1, s2, a0, a1}),
              std::vector<uint32_t>({0x100 + 29, 0x100 + 31, 0x100 + 17, 0x100 + 18, 0x100 + 4, 0x100 + 5}));
    int32_t x, y, w, h, d0, d1, words;
    ASSERT_EQ(gpu_get_a0_history(0, &x, &y, &w, &h, &d0, &d1, &words), 1);
    EXPECT_EQ(std::vector<int32_t>({x, y, w, h, d0, d1, words}),
              std::vector<int32_t>({3, 4, 2, 2, 0x11112222, 0x33334444, 2}));
    // With entry 0 taken above, i = 1 to 127 fill the remaining entries and i = 128 finds the
    // history full, so entry 127 must still hold x = 127.
    for (int i = 1; i < 129; ++i) gp0({0xA0000000, xy(i, 0), xy(2, 1), 0});
    EXPECT_EQ(gpu_get_a0_count(), 128);
    ASSERT_EQ(gpu_get_a0_history(127, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(x, 127);
    EXPECT_EQ(gpu_get_a0_history(128, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(gpu_get_a0_history(-1, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // A nonzero start value shows that the getter really writes the 0 expected below.
    s2 = 1;
    ASSERT_EQ(gpu_get_a0_src(1, &s2, nullptr, nullptr, &frame), 1);
    EXPECT_EQ(s2, 0u);  // no CPU context registered with the debug server
}

TEST_F(GpuDiagnostics, ReadBackRingKeepsTheLast256OldestFirst)
{
    set_px(44, 0, 0x1234);
    set_px(45, 0, 0x5678);
    // 300 reads into 256 entries push out the first 44 (x = 0 to 43), which leaves the read at x =
    // 44 as the oldest.
    for (int i = 0; i < 300; ++i) {
        gp0({0xC0000000, xy(i, 0), xy(2, 1)});
        // One word holds both pixels of a 2x1 read, so this single call ends the transfer and the
        // next command can start.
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
    // The left pixel is in the low half: 0x1234 from x = 44 and 0x5678 from x = 45.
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
    // The buffer pointer is handed out even when nothing was captured.
    EXPECT_EQ(gpu_get_shaded_quad_capture(&buf), 0);
    EXPECT_NE(buf, nullptr);

    // Arming again is needed because reading the capture, even an empty one, disarms it.
    gpu_arm_shaded_quad_capture();
    gp0({0xE5000000 | (5u << 11) | 10u});  // draw offset (10, 5)
    gp0({0x380000FF, xy(0, 0), 0x0000FF00, xy(8, 0), 0x00FF0000, xy(0, 8), 0x00FFFFFF, xy(8, 8)});
    gp0({0x3000FF00, xy(0, 0), 0xFF, xy(8, 0), 0xFF, xy(0, 8)});  // a triangle: not captured
    gp0({0x280000FF, xy(0, 0), xy(8, 0), xy(0, 8), xy(8, 8)});    // a flat quad: not captured
    ASSERT_EQ(gpu_get_shaded_quad_capture(&buf), 1);
    // Captured corners already include the draw offset: x = 0 and 8 become 10 and 18, y = 0 and 8
    // become 5 and 13.
    EXPECT_EQ(std::vector<int32_t>(buf[0].x, buf[0].x + 4), std::vector<int32_t>({10, 18, 10, 18}));
    EXPECT_EQ(std::vector<int32_t>(buf[0].y, buf[0].y + 4), std::vector<int32_t>({5, 5, 13, 13}));
    EXPECT_EQ(std::vector<uint32_t>(buf[0].colour, buf[0].colour + 4),
              std::vector<uint32_t>({0xFFu, 0xFF00u, 0xFF0000u, 0xFFFFFFu}));
    gp0({0x380000FF, xy(0, 0), 0xFF00, xy(8, 0), 0xFF, xy(0, 8), 0xFF, xy(8, 8)});
    EXPECT_EQ(gpu_get_shaded_quad_capture(&buf), 1);  // disarmed by the read
    gpu_arm_shaded_quad_capture();
    // 33 quads are one more than fits. The second corner's colour word carries an extra bit in its
    // top byte, which the check on colour[1] expects to be stripped.
    for (int i = 0; i < 33; ++i)
        gp0({0x380000FF, xy(i, 0), 0x01FF00FF, xy(8, 0), 0xFF, xy(0, 8), 0xFF, xy(8, 8)});
    // The count can be asked for without a pointer; the checks below go on using the buffer
    // address from the earlier call, so the buffer must stay in place between captures.
    ASSERT_EQ(gpu_get_shaded_quad_capture(nullptr), 32);  // the buffer holds 32
    // The last kept quad is i = 31, moved right by the draw offset of 10 that is still in force;
    // the quad with i = 32 is dropped.
    EXPECT_EQ(buf[31].x[0], 31 + 10);
    EXPECT_EQ(buf[31].colour[1], 0x00FF00FFu);  // the command bits are not kept
}

TEST_F(GpuDiagnostics, CountersSortCommandsAndCountWords)
{
    // One no-op word, one draw mode word, three words of fill and six of shaded triangle: 11
    // words, to which the set-up's two draw area words add up to the 13 expected below.
    gp0({0x00000000, 0xE1000000, 0x02000000, xy(0, 0), xy(16, 1), 0x300000FF, xy(0, 0), 0xFF, xy(4, 0), 0xFF,
         xy(0, 4)});
    uint64_t nops, fills, draws, envs, copies;
    gpu_get_gp0_stats(&nops, &fills, &draws, &envs, &copies);
    EXPECT_EQ(std::vector<uint64_t>({nops, fills, draws, envs, copies}), std::vector<uint64_t>({1, 1, 1, 3, 0}));  // with the draw area the set-up sent
    EXPECT_EQ(gpu_get_gp0_count(), 13u);
    EXPECT_EQ(gpu_get_opcode_count(0x30), 1u);
    EXPECT_EQ(gpu_get_opcode_count(300), 0u);
    // 256 is the first value past the 8-bit command byte, so it tests the bound itself, while 300
    // lies well beyond it.
    EXPECT_EQ(gpu_get_opcode_count(256), 0u);
    // Polylines count as draws under their own command byte.
    gp0({0x4A000000, xy(0, 0), xy(5, 5), xy(9, 0), 0x55555555, 0x5A000000, xy(0, 0), 0, xy(5, 5), 0x55555555});
    EXPECT_EQ(gpu_get_opcode_count(0x4A), 1u);
    EXPECT_EQ(gpu_get_opcode_count(0x5A), 1u);
    gpu_get_gp0_stats(&nops, &fills, &draws, &envs, &copies);
    // The triangle and the two polylines; each polyline is one draw however many segments it has.
    EXPECT_EQ(draws, 3u);
    // Every output is required: with any one missing nothing is written.
    for (int missing = 0; missing < 5; ++missing) {
        // The sevens show any write: one missing pointer must leave the other four values
        // untouched as well.
        uint64_t v[5] = {7, 7, 7, 7, 7};
        uint64_t* out[5] = {&v[0], &v[1], &v[2], &v[3], &v[4]};
        out[missing] = nullptr;
        gpu_get_gp0_stats(out[0], out[1], out[2], out[3], out[4]);
        EXPECT_EQ(std::vector<uint64_t>(v, v + 5), std::vector<uint64_t>(5, 7)) << missing;
    }
    // Twelve words is the length of a shaded, textured quad: a colour, a position and a texture
    // word for each of four corners.
    EXPECT_EQ(gpu_gp0_ring_max_words(), 12u);
}

// Each command kind at the edges of its opcode range.
TEST_F(GpuDiagnostics, CommandKindsEndAtTheirRangeEdges)
{
    // One complete command and the amount by which it should raise each counter. A row has to
    // carry all of its command's words, or the next row would be taken as its parameters; the 0xBF
    // upload of a single pixel therefore has one data word.
    struct Row {
        std::vector<uint32_t> words;
        std::vector<uint64_t> kinds;  // nops, fills, draws, environment, copies
    } rows[] = {
        {{0x01000000}, {1, 0, 0, 0, 0}},
        {{0x03000000}, {0, 0, 0, 0, 0}},
        {{0x200000FF, xy(0, 0), xy(4, 0), xy(0, 4)}, {0, 0, 1, 0, 0}},
        {{0x7F0000FF, xy(0, 0), 0}, {0, 0, 1, 0, 0}},
        {{0x80000000, xy(0, 0), xy(8, 0), xy(1, 1)}, {0, 0, 0, 0, 1}},
        {{0xBF000000, xy(0, 0), xy(1, 1), 0}, {0, 0, 0, 0, 1}},
        {{0xE0000000}, {0, 0, 0, 0, 0}},
        {{0xE1000000}, {0, 0, 0, 1, 0}},
        {{0xE6000000}, {0, 0, 0, 1, 0}},
        {{0xE7000000}, {0, 0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        // The counters run on from row to row, so only the difference around one command is
        // compared.
        uint64_t before[5], after[5];
        gpu_get_gp0_stats(&before[0], &before[1], &before[2], &before[3], &before[4]);
        for (uint32_t w : row.words) gp0({w});
        gpu_get_gp0_stats(&after[0], &after[1], &after[2], &after[3], &after[4]);
        std::vector<uint64_t> got(5);
        for (int i = 0; i < 5; ++i) got[i] = after[i] - before[i];
        EXPECT_EQ(got, row.kinds) << std::hex << (row.words[0] >> 24);
    }
}

}  // namespace

namespace {

// Random uploads and read-backs, issued with random guest contexts (registers,
// stack inside RAM, at its end and outside it, or no context), function
// addresses and frame counts, against a model of both histories.
TEST_F(GpuDiagnostics, HistoriesMatchAModelOfEveryCommand)
{
    ASSERT_NE(g_psx_ram, nullptr);
    ASSERT_GE(g_psx_ram_size, 0x200000u);
    std::mt19937 rng(41);
    auto rnd = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    // The stack pointers chosen below land in these two 4 KB ranges when they point into RAM. The
    // highest low one is 0xFC0, and its ten words end at 0xFE8, still inside the first range.
    for (uint32_t a = 0; a < 0x1000; a += 4) {  // words at both ends of RAM
        const uint32_t v = uint32_t(rng());
        std::memcpy(g_psx_ram + a, &v, 4);
        std::memcpy(g_psx_ram + g_psx_ram_size - 0x1000 + a, &v, 4);
    }
    auto ram_word = [](uint32_t phys) {
        uint32_t w;
        std::memcpy(&w, g_psx_ram + phys, 4);
        return w;
    };
    // The model of one upload. The registers are kept in the order sp, ra, s1, s2, a0, a1, the
    // same order in which the getters are read back further down.
    struct A0 { int32_t x, y, w, h; uint32_t data[4]; int32_t words; uint32_t func, regs[6], frame, stack[10]; };
    struct C0 { uint32_t x, y, w, h, func, sp, s1; uint32_t data[4]; int32_t words; uint32_t frame; };
    std::vector<A0> a0s;
    std::vector<C0> c0s;
    CPUState cpu{};
    // The frame count is a global shared with the rest of the program, so it is saved here and put
    // back after the loop.
    const uint64_t frames = s_frame_count;
    for (int n = 0; n < 900; ++n) {
        for (uint32_t& g : cpu.gpr) g = uint32_t(rng());
        const uint32_t where = rnd(0, 4);
        // Five kinds of stack: low RAM through KSEG0, the end of RAM, the top of KSEG1, the
        // scratchpad address, and low RAM through KUSEG. Only words that lie in RAM are expected
        // to be recorded; the others read as 0.
        const uint32_t sp = where == 0 ? 0x80000000u + rnd(0, 0x3F0) * 4
                          : where == 1 ? 0x80000000u + g_psx_ram_size - rnd(1, 12) * 4  // runs past the end
                          : where == 2 ? 0xC0000000u - rnd(0, 12) * 4  // runs into KSEG2
                          : where == 3 ? 0x1F800000u + rnd(0, 0x40) * 4
                                       : 0x00000000u + rnd(0, 0x3F0) * 4;
        cpu.gpr[29] = sp;
        const bool context = rnd(0, 5) != 0;
        debug_cpu_ptr = context ? &cpu : nullptr;
        g_debug_current_func_addr = uint32_t(rng());
        s_frame_count = frames + rnd(0, 1000);
        auto reg = [&](int i) { return context ? cpu.gpr[i] : 0u; };
        // One size in four is random over the full width and height fields, which also reaches
        // zero and the large values; the rest are 1 to 9 pixels wide and 1 to 4 high.
        const uint32_t pos = uint32_t(rng()), size = rnd(0, 3) == 0 ? uint32_t(rng()) & 0x01FF03FF
                                                                     : (rnd(1, 4) << 16) | rnd(1, 9);
        // A size of zero means the maximum: for width, (0 - 1) & 0x3FF is 1023, plus 1 gives 1024,
        // and a zero height gives 512 in the same way. A width of 5 stays 5.
        const int32_t w = int32_t(((size & 0x3FF) - 1) & 0x3FF) + 1, h = int32_t((((size >> 16) & 0x1FF) - 1) & 0x1FF) + 1;
        // The skip comes before any command is sent, so neither the model nor the GPU sees this
        // transfer.
        if (w * h > 4096) continue;
        if (rnd(0, 1)) {
            A0 e{};
            e.x = int32_t(pos & 0x3FF), e.y = int32_t((pos >> 16) & 0x1FF), e.w = w, e.h = h;
            e.func = g_debug_current_func_addr;
            const int order[6] = {29, 31, 17, 18, 4, 5};
            for (int i = 0; i < 6; ++i) e.regs[i] = reg(order[i]);
            e.frame = uint32_t(s_frame_count);
            for (int i = 0; i < 10; ++i) {
                const uint32_t a = sp + 4 * uint32_t(i), phys = a & 0x1FFFFFFF;
                // Without the 0xC0000000 bound, an address in KSEG2 would be masked down to the
                // start of RAM and give a real word. At the end of RAM the test is per word: with
                // sp three words before the end, three words are recorded and seven are 0.
                e.stack[i] = context && a < 0xC0000000u && phys + 4 <= g_psx_ram_size ? ram_word(phys) : 0;
            }
            gp0({0xA0000000, pos, size});
            // An odd number of pixels is rounded up to a whole word: 3x3 is 9 pixels, so 5 words.
            e.words = (w * h + 1) / 2;
            for (int i = 0; i < e.words; ++i) {
                const uint32_t v = uint32_t(rng());
                if (i < 4) e.data[i] = v;
                gp0({v});
            }
            // Uploads beyond the 128th are still sent, so the GPU has to drop them by itself while
            // the model stops growing.
            if (a0s.size() < 128) a0s.push_back(e);
        } else {
            C0 e{};
            e.x = pos & 0x3FF, e.y = (pos >> 16) & 0x1FF, e.w = uint32_t(w), e.h = uint32_t(h);
            e.func = g_debug_current_func_addr, e.sp = reg(29), e.s1 = reg(17);
            e.frame = uint32_t(s_frame_count);
            gp0({0xC0000000, pos, size});
            e.words = (w * h + 1) / 2;
            for (int i = 0; i < e.words; ++i) {
                const uint32_t v = gpuread();
                // The expected data is what the port itself returned, so this checks that the
                // history agrees with the reads, not that the pixels are right.
                if (i < 4) e.data[i] = v;
            }
            for (uint32_t i = rnd(0, 2); i > 0; --i) gpuread();  // past the end: not counted
            // The model keeps all read-backs and is cut down to the last 256 when it is compared.
            c0s.push_back(e);
        }
    }
    // The pointer refers to a local variable, so it has to be cleared before this test returns.
    debug_cpu_ptr = nullptr;
    s_frame_count = frames;
    ASSERT_EQ(gpu_get_a0_count(), int32_t(a0s.size()));
    for (int32_t i = 0; i < int32_t(a0s.size()); ++i) {
        const A0& e = a0s[size_t(i)];
        int32_t x, y, w, h, d0, d1, words;
        ASSERT_EQ(gpu_get_a0_history(i, &x, &y, &w, &h, &d0, &d1, &words), 1);
        EXPECT_EQ(std::vector<int32_t>({x, y, w, h, d0, d1, words}),
                  std::vector<int32_t>({e.x, e.y, e.w, e.h, int32_t(e.data[0]), int32_t(e.data[1]), e.words}))
            << i;
        uint32_t func, regs[6], frame, stack[10];
        uint8_t bytes[40];
        ASSERT_EQ(gpu_get_a0_extra(i, &func, &regs[0], &regs[1], &regs[2], bytes), 1);
        ASSERT_EQ(gpu_get_a0_src(i, &regs[3], &regs[4], &regs[5], &frame), 1);
        // The getter gives the ten stack words as 40 raw bytes; they are copied into words to
        // compare with the model.
        std::memcpy(stack, bytes, 40);
        EXPECT_EQ(func, e.func) << i;
        EXPECT_EQ(frame, e.frame) << i;
        EXPECT_EQ(std::vector<uint32_t>(regs, regs + 6), std::vector<uint32_t>(e.regs, e.regs + 6)) << i;
        EXPECT_EQ(std::vector<uint32_t>(stack, stack + 10), std::vector<uint32_t>(e.stack, e.stack + 10)) << i;
    }
    const int32_t n = int32_t(a0s.size());
    // The 7 must survive all the failing calls below, for both histories: an index out of range
    // writes nothing.
    uint32_t u = 7;
    EXPECT_EQ(gpu_get_a0_extra(n, &u, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(gpu_get_a0_extra(-1, &u, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(gpu_get_a0_src(n, &u, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(gpu_get_a0_src(-1, &u, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(u, 7u);

    // More than 256 read-backs are needed for the ring to have wrapped; with fewer, the index
    // below would run off the front of the model.
    ASSERT_GT(c0s.size(), 256u);
    EXPECT_EQ(gpu_get_c0_total(), c0s.size());
    ASSERT_EQ(gpu_get_c0_count(), 256);
    for (int32_t i = 0; i < 256; ++i) {
        // Index 0 is the oldest entry kept: after 400 read-backs it would be number 144 of the
        // model, and index 255 the last one, number 399.
        const C0& e = c0s[c0s.size() - 256 + size_t(i)];
        uint32_t x, y, w, h, func, sp, s1;
        int32_t d0, d1, words;
        ASSERT_EQ(gpu_get_c0_history(i, &x, &y, &w, &h, &func, &sp, &s1, &d0, &d1, &words), 1);
        EXPECT_EQ(std::vector<uint32_t>({x, y, w, h, func, sp, s1, uint32_t(d0), uint32_t(d1), uint32_t(words)}),
                  std::vector<uint32_t>({e.x, e.y, e.w, e.h, e.func, e.sp, e.s1, e.data[0], e.data[1], uint32_t(e.words)}))
            << i;
        EXPECT_EQ(gpu_get_c0_frame(i), e.frame) << i;
    }
    for (int32_t i : {-1, 256}) {
        EXPECT_EQ(gpu_get_c0_history(i, &u, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr),
                  0);
        EXPECT_EQ(gpu_get_c0_frame(i), 0u);
    }
    EXPECT_EQ(u, 7u);
}

// Before the ring wraps an index is the entry itself; the GP0 word ring keeps nothing.
TEST_F(GpuDiagnostics, ShortReadBackHistoryAndTheEmptyWordRing)
{
    for (uint32_t i = 0; i < 3; ++i) {
        // Each read gets its own frame number, 5 apart, so entry 0 must show a count 10 lower than
        // entry 2.
        s_frame_count += 5;
        gp0({0xC0000000, xy(int(i), 1), xy(1, 1)});
        gpuread();
    }
    EXPECT_EQ(gpu_get_c0_count(), 3);
    uint32_t x = 0;
    ASSERT_EQ(gpu_get_c0_history(2, &x, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr),
              1);
    EXPECT_EQ(x, 2u);
    EXPECT_EQ(gpu_get_c0_frame(2), uint32_t(s_frame_count));
    EXPECT_EQ(gpu_get_c0_frame(0), uint32_t(s_frame_count - 10));
    EXPECT_EQ(gpu_get_c0_frame(3), 0u);
    gpu_gp0_ring_set_frozen(1);
    EXPECT_EQ(gpu_gp0_ring_total(), 0u);
    EXPECT_EQ(gpu_gp0_ring_capacity(), 0u);
    uint32_t words[4] = {9, 9, 9, 9};
    // With nothing stored the dump returns 0 and leaves the caller's buffer as it was.
    EXPECT_EQ(gpu_gp0_ring_dump_frame(0, words, 4), 0);
    EXPECT_EQ(words[0], 9u);
    uint32_t first = 5, last = 5;
    gpu_gp0_ring_frame_span(&first, &last);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 0u);
    // Both outputs may be left out; the call only has to return.
    gpu_gp0_ring_frame_span(nullptr, nullptr);
}

// Words reach only the entry of the transfer they belong to: not one whose
// transfer ended, nor one whose transfer was cut off, nor (after power-on) any
// entry for a transfer a loaded state left open.
TEST_F(GpuDiagnostics, WordsReachOnlyTheEntryOfTheirOwnTransfer)
{
    // Both helpers below write their result here and return it; the failed lookup of an entry is
    // reported with its index.
    int32_t words = 0;
    auto a0_words = [&](int32_t i) {
        EXPECT_EQ(gpu_get_a0_history(i, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &words), 1) << i;
        return words;
    };
    auto c0_words = [&](int32_t i) {
        EXPECT_EQ(gpu_get_c0_history(i, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, &words),
                  1)
            << i;
        return words;
    };
    // Takes the GPU state as it stands, including a transfer that is still under way.
    auto image = [] {
        std::vector<uint8_t> b(gpu_snapshot_bytes());
        gpu_snapshot_write(b.data());
        return b;
    };
    auto load = [](const std::vector<uint8_t>& b) { return gpu_snapshot_read(b.data(), uint32_t(b.size())); };
    // An upload saved half done, finished, then another done in full; the same for a read.
    gp0({0xA0000000, xy(0, 0), xy(4, 1), 1});
    // Saved with one of the two words of a 4x1 upload received.
    const std::vector<uint8_t> upload_open = image();
    // The 2 completes the first upload; the second then opens and completes entry 1 with a single
    // word.
    gp0({2, 0xA0000000, xy(8, 0), xy(2, 1), 5});
    gp0({0xC0000000, xy(0, 0), xy(4, 1)});
    gpuread();
    // Saved with one of the two words of the read-back taken.
    const std::vector<uint8_t> read_open = image();
    gpuread();
    gp0({0xC0000000, xy(8, 0), xy(2, 1)});
    gpuread();
    ASSERT_EQ(gpu_get_a0_count(), 2);
    ASSERT_EQ(gpu_get_c0_count(), 2);
    ASSERT_EQ(a0_words(1), 1);
    ASSERT_EQ(c0_words(1), 1);
    // Loading reopens the first upload in the GPU while the history keeps both entries. The word 3
    // then belongs to neither: entry 1 must stay at one word, and entry 0 at the two it had
    // already counted.
    ASSERT_EQ(load(upload_open), 1);
    gp0({3});
    ASSERT_EQ(load(read_open), 1);
    gpuread();
    EXPECT_EQ(a0_words(1), 1);
    EXPECT_EQ(c0_words(1), 1);
    EXPECT_EQ(a0_words(0), 2);
    EXPECT_EQ(c0_words(0), 2);
    // After power-on no entry is open for the loaded state's transfers.
    gpu_init();
    // The loaded upload is half done again, but the history was emptied by the power-on, so its
    // last word must not create or change an entry.
    ASSERT_EQ(load(upload_open), 1);
    gp0({3});
    ASSERT_EQ(load(read_open), 1);
    gpuread();
    EXPECT_EQ(gpu_get_a0_count(), 0);
    EXPECT_EQ(gpu_get_c0_total(), 0u);
}

// Once the history is full a new upload takes no entry, and the words of an
// upload cut off at the last entry stay out of it.
TEST_F(GpuDiagnostics, FullUploadHistoryTakesNoMoreWords)
{
    for (int i = 0; i < 127; ++i) gp0({0xA0000000, xy(i, 0), xy(2, 1), 0});
    gp0({0xA0000000, xy(0, 5), xy(8, 1), 7});  // the 128th, cut off after one of four words
    // GP1 command 1 resets the command buffer, which ends the upload with three of its words still
    // to come.
    gp1(0x01000000);
    int32_t words = 0;
    ASSERT_EQ(gpu_get_a0_history(127, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &words), 1);
    EXPECT_EQ(words, 1);
    // This upload is carried out but not recorded. If its two words went to the last entry, the
    // count there would rise from 1 to 3.
    gp0({0xA0000000, xy(0, 6), xy(4, 1), 8, 9});
    EXPECT_EQ(gpu_get_a0_count(), 128);
    ASSERT_EQ(gpu_get_a0_history(127, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &words), 1);
    EXPECT_EQ(words, 1);
}

}  // namespace
