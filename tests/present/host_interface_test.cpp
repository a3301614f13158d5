// The host interface for mods: host pauses, the controller source with its
// release frame and cache, pad transforms and their checks, the menu provider
// and the drawing layers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "present/host_interface.h"
#include "present/pause.h"

namespace {

// Drives the host interface through its public calls and checks the values, log text and callback
// traffic that come back. The installed source, transform, layer callbacks and pauses outlive a
// test, so each test either clears what it finds or takes the release frame still owed before it
// starts. Controller checks go in frames: install a source, begin a frame, then sample it; a pad
// transform has no such step, and each run counts as a frame. The callbacks are plain functions,
// so file-level variables carry a test's chosen answers into them and what they saw back out. One
// test threads a draw against its removal, and another starts a separate process to see the
// untouched state.
TEST(HostInterface, PauseStackHoldsEight)
{
    EXPECT_EQ(psx_host_pause_depth(), 0) << "nothing paused: no test leaves a pause behind";
    while (psx_host_pause_depth()) psx_host_pause_pop();
    // A pop with nothing paused must leave the depth at 0 rather than take it below.
    psx_host_pause_pop();
    EXPECT_EQ(psx_host_pause_depth(), 0);
    EXPECT_EQ(psx_host_pause_reason(), nullptr);
    // A null reason is accepted and reads back as "host", so whoever asks for the reason during a
    // pause gets a string.
    EXPECT_EQ(psx_host_pause_push(nullptr), 1);
    EXPECT_STREQ(psx_host_pause_reason(), "host");
    // One pause is already held, so starting at 1 adds seven and fills the stack: 1 + 7 = 8. The
    // ninth push is refused and leaves the depth at 8.
    for (int i = 1; i < 8; ++i) EXPECT_EQ(psx_host_pause_push("overlay"), 1);
    EXPECT_EQ(psx_host_pause_push("ninth"), 0);
    EXPECT_EQ(psx_host_pause_depth(), 8);
    while (psx_host_pause_depth()) psx_host_pause_pop();
}

std::vector<std::string> s_asked;
// Refuse probe: a nonzero answer turns the pause down. It writes down each reason before deciding,
// so a test can see what was asked and in which order.
int refuse_overlay(const char* reason)
{
    s_asked.push_back(reason);
    return std::string(reason) == "overlay";
}

TEST(HostInterface, PauseReasonsAndTheRefuseProbe)
{
    while (psx_host_pause_depth()) psx_host_pause_pop();
    ASSERT_EQ(psx_host_pause_push("debug"), 1);
    ASSERT_EQ(psx_host_pause_push("menu"), 1);
    EXPECT_STREQ(psx_host_pause_reason(), "menu") << "the innermost";
    psx_host_pause_pop();
    EXPECT_STREQ(psx_host_pause_reason(), "debug");
    psx_host_pause_pop();

    // The list is shared by the file, so it is emptied before the probe goes in and holds just
    // this test's questions.
    s_asked.clear();
    psx_host_pause_set_refuse_probe(refuse_overlay);
    EXPECT_EQ(psx_host_pause_refuse_probe(), &refuse_overlay);
    EXPECT_EQ(psx_host_pause_push("overlay"), 0);
    // A refused push must not take up a place in the stack.
    EXPECT_EQ(psx_host_pause_depth(), 0);
    EXPECT_EQ(psx_host_pause_push(nullptr), 1);
    EXPECT_EQ(s_asked, (std::vector<std::string>{"overlay", "host"})) << "asked with the stored reason";
    // Without the probe, the reason refused a moment ago is accepted. The depth is then 2: the
    // "host" pause pushed under the probe, and this one.
    psx_host_pause_set_refuse_probe(nullptr);
    EXPECT_EQ(psx_host_pause_push("overlay"), 1);
    EXPECT_EQ(psx_host_pause_depth(), 2);
    while (psx_host_pause_depth()) psx_host_pause_pop();
}

// What source() will answer next. They are variables so that a test can change the answer between
// two samples and see whether the source was asked again.
uint32_t s_axis = 10;
uint32_t s_analog = 0;
// The fields are struct_size, buttons, four axes and analog. With s_analog at 0 the state is
// digital, so the axes given here are expected to be replaced by 128.
int source(PSXModControllerState* s)
{
    *s = {28, 0xFFFE, s_axis, s_axis, s_axis, s_axis, s_analog};
    return 1;
}
// Its button word differs from that of source(), 0xFFFD against 0xFFFE, which is how a test tells
// which of the two answered.
int other_source(PSXModControllerState* s)
{
    *s = {28, 0xFFFD, 128, 128, 128, 128, 1};
    return 1;
}
// Only struct_size is wrong here: the other fields are in range, so a rejection can come from the
// size alone.
int bad_source(PSXModControllerState* s)
{
    *s = {32, 0xFFFF, 128, 128, 128, 128, 1};
    return 1;
}

TEST(HostInterface, ControllerSourceCacheAndReleaseFrame)
{
    mod_controller_source_reset();
    PSXModControllerState out{};
    int released = -1;
    // A source an earlier test left owes its release frame: take it first.
    mod_controller_source_begin_frame();
    mod_controller_source_sample(0, &out, &released);
    // A sample is kept for the whole frame, the release included, so a new frame has to begin
    // before the slot reads as empty.
    mod_controller_source_begin_frame();
    EXPECT_EQ(mod_controller_source_sample(0, &out, &released), 0) << "no source";

    // Sources are taken for player 0 only; player 1 is refused with 0.
    ASSERT_EQ(psx_mod_set_controller_source(1, source), 0);
    ASSERT_EQ(psx_mod_set_controller_source(0, source), 1);
    EXPECT_EQ(mod_controller_source_connected(0), 1);
    EXPECT_EQ(mod_controller_source_sample(0, &out, &released), 1);
    EXPECT_EQ(out.buttons, 0xFFFEu);
    EXPECT_EQ(out.lx, 128u) << "a digital state has centred axes";
    // The source would now answer 20 with analog set, but the sample of this frame is already
    // stored. The next one still reads 128, and 20 appears only after a new frame begins.
    s_axis = 20;
    s_analog = 1;
    EXPECT_EQ(mod_controller_source_sample(0, &out, &released), 1);
    EXPECT_EQ(out.lx, 128u) << "sampled once a frame";
    mod_controller_source_begin_frame();
    mod_controller_source_sample(0, &out, &released);
    EXPECT_EQ(out.lx, 20u);

    // Removed and replaced before the next sample: no release frame.
    psx_mod_set_controller_source(0, nullptr);
    psx_mod_set_controller_source(0, other_source);
    mod_controller_source_begin_frame();
    mod_controller_source_sample(0, &out, &released);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(out.buttons, 0xFFFDu);

    // Removed: exactly one neutral release frame.
    psx_mod_set_controller_source(0, nullptr);
    mod_controller_source_begin_frame();
    EXPECT_EQ(mod_controller_source_sample(0, &out, &released), 1);
    EXPECT_EQ(released, 1);
    // Neutral buttons are 0xFFFF: a pressed button is a cleared bit, so all bits set means nothing
    // is held.
    EXPECT_EQ(out.buttons, 0xFFFFu);
    mod_controller_source_begin_frame();
    EXPECT_EQ(mod_controller_source_sample(0, &out, &released), 0);

    psx_mod_set_controller_source(0, bad_source);
    mod_controller_source_begin_frame();
    testing::internal::CaptureStderr();
    mod_controller_source_sample(0, &out, &released);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("returned an invalid state (struct_size 32, expected 28;"),
              std::string::npos);
    // The caller gets a well-formed state of size 28 even though the source wrote 32: the invalid
    // state is replaced, not passed on.
    EXPECT_EQ(out.struct_size, 28u);
    psx_mod_set_controller_source(0, nullptr);
}

