/*
 * Exercises the checks a disc goes through before launch and the choice of which disc to launch.
 * Small images with chosen boot names are made in a temporary tree, then validated against an
 * expected serial, the roster's serial list or a required digest. The results are read from return
 * values, recorded message boxes, the wrong-disc sentence and captured stderr. Later tests cover
 * source order, roster lookup and the pairing of a BIN with its cue sheet. Roster, digest list and
 * window flags are globals, so each test that sets them must reset them before the next one runs.
 */
#include <gtest/gtest.h>

#include "launcher/bios_paths.h"
#include "launcher/disc_launch.h"
#include "launcher/disc_roster.h"
#include "launcher/launch_state.h"
#include "tests/launcher/launch_fixtures.h"

using namespace launch_test;
namespace fs = std::filesystem;

namespace {

// A roster of two discs with their serials, restored after the test.
struct Roster {
    // Takes over both lists by move and empties g_program_discs, so a test sees only the discs it
    // passed. The two lists may differ in length, which one test uses on purpose.
    Roster(std::vector<std::string> paths, std::vector<std::string> serials)
    {
        g_disc_metadata_roster = std::move(paths);
        g_route_disc_serials = std::move(serials);
        g_program_discs.clear();
    }
    // Leaves the lists empty instead of putting earlier contents back, so two of these objects
    // must not be expected to nest.
    ~Roster()
    {
        g_disc_metadata_roster.clear();
        g_route_disc_serials.clear();
    }
};

}  // namespace

TEST(DiscLaunch, MissingImageIsNotFoundWithThePathOnItsOwnLine)
{
    TempTree tree;
    PlayerMessages messages;
    const std::string disc = tree.path("nowhere/game.cue").string();
    const unsigned before = s_player_message_seq;
    EXPECT_FALSE(launcher::validate_disc_for_launch(disc, "SLUS-12345"));
    // Exactly one message may be posted for one refusal; the counter is compared with its earlier
    // value because it is not assumed to start at zero.
    EXPECT_EQ(s_player_message_seq, before + 1);
    // An ASSERT, since indexing an empty list of boxes on the next lines would be undefined
    // behaviour.
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, "Disc Image Not Found");
    EXPECT_TRUE(boxes()[0].text.ends_with("\n\nSelected path:\n" + disc)) << boxes()[0].text;
}

TEST(DiscLaunch, WrongDiscIsRefusedWithOneSentence)
{
    TempTree tree;
    // The boot name "SCES_000.01" is reported as "SCES-00001": the underscore becomes a hyphen and
    // the dot is dropped.
    const fs::path other = make_iso(tree, "other.iso", "SCES_000.01");
    {
        // Each block has its own PlayerMessages, so the box recorded here is not counted in the
        // blocks that expect none.
        PlayerMessages messages(true);
        EXPECT_FALSE(launcher::validate_disc_for_launch(other.string(), "SLUS-12345"));
        EXPECT_EQ(s_wrong_disc_sentence, "This disc is SCES-00001. This build needs SLUS-12345.");
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0].title, "Disc verification failed");
        EXPECT_EQ(boxes()[0].text, s_wrong_disc_sentence);
        EXPECT_EQ(s_player_message_title, "Disc verification failed");
    }
    {
        // Headless: the sentence is kept, no box.
        PlayerMessages messages(true, true);
        EXPECT_FALSE(launcher::validate_disc_for_launch(other.string(), "SLUS-12345"));
        EXPECT_EQ(s_wrong_disc_sentence, "This disc is SCES-00001. This build needs SLUS-12345.");
        EXPECT_TRUE(boxes().empty());
    }
    {
        // Not interactive: the sentence is kept, no box.
        PlayerMessages messages(false);
        EXPECT_FALSE(launcher::validate_disc_for_launch(other.string(), "SLUS-12345"));
        EXPECT_FALSE(s_wrong_disc_sentence.empty());
        EXPECT_TRUE(boxes().empty());
    }
    const fs::path right = make_iso(tree, "right.iso", "SLUS_123.45");
    PlayerMessages messages;
    // The same expected serial now meets a matching boot name, and neither a sentence nor a box
    // may remain.
    EXPECT_TRUE(launcher::validate_disc_for_launch(right.string(), "SLUS-12345"));
    EXPECT_TRUE(s_wrong_disc_sentence.empty());
    EXPECT_TRUE(boxes().empty());
}

