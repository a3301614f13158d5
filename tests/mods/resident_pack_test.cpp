// Resident packs on real ISO images: the pack file an independent reader
// agrees with, the cache that verifies on the second preparation, pruning,
// the reports, and a resident read the guest cannot tell from the drive's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>

#include "mods/mod_disc.h"
#include "mods/mod_netplay.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_resident.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_service_functions.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/hw/clock.h"
#include "runtime/machine/machine.h"
#include "tests/devices_cdrom/cd_drive.h"
#include "tests/mods/mod_fixtures.h"

using namespace LumivaneV4;
using modtest::shell;
namespace fs = std::filesystem;

namespace {

int g_derives = 0;

// One derived blob per file: its first 5 bytes.
int derive_head(PSXResidentSink* sink, uint32_t file, const uint8_t* bytes, uint32_t, uint32_t, void*)
{
    ++g_derives;
    const uint8_t key[16] = {1, 2, 3};
    return psx_resident_emit(sink, file, 7, key, bytes, 5);
}

int derive_wrong_file(PSXResidentSink* sink, uint32_t file, const uint8_t* bytes, uint32_t, uint32_t, void*)
{
    return psx_resident_emit(sink, file + 1, 0, nullptr, bytes, 1);
}

std::string status_json()
{
    std::string text(65536, '\0');
    EXPECT_EQ(psx_resident_status_json(text.data(), int(text.size())), 1);
    text.resize(std::strlen(text.c_str()));
    return std::regex_replace(text, std::regex("\"ms\":[0-9.]+"), "\"ms\":T");
}

struct ResidentPack : ::testing::Test {
    TempTree tree;
    PSXResidentFileSpec files[3] = {{"A.BIN", 0, nullptr}, {"B.BIN", 0, nullptr}, {"C.TXT", 0, nullptr}};
    PSXResidentSpec spec{};

    void SetUp() override
    {
        mod_clear_plugins_for_tests();
        ModHostDiscServices host;
        host.content_sha256 = [](const std::string& path, std::string& d, std::string*) {
            const std::string h = modtest::hex(path);  // stands for the image's content digest
            d = h.substr(h.size() > 64 ? h.size() - 64 : 0);
            return true;
        };
        mod_runtime_set_host_disc_services(host);
        ASSERT_TRUE(mod_register_activation_plugin("test.res", [] {}));
        setenv("PSX_RESIDENT_CACHE", tree.path("cache").c_str(), 1);
        spec.struct_size = sizeof spec;
        spec.title = "Disc One";
        spec.format = "demo";
        spec.files = files;
        spec.file_count = 3;
        spec.derive = derive_head;
        g_derives = 0;
    }
    void TearDown() override
    {
        unsetenv("PSX_RESIDENT_CACHE");
        mod_runtime_initialize({}, "", 0, {}, nullptr);
        mod_clear_plugins_for_tests();
    }
    // An ISO of A and B (identical, 3000 bytes) and C, committed with a plan.
    std::string image(const std::string& name, char fill)
    {
        tree.write(name + "/A.BIN", std::string(3000, fill));
        tree.write(name + "/B.BIN", std::string(3000, fill));
        tree.write(name + "/C.TXT", "hello");
        const std::string path = tree.path(name + ".iso").string();
        EXPECT_EQ(shell("genisoimage -quiet -o '" + path + "' '" + tree.path(name).string() + "'"), 0);
        return path;
    }
    void commit(const std::string& disc, bool with_mod = true)
    {
        if (with_mod) tree.write("mods/installed/p/1.0.0/manifest.toml",
                   "format_version = 11\nid = \"p\"\nversion = \"1.0.0\"\nname = \"P\"\n[[target]]\ngame_id = "
                   "\"*\"\n[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n[[plugin]]\nfeature = "
                   "\"f\"\nid = \"test.res\"\n");
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(tree.path("mods"), "G", 0x80010000, {}, &error)) << error;
        ASSERT_TRUE(mod_runtime_commit(disc, &error, true)) << error;
        mod_runtime_enable_disc_patches();
    }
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
    EXPECT_EQ(psx_resident_find_lba(pack, pack->files[0].lba + 1, 2048, &file), psx_resident_file(pack, 0, nullptr, nullptr) + 2048);
    EXPECT_EQ(file, 0u);
    EXPECT_EQ(psx_resident_find_lba(pack, pack->files[0].lba + 1, 2049, &file), nullptr);
    EXPECT_EQ(psx_resident_find_lba(pack, pack->files[0].lba - 1, 1, &file), nullptr);

