// The rollback self-check's settings as its start line reports them: each
// value is kept inside its range, and the check stays off unless asked for
// with the HLE scheduler. The settings are read once per process, so each
// case runs in a fresh one.
#include <gtest/gtest.h>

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

void start_with(const char* env)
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

}  // namespace
