// The input route session on routes written by the Python writer: admission
// against the disc roster, console events before markers at a boundary, the
// release's samples, and the DualShock stick conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/bus/memory.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/hw/clock.h"
#include "runtime/savestate/input_route_session.h"
#include "runtime/savestate/route_container.h"
#include "tests/config/temp_tree.h"

namespace {

// Drives the process-wide route session from outside: a spec string goes through the Python writer
// to a route file, admission arms the session, boundary calls then run the events and markers that
// are due, and release calls hand out pad words record by record. Some tests plug in an executor
// that either logs events here or writes a receipt, and its result decides whether a boundary
// carries on. A roster is set before admission wherever a route lists discs. The session and the
// environment switches outlive a test, so the fixture resets them.
std::vector<std::string> g_events;

// Logs an event as kind:disc:path or kind:disc:none, for example 4:1:path. Only the presence of a
// path is kept, so expectations need not know the temporary folder. Returning 1 reports the event
// as performed.
int record_event(uint8_t kind, uint8_t disc, const char* path, char*, size_t)
{
    g_events.push_back(std::to_string(kind) + ":" + std::to_string(disc) + ":" + (path ? "path" : "none"));
    return 1;
}

// An executor that performs nothing but writes its receipt, as the program's does.
int receipt_only(uint8_t kind, uint8_t disc, const char*, char* error, size_t size)
{
    // The text put in error on failure is what the session prints after "reason=" when the
    // boundary gives up.
    if (input_route_session_event_receipt(kind, disc, 1, 0, 0, nullptr, nullptr, nullptr, 0, nullptr)) return 1;
    std::snprintf(error, size, "%s", "committed disc-event receipt write failed");
    return 0;
}

class RouteSession : public ::testing::Test {
protected:
    TempTree tree;
    std::string disc;

    void SetUp() override
    {
        // An armed session refuses another route, so one left over from an earlier test would make
        // the next admission fail.
        input_route_session_reset_for_tests();
        ::unsetenv("PSX_INPUT_ROUTE_CAPTURE_DIR");
        ::unsetenv("PSX_INPUT_ROUTE_FULL_AUDIT");
        ::unsetenv("PSX_INPUT_ROUTE_AXIS_MODEL");
        g_events.clear();
        disc = tree.write("disc.bin", std::string(5000, 'd')).string();
    }
    void TearDown() override { input_route_session_reset_for_tests(); }

