#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "disc_fixtures.h"
#include "runtime/disc/disc_image_reader.h"

using PS1::ISOFileEntry;
using PS1::ISOReader;
using namespace disc_test;

TEST(Iso9660, FindsFilesByBareNameInAnyCase)
{
    for (const char* image : {"game.iso", "multi.cue", "multi_cdlz.chd"}) {
        ISOReader r;
        ASSERT_TRUE(r.Open(fixture(image).string())) << image;
        ISOFileEntry e;
        for (const char* name : {"SYSTEM.CNF", "system.cnf", "/SYSTEM.CNF", "\\System.Cnf"}) {
            ASSERT_TRUE(r.FindFile(name, e)) << image << ' ' << name;
            EXPECT_EQ(e.name, "SYSTEM.CNF");
            EXPECT_FALSE(e.is_directory);
        }
        for (const char* name : {"SYSTEM.CNF;1", "cdrom:\\SYSTEM.CNF", "DATA/X/LEVEL1.DAT", "NOPE.BIN"})
            EXPECT_FALSE(r.FindFile(name, e)) << image << ' ' << name;
        ASSERT_TRUE(r.FindFile("data/Level1.dat", e)) << image;
        EXPECT_EQ(e.size, 5000u);
        EXPECT_EQ(r.GetFileSize("DATA\\LEVEL1.DAT"), 5000u);
        EXPECT_EQ(r.GetFileSize("DATA"), 2048u);
        EXPECT_EQ(r.GetFileSize("NOPE.BIN"), 0u);
        // Over 64 KiB: the size's third byte counts.
        EXPECT_EQ(r.GetFileSize("MOVIE.STR"), std::filesystem::file_size(fixture("tree") / "MOVIE.STR")) << image;

        // The boot executable reads back byte for byte.
        const std::vector<uint8_t> exe = read_bytes(std::filesystem::path(GUEST_DIR) / "disc_boot.exe");
        std::vector<uint8_t> got(exe.size() + 100, 0xCC);
        ASSERT_EQ(r.ReadFile("SLUS_093.47", got.data(), got.size()), exe.size()) << image;
        EXPECT_TRUE(std::equal(exe.begin(), exe.end(), got.begin())) << image;
        EXPECT_EQ(got[exe.size()], 0xCC);
    }
}

TEST(Iso9660, RootDirectoryAcrossSectorsAndShortReads)
{
    ISOReader r;
    ASSERT_TRUE(r.Open(fixture("mode2.bin").string()));
    // 48 notes, SYSTEM.CNF, the executable, MOVIE.STR and DATA: more than one sector of records,
    // with the first sector's tail left zero.
    EXPECT_GT(r.GetRootDirectory().second, 2048u);
    const std::vector<ISOFileEntry> root = r.ListFiles("");
    EXPECT_EQ(root.size(), 52u);
    EXPECT_EQ(root.back().name, "SYSTEM.CNF");
    EXPECT_EQ(r.ListFiles("data").size(), 1u);
    EXPECT_TRUE(r.ListFiles("DATA/SUB").empty());
    EXPECT_TRUE(r.ListFiles("MISSING").empty());

    std::vector<uint8_t> buf(4096, 0);
    const uint32_t size = r.GetFileSize("NOTE07.TXT");
    EXPECT_EQ(r.ReadFile("NOTE07.TXT", buf.data(), 4096), size);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + size), "note 7\n");
    EXPECT_EQ(r.ReadFile("DATA/LEVEL1.DAT", buf.data(), 3), 3u);
    EXPECT_EQ(r.ReadFile("NOTE07.TXT", nullptr, 10), 0u);
    EXPECT_TRUE(r.ListFilesByLBA(0, 2048).empty());
    EXPECT_TRUE(r.ListFilesByLBA(r.GetSectorCount() - 1, 0xFFFFFFFF).empty());

    r.Close();
    ISOFileEntry e;
    EXPECT_TRUE(r.ListFiles("").empty());
    EXPECT_FALSE(r.FindFile("SYSTEM.CNF", e));
}

TEST(Iso9660, DirectoryOfSizeZeroIsListedAsOneSector)
{
    Scratch s("iso_size0");
    std::vector<uint8_t> iso = read_bytes(fixture("game.iso"));
    const uint8_t* pvd = &iso[16 * 2048];
    const uint32_t root = pvd[158] | pvd[159] << 8 | pvd[160] << 16;
    bool patched = false;
    for (uint32_t off = root * 2048; off < root * 2048 + 4096 && iso[off] && !patched;) {
        if (iso[off + 32] == 4 && std::memcmp(&iso[off + 33], "DATA", 4) == 0) {
            std::memset(&iso[off + 10], 0, 8);  // both halves of the data length
            patched = true;
        }
        off += iso[off];
    }
    ASSERT_TRUE(patched);
    {
        std::ofstream f(s / "z.iso", std::ios::binary);
        f.write(reinterpret_cast<const char*>(iso.data()), static_cast<std::streamsize>(iso.size()));
    }
    ISOReader r;
    ASSERT_TRUE(r.Open((s / "z.iso").string()));
    EXPECT_EQ(r.GetFileSize("DATA"), 0u);
    ASSERT_EQ(r.ListFiles("DATA").size(), 1u);
    EXPECT_EQ(r.ListFiles("DATA")[0].name, "LEVEL1.DAT");
}

