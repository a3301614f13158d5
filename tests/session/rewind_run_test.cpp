// Rewind in the running demo, in a window on a private X server, on the OpenGL
// and the software renderers: the player's rewind setting turns it on, F8
// opens the panel over the frozen picture, Left steps back, Return carries on
// from the chosen moment, and SIGTERM from inside the panel's pause ends the
// run through the session's shutdown with the memory card whole.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/present/test_display.h"
#include "tests/session/background_run.h"
#include "tests/session/picture_compare.h"
#include "tests/session/window_close.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Saves on memory card 1 (its directory read as the console's format does); -1 for a damaged card.
int card_saves(const std::string& path)
{
    const std::string out = path + ".json";
    const std::string cmd = "python3 '" SOURCE_DIR "/tests/session/card_reader.py' '" + path + "' >'" + out + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return -1;
    const json card = json::parse(TempTree::read(out), nullptr, false);
    return card.is_discarded() ? -1 : int(card["saves"].size());
}

// Pixels in the picture's bottom quarter in the panel's title colour (FFD24D).
int panel_pixels(const Picture& p)
{
    int n = 0;
    for (int y = p.h * 3 / 4; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            const uint8_t* c = p.at(x, y);
            n += std::abs(c[0] - 0xFF) <= 24 && std::abs(c[1] - 0xD2) <= 24 && std::abs(c[2] - 0x4D) <= 24;
        }
    return n;
}

