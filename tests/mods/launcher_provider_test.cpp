// The launcher's mod provider on a real mods folder: records cut to their
// fields, packages installed from archives made by zip, edits saved, and the
// netplay commits that replace the player's selections for a match.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>

#include "config/player_settings_table.h"
#include "config/player_settings_values.h"
#include "mods/mod_launch_timing.h"
#include "mods/mod_launcher_provider.h"
#include "mods/mod_live_options.h"
#include "mods/mod_netplay.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_values.h"
#include "tests/mods/mod_fixtures.h"
#include "tests/support/child_exit.h"

using namespace LumivaneV4;
using modtest::shell;

namespace {

// Reads the whole file through the stream buffer. A path that cannot be opened gives an empty
// string, not an exception, so a test that searches the text for a saved value fails at its own
// expectation.
std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the provider table over a temporary mods folder. The mod runtime, the plugin registry and
// the netplay settings belong to the process, not to the fixture, so they are reset around a test.
// The usual order in a test is to put packages into the tree, call init() to have them read, and
// then call functions of `p` with `p->user` as the first argument.
struct LauncherProvider : ::testing::Test {
    TempTree tree;
    // Borrowed from the runtime and fetched again in SetUp; the fixture does not free it. It
    // points to const, yet its flag fields change when the runtime's settings change, so read them
    // through the pointer each time.
    const TolvikLauncherCModProvider* p = nullptr;

    // Plugins registered by an earlier test in the same process would otherwise count as
    // registered here and hide a refusal that a test waits for. The disc services are also put
    // back to the ones without digests, since several tests install their own.
    void SetUp() override
    {
        mod_clear_plugins_for_tests();
        modtest::no_disc_digests();
        p = mod_runtime_launcher_provider();
    }
    // The offer source goes first, because it hands out pointers to offers kept in a test. The
    // runtime is then initialised with an empty folder and game id, which leaves no mod runtime
    // for a game behind for the next test.
    void TearDown() override
    {
        mod_runtime_set_netplay_offer_source(nullptr);
        mod_runtime_set_netplay_content_negotiation(false);
        mod_runtime_initialize({}, "", 0, {}, nullptr);
        mod_clear_plugins_for_tests();
    }
    // Starts the runtime on the tree's mods folder. Tests call it again midway to play a new
    // start-up, which rereads the packages. A failed ASSERT leaves this function but not the
    // calling test, so a failure here can be followed by further ones from the caller.
    void init()
    {
        std::string error;
        // 0x80010000 is the game's entry address. Features that patch the main program need it:
        // the test that passes 0 here gets a note on such a feature instead.
        ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "SLUS_000.00", 0x80010000, {}, &error)) << error;
    }
    // A package with two features, `a` on and `b` off, and an option of `a`.
    static std::string two_features(const std::string& id, const std::string& version, const std::string& extra = "")
    {
        // `extra` is passed to the manifest builder apart from the feature text; the first test
        // sends its author links that way. The tests lean on these details: `speed` reads 1 until
        // it is set, it belongs to `a`, and `b` has no option of its own.
        return modtest::manifest(11, extra,
                                 "[[feature]]\nid = \"a\"\nname = \"A\"\ndefault_enabled = true\n"
                                 "[[feature]]\nid = \"b\"\nname = \"B\"\n"
                                 "[[option]]\nfeature = \"a\"\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\n"
                                 "default = 1\nmin = 0\nmax = 9\n",
                                 id, version);
    }
};

// Fills a record with the byte 'J', padding included, so that a byte the provider skipped or
// touched can be told from one it set to zero. The record has to be a plain C struct, since its
// bytes are overwritten directly.
template <typename Record>
Record junk()
{
    Record r;
    std::memset(&r, 'J', sizeof r);
    return r;
}

// Records are zeroed before they are filled: nothing of what was there shows after a text's end.
template <size_t N>
bool zero_after_text(const char (&field)[N])
{
    // strnlen stops at the end of the array and returns N when it finds no NUL, so a field filled
    // to its last byte is reported as a failure and not read past its end.
    const size_t end = strnlen(field, N);
    if (end == N) return false;  // not even terminated
    // Starts at the terminator and runs to the end of the array. In an 8-byte field holding "ab",
    // bytes 2 to 7 must be 0; a provider that copied the text without zeroing first would leave a
    // 'J' there.
    for (size_t i = end; i < N; ++i)
        if (field[i] != 0) return false;
    return true;
}

// Compares the bytes of the whole record with a fresh junk record. This is stricter than comparing
// fields: a getter that zeroes the caller's record before it finds out that the index is wrong
// fails here too.
template <typename Record>
bool untouched(const Record& r)
{
    const Record j = junk<Record>();
    return std::memcmp(&r, &j, sizeof r) == 0;
}

}  // namespace

// Puts two versions of one package side by side: 1.9.0 has a name and a list of links too long for
// the launcher's records, 1.10.0 is plain. The version list is checked while 1.10.0 is in use,
// then 1.9.0 is selected so that its oversized texts reach the package and feature records.
TEST_F(LauncherProvider, RecordsAreCutToTheirFieldsAndVersionsComeInTextOrder)
{
    std::string links;
    // Eleven links, L0 to L10, are more than the record takes. The checks below expect a count of
    // 8 and "L7" in the last slot, so the first eight are kept in manifest order and the other
    // three are dropped.
    for (int i = 0; i < 11; ++i)
        links += "[[author_link]]\nname = \"L" + std::to_string(i) + "\"\nurl = \"https://example.org/" +
                 std::to_string(i) + "\"\n";
    const std::string long_name(200, 'n');
    std::string text = two_features("pkg", "1.9.0", links);
    // The 12 replaced characters are exactly the text name = "Pkg" with its quotes. The search
    // relies on the manifest builder having made that package name from the id; the link names and
    // feature names do not match it.
    text.replace(text.find("name = \"Pkg\""), 12, "name = \"" + long_name + "\"");
    modtest::put_package(tree, "installed", "pkg", "1.9.0", text);
    modtest::put_package(tree, "installed", "pkg", "1.10.0", two_features("pkg", "1.10.0"));
    init();

    ASSERT_EQ(p->package_count(p->user), 1);
    ASSERT_EQ(p->version_count(p->user, "pkg"), 2);
    TolvikLauncherCModVersion v{};
    ASSERT_EQ(p->version_get(p->user, "pkg", 0, &v), 1);
    // In text order "1.10.0" stands before "1.9.0", because '1' sorts before '9' at the third
    // character. By number it is also the higher version, 10 against 9, so index 0 is the version
    // in use here.
    EXPECT_STREQ(v.version, "1.10.0");
    EXPECT_EQ(v.selected, 1) << "the highest version is in use";
    EXPECT_EQ(v.removable, 0) << "in use by its enabled feature";
    ASSERT_EQ(p->version_get(p->user, "pkg", 1, &v), 1);
    EXPECT_STREQ(v.version, "1.9.0");
    // 1.9.0 can be removed although the package has a feature switched on, because that feature
    // runs from the selected version 1.10.0.
    EXPECT_EQ(v.removable, 1);
    EXPECT_EQ(p->version_get(p->user, "pkg", 2, &v), 0);

    // From here the package's records are made from the 1.9.0 manifest, which brings in the long
    // name and the eleven links.
    ASSERT_EQ(p->select(p->user, "pkg", "1.9.0"), 1);
    TolvikLauncherCModPackage pkg{};
    ASSERT_EQ(p->package_get(p->user, 0, &pkg), 1);
    // The name has 200 characters; 127 are kept and the terminator follows them. The feature
    // record further down cuts the package name to the same length.
    EXPECT_EQ(std::strlen(pkg.name), 127u);
    EXPECT_EQ(pkg.author_link_count, 8);
    EXPECT_STREQ(pkg.author_links[7].name, "L7");
    // A package of features has no switch of its own here: it shows as enabled because its feature
    // `a` is on by default.
    EXPECT_EQ(pkg.enabled, 1);
    EXPECT_EQ(pkg.option_count, 1);
    EXPECT_EQ(p->package_get(p->user, 1, &pkg), 0);

    ASSERT_EQ(p->feature_count(p->user), 2);
    TolvikLauncherCModFeature f{};
    ASSERT_EQ(p->feature_get(p->user, 1, &f), 1);
    EXPECT_STREQ(f.id, "b");
    EXPECT_STREQ(f.group, "General");
    EXPECT_EQ(f.enabled, 0);
    EXPECT_EQ(std::string(f.package_name), std::string(127, 'n')) << "the version in use names the package";
    TolvikLauncherCModChoice choice{};
    EXPECT_EQ(p->feature_choice_get(p->user, "pkg", "a", "nope", 0, &choice), 0) << "no such option";
    TolvikLauncherCModOption o{};
    ASSERT_EQ(p->feature_option_get(p->user, "pkg", "a", 0, &o), 1);
    EXPECT_STREQ(o.value, "1") << "never set: the manifest default";
    // The option kinds seen in these tests are 0 for a boolean, 1 for a choice and 2 for an
    // integer. Their values travel as text, hence the string "1" above, while the range is given
    // as numbers.
    EXPECT_EQ(o.kind, 2);
    EXPECT_EQ(o.max, 9);
    // `b` exists but has no option, so index 0 is already past the end of its list.
    EXPECT_EQ(p->feature_option_get(p->user, "pkg", "b", 0, &o), 0);
    // The same option through the package's own list.
    TolvikLauncherCModOption po{};
    ASSERT_EQ(p->option_get(p->user, "pkg", 0, &po), 1);
    EXPECT_STREQ(po.id, o.id);
    EXPECT_STREQ(po.value, "1");
    EXPECT_EQ(po.kind, 2);
    EXPECT_EQ(p->option_get(p->user, "pkg", 1, &po), 0);
}

// Installs version 2.0.0 of a package over an installed 1.0.0 through the provider, then checks
// three effects: the new version is selected, the state file names it, and the folder has been
// read again. The second half covers refused calls and the error text that they set or leave
// alone.
TEST_F(LauncherProvider, AnArchiveInstalledThroughTheProviderIsSelectedAndSaved)
{
    modtest::put_package(tree, "installed", "pkg", "1.0.0", two_features("pkg", "1.0.0"));
    init();
    tree.write("src/manifest.toml", two_features("pkg", "2.0.0"));
    const std::string archive = tree.path("pkg.psxmod").string();
    // The archive is made from inside src so that manifest.toml lies at its root and not under a
    // folder. This needs the zip program on the machine; a missing one shows as a nonzero shell
    // result here.
    ASSERT_EQ(shell("cd '" + tree.path("src").string() + "' && zip -q -r '" + archive + "' ."), 0);

    // A package copied in by hand meanwhile shows up with the install's rescan.
    modtest::put_package(tree, "installed", "late", "1.0.0", two_features("late", "1.0.0"));
    // The package copied by hand is on the disk by now, but the provider still counts 1: the
    // catalog is not reread by asking for the count, only by the install that follows.
    EXPECT_EQ(p->package_count(p->user), 1);
    ASSERT_EQ(p->install(p->user, archive.c_str()), 1) << p->error(p->user);
    EXPECT_STREQ(p->error(p->user), "");
    EXPECT_EQ(p->package_count(p->user), 2);
    TolvikLauncherCModPackage pkg{};
    // Index 1 is `pkg`, because packages are listed by id and "late" comes before "pkg". Its
    // version is 2.0.0 without a call to select, so installing has selected it.
    ASSERT_EQ(p->package_get(p->user, 1, &pkg), 1);
    EXPECT_STREQ(pkg.version, "2.0.0");
    EXPECT_NE(read_file(tree.path("mods/state.toml")).find("\"2.0.0\""), std::string::npos);

    // The same archive once more is refused because version 2.0.0 is now installed. Its reason is
    // the text that the calls without arguments below must leave in place.
    EXPECT_EQ(p->install(p->user, archive.c_str()), 0);
    EXPECT_STREQ(p->error(p->user), "package version is already installed");
    // A call without its arguments is refused and leaves the last reason as it was.
    EXPECT_EQ(p->install(p->user, nullptr), 0);
    EXPECT_EQ(p->remove(p->user, "pkg", nullptr), 0);
    EXPECT_EQ(p->enable(p->user, nullptr, 1), 0);
    EXPECT_EQ(p->select(p->user, nullptr, "1.0.0"), 0);
    EXPECT_EQ(p->set_option(p->user, "pkg", nullptr, "3"), 0);
    EXPECT_EQ(p->feature_resource_set_path(p->user, "pkg", "a", "r", nullptr), 0);
    EXPECT_EQ(p->feature_enable(p->user, nullptr, "a", 1), 0);
    EXPECT_EQ(p->feature_set_option(p->user, "pkg", "a", nullptr, "3"), 0);
    EXPECT_EQ(p->feature_set_quick(p->user, "pkg", nullptr, 1), 0);
    EXPECT_STREQ(p->error(p->user), "package version is already installed");

    // Without a disc the launcher's plan stays empty; a save that fails makes the edit fail with its reason.
    ASSERT_EQ(p->feature_enable(p->user, "pkg", "a", 0), 1);
    EXPECT_FALSE(mod_runtime_last_plan().ok);
    {
        modtest::FileSizeLimit full_disk(8);
        EXPECT_EQ(p->set_option(p->user, "pkg", "speed", "3"), 0);
    }
    EXPECT_STRNE(p->error(p->user), "");
}

// Follows netplay commits without a title profile through one runtime: a vanilla commit, a commit
// under a host's offer, a refused offer, the end of the match, a restart during a match, a direct
// game without an offer, and a game with no mod runtime. The steps build on each other, since
// selections and the session fingerprint carry over from one to the next.
TEST_F(LauncherProvider, NetplayCommitWithoutProfileRunsVanillaAndEndingRestoresSelections)
{
    modtest::put_package(tree, "installed", "pkg", "1.0.0", two_features("pkg", "1.0.0"));
    init();
    ::testing::internal::CaptureStdout();
    // Content negotiation is still off at this point, so the commit takes the path that clears the
    // mods, even though `a` is on by default.
    EXPECT_EQ(p->commit_netplay(p->user, ""), 1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("lumivane: mods cleared for netplay (vanilla session)\n"),
              std::string::npos);
    EXPECT_TRUE(mod_runtime_plan().plugins.empty());
    // The text put in beforehand shows that a successful commit clears the caller's error string
    // and does not merely leave it alone.
    std::string error = "left over";
    EXPECT_EQ(mod_runtime_commit_netplay("", &error), 1) << "no title profile: a game without mods";
    EXPECT_EQ(error, "");
    EXPECT_TRUE(mod_runtime_plan().plugins.empty());
    std::string fp;
    ModNetplayOffer any{};
    any.present = 1, any.package_entry_count = 1;
    EXPECT_FALSE(mod_runtime_netplay_settings_fingerprint(&any, fp, &error));
    EXPECT_EQ(error, "Title netplay settings offer is missing") << "no title profile to hash it";

    // The host's offer switches `a` off and `b` on; the end of netplay gives the player's choice back.
    static ModNetplayOffer offer{};
    // The offer is static so that the lambda handed over below can return its address without
    // capturing anything; later edits to it are seen at the next commit without setting the source
    // again.
    offer.present = 1;
    // This is a copy of the manager, so the two switches on the next line play the host's choice
    // and leave the player's own selections as they were.
    ModPackageManager host = mod_runtime_manager();
    ASSERT_TRUE(host.set_feature_enabled("pkg", "a", false, &error) && host.set_feature_enabled("pkg", "b", true, &error));
    const RuntimeMods& r = mod_runtime_state();
    // The fingerprint has to be taken after both switches and with the runtime's own game and
    // digests, because the commit resolves the offered selection on this side and compares the
    // result with this text.
    std::strcpy(offer.plan_fingerprint, host.resolve(r.game_id, r.exe_sha256, r.disc_sha256, false).fingerprint.c_str());
    offer.package_entry_count = 1;
    std::strcpy(offer.package_entries[0].id, "pkg");
    // The list names the features that are on. `a` is not in it, so the commit switches `a` off
    // although both its default and the player have it on.
    std::strcpy(offer.package_entries[0].features, "b");
    mod_runtime_set_netplay_offer_source([] { return static_cast<const ModNetplayOffer*>(&offer); });
    mod_runtime_set_netplay_content_negotiation(true);
    ASSERT_TRUE(mod_runtime_commit_for_netplay("", &error)) << error;
    EXPECT_FALSE(mod_runtime_manager().feature_enabled("pkg", "a"));
    EXPECT_TRUE(mod_runtime_manager().feature_enabled("pkg", "b"));
    // The session keeps the fingerprint that the host offered; once the match ends it is empty
    // again, as checked below.
    EXPECT_EQ(mod_runtime_session_plan_fp(), offer.plan_fingerprint);

    // Features are separated by commas. `b` is known and `zz` is not, and one unknown name refuses
    // the whole offer.
    std::strcpy(offer.package_entries[0].features, "b,zz");
    EXPECT_FALSE(mod_runtime_commit_for_netplay("", &error));
    EXPECT_EQ(error, "pkg: unknown netplay feature zz");
    EXPECT_TRUE(mod_runtime_manager().feature_enabled("pkg", "b")) << "a failed commit changes nothing";

    // Ending the match brings back the selections from before the first commit: `a` on, `b` off.
    // The refused commit in between has not replaced that kept copy.
    mod_runtime_end_netplay();
    EXPECT_TRUE(mod_runtime_manager().feature_enabled("pkg", "a"));
    EXPECT_FALSE(mod_runtime_manager().feature_enabled("pkg", "b"));
    EXPECT_EQ(mod_runtime_session_plan_fp(), "");

    // A start-up in between forgets the selections kept for the end of netplay.
    std::strcpy(offer.package_entries[0].features, "b");
    ASSERT_TRUE(mod_runtime_commit_for_netplay("", &error)) << error;
    // Starting up while a match is committed plays a restart. `b` is then switched on as a new
    // choice of the player; if the copy kept from before the match were still restored at the end
    // of netplay, `b` would go off again.
    init();
    ASSERT_TRUE(mod_runtime_manager().set_feature_enabled("pkg", "b", true, &error)) << error;
    mod_runtime_end_netplay();
    EXPECT_TRUE(mod_runtime_manager().feature_enabled("pkg", "b")) << "the kept selections are not brought back";
    // Puts `b` back to off so that the direct game below starts from the defaults.
    ASSERT_TRUE(mod_runtime_manager().set_feature_enabled("pkg", "b", false, &error)) << error;

    // Without an offer (a direct LAN game) the player's own plan is committed and its fingerprint is the session's.
    mod_runtime_set_netplay_offer_source(nullptr);
    // With no source there is no host text to compare with, so the commit succeeds on the player's
    // own plan. Its 64 characters are the hex digits of a SHA-256.
    ASSERT_TRUE(mod_runtime_commit_for_netplay("", &error)) << error;
    EXPECT_EQ(mod_runtime_session_plan_fp(), mod_runtime_plan().fingerprint);
    EXPECT_EQ(mod_runtime_session_plan_fp().size(), 64u);
    EXPECT_TRUE(mod_runtime_manager().feature_enabled("pkg", "a"));
    mod_runtime_end_netplay();
    EXPECT_EQ(mod_runtime_session_plan_fp(), "");

    // A direct game whose plan holds content the other side cannot verify is refused and changes nothing.
    modtest::put_package(tree, "installed", "res", "1.0.0",
                         modtest::feature_package("res", "1.0.0",
                                                  "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n",
                                                  "default_enabled = true\n"));
    // A new start-up reads the package `res` just added. Its feature is on by default and its
    // resource has neither a size nor a digest in the manifest, which is what the direct game
    // cannot accept.
    init();
    const std::string file = tree.write("r.bin", "r").string();
    ASSERT_TRUE(mod_runtime_manager().set_feature_resource_path("res", "f", "r", file, &error)) << error;
    // A recognisable fingerprint put in before the refused commit: if it is still there
    // afterwards, the refusal has left the session's plan alone, and not only the selections.
    const std::string earlier(64, 'c');
    mod_runtime_set_session_plan_fp(earlier);
    EXPECT_FALSE(mod_runtime_commit_for_netplay("", &error));
    EXPECT_EQ(error, "res/f: netplay requires a verified size and SHA-256 for resource r");
    EXPECT_EQ(mod_runtime_session_plan_fp(), earlier);
    EXPECT_EQ(mod_runtime_manager().feature_resource_path("res", "f", "r"), file);
    EXPECT_TRUE(mod_runtime_manager().feature_enabled("pkg", "a"));

    // Without a mod runtime for this game there is nothing to commit and no plan to agree on.
    mod_runtime_initialize({}, "", 0, {}, nullptr);
    // Set again after the runtime was cleared, so that the empty text below is the work of the
    // commit itself: it succeeds and drops a fingerprint left from an earlier session.
    mod_runtime_set_session_plan_fp(earlier);
    EXPECT_TRUE(mod_runtime_commit_for_netplay("", &error));
    EXPECT_EQ(mod_runtime_session_plan_fp(), "");
    mod_runtime_set_netplay_content_negotiation(false);
}

