// A picture the host composed, presented into a real window on a private X
// server: fitted at 4:3 with black bars, top row first.
#include <memory>
#include <string>
#include <vector>

#include "gl_fixture.h"
#include "platform/platform_video.h"
#include "runtime/render/opengl/gl_internal.h"
#include "tests/present/test_display.h"

namespace {

class PresentTest : public GlTest {
protected:
    static void SetUpTestSuite() { display_ = std::make_unique<TestDisplay>(); }
    static void TearDownTestSuite() { display_.reset(); }
    void TearDown() override
    {
        GlTest::TearDown();
        platform::window_destroy(window_);
        platform::video_quit();
    }
    static inline std::unique_ptr<TestDisplay> display_;
    platform::Window* window_ = nullptr;
};

TEST_F(PresentTest, TheImageIsFittedAt4By3TopRowFirst)
{
    if (!display_->real_x_server()) GTEST_SKIP() << "Xvfb is not installed";
    std::string err;
    window_ = platform::window_create("present", 800, 480, false, &err, true);
    ASSERT_NE(window_, nullptr) << err;
    gpu_services_reset_defaults();
    gl_renderer_install();
    gr_set_backend(1);
    gpu_init();
    ASSERT_EQ(gl_renderer_init_context(window_), 1);
    // Red top half, blue bottom half, as 0xAARRGGBB words.
    std::vector<uint32_t> image(320 * 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) image[y * 320 + x] = y < 120 ? 0xFFFF0000u : 0xFF0000FFu;
    gl_renderer_present(image.data(), 320, 240, 0, 1, 0);
    uint8_t px[4][4] = {};
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // Mesa's software rasteriser copies the back buffer to the window and keeps it.
    gl.ReadBuffer(GL_BACK);
    const int points[4][2] = {{40, 240}, {400, 400}, {400, 80}, {760, 240}};  // GL rows count from the bottom
    for (int i = 0; i < 4; ++i) gl.ReadPixels(points[i][0], points[i][1], 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px[i]);
    EXPECT_EQ((std::vector<int>{px[0][0], px[0][1], px[0][2]}), (std::vector<int>{0, 0, 0}));  // left bar
    EXPECT_EQ((std::vector<int>{px[1][0], px[1][1], px[1][2]}), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ((std::vector<int>{px[2][0], px[2][1], px[2][2]}), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ((std::vector<int>{px[3][0], px[3][1], px[3][2]}), (std::vector<int>{0, 0, 0}));  // right bar
    uint64_t swaps = 0;
    gl_renderer_present_probe_take(nullptr, &swaps, nullptr, nullptr);
    EXPECT_EQ(swaps, 1u);
}

}  // namespace
