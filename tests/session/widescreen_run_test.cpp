// The demo at 16:9 on the OpenGL renderer: once the boot ROM has entered the
// demo's program (the entry its game description names) the picture is drawn
// wide, the 4:3 picture in its centre and its background across the margins;
// a mod's view anchor moves the picture inside the wide one.
// The Vulkan renderer draws and presents the same wide picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "tests/present/test_display.h"
#include "tests/session/background_run.h"
#include "tests/session/demo_shot.h"
#include "tests/session/picture_compare.h"
#include "tests/session/program_run.h"

namespace {

const std::string kDemo = "--disc '" DEMO_DISC_DIR "/demo.cue' --no-launcher --headless-opengl --game game.toml";
const std::string kFrames = "PSX_EXIT_AFTER_FRAMES=130 PSX_EXIT_SHOT=last.png";

// The demo project's own description with the player's aspect ratio laid over it.
void describe(const TempTree& tree, const char* aspect)
{
    tree.write("game.toml", TempTree::read(SOURCE_DIR "/demo/game.toml") + "\n[video]\naspect_ratio = \"" + aspect +
                                "\"\n");
}

// A copy of the program playing the demo at 16:9 in a window on the private X
// server, with a debug port.
struct WindowedWideRun {
    TempTree tree;
    const int port = debug_free_port();
    std::unique_ptr<BackgroundRun> run;
    WindowedWideRun()
    {
        const std::filesystem::path exe = copy_program(tree);
        describe(tree, "16:9");
        tree.write("game.toml", TempTree::read(tree.path("game.toml").string()) +
                                    "[runtime]\ndebug_port = " + std::to_string(port) + "\n");
        run = std::make_unique<BackgroundRun>(tree,
                                              "--renderer opengl --no-launcher --game game.toml --disc '" DEMO_DISC_DIR
                                              "/demo.cue'",
                                              "-u PSX_HEADLESS SDL_AUDIODRIVER=dummy", exe.string());
    }
    std::string logs() const
    {
        return TempTree::read(tree.path("stdout.txt").string()) + TempTree::read(tree.path("stderr.txt").string());
    }
};

// The 4:3 reference of the frame a wide picture shows with its 4:3 part
// starting at column left (the frame number read from its cells), and how
// the columns of that part before column end compare with it in 15-bit
// colour (the wide surface widens a channel c to c * 8, the 4:3 picture to
// c * 8 + c / 4).
struct Centre {
    unsigned frame = 0;
    std::string ref;
    size_t drawn = 0, misplaced = 0;
    const uint8_t* back() const  // left of the first bar, below the cells: background
    {
        return reinterpret_cast<const uint8_t*>(ref.data()) + (120 * 320 + 2) * 3;
    }
};

bool same15(const uint8_t* a, const uint8_t* b)
{
    return a[0] >> 3 == b[0] >> 3 && a[1] >> 3 == b[1] >> 3 && a[2] >> 3 == b[2] >> 3;
}

Centre centre(const TempTree& tree, const Picture& pic, int left, int end = 426)
{
    Centre c;
    for (int i = 0; i < 16; ++i) c.frame = (c.frame << 1) | (pic.at(left + i * 8 + 4, 4)[0] > 128 ? 1u : 0u);
    EXPECT_GT(c.frame, 10u);
    const std::string ref_path = tree.path("ref.rgb").string();
    EXPECT_EQ(std::system(("python3 '" SOURCE_DIR "/tests/boot_rom/demo_reference.py' " + std::to_string(c.frame) +
                           " '" + ref_path + "'")
                              .c_str()),
              0);
    c.ref = TempTree::read(ref_path);
    if (c.ref.size() != size_t(320 * 240 * 3)) return c;
    const uint8_t* r = reinterpret_cast<const uint8_t*>(c.ref.data());
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320 && left + x < end; ++x) {
            const uint8_t* want = r + (y * 320 + x) * 3;
            c.drawn += !same_pixel(want, c.back());
            c.misplaced += !same15(pic.at(left + x, y), want);
        }
    return c;
}

