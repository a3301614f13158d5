// Stick axes to stick bytes, and the JogCon's motor bytes to wheel forces.
#include <gtest/gtest.h>

#include "runtime/devices/input/input.h"

namespace {

TEST(StickConversion, RadialDeadzoneKeepsDirection)
{
    struct Case {
        int x, y, dz, anti;
        uint8_t bx, by;
    } cases[] = {
        {0, 0, 3277, 0, 0x80, 0x80},
        {2000, -2000, 3277, 0, 0x80, 0x80},  // inside the deadzone
        {32767, 0, 3277, 0, 0xFF, 0x80},
        {-32768, 0, 3277, 0, 0x00, 0x80},
        {0, -32768, 3277, 0, 0x80, 0x00},
        {23170, 23170, 3277, 0, 0xDA, 0xDA},  // a full diagonal stays a diagonal
        {32767, 32767, 32767, 0, 0x80, 0x80},  // deadzone 32767 turns the stick off
        {3400, 0, 3277, 8000, 0x9F, 0x80},    // just outside: already 8000/32767 of the way
    };
    for (const Case& c : cases) {
        uint8_t x = 0, y = 0;
        psx_stick_to_dualshock(c.x, c.y, c.dz, c.anti, &x, &y);
        EXPECT_EQ(x, c.bx) << c.x << "," << c.y;
        EXPECT_EQ(y, c.by) << c.x << "," << c.y;
    }
    EXPECT_EQ(psx_stick_axis_to_byte(-32768, 3277, 0), 0x00);
    EXPECT_EQ(psx_stick_axis_to_byte(1000, 3277, 0), 0x80);
    EXPECT_EQ(psx_stick_axis_to_byte(32767, 40000, 0), 0x80);
}

TEST(JogconForceFeedback, MotorBytesBecomeForces)
{
    struct Case {
        int command, strength;
        bool invert;
        bool plays;
        int16_t constant;
        uint16_t spring;
    } cases[] = {
        {1, 1, false, true, 2184, 0},
        {2, 15, true, true, 32767, 0},
        {2, 15, false, true, -32767, 0},
        {0x31, 0xF8, false, true, 17475, 0},  // only the low nibbles count
        {3, 15, true, true, 0, 32767},
        {0, 9, false, false, 0, 0},
        {1, 0x10, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        PsxJogconFfb f{};
        EXPECT_EQ(jogcon_ffb_command(c.command, c.strength, c.invert, &f), c.plays) << c.command << "/" << c.strength;
        if (!c.plays) continue;
        EXPECT_EQ(int16_t(f.constant), c.constant) << c.command << "/" << c.strength;
        EXPECT_EQ(f.spring, c.spring);
    }
    // A closed device plays and stops nothing.
    PsxJogconHaptic closed;
    EXPECT_EQ(psx_jogcon_haptic_open(&closed, nullptr), 0);
    const PsxJogconFfbBackend b = psx_jogcon_haptic_backend(&closed);
    PsxJogconFfb f{1000, 0};
    b.play(b.context, &f, 120);
    b.stop(b.context);
    EXPECT_EQ(closed.device, nullptr);
}

}  // namespace
