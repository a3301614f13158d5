// The present-shot and native-wide picture commands over a real socket, with
// the host's hooks and a renderer table of the test's own standing in for
// the window and the wide surface.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_host_hooks.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "tests/config/temp_tree.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// The wide surface the fake renderer hands out: pixel (x, y) has blue x, green y and alpha x * 16.
// Of a surface above 4M pixels only the first 64 rows are drawn: no picture reads further.
int32_t s_surface_w = 0, s_surface_h = 0, s_scale = 1, s_asked_base = -99, s_asked_capacity = 0, s_dump_answer = 1;
int32_t fake_scale() { return s_scale; }
int32_t fake_dump(uint32_t* dst, int32_t capacity_bytes, int32_t* w, int32_t* h, int32_t base)
{
    s_asked_base = base;
    s_asked_capacity = capacity_bytes;
    const int64_t pixels = int64_t(s_surface_w) * s_surface_h;
    const int32_t rows = pixels > 4194304 ? std::min(s_surface_h, 64) : s_surface_h;
    if (pixels * 4 <= capacity_bytes)
        for (int32_t y = 0; y < rows; ++y)
            for (int32_t x = 0; x < s_surface_w; ++x)
                dst[size_t(y) * size_t(s_surface_w) + size_t(x)] = uint32_t(x * 16) << 24 | uint32_t(y) << 8 | uint32_t(x);
    *w = s_surface_w;
    *h = s_surface_h;
    return s_dump_answer;
}

