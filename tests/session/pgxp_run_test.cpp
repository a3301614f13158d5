// Geometry correction switched on the ways a player can: the environment,
// the settings file and the PGXP mod each arm the precision shadow at start,
// and the demo's camera pan (Triangle held), drawn by OpenGL at twice the
// console's resolution, lands on sub-pixel positions.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/config/temp_tree.h"
#include "tests/session/background_run.h"

namespace {

struct Row {
    const char* name;
    const char* env;
    const char* settings;  // settings.toml beside the program
    const char* game;      // added to the game description
    bool mod;              // the PGXP package switched on
};

struct Outcome {
    int enabled = -1;  // debug pgxp's answer while the game ran
    std::string shot;  // the picture at the frame limit
    std::string log;
};

Outcome run_row(const Row& row)
{
    TempTree tree;
    const std::filesystem::path app = tree.mkdir("app");
    std::filesystem::copy_file(PROGRAM_PATH, app / "brinefall_2");
    std::filesystem::create_directory_symlink(DEMO_DISC_DIR, app / "bios");
    const int port = debug_free_port();
    tree.write("game.toml", TempTree::read(SOURCE_DIR "/demo/game.toml") + "\n[runtime]\ndebug_port = " +
                                std::to_string(port) + "\n" + row.game);
    if (row.settings[0]) tree.write("app/settings.toml", row.settings);
    if (row.mod) {
        tree.mkdir("app/mods/bundled");
        std::filesystem::copy(std::filesystem::path(PROGRAM_PATH).parent_path() / "mods/bundled/psx.enhancement.pgxp",
                              app / "mods/bundled/psx.enhancement.pgxp", std::filesystem::copy_options::recursive);
        tree.write("app/mods/state.toml", "format_version = 2\n[[feature]]\npackage_id = \"psx.enhancement.pgxp\"\n"
                                          "id = \"pgxp\"\nenabled = true\n");
    }
    BackgroundRun run(tree, "--game game.toml --disc '" DEMO_DISC_DIR "/demo.cue' --headless-opengl --no-launcher",
                      std::string("PSX_EXIT_AFTER_FRAMES=100 PSX_EXIT_SHOT=shot.png PSX_HOLD_PADS=efff "
                                  "PSX_INTERNAL_RESOLUTION=480 ") +
                          row.env,
                      (app / "brinefall_2").string());
    Outcome out;
    for (int tries = 0; tries < 2400 && run.running() && out.enabled < 0; ++tries) {
        const nlohmann::json reply = request(port, "{\"cmd\":\"pgxp\"}");
        if (reply.is_object() && reply.contains("enabled")) out.enabled = reply["enabled"].get<int>();
        else std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    for (int tries = 0; tries < 6000 && run.running(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(run.stop(), 0) << row.name;
    out.shot = TempTree::read(tree.path("shot.png"));
    out.log = TempTree::read(tree.path("stdout.txt")) + TempTree::read(tree.path("stderr.txt"));
    return out;
}

}  // namespace

TEST(PgxpRun, EverySourceArmsGeometryCorrectionAndMovesThePicture)
{
    const Outcome off = run_row({"off", "", "", "", false});
    ASSERT_FALSE(off.shot.empty()) << off.log;
    EXPECT_EQ(off.enabled, 0) << off.log;

    const Row on[] = {
        {"environment", "PSX_GEOMETRY_CORRECTION=1 PSX_PERSPECTIVE_TEXTURING=1", "", "", false},
        {"settings file", "", "[video]\ngeometry_correction = true\nperspective_texturing = true\n", "", false},
        {"mod", "", "", "", true},
        {"game description", "", "", "[video]\ngeometry_correction = true\n", false},
    };
    for (const Row& row : on) {
        const Outcome o = run_row(row);
        ASSERT_FALSE(o.shot.empty()) << row.name << "\n" << o.log;
        EXPECT_EQ(o.enabled, 1) << row.name << "\n" << o.log;
        EXPECT_TRUE(o.shot != off.shot) << row.name << ": the pan is drawn at its precise positions";
    }

    // The player's own choice outweighs the game's default, and off draws what off always drew.
    const Outcome refused =
        run_row({"player off", "", "[video]\ngeometry_correction = false\n", "[video]\ngeometry_correction = true\n",
                 false});
    EXPECT_EQ(refused.enabled, 0) << refused.log;
    EXPECT_TRUE(refused.shot == off.shot);
}
