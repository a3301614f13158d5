// Motion tracking for mods on a real machine memory: values recorded in two
// guest frames are paired by address and type, checked against the mod's
// limits and blended back into guest RAM for an in-between fraction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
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

// A capacity the machine cannot hold gives no set rather than one that fails later.
TEST_F(MotionSetTest, ASetTooLargeToHoldIsNotMade)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer aborts on an allocation this large";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address sanitizer aborts on an allocation this large";
#endif
#endif
    // Two buffers of 2^32 entries are hundreds of GiB: refused unless the kernel grants every request.
    std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
    int mode = 0;
    if (overcommit >> mode && mode == 1) GTEST_SKIP() << "the kernel grants any size (overcommit_memory = 1)";
    EXPECT_EQ(psx_motion_set_create(0xFFFFFFFFu), nullptr);
}


// One value of each type, recorded in two frames, blended a quarter of the way
// and written back: each type reads and writes its own layout and no more.
TEST_F(MotionSetTest, EachTypeIsReadBlendedAndWrittenInItsOwnLayout)
{
    constexpr uint32_t kTranslation = 0x80002000, kWords = 0x80002100, kHalves = 0x80002200, kOne = 0x80002300,
                       kRotation = 0x80002400, kTurns = 0x80002500;
    auto halves = [](uint32_t at, int16_t a, int16_t b, int16_t c) {
        psx_mod_write_half(at, uint16_t(a));
        psx_mod_write_half(at + 2, uint16_t(b));
        psx_mod_write_half(at + 4, uint16_t(c));
    };
    auto words = [](uint32_t at, int32_t a, int32_t b, int32_t c) {
        psx_mod_write_word(at, uint32_t(a));
        psx_mod_write_word(at + 4, uint32_t(b));
        psx_mod_write_word(at + 8, uint32_t(c));
    };
    auto record = [&](uint32_t number) {
        psx_motion_begin(set_, number);
        // Recorded in no address order: the lookup must sort them.
        for (const auto& [type, at] : std::vector<std::pair<int, uint32_t>>{
                 {7, kRotation}, {2, kTranslation}, {6, kOne}, {4, kHalves}, {3, kWords}, {5, kTurns}})
            EXPECT_EQ(psx_motion_track(set_, type, at, 1), 1) << type;
    };
    PSXMotionMatrix m = about_z(0, 0, 0, -3);
    psx_motion_write_matrix(kTranslation, &m, 1);
    psx_motion_write_matrix(kRotation, &m, 1);
    words(kWords, 10, -20, 1000);
    halves(kHalves, -100, 200, 8);
    psx_mod_write_word(kOne, uint32_t(-1000));
    halves(kTurns, 4000, -100, 1000);
    record(5);

    m = about_z(60, 100, -200, 3);
    psx_motion_write_matrix(kTranslation, &m, 1);
    psx_motion_write_matrix(kRotation, &m, 1);
    words(kWords, 30, 20, -1000);
    halves(kHalves, -300, 0, 4);
    psx_mod_write_word(kOne, 1000);
    halves(kTurns, 100, 100, 3000);
    record(6);
    MotionStats st{};
    ASSERT_EQ(psx_motion_prepare(set_, nullptr, &st), 6u);
    EXPECT_EQ(st.entries, 6u);
    EXPECT_EQ(st.unmatched, 0u);

    const PSXMotionMatrix sixty = about_z(60, 0, 0, 0);
    PSXMotionMatrix out{};
    ASSERT_EQ(psx_motion_blend_at(set_, 2, kTranslation, &out, 0.25), 1u);
    EXPECT_EQ(std::memcmp(out.m, sixty.m, sizeof out.m), 0) << "the newer rotation, not blended";
    EXPECT_EQ(out.t[0], 25);
    EXPECT_EQ(out.t[1], -50);
    EXPECT_EQ(out.t[2], -2) << "-3 + 6 x 0.25 = -1.5, away from zero";
    out = PSXMotionMatrix{};
    ASSERT_EQ(psx_motion_blend_at(set_, 7, kRotation, &out, 0.5), 1u);
    const int16_t thirty[9] = {3547, -2048, 0, 2048, 3547, 0, 0, 0, 4096};
    EXPECT_EQ(std::memcmp(out.m, thirty, sizeof thirty), 0);
    EXPECT_EQ(out.t[0], 0) << "a rotation alone has no translation";
    EXPECT_EQ(out.t[1], 0);
    int32_t v[3] = {};
    ASSERT_EQ(psx_motion_blend_at(set_, 3, kWords, v, 0.25), 1u);
    EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{15, -10, 500}));
    ASSERT_EQ(psx_motion_blend_at(set_, 4, kHalves, v, 0.25), 1u);
    EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{-150, 150, 7})) << "signed halfwords";
    ASSERT_EQ(psx_motion_blend_at(set_, 5, kTurns, v, 0.25), 1u);
    EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{4049, -50, 1500}));
    int32_t one[3] = {7, 7, 7};
    ASSERT_EQ(psx_motion_blend_at(set_, 6, kOne, one, 0.25), 1u);
    EXPECT_EQ(one[0], -500);
    EXPECT_EQ(one[1], 7) << "a word is handed out alone";
    EXPECT_EQ(psx_motion_blend_at(set_, 6, kOne, nullptr, 0.25), 1u);

    // What apply must leave alone is marked first: the rotation of a
    // translation entry, the translation of a rotation entry, the words beyond.
    for (uint32_t i = 0; i < 9; ++i) psx_mod_write_half(kTranslation + 2 * i, 0x1234);
    words(kRotation + 20, 11, 12, 13);
    psx_mod_write_half(kHalves + 6, 0x5555);
    psx_mod_write_word(kWords + 12, 0x66666666);
    psx_mod_write_word(kOne + 4, 0x77777777);
    psx_mod_write_half(kTurns + 6, 0x8888);
    psx_mod_write_half(kRotation + 18, 0x9999);  // the matrix's spare bytes
    psx_motion_apply(set_, 0.25);
    PSXMotionMatrix back{};
    psx_motion_read_matrix(kTranslation, &back);
    EXPECT_EQ(back.m[0], 0x1234);
    EXPECT_EQ(back.m[8], 0x1234);
    EXPECT_EQ(back.t[0], 25);
    EXPECT_EQ(back.t[1], -50);
    EXPECT_EQ(back.t[2], -2);
    psx_motion_read_matrix(kRotation, &back);
    EXPECT_EQ(back.m[0], int16_t(std::lround(4096 * std::cos(15 * std::numbers::pi / 180))));
    EXPECT_EQ(back.m[1], int16_t(-std::lround(4096 * std::sin(15 * std::numbers::pi / 180))));
    EXPECT_EQ(back.m[8], 4096);
    EXPECT_EQ(back.t[0], 11);
    EXPECT_EQ(back.t[2], 13);
    EXPECT_EQ(psx_mod_read_half(kRotation + 18), 0x9999u);
    EXPECT_EQ(int32_t(psx_mod_read_word(kWords)), 15);
    EXPECT_EQ(int32_t(psx_mod_read_word(kWords + 4)), -10);
    EXPECT_EQ(int32_t(psx_mod_read_word(kWords + 8)), 500);
    EXPECT_EQ(psx_mod_read_word(kWords + 12), 0x66666666u);
    EXPECT_EQ(int16_t(psx_mod_read_half(kHalves)), -150);
    EXPECT_EQ(int16_t(psx_mod_read_half(kHalves + 2)), 150);
    EXPECT_EQ(int16_t(psx_mod_read_half(kHalves + 4)), 7);
    EXPECT_EQ(psx_mod_read_half(kHalves + 6), 0x5555u);
    EXPECT_EQ(int32_t(psx_mod_read_word(kOne)), -500);
    EXPECT_EQ(psx_mod_read_word(kOne + 4), 0x77777777u);
    EXPECT_EQ(psx_mod_read_half(kTurns), 4049u & 0xFFF);
    EXPECT_EQ(psx_mod_read_half(kTurns + 2), uint16_t(-50 & 0xFFF)) << "angles are written within one turn";
    EXPECT_EQ(psx_mod_read_half(kTurns + 4), 1500u);
    EXPECT_EQ(psx_mod_read_half(kTurns + 6), 0x8888u);

    // The matrix writer leaves the rotation alone when asked to.
    const PSXMotionMatrix moved = about_z(90, 1, 2, 3);
    psx_motion_write_matrix(kTranslation, &moved, 0);
    psx_motion_read_matrix(kTranslation, &back);
    EXPECT_EQ(back.m[0], 0x1234);
    EXPECT_EQ(back.t[2], 3);
    psx_motion_write_matrix(kTranslation, nullptr, 1);
    psx_motion_read_matrix(kTranslation, nullptr);

    // The matrix's spare bytes (+18) and what follows it (+32) are neither read nor written.
    constexpr uint32_t kBox = 0x80002600;
    psx_mod_write_half(kBox + 18, 0x9999);
    psx_mod_write_word(kBox + 32, 0xAAAAAAAA);
    psx_motion_write_matrix(kBox, &moved, 1);
    EXPECT_EQ(psx_mod_read_half(kBox + 18), 0x9999u);
    EXPECT_EQ(psx_mod_read_word(kBox + 32), 0xAAAAAAAAu);
    struct {
        PSXMotionMatrix m;
        uint32_t after;
    } box{{}, 0x12345678};
    psx_motion_read_matrix(kBox, &box.m);
    EXPECT_EQ(box.m.t[2], 3);
    EXPECT_EQ(box.after, 0x12345678u);
}

