#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/trusted_path.h"
#include "tests/config/temp_tree.h"
#include "tests/support/other_user.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(TrustedPath, PlayersOwnTreeIsTrustedAndOpenFoldersAreNot)
{
    TempTree tree;
    const fs::path file = tree.write("project/game.toml", "x");
    std::string why;
    EXPECT_TRUE(psx::path_is_trusted(file, &why)) << why;
    EXPECT_TRUE(psx::path_is_trusted(tree.path("project"), &why)) << why;

    // A folder every user may write to lets anyone swap what it holds.
    fs::permissions(tree.path("project"), fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(psx::path_is_trusted(file, &why));
    EXPECT_EQ(why, tree.path("project").string() + " is writable by every user");
    fs::permissions(tree.path("project"), fs::perms::others_write, fs::perm_options::remove);

    fs::permissions(file, fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(psx::path_is_trusted(file, &why));
    EXPECT_THAT(why, HasSubstr("game.toml is writable by every user"));

    EXPECT_FALSE(psx::path_is_trusted(tree.path("missing"), &why));
    EXPECT_THAT(why, HasSubstr("cannot be resolved"));
}

TEST(TrustedPath, AnotherUsersFileOrFolderIsRefusedAlsoThroughALink)
{
    if (!other_user::can_chown()) GTEST_SKIP() << other_user::kSkip;
    TempTree tree;
    const fs::path planted = tree.write("shared/evil/game.toml", "x");
    ASSERT_TRUE(other_user::give_away(tree.path("shared/evil")));
    std::string why;
    EXPECT_FALSE(psx::path_is_trusted(planted, &why));
    EXPECT_EQ(why, tree.path("shared/evil").string() + " belongs to another user (uid 65534)");
    EXPECT_FALSE(psx::path_is_trusted(tree.path("shared/evil"), &why));

    // The player's own link does not make the other user's folder trusted.
    fs::create_symlink(tree.path("shared/evil"), tree.path("mine"));
    EXPECT_FALSE(psx::path_is_trusted(tree.path("mine/game.toml"), &why));

    // A file of another user in the player's folder is refused too.
    const fs::path file = tree.write("own/game.toml", "x");
    ASSERT_TRUE(other_user::give_away(file));
    EXPECT_FALSE(psx::path_is_trusted(file, &why));
    EXPECT_THAT(why, HasSubstr("own/game.toml belongs to another user"));
}

// A folder its group may write to lets every member of the group swap what it
// holds, unless that group is the player's own; the file read is the one judged.
TEST(TrustedPath, GroupWritableFoldersCountOnlyForThePlayersOwnGroup)
{
    if (!other_user::can_chown()) GTEST_SKIP() << other_user::kSkip;
    TempTree tree;
    const fs::path file = tree.write("shared/.lumivane.env", "PSX_OVERLAY_CAPTURE_ROOT=stores\n");
    fs::permissions(tree.path("shared"), fs::perms::group_write, fs::perm_options::add);
    std::string why, text;

    // The player's own group (root's, here): nobody else is in it.
    ASSERT_EQ(::chown(tree.path("shared").c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_TRUE(psx::path_is_trusted(file, &why)) << why;
    EXPECT_TRUE(psx::read_trusted_file_or_note(file, "environment file", 4096, text));
    EXPECT_EQ(text, "PSX_OVERLAY_CAPTURE_ROOT=stores\n");

    // Another group's members may swap the file: refused, and nothing read.
    ASSERT_EQ(::chown(tree.path("shared").c_str(), ::geteuid(), other_user::kGid), 0);
    EXPECT_FALSE(psx::path_is_trusted(file, &why));
    EXPECT_EQ(why, tree.path("shared").string() + " is writable by the users of its group (gid 65534)");
    const int fd = psx::open_trusted_file(file, &why);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(why, tree.path("shared").string() + " is writable by the users of its group (gid 65534)");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(psx::read_trusted_file_or_note(file, "environment file", 4096, text));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumivane: ignoring environment file " + file.string() + ": " + why + "\n");
    EXPECT_TRUE(text.empty());

    // The same for the file itself.
    fs::permissions(tree.path("shared"), fs::perms::group_write, fs::perm_options::remove);
    ASSERT_EQ(::chown(file.c_str(), ::geteuid(), other_user::kGid), 0);
    fs::permissions(file, fs::perms::group_write, fs::perm_options::add);
    EXPECT_FALSE(psx::file_is_trusted_or_note(file, "project file"));
    fs::permissions(file, fs::perms::group_write, fs::perm_options::remove);
    EXPECT_TRUE(psx::file_is_trusted_or_note(file, "project file"));
}

// What is judged is what was opened: a name turned, between the open and the
// check, from a file in a folder anyone may write to a file in the player's
// own folder is refused, though everything the name now leads to passes.
TEST(TrustedPath, ANameSwappedBetweenTheOpenAndTheCheckIsRefused)
{
    TempTree tree;
    const fs::path planted = tree.write("shared/.lumivane.env", "PSX_OVERLAY_CAPTURE_ROOT=/elsewhere\n");
    const fs::path own = tree.write("own/.lumivane.env", "PSX_OVERLAY_CAPTURE_ROOT=stores\n");
    fs::permissions(tree.path("shared"), fs::perms::others_write, fs::perm_options::add);
    const fs::path name = tree.path("project/.lumivane.env");
    fs::create_directories(name.parent_path());
    fs::create_symlink(planted, name);

    std::string why;
    const int fd = ::open(name.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The name is turned to the player's own file.
    fs::remove(name);
    fs::create_symlink(own, name);
    EXPECT_TRUE(psx::path_is_trusted(name, &why)) << why;
    EXPECT_FALSE(psx::opened_file_is_trusted(fd, name, &why));
    EXPECT_EQ(why, name.string() + " was replaced while it was being opened");
    ::close(fd);

    // Opened after the swap, the same name is the player's file and passes.
    const int again = ::open(name.c_str(), O_RDONLY);
    ASSERT_GE(again, 0);
    EXPECT_TRUE(psx::opened_file_is_trusted(again, name, &why)) << why;
    ::close(again);
    // And a file swapped within one folder is refused as well.
    const int old = ::open(own.c_str(), O_RDONLY);
    ASSERT_GE(old, 0);
    tree.write("own/.lumivane.env.new", "PSX_OVERLAY_CAPTURE_ROOT=other\n");
    fs::rename(tree.path("own/.lumivane.env.new"), own);
    EXPECT_FALSE(psx::opened_file_is_trusted(old, own, &why));
    EXPECT_EQ(why, own.string() + " was replaced while it was being opened");
    ::close(old);
}