// Takes the release frame a source left by an earlier test, so each test starts with none.
void no_source()
{
    // The order matters. The reset drops a live source but leaves its release frame owed;
    // beginning a frame and sampling collects it; the last begin ends that frame, in which a
    // further sample would report the release again.
    mod_controller_source_reset();
    PSXModControllerState out{};
    mod_controller_source_begin_frame();
    mod_controller_source_sample(0, &out, nullptr);
    mod_controller_source_begin_frame();
}

// The script for state_source: the state it hands over, the value it returns (0 means it has
// nothing to say) and how often it was called.
PSXModControllerState s_state{};
int s_returns = 1;
int s_calls = 0;
int state_source(PSXModControllerState* s)
{
    ++s_calls;
    *s = s_state;
    return s_returns;
}
// Writes one field and returns success, so the other fields show what the host had put in the
// state before the call.
int buttons_only_source(PSXModControllerState* s)
{
    s->buttons = 0xFFFB;
    return 1;
}

// Begins a frame and samples player 0, so each call asks the source afresh instead of reading the
// stored state. It expects a result of 1, so it fits only where a source is installed or a release
// frame is owed.
PSXModControllerState sampled(int* released = nullptr)
{
    // Filled with 99 so that a field the sample fails to write stands out in the comparison.
    PSXModControllerState out{99, 99, 99, 99, 99, 99, 99};
    mod_controller_source_begin_frame();
    EXPECT_EQ(mod_controller_source_sample(0, &out, released), 1);
    return out;
}

// Flattens a state into a vector, so that one comparison covers the whole state and a failure
// prints the values of both sides.
std::vector<uint32_t> fields(const PSXModControllerState& s)
{
    return {s.struct_size, s.buttons, s.lx, s.ly, s.rx, s.ry, s.analog};
}

