// The regional catalog over the build's three regional demo discs: a package
// folder holds one executable per release and the catalog beside them.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "launcher/regional_startup.h"
#include "runtime/bus/hash.h"
#include "tests/config/temp_tree.h"
#include "tests/support/other_user.h"

namespace regional = LumivaneV4::regional;
namespace fs = std::filesystem;

namespace {

// The build supplies this folder as a string literal. The discs in it are only read; altered
// copies go into a temporary tree.
const std::string kDemo = DEMO_DISC_DIR;

// Gives the digest as 64 lower-case hex digits, the form the catalog needs, since digests are
// compared as exact text.
std::string sha256_hex(const std::string& bytes)
{
    uint8_t d[32];
    psx_sha256_compute(bytes.data(), bytes.size(), d);
    std::string out;
    char two[3];
    // The comma joins both steps into one loop body. The zero padding matters: a byte of 10 must
    // give "0a", or the text would come out shorter than 64 digits.
    for (unsigned char b : d) std::snprintf(two, sizeof two, "%02x", b), out += two;
    return out;
}

// Builds one catalog entry whose digest and size are measured from the disc itself, so it stays
// right when the demo discs are rebuilt. The backend is a path relative to the folder of the
// catalog.
std::string profile(const std::string& id, const std::string& disc, const std::string& backend)
{
    const std::string bytes = TempTree::read(disc);
    return "[[profile]]\nid = \"" + id + "\"\nsha256 = \"" + sha256_hex(bytes) + "\"\nsize = " +
           std::to_string(bytes.size()) + "\nbackend = \"" + backend + "\"\n";
}

// Three releases; the running executable is the US one.
struct Package {
    // Owns the folder on disk, so the catalog and the executables last only as long as the Package
    // does.
    TempTree tree;
    std::string us;
    // The extra text goes before the first "[[profile]]" because a TOML key written after that
    // header would belong to the profile and not to the whole catalog.
    Package(const std::string& extra = "")
    {
        us = tree.write("us/game", "exe").string();
        tree.write("eu/game", "exe");
        tree.write("jp/game", "exe");
        tree.write("regional-launch.toml", extra + profile("SLUS-90001", kDemo + "/demo_ntsc_u.iso", "us/game") +
                                               profile("SLES-90001", kDemo + "/demo_pal.iso", "eu/game") +
                                               profile("SLPS-90001", kDemo + "/demo_ntsc_j.iso", "jp/game"));
    }
};

// Turns a failed load into its message, and a load that succeeds into an empty string. Whatever
// was loaded stays in the regional globals, so a following check sees the state of this call.
std::string load_error(const TempTree& tree, const std::string& argv0)
{
    try {
        regional::load(argv0.c_str());
    } catch (const std::exception& e) {
        return e.what();
    }
    (void)tree;
    return "";
}

}  // namespace

TEST(Regional, EachDiscFindsItsRelease)
{
    Package p("disc_selection_locked = true\n");
    // Finds the catalog by walking up from the executable's path, then fills the regional globals
    // that identify and picked work from.
    regional::load(p.us.c_str());
    ASSERT_EQ(regional::profiles.size(), 3u);
    EXPECT_TRUE(regional::disc_selection_locked);
    struct Case {
        const char* disc;
        const char* id;
    } cases[] = {{"demo_ntsc_u.iso", "SLUS-90001"}, {"demo_pal.iso", "SLES-90001"}, {"demo_ntsc_j.iso", "SLPS-90001"}};
    for (const Case& c : cases) {
        // Passing true also requires the release's executable to exist; the end of this test shows
        // the difference once "eu/game" is gone.
        const regional::Profile* found = regional::identify(kDemo + "/" + c.disc, true);
        ASSERT_NE(found, nullptr) << c.disc;
        EXPECT_EQ(found->id, c.id);
    }
    EXPECT_EQ(regional::identify(kDemo + "/demo.iso", true), nullptr) << "a disc of no release";

    // Our own release is remembered; another's asks for a switch; a stranger is refused.
    EXPECT_EQ(regional::picked((kDemo + "/demo_pal.iso").c_str()), 1);
    // The choice is written down only for the running release, so a pick that asks for a switch
    // must leave no record.
    EXPECT_FALSE(fs::exists(p.tree.path("europe-selection.toml")));
    EXPECT_EQ(regional::picked((kDemo + "/demo.iso").c_str()), -1);
    EXPECT_EQ(regional::picked((kDemo + "/demo_ntsc_u.iso").c_str()), 0);
    // The record names both the release and the disc, and lies in the package folder beside the
    // catalog.
    const std::string record = TempTree::read(p.tree.path("europe-selection.toml"));
    EXPECT_NE(record.find("SLUS-90001"), std::string::npos) << record;
    EXPECT_NE(record.find("demo_ntsc_u.iso"), std::string::npos) << record;

    // A release whose executable is missing is not offered.
    fs::remove(p.tree.path("eu/game"));
    EXPECT_EQ(regional::identify(kDemo + "/demo_pal.iso", true), nullptr);
    EXPECT_NE(regional::identify(kDemo + "/demo_pal.iso", false), nullptr);
}

