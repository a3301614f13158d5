/*
 * Pins the behaviour of the OpenXR C interface in a build where the backend is not compiled:
 * enabling fails and no frame opens, yet the input and hands records, the surface checks and the
 * mirror mode parser still give defined answers. The calls act on process-wide state, so status,
 * counters and sequence numbers carry over from one test to the next. Tests that depend on the
 * records therefore begin with psx_openxr_enable(0) and compare hands sequences with a first
 * reading instead of with fixed numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "runtime/render/opengl/gl_xr.h"

namespace {

// These offsets fix the binary layout of the records. Adding, removing or resizing a field ahead
// of one of them stops the build here instead of silently moving everything behind it.
static_assert(offsetof(PsxOpenXrStats, stage) == 56);
static_assert(offsetof(PsxOpenXrStats, runtime) == 176);
static_assert(offsetof(PsxOpenXrStats, eye_view) == 392);
static_assert(offsetof(PsxOpenXrStats, submitted_pair_id) == 744);
static_assert(offsetof(PsxOpenXrStats, surface_failures) == 856);
static_assert(offsetof(PsxOpenXrInput, sequence) == 40);
static_assert(offsetof(PsxOpenXrHands, pose) == 96);

TEST(XrInterface, TheBackendAnswersAsOneThatIsNotCompiled)
{
    // Switching off succeeds even without a backend; only the request to switch on reports
    // failure.
    EXPECT_EQ(psx_openxr_enable(0), 1);
    EXPECT_EQ(psx_openxr_enable(1), 0);
    // Left uninitialised, so the stage text checked below can only come from the call, which also
    // hands back the pointer it was given.
    PsxOpenXrStats s;
    ASSERT_EQ(psx_openxr_stats(&s), &s);
    EXPECT_STREQ(s.stage, "not_compiled");  // set by the first enable or disable
    EXPECT_EQ(psx_openxr_stats(nullptr), nullptr);
    EXPECT_EQ(psx_openxr_session_active(), 0);
    EXPECT_EQ(psx_openxr_begin(640, 480, 100), 0);
    EXPECT_EQ(psx_openxr_view(), 0);
    EXPECT_EQ(psx_openxr_end(1, nullptr), 0);
    EXPECT_EQ(psx_mod_openxr_enable(1), 0);
    EXPECT_EQ(psx_mod_openxr_native_surface(1.0, 1.0, 100), 0);  // not compiled
    EXPECT_EQ(psx_mod_openxr_begin(640, 513, 100), 0);
    EXPECT_EQ(xr_mirror_active(), 0);
    EXPECT_EQ(psx_openxr_interp_gate(1, 1, 1, 1), 1);
    // Each pass clears exactly one argument: zero == 2 calls the gate with 1, 1, 0, 1. With the
    // all-ones call above, this shows that the gate opens only when all four are set.
    for (int zero = 0; zero < 4; ++zero)
        EXPECT_EQ(psx_openxr_interp_gate(zero != 0, zero != 1, zero != 2, zero != 3), 0) << "argument " << zero;
}

TEST(XrInterface, InputAndHandRecordsCheckTheirSizeWord)
{
    psx_openxr_enable(0);
    PsxOpenXrInput in{};
    // The caller states the record size before the call, and one byte short of 96 is refused.
    in.size = 95;
    EXPECT_EQ(psx_openxr_input(&in), 0);
    in.size = 96;
    // A stale value the call has to overwrite; a call that merely returned 1 would leave the 7 in
    // place.
    in.focused = 7;
    ASSERT_EQ(psx_openxr_input(&in), 1);
    // Only the difference between two calls is compared, so the starting number does not matter
    // here.
    const uint64_t first = in.sequence;
    EXPECT_EQ(in.focused, 0u);
    ASSERT_EQ(psx_openxr_input(&in), 1);
    EXPECT_EQ(in.sequence, first + 1);
    PsxOpenXrHands hands{};
    // The zeroed record still has size 0, so it is refused until the size is filled in.
    EXPECT_EQ(psx_openxr_hands(&hands), 0);
    hands.size = 240;
    ASSERT_EQ(psx_openxr_hands(&hands), 1);
    // With no backend the age reads as the largest 32-bit value, where 0 would pass for a fresh
    // sample.
    EXPECT_EQ(hands.age_ms, 0xFFFFFFFFu);
}

TEST(XrInterface, SurfaceRules)
{
    // Static storage lets the lambda below use the buffer without a capture. The extra row gives
    // the 1025-high and 1025-wide cases real memory behind them at four bytes a pixel.
    static std::vector<uint8_t> pixels(1024 * 1025 * 4);
    // Builds a surface that passes every check, so a refusal in the table comes from the one
    // change made to it.
    auto surface = [] {
        PsxOpenXrSurface s{};
        s.size = 64;
        s.width = s.height = 1024;
        s.orientation[3] = 1.0f;
        s.width_m = s.height_m = 1.0f;
        s.pixels = pixels.data();
        return s;
    };
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(PsxOpenXrSurface&);
        int valid;
    };
    // Limits are tested on both sides and are inclusive: 1 to 1024 pixels, 0.001 to 2 metres,
    // positions up to 100 either way. The quaternion needs a length near 1 over all four parts:
    // 0.6 and 0.8 give 0.36 + 0.64 = 1 and pass, while 0.2 added to a full w gives a squared
    // length of 1.04 and fails. NaN has its own cases because every ordered comparison with it is
    // false, so a test for "too large" alone would let it through.
    const Case cases[] = {
        {"1024 x 1024", [](PsxOpenXrSurface&) {}, 1},
        {"height 1025", [](PsxOpenXrSurface& s) { s.height = 1025; }, 0},
        {"width 0", [](PsxOpenXrSurface& s) { s.width = 0; }, 0},
        {"quaternion 0.995", [](PsxOpenXrSurface& s) { s.orientation[3] = 0.995f; }, 1},
        {"quaternion 0.98", [](PsxOpenXrSurface& s) { s.orientation[3] = 0.98f; }, 0},
        {"width_m 2.0", [](PsxOpenXrSurface& s) { s.width_m = 2.0f; }, 1},
        {"width_m 2.01", [](PsxOpenXrSurface& s) { s.width_m = 2.01f; }, 0},
        {"size 63", [](PsxOpenXrSurface& s) { s.size = 63; }, 0},
        {"no pixels", [](PsxOpenXrSurface& s) { s.pixels = nullptr; }, 0},
        {"1 x 1, the right eye, facing the viewer", [](PsxOpenXrSurface& s) { s.width = s.height = 1, s.eye = 1, s.face_viewer = 1; }, 1},
        {"eye 2", [](PsxOpenXrSurface& s) { s.eye = 2; }, 0},
        {"width 1025", [](PsxOpenXrSurface& s) { s.width = 1025; }, 0},
        {"height 0", [](PsxOpenXrSurface& s) { s.height = 0; }, 0},
        {"face_viewer 2", [](PsxOpenXrSurface& s) { s.face_viewer = 2; }, 0},
        {"position 100, -100, 100", [](PsxOpenXrSurface& s) { s.position[0] = 100, s.position[1] = -100, s.position[2] = 100; }, 1},
        {"x 100.01", [](PsxOpenXrSurface& s) { s.position[0] = 100.01f; }, 0},
        {"y -100.01", [](PsxOpenXrSurface& s) { s.position[1] = -100.01f; }, 0},
        {"z 100.01", [](PsxOpenXrSurface& s) { s.position[2] = 100.01f; }, 0},
        {"z infinite", [](PsxOpenXrSurface& s) { s.position[2] = INFINITY; }, 0},
        {"x not a number", [](PsxOpenXrSurface& s) { s.position[0] = NAN; }, 0},
        {"quaternion 1.0025", [](PsxOpenXrSurface& s) { s.orientation[3] = 1.0025f; }, 1},
        {"quaternion 1.01", [](PsxOpenXrSurface& s) { s.orientation[3] = 1.01f; }, 0},
        {"a turn about x", [](PsxOpenXrSurface& s) { s.orientation[0] = 0.6f, s.orientation[3] = 0.8f; }, 1},
        {"x of the quaternion alone", [](PsxOpenXrSurface& s) { s.orientation[0] = 1, s.orientation[3] = 0; }, 1},
        {"y of the quaternion alone", [](PsxOpenXrSurface& s) { s.orientation[1] = 1, s.orientation[3] = 0; }, 1},
        {"z of the quaternion alone", [](PsxOpenXrSurface& s) { s.orientation[2] = 1, s.orientation[3] = 0; }, 1},
        {"z of the quaternion added", [](PsxOpenXrSurface& s) { s.orientation[2] = 0.2f; }, 0},
        {"quaternion not a number", [](PsxOpenXrSurface& s) { s.orientation[1] = NAN; }, 0},
        {"quaternion infinite", [](PsxOpenXrSurface& s) { s.orientation[3] = INFINITY; }, 0},
        {"width_m and height_m 0.001", [](PsxOpenXrSurface& s) { s.width_m = s.height_m = 0.001f; }, 1},
        {"width_m 0.0009", [](PsxOpenXrSurface& s) { s.width_m = 0.0009f; }, 0},
        {"height_m 0.0009", [](PsxOpenXrSurface& s) { s.height_m = 0.0009f; }, 0},
        {"height_m 2.0", [](PsxOpenXrSurface& s) { s.height_m = 2.0f; }, 1},
        {"height_m 2.01", [](PsxOpenXrSurface& s) { s.height_m = 2.01f; }, 0},
        {"width_m not a number", [](PsxOpenXrSurface& s) { s.width_m = NAN; }, 0},
        {"height_m infinite", [](PsxOpenXrSurface& s) { s.height_m = INFINITY; }, 0},
    };
    for (const Case& c : cases) {
        // A fresh surface for each case keeps changes from piling up.
        PsxOpenXrSurface s = surface();
        c.change(s);
        EXPECT_EQ(psx_openxr_surface_valid(&s), c.valid) << c.what;
    }
    EXPECT_EQ(psx_openxr_surface_valid(nullptr), 0);
    const PsxOpenXrSurface s = surface();
    EXPECT_EQ(psx_openxr_surface(&s), 0);  // no frame is ever open
    EXPECT_EQ(psx_openxr_surface(nullptr), 0);
    PsxOpenXrSurface out{};
    EXPECT_EQ(psx_openxr_surface_get(0, &out), 0);
    EXPECT_EQ(psx_mod_openxr_surface(&s), 0);
    PsxOpenXrStats st{};
    psx_openxr_stats(&st);
    // Submissions turned away for want of an open frame count neither as uploads nor as failures.
    EXPECT_EQ((std::vector<uint64_t>{st.surface_uploads, st.surface_failures}), (std::vector<uint64_t>{0, 0}));
}

// Every reset gives the hands record a new sequence; enabling and shutting down
// also drop the input record, and only enabling starts the status afresh.
TEST(XrInterface, ResetsDropTheInputAndStartTheHandsAnew)
{
    psx_openxr_enable(0);
    // Reading the hands does not advance their sequence, so the helper can be called between steps
    // without upsetting the count.
    auto hands = [] {
        PsxOpenXrHands h{};
        h.size = sizeof h;
        EXPECT_EQ(psx_openxr_hands(&h), 1);
        return h;
    };
    // Unlike psx_openxr_input, the snapshot needs no size set beforehand and leaves the sequence
    // alone.
    auto input = [] {
        PsxOpenXrInput in{};
        psx_openxr_input_snapshot(&in);
        return in;
    };
    const PsxOpenXrHands first = hands();
    EXPECT_EQ(first.size, 240u);
    EXPECT_EQ(first.focused, 0u);
    psx_openxr_recenter();
    EXPECT_EQ(hands().sequence, first.sequence + 1);
    EXPECT_EQ(psx_mod_openxr_recenter(), 1);
    EXPECT_EQ(hands().sequence, first.sequence + 2);
    PsxOpenXrInput in{};
    in.size = sizeof in;
    // Values the call must discard: the sequence comes back as 1, counted from the record dropped
    // by the enable above, not as 100.
    in.buttons[1] = 5, in.stick[0][1] = 0.5f, in.sequence = 99;
    ASSERT_EQ(psx_openxr_input(&in), 1);
    // Reading input also renews the hands here, which makes the third step after the two
    // recenters.
    EXPECT_EQ(hands().sequence, first.sequence + 3);
    EXPECT_EQ((std::vector<uint64_t>{in.size, in.buttons[1], in.sequence}), (std::vector<uint64_t>{96, 0, 1}));
    EXPECT_EQ(in.stick[0][1], 0.0f);
    const PsxOpenXrInput stored = input();
    EXPECT_EQ(std::memcmp(&in, &stored, sizeof in), 0);
    psx_openxr_input_snapshot(nullptr);
    EXPECT_EQ(psx_openxr_input(nullptr), 0);
    EXPECT_EQ(psx_openxr_hands(nullptr), 0);
    PsxOpenXrHands wrong{};
    // The size must match exactly; one byte too many is refused just like one too few.
    wrong.size = 241;
    EXPECT_EQ(psx_openxr_hands(&wrong), 0);
    EXPECT_EQ(psx_mod_openxr_hands(&wrong), 0);

    psx_openxr_shutdown();
    // Only one step beyond the last reading, so the null and wrong-size calls in between did not
    // advance the sequence.
    EXPECT_EQ(hands().sequence, first.sequence + 4);
    EXPECT_EQ((std::vector<uint64_t>{input().size, input().sequence}), (std::vector<uint64_t>{0, 0}));
    PsxOpenXrStats s{};
    psx_openxr_stats(&s);
    EXPECT_STREQ(s.stage, "not_compiled") << "the shutdown leaves the status";
    EXPECT_EQ(s.enabled, 0u);
    ASSERT_EQ(psx_openxr_input(&in), 1);
    ASSERT_EQ(psx_openxr_input(&in), 1);
    EXPECT_EQ(in.sequence, 2u);
    psx_openxr_enable(1);
    // Shutdown made it 4, the two input calls 6 and this enable 7; the reset happens even though
    // enabling fails.
    EXPECT_EQ(hands().sequence, first.sequence + 7);
    EXPECT_EQ(input().sequence, 0u);
    psx_openxr_stats(&s);
    EXPECT_STREQ(s.stage, "not_compiled");
    EXPECT_EQ(psx_openxr_session_active(), 0);
}

TEST(XrInterface, DesktopMirrorModes)
{
    // A leading 0 alone selects mode 0, whatever follows, but the other words must match in full:
    // "2" gives 2 while "2x" falls back to 1. An unset value and unknown words such as "left" also
    // give 1.
    const struct {
        const char* value;
        int mode;
    } cases[] = {{nullptr, 1}, {"", 1}, {"0", 0}, {"0sbs", 0}, {"sbs", 2}, {"both", 2}, {"2", 2},
                 {"2x", 1},    {"right", 3}, {"3", 3}, {"r", 3}, {"rx", 1}, {"left", 1}};
    for (const auto& c : cases) EXPECT_EQ(xr_mirror_mode_from(c.value), c.mode) << (c.value ? c.value : "unset");
}

}  // namespace
