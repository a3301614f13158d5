// GP0 collection, GP1 control, GPUSTAT, GPUREAD, VBlank tick and state image.
#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gpu_test_util.h"
#include "runtime/bus/io_map.h"
#include "runtime/bus/mmio.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/gpu/gpu_diagnostics.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/gpu/gpu_fifo.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/gpu_vram_dirty.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/gpu_dma_services.h"
#include "runtime/gpu/ws_state.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/video_timing.h"
#include "runtime/state/state_fields.h"
#include "tests/support/halts.h"

namespace {

class PortsTest : public GpuTest {};

TEST(Gp0WordCount, Table) {
    struct Case {
        uint32_t first, last, words;
    };
    const Case cases[] = {
        {0x00, 0x01, 1},   {0x02, 0x02, 3},   {0x03, 0x1F, 1},   {0x20, 0x23, 4},
        {0x24, 0x27, 7},   {0x28, 0x2B, 5},   {0x2C, 0x2F, 9},   {0x30, 0x33, 6},
        {0x34, 0x37, 9},   {0x38, 0x3B, 8},   {0x3C, 0x3F, 12},  {0x40, 0x47, 3},
        {0x48, 0x4F, ~0u}, {0x50, 0x57, 4},   {0x58, 0x5F, ~0u}, {0x60, 0x63, 3},
        {0x64, 0x67, 4},   {0x68, 0x6B, 2},   {0x6C, 0x6F, 3},   {0x70, 0x73, 2},
        {0x74, 0x77, 3},   {0x78, 0x7B, 2},   {0x7C, 0x7F, 3},   {0x80, 0x9F, 4},
        {0xA0, 0xDF, 3},   {0xE0, 0xEF, 1},   {0xF0, 0xFE, 0},   {0xFF, 0xFF, 1},
    };
    for (const Case& c : cases)
        for (uint32_t op = c.first; op <= c.last; ++op)
            EXPECT_EQ(gp0_command_word_count(op), c.words) << std::hex << op;
    // Only the command byte counts.
    EXPECT_EQ(gp0_command_word_count(0x1A0), 3u);
    EXPECT_EQ(gpu_gp0_command_word_count(0x302), 3u);
    EXPECT_EQ(gpu_gp0_command_word_count(-1), 1u);
}

using PortsDeathTest = PortsTest;

TEST_F(PortsDeathTest, UnknownCommandsHalt) {
    EXPECT_EXIT(run_as_host([&] { gp0({0xF0123456}); }), testing::ExitedWithCode(1),
                "GPU GP0 unknown command 0xF0 \\(word 0xF0123456\\)");
    EXPECT_EXIT(run_as_host([&] { gp1(0x09000000); }), testing::ExitedWithCode(1),
                "GPU GP1 unknown command 0x09 \\(word 0x09000000\\)");
    EXPECT_EXIT(run_as_host([&] { gp1(0x20000001); }), testing::ExitedWithCode(1), "GPU GP1 unknown command 0x20");
    EXPECT_EXIT(run_as_host([&] { gp1(0x0F000000); }), testing::ExitedWithCode(1), "GPU GP1 unknown command 0x0F");
}

TEST_F(PortsDeathTest, ReferenceModelSettingsSayWhatIsWrong) {
    struct Case {
        const char *model, *route, *message;
    };
    const Case cases[] = {
        {"calderine-2.2.2-bounded-quadd", "route.bin", "unknown PSX_GPU_DMA_MODEL .calderine-2.2.2-bounded-quadd. \\(known: calderine-2.2.2-vram-upload, "
         "calderine-2.2.2-bounded-linked-list, calderine-2.2.2-bounded-quad\\)"},
        {"calderine-2.2.2-vram-upload", nullptr,
         "PSX_GPU_DMA_MODEL=calderine-2.2.2-vram-upload needs PSX_INPUT_ROUTE_FILE"},
        {"x", "route.bin", "unknown PSX_GPU_DMA_MODEL .x. "},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(run_as_host([&] {
                        setenv("PSX_GPU_DMA_MODEL", c.model, 1);
                        if (c.route) setenv("PSX_INPUT_ROUTE_FILE", c.route, 1);
                        else unsetenv("PSX_INPUT_ROUTE_FILE");
                        gpu_init();
                    }),
                    testing::ExitedWithCode(1), std::string("FATAL: invalid source GPU configuration: ") + c.message)
            << c.model;
}

// GP0 and GP1 are word registers on the bus: narrow accesses read 0 and write
// nothing; a word written to GP0 names the port as its command's source.
TEST_F(PortsTest, TheBusReachesThePortsByWordOnly) {
    gpu_init();
    const uint64_t reads = g_io_openbus_reads, writes = g_io_openbus_writes;
    EXPECT_EQ(mmio_read16(io::GPU_GP1), 0u);
    EXPECT_EQ(mmio_read8(io::GPU_GP0), 0u);
    EXPECT_EQ(g_io_openbus_reads, reads + 2);
    mmio_write16(io::GPU_GP1, 0x0001);
    mmio_write8(io::GPU_GP0 + 3, 0xE1);
    EXPECT_EQ(g_io_openbus_writes, writes + 2);
    EXPECT_EQ(mmio_read32(io::GPU_GP1), gpu_read_gpustat());
    gpu_set_gp0_source(0x80012340u);
    mmio_write32(io::GPU_GP0, 0xE1000000u);
    EXPECT_EQ(gpu::r.gp0_cmd_source_addr, io::GPU_GP0);
}

// Power-on reads the DMA model variable: each known model turns the queue on
// with its number, an unset or empty variable turns it off; the counters and
// the upload history start over.
TEST_F(PortsTest, PowerOnSelectsTheDmaModelAndClearsTheRecords) {
    setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
    const struct {
        const char* model;
        uint32_t queue, config;
    } rows[] = {
        {"calderine-2.2.2-vram-upload", 1, 1},
        {"calderine-2.2.2-bounded-linked-list", 1, 2},
        {"calderine-2.2.2-bounded-quad", 1, 3},
        {"", 0, 0},
        {nullptr, 0, 0},
    };
    for (const auto& row : rows) {
        if (row.model) setenv("PSX_GPU_DMA_MODEL", row.model, 1);
        else unsetenv("PSX_GPU_DMA_MODEL");
        source_gpu_queue_enabled = 7;
        source_gpu_config = 7;
        gpu_init();
        EXPECT_EQ(source_gpu_queue_enabled, row.queue) << (row.model ? row.model : "(unset)");
        EXPECT_EQ(source_gpu_config, row.config) << (row.model ? row.model : "(unset)");
    }
    unsetenv("PSX_INPUT_ROUTE_FILE");
    // The DMA controller and the linked-list walker reach the GPU through these.
    const PsxGpuDmaServices& dma = g_gpu_dma_services;
    EXPECT_EQ(dma.gpu_read_gpuread, &gpu_read_gpuread);
    EXPECT_EQ(dma.gpu_set_gp0_source, &gpu_set_gp0_source);
    EXPECT_EQ(dma.gpu_write_gp0, &gpu_write_gp0);
    EXPECT_EQ(dma.gpu_set_gp0_linked_list_node, &gpu_set_gp0_linked_list_node);
    EXPECT_EQ(dma.gpu_ws_begin_linked_list, &gpu_ws_begin_linked_list);
    EXPECT_EQ(dma.gpu_ws_end_linked_list, &gpu_ws_end_linked_list);
    EXPECT_EQ(dma.gpu_ws_prepass_linked_list, &gpu_ws_prepass_linked_list);
    EXPECT_EQ(dma.gpu_ws_restore_linked_list_rank, &gpu_ws_restore_linked_list_rank);
    EXPECT_EQ(dma.gpu_ws_validate_linked_list_header, &gpu_ws_validate_linked_list_header);
    EXPECT_EQ(dma.gpu_ws_validate_linked_list_node, &gpu_ws_validate_linked_list_node);
    EXPECT_EQ(dma.gpu_dma_vram_upload_words, &gpu_dma_vram_upload_words);
    gp0({0xA0000000, xy(0, 0), xy(2, 1), 0x00010002});
    ASSERT_EQ(gpu_get_a0_count(), 1);
    ASSERT_GT(gpu_get_gp0_count(), 0u);
    const int32_t tracking = gpu_vram_dirty_tracking();
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    gpu_init();
    EXPECT_EQ(gpu_get_a0_count(), 0);
    EXPECT_EQ(gpu_get_gp0_count(), 0u);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u) << "power-on clears VRAM: every row changed";
    // GP1(00h) keeps VRAM, and puts the video standard back to NTSC.
    gpu_vram_dirty_clear();
    gp1(0x08000008);
    ASSERT_EQ(psx_video_timing_is_pal(), 1);
    gp1(0x00000000);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 0u);
    EXPECT_EQ(psx_video_timing_is_pal(), 0);
    EXPECT_EQ(gpustat() & (1u << 20), 0u);
    EXPECT_EQ(gpu::r.gp0_next_source_addr, 0xFFFFFFFFu) << "no packet address known after a reset";
    EXPECT_EQ(gpu::r.gp0_cmd_source_addr, 0xFFFFFFFFu);
    gpu_vram_dirty_set_tracking(tracking);
}