    // Turns a JSON spec into a route file through the Python writer. The output name is fixed, so
    // a second call in the same test overwrites the first route and returns the same path; finish
    // with one route before making the next.
    std::string route(const std::string& spec)
    {
        const std::string json = tree.path("route.json").string(), out = tree.path("route.bin").string();
        // The temporary stream closes at the end of this statement, so the whole spec is on disk
        // before Python opens it.
        std::ofstream(json) << spec;
        EXPECT_EQ(std::system(("python3 '" ROUTE_WRITER "' container '" + out + "' '" + json + "'").c_str()), 0);
        return out;
    }
    // Builds the disc roster entry with the test disc's hash repeated count times. The count is a
    // little-endian 32-bit number spelled in hex, so 2 becomes "02000000"; the single leading zero
    // limits count to one digit.
    std::string disc_set(int count)
    {
        const std::string sha = sha256(disc);
        std::string entries;
        std::string payload = "0" + std::to_string(count) + "000000";
        for (int i = 0; i < count; ++i) payload += "02000000" + sha;
        return R"({"tag":515,"kind":"hex","value":")" + payload + R"("})";
    }
    // Takes the first 64 characters of sha256sum's output line, which are the hex digest. The
    // result is empty if the command cannot be started or prints nothing.
    static std::string sha256(const std::string& path)
    {
        std::string out;
        FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
        char buf[128] = {};
        if (p && std::fgets(buf, sizeof buf, p)) out.assign(buf, 64);
        if (p) pclose(p);
        return out;
    }
};

// Three frames with events on frames 0 and 1 show the order inside a boundary and that the release
// position moves independently of the neutral tail.
TEST_F(RouteSession, EventsRunBeforeMarkersAndReleaseFollowsTheRecords)
{
    const char* roster[] = {disc.c_str()};
    ASSERT_EQ(input_route_session_set_disc_roster(roster, 1), 1);
    input_route_session_set_event_executor(record_event);
    // Events: tray open at 0, disc select and tray close at 1; a marker at 1.
    const std::string events = R"({"tag":514,"kind":"hex","value":"03000000)"
                               R"(0000000002000000)"
                               R"(0100000004010000)"
                               R"(0100000003010000"})";
    // The words are decimal in JSON: 65519 is 0xFFEF and 65279 is 0xFEFF. Each event above is a
    // 32-bit frame, a kind byte, a disc byte and two zero bytes, so "0100000004010000" is frame 1,
    // kind 4, disc 1.
    const std::string path = route(R"({"record_size":8,"frames":3,"words":[65519,65519,65279],"entries":[)" +
                                   disc_set(1) + "," + events +
                                   R"(,{"tag":2147483920,"kind":"marker","frame":1,"marker":2}]})");
    ASSERT_EQ(input_route_session_admit(path.c_str()), 1);
    EXPECT_EQ(input_route_session_owns_ports(), 1);
    EXPECT_EQ(input_route_session_armed(), 1);

    // -1 means carry on. Frame 0 is due here, so just the tray event runs and the two events of
    // frame 1 stay pending.
    EXPECT_EQ(input_route_session_boundary(), -1);
    EXPECT_EQ(g_events, (std::vector<std::string>{"2:0:none"}));
    EXPECT_EQ(input_route_release_override(), 0xFFEF);
    testing::internal::CaptureStdout();
    EXPECT_EQ(input_route_session_boundary(), -1);  // markers complete, no exit asked for
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_events, (std::vector<std::string>{"2:0:none", "4:1:path", "3:1:none"}));
    EXPECT_NE(out.find("input_route_marker: frame=1 kind=gameplay"), std::string::npos) << out;
    // The route has a marker but no checkpoint entry for it, so there is nothing to compare; the
    // overall result still counts as a match.
    EXPECT_NE(out.find("checkpoint=unrecorded"), std::string::npos);
    EXPECT_NE(out.find("input_route_markers_complete: markers=1 result=match"), std::string::npos);
    // A, A, B, then neutral for ever.
    EXPECT_EQ(input_route_release_override(), 0xFFEF);
    EXPECT_EQ(input_route_release_override(), 0xFEFF);
    EXPECT_EQ(input_route_release_override(), 0xFFFF);
    EXPECT_EQ(input_route_release_override(), 0xFFFF);
    // Every release call counts, including the two past the last of the three records: one before
    // the second boundary and four after it.
    EXPECT_EQ(input_route_session_release_consumed(), 5u);

    // A second route is refused while one is armed.
    EXPECT_EQ(input_route_session_admit(path.c_str()), 0);
}

