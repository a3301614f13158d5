// What mods' native code can call while the game runs: live options and
// feature edits, the general services with their limits, the built-in
// enhancement plugins and the host services, on a real machine memory.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mods/mod_builtin_plugins.h"
#include "mods/mod_hooks.h"
#include "mods/mod_launch_timing.h"
#include "mods/mod_host_requests.h"
#include "mods/mod_host_services.h"
#include "mods/mod_live_options.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_prepare.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_service_functions.h"
#include "mods/mod_values.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_debug.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gte/host_services.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cycle_freeze.h"
#include "runtime/machine/machine.h"
#include "runtime/textures/gpu_hd_textures.h"
#include "tests/mods/mod_fixtures.h"
#include "tests/support/child_exit.h"

using namespace LumivaneV4;

namespace {

// Shared by the callbacks below, which are plain functions and have nowhere else to keep state.
// SetUp does not reset these, so a test sets the answers it depends on before it makes a change,
// and clears the counts before it compares them.
int g_a_answer = 0, g_b_answer = 0, g_a_calls = 0, g_b_calls = 0;
// Id of the plugin that was current while plugin_a ran, or empty if there was none. It is a copy,
// because the current-plugin pointer is null again once the change has been delivered.
std::string g_seen_plugin;
// Option-changed callback whose answer the test picks: nonzero means it applied the change, zero
// means it did not. It also notes under which plugin's name it was called.
int plugin_a(const char*, const char*)
{
    ++g_a_calls;
    g_seen_plugin = mod_runtime_state().current_plugin ? mod_runtime_state().current_plugin->id : "";
    return g_a_answer;
}
// Second callback with its own answer. Some tests register it under two plugin ids at once, so its
// count is the total over those ids, and a count of zero shows that none of them ran.
int plugin_b(const char*, const char*)
{
    ++g_b_calls;
    return g_b_answer;
}
// Activation without any effect, for tests that need a registered plugin id but look only at
// options, features or plans.
void nothing() {}

// Option "mode" of feature "f", with "one" as default and "two" as the other value. The saved
// edits refuse anything else, such as "nine". Each table names its feature, so the text can follow
// any other complete table.
const std::string kChoice =
    "[[option]]\nfeature = \"f\"\nid = \"mode\"\nlabel = \"M\"\ntype = \"choice\"\ndefault = \"one\"\n"
    "[[option.choice]]\nvalue = \"one\"\nlabel = \"1\"\n[[option.choice]]\nvalue = \"two\"\nlabel = \"2\"\n";

// Each test gets its own temporary tree, a machine memory set up anew and an empty plugin
// registry. A test registers its plugins first, then calls commit, which writes a package and
// takes it through initialize, commit and activation. State held in the globals and function
// statics of this program is not covered and has to be reset by the tests.
struct Services : ::testing::Test {
    TempTree tree;
    void SetUp() override
    {
        // Static, so the pointer handed to the machine memory stays valid from one test to the
        // next. The content is 512 KiB of zeros, since no test here runs BIOS code.
        static std::vector<uint8_t> bios(512 * 1024, 0);
        // An 8 MB request left by an earlier test's plugins would size this test's RAM.
        psx_ram_reset_size_request();
        ASSERT_EQ(machine_memory_init(bios.data(), bios.size()), 1);
        // Registrations last for the process. Clearing them means a test sees only the plugins it
        // registers itself, and tests of the built-in plugins have to register those again.
        mod_clear_plugins_for_tests();
        modtest::no_disc_digests();
        psx_host_enh_reset();
        // Several tests leave their appliers set when they end. The tests that expect a refusal
        // for want of an applier rely on both being taken away here.
        psx_host_enh_set_live_applier(nullptr);
        psx_host_enh_set_resolution_applier(nullptr);
    }
    void TearDown() override
    {
        // Initializing with empty paths leaves a runtime with no mods set up. It comes before the
        // registry is cleared, so no plan is left that names plugins which are gone.
        mod_runtime_initialize({}, "", 0, {}, nullptr);
        mod_clear_plugins_for_tests();
        psx_host_enh_reset();
    }
    // One package `id` with `feature` (f), the given plugin ids and extra tables, committed and activated.
    void commit(const std::string& id, const std::vector<std::string>& plugins, const std::string& extra = "",
                const std::string& feature = "f")
    {
        std::string body;
        // One table for each plugin id, all tied to the same feature: {"t.a", "t.b"} gives two
        // [[plugin]] tables for "f". A plugin that needs further keys, such as netplay, has to
        // come in through extra instead.
        for (const std::string& p : plugins) body += "[[plugin]]\nfeature = \"" + feature + "\"\nid = \"" + p + "\"\n";
        // The path depends only on the id, so committing the same id again replaces its manifest,
        // while packages committed earlier in the test stay installed and are read again. The
        // extra text must begin with a table header, because in TOML loose keys would join the
        // last table before it.
        tree.write("mods/installed/" + id + "/1.0.0/manifest.toml",
                   "format_version = 11\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\n"
                   "game_id = \"*\"\n[[feature]]\nid = \"" + feature + "\"\nname = \"F\"\ndefault_enabled = true\n" +
                       body + extra);
        std::string error;
        // The order matters: initialize reads the packages, commit resolves them into the running
        // plan, and only then can the plan's plugins be activated. Activation returns nothing, so
        // its outcome is read from the activation error.
        ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", 0x80010000, {}, &error)) << error;
        ASSERT_TRUE(mod_runtime_commit(tree.path("disc.iso"), &error, true)) << error;
        mod_runtime_activate_plugins();
        ASSERT_EQ(mod_runtime_activation_error(), nullptr);
    }
    std::string value(const std::string& package, const std::string& option)
    {
        char out[64];
        return psx_mod_option_value(package.c_str(), "f", option.c_str(), out, sizeof out) ? out : "<none>";
    }
};

}  // namespace

