// The session's look from the title and the enhancement plugins' requests.
#include <gtest/gtest.h>

#include <string>

#include "config/session_settings.h"
#include "mods/mod_host_requests.h"
#include "present/mod_hooks.h"
#include "present/present_config.h"
#include "present/session_look.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_color_lut.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace {

// Checks how a session's look is made from the title's settings and the plugins' requests. At the
// start, session_host_look() edits a SessionConfig in place, prints the names of the requests and
// answers whether enhanced audio is on. While the game runs, host_look_apply_live() carries
// requests into present::config(), the renderers and the GPU's screen model. Requests outlive a
// single call, so tests clear them with psx_host_enh_reset() between cases, and the fixture puts
// the shared state back around each test.
LumivaneV4::SessionConfig title()
{
    LumivaneV4::SessionConfig c = LumivaneV4::session_config_defaults();
    c.screen_kind = 0;
    c.scanlines = true;
    c.scanline_strength = 0.3;
    c.antialiasing = true;
    return c;
}

// A title whose every choice differs from the one above and from the defaults.
LumivaneV4::SessionConfig plain_title()
{
    LumivaneV4::SessionConfig c = LumivaneV4::session_config_defaults();
    c.screen_kind = 3;
    c.scanlines = false;
    c.scanline_strength = 0.6;
    c.antialiasing = false;
    // title() leaves both filters at their defaults, so only this title can show a filter choice
    // being lost.
    c.texture_filter = 1;
    c.fmv_filter = 2;
    return c;
}

// Applies the start-up look to c itself and returns what was printed, so callers check both the
// line and the changed fields. The audio answer is stored only when a pointer is given.
std::string start_look(LumivaneV4::SessionConfig& c, bool title_audio = false, bool* audio = nullptr)
{
    testing::internal::CaptureStdout();
    const bool on = session_host_look(c, title_audio);
    if (audio) *audio = on;
    return testing::internal::GetCapturedStdout();
}

// Compares just the six look fields, one by one, so that a failure names the field that changed.
void expect_same_look(const LumivaneV4::SessionConfig& got, const LumivaneV4::SessionConfig& want)
{
    EXPECT_EQ(got.screen_kind, want.screen_kind);
    EXPECT_EQ(got.scanlines, want.scanlines);
    EXPECT_DOUBLE_EQ(got.scanline_strength, want.scanline_strength);
    EXPECT_EQ(got.antialiasing, want.antialiasing);
    EXPECT_EQ(got.texture_filter, want.texture_filter);
    EXPECT_EQ(got.fmv_filter, want.fmv_filter);
}

// Each test starts from the plain title's look in the configuration and puts
// the renderers' and the GPU's look back afterwards.
class SessionLook : public testing::Test {
protected:
    void SetUp() override
    {
        psx_host_enh_reset();
        present::configure(plain_title());
        gpu_set_screen_kind(SCREEN_RAW);
        gr_set_texture_filter(0);
        gl_renderer_set_scanlines(0, 0.5f);
        // Saved before it is overwritten, since VRAM is shared with every other test in the
        // process.
        saved_pixel_ = gpu_get_vram()[0];
        // All fifteen colour bits set: full red, green and blue, five bits each.
        gpu_get_vram()[0] = 0x7FFF;
    }
    void TearDown() override
    {
        // Left at 0 by the mod filter test, this would keep later live requests from reaching the
        // renderer's texture filter.
        g_mod_host.texfilter = -1;
        psx_host_enh_reset();
        present::configure(LumivaneV4::session_config_defaults());
        gpu_set_screen_kind(SCREEN_RAW);
        gr_set_texture_filter(0);
        gl_renderer_set_scanlines(0, 0.5f);
        gpu_get_vram()[0] = saved_pixel_;
    }
    // The first displayed pixel (white) as the screen model colours it.
    static uint32_t white_on_screen()
    {
        // The zeroed display info starts the picture at the top left of VRAM, so pixel 0,0 is the
        // word SetUp made white.
        const GpuDisplayInfo d{};
        return gpu_display_pixel_argb(&d, 0, 0);
    }
    static float renderer_strength(int32_t* on)
    {
        // No case expects -1, so a strength the renderer did not write cannot pass for a right
        // one.
        float strength = -1.0f;
        *on = gl_renderer_get_scanlines(&strength);
        return strength;
    }

private:
    uint16_t saved_pixel_ = 0;
};

