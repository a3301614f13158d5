// Resident packs on real ISO images: the pack file an independent reader
// agrees with, the cache that verifies on the second preparation, pruning,
// the reports, and a resident read the guest cannot tell from the drive's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "mods/mod_disc.h"
#include "mods/mod_netplay.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_resident.h"
#include "mods/mod_resident_pack.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_service_functions.h"
#include "mods/mod_values.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/hw/clock.h"
#include "runtime/machine/machine.h"
#include "tests/devices_cdrom/cd_drive.h"
#include "tests/mods/mod_fixtures.h"

using namespace LumivaneV4;
using modtest::shell;
namespace fs = std::filesystem;

namespace {


using Bytes = std::vector<uint8_t>;

// Little-endian. The top byte is widened before its shift because a uint8_t becomes an int, and 24
// places would push a high bit into the sign. The caller makes sure that at + 3 is inside the
// buffer.
uint32_t rd32(const Bytes& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
// The low word comes first, and the high word is widened to 64 bits before it is shifted, or its
// bits would be lost.
uint64_t rd64(const Bytes& b, size_t at) { return rd32(b, at) | uint64_t(rd32(b, at + 4)) << 32; }
// Overwrites four bytes in place and does not grow the buffer, so the field has to exist already.
// wr64 builds on it with the low word first, matching rd64.
void wr32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void wr64(Bytes& b, size_t at, uint64_t v)
{
    wr32(b, at, uint32_t(v));
    wr32(b, at + 4, uint32_t(v >> 32));
}

// The digest as 64 hex digits, the form in which a file description states the digest it expects.
std::string sha_hex(const void* bytes, size_t size)
{
    uint8_t digest[32];
    psx_sha256_compute(bytes, size, digest);
    return hex_text(digest, sizeof digest);
}

// Where the regions of a ".pack" file start, from the counts in its header.
struct Layout {
    // Offsets from the start of the file. The file table needs no field because it begins at 64,
    // straight after the header.
    size_t derived, blobs, digest, data;
};
// Records take 20 bytes for a file, 28 for a derived blob and 48 for a blob, and 32 bytes of
// tables digest follow. With 3 files, 3 derived records and 5 blobs: derived 124, blobs 208,
// digest 448, data 480. The counts are read as they stand, so an edited count moves the offsets.
Layout layout(const Bytes& b)
{
    Layout l;
    l.derived = 64 + 20 * size_t(rd32(b, 12));
    l.blobs = l.derived + 28 * size_t(rd32(b, 16));
    l.digest = l.blobs + 48 * size_t(rd32(b, 20));
    l.data = l.digest + 32;
    return l;
}

// Recomputes every blob digest from the data as it now stands, then the
// tables digest, so that an edited field fails only the check that reads it.
void reseal(Bytes& b)
{
    const Layout l = layout(b);
    // The count may have been edited to more records than the buffer holds, so the loop ends at
    // the first record that does not fit.
    for (size_t i = 0; i < rd32(b, 20) && l.blobs + 48 * i + 48 <= b.size(); ++i) {
        const size_t rec = l.blobs + 48 * i;
        const uint64_t offset = rd64(b, rec), size = rd32(b, rec + 8);
        // A blob that an edit sent past the end keeps its old digest: there are no bytes to hash,
        // and the reader is expected to refuse the range itself.
        if (l.data + offset + size <= b.size()) psx_sha256_compute(b.data() + l.data + offset, size, b.data() + rec + 16);
    }
    // Has to come last, because the blob digests just written lie inside the tables that this
    // digest covers.
    if (l.digest + 32 <= b.size()) psx_sha256_compute(b.data(), l.digest, b.data() + l.digest);
}

// An image is its tables followed by the pieces of its data section. Joined in that order they are
// the exact bytes of the file, padding between blobs included.
Bytes image_bytes(const ResidentPackImage& image)
{
    Bytes out(image.tables.begin(), image.tables.end());
    for (std::string_view piece : image.data) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

void write_bytes(const fs::path& path, const Bytes& b)
{
    // The stream is a temporary and closes at the end of the statement, so a reader called next
    // sees the whole file. Opening it this way also drops earlier contents, so a shorter pack
    // leaves no tail of a longer one.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// `size` bytes of `fill` raised with zeros to `stored`, as a file's sectors hold them.
Bytes sectors(char fill, size_t size, size_t stored)
{
    // sectors('a', 3000, 4096) gives 3000 letters and 1096 zeros. size must not be larger than
    // stored, since the fill would run past the buffer.
    Bytes b(stored, 0);
    std::fill(b.begin(), b.begin() + long(size), uint8_t(fill));
    return b;
}

// A pack built in memory as preparation builds one: files at LBAs 500, 100 and
// 300 (the last holding one byte of its sector), a derived blob of 5 bytes, an
// empty one, and one the same as the second file's bytes.
struct SamplePack {
    PSXResidentPack pack;
    // Points at the pack above, so the two have to stay in the same object; this is why copying is
    // ruled out below.
    PSXResidentSink sink;
    ResidentKey key{};
    // The values run through zero and up to 0xFF and end in 0x80, so a key cut off at a zero byte
    // or missing its last byte would be noticed.
    const uint8_t derived_key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0x80};

    SamplePack()
    {
        // Blobs keep their own buffers instead of lying in one data vector, the form in which a
        // handed-over buffer can be taken without copying.
        pack.separate = true;
        sink.pack = &pack;
        // Set by hand because emit measures file indexes against this number and not against the
        // file table, which is still empty here.
        sink.file_count = 3;
        for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0xA0 + i);
        // The first file is marked stock and the others are not, so the pack counts two modified
        // files. The LBAs are out of order so that the index has something to sort.
        const struct {
            uint32_t lba, size, stored, stock;
            char fill;
        } files[] = {{500, 3000, 4096, 1, 'a'}, {100, 2048, 2048, 0, 'b'}, {300, 1, 2048, 0, 'c'}};
        for (const auto& f : files) {
            Bytes bytes = sectors(f.fill, f.size, f.stored);
            // The blob is the whole stored length, zeros included: 4096 bytes for the file of
            // 3000. The buffer is handed over, so it must not be used after this call.
            const uint32_t blob = add_blob(sink, bytes.data(), f.stored, nullptr, &bytes);
            pack.files.push_back({f.lba, f.size, f.stored, f.stock, blob});
        }
        // The same bytes as file 1. The third emit finds that blob and adds a record only, which
        // leaves five blobs: three files, the 5 bytes and the empty one.
        const Bytes second = sectors('b', 2048, 2048);
        EXPECT_EQ(psx_resident_emit(&sink, 2, -5, derived_key, reinterpret_cast<const uint8_t*>("hello"), 5), 1);
        EXPECT_EQ(psx_resident_emit(&sink, 0, 0x12345678, nullptr, nullptr, 0), 1);
        EXPECT_EQ(psx_resident_emit(&sink, 1, 4, nullptr, second.data(), 2048), 1);
        // Needs the finished file table. It sorts the file indexes by LBA into 1, 2, 0 and counts
        // the modified files; lookups by sector rely on it.
        index_lba(pack);
    }
    SamplePack(const SamplePack&) = delete;
    SamplePack& operator=(const SamplePack&) = delete;
};

// Counts derive calls, one for each file of a preparation. A pack taken from the cache must leave
// it unchanged.
int g_derives = 0;

// One derived blob per file: its first 5 bytes.
int derive_head(PSXResidentSink* sink, uint32_t file, const uint8_t* bytes, uint32_t, uint32_t, void*)
{
    ++g_derives;
    // The bytes not named are zero. The tests look for 1, 2, 3 at the start of the key, both in
    // the file and after loading.
    const uint8_t key[16] = {1, 2, 3};
    // Five bytes are there even for a short file, because the derive step is given whole stored
    // sectors.
    return psx_resident_emit(sink, file, 7, key, bytes, 5);
}

// Emits for the next file while the first is being derived. Index 1 exists, so emit accepts it,
// and the refusal has to come from the preparation's own comparison afterwards.
int derive_wrong_file(PSXResidentSink* sink, uint32_t file, const uint8_t* bytes, uint32_t, uint32_t, void*)
{
    return psx_resident_emit(sink, file + 1, 0, nullptr, bytes, 1);
}

std::string status_json()
{
    // Records of earlier tests stay in the status, so the buffer leaves room for many more than
    // one test makes.
    std::string text(65536, '\0');
    EXPECT_EQ(psx_resident_status_json(text.data(), int(text.size())), 1);
    text.resize(std::strlen(text.c_str()));
    // The time differs from run to run. With T in its place whole records can be compared as exact
    // text.
    return std::regex_replace(text, std::regex("\"ms\":[0-9.]+"), "\"ms\":T");
}

// Status records and counters belong to the process and outlast a test. The tests therefore search
// the status for their own record and compare counters with a value taken just before.
struct ResidentPack : ::testing::Test {
    TempTree tree;
    // Each entry is a path, an expected size and an expected digest. A size of 0 and a null digest
    // mean that nothing is expected.
    PSXResidentFileSpec files[3] = {{"A.BIN", 0, nullptr}, {"B.BIN", 0, nullptr}, {"C.TXT", 0, nullptr}};
    PSXResidentSpec spec{};

    void SetUp() override
    {
        mod_clear_plugins_for_tests();
        ModHostDiscServices host;
        // Makes a digest from the image's path: the last 64 hex digits, or all of them when there
        // are fewer. The end of the path is what differs between two images of one tree, so "one"
        // and "two" get different digests although neither image is hashed.
        host.content_sha256 = [](const std::string& path, std::string& d, std::string*) {
            const std::string h = modtest::hex(path);  // stands for the image's content digest
            d = h.substr(h.size() > 64 ? h.size() - 64 : 0);
            return true;
        };
        mod_runtime_set_host_disc_services(host);
        // The manifest that commit() writes names this id as its plugin.
        ASSERT_TRUE(mod_register_activation_plugin("test.res", [] {}));
        // Keeps the packs inside the test's own tree. The variable belongs to the process, so
        // TearDown takes it away again.
        setenv("PSX_RESIDENT_CACHE", tree.path("cache").c_str(), 1);
        spec.struct_size = sizeof spec;
        spec.title = "Disc One";
        spec.format = "demo";
        spec.files = files;
        spec.file_count = 3;
        // Tests that do not care about derived blobs set this to null; the pack then holds nothing
        // but its files.
        spec.derive = derive_head;
        g_derives = 0;
    }
    void TearDown() override
    {
        // The environment, the runtime and the plugin registry are all process state, and the next
        // test would otherwise start with this test's mods and cache folder.
        unsetenv("PSX_RESIDENT_CACHE");
        mod_runtime_initialize({}, "", 0, {}, nullptr);
        mod_clear_plugins_for_tests();
    }
    // An ISO of A and B (identical, 3000 bytes) and C, committed with a plan.
    std::string image(const std::string& name, char fill)
    {
        // 3000 bytes take two sectors of 2048, so A and B are stored as 4096 bytes. Their equal
        // contents are what makes them share a blob.
        tree.write(name + "/A.BIN", std::string(3000, fill));
        tree.write(name + "/B.BIN", std::string(3000, fill));
        tree.write(name + "/C.TXT", "hello");
        const std::string path = tree.path(name + ".iso").string();
        EXPECT_EQ(shell("genisoimage -quiet -o '" + path + "' '" + tree.path(name).string() + "'"), 0);
        return path;
    }
    void commit(const std::string& disc, bool with_mod = true)
    {
        // Without the mod no manifest is written, so the caller has to provide the mods/installed
        // folder itself.
        if (with_mod) tree.write("mods/installed/p/1.0.0/manifest.toml",
                   "format_version = 11\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = "
                   "\"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n[[plugin]]\nfeature = "
                   "\"f\"\nid = \"test.res\"\n");
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", 0x80010000, {}, &error)) << error;
        ASSERT_TRUE(mod_runtime_commit(disc, &error, true)) << error;
        mod_runtime_enable_disc_patches();
    }
    // Gives the last pack the walk comes across, so it is meaningful while the cache holds exactly
    // one. The path is empty when there is none.
    fs::path only_pack()
    {
        fs::path found;
        for (const auto& e : fs::recursive_directory_iterator(tree.path("cache")))
            if (e.path().extension() == ".pack") found = e.path();
        return found;
    }
};

}  // namespace

TEST_F(ResidentPack, FileFormatCacheAndAnIndependentReader)
{
    commit(image("one", 'x'));
    const PSXResidentPack* pack = psx_resident_prepare(&spec);
    ASSERT_NE(pack, nullptr) << status_json();
    EXPECT_EQ(g_derives, 3);
    // A and B share one blob; each file's first 5 bytes too ("xxxxx" twice, "hello").
    EXPECT_EQ(pack->blobs.size(), 4u);
    EXPECT_EQ(pack->files[0].blob, pack->files[1].blob);
    EXPECT_EQ(pack->files[0].stored, 4096u);
    uint32_t file = 99;
    // One sector into A the lookup answers 2048 bytes into its blob, and the 2048 bytes left fit
    // exactly. Asking for 2049 there would leave the file, and the sector before A belongs to no
    // file at that position, so both give null.
    EXPECT_EQ(psx_resident_find_lba(pack, pack->files[0].lba + 1, 2048, &file), psx_resident_file(pack, 0, nullptr, nullptr) + 2048);
    EXPECT_EQ(file, 0u);
    EXPECT_EQ(psx_resident_find_lba(pack, pack->files[0].lba + 1, 2049, &file), nullptr);
    EXPECT_EQ(psx_resident_find_lba(pack, pack->files[0].lba - 1, 1, &file), nullptr);

    const fs::path path = only_pack();
    ASSERT_FALSE(path.empty());
    // The folder named by PSX_RESIDENT_CACHE is followed directly by the title; the other cache
    // locations put one more folder in between.
    EXPECT_EQ(path.parent_path(), tree.path("cache/Disc One"));
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("demo-[0-9a-f]{32}\\.pack")));
    // The reader below knows nothing of this code: it checks the layout, the digests and the size formula.
    const std::string reader = R"PY(
