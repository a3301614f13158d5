// The boot ROM boots the demo disc through the CD-ROM drive: the same picture
// from the ISO, the raw BIN with its cue sheet and the CHD; and a drive timing
// model the controller refuses ends the program with status 2.
#include <gtest/gtest.h>

#include "tests/session/demo_shot.h"
#include "tests/session/program_run.h"

namespace {

// Runs the demo disc headless past its opening movie; the picture of its last
// frame against the reference.
DemoShot boot_disc(const std::string& image)
{
    TempTree tree;
    const ProgramResult r = run_program(tree, "--disc '" DEMO_DISC_DIR "/" + image + "' --headless --no-launcher",
                                        "PSX_EXIT_AFTER_FRAMES=130 PSX_EXIT_SHOT=last.png");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The program runs from RAM, where the disc's executable was loaded, not from the ROM.
    EXPECT_NE(r.out.find("lumivane runtime: execution completed, PC=0x8001"), std::string::npos) << r.out;
    return compare_demo_shot(tree.path("last.png").string(), tree.path("ref.rgb").string());
}

}  // namespace

TEST(DiscBoot, TheDemoDiscDrawsTheSamePictureFromEachFormat)
{
    const DemoShot iso = boot_disc("demo.iso");
    ASSERT_TRUE(iso.loaded);
    EXPECT_GT(iso.frame, 10u) << "the demo ran for a while after loading";
    EXPECT_EQ(iso.differing, 0u) << "frame " << iso.frame;
    // The BIN and the CHD also carry the movie, which streams from the disc:
    // the same timing for both, another than the ISO's.
    const DemoShot cue = boot_disc("demo.cue");
    ASSERT_TRUE(cue.loaded);
    EXPECT_GT(cue.frame, 10u);
    EXPECT_EQ(cue.differing, 0u) << "frame " << cue.frame;
    const DemoShot chd = boot_disc("demo.chd");
    ASSERT_TRUE(chd.loaded);
    EXPECT_EQ(chd.frame, cue.frame);
    EXPECT_EQ(chd.differing, 0u);
}

TEST(DiscBoot, AnUnknownFirmwareModelEndsTheProgramWithStatusTwo)
{
    TempTree tree;
    const ProgramResult r = run_program(tree, "--disc '" DEMO_DISC_DIR "/demo.cue' --headless --no-launcher",
                                        "PSX_EXIT_AFTER_FRAMES=5 PSX_CD_FIRMWARE_MODEL=calderine-9");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("[CDROM] Unsupported PSX_CD_FIRMWARE_MODEL=calderine-9\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("executing from PC"), std::string::npos);
}
