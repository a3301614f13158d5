/*
 * Checks how a package manager decides what is switched on, what may be edited and what may be
 * removed. Tests either write packages into a temporary tree and scan it, or fill the catalog map
 * in memory, then set entries in the manager's selections map and ask questions. That map is the
 * stored choice; effective_selections computes a copy of it with cross-package requirements
 * applied and reports what it added or could not meet. The editing calls change the store itself,
 * cascade through one package's constraints and refuse with exact texts. The removal calls consult
 * the selections first, so a version in use stays on disk and in the catalog.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "mods/mod_selection_rules.h"
#include "mods/mod_values.h"
#include "tests/mods/mod_fixtures.h"

using namespace LumivaneV4;
using modtest::feature_package;
using modtest::manifest;
using modtest::put_package;
using modtest::scanned;

namespace {

// Writes straight into the store, creating the package and feature entries when they are absent.
// It skips set_feature_enabled, so no cascade runs and no constraint is checked; a test that needs
// those must call the manager instead.
void enable(ModPackageManager& m, const std::string& id, const std::string& feature, bool on = true)
{
    ModFeatureSelection& f = m.selections[id].features[feature];
    f.enabled = on;
    // Marks the entry as an explicit choice. Without it the manifest's default_enabled would
    // decide and the value of enabled would be ignored.
    f.enabled_set = true;
}

// Folds the outcome and the refusal text into one string, so a single comparison checks both
// whether the removal happened and why it did not.
std::string remove(ModPackageManager& m, const std::string& id, const std::string& version)
{
    std::string error;
    return m.remove_version(id, version, &error) ? "removed" : error;
}

// Package a's feature f requires feature x of b; x requires y inside b.
void requirement_pair(const TempTree& tree, const std::string& b_version = "1.0.0")
{
    // The bound ^1.0.0 lets callers choose the outcome through b_version: the default 1.0.0 meets
    // it, while 2.0.0 leaves b installed but the requirement unmet.
    put_package(tree, "installed", "a", "1.0.0",
                feature_package("a", "1.0.0",
                                "[[requirement]]\nfeature = \"f\"\npackage = \"b\"\nversion = \"^1.0.0\"\n"
                                "requires_feature = \"x\"\n"));
    put_package(tree, "installed", "b", b_version,
                manifest(11, "",
                         "[[feature]]\nid = \"x\"\nname = \"X\"\n[[feature]]\nid = \"y\"\nname = \"Y\"\n"
                         "[[constraint]]\nfeature = \"x\"\nkind = \"requires_feature\"\nrequires_feature = \"y\"\n",
                         "b", b_version));
}

// While alive, nothing inside `folder` can be deleted: the immutable flag
// stops root too; without the right to set it, a read-only folder stops
// everyone else.
class UndeletableContents {
public:
    // Tries the immutable flag first and falls back to permissions when that fails. The fallback
    // is skipped for root, because root ignores permission bits and the folder would look
    // protected while its contents could still be deleted.
    explicit UndeletableContents(const std::filesystem::path& folder) : folder_(folder)
    {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        // The current flags are read into saved_flags_ before anything is changed, so the
        // destructor can put back exactly what was there. If they cannot be read, no flag is set.
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &saved_flags_) == 0) {
            // FS_IOC_SETFLAGS replaces the whole set of flags, so the immutable bit is added to
            // the ones already present.
            int flags = saved_flags_ | FS_IMMUTABLE_FL;
            immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
        // Mode 0500 leaves reading and searching but takes away writing, and deleting an entry
        // needs write permission on the folder that contains it.
        if (!immutable_ && ::geteuid() != 0) read_only_ = ::chmod(folder.c_str(), 0500) == 0;
    }
    // Undoes whichever protection took effect. The folder is opened anew because the constructor
    // closed its descriptor. Until this has run the folder's contents cannot be deleted, so a test
    // that wants to retry a removal must end this object's scope first.
    ~UndeletableContents()
    {
        if (immutable_) {
            const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
            if (fd >= 0) {
                ::ioctl(fd, FS_IOC_SETFLAGS, &saved_flags_);
                ::close(fd);
            }
        }
        // Restores owner access with a fixed 0700; the mode the folder had before is not
        // remembered.
        if (read_only_) ::chmod(folder_.c_str(), 0700);
    }
    // False when neither protection could be applied. A test has to ask before relying on the
    // lock, since the constructor reports no failure of its own.
    bool holds() const { return immutable_ || read_only_; }
    // A copy would share the folder, and whichever object died first would lift the protection
    // while the other still claimed to hold it.
    UndeletableContents(const UndeletableContents&) = delete;
    UndeletableContents& operator=(const UndeletableContents&) = delete;

private:
    std::filesystem::path folder_;
    int saved_flags_ = 0;
    bool immutable_ = false;
    bool read_only_ = false;
};

}  // namespace

TEST(ModEffectiveSelections, RequirementsSwitchOnWhatTheyNeed)
{
    TempTree tree;
    requirement_pair(tree);
    ModPackageManager m = scanned(tree);
    enable(m, "a", "f");
    std::vector<ModResolution::ImplicitFeature> implicit;
    std::vector<ModResolution::Diagnostic> diagnostics;
    // Each output pointer may be null when the caller does not want that result; here the messages
    // are left out.
    const auto effective = m.effective_selections(&implicit, &diagnostics, nullptr);
    EXPECT_TRUE(effective.at("b").features.at("x").enabled);
    EXPECT_TRUE(effective.at("b").features.at("y").enabled);
    // Just x is recorded, because a requirement between packages switched it on. y came on through
    // b's own constraint, and such features get no record.
    ASSERT_EQ(implicit.size(), 1u);
    EXPECT_EQ(implicit[0].package, "b");
    EXPECT_EQ(implicit[0].feature, "x");
    EXPECT_EQ(implicit[0].required_by_package, "a");
    EXPECT_EQ(implicit[0].required_by_feature, "f");
    EXPECT_TRUE(diagnostics.empty());
    EXPECT_FALSE(m.selections.count("b"));  // the store itself is unchanged
}

TEST(ModEffectiveSelections, UnmetRequirementsAreReportedOnce)
{
    TempTree tree;
    // b is installed at 2.0.0, outside a's ^1.0.0, so the failure is about the version and not
    // about a missing package.
    requirement_pair(tree, "2.0.0");
    // c, d and e are on through their manifest default, so a is the one package that needs an
    // explicit entry below.
    put_package(tree, "installed", "c", "1.0.0",
                feature_package("c", "1.0.0",
                                "[[requirement]]\nfeature = \"f\"\npackage = \"missing\"\nrequires_feature = \"z\"\n",
                                "default_enabled = true\n"));
    // This requirement states no version, so b 2.0.0 is acceptable and the failure moves on to the
    // next check: b has no feature z.
    put_package(tree, "installed", "d", "1.0.0",
                feature_package("d", "1.0.0", "[[requirement]]\nfeature = \"f\"\npackage = \"b\"\nrequires_feature = \"z\"\n",
                                "default_enabled = true\n"));
    // A requirement whose condition does not hold asks for nothing.
    put_package(tree, "installed", "e", "1.0.0",
                feature_package("e", "1.0.0",
                                "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n"
                                "[[requirement]]\nfeature = \"f\"\npackage = \"missing\"\nrequires_feature = \"z\"\n"
                                "when_option = \"on\"\nwhen_value = \"true\"\n",
                                "default_enabled = true\n"));
    ModPackageManager m = scanned(tree);
    enable(m, "a", "f");
    std::vector<ModResolution::Diagnostic> diagnostics;
    std::vector<std::string> messages;
    const auto effective = m.effective_selections(nullptr, &diagnostics, &messages);
    // Either b has no entry at all or its entry lacks x; counting first keeps at() from throwing
    // in the first case.
    EXPECT_FALSE(effective.count("b") && effective.at("b").features.count("x")) << "an unmet version switches nothing on";
    // One message each for a, c and d, in package id order. e names the same missing/z as c but
    // adds nothing, as its option does not have the value true.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "a/f requires b/x, but b 2.0.0 does not satisfy ^1.0.0");
    EXPECT_EQ(messages[1], "c/f requires missing/z, but package missing is not in this build's mod catalog");
    EXPECT_EQ(messages[2], "d/f requires b/z, but b 2.0.0 has no feature z");
    // Diagnostics run in step with the messages, so index 1 is c's. The subject names what was
    // required, not the package that asked.
    EXPECT_EQ(diagnostics[1].subject, "requirement:missing/z");
    EXPECT_EQ(diagnostics[1].related_package, "missing");
}

// With no version pinned the highest installed one is in use: 2.0.0 is refused while f is on, and
// 1.0.0 can go from both disk and catalog.
TEST(ModRemoval, ActiveVersionsStay)
{
    TempTree tree;
    for (const char* v : {"1.0.0", "2.0.0"}) put_package(tree, "installed", "p", v, feature_package("p", v));
    ModPackageManager m = scanned(tree);
    enable(m, "p", "f");
    EXPECT_EQ(remove(m, "p", "2.0.0"), "cannot remove an active package version");
    EXPECT_EQ(remove(m, "p", "1.0.0"), "removed");
    EXPECT_FALSE(std::filesystem::exists(tree.path("mods/installed/p/1.0.0")));
    EXPECT_EQ(m.catalog.at("p").size(), 1u);

    // Selected but switched off: removable, and the id leaves with its last version.
    enable(m, "p", "f", false);
    EXPECT_EQ(remove(m, "p", "2.0.0"), "removed");
    EXPECT_FALSE(m.catalog.count("p"));
    // Removing the last version erases the catalog id but keeps the stored choices, which leaves a
    // selection with no installed package behind it.
    EXPECT_TRUE(m.selections.count("p"));
    // The repeat finds nothing in the catalog and is refused as not installed, so removing twice
    // is an ordinary error and not a success.
    EXPECT_EQ(remove(m, "p", "2.0.0"), "package version is not installed");
}

TEST(ModRemoval, PinnedVersionIsTheActiveOne)
{
    TempTree tree;
    for (const char* v : {"1.0.0", "2.0.0"}) put_package(tree, "installed", "p", v, feature_package("p", v));
    ModPackageManager m = scanned(tree);
    enable(m, "p", "f");
    // The pin moves the active version from 2.0.0, the highest, to 1.0.0, so the two removals
    // below give the opposite results of the unpinned case.
    m.selections["p"].version = "1.0.0";
    EXPECT_EQ(remove(m, "p", "1.0.0"), "cannot remove an active package version");
    EXPECT_EQ(remove(m, "p", "2.0.0"), "removed");
}

// Two kinds of need hold a version: a feature requirement from a feature that is on, and a
// package-level dependency from a package that is on. Each is tried with its holder switched on
// and with the conditions that release it.
TEST(ModRemoval, WhatOthersNeedStays)
{
    TempTree tree;
    requirement_pair(tree);
    // user has no features, so its dependency counts through the package's own enabled switch and
    // not through a feature entry.
    put_package(tree, "installed", "user", "1.0.0", manifest(1, "", "[[dependency]]\nid = \"lib\"\n", "user"));
    put_package(tree, "installed", "lib", "1.0.0", manifest(1, "", "", "lib"));
    ModPackageManager m = scanned(tree);
    enable(m, "a", "f");
    // A feature requirement is reported as package/feature, here a/f, while the dependency refusal
    // below names the package alone.
    EXPECT_EQ(remove(m, "b", "1.0.0"), "cannot remove a version required by a/f");
    m.selections["user"].enabled = true;
    EXPECT_EQ(remove(m, "lib", "1.0.0"), "cannot remove a version required by user");
    // The dependency check runs before the catalog lookup.
    EXPECT_EQ(remove(m, "lib", "9.9.9"), "cannot remove a version required by user");
    // Only a dependency on this id that this version satisfies holds it.
    put_package(tree, "installed", "other", "1.0.0", manifest(1, "", "", "other"));
    // needs asks for lib2 >=2.0.0 and 1.0.0 is what is installed. That version does not satisfy
    // the dependency, so it is not held even with needs switched on.
    put_package(tree, "installed", "lib2", "1.0.0", manifest(1, "", "", "lib2"));
    put_package(tree, "installed", "needs", "1.0.0",
                manifest(1, "", "[[dependency]]\nid = \"lib2\"\nversion = \">=2.0.0\"\n", "needs"));
    // A fresh manager picks up the packages just written. Selections made on the previous one do
    // not carry over, which is why user is switched on again.
    m = scanned(tree);
    m.selections["user"].enabled = true;
    m.selections["needs"].enabled = true;
    // user and needs are both on here, yet neither names other, so a dependency on some different
    // id does not get in the way.
    EXPECT_EQ(remove(m, "other", "1.0.0"), "removed");
    EXPECT_EQ(remove(m, "lib2", "1.0.0"), "removed");
    // A version that is not installed, of an id that is.
    EXPECT_EQ(remove(m, "lib", "9.9.9"), "cannot remove a version required by user");
    m.selections["user"].enabled = false;
    // With user off the dependency check lets the call through, and the catalog lookup gives its
    // own refusal for the same arguments.
    EXPECT_EQ(remove(m, "lib", "9.9.9"), "package version is not installed");
    // A selection pinned to a version that is gone holds nothing.
    m.selections["user"].enabled = true;
    m.selections["user"].version = "3.0.0";
    EXPECT_EQ(remove(m, "lib", "1.0.0"), "removed");
}

// A package that names itself as a dependency does not hold its own older version.
TEST(ModRemoval, APackageDoesNotHoldItsOwnOtherVersions)
{
    TempTree tree;
    for (const char* v : {"1.0.0", "2.0.0"})
        put_package(tree, "installed", "p", v, manifest(1, "", "[[dependency]]\nid = \"p\"\n", "p", v));
    ModPackageManager m = scanned(tree);
    m.selections["p"].enabled = true;
    // 2.0.0 is refused for being active. 1.0.0 would satisfy the unbounded dependency on p too,
    // but that dependency belongs to p itself and is passed over.
    EXPECT_EQ(remove(m, "p", "2.0.0"), "cannot remove an active package version");
    EXPECT_EQ(remove(m, "p", "1.0.0"), "removed");
}

TEST(ModRemoval, ShippedVersionsStay)
{
    TempTree tree;
    put_package(tree, "bundled", "p", "1.0.0", feature_package("p", "1.0.0"));
    ModPackageManager m = scanned(tree);
    // Nothing is switched on here, so the refusal comes from where the package was found and not
    // from its being in use.
    EXPECT_EQ(remove(m, "p", "1.0.0"), "cannot remove a bundled package; it ships with the game");
    EXPECT_TRUE(std::filesystem::exists(tree.path("mods/bundled/p/1.0.0/manifest.toml")));
}

// A failed deletion must leave folder and catalog entry in agreement, so that the same removal can
// be tried again later.
TEST(ModRemoval, FolderThatCannotBeDeletedKeepsItsEntry)
{
    TempTree tree;
    put_package(tree, "installed", "p", "1.0.0", feature_package("p", "1.0.0"));
    ModPackageManager m = scanned(tree);
    std::string error;
    {
        // The block limits the lock to the failing call. The destructor also runs when the test is
        // skipped, since GTEST_SKIP returns from the function.
        UndeletableContents locked(tree.path("mods/installed/p/1.0.0"));
        if (!locked.holds()) GTEST_SKIP() << "this file system cannot make a folder undeletable";
        EXPECT_FALSE(m.remove_version("p", "1.0.0", &error));
    }
    // rfind with position 0 can match at the start alone, so this is a prefix test. The next line
    // asks for some reason after the prefix without fixing its wording.
    EXPECT_EQ(error.rfind("cannot remove package version: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("cannot remove package version: ").size());
    EXPECT_TRUE(m.catalog.count("p") && m.catalog.at("p").count("1.0.0"));
    EXPECT_EQ(remove(m, "p", "1.0.0"), "removed") << "once the folder can go, so can the entry";
}

namespace {

// Feature x requires y with its option mode at 2; y orders its options lo <= hi;
// z requires y (plain).
const std::string kConstrained =
    "[[feature]]\nid = \"x\"\nname = \"X\"\n"
    "[[feature]]\nid = \"y\"\nname = \"Y\"\n"
    "[[feature]]\nid = \"z\"\nname = \"Z\"\n"
    "[[option]]\nfeature = \"y\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"integer\"\ndefault = 1\nmin = 0\nmax = 9\n"
    "[[option]]\nfeature = \"y\"\nid = \"lo\"\nlabel = \"Low\"\ntype = \"integer\"\ndefault = 1\nmin = 0\nmax = 9\n"
    "[[option]]\nfeature = \"y\"\nid = \"hi\"\nlabel = \"High\"\ntype = \"integer\"\ndefault = 5\nmin = 0\nmax = 9\n"
    "[[constraint]]\nfeature = \"x\"\nkind = \"requires_feature\"\nrequires_feature = \"y\"\n"
    "requires_option = \"mode\"\nrequires_value = \"2\"\n"
    "[[constraint]]\nfeature = \"y\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\noptions = [\"lo\", \"hi\"]\n"
    "[[constraint]]\nfeature = \"z\"\nkind = \"requires_feature\"\nrequires_feature = \"y\"\n";

// One row of the table below: a label for failure output, the call to make, and the refusal text
// that must come back.
struct Edit {
    const char* what;
    // Each row supplies its own generic lambda; std::function gives them one type and fixes their
    // auto parameters to these two.
    std::function<bool(ModPackageManager&, std::string*)> call;
    const char* expected;  // "" for accepted
};

}  // namespace

// Runs a list of edits against one shared manager, in order. State builds up from row to row: the
// accepted edits to legacy are what the checks after the loop read, so moving or dropping rows can
// change later results.
TEST(ModSelectionEditing, RefusalsAndTheirTexts)
{
    TempTree tree;
    put_package(tree, "installed", "legacy", "1.0.0",
                manifest(1, "",
                         "[[option]]\nid = \"flag\"\nlabel = \"Flag\"\ntype = \"boolean\"\ndefault = \"false\"\n",
                         "legacy"));
    put_package(tree, "installed", "feat", "1.0.0", manifest(11, "", kConstrained, "feat"));
    put_package(tree, "installed", "single", "1.0.0",
                feature_package("single", "1.0.0",
                                "[[option]]\nfeature = \"f\"\nid = \"flag\"\nlabel = \"Flag\"\ntype = \"boolean\"\n"
                                "default = false\n"));
    put_package(tree, "installed", "gone", "1.0.0", manifest(1, "", "", "gone"));
    ModPackageManager m = scanned(tree);
    // Creates an empty selection for an id that has no package, so the edits run against a store
    // that already holds such an entry.
    m.selections["pinned"];
    m.selections["gone"].version = "2.0.0";  // a version removed since it was chosen
    // Rows cover what is missing (package, version, feature, option), the wrong style of call for
    // a package, and values out of type or range: mode allows 0 to 9, so 10 is refused, and the
    // boolean accepts true but not TRUE.
    const std::vector<Edit> edits = {
        {"unknown package", [](auto& m, auto* e) { return m.set_enabled("nope", true, e); }, "package is not installed"},
        {"chosen version gone", [](auto& m, auto* e) { return m.set_enabled("gone", true, e); },
         "package/version is not installed"},
        {"nor its options", [](auto& m, auto* e) { return m.set_option("gone", "flag", "true", e); },
         "package/version is not installed"},
        {"no such package to pick from", [](auto& m, auto* e) { return m.select_version("nope", "1.0.0", e); },
         "package version is not installed"},
        {"features need their own switch", [](auto& m, auto* e) { return m.set_enabled("feat", true, e); },
         "feature-style packages must be enabled per feature"},
        {"even a single one", [](auto& m, auto* e) { return m.set_enabled("single", true, e); },
         "feature-style packages must be enabled per feature"},
        {"and its options", [](auto& m, auto* e) { return m.set_option("single", "flag", "true", e); },
         "feature-style package options must name a feature"},
        {"legacy switch", [](auto& m, auto* e) { return m.set_enabled("legacy", true, e); }, ""},
        {"version text must match", [](auto& m, auto* e) { return m.select_version("legacy", "1.0", e); },
         "package version is not installed"},
        {"TRUE is no boolean", [](auto& m, auto* e) { return m.set_option("legacy", "flag", "TRUE", e); },
         "invalid option value"},
        {"true is", [](auto& m, auto* e) { return m.set_option("legacy", "flag", "true", e); }, ""},
        {"unknown option", [](auto& m, auto* e) { return m.set_option("legacy", "other", "1", e); },
         "unknown package option"},
        {"options of features name them", [](auto& m, auto* e) { return m.set_option("feat", "mode", "1", e); },
         "feature-style package options must name a feature"},
        {"legacy is no feature", [](auto& m, auto* e) { return m.set_feature_enabled("legacy", "legacy", true, e); },
         "unknown package feature"},
        {"unknown feature", [](auto& m, auto* e) { return m.set_feature_enabled("feat", "w", true, e); },
         "unknown package feature"},
        {"option of an unknown feature", [](auto& m, auto* e) { return m.set_feature_option("feat", "w", "mode", "1", e); },
         "unknown feature option"},
        {"unknown option of a feature", [](auto& m, auto* e) { return m.set_feature_option("feat", "y", "w", "1", e); },
         "unknown feature option"},
        {"nor has feature options",
         [](auto& m, auto* e) { return m.set_feature_option("legacy", "legacy", "flag", "true", e); },
         "unknown feature option"},
        {"feature option range", [](auto& m, auto* e) { return m.set_feature_option("feat", "y", "mode", "10", e); },
         "invalid feature option value"},
        {"order broken on an enabled feature",
         [](auto& m, auto* e) {
             // y must be on first, because the order of its options is checked while it is
             // enabled. hi stands at its default 5, so lo = 6 breaks lo <= hi and the second call
             // is refused.
             return m.set_feature_enabled("feat", "y", true, e) && m.set_feature_option("feat", "y", "lo", "6", e);
         },
         "feat/y: Low must be less than or equal to High"},
    };
    for (const Edit& edit : edits) {
        // Taken anew for each row, since accepted edits are meant to change the store and a
        // refusal is compared with the state just before it.
        const auto before = m.selections;
        std::string error;
        const bool ok = edit.call(m, &error);
        EXPECT_EQ(ok ? std::string() : error, edit.expected) << edit.what;
        // The exempt row makes two calls, and the first one succeeds and adds an entry for feat
        // before the second is refused. The comparison counts packages in the store, so it shows
        // that a refused edit created no new package entry.
        if (!ok && std::string(edit.what) != "order broken on an enabled feature") {
            EXPECT_EQ(before.size(), m.selections.size()) << edit.what;
        }
    }
    EXPECT_TRUE(m.selections.at("legacy").enabled);
    EXPECT_EQ(m.selections.at("legacy").values.at("flag"), "true");
    EXPECT_EQ(m.feature_option_value("feat", "y", "lo"), "1");  // the refused value was not stored
}

// Follows one package through a series of edits, each building on the state the last one left.
// Forward, switching a feature on brings what it requires; backward, an edit that breaks a
// requirement switches off the feature that had it.
TEST(ModSelectionEditing, CascadesForwardAndBackward)
{
    TempTree tree;
    put_package(tree, "installed", "feat", "1.0.0", manifest(11, "", kConstrained, "feat"));
    ModPackageManager m = scanned(tree);
    std::string error;

    // Switching x on switches y on with mode 2.
    ASSERT_TRUE(m.set_feature_enabled("feat", "x", true, &error)) << error;
    EXPECT_TRUE(m.feature_enabled("feat", "y"));
    EXPECT_TRUE(m.selections["feat"].features["y"].enabled_set);
    // mode has the default 1; the cascade stored 2 because x's constraint asks for that value
    // along with y itself.
    EXPECT_EQ(m.feature_option_value("feat", "y", "mode"), "2");

    // An edit that keeps every requirement leaves the requirers on.
    ASSERT_TRUE(m.set_feature_option("feat", "y", "lo", "2", &error)) << error;
    // lo = 2 still satisfies lo <= hi (2 <= 5), and mode keeps its 2, so neither y's order nor x's
    // requirement is disturbed.
    EXPECT_TRUE(m.feature_enabled("feat", "x"));

    // Changing mode away from 2 switches x off; the change is stored.
    ASSERT_TRUE(m.set_feature_option("feat", "y", "mode", "3", &error)) << error;
    EXPECT_FALSE(m.feature_enabled("feat", "x"));
    // The cascade leaves an explicit off entry, so x stays off by record and not merely for want
    // of one.
    EXPECT_TRUE(m.selections["feat"].features["x"].enabled_set);

    // Switching y off takes z with it.
    ASSERT_TRUE(m.set_feature_enabled("feat", "z", true, &error)) << error;
    ASSERT_TRUE(m.set_feature_enabled("feat", "x", false, &error)) << error;
    // z asks for y to be on and names no option, so mode = 3 does not trouble it, unlike x.
    EXPECT_TRUE(m.feature_enabled("feat", "z")) << "z's requirement still holds";
    ASSERT_TRUE(m.set_feature_enabled("feat", "y", false, &error)) << error;
    EXPECT_FALSE(m.feature_enabled("feat", "z"));

    // A cascade that leaves y's own order broken stores nothing.
    ASSERT_TRUE(m.set_feature_option("feat", "y", "lo", "9", &error)) << error;  // y is off: no check
    // Snapshot for the refused edit below; the comparison at the end is of the number of feature
    // entries in feat.
    const auto before = m.selections;
    // Switching x on would bring y on with lo = 9 and hi = 5, which y's order forbids. The whole
    // edit is refused, so neither x nor y comes on, although the broken rule belongs to y and not
    // to the feature being edited.
    EXPECT_FALSE(m.set_feature_enabled("feat", "x", true, &error));
    EXPECT_EQ(error, "feat/y: Low must be less than or equal to High");
    EXPECT_FALSE(m.feature_enabled("feat", "x"));
    EXPECT_FALSE(m.feature_enabled("feat", "y"));
    EXPECT_EQ(m.selections["feat"].features.size(), before.at("feat").features.size());
}

// Switching off the end of a chain of requirements takes the whole chain
// with it, features on by default included, whatever the order of the
// constraints; the features switched off are stored as the player's choice.
TEST(ModSelectionEditing, CascadeFollowsAChainListedBackward)
{
    TempTree tree;
    put_package(tree, "installed", "chain", "1.0.0",
                manifest(11, "",
                         "[[feature]]\nid = \"a\"\nname = \"A\"\ndefault_enabled = true\n"
                         "[[feature]]\nid = \"b\"\nname = \"B\"\ndefault_enabled = true\n"
                         "[[feature]]\nid = \"c\"\nname = \"C\"\ndefault_enabled = true\n"
                         "[[constraint]]\nfeature = \"a\"\nkind = \"requires_feature\"\nrequires_feature = \"b\"\n"
                         "[[constraint]]\nfeature = \"b\"\nkind = \"requires_feature\"\nrequires_feature = \"c\"\n",
                         "chain"));
    ModPackageManager m = scanned(tree);
    // The three features start on through default_enabled alone, with no stored entries.
    for (const char* f : {"a", "b", "c"}) {
        ASSERT_TRUE(m.feature_enabled("chain", f)) << f;
    }
    std::string error;
    // The rule a needs b is listed before b needs c. Going down the list once would look at a
    // while b is still on, then switch b off and leave a standing; the cascade has to go on until
    // nothing more changes.
    ASSERT_TRUE(m.set_feature_enabled("chain", "c", false, &error)) << error;
    for (const char* f : {"a", "b", "c"}) {
        EXPECT_FALSE(m.feature_enabled("chain", f)) << f;
        // Indexing would create a missing entry, but a new one has enabled_set false, so the check
        // still fails if the cascade stored nothing.
        EXPECT_TRUE(m.selections["chain"].features[f].enabled_set) << f;
    }
}

// Calls the constraint check directly on a package built in memory, one constraint and one
// selection at a time, to fix each message and the names it uses for features and options.
TEST(ModConstraints, MessagesOfOneConstraint)
{
    ModPackage p;
    p.id = "p";
    // req has an empty name, so messages about it must fall back to its id, while own is shown as
    // Own.
    p.features = {modtest::make_feature("own", "Own"), modtest::make_feature("req", "")};
    ModOption mode;
    mode.feature = "req";
    mode.id = "mode";
    mode.label = "Mode";
    // The default is 1 and the constraint asks for 2, so a selection that stores no value fails on
    // the default.
    mode.default_value = "1";
    p.options = {mode};
    // Both copies keep mode's default; feature, id and label are what get changed.
    ModOption a = mode, b = mode;
    a.feature = b.feature = "own";
    a.id = "a";
    a.label = "A";
    b.id = "b";
    b.label = "B";
    p.options.push_back(a);
    p.options.push_back(b);

    ModConstraint needs;
    needs.feature = "own";
    needs.kind = ModConstraintKind::RequiresFeature;
    needs.requires_feature = "req";
    needs.requires_option = "mode";
    needs.requires_value = "2";
    ModConstraint ordered;
    ordered.feature = "own";
    ordered.kind = ModConstraintKind::OrderedInteger;
    ordered.options = {"a", "b"};
    ModConstraint odd = ordered;
    // Casts a number to the kind enum to reach the branch for kinds the check does not support.
    odd.kind = ModConstraintKind(7);
    ModConstraint orphan = odd;  // its owner is no feature of the package: it holds
    orphan.feature = "nope";
    ModConstraint gone = needs;  // a required feature the package lacks is named by its id
    gone.requires_feature = "gone";
    // Points at own, which has a name, and at option a, which has a label, so the message is built
    // from both: requires Own A = 2.
    ModConstraint named = needs;
    named.requires_feature = "own";
    named.requires_option = "a";
    // bare is declared nowhere in the package, so the message has no label to use and shows the
    // option id.
    ModConstraint unlabelled = needs;
    unlabelled.requires_option = "bare";
    // quiet is declared, but with an empty label, and ends with the same fallback to the id as an
    // undeclared option.
    ModConstraint absent = needs;
    absent.requires_option = "quiet";
    ModOption quiet = mode;
    quiet.id = "quiet";
    quiet.label.clear();
    p.options.push_back(quiet);

    // Builds a selection with explicit entries for both features, so manifest defaults play no
    // part in whether they are on. Option values left out still fall back to the option's default.
    auto with = [](bool own, bool req, std::map<std::string, std::string> req_values,
                   std::map<std::string, std::string> own_values) {
        ModSelection s;
        s.features["own"] = {own, true, std::move(own_values), {}};
        s.features["req"] = {req, true, std::move(req_values), {}};
        return s;
    };
    // Holds a pointer to one of the constraints above, which therefore have to outlive the table.
    struct Case {
        const char* what;
        const ModConstraint* c;
        ModSelection s;
        const char* message;  // "" when it holds
    };
    // The required value is compared as text, so 02 does not match 2. An ordered rule needs plain
    // integers: +3 and 007 are refused as non-integers and not read as 3 and 7. Equal values pass,
    // as 3 and 3 show, and the rule is nondecreasing although no direction was set.
    const std::vector<Case> cases = {
        {"owner off", &needs, with(false, false, {}, {}), ""},
        {"required off, named by id", &needs, with(true, false, {}, {}), "requires req to be enabled"},
        {"texts compare exactly", &needs, with(true, true, {{"mode", "02"}}, {}), "requires req Mode = 2"},
        {"required value", &needs, with(true, true, {{"mode", "2"}}, {}), ""},
        {"equal values", &ordered, with(true, false, {}, {{"a", "3"}, {"b", "3"}}), ""},
        {"descending", &ordered, with(true, false, {}, {{"a", "5"}, {"b", "3"}}),
         "A must be less than or equal to B"},
        {"plus sign", &ordered, with(true, false, {}, {{"a", "+3"}, {"b", "5"}}),
         "constraint references a non-integer value"},
        {"leading zeros", &ordered, with(true, false, {}, {{"a", "007"}, {"b", "8"}}),
         "constraint references a non-integer value"},
        {"unknown kind", &odd, with(true, false, {}, {}), "unsupported constraint kind"},
        {"no owner", &orphan, with(true, true, {}, {}), ""},
        {"missing required feature", &gone, with(true, true, {}, {}), "requires gone to be enabled"},
        {"named feature and labelled option", &named, with(true, true, {}, {{"a", "3"}}), "requires Own A = 2"},
        {"unknown option", &unlabelled, with(true, true, {}, {}), "requires req bare = 2"},
        {"option without a label", &absent, with(true, true, {}, {}), "requires req quiet = 2"},
    };
    // A constraint that holds is folded to an empty string, so the same comparison covers holding
    // and failing rows.
    for (const Case& c : cases) {
        std::string message;
        const bool ok = runtime_constraint_satisfied(p, c.s, *c.c, &message);
        EXPECT_EQ(ok ? std::string() : message, c.message) << c.what;
    }
}

// Sets plain reads of the store against the computed closure, then shows what each returns when
// the pinned version is not installed.
TEST(ModEffectiveSelections, ReadsOfTheStore)
{
    TempTree tree;
    requirement_pair(tree);
    ModPackageManager m = scanned(tree);
    // An invalid version compares byte-wise: 1.0.0 ranks higher than 1.0.
    m.catalog["b"]["1.0"] = m.catalog["b"]["1.0.0"];
    // The copied package still carries 1.0.0, so its version field is brought in line with its new
    // catalog key.
    m.catalog["b"]["1.0"].version = "1.0";
    // With no pin the highest version is chosen. Bytewise 1.0 is a prefix of 1.0.0, and the longer
    // text ranks higher.
    EXPECT_EQ(m.selected_package("b")->version, "1.0.0");
    enable(m, "a", "f");
    // feature_enabled answers from the stored choice and the manifest default, so x reads as off.
    // feature_implicitly_enabled reports what the closure adds, and a/f's requirement adds x.
    EXPECT_FALSE(m.feature_enabled("b", "x"));
    EXPECT_TRUE(m.feature_implicitly_enabled("b", "x"));
    // y is switched on through x's constraint, without a record of its own.
    EXPECT_FALSE(m.feature_implicitly_enabled("b", "y"));

    // A pinned version that is gone: nothing reads as on, and a requirement on it says so.
    m.selections["b"].version = "3.0.0";
    // A missing pinned version does not fall back to another installed one, even though 1.0.0 and
    // 1.0 are both in the catalog.
    EXPECT_EQ(m.selected_package("b"), nullptr);
    EXPECT_FALSE(m.feature_enabled("b", "x"));
    EXPECT_EQ(m.feature_option_value("b", "x", "any"), "");
    std::vector<std::string> messages;
    m.effective_selections(nullptr, nullptr, &messages);
    // The missing version is reported as such; the requirement's ^1.0.0 does not enter into the
    // text.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "a/f requires b/x, but the selected version of b is not installed");
}

namespace {

// A package version built in memory: features "id" or "id=on" (on by
// default), or the one legacy feature.
ModPackage package(const std::string& id, const std::string& version, std::vector<std::string> features)
{
    ModPackage p;
    p.id = id;
    p.version = version;
    for (const std::string& f : features) {
        ModFeature feature;
        // With no equals sign find gives npos and substr keeps the whole text, so k stays k while
        // g=on becomes g.
        feature.id = f.substr(0, f.find('='));
        feature.default_enabled = f.find("=on") != std::string::npos;
        // The exact id legacy marks the implicit feature that stands for the package as a whole;
        // an id such as legacy2 remains an ordinary feature.
        feature.implicit = feature.id == "legacy";
        p.features.push_back(feature);
    }
    return p;
}

// Sets the fields that option lookup needs; type, range and label keep their defaults.
ModOption option(const std::string& feature, const std::string& id, const std::string& default_value)
{
    ModOption o;
    o.feature = feature;
    o.id = id;
    o.default_value = default_value;
    return o;
}

// With option and value left empty the rule asks for the other feature to be on and for nothing
// more.
ModConstraint requirement_rule(const std::string& feature, const std::string& other, const std::string& option = "",
                       const std::string& value = "")
{
    ModConstraint c;
    c.feature = feature;
    c.kind = ModConstraintKind::RequiresFeature;
    c.requires_feature = other;
    c.requires_option = option;
    c.requires_value = value;
    return c;
}

// The argument order differs from the field order: version comes after the other feature here so
// that it can be defaulted, but before it in the struct. The default * accepts any version.
ModFeatureRequirement needs(const std::string& feature, const std::string& package, const std::string& other,
                            const std::string& version = "*", ModConditions conditions = {})
{
    return {feature, package, version, other, std::move(conditions)};
}

// Sets enabled_set, so the entry overrides the manifest default in both directions;
// explicit_entry(false) switches off a feature that is on by default.
ModFeatureSelection explicit_entry(bool on, std::map<std::string, std::string> values = {})
{
    ModFeatureSelection e;
    e.enabled = on;
    e.enabled_set = true;
    e.values = std::move(values);
    return e;
}

}  // namespace

// Enablement, option values and conditions over a feature-style and a legacy
// package, for each way a selection can hold them.
TEST(ModEffectiveSelections, EnablementValuesAndConditions)
{
    ModPackage p = package("p", "1.0.0", {"f", "g=on", "h"});
    // f and h both have an option called speed, with defaults 1 and 9, so a lookup by option id
    // alone would return the wrong one.
    p.options = {option("f", "speed", "1"), option("g", "mode", "a"), option("h", "speed", "9")};
    ModPackage l = package("l", "1.0.0", {"legacy"});
    l.options = {option("legacy", "level", "5")};

    ModSelection s;
    s.enabled = false;  // plays no part for a feature-style package
    // Package-level values belong to legacy packages. f's speed must read 3 from its own entry and
    // not this text.
    s.values = {{"speed", "package-level"}};
    s.features["f"] = explicit_entry(true, {{"speed", "3"}});
    s.features["g"].enabled = false;  // not explicit: the manifest default stands
    s.features["h"] = explicit_entry(false);
    // Dereferences what find_feature returns, so the id passed in must be one the package
    // declares.
    auto enabled = [](const ModPackage& pk, const ModSelection& sel, const std::string& id) {
        return mod_feature_enabled(pk, sel, *find_feature(pk.features, id));
    };
    EXPECT_TRUE(enabled(p, s, "f"));
    EXPECT_TRUE(enabled(p, s, "g"));
    EXPECT_FALSE(enabled(p, s, "h"));
    // An empty selection leaves the manifest default in charge: f reads as off and g as on.
    EXPECT_FALSE(enabled(p, ModSelection{}, "f"));
    EXPECT_TRUE(enabled(p, ModSelection{}, "g"));

    // The package pointer also selects the store: rows for p are read with s, the others with ls.
    struct Value {
        const ModPackage* package;
        std::string feature, option, want;
    };
    ModSelection ls;
    ls.enabled = true;
    ls.values = {{"level", "7"}};
    // A feature entry on a legacy package is a decoy. The package-level value 7 must win, and the
    // package's own switch decides whether it is on.
    ls.features["legacy"] = explicit_entry(true, {{"level", "not here"}});
    EXPECT_TRUE(enabled(l, ls, "legacy"));
    ls.enabled = false;
    EXPECT_FALSE(enabled(l, ls, "legacy")) << "the package's switch decides, not the entry";
    // Rows run from a stored value to a manifest default to names that do not resolve. mode
    // belongs to g, so asking h for it finds nothing, just like asking a feature p does not have.
    for (const Value& v : std::vector<Value>{{&p, "f", "speed", "3"},
                                             {&p, "g", "mode", "a"},
                                             {&p, "h", "speed", "9"},
                                             {&p, "h", "mode", ""},
                                             {&p, "nope", "speed", ""},
                                             {&l, "legacy", "level", "7"},
                                             {&l, "legacy", "other", ""}})
        EXPECT_EQ(effective_option_value(*v.package, v.package == &p ? s : ls, v.feature, v.option), v.want)
            << v.feature << "/" << v.option;
    EXPECT_EQ(effective_option_value(l, ModSelection{}, "legacy", "level"), "5");

    EXPECT_TRUE(conditions_match(p, s, "f", {}));
    EXPECT_TRUE(conditions_match(p, s, "f", {{"speed", "3"}}));
    EXPECT_FALSE(conditions_match(p, s, "f", {{"speed", "1"}}));
    // Conditions must hold together. The failing one stands last here and first in the next line,
    // so neither an early match nor a late one is enough.
    EXPECT_FALSE(conditions_match(p, s, "g", {{"mode", "a"}, {"zzz", "x"}}));
    EXPECT_FALSE(conditions_match(p, s, "g", {{"aaa", "x"}, {"mode", "a"}}));
    EXPECT_TRUE(conditions_match(p, s, "g", {{"mode", "a"}, {"zzz", ""}}));
}

// The cascade inside one package: what a feature's requires-feature
// constraints name is switched on explicitly, with the option value they ask
// for, through chains and cycles; a requirement on a legacy or unknown
// feature fails and keeps what was switched on before it.
TEST(ModEffectiveSelections, RequirementCascade)
{
    ModPackage p = package("p", "1.0.0", {"x", "y", "z", "w"});
    ModConstraint ordered;
    ordered.feature = "x";
    ordered.requires_feature = "w";  // another kind: not a requirement
    // x needs y, y needs x back, and y needs z. The run has to end in spite of the cycle and still
    // reach z, which is listed after the rule that closes it.
    p.constraints = {ordered, requirement_rule("x", "y", "mode", "fast"), requirement_rule("y", "x"), requirement_rule("y", "z")};
    ModSelection s;
    // Shared by the recursive calls so that a cycle can be noticed. It must come back empty on
    // success and on failure, or a later call with the same set would take finished features for
    // ones in progress.
    std::set<std::string> visiting;
    std::string error = "untouched";
    ASSERT_TRUE(apply_feature_requirements(p, s, "x", visiting, &error));
    // Success leaves the caller's error text alone, so the return value is what tells success from
    // failure.
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(visiting.empty());
    for (const char* f : {"x", "y", "z"}) {
        // x has an entry of its own because y requires it back. The function switches on what is
        // required, not the feature it was called for, as the call for z below shows.
        EXPECT_TRUE(s.features.at(f).enabled) << f;
        EXPECT_TRUE(s.features.at(f).enabled_set) << f;
    }
    EXPECT_EQ(s.features.at("y").values, (std::map<std::string, std::string>{{"mode", "fast"}}));
    // y's rule back to x names no option, so x gets no stored value, while y holds exactly the one
    // that x asked for.
    EXPECT_TRUE(s.features.at("x").values.empty());
    EXPECT_FALSE(s.features.count("w"));

    // Run for z, which requires nothing: nothing changes, not even z's own entry.
    ModSelection untouched;
    EXPECT_TRUE(apply_feature_requirements(p, untouched, "z", visiting, nullptr));
    EXPECT_TRUE(untouched.features.empty());

    for (const char* bad : {"legacy", "missing"}) {
        // legacy is declared but implicit and missing is not declared at all; as targets of a
        // requirement both fail in the same way.
        ModPackage q = package("q", "1.0.0", {"a", "b", "legacy"});
        q.constraints = {requirement_rule("a", "b"), requirement_rule("b", bad)};
        ModSelection t;
        visiting.clear();
        error.clear();
        EXPECT_FALSE(apply_feature_requirements(q, t, "a", visiting, &error)) << bad;
        // The message names b, whose requirement is at fault, and not a, where the run began.
        EXPECT_EQ(error, "b: has an invalid feature requirement") << bad;
        EXPECT_TRUE(visiting.empty()) << bad;
        // Nothing is rolled back on failure. A caller that wants the change as a whole or not at
        // all has to run this on a copy.
        EXPECT_TRUE(t.features.at("b").enabled) << "switched on before the failure: " << bad;
        EXPECT_FALSE(t.features.count(bad)) << bad;
        EXPECT_FALSE(apply_feature_requirements(q, t, "b", visiting, nullptr)) << "no error text wanted: " << bad;
    }
}

// The closure over packages: each requirement acts once, in the pass where
// its requiring feature is on, on the version in use; what it cannot do is
// reported with the subject and the four ids.
TEST(ModEffectiveSelections, ClosureOverPackages)
{
    ModPackageManager m;
    // f and g are on by default and k is off, so k's requirement does nothing until the test
    // switches k on further down.
    ModPackage a = package("a", "1.0.0", {"f=on", "g=on", "k", "legacy2"});
    a.options = {option("k", "want", "no")};
    // f and g ask for the same b/x, which must give one record, credited to f as the first. f's
    // other requirement is tied to an option the package does not have, so its condition fails and
    // c/z is not credited to a.
    a.feature_requirements = {needs("f", "b", "x"), needs("g", "b", "x"), needs("k", "c", "z"),
                              needs("f", "c", "z", "*", {{"missing-option", "set"}})};
    ModPackage b = package("b", "1.0.0", {"x", "y"});
    // The bound admits c 2.1.0 but not 1.5.0, so pinning c later is enough to turn this
    // requirement from met to unmet.
    b.feature_requirements = {needs("x", "c", "z", ">=2.0.0")};
    b.constraints = {requirement_rule("x", "y")};
    ModPackage c1 = package("c", "1.5.0", {"z"});
    ModPackage c2 = package("c", "2.1.0", {"z", "legacy"});
    c2.feature_requirements = {needs("z", "a", "f")};  // a cycle back to an enabled feature
    m.catalog["a"]["1.0.0"] = a;
    m.catalog["b"]["1.0.0"] = b;
    m.catalog["c"]["1.5.0"] = c1;
    m.catalog["c"]["2.1.0"] = c2;
    m.selections["b"].enabled = true;  // kept by the copy that switches x on

    std::vector<ModResolution::ImplicitFeature> implicit;
    std::vector<ModResolution::Diagnostic> diagnostics;
    std::vector<std::string> messages;
    const auto result = m.effective_selections(&implicit, &diagnostics, &messages);
    // The streamed messages[0] is evaluated when the check fails, so an empty list is not indexed.
    EXPECT_TRUE(messages.empty()) << messages[0];
    ASSERT_EQ(implicit.size(), 2u);
    // Comparing the four ids as one vector makes a failure print the whole record and not just the
    // id that differs.
    EXPECT_EQ(std::vector<std::string>({implicit[0].package, implicit[0].feature, implicit[0].required_by_package,
                                        implicit[0].required_by_feature}),
              std::vector<std::string>({"b", "x", "a", "f"}));
    EXPECT_EQ(std::vector<std::string>({implicit[1].package, implicit[1].feature, implicit[1].required_by_package,
                                        implicit[1].required_by_feature}),
              std::vector<std::string>({"c", "z", "b", "x"}))
        << "switched on in the pass after x";
    EXPECT_TRUE(result.at("b").enabled);
    EXPECT_TRUE(result.at("b").features.at("y").enabled);
    EXPECT_TRUE(result.at("c").features.at("z").enabled_set);
    EXPECT_FALSE(m.selections.count("c")) << "the store is unchanged";
    EXPECT_FALSE(m.feature_enabled("b", "x"));
    EXPECT_TRUE(m.feature_implicitly_enabled("b", "x"));
    EXPECT_FALSE(m.feature_implicitly_enabled("a", "f")) << "on by itself";
    EXPECT_FALSE(m.feature_implicitly_enabled("b", "y")) << "on through x's constraint, with no record";
    EXPECT_FALSE(m.feature_implicitly_enabled("c", "x")) << "a record names its package";

    // The plan's form reads the selection the plan recorded; a package the plan does not hold reads as empty.
    ModResolution plan;
    // The plan is a separate value with selections of its own; writing to it leaves the manager's
    // store as it was.
    plan.selections["a"].features["k"] = explicit_entry(true, {{"want", "planned"}});
    EXPECT_EQ(m.feature_option_value(plan, "a", "k", "want"), "planned");
    EXPECT_EQ(m.feature_option_value("a", "k", "want"), "no");
    plan.selections.clear();
    // With no entry for a in the plan the lookup falls through to the manifest default no. The
    // package itself is still found in the catalog, unlike nowhere in the next line.
    EXPECT_EQ(m.feature_option_value(plan, "a", "k", "want"), "no");
    EXPECT_EQ(m.feature_option_value(plan, "nowhere", "k", "want"), "");

    // With the newer c pinned away, x's bound fails; with a condition met, k's requirement acts.
    m.selections["c"].version = "1.5.0";
    // k's requirement puts no bound on c, so the pinned 1.5.0 is good enough for it where b/x's
    // >=2.0.0 fails.
    m.selections["a"].features["k"] = explicit_entry(true, {{"want", "yes"}});
    // The outputs are emptied so that the counts below describe the second run alone.
    implicit.clear();
    diagnostics.clear();
    messages.clear();
    m.effective_selections(&implicit, &diagnostics, &messages);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "b/x requires c/z, but c 1.5.0 does not satisfy >=2.0.0");
    ASSERT_EQ(diagnostics.size(), 1u);
    // The diagnostic repeats the message text and carries the asking side (b, x) and the required
    // side (c, z) in separate fields.
    EXPECT_EQ(std::vector<std::string>({diagnostics[0].message, diagnostics[0].subject, diagnostics[0].package,
                                        diagnostics[0].feature, diagnostics[0].related_package,
                                        diagnostics[0].related_feature}),
              std::vector<std::string>({messages[0], "requirement:c/z", "b", "x", "c", "z"}));
    // Still two records: x comes on as before, and c/z is now credited to a/k because b/x could
    // not switch it on.
    ASSERT_EQ(implicit.size(), 2u);
    EXPECT_EQ(implicit[1].package + "/" + implicit[1].feature + " by " + implicit[1].required_by_package + "/" +
                  implicit[1].required_by_feature,
              "c/z by a/k");

    // A requirement on a legacy feature, and a cascade that fails in the other package.
    ModPackage d = package("d", "1.0.0", {"f=on"});
    // Four requirements, three reports: a legacy feature as target, a cascade that fails inside e,
    // and a package with no version. The one for undeclared is silent, since d has no such feature
    // that could be on.
    d.feature_requirements = {needs("f", "c", "legacy"), needs("f", "e", "p"), needs("undeclared", "e", "p"),
                              needs("f", "hollow", "p")};
    ModPackage e = package("e", "3.0.0", {"p", "q"});
    // p needs q and q needs a feature e does not have, so the failure appears one step into the
    // cascade and its text names q.
    e.constraints = {requirement_rule("p", "q"), requirement_rule("q", "gone")};
    m.catalog["d"]["1.0.0"] = d;
    m.catalog["e"]["3.0.0"] = e;
    m.catalog["hollow"];  // listed with no installed version: not in the catalog
    // Lifting the pin returns c to 2.1.0. b/x's bound is met again, so its message must be missing
    // from the list below.
    m.selections["c"].version.clear();
    messages.clear();
    const auto after = m.effective_selections(nullptr, nullptr, &messages);
    EXPECT_EQ(messages, (std::vector<std::string>{"d/f requires c/legacy, but c 2.1.0 has no feature legacy",
                                                  "d/f requires e/p, but q: has an invalid feature requirement",
                                                  "d/f requires hollow/p, but package hollow is not in this build's mod "
                                                  "catalog"}));
    // The cascade had already switched q on when it failed, yet the result has no entry for e: the
    // closure drops the partial work that apply_feature_requirements leaves behind.
    EXPECT_FALSE(after.count("e")) << "a failed cascade leaves the selection as it was";
    m.effective_selections(nullptr, nullptr, nullptr);  // no outputs wanted
}

// A requirement whose feature is switched on by a package visited after it
// acts in the next pass.
TEST(ModEffectiveSelections, ALaterPassActsOnWhatAnEarlierOneSwitchedOn)
{
    ModPackageManager m;
    // a is visited first, while late is still off, so its requirement on b does nothing. c then
    // switches late on, and only another pass over a can bring in b/y.
    ModPackage a = package("a", "1.0.0", {"late"});
    a.feature_requirements = {needs("late", "b", "y")};
    ModPackage c = package("c", "1.0.0", {"on=on"});
    c.feature_requirements = {needs("on", "a", "late")};
    m.catalog["a"]["1.0.0"] = a;
    m.catalog["b"]["1.0.0"] = package("b", "1.0.0", {"y"});
    m.catalog["c"]["1.0.0"] = c;
    std::vector<ModResolution::ImplicitFeature> implicit;
    const auto result = m.effective_selections(&implicit, nullptr, nullptr);
    ASSERT_EQ(implicit.size(), 2u);
    // The order of the records shows the passes: a/late comes first, and b/y follows as its
    // consequence.
    EXPECT_EQ(implicit[0].package + "/" + implicit[0].feature, "a/late");
    EXPECT_EQ(implicit[1].package + "/" + implicit[1].feature, "b/y");
    EXPECT_TRUE(result.at("b").features.at("y").enabled);
}

// The dormant selections: ids with no installed version, in id order.
TEST(ModEffectiveSelections, DormantSelections)
{
    ModPackageManager m;
    m.catalog["here"]["1.0.0"] = package("here", "1.0.0", {"f"});
    // Indexing creates the id with no versions under it, which counts as not installed, so its
    // selection is dormant like those of ids the catalog lacks altogether.
    m.catalog["empty"];
    // The ids are inserted out of order, and here has an installed version, so the expected list
    // is sorted and leaves here out.
    for (const char* id : {"zeta", "here", "empty", "alpha"}) m.selections[id];
    EXPECT_EQ(m.dormant_selections(), (std::vector<std::string>{"alpha", "empty", "zeta"}));
    EXPECT_EQ(m.selected_package("empty"), nullptr);
    // A dormant id has no package to supply a default, so reading an option gives an empty text
    // and not an error.
    EXPECT_EQ(m.feature_option_value("zeta", "f", "o"), "");
}
