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
