// Frame generation in the running program: the demo's camera pan (Triangle
// held) on the OpenGL renderer's render thread in a window under Xvfb, with
// generated frames forced into every spare display slot; re-drawn on the
// demo's wide 16:9 picture, reprojected on its 4:3 one, and re-drawn while
// the debug server's display ring records every frame.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/config/temp_tree.h"
#include "tests/present/test_display.h"
#include "tests/session/background_run.h"
#include "tests/session/demo_shot.h"
#include "tests/support/debug_client.h"
#include "tests/support/pan_placement.h"

namespace {

using nlohmann::json;

// What a run does with its debug port while it is still going.
using WhileRunning = std::function<void(int port, const TempTree& tree)>;

// The frame_gen report once the method generated the first frames of the pan
// (a reprojected frame takes about a second on a busy software renderer).
// How the last presents were shown, oldest first.
std::vector<std::string> present_paths(int port)
{
    std::vector<std::string> paths;
    const json ring = request(port, "{\"cmd\":\"present_ring\",\"n\":16}");
    if (ring.is_object() && ring["events"].is_array())
        for (const json& e : ring["events"]) paths.push_back(e[2]);
    return paths;
}

// The movie at the start is shown at 4:3; the scene after it from the wide surface.
bool shows_canonical(int port)
{
    const std::vector<std::string> paths = present_paths(port);
    return std::find(paths.begin(), paths.end(), "canonical") != paths.end();
}

// The debug server's display ring is left off unless asked for.
json pan_report(const char* method, uint64_t frames, bool wide, std::vector<std::string>* paths = nullptr,
                const WhileRunning& display_ring = nullptr)
{
    TempTree tree;
    const int port = debug_free_port();
    // The demo project's own description draws its 2D scenes wide at 16:9.
    tree.write("game.toml", TempTree::read(SOURCE_DIR "/demo/game.toml") + "\n[video]\naspect_ratio = \"" +
                                (wide ? "16:9" : "4:3") + "\"\n[runtime]\ndebug_port = " + std::to_string(port) +
                                "\n");
    BackgroundRun run(tree, "--renderer opengl --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                      std::string("-u PSX_HEADLESS PSX_EXIT_AFTER_MS=400000 PSX_HOLD_PADS=efff PSX_PRESENT_SHOT_BURST=4 ") +
                          (display_ring ? "" : "PSX_DISPLAY_RING=0 ") +
                          "PSX_RENDER_THREAD=1 PSX_FRAME_GEN=1 PSX_FRAME_GEN_FORCE=1 PSX_FRAME_GEN_METHOD=" + method);
    // A loaded machine may take minutes to reach the pan with surplus to spare;
    // an idle one leaves the loop within seconds.
    json report;
    for (int tries = 0; tries < 3600 && run.running(); ++tries) {
        // A reply lost to a busy machine keeps the last one.
        const json reply = request(port, "{\"cmd\":\"frame_gen\"}");
        if (reply.is_object()) report = reply;
        // The pan's triangles placed by the camera say the scene is on screen:
        // a busy machine may make its first frames while the movie still plays.
        if (report.is_object() && report.value("generated", 0ull) >= frames &&
            report.value("place_camera", 0u) > 100u && (!paths || shows_canonical(port)))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (paths) *paths = present_paths(port);
    if (display_ring && run.running()) display_ring(port, tree);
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

// The frame number the demo draws in the cells along its top, -1 when the
// picture cannot be read.
int demo_frame_number(const std::string& png)
{
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(png.c_str(), &w, &h, &n, 3);
    if (!px) return -1;
    int frame = w >= 128 && h > 4 ? 0 : -1;
    for (int i = 0; frame >= 0 && i < 16; ++i) frame = (frame << 1) | (px[(4 * w + i * 8 + 4) * 3] > 128 ? 1 : 0);
    stbi_image_free(px);
    return frame;
}

}  // namespace

TEST(FrameGenerationRun, TheWideDemoPanIsRedrawnAlongTheFittedCamera)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    std::vector<std::string> paths;
    // Waits for three generated frames (the wide scene is on screen by then)
    // but needs one: on a busy machine the breaker may stop generation after
    // the first frames, which is its job. Of the last presents, the scene's
    // come from the wide surface.
    expect_the_pan(pan_report("redraw", 3, true, &paths), 1);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "canonical"), paths.end())
        << "the pictures are shown from the wide surface";
}

