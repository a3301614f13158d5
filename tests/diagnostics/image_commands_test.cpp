// The picture commands over a real socket: the display as it stands, at
// native and renderer scale, a raw VRAM band, the display ring's frames and
// the capture mark that freezes it, read back from the PNG files they write.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stb/stb_image.h>

#include "diagnostics/frame_history.h"
#include "diagnostics/gpu_timeline.h"
#include "diagnostics/present_image_ring.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "tests/config/temp_tree.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// Sets up a known picture in emulated VRAM, points the display at it through GPU register writes,
// asks the debug server for a picture and compares pixels of the PNG it wrote. Requests use
// relative file names, which works because the fixture moves the process into a temporary
// directory for the test. The GPU, the renderer choice, the widescreen setup, the frame counter
// and the capture freeze are all global state, so tests set what they need and the fixture resets
// most of it. Two tests run in a child process, because they need a process without earlier
// captures or a GL context on the polling thread.
constexpr uint16_t kRed = 0x001F, kGreen = 0x03E0, kBlue = 0x7C00, kGrey = 0x4210;

// Rows run from the top without padding, three bytes a pixel. A picture that could not be loaded
// has zero width and height.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    // The pixel as 0xRRGGBB.
    uint32_t at(int x, int y) const
    {
        // There is no bounds check, so assert the size before reading pixels. For (319, 239) in a
        // picture 320 wide the offset is (239 * 320 + 319) * 3 = 230397.
        const uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

// Asks the decoder for three channels whatever the file holds; the file's own channel count goes
// to n and is not used. A missing or unreadable file gives an empty picture, so the caller's size
// check fails rather than the load.
Picture load_png(const std::filesystem::path& path)
{
    Picture out;
    int n = 0;
    unsigned char* data = stbi_load(path.string().c_str(), &out.w, &out.h, &n, 3);
    if (!data) return Picture{};
    // Copies the pixels out first, since the decoder's buffer is released on the next line.
    out.rgb.assign(data, data + size_t(out.w) * size_t(out.h) * 3);
    stbi_image_free(data);
    return out;
}

class ImageCommands : public PolledDebugServer {
protected:
    void SetUp() override
    {
        // Must be read before the directory changes, as TearDown returns to it.
        old_dir_ = std::filesystem::current_path();
        std::filesystem::current_path(tree_.root());
        // Backend 0 is the software renderer; other tests select 1 for OpenGL and 2 for a table
        // supplied through the GPU services.
        gr_set_backend(0);
        gr_set_scale(1);
        gpu_init();
        debug_server_set_cpu(&cpu_);
    }
    void TearDown() override
    {
        // Lifts a freeze that a test may have left when it stopped early; otherwise the next test
        // in this process could record no frames.
        ask("{\"cmd\":\"capture_mark\",\"op\":\"release\"}");
        gpu_ws_set_full_2d(0);
        gpu_ws_configure(4, 3, 0, 0, 0);
        // The CPU state is a member of this fixture, so the server must let go of the pointer
        // before the fixture is destroyed.
        debug_server_set_cpu(nullptr);
        gr_set_scale(1);
        gpu_init();
        // Leaves the temporary tree before the member that owns it is destroyed.
        std::filesystem::current_path(old_dir_);
    }
    static json ask_json(const std::string& request) { return json::parse(ask(request), nullptr, false); }

    // Shows a 320-wide display from VRAM (x, y): 240 NTSC lines, or PAL
    // interlaced 576, in 15 or 24 bits a pixel.
    static void show(int x, int y, bool pal_interlaced = false, bool depth24 = false)
    {
        // Display start: x in the low bits, y from bit 10.
        gpu_write_gp1(0x05000000u | uint32_t(y) << 10 | uint32_t(x));
        // Horizontal range in video clocks: 3168 - 608 = 2560, and at 8 clocks a pixel that makes
        // 320 pixels.
        gpu_write_gp1(0x06000000u | (3168u << 12) | 608u);
        // Vertical range, end line in the upper field and start in the lower: 256 - 16 = 240
        // lines, or 308 - 20 = 288, which interlacing doubles to 576.
        gpu_write_gp1(pal_interlaced ? 0x07000000u | (308u << 10) | 20u : 0x07000000u | (256u << 10) | 16u);
        // Display mode: 1 selects 320 columns, 0x2C adds the high vertical resolution, PAL and
        // interlace, and 0x10 selects 24 bits a pixel.
        gpu_write_gp1(0x08000001u | (pal_interlaced ? 0x2Cu : 0u) | (depth24 ? 0x10u : 0u));
        // Turns the display on; the same command with bit 0 set turns it off, which the tests use
        // later.
        gpu_write_gp1(0x03000000u);
    }
    // Four quarters of distinct colours in the 320x240 area at (x, y).
    static void paint(int x, int y)
    {
        // Writes straight into the VRAM array without going through the renderer, so a renderer's
        // own scaled copy does not see the change.
        uint16_t* vram = gpu_get_vram();
        for (int row = 0; row < 240; ++row)
            for (int col = 0; col < 320; ++col)
                vram[size_t((y + row) & 511) * 1024 + size_t(x + col)] =
                    row < 120 ? (col < 160 ? kRed : kGreen) : (col < 160 ? kBlue : kGrey);
    }
    std::filesystem::path file(const char* name) const { return tree_.path(name); }

    TempTree tree_;
    std::filesystem::path old_dir_;
    CPUState cpu_{};
};

TEST_F(ImageCommands, ScreenshotsShowTheDisplayedAreaAtItsSize)
{
    paint(64, 100);
    show(64, 100);
    // With no widescreen set up both commands give the same 4:3 picture.
    for (const char* cmd : {"screenshot", "screenshot_file"}) {
        const std::string name = std::string(cmd) + ".png";
        EXPECT_EQ(ask_json(std::string("{\"cmd\":\"") + cmd + "\",\"id\":3,\"path\":\"" + name + "\"}"),
                  json::parse("{\"id\":3,\"ok\":true,\"path\":\"" + name + "\",\"width\":320,\"height\":240}"));
        const Picture p = load_png(file(name.c_str()));
        ASSERT_EQ(p.w, 320) << cmd;
        ASSERT_EQ(p.h, 240) << cmd;
        EXPECT_EQ(p.at(0, 0), 0xFF0000u) << cmd;
        EXPECT_EQ(p.at(319, 0), 0x00FF00u) << cmd;
        EXPECT_EQ(p.at(0, 239), 0x0000FFu) << cmd;
        // The grey has 16 in each five-bit channel; widened to eight bits that is 16 * 8 + 16 / 4
        // = 132, or 0x84.
        EXPECT_EQ(p.at(319, 239), 0x848484u) << cmd;
        // The last red pixel and the first grey one sit on either side of the centre, so a shift
        // of a single row or column would show.
        EXPECT_EQ(p.at(159, 119), 0xFF0000u) << cmd;
        EXPECT_EQ(p.at(160, 120), 0x848484u) << cmd;
    }
    // A path longer than the limit is refused whole.
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_file\",\"path\":\"" + std::string(512, 'p') + "\"}")["error"],
              "path too long (at most 511 bytes)");
    // Split over two directories because file systems commonly limit a single name to 255 bytes.
    // The length is 250 + 1 + 250 for the directories and 10 for the slash and file name, 511 in
    // all.
    const std::string deep_dir = std::string(250, 'a') + "/" + std::string(250, 'b');
    tree_.mkdir(deep_dir);
    const std::string longest = deep_dir + "/xxxxx.png";  // 511 bytes
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_file\",\"path\":\"" + longest + "\"}")["width"], 320);
    EXPECT_TRUE(std::filesystem::exists(file(longest.c_str())));
    // Without a path the file takes the command's own name.
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_file\"}")["path"], "psx_screenshot.png");
    EXPECT_EQ(load_png(file("psx_screenshot.png")).w, 320);

    // A 24-bit display taller than 512 lines is cut to 512 (the GPU cuts 15-bit ones itself).
    show(64, 100, true, true);
    const json tall = ask_json("{\"cmd\":\"screenshot_file\",\"path\":\"tall.png\"}");
    EXPECT_EQ(tall["height"], 512) << tall.dump();
    // The file itself is checked too, so the reply and the PNG must agree on the cut height.
    EXPECT_EQ(load_png(file("tall.png")).h, 512);

    // 24 bits a pixel: three bytes a pixel, read as they lie in VRAM.
    show(0, 0, false, true);
    uint16_t* vram = gpu_get_vram();
    vram[0] = 0x2211;  // bytes 11 22 | 33 44 55 | ...
    vram[1] = 0x4433;
    vram[2] = 0x6655;
    const json deep = ask_json("{\"cmd\":\"screenshot_file\",\"path\":\"deep.png\"}");
    EXPECT_EQ(deep["width"], 320) << deep.dump();
    const Picture p = load_png(file("deep.png"));
    ASSERT_EQ(p.w, 320);
    EXPECT_EQ(p.at(0, 0), 0x112233u);
    // The second pixel straddles two VRAM words: 44 is the high byte of the second word, 55 and 66
    // are the low and high bytes of the third.
    EXPECT_EQ(p.at(1, 0), 0x445566u);
}

