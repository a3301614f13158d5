// The demo disc on the Vulkan renderer in a window under Xvfb (lavapipe): its
// last picture against the software renderer's at the same frame, the shape
// of the picture it shows in a widescreen window, and the fall-back to
// software when there is no Vulkan driver.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>

#include "tests/present/test_display.h"
#include "tests/session/window_close.h"
#include "tests/session/background_run.h"
#include "tests/session/demo_shot.h"
#include "tests/session/picture_compare.h"
#include "tests/session/program_run.h"
#include "tests/support/debug_client.h"

namespace {

// The trailing space lets further options be appended directly, as both `windowed` and the last
// test do with `--renderer vulkan`.
const std::string kDemo = "--disc '" DEMO_DISC_DIR "/demo.cue' --no-launcher ";
// Shared by the Vulkan run and the software reference run, so both stop after the same number of
// frames and their last pictures can be compared.
const std::string kFrames = "PSX_EXIT_AFTER_FRAMES=130 PSX_EXIT_SHOT=last.png";

// Runs the program to its end through the shell and returns stdout and stderr merged in one text.
// `env` holds space-separated NAME=value settings; `*status` gets the exit code, or -1 when the
// shell did not exit normally.
std::string windowed(const TempTree& tree, const std::string& env, int* status)
{
    const std::string out = tree.path("stdout.txt").string();
    // `env` takes its `-u` option before any assignments, so the caller's settings must follow it.
    // The `cd` makes relative names such as last.png land in the tree.
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_HEADLESS " + env +
                            " '" + own_program(tree) + "' " + kDemo + "--renderer vulkan" + own_cards(tree) + " >'" +
                            out +
                            "' 2>&1";
    const int rc = std::system(cmd.c_str());
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return TempTree::read(out);
}

}  // namespace

TEST(VulkanRun, WindowedUnderXvfbDrawsTheSoftwarePicture)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    int status = -1;
    const std::string log = windowed(tree, kFrames, &status);
    ASSERT_EQ(status, 0) << log;
    // The device line stops at "= " because the rest depends on the machine.
    const char* in_order[] = {
        "lumivane: renderer = vulkan (vulkan)\n",
        "lumivane: renderer backend requested: vulkan\n",
        "lumivane: vulkan: device = ",
        "lumivane: vulkan: instance/device/swapchain/VRAM + raw mirror/pipelines ready\n",
        "lumivane: PSX_EXIT_AFTER_FRAMES reached after 130 frames, exiting\n",
    };
    // Each search starts where the previous match ended, so a line that is present but printed too
    // early fails as well.
    size_t at = 0;
    for (const std::string line : in_order) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found + line.size();
    }
    EXPECT_EQ(log.find("falling back"), std::string::npos) << log;
    const Picture vk = load_picture(tree.path("last.png").string());
    const Picture sw = software_last_picture(kDemo, kFrames);
    ASSERT_EQ(vk.w, 320);
    ASSERT_EQ(sw.w, 320);
    EXPECT_EQ(differing_off_edges(vk, sw), 0);
    const DemoShot shot = compare_demo_shot(tree.path("last.png").string(), tree.path("ref.rgb").string());
    EXPECT_GT(shot.frame, 10u) << "the demo ran past its movie";
}

// A 16:9 display stretches the whole picture across the 16:9 window: the lit
// part of the screen is as wide as the window, not a 4:3 picture between bars.
TEST(VulkanRun, WidescreenDisplayFillsTheWindow)
{
    // Declared before the display, which keeps its frame buffer file in this tree: destruction
    // runs in reverse, so the display goes first.
    TempTree tree;
    const std::string fb = tree.mkdir("fb").string();
    TestDisplay display("1280x1024x24", fb.c_str());
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    const int port = debug_free_port();
    tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                            "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
                            "[runtime]\ndebug_port = " +
                                std::to_string(port) +
                                "\n[video]\naspect_ratio = \"16:9\"\n[widescreen]\nnative_wide = false\nfull_2d = true\n");
    // Outlives the block below, so the picture can be examined after the run object is gone.
    std::string screen;
    {
        BackgroundRun run(tree, "--no-launcher --game game.toml --renderer vulkan --disc '" DEMO_DISC_DIR "/demo.cue'",
                          "-u PSX_HEADLESS SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_MS=120000");
        ASSERT_TRUE(wait_for_frame(port, run, 120).is_object())
            << TempTree::read(tree.path("stdout.txt").string()) << TempTree::read(tree.path("stderr.txt").string());
        // Read while the run is still alive, since its window has to be on the screen.
        screen = TempTree::read(fb + "/Xvfb_screen0");
        // The renderer's frame timings, newest last, as many as asked for.
        const nlohmann::json perf = request(port, "{\"cmd\":\"vk_perf\",\"count\":2}");
        ASSERT_TRUE(perf["vk_perf"].is_array()) << perf.dump();
        EXPECT_EQ(perf["vk_perf"].size(), 2u) << perf.dump();
        // Unasked, the newest 60 (fewer only while fewer frames were shown).
        const size_t held = request(port, "{\"cmd\":\"vk_perf\",\"count\":256}")["vk_perf"].size();
        const size_t unasked = request(port, "{\"cmd\":\"vk_perf\"}")["vk_perf"].size();
        EXPECT_LE(unasked, 60u);
        EXPECT_GE(unasked, std::min<size_t>(held, 60));
    }
    const std::string log = TempTree::read(tree.path("stdout.txt").string());
    ASSERT_NE(log.find("lumivane: vulkan: instance/device/swapchain/VRAM + raw mirror/pipelines ready\n"),
              std::string::npos)
        << log;
    // The XWD screen: big-endian header words, a colour map, then 32-bit pixels.
    ASSERT_GT(screen.size(), 100u);
    // Header word i as a big-endian number; the bytes are taken as unsigned so that values from
    // 0x80 up are not sign-extended.
    const auto word = [&](size_t i) {
        const auto* b = reinterpret_cast<const uint8_t*>(screen.data()) + 4 * i;
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    };
    // In the XWD header these are the width, the height, the bits per pixel and the bytes per row.
    const uint32_t w = word(4), h = word(5), bits = word(11), row = word(12);
    // Word 0 is the header's size and word 19 the number of colour map entries, 12 bytes each: a
    // 160-byte header with 256 colours puts the pixels at 160 + 3072 = 3232.
    const size_t pixels = size_t(word(0)) + size_t(word(19)) * 12;
    ASSERT_EQ(bits, 32u);
    ASSERT_GE(screen.size(), pixels + size_t(row) * h);
    // The bounds start inside out, so a black screen leaves x1 at -1, below x0.
    int x0 = int(w), x1 = -1, y0 = int(h), y1 = -1;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Rows are stepped by their stored length, which may be more than w * 4.
            const char* p = screen.data() + pixels + size_t(y) * row + size_t(x) * 4;
            // The fourth byte is padding, not colour, and is left out of the test.
            if (!(p[0] | p[1] | p[2])) continue;
            x0 = std::min(x0, int(x)), x1 = std::max(x1, int(x));
            y0 = std::min(y0, int(y)), y1 = std::max(y1, int(y));
        }
    // Also keeps the inverted bounds of a black screen out of the division below.
    ASSERT_GT(x1, x0) << "nothing shown";
    // Both bounds are inclusive, hence the + 1. A 1280x720 area gives 1.778; a 4:3 picture between
    // bars, 960x720, gives 1.333 and fails. At 720 lines the tolerance admits widths of about 1244
    // to 1316.
    const double shape = double(x1 - x0 + 1) / double(y1 - y0 + 1);
    EXPECT_NEAR(shape, 16.0 / 9.0, 0.05) << (x1 - x0 + 1) << "x" << (y1 - y0 + 1);
}