// The title profile is registered once per process and never replaced or
// cleared, so its rules run in a fresh copy of the test program and leave
// the other tests a process without a profile.
TEST_F(LauncherProvider, TitleProfileRulesAndItsSettingsPlan)
{
    // In the threadsafe style the test program is started again for the child, which runs this
    // test from its beginning up to the EXPECT_EXIT statement. What is set up before that
    // statement therefore also happens in the child, and a profile registered there does not reach
    // this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The steps run in the child, in this order: refused profiles, behaviour without a profile,
    // registration, commits with the player's settings, hashing of offers, and commits under an
    // offer. A profile that is accepted too early would spoil the steps that need none.
    auto rules = [&] {
        modtest::put_package(tree, "installed", "set", "1.0.0",
                             modtest::manifest(11, "",
                                               "[[feature]]\nid = \"net\"\nname = \"Net\"\n"
                                               "[[feature]]\nid = \"gfx\"\nname = \"Gfx\"\n"
                                               "[[option]]\nfeature = \"gfx\"\nid = \"scale\"\nlabel = \"Scale\"\n"
                                               "type = \"integer\"\ndefault = 1\nmin = 0\nmax = 9\n"
                                               "[[option]]\nfeature = \"net\"\nid = \"mode\"\nlabel = \"Mode\"\n"
                                               "type = \"integer\"\ndefault = 2\nmin = 0\nmax = 9\n",
                                               "set", "1.0.0"));
        init();
        // 63 characters is the longest version these tests have accepted; 64 is refused, here and
        // in the table of registration rules further down.
        const std::string v63(63, 'v'), v64(64, 'v');
        auto profile = [&](PSXModNetplayProfile p) { return p; };
        PSXModNetplayProfile base{};
        base.simulation_plugin = "title.sim";
        base.version = v63.c_str();
        // Mask 6 is binary 110: bit 1 and bit 2 are set, so aspect modes 1 and 2 may be chosen and
        // mode 0 may not.
        base.aspect_mask = 6;
        // Pairs a profile that breaks one rule with a name for the failure message. Each entry
        // starts from a copy of `base` in a lambda called on the spot, so the broken rule is the
        // only reason for its refusal.
        struct Case {
            const char* what;
            PSXModNetplayProfile profile;
        } refused[] = {
            {"version of 64", [&] { auto p = base; p.version = v64.c_str(); return p; }()},
            {"mask above 7", [&] { auto p = base; p.aspect_mask = 8; return p; }()},
            {"settings without feature", [&] { auto p = base; p.settings_package = "set"; return p; }()},
            {"empty settings feature", [&] {
                 auto p = base;
                 p.settings_package = "set", p.settings_feature = "";
                 return p;
             }()},
            {"settings and loading", [&] {
                 auto p = base;
                 p.settings_package = "set", p.settings_feature = "net";
                 p.loading_package = "set", p.loading_feature = "net", p.loading_plugin = "title.load";
                 return p;
             }()},
            {"renderer option without renderer", [&] {
                 auto p = base;
                 p.settings_package = "set", p.settings_feature = "net";
                 p.renderer_option = "mode", p.renderer_option_value = "1";
                 return p;
             }()},
        };
        // The cases can share one process because a refused profile is not registered; the next
        // one again meets a process without a profile.
        for (const Case& c : refused) EXPECT_EQ(psx_mod_register_netplay_profile(&c.profile), 0) << c.what;
        EXPECT_EQ(psx_mod_netplay_session_id(1234), 1234u) << "no profile";
        psx_mod_netplay_set_active(1);
        EXPECT_EQ(psx_mod_netplay_is_active(), 0) << "nothing to be active without a profile";
        char echo[65];
        // Without a profile the content identity is the given digest itself with its letters
        // folded to lower case. The buffer takes 65 bytes: 64 digits and the terminator.
        ASSERT_EQ(psx_mod_netplay_content_identity(std::string(64, 'A').c_str(), echo), 1);
        EXPECT_EQ(std::string(echo), std::string(64, 'a'));

        // Registration keeps the address and copies nothing, as the tests further down show by
        // comparing the pointer and by editing a registered profile. The profile must therefore
        // live as long as the process, which is why it is static.
        static PSXModNetplayProfile title = profile(base);
        title.settings_package = "set";
        title.settings_feature = "net";
        ASSERT_EQ(psx_mod_register_netplay_profile(&title), 1);
        EXPECT_EQ(psx_mod_register_netplay_profile(&title), 1);
        // `other` has the same content as `title` but another address. Registering the same
        // address twice is accepted, while an equal profile elsewhere is refused, so the pointer
        // decides and not the fields.
        static PSXModNetplayProfile other = title;
        EXPECT_EQ(psx_mod_register_netplay_profile(&other), 0);
        EXPECT_EQ(psx_mod_netplay_aspect(), 1u) << "mask 6 starts at mode 1";
        // Mode 0 is not among the modes of mask 6, and the refusal leaves mode 1 chosen.
        EXPECT_EQ(psx_mod_netplay_set_aspect(0), 0);
        EXPECT_EQ(psx_mod_netplay_set_options_identity(std::string(63, 'a').c_str()), 0);
        EXPECT_EQ(psx_mod_netplay_set_options_identity(""), 1);
        EXPECT_EQ(psx_mod_netplay_savestates_supported(), 1) << "not active";
        char identity[80];
        // The buffer is larger than an identity and filled with 'x'. The text ends at byte 64 with
        // its terminator, so byte 65 is the first one that must still hold its 'x'.
        std::memset(identity, 'x', sizeof identity);
        ASSERT_EQ(psx_mod_netplay_content_identity("", identity), 1);
        EXPECT_EQ(std::strlen(identity), 64u);
        EXPECT_EQ(identity[65], 'x') << "nothing written past the 65-byte identity";

        std::string error;
        // The profile names title.sim, but no such plugin has been registered yet. The refusal
        // must also leave the netplay state inactive.
        EXPECT_EQ(mod_runtime_commit_netplay("", &error), 0);
        EXPECT_EQ(error, "Title netplay simulation plugin is not registered");
        EXPECT_EQ(psx_mod_netplay_is_active(), 0);

        // The plugin does nothing when it is activated; the commit needs no more than its presence
        // in the registry.
        ASSERT_TRUE(mod_register_activation_plugin("title.sim", [] {}));
        // Switched on before the commit so that the 0 read after it proves a reset and not a value
        // that was never set.
        psx_mod_netplay_set_loading(1);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(mod_runtime_commit_netplay("", &error), 1) << error;
        EXPECT_NE(::testing::internal::GetCapturedStdout().find("lumivane: title netplay profile " + v63 + " (title.sim)"),
                  std::string::npos);
        EXPECT_EQ(psx_mod_netplay_is_active(), 1);
        EXPECT_EQ(psx_mod_netplay_savestates_supported(), 0);
        EXPECT_EQ(psx_mod_netplay_loading(), 0) << "a new netplay game starts with the loading option off";
        // The plan holds the simulation plugin alone. It is filed under the package `set`, because
        // that is where the profile takes its settings from.
        ASSERT_EQ(mod_runtime_plan().plugins.size(), 1u);
        EXPECT_EQ(mod_runtime_plan().plugins[0].package, "set");
        const std::string first = mod_runtime_plan().fingerprint;
        EXPECT_EQ(first.size(), 64u);

        // The settings fingerprint follows the player's option values.
        ASSERT_TRUE(mod_runtime_manager().set_feature_option("set", "net", "mode", "5", &error)) << error;
        ASSERT_EQ(mod_runtime_commit_netplay("", &error), 1) << error;
        EXPECT_NE(mod_runtime_plan().fingerprint, first);

        static ModNetplayOffer offer{};
        offer.present = 1;
        offer.package_entry_count = 1;
        std::strcpy(offer.package_entries[0].id, "other");
        std::strcpy(offer.package_entries[0].version, "1.0.0");
        std::string fp;
        EXPECT_FALSE(mod_runtime_netplay_settings_fingerprint(&offer, fp, &error));
        EXPECT_EQ(error, "Title netplay profile accepts only its declared settings package");
        std::strcpy(offer.package_entries[0].id, "set");
        // Two features are listed here, so the offer is refused for its feature list, and the
        // colon in the first one is not reported. The same colon is reported once `net` stands
        // alone below.
        std::strcpy(offer.package_entries[0].features, "net=mode:3,net");
        EXPECT_FALSE(mod_runtime_netplay_settings_fingerprint(&offer, fp, &error));
        EXPECT_EQ(error, "Title netplay profile accepts only its declared settings feature");

        // The host's settings: the defaults, then its assignments, hashed as
        // SHA-256 of the settings text (digests made with sha256sum).
        std::strcpy(offer.package_entries[0].version, "1.0.1");
        EXPECT_FALSE(mod_runtime_netplay_settings_fingerprint(&offer, fp, &error));
        EXPECT_EQ(error, "Title netplay profile accepts only its declared settings package") << "another version";
        std::strcpy(offer.package_entries[0].version, "1.0.0");
        std::strcpy(offer.package_entries[0].features, "gfx");
        EXPECT_FALSE(mod_runtime_netplay_settings_fingerprint(&offer, fp, &error));
        EXPECT_EQ(error, "Title netplay profile accepts only its declared settings feature");
        // An option is written as feature=option~value, so the colon makes it malformed; with a
        // tilde the same text is accepted three lines below.
        std::strcpy(offer.package_entries[0].features, "net=mode:3");
        EXPECT_FALSE(mod_runtime_netplay_settings_fingerprint(&offer, fp, &error));
        EXPECT_EQ(error, "set/net: malformed option in netplay mod plan");
        std::strcpy(offer.package_entries[0].features, "net=mode~3");
        ASSERT_TRUE(mod_runtime_netplay_settings_fingerprint(&offer, fp, &error)) << error;
        EXPECT_EQ(fp, "e78cbef8869c6060a8482bc24aca016b8f06df32138e5e2b228f5fcda9dc1b07");
        // The feature without an assignment means its manifest defaults, so `mode` counts as 2
        // here. The player's 5 must not enter the hash, or the two sides would arrive at different
        // fingerprints.
        std::strcpy(offer.package_entries[0].features, "net");
        ASSERT_TRUE(mod_runtime_netplay_settings_fingerprint(&offer, fp, &error)) << error;
        EXPECT_EQ(fp, "a6a78e272bc5784d69885a841d48cf1115d4bf3331c3950ba08a2760ce3de15d") << "the default, not the player's 5";
        // Only an offer present with one package entry is hashed.
        for (const auto& [present, entries] : {std::pair{0u, 1}, std::pair{1u, 0}, std::pair{1u, 2}}) {
            // This copy hides the static offer of the same meaning inside the loop, so the changed
            // counts do not reach the offer that the commits below use.
            ModNetplayOffer other = offer;
            other.present = present, other.package_entry_count = entries;
            std::string none = "left over";
            EXPECT_FALSE(mod_runtime_netplay_settings_fingerprint(&other, none, &error)) << present << " " << entries;
            EXPECT_EQ(error, "Title netplay settings offer is missing");
            EXPECT_EQ(none, "");
        }

        // A commit under that offer plays the host's settings once the host's
        // fingerprint matches its own.
        std::strcpy(offer.plan_fingerprint, fp.c_str());
        mod_runtime_set_netplay_offer_source([] { return static_cast<const ModNetplayOffer*>(&offer); });
        // The player's `mode` is 5, but the plan must show 2, the host's value. The gfx feature's
        // option `scale` is left out of the values, since the profile declares `net` alone.
        ASSERT_EQ(mod_runtime_commit_netplay("", &error), 1) << error;
        EXPECT_EQ(mod_runtime_plan().selections.at("set").version, "1.0.0");
        EXPECT_TRUE(mod_runtime_plan().selections.at("set").features.at("net").enabled);
        EXPECT_TRUE(mod_runtime_plan().selections.at("set").features.at("net").enabled_set);
        EXPECT_EQ(mod_runtime_plan().selections.at("set").features.at("net").values,
                  (std::map<std::string, std::string>{{"mode", "2"}}))
            << "the settings feature's options only";
        offer.present = 0;  // not an offer, whatever it lists
        ASSERT_EQ(mod_runtime_commit_netplay("", &error), 1) << error;
        EXPECT_EQ(mod_runtime_plan().selections.at("set").features.at("net").values.at("mode"), "5");
        offer.present = 1;
        // The fingerprint begins with 'a', so writing 'b' really changes it. The offered settings
        // stay the same, and the commit is refused for the mismatch alone.
        offer.plan_fingerprint[0] = 'b';
        EXPECT_EQ(mod_runtime_commit_netplay("", &error), 0);
        EXPECT_EQ(error, "Title netplay settings fingerprint does not match the host offer");
        // With two entries the reason becomes the package rule and no longer the wrong
        // fingerprint, so the number of packages is judged before the fingerprint.
        offer.package_entry_count = 2;
        EXPECT_EQ(mod_runtime_commit_netplay("", &error), 0);
        EXPECT_EQ(error, "Title netplay profile accepts only its declared settings package");
        // The offer is still marked present and still carries the wrong fingerprint, yet an offer
        // that lists no package is not compared at all.
        offer.package_entry_count = 0;
        ASSERT_EQ(mod_runtime_commit_netplay("", &error), 1) << error;
        EXPECT_EQ(mod_runtime_plan().selections.at("set").features.at("net").values.at("mode"), "5")
            << "an offer without packages leaves the player's own settings";
        mod_runtime_set_netplay_offer_source(nullptr);
    };
    // The child has to end with code 0; the empty pattern puts no condition on what it prints.
    EXPECT_EXIT(
        {
            rules();
            exit_child();
        },
        ::testing::ExitedWithCode(0), "");
}

