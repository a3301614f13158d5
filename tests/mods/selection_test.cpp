#include <gtest/gtest.h>

#include "tests/mods/mod_fixtures.h"

using namespace LumivaneV4;
using modtest::feature_package;
using modtest::manifest;
using modtest::put_package;

namespace {

ModPackageManager scanned(const TempTree& tree)
{
    ModPackageManager m(tree.path("mods"));
    std::string error;
    EXPECT_TRUE(m.scan(&error)) << error;
    return m;
}

void enable(ModPackageManager& m, const std::string& id, const std::string& feature, bool on = true)
{
    ModFeatureSelection& f = m.selections[id].features[feature];
    f.enabled = on;
    f.enabled_set = true;
}

std::string remove(ModPackageManager& m, const std::string& id, const std::string& version)
{
    std::string error;
    return m.remove_version(id, version, &error) ? "removed" : error;
}

// Package a's feature f requires feature x of b; x requires y inside b.
void requirement_pair(const TempTree& tree, const std::string& b_version = "1.0.0")
{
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

}  // namespace

TEST(ModEffectiveSelections, RequirementsSwitchOnWhatTheyNeed)
{
    TempTree tree;
    requirement_pair(tree);
    ModPackageManager m = scanned(tree);
    enable(m, "a", "f");
    std::vector<ModResolution::ImplicitFeature> implicit;
    std::vector<ModResolution::Diagnostic> diagnostics;
    const auto effective = m.effective_selections(&implicit, &diagnostics, nullptr);
    EXPECT_TRUE(effective.at("b").features.at("x").enabled);
    EXPECT_TRUE(effective.at("b").features.at("y").enabled);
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
    requirement_pair(tree, "2.0.0");
    put_package(tree, "installed", "c", "1.0.0",
                feature_package("c", "1.0.0",
                                "[[requirement]]\nfeature = \"f\"\npackage = \"missing\"\nrequires_feature = \"z\"\n",
                                "default_enabled = true\n"));
    ModPackageManager m = scanned(tree);
    enable(m, "a", "f");
    std::vector<ModResolution::Diagnostic> diagnostics;
    std::vector<std::string> messages;
    m.effective_selections(nullptr, &diagnostics, &messages);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "a/f requires b/x, but b 2.0.0 does not satisfy ^1.0.0");
    EXPECT_EQ(messages[1], "c/f requires missing/z, but package missing is not in this build's mod catalog");
    EXPECT_EQ(diagnostics[1].subject, "requirement:missing/z");
    EXPECT_EQ(diagnostics[1].related_package, "missing");
}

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
    EXPECT_TRUE(m.selections.count("p"));
    EXPECT_EQ(remove(m, "p", "2.0.0"), "package version is not installed");
}

TEST(ModRemoval, PinnedVersionIsTheActiveOne)
{
    TempTree tree;
    for (const char* v : {"1.0.0", "2.0.0"}) put_package(tree, "installed", "p", v, feature_package("p", v));
    ModPackageManager m = scanned(tree);
    enable(m, "p", "f");
    m.selections["p"].version = "1.0.0";
    EXPECT_EQ(remove(m, "p", "1.0.0"), "cannot remove an active package version");
    EXPECT_EQ(remove(m, "p", "2.0.0"), "removed");
}

TEST(ModRemoval, WhatOthersNeedStays)
{
    TempTree tree;
    requirement_pair(tree);
    put_package(tree, "installed", "user", "1.0.0", manifest(1, "", "[[dependency]]\nid = \"lib\"\n", "user"));
    put_package(tree, "installed", "lib", "1.0.0", manifest(1, "", "", "lib"));
    ModPackageManager m = scanned(tree);
    enable(m, "a", "f");
    EXPECT_EQ(remove(m, "b", "1.0.0"), "cannot remove a version required by a/f");
    m.selections["user"].enabled = true;
    EXPECT_EQ(remove(m, "lib", "1.0.0"), "cannot remove a version required by user");
    // The dependency check runs before the catalog lookup.
    EXPECT_EQ(remove(m, "lib", "9.9.9"), "cannot remove a version required by user");
    m.selections["user"].enabled = false;
    EXPECT_EQ(remove(m, "lib", "1.0.0"), "removed");
}

TEST(ModRemoval, ShippedVersionsStay)
{
    TempTree tree;
    put_package(tree, "bundled", "p", "1.0.0", feature_package("p", "1.0.0"));
    ModPackageManager m = scanned(tree);
    EXPECT_EQ(remove(m, "p", "1.0.0"), "cannot remove a bundled package; it ships with the game");
    EXPECT_TRUE(std::filesystem::exists(tree.path("mods/bundled/p/1.0.0/manifest.toml")));
}
