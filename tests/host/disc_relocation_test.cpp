// The disc relocation table of a resumed run: every row checked before its
// image is hashed, and any fault refuses the whole table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/disc_relocation_start.h"
#include "host/host_globals.h"
#include "launcher/disc_relocation.h"
#include "launcher/disc_roster.h"
#include "tests/config/temp_tree.h"
#include "tests/launcher/launch_fixtures.h"

namespace {

// All four are 64 lower-case hex digits, so they pass the digest format check. `kA` and `kB` are
// the two digests a table is bound to, and `kD1` and `kD2` stand for the digests of the first and
// second image.
const std::string kA(64, 'a'), kB(64, 'b'), kD1(64, '1'), kD2(64, '2');

struct Fixture {
    TempTree tree;
    std::vector<std::string> roster{"discs/one.cue", "discs/two.cue"};
    std::string local1 = tree.path("here/one.cue").string(), local2 = tree.path("here/two.cue").string();
    // Counts calls of the hash callback, which lets a test tell whether a refusal came before or
    // after an image was hashed.
    int hashed = 0;

    std::string row(int n, const std::string& digest, const std::string& recorded, const std::string& local)
    {
        return std::to_string(n) + "\t" + digest + "\t" + recorded + "\t" + local + "\n";
    }
    // The second row spells its recorded path with an extra `./` although the roster has
    // `discs/two.cue`. The accepted table thus also shows that such a spelling still matches.
    std::string good_rows() { return row(1, kD1, "discs/one.cue", local1) + row(2, kD2, "discs/./two.cue", local2); }
    std::string header(const std::string& count = "2") { return "PSX-ROSTER-RELOCATION-1\n" + kA + "\n" + kB + "\n" + count + "\n"; }

    // An empty `first` means the command line names `local1`, the path in the first good row. Pass
    // another path to make the two disagree.
    bool load(const std::string& text, std::vector<std::string>& out, const std::string& first = "")
    {
        const auto table = tree.write("table.txt", text);
        return psx_tas_disc_relocation::load(table, kA, kB, roster, first.empty() ? local1 : first,
                                             [&](const std::filesystem::path& p) {
                                                 ++hashed;
                                                 // An unknown path gets an empty digest, the same
                                                 // answer `host::asset_digest_hex` gives for an image
                                                 // it cannot digest.
                                                 return p.string() == local1 ? kD1 : p.string() == local2 ? kD2 : "";
                                             },
                                             out);
    }
};

}  // namespace

TEST(DiscRelocation, AcceptedTableRelocatesTheRoster)
{
    Fixture f;
    // The starting entry shows that an accepted table replaces the output instead of appending to
    // it.
    std::vector<std::string> out{"untouched"};
    ASSERT_TRUE(f.load(f.header() + f.good_rows(), out));
    EXPECT_EQ(out, (std::vector<std::string>{f.local1, f.local2}));
}

TEST(DiscRelocation, RefusedTables)
{
    Fixture g;
    // The case texts are built with this fixture's paths, while each pass of the loop below makes
    // a fixture with a tree of its own.
    const std::string l1 = g.local1, l2 = g.local2;
    struct Case {
        const char* name;
        std::string text;
        std::string first;
        // True only permits hashing and is not asserted. In the wrong digest case, for instance,
        // the image has to be hashed before the mismatch can show.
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
        // Without this the callback and the default first path would use the new tree's paths,
        // which do not occur in the case texts.
        f.local1 = l1, f.local2 = l2;
        std::vector<std::string> out{"untouched"};
        EXPECT_FALSE(f.load(c.text, out, c.first)) << c.name;
        // A refusal must leave the caller's list as it was, even when an earlier row of the table
        // was good, as in the repeated path case.
        EXPECT_EQ(out, std::vector<std::string>{"untouched"}) << c.name;
        if (!c.hashes) {
            EXPECT_EQ(f.hashed, 0) << c.name;
        }
    }

    Fixture big;
    std::vector<std::string> out;
    // The roster grows along with the header count, so the two agree here, unlike in the case of
    // three discs for two.
    big.roster.assign(9, "discs/one.cue");
    EXPECT_FALSE(big.load(big.header("9"), out)) << "nine discs cannot be relocated";
    Fixture huge;
    // The text before the padding is the table accepted above. The padding alone is 67200 bytes,
    // so the length of the temporary paths does not matter.
    EXPECT_FALSE(huge.load(huge.header() + huge.good_rows() + std::string(67200, 'x'), out)) << "over the size cap";
}

TEST(DiscRelocation, Hex64)
{
    EXPECT_TRUE(psx_tas_disc_relocation::hex64(kD1));
    EXPECT_FALSE(psx_tas_disc_relocation::hex64(std::string(63, 'a')));
    EXPECT_FALSE(psx_tas_disc_relocation::hex64(std::string(64, 'F')));
    // 63 digits plus the `g` make the right length of 64, so only the last character can cause the
    // refusal.
    EXPECT_FALSE(psx_tas_disc_relocation::hex64(std::string(63, 'a') + "g"));
}

