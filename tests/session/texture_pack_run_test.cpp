// Replacement textures end to end on the OpenGL renderer: a game's texture is
// dumped into a pack, edited by a script as a player would, and the next run
// draws the edited texture; the demo's 24-bit movie shows a movie pack's
// high-resolution frame in place of its own; the demo's own font is replaced
// from a pack of either layout.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <zlib.h>

#include "platform/png_write.h"
#include "tests/present/test_display.h"
#include "tests/session/background_run.h"
#include "tests/session/picture_compare.h"
#include "tests/session/program_run.h"

extern "C" {
#include "bios/demo_font.h"
#include "bios/demo_text.h"
}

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

// The demo movie's place on its 320 x 240 screen (bios/demo_movie.h).
constexpr int kMovieW = 192, kMovieH = 144, kMovieX = 64, kMovieY = 48, kMovieFrames = 4;

void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}

// An 8 x 8 luma signature of the whole screen showing the encoder's source of frame n.
std::string movie_signature(int n)
{
    const std::string src = TempTree::read(DEMO_DISC_DIR "/movie/frame" + std::to_string(n) + ".rgb");
    EXPECT_EQ(src.size(), size_t(kMovieW * kMovieH * 3));
    std::string sig;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            uint64_t sum = 0;
            for (int y = r * 30; y < (r + 1) * 30; ++y)
                for (int x = c * 40; x < (c + 1) * 40; ++x) {
                    const int mx = x - kMovieX, my = y - kMovieY;
                    if (mx < 0 || my < 0 || mx >= kMovieW || my >= kMovieH) continue;
                    const uint8_t* p = reinterpret_cast<const uint8_t*>(&src[size_t(my * kMovieW + mx) * 3]);
                    sum += (77u * p[0] + 150u * p[1] + 29u * p[2]) / 256u;
                }
            sig.push_back(char(sum / (30 * 40)));
        }
    return sig;
}

// A movie pack for the demo: "liste.txt", the movie's "index.bin" (one
// signature per frame, frame n delivered from sector n onwards) and one
// 640 x 480 image per frame, frame n split into two colours of its own.
void write_movie_pack(const TempTree& tree)
{
    tree.write("fmv/liste.txt", "# the demo\ndemo\n");
    std::string index = "FMVHD003";
    for (uint32_t v : {uint32_t(kMovieFrames), 8u, 8u, 1u, 15u, 1u, 0u, 0u, 0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0u,
                       1000000u})
        put32(index, v);
    for (int n = 0; n < kMovieFrames; ++n) index += movie_signature(n);
    for (int n = 0; n < kMovieFrames; ++n) put32(index, uint32_t(n));
    const fs::path frames = tree.mkdir("fmv/demo/frames");
    tree.write("fmv/demo/index.bin", index);
    for (int n = 0; n < kMovieFrames; ++n) {
        std::vector<uint8_t> rgb(640 * 480 * 3);
        for (size_t i = 0; i < 640 * 480; ++i) {
            const bool left = i % 640 < 320;
            rgb[i * 3] = left ? 255 : uint8_t(n * 40);
            rgb[i * 3 + 1] = left ? uint8_t(n * 40) : 255;
            rgb[i * 3 + 2] = 255;
        }
        char name[32];
        std::snprintf(name, sizeof name, "%06d.png", n);
        ASSERT_TRUE(png_save_rgb((frames / name).string().c_str(), rgb.data(), 640, 480));
    }
}

// The demo disc on OpenGL in a window under Xvfb: the movie is shown in place
// of the console's picture only where there is a window to present it in.
ProgramResult run_windowed(const TempTree& tree, const std::string& env)
{
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_HEADLESS -u PSX_EXIT_AFTER_MS " +
                            env + " '" + own_program(tree) + "' --disc '" DEMO_DISC_DIR "/demo.cue' --no-launcher " +
                            "--renderer opengl" + own_cards(tree) + " >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(out), TempTree::read(err)};
}

