// The pad queries the host's sampling asks once per poll: held and pulsed
// words, a command route's steps, its start frame, its wait for a state load,
// and repositioning after a restore.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/debug_input.h"
#include "diagnostics/input_histogram.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/devices/sio/sio.h"

namespace {

struct DebugInput : ::testing::Test {
    void SetUp() override
    {
        debug_input_state() = DebugInputState{};
        s_frame_count = 100;
    }
    static std::vector<int32_t> polls(int n)
    {
        std::vector<int32_t> out;
        for (int i = 0; i < n; ++i) out.push_back(debug_server_get_input_override());
        return out;
    }
    static void route(std::initializer_list<DebugInputState::Step> steps, uint64_t start = 0, bool wait = false)
    {
        DebugInputState& d = debug_input_state();
        d.route_count = 0;
        for (const auto& s : steps) d.route[d.route_count++] = s;
        d.route_index = 0;
        d.route_remaining = d.route[0].frames;
        d.route_start_frame = start;
        d.route_wait_load = wait;
        d.route_active = true;
    }
};

TEST_F(DebugInput, HeldWordsCountTheirFramesDown)
{
    debug_input_state().override_p1 = 0xBFFF;
    debug_input_state().frames_p1 = 3;
    EXPECT_EQ(polls(4), (std::vector<int32_t>{0xBFFF, 0xBFFF, 0xBFFF, -1}));
    debug_input_state().override_p1 = 0xFFFE;
    debug_input_state().frames_p1 = 0;
    EXPECT_EQ(polls(3), (std::vector<int32_t>{0xFFFE, 0xFFFE, 0xFFFE}));
    EXPECT_EQ(debug_server_get_input_override_port2(), -1);
    EXPECT_EQ(debug_server_get_pad_connected_override(2), -1);
}

TEST_F(DebugInput, RouteStepsThenTheOverride)
{
    debug_input_state().override_p1 = 0x1234;
    route({{2, 0xAAAA}, {1, 0xBBBB}});
    EXPECT_EQ(polls(4), (std::vector<int32_t>{0xAAAA, 0xAAAA, 0xBBBB, 0x1234}));
    EXPECT_FALSE(debug_input_state().route_active);
    EXPECT_EQ(debug_server_input_route_consumed(), 3u);

    // A start frame ahead gives the override until the counter reaches it.
    route({{1, 0xCCCC}}, 102);
    EXPECT_EQ(polls(1), (std::vector<int32_t>{0x1234}));
    s_frame_count = 102;
    EXPECT_EQ(polls(2), (std::vector<int32_t>{0xCCCC, 0x1234}));

    // Every button held is a word like any other, on either port.
    route({{1, 0x0000}});
    EXPECT_EQ(polls(1), (std::vector<int32_t>{0x0000}));
    route({{1, 0x0000}});
    debug_input_state().route_port = 2;
    debug_input_state().override_p2 = 0x5555;
    EXPECT_EQ(debug_server_get_input_override_port2(), 0x0000);
    debug_input_state().route_port = 1;
    debug_input_state().override_p2 = -1;

    // A stopped route gives the override back at once.
    route({{3, 0xEEEE}});
    EXPECT_EQ(polls(1), (std::vector<int32_t>{0xEEEE}));
    debug_input_route_stop();
    EXPECT_EQ(polls(1), (std::vector<int32_t>{0x1234}));

    // A route on port 2 leaves port 1 alone.
    route({{1, 0xDDDD}});
    debug_input_state().route_port = 2;
    EXPECT_EQ(debug_server_get_input_override(), 0x1234);
    EXPECT_EQ(debug_server_get_input_override_port2(), 0xDDDD);
}

TEST_F(DebugInput, WaitingRouteStartsAfterAStateLoad)
{
    route({{1, 0xAAAA}, {2, 0xBBBB}}, 0, true);
    EXPECT_EQ(debug_server_get_input_override(), -1);
    debug_server_note_savestate_loaded();
    EXPECT_EQ(polls(4), (std::vector<int32_t>{0xAAAA, 0xBBBB, 0xBBBB, -1}));

    // A route that did not wait goes on from where it was.
    route({{2, 0xAAAA}, {1, 0xBBBB}});
    EXPECT_EQ(polls(1), (std::vector<int32_t>{0xAAAA}));
    debug_server_note_savestate_loaded();
    EXPECT_EQ(polls(2), (std::vector<int32_t>{0xAAAA, 0xBBBB}));

    // A stopped route no longer waits, and a later load leaves it stopped.
    route({{2, 0xAAAA}}, 0, true);
    debug_input_route_stop();
    EXPECT_FALSE(debug_input_state().route_wait_load);
    EXPECT_EQ(debug_input_state().route_remaining, 0);
    debug_server_note_savestate_loaded();
    EXPECT_EQ(debug_server_get_input_override(), -1);
}

TEST_F(DebugInput, SeekLandsInsideAStepOrEndsTheRoute)
{
    EXPECT_EQ(debug_server_seek_input_route(1), 0);
    route({{3, 0xAAAA}, {2, 0xBBBB}});
    ASSERT_EQ(debug_server_seek_input_route(4), 1);
    EXPECT_EQ(debug_server_input_route_consumed(), 4u);
    EXPECT_EQ(debug_input_state().route_index, 1u);
    EXPECT_EQ(debug_input_state().route_remaining, 1);
    EXPECT_EQ(polls(2), (std::vector<int32_t>{0xBBBB, -1}));
    route({{3, 0xAAAA}, {2, 0xBBBB}});
    ASSERT_EQ(debug_server_seek_input_route(5), 1);
    EXPECT_FALSE(debug_input_state().route_active);
    EXPECT_EQ(debug_input_state().route_remaining, 0);
}

}  // namespace

