// The pad commands over a real socket: what each request leaves in the
// override state the pad sampling reads, and what each refuses.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_input.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/devices/sio/sio.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// Sends debug commands as JSON lines through ask and checks both the reply and the DebugInputState
// that the command leaves behind. That state is one process-wide object, reached by reference
// through d(), so a test can seed a field, send a request and read the same field again. SetUp and
// TearDown reset it and pin the frame counter, since both outlast a single test. Pad data held by
// the serial port is not part of that reset, so the status tests that alter it put it back
// themselves. Within a test the requests build on one another, and many expectations depend on
// what an earlier request stored.
struct PadCommands : PolledDebugServer {
    void SetUp() override
    {
        // Later checks rest on these defaults: override_p1 must still be -1 after requests that
        // touch the host layer alone, and the route must hold no steps.
        debug_input_state() = DebugInputState{};
        saved_frame = s_frame_count;
        // The route test counts on this fixed frame: at 100, a start at 150 lies ahead and a start
        // at 100 does not.
        s_frame_count = 100;
    }
    void TearDown() override
    {
        debug_input_state() = DebugInputState{};
        s_frame_count = saved_frame;
    }
    // With exceptions turned off, a malformed reply becomes a discarded value, so the comparison
    // fails instead of the parser throwing.
    static json ask_json(const std::string& line) { return json::parse(ask(line), nullptr, false); }
    // An object without an "error" member yields an empty string, so a request that was wrongly
    // accepted cannot match an expected message.
    static std::string error(const std::string& line) { return ask_json(line).value("error", ""); }
    static DebugInputState& d() { return debug_input_state(); }
    uint64_t saved_frame = 0;
};

// These texts are compared whole with the server's reply, so a change of wording has to be made in
// both places.
const char* const kConnected = "connected must be -1 (automatic), 0, or 1";
const char* const kPadType = "pad_type must be -1 (automatic), 0, 1, or 2";

}  // namespace