TEST(TexturePackRun, DemoMovieFrameIsReplacedByTheMoviePacksImage)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    write_movie_pack(tree);
    // The exit falls in the time the movie's last frame is held.
    const std::string frames = "PSX_EXIT_AFTER_FRAMES=85 PSX_EXIT_SHOT=movie.png PSX_FMV_HD_DIR=";

    const ProgramResult play = run_windowed(tree, frames + "'" + tree.path("fmv").string() + "'");
    ASSERT_EQ(play.status, 0) << play.out << play.err;
    const Picture hd = load_picture(tree.path("movie.png").string());
    ASSERT_EQ(hd.w, 320);
    ASSERT_EQ(hd.h, 240);
    // The last frame's image, left half and right half, edge to edge.
    for (const auto& [x, y, r, g, b] : {std::tuple{2, 2, 255, 120, 255}, std::tuple{150, 120, 255, 120, 255},
                                        std::tuple{170, 120, 120, 255, 255}, std::tuple{317, 237, 120, 255, 255}}) {
        const uint8_t* p = hd.at(x, y);
        EXPECT_EQ(int(p[0]), r) << x << "," << y;
        EXPECT_EQ(int(p[1]), g) << x << "," << y;
        EXPECT_EQ(int(p[2]), b) << x << "," << y;
    }

    // Switched off, the console's own movie frame shows: its border is black.
    const ProgramResult own = run_windowed(tree, frames + "0");
    ASSERT_EQ(own.status, 0) << own.out << own.err;
    const Picture native = load_picture(tree.path("movie.png").string());
    ASSERT_EQ(native.w, 320);
    EXPECT_EQ(int(native.at(2, 2)[0]) + native.at(2, 2)[1] + native.at(2, 2)[2], 0);
    EXPECT_NE(std::memcmp(native.at(150, 120), hd.at(150, 120), 3), 0);
}

// The demo's title, drawn from its font: where the picture shows the title's
// colour (red 31, green 31, blue 8), and how many such pixels there are.
int title_pixels(const Picture& p, int r, int g, int b)
{
    int n = 0;
    for (int y = TEXT_Y; y < TEXT_Y + 8 && y < p.h; ++y)
        for (int x = TEXT_X; x < TEXT_X + 11 * TEXT_ADVANCE; ++x) {
            const uint8_t* q = p.at(x, y);
            n += std::abs(q[0] - r) < 24 && std::abs(q[1] - g) < 24 && std::abs(q[2] - b) < 24;
        }
    return n;
}

// The font as the demo uploads it (bios/demo_text.c): 16 glyph cells a row,
// 4-bit texels, 32 x 24 VRAM words; a texel is 1 where the glyph is drawn.
constexpr int kFontCells = 16, kFontW = 32, kFontH = 24;

int font_texel(int u, int v)
{
    const int glyph = (v / 8) * kFontCells + u / 8, row = v % 8, col = u % 8;
    return glyph < FONT_GLYPHS && row < FONT_ROWS && col < FONT_COLS && font_bits[glyph][row * FONT_COLS + col] == '#';
}

// The Beetle layout's key of the font with its palette: CRC-32 of the uploaded
// words and of the 16 palette entries (transparent, then the text colour).
std::string font_key()
{
    std::vector<uint8_t> words;
    for (int v = 0; v < kFontH; ++v)
        for (int w = 0; w < kFontW; ++w) {
            uint16_t word = 0;
            for (int k = 0; k < 4; ++k) word |= uint16_t(font_texel(4 * w + k, v) << (4 * k));
            words.push_back(uint8_t(word)), words.push_back(uint8_t(word >> 8));
        }
    std::vector<uint8_t> palette(32, 0);
    palette[2] = uint8_t(TEXT_RGB15), palette[3] = uint8_t(TEXT_RGB15 >> 8);
    char key[32];
    std::snprintf(key, sizeof key, "%08lX-%08lX", crc32(0, words.data(), uInt(words.size())),
                  crc32(0, palette.data(), uInt(palette.size())));
    return key;
}

