// The OpenGL high-resolution window in the running demo: on a device whose
// surfaces stop at 4096 pixels an 8x picture cannot keep all VRAM at 8x, so
// the displayed columns live in a tile at 8x. A window shot of that run shows
// the demo's triangle with twice the edge steps of a 4x run, as a full 8x
// surface would; the 1x surface the window kept before would show an eighth.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/present/test_display.h"
#include "tests/session/background_run.h"
#include "tests/session/picture_compare.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWindowW = 2560, kWindowH = 1920;  // 8 window pixels to a native pixel

std::string game_toml(int port)
{
    return "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
           "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
           "[video]\nwindow_width = " +
           std::to_string(kWindowW) + "\nantialiasing = false\n[runtime]\ndebug_port = " + std::to_string(port) +
           "\n";
}

struct Shot {
    Picture picture;
    std::string log;
};

// The demo at the internal resolution of `lines`, on a device limited to
// 4096-pixel surfaces; a window shot once the scene runs.
Shot run_and_shoot(const char* lines)
{
    Shot out;
    TempTree tree;
    const int port = debug_free_port();
    tree.write("game.toml", game_toml(port));
    tree.mkdir("cards");
    BackgroundRun run(tree,
                      "--no-launcher --game game.toml --renderer opengl --disc '" DEMO_DISC_DIR "/demo.cue'",
                      std::string("SDL_AUDIODRIVER=dummy PSX_GL_MAX_DIM=4096 PSX_INTERNAL_RESOLUTION=") + lines);
    const auto logs = [&] {
        return TempTree::read(tree.path("stdout.txt").string()) + TempTree::read(tree.path("stderr.txt").string());
    };
    // Past the demo's movie, into its scene.
    if (!wait_for_frame(port, run, 110).is_object()) {
        ADD_FAILURE() << logs();
        return out;
    }
    const nlohmann::json staged = request(port, "{\"cmd\":\"present_shot\",\"path\":\"window.png\"}");
    EXPECT_EQ(staged.value("staged", false), true) << staged.dump();
    const uint64_t seq = staged.value("seq", 0ull);
    for (int i = 0; i < 400; ++i) {
        if (request(port, "{\"cmd\":\"present_shot_seq\"}").value("seq", 0ull) > seq) break;
        std::this_thread::sleep_for(50ms);
    }
    out.picture = load_picture(tree.path("window.png").string());
    run.stop();
    out.log = logs();
    return out;
}

// Rows of the window in which the triangle's left edge moves (native rows 50
// to 100, where nothing else the demo draws has the triangle's colour).
int edge_steps(const Picture& p)
{
    const auto is_triangle = [](const uint8_t* c) {
        return std::abs(c[0] - 0xF0) <= 8 && std::abs(c[1] - 0xC0) <= 8 && std::abs(c[2] - 0x20) <= 8;
    };
    int steps = 0, last = -1;
    for (int y = 50 * 8; y < 100 * 8; ++y) {
        int left = -1;
        for (int x = 0; x < p.w && left < 0; ++x)
            if (is_triangle(p.at(x, y))) left = x;
        if (left < 0) continue;
        if (last >= 0 && left != last) ++steps;
        last = left;
    }
    return steps;
}

}  // namespace

TEST(HiresWindowRun, AnEightTimesWindowShowsEightTimesEdgesWhereVramStopsAtFour)
{
    TestDisplay display("2600x2000x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";

    const Shot eight = run_and_shoot("1920");
    ASSERT_EQ(eight.picture.w, kWindowW) << eight.log;
    ASSERT_EQ(eight.picture.h, kWindowH) << eight.log;
    EXPECT_NE(eight.log.find("lumivane: GL internal scale 8x: the full-VRAM surface stops at 4x here"),
              std::string::npos)
        << eight.log;
    // The present asked for the displayed columns: one tile covers both frame buffers.
    EXPECT_NE(eight.log.find("lumivane: GL high-resolution window x=[0,320) at 8x: 2560x4096"), std::string::npos)
        << eight.log;

    const Shot four = run_and_shoot("960");
    ASSERT_EQ(four.picture.w, kWindowW) << four.log;
    EXPECT_EQ(four.log.find("high-resolution window"), std::string::npos) << four.log;

    // The left edge runs 40 native columns over 80 rows: at 8x it steps every
    // second window row, at 4x (shown without smoothing) every fourth, at 1x
    // every sixteenth.
    const int steps8 = edge_steps(eight.picture), steps4 = edge_steps(four.picture);
    EXPECT_GT(steps4, 80) << "the 4x run shows the triangle";
    EXPECT_GT(steps8, steps4 * 3 / 2) << steps8 << " steps at 8x, " << steps4 << " at 4x";
}