TEST_F(ImageCommands, NoPictureOfADisplayThatShowsNothing)
{
    paint(0, 0);
    show(0, 0);
    gpu_write_gp1(0x03000001u);
    for (const char* cmd : {"screenshot", "screenshot_file", "screenshot_hires"})
        EXPECT_EQ(ask_json(std::string("{\"cmd\":\"") + cmd + "\",\"path\":\"off.png\"}")["error"], "display disabled")
            << cmd;
    // Repeated with a 24-bit display, to show that the disabled check does not depend on the pixel
    // depth.
    show(0, 0, false, true);
    gpu_write_gp1(0x03000001u);
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_file\",\"path\":\"off.png\"}")["error"], "display disabled") << "24 bits";
    // A vertical range below the visible lines shows no line at all.
    show(0, 0);
    gpu_write_gp1(0x07000000u | (310u << 10) | 300u);
    for (const char* cmd : {"screenshot_file", "screenshot_hires"})
        EXPECT_EQ(ask_json(std::string("{\"cmd\":\"") + cmd + "\",\"path\":\"off.png\"}")["error"], "display disabled")
            << cmd;
    // None of the refusals above may leave a file behind.
    EXPECT_FALSE(std::filesystem::exists(file("off.png")));
    // One line is a picture.
    gpu_write_gp1(0x07000000u | (17u << 10) | 16u);
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_file\",\"path\":\"line.png\"}")["height"], 1);

    show(0, 0);
    // These requests are valid apart from the path, whose directory does not exist; the failure
    // must be reported in the reply.
    for (const char* cmd : {"screenshot_file", "screenshot_hires", "dump_buffer"})
        EXPECT_EQ(ask_json(std::string("{\"cmd\":\"") + cmd + "\",\"path\":\"no/such/dir.png\"}")["error"],
                  "cannot open file")
            << cmd;
    show(0, 0, false, true);
    // Only the high-resolution command refuses 24 bits a pixel; the native one handles it.
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_hires\"}")["error"], "24bpp scanout (unsupported)");
}