TEST(FrameGenerationRun, TheDemoPanIsReprojectedFromItsKeptPictures)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    const json r = pan_report("reprojection", 1, false);
    expect_the_pan(r, 1);
    EXPECT_GE(r.value("reprojected", 0ull), 1u) << r.dump();
    EXPECT_EQ(r.value("reproject_fallback", 1ull), 0u) << r.dump();
}

// With the debug server's display ring recording every frame, the render
// thread keeps its context, so generated frames are still made; the ring
// holds the frames the demo drew, one after the other. A burst of window
// shots taken on the render thread writes the frames it names.
TEST(FrameGenerationRun, TheDisplayRingRecordsWithoutTakingTheRenderThreadsContext)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    json stats, older, newer, thread;
    int older_frame = -1, newer_frame = -1;
    std::vector<std::string> burst;
    const json r = pan_report("redraw", 1, true, nullptr, [&](int port, const TempTree& tree) {
        thread = request(port, "{\"cmd\":\"render_thread\"}");
        // The mark holds the ring still while its frames are read.
        request(port, "{\"cmd\":\"capture_mark\",\"op\":\"mark\"}");
        stats = request(port, "{\"cmd\":\"display_ring_stats\"}");
        const uint64_t newest = stats.value("newest_frame", 0ull);
        const auto get = [&](uint64_t frame, const char* name) {
            return request(port, "{\"cmd\":\"display_ring_get\",\"frame\":" + std::to_string(frame) +
                                     ",\"path\":\"" + name + "\"}");
        };
        older = get(newest - 1, "older.png");
        newer = get(newest, "newer.png");
        older_frame = demo_frame_number(tree.path("older.png").string());
        newer_frame = demo_frame_number(tree.path("newer.png").string());
        // A burst of window shots: four consecutive swaps, real or generated, each named with its flip.
        const uint64_t seq = request(port, "{\"cmd\":\"present_shot\",\"path\":\"burst\"}").value("seq", 0ull);
        for (int tries = 0; tries < 200; ++tries) {
            if (request(port, "{\"cmd\":\"present_shot_seq\"}").value("seq", 0ull) > seq) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (const auto& e : std::filesystem::directory_iterator(tree.root())) {
            const std::string name = e.path().filename().string();
            if (name.rfind("burst_", 0) == 0) burst.push_back(name);
        }
    });
    // burst_<index>_<r or g>_f<flips>.png, the flips never going back.
    std::sort(burst.begin(), burst.end());
    ASSERT_EQ(burst.size(), 4u);
    unsigned long long last_flip = 0;
    for (size_t i = 0; i < burst.size(); ++i) {
        char kind = 0;
        unsigned index = 99;
        unsigned long long flip = 0;
        ASSERT_EQ(std::sscanf(burst[i].c_str(), "burst_%2u_%c_f%llu.png", &index, &kind, &flip), 3) << burst[i];
        EXPECT_EQ(index, i);
        EXPECT_TRUE(kind == 'r' || kind == 'g') << burst[i];
        EXPECT_GE(flip, last_flip) << burst[i];
        last_flip = flip;
    }
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_GE(r.value("generated", 0ull), 1u) << r.dump();
    ASSERT_TRUE(thread.is_object()) << thread.dump();
    int hand_overs = 0;
    for (const json& acquire : thread["recent_acquires"]) hand_overs += acquire.value("reason", "") == "sync_cpu";
    EXPECT_EQ(hand_overs, 0) << thread.dump();
    EXPECT_GE(stats.value("valid", 0), 2) << stats.dump();
    EXPECT_EQ(older.value("width", 0), 320) << older.dump();
    EXPECT_EQ(newer.value("height", 0), 240) << newer.dump();
    EXPECT_GE(older_frame, 0);
    EXPECT_GT(newer_frame, older_frame);
}

namespace {

pan::Seen seen_in(const std::filesystem::path& png, std::vector<unsigned char>* rgb)
{
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(png.string().c_str(), &w, &h, &n, 3);
    if (!px) return pan::Seen{};
    pan::Seen s = pan::seen(px, w, h);
    rgb->assign(px, px + size_t(w) * size_t(h) * 3);
    stbi_image_free(px);
    return s;
}

}  // namespace