TEST(Iso9660, DirectoryRecords)
{
    uint8_t rec[64] = {};
    ISOFileEntry e;
    rec[0] = 32;
    rec[32] = 1;
    rec[33] = 'A';
    EXPECT_FALSE(ISOReader::ParseDirectoryRecord(rec, e));  // too short to hold a name
    rec[0] = 34;
    rec[32] = 1;
    rec[33] = 0x01;
    ASSERT_TRUE(ISOReader::ParseDirectoryRecord(rec, e));
    EXPECT_EQ(e.name, "..");
    rec[32] = 0;
    EXPECT_FALSE(ISOReader::ParseDirectoryRecord(rec, e));
    rec[0] = 48;
    const uint8_t extent[4] = {0x10, 0x32, 0x54, 0x06}, length[4] = {0x20, 0x43, 0x65, 0x07};
    std::memcpy(rec + 2, extent, 4);
    std::memcpy(rec + 10, length, 4);
    rec[25] = 0x02;
    rec[32] = 200;  // runs past the record: clipped to it
    std::memcpy(rec + 33, "ABC;1", 5);
    ASSERT_TRUE(ISOReader::ParseDirectoryRecord(rec, e));
    EXPECT_EQ(e.name, "ABC");
    EXPECT_EQ(e.lba, 0x06543210u);
    EXPECT_EQ(e.size, 0x07654320u);
    EXPECT_TRUE(e.is_directory);
}

TEST(Iso9660, OneCharacterAndClippedIdentifiers)
{
    uint8_t rec[80] = {};
    ISOFileEntry e;
    rec[0] = 34;
    rec[32] = 1;
    rec[33] = 'A';
    ASSERT_TRUE(ISOReader::ParseDirectoryRecord(rec, e));
    EXPECT_EQ(e.name, "A");  // only the bytes 0 and 1 name the self and parent entries
    rec[0] = 35;
    rec[32] = 2;
    rec[33] = 0x01;
    rec[34] = 'X';
    ASSERT_TRUE(ISOReader::ParseDirectoryRecord(rec, e));
    EXPECT_EQ(e.name, std::string("\x01X"));
    rec[0] = 40;
    rec[32] = 9;  // two bytes longer than the record leaves room for
    std::memcpy(rec + 33, "ABCDEFGHI", 9);
    ASSERT_TRUE(ISOReader::ParseDirectoryRecord(rec, e));
    EXPECT_EQ(e.name, "ABCDEFG");
}

namespace {

constexpr uint32_t kSector = 2048;

// A directory record of `length` bytes naming `name`.
void put_record(std::vector<uint8_t>& img, size_t at, uint8_t length, const std::string& name, uint32_t lba = 400)
{
    img[at] = length;
    std::memcpy(&img[at + 2], &lba, 4);
    img[at + 32] = uint8_t(name.size());
    std::memcpy(&img[at + 33], name.data(), name.size());
}

}  // namespace

