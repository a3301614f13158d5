// The rollback self-check's settings as its start line reports them (each
// value kept inside its range, the check off unless asked for with the HLE
// scheduler), the mash words it drives the pad with, and its windows up to the
// first reload: when one opens, the PC its snapshot resumes at, and the
// windows given up for want of a safe point. The self-check is set up once per
// process, so each case runs in a fresh one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/memory.h"
#include "runtime/native/fntrace.h"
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

using selfcheck::ARM_FRAMES;
using selfcheck::FIRST_WINDOW;

// A started game with a span of 4 and windows 120 frames apart, run to the
// frame before the first window; the CPU resumes at 0x80010000 with ra 0x80020000.
CPUState* started_game()
{
    set_env("PSX_RB_SELFCHECK=1 PSX_HLE_SCHEDULER=1 PSX_RB_SELFCHECK_SPAN=4 PSX_RB_SELFCHECK_INTERVAL=120");
    static std::vector<uint8_t> bios(0x80000, 0);
    if (!memory_init(bios.data(), bios.size())) std::_Exit(99);
    static CPUState cpu{};
    cpu.pc = 0x80010000;
    cpu.gpr[31] = 0x80020000;
    psx_selfcheck_init(&cpu, 0x4242, 0x80010000);
    fntrace_restore_game_started(1);
    for (uint32_t frame = 1; frame < FIRST_WINDOW; ++frame) psx_selfcheck_finish_frame(0);
    return &cpu;
}

// The snapshot resumes at the first PC it may: the one asked for, unless it
// is unaligned, an exception vector or outside RAM past its first page and the
// BIOS; then the CPU's return address.
void snapshot_at(uint32_t resume_pc)
{
    CPUState* cpu = started_game();
    psx_selfcheck_finish_frame(0);
    psx_selfcheck_poll(cpu, resume_pc);
    std::_Exit(psx_selfcheck_resim_active() ? 0 : 1);
}

TEST(SelfCheckDeathTest, TheSnapshotResumesAtASafePc)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (uint32_t pc : {0x80001000u, 0x801FFFFCu, 0x00010000u, 0xA0010000u, 0xBFC00000u, 0xBFCFFFFCu})
        EXPECT_EXIT(snapshot_at(pc), ::testing::ExitedWithCode(0),
                    "snap boundary=900 pc=0x" + [&] {
                        char hex[16];
                        std::snprintf(hex, sizeof hex, "%08x", pc);
                        return std::string(hex);
                    }() + " bytes=[0-9]+ span=4 csv=[0-9]+ host_f=[0-9]+\n")
            << std::hex << pc;
    for (uint32_t pc : {0u, 0x80010002u, 0x80000000u, 0x80000080u, 0x80000FFCu, 0x80200000u, 0xBFC00180u, 0xBFD00000u,
                        0x9FC00000u})
        EXPECT_EXIT(snapshot_at(pc), ::testing::ExitedWithCode(0),
                    "snap boundary=900 pc=0x80020000 bytes=[0-9]+ span=4 csv=[0-9]+ host_f=[0-9]+ \\(picked\\)\n")
            << std::hex << pc;
}

// The window opens at frame 901 (900 is held); without a safe point for its
// snapshot, or for its reload after the 4 recorded frames, it is given up
// ARM_FRAMES frames later, and the next opens 120 frames after that. The exit
// code has one bit per check that did not hold.
void window_without_safe_points(bool snapshot)
{
    CPUState* cpu = started_game();
    int failed = psx_selfcheck_defer_present() ? 1 : 0;
    psx_selfcheck_finish_frame(1);  // frame 900, held: the window waits
    if (psx_selfcheck_defer_present()) failed |= 2;
    psx_selfcheck_finish_frame(0);  // frame 901 opens it
    if (!psx_selfcheck_defer_present()) failed |= 4;
    if (snapshot) {
        psx_selfcheck_poll(cpu, cpu->pc);
        for (int i = 0; i < 4; ++i) psx_selfcheck_finish_frame(0);
        if (!psx_selfcheck_replay_input()) failed |= 8;  // recorded: a reload is due
    } else {
        CPUState nowhere{};
        psx_selfcheck_poll(&nowhere, 0);  // no PC to resume at
        if (psx_selfcheck_resim_active()) failed |= 8;
    }
    // No safe point for ARM_FRAMES frames: the window is given up.
    for (uint32_t i = 0; i < ARM_FRAMES; ++i) psx_selfcheck_finish_frame(0);
    if (!psx_selfcheck_defer_present()) failed |= 16;
    psx_selfcheck_finish_frame(0);
    if (psx_selfcheck_defer_present()) failed |= 32;
    // The next one opens 120 frames after.
    for (uint32_t i = 1; i < 120; ++i) psx_selfcheck_finish_frame(0);
    if (psx_selfcheck_defer_present()) failed |= 64;
    psx_selfcheck_finish_frame(0);
    if (!psx_selfcheck_defer_present() || psx_selfcheck_resim_active()) failed |= 128;
    std::_Exit(failed);
}

TEST(SelfCheckDeathTest, AWindowWithoutASafePointIsGivenUp)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(window_without_safe_points(false), ::testing::ExitedWithCode(0),
                "win#1 aborted \\(no BB-edge save opportunity\\)\n");
    EXPECT_EXIT(window_without_safe_points(true), ::testing::ExitedWithCode(0),
                "win#1 snap boundary=901 .*win#1 aborted \\(no BB-edge load opportunity\\)\n");
}

}  // namespace