TEST(HostInterface, ControllerSourceStatesAreCheckedFieldByField)
{
    no_source();
    ASSERT_EQ(psx_mod_set_controller_source(0, state_source), 1);
    // An analog pad with centred sticks and nothing pressed. This is what stands in for an invalid
    // state.
    const std::vector<uint32_t> neutral{28, 0xFFFF, 128, 128, 128, 128, 1};
    struct Case {
        PSXModControllerState state;
        std::vector<uint32_t> want;
    };
    // The values sit on both sides of each limit: axes 255 and 256, buttons 0xFFFF and 0x10000,
    // analog 1 and 2, size 28 with 27 and 29. One bad field discards the whole state: with lx at
    // 256 the buttons 0xFFFE are dropped too and 0xFFFF is delivered. The third row is valid but
    // digital, so it keeps its buttons and analog 0 while its axes become 128.
    const Case cases[] = {
        {{28, 0xFFFF, 255, 255, 255, 255, 1}, {28, 0xFFFF, 255, 255, 255, 255, 1}},
        {{28, 0x0000, 0, 1, 2, 3, 1}, {28, 0, 0, 1, 2, 3, 1}},
        {{28, 0x1234, 0, 1, 2, 3, 0}, {28, 0x1234, 128, 128, 128, 128, 0}},
        {{27, 0xFFFE, 1, 1, 1, 1, 1}, neutral},
        {{29, 0xFFFE, 1, 1, 1, 1, 1}, neutral},
        {{28, 0x10000, 1, 1, 1, 1, 1}, neutral},
        {{28, 0xFFFE, 256, 1, 1, 1, 1}, neutral},
        {{28, 0xFFFE, 1, 256, 1, 1, 1}, neutral},
        {{28, 0xFFFE, 1, 1, 256, 1, 1}, neutral},
        {{28, 0xFFFE, 1, 1, 1, 256, 1}, neutral},
        {{28, 0xFFFE, 1, 1, 1, 1, 2}, neutral},
    };
    // The invalid rows write to the log; capturing it keeps the test output readable. The wording
    // is checked in the test that follows.
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state.struct_size << " " << c.state.buttons << " " << c.state.lx << " "
                                        << c.state.ly << " " << c.state.rx << " " << c.state.ry << " "
                                        << c.state.analog);
        s_state = c.state;
        int released = -1;
        EXPECT_EQ(fields(sampled(&released)), c.want);
        // A neutral state that replaces an invalid one is not a release: the source is still
        // installed.
        EXPECT_EQ(released, 0);
    }
    // A source with nothing to say delivers the neutral state, whatever it left in the state.
    s_state = {28, 0x0000, 7, 7, 7, 7, 0};
    // The state set above is a valid one with every button down, so a neutral result can only come
    // from the return value of 0.
    s_returns = 0;
    EXPECT_EQ(fields(sampled()), neutral);
    s_returns = 1;
    testing::internal::GetCapturedStderr();

    // The source fills in a neutral state: what it leaves alone stays neutral.
    ASSERT_EQ(psx_mod_set_controller_source(0, buttons_only_source), 1);
    EXPECT_EQ(fields(sampled()), (std::vector<uint32_t>{28, 0xFFFB, 128, 128, 128, 128, 1}));
    psx_mod_set_controller_source(0, nullptr);
}

TEST(HostInterface, ControllerSourceInvalidStatesLogOnceIn600)
{
    no_source();
    s_state = {28, 0xFFFE, 300, 128, 128, 128, 1};
    ASSERT_EQ(psx_mod_set_controller_source(0, state_source), 1);
    testing::internal::CaptureStderr();
    // Each call is a new frame and so a new invalid state. The log speaks on the 1st and then on
    // the 601st, 600 later; 601 is therefore the shortest loop that shows the second message.
    for (int i = 0; i < 601; ++i) sampled();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(struct_size 28, expected 28; buttons 0xfffe lx 300 ly 128 rx 128 ry 128 analog 1); "
                       "delivering neutral (1 so far)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("(601 so far)"), std::string::npos);
    // The search includes the opening bracket, so "(2 so far)" cannot match the tail of a larger
    // count.
    EXPECT_EQ(err.find("(2 so far)"), std::string::npos);
    EXPECT_EQ(err.find("(600 so far)"), std::string::npos);

    // Installing the source again starts the count over.
    ASSERT_EQ(psx_mod_set_controller_source(0, state_source), 1);
    testing::internal::CaptureStderr();
    // The function is the same as before, yet the message says 1 again: the count belongs to the
    // installation, not to the function pointer.
    sampled();
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(1 so far)"), std::string::npos) << err;
    psx_mod_set_controller_source(0, nullptr);
    s_state = {};
}

TEST(HostInterface, ControllerSourceFramesReplacementAndConnection)
{
    no_source();
    int released = -1;
    PSXModControllerState out{};
    EXPECT_EQ(mod_controller_source_present(0), 0);
    EXPECT_EQ(psx_mod_set_controller_source_connected(0, 1), 0) << "no source";

    s_state = {28, 0xFFFE, 128, 128, 128, 128, 1};
    ASSERT_EQ(psx_mod_set_controller_source(0, state_source), 1);
    EXPECT_EQ(mod_controller_source_present(0), 1);
    EXPECT_EQ(mod_controller_source_present(1), 0);
    EXPECT_EQ(mod_controller_source_connected(1), 0);
    EXPECT_EQ(psx_mod_set_controller_source_connected(1, 0), 0);
    // Only 0 and 1 are accepted as a connection value. A refused 2 leaves the pad connected, as
    // the next check shows.
    EXPECT_EQ(psx_mod_set_controller_source_connected(0, 2), 0);
    EXPECT_EQ(mod_controller_source_connected(0), 1);
    // Unplugging the pad does not remove its source: present stays 1 while connected turns 0, and
    // the pad can be plugged in again without a new installation.
    EXPECT_EQ(psx_mod_set_controller_source_connected(0, 0), 1);
    EXPECT_EQ(mod_controller_source_connected(0), 0);
    EXPECT_EQ(mod_controller_source_present(0), 1);
    EXPECT_EQ(psx_mod_set_controller_source_connected(0, 1), 1);
    EXPECT_EQ(mod_controller_source_connected(0), 1);

    // Only player 0, only into a state.
    EXPECT_EQ(mod_controller_source_sample(1, &out, &released), 0);
    // Released started at -1, so the 0 shows that it is written even when there is nothing to
    // deliver for that player.
    EXPECT_EQ(released, 0);
    EXPECT_EQ(mod_controller_source_sample(0, nullptr, nullptr), 0);

    // Sampled once a frame, even when asked twice.
    s_calls = 0;
    mod_controller_source_begin_frame();
    mod_controller_source_sample(0, &out, nullptr);
    mod_controller_source_sample(0, &out, nullptr);
    EXPECT_EQ(s_calls, 1);

    // Replaced within the frame: the new source answers at once, with no release frame between.
    ASSERT_EQ(psx_mod_set_controller_source(0, other_source), 1);
    // No frame begins between the replacement and this sample. The state stored from the old
    // source must be dropped on replacement, or the buttons would still read 0xFFFE.
    released = -1;
    EXPECT_EQ(mod_controller_source_sample(0, &out, &released), 1);
    EXPECT_EQ(out.buttons, 0xFFFDu);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(mod_controller_source_connected(0), 1);

    // The release frame, asked twice in its frame, is the release both times.
    psx_mod_set_controller_source(0, nullptr);
    EXPECT_EQ(mod_controller_source_present(0), 0);
    EXPECT_EQ(mod_controller_source_connected(0), 0);
    EXPECT_EQ(fields(sampled(&released)), (std::vector<uint32_t>{28, 0xFFFF, 128, 128, 128, 128, 1}));
    EXPECT_EQ(released, 1);
    released = -1;
    EXPECT_EQ(mod_controller_source_sample(0, &out, &released), 1);
    EXPECT_EQ(released, 1);
    mod_controller_source_begin_frame();
    EXPECT_EQ(mod_controller_source_sample(0, &out, &released), 0);
    EXPECT_EQ(released, 0);

    // Removing when there is none owes nothing; the session's reset owes one for a live source.
    psx_mod_set_controller_source(0, nullptr);
    mod_controller_source_begin_frame();
    EXPECT_EQ(mod_controller_source_sample(0, &out, &released), 0);
    ASSERT_EQ(psx_mod_set_controller_source(0, state_source), 1);
    mod_controller_source_reset();
    EXPECT_EQ(mod_controller_source_present(0), 0);
    // Checks the release owed by the reset and also uses it up.
    sampled(&released);
    EXPECT_EQ(released, 1);
    s_state = {};
}

