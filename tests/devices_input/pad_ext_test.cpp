// The pad view's layers with test hooks in place of the host's: local capture,
// a mod pad transform, the save-state guard and the mouse fold.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/devices/input/pad_ext.h"

namespace {

struct Calls {
    int resets = 0, folds = 0;
    PSXModPadOutput transform{40, 0xFFFF, 0, 0x80, 0x80, 0x80, 0x80, {0, 0, 0}};
    PSXModPadFrame seen{};
    PSXModPadOutput seen_default{};
    int guard = 0;
    int captures = 1;
};

PadExtHooks hooks(Calls* c, bool transform)
{
    PadExtHooks h{};
    h.user = c;
    h.guard_active = [](void* u) { return static_cast<Calls*>(u)->guard; };
    h.capture_local = [](void* u, int, PsxNetPad* out, int) {
        *out = PsxNetPad{0xBFFF, {0x10, 0x20, 0x30, 0x40}, 1, 1};
        return static_cast<Calls*>(u)->captures;
    };
    h.mouse_reset = [](void* u) { ++static_cast<Calls*>(u)->resets; };
    h.mouse_fold = [](void* u, int, int, uint16_t, uint8_t* rx, uint8_t*) {
        ++static_cast<Calls*>(u)->folds;
        *rx = 0x99;
    };
    h.host_extras = [](void*, int, uint32_t* f, uint32_t* l2, uint32_t* r2) { *f = 7, *l2 = 100, *r2 = 200; };
    if (transform)
        h.pad_transform = [](void* u, int, const PSXModPadFrame* f, const PSXModPadOutput* def,
                             PSXModPadOutput* out) {
            auto* c = static_cast<Calls*>(u);
            c->seen = *f;
            c->seen_default = *def;
            *out = c->transform;
            return 1;
        };
    return h;
}

TEST(PadExt, LocalTransformGuardAndMouse)
{
    Calls c;
    PsxNetPad out{};
    PadExtHooks h = hooks(&c, false);
    ASSERT_EQ(pad_ext_resolve(&h, 0, &out), 1);
    EXPECT_EQ(out.buttons, 0xBFFF);
    EXPECT_EQ(out.sticks[2], 0x99);  // the mouse wrote the right stick
    EXPECT_EQ(c.folds, 1);

    c.captures = 0;
    EXPECT_EQ(pad_ext_resolve(&h, 0, &out), 0);
    EXPECT_EQ(c.resets, 1);
    c.captures = 1;

    // A transform answering a digital pad centres the sticks; a negCon routes its values.
    h = hooks(&c, true);
    c.transform.pad_type = 0;
    c.transform.buttons = 0xFFFE;
    ASSERT_EQ(pad_ext_resolve(&h, 0, &out), 1);
    EXPECT_EQ(out.buttons, 0xFFFE);
    EXPECT_EQ(out.sticks[0], 0x80);
    EXPECT_EQ(c.seen.l2, 100u);
    // The transform's default is the captured pad: buttons, mode, sticks in order.
    EXPECT_EQ(c.seen_default.struct_size, 40u);
    EXPECT_EQ(c.seen_default.buttons, 0xBFFFu);
    EXPECT_EQ(c.seen_default.pad_type, 1u);
    EXPECT_EQ(c.seen_default.lx, 0x10u);
    EXPECT_EQ(c.seen_default.ly, 0x20u);
    EXPECT_EQ(c.seen_default.rx, 0x30u);
    EXPECT_EQ(c.seen_default.ry, 0x40u);
    EXPECT_EQ(c.seen_default.negcon[0] | c.seen_default.negcon[1] | c.seen_default.negcon[2], 0u);
    c.transform = {40, 0xFFFF, 3, 0x11, 0, 0, 0, {0xA1, 0xA2, 0xA3}};
    const int resets = c.resets;
    pad_ext_resolve(&h, 0, &out);
    EXPECT_EQ(out.mode, 3);
    EXPECT_EQ(out.sticks[0], 0x11);
    EXPECT_EQ(out.sticks[1], 0xA3);
    EXPECT_EQ(out.sticks[2], 0xA1);
    EXPECT_EQ(out.sticks[3], 0xA2);
    EXPECT_EQ(c.resets, resets + 1);  // no mouse on a negCon

    // The save-state guard: the transform sees no triggers and its answer is neutralised.
    c.guard = 1;
    c.transform = {40, 0x0000, 1, 0, 0, 0, 0, {0, 0, 0}};
    pad_ext_resolve(&h, 0, &out);
    EXPECT_EQ(c.seen.l2, 0u);
    EXPECT_EQ(c.seen.r2, 0u);
    EXPECT_EQ(out.buttons, 0xFFFF);
    EXPECT_EQ(out.sticks[0], 0x80);
}

}  // namespace

namespace {

// A transform's answer laid over a pad: the buttons and the type always, the
// sticks the type has (none for a digital pad; a negCon's twist and its I, II
// and L values in the stick bytes).
TEST(PadExt, ATransformsAnswerTakesTheSticksItsTypeHas)
{
    const struct {
        PSXModPadOutput answer;
        std::vector<int> pad;  // buttons, four sticks, mode
    } cases[] = {
        {{40, 0xDFFF, 0, 0x11, 0x22, 0x33, 0x44, {0x55, 0x66, 0x77}}, {0xDFFF, 0x80, 0x80, 0x80, 0x80, 0}},
        {{40, 0xBFFF, 1, 0x11, 0x22, 0x33, 0x44, {0x55, 0x66, 0x77}}, {0xBFFF, 0x11, 0x22, 0x33, 0x44, 1}},
        {{40, 0x7FFF, 2, 0x01, 0x02, 0x03, 0x04, {0x55, 0x66, 0x77}}, {0x7FFF, 0x01, 0x02, 0x03, 0x04, 2}},
        {{40, 0xFFF7, 3, 0x11, 0x22, 0x33, 0x44, {0x55, 0x66, 0x77}}, {0xFFF7, 0x11, 0x77, 0x55, 0x66, 3}},
    };
    for (const auto& c : cases) {
        PsxNetPad pad{0xFFFF, {0xA0, 0xB0, 0xC0, 0xD0}, 1, 1};
        pad_ext_apply_transform(&c.answer, &pad);
        EXPECT_EQ((std::vector<int>{pad.buttons, pad.sticks[0], pad.sticks[1], pad.sticks[2], pad.sticks[3], pad.mode}),
                  c.pad)
            << "type " << c.answer.pad_type;
        EXPECT_EQ(pad.valid, 1);
    }
    // Nothing to lay over, or nothing to lay it on: the pad stays as it was.
    PsxNetPad pad{0xFFFF, {0xA0, 0xB0, 0xC0, 0xD0}, 1, 1};
    pad_ext_apply_transform(nullptr, &pad);
    EXPECT_EQ((std::vector<int>{pad.buttons, pad.sticks[0], pad.sticks[3], pad.mode}),
              (std::vector<int>{0xFFFF, 0xA0, 0xD0, 1}));
    pad_ext_apply_transform(&cases[1].answer, nullptr);
}

}  // namespace