// A title profile with a loading option. The profile is registered once per
// process, so the game runs in a fresh copy of the test program.
TEST_F(LauncherProvider, TitleLoadingOptionPlan)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Version 1.0.0 is the one whose feature resolves to the loading plugin and nothing else. The
    // older versions of the same package below each break that in their own way, and the game
    // steps through them by changing the version in the host's offer.
    modtest::put_package(tree, "installed", "load", "1.0.0",
                         modtest::manifest(11, "",
                                           "[[feature]]\nid = \"resident\"\nname = \"Resident\"\n"
                                           "[[plugin]]\nfeature = \"resident\"\nid = \"title.load\"\n",
                                           "load", "1.0.0"));
    // An older version whose loading feature brings a second plugin along.
    modtest::put_package(tree, "installed", "load", "0.9.0",
                         modtest::manifest(11, "",
                                           "[[feature]]\nid = \"resident\"\nname = \"Resident\"\n"
                                           "[[plugin]]\nfeature = \"resident\"\nid = \"title.load\"\n"
                                           "[[plugin]]\nfeature = \"resident\"\nid = \"title.extra\"\n",
                                           "load", "0.9.0"));
    // And one whose loading feature brings another plugin in its place.
    modtest::put_package(tree, "installed", "load", "0.8.0",
                         modtest::manifest(11, "",
                                           "[[feature]]\nid = \"resident\"\nname = \"Resident\"\n"
                                           "[[plugin]]\nfeature = \"resident\"\nid = \"title.extra\"\n",
                                           "load", "0.8.0"));
    // And one whose loading feature needs content a preparer makes: a match cannot make it.
    modtest::put_package(tree, "installed", "load", "0.7.0",
                         modtest::manifest(11, "prepare = \"title.prep\"\n",
                                           "[[feature]]\nid = \"resident\"\nname = \"Resident\"\n"
                                           "[[plugin]]\nfeature = \"resident\"\nid = \"title.load\"\n"
                                           "[[resource]]\nfeature = \"resident\"\nid = \"media\"\n"
                                           "label = \"Media\"\nrequired = true\nsize = 5\nsha256 = \"" +
                                               std::string(64, 'a') + "\"\n",
                                           "load", "0.7.0"));
    // One whose loading feature also patches the main executable, and one that
    // needs a package nobody installed.
    modtest::put_package(tree, "installed", "load", "0.6.0",
                         modtest::manifest(11, "",
                                           "[[feature]]\nid = \"resident\"\nname = \"Resident\"\n"
                                           "[[plugin]]\nfeature = \"resident\"\nid = \"title.load\"\n"
                                           "[[patch]]\nfeature = \"resident\"\ntarget = \"main_exe\"\n"
                                           "address = 2147549184\nexpected = \"00000000\"\nreplace = \"01000000\"\n",
                                           "load", "0.6.0"));
    // The second plugin id here sorts after title.load, while the title.extra of 0.9.0 sorts
    // before it, so an unwanted plugin is tried on both sides. The game registers title.extra but
    // not title.zzz.
    modtest::put_package(tree, "installed", "load", "0.4.0",
                         modtest::manifest(11, "",
                                           "[[feature]]\nid = \"resident\"\nname = \"Resident\"\n"
                                           "[[plugin]]\nfeature = \"resident\"\nid = \"title.load\"\n"
                                           "[[plugin]]\nfeature = \"resident\"\nid = \"title.zzz\"\n",
                                           "load", "0.4.0"));
    // The dependency `nothere` is not put into the tree by this test, so the version cannot
    // resolve, although its feature and plugin are the right ones.
    modtest::put_package(tree, "installed", "load", "0.5.0",
                         modtest::manifest(11, "",
                                           "[[dependency]]\nid = \"nothere\"\n"
                                           "[[feature]]\nid = \"resident\"\nname = \"Resident\"\n"
                                           "[[plugin]]\nfeature = \"resident\"\nid = \"title.load\"\n",
                                           "load", "0.5.0"));
    // One whose loading feature also overlays the disc (an overlay needs an exact disc digest), and one whose
    // loading feature takes a resource that resolves.
    modtest::put_package(tree, "installed", "load", "0.3.0",
                         "format_version = 11\nid = \"load\"\nversion = \"0.3.0\"\nname = \"Load\"\n"
                         "[[target]]\ngame_id = \"SLUS_000.00\"\ndisc_sha256 = \"" + std::string(64, 'd') + "\"\n"
                         "[[feature]]\nid = \"resident\"\nname = \"Resident\"\n"
                         "[[plugin]]\nfeature = \"resident\"\nid = \"title.load\"\n"
                         "[[overlay]]\nfeature = \"resident\"\ntarget = \"disc_user\"\noffset = 0\nfile = \"o.bin\"\n"
                         "sha256 = \"" + fingerprint_text("overlay") + "\"\n");
    // The content is the text hashed for the manifest's sha256, so the overlay's file fits its
    // digest.
    tree.write("mods/installed/load/0.3.0/o.bin", "overlay");
    modtest::put_package(tree, "installed", "load", "0.2.0",
                         modtest::manifest(11, "",
                                           "[[feature]]\nid = \"resident\"\nname = \"Resident\"\n"
                                           "[[plugin]]\nfeature = \"resident\"\nid = \"title.load\"\n"
                                           "[[resource]]\nfeature = \"resident\"\nid = \"media\"\n"
                                           "label = \"Media\"\ndefault = \"media.bin\"\n",
                                           "load", "0.2.0"));
    // This is the file that the resource's default names. With it in place the resource resolves
    // without a choice by the player, and the version is still refused for bringing a resource
    // along.
    tree.write("mods/installed/load/0.2.0/media.bin", "media");
    modtest::put_package(tree, "installed", "pkg", "1.0.0", two_features("pkg", "1.0.0"));
    init();
    // Plays a chain of matches in one process and returns an empty string, or a text that names
    // the step that went wrong. Order matters throughout: the steps share the runtime, the static
    // offer and the disc services.
    auto game = [&]() -> std::string {
        std::string error, out;
        static PSXModNetplayProfile title{};
        title.simulation_plugin = "title.sim";
        title.version = "2.0";
        title.loading_package = "load", title.loading_feature = "resident", title.loading_plugin = "title.load";
        if (psx_mod_register_netplay_profile(&title) != 1) return "profile refused";
        if (!mod_register_activation_plugin("title.sim", [] {})) return "sim plugin";
        // Both the loading feature and an unrelated feature of `pkg` are on for the player. The
        // second one is there to show that it is left out during the match and comes back
        // afterwards.
        if (!mod_runtime_manager().set_feature_enabled("load", "resident", true, &error) ||
            !mod_runtime_manager().set_feature_enabled("pkg", "b", true, &error))
            return error;
        // title.load is not registered yet, so the loading feature resolves to no usable plugin
        // and the commit refuses, although the simulation plugin is in place.
        if (mod_runtime_commit_netplay("", &error) != 0 ||
            error != "Title loading option must resolve to its native plugin")
            return "unregistered loading plugin: " + error;
        // title.extra is registered as well, so that versions 0.9.0 and 0.8.0 are refused below
        // for having it in the plan and not because the program lacks it.
        if (!mod_register_activation_plugin("title.load", [] {}) || !mod_register_activation_plugin("title.extra", [] {}))
            return "load plugins";
        // A service that fails with a reason. The commit has to pass on that reason unchanged and
        // must not replace it with the general text about the loading option.
        ModHostDiscServices unreadable;
        unreadable.content_sha256 = [](const std::string&, std::string&, std::string* why) {
            *why = "disc unreadable";
            return false;
        };
        mod_runtime_set_host_disc_services(unreadable);
        if (mod_runtime_commit_netplay("game.cue", &error) != 0 || error != "disc unreadable")
            return "unreadable disc: " + error;
        // The next commit uses an empty disc path, so the fixture's services without digests are
        // put back first.
        modtest::no_disc_digests();
        ::testing::internal::CaptureStdout();
        const int committed = mod_runtime_commit_netplay("", &error);
        out = ::testing::internal::GetCapturedStdout();
        if (committed != 1) return "commit: " + error;
        if (out.find("lumivane: title netplay loading = resident assets\n") == std::string::npos) return out;
        if (!psx_mod_netplay_loading()) return "loading not on";
        std::vector<std::string> ids;
        for (const auto& plugin : mod_runtime_plan().plugins) ids.push_back(plugin.id);
        // The exact list shows three things: title.load comes before title.sim, both are there,
        // and nothing from `pkg` is in the plan.
        if (ids != std::vector<std::string>{"title.load", "title.sim"}) return "plan keeps other mods";
        if (mod_runtime_manager().feature_enabled("pkg", "b")) return "other package stays on in the match";
        // This fingerprint of the loading plan is kept to serve as the host's offer further down.
        const std::string verified = mod_runtime_session_plan_fp();
        if (verified.size() != 64) return "no verified plan: " + verified;
        // The session id with the loading option on. It is compared later with the id of a match
        // without the option; both start from the input 0, so a difference comes from the option.
        const uint32_t on_id = psx_mod_netplay_session_id(0);

        // The host's offer: its loading plan, another one, a foreign package, or none at all.
        static ModNetplayOffer offer{};
        offer.present = 1;
        offer.package_entry_count = 1;
        std::strcpy(offer.package_entries[0].id, "load");
        std::strcpy(offer.package_entries[0].version, "1.0.0");
        std::strcpy(offer.package_entries[0].features, "resident");
        std::strcpy(offer.plan_fingerprint, verified.c_str());
        mod_runtime_set_netplay_offer_source([] { return static_cast<const ModNetplayOffer*>(&offer); });
        // The match is ended first so that the next line edits the player's own selection. With
        // the loading feature off there, the commit can only get it from the host's offer.
        mod_runtime_end_netplay();
        if (!mod_runtime_manager().set_feature_enabled("load", "resident", false, &error)) return error;
        if (mod_runtime_commit_netplay("", &error) != 1) return "host's own plan: " + error;
        if (!psx_mod_netplay_loading()) return "the host's loading option is not taken up";
        // The disc digest the overlay version targets; the others target the game alone.
        ModHostDiscServices overlay_disc;
        // The digest of 64 'd' characters is the one that version 0.3.0 names as its target, so
        // that version is not ruled out for targeting another disc.
        overlay_disc.content_sha256 = [](const std::string&, std::string& digest, std::string*) {
            digest = std::string(64, 'd');
            return true;
        };
        mod_runtime_set_host_disc_services(overlay_disc);
        // The offer still carries the fingerprint of version 1.0.0, which fits none of these
        // versions. The expected reason is nevertheless the plugin rule, so that rule is checked
        // before the plan is compared with the host's.
        for (const char* version : {"0.9.0", "0.8.0", "0.7.0", "0.6.0", "0.5.0", "0.4.0", "0.3.0", "0.2.0"}) {
            std::strcpy(offer.package_entries[0].version, version);
            if (mod_runtime_commit_netplay("game.cue", &error) != 0 ||
                error != "Title loading option must resolve to its native plugin")
                return std::string(version) + " plugins: " + error;
        }
        modtest::no_disc_digests();
        std::strcpy(offer.package_entries[0].version, "1.0.0");
        // Swaps the first digit for a different one whatever it was: '0' becomes '1', and another
        // digit becomes '0'. Version 1.0.0 is valid again, so the comparison with the host's plan
        // is the step that refuses.
        offer.plan_fingerprint[0] = offer.plan_fingerprint[0] == '0' ? '1' : '0';
        if (mod_runtime_commit_netplay("", &error) != 0 ||
            error != "Title loading option differs from the host's verified plan")
            return "other plan: " + error;
        // The second entry repeats the permitted package and feature, so the refusal comes from
        // the number of entries and not from a foreign name.
        offer.package_entry_count = 2;
        std::strcpy(offer.package_entries[1].id, "load");
        std::strcpy(offer.package_entries[1].version, "1.0.0");
        std::strcpy(offer.package_entries[1].features, "resident");
        if (mod_runtime_commit_netplay("", &error) != 0 || error != "Unsupported mod in the title netplay loading plan")
            return "two packages: " + error;
        offer.package_entry_count = 1;
        // The declared feature with another one beside it is refused as well; the list must name
        // the loading feature and nothing more.
        std::strcpy(offer.package_entries[0].features, "resident,other");
        if (mod_runtime_commit_netplay("", &error) != 0 || error != "Unsupported mod in the title netplay loading plan")
            return "other features: " + error;
        std::strcpy(offer.package_entries[0].features, "resident");
        // The feature list is right again and the package is not, which tests the package name on
        // its own.
        std::strcpy(offer.package_entries[0].id, "pkg");
        if (mod_runtime_commit_netplay("", &error) != 0 || error != "Unsupported mod in the title netplay loading plan")
            return "foreign package: " + error;
        offer.present = 0;  // not an offer, whatever it lists
        // An offer that is not marked present is ignored, foreign package name included, and the
        // commit goes on with the player's own selection.
        if (mod_runtime_commit_netplay("", &error) != 1) return "an absent offer: " + error;
        offer.present = 1;
        // A present offer without packages is the host's statement that it plays without the
        // loading option. The match must follow it, print the other line and switch the option
        // off.
        offer.package_entry_count = 0;
        ::testing::internal::CaptureStdout();
        const int vanilla = mod_runtime_commit_netplay("", &error);
        out = ::testing::internal::GetCapturedStdout();
        if (vanilla != 1) return "host without loading option: " + error;
        if (out.find("lumivane: title netplay loading = original disc loader\n") == std::string::npos) return out;
        if (psx_mod_netplay_loading()) return "loading stays on";
        // If the id were the same with and without the option, two sides that load differently
        // would get the same session id.
        if (psx_mod_netplay_session_id(0) == on_id) return "session id ignores the loading option";
        // `pkg` was switched off for the matches; its feature `b` was the player's choice before
        // the first of them and has to be on again now.
        mod_runtime_end_netplay();
        if (!mod_runtime_manager().feature_enabled("pkg", "b")) return "ending does not restore the player's mods";
        // The loading plan measures the disc it runs; a disc that cannot be read refuses it.
        LumivaneV4::ModHostDiscServices host;
        // Reports a digest of 64 'c' characters for each path but one. A caller may pass no place
        // for the reason, which is why `failure` is tested before it is written.
        host.content_sha256 = [](const std::string& path, std::string& digest, std::string* failure) {
            if (path == "unreadable.cue") {
                if (failure) *failure = "cannot read the disc";
                return false;
            }
            digest = std::string(64, 'c');
            return true;
        };
        LumivaneV4::mod_runtime_set_host_disc_services(host);
        mod_runtime_set_netplay_offer_source(nullptr);
        if (mod_runtime_commit_netplay("unreadable.cue", &error) != 0 || error != "cannot read the disc")
            return "an unreadable disc: " + error;
        if (mod_runtime_commit_netplay("game.cue", &error) != 1) return "a measured disc: " + error;
        // The commit stores the digest it measured in the runtime's state, where later resolutions
        // find it.
        if (mod_runtime_state().disc_sha256 != std::string(64, 'c')) return "disc digest " + mod_runtime_state().disc_sha256;
        // A selected version that is gone fails the resolution even with the loading option off.
        mod_runtime_end_netplay();
        // Written straight into the selection, because selecting a version that is not installed
        // is refused by the manager. It stands for a package folder that vanished after it was
        // chosen.
        mod_runtime_manager().selections["load"].version = "3.0.0";
        if (mod_runtime_commit_netplay("game.cue", &error) != 0 ||
            error != "Title loading option must resolve to its native plugin")
            return "a failed resolution: " + error;
        // The existing version is put back so that the steps on the disc digest do not fail for
        // the missing one.
        mod_runtime_manager().selections["load"].version = "1.0.0";
        // A loading commit refused after it measured its disc leaves that disc's path beside its digest: the next
        // offline start on the earlier disc measures it again.
        mod_runtime_end_netplay();
        ModHostDiscServices per_disc;
        per_disc.content_sha256 = [](const std::string& path, std::string& digest, std::string*) {
            // The digest repeats the first letter of the path 64 times, so it tells which disc was
            // measured last: "a.cue" gives 64 'a' and "b.cue" gives 64 'b'. An empty path gives
            // zeros.
            digest = std::string(64, path.empty() ? '0' : path[0]);
            return true;
        };
        // Answers that the digest is needed, so the offline start measures the disc even when no
        // enabled mod asks for it.
        per_disc.requires_disc_digest = [] { return true; };
        mod_runtime_set_host_disc_services(per_disc);
        mod_runtime_prepare_for_launcher("a.cue", &error, ModPrepareProgress());
        if (mod_runtime_state().disc_sha256 != std::string(64, 'a')) return "first disc " + mod_runtime_state().disc_sha256;
        offer.package_entry_count = 1;
        std::strcpy(offer.package_entries[0].id, "load");  // the host's plan, measured on another disc
        mod_runtime_set_netplay_offer_source([] { return static_cast<const ModNetplayOffer*>(&offer); });
        // Measures b.cue and is then refused. What is left behind is the point of the test: the
        // state may not pass the digest of b.cue off as that of a.cue at the start below.
        if (mod_runtime_commit_netplay("b.cue", &error) != 0 ||
            error != "Title loading option differs from the host's verified plan")
            return "another disc's plan: " + error;
        mod_runtime_set_netplay_offer_source(nullptr);
        mod_runtime_end_netplay();
        // The same path as in the first offline start. If the runtime judged by the path of that
        // earlier start and skipped measuring, the digest would still be 64 'b'.
        mod_runtime_prepare_for_launcher("a.cue", &error, ModPrepareProgress());
        if (mod_runtime_state().disc_sha256 != std::string(64, 'a'))
            return "the earlier disc kept the refused disc's digest " + mod_runtime_state().disc_sha256;
        return "";
    };
    // The child prints the failed step to stderr and ends with a nonzero code. The pattern ^$ asks
    // for empty output, so a failure report shows the text of the step.
    EXPECT_EXIT(
        {
            const std::string failure = game();
            std::fprintf(stderr, "%s", failure.c_str());
            exit_child(!failure.empty());
        },
        ::testing::ExitedWithCode(0), "^$");
}

// A title profile of its simulation plugin alone takes no package plan from a
// host; a settings profile needs the catalog before it can hash an offer. One
// profile per process: each game runs in a fresh copy of the test program.
TEST_F(LauncherProvider, TitleSimulationOnlyPlanAndAnUninitialisedCatalog)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Shared by the games below, which may edit it freely: each of them runs in a child of its
    // own, so a change made in one does not reach the next.
    static ModNetplayOffer offer{};
    offer.present = 1;
    offer.package_entry_count = 1;
    std::strcpy(offer.package_entries[0].id, "set");
    std::strcpy(offer.package_entries[0].version, "1.0.0");
    std::strcpy(offer.package_entries[0].features, "net");
    // A profile that names neither settings nor a loading option. It checks the plan such a
    // profile makes from its plugin alone and then how the commit takes offers that list packages,
    // are absent, or list nothing.
    auto simulation_only = [&]() -> std::string {
        init();
        static PSXModNetplayProfile title{};
        title.simulation_plugin = "title.sim";
        title.version = "1.5";
        if (psx_mod_register_netplay_profile(&title) != 1) return "profile refused";
        if (!mod_register_activation_plugin("title.sim", [] {})) return "sim plugin";
        std::string error;
        if (mod_runtime_commit_netplay("/discs/game.cue", &error) != 1) return "commit: " + error;
        const ModResolution& plan = mod_runtime_plan();
        // The plugin comes from the program and not from a package, so its package and feature are
        // empty. In the settings game below the same plugin carries the settings package and
        // feature.
        if (plan.plugins.size() != 1 || plan.plugins[0].id != "title.sim" || !plan.plugins[0].package.empty() ||
            !plan.plugins[0].feature.empty())
            return "plan plugins";
        if (!plan.ok) return "plan not ok";
        if (mod_runtime_state().disc_path != "/discs/game.cue") return "disc path";
        // With no settings and no loading plan to hash, the plan's fingerprint is the version text
        // of the profile itself and not a 64-digit digest.
        if (plan.fingerprint != "1.5") return "fingerprint " + plan.fingerprint;
        if (!plan.selections.empty()) return "selections";
        if (!psx_mod_netplay_is_active()) return "not active";
        mod_runtime_set_netplay_offer_source([] { return static_cast<const ModNetplayOffer*>(&offer); });
        std::strcpy(offer.plan_fingerprint, std::string(64, 'f').c_str());  // no settings to hold it against
        // The offer is refused for listing a package at all, before a fingerprint could matter.
        if (mod_runtime_commit_netplay("", &error) != 0 || error != "Title netplay profile does not accept package mod plans")
            return "offer accepted: " + error;
        offer.present = 0;
        if (mod_runtime_commit_netplay("", &error) != 1) return "an absent offer: " + error;
        offer.present = 1;
        std::string fp;
        if (mod_runtime_netplay_settings_fingerprint(&offer, fp, &error) || error != "Title netplay settings offer is missing")
            return "a profile without settings hashed an offer: " + error;
        offer.package_entry_count = 0;
        if (mod_runtime_commit_netplay("", &error) != 1) return "offer without packages: " + error;
        return "";
    };
    // The one game here that does not call init(), so it has a profile but no catalog of packages.
    // It checks which reason is given first when several things are missing.
    auto uninitialised = [&]() -> std::string {
        static PSXModNetplayProfile title{};
        title.simulation_plugin = "title.sim";
        title.version = "1.5";
        title.settings_package = "set", title.settings_feature = "net";
        if (psx_mod_register_netplay_profile(&title) != 1) return "profile refused";
        std::string fp, error;
        if (mod_runtime_netplay_settings_fingerprint(&offer, fp, &error) ||
            error != "Title netplay settings catalog is not initialized")
            return "offer hashed: " + error;
        // A missing offer is reported as missing even though the catalog is missing too, so the
        // offer is looked at first.
        if (mod_runtime_netplay_settings_fingerprint(nullptr, fp, &error) || error != "Title netplay settings offer is missing")
            return "no offer: " + error;
        if (!mod_register_activation_plugin("title.sim", [] {})) return "sim plugin";
        if (mod_runtime_commit_netplay("", &error) != 0 || error != "Title netplay simulation plugin is not registered")
            return "committed without a catalog: " + error;
        return "";
    };
    // A settings profile without a renderer, at the native aspect: the
    // simulation plugin alone, with the settings feature's selection.
    // A package session earlier in the run left the host's plan fingerprint: the title's
    // match is checked against its own settings, not against that plan.
    auto settings_only = [&]() -> std::string {
        init();
        // A made-up fingerprint that no plan of this test produces. If the title's match were
        // still measured against it, the verification at the end would fail.
        mod_runtime_set_session_plan_fp(std::string(64, 'e'));
        static PSXModNetplayProfile title{};
        title.simulation_plugin = "title.sim";
        title.version = "1.5";
        title.settings_package = "set", title.settings_feature = "net";
        if (psx_mod_register_netplay_profile(&title) != 1) return "profile refused";
        if (!mod_register_activation_plugin("title.sim", [] {})) return "sim plugin";
        std::string error;
        if (mod_runtime_commit_netplay("", &error) != 1) return "commit: " + error;
        const ModResolution& plan = mod_runtime_plan();
        if (plan.plugins.size() != 1 || plan.plugins[0].id != "title.sim" || plan.plugins[0].package != "set" ||
            plan.plugins[0].feature != "net")
            return "plan plugins";
        if (!plan.selections.count("set")) return "no settings selection";
        if (!mod_runtime_verify_session_plan_fp(&error)) return "the earlier session's plan is checked: " + error;
        return "";
    };
    // The settings feature is on in the match whatever the player chose, so its
    // constraints hold over the values it plays with: values kept while it was
    // off that break them refuse the commit.
    auto constrained_settings = [&]() -> std::string {
        init();
        static PSXModNetplayProfile title{};
        title.simulation_plugin = "title.sim";
        title.version = "1.5";
        title.settings_package = "ord", title.settings_feature = "net";
        if (psx_mod_register_netplay_profile(&title) != 1) return "profile refused";
        if (!mod_register_activation_plugin("title.sim", [] {})) return "sim plugin";
        std::string error;
        // Setting 5 for the low value and 1 for the high one succeeds, because the constraint is
        // not enforced while the feature is off. It is the commit, which plays the feature, that
        // must notice 5 > 1.
        if (!mod_runtime_manager().set_feature_option("ord", "net", "lo", "5", &error) ||
            !mod_runtime_manager().set_feature_option("ord", "net", "hi", "1", &error))
            return "values of a feature that is off: " + error;
        // The reason names the options by their labels Low and High, and the place by package and
        // feature id.
        if (mod_runtime_commit_netplay("", &error) != 0 || error != "ord/net: Low must be less than or equal to High")
            return "broken order committed: " + error;
        // With 6 the order holds, 5 <= 6, and the commit must then play the player's two values as
        // they are, not the defaults 1 and 2.
        if (!mod_runtime_manager().set_feature_option("ord", "net", "hi", "6", &error)) return error;
        if (mod_runtime_commit_netplay("", &error) != 1) return "commit: " + error;
        const auto& values = mod_runtime_plan().selections.at("ord").features.at("net").values;
        if (values != std::map<std::string, std::string>{{"hi", "6"}, {"lo", "5"}}) return "values not the player's";
        return "";
    };
    // A legacy package named as the loading package keeps its one feature
    // when the loading feature is another name: its derived disc refuses the
    // plan, though no plugin comes with it.
    auto legacy_loading_package = [&]() -> std::string {
        init();
        static PSXModNetplayProfile title{};
        title.simulation_plugin = "title.sim";
        title.version = "1.5";
        title.loading_package = "disc", title.loading_feature = "resident", title.loading_plugin = "title.load";
        if (psx_mod_register_netplay_profile(&title) != 1) return "profile refused";
        if (!mod_register_activation_plugin("title.sim", [] {}) || !mod_register_activation_plugin("title.load", [] {}))
            return "plugins";
        std::string error;
        // While the package is off, nothing of it enters the plan and the match runs with the
        // simulation plugin alone.
        if (mod_runtime_commit_netplay("", &error) != 1) return "commit with the package off: " + error;
        // The package as a whole is switched on. That works here because its manifest lists no
        // features; for a package with features the manager refuses the same call.
        if (!mod_runtime_manager().set_enabled("disc", true, &error)) return error;
        if (mod_runtime_commit_netplay("", &error) != 0 ||
            error != "Title loading option must resolve to its native plugin")
            return "derived disc committed: " + error;
        return "";
    };
    modtest::put_package(tree, "installed", "set", "1.0.0",
                         modtest::manifest(11, "", "[[feature]]\nid = \"net\"\nname = \"Net\"\n", "set", "1.0.0"));
    modtest::put_package(tree, "installed", "ord", "1.0.0",
                         modtest::manifest(11, "",
                                           "[[feature]]\nid = \"net\"\nname = \"Net\"\n"
                                           "[[option]]\nfeature = \"net\"\nid = \"lo\"\nlabel = \"Low\"\n"
                                           "type = \"integer\"\ndefault = 1\nmin = 0\nmax = 9\n"
                                           "[[option]]\nfeature = \"net\"\nid = \"hi\"\nlabel = \"High\"\n"
                                           "type = \"integer\"\ndefault = 2\nmin = 0\nmax = 9\n"
                                           "[[constraint]]\nfeature = \"net\"\nkind = \"ordered_integer\"\n"
                                           "direction = \"nondecreasing\"\noptions = [\"lo\", \"hi\"]\n",
                                           "ord", "1.0.0"));
    // One made-up digest serves for both the patch and the output; the test needs a manifest that
    // loads, not a disc that can be built.
    const std::string h(64, 'b');
    modtest::put_package(tree, "installed", "disc", "1.0.0",
                         modtest::manifest(1, "",
                                           "[[derived_disc]]\npatch = \"p.vcdiff\"\npatch_sha256 = \"" + h +
                                               "\"\noutput_size = 10\noutput_sha256 = \"" + h + "\"\n",
                                           "disc", "1.0.0"));
    tree.write("mods/installed/disc/1.0.0/p.vcdiff", "x");
    // Builds a game for a settings feature that cannot be found. The returned lambda copies the
    // two pointers, because the parameters they come from are gone by the time it runs; the rest
    // it uses by reference.
    const auto not_installed = [&](const char* package, const char* feature) {
        return [&, package, feature]() -> std::string {
            init();
            static PSXModNetplayProfile title{};
            title.simulation_plugin = "title.sim";
            title.version = "1.5";
            title.settings_package = package, title.settings_feature = feature;
            if (psx_mod_register_netplay_profile(&title) != 1) return "profile refused";
            if (!mod_register_activation_plugin("title.sim", [] {})) return "sim plugin";
            std::string error;
            if (mod_runtime_commit_netplay("", &error) != 0 || error != "Title netplay settings feature is not installed")
                return std::string(package) + "/" + feature + " committed: " + error;
            return "";
        };
    };
    // The lambdas have different types, so they are wrapped in std::function to stand in one list.
    // "gone" tests a package that is missing, and "set" with "nope" an installed package without
    // that feature.
    for (const auto& game : {std::function<std::string()>(simulation_only), std::function<std::string()>(uninitialised),
                             std::function<std::string()>(not_installed("gone", "net")),
                             std::function<std::string()>(not_installed("set", "nope")),
                             std::function<std::string()>(settings_only),
                             std::function<std::string()>(constrained_settings),
                             std::function<std::string()>(legacy_loading_package)})
        EXPECT_EXIT(
            {
                const std::string failure = game();
                std::fprintf(stderr, "%s", failure.c_str());
                exit_child(!failure.empty());
            },
            ::testing::ExitedWithCode(0), "^$");
}

