// Frame generation in the running program: the demo's camera pan (Triangle
// held) on the OpenGL renderer's render thread in a window under Xvfb, with
// generated frames forced into every spare display slot; re-drawn on the
// demo's wide 16:9 picture, reprojected on its 4:3 one, and re-drawn while
// the debug server's display ring records every frame.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/config/temp_tree.h"
#include "tests/session/background_run.h"
#include "tests/session/demo_shot.h"
#include "tests/support/debug_client.h"

extern "C" {
#include "bios/demo_scene.h"
}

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
    BackgroundRun run(tree,
                      "-a '" PROGRAM_PATH "' --renderer opengl --no-launcher --game game.toml --disc '" DEMO_DISC_DIR
                      "/demo.cue'",
                      std::string("-u PSX_HEADLESS PSX_EXIT_AFTER_MS=90000 PSX_HOLD_PADS=efff PSX_PRESENT_SHOT_BURST=4 ") +
                          (display_ring ? "" : "PSX_DISPLAY_RING=0 ") +
                          "PSX_RENDER_THREAD=1 PSX_FRAME_GEN=1 PSX_FRAME_GEN_FORCE=1 PSX_FRAME_GEN_METHOD=" + method,
                      "xvfb-run");
    json report;
    for (int tries = 0; tries < 600 && run.running(); ++tries) {
        // A reply lost to a busy machine keeps the last one.
        const json reply = request(port, "{\"cmd\":\"frame_gen\"}");
        if (reply.is_object()) report = reply;
        if (report.is_object() && report.value("generated", 0ull) >= frames && (!paths || shows_canonical(port)))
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

bool have_xvfb() { return std::system("command -v xvfb-run >/dev/null 2>&1") == 0; }

}  // namespace