// The demo's pan re-drawn with generation forced, in a 640 x 480 window at
// twice the guest resolution: bursts of consecutive window shots catch
// generated frames between two real ones. Each must differ from both and show
// every depth of the field within a quarter pixel of its planned place, the
// first of n generated frames at 1 / (n + 1) of the way between the real
// pictures (tests/support/pan_placement.h measures where a picture shows its
// lone triangles). The frames caught depend on the machine's pace; the GTE
// rounds each frame's vertices its own way and the pan turns back at frame
// 128, so every frame caught must hold.
TEST(FrameGenerationRun, GeneratedFramesLieAtTheirPlannedPlaceBetweenTheRealOnes)
{
    TestDisplay display("1024x768x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    constexpr int kBurst = 9, kBursts = 3;
    TempTree tree;
    const int port = debug_free_port();
    tree.write("game.toml", TempTree::read(SOURCE_DIR "/demo/game.toml") +
                                "\n[video]\naspect_ratio = \"4:3\"\nwindow_width = 640\n[runtime]\ndebug_port = " +
                                std::to_string(port) + "\n");
    BackgroundRun run(tree, "--renderer opengl --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                      "-u PSX_HEADLESS PSX_EXIT_AFTER_MS=400000 PSX_HOLD_PADS=efff PSX_DISPLAY_RING=0 "
                      "PSX_INTERNAL_RESOLUTION=480 PSX_RENDER_THREAD=1 PSX_FRAME_GEN=1 PSX_FRAME_GEN_FORCE=1 "
                      "PSX_FRAME_GEN_METHOD=redraw PSX_PRESENT_SHOT_BURST=" + std::to_string(kBurst));
    // Generation under way with the pan fitted and the field's near rows on the screen (from the demo's frame 40).
    json report;
    for (int tries = 0; tries < 3600 && run.running(); ++tries) {
        const json r = request(port, "{\"cmd\":\"frame_gen\"}");
        // A loaded machine can trip generation for a while (last_n 0): wait for a plan in force again.
        if (r.is_object() && r.value("flips", 0ull) >= 40 && r.value("generated", 0ull) >= 3 &&
            r.value("verdict_ok", 0) == 1 && r.value("last_n", 0) >= 1) {
            report = r;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(report.is_object()) << TempTree::read(tree.path("stdout.txt").string());
    const int n = report.value("last_n", 0);
    ASSERT_GE(n, 1) << report.dump();
    // burst<k>_<index>_<r or g>_f<flips>.png
    std::map<int, std::pair<char, std::filesystem::path>> shots;
    for (int k = 0; k < kBursts; ++k) {
        const std::string name = "burst" + std::to_string(k);
        const uint64_t seq = request(port, "{\"cmd\":\"present_shot\",\"path\":\"" + name + "\"}").value("seq", 0ull);
        for (int tries = 0; tries < 600; ++tries) {
            if (request(port, "{\"cmd\":\"present_shot_seq\"}").value("seq", 0ull) != seq) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (const auto& e : std::filesystem::directory_iterator(tree.root())) {
            int index = -1;
            char kind = 0;
            if (std::sscanf(e.path().filename().string().c_str(), (name + "_%d_%c").c_str(), &index, &kind) == 2)
                shots[100 * k + index] = {kind, e.path()};
        }
    }
    request(port, "{\"cmd\":\"quit\"}");
    run.stop();
    int measured = 0;
    for (const auto& [index, shot] : shots) {
        const auto before = shots.find(index - 1), after = shots.find(index + 1);
        if (shot.first != 'g' || before == shots.end() || after == shots.end() || before->second.first != 'r' ||
            after->second.first != 'r')
            continue;
        std::vector<unsigned char> g_rgb, a_rgb, b_rgb;
        const pan::Seen g = seen_in(shot.second, &g_rgb), a = seen_in(before->second.second, &a_rgb),
                        b = seen_in(after->second.second, &b_rgb);
        const pan::Placement m = pan::measure(g, a, b, 1.0 / (n + 1));
        if (!m.measured()) continue;  // not two consecutive guest frames
        ++measured;
        const std::string at = shot.second.filename().string() + " (frame " + std::to_string(m.frame) + ")";
        EXPECT_NE(g_rgb, a_rgb) << at << ": a copy of the real frame before it";
        EXPECT_NE(g_rgb, b_rgb) << at << ": a copy of the real frame after it";
        for (int c = 0; c < pan::kClasses; ++c) {
            if (!m.triangles[c]) continue;
            EXPECT_LT(m.error[c], 0.25) << at << " " << pan::class_name(c) << ": shown at phase " << m.phase[c] << ", "
                                        << m.error[c] << " px off, repeating " << m.repeat[c] << " px";
        }
    }
    EXPECT_GE(measured, 2) << "generated frames caught between two real ones";
}
