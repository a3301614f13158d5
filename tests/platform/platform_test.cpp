/*
 * Exercises the platform layer through SDL's software drivers and virtual gamepads, so it needs no
 * display or real pad. The video tests share a fixture that builds a window and renderer for each
 * test and takes them down in reverse. In the launcher tests launcher_input_poll does the work: it
 * lists pads, opens new ones and closes those gone, while the button and at-rest queries look a
 * pad up by its instance id. Open pads outlive a single call, so each launcher test first checks
 * that the list is empty and detaches its own pads before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <SDL.h>

#include "platform/launcher_pads.h"
#include "platform/platform.h"
#include "platform/platform_input.h"
#include "platform/platform_message.h"
#include "platform/platform_video.h"

namespace {

TEST(PlatformClock, PerformanceCounterIsMonotonicAtItsFrequency)
{
    EXPECT_GT(platform::performance_frequency(), 1000u);
    uint64_t a = platform::performance_counter();
    uint64_t b = platform::performance_counter();
    // Two reads may fall within one tick, so equal values pass.
    EXPECT_GE(b, a);
    uint64_t t0 = platform::ticks_ms();
    EXPECT_GE(platform::ticks_ms(), t0);
}

// Owns copies of the title and text, so the checks don't depend on the sink's pointers outliving
// the call.
struct CaughtBox {
    platform::MessageKind kind;
    std::string title, text;
};
// At namespace scope because the sink lambda captures nothing.
std::vector<CaughtBox> g_boxes;

TEST(PlatformMessage, InjectedSinkCatchesEveryBox)
{
    g_boxes.clear();
    platform::MessageSink prev = platform::set_message_sink(
        [](platform::MessageKind k, const char* t, const char* x) { g_boxes.push_back({k, t, x}); });
    platform::show_message(platform::MessageKind::Error, "Already running", "Another copy runs.");
    platform::show_message(platform::MessageKind::Warning, "Settings file ignored", "bad TOML");
    // Restored before the assertions, since a failing ASSERT leaves the test at once and would
    // leave this sink installed.
    platform::set_message_sink(prev);
    ASSERT_EQ(g_boxes.size(), 2u);
    EXPECT_EQ(g_boxes[0].kind, platform::MessageKind::Error);
    EXPECT_EQ(g_boxes[0].title, "Already running");
    EXPECT_EQ(g_boxes[1].text, "bad TOML");
}

// Off-screen SDL: a real window and 2D renderer without any display.
class PlatformVideo : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs, which is why both handles
    // start out null.
    void SetUp() override
    {
        // Set before video_init because SDL picks its driver when video starts.
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        std::string err;
        ASSERT_TRUE(platform::video_init(&err)) << err;
        window_ = platform::window_create("platform test", 64, 48, true, &err);
        ASSERT_NE(window_, nullptr) << err;
        renderer_ = platform::renderer_create(window_);
        ASSERT_NE(renderer_, nullptr) << platform::last_error();
    }
    void TearDown() override
    {
        platform::renderer_destroy(renderer_);
        platform::window_destroy(window_);
        platform::video_quit();
    }
    platform::Window* window_ = nullptr;
    platform::Renderer* renderer_ = nullptr;
};

TEST_F(PlatformVideo, TextureUploadScalesIntoTheLogicalAreaAndReadsBack)
{
    int w = 0, h = 0;
    ASSERT_TRUE(platform::renderer_output_size(renderer_, &w, &h));
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    ASSERT_TRUE(platform::renderer_set_logical_size(renderer_, 32, 24));
    platform::renderer_logical_size(renderer_, &w, &h);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 24);

    platform::Texture* t = platform::texture_create_argb(renderer_, 2, 1);
    ASSERT_NE(t, nullptr);
    // Mode 0 must not blend the two texels: the checks below want pure red at x 15 right beside
    // pure blue at x 16.
    ASSERT_TRUE(platform::texture_set_scale_mode(t, 0));
    const uint32_t px[2] = {0xFFFF0000u, 0xFF0000FFu};
    // The last argument is the row pitch in bytes: 2 pixels of 4 bytes each.
    ASSERT_TRUE(platform::texture_update(t, nullptr, px, 8));
    platform::renderer_clear(renderer_, 0xFF00FF00u);
    platform::Rect dst{0, 0, 16, 12};  // logical units: 32 x 24 output pixels
    ASSERT_TRUE(platform::renderer_copy(renderer_, t, nullptr, &dst));

    std::vector<uint8_t> rgb;
    ASSERT_TRUE(platform::renderer_read_rgb(renderer_, &rgb, &w, &h));
    ASSERT_EQ(w, 64);
    // Packs one pixel as 0xRRGGBB. Rows are 64 output pixels of 3 bytes, not logical ones, so
    // at(16, 0) starts at byte 48.
    auto at = [&](int x, int y) {
        const uint8_t* p = &rgb[(size_t(y) * 64 + size_t(x)) * 3];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    };
    // The logical area is scaled by two, so the copy fills x 0 to 31 and y 0 to 23, 16 pixels per
    // texel. Column 32 and row 24 are the first outside it and still show the green clear colour.
    EXPECT_EQ(at(0, 0), 0xFF0000u);
    EXPECT_EQ(at(15, 23), 0xFF0000u);
    EXPECT_EQ(at(16, 0), 0x0000FFu);
    EXPECT_EQ(at(31, 23), 0x0000FFu);
    EXPECT_EQ(at(32, 0), 0x00FF00u);
    EXPECT_EQ(at(0, 24), 0x00FF00u);
    // Presented only after the read-back, since SDL leaves the back buffer undefined once it has
    // been presented.
    EXPECT_TRUE(platform::renderer_present(renderer_));
    platform::texture_destroy(t);
}

TEST_F(PlatformVideo, DisplayQueriesAnswerForTheWindowsDisplay)
{
    int display = platform::window_display(window_);
    ASSERT_GE(display, 0);
    platform::DisplayMode m{};
    ASSERT_TRUE(platform::display_current_mode(display, &m));
    EXPECT_GT(m.width, 0);
    // Zero is allowed because SDL uses it for an unspecified refresh rate.
    EXPECT_GE(m.refresh_hz, 0);
    EXPECT_FALSE(platform::display_current_mode(99, &m));
    EXPECT_TRUE(platform::display_modes(99).empty());
    EXPECT_FALSE(platform::pump_events());
}

TEST_F(PlatformVideo, NullHandlesAreRefused)
{
    EXPECT_EQ(platform::renderer_create(nullptr), nullptr);
    EXPECT_EQ(platform::texture_create_argb(nullptr, 4, 4), nullptr);
    // The renderer is real here, so the null texture alone must cause the refusal.
    EXPECT_FALSE(platform::renderer_copy(renderer_, nullptr, nullptr, nullptr));
    EXPECT_FALSE(platform::renderer_set_vsync(nullptr, true));
    std::vector<uint8_t> rgb;
    EXPECT_FALSE(platform::renderer_read_rgb(nullptr, &rgb, nullptr, nullptr));
    platform::texture_destroy(nullptr);
    platform::renderer_destroy(nullptr);
    platform::window_destroy(nullptr);
}

// The launcher's gamepad list over SDL's own software gamepads.
TEST(LauncherPads, PollOpensListsAndClosesAndReadsButtonsAndSticks)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(platform::input_init(nullptr));
    LauncherPadInfo pads[8];
    EXPECT_EQ(launcher_input_poll(nullptr, 8, 0), 0);
    EXPECT_EQ(launcher_input_poll(pads, 0, 0), 0);
    // Stops the test if a real pad is plugged in, as the counts and positions below hold only for
    // virtual ones.
    ASSERT_EQ(launcher_input_poll(pads, 8, 0), 0) << "this test expects no real gamepad";

    const int32_t one = platform::virtual_gamepad_attach("Launcher Pad One");
    const int32_t two = platform::virtual_gamepad_attach("Launcher Pad Two");
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    // The capture surrounds the poll that first sees the pads, because the line about a pad is
    // logged when it is opened.
    testing::internal::CaptureStderr();
    ASSERT_EQ(launcher_input_poll(pads, 8, 1), 2);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pads[0].id, uint32_t(one));
    EXPECT_STREQ(pads[0].name, "Launcher Pad One");
    // An SDL GUID is 16 bytes, written as 32 hex digits.
    EXPECT_EQ(std::string(pads[0].guid).size(), 32u);
    EXPECT_STREQ(pads[1].name, "Launcher Pad Two");
    EXPECT_EQ(pads[0].gyro_valid, 0) << "no gyro on this pad";
    EXPECT_NE(log.find("[launcher] gamepad opened: id=" + std::to_string(one) + " name=\"Launcher Pad One\" guid=" +
                       pads[0].guid + " mapping=\""),
              std::string::npos)
        << log;

    platform::virtual_gamepad_set_button(two, kLauncherPadButtonStart, true);
    platform::virtual_gamepad_set_button(two, 0, true);
    // The mask has one bit per button index, so button 0 gives 1 and button 1, pressed on the
    // other pad below, gives 2.
    EXPECT_EQ(launcher_input_gamepad_button_mask(uint32_t(two)), (1u << kLauncherPadButtonStart) | 1u);
    EXPECT_EQ(launcher_input_gamepad_at_rest(uint32_t(two)), 0);
    EXPECT_EQ(launcher_input_gamepad_at_rest(uint32_t(one)), 1);
    platform::virtual_gamepad_set_button(one, 1, true);
    EXPECT_EQ(launcher_input_gamepad_button_mask(uint32_t(one)), 2u) << "each pad keeps its own slot";
    // Released so that pad one is at rest again before its axes are tested.
    platform::virtual_gamepad_set_button(one, 1, false);

    // No room asked for closes nothing; more room than eight fills eight at most.
    EXPECT_EQ(launcher_input_poll(pads, 0, 0), 0);
    EXPECT_EQ(launcher_input_gamepad_at_rest(uint32_t(two)), 0) << "still open";
    LauncherPadInfo room[9];
    // A marker in the ninth record, to show that the poll leaves it untouched.
    room[8].id = 77;
    EXPECT_EQ(launcher_input_poll(room, 9, 0), 2);
    EXPECT_EQ(room[8].id, 77u);
    // Room for one record: the second pad is listed no more and its slot closes.
    EXPECT_EQ(launcher_input_poll(pads, 1, 0), 1);
    EXPECT_EQ(pads[0].id, uint32_t(one));
    // Its buttons are still held down, so a zero mask can only mean that the pad is no longer
    // open.
    EXPECT_EQ(launcher_input_gamepad_button_mask(uint32_t(two)), 0u);
    EXPECT_EQ(launcher_input_gamepad_at_rest(uint32_t(two)), 1) << "a pad not open counts as at rest";

    // The stick's dead band ends at 7999 either way.
    for (int axis : {0, 3}) {
        for (const auto& [value, rest] : {std::pair{7999, 1}, {-7999, 1}, {8000, 0}, {-8000, 0}}) {
            platform::virtual_gamepad_set_axis(one, axis, int16_t(value));
            EXPECT_EQ(launcher_input_gamepad_at_rest(uint32_t(one)), rest) << axis << " " << value;
        }
        platform::virtual_gamepad_set_axis(one, axis, 0);
    }
    // Every stick and trigger counts, each on its own (a trigger's raw axis rests at its minimum).
    for (int axis = 0; axis < 6; ++axis) {
        // Axes 4 and 5 are the triggers. SDL maps their raw range of -32768 to 32767 onto 0 to
        // 32767, so a raw 0 would read as half pulled and 12000 as about 22384.
        const int released = axis < 4 ? 0 : -32768;
        for (const auto& [value, rest] : {std::pair{released, 1}, {12000, 0}, {released, 1}, {30000, 0}}) {
            platform::virtual_gamepad_set_axis(one, axis, int16_t(value));
            EXPECT_EQ(launcher_input_gamepad_at_rest(uint32_t(one)), rest) << axis << " " << value;
        }
        // The last value tried was 30000; left there, it would keep the pad from resting while the
        // next axis is tested.
        platform::virtual_gamepad_set_axis(one, axis, int16_t(released));
    }
    // Tests the rule directly, without a pad: one axis at 8000 is enough to break rest, whichever
    // of the six it is.
    for (int i = 0; i < 6; ++i) {
        int axes[6] = {};
        axes[i] = 8000;
        EXPECT_FALSE(launcher_pad_axes_at_rest(axes)) << i;
        axes[i] = -7999;
        EXPECT_TRUE(launcher_pad_axes_at_rest(axes)) << i;
    }

    platform::virtual_gamepad_detach(one);
    platform::virtual_gamepad_detach(two);
    EXPECT_EQ(launcher_input_poll(pads, 8, 0), 0);
    EXPECT_EQ(launcher_input_gamepad_button_mask(uint32_t(one)), 0u);
    launcher_input_shutdown();
}

// Eight slots, freed when their pad goes: a pad that arrives while all eight are
// held is listed at once but opened only at the poll after the old ones closed.
TEST(LauncherPads, SlotsAreFreedForNewPadsAndANinthWaitsForOne)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(platform::input_init(nullptr));
    LauncherPadInfo pads[8];
    ASSERT_EQ(launcher_input_poll(pads, 8, 0), 0) << "this test expects no real gamepad";
    // Button 0 is held on each pad so that an open one reads as mask 1 and an unopened one as 0.
    // The ASSERT returns from this lambda only, not from the test.
    auto attach_eight = [](const char* prefix, int32_t (&ids)[8]) {
        for (int i = 0; i < 8; ++i) {
            ids[i] = platform::virtual_gamepad_attach((prefix + std::to_string(i)).c_str());
            ASSERT_GE(ids[i], 0);
            platform::virtual_gamepad_set_button(ids[i], 0, true);
        }
    };
    auto opened = [](int32_t id) { return launcher_input_gamepad_button_mask(uint32_t(id)) == 1u; };

    int32_t first[8], second[8];
    attach_eight("First ", first);
    testing::internal::CaptureStderr();
    ASSERT_EQ(launcher_input_poll(pads, 8, 0), 8);
    for (int32_t id : first) EXPECT_TRUE(opened(id)) << id;
    for (int32_t id : first) platform::virtual_gamepad_detach(id);
    EXPECT_EQ(launcher_input_poll(pads, 8, 0), 0);
    // SDL finds a controller by instance id only while it is open, so null shows that the handle
    // itself was closed, not just dropped from the list.
    for (int32_t id : first) EXPECT_EQ(SDL_GameControllerFromInstanceID(id), nullptr) << "closed: " << id;

    // Every slot came free, so eight new pads all open.
    attach_eight("Second ", second);
    ASSERT_EQ(launcher_input_poll(pads, 8, 0), 8);
    for (int32_t id : second) EXPECT_TRUE(opened(id)) << id;

    // One goes and another comes between two polls: its slot is still held while the list is read.
    platform::virtual_gamepad_detach(second[0]);
    const int32_t late = platform::virtual_gamepad_attach("Late");
    ASSERT_GE(late, 0);
    platform::virtual_gamepad_set_button(late, 0, true);
    // Seven old pads and the late one make eight. The late pad finds all slots taken, since
    // second[0] gives its slot up only later in this same poll; the next poll can then open it.
    ASSERT_EQ(launcher_input_poll(pads, 8, 0), 8);
    EXPECT_EQ(pads[7].id, uint32_t(late));
    EXPECT_FALSE(opened(late)) << "no free slot yet";
    ASSERT_EQ(launcher_input_poll(pads, 8, 0), 8);
    EXPECT_TRUE(opened(late));
    testing::internal::GetCapturedStderr();

    // Shutting down closes every pad still connected.
    launcher_input_shutdown();
    EXPECT_EQ(SDL_GameControllerFromInstanceID(late), nullptr);
    EXPECT_EQ(SDL_GameControllerFromInstanceID(second[7]), nullptr);
    // Starts at 1 because second[0] was detached earlier.
    for (int i = 1; i < 8; ++i) platform::virtual_gamepad_detach(second[i]);
    platform::virtual_gamepad_detach(late);
    EXPECT_EQ(launcher_input_poll(pads, 8, 0), 0);
}

// A joystick SDL has no gamepad mapping for is not listed; a pad without a name is called "Gamepad".
TEST(LauncherPads, OnlyGamepadsAreListedAndANamelessOneIsCalledGamepad)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_TRUE(platform::input_init(nullptr));
    LauncherPadInfo pads[8];
    ASSERT_EQ(launcher_input_poll(pads, 8, 0), 0) << "this test expects no real gamepad";
    SDL_VirtualJoystickDesc plain{};
    plain.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    // With an unknown type, SDL derives no gamepad mapping for this virtual device.
    plain.type = SDL_JOYSTICK_TYPE_UNKNOWN;
    plain.naxes = 2;
    plain.nbuttons = 4;
    plain.name = "Plain Stick";
    const int plain_index = SDL_JoystickAttachVirtualEx(&plain);
    ASSERT_GE(plain_index, 0);
    // Attaching returns a device index, which can shift as devices come and go; the detach below
    // needs the lasting instance id.
    const SDL_JoystickID plain_id = SDL_JoystickGetDeviceInstanceID(plain_index);
    const int32_t nameless = platform::virtual_gamepad_attach("");
    ASSERT_GE(nameless, 0);
    testing::internal::CaptureStderr();
    // Two devices are attached, but only the one with a gamepad mapping counts.
    ASSERT_EQ(launcher_input_poll(pads, 8, 0), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(pads[0].id, uint32_t(nameless));
    EXPECT_STREQ(pads[0].name, "Gamepad");
    platform::virtual_gamepad_detach(nameless);
    platform::virtual_gamepad_detach(plain_id);
    EXPECT_EQ(launcher_input_poll(pads, 8, 0), 0);
    launcher_input_shutdown();
}

}  // namespace
