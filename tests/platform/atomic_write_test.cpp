#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/atomic_write.h"
#include "tests/config/temp_tree.h"

namespace fs = std::filesystem;

namespace {

size_t entries(const fs::path& dir)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

size_t open_descriptors() { return entries("/proc/self/fd"); }

}  // namespace

TEST(AtomicWrite, ReplacesOrFailsCleanly)
{
    TempTree tree;
    const size_t descriptors = open_descriptors();
    std::string error = "untouched";
    const fs::path target = tree.path("receipt.txt");
    ASSERT_TRUE(psx::atomic_write_file(target, "one\n", &error));
    EXPECT_EQ(error, "untouched");
    ASSERT_TRUE(psx::atomic_write_file(target, std::string_view("\0two", 4), &error));
    EXPECT_EQ(TempTree::read(target), std::string("\0two", 4));
    ASSERT_TRUE(psx::atomic_write_file(target, "", &error));
    EXPECT_EQ(TempTree::read(target), "");
    EXPECT_EQ(entries(tree.root()), 1u);

    EXPECT_FALSE(psx::atomic_write_file(tree.path("missing/receipt.txt"), "x", &error));
    EXPECT_EQ(error, "temporary write failed");
    EXPECT_FALSE(fs::exists(tree.path("missing")));
    EXPECT_FALSE(psx::atomic_write_file(tree.root().string() + "/", "x", &error));
    EXPECT_EQ(error, "destination has no filename");
    EXPECT_FALSE(psx::atomic_write_file("", "x", nullptr));

    // The rename fails onto a folder: no temporary remains.
    tree.mkdir("dir/inside");
    EXPECT_FALSE(psx::atomic_write_file(tree.path("dir"), "x", &error));
    EXPECT_EQ(error, std::strerror(EISDIR));
    EXPECT_EQ(entries(tree.root()), 2u);

    // Without being asked to follow it, a link at the target is replaced, not written through.
    const fs::path linked = tree.write("linked.txt", "keep");
    fs::create_symlink(linked, tree.path("via-link.txt"));
    ASSERT_TRUE(psx::atomic_write_file(tree.path("via-link.txt"), "new", &error));
    EXPECT_FALSE(fs::is_symlink(tree.path("via-link.txt")));
    EXPECT_EQ(TempTree::read(tree.path("via-link.txt")), "new");
    EXPECT_EQ(TempTree::read(linked), "keep");
    EXPECT_EQ(open_descriptors(), descriptors) << "every temporary was closed";
}

