// The mod runtime's start-up and commit on real mods folders: texture-pack
// folders, media preparation, derived discs built by the real xdelta3, the
// stock bytes under overlays and the save-state scope.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "mods/mod_builtin_plugins.h"
#include "mods/mod_disc.h"
#include "mods/mod_hooks.h"
#include "mods/mod_launch_timing.h"
#include "mods/mod_live_options.h"
#include "mods/mod_netplay.h"
#include "mods/mod_prepare.h"
#include "mods/mod_plan_install.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_values.h"
#include "runtime/cpu/immediate_sites.h"
#include "runtime/native/fntrace.h"
#include "tests/mods/mod_fixtures.h"
#include "tests/support/block_device.h"

using namespace LumivaneV4;
using modtest::shell;

namespace fs = std::filesystem;

namespace {

// Default game id that init() hands to the runtime. It contains an underscore, a dot and digits,
// and tests that care about the spelling of the id pass their own instead.
const std::string kGame = "SLUS_000.00";

// Reads the whole file into memory and hashes it with fingerprint_text, the same function the
// tests use on strings. A digest written into a manifest from a string therefore compares equal to
// one measured from a file with the same bytes. When the read fails the digest is left as it was,
// and the error pointer goes to read_file unchanged.
bool file_sha256(const std::string& path, std::string& digest, std::string* error)
{
    std::vector<uint8_t> bytes;
    if (!read_file(path, bytes, error)) return false;
    digest = fingerprint_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return true;
}

// The runtime, the plugin registry and the host services are process-wide, so each test gets a
// fresh temporary tree but shares the rest with the tests before it. SetUp and TearDown put that
// shared state back to a known start. The helpers are const because they change the runtime and
// the disk, not the fixture.
struct Commit : ::testing::Test {
    TempTree tree;
    void SetUp() override
    {
        // Registrations outlive a test. A preparer or plugin left by an earlier test would make
        // the cases expecting "media preparer is not installed" pass preparation instead.
        mod_clear_plugins_for_tests();
        // Only the hashing callback is filled in. With the other callbacks left at their defaults,
        // the game names no required discs, so a commit can run with any disc or none; tests that
        // need those rules set their own services.
        ModHostDiscServices host;
        host.content_sha256 = file_sha256;
        mod_runtime_set_host_disc_services(host);
        // The variable selects the decoder program. A value from the developer's shell, or one
        // left by a failing derived-disc test, would otherwise decide which xdelta3 runs.
        unsetenv("LUMIVANE_XDELTA3");
    }
    // Starting the runtime with an empty mods folder makes it forget its root, plan and disc. This
    // happens before the tree member is destroyed, so the global state no longer refers to a
    // folder that is about to go. The call returns false by design, and the result is ignored.
    void TearDown() override
    {
        mod_clear_plugins_for_tests();
        unsetenv("LUMIVANE_XDELTA3");
        mod_runtime_initialize({}, "", 0, {}, nullptr);
    }
    void package(const std::string& id, const std::string& text) const
    {
        modtest::put_package(tree, "installed", id, "1.0.0", text);
    }
    // Starts the runtime on the tree's mods folder without an executable to measure. The entry
    // address is a KSEG0 one, which start-up stores as the physical 0x00010000. The caller's
    // string is overwritten on success too, so it never keeps text from an earlier failure.
    bool init(const std::string& game = kGame, std::string* error = nullptr) const
    {
        std::string e;
        const bool ok = mod_runtime_initialize(tree.path("app/mods"), game, 0x80010000, {}, &e);
        if (error) *error = e;
        return ok;
    }
    // Runs a local commit and returns its error text, so a refused start can be checked in one
    // expression: commit({}, false) both expects the failure and yields its reason. It uses
    // EXPECT, which lets the function go on and return a value.
    std::string commit(const fs::path& disc, bool expect_ok = true) const
    {
        std::string error;
        // The third argument marks a local start. Netplay starts pass false and call
        // mod_runtime_commit directly, because they measure the disc every time.
        EXPECT_EQ(mod_runtime_commit(disc, &error, true), expect_ok) << error;
        return error;
    }
};

// Builds a manifest with one feature "f" that is on by default. The order matters in TOML: keys in
// top must stand before the first table header or they would belong to [[target]], while disc adds
// a key inside that target. The body comes last, so it may open any number of further tables and
// callers may append still more to the result.
std::string feature_package(const std::string& id, const std::string& body, const std::string& top = "",
                            const std::string& disc = "")
{
    return "format_version = 11\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"Pkg " + id + "\"\n" + top +
           "\n[[target]]\ngame_id = \"*\"\n" + (disc.empty() ? "" : "disc_sha256 = \"" + disc + "\"\n") + "[[feature]]\nid = \"f\"\nname = \"Feat\"\ndefault_enabled = true\n" + body;
}

}  // namespace


// Start-up creates the texture-pack folder, sets it as the resource's default and leaves
// validation to the commit. The test first checks names, then the validator's refusals, then which
// targets and plugins get a folder at all. Since every init reads the manifest again, rewriting
// the file and calling init is enough to switch cases.
TEST_F(Commit, TexturePackFoldersAreNamedAfterTheGame)
{
    // The texture_game_id differs from the ids used to start the runtime. The expected folder
    // names follow the started game, which shows that this key does not name the folder.
    const std::string textures = "[[plugin]]\nfeature = \"f\"\nid = \"psx.hd-textures\"\n"
                                 "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n"
                                 "texture_game_id = \"SLUS-00000\"\n";
    tree.write("app/mods/installed/t/1.0.0/manifest.toml", feature_package("t", textures));
    mod_register_activation_plugin("psx.hd-textures", [] {});
    struct Case {
        std::string game;
        std::string folder;
    };
    // Letters, digits, '-' and '_' stay, and each other character becomes one underscore; an empty
    // id becomes "game". The last case picks the ASCII neighbours of the allowed ranges: '['
    // follows 'Z', '`' precedes 'a', '{' follows 'z', and '/' and ':' surround the digits. After
    // "azAZ09-" come eight characters, hence eight underscores, the first being the one that was
    // there already.
    for (const Case& c : {Case{"Foo Bar:2", "Foo_Bar_2"}, Case{"SLUS-000.00", "SLUS-000_00"}, Case{"", "game"},
                          Case{"azAZ09-_~[`{/:@", "azAZ09-________"}}) {
        // Only start-up has run when the folders are checked, so they exist before the player
        // commits to anything and can be filled from a file manager first.
        ASSERT_TRUE(init(c.game));
        const fs::path pack = tree.path("app/mods/texture-packs") / c.folder;
        EXPECT_TRUE(fs::is_directory(pack / "replacements")) << c.game;
        EXPECT_TRUE(fs::is_directory(pack / "dumps")) << c.game;
        EXPECT_EQ(mod_runtime_manager().feature_resource_path("t", "f", "pack"), pack.string());
    }

    // Installation checks the folder through the texture validator: gone, empty
    // or with a broken image, the start is refused; a real pack lets it run.
    ASSERT_TRUE(init("SLUS-000.00"));
    // The start-up above made this folder, so removing it gives the missing case. A commit does
    // not make it again, which lets the following steps build up the pack piece by piece without
    // another init: first nothing, then an empty replacements folder, then an unreadable image.
    const fs::path pack = tree.path("app/mods/texture-packs/SLUS-000_00");
    fs::remove_all(pack);
    EXPECT_EQ(commit({}, false), "No texture pack installed - selected folder is missing.");
    fs::create_directories(pack / "replacements");
    EXPECT_EQ(commit({}, false), "No texture pack installed");
    tree.write("app/mods/texture-packs/SLUS-000_00/replacements/" + modtest::kReplacementName, "broken");
    // rfind with position 0 can match only at the start, so this is a prefix check. The rest of
    // the message, which gives the details of the bad image, is left open.
    EXPECT_EQ(commit({}, false).rfind("Not installed - Invalid image " + modtest::kReplacementName, 0), 0u);
    modtest::texture_pack(tree, "app/mods/texture-packs/SLUS-000_00");
    commit({});

    // A folder resource that names no texture game is never validated.
    tree.write("app/mods/installed/t/1.0.0/manifest.toml",
               feature_package("t", textures + "[[resource]]\nfeature = \"f\"\nid = \"notes\"\nlabel = \"Notes\"\n"
                                               "format = \"folder\"\n"));
    ASSERT_TRUE(init("SLUS-000.00"));
    commit({});

    // A package for another game gets no folder; one that names this game among others does.
    std::string other_game = feature_package("t", textures);
    // The 13 characters replaced are exactly game_id = "*" with its quotes. The first match is the
    // target's key, because texture_game_id in the body has a different value.
    other_game.replace(other_game.find("game_id = \"*\""), 13, "game_id = \"OTHER\"");
    tree.write("app/mods/installed/t/1.0.0/manifest.toml", other_game);
    // Earlier starts left the folder behind. Without this removal the check that no folder is made
    // for another game would fail on the old one.
    fs::remove_all(pack);
    ASSERT_TRUE(init("SLUS-000.00"));
    EXPECT_FALSE(fs::exists(tree.path("app/mods/texture-packs/SLUS-000_00"))) << "not made for another game";
    EXPECT_EQ(mod_runtime_manager().feature_resource_path("t", "f", "pack"), "");
    // The first target now names this game, and a second target for the other one is appended. One
    // matching target is enough for the package to count as this game's.
    other_game.replace(other_game.find("OTHER"), 5, "SLUS-000.00");
    tree.write("app/mods/installed/t/1.0.0/manifest.toml", other_game + "[[target]]\ngame_id = \"OTHER\"\n");
    ASSERT_TRUE(init("SLUS-000.00"));
    EXPECT_TRUE(fs::is_directory(tree.path("app/mods/texture-packs/SLUS-000_00/replacements")));

    // Only the HD-texture plugin asks for the check: another plugin of a package with a missing pack starts.
    fs::remove_all(pack);
    mod_register_activation_plugin("test.other", [] {});
    std::string other = textures;
    // The plugin id is 15 characters long, and only its first occurrence, the plugin entry, is
    // changed. The resource still carries its texture_game_id, so the plugin is the only
    // difference from the cases that were refused.
    other.replace(other.find("psx.hd-textures"), 15, "test.other");
    tree.write("app/mods/installed/t/1.0.0/manifest.toml", feature_package("t", other));
    ASSERT_TRUE(init("SLUS-000.00"));
    EXPECT_FALSE(fs::exists(pack)) << "another plugin's pack gets no folder";
    commit({});
}

// The folders are made only for a folder or directory pack the player has not
// chosen a place for, and only where the default could be set.
TEST_F(Commit, TexturePackFoldersAreMadeOnlyWhereThePlayerChoseNone)
{
    mod_register_activation_plugin("psx.hd-textures", [] {});
    const std::string plugin = "[[plugin]]\nfeature = \"f\"\nid = \"psx.hd-textures\"\n";
    // The format is written last among the fixed keys and extra follows directly, so the added
    // keys still belong to the same [[resource]] table.
    auto pack = [](const std::string& format, const std::string& extra = "") {
        return "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"" + format + "\"\n" + extra;
    };
    const fs::path made = tree.path("app/mods/texture-packs/G");
    struct Case {
        const char* what;
        std::string top, body;
        bool folders;
    };
    // Two formats count as a folder, "folder" and "directory". The other rows each miss one
    // condition: the format is a file, the resource has another id than "pack", or the resource is
    // an input shared between packages, for which no default path can be set.
    const Case cases[] = {
        {"a directory pack", "", plugin + pack("directory"), true},
        {"a file pack", "", plugin + pack("file"), false},
        {"no pack", "", plugin + "[[resource]]\nfeature = \"f\"\nid = \"other\"\nlabel = \"O\"\nformat = \"folder\"\n",
         false},
        {"a pack that is a shared input", "prepare = \"test.none\"\n",
         plugin + pack("folder", "input_only = true\nshared_source = \"s\"\n"), false},
    };
    // The working directory belongs to the whole process, so it is remembered here and put back
    // after the loop. Joining an empty default path with "replacements" gives a relative path,
    // which would land inside the tree, where the loop looks for it.
    const fs::path here = fs::current_path();
    fs::current_path(tree.path("."));  // a default that could not be set must make no folder here either
    for (const Case& c : cases) {
        // Folders made by the previous row would otherwise satisfy, or break, the checks of the
        // next one.
        fs::remove_all(tree.path("app/mods/texture-packs"));
        tree.write("app/mods/installed/t/1.0.0/manifest.toml", feature_package("t", c.body, c.top));
        testing::internal::CaptureStderr();
        EXPECT_TRUE(init("G")) << c.what;
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fs::is_directory(made / "replacements"), c.folders) << c.what;
        EXPECT_EQ(fs::is_directory(made / "dumps"), c.folders) << c.what;
        EXPECT_FALSE(fs::exists(tree.path("replacements"))) << c.what;
        // Only the shared-input row has a non-empty top, so its length doubles as the expectation:
        // there start-up says that it could not set up the folder, and in the other rows it stays
        // silent. Start-up succeeds in both cases.
        EXPECT_EQ(said.find("texture pack folder") != std::string::npos, c.top.size() > 0) << c.what << ": " << said;
    }
    fs::current_path(here);

    // The player's own folder is kept and left as it is.
    tree.write("app/mods/installed/t/1.0.0/manifest.toml", feature_package("t", plugin + pack("folder")));
    ASSERT_TRUE(init("G"));
    const fs::path mine = tree.path("mine");
    fs::create_directories(mine);
    std::string error;
    ASSERT_TRUE(mod_runtime_manager().set_feature_resource_path("t", "f", "pack", mine.string(), &error)) << error;
    // Setting the path changes only the manager in memory. It has to be saved because the next
    // init builds its selections from the state file, and without the save the default folder
    // would be made again.
    ASSERT_TRUE(mod_runtime_manager().save_state(&error)) << error;
    // Removed so that a default folder made by the next start would be visible as a new one.
    fs::remove_all(tree.path("app/mods/texture-packs"));
    ASSERT_TRUE(init("G"));
    EXPECT_EQ(mod_runtime_manager().feature_resource_path("t", "f", "pack"), mine.string());
    EXPECT_FALSE(fs::exists(made));
    EXPECT_FALSE(fs::exists(mine / "dumps"));
}

