#include <climits>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "setup_fixture.h"
#include "tests/support/other_user.h"

using namespace setup_test;
using setup_host::g_state;

namespace {

// A product that writes its working folder and arguments, one a line, and exits 7.
constexpr const char* kDumpingProduct = "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"$DUMP\"\nexit 7\n";

struct Project {
    Tree tree;
    std::string dump = tree.path("dump.txt");
    Project()
    {
        tree.make_project(true);
        tree.write("build-release/brinefall_2", kDumpingProduct, true);
    }
};

// Forwards from a child; 7 when the product ran, 99 when the hand-over returned.
int forward(const Project& p, std::vector<std::string> args, const std::vector<std::pair<const char*, const char*>>& env = {})
{
    return in_child(
        [&] {
            for (const char* v : {"PSX_NO_LAUNCHER", "PSX_HEADLESS", "LUMIVANE_NO_FORWARD", "LUMIVANE_DIAGNOSTIC",
                                  "BRINEFALL_2_FORCE_SETUP", "BRINEFALL_2_BUILD_DIR", "APPIMAGE"})
                ::unsetenv(v);
            ::setenv("BRINEFALL_2_PROJECT_ROOT", p.tree.path().c_str(), 1);
            ::setenv("DUMP", p.dump.c_str(), 1);
            for (auto& [k, v] : env) ::setenv(k, v, 1);
            setup_host::codegen_state_reset();
            args.insert(args.begin(), "brinefall_2");
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            psx_game_codegen_forward_if_built(int(args.size()), argv.data());
        },
        "/");
}

// Forwards from a child started in a folder inside the project, which the
// hand-over has to find by walking up.
int forward_found(const Project& p, const std::string& cwd)
{
    return in_child(
        [&] {
            for (const char* v : {"PSX_NO_LAUNCHER", "PSX_HEADLESS", "LUMIVANE_NO_FORWARD", "LUMIVANE_DIAGNOSTIC",
                                  "BRINEFALL_2_FORCE_SETUP", "BRINEFALL_2_BUILD_DIR", "APPIMAGE",
                                  "BRINEFALL_2_PROJECT_ROOT"})
                ::unsetenv(v);
            ::setenv("DUMP", p.dump.c_str(), 1);
            setup_host::codegen_state_reset();
            char name[] = "brinefall_2";
            char* argv[] = {name, nullptr};
            psx_game_codegen_forward_if_built(1, argv);
        },
        cwd);
}

}  // namespace

TEST(SetupHandover, ArgumentsReachTheProductFromTheProjectRoot)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<const char*, const char*>> env;
        std::vector<std::string> expected;  // the product's arguments
    };
    const std::vector<Case> cases = {
        {{"--renderer", "vulkan"}, {}, {"--renderer", "vulkan", "--launcher"}},
        {{"--renderer", "vulkan"}, {{"PSX_NO_LAUNCHER", ""}}, {"--renderer", "vulkan"}},
        {{"--renderer", "vulkan"}, {{"PSX_HEADLESS", "1"}}, {"--renderer", "vulkan"}},
        {{"--renderer", "vulkan"}, {{"PSX_HEADLESS", "0"}}, {"--renderer", "vulkan", "--launcher"}},
        {{"--renderer", "vulkan"}, {{"PSX_HEADLESS", ""}}, {"--renderer", "vulkan", "--launcher"}},
        {{"--no-launcher"}, {}, {"--no-launcher"}},
        {{"--headless"}, {}, {"--headless"}},
        {{"--replay"}, {}, {"--replay", "--launcher"}},
        {{"--replay", "run.rpl"}, {}, {"--replay", "run.rpl"}},
        {{"--disc", "/discs/a b.cue", "--diagnostic"}, {}, {"--disc", "/discs/a b.cue", "--launcher"}},
        {{}, {{"LUMIVANE_NO_FORWARD", "0"}}, {"--launcher"}},
        {{}, {{"LUMIVANE_NO_FORWARD", ""}}, {"--launcher"}},
    };
    Project p;
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        ASSERT_EQ(forward(p, c.args, c.env), 7) << label;
        std::string want = p.tree.path() + "\n";
        for (const std::string& a : c.expected) want += a + "\n";
        EXPECT_EQ(Tree::read(p.dump), want) << label;
    }
}