TEST(DiscLaunch, DiscOutsideTheRosterIsJudgedByTheSerialList)
{
    TempTree tree;
    PlayerMessages messages;
    // The file stem "copy" matches neither "d1" nor "d2", so this disc has no place in the roster
    // although its serial is the second one listed.
    const fs::path disc2 = make_iso(tree, "mine/copy.iso", "SLUS_123.46");
    const fs::path stranger = make_iso(tree, "mine/stranger.iso", "SCES_000.01");
    {
        // The inner scope ends this roster before the shorter one is set up. Otherwise its
        // destructor would run last and the two would overlap.
        Roster roster({"discs/d1.cue", "discs/d2.cue"}, {"SLUS-12345", "SLUS-12346"});
        // An empty expected serial leaves the decision to the roster's list.
        EXPECT_TRUE(launcher::validate_disc_for_launch(disc2.string(), ""));
        EXPECT_FALSE(launcher::validate_disc_for_launch(stranger.string(), ""));
        EXPECT_EQ(s_wrong_disc_sentence, "This disc is SCES-00001. This build needs SLUS-12345, SLUS-12346.");
    }
    // A serial list shorter than the roster cannot judge: accepted.
    Roster roster({"discs/d1.cue", "discs/d2.cue"}, {"SLUS-12345"});
    EXPECT_TRUE(launcher::validate_disc_for_launch(stranger.string(), ""));
}

// A disc outside the roster whose boot record names no serial is judged by
// the roster serial its early metadata carries; a disc with a place in the
// roster, or one identified against a serial already, keeps its boot serial.
TEST(DiscLaunch, DiscWithoutABootSerialIsJudgedByTheSerialItCarries)
{
    TempTree tree;
    PlayerMessages messages;
    // The file goes into the image's source folder before make_iso runs, so its name ends up in
    // the disc's metadata. The boot file is MAIN.EXE, which gives no serial.
    tree.write("mine/tagged.iso.src/SLUS_123.46", "disc 2 of 2");
    const fs::path tagged = make_iso(tree, "mine/tagged.iso", "MAIN.EXE");
    tree.write("other/d2.iso.src/SLUS_123.46", "disc 2 of 2");
    const fs::path in_roster = make_iso(tree, "other/d2.iso", "MAIN.EXE");
    const fs::path plain = make_iso(tree, "mine/plain.iso", "MAIN.EXE");
    const fs::path booting = make_iso(tree, "mine/booting.iso", "SCES_000.01");
    // The ISO9660 descriptor belongs at sector 16, and the first 40 sectors here are zero. The
    // serial text after them must not count, because the disc has no header.
    const fs::path blank = tree.write("mine/blank.iso", std::string(40 * 2048, '\0') + "SLUS_123.46");
    // A non-empty second argument identifies the disc against that serial, the case in which the
    // carried serial must be left alone.
    auto id = [](const fs::path& disc, const std::string& expected = "") {
        return LumivaneV4::identify_disc(disc.string(), expected, 0, false, false, nullptr);
    };
    // The table below relies on this pair: a readable header, yet no serial from the boot record.
    ASSERT_TRUE(id(tagged).has_iso_header);
    ASSERT_EQ(id(tagged).boot_serial, "");

    struct Case {
        const char* label;
        std::vector<std::string> serials;
        fs::path disc;
        LumivaneV4::DiscIdentity identity;
        const char* serial;
    };
    // The second entry is in lower case to show that matching ignores case and that the answer
    // comes back in capitals. In the row with "slus_123.46" the answer is "SLUS_123.46", so the
    // entry's punctuation is kept.
    const std::vector<std::string> listed = {"SLUS-12345", "slus-12346"};
    // "other/d2.iso" shares its stem with "discs/d2.cue", so it has a place in the roster and
    // keeps its empty boot serial, even though it carries the same file as the tagged disc.
    const Case cases[] = {
        {"carries the second disc's serial", listed, tagged, id(tagged), "SLUS-12346"},
        {"an empty entry is passed over", {"", "slus_123.46"}, tagged, id(tagged), "SLUS_123.46"},
        {"carries no roster serial", listed, plain, id(plain), ""},
        {"boots by its serial", listed, booting, id(booting), "SCES-00001"},
        {"has a place in the roster", listed, in_roster, id(in_roster), ""},
        {"identified against a serial", listed, tagged, id(tagged, "SLUS-12345"), ""},
        {"no roster serials", {}, tagged, id(tagged), ""},
        {"no ISO header", listed, blank, id(blank), ""},
    };
    for (const Case& c : cases) {
        // Set anew for each row and cleared at the end of the iteration, so no serial list reaches
        // the next row.
        Roster roster({"discs/d1.cue", "discs/d2.cue"}, c.serials);
        EXPECT_EQ(launcher::serial_for_list_judgement(c.disc.string(), c.identity), c.serial) << c.label;
    }

    // The launch gate accepts the disc that carries a roster serial and names
    // the roster's serials for one that carries none.
    Roster roster({"discs/d1.cue", "discs/d2.cue"}, listed);
    EXPECT_TRUE(launcher::validate_disc_for_launch(tagged.string(), ""));
    EXPECT_FALSE(launcher::validate_disc_for_launch(plain.string(), ""));
    EXPECT_EQ(s_wrong_disc_sentence, "No serial was found on this disc. This build needs SLUS-12345, SLUS-12346.");
}