// The title's renderer plugin joins the netplay plan when the settings
// feature picks the renderer option's value or a widescreen aspect mode is
// chosen, and only then must it be registered. One profile per process: the
// game runs in a fresh copy of the test program.
TEST_F(LauncherProvider, TitleRendererPluginFollowsTheOptionAndTheAspectMode)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    modtest::put_package(tree, "installed", "set", "1.0.0",
                         modtest::manifest(11, "",
                                           "[[feature]]\nid = \"net\"\nname = \"Net\"\n"
                                           "[[option]]\nfeature = \"net\"\nid = \"mode\"\nlabel = \"Mode\"\n"
                                           "type = \"integer\"\ndefault = 2\nmin = 0\nmax = 9\n",
                                           "set", "1.0.0"));
    init();
    auto game = [&]() -> std::string {
        static PSXModNetplayProfile title{};
        title.simulation_plugin = "title.sim";
        title.version = "3.0";
        title.aspect_mask = 3;  // modes 0 and 1
        title.renderer_plugin = "title.gfx";
        title.settings_package = "set", title.settings_feature = "net";
        // The value is compared as text with the player's `mode`. The manifest default is 2, so
        // the renderer is asked for only once 7 is set.
        title.renderer_option = "mode", title.renderer_option_value = "7";
        if (psx_mod_register_netplay_profile(&title) != 1) return "profile refused";
        if (!mod_register_activation_plugin("title.sim", [] {})) return "sim plugin";
        // `renderer` says whether the pair in this row must bring the renderer plugin into the
        // plan.
        struct Case {
            uint32_t aspect;
            const char* mode;
            bool renderer;
        };
        std::string error;
        // The order false, true is needed: a registered plugin stays registered, so the round
        // without it has to come first.
        for (bool registered : {false, true}) {
            if (registered && !mod_register_activation_plugin("title.gfx", [] {})) return "gfx plugin";
            for (const Case& c : {Case{0, "2", false}, Case{0, "7", true}, Case{1, "2", true}, Case{1, "7", true}}) {
                const std::string what = std::string(registered ? "registered" : "unregistered") + ", aspect " +
                                         std::to_string(c.aspect) + ", mode " + c.mode + ": ";
                if (psx_mod_netplay_set_aspect(c.aspect) != 1) return what + "aspect refused";
                if (!mod_runtime_manager().set_feature_option("set", "net", "mode", c.mode, &error))
                    return what + error;
                const int committed = mod_runtime_commit_netplay("", &error);
                if (c.renderer && !registered) {
                    // A missing renderer plugin refuses the commit, but only in the three rows
                    // that need it; the first row must succeed in both rounds.
                    if (committed != 0 || error != "Title netplay renderer plugin is not registered")
                        return what + "not refused: " + error;
                    // The first row of the round has just committed a plan with title.sim. After
                    // the refusal that plan must be gone and the match inactive, so a failed
                    // commit does not leave the former one running.
                    if (psx_mod_netplay_is_active() || !mod_runtime_plan().plugins.empty())
                        return what + "a refused commit leaves mods behind";
                    continue;
                }
                if (committed != 1) return what + error;
                std::vector<std::string> ids;
                // Joins the plugin id and its package, so one comparison covers both. The
                // simulation plugin belongs to the settings package and the renderer plugin to
                // none, which gives "title.sim|set" and "title.gfx|".
                for (const auto& plugin : mod_runtime_plan().plugins) ids.push_back(plugin.id + "|" + plugin.package);
                const std::vector<std::string> want =
                    c.renderer ? std::vector<std::string>{"title.sim|set", "title.gfx|"}
                               : std::vector<std::string>{"title.sim|set"};
                if (ids != want) return what + "plan has " + std::to_string(ids.size()) + " plugins";
            }
        }
        return "";
    };
    EXPECT_EXIT(
        {
            const std::string failure = game();
            std::fprintf(stderr, "%s", failure.c_str());
            exit_child(!failure.empty());
        },
        ::testing::ExitedWithCode(0), "^$");
}

// The provider the launcher gets: the built-in enhancement packages the build
// ships, wrapped so that the player settings follow as three more features.
TEST_F(LauncherProvider, ThePlayerSettingsFollowTheShippedEnhancementFeatures)
{
    namespace fs = std::filesystem;
    // The parent folder has to exist first, since the copy creates the folder `bundled` but not
    // the one above it.
    fs::create_directories(tree.path("mods"));
    fs::copy(BUNDLED_DIR, tree.path("mods/bundled"), fs::copy_options::recursive);
    // This package is taken out before the start, so its features are not part of the six counted
    // below.
    fs::remove_all(tree.path("mods/bundled/demo-background"));
    init();
    // The settings file lies in the temporary tree, and fast_boot is given as "false" so that the
    // value read back through the wrapper can be recognised.
    LumivaneV4::player_settings_configure(tree.path("settings.toml"), {{"video.fast_boot", "false"}});
    const TolvikLauncherCModProvider* w = LumivaneV4::player_settings_wrap_provider(p);
    ASSERT_NE(w, p);
    // The wrapper has its own user pointer. Functions of `w` take `u` and functions of `p` take
    // `p->user`; the two must not be mixed.
    void* u = w->user;

    // The mods' features first, the three panels after them, nothing further.
    const int n = p->feature_count(p->user);
    EXPECT_EQ(n, 6) << "internal resolution, image filtering, PGXP, CRT filter, enhanced audio, rewind";
    ASSERT_EQ(w->feature_count(u), n + 3);
    TolvikLauncherCModFeature f{};
    int resolution = -1;
    // Walks through the features that the wrapper passes on, checks that none of them claims the
    // settings package, and notes where internal-resolution stands, so the test does not depend on
    // its position.
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(w->feature_get(u, i, &f), 1);
        EXPECT_STRNE(f.package_id, LumivaneV4::kPlayerSettingsPackage);
        if (std::strcmp(f.id, "internal-resolution") == 0) resolution = i;
    }
    ASSERT_GE(resolution, 0);
    // The id and the group title of the three settings panels, in the order in which they must
    // follow the mods' features.
    const char* panels[3][2] = {{"general", "General"}, {"display", "Display"}, {"advanced", "Advanced"}};
    int counts[3] = {};
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(w->feature_get(u, n + k, &f), 1);
        EXPECT_STREQ(f.id, panels[k][0]);
        EXPECT_STREQ(f.package_id, "psx.runtime.settings");
        EXPECT_STREQ(f.group, panels[k][1]);
        EXPECT_EQ(f.enabled, 1);
        EXPECT_STREQ(f.note,
                     "Saved immediately. Applies on the next game launch; command-line and environment overrides still win.");
        // Kept for the bounds check below, where the last valid option of the display panel is
        // found from its count and not from a fixed number.
        counts[k] = f.option_count;
    }
    EXPECT_EQ(w->feature_get(u, n + 3, &f), 0);
    EXPECT_EQ(counts[0], 11);
    EXPECT_EQ(counts[2], 1);

    const char* pkg = "psx.runtime.settings";
    TolvikLauncherCModOption o{};
    ASSERT_EQ(w->feature_option_get(u, pkg, "display", 0, &o), 1);
    EXPECT_STREQ(o.id, "video.fov_scale");
    EXPECT_EQ(o.kind, 3);
    ASSERT_EQ(w->feature_option_get(u, pkg, "display", 1, &o), 1);
    EXPECT_STREQ(o.id, "video.antialiasing_mode");
    EXPECT_EQ(o.kind, 1);
    EXPECT_EQ(o.choice_count, 3);
    // The last index of the panel works and the next one does not, so the count in the feature
    // record agrees with the list behind it.
    EXPECT_EQ(w->feature_option_get(u, pkg, "display", counts[1] - 1, &o), 1);
    EXPECT_EQ(w->feature_option_get(u, pkg, "display", counts[1], &o), 0);
    EXPECT_EQ(w->feature_option_get(u, pkg, "elsewhere", 0, &o), 0);
    ASSERT_EQ(w->feature_option_get(u, pkg, "general", 0, &o), 1);
    EXPECT_STREQ(o.id, "video.fast_boot");
    EXPECT_STREQ(o.value, "false");
    EXPECT_STREQ(o.description, "Saved to [video] fast_boot. Applies next launch. Explicit command-line/environment "
                                "overrides win. Skips the boot animation only; kernel initialization and executable "
                                "loading still run.");
    ASSERT_EQ(w->feature_option_get(u, pkg, "general", 6, &o), 1);
    EXPECT_STREQ(o.id, "runtime.bios_hle_keep_intro");
    ASSERT_EQ(w->feature_option_get(u, pkg, "general", 7, &o), 1);
    EXPECT_STREQ(o.id, "audio.buffer_ms");
    // An integer setting with its own range: 30 to 500 in steps of 1.
    EXPECT_EQ(o.kind, 2);
    EXPECT_EQ(o.min, 30);
    EXPECT_EQ(o.max, 500);
    EXPECT_EQ(o.step, 1);

    TolvikLauncherCModChoice c{};
    // The choices of this option are 0 to 2. Here the label is the value itself, and index 3 as
    // well as index -1 are refused.
    ASSERT_EQ(w->feature_choice_get(u, pkg, "display", "video.dithering", 2, &c), 1);
    EXPECT_STREQ(c.value, "fine");
    EXPECT_STREQ(c.label, "fine");
    EXPECT_EQ(w->feature_choice_get(u, pkg, "display", "video.dithering", 3, &c), 0);
    EXPECT_EQ(w->feature_choice_get(u, pkg, "display", "video.dithering", -1, &c), 0);
    // An option that the display panel does not have gives no choice, even for index 0.
    EXPECT_EQ(w->feature_choice_get(u, pkg, "display", "video.bloom", 0, &c), 0);

    // A refused player setting says why through the wrapped provider's error.
    EXPECT_EQ(w->feature_set_option(u, pkg, "display", "video.dithering", "ON"), 0);
    EXPECT_STREQ(w->error(u), "That setting value is not valid.");

    // The enhancement features pass through to the mod runtime: the choice
    // the settings page offers is the one the next start reads.
    ASSERT_EQ(w->feature_get(u, resolution, &f), 1);
    ASSERT_EQ(w->feature_option_get(u, f.package_id, f.id, 0, &o), 1);
    EXPECT_STREQ(o.id, "resolution");
    // Looks through the choices for "3x". The && reads c.value only after the getter has filled
    // it, and |= keeps a hit found earlier in the loop.
    bool has_3x = false;
    for (int i = 0; i < o.choice_count; ++i)
        has_3x |= w->feature_choice_get(u, f.package_id, f.id, "resolution", i, &c) && std::strcmp(c.value, "3x") == 0;
    EXPECT_TRUE(has_3x);
    ASSERT_EQ(w->feature_set_option(u, f.package_id, f.id, "resolution", "3x"), 1) << w->error(u);
    // The edit made through the wrapper ends up in the mod state file and not in settings.toml,
    // which shows that it was passed on.
    EXPECT_NE(read_file(tree.path("mods/state.toml")).find("\"resolution\" = \"3x\""), std::string::npos);
}

// A texture pack folder the player picks is checked by the texture
// subsystem's own validator: an empty folder and a broken image are refused
// with its words and nothing is stored; a real pack one level down is
// accepted and its own folder stored.
TEST_F(LauncherProvider, TexturePackFoldersAreCheckedByTheTextureValidator)
{
    // Three folders in `f`: `pack` is a texture pack because it names a texture_game_id, `notes`
    // is plain, and `secret` is hidden. The folder `pack` of feature `g` has the same id but no
    // texture_game_id, so a check that goes by id alone would treat it wrongly.
    modtest::put_package(tree, "installed", "tex", "1.0.0",
                         modtest::feature_package("tex", "1.0.0",
                                                  "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"Pack\"\n"
                                                  "format = \"folder\"\ntexture_game_id = \"SLUS-00000\"\n"
                                                  // A plain folder beside it, and one the launcher does not list.
                                                  "[[resource]]\nfeature = \"f\"\nid = \"notes\"\nlabel = \"Notes\"\n"
                                                  "format = \"folder\"\n"
                                                  "[[resource]]\nfeature = \"f\"\nid = \"secret\"\nlabel = \"S\"\n"
                                                  "format = \"folder\"\nhidden = true\n"
                                                  // The switch for the replacements, and a plain folder of
                                                  // the same id in another feature.
                                                  "[[option]]\nfeature = \"f\"\nid = \"replacements\"\n"
                                                  "label = \"R\"\ntype = \"boolean\"\ndefault = true\n"
                                                  "[[feature]]\nid = \"g\"\nname = \"G\"\n"
                                                  "[[resource]]\nfeature = \"g\"\nid = \"pack\"\nlabel = \"P\"\n"
                                                  "format = \"folder\"\n",
                                                  "default_enabled = true\n"));
    init();
    // `pack` and `notes` are counted; the hidden folder is not.
    EXPECT_EQ(p->feature_resource_count(p->user, "tex", "f"), 2);
    auto set = [&](const std::filesystem::path& folder) {
        return p->feature_resource_set_path(p->user, "tex", "f", "pack", folder.c_str());
    };
    auto stored = [&] { return mod_runtime_manager().feature_resource_path("tex", "f", "pack"); };

    tree.mkdir("empty");
    // The empty folder holds nothing that identifies a pack. The comparison uses rfind at position
    // 0, which asks whether the reason starts with this text and leaves the rest open.
    EXPECT_EQ(set(tree.path("empty")), 0);
    EXPECT_EQ(std::string(p->error(p->user)).rfind("Not installed - Incompatible or unidentified pack", 0), 0u)
        << p->error(p->user);
    // The folder now carries the game id as its name and has the subfolder for replacements, so it
    // is recognised as a pack; what is missing are the images, and the reason changes accordingly.
    tree.mkdir("named/SLUS-00000/replacements");
    EXPECT_EQ(set(tree.path("named")), 0);
    EXPECT_STREQ(p->error(p->user), "No texture pack installed") << "a pack folder without images";
    // The file has the name of a replacement image but not the content of one, so the validator
    // gets as far as reading it and names it in its reason.
    tree.write("named/SLUS-00000/replacements/" + modtest::kReplacementName, "not a picture");
    EXPECT_EQ(set(tree.path("named")), 0);
    EXPECT_EQ(std::string(p->error(p->user)).rfind("Not installed - Invalid image " + modtest::kReplacementName, 0), 0u)
        << p->error(p->user);
    EXPECT_EQ(stored(), "") << "nothing refused is stored";
    EXPECT_EQ(p->feature_resource_set_path(p->user, "tex", "f", "notes", tree.path("empty").c_str()), 1)
        << "only the texture pack's folder is checked";

    modtest::texture_pack(tree, "named/SLUS-00000");
    // The player picks `named`, but the path stored is the folder SLUS-00000 inside it, where the
    // valid pack was written over the broken one.
    ASSERT_EQ(set(tree.path("named")), 1) << p->error(p->user);
    EXPECT_EQ(stored(), tree.path("named/SLUS-00000").string());
    TolvikLauncherCModResource r{};
    ASSERT_EQ(p->feature_resource_get(p->user, "tex", "f", 0, &r), 1);
    EXPECT_EQ(r.present, 1);
    EXPECT_EQ(std::string(r.status).rfind("Installed - 1 validated images", 0), 0u) << r.status;
    // A new pick forgets the verdicts shown so far: the pack broken since is shown broken.
    tree.write("named/SLUS-00000/replacements/" + modtest::kReplacementName, "not a picture");
    // The pick is refused and the earlier path stays stored, so the record that follows describes
    // that same folder, now with its broken image: present goes from 1 to 0.
    EXPECT_EQ(set(tree.path("named")), 0);
    ASSERT_EQ(p->feature_resource_get(p->user, "tex", "f", 0, &r), 1);
    EXPECT_EQ(r.present, 0);
    EXPECT_EQ(std::string(r.status).rfind("Not installed - Invalid image", 0), 0u) << r.status;
    EXPECT_EQ(set(""), 0);
    EXPECT_STREQ(p->error(p->user), "resource path is empty") << "an empty path is not a pack to check";
    EXPECT_EQ(p->feature_resource_set_path(p->user, "tex", "g", "pack", tree.path("empty").c_str()), 1)
        << "g's folder of the same id is no texture pack: " << p->error(p->user);
    // The option `replacements` is the switch for the check: once it is "false", the same empty
    // folder that was refused at the start is stored as it is.
    ASSERT_EQ(p->feature_set_option(p->user, "tex", "f", "replacements", "false"), 1) << p->error(p->user);
    EXPECT_EQ(set(tree.path("empty")), 1) << "with the replacements off the folder is not checked: "
                                          << p->error(p->user);
    EXPECT_EQ(stored(), tree.path("empty").string());
    EXPECT_EQ(p->feature_resource_set_path(p->user, "nope", "f", "pack", tree.path("empty").c_str()), 0);
    EXPECT_STRNE(p->error(p->user), "");
}