// A route file plays one step word per port-1 poll, then hands out nothing pressed.
TEST_F(DebugInput, RouteFileStepsThenNothingPressed)
{
    DebugRouteFile& f = debug_route_file();
    f.two_port = false;
    f.dualshock_mode = 0;
    f.update_replay = false;
    f.steps[0] = {2, 0xFFBF};
    f.steps[1] = {1, 0xBFFF};
    f.port2[0] = f.port2[1] = 0xFFFF;
    debug_route_file_start(2);
    debug_input_state().override_p1 = 0x1234;  // a held word does not reach past a route file
    EXPECT_EQ(polls(5), (std::vector<int32_t>{0xFFBF, 0xFFBF, 0xBFFF, 0xFFFF, 0xFFFF}));
    EXPECT_EQ(debug_server_input_route_consumed(), 5u);
    EXPECT_EQ(debug_server_get_input_override_port2(), -1);
    uint16_t port2 = 0;
    EXPECT_EQ(debug_server_route_port2(&port2), 0);

    // Two pads: the step's port-2 word goes with it; a seek is refused in this mode.
    f.two_port = true;
    f.port2[0] = 0x7FFF;
    debug_route_file_start(2);
    EXPECT_EQ(debug_server_get_input_override(), 0xFFBF);
    EXPECT_EQ(debug_server_input_route_consumed(), 1u);  // counted afresh for each file
    EXPECT_EQ(debug_server_get_input_override_port2(), 0x7FFF);
    ASSERT_EQ(debug_server_route_port2(&port2), 1);
    EXPECT_EQ(port2, 0x7FFF);
    EXPECT_EQ(debug_server_route_port2(nullptr), 0);
    EXPECT_EQ(debug_server_seek_input_route(1), 0);
    f.two_port = false;

    // Seeking steps {3, 2}: 4 polls land in the second step with one left; 5 end the route.
    f.steps[0] = {3, 0xFFFE};
    f.steps[1] = {2, 0xFFFD};
    debug_route_file_start(2);
    ASSERT_EQ(debug_server_seek_input_route(4), 1);
    EXPECT_EQ(polls(2), (std::vector<int32_t>{0xFFFD, 0xFFFF}));
    debug_route_file_start(2);
    ASSERT_EQ(debug_server_seek_input_route(5), 1);
    EXPECT_FALSE(debug_input_state().route_active);

    // Stopping the route mid-step hands out nothing pressed from the next poll.
    debug_route_file_start(2);
    EXPECT_EQ(debug_server_get_input_override(), 0xFFFE);
    debug_input_route_stop();
    EXPECT_EQ(polls(2), (std::vector<int32_t>{0xFFFF, 0xFFFF}));
    f.file_mode = false;
}

