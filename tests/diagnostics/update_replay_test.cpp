// The accepted-update replay's configuration: the clock's rules, the route's
// neutral opening and the decision files with and without the refresh guard.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "diagnostics/debug_update_replay.h"
#include "diagnostics/input_histogram.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/halt.h"
#include "runtime/bus/memory.h"
#include <unistd.h>

namespace {

// The environment variables through which these tests configure the replay. The helper and the
// tests loop over this list to unset them, so a switch missing from it would keep its value and
// change the outcome of later cases.
const char* const kSwitches[] = {"PSX_INPUT_UPDATE_CLOCK",          "PSX_INPUT_UPDATE_CONTEXTS",
                                 "PSX_INPUT_UPDATE_PROTECTED_RAW_MASK", "PSX_INPUT_UPDATE_REFRESH_GUARD",
                                 "PSX_INPUT_UPDATE_DECISIONS",      "PSX_INPUT_UPDATE_PREDICTOR"};
// A valid clock of twelve numbers, which most refusals below vary in one place. The fourth, 0x100,
// is the gate's offset in RAM, the eighth, 200, the last decision frame, and the ninth, 100, the
// watchdog.
const char kClock[] = "0,0,0,0x100,0,0,0,200,100,0,0,0";

// Writes the bytes to a file in the test temp directory and returns its path. The process id in
// the name keeps test processes running side by side apart; within one process the same name
// overwrites the earlier file.
std::string temp_file(const std::string& name, const std::string& bytes)
{
    const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-" + name;
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before anyone gets its path. Binary mode keeps line feeds and zero bytes as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// 200 frames: two neutral, then a pressed and a neutral word in turn.
const DebugRouteFile::Step kRoute[] = {{2, 0xFFFF}, {99, 0xBFFF}, {99, 0xFFFF}};

// A contexts file of 200 zero bytes, for the protected mask and the refresh guard.
std::string contexts_path()
{
    // The explicit length of 8 keeps the zero byte that ends the magic; without it the string
    // would stop after seven characters.
    std::string bytes("PSXCTX1\0", 8);
    // The count is little-endian: C8 00 00 00 is 200, the frames of kRoute. With the 200 flags
    // behind it the file has 8 + 4 + 200 = 212 bytes.
    bytes += std::string("\xC8\0\0\0", 4) + std::string(200, '\0');
    return temp_file("contexts.bin", bytes);
}

// Configures the replay from a clean state with just the settings asked for and returns what
// update_configure returned. A null clock or decisions text leaves that variable unset. The steps
// must point to at least three entries, because the count passed on is fixed at 3 and the route
// length at 200. The replay stays configured afterwards, so callers can look at its state.
int configure(const char* clock, const char* decisions = nullptr, bool guard = false,
              const DebugRouteFile::Step* steps = kRoute)
{
    // Without the reset a second configuration in the same process is refused, whatever its
    // settings.
    update_replay_reset_for_tests();
    for (const char* name : kSwitches) unsetenv(name);
    if (clock) setenv("PSX_INPUT_UPDATE_CLOCK", clock, 1);
    // The guard is accepted only with the mask, and the mask only with the contexts, so the three
    // are set together.
    if (guard) {
        setenv("PSX_INPUT_UPDATE_CONTEXTS", contexts_path().c_str(), 1);
        setenv("PSX_INPUT_UPDATE_PROTECTED_RAW_MASK", "0x4000", 1);
        setenv("PSX_INPUT_UPDATE_REFRESH_GUARD", "0,0,0,0", 1);
    }
    // setenv copies the value, so the temporary path string may go away at the end of the
    // statement.
    if (decisions) setenv("PSX_INPUT_UPDATE_DECISIONS", temp_file("decisions.txt", decisions).c_str(), 1);
    const int result = update_configure(steps, 3, 200);
    for (const char* name : kSwitches) unsetenv(name);
    return result;
}

TEST(UpdateReplay, ClockValuesAreCheckedBeforeTheReplayStarts)
{
    // A missing clock is no error: the result is 1 while the replay stays off. A result of 1 alone
    // therefore does not show that the replay runs.
    EXPECT_EQ(configure(nullptr), 1);
    EXPECT_EQ(update_replay_enabled(), 0);
    ASSERT_EQ(configure(kClock), 1);
    EXPECT_EQ(update_replay_enabled(), 1);
    EXPECT_EQ(update_replay_last_frame(), 200u);
    EXPECT_EQ(update_replay_watchdog(), 100u);
    EXPECT_EQ(input_update_state().total, 200u);
    // Each row breaks kClock in one place, so that one rule has to refuse it; only the row without
    // a last decision frame also zeroes the watchdog, which would otherwise lie after that frame.
    // Upper bounds are tried with values that keep the alignment: 0x1FFFFE is even, so as value 1
    // it can fail only for its size, and 0x1FFFFC is accepted below.
    const struct {
        const char* clock;
        const char* why;
    } refused[] = {
        {"0,0,0,0x100,0,0,0,200,100,0,0", "eleven numbers"},
        {"0,0,0,0x100,0,0,0,200,100,0,0,0,0", "thirteen numbers"},
        {"-2,0,0,0x100,0,0,0,200,100,0,0,0", "a negative value"},
        {"0x1FFFFE,0,0,0x100,0,0,0,200,100,0,0,0", "value 1 past the last watchable offset"},
        {"0,0,0,0x100,0,0,0,200,201,0,0,0", "watchdog after the last decision frame"},
        {"0,0,0,0x102,0,0,0,200,100,0,0,0", "an unaligned gate"},
        {"0,0,0,0x100,0,0,0,60001,100,0,0,0", "last decision frame past 60,000"},
        {"0,0,0,0x100,0,0,0,200,100,32,0,0", "value 10 above 31"},
        {"0,0,0,0x100,0,0,0,200,100,0,0,0x100000000", "a value past 32 bits"},
        {"0,0,0,0x100,0,0,0,200,100,0,0,0 ", "something after the twelfth"},
        {"0,2,0,0x100,0,0,0,200,100,0,0,0", "value 2 not a multiple of 4"},
        {"0,0,2,0x100,0,0,0,200,100,0,0,0", "value 3 not a multiple of 4"},
        {"0,0,0,0x200000,0,0,0,200,100,0,0,0", "a gate past RAM"},
        {"0,0,0,0x100,1,0,0,200,100,0,0,0", "an odd value 5"},
        {"0,0,0,0x100,0x1FFFFE,0,0,200,100,0,0,0", "value 5 past the last watchable offset"},
        {"0,0,0,0x100,0,1,0,200,100,0,0,0", "an odd value 6"},
        {"0,0,0,0x100,0,0x1FFFFE,0,200,100,0,0,0", "value 6 past the last watchable offset"},
        {"1,0,0,0x100,0,0,0,200,100,0,0,0", "an odd value 1"},
        {"0,0,0,0x100,0,0,0x10000,200,100,0,0,0", "value 7 past 16 bits"},
        {"0,0,0,0x100,0,0,0,0,0,0,0,0", "no last decision frame"},
        {"0,0,0,0x100,0,0,0,200,0,0,0,0", "no watchdog"},
        // Each number starts with a digit, though the reader would take a sign or a space.
        {"0,0,0,0x100,0,0,0,200,100,0,0,+1", "a sign"},
        {"0,0,0,0x100,0,0,0,200,100,0,0, 1", "a space before a number"},
        {"0,0,0,0x100,0,0,0,200,100,0,0,", "an empty twelfth"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(configure(c.clock), 0) << c.why;
        EXPECT_EQ(update_replay_enabled(), 0) << c.why;
    }
    // Every bound reached at once.
    EXPECT_EQ(configure("0x1FFFFC,0x1FFFFC,0x1FFFFC,0x1FFFFC,0x1FFFFC,0x1FFFFC,0xFFFF,60000,60000,31,0,0"), 1);
    EXPECT_EQ(update_replay_watchdog(), 60000u);
    EXPECT_EQ(configure("0,0,0,0x100,0,0,0,1,1,0,0,0", nullptr, false, kRoute), 1) << "the least frames";
    // A number may start with 9 and the stored values reach 0xFFFFFFFF.
    EXPECT_EQ(configure("0,0,0,0x100,0,0,0,900,90,0,0xFFFFFFFF,4294967295"), 1);
    // The clock is not held to the route's length: a last decision frame of 900 passes with a
    // route of 200 frames.
    EXPECT_EQ(update_replay_last_frame(), 900u);
    // The steps add up to 1 + 1 + 198 = 200 frames, so the length is right and only the word at
    // index 1 is at fault.
    const DebugRouteFile::Step pressed_second[] = {{1, 0xFFFF}, {1, 0xBFFF}, {198, 0xFFFF}};
    EXPECT_EQ(configure(kClock, nullptr, false, pressed_second), 0) << "the second word is not neutral";
    const DebugRouteFile::Step pressed_first[] = {{1, 0xBFFF}, {2, 0xFFFF}, {197, 0xFFFF}};
    EXPECT_EQ(configure(kClock, nullptr, false, pressed_first), 0) << "the first word is not neutral";
    // The steps must cover the route's frames; frames past them are left out.
    const DebugRouteFile::Step short_steps[] = {{2, 0xFFFF}, {99, 0xBFFF}, {98, 0xFFFF}};
    EXPECT_EQ(configure(kClock, nullptr, false, short_steps), 0) << "199 frames of steps";
    // 2 + 99 + 150 is 251 frames, of which the first 200 are kept.
    const DebugRouteFile::Step long_steps[] = {{2, 0xFFFF}, {99, 0xBFFF}, {150, 0xFFFF}};
    ASSERT_EQ(configure(kClock, nullptr, false, long_steps), 1) << "251 frames of steps";
    EXPECT_EQ(input_update_state().total, 200u);
    // The first two steps fill indexes 0 to 1 and 2 to 100, so index 101 is the first word of the
    // third step and index 100 the last of the second. An expansion off by one frame would fail
    // one of these two checks.
    EXPECT_EQ(input_update_state().words[101], 0xFFFF);
    EXPECT_EQ(input_update_state().words[100], 0xBFFF);
    // The replay is configured once.
    setenv("PSX_INPUT_UPDATE_CLOCK", kClock, 1);
    // The variables and the route are valid here; what refuses the call is the configuration still
    // in place from the one before.
    EXPECT_EQ(update_configure(kRoute, 3, 200), 0);
    unsetenv("PSX_INPUT_UPDATE_CLOCK");
    update_replay_reset_for_tests();
    // Last decision frame and watchdog are both 1, a clock accepted above, which leaves the
    // route's length as the reason for the refusal.
    setenv("PSX_INPUT_UPDATE_CLOCK", "0,0,0,0x100,0,0,0,1,1,0,0,0", 1);
    EXPECT_EQ(update_configure(kRoute, 1, 1), 0) << "a route of one frame";
    unsetenv("PSX_INPUT_UPDATE_CLOCK");
    update_replay_reset_for_tests();
}

TEST(UpdateReplay, DecisionFilesAndRefreshPairs)
{
    // Each file is tried with kClock, whose last decision frame is 200: a decision at 201 is
    // refused and one at 200 taken. With guard set, configure also supplies the contexts and the
    // mask, so the pair 100 2, 101 3 shows the guard alone turning a refusal into a success.
    const struct {
        const char* file;
        bool guard;
        int result;
    } cases[] = {
        {"PSX-UPDATE-DECISIONS1\n10 1\n20 0\n", false, 1},
        {"PSX-UPDATE-DECISIONS1\n10 1\n20 2\n", false, 0},        // version 1 knows no refresh
        {"PSX-UPDATE-DECISIONS2\n100 2\n101 3\n", false, 0},      // refreshes need the guard
        {"PSX-UPDATE-DECISIONS2\n100 2\n", false, 0},
        {"PSX-UPDATE-DECISIONS2\n100 2\n101 3\n", true, 1},
        {"PSX-UPDATE-DECISIONS2\n100 2\n102 3\n", true, 0},       // the close must follow at once
        {"PSX-UPDATE-DECISIONS2\n100 2\n", true, 0},              // an open refresh cannot be last
        {"PSX-UPDATE-DECISIONS2\n100 3\n", true, 0},              // a close needs its open
        {"PSX-UPDATE-DECISIONS1\n20 1\n10 1\n", false, 0},        // frames increase
        {"PSX-UPDATE-DECISIONS1\n201 1\n", false, 0},             // past the last decision frame
        {"PSX-UPDATE-DECISIONS1\n200 1", false, 1},               // the last frame, no final line feed
        {"PSX-UPDATE-DECISIONS1\n10 1\n10 0\n", false, 0},         // the same frame twice
        {"PSX-UPDATE-DECISIONS1\n10\t1\n", false, 0},
        {"PSX-UPDATE-DECISIONS1\n 1\n", false, 0},                  // a number starts with a digit
        {"PSX-UPDATE-DECISIONS1\n90 1\n", false, 1},
        {"PSX-UPDATE-DECISIONS1\n\n", false, 0},
        {"PSX-UPDATE-DECISIONS2\n10 4\n", true, 0},               // past version 2's open values
        {"PSX-UPDATE-DECISIONS2\n100 2\n101 3\n150 2\n151 3\n", true, 1},
        {"PSX-UPDATE-DECISIONS2\n100 0\n101 3\n", true, 0},
        {"PSX-UPDATE-DECISIONS1\n10 1 5\n", false, 0},            // three fields
        {"PSX-UPDATE-DECISIONS1\n10 -1\n", false, 0},
        {"PSX-UPDATE-DECISIONS3\n10 1\n", false, 0},
        {"PSX-UPDATE-DECISIONS3\n10 0\n", false, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(configure(kClock, c.file, c.guard), c.result) << c.file;
    std::string many = "PSX-UPDATE-DECISIONS1\n";
    for (int f = 0; f < 257; ++f) many += std::to_string(f) + " 1\n";
    // The frames run from 0 to 256, so the clock's last decision frame is raised to 60000. With
    // the 200 of kClock, the line for frame 201 would already be refused and the count would go
    // untested.
    EXPECT_EQ(configure("0,0,0,0x100,0,0,0,60000,100,0,0,0", many.c_str()), 0) << "257 decisions";
    // The protected mask needs the contexts; the guard needs the mask.
    update_replay_reset_for_tests();
    setenv("PSX_INPUT_UPDATE_CLOCK", kClock, 1);
    setenv("PSX_INPUT_UPDATE_PROTECTED_RAW_MASK", "0x4000", 1);
    EXPECT_EQ(update_configure(kRoute, 3, 200), 0);
    update_replay_reset_for_tests();
    // The clock is still set from above. Taking the mask away leaves the guard without the setting
    // it depends on.
    unsetenv("PSX_INPUT_UPDATE_PROTECTED_RAW_MASK");
    setenv("PSX_INPUT_UPDATE_REFRESH_GUARD", "0,0,0,0", 1);
    EXPECT_EQ(update_configure(kRoute, 3, 200), 0);
    for (const char* name : kSwitches) unsetenv(name);
    update_replay_reset_for_tests();
}

// Each optional setting is checked as a whole before the replay starts: the
// contexts file, the protected mask, the predictor, the refresh guard's four
// numbers and the decisions file.
TEST(UpdateReplay, OptionalSettingsAreCheckedBeforeTheReplayStarts)
{
    const std::string good = contexts_path();
    {  // The flags follow the count: update 7's is the file's eighth flag.
        std::string flags(200, '\0');
        // The flags start after the 12 bytes of magic and count, so this one is byte 19 of the
        // file.
        flags[7] = 1;
        update_replay_reset_for_tests();
        setenv("PSX_INPUT_UPDATE_CLOCK", kClock, 1);
        setenv("PSX_INPUT_UPDATE_CONTEXTS",
               temp_file("ctx-flag7.bin", std::string("PSXCTX1\0\xC8\0\0\0", 12) + flags).c_str(), 1);
        ASSERT_EQ(update_configure(kRoute, 3, 200), 1);
        // Checking the neighbour as well pins the index: a reader that started one byte early or
        // late would move the flag to 8 or 6.
        EXPECT_EQ(input_update_state().contexts[6], 0);
        EXPECT_EQ(input_update_state().contexts[7], 1);
        for (const char* name : kSwitches) unsetenv(name);
    }
    // Builds a contexts file with any magic, count and flags, so that the header can disagree with
    // the flags behind it. The count is written as one byte and three zeros, which reaches only to
    // 255; the route of 70000 frames below writes its own header.
    const auto contexts = [](const std::string& name, const std::string& magic, uint8_t count, std::string bytes) {
        return temp_file(name, magic + std::string(1, char(count)) + std::string(3, '\0') + bytes);
    };
    const std::string magic("PSXCTX1\0", 8), zeros(200, '\0');
    // Two bad flag sets: one holds a 2 where only 0 and 1 are flags, the other a 1 in the second
    // flag, which is refused although the eighth flag may be 1.
    std::string flagged = zeros, early = zeros;
    flagged[7] = 2;
    early[1] = 1;
    // bad_count has all 200 flags but announces 199, against a route of 200 frames. The longer and
    // shorter files announce 200 and carry 201 and 199 flags.
    const std::string bad_magic = contexts("ctx-magic.bin", std::string("PSXCTX2\0", 8), 200, zeros),
                      bad_count = contexts("ctx-count.bin", magic, 199, zeros),
                      longer = contexts("ctx-long.bin", magic, 200, zeros + '\0'),
                      shorter = contexts("ctx-short.bin", magic, 200, zeros.substr(1)),
                      two = contexts("ctx-two.bin", magic, 200, flagged),
                      second = contexts("ctx-second.bin", magic, 200, early);
    // The first file ends right after its header, with no line feed and no decision. The second
    // has a frame of 2^32, one more than 32 bits hold, and the third two spaces between its
    // fields.
    const std::string cut = temp_file("cut.txt", "PSX-UPDATE-DECISIONS1"),
                      wide = temp_file("wide.txt", "PSX-UPDATE-DECISIONS1\n4294967296 1\n"),
                      spaced = temp_file("spaced.txt", "PSX-UPDATE-DECISIONS1\n10  1\n");
    const struct {
        std::vector<std::pair<const char*, std::string>> env;
        int result;
    } cases[] = {
        {{{"PSX_INPUT_UPDATE_CONTEXTS", good}}, 1},
        {{{"PSX_INPUT_UPDATE_CONTEXTS", bad_magic}}, 0},
        {{{"PSX_INPUT_UPDATE_CONTEXTS", bad_count}}, 0},
        {{{"PSX_INPUT_UPDATE_CONTEXTS", longer}}, 0},
        {{{"PSX_INPUT_UPDATE_CONTEXTS", shorter}}, 0},
        {{{"PSX_INPUT_UPDATE_CONTEXTS", two}}, 0},
        {{{"PSX_INPUT_UPDATE_CONTEXTS", second}}, 0},
        {{{"PSX_INPUT_UPDATE_CONTEXTS", good + ".missing"}}, 0},
        {{{"PSX_INPUT_UPDATE_CONTEXTS", good}, {"PSX_INPUT_UPDATE_PROTECTED_RAW_MASK", "65535"}}, 1},
        {{{"PSX_INPUT_UPDATE_CONTEXTS", good}, {"PSX_INPUT_UPDATE_PROTECTED_RAW_MASK", "1"}}, 1},
        {{{"PSX_INPUT_UPDATE_CONTEXTS", good}, {"PSX_INPUT_UPDATE_PROTECTED_RAW_MASK", "0"}}, 0},
        {{{"PSX_INPUT_UPDATE_CONTEXTS", good}, {"PSX_INPUT_UPDATE_PROTECTED_RAW_MASK", "0x10000"}}, 0},
        {{{"PSX_INPUT_UPDATE_CONTEXTS", good}, {"PSX_INPUT_UPDATE_PROTECTED_RAW_MASK", "0x4000x"}}, 0},
        {{{"PSX_INPUT_UPDATE_PREDICTOR", "previous-accept"}}, 1},
        {{{"PSX_INPUT_UPDATE_PREDICTOR", "previous"}}, 0},
        {{{"PSX_INPUT_UPDATE_DECISIONS", cut}}, 0},
        {{{"PSX_INPUT_UPDATE_DECISIONS", wide}}, 0},
        {{{"PSX_INPUT_UPDATE_DECISIONS", spaced}}, 0},
        {{{"PSX_INPUT_UPDATE_DECISIONS", cut + ".missing"}}, 0},
    };
    for (const auto& c : cases) {
        update_replay_reset_for_tests();
        setenv("PSX_INPUT_UPDATE_CLOCK", kClock, 1);
        std::string what;
        for (const auto& [name, value] : c.env) {
            setenv(name, value.c_str(), 1);
            what += std::string(name) + "=" + value + " ";
        }
        EXPECT_EQ(update_configure(kRoute, 3, 200), c.result) << what;
        // The clock is set in every case, so here, unlike with a missing clock, the result also
        // says whether the replay is on and whether the route's words are there.
        EXPECT_EQ(update_replay_enabled(), c.result) << what;
        EXPECT_EQ(input_update_state().total, c.result ? 200u : 0u) << what << ": a refusal leaves no words";
        for (const char* name : kSwitches) unsetenv(name);
    }
    // A contexts file's count is four bytes: a route of 70000 frames needs three of them.
    {
        update_replay_reset_for_tests();
        setenv("PSX_INPUT_UPDATE_CLOCK", kClock, 1);
        const DebugRouteFile::Step steps[] = {{2, 0xFFFF}, {69998, 0xFFFF}};
        // 70000 is 0x11170, stored low byte first as 70 11 01 00. A reader that took only two
        // bytes would see 0x1170, which is 4464, and refuse the file.
        const std::string big =
            temp_file("ctx-70000.bin", magic + std::string("\x70\x11\x01\0", 4) + std::string(70000, '\0'));
        setenv("PSX_INPUT_UPDATE_CONTEXTS", big.c_str(), 1);
        EXPECT_EQ(update_configure(steps, 2, 70000), 1);
        for (const char* name : kSwitches) unsetenv(name);
    }
    // The guard's numbers: the first, third and fourth even and at most 0x1FFFFE, the second a multiple of 4.
    const struct {
        const char* guard;
        int result;
    } guards[] = {
        {"0x1FFFFE,0x1FFFFC,2,4", 1}, {"1,0,0,0", 0}, {"0,2,0,0", 0},       {"0,0,0x200000,0", 0},
        {"0,0,0,3", 0},               {"0,0,0", 0},   {"0,0,0,0,0", 0},     {"0x200000,0,0,0", 0},
    };
    // Clock, contexts and mask are valid in every round, so the guard's text alone decides the
    // result.
    for (const auto& g : guards) {
        update_replay_reset_for_tests();
        setenv("PSX_INPUT_UPDATE_CLOCK", kClock, 1);
        setenv("PSX_INPUT_UPDATE_CONTEXTS", good.c_str(), 1);
        setenv("PSX_INPUT_UPDATE_PROTECTED_RAW_MASK", "0x4000", 1);
        setenv("PSX_INPUT_UPDATE_REFRESH_GUARD", g.guard, 1);
        EXPECT_EQ(update_configure(kRoute, 3, 200), g.result) << g.guard;
        for (const char* name : kSwitches) unsetenv(name);
    }
    update_replay_reset_for_tests();
}

// Without an acceptance tracker every pad-1 poll is answered neutral and
// logged, with the decision measured for its frame; a refresh decision, which
// needs a tracker, or a pad in analog mode ends the run with status 4.
TEST(UpdateReplay, PollsAreAnsweredNeutralUntilADecisionTheyCannotKeep)
{
    // The guard is on because the file holds a refresh pair, which would otherwise be refused at
    // configuration, before any poll. Frame 5 carries an ordinary decision and frame 6 the opening
    // of the refresh.
    ASSERT_EQ(configure(kClock, "PSX-UPDATE-DECISIONS2\n5 0\n6 2\n7 3\n", true), 1);
    // The clock's gate word at 0x100 reads 0 (without RAM, as an unreadable word does).
    uint8_t* ram = memory_get_ram_ptr();
    uint8_t saved[4] = {};
    // The comma joins both calls into one statement, so the if covers them both, and the old bytes
    // are saved before they are cleared.
    if (ram) std::memcpy(saved, ram + 0x100, 4), std::memset(ram + 0x100, 0, 4);
    const std::string path = temp_file("update-clock.jsonl", "");
    update_replay_set_log(std::fopen(path.c_str(), "w"));
    // Carries the arguments of one poll in and its answer out. The callback captures nothing and
    // reaches them through its pointer argument.
    struct Poll {
        uint32_t port, word, analog, answer;
    } poll{};
    // Makes one poll at the given frame and returns 0 if it came back, or the status of the halt
    // that ended it. The pad's word is 0x1234 and the answer starts at 0, so a word passed
    // through, a neutral 0xFFFF and no answer at all can be told apart.
    const auto run = [&](uint64_t frame, uint32_t port, uint32_t analog) {
        s_frame_count = frame;
        poll = {port, 0x1234, analog, 0};
        return psx_run_catching_halts(
            [](void* p) {
                Poll& q = *static_cast<Poll*>(p);
                q.answer = debug_server_update_poll(q.port, q.word, q.analog);
            },
            &poll);
    };
    // Ports count from 0, so port 1 is pad 2.
    ASSERT_EQ(run(4, 1, 0), 0);
    EXPECT_EQ(poll.answer, 0x1234u) << "pad 2 is left alone";
    ASSERT_EQ(run(4, 0, 0), 0);
    EXPECT_EQ(poll.answer, 0xFFFFu);
    ASSERT_EQ(run(5, 0, 0), 0);
    EXPECT_EQ(poll.answer, 0xFFFFu);
    EXPECT_EQ(run(6, 0, 0), 4);
    EXPECT_STREQ(psx_halt_reason(), "poll/acceptance phase mismatch");
    // The halt reason outlasts the run that caused it, so it is read first and then cleared for
    // the runs that follow.
    psx_halt_clear();
    std::ifstream in(path);
    std::vector<std::string> log;
    for (std::string l; std::getline(in, l);) log.push_back(l);
    // The poll of pad 2 leaves no line, and the logged word is the neutral 65535 that was
    // answered, not the pad's 0x1234. Frame 5 adds its decision after its poll, while frame 6 has
    // only the failure, because the run ends before a poll line is written.
    EXPECT_EQ(log, (std::vector<std::string>{
                       R"({"kind":"poll","frame":4,"accepted":0,"gate":0,"word":65535})",
                       R"({"kind":"poll","frame":5,"accepted":0,"gate":0,"word":65535})",
                       R"({"kind":"measured_decision","frame":5,"open":0})",
                       R"({"kind":"failure","frame":6,"accepted":0,"reason":"poll/acceptance phase mismatch"})"}));

    // Configured afresh without decisions, so at frame 4 only the analog mode can end the run.
    ASSERT_EQ(configure(kClock), 1);
    EXPECT_EQ(run(4, 0, 1), 4);
    EXPECT_STREQ(psx_halt_reason(), "non-digital P1 poll");
    psx_halt_clear();
    EXPECT_EQ(run(4, 1, 1), 0) << "only pad 1 must be digital";
    update_replay_reset_for_tests();
    // The same poll that was answered 0xFFFF above now returns the pad's own word.
    EXPECT_EQ(run(4, 0, 0), 0);
    EXPECT_EQ(poll.answer, 0x1234u) << "without the replay the pad's word goes through";
    // The frame counter and RAM are shared by the whole process, so both are put back for the
    // tests that run afterwards.
    s_frame_count = 0;
    if (ram) std::memcpy(ram + 0x100, saved, 4);
}

}  // namespace
