#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "runtime/render/opengl/gl_xr.h"

namespace {

static_assert(offsetof(PsxOpenXrStats, stage) == 56);
static_assert(offsetof(PsxOpenXrStats, runtime) == 176);
static_assert(offsetof(PsxOpenXrStats, eye_view) == 392);
static_assert(offsetof(PsxOpenXrStats, submitted_pair_id) == 744);
static_assert(offsetof(PsxOpenXrStats, surface_failures) == 856);
static_assert(offsetof(PsxOpenXrInput, sequence) == 40);
static_assert(offsetof(PsxOpenXrHands, pose) == 96);

TEST(XrInterface, TheBackendAnswersAsOneThatIsNotCompiled)
{
    EXPECT_EQ(psx_openxr_enable(0), 1);
    EXPECT_EQ(psx_openxr_enable(1), 0);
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
    EXPECT_EQ(psx_openxr_interp_gate(1, 0, 1, 1), 0);
}

TEST(XrInterface, InputAndHandRecordsCheckTheirSizeWord)
{
    psx_openxr_enable(0);
    PsxOpenXrInput in{};
    in.size = 95;
    EXPECT_EQ(psx_openxr_input(&in), 0);
    in.size = 96;
    in.focused = 7;
    ASSERT_EQ(psx_openxr_input(&in), 1);
    const uint64_t first = in.sequence;
    EXPECT_EQ(in.focused, 0u);
    ASSERT_EQ(psx_openxr_input(&in), 1);
    EXPECT_EQ(in.sequence, first + 1);
    PsxOpenXrHands hands{};
    EXPECT_EQ(psx_openxr_hands(&hands), 0);
    hands.size = 240;
    ASSERT_EQ(psx_openxr_hands(&hands), 1);
    EXPECT_EQ(hands.age_ms, 0xFFFFFFFFu);
}

TEST(XrInterface, SurfaceRules)
{
    static std::vector<uint8_t> pixels(1024 * 1025 * 4);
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
        void (*change)(PsxOpenXrSurface&);
        int valid;
    };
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
    };
    for (const Case& c : cases) {
        PsxOpenXrSurface s = surface();
        c.change(s);
        EXPECT_EQ(psx_openxr_surface_valid(&s), c.valid) << c.what;
    }
    const PsxOpenXrSurface s = surface();
    EXPECT_EQ(psx_openxr_surface(&s), 0);  // no frame is ever open
    PsxOpenXrSurface out{};
    EXPECT_EQ(psx_openxr_surface_get(0, &out), 0);
}

TEST(XrInterface, DesktopMirrorModes)
{
    const struct {
        const char* value;
        int mode;
    } cases[] = {{nullptr, 1}, {"", 1}, {"0", 0}, {"0sbs", 0}, {"sbs", 2}, {"both", 2}, {"2", 2},
                 {"2x", 1},    {"right", 3}, {"3", 3}, {"r", 3}, {"rx", 1}, {"left", 1}};
    for (const auto& c : cases) EXPECT_EQ(xr_mirror_mode_from(c.value), c.mode) << (c.value ? c.value : "unset");
}

}  // namespace
