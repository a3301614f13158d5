// The mod's mouse policy: which clicks capture, which are taken from the game,
// and what the mod hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "platform/platform_input.h"
#include "runtime/devices/input/keybinds.h"
#include "runtime/devices/input/local_mouse.h"

namespace {

std::vector<uint32_t> s_events;
std::vector<PSXModMouseEvent> s_log;  // the same events whole
int s_gate = 1;
uint32_t s_gate_buttons = 0;
PSXModMouseSample s_sample{16, 0, 0x80, 0x80};

constexpr uint64_t MS = 1000000ull;

struct Policy : testing::Test {
    psx::LocalMousePolicy p;
    bool captured_host = false;
    std::vector<std::string> notices;
    void SetUp() override
    {
        s_events.clear();
        s_log.clear();
        s_gate = 1;
        p.user = this;
        p.capture = [](void* u, bool on) {
            static_cast<Policy*>(u)->captured_host = on;
            return true;
        };
        p.notice = [](void* u, const char* t) { static_cast<Policy*>(u)->notices.push_back(t); };
        PSXModMousePolicy r{32, 2, [](uint32_t b) { return s_gate_buttons = b, s_gate; },
                            [](const PSXModMouseEvent* e) { s_events.push_back(e->kind), s_log.push_back(*e); },
                            [](uint64_t, PSXModMouseSample* s) { *s = s_sample; }};
        ASSERT_TRUE(p.install(&r));
        EXPECT_EQ(s_events, std::vector<uint32_t>{0}) << "a new policy starts from a release";
        EXPECT_FALSE(p.install(&r));  // a second policy is refused
        s_events.clear();
        s_log.clear();
        p.update(1000 * MS, view());
    }
    static psx::LocalMouseHost view(uint8_t conflict = 0)
    {
        psx::LocalMouseHost v;
        v.live = v.focused = v.local = v.analog = 1;
        v.conflict = conflict;
        return v;
    }
};

TEST_F(Policy, FreshClickCapturesAndOldClickReleases)
{
    // A press 300 ms old releases instead of capturing, and is left to the game.
    EXPECT_FALSE(p.control(700 * MS, 1000 * MS, psx::kMouseLeft, true, false));
    EXPECT_FALSE(p.captured());
    EXPECT_EQ(s_events, std::vector<uint32_t>{0});
    EXPECT_FALSE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, false, false));

    // A fresh press (newer than the last frame's update) captures and is taken;
    // its repeat does nothing more.
    EXPECT_TRUE(p.control(1002 * MS, 1005 * MS, psx::kMouseLeft, true, false));
    EXPECT_TRUE(p.captured());
    EXPECT_TRUE(captured_host);
    EXPECT_FALSE(p.control(1003 * MS, 1005 * MS, psx::kMouseLeft, true, true));
    p.motion(1004 * MS, 1005 * MS, 0, 0);  // nothing to send
    p.motion(1004 * MS, 1005 * MS, 4, -2);
    EXPECT_EQ(s_events, (std::vector<uint32_t>{0, 1, 2}));

    // Without persistent capture the release ends it, and is taken too.
    EXPECT_TRUE(p.control(1006 * MS, 1008 * MS, psx::kMouseLeft, false, false));
    EXPECT_FALSE(p.captured());
    EXPECT_FALSE(captured_host);
}

TEST_F(Policy, GateEscapeSamplesAndConflicts)
{
    s_gate = 0;
    EXPECT_FALSE(p.control(990 * MS, 1000 * MS, psx::kMouseLeft, true, false));  // the game keeps the click
    EXPECT_FALSE(p.captured());
    p.control(991 * MS, 1000 * MS, psx::kMouseLeft, false, false);
    s_gate = 1;
    EXPECT_FALSE(p.control(0, 1000 * MS, psx::kControlEscape, true, false));  // not captured: not taken

    ASSERT_TRUE(p.control(992 * MS, 1000 * MS, psx::kMouseLeft, true, false));
    uint8_t rx = 0x80, ry = 0x80;
    s_sample = {16, 1, 200, 60};
    p.sample(1000 * MS, &rx, &ry);
    EXPECT_EQ(rx, 200);
    EXPECT_EQ(ry, 60);
    s_gate = 0;  // the gate closes: the sample is not taken and the capture ends
    s_sample = {16, 1, 10, 10};
    p.sample(1000 * MS, &rx, &ry);
    EXPECT_EQ(rx, 200);
    EXPECT_FALSE(p.captured());
    s_gate = 1;
    p.control(993 * MS, 1000 * MS, psx::kMouseLeft, false, false);
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));  // newer than the release
    s_sample = {16, 1, 300, 60};
    p.sample(1000 * MS, &rx, &ry);
    EXPECT_FALSE(p.captured());  // an invalid sample ends the capture
    s_sample = {16, 0, 0x80, 0x80};

    // Left Alt bound on P1: no hold starts, and the notice shows once.
    p.update(1010 * MS, view(1));
    p.update(1020 * MS, view(1));
    EXPECT_EQ(notices, std::vector<std::string>{"Mouse hold disabled: control is bound to P1"});
    p.control(1015 * MS, 1020 * MS, psx::kMouseLeft, false, false);
    ASSERT_TRUE(p.control(1021 * MS, 1025 * MS, psx::kMouseLeft, true, false));
    s_events.clear();
    EXPECT_FALSE(p.control(1022 * MS, 1025 * MS, psx::kControlLeftAlt, true, false));
    EXPECT_TRUE(s_events.empty());
    EXPECT_TRUE(p.control(1023 * MS, 1025 * MS, psx::kControlEscape, true, false));
    EXPECT_FALSE(p.captured());
}

// While captured, the hold key sends its press and release, and the wheel
// reaches the mod only when it moved.
TEST_F(Policy, HoldAndWheelWhileCaptured)
{
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    s_events.clear();
    EXPECT_FALSE(p.control(1003 * MS, 1004 * MS, psx::kControlLeftAlt, true, false));
    EXPECT_FALSE(p.control(1005 * MS, 1006 * MS, psx::kControlLeftAlt, false, false));
    EXPECT_FALSE(p.wheel(1007 * MS, 1008 * MS, 0, 0));
    EXPECT_TRUE(p.wheel(1007 * MS, 1008 * MS, 0, 1));
    EXPECT_EQ(s_events, (std::vector<uint32_t>{3, 4, 5}));
}

