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

TEST(SetupHandover, PathsAndOneLineFiles)
{
    struct Join {
        const char* folder;
        const char* name;
        size_t size;
        const char* want;  // null: refused
    } joins[] = {
        {"a", "b", 1100, "a/b"},  {"a/", "b", 1100, "a/b"},  {"a\\", "b", 1100, "a\\b"}, {"", "b", 1100, "b"},
        {"", "", 1100, nullptr},  {"ab", "c", 5, "ab/c"},    {"ab", "cd", 5, nullptr},   {"/", "x", 1100, "/x"},
    };
    for (const Join& j : joins) {
        std::string out = "before";
        EXPECT_EQ(setup_host::join_path(out, j.folder, j.name, j.size), j.want != nullptr) << j.folder << "+" << j.name;
        EXPECT_EQ(out, j.want ? j.want : "before") << j.folder << "+" << j.name;
    }
    const std::pair<const char*, const char*> folders[] = {
        {"x", "."},      {"/p/q//", "/p"}, {"/x", "/"},     {"//x", "/"},      {"a/b", "a"},       {"a//b/", "a"},
        {"a\\b", "a"},   {"", "."},        {"/", "/"},      {"a\\\\b\\c", "a\\\\b"}, {"x/", "."},
        {"\\x", "/"},   {"\\", "/"},    {"\\\\", "/"}, {"\\\\x", "/"},
    };
    for (auto [path, want] : folders) EXPECT_EQ(setup_host::folder_of(path), want) << path;

    Tree t;
    Env env;
    for (auto [value, on] : {std::pair<const char*, bool>{"1", true}, {"yes", true}, {"0", false}, {"", false},
                             {"01", false}, {nullptr, false}}) {
        env.set("SETUP_TEST_SWITCH", value);
        EXPECT_EQ(setup_host::env_on("SETUP_TEST_SWITCH"), on) << (value ? value : "unset");
    }
    EXPECT_FALSE(setup_host::env_on(nullptr));

    // First lines: trailing blanks go, leading ones stay; the read stops at the limit.
    struct Line {
        std::string text, want;
        size_t max;
    } lines[] = {
        {"first \t\r\nsecond\n", "first", 8239}, {"  lead\n", "  lead", 8239}, {"", "", 8239},
        {"\nsecond", "", 8239},                  {"abcdef", "abc", 3},         {"ab \ncd", "ab", 3},
    };
    for (const Line& l : lines) {
        const std::string f = t.write("line.txt", l.text);
        EXPECT_EQ(setup_host::first_line_trimmed(f, l.max), l.want) << l.text;
    }
    EXPECT_EQ(setup_host::first_line_trimmed(t.path("none.txt")), "");

    // A one-line file is written with its newline; an empty text removes it.
    const std::string f = t.path("one.cfg");
    setup_host::write_line_file(f, "/discs/a.cue");
    EXPECT_EQ(Tree::read(f), "/discs/a.cue\n");
    setup_host::write_line_file(f, "");
    EXPECT_FALSE(fs::exists(f));
    setup_host::write_line_file("", "x");

    // Side files go beside the executable.
    const std::string exe = t.write("bin/prog", "", true);
    setup_host::write_sidecar_near_exe(exe, "disc.cfg", "/d.cue");
    EXPECT_EQ(Tree::read(t.path("bin/disc.cfg")), "/d.cue\n");
    setup_host::write_sidecar_near_exe(exe, "disc.cfg", "");
    EXPECT_FALSE(fs::exists(t.path("bin/disc.cfg")));
    setup_host::write_sidecar_near_exe(exe, "", "x");
    setup_host::write_sidecar_near_exe(exe, nullptr, "x");
    setup_host::write_sidecar_near_exe("", "disc.cfg", "x");
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path("bin")), fs::directory_iterator()), 1);
    // A folder of 1100 characters is too long for a side file.
    auto folder_of_length = [&](size_t n) {
        std::string f = t.path();
        while (f.size() < n) f += "/" + std::string(std::min<size_t>(200, n - f.size() - 1), 'd');
        fs::create_directories(f);
        return f;
    };
    const std::string deep = folder_of_length(1100);
    ASSERT_EQ(deep.size(), 1100u);
    setup_host::write_sidecar_near_exe(deep + "/prog", "disc.cfg", "x");
    EXPECT_FALSE(fs::exists(deep + "/disc.cfg"));
    const std::string fits = folder_of_length(1099);
    ASSERT_EQ(fits.size(), 1099u);
    setup_host::write_sidecar_near_exe(fits + "/prog", "disc.cfg", "x");
    EXPECT_TRUE(fs::exists(fits + "/disc.cfg"));
    setup_host::write_sidecar_near_exe(fits + "/prog", std::string(100, 'n').c_str(), "x");
    EXPECT_FALSE(fs::exists(fits + "/" + std::string(100, 'n'))) << "the whole path is at most 1199 characters";
    setup_host::write_sidecar_near_exe(fits + "/prog", std::string(99, 'n').c_str(), "x");
    EXPECT_TRUE(fs::exists(fits + "/" + std::string(99, 'n')));

    // Inside a folder: strictly below it, on a component boundary.
    fs::create_directories(t.path("b/c"));
    fs::create_directories(t.path("bc"));
    EXPECT_TRUE(setup_host::path_inside(t.path("b/c"), t.path("b")));
    EXPECT_FALSE(setup_host::path_inside(t.path("bc"), t.path("b")));
    EXPECT_FALSE(setup_host::path_inside(t.path("b"), t.path("b")));
    EXPECT_FALSE(setup_host::path_inside(t.path("b"), t.path("b/c")));
    EXPECT_FALSE(setup_host::path_inside(t.path("none"), t.path()));
    EXPECT_FALSE(setup_host::path_inside(t.path("b"), t.path("none")));
    EXPECT_FALSE(setup_host::path_inside("/", "/"));
    fs::create_directories(t.path("c/d"));
    EXPECT_FALSE(setup_host::path_inside(t.path("c/d"), t.path("b"))) << "a separator at the same place is not enough";
    EXPECT_TRUE(setup_host::path_inside(t.path("b"), "/"));
    EXPECT_TRUE(setup_host::path_inside(t.path("b/c/../c"), t.path("b")));
    EXPECT_TRUE(setup_host::host_paths_same_file(t.path("b/c/.."), t.path("b")));
    EXPECT_FALSE(setup_host::host_paths_same_file(t.path("b"), t.path("bc")));
    EXPECT_FALSE(setup_host::host_paths_same_file(t.path("none"), t.path("none")));

    EXPECT_EQ(setup_host::retail_bios_stems(), std::vector<std::string>{"SCPH1001"});
}