// A marker whose recorded checkpoint holds the running RAM and cycle matches;
// one cycle later it does not, and the pages that differ are none.
TEST_F(RouteSession, MarkerCheckpointMatchesTheRunningMachine)
{
    uint8_t* ram = memory_get_ram_ptr();
    ASSERT_NE(ram, nullptr);
    ASSERT_GE(memory_get_ram_bytes(), route_file::RAM_HASHED);
    // The RAM is shared by the whole process, so its contents and the cycle counter are put back
    // at the end.
    std::vector<uint8_t> saved(ram, ram + route_file::RAM_HASHED);
    std::memset(ram, 0, route_file::RAM_HASHED);  // the writer's checkpoint hashes a zeroed RAM
    const uint64_t saved_cycle = psx_cycle_count;
    const std::string path = route(R"({"record_size":8,"frames":2,"entries":[)"
                                   R"({"tag":2147483920,"kind":"marker","frame":0,"marker":2},)"
                                   R"({"tag":2147483921,"kind":"checkpoint","frame":0,"cycle":777}]})");
    // The same file is played twice with only the cycle changed: 777 equals the recorded value and
    // 778 does not.
    for (const auto& [cycle, result] : {std::pair{777ull, "match"}, {778ull, "mismatch"}}) {
        // A session whose markers are complete is still armed, so it must be reset before the
        // second admission.
        input_route_session_reset_for_tests();
        testing::internal::CaptureStdout();
        ASSERT_EQ(input_route_session_admit(path.c_str()), 1);
        // Set after admission and before the boundary, since the boundary is where the marker is
        // compared.
        psx_cycle_count = cycle;
        // A mismatch is reported but does not stop the run: -1 comes back in both rounds.
        EXPECT_EQ(input_route_session_boundary(), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        // The newline right after the result also proves that no list of differing pages follows.
        EXPECT_NE(out.find(std::string("checkpoint=") + result + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("markers=1 result=") + result), std::string::npos) << out;
    }
    psx_cycle_count = saved_cycle;
    std::memcpy(ram, saved.data(), saved.size());
}

// The refused route leaves the session unarmed, which is why the second admission needs no reset
// in between.
TEST_F(RouteSession, AdmissionChecksTheRosterAndFullAuditReceipts)
{
    const char* roster[] = {disc.c_str()};
    ASSERT_EQ(input_route_session_set_disc_roster(roster, 1), 1);
    input_route_session_set_event_executor(record_event);
    testing::internal::CaptureStderr();
    const std::string two = route(R"({"record_size":8,"frames":2,"entries":[)" + disc_set(2) + "]}");
    EXPECT_EQ(input_route_session_admit(two.c_str()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "input route rejected: console event disc roster count (" + two + ")"),
              std::string::npos);

    // Full audit without a capture folder: the receipt cannot be written.
    ::setenv("PSX_INPUT_ROUTE_FULL_AUDIT", "1", 1);
    input_route_session_set_event_executor(receipt_only);
    // The event payload is one event at frame 0, kind 2, disc 0, so it falls due at the first
    // boundary.
    const std::string one = route(R"({"record_size":8,"frames":2,"entries":[)" + disc_set(1) +
                                  R"(,{"tag":514,"kind":"hex","value":"010000000000000002000000"}]})");
    ASSERT_EQ(input_route_session_admit(one.c_str()), 1);
    testing::internal::CaptureStderr();
    // A failed event ends the run with status 2 instead of -1, and the session disarms itself.
    EXPECT_EQ(input_route_session_boundary(), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("input route event failed: frame=0 kind=2 disc=0 "
                                                          "reason=committed disc-event receipt write failed"),
              std::string::npos);
    EXPECT_EQ(input_route_session_armed(), 0);
    ::unsetenv("PSX_INPUT_ROUTE_FULL_AUDIT");
}

// The first two route formats: a 24-byte header, then numbered digital (8-byte)
// or DualShock (12-byte) records; both are admitted and released as written.
TEST_F(RouteSession, FirstAndSecondFormatRoutesAreAdmitted)
{
    // Appends the low n bytes of v, lowest first, so 0xFFEF with n = 2 becomes EF FF whatever the
    // host's byte order.
    auto le = [](std::string& out, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out += char(uint8_t(v >> (8 * i)));
    };
    // The explicit length keeps the closing zero byte as part of the eight-byte magic.
    std::string v1("PSXRTI1\0", 8);
    le(v1, 1, 4), le(v1, 8, 4), le(v1, 2, 4), le(v1, 0, 4);
    le(v1, 1, 4), le(v1, 0xFFEF, 2), le(v1, 0, 2);
    le(v1, 2, 4), le(v1, 0xFEFF, 2), le(v1, 0, 2);
    std::string v2("PSXRTI2\0", 8);
    le(v2, 2, 4), le(v2, 12, 4), le(v2, 1, 4), le(v2, 0, 4);
    // Record number, buttons, four centred axis bytes and two zero bytes make up the 12 bytes.
    le(v2, 1, 4), le(v2, 0xBFFF, 2), le(v2, 0x80808080u, 4), le(v2, 0, 2);
    const std::string one = tree.write("v1.route", v1).string(), two = tree.write("v2.route", v2).string();

    testing::internal::CaptureStdout();
    ASSERT_EQ(input_route_session_admit(one.c_str()), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("frames=2 steps=2 format=PSXRTI1"), std::string::npos);
    EXPECT_EQ(input_route_release_override(), 0xFFEF);
    EXPECT_EQ(input_route_release_override(), 0xFEFF);
    EXPECT_EQ(input_route_release_override(), 0xFFFF);

    input_route_session_reset_for_tests();
    testing::internal::CaptureStdout();
    ASSERT_EQ(input_route_session_admit(two.c_str()), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("frames=1 steps=1 format=PSXRTI2"), std::string::npos);
    EXPECT_EQ(input_route_session_owns_ports(), 0);
    EXPECT_EQ(input_route_release_override(), 0xBFFF);

    // Two digital pads: the route owns the ports and hands out port 2's word beside port 1's.
    std::string v3("PSXRTI3\0", 8);
    // This header is 28 bytes; its last field, 16, is the size of the entry area that follows.
    le(v3, 3, 4), le(v3, 12, 4), le(v3, 1, 4), le(v3, 0, 4), le(v3, 16, 4);
    // The payload is 6 bytes, a port count of 2 and one type byte per port, padded by two zero
    // bytes: 8 + 6 + 2 = 16.
    le(v3, 0x201, 4), le(v3, 6, 4), le(v3, 2, 4), le(v3, 0x0101, 2), le(v3, 0, 2);
    le(v3, 1, 4), le(v3, 0xFFEF, 2), le(v3, 0, 2), le(v3, 0xFEFF, 2), le(v3, 0, 2);
    const std::string pair = tree.write("two.route", v3).string();
    input_route_session_reset_for_tests();
    testing::internal::CaptureStdout();
    ASSERT_EQ(input_route_session_admit(pair.c_str()), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(input_route_session_owns_ports(), 1);
    EXPECT_EQ(input_route_session_port_count(), 2u);
    EXPECT_EQ(input_route_release_override(), 0xFFEF);
    uint16_t port2 = 0;
    // Port 2's word comes from the record that the preceding release call took, so the order of
    // the two calls matters.
    ASSERT_EQ(input_route_session_release_port2(&port2), 1);
    EXPECT_EQ(port2, 0xFEFF);
}

TEST_F(RouteSession, DualShockSticksAreConvertedUnlessTheByteModelIsAsked)
{
    // One DualShock port; axis bytes in record order 255, 0, 128, 129.
    const std::string path = route(R"({"record_size":12,"frames":1,"entries":[)"
                                   R"({"tag":513,"kind":"hex","value":"0100000002"}]})");
    // The writer's records hold centred sticks; patch the one record's axis bytes.
    std::string bytes = TempTree::read(path);
    // There is a single record and it ends the file. The axis bytes sit at offset 6, after the
    // 4-byte number and the 2-byte buttons.
    const size_t rec = bytes.size() - 12;
    bytes[rec + 6] = char(255), bytes[rec + 7] = 0, bytes[rec + 8] = char(128), bytes[rec + 9] = char(129);
    tree.write("route.bin", bytes);
    ASSERT_EQ(input_route_session_admit(path.c_str()), 1);
    EXPECT_EQ(input_route_session_owns_ports(), 0);  // armed, but a DualShock route leaves the ports
    const int word = input_route_release_override();
    ASSERT_EQ(input_route_session_release_dualshock(uint16_t(word)), 1);
    uint8_t sticks[4];
    sio_get_pad_sticks(0, sticks);
    // The pad holds each stick's two bytes swapped, so the record gives 0, 255, 129, 128 before
    // conversion; 255 then becomes 254 and 129 becomes 128.
    EXPECT_EQ((std::vector<int>{sticks[0], sticks[1], sticks[2], sticks[3]}), (std::vector<int>{0, 254, 128, 128}));
    ::setenv("PSX_INPUT_ROUTE_AXIS_MODEL", "calderine-byte", 1);
    // The model is looked up at each release, not at admission, so the same record now comes out
    // swapped but unconverted.
    ASSERT_EQ(input_route_session_release_dualshock(uint16_t(word)), 1);
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ((std::vector<int>{sticks[0], sticks[1], sticks[2], sticks[3]}), (std::vector<int>{0, 255, 129, 128}));
    ::unsetenv("PSX_INPUT_ROUTE_AXIS_MODEL");
}

}  // namespace

namespace {

// Opening a route file is not enough to read it: the readers accept just the admitted route, and
// only through the reader for its pad kind.
TEST_F(RouteSession, AdmittedRouteIsReadAgainOnlyAsItsOwnKind)
{
    // The readers are given no capacity, so each buffer must be large enough for whatever a route
    // may hold.
    std::vector<DigitalStep> digital(131072);
    std::vector<DualShockStep> dual(131072);
    std::vector<TwoPadStep> two(131072);
    // Nonzero start values make it visible that a failing reader clears both counts.
    uint32_t steps = 9, frames = 9;
    // A route refused at admission (two discs against a roster of one) is not read again.
    const char* roster[] = {disc.c_str()};
    ASSERT_EQ(input_route_session_set_disc_roster(roster, 1), 1);
    const std::string refused = route(R"({"record_size":8,"frames":2,"entries":[)" + disc_set(2) + "]}");
    testing::internal::CaptureStderr();
    EXPECT_EQ(input_route_session_admit(refused.c_str()), 0);
    testing::internal::GetCapturedStderr();
    FILE* f = std::fopen(refused.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(input_route_session_read_v3_digital(f, digital.data(), &steps, &frames),
                 "PSXRTI3 route was not admitted");
    std::fclose(f);

    // This replaces the refused file under the same name; being well formed does not help until it
    // has been admitted.
    const std::string path = route(R"({"record_size":8,"frames":3,"words":[65519,65519,65279],"entries":[]})");
    steps = frames = 9;
    f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(input_route_session_read_v3_digital(f, digital.data(), &steps, &frames),
                 "PSXRTI3 route was not admitted");
    EXPECT_EQ(steps + frames, 0u);
    std::fclose(f);

    testing::internal::CaptureStdout();
    ASSERT_EQ(input_route_session_admit(path.c_str()), 1);
    testing::internal::GetCapturedStdout();
    f = std::fopen(path.c_str(), "rb");
    EXPECT_EQ(input_route_session_read_v3_digital(f, digital.data(), &steps, &frames), nullptr);
    // Equal neighbouring words are merged: 0xFFEF, 0xFFEF, 0xFEFF becomes a step of count 2 and a
    // second step, still 3 frames.
    EXPECT_EQ(steps, 2u);
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(digital[0].count, 2u);
    EXPECT_EQ(digital[1].buttons, 0xFEFF);
    // The previous read moved the file position, so without rewinding the next reader could fail
    // for the wrong reason.
    std::rewind(f);
    EXPECT_NE(input_route_session_read_v3_dualshock(f, dual.data(), &steps, &frames), nullptr);
    std::rewind(f);
    EXPECT_NE(input_route_session_read_v3_two_digital(f, two.data(), &steps, &frames), nullptr);
    EXPECT_EQ(steps, 0u);
    std::fclose(f);
}

}  // namespace