// A release is one exact dump: a disc of the same serial and size whose bytes
// differ, or a digest not written in lower case, names no release.
TEST(Regional, OnlyTheExactDumpIsItsRelease)
{
    Package p;
    regional::load(p.us.c_str());
    ASSERT_EQ(regional::profiles.size(), 3u);
    std::string bytes = TempTree::read(kDemo + "/demo_pal.iso");
    ASSERT_FALSE(bytes.empty());
    // Flips the lowest bit of the last byte, which keeps the size the same so that only the digest
    // can tell the copies apart. The same flip afterwards restores the original bytes.
    bytes.back() = char(bytes.back() ^ 0x01);
    const std::string altered = p.tree.write("discs/altered.iso", bytes).string();
    bytes.back() = char(bytes.back() ^ 0x01);
    const std::string exact = p.tree.write("discs/exact.iso", bytes).string();
    // Begins with the exact dump and adds 2048 zero bytes, so both the size and the digest differ.
    const std::string longer = p.tree.write("discs/longer.iso", bytes + std::string(2048, '\0')).string();

    const regional::Profile* found = regional::identify(exact, true);
    ASSERT_NE(found, nullptr) << "a copy of the dump is its release";
    EXPECT_EQ(found->id, "SLES-90001");
    EXPECT_EQ(regional::identify(altered, true), nullptr) << "one byte differs";
    EXPECT_EQ(regional::identify(longer, true), nullptr) << "another size";
    EXPECT_EQ(regional::picked(altered.c_str()), -1);
    EXPECT_EQ(regional::picked(exact.c_str()), 1);

    // The digest is compared exactly: upper-case hex never matches.
    std::string catalog = TempTree::read(p.tree.path("regional-launch.toml"));
    // The bytes are back to the original dump here, so this digest is the very text the catalog
    // holds.
    const std::string digest = sha256_hex(bytes);
    std::string upper = digest;
    // The cast is needed because toupper is undefined for negative values, which a plain char can
    // have.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(catalog.find(digest), std::string::npos);
    catalog.replace(catalog.find(digest), digest.size(), upper);
    p.tree.write("regional-launch.toml", catalog);
    // The catalog is read only on load, so the edited file has no effect until this call. An
    // upper-case digest does not make the load fail; the entry simply never matches.
    regional::load(p.us.c_str());
    EXPECT_EQ(regional::identify(exact, true), nullptr);
    EXPECT_NE(regional::identify(kDemo + "/demo_ntsc_j.iso", true), nullptr) << "the other releases are still found";
}

TEST(Regional, BadCatalogsAreRefused)
{
    // A valid entry for the running executable comes first in every case, so the error must come
    // from the entry added after it.
    const std::string ok = profile("SLUS-90001", kDemo + "/demo_ntsc_u.iso", "us/game");
    // A well-formed digest that differs from the first entry's, so each case is refused for the
    // one field it spoils.
    const std::string digest = sha256_hex(TempTree::read(kDemo + "/demo_pal.iso"));
    // The error is compared as a whole message, so rewording one in the launcher means changing it
    // here. Paths are compared after being resolved: "us/../us/game" counts as "us/game", and
    // "../other/game" as outside the package. Dropping one digit leaves a digest of 63.
    struct Case {
        const char* name;
        std::string extra;
        const char* error;
    } cases[] = {
        {"escapes", "[[profile]]\nid = \"B\"\nsha256 = \"" + digest + "\"\nsize = 1\nbackend = \"../other/game\"\n",
         "Profile backend escapes package"},
        {"absolute", "[[profile]]\nid = \"B\"\nsha256 = \"" + digest + "\"\nsize = 1\nbackend = \"/abs/game\"\n",
         "Profile backend must be relative"},
        {"same id", "[[profile]]\nid = \"SLUS-90001\"\nsha256 = \"" + digest + "\"\nsize = 1\nbackend = \"eu/game\"\n",
         "Duplicate regional profile"},
        {"same file", "[[profile]]\nid = \"B\"\nsha256 = \"" + digest + "\"\nsize = 1\nbackend = \"us/../us/game\"\n",
         "Duplicate regional profile"},
        {"short digest", "[[profile]]\nid = \"B\"\nsha256 = \"" + digest.substr(1) + "\"\nsize = 1\nbackend = \"eu/game\"\n",
         "Invalid regional identity"},
        {"no size", "[[profile]]\nid = \"B\"\nsha256 = \"" + digest + "\"\nsize = 0\nbackend = \"eu/game\"\n",
         "Invalid regional identity"},
    };
    // Each case gets a new tree with both executables present, so a missing file cannot be the
    // reason for a refusal.
    for (const Case& c : cases) {
        TempTree tree;
        tree.write("us/game", "exe");
        tree.write("eu/game", "exe");
        tree.write("regional-launch.toml", ok + c.extra);
        EXPECT_EQ(load_error(tree, tree.path("us/game").string()), c.error) << c.name;
    }

    TempTree other;
    other.write("us/game", "exe");
    other.write("eu/game", "exe");
    // This catalog is valid in itself but lists only "eu/game", while the program being started is
    // "us/game".
    other.write("regional-launch.toml", profile("SLES-90001", kDemo + "/demo_pal.iso", "eu/game"));
    EXPECT_EQ(load_error(other, other.path("us/game").string()), "Executable not declared in regional catalog");
}

