// The reference GPU service model: triangle and block costs, GP0 streams
// through the FIFO and the budget, readiness, the fatal refusals, the frame
// latch and return, the wire images and a state image carrying them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/bus/halt.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/ws_site_services.h"
#include "runtime/cpu/ws_site_exec.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/cdrom/cdrom_diagnostics.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/video_timing.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/cpu/precise_exec.h"
#include "runtime/hw/clock.h"
#include "runtime/savestate/input_route_observer.h"
#include "runtime/savestate/savestate_slots.h"
#include "runtime/savestate/source_gpu_runtime.h"
#include "runtime/savestate/state_image.h"
#include "runtime/state/state_writer.h"
#include "savestate_fixture.h"

namespace {

using source_gpu_model::polygon_cost;
using source_gpu_model::transfer_words;

uint32_t xy(int x, int y) { return (uint32_t(y & 0xFFFF) << 16) | uint32_t(x & 0xFFFF); }

struct Record {
    int32_t kind;
    std::vector<uint32_t> words;
};
std::vector<Record> s_records;

int32_t record_sink(int32_t kind, int32_t words, const uint32_t* data)
{
    s_records.push_back({kind, std::vector<uint32_t>(data, data + words)});
    return 0;
}

SourceCommandState command()
{
    SourceCommandState st;
    source_gpu_runtime_copy(nullptr, &st);
    return st;
}

SourceServiceClock service_clock()
{
    SourceServiceClock c;
    source_gpu_runtime_copy(&c, nullptr);
    return c;
}

struct Halt {
    int status;
    std::string err;
};

// Runs fn and reports the halt it ended in (status 0 when it returned).
Halt run_halting(const std::function<void()>& fn)
{
    testing::internal::CaptureStderr();
    const int status = psx_run_catching_halts([](void* f) { (*static_cast<const std::function<void()>*>(f))(); },
                                              const_cast<std::function<void()>*>(&fn));
    Halt h{status, testing::internal::GetCapturedStderr()};
    psx_halt_clear();
    return h;
}

class SourceGpuModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        state_services_reset_defaults();
        source_gpu_runtime_reset_for_tests();
        psx_clock_reset_registrations();
        psx_cycles_reset_for_boot();
        source_gpu_runtime_install();
        source_gpu_runtime_set_dispatch_sink(record_sink);
        source_gpu_runtime_init();
        s_records.clear();
    }
    void TearDown() override
    {
        source_gpu_runtime_reset_for_tests();
        state_services_reset_defaults();
        psx_clock_reset_registrations();
    }
    static void gp0(const std::vector<uint32_t>& words)
    {
        for (uint32_t w : words) source_gpu_runtime_gp0(w);
    }
    // The clock's own service brings the model (and every other device) to cycle.
    static void run_to(uint64_t cycle)
    {
        psx_cycle_count = cycle;
        psx_devices_service_to_now();
    }
    // The whole of VRAM as the drawing area.
    static void clip_all() { gp0({0xE3000000, 0xE4000000 | 1023 | (511u << 10)}); }
};

SourceCommandState cost_state(uint32_t w0, const std::vector<std::pair<int, int>>& vertices, uint32_t mask = 0)
{
    SourceCommandState st{};
    st.clip_x2 = 1023, st.clip_y2 = 511;
    st.mask = mask;
    const uint32_t g = (w0 >> 28) & 1, t = (w0 >> 26) & 1;
    st.polygon_words[0] = w0;
    for (size_t k = 0; k < vertices.size(); ++k) {
        const size_t at = 1 + k * (1 + g + t);
        st.polygon_words[at] = xy(vertices[k].first, vertices[k].second);
        if (t) st.polygon_words[at + 1] = 0;
        if (g && k + 1 < vertices.size()) st.polygon_words[at + 1 + t] = 0x00FFFFFF;
    }
    return st;
}

}  // namespace

TEST(SourceGpuCosts, TrianglesChargeTheirBaseAndTheirPixels)
{
    const std::vector<std::pair<int, int>> corner = {{0, 0}, {4, 0}, {0, 4}};  // lines of 4, 3, 2, 1 pixels
    const std::vector<std::pair<int, int>> line = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    struct Case {
        const char* what;
        SourceCommandState st;
        int second;
        int want;
    } cases[] = {
        {"flat, wider than 1023", cost_state(0x20000000, {{0, 0}, {1100, 0}, {0, 10}}), 0, 84},
        {"flat, taller than 511", cost_state(0x20000000, {{0, 0}, {10, 0}, {0, 600}}), 0, 84},
        {"wider than 1023 from the first", cost_state(0x20000000, {{-600, 5}, {600, 0}, {600, 10}}), 0, 84},
        {"wider than 1023 from the second", cost_state(0x20000000, {{600, 0}, {-600, 5}, {600, 10}}), 0, 84},
        {"wider than 1023 to the second", cost_state(0x20000000, {{-600, 0}, {600, 5}, {-600, 10}}), 0, 84},
        {"wider than 1023 to the first", cost_state(0x20000000, {{600, 5}, {-600, 0}, {-600, 10}}), 0, 84},
        {"wider than 1023 from the third", cost_state(0x20000000, {{600, 100}, {600, 110}, {-600, 105}}), 0, 84},
        {"exactly 1024 wide", cost_state(0x20000000, {{-512, 0}, {512, 5}, {-512, 10}}), 0, 84},
        {"exactly 512 tall", cost_state(0x20000000, {{0, 0}, {5, 512}, {10, 0}}), 0, 84},
        {"taller than 511 to the second", cost_state(0x20000000, {{0, 0}, {5, 600}, {10, 0}}), 0, 84},
        {"taller than 511 from the second", cost_state(0x20000000, {{0, 600}, {5, 0}, {10, 600}}), 0, 84},
        {"taller than 511 to the first", cost_state(0x20000000, {{0, 600}, {5, 0}, {10, 0}}), 0, 84},
        {"taller than 511 from the first", cost_state(0x20000000, {{0, 0}, {5, 600}, {10, 600}}), 0, 84},
        {"far right but narrow", cost_state(0x20000000, {{600, 0}, {620, 5}, {605, 10}}), 0, 169},
        {"gouraud textured, zero area", cost_state(0x3C000000, line), 0, 84 + 450},
        {"its quad's second half", cost_state(0x3C000000, line), 1, 46 + 450},
        {"flat opaque adds w", cost_state(0x20000000, corner), 0, 84 + 10},
        {"mask bit 1 adds w + ceil(w/2)", cost_state(0x20000000, corner, 2), 0, 84 + 16},
        {"semi-transparent likewise", cost_state(0x22000000, corner), 0, 84 + 16},
        {"textured adds 2w", cost_state(0x24000000, corner), 0, 84 + 180 + 20},
        {"gouraud adds 2w", cost_state(0x30000000, corner), 0, 84 + 288 + 20},
    };
    for (const Case& c : cases) EXPECT_EQ(polygon_cost(c.st, c.second), c.want) << c.what;

    // Start vertex left of the others, all of it above the clip top: each
    // line from the start down pays 2, the lines above it nothing.
    SourceCommandState above = cost_state(0x20000000, {{0, 5}, {10, 0}, {10, 10}});
    above.clip_y1 = 100;
    EXPECT_EQ(polygon_cost(above, 0), 84 + 5 * 2);
    // Interlace skipping leaves out the displayed field's lines.
    SourceCommandState skip = cost_state(0x20000000, corner);
    skip.display_mode = source_gpu::DISPLAY_VRES | source_gpu::DISPLAY_INTERLACE;
    skip.field_parity = 0;
    EXPECT_EQ(polygon_cost(skip, 0), 84 + 3 + 1);

    // Triangles in general position: each line pays its width between the two
    // crossings (rounded up), inside the clip; lines above the clip top pay 2
    // on the walk down from the leftmost vertex, and lines below the clip
    // bottom on the walk up; coordinates wrap at 11 bits.
    struct Clip {
        uint32_t x1 = 0, y1 = 0, x2 = 1023, y2 = 511;
    };
    const struct General {
        const char* what;
        uint32_t w0;
        std::vector<std::pair<int, int>> vertices;
        Clip clip;
        int32_t offset_x, offset_y;
        int want;
    } general[] = {
        {"leftmost first", 0x20000000, {{10, 20}, {30, 25}, {18, 40}}, {}, 0, 0, 262},
        {"leftmost second", 0x20000000, {{30, 20}, {5, 28}, {22, 41}}, {}, 0, 0, 315},
        {"leftmost third", 0x20000000, {{25, 10}, {40, 30}, {3, 22}}, {}, 0, 0, 393},
        {"leftmost first, clip top through it", 0x20000000, {{10, 20}, {30, 25}, {18, 40}}, {0, 30}, 0, 0, 170},
        {"leftmost second, clip top through it", 0x20000000, {{30, 20}, {5, 28}, {22, 41}}, {0, 30}, 0, 0, 200},
        {"leftmost third, clip top through it", 0x20000000, {{25, 10}, {40, 30}, {3, 22}}, {0, 25}, 0, 0, 148},
        {"leftmost third, clip bottom through it", 0x20000000, {{25, 10}, {40, 30}, {3, 22}}, {0, 0, 1023, 15}, 0, 0,
         134},
        {"first and third leftmost: the first", 0x20000000, {{5, 0}, {20, 10}, {5, 20}}, {0, 8}, 0, 0, 211},
        {"first and second leftmost: the second", 0x20000000, {{5, 0}, {5, 20}, {20, 10}}, {0, 8}, 0, 0, 195},
        {"second and third leftmost: the third", 0x20000000, {{20, 10}, {5, 0}, {5, 20}}, {0, 8}, 0, 0, 195},
        {"second and third leftmost, the third above the clip", 0x20000000, {{20, 10}, {5, 20}, {5, 0}}, {0, 8}, 0, 0,
         211},
        {"left to right in order: the first", 0x20000000, {{0, 0}, {5, 20}, {10, 10}}, {0, 8}, 0, 0, 152},
        {"leftmost second, clip top and bottom through it", 0x20000000, {{30, 20}, {5, 28}, {22, 41}}, {0, 25, 1023, 35},
         0, 0, 262},
        {"clip left and right through it", 0x20000000, {{10, 20}, {30, 25}, {18, 40}}, {15, 0, 25, 511}, 0, 0, 225},
        {"drawing offset", 0x20000000, {{10, 20}, {30, 25}, {18, 40}}, {}, -20, 100, 165},
        {"x below -1024 wraps to the right", 0x20000000, {{-1000, 0}, {-980, 10}, {-990, 20}}, {}, -1000, 0, 229},
        {"y past 1023 wraps above the clip", 0x20000000, {{0, 25}, {20, 10}, {10, 40}}, {}, 0, 1000, 114},
        {"three vertices on a line above the clip: only the base", 0x20000000, {{1, 10}, {2, 11}, {3, 12}}, {0, 100}, 0,
         0, 84},
        {"semi-transparent", 0x22000000, {{10, 20}, {30, 25}, {18, 40}}, {}, 0, 0, 355},
        {"textured", 0x24000000, {{10, 20}, {30, 25}, {18, 40}}, {}, 0, 0, 620},
    };
    for (const General& c : general) {
        SourceCommandState st = cost_state(c.w0, c.vertices);
        st.clip_x1 = c.clip.x1, st.clip_y1 = c.clip.y1, st.clip_x2 = c.clip.x2, st.clip_y2 = c.clip.y2;
        st.offset_x = c.offset_x, st.offset_y = c.offset_y;
        EXPECT_EQ(polygon_cost(st, 0), c.want) << c.what;
    }
    SourceCommandState odd = cost_state(0x20000000, {{10, 20}, {30, 25}, {18, 40}});
    odd.display_mode = source_gpu::DISPLAY_VRES | source_gpu::DISPLAY_INTERLACE;
    odd.field_parity = 1;
    EXPECT_EQ(polygon_cost(odd, 0), 172);

    EXPECT_EQ(transfer_words(xy(3, 1)), 2u);
    EXPECT_EQ(transfer_words(0), 262144u);
    // Lengths at the edges of each command range.
    const std::pair<uint32_t, int> lengths[] = {
        {0x1F000000, 1}, {0x20000000, 4}, {0x3C000000, 9}, {0x3F000000, 9}, {0x40000000, 3}, {0x4A000000, 3},
        {0x5F000000, 4}, {0x60000000, 3}, {0x7C000000, 3}, {0x7F000000, 3}, {0x80000000, 4}, {0x02000000, 3},
        {0xA0000000, 3}, {0xC0000000, 3}, {0xE1000000, 1},
    };
    for (const auto& [word, length] : lengths)
        EXPECT_EQ(source_gpu_model::command_length(word), length) << std::hex << word;
    for (uint32_t op : {0x00u, 0x03u, 0x1Eu, 0xE3u, 0xE5u}) EXPECT_TRUE(source_gpu_model::immediate_command(op)) << op;
    for (uint32_t op : {0x01u, 0x02u, 0x1Fu, 0xE2u, 0xE6u}) EXPECT_FALSE(source_gpu_model::immediate_command(op)) << op;
}

