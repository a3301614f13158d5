// The demo disc on the OpenGL renderer, off-screen and in a window under Xvfb:
// its last picture against the software renderer's at the same frame.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/present/test_display.h"
#include "tests/session/demo_shot.h"
#include "tests/session/picture_compare.h"
#include "tests/session/background_run.h"
#include "tests/session/program_run.h"
#include "tests/session/window_close.h"

namespace {

const std::string kDemo = "--disc '" DEMO_DISC_DIR "/demo.cue' --no-launcher ";
const std::string kFrames = "PSX_EXIT_AFTER_FRAMES=130 PSX_EXIT_SHOT=last.png";

Picture software_picture() { return software_last_picture(kDemo, kFrames); }

}  // namespace

TEST(OpenGLRun, OffScreenContextDrawsTheSoftwarePicture)
{
    TempTree tree;
    const ProgramResult r = run_program(tree, kDemo + "--headless-opengl", kFrames);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const char* in_order[] = {
        "lumivane: renderer = opengl (opengl)\n",
        "lumivane: renderer backend requested: opengl (hidden context)\n",
        "lumivane: OpenGL context created (",
        "lumivane: GL GPU pipeline ready (internal scale 1x, mask-bit stencil, texture window, GPU copy/upload)\n",
        "lumivane: GL textured batching = HLE\n",
        "lumivane: PSX_EXIT_AFTER_FRAMES reached after 130 frames, exiting\n",
    };
    size_t at = 0;
    for (const std::string line : in_order) {
        const size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << r.out;
        at = found + line.size();
    }
    const Picture gl = load_picture(tree.path("last.png").string()), sw = software_picture();
    ASSERT_EQ(gl.w, 320);
    ASSERT_EQ(sw.w, 320);
    EXPECT_EQ(differing_off_edges(gl, sw), 0);
    const DemoShot shot = compare_demo_shot(tree.path("last.png").string(), tree.path("ref.rgb").string());
    EXPECT_GT(shot.frame, 10u) << "the demo ran past its movie";
}

// An off-screen context the driver cannot make ends the run with status 1: the
// hidden OpenGL validation never falls back to software.
TEST(OpenGLRun, AnOffScreenContextThatCannotBeMadeIsRefused)
{
    TempTree tree;
    const ProgramResult r = run_program(tree, kDemo + "--headless-opengl", kFrames + " MESA_GL_VERSION_OVERRIDE=3.0");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("lumivane: hidden OpenGL validation unavailable; refusing fallback\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("headless frontend enabled"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("frames run"), std::string::npos) << r.out;
}

// The runtime cadence report gives the OpenGL renderer's CPU uploads: the demo
// uploads its pictures into VRAM, so some interval counts them.
TEST(OpenGLRun, TheCadenceReportCountsTheRenderersUploads)
{
    TempTree tree;
    const ProgramResult r = run_program(tree, kDemo + "--headless-opengl",
                                        "PSX_RUNTIME_PERF_DIAG=1 PSX_RUNTIME_PERF_DIAG_MS=250 PSX_EXIT_AFTER_FRAMES=1500");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::regex upload(R"(GL upload=([0-9.]+) calls/s ([0-9.]+) rect/s ([0-9.]+) Mpix/s, cpu=([0-9.]+) tex=[0-9.]+ draw=[0-9.]+ ms/s)");
    int lines = 0;
    bool counted = false;
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), upload), end; it != end; ++it) {
        ++lines;
        const double calls = std::stod((*it)[1]), rects = std::stod((*it)[2]), mpix = std::stod((*it)[3]);
        if (calls > 0) {
            counted = true;
            EXPECT_GE(rects, calls) << "every flush uploads at least one rectangle";
            EXPECT_GT(mpix, 0.0);
        }
    }
    ASSERT_GE(lines, 1) << r.out;
    EXPECT_TRUE(counted) << r.out;
}