TEST(DiscRelocation, AssetDigestOfARealImage)
{
    const std::string digest = host::asset_digest_hex(std::string(DEMO_DIR) + "/demo.cue");
    // Only the form of the digest is checked, so the test does not depend on the demo image's
    // exact content.
    EXPECT_TRUE(psx_tas_disc_relocation::hex64(digest)) << digest;
    EXPECT_EQ(host::asset_digest_hex(std::string(DEMO_DIR) + "/demo.iso"), "") << "not a cue set's digest";
    EXPECT_EQ(host::asset_digest_hex(std::string(DEMO_DIR) + "/no-such.iso"), "");
}

namespace {

// The start-up step with real files: a game description, a route, two cue
// sets of their own content, and the environment a resumed run is given.
struct Resume {
    TempTree tree;
    // `g_active_config_path` holds only a raw pointer, so the string it points into is kept as a
    // member and lives as long as the fixture.
    std::string config = tree.write("game.cfg", "title = here\n").string();
    std::string route = tree.write("run.route", "route bytes").string();
    std::string one = tree.write("here/one.cue", "FILE \"one.bin\" BINARY\n  TRACK 01 MODE2/2352\n").string();
    std::string two = tree.write("here/two.cue", "FILE \"two.bin\" BINARY\n  TRACK 01 MODE2/2352\n").string();
    std::string table = tree.path("table.txt").string();
    // The three saved values are taken by member initialisers, which run before the constructor
    // body overwrites the globals.
    const char* saved_config = g_active_config_path;
    std::vector<std::string> saved_roster = g_disc_metadata_roster;
    std::vector<int> saved_discs = g_program_discs;

    Resume()
    {
        // Each image is 2352 bytes, one sector of the size its cue sheet declares. The fill bytes
        // differ so that the two sets have different content.
        tree.write("here/one.bin", std::string(2352, '\1'));
        tree.write("here/two.bin", std::string(2352, '\2'));
        g_active_config_path = config.c_str();
        g_disc_metadata_roster = {"discs/one.cue", "discs/two.cue"};
        g_program_discs.clear();
        // This has to follow the writing of both images, since `write_table` digests the cue sets,
        // and the description and route files must exist to be hashed.
        write_table(launch_test::sha256sum(config), launch_test::sha256sum(route));
        setenv("PSX_TAS_RESUME_DISC_RELOCATION", table.c_str(), 1);
        setenv("PSX_TAS_RESUME_STATE", "s.pst", 1);
        setenv("PSX_TAS_RESUME_COMPATIBLE_BUILD", "1", 1);
        setenv("PSX_INPUT_ROUTE_FILE", route.c_str(), 1);
    }
    // Puts the globals back and leaves the four variables unset, so the next `Resume` saves the
    // original globals and not this one's.
    ~Resume()
    {
        for (const char* name : {"PSX_TAS_RESUME_DISC_RELOCATION", "PSX_TAS_RESUME_STATE",
                                 "PSX_TAS_RESUME_COMPATIBLE_BUILD", "PSX_INPUT_ROUTE_FILE"})
            unsetenv(name);
        g_active_config_path = saved_config;
        g_disc_metadata_roster = saved_roster;
        g_program_discs = saved_discs;
    }
    void write_table(const std::string& description, const std::string& route_digest)
    {
        tree.write("table.txt", "PSX-ROSTER-RELOCATION-1\n" + description + "\n" + route_digest + "\n2\n1\t" +
                                    host::asset_digest_hex(one) + "\tdiscs/one.cue\t" + one + "\n2\t" +
                                    host::asset_digest_hex(two) + "\tdiscs/two.cue\t" + two + "\n");
    }
    // The result is -1 when start-up may go on, whether or not a table was applied, and 2 when the
    // resume is refused. An empty optional means no disc on the command line.
    int apply(host::GameDescriptionValues& game, std::optional<std::string> disc)
    {
        host::HostCommandLine cl;
        cl.disc_path = std::move(disc);
        return host::apply_disc_relocation(cl, game);
    }
};

}  // namespace

