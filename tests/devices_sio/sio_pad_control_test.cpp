// The host's operations on the pad: only port 0 has one, and type changes
// carry their side effects.
#include <cstdlib>
#include <string>

#include "tests/devices_sio/sio_fixture.h"

namespace sio_test {
namespace {

using SioPadControl = Sio;

TEST_F(SioPadControl, OtherPortsAreInert)
{
    sio_set_pad_state_slot(1, 0x0000);
    EXPECT_EQ(sio_get_pad_buttons(), 0xFFFF);
    EXPECT_EQ(sio_get_pad_buttons_slot(1), 0xFFFF);
    sio_set_pad_state_slot(0, 0x1234);
    EXPECT_EQ(sio_get_pad_buttons_slot(1), 0xFFFF);
    uint8_t sticks[4] = {};
    sio_get_pad_sticks(1, sticks);
    EXPECT_EQ(sticks[0], 0x80);
    EXPECT_EQ(sio_get_pad_connected(1), 0);
    sio_set_pad_connected(1, 0);  // unplugging port 2 leaves port 1's pad in
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    sio_set_pad_negcon(1, 1, 2, 3);
    uint8_t negcon[3] = {9, 9, 9};
    sio_get_pad_negcon(0, negcon);
    EXPECT_EQ(negcon[0], 0);
    EXPECT_EQ(sio_get_pad_config_capable(0), 1);
    EXPECT_EQ(sio_get_pad_config_capable(1), 0);
    int32_t small = -1, large = -1;
    EXPECT_EQ(sio_get_pad_rumble(1, &small, &large), 0);
    EXPECT_EQ(large, 0);
    sio_set_multitap(1);
    EXPECT_EQ(sio_get_multitap(), 0);
    EXPECT_EQ(sio_set_multitap_analog(5), 1);
}

TEST_F(SioPadControl, TypeChangesAndDevices)
{
    // Leaving the negCon resets the DualShock's configuration; digital to analog does not.
    exchange({0x01, 0x43, 0x00, 0x01, 0x00});
    exchange({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    sio_set_pad_type(0, 1, 0x80, 0x80, 0x80, 0x80);
    EXPECT_TRUE(sio_get_pad_config_mode(0));
    sio_set_pad_type(0, 3, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_type(0, 1, 0x80, 0x80, 0x80, 0x80);
    EXPECT_FALSE(sio_get_pad_config_mode(0));

    sio_request_pad_type(0, 7);  // out of range: digital
    exchange({0x01, 0x42, 0x00, 0x00, 0x00});
    EXPECT_EQ(sio_get_pad_analog(0), 0);
    sio_request_pad_type(0, 1);
    sio_request_pad_type(0, 0);  // the current type clears the request
    exchange({0x01, 0x42, 0x00, 0x00, 0x00});
    EXPECT_EQ(sio_get_pad_analog(0), 0);

    sio_set_port_device(0, 1);
    sio_mouse_add_motion(0, 900, 0);
    sio_mouse_add_motion(0, 900, 0);
    sio_set_port_device(0, 1);  // the same device again changes nothing
    EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0x00, 0x00, 0x00, 0x00}))[5], 0x7F);
    sio_set_negcon_state(0, 0, 0, 0, 0, 0);  // no negCon plugged: ignored
    sio_set_port_device(0, 9);
    EXPECT_EQ(sio_get_port_device(0), 0);
}

// A netplay start puts the pad in the same state on every peer: a plugged,
// unswapped digital pad at rest, configurable, outside configuration mode.
TEST_F(SioPadControl, NetplayStartCanonicalisesThePad)
{
    for (bool mouse : {false, true}) {
        restart();
        exchange({0x01, 0x43, 0x00, 0x01, 0x00});                          // enter config
        exchange({0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00});  // analog, locked
        exchange({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});  // motors mapped
        sio_set_pad_type(0, 2, 0x10, 0x20, 0x30, 0x40);
        sio_set_pad_state(0x1234);
        sio_set_pad_config_capable(0, 0);
        sio_request_pad_type(0, 1);
        sio_set_pad_connected(0, 0);
        sio_set_pads_swapped(1);
        if (mouse) sio_set_port_device(0, 1);
        ctrl(CTRL_PORT1);  // caught in the middle of a poll
        send(0x01);
        send(0x42);
        sio_netplay_canonicalize_session_pads(1);
        // The pad's protocol is idle: the same selection starts a fresh poll.
        std::vector<uint8_t> fresh;
        for (uint8_t b : {0x01, 0x42, 0x00}) fresh.push_back(send(b).rx);
        ctrl(0);
        EXPECT_EQ(fresh, (std::vector<uint8_t>{0xFF, 0x41, 0x5A})) << mouse;
        EXPECT_EQ(sio_get_pads_swapped(), 0) << mouse;
        EXPECT_EQ(sio_get_port_device(0), 0) << mouse;
        EXPECT_EQ(sio_get_pad_connected(0), 1) << mouse;
        EXPECT_EQ(sio_get_pad_buttons(), 0xFFFF) << mouse;
        uint8_t sticks[4] = {};
        sio_get_pad_sticks(0, sticks);
        EXPECT_EQ(sticks[0] & sticks[1] & sticks[2] & sticks[3], 0x80) << mouse;
        EXPECT_EQ(sticks[0] | sticks[1] | sticks[2] | sticks[3], 0x80) << mouse;
        EXPECT_EQ(sio_get_pad_config_capable(0), 1) << mouse;
        EXPECT_FALSE(sio_get_pad_config_mode(0)) << mouse;
        EXPECT_FALSE(sio_get_pad_mode_locked(0)) << mouse;
        // A digital pad answers, and no pending type request turns it analog.
        EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0x00, 0x00, 0x00})), (std::vector<uint8_t>{0xFF, 0x41, 0x5A, 0xFF, 0xFF})) << mouse;
        EXPECT_EQ(rx_of(exchange({0x01, 0x42, 0x00, 0x00, 0x00}))[1], 0x41) << mouse;
        int32_t small = -1, large = -1;
        EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0) << mouse;
        EXPECT_EQ(large, 0) << mouse;
        // The Analog button turns it into the DualShock's analog mode.
        EXPECT_EQ(sio_toggle_pad_mode(0), 1) << mouse;
    }
}

