// The rollback self-check's settings as its start line reports them (each
// value kept inside its range, the check off unless asked for with the HLE
// scheduler), and the mash words it drives the pad with. The settings are read
// once per process, so each case runs in a fresh one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/bus/cpu_state.h"
#include "runtime/savestate/rollback_selfcheck.h"

namespace {

struct Case {
    const char* env;   // NAME=value pairs, space-separated
    const char* line;  // what stderr must hold
    int enabled;
};

void set_env(const char* env)
{
    for (const char* name : {"PSX_RB_SELFCHECK", "PSX_RB_SELFCHECK_INTERVAL", "PSX_RB_SELFCHECK_SPAN",
                             "PSX_RB_SELFCHECK_FAULT", "PSX_RB_SELFCHECK_PRIME", "PSX_RB_SELFCHECK_MASH",
                             "PSX_RB_SELFCHECK_MASH_RATE", "PSX_RB_SELFCHECK_MASH_SEED", "PSX_HLE_SCHEDULER"})
        unsetenv(name);
    std::string pairs = env;
    for (size_t at = 0; at < pairs.size();) {
        size_t end = pairs.find(' ', at);
        if (end == std::string::npos) end = pairs.size();
        const std::string pair = pairs.substr(at, end - at);
        const size_t eq = pair.find('=');
        setenv(pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str(), 1);
        at = end + 1;
    }
}

void start_with(const char* env)
{
    set_env(env);
    CPUState cpu{};
    psx_selfcheck_init(&cpu, 0x4242, 0x80010000);
    std::_Exit(psx_selfcheck_enabled() ? 10 : 20);
}

TEST(SelfCheckDeathTest, SettingsAreKeptInTheirRanges)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Case cases[] = {
        {"PSX_RB_SELFCHECK=1 PSX_HLE_SCHEDULER=1 PSX_RB_SELFCHECK_INTERVAL=",
         "enabled interval=600 span=32 fault=0 prime=1 mash=0 rate=75 seed=12648430\n", 1},
        {"PSX_RB_SELFCHECK=1 PSX_HLE_SCHEDULER=1 PSX_RB_SELFCHECK_INTERVAL=5 PSX_RB_SELFCHECK_SPAN=1 "
         "PSX_RB_SELFCHECK_PRIME=0 PSX_RB_SELFCHECK_MASH_RATE=0 PSX_RB_SELFCHECK_MASH_SEED=0 PSX_RB_SELFCHECK_FAULT=0",
         "enabled interval=120 span=4 fault=0 prime=0 mash=0 rate=1 seed=1\n", 1},
        {"PSX_RB_SELFCHECK=yes PSX_HLE_SCHEDULER=1 PSX_RB_SELFCHECK_INTERVAL=2000000 PSX_RB_SELFCHECK_SPAN=500 "
         "PSX_RB_SELFCHECK_PRIME=9 PSX_RB_SELFCHECK_MASH_RATE=300 PSX_RB_SELFCHECK_MASH_SEED=7 PSX_RB_SELFCHECK_FAULT=3 "
         "PSX_RB_SELFCHECK_MASH=2",
         "enabled interval=1000000 span=120 fault=1 prime=4 mash=1 rate=100 seed=7\n", 1},
        {"PSX_RB_SELFCHECK=1 PSX_HLE_SCHEDULER=1 PSX_RB_SELFCHECK_INTERVAL=121 PSX_RB_SELFCHECK_SPAN=119 "
         "PSX_RB_SELFCHECK_PRIME=3 PSX_RB_SELFCHECK_MASH_RATE=99 PSX_RB_SELFCHECK_MASH_SEED=2",
         "enabled interval=121 span=119 fault=0 prime=3 mash=0 rate=99 seed=2\n", 1},
        {"PSX_RB_SELFCHECK=1 PSX_HLE_SCHEDULER=0", "selfcheck disabled \xE2\x80\x94 requires the HLE scheduler", 0},
        {"PSX_RB_SELFCHECK=0 PSX_HLE_SCHEDULER=1", "", 0},
        {"PSX_RB_SELFCHECK= PSX_HLE_SCHEDULER=1", "", 0},
        {"PSX_HLE_SCHEDULER=1", "", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(start_with(c.env), ::testing::ExitedWithCode(c.enabled ? 10 : 20), c.line) << c.env;
    }
}

// Prints the mash word of each of 24 frames, asked twice a frame, to stderr;
// the exit code says whether the override answered as it should.
void mash_words(const char* env)
{
    set_env(env);
    CPUState cpu{};
    psx_selfcheck_init(&cpu, 0x4242, 0x80010000);
    int failed = psx_selfcheck_mash_override(nullptr) == 0 ? 0 : 1;
    std::string words = "words:";
    for (int frame = 0; frame < 24; ++frame) {
        uint16_t w = 0, again = 0;
        if (psx_selfcheck_mash_override(&w) != 1 || psx_selfcheck_mash_override(&again) != 1 || again != w) failed |= 2;
        char hex[8];
        std::snprintf(hex, sizeof hex, " %04x", w);
        words += hex;
        psx_selfcheck_finish_frame(1);  // held: no window opens
    }
    std::fprintf(stderr, "%s.\n", words.c_str());
    std::_Exit(failed);
}

// The generator is fixed, so a seed gives the same presses in every build:
// a pressed word lasts two to four frames, a released one up to three.
TEST(SelfCheckDeathTest, TheMashPressesTheSameButtonsForTheSameSeed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(mash_words("PSX_RB_SELFCHECK=1 PSX_HLE_SCHEDULER=1 PSX_RB_SELFCHECK_MASH=1"),
                ::testing::ExitedWithCode(0),
                "words: 7f7f 7f7f fcbf fcbf fcbf fcbf f9ff f9ff f9ff f9ff ffff f77f f77f ebf7 ebf7 ebf7 ebf7 ffff ffff "
                "dfff dfff ffff ffff fdff\\.");
    EXPECT_EXIT(mash_words("PSX_RB_SELFCHECK=1 PSX_HLE_SCHEDULER=1 PSX_RB_SELFCHECK_MASH=1 PSX_RB_SELFCHECK_MASH_SEED=7 "
                           "PSX_RB_SELFCHECK_MASH_RATE=100"),
                ::testing::ExitedWithCode(0),
                "words: 77ff 77ff fd7f fd7f ffb7 ffb7 ffb7 ffb7 ebdf ebdf ebdf ebdf efff efff efff efff 3ff7 3ff7 3ff7 "
                "3ff7 dfef dfef 73f7 73f7\\.");
    // Without the mash the pad is left to live input.
    EXPECT_EXIT(
        {
            set_env("PSX_RB_SELFCHECK=1 PSX_HLE_SCHEDULER=1");
            CPUState cpu{};
            psx_selfcheck_init(&cpu, 0x4242, 0x80010000);
            uint16_t w = 0x1234;
            std::_Exit(psx_selfcheck_mash_override(&w) == 0 && w == 0x1234 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