// The session's report names the scale the OpenGL pipeline is then built at,
// although the renderer knows its scale only once its context exists.
TEST(OpenGLRun, TheReportedInternalScaleIsTheOneThePipelineUses)
{
    TempTree tree;
    const ProgramResult r =
        run_program(tree, kDemo + "--headless-opengl", "PSX_INTERNAL_RESOLUTION=1080p PSX_EXIT_AFTER_FRAMES=3");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // 1080 lines over the reference 240: 5x.
    const std::string report = "lumivane: internal resolution 1080p (reference 240 lines): 5x requested\n";
    const size_t at = r.out.find(report);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("lumivane: supersampling 5x (antialiasing "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("lumivane: GL GPU pipeline ready (internal scale 5x", at), std::string::npos) << r.out;
}

TEST(OpenGLRun, WindowedUnderXvfb)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    const std::string out = tree.path("stdout.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_HEADLESS " + kFrames +
                            " '" + own_program(tree) + "' " + kDemo + "--renderer opengl >'" + out + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string log = TempTree::read(out);
    ASSERT_TRUE(WIFEXITED(rc));
    ASSERT_EQ(WEXITSTATUS(rc), 0) << log;
    EXPECT_NE(log.find("lumivane: OpenGL context created ("), std::string::npos) << log;
    EXPECT_NE(log.find("lumivane: GL GPU pipeline ready (internal scale 1x"), std::string::npos) << log;
    EXPECT_EQ(log.find("falling back"), std::string::npos) << log;
    EXPECT_EQ(log.find("headless frontend enabled"), std::string::npos) << log;
    const Picture gl = load_picture(tree.path("last.png").string()), sw = software_picture();
    ASSERT_EQ(gl.w, 320);
    EXPECT_EQ(differing_off_edges(gl, sw), 0);
}

// "Match display" is measured on the window once it is open, and the
// pipeline is built at the scale that measure gave.
TEST(OpenGLRun, DisplayMatchedResolutionIsMeasuredOnTheWindow)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    const std::string out = tree.path("stdout.txt").string();
    const std::string cmd = "cd '" + tree.root().string() +
                            "' && env -u PSX_HEADLESS PSX_INTERNAL_RESOLUTION=display "
                            "PSX_EXIT_AFTER_FRAMES=30 '" + own_program(tree) + "' " + kDemo + "--renderer opengl >'" +
                            out +
                            "' 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string log = TempTree::read(out);
    ASSERT_TRUE(WIFEXITED(rc));
    ASSERT_EQ(WEXITSTATUS(rc), 0) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("lumivane: internal resolution Match display: ([0-9]+) px -> "
                                                     "([0-9]+)x requested \\(supersample [0-9.]+x\\)\n")))
        << log;
    EXPECT_GT(std::stoi(m[1]), 240);
    EXPECT_NE(log.find("lumivane: GL GPU pipeline ready (internal scale " + m[2].str() + "x"), std::string::npos)
        << log;
}

// Only a picture sized by the display (matched to it, or the automatic choice)
// asks the window for a high-density drawable; a fixed scale keeps the plain one.
TEST(OpenGLRun, OnlyAPictureSizedByTheDisplayAsksForAHighDensityWindow)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    // The report names the automatic choice as it does the display-matched one.
    // The scale asked for is the one measured on the window's display (1024 lines from 240).
    const std::tuple<const char*, int, int, int> cases[] = {
        {"display", 1, -1, 5}, {"auto", 1, -1, 5}, {"1080p", 0, 1080, 5}, {"native", 0, 1, 1}};
    for (const auto& [choice, hidpi, preset, scale] : cases) {
        TempTree tree;
        const int port = debug_free_port();
        tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                                "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
                                "[runtime]\ndebug_port = " + std::to_string(port) + "\n[video]\ninternal_resolution = \"" +
                                choice + "\"\n");
        BackgroundRun run(tree, kDemo + "--game game.toml --renderer opengl", "-u PSX_HEADLESS SDL_AUDIODRIVER=dummy");
        ASSERT_TRUE(wait_for_frame(port, run, 5).is_object()) << choice << TempTree::read(tree.path("stdout.txt").string());
        const nlohmann::json info = request(port, "{\"cmd\":\"video_info\"}");
        EXPECT_EQ(info.value("preset", 0), preset) << choice << " " << info.dump();
        EXPECT_EQ(info.value("hidpi_window", -1), hidpi) << choice << " " << info.dump();
        EXPECT_EQ(info.value("requested_scale", -1), scale) << choice << " " << info.dump();
        EXPECT_EQ(info.value("effective_scale", -1), scale) << choice << " " << info.dump();
    }
}