TEST(SetupHandover, LauncherArgumentAndExistingFiles)
{
    Env env;
    env.set("PSX_NO_LAUNCHER", nullptr);
    env.set("PSX_HEADLESS", nullptr);
    struct Case {
        std::vector<const char*> args;
        int adds;
    } cases[] = {
        {{"p"}, 1},
        {{"p", "--renderer", "vulkan"}, 1},
        {{"p", "--launcher"}, 0},
        {{"p", "--no-launcher"}, 0},
        {{"p", "x", "--headless"}, 0},
        {{"p", "--replay"}, 1},
        {{"p", "--replay", "r.rpl"}, 0},
        {{"--headless"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        EXPECT_EQ(setup_host::handover_adds_launcher(int(c.args.size()), argv.data()), c.adds) << c.args.size();
    }
    // Arguments stop at the count and at the first null.
    char p[] = "p", headless[] = "--headless", replay[] = "--replay", file[] = "f";
    char* stop[] = {p, nullptr, headless, nullptr};
    EXPECT_EQ(setup_host::handover_adds_launcher(3, stop), 1);
    char* counted[] = {p, replay, file, nullptr};
    EXPECT_EQ(setup_host::handover_adds_launcher(2, counted), 1);
    char* beyond[] = {p, headless, nullptr};
    EXPECT_EQ(setup_host::handover_adds_launcher(1, beyond), 1);
    char* replay_of_nothing[] = {p, replay, nullptr, file, nullptr};
    EXPECT_EQ(setup_host::handover_adds_launcher(4, replay_of_nothing), 1);
    char* plain[] = {p, nullptr};
    for (auto [value, adds] : {std::pair<const char*, int>{"", 1}, {"0", 1}, {"0x", 1}, {"1", 0}, {"yes", 0}}) {
        env.set("PSX_HEADLESS", value);
        EXPECT_EQ(setup_host::handover_adds_launcher(1, plain), adds) << value;
    }
    env.set("PSX_HEADLESS", nullptr);
    env.set("PSX_NO_LAUNCHER", "");
    EXPECT_EQ(setup_host::handover_adds_launcher(1, plain), 0) << "set to any value";

    // A file name is tried as given, then in the project root, then beside the product.
    Tree t;
    setup_host::codegen_state_reset();
    const std::string in_root = t.write("root/bios.bin", "r");
    const std::string beside = t.write("build/bios2.bin", "b");
    t.write("build/bios.bin", "b");
    g_state.project_root = t.path("root");
    g_state.exe_path = t.path("build/prog");
    std::string out = "stale";
    EXPECT_TRUE(setup_host::absolutize_existing_file(out, "bios.bin"));
    EXPECT_EQ(out, in_root);
    EXPECT_TRUE(setup_host::absolutize_existing_file(out, "bios2.bin"));
    EXPECT_EQ(out, beside);
    EXPECT_TRUE(setup_host::absolutize_existing_file(out, t.path("root/../build/bios.bin")));
    EXPECT_EQ(out, t.path("build/bios.bin")) << "the resolved real path";
    EXPECT_FALSE(setup_host::absolutize_existing_file(out, "missing.bin"));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(setup_host::absolutize_existing_file(out, ""));
    fs::create_directories(t.path("root/adir"));
    EXPECT_FALSE(setup_host::absolutize_existing_file(out, "adir")) << "a folder is no file";
    // Absolute names are not joined to the root.
    EXPECT_FALSE(setup_host::absolutize_existing_file(out, "/bios.bin"));
    g_state.project_root.clear();
    EXPECT_TRUE(setup_host::absolutize_existing_file(out, "bios.bin"));
    EXPECT_EQ(out, t.path("build/bios.bin"));
    g_state.exe_path.clear();
    EXPECT_FALSE(setup_host::absolutize_existing_file(out, "bios2.bin"));
    setup_host::codegen_state_reset();
}

TEST(SetupHandover, BuildFolderProductNameAndDiagnosticRequest)
{
    Tree t;
    Env env;
    env.set("BRINEFALL_2_BUILD_DIR", nullptr);
    env.set("LUMIVANE_DIAGNOSTIC", nullptr);
    setup_host::codegen_state_reset();
    g_state.cfg = &kCodegenConfig;
    g_state.project_root = t.path();
    g_state.cmake_target = kCodegenConfig.cmake_target;
    g_state.exe_basename = kCodegenConfig.exe_basename;
    // No folder yet: the configured one, whether it exists or not.
    ASSERT_TRUE(setup_host::resolve_build_paths());
    EXPECT_EQ(g_state.build_dir, t.path("build-release"));
    EXPECT_EQ(g_state.exe_path, t.path("build-release/brinefall_2"));
    // The first existing folder in the order configured, "build-release", "build", "build-ci".
    for (const char* name : {"build-ci", "build", "build-release"}) {
        fs::create_directories(t.path(name));
        ASSERT_TRUE(setup_host::resolve_build_paths());
        EXPECT_EQ(g_state.build_dir, t.path(name));
    }
    fs::remove(t.path("build-release"));
    t.write("build-release", "a file is no folder");
    ASSERT_TRUE(setup_host::resolve_build_paths());
    EXPECT_EQ(g_state.build_dir, t.path("build"));
    // The variable wins, existing or not.
    env.set("BRINEFALL_2_BUILD_DIR", "/elsewhere/b");
    ASSERT_TRUE(setup_host::resolve_build_paths());
    EXPECT_EQ(g_state.exe_path, "/elsewhere/b/brinefall_2");
    env.set("BRINEFALL_2_BUILD_DIR", "");
    ASSERT_TRUE(setup_host::resolve_build_paths());
    EXPECT_EQ(g_state.build_dir, t.path("build"));

    // The configured folder comes first and is the one named when none exists; with no configuration,
    // LUMIVANE_BUILD_DIR and "build", then "build-release".
    {
        Tree u;
        Env own_env;
        own_env.set("LUMIVANE_BUILD_DIR", nullptr);
        CodegenHostConfig own = kCodegenConfig;
        own.build_dir = "mine";
        g_state.project_root = u.path();
        const CodegenHostConfig* const configs[] = {&own, nullptr};
        for (const CodegenHostConfig* cfg : configs) {
            g_state.cfg = cfg;
            ASSERT_TRUE(setup_host::resolve_build_paths());
            EXPECT_EQ(g_state.build_dir, u.path(cfg ? "mine" : "build-release"));
        }
        fs::create_directories(u.path("build-release"));
        fs::create_directories(u.path("mine"));
        g_state.cfg = &own;
        ASSERT_TRUE(setup_host::resolve_build_paths());
        EXPECT_EQ(g_state.build_dir, u.path("mine"));
        g_state.cfg = nullptr;
        ASSERT_TRUE(setup_host::resolve_build_paths());
        EXPECT_EQ(g_state.build_dir, u.path("build-release"));
        fs::create_directories(u.path("build"));
        ASSERT_TRUE(setup_host::resolve_build_paths());
        EXPECT_EQ(g_state.build_dir, u.path("build"));
        own_env.set("LUMIVANE_BUILD_DIR", "/x/b");
        ASSERT_TRUE(setup_host::resolve_build_paths());
        EXPECT_EQ(g_state.build_dir, "/x/b");
        // A build folder named by the variable too long to hold the product.
        for (auto [length, ok] : {std::pair{size_t(1087), true}, {size_t(1088), false}}) {
            const std::string folder = "/" + std::string(length - 1, 'b');
            own_env.set("LUMIVANE_BUILD_DIR", folder.c_str());
            g_state.build_dir = g_state.exe_path = "before";
            EXPECT_EQ(setup_host::resolve_build_paths(), ok) << length;
            EXPECT_EQ(g_state.build_dir, ok ? folder : "before") << length;
            EXPECT_EQ(g_state.exe_path, ok ? folder + "/brinefall_2" : "before") << length;
        }
        g_state.cfg = &kCodegenConfig;
        g_state.project_root = t.path();
    }

    // The exe-name file's first line names the product, up to 255 characters.
    const std::string name_file = "build/lumivane_exe_name-psx-runtime.txt";
    struct Name {
        std::string line, want;
    } names[] = {
        {"bin/game \r\nignored\n", "bin/game"},
        {std::string(255, 'n') + "\n", std::string(255, 'n')},
        {std::string(256, 'n') + "\n", "brinefall_2"},
        {"\n", "brinefall_2"},
    };
    for (const Name& n : names) {
        t.write(name_file, n.line);
        ASSERT_TRUE(setup_host::resolve_build_paths());
        EXPECT_EQ(g_state.exe_path, t.path("build/" + n.want)) << n.line.size();
    }

    // The diagnostic product is named the same way, in its own folder.
    t.write("build-diagnostic/lumivane_exe_name-psx-runtime.txt", "diag\n");
    EXPECT_FALSE(setup_host::diagnostic_build_present());
    t.write("build-diagnostic/diag", "", true);
    EXPECT_TRUE(setup_host::diagnostic_build_present());

    char p[] = "p", diag[] = "--diagnostic", other[] = "--diagnostics";
    char* plain[] = {p, other, nullptr};
    char* asked[] = {p, other, diag, nullptr};
    EXPECT_FALSE(setup_host::diagnostic_requested(2, plain));
    EXPECT_TRUE(setup_host::diagnostic_requested(3, asked));
    EXPECT_FALSE(setup_host::diagnostic_requested(2, asked)) << "only the counted arguments";
    char* named[] = {diag, nullptr};
    EXPECT_FALSE(setup_host::diagnostic_requested(1, named)) << "the program's own name is no argument";
    char* cut[] = {p, nullptr, diag, nullptr};
    EXPECT_FALSE(setup_host::diagnostic_requested(3, cut)) << "the arguments end at the first null";
    env.set("LUMIVANE_DIAGNOSTIC", "0");
    EXPECT_FALSE(setup_host::diagnostic_requested(2, plain));
    env.set("LUMIVANE_DIAGNOSTIC", "1");
    EXPECT_TRUE(setup_host::diagnostic_requested(2, plain));
    env.set("LUMIVANE_DIAGNOSTIC", nullptr);
    fs::create_directories(t.path("diagnostic-mode.txt"));
    EXPECT_FALSE(setup_host::diagnostic_requested(2, plain)) << "the marker must be a file";
    fs::remove(t.path("diagnostic-mode.txt"));
    t.write("diagnostic-mode.txt", "");
    EXPECT_TRUE(setup_host::diagnostic_requested(2, plain));
    setup_host::codegen_state_reset();
}

TEST(SetupHandover, ConfigurationSlotsAndTheirDefaults)
{
    setup_host::codegen_state_reset();
    auto slots = [] {
        return std::vector<std::string>{setup_host::cfg_display_name(), setup_host::cfg_cli_script(),
                                        setup_host::cfg_root_marker(), setup_host::cfg_config_file(),
                                        setup_host::cfg_game_dispatch()};
    };
    const std::vector<std::string> defaults = {"Game", "lumivane/lumivane_cli.py", "game.toml", "game.toml",
                                               "generated/SLUS_093.47_dispatch.c"};
    EXPECT_EQ(slots(), defaults) << "no configuration";
    CodegenHostConfig empty{};
    empty.display_name = "";
    empty.cli_script = "";
    g_state.cfg = &empty;
    EXPECT_EQ(slots(), defaults) << "empty or null slots";
    CodegenHostConfig own{};
    own.display_name = "D";
    own.cli_script = "tools/cli.py";
    own.root_marker = "marker.toml";
    own.config_file = "config.toml";
    own.game_dispatch = "generated/X_dispatch.c";
    g_state.cfg = &own;
    EXPECT_EQ(slots(), (std::vector<std::string>{"D", "tools/cli.py", "marker.toml", "config.toml",
                                                 "generated/X_dispatch.c"}));

    // A configuration without its build target or product name counts as absent.
    EXPECT_FALSE(setup_host::cfg_usable(nullptr));
    own.cmake_target = "t";
    EXPECT_FALSE(setup_host::cfg_usable(&own));
    own.cmake_target = nullptr;
    own.exe_basename = "e";
    EXPECT_FALSE(setup_host::cfg_usable(&own));
    own.cmake_target = "t";
    EXPECT_TRUE(setup_host::cfg_usable(&own));
    setup_host::codegen_state_reset();
}

TEST(SetupHandover, ReleasesLayout)
{
    Tree t;
    t.write("src/current/game.toml", "");
    t.write("src/current/lumivane/lumivane_cli.py", "");
    for (const char* d : {"releases/1.2.0/bin", "xreleases/1.0", "releases-old/1.0", "a/releases"})
        fs::create_directories(t.path(d));
    struct Case {
        std::string folder;
        bool found;
    } cases[] = {
        {t.path("releases"), true},          // the folder itself is "releases"
        {t.path("releases") + "//", true},   // with trailing separators
        {t.path("releases/1.2.0"), true},    // a version folder inside it
        {t.path("releases/1.2.0/bin"), true},
        {t.path("releases/1.2.0/bin/"), true},
        {t.path("xreleases/1.0"), false},
        {t.path("releases-old/1.0"), false},
        {t.path("a/releases"), false},       // its parent holds no src/current
    };
    for (const Case& c : cases) {
        setup_host::codegen_state_reset();
        g_state.cfg = &kCodegenConfig;
        EXPECT_EQ(setup_host::try_tervask_src_current(c.folder), c.found) << c.folder;
        EXPECT_EQ(g_state.project_root, c.found ? t.path("src/current") : "") << c.folder;
    }
    // A relative folder named "releases": its parent is the current folder.
    EXPECT_EQ(in_child(
                  [&] {
                      setup_host::codegen_state_reset();
                      g_state.cfg = &kCodegenConfig;
                      ::_exit(setup_host::try_tervask_src_current("releases") && g_state.project_root == "./src/current"
                                  ? 0
                                  : 1);
                  },
                  t.path()),
              0);
    setup_host::codegen_state_reset();
}

TEST(SetupHandover, ToolkitScriptAndRootMarker)
{
    Tree t;
    setup_host::codegen_state_reset();
    CodegenHostConfig own = kCodegenConfig;
    own.cli_script = "tools/cli.py";
    g_state.cfg = &own;
    std::string out = "before";
    EXPECT_FALSE(setup_host::resolve_cli_path(t.path(), out));
    EXPECT_EQ(out, "before");
    fs::create_directories(t.path("tools/cli.py"));
    EXPECT_FALSE(setup_host::resolve_cli_path(t.path(), out)) << "a folder is no script";
    t.write("lumivane/lumivane_cli.py", "");
    ASSERT_TRUE(setup_host::resolve_cli_path(t.path(), out));
    EXPECT_EQ(out, t.path("lumivane/lumivane_cli.py")) << "the default script when the configured one is missing";
    fs::remove(t.path("tools/cli.py"));
    t.write("tools/cli.py", "");
    ASSERT_TRUE(setup_host::resolve_cli_path(t.path(), out));
    EXPECT_EQ(out, t.path("tools/cli.py"));

    // The root marker and a script are both needed.
    EXPECT_FALSE(setup_host::looks_like_project_root(t.path()));
    t.write("game.toml", "");
    EXPECT_TRUE(setup_host::looks_like_project_root(t.path()));
    fs::remove(t.path("tools/cli.py"));
    fs::remove(t.path("lumivane/lumivane_cli.py"));
    EXPECT_FALSE(setup_host::looks_like_project_root(t.path()));
    fs::create_directories(t.path("lumivane/lumivane_cli.py"));
    EXPECT_FALSE(setup_host::looks_like_project_root(t.path()));

    // A side file needs an executable path: none is written in the working folder.
    fs::create_directories(t.path("cwd"));
    EXPECT_EQ(in_child([] { setup_host::write_sidecar_near_exe("", "disc.cfg", "x"); }, t.path("cwd")), 99);
    EXPECT_FALSE(fs::exists(t.path("cwd/disc.cfg")));
    setup_host::codegen_state_reset();
}

TEST(SetupHandover, WalkingUpAndItsBounds)
{
    Tree t;
    t.make_project(false);
    auto below = [&](const std::string& from, int levels) {
        std::string f = from;
        for (int i = 0; i < levels; ++i) f += "/d" + std::to_string(i);
        fs::create_directories(f);
        return f;
    };
    // Ten folders are tested: the start and nine above it.
    for (auto [levels, found] : {std::pair{9, true}, {10, false}, {0, true}}) {
        setup_host::codegen_state_reset();
        g_state.cfg = &kCodegenConfig;
        EXPECT_EQ(setup_host::walk_up_for_project_root(below(t.path(), levels)), found) << levels;
        EXPECT_EQ(g_state.project_root, found ? t.path() : "") << levels;
    }
    // A project folder of up to 1023 characters is taken.
    for (auto [length, found] : {std::pair{size_t(1023), true}, {size_t(1024), false}}) {
        std::string f = t.path();
        while (f.size() + 201 < length) f += "/" + std::string(200, 'p');
        f += "/" + std::string(length - f.size() - 1, 'q');
        ASSERT_EQ(f.size(), length);
        fs::create_directories(f);
        std::ofstream(f + "/game.toml") << "";
        fs::create_directories(f + "/lumivane");
        std::ofstream(f + "/lumivane/lumivane_cli.py") << "";
        setup_host::codegen_state_reset();
        g_state.cfg = &kCodegenConfig;
        // A refused one leaves the walk to the project above it.
        EXPECT_TRUE(setup_host::walk_up_for_project_root(f)) << length;
        EXPECT_EQ(g_state.project_root, found ? f : t.path()) << length;
    }

    // The releases layout moves up eight times at most.
    t.write("src/current/game.toml", "");
    t.write("src/current/lumivane/lumivane_cli.py", "");
    for (auto [levels, found] : {std::pair{7, true}, {8, false}}) {
        setup_host::codegen_state_reset();
        g_state.cfg = &kCodegenConfig;
        EXPECT_EQ(setup_host::try_tervask_src_current(below(t.path("releases/v"), levels)), found) << levels;
    }

    // A folder another user may write to is refused every time it is reached.
    Tree open;
    open.make_project(false);
    fs::permissions(open.path(), fs::perms::others_write, fs::perm_options::add);
    for (int round = 0; round < 2; ++round) {
        setup_host::codegen_state_reset();
        g_state.cfg = &kCodegenConfig;
        EXPECT_FALSE(setup_host::walk_up_for_project_root(open.path())) << round;
        EXPECT_EQ(g_state.project_root, "") << round;
    }
    fs::permissions(open.path(), fs::perms::others_write, fs::perm_options::remove);

    // The variable's folder is taken only when it is a project; else discovery goes on from the working folder.
    Tree empty;
    const std::string inside = below(t.path(), 2);
    EXPECT_EQ(in_child(
                  [&] {
                      ::setenv("BRINEFALL_2_PROJECT_ROOT", empty.path().c_str(), 1);
                      setup_host::codegen_state_reset();
                      g_state.cfg = &kCodegenConfig;
                      ::_exit(setup_host::discover_project_root() && g_state.project_root == t.path() ? 0 : 1);
                  },
                  inside),
              0);
    setup_host::codegen_state_reset();
}

TEST(SetupHandover, RunningProgramsFolder)
{
    Tree t;
    Env env;
    char self[PATH_MAX];
    ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
    std::string out;
    env.set("APPIMAGE", nullptr);
    ASSERT_TRUE(setup_host::resolve_host_exe_dir(out));
    EXPECT_EQ(out, setup_host::folder_of(self));
    ASSERT_TRUE(setup_host::host_self_exe_path(out));
    EXPECT_EQ(out, self);
    // An AppImage that exists stands for the program; one that does not is passed over.
    const std::string image = t.write("apps/Game.AppImage", "", true);
    env.set("APPIMAGE", image.c_str());
    ASSERT_TRUE(setup_host::resolve_host_exe_dir(out));
    EXPECT_EQ(out, t.path("apps"));
    ASSERT_TRUE(setup_host::host_self_exe_path(out));
    EXPECT_EQ(out, image);
    env.set("APPIMAGE", t.path("apps/none").c_str());
    ASSERT_TRUE(setup_host::resolve_host_exe_dir(out));
    EXPECT_EQ(out, setup_host::folder_of(self));
    ASSERT_TRUE(setup_host::host_self_exe_path(out));
    EXPECT_EQ(out, self);
    // Paths of the image: up to 1023 characters for its folder's search, 1099 for the program's own path.
    auto file_of_length = [&](size_t n) {
        std::string f = t.path();
        while (f.size() + 201 < n) f += "/" + std::string(200, 'a' + char(n % 7));
        fs::create_directories(f);
        f += "/" + std::string(n - f.size() - 1, 'f');
        t.write(f.substr(t.path().size() + 1), "");
        return f;
    };
    for (size_t n : {1023u, 1024u, 1099u, 1100u}) {
        const std::string f = file_of_length(n);
        ASSERT_EQ(f.size(), n);
        env.set("APPIMAGE", f.c_str());
        out = "before";
        EXPECT_EQ(setup_host::resolve_host_exe_dir(out), n <= 1023) << n;
        EXPECT_EQ(out, n <= 1023 ? setup_host::folder_of(f) : "before") << n;
        EXPECT_EQ(setup_host::host_self_exe_path(out), n < 1100) << n;
    }
}

TEST(SetupHandover, DiscoveryOrder)
{
    Tree t;
    t.write("src/current/game.toml", "");
    t.write("src/current/lumivane/lumivane_cli.py", "");
    fs::create_directories(t.path("releases/v/bin"));
    const std::string image = t.write("src/current/out/Game.AppImage", "", true);
    const std::string released = t.write("releases/v/bin/Game.AppImage", "", true);
    Tree elsewhere;
    // Runs discovery in a child started in cwd; 0 when it found want (empty: found nothing).
    auto discover = [&](const std::string& cwd, const char* appimage, const char* root_env, const std::string& want) {
        return in_child(
            [&] {
                ::unsetenv("BRINEFALL_2_PROJECT_ROOT");
                if (root_env) ::setenv("BRINEFALL_2_PROJECT_ROOT", root_env, 1);
                if (appimage) ::setenv("APPIMAGE", appimage, 1);
                else ::unsetenv("APPIMAGE");
                setup_host::codegen_state_reset();
                g_state.cfg = &kCodegenConfig;
                const bool found = setup_host::discover_project_root();
                ::_exit(found == !want.empty() && g_state.project_root == want ? 0 : 1);
            },
            cwd);
    };
    const std::string project = t.path("src/current");
    EXPECT_EQ(discover(t.path("releases/v/bin"), nullptr, nullptr, project), 0) << "the releases layout from the working folder";
    EXPECT_EQ(discover(elsewhere.path(), image.c_str(), nullptr, project), 0) << "walking up from the program's folder";
    EXPECT_EQ(discover(elsewhere.path(), released.c_str(), nullptr, project), 0) << "the releases layout from it";
    EXPECT_EQ(discover(elsewhere.path(), elsewhere.write("x.AppImage", "").c_str(), nullptr, ""), 0) << "nothing";
    // A folder named by the variable is the player's own choice: no ownership test.
    fs::permissions(project, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(discover(elsewhere.path(), nullptr, project.c_str(), project), 0);
    EXPECT_EQ(discover(t.path("releases/v/bin"), nullptr, nullptr, ""), 0) << "found by searching: refused";
    fs::permissions(project, fs::perms::others_write, fs::perm_options::remove);
}

TEST(SetupHandover, WizardBiosChoiceDecidesTheBackends)
{
    Tree t;
    t.make_project(false);
    t.write("bios.cfg", "/dumps/SCPH1001.BIN\n");
    setup_host::codegen_state_reset();
    g_state.cfg = &kCodegenConfig;
    g_state.project_root = t.path();
    EXPECT_TRUE(setup_host::bios_backends_missing()) << "the file names a retail BIOS with no backend";
    // What the wizard chose in this run wins over the file.
    g_state.wizard_bios_explicit = true;
    g_state.wizard_bios.clear();
    EXPECT_FALSE(setup_host::bios_backends_missing()) << "no BIOS chosen: the bundled one";
    t.write("bios.cfg", "\n");
    g_state.wizard_bios = "/dumps/SCPH1001.BIN";
    EXPECT_TRUE(setup_host::bios_backends_missing());
    g_state.wizard_bios_explicit = false;
    EXPECT_FALSE(setup_host::bios_backends_missing());
    setup_host::codegen_state_reset();
}

namespace {

std::string g_relaunch_path;
int g_relaunch_answer = 1;

int relaunch_exe(char* out, size_t size)
{
    std::snprintf(out, size, "%s", g_relaunch_path.c_str());
    return g_relaunch_answer;
}

}  // namespace

// After a rebuild the launcher starts the product again: the disc and BIOS
// chosen reach the files the product reads, then the product runs with the
// launcher from the project root.
TEST(SetupHandover, RelaunchWritesTheChoicesAndRunsTheProduct)
{
    Project p;
    const std::string root = p.tree.path();
    const std::string product = p.tree.path("build-release/brinefall_2");
    const std::string bios = p.tree.write("dumps/SCPH1001.BIN", "bios");
    fs::create_directories(p.tree.path("cwd"));
    const std::string cwd = p.tree.path("cwd");
    // Runs the relaunch in a child started in cwd; 7 when the product ran.
    auto relaunch = [&](const char* disc, const std::string& exe_path = "", const std::string& build_dir = "",
                        const std::string& wizard_bios = "", bool wizard_explicit = false) {
        return in_child(
            [&] {
                ::setenv("DUMP", p.dump.c_str(), 1);
                setup_host::codegen_state_reset();
                g_state.project_root = root;
                g_state.exe_path = exe_path;
                g_state.build_dir = build_dir;
                g_state.exe_basename = "brinefall_2";
                g_state.wizard_bios = wizard_bios;
                g_state.wizard_bios_explicit = wizard_explicit;
                static const CodegenLauncherServices services{relaunch_exe, nullptr};
                codegen_host_install_launcher_services(&services);
                psx_game_codegen_relaunch_or_exit(disc);
            },
            cwd);
    };
    auto clean = [&] {
        for (const std::string& f : {root + "/disc.cfg", root + "/bios.cfg", cwd + "/disc.cfg", cwd + "/bios.cfg",
                                     root + "/build-release/disc.cfg", root + "/build-release/bios.cfg",
                                     root + "/build-release/settings.toml", root + "/other/disc.cfg",
                                     root + "/other/bios.cfg", root + "/settings.toml", p.dump})
            fs::remove(f);
    };
    g_relaunch_path = product;
    g_relaunch_answer = 1;

    // A disc chosen: beside the product, in the working folder and in the project.
    clean();
    p.tree.write("settings.toml", "[video]\n");
    ASSERT_EQ(relaunch("/discs/a.cue"), 7);
    EXPECT_EQ(Tree::read(p.dump), root + "\n--launcher\n");
    for (const std::string& f : {root + "/build-release/disc.cfg", cwd + "/disc.cfg", root + "/disc.cfg"})
        EXPECT_EQ(Tree::read(f), "/discs/a.cue\n") << f;
    EXPECT_EQ(Tree::read(root + "/build-release/settings.toml"), "[video]\n");
    for (const std::string& f : {root + "/build-release/bios.cfg", cwd + "/bios.cfg", root + "/bios.cfg"})
        EXPECT_FALSE(fs::exists(f)) << f;

    // No disc given: the project's reaches the product, the working folder gets none.
    clean();
    p.tree.write("disc.cfg", "/discs/b.cue\n");
    ASSERT_EQ(relaunch(""), 7);
    EXPECT_EQ(Tree::read(root + "/build-release/disc.cfg"), "/discs/b.cue\n");
    EXPECT_FALSE(fs::exists(cwd + "/disc.cfg"));
    clean();
    p.tree.write("disc.cfg", "/discs/b.cue\n");
    ASSERT_EQ(relaunch(nullptr), 7);
    EXPECT_EQ(Tree::read(root + "/build-release/disc.cfg"), "/discs/b.cue\n");

    // A recorded product path other than the relaunched one takes the files; the relaunched one runs.
    clean();
    fs::create_directories(root + "/other");
    ASSERT_EQ(relaunch("/discs/c.cue", root + "/other/prog"), 7);
    EXPECT_EQ(Tree::read(root + "/other/disc.cfg"), "/discs/c.cue\n");
    EXPECT_FALSE(fs::exists(root + "/build-release/disc.cfg"));

    // The wizard's BIOS, named relative to the project, is written as its full path everywhere.
    clean();
    ASSERT_EQ(relaunch("/d.cue", "", "", "dumps/SCPH1001.BIN", true), 7);
    for (const std::string& f : {root + "/build-release/bios.cfg", cwd + "/bios.cfg", root + "/bios.cfg"})
        EXPECT_EQ(Tree::read(f), bios + "\n") << f;
    // One that names no file counts as none chosen: the bundled BIOS, so every choice is removed.
    p.tree.write("other/bios.cfg", "x\n");
    ASSERT_EQ(relaunch("/d.cue", "", root + "/other", "dumps/none.bin", true), 7);
    for (const std::string& f : {root + "/build-release/bios.cfg", cwd + "/bios.cfg", root + "/bios.cfg",
                                 root + "/other/bios.cfg"})
        EXPECT_FALSE(fs::exists(f)) << f;
    // Not chosen in this run: the working folder's file, then the project's.
    clean();
    p.tree.write("cwd/bios.cfg", "../dumps/SCPH1001.BIN\n");
    p.tree.write("bios.cfg", "/none\n");
    ASSERT_EQ(relaunch("/d.cue"), 7);
    EXPECT_EQ(Tree::read(root + "/build-release/bios.cfg"), bios + "\n");
    EXPECT_EQ(Tree::read(root + "/bios.cfg"), bios + "\n");
    EXPECT_EQ(Tree::read(cwd + "/bios.cfg"), bios + "\n");
    clean();
    p.tree.write("bios.cfg", "dumps/SCPH1001.BIN\n");
    ASSERT_EQ(relaunch("/d.cue"), 7);
    EXPECT_EQ(Tree::read(root + "/build-release/bios.cfg"), bios + "\n");
    EXPECT_EQ(Tree::read(cwd + "/bios.cfg"), bios + "\n");
    // A name that leads nowhere changes nothing.
    clean();
    p.tree.write("bios.cfg", "dumps/none.bin\n");
    ASSERT_EQ(relaunch("/d.cue"), 7);
    EXPECT_FALSE(fs::exists(root + "/build-release/bios.cfg"));
    EXPECT_EQ(Tree::read(root + "/bios.cfg"), "dumps/none.bin\n");

    // No path to relaunch, or one the player could not have placed: the program ends with 1.
    clean();
    g_relaunch_answer = 0;
    EXPECT_EQ(relaunch("/d.cue"), 1);
    EXPECT_FALSE(fs::exists(root + "/disc.cfg"));
    g_relaunch_answer = 1;
    g_relaunch_path.clear();
    EXPECT_EQ(relaunch("/d.cue"), 1);
    EXPECT_FALSE(fs::exists(cwd + "/disc.cfg")) << "nothing is written for an empty path";
    // A name of one character is a path.
    g_relaunch_path = "p";
    p.tree.write("p", kDumpingProduct, true);
    EXPECT_EQ(relaunch(nullptr), 7);
    fs::remove(p.dump);
    EXPECT_EQ(in_child([&] {
                  static const CodegenLauncherServices none{nullptr, nullptr};
                  codegen_host_install_launcher_services(&none);
                  psx_game_codegen_relaunch_or_exit("/d.cue");
              }),
              1);
    EXPECT_EQ(in_child([&] {
                  codegen_host_install_launcher_services(nullptr);
                  psx_game_codegen_relaunch_or_exit("/d.cue");
              }),
              1);
    g_relaunch_path = product;
    fs::permissions(root + "/build-release", fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(relaunch("/d.cue"), 1);
    EXPECT_FALSE(fs::exists(p.dump));
    fs::permissions(root + "/build-release", fs::perms::others_write, fs::perm_options::remove);
    // A product that cannot be run ends the program too.
    fs::permissions(product, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    EXPECT_EQ(relaunch("/d.cue"), 1);
}

// Whether the setup host has to generate: the game's code or the chosen BIOS's backend missing.
TEST(SetupHandover, SourcesMissingAsksTheConfiguredProject)
{
    Tree t, elsewhere;
    t.make_project(true);
    const std::string image = elsewhere.write("Game.AppImage", "", true);
    // Runs the question in a child started outside the project; its answer is the exit status.
    auto ask = [&](const CodegenHostConfig* cfg, const char* root_env, const std::string& preset_root,
                   const CodegenHostConfig* preset_cfg = nullptr) {
        return in_child(
            [&] {
                ::unsetenv("BRINEFALL_2_PROJECT_ROOT");
                if (root_env) ::setenv("BRINEFALL_2_PROJECT_ROOT", root_env, 1);
                ::setenv("APPIMAGE", image.c_str(), 1);
                setup_host::codegen_state_reset();
                g_state.project_root = preset_root;
                g_state.cfg = preset_cfg;
                ::_exit(lumivane_codegen_host_sources_missing(cfg));
            },
            elsewhere.path());
    };
    EXPECT_EQ(ask(&kCodegenConfig, t.path().c_str(), ""), 0);
    // The configured game code is what counts, not the default name.
    fs::remove(t.path("generated/SCUS_907.31_dispatch.c"));
    t.write("generated/SLUS_093.47_dispatch.c", "");
    EXPECT_EQ(ask(&kCodegenConfig, t.path().c_str(), ""), 1);
    // A configuration already in use stays.
    CodegenHostConfig other = kCodegenConfig;
    other.game_dispatch = "generated/SLUS_093.47_dispatch.c";
    EXPECT_EQ(ask(&kCodegenConfig, t.path().c_str(), "", &other), 0);
    // No usable configuration, or no project: nothing to generate here.
    CodegenHostConfig unusable = kCodegenConfig;
    unusable.exe_basename = nullptr;
    EXPECT_EQ(ask(&unusable, t.path().c_str(), ""), 0);
    EXPECT_EQ(ask(nullptr, t.path().c_str(), ""), 0);
    EXPECT_EQ(ask(&kCodegenConfig, nullptr, ""), 0);
    // A project already found is asked without searching again.
    EXPECT_EQ(ask(&kCodegenConfig, nullptr, t.path()), 1);
}

// The project's disc and settings reach the product's folder only where the product has none of its own.
TEST(SetupHandover, DiscAndSettingsSyncRules)
{
    Project p;
    setup_host::codegen_state_reset();
    g_state.project_root = p.tree.path();
    const std::string product = p.tree.path("build-release/brinefall_2");
    const std::string disc_cfg = p.tree.path("build-release/disc.cfg");
    struct Disc {
        const char* project;  // null: no file
        const char* beside;   // null: no file
        std::string want;     // null: no file
    };
    const std::string long_disc(9000, 'd');
    const Disc discs[] = {
        {"/a.cue\n", nullptr, "/a.cue\n"},
        {"/a.cue \t\r\n\n", "", "/a.cue\n"},
        {"/a.cue", "\r\n", "/a.cue\n"},
        {"/a.cue", "\n", "/a.cue\n"},
        {"/a.cue", "x", "x"},
        {"/a.cue", " ", " "},
        {nullptr, nullptr, ""},
        {nullptr, "\n", "\n"},
        {" \t\r\n", nullptr, ""},
        {" \t\r\n", "\n", "\n"},
        {"\n/b.cue", nullptr, "\n/b.cue\n"},
        {long_disc.c_str(), nullptr, std::string(8239, 'd') + "\n"},
    };
    for (const Disc& d : discs) {
        fs::remove(disc_cfg);
        fs::remove(p.tree.path("disc.cfg"));
        if (d.project) p.tree.write("disc.cfg", d.project);
        if (d.beside) p.tree.write("build-release/disc.cfg", d.beside);
        setup_host::sync_project_disc_cfg_to_product(product);
        EXPECT_EQ(fs::exists(disc_cfg) ? Tree::read(disc_cfg) : "", d.want) << (d.project ? d.project : "none");
    }
    // Nothing happens without a product or a project, or when the product lies in the project's own folder.
    fs::remove(disc_cfg);
    p.tree.write("disc.cfg", "\n/c.cue \n");
    fs::create_directories(p.tree.path("cwd"));
    EXPECT_EQ(in_child([] { setup_host::sync_project_disc_cfg_to_product(""); }, p.tree.path("cwd")), 99);
    EXPECT_FALSE(fs::exists(p.tree.path("cwd/disc.cfg"))) << "no product: not even in the working folder";
    setup_host::sync_project_disc_cfg_to_product(p.tree.path("brinefall_2"));
    EXPECT_EQ(Tree::read(p.tree.path("disc.cfg")), "\n/c.cue \n");

    // Settings are copied whole, never over a file or link already there, never from nothing.
    const std::string settings = p.tree.path("build-release/settings.toml");
    setup_host::sync_project_settings_to_product(product);
    EXPECT_FALSE(fs::exists(settings));
    std::string big;
    for (int i = 0; big.size() < 40000; ++i) big += "key" + std::to_string(i) + " = " + std::to_string(i * 7) + "\n";
    p.tree.write("settings.toml", big);
    EXPECT_EQ(in_child([] { setup_host::sync_project_settings_to_product(""); }, p.tree.path("cwd")), 99);
    EXPECT_FALSE(fs::exists(p.tree.path("cwd/settings.toml")));
    fs::create_symlink(p.tree.path("nowhere"), settings);
    setup_host::sync_project_settings_to_product(product);
    EXPECT_TRUE(fs::is_symlink(settings));
    EXPECT_FALSE(fs::exists(p.tree.path("nowhere")));
    fs::remove(settings);
    // A temporary file left by another copy holds this one back and stays.
    p.tree.write("build-release/settings.toml.setup.tmp", "other");
    setup_host::sync_project_settings_to_product(product);
    EXPECT_FALSE(fs::exists(settings));
    EXPECT_EQ(Tree::read(settings + ".setup.tmp"), "other");
    fs::remove(settings + ".setup.tmp");
    setup_host::sync_project_settings_to_product(product);
    EXPECT_EQ(Tree::read(settings), big);
    EXPECT_FALSE(fs::exists(settings + ".setup.tmp"));
    // A file of one byte, and one a byte longer than a whole piece of the copy.
    for (const std::string& text : {std::string("x"), std::string(16385, 'y')}) {
        fs::remove(settings);
        p.tree.write("settings.toml", text);
        setup_host::sync_project_settings_to_product(product);
        EXPECT_EQ(Tree::read(settings), text) << text.size();
    }
    p.tree.write("settings.toml", big);
    // Without a project nothing is copied, not even from the working folder.
    fs::remove(settings);
    EXPECT_EQ(in_child(
                  [&] {
                      g_state.project_root.clear();
                      setup_host::sync_project_disc_cfg_to_product(product);
                      setup_host::sync_project_settings_to_product(product);
                  },
                  p.tree.path()),
              99);
    EXPECT_FALSE(fs::exists(disc_cfg));
    EXPECT_FALSE(fs::exists(settings));
    setup_host::sync_project_settings_to_product(product);
    // The product in the project's folder: its settings are the project's own.
    setup_host::sync_project_settings_to_product(p.tree.path("brinefall_2"));
    EXPECT_EQ(Tree::read(p.tree.path("settings.toml")), big);
    // An unreadable project file copies nothing.
    fs::remove(settings);
    fs::remove(p.tree.path("settings.toml"));
    fs::create_directories(p.tree.path("settings.toml"));
    setup_host::sync_project_settings_to_product(product);
    EXPECT_FALSE(fs::exists(settings));
    EXPECT_FALSE(fs::exists(settings + ".setup.tmp"));
    setup_host::codegen_state_reset();
}

// The self-check and the diagnostics collection answer in place of the product, whatever else is asked.
TEST(SetupHandover, SelfCheckAndDiagnosticsRunInsteadOfTheProduct)
{
    Project p;
    EXPECT_EQ(forward(p, {"--setup-selfcheck"}), 0);
    EXPECT_EQ(forward(p, {"--headless", "--setup-selfcheck"}), 0);
    EXPECT_FALSE(fs::exists(p.dump));
    fs::remove(p.tree.path("generated/SCUS_907.31_dispatch.c"));
    EXPECT_EQ(forward(p, {"--setup-selfcheck"}), 2) << "sources missing";
    p.tree.write("generated/SCUS_907.31_dispatch.c", "");
    // The toolkit's diagnostics command reports; its exit status is the host's.
    p.tree.write("lumivane/lumivane_cli.py", "import sys\nsys.exit(0 if sys.argv[1:3] == ['diagnostics', '--project-root'] else 5)\n");
    EXPECT_EQ(forward(p, {"--collect-diagnostics"}), 0);
    EXPECT_EQ(forward(p, {"--renderer", "x", "--collect-diagnostics"}), 0);
    p.tree.write("lumivane/lumivane_cli.py", "import sys\nsys.exit(3)\n");
    EXPECT_EQ(forward(p, {"--collect-diagnostics"}), 1);
    EXPECT_FALSE(fs::exists(p.dump));
    // Neither is looked for past the arguments counted.
    EXPECT_EQ(in_child([&] {
                  ::setenv("BRINEFALL_2_PROJECT_ROOT", p.tree.path().c_str(), 1);
                  ::setenv("DUMP", p.dump.c_str(), 1);
                  ::unsetenv("PSX_NO_LAUNCHER");
                  ::unsetenv("PSX_HEADLESS");
                  setup_host::codegen_state_reset();
                  char name[] = "brinefall_2", check[] = "--setup-selfcheck", collect[] = "--collect-diagnostics";
                  char* argv[] = {name, nullptr, check, collect, nullptr};
                  psx_game_codegen_forward_if_built(4, argv);
              }),
              7);
    // The switches count only as arguments: not as the program's name, nor past the count.
    auto run_with = [&](std::vector<const char*> args, int argc) {
        return in_child([&] {
            ::setenv("BRINEFALL_2_PROJECT_ROOT", p.tree.path().c_str(), 1);
            ::setenv("DUMP", p.dump.c_str(), 1);
            setup_host::codegen_state_reset();
            std::vector<char*> argv;
            for (const char* a : args) argv.push_back(const_cast<char*>(a));
            argv.push_back(nullptr);
            psx_game_codegen_forward_if_built(argc, argv.data());
        });
    };
    for (const char* sw : {"--setup-selfcheck", "--collect-diagnostics"}) {
        EXPECT_EQ(run_with({sw}, 1), 7) << sw;
        EXPECT_EQ(run_with({"brinefall_2", "--headless", sw}, 2), 7) << sw;
    }
    // A configuration without its product name never hands over.
    CodegenHostConfig unusable = kCodegenConfig;
    unusable.exe_basename = nullptr;
    EXPECT_EQ(in_child([&] {
                  ::setenv("BRINEFALL_2_PROJECT_ROOT", p.tree.path().c_str(), 1);
                  setup_host::codegen_state_reset();
                  char name[] = "brinefall_2";
                  char* argv[] = {name, nullptr};
                  lumivane_codegen_host_forward_if_built(&unusable, 1, argv);
              }),
              99);
    // Only the counted arguments reach the product.
    ASSERT_EQ(in_child([&] {
                  ::setenv("BRINEFALL_2_PROJECT_ROOT", p.tree.path().c_str(), 1);
                  ::setenv("DUMP", p.dump.c_str(), 1);
                  setup_host::codegen_state_reset();
                  char name[] = "brinefall_2", headless[] = "--headless", extra[] = "--extra";
                  char* argv[] = {name, headless, extra, nullptr};
                  psx_game_codegen_forward_if_built(2, argv);
              }),
              7);
    EXPECT_EQ(Tree::read(p.dump), p.tree.path() + "\n--headless\n");
}

// A diagnostic product asked for but not built yet: the build is tried, and when it gives none the normal product runs.
TEST(SetupHandover, MissingDiagnosticProductFallsBackToTheNormalOne)
{
    Project p;
    p.tree.write("lumivane/lumivane_cli.py", "import sys\nsys.exit(1)\n");
    ASSERT_EQ(forward(p, {"--diagnostic"}), 7);
    EXPECT_EQ(Tree::read(p.dump), p.tree.path() + "\n--launcher\n");

    // A toolkit that builds it: the new diagnostic product runs.
    p.tree.write("lumivane/lumivane_cli.py",
                 "import os, sys\n"
                 "d = sys.argv[sys.argv.index('--diagnostic-dir') + 1]\n"
                 "os.makedirs(d, exist_ok=True)\n"
                 "with open(os.path.join(d, 'brinefall_2'), 'w') as f:\n"
                 "    f.write('#!/bin/sh\\n{ echo built; for a in \"$@\"; do echo \"$a\"; done; } > \"$DUMP\"\\nexit 7\\n')\n"
                 "os.chmod(os.path.join(d, 'brinefall_2'), 0o755)\n");
    ASSERT_EQ(forward(p, {"--diagnostic"}), 7);
    EXPECT_EQ(Tree::read(p.dump), "built\n--launcher\n");
}

namespace {

// A folder inside the tree whose path is exactly n characters long.
std::string folder_of_length(const Tree& t, size_t n, char c)
{
    std::string f = t.path();
    while (f.size() + 201 < n) f += "/" + std::string(200, c);
    f += "/" + std::string(n - f.size() - 1, c);
    fs::create_directories(f);
    return f;
}

}  // namespace

TEST(SetupHandover, LengthBoundsOfTheProductsFiles)
{
    // A build folder may be named by the variable, so the product's folder can be long: it takes a disc
    // file up to 1099 characters, and settings while the whole path is at most 1199.
    Tree t, project;
    setup_host::codegen_state_reset();
    g_state.project_root = project.path();
    project.write("disc.cfg", "/a.cue\n");
    project.write("settings.toml", "[a]\n");
    for (auto [length, written] : {std::pair{size_t(1099), true}, {size_t(1100), false}}) {
        const std::string folder = folder_of_length(t, length, 'p');
        setup_host::sync_project_disc_cfg_to_product(folder + "/prog");
        EXPECT_EQ(fs::exists(folder + "/disc.cfg"), written) << length;
    }
    for (auto [length, written] : {std::pair{size_t(1185), true}, {size_t(1186), false}}) {
        const std::string folder = folder_of_length(t, length, 's');
        setup_host::sync_project_settings_to_product(folder + "/prog");
        EXPECT_EQ(fs::exists(folder + "/settings.toml"), written) << length;
    }
    setup_host::codegen_state_reset();
}

// The running program, named by APPIMAGE, is never handed to, nor is any product when the program's own path is
// too long to compare.
TEST(SetupHandover, TheRunningProgramIsNeverTheProduct)
{
    Project p;
    const std::string product = p.tree.path("build-release/brinefall_2");
    EXPECT_EQ(forward(p, {}, {{"APPIMAGE", product.c_str()}}), 99);
    const std::string other = p.tree.write("apps/Game.AppImage", "", true);
    EXPECT_EQ(forward(p, {}, {{"APPIMAGE", other.c_str()}}), 7);
    const std::string folder = folder_of_length(p.tree, 1090, 'a');
    const std::string long_image = folder + "/" + std::string(9, 'g');
    ASSERT_EQ(long_image.size(), 1100u);
    std::ofstream(long_image) << "";
    EXPECT_EQ(forward(p, {}, {{"APPIMAGE", long_image.c_str()}}), 99);
}

// The hand-over brings the project's disc and settings beside the product before it starts.
TEST(SetupHandover, HandOverBringsTheProjectsDiscAndSettings)
{
    Project p;
    p.tree.write("disc.cfg", "/discs/game.cue\n");
    p.tree.write("settings.toml", "[video]\n");
    ASSERT_EQ(forward(p, {}), 7);
    EXPECT_EQ(Tree::read(p.tree.path("build-release/disc.cfg")), "/discs/game.cue\n");
    EXPECT_EQ(Tree::read(p.tree.path("build-release/settings.toml")), "[video]\n");
}