class ShotCommands : public PolledDebugServer {
protected:
    void SetUp() override
    {
        std::filesystem::current_path(tree.root());
        saved_host = g_debug_host_hooks;
        saved_gpu = g_gpu_services;
        table.scale = fake_scale;
        table.wide_dump_full = fake_dump;
        table.name = "fake";
        g_gpu_services.vk_backend_get = [] { return static_cast<const GpuBackend*>(&table); };
        s_surface_w = s_surface_h = 0, s_scale = 1, s_dump_answer = 1;
    }
    void TearDown() override
    {
        gr_set_backend(0);
        g_gpu_services = saved_gpu;
        g_debug_host_hooks = saved_host;
        std::filesystem::current_path(old);
    }
    static json ask_json(const std::string& request)
    {
        const std::string reply = ask(request);
        const json j = json::parse(reply, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << reply;
        return j;
    }
    std::string read(const char* name) const { return TempTree::read(tree.path(name)); }

    TempTree tree;
    std::filesystem::path old = std::filesystem::current_path();
    DebugHostHooks saved_host{};
    GpuServices saved_gpu{};
    static inline GpuBackend table{};
};

int be32(const std::string& s, size_t at)
{
    return int(uint8_t(s[at])) << 24 | int(uint8_t(s[at + 1])) << 16 | int(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

// The RGB bytes of a picture the writer made: one stored deflate block, each row after its filter byte.
std::vector<int> pixel(const std::string& png, int x, int y)
{
    if (png.size() < 49 || png.compare(37, 4, "IDAT") != 0) return {};
    const size_t at = 49 + size_t(y) * (size_t(be32(png, 16)) * 3 + 1) + size_t(x) * 3;
    if (at + 3 > png.size()) return {};
    return {uint8_t(png[at]), uint8_t(png[at + 1]), uint8_t(png[at + 2])};
}

std::string s_shot_path;
int shot_staged(const char* path)
{
    s_shot_path = path;
    return 1;
}
int shot_too_long(const char*) { return -2; }
int shot_refused(const char*) { return 0; }
uint32_t shot_seq() { return 41; }
int shot_ok() { return 1; }

TEST_F(ShotCommands, PresentShotStagesThroughTheHostAndReportsItsSequence)
{
    const std::string refused =
        "{\"id\":1,\"ok\":false,\"error\":\"present_shot unavailable (headless, or the Vulkan backend which has no "
        "present readback)\"}\n";
    g_debug_host_hooks.present_shot = nullptr;
    EXPECT_EQ(ask("{\"cmd\":\"present_shot\",\"id\":1}"), refused);
    EXPECT_EQ(ask("{\"cmd\":\"present_shot_seq\",\"id\":2}"), "{\"id\":2,\"ok\":true,\"seq\":0,\"wrote\":0}\n");
    g_debug_host_hooks.present_shot = shot_refused;
    EXPECT_EQ(ask("{\"cmd\":\"present_shot\",\"id\":1}"), refused);
    g_debug_host_hooks.present_shot = shot_too_long;
    EXPECT_EQ(ask("{\"cmd\":\"present_shot\",\"id\":3}"), "{\"id\":3,\"ok\":false,\"error\":\"path too long\"}\n");
    g_debug_host_hooks.present_shot = shot_staged;
    g_debug_host_hooks.present_shot_seq = nullptr;
    EXPECT_EQ(ask("{\"cmd\":\"present_shot\",\"id\":4,\"path\":\"a.png\"}"),
              "{\"id\":4,\"ok\":true,\"path\":\"a.png\",\"staged\":true,\"seq\":0}\n");
    EXPECT_EQ(s_shot_path, "a.png");
    g_debug_host_hooks.present_shot_seq = shot_seq;
    g_debug_host_hooks.present_shot_ok = shot_ok;
    EXPECT_EQ(ask("{\"cmd\":\"present_shot\",\"id\":5}"),
              "{\"id\":5,\"ok\":true,\"path\":\"psx_present_shot.png\",\"staged\":true,\"seq\":41}\n");
    EXPECT_EQ(s_shot_path, "psx_present_shot.png");
    EXPECT_EQ(ask("{\"cmd\":\"present_shot_seq\",\"id\":6}"), "{\"id\":6,\"ok\":true,\"seq\":41,\"wrote\":1}\n");
    s_shot_path.clear();
    EXPECT_EQ(ask_json("{\"cmd\":\"present_shot\",\"path\":\"/tmp/a.png\"}")["error"],
              "path must be relative and inside the working directory");
    EXPECT_EQ(s_shot_path, "");
}

int no_osd(uint32_t**, int*, int*) { return 0; }
int empty_osd(uint32_t** px, int* w, int* h)
{
    static uint32_t one = 0;
    *px = &one;
    *w = 0;
    *h = 1;
    return 1;
}

// A picture the hook hands over: given (declined or not), with or without its pixels.
int s_osd_answer = 1, s_osd_w = 1, s_osd_h = 1;
bool s_osd_pixels = true;
int some_osd(uint32_t** px, int* w, int* h)
{
    static uint32_t one[4] = {0x00AABBCC, 0x00112233, 0, 0};
    *px = s_osd_pixels ? one : nullptr;
    *w = s_osd_w;
    *h = s_osd_h;
    return s_osd_answer;
}

TEST_F(ShotCommands, OsdShotNeedsAPathAndAPicture)
{
    EXPECT_EQ(ask("{\"cmd\":\"host_osd_shot\",\"id\":1}"), "{\"id\":1,\"ok\":false,\"error\":\"missing path\"}\n");
    g_debug_host_hooks.osd_image = nullptr;
    EXPECT_EQ(ask_json("{\"cmd\":\"host_osd_shot\",\"path\":\"o.png\"}")["error"], "no host OSD text image");
    g_debug_host_hooks.osd_image = no_osd;
    EXPECT_EQ(ask_json("{\"cmd\":\"host_osd_shot\",\"path\":\"o.png\"}")["error"], "no host OSD text image");
    g_debug_host_hooks.osd_image = empty_osd;
    EXPECT_EQ(ask_json("{\"cmd\":\"host_osd_shot\",\"path\":\"o.png\"}")["error"], "no host OSD text image");
    // A picture the hook declined, one without pixels and one of no lines are none either.
    g_debug_host_hooks.osd_image = some_osd;
    struct Case {
        int answer, w, h;
        bool pixels;
    };
    for (const Case& c : {Case{0, 1, 1, true}, Case{1, 1, 1, false}, Case{1, 1, 0, true}}) {
        s_osd_answer = c.answer, s_osd_w = c.w, s_osd_h = c.h, s_osd_pixels = c.pixels;
        EXPECT_EQ(ask_json("{\"cmd\":\"host_osd_shot\",\"path\":\"o.png\"}")["error"], "no host OSD text image")
            << c.answer << " " << c.w << "x" << c.h << " " << c.pixels;
    }
    EXPECT_FALSE(std::filesystem::exists(tree.path("o.png")));
    // One pixel is a picture.
    s_osd_answer = 1, s_osd_w = 1, s_osd_h = 1, s_osd_pixels = true;
    EXPECT_EQ(ask("{\"cmd\":\"host_osd_shot\",\"id\":2,\"path\":\"o.png\"}"),
              "{\"id\":2,\"ok\":true,\"width\":1,\"height\":1}\n");
    EXPECT_EQ(pixel(read("o.png"), 0, 0), (std::vector<int>{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(ask_json("{\"cmd\":\"host_osd_shot\",\"path\":\"no/such/o.png\"}")["error"], "png write failed");
}

TEST_F(ShotCommands, WideFullWritesTheWholeSurface)
{
    EXPECT_EQ(ask_json("{\"cmd\":\"wide_full\",\"path\":\"w.png\"}")["error"],
              "no wide surface (SW backend? native-wide engaged?)");
    gr_set_backend(2);
    s_surface_w = 8, s_surface_h = 4;
    EXPECT_EQ(ask("{\"cmd\":\"wide_full\",\"id\":2,\"base_x\":12}"),
              "{\"id\":2,\"ok\":true,\"path\":\"psx_wide_full.png\",\"width\":8,\"height\":4}\n");
    EXPECT_EQ(s_asked_base, 12);
    EXPECT_EQ(s_asked_capacity, 4194304 * 4);
    const std::string png = read("psx_wide_full.png");
    EXPECT_EQ(be32(png, 16), 8);
    EXPECT_EQ(be32(png, 20), 4);
    EXPECT_EQ(pixel(png, 0, 0), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(pixel(png, 5, 3), (std::vector<int>{0, 3, 5}));
    // The alpha channel as grey.
    EXPECT_EQ(ask_json("{\"cmd\":\"wide_full\",\"path\":\"a.png\",\"alpha\":1}")["ok"], true);
    EXPECT_EQ(s_asked_base, 0);
    EXPECT_EQ(pixel(read("a.png"), 5, 3), (std::vector<int>{80, 80, 80}));

    // A surface of no pixels, or more than the buffer holds, is none.
    for (const auto& [w, h] : {std::pair{0, 4}, {8, 0}, {2049, 2048}}) {
        s_surface_w = w, s_surface_h = h;
        EXPECT_EQ(ask_json("{\"cmd\":\"wide_full\",\"path\":\"x.png\"}")["error"],
                  "no wide surface (SW backend? native-wide engaged?)")
            << w << "x" << h;
    }
    s_surface_w = 2048, s_surface_h = 2048;  // exactly the buffer
    EXPECT_EQ(ask_json("{\"cmd\":\"wide_full\",\"path\":\"x.png\"}")["height"], 2048);
    s_surface_w = 1, s_surface_h = 1;  // the least surface
    EXPECT_EQ(ask("{\"cmd\":\"wide_full\",\"id\":3,\"path\":\"one.png\"}"),
              "{\"id\":3,\"ok\":true,\"path\":\"one.png\",\"width\":1,\"height\":1}\n");
    // A dump the backend failed is none, whatever sizes it left.
    s_surface_w = 8, s_surface_h = 4;
    s_dump_answer = 0;
    EXPECT_EQ(ask_json("{\"cmd\":\"wide_full\",\"path\":\"x.png\"}")["error"],
              "no wide surface (SW backend? native-wide engaged?)");
    s_dump_answer = 1;
    EXPECT_EQ(ask_json("{\"cmd\":\"wide_full\",\"path\":\"no/such/x.png\"}")["error"], "cannot open file");
    EXPECT_EQ(ask_json("{\"cmd\":\"wide_full\",\"path\":\"../x.png\"}")["error"],
              "path must be relative and inside the working directory");
}

TEST_F(ShotCommands, WideHiresWritesTheDisplayedBandAtTheRenderersScale)
{
    gpu_write_gp1(0x03000001);  // display off
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_wide_hires\",\"path\":\"h.png\"}")["error"], "display disabled");
    // Four lines shown from VRAM line 2, column 6.
    gpu_write_gp1(0x03000000);
    gpu_write_gp1(0x05000000 | 6 | 2 << 10);
    gpu_write_gp1(0x07000000 | 16 | 20 << 10);
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    ASSERT_EQ(d.height, 4);
    ASSERT_EQ(d.display_y, 2);
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_wide_hires\",\"path\":\"h.png\"}")["error"],
              "no wide surface (native-wide not engaged?)");

    gr_set_backend(2);
    s_scale = 2;
    s_surface_w = 6, s_surface_h = 14;
    EXPECT_EQ(ask("{\"cmd\":\"screenshot_wide_hires\",\"id\":3}"),
              "{\"id\":3,\"ok\":true,\"path\":\"psx_screenshot_wide_hires.png\",\"width\":6,\"height\":8,\"scale\":2}\n");
    EXPECT_EQ(s_asked_base, 6);  // the display's own column unless asked
    EXPECT_EQ(s_asked_capacity, 67108864 * 4);
    const std::string png = read("psx_screenshot_wide_hires.png");
    EXPECT_EQ(be32(png, 20), 8);
    EXPECT_EQ(pixel(png, 0, 0), (std::vector<int>{0, 4, 0}));  // surface row 4: two display lines at scale 2
    EXPECT_EQ(pixel(png, 5, 7), (std::vector<int>{0, 11, 5}));
    // A surface shorter than the band is cut; one that ends above the band has none.
    s_surface_h = 10;
    const json cut = ask_json("{\"cmd\":\"screenshot_wide_hires\",\"path\":\"c.png\",\"base_x\":0}");
    EXPECT_EQ(cut["height"], 6) << cut.dump();
    EXPECT_EQ(s_asked_base, 0);
    s_surface_h = 4;
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_wide_hires\",\"path\":\"c.png\"}")["error"],
              "display band outside the surface");
    s_surface_h = 5;
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_wide_hires\",\"path\":\"c.png\"}")["height"], 1);
    // Below scale 2 the picture is at the display's own size.
    s_scale = 0;
    s_surface_h = 14;
    const json one = ask_json("{\"cmd\":\"screenshot_wide_hires\",\"path\":\"o.png\"}");
    EXPECT_EQ(one["scale"], 1);
    EXPECT_EQ(one["height"], 4);
    EXPECT_EQ(pixel(read("o.png"), 0, 0), (std::vector<int>{0, 2, 0}));
    s_surface_w = 0;
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_wide_hires\",\"path\":\"c.png\"}")["error"],
              "no wide surface (native-wide not engaged?)");
    s_surface_w = 6;
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_wide_hires\",\"path\":\"no/such/c.png\"}")["error"], "cannot open file");
    s_scale = 1;
    gr_set_backend(0);  // the reset initialises the renderer in force
    gpu_write_gp1(0x00000000);
}

