// Disc content digests against sha256sum and a Python reference, the cue
// sheet's line rules, confinement of track names, and the digest cache file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/savestate/disc_digest.h"
#include "runtime/savestate/input_route_session.h"
#include "runtime/savestate/replay_identity.h"
#include "runtime/savestate/route_container.h"
#include "tests/config/temp_tree.h"
#include "tests/support/block_device.h"

namespace {

std::string command_output(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), int(buf.size()), p)) out += buf.data();
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string sha256sum(const std::string& path) { return command_output("sha256sum '" + path + "' | cut -d' ' -f1"); }

struct Result {
    std::string reason;
    int kind = 0;
    std::string hex;
};

Result digest(const std::string& path, disc_digest::Provider provider = disc_digest_full_sha256)
{
    Result r;
    uint8_t d[32];
    const char* why = disc_digest::content_digest(path.c_str(), provider, &r.kind, d);
    if (why) r.reason = why;
    else r.hex = route_file::hex32(d);
    return r;
}

class ContentDigest : public ::testing::Test {
protected:
    TempTree tree;
    void SetUp() override
    {
        std::string a(70000, '\0'), b(1000, '\0');
        for (size_t i = 0; i < a.size(); ++i) a[i] = char(i * 7);
        for (size_t i = 0; i < b.size(); ++i) b[i] = char(i * 13);
        tree.write("game/track 1.bin", a);
        tree.write("game/track2.bin", b);
    }
    std::string reference(const std::string& cue)
    {
        return command_output("python3 '" ROUTE_WRITER "' cue-digest '" + cue + "'");
    }
};

TEST_F(ContentDigest, SingleFileIsItsSha256)
{
    const std::string bin = tree.path("game/track 1.bin").string();
    const Result r = digest(bin);
    EXPECT_EQ(r.kind, disc_digest::KIND_FILE);
    EXPECT_EQ(r.hex, sha256sum(bin));
    // The host's asset digest answers the same.
    int kind = 0;
    uint8_t d[32];
    ASSERT_EQ(input_route_session_asset_digest(bin.c_str(), &kind, d), 1);
    EXPECT_EQ(route_file::hex32(d), r.hex);
    EXPECT_EQ(input_route_session_asset_digest(bin.c_str(), nullptr, d), 0);
}

TEST_F(ContentDigest, CueSheetFormsHashTheSameTracks)
{
    const std::string plain = tree.write("game/plain.cue", "FILE \"track 1.bin\" BINARY\n  TRACK 01 MODE2/2352\n"
                                                           "    INDEX 01 00:00:00\nFILE \"track2.bin\" BINARY\n"
                                                           "  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n")
                                  .string();
    const std::string crlf = tree.write("game/crlf.CUE", "\xEF\xBB\xBF"
                                                         "file \"track 1.bin\" binary\r\nrem comment\r\n"
                                                         "  track 01 mode2/2352\r\nFILENAME ignored\r\n"
                                                         "\tFile \"track2.bin\"   Binary   \r\n")
                                 .string();
    const Result a = digest(plain), b = digest(crlf);
    ASSERT_EQ(a.reason, "");
    ASSERT_EQ(b.reason, "");
    EXPECT_EQ(a.kind, disc_digest::KIND_CUE);
    EXPECT_EQ(a.hex, reference(plain));
    EXPECT_EQ(b.hex, reference(crlf));
    // The sheet's own digest leads, so the two forms differ as sheets do.
    EXPECT_NE(a.hex, b.hex);
    // Form feed and vertical tab separate words too; other four-letter words,
    // or a word that only ends like FILE, are no FILE line.
    const std::string spaced = tree.write("game/spaced.cue", "ISRC ABCDE1234567\nBILE \"missing.bin\" BINARY\nFILE_2 \"missing.bin\" BINARY\n"
                                                             "FILE\f\"track2.bin\"\vBINARY\n")
                                   .string();
    const Result c = digest(spaced);
    ASSERT_EQ(c.reason, "");
    EXPECT_EQ(c.hex, reference(spaced));
}