TEST_F(ImageCommands, HighResolutionShotsAreAtTheRendererScale)
{
    paint(0, 0);
    show(0, 0);
    // At scale 1 the high-resolution picture has the native size, and the reply names the scale
    // used.
    const json one = ask_json("{\"cmd\":\"screenshot_hires\",\"id\":4,\"path\":\"one.png\"}");
    EXPECT_EQ(one, json::parse("{\"id\":4,\"ok\":true,\"path\":\"one.png\",\"width\":320,\"height\":240,\"scale\":1}"));
    Picture p = load_png(file("one.png"));
    ASSERT_EQ(p.w, 320);
    EXPECT_EQ(p.at(0, 0), 0xFF0000u);
    EXPECT_EQ(p.at(319, 0), 0x00FF00u);
    EXPECT_EQ(p.at(0, 239), 0x0000FFu);
    EXPECT_EQ(p.at(200, 200), 0x848484u);

    // The return value is the scale now in effect, so a renderer that settled on another one would
    // stop the test here.
    ASSERT_EQ(gr_set_scale(2), 2);
    paint(0, 0);  // drawn again, into the scaled copy too
    uint16_t* vram = gpu_get_vram();
    for (int i = 0; i < 320 * 240; ++i) gr_vram_write(i % 320, i / 320, vram[(i / 320) * 1024 + i % 320]);
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_hires\"}"),
              json::parse("{\"id\":0,\"ok\":true,\"path\":\"psx_screenshot_hires.png\",\"width\":640,\"height\":480,"
                          "\"scale\":2}"));
    p = load_png(file("psx_screenshot_hires.png"));
    ASSERT_EQ(p.w, 640);
    ASSERT_EQ(p.h, 480);
    EXPECT_EQ(p.at(0, 0), 0xFF0000u);
    EXPECT_EQ(p.at(639, 0), 0x00FF00u);
    EXPECT_EQ(p.at(0, 479), 0x0000FFu);
    EXPECT_EQ(p.at(639, 479), 0x848484u);
    EXPECT_EQ(p.at(319, 239), 0xFF0000u);
    EXPECT_EQ(p.at(320, 240), 0x848484u);
}

// A renderer at scale 2 that cannot read its scaled picture back gives the
// native one; one that cannot read the display at all gives none.
TEST_F(ImageCommands, HighResolutionShotsFallBackToTheNativePicture)
{
    paint(0, 0);
    show(0, 0);
    // Static because the lambda that hands it out captures nothing and can only name an object of
    // static storage.
    static GpuBackend no_hires;
    // Starts from the software table, so every entry not replaced below works as usual.
    no_hires = SW_BACKEND;
    // Reports scale 2, which makes the command try the scaled picture first.
    no_hires.scale = [] { return int32_t(2); };
    // Returns 0 pixels read, the sign that the scaled picture is not available.
    no_hires.render_display_hires = [](uint32_t*, int32_t, int32_t, int32_t, int32_t, int32_t) { return int32_t(0); };
    const GpuServices saved = g_gpu_services;
    GpuServices with_table{};
    with_table.vk_backend_get = [] { return static_cast<const GpuBackend*>(&no_hires); };
    gpu_services_install(&with_table);
    // Selects the table installed just above; before that there would be no such renderer to
    // select.
    gr_set_backend(2);
    const json native = ask_json("{\"cmd\":\"screenshot_hires\",\"path\":\"n.png\"}");
    EXPECT_EQ(native["width"], 320);
    EXPECT_EQ(native["height"], 240);
    // The reply gives the scale of the picture actually written, not the 2 the renderer claims.
    EXPECT_EQ(native["scale"], 1);
    const Picture p = load_png(file("n.png"));
    ASSERT_EQ(p.w, 320);
    EXPECT_EQ(p.at(0, 0), 0xFF0000u);
    EXPECT_EQ(p.at(319, 239), 0x848484u);
    EXPECT_EQ(p.at(0, 239), 0x0000FFu);
    // Returns 76799, one short of the 76800 pixels of a 320x240 picture: an incomplete read counts
    // as a failure, not as a usable picture.
    no_hires.render_display = [](uint32_t*, int32_t, int32_t, int32_t, int32_t, int32_t) { return int32_t(320 * 240 - 1); };
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_hires\"}")["error"], "no display surface");
    // Goes back to the software renderer before the services that supplied the substitute table
    // are restored.
    gr_set_backend(0);
    g_gpu_services = saved;
}