import hashlib, struct, sys
b = open(sys.argv[1], 'rb').read()
magic, ver, F, D, B = struct.unpack_from('<8sIIII', b, 0)
assert magic == b'PSXRES01' and ver == 1, (magic, ver)
(size,) = struct.unpack_from('<Q', b, 56)
tables = 64 + 20*F + 28*D + 48*B
assert len(b) == 96 + 20*F + 28*D + 48*B + size, 'size formula'
assert hashlib.sha256(b[:tables]).digest() == b[tables:tables+32], 'tables digest'
data = b[tables+32:]
blobs = [struct.unpack_from('<QII32s', b, 64 + 20*F + 28*D + 48*i) for i in range(B)]
for off, n, res, digest in blobs:
    assert off % 16 == 0 and res == 0 and hashlib.sha256(data[off:off+n]).digest() == digest
files = [struct.unpack_from('<5I', b, 64 + 20*i) for i in range(F)]
derived = [struct.unpack_from('<Ii16sI', b, 64 + 20*F + 28*i) for i in range(D)]
assert files[0][4] == files[1][4] and blobs[files[0][4]][1] == files[0][2] == 4096
assert [d[1] for d in derived] == [7, 7, 7] and derived[0][2][:3] == bytes([1, 2, 3])
assert data[blobs[derived[2][3]][0]:][:5] == b'hello'
print(F, D, B, size)
)PY";
    tree.write("reader.py", reader);
    // A failed assert ends Python with a nonzero status, which is what this checks. The counts it
    // prints come back through reader.out.
    EXPECT_EQ(shell("python3 '" + tree.path("reader.py").string() + "' '" + path.string() + "' > '" +
                    tree.path("reader.out").string() + "'"),
              0);
    std::ifstream out(tree.path("reader.out"));
    // Start at zero so that empty or unreadable output fails the comparisons below.
    uint64_t f = 0, d = 0, b = 0, size = 0;
    out >> f >> d >> b >> size;
    EXPECT_EQ(f, 3u);
    EXPECT_EQ(d, 3u);
    EXPECT_EQ(b, 4u);
    // A takes 0 to 4096, its 5 derived bytes follow, 11 zeros lead to 4112, C takes 2048 and
    // "hello" ends the data at 6165. A's derived bytes stand before C because each file is derived
    // before the next one is added. Nothing is padded after the last blob.
    EXPECT_EQ(size, 4096u + 5 + 11 + 2048 + 5) << "blobs at 0, 4096, 4112 and 6160";

    const PSXResidentPack* loaded = psx_resident_prepare(&spec);
    ASSERT_NE(loaded, nullptr);
    // Three calls came from the first preparation, and the second took the file and called
    // nothing.
    EXPECT_EQ(g_derives, 3) << "a verified cache derives nothing";
    // The derived records read back from the file as the derive step made them.
    uint32_t owner = 9, blob_size = 0;
    int32_t kind = 0;
    uint8_t key[16] = {};
    const uint8_t* head = psx_resident_derived(loaded, 2, &owner, &kind, key, &blob_size);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(owner, 2u);
    EXPECT_EQ(kind, 7);
    EXPECT_EQ(key[2], 3);
    EXPECT_EQ(blob_size, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(head), 5), "hello");
    // Other tests of this process may have made records of other titles and formats before this one.
    EXPECT_NE(status_json().find(
                  "{\"title\":\"Disc One\",\"format\":\"demo\",\"state\":\"verified\",\"error\":\"\",\"path\":\"" +
                  path.string() + "\",\"files\":3,\"modified\":3,\"derived\":3,\"blobs\":4,\"bytes\":" +
                  std::to_string(size) + ",\"ms\":T}"),
              std::string::npos)
        << status_json();

    // One byte more (or less) and the file is rejected, counted, rebuilt and written again.
    for (int extra : {1, -1}) {
        // Taken afresh in each pass, because the counter also holds what earlier passes and tests
        // added.
        const uint64_t rejected = modtest::mod_counter("resident.cache_rejected");
        // For -1 the sum is done in an unsigned type and wraps around to one byte less, which is
        // what is wanted.
        fs::resize_file(path, fs::file_size(path) + extra);
        ASSERT_NE(psx_resident_prepare(&spec), nullptr);
        EXPECT_NE(status_json().find("\"state\":\"prepared\",\"error\":\"\""), std::string::npos) << status_json();
        EXPECT_EQ(modtest::mod_counter("resident.cache_rejected"), rejected + 1);
    }
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_NE(status_json().find("\"state\":\"verified\""), std::string::npos) << "the rebuilt pack was written";
    // Three calls at first and three for each of the two rebuilds. The verified preparation just
    // before added none.
    EXPECT_EQ(g_derives, 9);
    // Tables that place a file elsewhere on the disc, under a digest that agrees, are rebuilt too.
    tree.write("shift.py", R"PY(
import hashlib, struct, sys
b = bytearray(open(sys.argv[1], 'rb').read())
F, D, B = struct.unpack_from('<III', b, 12)
tables = 64 + 20*F + 28*D + 48*B
struct.pack_into('<I', b, 64, struct.unpack_from('<I', b, 64)[0] + 1)
b[tables:tables+32] = hashlib.sha256(bytes(b[:tables])).digest()
open(sys.argv[1], 'wb').write(b)
)PY");
    ASSERT_EQ(shell("python3 '" + tree.path("shift.py").string() + "' '" + path.string() + "'"), 0);
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_NE(status_json().find("\"state\":\"prepared\""), std::string::npos) << status_json();
    EXPECT_EQ(g_derives, 12);
    // So are tables that give a file another size within its stored sectors.
    {
        const std::string raw = TempTree::read(path);
        Bytes b(raw.begin(), raw.end());
        // Turns A's size from 3000 into 2999. That still fits the 4096 stored bytes and reseal
        // makes the digests agree, so the file is well formed and only a comparison with the disc
        // can tell that it is wrong.
        wr32(b, 64 + 4, rd32(b, 64 + 4) - 1);
        reseal(b);
        write_bytes(path, b);
    }
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_NE(status_json().find("\"state\":\"prepared\""), std::string::npos) << status_json();
    EXPECT_EQ(g_derives, 15);

    spec.derive = derive_wrong_file;
    // The derive function has no part in the cache key. Under the old format name the cached pack
    // would be taken and the faulty step would not run at all.
    spec.format = "other";
    EXPECT_EQ(psx_resident_prepare(&spec), nullptr);
    EXPECT_NE(status_json().find("\"state\":\"failed\",\"error\":\"A.BIN: derived blob names another file\""),
              std::string::npos);
}

