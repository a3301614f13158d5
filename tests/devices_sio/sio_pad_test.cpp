// The pad protocol: every pad model's ID and report, the DualShock's
// configuration mode and motors, and the ways an exchange ends early.
#include <cstdlib>

#include "tests/devices_sio/sio_fixture.h"

namespace sio_test {
namespace {

using SioPad = Sio;
using Bytes = std::vector<uint8_t>;

const Bytes kPoll = {0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST_F(SioPad, EveryModelAnswersItsIdAndReport)
{
    struct Case {
        const char* name;
        void (*setup)();
        Bytes expected;
    } cases[] = {
        {"digital", [] { sio_set_pad_state_slot(0, 0xBFF7); }, {0xFF, 0x41, 0x5A, 0xF7, 0xBF}},
        {"analog",
         [] {
             sio_set_pad_type(0, 1, 0x10, 0x20, 0x30, 0x40);
             sio_set_pad_state(0xFFFE);
         },
         {0xFF, 0x73, 0x5A, 0xFE, 0xFF, 0x30, 0x40, 0x10, 0x20}},
        {"JogCon turned right", [] { sio_set_pad_type(0, 2, 0x90, 0x80, 0x80, 0x80); },
         {0xFF, 0xE3, 0x5A, 0xFF, 0xFF, 0x10, 0x00, 0x01, 0x00}},
        {"negCon pad",
         [] {
             sio_set_pad_type(0, 3, 0x70, 0x80, 0x80, 0x80);
             sio_set_pad_negcon(0, 0x11, 0x22, 0x33);
         },
         {0xFF, 0x23, 0x5A, 0xFF, 0xFF, 0x70, 0x11, 0x22, 0x33}},
        {"mouse",
         [] {
             sio_set_port_device(0, 1);
             sio_mouse_add_motion(0, 300, -5);
             sio_set_mouse_buttons(0, 1, 0);
         },
         {0xFF, 0x12, 0x5A, 0xFF, 0xF4, 0x7F, 0xFB}},
        {"negCon device",
         [] {
             sio_set_port_device(0, 2);
             sio_set_negcon_state(0, 0x0000, 0x80, 1, 2, 3);
         },
         {0xFF, 0x23, 0x5A, 0x07, 0xC7, 0x80, 0x01, 0x02, 0x03}},
        {"GunCon",
         [] {
             sio_set_port_device(0, 3);
             sio_set_guncon_state(0, 0xDFFF, 0x123, 0x145);
         },
         {0xFF, 0x63, 0x5A, 0xFF, 0xDF, 0x23, 0x01, 0x45, 0x01}},
        {"GunCon idle", [] { sio_set_port_device(0, 3); }, {0xFF, 0x63, 0x5A, 0xFF, 0xFF, 0x01, 0x00, 0x0A, 0x00}},
    };
    for (const Case& c : cases) {
        restart();
        c.setup();
        const std::vector<Answer> a = exchange(kPoll);
        EXPECT_EQ(answered(a), c.expected) << c.name;
        EXPECT_EQ(a.size() > c.expected.size() ? a[c.expected.size()].rx : 0xFF, 0xFF) << c.name;
    }
}

TEST_F(SioPad, DigitalPollEndsWithoutAckAfterTheButtons)
{
    const std::vector<Answer> a = exchange({0x01, 0x42, 0x00, 0x00, 0x00});
    const std::vector<Answer> expected = {{0xFF, true}, {0x41, true}, {0x5A, true}, {0xFF, true}, {0xFF, false}};
    EXPECT_EQ(a, expected);
}

TEST_F(SioPad, RepeatedPollsCarryJogConDirectionAndMouseMotion)
{
    sio_set_pad_type(0, 2, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_sticks(0, 0x90, 0x80, 0x80, 0x80);
    EXPECT_EQ(answered(exchange(kPoll))[7], 0x01);
    EXPECT_EQ(answered(exchange(kPoll))[7], 0x00);
    sio_set_pad_sticks(0, 0x70, 0x80, 0x80, 0x80);
    EXPECT_EQ(answered(exchange(kPoll))[7], 0x02);

    restart();
    sio_set_port_device(0, 1);
    sio_mouse_add_motion(0, 300, 0);
    Bytes xs;
    for (int i = 0; i < 3; ++i) xs.push_back(answered(exchange(kPoll))[5]);
    EXPECT_EQ(xs, (Bytes{127, 127, 46}));
}

TEST_F(SioPad, DualShockConfigurationModeSetsModeLockAndMotors)
{
    // Enter configuration mode from digital; every reply is now eight bytes with ID F3.
    EXPECT_EQ(rx_of(exchange({0x01, 0x43, 0x00, 0x01, 0x00})), (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
    EXPECT_TRUE(sio_get_pad_config_mode(0));
    EXPECT_EQ(answered(exchange(kPoll)), (Bytes{0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80}));
    // Analog, locked.
    exchange({0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(sio_get_pad_analog(0), 1);
    EXPECT_TRUE(sio_get_pad_mode_locked(0));
    EXPECT_EQ(answered(exchange({0x01, 0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})),
              (Bytes{0xFF, 0xF3, 0x5A, 0x01, 0x02, 0x01, 0x02, 0x01, 0x00}));
    EXPECT_EQ(answered(exchange({0x01, 0x46, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00})),
              (Bytes{0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x01, 0x01, 0x14}));
    // Motor map: byte 0 drives the small motor, byte 1 the large one.
    EXPECT_EQ(answered(exchange({0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF})),
              (Bytes{0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_FALSE(sio_get_pad_config_mode(0));
    EXPECT_EQ(answered(exchange({0x01, 0x42, 0x00, 0x40, 0xFF, 0x00, 0x00, 0x00, 0x00}))[1], 0x73);
    int32_t small = 0, large = 0;
    EXPECT_EQ(sio_get_pad_rumble(0, &small, &large), 0x40);
    EXPECT_EQ(large, 0xFF);
    // The map persists across exchanges; the lock refuses a toggle from the host.
    EXPECT_EQ(sio_toggle_pad_mode(0), 0);
    EXPECT_EQ(answered(exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00})).size(), 9u);
    EXPECT_EQ(answered(exchange({0x01, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})),
              (Bytes{0xFF, 0xF3, 0x5A, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(SioPad, JogConConfigurationRepliesAndMotor)
{
    sio_set_pad_type(0, 2, 0x80, 0x80, 0x80, 0x80);
    exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    ASSERT_TRUE(sio_get_pad_config_mode(0));
    // The wheel's identification: its replies follow the parameter byte.
    const struct {
        uint8_t cmd, param;
        Bytes reply;
    } cases[] = {
        {0x45, 0x00, {0xFF, 0xF3, 0x5A, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00}},
        {0x46, 0x00, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
        {0x46, 0x01, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x01, 0x01, 0x14}},
        {0x46, 0x02, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0x47, 0x00, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
        {0x47, 0x01, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {0x4C, 0x00, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}},
        {0x4C, 0x01, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answered(exchange({0x01, c.cmd, 0x00, c.param, 0x00, 0x00, 0x00, 0x00, 0x00})), c.reply)
            << int(c.cmd) << " " << int(c.param);
    // Mapped to motor byte 0, the poll's byte is the wheel motor's command and strength.
    exchange({0x01, 0x4D, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange({0x01, 0x42, 0x00, 0x3A, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(answered(exchange({0x01, 0x42, 0x00, 0x3A, 0x00, 0x00, 0x00, 0x00, 0x00}))[7], 0x30);
    int32_t command = 0, strength = 0;
    sio_get_pad_jogcon_motor(0, &command, &strength);
    EXPECT_EQ(command, 3);
    EXPECT_EQ(strength, 10);
    int32_t small = -1, large = -1;
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(small, 0);  // the wheel's motor is not the DualShock's
    // Another type and back: the wheel's motor starts stopped.
    sio_set_pad_type(0, 1, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_type(0, 2, 0x80, 0x80, 0x80, 0x80);
    sio_get_pad_jogcon_motor(0, &command, &strength);
    EXPECT_EQ(command, 0);
    EXPECT_EQ(strength, 0);
}

TEST_F(SioPad, CommandsTheModelDoesNotAnswerEndTheExchange)
{
    struct Case {
        const char* name;
        const char* pin_f;
        void (*setup)();
        Bytes bytes;
        Answer last;
    } cases[] = {
        {"0x4D outside config mode", nullptr, [] {}, {0x01, 0x4D}, {0x41, false}},
        {"no config support", nullptr, [] { sio_set_pad_config_capable(0, 0); }, {0x01, 0x4D}, {0x41, false}},
        {"no config support, pin-f", "pin-f", [] { sio_set_pad_config_capable(0, 0); }, {0x01, 0x4D},
         {0xFF, false}},
        {"unknown command", nullptr, [] {}, {0x01, 0x50}, {0xFF, false}},
        {"negCon pad config command", nullptr, [] { sio_set_pad_type(0, 3, 0x80, 0x80, 0x80, 0x80); }, {0x01, 0x43},
         {0x23, false}},
        {"mouse config command", nullptr, [] { sio_set_port_device(0, 1); }, {0x01, 0x43}, {0xFF, false}},
        {"unplugged", nullptr, [] { sio_set_pad_connected(0, 0); }, {0x01}, {0xFF, false}},
    };
    for (const Case& c : cases) {
        if (c.pin_f) setenv("PSX_INPUT_ROUTE_PAD_COMMAND_MODEL", c.pin_f, 1);
        else unsetenv("PSX_INPUT_ROUTE_PAD_COMMAND_MODEL");
        restart();
        c.setup();
        EXPECT_EQ(exchange(c.bytes).back(), c.last) << c.name;
    }
}

TEST_F(SioPad, LegacyConfigurationRepliesAndModeToggles)
{
    // Switching the legacy replies on leaves a configuration mode the game entered.
    exchange({0x01, 0x43, 0x00, 0x01, 0x00});
    ASSERT_TRUE(sio_get_pad_config_mode(0));
    sio_set_legacy_cfg(1);
    EXPECT_FALSE(sio_get_pad_config_mode(0));
    exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_FALSE(sio_get_pad_config_mode(0));
    EXPECT_EQ(answered(exchange({0x01, 0x46, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})),
              (Bytes{0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}));
    sio_set_legacy_cfg(0);

    EXPECT_EQ(sio_toggle_pad_mode(0), 1);
    EXPECT_EQ(sio_toggle_pad_mode(0), 1);
    exchange(kPoll);
    EXPECT_EQ(sio_get_pad_analog(0), 0);  // two toggles cancel
    EXPECT_EQ(sio_toggle_pad_mode(0), 1);
    EXPECT_EQ(answered(exchange(kPoll))[1], 0x73);
    EXPECT_EQ(sio_toggle_pad_mode(1), 0);
}

TEST_F(SioPad, ModeToggleKeepsTheMotorMap)
{
    exchange({0x01, 0x43, 0x00, 0x01, 0x00});
    exchange({0x01, 0x4D, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(sio_toggle_pad_mode(0), 1);
    EXPECT_EQ(answered(exchange(kPoll))[1], 0x73);
    // The map the game set survives the player's toggle: byte 0 still drives the large motor.
    exchange({0x01, 0x42, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00});
    int32_t small = -1, large = -1;
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(large, 0x80);
    EXPECT_EQ(small, 0);
}

TEST_F(SioPad, OnlyThePadsPortAnswers)
{
    EXPECT_EQ(exchange({0x01, 0x42}, CTRL_PORT1 | CT_PORT2).front(), (Answer{0xFF, false}));
    sio_set_pads_swapped(1);
    EXPECT_EQ(answered(exchange(kPoll, CTRL_PORT1 | CT_PORT2)).size(), 5u);
    EXPECT_EQ(exchange({0x01, 0x42}).front(), (Answer{0xFF, false}));
}

}  // namespace
}  // namespace sio_test