// Two plugins of one feature hear each change, and their answers decide whether the new value
// stays as an override. The test goes through one answer, no answer, missing arguments, a netplay
// game and the buffer rules of the two calls that read values.
TEST_F(Services, LiveOptionChangesStayOnlyWhenAPluginAppliesThem)
{
    for (const char* id : {"t.a", "t.b"}) ASSERT_TRUE(mod_register_activation_plugin(id, nothing));
    ASSERT_EQ(psx_mod_register_option_changed_plugin("t.a", plugin_a), 1);
    ASSERT_EQ(psx_mod_register_option_changed_plugin("t.b", plugin_b), 1);
    // An empty plugin id is refused and registers nothing, so the two registrations above are the
    // only ones.
    EXPECT_EQ(psx_mod_register_option_changed_plugin("", plugin_a), 0);
    commit("p", {"t.a", "t.b"}, kChoice);
    EXPECT_EQ(psx_mod_option_live_capable("p", "f"), 1);
    EXPECT_EQ(value("p", "mode"), "one");

    // Only the second plugin applies the change. Both counts must still reach 1: the first answer
    // of 0 does not end the round, and the value is kept because one of the two said yes.
    g_a_answer = 0;
    g_b_answer = 1;
    g_a_calls = g_b_calls = 0;
    EXPECT_EQ(psx_mod_set_option_live("p", "f", "mode", "two"), 1) << "one of two plugins applied it";
    EXPECT_EQ(g_a_calls, 1);
    EXPECT_EQ(g_b_calls, 1);
    // plugin_a belongs to "t.a", so it must see that id although "t.b" is called for the same
    // change. The pointer is null again afterwards, otherwise later calls would be taken for calls
    // of a plugin.
    EXPECT_EQ(g_seen_plugin, "t.a") << "each callback runs as its own plugin";
    EXPECT_EQ(mod_runtime_state().current_plugin, nullptr);
    EXPECT_EQ(value("p", "mode"), "two");

    // Now neither plugin applies anything. The override "two" from the accepted change must
    // survive the attempt with "three", which means a refusal goes back to the previous override
    // and not to the default "one".
    g_b_answer = 0;
    EXPECT_EQ(psx_mod_set_option_live("p", "f", "mode", "three"), 0);
    EXPECT_EQ(value("p", "mode"), "two") << "the earlier override comes back";
    EXPECT_EQ(psx_mod_set_option_live("p", "f", "other", "x"), 0);
    EXPECT_EQ(value("p", "other"), "<none>") << "no override was there before";
    // Package "p" has no feature "g", so there is no plugin to ask.
    EXPECT_EQ(psx_mod_set_option_live("p", "g", "mode", "two"), 0);
    // Each round replaces one argument by null, in the order package, feature, option, value, and
    // expects a plain refusal.
    for (int missing = 0; missing < 4; ++missing) {
        const char* args[4] = {"p", "f", "mode", "one"};
        args[missing] = nullptr;
        EXPECT_EQ(psx_mod_set_option_live(args[0], args[1], args[2], args[3]), 0) << "argument " << missing;
    }
    EXPECT_EQ(value("p", "mode"), "two");
    // In a netplay game both sides must see the same options: only a host-only feature may change.
    g_host_services.psx_netplay_active = [] { return 1; };
    // The result is held in a local so that the host services are back at their defaults before
    // anything is checked. A refusal because of netplay is -1, apart from the 0 that means no
    // plugin applied the change.
    const int in_netplay = psx_mod_set_option_live("p", "f", "mode", "one");
    host_services_reset_defaults();
    EXPECT_EQ(in_netplay, -1);
    EXPECT_EQ(value("p", "mode"), "two");
    char current[8];
    // Filled with a visible byte first, so that an emptied buffer can be told from one that was
    // left alone. With room for at least one byte a failed read stores an empty text; with a size
    // of zero it must not touch the buffer.
    std::memset(current, 'x', sizeof current);
    EXPECT_EQ(psx_mod_current_option_value("mode", current, sizeof current), 0) << "no plugin is running";
    EXPECT_STREQ(current, "");
    current[0] = 'x';
    EXPECT_EQ(psx_mod_current_option_value("mode", current, 0), 0);
    EXPECT_EQ(current[0], 'x') << "a zero-size buffer is not written";
    // One byte is enough for the terminating NUL, so the failed read still empties the buffer.
    EXPECT_EQ(psx_mod_current_option_value("mode", current, 1), 0);
    EXPECT_EQ(current[0], '\0');
    EXPECT_EQ(psx_mod_current_option_value("mode", nullptr, 8), 0);

    // Buffer lengths: the value and its NUL must fit.
    char out[4];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(psx_mod_option_value("p", "f", "mode", out, 3), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(psx_mod_option_value("p", "f", "mode", out, 4), 1);
    EXPECT_STREQ(out, "two");
    out[0] = 'x';
    EXPECT_EQ(psx_mod_option_value("p", "f", "mode", out, 0), 0);
    EXPECT_EQ(out[0], 'x') << "a zero-size buffer is not written";
    EXPECT_EQ(psx_mod_option_value("p", "f", "mode", nullptr, 8), 0);
    // A null package, feature or option fails as well, but the output buffer is valid, so it must
    // come back empty and not with the old bytes.
    for (int missing = 0; missing < 3; ++missing) {
        const char* args[3] = {"p", "f", "mode"};
        args[missing] = nullptr;
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(psx_mod_option_value(args[0], args[1], args[2], out, sizeof out), 0) << "argument " << missing;
        EXPECT_EQ(out[0], '\0') << "argument " << missing;
    }

    // One plugin applying it is enough, whichever comes first.
    g_a_answer = 1;
    g_b_answer = 0;
    EXPECT_EQ(psx_mod_set_option_live("p", "f", "mode", "one"), 1);
    EXPECT_EQ(value("p", "mode"), "one");

    // A new installation drops the overrides.
    std::string error;
    ASSERT_TRUE(mod_runtime_commit(tree.path("disc.iso"), &error, true)) << error;
    EXPECT_EQ(value("p", "mode"), "one");
}

// Two states are compared here. "Selected" is the player's saved choice and changes with the edit,
// while "active" belongs to the plan the game is running and stays as it is until the next commit.
TEST_F(Services, FeatureEditsAreSavedAndKeepTheirReason)
{
    ASSERT_TRUE(mod_register_activation_plugin("t.a", nothing));
    commit("p", {"t.a"}, kChoice);
    EXPECT_EQ(psx_mod_feature_active("p", "f"), 1);
    EXPECT_EQ(psx_mod_feature_selected("p", "f"), 1);
    EXPECT_EQ(psx_mod_feature_set_option("p", "f", "mode", "two"), 1);
    // The edit itself writes the selections file; no separate save is called before the text is
    // read back.
    EXPECT_NE(TempTree::read(tree.path("mods/state.toml").string()).find("two"), std::string::npos);
    // "nine" is not among the choices of the option, so the edit fails and leaves its reason in
    // the runtime state.
    EXPECT_EQ(psx_mod_feature_set_option("p", "f", "mode", "nine"), 0);
    EXPECT_FALSE(mod_runtime_state().last_error.empty());
    EXPECT_EQ(psx_mod_feature_enable("p", "f", 0), 1);
    EXPECT_EQ(psx_mod_feature_selected("p", "f"), 0);
    EXPECT_EQ(psx_mod_feature_active("p", "f"), 1) << "the running game changes only at the next commit";
}

// Turning a feature on while the game runs, or its texture replacements back
// on, checks that feature's texture packs first; a pack of another feature, or
// one whose replacements are off, is not looked at.
TEST_F(Services, FeatureEditsCheckTheTexturePacksTheyTurnOn)
{
    ASSERT_TRUE(mod_register_activation_plugin("psx.hd-textures", nothing));
    // The plugin list is empty, so the helper's own feature "f" has no plugin. Feature "t" has the
    // texture plugin but is off by default, which lets this commit pass although no pack is
    // installed yet.
    commit("h", {},
           "[[feature]]\nid = \"t\"\nname = \"T\"\ndefault_enabled = false\n"
           "[[plugin]]\nfeature = \"t\"\nid = \"psx.hd-textures\"\n"
           "[[resource]]\nfeature = \"t\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n"
           "texture_game_id = \"G\"\n"
           "[[option]]\nfeature = \"t\"\nid = \"replacements\"\nlabel = \"R\"\ntype = \"boolean\"\n"
           "default = true\n"
           // Another option of t, f's own switch of that name, and a folder of t that is no texture pack.
           "[[option]]\nfeature = \"t\"\nid = \"dump\"\nlabel = \"D\"\ntype = \"boolean\"\ndefault = false\n"
           "[[option]]\nfeature = \"f\"\nid = \"replacements\"\nlabel = \"R\"\ntype = \"boolean\"\n"
           "default = false\n"
           "[[resource]]\nfeature = \"t\"\nid = \"notes\"\nlabel = \"Notes\"\nformat = \"folder\"\n");
    const std::string missing = "No texture pack installed";  // the folder made for it is empty
    // The refused edit must not change the selection, so "t" is still off afterwards.
    EXPECT_EQ(psx_mod_feature_enable("h", "t", 1), 0);
    EXPECT_EQ(psx_mod_edit_error(), missing);
    EXPECT_EQ(psx_mod_feature_selected("h", "t"), 0);
    EXPECT_EQ(psx_mod_feature_enable("h", "t", 0), 1) << "switching off checks nothing: " << psx_mod_edit_error();
    EXPECT_EQ(psx_mod_feature_enable("nobody", "t", 1), 0) << "no such package";
    EXPECT_EQ(psx_mod_feature_enable("h", nullptr, 1), 0);
    // "f" is switched off and on again to run the same path for a feature of the same package that
    // owns no pack.
    EXPECT_EQ(psx_mod_feature_enable("h", "f", 0), 1);
    EXPECT_EQ(psx_mod_feature_enable("h", "f", 1), 1) << "t's pack is not f's: " << psx_mod_edit_error();

    // With its replacements off, "t" can be switched on without a pack. The next edit then turns
    // the replacements on while the feature is on, which is the second way to need the pack and
    // must fail for the same reason.
    ASSERT_EQ(psx_mod_feature_set_option("h", "t", "replacements", "false"), 1) << psx_mod_edit_error();
    EXPECT_EQ(psx_mod_feature_enable("h", "t", 1), 1) << "no replacements, no pack needed: " << psx_mod_edit_error();
    EXPECT_EQ(psx_mod_feature_set_option("h", "t", "replacements", "true"), 0);
    EXPECT_EQ(psx_mod_edit_error(), missing);
    EXPECT_EQ(psx_mod_feature_set_option("h", "t", "dump", "true"), 1) << "only replacements need the pack: "
                                                                       << psx_mod_edit_error();
    // "f" has an option of the same name but no pack resource, so the check must go by feature and
    // not by the option's name alone.
    EXPECT_EQ(psx_mod_feature_set_option("h", "f", "replacements", "true"), 1) << "f has no pack: "
                                                                               << psx_mod_edit_error();
    EXPECT_EQ(psx_mod_feature_set_option("nobody", "t", "replacements", "true"), 0);
    // The edit just above saved "true" for f. This read goes to the running plan, where the
    // manifest's default "false" still holds.
    EXPECT_EQ(value("h", "replacements"), "false") << "f's own switch as the running plan has it";
    // Once a pack lies in the folder for game "G", the edit that was refused before goes through
    // unchanged.
    modtest::texture_pack(tree, "mods/texture-packs/G");
    EXPECT_EQ(psx_mod_feature_set_option("h", "t", "replacements", "true"), 1) << psx_mod_edit_error();
}

// The basic rules of the list text: an empty list wants every feature, and options are read only
// from the entry of the feature asked for.
TEST_F(Services, NetplayFeatureLists)
{
    EXPECT_TRUE(feat_csv_wants("", "x"));
    EXPECT_TRUE(feat_csv_wants("a,b=o~1", "b"));
    // The list has one entry, "a", with option "b" set to "1". Only the part before "=" counts as
    // a feature name.
    EXPECT_FALSE(feat_csv_wants("a=b~1", "b")) << "a name inside an option list is not an entry";
    // Nothing has been scanned into this manager. The malformed text is reported all the same, so
    // the form of an entry is checked without help from the package.
    ModPackageManager m;
    std::string error;
    EXPECT_FALSE(feat_csv_apply_options(m, "p", "a", "a=x", &error));
    EXPECT_EQ(error, "p/a: malformed option in netplay mod plan");
    // The entry belongs to "b", so for "a" there is nothing to set and the call succeeds.
    EXPECT_TRUE(feat_csv_apply_options(m, "p", "a", "b=x~1", &error)) << "another feature's options are not read";
}

// A netplay plan's feature list: "feature=option~value+option~value" entries
// apply their own feature's options; anything else in them is refused.
TEST_F(Services, NetplayFeatureListsSetTheirOptions)
{
    // A null list means the same as an empty one: all features are wanted.
    EXPECT_TRUE(feat_csv_wants(nullptr, "x"));
    EXPECT_TRUE(feat_csv_wants("a=x~1,b", "b")) << "an entry without options";
    // Names are compared whole. "ab" ends in b and "b2" starts with it, but neither is "b".
    EXPECT_FALSE(feat_csv_wants("ab,b2", "b"));
    std::string name, value;
    // The split is at the first "=" only, so a later one stays part of the value: "f=a~1=2" gives
    // "f" and "a~1=2".
    feat_token_split("f=a~1=2", name, value);
    EXPECT_EQ(name, "f");
    EXPECT_EQ(value, "a~1=2");
    // The strings still hold the result of the split before. A token without "=" has to clear the
    // value, not just leave it.
    feat_token_split("f", name, value);
    EXPECT_EQ(name, "f");
    EXPECT_EQ(value, "");

    // The package has a choice "mode" and an integer "n" from 0 to 9, so that one entry can set
    // two options of different types.
    modtest::put_package(tree, "installed", "p", "1.0.0",
                         modtest::manifest(11, "", modtest::kFeature + kChoice +
                                                       "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\n"
                                                       "type = \"integer\"\ndefault = 1\nmin = 0\nmax = 9\n",
                                           "p"));
    ModPackageManager m = modtest::scanned(tree);
    std::string error;
    // Reads what the manager has selected for p/f, since applying a list changes the selections
    // and not a running plan.
    auto option = [&](const std::string& id) { return m.selections["p"].features["f"].values[id]; };
    EXPECT_TRUE(feat_csv_apply_options(m, "p", "f", nullptr, &error));
    // Three entries are walked: g's is for another feature, the bare "f" carries no options, and
    // only the third sets mode to "two" and n to "7". A bare entry therefore does not use up the
    // search for f's options.
    EXPECT_TRUE(feat_csv_apply_options(m, "p", "f", "g=mode~two,f,f=mode~two+n~7", &error)) << error;
    EXPECT_EQ(option("mode"), "two") << "f's entry without options is passed over";
    EXPECT_EQ(option("n"), "7");
    // Both entries are f's and both have options. Reading ends with the first, so mode becomes
    // "one" and the later "two" has no effect.
    EXPECT_TRUE(feat_csv_apply_options(m, "p", "f", "f=mode~one,f=mode~two", &error)) << "the first entry only";
    EXPECT_EQ(option("mode"), "one");
    // Three ways to be malformed: an option without a name, an option without "~", and a good
    // option followed by one without "~".
    for (const char* malformed : {"f=~two", "f=mode", "f=n~1+mode"}) {
        error.clear();
        EXPECT_FALSE(feat_csv_apply_options(m, "p", "f", malformed, &error)) << malformed;
        EXPECT_EQ(error, "p/f: malformed option in netplay mod plan") << malformed;
    }
    // The text is well formed, but "nine" is no choice of mode. The error then comes from the
    // option check and not from the list reader.
    EXPECT_FALSE(feat_csv_apply_options(m, "p", "f", "f=mode~nine", &error));
    EXPECT_EQ(error, "invalid feature option value") << "the manager's own reason";
    // The error pointer is optional on both ways to fail: a malformed entry and a value the
    // manager refuses.
    EXPECT_FALSE(feat_csv_apply_options(m, "p", "f", "f=~x", nullptr));
    EXPECT_FALSE(feat_csv_apply_options(m, "p", "f", "f=mode~nine", nullptr));
}

// What a running plugin reads of its own feature: its resources and options,
// never another feature's or package's; a vsync it forces off is noted once.
TEST_F(Services, PluginsReadTheirOwnFeaturesResourcesAndNotes)
{
    // A counter in the id keeps repeated runs within one process apart: the first run uses "own0",
    // the next "own1". With a fixed id the vsync line would already have been noted and would not
    // be printed again.
    static int rounds = 0;
    const std::string id = "own" + std::to_string(rounds++);  // the vsync notes last for the process
    // Static, because the activation lambda captures nothing yet has to leave its results for the
    // test. It stores what it saw, and the test body compares after activation.
    static std::string path, shortened, absent, other_id, mode;
    static int path_rc = -1, short_rc = -1, absent_rc = -1, empty_rc = -1;
    ASSERT_TRUE(mod_register_activation_plugin("t.own", [] {
        char out[512];
        path_rc = psx_mod_current_resource_path("notes", out, sizeof out);
        path = out;
        // The path is known from the call before. A buffer of path.size() bytes holds the
        // characters but not the NUL, so this size is exactly one too small.
        short_rc = psx_mod_current_resource_path("notes", out, int(path.size()));
        shortened = out;
        absent_rc = psx_mod_current_resource_path("absent", out, sizeof out);
        absent = out;
        // An empty resource id is refused like an unknown one.
        empty_rc = psx_mod_current_resource_path("", out, sizeof out);
        EXPECT_EQ(psx_mod_current_resource_path(nullptr, out, sizeof out), 0);
        EXPECT_EQ(psx_mod_current_resource_path("notes", nullptr, sizeof out), 0);
        // A buffer without room is left alone, whatever size the caller claims.
        for (const int size : {0, -1}) {
            std::strcpy(out, "x");
            EXPECT_EQ(psx_mod_current_resource_path("notes", out, size), 0) << size;
            EXPECT_STREQ(out, "x") << size;
            EXPECT_EQ(psx_mod_current_option_value("mode", out, size), 0) << size;
            EXPECT_STREQ(out, "x") << size;
        }
        std::strcpy(out, "x");
        EXPECT_EQ(psx_mod_current_resource_path("notes", out, 1), 0);
        EXPECT_STREQ(out, "") << "a one-byte buffer holds the empty text";
        psx_mod_current_option_value("mode", out, sizeof out);
        mode = out;
        mod_runtime_note_vsync_forced_off();
    }));
    // This plugin also forces vsync off, but its feature declares that in the manifest, so it must
    // be remembered without a printed line.
    ASSERT_TRUE(mod_register_activation_plugin("t.quiet", [] { mod_runtime_note_vsync_forced_off(); }));
    // The text stops inside the quotes of the feature value. Each use below adds the feature's
    // letter and the closing quote, which gives three resources that differ only in their owner.
    const std::string notes = "[[resource]]\nid = \"notes\"\nlabel = \"Notes\"\nfeature = \"";
    // Another package's feature f, and this package's feature g, have resources named alike.
    modtest::put_package(tree, "installed", "a", "1.0.0",
                         "format_version = 11\nid = \"a\"\nversion = \"1.0.0\"\nname = \"A\"\n[[target]]\n"
                         "game_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n" +
                             notes + "f\"\n");
    // Activation happens inside commit and prints the note, so the capture has to begin before it.
    // No resource has a path yet in this round; what the plugin stored now is overwritten by the
    // second activation.
    testing::internal::CaptureStdout();
    commit(id, {"t.own"},
           "[[feature]]\nid = \"g\"\nname = \"G\"\ndefault_enabled = true\nvsync = \"off\"\n" + notes + "g\"\n" +
               notes + "f\"\n[[plugin]]\nfeature = \"g\"\nid = \"t.quiet\"\n" + kChoice);
    const std::string first = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, "lumivane: mod " + id + "/f forces vsync off but its manifest does not declare [[feature]] "
                         "vsync = \"off\"; the launcher can show that only from now on, not before the first session\n")
        << "g declares it";
    std::string error;
    // The three resources named "notes" each get a file of their own. If a plugin were given
    // another feature's or package's resource, the path it read would name the wrong file.
    ModPackageManager& m = mod_runtime_manager();
    const std::string mine = tree.write("notes-f.txt", "f").string();
    ASSERT_TRUE(m.set_feature_resource_path("a", "f", "notes", tree.write("notes-a.txt", "a").string(), &error));
    ASSERT_TRUE(m.set_feature_resource_path(id, "g", "notes", tree.write("notes-g.txt", "g").string(), &error));
    ASSERT_TRUE(m.set_feature_resource_path(id, "f", "notes", mine, &error)) << error;
    ASSERT_TRUE(m.set_feature_option(id, "f", "mode", "two", &error)) << error;
    // New paths and options reach a plugin only through a new plan, so the runtime is committed
    // and activated a second time. The vsync calls run again as well and must print nothing.
    ASSERT_TRUE(mod_runtime_commit(tree.path("disc.iso"), &error, true)) << error;
    testing::internal::CaptureStdout();
    mod_runtime_activate_plugins();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "noted once";
    // The same call from outside any plugin has no feature to look in. It fails and empties the
    // buffer.
    char outside[64] = "x";
    EXPECT_EQ(psx_mod_current_resource_path("notes", outside, sizeof outside), 0) << "no plugin is running";
    EXPECT_STREQ(outside, "");
    EXPECT_EQ(path_rc, 1);
    EXPECT_EQ(path, mine);
    EXPECT_EQ(short_rc, 0) << "no room for the NUL";
    EXPECT_EQ(shortened, "");
    EXPECT_EQ(absent_rc, 0);
    EXPECT_EQ(absent, "");
    EXPECT_EQ(empty_rc, 0);
    EXPECT_EQ(mode, "two");
    // Both features are remembered as forcing vsync off. Only f had a line printed, so the
    // declaration in g's manifest suppresses the message and not the record.
    EXPECT_EQ(mod_runtime_vsync_forced_off(id.c_str(), "f"), 1);
    EXPECT_EQ(mod_runtime_vsync_forced_off(id.c_str(), "g"), 1);
    EXPECT_EQ(mod_runtime_vsync_forced_off("a", "f"), 0);
    EXPECT_EQ(mod_runtime_vsync_forced_off(nullptr, "f"), 0);
    EXPECT_EQ(mod_runtime_vsync_forced_off(id.c_str(), nullptr), 0);
    mod_runtime_note_vsync_forced_off();  // no plugin running: nothing to note
    EXPECT_EQ(mod_runtime_vsync_forced_off("", ""), 0);

    // What the menu asks about features.
    EXPECT_EQ(psx_mod_feature_listed(id.c_str(), "g"), 1);
    EXPECT_EQ(psx_mod_feature_listed(id.c_str(), "h"), 0);
    EXPECT_EQ(psx_mod_feature_listed("nobody", "f"), 0);
    EXPECT_EQ(psx_mod_feature_listed(nullptr, "f"), 0);
    EXPECT_EQ(psx_mod_feature_listed(id.c_str(), nullptr), 0);
    EXPECT_EQ(psx_mod_feature_selected(nullptr, "f"), 0);
    EXPECT_EQ(psx_mod_feature_selected(id.c_str(), nullptr), 0);
    EXPECT_EQ(psx_mod_feature_active("a", "f"), 0) << "a feature without plugins";
    EXPECT_EQ(psx_mod_feature_active(id.c_str(), nullptr), 0);
    EXPECT_EQ(psx_mod_feature_active(nullptr, "f"), 0);
    EXPECT_EQ(psx_mod_feature_enable(nullptr, "f", 1), 0);
    // Each argument is null once, in the order package, feature, option, value.
    for (int missing = 0; missing < 4; ++missing) {
        const char* args[4] = {id.c_str(), "f", "mode", "one"};
        args[missing] = nullptr;
        EXPECT_EQ(psx_mod_feature_set_option(args[0], args[1], args[2], args[3]), 0) << "argument " << missing;
    }
    EXPECT_EQ(psx_mod_feature_set_option("nobody", "f", "mode", "one"), 0);

    // Saving the selections: a failure names itself and keeps the reason.
    EXPECT_EQ(psx_mod_save_selection(), 1);
    EXPECT_NE(TempTree::read(tree.path("mods/state.toml")).find("two"), std::string::npos);
    // The selections file is replaced by a folder of the same name that holds an entry. A file can
    // neither be opened for writing there nor put in its place, so saving fails for a reason the
    // system reports.
    std::filesystem::remove(tree.path("mods/state.toml"));
    tree.write("mods/state.toml/blocked", "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_save_selection(), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    // rfind with position 0 finds the text only at the very start, so this is a test for a prefix.
    // The system's own reason after it is not fixed, and only its presence is checked below.
    EXPECT_EQ(said.rfind("lumivane: mods: could not save state.toml: ", 0), 0u) << said;
    EXPECT_EQ(std::string(psx_mod_edit_error()).rfind("could not save state.toml: ", 0), 0u) << psx_mod_edit_error();
    EXPECT_GT(std::string(psx_mod_edit_error()).size(), std::string("could not save state.toml: ").size());
    // Without mods there is no place to save to and no catalog to ask, so saving, listing and
    // selecting all answer 0.
    mod_runtime_initialize({}, "", 0, {}, nullptr);
    EXPECT_EQ(psx_mod_save_selection(), 0) << "no mods set up";
    EXPECT_EQ(psx_mod_feature_listed(id.c_str(), "g"), 0);
    EXPECT_EQ(psx_mod_feature_selected(id.c_str(), "f"), 0);
}

// In a netplay game a host-only feature's options still change live; a
// feature edit re-resolves the plan for the diagnostics.
TEST_F(Services, HostOnlyOptionsChangeInNetplayAndEditsResolveAgain)
{
    ASSERT_TRUE(mod_register_activation_plugin("test.host", nothing));
    ASSERT_EQ(psx_mod_register_option_changed_plugin("test.host", plugin_b), 1);
    EXPECT_EQ(psx_mod_register_option_changed_plugin("test.host", nullptr), 0);
    EXPECT_EQ(psx_mod_register_option_changed_plugin(nullptr, plugin_b), 0);
    // The plugin table is written out because the helper has no way to add the netplay key. This
    // plugin is the feature's only one, which makes the feature host-only.
    commit("h", {}, "[[plugin]]\nfeature = \"f\"\nid = \"test.host\"\nnetplay = \"host_only\"\n" + kChoice);
    g_b_answer = 1;
    // The hook is set only around the call, and the defaults are back before the first check.
    g_host_services.psx_netplay_active = [] { return 1; };
    const int host_only = psx_mod_set_option_live("h", "f", "mode", "two");
    host_services_reset_defaults();
    EXPECT_EQ(host_only, 1);
    EXPECT_EQ(value("h", "mode"), "two");
    // "g" is not a feature of this package; unknown and null names count as not capable.
    EXPECT_EQ(psx_mod_option_live_capable("h", "g"), 0);
    EXPECT_EQ(psx_mod_option_live_capable(nullptr, "f"), 0);
    EXPECT_EQ(psx_mod_feature_active("h", "g"), 0) << "the package's plugins are all f's";
    // A value that just fits is copied with its NUL and nothing after it.
    char fits[8];
    std::memset(fits, 'x', sizeof fits);
    ASSERT_EQ(psx_mod_option_value("h", "f", "mode", fits, 4), 1);
    EXPECT_STREQ(fits, "two");
    EXPECT_EQ(fits[4], 'x');

    // The last plan is what the most recent edit would give at the next commit. It is separate
    // from the running plan, so switching "f" off empties the one and leaves the feature active in
    // the other.
    EXPECT_TRUE(mod_runtime_last_plan().ok);
    ASSERT_EQ(psx_mod_feature_enable("h", "f", 0), 1) << psx_mod_edit_error();
    EXPECT_TRUE(mod_runtime_last_plan().plugins.empty()) << "the edit's plan has the feature off";
    EXPECT_EQ(psx_mod_feature_active("h", "f"), 1) << "while the running plan keeps it";
    EXPECT_EQ(psx_mod_edit_error(), std::string());
    // The same edit in the other direction brings the plugin back into the plan, so each edit
    // resolves from the current selections.
    ASSERT_EQ(psx_mod_feature_enable("h", "f", 1), 1) << psx_mod_edit_error();
    ASSERT_EQ(mod_runtime_last_plan().plugins.size(), 1u);

    // Without a disc there is nothing to resolve against.
    std::string error;
    // The runtime starts again and is committed with an empty disc path, which is accepted. An
    // edit is still saved then, but the plan made for the diagnostics is not ok and lists no
    // plugins.
    ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", 0x80010000, {}, &error)) << error;
    ASSERT_TRUE(mod_runtime_commit({}, &error, true)) << error;
    ASSERT_EQ(psx_mod_feature_set_option("h", "f", "mode", "two"), 1) << psx_mod_edit_error();
    EXPECT_FALSE(mod_runtime_last_plan().ok);
    EXPECT_TRUE(mod_runtime_last_plan().plugins.empty());
    // A selections file that cannot be written fails the edit with its reason.
    std::filesystem::remove(tree.path("mods/state.toml"));
    tree.write("mods/state.toml/blocked", "");
    EXPECT_EQ(psx_mod_feature_set_option("h", "f", "mode", "one"), 0);
    EXPECT_NE(std::string(psx_mod_edit_error()), "");
}

// A package without features is switched and set as a whole through the
// feature calls of its one implicit feature.
TEST_F(Services, ALegacyPackageIsEditedThroughItsImplicitFeature)
{
    tree.write("mods/installed/old/1.0.0/manifest.toml",
               "format_version = 1\nid = \"old\"\nversion = \"1.0.0\"\nname = \"Old\"\n[[target]]\ngame_id = \"*\"\n"
               "[[option]]\nid = \"speed\"\nlabel = \"S\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 1\n");
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", 0x80010000, {}, &error)) << error;
    // Not committed yet: nothing is active, nothing has a live value.
    EXPECT_EQ(psx_mod_feature_active("old", "legacy"), 0);
    char out[16] = "x";
    EXPECT_EQ(psx_mod_option_value("old", "legacy", "speed", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(psx_mod_option_live_capable("old", "legacy"), 0);
    EXPECT_EQ(psx_mod_option_live_host_only("old", "legacy", "speed"), 0);

    // The catalog and the selections are there before a commit, so the package can already be
    // listed and edited.
    EXPECT_EQ(psx_mod_feature_listed("old", "legacy"), 1);
    EXPECT_EQ(psx_mod_feature_selected("old", "legacy"), 0);
    // The option allows 0 to 9, so "12" is refused with a reason, which the next successful edit
    // must clear.
    ASSERT_EQ(psx_mod_feature_set_option("old", "legacy", "speed", "12"), 0);
    EXPECT_EQ(std::string(psx_mod_edit_error()), "invalid option value");
    ASSERT_EQ(psx_mod_feature_enable("old", "legacy", 1), 1) << psx_mod_edit_error();
    EXPECT_EQ(std::string(psx_mod_edit_error()), "") << "a successful edit clears the last reason";
    EXPECT_EQ(psx_mod_feature_selected("old", "legacy"), 1);
    // Read from the package's selection itself, where the legacy switch is kept, and not from a
    // feature entry below it.
    EXPECT_TRUE(mod_runtime_manager().selections["old"].enabled);
    ASSERT_EQ(psx_mod_feature_set_option("old", "legacy", "speed", "7"), 1) << psx_mod_edit_error();
    EXPECT_EQ(mod_runtime_manager().selections["old"].values["speed"], "7");
    const std::string saved = TempTree::read(tree.path("mods/state.toml"));
    EXPECT_NE(saved.find("7"), std::string::npos) << saved;
    ASSERT_EQ(psx_mod_feature_enable("old", "legacy", 0), 1) << psx_mod_edit_error();
    EXPECT_FALSE(mod_runtime_manager().selections["old"].enabled);
    // The next start-up forgets the last refusal.
    ASSERT_EQ(psx_mod_feature_set_option("old", "legacy", "speed", "12"), 0);
    ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", 0x80010000, {}, &error)) << error;
    EXPECT_EQ(std::string(psx_mod_edit_error()), "");
}

// Outside a netplay game's host-only features, and outside a running plugin,
// the live calls refuse.
TEST_F(Services, LiveCallsRefuseOutsideTheirPlugin)
{
    ASSERT_TRUE(mod_register_activation_plugin("t.plain", nothing));
    commit("p", {"t.plain"}, kChoice);
    // The plugin is registered for activation only. Without an option-changed callback nobody
    // could apply a change, so the feature does not count as capable and the change gives 0.
    EXPECT_EQ(psx_mod_option_live_capable("p", "f"), 0) << "no plugin of f hears option changes";
    EXPECT_EQ(psx_mod_set_option_live("p", "f", "mode", "two"), 0);
    char out[64] = "x";
    EXPECT_EQ(psx_mod_current_resource_path("r", out, sizeof out), 0) << "no plugin is running";
    EXPECT_STREQ(out, "");
    // During netplay the same kind of call gives -1, whether the package is unknown, the feature
    // is shared by both players or no mods are set up. Being host-only has to be established
    // first, and none of these three can establish it.
    g_host_services.psx_netplay_active = [] { return 1; };
    const int unknown = psx_mod_set_option_live("nobody", "f", "mode", "two");
    const int shared = psx_mod_set_option_live("p", "f", "mode", "two");
    // The runtime is taken down while the hook is still set, to see the answer for a runtime
    // without mods in a netplay game.
    mod_runtime_initialize({}, "", 0, {}, nullptr);
    const int uninitialised = psx_mod_set_option_live("p", "f", "mode", "two");
    host_services_reset_defaults();
    EXPECT_EQ(unknown, -1);
    EXPECT_EQ(shared, -1);
    EXPECT_EQ(uninitialised, -1);
}

// The plan an edit resolves for the diagnostics leaves out what preparers
// will make at the next start, so a prepared output not made yet is no error.
TEST_F(Services, EditsResolveWithoutMediaAPreparerWillMake)
{
    ASSERT_TRUE(mod_register_activation_plugin("t.a", nothing));
    // The preparer reports success but makes nothing, so the resource is certain to be absent when
    // the edit resolves the plan.
    mod_register_media_preparer(
        "test.later", [](const ModPrepareContext&, std::map<std::string, std::string>&, std::string&) { return true; },
        nullptr);
    // The resource states the size and hash of the text "media", 5 bytes long, and is marked as
    // required. A plan that insisted on it now would be in error.
    tree.write("mods/installed/p/1.0.0/manifest.toml",
               "format_version = 11\nid = \"p\"\nversion = \"1.0.0\"\nname = \"N\"\nprepare = \"test.later\"\n"
               "[[target]]\ngame_id = \"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n"
               "[[resource]]\nfeature = \"f\"\nid = \"media\"\nlabel = \"Media\"\nrequired = true\nsize = 5\n"
               "sha256 = \"" + fingerprint_text("media") + "\"\n" + kChoice);
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", 0x80010000, {}, &error)) << error;
    ASSERT_TRUE(mod_runtime_commit(tree.path("disc.iso"), &error, true)) << error;
    ASSERT_EQ(psx_mod_feature_enable("p", "f", 1), 1) << psx_mod_edit_error();
    EXPECT_TRUE(mod_runtime_last_plan().ok);
    // The text after << is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(mod_runtime_last_plan().errors.empty()) << mod_runtime_last_plan().errors.front();
}

// Switching a feature on in the game reuses the last verdict on its pack's
// folder instead of reading the whole pack again.
TEST_F(Services, FeatureEditsReuseThePacksLastVerdict)
{
    ASSERT_TRUE(mod_register_activation_plugin("psx.hd-textures", nothing));
    modtest::texture_pack(tree, "mods/texture-packs/G");
    commit("h", {},
           "[[feature]]\nid = \"t\"\nname = \"T\"\ndefault_enabled = false\n"
           "[[plugin]]\nfeature = \"t\"\nid = \"psx.hd-textures\"\n"
           "[[resource]]\nfeature = \"t\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n"
           "texture_game_id = \"G\"\n");
    ASSERT_EQ(psx_mod_feature_enable("h", "t", 1), 1) << psx_mod_edit_error();
    ASSERT_EQ(psx_mod_feature_enable("h", "t", 0), 1) << psx_mod_edit_error();
    std::filesystem::remove_all(tree.path("mods/texture-packs/G/replacements"));
    EXPECT_EQ(psx_mod_feature_enable("h", "t", 1), 1) << psx_mod_edit_error();
}

// In a netplay game only a host-only feature's own options change; another
// feature of the same package being host-only does not count.
TEST_F(Services, HostOnlyIsPerFeature)
{
    ASSERT_TRUE(mod_register_activation_plugin("test.host", nothing));
    ASSERT_TRUE(mod_register_activation_plugin("test.shared", nothing));
    ASSERT_EQ(psx_mod_register_option_changed_plugin("test.shared", plugin_b), 1);
    commit("h", {"test.shared"},
           kChoice + "[[feature]]\nid = \"g\"\nname = \"G\"\ndefault_enabled = true\n"
                     "[[plugin]]\nfeature = \"g\"\nid = \"test.host\"\nnetplay = \"host_only\"\n");
    // The plugin would accept the change, so the refusal comes from netplay and not from its
    // answer.
    g_b_answer = 1;
    g_host_services.psx_netplay_active = [] { return 1; };
    const int shared = psx_mod_set_option_live("h", "f", "mode", "two");
    host_services_reset_defaults();
    EXPECT_EQ(shared, -1);
    EXPECT_EQ(value("h", "mode"), "one");
}

// A catalog read halfway before start-up failed is no runtime: nothing of it is host-only.
TEST_F(Services, AHalfReadCatalogIsNoRuntime)
{
    // This package is valid and would be host-only and on by default. It is the part of the
    // catalog that has been read by the time start-up fails.
    tree.write("mods/bundled/h/1.0.0/manifest.toml",
               "format_version = 11\nid = \"h\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\ngame_id = \"*\"\n"
               "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
               "[[plugin]]\nfeature = \"f\"\nid = \"test.host\"\nnetplay = \"host_only\"\n");
    // A plain file stands where the folder of installed packages should be, so reading the
    // packages fails after the bundled ones are done.
    tree.write("mods/installed", "not a folder");
    std::string error;
    ASSERT_FALSE(mod_runtime_initialize(tree.path("mods"), "G", 0x80010000, {}, &error));
    // Confirms that the half-read state has really been reached. Without the package in the
    // catalog, the answers below would be 0 for a simpler reason.
    ASSERT_TRUE(mod_runtime_manager().catalog.count("h")) << "the bundled packages were read";
    EXPECT_FALSE(mod_runtime_feature_host_only("h", "f"));
    EXPECT_EQ(psx_mod_feature_selected("h", "f"), 0);
    EXPECT_EQ(psx_mod_feature_listed("h", "f"), 0);
    // The selections were never read: saving them would overwrite the player's with defaults.
    EXPECT_EQ(psx_mod_save_selection(), 0);
    EXPECT_FALSE(std::filesystem::exists(tree.path("mods/state.toml")));
    // With the half-read package taken as host-only the change would be let through to the
    // plugins; -1 shows that it is not taken so.
    g_host_services.psx_netplay_active = [] { return 1; };
    const int in_netplay = psx_mod_set_option_live("h", "f", "mode", "two");
    host_services_reset_defaults();
    EXPECT_EQ(in_netplay, -1);
}

// Whether a feature's options change live is asked of that package's own
// plugins, with every argument given.
TEST_F(Services, LiveCapabilityIsThePackagesOwn)
{
    ASSERT_TRUE(mod_register_activation_plugin("t.a", nothing));
    ASSERT_EQ(psx_mod_register_option_changed_plugin("t.a", plugin_a), 1);
    ASSERT_TRUE(mod_register_activation_plugin("test.host", nothing));
    ASSERT_TRUE(mod_register_activation_plugin("t.b", nothing));
    ASSERT_EQ(psx_mod_register_option_changed_plugin("test.host", plugin_b), 1);
    ASSERT_EQ(psx_mod_register_option_changed_plugin("t.b", plugin_b), 1);
    // Package "a" has the feature but no plugin, so it has nothing of its own that could listen.
    tree.write("mods/installed/a/1.0.0/manifest.toml",
               "format_version = 11\nid = \"a\"\nversion = \"1.0.0\"\nname = \"A\"\n[[target]]\ngame_id = \"*\"\n"
               "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
               "");
    // Package "b" has a listening plugin on its "f", which p's changes must not reach.
    tree.write("mods/installed/b/1.0.0/manifest.toml",
               "format_version = 11\nid = \"b\"\nversion = \"1.0.0\"\nname = \"B\"\n[[target]]\ngame_id = \"*\"\n"
               "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n[[plugin]]\nfeature = \"f\"\nid = \"t.b\"\n"
               "[[feature]]\nid = \"g\"\nname = \"G\"\ndefault_enabled = true\n[[plugin]]\nfeature = \"g\"\nid = \"t.c\"\n");
    ASSERT_TRUE(mod_register_activation_plugin("t.plain", nothing));
    ASSERT_TRUE(mod_register_activation_plugin("t.c", nothing));
    // Of p's two plugins on "f" only "t.a" listens, and that is enough for the feature to count as
    // capable. "g" gets the host-only plugin.
    commit("p", {"t.plain", "t.a"}, "[[feature]]\nid = \"g\"\nname = \"G\"\ndefault_enabled = true\n"
                         "[[plugin]]\nfeature = \"g\"\nid = \"test.host\"\nnetplay = \"host_only\"\n");
    EXPECT_EQ(psx_mod_option_live_capable("p", "f"), 1);
    EXPECT_EQ(psx_mod_option_live_capable("a", "f"), 0) << "another package's plugin of a feature named alike";
    EXPECT_EQ(psx_mod_option_live_host_only("p", "f", "x"), 0) << "f's plugin is shared";
    // A change reaches only the feature's own plugins.
    g_a_answer = 1;
    g_a_calls = g_b_calls = 0;
    EXPECT_EQ(psx_mod_set_option_live("p", "f", "mode", "x"), 1);
    EXPECT_EQ(g_a_calls, 1);
    EXPECT_EQ(g_b_calls, 0) << "neither g's plugin nor another package's";
    EXPECT_EQ(psx_mod_option_live_capable("p", nullptr), 0);
    // "g" has one plugin and it is host-only, so the question is answered with 1 without asking
    // whether the option exists.
    EXPECT_EQ(psx_mod_option_live_host_only("p", "g", "x"), 1);
    EXPECT_EQ(psx_mod_option_live_host_only(nullptr, "g", "x"), 0);
    EXPECT_EQ(psx_mod_option_live_host_only("p", nullptr, "x"), 0);
}

// A sample of each parser's accepted words, its edges and its answer for anything else, followed
// by the limits of the resolution a mod may ask for.
TEST_F(Services, EnhancementParsers)
{
    // One row per call: parser, text and expected number. A text that is not known gives -1 for
    // the word lists, but a usable default for the numbers: 50 for strength and depth, 15 for the
    // interval and -104 for the resolution. Strength takes 1 to 100, so "0" and "101" both give
    // 50.
    struct Case {
        int (*parse)(const char*);
        const char* text;
        int want;
    } cases[] = {
        {psx_host_enh_parse_texture_filter, "xbr", 3},  {psx_host_enh_parse_texture_filter, "XBR", -1},
        {psx_host_enh_parse_fmv_filter, "sharp", 2},    {psx_host_enh_parse_tristate, "ON", -1},
        {psx_host_enh_parse_tristate, "off", 0},        {psx_host_enh_parse_screen_kind, "trinitron", 3},
        {psx_host_enh_parse_strength, "0", 50},         {psx_host_enh_parse_strength, "101", 50},
        {psx_host_enh_parse_strength, "100", 100},      {psx_host_enh_parse_strength, "1", 1},
        {psx_host_enh_parse_strength, "7x", 50},        {psx_host_enh_parse_strength, nullptr, 50},
        {psx_host_enh_parse_rewind_interval, "15", 15}, {psx_host_enh_parse_rewind_interval, "2", 15},
        {psx_host_enh_parse_rewind_interval, "12", 12}, {psx_host_enh_parse_rewind_depth, "250", 50},
        {psx_host_enh_parse_rewind_depth, "200", 200},  {psx_host_enh_parse_internal_resolution, nullptr, -104},
        {psx_host_enh_parse_internal_resolution, "9k", -104}, {psx_host_enh_parse_internal_resolution, "default", 0},
        {psx_host_enh_parse_internal_resolution, "auto", -2}, {psx_host_enh_parse_internal_resolution, "1x", -101},
        {psx_host_enh_parse_internal_resolution, "4k", 2160},
    };
    // The null rows need a printable name, because streaming a null char pointer is not allowed.
    for (const Case& c : cases) EXPECT_EQ(c.parse(c.text), c.want) << (c.text ? c.text : "(null)");

    // Heights from 120 to 8192 are taken, and 0 is taken too and withdraws the request. The values
    // just outside, 119 and 8193, are refused and leave the last accepted height in place.
    EXPECT_EQ(psx_mod_set_internal_resolution(120), 1);
    EXPECT_EQ(psx_mod_internal_resolution_request(), 120);
    EXPECT_EQ(psx_mod_set_internal_resolution(8193), 0);
    EXPECT_EQ(psx_mod_internal_resolution_request(), 120) << "a refused height keeps the last";
    EXPECT_EQ(psx_mod_set_internal_resolution(8192), 1);
    EXPECT_EQ(psx_mod_set_internal_resolution(119), 0);
    EXPECT_EQ(psx_mod_internal_resolution_request(), 8192);
    EXPECT_EQ(psx_mod_set_internal_resolution(0), 1);
    EXPECT_EQ(psx_mod_internal_resolution_request(), 0);
}

namespace {
int g_applier_answer = 0;
int g_applier_calls = 0;
int32_t g_applied[3] = {};
// Stands for the host's live applier: it records its three arguments and answers as the test says.
// An answer of 0 means that the host refused.
int applier(int32_t a, int32_t b, int32_t c)
{
    ++g_applier_calls;
    g_applied[0] = a;
    g_applied[1] = b;
    g_applied[2] = c;
    return g_applier_answer;
}
}  // namespace

TEST_F(Services, BuiltInCrtFilterRequestsAndAppliesLive)
{
    // SetUp has emptied the registry, so the built-in plugins must be registered again before a
    // package can name them.
    mod_register_builtin_plugins();
    commit("psx.enhancement.crt-filter", {"psx.crt-filter"},
           "[[option]]\nfeature = \"f\"\nid = \"screen_model\"\nlabel = \"S\"\ntype = \"choice\"\n"
           "default = \"composite\"\n[[option.choice]]\nvalue = \"composite\"\nlabel = \"C\"\n"
           "[[option.choice]]\nvalue = \"trinitron\"\nlabel = \"T\"\n");
    // The plan's feature is "f"; the plugin reads its fixed package and feature "crt-filter".
    HostEnhancementRequests r{};
    // No option is found under the plugin's own feature name, so the request carries the defaults:
    // scanlines at -1 and a strength of 50.
    psx_host_enh_requests(&r);
    EXPECT_EQ(r.screen.requested, 1);
    EXPECT_EQ(r.screen.scanlines, -1);
    EXPECT_EQ(r.screen.strength_percent, 50);

    const char* pkg = "psx.enhancement.crt-filter";
    // Three attempts at the same change differ only in the host: no applier, one that refuses and
    // one that accepts. Only the last may move the value away from "composite".
    EXPECT_EQ(psx_mod_set_option_live(pkg, "f", "screen_model", "trinitron"), 0) << "no live applier";
    EXPECT_EQ(value(pkg, "screen_model"), "composite");
    psx_host_enh_set_live_applier(applier);
    g_applier_answer = 0;
    g_applier_calls = 0;
    EXPECT_EQ(psx_mod_set_option_live(pkg, "f", "screen_model", "trinitron"), 0) << "the applier's own refusal";
    EXPECT_EQ(g_applier_calls, 1);
    EXPECT_EQ(value(pkg, "screen_model"), "composite");
    g_applier_answer = 1;
    EXPECT_EQ(psx_mod_set_option_live(pkg, "f", "screen_model", "trinitron"), 1);
    EXPECT_EQ(value(pkg, "screen_model"), "trinitron");
}

TEST_F(Services, LiveOptionsAreHostOnlyWhenEveryPluginOfTheFeatureIs)
{
    ASSERT_TRUE(mod_register_activation_plugin("test.host", [] {}));
    ASSERT_TRUE(mod_register_activation_plugin("test.shared", [] {}));
    // Passed as extra text because of its netplay key. The second commit below uses the same
    // package id, so its manifest replaces the first and adds a shared plugin next to this one.
    const std::string host = "[[plugin]]\nfeature = \"f\"\nid = \"test.host\"\nnetplay = \"host_only\"\n";
    commit("h", {}, host);
    EXPECT_EQ(psx_mod_option_live_host_only("h", "f", "x"), 1);
    EXPECT_EQ(psx_mod_option_live_host_only("h", "g", "x"), 0) << "a feature without plugins";
    // One shared plugin is enough to take the host-only standing away from the whole feature.
    commit("h", {"test.shared"}, host);
    EXPECT_EQ(psx_mod_option_live_host_only("h", "f", "x"), 0);
}

TEST_F(Services, BuiltInHdTexturesFollowTheirOptions)
{
    mod_register_builtin_plugins();
    modtest::texture_pack(tree, "mods/texture-packs/G");
    // The resource alone is kept apart from the options, because the second package uses it
    // without them to see what the plugin does by default.
    const std::string resource = "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n"
                                 "texture_game_id = \"G\"\n";
    const std::string pack = resource +
                             "[[option]]\nfeature = \"f\"\nid = \"replacements\"\nlabel = \"R\"\ntype = \"boolean\"\n"
                             "default = true\n"
                             "[[option]]\nfeature = \"f\"\nid = \"dump\"\nlabel = \"D\"\ntype = \"boolean\"\n"
                             "default = false\n";
    // The plugin reports the pack it configures on standard output. The text is captured here only
    // to keep it out of the test log.
    testing::internal::CaptureStdout();
    commit("h", {"psx.hd-textures"}, pack);
    EXPECT_EQ(gpu_hd_textures_replacements_enabled(), 1);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 0);

    std::string error;
    // The options are changed in the manager, which the running game does not follow. The commit
    // and the activation after it hand the new values to the plugin, which then configures the
    // textures the other way round.
    ASSERT_TRUE(mod_runtime_manager().set_feature_option("h", "f", "replacements", "false", &error)) << error;
    ASSERT_TRUE(mod_runtime_manager().set_feature_option("h", "f", "dump", "true", &error)) << error;
    ASSERT_TRUE(mod_runtime_commit(tree.path("disc.iso"), &error, true)) << error;
    mod_runtime_activate_plugins();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gpu_hd_textures_replacements_enabled(), 0);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 1);

    // Package h goes away first. It would otherwise still be installed, and its plugin would be
    // activated together with h2's and could set its own switches.
    std::filesystem::remove_all(tree.path("mods/installed/h"));
    testing::internal::CaptureStdout();
    commit("h2", {"psx.hd-textures"}, resource);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gpu_hd_textures_replacements_enabled(), 1) << "a pack without the option is used";
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 0);

    // Dumping and reloading through the services, while a pack is configured and after.
    EXPECT_EQ(psx_mod_set_hd_texture_dump(1), 1);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 1);
    EXPECT_EQ(psx_mod_set_hd_texture_dump(0), 1);
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 0);
    testing::internal::CaptureStderr();
    // Reloading works while a pack is configured. Setting a pack is refused even then, because the
    // resource name is looked up in the running plugin's feature and no plugin is running.
    EXPECT_EQ(psx_mod_reload_hd_texture_pack(), 1);
    EXPECT_EQ(psx_mod_set_hd_texture_pack("pack", 1, 0), 0) << "only a plugin has a current resource";
    // After the shutdown no pack is configured. Dumping cannot be turned on, reloading fails, and
    // the reason for each is expected in the captured error text.
    gpu_hd_textures_shutdown();
    EXPECT_EQ(psx_mod_set_hd_texture_dump(1), 0) << "no pack";
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 0);
    EXPECT_EQ(psx_mod_reload_hd_texture_pack(), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("lumivane: HD textures require a selected pack folder\n"), std::string::npos) << said;
    EXPECT_NE(said.find("lumivane: HD textures: "), std::string::npos) << said;
}