TEST_F(SourceGpuModel, ImmediateWordsApplyAtOnceAndBlocksChargeTheirCost)
{
    gp0({0xE3000000 | 5 | (7u << 10)});
    SourceCommandState st = command();
    EXPECT_EQ(st.clip_x1, 5u);
    EXPECT_EQ(st.clip_y1, 7u);
    EXPECT_EQ(st.queued, 0u);
    EXPECT_EQ(st.budget, 0);
    ASSERT_EQ(s_records.size(), 1u);
    EXPECT_EQ(s_records[0].kind, 1);

    gp0({0x02000000, xy(0, 0), xy(16, 0)});  // fill of height 0
    EXPECT_EQ(command().budget, -48);
    EXPECT_EQ(command().last_command, 0x02u);
    run_to(1000);  // budget back at its 256 ceiling
    EXPECT_EQ(command().budget, 256);
    gp0({0x7C000000, xy(100, 100), 0});  // 16x16 outside the clip rectangle
    EXPECT_EQ(command().budget, 256 - 18);
    run_to(2000);
    gp0({0x80000000, 0, 0, 0});  // a copy of 0x0 moves 1024x512
    EXPECT_EQ(command().budget, 256 - (2 * 1024 * 512 + 2));

    // Inside the clip rectangle a fill pays per line and per 16-pixel group, a
    // rectangle per pixel, and half its columns again when semi-transparent or
    // drawn with the mask bit read.
    run_to(2000 + 1024 * 1024 + 1000);
    ASSERT_EQ(command().budget, 256);
    clip_all();
    struct Step {
        const char* what;
        std::vector<uint32_t> words;
        int32_t cost;
    } steps[] = {
        {"fill 20 x 3", {0x02000000, xy(0, 0), xy(20, 3)}, 46 + 3 * (9 + 2 * 2) + 2},
        {"fill 20 x 3 from line 10", {0x02000000, xy(0, 10), xy(20, 3)}, 46 + 3 * (9 + 2 * 2) + 2},
        {"opaque 4 x 1 at line 10", {0x60000000, xy(1, 10), xy(4, 1)}, 16 + 4 + 2},
        {"fill 16 x 1", {0x02000000, xy(0, 0), xy(16, 1)}, 46 + (9 + 2 * 1) + 2},
        {"textured 4 x 2", {0x64000000, xy(1, 0), 0, xy(4, 2)}, 16 + 4 * 2 + 2},
        {"a dot", {0x68000000, xy(1, 0)}, 16 + 1 + 2},
        {"4 x 2 at (1, 5) drawn at offset (-2, -6): 3 x 1 of it inside",
         {0xE5000000 | (uint32_t(-2) & 0x7FF) | ((uint32_t(-6) & 0x7FF) << 11), 0x60000000, xy(1, 5), xy(4, 2),
          0xE5000000},
         16 + 3 + 2},
        {"left of the clip", {0x60000000, xy(-20, 0), xy(4, 2)}, 16 + 2},
        {"above the clip", {0x60000000, xy(0, -20), xy(4, 2)}, 16 + 2},
        {"an 8 x 8 sprite", {0x70000000, xy(0, 0)}, 16 + 64 + 2},
        {"a 16 x 16 sprite", {0x78000000, xy(0, 0)}, 16 + 256 + 2},
        {"opaque 4 x 2 at x 1", {0x60000000, xy(1, 0), xy(4, 2)}, 16 + 4 * 2 + 2},
        {"semi-transparent", {0x62000000, xy(1, 0), xy(4, 2)}, 16 + (4 + 2 - 0 + 1) * 2 + 2},
        {"semi-transparent at x 3", {0x62000000, xy(3, 0), xy(4, 1)}, 16 + (4 + 3 - 1 + 1) + 2},
        {"mask bit read", {0xE6000002, 0x60000000, xy(1, 0), xy(4, 2)}, 2 + 16 + (4 + 3) * 2 + 2},
        {"mask bit set only", {0xE6000001, 0x60000000, xy(1, 0), xy(4, 2)}, 2 + 16 + 4 * 2 + 2},
        {"a copy of 3 x 2", {0x80000000, xy(1, 2), xy(3, 4), xy(3, 2)}, 2 * 3 * 2 + 2},
    };
    uint64_t at = 2000 + 1024 * 1024 + 1000;
    for (const Step& s : steps) {
        run_to(at += 1000);
        const int32_t before = command().budget;
        gp0(s.words);
        EXPECT_EQ(before - command().budget, s.cost) << s.what;
    }

    // A 480-line interlaced display: a fill leaves out the displayed field's lines.
    source_gpu_runtime_gp1(0x08000024);
    for (int y0 : {10, 11}) {
        run_to(at += 1000);
        const uint32_t parity = command().field_parity;
        int drawn = 0;
        for (int y = y0; y < y0 + 3; ++y) drawn += uint32_t(y & 1) != parity;
        const int32_t before = command().budget;
        gp0({0x02000000, xy(0, y0), xy(20, 3)});
        EXPECT_EQ(before - command().budget, 46 + drawn * (9 + 2 * 2) + 2) << "from line " << y0;
    }
}

TEST_F(SourceGpuModel, ATexturedPolygonTakesItsPageIntoTheDrawMode)
{
    clip_all();
    const struct {
        const char* what;
        std::vector<uint32_t> words;
    } polygons[] = {
        {"flat textured", {0x24000000, xy(0, 0), 0, xy(4, 0), 0x00120000, xy(0, 4), 0}},
        {"gouraud textured", {0x34000000, xy(0, 0), 0, 0, xy(4, 0), 0x00120000, 0, xy(0, 4), 0}},
    };
    uint64_t at = 0;
    for (const auto& p : polygons) {
        run_to(at += 100000);
        gp0({0xE1003FFF});
        run_to(at += 100000);
        gp0(p.words);
        ASSERT_EQ(command().queued, 0u) << p.what;
        for (uint32_t w : command().fifo) EXPECT_EQ(w, 0u) << p.what << ": words taken are cleared";
        // The page, depth and dither-off bits come from the polygon; the rest stays.
        EXPECT_EQ(command().draw_mode, 0x3612u) << p.what;
    }
}

// A line pays twice its longer side, or only its base when it does not fit
// 1024 x 512; a polyline's further segments the same from a lower base.
TEST_F(SourceGpuModel, ALineChargesTwiceItsLongerSideWhenItFitsTheDrawingArea)
{
    clip_all();
    const struct {
        const char* what;
        std::vector<uint32_t> words;
        int32_t cost;
    } lines[] = {
        {"3 down from line 5", {0x40000000, xy(2, 5), xy(2, 8)}, 18 + 6},
        {"3 up to line 5", {0x40000000, xy(2, 8), xy(2, 5)}, 18 + 6},
        {"1023 across", {0x40000000, xy(-511, 1), xy(512, 1)}, 18 + 2046},
        {"1024 across", {0x40000000, xy(-512, 1), xy(512, 1)}, 18},
        {"511 down", {0x40000000, xy(0, -255), xy(0, 256)}, 18 + 1022},
        {"512 down", {0x40000000, xy(0, -256), xy(0, 256)}, 18},
        {"a polyline's second segment", {0x48000000, xy(0, 0), xy(0, 2), xy(0, 7), 0x50005000}, 18 + 4 + 16 + 10},
        {"gouraud, 3 down", {0x50000000, xy(2, 5), 0x00FF00, xy(2, 8)}, 18 + 6},
        {"a gouraud polyline's second and third segments",
         {0x58000000, xy(0, 0), 0x00FF00, xy(0, 2), 0x0000FF, xy(0, 7), 0xFF0000, xy(0, 8), 0x50005000},
         18 + 4 + 16 + 10 + 16 + 2},
    };
    uint64_t at = 0;
    for (const auto& l : lines) {
        run_to(at += 1 << 20);
        ASSERT_EQ(command().budget, 256) << l.what;
        gp0(l.words);
        EXPECT_EQ(256 - command().budget, l.cost) << l.what;
    }
    // Each segment of the gouraud polyline starts from the colour and vertex the one before ended on.
    ASSERT_GE(s_records.size(), 2u);
    EXPECT_EQ(s_records[s_records.size() - 2].words, (std::vector<uint32_t>{0x5800FF00, xy(0, 2), 0x0000FF, xy(0, 7)}));
    EXPECT_EQ(s_records.back().words, (std::vector<uint32_t>{0x580000FF, xy(0, 7), 0xFF0000, xy(0, 8)}));
}

TEST_F(SourceGpuModel, CommandsWaitForBudgetAndQuadsDispatchInTwoHalves)
{
    clip_all();
    EXPECT_EQ(source_gpu_runtime_ready(), 1);
    EXPECT_EQ(source_gpu_runtime_status_bits(), (1u << 26) | (1u << 28));
    // A flat quad too wide to draw: each half costs its base.
    gp0({0x28FFFFFF, xy(0, 0), xy(1100, 0), xy(0, 10), xy(1100, 10)});
    SourceCommandState st = command();
    EXPECT_EQ(st.budget, -84);
    EXPECT_EQ(st.phase, 2u);
    ASSERT_EQ(s_records.size(), 3u);
    EXPECT_EQ(s_records[2].kind, 2);
    EXPECT_EQ(s_records[2].words.size(), 4u);
    // A triangle behind it waits in the FIFO.
    gp0({0x20FFFFFF, xy(0, 0), xy(1100, 0), xy(0, 10)});
    EXPECT_EQ(command().queued, 5u);
    EXPECT_EQ(source_gpu_runtime_ready(), 0);
    EXPECT_EQ(source_gpu_runtime_status_bits() & (1u << 26), 0u);
    EXPECT_EQ(source_gpu_runtime_cycles_to_event(), 128u);

    // At cycle 128 both services run, but the FIFO is processed once: the quad's second half.
    run_to(128);
    st = command();
    EXPECT_EQ(st.budget, -84 + 256 - 46);
    EXPECT_EQ(st.quad_tail_count, 1u);
    EXPECT_EQ(st.phase, 0u);
    ASSERT_EQ(s_records.size(), 4u);
    EXPECT_EQ(s_records[3].kind, 3);
    EXPECT_EQ(s_records[3].words.size(), 5u);
    run_to(256);
    st = command();
    EXPECT_EQ(st.queued, 0u);
    EXPECT_EQ(st.polygon_count, 2u);
    EXPECT_EQ(s_records.size(), 5u);
    // The triangle's words replace the quad's, the rest cleared (a saved state carries them).
    const uint32_t triangle[12] = {0x20FFFFFF, xy(0, 0), xy(1100, 0), xy(0, 10)};
    EXPECT_EQ(std::memcmp(st.polygon_words, triangle, sizeof triangle), 0);
}

// Every kind of quad waits for its fourth vertex's words, then charges its
// second triangle (vertices 1, 2, 3) and hands on the whole quad.
TEST_F(SourceGpuModel, EachKindOfQuadTakesItsFourthVertexAndCostsItsSecondTriangle)
{
    // (0,10) (4,10) (0,14) (8,14): the first triangle draws lines of 4, 3, 2
    // and 1 pixels, the second 0, 2, 4 and 6.
    const struct {
        const char* what;
        uint32_t command;
        int extra, per_pixel;
    } kinds[] = {
        {"flat", 0x28000000, 0, 1},
        {"textured", 0x2C000000, 180, 2},
        {"gouraud", 0x38000000, 288, 2},
        {"gouraud textured", 0x3C000000, 450, 2},
    };
    for (const auto& k : kinds) {
        SetUp();
        clip_all();
        const bool g = k.command & (1u << 28), t = k.command & (1u << 26);
        std::vector<uint32_t> quad = {k.command | 0x808080};
        const std::pair<int, int> vertices[] = {{0, 10}, {4, 10}, {0, 14}, {8, 14}};
        for (int i = 0; i < 4; ++i) {
            if (g && i > 0) quad.push_back(0x00102030u * uint32_t(i));
            quad.push_back(xy(vertices[i].first, vertices[i].second));
            if (t) quad.push_back(0x00000101u * uint32_t(i + 1));
        }
        const size_t wpv = 1 + g + t, first = quad.size() - wpv;
        gp0(std::vector<uint32_t>(quad.begin(), quad.begin() + long(first)));
        EXPECT_EQ(command().budget, -(84 + k.extra + 10 * k.per_pixel)) << k.what;
        run_to(10000);
        ASSERT_EQ(command().budget, 256) << k.what;
        for (size_t i = first; i + 1 < quad.size(); ++i) gp0({quad[i]});
        EXPECT_EQ(command().quad_tail_count, 0u) << k.what << ": all of the fourth vertex is needed";
        gp0({quad.back()});
        const SourceCommandState st = command();
        EXPECT_EQ(st.quad_tail_count, 1u) << k.what;
        EXPECT_EQ(st.phase, 0u) << k.what;
        EXPECT_EQ(256 - st.budget, 46 + k.extra + 12 * k.per_pixel) << k.what;
        ASSERT_FALSE(s_records.empty());
        EXPECT_EQ(s_records.back().kind, 3) << k.what;
        EXPECT_EQ(s_records.back().words, quad) << k.what;
    }
}

// A polygon needs both clip bounds on lines 0-511, and under interlace
// skipping the field permit a restored state may have taken away.
TEST_F(SourceGpuModel, APolygonStartsOnlyInsideLine512AndWithTheFieldPermitWhenSkipping)
{
    const struct {
        const char* what;
        std::vector<uint32_t> setup;
        uint32_t permit;
        int status;
    } cases[] = {
        {"clip lines 511 to 511", {0xE3000000 | (511u << 10), 0xE4000000 | 1023 | (511u << 10)}, 1, 0},
        {"clip top 512", {0xE3000000 | (512u << 10), 0xE4000000 | 1023 | (511u << 10)}, 1, 2},
        {"clip bottom 512", {0xE3000000, 0xE4000000 | 1023 | (512u << 10)}, 1, 2},
        {"skipping with the permit", {0x0E000000}, 1, 0},
        {"skipping without the permit", {0x0E000000}, 0, 2},
        {"drawing to the displayed field without the permit", {0xE1000400}, 0, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        clip_all();
        source_gpu_runtime_gp1(0x08000024);  // 480-line interlaced
        uint8_t wire[384];
        source_gpu_service_wire_write(wire);
        wire[112] = uint8_t(c.permit);
        ASSERT_EQ(source_gpu_service_wire_read(wire, sizeof wire), 1) << c.what;
        run_to(1000);
        gp0(c.setup);
        run_to(2000);
        const Halt h = run_halting([] { gp0({0x20FFFFFF, xy(0, 0), xy(4, 0), xy(0, 4)}); });
        EXPECT_EQ(h.status, c.status) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(command().polygon_count, 1u) << c.what;
        } else {
            EXPECT_NE(h.err.find("error=1"), std::string::npos) << c.what << ": " << h.err;
        }
    }
}