TEST_F(DebugInput, DualShockRouteFileDeliversConvertedSticks)
{
    DebugRouteFile& f = debug_route_file();
    f.two_port = false;
    f.update_replay = false;
    f.dualshock_mode = 1;
    f.dualshock[0] = {1, 0xFFEF, {0xFF, 0x80, 0x00, 0x40}, 1};
    debug_route_file_start(1);
    ASSERT_EQ(debug_server_get_input_override(), 0xFFEF);
    ASSERT_EQ(debug_server_apply_dualshock_input(0xFFEF), 1);
    uint8_t sticks[4] = {};
    sio_get_pad_sticks(0, sticks);
    // Bytes go to the pad in the order 1, 0, 3, 2, each scaled by 65,280/65,535.
    EXPECT_EQ(sticks[0], 128);
    EXPECT_EQ(sticks[1], 254);
    EXPECT_EQ(sticks[2], 64);
    EXPECT_EQ(sticks[3], 0);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFEF);
    EXPECT_EQ(f.mode_button, 1);
    // Past its end the route hands out nothing pressed with centred sticks and the Analog button up.
    EXPECT_EQ(debug_server_get_input_override(), 0xFFFF);
    ASSERT_EQ(debug_server_apply_dualshock_input(0xFFFF), 1);
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[0], 128);
    EXPECT_EQ(sticks[1], 128);
    EXPECT_EQ(f.mode_button, 0);
    f.dualshock_mode = 0;
    EXPECT_EQ(debug_server_apply_dualshock_input(0xFFFF), 0);
    f.file_mode = false;
}

namespace {
std::vector<std::string> g_update_failures;
void note_update_failure(const char* reason) { g_update_failures.push_back(reason); }
}  // namespace