// Each type's pair check, at and just past its limit: the movement limit is
// per frame of distance, the angle limit in radians.
TEST_F(MotionSetTest, EachTypeChecksItsOwnMovement)
{
    constexpr uint32_t kAt = 0x80003000;
    constexpr double kPi = std::numbers::pi;
    struct Value {
        PSXMotionMatrix m;  // types 1, 2 and 7
        int32_t v[3];       // types 3 to 6
    };
    auto put = [](int type, const Value& value) {
        if (type == 1 || type == 2 || type == 7) {
            psx_motion_write_matrix(kAt, &value.m, 1);
        } else if (type == 3 || type == 6) {
            for (int k = 0; k < 3; ++k) psx_mod_write_word(kAt + 4 * k, uint32_t(value.v[k]));
        } else {
            for (int k = 0; k < 3; ++k) psx_mod_write_half(kAt + 2 * k, uint16_t(value.v[k]));
        }
    };
    PSXMotionMatrix skew{};
    skew.m[0] = 5000;  // far from a rotation: compared element by element
    PSXMotionMatrix skew_near = skew, skew_far = skew;
    skew_near.m[0] = 9096;
    skew_far.m[0] = 9097;
    PSXMotionMatrix mirror = about_z(0, 0, 0, 0);
    mirror.m[8] = -4096;
    struct Case {
        const char* what;
        int type;
        Value a, b;
        uint32_t distance;
        std::vector<double> limits;  // empty: none given
        bool pairs;
    };
    const Case cases[] = {
        {"translation at the limit", 2, {about_z(0, 0, 0, 0), {}}, {about_z(170, 30, 0, 0), {}}, 1, {30, 0.1}, true},
        {"translation past the limit", 2, {about_z(0, 0, 0, 0), {}}, {about_z(0, 0, 31, 0), {}}, 1, {30, 0}, false},
        {"the limit is per frame", 2, {about_z(0, 0, 0, 0), {}}, {about_z(0, 0, 0, 60), {}}, 2, {30, 0}, true},
        {"two frames, past", 2, {about_z(0, 0, 0, 0), {}}, {about_z(0, 0, 0, 61), {}}, 2, {30, 0}, false},
        {"no movement limit", 2, {about_z(0, 0, 0, 0), {}}, {about_z(0, 9999, 0, 0), {}}, 1, {0, 0}, true},
        {"matrix within both", 1, {about_z(0, 0, 0, 0), {}}, {about_z(50, 3, 4, 0), {}}, 1, {5, 1.0}, true},
        {"matrix moved too far", 1, {about_z(0, 0, 0, 0), {}}, {about_z(0, 3, 4, 1), {}}, 1, {5, 1.0}, false},
        {"matrix turned too far", 1, {about_z(0, 0, 0, 0), {}}, {about_z(60, 0, 0, 0), {}}, 1, {5, 1.0}, false},
        {"rotation within the angle", 7, {about_z(0, 0, 0, 0), {}}, {about_z(60, 0, 0, 0), {}}, 1, {0, 1.1}, true},
        {"rotation past the angle", 7, {about_z(0, 0, 0, 0), {}}, {about_z(60, 0, 0, 0), {}}, 1, {0, 1.0}, false},
        {"rotation ignores translation", 7, {about_z(0, 0, 0, 0), {}}, {about_z(0, 999, 0, 0), {}}, 1, {1, 1}, true},
        {"170 degrees within pi", 7, {about_z(0, 0, 0, 0), {}}, {about_z(170, 0, 0, 0), {}}, 1, {0, 0}, true},
        {"a reflection is a full turn", 7, {about_z(0, 0, 0, 0), {}}, {mirror, {}}, 1, {}, false},
        {"a full turn allowed", 7, {about_z(0, 0, 0, 0), {}}, {mirror, {}}, 1, {0, 2 * kPi}, true},
        {"no rotation: within 4096", 7, {skew, {}}, {skew_near, {}}, 1, {0, 0.1}, true},
        {"no rotation: past 4096", 7, {skew, {}}, {skew_far, {}}, 1, {}, false},
        {"no rotation, moving back", 7, {skew_far, {}}, {skew, {}}, 1, {}, false},
        {"words at the distance", 3, {{}, {0, 0, 0}}, {{}, {3, 0, 4}}, 1, {5, 0}, true},
        {"words past it", 3, {{}, {0, 0, 0}}, {{}, {3, 0, 4}}, 1, {4.99, 0}, false},
        {"halves at the distance", 4, {{}, {0, 0, 0}}, {{}, {0, -3, -4}}, 1, {5, 0}, true},
        {"halves past it", 4, {{}, {-1, 0, 0}}, {{}, {2, 0, 4}}, 1, {4.99, 0}, false},
        {"a word at the limit", 6, {{}, {100, 0, 0}}, {{}, {90, 0, 0}}, 1, {10, 0}, true},
        {"a word past it", 6, {{}, {100, 0, 0}}, {{}, {111, 0, 0}}, 1, {10, 0}, false},
        {"angles: a half turn by default", 5, {{}, {0, 0, 0}}, {{}, {2048, 2048, 2048}}, 1, {}, true},
        {"angles at the limit", 5, {{}, {100, 0, 0}}, {{}, {0, 0, 100}}, 1, {0, 100 * 2 * kPi / 4096}, true},
        {"angles past it", 5, {{}, {0, 0, 0}}, {{}, {0, 0, 101}}, 1, {0, 100 * 2 * kPi / 4096}, false},
        {"angles past it, first", 5, {{}, {0, 0, 0}}, {{}, {-101, 0, 0}}, 1, {0, 100 * 2 * kPi / 4096}, false},
        {"angles across zero", 5, {{}, {4090, 0, 0}}, {{}, {50, 0, 0}}, 1, {0, 100 * 2 * kPi / 4096}, true},
        {"angles far from zero", 5, {{}, {1000, -1000, 0}}, {{}, {1050, -950, 0}}, 1, {0, 100 * 2 * kPi / 4096},
         true},
        {"angles whole turns apart", 5, {{}, {0, 0, 0}}, {{}, {-8092, 8292, 0}}, 1, {0, 100 * 2 * kPi / 4096}, true},
        {"angles just past a half turn go the other way", 5, {{}, {0, 0, 0}}, {{}, {2049, -2049, 6145}}, 1, {}, true},
        {"angles: no angle limit given", 5, {{}, {0, 0, 0}}, {{}, {2048, 0, 0}}, 1, {0, 0}, true},
        {"angles: the limit at 4096 a turn", 5, {{}, {0, 0, 0}}, {{}, {2048, 0, 0}}, 1, {0, 2047.9 * 2 * kPi / 4096},
         false},
        {"a limit below one unit", 6, {{}, {100, 0, 0}}, {{}, {101, 0, 0}}, 1, {0.5, 0}, false},
        {"eight frames apart", 6, {{}, {0, 0, 0}}, {{}, {0, 0, 0}}, 8, {}, true},
        {"the same frame", 6, {{}, {0, 0, 0}}, {{}, {0, 0, 0}}, 0, {}, false},
    };
    for (const Case& c : cases) {
        psx_motion_invalidate(set_);
        put(c.type, c.a);
        psx_motion_begin(set_, 100);
        ASSERT_EQ(psx_motion_track(set_, c.type, kAt, 3), 1);
        put(c.type, c.b);
        psx_motion_begin(set_, 100 + c.distance);
        ASSERT_EQ(psx_motion_track(set_, c.type, kAt, 3), 1);
        MotionStats st{};
        const uint32_t pairs = psx_motion_prepare(set_, c.limits.empty() ? nullptr : c.limits.data(), &st);
        EXPECT_EQ(pairs, c.pairs ? 1u : 0u) << c.what;
        EXPECT_EQ(st.pairs, pairs) << c.what;
        const bool paired = c.distance >= 1 && c.distance <= 8;
        EXPECT_EQ(st.rejected, paired && !c.pairs ? 1u : 0u) << c.what;
        EXPECT_EQ(st.unmatched, paired ? 0u : 1u) << c.what;
        EXPECT_EQ(st.distance, paired ? c.distance : 0u) << c.what;
    }

    // Half a turn exactly is taken forwards, anything past it the other way round.
    psx_motion_invalidate(set_);
    put(5, {{}, {0, 0, 0}});
    psx_motion_begin(set_, 200);
    ASSERT_EQ(psx_motion_track(set_, 5, kAt, 3), 1);
    put(5, {{}, {2048, 2049, -2048}});
    psx_motion_begin(set_, 201);
    ASSERT_EQ(psx_motion_track(set_, 5, kAt, 3), 1);
    ASSERT_EQ(psx_motion_prepare(set_, nullptr, nullptr), 1u);
    int32_t v[3] = {};
    ASSERT_EQ(psx_motion_blend_at(set_, 5, kAt, v, 0.5), 1u);
    EXPECT_EQ(std::vector<int32_t>(v, v + 3), (std::vector<int32_t>{1024, -1024, 1024}));
}