TEST_F(PortsTest, InterruptRequestCommandLatchesIrq1) {
    // GP0 1Fh is the GPU's interrupt request; GP1 02h acknowledges it.
    interrupts_set_registers(0, 0);
    gp0({0x1F000000});
    EXPECT_NE(gpustat() & (1u << 24), 0u);
    EXPECT_EQ(interrupts_get_stat() & 2u, 2u);
    gp1(0x02000000);
    EXPECT_EQ(gpustat() & (1u << 24), 0u);
}

// The variable is read once a process, so each value gets a process of its
// own: every thousandth status read then flips the odd-line bit and raises
// the VBlank interrupt, only for a value starting with "1".
TEST_F(PortsTest, PollHackRaisesVblankAtEveryThousandthStatusRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* value : std::initializer_list<const char*>{"1", "10", "0", "", nullptr}) {
        const bool on = value && value[0] == '1';
        EXPECT_EXIT(
            {
                if (value) setenv("PSX_POLLHACK_VBLANK", value, 1);
                else unsetenv("PSX_POLLHACK_VBLANK");
                gpu_init();
                interrupts_set_registers(0, 0);
                const uint32_t odd = gpustat() & (1u << 31);
                bool ok = true;
                for (int round = 1; round <= 2; ++round) {
                    for (int i = round == 1 ? 1 : 0; i < 999; ++i) ok &= (gpustat() & (1u << 31)) == (round == 1 ? odd : odd ^ (on ? 1u << 31 : 0));
                    ok &= interrupts_get_stat() == 0;
                    const uint32_t now = gpustat() & (1u << 31);  // the thousandth read since the last
                    ok &= now == (round == 1 ? odd ^ (on ? 1u << 31 : 0) : odd);
                    ok &= interrupts_get_stat() == (on ? 1u : 0u);
                    interrupts_set_registers(0, 0);
                }
                uint64_t raises = 0;
                gpu_get_vblank_stats(&raises, nullptr, nullptr, nullptr);
                ok &= raises == (on ? 2u : 0u);
                std::fflush(nullptr);
                std::_Exit(ok ? 0 : 3);
            },
            testing::ExitedWithCode(0), "")
            << (value ? value : "(unset)");
    }
}

TEST_F(PortsTest, InfoReadsKeepTheUpperBitsOfTheLastValue) {
    gp0({0xE2012345, 0xE3000000 | (3u << 10) | 2u, 0xE4000000 | (200u << 10) | 300u,
         0xE5000000 | 0x003FFFFF});
    gp1(0x10000007);
    EXPECT_EQ(gpuread(), 2u);
    gp1(0x10000002);
    EXPECT_EQ(gpuread(), 0x12345u);
    gp1(0x10000003);
    EXPECT_EQ(gpuread(), 2u | (3u << 10));
    gp1(0x10000004);
    EXPECT_EQ(gpuread(), 300u | (200u << 10));
    gp1(0x10000005);
    EXPECT_EQ(gpuread(), 0x3FFFFFu);
    for (uint32_t index : {0u, 1u, 6u, 9u, 15u}) {
        gp1(0x10000000 | index);
        EXPECT_EQ(gpuread(), 0x3FFFFFu) << index;
    }
    gp1(0x1F000008);  // index 8 reads 0; the command's other bits do not count
    EXPECT_EQ(gpuread(), 0u);
}

TEST_F(PortsTest, StatusBitsFollowDisplayAndDrawState) {
    const uint32_t reset = gpustat();
    EXPECT_EQ(reset, (1u << 23) | (1u << 26) | (1u << 28));
    gp1(0x03000000);  // display on
    gp1(0x04000002);  // DMA direction 2
    gp1(0x05000000 | (100u << 10) | 320u);  // display area 320, 100
    gp1(0x08000000 | 0x7F);  // hres1 3, vres, PAL, 24-bit, interlace, hres2
    gp0({0xE1000000 | 0x7FF, 0xE6000003});
    const uint32_t s = gpustat();
    EXPECT_EQ(s & 0x7FF, 0x7FFu);                 // page, blend, depth, dither, draw-to-display
    gp0({0xE1000200});
    EXPECT_EQ(gpustat() & 0x7FF, 0x200u);         // dither alone
    EXPECT_EQ((s >> 11) & 3, 3u);                 // mask bits
    EXPECT_EQ((s >> 16) & 0x7F, 0x7Fu);           // hres2, hres1, vres, PAL, 24-bit, interlace
    EXPECT_EQ(s & (1u << 23), 0u);                // display enabled
    EXPECT_EQ((s >> 25) & 1, 1u);                 // DMA request for direction 2
    EXPECT_EQ((s >> 29) & 3, 2u);
    EXPECT_TRUE(gpu_video_standard_is_pal());
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    EXPECT_EQ(info.display_x, 320);
    EXPECT_EQ(info.display_y, 100);
    gp1(0x07000000 | (300u << 10) | 20u);
    gpu_vblank_tick();
    GpuVideoState v;
    gpu_observer_video_state(&v);
    EXPECT_EQ(v.mode_bits, 0x7F);
    EXPECT_EQ(v.v_display_y1, 20);
    EXPECT_EQ(v.v_display_y2, 300);
    EXPECT_EQ(v.lcf, int32_t(gpu::r.lcf));
    EXPECT_EQ(v.interlace_field, 1 - v.lcf) << "interlaced: the field follows the frame flag";
}

int g_vblank_calls;
void count_vblank() { ++g_vblank_calls; }

TEST_F(PortsTest, VblankTickCallsTheHostAndTogglesTheField) {
    g_vblank_calls = 0;
    gpu_set_vblank_callback(count_vblank);
    const uint32_t before = gpustat() >> 31;
    interrupts_set_registers(0, 0);
    gpu_vblank_tick();
    EXPECT_EQ(g_vblank_calls, 1);
    EXPECT_EQ(interrupts_get_stat() & 1u, 1u);
    EXPECT_NE(gpustat() >> 31, before);
    gpu_vblank_arm_deferred_present();
    EXPECT_EQ(gpu_vblank_present_pending(), 1);
    gpu_vblank_flush_present();
    EXPECT_EQ(g_vblank_calls, 2);
    EXPECT_EQ(gpu_vblank_present_pending(), 0);
}

int g_mod_vblanks;
int g_present_depth, g_present_deepest, g_presents, g_rearm;
bool g_clear_inside;
void nested_present() {
    ++g_presents;
    g_present_deepest = std::max(g_present_deepest, ++g_present_depth);
    if (g_rearm > 0) {
        --g_rearm;
        if (g_clear_inside) gpu_vblank_clear_deferred_present();
        gpu_vblank_arm_deferred_present();
        gpu_vblank_flush_present();  // inside a present: runs after this one, never nested
    }
    --g_present_depth;
}