// Unplugging the pad stops the motors the game left running.
TEST_F(SioPadControl, UnplugStopsTheMotors)
{
    exchange({0x01, 0x43, 0x00, 0x01, 0x00});                          // enter config
    exchange({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});  // small, large motors
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});  // leave config
    exchange({0x01, 0x42, 0x00, 0x01, 0xC0});
    int32_t small = 0, large = 0;
    sio_get_pad_rumble(0, &small, &large);
    ASSERT_NE(small | large, 0);
    sio_set_pad_connected(0, 0);
    sio_set_pad_connected(0, 1);
    EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0);
    EXPECT_EQ(large, 0);
}

// The Analog button: one flip per press (the latch ignores a held button),
// none while the mode is locked; the console-side model applies the flip
// only when a port-1 session ends, the pad-side one at once.
TEST_F(SioPadControl, AnalogButtonFlipsTheModeOncePerPress)
{
    const std::vector<uint8_t> poll = {0x01, 0x42, 0x00, 0x00, 0x00};
    auto id = [&] { return rx_of(exchange(poll))[1]; };

    setenv("PSX_INPUT_ROUTE_MODE_MODEL", "mirewick-1.29.0", 1);
    ASSERT_EQ(restart(), 0);
    sio_set_pad_mode_button(0, 1);
    EXPECT_EQ(id(), 0x73);
    sio_set_pad_mode_button(0, 1);  // still held
    EXPECT_EQ(id(), 0x73);
    sio_set_pad_mode_button(0, 0);
    sio_set_pad_mode_button(0, 1);
    EXPECT_EQ(id(), 0x41);
    sio_set_pad_mode_button(0, 0);
    exchange({0x01, 0x43, 0x00, 0x01, 0x00});
    exchange({0x01, 0x44, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00});  // digital, locked
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    sio_set_pad_mode_button(0, 1);
    EXPECT_EQ(id(), 0x41);

    setenv("PSX_INPUT_ROUTE_MODE_MODEL", "calderine-2.4.2", 1);
    ASSERT_EQ(restart(), 0);
    sio_set_pad_mode_button(0, 1);
    EXPECT_EQ(sio_get_pad_analog(0), 0);  // waits for the session's end
    EXPECT_EQ(id(), 0x41);
    EXPECT_EQ(id(), 0x73);
    EXPECT_EQ(id(), 0x73);  // held across sessions: no second flip
    sio_set_pad_mode_button(0, 0);
    EXPECT_EQ(id(), 0x73);
    sio_set_pad_mode_button(0, 1);
    EXPECT_EQ(id(), 0x73);
    EXPECT_EQ(id(), 0x41);
    // Port 2's sessions are not the pad's.
    sio_set_pad_mode_button(0, 0);
    exchange(poll, CTRL_PORT1 | CT_PORT2);
    sio_set_pad_mode_button(0, 1);
    exchange(poll, CTRL_PORT1 | CT_PORT2);
    EXPECT_EQ(sio_get_pad_analog(0), 0);

    unsetenv("PSX_INPUT_ROUTE_MODE_MODEL");
    ASSERT_EQ(restart(), 0);
    sio_set_pad_mode_button(0, 1);  // no model: the button is not wired
    EXPECT_EQ(id(), 0x41);
    EXPECT_EQ(id(), 0x41);
}