TEST(DiscLaunch, ImageWithoutIsoHeaderOnlyWarns)
{
    TempTree tree;
    PlayerMessages messages;
    // 40 sectors of 2048 bytes reach past sector 16, so the file is long enough to hold a
    // descriptor and is rejected as an ISO for its content, not its size.
    const fs::path blank = tree.write("blank.iso", std::string(40 * 2048, '\0'));
    // The result is true although a box appears: a missing header warns the player but does not
    // stop the launch.
    EXPECT_TRUE(launcher::validate_disc_for_launch(blank.string(), ""));
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, "Disc Image Warning");
    EXPECT_TRUE(boxes()[0].text.ends_with(
        "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway."));
}

// What the check says of a disc: a disc without a header is not refused by
// the roster's serial list, nor given a wrong-disc sentence for the game's
// serial; a readable header without the game's serial names it in capitals,
// while one refused by the serial list has only its sentence.
TEST(DiscLaunch, ValidationMessagesAndSentences)
{
    TempTree tree;
    const fs::path blank = tree.write("blank.iso", std::string(40 * 2048, '\0'));
    const fs::path stranger = make_iso(tree, "mine/stranger.iso", "SCES_000.01");
    const std::string not_carried = "The disc header is readable, but it does not contain the expected game ID "
                                    "SLUS-12345 in the early disc metadata.";
    // A sheet whose audio track is an empty file: its data track reads, the TOC does not.
    const fs::path torn = make_bin_cue(stranger, tree.path("torn/game.bin"));
    tree.write("torn/track2.bin", "");
    // The existing sheet is read before write replaces it, so the data track stays first and the
    // empty audio track is added after it.
    tree.write("torn/game.cue", TempTree::read(torn) + "FILE \"track2.bin\" BINARY\n  TRACK 02 AUDIO\n"
                                                     "    INDEX 01 00:00:00\n");
    const std::string no_toc = "Could not mount the disc image for TOC inspection";
    // Each row sets either the roster's list or an expected serial, so only one of the two can
    // decide serial_ok. The message is compared by its start, the sentence in full.
    const struct {
        const char* name;
        bool listed;  // the roster's serials SLUS-12345 and SLUS-12346
        fs::path disc;
        const char* serial;
        bool iso_header, serial_ok;
        std::string message;  // its start
        std::string sentence;
    } rows[] = {
        {"no header, judged by the list", true, blank, "", false, true, "No ISO9660 CD001 header", ""},
        {"no header, the game's serial", false, blank, "SLUS-12345", false, false, "No ISO9660 CD001 header", ""},
        {"another game's disc", false, stranger, "SLUS-12345", true, false, not_carried,
         "This disc is SCES-00001. This build needs SLUS-12345."},
        {"the game's serial in lower case", false, stranger, "slus-12345", true, false, not_carried,
         "This disc is SCES-00001. This build needs SLUS-12345."},
        {"refused by the list", true, stranger, "", true, false, "",
         "This disc is SCES-00001. This build needs SLUS-12345, SLUS-12346."},
        // The TOC's own error is kept over the missing game ID.
        {"another game's disc without its TOC", false, torn, "SLUS-12345", true, false, no_toc,
         "This disc is SCES-00001. This build needs SLUS-12345."},
    };
    for (const auto& r : rows) {
        Roster roster(r.listed ? std::vector<std::string>{"discs/d1.cue", "discs/d2.cue"} : std::vector<std::string>{},
                      r.listed ? std::vector<std::string>{"SLUS-12345", "SLUS-12346"} : std::vector<std::string>{});
        const launcher::DiscValidation v = launcher::validate_disc_image(r.disc.string(), r.serial);
        // Every image here opens, even the one with a broken TOC; the rows differ only in what is
        // found afterwards.
        EXPECT_TRUE(v.opened) << r.name;
        EXPECT_EQ(v.iso_header, r.iso_header) << r.name;
        EXPECT_EQ(v.serial_ok, r.serial_ok) << r.name;
        // An empty string is a prefix of any text, so a row that expects no message needs an exact
        // comparison.
        if (r.message.empty()) {
            EXPECT_EQ(v.message, "") << r.name;
        } else {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(v.message.rfind(r.message, 0), 0u) << r.name << ": " << v.message;
        }
        EXPECT_EQ(v.wrong_disc_sentence, r.sentence) << r.name;
    }
}

