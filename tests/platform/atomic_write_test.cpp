#include <cerrno>
#include <csignal>
#include <cstring>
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

}  // namespace

TEST(AtomicWrite, ReplacesOrFailsCleanly)
{
    TempTree tree;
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

TEST(AtomicWrite, StaleTemporariesOfDeadWritersAreCleaned)
{
    TempTree tree;
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const std::string gone = std::to_string(dead), alive = std::to_string(getppid());
    tree.write("settings.toml.tmp." + gone + ".aB3xZ9", "stale");
    tree.write("settings.toml.tmp." + alive + ".aB3xZ9", "another writer at work");
    tree.write("settings.toml.tmp." + gone + ".toolong7", "not ours");
    tree.write("notes.tmp", "not ours");
    tree.mkdir("folder.tmp." + gone + ".qwerty");
    EXPECT_EQ(psx::atomic_write_clean_stale(tree.root()), 1u);
    EXPECT_FALSE(fs::exists(tree.path("settings.toml.tmp." + gone + ".aB3xZ9")));
    EXPECT_EQ(entries(tree.root()), 4u);
    EXPECT_EQ(psx::atomic_write_clean_stale(tree.path("missing")), 0u);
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
        const bool ok = psx::atomic_write_file(target, std::string(96 * 1024, 'n'), &error);
        _exit(ok ? 1 : error == "temporary write failed" ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(TempTree::read(target), old_card);
    EXPECT_EQ(entries(tree.root()), 1u);
}
