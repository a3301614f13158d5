// The demo's opening movie in the real program: decoded by the fast model and
// by the reference model from the boot ROM's own copy, and streamed from the
// demo disc through the CD-ROM drive; its last frame on screen against the
// encoder's source picture. An unknown decoder model refuses the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include <stb/stb_image.h>

#include "tests/session/program_run.h"

namespace {

constexpr int W = 192, H = 144, X = 64, Y = 48;

// PSNR of the movie's place in a 320 x 240 picture against the source (the
// movie plays on a 24-bit screen, so every bit of a channel counts); -1 when
// the picture cannot be read.
double movie_psnr(const std::string& png, const std::string& source)
{
    int w = 0, h = 0, n = 0;
    unsigned char* shot = stbi_load(png.c_str(), &w, &h, &n, 3);
    if (!shot || w != 320 || h != 240 || source.size() != size_t(W * H * 3)) {
        stbi_image_free(shot);
        return -1;
    }
    double sum = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int want = uint8_t(source[size_t(y * W + x) * 3 + c]);
                const int got = shot[size_t((Y + y) * w + X + x) * 3 + c];
                sum += double(got - want) * (got - want);
            }
        }
    }
    const bool border_black = shot[0] == 0 && shot[(240 * 320 - 1) * 3] == 0;
    stbi_image_free(shot);
    if (!border_black) return 0;
    return 10 * std::log10(255.0 * 255.0 / std::max(sum / (W * H * 3), 1e-9));
}

}  // namespace

TEST(DemoMovie, LastFrameOnScreenIsCloseToTheEncoderSource)
{
    const std::string source = TempTree::read(std::string(DEMO_DISC_DIR) + "/movie/frame3.rgb");
    struct Case {
        const char* what;
        std::string args, env;
    };
    // The exit frames fall inside the time the last movie frame is held.
    const Case cases[] = {
        {"built-in copy", "", "PSX_EXIT_AFTER_FRAMES=12"},
        {"built-in copy, reference model", "", "PSX_EXIT_AFTER_FRAMES=12 PSX_MDEC_SOURCE_MODEL=calderine-2.6.2"},
        {"streamed from the disc", "--disc '" DEMO_DISC_DIR "/demo.cue' ", "PSX_EXIT_AFTER_FRAMES=85"},
    };
    for (const Case& c : cases) {
        TempTree tree;
        const ProgramResult r =
            run_program(tree, c.args + "--headless --no-launcher", c.env + " PSX_EXIT_SHOT=movie.png");
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
        EXPECT_GT(movie_psnr(tree.path("movie.png").string(), source), 32.0) << c.what;
    }
}

TEST(DemoMovie, UnknownDecoderModelEndsTheStartWithStatusTwo)
{
    TempTree tree;
    const ProgramResult r =
        run_program(tree, "--headless --no-launcher", "PSX_EXIT_AFTER_FRAMES=5 PSX_MDEC_SOURCE_MODEL=mirewick-9");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("[mdec-source] unknown model\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("executing from PC"), std::string::npos) << r.out;
}