// An immediate word queued behind a waiting command is applied and handed on
// alone when it reaches the head, and the command behind it still runs.
TEST_F(SourceGpuModel, AQueuedImmediateWordAppliesWhenItReachesTheHead)
{
    clip_all();
    const std::vector<uint32_t> wide = {0x20FFFFFF, xy(0, 0), xy(1100, 0), xy(0, 10)};
    const std::vector<uint32_t> fill = {0x02000000, xy(0, 0), xy(16, 1)};
    const uint32_t clip = 0xE3000000 | 5 | (7u << 10);
    gp0(wide);  // starts at once and leaves the budget negative
    gp0(wide);
    gp0({clip});
    gp0(fill);
    EXPECT_EQ(command().queued, 8u);
    EXPECT_EQ(command().clip_x1, 0u);
    s_records.clear();
    run_to(100000);
    const SourceCommandState st = command();
    EXPECT_EQ(st.queued, 0u);
    EXPECT_EQ(st.clip_x1, 5u);
    EXPECT_EQ(st.clip_y1, 7u);
    ASSERT_EQ(s_records.size(), 3u);
    EXPECT_EQ(s_records[1].kind, 1);
    EXPECT_EQ(s_records[1].words, std::vector<uint32_t>{clip});
    EXPECT_EQ(s_records[2].words, fill);
}

TEST_F(SourceGpuModel, PolylineTerminatorDropsTheWordsBehindIt)
{
    clip_all();
    gp0({0x48FFFFFF, xy(0, 0), xy(10, 0)});
    EXPECT_EQ(command().budget, -(18 + 20));
    EXPECT_EQ(command().polyline_active, 1u);
    gp0({xy(10, 10), 0x55555555, 0xE1000123});
    EXPECT_EQ(command().queued, 3u);
    run_to(128);
    SourceCommandState st = command();
    EXPECT_EQ(st.budget, -38 + 256 - (16 + 20));
    ASSERT_FALSE(s_records.empty());
    EXPECT_EQ(s_records.back().words, (std::vector<uint32_t>{0x48FFFFFF, xy(10, 0), xy(10, 10)}));
    run_to(400);
    st = command();
    EXPECT_EQ(st.polyline_active, 0u);
    EXPECT_EQ(st.queued, 0u);
    EXPECT_EQ(st.draw_mode, 0u);  // the E1h behind the terminator was dropped
}

TEST_F(SourceGpuModel, UploadDataWordsAreDispatchedOneByOne)
{
    gp0({0xA0000000, xy(0, 0), xy(3, 1)});
    SourceCommandState st = command();
    EXPECT_EQ(st.phase, 4u);
    EXPECT_EQ(st.transfer_remaining, 2u);
    EXPECT_EQ(source_gpu_runtime_ready(), 1);
    gp0({0x11112222, 0x33334444});  // data words: never checked as commands
    run_to(1000);
    st = command();
    EXPECT_EQ(st.phase, 0u);
    EXPECT_EQ(st.queued, 0u);
    ASSERT_EQ(s_records.size(), 3u);
    EXPECT_EQ(s_records[1].kind, 4);
    EXPECT_EQ(s_records[2].words, std::vector<uint32_t>{0x33334444});

    gp0({0xC0000000, 0, xy(2, 1)});
    EXPECT_EQ(command().phase, 8u);
    EXPECT_NE(source_gpu_runtime_status_bits() & (1u << 27), 0u);
    source_gpu_runtime_read();
    EXPECT_EQ(command().phase, 0u);
    source_gpu_runtime_read();  // nothing left: no change
    EXPECT_EQ(command().transfer_remaining, 0u);
}

TEST_F(SourceGpuModel, InconsistenciesEndTheRunWithStatusTwo)
{
    Halt h = run_halting([] { source_gpu_runtime_gp0(0x1F000000); });
    EXPECT_EQ(h.status, 2);
    EXPECT_NE(h.err.find("[source-gpu-service] rejected incoming GP0=1F000000 error=1\n"), std::string::npos) << h.err;
    EXPECT_NE(h.err.find("[source-gpu-service] unsupported GP0 word at 0\n"), std::string::npos) << h.err;
}

TEST_F(SourceGpuModel, TheSeventeenthEffectiveWordOverflows)
{
    clip_all();
    const std::vector<uint32_t> wide = {0x20FFFFFF, xy(0, 0), xy(1100, 0), xy(0, 10)};
    gp0(wide);  // starts at once and leaves the budget negative
    for (int i = 0; i < 4; ++i) gp0(wide);
    EXPECT_EQ(command().queued, 16u);
    const Halt h = run_halting([] { source_gpu_runtime_gp0(0xE1000000); });
    EXPECT_EQ(h.status, 2);
    EXPECT_NE(h.err.find("error=2"), std::string::npos) << h.err;
}

TEST_F(SourceGpuModel, AFillAtTheHeadRaisesTheLimitByItsUncountedWords)
{
    clip_all();
    gp0({0x20FFFFFF, xy(0, 0), xy(1100, 0), xy(0, 10)});
    for (int i = 0; i < 6; ++i) gp0({0x02000000, 0, xy(16, 0)});
    EXPECT_EQ(command().queued, 18u);
    EXPECT_EQ(run_halting([] { source_gpu_runtime_gp0(0xE1000000); }).status, 2);
}

TEST_F(SourceGpuModel, ControlWordsAndTime)
{
    EXPECT_EQ(run_halting([] { source_gpu_runtime_gp1(0x09000001); }).status, 0);
    const Halt pal = run_halting([] { source_gpu_runtime_gp1(0x08000008); });
    EXPECT_EQ(pal.status, 2);
    EXPECT_NE(pal.err.find("unsupported GP1 control"), std::string::npos);

    SetUp();
    run_to(1000);
    psx_cycle_count = 500;
    const Halt back = run_halting([] { source_gpu_runtime_advance(); });
    EXPECT_EQ(back.status, 2);
    EXPECT_NE(back.err.find("[source-gpu-service] reversed device time at 500"), std::string::npos) << back.err;

    // The budget grows by 2 a cycle up to 256 but is never cut back from above.
    SetUp();
    run_to(1000);
    EXPECT_EQ(command().budget, 256);
    ASSERT_EQ(source_gpu_service_perturb("service_budget"), 1);
    run_to(2000);
    EXPECT_EQ(command().budget, 257);
    EXPECT_EQ(source_gpu_service_perturb(""), 0);
    EXPECT_EQ(source_gpu_service_perturb("service_nothing"), 0);
}

TEST_F(SourceGpuModel, AFrameLatchesOnceAfterTheFirstWrapAndTheReturnClearsIt)
{
    // Through the first field: scanline 256 passes without a latch, as nothing was armed.
    uint64_t c = 0;
    while (service_clock().raster.scanline != 0 || c < 200000) {
        c += 100;
        run_to(c);
        ASSERT_EQ(service_clock().frame_latched, 0u) << c;
    }
    EXPECT_EQ(service_clock().frame_armed, 1u);
    while (!service_clock().frame_latched) run_to(c += 100);
    const SourceServiceClock latched = service_clock();
    EXPECT_EQ(latched.raster.scanline, 256u);
    EXPECT_EQ(source_gpu_runtime_cycles_to_event(), 0u);
    EXPECT_EQ(source_gpu_runtime_cycles_to_slice_deadline(), 0u);
    run_to(c += 5000);  // still latched: it latches once
    EXPECT_EQ(service_clock().frame_request, latched.frame_request);

    source_gpu_runtime_frame_return(c);
    SourceServiceClock after = service_clock(), returned;
    source_gpu_runtime_copy_return(&returned, nullptr);
    EXPECT_EQ(after.frame_returns, 1u);
    EXPECT_EQ(after.frame_latched, 0u);
    EXPECT_EQ(after.frame_armed, 0u);
    EXPECT_EQ(returned.frame_returns, 1u);
    EXPECT_GT(after.gpu_due, c);
    EXPECT_LE(after.gpu_due, c + 128);
}

TEST_F(SourceGpuModel, InitNeedsAColdMachineWithoutABoundaryOwner)
{
    const Halt h = run_halting([] { source_gpu_runtime_init(); });
    EXPECT_EQ(h.status, 2);
    EXPECT_NE(h.err.find("cold initialization/CPU owner required"), std::string::npos);
    EXPECT_EQ(g_psx_cpu_step_boundary_callback, &cpu_boundary);
}