// The window measures again, once it is on its display, only a picture that
// display sizes: matched to it, the automatic choice, or a fixed preset whose
// supersampling stops on tall displays. Any other preset keeps its start scale.
TEST(OpenGLRun, OnlyAPictureItsDisplaySizesIsMeasuredAgainOnTheWindow)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    const struct {
        const char* video;
        const char* line;  // what the measure prints, "" for none
        const char* scale = "5x";  // the pipeline's
    } cases[] = {
        {"internal_resolution = \"display\"\n", "internal resolution Match display: 1024 px -> 5x requested"},
        {"internal_resolution = \"auto\"\n", "internal resolution Match display: 1024 px -> 5x requested"},
        {"internal_resolution = \"1080p\"\nsupersample_disable_at_lines = 1000\n",
         "internal resolution 1080p: 1024 px -> 5x requested"},
        {"internal_resolution = \"native\"\nsupersample_disable_at_lines = 1000\n",
         "internal resolution Native: 1024 px -> 1x requested", "1x"},
        {"internal_resolution = \"1080p\"\n", ""},
        {"supersample_disable_at_lines = 1000\nsupersampling = 2\n", "", "2x"},  // no resolution asked for
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.video);
        TempTree tree;
        tree.write("game.toml", TempTree::read(SOURCE_DIR "/demo/game.toml") + "\n[video]\n" + c.video);
        const std::string out = tree.path("stdout.txt").string();
        const std::string cmd = "cd '" + tree.root().string() +
                                "' && env -u PSX_HEADLESS SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_FRAMES=10 '" +
                                own_program(tree) + "' " + kDemo + "--game game.toml --renderer opengl >'" + out +
                                "' 2>&1";
        const int rc = std::system(cmd.c_str());
        const std::string log = TempTree::read(out);
        ASSERT_TRUE(WIFEXITED(rc));
        ASSERT_EQ(WEXITSTATUS(rc), 0) << log;
        if (*c.line) {
            EXPECT_NE(log.find(std::string("lumivane: ") + c.line + " (supersample 1x)\n"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find(" px -> "), std::string::npos) << log;
        }
        EXPECT_NE(log.find(std::string("lumivane: GL GPU pipeline ready (internal scale ") + c.scale), std::string::npos)
            << log;
    }
}

// Dynamic resolution asked for in the game's description, over a picture the
// display sizes, starts with the OpenGL window between the 720p floor and the
// renderer's ceiling; the software window has none.
TEST(OpenGLRun, DynamicResolutionStartsWithTheOpenGLWindow)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    for (const char* renderer : {"opengl", "software"}) {
        SCOPED_TRACE(renderer);
        TempTree tree;
        const int port = debug_free_port();
        tree.write("game.toml", TempTree::read(SOURCE_DIR "/demo/game.toml") + "\n[runtime]\ndebug_port = " +
                                    std::to_string(port) + "\n[video]\ndynamic_resolution = true\ninternal_resolution = \"display\"\n");
        BackgroundRun run(tree, kDemo + "--game game.toml --renderer " + renderer,
                          "-u PSX_HEADLESS SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_MS=120000");
        ASSERT_TRUE(wait_for_frame(port, run, 5).is_object()) << TempTree::read(tree.path("stdout.txt").string());
        const nlohmann::json info = request(port, "{\"cmd\":\"video_info\"}");
        if (std::string(renderer) == "opengl") {
            EXPECT_EQ(info.value("dynamic", -1), 1) << info.dump();
            EXPECT_EQ(info.value("floor", -1), 3) << info.dump();  // 720 lines from 240
        } else {
            EXPECT_EQ(info.value("dynamic", -1), 0) << info.dump();
        }
        EXPECT_EQ(run.stop(), 0);
    }
}