TEST_F(ImageCommands, BufferDumpsAre512By240FromTheGivenLine)
{
    paint(0, 200);  // quarters from line 200 on: red rows 200-319, blue from 320
    show(0, 0);
    EXPECT_EQ(ask_json("{\"cmd\":\"dump_buffer\",\"id\":5,\"y\":260,\"path\":\"band.png\"}"),
              json::parse("{\"id\":5,\"ok\":true,\"path\":\"band.png\",\"y\":260}"));
    const Picture p = load_png(file("band.png"));
    ASSERT_EQ(p.w, 512);
    ASSERT_EQ(p.h, 240);
    EXPECT_EQ(p.at(0, 0), 0xFF0000u);    // line 260
    EXPECT_EQ(p.at(0, 59), 0xFF0000u);   // line 319
    EXPECT_EQ(p.at(0, 60), 0x0000FFu);   // line 320
    EXPECT_EQ(p.at(319, 60), 0x848484u);
    EXPECT_EQ(p.at(320, 0), 0x000000u);  // past the painted columns
    gpu_get_vram()[0] = kGreen;
    EXPECT_EQ(ask_json("{\"cmd\":\"dump_buffer\"}"),
              json::parse("{\"id\":0,\"ok\":true,\"path\":\"psx_buffer.png\",\"y\":0}"));
    const Picture top = load_png(file("psx_buffer.png"));
    ASSERT_EQ(top.h, 240);
    EXPECT_EQ(top.at(0, 0), 0x00FF00u) << "line 0 by default";
    EXPECT_EQ(top.at(0, 1), 0x000000u);
}

