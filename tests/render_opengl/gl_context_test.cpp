// Context creation: the internal scale under the device's limits and the
// memory budget, the hi-res window, and the fall-back to the software
// renderer when an entry point is missing.
#include <cstdlib>
#include <string>

#include "gl_fixture.h"
#include "platform/platform_gl.h"
#include "runtime/render/opengl/gl_internal.h"

namespace {

// Each test sets its limits through environment variables before the context is created, then
// checks the scales chosen and the printed text.
class ScaleChoice : public GlTest {
protected:
    void TearDown() override
    {
        // The environment belongs to the whole process, so a limit left set would change the scale
        // picked by later tests.
        for (const char* v : {"PSX_GL_MAX_DIM", "PSX_GL_VRAM_BUDGET_MB", "PSX_GL_HIRES_WINDOW"}) unsetenv(v);
        GlTest::TearDown();
    }
    // Starts at the requested scale and returns what context creation printed.
    std::string start_logged(int scale)
    {
        ::testing::internal::CaptureStdout();
        start(scale, false);
        return ::testing::internal::GetCapturedStdout();
    }
};

// VRAM is 1024 columns wide: 4x needs 4096 and just fits, while 8x would need 8192. With no window
// setting given, the renderer picks the window itself.
TEST_F(ScaleChoice, ADeviceLimitBelowTheRequestKeepsVramAt1xAndTheDisplayInTheWindow)
{
    setenv("PSX_GL_MAX_DIM", "4096", 1);
    const std::string log = start_logged(8);
    EXPECT_NE(log.find("lumivane: GL internal scale 8x: the full-VRAM surface stops at 4x here (GPU max texture "
                       "4096, budget 2048 MiB); keeping VRAM at 1x and the displayed area at 8x (high-resolution "
                       "window)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("lumivane: GL GPU pipeline ready (internal scale 8x windowed, mask-bit stencil, texture "
                       "window, GPU copy/upload)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(glr::rs.hiw, 1);
    EXPECT_EQ(glr::rs.hr_scale, 1);
    EXPECT_EQ(glr::rs.out_scale, 8);
    // The display still gets the requested 8x, so this does not count as a clamp.
    EXPECT_EQ(glr::rs.clamp_reason, 0);
    EXPECT_EQ(gr_scale(), 8);
}

TEST_F(ScaleChoice, ClampMessagesNameTheirReasons)
{
    // A null limit or budget means the variable is unset. A 16 MiB budget gives 2x, as the surface
    // takes 4 MiB times the scale squared. That case's message stops before the texture size,
    // which depends on the device.
    struct Case {
        const char* max_dim;
        const char* budget;
        int request, scale;
        const char* message;
    } cases[] = {
        {"4096", nullptr, 8, 4,
         "lumivane: GL internal scale 8x clamped to 4x (texture limit ; GPU max texture 4096, budget 2048 MiB)\n"},
        {nullptr, "16", 40, 2, "clamped to 2x (texture limit memory budget ceiling ; GPU max texture "},
        {"100000000", "12x", 2, 2, "budget 2048"},  // a larger limit is ignored; "12x" keeps the default
    };
    for (const Case& c : cases) {
        // With the window refused, a scale that does not fit has to be clamped.
        setenv("PSX_GL_HIRES_WINDOW", "0", 1);
        // Unsetting matters as much as setting: the case before may have left a value.
        c.max_dim ? setenv("PSX_GL_MAX_DIM", c.max_dim, 1) : unsetenv("PSX_GL_MAX_DIM");
        c.budget ? setenv("PSX_GL_VRAM_BUDGET_MB", c.budget, 1) : unsetenv("PSX_GL_VRAM_BUDGET_MB");
        const std::string log = start_logged(c.request);
        EXPECT_EQ(glr::rs.hiw, 0) << c.request;
        EXPECT_EQ(glr::rs.hr_scale, c.scale) << c.request;
        if (c.scale != c.request) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
        // The budget is kept in bytes, hence the shift by 20. The null test must come before the
        // string is built.
        EXPECT_EQ(glr::rs.budget, c.budget && std::string(c.budget) == "16" ? 16ull << 20 : 2048ull << 20);
        EXPECT_GT(glr::rs.max_dim, 0);
        EXPECT_LT(glr::rs.max_dim, 100000000);
        gl_renderer_shutdown();
    }
    // Unlike "12x", "0" is accepted as a number. The scale stays at 2, so zero lifts the limit
    // instead of forbidding memory.
    setenv("PSX_GL_VRAM_BUDGET_MB", "0", 1);  // no budget at all
    start_logged(2);
    EXPECT_EQ(glr::rs.budget, 0u);
    EXPECT_EQ(glr::rs.hr_scale, 2);
}

TEST_F(ScaleChoice, AForcedWindowIsUsedEvenAtTheFullScale)
{
    // 2x would fit as a full surface, yet the setting moves VRAM to 1x and leaves 2x to the
    // window.
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    start_logged(2);
    EXPECT_EQ(glr::rs.hiw, 1);
    EXPECT_EQ(glr::rs.out_scale, 2);
    EXPECT_EQ(glr::rs.hr_scale, 1);
}

TEST_F(GlTest, AMissingEntryPointFallsBackToTheSoftwareRenderer)
{
    // Set up by hand, because the context must be created through the test's own loader.
    gpu_services_reset_defaults();
    gl_renderer_install();
    gr_set_backend(1);
    gl_renderer_set_dithering(0);
    gpu_init();
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
    // The loader resolves through whichever context is being created.
    struct Loader {
        static void* get(void*, const char* name)
        {
            // One missing name is enough to fail the pipeline, although the context itself was
            // created.
            if (std::string(name) == "glBlendFuncSeparate") return nullptr;
            return platform::gl_proc_address(glr::rs.ctx, name);
        }
    };
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(glr::init_context_with(nullptr, Loader::get, nullptr), 0);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("lumivane: OpenGL context created ("), std::string::npos) << log;
    EXPECT_NE(log.find("lumivane: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(gl_renderer_ready(), 0);
    EXPECT_EQ(glr::rs.ctx, nullptr);
    // Drawing goes on in software: the CPU copy receives the triangle.
    gp0({0x200000FF, xy(10, 10), xy(60, 10), xy(10, 60)});
    // Red 0xFF becomes 31 in the low five bits, 0x001F. The right-hand corner at column 60 stays
    // undrawn, since triangles leave out their right edge.
    EXPECT_EQ(px(10, 10), 0x001F);
    EXPECT_EQ(px(60, 10), 0x0000);
}

}  // namespace
