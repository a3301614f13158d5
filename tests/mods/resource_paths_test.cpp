#include <gtest/gtest.h>

#include "tests/mods/mod_fixtures.h"

using namespace LumivaneV4;
using modtest::manifest;
using modtest::put_package;
using modtest::scanned;

namespace {

// Package p: feature f with a file resource "disc", a folder resource "pack"
// shipping the default "tex", a resource "shared" of the source "bios" and a
// "directory" resource "dir"; package q names the same source.
void resource_packages(const TempTree& tree)
{
    put_package(tree, "installed", "p", "1.0.0",
                manifest(11, "prepare = \"test.prep\"",
                         "[[feature]]\nid = \"f\"\nname = \"F\"\n"
                         "[[option]]\nfeature = \"f\"\nid = \"hd\"\nlabel = \"HD\"\ntype = \"boolean\"\n"
                         "[[resource]]\nfeature = \"f\"\nid = \"disc\"\nlabel = \"Disc\"\n"
                         "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = \"folder\"\n"
                         "default = \"tex\"\n"
                         "[[resource]]\nfeature = \"f\"\nid = \"hd\"\nlabel = \"HD\"\nwhen_option = \"hd\"\n"
                         "when_value = \"true\"\n"
                         "[[resource]]\nfeature = \"f\"\nid = \"shared\"\nlabel = \"S\"\nshared_source = \"bios\"\ninput_only = true\n"
                         "[[resource]]\nfeature = \"f\"\nid = \"dir\"\nlabel = \"Dir\"\nformat = \"directory\"\n",
                         "p"));
    tree.mkdir("mods/installed/p/1.0.0/tex");
    put_package(tree, "installed", "q", "1.0.0",
                manifest(11, "prepare = \"test.prep\"",
                         "[[feature]]\nid = \"g\"\nname = \"G\"\n"
                         "[[resource]]\nfeature = \"g\"\nid = \"rom\"\nlabel = \"R\"\nshared_source = \"bios\"\ninput_only = true\n",
                         "q"));
}

}  // namespace

TEST(ModResourcePaths, PlayerPathsAreChecked)
{
    TempTree tree;
    resource_packages(tree);
    ModPackageManager m = scanned(tree);
    const std::string file = tree.write("disc.bin", "x").string(), folder = tree.mkdir("packs").string();
    struct Case {
        const char *feature, *resource;
        std::string path;
        const char* expected;
    };
    for (const Case& c : std::vector<Case>{{"f", "pack", file, "selected resource path is not a directory"},
                                           {"f", "disc", tree.path("missing").string(), "selected resource path is not a file"},
                                           {"f", "disc", folder, "selected resource path is not a file"},
                                           {"f", "disc", "", "resource path is empty"},
                                           {"f", "nope", file, "unknown feature resource"},
                                           {"g", "disc", file, "unknown feature resource"},
                                           {"f", "dir", file, "selected resource path is not a directory"},
                                           {"f", "dir", folder, ""},
                                           {"f", "pack", folder, ""},
                                           {"f", "disc", file, ""}}) {
        std::string error;
        const bool ok = m.set_feature_resource_path("p", c.feature, c.resource, c.path, &error);
        EXPECT_EQ(ok ? "" : error, c.expected) << c.resource << " " << c.path;
    }
    EXPECT_EQ(m.feature_resource_path("p", "f", "pack"), folder);
    // The player's path stands even after the file has gone.
    std::filesystem::remove(file);
    EXPECT_EQ(m.feature_resource_path("p", "f", "disc"), file);
    EXPECT_FALSE(m.feature_enabled("p", "f"));  // a path is no switch
}

TEST(ModResourcePaths, SharedSourcesServeEveryPackage)
{
    TempTree tree;
    resource_packages(tree);
    ModPackageManager m = scanned(tree);
    const std::string bios = tree.write("bios.bin", "b").string();
    // Before the source has a path of its own, the search goes through the
    // packages in id order and takes the first path found: p, first, names
    // none; q's entry names one.
    m.selections["p"];
    m.selections["q"].features["g"].resources["rom"] = bios;
    EXPECT_EQ(m.feature_resource_path("p", "f", "shared"), bios);
    EXPECT_EQ(m.feature_resource_path("q", "g", "rom"), bios);
    m.selections["q"].version = "9.9.9";  // a version not installed: q takes no part
    EXPECT_EQ(m.feature_resource_path("p", "f", "shared"), "");
    m.selections.erase("q");
    EXPECT_EQ(m.feature_resource_path("p", "f", "shared"), "");

    // The source's own path serves every package that names the source.
    const std::string other = tree.write("other.bin", "o").string();
    std::string error;
    ASSERT_TRUE(m.set_feature_resource_path("q", "g", "rom", other, &error)) << error;
    EXPECT_EQ(m.sources.at("bios"), other);
    EXPECT_EQ(m.feature_resource_path("p", "f", "shared"), other);
    EXPECT_EQ(m.feature_resource_path("q", "g", "rom"), other);
    EXPECT_FALSE(m.selections.count("q")) << "kept with the source, not in the package's entry";
}