TEST_F(SourceGpuModel, WireRecordsAreCheckedBeforeAnythingChanges)
{
    EXPECT_EQ(source_gpu_raster_wire_bytes(), 160u);
    EXPECT_EQ(source_gpu_service_wire_bytes(), 384u);
    EXPECT_EQ(source_gpu_runtime_snapshot_bytes(), 552u);

    SourceRasterClock r = source_raster_clock_power_on();
    r.raster_cycle = 1;
    r.fraction = 38360;
    EXPECT_EQ(source_raster_clock_check(&r), 1);
    r.fraction = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(source_raster_clock_check(&r), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[raster-wire] refusing raster state: fraction 0 inconsistent with cycle 1 (want 38360)\n");

    clip_all();
    gp0({0x20FFFFFF, xy(0, 0), xy(1100, 0), xy(0, 10)});
    run_to(300);
    uint8_t wire[384];
    source_gpu_service_wire_write(wire);
    auto put64 = [](uint8_t* p, uint64_t v) {
        for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
    };
    auto put32 = [](uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
    };
    const uint64_t service = service_clock().service_cycle;
    struct Patch {
        const char* what;
        std::function<void(uint8_t*)> change;
        int accepted;
    } patches[] = {
        {"gpu_due at the service cycle", [&](uint8_t* w) { put64(w + 8, service); }, 0},
        {"gpu_due 129 ahead", [&](uint8_t* w) { put64(w + 8, service + 129); }, 0},
        {"gpu_due 128 ahead", [&](uint8_t* w) { put64(w + 8, service + 128); }, 1},
        {"phase 4 without data", [&](uint8_t* w) { put32(w + 52, 4); }, 0},
        {"phase 0 with data", [&](uint8_t* w) { put32(w + 192, 1); }, 0},
        {"phase 3", [&](uint8_t* w) { put32(w + 52, 3); }, 0},
        {"33 queued", [&](uint8_t* w) { put32(w + 48, 33); }, 0},
        {"offset 1024", [&](uint8_t* w) { put32(w + 84, 1024); }, 0},
        {"offset -1024", [&](uint8_t* w) { put32(w + 84, uint32_t(-1024)); }, 1},
        {"offset -1025", [&](uint8_t* w) { put32(w + 84, uint32_t(-1025)); }, 0},
        {"dma_due at the service cycle", [&](uint8_t* w) { put64(w + 16, service); }, 0},
        {"clip bottom 1023", [&](uint8_t* w) { put32(w + 80, 1023); }, 1},
        {"clip bottom 1024", [&](uint8_t* w) { put32(w + 80, 1024); }, 0},
        {"kind 4 of 2 words", [&](uint8_t* w) { put32(w + 196, 4), put32(w + 200, 2); }, 0},
        {"budget at its maximum", [&](uint8_t* w) { put32(w + 44, 0x7FFFFFFF); }, 1},
    };
    for (const Patch& p : patches) {
        uint8_t copy[384];
        std::memcpy(copy, wire, sizeof copy);
        p.change(copy);
        uint8_t before[384];
        source_gpu_service_wire_write(before);
        EXPECT_EQ(source_gpu_service_wire_read(copy, sizeof copy), p.accepted) << p.what;
        if (!p.accepted) {
            uint8_t after[384];
            source_gpu_service_wire_write(after);
            EXPECT_EQ(std::memcmp(before, after, sizeof before), 0) << p.what;
        }
    }
    // The budget at 2147483647 can grow no further; a deep debt cannot deepen.
    EXPECT_EQ(command().budget, 0x7FFFFFFF);
    EXPECT_EQ(source_gpu_service_perturb("service_budget"), 0);
    EXPECT_EQ(source_gpu_service_perturb("service_budget_debt"), 1);
}

TEST_F(SourceGpuModel, AServiceWireAloneKeepsTheRasterClocks)
{
    run_to(1000);
    uint8_t wire[384];
    source_gpu_service_wire_write(wire);
    run_to(5000);
    const SourceRasterClock raster = service_clock().raster;
    ASSERT_EQ(source_gpu_service_wire_read(wire, sizeof wire), 1);
    EXPECT_EQ(service_clock().service_cycle, 1000u);
    EXPECT_EQ(service_clock().raster.raster_cycle, raster.raster_cycle);
    uint8_t rasters[160];
    source_gpu_raster_wire_write(rasters);
    rasters[16] ^= 1;  // fraction no longer fits the cycle
    testing::internal::CaptureStderr();
    EXPECT_EQ(source_gpu_raster_wire_read(rasters, sizeof rasters), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[raster-wire] refusing raster state"), std::string::npos);
}

TEST_F(SourceGpuModel, SnapshotBlockRoundTripsAndRefusesADrawRasterAhead)
{
    clip_all();
    gp0({0x20FFFFFF, xy(0, 0), xy(1100, 0), xy(0, 10), 0x20FFFFFF, xy(0, 0)});
    run_to(77);
    std::vector<uint8_t> block(source_gpu_runtime_snapshot_bytes());
    source_gpu_runtime_snapshot_write(block.data());
    EXPECT_EQ(std::memcmp(block.data(), "SGR1\x03\0\0\0", 8), 0);

    gp0({xy(1100, 0), xy(0, 10)});
    run_to(5000);
    EXPECT_EQ(source_gpu_runtime_snapshot_read(block.data(), uint32_t(block.size()), 0), 1);
    std::vector<uint8_t> now(block.size());
    source_gpu_runtime_snapshot_write(now.data());
    EXPECT_NE(now, block);  // checking changed nothing
    ASSERT_EQ(source_gpu_runtime_snapshot_read(block.data(), uint32_t(block.size()), 1), 1);
    source_gpu_runtime_snapshot_write(now.data());
    EXPECT_EQ(now, block);
    SourceCommandState returned;
    source_gpu_runtime_copy_return(nullptr, &returned);
    EXPECT_EQ(returned.queued, command().queued);

    // The draw raster one cycle past the service cycle: each record alone is fine.
    std::vector<uint8_t> ahead = block;
    SourceRasterClock draw;
    ASSERT_EQ(source_raster_clock_wire_read(ahead.data() + 472, 80, &draw), 1);
    source_raster_clock_step(&draw, uint32_t(service_clock().service_cycle + 1 - draw.raster_cycle));
    source_raster_clock_wire_write(&draw, ahead.data() + 472);
    EXPECT_EQ(source_raster_clock_check(&draw), 1);
    EXPECT_EQ(source_gpu_runtime_snapshot_read(ahead.data(), uint32_t(ahead.size()), 1), 0);
    // A short block, or one whose service wire is refused, is refused whole.
    EXPECT_EQ(source_gpu_runtime_snapshot_read(block.data(), uint32_t(block.size() - 1), 1), 0);
    std::vector<uint8_t> overfull = block;
    overfull[8 + 48] = 33;  // 33 queued words
    EXPECT_EQ(source_gpu_runtime_snapshot_read(overfull.data(), uint32_t(overfull.size()), 1), 0);

    source_gpu_runtime_reset_for_tests();
    EXPECT_EQ(source_gpu_runtime_snapshot_bytes(), 0u);
    EXPECT_EQ(source_gpu_runtime_snapshot_read(block.data(), uint32_t(block.size()), 1), 0);
    EXPECT_EQ(source_gpu_runtime_snapshot_read(nullptr, 0, 1), 1);
    EXPECT_EQ(source_gpu_runtime_ready(), -2);
    EXPECT_EQ(source_gpu_runtime_cycles_to_event(), 0xFFFFFFFFu);
}

namespace {

// A powered-on machine started in the reference timing mode.
class ReferenceMachine : public savestate_test::Machine {
protected:
    void SetUp() override
    {
        for (const auto& [name, value] : kEnvironment) ::setenv(name, value, 1);
        bus_test::Bus::SetUp();
        source_gpu_runtime_reset_for_tests();
        psx_clock_reset_registrations();
        mod_snapshot_services_reset_defaults();
        psx_mod_memory_reset_session();
        psx_cycles_reset_for_boot();
        source_gpu_runtime_install();
        gpu_init();
        machine_devices_init(nullptr);
        psx_cpu_state_init(&cpu_);
        dir_ = bus_test::temp_path("savestate");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        source_gpu_runtime_reset_for_tests();
        psx_clock_reset_registrations();
        savestate_test::Machine::TearDown();
    }
    static constexpr std::pair<const char*, const char*> kEnvironment[] = {
        {"PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-quad"},
        {"PSX_INPUT_ROUTE_FIELD_MODEL", "calderine-2.2.2-ntsc-raster"},
        {"PSX_INPUT_ROUTE_FILE", "route.bin"},
    };
    savestate_test::Environment env_;
};

size_t section_length(const savestate_test::Bytes& image, uint32_t id)
{
    size_t at = 36;
    for (uint32_t i = 0; i < savestate_test::le32(image, 28); ++i) {
        const uint32_t length = savestate_test::le32(image, at + 8);
        if (savestate_test::le32(image, at) == id) return length;
        at += 16 + length;
    }
    return 0;
}

}  // namespace

TEST_F(ReferenceMachine, StateImagesCarryTheModelAndRestoreIt)
{
    ASSERT_EQ(source_gpu_runtime_active(), 1);
    psx_write_word(0x1F801814, 0x08000020);  // interlaced display through the GPU port
    psx_write_word(0x1F801810, 0xE3000000);
    psx_write_word(0x1F801810, 0x20FFFFFF);
    psx_write_word(0x1F801810, xy(0, 0));
    psx_cycle_count = 3000;
    psx_devices_service_to_now();
    const savestate_test::Bytes raw = save(true);
    EXPECT_EQ(section_length(raw, 27), 240u);
    EXPECT_EQ(section_length(raw, 28), 384u);

    const savestate_test::Bytes first = save();
    uint8_t wire[384];
    source_gpu_service_wire_write(wire);
    ASSERT_EQ(source_gpu_raster_wire_bytes(), 160u);
    uint8_t raster[160];
    source_gpu_raster_wire_write(raster);
    psx_write_word(0x1F801810, xy(10, 0));
    psx_write_word(0x1F801810, xy(0, 10));
    psx_cycle_count = 9000;
    psx_devices_service_to_now();
    // Both raster clocks of the model have moved on since the save.
    uint8_t moved[160];
    source_gpu_raster_wire_write(moved);
    EXPECT_NE(std::memcmp(raster, moved, 80), 0);
    EXPECT_NE(std::memcmp(raster + 80, moved + 80, 80), 0);
    ASSERT_EQ(boot_state_load_buffer(first.data(), first.size(), kBios, kEntry, &cpu_), 1);
    uint8_t back[384];
    source_gpu_service_wire_write(back);
    EXPECT_EQ(std::memcmp(wire, back, sizeof wire), 0);
    uint8_t raster_back[160];
    source_gpu_raster_wire_write(raster_back);
    EXPECT_EQ(std::memcmp(raster, raster_back, 160), 0);
    EXPECT_EQ(command().queued, 2u);
    SourceServiceClock returned;
    source_gpu_runtime_copy_return(&returned, nullptr);
    EXPECT_EQ(returned.service_cycle, service_clock().service_cycle);
    EXPECT_EQ(save(), first);
}

namespace {

// The boundary work on a model without a CPU program: frames are run up to
// their latch and handed to the step-boundary callback.
class SourceGpuBoundary : public bus_test::Bus {
protected:
    void SetUp() override
    {
        bus_test::Bus::SetUp();
        source_gpu_runtime_reset_for_tests();
        psx_clock_reset_registrations();
        psx_cycles_reset_for_boot();
        source_gpu_runtime_install();
        source_gpu_runtime_set_dispatch_sink(record_sink);
        source_gpu_runtime_init();
        psx_cpu_state_init(&cpu_);
        dir_ = bus_test::temp_path("source-boundary");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        source_gpu_boundary_reset();
        g_psx_guest_time_frozen = 0;
        std::filesystem::remove_all(dir_);
        source_gpu_runtime_reset_for_tests();
        psx_clock_reset_registrations();
        bus_test::Bus::TearDown();
    }
    static void run_to(uint64_t cycle)
    {
        psx_cycle_count = cycle;
        psx_devices_service_to_now();
    }
    uint64_t run_to_latch()
    {
        while (!source_gpu_runtime_frame_latched()) run_to(cycle_ += 500);
        return cycle_;
    }
    static size_t open_files()
    {
        return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                    std::filesystem::directory_iterator()));
    }
    static std::vector<std::string> lines(const std::string& path)
    {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    savestate_test::Environment env_;
    CPUState cpu_;
    std::string dir_;
    uint64_t cycle_ = 0;
};

}  // namespace

TEST_F(SourceGpuBoundary, FrozenTimeTakesNoFrameReturnAndAThawedBoundaryDoes)
{
    // A probe is on only for the text 1.
    ::setenv("PSX_SOURCE_CPU_RETURN_PROBE", "0", 1);
    ::setenv("PSX_SOURCE_RAM_PAGE_PROBE", "10", 1);
    // A probe that is off does not read its other settings.
    ::setenv("PSX_SOURCE_CPU_MAX_FRAMES", "x", 1);
    ::setenv("PSX_SOURCE_RAM_MAX_FRAMES", "x", 1);
    ::setenv("PSX_SOURCE_RAM_SNAPSHOT_FRAMES", "x", 1);
    cpu_boundary(&cpu_, 0x80010000, 0);  // no window at cycle 0 either
    const uint64_t c = run_to_latch();
    g_psx_guest_time_frozen = 1;
    cpu_boundary(&cpu_, 0x80010000, c);
    EXPECT_EQ(source_gpu_runtime_frame_latched(), 1);
    g_psx_guest_time_frozen = 0;
    // Nor does a render pass, which replays guest code outside guest time.
    g_psx_render_pass_active = 1;
    cpu_boundary(&cpu_, 0x80010000, c);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(source_gpu_runtime_frame_latched(), 1);
    const uint64_t gen = g_psx_device_gen;
    EXPECT_EQ(run_halting([&] { cpu_boundary(&cpu_, 0x80010000, c); }).status, 0);
    EXPECT_EQ(source_gpu_runtime_frame_latched(), 0);
    EXPECT_EQ(service_clock().frame_returns, 1u);
    // The return changed the devices: code running on sees a new generation.
    EXPECT_EQ(g_psx_device_gen, gen + 1);
    // No probe asked for: nothing written.
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(SourceGpuBoundary, ReturnProbesWriteARowPerReturnUpToTheirLimit)
{
    ::setenv("PSX_SOURCE_CPU_RETURN_PROBE", "1", 1);
    ::setenv("PSX_SOURCE_CPU_MAX_FRAMES", "2", 1);
    ::setenv("PSX_SOURCE_RAM_PAGE_PROBE", "1", 1);
    ::setenv("PSX_SOURCE_RAM_SNAPSHOT_FRAMES", "2", 1);
    cpu_.gpr[5] = 0x55;
    cpu_.pending_load_active = 1, cpu_.pending_load_reg = 5, cpu_.pending_load_value = 0x66;
    const size_t files = open_files();
    for (int r = 1; r <= 2; ++r) {
        const uint64_t c = run_to_latch();
        EXPECT_EQ(run_halting([&] { cpu_boundary(&cpu_, 0x80010000, c); }).status, 0);
        // A load pending into r0 changes nothing.
        cpu_.pending_load_reg = 0, cpu_.pending_load_value = 0x77;
    }
    const std::vector<std::string> clock = lines(dir_ + "/gpu-clock.tsv");
    ASSERT_EQ(clock.size(), 3u);
    EXPECT_EQ(clock[0].substr(0, 32), "frame\tservice_cycle\tgpu_due\tdma_");
    EXPECT_EQ(clock[2].substr(0, 2), "2\t");
    const std::vector<std::string> ret = lines(dir_ + "/cpu-return.tsv");
    ASSERT_EQ(ret.size(), 3u);
    // The registers start after frame, pc, cycle, sr, cause and epc.
    const auto reg = [&](size_t row, int r) {
        size_t at = 0;
        for (int tab = 0; tab < 6 + r; ++tab) at = ret[row].find('\t', at) + 1;
        return ret[row].substr(at, 8);
    };
    EXPECT_EQ(reg(1, 5), "00000066") << "the pending load shows its value";
    EXPECT_EQ(reg(1, 4), "00000000");
    EXPECT_EQ(reg(1, 6), "00000000");
    EXPECT_EQ(reg(2, 0), "00000000");
    EXPECT_EQ(reg(2, 5), "00000055");
    EXPECT_EQ(ret[2].find("00000077"), std::string::npos);
    EXPECT_EQ(lines(dir_ + "/dma-boundary.tsv").size(), 1u + 2 * 7);
    const std::vector<std::string> pages = lines(dir_ + "/ram-pages.tsv");
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[0], "# psx-ram-pages-v1 page_bytes=4096 ram_bytes=2097152 hash=fnv1a64");
    EXPECT_EQ(std::filesystem::file_size(dir_ + "/ram-frame-000002.bin"), 2097152u);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/ram-frame-000001.bin"));
    // The third return passes the limit of 2 and ends the run.
    const uint64_t c = run_to_latch();
    EXPECT_EQ(run_halting([&] { cpu_boundary(&cpu_, 0x80010000, c); }).status, 1);
    source_gpu_boundary_reset();
    EXPECT_EQ(open_files(), files) << "the RAM dump and the probe files are closed";
}

// The return probes' rows put each value under its column's name, as the
// reference core's files do, so the two can be compared column by column.
TEST_F(SourceGpuBoundary, ReturnProbeRowsHoldEachValueUnderItsColumn)
{
    ::setenv("PSX_SOURCE_CPU_RETURN_PROBE", "1", 1);
    for (uint32_t r = 0; r < 32; ++r) cpu_.gpr[r] = 0x01010101u * r + 0x100u;
    cpu_.gpr[0] = 0;
    cpu_.hi = 0x1234ABCD, cpu_.lo = 0xFEDC0001;
    cpu_.cop0[cop0::SR] = 0x40000401, cpu_.cop0[cop0::CAUSE] = 0x400, cpu_.cop0[cop0::EPC] = 0x80012340;
    cpu_.pending_load_active = 0, cpu_.pending_load_reg = 9, cpu_.pending_load_value = 0xDEAD;  // a load already landed
    cpu_.load_stall_arm = 3, cpu_.load_stall_reg = 7, cpu_.load_prev_dest = 9, cpu_.load_last_dest = 11;
    std::memset(cpu_.load_stall, 0, sizeof cpu_.load_stall);
    cpu_.load_stall[0] = 0xA5, cpu_.load_stall[32] = 0x3C;
    interrupts_set_registers(0x5, 0x41);
    g_psx_icache_tv[(0x80010ABCu >> 2) & 0x3FF] = 0x00010AB0;
    ::setenv("PSX_SOURCE_CPU_BOUNDARY_WINDOW", "200000,1200000", 1);
    const uint64_t c = run_to_latch();
    ASSERT_LE(c, 1200000u);
    ASSERT_EQ(run_halting([&] { cpu_boundary(&cpu_, 0x80010ABC, c); }).status, 0);

    // A return inside the boundary window also files the MDEC's state after its return number and size.
    std::vector<uint8_t> mdec(mdec_snapshot_bytes());
    StateWriter w;
    state_writer_init(&w, mdec.data(), mdec.size());
    mdec_snapshot_write(&w);
    std::ifstream in(dir_ + "/mdec-boundary.bin", std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), 8 + mdec.size());
    const uint32_t size = uint32_t(mdec.size());
    const uint8_t head[8] = {1, 0, 0, 0, uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    EXPECT_EQ(std::memcmp(file.data(), head, 8), 0);
    EXPECT_TRUE(std::equal(mdec.begin(), mdec.end(), file.begin() + 8));

    // Header and one row of a probe file, split at the tabs.
    const auto table = [&](const char* name) {
        std::vector<std::vector<std::string>> rows;
        for (const std::string& l : lines(dir_ + "/" + name)) {
            std::vector<std::string> cells;
            size_t at = 0;
            for (size_t tab; (tab = l.find('\t', at)) != std::string::npos; at = tab + 1)
                cells.push_back(l.substr(at, tab - at));
            cells.push_back(l.substr(at));
            rows.push_back(cells);
        }
        return rows;
    };
    const auto expect_row = [&](const char* name, const std::vector<std::pair<std::string, std::string>>& want) {
        const auto rows = table(name);
        ASSERT_EQ(rows.size(), 2u) << name;
        ASSERT_EQ(rows[1].size(), rows[0].size()) << name;
        for (const auto& [column, value] : want) {
            const auto it = std::find(rows[0].begin(), rows[0].end(), column);
            ASSERT_NE(it, rows[0].end()) << name << ": " << column;
            EXPECT_EQ(rows[1][size_t(it - rows[0].begin())], value) << name << ": " << column;
        }
    };
    expect_row("cpu-extended.tsv", {{"frame", "1"}, {"hi", "1234ABCD"}, {"lo", "FEDC0001"}});
    std::string stall;
    for (uint8_t b : cpu_.load_stall) stall += b == 0xA5 ? "A5" : b == 0x3C ? "3C" : "00";
    expect_row("cpu-pipeline.tsv", {{"frame", "1"},
                                    {"read_fudge", "3"},
                                    {"ld_absorb", "7"},
                                    {"ld_which", "9"},
                                    {"read_absorb_which", "11"},
                                    {"read_absorb_hex", stall}});
    std::vector<std::pair<std::string, std::string>> ret = {{"frame", "1"},     {"pc", "80010ABC"},
                                                            {"cycle", std::to_string(c)},
                                                            {"sr", "40000401"}, {"cause", "00000400"},
                                                            {"epc", "80012340"}};
    for (uint32_t r = 0; r < 32; ++r) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", cpu_.gpr[r]);
        ret.push_back({"r" + std::to_string(r), hex});
    }
    expect_row("cpu-return.tsv", ret);
    // The window's boundary row: the same registers, then the pipeline, the
    // instruction cache line and the interrupt registers.
    ret[0] = {"pc", "80010ABC"};
    ret.erase(ret.begin() + 1);
    for (const auto& [column, value] : std::vector<std::pair<std::string, std::string>>{
             {"read_fudge", "3"}, {"ld_absorb", "7"}, {"ld_which", "9"}, {"read_absorb_which", "11"},
             {"i_stat", "00000005"}, {"i_mask", "00000041"}})
        ret.push_back({column, value});
    char tag[9];
    std::snprintf(tag, sizeof tag, "%08X", g_psx_icache_tv[(0x80010ABCu >> 2) & 0x3FF]);
    ret.push_back({"cache_tag", tag});
    expect_row("cpu-boundary.tsv", ret);

    SourceServiceClock rc;
    SourceCommandState cmd;
    source_gpu_runtime_copy_return(&rc, &cmd);
    const SourceRasterClock& k = rc.raster;
    const auto n = [](uint64_t v) { return std::to_string(v); };
    expect_row("gpu-clock.tsv", {{"frame", "1"},
                                 {"service_cycle", n(rc.service_cycle)},
                                 {"gpu_due", n(rc.gpu_due)},
                                 {"dma_due", n(rc.dma_due)},
                                 {"frame_request", n(rc.frame_request)},
                                 {"raster_cycle", n(k.raster_cycle)},
                                 {"fraction", n(k.fraction)},
                                 {"remaining", n(k.remaining)},
                                 {"line_phase", n(k.line_phase)},
                                 {"scanline", n(k.scanline)},
                                 {"lines", n(k.lines)},
                                 {"field", n(k.field)},
                                 {"mode", n(k.mode)},
                                 {"start", n(k.start)},
                                 {"end", n(k.end)},
                                 {"blank", n(k.blank)},
                                 {"y_start", n(k.y_start)},
                                 {"y_offset", n(k.y_offset)},
                                 {"readout_y", n(k.readout_y)},
                                 {"readout_field", n(k.readout_field)},
                                 {"budget", std::to_string(cmd.budget)},
                                 {"phase", n(cmd.phase)},
                                 {"queued", n(cmd.queued)},
                                 {"display_mode", n(cmd.display_mode)},
                                 {"dma_direction", n(cmd.dma_direction)}});
    // The clock values differ from one another, so a swapped column shows.
    EXPECT_NE(rc.service_cycle, rc.gpu_due);
    EXPECT_NE(k.start, k.end);
}

