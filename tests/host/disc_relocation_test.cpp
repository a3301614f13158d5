// The disc relocation table of a resumed run: every row checked before its
// image is hashed, and any fault refuses the whole table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/disc_relocation_start.h"
#include "launcher/disc_relocation.h"
#include "tests/config/temp_tree.h"

namespace {

const std::string kA(64, 'a'), kB(64, 'b'), kD1(64, '1'), kD2(64, '2');

struct Fixture {
    TempTree tree;
    std::vector<std::string> roster{"discs/one.cue", "discs/two.cue"};
    std::string local1 = tree.path("here/one.cue").string(), local2 = tree.path("here/two.cue").string();
    int hashed = 0;

    std::string row(int n, const std::string& digest, const std::string& recorded, const std::string& local)
    {
        return std::to_string(n) + "\t" + digest + "\t" + recorded + "\t" + local + "\n";
    }
    std::string good_rows() { return row(1, kD1, "discs/one.cue", local1) + row(2, kD2, "discs/./two.cue", local2); }
    std::string header(const std::string& count = "2") { return "PSX-ROSTER-RELOCATION-1\n" + kA + "\n" + kB + "\n" + count + "\n"; }

    bool load(const std::string& text, std::vector<std::string>& out, const std::string& first = "")
    {
        const auto table = tree.write("table.txt", text);
        return psx_tas_disc_relocation::load(table, kA, kB, roster, first.empty() ? local1 : first,
                                             [&](const std::filesystem::path& p) {
                                                 ++hashed;
                                                 return p.string() == local1 ? kD1 : p.string() == local2 ? kD2 : "";
                                             },
                                             out);
    }
};

}  // namespace

TEST(DiscRelocation, AcceptedTableRelocatesTheRoster)
{
    Fixture f;
    std::vector<std::string> out{"untouched"};
    ASSERT_TRUE(f.load(f.header() + f.good_rows(), out));
    EXPECT_EQ(out, (std::vector<std::string>{f.local1, f.local2}));
}

TEST(DiscRelocation, RefusedTables)
{
    Fixture g;
    const std::string l1 = g.local1, l2 = g.local2;
    struct Case {
        const char* name;
        std::string text;
        std::string first;
        bool hashes;  // whether an image may be hashed before the refusal
    } cases[] = {
        {"carriage returns", "PSX-ROSTER-RELOCATION-1\r\n" + kA + "\r\n" + kB + "\r\n2\r\n", "", false},
        {"three discs for two", g.header("3") + g.good_rows(), "", false},
        {"fifth field", g.header() + "1\t" + kD1 + "\tdiscs/one.cue\t" + l1 + "\textra\n", "", false},
        {"upper-case digest", g.header() + g.row(1, std::string(64, 'A'), "discs/one.cue", l1), "", false},
        {"relative local path", g.header() + g.row(1, kD1, "discs/one.cue", "here/one.cue"), "", false},
        {"repeated local path", g.header() + g.row(1, kD1, "discs/one.cue", l1) + g.row(2, kD2, "discs/two.cue", l1), "", true},
        {"trailing empty line", g.header() + g.good_rows() + "\n", "", true},
        {"first path not the command line's", g.header() + g.good_rows(), l2, true},
        {"wrong recorded path", g.header() + g.row(1, kD1, "discs/other.cue", l1), "", false},
        {"digest of another image", g.header() + g.row(1, kD2, "discs/one.cue", l1), "", true},
        {"wrong binding", "PSX-ROSTER-RELOCATION-1\n" + kB + "\n" + kB + "\n2\n" + g.good_rows(), "", false},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.local1 = l1, f.local2 = l2;
        std::vector<std::string> out{"untouched"};
        EXPECT_FALSE(f.load(c.text, out, c.first)) << c.name;
        EXPECT_EQ(out, std::vector<std::string>{"untouched"}) << c.name;
        if (!c.hashes) {
            EXPECT_EQ(f.hashed, 0) << c.name;
        }
    }

    Fixture big;
    std::vector<std::string> out;
    big.roster.assign(9, "discs/one.cue");
    EXPECT_FALSE(big.load(big.header("9"), out)) << "nine discs cannot be relocated";
    Fixture huge;
    EXPECT_FALSE(huge.load(huge.header() + huge.good_rows() + std::string(67200, 'x'), out)) << "over the size cap";
}

TEST(DiscRelocation, Hex64)
{
    EXPECT_TRUE(psx_tas_disc_relocation::hex64(kD1));
    EXPECT_FALSE(psx_tas_disc_relocation::hex64(std::string(63, 'a')));
    EXPECT_FALSE(psx_tas_disc_relocation::hex64(std::string(64, 'F')));
    EXPECT_FALSE(psx_tas_disc_relocation::hex64(std::string(63, 'a') + "g"));
}

TEST(DiscRelocation, AssetDigestOfARealImage)
{
    const std::string digest = host::asset_digest_hex(std::string(DEMO_DIR) + "/demo.cue");
    EXPECT_TRUE(psx_tas_disc_relocation::hex64(digest)) << digest;
    EXPECT_EQ(host::asset_digest_hex(std::string(DEMO_DIR) + "/demo.iso"), "") << "not a cue set's digest";
    EXPECT_EQ(host::asset_digest_hex(std::string(DEMO_DIR) + "/no-such.iso"), "");
}
