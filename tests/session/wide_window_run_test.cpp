// The demo at 16:9 in a 1280x720 window on a private X server: the window
// shows the whole wide picture, the 4:3 frame in its centre and the frame's
// background across the columns beside it, on the software renderer as on
// the others; and while the Vulkan renderer's game menu is open the picture
// stays in the window around the menu image.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "launcher/shell/theme.h"
#include "tests/present/test_display.h"
#include "tests/session/background_run.h"
#include "tests/session/picture_compare.h"
#include "tests/session/screen_grab.h"
#include "ui/runtime/menu_theme.h"
#include "ui/runtime/soft_draw.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWideW = 426, kLines = 240, kMargin = 53;  // 240 lines at 16:9: 53 columns each side of the 320

bool same15(const uint8_t* a, const uint8_t* b)
{
    return a[0] >> 3 == b[0] >> 3 && a[1] >> 3 == b[1] >> 3 && a[2] >> 3 == b[2] >> 3;
}

class WideWindowRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        fb_ = tree_.mkdir("fb").string();
        display_ = std::make_unique<TestDisplay>("1280x720x24", fb_.c_str());
        if (!display_->real_x_server()) GTEST_SKIP() << "no Xvfb";
        // The program's own copy, so settings beside it are this run's.
        exe_ = copy_program(tree_).string();
        port_ = debug_free_port();
        tree_.write("game.toml", TempTree::read(SOURCE_DIR "/demo/game.toml") +
                                     "\n[video]\naspect_ratio = \"16:9\"\nwindow_width = 1280\nantialiasing = false\n"
                                     "[runtime]\ndebug_port = " +
                                     std::to_string(port_) + "\n");
    }
    void start(const std::string& renderer)
    {
        run_ = std::make_unique<BackgroundRun>(
            tree_, "--no-launcher --game game.toml --renderer " + renderer + " --disc '" DEMO_DISC_DIR "/demo.cue'",
            "-u PSX_HEADLESS SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_FRAMES=300 PSX_EXIT_SHOT=last.png", exe_);
        // Past the demo's movie, into its scene.
        ASSERT_TRUE(wait_for_frame(port_, *run_, 110).is_object()) << logs();
    }
    std::string logs() const
    {
        return TempTree::read(tree_.path("stdout.txt").string()) + TempTree::read(tree_.path("stderr.txt").string());
    }
    nlohmann::json ask(const std::string& line) { return request(port_, line); }
    // The game stands still: the frame counter does not move over half a second.
    bool frozen()
    {
        for (int tries = 0; tries < 20; ++tries) {
            const uint64_t a = ask("{\"cmd\":\"frame\"}").value("frame", 0ull);
            std::this_thread::sleep_for(500ms);
            if (a > 0 && ask("{\"cmd\":\"frame\"}").value("frame", 0ull) == a) return true;
        }
        return false;
    }
    // Holds the game with the request `hold`, reads the screen once the held
    // picture has been presented again, and lets the game go on with `release`.
    Picture grab_held(const std::string& hold, const std::string& release)
    {
        EXPECT_EQ(ask(hold)["ok"], true);
        EXPECT_TRUE(frozen()) << logs();
        std::this_thread::sleep_for(300ms);
        const Picture grab = read_xwd_screen(fb_ + "/Xvfb_screen0");
        EXPECT_EQ(ask(release)["ok"], true);
        return grab;
    }
    // The run goes on to its frame limit and writes its exit shot.
    Picture exit_shot()
    {
        for (int i = 0; i < 2400 && run_->running(); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(run_->stop(), 0) << logs();
        EXPECT_NE(logs().find("lumivane: PSX_EXIT_AFTER_FRAMES reached after 300 frames"), std::string::npos)
            << logs();
        return load_picture(tree_.path("last.png").string());
    }

    TempTree tree_;
    std::string fb_, exe_;
    std::unique_ptr<TestDisplay> display_;
    int port_ = 0;
    std::unique_ptr<BackgroundRun> run_;
};