// The displayed band at its edges: a display from the surface's first line or
// its second, of one line or none, the least surface, a dump the backend failed
// and a surface of exactly the buffer.
TEST_F(ShotCommands, WideHiresBandEdges)
{
    gpu_write_gp1(0x03000000);  // display on
    gr_set_backend(2);
    struct Case {
        int display_y, y1, y2, scale, surface_w, surface_h;
        const char* error;  // null: a picture of band lines whose first is surface row first_row
        int band, first_row;
    };
    const Case cases[] = {
        {0, 16, 17, 1, 1, 1, nullptr, 1, 0},
        {1, 16, 18, 1, 3, 4, nullptr, 2, 1},
        {1, 16, 18, 2, 3, 6, nullptr, 4, 2},
        {0, 5, 10, 1, 3, 4, "display disabled", 0, 0},  // shown lines end before the first visible one
    };
    for (const Case& c : cases) {
        gpu_write_gp1(0x05000000 | uint32_t(c.display_y) << 10);
        gpu_write_gp1(0x07000000 | uint32_t(c.y1) | uint32_t(c.y2) << 10);
        s_scale = c.scale, s_surface_w = c.surface_w, s_surface_h = c.surface_h;
        const json got = ask_json("{\"cmd\":\"screenshot_wide_hires\",\"path\":\"e.png\"}");
        const std::string label = std::to_string(c.display_y) + " " + std::to_string(c.y1) + ".." + std::to_string(c.y2);
        if (c.error) {
            EXPECT_EQ(got["error"], c.error) << label;
            continue;
        }
        ASSERT_EQ(got["ok"], true) << label << " " << got.dump();
        EXPECT_EQ(got["width"], c.surface_w) << label;
        EXPECT_EQ(got["height"], c.band) << label;
        EXPECT_EQ(pixel(read("e.png"), 0, 0), (std::vector<int>{0, c.first_row, 0})) << label;
    }
    gpu_write_gp1(0x05000000);
    gpu_write_gp1(0x07000000 | 16 | 20 << 10);
    s_scale = 1, s_surface_w = 3, s_surface_h = 8;
    s_dump_answer = 0;
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_wide_hires\",\"path\":\"e.png\"}")["error"],
              "no wide surface (native-wide not engaged?)");
    s_dump_answer = 1;
    s_surface_h = 0;  // a surface of no lines is none
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_wide_hires\",\"path\":\"e.png\"}")["error"],
              "no wide surface (native-wide not engaged?)");
    // The buffer holds 64M pixels: a surface of exactly that is taken, one line more is not.
    s_surface_w = 8192, s_surface_h = 8192;
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_wide_hires\",\"path\":\"e.png\"}")["height"], 4);
    s_surface_h = 8193;
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_wide_hires\",\"path\":\"e.png\"}")["error"],
              "no wide surface (native-wide not engaged?)");
    gr_set_backend(0);
    gpu_write_gp1(0x00000000);
}