// Persistent capture outlives the button's release; with capture across
// transitions a held Start or closed gate only suspends it, announced once,
// while a moved stick or lost focus still ends it.
TEST_F(Policy, PersistentCaptureSuspendsAcrossTransitions)
{
    psx::LocalMousePolicy empty;
    EXPECT_FALSE(empty.persistent_capture(true));  // no policy installed
    EXPECT_FALSE(empty.capture_across_transitions(true));

    ASSERT_TRUE(p.persistent_capture(true));
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    EXPECT_TRUE(p.control(1003 * MS, 1004 * MS, psx::kMouseLeft, false, false));  // the release is taken
    EXPECT_TRUE(p.captured());
    s_gate = 0;  // without capture across transitions a closed gate ends it
    p.update(1010 * MS, view());
    EXPECT_FALSE(p.captured());
    s_gate = 1;

    ASSERT_TRUE(p.capture_across_transitions(true));
    p.update(1020 * MS, view());
    ASSERT_TRUE(p.control(1021 * MS, 1022 * MS, psx::kMouseLeft, true, false));
    p.control(1023 * MS, 1024 * MS, psx::kMouseLeft, false, false);
    s_events.clear();
    psx::LocalMouseHost held = view();
    held.start_held = 1;
    p.update(1030 * MS, held);
    p.update(1031 * MS, held);
    EXPECT_TRUE(p.captured());
    EXPECT_TRUE(captured_host);
    EXPECT_EQ(s_events, std::vector<uint32_t>{0});  // one neutral event for the suspension
    s_gate = 0;
    p.update(1035 * MS, view());
    EXPECT_TRUE(p.captured());
    s_gate = 1;
    p.update(1040 * MS, view());  // resumed: motion from before this frame is dropped
    p.motion(1036 * MS, 1041 * MS, 3, 3);
    p.motion(1041 * MS, 1042 * MS, 3, 3);
    EXPECT_EQ(s_events, (std::vector<uint32_t>{0, 2}));
    p.update(1050 * MS, held);  // a new suspension is announced again
    EXPECT_EQ(s_events, (std::vector<uint32_t>{0, 2, 0}));

    for (int which : {0, 1}) {
        p.update(1060 * MS + which * 20 * MS, view());
        if (!p.captured()) {
            p.control(1061 * MS + which * 20 * MS, 1062 * MS + which * 20 * MS, psx::kMouseLeft, true, false);
            p.control(1063 * MS + which * 20 * MS, 1064 * MS + which * 20 * MS, psx::kMouseLeft, false, false);
        }
        ASSERT_TRUE(p.captured()) << which;
        psx::LocalMouseHost gone = view();
        if (which == 0) gone.stick_moved = 1;
        else gone.focused = 0;
        p.update(1070 * MS + which * 20 * MS, gone);
        EXPECT_FALSE(p.captured()) << which;
        EXPECT_FALSE(captured_host) << which;
    }
}

// Ending a capture resets what the next one is judged by: clicks from before
// the last frame are stale, but not those between it and the last event; a
// switch of the capture modes ends the capture; a suspension after a release
// is announced anew.
TEST_F(Policy, EndingACaptureResetsItsBookkeeping)
{
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    ASSERT_TRUE(p.control(1003 * MS, 1004 * MS, psx::kControlEscape, true, false));
    p.control(1003 * MS, 1004 * MS, psx::kMouseLeft, false, false);
    EXPECT_FALSE(p.control(999 * MS, 1004 * MS, psx::kMouseLeft, true, false));  // older than the last frame
    p.control(999 * MS, 1004 * MS, psx::kMouseLeft, false, false);
    EXPECT_TRUE(p.control(1000 * MS + MS / 2, 1004 * MS, psx::kMouseLeft, true, false));
    EXPECT_TRUE(p.captured());
    p.control(1005 * MS, 1006 * MS, psx::kMouseLeft, false, false);

    for (int mode : {0, 1}) {
        p.update(1010 * MS + mode * 10 * MS, view());
        ASSERT_TRUE(p.control(1011 * MS + mode * 10 * MS, 1012 * MS + mode * 10 * MS, psx::kMouseLeft, true, false));
        ASSERT_TRUE(mode == 0 ? p.persistent_capture(true) : p.capture_across_transitions(true));
        EXPECT_FALSE(p.captured()) << mode;
        EXPECT_FALSE(captured_host) << mode;
        p.control(1013 * MS + mode * 10 * MS, 1014 * MS + mode * 10 * MS, psx::kMouseLeft, false, false);
    }

    psx::LocalMouseHost held = view();
    held.start_held = 1;
    for (int round = 0; round < 2; ++round) {
        const uint64_t t0 = 1100 * MS + uint64_t(round) * 100 * MS;
        p.update(t0, view());
        ASSERT_TRUE(p.control(t0 + MS, t0 + 2 * MS, psx::kMouseLeft, true, false)) << round;
        p.control(t0 + 3 * MS, t0 + 4 * MS, psx::kMouseLeft, false, false);
        s_events.clear();
        p.update(t0 + 10 * MS, held);
        EXPECT_EQ(s_events, std::vector<uint32_t>{0}) << round;  // suspended, announced
        psx::LocalMouseHost moved = view();
        moved.stick_moved = 1;
        p.update(t0 + 20 * MS, moved);  // ends the suspended capture
        EXPECT_FALSE(p.captured()) << round;
    }

    // A persistent capture: a release without a time keeps it; one older than
    // the last event the mod heard ends it.
    p.update(1400 * MS, view());
    ASSERT_TRUE(p.control(1401 * MS, 1402 * MS, psx::kMouseLeft, true, false));
    p.sync_left(1402 * MS, false);
    EXPECT_TRUE(p.captured());
    EXPECT_FALSE(p.control(1403 * MS, 1404 * MS, psx::kMouseLeft, false, false));  // its press was already let go
    EXPECT_TRUE(p.captured());
    EXPECT_FALSE(p.control(1400 * MS + MS / 2, 1405 * MS, psx::kMouseLeft, false, false));
    EXPECT_FALSE(p.captured());
}

// Frames more than 250 ms apart, or out of order, end a capture; exactly 250 ms
// apart or the same frame again do not.
TEST_F(Policy, AGapBetweenFramesEndsTheCapture)
{
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    p.update(1000 * MS, view());  // the same frame time again
    EXPECT_TRUE(p.captured());
    p.update(1250 * MS, view());
    EXPECT_TRUE(p.captured()) << "exactly 250 ms";
    p.update(1501 * MS, view());
    EXPECT_FALSE(p.captured()) << "251 ms";
    EXPECT_FALSE(captured_host);

    p.control(1502 * MS, 1503 * MS, psx::kMouseLeft, false, false);
    ASSERT_TRUE(p.control(1504 * MS, 1505 * MS, psx::kMouseLeft, true, false));
    p.update(1400 * MS, view());
    EXPECT_FALSE(p.captured()) << "a frame time going back";
}

// Where a release leaves the next click: a fresh release of the capturing
// click makes older presses stale; a release that ends nothing, or comes more
// than 250 ms after the last frame, leaves the frame time as the limit.
TEST_F(Policy, ReleaseTimesSetWhereTheNextClickCounts)
{
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    EXPECT_TRUE(p.control(1006 * MS, 1250 * MS, psx::kMouseLeft, false, false));  // 250 ms after the frame
    EXPECT_FALSE(p.control(1004 * MS, 1250 * MS, psx::kMouseLeft, true, false)) << "older than the release";
    EXPECT_FALSE(p.captured());
    EXPECT_FALSE(p.control(1007 * MS, 1250 * MS, psx::kMouseLeft, false, false)) << "nothing captured: not taken";
    EXPECT_TRUE(p.control(1005 * MS, 1250 * MS, psx::kMouseLeft, true, false));
    EXPECT_TRUE(p.control(1250 * MS, 1251 * MS, psx::kMouseLeft, false, false));  // 251 ms after the frame
    EXPECT_TRUE(p.control(1003 * MS, 1251 * MS, psx::kMouseLeft, true, false)) << "the frame time is the limit";
    p.control(1004 * MS, 1251 * MS, psx::kMouseLeft, false, false);

    // A persistent capture: a release without a time keeps it; one at the
    // frame time but older than the last event the mod heard ends it.
    ASSERT_TRUE(p.persistent_capture(true));
    p.update(1300 * MS, view());
    ASSERT_TRUE(p.control(1301 * MS, 1302 * MS, psx::kMouseLeft, true, false));
    EXPECT_TRUE(p.control(0, 1303 * MS, psx::kMouseLeft, false, false));
    EXPECT_TRUE(p.captured());
    ASSERT_TRUE(p.capture_across_transitions(true));
    ASSERT_TRUE(p.control(1304 * MS, 1305 * MS, psx::kMouseLeft, true, false));
    p.update(1310 * MS, view());
    p.motion(1312 * MS, 1313 * MS, 2, 2);
    p.control(1310 * MS, 1314 * MS, psx::kMouseLeft, false, false);
    EXPECT_FALSE(p.captured());
}