// The fast-loading plugin asks for four times the speed when its package
// gives no multiplier, for its multiplier when it does, and for unpaced
// loading when "uncapped"; play returns to normal with the last read. The
// disc-speed plugin asks the same way for its multiplier, or for instant
// reads within a budget of 32 sectors unless its package gives one.
TEST_F(Commit, SpeedPluginsAskForTheirMultipliers)
{
    using Asked = std::vector<std::pair<unsigned, unsigned>>;
    // The hooks are plain function pointers, so their lambdas cannot capture. Static storage lets
    // them record the requests anyway, at the price of clearing the lists for each case.
    static Asked loads, discs;
    // The first hook receives the multiplier for loading and the release delay, the second the
    // disc divisor and the sector budget. Both report success with 1. The table is static, so its
    // address stays valid until the hooks are withdrawn at the end of the test.
    static const ModBuiltinHostHooks hooks = {
        [](unsigned multiplier, unsigned release) {
            loads.emplace_back(multiplier, release);
            return 1;
        },
        [](unsigned divisor, unsigned budget) {
            discs.emplace_back(divisor, budget);
            return 1;
        },
        [](const char*) { return 1; }};
    mod_builtin_set_host_hooks(&hooks);
    psx_register_builtin_speed_plugins();
    // Installs one package whose feature and plugin ids both derive from the name given, then goes
    // through start-up, commit and activation in that order, since the requests are made by the
    // activated plugins of the committed plan. The package is deleted afterwards; otherwise the
    // next case would activate it as well and record a second request.
    auto run = [&](const std::string& feature, const std::string& options) {
        const std::string id = "psx.enhancement." + feature;
        tree.write("app/mods/installed/" + id + "/1.0.0/manifest.toml",
                   "format_version = 11\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"F\"\n[[target]]\n"
                   "game_id = \"*\"\n[[feature]]\nid = \"" + feature + "\"\nname = \"F\"\ndefault_enabled = true\n" +
                       options + "[[plugin]]\nfeature = \"" + feature + "\"\nid = \"psx." + feature + "\"\n");
        // Cleared before start-up and not just before activation, so a request made too early
        // would show up as an extra entry.
        loads.clear();
        discs.clear();
        EXPECT_TRUE(init());
        commit({});
        mod_runtime_activate_plugins();
        fs::remove_all(tree.path("app/mods/installed/" + id));
    };
    // The value becomes the option's default, and no player choice is stored, so it is the value
    // in effect. Cases above 16 must raise max to keep their default inside the option's own
    // range, as the budget of 300 does with 1000.
    auto integer = [](const std::string& feature, const std::string& option, const std::string& value,
                      const std::string& max = "16") {
        return "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + option + "\"\nlabel = \"O\"\n"
               "type = \"integer\"\ndefault = " + value + "\nmin = 0\nmax = " + max + "\n";
    };
    auto flag = [](const std::string& feature, const std::string& option) {
        return "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + option + "\"\nlabel = \"O\"\n"
               "type = \"boolean\"\ndefault = true\n";
    };
    struct Case {
        const char* what;
        std::string feature, options;
        Asked loads, discs;
    };
    // The limit of a usable multiplier is that of a signed 32-bit integer: 2147483647 is passed
    // on, while 2147483648 counts as no multiplier and gives 4. "uncapped" and "instant" win over
    // a multiplier that is also present: with 8 and uncapped the request is 0, and with 2 and
    // instant it is 0 with a budget of 32.
    const std::vector<Case> cases = {
        {"no multiplier", "fast-loading", "", {{4, 0}}, {}},
        {"a multiplier", "fast-loading", integer("fast-loading", "multiplier", "8"), {{8, 0}}, {}},
        {"zero is none", "fast-loading", integer("fast-loading", "multiplier", "0"), {{4, 0}}, {}},
        {"one is normal speed", "fast-loading", integer("fast-loading", "multiplier", "1"), {{1, 0}}, {}},
        {"a text that is no number is none", "fast-loading",
         "[[option]]\nfeature = \"fast-loading\"\nid = \"multiplier\"\nlabel = \"O\"\ntype = \"choice\"\n"
         "default = \"8x\"\n[[option.choice]]\nvalue = \"8x\"\nlabel = \"8\"\n",
         {{4, 0}}, {}},
        {"past 32 bits is none", "fast-loading", integer("fast-loading", "multiplier", "2147483648", "4294967296"),
         {{4, 0}}, {}},
        {"the largest", "fast-loading", integer("fast-loading", "multiplier", "2147483647", "4294967296"),
         {{2147483647u, 0}}, {}},
        {"uncapped", "fast-loading", integer("fast-loading", "multiplier", "8") + flag("fast-loading", "uncapped"),
         {{0, 0}}, {}},
        {"disc: no multiplier", "cd-speed", "", {}, {{4, 0}}},
        {"disc: a multiplier", "cd-speed", integer("cd-speed", "multiplier", "2"), {}, {{2, 0}}},
        {"disc: instant", "cd-speed", integer("cd-speed", "multiplier", "2") + flag("cd-speed", "instant"), {},
         {{0, 32}}},
        {"disc: instant with a budget", "cd-speed",
         flag("cd-speed", "instant") + integer("cd-speed", "instant_budget", "300", "1000"), {}, {{0, 300}}},
    };
    for (const Case& c : cases) {
        run(c.feature, c.options);
        EXPECT_EQ(loads, c.loads) << c.what;
        EXPECT_EQ(discs, c.discs) << c.what;
    }
    // Withdraws the hooks, because the lists they write to are meaningful only inside this test.
    mod_builtin_set_host_hooks(nullptr);
}

// Follows one package from a missing preparer to a missing input, a canceled run, a complete run
// and then the ways a preparer can break its contract. The steps build on each other: the donor
// path chosen in the middle stays selected for all the later commits.
TEST_F(Commit, PreparationRunsPreparersAndCanBeCanceled)
{
    // Feature f really needs one input, donor, and must deliver one output, media. The other
    // resources are near misses that must not be asked for or accepted. The sizes are the lengths
    // of the hashed words, such as 5 for "media" and 4 for "gout", so a prepared file passes both
    // checks only with that exact content. Feature g has no default_enabled and stays off.
    const std::string body = "[[resource]]\nfeature = \"f\"\nid = \"donor\"\nlabel = \"Donor disc\"\ninput_only = true\n"
                             "required = true\n"
                             "[[resource]]\nfeature = \"f\"\nid = \"media\"\nlabel = \"Media\"\nrequired = true\n"
                             "size = 5\nsha256 = \"" + fingerprint_text("media") + "\"\n"
                             // A required input whose condition does not hold is not asked for.
                             "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\n"
                             "default = 0\nmin = 0\nmax = 9\n"
                             "[[resource]]\nfeature = \"f\"\nid = \"hint\"\nlabel = \"Hint\"\ninput_only = true\n"
                             "required = true\nwhen_option = \"n\"\nwhen_value = \"5\"\n"
                             // Nor is a required output the preparer need not make under these options.
                             "[[resource]]\nfeature = \"f\"\nid = \"bonus\"\nlabel = \"Bonus\"\nrequired = true\n"
                             "size = 5\nsha256 = \"" + fingerprint_text("bonus") + "\"\nwhen_option = \"n\"\n"
                             "when_value = \"5\"\n"
                             "[[resource]]\nfeature = \"f\"\nid = \"notes\"\nlabel = \"Notes\"\n"
                             // An optional input left unset is passed empty, and a verified one is no output.
                             "[[resource]]\nfeature = \"f\"\nid = \"source\"\nlabel = \"Source\"\ninput_only = true\n"
                             "size = 6\nsha256 = \"" + fingerprint_text("source") + "\"\n"
                             // Another feature's required input and output are not this feature's.
                             "[[feature]]\nid = \"g\"\nname = \"G\"\n"
                             "[[resource]]\nfeature = \"g\"\nid = \"gin\"\nlabel = \"Gin\"\ninput_only = true\n"
                             "required = true\n"
                             "[[resource]]\nfeature = \"g\"\nid = \"gout\"\nlabel = \"Gout\"\nrequired = true\n"
                             "size = 4\nsha256 = \"" + fingerprint_text("gout") + "\"\n";
    tree.write("app/mods/installed/p/1.0.0/manifest.toml", feature_package("p", body, "prepare = \"test.prep\"\n"));
    ASSERT_TRUE(init());
    // The missing preparer is reported although the donor is not selected either, so that check
    // comes before the one for inputs.
    EXPECT_EQ(commit({}, false), "Pkg p: media preparer is not installed");

    // The preparer is a captureless function and reads its behaviour from these statics: output is
    // the path it delivers, undeclared adds one more entry, omit leaves the media out and
    // fail_hard throws. The context is copied so that it can be examined after the run.
    static std::string seen_donor;
    static ModPrepareContext seen;
    static std::string output, undeclared;
    static bool omit = false, fail_hard = false;
    mod_register_media_preparer(
        "test.prep",
        [](const ModPrepareContext& c, std::map<std::string, std::string>& out, std::string&) {
            // Recorded before the flags are looked at, so the context is known even for a run that
            // goes on to fail.
            seen_donor = c.inputs.count("donor") ? c.inputs.at("donor") : "<none>";
            seen = c;
            if (fail_hard) throw std::runtime_error("donor disc unreadable");
            if (!omit) out["media"] = output;
            if (!undeclared.empty()) out[undeclared] = "x";
            return true;
        },
        nullptr);
    // The preparer's run is timed under its package and feature.
    static std::vector<std::string> timed;
    // The begin hook returns the list's new size as the scope handle. The first entry thus gets 1
    // and not a null pointer, and the end hook subtracts one to find its entry again: handle 1
    // marks timed[0] as ok or failed.
    static const ModLaunchTimingHooks timing = {
        [](int32_t stage, const char* package, const char* feature) -> void* {
            timed.push_back(std::to_string(stage) + " " + (package ? package : "") + "/" + (feature ? feature : ""));
            return reinterpret_cast<void*>(timed.size());
        },
        [](void* scope, int ok) { timed[reinterpret_cast<size_t>(scope) - 1] += ok ? " ok" : " failed"; }};
    mod_runtime_set_launch_timing(&timing);
    // The message uses the resource's label, "Donor disc", since it is shown to the player, and
    // not the id.
    EXPECT_EQ(commit({}, false), "Pkg p: select Donor disc");
    std::string error;
    const std::string donor = tree.write("donor.bin", "d").string();
    ASSERT_TRUE(mod_runtime_manager().set_feature_resource_path("p", "f", "donor", donor, &error)) << error;

    // A progress function that stops at the first question leaves everything as it was.
    output = tree.write("media.bin", "media").string();
    std::vector<std::string> stages;
    // The preparer is registered and the donor is selected, so the false returned by the progress
    // function is the only thing that can stop the run. One recorded stage shows that nothing more
    // was attempted after the answer.
    EXPECT_FALSE(mod_runtime_prepare_for_launcher({}, &error, [&](float, const std::string& stage) {
        stages.push_back(stage);
        return false;
    }));
    EXPECT_EQ(error, "Preparation canceled.");
    EXPECT_EQ(stages, std::vector<std::string>{"Checking selected content"});
    EXPECT_EQ(mod_runtime_manager().feature_resource_path("p", "f", "media"), "");
    EXPECT_FALSE(mod_runtime_plan().ok);

    // Both lists still hold entries from the earlier attempts, and the stages below are compared
    // as a whole.
    stages.clear();
    timed.clear();
    const fs::path disc = tree.write("game.bin", "disc");
    ASSERT_TRUE(mod_runtime_prepare_for_launcher(disc, &error, [&](float, const std::string& stage) {
        stages.push_back(stage);
        return true;
    })) << error;
    mod_runtime_set_launch_timing(nullptr);
    EXPECT_EQ(seen_donor, donor);
    EXPECT_TRUE(seen.package && seen.package->id == "p");
    EXPECT_EQ(seen.feature_id, "f");
    // The map holds exactly the inputs of feature f that apply: donor with its path and the
    // optional source as an empty string. The hint is absent because option n is 0 and not 5, gin
    // because it belongs to g, and media because it is an output.
    EXPECT_EQ(seen.inputs, (std::map<std::string, std::string>{{"donor", donor}, {"source", ""}}));
    EXPECT_EQ(seen.disc_image, disc);
    EXPECT_EQ(seen.data_dir, tree.path("app"));
    EXPECT_TRUE(seen.cache_dir.string().ends_with("lumivane/imports")) << seen.cache_dir;
    // Searched for and not compared as a whole, since other stages of the launch are timed through
    // the same hooks.
    EXPECT_NE(std::find(timed.begin(), timed.end(), std::to_string(MOD_LAUNCH_MEDIA_PROVIDER) + " p/f ok"),
              timed.end());
    EXPECT_EQ(stages, (std::vector<std::string>{"Checking selected content", "Preparing Feat",
                                                "Verifying prepared content", "Content ready"}));
    // The copied context still forwards to the launcher's function above. That function refers to
    // the stages list, which is alive until the end of this test, so calling it after the run is
    // valid and adds one more entry.
    ASSERT_TRUE(seen.progress) << "a preparer reports its own progress";
    EXPECT_TRUE(seen.progress(0.5f, "halfway"));
    EXPECT_EQ(stages.back(), "halfway");
    ASSERT_TRUE(mod_runtime_plan().ok);
    ASSERT_FALSE(mod_runtime_plan().resources.empty());
    EXPECT_EQ(mod_runtime_plan().resources.back().id, "media");
    EXPECT_EQ(mod_runtime_manager().feature_resource_path("p", "f", "media"), output);
    // The portable fingerprint is empty while a resource has no verified digest. Being equal to
    // the plan's fingerprint therefore also shows that the prepared media counts as verified.
    EXPECT_EQ(mod_runtime_plan_fingerprint_portable(), mod_runtime_fingerprint()) << "prepared media included";

    // An output the manifest does not declare as a verified output, or a required
    // one left out, fails the whole step.
    for (const char* extra : {"donor", "source", "notes", "gout", "nonesuch"}) {
        // Each name breaks the rule in another way: donor and source are inputs, notes is an
        // output without size and digest, gout belongs to another feature and nonesuch is not in
        // the manifest. The correct media is delivered along with it, so the extra entry alone
        // causes the refusal.
        undeclared = extra;
        EXPECT_EQ(commit({}, false), "preparer returned an undeclared or unverified output") << extra;
    }
    undeclared.clear();
    // The media path from the successful run is still recorded, but it does not stand in for an
    // output the preparer leaves out this time.
    omit = true;
    EXPECT_EQ(commit({}, false), "Pkg p: preparer omitted Media");
    omit = false;
    // The exception must be turned into an ordinary failed commit. Its text arrives without the
    // "Pkg p: " prefix that the reported failures carry.
    fail_hard = true;
    EXPECT_EQ(commit({}, false), "donor disc unreadable") << "an exception's own text";
    fail_hard = false;
}