// An observed route that reached its last frame ends the run, with status 0,
// at the frame return of that frame; a boundary that reaches it any other
// way is a fault.
TEST_F(SourceGpuBoundary, AnObservedRouteEndsAtTheReturnOfItsTerminalFrame)
{
    const auto ended = [&](uint64_t c) {
        bool returned = false;
        const int status = run_halting([&] {
                               cpu_boundary(&cpu_, 0x80010000, c);
                               returned = true;
                           }).status;
        return returned ? -1 : status;
    };
    ::setenv("PSX_SOURCE_TERMINAL_RETURN", "1", 1);
    ASSERT_EQ(input_route_observer_init(2), 1);
    testing::internal::CaptureStdout();
    input_route_observer_boundary(0, 10);
    for (uint32_t f = 1; f <= 2; ++f) {
        input_route_observer_input(0xFFFF);
        input_route_observer_applied(0xFFFF, 1, 0);
        input_route_observer_boundary(f, 10 + f);
    }
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(input_route_observer_terminal_frame(), 2u);
    EXPECT_EQ(ended(run_to_latch()), 2) << "return 1 of 2";
    EXPECT_EQ(ended(cycle_), 2) << "a boundary after return 1 of 2";
    const uint64_t c = run_to_latch();
    EXPECT_EQ(ended(c), 0) << "return 2";
    EXPECT_EQ(ended(c), 0) << "a boundary after return 2";
    input_route_observer_reset_for_tests();
}

// The MDEC block goes with the returns inside the boundary window, both ends
// included, and with none when no window is set.
TEST_F(SourceGpuBoundary, TheMdecBlockIsFiledForReturnsInsideTheWindowOnly)
{
    ::setenv("PSX_SOURCE_CPU_RETURN_PROBE", "1", 1);
    struct Case {
        int64_t low, high;  // from the return's cycle
        bool filed;
    } cases[] = {{0, 5, true}, {-5, 0, true}, {1, 5, false}, {-5, -1, false}, {0, 0, false}};
    const size_t files = open_files();
    for (const Case& k : cases) {
        source_gpu_boundary_reset();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        const uint64_t c = run_to_latch();
        if (k.low == k.high) ::unsetenv("PSX_SOURCE_CPU_BOUNDARY_WINDOW");
        else
            ::setenv("PSX_SOURCE_CPU_BOUNDARY_WINDOW",
                     (std::to_string(c + k.low) + "," + std::to_string(c + k.high)).c_str(), 1);
        // Called directly: each row is on disk at once, not only when the streams are flushed at the end.
        cpu_boundary(&cpu_, 0x80010000, c);
        EXPECT_EQ(lines(dir_ + "/cpu-return.tsv").size(), 2u);
        EXPECT_EQ(lines(dir_ + "/cpu-extended.tsv").size(), 2u);
        EXPECT_EQ(lines(dir_ + "/cpu-pipeline.tsv").size(), 2u);
        EXPECT_EQ(lines(dir_ + "/gpu-clock.tsv").size(), 2u);
        EXPECT_EQ(lines(dir_ + "/dma-boundary.tsv").size(), 8u);
        EXPECT_EQ(std::filesystem::exists(dir_ + "/mdec-boundary.bin") ? std::filesystem::file_size(dir_ + "/mdec-boundary.bin") : 0,
                  k.filed ? 8 + mdec_snapshot_bytes() : 0) << k.low << "," << k.high;
        EXPECT_EQ(lines(dir_ + "/cpu-boundary.tsv").size(), k.filed ? 2u : 0u) << k.low << "," << k.high;
        const size_t during = open_files();
        cpu_boundary(&cpu_, 0x80010000, c + 10);
        EXPECT_EQ(open_files(), during - (k.filed ? 1 : 0)) << "the window's file is closed once the window is past";
    }
    source_gpu_boundary_reset();
    EXPECT_EQ(open_files(), files) << "a reset closes the probe files";
}

// A row of the RAM page probe holds the FNV-1a 64 hash of each 4096-byte page
// of main RAM, under the page's offset.
TEST_F(SourceGpuBoundary, TheRamPageProbeHashesEachPage)
{
    ::setenv("PSX_SOURCE_RAM_PAGE_PROBE", "1", 1);
    ::setenv("PSX_SOURCE_RAM_MAX_FRAMES", "1", 1);
    uint8_t* ram = memory_get_ram_ptr();
    std::memset(ram, 0, 2097152);
    for (int i = 0; i < 4096; ++i) ram[0x1000 + i] = uint8_t(i);
    ram[0x1FFFFF] = 1;
    const uint64_t c = run_to_latch();
    // Called directly: the row is on disk at once, not only when the streams are flushed at the end.
    cpu_boundary(&cpu_, 0x80010000, c);
    const std::vector<std::string> rows = lines(dir_ + "/ram-pages.tsv");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].substr(0, 26), "frame\tcycle\t000000\t001000\t");
    EXPECT_EQ(rows[1].substr(rows[1].size() - 7), "\t1FF000");
    const std::string row = rows[2];
    EXPECT_EQ(row.substr(0, row.find('\t', 2) + 1), "1\t" + std::to_string(c) + "\t");
    EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 1 + 512);
    EXPECT_NE(row.find("\tB93A0C83CE3B6325\t88D6CE5789D35325\tB93A0C83CE3B6325\t"), std::string::npos);
    EXPECT_EQ(row.substr(row.size() - 17), "\tB93A0B83CE3B6172");
    // The second return passes the limit of 1.
    const uint64_t next = run_to_latch();
    EXPECT_EQ(run_halting([&] { cpu_boundary(&cpu_, 0x80010000, next); }).status, 1);
}

// The RAM snapshot list is comma-separated return numbers, each from 1 to the
// probe's limit, at most 64 of them and none twice.
TEST_F(SourceGpuBoundary, TheRamSnapshotListIsCheckedAtTheFirstReturn)
{
    std::string many, too_many;
    for (int i = 1; i <= 65; ++i) (i <= 64 ? many : too_many) += std::to_string(i) + ",";
    too_many = many + too_many;
    many.pop_back(), too_many.pop_back();
    const struct {
        std::string list;
        int status;
        const char* limit = "2";
    } lists[] = {
        {"1,2", 0}, {"", 0},       {",1", 1},   {"1,,2", 1}, {"1,", 1},         {"0", 1},      {"3", 1},
        {"1,1", 1}, {"2,1,2", 1}, {"1a", 1},   {"1/", 1},   {"10", 0, "10"},   {many, 0, "100"},
        {too_many, 1, "100"},      {"00000000001", 1}, {"0000000001", 0},
    };
    for (const auto& l : lists) {
        TearDown();
        SetUp();
        cycle_ = 0;
        ::setenv("PSX_SOURCE_RAM_PAGE_PROBE", "1", 1);
        ::setenv("PSX_SOURCE_RAM_MAX_FRAMES", l.limit, 1);
        ::setenv("PSX_SOURCE_RAM_SNAPSHOT_FRAMES", l.list.c_str(), 1);
        const uint64_t c = run_to_latch();
        EXPECT_EQ(run_halting([&] { cpu_boundary(&cpu_, 0x80010000, c); }).status, l.status) << '"' << l.list << '"';
        if (l.list == "1,2") {
            cpu_boundary(&cpu_, 0x80010000, run_to_latch());
            EXPECT_TRUE(std::filesystem::exists(dir_ + "/ram-frame-000001.bin"));
            EXPECT_TRUE(std::filesystem::exists(dir_ + "/ram-frame-000002.bin"));
        }
    }
}

// The probes' frame limits are decimal digits only, from 1 to 2^32 - 1, and
// a window is "low,high" with low below high and at most a million cycles apart.
TEST_F(SourceGpuBoundary, ProbeLimitsAndWindowsAreCheckedAtTheirFirstUse)
{
    const struct {
        const char* limit;
        int first, second;
    } limits[] = {
        {"", 1, 1}, {"1x", 1, 1}, {"1-", 1, 1}, {"0", 1, 1}, {"4294967296", 1, 1}, {"4294967297", 1, 1}, {"1", 0, 1}, {"4294967295", 0, 0}, {"2", 0, 0},
    };
    for (const auto& l : limits) {
        TearDown();
        SetUp();
        cycle_ = 0;
        ::setenv("PSX_SOURCE_CPU_RETURN_PROBE", "1", 1);
        ::setenv("PSX_SOURCE_CPU_MAX_FRAMES", l.limit, 1);
        uint64_t c = run_to_latch();
        EXPECT_EQ(run_halting([&] { cpu_boundary(&cpu_, 0x80010000, c); }).status, l.first) << '"' << l.limit << '"';
        if (l.first) continue;
        c = run_to_latch();
        EXPECT_EQ(run_halting([&] { cpu_boundary(&cpu_, 0x80010000, c); }).status, l.second) << '"' << l.limit << '"';
    }
    // The probes need a capture directory.
    for (const char* dir : {static_cast<const char*>(nullptr), ""}) {
        TearDown();
        SetUp();
        cycle_ = 0;
        ::setenv("PSX_SOURCE_CPU_RETURN_PROBE", "1", 1);
        if (dir) {
            ::setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", dir, 1);
        } else {
            ::unsetenv("PSX_INPUT_ROUTE_CAPTURE_DIR");
        }
        const uint64_t c = run_to_latch();
        EXPECT_EQ(run_halting([&] { cpu_boundary(&cpu_, 0x80010000, c); }).status, 1) << (dir ? "empty" : "unset");
    }
    ::setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", dir_.c_str(), 1);
    ::unsetenv("PSX_SOURCE_CPU_RETURN_PROBE");
    const struct {
        const char* window;
        int status;
    } windows[] = {
        {"10,20", 0}, {"10,20x", 1}, {"10", 1}, {"20,10", 1}, {"0,1000000", 0}, {"0,1000001", 1}, {"x,20", 1},
    };
    for (const auto& w : windows) {
        source_gpu_boundary_reset();
        ::setenv("PSX_SOURCE_CPU_BOUNDARY_WINDOW", w.window, 1);
        EXPECT_EQ(run_halting([&] { cpu_boundary(&cpu_, 0x80010000, cycle_); }).status, w.status) << w.window;
    }
    // The probe files are new ones: a file an earlier run left stops this one and stays as it was.
    ::unsetenv("PSX_SOURCE_CPU_BOUNDARY_WINDOW");
    TearDown();
    SetUp();
    cycle_ = 0;
    ::setenv("PSX_SOURCE_CPU_RETURN_PROBE", "1", 1);
    std::ofstream(dir_ + "/gpu-clock.tsv") << "old\n";
    const uint64_t c = run_to_latch();
    EXPECT_EQ(run_halting([&] { cpu_boundary(&cpu_, 0x80010000, c); }).status, 1);
    EXPECT_EQ(lines(dir_ + "/gpu-clock.tsv"), std::vector<std::string>{"old"});
}

