// The product started with --launcher on the demo disc, on a private X server.
// It runs as a copy in the test's folder beside the build's boot ROM and demo
// disc: closing the launcher saves the player's settings beside the program.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/config/temp_tree.h"
#include "tests/session/program_run.h"
#include "tests/present/test_display.h"

namespace {

struct LaunchRun {
    int status;
    std::string out, err;
};

bool has_xvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

// The program's pictures and fonts, as the build puts them beside it.
const std::filesystem::path kAssets = std::filesystem::path(PROGRAM_PATH).parent_path() / "assets";

LaunchRun run_launcher(const TempTree& tree, const std::string& env, const std::string& args,
                       const std::string& screen = "1280x1024", bool assets = false)
{
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::filesystem::path app = tree.path("app");
    std::filesystem::create_directories(app);
    if (!std::filesystem::exists(app / "brinefall_2")) {
        std::filesystem::copy_file(PROGRAM_PATH, app / "brinefall_2");
        std::filesystem::create_directory_symlink(DEMO_DISC_DIR, app / "bios");
    }
    if (assets && !std::filesystem::exists(app / "assets")) std::filesystem::create_directory_symlink(kAssets, app / "assets");
    const TestDisplay display((screen + "x24").c_str());
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_HEADLESS " + env + " " +
                            hang_guarded((app / "brinefall_2").string()) + " --launcher " +
                            args + " --memcard-dir '" + tree.path("cards").string() + "' >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(out), TempTree::read(err)};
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
    if (!has_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    TempTree tree;
    const LaunchRun r = run_launcher(tree, "KVT_SMOKE_FRAMES=3 PSX_LAUNCHER_BOOT_TIMING=1", "--disc '" DEMO_DISC_DIR "/demo.cue'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[launcher] SDL runtime "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("lumivane: launcher result 1"), std::string::npos) << r.err;
    // The host's marks around the platform layer and the launcher window, in order.
    size_t at = 0;
    for (const char* mark : {"host:pre_overlay_worker", "host:before_sdl_init", "host:after_sdl_init",
                             "host:setup_checks_done", "host:before_run_window", "tui:run_window:enter",
                             "host:after_run_window"}) {
        const size_t found = r.err.find(std::string("ms  ") + mark, at);
        EXPECT_NE(found, std::string::npos) << mark << "\n" << r.err;
        if (found != std::string::npos) at = found;
    }
    for (const char* mark : {"tui:run_window:enter", "tui:platform_open:window+gl_ready", "tui:model+binds_ready",
                             "tui:fonts_built", "tui:first_swap", "tui:backend_closed", "tui:platform_closed"})
        EXPECT_NE(r.err.find(std::string("ms  ") + mark), std::string::npos) << mark << "\n" << r.err;
}

// Without a disc of its own the launcher opens on the build's demo disc. The
// reference is this run's picture, with the shipped pictures and fonts, taken
// once START FROM has grown to its full height (the click only moves the
// pointer off the buttons).
TEST(LauncherProgram, MainViewMatchesTheReferencePicture)
{
    if (!has_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    TempTree tree;
    const std::string shot = tree.path("main.png").string();
    const LaunchRun r = run_launcher(
        tree, "KVT_FORCE_USABLE_BOUNDS=1920x1080 'KVT_SCRIPT=click:1,1;wait:40;shot:" + shot + ";quit'", "", "1280x1024",
        true);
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

// The demo's bundled mod package on the Mods page: the player turns its
// feature on and its option to bright red, PLAY commits the selection and
// starts the game, and the next start shows the red background. The clicks are where the window's pictures show
// the Mods button, the feature's and the option's checkboxes and PLAY.
TEST(LauncherProgram, ModsPageCommitsTheDemoModForTheNextStart)
{
    if (!has_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    TempTree tree;
    namespace fs = std::filesystem;
    fs::create_directories(tree.path("app/mods"));
    fs::copy(fs::path(PROGRAM_PATH).parent_path() / "mods/bundled", tree.path("app/mods/bundled"),
             fs::copy_options::recursive);
    // The demo's game description beside the program: patches of the main
    // program land when the game reaches its entry.
    tree.write("app/game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                                "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n");
    const std::string mods = tree.path("mods.png").string();
    const LaunchRun r = run_launcher(
        tree,
        "SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_FRAMES=2 KVT_FORCE_USABLE_BOUNDS=1920x1080 'KVT_SCRIPT=wait:3;"
        "click:1019,47;wait:3;click:64,262;wait:2;click:410,392;wait:3;shot:" + mods + ";click:970,810;wait:10'",
        "--disc '" DEMO_DISC_DIR "/demo.cue'", "1920x1080");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(load(mods).w, 1100) << r.err;
    EXPECT_NE(r.err.find("lumivane: launcher result 0 disc "), std::string::npos) << r.err;
    const std::string state = TempTree::read(tree.path("app/mods/state.toml"));
    EXPECT_NE(state.find("package_id = \"demo-background\"\nid = \"red-background\"\nenabled = true\n"),
              std::string::npos) << state;
    EXPECT_NE(state.find("\"bright\" = \"true\""), std::string::npos) << state;

    const std::string shot = tree.path("next.png").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_NETPLAY PSX_EXIT_AFTER_FRAMES=100 "
                            "PSX_EXIT_SHOT='" + shot + "' '" + tree.path("app/brinefall_2").string() + "' --disc '"
                            DEMO_DISC_DIR "/demo.cue' --headless --no-launcher --memcard-dir '" +
                            tree.path("cards").string() + "' >'" + tree.path("next.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << TempTree::read(tree.path("next.txt"));
    EXPECT_NE(TempTree::read(tree.path("next.txt")).find("lumivane: applied mod plan "), std::string::npos);
    // The lower left corner, below the scene's bars: the demo's own background
    // is 0x102131 there; bright red replaces it.
    const Rgb next = load(shot);
    ASSERT_EQ(next.w, 320);
    const size_t corner = (size_t(next.h - 2) * next.w + 2) * 3;
    EXPECT_EQ(std::vector<uint8_t>(next.px.begin() + corner, next.px.begin() + corner + 3),
              (std::vector<uint8_t>{0xFF, 0x00, 0x00}));
}

// Share of pixels that differ between two pictures of one size (1 when the sizes differ).
double picture_difference(const Rgb& a, const Rgb& b)
{
    if (a.w != b.w || a.h != b.h || a.px.empty()) return 1;
    size_t diff = 0;
    for (size_t i = 0; i < a.px.size(); i += 3) diff += std::memcmp(&a.px[i], &b.px[i], 3) != 0;
    return double(diff) / (double(a.w) * a.h);
}

// The views and tabs a player opens, each switched to by one click (the
// positions are those of this window's pictures) and photographed.
const char* const kEveryTabScript =
    "wait:20;shot:main.png;view:settings;wait:8;shot:general.png;click:179,112;wait:8;shot:display.png;"
    "click:164,196;wait:6;shot:pgxp.png;click:278,196;wait:6;shot:presentation.png;click:284,112;wait:6;"
    "shot:hotkeys.png;view:controller;wait:8;shot:controller.png;"
    "view:mods;wait:8;shot:mods.png;view:credits;wait:6;shot:credits.png;quit";

// Every view and tab a player opens draws its texts with the shipped fonts: no
// character falls back to the missing-glyph mark, and one click switches each
// tab (each picture differs from the one before). A title with a letter no
// font carries shows that the check sees the mark.
TEST(LauncherProgram, ShippedFontsDrawEveryCharacterOfTheViews)
{
    if (!has_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(std::filesystem::exists(kAssets / "fonts/LatoLatin-Regular.ttf")) << "scripts/setup installs fonts-lato";
    TempTree with;
    const std::string env = std::string("KVT_GLYPH_CHECK=1 KVT_FORCE_USABLE_BOUNDS=1920x1080 'KVT_SCRIPT=") +
                            kEveryTabScript + "'";
    const LaunchRun r = run_launcher(with, env, "--disc '" DEMO_DISC_DIR "/demo.cue'", "1920x1080", true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("[tui] missing glyph drawn"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("flags: bundled sheet"), std::string::npos) << r.out;
    const char* const shots[] = {"main.png",    "general.png",    "display.png", "pgxp.png",    "presentation.png",
                                 "hotkeys.png", "controller.png", "mods.png",    "credits.png"};
    Rgb before;
    for (const char* shot : shots) {
        const Rgb now = load(with.path(shot).string());
        EXPECT_EQ(now.w, 1100) << shot;
        if (!before.px.empty()) {
            EXPECT_GT(picture_difference(before, now), 0.015) << shot << " shows the view before it";
        }
        before = now;
    }

    TempTree greek;
    greek.write("app/game.toml", "[game]\nname = \"Demo \u0394\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                                 "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n");
    const LaunchRun delta =
        run_launcher(greek, "KVT_GLYPH_CHECK=1 KVT_FORCE_USABLE_BOUNDS=1920x1080 'KVT_SCRIPT=wait:20;quit'",
                     "--disc '" DEMO_DISC_DIR "/demo.cue'", "1920x1080", true);
    EXPECT_NE(delta.err.find("[tui] missing glyph drawn (view 0)"), std::string::npos) << delta.err;
}

}  // namespace