// A package for another game, or one whose features are all off, is skipped
// even when nobody registered its preparer.
TEST(ModPrepare, OnlyEnabledFeaturesOfPackagesForThisGameAreAskedFor)
{
    // These tests use a package manager directly, without the runtime's fixture, so they have to
    // empty the global registry themselves.
    mod_clear_plugins_for_tests();
    TempTree tree;
    modtest::put_package(tree, "installed", "q", "1.0.0",
                         modtest::manifest(11, "prepare = \"test.none\"", modtest::kFeature + "default_enabled = true\n",
                                           "q"));
    ModPackageManager m = modtest::scanned(tree);
    std::string error;
    // Nobody registered "test.none", so the call can succeed only if the package is skipped. The
    // next call, with the game the package is for, shows that the same catalog does fail once it
    // is used.
    EXPECT_TRUE(m.prepare_resources("SLES_999.99", {}, {}, &error, false, {})) << error;
    EXPECT_FALSE(m.prepare_resources(kGame, {}, {}, &error, false, {}));
    EXPECT_EQ(error, "Pkg: media preparer is not installed");
    ASSERT_TRUE(m.set_feature_enabled("q", "f", false, &error)) << error;
    EXPECT_TRUE(m.prepare_resources(kGame, {}, {}, &error, false, {})) << error;
    // The feature is switched on again first. The success below then comes from the selected
    // version alone, which is not installed, and not from a feature that is still off.
    ASSERT_TRUE(m.set_feature_enabled("q", "f", true, &error)) << error;
    m.selections["q"].version = "2.0.0";
    EXPECT_TRUE(m.prepare_resources(kGame, {}, {}, &error, false, {})) << "no version in use: " << error;
}

// The alternate mode calls each preparer's other entry point; a preparer
// without one fails there with its package's name.
TEST(ModPrepare, AlternateModeCallsTheAlternateEntryPoint)
{
    mod_clear_plugins_for_tests();
    static std::string ran;
    // The main entry point fails with a reason and the alternate one succeeds. The two modes
    // therefore differ in result, in error text and in the recorded name, and calling the wrong
    // one cannot go unnoticed.
    mod_register_media_preparer(
        "test.two-ways",
        [](const ModPrepareContext&, std::map<std::string, std::string>&, std::string& reason) {
            ran = "prepare";
            reason = "main way";
            return false;
        },
        [](const ModPrepareContext&, std::map<std::string, std::string>&, std::string&) {
            ran = "alternate";
            return true;
        });
    mod_register_media_preparer(
        "test.one-way", [](const ModPrepareContext&, std::map<std::string, std::string>&, std::string&) { return true; },
        nullptr);
    TempTree tree;
    modtest::put_package(tree, "installed", "q", "1.0.0",
                         modtest::manifest(11, "prepare = \"test.two-ways\"",
                                           modtest::kFeature + "default_enabled = true\n", "q"));
    ModPackageManager m = modtest::scanned(tree);
    std::string error;
    // The boolean before the progress function selects the mode: false runs the main entry point,
    // true the alternate one. A reason given by the preparer is prefixed with the package's name.
    EXPECT_FALSE(m.prepare_resources(kGame, {}, {}, &error, false, {}));
    EXPECT_EQ(ran, "prepare");
    EXPECT_EQ(error, "Pkg: main way");
    EXPECT_TRUE(m.prepare_resources(kGame, {}, {}, &error, true, {})) << error;
    EXPECT_EQ(ran, "alternate");

    modtest::put_package(tree, "installed", "q", "1.0.0",
                         modtest::manifest(11, "prepare = \"test.one-way\"",
                                           modtest::kFeature + "default_enabled = true\n", "q"));
    // The manager holds the manifests it parsed, so the package written over the old one takes
    // effect only after a new scan.
    m = modtest::scanned(tree);
    EXPECT_TRUE(m.prepare_resources(kGame, {}, {}, &error, false, {})) << error;
    EXPECT_FALSE(m.prepare_resources(kGame, {}, {}, &error, true, {}));
    // A missing alternate entry point gives no reason of its own, which leaves just the name and
    // the separator.
    EXPECT_EQ(error, "Pkg: ");
}