// Names as short as the ".cue" ending: a sheet named only ".cue" is a sheet,
// a three-letter image is a file. Both are reached relative to the working folder.
TEST_F(ContentDigest, ShortNamesAreJudgedByTheirWholeEnding)
{
    tree.write("game/.cue", "FILE \"track2.bin\" BINARY\n  TRACK 01 AUDIO\n");
    tree.write("game/bin", "three");
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(tree.path("game"));
    const Result sheet = digest(".cue"), image = digest("bin");
    std::filesystem::current_path(was);
    EXPECT_EQ(sheet.reason, "");
    EXPECT_EQ(sheet.kind, disc_digest::KIND_CUE);
    EXPECT_EQ(image.reason, "");
    EXPECT_EQ(image.kind, disc_digest::KIND_FILE);
    EXPECT_EQ(image.hex, sha256sum(tree.path("game/bin").string()));
    // Each of the four characters counts: one of them off, and the image is a file.
    for (const char* name : {"x_cue", "x.xue", "x.cxe", "x.cux", "image"}) {
        const std::string path = tree.write(std::string("game/") + name, "not a sheet").string();
        const Result r = digest(path);
        EXPECT_EQ(r.kind, disc_digest::KIND_FILE) << name << " " << r.reason;
        EXPECT_EQ(r.hex, sha256sum(path)) << name;
    }
}

TEST_F(ContentDigest, CueRefusals)
{
    struct Case {
        const char* sheet;
        const char* reason;
    };
    const Case cases[] = {
        {"FILE \"track2.bin\" BINARY trailing\n", "cue FILE line is not a quoted BINARY track"},
        {"FILE \"track2.bin\" WAVE\n", "cue FILE line is not a quoted BINARY track"},
        {"FILE track2.bin BINARY\n", "cue FILE line is not a quoted BINARY track"},
        {"FILE \"track2.bin\" XINARY\n", "cue FILE line is not a quoted BINARY track"},
        {"FILE\"track2.bin\" BINARY\n", "cue FILE line is not a quoted BINARY track"},
        {"FILE\n", "cue FILE line is not a quoted BINARY track"},
        {"FILE xtrack2.bin\" BINARY\n", "cue FILE line is not a quoted BINARY track"},
        {"FILE \"track2.bin BINARY\nFILE \"track2.bin\" BINARY\n", "cue FILE line is not a quoted BINARY track"},
        {"FILE \"track2.bin\"BINARY\n", "cue FILE line is not a quoted BINARY track"},
        {"FILE \"track2.bin\"\n", "cue FILE line is not a quoted BINARY track"},
        {"FILE \"track2.bin\"", "cue FILE line is not a quoted BINARY track"},
        // Only the whole three-byte mark is skipped.
        {"X\xBB\xBF"
         "FILE \"track2.bin\" BINARY\n",
         "cue sheet has no tracks"},
        {"\xEFX\xBF"
         "FILE \"track2.bin\" BINARY\n",
         "cue sheet has no tracks"},
        {"\xEF\xBBX"
         "FILE \"track2.bin\" BINARY\n",
         "cue sheet has no tracks"},
        // A last line without its line end is read to the sheet's end.
        {"FILE \"track2.bin\" BINARY", ""},
        {"REM x\rFILE \"track2.bin\" BINARY  ", ""},
        // A five-letter word that starts like FILE is no FILE line.
        {"FILEX\nFILE_\nFILE \"track2.bin\" BINARY\n", ""},
        {"REM nothing\nFILENAME x\n", "cue sheet has no tracks"},
        {"FILE \"missing.bin\" BINARY\n", "cannot read a cue track"},
        // A sheet reaches only files beside or below itself.
        {"FILE \"../outside.bin\" BINARY\n", "cannot read a cue track"},
        {"FILE \"/etc/hostname\" BINARY\n", "cannot read a cue track"},
    };
    tree.write("outside.bin", "x");
    for (const Case& c : cases) {
        const std::string cue = tree.write("game/bad.cue", c.sheet).string();
        EXPECT_EQ(digest(cue).reason, c.reason) << c.sheet;
    }
    // A quoted name is 1 to 4095 bytes; a name at the limit still fails as a path beside the sheet.
    const std::pair<std::string, const char*> names[] = {
        {"", "cue FILE line is not a quoted BINARY track"},
        {std::string(4095, 'n'), "cue track path too long"},
        {std::string(4096, 'n'), "cue FILE line is not a quoted BINARY track"},
    };
    for (const auto& [name, reason] : names) {
        const std::string cue = tree.write("game/bad.cue", "FILE \"" + name + "\" BINARY\n").string();
        EXPECT_EQ(digest(cue).reason, reason) << name.size();
    }
    EXPECT_EQ(digest("").reason, "no disc is mounted");
    uint8_t d[32];
    int kind = 0;
    EXPECT_STREQ(disc_digest::content_digest(nullptr, disc_digest_full_sha256, &kind, d), "no disc is mounted");
    EXPECT_EQ(disc_digest_full_sha256(nullptr, d), 0);
    EXPECT_EQ(disc_digest_full_sha256("", d), 0);
    EXPECT_EQ(disc_digest_cache_sha256(nullptr, d), 0);
    EXPECT_EQ(disc_digest_cache_sha256("", d), 0);
    EXPECT_EQ(digest(tree.path("none.bin").string()).reason, "cannot read the disc image");
}

