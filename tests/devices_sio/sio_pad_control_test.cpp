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
    // In the middle of a port-1 session the press waits for the session's end.
    ctrl(CTRL_PORT1);
    sio_set_pad_mode_button(0, 1);
    EXPECT_EQ(sio_get_pad_analog(0), 0);
    ctrl(0);
    EXPECT_EQ(sio_get_pad_analog(0), 1);
    sio_set_pad_mode_button(0, 0);
    ctrl(CTRL_PORT1 | CT_PORT2);  // port 2's session is not the pad's: at once
    sio_set_pad_mode_button(0, 1);
    EXPECT_EQ(sio_get_pad_analog(0), 0);
    ctrl(0);
    ctrl(CT_TX_ENABLE);  // nothing selected: at once
    sio_set_pad_mode_button(0, 0);
    sio_set_pad_mode_button(0, 1);
    EXPECT_EQ(sio_get_pad_analog(0), 1);
    ctrl(0);
    sio_set_pad_mode_button(0, 0);
    sio_set_pad_mode_button(0, 1);
    EXPECT_EQ(sio_get_pad_analog(0), 0);
    sio_set_pad_mode_button(0, 0);
    sio_set_pad_mode_button(0, 0);  // releases alone flip nothing
    EXPECT_EQ(sio_get_pad_analog(0), 0);
    EXPECT_EQ(sio_get_pad_mode_button(0), 0);
    sio_set_pad_mode_button(1, 1);  // port 2 has no pad
    EXPECT_EQ(sio_get_pad_mode_button(0), 0);
    EXPECT_EQ(sio_get_pad_analog(0), 0);
    sio_set_pad_mode_button(0, 1);
    EXPECT_EQ(sio_get_pad_mode_button(0), 1);
    EXPECT_EQ(sio_get_pad_mode_button(1), 0);
    sio_reset_dualshock(0);  // the button and its latch up
    EXPECT_EQ(sio_get_pad_mode_button(0), 0);
    sio_set_pad_mode_button(0, 1);
    EXPECT_EQ(sio_get_pad_analog(0), 1);
    sio_set_pad_mode_button(0, 0);
    sio_set_pad_mode_button(0, 1);
    EXPECT_EQ(sio_get_pad_analog(0), 0);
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
    // A port-1 session ends when select falls, the port switches to 2 or a
    // reset comes, not while port 1 stays selected; a locked pad stays as it is.
    for (const uint16_t end : {uint16_t(0), uint16_t(CTRL_PORT1 | CT_PORT2), uint16_t(CTRL_PORT1 | CT_RESET)}) {
        SCOPED_TRACE(end);
        sio_set_pad_mode_button(0, 0);
        ctrl(CTRL_PORT1);
        ctrl(0);  // a session's end sees the button up
        ctrl(CTRL_PORT1);
        ctrl(CT_SELECT);  // still port 1's session
        sio_set_pad_mode_button(0, 1);
        const int before = sio_get_pad_analog(0);
        ctrl(CTRL_PORT1);
        EXPECT_EQ(sio_get_pad_analog(0), before);
        ctrl(end);
        EXPECT_EQ(sio_get_pad_analog(0), 1 - before);
        ctrl(0);
    }
    sio_set_pad_mode_button(0, 0);
    exchange({0x01, 0x43, 0x00, 0x01, 0x00});
    exchange({0x01, 0x44, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00});  // digital, locked
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    sio_set_pad_mode_button(0, 1);
    EXPECT_EQ(id(), 0x41);
    EXPECT_EQ(id(), 0x41);

    unsetenv("PSX_INPUT_ROUTE_MODE_MODEL");
    ASSERT_EQ(restart(), 0);
    sio_set_pad_mode_button(0, 1);  // no model: the button is not wired
    EXPECT_EQ(sio_get_pad_mode_button(0), 0);
    EXPECT_EQ(id(), 0x41);
    EXPECT_EQ(id(), 0x41);
}