// Builds the disc once and then damages one thing at a time: the cached file, the cache folder,
// the decoder, the sheet and finally the patch. The repaired state of one step is the start of the
// next, so the order of the blocks matters. A loop over the cache folder after failed builds
// checks that no partial file stays behind.
TEST_F(Commit, DerivedDiscIsBuiltOnceAndCheckedOnEveryStart)
{
    // A disc image and the mod's VCDIFF patch to another one, made by the real tool.
    std::string stock(2352 * 20, '\0'), modded;
    // Fills the twenty raw sectors, 47040 bytes, with a pattern that changes from byte to byte and
    // repeats every 256, so the image is not uniform.
    for (size_t i = 0; i < stock.size(); ++i) stock[i] = char(i * 7);
    modded = stock;
    // Eleven bytes are replaced by eleven, so the modded disc is as long as the stock one. A size
    // check alone cannot tell them apart, which a decoder script further down makes use of.
    modded.replace(5000, 11, "MODDED DISC");
    const fs::path disc = tree.write("game.bin", stock);
    tree.write("modded.bin", modded);
    const fs::path folder = tree.path("app/mods/installed/d/1.0.0");
    fs::create_directories(folder);
    // The encoder takes the stock image as its source and writes the patch into the package
    // folder. Everything after this depends on the patch, hence an assertion that ends the test.
    ASSERT_EQ(shell("xdelta3 -e -f -s '" + disc.string() + "' '" + tree.path("modded.bin").string() + "' '" +
                    (folder / "disc.vcdiff").string() + "'"),
              0);
    std::string patch_digest;
    ASSERT_TRUE(file_sha256((folder / "disc.vcdiff").string(), patch_digest, nullptr));
    // The manifest pins the patch by its digest and the result by size and digest. This package
    // has no features, so it is switched on as a whole in the state file below, which must be
    // written before init reads it.
    tree.write("app/mods/installed/d/1.0.0/manifest.toml",
               "format_version = 1\nid = \"d\"\nversion = \"1.0.0\"\nname = \"D\"\n[[target]]\ngame_id = \"*\"\n"
               "[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" + patch_digest + "\"\noutput_size = " +
                   std::to_string(modded.size()) + "\noutput_sha256 = \"" + fingerprint_text(modded) + "\"\n");
    tree.write("app/mods/state.toml", "format_version = 2\n[[package]]\nid = \"d\"\nenabled = true\n");
    ASSERT_TRUE(init());

    testing::internal::CaptureStdout();
    commit(disc);
    std::string out = testing::internal::GetCapturedStdout();
    // The cached disc is named after the plan's fingerprint, which is known only once the commit
    // has resolved the plan. The same package, selection and disc give the same name again, so
    // later steps can damage the file under this path.
    const fs::path cached = tree.path("app/mods/cache") / (mod_runtime_fingerprint() + ".bin");
    EXPECT_NE(out.find("lumivane: building derived disc for d...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("lumivane: cached derived disc " + cached.string() + "\n"), std::string::npos) << out;
    EXPECT_EQ(mod_runtime_effective_disc_path(), cached.string());
    EXPECT_EQ(TempTree::read(cached), modded);

    // The next start reuses it after checking its content.
    testing::internal::CaptureStdout();
    // The same disc and plan again, so the file in the cache is found by its name and no build is
    // announced.
    commit(disc);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("building"), std::string::npos) << out;
    EXPECT_EQ(mod_runtime_effective_disc_path(), cached.string());
    // A start-up that finds no mods mounts the player's disc, not the last plan's, and stops
    // listening for the game's entry; one that finds them listens from its end.
    EXPECT_NE(g_fntrace_hot & FNTRACE_LISTEN_MODS, 0u);
    // An empty mods folder makes start-up return false, and it must also clear what the last plan
    // left: the effective disc path, the entry address and the listening flag. The init further
    // down brings the mods back for the remaining steps.
    EXPECT_FALSE(mod_runtime_initialize({}, kGame, 0x80010000, {}, nullptr));
    EXPECT_EQ(mod_runtime_effective_disc_path(), "");
    EXPECT_EQ(mod_runtime_state().entry_pc, 0u);
    EXPECT_EQ(g_fntrace_hot & FNTRACE_LISTEN_MODS, 0u);
    ASSERT_TRUE(init());
    EXPECT_NE(g_fntrace_hot & FNTRACE_LISTEN_MODS, 0u);

    // Same size, other bytes: rebuilt, not trusted.
    std::string damaged = modded;
    // One bit is flipped outside the eleven patched bytes at 5000. The file keeps its size and the
    // visible modification, and only a digest over the whole content notices the change.
    damaged[6000] ^= 1;
    tree.write("app/mods/cache/" + cached.filename().string(), damaged);
    testing::internal::CaptureStdout();
    commit(disc);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("does not match its plan; rebuilding"), std::string::npos) << out;
    EXPECT_EQ(TempTree::read(cached), modded);

    // One byte shorter: rebuilt.
    tree.write("app/mods/cache/" + cached.filename().string(), modded.substr(0, modded.size() - 1));
    testing::internal::CaptureStdout();
    commit(disc);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(TempTree::read(cached), modded);

    // Something else than a file under the cached name is replaced by the built disc.
    fs::remove(cached);
    // An empty folder can be removed like a file, so the build can take its place. The next block
    // puts a file inside, which makes the same removal impossible.
    fs::create_directory(cached);
    testing::internal::CaptureStdout();
    commit(disc);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(TempTree::read(cached), modded);

    // A folder holding files under the cached name cannot be replaced: the start is refused, nothing is left.
    fs::remove(cached);
    tree.write("app/mods/cache/" + cached.filename().string() + "/keep", "x");
    testing::internal::CaptureStdout();
    EXPECT_EQ(commit(disc, false).rfind("cannot publish derived-disc cache: ", 0), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(TempTree::read(cached / "keep"), "x");
    // The blocked folder itself must stay as it was. Any other entry would be a temporary file
    // that the refused build failed to clean up.
    for (const auto& e : fs::directory_iterator(tree.path("app/mods/cache")))
        if (e.path() != cached) ADD_FAILURE() << e.path();
    fs::remove_all(cached);

    // A leftover temporary of a build cut short is removed first (here one the decoder could not overwrite).
    const std::string fingerprint = mod_runtime_fingerprint();
    fs::remove(cached);
    // The temporary's name contains the fingerprint and the process id, and the build runs in this
    // process, so getpid gives the very name the next build will want. A folder there can only be
    // got out of the way by removing it.
    fs::create_directory(tree.path("app/mods/cache") / (fingerprint + ".tmp." + std::to_string(getpid())));
    testing::internal::CaptureStdout();
    commit(disc);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(TempTree::read(cached), modded);

    // A cache that cannot be made refuses the start.
    fs::remove_all(tree.path("app/mods/cache"));
    // A regular file where the cache folder belongs makes creating the folder fail. It is removed
    // afterwards, and a good build restores the cache for the steps below.
    tree.write("app/mods/cache", "a file in the way");
    EXPECT_EQ(commit(disc, false).rfind("cannot create derived-disc cache: ", 0), 0u);
    fs::remove(tree.path("app/mods/cache"));
    testing::internal::CaptureStdout();
    commit(disc);
    testing::internal::GetCapturedStdout();

    // A decoder that fails leaves no temporary file and names itself.
    fs::remove(cached);
    // The decoder is called with seven arguments: the source image is the fifth, the patch the
    // sixth and the output the seventh. This script writes some output before it fails, so there
    // is a partial file that has to be removed.
    const fs::path failing = tree.write("bin/fail.sh", "#!/bin/sh\necho partial > \"$7\"\nexit 1\n");
    fs::permissions(failing, fs::perms::owner_all);
    // The variable is looked up for each build, so a new value takes effect at the next commit
    // without another start-up.
    setenv("LUMIVANE_XDELTA3", failing.c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(commit(disc, false), "trusted xdelta3 decoder failed");
    testing::internal::GetCapturedStdout();
    for (const auto& e : fs::directory_iterator(tree.path("app/mods/cache"))) ADD_FAILURE() << e.path();

    // A decoder whose output is one byte short or missing, or of the right size but other bytes, is refused.
    const std::string short_output = "#!/bin/sh\nhead -c " + std::to_string(modded.size() - 1) + " \"$5\" > \"$7\"\n";
    const std::string same_size = "#!/bin/sh\ncat \"$5\" > \"$7\"\n";  // the stock disc: same size
    const std::string no_output = "#!/bin/sh\nexit 0\n";  // succeeds and writes nothing
    // The size is checked before the digest, and a missing file counts as a wrong size. The first
    // script leaves 47039 of 47040 bytes; the last copies the stock disc, which passes the size
    // check and fails only on its content.
    for (const auto& [script, message] : {std::pair{short_output, "d: derived disc has the wrong output size"},
                                          std::pair{no_output, "d: derived disc has the wrong output size"},
                                          std::pair{same_size, "d: derived disc checksum failed"}}) {
        const fs::path decoder = tree.write("bin/decoder.sh", script);
        fs::permissions(decoder, fs::perms::owner_all);
        setenv("LUMIVANE_XDELTA3", decoder.c_str(), 1);
        testing::internal::CaptureStdout();
        EXPECT_EQ(commit(disc, false), message);
        testing::internal::GetCapturedStdout();
        for (const auto& e : fs::directory_iterator(tree.path("app/mods/cache"))) ADD_FAILURE() << e.path();
    }

    // The message names the path taken from the variable, so the player can see which program was
    // looked for. There is no fallback to another decoder.
    setenv("LUMIVANE_XDELTA3", tree.path("bin/absent").c_str(), 1);
    EXPECT_EQ(commit(disc, false), "this mod needs the trusted xdelta3 decoder, but it is missing: " +
                                       tree.path("bin/absent").string());
    unsetenv("LUMIVANE_XDELTA3");

    // A CUE sheet naming no image file leaves nothing to patch.
    const fs::path sheet = tree.write("empty.cue", "REM no file here\n");
    EXPECT_EQ(commit(sheet, false), "disc CUE has no source file: " + sheet.string());
    for (const auto& e : fs::directory_iterator(tree.path("app/mods/cache"))) ADD_FAILURE() << e.path();

    // A patch whose bytes changed after installation is refused.
    tree.write("app/mods/installed/d/1.0.0/disc.vcdiff", "not the patch");
    // The manifest still carries the digest of the old patch, so the changed file is refused
    // before its bytes reach the decoder.
    EXPECT_EQ(commit(disc, false), "d: derived-disc patch checksum failed");
}

TEST(DerivedDisc, DecoderRunsFromAnArgumentVectorAndIsStoppedWhenItHangs)
{
    TempTree tree;
    // Names with quotes and blanks reach the decoder as single arguments.
    const fs::path echo = tree.write("bin/args.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$7\"\n");
    fs::permissions(echo, fs::perms::owner_all);
    const fs::path output = tree.path("out 'x'.bin");
    std::string error;
    // A shell would run the command substitution, split the names at the blanks and treat the
    // semicolon as the end of a command. Passed as an argument vector, they arrive as they are.
    ASSERT_TRUE(run_xdelta_decode(echo, "src $(id).bin", "p;rm -rf x", output, &error)) << error;
    // The script prints each argument on a line of its own, so this text pins both their number
    // and their order. The other decoder scripts rely on that order when they use the fifth and
    // seventh arguments.
    EXPECT_EQ(TempTree::read(output), "-f\n-n\n-d\n-s\nsrc $(id).bin\np;rm -rf x\n" + output.string() + "\n");

    // With exec the shell becomes the sleep, so the process that gets stopped is the one that
    // hangs, and no sleeping child is left over.
    const fs::path hang = tree.write("bin/hang.sh", "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(hang, fs::perms::owner_all);
    EXPECT_FALSE(run_xdelta_decode(hang, "a", "b", output, &error, 200));
    EXPECT_EQ(error, "trusted xdelta3 decoder timed out");
    // For any child, -1 means that none exists. A stopped decoder that nobody waited for would be
    // returned by its process id, and one still running would give 0.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the stopped decoder is reaped";

    // A decoder killed by a signal has failed, whatever it wrote.
    const fs::path killed = tree.write("bin/killed.sh", "#!/bin/sh\necho out > \"$7\"\nkill -9 $$\n");
    fs::permissions(killed, fs::perms::owner_all);
    // The process ends by signal 9 and has no exit code of its own. The output file it wrote
    // before does not turn this into a success.
    EXPECT_FALSE(run_xdelta_decode(killed, "a", "b", output, &error));
    EXPECT_EQ(error, "trusted xdelta3 decoder failed");
}

TEST(DerivedDisc, RawImagePathFromCueSheets)
{
    TempTree tree;
    struct Case {
        std::string sheet;
        std::string file;
    };
    // The keyword is found in either letter case, after blanks or tabs and even when glued to the
    // quote. A quoted name without its closing quote is passed over and the next FILE line is
    // used. An unquoted name ends at the first blank, so "plain name.bin" gives "plain". Lines
    // shorter than the keyword, a FILE without a name and carriage returns must not end up in the
    // result.
    for (const Case& c : {Case{"  \tfile \"My Game.bin\" BINARY\n", "My Game.bin"},
                          Case{"FILE \"broken.bin BINARY\nFILE next.bin BINARY\n", "next.bin"},
                          Case{"FILE plain name.bin BINARY\n", "plain"},
                          Case{"FILE end.bin", "end.bin"},
                          Case{"FILE\"glued.bin\" BINARY\n", "glued.bin"},
                          Case{"    \n\r\nFIL\nFILE\nFILE   \n\tFILE crlf.bin\r\n", "crlf.bin"},
                          Case{"REM nothing\n", ""}}) {
        const fs::path cue = tree.write("d/game.cue", c.sheet);
        std::string error;
        // The name in the sheet is taken relative to the folder of the sheet, not to the working
        // directory.
        const fs::path raw = raw_image_path(cue, &error);
        if (c.file.empty()) EXPECT_EQ(error, "disc CUE has no source file: " + cue.string());
        else EXPECT_EQ(raw, tree.path("d") / c.file) << c.sheet;
    }
    // A path without the .cue extension is already the image. It comes back unchanged and is not
    // opened, as this file does not exist.
    EXPECT_EQ(raw_image_path(tree.path("x.iso"), nullptr), tree.path("x.iso"));
    // The first FILE entry wins, one with an empty quoted name too: it names the sheet's folder.
    const fs::path first = tree.write("d/first.cue", "FILE \"\" BINARY\nFILE later.bin BINARY\n");
    EXPECT_EQ(raw_image_path(first, nullptr), (tree.path("d") / "").lexically_normal());
    tree.write("d/UPPER.CUE", "FILE upper.bin BINARY\n");
    EXPECT_EQ(raw_image_path(tree.path("d/UPPER.CUE"), nullptr), tree.path("d/upper.bin")) << "any letter case";
    std::string error;
    EXPECT_EQ(raw_image_path(tree.path("d/absent.cue"), &error), fs::path());
    EXPECT_EQ(error, "cannot open disc CUE: " + tree.path("d/absent.cue").string());
}

// Checks the byte ranges first on small images and then through a commit. User offsets count only
// the 2048 data bytes of each sector, raw offsets count the bytes of the file as they lie, and the
// same data range must give one digest for both image forms.
TEST_F(Commit, OverlaysReadTheStockBytesTheyReplace)
{
    // Sector n holds bytes of value n: the raw BIN carries a 24-byte Mode 2 header per sector.
    std::string iso, bin;
    // Each user byte holds the sector number in its upper four bits and its position modulo 16 in
    // the lower ones, so reading the wrong sector or starting one byte off changes the digest. In
    // the BIN, 12 + 12 bytes come before the 2048 user bytes and 280 after them, together 2352.
    for (int s = 0; s < 4; ++s) {
        std::string user(2048, char(0x40 + s));
        for (int i = 0; i < 2048; ++i) user[i] = char((s << 4) + (i & 15));
        iso += user;
        bin += std::string(12, '\xFF') + std::string(12, char(0x20 + s)) + user + std::string(280, '\x55');
    }
    tree.write("g.iso", iso);
    tree.write("g.bin", bin);
    tree.write("g.cue", "FILE \"g.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    ModResolution::Overlay o;
    o.target = ModPatchTarget::DiscUser;
    o.offset = 2040;
    // For the stock digest only the number of replacement bytes counts, as it gives the length of
    // the range. Their zero values play no part in the result.
    o.bytes.assign(16, 0);
    const std::string expected = fingerprint_text(iso.substr(2040, 16));
    // The range crosses a sector border. User bytes 2040 to 2047 lie in the BIN at 24 + 2040 =
    // 2064, and the next eight start after the second header at 2352 + 24 = 2376. The 304 bytes
    // between them must be skipped.
    EXPECT_EQ(expected, fingerprint_text(bin.substr(2064, 8) + bin.substr(2376, 8)));
    for (const char* disc : {"g.cue", "g.iso"}) {
        std::string digest, error;
        ASSERT_TRUE(stock_overlay_digest(tree.path(disc), o, digest, &error)) << disc << ": " << error;
        EXPECT_EQ(digest, expected) << disc;
    }
    // The range starts at 8184 and the user data ends at 8192, so eight of its sixteen bytes are
    // missing. A range that fits only partly is refused and not shortened.
    o.offset = 4 * 2048 - 8;
    std::string digest, error;
    EXPECT_FALSE(stock_overlay_digest(tree.path("g.iso"), o, digest, &error));
    EXPECT_EQ(error, "overlay expected range exceeds stock image");
    // Raw ranges: one that ends with the file, one a byte longer, one longer than a sector.
    o.target = ModPatchTarget::DiscRaw;
    o.offset = iso.size() - 8;
    o.bytes.assign(8, 0);
    ASSERT_TRUE(stock_overlay_digest(tree.path("g.iso"), o, digest, &error)) << error;
    EXPECT_EQ(digest, fingerprint_text(iso.substr(iso.size() - 8)));
    o.bytes.assign(9, 0);
    EXPECT_FALSE(stock_overlay_digest(tree.path("g.iso"), o, digest, &error));
    EXPECT_EQ(error, "overlay expected range exceeds stock image");
    // Here even the start lies past the end, which must give the same message as a range that
    // merely runs over it.
    o.offset = iso.size() + 100;
    EXPECT_FALSE(stock_overlay_digest(tree.path("g.iso"), o, digest, &error));
    EXPECT_EQ(error, "overlay expected range exceeds stock image");
    o.offset = 100;
    o.bytes.assign(3000, 0);
    ASSERT_TRUE(stock_overlay_digest(tree.path("g.iso"), o, digest, &error)) << error;
    EXPECT_EQ(digest, fingerprint_text(iso.substr(100, 3000)));
    // An empty image has no sector size to detect. A raw range does without one, while the user
    // range further down needs it and is refused for exactly that reason.
    tree.write("empty.iso", "");
    o.offset = 0;
    o.bytes.clear();
    ASSERT_TRUE(stock_overlay_digest(tree.path("empty.iso"), o, digest, &error)) << "a raw range needs no geometry";
    EXPECT_EQ(digest, fingerprint_text(""));
    // A drive read whole (a block device) is a stock image like a file.
    if (const std::string dev = empty_block_device(); !dev.empty()) {
        // Runs only where such a device could be found; elsewhere the helper returns an empty name
        // and the check is left out.
        ASSERT_TRUE(stock_overlay_digest(dev, o, digest, &error)) << dev << ": " << error;
        EXPECT_EQ(digest, fingerprint_text(""));
    }
    o.target = ModPatchTarget::DiscUser;
    o.bytes.assign(16, 0);
    EXPECT_FALSE(stock_overlay_digest(tree.path("empty.iso"), o, digest, &error));
    EXPECT_EQ(error, "cannot determine stock image sector geometry: " + tree.path("empty.iso").string());
    EXPECT_FALSE(stock_overlay_digest(tree.path("absent.iso"), o, digest, &error));
    EXPECT_EQ(error, "cannot open stock image range: " + tree.path("absent.iso").string());
    // On Linux a folder can be opened for reading and fails only at the read itself, so success in
    // opening is not enough to accept a path as an image.
    fs::create_directory(tree.path("folder.iso"));
    EXPECT_FALSE(stock_overlay_digest(tree.path("folder.iso"), o, digest, &error));
    EXPECT_EQ(error, "cannot open stock image range: " + tree.path("folder.iso").string());
    tree.write("none.cue", "REM no file\n");
    EXPECT_FALSE(stock_overlay_digest(tree.path("none.cue"), o, digest, &error));
    EXPECT_EQ(error, "disc CUE has no source file: " + tree.path("none.cue").string());

    // Through installation: a stock range that differs refuses the plan.
    tree.write("app/mods/installed/o/1.0.0/ov.bin", std::string(4, 'Z'));
    // The text stops inside the last string, after its opening quote, so each use can add a digest
    // and close it. Raw offset 24 is the first data byte of sector 0 in the BIN. The last step
    // cuts the text before this key to get an overlay without a stock checksum.
    const std::string overlay = "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 24\nfile = \"ov.bin\"\n"
                                "sha256 = \"" + fingerprint_text(std::string(4, 'Z')) + "\"\nexpected_sha256 = \"";
    // The host callback hashes the file at the path it is given, so for a sheet the disc's
    // identity in this fixture is the digest of the CUE text and not that of the BIN behind it.
    std::string cue_digest;
    ASSERT_TRUE(file_sha256(tree.path("g.cue").string(), cue_digest, nullptr));
    tree.write("app/mods/installed/o/1.0.0/manifest.toml",
               feature_package("o", overlay + fingerprint_text(bin.substr(24, 4)) + "\"\n", "", cue_digest));
    ASSERT_TRUE(init());
    // The check is timed under the overlay's package and feature, a success only when the bytes match.
    static std::vector<std::string> verified;
    // Other stages get a null scope and are not recorded. The end hook indexes with the scope
    // minus one, so it depends on not being called for those.
    static const ModLaunchTimingHooks timing = {
        [](int32_t stage, const char* package, const char* feature) -> void* {
            if (stage != MOD_LAUNCH_OVERLAY_VERIFY) return nullptr;
            verified.push_back(std::string(package) + "/" + feature);
            return reinterpret_cast<void*>(verified.size());
        },
        [](void* scope, int ok) { verified[reinterpret_cast<size_t>(scope) - 1] += ok ? " ok" : " failed"; }};
    verified.clear();
    mod_runtime_set_launch_timing(&timing);
    commit(tree.path("g.cue"));
    // The target still names the mounted disc, so the package applies as before. Only the expected
    // stock digest is wrong now, and the range check is what refuses the commit.
    tree.write("app/mods/installed/o/1.0.0/manifest.toml",
               feature_package("o", overlay + fingerprint_text("nope") + "\"\n", "", cue_digest));
    ASSERT_TRUE(init());
    EXPECT_EQ(commit(tree.path("g.cue"), false), "o/f: stock overlay range checksum failed");
    mod_runtime_set_launch_timing(nullptr);
    EXPECT_EQ(verified, (std::vector<std::string>{"o/f ok", "o/f failed"}));
    // An overlay that states no stock checksum is not compared.
    tree.write("app/mods/installed/o/1.0.0/manifest.toml",
               feature_package("o", overlay.substr(0, overlay.find("expected_sha256")), "", cue_digest));
    ASSERT_TRUE(init());
    commit(tree.path("g.cue"));
}

// The scope is a string that keeps save states apart: empty means shared by all, otherwise it is
// the plan's fingerprint. The test goes through a runtime without mods, a sharing mod, a netplay
// session, an isolating mod and a state file that cannot be read.
TEST_F(Commit, SaveStateScope)
{
    std::string scope, error;
    // Mods never set up: states are shared.
    ASSERT_TRUE(mod_runtime_savestate_scope(scope, &error));
    EXPECT_EQ(scope, "");

    // A committed mod that does not ask for isolation keeps states shared.
    tree.write("app/mods/installed/s/1.0.0/manifest.toml", feature_package("s", "", ""));
    ASSERT_TRUE(init());
    commit({});
    ASSERT_TRUE(mod_runtime_savestate_scope(scope, &error)) << error;
    EXPECT_EQ(scope, "");
    // The plan has a full fingerprint of 64 characters even here. The scope is empty because no
    // package asks for isolation, not because there is nothing to name it with.
    EXPECT_EQ(mod_runtime_fingerprint().size(), 64u);

    // A commit for a netplay session needs this machine's plan to be the host's.
    const std::string fp = mod_runtime_fingerprint();
    // Passing false commits as a netplay start, where the host's fingerprint has to equal this
    // machine's. The refusal shows only the first 16 characters of each, enough to compare two
    // screens by eye.
    mod_runtime_set_session_plan_fp(std::string(64, 'a'));
    EXPECT_FALSE(mod_runtime_commit({}, &error, false));
    EXPECT_EQ(error, "this machine resolves the session's mods differently from the host "
                     "(host aaaaaaaaaaaaaaaa, here " + fp.substr(0, 16) + ")");
    mod_runtime_set_session_plan_fp(fp);
    EXPECT_TRUE(mod_runtime_commit({}, &error, false)) << error;
    mod_runtime_set_session_plan_fp("");
    EXPECT_TRUE(mod_runtime_commit({}, &error, false)) << error;  // no session fingerprint: nothing to match

    tree.write("app/mods/installed/s/1.0.0/manifest.toml",
               feature_package("s", "", "save_compatibility = \"isolated\"\n"));
    ASSERT_TRUE(init());
    // After start-up the package is known to want isolation, but no plan has been committed that
    // could name the scope. Returning an empty scope here would mix its states with the shared
    // ones.
    EXPECT_FALSE(mod_runtime_savestate_scope(scope, &error));
    EXPECT_EQ(error, "Save-state content plan has not been committed");
    commit({});
    ASSERT_TRUE(mod_runtime_savestate_scope(scope, &error)) << error;
    EXPECT_EQ(scope, mod_runtime_fingerprint());
    EXPECT_EQ(scope.size(), 64u);

    // A selections file that cannot be read: mods off, the start goes on with shared states.
    tree.write("app/mods/state.toml", "format_version = [broken");
    // Start-up reports the failure with the file's path, yet the following commit succeeds with
    // nothing to do. A damaged selections file thus costs the player the mods and not the game.
    EXPECT_FALSE(init(kGame, &error));
    EXPECT_NE(error.find(tree.path("app/mods/state.toml").string()), std::string::npos) << error;
    EXPECT_TRUE(mod_runtime_commit({}, &error, true));
    ASSERT_TRUE(mod_runtime_savestate_scope(scope, &error)) << error;
    EXPECT_EQ(scope, "");
    EXPECT_EQ(mod_runtime_snapshot_package_active("s"), 0);
}

// A local start hashes the disc only when something an enabled feature of a
// package for this game brings can depend on its content; a netplay start,
// a session fingerprint or the game's own required discs always hash it.
TEST_F(Commit, ALocalStartMeasuresTheDiscOnlyWhenAnEnabledFeatureCanReadIt)
{
    // The host callbacks cannot capture, so the counter and the switch are static. The counter is
    // set to zero right before each step that checks it.
    static int hashed = 0;
    static bool requires_digest = false;
    ModHostDiscServices host;
    host.content_sha256 = [](const std::string& path, std::string& digest, std::string* error) {
        ++hashed;
        return file_sha256(path, digest, error);
    };
    host.requires_disc_digest = [] { return requires_digest; };
    mod_runtime_set_host_disc_services(host);
    const fs::path disc = tree.write("game.bin", std::string(2352 * 20, '\0'));
    std::string disc_digest;
    ASSERT_TRUE(file_sha256(disc.string(), disc_digest, nullptr));
    // One byte for the overlay and a text that is no real VCDIFF patch are enough, since these
    // tests ask whether the disc is measured and not whether the plan can be carried out.
    tree.write("app/mods/installed/m/1.0.0/ov.bin", "Z");
    tree.write("app/mods/installed/m/1.0.0/p.vcdiff", "patch");
    const std::string any = "[[target]]\ngame_id = \"*\"\n";
    const std::string other = "[[target]]\ngame_id = \"OTHER\"\n";
    const std::string off = "[[feature]]\nid = \"g\"\nname = \"G\"\ndefault_enabled = false\n";
    // No expected_sha256 is given, so the manifest makes no statement about the stock bytes that
    // would have to be compared.
    auto overlay = [](const std::string& feature) {
        return "[[overlay]]\nfeature = \"" + feature + "\"\ntarget = \"disc_raw\"\noffset = 24\nfile = \"ov.bin\"\n"
               "sha256 = \"" + fingerprint_text("Z") + "\"\n";
    };
    // The two kinds of target take different keys: the main program is patched by memory address,
    // here 0x80010000 written in decimal, and the disc by offset. Only the second kind depends on
    // what the disc contains.
    auto patch = [](const std::string& target, const std::string& feature = "f") {
        return "[[patch]]\nfeature = \"" + feature + "\"\ntarget = \"" + target + "\"\n" +
               (target == "main_exe" ? "address = 2147549184\n" : "offset = 65600\n") +
               "expected = \"00\"\nreplace = \"01\"\n";
    };
    const std::string resource = "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n";
    const std::string choice = "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\n"
                               "default = 0\nmin = 0\nmax = 9\n";
    struct Case {
        const char* what;
        std::string top, targets, body;
        bool hashes;
    };
    // The rows come in pairs that differ in one condition, such as the same patch in a feature
    // that is on or off, or the same digest in a target for this game or another. The row with a
    // later feature that is off guards against a search in which the last feature decides.
    const Case cases[] = {
        {"nothing that reads the disc", "", any, choice, false},
        {"a target naming the disc", "", any + "disc_sha256 = \"" + disc_digest + "\"\n", "", true},
        {"another game's target naming a disc", "", other + "disc_sha256 = \"" + disc_digest + "\"\n" + any, "", false},
        // Overlays name the disc on every target: only another game's are left out.
        {"an overlay for this game", "", "[[target]]\ngame_id = \"" + kGame + "\"\ndisc_sha256 = \"" + disc_digest + "\"\n",
         off + overlay("g"), true},
        {"an overlay for another game", "", other + "disc_sha256 = \"" + disc_digest + "\"\n", overlay("f"), false},
        {"a disc patch", "", any, patch("disc_user"), true},
        {"a main-program patch", "", any, patch("main_exe"), false},
        {"a disc patch of a feature that is off", "", any, off + patch("disc_user", "g"), false},
        {"a disc patch, and a later feature off", "", any, patch("disc_user") + off, true},
        {"a resource", "", any, resource, true},
        {"a resource whose condition does not hold", "", any, choice + resource + "when_option = \"n\"\nwhen_value = \"5\"\n",
         false},
        {"a resource of a feature that is off", "", any, off + "[[resource]]\nfeature = \"g\"\nid = \"r\"\nlabel = \"R\"\n",
         false},
        {"a preparer", "prepare = \"test.none\"\n", any, "", true},
        {"a built-in resolver", "resolver = \"builtin:test.none\"\n", any, "", true},
    };
    std::string error;
    for (const Case& c : cases) {
        tree.write("app/mods/installed/m/1.0.0/manifest.toml",
                   "format_version = 11\nid = \"m\"\nversion = \"1.0.0\"\nname = \"M\"\n" + c.top + c.targets +
                       "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n" + c.body);
        ASSERT_TRUE(init(kGame, &error)) << c.what << ": " << error;
        // A manifest that was rejected would measure nothing and let each row that expects false
        // pass for the wrong reason.
        ASSERT_TRUE(mod_runtime_manager().catalog.count("m")) << c.what;
        hashed = 0;
        // The result is ignored on purpose. Some rows cannot be committed, for example those
        // naming a preparer or resolver that nobody registered, but the decision to measure is
        // made before that.
        mod_runtime_commit(disc, &error, true);
        EXPECT_EQ(hashed, c.hashes ? 1 : 0) << c.what;
        // When the measurement is skipped the digest must be empty and not left over from the row
        // before. The disc's path is recorded either way.
        EXPECT_EQ(mod_runtime_state().disc_sha256, c.hashes ? disc_digest : "") << c.what;
        EXPECT_EQ(mod_runtime_state().disc_path, disc) << c.what;
    }

    // A feature that is off but required by another package's feature is in use.
    tree.write("app/mods/installed/m/1.0.0/manifest.toml",
               "format_version = 11\nid = \"m\"\nversion = \"1.0.0\"\nname = \"M\"\n" + any +
                   "[[feature]]\nid = \"f\"\nname = \"F\"\n" + patch("disc_user"));
    // The first pass has only package m, whose feature is off. The second adds package q, whose
    // enabled feature requires it, and nothing else changes between them.
    for (const bool required : {false, true}) {
        if (required)
            tree.write("app/mods/installed/q/1.0.0/manifest.toml",
                       feature_package("q", "[[requirement]]\nfeature = \"f\"\npackage = \"m\"\nrequires_feature = \"f\"\n"));
        ASSERT_TRUE(init(kGame, &error)) << error;
        EXPECT_EQ(mod_runtime_manager().feature_implicitly_enabled("m", "f"), required);
        hashed = 0;
        mod_runtime_commit(disc, &error, true);
        EXPECT_EQ(hashed, required ? 1 : 0) << "required " << required;
    }
    fs::remove_all(tree.path("app/mods/installed/q"));
    // A selection of a version that is not installed leaves the package out.
    tree.write("app/mods/installed/m/1.0.0/manifest.toml", feature_package("m", patch("disc_user")));
    tree.write("app/mods/state.toml", "format_version = 2\n[[package]]\nid = \"m\"\nversion = \"2.0.0\"\n");
    ASSERT_TRUE(init(kGame, &error)) << error;
    // Package m is installed in version 1.0.0 and the selection asks for 2.0.0, so no package is
    // in use and its disc patch has no say.
    ASSERT_EQ(mod_runtime_manager().selected_package("m"), nullptr);
    hashed = 0;
    mod_runtime_commit(disc, &error, true);
    EXPECT_EQ(hashed, 0);
    fs::remove(tree.path("app/mods/state.toml"));

    // A derived disc (a package without features, switched on).
    tree.write("app/mods/installed/m/1.0.0/manifest.toml",
               "format_version = 1\nid = \"m\"\nversion = \"1.0.0\"\nname = \"M\"\n" + any +
                   "[[derived_disc]]\npatch = \"p.vcdiff\"\npatch_sha256 = \"" + fingerprint_text("patch") +
                   "\"\noutput_size = 2352\noutput_sha256 = \"" + fingerprint_text("out") + "\"\n");
    for (const bool enabled : {false, true}) {
        tree.write("app/mods/state.toml", std::string("format_version = 2\n[[package]]\nid = \"m\"\nenabled = ") +
                                              (enabled ? "true" : "false") + "\n");
        ASSERT_TRUE(init(kGame, &error)) << error;
        ASSERT_TRUE(mod_runtime_manager().catalog.count("m"));
        hashed = 0;
        mod_runtime_commit(disc, &error, true);
        // Asks for at least one measurement and not for an exact count, because only whether the
        // disc is measured matters here.
        EXPECT_EQ(hashed > 0, enabled) << "a derived disc, enabled " << enabled;
        EXPECT_EQ(mod_runtime_state().disc_sha256, enabled ? disc_digest : "");
    }
    fs::remove(tree.path("app/mods/state.toml"));

    // The same package when the game names required discs, for a netplay start, or under a host's fingerprint.
    tree.write("app/mods/installed/m/1.0.0/manifest.toml", feature_package("m", ""));
    ASSERT_TRUE(init());
    hashed = 0;
    // The package itself no longer gives a reason to measure, so the single measurement comes from
    // the host's requirement. The switch is reset at once to keep it out of the following steps.
    requires_digest = true;
    commit(disc);
    requires_digest = false;
    EXPECT_EQ(hashed, 1);
    ASSERT_TRUE(init());
    hashed = 0;
    // Passing false makes this a netplay start. It takes no digest from memory, so the same disc
    // is counted twice over the two commits, unlike a local start.
    EXPECT_TRUE(mod_runtime_commit(disc, &error, false)) << error;
    EXPECT_EQ(hashed, 1);
    EXPECT_EQ(mod_runtime_state().disc_sha256, disc_digest);
    EXPECT_TRUE(mod_runtime_commit(disc, &error, false)) << error;
    EXPECT_EQ(hashed, 2) << "a netplay start measures the disc again";
    // Once nothing needs it, a local start drops the digest it measured before.
    tree.write("app/mods/installed/m/1.0.0/manifest.toml",
               feature_package("m", "[[feature]]\nid = \"g\"\nname = \"G\"\ndefault_enabled = true\n" +
                                        patch("disc_user", "g")));
    ASSERT_TRUE(init());
    commit(disc);
    EXPECT_EQ(mod_runtime_state().disc_sha256, disc_digest);
    // Switches the feature off through the edit call and without a new start-up, so the digest
    // from the last commit is still in the state. The next commit has to drop it by itself.
    ASSERT_EQ(psx_mod_feature_enable("m", "g", 0), 1) << psx_mod_edit_error();
    commit(disc);
    EXPECT_EQ(mod_runtime_state().disc_sha256, "");
    tree.write("app/mods/installed/m/1.0.0/manifest.toml", feature_package("m", ""));
    fs::remove(tree.path("app/mods/state.toml"));
    ASSERT_TRUE(init());
    mod_runtime_set_session_plan_fp(std::string(64, 'a'));
    hashed = 0;
    // The invented fingerprint cannot match, so the result is not checked. The disc has to be
    // measured first in any case, because the comparison needs the plan resolved against it.
    mod_runtime_commit(disc, &error, true);
    EXPECT_EQ(hashed, 1);
    // A measured disc is not measured again for the next local start, another disc is.
    hashed = 0;
    mod_runtime_commit(disc, &error, true);
    EXPECT_EQ(hashed, 0);
    const fs::path second = tree.write("second.bin", "another disc");
    mod_runtime_commit(second, &error, true);
    EXPECT_EQ(hashed, 1);
    EXPECT_EQ(mod_runtime_state().disc_path, second);
    mod_runtime_set_session_plan_fp("");
    // Start-up forgets the measured disc: an edit before the next commit has no disc to resolve against,
    // and the portable fingerprint no digest to match a disc-bound package with.
    tree.write("app/mods/installed/m/1.0.0/manifest.toml",
               feature_package("m", "", "", fingerprint_text("another disc")) + "[[feature]]\nid = \"g\"\nname = \"G\"\n");
    ASSERT_TRUE(init());
    commit(second);
    ASSERT_FALSE(mod_runtime_plan_fingerprint_portable().empty());
    // Start-up empties the path and the digest, and the package's target names a disc by digest.
    // Until the next commit nothing can match that target, so the edit below resolves to a plan
    // that is not ok and holds no packages.
    ASSERT_TRUE(init());
    EXPECT_EQ(mod_runtime_state().disc_path, fs::path());
    EXPECT_EQ(mod_runtime_state().disc_sha256, "");
    EXPECT_EQ(mod_runtime_plan_fingerprint_portable(), "");
    ASSERT_EQ(psx_mod_feature_enable("m", "g", 1), 1) << psx_mod_edit_error();
    EXPECT_FALSE(mod_runtime_last_plan().ok);
    EXPECT_TRUE(mod_runtime_last_plan().packages.empty());

    // A disc the game does not take stops the commit with the host's reason.
    host.required_disc_matches = [](const std::string& path, std::string* why) {
        // The host judges by path here: the second image belongs to the game, any other is refused
        // with a reason that must reach the player unchanged.
        if (path.ends_with("second.bin")) return true;
        *why = "not one of the game's discs";
        return false;
    };
    mod_runtime_set_host_disc_services(host);
    ASSERT_TRUE(init());
    EXPECT_EQ(commit(disc, false), "not one of the game's discs");
    EXPECT_FALSE(mod_runtime_state().plan_committed);
    commit(second);
    EXPECT_TRUE(mod_runtime_state().plan_committed);

    // The measurement is timed, a success only when the host gave a digest.
    static std::vector<std::string> timed;
    static const ModLaunchTimingHooks timing = {
        [](int32_t stage, const char*, const char*) -> void* {
            if (stage != MOD_LAUNCH_DISC_HASH) return nullptr;
            timed.push_back("hash");
            return reinterpret_cast<void*>(timed.size());
        },
        [](void* scope, int ok) { timed[reinterpret_cast<size_t>(scope) - 1] += ok ? " ok" : " failed"; }};
    timed.clear();
    host.required_disc_matches = nullptr;
    mod_runtime_set_host_disc_services(host);
    mod_runtime_set_launch_timing(&timing);
    // The target names the first disc by its digest, which is what makes these local commits
    // measure at all. One good commit comes first, so the failures that follow have a success to
    // be told apart from.
    tree.write("app/mods/installed/m/1.0.0/manifest.toml", feature_package("m", "", "", disc_digest));
    ASSERT_TRUE(init());
    commit(disc);
    ModHostDiscServices failing = host;
    failing.content_sha256 = [](const std::string&, std::string& digest, std::string* why) {
        digest = "partial";  // what a failed measure left is no digest
        if (why) *why = "unreadable";
        return false;
    };
    mod_runtime_set_host_disc_services(failing);
    // Another disc that cannot be measured, twice: each commit measures it, and its preparation once more.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(mod_runtime_commit(second, &error, true)) << "a disc that cannot be measured";
        EXPECT_EQ(error, "unreadable");
    }
    mod_runtime_set_launch_timing(nullptr);
    mod_runtime_set_host_disc_services(host);
    EXPECT_EQ(timed, (std::vector<std::string>{"hash ok", "hash failed", "hash failed", "hash failed", "hash failed"}));
}

// Preparing resources alone measures a disc it has not measured yet and runs
// the preparers with the player's cache folder for imports.
TEST_F(Commit, ResourcePreparationAloneMeasuresANewDisc)
{
    // Counts each measurement and fails for one file name, so a test step can choose between a new
    // disc, a known one and one that cannot be read simply by the path it passes.
    static int hashed = 0;
    ModHostDiscServices host;
    host.content_sha256 = [](const std::string& path, std::string& digest, std::string* error) {
        ++hashed;
        if (path.ends_with("unreadable.bin")) {
            if (error) *error = "unreadable";
            return false;
        }
        return file_sha256(path, digest, error);
    };
    mod_runtime_set_host_disc_services(host);
    const fs::path disc = tree.write("game.bin", "one disc"), second = tree.write("second.bin", "another");
    std::string error;
    hashed = 0;
    // No start-up has run in this test yet. The call succeeds without looking at the disc, since
    // without mods nothing could use its digest.
    EXPECT_TRUE(mod_runtime_prepare_resources(disc, &error)) << "no mods set up: nothing to prepare";
    EXPECT_EQ(hashed, 0);

    static std::vector<fs::path> caches;
    mod_register_media_preparer(
        "test.cache",
        [](const ModPrepareContext& c, std::map<std::string, std::string>&, std::string&) {
            caches.push_back(c.cache_dir);
            return true;
        },
        nullptr);
    tree.write("app/mods/installed/m/1.0.0/manifest.toml", feature_package("m", "", "prepare = \"test.cache\"\n"));
    ASSERT_TRUE(init());
    // No commit follows, so the path and digest found in the state afterwards were put there by
    // the preparation itself.
    EXPECT_TRUE(mod_runtime_prepare_resources(disc, &error)) << error;
    EXPECT_EQ(hashed, 1);
    EXPECT_EQ(mod_runtime_state().disc_path, disc);
    EXPECT_EQ(mod_runtime_state().disc_sha256, fingerprint_text("one disc"));
    EXPECT_TRUE(mod_runtime_prepare_resources(disc, &error)) << error;
    EXPECT_EQ(hashed, 1) << "measured already";
    EXPECT_TRUE(mod_runtime_prepare_resources(second, &error)) << error;
    EXPECT_EQ(hashed, 2);
    EXPECT_EQ(mod_runtime_state().disc_sha256, fingerprint_text("another"));
    // An empty path means that no disc is given, not that the known one is removed, so the second
    // disc stays recorded.
    EXPECT_TRUE(mod_runtime_prepare_resources({}, &error)) << error;
    EXPECT_EQ(hashed, 2) << "no disc to measure";
    EXPECT_EQ(mod_runtime_state().disc_path, second);
    EXPECT_FALSE(mod_runtime_prepare_resources(tree.write("unreadable.bin", "x"), &error));
    EXPECT_EQ(error, "unreadable");
    EXPECT_EQ(mod_runtime_state().disc_path, second) << "kept when the new disc cannot be measured";
    // Services without a hashing callback. The first disc is used because the state holds the
    // second one; a disc already measured would not need the host.
    mod_runtime_set_host_disc_services({});
    EXPECT_FALSE(mod_runtime_prepare_resources(disc, &error));
    EXPECT_EQ(error, "cannot fingerprint image: " + disc.string()) << "a host that cannot measure images";
    std::string digest = "old";
    // With no image the call succeeds and empties the digest, so the old text cannot be taken for
    // a result.
    EXPECT_TRUE(mod_runtime_content_sha256({}, digest, &error)) << "no image: nothing to measure";
    EXPECT_EQ(digest, "");
    EXPECT_FALSE(mod_runtime_content_sha256(disc, digest, nullptr));
    mod_runtime_set_host_disc_services(host);

    // The imports folder: the cache folder of the XDG variable, else of the home folder, else the temporary one.
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // The strings are copied because setenv and unsetenv may invalidate the pointers that getenv
    // returned.
    const std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
    // The earlier preparations recorded folders from the real environment. Removing the variables
    // one by one then leaves exactly one entry for each level of the fallback.
    caches.clear();
    setenv("XDG_CACHE_HOME", tree.path("xdg").c_str(), 1);
    EXPECT_TRUE(mod_runtime_prepare_resources(second, &error)) << error;
    unsetenv("XDG_CACHE_HOME");
    setenv("HOME", tree.path("home").c_str(), 1);
    EXPECT_TRUE(mod_runtime_prepare_resources(second, &error)) << error;
    unsetenv("HOME");
    EXPECT_TRUE(mod_runtime_prepare_resources(second, &error)) << error;
    // Restored before the comparison, and only if the variable existed, since setting an empty
    // value is not the same as leaving it unset.
    if (xdg) setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1);
    if (home) setenv("HOME", saved_home.c_str(), 1);
    EXPECT_EQ(caches, (std::vector<fs::path>{tree.path("xdg/lumivane/imports"), tree.path("home/.cache/lumivane/imports"),
                                             fs::temp_directory_path() / "lumivane/imports"}));
}

// The save-state scope refuses what it cannot vouch for: a catalog that could
// not be read, and isolated states on a plan whose media are not verified.
TEST_F(Commit, SaveStateScopeRefusesAnUnreadCatalogAndUnverifiedIsolation)
{
    // A plain file where the folder of packages belongs makes the scan fail. That is different
    // from an empty folder, which would be a readable catalog with no mods in it.
    tree.write("app/mods/installed", "not a folder");
    std::string error, scope = "old";
    EXPECT_FALSE(init(kGame, &error));
    EXPECT_EQ(error.rfind("cannot scan packages: ", 0), 0u) << error;
    EXPECT_FALSE(mod_runtime_savestate_scope(scope, &error));
    EXPECT_EQ(error, "Save-state mod catalog is unavailable");
    // A refusal empties the scope, so a caller that ignores the result does not go on with an old
    // one.
    EXPECT_EQ(scope, "");
    EXPECT_TRUE(mod_runtime_savestate_scope(scope, nullptr) == false);
    fs::remove(tree.path("app/mods/installed"));

    // An isolated package whose resource carries no digest.
    tree.write("app/mods/installed/s/1.0.0/manifest.toml",
               feature_package("s", "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n",
                               "save_compatibility = \"isolated\"\n"));
    ASSERT_TRUE(init());
    ASSERT_TRUE(mod_runtime_manager().set_feature_resource_path("s", "f", "r", tree.write("r.bin", "r").string(),
                                                                &error))
        << error;
    commit({});
    // Makes sure that the resource is part of the plan. Without it the plan would have nothing
    // unverified and the refusals below would lose their cause.
    ASSERT_EQ(mod_runtime_plan().resources.size(), 1u);
    EXPECT_FALSE(mod_runtime_savestate_scope(scope, &error));
    EXPECT_EQ(error, "Isolated save states require a verified content plan");
    EXPECT_EQ(scope, "");
    EXPECT_FALSE(mod_runtime_savestate_scope(scope, nullptr)) << "without a place for the reason";
    EXPECT_EQ(mod_runtime_snapshot_package_active("s"), 1);
    EXPECT_EQ(mod_runtime_snapshot_package_active("t"), 0);
    EXPECT_EQ(mod_runtime_snapshot_package_active(nullptr), 0);
    // The same plan is not one a netplay peer can check.
    EXPECT_EQ(mod_runtime_plan_fingerprint_portable(), "");
    EXPECT_FALSE(netplay_resources_verified(mod_runtime_plan(), &error));
    EXPECT_EQ(error, "s/f: netplay requires a verified size and SHA-256 for resource r");
    // The session's fingerprint is this plan's own, and it is still refused: the comparison uses
    // the portable fingerprint, which is empty while a resource is unverified. For the same reason
    // the message has no pair of prefixes to show.
    mod_runtime_set_session_plan_fp(mod_runtime_fingerprint());
    EXPECT_FALSE(mod_runtime_verify_session_plan_fp(&error));
    EXPECT_EQ(error, "this machine resolves the session's mods differently from the host") << "nothing here to show";
    mod_runtime_set_session_plan_fp("");
    EXPECT_TRUE(mod_runtime_verify_session_plan_fp(&error));

    // With its size and digest the same resource is verified: isolated states and netplay take the plan.
    tree.write("app/mods/installed/s/1.0.0/manifest.toml",
               feature_package("s",
                               "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nsize = 5\nsha256 = \"" +
                                   fingerprint_text("media") + "\"\n",
                               "save_compatibility = \"isolated\"\n"));
    // Start-up builds the selections anew, so the resource's path is given again before the
    // commit. The file now contains "media", which matches the stated size of 5 and the digest.
    ASSERT_TRUE(init());
    ASSERT_TRUE(mod_runtime_manager().set_feature_resource_path("s", "f", "r", tree.write("r.bin", "media").string(),
                                                                &error))
        << error;
    commit({});
    ASSERT_EQ(mod_runtime_plan().resources.size(), 1u);
    ASSERT_TRUE(mod_runtime_savestate_scope(scope, &error)) << error;
    EXPECT_EQ(scope, mod_runtime_fingerprint());
    EXPECT_TRUE(netplay_resources_verified(mod_runtime_plan(), &error)) << error;
    EXPECT_EQ(mod_runtime_plan_fingerprint_portable(), mod_runtime_fingerprint());
    mod_runtime_set_session_plan_fp(mod_runtime_fingerprint());
    EXPECT_TRUE(mod_runtime_verify_session_plan_fp(&error)) << error;
    // Sixteen known characters and 48 fillers make a fingerprint of the full length, so the
    // shortened form in the message can be checked exactly.
    mod_runtime_set_session_plan_fp("0123456789abcdef" + std::string(48, 'b'));
    EXPECT_FALSE(mod_runtime_verify_session_plan_fp(&error));
    EXPECT_EQ(error, "this machine resolves the session's mods differently from the host (host 0123456789abcdef, here " +
                         mod_runtime_fingerprint().substr(0, 16) + ")");
    mod_runtime_set_session_plan_fp("");

    // A plan installed with a fingerprint that is no digest (a peer's text) gives no isolated scope.
    ModResolution foreign = mod_runtime_plan();
    // The text has the right length of 64, but 'G' is no hexadecimal digit. A check of the length
    // alone would accept it as the name of a scope.
    foreign.fingerprint = std::string(64, 'G');
    testing::internal::CaptureStdout();
    ASSERT_TRUE(install_plan(foreign, false, false, &error)) << error;
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(mod_runtime_savestate_scope(scope, &error));
    EXPECT_EQ(error, "Isolated save states require a verified content plan");

    // One isolated package among others isolates the states, wherever it comes in the plan.
    tree.write("app/mods/installed/z/1.0.0/manifest.toml", feature_package("z", ""));
    ASSERT_TRUE(init());
    ASSERT_TRUE(mod_runtime_manager().set_feature_resource_path("s", "f", "r", tree.path("r.bin").string(), &error));
    commit({});
    // The isolating package s comes first and the sharing package z last. A search in which the
    // last package decides would wrongly report shared states.
    ASSERT_EQ(mod_runtime_plan().packages.size(), 2u);
    ASSERT_EQ(mod_runtime_plan().packages.back()->id, "z");
    ASSERT_TRUE(mod_runtime_savestate_scope(scope, &error)) << error;
    EXPECT_EQ(scope, mod_runtime_fingerprint());
}

// Fixed immediates change what the game computes, so their selectors become
// part of the save-state scope: the plan's own scope (empty or the isolated
// fingerprint) and the 64 selectors, hashed in a text that states files keep.
TEST_F(Commit, FixedImmediatesKeepTheirOwnSaveStates)
{
    const ImmediatePatchSite site{0x80010000, 0x24020001, 3, 2, {1, 2}};
    ASSERT_EQ(psx_mod_immediate_set_sites(&site, 1), 1);
    // Selectors are set between the begin and end calls of an activation. Slot 3 gets 1, and slot
    // 63, the last of the 64, gets 15, so both an inner position and the end of the list are
    // covered.
    psx_mod_immediate_begin_activation();
    psx_mod_set_immediate_selector(3, 1);
    psx_mod_set_immediate_selector(63, 15);
    psx_mod_immediate_end_activation();
    ASSERT_EQ(g_psx_mod_immediate_live, 1);
    // Rebuilds the hashed text: a versioned first line, the plan's own scope on the second, then
    // 64 numbers each followed by a comma, including the last. With these selectors that is
    // "0,0,0,1,0," and so on up to "15,". Any change to this text would give existing states
    // another scope.
    auto expected = [](const std::string& plan_scope) {
        std::string text = "lumivane/fixed-immediates/v1\n" + plan_scope + "\n";
        for (int i = 0; i < 64; ++i) text += std::string(i == 3 ? "1" : i == 63 ? "15" : "0") + ",";
        return fingerprint_text(text);
    };
    std::string scope, error;
    // In the first pass the plan's own scope is empty and in the second it is the fingerprint, and
    // both must go into the hash. The fingerprint is read after the commit, because it belongs to
    // the plan just made.
    for (const std::string top : {"", "save_compatibility = \"isolated\"\n"}) {
        tree.write("app/mods/installed/s/1.0.0/manifest.toml", feature_package("s", "", top));
        ASSERT_TRUE(init());
        commit({});
        ASSERT_TRUE(mod_runtime_savestate_scope(scope, &error)) << error;
        EXPECT_EQ(scope, expected(top.empty() ? "" : mod_runtime_fingerprint())) << top;
    }
    // Clears the selectors and then withdraws the site, which is a local object of this test. The
    // isolated plan of the last pass is still committed, so the scope falls back to its plain
    // fingerprint.
    psx_mod_immediate_reset();
    psx_mod_immediate_set_sites(nullptr, 0);
    ASSERT_TRUE(mod_runtime_savestate_scope(scope, &error)) << error;
    EXPECT_EQ(scope, mod_runtime_fingerprint());
}

// Start-up keeps the entry as a physical address, prints the manifests it
// skipped and the selections this build cannot honour, and needs a folder.
TEST_F(Commit, InitialisationReportsWhatItSkipped)
{
    tree.write("app/mods/installed/bad/1.0.0/manifest.toml", "format_version = [");
    tree.write("app/mods/state.toml", "format_version = 2\n[[package]]\nid = \"gone\"\nenabled = true\n");
    // Both streams are captured, since the ignored manifest is reported on stderr and the inactive
    // selection on stdout. Comparing stdout as a whole also shows that nothing else is printed
    // there.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(init());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.rfind("lumivane: mod manifest ignored: ", 0), 0u) << err;
    EXPECT_NE(err.find("bad/1.0.0/manifest.toml"), std::string::npos) << err;
    EXPECT_EQ(out, "lumivane: mod selection kept but inactive: gone is not in this build's mod catalog\n");
    // The KSEG0 address 0x80010000 loses its segment bits, which gives the physical address
    // 0x00010000.
    EXPECT_EQ(mod_runtime_state().entry_pc, 0x00010000u);
    EXPECT_EQ(mod_runtime_state().game_id, kGame);
    EXPECT_EQ(mod_runtime_root(), tree.path("app/mods"));

    std::string error;
    // The host names the mounted disc of a roster each start; start-up drops the last one's resolver.
    mod_runtime_set_mounted_disc_resolver([] { return "disc2.bin"; }, [] { return 2; });
    ASSERT_EQ(psx_mod_mounted_disc(), 2);
    EXPECT_FALSE(mod_runtime_initialize({}, kGame, 0x80010000, {}, &error));
    EXPECT_EQ(psx_mod_mounted_disc(), 0);
    EXPECT_EQ(error, "no mods folder");
    EXPECT_EQ(mod_runtime_root(), fs::path());
    // The game id is dropped even though the call passed one, so a runtime without a folder does
    // not look half started.
    EXPECT_EQ(mod_runtime_state().game_id, "");
    std::string scope = "old";
    EXPECT_TRUE(mod_runtime_savestate_scope(scope, &error)) << "no mods: shared states";
    EXPECT_EQ(scope, "");
    EXPECT_TRUE(mod_runtime_commit({}, &error, true)) << "nothing to commit";
    EXPECT_FALSE(mod_runtime_state().plan_committed);
    EXPECT_EQ(mod_runtime_plan_fingerprint_portable(), "") << "no plan to agree on";
    EXPECT_FALSE(mod_runtime_try_prepare_cached(tree.path("game.bin"))) << "no cached preparation exists";

    // Long reads call the progress hook the host routes to its watchdog.
    static int beats;
    // A static is initialised only once, so the count is reset by hand for runs that repeat the
    // test in one process.
    beats = 0;
    mod_runtime_set_progress_hook([] { ++beats; });
    mod_runtime_call_progress_hook();
    EXPECT_EQ(beats, 1);
    // A null hook switches the reports off. Calling through it must then do nothing.
    mod_runtime_set_progress_hook(nullptr);
    mod_runtime_call_progress_hook();
    EXPECT_EQ(beats, 1);
}

// A netplay game that keeps only this player's own view installs a plan of
// its own features; the next local commit takes the whole plan back.
TEST_F(Commit, ALocalCommitEndsAnOwnViewPlan)
{
    // The plugin does nothing, since only the choice of features is of interest. Its manifest
    // entry marks it with netplay = "local_view", which is what admits it to a plan of the
    // player's own view.
    mod_register_activation_plugin("t.view", [] {});
    tree.write("app/mods/installed/v/1.0.0/manifest.toml",
               feature_package("v", "[[plugin]]\nfeature = \"f\"\nid = \"t.view\"\nnetplay = \"local_view\"\n"));
    ASSERT_TRUE(init());
    std::string error;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mod_runtime_commit_netplay_view({}, &error)) << error;
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(mod_runtime_plan().ok);
    EXPECT_EQ(mod_runtime_snapshot_package_active("v"), 0) << "an own-view plan carries no snapshot blocks";
    commit({});
    EXPECT_EQ(mod_runtime_snapshot_package_active("v"), 1);
    // Ends the netplay state that the view commit began, because it would otherwise carry over to
    // the next test.
    mod_runtime_end_netplay();
}

// Start-up measures the game's executable for the targets that name one; a
// host that cannot leaves no digest behind.
TEST_F(Commit, StartUpMeasuresTheExecutable)
{
    const fs::path exe = tree.write("SLUS_000.00", "the main program");
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(tree.path("app/mods"), kGame, 0x80010000, exe, &error)) << error;
    EXPECT_EQ(mod_runtime_state().exe_sha256, fingerprint_text("the main program"));
    ModHostDiscServices host;
    // The callback writes something and then reports failure. What it wrote must not be taken for
    // the executable's digest.
    host.content_sha256 = [](const std::string&, std::string& digest, std::string*) {
        digest = "partial";
        return false;
    };
    mod_runtime_set_host_disc_services(host);
    ASSERT_TRUE(mod_runtime_initialize(tree.path("app/mods"), kGame, 0x80010000, exe, &error)) << error;
    EXPECT_EQ(mod_runtime_state().exe_sha256, "");

    // A selections file that breaks after its first entry leaves no selection behind.
    tree.write("app/mods/installed/a/1.0.0/manifest.toml", feature_package("a", ""));
    // The first entry is valid and the second has an id with capitals and blanks, so the reader
    // fails after it has already taken one selection. The checks below show that this selection
    // and the catalog are both dropped, while the root folder is kept.
    tree.write("app/mods/state.toml", "format_version = 2\n[[package]]\nid = \"a\"\nenabled = true\n"
                                      "[[package]]\nid = \"Not An Id\"\n");
    EXPECT_FALSE(init(kGame, &error));
    EXPECT_NE(error.find("invalid state package id"), std::string::npos) << error;
    EXPECT_TRUE(mod_runtime_manager().selections.empty());
    EXPECT_TRUE(mod_runtime_manager().catalog.empty());
    EXPECT_EQ(mod_runtime_root(), tree.path("app/mods"));
}