    const fs::path path = only_pack();
    ASSERT_FALSE(path.empty());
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
    EXPECT_EQ(shell("python3 '" + tree.path("reader.py").string() + "' '" + path.string() + "' > '" +
                    tree.path("reader.out").string() + "'"),
              0);
    std::ifstream out(tree.path("reader.out"));
    uint64_t f = 0, d = 0, b = 0, size = 0;
    out >> f >> d >> b >> size;
    EXPECT_EQ(f, 3u);
    EXPECT_EQ(d, 3u);
    EXPECT_EQ(b, 4u);
    EXPECT_EQ(size, 4096u + 5 + 11 + 2048 + 5) << "blobs at 0, 4096, 4112 and 6160";

    const PSXResidentPack* loaded = psx_resident_prepare(&spec);
    ASSERT_NE(loaded, nullptr);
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
    EXPECT_EQ(status_json(),
              "[{\"title\":\"Disc One\",\"format\":\"demo\",\"state\":\"verified\",\"error\":\"\",\"path\":\"" +
                  path.string() + "\",\"files\":3,\"modified\":3,\"derived\":3,\"blobs\":4,\"bytes\":" +
                  std::to_string(size) + ",\"ms\":T}]");

    // One byte more (or less) and the file is rejected, counted, rebuilt and written again.
    for (int extra : {1, -1}) {
        const uint64_t rejected = modtest::mod_counter("resident.cache_rejected");
        fs::resize_file(path, fs::file_size(path) + extra);
        ASSERT_NE(psx_resident_prepare(&spec), nullptr);
        EXPECT_NE(status_json().find("\"state\":\"prepared\",\"error\":\"\""), std::string::npos) << status_json();
        EXPECT_EQ(modtest::mod_counter("resident.cache_rejected"), rejected + 1);
    }
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_NE(status_json().find("\"state\":\"verified\""), std::string::npos) << "the rebuilt pack was written";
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

    spec.derive = derive_wrong_file;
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
    commit(one, false);
    mod_runtime_clear_for_netplay(nullptr);
    mod_runtime_enable_disc_patches();
    ASSERT_EQ(mod_runtime_fingerprint(), "");
    ASSERT_NE(psx_resident_prepare(&spec), nullptr) << status_json();
    EXPECT_NE(status_json().find("\"state\":\"prepared (uncached: no mod plan)\",\"error\":\"\",\"path\":\"\""),
              std::string::npos);

    commit(one);
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_NE(status_json().find("\"state\":\"verified\""), std::string::npos);

    // The same files with other bytes, under the same plan, are never served from the first cache.
    commit(image("two", 'y'));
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
    ASSERT_TRUE(std::regex_search(status, m, std::regex("\"format\":\"demo\",[^}]*\"path\":\"([^\"]*)\"")));
    const fs::path current = m[1].str();
    fs::path first_disc;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path() != current) first_disc = e.path();
    ASSERT_FALSE(first_disc.empty());
    const std::string hex32(32, 'a');
    const auto now = fs::file_time_type::clock::now();
    const std::pair<std::string, int> older[] = {{first_disc.filename().string(), 1},
                                                 {"demo-" + std::string(32, 'b') + ".pack", 2},
                                                 {"demo-b-" + hex32 + ".pack", 3},
                                                 {"demo-old.pack", 4},
                                                 {"demo-" + hex32 + ".pack.99.tmp", 5},
                                                 {"other-" + hex32 + ".pack", 6},
                                                 {"demox.pack", 7}};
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
    spec.keep = 1;
    place_older();
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_EQ(left_in_folder(), kept) << "after the current pack was verified";
    // The same when the current pack is built and written anew.
    place_older();
    fs::remove(current);
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_NE(status_json().find("\"state\":\"prepared\""), std::string::npos) << status_json();
    EXPECT_EQ(left_in_folder(), kept) << "after the current pack was written";
    // A verified pack is touched, so that it counts as recent when another disc's packs are pruned.
    fs::last_write_time(current, now - std::chrono::hours(10));
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    EXPECT_NE(status_json().find("\"state\":\"verified\""), std::string::npos) << status_json();
    EXPECT_GT(fs::last_write_time(current), now - std::chrono::hours(1));

    setenv("XDG_CACHE_HOME", "", 1);
    unsetenv("PSX_RESIDENT_CACHE");
    ASSERT_NE(psx_resident_prepare(&spec), nullptr);
    unsetenv("XDG_CACHE_HOME");
    EXPECT_NE(status_json().find("\"state\":\"prepared (memory only: no cache directory)\""), std::string::npos);

    PSXResidentSpec bad = spec;
    bad.format = "has space";
    EXPECT_EQ(psx_resident_prepare(&bad), nullptr);
    bad = spec;
    bad.struct_size = 71;
    EXPECT_EQ(psx_resident_prepare(&bad), nullptr);
}