// A policy is taken only whole: its own size, a hold mode of 0..2 and all
// three callbacks; the hold mode picks the control that holds.
TEST(PolicyInstall, OnlyAWholePolicyIsTakenAndItsHoldModePicksTheControl)
{
    const auto gate = [](uint32_t) { return 1; };
    const auto event = [](const PSXModMouseEvent*) {};
    const auto sample = [](uint64_t, PSXModMouseSample*) {};
    const PSXModMousePolicy good{32, 0, gate, event, sample};
    struct Case {
        const char* what;
        PSXModMousePolicy r;
        bool taken;
        psx::MouseControl hold;
    } cases[] = {
        {"whole, no hold", good, true, 0},
        {"right button", {32, 1, gate, event, sample}, true, psx::kMouseRight},
        {"Left Alt", {32, 2, gate, event, sample}, true, psx::kControlLeftAlt},
        {"hold mode 3", {32, 3, gate, event, sample}, false, 0},
        {"size 31", {31, 0, gate, event, sample}, false, 0},
        {"size 33", {33, 0, gate, event, sample}, false, 0},
        {"no gate", {32, 0, nullptr, event, sample}, false, 0},
        {"no event", {32, 0, gate, nullptr, sample}, false, 0},
        {"no sample", {32, 0, gate, event, nullptr}, false, 0},
    };
    for (const Case& c : cases) {
        psx::LocalMousePolicy p;
        EXPECT_EQ(p.install(&c.r), c.taken) << c.what;
        EXPECT_EQ(p.installed(), c.taken) << c.what;
        EXPECT_EQ(p.hold_control(), c.hold) << c.what;
    }
    psx::LocalMousePolicy p;
    EXPECT_FALSE(p.install(nullptr));
    EXPECT_FALSE(p.installed());
}

// What the mod hears, whole: the capture at the click's time, each motion and
// wheel step with its own values and time, the hold's press at its time, and
// every release, hold end and suspension without a time or values.
TEST_F(Policy, EachEventCarriesItsTimeAndValues)
{
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    p.motion(1003 * MS, 1004 * MS, 4.5, -2.25);
    EXPECT_TRUE(p.wheel(1005 * MS, 1006 * MS, -1.5, 3));
    p.control(1007 * MS, 1008 * MS, psx::kControlLeftAlt, true, false);
    p.control(1009 * MS, 1010 * MS, psx::kControlLeftAlt, false, false);
    p.control(1011 * MS, 1012 * MS, psx::kMouseLeft, false, false);
    const struct {
        uint32_t kind;
        uint64_t time;
        double x, y;
    } want[] = {{1, 1001 * MS, 0, 0}, {2, 1003 * MS, 4.5, -2.25}, {5, 1005 * MS, -1.5, 3},
                {3, 1007 * MS, 0, 0}, {4, 0, 0, 0},               {0, 0, 0, 0}};
    ASSERT_EQ(s_log.size(), std::size(want));
    for (size_t i = 0; i < s_log.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s_log[i].size, 32u);
        EXPECT_EQ(s_log[i].kind, want[i].kind);
        EXPECT_EQ(s_log[i].time, want[i].time);
        EXPECT_EQ(s_log[i].x, want[i].x);
        EXPECT_EQ(s_log[i].y, want[i].y);
    }
    EXPECT_EQ(s_gate_buttons, 0xFFFFu) << "the gate hears the pad's buttons";
}

// Motion or wheel values that are not finite or beyond their limits: motion
// ends the capture, a wheel step is only dropped; a zero step is nothing.
TEST_F(Policy, OutlandishMotionEndsTheCaptureAndAnOutlandishWheelIsDropped)
{
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double x, y;
        bool ends_motion, wheel_taken;
    } cases[] = {
        {1e9, 0, false, false},  {0, -1e9, false, false}, {1e9 + 1, 0, true, false}, {0, -1e9 - 1, true, false},
        {1e6, -1e6, false, true}, {1e6 + 1, 0, false, false}, {0, -1e6 - 1, false, false},
        {inf, 0, true, false},   {0, nan, true, false},   {-inf, 1, true, false},    {nan, 1, true, false},
        {0, 1e6, false, true},
    };
    uint64_t t = 1001 * MS;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        p.update(t, view());
        ASSERT_TRUE(p.control(t + 1, t + 2, psx::kMouseLeft, true, false));
        p.control(t + 3, t + 4, psx::kMouseLeft, false, false);
        ASSERT_TRUE(p.persistent_capture(true) && p.control(t + 5, t + 6, psx::kMouseLeft, true, false));
        p.control(t + 7, t + 8, psx::kMouseLeft, false, false);
        ASSERT_TRUE(p.captured());
        s_log.clear();
        EXPECT_EQ(p.wheel(t + 9, t + 10, c.x, c.y), c.wheel_taken);
        EXPECT_TRUE(p.captured()) << "a wheel step never ends the capture";
        p.motion(t + 11, t + 12, c.x, c.y);
        EXPECT_EQ(p.captured(), !c.ends_motion);
        std::vector<uint32_t> kinds;
        for (const auto& e : s_log) kinds.push_back(e.kind);
        std::vector<uint32_t> want;
        if (c.wheel_taken) want.push_back(5);
        want.push_back(c.ends_motion ? 0 : 2);
        EXPECT_EQ(kinds, want);
        ASSERT_TRUE(p.persistent_capture(false));
        t += 20 * MS;
    }
}

// The mod's sample: only its own size, an active flag of 0 or 1 and bytes up
// to 255 are taken; an inactive sample leaves the stick alone; anything else
// ends the capture.
TEST_F(Policy, OnlyAValidActiveSampleMovesTheStick)
{
    const struct {
        PSXModMouseSample s;
        bool keeps;
        uint8_t x, y;
    } cases[] = {
        {{16, 1, 255, 0}, true, 255, 0},   {{16, 1, 0, 255}, true, 0, 255},   {{16, 0, 1, 2}, true, 0x11, 0x22},
        {{15, 1, 1, 2}, false, 0x11, 0x22}, {{17, 1, 1, 2}, false, 0x11, 0x22}, {{16, 2, 1, 2}, false, 0x11, 0x22},
        {{16, 1, 256, 2}, false, 0x11, 0x22}, {{16, 1, 1, 256}, false, 0x11, 0x22},
    };
    uint64_t t = 1001 * MS;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.s.size << " " << c.s.active << " " << c.s.x << " " << c.s.y);
        p.update(t, view());
        ASSERT_TRUE(p.persistent_capture(true));
        ASSERT_TRUE(p.control(t + 1, t + 2, psx::kMouseLeft, true, false));
        p.control(t + 3, t + 4, psx::kMouseLeft, false, false);
        ASSERT_TRUE(p.captured());
        s_sample = c.s;
        uint8_t rx = 0x11, ry = 0x22;
        p.sample(t + 5, &rx, &ry);
        EXPECT_EQ(p.captured(), c.keeps);
        EXPECT_EQ(rx, c.x);
        EXPECT_EQ(ry, c.y);
        ASSERT_TRUE(p.persistent_capture(false));
        t += 20 * MS;
    }
    s_sample = {16, 0, 0x80, 0x80};
}