// The VBlank hands the frame's draw-offset rows over only when the frame set
// any, starts the next frame's count, the status poll count and the mods' tick;
// a deferred present runs once per arming, again when it arms itself, never
// nested, not outside its arming and not inside an exception handler.
TEST_F(PortsTest, VblankTickHandsOverTheFrameAndServesDeferredPresents) {
    auto stats = [] {
        int32_t lo = 0, hi = 0, n = 0;
        gpu_get_vblank_stats(nullptr, &lo, &hi, &n);
        return std::array<int32_t, 3>{lo, hi, n};
    };
    PsxModServices mods = g_mod_services;
    mods.mod_runtime_on_vblank = [] { ++g_mod_vblanks; };
    mod_services_install(&mods);
    g_mod_vblanks = 0;
    EXPECT_EQ(stats(), (std::array<int32_t, 3>{0, 0, 0})) << "no frame handed over yet";
    gp0({0xE5000000 | (2u << 11)});  // the first frame since power-on
    gpu_vblank_tick();
    EXPECT_EQ(stats(), (std::array<int32_t, 3>{2, 2, 1}));
    gpu_vblank_tick();  // a frame without offsets keeps the last one's
    EXPECT_EQ(stats(), (std::array<int32_t, 3>{2, 2, 1}));
    gp0({0xE5000000 | (9u << 11)});
    gpu_vblank_tick();
    EXPECT_EQ(stats(), (std::array<int32_t, 3>{9, 9, 1}));
    EXPECT_EQ(g_mod_vblanks, 3);
    mod_services_reset_defaults();
    (void)gpustat();
    (void)gpustat();
    gpu_vblank_tick();
    EXPECT_EQ(gpu::r.gpustat_poll_count, 0u);
    EXPECT_EQ(gpu::r.d24_present_hold, 0) << "the hold stops at 0";

    gpu_set_vblank_callback(nested_present);
    g_presents = g_present_deepest = g_present_depth = 0;
    g_rearm = 1;
    gpu_vblank_flush_present();
    EXPECT_EQ(g_presents, 0) << "nothing armed";
    gpu_vblank_arm_deferred_present();
    gpu_vblank_flush_present();
    EXPECT_EQ(g_presents, 2);
    EXPECT_EQ(g_present_deepest, 1);
    EXPECT_EQ(gpu_vblank_present_pending(), 0);
    uint8_t* in_exception = const_cast<uint8_t*>(psx_in_exception_flag());
    *in_exception = 1;
    gpu_vblank_arm_deferred_present();
    gpu_vblank_flush_present();
    EXPECT_EQ(g_presents, 2) << "inside an exception handler";
    *in_exception = 0;
    gpu_vblank_flush_present();
    EXPECT_EQ(g_presents, 3);
    // Menus and loads drop an armed present, and the guard with it.
    gpu_vblank_arm_deferred_present();
    gpu_vblank_clear_deferred_present();
    EXPECT_EQ(gpu_vblank_present_pending(), 0);
    gpu_vblank_flush_present();
    EXPECT_EQ(g_presents, 3);
    g_clear_inside = true;
    g_rearm = 1;
    gpu_vblank_arm_deferred_present();
    gpu_vblank_flush_present();
    EXPECT_EQ(g_present_deepest, 2) << "with the guard cleared the inner present runs at once";
    g_clear_inside = false;
    gpu_set_vblank_callback(nullptr);
}

TEST_F(PortsTest, VideoTimingEdgeReachesTheHostThroughTheGpu) {
    g_vblank_calls = 0;
    gpu_set_vblank_callback(count_vblank);
    interrupts_set_cycles_since_vblank(0);
    interrupts_advance_cycles(g_psx_vblank_cycles);
    EXPECT_EQ(g_vblank_calls, 1);
}

TEST_F(PortsTest, InterlacedOddLineBitWaitsForTheDisplayArea) {
    gp1(0x08000024);                          // NTSC, 480 lines interlaced
    gp1(0x07000000 | (256u << 10) | 16u);     // lines 16..256: threshold 263 - 240 = 23 lines
    const uint64_t line = g_psx_vblank_cycles / 263;
    interrupts_set_cycles_since_vblank(uint32_t(24 * line));
    if (!(gpustat() >> 31)) gpu_vblank_tick();  // odd field
    interrupts_set_cycles_since_vblank(uint32_t(22 * line));
    EXPECT_EQ(gpustat() >> 31, 0u);
    interrupts_set_cycles_since_vblank(uint32_t(24 * line));
    EXPECT_EQ(gpustat() >> 31, 1u);
    EXPECT_EQ(gpustat() & (1u << 13), 0u);  // the field bit follows the frame flag, inverted
    gpu_vblank_tick();
    EXPECT_NE(gpustat() & (1u << 13), 0u);
    // 240-line interlace scans both fields from the top: the odd bit is not held.
    gp1(0x08000020);
    gpu_vblank_tick();
    interrupts_set_cycles_since_vblank(uint32_t(22 * line));
    EXPECT_EQ(gpustat() >> 31, 1u);
    interrupts_set_cycles_since_vblank(0);
}

TEST_F(PortsTest, UploadHonoursMaskCheckAndReadsBack) {
    set_px(101, 50, 0x8001);
    gp0({0xE6000002});
    const uint16_t pixels[3] = {0x1111, 0x2222, 0x3333};
    upload(100, 50, 3, 1, pixels);
    EXPECT_EQ(px(100, 50), 0x1111);
    EXPECT_EQ(px(101, 50), 0x8001);  // kept, the cursor still advanced
    EXPECT_EQ(px(102, 50), 0x3333);
    gp0({0xC0000000, xy(100, 50), xy(3, 1)});
    EXPECT_NE(gpustat() & (1u << 27), 0u);
    EXPECT_EQ(gpuread(), 0x80011111u);
    // The read ends on the first half; the second comes from column x + w.
    set_px(103, 50, 0x4444);
    EXPECT_EQ(gpuread(), 0x44443333u);
    EXPECT_EQ(gpustat() & (1u << 27), 0u);
    EXPECT_EQ(gpuread(), 0u);  // back to the info latch
}

// Random uploads through the data phase (wrapping at both VRAM edges, with
// the mask bits in every combination, odd pixel counts, sizes of 0 meaning the
// whole width) against a model of the pixels, each followed by a read of a
// random rectangle through GPUREAD against the same model.
TEST_F(PortsTest, UploadsAndReadsFollowTheDataPhaseRules) {
    std::mt19937 rng(7);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<uint16_t> model(1024 * 512);
    for (uint16_t& p : model) p = uint16_t(rnd(0, 3) == 0 ? 0x8000 | rnd(0, 0x7FFF) : rnd(0, 0x7FFF));
    std::copy(model.begin(), model.end(), gpu_get_vram());
    for (int n = 0; n < 40; ++n) {
        SCOPED_TRACE(n);
        const int set = rnd(0, 1), check = rnd(0, 1);
        gp0({0xE6000000u | uint32_t(set) | uint32_t(check) << 1});
        const uint32_t pos = uint32_t(rnd(0, 0xFFFF)) | uint32_t(rnd(0, 0xFFFF)) << 16;
        uint32_t size = uint32_t(rnd(1, 40)) | uint32_t(rnd(1, 30)) << 16;
        if (n == 3) size = 0x00010000;  // width 0: the whole 1024
        if (n == 5) size = 0xFC00FC03;  // only the low bits count: 3 x 0 = 3 x 512
        const int x = int(pos & 0x3FF), y = int((pos >> 16) & 0x1FF);
        const int w = (size & 0x3FF) ? int(size & 0x3FF) : 1024;
        const int h = ((size >> 16) & 0x1FF) ? int((size >> 16) & 0x1FF) : 512;
        gp0({0xA0000000u | uint32_t(rnd(0, 0x1FFFFFFF)), pos, size});
        const int words = (w * h + 1) / 2;
        EXPECT_EQ(gpu_dma_vram_upload_words(), uint32_t(words));
        int k = 0;
        for (int i = 0; i < words; ++i) {
            const uint32_t word = uint32_t(rnd(0, 0x7FFFFFFF)) * 2u + uint32_t(rnd(0, 1));
            gp0({word});
            for (int half = 0; half < 2 && k < w * h; ++half, ++k) {
                uint16_t& p = model[size_t((y + k / w) & 511) * 1024 + ((x + k % w) & 1023)];
                if (check && (p & 0x8000)) continue;
                p = uint16_t((half ? word >> 16 : word) | (set ? 0x8000 : 0));
            }
        }
        // The rectangle is complete: the next word is a command again.
        gp0({0xE1000000u | uint32_t(n & 15)});
        EXPECT_EQ(gpustat() & 15, uint32_t(n & 15));
        ASSERT_TRUE(std::equal(model.begin(), model.end(), gpu_get_vram()));

        const uint32_t rpos = uint32_t(rnd(0, 0xFFFF)) | uint32_t(rnd(0, 0xFFFF)) << 16;
        const uint32_t rsize = n == 7 ? 0u : uint32_t(rnd(1, 20)) | uint32_t(rnd(1, 9)) << 16;
        const int rx = int(rpos & 0x3FF), ry = int((rpos >> 16) & 0x1FF);
        const int rw = (rsize & 0x3FF) ? int(rsize & 0x3FF) : 1024;
        const int rh = ((rsize >> 16) & 0x1FF) ? int((rsize >> 16) & 0x1FF) : 512;
        gp0({0xC0000000u | uint32_t(rnd(0, 0x1FFFFFFF)), rpos, rsize});
        const int count = rw * rh;
        for (int i = 0; i < (count + 1) / 2; ++i) {
            EXPECT_NE(gpustat() & (1u << 27), 0u);
            auto at = [&](int j) {
                // Past the end the cursor rests at column w of the last row.
                if (j >= count) return model[size_t((ry + rh - 1) & 511) * 1024 + ((rx + rw) & 1023)];
                return model[size_t((ry + j / rw) & 511) * 1024 + ((rx + j % rw) & 1023)];
            };
            const uint32_t want = at(2 * i) | uint32_t(at(2 * i + 1)) << 16;
            const uint32_t got = gpuread();
            if (got != want) {
                ADD_FAILURE() << "word " << i << " of " << rw << " x " << rh << " at " << rx << "," << ry;
                break;
            }
        }
        EXPECT_EQ(gpustat() & (1u << 27), 0u);
        if (HasFailure()) return;
    }
}

