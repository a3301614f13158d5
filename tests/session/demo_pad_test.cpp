// The demo driven through pad 1 by held buttons: the square moves on screen
// and Cross saves its place to memory card 1, read back by an independent
// reader of the card format.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/config/temp_tree.h"
#include "tests/present/test_display.h"
#include "tests/session/background_run.h"
#include "tests/session/demo_shot.h"
#include "tests/session/window_close.h"

namespace {

int shell(const std::string& cmd)
{
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

nlohmann::json read_card(const std::string& path, int* status)
{
    const std::string out = path + ".json";
    *status = shell("python3 '" SOURCE_DIR "/tests/session/card_reader.py' '" + path + "' >'" + out + "' 2>&1");
    return nlohmann::json::parse(TempTree::read(out), nullptr, false);
}

// The little-endian word at a byte offset of a hex dump.
uint32_t word_at(const std::string& hex, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint32_t(std::stoul(hex.substr((at + size_t(i)) * 2, 2), nullptr, 16));
    return v;
}

}  // namespace

TEST(DemoPad, HeldCrossAndRightMoveTheSquareAndSaveToCardOne)
{
    TempTree tree;
    const std::string cards = tree.path("cards").string();
    const std::string cmd = "cd '" + tree.root().string() +
                            "' && env -u PSX_EXIT_AFTER_MS PSX_HOLD_PADS=bfdf PSX_EXIT_AFTER_FRAMES=75 "
                            "PSX_EXIT_SHOT=last.png '" + own_program(tree) +
                            "' --headless --no-launcher --memcard-dir '" +
                            cards + "' >out.txt 2>err.txt";
    ASSERT_EQ(shell(cmd), 0) << TempTree::read(tree.path("out.txt")) << TempTree::read(tree.path("err.txt"));
    EXPECT_NE(TempTree::read(tree.path("out.txt")).find("lumivane: PSX_HOLD_PADS 1 port(s)\n"), std::string::npos);

    // Right held since the first frame: the square sits at its full 100-pixel move.
    const DemoShot shot = compare_demo_shot(tree.path("last.png").string(), tree.path("ref.rgb").string(), 100, 0);
    ASSERT_TRUE(shot.loaded);
    EXPECT_EQ(shot.differing, 0u) << "frame " << shot.frame;

    // The save: one block in directory entry 1, written when Cross went down on the first poll.
    int status = -1;
    const nlohmann::json card1 = read_card(cards + "/card1.mcd", &status);
    ASSERT_EQ(status, 0) << card1.dump();
    ASSERT_EQ(card1["saves"].size(), 1u) << card1.dump();
    const nlohmann::json& save = card1["saves"][0];
    EXPECT_EQ(save["name"], "BASLUS-00000PADDEMO");
    EXPECT_EQ(save["blocks"], nlohmann::json::array({1}));
    EXPECT_EQ(save["title"], "BRINEFALL PAD DEMO");
    const std::string data = save["data"];
    EXPECT_EQ(data.substr(0, 16), "4252494e45504144");  // "BRINEPAD"
    EXPECT_EQ(word_at(data, 12), 0xBFDFu);               // buttons at the save
    EXPECT_EQ(word_at(data, 16), 2u);                    // the first step to the right
    EXPECT_EQ(card1["free"], 14);
    const nlohmann::json card2 = read_card(cards + "/card2.mcd", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(card2["saves"].size(), 0u);

    // The reader catches a damaged directory frame.
    std::string bytes = TempTree::read(cards + "/card1.mcd");
    bytes[128 + 20] ^= 0x01;
    tree.write("damaged.mcd", bytes);
    read_card(tree.path("damaged.mcd").string(), &status);
    EXPECT_EQ(status, 1);
}

TEST(DemoPad, AnUnsupportedSerialPortModelEndsTheStartWithItsMessage)
{
    TempTree tree;
    const std::string cmd = "cd '" + tree.root().string() +
                            "' && env PSX_INPUT_ROUTE_CARD_MODEL=mirewick-9 PSX_EXIT_AFTER_FRAMES=5 '" +
                            own_program(tree) + "' --headless --no-launcher --memcard-dir '" +
                            tree.path("cards").string() + "' >out.txt 2>err.txt";
    EXPECT_EQ(shell(cmd), 1);
    EXPECT_NE(TempTree::read(tree.path("err.txt")).find("Unsupported input route card model: mirewick-9\n"),
              std::string::npos);
    EXPECT_EQ(TempTree::read(tree.path("out.txt")).find("executing from PC"), std::string::npos);
}

// Start bisect and start consumer turned on in a window: each live sample of
// pad 1 prints one numbered bisect line, and the consumer marks the frames on
// which Return (the keyboard's Start) went down and up; the bisect line of the
// press frame has Start held at the keyboard, in the captured pad and at the
// serial port.
TEST(DemoPad, StartTracesFollowAHeldStartThroughTheLiveSample)
{
    TestDisplay display;
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    BackgroundRun run(tree, "--no-launcher --renderer software --disc '" DEMO_DISC_DIR "/demo.cue'",
                      "SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_MS=60000 PSX_START_BISECT=1 PSX_START_CONSUMER=1");
    auto err = [&] { return TempTree::read(tree.path("stderr.txt")); };
    auto has = [&](const std::string& text) { return err().find(text) != std::string::npos; };
    auto wait_for = [&](const std::string& text) {
        for (int i = 0; i < 200 && !has(text); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return has(text);
    };
    ASSERT_TRUE(wait_for("lumivane: start-bisect n=3 mode=offline path=offline ")) << err();
    EXPECT_NE(err().find("lumivane: start-bisect n=1 mode=offline path=offline wall_ms="), std::string::npos) << err();
    EXPECT_NE(err().find(" sim=1 sdl=0 cap=0 deb=0 sio=0 latch=1 tip_hold=0 resim=0\n"), std::string::npos) << err();
    EXPECT_NE(err().find("lumivane: start-consumer n=1 mode=offline sim=1 slot=0 start=0 edge=- buttons=ffff "),
              std::string::npos)
        << err();

    // A press that lands before the window reads its keys is lost: press until the consumer sees it.
    bool pressed = false;
    for (int attempt = 0; attempt < 10 && !pressed; ++attempt) {
        ASSERT_TRUE(send_window_key_edge("Brinefall 2", "Return", true));
        pressed = wait_for(" slot=0 start=1 edge=\u2193 buttons=fff7 ");
    }
    ASSERT_TRUE(pressed) << err();
    ASSERT_TRUE(send_window_key_edge("Brinefall 2", "Return", false));
    ASSERT_TRUE(wait_for(" slot=0 start=0 edge=\u2191 buttons=ffff ")) << err();

    const std::string text = err();
    const size_t down = text.find(" edge=\u2193");
    const size_t sim_at = text.rfind(" sim=", down);
    const std::string sim = text.substr(sim_at, text.find(' ', sim_at + 1) - sim_at);
    EXPECT_NE(text.find(sim + " sdl=1 cap=1 deb=1 sio=1 latch=1 tip_hold=0 resim=0\n"), std::string::npos)
        << sim << "\n" << text;
    for (const char* once : {"lumivane: start-bisect ON (PSX_START_BISECT=1 \u2014 every SDL/cap/stage/sio Start "
                             "sample; hold Start 1s offline + online; compare streams)\n",
                             "lumivane: start-consumer ON (PSX_START_CONSUMER=1 \u2014 per-sim Start bit at SIO "
                             "apply; hold Start offline + online; compare game-visible timelines)\n"}) {
        const size_t at = text.find(once);
        EXPECT_NE(at, std::string::npos) << once << text;
        EXPECT_EQ(text.find(once, at + 1), std::string::npos) << "announced once: " << once;
    }
}

// In a window the pads are read once more just before each present. A port 1
// that a debug client's word drives keeps that word through it; a port 1 the
// player's devices drive is read again with what is laid over them (the
// client's host layer, the held pads). Either way the game and every report
// see the same word on every frame, never the player's idle pad.
TEST(DemoPad, PortOneKeepsWhatDrivesItThroughTheWindowsLateRead)
{
    TestDisplay display;
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    const struct {
        const char* env;
        const char* input;  // a set_input request's members, or none
        const char* pad;
        bool late;  // the player's devices drive port 1, so they are read again after the pacing
        const char* layer = "";  // a host layer laid over the client's word after it, or none
    } cases[] = {
        {"", R"("buttons":"FFBF")", "0xFFBF", false},
        {"", R"("buttons":"0000")", "0x0000", false},  // every button held is still the client's word
        {"", R"("layer":"host","buttons":"FFEF")", "0xFFEF", true},
        {"PSX_HOLD_PADS=bfdf", "", "0xBFDF", true},
        // The host layer's buttons join the word's: both are held.
        {"", R"("buttons":"FFBF")", "0xFFAF", false, R"("layer":"host","buttons":"FFEF")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env) + " " + c.input + " " + c.layer);
        TempTree tree;
        const int port = debug_free_port();
        tree.write("game.toml", TempTree::read(SOURCE_DIR "/demo/game.toml") + "\n[runtime]\ndebug_port = " +
                                    std::to_string(port) + "\n");
        BackgroundRun run(tree,
                          "--no-launcher --game game.toml --renderer software --disc '" DEMO_DISC_DIR "/demo.cue'",
                          std::string("-u PSX_HEADLESS SDL_AUDIODRIVER=dummy PSX_LOW_LATENCY_INPUT=1 "
                                      "PSX_EXIT_AFTER_MS=120000 ") + c.env);
        ASSERT_TRUE(wait_for_frame(port, run, 10).is_object()) << TempTree::read(tree.path("stderr.txt"));
        for (const char* input : {c.input, c.layer}) {
            if (*input) {
                ASSERT_EQ(request(port, std::string(R"({"cmd":"set_input",)") + input + "}")["ok"], true);
            }
        }
        std::set<std::string> seen;
        for (int tries = 0; tries < 100 && seen.count(c.pad) == 0; ++tries)
            seen.insert(request(port, R"({"cmd":"pad_status"})").value("pad", ""));
        ASSERT_EQ(seen.count(c.pad), 1u);
        // Read over some frames: never anything else.
        seen.clear();
        const uint64_t from = request(port, R"({"cmd":"frame"})").value("frame", 0ull);
        while (request(port, R"({"cmd":"frame"})").value("frame", 0ull) < from + 20 && run.running())
            seen.insert(request(port, R"({"cmd":"pad_status"})").value("pad", ""));
        EXPECT_EQ(seen, std::set<std::string>{c.pad});
        // The latency report stamps a frame's input when port 1 is read: after the
        // pacing only when the late read took the player's devices again.
        const nlohmann::json latency = request(port, R"({"cmd":"latency","raw":1,"count":20})");
        size_t presented = 0, read_late = 0;
        for (const nlohmann::json& f : latency.value("frames", nlohmann::json::array())) {
            if (f.value("paced", -1.0) < 0) continue;
            ++presented;
            read_late += f.value("input", -1.0) >= f.value("paced", -1.0);
        }
        EXPECT_GT(presented, 10u) << latency.dump();
        EXPECT_EQ(read_late, c.late ? presented : 0) << latency.dump();
        // And the frames are still presented after the late read.
        const nlohmann::json staged = request(port, R"({"cmd":"present_shot","path":"shot.png"})");
        ASSERT_EQ(staged.value("staged", false), true) << staged.dump();
        const uint64_t seq = staged.value("seq", 0ull);
        const uint64_t until = request(port, R"({"cmd":"frame"})").value("frame", 0ull) + 30;
        uint64_t now = seq;
        while (run.running() && (now = request(port, R"({"cmd":"present_shot_seq"})").value("seq", 0ull)) == seq &&
               request(port, R"({"cmd":"frame"})").value("frame", 0ull) < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GT(now, seq);
        EXPECT_TRUE(std::filesystem::exists(tree.path("shot.png")));
        EXPECT_EQ(run.stop(), 0);
    }
}
