// The mod's mouse policy: which clicks capture, which are taken from the game,
// and what the mod hears.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/devices/input/local_mouse.h"

namespace {

std::vector<uint32_t> s_events;
int s_gate = 1;
PSXModMouseSample s_sample{16, 0, 0x80, 0x80};

constexpr uint64_t MS = 1000000ull;

struct Policy : testing::Test {
    psx::LocalMousePolicy p;
    bool captured_host = false;
    std::vector<std::string> notices;
    void SetUp() override
    {
        s_events.clear();
        s_gate = 1;
        p.user = this;
        p.capture = [](void* u, bool on) {
            static_cast<Policy*>(u)->captured_host = on;
            return true;
        };
        p.notice = [](void* u, const char* t) { static_cast<Policy*>(u)->notices.push_back(t); };
        PSXModMousePolicy r{32, 2, [](uint32_t) { return s_gate; },
                            [](const PSXModMouseEvent* e) { s_events.push_back(e->kind); },
                            [](uint64_t, PSXModMouseSample* s) { *s = s_sample; }};
        ASSERT_TRUE(p.install(&r));
        EXPECT_FALSE(p.install(&r));  // a second policy is refused
        s_events.clear();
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

}  // namespace