// How the wide picture shows in a window grab: each of its pixels sampled at
// its centre in the lit rectangle of the screen, except where the menu image
// covers it.
struct Shown {
    int x0 = 0, y0 = 0, w = 0, h = 0;
    unsigned frame = 0;
    std::string ref;  // the demo's 4:3 reference picture of that frame
    size_t sides = 0, side_wrong = 0, centre = 0, centre_wrong = 0;
};

Shown compare_window(const TempTree& tree, const Picture& screen, const Picture& exit, int covered[4])
{
    Shown s;
    int x1 = -1, y1 = -1;
    s.x0 = screen.w, s.y0 = screen.h;
    for (int y = 0; y < screen.h; ++y)
        for (int x = 0; x < screen.w; ++x) {
            const uint8_t* p = screen.at(x, y);
            if (!(p[0] | p[1] | p[2])) continue;
            s.x0 = std::min(s.x0, x), x1 = std::max(x1, x);
            s.y0 = std::min(s.y0, y), y1 = std::max(y1, y);
        }
    s.w = x1 - s.x0 + 1, s.h = y1 - s.y0 + 1;
    if (s.w < kWideW || s.h < kLines) return s;
    const auto at = [&](int c, int r) {
        return screen.at(s.x0 + int((c + 0.5) * s.w / kWideW), s.y0 + int((r + 0.5) * s.h / kLines));
    };
    const auto hidden = [&](int c, int r) {
        const int x = s.x0 + int((c + 0.5) * s.w / kWideW), y = s.y0 + int((r + 0.5) * s.h / kLines);
        return covered && x >= covered[0] - 2 && x < covered[2] + 2 && y >= covered[1] - 2 && y < covered[3] + 2;
    };
    // The frame number the demo drew in its top cells.
    for (int i = 0; i < 16; ++i) s.frame = (s.frame << 1) | (at(kMargin + i * 8 + 4, 4)[0] > 128 ? 1u : 0u);
    const std::string ref = tree.path("ref.rgb").string();
    if (std::system(("python3 '" SOURCE_DIR "/tests/boot_rom/demo_reference.py' " + std::to_string(s.frame) + " '" +
                     ref + "'")
                        .c_str()) != 0)
        return s;
    s.ref = TempTree::read(ref);
    if (s.ref.size() != size_t(320 * kLines * 3) || exit.w != kWideW || exit.h != kLines) return s;
    const auto* r = reinterpret_cast<const uint8_t*>(s.ref.data());
    for (int y = 0; y < kLines; ++y)
        for (int c = 0; c < kWideW; ++c) {
            if (hidden(c, y)) continue;
            if (c < kMargin || c >= kMargin + 320) {
                ++s.sides;
                s.side_wrong += !same15(at(c, y), exit.at(c, y));
            } else {
                ++s.centre;
                s.centre_wrong += !same15(at(c, y), r + (y * 320 + c - kMargin) * 3);
            }
        }
    return s;
}

// The wide picture fills the 1280x720 window at 16:9 and shows a frame of the
// demo's scene; every pixel of it that shows matches.
void expect_wide_scene(const Shown& s)
{
    EXPECT_GE(s.w, 1278) << s.x0;
    EXPECT_EQ(s.h, 720);
    EXPECT_GT(s.frame, 10u) << "the demo ran past its movie";
    EXPECT_EQ(s.side_wrong, 0u) << "frame " << s.frame;
    EXPECT_EQ(s.centre_wrong, 0u) << "frame " << s.frame;
}