// On the OpenGL renderer the whole wide surface is written at its own width,
// the 4:3 picture 53 columns in, holding an image the CPU sent to VRAM after
// the last drawing. The GL context is current on this thread, so the server
// is polled here, in a fresh process.
TEST_F(ShotCommands, WideFullOnOpenGlHoldsThePendingUpload)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [this] {
        polling = false;
        poller.join();
        power_memory_on();
        gpu_services_reset_defaults();
        gl_renderer_install();
        gr_set_backend(1);
        gr_set_scale(1);
        gpu_init();
        if (gl_renderer_init_context(nullptr) != 1) std::_Exit(2);
        gl_renderer_set_wide_fast(1);
        gr_wide_configure(426, 53);
        gr_wide_set_target(0);
        gpu_write_gp0(0xE3000000);
        gpu_write_gp0(0xE4000000 | 511u << 10 | 1023u);
        // A red field drawn, then two blue pixels sent by the CPU at column 100, line 100.
        gpu_write_gp0(0x020000FF);
        gpu_write_gp0(0);
        gpu_write_gp0(240u << 16 | 320u);
        gpu_write_gp0(0xA0000000);
        gpu_write_gp0(100u << 16 | 100u);
        gpu_write_gp0(1u << 16 | 2u);
        gpu_write_gp0(0x7C007C00);
        std::string reply;
        std::atomic<bool> done{false};
        std::thread client([&] {
            reply = ask("{\"cmd\":\"wide_full\",\"path\":\"g.png\"}");
            done = true;
        });
        while (!done) {
            debug_server_poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        client.join();
        const std::vector<int> px = pixel(read("g.png"), 53 + 100, 100);
        std::fprintf(stderr, "%s %d %d %d\n", reply.c_str(), px.size() == 3 ? px[0] : -1, px.size() == 3 ? px[1] : -1,
                     px.size() == 3 ? px[2] : -1);
        gl_renderer_shutdown();
        std::filesystem::current_path(old);
        std::filesystem::remove_all(tree.root());  // the child's own folder: its destructor never runs
        const bool whole = reply.find("\"width\":426,\"height\":512") != std::string::npos;
        std::_Exit(whole && px.size() == 3 && px[0] < 64 && px[2] > 192 ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
