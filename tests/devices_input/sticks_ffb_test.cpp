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
        // On the deadzone's edge the stick is still centred, one unit past it is not.
        {3277, 0, 3277, 8000, 0x80, 0x80},
        {3278, 0, 3277, 8000, 0x9F, 0x80},
        {0, -3278, 3277, 8000, 0x80, 0x60},
        {-3278, 0, 3277, 0, 0x7F, 0x80},  // a small negative value shifts down to 0x7F
        {16000, -9000, 3277, 0, 0xB9, 0x5F},
        {16000, -9000, 0, 0, 0xBE, 0x5C},
        {12000, 5000, 3277, 8000, 0xBA, 0x98},
        // Out-of-range settings are clamped: anti-deadzone to 0..32767, deadzone to 0..32767.
        {16000, -9000, 3277, 40000, 0xEF, 0x41},
        {16000, -9000, 3277, -500, 0xB9, 0x5F},
        {16000, -9000, -3277, 0, 0xBE, 0x5C},
        {20000, 10000, 40000, 0, 0x80, 0x80},
        {32767, 32767, 40000, 0, 0x80, 0x80},
        {3411, 11843, 3277, 40000, 0xA3, 0xFA},  // an anti-deadzone of 32768 would round one unit over
        {3495, 12838, 3277, -5, 0x8B, 0xA9},     // and one of 1 one unit over the other way
        {1, 0, 0, 8000, 0x9F, 0x80},             // the least push with no deadzone
        {20000, 10000, 32766, 0, 0x80, 0x80},
        // Past full deflection the length counts as 32767.
        {32767, 32767, 32766, 0, 0xDA, 0xDA},
        {-32768, -32768, 0, 0, 0x25, 0x25},
        {-30000, -30000, 3277, 0, 0x25, 0x25},
        {-383, 0, 0, 0, 0x7E, 0x80},
        {383, 0, 0, 0, 0x81, 0x80},
    };
    for (const Case& c : cases) {
        uint8_t x = 0, y = 0;
        psx_stick_to_dualshock(c.x, c.y, c.dz, c.anti, &x, &y);
        EXPECT_EQ(x, c.bx) << c.x << "," << c.y << " dz " << c.dz << " anti " << c.anti;
        EXPECT_EQ(y, c.by) << c.x << "," << c.y << " dz " << c.dz << " anti " << c.anti;
    }
    uint8_t only_y = 0;
    psx_stick_to_dualshock(0, 32767, 0, 0, nullptr, &only_y);
    EXPECT_EQ(only_y, 0xFF) << "either output may be left out";

    // One axis on its own (the negCon twist).
    struct AxisCase {
        int value, dz, anti;
        uint8_t byte;
    } axis_cases[] = {
        {-32768, 3277, 0, 0x00},
        {1000, 3277, 0, 0x80},
        {32767, 40000, 0, 0x80},
        {-12000, 3277, 0, 0x5A},
        {-20000, 3277, 0, 0x37},
        {3277, 3277, 8000, 0x80},
        {3278, 3277, 8000, 0x9F},
        {-3278, 3277, 0, 0x7F},
        {1000, -5, 0, 0x83},
        {32767, 32767, 0, 0x80},
        {-32768, 32767, 0, 0x80},  // a deadzone of 32767 turns the axis off, even at -32768
        {3737, 3277, -5, 0x81},    // an anti-deadzone of 1 would round one unit over
        {1, 0, 8000, 0x9F},        // the least push with no deadzone
        {32767, 32766, 0, 0xFF},
        {20000, 3277, 8000, 0xD6},
        {20000, 3277, -300, 0xC8},
        {20000, 3277, 40000, 0xFF},
        {-32768, 0, 0, 0x00},
        {32767, 0, 0, 0xFF},
        {0, 0, 8000, 0x80},
        {-1, 0, 0, 0x7F},
    };
    for (const AxisCase& c : axis_cases) {
        EXPECT_EQ(psx_stick_axis_to_byte(c.value, c.dz, c.anti), c.byte)
            << c.value << " dz " << c.dz << " anti " << c.anti;
    }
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