TEST(WidescreenRun, TheDemoAt16By9IsDrawnWideAroundItsOwnPicture)
{
    TempTree tree;
    describe(tree, "4:3");
    const ProgramResult narrow = run_program(tree, kDemo, kFrames);
    ASSERT_EQ(narrow.status, 0) << narrow.out << narrow.err;
    EXPECT_NE(narrow.out.find("bios phase: end=game_entry"), std::string::npos) << narrow.out;
    const DemoShot shot = compare_demo_shot(tree.path("last.png").string(), tree.path("ref.rgb").string());
    ASSERT_TRUE(shot.loaded);
    EXPECT_EQ(shot.differing, 0u) << "frame " << shot.frame;

    describe(tree, "16:9");
    const ProgramResult wide = run_program(tree, kDemo, kFrames);
    ASSERT_EQ(wide.status, 0) << wide.out << wide.err;
    const Picture pic = load_picture(tree.path("last.png").string());
    ASSERT_EQ(pic.h, 240);
    // 240 lines at 16:9 are 426 columns: 53 of them on each side of the 320.
    ASSERT_EQ(pic.w, 426);
    constexpr int kMargin = 53;
    const Centre c = centre(tree, pic, kMargin);
    ASSERT_EQ(c.ref.size(), size_t(320 * 240 * 3));
    // The 4:3 picture sits in the centre exactly as the 4:3 run draws it, and
    // the frame's background fill covers the margins beside it.
    EXPECT_GT(c.drawn, 10000u);
    EXPECT_EQ(c.misplaced, 0u) << "frame " << c.frame;
    size_t margin_wrong = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < pic.w; ++x)
            if (x < kMargin || x >= kMargin + 320) margin_wrong += !same15(pic.at(x, y), c.back());
    EXPECT_EQ(margin_wrong, 0u) << "frame " << c.frame;
}

// A mod that anchors the view 20 columns right of centre each frame moves the
// 4:3 picture 20 columns right in the wide picture, and each frame's first
// draw into a frame buffer blacks the 53-column margins its fill had covered
// (the moved picture's own drawing still shows over the right one).
TEST(WidescreenRun, AModsViewAnchorMovesTheWidePicture)
{
    TempTree tree;
    const std::filesystem::path exe = copy_program(tree);
    const std::string manifest =
        "format_version = 11\nid = \"view\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\ngame_id = \"*\"\n"
        "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
        "[[plugin]]\nfeature = \"f\"\nid = \"test.wide-view\"\n[[plugin]]\nfeature = \"f\"\nid = \"test.nclip-sites\"\n";
    tree.write("bin/mods/installed/view/1.0.0/manifest.toml", manifest);
    describe(tree, "16:9");
    const ProgramResult r = run_program(tree, kDemo, kFrames + " LD_PRELOAD='" NATIVE_MOD_PLUGIN "'", exe.string());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The mod reaches the NCLIP site lists too: a branch is taken, an add refused.
    EXPECT_NE(r.out.find("test mod: nclip sites 1 0, zero sites 1"), std::string::npos) << r.out;
    const Picture pic = load_picture(tree.path("last.png").string());
    ASSERT_EQ(pic.w, 426);
    ASSERT_EQ(pic.h, 240);
    constexpr int kLeft = 53 + 20;
    const Centre c = centre(tree, pic, kLeft, 426 - 53);
    ASSERT_EQ(c.ref.size(), size_t(320 * 240 * 3));
    EXPECT_GT(c.drawn, 10000u);
    EXPECT_EQ(c.misplaced, 0u) << "frame " << c.frame;
    // Past the moved picture and left of it the margins are black; the 20
    // columns the picture left keep the frame's fill.
    const uint8_t black[3] = {0, 0, 0};
    size_t margin_wrong = 0, fill_wrong = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 426; ++x) {
            if (x < 53 || x >= kLeft + 320) margin_wrong += !same_pixel(pic.at(x, y), black);
            else if (x < kLeft) fill_wrong += !same15(pic.at(x, y), c.back());
        }
    EXPECT_EQ(margin_wrong, 0u) << "frame " << c.frame;
    EXPECT_EQ(fill_wrong, 0u) << "frame " << c.frame;
}

}  // namespace

namespace {

// The demo's own description at 16:9 with a debug port, on the Vulkan renderer in a window.
TEST(WidescreenRun, VulkanShowsTheSameWidePictureAsOpenGL)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    describe(tree, "16:9");
    const ProgramResult gl = run_program(tree, kDemo, kFrames);
    ASSERT_EQ(gl.status, 0) << gl.out << gl.err;
    const Picture opengl = load_picture(tree.path("last.png").string());
    ASSERT_EQ(opengl.w, 426);

