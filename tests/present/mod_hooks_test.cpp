// The mod hook family: what each hook accepts, what it stores and prints, and
// the frame-hook list.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mods/mod_builtin_plugins.h"
#include "mods/mod_host_requests.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "present/fast_loading.h"
#include "present/mod_hooks.h"
#include "present/pacing.h"
#include "present/window.h"
#include "runtime/machine/machine.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gpu/ws_state.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/savestate_slots.h"
#include "present/vblank.h"
#include "tests/mods/mod_fixtures.h"

namespace {

// Runs fn and returns what it printed, stdout first and stderr after it, so a test can match a
// line without knowing which stream the hook uses. The order between the two streams is lost.
// gtest allows one capturer per stream at a time, so out_of must not be called from inside fn. An
// EXPECT inside fn still counts when it fails, but its message lands in the captured text.
std::string out_of(const std::function<void()>& fn)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
}

// The hooks write process-wide state, so the session is reset both before and after each test.
// Globals that a test writes directly, such as the frame periods, are saved and restored in that
// test.
class ModHooks : public testing::Test {
protected:
    void SetUp() override { mod_hooks_session_reset(); }
    void TearDown() override
    {
        mod_hooks_session_reset();
        // Back to 4:3 by hand, because the aspect tests end on other values, such as 16:9.
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
    }
};

TEST_F(ModHooks, DisplayAspects)
{
    EXPECT_EQ(psx_mod_set_fixed_display_aspect(4, 3), 1);
    // Each pair breaks one rule: 5:4 and 1:1 are narrower than 4:3, 100 is over the limit of 99,
    // and 0 is no valid side.
    for (auto [n, d] : {std::pair{5u, 4u}, {1u, 1u}, {100u, 9u}, {0u, 3u}}) {
        const std::string out = out_of([&] { EXPECT_EQ(psx_mod_set_fixed_display_aspect(n, d), 0); });
        EXPECT_EQ(out, "lumivane: mod rejected invalid display aspect " + std::to_string(n) + ":" + std::to_string(d) +
                           "\n");
    }
    EXPECT_EQ(out_of([] { psx_mod_set_fixed_display_aspect(16, 9); }),
              "lumivane: mod selected fixed display aspect 16:9\n");
    EXPECT_EQ(g_video_aspect_num, 16);
    // 0:0 is a request of its own here: the view follows the window with no upper limit.
    EXPECT_EQ(out_of([] { EXPECT_EQ(psx_mod_set_adaptive_display_aspect(0, 0), 1); }),
              "lumivane: mod selected adaptive display aspect (initial 16:9, fit to window, no upper aspect limit)\n");
    EXPECT_TRUE(g_ws_adaptive_view);
    // One zero alone is refused; only both together mean no limit.
    EXPECT_EQ(out_of([] { EXPECT_EQ(psx_mod_set_adaptive_display_aspect(0, 9), 0); }),
              "lumivane: mod rejected invalid adaptive display aspect 0:9\n");
    // A real ratio becomes the upper end of the range, while the lower end stays at 4:3.
    EXPECT_EQ(out_of([] { psx_mod_set_adaptive_display_aspect(21, 9); }),
              "lumivane: mod selected adaptive display aspect (initial 16:9, range 4:3 through 21:9)\n");
}

TEST_F(ModHooks, NativeVblankRate)
{
    // An accepted rate rewrites the frame periods, so both are kept here and put back at the end
    // for the tests that follow.
    const double period = g_frame_period_ms, guest = g_guest_frame_period_ms;
    EXPECT_EQ(out_of([] { EXPECT_EQ(psx_mod_set_native_vblank_rate(59), 0); }),
              "lumivane: mod rejected invalid native VBlank rate 59 FPS\n");
    psx_mod_set_native_vblank_rate(60);
    EXPECT_EQ(g_mod_host.vsync_override, -1) << "60 keeps vsync";
    // 60 leaves the override at -1, meaning none asked for; 61 is the first rate above it and
    // already forces vsync off with 0.
    psx_mod_set_native_vblank_rate(61);
    EXPECT_EQ(g_mod_host.vsync_override, 0);
    mod_hooks_session_reset();
    // The period is 1000 ms divided by the rate, so the highest accepted rate, 1000, gives exactly
    // 1 ms.
    EXPECT_EQ(out_of([] { psx_mod_set_native_vblank_rate(1000); }),
              "lumivane: mod selected native guest VBlank pacing at 1000 FPS (1.0000 ms/frame)\n");
    EXPECT_DOUBLE_EQ(g_frame_period_ms, 1.0);
    // Rate 0 means uncapped, so it is accepted although 59 is refused as too low.
    EXPECT_EQ(out_of([] { psx_mod_set_native_vblank_rate(0); }),
              "lumivane: mod selected uncapped native guest VBlank pacing\n");
    EXPECT_EQ(g_mod_host.vsync_override, 0);
    g_frame_period_ms = period;
    g_guest_frame_period_ms = guest;
    g_mod_native_vblank_rate = 0;
}

