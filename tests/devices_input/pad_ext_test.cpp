// The pad view's layers with test hooks in place of the host's: local capture,
// a mod pad transform, the save-state guard and the mouse fold.
#include <gtest/gtest.h>

#include <string>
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

namespace {

// Every hook records its call; the answers are set per case.
struct World {
    std::vector<std::string> log;
    int guard = 0, captured = 1, sampled = 0, released = 0, transformed = 1, host_pad = 0;
    PsxNetPad local{0xBFFF, {0x10, 0x20, 0x30, 0x40}, 0, 1};
    PSXModControllerState source{28, 0xFFF0, 1, 2, 3, 4, 1};
    PSXModPadOutput answer{40, 0x1234, 1, 0x51, 0x52, 0x53, 0x54, {0, 0, 0}};
    PSXModPadFrame frame{};
    PSXModPadOutput def{};
    int capture_guard = -1, resolve_guard = -1;
    std::vector<int> fold;  // local, analog, buttons
};

World* w(void* u) { return static_cast<World*>(u); }

PadExtHooks world_hooks(World* world, bool transform = true, bool host_pad = true)
{
    PadExtHooks h{};
    h.user = world;
    h.guard_active = [](void* u) { return w(u)->guard; };
    h.capture_local = [](void* u, int port, PsxNetPad* out, int guard) {
        w(u)->log.push_back("capture " + std::to_string(port));
        w(u)->capture_guard = guard;
        *out = w(u)->local;
        return w(u)->captured;
    };
    h.source_sample = [](void* u, int port, PSXModControllerState* out, int* released) {
        w(u)->log.push_back("sample " + std::to_string(port));
        *out = w(u)->source;
        *released = w(u)->released;
        return w(u)->sampled;
    };
    h.source_release = [](void* u, int, PsxNetPad* out) {
        w(u)->log.push_back("release");
        *out = PsxNetPad{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 1, 1};
    };
    h.source_resolve = [](void* u, int, const PSXModControllerState* state, int guard, PsxNetPad* io) {
        w(u)->log.push_back("resolve " + std::to_string(io->buttons));
        w(u)->resolve_guard = guard;
        io->sticks[0] = uint8_t(state->lx), io->sticks[1] = uint8_t(state->ly);
        io->sticks[2] = uint8_t(state->rx), io->sticks[3] = uint8_t(state->ry);
        io->mode = 1, io->valid = 1;
    };
    h.mouse_reset = [](void* u) { w(u)->log.push_back("mouse reset"); };
    h.mouse_fold = [](void* u, int local, int analog, uint16_t buttons, uint8_t* rx, uint8_t* ry) {
        w(u)->log.push_back("mouse fold");
        w(u)->fold = {local, analog, buttons};
        *rx = 0x99, *ry = 0x98;
    };
    h.host_extras = [](void*, int, uint32_t* f, uint32_t* l2, uint32_t* r2) { *f = 7, *l2 = 100, *r2 = 200; };
    if (transform)
        h.pad_transform = [](void* u, int, const PSXModPadFrame* f, const PSXModPadOutput* def, PSXModPadOutput* out) {
            w(u)->log.push_back("transform");
            w(u)->frame = *f;
            w(u)->def = *def;
            *out = w(u)->answer;
            return w(u)->transformed;
        };
    if (host_pad)
        h.host_pad = [](void* u, int, uint16_t* buttons, uint8_t sticks[4]) {
            if (!w(u)->host_pad) return 0;
            *buttons = 0x7777;
            sticks[0] = 1, sticks[1] = 2, sticks[2] = 3, sticks[3] = 4;
            return 1;
        };
    return h;
}

std::vector<int> pad(const PsxNetPad& p) { return {p.buttons, p.sticks[0], p.sticks[1], p.sticks[2], p.sticks[3], p.mode, p.valid}; }
std::vector<int> frame(const PSXModPadFrame& f)
{
    return {int(f.struct_size), int(f.port), int(f.buttons), int(f.lx), int(f.ly), int(f.rx), int(f.ry),
            int(f.pad_type), int(f.host_flags), int(f.l2), int(f.r2)};
}

using Log = std::vector<std::string>;

// A mod's source first: released it gives the pad back to the host's profile,
// untouched by a transform; sampled, its buttons are ANDed with the local
// pad's (all up when nothing local), the source decides the rest, and the
// transform is told so (flag 8).
TEST(PadExt, TheModSourceComesFirstAndTheTransformKnowsIt)
{
    World a;
    a.sampled = 1, a.released = 1;
    PadExtHooks h = world_hooks(&a);
    PsxNetPad out{};
    EXPECT_EQ(pad_ext_resolve(&h, 0, &out), 1);
    EXPECT_EQ(a.log, (Log{"sample 0", "release", "mouse reset"}));
    EXPECT_EQ(pad(out), (std::vector<int>{0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1}));

    for (const int got : {1, 0}) {
        SCOPED_TRACE(got);
        World b;
        b.sampled = 1, b.captured = got, b.host_pad = 1;
        b.local.mode = 0;
        h = world_hooks(&b);
        EXPECT_EQ(pad_ext_resolve(&h, 0, &out), 1);
        const int buttons = got ? (0xFFF0 & 0xBFFF) : 0xFFF0;
        EXPECT_EQ(b.log, (Log{"sample 0", "capture 0", "resolve " + std::to_string(buttons), "transform", "mouse fold"}));
        EXPECT_EQ(frame(b.frame), (std::vector<int>{44, 0, buttons, 1, 2, 3, 4, 1, 7 | 8, 100, 200}))
            << "the source's pad, not the host's";
        EXPECT_EQ(std::vector<int>({int(b.def.buttons), int(b.def.pad_type), int(b.def.lx), int(b.def.ry)}),
                  std::vector<int>({buttons, 1, 1, 4}));
        EXPECT_EQ(pad(out), (std::vector<int>{0x1234, 0x51, 0x52, 0x99, 0x98, 1, 1}));
        EXPECT_EQ(b.fold, (std::vector<int>{1, 1, 0x1234}));
    }

    // Without a transform the sampled source is the answer, whatever the local capture said.
    World c;
    c.sampled = 1, c.captured = 0;
    h = world_hooks(&c, false);
    EXPECT_EQ(pad_ext_resolve(&h, 1, &out), 1);
    EXPECT_EQ(c.log, (Log{"sample 1", "capture 1", "resolve " + std::to_string(0xFFF0)}))
        << "no mouse on port 2";
    EXPECT_EQ(pad(out), (std::vector<int>{0xFFF0, 1, 2, 3, 4, 1, 1}));
}

// The local pad: a digital one shows the transform the host's own pad
// (buttons and sticks) in place of the captured view; an analog one, a
// guarded one or one without the host's pad does not. The guard reaches the
// capture and the source, blanks the triggers and the transform's answer,
// and keeps the mouse reset.
TEST(PadExt, TheLocalPadTheHostsOwnPadAndTheGuard)
{
    struct Case {
        const char* name;
        int mode, guard, host_pad;
        bool with_host_pad;
        std::vector<int> frame;  // buttons, sticks
    } cases[] = {
        {"digital", 0, 0, 1, true, {0x7777, 1, 2, 3, 4}},
        {"analog", 1, 0, 1, true, {0xBFFF, 0x10, 0x20, 0x30, 0x40}},
        {"no host pad", 0, 0, 0, true, {0xBFFF, 0x10, 0x20, 0x30, 0x40}},
        {"no host pad hook", 0, 0, 1, false, {0xBFFF, 0x10, 0x20, 0x30, 0x40}},
        {"guarded", 0, 1, 1, true, {0xBFFF, 0x10, 0x20, 0x30, 0x40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World a;
        a.local.mode = uint8_t(c.mode), a.guard = c.guard, a.host_pad = c.host_pad;
        PadExtHooks h = world_hooks(&a, true, c.with_host_pad);
        PsxNetPad out{};
        EXPECT_EQ(pad_ext_resolve(&h, 0, &out), 1);
        EXPECT_EQ(a.capture_guard, c.guard);
        const std::vector<int> seen = frame(a.frame);
        EXPECT_EQ(std::vector<int>(seen.begin() + 2, seen.begin() + 7), c.frame);
        EXPECT_EQ(a.frame.pad_type, uint32_t(c.mode));
        EXPECT_EQ(std::vector<int>({int(a.frame.host_flags), int(a.frame.l2), int(a.frame.r2)}),
                  c.guard ? std::vector<int>({7, 0, 0}) : std::vector<int>({7, 100, 200}));
        if (c.guard) {
            EXPECT_EQ(pad(out), (std::vector<int>{0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1}));
            EXPECT_EQ(a.log.back(), "mouse reset");
        } else {
            EXPECT_EQ(a.log.back(), "mouse fold");
        }
    }

    // A transform that declines leaves the captured pad; nothing captured and
    // no source: no transform, no pad, the mouse reset.
    World b;
    b.transformed = 0;
    PadExtHooks h = world_hooks(&b);
    PsxNetPad out{};
    EXPECT_EQ(pad_ext_resolve(&h, 0, &out), 1);
    EXPECT_EQ(pad(out), (std::vector<int>{0xBFFF, 0x10, 0x20, 0x99, 0x98, 0, 1}));
    EXPECT_EQ(b.fold, (std::vector<int>{1, 0, 0xBFFF}));
    World c;
    c.captured = 0;
    h = world_hooks(&c);
    EXPECT_EQ(pad_ext_resolve(&h, 0, &out), 0);
    EXPECT_EQ(c.log, (Log{"sample 0", "capture 0", "mouse reset"}));

    // A guarded negCon answer: its I, II and L values are released too.
    World g;
    g.guard = 1;
    g.answer = {40, 0x1234, 3, 0x51, 0x52, 0x53, 0x54, {0xA1, 0xA2, 0xA3}};
    h = world_hooks(&g);
    pad_ext_resolve(&h, 0, &out);
    EXPECT_EQ(pad(out), (std::vector<int>{0xFFFF, 0x80, 0, 0, 0, 3, 1}));

    // Without the host's extras the frame carries none.
    World f;
    h = world_hooks(&f);
    h.host_extras = nullptr;
    pad_ext_resolve(&h, 0, &out);
    EXPECT_EQ(std::vector<int>({int(f.frame.host_flags), int(f.frame.l2), int(f.frame.r2)}), std::vector<int>({0, 0, 0}));

    // Without a guard hook nothing is guarded.
    World e;
    h = world_hooks(&e);
    h.guard_active = nullptr;
    pad_ext_resolve(&h, 0, &out);
    EXPECT_EQ(e.capture_guard, 0);
    EXPECT_EQ(e.log.back(), "mouse fold");

    // A guarded source is resolved under the guard too.
    World d;
    d.sampled = 1, d.guard = 1;
    h = world_hooks(&d, false);
    pad_ext_resolve(&h, 0, &out);
    EXPECT_EQ(std::vector<int>({d.capture_guard, d.resolve_guard}), std::vector<int>({1, 1}));
    EXPECT_EQ(d.log.back(), "mouse reset");
}

}  // namespace