// Port 1 takes its word whole, the type, the connection, the sticks and the
// triggers; port 2 only its 16-bit word and connection.
TEST_F(PadCommands, SetInputHoldsEachPortsWordAndOverrides)
{
    // The word has a 17th bit set, so a cut to 16 bits would show up as 0xFFBF. The out-of-range
    // 300s must be clamped to 255, while the zeros must count as given values and not as absent
    // ones.
    EXPECT_EQ(ask(R"({"cmd":"set_input","id":3,"buttons":"0x1FFBF","pad_type":2,"connected":0,"lx":0,"ry":300,"lt":0,"rt":300})"),
              "{\"id\":3,\"ok\":true}\n");
    EXPECT_EQ(d().override_p1, 0x1FFBF);
    // A held word stores 0 frames, where press stores a count of polls.
    EXPECT_EQ(d().frames_p1, 0);
    EXPECT_EQ(d().pad_type, 2);
    EXPECT_EQ(d().connected[0], 0);
    EXPECT_TRUE(d().axis_override);
    // The array order is lx, ly, rx, ry. Here lx is 0 as sent, ly and rx are absent and take the
    // centre 128, and ry is clamped from 300 to 255.
    EXPECT_EQ(std::vector<int>(d().axes, d().axes + 4), (std::vector<int>{0, 128, 128, 255}));
    EXPECT_TRUE(d().trigger_override);
    EXPECT_EQ(d().trigger_lt, 0);
    EXPECT_EQ(d().trigger_rt, 255);

    // Without sticks or triggers their overrides are off again; a trigger of 0 or less stores 0.
    ask(R"({"cmd":"set_input","buttons":"FFFF","rt":-4,"connected":1})");
    EXPECT_FALSE(d().axis_override);
    // Each request rebuilds all four axes, so the 0 and 255 of the request before do not linger.
    EXPECT_EQ(std::vector<int>(d().axes, d().axes + 4), (std::vector<int>{128, 128, 128, 128}));
    EXPECT_FALSE(d().trigger_override);
    ask(R"({"cmd":"set_input","buttons":"FFFF","lx":0})");  // a lone stick at 0 is an override too
    EXPECT_TRUE(d().axis_override);
    EXPECT_EQ(std::vector<int>(d().axes, d().axes + 4), (std::vector<int>{0, 128, 128, 128}));
    // A negative stick counts as absent, so ly becomes 128, while 255 is the highest value kept
    // unchanged for rx.
    ask(R"({"cmd":"set_input","buttons":"FFFF","lt":200,"rt":1,"rx":255,"ly":-1})");
    EXPECT_TRUE(d().trigger_override);
    EXPECT_EQ(d().trigger_lt, 200);
    EXPECT_EQ(d().trigger_rt, 1);
    EXPECT_TRUE(d().axis_override);
    EXPECT_EQ(std::vector<int>(d().axes, d().axes + 4), (std::vector<int>{128, 128, 255, 128}));
    // Type and connection are rewritten by each port 1 request too: the 1 sent earlier for
    // "connected" is gone because later requests left it out.
    EXPECT_EQ(d().pad_type, -1);
    EXPECT_EQ(d().connected[0], -1);

    // The word is masked to 16 bits here, 0x1BFFE becoming 0xBFFE. The type, stick and trigger
    // members are accepted without an error but have no effect, as the port 1 values checked below
    // show.
    ask(R"({"cmd":"set_input","buttons":"1BFFE","port":2,"connected":1,"pad_type":1,"lx":5,"lt":9})");
    EXPECT_EQ(d().override_p2, 0xBFFE);
    EXPECT_EQ(d().frames_p2, 0);
    EXPECT_EQ(d().connected[1], 1);
    EXPECT_EQ(d().override_p1, 0xFFFF) << "port 2 leaves port 1 alone";
    EXPECT_EQ(d().pad_type, -1);
    EXPECT_EQ(d().axes[0], 128);
    EXPECT_EQ(d().trigger_lt, 200);

    // A word written with many leading zeros is read whole, not cut to some prefix of it.
    ask(R"({"cmd":"set_input","buttons":"0x000000000000000000000000000000000000FFBF"})");
    EXPECT_EQ(d().override_p1, 0xFFBF);
    ask(R"({"cmd":"set_input","layer":"host","buttons":"00000000000000000000000000000000000000FFEF"})");
    EXPECT_EQ(d().host_buttons, 0xFFEF);
    // The host request above raised this flag. It has to be lowered again, because the refused
    // requests further down are checked to leave it false.
    d().host_layer = false;

    // Either trigger alone, at 0 too, turns the trigger override on; a trigger absent or below 1 stores 0.
    const struct {
        const char* members;
        bool on;
        int lt, rt;
    } triggers[] = {
        {R"("lt":0)", true, 0, 0},          {R"("rt":0)", true, 0, 0},        {R"("lt":1,"rt":-4)", true, 1, 0},
        {R"("lt":-4,"rt":1)", true, 0, 1},  {R"("lt":-1,"rt":-2)", false, 0, 0}, {"", false, 0, 0},
        {R"("lt":300,"rt":255)", true, 255, 255},
    };
    for (const auto& c : triggers) {
        // The flag is seeded with the opposite of what is expected, and the triggers with 77,
        // which no case expects. A request that failed to write them would therefore be caught.
        d().trigger_override = !c.on;
        d().trigger_lt = d().trigger_rt = 77;
        // The comma is added only when there are members to follow it, since a trailing comma
        // would make the request invalid JSON.
        ask(std::string(R"({"cmd":"set_input","buttons":"FFFF")") + (*c.members ? "," : "") + c.members + "}");
        EXPECT_EQ(d().trigger_override, c.on) << c.members;
        EXPECT_EQ(d().trigger_lt, c.lt) << c.members;
        EXPECT_EQ(d().trigger_rt, c.rt) << c.members;
    }

    // A refused request changes nothing, and "connected" is checked before anything else.
    const DebugInputState before = d();
    // The second row is wrong twice, with a bad "connected" and no buttons, and must name the
    // connection: that fixes the order of the checks. The types 3 and -2 lie just outside the
    // range -1 to 2. The layer "hostx" is not taken for "host" and so falls to the port path,
    // which demands buttons where the host layer does not.
    const struct {
        const char* request;
        const char* error;
    } refused[] = {
        {R"({"cmd":"set_input","buttons":"0","connected":2})", kConnected},
        {R"({"cmd":"set_input","connected":-2})", kConnected},
        {R"({"cmd":"set_input","buttons":"0","pad_type":3})", kPadType},
        {R"({"cmd":"set_input","buttons":"0","pad_type":-2})", kPadType},
        {R"({"cmd":"set_input","pad_type":0})", "missing buttons"},
        {R"({"cmd":"set_input","layer":"hostx"})", "missing buttons"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(error(c.request), c.error) << c.request;
        // The comparison is with a copy taken before the loop, so a partial write by one refused
        // request would show in that row and in the rows after it.
        EXPECT_EQ(d().override_p1, before.override_p1) << c.request;
        EXPECT_EQ(d().override_p2, before.override_p2) << c.request;
        EXPECT_FALSE(d().host_layer) << c.request;
    }
}

// The host layer takes its own word, sticks (centred when absent or negative)
// and triggers, without a type check.
TEST_F(PadCommands, TheHostLayerTakesItsOwnPad)
{
    // Several rules meet in one request: the word is masked from 0x1FFEF to 0xFFEF, 300 is clamped
    // to 255, a negative stick is centred and a negative trigger becomes 0. A pad_type of 9, which
    // a port would refuse, passes. The request has no id, so the reply carries 0.
    EXPECT_EQ(ask_json(R"({"cmd":"set_input","layer":"host","buttons":"1FFEF","lx":300,"ly":-5,"rx":7,"lt":300,"rt":-1,"pad_type":9})"),
              json::parse(R"({"id":0,"ok":true})"));
    EXPECT_TRUE(d().host_layer);
    EXPECT_EQ(d().host_buttons, 0xFFEF);
    EXPECT_EQ(std::vector<int>(d().host_axes, d().host_axes + 4), (std::vector<int>{255, 128, 7, 128}));
    EXPECT_EQ(d().host_lt, 255);
    EXPECT_EQ(d().host_rt, 0);
    EXPECT_EQ(d().override_p1, -1) << "the host layer is no override word";
    // Without buttons the host word becomes 0xFFFF, not the 0xFFEF left by the previous request,
    // as each host request replaces the whole pad.
    ask(R"({"cmd":"set_input","layer":"host","rt":40})");
    EXPECT_EQ(d().host_buttons, 0xFFFF);
    EXPECT_EQ(d().host_rt, 40);
    EXPECT_EQ(d().host_lt, 0);
    ask(R"({"cmd":"set_input","layer":"host","lt":40})");
    EXPECT_EQ(d().host_lt, 40);
    EXPECT_EQ(d().host_rt, 0) << "an absent trigger is released";
    ask(R"({"cmd":"set_input","layer":"host","lt":-7,"rt":256})");
    EXPECT_EQ(d().host_lt, 0);
    EXPECT_EQ(d().host_rt, 255);
    // Skipping the type check does not skip the connection check, which covers both layers.
    EXPECT_EQ(error(R"({"cmd":"set_input","layer":"host","connected":3})"), kConnected);
}

// A press is a pulse of "frames" polls (2 unless given), its buttons a number.
TEST_F(PadCommands, PressPulsesAPortAndLeavesTheTriggers)
{
    // The triggers are seeded directly with values that a rewrite by press would disturb; both
    // must survive the request below.
    d().trigger_override = true;
    d().trigger_lt = 33;
    // 16384 is 0x4000, sent as a JSON number. "frames" is left out so that the default of 2 shows
    // in frames_p1.
    ask(R"({"cmd":"press","buttons":16384,"pad_type":1,"connected":1,"lx":3})");
    EXPECT_EQ(d().override_p1, 16384);
    EXPECT_EQ(d().frames_p1, 2);
    EXPECT_EQ(d().pad_type, 1);
    EXPECT_EQ(d().connected[0], 1);
    EXPECT_TRUE(d().axis_override);
    EXPECT_EQ(d().axes[0], 3);
    EXPECT_TRUE(d().trigger_override);
    EXPECT_EQ(d().trigger_lt, 33);
    // A hex string is accepted as well as a number. Port 2 keeps its own word and count, so the
    // pulse on port 1 stays at 16384.
    ask(R"({"cmd":"press","buttons":"0x4000","frames":5,"port":2})");
    EXPECT_EQ(d().override_p2, 0x4000);
    EXPECT_EQ(d().frames_p2, 5);
    EXPECT_EQ(d().override_p1, 16384);
    ask(R"({"cmd":"press","buttons":1,"pad_type":2})");
    EXPECT_EQ(d().pad_type, 2) << "the highest type is taken";
    // Zero is a valid word and must not be mistaken for missing buttons. It also sets the value
    // that the refused requests below have to leave in place.
    ask(R"({"cmd":"press","buttons":0})");
    EXPECT_EQ(d().override_p1, 0);
    // The first two rows lack buttons as well, which fixes the order of the checks: connection
    // first, then buttons, then type. A negative number counts as missing buttons.
    const struct {
        const char* request;
        const char* error;
    } refused[] = {
        {R"({"cmd":"press","connected":2})", kConnected},
        {R"({"cmd":"press","pad_type":5})", "missing buttons"},
        {R"({"cmd":"press","buttons":-1})", "missing buttons"},
        {R"({"cmd":"press","buttons":1,"pad_type":3})", kPadType},
        {R"({"cmd":"press","buttons":1,"pad_type":-2})", kPadType},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(error(c.request), c.error) << c.request;
        EXPECT_EQ(d().override_p1, 0) << c.request;
    }
}

// Port 0 (the default) clears everything and stops a route; port 2 only its
// own word; any other port clears port 1 and the host layer, stopping a route
// only on that port. The trigger override stays.
TEST_F(PadCommands, ClearInputClearsThePortsItNames)
{
    // Gives the fields that a clear may reset values other than their cleared ones, with a route
    // in mid-play on port 1. It is called again before each case, because the previous clear has
    // already emptied some of them.
    const auto fill = [] {
        DebugInputState& s = debug_input_state();
        s.override_p1 = 0x1234;
        s.frames_p1 = 4;
        s.override_p2 = 0x5678;
        s.frames_p2 = 6;
        s.axis_override = true;
        s.axes[2] = 9;
        s.pad_type = 2;
        s.connected[0] = s.connected[1] = 1;
        s.host_layer = true;
        s.host_buttons = 0x1111;
        s.host_axes[1] = 3;
        s.host_lt = s.host_rt = 7;
        s.trigger_override = true;
        s.route_count = 2;
        s.route_index = 1;
        s.route_remaining = 5;
        s.route_active = true;
        s.route_port = 1;
    };
    // Covers the host layer along with port 1, since the two are cleared together. One element
    // stands for each axis array, 0x80 being the centre 128. Route and trigger state are left out
    // because they are checked separately.
    const auto port1_cleared = [] {
        const DebugInputState& s = debug_input_state();
        return s.override_p1 == -1 && s.frames_p1 == 0 && !s.axis_override && s.axes[2] == 0x80 && s.pad_type == -1 &&
               s.connected[0] == -1 && !s.host_layer && s.host_buttons == 0xFFFF && s.host_axes[1] == 0x80 &&
               s.host_lt == 0 && s.host_rt == 0;
    };
    const auto port2_cleared = [] {
        const DebugInputState& s = debug_input_state();
        return s.override_p2 == -1 && s.frames_p2 == 0 && s.connected[1] == -1;
    };

    fill();
    EXPECT_EQ(ask(R"({"cmd":"clear_input","id":4})"), "{\"id\":4,\"ok\":true}\n");
    EXPECT_TRUE(port1_cleared());
    EXPECT_TRUE(port2_cleared());
    EXPECT_FALSE(d().route_active);
    // Stopping rewinds the index but keeps the steps, so the same route can be started again from
    // its beginning.
    EXPECT_EQ(d().route_index, 0u);
    EXPECT_EQ(d().route_count, 2u) << "the steps stay stored";
    EXPECT_TRUE(d().trigger_override);

    fill();
    ask(R"({"cmd":"clear_input","port":2})");
    EXPECT_TRUE(port2_cleared());
    EXPECT_EQ(d().override_p1, 0x1234);
    EXPECT_TRUE(d().host_layer);
    EXPECT_TRUE(d().route_active) << "a route on port 1 plays on";
    EXPECT_EQ(d().route_index, 1u);

    fill();
    ask(R"({"cmd":"clear_input","port":1})");
    EXPECT_TRUE(port1_cleared());
    EXPECT_EQ(d().override_p2, 0x5678);
    EXPECT_EQ(d().connected[1], 1);
    EXPECT_FALSE(d().route_active);

    fill();
    // The route now drives the port being cleared, so the same request that left it playing above
    // must stop it here.
    d().route_port = 2;
    ask(R"({"cmd":"clear_input","port":2})");
    EXPECT_FALSE(d().route_active);
    EXPECT_EQ(d().route_index, 0u);
    fill();
    // The requested number is compared with the route's port: 3 is not 1, so the route plays on
    // even though port 1's own overrides are cleared.
    ask(R"({"cmd":"clear_input","port":3})");
    EXPECT_TRUE(port1_cleared());
    EXPECT_TRUE(d().route_active);
    EXPECT_EQ(d().override_p2, 0x5678) << "only port 0 or 2 clears port 2";
    EXPECT_EQ(d().connected[1], 1);
}

// The status shows the serial port's first pad, the fixed second slot, and
// every override as stored; it ends with an empty line.
TEST_F(PadCommands, PadStatusReportsTheOverridesInForce)
{
    // Nearly all the numbers seeded here differ from one another, so two members swapped in the
    // reply would show up as a mismatch.
    d().override_p1 = 0xFFBF;
    d().frames_p1 = 3;
    d().pad_type = 1;
    d().override_p2 = 0x4000;
    d().frames_p2 = 5;
    d().axis_override = true;
    const uint8_t axes[4] = {1, 60, 70, 250}, host_axes[4] = {5, 2, 6, 7};
    std::copy(axes, axes + 4, d().axes);
    std::copy(host_axes, host_axes + 4, d().host_axes);
    d().host_layer = true;
    d().host_buttons = 0xFFEF;
    d().host_lt = 11;
    d().host_rt = 12;
    const std::string reply = ask(R"({"cmd":"pad_status","id":8})");
    // This must be asserted before the tail is cut out, because size() - 3 would wrap round on a
    // shorter reply and make substr throw.
    ASSERT_GE(reply.size(), 3u);
    EXPECT_EQ(reply.substr(reply.size() - 3), "}\n\n");
    json s = json::parse(reply, nullptr, false);
    ASSERT_TRUE(s.is_object()) << reply;
    EXPECT_EQ(s["id"], 8);
    EXPECT_EQ(s["pad"], s["slot0"]["buttons"]);
    EXPECT_EQ(s["slot0"].size(), 7u);
    EXPECT_EQ(s["slot1"], json::parse(R"({"buttons":"0xFFFF","connected":false,"analog":false,"type":0,
                                          "sticks":[128,128,128,128],"negcon":[0,0,0],"mode_locked":false})"));
    // The port words are reported as plain numbers, so that -1 can stand for no override, while
    // the host word is reported as hex text.
    EXPECT_EQ(s["override"], 0xFFBF);
    EXPECT_EQ(s["override_frames"], 3);
    EXPECT_EQ(s["override_pad_type"], 1);
    EXPECT_EQ(s["override_p2"], 0x4000);
    EXPECT_EQ(s["override_p2_frames"], 5);
    EXPECT_EQ(s["override_axes"], json::parse("[1,60,70,250]"));
    EXPECT_EQ(s["override_axes_valid"], true);
    EXPECT_EQ(s["host_layer"], true);
    EXPECT_EQ(s["host_buttons"], "0xFFEF");
    EXPECT_EQ(s["host_axes"], json::parse("[5,2,6,7]"));
    EXPECT_EQ(s["host_lt"], 11);
    EXPECT_EQ(s["host_rt"], 12);

    // The first slot is the serial port's pad as it stands.
    const int32_t connected = sio_get_pad_connected(0), buttons = sio_get_pad_buttons_slot(0);
    // The connection and buttons read just before this are put back at the end of the block, since
    // the fixture does not reset the serial port.
    sio_set_pad_connected(0, 1);
    sio_set_pad_state_slot(0, 0xBEEF);
    sio_set_pad_analog(0, 1, 10, 20, 30, 40);
    sio_set_pad_negcon(0, 5, 6, 7);
    json analog = ask_json(R"({"cmd":"pad_status"})");
    EXPECT_EQ(analog["pad"], "0xBEEF");
    EXPECT_EQ(analog["slot0"]["buttons"], "0xBEEF");
    EXPECT_EQ(analog["slot0"]["connected"], true);
    // The expected value is read back from the serial port and not written out, so the test
    // demands only that the status mirrors the port, whatever type number it gives an analog pad.
    EXPECT_EQ(analog["slot0"]["analog"], sio_get_pad_analog(0) != 0);
    EXPECT_EQ(analog["slot0"]["type"], sio_get_pad_analog(0));
    uint8_t sticks[4] = {}, negcon[3] = {};
    sio_get_pad_sticks(0, sticks);
    sio_get_pad_negcon(0, negcon);
    EXPECT_EQ(analog["slot0"]["sticks"], json(std::vector<int>(sticks, sticks + 4)));
    EXPECT_EQ(analog["slot0"]["negcon"], json(std::vector<int>(negcon, negcon + 3)));
    EXPECT_EQ(analog["slot0"]["mode_locked"], sio_get_pad_mode_locked(0) != 0);
    // The second pass turns the pad digital and unplugs it, to show that the status follows
    // changes and does not repeat its first answer.
    sio_set_pad_analog(0, 0, 128, 128, 128, 128);
    sio_set_pad_connected(0, 0);
    json digital = ask_json(R"({"cmd":"pad_status"})");
    EXPECT_EQ(digital["slot0"]["connected"], false);
    EXPECT_EQ(digital["slot0"]["analog"], sio_get_pad_analog(0) != 0);
    EXPECT_EQ(digital["slot0"]["type"], sio_get_pad_analog(0));
    sio_set_pad_connected(0, connected);
    sio_set_pad_state_slot(0, buttons);
    sio_set_pad_negcon(0, 0, 0, 0);

    d() = DebugInputState{};
    json none = ask_json(R"({"cmd":"pad_status"})");
    EXPECT_EQ(none["override"], -1);
    EXPECT_EQ(none["override_axes_valid"], false);
    EXPECT_EQ(none["host_layer"], false);
}

// The first pad's mode lock, which only a game's configuration command sets,
// is shown as the serial port holds it.
TEST_F(PadCommands, PadStatusShowsTheFirstPadsModeLock)
{
    constexpr size_t kLockByte = 551;  // the pad's lock in the serial port's section
    std::vector<uint8_t> saved(sio_snapshot_bytes());
    sio_snapshot_write(saved.data());
    // The size is checked before the byte is read, and the lock must start at 0 or the final check
    // after restoring would mean nothing.
    ASSERT_GT(saved.size(), kLockByte);
    ASSERT_EQ(saved[kLockByte], 0);
    std::vector<uint8_t> locked = saved;
    locked[kLockByte] = 1;
    // Loading back a copy with one byte changed sets the lock and leaves the rest of the serial
    // port's section as it was.
    ASSERT_EQ(sio_snapshot_read(locked.data(), uint32_t(locked.size())), 1);
    // The lock and the status are captured first and asserted only after the saved snapshot is
    // loaded again. A failing ASSERT leaves the test at once, and would otherwise leave the pad
    // locked for the tests that follow.
    const bool was_locked = sio_get_pad_mode_locked(0) != 0;
    const json status = ask_json(R"({"cmd":"pad_status"})");
    ASSERT_EQ(sio_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
    ASSERT_TRUE(was_locked) << "the lock byte moved in the section";
    EXPECT_EQ(status["slot0"]["mode_locked"], true);
    EXPECT_EQ(status["slot1"]["mode_locked"], false);
    EXPECT_EQ(ask_json(R"({"cmd":"pad_status"})")["slot0"]["mode_locked"], false);
}

// Steps are appended while no route plays, within their limits; a start
// clears the driven port's overrides and picks the start frame.
TEST_F(PadCommands, RoutesAreBuiltCheckedAndStarted)
{
    EXPECT_EQ(error(R"({"cmd":"input_route_start"})"), "input route is empty");
    // The rows sit at the edges of the limits: frames of 0, and words of -1 and 65536, one step
    // outside 0 to 0xFFFF. Missing buttons are refused, whereas a word of 0 is accepted below.
    const struct {
        const char* request;
        const char* error;
    } refused[] = {
        {R"({"cmd":"input_route_append","buttons":1})", "frames must be positive"},
        {R"({"cmd":"input_route_append","frames":0,"buttons":1})", "frames must be positive"},
        {R"({"cmd":"input_route_append","frames":1})", "buttons must be a 16-bit pad word"},
        {R"({"cmd":"input_route_append","frames":1,"buttons":-1})", "buttons must be a 16-bit pad word"},
        {R"({"cmd":"input_route_append","frames":1,"buttons":65536})", "buttons must be a 16-bit pad word"},
    };
    for (const auto& c : refused) EXPECT_EQ(error(c.request), c.error) << c.request;
    EXPECT_EQ(d().route_count, 0u);
    EXPECT_EQ(ask(R"({"cmd":"input_route_append","id":2,"frames":1,"buttons":0})"), "{\"id\":2,\"ok\":true,\"steps\":1}\n\n");
    EXPECT_EQ(ask_json(R"({"cmd":"input_route_append","frames":7,"buttons":65535})")["steps"], 2);
    EXPECT_EQ(d().route[1].frames, 7);
    EXPECT_EQ(d().route[1].buttons, 0xFFFF);

    // An at_frame of 1 already conflicts with waiting for a load. A negative one counts as absent,
    // as a start further down shows.
    const struct {
        const char* request;
        const char* error;
    } bad_starts[] = {
        {R"({"cmd":"input_route_start","port":3})", "port must be 1 or 2"},
        {R"({"cmd":"input_route_start","port":0})", "port must be 1 or 2"},
        {R"({"cmd":"input_route_start","after_load":2})", "after_load must be 0 or 1 and cannot combine with at_frame"},
        {R"({"cmd":"input_route_start","after_load":-1})", "after_load must be 0 or 1 and cannot combine with at_frame"},
        {R"({"cmd":"input_route_start","after_load":1,"at_frame":5})",
         "after_load must be 0 or 1 and cannot combine with at_frame"},
        {R"({"cmd":"input_route_start","after_load":1,"at_frame":1})",
         "after_load must be 0 or 1 and cannot combine with at_frame"},
    };
    for (const auto& c : bad_starts) EXPECT_EQ(error(c.request), c.error) << c.request;
    EXPECT_FALSE(d().route_active);

    // Port 2: its word and connection are cleared, port 1's stay.
    d().override_p1 = 0x1111;
    d().override_p2 = 0x2222;
    d().frames_p2 = 3;
    d().connected[0] = d().connected[1] = 1;
    // Frame 150 is ahead of the counter's 100, so it is stored as the frame to wait for.
    EXPECT_EQ(ask(R"({"cmd":"input_route_start","port":2,"at_frame":150,"id":5})"),
              "{\"id\":5,\"ok\":true,\"steps\":2,\"port\":2,\"waiting_for_load\":false,\"start_frame\":150}\n\n");
    EXPECT_TRUE(d().route_active);
    EXPECT_EQ(d().route_port, 2);
    EXPECT_EQ(d().route_start_frame, 150u);
    // The count is loaded from the first step, which lasts 1 frame, and not from the second, which
    // lasts 7.
    EXPECT_EQ(d().route_remaining, 1);
    EXPECT_EQ(d().override_p2, -1);
    EXPECT_EQ(d().frames_p2, 0);
    EXPECT_EQ(d().connected[1], -1);
    EXPECT_EQ(d().override_p1, 0x1111);
    EXPECT_EQ(d().connected[0], 1);
    EXPECT_EQ(error(R"({"cmd":"input_route_append","frames":1,"buttons":1})"), "input route is active");
    EXPECT_EQ(ask(R"({"cmd":"input_route_status","id":6})"),
              "{\"id\":6,\"ok\":true,\"active\":true,\"steps\":2,\"port\":2,\"waiting_for_load\":false,\"index\":0,"
              "\"remaining\":1}\n\n");
    EXPECT_EQ(ask(R"({"cmd":"input_route_stop","id":7})"), "{\"id\":7,\"ok\":true}\n");
    EXPECT_FALSE(d().route_active);
    // A stop keeps the steps, and the starts below rely on these two still being there.
    EXPECT_EQ(d().route_count, 2u);

    // Port 1 (the default): its word, sticks, type and connection are cleared.
    d().route_index = 1;
    d().axis_override = true;
    d().pad_type = 2;
    d().frames_p1 = 4;
    // The counter also stands at 100, so there is nothing to wait for: the reply names the current
    // frame while the stored start frame becomes 0.
    json behind = ask_json(R"({"cmd":"input_route_start","at_frame":100})");
    EXPECT_EQ(behind["port"], 1);
    EXPECT_EQ(behind["start_frame"], 100) << "a start frame not ahead starts at once";
    EXPECT_EQ(d().route_start_frame, 0u);
    EXPECT_EQ(d().route_index, 0u);
    EXPECT_EQ(d().override_p1, -1);
    EXPECT_EQ(d().frames_p1, 0);
    EXPECT_FALSE(d().axis_override);
    EXPECT_EQ(d().pad_type, -1);
    EXPECT_EQ(d().connected[0], -1);
    EXPECT_EQ(d().override_p2, -1);
    // Moving the counter lets the replies below tell the current frame, 120, from the earlier 100.
    s_frame_count = 120;
    // A port that is not a number falls back to 1. No stop was sent since the last start, so a
    // start is also accepted over a route already started. While it waits for a load, the start
    // frame is reported as 0.
    json waiting = ask_json(R"({"cmd":"input_route_start","after_load":1,"port":"x"})");
    EXPECT_EQ(waiting["waiting_for_load"], true);
    EXPECT_EQ(waiting["start_frame"], 0);
    EXPECT_EQ(waiting["port"], 1);
    EXPECT_TRUE(d().route_wait_load);
    // A negative at_frame means no frame was asked for, so the route starts at the current frame,
    // 120, and the wait left by the previous start is dropped.
    EXPECT_EQ(ask_json(R"({"cmd":"input_route_start","after_load":0,"at_frame":-3})")["start_frame"], 120);
    EXPECT_FALSE(d().route_wait_load);
    s_frame_count = 0;
    EXPECT_EQ(ask_json(R"({"cmd":"input_route_start","at_frame":1})")["start_frame"], 1) << "frame 1 is ahead of 0";
    EXPECT_EQ(d().route_start_frame, 1u);
    EXPECT_EQ(ask_json(R"({"cmd":"input_route_status"})")["waiting_for_load"], false);

    // Unlike a stop, a clear also drops the stored steps.
    EXPECT_EQ(ask(R"({"cmd":"input_route_clear","id":9})"), "{\"id\":9,\"ok\":true}\n");
    EXPECT_FALSE(d().route_active);
    EXPECT_EQ(d().route_count, 0u);
    EXPECT_EQ(d().route_index, 0u);

    // The 4,097th step does not fit.
    for (uint32_t i = 0; i < kDebugRouteAppendMax; ++i) {
        // The steps are written straight into the state, which spares thousands of requests over
        // the socket.
        d().route[i] = {1, 0};
    }
    // One place is left free, so the next append must succeed and report the limit itself, and the
    // one after it must be refused without moving the count.
    d().route_count = kDebugRouteAppendMax - 1;
    EXPECT_EQ(ask_json(R"({"cmd":"input_route_append","frames":1,"buttons":1})")["steps"], kDebugRouteAppendMax);
    EXPECT_EQ(error(R"({"cmd":"input_route_append","frames":1,"buttons":1})"), "input route is full");
    EXPECT_EQ(d().route_count, kDebugRouteAppendMax);
}

// "enabled", else "on", as a number 0 or more switches the turbo flag.
TEST_F(PadCommands, TurboTakesEnabledOrOn)
{
    // A negative "enabled" falls through to "on", but an "enabled" of 0 is a valid answer and wins
    // over an "on" of 1. A value above 1 is reported as 1.
    const struct {
        const char* members;
        int enabled;  // -1: refused
    } cases[] = {
        {R"("enabled":1)", 1}, {R"("enabled":0)", 0}, {R"("on":5)", 1},         {R"("enabled":-1,"on":1)", 1},
        {R"("enabled":0,"on":1)", 0}, {R"("enabled":-1)", -1}, {"", -1},            {R"("on":-2)", -1},
    };
    for (const auto& c : cases) {
        // The flag starts opposite to the expected result, so an accepted request has to change
        // it. For refused cases it starts true and must stay so.
        d().turbo = c.enabled != 1;
        const bool was = d().turbo;
        json reply = ask_json(std::string(R"({"cmd":"turbo","id":4)") + (*c.members ? "," : "") + c.members + "}");
        if (c.enabled < 0) {
            EXPECT_EQ(reply["error"], "missing enabled") << c.members;
            EXPECT_EQ(d().turbo, was) << c.members;
        } else {
            EXPECT_EQ(reply, json::parse("{\"id\":4,\"ok\":true,\"enabled\":" + std::to_string(c.enabled) + "}"))
                << c.members;
            // The flag is read back through a second command, so the reply to the first is not
            // taken at its word.
            EXPECT_EQ(ask_json(R"({"cmd":"turbo_state"})")["enabled"], c.enabled) << c.members;
        }
    }
}