TEST_F(ModHooks, LoadAccelerationAndDiscSpeed)
{
    // Multiplier 0 means uncapped and is a valid choice; 60 is the most release frames accepted.
    EXPECT_EQ(psx_mod_set_load_acceleration(0, 60), 1);
    EXPECT_EQ(out_of([] { EXPECT_EQ(psx_mod_set_load_acceleration(1025, 6), 0); }),
              "lumivane: mod rejected load acceleration (multiplier 1025, release frames 6)\n");
    // The multiplier 8 is fine, but 61 release frames is one too many, and one bad argument
    // refuses the whole call.
    EXPECT_EQ(psx_mod_set_load_acceleration(8, 61), 0);
    // Still the 0 from the first call: neither refusal stored its multiplier.
    EXPECT_EQ(g_mod_host.load_wall_multiplier, 0);
    // The audio sink joins from 2x on; uncapped and 1x keep the sound.
    const struct {
        uint32_t multiplier, release_frames;
        int sink;
        const char* line;
    } chosen[] = {
        {0, 60, 0, "lumivane: mod selected uncapped load acceleration (60 release frames)\n"},
        {1, 6, 0, "lumivane: mod selected 1x load acceleration (6 release frames)\n"},
        {2, 6, 1, "lumivane: mod selected 2x load acceleration (6 release frames)\n"},
        {4, 0, 1, "lumivane: mod selected 4x load acceleration (0 release frames)\n"},
    };
    for (const auto& c : chosen) {
        // Each row starts from the default turbo state, so what is checked below comes from this
        // row's request alone.
        fast_loading_session_reset();
        ASSERT_EQ(psx_mod_set_load_acceleration(c.multiplier, c.release_frames), 1) << c.multiplier;
        // The setter stores the request in g_mod_host; this call carries it into the g_turbo_
        // globals and prints the line. Row {2, 6} therefore ends with loads enabled, multiplier 2,
        // 6 release frames and the audio sink on.
        EXPECT_EQ(out_of([] { mod_hooks_apply_load_acceleration(); }), c.line);
        EXPECT_EQ(g_turbo_loads_enabled, 1) << c.multiplier;
        EXPECT_EQ(g_turbo_load_wall_multiplier, int32_t(c.multiplier));
        EXPECT_EQ(g_turbo_load_release_frames, int32_t(c.release_frames));
        EXPECT_EQ(g_turbo_audio_sink_enabled, c.sink) << c.multiplier;
    }
    fast_loading_session_reset();

    // Divisor 0 selects the instant mode, which needs a budget of at least 1, so 0 with 0 asks for
    // nothing usable.
    EXPECT_EQ(psx_mod_set_disc_speed(0, 0), 0);
    EXPECT_EQ(psx_mod_set_disc_speed(1025, 1), 0);
    // With a divisor above 0 the second argument is neither checked nor stored: 999 would be far
    // over the budget limit, yet the call succeeds and disc_instant_rate stays at -1.
    EXPECT_EQ(psx_mod_set_disc_speed(4, 999), 1);
    EXPECT_EQ(g_mod_host.disc_speed_divisor, 4);
    EXPECT_EQ(g_mod_host.disc_instant_rate, -1);
    EXPECT_EQ(psx_mod_set_disc_speed(0, 16), 1);
    EXPECT_EQ(g_mod_host.disc_instant_rate, 16);
}