// Each display control word sets its fields, seen in GPUSTAT and the CRTC
// view, whatever the other bits of the word hold.
TEST_F(PortsTest, DisplayControlWordsSetTheirFields) {
    std::mt19937 rng(11);
    auto bits = [&] { return uint32_t(std::uniform_int_distribution<uint32_t>(0, 0xFFFFFF)(rng)); };
    uint32_t disabled = 1, dir = 0, mode = 0, h_range = 512 | 3072u << 12, v_range = 16 | 256u << 10;
    for (int n = 0; n < 300; ++n) {
        const uint32_t cmd = 3 + uint32_t(n % 6), word = bits();
        gp1(cmd << 24 | word);
        if (cmd == 3) disabled = word & 1;
        if (cmd == 4) dir = word & 3;
        if (cmd == 6) h_range = word & 0xFFFFFF;
        if (cmd == 7) v_range = word & 0xFFFFF;
        if (cmd == 8) mode = word & 0xFF;
        const uint32_t s = gpustat();
        SCOPED_TRACE(std::to_string(cmd) + " " + std::to_string(word));
        EXPECT_EQ((s >> 23) & 1, disabled);
        EXPECT_EQ((s >> 29) & 3, dir);
        EXPECT_EQ((s >> 25) & 1, dir != 0 ? 1u : 0u);
        EXPECT_EQ((s >> 16) & 1, (mode >> 6) & 1);   // hres2
        EXPECT_EQ((s >> 17) & 3, mode & 3);          // hres1
        EXPECT_EQ((s >> 19) & 15, (mode >> 2) & 15); // vres, PAL, 24-bit, interlace
        EXPECT_EQ((s >> 14) & 1, (mode >> 7) & 1);  // reverse
        EXPECT_EQ(s & ((1u << 26) | (1u << 28)), (1u << 26) | (1u << 28));
        uint32_t x1, x2, y1, y2;
        int32_t hres1, hres2;
        gpu_get_crtc_debug(&x1, &x2, &y1, &y2, &hres1, &hres2);
        EXPECT_EQ(x1 | x2 << 12, h_range);
        EXPECT_EQ(y1 | y2 << 10, v_range);
        EXPECT_EQ(uint32_t(hres1), mode & 3);
        EXPECT_EQ(uint32_t(hres2), (mode >> 6) & 1);
        if (cmd == 5) {
            GpuDisplayInfo info;
            gpu_get_display_info(&info);
            EXPECT_EQ(uint32_t(info.display_x), word & 0x3FF);
            EXPECT_EQ(uint32_t(info.display_y), (word >> 10) & 0x1FF);
        }
        if (HasFailure()) return;
    }
    gp1(0x08000000);
}

TEST_F(PortsTest, ResetCommandsClearTheCollector) {
    gp0({0x20000000, xy(0, 0)});  // half a triangle
    gp1(0x01000000);
    gp0({0xE1000005});
    EXPECT_EQ(gpustat() & 0xF, 5u);
    gp1(0x00000000);
    EXPECT_EQ(gpustat() & 0xF, 0u);
    EXPECT_EQ(gpu_vram_peek(1024, 0), 0);
    // Outside 1024 x 512 nothing is read, not even a wrapped pixel.
    set_px(0, 0, 0x1234);
    set_px(1023, 511, 0x4321);
    EXPECT_EQ(gpu_vram_peek(1023, 511), 0x4321);
    for (const auto& [x, y] : {std::pair{1024u, 0u}, std::pair{0u, 512u}, std::pair{1024u, 512u}})
        EXPECT_EQ(gpu_vram_peek(x, y), 0) << x << "," << y;
    gpu_get_draw_area(nullptr);
    gpu_observer_video_state(nullptr);
}

TEST_F(PortsTest, SnapshotRoundTripsAndRefusesAWrongSize) {
    gp0({0xE1000123, 0xE5000000 | 0x003FFFFF, 0xA0000000, xy(5, 6), xy(3, 3), 0x00020001});
    gp1(0x05000000 | (100u << 10) | 64u);
    std::vector<uint8_t> image(gpu_snapshot_bytes());
    ASSERT_EQ(image.size(), 296u);
    gpu_snapshot_write(image.data());
    EXPECT_EQ(image[288], 'G');
    EXPECT_EQ(image[291], '1');
    EXPECT_EQ(gpu_snapshot_validate(image.data(), uint32_t(image.size() - 1)), 0);
    std::vector<uint8_t> bad = image;
    bad[288] ^= 1;
    EXPECT_EQ(gpu_snapshot_read(bad.data(), uint32_t(bad.size())), 0);
    // Power-on registered the same bytes as the machine image's GPU section.
    const PsxStateSection* section = psx_state_section(7);
    ASSERT_NE(section, nullptr);
    EXPECT_STREQ(section->name, "GPU");
    ASSERT_EQ(section->bytes(), image.size());
    std::vector<uint8_t> through(image.size());
    state_fields::write_block(through.data(), section->bytes(), section->write);
    EXPECT_EQ(through, image);
    EXPECT_EQ(section->validate(bad.data(), uint32_t(bad.size())), 0);
    EXPECT_EQ(section->validate(image.data(), uint32_t(image.size())), 1);

    gpu_reset_state(1);
    ASSERT_EQ(section->read(image.data(), uint32_t(image.size())), 1);
    std::vector<uint8_t> again(image.size());
    gpu_snapshot_write(again.data());
    EXPECT_EQ(again, image);
    // The open upload continues with the next data word.
    gp0({0x00040003});
    EXPECT_EQ(px(7, 6), 3);
    EXPECT_EQ(px(5, 7), 4);
}

// With the queue model on, the words still queued behind a costly command
// travel in the "GSQ1" block: loaded, the GPU draws them as it would have.
TEST_F(PortsTest, QueuedWordsRoundTripInTheQueueBlock) {
    struct QueueModel {
        QueueModel() {
            setenv("PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload", 1);
            setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
            gpu_init();
        }
        ~QueueModel() {
            unsetenv("PSX_GPU_DMA_MODEL");
            unsetenv("PSX_INPUT_ROUTE_FILE");
            gpu_init();
        }
    } model;
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
    gp0({0x02000000, xy(0, 0), xy(256, 256)});  // a large fill leaves the credit deep below zero
    gp0({0x6800FFFF, xy(9, 9)});                 // a dot waits in the queue behind it
    ASSERT_EQ(gpu_queue.count, 2u);
    ASSERT_EQ(gpu_snapshot_bytes(), 296u + 236u);
    std::vector<uint8_t> image(gpu_snapshot_bytes());
    gpu_snapshot_write(image.data());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[296]), 4), "GSQ1");

    std::vector<uint8_t> other = image;
    other[300] = 3;  // saved under another reference model
    EXPECT_EQ(gpu_snapshot_validate(other.data(), uint32_t(other.size())), 0);
    EXPECT_EQ(gpu_snapshot_validate(image.data(), 296), 0) << "an image without the queue block";

    gpu_reset_state(1);
    ASSERT_EQ(gpu_queue.count, 0u);
    ASSERT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(gpu_queue.count, 2u);
    psx_advance_cycles(100000);
    gpu_queue_service();
    EXPECT_EQ(gpu_queue.count, 0u);
    EXPECT_NE(px(9, 9), 0) << "the queued dot is drawn after the load";
}

TEST_F(PortsTest, RestoredMaskBitsReachTheRasteriser) {
    gp0({0xE6000002});  // check the mask bit
    std::vector<uint8_t> image(gpu_snapshot_bytes());
    gpu_snapshot_write(image.data());
    gp0({0xE6000000});
    ASSERT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1);
    set_px(5, 5, 0x8001);
    gp0({0x680000FF, xy(5, 5)});
    EXPECT_EQ(px(5, 5), 0x8001);
}

// A state saved in the middle of a VRAM-to-CPU read loads and the read goes
// on, also with the queue model on, where every field is range-checked.
TEST_F(PortsTest, StateSavedDuringAReadLoadsAndTheReadGoesOn) {
    for (uint32_t queue : {0u, 1u}) {
        source_gpu_queue_enabled = queue;
        for (int i = 0; i < 8; ++i) set_px(100 + i, 7, uint16_t(0x1000 + i));
        gp0({0xC0000000, xy(100, 7), xy(8, 1)});
        EXPECT_EQ(gpuread(), 0x10011000u);
        std::vector<uint8_t> image(gpu_snapshot_bytes());
        gpu_snapshot_write(image.data());
        EXPECT_EQ(gpuread(), 0x10031002u);
        EXPECT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1) << queue;
        EXPECT_EQ(gpustat() & (1u << 27), 1u << 27);
        EXPECT_EQ(gpuread(), 0x10031002u) << queue;
        EXPECT_EQ(gpuread(), 0x10051004u) << queue;
        gpuread(), gpuread();
    }
    source_gpu_queue_enabled = 0;
}

