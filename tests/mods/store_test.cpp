/*
 * Runs the mod package manager against real folders in temporary trees and checks both its public
 * maps and what is left on disk. One group of tests scans mods/bundled and mods/installed into the
 * catalog, moves packages out of the older mods/packages folder and looks up versions and quick
 * features. The other saves and loads the player's choices in mods/state.toml. Catalog checks
 * depend on a scan having run, and a change to the folders shows up after another scan. Failures
 * are provoked with plain files where folders belong, process limits, a second file system,
 * symlinks and a FIFO, so a POSIX system is needed.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/mods/mod_fixtures.h"

using namespace LumivaneV4;
using modtest::feature_package;
using modtest::manifest;
using modtest::put_package;

namespace {

// Builds a manager on the tree's mods folder and scans it once. EXPECT is used because a gtest
// ASSERT returns without a value and would not compile in a function that returns one; a failed
// scan is therefore recorded and the caller still gets the manager.
ModPackageManager scanned(const TempTree& tree, std::string* error = nullptr)
{
    ModPackageManager m(tree.path("mods"));
    std::string e;
    EXPECT_TRUE(m.scan(&e)) << e;
    if (error) *error = e;
    return m;
}

}  // namespace

// Nothing is put in the tree first, and a scan of that counts as success with no packages, not as
// an error.
TEST(ModStore, MissingRootScansEmpty)
{
    TempTree tree;
    const ModPackageManager m = scanned(tree);
    EXPECT_TRUE(m.catalog.empty());
    EXPECT_TRUE(m.scan_messages.empty());
}

TEST(ModStore, InstalledCopiesOverrideBundledOnes)
{
    TempTree tree;
    put_package(tree, "bundled", "foo", "1.0.0", manifest(1, "", "", "foo", "1.0.0"));
    // The author line marks this copy, since id and version are the same as in the bundled one; it
    // shows below which of the two won.
    put_package(tree, "installed", "foo", "1.0.0", manifest(1, "author = \"player\"", "", "foo", "1.0.0"));
    put_package(tree, "installed", "foo", "2.0.0", manifest(1, "", "", "foo", "2.0.0"));
    put_package(tree, "bundled", "bar", "1.0.0", manifest(1, "", "", "bar", "1.0.0"));
    tree.mkdir("mods/installed/foo/3.0.0");  // no manifest: skipped silently
    const ModPackageManager m = scanned(tree);
    // Three foo folders hold a manifest, but the two 1.0.0 copies share one catalog slot, which
    // leaves 1.0.0 and 2.0.0.
    ASSERT_EQ(m.catalog.at("foo").size(), 2u);
    const ModPackage& same = m.catalog.at("foo").at("1.0.0");
    EXPECT_EQ(same.origin, ModPackageOrigin::Installed);
    EXPECT_EQ(same.author, "player");
    EXPECT_TRUE(same.overrides_bundled);
    // No bundled 2.0.0 exists, yet the flag is set: a bundled copy of the same id in another
    // version is enough.
    EXPECT_TRUE(m.catalog.at("foo").at("2.0.0").overrides_bundled);
    EXPECT_EQ(m.catalog.at("bar").at("1.0.0").origin, ModPackageOrigin::Bundled);
    EXPECT_FALSE(m.catalog.at("bar").at("1.0.0").overrides_bundled);
    EXPECT_TRUE(m.scan_messages.empty());
}

// Three ways to be refused: a folder version that differs from the manifest (1.0.0 against 1.0.1),
// a folder id that differs (baz against bar), and a manifest with nothing but its format version.
// None enters the catalog, and one message comes out for each.
TEST(ModStore, RejectedFoldersAreReported)
{
    TempTree tree;
    put_package(tree, "installed", "foo", "1.0.0", manifest(1, "", "", "foo", "1.0.1"));
    put_package(tree, "installed", "baz", "1.0.0", manifest(1, "", "", "bar", "1.0.0"));
    put_package(tree, "installed", "bad", "1.0.0", "format_version = 1\n");
    const ModPackageManager m = scanned(tree);
    EXPECT_TRUE(m.catalog.empty());
    std::vector<std::string> messages = m.scan_messages;
    // Sorting makes the checks independent of the order in which folders are visited. The messages
    // start with the path, so they fall as bad, baz, foo.
    std::sort(messages.begin(), messages.end());
    ASSERT_EQ(messages.size(), 3u);
    // rfind with position 0 can match at the start alone, so a result of 0 means "starts with".
    // The reason after the path is left open here, while the two mismatch messages are compared in
    // full.
    EXPECT_EQ(messages[0].rfind(tree.path("mods/installed/bad/1.0.0/manifest.toml").string() + ": ", 0), 0u);
    EXPECT_EQ(messages[1], tree.path("mods/installed/baz/1.0.0/manifest.toml").string() +
                               ": package path does not match manifest id/version");
    EXPECT_EQ(messages[2], tree.path("mods/installed/foo/1.0.0/manifest.toml").string() +
                               ": package path does not match manifest id/version");
}

TEST(ModStore, DeveloperFeaturesNeverReachTheCatalog)
{
    TempTree tree;
    // Here the whole package is on the developer channel, so the package itself must vanish.
    put_package(tree, "installed", "dev", "1.0.0", manifest(1, "channel = \"developer\"", "", "dev"));
    // Only one feature of this package is on the developer channel. Both features own an option
    // with the id "o", so the option that survives has to be told apart by its owner, not by its
    // id.
    put_package(
        tree, "installed", "mix", "1.0.0",
        manifest(
            6, "",
            modtest::kFeature +
                "[[feature]]\nid = \"d\"\nname = \"D\"\nchannel = \"developer\"\n"
                "[[option]]\nfeature = \"d\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n"
                "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n"
                "[[patch]]\nfeature = \"d\"\ntarget = \"disc_user\"\noffset = 0\nexpected = \"00\"\nreplace = \"01\"\n",
            "mix"));
    const ModPackageManager m = scanned(tree);
    EXPECT_FALSE(m.catalog.count("dev"));
    // Leaving out developer content is not an error: neither the dropped package nor the dropped
    // feature produces a message.
    EXPECT_TRUE(m.scan_messages.empty());
    const ModPackage& p = m.catalog.at("mix").at("1.0.0");
    ASSERT_EQ(p.features.size(), 1u);
    EXPECT_EQ(p.features[0].id, "f");
    ASSERT_EQ(p.options.size(), 1u);
    EXPECT_EQ(p.options[0].feature, "f");
    // The one patch belongs to "d", so the list ends up empty although the package itself stays.
    EXPECT_TRUE(p.patches.empty());

    // Every other kind of entry a developer feature owns goes with it.
    const std::string d = "[[feature]]\nid = \"d\"\nname = \"D\"\nchannel = \"developer\"\n";
    // Builds the same five kinds of entry for a given owner. Two calls give sets that differ in
    // nothing but the feature name, so whatever is missing after the scan was dropped because of
    // its owner.
    const auto owned = [](const std::string& owner) {
        return "[[constraint]]\nfeature = \"" + owner + "\"\nkind = \"requires_feature\"\nrequires_feature = \"f\"\n"
               "[[requirement]]\nfeature = \"" + owner + "\"\npackage = \"b\"\nrequires_feature = \"g\"\n"
               "[[plugin]]\nfeature = \"" + owner + "\"\nid = \"psx.fast-loading\"\n"
               "[[resource]]\nfeature = \"" + owner + "\"\nid = \"r\"\nlabel = \"R\"\n"
               "[[overlay]]\nfeature = \"" + owner + "\"\ntarget = \"disc_user\"\noffset = 0\nfile = \"o.bin\"\n"
               "sha256 = \"65c74c15a686187bb6bbf9958f494fc6b80068034a659a9ad44991b08c58f2d2\"\n";
    };
    // (The disc digest belongs to the manifest's one target: overlays need it.)
    const std::string digest = "disc_sha256 = \"" + std::string(64, 'a') + "\"\n";
    put_package(tree, "installed", "all", "1.0.0",
                manifest(11, "", digest + modtest::kFeature + d + owned("d") + owned("f"), "all"));
    // Both overlay entries name this file and carry a sha256 for it, so its content and that
    // digest must be changed together.
    tree.write("mods/installed/all/1.0.0/o.bin", "o");
    const ModPackageManager n = modtest::scanned(tree);
    const ModPackage& all = n.catalog.at("all").at("1.0.0");
    ASSERT_EQ(all.features.size(), 1u);
    // Collects the owners in list order and keeps duplicates. Comparing with {"f"} therefore
    // proves two things at once: the entry of "d" is gone, and the entry of "f" is there exactly
    // once.
    const auto features_of = [](const auto& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e.feature);
        return out;
    };
    const std::vector<std::string> only_f{"f"};
    EXPECT_EQ(features_of(all.constraints), only_f);
    EXPECT_EQ(features_of(all.feature_requirements), only_f);
    EXPECT_EQ(features_of(all.plugins), only_f);
    EXPECT_EQ(features_of(all.resources), only_f);
    EXPECT_EQ(features_of(all.overlays), only_f);
}

// A scan rebuilds the catalog and its messages from the folders alone.
TEST(ModStore, ARescanStartsAfresh)
{
    TempTree tree;
    put_package(tree, "installed", "foo", "1.0.0", manifest(1, "", "", "foo"));
    // This manifest is refused, which fills both scan_messages and load_failures with one entry,
    // so the second scan has something to clear in all three containers.
    put_package(tree, "installed", "bad", "1.0.0", "format_version = 1\n");
    ModPackageManager m(tree.path("mods"));
    std::string error;
    ASSERT_TRUE(m.scan(&error)) << error;
    EXPECT_EQ(m.catalog.size(), 1u);
    EXPECT_EQ(m.scan_messages.size(), 1u);
    EXPECT_EQ(m.load_failures.size(), 1u);
    // With the folder gone, anything still held after the next scan could only be left over from
    // the first one.
    std::filesystem::remove_all(tree.path("mods/installed"));
    ASSERT_TRUE(m.scan(&error)) << error;
    EXPECT_TRUE(m.catalog.empty());
    EXPECT_TRUE(m.scan_messages.empty());
    EXPECT_TRUE(m.load_failures.empty());
}

TEST(ModStore, SelectionsFindTheirVersion)
{
    TempTree tree;
    // Versions compare by number, part by part: 1.10.0 beats 1.9.9 because 10 is greater than 9.
    // Plain text order would put 1.9.9 last and pick the wrong one.
    for (const char* v : {"1.2.0", "1.10.0", "1.9.9"})
        put_package(tree, "installed", "foo", v, manifest(1, "", "", "foo", v));
    ModPackageManager m = scanned(tree);
    // No version is pinned yet, so the highest one is chosen.
    EXPECT_EQ(m.selected_package("foo")->version, "1.10.0");
    m.selections["foo"].version = "1.9.9";
    EXPECT_EQ(m.selected_package("foo")->version, "1.9.9");
    // A pinned version that is not in the catalog gives null; it does not fall back to the highest
    // version.
    m.selections["foo"].version = "3.0.0";
    EXPECT_EQ(m.selected_package("foo"), nullptr);
    EXPECT_EQ(m.selected_package("nothing"), nullptr);
    // A selection is dormant when its package id is not in the catalog. "foo" is not listed,
    // although its pinned 3.0.0 does not exist, because the id itself is still known.
    m.selections["gone"] = {};
    EXPECT_EQ(m.dormant_selections(), std::vector<std::string>{"gone"});

    // Of versions that compare equal, the first in byte order stands.
    for (const char* v : {"2.0.0", "02.0.0"})
        put_package(tree, "installed", "bar", v, manifest(1, "", "", "bar", v));
    // This replaces the whole manager, so the selections made above are gone and "bar" is looked
    // up without a pin.
    m = scanned(tree);
    // Both spellings stay as separate entries, because the catalog is keyed by the version text.
    // They compare equal as 2, 0, 0, and "02.0.0" wins since '0' sorts before '2'.
    ASSERT_EQ(m.catalog.at("bar").size(), 2u);
    EXPECT_EQ(m.selected_package("bar")->version, "02.0.0");
}

TEST(ModStore, QuickVisibility)
{
    TempTree tree;
    // The feature "f" gets the quick line, while "h" is declared without one. That gives a feature
    // of each kind before the player has chosen anything.
    put_package(tree, "installed", "foo", "1.0.0",
                feature_package("foo", "1.0.0", "[[feature]]\nid = \"h\"\nname = \"H\"\n", "quick = true\n"));
    ModPackageManager m = scanned(tree);
    EXPECT_TRUE(m.quick_visible("foo", "f"));
    EXPECT_FALSE(m.quick_visible("foo", "h")) << "not quick in the manifest";
    EXPECT_FALSE(m.quick_visible("foo", "nope"));
    EXPECT_FALSE(m.quick_visible("bar", "f"));
    std::string error;
    ASSERT_TRUE(m.set_quick_visible("foo", "f", false, &error)) << error;
    EXPECT_FALSE(m.quick_visible("foo", "f"));
    // The choice is on disk as soon as the call returns, without a separate save. The key joins
    // package and feature with a slash.
    EXPECT_NE(TempTree::read(tree.path("mods/state.toml")).find("\"foo/f\" = false"), std::string::npos);
    EXPECT_FALSE(m.set_quick_visible("foo", "g", true, &error));
    EXPECT_EQ(error, "unknown feature: foo/g");

    // A write that cannot be published leaves the table as it was.
    std::filesystem::remove(tree.path("mods/state.toml"));
    // This turns state.toml into a folder that is not empty. A file cannot be renamed over it, so
    // the last step of the save fails.
    tree.write("mods/state.toml/keep", "x");
    EXPECT_FALSE(m.set_quick_visible("foo", "f", true, &error));
    EXPECT_EQ(error.rfind("cannot publish state: ", 0), 0u) << error;
    // The false set earlier is back in force: the failed call must not leave true in memory while
    // the disk never received it.
    EXPECT_FALSE(m.quick_visible("foo", "f"));
}

TEST(ModStore, LegacyLayoutMovesIntoInstalled)
{
    TempTree tree;
    put_package(tree, "packages", "foo", "1.0.0", manifest(1, "", "", "foo"));
    tree.write("mods/packages/foo/1.0.0/data/x.bin", "payload");
    put_package(tree, "packages", "bar", "1.0.0", manifest(1, "", "", "bar"));
    // The legacy and bundled copies of bar have the same manifest. The legacy one is therefore
    // dropped, not moved, or it would show up as an installed override of an equal package.
    put_package(tree, "bundled", "bar", "1.0.0", manifest(1, "", "", "bar"));
    const ModPackageManager m = scanned(tree);
    EXPECT_FALSE(std::filesystem::exists(tree.path("mods/packages")));
    // Files beside the manifest have to move along with it, including those in subfolders.
    EXPECT_EQ(TempTree::read(tree.path("mods/installed/foo/1.0.0/data/x.bin")), "payload");
    EXPECT_FALSE(std::filesystem::exists(tree.path("mods/installed/bar")));
    EXPECT_EQ(m.catalog.at("foo").at("1.0.0").origin, ModPackageOrigin::Installed);
    EXPECT_EQ(m.catalog.at("bar").at("1.0.0").origin, ModPackageOrigin::Bundled);
    EXPECT_TRUE(m.scan_messages.empty());
}

// A legacy version whose new place cannot be made stays where it is, and
// the scan says so.
TEST(ModStore, LegacyVersionStaysWhenItsPlaceCannotBeMade)
{
    TempTree tree;
    put_package(tree, "packages", "foo", "1.0.0", manifest(1, "", "", "foo"));
    // A plain file at this path means that no version folder can be created below it.
    tree.write("mods/installed", "a file where the folder belongs");
    ModPackageManager m(tree.path("mods"));
    std::string error;
    // The scan fails as well, because mods/installed cannot be listed. The migration message must
    // still be there, so it has to be recorded before that failure ends the scan.
    EXPECT_FALSE(m.scan(&error));
    EXPECT_EQ(error.rfind("cannot scan packages: ", 0), 0u) << error;
    ASSERT_EQ(m.scan_messages.size(), 1u);
    EXPECT_EQ(m.scan_messages[0], tree.path("mods/packages").string() + ": could not migrate 1 package version(s) to " +
                                      tree.path("mods/installed").string() + "; the old catalog was left in place");
    EXPECT_TRUE(std::filesystem::exists(tree.path("mods/packages/foo/1.0.0/manifest.toml")));

    // A legacy folder that cannot be listed at all moved nothing and says so.
    TempTree listless;
    listless.write("mods/packages", "a file where the folder belongs");
    ModPackageManager l(listless.path("mods"));
    // Unlike a file in place of mods/installed, this one does not fail the scan. The count is 0
    // because no version could be found to move.
    EXPECT_TRUE(l.scan(&error)) << error;
    ASSERT_EQ(l.scan_messages.size(), 1u);
    EXPECT_EQ(l.scan_messages[0], listless.path("mods/packages").string() + ": could not migrate 0 package version(s) to " +
                                      listless.path("mods/installed").string() + "; the old catalog was left in place");
}

// A copy already in the installed tree that differs from the legacy one (say,
// a copy cut short earlier) must never cost the legacy folder, the only full copy.
TEST(ModStore, LegacyFolderStaysWhenTheInstalledCopyDiffers)
{
    TempTree tree;
    put_package(tree, "packages", "foo", "1.0.0", manifest(1, "", "", "foo"));
    tree.write("mods/packages/foo/1.0.0/data/x.bin", "payload");
    // This copy has the same manifest but lacks data/x.bin, so comparing manifests alone would
    // wrongly take it for complete.
    put_package(tree, "installed", "foo", "1.0.0", manifest(1, "", "", "foo"));
    ModPackageManager m = scanned(tree);
    EXPECT_EQ(TempTree::read(tree.path("mods/packages/foo/1.0.0/data/x.bin")), "payload");
    ASSERT_EQ(m.scan_messages.size(), 1u);
    EXPECT_EQ(m.scan_messages[0], tree.path("mods/packages").string() + ": could not migrate 1 package version(s) to " +
                                      tree.path("mods/installed").string() + "; the old catalog was left in place");
    // A second legacy version already in place with the same files goes at
    // once, though the first keeps the old folder.
    put_package(tree, "packages", "foo", "2.0.0", manifest(1, "", "", "foo", "2.0.0"));
    put_package(tree, "installed", "foo", "2.0.0", manifest(1, "", "", "foo", "2.0.0"));
    std::string error;
    EXPECT_TRUE(m.scan(&error)) << error;
    // Only 1.0.0 is left to complain about, since 2.0.0 matches its installed copy and needs no
    // move.
    EXPECT_EQ(m.scan_messages.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(tree.path("mods/packages/foo/2.0.0")));
    EXPECT_TRUE(std::filesystem::exists(tree.path("mods/packages/foo/1.0.0")));
    // Once the installed copy is complete, the legacy one goes.
    tree.write("mods/installed/foo/1.0.0/data/x.bin", "payload");
    // The two trees are now equal, so the last legacy version goes and the emptied mods/packages
    // folder goes with it.
    EXPECT_TRUE(m.scan(&error));
    EXPECT_TRUE(m.scan_messages.empty());
    EXPECT_FALSE(std::filesystem::exists(tree.path("mods/packages")));
}

// A version that cannot be renamed into place (it lives on another file
// system) is copied; a copy that fails part-way must neither appear as an
// installed version nor cost the legacy folder.
TEST(ModStore, FailedMigrationCopyKeepsTheLegacyFolder)
{
    TempTree tree;
    TempTree elsewhere_parent;
    std::error_code ec;
    // Borrows the unique folder name of a second temporary tree, so that runs side by side do not
    // share a folder in /dev/shm.
    const std::filesystem::path elsewhere = "/dev/shm/" + elsewhere_parent.root().filename().string();
    std::filesystem::create_directories(elsewhere / "1.0.0", ec);
    struct stat a{}, b{};
    // A rename fails across file systems, and st_dev tells whether the two folders are on
    // different ones. If they share a device the copy path would not be reached, so the test is
    // skipped after removing what it made.
    if (ec || stat(tree.root().c_str(), &a) != 0 || stat(elsewhere.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        std::filesystem::remove_all(elsewhere, ec);
        GTEST_SKIP() << "needs a second file system at /dev/shm";
    }
    // 70000 bytes exceed the 65536 byte limit set below, so the copy breaks off in the middle of
    // big.bin, while the small manifest still fits.
    const std::string payload(70000, 'p');
    {
        // The unnamed streams are closed at the end of their statements, so both files are
        // complete before any scan reads them.
        std::ofstream(elsewhere / "1.0.0/manifest.toml") << manifest(1, "", "", "foo");
        std::ofstream(elsewhere / "1.0.0/big.bin", std::ios::binary) << payload;
    }
    tree.mkdir("mods/packages");
    // The link makes mods/packages/foo/1.0.0 resolve to the other file system. Moving it into the
    // tree then needs a copy, although the path looks local.
    std::filesystem::create_directory_symlink(elsewhere, tree.path("mods/packages/foo"));

    ModPackageManager m(tree.path("mods"));
    std::string error;
    {
        // The limit holds until the end of this block, so the later scans can copy the whole file.
        const modtest::FileSizeLimit limit(65536);
        // A failed copy does not fail the scan; it shows up as a message.
        EXPECT_TRUE(m.scan(&error)) << error;
    }
    EXPECT_EQ(m.scan_messages.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(tree.path("mods/installed/foo/1.0.0")));
    EXPECT_EQ(TempTree::read(tree.path("mods/packages/foo/1.0.0/big.bin")), payload);

    // The next scan with room to copy finishes the move, and the copied
    // version leaves the old folder even while another version cannot move.
    put_package(tree, "packages", "bar", "1.0.0", manifest(1, "", "", "bar"));
    // The author differs from the legacy bar, so that version cannot leave and keeps mods/packages
    // alive while foo moves out.
    put_package(tree, "installed", "bar", "1.0.0", manifest(1, "author = \"other\"", "", "bar"));
    EXPECT_TRUE(m.scan(&error)) << error;
    // The one message left is about bar, as foo has been copied in full.
    EXPECT_EQ(m.scan_messages.size(), 1u);
    EXPECT_EQ(TempTree::read(tree.path("mods/installed/foo/1.0.0/big.bin")), payload);
    // The source is removed through the link, so the version is gone from the other file system
    // too.
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "1.0.0"));
    // With the differing copy out of the way, the legacy bar can be moved in and the old folder
    // disappears.
    std::filesystem::remove_all(tree.path("mods/installed/bar"));
    EXPECT_TRUE(m.scan(&error)) << error;
    EXPECT_TRUE(m.scan_messages.empty());
    EXPECT_FALSE(std::filesystem::exists(tree.path("mods/packages")));
    EXPECT_EQ(m.catalog.at("foo").at("1.0.0").origin, ModPackageOrigin::Installed);
    // This folder lies outside both temporary trees, so it has to be removed by hand.
    std::filesystem::remove_all(elsewhere, ec);
}

TEST(ModStore, UnlistableFolderFailsTheScan)
{
    TempTree tree;
    put_package(tree, "installed", "foo", "1.0.0", manifest(1, "", "", "foo"));
    // A missing mods/bundled is fine, as other tests here scan without one. A path that exists but
    // cannot be listed is an error.
    tree.write("mods/bundled", "a file where the folder belongs");
    ModPackageManager m(tree.path("mods"));
    std::string error;
    EXPECT_FALSE(m.scan(&error));
    EXPECT_EQ(error.rfind("cannot scan packages: ", 0), 0u) << error;
    EXPECT_TRUE(m.catalog.empty());  // the installed folder is not scanned after that
}

TEST(ModSelectionsFile, EmptyStoreWritesOnlyTheVersion)
{
    TempTree tree;
    // Neither "deep" nor "mods" exists yet, so saving has to create the parents too. Sections
    // without entries are left out of the file.
    const ModPackageManager m(tree.path("deep/mods"));
    std::string error;
    ASSERT_TRUE(m.save_state(&error)) << error;
    EXPECT_EQ(TempTree::read(tree.path("deep/mods/state.toml")), "format_version = 2\n");
}

TEST(ModSelectionsFile, RoundTripKeepsEveryText)
{
    TempTree tree;
    put_package(tree, "installed", "legacy", "1.0.0", manifest(1, "", "", "legacy"));
    put_package(tree, "installed", "feat", "1.0.0", feature_package("feat", "1.0.0", "", "default_enabled = true\n"));
    ModPackageManager m = scanned(tree);
    // Holds what a TOML string must escape: backslash, quotes, newline, tab and two control bytes.
    // The space after \x7f matters, because a hex escape takes in all hex digits that follow and
    // would swallow the "e" of "end".
    const std::string odd = "C:\\games\\\"quoted\"\nline\ttab\x01\x7f end";
    m.selections["legacy"].enabled = true;
    // The dots belong to the key. Written without quotes, TOML would read it as nested tables and
    // the lookup after loading would fail.
    m.selections["legacy"].values["opt.with.dots"] = odd;
    m.selections["feat"].version = "1.0.0";
    m.selections["feat"].features["f"].values["v"] = "7";
    m.selections["feat"].features["f"].resources["pack"] = odd;
    // No such package is in the catalog; its choices must still survive a save and a load.
    m.selections["gone"].enabled = true;
    m.selections["gone"].values["x"] = "1";
    m.quick_mods["feat/f"] = true;
    m.sources["disc"] = odd;
    std::string error;
    ASSERT_TRUE(m.save_state(&error)) << error;
    const std::string text = TempTree::read(tree.path("mods/state.toml"));
    // A feature-style package keeps its switches in its [[feature]] blocks.
    EXPECT_NE(text.find("[[package]]\nid = \"feat\"\nversion = \"1.0.0\"\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\\u0001\\u007F"), std::string::npos) << text;

    // This manager has not scanned, so the load must work without a catalog.
    ModPackageManager back(tree.path("mods"));
    ASSERT_TRUE(back.load_state(&error)) << error;
    EXPECT_EQ(back.selections.at("feat").version, "1.0.0") << "the pinned version comes back";
    EXPECT_TRUE(back.selections.at("legacy").enabled);
    EXPECT_EQ(back.selections.at("legacy").values.at("opt.with.dots"), odd);
    const ModFeatureSelection& f = back.selections.at("feat").features.at("f");
    // Written with the manifest default, read back as the player's choice.
    EXPECT_TRUE(f.enabled);
    EXPECT_TRUE(f.enabled_set);
    EXPECT_EQ(f.values.at("v"), "7");
    EXPECT_EQ(f.resources.at("pack"), odd);
    EXPECT_TRUE(back.selections.at("gone").enabled);
    EXPECT_EQ(back.selections.at("gone").values.at("x"), "1");
    EXPECT_TRUE(back.quick_mods.at("feat/f"));
    EXPECT_EQ(back.sources.at("disc"), odd);
}

// The whole file, line by line, in the order the format gives: quick mods,
// sources, packages (a switch only for legacy and unknown packages), then the
// feature blocks with the manifest default for a switch the player never set.
TEST(ModSelectionsFile, WritesTheWholeFileInItsOrder)
{
    TempTree tree;
    put_package(tree, "installed", "legacy", "1.0.0", manifest(1, "", "", "legacy"));
    put_package(tree, "installed", "feat", "1.0.0",
                feature_package("feat", "1.0.0", "[[feature]]\nid = \"g\"\nname = \"G\"\ndefault_enabled = true\n",
                                "default_enabled = true\n"));
    ModPackageManager m = scanned(tree);
    // Set in reverse order on purpose: the file lists "feat/f" before "feat/g", so its order comes
    // from the keys and not from the order of the calls.
    m.quick_mods["feat/g"] = false;
    m.quick_mods["feat/f"] = true;
    m.sources["disc"] = "/d i/sc";
    m.selections["legacy"].enabled = true;
    m.selections["legacy"].values["k"] = " sp\x1f\t\r\x7f\xc3\xa9";
    // This switch must not appear in the file, since feat keeps its switches in its features.
    m.selections["feat"].enabled = true;
    m.selections["feat"].version = "1.0.0";
    m.selections["feat"].features["f"].values["v"] = "7";
    m.selections["feat"].features["f"].resources["pack"] = "/p";
    // The manifest turns "g" on by default, so the "enabled = false" in the file proves that a
    // switch set by the player beats the default.
    m.selections["feat"].features["g"] = {false, true, {}, {}};  // the player's own switch
    m.selections["feat"].features["zz"].enabled = true;      // not in the package: the stored switch
    // An unknown package that has feature choices is written without a switch of its own, unlike
    // "idle" and "old", which have none.
    m.selections["gone"].features["h"].enabled = false;
    m.selections["idle"].values["x"] = "1";  // unknown, off, with values: kept
    m.selections["old"].enabled = true;
    std::string error;
    ASSERT_TRUE(m.save_state(&error)) << error;
    EXPECT_EQ(TempTree::read(tree.path("mods/state.toml")),
              "format_version = 2\n"
              "\n[quick_mods]\n\"feat/f\" = true\n\"feat/g\" = false\n"
              "\n[sources]\n\"disc\" = \"/d i/sc\"\n"
              "\n[[package]]\nid = \"feat\"\nversion = \"1.0.0\"\n"
              "\n[[package]]\nid = \"gone\"\n"
              "\n[[package]]\nid = \"idle\"\nenabled = false\n[package.values]\n\"x\" = \"1\"\n"
              "\n[[package]]\nid = \"legacy\"\nenabled = true\n[package.values]\n"
              "\"k\" = \" sp\\u001F\t\\r\\u007F\xc3\xa9\"\n"
              "\n[[package]]\nid = \"old\"\nenabled = true\n"
              "\n[[feature]]\npackage_id = \"feat\"\nid = \"f\"\nenabled = true\n"
              "[feature.values]\n\"v\" = \"7\"\n[feature.resources]\n\"pack\" = \"/p\"\n"
              "\n[[feature]]\npackage_id = \"feat\"\nid = \"g\"\nenabled = false\n"
              "\n[[feature]]\npackage_id = \"feat\"\nid = \"zz\"\nenabled = true\n"
              "\n[[feature]]\npackage_id = \"gone\"\nid = \"h\"\nenabled = false\n");
}

TEST(ModSelectionsFile, LoadRules)
{
    TempTree tree;
    const std::string path = tree.path("mods/state.toml").string();
    ModPackageManager m(tree.path("mods"));
    std::string error;
    // Filled beforehand so that the load of a missing file has something to clear.
    m.selections["a"].enabled = true;
    m.quick_mods["a/f"] = true;
    m.sources["disc"] = "/d";
    EXPECT_TRUE(m.load_state(&error));  // no file: no selections, whatever was held before
    EXPECT_TRUE(m.selections.empty());
    EXPECT_TRUE(m.quick_mods.empty());
    EXPECT_TRUE(m.sources.empty());

    struct Case {
        const char* text;
        const char* message;  // empty: the load succeeds
    };
    // Each text breaks one rule. Ids with capitals are refused wherever they stand, and 2.5 is
    // refused as an option value although integers, booleans and strings are accepted further
    // down.
    const std::vector<Case> cases = {
        {"format_version = 3\n", "unsupported state format_version"},
        {"format_version = 2\n[[package]]\nid = \"a\"\nvalues = {x = 2.5}\n", "state option values must be scalar"},
        {"format_version = 2\n[[package]]\nid = \"A\"\n", "invalid state package id"},
        {"format_version = 2\n[sources]\nBad = \"x\"\n", "invalid shared source binding"},
        {"format_version = 2\n[sources]\ndisc = 1\n", "invalid shared source binding"},
        {"format_version = 2\n[[feature]]\npackage_id = \"A\"\nid = \"f\"\nenabled = true\n",
         "invalid state feature identity"},
        {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"F\"\nenabled = true\n",
         "invalid state feature identity"},
        {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\nresources = {r = 1}\n",
         "state feature resource paths must be strings"},
        {"format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\nresources = {R = \"x\"}\n",
         "invalid state feature resource id"},
    };
    for (const Case& c : cases) {
        tree.write("mods/state.toml", c.text);
        EXPECT_FALSE(m.load_state(&error)) << c.text;
        // The message is compared in full, with the path of the file in front of the reason.
        EXPECT_EQ(error, path + ": " + c.message);
    }
    // A feature block must have its enabled key. Here the check is limited to the path and the
    // name of that key, leaving the rest of the wording open.
    tree.write("mods/state.toml", "format_version = 2\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\n");
    EXPECT_FALSE(m.load_state(&error));
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u);
    EXPECT_NE(error.find("enabled"), std::string::npos) << error;

    // An older file is read with more patience: "a/g" = 1 is not a boolean and is dropped, and
    // enabled = 1 reads as off. Option values become text, so 7 turns into "7" and true into
    // "true".
    tree.write("mods/state.toml",
               "format_version = 1\n[quick_mods]\n\"a/f\" = true\n\"a/g\" = 1\n"
               "[[package]]\nid = \"a\"\nenabled = 1\nvalues = {n = 7, b = true, s = \"t\"}\n"
               "[[feature]]\npackage_id = \"b\"\nid = \"f\"\nenabled = true\n");
    ASSERT_TRUE(m.load_state(&error)) << error;
    EXPECT_FALSE(m.selections.at("a").enabled);
    EXPECT_EQ(m.selections.at("a").values, (std::map<std::string, std::string>{{"b", "true"}, {"n", "7"}, {"s", "t"}}));
    EXPECT_FALSE(m.selections.count("b"));  // version 1 has no feature selections
    EXPECT_EQ(m.quick_mods.size(), 1u);

    // There is no package block for "b", so the feature block alone has to create its selection,
    // switched off and with no pinned version. The stored false still counts as the player's own
    // choice.
    tree.write("mods/state.toml", "format_version = 2\n[[feature]]\npackage_id = \"b\"\nid = \"f\"\nenabled = false\n");
    ASSERT_TRUE(m.load_state(&error)) << error;
    EXPECT_FALSE(m.selections.at("b").enabled);
    EXPECT_TRUE(m.selections.at("b").version.empty());
    EXPECT_TRUE(m.selections.at("b").features.at("f").enabled_set);
}

// Each step of writing the file that fails says which one it was, and leaves
// neither the file nor a temporary behind.
TEST(ModSelectionsFile, EachFailedStepNamesItself)
{
    TempTree tree;
    std::string error;
    // A plain file where a parent folder is needed makes the very first step of the save fail.
    tree.write("in-the-way", "x");
    ModPackageManager blocked(tree.path("in-the-way/mods"));
    EXPECT_FALSE(blocked.save_state(&error));
    EXPECT_EQ(error.rfind("cannot create mods directory: ", 0), 0u) << error;

    ModPackageManager m(tree.path("mods"));
    m.selections["a"].enabled = true;
    // Only the start of the temporary's name is fixed, so the messages below are compared by
    // prefix.
    const std::string temporary = tree.path("mods/state.toml.tmp.").string();
    {
        // The limit lasts for this block and stops the temporary from being opened; the folder has
        // already been made by then.
        const modtest::OpenFileLimit none;
        EXPECT_FALSE(m.save_state(&error));
    }
    EXPECT_EQ(error.rfind("cannot write " + temporary, 0), 0u) << error;
    {
        // The first line, "format_version = 2" with its newline, already takes 19 bytes, so a
        // limit of 8 cuts the write short after the file was opened.
        const modtest::FileSizeLimit full_disk(8);
        EXPECT_FALSE(m.save_state(&error));
    }
    EXPECT_EQ(error.rfind("cannot finish " + temporary, 0), 0u) << error;
    // The folder made by the failed saves stays, but it must hold neither the state file nor a
    // temporary.
    EXPECT_TRUE(std::filesystem::is_empty(tree.path("mods")));
    // The earlier failures must not stick: with the limits lifted, the same manager saves
    // normally.
    ASSERT_TRUE(m.save_state(&error)) << error;
}

// The file is replaced by a rename of a synced temporary; when that fails the
// previous file stays and no temporary is left behind.
TEST(ModSelectionsFile, FailedPublishKeepsThePreviousFile)
{
    TempTree tree;
    ModPackageManager m(tree.path("mods"));
    // A folder with a file in it stands where state.toml belongs, so the temporary can be written
    // but not renamed into place.
    tree.write("mods/state.toml/previous", "x");
    m.selections["a"].enabled = true;
    std::string error;
    EXPECT_FALSE(m.save_state(&error));
    EXPECT_EQ(error.rfind("cannot publish state: ", 0), 0u) << error;
    EXPECT_EQ(TempTree::read(tree.path("mods/state.toml/previous")), "x");
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(tree.path("mods"))) {
        (void)e;
        ++entries;
    }
    // The one entry is the state.toml folder itself; a temporary left behind would make it two.
    EXPECT_EQ(entries, 1u);
}

// The file the player keeps (comments, a link into another folder) is left as
// it is while the selections it says are unchanged; a change goes through the
// link, and a FIFO in its place is refused rather than waited on.
TEST(ModSelectionsFile, UnchangedSelectionsLeaveTheFileAsThePlayerKeepsIt)
{
    TempTree tree, elsewhere;
    // Comments and spacing like these would be lost if the file were written anew, so an exact
    // match after the save shows that it was left alone.
    const std::string kept = "# my notes\nformat_version = 2\n\n[[package]]\nid = \"a\"  # a comment\nenabled = true\n";
    elsewhere.write("state.toml", kept);
    tree.mkdir("mods");
    std::filesystem::create_symlink(elsewhere.path("state.toml"), tree.path("mods/state.toml"));
    ModPackageManager m(tree.path("mods"));
    std::string error;
    ASSERT_TRUE(m.load_state(&error)) << error;
    ASSERT_TRUE(m.save_state(&error)) << error;
    EXPECT_EQ(TempTree::read(elsewhere.path("state.toml")), kept);
    EXPECT_TRUE(std::filesystem::is_symlink(tree.path("mods/state.toml")));

    m.quick_mods["a/f"] = true;
    ASSERT_TRUE(m.save_state(&error)) << error;
    // Renaming a temporary over the link itself would replace it with a plain file and leave the
    // player's real file out of date.
    EXPECT_TRUE(std::filesystem::is_symlink(tree.path("mods/state.toml")));
    EXPECT_NE(TempTree::read(elsewhere.path("state.toml")).find("\"a/f\" = true"), std::string::npos);

    // This removes the link and not the file it points to, which frees the name for the FIFO.
    std::filesystem::remove(tree.path("mods/state.toml"));
    ASSERT_EQ(::mkfifo(tree.path("mods/state.toml").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
    // Without the refusal this test would hang instead of failing.
    EXPECT_FALSE(m.load_state(&error));
    EXPECT_NE(error.find("is a FIFO (named pipe), not a file"), std::string::npos) << error;
}