// Claims type 3 and leaves the rest alone. Under a mask such as 0x2, which lacks bit 3, that makes
// the output invalid.
int transform_type3(const PSXModPadFrame*, PSXModPadOutput* out)
{
    out->pad_type = 3;
    return 1;
}
// Leaves a recognisable mark, one cleared button bit, which shows that this callback ran and its
// output was accepted.
int transform_press(const PSXModPadFrame*, PSXModPadOutput* out)
{
    out->buttons = 0xBFFF;
    return 1;
}

TEST(HostInterface, PadTransformIsCheckedAndReleased)
{
    mod_pad_transform_reset();
    // Allowed_types is a bit mask in which bit n permits type n. 0x5 permits 0 and 2, so an
    // initial type of 1 contradicts it and the registration is refused.
    PSXModPadTransform xf{24, 0x5, 1, 0, transform_press};
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_set_pad_transform(0, &xf), 0);
    xf = {32, 0x2, 1, 0, transform_press};
    EXPECT_EQ(psx_mod_set_pad_transform(0, &xf), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rejected: struct_size 32 (expected 24), callback set, allowed_types 0x2, initial_type 1"),
              std::string::npos)
        << err;
    // The same transform with the right size and mask 0x2, which is bit 1, agrees with initial
    // type 1 and is accepted.
    xf = {24, 0x2, 1, 0, transform_press};
    ASSERT_EQ(psx_mod_set_pad_transform(0, &xf), 1);
    EXPECT_EQ(mod_pad_transform_initial_type(0), 1);

    const PSXModPadFrame frame{44, 0, 0xFFFF, 128, 128, 128, 128, 1, 0, 0, 0};
    PSXModPadOutput out{};
    ASSERT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 1);
    EXPECT_EQ(out.buttons, 0xBFFFu);

    // The registration took the earlier values, so the changed struct has to be registered again
    // for the new callback to be the one under test.
    xf.callback = transform_type3;
    ASSERT_EQ(psx_mod_set_pad_transform(0, &xf), 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.pad_type, 1u) << "a type outside allowed_types gives the neutral output";
    EXPECT_EQ(out.buttons, 0xFFFFu);

    // Unlike a controller source, no frame is begun here: the first run after the removal is the
    // release and the second already finds nothing.
    psx_mod_set_pad_transform(0, nullptr);
    EXPECT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 1) << "the release frame";
    EXPECT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 0);
    EXPECT_EQ(mod_pad_transform_initial_type(0), -1);
}

// The script for answer(): the output it gives, the value it returns, and a copy of the output the
// host had prepared for it.
PSXModPadOutput s_answer{};
int s_answer_returns = 1;
PSXModPadOutput s_given{};
int answer(const PSXModPadFrame*, PSXModPadOutput* out)
{
    // Copied before it is overwritten, since afterwards the host's prepared values would be gone.
    s_given = *out;
    *out = s_answer;
    return s_answer_returns;
}
int buttons_only(const PSXModPadFrame*, PSXModPadOutput* out)
{
    out->buttons = 0xFFFB;
    return 1;
}

std::vector<uint32_t> fields(const PSXModPadOutput& o)
{
    return {o.struct_size, o.buttons, o.pad_type, o.lx, o.ly, o.rx, o.ry, o.negcon[0], o.negcon[1], o.negcon[2]};
}