TEST_F(SourceGpuBoundary, AWindowWhoseLowIsNotBelowItsHighStopsAtTheFirstBoundary)
{
    ::setenv("PSX_SOURCE_CPU_BOUNDARY_WINDOW", "5,5", 1);
    EXPECT_EQ(run_halting([&] { cpu_boundary(&cpu_, 0x80010000, 0); }).status, 1);
    source_gpu_boundary_reset();
    ::setenv("PSX_SOURCE_CPU_BOUNDARY_WINDOW", "10,20", 1);
    for (uint64_t c : {5, 10, 15, 20, 25}) {
        psx_cycle_count = c;
        cpu_boundary(&cpu_, 0x80010000, c);
    }
    const std::vector<std::string> rows = lines(dir_ + "/cpu-boundary.tsv");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].substr(0, 12), "80010000\t10\t");
}

TEST_F(SourceGpuBoundary, FrameReturnsFileDeviceHistoryAndDmaProgress)
{
    ::setenv("PSX_SOURCE_CPU_RETURN_PROBE", "1", 1);
    ::setenv("PSX_SOURCE_DEVICE_HISTORY_PROBE", "1", 1);
    interrupts_init();
    dma_init();
    dma_debug_clear_trace();
    cdrom_debug_clear_trace();
    // The same status read twice gives one row; a data-port write none.
    cdrom_read(0x1F801800);
    cdrom_read(0x1F801800);
    cdrom_write(0x1F801800, 0);
    const uint64_t c = run_to_latch();
    dma_write(0x1F8010F0, 0x08888888);  // every channel enabled
    dma_write(0x1F8010C0, 0x2000);
    dma_write(0x1F8010C4, 0x00010002);
    dma_write(0x1F8010C8, 0x01000201);  // SPU block from RAM: a delayed completion of 2 words
    ASSERT_EQ(run_halting([&] { cpu_boundary(&cpu_, 0x80010000, c); }).status, 0);

    const std::vector<std::string> dma = lines(dir_ + "/dma-boundary.tsv");
    ASSERT_EQ(dma.size(), 8u);
    DmaDebugState st{};
    dma_debug_get_state(&st);
    ASSERT_EQ(st.ch[4].active, 1u);
    char want[96];
    std::snprintf(want, sizeof want, "\t4\t%08X\t00010002\t%08X\t1\t2\t96", st.ch[4].madr, st.ch[4].chcr);
    EXPECT_NE(dma[5].find(want), std::string::npos) << dma[5];  // 48 cycles a word

    const std::vector<std::string> history = lines(dir_ + "/dma-history.tsv");
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[0].substr(0, 24), "return\tseq\tcycle\tkind\tch");
    EXPECT_EQ(history[1].substr(0, 4), "1\t0\t");  // the first event, filed under return 1
    EXPECT_NE(history[1].find("\tS\t4\t2\t"), std::string::npos) << history[1];
    const std::vector<std::string> cd = lines(dir_ + "/cd-history.tsv");
    ASSERT_EQ(cd.size(), 2u);
    EXPECT_NE(cd[1].find("\tR\t1F801800\t"), std::string::npos) << cd[1];
    const std::vector<std::string> spu = lines(dir_ + "/spu-boundary.tsv");
    // One row at the return, one from the 4096-cycle step of the same boundary.
    ASSERT_EQ(spu.size(), 3u);
    EXPECT_EQ(spu[0], "return\tctrl\tcapture_pos\tirq_flag");
    EXPECT_EQ(spu[1].substr(0, 2), "1\t");
    EXPECT_EQ(spu[2].substr(0, 2), "2\t");

    // Events between returns are filed under the return to come by the 4096-cycle step.
    cdrom_read(0x1F801801);
    const uint64_t later = c + 5000;
    run_to(later);
    cpu_boundary(&cpu_, 0x80010000, later);
    const std::vector<std::string> cd2 = lines(dir_ + "/cd-history.tsv");
    ASSERT_EQ(cd2.size(), 3u);
    EXPECT_EQ(cd2[2].substr(0, 2), "2\t");

    // A full trace ring between two steps is still read; one entry more overran it and ends the run.
    uint64_t at = later;
    for (const uint32_t entries : {65536u, 65537u}) {
        for (uint32_t i = 0; i < entries; ++i) cdrom_write(0x1F801800, 0);
        at += 5000;
        run_to(at);
        const int status = run_halting([&] { cpu_boundary(&cpu_, 0x80010000, at); }).status;
        const std::vector<std::string> rows = lines(dir_ + "/cd-history.tsv");
        if (entries == 65536u) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(rows.size(), 3u) << rows.back();
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(rows.back(), "RING_OVERFLOW last=65540 end=131077");
        }
    }
}

// The probe is a capture tool: whatever keeps it from writing every event
// stops the run rather than leave a history with holes.
// Between returns the history is filed at the first boundary of each
// 4096-cycle step, as the reference core samples it.
TEST_F(SourceGpuBoundary, TheDeviceHistoryIsSampledOncePer4096Cycles)
{
    ::setenv("PSX_SOURCE_DEVICE_HISTORY_PROBE", "1", 1);
    dma_debug_clear_trace();
    cdrom_debug_clear_trace();
    for (uint64_t c : {0, 4095, 4096, 8191, 8192}) {
        run_to(c);
        cpu_boundary(&cpu_, 0x80010000, c);
    }
    const std::vector<std::string> spu = lines(dir_ + "/spu-boundary.tsv");
    ASSERT_EQ(spu.size(), 4u);
    for (size_t i = 1; i < spu.size(); ++i) EXPECT_EQ(spu[i].substr(0, 2), "1\t") << i;
}