// A track's path, the sheet's folder and the quoted name, may be 4095 bytes long.
TEST_F(ContentDigest, ATrackPathAtTheLengthLimitIsRead)
{
    const std::string folder = tree.path("game").string() + "/";
    std::string sub;
    while (folder.size() + sub.size() + 250 < 4095 - 20) sub += std::string(200, 'd') + "/";
    std::filesystem::create_directories(folder + sub);
    const std::string fill = std::string(4095 - folder.size() - sub.size(), 't');
    tree.write("game/" + sub + fill, "track");
    const std::string at_limit = sub + fill;
    ASSERT_EQ((folder + at_limit).size(), 4095u);
    tree.write("game/" + sub + fill.substr(1) + "uu", "track");
    const std::string over = sub + fill.substr(1) + "uu";
    const std::string cue = tree.write("game/long.cue", "FILE \"" + at_limit + "\" BINARY\n").string();
    EXPECT_EQ(digest(cue).reason, "");
    tree.write("game/long.cue", "FILE \"" + over + "\" BINARY\n");
    EXPECT_EQ(digest(cue).reason, "cue track path too long");
}

TEST_F(ContentDigest, CacheLinesAreAppendedAndTheLaterOneWins)
{
    const std::string bin = tree.path("game/track 1.bin").string(), cache = tree.path("disc_digests.tsv").string();
    disc_digest_cache_set_path(cache.c_str());
    uint8_t d[32];
    ASSERT_EQ(disc_digest_cache_sha256(bin.c_str(), d), 1);
    EXPECT_EQ(route_file::hex32(d), sha256sum(bin));
    const std::string first = TempTree::read(cache);
    EXPECT_NE(first.find("\t" + sha256sum(bin) + "\t" + bin + "\n"), std::string::npos);
    // A hit reads the cache: a doctored later line with the same key wins.
    const size_t tab = first.find('\t', first.find('\t', first.find('\t') + 1) + 1);
    const std::string doctored = first.substr(0, tab + 1) + std::string(64, 'b') + "\t" + bin + "\n";
    // A line for another size of the file is passed over.
    const std::string resized = "1" + first.substr(0, tab + 1) + std::string(64, 'c') + "\t" + bin + "\n";
    tree.write("disc_digests.tsv", first + doctored + resized);
    ASSERT_EQ(disc_digest_cache_sha256(bin.c_str(), d), 1);
    EXPECT_EQ(route_file::hex32(d), std::string(64, 'b'));
    // A new modification time misses; the line is appended, the old ones stay.
    struct utimbuf times {1000000, 1000000};
    ::utime(bin.c_str(), &times);
    ASSERT_EQ(disc_digest_cache_sha256(bin.c_str(), d), 1);
    EXPECT_EQ(route_file::hex32(d), sha256sum(bin));
    const std::string after = TempTree::read(cache);
    EXPECT_EQ(after.rfind(first + doctored + resized, 0), 0u);
    EXPECT_NE(after.find("\t1000000\t"), std::string::npos);
    // A cancelled hash fails; clearing the flag computes again.
    disc_digest_cache_set_path(nullptr);
    EXPECT_EQ(disc_digest_cache_cancel(7), 1);
    EXPECT_EQ(disc_digest_full_sha256(bin.c_str(), d), 0);
    EXPECT_EQ(disc_digest_cache_cancel(0), 0);
    EXPECT_EQ(disc_digest_full_sha256(bin.c_str(), d), 1);
}