// Without the game's entry address a feature that patches the main program
// says on the Mods page that its patches do not apply.
TEST_F(LauncherProvider, PatchFeaturesWithoutTheEntryAddressCarryANote)
{
    // Two features with one patch each: `f` patches the main program at an address, `g` patches
    // the disc at an offset. Only the first kind needs the game's entry address. 2147549184 is
    // 0x80010000, the entry address that init() passes.
    modtest::put_package(tree, "installed", "pat", "1.0.0",
                         modtest::feature_package("pat", "1.0.0",
                                                  "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\n"
                                                  "address = 2147549184\nexpected = \"00\"\nreplace = \"01\"\n"
                                                  // A feature that patches only the disc needs no entry.
                                                  "[[feature]]\nid = \"g\"\nname = \"G\"\n"
                                                  "[[patch]]\nfeature = \"g\"\ntarget = \"disc_user\"\n"
                                                  "offset = 65600\nexpected = \"00\"\nreplace = \"01\"\n"));
    std::string error;
    // The 0 in place of the entry address is what this test is about; init() cannot be used here
    // because it passes a real one.
    ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "SLUS_000.00", 0, {}, &error)) << error;
    TolvikLauncherCModFeature f{};
    ASSERT_EQ(p->feature_get(p->user, 0, &f), 1);
    EXPECT_EQ(f.has_note, 1);
    EXPECT_STREQ(f.note, "This feature needs the game's entry address (entry_pc in a game description, --game) to "
                         "patch the main program; its patches are not applied.");
    // A diagnostic of the plan takes the note's place.
    mod_runtime_state().last_plan.diagnostics = {{"pat/f collides", "main_exe:0x10", "pat", "f", "other", "g"}};
    ASSERT_EQ(p->feature_get(p->user, 0, &f), 1);
    EXPECT_STREQ(f.note, "pat/f collides");
    // The diagnostic was written into the live state, so it is removed again before the other
    // feature is looked at.
    mod_runtime_state().last_plan.diagnostics.clear();
    TolvikLauncherCModFeature g{};
    ASSERT_EQ(p->feature_get(p->user, 1, &g), 1);
    EXPECT_STREQ(g.id, "g");
    EXPECT_EQ(g.has_note, 0) << g.note;
    // The same folder with an entry address: the note on `f` must go, which ties it to the missing
    // address and not to the package.
    init();
    ASSERT_EQ(p->feature_get(p->user, 0, &f), 1);
    EXPECT_EQ(f.has_note, 0) << "with the entry address the patches apply";
}

// One good package and two that cannot be loaded: `broken` is not valid TOML, and `moved` carries
// the id "elsewhere" in a folder named otherwise. The good one must stay usable, and the others
// must appear as load failures.
TEST_F(LauncherProvider, RefusedManifestsAreListedAsLoadFailures)
{
    modtest::put_package(tree, "installed", "good", "1.0.0", two_features("good", "1.0.0"));
    modtest::put_package(tree, "installed", "broken", "1.0.0", "schema = [unclosed\n");
    modtest::put_package(tree, "installed", "moved", "2.0.0", two_features("elsewhere", "2.0.0"));
    init();

    EXPECT_EQ(p->package_count(p->user), 1);
    ASSERT_EQ(p->load_failure_count(p->user), 2);
    // A set, because the order of the two failures is not part of what is tested.
    std::set<std::string> subjects;
    for (int i = 0; i < 2; ++i) {
        TolvikLauncherCModDiagnostic d = junk<TolvikLauncherCModDiagnostic>();
        ASSERT_EQ(p->load_failure_get(p->user, i, &d), 1);
        subjects.insert(d.subject);
        EXPECT_NE(d.message[0], 0) << d.subject;
        EXPECT_EQ(d.severity, 2);
        // A load failure has no second package involved, so this field must be empty to its last
        // byte in spite of the junk put there before the call.
        EXPECT_TRUE(zero_after_text(d.other_package)) << "zeroed first";
    }
    // The subjects are made of the folder names, not of the manifests: the second one reads "moved
    // 2.0.0" although its manifest says "elsewhere". For a manifest that cannot be parsed there is
    // no other name to show.
    EXPECT_EQ(subjects, (std::set<std::string>{"broken 1.0.0", "moved 2.0.0"}));
    TolvikLauncherCModDiagnostic d{};
    EXPECT_EQ(p->load_failure_get(p->user, 2, &d), 0);
    EXPECT_EQ(p->load_failure_get(p->user, -1, &d), 0);
    // A missing record is refused even though the index is valid.
    EXPECT_EQ(p->load_failure_get(p->user, 0, nullptr), 0);
}

// A start whose mods cannot depend on the disc skips hashing it. A package
// installed afterwards that takes only one disc image is measured for when the
// player switches it on, so the launcher's plan sees it target this disc.
TEST_F(LauncherProvider, SwitchingOnADiscBoundPackageMeasuresTheSkippedDisc)
{
    // Static so that the service can count without capturing. It is set to 0 again on the next
    // line, since a static keeps its value when the test is repeated in one process.
    static int hashed = 0;
    hashed = 0;
    ModHostDiscServices host;
    // Hashes the content of the file at the path. The manifest below names the hash of the same
    // text, so the package fits this disc and no other content.
    host.content_sha256 = [](const std::string& path, std::string& digest, std::string*) {
        ++hashed;
        digest = fingerprint_text(read_file(path));
        return true;
    };
    mod_runtime_set_host_disc_services(host);
    const std::string disc = tree.write("game.bin", "the player's disc").string();
    modtest::put_package(tree, "installed", "open", "1.0.0", two_features("open", "1.0.0"));
    init();
    // The commit gives the runtime the path of the disc. Nothing that is on needs a digest, so the
    // path is kept and the hashing is put off.
    ASSERT_EQ(p->commit(p->user, disc.c_str()), 1) << p->error(p->user);
    EXPECT_EQ(hashed, 0) << "nothing enabled depends on the disc";

    tree.write("src/manifest.toml",
               modtest::manifest(11, "",
                                 "disc_sha256 = \"" + fingerprint_text("the player's disc") +
                                     "\"\n[[feature]]\nid = \"f\"\nname = \"F\"\n",
                                 "bound", "1.0.0"));
    const std::string archive = tree.path("bound.psxmod").string();
    ASSERT_EQ(shell("cd '" + tree.path("src").string() + "' && zip -q -r '" + archive + "' ."), 0);
    ASSERT_EQ(p->install(p->user, archive.c_str()), 1) << p->error(p->user);
    EXPECT_EQ(hashed, 0) << "installed but off";

    // Switching on the package that names a disc digest is the first moment the digest matters, so
    // this call does the hashing that the commit skipped.
    ASSERT_EQ(p->feature_enable(p->user, "bound", "f", 1), 1) << p->error(p->user);
    EXPECT_EQ(hashed, 1);
    // The plan resolves only if the measured digest equals the one in the manifest; with a digest
    // left empty the package would not target this disc.
    EXPECT_TRUE(mod_runtime_last_plan().ok);
    EXPECT_TRUE(mod_runtime_last_plan().errors.empty()) << mod_runtime_last_plan().errors.front();
    // Another edit makes a new plan. The count stays at 1, so the digest from before is used and
    // the disc is not read again.
    ASSERT_EQ(p->feature_enable(p->user, "open", "b", 1), 1) << p->error(p->user);
    EXPECT_EQ(hashed, 1) << "the digest is kept for the disc";
}

// A profile is kept for the process once registered, so each case runs in a
// child of its own: every rule refuses on its own, and an accepted profile
// starts at the first aspect mode its mask allows.
TEST(NetplayProfile, RegistrationRefusesEachBrokenRule)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Edit = std::function<void(PSXModNetplayProfile&)>;
    // One row of the table: a change to the plain profile, whether the result may be registered,
    // and the aspect mode expected afterwards. The mode is 0 in the rows that leave it out, which
    // also fits a refused profile.
    struct Case {
        const char* what;
        Edit edit;
        int registered;
        uint32_t aspect = 0;
    };
    const std::string v64(64, 'v');
    // The fields come in groups that have to be complete: a settings package with its feature, a
    // loading package with feature and plugin, and a renderer option with its value, which also
    // needs settings and a renderer. The rows leave out or empty one member at a time.
    const Case cases[] = {
        {"the plain profile", [](auto&) {}, 1},
        {"no simulation plugin", [](auto& p) { p.simulation_plugin = nullptr; }, 0},
        {"empty simulation plugin", [](auto& p) { p.simulation_plugin = ""; }, 0},
        {"no version", [](auto& p) { p.version = nullptr; }, 0},
        {"empty version", [](auto& p) { p.version = ""; }, 0},
        {"version of 64", [&](auto& p) { p.version = v64.c_str(); }, 0},
        {"mask 7 starts at mode 0", [](auto& p) { p.aspect_mask = 7; }, 1, 0},
        {"mask 2 starts at mode 1", [](auto& p) { p.aspect_mask = 2; }, 1, 1},
        {"mask 4 starts at mode 2", [](auto& p) { p.aspect_mask = 4; }, 1, 2},
        {"mask 8", [](auto& p) { p.aspect_mask = 8; }, 0},
        {"empty renderer", [](auto& p) { p.renderer_plugin = ""; }, 0},
        {"settings", [](auto& p) { p.settings_package = "set", p.settings_feature = "net"; }, 1},
        {"settings feature alone", [](auto& p) { p.settings_feature = "net"; }, 0},
        {"empty settings package", [](auto& p) { p.settings_package = "", p.settings_feature = "net"; }, 0},
        {"renderer option",
         [](auto& p) {
             // The complete form of the renderer option: settings, renderer, option and value. The
             // refused rows that follow take one of these away or make it empty.
             p.settings_package = "set", p.settings_feature = "net", p.renderer_plugin = "title.gfx";
             p.renderer_option = "mode", p.renderer_option_value = "1";
         },
         1},
        {"renderer option without value",
         [](auto& p) {
             p.settings_package = "set", p.settings_feature = "net", p.renderer_plugin = "title.gfx";
             p.renderer_option = "mode";
         },
         0},
        {"renderer option value alone",
         [](auto& p) {
             p.settings_package = "set", p.settings_feature = "net", p.renderer_plugin = "title.gfx";
             p.renderer_option_value = "1";
         },
         0},
        {"empty renderer option",
         [](auto& p) {
             p.settings_package = "set", p.settings_feature = "net", p.renderer_plugin = "title.gfx";
             p.renderer_option = "", p.renderer_option_value = "1";
         },
         0},
        {"empty renderer option value",
         [](auto& p) {
             p.settings_package = "set", p.settings_feature = "net", p.renderer_plugin = "title.gfx";
             p.renderer_option = "mode", p.renderer_option_value = "";
         },
         0},
        {"renderer option without settings",
         [](auto& p) {
             // Renderer, option and value are there, but without a settings feature there is no
             // place the option could be read from.
             p.renderer_plugin = "title.gfx";
             p.renderer_option = "mode", p.renderer_option_value = "1";
         },
         0},
        {"loading option",
         [](auto& p) { p.loading_package = "load", p.loading_feature = "resident", p.loading_plugin = "title.load"; },
         1},
        {"empty loading package",
         [](auto& p) { p.loading_package = "", p.loading_feature = "resident", p.loading_plugin = "title.load"; }, 0},
        {"loading without feature", [](auto& p) { p.loading_package = "load", p.loading_plugin = "title.load"; }, 0},
        {"loading with empty feature",
         [](auto& p) { p.loading_package = "load", p.loading_feature = "", p.loading_plugin = "title.load"; }, 0},
        {"loading without plugin", [](auto& p) { p.loading_package = "load", p.loading_feature = "resident"; }, 0},
        {"loading with empty plugin",
         [](auto& p) { p.loading_package = "load", p.loading_feature = "resident", p.loading_plugin = ""; }, 0},
        {"loading feature alone", [](auto& p) { p.loading_feature = "resident"; }, 0},
        {"loading plugin alone", [](auto& p) { p.loading_plugin = "title.load"; }, 0},
    };
    for (const Case& c : cases) {
        // In the child the static profile starts from zero, gets its plugin and version, and then
        // the row's change. An accepted profile must be the very address that was registered, and
        // a refused one must leave none. Setting an options identity then succeeds only for an
        // accepted profile with settings or a loading option.
        EXPECT_EXIT(
            {
                static PSXModNetplayProfile p{};
                p.simulation_plugin = "title.sim";
                p.version = "1.0";
                c.edit(p);
                EXPECT_EQ(psx_mod_register_netplay_profile(&p), c.registered);
                EXPECT_EQ(psx_mod_netplay_profile(), c.registered ? &p : nullptr);
                EXPECT_EQ(psx_mod_netplay_aspect(), c.aspect);
                // Only settings or a loading option have an options identity to share.
                EXPECT_EQ(psx_mod_netplay_set_options_identity(std::string(64, 'a').c_str()),
                          c.registered && (p.settings_package || p.loading_plugin) ? 1 : 0);
                exit_child();
            },
            ::testing::ExitedWithCode(0), "")
            << c.what;
    }
    // A null profile is refused; it needs no table row, because there is nothing to edit.
    EXPECT_EXIT(
        {
            EXPECT_EQ(psx_mod_register_netplay_profile(nullptr), 0);
            exit_child();
        },
        ::testing::ExitedWithCode(0), "");
}