TEST_F(SessionLook, TitleLookWithoutRequests)
{
    psx_host_enh_reset();
    for (const LumivaneV4::SessionConfig& t : {title(), plain_title()}) {
        LumivaneV4::SessionConfig c = t;
        // Starts as the opposite of the expected answer, so the check fails if nothing is stored.
        bool audio = true;
        EXPECT_EQ(start_look(c, false, &audio), "");
        EXPECT_FALSE(audio);
        expect_same_look(c, t);
    }
    LumivaneV4::SessionConfig c = title();
    bool audio = false;
    start_look(c, true, &audio);
    EXPECT_TRUE(audio) << "the title's enhanced audio needs no request";
}

TEST_F(SessionLook, EachRequestIsNamedInTheStartLine)
{
    // A request is named even when its arguments are all -1 and it changes nothing in the look.
    const struct {
        void (*request)();
        const char* line;
    } cases[] = {
        {[] { psx_host_enh_request_crt(-1, -1, 50); }, "lumivane: host enhancements: CRT Filter\n"},
        {[] { psx_host_enh_request_image(-1, -1, -1); }, "lumivane: host enhancements: Image Filtering\n"},
        {[] { psx_host_enh_request_audio(); }, "lumivane: host enhancements: Enhanced Audio\n"},
        {[] { psx_host_enh_request_rewind(100, 10); }, "lumivane: host enhancements: Rewind\n"},
    };
    for (const auto& k : cases) {
        // Without this, the names of earlier requests would join the line of the next case.
        psx_host_enh_reset();
        k.request();
        LumivaneV4::SessionConfig c = title();
        EXPECT_EQ(start_look(c), k.line);
    }
    psx_host_enh_reset();
}

TEST_F(SessionLook, ScreenAndImageRequests)
{
    psx_host_enh_reset();
    psx_host_enh_request_crt(2, -1, 80);
    psx_host_enh_request_audio();
    LumivaneV4::SessionConfig c = title();
    bool audio = false;
    EXPECT_EQ(start_look(c, false, &audio), "lumivane: host enhancements: CRT Filter Enhanced Audio\n");
    EXPECT_TRUE(audio);
    EXPECT_EQ(c.screen_kind, 2);
    EXPECT_TRUE(c.scanlines) << "scanlines -1 keeps the title's choice";
    // The requested 80 is dropped as well: with scanlines at -1 the strength stays the title's.
    EXPECT_DOUBLE_EQ(c.scanline_strength, 0.3);

    // Screen kind -1 keeps the title's; scanlines 0 turns them off and keeps the title's strength.
    psx_host_enh_request_crt(-1, 0, 80);
    c = plain_title();
    // Turned on first, because plain_title() has scanlines off and the request's 0 would otherwise
    // change nothing visible.
    c.scanlines = true;
    start_look(c);
    EXPECT_EQ(c.screen_kind, 3);
    EXPECT_FALSE(c.scanlines);
    EXPECT_DOUBLE_EQ(c.scanline_strength, 0.6);

    // Strength 150: stored as 1.5 at the start, kept at its old value by a live change.
    psx_host_enh_request_crt(-1, 1, 150);
    c = title();
    start_look(c);
    EXPECT_DOUBLE_EQ(c.scanline_strength, 1.5);
    // Puts 0.3 into the live configuration, the old value that the out-of-range 150 must leave
    // alone.
    present::configure(title());
    host_look_apply_live(-1, 1, 150);
    EXPECT_DOUBLE_EQ(present::config().scanline_strength, 0.3);

    // An image request sets what it names and keeps the title's choice for -1.
    psx_host_enh_reset();
    psx_host_enh_request_image(0, 2, 1);
    c = title();
    // Both filters are given values other than the requested 2 and 1, so a request that did
    // nothing would show.
    c.texture_filter = 1;
    c.fmv_filter = 0;
    EXPECT_EQ(start_look(c), "lumivane: host enhancements: Image Filtering\n");
    EXPECT_FALSE(c.antialiasing);
    EXPECT_EQ(c.texture_filter, 2);
    EXPECT_EQ(c.fmv_filter, 1);
    psx_host_enh_request_image(-1, -1, -1);
    for (const LumivaneV4::SessionConfig& t : {title(), plain_title()}) {
        c = t;
        start_look(c);
        expect_same_look(c, t);
    }
    psx_host_enh_reset();
}