// Files of several read blocks hash whole; the cache's key is the first and the
// last 64 KiB with the size and time, so a change there misses and one between
// them does not; a line with another path, key or a short digest is passed over.
TEST_F(ContentDigest, LargeFilesAndTheCacheKey)
{
    for (size_t size : {size_t(disc_digest::BLOCK_BYTES), size_t(disc_digest::BLOCK_BYTES) * 5 / 2}) {
        std::string big(size, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + i / 4099);
        const std::string path = tree.write("game/big.bin", big).string();
        uint8_t d[32];
        ASSERT_EQ(disc_digest_full_sha256(path.c_str(), d), 1);
        EXPECT_EQ(route_file::hex32(d), sha256sum(path)) << size;
    }
    const std::string path = tree.path("game/big.bin").string(), cache = tree.path("digests.tsv").string();
    disc_digest_cache_set_path(cache.c_str());
    uint8_t d[32];
    ASSERT_EQ(disc_digest_cache_sha256(path.c_str(), d), 1);
    const std::string line = TempTree::read(cache);
    // The cached digest doctored, so a hit shows.
    const size_t digest_at = line.find(sha256sum(path));
    ASSERT_NE(digest_at, std::string::npos);
    const std::string doctored = line.substr(0, digest_at) + std::string(64, 'd') + line.substr(digest_at + 64);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const auto rewrite = [&](size_t at, char c) {
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        std::fseek(f, long(at), SEEK_SET);
        std::fputc(c, f);
        std::fclose(f);
        struct utimbuf times {st.st_atime, st.st_mtime};
        ::utime(path.c_str(), &times);
    };
    const size_t size = size_t(st.st_size);
    const struct {
        size_t at;
        bool hit;
    } changes[] = {{size / 2, true}, {0, false}, {65535, false}, {size - 65536, false}, {size - 1, false},
                   {65536, true}, {size - 65537, true}};
    for (const auto& c : changes) {
        tree.write("digests.tsv", doctored);
        std::string was = TempTree::read(path);
        rewrite(c.at, char(was[c.at] ^ 0x55));
        ASSERT_EQ(disc_digest_cache_sha256(path.c_str(), d), 1);
        EXPECT_EQ(route_file::hex32(d), c.hit ? std::string(64, 'd') : sha256sum(path)) << c.at;
        rewrite(c.at, was[c.at]);
    }
    // Lines the reader passes over: another path, another key, a short digest;
    // a line ending in CR LF still counts.
    const size_t path_at = doctored.rfind('\t') + 1;
    const size_t key_at = doctored.rfind('\t', digest_at - 2) + 1;
    std::string other_key = doctored;
    other_key[key_at] = other_key[key_at] == '0' ? '1' : '0';
    const struct {
        std::string text;
        bool hit;
    } lines[] = {
        {doctored, true},
        {doctored.substr(0, doctored.size() - 1) + "\r\n", true},
        {doctored.substr(0, path_at) + path + "x\n", false},
        {other_key, false},
        {doctored.substr(0, digest_at) + std::string(63, 'd') + doctored.substr(digest_at + 64), false},
        {doctored.substr(0, path_at) + "\n", false},
    };
    for (const auto& l : lines) {
        tree.write("digests.tsv", l.text);
        ASSERT_EQ(disc_digest_cache_sha256(path.c_str(), d), 1);
        EXPECT_EQ(route_file::hex32(d), l.hit ? std::string(64, 'd') : sha256sum(path)) << l.text;
    }
    disc_digest_cache_set_path(nullptr);
}