// The demo's font, replaced by a pack of either layout, draws the title in
// the pack's colour: the DuckStation layout (with texture-pack.toml) from a
// dump of the demo's own font under the default dump settings, edited by a
// script; the Beetle layout from an image named by the font's hashes and
// listed in Hashes.ini.
TEST(TexturePackRun, TheDemosFontIsReplacedFromEitherPackLayout)
{
    TempTree tree;
    const std::string args = "--disc '" DEMO_DISC_DIR "/demo.cue' --no-launcher --headless-opengl";
    const std::string frames = "PSX_EXIT_AFTER_FRAMES=130 PSX_EXIT_SHOT=last.png";
    const ProgramResult own = run_program(tree, args, frames);
    ASSERT_EQ(own.status, 0) << own.out << own.err;
    const int title = title_pixels(load_picture(tree.path("last.png").string()), 255, 255, 66);
    ASSERT_GT(title, 40) << "the title in its own colour";

    const fs::path duck = tree.mkdir("duck");
    tree.write("duck/texture-pack.toml", "game_ids = [\"DEMO.EXE\"]\n");
    const std::string pack = " PSX_TEXTURE_PACK='" + duck.string() + "'";
    const ProgramResult dump = run_program(tree, args, frames + pack + " PSX_TEXTURE_REPLACE=0 PSX_TEXTURE_DUMP=1");
    ASSERT_EQ(dump.status, 0) << dump.out << dump.err;
    const std::vector<fs::path> dumps = pngs_in(duck / "dumps");
    ASSERT_EQ(dumps.size(), 1u) << "the font is the demo's one texture";
    const std::string name = dumps.front().filename().string();
    EXPECT_EQ(name.rfind("texupload-P4-", 0), 0u) << name;
    fs::create_directories(duck / "replacements");
    ASSERT_EQ(std::system(("python3 '" TEST_SOURCE_DIR "/png_recolour.py' '" + dumps.front().string() + "' '" +
                           (duck / "replacements" / name).string() + "' FF0000")
                              .c_str()),
              0);
    const ProgramResult duck_run = run_program(tree, args, frames + pack);
    ASSERT_EQ(duck_run.status, 0) << duck_run.out << duck_run.err;
    EXPECT_NE(duck_run.out.find("': 1 replacements, 0 ambiguous, 0 ignored\n"), std::string::npos) << duck_run.out;
    const Picture red = load_picture(tree.path("last.png").string());
    EXPECT_EQ(title_pixels(red, 255, 0, 0), title) << "every pixel of the title in the replacement's red";
    EXPECT_EQ(title_pixels(red, 255, 255, 66), 0);

    // The Beetle layout: the replacement at twice the font's size, blue where the glyphs are.
    const std::string key = font_key();
    tree.write("beetle/Hashes.ini", "# the demo\n" + key + " = demo font\n");
    const fs::path images = tree.mkdir("beetle/demo-texture-replacements");
    std::vector<uint8_t> rgba(size_t(4 * kFontW * 2) * size_t(kFontH * 2) * 4, 0);
    for (int y = 0; y < 2 * kFontH; ++y)
        for (int x = 0; x < 8 * kFontW; ++x)
            if (font_texel(x / 2, y / 2)) {
                uint8_t* p = &rgba[(size_t(y) * 8 * kFontW + size_t(x)) * 4];
                p[2] = 255, p[3] = 255;
            }
    FILE* f = std::fopen((images / (key + ".png")).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(png_write_rgba(f, rgba.data(), 8 * kFontW, 2 * kFontH));
    std::fclose(f);
    const ProgramResult beetle = run_program(tree, args, frames + " PSX_TEXTURE_PACK='" + tree.path("beetle").string() + "'");
    ASSERT_EQ(beetle.status, 0) << beetle.out << beetle.err;
    const Picture blue = load_picture(tree.path("last.png").string());
    EXPECT_EQ(title_pixels(blue, 0, 0, 255), title) << "every pixel of the title in the replacement's blue";
    EXPECT_EQ(title_pixels(blue, 255, 255, 66), 0);
}

}  // namespace

