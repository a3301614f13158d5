// The demo through the real program with native code on and off, with and
// without the demo disc: each run reaches its frame limit, and both ways of
// running the boot ROM give the same frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "tests/session/program_run.h"

namespace {

constexpr const char* kFrames = "3000";

struct DigestRun {
    ProgramResult result;
    std::string digests;
};

DigestRun run_demo(const std::string& disc_args, bool native, const std::string& frames = kFrames,
                   const std::string& more_env = "")
{
    TempTree tree;
    const std::string env = std::string("PSX_NATIVE=") + (native ? "1" : "0") + " PSX_EXIT_AFTER_FRAMES=" + frames +
                            " PSX_FRAME_DIGEST=digests.txt " + more_env;
    DigestRun run{run_program(tree, disc_args + "--headless --no-launcher", env), ""};
    run.digests = TempTree::read(tree.path("digests.txt"));
    return run;
}

const std::string kDisc = "--disc '" DEMO_DISC_DIR "/demo.cue' ";

// Instructions the run handed to the interpreter, from its closing report.
uint64_t interpreted_instructions(const std::string& out)
{
    const size_t at = out.find("dirty_insns=");
    return at == std::string::npos ? UINT64_MAX : std::stoull(out.substr(at + 12));
}

void expect_same_frames(const std::string& disc_args)
{
    const DigestRun interpreted = run_demo(disc_args, false);
    ASSERT_EQ(interpreted.result.status, 0) << interpreted.result.out << interpreted.result.err;
    EXPECT_NE(interpreted.result.out.find("native code off (PSX_NATIVE=0)"), std::string::npos);
    EXPECT_NE(interpreted.result.out.find(std::string("lumivane: ") + kFrames + " frames run"), std::string::npos)
        << interpreted.result.out;
    const DigestRun native = run_demo(disc_args, true);
    ASSERT_EQ(native.result.status, 0) << native.result.out << native.result.err;
    EXPECT_EQ(native.result.out.find("native code off"), std::string::npos);
    ASSERT_FALSE(interpreted.digests.empty());
    // One line per frame, the same in both.
    EXPECT_EQ(std::count(native.digests.begin(), native.digests.end(), '\n'), 3000);
    EXPECT_TRUE(native.digests == interpreted.digests);
}

}  // namespace

// Without a disc the boot ROM runs the demo from itself: interpreted, every
// function it calls runs as a call that comes back, however many it makes.
TEST(NativeModesRun, TheBootRomsOwnDemoRunsToItsEndEitherWay) { expect_same_frames(""); }

// The build compiles the demo disc's program in, so with native code on next
// to nothing of it is interpreted, and the frames stay the interpreter's.
TEST(NativeModesRun, TheDemoDiscRunsToItsEndEitherWay)
{
    expect_same_frames(kDisc);
    const DigestRun native = run_demo(kDisc, true, "300");
    const DigestRun interpreted = run_demo(kDisc, false, "300");
    ASSERT_EQ(native.result.status, 0) << native.result.out << native.result.err;
    EXPECT_NE(native.result.out.find("text image guard armed"), std::string::npos) << native.result.out;
    const uint64_t handed = interpreted_instructions(native.result.out);
    const uint64_t all = interpreted_instructions(interpreted.result.out);
    ASSERT_NE(handed, UINT64_MAX) << native.result.out;
    ASSERT_NE(all, UINT64_MAX) << interpreted.result.out;
    EXPECT_LT(handed * 100, all);
}

// The movie's sectors come with the drive's interrupts, which the demo polls
// for, as it polls the serial port for its pad: skipping those polls leaves
// every frame as running them does.
TEST(NativeModesRun, SkippedPollsOfTheDriveAndThePadChangeNoFrame)
{
    const DigestRun skipped = run_demo(kDisc, true, "300");
    const DigestRun polled = run_demo(kDisc, true, "300", "PSX_WAIT_LOOP_SKIP=0");
    ASSERT_EQ(skipped.result.status, 0) << skipped.result.out << skipped.result.err;
    ASSERT_EQ(polled.result.status, 0) << polled.result.out << polled.result.err;
    ASSERT_FALSE(polled.digests.empty());
    EXPECT_TRUE(skipped.digests == polled.digests);
}