// Both sides of a match compare these: the content identity is the SHA-256 of
// the whole profile in one fixed byte order, and the session id an FNV-1a of
// the version and the modes chosen.
TEST(NetplayProfile, IdentitiesCoverTheWholeProfile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Adds the terminating NUL to the hashed text. It separates the fields: without it, "ab"
    // before "c" and "a" before "bc" would give the same bytes and so the same identity.
    auto text = [](const std::string& t) { return t + std::string(1, '\0'); };
    // One step of 32-bit FNV-1a: the byte is mixed in with XOR first and the result is multiplied
    // by the FNV prime, wrapping at 32 bits.
    auto fnv = [](uint32_t h, uint8_t byte) { return (h ^ byte) * 0x01000193u; };
    // The digest is passed in upper case and hashed in lower case, so two sides that write the
    // same digest differently still agree.
    const std::string input(64, 'A'), folded(64, 'a');
    auto settings_profile = [&] {
        static PSXModNetplayProfile p{};
        p.simulation_plugin = "title.sim";
        p.version = "2.0";
        // The value 5 is hashed as 1: the expected bytes below hold flags of 0 or 1, whatever
        // nonzero number the profile has.
        p.rollback = 5;
        p.fixed_bios_plan = 1;
        p.aspect_mask = 6;
        p.renderer_plugin = "title.gfx";
        p.requires_texture_banks = 1;
        p.settings_package = "set", p.settings_feature = "net";
        p.renderer_option = "mode", p.renderer_option_value = "1";
        ASSERT_EQ(psx_mod_register_netplay_profile(&p), 1);
        // The options identity is given in upper case as well, and `expected` uses 64 lower-case
        // 'c' characters for it by default.
        ASSERT_EQ(psx_mod_netplay_set_options_identity(std::string(64, 'C').c_str()), 1);
        EXPECT_EQ(psx_mod_netplay_rollback_supported(), 1);
        EXPECT_EQ(psx_mod_netplay_loading_feature("load", "resident"), 0) << "no loading option";
        // Rebuilds the hashed bytes by hand: texts with their NULs and, between version and
        // renderer, six raw bytes without one. The six are the aspect mask, the chosen mode,
        // rollback, savestates and two more flags. Changing this order in the runtime changes the
        // identity, and with it which sides can play together.
        auto expected = [&](uint8_t aspect, const std::string& options = std::string(64, 'c')) {
            const char flags[6] = {6, char(aspect), 1, 0, 1, 1};
            return fingerprint_text(text("psx-trusted-netplay-profile-v1") + text(folded) + text("title.sim") +
                                    text("2.0") + std::string(flags, 6) + text("title.gfx") + text("set") +
                                    text("net") + text(options) + text("title.gfx") + text("mode") + text("1"));
        };
        char out[65];
        ASSERT_EQ(psx_mod_netplay_content_identity(input.c_str(), out), 1);
        EXPECT_EQ(std::string(out), expected(1));
        // Mode 2 is the other mode of mask 6. Nothing but the second flag byte changes, and the
        // identity has to follow it.
        ASSERT_EQ(psx_mod_netplay_set_aspect(2), 1);
        ASSERT_EQ(psx_mod_netplay_content_identity(input.c_str(), out), 1);
        EXPECT_EQ(std::string(out), expected(2));
        // Begins with the FNV offset basis, takes in the characters of the version, then the mode
        // 2, and combines the result with the caller's number by XOR. The terminator of the
        // version is not part of it.
        uint32_t h = 0x811C9DC5;
        for (char c : std::string("2.0")) h = fnv(h, uint8_t(c));
        EXPECT_EQ(psx_mod_netplay_session_id(0x12345678), 0x12345678u ^ fnv(h, 2));
        // A new session forgets the last one's settings, not the aspect mode.
        psx_mod_netplay_set_active(1);
        // The argument false asks for the smaller reset: the match is inactive and the options
        // identity is empty afterwards, but the hash still contains mode 2.
        netplay_profile_reset_session(false);
        EXPECT_EQ(psx_mod_netplay_is_active(), 0);
        ASSERT_EQ(psx_mod_netplay_content_identity(input.c_str(), out), 1);
        EXPECT_EQ(std::string(out), expected(2, ""));
        ASSERT_EQ(psx_mod_netplay_set_options_identity(std::string(64, 'C').c_str()), 1);
        ASSERT_EQ(psx_mod_netplay_set_options_identity(""), 1) << "the empty text clears it";
        ASSERT_EQ(psx_mod_netplay_content_identity(input.c_str(), out), 1);
        EXPECT_EQ(std::string(out), expected(2, ""));
    };
    EXPECT_EXIT(
        {
            settings_profile();
            exit_child();
        },
        ::testing::ExitedWithCode(0), "");

    // A loading option hashes its own fields and whether it is on; without an
    // aspect choice neither the mode nor the renderer counts.
    auto loading_profile = [&] {
        // A profile without an aspect mask but with a loading option. It has a renderer plugin as
        // well, to show that the plugin is left out of the hash when there is no aspect mode to
        // choose.
        static PSXModNetplayProfile p{};
        p.simulation_plugin = "title.sim";
        p.version = "3";
        p.savestates = 1;
        p.renderer_plugin = "title.gfx";
        p.loading_package = "load", p.loading_feature = "resident", p.loading_plugin = "title.load";
        ASSERT_EQ(psx_mod_register_netplay_profile(&p), 1);
        EXPECT_EQ(psx_mod_netplay_requires_texture_banks(), 0);
        EXPECT_EQ(psx_mod_netplay_renderer_allowed(0), 1) << "without texture banks every renderer may play";
        // Compared with the settings profile, one raw byte for the loading state stands before the
        // loading fields, and the renderer text is empty. The fourth flag byte is the 1 from
        // savestates.
        auto expected = [&](uint8_t loading) {
            const char flags[6] = {0, 0, 0, 1, 0, 0};
            return fingerprint_text(text("psx-trusted-netplay-profile-v1") + text("") + text("title.sim") +
                                    text("3") + std::string(flags, 6) + text("") + std::string(1, char(loading)) +
                                    text("load") + text("resident") + text("title.load") + text(""));
        };
        char out[65];
        // A null digest is treated like an empty one: the second call further down passes "" and
        // is held against the same layout.
        ASSERT_EQ(psx_mod_netplay_content_identity(nullptr, out), 1);
        EXPECT_EQ(std::string(out), expected(0));
        // The 7 is stored as 1, since the hash is expected to contain the byte 1.
        psx_mod_netplay_set_loading(7);
        ASSERT_EQ(psx_mod_netplay_content_identity("", out), 1);
        EXPECT_EQ(std::string(out), expected(1));
        const uint32_t h = fnv(0x811C9DC5, '3');
        // The version "3" takes one step and the loading state a second one. No step is made for
        // the aspect mode, because this profile offers none. The input is 0, so the XOR leaves the
        // hash visible as it is.
        EXPECT_EQ(psx_mod_netplay_session_id(0), fnv(h, 1));
        // Only a full reset turns the loading option off.
        netplay_profile_reset_session(false);
        EXPECT_EQ(psx_mod_netplay_loading(), 1);
        netplay_profile_reset_session(true);
        EXPECT_EQ(psx_mod_netplay_loading(), 0);
        EXPECT_EQ(psx_mod_netplay_session_id(0), fnv(h, 0));
    };
    EXPECT_EXIT(
        {
            loading_profile();
            exit_child();
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// A fixed value that cannot be mistaken for the 0 given when there is no digest, so the test sees
// whether the profile's function was really called.
uint64_t title_state_digest() { return 0x1122334455667788ull; }

}  // namespace

// What the host's netplay start, the save-state menus and the renderers ask,
// before and after the title's profile is registered.
TEST(NetplayProfile, QueriesFollowTheProfile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Asks the same questions before and after registration, then edits the registered profile in
    // place. The first block records what a game without a profile gets: rollback and save states
    // permitted, any renderer, no loading option.
    auto queries = [] {
        EXPECT_STREQ(psx_mod_netplay_version("fallback"), "fallback");
        EXPECT_EQ(psx_mod_netplay_rollback_supported(), 1);
        EXPECT_EQ(psx_mod_netplay_requires_texture_banks(), 0);
        EXPECT_EQ(psx_mod_netplay_renderer_allowed(0), 1);
        EXPECT_EQ(psx_mod_netplay_loading_feature("load", "resident"), 0);
        EXPECT_EQ(psx_mod_netplay_set_aspect(0), 0);
        EXPECT_EQ(psx_mod_netplay_set_options_identity(std::string(64, 'a').c_str()), 0) << "no profile";
        EXPECT_EQ(psx_mod_netplay_is_active(), 0);
        EXPECT_EQ(psx_mod_netplay_has_state_digest(), 0);
        EXPECT_EQ(psx_mod_netplay_savestates_supported(), 1);
        EXPECT_EQ(psx_mod_netplay_loading(), 0);
        // Without a profile the content identity is the folded input and its NUL, nothing more.
        char echo[80];
        std::memset(echo, 'x', sizeof echo);
        ASSERT_EQ(psx_mod_netplay_content_identity(std::string(64, 'D').c_str(), echo), 1);
        // 66 bytes are compared: 64 folded digits, the NUL, and one 'x' that must have survived. A
        // string comparison alone would stop at the NUL and miss a byte written after it.
        EXPECT_EQ(std::string(echo, 66), std::string(64, 'd') + std::string(1, '\0') + "x");
        std::memset(echo, 'x', sizeof echo);
        ASSERT_EQ(psx_mod_netplay_content_identity("", echo), 1);
        EXPECT_EQ(std::string(echo, 2), std::string(1, '\0') + "x");

        static PSXModNetplayProfile p{};
        p.simulation_plugin = "title.sim";
        p.version = "4.1";
        // Mask 5 is binary 101, so modes 0 and 2 are allowed and the one between them is not.
        p.aspect_mask = 5;
        p.state_digest = title_state_digest;
        // 2 is deliberately not 1: the query below has to answer 1 for it.
        p.requires_texture_banks = 2;
        p.loading_package = "load", p.loading_feature = "resident", p.loading_plugin = "title.load";
        ASSERT_EQ(psx_mod_register_netplay_profile(&p), 1);
        EXPECT_STREQ(psx_mod_netplay_version("fallback"), "4.1");
        // Rollback is left at 0 in this profile, so the answer drops to 0 from the 1 given before
        // a profile was there.
        EXPECT_EQ(psx_mod_netplay_rollback_supported(), 0);
        EXPECT_EQ(psx_mod_netplay_requires_texture_banks(), 1);
        EXPECT_EQ(psx_mod_netplay_renderer_allowed(0), 0);
        EXPECT_EQ(psx_mod_netplay_renderer_allowed(1), 1) << "the OpenGL renderer draws the texture banks";
        EXPECT_EQ(psx_mod_netplay_renderer_allowed(2), 0);
        EXPECT_EQ(psx_mod_netplay_loading_feature("load", "resident"), 1);
        // Package and feature must both match; one right half is not enough, and a null in either
        // place counts as no match.
        EXPECT_EQ(psx_mod_netplay_loading_feature("load", "other"), 0);
        EXPECT_EQ(psx_mod_netplay_loading_feature("other", "resident"), 0);
        EXPECT_EQ(psx_mod_netplay_loading_feature(nullptr, "resident"), 0);
        EXPECT_EQ(psx_mod_netplay_loading_feature("load", nullptr), 0);

        // Aspect modes: only those of the mask, and none past mode 2.
        EXPECT_EQ(psx_mod_netplay_aspect(), 0u);
        EXPECT_EQ(psx_mod_netplay_set_aspect(1), 0);
        EXPECT_EQ(psx_mod_netplay_set_aspect(3), 0);
        // 34 is 32 + 2. A shift by 34 on a 32-bit mask may act like a shift by 2, and mode 2 is
        // allowed here, so a check that shifts without first limiting the number could accept it.
        EXPECT_EQ(psx_mod_netplay_set_aspect(34), 0);
        EXPECT_EQ(psx_mod_netplay_set_aspect(0xFFFFFFFFu), 0);
        EXPECT_EQ(psx_mod_netplay_set_aspect(2), 1);
        EXPECT_EQ(psx_mod_netplay_aspect(), 2u);

        // Identities: 64 hex digits of either case, or nothing.
        EXPECT_EQ(psx_mod_netplay_set_options_identity(nullptr), 0);
        EXPECT_EQ(psx_mod_netplay_set_options_identity(std::string(64, 'g').c_str()), 0);
        EXPECT_EQ(psx_mod_netplay_set_options_identity(std::string(65, 'a').c_str()), 0);
        // Takes digits, capital letters and small letters in one identity, which the refusals
        // around it do not cover.
        EXPECT_EQ(psx_mod_netplay_set_options_identity(("0123456789ABCDEF" + std::string(48, 'f')).c_str()), 1);
        char out[65];
        EXPECT_EQ(psx_mod_netplay_content_identity(std::string(63, 'a').c_str(), out), 0);
        // '/' is the character just before '0', and the 'G' on the next line comes just after 'F'.
        // Together they test both edges of the digit check with texts of the right length.
        EXPECT_EQ(psx_mod_netplay_content_identity(("/" + std::string(63, 'a')).c_str(), out), 0);
        EXPECT_EQ(psx_mod_netplay_content_identity((std::string(63, 'a') + "G").c_str(), out), 0);
        EXPECT_EQ(psx_mod_netplay_content_identity("", nullptr), 0);

        // The digest and the save-state rule hold only while a match runs under the profile.
        EXPECT_EQ(psx_mod_netplay_has_state_digest(), 0);
        EXPECT_EQ(psx_mod_netplay_state_digest(), 0u);
        EXPECT_EQ(psx_mod_netplay_savestates_supported(), 1);
        // Like the other switches this one takes a nonzero number and reads back as 1.
        psx_mod_netplay_set_active(2);
        EXPECT_EQ(psx_mod_netplay_is_active(), 1);
        EXPECT_EQ(psx_mod_netplay_has_state_digest(), 1);
        EXPECT_EQ(psx_mod_netplay_state_digest(), 0x1122334455667788ull);
        // While the match runs, the profile's savestates field decides, and it is still 0. Before
        // the match the same query gave 1.
        EXPECT_EQ(psx_mod_netplay_savestates_supported(), 0);
        // The profile is edited after its registration and the answer changes at once, so the
        // runtime reads the caller's struct and holds no copy.
        p.savestates = 1;
        EXPECT_EQ(psx_mod_netplay_savestates_supported(), 1);
        p.state_digest = nullptr;
        // With the function gone, the query says that there is no digest, and the digest itself is
        // 0 and not a call through a null pointer.
        EXPECT_EQ(psx_mod_netplay_has_state_digest(), 0);
        EXPECT_EQ(psx_mod_netplay_state_digest(), 0u);
        psx_mod_netplay_set_active(0);
        EXPECT_EQ(psx_mod_netplay_is_active(), 0);
    };
    EXPECT_EXIT(
        {
            queries();
            exit_child();
        },
        ::testing::ExitedWithCode(0), "");
}

namespace {

// A package that fills every field the launcher shows: two features with their
// own looks, options of the three kinds and resources of each format.
std::string full_package()
{
    // In TOML an [[option.choice]] belongs to the [[option]] opened last, so the choices have to
    // follow `mode` directly. The option `flag` does double duty: it disables `mode`, and the
    // resource `when` exists only while it is "true". The id `tool` appears in both features on
    // purpose, and some groups are empty to bring out the default group.
    return "format_version = 11\nid = \"full\"\nversion = \"1.2.3\"\nname = \"Full\"\nauthor = \"Pat\"\n"
           "description = \"Does it all\"\nlicense = \"MIT\"\nsource_name = \"Home\"\n"
           "source_url = \"https://example.org/full\"\n"
           "[[author_link]]\nname = \"Site\"\nurl = \"https://example.org/site\"\n"
           "[[target]]\ngame_id = \"SLUS_000.00\"\n"
           "[[feature]]\nid = \"a\"\nname = \"A\"\nauthor = \"Fay\"\ndescription = \"Feature A\"\ngroup = \"Look\"\n"
           "default_enabled = true\nhidden = true\nquick = true\nvsync = \"off\"\nchannel = \"experimental\"\n"
           "[[feature]]\nid = \"b\"\nname = \"B\"\ngroup = \"\"\n"
           "[[option]]\nfeature = \"a\"\nid = \"flag\"\nlabel = \"Flag\"\ntype = \"boolean\"\n"
           "[[option]]\nfeature = \"a\"\nid = \"mode\"\nlabel = \"Mode\"\ndescription = \"How\"\ngroup = \"Modes\"\n"
           "type = \"choice\"\ndefault = \"y\"\ndisabled_by = \"flag\"\n"
           "[[option.choice]]\nvalue = \"x\"\nlabel = \"Ex\"\n[[option.choice]]\nvalue = \"y\"\nlabel = \"Why\"\n"
           "[[option]]\nfeature = \"b\"\nid = \"count\"\nlabel = \"Count\"\ntype = \"integer\"\ngroup = \"\"\n"
           "default = 0\nmin = -3\nmax = 9\nstep = 3\n"
           "[[resource]]\nfeature = \"a\"\nid = \"tool\"\nlabel = \"Tool\"\ndescription = \"A tool\"\n"
           "file_patterns = \"*.bin\"\nfile_description = \"Binary\"\nrequired = true\n"
           "[[resource]]\nfeature = \"a\"\nid = \"dir\"\nlabel = \"Dir\"\nformat = \"folder\"\n"
           "[[resource]]\nfeature = \"a\"\nid = \"tree\"\nlabel = \"Tree\"\nformat = \"directory\"\n"
           "[[resource]]\nfeature = \"a\"\nid = \"secret\"\nlabel = \"Secret\"\nhidden = true\n"
           "[[resource]]\nfeature = \"a\"\nid = \"when\"\nlabel = \"When\"\nwhen_option = \"flag\"\n"
           "when_value = \"true\"\n"
           "[[resource]]\nfeature = \"b\"\nid = \"tool\"\nlabel = \"B's tool\"\n";
}

}  // namespace

// Checks the package, version, option and choice records field by field. Records are filled with
// junk before most calls, which shows whether the provider zeroes a record on success and leaves
// it alone on a refusal.
TEST_F(LauncherProvider, PackageAndOptionRecordsCarryEveryManifestField)
{
    // Five packages are set up and listed by id: base, full, idle, ship, user. The indexes 0 to 4
    // used below follow from that order.
    modtest::put_package(tree, "installed", "full", "1.2.3", full_package());
    modtest::put_package(tree, "installed", "idle", "1.0.0",
                         modtest::feature_package("idle", "1.0.0"));  // nothing switched on
    modtest::put_package(tree, "bundled", "ship", "1.0.0", modtest::feature_package("ship", "1.0.0"));
    // "user" is on and needs a feature of "base", which is then in use though never switched on.
    modtest::put_package(tree, "installed", "base", "1.0.0", modtest::feature_package("base", "1.0.0"));
    // The feature `f` of `user` is on by default and requires `base`/`f`. The feature in `base` is
    // not switched on by anybody, which is why that package shows as disabled and yet cannot be
    // removed.
    modtest::put_package(tree, "installed", "user", "1.0.0",
                         modtest::feature_package("user", "1.0.0",
                                                  "[[requirement]]\nfeature = \"f\"\npackage = \"base\"\n"
                                                  "requires_feature = \"f\"\n",
                                                  "default_enabled = true\n"));
    init();
    ASSERT_EQ(p->package_count(p->user), 5);
    {
        TolvikLauncherCModPackage base{};
        ASSERT_EQ(p->package_get(p->user, 0, &base), 1);
        EXPECT_STREQ(base.id, "base");
        EXPECT_EQ(base.enabled, 0);
        EXPECT_EQ(base.removable, 0) << "needed by user/f";
        TolvikLauncherCModVersion bv{};
        ASSERT_EQ(p->version_get(p->user, "base", 0, &bv), 1);
        EXPECT_EQ(bv.removable, 0) << "needed by user/f";
    }

    // Zeroed before filling: what the provider leaves out reads empty.
    TolvikLauncherCModPackage pkg = junk<TolvikLauncherCModPackage>();
    // Index 1 is `full`, the package in which the text fields have a value.
    ASSERT_EQ(p->package_get(p->user, 1, &pkg), 1);
    EXPECT_STREQ(pkg.id, "full");
    EXPECT_TRUE(zero_after_text(pkg.name));
    EXPECT_STREQ(pkg.version, "1.2.3");
    EXPECT_STREQ(pkg.name, "Full");
    EXPECT_STREQ(pkg.author, "Pat");
    EXPECT_EQ(pkg.author_link_count, 1);
    EXPECT_STREQ(pkg.author_links[0].name, "Site");
    EXPECT_STREQ(pkg.author_links[0].url, "https://example.org/site");
    // There is one author link. The second slot was junk before the call, so its empty name shows
    // that unused slots are cleared as well.
    EXPECT_STREQ(pkg.author_links[1].name, "");
    EXPECT_STREQ(pkg.description, "Does it all");
    EXPECT_STREQ(pkg.license, "MIT");
    EXPECT_STREQ(pkg.source_name, "Home");
    EXPECT_STREQ(pkg.source_url, "https://example.org/full");
    EXPECT_STREQ(pkg.note, "");
    EXPECT_EQ(pkg.has_note, 0);
    EXPECT_EQ(pkg.enabled, 1);
    // Counts the options of both features: flag and mode from `a`, count from `b`.
    EXPECT_EQ(pkg.option_count, 3);
    EXPECT_EQ(pkg.removable, 0) << "in use";
    ASSERT_EQ(p->package_get(p->user, 2, &pkg), 1);
    EXPECT_STREQ(pkg.id, "idle");
    EXPECT_EQ(pkg.enabled, 0);
    EXPECT_EQ(pkg.removable, 1);
    ASSERT_EQ(p->package_get(p->user, 3, &pkg), 1);
    EXPECT_STREQ(pkg.id, "ship");
    // Nothing of `ship` is switched on, just as with `idle`; the difference is the folder
    // `bundled`, from which the player cannot remove a package.
    EXPECT_EQ(pkg.removable, 0) << "shipped with the game";
    TolvikLauncherCModVersion v = junk<TolvikLauncherCModVersion>();
    ASSERT_EQ(p->version_get(p->user, "ship", 0, &v), 1);
    EXPECT_TRUE(zero_after_text(v.version));
    EXPECT_EQ(v.selected, 1);
    EXPECT_EQ(v.removable, 0) << "shipped with the game";
    ASSERT_EQ(p->version_get(p->user, "idle", 0, &v), 1);
    EXPECT_EQ(v.removable, 1) << "in use by no feature";
    EXPECT_EQ(p->version_count(p->user, "nope"), 0);
    // Asking for the versions of a null id gives 0, the same as for an unknown one.
    EXPECT_EQ(p->version_count(p->user, nullptr), 0);

    // A refused call leaves the caller's record as it was.
    pkg = junk<TolvikLauncherCModPackage>();
    // There are five packages, so index 5 is the first one past the end.
    EXPECT_EQ(p->package_get(p->user, 5, &pkg), 0);
    EXPECT_EQ(p->package_get(p->user, -1, &pkg), 0);
    EXPECT_EQ(p->package_get(p->user, 0, nullptr), 0);
    EXPECT_TRUE(untouched(pkg));
    v = junk<TolvikLauncherCModVersion>();
    EXPECT_EQ(p->version_get(p->user, "full", 1, &v), 0);
    EXPECT_EQ(p->version_get(p->user, "full", -1, &v), 0);
    EXPECT_EQ(p->version_get(p->user, "nope", 0, &v), 0);
    EXPECT_EQ(p->version_get(p->user, nullptr, 0, &v), 0);
    EXPECT_EQ(p->version_get(p->user, "full", 0, nullptr), 0);
    EXPECT_TRUE(untouched(v));

    // Options of the package list come in manifest order across its features: flag, mode, count.
    TolvikLauncherCModOption o = junk<TolvikLauncherCModOption>();
    ASSERT_EQ(p->option_get(p->user, "full", 0, &o), 1);
    EXPECT_STREQ(o.id, "flag");
    EXPECT_EQ(o.kind, 0);
    EXPECT_EQ(o.disabled, 0) << "nothing disables it";
    // The manifest gives `flag` no default, and the option then reads "false".
    EXPECT_STREQ(o.value, "false");
    EXPECT_STREQ(o.description, "");
    EXPECT_EQ(o.choice_count, 0);
    ASSERT_EQ(p->option_get(p->user, "full", 1, &o), 1);
    EXPECT_STREQ(o.id, "mode");
    EXPECT_TRUE(zero_after_text(o.label));
    EXPECT_STREQ(o.label, "Mode");
    EXPECT_STREQ(o.description, "How");
    EXPECT_STREQ(o.group, "Modes");
    EXPECT_STREQ(o.value, "y");
    EXPECT_STREQ(o.default_value, "y");
    EXPECT_EQ(o.kind, 1);
    EXPECT_EQ(o.choice_count, 2);
    EXPECT_EQ(o.disabled, 0);
    ASSERT_EQ(p->option_get(p->user, "full", 2, &o), 1);
    EXPECT_STREQ(o.id, "count");
    EXPECT_STREQ(o.group, "General") << "an empty group";
    EXPECT_STREQ(o.default_value, "0");
    EXPECT_EQ(o.kind, 2);
    // The lower bound is negative, so the numbers in the record have to be signed.
    EXPECT_EQ(o.min, -3);
    EXPECT_EQ(o.max, 9);
    EXPECT_EQ(o.step, 3);
    o = junk<TolvikLauncherCModOption>();
    EXPECT_EQ(p->option_get(p->user, "full", 3, &o), 0);
    EXPECT_EQ(p->option_get(p->user, "full", -1, &o), 0);
    EXPECT_EQ(p->option_get(p->user, nullptr, 0, &o), 0);
    EXPECT_EQ(p->option_get(p->user, "nope", 0, &o), 0);
    EXPECT_EQ(p->option_get(p->user, "full", 0, nullptr), 0);
    EXPECT_TRUE(untouched(o));

    // The package's own value of the boolean disables the choice; only "true" does.
    for (const auto& [flag, disabled] : std::vector<std::pair<std::string, int>>{{"true", 1}, {"True", 0}, {"1", 0}}) {
        // The value is written directly into the selection, because set_option refuses to set
        // options of a package with features. This way texts such as "True" and "1" can be tried
        // that are not the exact word.
        mod_runtime_manager().selections["full"].values["flag"] = flag;
        ASSERT_EQ(p->option_get(p->user, "full", 1, &o), 1);
        EXPECT_EQ(o.disabled, disabled) << flag;
        ASSERT_EQ(p->option_get(p->user, "full", 0, &o), 1);
        EXPECT_STREQ(o.value, flag.c_str()) << "the package's own value";
        // The feature's own list shows the same state, so the package's value counts there too. In
        // that list `mode` has index 1, as it has in the package list.
        ASSERT_EQ(p->feature_option_get(p->user, "full", "a", 1, &o), 1);
        EXPECT_EQ(o.disabled, disabled) << flag << " through the feature's list";
    }
    // Takes the package's own values out again; otherwise they would still decide over the
    // feature's options below.
    mod_runtime_manager().selections["full"].values.clear();

    TolvikLauncherCModChoice c = junk<TolvikLauncherCModChoice>();
    ASSERT_EQ(p->choice_get(p->user, "full", "mode", 1, &c), 1);
    EXPECT_TRUE(zero_after_text(c.label));
    EXPECT_STREQ(c.value, "y");
    EXPECT_STREQ(c.label, "Why");
    // The choice can be reached through the package or through its feature. Here the first choice
    // is read, above the second.
    ASSERT_EQ(p->feature_choice_get(p->user, "full", "a", "mode", 0, &c), 1);
    EXPECT_STREQ(c.value, "x");
    EXPECT_STREQ(c.label, "Ex");
    c = junk<TolvikLauncherCModChoice>();
    EXPECT_EQ(p->choice_get(p->user, "full", "mode", 2, &c), 0);
    EXPECT_EQ(p->choice_get(p->user, "full", "mode", -1, &c), 0);
    EXPECT_EQ(p->choice_get(p->user, "full", "nope", 0, &c), 0);
    EXPECT_EQ(p->choice_get(p->user, "full", nullptr, 0, &c), 0);
    EXPECT_EQ(p->choice_get(p->user, "nope", "mode", 0, &c), 0);
    EXPECT_EQ(p->choice_get(p->user, "full", "mode", 0, nullptr), 0);
    // `mode` belongs to `a`. Asking for it under `b` is refused although the package has an option
    // of that id.
    EXPECT_EQ(p->feature_choice_get(p->user, "full", "b", "mode", 0, &c), 0) << "another feature's option";
    EXPECT_EQ(p->feature_choice_get(p->user, "full", nullptr, "mode", 0, &c), 0);
    EXPECT_EQ(p->feature_choice_get(p->user, "full", "a", nullptr, 0, &c), 0);
    EXPECT_EQ(p->feature_choice_get(p->user, "nope", "a", "mode", 0, &c), 0);
    EXPECT_EQ(p->feature_choice_get(p->user, "full", "a", "mode", 0, nullptr), 0);
    EXPECT_TRUE(untouched(c));

    // The feature's own list: its options only, with the feature's values.
    o = junk<TolvikLauncherCModOption>();
    // `count` is the third option of the package and the first of its feature, so the index
    // depends on the list that is asked.
    ASSERT_EQ(p->feature_option_get(p->user, "full", "b", 0, &o), 1);
    EXPECT_STREQ(o.id, "count");
    EXPECT_STREQ(o.value, "0");
    o = junk<TolvikLauncherCModOption>();
    EXPECT_EQ(p->feature_option_get(p->user, "full", "b", 1, &o), 0);
    EXPECT_EQ(p->feature_option_get(p->user, "full", "b", -1, &o), 0);
    EXPECT_EQ(p->feature_option_get(p->user, "full", nullptr, 0, &o), 0);
    EXPECT_EQ(p->feature_option_get(p->user, "nope", "b", 0, &o), 0);
    EXPECT_EQ(p->feature_option_get(p->user, "full", "b", 0, nullptr), 0);
    EXPECT_TRUE(untouched(o));
    // A value set for the feature replaces the default "y" in the record of that feature.
    ASSERT_EQ(p->feature_set_option(p->user, "full", "a", "mode", "x"), 1) << p->error(p->user);
    ASSERT_EQ(p->feature_option_get(p->user, "full", "a", 1, &o), 1);
    EXPECT_STREQ(o.value, "x");
}

// The switch that disables an option is the one of that id in the option's
// own feature, not the first option of the feature nor one of another feature.
TEST_F(LauncherProvider, AnOptionIsDisabledOnlyByItsOwnFeaturesSwitch)
{
    // Sets two traps around `level`, which is disabled by `flag`. The package's first `flag`
    // belongs to `b` and is true, and the first option of `a` is `pre`, also true. Whoever picks
    // the switch by id alone or by position finds a true one, while the right one, a/flag, is
    // false.
    modtest::put_package(tree, "installed", "dis", "1.0.0",
                         modtest::manifest(11, "",
                                           "[[feature]]\nid = \"a\"\nname = \"A\"\n"
                                           "[[feature]]\nid = \"b\"\nname = \"B\"\n"
                                           "[[option]]\nfeature = \"b\"\nid = \"flag\"\nlabel = \"F\"\n"
                                           "type = \"boolean\"\ndefault = true\n"
                                           "[[option]]\nfeature = \"a\"\nid = \"pre\"\nlabel = \"P\"\n"
                                           "type = \"boolean\"\ndefault = true\n"
                                           "[[option]]\nfeature = \"a\"\nid = \"flag\"\nlabel = \"F\"\n"
                                           "type = \"boolean\"\n"
                                           "[[option]]\nfeature = \"a\"\nid = \"level\"\nlabel = \"L\"\n"
                                           "type = \"integer\"\ndefault = 1\nmin = 0\nmax = 5\ndisabled_by = \"flag\"\n",
                                           "dis", "1.0.0"));
    init();
    TolvikLauncherCModOption o{};
    // Index 3 is the place of `level` in the package's list: b/flag, a/pre, a/flag, a/level. In
    // the list of `a` it is index 2, and both routes have to agree.
    ASSERT_EQ(p->option_get(p->user, "dis", 3, &o), 1);
    EXPECT_STREQ(o.id, "level");
    EXPECT_EQ(o.disabled, 0) << "a/flag is off";
    ASSERT_EQ(p->feature_option_get(p->user, "dis", "a", 2, &o), 1);
    EXPECT_STREQ(o.id, "level");
    EXPECT_EQ(o.disabled, 0);
}

// Covers the feature records of two packages, then the quick switch, then the diagnostics that a
// plan attaches to a feature. The diagnostics are written by hand into the runtime's last plan, so
// the matching can be tested without packages that really collide.
TEST_F(LauncherProvider, FeatureRecordsCarryTheirLookAndTheirPlanDiagnostics)
{
    modtest::put_package(tree, "installed", "full", "1.2.3", full_package());
    modtest::put_package(tree, "installed", "zed", "1.0.0", two_features("zed", "1.0.0"));
    init();
    // Features are listed by package and then in manifest order: full/a, full/b, zed/a, zed/b, at
    // the indexes 0 to 3.
    ASSERT_EQ(p->feature_count(p->user), 4) << "hidden features are listed too";

    TolvikLauncherCModFeature f = junk<TolvikLauncherCModFeature>();
    ASSERT_EQ(p->feature_get(p->user, 0, &f), 1);
    EXPECT_STREQ(f.id, "a");
    EXPECT_TRUE(zero_after_text(f.name));
    EXPECT_STREQ(f.package_id, "full");
    EXPECT_STREQ(f.package_version, "1.2.3");
    EXPECT_STREQ(f.package_name, "Full");
    EXPECT_STREQ(f.name, "A");
    // This feature names its own author. The links, the source and the license fields' companions
    // come from the package, as the values below show.
    EXPECT_STREQ(f.author, "Fay");
    EXPECT_EQ(f.author_link_count, 1);
    EXPECT_STREQ(f.author_links[0].url, "https://example.org/site");
    EXPECT_STREQ(f.description, "Feature A");
    EXPECT_STREQ(f.source_name, "Home");
    EXPECT_STREQ(f.source_url, "https://example.org/full");
    EXPECT_STREQ(f.group, "Look");
    EXPECT_STREQ(f.note, "");
    EXPECT_EQ(f.has_note, 0);
    EXPECT_EQ(f.camera, 0);
    EXPECT_EQ(f.enabled, 1);
    EXPECT_EQ(f.option_count, 2);
    EXPECT_EQ(f.hidden, 1);
    // 1 stands for the experimental channel. A feature without a channel of its own shows 0, and
    // the developer channel, set at the end of this test, shows 2.
    EXPECT_EQ(f.channel, 1);
    EXPECT_EQ(f.quick, 1);
    EXPECT_EQ(f.vsync_off, 1);
    ASSERT_EQ(p->feature_get(p->user, 1, &f), 1);
    EXPECT_STREQ(f.id, "b");
    // `b` names no author, so the record shows the one of the package.
    EXPECT_STREQ(f.author, "Pat") << "the package's author";
    EXPECT_STREQ(f.description, "");
    EXPECT_STREQ(f.group, "General") << "an empty group";
    EXPECT_EQ(f.enabled, 0);
    EXPECT_EQ(f.option_count, 1);
    EXPECT_EQ(f.hidden, 0);
    EXPECT_EQ(f.channel, 0) << "the package's channel";
    EXPECT_EQ(f.quick, 0);
    EXPECT_EQ(f.vsync_off, 0);
    ASSERT_EQ(p->feature_get(p->user, 3, &f), 1);
    EXPECT_STREQ(f.package_id, "zed");
    EXPECT_STREQ(f.id, "b");
    EXPECT_EQ(f.channel, 0);
    f = junk<TolvikLauncherCModFeature>();
    EXPECT_EQ(p->feature_get(p->user, 4, &f), 0);
    EXPECT_EQ(p->feature_get(p->user, -1, &f), 0);
    EXPECT_EQ(p->feature_get(p->user, 0, nullptr), 0);
    EXPECT_TRUE(untouched(f));

    // The player's quick choice overrides the manifest's; a refusal names the feature and keeps the last reason.
    ASSERT_EQ(p->feature_set_quick(p->user, "full", "b", 1), 1);
    // The manifest has quick on for `a` and leaves it off for `b`; the player's two choices turn
    // both around.
    ASSERT_EQ(p->feature_set_quick(p->user, "full", "a", 0), 1);
    ASSERT_EQ(p->feature_get(p->user, 1, &f), 1);
    EXPECT_EQ(f.quick, 1);
    ASSERT_EQ(p->feature_get(p->user, 0, &f), 1);
    EXPECT_EQ(f.quick, 0);
    EXPECT_EQ(p->feature_set_quick(p->user, "full", "zz", 1), 0);
    EXPECT_STREQ(p->error(p->user), "unknown feature: full/zz");
    EXPECT_EQ(p->feature_set_quick(p->user, nullptr, "a", 1), 0);
    EXPECT_EQ(p->feature_set_quick(p->user, "full", nullptr, 1), 0);
    EXPECT_STREQ(p->error(p->user), "unknown feature: full/zz");
    ASSERT_EQ(p->feature_set_quick(p->user, "full", "a", 1), 1);
    EXPECT_STREQ(p->error(p->user), "unknown feature: full/zz") << "a quick change leaves the last reason";

    // Diagnostics concern a feature through either of their pairs, both halves matching.
    auto& diagnostics = mod_runtime_state().last_plan.diagnostics;
    // A row holds message, subject, the pair of package and feature, and the related pair. The
    // fourth row is rewritten below, since it starts as a repeat of the third.
    diagnostics = {
        {"first", "main_exe:0x10", "full", "a", "zed", "b"},
        {"second", "plugin:x", "zed", "a", "full", "a"},
        {"other feature", "s", "full", "b", "zed", "a"},
        {"half pairs", "s", "full", "b", "zed", "a"},
        {"crossed", "s", "zed", "a", "full", "b"},
        {"inside", "s", "full", "b", "full", "a"},
    };
    // The row becomes zed/a related to full/b. It contains both "full" and "a", but not in the
    // same pair, so it would be counted for full/a by a check that looks at the halves one by one.
    diagnostics[3].feature = "a", diagnostics[3].package = "zed", diagnostics[3].related_package = "full",
    diagnostics[3].related_feature = "b";
    // For full/a these are "first" through its own pair, and "second" and "inside" through the
    // related pair. For full/b they are "other feature", "half pairs", "crossed" and "inside",
    // which makes four. "inside" counts for both, because both parties are in `full`.
    EXPECT_EQ(p->diagnostic_count(p->user, "full", "a"), 3);
    EXPECT_EQ(p->diagnostic_count(p->user, "full", "b"), 4);
    EXPECT_EQ(p->diagnostic_count(p->user, "zed", "b"), 1);
    EXPECT_EQ(p->diagnostic_count(p->user, "full", "zz"), 0);
    EXPECT_EQ(p->diagnostic_count(p->user, nullptr, "a"), 0);
    EXPECT_EQ(p->diagnostic_count(p->user, "full", nullptr), 0);
    TolvikLauncherCModDiagnostic d = junk<TolvikLauncherCModDiagnostic>();
    ASSERT_EQ(p->diagnostic_get(p->user, "full", "a", 0, &d), 1);
    EXPECT_TRUE(zero_after_text(d.message));
    EXPECT_EQ(d.severity, 2);
    EXPECT_STREQ(d.subject, "main_exe:0x10");
    EXPECT_STREQ(d.message, "first");
    // The record names the party on the other side, so for full/a that is the related pair of the
    // first row. In the second row, where full/a is itself the related pair, it is the first pair.
    EXPECT_EQ(std::string(d.other_package) + "/" + d.other_feature, "zed/b");
    ASSERT_EQ(p->diagnostic_get(p->user, "full", "a", 1, &d), 1);
    EXPECT_STREQ(d.message, "second");
    EXPECT_EQ(std::string(d.other_package) + "/" + d.other_feature, "zed/a") << "the other party of a related pair";
    ASSERT_EQ(p->diagnostic_get(p->user, "full", "a", 2, &d), 1);
    EXPECT_STREQ(d.message, "inside");
    EXPECT_EQ(std::string(d.other_package) + "/" + d.other_feature, "full/b") << "the same package, another feature";
    // Three diagnostics concern full/a, so index 3 is past the end; none of the refused calls may
    // touch the record.
    d = junk<TolvikLauncherCModDiagnostic>();
    EXPECT_EQ(p->diagnostic_get(p->user, "full", "a", 3, &d), 0);
    EXPECT_EQ(p->diagnostic_get(p->user, "full", "a", -1, &d), 0);
    EXPECT_EQ(p->diagnostic_get(p->user, nullptr, "a", 0, &d), 0);
    EXPECT_EQ(p->diagnostic_get(p->user, "full", nullptr, 0, &d), 0);
    EXPECT_EQ(p->diagnostic_get(p->user, "full", "a", 0, nullptr), 0);
    EXPECT_TRUE(untouched(d));
    // The index counts only the rows that concern the feature: "other feature" is 0, "half pairs"
    // 1 and "crossed" 2, although "crossed" is the fifth row of the list.
    ASSERT_EQ(p->diagnostic_get(p->user, "full", "b", 2, &d), 1);
    EXPECT_STREQ(d.message, "crossed");
    // The first diagnostic of a feature is its note.
    ASSERT_EQ(p->feature_get(p->user, 0, &f), 1);
    EXPECT_EQ(f.has_note, 1);
    EXPECT_STREQ(f.note, "first");
    ASSERT_EQ(p->feature_get(p->user, 1, &f), 1);
    EXPECT_STREQ(f.note, "other feature");
    ASSERT_EQ(p->feature_get(p->user, 2, &f), 1);
    EXPECT_STREQ(f.note, "second") << "zed/a, through its own pair";
    // `diagnostics` is a reference into the runtime's state, so it is emptied before the checks
    // that follow.
    diagnostics.clear();

    // A package whose chosen version is gone lists nothing, though it still counts.
    mod_runtime_manager().selections["full"].version = "9.9.9";
    // The two packages are still counted, but the record of `full` cannot be made without its
    // version. Its features drop out of the list, so zed/a moves from index 2 to index 0.
    EXPECT_EQ(p->package_count(p->user), 2);
    TolvikLauncherCModPackage pkg{};
    EXPECT_EQ(p->package_get(p->user, 0, &pkg), 0);
    EXPECT_EQ(p->feature_count(p->user), 2);
    ASSERT_EQ(p->feature_get(p->user, 0, &f), 1);
    EXPECT_STREQ(f.package_id, "zed");
    TolvikLauncherCModVersion v{};
    ASSERT_EQ(p->version_get(p->user, "full", 0, &v), 1);
    // The installed 1.2.3 is not the chosen 9.9.9, so it is neither selected nor in use and may be
    // removed.
    EXPECT_EQ(v.selected, 0);
    EXPECT_EQ(v.removable, 1);
    // An empty version means that none is chosen and the installed one is used again; full/b is
    // therefore back at index 1 in the loop below.
    mod_runtime_manager().selections["full"].version.clear();

    // The developer channel shows as 2, and a value past the known channels as stable.
    ModFeature& b = mod_runtime_manager().catalog["full"]["1.2.3"].features[1];
    // 3 is cast to the enum to get a channel past those the launcher knows. It must come out as 0
    // and not be passed through as a number.
    for (const auto& [channel, shown] : std::vector<std::pair<ModChannel, int>>{{ModChannel::Developer, 2},
                                                                               {ModChannel(3), 0}}) {
        b.channel = channel;
        ASSERT_EQ(p->feature_get(p->user, 1, &f), 1);
        EXPECT_STREQ(f.id, "b");
        EXPECT_EQ(f.channel, shown) << int(channel);
    }
}

// Takes one file, one folder and one directory resource through three states: nothing picked,
// picked and fitting, and picked but changed on the disk since. The status is worked out when the
// record is asked for, not when the path was set.
TEST_F(LauncherProvider, ResourceRecordsSayWhetherTheChosenPathFitsItsFormat)
{
    modtest::put_package(tree, "installed", "full", "1.2.3", full_package());
    init();
    // `a` has five resources in the manifest. `secret` is hidden and `when` waits for the option
    // `flag`, which leaves tool, dir and tree at the indexes 0 to 2.
    ASSERT_EQ(p->feature_resource_count(p->user, "full", "a"), 3) << "hidden and inactive ones are not listed";
    EXPECT_EQ(p->feature_resource_count(p->user, "full", "b"), 1) << "its own tool, not a's of the same id";
    EXPECT_EQ(p->feature_resource_count(p->user, "full", nullptr), 0);
    EXPECT_EQ(p->feature_resource_count(p->user, "nope", "a"), 0);

    // Fills a junk record on each call, so leftovers from an earlier resource cannot pass for
    // values of this one.
    auto get = [&](int index) {
        TolvikLauncherCModResource r = junk<TolvikLauncherCModResource>();
        EXPECT_EQ(p->feature_resource_get(p->user, "full", "a", index, &r), 1) << index;
        return r;
    };
    TolvikLauncherCModResource r = get(0);
    EXPECT_TRUE(zero_after_text(r.label));
    EXPECT_STREQ(r.id, "tool");
    EXPECT_STREQ(r.label, "Tool");
    EXPECT_STREQ(r.description, "A tool");
    EXPECT_STREQ(r.file_patterns, "*.bin");
    EXPECT_STREQ(r.file_description, "Binary");
    // The manifest gives no format for this resource, and it is shown as "file".
    EXPECT_STREQ(r.format, "file");
    EXPECT_EQ(r.required, 1);
    EXPECT_STREQ(r.path, "");
    EXPECT_STREQ(r.status, "Not selected");
    EXPECT_EQ(r.present, 0);
    r = get(1);
    EXPECT_STREQ(r.id, "dir");
    EXPECT_STREQ(r.format, "folder");
    EXPECT_EQ(r.required, 0);
    EXPECT_STREQ(r.description, "");

    // Each picked while it fitted; what is at the path now decides.
    const std::string tool = tree.write("picked/tool.bin", "tool").string();
    const std::string dir = tree.mkdir("picked/dir").string();
    const std::string trunk = tree.mkdir("picked/tree").string();
    ASSERT_EQ(p->feature_resource_set_path(p->user, "full", "a", "tool", tool.c_str()), 1) << p->error(p->user);
    ASSERT_EQ(p->feature_resource_set_path(p->user, "full", "a", "dir", dir.c_str()), 1) << p->error(p->user);
    ASSERT_EQ(p->feature_resource_set_path(p->user, "full", "a", "tree", trunk.c_str()), 1) << p->error(p->user);
    // The three paths stand in the order of the indexes, so the loop checks each resource against
    // the path picked for it.
    for (int index = 0; index < 3; ++index) {
        r = get(index);
        EXPECT_EQ(std::string(r.path), (std::vector<std::string>{tool, dir, trunk})[size_t(index)]);
        EXPECT_STREQ(r.status, "Selected") << r.id;
        EXPECT_EQ(r.present, 1) << r.id;
    }
    // Each path is spoiled in a different way: the file becomes a directory, the folder becomes a
    // file, and the directory disappears. In the first two cases something still exists at the
    // path, so a check for existence alone would call it present.
    std::filesystem::remove(tool);
    std::filesystem::create_directory(tool);
    std::filesystem::remove(dir);
    tree.write("picked/dir", "now a file");
    std::filesystem::remove(trunk);
    // The three cases show the same status, also where the path holds something of the wrong kind.
    for (int index = 0; index < 3; ++index) {
        r = get(index);
        EXPECT_STREQ(r.status, "Selected path is missing") << r.id;
        EXPECT_EQ(r.present, 0) << r.id;
    }
    r = junk<TolvikLauncherCModResource>();
    EXPECT_EQ(p->feature_resource_get(p->user, "full", "a", 3, &r), 0);
    EXPECT_EQ(p->feature_resource_get(p->user, "full", "a", -1, &r), 0);
    EXPECT_EQ(p->feature_resource_get(p->user, "full", nullptr, 0, &r), 0);
    EXPECT_EQ(p->feature_resource_get(p->user, "nope", "a", 0, &r), 0);
    EXPECT_EQ(p->feature_resource_get(p->user, "full", "a", 0, nullptr), 0);
    EXPECT_TRUE(untouched(r));

    // A resource whose condition holds joins the list.
    ASSERT_EQ(p->feature_set_option(p->user, "full", "a", "flag", "true"), 1) << p->error(p->user);
    // Setting `flag` to "true" satisfies the condition of `when`, which joins at its manifest
    // place after the other three, at index 3.
    EXPECT_EQ(p->feature_resource_count(p->user, "full", "a"), 4);
    EXPECT_STREQ(get(3).id, "when");
}

// Checks the flags in the provider table and then the two kinds of commit, local and netplay: what
// they report, what they do with the last error, and which timing stage they open and close.
TEST_F(LauncherProvider, TheTableCarriesItsFlagsAndCommitsReportTheirFailures)
{
    // Asking for the provider again gives a table with the same function, so the launcher may
    // fetch it more than once.
    EXPECT_EQ(p->feature_set_quick, mod_runtime_launcher_provider()->feature_set_quick);
    ASSERT_NE(p->feature_set_quick, nullptr);
    // The flag is read through the pointer obtained in SetUp, so the setting reaches a table that
    // has already been handed out.
    mod_runtime_set_hide_hidden_features(true);
    EXPECT_EQ(p->hide_hidden_features, 1);
    mod_runtime_set_hide_hidden_features(false);
    EXPECT_EQ(p->hide_hidden_features, 0);
    EXPECT_EQ(p->prepare_supported, 0);

    modtest::put_package(tree, "installed", "pkg", "1.0.0", two_features("pkg", "1.0.0"));
    init();
    // A netplay game on a disc the game does not take is refused with the host's reason.
    ModHostDiscServices host;
    // Succeeds with an empty digest: the disc can be read, but there is no digest for it. The
    // refusals in this test therefore come from the check on the disc path and not from hashing.
    host.content_sha256 = [](const std::string&, std::string& d, std::string*) {
        d.clear();
        return true;
    };
    // Accepts one path and puts the path into its reason, so the error text shows what the
    // provider passed on. For a null path the text ends after the colon, so null arrives as an
    // empty path.
    host.required_disc_matches = [](const std::string& path, std::string* error) {
        if (path == "right.cue") return true;
        *error = "not the game's disc: " + path;
        return false;
    };
    mod_runtime_set_host_disc_services(host);
    // Each commit is one launch-timing stage, marked good only when it succeeded.
    static std::vector<std::pair<int32_t, int>> stages;
    stages.clear();
    // The first hook opens a stage: it stores the number with -1 for "not finished" and returns
    // the address of that entry as the scope. The second gets the address back and writes the
    // result there.
    const ModLaunchTimingHooks hooks = {
        [](int32_t stage, const char*, const char*) -> void* {
            stages.push_back({stage, -1});
            return &stages.back();
        },
        [](void* scope, int ok) { static_cast<std::pair<int32_t, int>*>(scope)->second = ok; },
    };
    // The hooks hand out addresses of entries in this vector. Growing past its capacity would move
    // the entries and leave those addresses dangling, so room for 256 is made before the hooks are
    // installed; the size is checked at the end.
    stages.reserve(256);
    mod_runtime_set_launch_timing(&hooks);
    EXPECT_EQ(p->commit_netplay(p->user, "wrong.cue"), 0);
    EXPECT_STREQ(p->error(p->user), "not the game's disc: wrong.cue");
    EXPECT_EQ(p->commit_netplay(p->user, nullptr), 0);
    EXPECT_STREQ(p->error(p->user), "not the game's disc: ");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(p->commit_netplay(p->user, "right.cue"), 1) << p->error(p->user);
    ::testing::internal::GetCapturedStdout();
    // The refusals before it left a reason, so the empty text shows that a good commit clears it.
    EXPECT_STREQ(p->error(p->user), "") << "a commit clears the last reason";
    EXPECT_TRUE(mod_runtime_plan().plugins.empty());
    mod_runtime_end_netplay();
    // The same with the content negotiated: the player's own plan, and the last reason gone.
    mod_runtime_set_netplay_content_negotiation(true);
    // With negotiation on, the commit takes another path through the runtime, and the disc must be
    // refused there with the same reason.
    EXPECT_EQ(p->commit_netplay(p->user, "wrong.cue"), 0);
    EXPECT_STREQ(p->error(p->user), "not the game's disc: wrong.cue");
    EXPECT_EQ(p->commit_netplay(p->user, "right.cue"), 1) << p->error(p->user);
    EXPECT_STREQ(p->error(p->user), "");
    EXPECT_EQ(mod_runtime_session_plan_fp().size(), 64u) << "the player's plan is the session's";
    mod_runtime_end_netplay();
    mod_runtime_set_netplay_content_negotiation(false);

    // A local commit whose plan cannot be made says why, and the next good one clears it.
    mod_runtime_manager().selections["pkg"].version = "9.9.9";
    // The chosen version 9.9.9 is not installed. The disc is right here, so the failure belongs to
    // the plan.
    EXPECT_EQ(p->commit(p->user, "right.cue"), 0);
    EXPECT_STRNE(p->error(p->user), "");
    // The plan is good again; what refuses the next commit is the missing disc path.
    mod_runtime_manager().selections["pkg"].version = "1.0.0";
    EXPECT_EQ(p->commit(p->user, nullptr), 0) << "no disc is an empty path";
    EXPECT_STREQ(p->error(p->user), "not the game's disc: ");
    EXPECT_EQ(p->commit(p->user, "right.cue"), 1) << p->error(p->user);
    EXPECT_STREQ(p->error(p->user), "");
    // The hooks refer to the static list of this test, so they are taken out before its content is
    // judged and before other tests run.
    mod_runtime_set_launch_timing(nullptr);
    ASSERT_LE(stages.size(), 256u);
    std::vector<std::pair<int32_t, int>> provider_stages;  // the steps inside a commit have stages of their own
    for (const auto& stage : stages)
        if (stage.first == MOD_LAUNCH_PROVIDER_COMMIT || stage.first == MOD_LAUNCH_PROVIDER_NETPLAY_COMMIT)
            provider_stages.push_back(stage);
    // Stage 15 is the netplay commit and stage 0 the local one. The five netplay commits ran
    // wrong, null, right, wrong, right, which gives 0, 0, 1, 0, 1. The three local ones ran with a
    // missing version, without a disc, and well, which gives 0, 0, 1. A -1 here would mean a stage
    // that was opened and not closed.
    EXPECT_EQ(provider_stages,
              (std::vector<std::pair<int32_t, int>>{{15, 0}, {15, 0}, {15, 1}, {15, 0}, {15, 1}, {0, 0}, {0, 0}, {0, 1}}));
    modtest::no_disc_digests();
}

// Sends edits through the provider for two kinds of package: `old` has an option without a feature
// and is switched as a whole, while `pkg` has features. The reasons for the refusals come from the
// package manager, and the test follows how the last one is kept or cleared.
TEST_F(LauncherProvider, EditsReachThePackageManagerAndReportItsReasons)
{
    modtest::put_package(tree, "installed", "old", "1.0.0",
                         modtest::manifest(11, "",
                                           "[[option]]\nid = \"level\"\nlabel = \"Level\"\ntype = \"integer\"\n"
                                           "default = 1\nmin = 0\nmax = 5\n",
                                           "old", "1.0.0"));
    modtest::put_package(tree, "installed", "pkg", "1.0.0", two_features("pkg", "1.0.0"));
    init();
    // Reads the switch of the package at index 0 and checks that it is `old`, which comes before
    // `pkg` by id.
    auto enabled = [&] {
        TolvikLauncherCModPackage pkg{};
        EXPECT_EQ(p->package_get(p->user, 0, &pkg), 1);
        EXPECT_STREQ(pkg.id, "old");
        return pkg.enabled;
    };
    ASSERT_EQ(p->enable(p->user, "old", 1), 1) << p->error(p->user);
    EXPECT_EQ(enabled(), 1);
    ASSERT_EQ(p->set_option(p->user, "old", "level", "3"), 1) << p->error(p->user);
    TolvikLauncherCModOption o{};
    // The record shows the set value 3 and still gives the manifest's 1 as the default, so the
    // launcher can offer a way back.
    ASSERT_EQ(p->option_get(p->user, "old", 0, &o), 1);
    EXPECT_STREQ(o.value, "3") << "the package's own value";
    EXPECT_STREQ(o.default_value, "1");
    EXPECT_NE(read_file(tree.path("mods/state.toml")).find("level"), std::string::npos) << "each edit is saved";

    // The package is switched on at this point, and a version in use cannot be removed. The same
    // call succeeds at the end, after the package has been switched off.
    EXPECT_EQ(p->remove(p->user, "old", "1.0.0"), 0);
    EXPECT_STREQ(p->error(p->user), "cannot remove an active package version");
    // The option exists, but it belongs to feature `a`. The call for a whole package has no place
    // to name the feature and is therefore refused.
    EXPECT_EQ(p->set_option(p->user, "pkg", "speed", "3"), 0);
    EXPECT_STREQ(p->error(p->user), "feature-style package options must name a feature");
    EXPECT_EQ(p->enable(p->user, "pkg", 1), 0);
    EXPECT_STREQ(p->error(p->user), "feature-style packages must be enabled per feature");
    // Leaves the reason that the calls with missing texts below must not replace.
    EXPECT_EQ(p->select(p->user, "old", "2.0.0"), 0);
    EXPECT_STREQ(p->error(p->user), "package version is not installed");

    // Any text left out refuses the edit at once and keeps the last reason.
    const char* n = nullptr;
    EXPECT_EQ(p->remove(p->user, n, "1.0.0"), 0);
    EXPECT_EQ(p->remove(p->user, "old", n), 0);
    EXPECT_EQ(p->select(p->user, n, "1.0.0"), 0);
    EXPECT_EQ(p->select(p->user, "old", n), 0);
    EXPECT_EQ(p->set_option(p->user, n, "level", "3"), 0);
    EXPECT_EQ(p->set_option(p->user, "old", n, "3"), 0);
    EXPECT_EQ(p->set_option(p->user, "old", "level", n), 0);
    EXPECT_EQ(p->feature_resource_set_path(p->user, n, "a", "r", "/x"), 0);
    EXPECT_EQ(p->feature_resource_set_path(p->user, "pkg", n, "r", "/x"), 0);
    EXPECT_EQ(p->feature_resource_set_path(p->user, "pkg", "a", n, "/x"), 0);
    EXPECT_EQ(p->feature_resource_set_path(p->user, "pkg", "a", "r", n), 0);
    EXPECT_EQ(p->install(p->user, n), 0);
    // Still the reason of the refused select: a call with a missing text returns before it could
    // set one.
    EXPECT_STREQ(p->error(p->user), "package version is not installed");

    ASSERT_EQ(p->enable(p->user, "old", 0), 1) << p->error(p->user);
    EXPECT_STREQ(p->error(p->user), "") << "a good edit clears the last reason";
    EXPECT_EQ(enabled(), 0);
    ASSERT_EQ(p->select(p->user, "old", "1.0.0"), 1) << p->error(p->user);
    // The order matters: switching off first makes the version removable. Afterwards both the
    // catalog and the folder on the disk must be without it.
    ASSERT_EQ(p->remove(p->user, "old", "1.0.0"), 1) << p->error(p->user);
    EXPECT_EQ(p->version_count(p->user, "old"), 0);
    EXPECT_FALSE(std::filesystem::exists(tree.path("mods/installed/old/1.0.0")));
}

// A plugin that forces vsync off marks its feature for the launcher from then
// on. The mark is kept for the process, so this runs in a fresh copy.
TEST_F(LauncherProvider, AFeatureWhosePluginForcedVsyncOffSaysSo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    modtest::put_package(tree, "installed", "pkg", "1.0.0", two_features("pkg", "1.0.0"));
    init();
    // Checks pkg/b before and after the note, and pkg/a at the end, so the mark has to land on the
    // right feature of two in the same package.
    auto forced = [&]() -> std::string {
        TolvikLauncherCModFeature f{};
        if (p->feature_get(p->user, 1, &f) != 1 || f.vsync_off != 0) return "pkg/b starts with vsync";
        ModResolution::Plugin plugin;
        plugin.package = "pkg";
        plugin.feature = "b";
        // The note takes no argument, so the runtime has to learn from the current plugin which
        // feature is meant. The pointer refers to a local object and is set back to null right
        // after the call, before that object goes away.
        mod_runtime_state().current_plugin = &plugin;
        ::testing::internal::CaptureStdout();
        mod_runtime_note_vsync_forced_off();
        ::testing::internal::GetCapturedStdout();
        mod_runtime_state().current_plugin = nullptr;
        if (p->feature_get(p->user, 1, &f) != 1 || f.vsync_off != 1) return "pkg/b not marked";
        // pkg/a is on by default and belongs to the same package; a mark kept per package and not
        // per feature would show up here.
        if (p->feature_get(p->user, 0, &f) != 1 || f.vsync_off != 0) return "pkg/a marked too";
        return "";
    };
    EXPECT_EXIT(
        {
            const std::string failure = forced();
            std::fprintf(stderr, "%s", failure.c_str());
            exit_child(!failure.empty());
        },
        ::testing::ExitedWithCode(0), "^$");
}

// With the lobby open, a title whose profile has a loading option lists only
// that option's feature. The profile is kept for the process, so this runs in
// a fresh copy of the test program.
TEST_F(LauncherProvider, TheLobbyViewListsOnlyTheTitlesLoadingFeature)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The package `load` lists its feature `other` before `resident`, so in the lobby the loading
    // feature has to be found by name; the first feature of the package would be the wrong one.
    modtest::put_package(tree, "installed", "load", "1.0.0",
                         modtest::manifest(11, "",
                                           "[[feature]]\nid = \"other\"\nname = \"Other\"\n"
                                           "[[feature]]\nid = \"resident\"\nname = \"Resident\"\n",
                                           "load", "1.0.0"));
    modtest::put_package(tree, "installed", "pkg", "1.0.0", two_features("pkg", "1.0.0"));
    init();
    // The lobby filter needs a profile with a loading option. Here the lobby is open first without
    // a profile and then with one that has no such option, and in both cases the four features of
    // the two packages stay listed.
    auto no_profile = [&]() -> std::string {
        if (p->hide_hidden_features != 0) return "hidden features are hidden from the start";
        mod_runtime_set_netplay_lobby_view(true);
        if (p->feature_count(p->user) != 4) return "a lobby without a title profile hides features";
        static PSXModNetplayProfile title{};
        title.simulation_plugin = "title.sim";
        title.version = "2.0";
        if (psx_mod_register_netplay_profile(&title) != 1) return "profile refused";
        if (p->feature_count(p->user) != 4) return "a lobby of a title without a loading option hides features";
        // With a title profile the netplay commit is the title's: refused until its simulation plugin exists.
        ::testing::internal::CaptureStdout();
        // The results and the reason are saved first and judged after the captured output has been
        // taken back, so no early return leaves stdout redirected. The reason is copied because
        // the later commit clears the provider's text.
        const int refused = p->commit_netplay(p->user, "");
        const std::string why = p->error(p->user);
        if (!mod_register_activation_plugin("title.sim", [] {})) return "sim plugin";
        const int committed = p->commit_netplay(p->user, "");
        ::testing::internal::GetCapturedStdout();
        if (refused != 0 || why.empty()) return "a title commit without its plugin: " + why;
        if (committed != 1) return std::string("the title's commit: ") + p->error(p->user);
        if (*p->error(p->user)) return std::string("the title's commit keeps the last reason: ") + p->error(p->user);
        return "";
    };
    EXPECT_EXIT(
        {
            const std::string failure = no_profile();
            std::fprintf(stderr, "%s", failure.c_str());
            exit_child(!failure.empty());
        },
        ::testing::ExitedWithCode(0), "^$");
    auto lobby = [&]() -> std::string {
        static PSXModNetplayProfile title{};
        title.simulation_plugin = "title.sim";
        title.version = "2.0";
        title.loading_package = "load", title.loading_feature = "resident", title.loading_plugin = "title.load";
        if (psx_mod_register_netplay_profile(&title) != 1) return "profile refused";
        // The profile alone does not filter the list; that takes the lobby view, which is off
        // until it is switched on in the next line.
        if (p->feature_count(p->user) != 4) return "the lobby starts closed";
        mod_runtime_set_netplay_lobby_view(true);
        // One feature of the four is left, and index 0 must lead to it: the getter has to use the
        // same filtered list as the count.
        if (p->feature_count(p->user) != 1) return "lobby lists " + std::to_string(p->feature_count(p->user));
        TolvikLauncherCModFeature f{};
        if (p->feature_get(p->user, 0, &f) != 1) return "no feature 0";
        if (std::string(f.package_id) + "/" + f.id != "load/resident") return std::string("lobby shows ") + f.id;
        if (p->feature_get(p->user, 1, &f) != 0) return "a second feature";
        mod_runtime_set_netplay_lobby_view(false);
        if (p->feature_count(p->user) != 4) return "closing the lobby keeps the filter";
        // With the lobby closed the indexes are those of the full list again: load/other,
        // load/resident, pkg/a, pkg/b, so index 3 is pkg/b.
        if (p->feature_get(p->user, 3, &f) != 1 || std::string(f.package_id) + "/" + f.id != "pkg/b")
            return "the full list's last feature";
        return "";
    };
    EXPECT_EXIT(
        {
            const std::string failure = lobby();
            std::fprintf(stderr, "%s", failure.c_str());
            exit_child(!failure.empty());
        },
        ::testing::ExitedWithCode(0), "^$");
}