// A package without features keeps its resources to itself: the player can
// not set them and they resolve to nothing, though the shipped file exists
// and an entry names a path.
TEST(ModResourcePaths, LegacyPackagesHaveNoResourcePaths)
{
    TempTree tree;
    put_package(tree, "installed", "old", "1.0.0",
                manifest(11, "", "[[resource]]\nid = \"art\"\nlabel = \"Art\"\ndefault = \"art.bin\"\n", "old"));
    tree.write("mods/installed/old/1.0.0/art.bin", "a");
    ModPackageManager m = scanned(tree);
    ASSERT_NE(m.selected_package("old"), nullptr);
    const std::string file = tree.write("mine.bin", "m").string();
    std::string error;
    EXPECT_FALSE(m.set_feature_resource_path("old", "legacy", "art", file, &error));
    EXPECT_EQ(error, "unknown feature resource");
    EXPECT_FALSE(m.selections.count("old"));
    EXPECT_EQ(m.feature_resource_path("old", "legacy", "art"), "");
    m.selections["old"].features["legacy"].resources["art"] = file;
    EXPECT_EQ(m.feature_resource_path("old", "legacy", "art"), "");
}

TEST(ModResourcePaths, ShippedDefaultsStayInsideThePackage)
{
    TempTree tree;
    resource_packages(tree);
    ModPackageManager m = scanned(tree);
    const std::string tex = tree.path("mods/installed/p/1.0.0/tex").string();
    EXPECT_EQ(m.feature_resource_path("p", "f", "pack"), tex);
    m.selections["p"].features["f"].resources["pack"] = "";  // an empty entry names nothing
    EXPECT_EQ(m.feature_resource_path("p", "f", "pack"), tex);
    EXPECT_EQ(m.feature_resource_path("p", "f", "nope"), "");
    EXPECT_EQ(m.feature_resource_path("p", "nope", "pack"), "");
    EXPECT_EQ(m.feature_resource_path("nope", "f", "pack"), "");

    // A default that leaves the folder, by a link or by "..", resolves to
    // nothing; the generated default is not used then either.
    std::string error;
    ASSERT_TRUE(m.set_generated_feature_resource_default("p", "f", "pack", "gen/p", &error)) << error;
    std::filesystem::remove(tex);
    tree.mkdir("outside");
    std::filesystem::create_directory_symlink(tree.path("outside"), tex);
    EXPECT_EQ(m.feature_resource_path("p", "f", "pack"), "");
    m.catalog.at("p").at("1.0.0").resources[1].default_path = "../../../../outside";
    EXPECT_EQ(m.feature_resource_path("p", "f", "pack"), "");
    // A shipped default of the wrong type resolves to nothing.
    std::filesystem::remove(tex);
    tree.write("mods/installed/p/1.0.0/tex", "a file, not a folder");
    m.catalog.at("p").at("1.0.0").resources[1].default_path = "tex";
    EXPECT_EQ(m.feature_resource_path("p", "f", "pack"), "");
    // Without a shipped default, or without a package folder to hold one, the
    // generated one answers.
    const std::string generated = std::filesystem::absolute(tree.path("mods") / "gen/p").string();
    m.catalog.at("p").at("1.0.0").root.clear();
    EXPECT_EQ(m.feature_resource_path("p", "f", "pack"), generated);
    m.catalog.at("p").at("1.0.0").resources[1].default_path.clear();
    EXPECT_EQ(m.feature_resource_path("p", "f", "pack"), generated);
}

TEST(ModResourcePaths, GeneratedDefaultsAreRelativeToTheModsRoot)
{
    TempTree tree;
    resource_packages(tree);
    ModPackageManager m = scanned(tree);
    struct Case {
        const char *resource, *path, *expected;
    };
    for (const Case& c : std::vector<Case>{{"disc", "sub/../x", "generated resource default must stay relative to mods root"},
                                           {"disc", "./x", "generated resource default must stay relative to mods root"},
                                           {"disc", "x/", "generated resource default must stay relative to mods root"},
                                           {"disc", "/abs/x", "invalid generated resource default"},
                                           {"disc", "", "invalid generated resource default"},
                                           {"shared", "x", "invalid generated resource default"},
                                           {"nope", "x", "invalid generated resource default"},
                                           {"disc", "x/y", ""}}) {
        std::string error;
        const bool ok = m.set_generated_feature_resource_default("p", "f", c.resource, c.path, &error);
        EXPECT_EQ(ok ? "" : error, c.expected) << c.path;
    }
    EXPECT_EQ(m.generated_resource_default("p", "f", "disc"),
              std::filesystem::absolute(tree.path("mods") / "x/y").string());
}

TEST(ModResourcePaths, ActiveFollowsConditionsNotTheSwitch)
{
    TempTree tree;
    resource_packages(tree);
    ModPackageManager m = scanned(tree);
    EXPECT_TRUE(m.feature_resource_active("p", "f", "disc"));
    EXPECT_FALSE(m.feature_resource_active("p", "f", "hd"));
    m.selections["p"].features["f"].values["hd"] = "true";
    EXPECT_TRUE(m.feature_resource_active("p", "f", "hd"));
    EXPECT_FALSE(m.feature_resource_active("p", "f", "nope"));
}

// A relative mods root is made absolute against the working folder; when
// that folder is gone, the system's message is the refusal and nothing is kept.
TEST(ModResourcePaths, GeneratedDefaultNeedsAWorkingFolder)
{
    TempTree tree;
    resource_packages(tree);
    ModPackageManager m = scanned(tree);
    const std::filesystem::path before = std::filesystem::current_path();
    const std::filesystem::path gone = tree.mkdir("gone");
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    m.root = "mods";
    std::string error;
    const bool ok = m.set_generated_feature_resource_default("p", "f", "disc", "x", &error);
    std::filesystem::current_path(before);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(m.generated_resource_default("p", "f", "disc"), "");
}
