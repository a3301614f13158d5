// A mod's bezel artwork around the OpenGL picture, and window shots: a burst
// writes the consecutive frames it names, and with the generated-frames-only
// switch a single shot waits for a generated frame (none come without frame
// generation).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/png_write.h"
#include "tests/present/test_display.h"
#include "tests/session/background_run.h"
#include "tests/session/picture_compare.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of the program with the built boot ROM beside it, so that the mods
// folder beside it is the test's own.
std::string install(const TempTree& tree)
{
    tree.mkdir("app");
    fs::copy_file(PROGRAM_PATH, tree.path("app/brinefall_2"));
    fs::create_directory_symlink(DEMO_DISC_DIR, tree.path("app/bios"));
    return tree.path("app/brinefall_2").string();
}

std::string game_toml(int port)
{
    return "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
           "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
           "[runtime]\ndebug_port = " +
           std::to_string(port) + "\n";
}

class ShotRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        display_ = std::make_unique<TestDisplay>();
        if (!display_->real_x_server()) GTEST_SKIP() << "no Xvfb";
        port_ = debug_free_port();
        tree_.write("game.toml", game_toml(port_));
        tree_.mkdir("cards");
    }
    void start(const std::string& program, const std::string& env)
    {
        run_ = std::make_unique<BackgroundRun>(
            tree_, "--no-launcher --game game.toml --renderer opengl --disc '" DEMO_DISC_DIR "/demo.cue'",
            "SDL_AUDIODRIVER=dummy " + env, program);
        ASSERT_TRUE(wait_for_frame(port_, *run_, 60).is_object()) << logs();
    }
    std::string logs() const
    {
        return TempTree::read(tree_.path("stdout.txt").string()) + TempTree::read(tree_.path("stderr.txt").string());
    }
    nlohmann::json ask(const std::string& line) { return request(port_, line); }
    uint64_t shot_seq() { return ask("{\"cmd\":\"present_shot_seq\"}").value("seq", 0ull); }
    // Stages a shot; true once the present path has handled it.
    bool shoot(const std::string& path, uint64_t frames_to_wait)
    {
        const nlohmann::json staged = ask("{\"cmd\":\"present_shot\",\"path\":\"" + path + "\"}");
        EXPECT_EQ(staged.value("staged", false), true) << staged.dump();
        const uint64_t seq = staged.value("seq", 0ull);
        const uint64_t until = ask("{\"cmd\":\"frame\"}").value("frame", 0ull) + frames_to_wait;
        while (run_->running() && shot_seq() == seq) {
            if (ask("{\"cmd\":\"frame\"}").value("frame", 0ull) > until) return false;
            std::this_thread::sleep_for(50ms);
        }
        return shot_seq() > seq;
    }

    std::unique_ptr<TestDisplay> display_;
    TempTree tree_;
    int port_ = 0;
    std::unique_ptr<BackgroundRun> run_;
};

}  // namespace

TEST_F(ShotRun, ABezelModFramesThePictureAndABurstWritesEachFrame)
{
    const std::string exe = install(tree_);
    // A package whose feature turns on the built-in bezel plugin with its own image.
    tree_.write("app/mods/installed/frame/1.0.0/manifest.toml",
                "format_version = 11\nid = \"frame\"\nversion = \"1.0.0\"\nname = \"Frame\"\n[[target]]\n"
                "game_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
                "[[resource]]\nfeature = \"f\"\nid = \"artwork\"\nlabel = \"Artwork\"\ndefault = \"bezel.png\"\n"
                "[[plugin]]\nfeature = \"f\"\nid = \"psx.bezel\"\n");
    const std::vector<uint8_t> magenta = [] {
        std::vector<uint8_t> px(64 * 48 * 3);
        for (size_t i = 0; i < px.size(); i += 3) px[i] = 255, px[i + 1] = 0, px[i + 2] = 255;
        return px;
    }();
    ASSERT_TRUE(png_save_rgb(tree_.path("app/mods/installed/frame/1.0.0/bezel.png").c_str(), magenta.data(), 64, 48));

    start(exe, "PSX_PRESENT_SHOT_BURST=3");
    const std::string log = logs();
    EXPECT_NE(log.find("lumivane: mod selected bezel artwork "), std::string::npos) << log;
    EXPECT_NE(log.find("lumivane: bezel artwork 64x48 from "), std::string::npos) << log;
    // A window wider than the picture: 180 columns of bezel on each side of a 640 x 480 picture.
    ASSERT_EQ(ask("{\"cmd\":\"window_size\",\"w\":1000,\"h\":480}").value("ok", false), true);
    wait_for_frame(port_, *run_, ask("{\"cmd\":\"frame\"}").value("frame", 0ull) + 10);

    ASSERT_TRUE(shoot("burst", 600)) << logs();
    EXPECT_FALSE(fs::exists(tree_.path("burst")));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "burst_0" + std::to_string(i) + "_r_f0.png";
        const Picture p = load_picture(tree_.path(name).string());
        ASSERT_EQ(p.w, 1000) << name;
        ASSERT_EQ(p.h, 480);
        for (int x : {10, 170, 830, 990}) {
            const uint8_t* c = p.at(x, 240);
            EXPECT_TRUE(c[0] == 255 && c[1] == 0 && c[2] == 255) << x << ": " << int(c[0]) << "," << int(c[1]) << ","
                                                               << int(c[2]);
        }
        // The picture itself: the demo's background, no bezel under it.
        const uint8_t* c = p.at(500, 470);
        EXPECT_FALSE(c[0] == 255 && c[1] == 0 && c[2] == 255);
    }
    EXPECT_FALSE(fs::exists(tree_.path("burst_03_r_f0.png")));
    EXPECT_EQ(ask("{\"cmd\":\"present_shot_seq\"}").value("wrote", 0), 1);
}

TEST_F(ShotRun, WithTheGeneratedOnlySwitchAShotWaitsForAGeneratedFrame)
{
    start("", "PSX_PRESENT_SHOT_GENERATED=1");
    // No frame generation here: sixty frames pass and the shot stays staged.
    EXPECT_FALSE(shoot("real.png", 60));
    EXPECT_FALSE(fs::exists(tree_.path("real.png")));
}