// The game menu's title, drawn by the software menu at (92, 28) of its image
// (unit 2) in the theme's focus colour, shows where the image lies in the window.
bool menu_title_shows(const Picture& p, int left, int top)
{
    std::vector<uint32_t> mask(640 * 480, 0);
    tolvik_ui::draw_text(tolvik_ui::Surface{mask.data(), 640, 480, 2560}, 92, 28, 2, 0xFFFFFF, "GAME MENU", 640);
    const uint32_t c = tolvik_ui::rgb24(tolvik_ui::menu_colours(launcher_theme_by_name("psx")).focus);
    int checked = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            if (!mask[size_t(y) * 640 + size_t(x)]) continue;
            const uint8_t* q = p.at(left + x, top + y);
            if (std::abs(q[0] - int(c >> 16 & 0xFF)) > 24 || std::abs(q[1] - int(c >> 8 & 0xFF)) > 24 ||
                std::abs(q[2] - int(c & 0xFF)) > 24)
                return false;
            ++checked;
        }
    return checked > 0;
}

}  // namespace

// The software renderer's window shows the whole wide picture: the columns
// beside the middle 960 hold the same background as the exit shot's, the
// middle the 4:3 frame the window shows. The game is held (the host pause)
// so that the window keeps one picture while it is read.
TEST_F(WideWindowRun, TheSoftwareWindowShowsTheWholeWidePicture)
{
    start("software");
    const Picture grab = grab_held(R"({"cmd":"host_pause","on":1})", R"({"cmd":"host_pause","on":0})");
    ASSERT_EQ(grab.w, 1280);
    const Picture exit = exit_shot();
    ASSERT_EQ(exit.w, kWideW) << logs();

    const Shown s = compare_window(tree_, grab, exit, nullptr);
    expect_wide_scene(s);
    EXPECT_EQ(s.sides, size_t(2 * kMargin * kLines));
    EXPECT_EQ(s.centre, size_t(320 * kLines));
}

// At 2:1 (an aspect whose second number is 1) the software window's picture
// still spans the window: 1280x640, lit from edge to edge.
TEST_F(WideWindowRun, TheSoftwareWindowAtTwoToOneSpansTheWindow)
{
    tree_.write("game.toml", TempTree::read(SOURCE_DIR "/demo/game.toml") +
                                 "\n[video]\naspect_ratio = \"2:1\"\nwindow_width = 1280\nantialiasing = false\n"
                                 "[runtime]\ndebug_port = " +
                                 std::to_string(port_) + "\n");
    start("software");
    const Picture grab = grab_held(R"({"cmd":"host_pause","on":1})", R"({"cmd":"host_pause","on":0})");
    int x0 = grab.w, x1 = -1, y0 = grab.h, y1 = -1;
    for (int y = 0; y < grab.h; ++y)
        for (int x = 0; x < grab.w; ++x) {
            const uint8_t* p = grab.at(x, y);
            if (!(p[0] | p[1] | p[2])) continue;
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    EXPECT_LE(x0, 1) << logs();
    EXPECT_GE(x1, 1278);
    EXPECT_EQ(y1 - y0 + 1, 640);
    EXPECT_EQ(exit_shot().w, 480) << "240 lines at 2:1";
}

// While the Vulkan renderer's game menu is open, the window shows the last
// picture around the 640x480 menu image, as it was presented before.
TEST_F(WideWindowRun, TheVulkanGameMenuKeepsThePictureAroundIt)
{
    start("vulkan");
    ASSERT_NE(logs().find("lumivane: vulkan: instance/device/swapchain/VRAM + raw mirror/pipelines ready\n"),
              std::string::npos)
        << logs();
    const Picture grab =
        grab_held(R"({"cmd":"runtime_menu","op":"open"})", R"({"cmd":"runtime_menu","op":"close"})");
    ASSERT_EQ(grab.w, 1280);
    const Picture exit = exit_shot();
    ASSERT_EQ(exit.w, kWideW) << logs();

    // The 640x480 menu image in the middle of the window, with its title.
    int menu[4] = {320, 120, 960, 600};
    EXPECT_TRUE(menu_title_shows(grab, menu[0], menu[1]));
    const Shown s = compare_window(tree_, grab, exit, menu);
    expect_wide_scene(s);
    // Around the menu: the columns beside it (the margins whole, and the 4:3
    // frame's edges), the rows above and below it.
    EXPECT_EQ(s.sides, size_t(2 * kMargin * kLines));
    EXPECT_GT(s.centre, 10000u);
}