TEST(FrameGenerationRun, TheWideDemoPanIsRedrawnAlongTheFittedCamera)
{
    if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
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
    if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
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
    if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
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

using Tri = std::array<std::array<double, 2>, 3>;

// Where a field triangle's vertices lie in frame f, as the renderer's precise
// vertices place them: the GTE's perspective division without its rounding
// (bios/demo_pan.c: identity rotation, the camera's x as translation).
Tri pan_vertices(int i, double f)
{
    Tri out{};
    for (int k = 0; k < 3; ++k) {
        const double z = PAN_Z(i);
        out[size_t(k)] = {SCREEN_W / 2 + PAN_H * (PAN_X(i, k) - f) / z, SCREEN_H / 2 + PAN_H * PAN_Y(i, k) / z};
    }
    return out;
}

// The camera's x in frame f (PAN_CAM_X), and the frame at which it lies
// halfway between frames f - 1 and f.
double pan_camera(uint32_t f) { return PAN_CAM_X(f); }

// The 15-bit colour a field triangle is drawn in.
uint32_t pan_colour(int i)
{
    const uint32_t c = PAN_RGB(i);
    return (c & 0xFF) >> 3 | ((c >> 8) & 0xFF) >> 3 << 5 | ((c >> 16) & 0xFF) >> 3 << 10;
}

// What a triangle covers on a picture of s pixels per guest pixel: the pixels
// whose centres lie inside it, their count and the mean x of the centres in
// guest pixels. Measured pictures are compared with this, not with the
// vertices' mean, so the rasteriser's edge rules cancel out.
std::array<double, 2> coverage(const Tri& v, double s)
{
    double n = 0, sum = 0;
    double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
    for (const auto& p : v) x0 = std::min(x0, p[0]), x1 = std::max(x1, p[0]), y0 = std::min(y0, p[1]), y1 = std::max(y1, p[1]);
    auto edge = [](const std::array<double, 2>& a, const std::array<double, 2>& b, double x, double y) {
        return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
    };
    const double area = edge(v[0], v[1], v[2][0], v[2][1]);
    for (int py = int(std::floor(y0 * s)); py <= int(std::ceil(y1 * s)); ++py)
        for (int px = int(std::floor(x0 * s)); px <= int(std::ceil(x1 * s)); ++px) {
            const double x = (px + 0.5) / s, y = (py + 0.5) / s;
            const double e0 = edge(v[1], v[2], x, y), e1 = edge(v[2], v[0], x, y), e2 = edge(v[0], v[1], x, y);
            const bool in = area > 0 ? e0 >= 0 && e1 >= 0 && e2 >= 0 : e0 <= 0 && e1 <= 0 && e2 <= 0;
            if (in) n += 1, sum += x;
        }
    return {n, n > 0 ? sum / n : 0};
}

// One picture of the pan, measured: per depth class (near, middle, far) the
// mean distance in guest pixels along x between each whole, unique
// triangle's place and its true place halfway between real frames n - 1 and
// n, the same for the real frame n (what repeating it would show), and the
// phase the picture shows (0 frame n - 1, 1 frame n).
struct Placement {
    int frame = -1, triangles[3] = {};
    double error[3] = {}, repeat[3] = {}, phase[3] = {};
};

Placement measure_pan(const std::string& png)
{
    Placement m;
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(png.c_str(), &w, &h, &n, 3);
    if (!px || w < SCREEN_W || w * SCREEN_H != h * SCREEN_W) {
        if (px) stbi_image_free(px);
        return m;
    }
    const double s = double(w) / SCREEN_W;
    int frame = 0;
    for (int i = 0; i < MARK_BITS; ++i)
        frame = (frame << 1) | (px[(size_t(4 * s) * size_t(w) + size_t((i * MARK_CELL + 4) * s)) * 3] > 128 ? 1 : 0);
    m.frame = frame;
    std::map<uint32_t, std::array<double, 2>> found;  // colour: pixels, sum of x
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned char* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 3];
            auto& f = found[uint32_t(p[0] >> 3) | uint32_t(p[1] >> 3) << 5 | uint32_t(p[2] >> 3) << 10];
            f[0] += 1, f[1] += (x + 0.5) / s;
        }
    stbi_image_free(px);
    std::map<uint32_t, int> uses;
    for (int i = 0; i < PAN_TRIS; ++i) ++uses[pan_colour(i)];
    const double cam_a = pan_camera(uint32_t(frame) - 1), cam_b = pan_camera(uint32_t(frame));
    for (int i = 0; i < PAN_TRIS; ++i) {
        if (uses[pan_colour(i)] != 1) continue;
        const auto it = found.find(pan_colour(i));
        const Tri mid = pan_vertices(i, (cam_a + cam_b) / 2);
        const auto want = coverage(mid, s);
        // Whole on the picture: as many pixels as it covers, neither cut nor covered.
        if (it == found.end() || want[0] < 1 || std::fabs(it->second[0] - want[0]) > 0.06 * want[0]) continue;
        bool inside = true;
        for (int k = 0; k < 3; ++k) inside = inside && mid[size_t(k)][0] >= 1 && mid[size_t(k)][0] <= SCREEN_W - 1;
        if (!inside) continue;
        const double a = coverage(pan_vertices(i, cam_a), s)[1], b = coverage(pan_vertices(i, cam_b), s)[1];
        const double seen = it->second[1] / it->second[0];
        const int depth = PAN_Z(i) < 467 ? 0 : PAN_Z(i) < 633 ? 1 : 2;
        m.error[depth] += std::fabs(seen - want[1]);
        m.repeat[depth] += std::fabs(b - want[1]);
        m.phase[depth] += (seen - a) / (b - a);
        ++m.triangles[depth];
    }
    for (int d = 0; d < 3; ++d)
        if (m.triangles[d]) m.error[d] /= m.triangles[d], m.repeat[d] /= m.triangles[d], m.phase[d] /= m.triangles[d];
    return m;
}