// The cache's key: the first 16 hex digits of the SHA-256 of the first 64 KiB,
// followed for a larger file by its last 64 KiB.
TEST_F(ContentDigest, TheCacheKeyHashesTheFirstAndTheLastWindow)
{
    const std::string cache = tree.path("keys.tsv").string();
    disc_digest_cache_set_path(cache.c_str());
    for (size_t size : {size_t(1000), size_t(65536), size_t(65537), size_t(200000)}) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 7 + i / 251);
        const std::string path = tree.write("game/key.bin", bytes).string();
        tree.write("keys.tsv", "");
        uint8_t d[32];
        ASSERT_EQ(disc_digest_cache_sha256(path.c_str(), d), 1) << size;
        const std::string windows = size > 65536 ? "(head -c 65536 '" + path + "'; tail -c 65536 '" + path + "')"
                                                 : "head -c 65536 '" + path + "'";
        const std::string key = command_output(windows + " | sha256sum | cut -c1-16");
        const std::string line = TempTree::read(cache);
        EXPECT_NE(line.find("\t" + key + "\t" + sha256sum(path) + "\t"), std::string::npos) << size << ": " << line;
    }
    // A cache path is cut to 1023 bytes.
    std::string dir = tree.path("c").string();
    while (dir.size() < 880) dir += "/" + std::string(100, 'c');
    std::filesystem::create_directories(dir);
    const std::string named = dir + "/" + std::string(1100 - dir.size() - 1, 'k');
    disc_digest_cache_set_path(named.c_str());
    uint8_t cut[32];
    ASSERT_EQ(disc_digest_cache_sha256(tree.path("game/key.bin").c_str(), cut), 1);
    EXPECT_TRUE(std::filesystem::exists(named.substr(0, 1023)));
    EXPECT_FALSE(std::filesystem::exists(named.substr(0, 1024)));
    disc_digest_cache_set_path(cache.c_str());
    // A hash cancelled on a cache miss gives no digest and caches nothing.
    tree.write("keys.tsv", "");
    disc_digest_cache_cancel(1);
    EXPECT_EQ(disc_digest_cache_sha256(tree.path("game/key.bin").c_str(), cut), 0);
    disc_digest_cache_cancel(0);
    EXPECT_EQ(TempTree::read(cache), "");
    // A name that is no readable file: no digest, and nothing cached.
    tree.write("keys.tsv", "");
    uint8_t d[32];
    EXPECT_EQ(disc_digest_cache_sha256(tree.path("game").c_str(), d), 0);
    EXPECT_EQ(disc_digest_cache_sha256(tree.path("game/none.bin").c_str(), d), 0);
    EXPECT_EQ(TempTree::read(cache), "");
    disc_digest_cache_set_path(nullptr);
}

// A disc image may be a block device (a drive read whole): both the digest and
// the cache's key read it, where a settings or cache file would be refused.
TEST_F(ContentDigest, ADiscImageOnABlockDeviceIsHashed)
{
    const std::string dev = empty_block_device();
    if (dev.empty()) GTEST_SKIP() << "no readable empty block device here";
    const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    uint8_t d[32];
    disc_digest_cache_set_path(nullptr);
    ASSERT_EQ(disc_digest_full_sha256(dev.c_str(), d), 1) << dev;
    EXPECT_EQ(route_file::hex32(d), empty_sha);
    const std::string cache = tree.path("dev.tsv").string();
    disc_digest_cache_set_path(cache.c_str());
    ASSERT_EQ(disc_digest_cache_sha256(dev.c_str(), d), 1) << dev;
    EXPECT_EQ(route_file::hex32(d), empty_sha);
    EXPECT_NE(TempTree::read(cache).find("\t" + empty_sha + "\t" + dev + "\n"), std::string::npos);
    disc_digest_cache_set_path(nullptr);
}

TEST(ContentDigestNames, BiosStem)
{
    EXPECT_EQ(disc_digest::bios_stem("/x/y/SCPH1001.BIN"), "SCPH1001");
    EXPECT_EQ(disc_digest::bios_stem(".hidden"), ".hidden");
    EXPECT_EQ(disc_digest::bios_stem("a.b.c"), "a.b");
    EXPECT_EQ(disc_digest::bios_stem("c:\\bios\\x.rom"), "x");
    // A stem is cut to 127 bytes.
    EXPECT_EQ(disc_digest::bios_stem(("/b/" + std::string(127, 'b') + ".bin").c_str()), std::string(127, 'b'));
    EXPECT_EQ(disc_digest::bios_stem(("/b/" + std::string(128, 'b') + ".bin").c_str()), std::string(127, 'b'));
    EXPECT_EQ(disc_digest::bios_stem(std::string(300, 'b').c_str()), std::string(127, 'b'));
}


