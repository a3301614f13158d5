// The demo driven through pad 1 by held buttons: the square moves on screen
// and Cross saves its place to memory card 1, read back by an independent
// reader of the card format.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/config/temp_tree.h"
#include "tests/session/demo_shot.h"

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
                            "PSX_EXIT_SHOT=last.png '" PROGRAM_PATH "' --headless --no-launcher --memcard-dir '" +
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
                            "' && env PSX_INPUT_ROUTE_CARD_MODEL=mirewick-9 PSX_EXIT_AFTER_FRAMES=5 '" PROGRAM_PATH
                            "' --headless --no-launcher --memcard-dir '" + tree.path("cards").string() + "' >out.txt 2>err.txt";
    EXPECT_EQ(shell(cmd), 1);
    EXPECT_NE(TempTree::read(tree.path("err.txt")).find("Unsupported input route card model: mirewick-9\n"),
              std::string::npos);
    EXPECT_EQ(TempTree::read(tree.path("out.txt")).find("executing from PC"), std::string::npos);
}

// Start bisect turned on: the announcement, then numbered lines per frame
// with the Start bit the serial port holds, held here from the first frame.
TEST(DemoPad, StartBisectTracesTheHeldStartAtTheSerialPort)
{
    TempTree tree;
    const std::string cmd = "cd '" + tree.root().string() +
                            "' && env -u PSX_EXIT_AFTER_MS PSX_START_BISECT=1 PSX_HOLD_PADS=fff7 PSX_EXIT_AFTER_FRAMES=5 '" PROGRAM_PATH
                            "' --headless --no-launcher --memcard-dir '" + tree.path("cards").string() +
                            "' >out.txt 2>err.txt";
    ASSERT_EQ(shell(cmd), 0) << TempTree::read(tree.path("err.txt"));
    const std::string err = TempTree::read(tree.path("err.txt"));
    EXPECT_NE(err.find("lumivane: start-bisect ON (PSX_START_BISECT=1 — every SDL/cap/stage/sio Start sample; hold "
                       "Start 1s offline + online; compare streams)\n"),
              std::string::npos)
        << err;
    for (const char* line : {"lumivane: start-bisect n=1 mode=offline path=", " sio=1 latch=",
                             "lumivane: start-bisect n=4 mode=offline path="})
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
}
