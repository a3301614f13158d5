// Frame generation in the running program: the demo's camera pan (Triangle
// held) on the OpenGL renderer's render thread in a window under Xvfb, with
// generated frames forced into every spare display slot; re-drawn on the
// demo's wide 16:9 picture, reprojected on its 4:3 one.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/config/temp_tree.h"
#include "tests/session/background_run.h"
#include "tests/support/debug_client.h"

namespace {

using nlohmann::json;

// The frame_gen report once the method generated the first frames of the pan
// (a reprojected frame takes about a second on a busy software renderer).
json pan_report(const char* method, uint64_t frames, bool wide, std::string* path = nullptr)
{
    TempTree tree;
    const int port = debug_free_port();
    // The demo project's own description draws its 2D scenes wide at 16:9.
    tree.write("game.toml", TempTree::read(SOURCE_DIR "/demo/game.toml") + "\n[video]\naspect_ratio = \"" +
                                (wide ? "16:9" : "4:3") + "\"\n[runtime]\ndebug_port = " + std::to_string(port) +
                                "\n");
    // The debug server's display ring would take the context back every frame.
    BackgroundRun run(tree,
                      "-a '" PROGRAM_PATH "' --renderer opengl --no-launcher --game game.toml --disc '" DEMO_DISC_DIR
                      "/demo.cue'",
                      std::string("-u PSX_HEADLESS PSX_EXIT_AFTER_MS=90000 PSX_DISPLAY_RING=0 PSX_HOLD_PADS=efff "
                                  "PSX_RENDER_THREAD=1 PSX_FRAME_GEN=1 PSX_FRAME_GEN_FORCE=1 PSX_FRAME_GEN_METHOD=") +
                          method,
                      "xvfb-run");
    json report;
    for (int tries = 0; tries < 600 && run.running(); ++tries) {
        report = request(port, "{\"cmd\":\"frame_gen\"}");
        if (report.is_object() && report.value("generated", 0ull) >= frames) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (path) *path = request(port, "{\"cmd\":\"present_ring\",\"n\":1}")["events"][0][2];
    request(port, "{\"cmd\":\"quit\"}");
    run.stop();
    EXPECT_NE(TempTree::read(tree.path("stdout.txt").string())
                  .find("lumivane: Smooth motion (frame generation) on (render thread, from surplus only)\n"),
              std::string::npos);
    return report;
}

// The GTE's projections reach the capture, and the fit finds the demo's pan:
// a pure sideways move of 4 units a frame.
void expect_the_pan(const json& r, uint64_t frames)
{
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_GE(r.value("generated", 0ull), frames) << r.dump();
    EXPECT_GT(r.value("src_triangles", 0ull), 100u) << r.dump();
    EXPECT_GT(r.value("place_camera", 0u), 100u) << r.dump();
    EXPECT_EQ(r.value("verdict_ok", 0), 1) << r.dump();
    EXPECT_DOUBLE_EQ(r.value("cam_shift", 0.0), 4.0) << r.dump();
    EXPECT_DOUBLE_EQ(r.value("cam_angle_deg", 1.0), 0.0) << r.dump();
}

bool have_xvfb() { return std::system("command -v xvfb-run >/dev/null 2>&1") == 0; }

}  // namespace

TEST(FrameGenerationRun, TheWideDemoPanIsRedrawnAlongTheFittedCamera)
{
    if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    std::string path;
    expect_the_pan(pan_report("redraw", 3, true, &path), 3);
    EXPECT_EQ(path, "canonical") << "the pictures are shown from the wide surface";
}

TEST(FrameGenerationRun, TheDemoPanIsReprojectedFromItsKeptPictures)
{
    if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    const json r = pan_report("reprojection", 1, false);
    expect_the_pan(r, 1);
    EXPECT_GE(r.value("reprojected", 0ull), 1u) << r.dump();
    EXPECT_EQ(r.value("reproject_fallback", 1ull), 0u) << r.dump();
}