// The co-simulation dump: every register by name in hexadecimal in a fixed
// order, the command words by index, one line; cut to the buffer and always
// terminated; nothing for no buffer or no room.
TEST_F(PortsTest, CosimDumpListsTheRegistersInOrder) {
    gp0({0xE1000000u | 0x5AB, 0xE2000000u | 0x12345, 0xE3000000u | 3u << 10 | 7u, 0xE4000000u | 200u << 10 | 300u,
         0xE5000000u | (uint32_t(-6 & 0x7FF) << 11) | 9u, 0xE6000003u});
    gp1(0x05000000u | 44u << 10 | 33u);
    gp1(0x08000000u | 0x2D);
    gp0({0xA0000000, xy(5, 6), xy(3, 2), 0x11112222});  // an upload under way
    using gpu::r;
    const std::vector<std::pair<const char*, long long>> fields = {
        {"texpage_x", r.texpage_x}, {"texpage_y", r.texpage_y}, {"semi_transparency", r.semi_transparency},
        {"texpage_colors", r.texpage_colors}, {"dither_enabled", r.dither_enabled},
        {"draw_to_display", r.draw_to_display}, {"texture_disable", r.texture_disable},
        {"texture_window_value", r.texture_window_value}, {"set_mask_bit", r.set_mask_bit},
        {"check_mask_bit", r.check_mask_bit}, {"interlace_field", r.interlace_field},
        {"reverse_flag", r.reverse_flag}, {"draw_area_left", r.draw_area_left}, {"draw_area_top", r.draw_area_top},
        {"draw_area_right", r.draw_area_right}, {"draw_area_bottom", r.draw_area_bottom},
        {"draw_offset_x", r.draw_offset_x}, {"draw_offset_y", r.draw_offset_y}, {"hres1", r.hres1},
        {"hres2", r.hres2}, {"vres", r.vres}, {"video_mode", r.video_mode}, {"display_depth", r.display_depth},
        {"vertical_interlace", r.vertical_interlace}, {"display_disabled", r.display_disabled},
        {"irq1_flag", r.irq1_flag}, {"dma_direction", r.dma_direction}, {"lcf", r.lcf},
        {"display_area_x", r.display_area_x}, {"display_area_y", r.display_area_y},
        {"h_display_x1", r.h_display_x1}, {"h_display_x2", r.h_display_x2}, {"v_display_y1", r.v_display_y1},
        {"v_display_y2", r.v_display_y2}, {"gpuread_latch", r.gpuread_latch},
        {"gpuread_data_last", r.gpuread_data_last}, {"gp0_state", r.gp0_state}};
    const std::vector<std::pair<const char*, long long>> after = {
        {"gp0_words_collected", r.gp0_words_collected}, {"gp0_words_needed", r.gp0_words_needed},
        {"gp0_next_source_addr", r.gp0_next_source_addr}, {"gp0_cmd_source_addr", r.gp0_cmd_source_addr},
        {"polyline_color", r.polyline_color}, {"polyline_prev_x", r.polyline_prev_x},
        {"polyline_prev_y", r.polyline_prev_y}, {"polyline_prev_c", r.polyline_prev_c},
        {"polyline_semi_trans", r.polyline_semi_trans}, {"polyline_has_prev", r.polyline_has_prev},
        {"vram_write_x", r.vram_write_x}, {"vram_write_y", r.vram_write_y}, {"vram_write_w", r.vram_write_w},
        {"vram_write_h", r.vram_write_h}, {"vram_write_col", r.vram_write_col},
        {"vram_write_row", r.vram_write_row}, {"vram_write_remaining", r.vram_write_remaining},
        {"vram_read_active", r.vram_read_active}, {"vram_read_x", r.vram_read_x}, {"vram_read_y", r.vram_read_y},
        {"vram_read_w", r.vram_read_w}, {"vram_read_h", r.vram_read_h}, {"vram_read_col", r.vram_read_col},
        {"vram_read_row", r.vram_read_row}};
    char item[64];
    std::string want;
    for (const auto& [name, value] : fields) {
        std::snprintf(item, sizeof item, " %s %llx", name, static_cast<unsigned long long>(value));
        want += item;
    }
    for (int i = 0; i < 16; ++i) {
        std::snprintf(item, sizeof item, " gp0_cmd_buf%d %08x", i, r.gp0_cmd_buf[i]);
        want += item;
    }
    for (const auto& [name, value] : after) {
        std::snprintf(item, sizeof item, " %s %llx", name, static_cast<unsigned long long>(value));
        want += item;
    }
    want += "\n";
    ASSERT_NE(want.find(" draw_offset_y fffffffffffffffa"), std::string::npos);
    ASSERT_NE(want.find(" vram_write_remaining 2"), std::string::npos);
    const int full = int(want.size()) + 1;
    // Every cut: at each field's first and last character, inside the
    // command words and at the closing newline.
    for (int size = 1; size <= full + 10; ++size) {
        std::vector<char> buf(size_t(size) + 8, '#');
        gpu_cosim_dump(buf.data(), size);
        ASSERT_EQ(std::string(buf.data()), want.substr(0, size_t(size) - 1)) << size;
        ASSERT_EQ(buf[size_t(size)], '#') << size;  // nothing past the buffer
    }
    char untouched[4] = {'#', '#', '#', 0};
    gpu_cosim_dump(untouched, 0);
    gpu_cosim_dump(untouched, -1);
    gpu_cosim_dump(nullptr, 100);
    EXPECT_EQ(std::string(untouched), "###");
    EXPECT_EQ(gpu_cosim_snapshot_bytes(), gpu_snapshot_bytes());
    std::vector<uint8_t> a(gpu_snapshot_bytes()), b(gpu_snapshot_bytes());
    gpu_snapshot_write(a.data());
    gpu_cosim_snapshot_write(b.data());
    EXPECT_EQ(a, b);
}