TEST(DiscLaunch, UnsupportedDigestIsRefusedWithoutABox)
{
    TempTree tree;
    PlayerMessages messages;
    const fs::path disc = make_iso(tree, "game.iso", "SLUS_123.45");
    // The boot serial is the expected one, so the refusal can come only from this digest, which
    // the image does not have.
    LumivaneV4::required_disc_sha256() = {std::string(64, 'a')};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(launcher::validate_disc_for_launch(disc.string(), "SLUS-12345"));
    const std::string err = testing::internal::GetCapturedStderr();
    // Cleared by hand before the expectations, since a digest left in this global list would
    // refuse the discs of later tests.
    LumivaneV4::required_disc_sha256().clear();
    EXPECT_NE(err.find("lumivane: Unsupported disc image. Use the verified original disc; apply changes through Mods. "
                       "Disc SHA-256: " + sha256sum(disc)),
              std::string::npos)
        << err;
    EXPECT_TRUE(boxes().empty());
}

TEST(DiscLaunch, SourcesInOrder)
{
    TempTree tree;
    // Headless as well as interactive, so that a search without a result ends in the stderr hint
    // instead of a file prompt.
    PlayerMessages messages(true, true);
    const std::string exe = tree.write("app/brinefall_2", "").string();
    const fs::path good = make_iso(tree, "app/discs/game.iso", "SLUS_123.45");
    const fs::path bad = make_iso(tree, "elsewhere/other.iso", "SCES_000.01");
    // "disc.cfg" holds a path relative to the executable's folder.
    ASSERT_TRUE(launcher::write_cached_path(exe.c_str(), "disc.cfg", good));
    EXPECT_EQ(TempTree::read(tree.path("app/disc.cfg")), "discs/game.iso\n");

    // A command-line disc that fails is final, even with a good "disc.cfg".
    EXPECT_TRUE(launcher::resolve_disc_for_runtime("", bad.c_str(), "SLUS-12345", exe.c_str()).empty());
    EXPECT_EQ(launcher::resolve_disc_for_runtime("", good.c_str(), "SLUS-12345", exe.c_str()), good);
    // A configured relative path that exists nowhere falls through to "disc.cfg".
    EXPECT_EQ(launcher::resolve_disc_for_runtime("missing/game.cue", nullptr, "SLUS-12345", exe.c_str()), good);
    // Nothing valid anywhere: the headless hint names the option.
    fs::remove(tree.path("app/disc.cfg"));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(launcher::resolve_disc_for_runtime("", nullptr, "SLUS-12345", exe.c_str()).empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "lumivane: headless — cannot prompt for 'Select Lumivane disc image (.cue / .bin / .img / .iso / "
                  ".car / .chd)'.\n  Supply it on the command line:  --disc <path>"),
              std::string::npos);
}