// The walk's bounds over a copy of the genisoimage-made image, with directory sectors added past its end.
TEST(Iso9660, DirectoryWalkBounds)
{
    Scratch s("iso_bounds");
    const std::vector<uint8_t> base = read_bytes(fixture("game.iso"));
    const uint8_t* pvd = &base[16 * kSector];
    const uint32_t root = pvd[158] | pvd[159] << 8 | pvd[160] << 16;
    const uint32_t total = 8300;  // room for a 16 MiB extent
    auto sector = [](std::vector<uint8_t>& img, uint32_t lba) { return &img[size_t(lba) * kSector]; };

    std::vector<uint8_t> img = base;
    img.resize(size_t(total) * kSector, 0);
    // MOVIE.STR (the root's fourth record, at 106) moved to two sectors before the end.
    ASSERT_EQ(std::memcmp(&img[size_t(root) * kSector + 106 + 33], "MOVIE.STR", 9), 0);
    const uint32_t near_end = total - 2;
    std::memcpy(&img[size_t(root) * kSector + 106 + 2], &near_end, 4);
    std::memcpy(sector(img, 0), sector(img, root), kSector);          // a directory at sector 0
    std::memcpy(sector(img, total - 1), sector(img, root), kSector);  // ... and in the last sector
    for (int i = 0; i < 32; ++i)  // 300: records that end exactly at the sector's end
        put_record(img, 300 * kSector + size_t(i) * 64, 64, "F" + std::to_string(10 + i));
    for (int i = 0; i < 31; ++i)  // 301: the last record would run past the extent
        put_record(img, 301 * kSector + size_t(i) * 64, 64, "G" + std::to_string(10 + i));
    put_record(img, 301 * kSector + 1984, 100, "LAST");
    std::memcpy(sector(img, 302), sector(img, root), kSector);  // 302, zeros at 303, then 304 again
    std::memcpy(sector(img, 304), sector(img, root), kSector);
    {
        std::ofstream f(s / "b.iso", std::ios::binary);
        f.write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    }
    ISOReader r;
    ASSERT_TRUE(r.Open((s / "b.iso").string()));
    ASSERT_EQ(r.GetSectorCount(), total);
    const size_t first = r.ListFilesByLBA(root, kSector).size();
    ASSERT_GT(first, 40u);
    EXPECT_TRUE(r.ListFilesByLBA(0, kSector).empty());
    EXPECT_EQ(r.ListFilesByLBA(total - 1, kSector).size(), first);
    EXPECT_TRUE(r.ListFilesByLBA(total - 1, kSector + 1).empty());  // a second sector is past the end
    EXPECT_EQ(r.ListFilesByLBA(root, kSector + 1).size(), first + 1);
    EXPECT_EQ(r.ListFilesByLBA(root, 1).size(), 0u);
    // Records from offset 106 on lie past a 106-byte extent.
    const std::vector<ISOFileEntry> cut = r.ListFilesByLBA(root, 106);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].name, "DATA");
    EXPECT_EQ(r.ListFilesByLBA(300, kSector).size(), 32u);
    EXPECT_EQ(r.ListFilesByLBA(300, kSector).back().name, "F41");
    EXPECT_EQ(r.ListFilesByLBA(301, kSector).size(), 31u);
    ASSERT_EQ(r.ListFilesByLBA(300, 1).size(), 1u) << "a record that starts inside the extent is taken";
    EXPECT_EQ(r.ListFilesByLBA(300, 1)[0].name, "F10");
    EXPECT_EQ(r.ListFilesByLBA(302, 3 * kSector).size(), first) << "a zero at a sector's start ends the walk";
    EXPECT_FALSE(r.ListFilesByLBA(root, 16u << 20).empty());
    EXPECT_TRUE(r.ListFilesByLBA(root, (16u << 20) + 1).empty());
    // A file read stops where the image ends, and never copies past the size it asks for.
    std::vector<uint8_t> buf(200000, 0xCC);
    EXPECT_GT(r.GetFileSize("MOVIE.STR"), 2 * kSector);
    EXPECT_EQ(r.ReadFile("MOVIE.STR", buf.data(), buf.size()), 2 * kSector);
    std::fill(buf.begin(), buf.end(), 0xCC);
    EXPECT_EQ(r.ReadFile("DATA/LEVEL1.DAT", buf.data(), 8192), 5000u);
    EXPECT_EQ(buf[4999], std::vector<uint8_t>(read_bytes(fixture("tree") / "DATA" / "LEVEL1.DAT"))[4999]);
    EXPECT_EQ(buf[5000], 0xCC);
    r.Close();

    // DATA's root record: without its directory flag it is no directory; with a length of two
    // records it lists neither of them.
    size_t data_at = 0;
    for (size_t off = size_t(root) * kSector; base[off]; off += base[off])
        if (base[off + 32] == 4 && std::memcmp(&base[off + 33], "DATA", 4) == 0) data_at = off;
    ASSERT_NE(data_at, 0u);
    const struct {
        const char* name;
        size_t at;
        uint8_t value;
    } patches[] = {{"flag", data_at + 25, 0x00}, {"length", data_at + 10, 68}};
    for (const auto& p : patches) {
        std::vector<uint8_t> patched = base;
        patched[p.at] = p.value;
        if (p.at == data_at + 10) patched[p.at + 1] = 0;
        {
            std::ofstream f(s / "p.iso", std::ios::binary);
            f.write(reinterpret_cast<const char*>(patched.data()), std::streamsize(patched.size()));
        }
        ISOReader pr;
        ASSERT_TRUE(pr.Open((s / "p.iso").string())) << p.name;
        EXPECT_TRUE(pr.ListFiles("DATA").empty()) << p.name;
        ISOFileEntry e;
        EXPECT_FALSE(pr.FindFile("DATA/LEVEL1.DAT", e)) << p.name;
    }
}
