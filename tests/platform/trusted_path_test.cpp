#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/trusted_path.h"
#include "tests/config/temp_tree.h"
#include "tests/support/other_user.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Runs the check in a child process that acts as another player (effective
// user and group), so that root's own files count as another owner's; true
// when the check passed there. A failing check prints its reason.
bool as_player(uid_t uid, gid_t gid, const std::function<bool()>& check)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setegid(gid) != 0 || ::seteuid(uid) != 0) ::_exit(2);
        const bool ok = check();
        std::fflush(nullptr);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool expect(bool got, bool want, const std::string& what, const std::string& why)
{
    if (got != want) std::fprintf(stderr, "%s: got %d, want %d (%s)\n", what.c_str(), got, want, why.c_str());
    return got == want;
}

int open_descriptors()
{
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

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

// The walk up the folders ends at the first folder the player owns: above it
// an open folder does not matter; below it a folder of root's does not end it.
// Root's files are trusted for every player, another user's for none.
TEST(TrustedPath, TheWalkEndsAtThePlayersOwnFolderAndRootsFilesAreTrusted)
{
    if (!other_user::can_chown()) GTEST_SKIP() << other_user::kSkip;
    TempTree tree;
    const fs::path open = tree.mkdir("open");
    fs::permissions(open, fs::perms::all);
    const fs::path own_file = tree.write("open/own/game.toml", "x");
    const fs::path root_file = tree.write("open/roots/game.toml", "x");
    std::string why;
    // Root is the player here: its folder below the open one ends the walk.
    EXPECT_TRUE(psx::path_is_trusted(own_file, &why)) << why;
    EXPECT_TRUE(psx::path_is_trusted(tree.path("open/own"), &why)) << why;

    // As another player, the same folders are root's: the walk goes on to the
    // open folder and stops there, unless a folder of the player's own comes first.
    ASSERT_EQ(::chown(tree.root().c_str(), 0, 0), 0);
    fs::permissions(tree.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const fs::path players = tree.write("open/players/game.toml", "x");
    ASSERT_TRUE(other_user::give_away(tree.path("open/players")));
    const fs::path strangers = tree.write("open/players/theirs.toml", "x");
    ASSERT_EQ(::lchown(strangers.c_str(), 1, 1), 0);
    const std::string open_why = open.string() + " is writable by every user";
    EXPECT_TRUE(as_player(other_user::kUid, other_user::kGid, [&] {
        std::string w;
        bool ok = expect(psx::path_is_trusted(root_file, &w), false, "root's file under an open folder", w);
        ok = expect(w == open_why, true, "reason names the open folder", w) && ok;
        ok = expect(psx::path_is_trusted(tree.path("open/roots"), &w), false, "root's folder under an open one", w) &&
             ok;
        ok = expect(psx::path_is_trusted(players, &w), true, "root's file in the player's folder", w) && ok;
        ok = expect(psx::path_is_trusted(tree.path("open/players"), &w), true, "the player's folder", w) && ok;
        ok = expect(psx::path_is_trusted(strangers, &w), false, "another user's file", w) && ok;
        ok = expect(w == strangers.string() + " belongs to another user (uid 1)", true, "reason", w) && ok;
        // Up to the top: a system file of root's is trusted by every player.
        ok = expect(psx::path_is_trusted("/etc/passwd", &w), true, "/etc/passwd", w) && ok;
        ok = expect(psx::path_is_trusted("/etc", &w), true, "/etc", w) && ok;
        return ok;
    }));
}

// A group-writable folder passes only when its group is the player's own
// private group: the player's effective group, named after the player. The
// user and group look-ups that find nothing refuse.
TEST(TrustedPath, OnlyThePlayersPrivateGroupMayWrite)
{
    if (!other_user::can_chown()) GTEST_SKIP() << other_user::kSkip;
    TempTree tree;
    const fs::path file = tree.write("shared/game.toml", "x");
    const fs::path shared = tree.path("shared");
    fs::permissions(shared, fs::perms::group_write, fs::perm_options::add);
    ASSERT_EQ(::chown(shared.c_str(), 0, other_user::kGid), 0);
    const std::string refused = shared.string() + " is writable by the users of its group (gid ";
    struct Case {
        const char* label;
        uid_t uid;
        gid_t gid;     // the player's effective group
        gid_t folder;  // the folder's group
        bool trusted;
    };
    const Case cases[] = {
        {"root in its own group", 0, 0, 0, true},
        {"root's group is not the player's effective one", 0, other_user::kGid, 0, false},
        {"the player's group is not named after the player", 0, other_user::kGid, other_user::kGid, false},
        {"a group that does not exist", 0, 54321, 54321, false},
        {"a player without a user entry", 54321, 54321, 54321, false},
        {"a player without a user entry in an existing group", 54321, other_user::kGid, other_user::kGid, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::chown(shared.c_str(), 0, c.folder), 0);
        ASSERT_EQ(::chown(tree.root().c_str(), c.uid, 0), 0);
        EXPECT_TRUE(as_player(c.uid, c.gid, [&] {
            std::string w;
            const bool ok = expect(psx::path_is_trusted(file, &w), c.trusted, c.label, w);
            return ok && (c.trusted || expect(w.rfind(refused, 0) == 0, true, c.label, w));
        })) << c.label;
    }
}

// The player's own group stays private only while it lists no one else. Each
// row reads its own group file, put over /etc/group in a mount namespace of
// the child alone.
TEST(TrustedPath, APrivateGroupListsNoOneButThePlayer)
{
    if (!other_user::can_chown()) GTEST_SKIP() << other_user::kSkip;
    TempTree tree;
    const fs::path file = tree.write("shared/game.toml", "x");
    const fs::path shared = tree.path("shared");
    fs::permissions(shared, fs::perms::group_write, fs::perm_options::add);
    ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(tree.root().c_str(), 0, 0), 0);
    const struct {
        const char* group_line;
        bool trusted;
    } cases[] = {
        {"root:x:0:", true},
        {"root:x:0:root", true},
        {"root:x:0:root,daemon", false},
        {"root:x:0:daemon,root", false},
        {"root:x:0:daemon", false},
    };
    for (const auto& c : cases) {
        const fs::path groups = tree.write("group", std::string(c.group_line) + "\n");
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
                ::_exit(3);
            std::string why;
            const bool ok = expect(psx::path_is_trusted(file, &why), c.trusted, c.group_line, why);
            std::fflush(nullptr);
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace to give the check a group file of its own";
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.group_line;
    }
}

// A program started with its standard input closed opens the file as
// descriptor 0, which is a descriptor like any other: read, then closed.
TEST(TrustedPath, AFileOpenedAsDescriptorZeroIsReadAndClosed)
{
    TempTree tree;
    const fs::path file = tree.write("game.toml", "name = 1\n");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(STDIN_FILENO);
        std::string why;
        const int fd = psx::open_trusted_file(file, &why);
        bool ok = expect(fd == 0, true, "open_trusted_file", why);
        if (fd >= 0) ::close(fd);
        std::string text;
        ok = expect(psx::read_trusted_file_or_note(file, "game description", 100, text), true, "read", text) && ok;
        ok = expect(text == "name = 1\n", true, "read text", text) && ok;
        ok = expect(::fcntl(STDIN_FILENO, F_GETFD) < 0, true, "descriptor 0 closed after the read", "") && ok;
        ok = expect(psx::file_is_trusted_or_note(file, "game description"), true, "trusted or note", "") && ok;
        ok = expect(::fcntl(STDIN_FILENO, F_GETFD) < 0, true, "descriptor 0 closed after the check", "") && ok;
        std::fflush(nullptr);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The reporting forms print the reason on standard error; the open file's own
// checks refuse a bad descriptor, a name that is gone, and what is not a
// regular file; no descriptor is left open by a refusal.
TEST(TrustedPath, ReportsAndRefusalsOfTheOpenFile)
{
    TempTree tree;
    const fs::path good = tree.write("project/game.toml", "x");
    const fs::path open_file = tree.write("open/game.toml", "x");
    fs::permissions(tree.path("open"), fs::perms::others_write, fs::perm_options::add);
    const std::string open_why = tree.path("open").string() + " is writable by every user";

    testing::internal::CaptureStderr();
    EXPECT_TRUE(psx::path_is_trusted_or_note(good, "project"));
    EXPECT_TRUE(psx::file_is_trusted_or_note(good, "project file"));
    EXPECT_FALSE(psx::path_is_trusted_or_note(open_file, "project"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumivane: ignoring project " + open_file.string() + ": " + open_why + "\n");
    const int before = open_descriptors();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(psx::file_is_trusted_or_note(open_file, "project file"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumivane: ignoring project file " + open_file.string() + ": " + open_why + "\n");
    std::string text = "old", why;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(psx::read_trusted_file_or_note(open_file, "environment file", 16, text));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "");
    EXPECT_EQ(psx::open_trusted_file(open_file, &why), -1);
    EXPECT_EQ(why, open_why);
    EXPECT_EQ(open_descriptors(), before) << "a refused file is closed again";
    EXPECT_TRUE(psx::file_is_trusted_or_note(good, "project file"));
    EXPECT_TRUE(psx::read_trusted_file_or_note(good, "project file", 16, text));
    EXPECT_EQ(open_descriptors(), before) << "an accepted file is closed after use";

    // A missing file keeps the open's own reason.
    EXPECT_EQ(psx::open_trusted_file(tree.path("project/missing.toml"), &why), -1);
    EXPECT_THAT(why, HasSubstr("missing.toml"));
    EXPECT_THAT(why, ::testing::Not(HasSubstr("cannot be examined")));
    // A device is not a file to read settings from.
    if (fs::exists("/dev/loop0")) {
        const int fd = psx::open_trusted_file("/dev/loop0", &why);
        EXPECT_EQ(fd, -1);
        if (fd >= 0) ::close(fd);
    }

    EXPECT_FALSE(psx::opened_file_is_trusted(-1, good, &why));
    EXPECT_EQ(why, good.string() + " cannot be examined: Bad file descriptor");
    const fs::path gone = tree.write("project/gone.toml", "x");
    const int fd = ::open(gone.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    fs::remove(gone);
    EXPECT_FALSE(psx::opened_file_is_trusted(fd, gone, &why));
    EXPECT_THAT(why, HasSubstr("cannot be resolved"));
    ::close(fd);
}

// Links are followed for writing only when nobody else can have planted or
// turned one: each link of a chain is the player's or root's, in a folder
// others cannot write. The chain's end is given back; one that never ends
// gives nothing.
TEST(TrustedPath, LinkChainsAreJudgedLinkByLink)
{
    TempTree tree;
    const fs::path target = tree.write("own/card.mcd", "x");
    fs::create_symlink("card.mcd", tree.path("own/one"));
    fs::create_symlink(tree.path("own/one"), tree.path("own/two"));
    tree.mkdir("open");
    fs::permissions(tree.path("open"), fs::perms::others_write, fs::perm_options::add);
    fs::create_symlink(target, tree.path("open/planted"));
    fs::create_symlink(tree.path("open/planted"), tree.path("own/via_open"));
    fs::create_symlink(tree.path("own/loop_b"), tree.path("own/loop_a"));
    fs::create_symlink(tree.path("own/loop_a"), tree.path("own/loop_b"));
    // The kernel follows at most 40 links: 39 reach the file, 40 count as endless.
    fs::path next = target;
    for (int i = 0; i < 40; ++i) {
        const fs::path link = tree.path("own/chain" + std::to_string(i));
        fs::create_symlink(next, link);
        next = link;
    }
    struct Case {
        const char* label;
        fs::path path;
        bool trusted;
        fs::path destination;
        std::string why;
    };
    const std::string planted_why = tree.path("open/planted").string() +
                                    " is a link in a folder others could have put it in: " +
                                    tree.path("open").string() + " is writable by every user";
    const Case cases[] = {
        {"no link", target, true, target, ""},
        {"missing", tree.path("own/none"), true, tree.path("own/none"), ""},
        {"relative link", tree.path("own/one"), true, tree.path("own/card.mcd"), ""},
        {"two links", tree.path("own/two"), true, tree.path("own/card.mcd"), ""},
        {"39 links", tree.path("own/chain38"), true, target, ""},
        {"40 links", tree.path("own/chain39"), true, fs::path(), ""},
        {"a loop", tree.path("own/loop_a"), true, fs::path(), ""},
        {"a link in an open folder", tree.path("open/planted"), false, fs::path("unset"), planted_why},
        {"a chain through an open folder", tree.path("own/via_open"), false, fs::path("unset"), planted_why},
    };
    for (const Case& c : cases) {
        std::string why;
        fs::path destination = "unset";
        EXPECT_EQ(psx::links_are_trusted(c.path, &why, &destination), c.trusted) << c.label;
        EXPECT_EQ(destination, c.destination) << c.label;
        if (!c.trusted) {
            EXPECT_EQ(why, c.why) << c.label;
        }
    }
    if (!other_user::can_chown()) return;
    // Another user's link is refused; root's link is trusted by every player.
    ASSERT_TRUE(other_user::give_away(tree.path("own/one")));
    std::string why;
    EXPECT_FALSE(psx::links_are_trusted(tree.path("own/two"), &why));
    EXPECT_EQ(why, tree.path("own/one").string() + " is a link of another user (uid 65534)");
    ASSERT_EQ(::lchown(tree.path("own/one").c_str(), 0, 0), 0);
    ASSERT_TRUE(other_user::give_away(tree.path("own")));
    fs::permissions(tree.root(), fs::perms::others_exec, fs::perm_options::add);
    ASSERT_EQ(::lchown(tree.path("own/two").c_str(), 1, 1), 0);
    fs::create_symlink("card.mcd", tree.path("own/mine"));
    ASSERT_TRUE(other_user::give_away(tree.path("own/mine")));
    EXPECT_TRUE(as_player(other_user::kUid, other_user::kGid, [&] {
        std::string w;
        fs::path end;
        bool ok = expect(psx::links_are_trusted(tree.path("own/one"), &w, &end), true, "root's link", w);
        ok = expect(end == tree.path("own/card.mcd"), true, "root's link's end", end.string()) && ok;
        ok = expect(psx::links_are_trusted(tree.path("own/mine"), &w, &end), true, "the player's own link", w) && ok;
        ok = expect(psx::links_are_trusted(tree.path("own/two"), &w, &end), false, "a third user's link", w) && ok;
        return ok && expect(w == tree.path("own/two").string() + " is a link of another user (uid 1)", true,
                            "reason", w);
    }));
}