TEST(DiscLaunch, SelectedDiscAndStemIndex)
{
    const std::vector<std::string> roster = {"discs/disc1.cue", "discs/disc2.cue"};
    // Selection numbers start at 1. The stem "My Disc 2" is not "disc2", so number 2 yields the
    // second entry; on the next line "DISC2" does match that entry, ignoring case, and the path in
    // hand is kept.
    EXPECT_EQ(launcher::resolve_selected_disc(roster, 2, "/p/My Disc 2.cue"), fs::path("discs/disc2.cue"));
    EXPECT_EQ(launcher::resolve_selected_disc(roster, 2, "/p/DISC2.bin"), fs::path("/p/DISC2.bin"));
    EXPECT_EQ(launcher::resolve_selected_disc(roster, 2, ""), fs::path("discs/disc2.cue"));
    // Numbers outside 1 to 2 select nothing, so the given path stands, and so it does for a roster
    // of a single disc.
    EXPECT_EQ(launcher::resolve_selected_disc(roster, 0, "/p/x.cue"), fs::path("/p/x.cue"));
    EXPECT_EQ(launcher::resolve_selected_disc(roster, 3, "/p/x.cue"), fs::path("/p/x.cue"));
    EXPECT_EQ(launcher::resolve_selected_disc({"one.cue"}, 1, "/p/x.cue"), fs::path("/p/x.cue"));
    // Unlike the selection number, this index starts at 0, with -1 for no match. Folder, extension
    // and case are ignored: "/q/DISC2.iso" finds "discs/disc2.cue" at 1.
    EXPECT_EQ(launcher::roster_index_for_disc(roster, "/q/DISC2.iso"), 1);
    EXPECT_EQ(launcher::roster_index_for_disc(roster, ""), -1);
    EXPECT_EQ(launcher::roster_index_for_disc(roster, "disc1.bin"), 0);
    EXPECT_EQ(launcher::roster_index_for_disc(roster, "/q/other.cue"), -1);
    // "discs/" has an empty stem, and so does an empty path; comparing stems alone would wrongly
    // pair them.
    EXPECT_EQ(launcher::roster_index_for_disc({"discs/", "x.cue"}, ""), -1) << "no disc names no entry";
    EXPECT_EQ(launcher::resolve_selected_disc(roster, 1, "/p/x.cue"), fs::path("discs/disc1.cue"));
    EXPECT_EQ(launcher::resolve_selected_disc({"discs/", "x.cue"}, 1, ""), fs::path("discs/")) << "no disc: the entry";
}

TEST(DiscLaunch, BinOfACueSheetMountsTheSheet)
{
    TempTree tree;
    const fs::path iso = make_iso(tree, "src.iso", "SLUS_123.45");
    const fs::path cue = make_bin_cue(iso, tree.path("dump/game.bin"));
    // The BIN alone does not describe its tracks, so the sheet that names it is mounted. A path
    // that is already a sheet comes back unchanged.
    EXPECT_EQ(launcher::normalize_disc_path_for_launch(tree.path("dump/game.bin")), cue);
    EXPECT_EQ(launcher::session_disc_path(cue), cue);
}

// A cue sheet whose tracks are not all beside it falls back to its binary,
// and the note says which files are missing; a sheet that resolves says nothing.
TEST(DiscLaunch, AFallBackToTheBinaryNamesTheMissingTracks)
{
    TempTree tree;
    // Only the first of the three files named by the sheet exists at this point, so exactly two
    // must be reported, in sheet order.
    tree.write("dump/game.bin", std::string(2352 * 16, '\0'));
    const fs::path cue = tree.write("dump/game.cue", "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n"
                                                     "FILE \"track2.bin\" BINARY\n  TRACK 02 AUDIO\n"
                                                     "FILE \"track3.bin\" BINARY\n  TRACK 03 AUDIO\n");
    testing::internal::CaptureStderr();
    const fs::path mounted = launcher::normalize_disc_path_for_launch(cue);
    const std::string note = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mounted.filename(), "game.bin");
    EXPECT_EQ(note.rfind("lumivane: The cue sheet ", 0), 0u) << note;
    const std::string tail = " Missing next to it: \"track2.bin\", \"track3.bin\".\n";
    // Stops the test on a short note; the unsigned subtraction below would otherwise wrap and make
    // substr throw.
    ASSERT_GE(note.size(), tail.size()) << note;
    EXPECT_EQ(note.substr(note.size() - tail.size()), tail) << note;
    EXPECT_EQ(note.find("game.bin\","), std::string::npos) << "the present file is not listed: " << note;

    // One sector each is enough for the sheet to resolve. The same call must now return the sheet
    // and print nothing.
    tree.write("dump/track2.bin", std::string(2352, '\0'));
    tree.write("dump/track3.bin", std::string(2352, '\0'));
    testing::internal::CaptureStderr();
    EXPECT_EQ(launcher::normalize_disc_path_for_launch(cue), cue);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Each source is taken only when its disc exists and passes the check: the
