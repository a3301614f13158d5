// The host interface for mods: host pauses, the controller source with its
// release frame and cache, pad transforms and their checks, the menu provider
// and the drawing layers.
#include <gtest/gtest.h>

#include <string>

#include "present/host_interface.h"

namespace {

TEST(HostInterface, PauseStackHoldsEight)
{
    while (psx_host_pause_depth()) psx_host_pause_pop();
    psx_host_pause_pop();
    EXPECT_EQ(psx_host_pause_depth(), 0);
    EXPECT_EQ(psx_host_pause_reason(), nullptr);
    EXPECT_EQ(psx_host_pause_push(nullptr), 1);
    EXPECT_STREQ(psx_host_pause_reason(), "host");
    for (int i = 1; i < 8; ++i) EXPECT_EQ(psx_host_pause_push("overlay"), 1);
    EXPECT_EQ(psx_host_pause_push("ninth"), 0);
    EXPECT_EQ(psx_host_pause_depth(), 8);
    while (psx_host_pause_depth()) psx_host_pause_pop();
}

uint32_t s_axis = 10;
uint32_t s_analog = 0;
int source(PSXModControllerState* s)
{
    *s = {28, 0xFFFE, s_axis, s_axis, s_axis, s_axis, s_analog};
    return 1;
}
int other_source(PSXModControllerState* s)
{
    *s = {28, 0xFFFD, 128, 128, 128, 128, 1};
    return 1;
}
int bad_source(PSXModControllerState* s)
{
    *s = {32, 0xFFFF, 128, 128, 128, 128, 1};
    return 1;
}

TEST(HostInterface, ControllerSourceCacheAndReleaseFrame)
{
    mod_controller_source_reset();
    PSXModControllerState out{};
    int released = -1;
    // A source an earlier test left owes its release frame: take it first.
    mod_controller_source_begin_frame();
    mod_controller_source_sample(0, &out, &released);
    mod_controller_source_begin_frame();
    EXPECT_EQ(mod_controller_source_sample(0, &out, &released), 0) << "no source";

    ASSERT_EQ(psx_mod_set_controller_source(1, source), 0);
    ASSERT_EQ(psx_mod_set_controller_source(0, source), 1);
    EXPECT_EQ(mod_controller_source_connected(0), 1);
    EXPECT_EQ(mod_controller_source_sample(0, &out, &released), 1);
    EXPECT_EQ(out.buttons, 0xFFFEu);
    EXPECT_EQ(out.lx, 128u) << "a digital state has centred axes";
    s_axis = 20;
    s_analog = 1;
    EXPECT_EQ(mod_controller_source_sample(0, &out, &released), 1);
    EXPECT_EQ(out.lx, 128u) << "sampled once a frame";
    mod_controller_source_begin_frame();
    mod_controller_source_sample(0, &out, &released);
    EXPECT_EQ(out.lx, 20u);

    // Removed and replaced before the next sample: no release frame.
    psx_mod_set_controller_source(0, nullptr);
    psx_mod_set_controller_source(0, other_source);
    mod_controller_source_begin_frame();
    mod_controller_source_sample(0, &out, &released);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(out.buttons, 0xFFFDu);

    // Removed: exactly one neutral release frame.
    psx_mod_set_controller_source(0, nullptr);
    mod_controller_source_begin_frame();
    EXPECT_EQ(mod_controller_source_sample(0, &out, &released), 1);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(out.buttons, 0xFFFFu);
    mod_controller_source_begin_frame();
    EXPECT_EQ(mod_controller_source_sample(0, &out, &released), 0);

    psx_mod_set_controller_source(0, bad_source);
    mod_controller_source_begin_frame();
    testing::internal::CaptureStderr();
    mod_controller_source_sample(0, &out, &released);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("returned an invalid state (struct_size 32, expected 28;"),
              std::string::npos);
    EXPECT_EQ(out.struct_size, 28u);
    psx_mod_set_controller_source(0, nullptr);
}

int transform_type3(const PSXModPadFrame*, PSXModPadOutput* out)
{
    out->pad_type = 3;
    return 1;
}
int transform_press(const PSXModPadFrame*, PSXModPadOutput* out)
{
    out->buttons = 0xBFFF;
    return 1;
}

TEST(HostInterface, PadTransformIsCheckedAndReleased)
{
    mod_pad_transform_reset();
    PSXModPadTransform xf{24, 0x5, 1, 0, transform_press};
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_set_pad_transform(0, &xf), 0);
    xf = {32, 0x2, 1, 0, transform_press};
    EXPECT_EQ(psx_mod_set_pad_transform(0, &xf), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rejected: struct_size 32 (expected 24), callback set, allowed_types 0x2, initial_type 1"),
              std::string::npos)
        << err;
    xf = {24, 0x2, 1, 0, transform_press};
    ASSERT_EQ(psx_mod_set_pad_transform(0, &xf), 1);
    EXPECT_EQ(mod_pad_transform_initial_type(0), 1);

    const PSXModPadFrame frame{44, 0, 0xFFFF, 128, 128, 128, 128, 1, 0, 0, 0};
    PSXModPadOutput out{};
    ASSERT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 1);
    EXPECT_EQ(out.buttons, 0xBFFFu);

    xf.callback = transform_type3;
    ASSERT_EQ(psx_mod_set_pad_transform(0, &xf), 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.pad_type, 1u) << "a type outside allowed_types gives the neutral output";
    EXPECT_EQ(out.buttons, 0xFFFFu);

    psx_mod_set_pad_transform(0, nullptr);
    EXPECT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 1) << "the release frame";
    EXPECT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 0);
    EXPECT_EQ(mod_pad_transform_initial_type(0), -1);
}

int s_draws = 0;
void draw(int, int, void*) { ++s_draws; }
void replace_self(int, int, void*) { psx_host_overlay_set_draw_cb(draw, nullptr); }

TEST(HostInterface, MenuProviderAndLayers)
{
    PsxMenuProvider v1{}, v2{};
    v1.version = 1;
    v2.version = 2;
    EXPECT_EQ(psx_menu_set_provider(&v1), 1);
    EXPECT_EQ(psx_menu_set_provider(&v2), 0);
    EXPECT_EQ(psx_menu_provider(), &v1);
    EXPECT_EQ(psx_menu_set_provider(nullptr), 1);

    s_draws = 0;
    psx_host_set_hud_draw_cb(draw, nullptr);
    psx_host_overlay_set_draw_cb(replace_self, nullptr);
    psx_host_layers_draw(640, 480);  // the overlay replaces itself inside its own draw
    psx_host_layers_draw(640, 480);
    psx_host_layers_draw(0, 480);
    EXPECT_EQ(s_draws, 3);
    psx_host_overlay_set_draw_cb(nullptr, nullptr);
    psx_host_set_hud_draw_cb(nullptr, nullptr);
    EXPECT_EQ(psx_host_overlay_has_draw(), 0);
}

}  // namespace
