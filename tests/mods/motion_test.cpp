// Motion tracking for mods on a real machine memory: values recorded in two
// guest frames are paired by address and type, checked against the mod's
// limits and blended back into guest RAM for an in-between fraction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "mods/mod_motion.h"
#include "mods/mod_service_functions.h"
#include "runtime/machine/machine.h"

namespace {

constexpr uint32_t kMatrix = 0x80001000, kAngles = 0x80001100, kWord = 0x80001200, kVector = 0x80001300;

PSXMotionMatrix about_z(double degrees, int32_t tx, int32_t ty, int32_t tz)
{
    const double a = degrees * std::numbers::pi / 180, c = std::cos(a) * 4096, s = std::sin(a) * 4096;
    const double r[9] = {c, -s, 0, s, c, 0, 0, 0, 4096};
    PSXMotionMatrix m{};
    for (int i = 0; i < 9; ++i) m.m[i] = int16_t(std::lround(r[i]));
    m.t[0] = tx, m.t[1] = ty, m.t[2] = tz;
    return m;
}

void put_angles(int16_t a, int16_t b, int16_t c)
{
    psx_mod_write_half(kAngles, uint16_t(a));
    psx_mod_write_half(kAngles + 2, uint16_t(b));
    psx_mod_write_half(kAngles + 4, uint16_t(c));
}

class MotionSetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::vector<uint8_t> bios(512 * 1024, 0);
        ASSERT_EQ(machine_memory_init(bios.data(), bios.size()), 1);
        set_ = psx_motion_set_create(8);
        ASSERT_NE(set_, nullptr);
    }
    void TearDown() override { psx_motion_set_destroy(set_); }
    // One guest frame: the game's values written, then recorded by the mod.
    MotionStats frame(uint32_t number, double degrees, int32_t tx, int16_t angle, uint32_t word, uint32_t key = 7,
                      const double* limits = nullptr)
    {
        const PSXMotionMatrix m = about_z(degrees, tx, 2 * tx, 3 * tx);
        psx_motion_write_matrix(kMatrix, &m, 1);
        put_angles(angle, 0, 0);
        psx_motion_begin(set_, number);
        EXPECT_EQ(psx_motion_track(set_, 1, kMatrix, 1), 1);
        EXPECT_EQ(psx_motion_track(set_, 5, kAngles, 2), 1);
        // The same word recorded twice in a frame: the later value counts.
        psx_mod_write_word(kWord, word - 50);
        EXPECT_EQ(psx_motion_track(set_, 6, kWord, key), 1);
        psx_mod_write_word(kWord, word);
        EXPECT_EQ(psx_motion_track(set_, 6, kWord, key), 1);
        MotionStats st{};
        psx_motion_prepare(set_, limits, &st);
        return st;
    }
    MotionSet* set_ = nullptr;
};

TEST_F(MotionSetTest, TwoFramesArePairedAndBlendedBackIntoGuestRam)
{
    MotionStats st = frame(10, 0, 0, 4000, 100);
    EXPECT_EQ(st.entries, 3u) << "the word recorded twice is merged";
    EXPECT_EQ(st.pairs, 0u);
    EXPECT_EQ(st.unmatched, 3u) << "no earlier frame to pair with";
    st = frame(11, 60, 100, 100, 300);
    EXPECT_EQ(st.pairs, 3u);
    EXPECT_EQ(st.distance, 1u);

    PSXMotionMatrix m{};
    ASSERT_EQ(psx_motion_blend_at(set_, 1, kMatrix, &m, 0.5), 1u);
    const int16_t thirty[9] = {3547, -2048, 0, 2048, 3547, 0, 0, 0, 4096};
    EXPECT_EQ(std::memcmp(m.m, thirty, sizeof thirty), 0);
    EXPECT_EQ(m.t[0], 50);
    EXPECT_EQ(m.t[2], 150);
    int32_t angles[3] = {};
    ASSERT_EQ(psx_motion_blend_at(set_, 5, kAngles, angles, 0.5), 1u);
    EXPECT_EQ(angles[0], 4098) << "4000 and 100 meet the shorter way round, through 0";
    EXPECT_EQ(psx_motion_blend_at(set_, 3, kAngles, angles, 0.5), ~0u) << "nothing recorded under that type";

    psx_motion_apply(set_, 0.25);
    PSXMotionMatrix back{};
    psx_motion_read_matrix(kMatrix, &back);
    EXPECT_EQ(back.t[0], 25);
    EXPECT_EQ(back.t[1], 50);
    EXPECT_EQ(back.m[0], int16_t(std::lround(4096 * std::cos(15 * std::numbers::pi / 180))));
    EXPECT_EQ(psx_mod_read_half(kAngles), 4049u) << "4000 + 196 x 0.25";
    EXPECT_EQ(psx_mod_read_word(kWord), 150u);
}