// "PSX_HOLD_PADS" is read once per process, so each value is tried in a fresh
// one: a missing, empty or unreadable value holds nothing and says nothing, and
// a replay that owns player 1 keeps its own word. The child's exit code is 1
// when port 1 kept its word and 2 more when nothing was printed.
TEST_F(SioPadControl, HeldPadsThatHoldNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static int32_t owns = 0;
    const auto child = [](const char* value, int32_t replay) {
        if (value) setenv("PSX_HOLD_PADS", value, 1);
        else unsetenv("PSX_HOLD_PADS");
        owns = replay;
        SioHostHooks hooks{};
        hooks.replay_session_owns_p1 = [] { return owns; };
        sio_host_hooks_install(&hooks);
        sio_set_pad_state(0x7FFF);
        testing::internal::CaptureStdout();
        env_pad_hold_apply();
        const std::string out = testing::internal::GetCapturedStdout();
        std::exit((sio_get_pad_buttons() == 0x7FFF ? 1 : 0) + (out.empty() ? 2 : 0));
    };
    EXPECT_EXIT(child(nullptr, 0), testing::ExitedWithCode(3), "") << "no variable";
    EXPECT_EXIT(child("", 0), testing::ExitedWithCode(3), "") << "empty";
    EXPECT_EXIT(child("zz", 0), testing::ExitedWithCode(3), "") << "not hexadecimal";
    EXPECT_EXIT(child("bfff", 1), testing::ExitedWithCode(1), "") << "a replay owns player 1: read, not applied";
    EXPECT_EXIT(child("bfff", 0), testing::ExitedWithCode(0), "") << "held";
    unsetenv("PSX_HOLD_PADS");
}

// The variable is read once per process, so the check runs in a fresh one.
TEST_F(SioPadControl, HeldPadsFromTheEnvironment)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        setenv("PSX_HOLD_PADS", "bfff,7fff", 1);
        int bad = 0;
        testing::internal::CaptureStdout();
        env_pad_hold_apply();
        if (testing::internal::GetCapturedStdout() != "lumivane: PSX_HOLD_PADS 2 port(s)\n") bad |= 1;
        if (sio_get_pad_buttons() != 0xBFFF) bad |= 2;
        if (sio_get_pad_buttons_slot(1) != 0xFFFF) bad |= 4;  // one emulated pad
        sio_set_pad_state(0xFFFF);
        testing::internal::CaptureStdout();
        env_pad_hold_apply();
        if (!testing::internal::GetCapturedStdout().empty()) bad |= 8;  // read once
        if (sio_get_pad_buttons() != 0xBFFF) bad |= 16;
        std::exit(bad);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << "exit code: the checks that failed, one bit each";
}

}  // namespace
}  // namespace sio_test
