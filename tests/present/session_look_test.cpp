// The session's look from the title and the enhancement plugins' requests.
#include <gtest/gtest.h>

#include <string>

#include "config/session_settings.h"
#include "mods/mod_host_requests.h"
#include "present/present_config.h"
#include "present/session_look.h"

namespace {

LumivaneV4::SessionConfig title()
{
    LumivaneV4::SessionConfig c = LumivaneV4::session_config_defaults();
    c.screen_kind = 0;
    c.scanlines = true;
    c.scanline_strength = 0.3;
    c.antialiasing = true;
    return c;
}

TEST(SessionLook, TitleLookWithoutRequests)
{
    psx_host_enh_reset();
    LumivaneV4::SessionConfig c = title();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(session_host_look(c, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(c.scanlines);
    EXPECT_DOUBLE_EQ(c.scanline_strength, 0.3);
}

TEST(SessionLook, ScreenAndImageRequests)
{
    psx_host_enh_reset();
    psx_host_enh_request_crt(2, -1, 80);
    psx_host_enh_request_audio();
    LumivaneV4::SessionConfig c = title();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(session_host_look(c, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lumivane: host enhancements: CRT Filter Enhanced Audio\n");
    EXPECT_EQ(c.screen_kind, 2);
    EXPECT_TRUE(c.scanlines) << "scanlines -1 keeps the title's choice";
    EXPECT_DOUBLE_EQ(c.scanline_strength, 0.3);

    // Strength 150: stored as 1.5 at the start, kept at its old value by a live change.
    psx_host_enh_request_crt(-1, 1, 150);
    c = title();
    testing::internal::CaptureStdout();
    session_host_look(c, false);
    testing::internal::GetCapturedStdout();
    EXPECT_DOUBLE_EQ(c.scanline_strength, 1.5);
    present::configure(title());
    host_look_apply_live(-1, 1, 150);
    EXPECT_DOUBLE_EQ(present::config().scanline_strength, 0.3);

    // An image request sets what it names and keeps the title's choice for -1.
    psx_host_enh_reset();
    psx_host_enh_request_image(0, 2, 1);
    c = title();
    c.texture_filter = 1;
    c.fmv_filter = 0;
    testing::internal::CaptureStdout();
    session_host_look(c, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lumivane: host enhancements: Image Filtering\n");
    EXPECT_FALSE(c.antialiasing);
    EXPECT_EQ(c.texture_filter, 2);
    EXPECT_EQ(c.fmv_filter, 1);
    psx_host_enh_request_image(-1, -1, -1);
    c = title();
    c.texture_filter = 1;
    testing::internal::CaptureStdout();
    session_host_look(c, false);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(c.antialiasing);
    EXPECT_EQ(c.texture_filter, 1);
    psx_host_enh_reset();
}

}  // namespace