// Each setter against the fields it is meant to change: the rest stay.
TEST_F(SioPadControl, EachSetterChangesItsOwnFields)
{
    enum Change : unsigned {
        JOGCON = 1,      // steering and the wheel's motor 0
        LEAVE_DS = 2,    // out of configuration, unlocked, the map and motors reset
        NO_REQUEST = 4,  // the type request cleared
        STICKS = 8,      // the sticks 9, 8, 7, 6
        OUT_OF_CONFIG = 16,
        MOTORS_OFF = 32,
    };
    struct Case {
        const char* name;
        uint8_t type;  // before
        void (*op)();
        int type_after, kind_after, capable_after;  // -1: unchanged
        unsigned changes;
    } cases[] = {
        {"analog from digital", 0, [] { sio_set_pad_analog(0, 1, 9, 8, 7, 6); }, 1, 1, -1, JOGCON | NO_REQUEST | STICKS},
        {"analog from negCon", 3, [] { sio_set_pad_analog(0, 5, 9, 8, 7, 6); }, 1, 1, -1,
         JOGCON | LEAVE_DS | NO_REQUEST | STICKS},
        {"digital from analog", 1, [] { sio_set_pad_analog(0, 0, 9, 8, 7, 6); }, 0, -1, -1, JOGCON | NO_REQUEST | STICKS},
        {"digital from negCon", 3, [] { sio_set_pad_analog(0, 0, 9, 8, 7, 6); }, 0, -1, -1,
         JOGCON | LEAVE_DS | NO_REQUEST | STICKS},
        {"analog again", 1, [] { sio_set_pad_analog(0, 1, 9, 8, 7, 6); }, 1, 1, -1, NO_REQUEST | STICKS},
        {"analog on port 2", 0, [] { sio_set_pad_analog(1, 1, 9, 8, 7, 6); }, -1, -1, -1, 0},
        {"type JogCon", 0, [] { sio_set_pad_type(0, 2, 9, 8, 7, 6); }, 2, 2, 1, JOGCON | NO_REQUEST | STICKS},
        {"type analog", 0, [] { sio_set_pad_type(0, 1, 9, 8, 7, 6); }, 1, 1, -1, JOGCON | NO_REQUEST | STICKS},
        {"type negCon", 1, [] { sio_set_pad_type(0, 3, 9, 8, 7, 6); }, 3, -1, -1, JOGCON | LEAVE_DS | NO_REQUEST | STICKS},
        {"type 4 is digital", 1, [] { sio_set_pad_type(0, 4, 9, 8, 7, 6); }, 0, -1, -1, JOGCON | NO_REQUEST | STICKS},
        {"type -1 is digital", 2, [] { sio_set_pad_type(0, -1, 9, 8, 7, 6); }, 0, -1, -1, JOGCON | NO_REQUEST | STICKS},
        {"the same type", 3, [] { sio_set_pad_type(0, 3, 9, 8, 7, 6); }, 3, -1, -1, NO_REQUEST | STICKS},
        {"type on port 2", 0, [] { sio_set_pad_type(1, 2, 9, 8, 7, 6); }, -1, -1, -1, 0},
        {"config support off", 1, [] { sio_set_pad_config_capable(0, 0); }, -1, -1, 0, OUT_OF_CONFIG | MOTORS_OFF},
        {"config support on", 1, [] { sio_set_pad_config_capable(0, 5); }, -1, -1, 1, 0},
        {"config support on port 2", 1, [] { sio_set_pad_config_capable(1, 1); }, -1, -1, -1, 0},
        {"legacy configuration", 1, [] { sio_set_legacy_cfg(0); }, -1, -1, -1, OUT_OF_CONFIG},
        {"unplugged", 2, [] { sio_set_pad_connected(0, 0); }, -1, -1, -1, JOGCON | MOTORS_OFF},
        {"plugged", 2, [] { sio_set_pad_connected(0, 1); }, -1, -1, -1, 0},
        {"unplugged on port 2", 2, [] { sio_set_pad_connected(1, 0); }, -1, -1, -1, 0},
        {"a mouse", 1, [] { sio_set_port_device(0, 1); }, -1, -1, -1, LEAVE_DS | NO_REQUEST},
        {"the pad again", 1, [] { sio_set_port_device(0, 0); }, -1, -1, -1, 0},
        {"a device on port 2", 1, [] { sio_set_port_device(1, 3); }, -1, -1, -1, 0},
        {"a device of kind -1 is the pad", 1, [] { sio_set_port_device(0, -1); }, -1, -1, -1, 0},
        {"a reset on port 2", 1, [] { sio_reset_dualshock(1); }, -1, -1, -1, 0},
        {"the mode button without its model", 1, [] { sio_set_pad_mode_button(0, 1); }, -1, -1, -1, 0},
        {"sticks on port 2", 1, [] { sio_set_pad_sticks(1, 9, 8, 7, 6); }, -1, -1, -1, 0},
        {"sticks", 1, [] { sio_set_pad_sticks(0, 9, 8, 7, 6); }, -1, -1, -1, STICKS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dirty(c.type, c.kind_after == 2 ? 1 : 2);  // a kind the operation would change
        const PadView before = PadView::now();
        c.op();
        const PadView after = PadView::now();
        std::vector<uint8_t> want = before.section;
        if (c.type_after >= 0) want[TYPE] = uint8_t(c.type_after);
        if (c.kind_after >= 0) want[ANALOG_KIND] = uint8_t(c.kind_after);
        if (c.changes & JOGCON) want[STEERING] = want[WHEEL] = 0;
        if (c.changes & (LEAVE_DS | OUT_OF_CONFIG)) want[IN_CONFIG] = 0;
        if (c.changes & LEAVE_DS) {
            want[LOCK] = 0;
            for (int i = 0; i < 6; ++i) want[MAP + i] = 0xFF;
        }
        if (c.changes & (LEAVE_DS | MOTORS_OFF)) want[SMALL] = want[LARGE] = 0;
        if (c.changes & NO_REQUEST) want[TYPE_REQ] = want[TYPE_REQ + 1] = 0xFF;
        if (std::string(c.name) == "unplugged") want[CONNECTED] = 2;
        EXPECT_EQ(after.section, want);
        EXPECT_EQ(after.device, std::string(c.name) == "a mouse" ? 1 : 0);
        EXPECT_EQ(after.buttons, 0x1234);
        EXPECT_EQ(after.capable, c.capable_after >= 0 ? c.capable_after : 0);
        const std::vector<uint8_t> sticks(after.sticks, after.sticks + 4);
        EXPECT_EQ(sticks, (c.changes & STICKS) ? (std::vector<uint8_t>{9, 8, 7, 6}) : (std::vector<uint8_t>{1, 2, 3, 4}));
        sio_set_port_device(0, 0);
        sio_set_legacy_cfg(0);
    }
}

// The Analog button asks for a toggle only on a plugged, configurable,
// unlocked DualShock in digital or analog mode; a second press cancels it.
TEST_F(SioPadControl, AToggleIsRequestedOnlyWhereTheButtonExists)
{
    auto request = [] { return PadView::now().section[TYPE_REQ]; };
    struct Case {
        const char* name;
        uint8_t type, kind, connected;
        bool capable, locked;
        int port;
        bool ok;
    } cases[] = {
        {"digital", 0, 1, 1, true, false, 0, true},   {"analog", 1, 1, 3, true, false, 0, true},
        {"JogCon", 2, 1, 1, true, false, 0, false},   {"negCon", 3, 1, 1, true, false, 0, false},
        {"a wheel's pad", 1, 2, 1, true, false, 0, false}, {"unplugged", 1, 1, 2, true, false, 0, false},
        {"no config support", 1, 1, 1, false, false, 0, false}, {"locked", 1, 1, 1, true, true, 0, false},
        {"port 2", 1, 1, 1, true, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b(sio_snapshot_bytes());
        sio_snapshot_write(b.data());
        b[TYPE] = c.type, b[ANALOG_KIND] = c.kind, b[CONNECTED] = c.connected, b[LOCK] = c.locked;
        b[TYPE_REQ] = b[TYPE_REQ + 1] = 0xFF;
        ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
        sio_set_pad_config_capable(0, c.capable);
        EXPECT_EQ(sio_toggle_pad_mode(c.port), c.ok ? 1 : 0);
        EXPECT_EQ(request(), c.ok ? 0xFE : 0xFF);
        EXPECT_EQ(sio_toggle_pad_mode(c.port), c.ok ? 1 : 0);
        EXPECT_EQ(request(), 0xFF);
        sio_set_pad_config_capable(0, 1);
    }
    // A request for the JogCon gives the pad the configuration it needs; one for the current type clears it.
    sio_set_pad_config_capable(0, 0);
    sio_request_pad_type(0, 2);
    EXPECT_EQ(request(), 2);
    EXPECT_EQ(sio_get_pad_config_capable(0), 1);
    sio_request_pad_type(1, 1);
    EXPECT_EQ(request(), 2);
    sio_request_pad_type(0, 9);  // out of range: digital
    EXPECT_EQ(request(), 0);
    sio_request_pad_type(0, 1);
    EXPECT_EQ(request(), 0xFF);
}

// The wheel's motor and the DualShock's are reported only for a plugged pad on
// port 1, the wheel's only for the JogCon; a reset puts the DualShock back.
TEST_F(SioPadControl, MotorsAreReportedForAPluggedPadOnly)
{
    dirty(2);
    int32_t small = -1, large = -1, command = -1, strength = -1;
    EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0x40);
    EXPECT_EQ(large, 0x50);
    EXPECT_EQ(sio_get_pad_jogcon_motor(0, &command, &strength), 5);
    EXPECT_EQ(command, 5);
    EXPECT_EQ(sio_get_pad_rumble(0, nullptr, nullptr), 0x40);
    EXPECT_EQ(sio_get_pad_rumble(1, &small, &large), 0) << "port 2 has no pad";
    EXPECT_EQ(large, 0);
    EXPECT_EQ(sio_get_pad_jogcon_motor(0, nullptr, nullptr), 5);
    EXPECT_EQ(sio_get_pad_jogcon_motor(1, &command, &strength), 0);
    EXPECT_EQ(command, 0);
    dirty(1);
    EXPECT_EQ(sio_get_pad_jogcon_motor(0, &command, nullptr), 0);
    dirty(2, 2, 2);  // unplugged, the motors' values left
    EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0);
    EXPECT_EQ(large, 0);
    EXPECT_EQ(sio_get_pad_jogcon_motor(0, &command, &strength), 0);
    EXPECT_EQ(command, 0);
    EXPECT_EQ(sio_get_pad_connected(0), 0);

    dirty(3, 2, 2);
    sio_set_pad_negcon(0, 7, 8, 9);
    uint8_t negcon[3] = {};
    sio_get_pad_negcon(0, negcon);
    EXPECT_EQ(std::vector<uint8_t>(negcon, negcon + 3), (std::vector<uint8_t>{7, 8, 9}));
    sio_get_pad_negcon(1, negcon);
    EXPECT_EQ(std::vector<uint8_t>(negcon, negcon + 3), (std::vector<uint8_t>{0, 0, 0}));
    sio_get_pad_negcon(0, nullptr);
    sio_get_pad_sticks(0, nullptr);
    // The outputs are written to their own length only.
    for (int port : {0, 1}) {
        uint8_t four[5] = {1, 1, 1, 1, 0xAA}, three[4] = {1, 1, 1, 0xAA};
        sio_get_pad_sticks(port, four);
        sio_get_pad_negcon(port, three);
        EXPECT_EQ(four[4], 0xAA) << port;
        EXPECT_EQ(three[3], 0xAA) << port;
    }
    sio_reset_dualshock(0);
    std::vector<uint8_t> want = PadView::now().section;
    want[TYPE] = 0, want[CONNECTED] = 2, want[IN_CONFIG] = 0, want[TYPE_REQ] = want[TYPE_REQ + 1] = 0xFF;
    for (int i = 0; i < 6; ++i) want[MAP + i] = 0xFF;
    want[SMALL] = want[LARGE] = want[STEERING] = want[WHEEL] = want[LOCK] = 0;
    want[ANALOG_KIND] = 1;
    const PadView v = PadView::now();
    EXPECT_EQ(v.section, want);
    EXPECT_EQ(v.buttons, 0xFFFF);
    EXPECT_EQ(v.capable, 1);
    EXPECT_EQ(std::vector<uint8_t>(v.sticks, v.sticks + 4), (std::vector<uint8_t>{0x80, 0x80, 0x80, 0x80}));
    sio_get_pad_negcon(0, negcon);
    EXPECT_EQ(std::vector<uint8_t>(negcon, negcon + 3), (std::vector<uint8_t>{0, 0, 0}));
    sio_reset_dualshock(1);
    for (auto get : {sio_get_pad_connected, sio_get_pad_analog, sio_get_port_device, sio_get_pad_config_capable,
                     sio_get_pad_config_mode, sio_get_pad_mode_locked, sio_get_pad_mode_button})
        EXPECT_EQ(get(1), 0);
    EXPECT_EQ(sio_get_multitap_port(), 0);
    EXPECT_EQ(sio_pad_on_multitap(0), 0);
    EXPECT_EQ(sio_set_multitap_analog(0), 0);
    EXPECT_EQ(sio_get_multitap_analog(), 0);
    EXPECT_EQ(sio_set_multitap_analog(1), 1);
    EXPECT_EQ(sio_get_multitap_analog(), 1);
    sio_set_multitap_analog(0);
    sio_set_legacy_cfg(3);
    EXPECT_EQ(sio_get_legacy_cfg(), 1);
    sio_set_legacy_cfg(0);
    EXPECT_EQ(sio_get_legacy_cfg(), 0);
}