namespace {
// Builds the table for a yes/no option. The feature is a parameter because the built-in plugins
// read their options under fixed feature names.
std::string bool_option(const std::string& feature, const std::string& id, bool value)
{
    return "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"O\"\ntype = \"boolean\"\ndefault = " +
           (value ? "true" : "false") + "\n";
}
// The range 0 to 1000 is wide enough that the manifest itself does not limit the values the tests
// use.
std::string int_option(const std::string& feature, const std::string& id, int value)
{
    return "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"O\"\ntype = \"integer\"\ndefault = " +
           std::to_string(value) + "\nmin = 0\nmax = 1000\n";
}
// Paths handed to the artwork hook, copied into strings because the hook gets only a borrowed
// pointer.
std::vector<std::string> g_bezels;
}  // namespace

// The PGXP, rewind, enhanced-audio, 8 MB RAM and bezel plugins turn their own
// feature's options and artwork into the host's requests when activated.
TEST_F(Services, BuiltInMachineAndPresentationPluginsAskWhenActivated)
{
    mod_register_builtin_plugins();
    int32_t cpu = -1, cull = -1;
    // The two options get opposite values, and both combinations are tried. If one option were
    // read for the other, at least one round would fail.
    for (const bool cpu_mode : {true, false}) {
        commit("psx.enhancement.pgxp", {"psx.pgxp"},
               bool_option("pgxp", "cpu_mode", cpu_mode) + bool_option("pgxp", "culling", !cpu_mode), "pgxp");
        EXPECT_EQ(pgxp_mod_requested(&cpu, &cull), 1);
        EXPECT_EQ(cpu, cpu_mode ? 1 : 0);
        EXPECT_EQ(cull, cpu_mode ? 0 : 1);
    }
    // Ends the request left by the loop, so it does not stay for later tests.
    psx_pgxp_session_reset();

    HostEnhancementRequests r{};
    psx_host_enh_requests(&r);
    EXPECT_EQ(r.audio.requested, 0);
    EXPECT_EQ(r.rewind.requested, 0);
    // The audio package stays installed while the rewind package is added, so both requests must
    // be present in the record read after the second commit.
    commit("psx.enhancement.audio", {"psx.enhanced-audio"});
    commit("psx.feature.rewind", {"psx.rewind"}, int_option("rewind", "buffer", 200) + int_option("rewind", "interval", 12),
           "rewind");
    psx_host_enh_requests(&r);
    EXPECT_EQ(r.audio.requested, 1);
    EXPECT_EQ(r.rewind.requested, 1);
    EXPECT_EQ(r.rewind.depth, 200);
    EXPECT_EQ(r.rewind.interval, 12);

    // The plugin only places a request for the larger memory. The size changes when the request is
    // applied, which is done by hand here.
    commit("psx.enhancement.ram", {"psx.8mb-ram"});
    psx_ram_apply_size_request();
    EXPECT_EQ(psx_ram_8mb_active(), 1);
    // The request is withdrawn and the withdrawal applied, so the rest of this test and the tests
    // after it have the usual RAM size.
    psx_ram_reset_size_request();
    psx_ram_apply_size_request();

    // Static, so the table stays valid for as long as the plugins may use it. The third hook
    // records the artwork path; the test ends by taking the table away again.
    static const ModBuiltinHostHooks hooks = {[](unsigned, unsigned) { return 1; }, [](unsigned, unsigned) { return 1; },
                                              [](const char* path) {
                                                  g_bezels.emplace_back(path);
                                                  return 1;
                                              }};
    mod_builtin_set_host_hooks(&hooks);
    g_bezels.clear();
    const std::string artwork = "[[resource]]\nfeature = \"f\"\nid = \"artwork\"\nlabel = \"A\"\nformat = \"file\"\n";
    // The resource exists but has no default file and nothing was chosen for it, so the plugin has
    // no image to hand over and must not call the hook.
    commit("psx.enhancement.bezel", {"psx.bezel"}, artwork);
    EXPECT_TRUE(g_bezels.empty()) << "no image, no artwork asked for";
    // The image is put into the folder of the installed package, and the second commit rewrites
    // the manifest so that the resource names it as its default.
    tree.write("mods/installed/psx.enhancement.bezel/1.0.0/frame.png", modtest::png_rgba(4, 4));
    commit("psx.enhancement.bezel", {"psx.bezel"}, artwork + "default = \"frame.png\"\n");
    ASSERT_EQ(g_bezels.size(), 1u);
    // The hook gets a full path inside the temporary tree, which differs from run to run, so only
    // the last part is compared.
    EXPECT_EQ(std::filesystem::path(g_bezels[0]).filename(), "frame.png");
    mod_builtin_set_host_hooks(nullptr);
}

