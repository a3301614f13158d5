// The boot ROM boots the demo disc through the CD-ROM drive: the same picture
// from the ISO, the raw BIN with its cue sheet and the CHD; and a drive timing
// model the controller refuses ends the program with status 2.
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include "tests/session/program_run.h"

namespace {

struct Shot {
    unsigned frame = 0;
    std::string rgb;
};

// Runs the demo disc headless and returns the picture of its last frame.
Shot boot_disc(const std::string& image)
{
    TempTree tree;
    const ProgramResult r = run_program(tree, "--disc '" DEMO_DISC_DIR "/" + image + "' --headless --no-launcher",
                                        "PSX_EXIT_AFTER_FRAMES=75 PSX_EXIT_SHOT=last.png");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The program runs from RAM, where the disc's executable was loaded, not from the ROM.
    EXPECT_NE(r.out.find("lumivane runtime: execution completed, PC=0x8001"), std::string::npos) << r.out;
    int w = 0, h = 0, n = 0;
    unsigned char* pixels = stbi_load(tree.path("last.png").c_str(), &w, &h, &n, 3);
    if (!pixels || w != 320 || h != 240) {
        ADD_FAILURE() << "no 320x240 picture";
        if (pixels) stbi_image_free(pixels);
        return {};
    }
    Shot shot{frame_from_cells(pixels, w), std::string(reinterpret_cast<char*>(pixels), size_t(w) * size_t(h) * 3)};
    stbi_image_free(pixels);
    return shot;
}

}  // namespace

TEST(DiscBoot, TheDemoDiscDrawsTheSamePictureFromEachFormat)
{
    const Shot iso = boot_disc("demo.iso");
    ASSERT_GT(iso.frame, 10u) << "the demo ran for a while after loading";
    TempTree tree;
    const std::string ref = tree.path("ref.rgb").string();
    const std::string cmd = "python3 '" SOURCE_DIR "/tests/boot_rom/demo_reference.py' " + std::to_string(iso.frame) +
                            " '" + ref + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(iso.rgb == TempTree::read(ref)) << "frame " << iso.frame;
    for (const char* image : {"demo.cue", "demo.chd"}) {
        const Shot other = boot_disc(image);
        EXPECT_EQ(other.frame, iso.frame) << image;
        EXPECT_TRUE(other.rgb == iso.rgb) << image;
    }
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