// In an accepted-update replay the route file hands out nothing pressed, and a
// poll past either deadline while updates are still unaccepted fails the replay.
TEST_F(DebugInput, AcceptedUpdateWatchdogFiresPastEitherDeadline)
{
    DebugRouteFile& f = debug_route_file();
    InputUpdateReplay& u = input_update_state();
    const InputUpdateReplay saved = u;
    f.two_port = false;
    f.dualshock_mode = 0;
    f.steps[0] = {5, 0xFFBF};
    const struct {
        const char* what;
        bool update_replay;
        uint64_t deadline0, deadline1, frame;
        uint32_t accepted, total;
        bool fails;
    } cases[] = {
        {"at the deadlines", true, 3, 6, 3, 1, 2, false},
        {"past the first", true, 3, 6, 4, 1, 2, true},
        {"past the second", true, 6, 3, 4, 1, 2, true},
        {"everything accepted", true, 3, 6, 10, 2, 2, false},
        {"no update replay", false, 3, 6, 10, 1, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_update_failures.clear();
        f.update_replay = c.update_replay;
        f.update_deadline[0] = c.deadline0;
        f.update_deadline[1] = c.deadline1;
        f.update_fail = note_update_failure;
        u.accepted = c.accepted;
        u.total = c.total;
        debug_route_file_start(1);
        s_frame_count = c.frame;
        EXPECT_EQ(debug_server_get_input_override(), c.update_replay ? 0xFFFF : 0xFFBF);
        EXPECT_EQ(g_update_failures, c.fails ? std::vector<std::string>{"accepted-update watchdog"}
                                             : std::vector<std::string>{});
    }
    // Without a failure hook the watchdog stays silent.
    f.update_replay = true;
    f.update_fail = nullptr;
    debug_route_file_start(1);
    EXPECT_EQ(debug_server_get_input_override(), 0xFFFF);
    f.update_replay = false;
    f.file_mode = false;
    u = saved;
}

// The override queries the pad sampling asks: each answers 0 until its
// command switched it on, then hands over what the command stored.
TEST_F(DebugInput, OverrideQueriesAnswerOnlyWhenSwitchedOn)
{
    DebugInputState& d = debug_input_state();
    uint8_t axes[4] = {1, 2, 3, 4};
    uint16_t buttons = 0;
    uint8_t sticks[4] = {}, lt = 9, rt = 9;
    int tl = 9, tr = 9;
    EXPECT_EQ(debug_server_get_axis_override(axes), 0);
    EXPECT_EQ(debug_server_get_host_pad(&buttons, sticks, &lt, &rt), 0);
    EXPECT_EQ(debug_server_get_trigger_override(&tl, &tr), 0);
    EXPECT_EQ((std::vector<int>{axes[0], axes[3], lt, tl}), (std::vector<int>{1, 4, 9, 9}));
    EXPECT_EQ(debug_server_get_pad_type_override(), -1);
    EXPECT_EQ(debug_server_turbo_enabled(), 0);

    d.axis_override = true;
    std::memcpy(d.axes, "\x10\x20\x30\x40", 4);
    d.host_layer = true;
    d.host_buttons = 0xBFFF;
    std::memcpy(d.host_axes, "\x01\x02\x03\x04", 4);
    d.host_lt = 7;
    d.host_rt = 8;
    d.trigger_override = true;
    d.trigger_lt = 100;
    d.trigger_rt = 200;
    d.pad_type = 2;
    d.connected[0] = 0;
    d.connected[1] = 1;
    d.turbo = true;
    uint8_t wide[5] = {0, 0, 0, 0, 0xEE};  // four bytes are written, no more
    EXPECT_EQ(debug_server_get_axis_override(wide), 1);
    EXPECT_EQ((std::vector<int>{wide[0], wide[1], wide[2], wide[3], wide[4]}),
              (std::vector<int>{0x10, 0x20, 0x30, 0x40, 0xEE}));
    EXPECT_EQ(debug_server_get_axis_override(nullptr), 1);
    EXPECT_EQ(debug_server_get_host_pad(&buttons, sticks, &lt, &rt), 1);
    EXPECT_EQ((std::vector<int>{buttons, sticks[0], sticks[1], sticks[2], sticks[3], lt, rt}),
              (std::vector<int>{0xBFFF, 1, 2, 3, 4, 7, 8}));
    EXPECT_EQ(debug_server_get_host_pad(nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(debug_server_get_trigger_override(&tl, &tr), 1);
    EXPECT_EQ((std::vector<int>{tl, tr}), (std::vector<int>{100, 200}));
    EXPECT_EQ(debug_server_get_trigger_override(nullptr, nullptr), 1);
    EXPECT_EQ(debug_server_get_pad_type_override(), 2);
    EXPECT_EQ(debug_server_get_pad_connected_override(0), 0);
    EXPECT_EQ(debug_server_get_pad_connected_override(1), 1);
    EXPECT_EQ(debug_server_turbo_enabled(), 1);
}

// PSX_DEBUG_INITIAL_PAD_TYPE arms a neutral pad of that type before the first
// frame; anything but 0, 1 or 2 is refused and leaves the pad alone.
TEST_F(DebugInput, InitialPadTypeFromTheEnvironment)
{
    const struct {
        const char* value;
        int32_t type;
    } cases[] = {{"0", 0}, {"2", 2}, {"0x1", 1}, {"3", -1}, {"-1", -1}, {"1x", -1}, {"", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        debug_input_state() = DebugInputState{};
        debug_input_state().frames_p1 = 5;
        std::memcpy(debug_input_state().axes, "\x01\x02\x03\x04", 4);
        ::setenv("PSX_DEBUG_INITIAL_PAD_TYPE", c.value, 1);
        debug_input_arm_from_env();
        const DebugInputState& d = debug_input_state();
        EXPECT_EQ(d.pad_type, c.type);
        EXPECT_EQ(d.override_p1, c.type < 0 ? -1 : 0xFFFF);
        EXPECT_EQ(d.axis_override, c.type >= 0);
        if (c.type >= 0) {
            EXPECT_EQ(d.frames_p1, 0);  // held until a command changes it, with centred sticks
            EXPECT_EQ((std::vector<int>{d.axes[0], d.axes[1], d.axes[2], d.axes[3]}),
                      (std::vector<int>{0x80, 0x80, 0x80, 0x80}));
        }
    }
    ::unsetenv("PSX_DEBUG_INITIAL_PAD_TYPE");
    debug_input_state() = DebugInputState{};
    debug_input_arm_from_env();
    EXPECT_EQ(debug_input_state().pad_type, -1);
}
