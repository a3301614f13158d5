// Frame-numbered state saves with their manifest in the real program: the
// manifest names the state's SHA-256 as sha256sum computes it, and a second
// save to the same path is refused before the state is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/session/program_run.h"

namespace {

const std::string kGame =
    "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\nentry_pc = \"80010000\"\n"
    "text_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n";

std::string sha256sum(const std::string& path)
{
    std::string out;
    FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
    std::array<char, 256> buf{};
    if (p && std::fgets(buf.data(), int(buf.size()), p)) out = buf.data();
    if (p) pclose(p);
    return out.substr(0, 64);
}

TEST(TasStateRun, ManifestBindsTheStateAndIsNeverReplaced)
{
    TempTree tree;
    tree.write("game.toml", kGame);
    tree.mkdir("cards");
    const std::string args = "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'";
    const std::string env = "PSX_TAS_SAVE_STATE_AT=60 PSX_TAS_SAVE_STATE_PATH=s\\\"q.pst PSX_EXIT_AFTER_FRAMES=80";
    const ProgramResult a = run_program(tree, args, env);
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    const std::string state = tree.path("s\"q.pst").string();
    ASSERT_NE(a.err.find("[tas-stateio] saved return 60 cycle "), std::string::npos) << a.err;
    const std::string manifest = TempTree::read(tree.path("s\"q.pst.json"));
    ASSERT_FALSE(manifest.empty()) << a.err;
    EXPECT_EQ(manifest.rfind("{\n  \"schema\": \"psx-tas-stateio-v3\",\n  \"frame\": 60,\n  \"requested_frame\": 60,\n", 0),
              0u)
        << manifest;
    EXPECT_NE(manifest.find("  \"state_sha256\": \"" + sha256sum(state) + "\",\n"), std::string::npos) << manifest;
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_NE(manifest.find("  \"state_bytes\": " + std::to_string(st.st_size) + ",\n"), std::string::npos);
    EXPECT_NE(manifest.find("  \"state_path\": \"s\\\"q.pst\",\n"), std::string::npos) << manifest;
    // The inserted cards are written beside the state, each named by its digest.
    for (const char* card : {"card1", "card2"}) {
        const std::string file = state + "." + card + ".mcd";
        if (::stat(file.c_str(), &st) == 0)
            EXPECT_NE(manifest.find(std::string("  \"") + card + "_sha256\": \"" + sha256sum(file) + "\",\n"),
                      std::string::npos)
                << manifest;
        else
            EXPECT_NE(manifest.find(std::string("  \"") + card + "_sha256\": \"none\",\n"), std::string::npos);
    }
    EXPECT_TRUE(std::regex_search(manifest, std::regex("\"exe_sha256\": \"[0-9a-f]{64}\"")));
    // The route observer keeps no checkpoint of its own, so none is written or named.
    EXPECT_NE(manifest.find("  \"input_observer_sha256\": \"none\",\n"), std::string::npos) << manifest;
    EXPECT_FALSE(std::filesystem::exists(state + ".input-observer"));
    EXPECT_EQ(manifest.substr(manifest.size() - 3), std::string("\n}\n"));

    // Same path again: refused before the state file is written.
    tree.write("s\"q.pst", "kept");
    const ProgramResult b = run_program(tree, args, env);
    EXPECT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_NE(b.err.find("[tas-stateio] save refused: manifest s\"q.pst.json exists at return 60"), std::string::npos)
        << b.err;
    EXPECT_EQ(TempTree::read(tree.path("s\"q.pst")), "kept");
    EXPECT_EQ(TempTree::read(tree.path("s\"q.pst.json")), manifest);
}

}  // namespace