TEST(HostInterface, PadTransformRegistrationChecks)
{
    mod_pad_transform_reset();
    struct Case {
        PSXModPadTransform xf;
        int ok;
    };
    // Each refused row breaks one rule: size other than 24, an empty mask, a mask bit above 3, an
    // initial type missing from the mask, or no callback. For example 0x7 permits 0 to 2, so
    // initial type 3 fails. For the last row, a 32-bit shift by 32 acts as a shift by 0 on common
    // processors, which would make type 32 look like the permitted type 0. The fourth field may
    // hold 7 without harm to the registration.
    const Case cases[] = {
        {{24, 0x1, 0, 0, buttons_only}, 1},  {{24, 0xF, 3, 0, buttons_only}, 1},   {{24, 0x8, 3, 7, buttons_only}, 1},
        {{23, 0xF, 1, 0, buttons_only}, 0},  {{25, 0xF, 1, 0, buttons_only}, 0},   {{24, 0x0, 0, 0, buttons_only}, 0},
        {{24, 0x10, 0, 0, buttons_only}, 0}, {{24, 0x1F, 0, 0, buttons_only}, 0},  {{24, 0xF, 4, 0, buttons_only}, 0},
        {{24, 0x7, 3, 0, buttons_only}, 0},  {{24, 0xE, 0, 0, buttons_only}, 0},   {{24, 0xF, 1, 0, nullptr}, 0},
        {{24, 0x1, 32, 0, buttons_only}, 0},  // no type of its own, whatever a shift by it gives
    };
    const PSXModPadFrame frame{44, 0, 0xFFFF, 128, 128, 128, 128, 1, 0, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.xf.struct_size << " types 0x" << std::hex << c.xf.allowed_types
                                        << " initial " << c.xf.initial_type);
        // Put in place before every row, so that the button word tells who is registered
        // afterwards: 0xBFFF is this one, 0xFFFB the candidate.
        const PSXModPadTransform kept{24, 0x2, 1, 0, transform_press};
        ASSERT_EQ(psx_mod_set_pad_transform(0, &kept), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(psx_mod_set_pad_transform(0, &c.xf), c.ok);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.empty(), c.ok == 1) << err;
        EXPECT_EQ(mod_pad_transform_initial_type(0), c.ok ? int(c.xf.initial_type) : 1)
            << "a refused one leaves the last in place";
        PSXModPadFrame typed = frame;  // a type the transform in place allows
        // The output made from the frame takes over its pad type, and buttons_only does not change
        // it. With mask 0x8 a frame of type 1 would give an invalid output, and the neutral 0xFFFF
        // would hide which callback ran.
        typed.pad_type = c.ok ? c.xf.initial_type : 1;
        PSXModPadOutput out{};
        ASSERT_EQ(mod_pad_transform_run(0, &typed, nullptr, &out), 1);
        EXPECT_EQ(out.buttons, c.ok ? 0xFFFBu : 0xBFFFu);
    }
    const PSXModPadTransform no_callback{24, 0x2, 1, 0, nullptr};
    testing::internal::CaptureStderr();
    psx_mod_set_pad_transform(0, &no_callback);
    // Compared whole rather than searched, so an extra line in the log would fail as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumivane: mod pad transform (player 0) rejected: struct_size 24 (expected 24), callback NULL, "
              "allowed_types 0x2, initial_type 1\n");
    const PSXModPadTransform good{24, 0x2, 1, 0, buttons_only};
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_set_pad_transform(1, &good), 0) << "player 0 only";
    EXPECT_EQ(psx_mod_set_pad_transform(1, nullptr), 0);
    // A wrong player is refused silently, whether the transform is valid or null, unlike a
    // malformed transform for player 0.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(mod_pad_transform_initial_type(1), -1);
    PSXModPadOutput out{};
    EXPECT_EQ(mod_pad_transform_run(1, &frame, nullptr, &out), 0);
    EXPECT_EQ(mod_pad_transform_run(0, nullptr, nullptr, &out), 0);
    EXPECT_EQ(mod_pad_transform_run(0, &frame, nullptr, nullptr), 0);
    EXPECT_EQ(psx_mod_set_pad_transform(0, nullptr), 1) << "removed";
    EXPECT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 1) << "the release frame";
    ASSERT_EQ(psx_mod_set_pad_transform(0, &good), 1);
    mod_pad_transform_reset();
    EXPECT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 1) << "the reset owes a release frame";
    EXPECT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 0);
}

