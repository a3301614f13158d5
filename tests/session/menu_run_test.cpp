// The in-game menus in the running demo, in a window on a private X server,
// driven by synthetic key and gamepad events through the debug server: a menu
// opens from its hotkey, freezes the game, navigates and closes; pictures of
// the window show its items where the layout puts them; the save-state menu
// saves a slot, shows the saved frame in the slot's card and loads it back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/shell/theme.h"
#include "platform/font8x8.h"
#include "runtime/savestate/state_thumbnail.h"
#include "tests/present/test_display.h"
#include "tests/session/background_run.h"
#include "tests/session/picture_compare.h"
#include "ui/runtime/menu_theme.h"
#include "ui/runtime/soft_draw.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string game_toml(int port)
{
    return "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
           "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
           "[runtime]\ndebug_port = " +
           std::to_string(port) + "\n";
}

struct Rgb {
    int r, g, b;
};
Rgb rgb_of(uint32_t c) { return {int(c >> 16 & 0xFF), int(c >> 8 & 0xFF), int(c & 0xFF)}; }
bool near(const uint8_t* p, Rgb c, int tolerance = 24)
{
    return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.b) <= tolerance;
}

class MenuRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        display_ = std::make_unique<TestDisplay>();
        if (!display_->real_x_server()) GTEST_SKIP() << "no Xvfb";
        port_ = debug_free_port();
        tree_.write("game.toml", game_toml(port_));
        tree_.mkdir("cards");
    }
    // Starts the run; false when it never reached frame 90 (a time limit can end it first on a busy machine).
    bool try_start(const std::string& renderer, const std::string& env = "")
    {
        run_ = std::make_unique<BackgroundRun>(tree_,
                                               "--no-launcher --game game.toml --renderer " + renderer +
                                                   " --disc '" DEMO_DISC_DIR "/demo.cue'",
                                               "SDL_AUDIODRIVER=dummy " + env);
        return wait_for_frame(port_, *run_, 90).is_object();
    }
    void start(const std::string& renderer, const std::string& env = "")
    {
        ASSERT_TRUE(try_start(renderer, env)) << logs();
    }
    std::string logs() const
    {
        return TempTree::read(tree_.path("stdout.txt").string()) + TempTree::read(tree_.path("stderr.txt").string());
    }
    json ask(const std::string& line) { return request(port_, line); }
    uint64_t frame() { return ask("{\"cmd\":\"frame\"}").value("frame", 0ull); }
    void key(const char* name, int mod = 0)
    {
        ASSERT_EQ(ask(std::string("{\"cmd\":\"host_key\",\"name\":\"") + name + "\",\"mod\":" + std::to_string(mod) +
                      "}")["ok"],
                  true)
            << name;
        std::this_thread::sleep_for(150ms);
    }
    void button(const char* name)
    {
        ASSERT_EQ(ask(std::string("{\"cmd\":\"host_button\",\"name\":\"") + name + "\"}")["ok"], true) << name;
        std::this_thread::sleep_for(150ms);
    }
    // The game stands still: the frame counter does not move over half a second
    // (the key that opens the menu is taken at the next frame, which may take a while on a busy machine).
    bool frozen()
    {
        for (int tries = 0; tries < 10; ++tries) {
            const uint64_t a = frame();
            std::this_thread::sleep_for(500ms);
            if (a > 0 && frame() == a) return true;
        }
        return false;
    }
    bool advancing()
    {
        const uint64_t a = frame();
        for (int tries = 0; tries < 50; ++tries) {
            std::this_thread::sleep_for(100ms);
            if (frame() > a + 3) return true;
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
    // Samples the audio device played from byte `from` of SDL's disk-driver output; their count and how many are not 0.
    std::pair<size_t, size_t> audio_since(size_t from)
    {
        const std::string raw = TempTree::read(tree_.path("audio.raw").string());
        size_t count = 0, loud = 0;
        for (size_t i = from & ~size_t(1); i + 1 < raw.size(); i += 2, ++count)
            loud += (raw[i] | raw[i + 1]) != 0 ? 1 : 0;
        return {count, loud};
    }
    size_t audio_bytes() { return TempTree::read(tree_.path("audio.raw").string()).size(); }
    // The device has played some of the demo's tune (the disk driver writes in real time, so wait for it).
    bool audible()
    {
        for (int tries = 0; tries < 100; ++tries) {
            if (audio_since(0).second > 0) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::unique_ptr<TestDisplay> display_;
    TempTree tree_;
    int port_ = 0;
    std::unique_ptr<BackgroundRun> run_;
};

// Every pixel of a 5x7-font text drawn by the software menu at (x, y) in the
// 640x480 menu image shows in the window picture in the given colour.
bool soft_text_shows(const Picture& p, const char* text, int x, int y, int scale, Rgb colour)
{
    std::vector<uint32_t> mask(640 * 480, 0);
    tolvik_ui::draw_text(tolvik_ui::Surface{mask.data(), 640, 480, 2560}, x, y, scale, 0xFFFFFF, text, 640);
    int checked = 0;
    for (int yy = 0; yy < 480; ++yy)
        for (int xx = 0; xx < 640; ++xx) {
            if (!mask[size_t(yy) * 640 + size_t(xx)]) continue;
            const int px = int((xx + 0.5) * p.w / 640), py = int((yy + 0.5) * p.h / 480);
            if (!near(p.at(px, py), colour)) return false;
            ++checked;
        }
    return checked > 0;
}

// The same for the save-state panel's 8x8 font.
bool panel_text_shows(const Picture& p, const char* text, int x, int y, int scale, Rgb colour);

}  // namespace

TEST_F(MenuRun, SoftwareGameMenuAndSaveStateMenu)
{
    start("software", "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=audio.raw");
    const tolvik_ui::MenuColours th = tolvik_ui::menu_colours(launcher_theme_by_name("psx"));
    const Rgb focus = rgb_of(tolvik_ui::rgb24(th.focus)), text = rgb_of(tolvik_ui::rgb24(th.text)),
              dim = rgb_of(tolvik_ui::rgb24(th.text_dim)), bar = rgb_of(tolvik_ui::rgb24(th.highlight));

    // The GPU timeline lists the frames' presents.
    const json timeline = ask("{\"cmd\":\"gpu_timeline\"}");
    bool listed = false;
    for (const json& e : timeline["events"])
        if (e[3] == "present") listed = true;
    EXPECT_TRUE(listed) << timeline.dump().substr(0, 2000);

    // F1 opens the game menu; the game stands still while it is open.
    EXPECT_TRUE(audible()) << "the demo plays sound";
    key("F1");
    EXPECT_TRUE(frozen()) << logs();
    // ...and is silent: whatever the device plays while the menu is open is zeros.
    const size_t paused_at = audio_bytes();
    std::this_thread::sleep_for(500ms);
    const auto [played, loud] = audio_since(paused_at);
    EXPECT_GT(played, 0u) << "the device keeps playing";
    EXPECT_EQ(loud, 0u) << played << " samples";
    EXPECT_EQ(ask("{\"cmd\":\"menu_host\"}")["attached"], 0) << "no provider on the software renderer";
    Picture p = shot("menu.png");
    ASSERT_GT(p.w, 0) << logs();
    // 640x480 menu: unit 2, panel at x 76; title, then the section list "Disc", "Game".
    EXPECT_TRUE(soft_text_shows(p, "GAME MENU", 92, 28, 2, focus));
    EXPECT_TRUE(soft_text_shows(p, "DISC", 92, 76, 2, text)) << "selected section";
    EXPECT_TRUE(soft_text_shows(p, "GAME", 92, 106, 2, dim));

    // Down selects "Game"; Return enters it; Return on "Resume" closes the menu.
    key("Down");
    p = shot("menu_down.png");
    EXPECT_TRUE(soft_text_shows(p, "GAME", 92, 106, 2, text));
    EXPECT_TRUE(near(p.at(int(90.5 * p.w / 640), int(104.5 * p.h / 480)), bar)) << "the bar moved to the second row";
    key("Return");
    p = shot("menu_game.png");
    EXPECT_TRUE(soft_text_shows(p, "RESUME", 92, 76, 2, text));
    key("Return");
    EXPECT_TRUE(advancing()) << logs();

    // The save-state menu: F7 opens it on slot 1, S saves there and closes it.
    key("F7");
    EXPECT_TRUE(frozen());
    p = shot("states.png");
    EXPECT_TRUE(panel_text_shows(p, "SAVE STATES", 24, 14, 2, {0xFF, 0xD2, 0x4D}));
    EXPECT_TRUE(panel_text_shows(p, "NEW", 197, 104, 1, {0x70, 0x78, 0x87})) << "slot 1 is empty";
    key("S");
    EXPECT_TRUE(advancing());
    std::filesystem::path thumb;
    for (int i = 0; i < 100 && thumb.empty(); ++i) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(tree_.path("cards")))
            if (e.path().filename().string().find("_slot00.thumb") != std::string::npos) thumb = e.path();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(thumb.empty()) << logs();

    // Opened again, slot 1's card shows the saved frame's thumbnail.
    key("F7");
    p = shot("states_saved.png");
    const std::string file = TempTree::read(thumb.string());
    ASSERT_EQ(file.size(), state_thumbnail::FILE_BYTES);
    std::vector<uint32_t> pixels(state_thumbnail::PIXELS);
    ASSERT_TRUE(state_thumbnail_decode(reinterpret_cast<const uint8_t*>(file.data()), pixels.data()));
    int matching = 0, samples = 0;
    for (int by = 4; by < 102; by += 7)
        for (int bx = 4; bx < 136; bx += 9) {
            const uint32_t want = pixels[size_t(by * 96 / 102) * 128 + size_t(bx * 128 / 136)];
            const int x = int((146 + bx + 0.5) * p.w / 640), y = int((61 + by + 0.5) * p.h / 480);
            matching += near(p.at(x, y), rgb_of(want), 40) ? 1 : 0;
            ++samples;
        }
    EXPECT_GT(matching, samples * 9 / 10) << matching << " of " << samples;
    EXPECT_FALSE(panel_text_shows(p, "NEW", 197, 104, 1, {0x70, 0x78, 0x87}));

    // L loads it back.
    key("L");
    for (int i = 0; i < 100 && logs().find("savestate: LOADED slot 0") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(logs().find("savestate: LOADED slot 0"), std::string::npos) << logs();
    EXPECT_TRUE(advancing());
    EXPECT_EQ(run_->stop(), 0) << logs();
}

// The game's frame rate (the window title and the "[FPS]" line) counts only
// the time the game ran: the first reading after the menu was open for seconds
// is the game's rate again, not the frames of the last second spread over the pause.
TEST_F(MenuRun, LeavingTheMenuRestartsTheFrameRateReadout)
{
    start("software", "PSX_FPS_TELEMETRY=1");
    const auto readings = [this](size_t from) {
        std::vector<double> fps;
        const std::string err = TempTree::read(tree_.path("stderr.txt").string());
        for (size_t at = err.find("[FPS] game: ", from); at != std::string::npos;
             at = err.find("[FPS] game: ", at + 1))
            fps.push_back(std::atof(err.c_str() + at + 12));
        return fps;
    };
    for (int i = 0; i < 300 && readings(0).size() < 2; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GE(readings(0).size(), 2u) << logs();
    key("F1");
    ASSERT_TRUE(frozen()) << logs();
    // A long pause keeps the fault far from what a busy machine does to the rate.
    std::this_thread::sleep_for(8s);
    const double running = readings(0).back();
    const size_t mark = TempTree::read(tree_.path("stderr.txt").string()).size();
    key("F1");
    for (int i = 0; i < 300 && readings(mark).empty(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(readings(mark).empty()) << logs();
    // Spread over the pause the reading would be below a ninth of the rate.
    EXPECT_GT(readings(mark).front(), running / 4) << logs();
    EXPECT_EQ(run_->stop(), 0) << logs();
}

// Drawn by the render thread: the menus reach the window through the present it replays.
TEST_F(MenuRun, ImGuiMenuOnTheOpenGLWindow)
{
    start("opengl", "PSX_RENDER_THREAD=1");
    ASSERT_NE(logs().find("lumivane: in-game menu ready (tolvik-ui)\n"), std::string::npos) << logs();
    key("F10");
    EXPECT_TRUE(frozen()) << logs();
    json host = ask("{\"cmd\":\"menu_host\"}");
    EXPECT_EQ(host["open"], 1) << host.dump();
    EXPECT_EQ(host["paused"], 1);
    EXPECT_EQ(host["pause_depth"], 1);
    Picture p = shot("imgui.png");
    ASSERT_GT(p.w, 0) << logs();
    const tolvik_ui::MenuColours th = tolvik_ui::menu_colours(launcher_theme_by_name("psx"));
    // The window is centred with a 24-pixel margin; the title sits inside its padding in the focus colour.
    const double k = std::max(0.1, std::min(std::min(p.w / 640.0, p.h / 480.0),
                                            std::max(std::min(p.w / 1280.0, p.h / 720.0), 1.0)));
    const int inner = int(48 * k);
    int title = 0;
    for (int y = inner; y < inner + int(20 * k); ++y)
        for (int x = inner; x < inner + int(120 * k); ++x)
            title += near(p.at(x, y), rgb_of(tolvik_ui::rgb24(th.focus)), 40) ? 1 : 0;
    EXPECT_GT(title, 20) << "the title \"Game menu\"";
    EXPECT_TRUE(near(p.at(int(30 * k), p.h / 2), rgb_of(tolvik_ui::rgb24(th.window_bg)), 12)) << "the window's fill";

    // Pad and keys navigate: D-pad down and Cross enter "Audio"; Circle and Escape go back and close.
    button("dpdown");
    button("a");
    key("Escape");
    key("Escape");
    host = ask("{\"cmd\":\"menu_host\"}");
    EXPECT_EQ(host["open"], 0) << host.dump();
    EXPECT_EQ(host["pause_depth"], 0);
    EXPECT_TRUE(advancing()) << logs();

    // The save-state menu's image is carried with the present to the render thread.
    key("F7");
    EXPECT_TRUE(frozen());
    p = shot("states_threaded.png");
    EXPECT_TRUE(panel_text_shows(p, "SAVE STATES", 24, 14, 2, {0xFF, 0xD2, 0x4D}));
    key("Escape");
    EXPECT_EQ(run_->stop(), 0) << logs();
}

// The run's time limit holds while a menu keeps the game standing still: the
// fallback game menu on software, the menu provider's pause on OpenGL. No
// frame runs from the menu's opening to the end, so the menu's own loop ended it.
TEST_F(MenuRun, TheTimeLimitEndsTheRunWhileTheMenuIsOpen)
{
    // Frame number and menu state as the running program answers them; 0 and false once it is gone.
    const auto frame_now = [this] {
        const json r = ask("{\"cmd\":\"frame\"}");
        return r.is_object() ? r.value("frame", 0ull) : 0ull;
    };
    const auto menu_open = [this](const std::string& renderer) {
        const json r = ask(renderer == "opengl" ? "{\"cmd\":\"menu_host\"}" : "{\"cmd\":\"runtime_menu\",\"op\":\"status\"}");
        return r.is_object() && (renderer == "opengl" ? r.value("open", 0) == 1 : r.value("open", false));
    };
    for (const std::string renderer : {"software", "opengl"}) {
        SCOPED_TRACE(renderer);
        // The limit runs from the first frame: a machine too busy to open the menu within it tries a longer one.
        uint64_t held = 0;
        for (const int limit_s : {10, 30, 90}) {
            for (const char* file : {"psx_cps_exit_trace.json", "psx_last_run_report.json"})
                std::filesystem::remove(tree_.path(file));
            if (!try_start(renderer, "PSX_EXIT_AFTER_MS=" + std::to_string(limit_s * 1000))) {
                run_->stop();
                continue;
            }
            const json pressed = ask("{\"cmd\":\"host_key\",\"name\":\"F1\",\"mod\":0}");
            for (int tries = 0; tries < 20 && pressed.is_object() && !held; ++tries) {
                const uint64_t a = frame_now();
                std::this_thread::sleep_for(500ms);
                if (a > 0 && frame_now() == a && menu_open(renderer)) held = a;
            }
            if (held) break;
            run_->stop();
        }
        ASSERT_NE(held, 0u) << "the menu never stood open before the limit: " << logs();

        // Until the run ends the menu stays open and the frame does not move.
        uint64_t moved_to = 0;
        int status = -2;
        for (int tries = 0; tries < 1000 && status == -2; ++tries) {
            const uint64_t f = frame_now();
            if (f != 0 && f != held) moved_to = f;
            status = run_->wait_within(std::chrono::seconds(0));
            if (status == -2) std::this_thread::sleep_for(100ms);
        }
        ASSERT_NE(status, -2) << "the limit did not end the run: " << logs();
        EXPECT_EQ(moved_to, 0u) << "frames ran after the menu opened at " << held;
        EXPECT_EQ(status, 0) << logs();
        EXPECT_NE(logs().find("lumivane: PSX_EXIT_AFTER_MS reached, exiting\n"), std::string::npos) << logs();
        EXPECT_TRUE(std::filesystem::exists(tree_.path("psx_cps_exit_trace.json"))) << logs();
        const json report = json::parse(TempTree::read(tree_.path("psx_last_run_report.json")), nullptr, false);
        ASSERT_TRUE(report.is_object()) << logs();
        EXPECT_EQ(report.value("exit_origin", ""), "exit_after_ms");
    }
}

namespace {

bool panel_text_shows(const Picture& p, const char* text, int x, int y, int scale, Rgb colour)
{
    int checked = 0;
    for (int i = 0; text[i]; ++i) {
        const uint8_t* g = font8x8_glyph(static_cast<unsigned char>(text[i]));
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
                if (!(g[r] & (1 << c))) continue;
                const double mx = x + (i * 8 + c) * scale + scale / 2.0, my = y + r * scale + scale / 2.0;
                if (!near(p.at(int(mx * p.w / 640), int(my * p.h / 480)), colour)) return false;
                ++checked;
            }
    }
    return checked > 0;
}

}  // namespace