// What a plugin changes while the game runs reaches the configuration and the
// renderers at once.
TEST_F(SessionLook, ALiveRequestReachesTheConfigurationAndTheRenderers)
{
    // The raw and CRT colours of the same white pixel are measured first as references. They must
    // differ, or the later comparison could not tell whether the screen model had changed.
    const uint32_t raw_white = white_on_screen();
    gpu_set_screen_kind(SCREEN_CRT);
    const uint32_t crt_white = white_on_screen();
    ASSERT_NE(crt_white, raw_white);
    // Back to raw, so that the CRT colour seen later can come only from the live request.
    gpu_set_screen_kind(SCREEN_RAW);

    psx_host_enh_request_crt(SCREEN_CRT, 1, 80);
    psx_host_enh_request_image(1, 1, 3);
    // The zeros passed here do not decide the outcome: the values expected below, such as
    // scanlines on at 0.8, are those of the two requests.
    EXPECT_EQ(host_look_apply_live(0, 0, 0), 1) << "the plugin's change took effect";
    const LumivaneV4::SessionConfig& c = present::config();
    EXPECT_EQ(c.screen_kind, SCREEN_CRT);
    EXPECT_TRUE(c.scanlines);
    EXPECT_DOUBLE_EQ(c.scanline_strength, 0.8);
    EXPECT_TRUE(c.antialiasing);
    EXPECT_EQ(c.texture_filter, 1);
    EXPECT_EQ(c.fmv_filter, 3);
    EXPECT_EQ(white_on_screen(), crt_white);
    int32_t on = 0;
    EXPECT_FLOAT_EQ(renderer_strength(&on), 0.8f);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(gr_texture_filter(), 1);

    // Scanlines off, smoothing off, and the filters back to none.
    psx_host_enh_request_crt(-1, 0, 80);
    // Unlike -1, a 0 is a real choice: it switches smoothing off and sets both filters to 0.
    psx_host_enh_request_image(0, 0, 0);
    host_look_apply_live(0, 0, 0);
    EXPECT_FALSE(present::config().scanlines);
    EXPECT_FALSE(present::config().antialiasing);
    EXPECT_EQ(present::config().texture_filter, 0);
    EXPECT_EQ(present::config().fmv_filter, 0);
    renderer_strength(&on);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(gr_texture_filter(), 0);
}

TEST_F(SessionLook, AStrengthOutsideZeroToOneKeepsTheOldOne)
{
    // Percent becomes a fraction, 80 giving 0.8, and both ends of 0 to 100 are accepted. Values
    // outside, even 101, leave the 0.6 of plain_title().
    const struct {
        int32_t percent;
        double stored;
    } cases[] = {{80, 0.8}, {100, 1.0}, {0, 0.0}, {150, 0.6}, {-10, 0.6}, {101, 0.6}};
    for (const auto& k : cases) {
        // Configured anew each round, so the old strength is 0.6 and not the previous case's
        // result.
        present::configure(plain_title());
        psx_host_enh_request_crt(-1, 1, k.percent);
        host_look_apply_live(0, 0, 0);
        EXPECT_DOUBLE_EQ(present::config().scanline_strength, k.stored) << k.percent;
        int32_t on = 0;
        // The renderer was set to 0.5 in SetUp, so a refused percentage still has to bring it the
        // configuration's 0.6.
        EXPECT_FLOAT_EQ(renderer_strength(&on), float(k.stored)) << k.percent;
    }
}

TEST_F(SessionLook, AModsTextureFilterKeepsTheRenderersFilter)
{
    // With the mod's filter set to 0 and the request asking for 1, the configuration and the
    // renderer must end up with different values.
    g_mod_host.texfilter = 0;
    psx_host_enh_request_image(-1, 1, -1);
    host_look_apply_live(0, 0, 0);
    EXPECT_EQ(present::config().texture_filter, 1) << "the title's choice follows the request";
    EXPECT_EQ(gr_texture_filter(), 0) << "the mod's filter stays in the renderer";
}

}  // namespace