TEST_F(ResidentPack, CacheStatesFollowThePlanTheDiscAndTheCacheFolder)
{
    const std::string one = image("one", 'x');
    spec.derive = nullptr;
    // No plan (netplay cleared the mods): nothing cached.
    fs::create_directories(tree.path("mods/installed"));
    // No mod is installed, and the netplay call then leaves the plan's fingerprint empty. That
    // fingerprint goes into the cache key, and without one the pack is built but not stored.
    commit(one, false);
    mod_runtime_clear_for_netplay(nullptr);
    mod_runtime_enable_disc_patches();
    ASSERT_EQ(mod_runtime_fingerprint(), "");
    ASSERT_NE(psx_resident_prepare(&spec), nullptr) << status_json();
    EXPECT_NE(status_json().find("\"state\":\"prepared (uncached: no mod plan)\",\"error\":\"\",\"path\":\"\""),
              std::string::npos);

    commit(one);
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    // The first call writes the pack and the second finds it, so the state must have moved from
    // prepared to verified.
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_NE(status_json().find("\"state\":\"verified\""), std::string::npos);

    // The same files with other bytes, under the same plan, are never served from the first cache.
    commit(image("two", 'y'));
    // Both images have the same file names and sizes, so the disc digest in the key is what keeps
    // the first pack from being taken here.
    const PSXResidentPack* pack = psx_resident_prepare(&spec);
    ASSERT_NE(pack, nullptr);
    EXPECT_NE(status_json().find("\"state\":\"prepared\""), std::string::npos);
    EXPECT_EQ(psx_resident_file(pack, 0, nullptr, nullptr)[0], 'y');

    // Pruning with keep 1: the current pack and the newest older pack stay; every
    // other name that begins with the format and a hyphen and ends in ".pack"
    // goes, a format named demo-b's too. Temporary files and other formats stay.
    const fs::path folder = tree.path("cache/Disc One");
    std::smatch m;
    const std::string status = status_json();
    // The [^}]* keeps the match inside one record, so the path belongs to this format and not to a
    // later record.
    ASSERT_TRUE(std::regex_search(status, m, std::regex("\"format\":\"demo\",[^}]*\"path\":\"([^\"]*)\"")));
    const fs::path current = m[1].str();
    fs::path first_disc;
    // The folder holds two packs at this point, so the one that is not current was made from the
    // first disc.
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path() != current) first_disc = e.path();
    ASSERT_FALSE(first_disc.empty());
    const std::string hex32(32, 'a');
    const auto now = fs::file_time_type::clock::now();
    // The number is the age in hours. All differ, so the newest older pack is clearly the first
    // disc's at 1 hour. The packs aged 2, 3 and 4 hours go; the last three names stay because the
    // ending or the beginning does not match.
    const std::pair<std::string, int> older[] = {{first_disc.filename().string(), 1},
                                                 {"demo-" + std::string(32, 'b') + ".pack", 2},
                                                 {"demo-b-" + hex32 + ".pack", 3},
                                                 {"demo-old.pack", 4},
                                                 {"demo-" + hex32 + ".pack.99.tmp", 5},
                                                 {"other-" + hex32 + ".pack", 6},
                                                 {"demox.pack", 7}};
    // Brings back what a pruning removed and sets the ages again, so that both prunings start from
    // the same folder. A file that still exists keeps its contents, which matters for the first
    // disc's real pack.
    const auto place_older = [&] {
        for (const auto& [name, hours] : older) {
            if (!fs::exists(folder / name)) tree.write("cache/Disc One/" + name, "x");
            fs::last_write_time(folder / name, now - std::chrono::hours(hours));
        }
    };
    const auto left_in_folder = [&] {
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
        return left;
    };
    const std::set<std::string> kept = {current.filename().string(), first_disc.filename().string(),
                                        "demo-" + hex32 + ".pack.99.tmp", "other-" + hex32 + ".pack", "demox.pack"};
    // The limit is not part of the cache key, so the pack stored before is still the current one
    // and is verified, not rebuilt.
    spec.keep = 1;
    place_older();
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_EQ(left_in_folder(), kept) << "after the current pack was verified";
    // The same when the current pack is built and written anew.
    place_older();
    // Without the file the next call has to build and write, which takes the other path that ends
    // in pruning.
    fs::remove(current);
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_NE(status_json().find("\"state\":\"prepared\""), std::string::npos) << status_json();
    EXPECT_EQ(left_in_folder(), kept) << "after the current pack was written";
    // A verified pack is touched, so that it counts as recent when another disc's packs are pruned.
    fs::last_write_time(current, now - std::chrono::hours(10));
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_NE(status_json().find("\"state\":\"verified\""), std::string::npos) << status_json();
    // The file was set back 10 hours just above, so a time within the last hour can only come from
    // the preparation. The wide margin allows for coarse file clocks.
    EXPECT_GT(fs::last_write_time(current), now - std::chrono::hours(1));

    // An empty XDG_CACHE_HOME ends the search for a folder. HOME is left as it is, so the pack
    // must stay in memory whatever HOME holds.
    setenv("XDG_CACHE_HOME", "", 1);
    unsetenv("PSX_RESIDENT_CACHE");
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    unsetenv("XDG_CACHE_HOME");
    EXPECT_NE(status_json().find("\"state\":\"prepared (memory only: no cache directory)\""), std::string::npos);

    PSXResidentSpec bad = spec;
    bad.format = "has space";
    EXPECT_EQ(psx_resident_prepare(&bad), nullptr);
    bad = spec;
    // One byte short of the smallest accepted record, which is 72 bytes.
    bad.struct_size = 71;
    EXPECT_EQ(psx_resident_prepare(&bad), nullptr);
}

TEST(ResidentEvents, RingKeepsTheNewestAndReportsThemOldestFirst)
{
    // Earlier tests of this process move the clocks and may record events: both are taken as they stand.
    psx_cycle_count = 1234;
    // Each event is stamped with the frame and the cycle, so fixed values for both allow exact
    // text below.
    s_frame_count = 7;
    char text[512];
    ASSERT_EQ(psx_resident_events_json(text, sizeof text, 0, 0, 0), 1);
    // Events recorded before this test. Sequence numbers go on from there, so event i of the loop
    // has the number before + i.
    unsigned long long before = 0;
    ASSERT_EQ(std::sscanf(text, "{\"total\":%llu,", &before), 1) << text;
    // A null or empty op reads as "?" (8198 is empty, 8196 null).
    for (int i = 0; i < 8200; ++i)
        psx_resident_record(i % 2 ? "read" : i % 4 ? "" : nullptr, i, uint32_t(i), 2048, i & 1);
    // The range covers all frames and the count of 2 keeps the newest two, i = 8198 and 8199. The
    // older one is printed first.
    ASSERT_EQ(psx_resident_events_json(text, sizeof text, 0, ~0ull, 2), 1);
    const std::string seq = std::to_string(before + 8198), next = std::to_string(before + 8199);
    EXPECT_EQ(std::string(text),
              "{\"total\":" + std::to_string(before + 8200) + ",\"capacity\":8192,\"entries\":["
              "{\"seq\":" + seq + ",\"frame\":7,\"cycle\":1234,\"op\":\"?\",\"file\":8198,\"lba\":8198,\"bytes\":2048,\"served\":0},"
              "{\"seq\":" + next + ",\"frame\":7,\"cycle\":1234,\"op\":\"read\",\"file\":8199,\"lba\":8199,\"bytes\":2048,\"served\":1}]}");
    // The size given is the length of the text itself, one byte less than text and closing zero
    // need.
    EXPECT_EQ(psx_resident_events_json(text, int(std::strlen(text)), 0, ~0ull, 2), 0) << "no room for the zero";
    EXPECT_EQ(psx_resident_events_json(text, sizeof text, 8, ~0ull, 2), 1);
    EXPECT_NE(std::string(text).find("\"entries\":[]"), std::string::npos) << "no event of a later frame";
    // Both ends of the frame range are inside it; a count keeps the newest, oldest first.
    const auto seqs = [&](uint64_t lo, uint64_t hi, uint32_t max) {
        // 2 MiB allows 256 bytes for each of the 8192 entries the ring can hold.
        std::string out(1 << 21, '\0');
        EXPECT_EQ(psx_resident_events_json(out.data(), int(out.size()), lo, hi, max), 1);
        std::vector<unsigned long long> found;
        const std::regex seq_re("\"seq\":([0-9]+)");
        for (std::sregex_iterator it(out.begin(), out.end(), seq_re), end; it != end; ++it)
            found.push_back(std::stoull((*it)[1].str()));
        return found;
    };
    // The lowest and highest frame are both 7, the frame of these events, so a range of a single
    // frame still includes it.
    EXPECT_EQ(seqs(7, 7, 3), (std::vector<unsigned long long>{before + 8197, before + 8198, before + 8199}));
    ASSERT_EQ(psx_resident_events_json(text, sizeof text, 0, ~0ull, 4), 1);
    EXPECT_NE(std::string(text).find("\"seq\":" + std::to_string(before + 8196) + ",\"frame\":7,\"cycle\":1234,\"op\":\"?\""),
              std::string::npos)
        << text;
    EXPECT_TRUE(seqs(0, 6, 5).empty());
    EXPECT_TRUE(seqs(0, ~0ull, 0).empty()) << "a count of 0 lists none";
    // Asks for more than the ring can hold. Of the 8200 events 8 were overwritten, so the oldest
    // one left is i = 8.
    const std::vector<unsigned long long> ring = seqs(0, ~0ull, 9000);
    ASSERT_EQ(ring.size(), 8192u) << "the ring holds the newest 8192";
    EXPECT_EQ(ring.front(), before + 8);
    EXPECT_EQ(ring.back(), before + 8199);
}

// A resident read of the demo disc's executable leaves the guest with exactly
// the bytes the drive itself delivers for those sectors.
TEST_F(ResidentPack, ResidentReadGivesTheGuestTheDiscsBytes)
{
    const std::string demo = std::string(DEMO_DIR) + "/demo.cue";
    commit(demo);
    PSXResidentFileSpec exe[1] = {{"DEMO.EXE", 0, nullptr}};
    spec.files = exe;
    spec.file_count = 1;
    spec.derive = nullptr;
    const PSXResidentPack* pack = psx_resident_prepare(&spec);
    ASSERT_NE(pack, nullptr) << status_json();
    // The position and length come from the pack, while the bytes to compare with come from the
    // drive; neither side supplies its own reference.
    const uint32_t lba = psx_resident_file_lba(pack, 0);
    uint32_t stored = 0;
    psx_resident_file(pack, 0, nullptr, &stored);
    const uint32_t sectors = stored / 2048;

    std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_TRUE(machine_memory_init(bios.data(), bios.size()));
    cd_test::Drive drive;
    // Opens the same image that was committed, so both sides read one disc.
    ASSERT_TRUE(drive.power_on(demo));
    std::vector<uint8_t> expected;
    // The reference is read through the drive before any resident read takes place, so a resident
    // read cannot have influenced it.
    for (uint32_t i = 0; i < sectors; ++i) {
        const cd_test::Bytes s = drive.read_sector(int32_t(lba + i));
        expected.insert(expected.end(), s.begin(), s.end());
    }
    drive.command(0x0E, {0x80});
    drive.answer();
    // After this and command 0x06 the drive reads from the file's first sector, the position the
    // resident read below has to match.
    drive.setloc(int32_t(lba));
    drive.command(0x06);
    drive.answer();
    uint32_t file = 9;
    const uint8_t* bytes = psx_resident_find_lba(pack, lba, stored, &file);
    ASSERT_NE(bytes, nullptr);
    // Refused before the drive is asked: it goes on reading as it was.
    EXPECT_EQ(psx_mod_resident_cd_read(0x00100002, bytes, int32_t(lba), int32_t(sectors)), 0) << "unaligned";
    EXPECT_EQ(psx_mod_resident_cd_read(0x00100000, bytes, int32_t(lba), 0), 0);
    // 0x200000 sectors of 2048 bytes are exactly 4 GiB, which is 0 in 32 bits. A length computed
    // in 32 bits would look harmless.
    EXPECT_EQ(psx_mod_resident_cd_read(0x00100000, bytes, int32_t(lba), 0x200000), 0);
    EXPECT_EQ(psx_mod_resident_cd_read(0x00100000, nullptr, int32_t(lba), int32_t(sectors)), 0);
    // Only 4096 bytes remain from here to 0x00200000, fewer than the file needs.
    EXPECT_EQ(psx_mod_resident_cd_read(0x001FF000, bytes, int32_t(lba), int32_t(sectors)), 0) << "past the end of RAM";
    // The refused calls must leave the drive as it was, since the good call that follows relies on
    // it still reading.
    EXPECT_EQ(drive.snapshot().reading, 1);
    ASSERT_EQ(psx_mod_resident_cd_read(0x00100000, bytes, int32_t(lba), int32_t(sectors)), 1);
    std::vector<uint8_t> guest(stored);
    // Read back through 0x80100000, the KSEG0 address of the physical 0x00100000 that was written.
    for (uint32_t i = 0; i < stored; ++i) guest[i] = psx_mod_read_byte(0x80100000 + i);
    EXPECT_EQ(guest, expected);

    // A run of one sector is a run.
    drive.setloc(int32_t(lba));
    // The run before moved the drive on, so it is placed at the file's start and set reading
    // again.
    drive.command(0x06);
    drive.answer();
    ASSERT_EQ(psx_mod_resident_cd_read(0x00180004, bytes, int32_t(lba), 1), 1) << "4-byte aligned is aligned";
    // The last byte of the sector, which shows that the whole of it arrived and not just its
    // beginning.
    EXPECT_EQ(psx_mod_read_byte(0x80180004 + 2047), expected[2047]);

    // One sector offered while the drive reads: taken only as the sector it is
    // about to deliver, with the disc's bytes, and never inside a host-output scope.
    ASSERT_GT(sectors, 1u);
    drive.setloc(int32_t(lba));
    drive.command(0x06);
    drive.answer();
    // A copy that differs from the disc in a single bit. It is offered for the right sector, so
    // only a comparison of the bytes can refuse it.
    Bytes wrong(bytes, bytes + 2048);
    wrong[5] ^= 1;
    EXPECT_EQ(psx_mod_resident_cd_sector(int32_t(lba), wrong.data()), 0);
    EXPECT_EQ(psx_mod_resident_cd_sector(int32_t(lba + 1), bytes + 2048), 0) << "not the sector the drive is at";
    // The flag and the scope are process state. The two results are therefore kept in variables
    // and checked after both have been put back, so the calls further down run outside the scope
    // again.
    mod_runtime_state().own_features_plan = true;
    mod_host_output_scope_enter();
    const int sector_in_scope = psx_mod_resident_cd_sector(int32_t(lba), bytes);
    const int read_in_scope = psx_mod_resident_cd_read(0x00100000, bytes, int32_t(lba), int32_t(sectors));
    mod_host_output_scope_leave();
    mod_runtime_state().own_features_plan = false;
    EXPECT_EQ(sector_in_scope, 0);
    EXPECT_EQ(read_in_scope, 0);
    // The same offer that the scope refused is taken now, which also shows that none of the
    // refusals used up the drive's sector.
    ASSERT_EQ(psx_mod_resident_cd_sector(int32_t(lba), bytes), 1);
    drive.run_until_line();
    drive.response();
    // The bytes still reach the guest by the drive's own route, and they have to be the ones the
    // drive delivered without help.
    EXPECT_EQ(drive.take_sector_by_dma(), Bytes(expected.begin(), expected.begin() + 2048));
}