TEST(HostInterface, PadTransformOutputsAreCheckedFieldByField)
{
    mod_pad_transform_reset();
    const PSXModPadTransform xf{24, 0xB, 1, 0, answer};  // digital, analog and negCon
    ASSERT_EQ(psx_mod_set_pad_transform(0, &xf), 1);
    const PSXModPadFrame frame{44, 0, 0xFFF0, 1, 2, 3, 4, 1, 0, 0, 0};
    // Neutral keeps the pad type of the frame, 1 here, so a bad answer does not change the kind of
    // pad the game sees.
    const std::vector<uint32_t> neutral{40, 0xFFFF, 1, 128, 128, 128, 128, 0, 0, 0};
    struct Case {
        PSXModPadOutput out;
        bool valid;
    };
    // The mask 0xB has bits 0, 1 and 3, so type 2 fails although it is a known type. Type 33 would
    // pass a careless shift test, because shifting by 33 commonly acts as shifting by 1. The last
    // rows take each axis and each negcon value just past 255, one at a time, and the whole output
    // turns neutral.
    const Case cases[] = {
        {{40, 0xFFFF, 0, 255, 255, 255, 255, 0, 0, 0}, true},
        {{40, 0x0000, 3, 0, 0, 0, 0, 255, 255, 255}, true},
        {{40, 0x1234, 3, 9, 9, 9, 9, 0xF0, 0x0F, 0}, true},
        {{39, 0xFFFF, 1, 1, 1, 1, 1, 0, 0, 0}, false},
        {{41, 0xFFFF, 1, 1, 1, 1, 1, 0, 0, 0}, false},
        {{40, 0x10000, 1, 1, 1, 1, 1, 0, 0, 0}, false},
        {{40, 0xFFFF, 2, 1, 1, 1, 1, 0, 0, 0}, false},  // a JogCon, not allowed
        {{40, 0xFFFF, 4, 1, 1, 1, 1, 0, 0, 0}, false},
        {{40, 0xFFFF, 33, 1, 1, 1, 1, 0, 0, 0}, false},  // no type of its own, whatever a shift by it gives
        {{40, 0xFFFF, 1, 256, 1, 1, 1, 0, 0, 0}, false},
        {{40, 0xFFFF, 1, 1, 256, 1, 1, 0, 0, 0}, false},
        {{40, 0xFFFF, 1, 1, 1, 256, 1, 0, 0, 0}, false},
        {{40, 0xFFFF, 1, 1, 1, 1, 256, 0, 0, 0}, false},
        {{40, 0xFFFF, 3, 1, 1, 1, 1, 256, 0, 0}, false},
        {{40, 0xFFFF, 3, 1, 1, 1, 1, 0, 256, 0}, false},
        {{40, 0xFFFF, 3, 1, 1, 1, 1, 0, 0, 256}, false},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(fields(c.out)));
        s_answer = c.out;
        PSXModPadOutput out{};
        ASSERT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 1);
        EXPECT_EQ(fields(out), c.valid ? fields(c.out) : neutral);
    }
    testing::internal::GetCapturedStderr();

    // The callback starts from the host's own output, or one made from the frame.
    const PSXModPadOutput base{40, 0xFFEE, 0, 128, 128, 128, 128, 0, 0, 0};
    PSXModPadOutput out{};
    // With a return of 0 whatever answer() wrote is ignored, so s_answer may still hold the
    // invalid last row of the table.
    s_answer_returns = 0;
    ASSERT_EQ(mod_pad_transform_run(0, &frame, &base, &out), 1);
    EXPECT_EQ(fields(s_given), fields(base));
    EXPECT_EQ(fields(out), fields(base)) << "a callback with nothing to say leaves the host's output";
    ASSERT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 1);
    const std::vector<uint32_t> from_frame{40, 0xFFF0, 1, 1, 2, 3, 4, 0, 0, 0};
    EXPECT_EQ(fields(s_given), from_frame);
    EXPECT_EQ(fields(out), from_frame);
    s_answer_returns = 1;
    // The mask 0x3 permits type 0, which the base carries. The result is the base with one field
    // changed: buttons go from 0xFFEE to 0xFFFB and the rest stays.
    const PSXModPadTransform partial{24, 0x3, 0, 0, buttons_only};
    ASSERT_EQ(psx_mod_set_pad_transform(0, &partial), 1);
    ASSERT_EQ(mod_pad_transform_run(0, &frame, &base, &out), 1);
    EXPECT_EQ(fields(out), (std::vector<uint32_t>{40, 0xFFFB, 0, 128, 128, 128, 128, 0, 0, 0}));
    mod_pad_transform_reset();
    // Collects the release frame the reset owes, so the next test does not start with it.
    mod_pad_transform_run(0, &frame, nullptr, &out);
}

TEST(HostInterface, PadTransformLogsOnceIn600AndReleasesOnce)
{
    mod_pad_transform_reset();
    const PSXModPadTransform xf{24, 0x2, 1, 0, answer};
    ASSERT_EQ(psx_mod_set_pad_transform(0, &xf), 1);
    // Type 3 needs bit 3, but the mask is 0x2: every run of answer() in this test gives an invalid
    // output.
    s_answer = {40, 0xFFFF, 3, 128, 128, 128, 128, 0, 0, 0};
    const PSXModPadFrame frame{44, 0, 0xFFFF, 128, 128, 128, 128, 1, 0, 0, 0};
    PSXModPadOutput out{};
    testing::internal::CaptureStderr();
    for (int i = 0; i < 601; ++i) mod_pad_transform_run(0, &frame, nullptr, &out);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("lumivane: mod pad transform (player 0) returned an invalid frame (struct_size 40, type 3, "
                       "buttons 0xffff); delivering neutral (1 so far)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("(601 so far)"), std::string::npos);
    EXPECT_EQ(err.find("(2 so far)"), std::string::npos);

    // Registered again, or after the session's reset: the count starts over.
    ASSERT_EQ(psx_mod_set_pad_transform(0, &xf), 1);
    testing::internal::CaptureStderr();
    mod_pad_transform_run(0, &frame, nullptr, &out);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(1 so far)"), std::string::npos);
    mod_pad_transform_reset();
    mod_pad_transform_run(0, &frame, nullptr, &out);
    ASSERT_EQ(psx_mod_set_pad_transform(0, &xf), 1);
    testing::internal::CaptureStderr();
    mod_pad_transform_run(0, &frame, nullptr, &out);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(1 so far)"), std::string::npos);

    // The release frame carries the frame's type; a transform registered before it cancels it.
    psx_mod_set_pad_transform(0, nullptr);
    // The frame has every button down and its sticks off centre, so the neutral values expected
    // below cannot have been copied from it. Only type 3 is carried over.
    const PSXModPadFrame negcon{44, 0, 0x0000, 1, 2, 3, 4, 3, 0, 0, 0};
    ASSERT_EQ(mod_pad_transform_run(0, &negcon, nullptr, &out), 1);
    EXPECT_EQ(fields(out), (std::vector<uint32_t>{40, 0xFFFF, 3, 128, 128, 128, 128, 0, 0, 0}));
    psx_mod_set_pad_transform(0, nullptr);
    EXPECT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 0) << "removing none owes nothing";
    ASSERT_EQ(psx_mod_set_pad_transform(0, &xf), 1);
    psx_mod_set_pad_transform(0, nullptr);
    const PSXModPadTransform press{24, 0x2, 1, 0, transform_press};
    ASSERT_EQ(psx_mod_set_pad_transform(0, &press), 1);
    ASSERT_EQ(mod_pad_transform_run(0, &frame, nullptr, &out), 1);
    // Had the release still been owed, this run would have given the neutral 0xFFFF instead of the
    // mark of transform_press.
    EXPECT_EQ(out.buttons, 0xBFFFu);
    mod_pad_transform_reset();
    mod_pad_transform_run(0, &frame, nullptr, &out);
    s_answer = {};
}