// With the queue model on every field of the section is range-checked: each
// field just past its range is refused, at its range's end accepted; the
// transfer and collector states must be consistent; a refused image changes
// nothing; an image of the other model's size is refused.
TEST_F(PortsTest, SnapshotFieldsOutsideTheirRangesAreRefused) {
    std::vector<uint8_t> off_image(gpu_snapshot_bytes());
    gpu_snapshot_write(off_image.data());
    source_gpu_queue_enabled = 1;
    std::vector<uint8_t> base(gpu_snapshot_bytes());
    ASSERT_EQ(base.size(), 296u + 236u);
    gpu_snapshot_write(base.data());
    ASSERT_EQ(gpu_snapshot_validate(base.data(), uint32_t(base.size())), 1);
    EXPECT_EQ(gpu_snapshot_validate(off_image.data(), uint32_t(off_image.size())), 0);
    EXPECT_EQ(gpu_snapshot_validate(base.data(), uint32_t(base.size()) - 1), 0);
    EXPECT_EQ(gpu_snapshot_validate(nullptr, uint32_t(base.size())), 0);
    struct Field {
        uint32_t offset;
        int width;
        int64_t bad, good;  // good: kNone when no value is valid alone
    };
    constexpr int64_t kNone = INT64_MIN;
    const Field fields[] = {
        {0, 4, 16, 15}, {4, 4, 2, 1}, {8, 4, 4, 3}, {12, 4, 4, 3}, {16, 4, 2, 1}, {20, 4, 2, 1}, {24, 4, 2, 1},
        {28, 4, 0x100000, 0xFFFFF}, {32, 4, 2, 1}, {36, 4, 2, 1}, {40, 4, 2, 1}, {44, 4, 2, 1},
        {48, 4, 1024, 1023}, {52, 4, 1024, 1023}, {56, 4, 1024, 1023}, {60, 4, 1024, 1023},
        {64, 4, -1025, -1024}, {64, 4, 1024, 1023}, {68, 4, -1025, -1024}, {68, 4, 1024, 1023},
        {72, 4, 4, 3}, {76, 4, 2, 1}, {80, 4, 2, 1}, {84, 4, 2, 1}, {88, 4, 2, 1}, {92, 4, 2, 1}, {96, 4, 2, 1},
        {100, 4, 2, 1}, {104, 4, 4, 3}, {108, 4, 2, 1}, {112, 4, 1024, 1023}, {116, 4, 512, 511},
        {120, 4, 4096, 4095}, {124, 4, 4096, 4095}, {128, 4, 1024, 1023}, {132, 4, 1024, 1023},
        {140, 4, 5, 4}, {208, 4, 17, 16}, {212, 4, 17, 16}, {226, 4, -2049, -2048}, {226, 4, 2048, 2047},
        {230, 4, -2049, -2048}, {230, 4, 2048, 2047}, {236, 4, 2, 1}, {240, 4, 4, 3},
        {244, 2, 1024, 1023}, {246, 2, 512, 511}, {248, 2, 1025, 1024}, {250, 2, 513, 512},
        {256, 4, 262145, kNone}, {260, 4, 2, kNone}, {264, 2, 1024, 1023}, {266, 2, 512, 511},
        {268, 2, 1025, 1024}, {270, 2, 513, 512}, {276, 4, 1025, 1024}, {284, 4, 1024, 1023}, {284, 4, -1, 0},
        {280, 4, 0x204, 0x303}, {280, 4, 0x002, 0x202}, {280, 4, 0x600, kNone}, {288, 4, 0x31525048, kNone},
        // The queue block.
        {296, 4, 0x31515348, kNone}, {300, 4, int64_t(source_gpu_config ^ 1), kNone},
        {432, 4, 0x10000, 0xFFFF}, {492, 4, 0x10000, 0xFFFF}, {496, 4, 17, 16}, {500, 4, 257, 256},
        {512, 4, 2, 1}, {520, 4, -1, 0}, {524, 4, 3, 2}, {528, 4, 2, 1},
    };
    auto with = [&](std::vector<uint8_t> img, uint32_t offset, int width, int64_t v) {
        const uint32_t u = uint32_t(v);
        for (int i = 0; i < width; ++i) img[offset + uint32_t(i)] = uint8_t(u >> (8 * i));
        return img;
    };
    for (const Field& f : fields) {
        const std::vector<uint8_t> bad = with(base, f.offset, f.width, f.bad);
        EXPECT_EQ(gpu_snapshot_validate(bad.data(), uint32_t(bad.size())), 0) << f.offset << " = " << f.bad;
        if (f.good != kNone) {
            const std::vector<uint8_t> good = with(base, f.offset, f.width, f.good);
            EXPECT_EQ(gpu_snapshot_validate(good.data(), uint32_t(good.size())), 1) << f.offset << " = " << f.good;
        }
    }
    // Consistency of the collector and transfer states.
    struct Combo {
        const char* what;
        std::vector<std::pair<uint32_t, int64_t>> set;  // 4-byte fields, or 2-byte ones from 244
        int valid;
    };
    const Combo combos[] = {
        {"collecting, 1 of 2", {{140, 1}, {208, 1}, {212, 2}}, 1},
        {"collecting, 2 of 2", {{140, 1}, {208, 2}, {212, 2}}, 0},
        {"collecting, none yet", {{140, 1}, {208, 0}, {212, 2}}, 0},
        {"collecting, 1 of 1", {{140, 1}, {208, 1}, {212, 1}}, 0},
        {"upload", {{140, 2}, {248, 3}, {250, 2}, {252, 2}, {254, 1}, {256, 1}}, 1},
        {"upload, column at the width", {{140, 2}, {248, 3}, {250, 2}, {252, 3}, {254, 1}, {256, 1}}, 0},
        {"upload, row at the height", {{140, 2}, {248, 3}, {250, 2}, {252, 0}, {254, 2}, {256, 1}}, 0},
        {"upload, no width", {{140, 2}, {248, 0}, {250, 2}, {256, 1}}, 0},
        {"upload, no height", {{140, 2}, {248, 3}, {250, 0}, {256, 1}}, 0},
        {"upload, nothing remaining", {{140, 2}, {248, 3}, {250, 2}, {256, 0}}, 0},
        {"read", {{260, 1}, {268, 2}, {270, 2}, {272, 1}, {274, 1}}, 1},
        {"read, column at the width", {{260, 1}, {268, 2}, {270, 2}, {272, 2}, {274, 1}}, 0},
        {"read, row at the height", {{260, 1}, {268, 2}, {270, 2}, {272, 0}, {274, 2}}, 0},
        {"read, no width", {{260, 1}, {268, 0}, {270, 2}}, 0},
        {"read, no height", {{260, 1}, {268, 2}, {270, 0}}, 0},
        {"read active 2", {{260, 2}, {268, 2}, {270, 2}, {272, 1}, {274, 1}}, 0},
    };
    for (const Combo& c : combos) {
        std::vector<uint8_t> img = base;
        for (const auto& [offset, v] : c.set) img = with(img, offset, offset >= 244 && offset < 276 && offset != 256 && offset != 260 ? 2 : 4, v);
        EXPECT_EQ(gpu_snapshot_validate(img.data(), uint32_t(img.size())), c.valid) << c.what;
    }
    // A refused image changes nothing; an accepted one loads its present word.
    gp0({0xE3000000u | 5u});
    std::vector<uint8_t> before(base.size()), after(base.size());
    gpu_snapshot_write(before.data());
    const std::vector<uint8_t> refused = with(base, 0, 4, 16);
    EXPECT_EQ(gpu_snapshot_read(refused.data(), uint32_t(refused.size())), 0);
    gpu_snapshot_write(after.data());
    EXPECT_EQ(after, before);
    for (const auto& [word, skip] : {std::pair{0x302, 1u}, std::pair{0x202, 0u}}) {
        const std::vector<uint8_t> img = with(base, 280, 4, word);
        ASSERT_EQ(gpu_snapshot_read(img.data(), uint32_t(img.size())), 1) << word;
        EXPECT_EQ(gpu_depth24_present_hold_tick(), skip) << word;
        EXPECT_EQ(gpu::r.d24_present_hold, 2) << word;
    }
    source_gpu_queue_enabled = 0;
}

// A finished upload reaches the internal-resolution copy (each pixel as an s x s
// block), tells the text layer its rectangle and leaves no data words pending.
TEST_F(PortsTest, FinishedUploadsReachTheScaledCopyAndTheTextLayer) {
    static std::vector<std::array<int32_t, 4>> told;
    GpuServices services{};
    services.text_xlate_vram_upload = [](int32_t x, int32_t y, int32_t w, int32_t h) { told.push_back({x, y, w, h}); };
    gpu_services_install(&services);
    std::mt19937 rng(53);
    for (int s : {2, 3}) {
        gr_set_scale(s);
        ASSERT_EQ(gr_scale(), s);
        for (int n = 0; n < 6; ++n) {
            const int x = int(rng() % 1000), y = int(rng() % 500), w = 1 + int(rng() % 20), h = 1 + int(rng() % 10);
            std::vector<uint16_t> px(size_t(w) * h);
            for (auto& v : px) v = uint16_t(rng() & 0x7FFF);
            told.clear();
            upload(x, y, w, h, px.data());
            EXPECT_EQ(told, (std::vector<std::array<int32_t, 4>>{{x, y, w, h}}));
            std::vector<uint8_t> image(gpu_snapshot_bytes());
            gpu_snapshot_write(image.data());
            EXPECT_EQ(image[256] | image[257] | image[258] | image[259], 0) << "data words still pending";
            const int cw = std::min(w, 1024 - x), ch = std::min(h, 512 - y);
            std::vector<uint32_t> out(size_t(cw) * s * ch * s);
            ASSERT_EQ(gr_render_display_hires(out.data(), cw * s * 4, x, y, cw, ch), cw * s * ch * s);
            for (int r = 0; r < ch * s; ++r)
                for (int c = 0; c < cw * s; ++c) {
                    const uint16_t p = px[size_t(r / s) * w + c / s];
                    uint32_t want = 0xFF000000u;
                    for (int k = 0; k < 3; ++k) {
                        const uint32_t v = (p >> (5 * k)) & 31;
                        want |= ((v << 3) | (v >> 2)) << (16 - 8 * k);
                    }
                    ASSERT_EQ(out[size_t(r) * cw * s + c], want) << "scale " << s << " at " << c << "," << r;
                }
        }
    }
    gr_set_scale(1);
    gpu_services_reset_defaults();
}