// The file a pack is written to reads back as the same pack, and every field a
// reader checks rejects the whole file when it is off by one.
TEST_F(ResidentPack, APackFileReadsBackOnlyWhenEveryPartAgrees)
{
    const SamplePack s;
    ASSERT_EQ(s.pack.blobs.size(), 5u) << "the derived copy of the second file is its blob";
    const Bytes file = image_bytes(resident_pack_image(s.pack, s.key));
    // 96 is the header plus the tables digest. The data is 4096 + 2048 + 2048 + 5 = 8197 bytes,
    // raised to 8208 for the empty blob that starts there; 8688 bytes in all.
    ASSERT_EQ(file.size(), 96u + 20 * 3 + 28 * 3 + 48 * 5 + 8208);
    const Layout l = layout(file);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "PSXRES01");
    EXPECT_EQ(rd32(file, 8), 1u);
    EXPECT_EQ(rd64(file, 56), 8208u);
    EXPECT_EQ(Bytes(file.begin() + 24, file.begin() + 56), Bytes(s.key.begin(), s.key.end()));
    EXPECT_EQ(rd32(file, l.blobs + 48 * 3 + 12), 0u) << "reserved word";
    EXPECT_EQ(Bytes(file.begin() + long(l.data + 8197), file.begin() + long(l.data + 8208)), Bytes(11, 0))
        << "zeros from the end of the 5 bytes up to the next 16-byte offset";

    const fs::path path = tree.path("p.pack");
    write_bytes(path, file);
    // The reader is told the key and the file count it must find, so a sound pack of another
    // description is turned down as well.
    const auto loaded = read_resident_pack(path, s.key, 3);
    ASSERT_NE(loaded, nullptr);
    // A loaded pack keeps its blobs in one block and not in separate buffers; the queries have to
    // give the same answers for both forms.
    EXPECT_FALSE(loaded->separate);
    EXPECT_TRUE(loaded->blob_buffers.empty());
    EXPECT_EQ(resident_data_size(*loaded), 8208u);
    ASSERT_EQ(loaded->files.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const auto &a = loaded->files[i], &b = s.pack.files[i];
        EXPECT_EQ(std::vector<uint32_t>({a.lba, a.size, a.stored, a.stock, a.blob}),
                  std::vector<uint32_t>({b.lba, b.size, b.stored, b.stock, b.blob}))
            << i;
    }
    ASSERT_EQ(loaded->derived.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const auto &a = loaded->derived[i], &b = s.pack.derived[i];
        // int64_t holds both the unsigned indexes and the negative kind without changing either.
        EXPECT_EQ(std::vector<int64_t>({a.file, a.kind, a.blob}), std::vector<int64_t>({b.file, b.kind, b.blob})) << i;
        EXPECT_EQ(std::memcmp(a.key, b.key, 16), 0) << i;
    }
    EXPECT_EQ(loaded->derived[0].kind, -5);
    EXPECT_EQ(loaded->derived[1].kind, 0x12345678);
    EXPECT_EQ(loaded->derived[0].key[15], 0x80);
    ASSERT_EQ(loaded->blobs.size(), 5u);
    // The third file ends at 8192, the 5 bytes end at 8197, and the empty blob starts at the next
    // multiple of 16, which is 8208, the very end of the data.
    const uint64_t offsets[] = {0, 4096, 6144, 8192, 8208};
    const uint32_t sizes[] = {4096, 2048, 2048, 5, 0};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(loaded->blobs[i].offset, offsets[i]) << i;
        EXPECT_EQ(loaded->blobs[i].size, sizes[i]) << i;
        EXPECT_EQ(std::memcmp(loaded->blobs[i].sha256, s.pack.blobs[i].sha256, 32), 0) << i;
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(resident_blob_bytes(*loaded, 3)), 5), "hello");
    // The file has no place for the index or the modified count. Loading has to work them out
    // again from the file table.
    EXPECT_EQ(loaded->lba_index, (std::vector<uint32_t>{1, 2, 0}));
    EXPECT_EQ(loaded->modified, 2u);
    EXPECT_EQ(image_bytes(resident_pack_image(*loaded, s.key)), file) << "a loaded pack writes the same file";

    // A field that moves the reserved word only is still the same pack.
    Bytes reserved = file;
    wr32(reserved, l.blobs + 48 * 2 + 12, 0xFFFFFFFFu);
    reseal(reserved);
    write_bytes(path, reserved);
    EXPECT_NE(read_resident_pack(path, s.key, 3), nullptr) << "the reserved word is not read";

    struct Change {
        // Printed when a damaged file is accepted, so the text should tell what the edit broke.
        const char* what;
        std::function<void(Bytes&)> edit;
        // True when the digests are to be made right again, so that the edited field itself must
        // cause the refusal. False for edits of the digests or data and for edits that change the
        // file's length or the extent of its tables.
        bool seal;
    };
    const size_t file_rec = 64, derived_rec = l.derived, blob_rec = l.blobs;
    // Each edit starts from the sample file. file_rec + 40 is its third file with size 1 and
    // stored 2048, blob 3 is the 5 bytes and blob 4 the empty one. Blob or file numbers equal to
    // the count, 5 and 3, are the first that name nothing.
    const Change changes[] = {
        {"63 bytes", [](Bytes& b) { b.resize(63); }, false},
        {"one byte more", [](Bytes& b) { b.push_back(0); }, false},
        {"one byte less", [](Bytes& b) { b.pop_back(); }, false},
        {"magic", [](Bytes& b) { b[7] = '2'; }, true},
        {"version 2", [](Bytes& b) { wr32(b, 8, 2); }, true},
        {"version 0", [](Bytes& b) { wr32(b, 8, 0); }, true},
        {"data size one more", [](Bytes& b) { wr64(b, 56, rd64(b, 56) + 1); }, true},
        {"data size one less", [](Bytes& b) { wr64(b, 56, rd64(b, 56) - 1); }, true},
        {"data size 4 GiB more", [](Bytes& b) { wr64(b, 56, rd64(b, 56) + (uint64_t(1) << 32)); }, true},
        {"more blobs than the file holds", [](Bytes& b) { wr32(b, 20, 200); }, false},
        // Tables of about 200 GB, with a data size that wraps to agree: refused before anything is allocated for them.
        {"tables far longer than the file",
         [](Bytes& b) {
             wr32(b, 20, 0xFFFFFFFFu);
             // The tables alone would be about 206 GB, so the data size is a negative number
             // wrapped to 64 bits. Added to the tables length it gives the true file size again,
             // and a check of the sum alone would pass.
             wr64(b, 56, uint64_t(b.size()) - (96 + 20 * 3 + 28 * 3 + 48 * uint64_t(0xFFFFFFFFu)));
         },
         false},
        {"tables digest", [&](Bytes& b) { b[l.digest + 31] ^= 1; }, false},
        {"a blob past the data", [&](Bytes& b) { wr64(b, blob_rec + 48 * 3, 8224); }, true},
        {"a blob running past the data", [&](Bytes& b) { wr32(b, blob_rec + 48 * 4 + 8, 1); }, true},
        // Far out of range, so that a reader that let them through would read nowhere it may.
        {"a blob 1 TiB past the data", [&](Bytes& b) { wr64(b, blob_rec + 48 * 3, uint64_t(1) << 40); }, true},
        {"a blob of 4 GiB", [&](Bytes& b) { wr32(b, blob_rec + 48 * 3 + 8, 0xFFFFFFFFu); }, true},
        {"a file naming a blob far past the table", [&](Bytes& b) { wr32(b, file_rec + 16, 0x40000000); }, true},
        {"a file naming no blob", [&](Bytes& b) { wr32(b, file_rec + 16, 5); }, true},
        {"a file whose blob is smaller than stored",
         [&](Bytes& b) {
             // A size of 5000 in 6144 stored bytes is consistent in itself, so the blob of only
             // 4096 bytes is the one thing wrong.
             wr32(b, file_rec + 4, 5000);
             wr32(b, file_rec + 8, 6144);
         },
         true},
        {"stored not whole sectors",
         [&](Bytes& b) {
             // The blob is shortened along with the file, so that the two still agree and the
             // broken sector length is left as the only reason.
             wr32(b, file_rec + 8, 4095);
             wr32(b, blob_rec + 8, 4095);
         },
         true},
        {"a size above stored", [&](Bytes& b) { wr32(b, file_rec + 40 + 4, 2049); }, true},
        {"a size 2048 below stored", [&](Bytes& b) { wr32(b, file_rec + 40 + 4, 0); }, true},
        {"a derived record naming no blob", [&](Bytes& b) { wr32(b, derived_rec + 24, 5); }, true},
        {"a derived record naming no file", [&](Bytes& b) { wr32(b, derived_rec, 3); }, true},
        {"a blob's bytes", [&](Bytes& b) { b[l.data + 8192] ^= 1; }, false},
    };
    for (const Change& c : changes) {
        // A fresh copy for each change; otherwise the damage would pile up and hide which check
        // refused the file.
        Bytes b = file;
        c.edit(b);
        if (c.seal) reseal(b);
        write_bytes(path, b);
        EXPECT_EQ(read_resident_pack(path, s.key, 3), nullptr) << c.what;
    }
    // Puts the good file back and reads it once, so that the refusals below can only come from the
    // key or the count asked for.
    write_bytes(path, file);
    ASSERT_NE(read_resident_pack(path, s.key, 3), nullptr);
    ResidentKey other = s.key;
    // One bit in the last byte, so a comparison that stops early would let the pack through.
    other[31] ^= 1;
    EXPECT_EQ(read_resident_pack(path, other, 3), nullptr) << "another key";
    EXPECT_EQ(read_resident_pack(path, s.key, 2), nullptr) << "another file count";
    EXPECT_EQ(read_resident_pack(path, s.key, 4), nullptr) << "another file count";
    EXPECT_EQ(read_resident_pack(tree.path("absent.pack"), s.key, 3), nullptr);
    // A file past 2 GiB is refused by its size alone: the same tables before a
    // short data section are a pack (the long file is sparse, nothing of it is read).
    {
        // Writes a pack with one file, one blob and no derived record, then sets its length.
        // stored serves as the file's size, its stored length and the blob's size.
        const auto one_sector_pack = [&](const fs::path& at, uint64_t size, uint32_t stored = 2048) {
            const size_t tables = 64 + 20 + 48;
            Bytes b(tables + 32, 0);
            std::memcpy(b.data(), "PSXRES01", 8);
            wr32(b, 8, 1);
            wr32(b, 12, 1);
            wr32(b, 20, 1);
            std::memcpy(b.data() + 24, s.key.data(), 32);
            // What remains of the wanted length after 132 bytes of tables and the 32 bytes of
            // their digest. For the small pack of 2212 bytes that is 2048.
            wr64(b, 56, size - tables - 32);
            wr32(b, 64, 5);
            wr32(b, 68, stored);
            wr32(b, 72, stored);
            wr32(b, 84 + 8, stored);
            const Bytes zeros(stored, 0);
            // The data section is not written but comes from the resize below, which fills with
            // zeros, so the blob's digest is that of zeros.
            psx_sha256_compute(zeros.data(), zeros.size(), b.data() + 84 + 16);
            // Covers all fields set above, so a field added later has to be written before this
            // line.
            psx_sha256_compute(b.data(), tables, b.data() + tables);
            write_bytes(at, b);
            fs::resize_file(at, size);
        };
        // The accepted counterpart of the huge file: the tables differ in the data size and their
        // digest alone, so the length is what gets the other one refused.
        one_sector_pack(tree.path("small.pack"), 64 + 20 + 48 + 32 + 2048);
        EXPECT_NE(read_resident_pack(tree.path("small.pack"), s.key, 1), nullptr);
        one_sector_pack(tree.path("empty.pack"), 64 + 20 + 48 + 32, 0);
        EXPECT_NE(read_resident_pack(tree.path("empty.pack"), s.key, 1), nullptr) << "tables and no data";
        one_sector_pack(tree.path("huge.pack"), RESIDENT_PACK_LIMIT + 16);
        EXPECT_EQ(read_resident_pack(tree.path("huge.pack"), s.key, 1), nullptr);
        fs::remove(tree.path("huge.pack"));
    }
    EXPECT_EQ(read_resident_pack(tree.root(), s.key, 3), nullptr) << "a folder";
}