TEST_F(SourceGpuBoundary, TheDeviceHistoryProbeStopsTheRunOnABadCaptureDirOrTrace)
{
    interrupts_init();
    dma_init();
    // The read rows below depend on the drive's power-on registers, not on what an earlier run wrote.
    cdrom_init(nullptr);
    dma_debug_clear_trace();
    cdrom_debug_clear_trace();
    const auto probe = [](uint32_t r) { return run_halting([r] { source_device_history_probe(r); }).status; };
    const auto fresh = [&] {
        source_gpu_history_reset();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", dir_.c_str(), 1);
    };

    ::setenv("PSX_SOURCE_DEVICE_HISTORY_PROBE", "0", 1);
    EXPECT_EQ(probe(1), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "only 1 switches the probe on";
    ::setenv("PSX_SOURCE_DEVICE_HISTORY_PROBE", "1", 1);
    const struct {
        const char* what;
        std::function<void()> arrange;
    } dirs[] = {
        {"no capture dir", [] { ::unsetenv("PSX_INPUT_ROUTE_CAPTURE_DIR"); }},
        {"an empty capture dir", [] { ::setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", "", 1); }},
        {"a history file already there", [&] { std::ofstream(dir_ + "/spu-boundary.tsv") << "kept\n"; }},
    };
    for (const auto& c : dirs) {
        fresh();
        c.arrange();
        EXPECT_EQ(probe(1), 1) << c.what;
    }
    EXPECT_EQ(lines(dir_ + "/spu-boundary.tsv"), std::vector<std::string>{"kept"});

    // Each event is written once, under the return it came before; a write to a
    // command register is one, only data-port writes are left out.
    fresh();
    dma_write(0x1F8010F4, 0);
    dma_write(0x1F8010F4, 0);
    cdrom_write(0x1F801803, 0);
    ASSERT_EQ(probe(1), 0);
    ASSERT_EQ(probe(2), 0);
    EXPECT_EQ(lines(dir_ + "/dma-history.tsv").size(), 3u);
    const std::vector<std::string> cd = lines(dir_ + "/cd-history.tsv");
    ASSERT_EQ(cd.size(), 2u);
    EXPECT_NE(cd[1].find("\tW\t1F801803\t"), std::string::npos) << cd[1];
    // A read is left out only when its register, by index and address, last gave the same value.
    const auto at_index = [](uint32_t i) { cdrom_write(0x1F801800, i); };
    at_index(0);
    cdrom_read(0x1F801803);
    at_index(2);
    cdrom_read(0x1F801803);
    cdrom_read(0x1F801803);
    at_index(1);
    cdrom_write(0x1F801802, 0x07);
    at_index(0);
    cdrom_read(0x1F801803);
    spu_write(0x1F801DAA, 0x8000);
    ::setenv("PSX_SOURCE_DEVICE_HISTORY_PROBE", "0", 1);  // read once, at the first call
    ASSERT_EQ(probe(3), 0);
    EXPECT_EQ(lines(dir_ + "/spu-boundary.tsv").back().substr(0, 7), "3\t8000\t");
    ::setenv("PSX_SOURCE_DEVICE_HISTORY_PROBE", "1", 1);
    const std::vector<std::string> reads = lines(dir_ + "/cd-history.tsv");
    ASSERT_EQ(reads.size(), 6u);
    for (size_t i : {2, 3, 5}) EXPECT_NE(reads[i].find("\tR\t1F801803\t"), std::string::npos) << reads[i];
    EXPECT_NE(reads[4].find("\tW\t1F801802\t"), std::string::npos) << reads[4];

    // A trace that went back or whose entry is not the one expected stops the run.
    const struct {
        const char* what;
        std::function<void()> spoil;
    } traces[] = {
        {"the DMA trace cleared", [] { dma_debug_clear_trace(); }},
        {"the CD-ROM trace cleared", [] { cdrom_debug_clear_trace(); }},
        {"a DMA entry out of sequence",
         [] {
             dma_write(0x1F8010F4, 0);
             const DmaTraceRecord* ring = nullptr;
             const uint64_t end = dma_debug_get_trace(&ring);
             const_cast<DmaTraceRecord&>(ring[(end - 1) % DMA_TRACE_ENTRIES]).seq = end + 7;
         }},
        {"a CD-ROM entry out of sequence",
         [] {
             cdrom_write(0x1F801803, 0);
             const CdTraceEntry* ring = nullptr;
             const uint64_t end = cdrom_debug_get_trace(&ring);
             const_cast<CdTraceEntry&>(ring[(end - 1) % CD_TRACE_ENTRIES]).seq = end + 7;
         }},
    };
    for (const auto& c : traces) {
        fresh();
        dma_debug_clear_trace();
        cdrom_debug_clear_trace();
        dma_write(0x1F8010F4, 0);
        cdrom_write(0x1F801803, 0);
        ASSERT_EQ(probe(1), 0) << c.what;
        c.spoil();
        EXPECT_EQ(probe(2), 1) << c.what;
    }

    // A full DMA ring between two calls is still read; one entry more overran it.
    for (const uint32_t entries : {uint32_t(DMA_TRACE_ENTRIES), uint32_t(DMA_TRACE_ENTRIES) + 1}) {
        fresh();
        dma_debug_clear_trace();
        cdrom_debug_clear_trace();
        dma_write(0x1F8010F4, 0);
        ASSERT_EQ(probe(1), 0);
        for (uint32_t i = 0; i < entries; ++i) dma_write(0x1F8010F4, 0);
        EXPECT_EQ(probe(2), entries == DMA_TRACE_ENTRIES ? 0 : 1) << entries;
    }
}

TEST_F(SourceGpuBoundary, AHaltingBurstStallsTheCpuAndAPendingLoadDelayAbsorbsTheFirstCycles)
{
    ::setenv("PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload", 1);
    ::setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
    interrupts_init();
    dma_init();
    dma_write(0x1F8010F0, 0x08888888);
    psx_write_word(0x00010004, 0x4A000000);  // a COP2 command word
    // An SPU burst (sync mode 0) from RAM halts the CPU until the model's grid has moved every word.
    const auto start_burst = [] {
        dma_write(0x1F8010C0, 0x2000);
        dma_write(0x1F8010C4, 40);
        dma_write(0x1F8010C8, 0x01000001);
    };
    run_to(1000);
    start_burst();
    ASSERT_EQ(dma_cpu_source_halted(), 1);
    // A frame return now finds the sound burst live.
    ::setenv("PSX_E_SURVEY", "1", 1);
    source_gpu_survey_count();
    testing::internal::CaptureStderr();
    e_survey_report();
    const std::string survey = testing::internal::GetCapturedStderr();
    EXPECT_NE(survey.find("[e-survey] source-dma live: upload=0 ll=0 spu=1 (of 1 boundaries)\n"), std::string::npos)
        << survey;
    ::setenv("PSX_SOURCE_CPU_BOUNDARY_WINDOW", "0,1000000", 1);
    cpu_boundary_inner(&cpu_, 0x80010004, 1000);
    EXPECT_EQ(psx_get_cycle_count(), 1000u) << "a COP2 instruction is not stalled";
    EXPECT_EQ(dma_cpu_source_halted(), 1);

    cpu_.load_stall_reg = 4;
    cpu_.load_stall[4] = 3;
    // The instruction is in the cache: a refill would end the load's wait by itself.
    uint32_t& tag = g_psx_icache_tv[(0x80010000u >> 2) & 0x3FF];
    tag = 0x80010000u;
    cpu_boundary_inner(&cpu_, 0x80010000, 1000);
    EXPECT_EQ(dma_cpu_source_halted(), 0);
    EXPECT_EQ(cpu_.load_stall[4], 0u) << "the load delay was consumed by the stall";
    const uint64_t end = psx_get_cycle_count();
    EXPECT_EQ(end % 128, 0u) << "the burst ends at a grid edge";
    EXPECT_GT(end, 1000u + 40 * 40);
    // The boundary is probed again at each stalled cycle, at that cycle.
    const std::vector<std::string> rows = lines(dir_ + "/cpu-boundary.tsv");
    ASSERT_GT(rows.size(), 3u);
    const auto cycle_of = [&](size_t i) { return std::stoull(rows[i].substr(rows[i].find('\t') + 1)); };
    EXPECT_EQ(cycle_of(rows.size() - 1), end);
    EXPECT_GT(cycle_of(rows.size() - 1), cycle_of(rows.size() - 2));

    // The same burst without a load delay ends at the same edge: the delay only replaced charged cycles.
    const uint64_t again = 1000 + 128 * 100;
    run_to(again);
    dma_init();
    dma_write(0x1F8010F0, 0x08888888);
    start_burst();
    tag = 0;
    cpu_boundary_inner(&cpu_, 0x80010000, again);
    EXPECT_EQ(psx_get_cycle_count(), end + 128 * 100);
    EXPECT_EQ(tag, 0x80010000u) << "the stalled instruction is fetched into the cache";
    ::unsetenv("PSX_GPU_DMA_MODEL");
    ::unsetenv("PSX_INPUT_ROUTE_FILE");
    dma_init();
}

// Under the reference GPU a block transfer's CPU read penalty reaches the CPU
// at the next step boundary, not when the transfer starts.
TEST_F(SourceGpuBoundary, ABlockTransfersReadPenaltyIsPublishedAtTheNextBoundary)
{
    ::setenv("PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload", 1);
    ::setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
    interrupts_init();
    dma_init();
    dma_write(0x1F8010F0, 0x08888888);
    run_to(1000);
    dma_write(0x1F8010A0, 0x1000);
    dma_write(0x1F8010A4, 0x00040010);  // four blocks of 16 words
    dma_write(0x1F8010A8, 0x01000200);  // start, block sync, to RAM
    const uint32_t before = dma_cpu_read_penalty();
    cpu_boundary_inner(&cpu_, 0x80010000, 1000);
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(dma_cpu_read_penalty(), 15u);
    ::unsetenv("PSX_GPU_DMA_MODEL");
    ::unsetenv("PSX_INPUT_ROUTE_FILE");
    dma_init();
}

TEST_F(SourceGpuBoundary, ListedReturnsSaveAStateWithItsManifestAndTheSurveyCounts)
{
    const std::string state = dir_ + "/q\"s.pst";
    // A list: return 2 is its second entry.
    ::setenv("PSX_TAS_SAVE_STATE_AT", "12,2", 1);
    ::setenv("PSX_TAS_SAVE_STATE_PATH", state.c_str(), 1);
    ::setenv("PSX_E_SURVEY", "1", 1);
    for (int r = 1; r <= 2; ++r) {
        const uint64_t c = run_to_latch();
        testing::internal::CaptureStderr();
        cpu_boundary(&cpu_, 0x80010000, c);
        const std::string err = testing::internal::GetCapturedStderr();
        if (r == 1) {
            EXPECT_EQ(err, "");
            continue;
        }
        // The line names the RAM by its FNV-1a 64 digest, over all of it.
        uint64_t h = 0xCBF29CE484222325ull;
        for (size_t i = 0; i < 2097152; ++i) h = (h ^ memory_get_ram_ptr()[i]) * 0x100000001B3ull;
        char ram[32];
        std::snprintf(ram, sizeof ram, " RAM %016llX -> ", (unsigned long long)h);
        EXPECT_NE(err.find("[tas-stateio] saved return 2 cycle "), std::string::npos) << err;
        EXPECT_NE(err.find(ram), std::string::npos) << err;
    }
    ASSERT_TRUE(std::filesystem::exists(state));
    std::ifstream in(state + ".json");
    const std::string manifest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(manifest.find("\"frame\": 2,\n  \"requested_frame\": 2,"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("q\\\"s.pst\""), std::string::npos);
    EXPECT_NE(manifest.find("\"card1_sha256\": \"none\""), std::string::npos);
    testing::internal::CaptureStderr();
    e_survey_report();
    const std::string survey = testing::internal::GetCapturedStderr();
    EXPECT_EQ(survey.substr(0, survey.find("[e-survey] source-sio sizes")),
              "[e-survey] boundaries=2 queue_nonzero=0 words_nonzero=0 words_total=0 budget_nonzero=2\n"
              "[e-survey] source-dma live: upload=0 ll=0 spu=0 (of 2 boundaries)\n"
              "[e-survey] IRQ_TIMING transient: source_irq_slot_nonzero=0 s_defer_switch_nonzero=0 (of 2)\n"
              "[e-survey] source-sio fsm live: pad_ack=0 memcard=0 (of 2 boundaries)\n");
    uint32_t pads = 0, card = 0, pace = 0, plain = 0, slots = 0;
    sio_source_survey_sizes(&pads, &card, &pace, &plain, &slots);
    EXPECT_NE(survey.find("[e-survey] source-sio sizes: pads=" + std::to_string(pads) + " memcard=" +
                          std::to_string(card) + " fsm_pace=" + std::to_string(pace) + " unemitted_scalars=" +
                          std::to_string(plain) + " mc_slots=" + std::to_string(slots) + "\n"),
              std::string::npos)
        << survey;
}

// A due save at a return with no resume point waits for the next return that
// has one, and its manifest names the return it was asked for.
TEST_F(SourceGpuBoundary, ASaveWithoutAResumePointIsWrittenAtTheNextReturnThatHasOne)
{
    ::setenv("PSX_TAS_SAVE_STATE_AT", "3", 1);
    ::setenv("PSX_TAS_SAVE_STATE_PATH", "", 1);  // empty: the capture dir's name is taken
    savestate_configure(dir_.c_str(), 0x1234ABCD, 0x80010000, "scph1001", 0);
    const auto save_at = [&](CPUState* cpu, uint32_t pc, uint32_t r) {
        testing::internal::CaptureStderr();
        source_gpu_frame_state_save(cpu, pc, r, 1000 * r);
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(save_at(nullptr, 0x80010000, 3), "") << "no CPU, no save";
    for (uint32_t r : {3u, 4u})
        EXPECT_EQ(save_at(&cpu_, 0, r), "[tas-stateio] return " + std::to_string(r) +
                                            " has no represented instruction continuation; capture deferred to "
                                            "the next return\n");
    const std::string saved = save_at(&cpu_, 0x80010000, 5);
    EXPECT_NE(saved.find("[tas-stateio] saved return 5 cycle 5000 RAM "), std::string::npos) << saved;
    const std::string state = dir_ + "/tas-state-000005.pst";
    ASSERT_TRUE(std::filesystem::exists(state)) << saved;
    std::ifstream in(state + ".json");
    const std::string manifest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(manifest.find("\"frame\": 5,\n  \"requested_frame\": 3,"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"bios_checksum\": 305441741,\n  \"entry_pc\": 2147549184,"), std::string::npos)
        << manifest;
    uint32_t pc = 0;
    ASSERT_EQ(boot_state_peek_cpu_pc(state.c_str(), &pc), 1);
    EXPECT_EQ(pc, 0x80010000u) << "the state resumes at the boundary";
    EXPECT_EQ(save_at(&cpu_, 0x80010000, 6), "") << "the deferred save was taken";
    // A state whose manifest is there is not written over.
    ::setenv("PSX_TAS_SAVE_STATE_AT", "7", 1);
    ::setenv("PSX_TAS_SAVE_STATE_PATH", state.c_str(), 1);
    EXPECT_EQ(save_at(&cpu_, 0x80010040, 7),
              "[tas-stateio] save refused: manifest " + state + ".json exists at return 7\n");
    ASSERT_EQ(boot_state_peek_cpu_pc(state.c_str(), &pc), 1);
    EXPECT_EQ(pc, 0x80010000u);
    // A new run forgets a save still deferred.
    ::setenv("PSX_TAS_SAVE_STATE_AT", "8", 1);
    ASSERT_NE(save_at(&cpu_, 0, 8), "");
    source_gpu_history_reset();
    EXPECT_EQ(save_at(&cpu_, 0x80010040, 9), "");
    savestate_configure(nullptr, 0, 0, nullptr, 0);
}

// With nowhere to write, a save that is due says so at once: the refusal line
// shows which returns a list asks for.
TEST_F(SourceGpuBoundary, TheSaveListNamesReturnsInDecimalAndAMalformedListNamesNone)
{
    ::unsetenv("PSX_INPUT_ROUTE_CAPTURE_DIR");
    ::unsetenv("PSX_TAS_SAVE_STATE_PATH");
    const auto due = [&](const char* list, uint32_t r) {
        source_gpu_history_reset();
        ::setenv("PSX_TAS_SAVE_STATE_AT", list, 1);
        testing::internal::CaptureStderr();
        source_gpu_frame_state_save(&cpu_, 0x80010000, r, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        if (err.empty()) return false;
        EXPECT_EQ(err, "[tas-stateio] save refused: no state path or capture dir at return " + std::to_string(r) + "\n");
        return true;
    };
    const struct {
        const char* list;
        uint32_t r;
        bool listed;
    } cases[] = {{"12,2", 12, true}, {"12,2", 2, true},  {"12,2", 1, false}, {"10", 10, true},
                 {"", 1, false},     {"x", 3, false},    {",2", 2, false},   {"12;2", 2, false},
                 {"2,", 3, false}};
    for (const auto& c : cases) EXPECT_EQ(due(c.list, c.r), c.listed) << c.list << " at " << c.r;
    ::setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", "", 1);
    ::setenv("PSX_TAS_SAVE_STATE_PATH", "", 1);
    EXPECT_TRUE(due("2", 2)) << "empty names are none";
}

// A run that ends on a halt prints the survey from the halt's reports (its
// process may end without the exit handlers), any other run at exit; never twice.
TEST_F(SourceGpuBoundary, TheSurveyIsPrintedOnceWhicheverWayTheRunEnds)
{
    // A fresh process: a forked one would carry the exit handlers earlier tests registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("PSX_E_SURVEY", "1", 1);
    const auto once = [](const std::string& err) {
        const std::string head = "[e-survey] boundaries=2 queue_nonzero=2 words_nonzero=2 words_total=3 ";
        const size_t first = err.find(head);
        return first != std::string::npos && err.find("[e-survey] boundaries=", first + 1) == std::string::npos;
    };
    const auto count_two_returns = [] {
        // A command's first word waits in the FIFO at one return, its first two (the second zero) at the next.
        source_gpu_runtime_gp0(0x28FFFFFF);
        source_gpu_survey_count();
        ::setenv("PSX_E_SURVEY", "0", 1);  // read once, at the first return
        source_gpu_runtime_gp0(0);
        source_gpu_survey_count();
    };
    EXPECT_EXIT(
        {
            count_two_returns();
            psx_halt_exit_reports_run();
            std::fflush(stderr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), testing::Truly(once));
    EXPECT_EXIT(
        {
            count_two_returns();
            psx_halt_exit_reports_run();
            std::exit(0);
        },
        testing::ExitedWithCode(0), testing::Truly(once));
    EXPECT_EXIT(
        {
            count_two_returns();
            std::exit(0);
        },
        testing::ExitedWithCode(0), testing::Truly(once));
}

namespace {

// What the interrupt handler found when the boundary handed it an interrupt.
struct HandlerEntry {
    int calls = 0;
    uint32_t cause = 0, jumpdest = 0, epc = 0;
};
HandlerEntry s_entry;
// What the handler's code does besides: nothing, reach a step boundary of its own, latch a BLTZ,
// or run the GPU model until it latches a frame.
enum class InHandler { NOTHING, BOUNDARY, LATCH, FRAME } s_in_handler = InHandler::NOTHING;

void note_entry_and_acknowledge(CPUState* cpu, uint32_t)
{
    ++s_entry.calls;
    if (s_in_handler == InHandler::BOUNDARY) cpu_boundary(cpu, 0x80000080, psx_get_cycle_count());
    if (s_in_handler == InHandler::LATCH) source_gpu_runtime_latch_bltz(0x80010100, 0);
    while (s_in_handler == InHandler::FRAME && !source_gpu_runtime_frame_latched()) {
        psx_cycle_count += 500;
        psx_devices_service_to_now();
    }
    s_entry.cause = cpu->cop0[cop0::CAUSE];
    s_entry.jumpdest = cpu->cop0[cop0::JUMPDEST];
    s_entry.epc = cpu->cop0[cop0::EPC];
    // Every register waits on a load, so the branch's step after the handler shows which ones it read.
    cpu->load_stall_reg = PSX_LOAD_NO_DEST, cpu->load_last_dest = psxclock::NO_REGISTER;
    for (uint32_t r = 1; r < 32; ++r) cpu->load_stall[r] = 5;
    interrupts_set_registers(0, 1);
}

// An interrupt pending at the boundary before the word at 0x80010104, with
// the word at 0x80010100 in front of it.
class CompiledHandOff : public SourceGpuBoundary {
protected:
    static constexpr uint32_t BRANCH = 0x80010100, SLOT = 0x80010104;
    void SetUp() override
    {
        SourceGpuBoundary::SetUp();
        interrupts_init();
        psx_dispatch_set_entries(note_entry_and_acknowledge, nullptr);
        g_psx_slice_irq_handoff = 1, g_psx_slice_slot_take = 1;
        psx_write_word(SLOT & 0x1FFFFFFF, 0x00000000);  // a nop in the slot
    }
    void TearDown() override
    {
        s_in_handler = InHandler::NOTHING;
        psx_dispatch_set_entries(nullptr, nullptr);
        g_psx_slice_irq_handoff = 0, g_psx_slice_slot_take = 0;
        g_precise_mode = 0, g_interp_boundary_in_progress = 0, g_psx_irq_delivering = 0;
        interrupts_set_registers(0, 0);
        SourceGpuBoundary::TearDown();
    }
    void hand_off(uint32_t before_word, uint32_t a0, uint32_t a1)
    {
        psx_write_word(BRANCH & 0x1FFFFFFF, before_word);
        cpu_.gpr[4] = a0, cpu_.gpr[5] = a1;
        cpu_.cop0[cop0::SR] = cop0::SR_IEC | cop0::SR_IM2;
        cpu_.cop0[cop0::CAUSE] = 0, cpu_.cop0[cop0::JUMPDEST] = 0;
        cpu_.pc = 0x12345678;
        s_entry = {};
        interrupt_delivery_reset();  // no cooldown left by the last delivery
        interrupts_set_registers(1, 1);
        compiled_irq_handoff(&cpu_, SLOT);
    }
};

}  // namespace

// An interrupt at a delay slot is taken on the branch: the exception names the
// branch, whether it is taken and its target, the branch's step is charged and
// compiled code goes on from the handler's return (pc 0).
TEST_F(CompiledHandOff, AtADelaySlotTheExceptionCarriesTheBranchOutcome)
{
    constexpr uint32_t AHEAD = SLOT + 3 * 4, FAR = 0x80020000, REG = 0x80030000;
    constexpr uint32_t A0 = 1u << 4, A1 = 1u << 5, RA = 1u << 31;
    struct Case {
        const char* name;
        uint32_t word, a0, a1;
        bool taken;
        uint32_t target, reads;
    } cases[] = {
        {"j", 0x08000000 | (FAR & 0x0FFFFFFF) >> 2, 0, 0, true, FAR, 0},
        {"jal", 0x0C000000 | (FAR & 0x0FFFFFFF) >> 2, 0, 0, true, FAR, RA},
        {"jr a0", 0x00800008, REG, 0, true, REG, A0},
        {"jalr ra, a0", 0x0080F809, REG, 0, true, REG, A0 | RA},
        {"jr r0", 0x00000008, 0, 0, true, 0, 0},
        {"bltz a0 taken", 0x04800003, uint32_t(-1), 0, true, AHEAD, A0},
        {"bltz a0 not taken", 0x04800003, 0, 0, false, AHEAD, A0},
        {"bgez a0 taken", 0x04810003, 0, 0, true, AHEAD, A0},
        {"bgez a0 not taken", 0x04810003, uint32_t(-1), 0, false, AHEAD, A0},
        {"bltzal a0 taken", 0x04900003, uint32_t(-1), 0, true, AHEAD, A0 | RA},
        {"bltzal a0 not taken", 0x04900003, 0, 0, false, AHEAD, A0 | RA},
        {"bgezal a0", 0x04910003, uint32_t(-1), 0, false, AHEAD, A0 | RA},
        {"beq a0, a1 taken", 0x10850003, 7, 7, true, AHEAD, A0 | A1},
        {"beq a0, a1 not taken", 0x10850003, 7, 8, false, AHEAD, A0 | A1},
        {"bne a0, a1 taken", 0x14850003, 7, 8, true, AHEAD, A0 | A1},
        {"bne a0, a1 not taken", 0x14850003, 7, 7, false, AHEAD, A0 | A1},
        {"blez a0 taken", 0x18800003, 0, 0, true, AHEAD, A0},
        {"blez a0 not taken", 0x18800003, 1, 0, false, AHEAD, A0},
        {"bgtz a0 taken", 0x1C800003, 1, 0, true, AHEAD, A0},
        {"bgtz a0 not taken", 0x1C800003, 0, 0, false, AHEAD, A0},
        {"beq backwards", 0x1000FFFE, 0, 0, true, SLOT - 2 * 4, 0},
        {"beq a0, s0", 0x10900003, 0, 0, true, AHEAD, A0 | 1u << 16},  // s0 is not a link register
    };
    uint32_t& branch_tag = g_psx_icache_tv[(BRANCH >> 2) & 0x3FF];
    for (const Case& k : cases) {
        branch_tag = 0;
        hand_off(k.word, k.a0, k.a1);
        EXPECT_EQ(s_entry.calls, 1) << k.name;
        EXPECT_EQ(branch_tag, BRANCH) << k.name << ": the branch is fetched again after the handler";
        EXPECT_EQ(s_entry.epc, BRANCH) << k.name;
        EXPECT_NE(s_entry.cause & cop0::CAUSE_BD, 0u) << k.name;
        EXPECT_EQ((s_entry.cause & cop0::CAUSE_BT) != 0, k.taken) << k.name;
        EXPECT_EQ(s_entry.jumpdest, k.target) << k.name;
        EXPECT_EQ(cpu_.pc, 0u) << k.name;
        uint32_t cleared = 0;
        for (uint32_t r = 1; r < 32; ++r)
            if (cpu_.load_stall[r] == 0) cleared |= 1u << r;
        EXPECT_EQ(cleared, k.reads) << k.name << ": the registers the branch reads end their load waits";
        EXPECT_EQ(g_dirty_safe_resume_pc, 0u) << k.name;
    }
}

TEST_F(CompiledHandOff, AFrameLatchedInTheHandlerReturnsAtTheBranch)
{
    ::setenv("PSX_SOURCE_CPU_RETURN_PROBE", "1", 1);
    s_in_handler = InHandler::FRAME;
    ASSERT_EQ(run_halting([&] { hand_off(0x10000003, 0, 0); }).status, 0);
    EXPECT_EQ(s_entry.calls, 1);
    EXPECT_EQ(source_gpu_runtime_frame_latched(), 0);
    EXPECT_EQ(service_clock().frame_returns, 1u);
    const std::vector<std::string> rows = lines(dir_ + "/cpu-return.tsv");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].substr(0, 11), "1\t80010100\t");
}

// A BLTZ the compiled code latched decides the slot's exception once, in
// place of the register; a latch for another branch is not used.
TEST_F(CompiledHandOff, ALatchedBltzOutcomeIsUsedOnceAtItsOwnBranch)
{
    source_gpu_runtime_latch_bltz(BRANCH, 0);
    hand_off(0x04800003, uint32_t(-1), 0);
    ASSERT_EQ(s_entry.calls, 1);
    EXPECT_EQ(s_entry.cause & cop0::CAUSE_BT, 0u) << "the latch said not taken";
    hand_off(0x04800003, uint32_t(-1), 0);
    EXPECT_NE(s_entry.cause & cop0::CAUSE_BT, 0u) << "the latch was used up";
    source_gpu_runtime_latch_bltz(BRANCH + 8, 0);
    hand_off(0x04800003, uint32_t(-1), 0);
    EXPECT_NE(s_entry.cause & cop0::CAUSE_BT, 0u) << "a latch of another branch";
    source_gpu_runtime_latch_bltz(BRANCH, 1);
    hand_off(0x04800003, 1, 0);
    EXPECT_NE(s_entry.cause & cop0::CAUSE_BT, 0u) << "the latch said taken";
    // A step boundary that finds a latch drops it once it is past; so does a reset.
    source_gpu_runtime_latch_bltz(BRANCH, 0);
    interrupts_set_registers(0, 1);
    cpu_boundary(&cpu_, 0x80010200, cycle_);
    hand_off(0x04800003, uint32_t(-1), 0);
    EXPECT_NE(s_entry.cause & cop0::CAUSE_BT, 0u) << "a boundary dropped the latch";
    source_gpu_runtime_latch_bltz(BRANCH, 0);
    source_gpu_boundary_reset();
    hand_off(0x04800003, uint32_t(-1), 0);
    ASSERT_EQ(s_entry.calls, 1) << "a reset leaves the hand-off free";
    EXPECT_NE(s_entry.cause & cop0::CAUSE_BT, 0u) << "a reset dropped the latch";

    // The latch outlives the boundaries inside a delivery and inside the handler
    // of a hand-off, and one the handler made outlives the boundary that handed off.
    const auto latch_kept = [&](const char* name) {
        s_in_handler = InHandler::NOTHING;
        hand_off(0x04800003, uint32_t(-1), 0);
        ASSERT_EQ(s_entry.calls, 1) << name;
        EXPECT_EQ(s_entry.cause & cop0::CAUSE_BT, 0u) << name;
    };
    source_gpu_runtime_latch_bltz(BRANCH, 0);
    g_psx_irq_delivering = 1;
    cpu_boundary(&cpu_, 0x80010200, cycle_);
    g_psx_irq_delivering = 0;
    latch_kept("a boundary during a delivery");
    source_gpu_runtime_latch_bltz(BRANCH, 0);
    s_in_handler = InHandler::BOUNDARY;
    hand_off(0x00851020, 0, 0);
    ASSERT_EQ(s_entry.calls, 1);
    latch_kept("a boundary in the handler");
    s_in_handler = InHandler::LATCH;
    psx_write_word(BRANCH & 0x1FFFFFFF, 0x00851020);
    cpu_.cop0[cop0::SR] = cop0::SR_IEC | cop0::SR_IM2;
    interrupt_delivery_reset();
    interrupts_set_registers(1, 1);
    s_entry = {};
    cpu_boundary(&cpu_, SLOT, cycle_);
    ASSERT_EQ(s_entry.calls, 1);
    latch_kept("a latch the handler made");
}

// Branches whose outcome the boundary cannot decide, and a slot it may not
// take, leave the interrupt pending for the interpreter.
TEST_F(CompiledHandOff, UndecidedBranchesLeaveTheInterruptPending)
{
    struct Case {
        const char* name;
        uint32_t word;
    } cases[] = {
        {"jalr a0, a0", 0x00802009},
        {"bc0f", 0x41000003},
        {"bc1f", 0x45000003},
        {"bc2f", 0x49000003},
        {"bc3f", 0x4D000003},
    };
    for (const Case& k : cases) {
        hand_off(k.word, 0, 0);
        EXPECT_EQ(s_entry.calls, 0) << k.name;
        EXPECT_EQ(interrupts_get_stat(), 1u) << k.name;
        EXPECT_EQ(cpu_.pc, 0x12345678u) << k.name;
    }
    g_psx_slice_slot_take = 0;
    hand_off(0x10000003, 0, 0);
    EXPECT_EQ(s_entry.calls, 0) << "slot taking off";
    g_psx_slice_slot_take = 1;
    psx_write_word(SLOT & 0x1FFFFFFF, 0x4A000006);  // a COP2 command in the slot
    hand_off(0x10000003, 0, 0);
    EXPECT_EQ(s_entry.calls, 0) << "a COP2 slot";
    EXPECT_EQ(cpu_.pc, 0x12345678u) << "a COP2 slot";
}

// Between two instructions the interrupt is taken at the pc, with no branch
// in its cause; the hand-off is off under its switch and in the other modes.
TEST_F(CompiledHandOff, BetweenInstructionsTheInterruptIsTakenAtThePc)
{
    const uint32_t words[] = {0x00851020 /* add */, 0x0085100C /* syscall */, 0x40026000 /* mfc0 */,
                              0x20420001 /* addi */, 0x48026000 /* mfc2 */};
    for (uint32_t w : words) {
        hand_off(w, 0, 0);
        EXPECT_EQ(s_entry.calls, 1) << std::hex << w;
        EXPECT_EQ(s_entry.epc, SLOT) << std::hex << w;
        EXPECT_EQ(s_entry.cause & (cop0::CAUSE_BD | cop0::CAUSE_BT), 0u) << std::hex << w;
        EXPECT_EQ(g_dirty_safe_resume_pc, 0u) << std::hex << w;
    }
    const auto refused = [&](int32_t& flag, const char* name) {
        flag = 1;
        hand_off(0x00851020, 0, 0);
        flag = 0;
        EXPECT_EQ(s_entry.calls, 0) << name;
        EXPECT_EQ(interrupts_get_stat(), 1u) << name;
    };
    g_psx_slice_irq_handoff = 0;
    hand_off(0x00851020, 0, 0);
    EXPECT_EQ(s_entry.calls, 0) << "hand-off off";
    g_psx_slice_irq_handoff = 1;
    refused(g_precise_mode, "precise mode");
    refused(g_interp_boundary_in_progress, "interpreter boundary");
    refused(g_psx_irq_delivering, "a delivery in progress");
    cpu_.cop0[cop0::SR] = 0;
    interrupt_delivery_reset();
    interrupts_set_registers(1, 1);
    s_entry = {};
    compiled_irq_handoff(&cpu_, SLOT);
    EXPECT_EQ(s_entry.calls, 0) << "interrupts disabled";
}

TEST(DirtyRamBltz, TheHandOffDecidesABltzWithTheWidescreenRules)
{
    const uint32_t bltz = 0x04800003;  // bltz $a0, +3
    ws_site_services_reset_defaults();
    EXPECT_EQ(dirty_ram_bltz_taken(0x80010000, bltz, 0xFFFFFFFFu), 1);
    EXPECT_EQ(dirty_ram_bltz_taken(0x80010000, bltz, 1), 0);
    // A cull site whose widened test keeps the branch from being taken.
    PsxWsSiteServices ws = g_ws_site_services;
    ws.x_margin = [] { return int32_t(8); };
    ws.site_kinds = [](uint32_t pc) { return pc == 0x80010000u ? uint32_t(ws_site::BLTZ) : 0u; };
    ws.cull_bltz = [](int32_t v) { return int32_t(v < -100); };
    ws_site_services_install(&ws);
    EXPECT_EQ(dirty_ram_bltz_taken(0x80010000, bltz, uint32_t(-5)), 0);
    EXPECT_EQ(dirty_ram_bltz_taken(0x80010000, bltz, uint32_t(-500)), 1);
    EXPECT_EQ(dirty_ram_bltz_taken(0x80010008, bltz, uint32_t(-5)), 1);
    ws_site_services_reset_defaults();
}