// A new frame starts empty and drops the pairs prepared before it; forgetting
// the history leaves no pairs and no frame to pair with either.
TEST_F(MotionSetTest, BeginAndInvalidateLeaveNothingOfTheOldFrames)
{
    constexpr uint32_t kA = 0x80005000, kB = 0x80005010;
    auto record = [&](uint32_t number, uint32_t value, bool with_b) {
        psx_mod_write_word(kA, value);
        psx_mod_write_word(kB, value);
        psx_motion_begin(set_, number);
        EXPECT_EQ(psx_motion_track(set_, 6, kA, 1), 1);
        if (with_b) {
            EXPECT_EQ(psx_motion_track(set_, 6, kB, 1), 1);
        }
    };
    record(1, 100, true);
    record(2, 200, true);
    ASSERT_EQ(psx_motion_prepare(set_, nullptr, nullptr), 2u);
    // Frame 3 is recorded into frame 1's buffer, with A only.
    record(3, 300, false);
    psx_mod_write_word(kA, 1);
    psx_motion_apply(set_, 0.5);
    EXPECT_EQ(psx_mod_read_word(kA), 1u) << "frame 2's pairs went with its frame";
    MotionStats st{};
    EXPECT_EQ(psx_motion_prepare(set_, nullptr, &st), 1u);
    EXPECT_EQ(st.entries, 1u) << "frame 1's B is not part of frame 3";
    int32_t v[3] = {};
    EXPECT_EQ(psx_motion_blend_at(set_, 6, kB, v, 0.5), ~0u);

    psx_motion_invalidate(set_);
    psx_mod_write_word(kA, 1);
    psx_motion_apply(set_, 0.5);
    EXPECT_EQ(psx_mod_read_word(kA), 1u) << "no pairs are left to apply";
    EXPECT_EQ(psx_motion_blend_at(set_, 6, kA, v, 0.5), ~0u);
    // A frame number close to 0 still finds nothing to pair with.
    record(4, 400, true);
    EXPECT_EQ(psx_motion_prepare(set_, nullptr, &st), 0u);
    EXPECT_EQ(st.unmatched, 2u);
    EXPECT_EQ(st.distance, 0u);

    // A value recorded after preparing is found too, and the next preparing sorts it in.
    psx_mod_write_word(kA - 16, 5);
    ASSERT_EQ(psx_motion_track(set_, 6, kA - 16, 1), 1);
    ASSERT_EQ(psx_motion_blend_at(set_, 6, kA - 16, v, 0.5), 0u);
    EXPECT_EQ(v[0], 5);
    EXPECT_EQ(psx_motion_prepare(set_, nullptr, &st), 0u);
    EXPECT_EQ(st.entries, 3u);
    v[0] = 0;
    ASSERT_EQ(psx_motion_blend_at(set_, 6, kA - 16, v, 0.5), 0u);
    EXPECT_EQ(v[0], 5);
}