// Blobs start at 16-byte offsets, identical bytes are kept once (a handed-over
// buffer is taken only when its bytes are new), and a blob may end at 2 GiB
// but not a byte past it; emit refuses what is not a blob of a file the pack
// description lists.
TEST_F(ResidentPack, BlobsAreAlignedSharedAndHeldToTheSizeLimit)
{
    const uint8_t five[5] = {1, 2, 3, 4, 5}, three[3] = {7, 8, 9};
    // Not marked separate, so the blobs go one after another into its data vector: 5 bytes, 11
    // zeros, then 3 bytes make 19.
    PSXResidentPack flat;
    PSXResidentSink in_flat;
    in_flat.pack = &flat;
    EXPECT_EQ(add_blob(in_flat, five, 5), 0u);
    EXPECT_EQ(add_blob(in_flat, three, 3), 1u);
    EXPECT_EQ(add_blob(in_flat, five, 5), 0u) << "the same bytes again";
    ASSERT_EQ(flat.data.size(), 19u);
    EXPECT_EQ(resident_data_size(flat), 19u);
    EXPECT_EQ(flat.blobs[1].offset, 16u);
    EXPECT_EQ(Bytes(flat.data.begin() + 5, flat.data.begin() + 16), Bytes(11, 0));
    EXPECT_EQ(resident_blob_bytes(flat, 1), flat.data.data() + 16);
    // Blob 2 would be the next one. An index equal to the count gives null, not a pointer to the
    // end.
    EXPECT_EQ(resident_blob_bytes(flat, 2), nullptr);
    EXPECT_EQ(hex_text(flat.blobs[1].sha256, 32), sha_hex(three, 3));

    PSXResidentPack built;
    built.separate = true;
    PSXResidentSink sink;
    sink.pack = &built;
    Bytes buffer(2048, 'q');
    uint8_t digest[32];
    psx_sha256_compute(buffer.data(), buffer.size(), digest);
    // The digest may be handed in when the caller has it already. The next call passes none for
    // equal bytes and still finds blob 0.
    EXPECT_EQ(add_blob(sink, buffer.data(), 2048, digest, &buffer), 0u);
    EXPECT_TRUE(buffer.empty()) << "taken over";
    Bytes again(2048, 'q');
    EXPECT_EQ(add_blob(sink, again.data(), 2048, nullptr, &again), 0u);
    EXPECT_EQ(again.size(), 2048u) << "known bytes: the buffer stays with the caller";
    EXPECT_EQ(add_blob(sink, five, 5), 1u);
    EXPECT_EQ(add_blob(sink, three, 3), 2u);
    // 2048 is already a multiple of 16, so nothing is skipped. The 5 bytes end at 2053, the next
    // blob starts at 2064 and the total is 2067. These are positions in the future file; the bytes
    // themselves lie in separate buffers.
    EXPECT_EQ(built.blobs[1].offset, 2048u);
    EXPECT_EQ(built.blobs[2].offset, 2064u);
    EXPECT_EQ(built.total_bytes, 2067u);
    EXPECT_EQ(resident_data_size(built), 2067u);
    EXPECT_TRUE(built.data.empty());
    EXPECT_EQ(resident_blob_bytes(built, 0)[2047], 'q');
    EXPECT_EQ(resident_blob_bytes(built, 2)[2], 9);
    EXPECT_EQ(resident_blob_bytes(built, 3), nullptr);

    PSXResidentPack big;
    big.separate = true;
    // Pretends that the pack is nearly full without taking 2 GiB of memory. The next multiple of
    // 16 is the limit less 16, so 16 bytes end exactly at the limit.
    big.total_bytes = RESIDENT_PACK_LIMIT - 20;
    PSXResidentSink at_limit;
    at_limit.pack = &big;
    at_limit.file_count = 1;
    const uint8_t sixteen[16] = {1};
    EXPECT_EQ(add_blob(at_limit, sixteen, 16), 0u);
    EXPECT_EQ(big.blobs[0].offset, RESIDENT_PACK_LIMIT - 16);
    EXPECT_EQ(big.total_bytes, RESIDENT_PACK_LIMIT);
    std::string thrown;
    try {
        // One byte from five, a single byte past the limit. add_blob reports this by throwing, and
        // the checks below show that the pack is unchanged.
        add_blob(at_limit, five, 1);
    } catch (const std::runtime_error& e) {
        thrown = e.what();
    }
    EXPECT_EQ(thrown, "pack size limit");
    EXPECT_EQ(big.blobs.size(), 1u);
    EXPECT_EQ(big.total_bytes, RESIDENT_PACK_LIMIT);
    // emit turns the exception into a 0 and leaves its text in the sink, where the preparation can
    // pick it up for the status.
    EXPECT_EQ(psx_resident_emit(&at_limit, 0, 1, nullptr, three, 3), 0);
    EXPECT_EQ(at_limit.error, "pack size limit");
    EXPECT_TRUE(big.derived.empty());
    EXPECT_EQ(psx_resident_emit(&at_limit, 0, 2, nullptr, nullptr, 0), 1) << "nothing more fits: an empty blob";
    // An empty blob may start at the limit itself because it adds no bytes.
    EXPECT_EQ(big.blobs.back().offset, RESIDENT_PACK_LIMIT);

    PSXResidentPack p;
    p.separate = true;
    PSXResidentSink two;
    two.pack = &p;
    two.file_count = 2;
    EXPECT_EQ(psx_resident_emit(nullptr, 0, 0, nullptr, five, 5), 0);
    // The sink counts two files, so index 2 is the first that does not exist.
    EXPECT_EQ(psx_resident_emit(&two, 2, 0, nullptr, five, 5), 0) << "no such file";
    EXPECT_EQ(psx_resident_emit(&two, 0, 0, nullptr, nullptr, 1), 0) << "a size without bytes";
    // Arguments are checked before anything is stored: a refused emit leaves neither a blob nor a
    // record.
    EXPECT_TRUE(p.blobs.empty());
    EXPECT_TRUE(p.derived.empty());
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(psx_resident_emit(&two, 1, -9, key, five, 5), 1);
    EXPECT_EQ(psx_resident_emit(&two, 0, 0, nullptr, nullptr, 0), 1);
    ASSERT_EQ(p.derived.size(), 2u);
    EXPECT_EQ(p.derived[0].file, 1u);
    EXPECT_EQ(p.derived[0].kind, -9);
    EXPECT_EQ(Bytes(p.derived[0].key, p.derived[0].key + 16), Bytes(key, key + 16));
    // No file blob was added to this pack, so the first emitted bytes become blob 0. The record
    // names its file by index all the same.
    EXPECT_EQ(p.derived[0].blob, 0u);
    EXPECT_EQ(p.derived[1].file, 0u);
    EXPECT_EQ(Bytes(p.derived[1].key, p.derived[1].key + 16), Bytes(16, 0)) << "no key: zeros";
    EXPECT_EQ(p.derived[1].blob, 1u);
    EXPECT_EQ(p.blobs[1].size, 0u);
}