// Without a standard input, the first descriptor a temporary gets is 0.
TEST(AtomicWrite, AProgramWithoutStandardInputStillWrites)
{
    TempTree tree;
    const pid_t child = fork();
    if (child == 0) {
        ::close(STDIN_FILENO);
        const bool written = psx::atomic_write_file(tree.path("receipt.txt"), "ready\n", nullptr);
        ::close(STDIN_FILENO);
        const bool crash = psx::crash_write_file(tree.path("psx_crash.txt").c_str(), "pc\n", 3);
        _exit(written && crash ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(TempTree::read(tree.path("receipt.txt")), "ready\n");
    EXPECT_EQ(TempTree::read(tree.path("psx_crash.txt")), "pc\n");
}

TEST(AtomicWrite, TemporaryIsNewAndTheModeIsKept)
{
    TempTree tree;
    const fs::path target = tree.path("card1.mcd");
    // A link planted where a predictable temporary would go is never written through.
    const fs::path victim = tree.write("victim", "keep");
    fs::create_symlink(victim, tree.path("card1.mcd." + std::to_string(getpid()) + ".tmp"));
    psx::AtomicWriteOptions private_file;
    private_file.mode = 0600;
    const std::string_view pieces[] = {"a", "b"};
    ASSERT_TRUE(psx::atomic_write_file(target, pieces, private_file, nullptr));
    EXPECT_EQ(TempTree::read(target), "ab");
    EXPECT_EQ(TempTree::read(victim), "keep");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A replaced file keeps its own mode, whatever the new file's default.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(psx::atomic_write_file(target, "c", nullptr));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(entries(tree.root()), 3u);
}

// Only a regular file named as the temporary of a writer that is gone is
// removed; a writer at work is left undisturbed, and so is one of another user.
TEST(AtomicWrite, StaleTemporariesOfDeadWritersAreCleaned)
{
    TempTree tree;
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    // A writer at work: a child that waits until the test lets it go.
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t working = fork();
    if (working == 0) {
        // Whatever this program ignores, any signal that reaches the writer ends it.
        for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
        ::close(hold[1]);
        char c;
        _exit(::read(hold[0], &c, 1) == 0 ? 0 : 1);
    }
    ::close(hold[0]);
    const std::string gone = std::to_string(dead);
    tree.write("settings.toml.tmp." + gone + ".aB3xZ9", "stale");
    tree.write("card1.mcd.tmp.909090909.Zz0909", "stale: nine digits, a pid no system hands out");
    for (const std::string& kept : {
             "settings.toml.tmp." + std::to_string(working) + ".aB3xZ9",  // its writer is at work
             "settings.toml.tmp." + std::to_string(getpid()) + ".aB3xZ9",
             "settings.toml.tmp." + gone + ".toolong7",
             "settings.toml.tmp." + gone + ".-B3xZ9",
             ".tmp." + gone + ".aB3xZ9",  // the temporary of no file
             "card" + gone + ".aB3xZ9",
             std::string("settings.toml.tmp.99999999z.aB3xZ9"),
             std::string("settings.toml.tmp.99999999-.aB3xZ9"),
             std::string("settings.toml.tmp.9999999999.aB3xZ9"),  // more than a pid holds
             std::string("notes.tmp"),
         })
        tree.write(kept, "not stale");
    tree.mkdir("folder.tmp." + gone + ".qwerty");
    fs::create_symlink(tree.path("notes.tmp"), tree.path("link.tmp." + gone + ".qwerty"));
    const size_t before = entries(tree.root());
    EXPECT_EQ(psx::atomic_write_clean_stale(tree.root()), 2u);
    EXPECT_FALSE(fs::exists(tree.path("settings.toml.tmp." + gone + ".aB3xZ9")));
    EXPECT_FALSE(fs::exists(tree.path("card1.mcd.tmp.909090909.Zz0909")));
    EXPECT_EQ(entries(tree.root()), before - 2);
    EXPECT_EQ(psx::atomic_write_clean_stale(tree.path("missing")), 0u);

    EXPECT_EQ(waitpid(working, nullptr, WNOHANG), 0) << "the writer at work was left alone";
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(waitpid(working, &status, 0), working);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no signal reached it";

    // A process of another user answers that it may not be signalled: its temporary stays.
    ::chmod(tree.root().c_str(), 0711);
    tree.mkdir("shared");
    ::chmod(tree.path("shared").c_str(), 0777);
    tree.write("shared/settings.toml.tmp.1.aB3xZ9", "init's, say");
    const pid_t other = fork();
    if (other == 0) {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(100);
        _exit(int(psx::atomic_write_clean_stale(tree.path("shared"))));
    }
    ASSERT_EQ(waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(tree.path("shared/settings.toml.tmp.1.aB3xZ9")));
}

TEST(AtomicWrite, WriterKilledMidWayLeavesTheOldFile)
{
    TempTree tree;
    const fs::path target = tree.path("settings.toml");
    const std::string old_text = "volume = 3\n";
    ASSERT_TRUE(psx::atomic_write_file(target, old_text, nullptr));

    const pid_t child = fork();
    if (child == 0) {
        // The file-size limit kills the writer (SIGXFSZ) part-way through the temporary.
        rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        psx::atomic_write_file(target, std::string(1 << 20, 'n'), nullptr);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

    EXPECT_EQ(TempTree::read(target), old_text);
    fs::path partial;
    for (const auto& e : fs::directory_iterator(tree.root()))
        if (e.path().filename().string().starts_with("settings.toml.tmp." + std::to_string(child) + ".")) partial = e;
    ASSERT_FALSE(partial.empty());
    EXPECT_EQ(fs::file_size(partial), 64u * 1024);
    // The next writer replaces the target whole; the start-up's clean-up takes the leftover.
    ASSERT_TRUE(psx::atomic_write_file(target, "volume = 4\n", nullptr));
    EXPECT_EQ(TempTree::read(target), "volume = 4\n");
    EXPECT_EQ(psx::atomic_write_clean_stale(tree.root()), 1u);
    EXPECT_EQ(entries(tree.root()), 1u);
}

TEST(AtomicWrite, AFailedWriteReportsItAndLeavesTheOldFile)
{
    TempTree tree;
    const fs::path target = tree.path("card1.mcd");
    const std::string old_card(128 * 1024, 'c');
    ASSERT_TRUE(psx::atomic_write_file(target, old_card, nullptr));

    const pid_t child = fork();
    if (child == 0) {
        // With the signal ignored, the file-size limit makes the write itself fail (EFBIG).
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        psx::AtomicWriteFailure failure;
        const std::string content(96 * 1024, 'n');
        const std::string_view pieces[] = {content};
        const bool ok = psx::atomic_write_file(target, pieces, {}, &error, &failure);
        if (ok) _exit(1);
        if (error != "temporary write failed" || failure.step != psx::AtomicWriteFailure::Step::Write) _exit(2);
        _exit(failure.system == std::strerror(EFBIG) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(TempTree::read(target), old_card);
    EXPECT_EQ(entries(tree.root()), 1u);
}

// What the callers ask for: writing through a link (and only a trusted one),
// leaving a read-only file or an existing one alone, and naming the step that
// failed.
TEST(AtomicWrite, LinksReadOnlyFilesAndNoReplace)
{
    TempTree tree;
    std::string error;
    psx::AtomicWriteFailure failure;
    const auto write = [&](const fs::path& target, std::string_view text, const psx::AtomicWriteOptions& options) {
        error.clear();
        failure = {};
        const std::string_view pieces[] = {text};
        return psx::atomic_write_file(target, pieces, options, &error, &failure);
    };

    // A chain of two links, one relative, is written through; the links stay.
    const fs::path card = tree.write("cards/card1.mcd", "old");
    fs::create_symlink("cards/card1.mcd", tree.path("middle.mcd"));
    fs::create_symlink(tree.path("middle.mcd"), tree.path("card.mcd"));
    psx::AtomicWriteOptions follow;
    follow.follow_link = true;
    ASSERT_TRUE(write(tree.path("card.mcd"), "new", follow)) << error;
    EXPECT_EQ(TempTree::read(card), "new");
    EXPECT_TRUE(fs::is_symlink(tree.path("card.mcd")));
    EXPECT_TRUE(fs::is_symlink(tree.path("middle.mcd")));
    EXPECT_EQ(entries(tree.path("cards")), 1u) << "the temporary lay beside the file the chain ends at";
    psx::AtomicWriteOptions trusted = follow;
    trusted.trusted_links_only = true;
    ASSERT_TRUE(write(tree.path("card.mcd"), "trusted", trusted)) << error;
    EXPECT_EQ(TempTree::read(card), "trusted");

    // A loop is followed by neither walk; a refusal before any file is made names no system error.
    fs::create_symlink(tree.path("loop-b"), tree.path("loop-a"));
    fs::create_symlink(tree.path("loop-a"), tree.path("loop-b"));
    EXPECT_FALSE(write(tree.path("loop-a"), "x", follow));
    EXPECT_EQ(error, "its symbolic link cannot be followed");
    EXPECT_EQ(failure.step, psx::AtomicWriteFailure::Step::Create);
    EXPECT_EQ(failure.system, error);
    EXPECT_FALSE(write(tree.path("loop-a"), "x", trusted));
    EXPECT_EQ(error, "its symbolic link cannot be followed");
    EXPECT_EQ(failure.system, error);
    EXPECT_FALSE(write(tree.root().string() + "/", "x", {}));
    EXPECT_EQ(failure.system, "destination has no filename");

    // As far as the kernel follows links: 39 reach the file, 40 count as endless.
    fs::path next = card;
    for (int i = 0; i < 40; ++i) {
        const fs::path link = tree.path("chain" + std::to_string(i));
        fs::create_symlink(next, link);
        next = link;
    }
    ASSERT_TRUE(write(tree.path("chain38"), "through 39", follow)) << error;
    EXPECT_EQ(TempTree::read(card), "through 39");
    EXPECT_FALSE(write(tree.path("chain39"), "x", follow));
    EXPECT_EQ(error, "its symbolic link cannot be followed");
    ASSERT_TRUE(write(card, "trusted", {}));

    // A link in a folder anybody may write to could be anybody's.
    tree.mkdir("shared");
    ::chmod(tree.path("shared").c_str(), 0777);
    fs::create_symlink(card, tree.path("shared/card.mcd"));
    EXPECT_FALSE(write(tree.path("shared/card.mcd"), "planted", trusted));
    EXPECT_EQ(error.rfind("its symbolic link is not followed: ", 0), 0u) << error;
    EXPECT_EQ(failure.system, error);
    EXPECT_EQ(TempTree::read(card), "trusted");
    ASSERT_TRUE(write(tree.path("shared/card.mcd"), "followed", follow)) << "without the check it is followed";
    EXPECT_EQ(TempTree::read(card), "followed");
    // The check is of links that are followed: a link that is not is replaced.
    psx::AtomicWriteOptions trusted_alone;
    trusted_alone.trusted_links_only = true;
    ASSERT_TRUE(write(tree.path("shared/card.mcd"), "own file", trusted_alone)) << error;
    EXPECT_FALSE(fs::is_symlink(tree.path("shared/card.mcd")));
    EXPECT_EQ(TempTree::read(card), "followed");

    // A file the player made read-only is kept when asked; a folder is no such file.
    psx::AtomicWriteOptions keep;
    keep.keep_read_only = true;
    ::chmod(card.c_str(), 0444);
    EXPECT_FALSE(write(card, "x", keep));
    EXPECT_EQ(error, "the file is read-only");
    EXPECT_EQ(failure.system, error);
    EXPECT_EQ(TempTree::read(card), "followed");
    ASSERT_TRUE(write(card, "replaced", {})) << "without the option it is replaced";
    EXPECT_EQ(fs::status(card).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::group_read |
                                                                  fs::perms::others_read);
    ::chmod(card.c_str(), 0644);
    ASSERT_TRUE(write(card, "writable", keep));
    tree.mkdir("folder/inside");
    ::chmod(tree.path("folder").c_str(), 0555);
    EXPECT_FALSE(write(tree.path("folder"), "x", keep));
    EXPECT_EQ(error, std::strerror(EISDIR)) << "refused by the rename, not as read-only";
    EXPECT_EQ(failure.step, psx::AtomicWriteFailure::Step::Replace);
    EXPECT_EQ(failure.system, std::strerror(EISDIR));
    EXPECT_EQ(failure.temporary.rfind(tree.path("folder").string() + ".tmp." + std::to_string(getpid()) + ".", 0), 0u)
        << failure.temporary;
    ::chmod(tree.path("folder").c_str(), 0755);

    // Only where no file is: the one there stays, and no temporary is left.
    psx::AtomicWriteOptions fresh;
    fresh.no_replace = true;
    fresh.sync = true;
    EXPECT_FALSE(write(card, "x", fresh));
    EXPECT_EQ(error, "the file already exists");
    EXPECT_EQ(failure.step, psx::AtomicWriteFailure::Step::Replace);
    EXPECT_EQ(TempTree::read(card), "writable");
    EXPECT_EQ(entries(tree.path("cards")), 1u);
    ASSERT_TRUE(write(tree.path("cards/card2.mcd"), "two", fresh)) << error;
    EXPECT_EQ(TempTree::read(tree.path("cards/card2.mcd")), "two");
    EXPECT_EQ(entries(tree.path("cards")), 2u);
    EXPECT_FALSE(write(tree.path("missing/card3.mcd"), "x", fresh));
    EXPECT_EQ(error, "temporary write failed");
    EXPECT_EQ(failure.step, psx::AtomicWriteFailure::Step::Create);
    EXPECT_EQ(failure.system, std::strerror(ENOENT));
}

// The crash report's writer: its fixed temporary is created new, so a link
// planted under that name is removed, not written through.
TEST(AtomicWrite, CrashReportsReplaceTheirFileThroughAFreshTemporary)
{
    TempTree tree;
    const std::string target = tree.path("psx_crash.txt").string();
    const fs::path victim = tree.write("victim", "keep");
    fs::create_symlink(victim, target + ".crash-tmp");
    ASSERT_TRUE(psx::crash_write_file(target.c_str(), "pc=80010000\n", 12));
    EXPECT_EQ(TempTree::read(target), "pc=80010000\n");
    EXPECT_EQ(TempTree::read(victim), "keep");
    ASSERT_TRUE(psx::crash_write_file(target.c_str(), "", 0));
    EXPECT_EQ(TempTree::read(target), "");
    ASSERT_TRUE(psx::crash_write_file(target.c_str(), "!", 1));
    EXPECT_EQ(TempTree::read(target), "!");
    EXPECT_EQ(entries(tree.root()), 2u);

    const size_t descriptors = open_descriptors();
    EXPECT_FALSE(psx::crash_write_file(nullptr, "x", 1));
    EXPECT_FALSE(psx::crash_write_file("", "x", 1));
    EXPECT_FALSE(psx::crash_write_file(tree.path("missing/psx_crash.txt").c_str(), "x", 1));
    EXPECT_FALSE(psx::crash_write_file((tree.root() / std::string(8000, 'n')).c_str(), "x", 1))
        << "a name longer than any path";
    tree.mkdir("dir/inside");
    EXPECT_FALSE(psx::crash_write_file(tree.path("dir").c_str(), "x", 1));
    EXPECT_FALSE(fs::exists(tree.path("dir.crash-tmp"))) << "a failed rename leaves no temporary";
    ASSERT_TRUE(psx::crash_write_file(target.c_str(), "pc=80010004\n", 12));
    EXPECT_EQ(open_descriptors(), descriptors) << "every temporary was closed";

    // A one-letter name in the working folder, and a write that fails part-way (the
    // file-size limit, its signal ignored), which keeps the old report.
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);  // a writer that retries a failing write for ever ends here
        signal(SIGXFSZ, SIG_IGN);
        if (::chdir(tree.root().c_str()) != 0 || !psx::crash_write_file("x", "one", 3)) _exit(1);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(psx::crash_write_file(target.c_str(), std::string(8192, 'n').c_str(), 8192) ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(TempTree::read(tree.path("x")), "one");
    EXPECT_EQ(TempTree::read(target), "pc=80010004\n");
    EXPECT_FALSE(fs::exists(target + ".crash-tmp"));
}

// Every temporary is named "<target>.tmp.<pid>.<six letters or digits>", the
// one pattern the start-up's clean-up takes as a writer's, whatever the draw.
TEST(AtomicWrite, TemporariesFollowThePatternTheCleanUpKnows)
{
    TempTree tree;
    tree.mkdir("dir/inside");
    const std::string stem = tree.path("dir").string() + ".tmp." + std::to_string(getpid()) + ".";
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        psx::AtomicWriteFailure failure;
        const std::string_view pieces[] = {"x"};
        ASSERT_FALSE(psx::atomic_write_file(tree.path("dir"), pieces, {}, nullptr, &failure));
        ASSERT_EQ(failure.temporary.rfind(stem, 0), 0u) << failure.temporary;
        const std::string suffix = failure.temporary.substr(stem.size());
        ASSERT_EQ(suffix.size(), 6u) << failure.temporary;
        for (const char c : suffix) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << failure.temporary;
        seen.insert(suffix);
    }
    EXPECT_GT(seen.size(), 190u) << "the names are drawn anew each time";
    EXPECT_EQ(entries(tree.root()), 1u);
}