    const int port = debug_free_port();
    tree.write("game.toml", TempTree::read(tree.path("game.toml").string()) +
                                "[runtime]\ndebug_port = " + std::to_string(port) + "\n");
    BackgroundRun run(tree, "--renderer vulkan --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                      "-u PSX_HEADLESS SDL_AUDIODRIVER=dummy " + kFrames);
    // Every present so far is in the ring: the scene's come from the wide surface, 426 columns,
    // and each frame has one record (a wide frame is not recorded as its narrow picture too).
    bool wide_presented = false;
    std::string twice;
    while (run.running() && !wide_presented) {
        const nlohmann::json ring = request(port, "{\"cmd\":\"present_ring\",\"n\":4096}");
        if (ring.is_object() && ring["events"].is_array()) {
            std::set<int64_t> frames;
            for (const nlohmann::json& e : ring["events"]) {
                wide_presented |= e[2] == "canonical" && e[3] == 426;
                if (!frames.insert(e[1].get<int64_t>()).second && twice.empty()) twice = e.dump();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(twice, "") << "a frame recorded twice";
    while (run.running()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string log = TempTree::read(tree.path("stdout.txt").string());
    EXPECT_NE(log.find("lumivane: PSX_EXIT_AFTER_FRAMES reached after 130 frames"), std::string::npos) << log;
    EXPECT_NE(log.find("lumivane: vulkan: instance/device/swapchain/VRAM + raw mirror/pipelines ready\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(wide_presented) << "no present from a wide surface";
    const Picture vulkan = load_picture(tree.path("last.png").string());
    ASSERT_EQ(vulkan.w, 426) << log;
    ASSERT_EQ(vulkan.h, 240);
    // The rectangles, the triangle, the text and the background fill with the
    // margins cleared beside it: the same pixels at 8 bits per channel (both
    // widen a 5-bit channel c to c * 8).
    const uint8_t* back = opengl.at(2, 120);
    size_t differing = 0, drawn = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 426; ++x) {
            const uint8_t *v = vulkan.at(x, y), *g = opengl.at(x, y);
            drawn += !same_pixel(g, back);
            differing += !same_pixel(v, g);
        }
    EXPECT_GT(drawn, 10000u);
    EXPECT_EQ(differing, 0u);
}

}  // namespace

namespace {

// In a window at 16:9, the host's present ring read back over the debug server
// carries the widescreen layer's figures: every record of the demo's scene
// has the native-wide columns, the game mode and the frames since the last
// sprite tag that the layer's own debug record gives, and the GTE,
// overhanging-polygon and backdrop figures of its steady 2D scene.
TEST(WidescreenRun, ThePresentRingCarriesTheWidescreenFiguresOfAWindowedWideRun)
{
    TestDisplay display;
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    WindowedWideRun wide;
    constexpr uint64_t kScene = 120;  // past the demo's movie
    ASSERT_TRUE(wait_for_frame(wide.port, *wide.run, kScene + 20).is_object()) << wide.logs();
    const nlohmann::json ring = request(wide.port, "{\"cmd\":\"present_ring\",\"n\":4096}");
    const nlohmann::json gpu = request(wide.port, "{\"cmd\":\"gpu_state\"}");
    wide.run->stop();
    ASSERT_TRUE(ring.is_object() && ring["events"].is_array()) << ring.dump();
    ASSERT_TRUE(gpu.is_object() && gpu["ws"].is_object()) << gpu.dump();
    const nlohmann::json& ws = gpu["ws"];
    ASSERT_EQ(ws["nw_extra"], 106) << "53 columns a side: " << ws.dump();
    ASSERT_EQ(ws["game_mode"], 1) << "the demo's 2D scenes count as play";
    const int64_t last_tag = ws["last_tag_frame"].get<int64_t>();
    size_t scene = 0;
    for (const nlohmann::json& e : ring["events"]) {
        // [seq, frame, path, present width, display width, display height, game mode, native 4:3,
        //  reserved, frames since tag, native-wide columns, GTE vertices, overhanging polygons, veto]
        const int64_t frame = e[1].get<int64_t>();
        if (frame < int64_t(kScene)) continue;
        ++scene;
        const int64_t since = frame - last_tag;
        const int64_t since_tag = since == int32_t(since) ? since : 0x7FFFFFFF;
        EXPECT_EQ(e[6], ws["game_mode"]) << e.dump();
        EXPECT_EQ(e[7], ws["present_native_43"]) << e.dump();
        EXPECT_EQ(e[9], since_tag) << e.dump();
        EXPECT_NE(e[9], 0) << e.dump();
        EXPECT_EQ(e[10], ws["nw_extra"]) << e.dump();
        EXPECT_EQ(e[11], std::min(ws["gte_verts"].get<int64_t>(), int64_t(65535))) << e.dump();
        EXPECT_EQ(e[12], std::min(ws["ovh_prims"].get<int64_t>(), int64_t(65535))) << e.dump();
        EXPECT_EQ(e[13], ws["backdrop"]["veto"]) << e.dump();
    }
    EXPECT_GE(scene, 20u) << ring.dump();
}

}  // namespace