TEST(DiscRelocation, TheStartHandsTheRelocatedDiscsOn)
{
    // The program's disc numbers pick the session's discs from the relocated
    // roster; numbers outside it are passed over, and with none left the first
    // disc stays as it was.
    const struct {
        // With {0, 3, 2, 1}, the numbers 0 and 3 lie outside a roster of two and are dropped, and
        // the rest keep their order, so the session gets disc two and then disc one. An empty list
        // selects the whole roster.
        std::vector<int> discs;
        std::vector<int> session;  // 1-based into the relocated roster
    } rows[] = {
        {{}, {1, 2}}, {{2}, {2}}, {{1}, {1}}, {{0, 3, 2, 1}, {2, 1}}, {{-1, 3}, {}},
    };
    for (const auto& row : rows) {
        Resume r;
        ASSERT_NE(host::asset_digest_hex(r.one), host::asset_digest_hex(r.two));
        // Set after construction because the constructor clears the list. The fixture's destructor
        // restores the saved one.
        g_program_discs = row.discs;
        host::GameDescriptionValues game;
        game.session_discs = {"stale"};
        game.first_disc = "before";
        // The command line's disc is the first roster image even when the session begins with disc
        // two, because it is checked against the table's first row and not against the program's
        // choice.
        EXPECT_EQ(r.apply(game, r.one), -1);
        EXPECT_EQ(g_disc_metadata_roster, (std::vector<std::string>{r.one, r.two}));
        std::vector<std::string> session;
        for (int n : row.session) session.push_back(n == 1 ? r.one : r.two);
        // For {-1, 3} the expected list is empty, so the stale entry must go even though
        // `first_disc` keeps its old value.
        EXPECT_EQ(game.session_discs, session) << row.discs.size();
        EXPECT_EQ(game.first_disc, session.empty() ? "before" : session.front()) << row.discs.size();
    }

    // No table asked for: nothing is checked or changed.
    Resume r;
    unsetenv("PSX_TAS_RESUME_DISC_RELOCATION");
    unsetenv("PSX_TAS_RESUME_STATE");
    host::GameDescriptionValues game;
    game.session_discs = {"kept"};
    // A missing disc is refused when a table is asked for, but here it is accepted because the
    // step has nothing to do.
    EXPECT_EQ(r.apply(game, std::nullopt), -1);
    EXPECT_EQ(game.session_discs, std::vector<std::string>{"kept"});
    EXPECT_EQ(g_disc_metadata_roster, (std::vector<std::string>{"discs/one.cue", "discs/two.cue"}));
}

TEST(DiscRelocation, TheStartRefusesAResumeThatDoesNotBindOrIsNotAllowed)
{
    // Each row spoils one condition of a setup that is otherwise accepted. A null `variable`
    // leaves the environment alone and changes only the disc.
    const struct {
        const char* name;
        const char* variable;  // set to `value`, or unset when `value` is null
        const char* value;
        std::optional<std::string> disc;  // the command line's; "one" stands for the first image
    } rows[] = {
        {"no resumed state", "PSX_TAS_RESUME_STATE", nullptr, "one"},
        {"empty resumed state", "PSX_TAS_RESUME_STATE", "", "one"},
        {"no compatible build", "PSX_TAS_RESUME_COMPATIBLE_BUILD", nullptr, "one"},
        {"build not compatible", "PSX_TAS_RESUME_COMPATIBLE_BUILD", "0", "one"},
        {"no disc on the command line", nullptr, nullptr, std::nullopt},
        {"empty disc on the command line", nullptr, nullptr, ""},
        {"no route", "PSX_INPUT_ROUTE_FILE", nullptr, "one"},
        {"empty route name", "PSX_INPUT_ROUTE_FILE", "", "one"},
        {"missing route", "PSX_INPUT_ROUTE_FILE", "/nonexistent/run.route", "one"},
        {"another route", "PSX_INPUT_ROUTE_FILE", "other", "one"},
        {"missing table", "PSX_TAS_RESUME_DISC_RELOCATION", "/nonexistent/table.txt", "one"},
    };
    for (const auto& row : rows) {
        Resume r;
        // This route exists and can be read but its bytes differ, so the refusal comes from its
        // digest and not from a missing file. Its path is known only once the tree exists, hence
        // the word `other` in the table of cases.
        const std::string other = r.tree.write("other.route", "other bytes").string();
        if (row.variable && !row.value) unsetenv(row.variable);
        if (row.variable && row.value)
            setenv(row.variable, std::string(row.value) == "other" ? other.c_str() : row.value, 1);
        host::GameDescriptionValues game;
        game.session_discs = {"kept"};
        game.first_disc = "before";
        // Only `one` is replaced by the real path. An absent disc stays absent and an empty one
        // stays empty, which keeps those two cases distinct.
        const std::optional<std::string> disc = row.disc && *row.disc == "one" ? r.one : row.disc;
        EXPECT_EQ(r.apply(game, disc), 2) << row.name;
        EXPECT_EQ(game.session_discs, std::vector<std::string>{"kept"}) << row.name;
        EXPECT_EQ(game.first_disc, "before") << row.name;
        EXPECT_EQ(g_disc_metadata_roster, (std::vector<std::string>{"discs/one.cue", "discs/two.cue"})) << row.name;
    }

    // The description the table is bound to is the active one's content.
    for (const char* config : {"", "missing", "other"}) {
        Resume r;
        const std::string other = r.tree.write("other.cfg", "title = there\n").string();
        const std::string missing = r.tree.path("missing.cfg").string();
        // The three cases are a null pointer for the empty word, a path that is never written, and
        // a readable file whose content does not match the digest in the table.
        g_active_config_path = *config == 0 ? nullptr : std::string(config) == "missing" ? missing.c_str() : other.c_str();
        host::GameDescriptionValues game;
        EXPECT_EQ(r.apply(game, r.one), 2) << config;
        EXPECT_TRUE(game.session_discs.empty()) << config;
    }
    {
        Resume r;
        // A non-null pointer to an empty name is a separate case from the null pointer above. The
        // string must outlive the call, since the global keeps only its address.
        const std::string empty;
        g_active_config_path = empty.c_str();
        host::GameDescriptionValues game;
        EXPECT_EQ(r.apply(game, r.one), 2) << "an empty description name";
    }
}