TEST(VulkanRun, WithoutADriverItSaysWhyAndPlaysInSoftware)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    int status = -1;
    // The Vulkan loader takes its driver manifests from VK_ICD_FILENAMES; naming a file that does
    // not exist leaves it without a driver, though the library itself still loads.
    const std::string log =
        windowed(tree, "VK_ICD_FILENAMES=/nonexistent/icd.json PSX_EXIT_AFTER_FRAMES=20 PSX_EXIT_SHOT=last.png", &status);
    ASSERT_EQ(status, 0) << log;
    // Counts every line with the Vulkan prefix: exactly one means the failure is reported, and
    // reported once, not again for later frames.
    size_t reasons = 0;
    for (size_t at = log.find("lumivane: vulkan: "); at != std::string::npos;
         at = log.find("lumivane: vulkan: ", at + 1))
        ++reasons;
    EXPECT_EQ(reasons, 1u) << log;
    EXPECT_EQ(log.find("pipelines ready"), std::string::npos) << log;
    EXPECT_NE(log.find("lumivane: PSX_EXIT_AFTER_FRAMES reached after 20 frames"), std::string::npos) << log;
    EXPECT_GT(load_picture(tree.path("last.png").string()).w, 0) << "the software renderer drew the frames";
}

// Without a Vulkan library the window cannot be made for Vulkan at all: it is
// made again for the software renderer, shown like any window, and the game
// plays in it; that window asks for no OpenGL either, so a system with
// neither library plays too.
TEST(VulkanRun, WithoutAVulkanLibraryTheWindowIsMadeAgainAndShown)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    // The second setting ends in a space because the frame limit is appended straight after it.
    for (const char* env : {"", "SDL_OPENGL_LIBRARY=/nonexistent/libGL.so.1 "}) {
        SCOPED_TRACE(env);
        TempTree tree;
        // The frame limit is far beyond what the test waits for, so the run lasts until `stop`
        // ends it.
        BackgroundRun run(tree, kDemo + "--renderer vulkan",
                          "-u PSX_HEADLESS SDL_AUDIODRIVER=dummy SDL_VULKAN_LIBRARY=/nonexistent/libvulkan.so.1 " +
                              std::string(env) + "PSX_EXIT_AFTER_FRAMES=100000");
        WindowLook look;
        // Polls for up to 400 * 50 ms = 20 seconds, and gives up early if the program has ended.
        // Finding the window is not enough: it must also be viewable.
        for (int i = 0; i < 400 && run.running() && !(window_look("Brinefall 2", look) && look.viewable); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(look.viewable) << TempTree::read(tree.path("stdout.txt").string())
                                   << TempTree::read(tree.path("stderr.txt").string());
        // Stopped before the log is read, so the checks below cover the whole run, shutdown
        // included.
        EXPECT_EQ(run.stop(), 0) << TempTree::read(tree.path("stderr.txt").string());
        const std::string log = TempTree::read(tree.path("stdout.txt").string());
        // The path in the message shows that the load failed because of this test's setting and
        // not for some other reason.
        EXPECT_NE(log.find("lumivane: vulkan: Failed loading /nonexistent/libvulkan.so.1"), std::string::npos) << log;
        EXPECT_EQ(log.find("pipelines ready"), std::string::npos) << log;
    }
}
