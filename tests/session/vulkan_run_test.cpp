// The demo disc on the Vulkan renderer in a window under Xvfb (lavapipe): its
// last picture against the software renderer's at the same frame, and the
// fall-back to software when there is no Vulkan driver.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/session/demo_shot.h"
#include "tests/session/picture_compare.h"
#include "tests/session/program_run.h"

namespace {

const std::string kDemo = "--disc '" DEMO_DISC_DIR "/demo.cue' --no-launcher ";
const std::string kFrames = "PSX_EXIT_AFTER_FRAMES=130 PSX_EXIT_SHOT=last.png";

std::string windowed(const TempTree& tree, const std::string& env, int* status)
{
    const std::string out = tree.path("stdout.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && xvfb-run -a env -u PSX_HEADLESS " + env +
                            " '" PROGRAM_PATH "' " + kDemo + "--renderer vulkan" + own_cards(tree) + " >'" + out +
                            "' 2>&1";
    const int rc = std::system(cmd.c_str());
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return TempTree::read(out);
}

bool has_xvfb() { return std::system("command -v xvfb-run >/dev/null 2>&1") == 0; }

}  // namespace

TEST(VulkanRun, WindowedUnderXvfbDrawsTheSoftwarePicture)
{
    if (!has_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    TempTree tree;
    int status = -1;
    const std::string log = windowed(tree, kFrames, &status);
    ASSERT_EQ(status, 0) << log;
    const char* in_order[] = {
        "lumivane: renderer = vulkan (vulkan)\n",
        "lumivane: renderer backend requested: vulkan\n",
        "lumivane: vulkan: device = ",
        "lumivane: vulkan: instance/device/swapchain/VRAM + raw mirror/pipelines ready\n",
        "lumivane: PSX_EXIT_AFTER_FRAMES reached after 130 frames, exiting\n",
    };
    size_t at = 0;
    for (const std::string line : in_order) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found + line.size();
    }
    EXPECT_EQ(log.find("falling back"), std::string::npos) << log;
    const Picture vk = load_picture(tree.path("last.png").string());
    const Picture sw = software_last_picture(kDemo, kFrames);
    ASSERT_EQ(vk.w, 320);
    ASSERT_EQ(sw.w, 320);
    EXPECT_EQ(differing_off_edges(vk, sw), 0);
    const DemoShot shot = compare_demo_shot(tree.path("last.png").string(), tree.path("ref.rgb").string());
    EXPECT_GT(shot.frame, 10u) << "the demo ran past its movie";
}

TEST(VulkanRun, WithoutADriverItSaysWhyAndPlaysInSoftware)
{
    if (!has_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    TempTree tree;
    int status = -1;
    const std::string log =
        windowed(tree, "VK_ICD_FILENAMES=/nonexistent/icd.json PSX_EXIT_AFTER_FRAMES=20 PSX_EXIT_SHOT=last.png", &status);
    ASSERT_EQ(status, 0) << log;
    size_t reasons = 0;
    for (size_t at = log.find("lumivane: vulkan: "); at != std::string::npos;
         at = log.find("lumivane: vulkan: ", at + 1))
        ++reasons;
    EXPECT_EQ(reasons, 1u) << log;
    EXPECT_EQ(log.find("pipelines ready"), std::string::npos) << log;
    EXPECT_NE(log.find("lumivane: PSX_EXIT_AFTER_FRAMES reached after 20 frames"), std::string::npos) << log;
    EXPECT_GT(load_picture(tree.path("last.png").string()).w, 0) << "the software renderer drew the frames";
}