TEST(Regional, CatalogSearchStopsThreeFoldersUp)
{
    TempTree tree;
    // The text is not TOML, so reading it at all would make the load throw. A quiet load proves
    // that the search stopped before it.
    tree.write("regional-launch.toml", "not read");
    // The executable's folder is "d", and the catalog lies four folders above it, past "c", "b"
    // and "a".
    const std::string deep = tree.write("a/b/c/d/game", "exe").string();
    regional::load(deep.c_str());
    EXPECT_TRUE(regional::profiles.empty());
    EXPECT_TRUE(regional::root.empty());
    EXPECT_EQ(regional::picked((kDemo + "/demo_pal.iso").c_str()), 0) << "no catalog: every disc is ours";

    // One level less: from "c" the catalog is exactly three folders up, the furthest the search
    // goes.
    const std::string three = tree.write("a/b/c/game", "exe").string();
    EXPECT_NE(load_error(tree, three), "") << "the catalog three folders up is read (and is not TOML)";
}

TEST(Regional, CatalogWithoutReleasesStopsTheStartAndOneNotThePlayersIsIgnored)
{
    // Runs the start as main would and returns its result: 1 means the program must end with an
    // error, -1 that it goes on without a catalog.
    const auto start = [](const std::string& exe) {
        // argv needs writable characters, so the path is copied into a string that lives until
        // startup returns.
        std::string arg0 = exe;
        char* argv[] = {arg0.data(), nullptr};
        return regional::startup(1, argv);
    };
    TempTree tree;
    const std::string exe = tree.write("app/game", "exe").string();
    // The release list is required: without it, or as anything but a list,
    // the reader's error names it and the start ends; an empty list declares
    // no executable.
    struct Case {
        const char* catalog;
        const char* error;
    } cases[] = {{"", "profile"},
                 {"# releases come later\ndisc_selection_locked = false\n", "profile"},
                 {"profile = 3\n", "array"},
                 {"profile = []\n", "Executable not declared in regional catalog"}};
    for (const Case& c : cases) {
        tree.write("regional-launch.toml", c.catalog);
        // Looks for a part of the message, because some of these errors are worded by the TOML
        // reader and not by the launcher.
        EXPECT_NE(load_error(tree, exe).find(c.error), std::string::npos) << c.catalog << ": " << load_error(tree, exe);
        testing::internal::CaptureStderr();
        EXPECT_EQ(start(exe), 1) << c.catalog;
        const std::string said = testing::internal::GetCapturedStderr();
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // message begins with the launcher's prefix.
        EXPECT_EQ(said.rfind("regional launcher: ", 0), 0u) << said;
        // A failed start leaves no half-read releases behind.
        EXPECT_TRUE(regional::profiles.empty());
    }

    // Not TOML, but in a folder anyone may write to: ignored, not obeyed.
    tree.write("regional-launch.toml", "not toml");
    EXPECT_EQ(start(exe), 1) << "the player's own malformed catalog still stops the start";
    // The content is still malformed, so the change from 1 to -1 can come only from the new write
    // permission.
    fs::permissions(tree.path("regional-launch.toml"), fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(start(exe), -1);
    EXPECT_TRUE(regional::root.empty());

    // Giving a file to another user normally takes root, so the remaining checks are skipped where
    // that is not possible.
    if (!other_user::can_chown()) GTEST_SKIP() << other_user::kSkip;
    // Takes the write permission away again first, so that the owner is the only reason left for
    // ignoring the catalog.
    fs::permissions(tree.path("regional-launch.toml"), fs::perms::others_write, fs::perm_options::remove);
    ASSERT_TRUE(other_user::give_away(tree.path("regional-launch.toml")));
    EXPECT_EQ(start(exe), -1);
    EXPECT_TRUE(regional::root.empty());

    // The player's catalog in a folder another group may write to.
    ASSERT_EQ(::lchown(tree.path("regional-launch.toml").c_str(), ::geteuid(), ::getegid()), 0);
    // With the owner restored the malformed catalog stops the start again, which shows that
    // ownership alone made the difference.
    EXPECT_EQ(start(exe), 1);
    // From here only the folder changes and the catalog keeps its owner and mode. Its group must
    // be a foreign one before group writing is allowed, as the case is about members of another
    // group.
    ASSERT_EQ(::chown(tree.root().c_str(), ::geteuid(), other_user::kGid), 0);
    fs::permissions(tree.root(), fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(start(exe), -1);
    EXPECT_TRUE(regional::root.empty());
}