TEST_F(ModHooks, PlayerZeroOnlyAndScanlines)
{
    EXPECT_EQ(psx_mod_set_host_rumble(1, 1, 10), 0);
    EXPECT_EQ(g_mod_host.rumble.active, 0);
    // An oversized level is clamped rather than refused, so 1000 is stored as 255.
    EXPECT_EQ(psx_mod_set_host_rumble(0, 1, 1000), 1);
    EXPECT_EQ(g_mod_host.rumble.large_level, 255);
    EXPECT_EQ(psx_mod_set_controller_mode_override(1, 1), 0);
    EXPECT_EQ(psx_mod_set_controller_mode_override(0, 3), 0);
    EXPECT_EQ(psx_mod_set_controller_mode_override(0, 2), 1);
    // The argument is a shortcut number from 0 to 3, while the stored value is a set of flags:
    // number 2 turns on FAST_FORWARD.
    EXPECT_EQ(psx_mod_allow_direct_shortcut(4), 0);
    EXPECT_EQ(psx_mod_allow_direct_shortcut(2), 1);
    EXPECT_EQ(g_mod_host.direct_shortcut_allowed, direct_shortcut::FAST_FORWARD);

    psx_video_set_scanlines(1, 0.25f);
    // 1.5 is outside 0 to 1, so the strength keeps its 0.25 while scanlines stay on.
    psx_video_set_scanlines(1, 1.5f);
    float strength = 0;
    EXPECT_EQ(psx_video_get_scanlines(&strength), 1);
    EXPECT_FLOAT_EQ(strength, 0.25f);
    EXPECT_EQ(psx_mod_set_bezel_artwork(""), 0);
    EXPECT_EQ(psx_mod_set_auto_skip_fmv(2), 0);
    // "unavailable" has 11 characters, so with its terminator it fills these 12 bytes exactly.
    char buf[12];
    EXPECT_EQ(psx_debug_toggle_key(1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "unavailable");
}

// The ranges each hook accepts, at their edges: an accepted value is stored, a
// refused one leaves what was there and says why.
TEST_F(ModHooks, EachHookAcceptsItsRangeToTheEdge)
{
    // The filter also reaches the renderer, so its value is kept here and put back once the range
    // has been tried.
    const int32_t filter = gr_texture_filter();
    // 2 comes first so that the step to 0 is a visible change; the renderer is compared only as
    // filtering or not.
    for (unsigned f : {2u, 0u}) {
        psx_mod_set_texture_filter(f);
        EXPECT_EQ(g_mod_host.texfilter, int32_t(f));
        EXPECT_EQ(gr_texture_filter() != 0, f != 0) << "the renderer filters";
    }
    // 3 is one past the range, so the request and the renderer both keep the 0 from the loop's
    // last pass.
    psx_mod_set_texture_filter(3);
    EXPECT_EQ(g_mod_host.texfilter, 0);
    EXPECT_EQ(gr_texture_filter(), 0);
    gr_set_texture_filter(filter);

    EXPECT_EQ(psx_mod_allow_direct_shortcut(0), 1);
    // Allowing a second shortcut adds its flag to the set; it does not replace the one already
    // there.
    EXPECT_EQ(psx_mod_allow_direct_shortcut(3), 1);
    EXPECT_EQ(g_mod_host.direct_shortcut_allowed, direct_shortcut::REWIND | direct_shortcut::FAST_FORWARD_TOGGLE);

    // This setting lives in the widescreen configuration, not in g_mod_host, so the test restores
    // it itself.
    const int32_t hud = ws::cfg.auto_ui_proportional;
    EXPECT_EQ(psx_mod_set_widescreen_hud_size(1), 1);
    EXPECT_EQ(ws::cfg.auto_ui_proportional, 1) << "HUD transforms sized proportionally";
    EXPECT_EQ(psx_mod_set_widescreen_hud_size(0), 1);
    EXPECT_EQ(ws::cfg.auto_ui_proportional, 0);
    EXPECT_EQ(psx_mod_set_widescreen_hud_size(2), 0);
    EXPECT_EQ(ws::cfg.auto_ui_proportional, 0);
    ws::cfg.auto_ui_proportional = hud;

    // Fixed aspects: 1 to 99 each way and at least 4:3.
    for (auto [n, d, ok] : {std::tuple{99u, 74u, 1}, {99u, 75u, 0}, {99u, 1u, 1}, {1u, 0u, 0}, {4u, 3u, 1},
                            {3u, 3u, 0}, {2u, 1u, 1}, {1u, 1u, 0}}) {
        // 7:5 is planted before each case so that a refused call can be seen to write nothing. The
        // 4:3 edge is tested closely: for 99:74, 99 * 3 = 297 is at least 74 * 4 = 296 and passes,
        // while for 99:75 the 297 falls short of 300.
        g_video_aspect_num = 7, g_video_aspect_den = 5;
        out_of([&] { EXPECT_EQ(psx_mod_set_fixed_display_aspect(n, d), ok) << n << ":" << d; });
        EXPECT_EQ(g_video_aspect_num, ok ? int32_t(n) : 7) << n << ":" << d;
        EXPECT_EQ(g_video_aspect_den, ok ? int32_t(d) : 5) << n << ":" << d;
    }
    // The last pair, 1:1, was refused, so the mark left by the accepted ones survives a refusal.
    EXPECT_TRUE(g_mod_host.aspect_chosen);
    for (auto [n, d, ok] : {std::tuple{99u, 74u, 1}, {4u, 0u, 0}, {99u, 75u, 0}, {4u, 3u, 1}}) {
        // The same trick for the adaptive view: off, with the impossible limit 1:2. An accepted
        // call must change all three values, a refused one none of them.
        g_ws_adaptive_view = false;
        g_ws_adaptive_max_num = 1, g_ws_adaptive_max_den = 2;
        out_of([&] { EXPECT_EQ(psx_mod_set_adaptive_display_aspect(n, d), ok) << n << ":" << d; });
        EXPECT_EQ(g_ws_adaptive_view, bool(ok));
        EXPECT_EQ(g_ws_adaptive_max_num, ok ? int32_t(n) : 1);
        EXPECT_EQ(g_ws_adaptive_max_den, ok ? int32_t(d) : 2);
    }
    // The loop ended on an accepted adaptive 4:3, so the view is on when this call is made and the
    // check below sees it go off.
    EXPECT_EQ(out_of([] { psx_mod_set_fixed_display_aspect(4, 3); }), "lumivane: mod selected fixed display aspect 4:3\n");
    EXPECT_FALSE(g_ws_adaptive_view) << "a fixed aspect ends the adaptive view";

    EXPECT_EQ(psx_mod_set_load_acceleration(1024, 0), 1);
    EXPECT_EQ(g_mod_host.load_wall_multiplier, 1024);
    EXPECT_EQ(g_mod_host.load_release_frames, 0);
    // 3 is a valid multiplier, but it is not stored when the release frames are refused: the pair
    // 1024 and 0 stays whole.
    EXPECT_EQ(out_of([] { EXPECT_EQ(psx_mod_set_load_acceleration(3, 61), 0); }),
              "lumivane: mod rejected load acceleration (multiplier 3, release frames 61)\n");
    EXPECT_EQ(g_mod_host.load_wall_multiplier, 1024);
    EXPECT_EQ(g_mod_host.load_release_frames, 0);

    // A budget of 0 is no obstacle here, because the divisor is above 0 and the budget goes
    // unused.
    EXPECT_EQ(psx_mod_set_disc_speed(1024, 0), 1);
    EXPECT_EQ(g_mod_host.disc_speed_divisor, 1024);
    for (auto [budget, ok] : {std::pair{1u, 1}, {256u, 1}, {257u, 0}, {0u, 0}}) {
        // 5 is a marker: a refused budget must leave it, an accepted one must replace it.
        g_mod_host.disc_instant_rate = 5;
        const std::string out = out_of([&] { EXPECT_EQ(psx_mod_set_disc_speed(0, budget), ok) << budget; });
        EXPECT_EQ(g_mod_host.disc_instant_rate, ok ? int32_t(budget) : 5);
        EXPECT_EQ(out, ok ? "" : "lumivane: mod rejected disc speed (divisor 0, instant budget " + std::to_string(budget) + ")\n");
    }
    // The accepted instant budgets replaced the divisor 1024 with 0, so the two modes do not stay
    // set side by side.
    EXPECT_EQ(g_mod_host.disc_speed_divisor, 0);

    EXPECT_EQ(psx_mod_set_controller_mode_override(0, 1), 1);
    EXPECT_EQ(g_mod_host.controller_mode_override, 1);
    // Mode 0 and mode 3 lie just outside the accepted 1 and 2, and the last case has a valid mode
    // but the wrong player.
    for (auto [player, mode] : {std::pair{0, 0u}, {0, 3u}, {1, 1u}}) {
        EXPECT_EQ(out_of([&] { EXPECT_EQ(psx_mod_set_controller_mode_override(player, mode), 0); }),
                  "lumivane: mod rejected controller-mode override (player " + std::to_string(player) + ", mode " +
                      std::to_string(mode) + ")\n");
        EXPECT_EQ(g_mod_host.controller_mode_override, 1);
    }
}

// A policy to register: it ignores its argument, and the tests look at its address to see whether
// it was stored.
int pick_analog(void*) { return 1; }

TEST_F(ModHooks, ControllerPolicyRumbleAndBlocks)
{
    // One fault per row: the wrong player, no function, then a mode just below and just above the
    // range 1 to 2.
    for (auto [player, fn, mode] : {std::tuple{1, &pick_analog, 1u}, {0, (ModControllerPolicyFn) nullptr, 1u},
                                    {0, &pick_analog, 0u}, {0, &pick_analog, 3u}}) {
        EXPECT_EQ(out_of([&] { EXPECT_EQ(psx_mod_set_controller_presentation_policy(player, fn, mode, 1), 0); }),
                  "lumivane: mod rejected controller-presentation policy (player " + std::to_string(player) +
                      ", initial mode " + std::to_string(mode) + ")\n");
        EXPECT_EQ(g_mod_host.controller_policy.policy, nullptr);
    }
    for (unsigned mode : {1u, 2u}) {
        // Any nonzero last argument counts as yes: 7 is stored as 1.
        EXPECT_EQ(psx_mod_set_controller_presentation_policy(0, pick_analog, mode, 7), 1);
        EXPECT_EQ(g_mod_host.controller_policy.policy, &pick_analog);
        EXPECT_EQ(g_mod_host.controller_policy.current_mode, int32_t(mode));
        EXPECT_EQ(g_mod_host.controller_policy.configuration_capable, 1);
    }
    psx_mod_set_controller_presentation_policy(0, pick_analog, 1, 0);
    EXPECT_EQ(g_mod_host.controller_policy.configuration_capable, 0);

    const uint32_t vblank = g_rumble_vblank;
    // An unusual count, so that the stamp below can only match if the rumble request copied the
    // current VBlank count.
    g_rumble_vblank = 4321;
    // The small motor is on or off, so 9 is kept as 1; 255 is the highest level stored without
    // clamping.
    EXPECT_EQ(psx_mod_set_host_rumble(0, 9, 255), 1);
    EXPECT_EQ(g_mod_host.rumble.small_on, 1);
    EXPECT_EQ(g_mod_host.rumble.large_level, 255);
    EXPECT_EQ(g_mod_host.rumble.active, 1);
    EXPECT_EQ(g_mod_host.rumble.stamp, 4321u);
    // 256 is the first level to be clamped. It gives the same 255 as the call before, so the 17
    // that follows shows that the level is really rewritten.
    EXPECT_EQ(psx_mod_set_host_rumble(0, 0, 256), 1);
    EXPECT_EQ(g_mod_host.rumble.small_on, 0);
    EXPECT_EQ(g_mod_host.rumble.large_level, 255);
    EXPECT_EQ(psx_mod_set_host_rumble(0, 1, 17), 1);
    EXPECT_EQ(g_mod_host.rumble.large_level, 17);
    // Players below 0 are refused as well as those above, and the level 17 stays.
    EXPECT_EQ(psx_mod_set_host_rumble(-1, 0, 3), 0);
    EXPECT_EQ(g_mod_host.rumble.large_level, 17);
    g_rumble_vblank = vblank;

    // The hook returns the state it set, reduced to 0 or 1, so 5 comes back as 1, and 0 comes back
    // as 0 further down.
    EXPECT_EQ(psx_mod_set_rewind_blocked(5), 1);
    EXPECT_EQ(psx_rewind_title_blocked(), 1);
    psx_mod_set_savestate_blocked(9);
    EXPECT_EQ(savestate_title_blocked(), 1);
    mod_hooks_session_reset();
    EXPECT_EQ(psx_rewind_title_blocked(), 0) << "a new session unblocks";
    EXPECT_EQ(savestate_title_blocked(), 0);
    EXPECT_EQ(g_mod_host.controller_policy.policy, nullptr);
    EXPECT_EQ(g_mod_host.rumble.active, 0);
    psx_mod_set_savestate_blocked(1);
    psx_mod_set_savestate_blocked(0);
    EXPECT_EQ(savestate_title_blocked(), 0);
    psx_mod_set_rewind_blocked(1);
    EXPECT_EQ(psx_mod_set_rewind_blocked(0), 0);
    EXPECT_EQ(psx_rewind_title_blocked(), 0);
}

// Frame interpolation, its blend and source, movie skipping and the bezel:
// the values kept, the lines printed, the refusals.
TEST_F(ModHooks, PresentationRequestsAndTheirLines)
{
    for (unsigned fps : {59u, 1001u})
        EXPECT_EQ(out_of([&] { EXPECT_EQ(psx_mod_set_frame_interpolation(fps), 0); }),
                  "lumivane: mod rejected invalid interpolated frame rate " + std::to_string(fps) + " FPS\n");
    // A refused rate must not leave half a request behind: interpolation stays off, and -1 means
    // that neither a renderer nor a vsync setting has been asked for.
    EXPECT_EQ(g_mod_host.frame_interpolation, 0);
    EXPECT_EQ(g_mod_host.renderer_request, -1);
    EXPECT_EQ(g_mod_host.vsync_override, -1);
    for (unsigned fps : {60u, 1000u}) {
        EXPECT_EQ(out_of([&] { EXPECT_EQ(psx_mod_set_frame_interpolation(fps), 1); }),
                  "lumivane: mod selected presentation-only temporal blending at " + std::to_string(fps) +
                      " presents/s; guest timing remains stock (no motion vectors)\n");
        EXPECT_EQ(g_mod_host.frame_interpolation_fps, int32_t(fps));
    }
    EXPECT_EQ(g_mod_host.frame_interpolation, 1);
    // Turning interpolation on brings two more requests with it, a renderer and vsync off,
    // whichever rate was chosen.
    EXPECT_EQ(g_mod_host.renderer_request, 1);
    EXPECT_EQ(g_mod_host.vsync_override, 0);
    // Rate 0 does not switch interpolation off; it ties the presents to the display refresh.
    EXPECT_EQ(out_of([] { psx_mod_set_frame_interpolation(0); }),
              "lumivane: mod selected display-refresh presentation-only temporal blending; guest timing remains "
              "stock (no motion vectors)\n");
    EXPECT_EQ(g_mod_host.frame_interpolation_fps, 0);

    // Indexed by the blend number passed to the hook, so the order of the texts matters.
    const char* blends[] = {"linear crossfade", "motion-adaptive clarity", "hold (render passes supply in-between frames)"};
    // 0 is the value after a reset, so it comes last, where storing it is a change that can be
    // seen.
    for (unsigned b : {1u, 2u, 0u}) {
        EXPECT_EQ(out_of([&] { EXPECT_EQ(psx_mod_set_frame_interpolation_blend(b), 1); }),
                  std::string("lumivane: frame-interpolation blend = ") + blends[b] + "\n");
        EXPECT_EQ(g_frame_interpolation_blend, int(b));
    }
    // Leaves a blend other than the default, so that the refusal of 3 can be told apart from a
    // fall back to 0.
    psx_mod_set_frame_interpolation_blend(1);
    EXPECT_EQ(out_of([] { EXPECT_EQ(psx_mod_set_frame_interpolation_blend(3), 0); }),
              "lumivane: mod rejected invalid frame-interpolation blend 3\n");
    EXPECT_EQ(g_frame_interpolation_blend, 1);
    EXPECT_EQ(out_of([] { EXPECT_EQ(psx_mod_set_frame_interpolation_source(1), 1); }),
              "lumivane: frame-interpolation source = guest frame flips\n");
    EXPECT_EQ(out_of([] { EXPECT_EQ(psx_mod_set_frame_interpolation_source(2), 0); }),
              "lumivane: mod rejected invalid frame-interpolation source 2\n");
    EXPECT_EQ(g_mod_host.frame_interpolation_source, 1);
    EXPECT_EQ(out_of([] { EXPECT_EQ(psx_mod_set_frame_interpolation_source(0), 1); }),
              "lumivane: frame-interpolation source = every guest VBlank\n");
    EXPECT_EQ(g_mod_host.frame_interpolation_source, 0);

    EXPECT_EQ(out_of([] { EXPECT_EQ(psx_mod_set_auto_skip_fmv(1), 1); }),
              "lumivane: mod enabled automatic FMV skipping\n");
    EXPECT_EQ(g_mod_host.auto_skip_fmv, 1);
    // The argument is signed, so the values on both sides of 0 and 1 are tried; the 1 stored above
    // must survive them.
    for (int v : {-1, 2})
        EXPECT_EQ(out_of([&] { EXPECT_EQ(psx_mod_set_auto_skip_fmv(v), 0); }),
                  "lumivane: mod rejected invalid auto-skip-FMV value " + std::to_string(v) + "\n");
    EXPECT_EQ(g_mod_host.auto_skip_fmv, 1);
    EXPECT_EQ(out_of([] { EXPECT_EQ(psx_mod_set_auto_skip_fmv(0), 1); }),
              "lumivane: mod disabled automatic FMV skipping\n");
    EXPECT_EQ(g_mod_host.auto_skip_fmv, 0);

    // Interpolation above asked for a renderer. Without this reset the check that a refused bezel
    // path asks for none would see that older request.
    mod_hooks_session_reset();
    for (const char* path : {static_cast<const char*>(nullptr), ""})
        EXPECT_EQ(out_of([&] { EXPECT_EQ(psx_mod_set_bezel_artwork(path), 0); }),
                  "lumivane: mod rejected empty bezel artwork path\n");
    EXPECT_EQ(g_mod_host.renderer_request, -1);
    EXPECT_EQ(out_of([] { EXPECT_EQ(psx_mod_set_bezel_artwork("art/bezel.png"), 1); }),
              "lumivane: mod selected bezel artwork art/bezel.png\n");
    EXPECT_EQ(g_mod_host.bezel_path, "art/bezel.png");
    // An accepted bezel asks for the same renderer as frame interpolation does.
    EXPECT_EQ(g_mod_host.renderer_request, 1);
}

TEST_F(ModHooks, NativeVblankRateRangeAndRefusalKeepsThePeriod)
{
    const double period = g_frame_period_ms, guest = g_guest_frame_period_ms;
    // A known start, so that the check after the refusal does not depend on an earlier test.
    g_mod_native_vblank_rate = 0;
    EXPECT_EQ(out_of([] { EXPECT_EQ(psx_mod_set_native_vblank_rate(1001), 0); }),
              "lumivane: mod rejected invalid native VBlank rate 1001 FPS\n");
    EXPECT_EQ(g_mod_native_vblank_rate, 0);
    EXPECT_DOUBLE_EQ(g_frame_period_ms, period);
    EXPECT_EQ(out_of([] { EXPECT_EQ(psx_mod_set_native_vblank_rate(60), 1); }),
              "lumivane: mod selected native guest VBlank pacing at 60 FPS (16.6667 ms/frame)\n");
    // Despite its name this holds a flag, not the rate: it is 1 after 60 FPS was chosen.
    EXPECT_EQ(g_mod_native_vblank_rate, 1);
    EXPECT_DOUBLE_EQ(g_guest_frame_period_ms, 1000.0 / 60);
    EXPECT_DOUBLE_EQ(g_frame_period_ms, 1000.0 / 60);
    EXPECT_EQ(g_mod_host.vsync_override, -1) << "60 keeps vsync";
    psx_mod_set_native_vblank_rate(0);
    // Uncapped is expressed as a guest period of 0 ms.
    EXPECT_EQ(g_guest_frame_period_ms, 0.0);
    EXPECT_EQ(g_mod_host.vsync_override, 0) << "uncapped turns vsync off";
    g_frame_period_ms = period;
    g_guest_frame_period_ms = guest;
    g_mod_native_vblank_rate = 0;
}

// A new session puts back what the hooks changed; load acceleration left unchosen changes nothing.
TEST_F(ModHooks, ANewSessionPutsTheHookStateBack)
{
    // 21:10 differs from the 16:9 that a reset restores; the calls that follow also move their
    // settings off the defaults, so that each check after the reset can fail.
    psx_mod_set_adaptive_display_aspect(21, 10);
    psx_mod_set_frame_interpolation_blend(2);
    psx_host_enh_request_crt(1, 1, 50);
    out_of([] { psx_mod_set_internal_resolution(960); });
    psx_mod_allow_direct_shortcut(1);
    psx_smooth_60fps_set(1);
    out_of([] { psx_mod_set_load_acceleration(4, 3); });
    mod_hooks_session_reset();
    EXPECT_FALSE(g_ws_adaptive_view);
    EXPECT_EQ(g_ws_adaptive_max_num, 16);
    EXPECT_EQ(g_ws_adaptive_max_den, 9);
    EXPECT_EQ(g_frame_interpolation_blend, 0);
    EXPECT_EQ(g_mod_host.direct_shortcut_allowed, 0u);
    EXPECT_FALSE(g_mod_host.smooth_60fps);
    // -1 stands for no choice made. It has to differ from 0, which is a real choice, uncapped.
    EXPECT_EQ(g_mod_host.load_wall_multiplier, -1);
    HostEnhancementRequests requests{};
    psx_host_enh_requests(&requests);
    EXPECT_EQ(requests.screen.requested, 0) << "the look requests are dropped";
    EXPECT_EQ(psx_mod_internal_resolution_request(), 0);

    fast_loading_session_reset();
    // With the multiplier at -1 this prints nothing and leaves the turbo state as the reset above
    // set it: off, with 6 release frames.
    EXPECT_EQ(out_of([] { mod_hooks_apply_load_acceleration(); }), "");
    EXPECT_EQ(g_turbo_loads_enabled, 0);
    EXPECT_EQ(g_turbo_load_release_frames, 6);

    // Any nonzero value turns it on, and the return value is the new state as 0 or 1.
    EXPECT_EQ(psx_smooth_60fps_set(7), 1);
    EXPECT_TRUE(g_mod_host.smooth_60fps);
    EXPECT_EQ(psx_smooth_60fps_set(0), 0);
    // Written directly by the test, so the value found here is put back afterwards.
    const bool ff = s_presentation_fast_forward;
    s_presentation_fast_forward = true;
    EXPECT_EQ(psx_presentation_fast_forward(), 1);
    s_presentation_fast_forward = false;
    EXPECT_EQ(psx_presentation_fast_forward(), 0);
    s_presentation_fast_forward = ff;

    // The text already in the buffer shows whether a call wrote anything: sizes 0 and -1 must
    // leave "xyz", while size 1 has room for the terminator and empties it.
    char buf[64] = "xyz";
    EXPECT_EQ(psx_debug_toggle_key(0, buf, 0), 0);
    EXPECT_STREQ(buf, "xyz") << "no room, nothing written";
    EXPECT_EQ(psx_debug_toggle_key(0, buf, -1), 0);
    EXPECT_STREQ(buf, "xyz") << "a negative size, nothing written";
    EXPECT_EQ(psx_debug_toggle_key(0, buf, 1), 0);
    EXPECT_STREQ(buf, "") << "room for the terminator only";
    // A missing buffer is tolerated even when the size claims there is room.
    EXPECT_EQ(psx_debug_toggle_key(0, nullptr, 4), 0);

    float strength = 0;
    // 1.0 and 0.0 are the two ends of the strength range, and both are kept as given.
    psx_video_set_scanlines(1, 1.0f);
    EXPECT_TRUE(g_mod_host.scanlines);
    psx_video_get_scanlines(&strength);
    EXPECT_FLOAT_EQ(strength, 1.0f);
    psx_video_set_scanlines(1, 0.0f);
    psx_video_get_scanlines(&strength);
    EXPECT_FLOAT_EQ(strength, 0.0f);
    // The two arguments are judged apart: scanlines do go off, while the strength -0.5 is dropped
    // and the 0.0 before it stays.
    EXPECT_EQ(psx_video_set_scanlines(0, -0.5f), 0);
    EXPECT_FALSE(g_mod_host.scanlines);
    EXPECT_EQ(psx_video_get_scanlines(&strength), 0);
    EXPECT_FLOAT_EQ(strength, 0.0f) << "a strength below 0 is not kept";
    EXPECT_FLOAT_EQ(g_mod_host.scanline_strength, 0.0f);
    mod_hooks_session_reset();
    psx_video_set_scanlines(0, 0.5f);
}

// The built-in fast-loading plugin reaches the host's load acceleration through
// the hooks a new session hands it.
TEST_F(ModHooks, ANewSessionHandsTheBuiltInPluginsTheHostHooks)
{
    // Starts from an empty registry, so the plugin looked up below is the one registered on the
    // next line.
    LumivaneV4::mod_clear_plugins_for_tests();
    psx_register_builtin_speed_plugins();
    const auto activate = LumivaneV4::registered_plugins()["psx.fast-loading"].activation;
    ASSERT_NE(activate, nullptr);
    // Takes the host hooks away first, so that only the session reset can have supplied them when
    // the plugin is activated.
    mod_builtin_set_host_hooks(nullptr);
    mod_hooks_session_reset();
    activate();
    EXPECT_EQ(g_mod_host.load_wall_multiplier, 4) << "the plugin's default 4x";
    EXPECT_EQ(g_mod_host.load_release_frames, 0);
    LumivaneV4::mod_clear_plugins_for_tests();
}

int s_hook_runs = 0;
void count_hook() { ++s_hook_runs; }

TEST_F(ModHooks, FrameHooksRunInOrderAndTwiceWhenRegisteredTwice)
{
    // Each run adds two more entries to a list that is not emptied, so a second run in the same
    // process expects 4 calls, not 2.
    static int registered = 0;  // the list lives for the whole process, over repeated runs too
    mod_register_frame_hook(count_hook);
    mod_register_frame_hook(count_hook);
    registered += 2;
    // A null hook must not enter the list, where running it would crash; it is left out of the
    // expected count.
    mod_register_frame_hook(nullptr);
    s_hook_runs = 0;
    mod_run_frame_hooks();
    EXPECT_EQ(s_hook_runs, registered);
    mod_hooks_session_reset();
    s_hook_runs = 0;
    mod_run_frame_hooks();
    EXPECT_EQ(s_hook_runs, registered) << "frame hooks survive a new session";
}

int s_late_runs = 0;
void late_hook() { ++s_late_runs; }
bool s_registers = false;
// Adds late_hook from inside a running pass, the case the next test is about. It disarms itself,
// so each arming adds one entry however many frames follow.
void registering_hook()
{
    if (s_registers) mod_register_frame_hook(late_hook);
    s_registers = false;
}

TEST_F(ModHooks, AHookRegisteredWhileTheListRunsRunsFromTheNextFrame)
{
    static bool added = false;  // the list lives for the whole process
    // The list outlasts the test, so the guard keeps a repeated run from adding registering_hook
    // again.
    if (!added) mod_register_frame_hook(registering_hook), added = true;
    s_registers = true;
    s_late_runs = 0;
    // This pass reaches registering_hook, which adds late_hook to the list being walked. The new
    // entry must wait for the next pass, so the count is still 0 here.
    mod_run_frame_hooks();
    EXPECT_EQ(s_late_runs, 0);
    mod_run_frame_hooks();
    EXPECT_GE(s_late_runs, 1);
}

TEST_F(ModHooks, ANewSessionForgetsTheLastSessionsPostEffectValues)
{
    psx_host_set_post_uniform("u_tint", 1, 0, 1, 1);
    char debug[4096];
    // Checks that the value did arrive before the reset, since otherwise the empty list at the end
    // would prove nothing.
    ASSERT_GT(gl_renderer_post_shader_debug(debug, sizeof debug), 0);
    ASSERT_NE(std::string(debug).find("\"u_tint\":[1,0,1,1]"), std::string::npos) << debug;
    mod_hooks_session_reset();
    ASSERT_GT(gl_renderer_post_shader_debug(debug, sizeof debug), 0);
    EXPECT_NE(std::string(debug).find("\"uniforms\":{}"), std::string::npos) << debug;
}

}  // namespace