// The display mode word reaches the video timing and the backend's hook; the
// interlace field reads 0 once interlacing is off; the power-on video mode
// holds from power-on until a mode word changes it.
TEST_F(PortsTest, DisplayModeReachesTheTimingAndTheBackend) {
    static int changed = 0;
    static GpuBackend hooked;
    hooked = SW_BACKEND;
    hooked.display_mode_changed = [] { ++changed; };
    GpuServices services{};
    services.gl_backend_get = [] { return static_cast<const GpuBackend*>(&hooked); };
    gpu_services_install(&services);
    gr_set_backend(1);
    for (uint32_t mode : {0x08u, 0x00u, 0x09u}) {
        changed = 0;
        gp1(0x08000000u | mode);
        EXPECT_EQ(psx_video_timing_is_pal(), (mode & 8) ? 1 : 0) << mode;
        EXPECT_EQ((gpustat() >> 20) & 1, (mode >> 3) & 1) << mode;
        EXPECT_EQ(changed, 1) << mode;
    }
    changed = 0;
    gp1(0x00000000);  // a reset puts the display mode back
    EXPECT_EQ(changed, 1);
    gr_set_backend(0);
    gpu_services_reset_defaults();
    gp1(0x08000024);  // 480 lines interlaced: the field follows the frame
    for (int i = 0; i < 2 && !(gpustat() & (1u << 13)); ++i) gpu_vblank_tick();
    ASSERT_EQ(gpustat() & (1u << 13), 1u << 13);
    gp1(0x08000004);
    EXPECT_EQ(gpustat() & (1u << 13), 0u);
    for (int pal : {1, 0}) {
        gpu_set_power_on_video_mode(pal);
        EXPECT_EQ(psx_video_timing_is_pal(), pal);
        EXPECT_EQ((gpustat() >> 20) & 1, uint32_t(pal));
        gpu_init();
        EXPECT_EQ(psx_video_timing_is_pal(), pal);
        EXPECT_EQ((gpustat() >> 20) & 1, uint32_t(pal));
    }
}

// A monochrome polyline's vertex count in the state image stops at two.
TEST_F(PortsTest, PolylineVertexCountStopsAtTwo) {
    gp0({0x48000000, xy(0, 0), xy(5, 5), xy(9, 0), xy(20, 3)});
    std::vector<uint8_t> image(gpu_snapshot_bytes());
    gpu_snapshot_write(image.data());
    EXPECT_EQ(image[240], 2);
    gp0({0x55555555});
}

// Every GP1 word reaches the reference model's hook; a GP1 reset keeps VRAM;
// a command keeps the guest address its first word came from, and a one-word
// command counts as one of one collected.
TEST_F(PortsTest, Gp1ReachesTheReferenceHookAndCommandsKeepTheirSource) {
    static std::vector<uint32_t> heard;
    PsxStateServices state = g_state_services;
    state.source_gpu_runtime_gp1 = [](uint32_t w) { heard.push_back(w); };
    state_services_install(&state);
    heard.clear();
    set_px(7, 7, 0x1234);
    for (uint32_t w : {0x00000000u, 0x04000002u, 0x08000001u}) gp1(w);
    EXPECT_EQ(heard, (std::vector<uint32_t>{0x00000000u, 0x04000002u, 0x08000001u}));
    state_services_reset_defaults();
    EXPECT_EQ(px(7, 7), 0x1234);
    auto section = [] {
        std::vector<uint8_t> b(gpu_snapshot_bytes());
        gpu_snapshot_write(b.data());
        return b;
    };
    auto u32 = [](const std::vector<uint8_t>& b, size_t o) {
        return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
    };
    gpu_set_gp0_source(0x80012340);  // as the DMA hands words over
    gpu_write_gp0(0xE1000005);
    std::vector<uint8_t> b = section();
    EXPECT_EQ(u32(b, 208), 1u);
    EXPECT_EQ(u32(b, 212), 1u);
    EXPECT_EQ(u32(b, 220), 0x80012340u);
    gpu_set_gp0_source(0x80012400);
    gpu_write_gp0(0x200000FF);
    gpu_set_gp0_source(0x80012404);
    gpu_write_gp0(xy(0, 0));
    b = section();
    EXPECT_EQ(u32(b, 220), 0x80012400u);
    EXPECT_EQ(u32(b, 208), 2u);
    EXPECT_EQ(u32(b, 212), 4u);
    gp0({xy(4, 0), xy(0, 4)});
}

// GP1(01h) drops a half-collected command or an open upload (telling the
// backend the upload closed) and leaves the interrupt flag; GP1(02h) leaves
// the display switch.
TEST_F(PortsTest, CommandBufferResetDropsOnlyTheCommandInProgress) {
    static std::vector<int> opens;
    static GpuBackend hooked;
    hooked = SW_BACKEND;
    hooked.vram_upload_open = [](int32_t open) { opens.push_back(open); };
    GpuServices services{};
    services.gl_backend_get = [] { return static_cast<const GpuBackend*>(&hooked); };
    gpu_services_install(&services);
    gr_set_backend(1);
    auto u32 = [](const std::vector<uint8_t>& b, size_t o) {
        return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
    };
    for (const bool upload : {true, false}) {
        gp0({0x1F000000});  // raise the GPU interrupt flag
        gp1(0x03000001);    // display off
        if (upload) {
            gp0({0xA0000000, xy(0, 0), xy(4, 4), 0});
        } else {
            gp0({0x380000FF, xy(0, 0), 0xFF});
        }
        opens.clear();
        gp1(0x01000000);
        EXPECT_EQ(opens, upload ? std::vector<int>{0} : std::vector<int>{}) << upload;
        std::vector<uint8_t> b(gpu_snapshot_bytes());
        gpu_snapshot_write(b.data());
        EXPECT_EQ(u32(b, 140), 0u) << upload;  // idle
        EXPECT_EQ(u32(b, 208), 0u) << upload;
        EXPECT_EQ(u32(b, 212), 0u) << upload;
        EXPECT_EQ(u32(b, 256), 0u) << upload;
        EXPECT_EQ(gpustat() & (1u << 24), 1u << 24) << upload;
        gp1(0x02000000);
        EXPECT_EQ(gpustat() & (1u << 24), 0u) << upload;
        EXPECT_EQ(gpustat() & (1u << 23), 1u << 23) << upload;
        gp0({0xE1000003});  // the next word is a command again
        EXPECT_EQ(gpustat() & 0xF, 3u) << upload;
    }
    // GP1(04h) sets the DMA direction alone.
    gp1(0x05000000u | 6u << 10 | 5u);
    gp1(0x04000002);
    EXPECT_EQ((gpustat() >> 29) & 3, 2u);
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    EXPECT_EQ(d.display_x, 5);
    EXPECT_EQ(d.display_y, 6);
    gr_set_backend(0);
    gpu_services_reset_defaults();
}

// In 480-line interlaced mode the odd-line bit reads 0 until the beam reaches
// the display area: before threshold / lines of the frame has passed, with the
// threshold the lines before the area's last line's distance from the bottom.
// Other modes show the field as it is.
TEST_F(PortsTest, OddLineBitWaitsForTheDisplayAreaIn480i) {
    if (!(gpu::r.lcf & 1)) gpu_vblank_tick();
    ASSERT_EQ(gpu::r.lcf & 1, 1u);
    struct Case { uint32_t mode; uint32_t y1, y2; };
    const Case cases[] = {
        {0x24, 16, 256}, {0x2C, 20, 308}, {0x24, 40, 100}, {0x24, 100, 40}, {0x24, 0, 400}, {0x2C, 300, 330},
        {0x2C, 320, 330}, {0x04, 16, 256}, {0x20, 16, 256}, {0x00, 16, 256},
    };
    for (const Case& c : cases) {
        gp1(0x08000000u | c.mode);
        gp1(0x07000000u | c.y1 | c.y2 << 10);
        const uint64_t V = g_psx_vblank_cycles;  // the frame of the mode's standard
        const bool i480 = (c.mode & 0x24) == 0x24;
        const uint64_t lines = (c.mode & 8) ? 314 : 263;
        const uint64_t y2 = std::min<uint64_t>(c.y2, lines);
        const uint64_t threshold = c.y1 < y2 ? lines - (y2 - std::min<uint64_t>(c.y1, lines)) : lines;
        const uint64_t edge = (threshold * V + lines - 1) / lines;  // the first cycle count at the area
        for (const uint64_t cycles : {uint64_t(0), edge - 1, edge, edge + 1, V - 1, V}) {
            if (cycles > V) continue;
            interrupts_set_cycles_since_vblank(uint32_t(cycles));
            const bool odd = !i480 || lines * cycles >= threshold * V;
            EXPECT_EQ(gpustat() >> 31, odd ? 1u : 0u)
                << "mode " << c.mode << " range " << c.y1 << ".." << c.y2 << " cycles " << cycles;
        }
    }
    interrupts_set_cycles_since_vblank(0);
    gp1(0x08000000);
}

// GPUSTAT shows the texture-disable register (which E1h never sets, and a
// loaded state may); the last GPUREAD word is kept in the state image.
TEST_F(PortsTest, TextureDisableBitAndTheLastReadWord) {
    gp0({0xE1000800});
    EXPECT_EQ(gpustat() & (1u << 15), 0u);
    std::vector<uint8_t> image(gpu_snapshot_bytes());
    gpu_snapshot_write(image.data());
    image[24] = 1;
    ASSERT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(gpustat() & (1u << 15), 1u << 15);
    gp0({0xE1000000});
    EXPECT_EQ(gpustat() & (1u << 15), 0u);
    set_px(3, 4, 0x1357);
    set_px(4, 4, 0x2468);
    gp0({0xC0000000, xy(3, 4), xy(2, 1)});
    ASSERT_EQ(gpuread(), 0x24681357u);
    std::vector<uint8_t> b(gpu_snapshot_bytes());
    gpu_snapshot_write(b.data());
    EXPECT_EQ(uint32_t(b[292]) | uint32_t(b[293]) << 8 | uint32_t(b[294]) << 16 | uint32_t(b[295]) << 24, 0x24681357u);
}