// Frame blending asked for on the NTSC demo in a window switches on when the
// context comes up: the guest rate is the NTSC default, so no change of video
// standard tells the renderer later.
TEST(OpenGLRun, FrameBlendingStartsForAnNtscGameInAWindow)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    const std::string out = tree.path("stdout.txt").string();
    const std::string cmd = "cd '" + tree.root().string() +
                            "' && env -u PSX_HEADLESS PSX_EXIT_AFTER_FRAMES=20 PSX_FRAME_INTERPOLATION=1 "
                            "PSX_FRAME_INTERPOLATION_FPS=120 '" + own_program(tree) + "' " +
                            kDemo + "--renderer opengl >'" + out + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string log = TempTree::read(out);
    ASSERT_TRUE(WIFEXITED(rc));
    ASSERT_EQ(WEXITSTATUS(rc), 0) << log;
    EXPECT_NE(log.find("lumivane: GL temporal frame blending enabled: 120.0 presents/s from 59.940 guest frames/s"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("guest video standard"), std::string::npos) << "the demo stays NTSC\n" << log;
}

// The player's settings pick OpenGL; a driver that cannot make a 3.3 core
// context, or a system without an OpenGL library (no OpenGL window at all),
// leaves the game on the software renderer, in the same window.
TEST(OpenGLRun, SettingsPickOpenGLAndAFailedContextFallsBackToSoftware)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    for (const char* env : {"MESA_GL_VERSION_OVERRIDE=3.0", "SDL_OPENGL_LIBRARY=/nonexistent/libGL.so.1"}) {
        SCOPED_TRACE(env);
        TempTree tree;
        const std::filesystem::path program = copy_program(tree);
        tree.write("bin/settings.toml", "[video]\nrenderer = \"opengl\"\n");
        const std::string out = tree.path("stdout.txt").string();
        const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_HEADLESS " + env +
                                " " + kFrames + " '" + program.string() + "' " + kDemo + " >'" + out + "' 2>&1";
        const int rc = std::system(cmd.c_str());
        const std::string log = TempTree::read(out);
        ASSERT_TRUE(WIFEXITED(rc));
        ASSERT_EQ(WEXITSTATUS(rc), 0) << log;
        EXPECT_NE(log.find("lumivane: renderer backend requested: opengl\n"), std::string::npos) << log;
        EXPECT_NE(log.find("lumivane: GL context creation failed ("), std::string::npos) << log;
        EXPECT_EQ(log.find("lumivane: vulkan: "), std::string::npos) << "no Vulkan retry for an OpenGL window\n" << log;
        EXPECT_EQ(log.find("lumivane: GL GPU pipeline ready"), std::string::npos) << log;
        EXPECT_NE(log.find("lumivane: 130 frames run"), std::string::npos) << log;
        // The software renderer draws the game from then on: the same picture as a software run's.
        const Picture fell_back = load_picture(tree.path("last.png").string());
        ASSERT_EQ(fell_back.w, 320) << "the software renderer left a picture";
        EXPECT_EQ(differing_off_edges(fell_back, software_picture()), 0);
    }
}

