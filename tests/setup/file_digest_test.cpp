#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "setup/file_digest.h"
#include "setup_fixture.h"

using namespace setup_test;

namespace {

std::string hex(const uint8_t d[32])
{
    char text[65];
    for (int i = 0; i < 32; ++i) std::snprintf(text + 2 * i, 3, "%02x", d[i]);
    return text;
}

std::string sha256sum(const std::string& path)
{
    const std::string cmd = "sha256sum '" + path + "'";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    char out[65] = {};
    const size_t n = std::fread(out, 1, 64, p);
    ::pclose(p);
    return std::string(out, n);
}

}  // namespace

TEST(FileDigest, MatchesSha256sum)
{
    Tree t;
    // Larger than one read chunk, so the digest spans pieces.
    std::string big(3 * 1048576 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 2654435761u >> 13);
    // One byte alone, and one byte after a whole chunk, are read as well.
    const std::string chunk_and_one = big.substr(0, 1048576 + 1);
    for (const std::string& content : {std::string(), std::string("x"), std::string("abc"), chunk_and_one, big}) {
        const std::string path = t.write("f.bin", content);
        uint8_t d[32];
        ASSERT_EQ(psx_sha256_file(path.c_str(), d), 0);
        EXPECT_EQ(hex(d), sha256sum(path)) << content.size();
    }
    uint8_t d[32];
    EXPECT_EQ(psx_sha256_file(t.path("missing").c_str(), d), 1);
    EXPECT_EQ(psx_sha256_file(nullptr, d), 1);
    EXPECT_EQ(psx_sha256_file(t.write("g.bin", "abc").c_str(), nullptr), 1);
    // A file that opens but fails to read: the process's own memory at address 0.
    EXPECT_EQ(psx_sha256_file("/proc/self/mem", d), 2);
    // A folder or a FIFO is refused before it is opened, never read or waited on.
    EXPECT_EQ(psx_sha256_file(t.path().c_str(), d), 1);
    ASSERT_EQ(::mkfifo(t.path("pipe").c_str(), 0600), 0);
    EXPECT_EQ(psx_sha256_file(t.path("pipe").c_str(), d), 1);
}

TEST(FileDigest, DeadlineSleepShare)
{
    struct Case {
        uint64_t now, deadline, freq, max;
        uint32_t us;
    };
    const Case cases[] = {
        {0, 1000, 1000000, 1000, 800},       // 1 ms ahead
        {0, 300, 1000000, 1000, 0},          // under 301 us: spin
        {0, 301, 1000000, 1000, 101},
        {500, 400, 1000000, 1000, 0},        // passed
        {400, 400, 1000000, 1000, 0},        // due now
        {500, 1500, 1000000, 10000, 800},    // measured from now
        {0, 5, 1000, 1, 800},                // a maximum of one tick at 1 kHz
        {0, 5000000, 1000000, 2000000, 999800},  // never more than a second
        {0, 1000, 0, 1000, 0},
        {0, 1000, 1000000, 0, 0},
        {0, 10000, 1000000, 2000, 1800},     // capped by the maximum
    };
    for (const Case& c : cases)
        EXPECT_EQ(psx_host_deadline_sleep_us(c.now, c.deadline, c.freq, c.max), c.us) << c.deadline;
    EXPECT_EQ(psx_build_idle_wait_configure(), -1);
}