TEST_F(Commit, TemporariesOfAKilledWriteAreRemovedAtStart)
{
    // A child that ends at once provides a process id that belonged to a real process and is free
    // again after waitpid. The child leaves with _exit, so it does not run the exit handlers of
    // the test program or flush its buffers a second time.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    // The temporary's name carries the id of the process that was writing it. As that process is
    // gone, the file cannot be in use any more and start-up may delete it.
    const std::string stale = "app/mods/state.toml.tmp." + std::to_string(dead) + ".aB3xZ9";
    tree.write(stale, "format_version = 2\n[[pack");
    // Ends in .tmp but does not follow the name pattern of the runtime's own temporaries, so it
    // has to survive.
    tree.write("app/mods/notes.tmp", "the player's");
    ASSERT_TRUE(init());
    EXPECT_FALSE(fs::exists(tree.path(stale)));
    EXPECT_TRUE(fs::exists(tree.path("app/mods/notes.tmp")));
}

TEST(StockOverlayRanges, CompressedImagesHashTheSameBytesAsTheRawImage)
{
    // The demo disc as a raw BIN and as a CHD of the same sectors (Mode 2: user data at +24).
    TempTree tree;
    const std::string bin = TempTree::read(fs::path(DEMO_DIR) / "demo.bin");
    const uint64_t sectors = bin.size() / 2352;
    // The ranges below reach into sector 18, so a shorter demo disc would make the expected
    // strings wrong or impossible to cut.
    ASSERT_GT(sectors, 20u);
    fs::create_symlink(fs::path(DEMO_DIR) / "demo.chd", tree.path("DEMO.CHD"));  // the extension in any case
    struct Case {
        ModPatchTarget target;
        uint64_t offset;
        size_t length;
        std::string stock;
    };
    // The first range begins 12 bytes before the end of sector 16 and takes 18 from sector 17. The
    // third crosses a border in user data, where the header and the trailer are skipped, giving 8
    // bytes from each side. The empty range must give the digest of no bytes and not an error.
    const Case cases[] = {
        {ModPatchTarget::DiscRaw, 16 * 2352 + 2340, 30, bin.substr(16 * 2352 + 2340, 30)},
        {ModPatchTarget::DiscRaw, 0, 2352 * 3, bin.substr(0, 2352 * 3)},
        {ModPatchTarget::DiscUser, 16 * 2048 + 2040, 16,
         bin.substr(16 * 2352 + 24 + 2040, 8) + bin.substr(17 * 2352 + 24, 8)},
        {ModPatchTarget::DiscUser, 18 * 2048, 2048, bin.substr(18 * 2352 + 24, 2048)},
        {ModPatchTarget::DiscUser, 5, 0, ""},
    };
    for (const Case& c : cases) {
        ModResolution::Overlay o;
        o.target = c.target;
        o.offset = c.offset;
        o.bytes.assign(c.length, 0);
        std::string digest, error;
        ASSERT_TRUE(stock_overlay_digest(tree.path("DEMO.CHD"), o, digest, &error)) << error;
        EXPECT_EQ(digest, fingerprint_text(c.stock)) << int(c.target) << " at " << c.offset;
    }
    ModResolution::Overlay o;
    o.target = ModPatchTarget::DiscRaw;
    // Four of the eight bytes fit. The user range below ends in the same way but counts 2048 bytes
    // a sector, so both ways of finding the end are checked.
    o.offset = sectors * 2352 - 4;
    o.bytes.assign(8, 0);
    std::string digest, error;
    EXPECT_FALSE(stock_overlay_digest(tree.path("DEMO.CHD"), o, digest, &error));
    EXPECT_EQ(error, "overlay expected range exceeds stock CHD");
    o.target = ModPatchTarget::DiscUser;
    o.offset = sectors * 2048 - 4;
    EXPECT_FALSE(stock_overlay_digest(tree.path("DEMO.CHD"), o, digest, &error));
    EXPECT_EQ(error, "overlay expected range exceeds stock CHD");
    // A CHD whose header opens but whose compressed sectors are damaged.
    std::string damaged = TempTree::read(fs::path(DEMO_DIR) / "demo.chd");
    // The first fifth of the file is left alone so that it can still be opened. Changing every
    // seventh byte after that damages the compressed data, and the failure appears only when a
    // sector is decoded.
    for (size_t i = damaged.size() * 1 / 5; i < damaged.size() * 99 / 100; i += 7) damaged[i] = char(damaged[i] ^ 0x5A);
    tree.write("damaged.chd", damaged);
    o.target = ModPatchTarget::DiscRaw;
    o.offset = 100 * 2352;
    o.bytes.assign(16, 0);
    EXPECT_FALSE(stock_overlay_digest(tree.path("damaged.chd"), o, digest, &error));
    EXPECT_EQ(error, "cannot decode stock CHD overlay range");
    tree.write("broken.chd", "not a CHD");
    EXPECT_FALSE(stock_overlay_digest(tree.path("broken.chd"), o, digest, &error));
    EXPECT_EQ(error, "cannot open stock CHD range: " + tree.path("broken.chd").string());
}

