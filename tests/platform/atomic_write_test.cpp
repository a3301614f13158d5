#include <csignal>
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
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(entries(tree.root()), 2u);

    // Another process's stale temporary is left alone; our own is reused.
    const fs::path stale = tree.write("receipt.txt.1.tmp", "stale");
    const fs::path own = tree.write("receipt.txt." + std::to_string(getpid()) + ".tmp", "old old old");
    ASSERT_TRUE(psx::atomic_write_file(target, "new", &error));
    EXPECT_EQ(TempTree::read(stale), "stale");
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(TempTree::read(target), "new");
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
    const fs::path partial = tree.path("settings.toml." + std::to_string(child) + ".tmp");
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_EQ(fs::file_size(partial), 64u * 1024);
    // The next writer replaces the target whole.
    ASSERT_TRUE(psx::atomic_write_file(target, "volume = 4\n", nullptr));
    EXPECT_EQ(TempTree::read(target), "volume = 4\n");
}