int s_draws = 0;
void draw(int, int, void*) { ++s_draws; }
// Changes the overlay callback while that callback is running. The host must allow this without
// deadlock, even though clearing a layer waits for a draw on another thread.
void replace_self(int, int, void*) { psx_host_overlay_set_draw_cb(draw, nullptr); }

TEST(HostInterface, MenuProviderAndLayers)
{
    PsxMenuProvider v1{}, v2{};
    v1.version = 1;
    v2.version = 2;
    EXPECT_EQ(psx_menu_set_provider(&v1), 1);
    EXPECT_EQ(psx_menu_set_provider(&v2), 0);
    // The refused provider must not disturb the one already in place.
    EXPECT_EQ(psx_menu_provider(), &v1);
    // The provider is kept by address and v1 lives on this stack frame, so it has to be taken out
    // before the test ends.
    EXPECT_EQ(psx_menu_set_provider(nullptr), 1);
    EXPECT_EQ(psx_menu_provider(), nullptr);

    s_draws = 0;
    psx_host_set_hud_draw_cb(draw, nullptr);
    psx_host_overlay_set_draw_cb(replace_self, nullptr);
    psx_host_layers_draw(640, 480);  // the overlay replaces itself inside its own draw
    psx_host_layers_draw(640, 480);
    psx_host_layers_draw(0, 480);
    // The first call counts the HUD alone, as the overlay only swaps itself; the second counts the
    // HUD and the new overlay; the zero width draws nothing. That makes 1 + 2 + 0 = 3.
    EXPECT_EQ(s_draws, 3);
    psx_host_overlay_set_draw_cb(nullptr, nullptr);
    psx_host_set_hud_draw_cb(nullptr, nullptr);
    EXPECT_EQ(psx_host_overlay_has_draw(), 0);
}

std::vector<std::string> s_calls_seen;
// The context is the layer's name, so one callback can serve both layers and each entry shows
// which layer drew, in what order and at what size.
void record(int w, int h, void* ctx)
{
    s_calls_seen.push_back(std::string(static_cast<const char*>(ctx)) + " " + std::to_string(w) + "x" +
                           std::to_string(h));
}
void hud_replaces_self(int, int, void*) { psx_host_set_hud_draw_cb(draw, nullptr); }

TEST(HostInterface, LayersDrawHudThenOverlayWithTheirSizeAndContext)
{
    char hud[] = "hud", overlay[] = "overlay";
    s_calls_seen.clear();
    psx_host_layers_draw(640, 480);  // nothing installed
    EXPECT_EQ(psx_host_overlay_has_draw(), 0);
    psx_host_set_hud_draw_cb(record, hud);
    psx_host_overlay_set_draw_cb(record, overlay);
    EXPECT_EQ(psx_host_overlay_has_draw(), 1);
    psx_host_layers_draw(640, 480);
    // A zero or negative width or height draws nothing in either layer, so these four sizes leave
    // no entry, while 1x1 below does.
    for (auto [w, h] : {std::pair{0, 480}, {640, 0}, {-1, 480}, {640, -1}}) {
        psx_host_hud_draw(w, h);
        psx_host_overlay_draw(w, h);
    }
    psx_host_hud_draw(1, 1);
    psx_host_overlay_draw(1, 1);
    EXPECT_EQ(s_calls_seen, (std::vector<std::string>{"hud 640x480", "overlay 640x480", "hud 1x1", "overlay 1x1"}));

    // A HUD callback may replace itself from inside its own draw.
    s_draws = 0;
    psx_host_set_hud_draw_cb(hud_replaces_self, nullptr);
    psx_host_hud_draw(640, 480);
    psx_host_hud_draw(640, 480);
    // The first draw only swaps the callback and the second one counts: the replacement takes
    // effect from the next draw on.
    EXPECT_EQ(s_draws, 1);
    psx_host_set_hud_draw_cb(nullptr, nullptr);
    psx_host_overlay_set_draw_cb(nullptr, nullptr);
    psx_host_layers_draw(640, 480);
    EXPECT_EQ(s_draws, 1);
}

// Clearing a layer from another thread returns only once a draw in progress has
// returned, so a mod may free what its callback uses right after.
std::atomic<int> s_stage{0};
std::atomic<bool> s_draw_returned{false};
// Stage 1 reports that the draw has begun, and the draw then holds until stage 2 says that the
// clearing is about to start.
void slow_draw(int, int, void*)
{
    s_stage = 1;
    while (s_stage.load() < 2) std::this_thread::yield();
    // Keeps the draw running after the other thread moves on to clear the layer. Without this
    // delay the draw could finish first, and a clear that does not wait would pass unnoticed.
    for (int i = 0; i < 20000; ++i) std::this_thread::yield();
    s_draw_returned = true;
}