// The image-filtering, internal-resolution and CRT plugins the program
// registers ask for their look when activated; only a live option change
// applies it.
TEST_F(Services, BuiltInLookPluginsAskWhenActivated)
{
    mod_register_builtin_plugins();
    // An applier is present and counted, so a plugin that applied its look during activation would
    // be noticed.
    psx_host_enh_set_live_applier(applier);
    // The count carries over from earlier tests, so the check compares it with this reading and
    // not with zero.
    const int applied_before = g_applier_calls;
    commit("psx.enhancement.image-filtering", {"psx.image-filtering"});
    commit("psx.enhancement.internal-resolution", {"psx.internal-resolution"});
    commit("psx.enhancement.crt-filter", {"psx.crt-filter"});
    HostEnhancementRequests r{};
    psx_host_enh_requests(&r);
    EXPECT_EQ(r.image.requested, 1);
    EXPECT_EQ(r.screen.requested, 1);
    EXPECT_EQ(g_applier_calls, applied_before) << "activation only asks";
    EXPECT_EQ(r.resolution.requested, 1);
}

namespace {
int g_resolution_answer = 0;
std::vector<int32_t> g_resolutions;
int resolution_applier(int32_t code)
{
    g_resolutions.push_back(code);
    return g_resolution_answer;
}
// Builds a choice option with two values, the first of which is the default. A live change to the
// second is then a real change.
std::string choice_option(const std::string& feature, const std::string& id, const std::string& first,
                          const std::string& second)
{
    return "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"O\"\ntype = \"choice\"\ndefault = \"" +
           first + "\"\n[[option.choice]]\nvalue = \"" + first + "\"\nlabel = \"1\"\n[[option.choice]]\nvalue = \"" + second +
           "\"\nlabel = \"2\"\n";
}
}  // namespace

// A live change of the image-filtering or internal-resolution options asks
// anew and is kept only when the host applies it.
TEST_F(Services, BuiltInLookPluginsApplyLiveChanges)
{
    mod_register_builtin_plugins();
    // Both appliers are installed, since image filtering and internal resolution each go to their
    // own.
    psx_host_enh_set_live_applier(applier);
    psx_host_enh_set_resolution_applier(resolution_applier);
    g_resolutions.clear();
    const char* image = "psx.enhancement.image-filtering";
    commit(image, {"psx.image-filtering"}, choice_option("image-filtering", "smoothing", "smooth", "sharp"),
           "image-filtering");
    const int calls = g_applier_calls;
    // The first try is refused by the host, but the applier must have been called once, which
    // shows that the refusal is the host's and not an earlier one.
    g_applier_answer = 0;
    EXPECT_EQ(psx_mod_set_option_live(image, "image-filtering", "smoothing", "sharp"), 0) << "the host refused";
    EXPECT_EQ(g_applier_calls, calls + 1);
    g_applier_answer = 1;
    EXPECT_EQ(psx_mod_set_option_live(image, "image-filtering", "smoothing", "sharp"), 1);
    // The recorded first argument is the smoothing value. "sharp" is read as 0, and the host's
    // request record must show the same after the change.
    EXPECT_EQ(g_applied[0], 0) << "sharp";
    HostEnhancementRequests r{};
    psx_host_enh_requests(&r);
    EXPECT_EQ(r.image.smoothing, 0);

    const char* resolution = "psx.enhancement.internal-resolution";
    // "other" is a valid choice in the manifest but no preset the resolution parser knows, so
    // activation falls back to the code -104. "default" is known and becomes 0 when chosen live.
    commit(resolution, {"psx.internal-resolution"}, choice_option("internal-resolution", "resolution", "other", "default"),
           "internal-resolution");
    psx_host_enh_requests(&r);
    EXPECT_EQ(r.resolution.code, -104) << "an unknown preset is four times";
    EXPECT_TRUE(g_resolutions.empty()) << "activation only asks";
    g_resolution_answer = 1;
    EXPECT_EQ(psx_mod_set_option_live(resolution, "internal-resolution", "resolution", "default"), 1);
    EXPECT_EQ(g_resolutions, std::vector<int32_t>{0});
    psx_host_enh_requests(&r);
    EXPECT_EQ(r.resolution.code, 0) << "the title's own";
    // The host now refuses the resolution, so the option change is refused too.
    g_resolution_answer = 0;
    EXPECT_EQ(psx_mod_set_option_live(resolution, "internal-resolution", "resolution", "other"), 0);
}