namespace {

// A program on a disc in a window under Xvfb with the OpenGL renderer.
ProgramResult run_windowed_opengl(const TempTree& tree, const std::string& args, const std::string& env)
{
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_HEADLESS -u PSX_EXIT_AFTER_MS " +
                            env + " SDL_AUDIODRIVER=dummy '" + own_program(tree) + "' " + args + " --renderer opengl" +
                            own_cards(tree) + " >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(out), TempTree::read(err)};
}

}  // namespace

// A game's texture dumped, recoloured and replaced: with the render thread
// drawing, the replacement shows exactly as it does on the emulation thread,
// off screen and in a window. The textured-sprite program and the demo, whose
// font carries its title.
TEST(TexturePackRun, AReplacedTextureDrawsTheSameWithTheRenderThread)
{
    struct Game {
        const char* name;
        int frames;
        const char* pack_config;  // the pack's settings file and its text
        const char* pack_text;
    };
    const Game games[] = {{"sprite", 40, "config.yaml", "DumpC16Textures: true\n"},
                          {"demo", 130, "texture-pack.toml", "game_ids = [\"DEMO.EXE\"]\n"}};
    for (const Game& g : games) {
        SCOPED_TRACE(g.name);
        TempTree tree;
        const bool demo = std::string(g.name) == "demo";
        const std::string disc =
            "--disc '" + (demo ? std::string(DEMO_DISC_DIR "/demo.cue") : sprite_disc(tree)) + "' --no-launcher";
        const fs::path pack = tree.mkdir("pack");
        tree.write(std::string("pack/") + g.pack_config, g.pack_text);
        const std::string frames = "PSX_EXIT_AFTER_FRAMES=" + std::to_string(g.frames) +
                                   " PSX_EXIT_SHOT=last.png PSX_TEXTURE_PACK='" + pack.string() + "'";
        const ProgramResult dump =
            run_program(tree, disc + " --headless-opengl", frames + " PSX_TEXTURE_REPLACE=0 PSX_TEXTURE_DUMP=1");
        ASSERT_EQ(dump.status, 0) << dump.out << dump.err;
        const std::vector<fs::path> dumps = pngs_in(pack / "dumps");
        ASSERT_EQ(dumps.size(), 1u) << dump.out << dump.err;
        fs::create_directories(pack / "replacements");
        const std::string edit = "python3 '" TEST_SOURCE_DIR "/png_recolour.py' '" + dumps.front().string() + "' '" +
                                 (pack / "replacements" / dumps.front().filename()).string() + "' FF0000";
        ASSERT_EQ(std::system(edit.c_str()), 0);

        const auto play = [&](bool windowed, bool threaded) {
            const std::string env = frames + (threaded ? " PSX_RENDER_THREAD=1" : "");
            const ProgramResult r =
                windowed ? run_windowed_opengl(tree, disc, env) : run_program(tree, disc + " --headless-opengl", env);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("': 1 replacements, 0 ambiguous, 0 ignored\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("lumivane: render thread on (") != std::string::npos, threaded) << r.out;
            return load_picture(tree.path("last.png").string());
        };
        for (bool windowed : {false, true}) {
            std::unique_ptr<TestDisplay> display;
            if (windowed) display = std::make_unique<TestDisplay>("1280x1024x24");
            if (windowed && !display->real_x_server()) continue;
            SCOPED_TRACE(windowed ? "windowed" : "off screen");
            const Picture direct = play(windowed, false), threaded = play(windowed, true);
            ASSERT_EQ(direct.w, 320);
            ASSERT_EQ(threaded.w, 320);
            if (demo) {
                EXPECT_GT(title_pixels(direct, 255, 0, 0), 40) << "the title in the replacement's red";
            } else {
                const uint8_t* sprite = direct.at(164, 112);
                EXPECT_TRUE(sprite[0] == 255 && sprite[1] == 0 && sprite[2] == 0) << "the replacement shows";
            }
            EXPECT_EQ(direct.rgb, threaded.rgb);
        }
    }
}

using json = nlohmann::json;

// A texture pack chosen through a mod (the built-in "psx.hd-textures" plugin)
// opens as the plugins start, before the renderer is there; the session still
// draws from it as it does from the player's settings: the demo's title in the
// replacement's red, the debug server counting the draws that asked for it.
// Off screen and in a window.
TEST(TexturePackRun, APackChosenThroughAModIsDrawnFromTheStart)
{
    TempTree tree;
    const std::string demo = "--disc '" DEMO_DISC_DIR "/demo.cue' --no-launcher";
    // The replacement: the demo's font dumped through the settings, recoloured.
    const fs::path dumped = tree.mkdir("dumped");
    tree.write("dumped/texture-pack.toml", "game_ids = [\"DEMO.EXE\"]\n");
    const ProgramResult dump =
        run_program(tree, demo + " --headless-opengl",
                    "PSX_EXIT_AFTER_FRAMES=130 PSX_TEXTURE_REPLACE=0 PSX_TEXTURE_DUMP=1 PSX_TEXTURE_PACK='" +
                        dumped.string() + "'");
    ASSERT_EQ(dump.status, 0) << dump.out << dump.err;
    const std::vector<fs::path> dumps = pngs_in(dumped / "dumps");
    ASSERT_EQ(dumps.size(), 1u) << dump.out << dump.err;

    const fs::path exe = copy_program(tree);
    const int port = debug_free_port();
    tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                            "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
                            "[runtime]\ndebug_port = " + std::to_string(port) + "\n");
    tree.write("bin/mods/installed/hd/1.0.0/manifest.toml",
               "format_version = 11\nid = \"hd\"\nversion = \"1.0.0\"\nname = \"HD\"\n[[target]]\ngame_id = \"*\"\n"
               "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
               "[[plugin]]\nfeature = \"f\"\nid = \"psx.hd-textures\"\n"
               "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n"
               "texture_game_id = \"DEMO.EXE\"\n");
    const std::string args = demo + " --game game.toml";
    // The first start makes the mod's pack folder, named after the game, and
    // refuses while it is empty; the player then puts the pack there.
    const ProgramResult empty = run_program(tree, args + " --headless-opengl", "PSX_EXIT_AFTER_FRAMES=3", exe.string());
    ASSERT_EQ(empty.status, 1) << empty.out << empty.err;
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(tree.path("bin/mods/texture-packs"))) folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    const fs::path pack = folders.front();
    fs::copy_file(dumped / "texture-pack.toml", pack / "texture-pack.toml");
    ASSERT_EQ(std::system(("python3 '" TEST_SOURCE_DIR "/png_recolour.py' '" + dumps.front().string() + "' '" +
                           (pack / "replacements" / dumps.front().filename()).string() + "' FF0000")
                              .c_str()),
              0);

    for (const bool windowed : {false, true}) {
        std::unique_ptr<TestDisplay> display;
        if (windowed) display = std::make_unique<TestDisplay>("1280x1024x24");
        if (windowed && !display->real_x_server()) continue;
        SCOPED_TRACE(windowed ? "windowed" : "off screen");
        std::unique_ptr<BackgroundRun> started =
            windowed ? std::make_unique<BackgroundRun>(tree, args + " --renderer opengl",
                                                       "-u PSX_HEADLESS SDL_AUDIODRIVER=dummy", exe.string())
                     : std::make_unique<BackgroundRun>(tree, args + " --headless-opengl", "", exe.string());
        BackgroundRun& run = *started;
        const json frame = wait_for_frame(port, run, 130);
        ASSERT_TRUE(frame.is_object()) << TempTree::read(tree.path("stdout.txt").string())
                                       << TempTree::read(tree.path("stderr.txt").string());
        const json hd = request(port, "{\"cmd\":\"hd_textures\",\"id\":2}");
        ASSERT_TRUE(hd.is_object());
        EXPECT_EQ(hd.value("replacement_count", 0ull), 1u) << hd.dump();
        EXPECT_GT(hd.value("draw_queries", 0ull), 0u) << hd.dump();
        EXPECT_GT(hd.value("applied_draws", 0ull), 0u) << hd.dump();
        const json shot = request(port, "{\"cmd\":\"screenshot_hires\",\"id\":3,\"path\":\"shot.png\"}");
        ASSERT_EQ(shot.value("ok", false), true) << shot.dump();
        const Picture p = load_picture(tree.path("shot.png").string());
        ASSERT_EQ(p.w, 320);
        EXPECT_GT(title_pixels(p, 255, 0, 0), 40) << "the title in the replacement's red";
        EXPECT_EQ(title_pixels(p, 255, 255, 66), 0) << "none in its own colour";
        request(port, "{\"cmd\":\"quit\"}");
        run.stop();
    }
}