// Without an OpenGL library the window cannot be made for OpenGL at all: it is
// made again for the software renderer, shown like any window, and the game
// plays in it, with no second OpenGL start tried on that window.
TEST(OpenGLRun, WithoutAnOpenGLLibraryTheWindowIsMadeAgainAndShown)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    BackgroundRun run(tree, kDemo + "--renderer opengl",
                      "-u PSX_HEADLESS SDL_AUDIODRIVER=dummy SDL_OPENGL_LIBRARY=/nonexistent/libGL.so.1 "
                      "PSX_EXIT_AFTER_FRAMES=100000");
    WindowLook look;
    for (int i = 0; i < 400 && run.running() && !(window_look("Brinefall 2", look) && look.viewable); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(look.viewable) << TempTree::read(tree.path("stdout.txt").string());
    EXPECT_EQ(run.stop(), 0) << TempTree::read(tree.path("stderr.txt").string());
    const std::string log = TempTree::read(tree.path("stdout.txt").string());
    const size_t failed = log.find("lumivane: GL context creation failed (Failed loading /nonexistent/libGL.so.1");
    EXPECT_NE(failed, std::string::npos) << log;
    EXPECT_EQ(log.find("lumivane: GL context creation failed", failed + 1), std::string::npos) << log;
}

// Each presenter is started with the swap interval the panel allows (vsync on a
// panel at the game's rate, none on a slower one), and the latency report names
// the presenter and that interval. What the OpenGL context was asked for, and
// the present mode of the Vulkan swapchain, are read by preloaded spies: Xvfb's
// contexts take no swap interval, and no reply names the swapchain's mode.
TEST(OpenGLRun, EachPresenterSwapsAtTheIntervalThePanelAllows)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    const struct {
        const char* renderer;
        const char* hz;
        int interval;
        const char* gl_requests;  // the swap intervals asked of an OpenGL context
        const char* swapchains = "";  // the present modes of the Vulkan swapchains: 1 mailbox, 0 immediate
    } cases[] = {
        {"opengl", "59.94", 1, "1\n"}, {"opengl", "30", 0, "0\n"}, {"software", "59.94", 1, ""},
        {"software", "30", 0, ""},      {"vulkan", "59.94", 1, "", "1\n"}, {"vulkan", "30", 0, "", "0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.renderer) + " " + c.hz);
        TempTree tree;
        const int port = debug_free_port();
        tree.write("game.toml", TempTree::read(SOURCE_DIR "/demo/game.toml") + "\n[runtime]\ndebug_port = " +
                                    std::to_string(port) + "\n");
        const std::string requests = tree.path("swaps.txt").string(), swapchains = tree.path("swapchains.txt").string();
        BackgroundRun run(tree, kDemo + "--game game.toml --renderer " + c.renderer,
                          std::string("-u PSX_HEADLESS SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_MS=120000 LD_PRELOAD='"
                                      VSYNC_SPY_PLUGIN " " SWAPCHAIN_SPY_PLUGIN "' TEST_GL_SWAP_LOG='") +
                              requests + "' TEST_SWAPCHAIN_LOG='" + swapchains + "' PSX_HOST_REFRESH_HZ=" + c.hz);
        ASSERT_TRUE(wait_for_frame(port, run, 5).is_object()) << TempTree::read(tree.path("stdout.txt").string());
        const nlohmann::json info = request(port, "{\"cmd\":\"video_info\"}");
        EXPECT_EQ(info.value("backend", ""), c.renderer) << info.dump();
        const nlohmann::json latency = request(port, "{\"cmd\":\"latency\",\"window\":4}");
        EXPECT_EQ(latency["summary"].value("backend", ""), c.renderer) << latency.dump();
        EXPECT_EQ(latency["summary"].value("present_mode", -9), c.interval) << latency.dump();
        EXPECT_EQ(run.stop(), 0);
        EXPECT_EQ(TempTree::read(requests), c.gl_requests);
        EXPECT_EQ(TempTree::read(swapchains), c.swapchains);
        // Each presenter says once how its presents are paced.
        const std::string log = TempTree::read(tree.path("stdout.txt").string());
        size_t lines = 0;
        for (size_t at = log.find("lumivane: present cadence: "); at != std::string::npos;
             at = log.find("lumivane: present cadence: ", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << log;
    }
}