// The ring keeps each frame's VRAM as the frame ended, whatever VRAM holds now.
TEST_F(ImageCommands, TheDisplayRingKeepsTheLast64FramesAsTheyWere)
{
    paint(0, 0);
    show(0, 0);
    // Recording a frame uses this counter as the frame's number and moves it on by one.
    s_frame_count = 1000;
    for (int i = 0; i < 70; ++i) ASSERT_EQ(debug_server_record_frame(), 1);  // frames 1000..1069
    // 70 frames went into 64 slots, so the first six, 1000 to 1005, were overwritten and 1006 is
    // the oldest.
    EXPECT_EQ(ask_json("{\"cmd\":\"display_ring_stats\",\"id\":2}"),
              json::parse("{\"id\":2,\"ok\":true,\"capacity\":64,\"valid\":64,\"oldest_frame\":1006,"
                          "\"newest_frame\":1069}"));
    gpu_get_vram()[0] = kGreen;
    ASSERT_EQ(debug_server_record_frame(), 1);  // frame 1070, with a green first pixel
    uint16_t* vram = gpu_get_vram();
    // Fills all of VRAM with blue, so a picture taken from VRAM as it is now, not from the ring,
    // would fail the colour checks below.
    for (int i = 0; i < 1024 * 512; ++i) vram[i] = kBlue;

    const json got = ask_json("{\"cmd\":\"display_ring_get\",\"id\":6,\"frame\":1069,\"path\":\"f.png\"}");
    EXPECT_EQ(got, json::parse("{\"id\":6,\"ok\":true,\"frame\":1069,\"path\":\"f.png\",\"width\":320,\"height\":240,"
                               "\"depth24\":0}"));
    Picture p = load_png(file("f.png"));
    ASSERT_EQ(p.w, 320);
    ASSERT_EQ(p.h, 240);
    EXPECT_EQ(p.at(0, 0), 0xFF0000u);
    EXPECT_EQ(p.at(319, 239), 0x848484u);
    // This frame differs from 1069 only in its first pixel, which shows that the frame number
    // selects the right slot.
    ask("{\"cmd\":\"display_ring_get\",\"frame\":1070,\"path\":\"g.png\"}");
    EXPECT_EQ(load_png(file("g.png")).at(0, 0), 0x00FF00u);

    const json raw = ask_json("{\"cmd\":\"display_ring_aux\",\"id\":7,\"frame\":1070,\"path\":\"v.bin\"}");
    EXPECT_EQ(raw, json::parse("{\"id\":7,\"ok\":true,\"frame\":1070,\"path\":\"v.bin\",\"vram_words\":524288}"));
    const std::string bytes = TempTree::read(file("v.bin"));
    // The whole VRAM is written, 1024 * 512 = 524288 words of two bytes.
    ASSERT_EQ(bytes.size(), 1048576u);
    EXPECT_EQ(uint8_t(bytes[0]), 0xE0);  // green, little-endian
    EXPECT_EQ(uint8_t(bytes[1]), 0x03);
    EXPECT_EQ(uint8_t(bytes[2 * 1024 * 200 + 2 * 200]), 0x10);  // grey at (200, 200)
    EXPECT_EQ(uint8_t(bytes[2 * 1024 * 200 + 2 * 200 + 1]), 0x42);

    // Frames the ring no longer holds, or does not hold yet, and bad requests.
    for (const char* frame : {"1006", "1071", "5000"})
        for (const char* cmd : {"display_ring_get", "display_ring_aux"})
            EXPECT_EQ(ask_json(std::string("{\"cmd\":\"") + cmd + "\",\"frame\":" + frame + ",\"path\":\"x\"}")["error"],
                      "frame not in display ring")
                << cmd << " " << frame;
    // Frame 1070 took the slot of 1006, 64 frames earlier, which leaves 1007 as the oldest that
    // can still be read.
    EXPECT_EQ(ask_json("{\"cmd\":\"display_ring_get\",\"frame\":1007,\"path\":\"old.png\"}")["ok"], true);
    for (const char* cmd : {"display_ring_get", "display_ring_aux"}) {
        EXPECT_EQ(ask_json(std::string("{\"cmd\":\"") + cmd + "\",\"path\":\"x\"}")["error"], "missing frame") << cmd;
        // A negative number is treated like an absent one, whereas 0 further down is a proper
        // frame number that the ring just does not hold.
        EXPECT_EQ(ask_json(std::string("{\"cmd\":\"") + cmd + "\",\"frame\":-2,\"path\":\"x\"}")["error"],
                  "missing frame")
            << cmd;
        EXPECT_EQ(ask_json(std::string("{\"cmd\":\"") + cmd + "\",\"frame\":1070}")["error"], "missing path") << cmd;
        EXPECT_EQ(ask_json(std::string("{\"cmd\":\"") + cmd + "\",\"frame\":1070,\"path\":\"no/dir/x\"}")["error"],
                  "cannot open file")
            << cmd;
    }
    EXPECT_EQ(ask_json("{\"cmd\":\"display_ring_get\",\"frame\":0,\"path\":\"x\"}")["error"],
              "frame not in display ring");

    // A frame that showed nothing leaves its slot empty; a 24-bit frame says so.
    gpu_write_gp1(0x03000001u);
    // Recording still returns 1 and uses up a frame number although no picture is kept.
    ASSERT_EQ(debug_server_record_frame(), 1);  // 1071
    show(0, 0, false, true);
    ASSERT_EQ(debug_server_record_frame(), 1);  // 1072
    EXPECT_EQ(ask_json("{\"cmd\":\"display_ring_get\",\"frame\":1071,\"path\":\"x\"}")["error"],
              "frame not in display ring");
    EXPECT_EQ(ask_json("{\"cmd\":\"display_ring_get\",\"frame\":1072,\"path\":\"d.png\"}")["depth24"], 1);
    show(0, 0, true, true);
    ASSERT_EQ(debug_server_record_frame(), 1);  // 1073, 576 lines kept as 512
    const json tall = ask_json("{\"cmd\":\"display_ring_get\",\"frame\":1073,\"path\":\"t.png\"}");
    EXPECT_EQ(tall["height"], 512);
    EXPECT_EQ(tall["depth24"], 1);
    EXPECT_EQ(load_png(file("t.png")).h, 512);
    const json stats = ask_json("{\"cmd\":\"display_ring_stats\"}");
    // The last 64 frame numbers are 1010 to 1073, and 1071 left its slot empty, so 63 remain.
    EXPECT_EQ(stats["valid"], 63);
    EXPECT_EQ(stats["oldest_frame"], 1010);
    EXPECT_EQ(stats["newest_frame"], 1073);
}

// A frame that shows no line at all is not kept, one line is; each kept frame
// notes on the GPU timeline where its display starts in VRAM.
TEST_F(ImageCommands, TheRingKeepsFramesWithALineAndNotesWhereEachStarts)
{
    paint(64, 100);
    show(64, 100);
    s_frame_count = 5000;
    // The total is also the index the next record will get, which is how the note is fetched
    // below.
    uint64_t total = gpu_timeline_total();
    ASSERT_EQ(debug_server_record_frame(), 1);  // 5000
    ASSERT_EQ(gpu_timeline_total(), total + 1);
    GpuTimelineRecord note{};
    ASSERT_TRUE(gpu_timeline_get(total, &note));
    EXPECT_EQ(note.kind, 8);
    EXPECT_EQ(note.frame, 5000u);
    EXPECT_EQ(note.a, 0u);
    // The start is packed as y * 65536 + x, here 100 * 65536 + 64 = 6553664.
    EXPECT_EQ(note.b, 100u * 65536u + 64u);

    gpu_write_gp1(0x07000000u | (310u << 10) | 300u);  // below the visible lines
    total = gpu_timeline_total();
    ASSERT_EQ(debug_server_record_frame(), 1);  // 5001
    // A frame that is not kept adds no note either, so the total does not move.
    EXPECT_EQ(gpu_timeline_total(), total);
    EXPECT_EQ(ask_json("{\"cmd\":\"display_ring_get\",\"frame\":5001,\"path\":\"none.png\"}")["error"],
              "frame not in display ring");
    gpu_write_gp1(0x07000000u | (17u << 10) | 16u);  // one line
    ASSERT_EQ(debug_server_record_frame(), 1);  // 5002
    const json line = ask_json("{\"cmd\":\"display_ring_get\",\"frame\":5002,\"path\":\"line.png\"}");
    EXPECT_EQ(line["width"], 320) << line.dump();
    EXPECT_EQ(line["height"], 1) << line.dump();
    const Picture p = load_png(file("line.png"));
    ASSERT_EQ(p.h, 1);
    // The single line kept is the top one of the painted area, red on the left and green on the
    // right.
    EXPECT_EQ(p.at(0, 0), 0xFF0000u);
    EXPECT_EQ(p.at(319, 0), 0x00FF00u);
}