// A netplay start from any state: the pad's part of the section is the same
// canonical one, whatever the type, the device and the exchange in flight.
TEST_F(SioPadControl, NetplayStartLeavesTheSameCanonicalPad)
{
    for (uint8_t type = 0; type < 4; ++type)
        for (int device : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << "type " << int(type) << ", device " << device);
            restart();
            dirty(type);
            sio_set_port_device(0, device);
            sio_set_pads_swapped(1);
            ctrl(uint16_t(CTRL_PORT1 | CT_PORT2));  // the pad in the middle of a poll on port 2
            send(0x01);
            send(0x42);
            sio_netplay_canonicalize_session_pads(1);
            const PadView v = PadView::now();
            std::vector<uint8_t> pad(v.section.begin() + TYPE, v.section.begin() + 34);
            std::vector<uint8_t> want = {0, 3, 0, 0, 0, 0, 0, 0, 0, 0};  // type, plugged, idle, slot 0
            want.insert(want.end(), 8, 0);                                 // an empty reply
            want.insert(want.end(), {0, 0, 0, 0, 0xFF, 0xFF});             // length, index, command, config, request
            EXPECT_EQ(pad, want);
            EXPECT_EQ(v.section[467], 0) << "the pad's exchange dropped";
            const std::vector<uint8_t> motors(v.section.begin() + MAP, v.section.end());
            const uint8_t steering = type == 0 ? 0x22 : 0, wheel = type == 0 ? 5 : 0;
            EXPECT_EQ(motors, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, steering, wheel, 0, 1}));
            EXPECT_EQ(v.buttons, 0xFFFF);
            EXPECT_EQ(v.capable, 1);
            EXPECT_EQ(v.device, 0);
            EXPECT_EQ(std::vector<uint8_t>(v.sticks, v.sticks + 4), (std::vector<uint8_t>{0x80, 0x80, 0x80, 0x80}));
            EXPECT_EQ(sio_get_pads_swapped(), 0);
            // Polled again on port 1 the pad answers at once, as a digital pad.
            ctrl(0);
            EXPECT_EQ(answered(exchange({0x01, 0x42, 0x00, 0x00, 0x00})), (std::vector<uint8_t>{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
        }
}

// The devices in the pad's place answer with what the host gave them.
TEST_F(SioPadControl, DevicesInThePadsPlaceAnswerWithTheHostsValues)
{
    const std::vector<uint8_t> poll = {0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    sio_set_port_device(0, 1);
    sio_mouse_add_motion(0, 900, -900);
    sio_mouse_add_motion(0, 900, -900);
    sio_set_mouse_buttons(0, 1, 0);
    int dx = 0, dy = 0;
    for (int i = 0; i < 10; ++i) {
        const std::vector<uint8_t> r = answered(exchange(poll));
        ASSERT_EQ(r.size(), 7u);
        EXPECT_EQ(r[1], 0x12);
        EXPECT_EQ(r[4] & 0x0C, 0x04) << "the left button down, the right one up";
        dx += int8_t(r[5]), dy += int8_t(r[6]);
    }
    EXPECT_EQ(dx, 1024);
    EXPECT_EQ(dy, -1024);
    sio_mouse_add_motion(0, 5, 6);
    sio_set_mouse_buttons(0, 0, 1);
    sio_mouse_clear_motion(1);
    std::vector<uint8_t> r = answered(exchange(poll));
    EXPECT_EQ((std::vector<uint8_t>{uint8_t(r[4] & 0x0C), r[5], r[6]}), (std::vector<uint8_t>{0x08, 5, 6}));
    sio_set_mouse_buttons(0, 0, 0);
    EXPECT_EQ(answered(exchange(poll))[4] & 0x0C, 0x0C) << "both buttons up";
    sio_mouse_add_motion(0, 5, 6);
    sio_mouse_clear_motion(0);
    sio_mouse_add_motion(1, 5, 6);
    sio_set_mouse_buttons(1, 1, 1);
    r = answered(exchange(poll));
    EXPECT_EQ((std::vector<uint8_t>{uint8_t(r[4] & 0x0C), r[5], r[6]}), (std::vector<uint8_t>{0x0C, 0, 0}));

    sio_set_negcon_state(0, 0x0000, 1, 2, 3, 4);  // a mouse is plugged: ignored
    sio_set_port_device(0, 2);
    EXPECT_EQ(answered(exchange(poll)), (std::vector<uint8_t>{0xFF, 0x23, 0x5A, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00}));
    sio_mouse_add_motion(0, 5, 5);  // a negCon is plugged: ignored
    sio_set_negcon_state(0, 0x0000, 1, 2, 3, 4);
    sio_set_negcon_state(1, 0xFFFF, 9, 9, 9, 9);
    sio_set_guncon_state(0, 0x0000, 0x0123, 0x0045);
    EXPECT_EQ(answered(exchange(poll)), (std::vector<uint8_t>{0xFF, 0x23, 0x5A, 0x07, 0xC7, 1, 2, 3, 4}));

    sio_set_port_device(0, 3);
    EXPECT_EQ(sio_get_port_device(0), 3);
    EXPECT_EQ(sio_get_port_device(1), 0);
    EXPECT_EQ(answered(exchange(poll)), (std::vector<uint8_t>{0xFF, 0x63, 0x5A, 0xFF, 0xFF, 0x01, 0x00, 0x0A, 0x00}));
    sio_set_guncon_state(0, 0x0000, 0x0123, 0x0045);
    sio_set_guncon_state(1, 0xFFFF, 9, 9);
    EXPECT_EQ(answered(exchange(poll)), (std::vector<uint8_t>{0xFF, 0x63, 0x5A, 0xF7, 0x9F, 0x23, 0x01, 0x45, 0x00}));
    sio_set_port_device(0, 1);
    r = answered(exchange(poll));
    EXPECT_EQ((std::vector<uint8_t>{r[1], uint8_t(r[4] & 0x0C), r[5], r[6]}), (std::vector<uint8_t>{0x12, 0x0C, 0, 0}))
        << "a new mouse starts still with its buttons up";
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

namespace sio_test {
namespace {

// The legacy replies are a host choice: a fresh process starts without them.
TEST(SioPadControlDeathTest, AFreshProcessStartsWithoutLegacyReplies)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(sio_get_legacy_cfg() == 0 ? 0 : 1), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sio_test
