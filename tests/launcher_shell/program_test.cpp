// The product started with --launcher on the demo disc, on a private X server.
// It runs as a copy in the test's folder beside the build's boot ROM and demo
// disc: closing the launcher saves the player's settings beside the program.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/config/temp_tree.h"

namespace {

struct LaunchRun {
    int status;
    std::string err;
};

bool has_xvfb() { return std::system("command -v xvfb-run >/dev/null 2>&1") == 0; }

LaunchRun run_launcher(const TempTree& tree, const std::string& env, const std::string& args)
{
    const std::string err = tree.path("stderr.txt").string();
    const std::filesystem::path app = tree.path("app");
    std::filesystem::create_directories(app);
    std::filesystem::copy_file(PROGRAM_PATH, app / "brinefall_2");
    std::filesystem::create_directory_symlink(DEMO_DISC_DIR, app / "bios");
    const std::string cmd = "cd '" + tree.root().string() + "' && xvfb-run -a -s '-screen 0 1280x1024x24' env -u PSX_HEADLESS " +
                            env + " '" + (app / "brinefall_2").string() + "' --launcher " + args + " --memcard-dir '" +
                            tree.path("cards").string() + "' >/dev/null 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(err)};
}

struct Rgb {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
};

Rgb load(const std::string& path)
{
    Rgb r;
    int n = 0;
    if (uint8_t* d = stbi_load(path.c_str(), &r.w, &r.h, &n, 3)) {
        r.px.assign(d, d + size_t(r.w) * r.h * 3);
        stbi_image_free(d);
    }
    return r;
}

TEST(LauncherProgram, SmokeRunClosesWithTimingMarks)
{
    if (!has_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    TempTree tree;
    const LaunchRun r = run_launcher(tree, "KVT_SMOKE_FRAMES=3 PSX_LAUNCHER_BOOT_TIMING=1", "--disc '" DEMO_DISC_DIR "/demo.cue'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[launcher] SDL runtime "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("lumivane: launcher result 1"), std::string::npos) << r.err;
    for (const char* mark : {"tui:run_window:enter", "tui:platform_open:window+gl_ready", "tui:model+binds_ready",
                             "tui:fonts_built", "tui:first_swap", "tui:backend_closed", "tui:platform_closed"})
        EXPECT_NE(r.err.find(std::string("ms  ") + mark), std::string::npos) << mark << "\n" << r.err;
}

// Without a disc of its own the launcher opens on the build's demo disc. The
// reference is this run's picture (the click only moves the pointer off the buttons).
TEST(LauncherProgram, MainViewMatchesTheReferencePicture)
{
    if (!has_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
    TempTree tree;
    const std::string shot = tree.path("main.png").string();
    const LaunchRun r =
        run_launcher(tree, "KVT_FORCE_USABLE_BOUNDS=1920x1080 'KVT_SCRIPT=click:1,1;wait:4;shot:" + shot + ";quit'", "");
    EXPECT_EQ(r.status, 0) << r.err;
    const Rgb got = load(shot), want = load(TEST_SOURCE_DIR "/reference/main_view.png");
    ASSERT_EQ(got.w, want.w) << r.err;
    ASSERT_EQ(got.h, want.h);
    // Font rendering may move a few edge pixels; the picture must otherwise match.
    size_t off = 0;
    for (size_t i = 0; i < got.px.size(); i += 3) {
        int d = 0;
        for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(got.px[i + c]) - int(want.px[i + c])));
        off += d > 24 ? 1 : 0;
    }
    EXPECT_LT(off, got.px.size() / 3 / 200) << off << " pixels differ";
}

}  // namespace