class RewindPanelRun : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        display_ = std::make_unique<TestDisplay>();
        if (!display_->real_x_server()) GTEST_SKIP() << "no Xvfb";
        port_ = debug_free_port();
        tree_.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                                 "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
                                 "[runtime]\ndebug_port = " + std::to_string(port_) + "\n");
        tree_.mkdir("cards");
        // The program with the runtime's own rewind package, switched on by the player at a four-frame interval,
        // keeping 100 moments.
        program_ = copy_program(tree_).string();
        const std::string manifest = "mods/bundled/psx.feature.rewind/1.0.0/manifest.toml";
        tree_.write("bin/" + manifest,
                    TempTree::read((std::filesystem::path(PROGRAM_PATH).parent_path() / manifest).string()));
        tree_.write("bin/mods/state.toml", "format_version = 2\n[[feature]]\npackage_id = \"psx.feature.rewind\"\n"
                                           "id = \"rewind\"\nenabled = true\n[feature.values]\ninterval = \"4\"\n"
                                           "buffer = \"100\"\n");
    }
    std::string logs() const
    {
        return TempTree::read(tree_.path("stdout.txt").string()) + TempTree::read(tree_.path("stderr.txt").string());
    }
    json ask(const std::string& line) { return request(port_, line); }
    json rewind() { return ask("{\"cmd\":\"rewind_status\"}"); }
    // Whether the host's message line shows anything (the debug server draws it only then).
    bool osd_shown() { return ask("{\"cmd\":\"host_osd_shot\",\"path\":\"osd.png\"}").value("ok", false); }
    // Waits (a bounded number of polls) until the rewind status satisfies the condition.
    template <typename F>
    bool rewind_until(F ok)
    {
        for (int tries = 0; tries < 200; ++tries) {
            if (ok(rewind())) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    Picture shot(const std::string& name)
    {
        const std::filesystem::path path = tree_.path(name);
        EXPECT_EQ(ask("{\"cmd\":\"present_shot\",\"path\":\"" + name + "\"}")["ok"], true);
        for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(100ms);
        return load_picture(path.string());
    }
    // A key held until the condition holds, as the panel reads held keys.
    template <typename F>
    bool hold_key_until(const char* keysym, F ok)
    {
        if (!send_window_key_edge("Brinefall 2", keysym, true)) return false;
        const bool done = rewind_until(ok);
        send_window_key_edge("Brinefall 2", keysym, false);
        return done;
    }
    std::unique_ptr<TestDisplay> display_;
    TempTree tree_;
    int port_ = 0;
    std::string program_;
};

TEST_P(RewindPanelRun, PanelStepsBackResumesAndQuitsFromItsPause)
{
    BackgroundRun run(tree_, std::string("--no-launcher --game game.toml --renderer ") + GetParam() +
                                 " --disc '" DEMO_DISC_DIR "/demo.cue'",
                      "SDL_AUDIODRIVER=dummy PSX_HOLD_PADS=bfdf", program_);
    ASSERT_TRUE(wait_for_frame(port_, run, 120).is_object()) << logs();
    EXPECT_NE(logs().find("lumivane: host enhancements: Rewind\n"), std::string::npos) << logs();
    ASSERT_TRUE(rewind_until([](const json& r) { return r.value("snaps", 0) >= 8; })) << rewind() << logs();
    EXPECT_EQ(rewind()["enabled"], true);
    EXPECT_EQ(rewind()["interval"], 4);
    EXPECT_EQ(rewind()["depth"], 100);
    EXPECT_EQ(card_saves(tree_.path("cards/card1.mcd").string()), 1) << "Cross held: the demo saved its place";

    const Picture before = shot("before.png");
    ASSERT_GT(before.w, 0) << logs();
    // The panel says so on the host's message line, which the start's own messages have left by now.
    for (int tries = 0; tries < 200 && osd_shown(); ++tries) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(osd_shown()) << "no message before the panel opens";
    EXPECT_EQ(ask("{\"cmd\":\"host_key\",\"name\":\"F8\"}")["ok"], true);
    ASSERT_TRUE(rewind_until([](const json& r) { return r["open"] == true; })) << logs();
    EXPECT_TRUE(osd_shown()) << "the panel's message";
    const json opened = rewind();
    const uint64_t frozen = ask("{\"cmd\":\"frame\"}").value("frame", 0ull);
    // The panel has slid in once the picture shows it whole (180 ms).
    std::this_thread::sleep_for(400ms);
    const Picture panel = shot("panel.png");
    EXPECT_GT(panel_pixels(panel), panel_pixels(before) + 300) << "the panel's title and selection frame";
    EXPECT_EQ(ask("{\"cmd\":\"frame\"}").value("frame", 0ull), frozen) << "the game stands still";

    // Left steps back one moment; Return carries on from it.
    const int newest = opened.value("selection", -1);
    ASSERT_GT(newest, 0) << opened;
    ASSERT_TRUE(hold_key_until("Left", [&](const json& r) { return r.value("selection", newest) < newest; }))
        << rewind();
    const json chosen = rewind();
    ASSERT_TRUE(hold_key_until("Return", [](const json& r) { return r["open"] == false; })) << rewind();
    ASSERT_TRUE(rewind_until([&](const json& r) { return r.value("snaps", 0) <= chosen.value("selection", 0) + 2; }))
        << "the later moments are gone" << rewind() << chosen;
    ASSERT_TRUE(wait_for_frame(port_, run, frozen + 5).is_object());

    // From inside the panel's pause, SIGTERM ends the run in order.
    EXPECT_EQ(ask("{\"cmd\":\"host_key\",\"name\":\"F8\"}")["ok"], true);
    ASSERT_TRUE(rewind_until([](const json& r) { return r["open"] == true; })) << logs();
    EXPECT_EQ(run.stop(), 0) << logs();
    const std::string out = TempTree::read(tree_.path("stdout.txt").string());
    EXPECT_NE(out.find("lumivane: quit requested (signal_sigterm)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("lumivane runtime: execution completed"), std::string::npos) << out;
    EXPECT_EQ(card_saves(tree_.path("cards/card1.mcd").string()), 1) << "the card is whole";
}

INSTANTIATE_TEST_SUITE_P(Renderers, RewindPanelRun, ::testing::Values("opengl", "software"));

}  // namespace