// A value pairs only with the previous frame's value of the same address and
// the same type, whatever else either frame recorded around it.
TEST_F(MotionSetTest, PairsNeedTheSameAddressAndType)
{
    constexpr uint32_t kLow = 0x80006000, kMid = 0x80006100, kHigh = 0x80006200;
    for (uint32_t at : {kLow, kMid, kHigh})
        for (uint32_t k = 0; k < 3; ++k) psx_mod_write_word(at + 4 * k, 0);
    auto record = [&](uint32_t number, const std::vector<std::pair<int, uint32_t>>& values) {
        psx_motion_begin(set_, number);
        for (const auto& [type, at] : values) EXPECT_EQ(psx_motion_track(set_, type, at, 1), 1) << number;
    };
    record(1, {{3, kMid}, {5, kHigh}});
    // Words at an address frame 1 did not record, though the next one has words; a word at kMid
    // (frame 1 had words there); words at kHigh (frame 1 had angles there).
    record(2, {{3, kLow}, {6, kMid}, {3, kHigh}});
    MotionStats st{};
    EXPECT_EQ(psx_motion_prepare(set_, nullptr, &st), 0u);
    EXPECT_EQ(st.unmatched, 3u);
    record(3, {{3, kLow}, {6, kMid}, {3, kHigh}});
    EXPECT_EQ(psx_motion_prepare(set_, nullptr, &st), 3u) << "recorded as before, each finds its own";
    record(4, {{3, kLow}, {3, kHigh}});
    EXPECT_EQ(psx_motion_prepare(set_, nullptr, &st), 2u);
    // Walking past kLow's words of frame 4 must stop at kHigh's, whose type is lower than the word's.
    record(5, {{6, kLow}, {5, kMid}, {3, kHigh}});
    EXPECT_EQ(psx_motion_prepare(set_, nullptr, &st), 1u) << "only kHigh's words";
    EXPECT_EQ(st.unmatched, 2u);
}