// Files by index and by disc sector: a lookup stays inside one file's stored
// bytes, and an index past the table answers nothing and writes nothing.
TEST_F(ResidentPack, QueriesByIndexAndBySector)
{
    const SamplePack s;
    const PSXResidentPack* pack = &s.pack;
    EXPECT_EQ(psx_resident_file_count(pack), 3u);
    EXPECT_EQ(psx_resident_file_count(nullptr), 0u);
    // 77 marks the outputs as untouched. Queries that find nothing must leave them so, which the
    // sum of 154 checks for both at once.
    uint32_t size = 77, stored = 77;
    // The answer is the pack's own blob and not a copy, so it is compared as a pointer.
    EXPECT_EQ(psx_resident_file(pack, 0, &size, &stored), resident_blob_bytes(s.pack, 0));
    EXPECT_EQ(size, 3000u);
    EXPECT_EQ(stored, 4096u);
    EXPECT_EQ(psx_resident_file(pack, 2, nullptr, nullptr)[0], 'c');
    size = stored = 77;
    EXPECT_EQ(psx_resident_file(pack, 3, &size, &stored), nullptr);
    EXPECT_EQ(psx_resident_file(nullptr, 0, &size, &stored), nullptr);
    EXPECT_EQ(size + stored, 154u) << "nothing written";
    EXPECT_EQ(psx_resident_file_lba(pack, 1), 100u);
    EXPECT_EQ(psx_resident_file_lba(pack, 3), 0u);
    EXPECT_EQ(psx_resident_file_lba(pack, 0x40000000), 0u) << "an index far past the table is not read";
    EXPECT_EQ(psx_resident_file_stock(pack, 0x40000000), 0u);
    EXPECT_EQ(psx_resident_file(pack, 0x40000000, &size, &stored), nullptr);
    EXPECT_EQ(psx_resident_file_lba(nullptr, 1), 0u);
    EXPECT_EQ(psx_resident_file_stock(pack, 0), 1u);
    EXPECT_EQ(psx_resident_file_stock(pack, 1), 0u);
    EXPECT_EQ(psx_resident_file_stock(nullptr, 0), 0u);
    EXPECT_EQ(psx_resident_modified_files(pack), 2u);
    EXPECT_EQ(psx_resident_modified_files(nullptr), 0u);

    EXPECT_EQ(psx_resident_derived_count(pack), 3u);
    EXPECT_EQ(psx_resident_derived_count(nullptr), 0u);
    uint32_t file = 77, blob_size = 77;
    int32_t kind = 77;
    uint8_t key[16] = {};
    const uint8_t* head = psx_resident_derived(pack, 0, &file, &kind, key, &blob_size);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(head), 5), "hello");
    EXPECT_EQ(file, 2u);
    EXPECT_EQ(kind, -5);
    EXPECT_EQ(Bytes(key, key + 16), Bytes(s.derived_key, s.derived_key + 16));
    EXPECT_EQ(blob_size, 5u);
    // All outputs are optional. The third derived record shares the blob of file 1, so its pointer
    // is that file's.
    EXPECT_EQ(psx_resident_derived(pack, 2, nullptr, nullptr, nullptr, nullptr), resident_blob_bytes(s.pack, 1));
    file = blob_size = 77;
    kind = 77;
    EXPECT_EQ(psx_resident_derived(pack, 3, &file, &kind, key, &blob_size), nullptr);
    EXPECT_EQ(psx_resident_derived(nullptr, 0, &file, &kind, key, &blob_size), nullptr);
    // The two failed queries before this must not have touched a single output.
    EXPECT_EQ(std::vector<int64_t>({file, kind, blob_size}), std::vector<int64_t>({77, 77, 77}));

    // A request for bytes from sector lba. A file of -1 means that no file may answer; otherwise
    // offset is the distance into that file's blob.
    struct Find {
        uint32_t lba, bytes;
        int file;
        uint32_t offset;
    };
    // At 501 the offset is (501 - 500) * 2048 = 2048, and 2048 more bytes reach the stored end at
    // 4096, so 2049 is refused. A request of 0 bytes may stand right at the end, as at 301 and
    // 502, but not a sector further on.
    const Find finds[] = {
        {100, 2048, 1, 0},     {100, 2049, -1, 0},  {99, 1, -1, 0},     {299, 1, -1, 0},  {300, 2048, 2, 0},
        {300, 2049, -1, 0},    {301, 0, 2, 2048},   {302, 0, -1, 0},    {500, 4096, 0, 0}, {501, 2048, 0, 2048},
        {501, 2049, -1, 0},    {502, 0, 0, 4096},   {503, 0, -1, 0},    {0, 0, -1, 0},    {0xFFFFFFFF, 0, -1, 0},
    };
    for (const Find& f : finds) {
        uint32_t got = 99;
        const uint8_t* at = psx_resident_find_lba(pack, f.lba, f.bytes, &got);
        if (f.file < 0) {
            EXPECT_EQ(at, nullptr) << f.lba << " " << f.bytes;
            // A miss leaves the caller's file number alone.
            EXPECT_EQ(got, 99u);
        } else {
            EXPECT_EQ(at, resident_blob_bytes(s.pack, uint32_t(f.file)) + f.offset) << f.lba << " " << f.bytes;
            EXPECT_EQ(got, uint32_t(f.file)) << f.lba;
        }
    }
    EXPECT_NE(psx_resident_find_lba(pack, 100, 2048, nullptr), nullptr);
    EXPECT_EQ(psx_resident_find_lba(nullptr, 100, 1, nullptr), nullptr);
    // Indexing has to replace an earlier index and not add to it, or the copy would list six
    // entries.
    PSXResidentPack again = s.pack;
    index_lba(again);
    EXPECT_EQ(again.lba_index, (std::vector<uint32_t>{1, 2, 0})) << "indexing again gives the same index";
    PSXResidentPack empty;
    index_lba(empty);
    EXPECT_EQ(psx_resident_find_lba(&empty, 100, 1, nullptr), nullptr);

    // Sectors compare unsigned: a file past 2^31 sorts last.
    PSXResidentPack high;
    high.separate = true;
    PSXResidentSink sink;
    sink.pack = &high;
    // The high LBA is stored first. Compared as signed numbers it would be negative and keep its
    // first place, while the expected order is 1, 0.
    for (uint32_t lba : {0x90000000u, 20u}) {
        // The low byte of the LBA is the fill, 0 for the first and 20 for the second, so the two
        // files get different blobs.
        Bytes b = sectors(char(lba), 10, 2048);
        high.files.push_back({lba, 10, 2048, 1, add_blob(sink, b.data(), 2048, nullptr, &b)});
    }
    index_lba(high);
    EXPECT_EQ(high.lba_index, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(high.modified, 0u);
    uint32_t got = 9;
    EXPECT_EQ(psx_resident_find_lba(&high, 0x90000000u, 2048, &got), resident_blob_bytes(high, 0));
    EXPECT_EQ(got, 0u);
    // The nearest file below this sector is the one at 20, whose single sector ended long before.
    EXPECT_EQ(psx_resident_find_lba(&high, 0x8FFFFFFFu, 0, &got), nullptr);

    // A pack description may name one file many times: every entry is indexed once, in any order among equals.
    PSXResidentPack same;
    // Forty entries with equal LBAs and no blob behind them, so the index has to be built from the
    // file table alone.
    for (uint32_t i = 0; i < 40; ++i) same.files.push_back({700, 10, 2048, 0, 0});
    index_lba(same);
    std::vector<uint32_t> sorted = same.lba_index;
    // The order among equal LBAs is left open. Sorting a copy and comparing it with 0 to 39 shows
    // that each entry is there exactly once.
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint32_t> all(40);
    for (uint32_t i = 0; i < 40; ++i) all[i] = i;
    EXPECT_EQ(sorted, all);
    EXPECT_EQ(same.modified, 40u);
}

// The digest over guest memory: the ranges' bytes as one stream, in their
// order, against the lowercase text exactly.
TEST_F(ResidentPack, GuestRangesMatchTheDigestOfTheirBytesInOrder)
{
    std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_TRUE(machine_memory_init(bios.data(), bios.size()));
    Bytes bytes(700);
    for (uint32_t i = 0; i < bytes.size(); ++i) {
        // Neighbouring bytes differ, so swapped or shifted ranges give another stream and with it
        // another digest.
        bytes[i] = uint8_t(i * 7 + 3);
        psx_mod_write_byte(0x80100000 + i, bytes[i]);
    }
    const std::string whole = sha_hex(bytes.data(), bytes.size());
    // The bytes from 300 on, followed by the first 300: the stream that turned_ranges below
    // describes.
    Bytes swapped(bytes.begin() + 300, bytes.end());
    swapped.insert(swapped.end(), bytes.begin(), bytes.begin() + 300);
    const std::string turned = sha_hex(swapped.data(), swapped.size());
    std::string upper = whole;
    for (char& c : upper) c = char(std::toupper(uint8_t(c)));
    // A digest without any letter would be the same in capitals, and the case for capitals below
    // would prove nothing.
    ASSERT_NE(upper, whole);

    // The end address is not part of the range: 0x2BC is 700, the number of bytes written, and
    // 0x12C is 300, where the split falls.
    const PSXResidentGuestRange all[] = {{0x80100000, 0x801002BC}};
    const PSXResidentGuestRange split[] = {{0x80100000, 0x8010012C}, {0x8010012C, 0x801002BC}};
    const PSXResidentGuestRange turned_ranges[] = {{0x8010012C, 0x801002BC}, {0x80100000, 0x8010012C}};
    const PSXResidentGuestRange with_empty[] = {{0x80100000, 0x80100000}, {0x80100000, 0x801002BC}};
    const PSXResidentGuestRange empty[] = {{0x80100010, 0x80100010}};
    // The second range ends one byte before it starts, which refuses the whole question. With a
    // count of 1 it is not looked at, and the first range matches.
    const PSXResidentGuestRange backwards[] = {{0x80100000, 0x801002BC}, {0x80100010, 0x8010000F}};
    struct Ask {
        const PSXResidentGuestRange* ranges;
        uint32_t count;
        std::string text;
        int result;
    };
    // An empty range still counts as a range and matches the digest of no bytes, whereas a count
    // of 0 is refused even with that digest. The split ranges fail with a count of 1 because 400
    // bytes are left out.
    const Ask asks[] = {
        {all, 1, whole, 1},           {split, 2, whole, 1},          {split, 1, whole, 0},
        {turned_ranges, 2, turned, 1}, {turned_ranges, 2, whole, 0},  {with_empty, 2, whole, 1},
        {empty, 1, sha_hex("", 0), 1}, {backwards, 2, whole, 0},      {backwards, 1, whole, 1},
        {all, 1, upper, 0},           {all, 1, whole + "0", 0},      {all, 1, whole.substr(0, 63), 0},
        {all, 0, whole, 0},           {all, 0, sha_hex("", 0), 0},   {nullptr, 1, whole, 0},
    };
    for (size_t i = 0; i < std::size(asks); ++i)
        EXPECT_EQ(psx_resident_guest_ranges_match(asks[i].ranges, asks[i].count, asks[i].text.c_str()), asks[i].result)
            << i;
    EXPECT_EQ(psx_resident_guest_ranges_match(all, 1, nullptr), 0);
    // 0x2BB is 699, the last address inside the range.
    psx_mod_write_byte(0x801002BB, uint8_t(bytes[699] + 1));
    EXPECT_EQ(psx_resident_guest_ranges_match(all, 1, whole.c_str()), 0) << "the last byte counts";
}

// A pack description is checked whole before anything is read or recorded; only its own
// files are looked at.
TEST_F(ResidentPack, ARefusedSpecLeavesNoRecord)
{
    commit(image("one", 'x'));
    spec.derive = nullptr;
    const std::string sha63(63, 'a'), sha64(64, 'a'), sha65(65, 'a');
    // The lambdas below edit this list through the reference they capture, because the files in a
    // description are read-only.
    PSXResidentFileSpec list[3] = {{"A.BIN", 0, nullptr}, {"B.BIN", 0, nullptr}, {"C.TXT", 0, nullptr}};
    struct Bad {
        const char* what;
        std::function<void(PSXResidentSpec&)> change;
    };
    // Each entry breaks exactly one rule of an otherwise good description. The entries for the
    // last file show that the check goes through the whole list.
    const Bad bad[] = {
        {"struct_size 71", [](PSXResidentSpec& s) { s.struct_size = 71; }},
        {"no title", [](PSXResidentSpec& s) { s.title = nullptr; }},
        {"an empty title", [](PSXResidentSpec& s) { s.title = ""; }},
        {"no format", [](PSXResidentSpec& s) { s.format = nullptr; }},
        {"an empty format", [](PSXResidentSpec& s) { s.format = ""; }},
        {"no files", [](PSXResidentSpec& s) { s.files = nullptr; }},
        {"no file count", [](PSXResidentSpec& s) { s.file_count = 0; }},
        {"require_stock 2", [](PSXResidentSpec& s) { s.require_stock = 2; }},
        {"a format with a space", [](PSXResidentSpec& s) { s.format = "has space"; }},
        {"a format with a slash", [](PSXResidentSpec& s) { s.format = "a/b"; }},
        {"a format with a plus at its end", [](PSXResidentSpec& s) { s.format = "ab+"; }},
        {"a title with a full stop", [](PSXResidentSpec& s) { s.title = "Disc.One"; }},
        {"a title with a slash", [](PSXResidentSpec& s) { s.title = "Disc/One"; }},
        {"a title with a colon", [](PSXResidentSpec& s) { s.title = "Disc:One"; }},
        {"a title with a backslash", [](PSXResidentSpec& s) { s.title = "Disc\\One"; }},
        {"the first file without a path", [&](PSXResidentSpec&) { list[0].path = nullptr; }},
        {"the last file without a path", [&](PSXResidentSpec&) { list[2].path = nullptr; }},
        {"the last file with an empty path", [&](PSXResidentSpec&) { list[2].path = ""; }},
        {"a digest of 63 digits", [&](PSXResidentSpec&) { list[2].sha256 = sha63.c_str(); }},
        {"a digest of 65 digits", [&](PSXResidentSpec&) { list[2].sha256 = sha65.c_str(); }},
    };
    const std::string before = status_json();
    for (const Bad& b : bad) {
        PSXResidentSpec s = spec;
        s.files = list;
        // A name used nowhere else, so a record made by mistake would show up as a change in the
        // status.
        s.format = "refused";
        // Undoes what the entry before may have changed. The second file is not edited by any
        // entry and needs no reset.
        list[0] = {"A.BIN", 0, nullptr};
        list[2] = {"C.TXT", 0, nullptr};
        // Comes after the defaults, since some entries replace the format or the file list set
        // above.
        b.change(s);
        const uint64_t refused = modtest::mod_counter("resident.invalid_spec");
        EXPECT_EQ(psx_resident_prepare(&s), nullptr) << b.what;
        EXPECT_EQ(modtest::mod_counter("resident.invalid_spec"), refused + 1) << b.what;
    }
    EXPECT_EQ(psx_resident_prepare(nullptr), nullptr);
    EXPECT_EQ(status_json(), before) << "no record made or changed";

    // Letters, digits, '-', '.' and '_' in a format; a title of letters and a
    // space; a record of exactly 72 bytes; files past the count are not read;
    // a digest of 64 digits (here not the disc's, which only require_stock minds).
    PSXResidentSpec s = spec;
    s.struct_size = 72;
    s.format = "v1_x-2.0";
    s.files = list;
    s.file_count = 2;
    list[0] = {"A.BIN", 0, sha64.c_str()};
    // Lies past the count of 2. The missing path would refuse the description if it were looked
    // at.
    list[2] = {nullptr, 0, nullptr};
    const uint64_t refused = modtest::mod_counter("resident.invalid_spec");
    const PSXResidentPack* pack = psx_resident_prepare(&s);
    ASSERT_NE(pack, nullptr) << status_json();
    EXPECT_EQ(psx_resident_file_count(pack), 2u);
    // Neither file is stock: the digest given for A is not that of its bytes, and B names none.
    EXPECT_EQ(psx_resident_modified_files(pack), 2u);
    EXPECT_EQ(modtest::mod_counter("resident.invalid_spec"), refused);
    EXPECT_NE(status_json().find("\"format\":\"v1_x-2.0\",\"state\":\"prepared\""), std::string::npos);
}

