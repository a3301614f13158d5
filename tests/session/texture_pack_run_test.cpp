// Replacement textures end to end on the OpenGL renderer: a game's texture is
// dumped into a pack, edited by a script as a player would, and the next run
// draws the edited texture.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/session/picture_compare.h"
#include "tests/session/program_run.h"

namespace {

namespace fs = std::filesystem;

// A disc whose SYSTEM.CNF boots the textured-sprite guest program.
std::string sprite_disc(const TempTree& tree)
{
    const fs::path dir = tree.mkdir("disc.tree");
    tree.write("disc.tree/SYSTEM.CNF", "BOOT = cdrom:\\SPRITE.EXE;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n");
    fs::copy_file(GUEST_DIR "/tex_sprite.exe", dir / "SPRITE.EXE");
    const std::string iso = tree.path("sprite.iso").string();
    const std::string cmd = "genisoimage -quiet -V SPRITE -sysid PLAYSTATION -o '" + iso + "' '" + dir.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return iso;
}

std::vector<fs::path> pngs_in(const fs::path& dir)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".png") out.push_back(e.path());
    return out;
}

TEST(TexturePackRun, DumpedTextureEditedByAScriptReplacesTheGamesOwn)
{
    TempTree tree;
    const std::string args = "--disc '" + sprite_disc(tree) + "' --no-launcher --headless-opengl";
    const fs::path pack = tree.mkdir("pack");
    // The sprite is a 15-bit texture; the pack asks for those to be dumped too.
    tree.write("pack/config.yaml", "DumpC16Textures: true\n");
    const std::string frames = "PSX_EXIT_AFTER_FRAMES=40 PSX_EXIT_SHOT=last.png PSX_TEXTURE_PACK='" + pack.string() + "'";

    // First run: dump only.
    const ProgramResult dump = run_program(tree, args, frames + " PSX_TEXTURE_REPLACE=0 PSX_TEXTURE_DUMP=1");
    ASSERT_EQ(dump.status, 0) << dump.out << dump.err;
    EXPECT_NE(dump.out.find("lumivane: texture pack '" + pack.string() + "': 0 replacements, 0 ambiguous, 0 ignored\n"),
              std::string::npos)
        << dump.out;
    const Picture native = load_picture(tree.path("last.png").string());
    ASSERT_EQ(native.w, 320);
    const uint8_t* centre = native.at(144 + 20, 104 + 8);
    EXPECT_LT(centre[0], 64) << "the sprite's own texel is not red";
    const std::vector<fs::path> dumps = pngs_in(pack / "dumps");
    ASSERT_EQ(dumps.size(), 1u) << dump.out << dump.err;
    const std::string name = dumps.front().filename().string();
    EXPECT_EQ(name.rfind("texupload-C16-", 0), 0u) << name;

    // The player's edit: the whole texture red, saved under the same name as a replacement.
    const std::string edit = "python3 '" TEST_SOURCE_DIR "/png_recolour.py' '" + dumps.front().string() + "' '" +
                             (pack / "replacements" / name).string() + "' FF0000";
    ASSERT_EQ(std::system(edit.c_str()), 0);

    // Second run: the replacement shows where the sprite is, nowhere else.
    const ProgramResult play = run_program(tree, args, frames);
    ASSERT_EQ(play.status, 0) << play.out << play.err;
    EXPECT_NE(play.out.find("': 1 replacements, 0 ambiguous, 0 ignored\n"), std::string::npos) << play.out;
    const Picture hd = load_picture(tree.path("last.png").string());
    ASSERT_EQ(hd.w, 320);
    for (const auto& [x, y] : {std::pair{144, 104}, std::pair{164, 112}, std::pair{175, 135}}) {
        const uint8_t* p = hd.at(x, y);
        EXPECT_EQ(int(p[0]), 255) << x << "," << y;
        EXPECT_EQ(int(p[1]), 0) << x << "," << y;
        EXPECT_EQ(int(p[2]), 0) << x << "," << y;
    }
    EXPECT_EQ(std::memcmp(hd.at(10, 10), native.at(10, 10), 3), 0);
    EXPECT_EQ(std::memcmp(hd.at(143, 104), native.at(143, 104), 3), 0);
}

}  // namespace
