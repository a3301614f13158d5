// The debug server's preload of a "PSXRTI3" route the session admitted: a
// DualShock route plays its buttons, sticks and Analog presses, a two-pad
// route both ports' words, and the settings that cannot qualify either refuse
// it. The preload takes one route per process, so each run is a child's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "diagnostics/debug_input.h"
#include "diagnostics/debug_route_preload.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/devices/sio/memcard.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/savestate/input_route_session.h"
#include "tests/config/temp_tree.h"

namespace {

// A child's fresh start: output to the standard error the parent reads,
// nothing routed or counted yet, no memory card in (earlier tests of this
// program may have left some), and the route admitted as the session does
// (exit 2 when it refuses).
void start_child(const std::string& path, bool admit = true)
{
    std::fflush(stdout);
    ::dup2(2, 1);
    const MemcardInitOptions no_cards{nullptr, 0, nullptr, 0};
    memcard_init_slots(std::filesystem::temp_directory_path().c_str(), &no_cards);
    input_route_session_reset_for_tests();
    debug_input_state() = DebugInputState{};
    debug_route_file().file_mode = false;
    s_frame_count = 0;
    if (admit && input_route_session_admit(path.c_str()) != 1) std::_Exit(2);
}

// Admits the route as the session does, runs `between`, preloads it (or
// `other`) as the debug route and prints the first `polls` polls; all output
// goes to the standard error the parent reads. Exits 2 when the session
// refused the route, 3 when the preload did.
[[noreturn]] void preload_and_poll(const std::string& path, int polls, const std::function<void()>& between,
                                   const char* const* other = nullptr, bool admit = true)
{
    start_child(path, admit);
    between();
    if (debug_server_preload_input_route(other ? *other : path.c_str()) != 1) {
        std::fflush(stdout);
        std::_Exit(3);
    }
    const DebugRouteFile& f = debug_route_file();
    if (f.dualshock_mode == 1)
        std::printf("pad1 connected=%d config=%d\n", sio_get_pad_connected(0), sio_get_pad_config_capable(0));
    for (int i = 0; i < polls; ++i) {
        const int32_t word = debug_server_get_input_override(), port2 = debug_server_get_input_override_port2();
        if (f.dualshock_mode == 1)
            std::printf("%04X:%02X%02X%02X%02X:%u ", unsigned(word), f.axes[0], f.axes[1], f.axes[2], f.axes[3],
                        f.mode_button);
        else
            std::printf("%04X/%d ", unsigned(word), int(port2));
    }
    std::printf("end\n");
    std::fflush(stdout);
    std::_Exit(0);
}

// As preload_and_poll, but each word reaches the serial port as the host's
// pad sampling gives it, with the observer capturing into `capture`, so the
// observer checks every delivery; prints pad 1's sticks after each poll.
[[noreturn]] void preload_and_deliver(const std::string& path, const std::string& capture, int polls,
                                      const std::function<void()>& between, const std::function<void()>& after)
{
    start_child(path);
    between();
    ::setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", capture.c_str(), 1);
    if (debug_server_preload_input_route(path.c_str()) != 1) std::_Exit(3);
    after();
    for (int i = 0; i < polls; ++i) {
        const int32_t word = debug_server_get_input_override();
        if (!debug_server_apply_dualshock_input(uint16_t(word))) sio_set_pad_state_slot(0, word);
        uint8_t sticks[4];
        sio_get_pad_sticks(0, sticks);
        std::printf("%04X:%02X%02X%02X%02X ", unsigned(word), sticks[0], sticks[1], sticks[2], sticks[3]);
        ++s_frame_count;  // one poll per frame, as the run loop polls
    }
    std::printf("end\n");
    std::fflush(stdout);
    std::_Exit(0);
}

// A captured digital route rewound as a state load rewinds it: two polls
// delivered, a seek back to one word, then polls to the route's end.
[[noreturn]] void preload_seek_and_deliver(const std::string& path, const std::string& capture)
{
    start_child(path);
    ::setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", capture.c_str(), 1);
    if (debug_server_preload_input_route(path.c_str()) != 1) std::_Exit(3);
    const auto poll = [] {
        const int32_t word = debug_server_get_input_override();
        sio_set_pad_state_slot(0, word);
        std::printf("%04X ", unsigned(word));
        ++s_frame_count;
    };
    poll();
    poll();
    if (debug_server_seek_input_route(1) != 1) std::_Exit(4);
    std::printf("seek ");
    for (int i = 0; i < 4; ++i) poll();
    std::printf("end\n");
    std::fflush(stdout);
    std::_Exit(0);
}

class DebugRoutePreload : public ::testing::Test {
protected:
    TempTree tree;
    void SetUp() override
    {
        for (const char* name : {"PSX_INPUT_ROUTE_CAPTURE_DIR", "PSX_INPUT_UPDATE_CLOCK", "PSX_INPUT_HISTOGRAM_RANGE",
                                 "PSX_INPUT_HISTOGRAM_SITES", "PSX_INPUT_ROUTE_MODE_MODEL",
                                 "PSX_INPUT_ROUTE_PAD_ACK_MODEL"})
            ::unsetenv(name);
    }
    std::string route(const std::string& spec)
    {
        const std::string json = tree.path("route.json").string(), out = tree.path("route.bin").string();
        tree.write("route.json", spec);
        EXPECT_EQ(std::system(("python3 '" SOURCE_DIR "/tests/savestate/route_writer.py' container '" + out + "' '" +
                               json + "'")
                                  .c_str()),
                  0);
        return out;
    }
};

// Five frames on one DualShock port: frame 3 tilts the sticks, frame 4 presses Analog.
const char kDualShock[] =
    R"({"record_size":12,"frames":5,"words":[65535,65519,65519,65279,65279],)"
    R"("record_patch":[[30,"10203040"],[46,"01"]],)"
    R"("entries":[{"tag":513,"kind":"hex","value":"0100000002"}]})";

const char kDigital[] = R"({"record_size":8,"frames":4,"words":[65535,65535,65519,65279],"entries":[]})";

// A refusal of the set-up says nothing after the session's own admission lines.
const char kSilent[] = "checkpoints=0\n$";

const char kTwoPads[] =
    R"({"record_size":12,"frames":4,"two_pads":1,"words":[65535,65535,65519,65279],"words2":[65471,65471,65471,32767],)"
    R"("entries":[{"tag":513,"kind":"hex","value":"020000000101"}]})";

TEST_F(DebugRoutePreload, ADualShockContainerPlaysItsButtonsSticksAndAnalogPress)
{
    const std::string path = route(kDualShock);
    ::setenv("PSX_INPUT_ROUTE_MODE_MODEL", "calderine-2.4.2", 1);
    EXPECT_EXIT(preload_and_poll(path, 6, [] {}), testing::ExitedWithCode(0),
                "input_route_preloaded: start_frame=0 frames=5 steps=5 format=PSXRTI2 "
                "physical_analog=neutral_only\npad1 connected=1 config=1\n"
                "FFFF:80808080:0 FFEF:80808080:0 FFEF:10203040:0 FEFF:80808080:1 FEFF:80808080:0 "
                "FFFF:80808080:0 end");
    // The session's mode model may have let a press through that the preload's does not, on any step.
    const auto unqualified = [] { ::unsetenv("PSX_INPUT_ROUTE_MODE_MODEL"); };
    EXPECT_EXIT(preload_and_poll(path, 0, unqualified), testing::ExitedWithCode(3),
                "input route rejected: physical Analog press is not qualified");
    ::setenv("PSX_INPUT_ROUTE_MODE_MODEL", "calderine-2.4.2", 1);
    const std::string first = route(R"({"record_size":12,"frames":2,"record_patch":[[10,"01"]],)"
                                    R"("entries":[{"tag":513,"kind":"hex","value":"0100000002"}]})");
    EXPECT_EXIT(preload_and_poll(first, 0, unqualified), testing::ExitedWithCode(3),
                "input route rejected: physical Analog press is not qualified");
}

// An older-format DualShock route needs no admission; its preload connects
// pad 1 as a configurable pad itself.
TEST_F(DebugRoutePreload, AnOlderDualShockRouteSetsUpItsPad)
{
    const std::string path = route(R"({"legacy":2,"record_size":12,"frames":3,"words":[65535,65519],"entries":[]})");
    const auto unplugged = [] {
        sio_set_pad_connected(0, 0);
        sio_set_pad_config_capable(0, 0);
    };
    EXPECT_EXIT(preload_and_poll(path, 4, unplugged, nullptr, false), testing::ExitedWithCode(0),
                "frames=3 steps=3 format=PSXRTI2 physical_analog=neutral_only\npad1 connected=1 config=1\n"
                "FFFF:80808080:0 FFEF:80808080:0 FFFF:80808080:0 FFFF:80808080:0 end");
}

TEST_F(DebugRoutePreload, ADigitalContainerPlaysItsWords)
{
    const std::string path = route(kDigital);
    EXPECT_EXIT(preload_and_poll(path, 5, [] {}), testing::ExitedWithCode(0),
                "input_route_preloaded: start_frame=0 frames=4 steps=3\n"
                "FFFF/-1 FFFF/-1 FFEF/-1 FEFF/-1 FFFF/-1 end");
}

// A route is taken once, before the first frame and while no command route
// plays, from a file that holds at least its header's first fields.
TEST_F(DebugRoutePreload, OnlyAReadableRouteBeforeTheFirstFrameIsTaken)
{
    const std::string path = route(kDigital);
    const std::string missing = tree.path("missing.bin").string(), magic = tree.write("magic.bin", "PSXRT").string(),
                      head = tree.write("head.bin", std::string("PSXRTI3\0\3\0\0\0\10\0\0", 15)).string(),
                      older = tree.write("older.bin", std::string("PSXRTI1\0\1\0\0\0", 12)).string();
    const char* none = nullptr;
    const char* const missing_path = missing.c_str();
    const char* const magic_path = magic.c_str();
    const char* const head_path = head.c_str();
    const char* const older_path = older.c_str();
    const struct {
        const char* what;
        std::function<void()> between;
        const char* const* other;
        const char* out;
    } cases[] = {
        {"a frame already counted", [] { s_frame_count = 1; }, nullptr, kSilent},
        {"a command route playing", [] { debug_input_state().route_active = true; }, nullptr, kSilent},
        {"a route already taken", [&] { debug_server_preload_input_route(path.c_str()); }, nullptr, "steps=3\n$"},
        {"no path", [] {}, &none, kSilent},
        {"a missing file", [] {}, &missing_path, kSilent},
        {"a file shorter than its magic", [] {}, &magic_path, kSilent},
        {"a PSXRTI3 head cut short", [] {}, &head_path, kSilent},
        // Eight bytes name the format; its reader refuses the rest.
        {"a PSXRTI1 header cut short", [] {}, &older_path, "checkpoints=0\ninput route rejected: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(preload_and_poll(path, 0, c.between, c.other), testing::ExitedWithCode(3), c.out);
    }
}

TEST_F(DebugRoutePreload, ATwoPadContainerPlaysBothPorts)
{
    const std::string path = route(kTwoPads);
    EXPECT_EXIT(preload_and_poll(path, 5, [] {}), testing::ExitedWithCode(0),
                "input_route_preloaded: start_frame=0 frames=4 steps=3 format=PSXRTI3 ports=two-digital\n"
                "FFFF/65471 FFFF/65471 FFEF/65471 FEFF/32767 FFFF/65535 end");
}

// What set-up refuses after the session admitted the route: retiming, an
// observer that cannot start (an empty capture folder) and a histogram that
// names sites without a range.
TEST_F(DebugRoutePreload, RetimingOrAFailedSetUpRefusesTheContainer)
{
    const struct {
        const char* what;
        const char* spec;
        std::function<void()> between;
        const char* out;
    } cases[] = {
        {"two pads, retimed", kTwoPads, [] { ::setenv("PSX_INPUT_UPDATE_CLOCK", "0,0,0,0x100,0,0,0,400,75,0,0,0", 1); },
         "input route rejected: two-pad routes do not admit input retiming"},
        {"two pads, no observer", kTwoPads, [] { ::setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", "", 1); }, kSilent},
        {"two pads, no histogram", kTwoPads, [] { ::setenv("PSX_INPUT_HISTOGRAM_SITES", "80010000", 1); }, kSilent},
        {"DualShock, no observer", kDualShock, [] { ::setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", "", 1); }, kSilent},
        {"DualShock, no histogram", kDualShock, [] { ::setenv("PSX_INPUT_HISTOGRAM_SITES", "80010000", 1); }, kSilent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ::setenv("PSX_INPUT_ROUTE_MODE_MODEL", "calderine-2.4.2", 1);
        const std::string path = route(c.spec);
        EXPECT_EXIT(preload_and_poll(path, 0, c.between), testing::ExitedWithCode(3), c.out);
    }
}

// With the observer capturing, each delivery is checked against the route:
// pad 1 plugged in, digital for a digital route and no more than analog for a
// DualShock one. The serial port holds no pad on port 2, so a route that
// declares a neutral DualShock there fails at its first delivery; undeclared,
// port 2 is not looked at.
TEST_F(DebugRoutePreload, EachDeliveryIsCheckedAgainstTheRoute)
{
    ::setenv("PSX_INPUT_ROUTE_MODE_MODEL", "calderine-2.4.2", 1);
    // Each route in a file of its own: the writer always writes route.bin.
    const std::string dual = tree.path("dual.bin").string(), digital = tree.path("digital.bin").string();
    std::filesystem::copy_file(route(R"({"record_size":12,"frames":2,"words":[65535,65519],)"
                                     R"("record_patch":[[18,"FF00FF00"]],)"
                                     R"("entries":[{"tag":513,"kind":"hex","value":"0100000002"}]})"),
                               dual);
    std::filesystem::copy_file(route(kDigital), digital);
    // The observer writes each output once: every run gets its own folder.
    int runs = 0;
    const auto capture = [&] {
        const std::string dir = tree.path("capture" + std::to_string(++runs)).string();
        std::filesystem::create_directories(dir);
        return dir;
    };
    const struct {
        const char* what;
        const std::string& path;
        int polls;
        bool exits;  // the run goes on past the route's end
        std::function<void()> between, after;
        const char* out;
    } cases[] = {
        // Bytes reach the pad in the order 1, 0, 3, 2, scaled by 65,280/65,535;
        // the poll after the last word ends the route (the run loop's halt).
        {"converted", dual, 3, false, [] {}, [] {}, "FFFF:80808080 FFEF:00FE00FE input_route_complete: frames=2"},
        {"the byte model", dual, 3, false, [] { ::setenv("PSX_INPUT_ROUTE_AXIS_MODEL", "calderine-byte", 1); }, [] {},
         "FFFF:80808080 FFEF:00FF00FF input_route_complete: frames=2"},
        {"another byte model", dual, 3, false, [] { ::setenv("PSX_INPUT_ROUTE_AXIS_MODEL", "linear", 1); }, [] {},
         "FFFF:80808080 FFEF:00FE00FE input_route_complete: frames=2"},
        {"port 2 declared neutral", dual, 3, false,
         [] { ::setenv("PSX_INPUT_ROUTE_PORT2", "dualshock-neutral", 1); }, [] {},
         "input route observation failed: declared neutral port 2 delivery differs"},
        {"port 2 declared otherwise", dual, 3, false, [] { ::setenv("PSX_INPUT_ROUTE_PORT2", "none", 1); }, [] {},
         "FFFF:80808080 FFEF:00FE00FE input_route_complete: frames=2"},
        {"pad 1 unplugged", dual, 3, false, [] {}, [] { sio_set_pad_connected(0, 0); },
         "input route observation failed: SIO delivery differs from complete DualShock route"},
        {"pad 1 a JogCon", dual, 3, false, [] {}, [] { sio_set_pad_type(0, sio::PAD_JOGCON, 128, 128, 128, 128); },
         "input route observation failed: SIO delivery differs from complete DualShock route"},
        {"digital", digital, 5, false, [] {}, [] {},
         "FFFF:80808080 FFFF:80808080 FFEF:80808080 input_route_first_non_neutral: record=3 buttons=FFEF "
         "connected=1 analog=0\nFEFF:80808080 input_route_complete: frames=4"},
        // A full audit asks for each sample's source frame.
        {"a full audit", dual, 3, false, [] { ::setenv("PSX_INPUT_ROUTE_FULL_AUDIT", "1", 1); }, [] {},
         "FFFF:80808080 FFEF:00FE00FE input_route_complete: frames=2"},
        // Asked to return at the end, the route leaves pad 1 as its last word left it.
        {"a terminal return", digital, 6, true, [] { ::setenv("PSX_SOURCE_TERMINAL_RETURN", "1", 1); }, [] {},
         "input_route_complete: frames=4 .*\nFEFF:80808080 FEFF:80808080 end"},
        // The observation may go on past the route, nothing pressed.
        {"a neutral tail", digital, 7, false, [] { ::setenv("PSX_INPUT_ROUTE_NEUTRAL_TAIL", "2", 1); }, [] {},
         "FEFF:80808080 FFFF:80808080 FFFF:80808080 input_route_complete: frames=6"},
        {"digital, pad 1 analog", digital, 5, false, [] {}, [] { sio_set_pad_analog(0, 1, 128, 128, 128, 128); },
         "input route observation failed: SIO delivery differs from digital route"},
        {"digital, pad 1 unplugged", digital, 5, false, [] {}, [] { sio_set_pad_connected(0, 0); },
         "input route observation failed: SIO delivery differs from digital route"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = capture();
        if (c.exits)
            EXPECT_EXIT(preload_and_deliver(c.path, dir, c.polls, c.between, c.after), testing::ExitedWithCode(0),
                        c.out);
        else
            EXPECT_DEATH(preload_and_deliver(c.path, dir, c.polls, c.between, c.after), c.out);
    }
}

// A seek (a state load during the route) tells the observer where the route
// stands again; the word handed out before it is not reported as delivered.
TEST_F(DebugRoutePreload, ASeekRewindsTheObservedRoute)
{
    const std::string path = route(kDigital);
    const std::string capture = tree.path("capture").string();
    std::filesystem::create_directories(capture);
    EXPECT_DEATH(preload_seek_and_deliver(path, capture),
                 "FFFF FFFF seek FFFF FFEF .*FEFF input_route_complete: frames=4");
}

}  // namespace