TEST_F(ImageCommands, TheCaptureMarkFreezesTheRingsUntilReleased)
{
    paint(0, 0);
    show(0, 0);
    s_frame_count = 3072;  // a multiple of 64: the oldest frame sits in the ring's first slot
    for (int i = 0; i < 64; ++i) ASSERT_EQ(debug_server_record_frame(), 1);  // 3072..3135
    // Without "op" the command only reports and changes nothing.
    const json before = ask_json("{\"cmd\":\"capture_mark\",\"id\":1}");
    EXPECT_EQ(before["frozen"], 0);
    EXPECT_EQ(before["display_ring"], json::parse("[3072,3135]"));
    EXPECT_EQ(before["frame"], 3136);
    // The count belongs to the process, not to this test, so later checks compare against this
    // value.
    const uint64_t count = before["count"];

    const json mark = ask_json("{\"cmd\":\"capture_mark\",\"op\":\"mark\",\"id\":2}");
    EXPECT_EQ(mark["id"], 2);
    EXPECT_EQ(mark["frozen"], 1);
    // The mark carries the number of the next frame to be recorded, one past the newest in the
    // ring.
    EXPECT_EQ(mark["mark_frame"], 3136);
    EXPECT_EQ(mark["count"], count + 1);
    // The software renderer has no native-wide picture to keep.
    EXPECT_EQ(mark["wide_path"], "capture_mark_3136_wide.png");
    // The mark succeeds and names a path all the same; wide_ok 0 tells that no picture was written
    // there.
    EXPECT_EQ(mark["wide_ok"], 0);
    EXPECT_EQ(mark["gp0_ring"], json::parse("[0,0]"));
    // One mark freezes all three: the server's capture state, the ring of presented images and the
    // GPU timeline.
    EXPECT_TRUE(debug_server_capture_frozen());
    EXPECT_TRUE(present_image_ring_frozen());
    EXPECT_TRUE(gpu_timeline_frozen());

    // Frames go on being counted and recording still returns 1; only the storing stops.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(debug_server_record_frame(), 1);  // 3136..3145, not kept
    const json frozen = ask_json("{\"cmd\":\"capture_mark\",\"op\":\"mark\"}");
    EXPECT_EQ(frozen["count"], count + 1) << "a second mark while frozen is no new mark";
    EXPECT_EQ(frozen["mark_frame"], 3136);
    EXPECT_EQ(frozen["display_ring"], json::parse("[3072,3135]"));
    // The counter has moved on by ten, 3136 + 10, while the ring's range and the mark stayed put.
    EXPECT_EQ(frozen["frame"], 3146);

    const json released = ask_json("{\"cmd\":\"capture_mark\",\"op\":\"release\"}");
    EXPECT_EQ(released["frozen"], 0);
    EXPECT_FALSE(present_image_ring_frozen());
    EXPECT_FALSE(gpu_timeline_frozen());
    ASSERT_EQ(debug_server_record_frame(), 1);  // 3146
    // Frame 3146 lands in slot 10 (3146 modulo 64) and replaces 3082. Slot 0 still holds 3072, so
    // the oldest is unchanged, and the range now spans the ten frames that were not kept.
    EXPECT_EQ(ask_json("{\"cmd\":\"capture_mark\",\"op\":\"status\"}")["display_ring"], json::parse("[3072,3146]"));
    EXPECT_EQ(ask_json("{\"cmd\":\"capture_mark\",\"op\":\"hold\"}")["error"], "op must be status|mark|release");
}