TEST_F(MotionSetTest, PairsFailOnKeysLimitsAndFrameDistances)
{
    frame(20, 0, 0, 0, 0);
    // The word's key changed: not the same value any more.
    MotionStats st = frame(21, 10, 10, 10, 10, 8);
    EXPECT_EQ(st.pairs, 2u);
    EXPECT_EQ(st.unmatched, 1u);
    // At most 20 units a frame and 0.5 rad: the matrix moved 10 x sqrt(14) ~ 37 units.
    const double limits[2] = {20, 0.5};
    st = frame(22, 10, 20, 20, 10, 8, limits);
    EXPECT_EQ(st.rejected, 1u);
    EXPECT_EQ(st.pairs, 2u);
    PSXMotionMatrix m{};
    EXPECT_EQ(psx_motion_blend_at(set_, 1, kMatrix, &m, 0.5), 0u) << "a rejected value answers its current value";
    EXPECT_EQ(m.t[0], 20);
    // Nine frames on, or back in time, nothing pairs.
    EXPECT_EQ(frame(31, 10, 20, 20, 10, 8).pairs, 0u);
    EXPECT_EQ(frame(30, 10, 20, 20, 10, 8).pairs, 0u);
    // Forgotten history: the next frame has nothing to pair with.
    psx_motion_invalidate(set_);
    EXPECT_EQ(frame(31, 10, 20, 20, 10, 8).pairs, 0u);
    psx_mod_write_word(kWord, 77);
    psx_motion_apply(set_, 0.5);
    EXPECT_EQ(psx_mod_read_word(kWord), 77u) << "apply without pairs writes nothing";
}

TEST_F(MotionSetTest, TrackingRefusesWhatItCannotRecord)
{
    EXPECT_EQ(psx_motion_track(set_, 3, kVector, 1), 0) << "no frame begun";
    psx_motion_begin(set_, 1);
    EXPECT_EQ(psx_motion_track(set_, 0, kVector, 1), 0);
    EXPECT_EQ(psx_motion_track(set_, 8, kVector, 1), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(psx_motion_track(set_, 3, kVector + 16 * uint32_t(i), 1), 1);
    EXPECT_EQ(psx_motion_track(set_, 3, kVector + 256, 1), 0) << "the set holds 8";
    EXPECT_EQ(psx_motion_track(nullptr, 3, kVector, 1), 0);
    EXPECT_EQ(psx_motion_blend_at(nullptr, 3, kVector, nullptr, 0.5), ~0u);
    // Before preparing, a lookup finds the newest recording of the address.
    int32_t v[3] = {1, 1, 1};
    psx_mod_write_word(kVector, 0xFFFFFFFF);
    ASSERT_EQ(psx_motion_track(set_, 3, kVector, 1), 0);
    EXPECT_EQ(psx_motion_blend_at(set_, 3, kVector, v, 0.5), 0u);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(psx_motion_set_create(0), nullptr);
}

}  // namespace