// With the queue model on the queue block carries the queued words, their
// sources and ranks, the count, credit and refill cycle, the walk gate and
// floor, the quad share and the terminator flag, and the polyline's vertices
// so far; a load puts every one back.
TEST_F(PortsTest, QueueBlockCarriesTheQueue) {
    gp0({0x48000000, xy(0, 0), xy(5, 5)});  // a polyline two vertices in
    source_gpu_queue_enabled = 1;
    const GpuQueue q0 = gpu_queue;
    const uint32_t pending0 = gpu_walk_quad_pending, terminator0 = source_ll_incomplete_terminator;
    const int32_t floor0 = gpu_walk_quad_floor, second0 = gpu_queue_quad_second;
    GpuQueue q{};
    for (uint32_t i = 0; i < 16; ++i) q.words[i] = 0x11000000u + i, q.sources[i] = 0x80010000u + 4 * i, q.ranks[i] = 100 + i;
    q.count = 5, q.credit = -17, q.last_cycle = 0x123456789ull;
    gpu_queue = q;
    gpu_walk_quad_pending = 1, gpu_walk_quad_floor = -3, gpu_queue_quad_second = 7, source_ll_incomplete_terminator = 1;
    std::vector<uint8_t> image(gpu_snapshot_bytes());
    ASSERT_EQ(image.size(), 296u + 236u);
    gpu_snapshot_write(image.data());
    auto u32 = [&](size_t o) {
        return uint32_t(image[o]) | uint32_t(image[o + 1]) << 8 | uint32_t(image[o + 2]) << 16 | uint32_t(image[o + 3]) << 24;
    };
    EXPECT_EQ(u32(296), 0x31515347u);
    EXPECT_EQ(u32(300), source_gpu_config);
    EXPECT_EQ(u32(304 + 4 * 3), 0x11000003u);
    EXPECT_EQ(u32(368 + 4 * 15), 0x8001003Cu);
    EXPECT_EQ(u32(432 + 4 * 9), 109u);
    EXPECT_EQ(u32(496), 5u);
    EXPECT_EQ(int32_t(u32(500)), -17);
    EXPECT_EQ(uint64_t(u32(504)) | uint64_t(u32(508)) << 32, 0x123456789ull);
    EXPECT_EQ(u32(512), 1u);
    EXPECT_EQ(int32_t(u32(516)), -3);
    EXPECT_EQ(int32_t(u32(520)), 7);
    EXPECT_EQ(u32(524), 2u);
    EXPECT_EQ(u32(528), 1u);
    gpu_queue = GpuQueue{};
    gpu_walk_quad_pending = 0, gpu_walk_quad_floor = 0, gpu_queue_quad_second = 0, source_ll_incomplete_terminator = 0;
    ASSERT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(std::vector<uint32_t>(gpu_queue.words, gpu_queue.words + 16), std::vector<uint32_t>(q.words, q.words + 16));
    EXPECT_EQ(std::vector<uint32_t>(gpu_queue.sources, gpu_queue.sources + 16),
              std::vector<uint32_t>(q.sources, q.sources + 16));
    EXPECT_EQ(std::vector<uint32_t>(gpu_queue.ranks, gpu_queue.ranks + 16), std::vector<uint32_t>(q.ranks, q.ranks + 16));
    EXPECT_EQ(gpu_queue.count, 5u);
    EXPECT_EQ(gpu_queue.last_cycle, 0x123456789ull);
    EXPECT_EQ(gpu_walk_quad_pending, 1u);
    EXPECT_EQ(gpu_walk_quad_floor, -3);
    EXPECT_EQ(gpu_queue_quad_second, 7);
    EXPECT_EQ(source_ll_incomplete_terminator, 1u);
    gpu_queue = q0;
    gpu_walk_quad_pending = pending0, gpu_walk_quad_floor = floor0, gpu_queue_quad_second = second0;
    source_ll_incomplete_terminator = terminator0;
    source_gpu_queue_enabled = 0;
    gp0({0x55555555});
    source_gpu_queue_enabled = 1;  // no polyline under way: no vertices
    gpu_snapshot_write(image.data());
    EXPECT_EQ(u32(524), 0u);
    source_gpu_queue_enabled = 0;
}

TEST_F(PortsTest, PresentWordWithoutMarkerStillLoads) {
    std::vector<uint8_t> image(gpu_snapshot_bytes());
    gpu_snapshot_write(image.data());
    image[280] = 0x02, image[281] = 0x00;  // hold 2, no marker: skip taken from the low bits
    ASSERT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1);
    gpu_vblank_tick();
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 1u);
    gpu_snapshot_mask_present_helpers(image.data(), uint32_t(image.size()));
    EXPECT_EQ(image[280], 0);
}

}  // namespace

namespace {

class PassCheckpointTest : public GpuTest {};

// A render pass puts the register file aside and gets it back exactly once.
TEST_F(PassCheckpointTest, OneSlotConsumedByTheRestore) {
    auto area_right = [] {
        GpuDrawArea a{};
        gpu_get_draw_area(&a);
        return a.right;
    };
    gp0({0xE4000000 | (100u << 10) | 200u});
    gpu_pass_checkpoint_restore();  // nothing saved: nothing changes
    EXPECT_EQ(area_right(), 200);

    ASSERT_EQ(gpu_pass_checkpoint_save(), 1);
    const uint64_t saved_hash = gpu_pass_state_hash();
    gp0({0xE4000000 | (100u << 10) | 300u});
    EXPECT_NE(gpu_pass_state_hash(), saved_hash);
    gpu_pass_checkpoint_restore();
    EXPECT_EQ(area_right(), 200);
    EXPECT_EQ(gpu_pass_state_hash(), saved_hash);

    gp0({0xE4000000 | (100u << 10) | 300u});
    gpu_pass_checkpoint_restore();  // the slot was consumed
    EXPECT_EQ(area_right(), 300);
}

// The widescreen layer's frame bookkeeping and the draw-offset statistics
// the pass disturbs come back with the registers.
TEST_F(PassCheckpointTest, PassLeavesNoWidescreenOrOffsetTrace) {
    gp0({0xE5000000 | (8u << 11) | 4u});
    const uint32_t scale = ws::det.world_scale, fmv = ws::det.fmv_frame;
    const int32_t offsets = gpu::r.doff_cnt_this;
    ASSERT_EQ(gpu_pass_checkpoint_save(), 1);
    ws::det.world_scale = scale + 7;
    ws::det.fmv_frame = fmv + 1;
    gp0({0xE5000000 | (20u << 11) | 4u});
    gpu_pass_checkpoint_restore();
    EXPECT_EQ(ws::det.world_scale, scale);
    EXPECT_EQ(ws::det.fmv_frame, fmv);
    EXPECT_EQ(gpu::r.doff_cnt_this, offsets);
    EXPECT_EQ(gpu::r.draw_offset_y, 8);
}

// The checkpoint slot holds a section of up to 512 bytes; a longer one (the
// reference model's tail) is refused, and so is its hash.
TEST_F(PassCheckpointTest, SlotTakesASectionOfUpTo512Bytes) {
    static uint32_t model_bytes;
    PsxStateServices state = g_state_services;
    state.source_gpu_runtime_snapshot_bytes = [] { return model_bytes; };
    state.source_gpu_runtime_snapshot_write = [](uint8_t* out) { std::fill_n(out, model_bytes, uint8_t(0)); };
    state_services_install(&state);
    const uint32_t plain = gpu_snapshot_bytes() - model_bytes;
    model_bytes = 512 - plain;
    ASSERT_EQ(gpu_snapshot_bytes(), 512u);
    EXPECT_EQ(gpu_pass_checkpoint_save(), 1);
    gpu_pass_checkpoint_restore();
    EXPECT_NE(gpu_pass_state_hash(), 0u);
    model_bytes = 513 - plain;
    EXPECT_EQ(gpu_pass_checkpoint_save(), 0);
    EXPECT_EQ(gpu_pass_state_hash(), 0u);
    state_services_reset_defaults();
}

TEST_F(PassCheckpointTest, HashSeesGpustatPolls) {
    const uint64_t before = gpu_pass_state_hash();
    gpustat();
    EXPECT_NE(gpu_pass_state_hash(), before);
}

}  // namespace