// The ring's pictures are allocated at its first capture, so "not started"
// only holds in a process of its own.
TEST_F(ImageCommands, TheRingIsEmptyUntilItsFirstCapture)
{
    // In this style the child starts the test program anew instead of forking the running process,
    // so it inherits neither earlier captures nor a half-copied set of threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const json status = json::parse(ask("{\"cmd\":\"capture_mark\"}"));
            const bool empty =
                ask("{\"cmd\":\"display_ring_get\",\"id\":1,\"frame\":3,\"path\":\"x.png\"}") ==
                    "{\"id\":1,\"ok\":false,\"error\":\"display ring not started\"}\n" &&
                json::parse(ask("{\"cmd\":\"display_ring_stats\"}"))["valid"] == 0 &&
                status["display_ring"] == json::parse("[0,0]") && status["count"] == 0 && status["mark_frame"] == 0 &&
                status["wide_ok"] == 0 && status["wide_path"] == "" && status["frozen"] == 0;
            std::_Exit(empty ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// With native-wide columns the wide picture is the one shown.
TEST_F(ImageCommands, NativeWideShotsAreTheWidenedDisplay)
{
    paint(0, 0);
    show(0, 0);
    // The request is refused while the display is plain 4:3, since there are no extra columns.
    EXPECT_EQ(ask_json("{\"cmd\":\"wide_shot\"}")["error"], "native-wide not engaged (extra=0; need a wide game frame)");
    gpu_ws_set_full_2d(1);  // the whole picture widens, whatever the scene
    gpu_ws_configure(16, 9, 0, 0, 2);
    // 240 lines at 16:9 are 426 columns after rounding down, and 426 - 320 = 106.
    ASSERT_EQ(ws_nw_extra(), 106);  // 53 columns a side at 16:9
    // Moves the display start to a part of VRAM for which no wide picture exists.
    show(512, 0);
    EXPECT_EQ(ask_json("{\"cmd\":\"wide_shot\"}")["error"], "no wide surface for displayed buffer");
    show(0, 0);
    // Fills the wide surface with green while VRAM keeps its four quarters, so a green corner
    // proves which of the two was read.
    gr_wide_clear(0, 0, 512, kGreen);
    EXPECT_EQ(ask_json("{\"cmd\":\"wide_shot\",\"id\":3,\"path\":\"w.png\"}"),
              json::parse("{\"id\":3,\"ok\":true,\"path\":\"w.png\",\"width\":426,\"height\":240}"));
    const Picture p = load_png(file("w.png"));
    ASSERT_EQ(p.w, 426);
    ASSERT_EQ(p.h, 240);
    EXPECT_EQ(p.at(0, 0), 0x00FF00u);
    EXPECT_EQ(p.at(425, 239), 0x00FF00u);
    EXPECT_EQ(ask_json("{\"cmd\":\"wide_shot\"}")["path"], "psx_wide.png");
    // This command prefers the wide picture when there is one, unlike screenshot_file just below.
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot\",\"path\":\"s.png\"}")["width"], 426);
    EXPECT_EQ(load_png(file("s.png")).at(0, 0), 0x00FF00u);
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot_file\",\"path\":\"n.png\"}")["width"], 320) << "the 4:3 display";
    gpu_write_gp1(0x03000001u);
    // The display being off is reported even though the wide surface is still there.
    EXPECT_EQ(ask_json("{\"cmd\":\"wide_shot\"}")["error"], "display disabled");
    gpu_write_gp1(0x03000000u);

    // A renderer without a wide compositor (the software table without its wide member) shows the 4:3 display.
    static GpuBackend no_wide;
    no_wide = SW_BACKEND;
    // A null entry is how a renderer states that it cannot produce the wide picture.
    no_wide.render_wide_display = nullptr;
    const GpuServices saved = g_gpu_services;
    GpuServices with_table{};
    with_table.vk_backend_get = [] { return static_cast<const GpuBackend*>(&no_wide); };
    gpu_services_install(&with_table);
    gr_set_backend(2);
    EXPECT_EQ(ask_json("{\"cmd\":\"wide_shot\"}")["error"], "active backend has no wide compositor");
    // Only the explicit wide request fails; the general one falls back to 320 columns.
    EXPECT_EQ(ask_json("{\"cmd\":\"screenshot\",\"path\":\"v.png\"}")["width"], 320);
    gr_set_backend(0);
    g_gpu_services = saved;

    // Fixes the frame number, because the mark builds its file name from it.
    s_frame_count = 77;
    const json mark = ask_json("{\"cmd\":\"capture_mark\",\"op\":\"mark\"}");
    EXPECT_EQ(mark["wide_ok"], 1);
    EXPECT_EQ(mark["wide_path"], "capture_mark_77_wide.png");
    EXPECT_EQ(load_png(file("capture_mark_77_wide.png")).w, 426);

    // At twice the scale the picture is twice as wide and high.
    ask("{\"cmd\":\"capture_mark\",\"op\":\"release\"}");
    ASSERT_EQ(gr_set_scale(2), 2);
    gpu_ws_configure(16, 9, 0, 0, 2);
    // Blue this time, so that a leftover of the earlier green picture would be noticed.
    gr_wide_clear(0, 0, 512, kBlue);
    // 426 * 2 = 852 columns, and 480 lines below.
    EXPECT_EQ(ask_json("{\"cmd\":\"wide_shot\",\"path\":\"w2.png\"}")["width"], 852);
    const Picture p2 = load_png(file("w2.png"));
    ASSERT_EQ(p2.w, 852);
    ASSERT_EQ(p2.h, 480);
    EXPECT_EQ(p2.at(851, 479), 0x0000FFu);
}