// A file is stock when the description's digest of the original disc matches and its
// size (when given) too; require_stock fails on any other file that names a
// digest. The derive step sees each file's stored bytes, its stock flag and the
// description's user pointer, and its failures name the file.
TEST_F(ResidentPack, StockFilesAndTheDeriveStep)
{
    commit(image("one", 'x'));
    // With a size of 0 nothing is filled, so c is one sector of zeros for "hello" to be copied
    // into.
    const Bytes a = sectors('x', 3000, 4096), c = sectors('h', 0, 2048);
    Bytes hello = c;
    std::memcpy(hello.data(), "hello", 5);
    // The digest that makes a file stock is taken over its stored sectors, zeros included, and not
    // over the 3000 bytes of the file.
    const std::string sha_a = sha_hex(a.data(), a.size()), sha_c = sha_hex(hello.data(), hello.size());
    std::string upper_c = sha_c;
    for (char& ch : upper_c) ch = char(std::toupper(uint8_t(ch)));
    files[0] = {"A.BIN", 3000, sha_a.c_str()};
    // The digest is right and the size is one too small, so the size alone decides that B is not
    // stock. The 0 for C leaves its size unchecked.
    files[1] = {"B.BIN", 2999, sha_a.c_str()};
    files[2] = {"C.TXT", 0, sha_c.c_str()};
    struct Call {
        uint32_t file, stored, stock;
        const uint8_t* bytes;
    };
    // The derive step is a plain function pointer, so its lambda may capture nothing. A static
    // pointer is how it reaches this test's list.
    static std::vector<Call>* calls = nullptr;
    std::vector<Call> seen;
    calls = &seen;
    int user = 0;
    spec.user = &user;
    spec.derive = [](PSXResidentSink*, uint32_t file, const uint8_t* bytes, uint32_t stored, uint32_t stock, void* u) {
        // The user pointer must come through unchanged; three files leave 3 behind it.
        ++*static_cast<int*>(u);
        calls->push_back({file, stored, stock, bytes});
        return 1;
    };
    const PSXResidentPack* pack = psx_resident_prepare(&spec);
    ASSERT_NE(pack, nullptr) << status_json();
    EXPECT_EQ(std::vector<uint32_t>({psx_resident_file_stock(pack, 0), psx_resident_file_stock(pack, 1),
                                     psx_resident_file_stock(pack, 2)}),
              std::vector<uint32_t>({1, 0, 1}))
        << "B's expected size differs";
    EXPECT_EQ(psx_resident_modified_files(pack), 1u);
    EXPECT_NE(status_json().find("\"files\":3,\"modified\":1,"), std::string::npos) << status_json();
    EXPECT_EQ(user, 3);
    ASSERT_EQ(seen.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].file, i);
        // The derive step looks at the pack's own bytes. A and B share a blob and so are given the
        // same address.
        EXPECT_EQ(seen[i].bytes, psx_resident_file(pack, i, nullptr, nullptr)) << i;
    }
    EXPECT_EQ(std::vector<uint32_t>({seen[0].stored, seen[1].stored, seen[2].stored}),
              std::vector<uint32_t>({4096, 4096, 2048}));
    EXPECT_EQ(std::vector<uint32_t>({seen[0].stock, seen[1].stock, seen[2].stock}), std::vector<uint32_t>({1, 0, 1}));
    // The list it points to ends with this test, while the static pointer stays.
    calls = nullptr;
    // The preparation's time in the status: at least what the derive step took.
    fs::remove_all(tree.path("cache"));
    // The cache was emptied just above; a pack taken from it would skip this step and its delay.
    spec.derive = [](PSXResidentSink*, uint32_t, const uint8_t*, uint32_t, uint32_t, void*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 1;
    };
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    // Read directly, because status_json() replaces the time with a letter.
    std::string text(65536, '\0');
    ASSERT_EQ(psx_resident_status_json(text.data(), int(text.size())), 1);
    std::smatch ms;
    const std::string raw = text.c_str();
    ASSERT_TRUE(std::regex_search(raw, ms, std::regex("\"title\":\"Disc One\",\"format\":\"demo\",[^}]*\"ms\":([0-9.]+)[}]"))) << raw;
    EXPECT_GE(std::stod(ms[1].str()), 60.0) << "three files, 20 ms each";
    spec.derive = nullptr;

    // Prepares with the current description and expects this error in the record, an empty pack
    // and one more counted failure. The format must still be "demo", since the record is searched
    // for by that name.
    const auto fails_with = [&](const std::string& error) {
        const uint64_t failed = modtest::mod_counter("resident.prepare_failed");
        EXPECT_EQ(psx_resident_prepare(&spec), nullptr) << error;
        const std::string status = status_json();
        const size_t at = status.find("\"format\":\"demo\",\"state\":\"failed\",\"error\":\"" + error +
                                      "\",\"path\":\"" + tree.path("cache/Disc One").string());
        ASSERT_NE(at, std::string::npos) << status;
        // From the record on, the first file count and the first run of zero counts must be at the
        // same place. Counts left over from an earlier pack would push the zeros further along or
        // lose them.
        EXPECT_EQ(status.find("\"files\":0,\"modified\":0,\"derived\":0,\"blobs\":0,\"bytes\":0,", at),
                  status.find("\"files\":", at))
            << "nothing of the pack is left";
        EXPECT_EQ(modtest::mod_counter("resident.prepare_failed"), failed + 1) << error;
    };
    spec.require_stock = 1;
    // A passes as stock. B names the right digest, but its expected size is 2999, and that is
    // enough to stop here.
    fails_with("B.BIN: differs from the original disc");
    files[1].sha256 = nullptr;
    ASSERT_NE(psx_resident_prepare(&spec), nullptr) << "no digest: never stock, never refused";
    // The digest is compared as text, so the right one in capitals counts as a difference.
    files[2].sha256 = upper_c.c_str();
    fails_with("C.TXT: differs from the original disc");
    files[2].sha256 = sha_c.c_str();
    spec.require_stock = 0;

    // The limit applies to the file's own 3000 bytes and not to the 4096 it is stored in, as the
    // accepted limit of 3000 below confirms.
    spec.max_file_bytes = 2999;
    fails_with("A.BIN: unsupported size 3000");
    spec.max_file_bytes = 3000;
    ASSERT_NE(psx_resident_prepare(&spec), nullptr) << "a file as large as the limit";

    // A cached pack would be taken without deriving anything.
    fs::remove_all(tree.path("cache"));
    spec.derive = [](PSXResidentSink*, uint32_t file, const uint8_t*, uint32_t, uint32_t, void*) { return file == 1 ? 0 : 1; };
    fails_with("B.BIN: derive failed");
    spec.derive = [](PSXResidentSink* sink, uint32_t, const uint8_t* bytes, uint32_t, uint32_t, void*) {
        // Index 3 does not exist in a pack of three files, so emit returns 0 and the derive step
        // passes that on as its own failure.
        return psx_resident_emit(sink, 3, 0, nullptr, bytes, 1);
    };
    fails_with("A.BIN: derive failed");
    spec.derive = [](PSXResidentSink* sink, uint32_t, const uint8_t*, uint32_t, uint32_t, void*) {
        // A text the derive step leaves in the sink is reported as it is, in place of the general
        // message with the file's name.
        sink->error = "own words";
        return 0;
    };
    fails_with("own words");
}

// The key names the pack in its file name and header: a SHA-256 over the
// plan, the disc's content and the whole spec, each item closed by a zero byte.
TEST_F(ResidentPack, TheCacheKeyCoversThePlanTheDiscAndTheWholeSpec)
{
    const std::string disc_path = image("one", 'x');
    commit(disc_path);
    const std::string sha_c(64, 'c');
    // Values other than the defaults, so that a size, a digest and a limit each leave a trace in
    // the key.
    files[0].size = 3000;
    files[2].sha256 = sha_c.c_str();
    spec.require_stock = 0;
    spec.max_file_bytes = 5000000;
    spec.derive = nullptr;
    ASSERT_NE(psx_resident_prepare(&spec), nullptr) << status_json();
    const std::string fingerprint = mod_runtime_fingerprint();
    ASSERT_FALSE(fingerprint.empty());
    const std::string path_hex = modtest::hex(disc_path);  // the fixture's content digest of the image
    const std::string disc = path_hex.substr(path_hex.size() > 64 ? path_hex.size() - 64 : 0);
    std::string items;
    // After the mark, the plan, the disc, title and format come the stock flag and the size limit
    // as one item, then path, size and digest for each file. A missing digest still adds its
    // closing zero. The zeros keep "ab" and "c" from reading like "a" and "bc".
    for (const std::string& item : {std::string("PSXRES01"), fingerprint, disc, std::string("Disc One"),
                                    std::string("demo"), std::string("0/5000000"), std::string("A.BIN"),
                                    std::string("3000"), std::string(), std::string("B.BIN"), std::string("0"),
                                    std::string(), std::string("C.TXT"), std::string("0"), sha_c})
        items += item + '\0';
    uint8_t key[32];
    psx_sha256_compute(items.data(), items.size(), key);
    const fs::path pack = only_pack();
    // The name carries the first 16 bytes of the key as 32 digits. The header holds all 32, from
    // byte 24 on, so a pack can be checked against the full key.
    EXPECT_EQ(pack.filename().string(), "demo-" + hex_text(key, 16) + ".pack");
    const std::string bytes = TempTree::read(pack);
    ASSERT_GE(bytes.size(), 56u);
    EXPECT_EQ(hex_text(reinterpret_cast<const uint8_t*>(bytes.data()) + 24, 32), hex_text(key, 32));
}