// Generated frames of the demo's pan at twice the guest resolution in a
// 640 x 480 window, caught by present shots (with generation forced every
// shot lands on a generated frame, shown before the real one it leads to).
std::vector<Placement> pan_placements(const char* method, int shots)
{
    TempTree tree;
    const int port = debug_free_port();
    tree.write("game.toml", TempTree::read(SOURCE_DIR "/demo/game.toml") +
                                "\n[video]\naspect_ratio = \"4:3\"\nwindow_width = 640\n[runtime]\ndebug_port = " +
                                std::to_string(port) + "\n");
    BackgroundRun run(tree,
                      "-a -s '-screen 0 1024x768x24' '" PROGRAM_PATH "' --renderer opengl --no-launcher --game game.toml "
                      "--disc '" DEMO_DISC_DIR "/demo.cue'",
                      std::string("-u PSX_HEADLESS PSX_EXIT_AFTER_MS=120000 PSX_HOLD_PADS=efff PSX_DISPLAY_RING=0 "
                                  "PSX_INTERNAL_RESOLUTION=480 PSX_RENDER_THREAD=1 PSX_FRAME_GEN=1 PSX_FRAME_GEN_FORCE=1 "
                                  "PSX_FRAME_GEN_METHOD=") + method,
                      "xvfb-run");
    std::vector<Placement> out;
    for (int tries = 0; tries < 600 && run.running(); ++tries) {
        const json r = request(port, "{\"cmd\":\"frame_gen\"}");
        if (r.is_object() && r.value("generated", 0ull) >= 3 && r.value("verdict_ok", 0) == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int k = 0; k < shots && run.running(); ++k) {
        const std::string name = "shot" + std::to_string(k) + ".png";
        const json staged = request(port, "{\"cmd\":\"present_shot\",\"path\":\"" + name + "\"}");
        const uint32_t seq = staged.value("seq", 0u);
        for (int tries = 0; tries < 600 && run.running(); ++tries) {
            const json r = request(port, "{\"cmd\":\"present_shot_seq\"}");
            if (r.is_object() && r.value("seq", 0u) != seq) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        out.push_back(measure_pan(tree.path(name).string()));
    }
    request(port, "{\"cmd\":\"quit\"}");
    run.stop();
    return out;
}

}  // namespace

// The pan moves the field sideways by 4 units a frame: near triangles 3.4
// pixels, far ones 1.3. A generated frame halfway between two real frames
// shows every triangle halfway between its two real places.
// The figures are reported (printed and as test properties) against the goal
// of a quarter pixel; the run checks that every depth class was measured.
TEST(FrameGenerationRun, GeneratedFramesOfThePanAreMeasuredAgainstTheirHalfwayPlaces)
{
    if (!have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    for (const char* method : {"redraw", "reprojection"}) {
        const std::vector<Placement> shots = pan_placements(method, 4);
        ASSERT_FALSE(shots.empty()) << method;
        double error[3] = {}, repeat[3] = {};
        int counted[3] = {};
        for (const Placement& p : shots) {
            std::printf("%s frame %d: error near %.3f (%d) middle %.3f (%d) far %.3f (%d); repeat %.3f %.3f %.3f; "
                        "phase %.3f %.3f %.3f\n",
                        method, p.frame, p.error[0], p.triangles[0], p.error[1], p.triangles[1], p.error[2],
                        p.triangles[2], p.repeat[0], p.repeat[1], p.repeat[2], p.phase[0], p.phase[1], p.phase[2]);
            for (int d = 0; d < 3; ++d)
                if (p.triangles[d]) error[d] += p.error[d], repeat[d] += p.repeat[d], ++counted[d];
        }
        static const char* const kDepth[3] = {"near", "middle", "far"};
        for (int d = 0; d < 3; ++d) {
            ASSERT_GT(counted[d], 0) << method << " " << kDepth[d];
            error[d] /= counted[d], repeat[d] /= counted[d];
            RecordProperty(std::string(method) + "_" + kDepth[d] + "_error_px", std::to_string(error[d]));
            RecordProperty(std::string(method) + "_" + kDepth[d] + "_repeat_px", std::to_string(repeat[d]));
            std::printf("%s %s: placement error %.3f px against 0.25 (repeating the real frame: %.3f px)\n", method,
                        kDepth[d], error[d], repeat[d]);
        }
    }
}