// On the OpenGL renderer the drawing is on the GPU until it is read back:
// each picture shows the field drawn just before it. The GL context is
// current on this thread, so the server is polled here, in a fresh process.
TEST_F(ImageCommands, PicturesOnOpenGlShowWhatWasJustDrawn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        // Stops the fixture's own polling thread and waits for it, so that from here on only this
        // thread, which will own the GL context, serves requests.
        polling = false;
        poller.join();
        power_memory_on();
        gpu_services_reset_defaults();
        // The renderer registers itself on top of the default services, so the reset comes first
        // and the selection of backend 1 after.
        gl_renderer_install();
        gr_set_backend(1);
        gr_set_scale(1);
        gpu_init();
        // Exit code 2 tells a missing GL context apart from failed picture checks, which exit with
        // 1.
        if (gl_renderer_init_context(nullptr) != 1) std::_Exit(2);
        show(0, 0);
        // The request blocks until it is answered, so it runs on a thread of its own while this
        // one polls the server. The reply is written before the flag is set and is read only after
        // the join, so the two threads never touch it together.
        const auto ask_here = [](const std::string& request) {
            std::string reply;
            std::atomic<bool> done{false};
            std::thread client([&] {
                reply = ask(request);
                done = true;
            });
            while (!done) {
                debug_server_poll();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            client.join();
            return json::parse(reply, nullptr, false);
        };
        // A GPU rectangle fill: colour, then position 0, 0, then height and width in one word. The
        // colour has blue in the high byte, so 0x0000FF is red here and reads as 0xFF0000 in the
        // picture.
        const auto fill = [](uint32_t bgr) {
            gpu_write_gp0(0x02000000u | bgr);
            gpu_write_gp0(0);
            gpu_write_gp0(240u << 16 | 320u);
        };
        // The renderer's own read-back widens five bits to eight without filling the low bits.
        const auto near = [](uint32_t got, uint32_t want) {
            // Full intensity, 31, becomes 31 * 8 = 248, which is 7 below 255, so a tolerance of 8
            // a channel is enough. The casts to int keep the difference from wrapping.
            for (int shift : {0, 8, 16})
                if (std::abs(int(got >> shift & 0xFF) - int(want >> shift & 0xFF)) > 8) return false;
            return true;
        };
        int failures = 0;
        // Counts failures and goes on, so one run prints every picture that is wrong; the count
        // becomes the exit code.
        const auto expect = [&](const char* what, bool ok) {
            if (!ok) {
                std::fprintf(stderr, "%s\n", what);
                ++failures;
            }
        };
        fill(0x0000FF);
        const json shot = ask_here("{\"cmd\":\"screenshot_file\",\"path\":\"a.png\"}");
        expect("screenshot_file", shot["width"] == 320 && near(load_png("a.png").at(10, 10), 0xFF0000u));
        // Two blue pixels the CPU sends at column 100, line 100, after the drawing.
        const auto upload = [] {
            // A copy from CPU to VRAM: position 100, 100, then a size of one line by two columns,
            // then one word holding both 15-bit pixels.
            gpu_write_gp0(0xA0000000);
            gpu_write_gp0(100u << 16 | 100u);
            gpu_write_gp0(1u << 16 | 2u);
            gpu_write_gp0(0x7C007C00);
        };
        // Each step uses a new colour, so a picture that was not refreshed since the last request
        // would fail.
        fill(0x00FF00);
        upload();
        const json hires = ask_here("{\"cmd\":\"screenshot_hires\",\"path\":\"b.png\"}");
        const Picture h = load_png("b.png");
        // Checks the fill and the upload that followed it, so both kinds of write must have
        // reached the picture.
        expect("screenshot_hires", hires["width"] == 320 && near(h.at(10, 10), 0x00FF00u) && near(h.at(100, 100), 0x0000FFu));
        fill(0xFF0000);
        const json band = ask_here("{\"cmd\":\"dump_buffer\",\"path\":\"c.png\"}");
        expect("dump_buffer", band["ok"] == true && near(load_png("c.png").at(10, 10), 0x0000FFu));
        // The native-wide picture: the 4:3 field 53 columns in.
        gl_renderer_set_wide_fast(1);
        gpu_ws_set_full_2d(1);
        gpu_ws_configure(16, 9, 0, 0, 2);
        fill(0x00FFFF);
        upload();
        const json wide = ask_here("{\"cmd\":\"wide_shot\",\"path\":\"d.png\"}");
        const Picture w = load_png("d.png");
        // The game's column 10 appears at 53 + 10 in the wide picture, and the uploaded pixels
        // move by the same amount.
        expect("wide_shot", wide["width"] == 426 && near(w.at(53 + 10, 10), 0xFFFF00u) && near(w.at(53 + 100, 100), 0x0000FFu));
        // Called explicitly, because _Exit ends the process without running destructors or exit
        // handlers.
        gl_renderer_shutdown();
        std::_Exit(failures ? 1 : 0);
    };
    // The parent sees only the exit code; the names of failed checks are on the child's error
    // output.
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

}  // namespace