// Where the cache lives: PSX_RESIDENT_CACHE when set and not empty, else the
// XDG cache home, else HOME's ".cache"; a folder that cannot be written keeps
// the pack in memory.
TEST_F(ResidentPack, TheCacheFolderFromTheEnvironment)
{
    commit(image("one", 'x'));
    spec.derive = nullptr;
    // Puts a variable back when the test ends, also when an ASSERT leaves it early. The value is
    // copied because setenv may invalidate what getenv returned. A variable that was not set is
    // removed again, as an empty one would mean something else.
    struct Restore {
        const char* name;
        bool set;
        std::string value;
        explicit Restore(const char* n) : name(n), set(std::getenv(n) != nullptr), value(set ? std::getenv(n) : "") {}
        ~Restore()
        {
            if (set) setenv(name, value.c_str(), 1);
            else unsetenv(name);
        }
    } home("HOME"), xdg("XDG_CACHE_HOME");
    // Gives the state and the folder of the pack, without the file name, whose digits depend on
    // the key.
    const auto state_and_path = [&] {
        std::smatch m;
        const std::string status = status_json();
        EXPECT_TRUE(std::regex_search(status, m,
                                      std::regex("\"title\":\"Disc One\",\"format\":\"demo\",\"state\":\"([^\"]*)\","
                                                 "\"error\":\"[^\"]*\",\"path\":\"([^\"]*)\"")))
            << status;
        return std::pair<std::string, std::string>(m[1].str(), m.size() > 2 ? fs::path(m[2].str()).parent_path().string() : "");
    };
    // Set but empty counts as not set, so the search goes on to the XDG folder.
    setenv("PSX_RESIDENT_CACHE", "", 1);
    setenv("XDG_CACHE_HOME", tree.path("xdg").c_str(), 1);
    setenv("HOME", tree.path("home").c_str(), 1);
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_EQ(state_and_path(), std::make_pair(std::string("prepared"), tree.path("xdg/Disc One/seamless").string()));
    unsetenv("XDG_CACHE_HOME");
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    // A new folder holds no pack yet, so the same description is prepared anew; the call after
    // this one finds it and reports it as verified.
    EXPECT_EQ(state_and_path(), std::make_pair(std::string("prepared"), tree.path("home/.cache/Disc One/seamless").string()));
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_EQ(state_and_path().first, "verified");

    tree.write("blocked", "a file where the folder would be");
    // A plain file stands where a folder is needed. Creating one beneath it fails for any user,
    // root included, which taking away write permission would not ensure.
    setenv("PSX_RESIDENT_CACHE", tree.path("blocked").c_str(), 1);
    const uint64_t failed = modtest::mod_counter("resident.cache_write_failed");
    const PSXResidentPack* pack = psx_resident_prepare(&spec);
    // A failed write costs the cache and not the pack: the caller still gets its files, and the
    // state and a counter tell about it.
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(psx_resident_file(pack, 2, nullptr, nullptr)[0], 'h');
    // The reason in brackets comes from the system, so its wording is left open.
    EXPECT_TRUE(std::regex_match(state_and_path().first, std::regex("prepared \\(memory only: .+\\)")))
        << state_and_path().first;
    EXPECT_EQ(modtest::mod_counter("resident.cache_write_failed"), failed + 1);
}

// The status texts as JSON strings: quotes and backslashes escaped, control
// bytes as \u00xx, other bytes as they are; records follow in creation order,
// and the text is copied only with room for its closing zero.
TEST_F(ResidentPack, StatusEscapesItsTextsAndNeedsRoomForTheZero)
{
    commit(image("one", 'x'));
    spec.derive = nullptr;
    // A backslash in the folder name, so that the path in the record needs escaping as well as the
    // title.
    setenv("PSX_RESIDENT_CACHE", tree.path("ca\\che").c_str(), 1);
    // A quote, two control bytes and a two-byte UTF-8 letter. The letter has to come out
    // unchanged, the others escaped.
    spec.title = "Q\"\x01\x1f\xC3\xA9";
    ASSERT_NE(psx_resident_prepare(&spec), nullptr) << status_json();
    // This file is not on the disc, which brings a name with a quote into the error text.
    PSXResidentFileSpec missing[1] = {{"NO\"NE.BIN", 0, nullptr}};
    PSXResidentSpec second = spec;
    second.format = "second";
    second.files = missing;
    second.file_count = 1;
    EXPECT_EQ(psx_resident_prepare(&second), nullptr);
    fs::path pack;
    // Searched here because only_pack() looks in the fixture's usual cache folder, which this test
    // does not use.
    for (const auto& e : fs::recursive_directory_iterator(tree.path("ca\\che")))
        if (e.path().extension() == ".pack") pack = e.path();
    const std::string title = "Q\\\"\\u0001\\u001f\xC3\xA9";
    const std::string folder = tree.root().string() + "/ca\\\\che/" + title;
    // A and B share 4096 bytes and C adds 2048, hence 2 blobs and 6144 bytes.
    const std::string first = "{\"title\":\"" + title + "\",\"format\":\"demo\",\"state\":\"prepared\",\"error\":\"\",\"path\":\"" +
                              folder + "/" + pack.filename().string() +
                              "\",\"files\":3,\"modified\":3,\"derived\":0,\"blobs\":2,\"bytes\":6144,\"ms\":T}";
    // Stops after "second-" because the digits that follow come from the key of this description.
    const std::string failed = "{\"title\":\"" + title + "\",\"format\":\"second\",\"state\":\"failed\",\"error\":"
                               "\"NO\\\"NE.BIN: not found on the disc\",\"path\":\"" + folder + "/second-";
    const std::string status = status_json();
    // Joined by a single comma, the two records must stand next to each other, the older one
    // first.
    EXPECT_NE(status.find(first + "," + failed), std::string::npos) << status;
    EXPECT_EQ(status.substr(0, 2), "[{");
    EXPECT_EQ(status.back(), ']');
    EXPECT_NE(status.find("\",\"files\":0,\"modified\":0,\"derived\":0,\"blobs\":0,\"bytes\":0,\"ms\":T}]"),
              std::string::npos)
        << "the newest record last";

    // The real text with its time, not the one from status_json(), since the sizes below must fit
    // to the byte.
    std::string text(1 << 16, '\0');
    ASSERT_EQ(psx_resident_status_json(text.data(), int(text.size())), 1);
    text.resize(std::strlen(text.c_str()));
    // Room for the text but not for its closing zero, so the call must refuse and not cut the text
    // short.
    std::string exact(text.size(), '#');
    EXPECT_EQ(psx_resident_status_json(exact.data(), int(exact.size())), 0);
    std::string room(text.size() + 1, '#');
    EXPECT_EQ(psx_resident_status_json(room.data(), int(room.size())), 1);
    EXPECT_EQ(room, text + '\0');
    // The signs after the closing zero show whether the call wrote further than it had to.
    std::string roomy(text.size() + 8, '#');
    EXPECT_EQ(psx_resident_status_json(roomy.data(), int(roomy.size())), 1);
    EXPECT_EQ(roomy, text + '\0' + std::string(7, '#')) << "nothing past the closing zero";
    EXPECT_EQ(psx_resident_status_json(nullptr, int(room.size())), 0);
    EXPECT_EQ(psx_resident_status_json(room.data(), -1), 0);
}

// The disc digest in the key is that of the image the files are read from:
// the one measured at commit for the player's image, else the derived image's own.
TEST_F(ResidentPack, TheKeyTakesTheDigestOfTheImageTheFilesComeFrom)
{
    const std::string one = image("one", 'x'), two = image("two", 'y');
    commit(one);
    spec.derive = nullptr;
    // Works out the file name for a given disc digest with the fixture's plain description: no
    // stock rule, no size limit, and no sizes or digests for the files.
    const auto pack_name = [&](const std::string& disc) {
        std::string items;
        for (const std::string& item : {std::string("PSXRES01"), mod_runtime_fingerprint(), disc, std::string("Disc One"),
                                        std::string("demo"), std::string("0/0")})
            items += item + '\0';
        // The last two zeros close the size and the empty digest.
        for (const char* path : {"A.BIN", "B.BIN", "C.TXT"}) items += std::string(path) + '\0' + "0" + '\0' + '\0';
        uint8_t key[32];
        psx_sha256_compute(items.data(), items.size(), key);
        return "demo-" + hex_text(key, 16) + ".pack";
    };
    // The file name of the latest "demo" pack as the status reports it.
    const auto current = [&] {
        std::smatch m;
        const std::string status = status_json();
        EXPECT_TRUE(std::regex_search(status, m, std::regex("\"format\":\"demo\",[^}]*\"path\":\"([^\"]*)\""))) << status;
        return fs::path(m[1].str()).filename().string();
    };
    RuntimeMods& r = mod_runtime_state();
    // A digest that no image here has, so a key built from it shows that the stored value is used
    // and the image is not measured again.
    r.disc_sha256 = "feed";
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_EQ(current(), pack_name("feed")) << "the digest measured at commit";
    // The stored digest stays "feed" on purpose. With a derived image in place it must be passed
    // over, since the files no longer come from the player's image.
    r.derived_disc_path = two;
    const PSXResidentPack* pack = psx_resident_prepare(&spec);
    ASSERT_NE(pack, nullptr) << status_json();
    EXPECT_EQ(psx_resident_file(pack, 0, nullptr, nullptr)[0], 'y') << "read from the derived image";
    const std::string h = modtest::hex(two);
    EXPECT_EQ(current(), pack_name(h.substr(h.size() - 64))) << "the derived image's own digest";
    // Both fields belong to the process-wide runtime state, so they are cleared before the next
    // test.
    r.derived_disc_path.clear();
    r.disc_sha256.clear();
}

// A cached pack is taken only while every file it lists is still on the disc:
// one made for a file the disc lacks, under the right key, is refused.
TEST_F(ResidentPack, ACachedPackOfAFileTheDiscLacksIsNotTaken)
{
    const std::string disc_path = image("one", 'x');
    commit(disc_path);
    PSXResidentFileSpec gone[1] = {{"GONE.BIN", 0, nullptr}};
    spec.files = gone;
    spec.file_count = 1;
    spec.derive = nullptr;
    const std::string h = modtest::hex(disc_path);
    // The same items as the preparation uses for this description, so that the pack made here lies
    // under the name it will look for.
    std::string items;
    for (const std::string& item : {std::string("PSXRES01"), mod_runtime_fingerprint(), h.substr(h.size() - 64),
                                    std::string("Disc One"), std::string("demo"), std::string("0/0"),
                                    std::string("GONE.BIN"), std::string("0"), std::string()})
        items += item + '\0';
    ResidentKey key;
    psx_sha256_compute(items.data(), items.size(), key.data());
    PSXResidentPack made;
    made.separate = true;
    PSXResidentSink sink;
    sink.pack = &made;
    Bytes bytes = sectors('g', 100, 2048);
    // A made-up file at sector 5. The pack is complete in itself and just does not match the disc.
    made.files.push_back({5, 100, 2048, 0, add_blob(sink, bytes.data(), 2048, nullptr, &bytes)});
    index_lba(made);
    const fs::path path = tree.path("cache/Disc One") / resident_pack_file_name("demo", key);
    fs::create_directories(path.parent_path());
    write_bytes(path, image_bytes(resident_pack_image(made, key)));
    // Shows that the file reads well with this key and count, so that the rejection below can only
    // come from the comparison with the disc.
    ASSERT_NE(read_resident_pack(path, key, 1), nullptr);

    const uint64_t rejected = modtest::mod_counter("resident.cache_rejected");
    // The cached pack is rejected first and a rebuild is tried, which fails because the disc has
    // no such file. Both the counter and the error are checked for that reason.
    EXPECT_EQ(psx_resident_prepare(&spec), nullptr);
    EXPECT_NE(status_json().find("\"format\":\"demo\",\"state\":\"failed\",\"error\":\"GONE.BIN: not found on the disc\""),
              std::string::npos)
        << status_json();
    EXPECT_EQ(modtest::mod_counter("resident.cache_rejected"), rejected + 1);
}