// A project root named relative to the folder the host starts in: the
// product still runs once the working folder has become that root.
TEST(SetupHandover, ARelativeProjectRootReachesTheProduct)
{
    Project p;
    const std::string root = p.tree.path();
    const size_t slash = root.find_last_of('/');
    const int status = in_child(
        [&] {
            for (const char* v : {"PSX_NO_LAUNCHER", "PSX_HEADLESS", "LUMIVANE_NO_FORWARD", "LUMIVANE_DIAGNOSTIC",
                                  "BRINEFALL_2_FORCE_SETUP", "BRINEFALL_2_BUILD_DIR", "APPIMAGE"})
                ::unsetenv(v);
            ::setenv("BRINEFALL_2_PROJECT_ROOT", root.substr(slash + 1).c_str(), 1);
            ::setenv("DUMP", p.dump.c_str(), 1);
            setup_host::codegen_state_reset();
            char name[] = "brinefall_2", headless[] = "--headless";
            char* argv[] = {name, headless, nullptr};
            psx_game_codegen_forward_if_built(2, argv);
        },
        root.substr(0, slash));
    ASSERT_EQ(status, 7);
    EXPECT_EQ(Tree::read(p.dump), root + "\n--headless\n");
}

TEST(SetupHandover, ConditionsThatKeepTheSetupHost)
{
    Project p;
    EXPECT_EQ(forward(p, {}, {{"LUMIVANE_NO_FORWARD", "1"}}), 99);
    EXPECT_EQ(forward(p, {}, {{"BRINEFALL_2_FORCE_SETUP", "yes"}}), 99);

    // A product that is the running program itself is never executed.
    char self[PATH_MAX];
    ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
    fs::remove(p.tree.path("build-release/brinefall_2"));
    fs::create_symlink(self, p.tree.path("build-release/brinefall_2"));
    EXPECT_EQ(forward(p, {}), 99);

    // An exe-name file whose name leaves the build folder is not followed out of it.
    Project q;
    q.tree.write("outside", kDumpingProduct, true);
    q.tree.write("build-release/lumivane_exe_name-psx-runtime.txt", "../outside\n");
    EXPECT_EQ(forward(q, {}), 99);
    // Whitespace only: the configured name stays.
    q.tree.write("build-release/lumivane_exe_name-psx-runtime.txt", " \t\r\n");
    EXPECT_EQ(forward(q, {}), 7);

    // Generated sources missing: this is the setup host's start. A retail BIOS
    // chosen needs its backend; the bundled OpenBIOS kept (no "bios.cfg", or an
    // empty one) is in every product, so the game's code alone makes it whole.
    Project r;
    r.tree.write("bios.cfg", "/dumps/SCPH1001.BIN\n");
    fs::remove(r.tree.path("lumivane/generated/SCPH1001_full.c"));
    EXPECT_EQ(forward(r, {}), 99);
    r.tree.write("bios.cfg", "\n");
    EXPECT_EQ(forward(r, {}), 7);
    fs::remove(r.tree.path("bios.cfg"));
    EXPECT_EQ(forward(r, {}), 7);
    fs::remove(r.tree.path("generated/SCUS_907.31_dispatch.c"));
    EXPECT_EQ(forward(r, {}), 99);

    // The backend's name is found where it spans two of the pieces the file is read in.
    Project s;
    s.tree.write("bios.cfg", "/dumps/SCPH1001.BIN\n");
    const std::string dispatch = "lumivane/generated/SCPH1001_dispatch.c";
    s.tree.write(dispatch, std::string(4072, ' ') + "const BiosBackend SCPH1001_psx_bios_backend = {0};\n");
    EXPECT_EQ(forward(s, {}), 7);
    s.tree.write(dispatch, std::string(4072, ' ') + "const BiosBackend SCPH1001_psx_bios_backup = {0};\n");
    EXPECT_EQ(forward(s, {}), 99);
}

TEST(SetupHandover, DiagnosticProductIsChosenAndTheSwitchDropped)
{
    Project p;
    p.tree.write("build-diagnostic/brinefall_2",
                 "#!/bin/sh\n{ echo diagnostic; for a in \"$@\"; do echo \"$a\"; done; } > \"$DUMP\"\nexit 7\n", true);
    ASSERT_EQ(forward(p, {"--diagnostic", "--headless"}), 7);
    EXPECT_EQ(Tree::read(p.dump), "diagnostic\n--headless\n");
    p.tree.write("diagnostic-mode.txt", "");
    ASSERT_EQ(forward(p, {"--headless"}), 7);
    EXPECT_EQ(Tree::read(p.dump), "diagnostic\n--headless\n");
}