// Calls install_plan directly with plans built by hand. The first boolean says whether the
// selections are saved to the state file, and the presence of that file is how the test sees
// whether it happened.
TEST_F(Commit, AFailedPlanNamesEveryErrorAndChangesNothingButTheLastPlan)
{
    ASSERT_TRUE(init());
    commit({});
    const std::string committed = mod_runtime_fingerprint();
    // Any selections the commit saved are removed, so a state file found later must have been
    // written by one of the calls below.
    fs::remove(tree.path("app/mods/state.toml"));
    ModResolution plan;
    plan.ok = false;
    plan.errors = {"first reason", "second reason"};
    // Each entry names the activated package and feature first and then the ones that require
    // them: p/f is on because q/g needs it.
    plan.implicit_features = {{"p", "f", "q", "g"}, {"p", "h", "q", "g"}};
    testing::internal::CaptureStdout();
    std::string error = "old";
    // A stale error is planted here. The failed plan goes to last_plan, and the successful one
    // further down must clear this text.
    mod_runtime_state().last_error = "an earlier failure";
    // Saving is asked for, yet a failed plan writes nothing and leaves the committed fingerprint
    // in place.
    EXPECT_FALSE(install_plan(plan, true, false, &error));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "lumivane: mod feature p/f activated implicitly (required by q/g)\n"
              "lumivane: mod feature p/h activated implicitly (required by q/g)\n");
    EXPECT_EQ(error, "first reason\nsecond reason");
    EXPECT_EQ(mod_runtime_state().last_plan.errors, plan.errors);
    EXPECT_EQ(mod_runtime_fingerprint(), committed);
    EXPECT_FALSE(fs::exists(tree.path("app/mods/state.toml")));

    // A plan that holds: persisted only when asked; the last error is emptied.
    plan.ok = true;
    plan.errors.clear();
    plan.implicit_features.clear();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(install_plan(plan, false, false, &error)) << error;
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(tree.path("app/mods/state.toml"))) << "a netplay plan is not the player's choice";
    EXPECT_TRUE(mod_runtime_state().plan_committed);
    EXPECT_EQ(mod_runtime_state().last_error, "");
    ASSERT_TRUE(install_plan(plan, true, false, &error)) << error;
    EXPECT_TRUE(fs::exists(tree.path("app/mods/state.toml")));

    // The fingerprint names the derived disc in the cache: a netplay plan's own text must be a plain name.
    const fs::path patch = tree.write("patch.vcdiff", "patch bytes");
    ModResolution::DerivedDisc d;
    d.patch_path = patch.string();
    // The patch exists and its digest is correct, so the fingerprint is the only thing left that
    // can refuse this plan.
    ASSERT_TRUE(file_sha256(patch.string(), d.patch_sha256, nullptr));
    d.package = "d";
    plan.derived_discs = {d};
    // Used as a file name inside the cache folder, this text would lead one level up and create
    // outside.bin in the mods folder, which is where the last check looks.
    plan.fingerprint = "../outside";
    EXPECT_FALSE(install_plan(plan, false, false, &error));
    EXPECT_EQ(error, "derived-disc cache name is not a plain file name");
    EXPECT_FALSE(fs::exists(tree.path("app/mods/outside.bin")));
}