// The identity a replay records: serial, BIOS stem, boot mode, build pin and
// the disc's digest, taken once per disc; refused without a serial, a BIOS or
// a readable disc, leaving the header as it was.
TEST_F(ContentDigest, ReplayIdentityNamesTheGameAndRefusesWithoutOne)
{
    const struct {
        int hle, skip;
        const char* text;
    } modes[] = {{1, 1, "hle"}, {1, 0, "hle-calls"}, {0, 1, "hle-boot"}, {0, 0, "lle"}};
    for (const auto& m : modes) EXPECT_STREQ(replay_boot_mode_text(m.hle, m.skip), m.text);
    const std::string pin = replay_build_pin();
    ASSERT_EQ(pin.size(), 40u);
    EXPECT_EQ(pin.find_first_not_of("0123456789abcdef"), std::string::npos) << pin;

    const std::string disc = tree.path("game/track2.bin").string();
    replay_identity_set_product(("S" + std::string(200, 'x')).c_str(), disc.c_str(), "/x/bios/SCPH1001.BIN");
    InputRouteHeader h{};
    char reason[128] = "";
    ASSERT_EQ(replay_identity_identity(&h, 0, 1, reason, sizeof reason), 1) << reason;
    EXPECT_EQ(h.identity_present, 1u);
    EXPECT_EQ(std::string(h.disc_serial), "S" + std::string(126, 'x')) << "the serial is cut to 127 bytes";
    EXPECT_STREQ(h.bios_stem, "SCPH1001");
    EXPECT_STREQ(h.boot_mode, "hle-boot");
    EXPECT_EQ(std::string(h.build_pin), pin);
    EXPECT_EQ(h.disc_digest_kind, disc_digest::KIND_FILE);
    const std::string first = sha256sum(disc);
    EXPECT_EQ(route_file::hex32(h.disc_digest), first);

    // The digest is taken once per disc: a changed file keeps it until the disc is named again.
    tree.write("game/track2.bin", "other bytes");
    EXPECT_EQ(replay_identity_prefetch_disc_digest(), 1);
    int kind = 0;
    uint8_t d[32];
    ASSERT_EQ(replay_disc_digest(&kind, d), nullptr);
    EXPECT_EQ(route_file::hex32(d), first);
    replay_identity_set_disc("SLUS_000.01", disc.c_str());
    ASSERT_EQ(replay_disc_digest(&kind, d), nullptr);
    EXPECT_EQ(route_file::hex32(d), sha256sum(disc));
    ASSERT_EQ(replay_identity_identity(&h, 1, 1, reason, sizeof reason), 1) << reason;
    EXPECT_STREQ(h.disc_serial, "SLUS_000.01");
    EXPECT_STREQ(h.bios_stem, "SCPH1001") << "a new disc keeps the BIOS";
    EXPECT_STREQ(h.boot_mode, "hle");

    const struct {
        const char *serial, *disc, *bios, *reason;
    } refused[] = {
        {"", disc.c_str(), "/x/SCPH1001.BIN", "a disc with a boot serial and a BIOS file are required"},
        {"SLUS_000.01", disc.c_str(), "", "a disc with a boot serial and a BIOS file are required"},
        {"SLUS_000.01", "/no/such/disc.bin", "/x/SCPH1001.BIN", "cannot read the disc image"},
    };
    for (const auto& r : refused) {
        replay_identity_set_product(r.serial, r.disc, r.bios);
        InputRouteHeader untouched{};
        std::snprintf(reason, sizeof reason, "x");
        EXPECT_EQ(replay_identity_identity(&untouched, 1, 1, reason, sizeof reason), 0) << r.reason;
        EXPECT_STREQ(reason, r.reason);
        EXPECT_EQ(untouched.identity_present, 0u) << r.reason;
        EXPECT_EQ(untouched.disc_serial[0], 0) << r.reason;
    }
    EXPECT_EQ(replay_identity_prefetch_disc_digest(), 0);
    replay_identity_set_product(nullptr, nullptr, nullptr);
}

}  // namespace