TEST(ResidentEvents, RingKeepsTheNewestAndReportsThemOldestFirst)
{
    // Earlier tests of this process move the clocks and may record events: both are taken as they stand.
    psx_cycle_count = 1234;
    s_frame_count = 7;
    char text[512];
    ASSERT_EQ(psx_resident_events_json(text, sizeof text, 0, 0, 0), 1);
    unsigned long long before = 0;
    ASSERT_EQ(std::sscanf(text, "{\"total\":%llu,", &before), 1) << text;
    for (int i = 0; i < 8200; ++i) psx_resident_record(i % 2 ? "read" : nullptr, i, uint32_t(i), 2048, i & 1);
    ASSERT_EQ(psx_resident_events_json(text, sizeof text, 0, ~0ull, 2), 1);
    const std::string seq = std::to_string(before + 8198), next = std::to_string(before + 8199);
    EXPECT_EQ(std::string(text),
              "{\"total\":" + std::to_string(before + 8200) + ",\"capacity\":8192,\"entries\":["
              "{\"seq\":" + seq + ",\"frame\":7,\"cycle\":1234,\"op\":\"?\",\"file\":8198,\"lba\":8198,\"bytes\":2048,\"served\":0},"
              "{\"seq\":" + next + ",\"frame\":7,\"cycle\":1234,\"op\":\"read\",\"file\":8199,\"lba\":8199,\"bytes\":2048,\"served\":1}]}");
    EXPECT_EQ(psx_resident_events_json(text, int(std::strlen(text)), 0, ~0ull, 2), 0) << "no room for the zero";
    EXPECT_EQ(psx_resident_events_json(text, sizeof text, 8, ~0ull, 2), 1);
    EXPECT_NE(std::string(text).find("\"entries\":[]"), std::string::npos) << "no event of a later frame";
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
    const uint32_t lba = psx_resident_file_lba(pack, 0);
    uint32_t stored = 0;
    psx_resident_file(pack, 0, nullptr, &stored);
    const uint32_t sectors = stored / 2048;

    std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_TRUE(machine_memory_init(bios.data(), bios.size()));
    cd_test::Drive drive;
    ASSERT_TRUE(drive.power_on(demo));
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < sectors; ++i) {
        const cd_test::Bytes s = drive.read_sector(int32_t(lba + i));
        expected.insert(expected.end(), s.begin(), s.end());
    }
    drive.command(0x0E, {0x80});
    drive.answer();
    drive.setloc(int32_t(lba));
    drive.command(0x06);
    drive.answer();
    uint32_t file = 9;
    const uint8_t* bytes = psx_resident_find_lba(pack, lba, stored, &file);
    ASSERT_NE(bytes, nullptr);
    // Refused before the drive is asked: it goes on reading as it was.
    EXPECT_EQ(psx_mod_resident_cd_read(0x00100002, bytes, int32_t(lba), int32_t(sectors)), 0) << "unaligned";
    EXPECT_EQ(psx_mod_resident_cd_read(0x00100000, bytes, int32_t(lba), 0), 0);
    EXPECT_EQ(psx_mod_resident_cd_read(0x00100000, bytes, int32_t(lba), 0x200000), 0);
    EXPECT_EQ(psx_mod_resident_cd_read(0x00100000, nullptr, int32_t(lba), int32_t(sectors)), 0);
    EXPECT_EQ(psx_mod_resident_cd_read(0x001FF000, bytes, int32_t(lba), int32_t(sectors)), 0) << "past the end of RAM";
    EXPECT_EQ(drive.snapshot().reading, 1);
    ASSERT_EQ(psx_mod_resident_cd_read(0x00100000, bytes, int32_t(lba), int32_t(sectors)), 1);
    std::vector<uint8_t> guest(stored);
    for (uint32_t i = 0; i < stored; ++i) guest[i] = psx_mod_read_byte(0x80100000 + i);
    EXPECT_EQ(guest, expected);
}
