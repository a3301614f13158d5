// The pad protocol: every pad model's ID and report, the DualShock's
// configuration mode and motors, and the ways an exchange ends early.
#include <array>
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
        {"JogCon turned left", [] { sio_set_pad_type(0, 2, 0x70, 0x80, 0x80, 0x80); },
         {0xFF, 0xE3, 0x5A, 0xFF, 0xFF, 0xF0, 0xFF, 0x02, 0x00}},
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
        {"mouse, no button", [] { sio_set_port_device(0, 1); }, {0xFF, 0x12, 0x5A, 0xFF, 0xFC, 0x00, 0x00}},
        {"mouse, right button",
         [] {
             sio_set_port_device(0, 1);
             sio_set_mouse_buttons(0, 0, 1);
         },
         {0xFF, 0x12, 0x5A, 0xFF, 0xF8, 0x00, 0x00}},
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
    // The exchange is over: under the same select only a new address byte is answered.
    const std::vector<Answer> more = exchange({0x01, 0x42, 0x00, 0x00, 0x00, 0x00, 0x42, 0x01, 0x42});
    EXPECT_EQ(more[5], (Answer{0xFF, false}));
    EXPECT_EQ(more[6], (Answer{0xFF, false}));
    EXPECT_EQ(more[7], (Answer{0xFF, true}));
    EXPECT_EQ(more[8], (Answer{0x41, true}));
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
    sio_mouse_add_motion(0, 300, -300);
    Bytes xs, ys;
    for (int i = 0; i < 3; ++i) {
        const Bytes r = answered(exchange(kPoll));
        xs.push_back(r[5]);
        ys.push_back(r[6]);
    }
    EXPECT_EQ(xs, (Bytes{127, 127, 46}));
    EXPECT_EQ(ys, (Bytes{0x80, 0x80, uint8_t(-44)}));
    // Another device and back: the buttons held before are let go.
    sio_set_mouse_buttons(0, 1, 1);
    sio_set_port_device(0, 0);
    sio_set_port_device(0, 1);
    EXPECT_EQ(answered(exchange(kPoll))[4], 0xFC);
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
    EXPECT_EQ(answered(exchange({0x01, 0x4D, 0x00, 0x00, 0x01, 0x22, 0x33, 0x44, 0x55})),
              (Bytes{0xFF, 0xF3, 0x5A, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(answered(exchange({0x01, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})),
              (Bytes{0xFF, 0xF3, 0x5A, 0x00, 0x01, 0x22, 0x33, 0x44, 0x55}));
    // Only 0x44's second parameter locks or unlocks; later bytes and other commands do not.
    exchange({0x01, 0x4D, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    exchange({0x01, 0x44, 0x00, 0x01, 0x02, 0x03, 0x03, 0x00, 0x00});
    EXPECT_FALSE(sio_get_pad_mode_locked(0));
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange({0x01, 0x42, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00});
    EXPECT_FALSE(sio_get_pad_mode_locked(0));
    // With no byte mapped, no byte of a poll drives a motor, the one before the first parameter neither.
    int32_t small_before = -1, large_before = -1;
    sio_get_pad_rumble(0, &small_before, &large_before);
    exchange({0x01, 0x42, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(small, small_before);
    EXPECT_EQ(large, large_before);
}

// Every configuration command of a DualShock in configuration mode and with the
// legacy replies, with the parameter byte that rewrites a reply's tail.
TEST_F(SioPad, ConfigurationRepliesOfEachCommand)
{
    struct Case {
        bool legacy;
        uint8_t type, cmd, param;
        Bytes reply;  // empty: the exchange ends after the command byte (RX 0xFF, no ACK)
        uint8_t next = 0x00;  // the byte after the parameter
    } cases[] = {
        {false, 0, 0x43, 0x01, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {false, 0, 0x44, 0x00, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {false, 0, 0x45, 0x00, {0xFF, 0xF3, 0x5A, 0x01, 0x02, 0x00, 0x02, 0x01, 0x00}},
        {false, 1, 0x45, 0x00, {0xFF, 0xF3, 0x5A, 0x01, 0x02, 0x01, 0x02, 0x01, 0x00}},
        {false, 0, 0x46, 0x00, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
        {false, 0, 0x46, 0x01, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x01, 0x01, 0x14}},
        {false, 0, 0x46, 0x00, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}, 0x01},  // only the first parameter counts
        {false, 1, 0x46, 0x02, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {false, 0, 0x47, 0x00, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
        {false, 1, 0x47, 0x01, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {false, 0, 0x4C, 0x00, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}},
        {false, 1, 0x4C, 0x01, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00}},
        {false, 0, 0x4C, 0x02, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {false, 0, 0x4F, 0x00, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {false, 0, 0x48, 0x00, {}},
        {false, 0, 0x50, 0x00, {}},
        {true, 0, 0x43, 0x01, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {true, 0, 0x45, 0x00, {0xFF, 0xF3, 0x5A, 0x01, 0x02, 0x00, 0x02, 0x01, 0x00}},
        {true, 1, 0x45, 0x00, {0xFF, 0xF3, 0x5A, 0x01, 0x02, 0x01, 0x02, 0x01, 0x00}},
        {true, 0, 0x46, 0x01, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}},
        {true, 0, 0x47, 0x01, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}},
        {true, 1, 0x4C, 0x01, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}},
        {true, 0, 0x4D, 0x00, {0xFF, 0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {true, 0, 0x44, 0x01, {}},
        {true, 0, 0x4F, 0x00, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.legacy ? "legacy " : "") << "type " << int(c.type) << " command "
                                        << std::hex << int(c.cmd) << " param " << int(c.param));
        restart();
        if (c.type) sio_set_pad_type(0, c.type, 0x80, 0x80, 0x80, 0x80);
        if (c.legacy) sio_set_legacy_cfg(1);
        else exchange({0x01, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
        const std::vector<Answer> a = exchange({0x01, c.cmd, 0x00, c.param, c.next, 0x00, 0x00, 0x00, 0x00});
        if (c.reply.empty()) {
            EXPECT_EQ(a[1], (Answer{0xFF, false}));
        } else {
            EXPECT_EQ(answered(a), c.reply);
            EXPECT_FALSE(a[8].ack);
        }
        // Neither set of replies leaves the pad in another type or mode.
        EXPECT_EQ(sio_get_pad_analog(0), c.type);
        EXPECT_EQ(sio_get_pad_config_mode(0), c.legacy ? 0 : 1);
    }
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
    sio_set_pad_type(0, 1, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_type(0, 2, 0x80, 0x80, 0x80, 0x80);
    sio_get_pad_jogcon_motor(0, &command, &strength);
    EXPECT_EQ(command, 0);
    EXPECT_EQ(strength, 0) << "a type change stops the wheel's motor";
    int32_t small = -1, large = -1;
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(small, 0);  // the wheel's motor is not the DualShock's
    // Another type and back: the wheel's motor starts stopped.
    sio_set_pad_sticks(0, 0x81, 0x80, 0x80, 0x80);
    exchange(kPoll);
    sio_set_pad_type(0, 1, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_type(0, 2, 0x81, 0x80, 0x80, 0x80);
    sio_get_pad_jogcon_motor(0, &command, &strength);
    EXPECT_EQ(command, 0);
    EXPECT_EQ(strength, 0);
    EXPECT_EQ(answered(exchange(kPoll))[7], 0x01) << "the last steering starts again at 0";
}

TEST_F(SioPad, CommandsTheModelDoesNotAnswerEndTheExchange)
{
    struct Case {
        const char* name;
        const char* env;  // a model switched on for the case
        const char* value;
        void (*setup)();
        Bytes bytes;
        Answer last;
    } cases[] = {
        {"0x4D outside config mode", nullptr, nullptr, [] {}, {0x01, 0x4D}, {0x41, false}},
        {"0x44 outside config mode", nullptr, nullptr, [] {}, {0x01, 0x44}, {0x41, false}},
        {"0x47 outside config mode", nullptr, nullptr, [] {}, {0x01, 0x47}, {0x41, false}},
        {"0x4C outside config mode, analog", nullptr, nullptr,
         [] { sio_set_pad_type(0, 1, 0x80, 0x80, 0x80, 0x80); }, {0x01, 0x4C}, {0x73, false}},
        {"0x48 outside config mode", nullptr, nullptr, [] {}, {0x01, 0x48}, {0xFF, false}},
        {"0x40 outside config mode", nullptr, nullptr, [] {}, {0x01, 0x40}, {0xFF, false}},
        {"0x4F outside config mode", nullptr, nullptr, [] {}, {0x01, 0x4F}, {0xFF, false}},
        {"no config support", nullptr, nullptr, [] { sio_set_pad_config_capable(0, 0); }, {0x01, 0x4D},
         {0x41, false}},
        {"no config support, analog", nullptr, nullptr,
         [] {
             sio_set_pad_type(0, 1, 0x80, 0x80, 0x80, 0x80);
             sio_set_pad_config_capable(0, 0);
         },
         {0x01, 0x4D}, {0xFF, false}},
        {"no config support, pin-f", "PSX_INPUT_ROUTE_PAD_COMMAND_MODEL", "pin-f",
         [] { sio_set_pad_config_capable(0, 0); }, {0x01, 0x4D}, {0xFF, false}},
        {"no config support, pad-ACK model", "PSX_INPUT_ROUTE_PAD_ACK_MODEL", "calderine-2.2.2-digital",
         [] { sio_set_pad_config_capable(0, 0); }, {0x01, 0x4D}, {0xFF, false}},
        {"unknown command", nullptr, nullptr, [] {}, {0x01, 0x50}, {0xFF, false}},
        {"negCon pad config command", nullptr, nullptr, [] { sio_set_pad_type(0, 3, 0x80, 0x80, 0x80, 0x80); },
         {0x01, 0x43}, {0x23, false}},
        {"mouse config command", nullptr, nullptr, [] { sio_set_port_device(0, 1); }, {0x01, 0x43}, {0xFF, false}},
        {"GunCon config command", nullptr, nullptr, [] { sio_set_port_device(0, 3); }, {0x01, 0x43},
         {0xFF, false}},
        {"unplugged", nullptr, nullptr, [] { sio_set_pad_connected(0, 0); }, {0x01}, {0xFF, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsetenv("PSX_INPUT_ROUTE_PAD_COMMAND_MODEL");
        unsetenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL");
        if (c.env) setenv(c.env, c.value, 1);
        restart();
        c.setup();
        // A poll command after the end is no command: the exchange stays over.
        Bytes bytes = c.bytes;
        bytes.push_back(0x42);
        const std::vector<Answer> a = exchange(bytes);
        EXPECT_EQ(a[a.size() - 2], c.last);
        EXPECT_EQ(a.back(), (Answer{0xFF, false}));
    }
    unsetenv("PSX_INPUT_ROUTE_PAD_COMMAND_MODEL");
    unsetenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL");

    // Unplugged between the address byte and the command.
    restart();
    ctrl(CTRL_PORT1);
    EXPECT_EQ(send(0x01), (Answer{0xFF, true}));
    sio_set_pad_connected(0, 0);
    EXPECT_EQ(send(0x42), (Answer{0xFF, false}));
    ctrl(0);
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

// A requested type waits for the next address byte; a locked mode holds it back
// except for a move into or out of the negCon, which also drops the DualShock's
// configuration, lock and motor map.
TEST_F(SioPad, TypeRequestsWaitForTheAddressByteAndTheLock)
{
    const Bytes lock_analog = {0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00};
    const auto id = [] { return answered(exchange(kPoll))[1]; };
    exchange({0x01, 0x43, 0x00, 0x01, 0x00});
    sio_request_pad_type(0, 1);
    EXPECT_EQ(id(), 0xF3);
    EXPECT_EQ(sio_get_pad_analog(0), 0) << "not applied in configuration mode, even unlocked";
    exchange(lock_analog);
    exchange({0x01, 0x4D, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
    sio_request_pad_type(0, 0);
    EXPECT_EQ(id(), 0xF3) << "not applied in configuration mode";
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(id(), 0x73) << "nor while locked";
    EXPECT_EQ(sio_get_pad_analog(0), 1);

    exchange({0x01, 0x42, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00});
    int32_t small = -1, large = -1;
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(large, 0x60);
    sio_request_pad_type(0, 3);
    EXPECT_EQ(sio_get_pad_analog(0), 1) << "only at the next address byte";
    EXPECT_EQ(id(), 0x23);
    EXPECT_FALSE(sio_get_pad_mode_locked(0));
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(large, 0) << "the motors stop";
    sio_request_pad_type(0, 1);
    EXPECT_EQ(id(), 0x73);
    exchange({0x01, 0x43, 0x00, 0x01, 0x00});
    EXPECT_EQ(answered(exchange({0x01, 0x4D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})),
              (Bytes{0xFF, 0xF3, 0x5A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))
        << "the motor map was reset";

    // A toggle asked for during the exchange that locks the mode is dropped, not kept.
    ctrl(CTRL_PORT1);
    send(0x01);
    send(0x44);
    send(0x00);
    EXPECT_EQ(sio_toggle_pad_mode(0), 1);
    for (uint8_t b : {0x01, 0x03, 0x00, 0x00, 0x00, 0x00}) send(b);
    ctrl(0);
    run(2000);
    EXPECT_EQ(id(), 0xF3);
    EXPECT_EQ(sio_get_pad_analog(0), 1);
    exchange({0x01, 0x44, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00});
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_FALSE(sio_get_pad_mode_locked(0));
    EXPECT_EQ(id(), 0x73) << "the dropped toggle does not come back once unlocked";
    EXPECT_EQ(id(), 0x73);

    // Unlocked, a pending digital request applies, once.
    sio_request_pad_type(0, 0);
    EXPECT_EQ(id(), 0x41);
    // The game's own mode choice drops a request still pending.
    exchange({0x01, 0x43, 0x00, 0x01, 0x00});
    sio_request_pad_type(0, 2);
    exchange({0x01, 0x44, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00});
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(id(), 0x73);

    // A requested JogCon becomes the kind analog mode means, and leaving it clears the wheel's state.
    sio_request_pad_type(0, 2);
    EXPECT_EQ(id(), 0xE3);
    exchange({0x01, 0x43, 0x00, 0x01, 0x00});
    exchange({0x01, 0x4D, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange({0x01, 0x42, 0x00, 0x3A, 0x00, 0x00, 0x00, 0x00, 0x00});
    int32_t command = 0, strength = 0;
    sio_get_pad_jogcon_motor(0, &command, &strength);
    EXPECT_EQ(command, 3);
    sio_request_pad_type(0, 0);
    EXPECT_EQ(id(), 0x41);
    sio_get_pad_jogcon_motor(0, &command, &strength);
    EXPECT_EQ(command, 0);
    EXPECT_EQ(strength, 0);
    exchange({0x01, 0x43, 0x00, 0x01, 0x00});
    exchange({0x01, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    sio_get_pad_jogcon_motor(0, &command, &strength);
    EXPECT_EQ(command, 0) << "the wheel's motor was stopped when it was left";
    EXPECT_EQ(id(), 0xE3) << "analog mode now means the wheel";
    // A requested analog pad takes that place back.
    sio_request_pad_type(0, 1);
    EXPECT_EQ(id(), 0x73);
    exchange({0x01, 0x43, 0x00, 0x01, 0x00});
    exchange({0x01, 0x44, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange({0x01, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    exchange({0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(id(), 0x73);
}

// With the Analog button model, a pressed button flips the mode; a request
// applied before does not come back to undo it.
// A pending request applied at the next address byte, over every field it may
// change: a toggle unless locked, a type outside configuration mode unless
// locked (a crossing into or out of the negCon goes through the lock).
TEST_F(SioPad, ARequestAtTheAddressByteChangesItsOwnFields)
{
    enum : unsigned { JOG = 1, LEAVE_DS = 2, CLEARED = 4 };
    struct Case {
        const char* name;
        uint8_t type, kind, config, lock, request;
        int type_after, kind_after;
        unsigned changes;
    } cases[] = {
        {"toggle to analog", 0, 2, 1, 0, 0xFE, 1, 1, JOG | CLEARED},
        {"toggle to digital", 1, 2, 1, 0, 0xFE, 0, -1, JOG | CLEARED},
        {"toggle from the JogCon", 2, 1, 1, 0, 0xFE, 3, -1, JOG | LEAVE_DS | CLEARED},
        {"toggle from the negCon", 3, 1, 1, 0, 0xFE, 2, 2, JOG | LEAVE_DS | CLEARED},
        {"toggle while locked: dropped", 0, 2, 0, 1, 0xFE, -1, -1, CLEARED},
        {"a type in configuration mode waits", 0, 2, 1, 0, 1, -1, -1, 0},
        {"a type while locked waits", 0, 2, 0, 1, 1, -1, -1, 0},
        {"the negCon through the lock", 1, 2, 0, 1, 3, 3, -1, JOG | LEAVE_DS | CLEARED},
        {"out of the negCon through the lock", 3, 2, 0, 1, 1, 1, 1, JOG | LEAVE_DS | CLEARED},
        {"the JogCon", 0, 1, 0, 0, 2, 2, 2, JOG | CLEARED},
        {"digital", 1, 2, 0, 0, 0, 0, -1, JOG | CLEARED},
        {"the same type", 1, 2, 0, 0, 1, -1, 1, CLEARED},
        {"no request", 1, 2, 0, 0, 0xFF, -1, -1, 0},
        {"an unknown request stays", 1, 2, 0, 0, 0x10, -1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        dirty(c.type, c.kind);
        Bytes b = PadView::now().section;
        b[IN_CONFIG] = c.config, b[LOCK] = c.lock;
        b[TYPE_REQ] = c.request, b[TYPE_REQ + 1] = c.request & 0x80 ? 0xFF : 0x00;
        ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
        const Bytes before = PadView::now().section;
        ctrl(CTRL_PORT1);
        send(0x01);
        ctrl(0);
        const Bytes after = PadView::now().section;
        Bytes want = before;
        if (c.type_after >= 0) want[TYPE] = uint8_t(c.type_after);
        if (c.kind_after >= 0) want[ANALOG_KIND] = uint8_t(c.kind_after);
        if (c.changes & JOG) want[STEERING] = want[WHEEL] = 0;
        if (c.changes & LEAVE_DS) {
            want[IN_CONFIG] = want[LOCK] = want[SMALL] = want[LARGE] = 0;
            for (int i = 0; i < 6; ++i) want[MAP + i] = 0xFF;
        }
        if (c.changes & CLEARED) want[TYPE_REQ] = want[TYPE_REQ + 1] = 0xFF;
        for (size_t at : {TYPE, IN_CONFIG, TYPE_REQ, TYPE_REQ + 1, SMALL, LARGE, STEERING, WHEEL, LOCK, ANALOG_KIND})
            EXPECT_EQ(int(after[at]), int(want[at])) << "offset " << at;
        EXPECT_EQ(Bytes(after.begin() + MAP, after.begin() + MAP + 6), Bytes(want.begin() + MAP, want.begin() + MAP + 6));
    }
}

// A pad unplugged between its address byte and the command answers nothing
// more and its protocol is idle again.
TEST_F(SioPad, APadUnpluggedInTheMiddleOfAPollStopsAnswering)
{
    ctrl(CTRL_PORT1);
    ASSERT_TRUE(send(0x01).ack);
    sio_set_pad_connected(0, 0);
    const Answer a = send(0x42);
    EXPECT_FALSE(a.ack);
    EXPECT_EQ(a.rx, 0xFF);
    EXPECT_EQ(PadView::now().section[12], 0);
    ctrl(0);
}

// Each reply ends the protocol at once, RX kept, and leaves no byte of an
// earlier, longer reply in the state; a reply read past its end (a restored
// state can hold one) ends the exchange.
TEST_F(SioPad, ARepliesEndLeavesTheProtocolIdle)
{
    sio_set_pad_type(0, 1, 0x10, 0x20, 0x30, 0x40);
    exchange(kPoll);
    sio_set_pad_type(0, 0, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_state(0x5AA5);
    ctrl(CTRL_PORT1);
    for (uint8_t b : {0x01, 0x42, 0x00, 0x00}) send(b);
    const Answer last = send(0x00);
    EXPECT_FALSE(last.ack);
    EXPECT_EQ(last.rx, 0x5A);
    const Bytes state = PadView::now().section;
    EXPECT_EQ(Bytes(state.begin() + 12, state.begin() + 16), (Bytes{0, 0, 0, 0})) << "idle";
    EXPECT_EQ(Bytes(state.begin() + 20, state.begin() + 31), (Bytes{0x41, 0x5A, 0xA5, 0x5A, 0, 0, 0, 0, 0, 0, 0}));
    ctrl(0);

    for (uint8_t len : {4, 0}) {
        SCOPED_TRACE(int(len));
        ctrl(CTRL_PORT1);
        send(0x01);
        send(0x42);
        Bytes b = PadView::now().section;
        b[28] = len, b[29] = len;  // every byte already sent
        ASSERT_EQ(sio_snapshot_read(b.data(), uint32_t(b.size())), 1);
        const Answer a = send(0x00);
        EXPECT_FALSE(a.ack);
        EXPECT_EQ(a.rx, 0xFF);
        EXPECT_EQ(PadView::now().section[12], 0);
        ctrl(0);
    }
}

TEST_F(SioPad, AppliedRequestDoesNotUndoTheAnalogButton)
{
    setenv("PSX_INPUT_ROUTE_MODE_MODEL", "mirewick-1.29.0", 1);
    restart();
    sio_request_pad_type(0, 1);
    EXPECT_EQ(answered(exchange(kPoll))[1], 0x73);
    sio_set_pad_mode_button(0, 1);
    sio_set_pad_mode_button(0, 0);
    EXPECT_EQ(sio_get_pad_analog(0), 0);
    EXPECT_EQ(answered(exchange(kPoll))[1], 0x41);
    unsetenv("PSX_INPUT_ROUTE_MODE_MODEL");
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

// The poll's button word passes through the replay hook with the pad type;
// a negCon's other commands do not ask it.
TEST_F(SioPad, PollButtonsPassThroughTheReplayHook)
{
    static std::vector<std::array<uint32_t, 3>> calls;
    calls.clear();
    SioHostHooks hooks{};
    hooks.debug_server_update_poll = [](uint32_t zero, uint32_t buttons, uint32_t type) {
        calls.push_back({zero, buttons, type});
        return buttons ^ 0x0101u;
    };
    sio_host_hooks_install(&hooks);
    sio_set_pad_state(0xBFF7);
    EXPECT_EQ(answered(exchange(kPoll)), (Bytes{0xFF, 0x41, 0x5A, 0xF6, 0xBE}));
    sio_set_pad_type(0, 3, 0x70, 0x80, 0x80, 0x80);
    EXPECT_EQ(answered(exchange(kPoll))[3], 0xF6);
    exchange({0x01, 0x43, 0x00});
    const std::vector<std::array<uint32_t, 3>> want = {{0, 0xBFF7, 0}, {0, 0xBFF7, 3}};
    EXPECT_EQ(calls, want);
    hooks.debug_server_update_poll = [](uint32_t, uint32_t buttons, uint32_t) { return buttons; };
    sio_host_hooks_install(&hooks);
}

// The digital pad-ACK model's pad answers 0x00 to its very first address byte, once.
TEST_F(SioPad, FirstAddressByteAfterPowerOnWithThePadAckModel)
{
    setenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL", "calderine-2.2.2-digital", 1);
    restart();
    EXPECT_EQ(exchange(kPoll).front(), (Answer{0x00, true}));
    EXPECT_EQ(exchange(kPoll).front(), (Answer{0xFF, true}));
    unsetenv("PSX_INPUT_ROUTE_PAD_ACK_MODEL");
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