TEST(SetupHandover, DiscAndSettingsFilesBesideTheProduct)
{
    Project p;
    setup_host::codegen_state_reset();
    g_state.project_root = p.tree.path();
    const std::string product = p.tree.path("build-release/brinefall_2");
    const std::string disc_cfg = p.tree.path("build-release/disc.cfg");
    const std::string settings = p.tree.path("build-release/settings.toml");
    p.tree.write("disc.cfg", "/discs/game.cue  \r\n");
    p.tree.write("settings.toml", "[video]\nrenderer = \"opengl\"\n");

    // An empty first line beside the product takes the project's disc.
    p.tree.write("build-release/disc.cfg", "\n/old.cue\n");
    setup_host::sync_project_disc_cfg_to_product(product);
    EXPECT_EQ(Tree::read(disc_cfg), "/discs/game.cue\n");
    // One with a first line keeps its own.
    p.tree.write("build-release/disc.cfg", "/mine.cue\n");
    setup_host::sync_project_disc_cfg_to_product(product);
    EXPECT_EQ(Tree::read(disc_cfg), "/mine.cue\n");

    setup_host::sync_project_settings_to_product(product);
    EXPECT_EQ(Tree::read(settings), "[video]\nrenderer = \"opengl\"\n");
    EXPECT_FALSE(fs::exists(settings + ".setup.tmp"));
    // An existing one is never replaced.
    p.tree.write("build-release/settings.toml", "# mine\n");
    setup_host::sync_project_settings_to_product(product);
    EXPECT_EQ(Tree::read(settings), "# mine\n");
}

TEST(SetupHandover, ProjectRootDiscovery)
{
    Tree t;
    t.write("src/current/game.toml", "");
    t.write("src/current/lumivane/lumivane_cli.py", "");
    fs::create_directories(t.path("releases/1.2.0/bin"));
    setup_host::codegen_state_reset();
    g_state.cfg = &kCodegenConfig;
    EXPECT_TRUE(setup_host::try_tervask_src_current(t.path("releases/1.2.0/bin")));
    EXPECT_EQ(g_state.project_root, t.path("src/current"));

    // Walking up finds the project from a folder inside it.
    setup_host::codegen_state_reset();
    g_state.cfg = &kCodegenConfig;
    fs::create_directories(t.path("src/current/a/b/c"));
    EXPECT_TRUE(setup_host::walk_up_for_project_root(t.path("src/current/a/b/c")));
    EXPECT_EQ(g_state.project_root, t.path("src/current"));
    EXPECT_FALSE(setup_host::looks_like_project_root(t.path("releases")));

    std::string out;
    EXPECT_TRUE(setup_host::join_path(out, "a/", "b"));
    EXPECT_EQ(out, "a/b");
    EXPECT_EQ(setup_host::folder_of("x"), ".");
    EXPECT_EQ(setup_host::folder_of("/p/q//"), "/p");
}

TEST(SetupHandover, FoundProjectRunsOnlyWhenNoOtherUserCouldHavePlacedIt)
{
    Project p;
    fs::create_directories(p.tree.path("work/here"));
    ASSERT_EQ(forward_found(p, p.tree.path("work/here")), 7);

    // A project in a folder every user may write to is passed over.
    fs::remove(p.dump);
    fs::permissions(p.tree.path(), fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(forward_found(p, p.tree.path("work/here")), 99);
    EXPECT_FALSE(fs::exists(p.dump));
    fs::permissions(p.tree.path(), fs::perms::others_write, fs::perm_options::remove);

    if (!other_user::can_chown()) GTEST_SKIP() << other_user::kSkip;
    // A folder the members of another group may write to is passed over too.
    ASSERT_EQ(::chown(p.tree.path().c_str(), ::geteuid(), other_user::kGid), 0);
    fs::permissions(p.tree.path(), fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(forward_found(p, p.tree.path("work/here")), 99);
    EXPECT_FALSE(fs::exists(p.dump));
    fs::permissions(p.tree.path(), fs::perms::group_write, fs::perm_options::remove);
    ASSERT_EQ(::chown(p.tree.path().c_str(), ::geteuid(), ::getegid()), 0);

    // Planted by another user: neither the project nor its product runs.
    ASSERT_TRUE(other_user::give_away(p.tree.path()));
    EXPECT_EQ(forward_found(p, p.tree.path("work/here")), 99);
    EXPECT_FALSE(fs::exists(p.dump));
    ASSERT_EQ(::lchown(p.tree.path().c_str(), 0, 0), 0);
    // The project is the player's but its product is not.
    ASSERT_TRUE(other_user::give_away(p.tree.path("build-release/brinefall_2")));
    EXPECT_EQ(forward_found(p, p.tree.path("work/here")), 99);
    EXPECT_FALSE(fs::exists(p.dump));
}