// Entries are merged by address and type, the last recording winning with
// its key; the previous frame is sorted for pairing even when nobody
// prepared it; the FNV-1a identity gives the mod stable keys.
TEST_F(MotionSetTest, RecordingsMergeByAddressAndTypeAndKeepTheLastKey)
{
    constexpr uint32_t kA = 0x80004000, kB = 0x80004010;
    auto record = [&](uint32_t number, uint32_t first_key, uint32_t last_key) {
        psx_mod_write_word(kB, 1);
        psx_motion_begin(set_, number);
        EXPECT_EQ(psx_motion_track(set_, 6, kB, first_key), 1);
        psx_mod_write_word(kB, number * 10);
        EXPECT_EQ(psx_motion_track(set_, 6, kB, last_key), 1);
        psx_mod_write_word(kA, number);
        EXPECT_EQ(psx_motion_track(set_, 6, kA, 1), 1);
        EXPECT_EQ(psx_motion_track(set_, 3, kA, 1), 1) << "the same address under another type";
    };
    record(1, 9, 5);
    int32_t v[3] = {};
    ASSERT_EQ(psx_motion_blend_at(set_, 6, kB, v, 0.5), 0u);
    EXPECT_EQ(v[0], 10) << "unsorted, the newest recording answers";
    EXPECT_EQ(psx_motion_blend_at(set_, 4, kA, v, 0.5), ~0u) << "unsorted, the type must match too";
    EXPECT_EQ(psx_motion_blend_at(set_, 6, kA + 4, v, 0.5), ~0u);
    // Frame 2 pairs with frame 1, which was never prepared.
    record(2, 5, 5);
    MotionStats st{};
    EXPECT_EQ(psx_motion_prepare(set_, nullptr, &st), 3u);
    EXPECT_EQ(st.entries, 3u);
    ASSERT_EQ(psx_motion_blend_at(set_, 6, kB, v, 0.5), 1u);
    EXPECT_EQ(v[0], 15);
    ASSERT_EQ(psx_motion_blend_at(set_, 6, kA, v, 0.5), 1u);
    EXPECT_EQ(v[0], 2) << "1.5 rounds away from zero";
    ASSERT_EQ(psx_motion_blend_at(set_, 3, kA, v, 0.5), 1u);
    EXPECT_EQ(v[0], 2);
    EXPECT_EQ(psx_motion_blend_at(set_, 4, kA, v, 0.5), ~0u);
    EXPECT_EQ(psx_motion_blend_at(set_, 6, kA + 4, v, 0.5), ~0u);
    // Frame 3's later recording of B carries key 9: B does not pair.
    record(3, 5, 9);
    EXPECT_EQ(psx_motion_prepare(set_, nullptr, &st), 2u);
    EXPECT_EQ(st.unmatched, 1u);
    ASSERT_EQ(psx_motion_blend_at(set_, 6, kB, v, 0.5), 0u);
    EXPECT_EQ(v[0], 30);
    // Preparing twice pairs the same way.
    EXPECT_EQ(psx_motion_prepare(set_, nullptr, &st), 2u);
    EXPECT_EQ(st.entries, 3u);

    // Nothing open, or no set: zero stats.
    psx_motion_invalidate(set_);
    st = MotionStats{1, 1, 1, 1, 1};
    EXPECT_EQ(psx_motion_prepare(set_, nullptr, &st), 0u);
    EXPECT_EQ(st.entries + st.pairs + st.rejected + st.unmatched + st.distance, 0u);
    st = MotionStats{1, 1, 1, 1, 1};
    EXPECT_EQ(psx_motion_prepare(nullptr, nullptr, &st), 0u);
    EXPECT_EQ(st.entries + st.pairs + st.rejected + st.unmatched + st.distance, 0u);
    EXPECT_EQ(psx_motion_prepare(set_, nullptr, nullptr), 0u);
    psx_motion_begin(nullptr, 1);
    psx_motion_apply(nullptr, 0.5);
    psx_motion_invalidate(nullptr);
    psx_motion_set_destroy(nullptr);

    EXPECT_EQ(psx_motion_identity(0, 0, 0), 0xe23c62b5u);
    EXPECT_EQ(psx_motion_identity(0x04030201, 0x80001000, 0xdeadbeef), 0xbc942f03u);
    EXPECT_EQ(psx_motion_identity(0x01020304, 0x80001000, 0xdeadbeef), 0x8dae405bu) << "low byte first";
}

}  // namespace