namespace {

// Needs no fixture, as it only turns text into a number.
TEST(RenderPassRate, TheOptionTextGivesTheRate)
{
    struct Case {
        const char* text;
        unsigned rate;
    };
    // Only a text made wholly of digits gives a rate; signs, spaces and trailing letters give 0.
    // 4294967295 is the largest 32-bit value. 4294967296 would wrap to 0 in any case, so
    // 99999999999, which would wrap to 1215752191, is the case that shows overflow is caught. "/"
    // is the character just before "0" in ASCII.
    for (const Case& c : {Case{"display", 0}, Case{"120", 120}, Case{"7", 7}, Case{"4294967295", 4294967295u},
                          Case{"4294967296", 0}, Case{"/", 0}, Case{" ", 0}, Case{"90", 90}, Case{"0", 0}, Case{"", 0}, Case{"12x", 0},
                          Case{"-60", 0}, Case{" 90", 0}, Case{"Display", 0}, Case{"99999999999", 0}})
        EXPECT_EQ(render_pass_rate_from_option(c.text), c.rate) << c.text;
    EXPECT_EQ(render_pass_rate_from_option(nullptr), 0u);
}

// A committed package whose option names the present rate: activating passes
// at that rate sets flips as the source, hold as the blend and the rate.
TEST_F(ModHooks, RenderPassRateComesFromTheModOption)
{
    TempTree tree;
    // Static, so the 512 KiB image stays valid after the test returns.
    static std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_EQ(machine_memory_init(bios.data(), bios.size()), 1);
    LumivaneV4::mod_clear_plugins_for_tests();
    modtest::no_disc_digests();
    std::string choices;
    // 30 is offered as a proper choice, so that its refusal later comes from the frame-rate hook.
    for (const char* v : {"display", "120", "30"})
        choices += std::string("[[option.choice]]\nvalue = \"") + v + "\"\nlabel = \"" + v + "\"\n";
    // Writes the package again with another default and loads it afresh. No other value is ever
    // picked, so the default is what the activation reads. An ASSERT that fails in here leaves
    // only the lambda, not the test.
    auto commit = [&](const std::string& rate) {
        tree.write("mods/installed/p/1.0.0/manifest.toml",
                   modtest::manifest(11, "",
                                     "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
                                     "[[option]]\nfeature = \"f\"\nid = \"rate\"\nlabel = \"R\"\ntype = \"choice\"\n"
                                     "default = \"" + rate + "\"\n" + choices,
                                     "p"));
        std::string error;
        ASSERT_TRUE(LumivaneV4::mod_runtime_initialize(tree.path("mods"), "SLUS_000.00", 0x80010000, {}, &error))
            << error;
        ASSERT_TRUE(LumivaneV4::mod_runtime_commit(tree.path("disc.iso"), &error, true)) << error;
    };
    commit("120");
    // The last argument, 1, picks guest frame flips as the source. The option text "120" is turned
    // into the rate 120.
    const std::string out = out_of([] { EXPECT_EQ(psx_mod_activate_render_pass_rate("p", "f", "rate", 1), 1); });
    EXPECT_NE(out.find("frame-interpolation source = guest frame flips"), std::string::npos) << out;
    EXPECT_NE(out.find("frame-interpolation blend = hold"), std::string::npos) << out;
    EXPECT_EQ(g_mod_host.frame_interpolation, 1);
    EXPECT_EQ(g_mod_host.frame_interpolation_fps, 120);
    EXPECT_EQ(g_mod_host.frame_interpolation_source, 1);

    // "display" is not a number, so it becomes rate 0, which the interpolation hook takes as the
    // display refresh.
    commit("display");
    out_of([] { EXPECT_EQ(psx_mod_activate_render_pass_rate("p", "f", "rate", 0), 1); });
    EXPECT_EQ(g_mod_host.frame_interpolation_fps, 0) << "follows the display refresh";
    // 30 is read correctly as a number but lies below the lowest accepted rate, 60, so the
    // activation passes the refusal on as 0.
    commit("30");
    const std::string refused = out_of([] { EXPECT_EQ(psx_mod_activate_render_pass_rate("p", "f", "rate", 0), 0); });
    EXPECT_NE(refused.find("lumivane: mod rejected invalid interpolated frame rate 30 FPS\n"), std::string::npos)
        << refused;
    // Clears what the earlier activations stored, so that the result below belongs to the call
    // without names.
    mod_hooks_session_reset();
    out_of([] { EXPECT_EQ(psx_mod_activate_render_pass_rate(nullptr, nullptr, nullptr, 1), 1); });
    EXPECT_EQ(g_mod_host.frame_interpolation_fps, 0) << "no option named: the display refresh";
    // The option is valid again, so the refusal that follows can only be due to the flip value 2;
    // the reset makes sure interpolation starts at 0.
    commit("120");
    mod_hooks_session_reset();
    out_of([] { EXPECT_EQ(psx_mod_activate_render_pass_rate("p", "f", "rate", 2), 0) << "flip is 0 or 1"; });
    EXPECT_EQ(g_mod_host.frame_interpolation, 0);
    // Starts the runtime again with empty paths, so that later tests do not find the package from
    // this temporary tree.
    LumivaneV4::mod_runtime_initialize({}, "", 0, {}, nullptr);
}

}  // namespace