// A capture the host refuses: the click (and its release) is still taken from the game, the
// capture is let go again, the mod hears no capture and the notice shows once.
TEST_F(Policy, ARefusedCaptureTakesTheClickAndSaysSoOnce)
{
    static std::vector<int> calls;  // 1 capture asked, 0 let go
    static std::vector<psx::MouseControl> suppressed;
    calls.clear();
    suppressed.clear();
    p.capture = [](void*, bool on) {
        calls.push_back(on ? 1 : 0);
        return false;
    };
    p.suppress = [](void*, psx::MouseControl c) { suppressed.push_back(c); };
    for (int round = 0; round < 2; ++round) {
        const uint64_t t = 1001 * MS + uint64_t(round) * 10 * MS;
        EXPECT_TRUE(p.control(t, t + 1, psx::kMouseLeft, true, false)) << round;
        EXPECT_FALSE(p.captured());
        EXPECT_TRUE(p.control(t + 2, t + 3, psx::kMouseLeft, false, false)) << round << ": its release too";
    }
    EXPECT_EQ(calls, (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(suppressed, (std::vector<psx::MouseControl>{psx::kMouseLeft, psx::kMouseLeft}));
    EXPECT_EQ(notices, std::vector<std::string>{"Mouse capture failed; native controls remain active"});
    EXPECT_EQ(std::count(s_events.begin(), s_events.end(), 1u), 0) << "no capture heard";
    EXPECT_EQ(s_events, (std::vector<uint32_t>{0, 0, 0, 0})) << "let go at once, then at the release";
    // A host without a capture hook refuses it too.
    p.capture = nullptr;
    p.update(1100 * MS, view());
    EXPECT_TRUE(p.control(1101 * MS, 1102 * MS, psx::kMouseLeft, true, false));
    EXPECT_FALSE(p.captured());
}

// Clearing the policy takes the mod's callbacks and modes away but keeps the
// host's own hooks; a policy can then be installed again.
TEST_F(Policy, ClearKeepsTheHostsHooks)
{
    ASSERT_TRUE(p.persistent_capture(true));
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    ASSERT_TRUE(captured_host);
    p.clear();
    EXPECT_FALSE(p.installed());
    EXPECT_FALSE(p.captured());
    EXPECT_FALSE(captured_host) << "the capture let go";
    EXPECT_EQ(p.user, this);
    EXPECT_NE(p.capture, nullptr);
    EXPECT_NE(p.notice, nullptr);
    EXPECT_FALSE(p.persistent_capture(true)) << "nothing installed";
    PSXModMousePolicy r{32, 1, [](uint32_t) { return 1; }, [](const PSXModMouseEvent*) {},
                        [](uint64_t, PSXModMouseSample*) {}};
    ASSERT_TRUE(p.install(&r));
    EXPECT_EQ(p.hold_control(), psx::kMouseRight);
    p.update(1010 * MS, view());
    ASSERT_TRUE(p.control(1011 * MS, 1012 * MS, psx::kMouseLeft, true, false));
    EXPECT_TRUE(p.control(1013 * MS, 1014 * MS, psx::kMouseLeft, false, false));
    EXPECT_FALSE(p.captured()) << "the new policy starts without persistent capture";
}

// A click captures only from a live, focused, local analog pad whose right
// stick rests and whose Start is not held, with the gate open; a frame that
// loses any of them ends the capture. With both capture modes on, a held Start
// or a closed gate only suspends it; the other losses still end it.
TEST_F(Policy, EachOfTheHostsConditionsDecidesTheCapture)
{
    struct Flag {
        const char* what;
        void (*lose)(psx::LocalMouseHost*);
        bool suspends;
    };
    const Flag flags[] = {
        {"not live", [](psx::LocalMouseHost* v) { v->live = 0; }, false},
        {"not focused", [](psx::LocalMouseHost* v) { v->focused = 0; }, false},
        {"not local", [](psx::LocalMouseHost* v) { v->local = 0; }, false},
        {"not analog", [](psx::LocalMouseHost* v) { v->analog = 0; }, false},
        {"stick moved", [](psx::LocalMouseHost* v) { v->stick_moved = 1; }, false},
        {"Start held", [](psx::LocalMouseHost* v) { v->start_held = 1; }, true},
        {"gate closed", [](psx::LocalMouseHost*) { s_gate = 0; }, true},
    };
    uint64_t t = 1001 * MS;
    for (const bool keep : {false, true}) {
        ASSERT_TRUE(p.persistent_capture(keep));
        ASSERT_TRUE(p.capture_across_transitions(keep));
        for (const Flag& f : flags) {
            SCOPED_TRACE(testing::Message() << f.what << (keep ? ", both modes" : ""));
            psx::LocalMouseHost lost = view();
            f.lose(&lost);
            p.update(t, lost);
            EXPECT_FALSE(p.control(t + 1, t + 2, psx::kMouseLeft, true, false)) << "no capture";
            EXPECT_FALSE(p.captured());
            p.control(t + 3, t + 4, psx::kMouseLeft, false, false);
            s_gate = 1;
            p.update(t + 10 * MS, view());
            ASSERT_TRUE(p.control(t + 11 * MS, t + 12 * MS, psx::kMouseLeft, true, false));
            p.control(t + 13 * MS, t + 14 * MS, psx::kMouseLeft, false, false);
            ASSERT_EQ(p.captured(), keep);
            if (!keep) {
                ASSERT_TRUE(p.control(t + 15 * MS, t + 16 * MS, psx::kMouseLeft, true, false));
            }
            s_events.clear();
            f.lose(&lost);
            p.update(t + 20 * MS, lost);
            const bool kept = keep && f.suspends;
            EXPECT_EQ(p.captured(), kept) << "a frame without it";
            EXPECT_EQ(captured_host, kept);
            EXPECT_EQ(s_events, std::vector<uint32_t>{0});
            s_gate = 1;
            if (!keep) p.control(t + 21 * MS, t + 22 * MS, psx::kMouseLeft, false, false);
            ASSERT_TRUE(p.persistent_capture(keep));  // ends whatever is left
            t += 100 * MS;
        }
    }
}

// Escape ends a capture and is taken from the game (suppressed for it); Escape
// without a capture, a control of 0 and other buttons are left alone.
TEST_F(Policy, EscapeEndsACaptureAndIsTaken)
{
    static std::vector<psx::MouseControl> suppressed;
    suppressed.clear();
    p.suppress = [](void*, psx::MouseControl c) { suppressed.push_back(c); };
    EXPECT_FALSE(p.control(1001 * MS, 1002 * MS, psx::kControlEscape, true, false));
    EXPECT_FALSE(p.control(1001 * MS, 1002 * MS, 0, true, false));
    ASSERT_TRUE(p.control(1003 * MS, 1004 * MS, psx::kMouseLeft, true, false));
    EXPECT_FALSE(p.control(1005 * MS, 1006 * MS, 2, true, false)) << "the middle button";
    EXPECT_FALSE(p.control(1005 * MS, 1006 * MS, psx::kControlEscape, false, false)) << "its release";
    EXPECT_TRUE(p.captured());
    EXPECT_TRUE(p.control(1007 * MS, 1008 * MS, psx::kControlEscape, true, false));
    EXPECT_FALSE(p.captured());
    EXPECT_FALSE(captured_host);
    EXPECT_EQ(suppressed, (std::vector<psx::MouseControl>{psx::kMouseLeft, psx::kControlEscape}));
}

// The hold: its press starts only while captured, allowed, not repeated, not
// already down and with no conflict; its release ends a started hold and moves
// the last event to its time when fresh, else to the last frame's. A
// conflict that arrives mid-hold ends the hold at once.
TEST_F(Policy, TheHoldStartsOnlyOnAFreshPressAndEndsOnItsRelease)
{
    const auto hold = [&](uint64_t t, uint64_t n, bool down, bool repeat = false) {
        p.control(t, n, psx::kControlLeftAlt, down, repeat);
    };
    hold(1001 * MS, 1002 * MS, true);
    hold(1003 * MS, 1004 * MS, false);
    ASSERT_TRUE(p.control(1005 * MS, 1006 * MS, psx::kMouseLeft, true, false));
    s_events.clear();
    hold(1007 * MS, 1008 * MS, true, true);
    EXPECT_TRUE(s_events.empty()) << "a repeat";
    hold(1009 * MS, 1010 * MS, false);
    EXPECT_TRUE(s_events.empty()) << "a release of no hold";
    hold(1011 * MS, 1012 * MS, true);
    hold(1013 * MS, 1014 * MS, true);
    EXPECT_EQ(s_events, std::vector<uint32_t>{3}) << "already down";
    hold(1100 * MS, 1600 * MS, false);  // stale: the last event moves to the last frame's time at most
    EXPECT_EQ(s_events, (std::vector<uint32_t>{3, 4}));
    p.motion(1012 * MS, 1100 * MS, 1, 1);
    EXPECT_TRUE(p.captured()) << "newer than the hold's press";
    EXPECT_EQ(s_events, (std::vector<uint32_t>{3, 4, 2}));
    p.motion(1010 * MS, 1100 * MS, 1, 1);
    EXPECT_FALSE(p.captured()) << "older than the hold's press";
    p.control(1101 * MS, 1102 * MS, psx::kMouseLeft, false, false);
    p.update(1600 * MS, view());
    ASSERT_TRUE(p.control(1601 * MS, 1602 * MS, psx::kMouseLeft, true, false));
    hold(1603 * MS, 1604 * MS, true);
    hold(1605 * MS, 1606 * MS, false);
    s_events.clear();
    p.motion(1604 * MS, 1607 * MS, 1, 1);
    EXPECT_FALSE(p.captured()) << "older than the release's own time";
    p.control(1608 * MS, 1609 * MS, psx::kMouseLeft, false, false);
    p.update(1700 * MS, view());
    ASSERT_TRUE(p.control(1701 * MS, 1702 * MS, psx::kMouseLeft, true, false));
    hold(1703 * MS, 1704 * MS, true);
    s_events.clear();
    p.update(1705 * MS, view(1));
    EXPECT_EQ(s_events, std::vector<uint32_t>{4}) << "the conflict ends the hold";
    hold(1706 * MS, 1707 * MS, false);
    EXPECT_EQ(s_events, std::vector<uint32_t>{4}) << "nothing more on its release";
    p.motion(1704 * MS, 1708 * MS, 1, 1);
    EXPECT_FALSE(p.captured()) << "older than the frame that ended the hold";
}

// A click is fresh when it is no later than now, at most 250 ms old, and no
// older than the last frame's update: each edge exactly.
TEST_F(Policy, AClickIsFreshUpToItsEdges)
{
    const uint64_t frame = 1000 * MS;  // the fixture's update
    const struct {
        const char* what;
        uint64_t t, now;
        bool captures;
    } cases[] = {
        {"now", 1100 * MS, 1100 * MS, true},
        {"after now", 1100 * MS + 1, 1100 * MS, false},
        {"250 ms old", 1100 * MS, 1350 * MS, true},
        {"a nanosecond more", 1100 * MS, 1350 * MS + 1, false},
        {"at the frame", frame, frame + MS, true},
        {"before the frame", frame - 1, frame + MS, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(p.control(c.t, c.now, psx::kMouseLeft, true, false), c.captures);
        EXPECT_EQ(p.captured(), c.captures);
        p.control(0, c.now, psx::kMouseLeft, false, false);
        p.update(frame, view());  // the same frame again: the limits stay
        ASSERT_FALSE(p.captured());
    }
}

// With both capture modes on: motion from before the frame that resumed a
// suspended capture is dropped without ending it; a closed gate or held Start
// at a sample only suspends it (announced once), anything else lost ends it;
// a wheel step is refused while not allowed.
TEST_F(Policy, ASuspendedCaptureDropsOldMotionAndRefusesTheWheel)
{
    ASSERT_TRUE(p.persistent_capture(true));
    ASSERT_TRUE(p.capture_across_transitions(true));
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    p.control(1003 * MS, 1004 * MS, psx::kMouseLeft, false, false);
    ASSERT_TRUE(p.captured());
    s_events.clear();
    p.update(1010 * MS, view());
    p.motion(1009 * MS, 1011 * MS, 1, 1);
    EXPECT_TRUE(p.captured()) << "old motion is only dropped";
    EXPECT_TRUE(s_events.empty());
    s_gate = 0;
    EXPECT_FALSE(p.wheel(1012 * MS, 1013 * MS, 0, 1)) << "not allowed";
    uint8_t rx = 0x80, ry = 0x80;
    s_sample = {16, 1, 9, 9};
    p.sample(1014 * MS, &rx, &ry);
    p.sample(1015 * MS, &rx, &ry);
    EXPECT_TRUE(p.captured());
    EXPECT_EQ(rx, 0x80) << "no sample while suspended";
    EXPECT_EQ(s_events, std::vector<uint32_t>{0}) << "announced once";
    p.motion(1016 * MS, 1017 * MS, 1, 1);
    EXPECT_TRUE(p.captured());
    EXPECT_EQ(s_events, std::vector<uint32_t>{0}) << "motion while suspended is not sent";
    s_gate = 1;
    p.update(1020 * MS, view());
    p.motion(1021 * MS, 1022 * MS, 1, 1);
    EXPECT_EQ(s_events, (std::vector<uint32_t>{0, 2})) << "resumed";
    // Losing focus at a sample ends it.
    psx::LocalMouseHost away = view();
    away.focused = 0;
    p.update(1030 * MS, away);
    EXPECT_FALSE(p.captured());
    s_sample = {16, 0, 0x80, 0x80};
}

// A policy object with nothing installed captures nothing and tells no one.
TEST_F(Policy, WithoutAnInstalledPolicyNothingIsCapturedOrHeard)
{
    psx::LocalMousePolicy none;
    none.capture = p.capture;
    none.user = this;
    none.update(1000 * MS, view());
    EXPECT_FALSE(none.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    EXPECT_FALSE(none.captured());
    EXPECT_FALSE(captured_host);
    EXPECT_FALSE(none.wheel(1003 * MS, 1004 * MS, 0, 1));
    EXPECT_TRUE(s_events.empty());
}

// Neither capture mode alone keeps a capture over a gate that closed since the
// frame: a persistent capture ends at the button's release, one across
// transitions at the next motion. Both together keep it, whatever the time of
// the release.
TEST_F(Policy, OnlyBothModesKeepACaptureOverAClosedGate)
{
    ASSERT_TRUE(p.persistent_capture(true));
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    p.control(1003 * MS, 1004 * MS, psx::kMouseLeft, false, false);
    s_events.clear();
    EXPECT_FALSE(p.control(1005 * MS, 1006 * MS, psx::kMouseLeft, true, false)) << "a press while captured";
    EXPECT_TRUE(s_events.empty()) << "captures nothing more";
    s_gate = 0;
    EXPECT_FALSE(p.control(1007 * MS, 1008 * MS, psx::kMouseLeft, false, false));
    EXPECT_FALSE(p.captured()) << "persistent only: the release ends it";
    EXPECT_EQ(s_events, std::vector<uint32_t>{0});
    s_gate = 1;
    ASSERT_TRUE(p.control(1009 * MS, 1010 * MS, psx::kMouseLeft, true, false));
    s_gate = 0;
    p.motion(1011 * MS, 1012 * MS, 1, 1);
    EXPECT_FALSE(p.captured()) << "persistent only: motion ends it";
    s_gate = 1;
    p.control(1013 * MS, 1014 * MS, psx::kMouseLeft, false, false);

    ASSERT_TRUE(p.persistent_capture(false));
    ASSERT_TRUE(p.capture_across_transitions(true));
    ASSERT_TRUE(p.control(1015 * MS, 1016 * MS, psx::kMouseLeft, true, false));
    s_gate = 0;
    p.motion(1017 * MS, 1018 * MS, 1, 1);
    EXPECT_FALSE(p.captured()) << "across transitions only: motion ends it";
    s_gate = 1;
    p.control(1019 * MS, 1020 * MS, psx::kMouseLeft, false, false);

    ASSERT_TRUE(p.persistent_capture(true));
    ASSERT_TRUE(p.control(1021 * MS, 1022 * MS, psx::kMouseLeft, true, false));
    p.update(1030 * MS, view());
    s_gate = 0;
    p.control(1028 * MS, 1031 * MS, psx::kMouseLeft, false, false);
    EXPECT_TRUE(p.captured()) << "both: a release from before the frame keeps it";
    s_gate = 1;
}

// A suspension starts the mod's bookkeeping afresh: motion from before the
// last frame is dropped, motion older than the last one sent is taken again;
// a hold in progress ends without a release sent, and a conflict's latch is
// let go. The mod hears the suspension as a bare release.
TEST_F(Policy, ASuspensionStartsTheBookkeepingAfresh)
{
    ASSERT_TRUE(p.persistent_capture(true));
    ASSERT_TRUE(p.capture_across_transitions(true));
    p.update(1001 * MS, view());
    ASSERT_TRUE(p.control(1002 * MS, 1003 * MS, psx::kMouseLeft, true, false));
    p.control(1003 * MS, 1004 * MS, psx::kMouseLeft, false, false);
    p.motion(1005 * MS, 1006 * MS, 1, 1);
    s_log.clear();
    s_gate = 0;
    p.motion(1006 * MS, 1007 * MS, 1, 1);
    s_gate = 1;
    ASSERT_TRUE(p.captured());
    p.motion(1000 * MS + MS / 2, 1008 * MS, 2, 2);  // before the last frame
    p.motion(1004 * MS, 1008 * MS, 3, 3);            // older than the motion sent before
    ASSERT_EQ(s_log.size(), 2u);
    EXPECT_EQ(std::vector<double>({double(s_log[0].kind), double(s_log[0].time), s_log[0].x, s_log[0].y}),
              std::vector<double>({0, 0, 0, 0}));
    EXPECT_EQ(std::vector<double>({double(s_log[1].kind), double(s_log[1].time), s_log[1].x}),
              std::vector<double>({2, double(1004 * MS), 3}));
    EXPECT_TRUE(p.captured());

    psx::LocalMouseHost held = view();
    held.start_held = 1;
    p.update(1010 * MS, view());
    s_events.clear();
    p.control(1011 * MS, 1012 * MS, psx::kControlLeftAlt, true, false);
    p.update(1020 * MS, held);
    p.update(1030 * MS, view());
    p.control(1031 * MS, 1032 * MS, psx::kControlLeftAlt, false, false);
    EXPECT_EQ(s_events, (std::vector<uint32_t>{3, 0})) << "the hold ended with the suspension";
    s_events.clear();
    p.update(1040 * MS, view(1));  // latched by a conflict
    p.update(1050 * MS, held);     // let go by the suspension
    p.update(1060 * MS, view());
    p.control(1061 * MS, 1062 * MS, psx::kControlLeftAlt, true, false);
    EXPECT_EQ(s_events, (std::vector<uint32_t>{0, 3}));
}

// A conflict ends a hold in progress with a bare release and latches the
// hold until the key has been let go once; the hold needs the gate open and a
// fresh press, and ends once.
TEST_F(Policy, AConflictLatchesTheHoldUntilTheKeysRelease)
{
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    p.control(1003 * MS, 1004 * MS, psx::kControlLeftAlt, true, false);
    s_log.clear();
    p.update(1010 * MS, view(1));
    ASSERT_EQ(s_log.size(), 1u);
    EXPECT_EQ(std::vector<double>({double(s_log[0].kind), double(s_log[0].time), s_log[0].x, s_log[0].y}),
              std::vector<double>({4, 0, 0, 0}));
    p.control(1011 * MS, 1012 * MS, psx::kControlLeftAlt, false, false);
    p.update(1020 * MS, view(1));  // latched again, the key up
    p.update(1030 * MS, view());
    s_events.clear();
    p.control(1031 * MS, 1032 * MS, psx::kControlLeftAlt, true, false);
    EXPECT_TRUE(s_events.empty()) << "latched";
    p.control(1033 * MS, 1034 * MS, psx::kControlLeftAlt, false, false);
    p.control(1035 * MS, 1036 * MS, psx::kControlLeftAlt, true, false);
    p.control(1037 * MS, 1038 * MS, psx::kControlLeftAlt, false, false);
    p.control(1039 * MS, 1040 * MS, psx::kControlLeftAlt, false, false);
    EXPECT_EQ(s_events, (std::vector<uint32_t>{3, 4})) << "after a release of the key; ended once";
    s_events.clear();
    s_gate = 0;
    p.control(1041 * MS, 1042 * MS, psx::kControlLeftAlt, true, false);
    s_gate = 1;
    p.control(1043 * MS, 1044 * MS, psx::kControlLeftAlt, false, false);
    EXPECT_TRUE(s_events.empty()) << "the gate closed";
    p.control(1045 * MS - 300 * MS, 1045 * MS, psx::kControlLeftAlt, true, false);
    EXPECT_EQ(s_events, std::vector<uint32_t>{0}) << "a stale press ends the capture";
    EXPECT_FALSE(p.captured());
}

// An ended capture forgets its hold: the hold key let go under the next
// capture sends nothing.
TEST_F(Policy, AnEndedCaptureForgetsItsHold)
{
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    p.control(1003 * MS, 1004 * MS, psx::kControlLeftAlt, true, false);
    p.control(1005 * MS, 1006 * MS, psx::kControlEscape, true, false);
    p.control(1005 * MS, 1006 * MS, psx::kMouseLeft, false, false);
    ASSERT_TRUE(p.control(1007 * MS, 1008 * MS, psx::kMouseLeft, true, false));
    s_events.clear();
    p.control(1009 * MS, 1010 * MS, psx::kControlLeftAlt, false, false);
    EXPECT_TRUE(s_events.empty());
}

// The hold's release counts as an event at its own time (the frame's when it
// is stale) for the freshness of what follows, also right after a frame that
// forgot the last event.
TEST_F(Policy, TheHoldsReleaseTimesWhatFollows)
{
    const struct {
        const char* what;
        uint64_t up_t, up_n, motion_t, motion_n;
        bool keeps;
    } cases[] = {
        {"at its own time", 1006 * MS, 1006 * MS, 1005 * MS, 1007 * MS, false},
        {"250 ms old", 1005 * MS, 1255 * MS, 1004 * MS, 1100 * MS, false},
        {"251 ms old: the frame's time", 1005 * MS, 1256 * MS, 1004 * MS, 1100 * MS, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        p.update(1000 * MS, view());
        ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
        p.control(1003 * MS, 1004 * MS, psx::kControlLeftAlt, true, false);
        p.control(c.up_t, c.up_n, psx::kControlLeftAlt, false, false);
        p.motion(c.motion_t, c.motion_n, 1, 1);
        EXPECT_EQ(p.captured(), c.keeps);
        p.control(1007 * MS, 1008 * MS, psx::kControlEscape, true, false);
        p.control(1007 * MS, 1008 * MS, psx::kMouseLeft, false, false);
    }
    ASSERT_TRUE(p.persistent_capture(true));
    ASSERT_TRUE(p.capture_across_transitions(true));
    p.update(1000 * MS, view());
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    p.control(1003 * MS, 1004 * MS, psx::kControlLeftAlt, true, false);
    p.update(1010 * MS, view());
    p.control(1015 * MS, 1016 * MS, psx::kControlLeftAlt, false, false);
    p.motion(1012 * MS, 1017 * MS, 1, 1);
    EXPECT_FALSE(p.captured()) << "older than the hold's release after the frame";
}

// Which presses and releases count: a repeat or a second press is no click;
// the capturing press is the last event; a stale release without a capture is
// nothing; a persistent capture's release older than the last end is stale;
// only a fresh release with the gate open, at or after the frame, moves where
// the next click counts; the release of a click whose capture Escape ended is
// still a release.
TEST_F(Policy, WhichPressesAndReleasesCount)
{
    EXPECT_FALSE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, true)) << "a repeat";
    p.control(1002 * MS, 1003 * MS, psx::kMouseLeft, false, false);
    EXPECT_FALSE(p.control(700 * MS, 1003 * MS, psx::kMouseLeft, true, false));
    EXPECT_FALSE(p.control(1003 * MS, 1004 * MS, psx::kMouseLeft, true, false)) << "pressed again, never released";
    EXPECT_FALSE(p.captured());
    p.control(1004 * MS, 1005 * MS, psx::kMouseLeft, false, false);
    ASSERT_TRUE(p.control(1006 * MS, 1007 * MS, psx::kMouseLeft, true, false));
    p.motion(1005 * MS, 1008 * MS, 1, 1);
    EXPECT_FALSE(p.captured()) << "motion older than the press";
    p.control(1008 * MS, 1009 * MS, psx::kMouseLeft, false, false);

    ASSERT_TRUE(p.persistent_capture(true));
    s_events.clear();
    EXPECT_FALSE(p.control(700 * MS, 1010 * MS, psx::kMouseLeft, false, false));
    EXPECT_TRUE(s_events.empty()) << "a stale release of nothing";
    p.update(1020 * MS, view());
    ASSERT_TRUE(p.control(1021 * MS, 1022 * MS, psx::kMouseLeft, true, false));
    p.control(1023 * MS, 1024 * MS, psx::kControlEscape, true, false);  // ends it at the frame's time
    p.control(1023 * MS, 1024 * MS, psx::kMouseLeft, false, false);
    ASSERT_TRUE(p.control(1025 * MS, 1026 * MS, psx::kMouseLeft, true, false));
    p.control(1019 * MS, 1027 * MS, psx::kMouseLeft, false, false);
    EXPECT_FALSE(p.captured()) << "a release from before that end";
    ASSERT_TRUE(p.persistent_capture(false));

    p.update(1030 * MS, view());
    ASSERT_TRUE(p.control(1031 * MS, 1032 * MS, psx::kMouseLeft, true, false));
    s_gate = 0;
    p.control(1036 * MS, 1037 * MS, psx::kMouseLeft, false, false);
    s_gate = 1;
    EXPECT_TRUE(p.control(1034 * MS, 1038 * MS, psx::kMouseLeft, true, false)) << "the closed gate's release moved nothing";
    p.control(1038 * MS, 1039 * MS, psx::kMouseLeft, false, false);
    p.update(1040 * MS, view());
    ASSERT_TRUE(p.control(1039 * MS + MS / 2, 1040 * MS, psx::kMouseLeft, true, false));
    p.control(1039 * MS + 7 * MS / 10, 1040 * MS, psx::kMouseLeft, false, false);  // at the frame's own tick
    EXPECT_TRUE(p.control(1039 * MS + 8 * MS / 10, 1041 * MS, psx::kMouseLeft, true, false))
        << "newer than that release, though older than the frame";
    s_events.clear();
    p.control(1042 * MS, 1043 * MS, psx::kControlEscape, true, false);
    EXPECT_TRUE(p.control(1044 * MS, 1045 * MS, psx::kMouseLeft, false, false));
    EXPECT_EQ(s_events, (std::vector<uint32_t>{0, 0})) << "Escape's end, then the click's release";
}

// A frame's look at the left button: held, the capture stays; a persistent
// capture's release found there keeps it.
TEST_F(Policy, AFrameThatFindsTheLeftButtonHeldKeepsTheCapture)
{
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    p.sync_left(1003 * MS, true);
    EXPECT_TRUE(p.captured());
    p.sync_left(1004 * MS, false);
    EXPECT_FALSE(p.captured());
    ASSERT_TRUE(p.persistent_capture(true));
    ASSERT_TRUE(p.control(1005 * MS, 1006 * MS, psx::kMouseLeft, true, false));
    p.sync_left(1007 * MS, false);
    EXPECT_TRUE(p.captured());
}

// Motion and the wheel: nothing reaches the mod before a capture; motion from
// before the last end is stale and ends the capture, as stale motion does, and
// is not sent; the wheel may move on one axis; a stale turn of it is not taken.
TEST_F(Policy, MotionAndWheelOnlyWhileCapturedAndFresh)
{
    p.motion(1001 * MS, 1002 * MS, 1, 1);
    EXPECT_FALSE(p.wheel(1001 * MS, 1002 * MS, 0, 1));
    EXPECT_TRUE(s_events.empty());
    p.update(1010 * MS, view());
    ASSERT_TRUE(p.control(1011 * MS, 1012 * MS, psx::kMouseLeft, true, false));
    p.control(1013 * MS, 1014 * MS, psx::kControlEscape, true, false);  // ends it: the limit is the frame
    p.control(1013 * MS, 1014 * MS, psx::kMouseLeft, false, false);
    ASSERT_TRUE(p.control(1015 * MS, 1016 * MS, psx::kMouseLeft, true, false));
    s_events.clear();
    p.motion(1009 * MS, 1017 * MS, 1, 1);
    EXPECT_FALSE(p.captured());
    EXPECT_EQ(s_events, std::vector<uint32_t>{0}) << "not sent";
    p.control(1018 * MS, 1019 * MS, psx::kMouseLeft, false, false);
    ASSERT_TRUE(p.control(1020 * MS, 1021 * MS, psx::kMouseLeft, true, false));
    s_events.clear();
    EXPECT_TRUE(p.wheel(1022 * MS, 1023 * MS, 1, 0)) << "sideways";
    EXPECT_FALSE(p.wheel(1023 * MS - 300 * MS, 1023 * MS, 0, 1)) << "stale";
    EXPECT_FALSE(p.captured());
    EXPECT_EQ(s_events, (std::vector<uint32_t>{5, 0}));
}

// The sample the mod is handed starts as "no sample": one it leaves alone
// moves nothing and keeps the capture.
TEST_F(Policy, ASampleTheModLeavesAloneMovesNothing)
{
    p.clear();
    const PSXModMousePolicy r{32, 0, [](uint32_t) { return 1; }, [](const PSXModMouseEvent*) {},
                              [](uint64_t, PSXModMouseSample*) {}};
    ASSERT_TRUE(p.install(&r));
    p.update(1000 * MS, view());
    ASSERT_TRUE(p.control(1001 * MS, 1002 * MS, psx::kMouseLeft, true, false));
    uint8_t rx = 10, ry = 20;
    p.sample(1003 * MS, &rx, &ry);
    EXPECT_EQ(std::vector<int>({rx, ry}), std::vector<int>({10, 20}));
    EXPECT_TRUE(p.captured());
}

// Across transitions, a frame after a gap suspends the capture, and a frame
// without a capture leaves the earliest time alone.
TEST_F(Policy, AcrossTransitionsAGapSuspendsAndAFrameWithoutACaptureMovesNothing)
{
    ASSERT_TRUE(p.persistent_capture(true));
    ASSERT_TRUE(p.capture_across_transitions(true));
    p.update(1010 * MS, view());
    EXPECT_TRUE(p.control(1005 * MS, 1011 * MS, psx::kMouseLeft, true, false)) << "from before the frame";
    p.control(1012 * MS, 1013 * MS, psx::kMouseLeft, false, false);
    s_events.clear();
    p.update(1300 * MS, view());
    EXPECT_EQ(s_events, std::vector<uint32_t>{0}) << "suspended";
    EXPECT_TRUE(p.captured());
}

// The mod's entry points: a refused policy says why on stderr; the capture
// modes take only 0 or 1, and only with a policy installed; clearing takes the
// policy away.
TEST(PolicyEntryPoints, TheModsCallsTakeOnlyWhatTheyMayAndSayWhyNot)
{
    psx_local_mouse_clear();
    EXPECT_FALSE(psx_local_mouse_installed());
    EXPECT_EQ(psx_mod_set_local_mouse_persistent_capture(1), 0) << "no policy";
    EXPECT_EQ(psx_mod_set_local_mouse_capture_across_transitions(1), 0) << "no policy";
    const PSXModMousePolicy bad{31, 0, [](uint32_t) { return 1; }, [](const PSXModMouseEvent*) {},
                                [](uint64_t, PSXModMouseSample*) {}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_set_local_mouse_policy(&bad), 0);
    EXPECT_EQ(psx_mod_set_local_mouse_policy(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumivane: local mouse policy rejected (null/invalid, struct_size 31 expected 32, or one is already "
              "registered)\n"
              "lumivane: local mouse policy rejected (null/invalid, struct_size 0 expected 32, or one is already "
              "registered)\n");
    PSXModMousePolicy good = bad;
    good.struct_size = 32;
    EXPECT_EQ(psx_mod_set_local_mouse_policy(&good), 1);
    EXPECT_TRUE(psx_local_mouse_installed());
    for (const uint32_t on : {1u, 0u, 2u}) {
        EXPECT_EQ(psx_mod_set_local_mouse_persistent_capture(on), on <= 1 ? 1 : 0) << on;
        EXPECT_EQ(psx_mod_set_local_mouse_capture_across_transitions(on), on <= 1 ? 1 : 0) << on;
    }
    psx_local_mouse_clear();
    EXPECT_FALSE(psx_local_mouse_installed());
}

// Without a policy, a key or mouse button event is taken from the game only
// while player 1's binds keep its control suppressed; its release lets the
// control go. Other events and other buttons are never taken.
TEST(PolicyEntryPoints, WithoutAPolicyOnlySuppressedControlsAreTaken)
{
    namespace et = platform::event_type;
    psx_local_mouse_clear();
    const auto event = [](uint32_t type, int scancode, int button) {
        platform::InputEvent e{};
        e.type = type;
        e.scancode = scancode;
        e.button = button;
        return psx_local_mouse_event(e);
    };
    for (const auto& [down, up, scancode, button, code] :
         {std::tuple{et::kKeyDown, et::kKeyUp, 41, 0, 41u}, std::tuple{et::kMouseButtonDown, et::kMouseButtonUp, 0, 1, 0x201u},
          std::tuple{et::kMouseButtonDown, et::kMouseButtonUp, 0, 5, 0x205u}}) {
        SCOPED_TRACE(code);
        EXPECT_FALSE(event(down, scancode, button)) << "not suppressed";
        psx_keybinds_suppress_control(2, code);
        EXPECT_FALSE(event(down, scancode, button)) << "player 2's";
        psx_keybinds_release_control(2, code);
        psx_keybinds_suppress_control(1, code);
        EXPECT_TRUE(event(down, scancode, button));
        EXPECT_TRUE(event(down, scancode, button)) << "a press keeps it";
        EXPECT_TRUE(event(up, scancode, button));
        EXPECT_FALSE(event(up, scancode, button)) << "its release let it go";
    }
    psx_keybinds_suppress_control(1, 0x201);
    EXPECT_FALSE(event(et::kMouseButtonDown, 0, 6)) << "no such button";
    EXPECT_FALSE(event(et::kMouseButtonDown, 0, 0));
    EXPECT_FALSE(event(et::kMouseMotion, 0, 1)) << "not a button";
    EXPECT_TRUE(event(et::kMouseButtonUp, 0, 1));
}

}  // namespace