// A slot saved while a Beetle pack replaces the demo's font keeps which of
// its textures were resident beside the state; a fresh run that loads the
// slot draws the replacement at once, though the demo uploads its font only
// at boot.
TEST(TexturePackRun, ASlotSavedWithAPackResidentKeepsItsReplacementsThroughALoad)
{
    TempTree tree;
    const std::string key = font_key();
    tree.write("beetle/Hashes.ini", key + " = demo font\n");
    const fs::path images = tree.mkdir("beetle/demo-texture-replacements");
    std::vector<uint8_t> rgba(size_t(4 * kFontW) * size_t(kFontH) * 4, 0);
    for (int y = 0; y < kFontH; ++y)
        for (int x = 0; x < 4 * kFontW; ++x)
            if (font_texel(x, y)) {
                uint8_t* p = &rgba[(size_t(y) * 4 * kFontW + size_t(x)) * 4];
                p[2] = 255, p[3] = 255;
            }
    FILE* f = std::fopen((images / (key + ".png")).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(png_write_rgba(f, rgba.data(), 4 * kFontW, kFontH));
    std::fclose(f);

    const int port = debug_free_port();
    tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                            "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
                            "[runtime]\ndebug_port = " + std::to_string(port) + "\n");
    const fs::path cards = tree.mkdir("cards");
    const std::string args = "--disc '" DEMO_DISC_DIR "/demo.cue' --no-launcher --headless-opengl --game game.toml "
                             "--memcard-dir '" + cards.string() + "'";
    const std::string pack = "PSX_TEXTURE_PACK='" + tree.path("beetle").string() + "'";
    const fs::path slot = cards / "openbios/state_80010000_slot01.pst", side = cards / "openbios/state_80010000_slot01.hdres";
    {
        BackgroundRun run(tree, args, pack);
        ASSERT_TRUE(wait_for_frame(port, run, 130).is_object()) << TempTree::read(tree.path("stderr.txt").string());
        const json saved = request(port, "{\"cmd\":\"savestate\",\"op\":\"save\",\"slot\":1}");
        ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
        for (int i = 0; i < 200 && TempTree::read(tree.path("stderr.txt").string()).find("savestate: SAVED slot 1") ==
                                       std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        request(port, "{\"cmd\":\"quit\"}");
        run.stop();
    }
    const std::string saving = TempTree::read(tree.path("stderr.txt").string());
    ASSERT_NE(saving.find("savestate: SAVED slot 1"), std::string::npos) << saving;
    EXPECT_TRUE(fs::exists(slot)) << saving;
    EXPECT_GT(fs::exists(side) ? fs::file_size(side) : 0u, 0u) << "the pack's residency beside the slot\n" << saving;

    const ProgramResult loaded =
        run_program(tree, args, pack + " PSX_LOAD_SLOT=1 PSX_EXIT_AFTER_FRAMES=20 PSX_EXIT_SHOT=loaded.png");
    ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;
    EXPECT_NE(loaded.err.find("savestate: LOADED slot 1"), std::string::npos) << loaded.err;
    EXPECT_EQ(loaded.err.find("HD texture residency not restored"), std::string::npos) << loaded.err;
    const Picture p = load_picture(tree.path("loaded.png").string());
    EXPECT_GT(title_pixels(p, 0, 0, 255), 40) << "the title in the replacement's blue";
    EXPECT_EQ(title_pixels(p, 255, 255, 66), 0) << "none in its own colour";
}