// The program's own plugins are there from the start, before anything registers them.
TEST(BuiltInPlugins, AreRegisteredWhenTheProgramLoads)
{
    // In this style the child is a new run of the program and not a copy of the current process,
    // so registrations that earlier tests removed are there again.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The checks run in the child, and the parent sees only its exit code.
    EXPECT_EXIT(
        {
            const auto& plugins = registered_plugins();
            for (const char* id : {"psx.fast-loading", "psx.cd-speed", "psx.pgxp", "psx.bezel", "psx.8mb-ram",
                                   "psx.hd-textures", "psx.crt-filter", "psx.image-filtering", "psx.enhanced-audio",
                                   "psx.rewind", "psx.internal-resolution"}) {
                // The plugin must be present and must also have an activation function; an entry
                // without one would not be usable.
                const auto found = plugins.find(id);
                EXPECT_TRUE(found != plugins.end() && found->second.activation) << id;
            }
            exit_child();
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {
// Writes over the whole buffer and leaves no NUL, so that the caller's own termination can be
// checked. Its answer is the length of the arguments, which must therefore not be null.
int command_fill(const char* args, char* out, int size)
{
    std::memset(out, 'y', size_t(size));
    return int(std::strlen(args));
}
// Does not look at its arguments, so it can be run with a null text.
int command_two(const char*, char*, int) { return 2; }
}  // namespace

// Commands and counters last for the process and have no reset: they are
// filled in a fresh copy of the test program so other tests find room.
TEST_F(Services, CommandsAndCountersKeepTheirLimits)
{
    const auto rules = [] {
        // The two names lie on either side of the limit: 63 characters are accepted and 64 are
        // not.
        const std::string name63(63, 'c'), name64(64, 'c');
        EXPECT_EQ(psx_mod_register_command(name63.c_str(), command_fill), 1);
        EXPECT_EQ(psx_mod_register_command(name64.c_str(), command_fill), 0);
        // Together with the 63-character name these fill all 16 places. The refused long name took
        // none, otherwise the last of them would fail.
        for (int i = 1; i < 16; ++i)
            EXPECT_EQ(psx_mod_register_command(("cmd" + std::to_string(i)).c_str(), command_fill), 1);
        // A new name finds no place, but a known name still replaces its handler, because that
        // needs no new one.
        EXPECT_EQ(psx_mod_register_command("seventeenth", command_fill), 0);
        EXPECT_EQ(psx_mod_register_command("cmd3", command_two), 1) << "a known name is replaced when full";
        EXPECT_EQ(psx_mod_register_command(name63.c_str(), command_fill), 1) << "the first name too";

        char out[8];
        std::memset(out, 'x', sizeof out);
        // With a size of 0 the call fails and leaves the buffer alone. An unknown command with a
        // usable buffer fails too, but empties it.
        EXPECT_EQ(psx_mod_run_command("cmd1", "", out, 0), -1);
        EXPECT_EQ(out[0], 'x');
        EXPECT_EQ(psx_mod_run_command("never", "", out, sizeof out), -1);
        EXPECT_EQ(out[0], '\0');
        // The handler answers 3, the length of "abc", and has filled the buffer with 'y'. The last
        // byte must be NUL all the same.
        EXPECT_EQ(psx_mod_run_command("cmd1", "abc", out, sizeof out), 3);
        EXPECT_EQ(out[7], '\0') << "a handler that fills the buffer still leaves its NUL";
        // This command was replaced above by the handler that ignores its arguments; 2 is that
        // handler's answer.
        EXPECT_EQ(psx_mod_run_command("cmd3", nullptr, out, sizeof out), 2);
        EXPECT_EQ(psx_mod_run_command(name63.c_str(), "abcd", out, sizeof out), 4) << "the first command";
        out[0] = 'x';
        EXPECT_EQ(psx_mod_run_command("cmd2", "ab", out, 1), 2) << "room for the zero only";
        EXPECT_EQ(out[0], '\0');
        EXPECT_EQ(psx_mod_run_command("cmd2", "ab", nullptr, 8), -1);
        EXPECT_EQ(psx_mod_run_command(nullptr, "ab", out, sizeof out), -1);

        // Counter names are copied: the caller's text may go away.
        uint64_t counts[130], stamps[130], overflow = 0;
        const char* names[130];
        // The process may already have counters from elsewhere. Asking for 0 entries gives their
        // number, and the next new counter gets that index.
        const int before = psx_mod_counters_snapshot(names, counts, stamps, 0, &overflow);
        {
            // The characters are overwritten before the string is destroyed, so a table that kept
            // only the pointer would show wrong text later on.
            std::string temporary = "counter.temporary";
            psx_mod_counter_add(temporary.c_str(), 5);
            temporary.assign(temporary.size(), '#');
        }
        // A VBlank passes between the two additions to the same counter. Its total must be 5 + 2 =
        // 7, and its stamp must be that of the second addition.
        mod_runtime_on_vblank();
        psx_mod_counter_add("counter.temporary", 2);
        psx_mod_counter_add(std::string(64, 'k').c_str(), 3);  // too long to keep whole: overflow
        // Each entry carries the VBlank of its last addition, a new one too.
        mod_runtime_on_vblank();
        // Index "before" is taken by the temporary counter, so this fills the places after it up
        // to 128. These additions come one VBlank later, which gives them a stamp one higher than
        // the first counter's.
        for (int i = before + 1; i < 128; ++i) psx_mod_counter_add(("n" + std::to_string(i)).c_str(), 1);
        psx_mod_counter_add("one too many", 7);
        const int n = psx_mod_counters_snapshot(names, counts, stamps, 130, &overflow);
        EXPECT_EQ(n, 128);
        EXPECT_STREQ(names[before], "counter.temporary");
        EXPECT_EQ(counts[before], 7u);
        EXPECT_EQ(stamps[before], mod_runtime_vblank_count() - 1);
        EXPECT_EQ(stamps[before + 1], mod_runtime_vblank_count());
        // The name that was too long brings 3 and the one without a place brings 7. Neither is
        // lost; both end up in the overflow.
        EXPECT_EQ(overflow, 3u + 7u);
    };
    EXPECT_EXIT(
        {
            rules();
            exit_child();
        },
        ::testing::ExitedWithCode(0), "");
}

// Inside the scope, calls that would change the machine do nothing and calls that read it only
// look. After the scope the same kinds of calls work again, which shows that the refusals came
// from the scope and not from the arguments.
TEST_F(Services, HostOutputScopeReadsAsPeeksAndDropsWrites)
{
    psx_host_write_word(0x80001000, 0x11223344);
    RuntimeMods& r = mod_runtime_state();
    // The scope takes effect only with a plan of the player's own features, so the flag is set by
    // hand here and cleared once the scope is left.
    r.own_features_plan = true;
    mod_host_output_scope_enter();
    EXPECT_NE(psx_mod_host_output_scope(), 0);
    EXPECT_EQ(psx_mod_read_word(0x80001000), 0x11223344u);
    // The machine is little-endian: of 0x11223344 the half at offset 2 is 0x1122 and the byte at
    // offset 1 is 0x33.
    EXPECT_EQ(psx_mod_read_half(0x80001002), 0x1122u);
    EXPECT_EQ(psx_mod_read_byte(0x80001001), 0x33u);
    EXPECT_EQ(psx_mod_read_word(0x1F801814), 0u) << "a device register is not read";
    psx_mod_write_word(0x80001000, 0);
    psx_mod_write_byte(0x80001000, 0);
    // Allocations, block writes, image uploads and sound calls refuse with 0 instead of pretending
    // success, so a caller can notice.
    EXPECT_EQ(psx_mod_alloc_guest_memory(16, 4), 0u);
    EXPECT_EQ(psx_mod_host_write_ram(0x80001000, reinterpret_cast<const uint8_t*>("zzzz"), 4), 0);
    EXPECT_EQ(psx_mod_psyq_load_image(0, 0, 2, 2, 0x80001000), 0);
    EXPECT_EQ(psx_mod_spu_private_voice_volume(0, 0x1000, 0x1000), 0);
    EXPECT_EQ(psx_mod_spu_upload(0, 0x80001000, 4, 1), 0);
    // Cleared first, so that a page marked by earlier work cannot be taken for the effect of the
    // dropped code write.
    dirty_ram_pages_reset();
    psx_mod_write_code_word(0x80020FFC, 0x24020001);
    EXPECT_EQ(psx_read_word(0x80020FFC), 0u);
    EXPECT_EQ(dirty_ram_is_dirty(0x80020FFC), 0);
    mod_host_output_scope_leave();
    r.own_features_plan = false;
    EXPECT_EQ(psx_read_word(0x80001000), 0x11223344u);
    EXPECT_EQ(psx_mod_host_output_scope(), 0);
    // The six bytes start at an odd address: "abc" fills 0x80001001 to 0x80001003, and "def"
    // begins the next word, whose top byte stays 0.
    ASSERT_EQ(psx_mod_host_write_ram(0x80001001, reinterpret_cast<const uint8_t*>("abcdef"), 6), 1);
    EXPECT_EQ(psx_read_word(0x80001004), uint32_t('d') | uint32_t('e') << 8 | uint32_t('f') << 16);
    EXPECT_EQ(psx_mod_spu_private_voice_volume(0, 0x1000, 0x1000), 1) << "the first private voice";
    EXPECT_EQ(psx_mod_spu_private_voice_volume(-1, 0x1000, 0x1000), 0);
    // Sound memory has 512 KiB, so 0x80000 is the first address after it.
    EXPECT_EQ(psx_mod_spu_upload(0x80000, 0x80001000, 4, 1), 0) << "past the end of sound memory";

    // A code word outside the scope lands, and its page (only its page) runs interpreted from now on.
    psx_mod_write_code_word(0x80020FFC, 0x24020001);
    EXPECT_EQ(psx_read_word(0x80020FFC), 0x24020001u);
    EXPECT_EQ(dirty_ram_is_dirty(0x80020FFC), 1);
    EXPECT_EQ(dirty_ram_is_dirty(0x80021000), 0);
}

// The image goes through the GPU's ordinary command port, so the test reads the GPU's registers,
// counters and VRAM and not only the return value.
TEST_F(Services, PsyqImageLoaderUploadsThroughTheGpuPort)
{
    // A 4 x 8 image (32 pixels, 16 words) at (1020, 3) on the real GPU.
    for (uint32_t i = 0; i < 16; ++i) psx_host_write_word(0x80002000 + i * 4, (0x2000 + 2 * i + 1) << 16 | (0x2000 + 2 * i));
    gpu_init();
    GpuDisplayInfo display{};
    gpu_get_display_info(&display);
    ASSERT_GT(display.width, 0);
    EXPECT_EQ(psx_mod_display_width(), display.width) << "mods see the GPU's own display size";
    EXPECT_EQ(psx_mod_display_height(), display.height);
    gpu_write_gp1(0x03000000);  // display on
    // The counters run on from earlier work, so they are copied and only the differences are
    // compared.
    const gpu::Counters before = gpu::counters;
    ASSERT_EQ(psx_mod_psyq_load_image(1020, 3, 4, 8, 0x80002000), 1);
    EXPECT_EQ(gpu_read_gpustat() >> 23 & 1, 0u) << "DMA is turned off for the copy, the GPU is not reset";
    EXPECT_EQ(gpu::r.vram_write_remaining, 0u) << "the copy's size is the image's";
    EXPECT_EQ(gpu::r.gp0_cmd_source_addr, 0x80002000u) << "the copy command comes from the image's address";
    // Sixteen words are sent, so the last comes from 15 * 4 bytes after the start.
    EXPECT_EQ(gpu::r.gp0_next_source_addr, 0x80002000u + 15 * 4) << "and each pixel word from its own";
    EXPECT_EQ(gpu::counters.gp0_write_count - before.gp0_write_count, 4u + 16u) << "four command words, then the pixels";
    EXPECT_EQ(gpu::counters.gp0_opcode_count[0x01] - before.gp0_opcode_count[0x01], 1u);
    EXPECT_EQ(gpu::counters.gp0_opcode_count[0xA0] - before.gp0_opcode_count[0xA0], 1u);
    EXPECT_EQ(gpu_vram_peek(1020, 3), 0x2000);
    EXPECT_EQ(gpu_vram_peek(1023, 3), 0x2003);
    EXPECT_EQ(gpu_vram_peek(1023, 10), 0x201F);
    EXPECT_EQ(gpu_read_gpustat() >> 29 & 3, 2u) << "CPU-to-GPU DMA direction after more than 30 pixels";
    // Four pixels are below the limit of 30, so the DMA direction is 0 again, although the image
    // before had left it at 2.
    ASSERT_EQ(psx_mod_psyq_load_image(0, 0, 2, 2, 0x80002000), 1);
    EXPECT_EQ(gpu_read_gpustat() >> 29 & 3, 0u) << "a small image leaves DMA off";

    // An odd pixel count sends its last pixel in a word of its own.
    const uint64_t words_before = gpu::counters.gp0_write_count;
    ASSERT_EQ(psx_mod_psyq_load_image(100, 100, 3, 1, 0x80002000), 1);
    EXPECT_EQ(gpu::counters.gp0_write_count - words_before, 4u + 2u);
    EXPECT_EQ(gpu_vram_peek(102, 100), 0x2002);

    // The rectangle's edges (the last column and line of VRAM), where its words lie, and when DMA is left on.
    struct Case {
        uint32_t x, y, w, h, addr;
        int want;
        uint32_t dma;  // GPUSTAT's DMA direction after an accepted image
    } cases[] = {{1023, 0, 2, 1, 0x80002000, 1, 0}, {1024, 0, 1, 1, 0x80002000, 0, 0}, {0, 0, 1025, 1, 0x80002000, 0, 0},
                 {0, 0, 1024, 1, 0x80002000, 1, 2}, {0, 0, 1, 1, 0x80002000, 1, 0},    {0, 0, 1, 512, 0x80002000, 1, 2},
                 {0, 0, 1, 513, 0x80002000, 0, 0},  {0, 511, 1, 1, 0x80002000, 1, 0},  {0, 512, 1, 1, 0x80002000, 0, 0},
                 {0, 0, 0, 1, 0x80002000, 0, 0},    {0, 0, 1, 0, 0x80002000, 0, 0},    {0, 0, 2, 2, 0x80002002, 0, 0},
                 {0, 0, 2, 2, 0x801FFFFC, 0, 0},    {0, 0, 2, 2, 0x801FFFF8, 1, 0},    {0, 0, 2, 2, 0xC0000000, 0, 0},
                 {0, 0, 2, 2, 0x80300000, 0, 0},
                 {0, 0, 5, 6, 0x80002000, 1, 0},    {0, 0, 31, 1, 0x80002000, 1, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(psx_mod_psyq_load_image(c.x, c.y, c.w, c.h, c.addr), c.want)
            << c.x << "," << c.y << " " << c.w << "x" << c.h << " " << std::hex << c.addr;
        // A refused image leaves no direction to compare, so only accepted rows are checked.
        if (c.want) {
            EXPECT_EQ(gpu_read_gpustat() >> 29 & 3, c.dma) << c.w << "x" << c.h;
        }
    }
}

// Goes through the life of texture banks: defining them, asking a resolver for absent ones,
// forgetting and resetting. Then come the guest packets that name a bank, their precision records
// and the batching switch.
TEST_F(Services, TextureBanks)
{
    // The largest bank allowed, 1024 by 512 texels of two bytes.
    std::vector<uint16_t> texels(1024 * 512, 0x1234);
    EXPECT_EQ(psx_mod_define_texture_bank(1, 1024, 512, texels.data()), 1);
    EXPECT_EQ(psx_mod_define_texture_bank(2, 1025, 1, texels.data()), 0);
    EXPECT_EQ(psx_mod_define_texture_bank(2, 1, 0, texels.data()), 0);
    struct Refused {
        uint32_t bank, width, height;
        const void* pixels;
    };
    // A height past 512, a width of 0, a bank number whose low 16 bits are 0, and missing pixels
    // are each refused.
    for (const Refused& r : {Refused{2, 1, 513, texels.data()}, Refused{2, 0, 1, texels.data()},
                             Refused{0x10000, 1, 1, texels.data()}, Refused{2, 1, 1, nullptr}})
        EXPECT_EQ(psx_mod_define_texture_bank(r.bank, r.width, r.height, r.pixels), 0)
            << std::hex << r.bank << " " << r.width << "x" << r.height;
    // The same texels fit both heights, but a bank that is already defined may be defined again
    // only with the same size and content.
    EXPECT_EQ(psx_mod_define_texture_bank(3, 1, 512, texels.data()), 1) << "one column of 512 lines";
    EXPECT_EQ(psx_mod_define_texture_bank(3, 1, 256, texels.data()), 0) << "the same slot and texels, another height";
    // Only the low 16 bits choose the bank, so 0x10001 is bank 1. The content is the same, and the
    // call succeeds as a repeat.
    EXPECT_EQ(psx_mod_define_texture_bank(0x10001, 1024, 512, texels.data()), 1) << "same slot, same texels";
    // One texel is changed in the caller's memory. The new definition is refused because it
    // differs, and the bank still holds 0x1234 there, so it keeps a copy of its own.
    texels[7] = 0;
    EXPECT_EQ(psx_mod_define_texture_bank(1, 1024, 512, texels.data()), 0);
    int w = 0, h = 0;
    const auto* kept = static_cast<const uint16_t*>(mod_texture_bank_pixels(1, &w, &h));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept[7], 0x1234);
    // Bank 0xFFFF is the last one. A count of 1 ends on it, while a count of 2 would run past the
    // end.
    EXPECT_EQ(psx_mod_forget_texture_bank_range(0xFFFF, 1), 1);
    EXPECT_EQ(psx_mod_forget_texture_bank_range(0xFFFF, 2), 0);

    static int calls = 0;
    calls = 0;
    // The resolver is asked when a bank has no texels and may define it. This one defines nothing
    // but looks up another absent bank, which must not call the resolver again: the count stays at
    // 1.
    psx_mod_set_texture_bank_resolver([](uint32_t bank, int*, int*) {
        ++calls;
        int w2 = 0, h2 = 0;
        EXPECT_EQ(mod_texture_bank_pixels(bank + 1, &w2, &h2), nullptr) << "no resolving inside the resolver";
    });
    EXPECT_EQ(mod_texture_bank_pixels(5, &w, &h), nullptr);
    EXPECT_EQ(calls, 1);

    // Inside the resolver nothing is forgotten or reset; a bank with texels, or bank 0, asks no resolver.
    static int resolved = 0, inner_forget = -1, inner_reset = -1;
    resolved = 0;
    psx_mod_set_texture_bank_resolver([](uint32_t, int*, int*) {
        ++resolved;
        inner_forget = psx_mod_forget_texture_bank_range(1, 1);
        inner_reset = mod_texture_banks_reset_session();
    });
    EXPECT_EQ(mod_texture_bank_pixels(6, &w, &h), nullptr);
    EXPECT_EQ(resolved, 1);
    EXPECT_EQ(inner_forget, 0);
    EXPECT_EQ(inner_reset, 0);
    EXPECT_NE(mod_texture_bank_pixels(1, &w, &h), nullptr) << "bank 1 outlived the refused calls";
    EXPECT_EQ(resolved, 1);
    // The sizes are set to a value no bank has. For bank 0 the lookup returns before it writes to
    // them, unlike the lookup of an absent bank, which sets them to 0.
    w = h = -1;
    EXPECT_EQ(mod_texture_bank_pixels(0x10000, &w, &h), nullptr);
    EXPECT_EQ(resolved, 1);
    EXPECT_EQ(w, -1) << "bank 0 is no bank: nothing is written";
    EXPECT_EQ(mod_texture_bank_pixels(1, nullptr, &h), nullptr);
    EXPECT_EQ(mod_texture_bank_pixels(1, &w, nullptr), nullptr);
    // Forgetting needs a first bank and a count.
    EXPECT_EQ(psx_mod_forget_texture_bank_range(0, 1), 0);
    EXPECT_EQ(psx_mod_forget_texture_bank_range(1, 0), 0);
    EXPECT_NE(mod_texture_bank_pixels(1, &w, &h), nullptr);
    // Now the range is accepted, and the lookup after it finds bank 1 absent and asks the
    // resolver, which brings its count to 2. After the reset the same lookup must leave the count
    // there.
    EXPECT_EQ(psx_mod_forget_texture_bank_range(1, 1), 1);
    EXPECT_EQ(mod_texture_bank_pixels(1, &w, &h), nullptr);
    EXPECT_EQ(mod_texture_banks_reset_session(), 1);
    EXPECT_EQ(mod_texture_bank_pixels(1, &w, &h), nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(resolved, 2) << "a reset takes the resolver away";

    // The smallest packet arena is 40 bytes. The request for 39 is refused and, as the count of
    // arenas at the end shows, takes no place.
    EXPECT_EQ(psx_mod_alloc_texture_packet_memory(39, 4), 0u);
    const uint32_t small = psx_mod_alloc_texture_packet_memory(40, 4);
    ASSERT_NE(small, 0u);
    // Nine words of a textured triangle. The bank number comes from the top bytes of words 3 and
    // 6: 0x05 is the low byte and 0x01 the high byte, together 0x0105.
    const uint32_t words[9] = {0x34000000, 0, 0, 0x05000000, 0, 0, 0x01000000, 0, 0};
    EXPECT_EQ(mod_texture_packet_bank(small, words, 9), 0x0105);
    float q[3], xy[6];
    EXPECT_EQ(mod_texture_packet_precision(small, q, xy), 0) << "no room for a record in 40 bytes";
    // The same words under another command byte name no bank. Fewer than nine words do not either,
    // since the packet would be incomplete.
    const uint32_t other[9] = {0x2C000000, 0, 0, 0x05000000, 0, 0, 0x01000000, 0, 0};
    EXPECT_EQ(mod_texture_packet_bank(small, other, 9), 0) << "not a textured triangle";
    EXPECT_EQ(mod_texture_packet_bank(small, words, 8), 0);

    // A precision record: magic, three weights in (0, 1], six positions within 2048.
    const uint32_t big = psx_mod_alloc_texture_packet_memory(80, 4);
    ASSERT_NE(big, 0u);
    // Guest memory is written in words, so the float's bits are copied into an integer first.
    auto put = [&](uint32_t offset, float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        psx_mod_write_word(big + offset, bits);
    };
    psx_mod_write_word(big + 36, 0x48545031);
    // The weights become 0.25, 0.5 and 0.75. The positions run in steps of 10.5 from -20 to 32.5,
    // so each of the values read back can be told from the others.
    for (int i = 0; i < 3; ++i) put(40 + 4 * i, 0.25f * float(i + 1));
    for (int i = 0; i < 6; ++i) put(52 + 4 * i, 10.5f * float(i) - 20.0f);
    ASSERT_EQ(mod_texture_packet_precision(big, q, xy), 1);
    EXPECT_FLOAT_EQ(q[2], 0.75f);
    EXPECT_FLOAT_EQ(xy[0], -20.0f);
    EXPECT_FLOAT_EQ(xy[5], 32.5f);
    put(40, 0.0f);
    EXPECT_EQ(mod_texture_packet_precision(big, q, xy), 0) << "a weight of 0";
    put(40, 0.25f);
    // Offset 72 is the sixth and last position, 52 + 5 * 4. A check that ended too early would
    // miss the bad value there.
    put(72, 2049.0f);
    EXPECT_EQ(mod_texture_packet_precision(big, q, xy), 0) << "a position past 2048";
    // Six positions are read and written, no more: the word after them is no position.
    put(72, 32.5f);
    // The word after the record gets the bits of a NaN, which would be refused if it were read as
    // a position. The extra element of the output array shows that nothing is written after the
    // sixth position.
    psx_mod_write_word(big + 76, 0x7FC00000);
    float seven[7] = {0, 0, 0, 0, 0, 0, -1.0f};
    EXPECT_EQ(mod_texture_packet_precision(big, q, seven), 1);
    EXPECT_FLOAT_EQ(seven[6], -1.0f);
    // Weights in (0, 1], positions finite and within 2048 either way, the magic word, somewhere to put them.
    struct Field {
        uint32_t offset;
        float value;
        int want;
    };
    // Each row changes one value of a good record. The limits themselves are accepted, 1 for a
    // weight and 2048 either way for a position. NaN and infinity are not.
    for (const Field& f : {Field{40, 1.5f, 0}, Field{44, 1.0f, 1}, Field{52, NAN, 0}, Field{56, 2048.0f, 1},
                           Field{60, -2048.0f, 1}, Field{64, -2048.5f, 0}, Field{72, INFINITY, 0}}) {
        put(72, 32.5f);
        put(f.offset, f.value);
        EXPECT_EQ(mod_texture_packet_precision(big, q, xy), f.want) << f.offset << " " << f.value;
        // Puts a valid value back after each row, 0.25 for a weight and 1 for a position, so the
        // next row has a single change again.
        put(f.offset, f.offset < 52 ? 0.25f : 1.0f);
    }
    ASSERT_EQ(mod_texture_packet_precision(big, q, xy), 1);
    psx_mod_write_word(big + 36, 0x48545030);
    EXPECT_EQ(mod_texture_packet_precision(big, q, xy), 0) << "another magic";
    psx_mod_write_word(big + 36, 0x48545031);
    EXPECT_EQ(mod_texture_packet_precision(big, nullptr, xy), 0);
    EXPECT_EQ(mod_texture_packet_precision(big, q, nullptr), 0);
    EXPECT_EQ(mod_texture_packet_bank(small, nullptr, 9), 0);

    // Batching takes bank draws without mask checks in blend modes 0, 1 and 3 only, and only when asked for.
    EXPECT_EQ(mod_texture_bank_batchable(1, 0, 0), 0);
    psx_mod_set_texture_bank_batching(1);
    EXPECT_EQ(mod_texture_bank_batchable(1, 0, 0), 1);
    EXPECT_EQ(mod_texture_bank_batchable(1, 0, 1), 1);
    EXPECT_EQ(mod_texture_bank_batchable(1, 0, 3), 1);
    EXPECT_EQ(mod_texture_bank_batchable(1, 0, 2), 0);
    EXPECT_EQ(mod_texture_bank_batchable(1, 1, 0), 0);
    EXPECT_EQ(mod_texture_bank_batchable(0, 0, 0), 0);
    psx_mod_set_texture_bank_batching(0);
    // An alignment of 3 is refused. This attempt and the one inside the scope below must not use
    // up an arena.
    EXPECT_EQ(psx_mod_alloc_texture_packet_memory(80, 3), 0u) << "a refused allocation takes no arena";
    mod_runtime_state().own_features_plan = true;
    mod_host_output_scope_enter();
    const uint32_t scoped_arena = psx_mod_alloc_texture_packet_memory(80, 4);
    mod_host_output_scope_leave();
    mod_runtime_state().own_features_plan = false;
    EXPECT_EQ(scoped_arena, 0u);
    // Two arenas exist already, the small and the big one. Fourteen more make sixteen, and the
    // next request must fail.
    for (int i = 2; i < 16; ++i) EXPECT_NE(psx_mod_alloc_texture_packet_memory(80, 4), 0u);
    EXPECT_EQ(psx_mod_alloc_texture_packet_memory(80, 4), 0u) << "the seventeenth arena";
    EXPECT_EQ(mod_texture_packet_bank(0x80001000, words, 9), 0) << "a packet in none of the sixteen";
}

namespace {
std::vector<std::pair<int32_t, int>> g_stages;  // stage and its success flag, as the scopes end
// The returned number lives on the heap and belongs to the scope. The runtime passes the same
// pointer to stage_end, which records and deletes it.
void* stage_begin(int32_t stage, const char*, const char*) { return new int32_t(stage); }
// The list grows when a step ends, not when it begins, so an outer step appears after the steps
// inside it.
void stage_end(void* scope, int ok)
{
    g_stages.push_back({*static_cast<int32_t*>(scope), ok});
    delete static_cast<int32_t*>(scope);
}
}  // namespace

TEST_F(Services, CommitAndActivationStepsAreTimed)
{
    // The table is a local of this test, so the hooks are taken away again after each part and
    // before the table is gone.
    const ModLaunchTimingHooks hooks = {stage_begin, stage_end};
    mod_runtime_set_launch_timing(&hooks);
    ASSERT_TRUE(mod_register_activation_plugin("t.a", nothing));
    // Cleared because earlier runs in this process may have left entries.
    g_stages.clear();
    commit("p", {"t.a"});
    mod_runtime_set_launch_timing(nullptr);
    // The order is that of the endings: the commit comes after the four steps it is made of, and
    // the activation after the callback of its only plugin. Each step ended with success.
    const std::vector<std::pair<int32_t, int>> want = {
        {MOD_LAUNCH_PREPARE_RESOURCES, 1}, {MOD_LAUNCH_RESOLVE, 1},         {MOD_LAUNCH_DERIVED_DISC, 1},
        {MOD_LAUNCH_BUILD_DISC_INDEX, 1},  {MOD_LAUNCH_COMMIT, 1},          {MOD_LAUNCH_PLUGIN_CALLBACK, 1},
        {MOD_LAUNCH_PLUGIN_ACTIVATION, 1}};
    EXPECT_EQ(g_stages, want);

    // With no plan to activate, the step is timed as one that succeeded.
    mod_runtime_set_launch_timing(&hooks);
    g_stages.clear();
    // Removes the plan first, so the activation below has nothing to do and gives a single entry.
    mod_runtime_initialize({}, "", 0, {}, nullptr);
    mod_runtime_activate_plugins();
    mod_runtime_set_launch_timing(nullptr);
    EXPECT_EQ(g_stages, (std::vector<std::pair<int32_t, int>>{{MOD_LAUNCH_PLUGIN_ACTIVATION, 1}}));
}

// The request record, the host's two appliers and the mod's own resolution request.
TEST_F(Services, EnhancementRequestsAndTheHostsAppliers)
{
    HostEnhancementRequests r;
    // Filled with a pattern beforehand, so a field that the call did not write would show up as
    // not zero.
    std::memset(&r, 0x5A, sizeof r);
    psx_host_enh_requests(&r);
    // The record is compared as 14 consecutive 32-bit numbers, which covers all of its fields in
    // one step. A new field in the record changes this count and the list expected below.
    EXPECT_EQ(std::vector<int32_t>(reinterpret_cast<int32_t*>(&r), reinterpret_cast<int32_t*>(&r) + 14),
              std::vector<int32_t>(14, 0))
        << "nothing asked after a reset";
    psx_host_enh_request_crt(2, 0, 75);
    psx_host_enh_request_image(1, 3, -1);
    psx_host_enh_request_audio();
    psx_host_enh_request_rewind(150, 8);
    psx_host_enh_request_resolution(-101);
    // A null record is allowed and must not disturb the requests that have been collected.
    psx_host_enh_requests(nullptr);
    psx_host_enh_requests(&r);
    // In order: the screen request with its three values, the image request with its three, audio,
    // rewind with depth 150 and interval 8, and the resolution with its code.
    EXPECT_EQ(std::vector<int32_t>(reinterpret_cast<int32_t*>(&r), reinterpret_cast<int32_t*>(&r) + 14),
              (std::vector<int32_t>{1, 2, 0, 75, 1, 1, 3, -1, 1, 1, 150, 8, 1, -101}));
    psx_host_enh_reset();
    psx_host_enh_requests(&r);
    EXPECT_EQ(std::vector<int32_t>(reinterpret_cast<int32_t*>(&r), reinterpret_cast<int32_t*>(&r) + 14),
              std::vector<int32_t>(14, 0));

    // Static, so the appliers can use them without captures. The record of calls is cleared for
    // repeated runs.
    static int answer = 0;
    static std::vector<int32_t> seen;
    seen.clear();
    EXPECT_EQ(psx_host_enh_apply_live(1, 2, 3), 0) << "no applier";
    EXPECT_EQ(psx_host_enh_apply_resolution_live(4), 0) << "no applier";
    psx_host_enh_set_live_applier([](int32_t a, int32_t b, int32_t c) {
        seen.insert(seen.end(), {a, b, c});
        return answer;
    });
    psx_host_enh_set_resolution_applier([](int32_t code) {
        seen.push_back(code);
        return answer;
    });
    answer = 0;
    EXPECT_EQ(psx_host_enh_apply_live(1, 2, 3), 0);
    EXPECT_EQ(psx_host_enh_apply_resolution_live(4), 0);
    // Any answer other than 0 counts as applied and is passed on as 1, so the 7 must not come
    // through.
    answer = 7;
    EXPECT_EQ(psx_host_enh_apply_live(5, 6, 7), 1);
    EXPECT_EQ(psx_host_enh_apply_resolution_live(8), 1);
    // Both appliers write into one list, so this shows the arguments, their order and that each
    // call was made once. The calls made before an applier was set are not in it.
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    psx_host_enh_set_live_applier(nullptr);
    psx_host_enh_set_resolution_applier(nullptr);
    EXPECT_EQ(psx_host_enh_apply_live(1, 2, 3), 0);

    EXPECT_EQ(psx_mod_set_internal_resolution(120), 1);
    EXPECT_EQ(psx_mod_internal_resolution_request(), 120);
    // 1 and 119 are below the smallest height, 8193 is just above the largest, and the last value
    // is the largest 32-bit number.
    for (uint32_t refused : {1u, 119u, 8193u, 0xFFFFFFFFu}) {
        EXPECT_EQ(psx_mod_set_internal_resolution(refused), 0) << refused;
        EXPECT_EQ(psx_mod_internal_resolution_request(), 120) << "kept after " << refused;
    }
    psx_mod_internal_resolution_reset();
    EXPECT_EQ(psx_mod_internal_resolution_request(), 0);
}

// Every word each parser knows, exactly as written; decimals only whole, in
// base 10, taken as 32-bit values, whatever errno held before.
TEST_F(Services, EnhancementParsersKnowTheirWordsAndWholeDecimals)
{
    using Parse = int (*)(const char*);
    struct Words {
        Parse parse;
        std::vector<std::pair<const char*, int>> known;
        int otherwise;
    };
    // Each parser has its words with their values and one answer for everything else. The two long
    // decimals are cut to 32 bits: 4294967300 is 2^32 + 4 and reads as 4, and 4294967303 reads as
    // 7.
    const Words words[] = {
        {psx_host_enh_parse_screen_kind, {{"crt", 1}, {"composite", 2}, {"trinitron", 3}}, -1},
        {psx_host_enh_parse_tristate, {{"on", 1}, {"off", 0}}, -1},
        {psx_host_enh_parse_smoothing, {{"smooth", 1}, {"sharp", 0}}, -1},
        {psx_host_enh_parse_texture_filter, {{"nearest", 0}, {"bilinear", 1}, {"xbr", 3}}, -1},
        {psx_host_enh_parse_fmv_filter, {{"nearest", 0}, {"bilinear", 1}, {"sharp", 2}, {"bicubic", 3}}, -1},
        {psx_host_enh_parse_rewind_depth, {{"50", 50}, {"100", 100}, {"150", 150}, {"200", 200}}, 50},
        {psx_host_enh_parse_rewind_interval, {{"1", 1}, {"4", 4}, {"8", 8}, {"12", 12}, {"4294967300", 4}}, 15},
        {psx_host_enh_parse_strength, {{"1", 1}, {"2", 2}, {"99", 99}, {"100", 100}, {"4294967303", 7}}, 50},
    };
    for (const Words& w : words) {
        for (const auto& [text, value] : w.known) EXPECT_EQ(w.parse(text), value) << text;
        // Texts that are nearly right: another case, a trailing space, exponent, hexadecimal,
        // sign, fraction and a number too large for 64 bits. The whole text must match, so none is
        // read up to its first odd character.
        for (const char* other : {"", "x", "Crt", "on ", "10 ", "1e2", "0x10", "-1", "3.0", "99999999999999999999"})
            EXPECT_EQ(w.parse(other), w.otherwise) << "'" << other << "'";
        EXPECT_EQ(w.parse(nullptr), w.otherwise);
    }
    // A number parser that looks at errno for overflow has to clear it first, or the ERANGE set
    // here would make it refuse "7". The overflow after it sets errno for real, and "8" must still
    // be read.
    errno = ERANGE;
    EXPECT_EQ(psx_host_enh_parse_strength("7"), 7) << "errno from before is not this read's";
    EXPECT_EQ(psx_host_enh_parse_strength("99999999999999999999"), 50);
    EXPECT_EQ(psx_host_enh_parse_strength("8"), 8);
    EXPECT_EQ(psx_host_enh_parse_internal_resolution(""), -104);
    EXPECT_EQ(psx_host_enh_parse_internal_resolution("Default"), -104);
}

namespace {
struct GuestCall {
    int calls = 0;
    uint32_t pc = 0, ra = 0, r31 = 0, args[4] = {};
    uint64_t cycles = 0;
    bool service = false;  // the clock's service point runs after the cycles, as a device access would
    uint32_t host_calls = 0;
} g_guest;
// Stands for the guest function: it sums its arguments and leaves every
// register, the clock and the timing bookkeeping changed.
void fake_guest_call(CPUState* cpu, uint32_t pc, uint32_t ra)
{
    ++g_guest.calls;
    g_guest.pc = pc;
    g_guest.ra = ra;
    g_guest.r31 = cpu->gpr[31];
    for (int i = 0; i < 4; ++i) g_guest.args[i] = cpu->gpr[4 + i];
    cpu->gpr[2] = cpu->gpr[4] + cpu->gpr[5] + cpu->gpr[6] + cpu->gpr[7];
    // Register 2 keeps the sum, which is the result. The others get recognisable values, so a
    // register that is not restored for the caller stands out.
    for (int i = 1; i < 32; ++i)
        if (i != 2) cpu->gpr[i] = 0xDEAD0000u + uint32_t(i);
    cpu->pc = 0x80099990;
    cpu->hi = 0x1111;
    cpu->lo = 0x2222;
    cpu->muldiv_ready_cycle = 999999;
    cpu->pending_load_active = 1;
    g_guest.host_calls = psx_snapshot_host_call_depth();
    psx_cycle_count += g_guest.cycles;
    if (g_guest.service) psx_devices_service_to_now();
}

// A CPU state that ends where an inaccessible page begins: a copy running past its end faults.
CPUState& cpu_before_guard_page()
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages, because protection works on pages; one further page is mapped
    // after it as the guard.
    const size_t span = (sizeof(CPUState) + page - 1) / page * page;
    void* base = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(base, MAP_FAILED);
    EXPECT_EQ(mprotect(static_cast<uint8_t*>(base) + span, page, PROT_NONE), 0);
    return *new (static_cast<uint8_t*>(base) + span - sizeof(CPUState)) CPUState{};
}
}  // namespace

// A guest call leaves the caller's registers as they were and hands back
// register 2; the uncharged form gives the clock back and says what it took.
TEST_F(Services, GuestCallsKeepTheCallersRegistersAndClock)
{
    psx_dispatch_set_entries(nullptr, fake_guest_call);
    g_guest = GuestCall{};
    CPUState& cpu = cpu_before_guard_page();
    // Each register has a value of its own, so two swapped registers would be noticed as well as a
    // lost one.
    for (uint32_t i = 0; i < 32; ++i) cpu.gpr[i] = 0x100 + i;
    cpu.pc = 0x80010000;
    cpu.hi = 3;
    cpu.lo = 4;
    cpu.muldiv_ready_cycle = 77;
    const CPUState before = cpu;
    // Compares the registers, pc, hi and lo only. The timing fields are left out because a charged
    // call is meant to keep their changes.
    const auto same_registers = [&] {
        return std::memcmp(cpu.gpr, before.gpr, sizeof cpu.gpr) == 0 && cpu.pc == before.pc && cpu.hi == before.hi &&
               cpu.lo == before.lo;
    };
    // The sum 1 + 2 + 3 + 4 comes back as the return value, while the caller's own register 2 is
    // restored with the rest.
    EXPECT_EQ(psx_mod_call_guest(&cpu, 0x80020000, 0x80010040, 1, 2, 3, 4), 10u);
    EXPECT_EQ(g_guest.calls, 1);
    EXPECT_EQ(g_guest.pc, 0x80020000u);
    EXPECT_EQ(g_guest.ra, 0x80010040u);
    EXPECT_EQ(g_guest.r31, 0x80010040u) << "the return address is in r31 too";
    EXPECT_EQ(g_guest.host_calls, 1u) << "no snapshot is taken inside the host's call";
    EXPECT_EQ(psx_snapshot_host_call_depth(), 0u);
    EXPECT_EQ(std::vector<uint32_t>(g_guest.args, g_guest.args + 4), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_TRUE(same_registers());
    EXPECT_EQ(cpu.muldiv_ready_cycle, 999999u) << "a charged call keeps its timing";
    // Without a CPU state nothing is run: the answer is 0 and the count of calls does not move.
    EXPECT_EQ(psx_mod_call_guest(nullptr, 0x80020000, 0x80010040, 1, 2, 3, 4), 0u);
    EXPECT_EQ(g_guest.calls, 1);

    // The charged call has changed the timing fields, so the state is put back before the
    // uncharged form is checked against it.
    cpu = before;
    g_guest.cycles = 500;
    const uint64_t start = psx_cycle_count;
    // Both outputs start at 7, a value none of the calls should give, so a missing write is
    // noticed.
    int charged = 7;
    uint64_t cycles = 7;
    EXPECT_EQ(psx_mod_call_guest_uncharged_counted(&cpu, 0x80020000, 0x80010040, 5, 6, 7, 8, 0, &charged, &cycles), 26u);
    EXPECT_EQ(g_guest.calls, 2);
    EXPECT_EQ(charged, 0);
    // The 500 cycles are reported to the caller, although the clock stands where it was before the
    // call.
    EXPECT_EQ(cycles, 500u);
    EXPECT_EQ(psx_cycle_count, start) << "the clock is given back";
    EXPECT_TRUE(same_registers());
    EXPECT_EQ(cpu.muldiv_ready_cycle, 77u) << "and the timing bookkeeping";
    EXPECT_EQ(cpu.pending_load_active, 0u);
    charged = 7;
    // The short form gives no cycle count, and in the long form both outputs may be null.
    EXPECT_EQ(psx_mod_call_guest_uncharged(&cpu, 0x80020000, 0x80010040, 1, 1, 1, 1, 0, &charged), 4u);
    EXPECT_EQ(charged, 0);
    EXPECT_EQ(psx_mod_call_guest_uncharged_counted(&cpu, 0x80020000, 0x80010040, 1, 1, 1, 2, 0, nullptr, nullptr), 5u);
    // With no CPU state the call still writes both outputs, so the caller does not read old
    // values.
    charged = cycles = 7;
    EXPECT_EQ(psx_mod_call_guest_uncharged_counted(nullptr, 0x80020000, 0x80010040, 1, 1, 1, 2, 0, &charged, &cycles), 0u);
    EXPECT_EQ(charged, 0);
    EXPECT_EQ(cycles, 0u);

    // A call that runs past its budget is charged: the clock and the timing stay as it left them.
    cpu = before;
    // The device service point runs inside the call, after its 500 cycles, which is where going
    // past the budget of 100 takes effect.
    g_guest.service = true;
    const uint64_t over_start = psx_cycle_count;
    charged = cycles = 7;
    EXPECT_EQ(psx_mod_call_guest_uncharged_counted(&cpu, 0x80020000, 0x80010040, 1, 1, 1, 3, 100, &charged, &cycles), 6u);
    g_guest.service = false;
    EXPECT_EQ(charged, 1);
    EXPECT_EQ(cycles, 500u);
    EXPECT_EQ(psx_cycle_count, over_start + 500);
    EXPECT_EQ(cpu.muldiv_ready_cycle, 999999u);
    EXPECT_TRUE(same_registers());

    // Inside an open frozen section the call is made with its cycles charged.
    PsxCycleFreezeState outer{};
    // Opens a frozen section by hand, so the call finds one already in progress and cannot start
    // its own. The reported cycles are 0.
    ASSERT_EQ(psx_cycle_uncharged_begin(&outer, 0), 1);
    charged = cycles = 7;
    EXPECT_EQ(psx_mod_call_guest_uncharged_counted(&cpu, 0x80020000, 0x80010040, 1, 0, 0, 0, 0, &charged, &cycles), 1u);
    psx_cycle_uncharged_end(&outer);
    EXPECT_EQ(charged, 0);
    EXPECT_EQ(cycles, 0u);
    // Counts each call that really reached the guest function: one charged, three uncharged, the
    // one over its budget and this one. The two calls without a CPU state are not among them.
    EXPECT_EQ(g_guest.calls, 6);

    // Inside a host-output scope nothing runs.
    mod_runtime_state().own_features_plan = true;
    mod_host_output_scope_enter();
    charged = cycles = 7;
    const uint32_t scoped_call = psx_mod_call_guest(&cpu, 0x80020000, 0x80010040, 1, 2, 3, 4);
    const uint32_t scoped_uncharged =
        psx_mod_call_guest_uncharged_counted(&cpu, 0x80020000, 0x80010040, 1, 2, 3, 4, 0, &charged, &cycles);
    mod_host_output_scope_leave();
    mod_runtime_state().own_features_plan = false;
    psx_dispatch_set_entries(nullptr, nullptr);
    EXPECT_EQ(scoped_call, 0u);
    EXPECT_EQ(scoped_uncharged, 0u);
    EXPECT_EQ(charged, 0);
    EXPECT_EQ(cycles, 0u);
    EXPECT_EQ(g_guest.calls, 6);
}

// Host stores into RAM: byte, word and byte runs around alignment, any
// segment's address of RAM, and nothing past the end of RAM or outside it.
TEST_F(Services, HostRamWritesStayInsideRam)
{
    const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto peek = [](uint32_t addr, size_t n) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(psx_read_byte(addr + uint32_t(i))));
        return out;
    };
    struct Write {
        uint32_t addr, size;
        int result;
    };
    // The rows use three segments of the same RAM and both sides of its end. From 0x801FFFF4, 12
    // bytes end exactly at the end of the 2 MiB, while 9 bytes from 0x801FFFF8 would go one byte
    // too far. The two addresses outside RAM are refused, and a size of 0 is accepted.
    for (const Write& w : {Write{0x80004003, 9, 1}, Write{0x00004101, 2, 1}, Write{0xA0004200, 12, 1},
                           Write{0x801FFFF4, 12, 1}, Write{0x801FFFF8, 9, 0}, Write{0xC0004000, 4, 0},
                           Write{0xBFFFFFFF, 1, 0}, Write{0x80004300, 0, 1}}) {
        // Fills the 16 bytes around the start with a marker, so bytes next to the written range
        // can be checked afterwards. Refused rows are not filled, as their address may not be RAM.
        if (w.result)
            for (uint32_t i = 0; i < 16; ++i) psx_host_write_byte((w.addr & 0x1FFFFFF0) + i, 0xEE);
        EXPECT_EQ(psx_mod_host_write_ram(w.addr, data, w.size), w.result) << std::hex << w.addr;
        if (w.result && w.size) {
            // Read back through one segment, whichever was used for the write, since all of them
            // show the same memory.
            EXPECT_EQ(peek(0x80000000 | (w.addr & 0x1FFFFFFF), w.size), std::vector<uint8_t>(data, data + w.size))
                << std::hex << w.addr;
        }
    }
    EXPECT_EQ(psx_read_byte(0x80004300), 0xEEu) << "a size of 0 writes nothing";
    // The first row wrote 0x80004003 to 0x8000400B. The bytes on either side must still hold the
    // marker.
    EXPECT_EQ(psx_read_byte(0x80004002), 0xEEu);
    EXPECT_EQ(psx_read_byte(0x8000400C), 0xEEu);
    // Missing data is refused as soon as there is a byte to copy, but is allowed for a size of 0.
    EXPECT_EQ(psx_mod_host_write_ram(0x80004000, nullptr, 1), 0);
    EXPECT_EQ(psx_mod_host_write_ram(0x80004000, nullptr, 0), 1);

    // Bytes up to a word boundary, whole words, then what is left, as the stores a render pass sees them.
    static std::vector<std::pair<uint32_t, uint32_t>> stores;
    stores.clear();
    // The real services are kept and put back once the write is done, before any expectation could
    // end the test.
    const PsxRenderPassServices services = g_render_pass_services;
    g_render_pass_services.render_pass_store_to = [](const RenderPassStoreTarget*, uint32_t address, uint32_t,
                                                     uint32_t width) {
        stores.push_back({address, width});
        return -1;
    };
    g_psx_render_pass_active = 1;
    // From 0x80004401 three single bytes reach the word boundary and two whole words take the
    // remaining eight of the 11 bytes, which gives five stores and no rest.
    const int in_pass = psx_mod_host_write_ram(0x80004401, data, 11);
    g_psx_render_pass_active = 0;
    g_render_pass_services = services;
    EXPECT_EQ(in_pass, 1);
    EXPECT_EQ(stores, (std::vector<std::pair<uint32_t, uint32_t>>{
                          {0x80004401, 1}, {0x80004402, 1}, {0x80004403, 1}, {0x80004404, 4}, {0x80004408, 4}}));

    // As a CD-ROM DMA: the words land; inside a host-output scope nothing does.
    const uint8_t words[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    mod_runtime_state().own_features_plan = true;
    mod_host_output_scope_enter();
    // The same write is made first inside the scope and then outside it. Reading the word in
    // between shows that the first one did not land.
    const int scoped = psx_mod_dma_write_ram(0x80005000, words, 8, 0);
    const uint32_t scoped_gpu = psx_mod_alloc_gpu_dma_memory(64, 4);
    mod_host_output_scope_leave();
    mod_runtime_state().own_features_plan = false;
    EXPECT_EQ(scoped, 0);
    EXPECT_EQ(scoped_gpu, 0u);
    EXPECT_EQ(psx_read_word(0x80005000), 0u);
    EXPECT_EQ(psx_mod_dma_write_ram(0x80005000, words, 8, 0), 1);
    EXPECT_EQ(psx_read_word(0x80005004), 0x88776655u);
    EXPECT_NE(psx_mod_alloc_gpu_dma_memory(64, 4), 0u);
}

// Guest RAM into sound memory through the sound processor's DMA path, with
// the transfer mode left on or cleared as asked.
TEST_F(Services, SoundMemoryUploads)
{
    spu_init();
    // Each word is a different multiple, so bytes that arrive at the wrong place are noticed.
    for (uint32_t i = 0; i < 16; ++i) psx_host_write_word(0x80006000 + 4 * i, 0x01020304u * (i + 1));
    psx_host_write_word(0x80006000 + 64, 0xA5A5A5A5);  // the word after the upload, which must stay behind
    ASSERT_EQ(psx_mod_spu_upload(0x1008, 0x80006000, 64, 0), 1);
    const uint8_t* ram = spu_get_ram();
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(ram[0x1008 + i], uint8_t(psx_read_byte(0x80006000 + i))) << i;
    EXPECT_EQ(ram[0x1008 + 64], 0);
    EXPECT_EQ(spu_read(0x1F801DAA) & 0x30, 0x20u) << "still in DMA-write mode";
    // The last 8 bytes of sound memory: 0x7FFF8 + 8 is exactly its end.
    ASSERT_EQ(psx_mod_spu_upload(0x7FFF8, 0x80006000, 8, 1), 1);
    EXPECT_EQ(ram[0x7FFF8], uint8_t(psx_read_byte(0x80006000)));
    EXPECT_EQ(spu_read(0x1F801DAA) & 0x30, 0u) << "transfer mode cleared after";
    EXPECT_EQ(psx_mod_spu_upload(0, 0x80006000, 0, 1), 1) << "nothing to send";
    EXPECT_EQ(psx_mod_spu_upload(0x2000, 0x80006000, 12, 1), 1) << "three words";
    EXPECT_EQ(ram[0x2000 + 11], uint8_t(psx_read_byte(0x80006000 + 11)));

    struct Refused {
        uint32_t spu, ram, size;
    };
    // In turn: a sound address that is no multiple of 8, a RAM address off a word boundary, two
    // sizes that are not whole words, a size above 512 KiB, a start after sound memory, a source
    // that runs past the end of RAM, and an address outside RAM.
    for (const Refused& r : {Refused{0x1004, 0x80006000, 8}, Refused{0x1000, 0x80006002, 8}, Refused{0x1000, 0x80006000, 6}, Refused{0x1000, 0x80006000, 2},
                             Refused{0, 0x80006000, 0x80004}, Refused{0x80000, 0x80006000, 8},
                             Refused{0x1000, 0x801FFFF8, 16}, Refused{0x1000, 0xC0006000, 8}})
        EXPECT_EQ(psx_mod_spu_upload(r.spu, r.ram, r.size, 1), 0) << std::hex << r.spu << " " << r.ram << " " << r.size;
    EXPECT_EQ(psx_mod_spu_upload(0, 0x80000000, 0x80000, 1), 1) << "512 KiB, the most";

    // Only the transfer mode is the upload's: enable, unmute and CD audio stay as the game set them.
    spu_write(0x1F801DAA, 0xC001 | 0x30);
    ASSERT_EQ(psx_mod_spu_upload(0x1000, 0x80006000, 8, 0), 1);
    EXPECT_EQ(spu_read(0x1F801DAA), 0xC021u);
    ASSERT_EQ(psx_mod_spu_upload(0x1000, 0x80006000, 8, 1), 1);
    EXPECT_EQ(spu_read(0x1F801DAA), 0xC001u);
    spu_init();
}

// Sample banks and private voices reach the sound processor with their
// arguments; negative numbers and calls inside a host-output scope do not.
TEST_F(Services, SampleBanksAndPrivateVoices)
{
    spu_init();
    // The epoch changes when the sound processor is set up anew. A mod can tell from it that its
    // banks are gone, so the starting value is kept for the comparison at the end.
    const uint32_t epoch = uint32_t(psx_mod_spu_sample_bank_epoch());
    // Two blocks of 16 bytes, so index 17 is the second byte of the second block.
    std::vector<uint8_t> adpcm(32, 0);
    adpcm[17] = 0x01;  // the second block ends the sample
    const uint16_t regs[8] = {0x3FFF, 0x3FFF, 0x1000, 0, 0x00FF, 0, 0, 0};
    EXPECT_EQ(psx_mod_spu_sample_bank(-1, adpcm.data(), 32), 0);
    mod_runtime_state().own_features_plan = true;
    mod_host_output_scope_enter();
    // The elements of a braced list are evaluated from left to right, so the play call comes after
    // the attempt to make its bank. All three must answer 0.
    const std::vector<int> scoped = {psx_mod_spu_sample_bank(1, adpcm.data(), 32), psx_mod_spu_bind_voice_bank(0, 0),
                                     psx_mod_spu_private_voice_play(0, 1, regs, 0)};
    mod_host_output_scope_leave();
    mod_runtime_state().own_features_plan = false;
    EXPECT_EQ(scoped, std::vector<int>(3, 0));
    // The same play call outside the scope still fails, which shows that the bank itself was not
    // made and not only that the answer was 0.
    EXPECT_EQ(psx_mod_spu_private_voice_play(0, 1, regs, 0), 0) << "the bank was not made inside the scope";
    ASSERT_EQ(psx_mod_spu_sample_bank(1, adpcm.data(), 32), 1);
    // The scope is entered a second time now that the bank exists, so a refused play can no longer
    // be put down to a missing bank.
    mod_runtime_state().own_features_plan = true;
    mod_host_output_scope_enter();
    const int scoped_play = psx_mod_spu_private_voice_play(0, 1, regs, 0);
    mod_host_output_scope_leave();
    mod_runtime_state().own_features_plan = false;
    EXPECT_EQ(scoped_play, 0) << "inside the scope a bank that is there plays no voice either";
    EXPECT_EQ(psx_mod_spu_bind_voice_bank(-1, 1), 0);
    EXPECT_EQ(psx_mod_spu_bind_voice_bank(0, -1), 0);
    // 23 is the highest voice used here. Bank 0 is accepted for a voice, unlike a negative number.
    EXPECT_EQ(psx_mod_spu_bind_voice_bank(23, 1), 1);
    EXPECT_EQ(psx_mod_spu_bind_voice_bank(0, 0), 1);
    EXPECT_EQ(psx_mod_spu_private_voice_play(-1, 1, regs, 0), 0);
    EXPECT_EQ(psx_mod_spu_private_voice_play(0, -1, regs, 0), 0);
    EXPECT_EQ(psx_mod_spu_private_voice_play(0, 1, regs, -1), 0);
    EXPECT_EQ(psx_mod_spu_private_voice_active(), 0u);
    EXPECT_EQ(psx_mod_spu_private_voice_play(3, 1, regs, 3), 1);
    // The active voices come as a bit mask with one bit per voice, so voice 3 alone gives 8, and
    // voice 0 adds 1.
    EXPECT_EQ(psx_mod_spu_private_voice_active(), 1u << 3);
    EXPECT_EQ(psx_mod_spu_private_voice_play(0, 1, regs, 0), 1) << "the first voice, in the first mode";
    EXPECT_EQ(psx_mod_spu_private_voice_active(), 1u << 3 | 1u);
    // A stop inside the scope keys nothing off; outside it keys off the voices asked for.
    const uint64_t events = spu_event_total();
    mod_runtime_state().own_features_plan = true;
    mod_host_output_scope_enter();
    psx_mod_spu_private_voice_stop(~0u);
    mod_host_output_scope_leave();
    mod_runtime_state().own_features_plan = false;
    EXPECT_EQ(spu_event_total(), events);
    psx_mod_spu_private_voice_stop(1u << 3);
    EXPECT_EQ(spu_event_total(), events + 1);
    EXPECT_EQ(psx_mod_spu_private_voice_volume(3, 0x1000, 0x2000), 1);
    EXPECT_EQ(psx_mod_spu_private_voice_volume(-1, 0x1000, 0x2000), 0);
    EXPECT_EQ(uint32_t(psx_mod_spu_sample_bank_epoch()), epoch) << "banks stand until the next reset";
    // Setting up the sound processor again moves the epoch and silences the private voices.
    spu_init();
    EXPECT_NE(uint32_t(psx_mod_spu_sample_bank_epoch()), epoch);
    EXPECT_EQ(psx_mod_spu_private_voice_active(), 0u);
}

// A counter needs a name: an empty or missing one counts nowhere, and every
// listed counter has one.
TEST_F(Services, CountersWithoutANameCountNowhere)
{
    // More room than the 128 counters the table can hold, so a snapshot cannot be cut short here.
    const char* names[256];
    uint64_t counts[256], overflow = 0, after_overflow = 0;
    const int before = psx_mod_counters_snapshot(names, counts, nullptr, 256, &overflow);
    psx_mod_counter_add("", 5);
    psx_mod_counter_add(nullptr, 5);
    const int after = psx_mod_counters_snapshot(names, counts, nullptr, 256, &after_overflow);
    // Additions without a name do not go to the overflow either; that one is only for names that
    // find no place.
    EXPECT_EQ(after, before);
    EXPECT_EQ(after_overflow, overflow);
    for (int i = 0; i < after && i < 256; ++i) EXPECT_NE(names[i][0], '\0') << i;
    EXPECT_EQ(psx_mod_counters_snapshot(nullptr, nullptr, nullptr, 0, nullptr), after) << "the count, with nothing asked";
    // The first counter of the process is found again like any other.
    psx_mod_counter_add("services.first-found", 1);
    psx_mod_counters_snapshot(names, counts, nullptr, 256, nullptr);
    const std::string first = names[0];
    const uint64_t first_count = counts[0];
    psx_mod_counter_add(first.c_str(), 2);
    const int now = psx_mod_counters_snapshot(names, counts, nullptr, 256, nullptr);
    EXPECT_EQ(counts[0], first_count + 2) << first;
    // The name must still occur once. An addition that failed to find the first entry would have
    // made a second one, or left the count unchanged.
    EXPECT_EQ(std::count_if(names, names + std::min(now, 256), [&](const char* n) { return first == n; }), 1);

    // So does a command; refused ones take no place.
    EXPECT_EQ(psx_mod_register_command(nullptr, command_two), 0);
    EXPECT_EQ(psx_mod_register_command("", command_two), 0);
    EXPECT_EQ(psx_mod_register_command("named", nullptr), 0);
    char out[8] = "x";
    EXPECT_EQ(psx_mod_run_command(nullptr, "", out, sizeof out), -1);
    EXPECT_EQ(psx_mod_run_command("", "", out, sizeof out), -1);
    // "named" was offered without a handler, so it must not exist as a command now.
    EXPECT_EQ(psx_mod_run_command("named", "", out, sizeof out), -1);
}

// Writes are dropped inside a host-output scope of this player's own
// features, and while one of their host-output plugins runs outside any
// scope; a scope opened without such a plan is no scope.
TEST_F(Services, WritesAreDroppedOnlyForThisPlayersOwnHostOutput)
{
    RuntimeMods& r = mod_runtime_state();
    psx_host_write_word(0x80001100, 0);
    // The scope is entered while no plan of own features is marked. It then reports 0, and the
    // write inside it lands.
    mod_host_output_scope_enter();
    const int without_plan = psx_mod_host_output_scope();
    psx_mod_write_word(0x80001100, 0x11111111);
    // The flag changes while the scope is open, and the answer changes with it. The question is
    // therefore decided when it is asked and not when the scope is entered.
    r.own_features_plan = true;
    const int with_plan = psx_mod_host_output_scope();
    // Peeks take the halves and bytes of the aligned word.
    psx_host_write_word(0x80001120, 0xAABBCCDD);
    // 0xAABBCCDD is stored with 0xDD first. Odd addresses for halves are rounded down to the half
    // they lie in, so 0x80001121 gives 0xCCDD and 0x80001123 gives 0xAABB.
    const std::vector<uint32_t> peeked = {psx_mod_read_half(0x80001121), psx_mod_read_half(0x80001123),
                                          psx_mod_read_byte(0x80001120), psx_mod_read_byte(0x80001121),
                                          psx_mod_read_byte(0x80001122), psx_mod_read_byte(0x80001123)};
    psx_mod_write_word(0x80001104, 0x22222222);
    mod_host_output_scope_leave();
    EXPECT_EQ(without_plan, 0);
    EXPECT_EQ(with_plan, 1);
    EXPECT_EQ(peeked, (std::vector<uint32_t>{0xCCDD, 0xAABB, 0xDD, 0xCC, 0xBB, 0xAA}));
    EXPECT_EQ(psx_read_word(0x80001100), 0x11111111u) << "written: no plan of own features";
    EXPECT_EQ(psx_read_word(0x80001104), 0u) << "dropped inside the scope";

    // Three writes follow without any scope, and only the running plugin differs: none, one marked
    // as host output, and one not marked. Only the marked one has its writes dropped.
    psx_mod_write_word(0x80001114, 0x77777777);  // own features, no plugin running
    ModResolution::Plugin plugin;
    plugin.host_output = true;
    // Points to a local of this test, so it is set back to null before the object goes away.
    r.current_plugin = &plugin;
    psx_mod_write_word(0x80001108, 0x33333333);
    psx_mod_write_half(0x8000110C, 0x4444);
    plugin.host_output = false;
    psx_mod_write_word(0x80001110, 0x55555555);
    r.current_plugin = nullptr;
    r.own_features_plan = false;
    EXPECT_EQ(psx_read_word(0x80001108), 0u) << "a host-output plugin of this player's own features";
    EXPECT_EQ(psx_read_word(0x8000110C), 0u);
    EXPECT_EQ(psx_read_word(0x80001110), 0x55555555u);
    psx_mod_write_half(0x8000110E, 0x6666);
    // The half at 0x8000110C was dropped earlier, so its part is still 0, and the new half fills
    // the upper part of the word.
    EXPECT_EQ(psx_read_word(0x8000110C), 0x66660000u);
    EXPECT_EQ(psx_read_word(0x80001114), 0x77777777u);
    // Another player's host-output plugin in a plan that is not this player's own features.
    plugin.host_output = true;
    r.current_plugin = &plugin;
    psx_mod_write_word(0x80001118, 0x88888888);
    r.current_plugin = nullptr;
    EXPECT_EQ(psx_read_word(0x80001118), 0x88888888u);
}

// A counter snapshot fills at most the entries asked for.
TEST_F(Services, CounterSnapshotsFillOnlyWhatWasAskedFor)
{
    psx_mod_counter_add("services.snapshot", 1);
    // Each entry starts with a marker, so one that was filled can be told from one that was left
    // alone.
    const char* names[4] = {"#", "#", "#", "#"};
    uint64_t counts[4] = {9, 9, 9, 9};
    // Asking for 0 entries still answers how many counters there are; the answer is the total and
    // not the number that was filled.
    const int total = psx_mod_counters_snapshot(names, counts, nullptr, 0, nullptr);
    ASSERT_GE(total, 1);
    EXPECT_STREQ(names[0], "#") << "nothing asked, nothing filled";
    EXPECT_EQ(psx_mod_counters_snapshot(names, counts, nullptr, 1, nullptr), total);
    EXPECT_STRNE(names[0], "#");
    EXPECT_STREQ(names[1], "#");
    EXPECT_EQ(counts[1], 9u);
}

// Bank texels are held up to 256 MiB in all; a forgotten bank gives its bytes
// back and reads as absent, with no size.
TEST_F(Services, TextureBankBytesStopAtTheirCap)
{
    ASSERT_EQ(mod_texture_banks_reset_session(), 1);
    const std::vector<uint16_t> texels(1024 * 512, 0x4321);  // 1 MiB, the largest bank
    // 256 banks of 1 MiB reach the limit of 256 MiB exactly, and the last one is still accepted.
    // After that even a single texel is refused.
    for (uint32_t bank = 1; bank <= 256; ++bank)
        ASSERT_EQ(psx_mod_define_texture_bank(bank, 1024, 512, texels.data()), 1) << bank;
    EXPECT_EQ(psx_mod_define_texture_bank(257, 1, 1, texels.data()), 0) << "not one texel more";
    // Gives one bank of 1 MiB back. The next definition of the same size fits again and fills the
    // room to the last byte.
    ASSERT_EQ(psx_mod_forget_texture_bank_range(7, 1), 1);
    int w = -1, h = -1;
    EXPECT_EQ(mod_texture_bank_pixels(7, &w, &h), nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(psx_mod_define_texture_bank(257, 1024, 512, texels.data()), 1) << "the forgotten bank's room";
    EXPECT_EQ(psx_mod_define_texture_bank(258, 1, 1, texels.data()), 0);
    ASSERT_EQ(mod_texture_banks_reset_session(), 1);
    EXPECT_EQ(psx_mod_define_texture_bank(1, 1024, 512, texels.data()), 1) << "a new session has all the room";
    EXPECT_EQ(mod_texture_banks_reset_session(), 1);
}

// A packet counts as inside its arena only when all of it is; a precision
// record needs an arena of at least 80 bytes and must end inside it.
TEST_F(Services, ArenaPacketsAndRecordsMustFitWhole)
{
    // Begins with all sixteen arenas free. Their position matters here, because the test needs two
    // that lie directly behind each other.
    ASSERT_EQ(mod_texture_banks_reset_session(), 1);
    const uint32_t small = psx_mod_alloc_texture_packet_memory(40, 4);
    const uint32_t short_arena = psx_mod_alloc_texture_packet_memory(76, 4);
    const uint32_t arena = psx_mod_alloc_texture_packet_memory(80, 4);
    const uint32_t next = psx_mod_alloc_texture_packet_memory(80, 4);
    ASSERT_TRUE(small && short_arena && arena);
    ASSERT_EQ(next, arena + 80) << "the arenas lie end to end";
    const uint32_t words[9] = {0x34000000, 0, 0, 0x05000000, 0, 0, 0x01000000, 0, 0};
    // The packet has nine words, or 36 bytes. From offset 4 it ends at 40, the end of the arena;
    // from offset 8 it would end at 44.
    EXPECT_EQ(mod_texture_packet_bank(small + 4, words, 9), 0x0105) << "the arena's last 36 bytes";
    EXPECT_EQ(mod_texture_packet_bank(small + 8, words, 9), 0) << "four bytes past its end";

    // Writes a complete, valid record for a packet: the marking word at 36 and nine floats from 40
    // to 75. Only its place can then be the reason for a refusal.
    const auto record = [](uint32_t packet) {
        const float values[9] = {0.5f, 0.25f, 1.0f, 1, 2, 3, 4, 5, 6};
        psx_mod_write_word(packet + 36, 0x48545031);
        for (uint32_t i = 0; i < 9; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &values[i], sizeof bits);
            psx_mod_write_word(packet + 40 + 4 * i, bits);
        }
    };
    float q[3], xy[6];
    record(short_arena);
    // The record would end exactly with the 76 bytes. It is refused all the same, because only
    // arenas of 80 bytes or more may hold one.
    EXPECT_EQ(mod_texture_packet_precision(short_arena, q, xy), 0) << "a 76-byte arena holds no record";
    record(arena + 4);
    ASSERT_EQ(mod_texture_packet_precision(arena + 4, q, xy), 1) << "a record ending at the arena's last byte";
    EXPECT_FLOAT_EQ(q[1], 0.25f);
    EXPECT_FLOAT_EQ(xy[5], 6.0f);
    // From offset 8 the record ends at 84. Those last four bytes lie in the arena directly behind,
    // which must not count as room.
    record(arena + 8);
    EXPECT_EQ(mod_texture_packet_precision(arena + 8, q, xy), 0) << "a record running into the next arena";
    EXPECT_EQ(mod_texture_banks_reset_session(), 1);
}

// The host's first session of a process begins without a reset: the bank
// state must start as a reset leaves it, batching off and every arena free,
// and no internal resolution is asked for.
TEST_F(Services, AFreshProcessStartsAsAResetLeavesIt)
{
    // The style is kept and set back at the end, since the flag applies to the whole process.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh run of the program, not a fork of this one
    EXPECT_EXIT(
        {
            EXPECT_EQ(mod_texture_bank_batchable(1, 0, 0), 0);
            EXPECT_EQ(psx_mod_internal_resolution_request(), 0);
            for (int i = 0; i < 16; ++i) EXPECT_NE(psx_mod_alloc_texture_packet_memory(40, 4), 0u) << i;
            EXPECT_EQ(psx_mod_alloc_texture_packet_memory(40, 4), 0u);
            exit_child();
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

namespace {
// What the pack call answered inside the activation. It is set to -1 before each activation, so an
// old answer is not taken for a new one.
int g_pack_answer = -1;
}  // namespace

// A plugin's own pack folder configures the HD textures and the line says
// how; a folder they refuse is answered 0 with their reason.
TEST_F(Services, APluginConfiguresItsOwnTexturePack)
{
    ASSERT_TRUE(mod_register_activation_plugin("t.pack", [] { g_pack_answer = psx_mod_set_hd_texture_pack("pack", 0, 1); }));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // No folder has been chosen yet in this first activation. Its messages are captured and thrown
    // away, as the test is about the two activations after it.
    commit("p", {"t.pack"}, "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n");
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    modtest::texture_pack(tree, "packs/good");
    tree.write("packs/bad/dumps", "");  // a file where the pack's dump folder must go
    const std::string good = tree.path("packs/good").string(), bad = tree.path("packs/bad").string();
    std::string said, complained;
    // Gives the resource a new folder, commits, activates and keeps what was printed on each of
    // the two streams. The commit is needed because the plugin reads its resource from the running
    // plan.
    const auto activate_with = [&](const std::string& folder) {
        std::string error;
        ASSERT_TRUE(mod_runtime_manager().set_feature_resource_path("p", "f", "pack", folder, &error)) << error;
        ASSERT_TRUE(mod_runtime_commit(tree.path("disc.iso"), &error, true)) << error;
        g_pack_answer = -1;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        mod_runtime_activate_plugins();
        complained = testing::internal::GetCapturedStderr();
        said = testing::internal::GetCapturedStdout();
    };
    activate_with(good);
    EXPECT_EQ(g_pack_answer, 1) << complained;
    // The plugin passed 0 for replacements and 1 for dumping, and the line must say so together
    // with the folder.
    EXPECT_NE(said.find("lumivane: HD textures: " + good + " (replacements off, dumping on)\n"), std::string::npos) << said;
    GpuHdTexturesDiag diag{};
    gpu_hd_textures_get_diag(&diag);
    EXPECT_STREQ(diag.root, good.c_str());
    EXPECT_EQ(gpu_hd_textures_dump_enabled(), 1);

    // The refusal must reach the plugin as 0 and name the folder that could not be made. The line
    // that reports a configured pack must not appear.
    activate_with(bad);
    EXPECT_EQ(g_pack_answer, 0);
    EXPECT_NE(complained.find("lumivane: HD textures: " + bad + "/dumps: "), std::string::npos) << complained;
    EXPECT_EQ(said.find("dumping"), std::string::npos) << said;
    gpu_hd_textures_shutdown();
}

// The projected HUD anchor and the radial mask reach the widescreen layer,
// where the GPU finds them for the packet it runs.
TEST_F(Services, HudAnchorsAndRadialMasksReachTheWidescreenLayer)
{
    gpu_init();
    // Gives the GPU a display size and range of its own, because the widescreen layer works out
    // its margin and the centre of the view from them.
    gpu_write_gp1(0x08000001);  // 320 wide
    gpu_write_gp1(0x06000000);
    gpu_write_gp1(0x07000000 | (256u << 10) | 16u);
    gpu_write_gp1(0x03000000);
    gpu_ws_configure(16, 9, 0, 0, 2);
    // Without a margin at the sides there would be no widescreen view to place anything in, so the
    // rest of the test would mean nothing.
    ASSERT_GT(psx_mod_widescreen_x_margin(), 0);
    // A four-cornered polygon over the whole 320 by 240 picture. Each corner is one word with y in
    // the upper half and x in the lower.
    const uint32_t quad[5] = {0x28000000, 0, 320, 240u << 16, (240u << 16) | 320u};
    const uint32_t plain = 0x80003000, projected = 0x80003100, radial = 0x80003200;
    // Three copies of the same polygon at different addresses, so only the address can decide
    // which marking applies. The header word gives five following words and ends the list.
    for (const uint32_t node : {plain, projected, radial}) {
        psx_host_write_word(node, 0x05FFFFFF);
        for (uint32_t i = 0; i < 5; ++i) psx_host_write_word(node + 4 + 4 * i, quad[i]);
    }
    // The mod names a packet by its header. The GPU knows it by its first command word, four bytes
    // later, which is why the lookups below use node + 4.
    psx_mod_anchor_hud_primitive(plain, 1);
    psx_mod_anchor_hud_primitive_projected(projected, -1);
    psx_mod_tag_radial_screen_mask_quad(radial, 2.0f);

    int32_t side = 0, is_projected = -1;
    gpu_ws_set_current_command(plain + 4, quad, 5);
    ASSERT_EQ(ws_explicit_hud_anchor_ex(&side, &is_projected), 1);
    EXPECT_EQ(side, 1);
    EXPECT_EQ(is_projected, 0);
    // The sides and projection flags differ between the two anchors, so the second lookup cannot
    // pass on values left from the first.
    gpu_ws_set_current_command(projected + 4, quad, 5);
    ASSERT_EQ(ws_explicit_hud_anchor_ex(&side, &is_projected), 1);
    EXPECT_EQ(side, -1);
    EXPECT_EQ(is_projected, 1);
    // Scaled twice about the view's centre.
    int32_t xs[4] = {0, 320, 0, 320}, ys[4] = {0, 0, 240, 240};
    gpu_ws_set_current_command(radial + 4, quad, 5);
    ASSERT_EQ(ws_nw_radial_mask_transform(xs, ys), 1);
    EXPECT_EQ(std::vector<int32_t>(xs, xs + 4), (std::vector<int32_t>{-160, 480, -160, 480}));
    EXPECT_EQ(std::vector<int32_t>(ys, ys + 4), (std::vector<int32_t>{-120, -120, 360, 360}));
    // Back to 4:3 and a freshly set up GPU, so later tests do not inherit the wide view.
    gpu_ws_configure(4, 3, 0, 0, 0);
    gpu_init();
}

// A bank whose texels cannot be copied is refused: here the address space
// is capped at what the process holds and its free room is taken, so the
// copy's allocation fails.
TEST_F(Services, ATextureBankWithoutMemoryIsRefused)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own address space: a cap would test it, not the banks";
#endif
    ASSERT_EQ(mod_texture_banks_reset_session(), 1);
    const std::vector<uint16_t> texels(1024 * 512, 0x1111);
    // Answers true only if memory really ran out first and the bank was refused after that. It
    // runs in a child process, because it lowers the hard limit, which an ordinary process cannot
    // raise again.
    const auto refused_without_memory = [&] {
        long pages = 0;
        // The first number in this file is the size of the whole address space in pages.
        FILE* statm = std::fopen("/proc/self/statm", "r");
        const bool read = statm && std::fscanf(statm, "%ld", &pages) == 1;
        if (statm) std::fclose(statm);
        rlimit cap{};
        // Leaves 256 KiB above what is in use, so the 1 MiB copy cannot get new memory from the
        // system.
        cap.rlim_cur = cap.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + 256 * 1024;
        std::vector<void*> held;
        // The list gets its own memory before the limit is set, so adding to it cannot fail later.
        held.reserve(4096);
        if (!read || setrlimit(RLIMIT_AS, &cap) != 0) return false;
        // Free room the heap already holds (an earlier test's freed banks) is taken first.
        while (held.size() < held.capacity())
            if (void* p = std::malloc(texels.size() * 2)) held.push_back(p);
            else break;
        // If the list was filled completely, no allocation ever failed and the test would prove
        // nothing, so that counts as a failure too.
        return held.size() < held.capacity() && psx_mod_define_texture_bank(1, 1024, 512, texels.data()) == 0;
    };
    // The answer is turned round for the exit code: true gives 0, which is what the parent
    // expects.
    EXPECT_EXIT(exit_child(!refused_without_memory()), ::testing::ExitedWithCode(0), "");
}

// Forgetting frees exactly the banks of its range and tells the renderer; a
// session reset forgets every bank, but not while a render pass runs.
TEST_F(Services, TextureBankRangesAndSessionResets)
{
    // Reset before the hook is set, so this one is not in the list of what the renderer was told.
    ASSERT_EQ(mod_texture_banks_reset_session(), 1);
    static std::vector<std::pair<uint32_t, uint32_t>> told;
    told.clear();
    mod_texture_banks_set_forget_hook([](uint32_t first, uint32_t count) { told.push_back({first, count}); });
    const std::vector<uint16_t> texels(4, 0x2222);
    for (uint32_t bank = 10; bank <= 13; ++bank) ASSERT_EQ(psx_mod_define_texture_bank(bank, 2, 2, texels.data()), 1);
    // Asks for the four banks by their texels and lists those that still have them, which shows a
    // bank too many as well as one too few.
    const auto defined = [] {
        std::vector<uint32_t> out;
        int w = 0, h = 0;
        for (uint32_t bank = 10; bank <= 13; ++bank)
            if (mod_texture_bank_pixels(bank, &w, &h)) out.push_back(bank);
        return out;
    };
    // 0x1000B stands for bank 11, so banks 11 and 12 go and their neighbours 10 and 13 stay.
    ASSERT_EQ(psx_mod_forget_texture_bank_range(0x1000B, 2), 1) << "the bank number's low 16 bits";
    EXPECT_EQ(defined(), (std::vector<uint32_t>{10, 13}));
    // Set only around the reset, and cleared before the checks. The refused reset must leave the
    // banks as they are.
    g_psx_render_pass_active = 1;
    const int in_pass = mod_texture_banks_reset_session();
    g_psx_render_pass_active = 0;
    EXPECT_EQ(in_pass, 0);
    EXPECT_EQ(defined(), (std::vector<uint32_t>{10, 13}));
    ASSERT_EQ(mod_texture_banks_begin_session(0), 1);
    EXPECT_EQ(defined(), (std::vector<uint32_t>{10, 13})) << "a session begun without a reset keeps its banks";
    psx_mod_set_texture_bank_batching(1);
    // With 1 the session begins with a reset. It succeeds now, as no render pass is running.
    ASSERT_EQ(mod_texture_banks_begin_session(1), 1);
    EXPECT_EQ(defined(), std::vector<uint32_t>{});
    EXPECT_EQ(mod_texture_bank_batchable(1, 0, 0), 0) << "a reset turns batching off";
    // Two entries only: the range that was forgotten and the full range of the reset. The refused
    // reset and the session begun without one told the renderer nothing.
    EXPECT_EQ(told, (std::vector<std::pair<uint32_t, uint32_t>>{{11, 2}, {1, 65535}}));
    // The hook is optional, so a reset must also work without it. Taking it away keeps later tests
    // from writing to this list.
    mod_texture_banks_set_forget_hook(nullptr);
    EXPECT_EQ(mod_texture_banks_reset_session(), 1) << "with the hook taken away";
}