TEST(HostInterface, ClearingALayerWaitsForItsDrawInProgress)
{
    // Four runs cover both layers with and without an earlier draw by the clearing thread: 0 is
    // the HUD, 1 the overlay, 2 and 3 the same again after a draw.
    for (int run = 0; run < 4; ++run) {
        const int layer = run % 2;
        const bool drew_before = run >= 2;
        SCOPED_TRACE(testing::Message() << (layer == 0 ? "hud" : "overlay") << (drew_before ? ", drawn before" : ""));
        const auto set = [layer](PsxHostDrawFn fn) {
            if (layer == 0) {
                psx_host_set_hud_draw_cb(fn, nullptr);
            } else {
                psx_host_overlay_set_draw_cb(fn, nullptr);
            }
        };
        const auto draw_layer = [layer](int w, int h) {
            if (layer == 0) {
                psx_host_hud_draw(w, h);
            } else {
                psx_host_overlay_draw(w, h);
            }
        };
        s_stage = 0;
        s_draw_returned = false;
        std::atomic<bool> ready{false};
        std::thread present;
        // The emulation thread (new, or one that has drawn the layer itself, as
        // a single-threaded presentation does) clears it while the present
        // thread is inside a draw.
        bool returned_first = false;
        std::thread emulation([&] {
            if (drew_before) {
                set(draw);
                draw_layer(1, 1);
            }
            set(slow_draw);
            // Raised only once slow_draw is installed. If the present thread drew earlier it would
            // miss slow_draw, stage 1 would not come, and this thread would wait forever.
            ready = true;
            while (s_stage.load() < 1) std::this_thread::yield();
            s_stage = 2;  // the draw lingers a while after this
            set(nullptr);
            // Read straight after the clear returns: true means the draw had already ended by
            // then. The plain bool is read by the test only after the join, so it needs no atomic.
            returned_first = s_draw_returned.load();
        });
        while (!ready.load()) std::this_thread::yield();
        present = std::thread([&] { draw_layer(640, 480); });
        emulation.join();
        present.join();
        EXPECT_TRUE(returned_first);
    }
}

// What a new process has: no release frame owed, no pause, and no layer, sink,
// capture, provider or transform.
bool nothing_installed()
{
    PSXModControllerState state{};
    int released = -1;
    const PSXModPadFrame frame{44, 0, 0xFFFF, 128, 128, 128, 128, 1, 0, 0, 0};
    PSXModPadOutput out{};
    const int event = 1;
    return psx_host_pause_depth() == 0 && psx_host_pause_reason() == nullptr &&
           mod_controller_source_sample(0, &state, &released) == 0 && released == 0 &&
           mod_controller_source_present(0) == 0 && mod_pad_transform_initial_type(0) == -1 &&
           mod_pad_transform_run(0, &frame, nullptr, &out) == 0 && psx_host_overlay_has_draw() == 0 &&
           psx_host_input_sink_dispatch(&event) == 0 && psx_host_ui_capture_active() == 0 &&
           psx_menu_provider() == nullptr && psx_menu_disc_ops() == nullptr;
}

// Checked in a process of its own, as a player's session starts.
TEST(HostInterface, ANewProcessStartsWithNothingInstalled)
{
    // In this style the child starts the test program anew and runs just this test, so it does not
    // inherit what earlier tests did. A plain fork would copy their state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(nothing_installed() ? 0 : 1), testing::ExitedWithCode(0), "");
}

int s_sink_calls = 0;
void* s_sink_ctx_seen = nullptr;
// Returns the number the event points to, so the event itself decides whether it counts as
// consumed. It must therefore be given a pointer to an int.
int sink(const void* event, void* ctx)
{
    ++s_sink_calls;
    s_sink_ctx_seen = ctx;
    return *static_cast<const int*>(event);
}

TEST(HostInterface, InputSinkCaptureAndDiscOps)
{
    const int consume = 1, pass = 0;
    s_sink_calls = 0;
    psx_host_set_input_sink(nullptr, nullptr);
    EXPECT_EQ(psx_host_input_sink_dispatch(&consume), 0) << "no sink";
    int ctx = 0;
    psx_host_set_input_sink(sink, &ctx);
    EXPECT_EQ(psx_host_input_sink_dispatch(&consume), 1);
    EXPECT_EQ(s_sink_ctx_seen, &ctx);
    EXPECT_EQ(psx_host_input_sink_dispatch(&pass), 0);
    EXPECT_EQ(psx_host_input_sink_dispatch(nullptr), 0);
    EXPECT_EQ(s_sink_calls, 2) << "a null event is not handed on";
    // The sink's context is a local of this test, so the sink is removed before that goes out of
    // scope.
    psx_host_set_input_sink(nullptr, nullptr);
    EXPECT_EQ(psx_host_input_sink_dispatch(&consume), 0);
    EXPECT_EQ(s_sink_calls, 2);

    EXPECT_EQ(psx_host_ui_capture_active(), 0) << "off unless a mod UI takes the input";
    psx_host_set_ui_capture(1);
    EXPECT_EQ(psx_host_ui_capture_active(), 1);
    psx_host_set_ui_capture(0);
    EXPECT_EQ(psx_host_ui_capture_active(), 0);

    // Only the address matters: the pointer is expected back unchanged, and it is cleared below
    // because it points to a local.
    const int ops = 0;
    psx_menu_set_disc_ops(&ops);
    EXPECT_EQ(psx_menu_disc_ops(), &ops);
    psx_menu_set_disc_ops(nullptr);
    EXPECT_EQ(psx_menu_disc_ops(), nullptr);
}

}  // namespace