// command line (when it names anything) is final, then the description's disc
// (a relative one found beside the program, a BIN mounted through its sheet),
// then "disc.cfg". A source whose disc is missing is passed over without a warning.
TEST(DiscLaunch, EachSourceIsTakenOnlyWithAnExistingDiscThatPasses)
{
    TempTree tree;
    PlayerMessages messages(true, true);
    const std::string exe = tree.write("app/brinefall_2", "").string();
    const fs::path good = make_iso(tree, "app/discs/game.iso", "SLUS_123.45");
    const fs::path bad = make_iso(tree, "elsewhere/other.iso", "SCES_000.01");
    const fs::path sheet = make_bin_cue(good, tree.path("dump/game.bin"));
    const std::string missing = tree.path("nowhere/game.iso").string();
    // An empty result means that no source was taken. The warns column separates a disc that was
    // checked and failed from one passed over because it is missing; the command-line "x" warns
    // because that source is final.
    const struct {
        const char* name;
        const char* cli;
        std::string configured;
        std::string cached;  // "disc.cfg"'s disc, or none
        fs::path result;
        bool warns;
    } rows[] = {
        {"a one-letter command-line disc is final", "x", "", good.string(), {}, true},
        {"an empty command-line disc names nothing", "", "", good.string(), good, false},
        {"a relative description disc beside the program", nullptr, "discs/game.iso", "", good, false},
        {"the description's disc before disc.cfg", nullptr, good.string(), bad.string(), good, false},
        {"a description disc that fails falls through", nullptr, bad.string(), good.string(), good, true},
        {"a description BIN mounts its sheet", nullptr, tree.path("dump/game.bin").string(), "", sheet, false},
        {"a missing description disc is passed over", nullptr, missing, "", {}, false},
        {"a disc.cfg disc that fails", nullptr, "", bad.string(), {}, true},
        {"a missing disc.cfg disc is passed over", nullptr, "", missing, {}, false},
    };
    for (const auto& r : rows) {
        // Removed for every row, so a row without a cached disc does not find the previous row's
        // file.
        fs::remove(tree.path("app/disc.cfg"));
        if (!r.cached.empty()) tree.write("app/disc.cfg", r.cached + "\n");
        // The counter moves even where headless mode shows no box, so it can tell whether a
        // warning was raised.
        const unsigned seq = s_player_message_seq;
        testing::internal::CaptureStderr();
        const fs::path got = launcher::resolve_disc_for_runtime(r.configured, r.cli, "SLUS-12345", exe.c_str());
        // Ends the capture and drops the text, which keeps expected hints and refusals out of the
        // test log.
        testing::internal::GetCapturedStderr();
        if (r.result.empty()) {
            EXPECT_TRUE(got.empty()) << r.name << ": " << got;
        } else {
            std::error_code ec;
            // Compares the files behind the paths, as the result may be spelled differently from
            // the table. With the error code, a path that does not exist gives false instead of an
            // exception.
            EXPECT_TRUE(fs::equivalent(got, r.result, ec)) << r.name << ": " << got;
            EXPECT_EQ(got.extension(), r.result.extension()) << r.name;
        }
        EXPECT_EQ(s_player_message_seq != seq, r.warns) << r.name;
    }

    // A hidden window cannot prompt either.
    fs::remove(tree.path("app/disc.cfg"));
    // Headless is switched off so that the hidden window alone must prevent the prompt and produce
    // the same hint.
    g_headless = 0;
    g_hidden_window = 1;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(launcher::resolve_disc_for_runtime("", nullptr, "SLUS-12345", exe.c_str()).empty());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("lumivane: headless — cannot prompt for "), std::string::npos);
    // This global is put back so that later tests do not run as if their window were hidden.
    g_hidden_window = 0;
}
