// The launcher model over real files: initialisation, ROM identification,
// settings cycles, the BIOS row, the setup sidecars, jobs and the launch gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "launcher/bindings.h"
#include "launcher/hash_routines.h"
#include "launcher/launcher_model.h"
#include "launcher/model_settings.h"
#include "launcher/sibling_binds.h"
#include "tests/launcher/launch_fixtures.h"

namespace {

// Drives the launcher model through its functions and checks the fields, texts and files they
// leave. A test fills a game record, passes it to launcher_model_init and then changes inputs,
// often one at a time; the larger tables work out the wanted value apart from the model. InTree
// moves the whole process into a temporary folder, because sidecars land in the working folder, so
// such tests cannot overlap within one process. Job hooks run beside the test thread, and their
// outcome reaches the model through launcher_model_poll_prepare_disc, which poll_until_idle
// repeats.
std::unique_ptr<LauncherModel> new_model() { return std::make_unique<LauncherModel>(); }

// Runs the test inside a temporary working folder: the sidecars land there.
struct InTree {
    // Members are initialised in this order and destroyed in reverse, after the destructor body.
    // The tree therefore exists before the constructor moves into it, and it is still there while
    // the destructor moves out again.
    TempTree tree;
    // Taken in the member initialiser, which runs before the constructor body changes the working
    // folder. Read any later, it would hold the temporary folder and there would be no way back.
    std::filesystem::path old = std::filesystem::current_path();
    InTree()
    {
        std::filesystem::current_path(tree.root());
        // The executable folder is a subfolder and not the working folder itself, so a test can
        // tell the two copies of a sidecar apart, for example rom.cfg and exe/rom.cfg.
        lm_set_exe_dir(tree.mkdir("exe").c_str());
    }
    ~InTree()
    {
        std::filesystem::current_path(old);
        // The executable folder is a process-wide setting. Left alone, it would point the next
        // test's sidecars at a folder of this finished test; empty text means that no such folder
        // is known.
        lm_set_exe_dir("");
    }
};

TolvikLauncherCGameInfo psx_info()
{
    // The record starts zeroed, so whatever is not set here counts as not offered: no BIOS row, no
    // setup mode, no hooks and no disc list. Tests switch on what they need, and the texts are
    // literals, so copies of the record stay valid.
    TolvikLauncherCGameInfo g{};
    g.title = "Brinefall 2";
    g.system_name = "PLAYSTATION";
    g.media_noun = "Disc";
    g.window_size_offered = 1;
    g.vsync_offered = 1;
    g.rewind_offered = 1;
    return g;
}

// Null for settings, game and file is a legal start. The model must then stand on its defaults
// alone: nothing is selected, the file texts show their placeholders and play is held back.
TEST(LauncherModelInit, NoGameInformationGivesTheDefaults)
{
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, nullptr, nullptr);
    EXPECT_STREQ(m->title, "Unknown Game");
    EXPECT_EQ(m->player_count, 2);
    EXPECT_STREQ(m->media_noun, "ROM");
    // Without a system name the Super Nintendo profile is used. Later tests lean on this when they
    // pass an empty game record and expect the rules of a console other than the PlayStation.
    EXPECT_EQ(m->profile, &kSystemProfileSnes);
    EXPECT_EQ(m->selected_disc, -1);
    // The depth 50 and the interval 15 are what a rewind setting of zero is turned into. The same
    // pair comes back when defaults with unlisted values are restored.
    EXPECT_EQ(m->settings.rewind_depth, 50);
    EXPECT_EQ(m->settings.rewind_interval, 15);
    EXPECT_STREQ(m->file_display_name, "(none)");
    EXPECT_STREQ(m->file_size_text, "--");
    EXPECT_FALSE(launcher_model_can_launch(m.get()));
    launcher_model_set_view(m.get(), 2);
    launcher_model_set_view(m.get(), 10);
    // View 10 does not exist, so the second call is ignored and the view set just before it stays.
    // The names show the same edge: 7 still has one, while 8 gives "?".
    EXPECT_EQ(m->view, 2);
    EXPECT_STREQ(launcher_view_name(7), "Lobby");
    EXPECT_STREQ(launcher_view_name(8), "?");
}

// A game description without a title, or with an empty one, still gives the
// window a name; the side-file name falls back the same way.
TEST(LauncherModelInit, MissingOrEmptyTitleAndSidecarNamesFallBack)
{
    struct Case {
        const char *title, *sidecar, *want_title, *want_sidecar;
    };
    // Null and empty text are separate rows because both must lead to the fallback. The third row
    // shows that a given title and sidecar name pass through unchanged, so the fallback cannot
    // simply win over everything.
    for (const Case& c : {Case{nullptr, nullptr, "Unknown Game", "rom.cfg"}, Case{"", "", "Unknown Game", "rom.cfg"},
                          Case{"Brinefall 2", "disc.cfg", "Brinefall 2", "disc.cfg"}}) {
        TolvikLauncherCGameInfo g = psx_info();
        g.title = c.title;
        g.rom_sidecar_name = c.sidecar;
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &g, nullptr);
        EXPECT_STREQ(m->title, c.want_title) << (c.title ? c.title : "(null)");
        EXPECT_STREQ(m->rom_sidecar_name, c.want_sidecar) << (c.sidecar ? c.sidecar : "(null)");
    }
}

// Initialisation brings stored settings into the lists the launcher can show. Whether window width
// and vsync are touched depends on the offer, while the rewind interval is corrected in both
// cases.
TEST(LauncherModelInit, SettingsAreSnappedToWhatIsOffered)
{
    struct Case {
        int interval, width;
        bool offered;  // window size and vsync
        int vsync;
        int want_interval, want_width, want_vsync;
    };
    // In the first row width 1000 becomes 960 and vsync 5 becomes 1. The second row has the same
    // kind of odd values without the offer: 1000 and 7 stay, but interval 7 still becomes 15. The
    // last two rows show that vsync 4 is valid for this console and 0 is not.
    for (const Case& c : {Case{30, 1000, true, 5, 30, 960, 1}, Case{7, 1000, false, 7, 15, 1000, 7},
                          Case{1, 1600, true, 4, 1, 1600, 4}, Case{1, 1600, true, 0, 1, 1600, 1}}) {
        TolvikLauncherCSettings s{};
        s.rewind_interval = c.interval;
        s.window_width = c.width;
        s.vsync = c.vsync;
        TolvikLauncherCGameInfo g = psx_info();
        // One field of the row drives both offers, so the second row covers an unoffered window
        // size and an unoffered vsync in a single pass.
        g.window_size_offered = c.offered;
        g.vsync_offered = c.offered;
        g.assist_disclosure = "Assists are shown to other players.";
        auto m = new_model();
        launcher_model_init(m.get(), &s, &g, nullptr);
        EXPECT_EQ(m->settings.rewind_interval, c.want_interval);
        EXPECT_EQ(m->settings.window_width, c.want_width);
        EXPECT_EQ(m->settings.vsync, c.want_vsync) << c.vsync;
        EXPECT_EQ(m->profile, &kSystemProfilePsx);
        // The disclosure text has no rule of its own here; the check just makes sure that
        // initialisation carries the game's text into the model.
        EXPECT_STREQ(m->assist_disclosure, g.assist_disclosure);
    }
}

TEST(LauncherModelInit, SystemNamePicksTheConsoleProfile)
{
    struct Case {
        const char* name;
        const LauncherSystemProfile* profile;
        int buttons, players;
    };
    // System names are matched without regard to case: "playstation" finds the same profile as the
    // capitals used elsewhere in these tests. Each row also pins the number of pad buttons, which
    // belongs to the profile.
    for (const Case& c : {Case{"playstation", &kSystemProfilePsx, 24, 8}, Case{"FAMICOM", &kSystemProfileNes, 8, 4},
                          Case{"Sega Genesis", &kSystemProfileGenesis, 12, 4}, Case{"NINTENDO 64", &kSystemProfileN64, 18, 4},
                          Case{"GAME BOY", &kSystemProfileGb, 8, 1}}) {
        TolvikLauncherCGameInfo g{};
        g.system_name = c.name;
        // Eight players are asked for in each row, so the result shows the console's own limit: 8
        // stays for the PlayStation, 4 is left for the Famicom and 1 for the Game Boy.
        g.player_count = 8;
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &g, nullptr);
        // An assertion, because the next line reads through the profile pointer; with a wrong or
        // null profile the following checks would be meaningless or crash.
        ASSERT_EQ(m->profile, c.profile) << c.name;
        EXPECT_EQ(m->profile->pad_button_count, c.buttons) << c.name;
        EXPECT_EQ(m->player_count, c.players) << c.name;
    }
}

// The roster is the run of listed discs up to the first entry without a file. Labels, suggested
// names and chosen paths are then addressed by position inside that run.
TEST(LauncherModelInit, RosterCountsLeadingDiscsWithAFile)
{
    // The third entry has an empty file name and ends the roster, so the count is 2 although
    // "d.cue" follows. The first entry has neither number nor label and is shown as "Disc 1" by
    // its position.
    const TolvikLauncherCDisc discs[] = {{0, nullptr, "a.cue"}, {0, "Second", "b.cue"}, {0, nullptr, ""},
                                         {0, nullptr, "d.cue"}};
    TolvikLauncherCGameInfo g = psx_info();
    g.discs = discs;
    g.disc_count = 4;
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    EXPECT_EQ(launcher_model_disc_count(m.get()), 2);
    EXPECT_STREQ(launcher_model_disc_label(m.get(), 0), "Disc 1");
    EXPECT_STREQ(launcher_model_disc_label(m.get(), 1), "Second");
    EXPECT_STREQ(launcher_model_disc_suggested_name(m.get(), 0), "a.cue");
    // An index outside the roster answers with empty text and not with null, so a caller can print
    // or compare the answer without a check of its own.
    EXPECT_STREQ(launcher_model_disc_suggested_name(m.get(), -1), "");
    launcher_model_set_disc_path(m.get(), 0, "/discs/mine.cue");
    launcher_model_set_disc_path(m.get(), 2, "/discs/stray.cue");
    EXPECT_STREQ(launcher_model_disc_path(m.get(), 0), "/discs/mine.cue");
    // Reads the field itself, since this shows that the stray path was not stored at all, and not
    // merely that a getter hides it.
    EXPECT_STREQ(m->disc_paths[2], "") << "a path past the roster is not kept";

    // A game declaring fewer discs than it lists offers nothing past its count.
    g.disc_count = 1;
    auto one = new_model();
    launcher_model_init(one.get(), nullptr, &g, nullptr);
    EXPECT_STREQ(launcher_model_disc_suggested_name(one.get(), 1), "");
    // The return value counts the discs that were filled in. With a roster of one there is no
    // sibling to look for, so it is 0.
    EXPECT_EQ(launcher_model_autofill_sibling_discs(one.get()), 0);
}

// A cartridge dump may carry 512 extra bytes in front. Digests, verdict and size text must
// describe the dump without them, and the expected digests come from the system's own tools, so
// the model is not checked against itself.
TEST(LauncherModelRom, CopierHeaderIsSkippedAndDigestsEqualTheTools)
{
    InTree t;
    // 1048576 bytes of body behind 512 bytes of header. The size text below counts the body alone:
    // 1048576 bytes are 1.00 MB, and times eight bits that is 8 Mbit.
    std::string rom(1048576 + 512, '\0');
    // i * 31 repeats after 256 bytes, so by itself it would make all 512-byte blocks equal. Adding
    // i >> 9 raises the pattern by one per block, so a digest that starts at the wrong block
    // cannot come out right.
    for (size_t i = 0; i < rom.size(); ++i) rom[i] = char(i * 31 + (i >> 9));
    const auto path = t.tree.write("game.sfc", rom);
    t.tree.write("body.bin", rom.substr(512));
    // sha1sum prints 40 hexadecimal digits followed by the file name; the cut keeps the digits.
    const std::string body_sha1 = launch_test::run_output("sha1sum " + launch_test::quoted(t.tree.path("body.bin"))).substr(0, 40);
    const std::string body_sha256 = launch_test::sha256sum(t.tree.path("body.bin"));
    // The list points into body_sha1, so that string has to stay alive and unchanged while the
    // model may still compare with it.
    const char* sha1_list[] = {body_sha1.c_str()};
    TolvikLauncherCGameInfo g{};
    g.title = "Cart";
    g.system_name = "SUPER NINTENDO";
    g.expected_sha1 = sha1_list;
    g.expected_sha1_count = 1;
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, path.c_str());
    EXPECT_STREQ(m->file_sha1, body_sha1.c_str());
    EXPECT_STREQ(m->file_sha256, body_sha256.c_str());
    // Verdict 1 means that the file matched an expected digest. It is also what opens the launch
    // here, because the game names a digest and the dump would otherwise be held back.
    EXPECT_EQ(m->file_verdict, 1);
    EXPECT_STREQ(m->file_size_text, "1.00 MB (8 Mbit)");
    char line[64];
    launcher_model_rom_headline(m.get(), line, sizeof line);
    EXPECT_STREQ(line, "ROM verified");
    EXPECT_TRUE(launcher_model_can_launch(m.get()));
}

// An archive gets a verdict of its own, 5, with a text that tells the player what to do. It must
// be recognised by content, since the file may carry a ROM's extension.
TEST(LauncherModelRom, ArchiveIsRefusedWithItsVerdictText)
{
    InTree t;
    t.tree.write("inner.sfc", std::string(4096, 'r'));
    // zip runs inside the tree, so the archive lands there and stores the bare name. The assertion
    // stops the test here when the tool cannot run; otherwise the failure would look like a wrong
    // verdict.
    ASSERT_TRUE(launch_test::run("cd " + launch_test::quoted(t.tree.root()) + " && zip -q game.zip inner.sfc"));
    // With a digest expected, an ordinary unknown file gets verdict 4. The archive verdict 5
    // therefore has to win over the plain mismatch.
    const char* sha1_list[] = {"0000000000000000000000000000000000000000"};
    TolvikLauncherCGameInfo g{};
    g.system_name = "SUPER NINTENDO";
    g.expected_sha1 = sha1_list;
    g.expected_sha1_count = 1;
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, t.tree.path("game.zip").c_str());
    EXPECT_EQ(m->file_verdict, 5);
    EXPECT_STREQ(m->file_report, "This is a ZIP archive, not a ROM. Extract it first, then select the ROM file that "
                                 "was inside.");
    EXPECT_FALSE(launcher_model_can_launch(m.get()));

    // Other archive signatures are named as well; a near miss is just an unknown file.
    struct Case {
        std::string head;
        int verdict;
    };
    // The first two rows are the other ZIP signatures, those of an empty and of a split archive.
    // The remaining rows change one byte of a signature, so a check that looks at "PK" alone or
    // compares too few bytes would fail.
    for (const Case& c : {Case{"PK\x05\x06", 5}, Case{"PK\x07\x08", 5}, Case{"PK\x03\x05", 4}, Case{"PK\x05\x05", 4},
                          Case{"PK\x07\x07", 4}}) {
        // Four signature bytes and 2044 zero bytes make 2048 bytes for each row. Size and body are
        // the same throughout, so the head alone decides the verdict.
        const auto f = t.tree.write("other.sfc", c.head + std::string(2044, '\0'));
        launcher_model_set_rom(m.get(), f.c_str());
        // Adding 0 turns the byte into an int, so a failure prints its number and not a control
        // character.
        EXPECT_EQ(m->file_verdict, c.verdict) << c.head[2] + 0;
    }
    launcher_model_set_rom(m.get(), t.tree.path("missing.sfc").c_str());
    // Verdict 6 is for a file that cannot be opened. It replaces the verdict of the file selected
    // before, so no old answer stays on screen.
    EXPECT_EQ(m->file_verdict, 6);
    EXPECT_STREQ(m->file_report, "This file could not be opened. It may have been moved or deleted.");
}

// The three kinds of digest work independently. One kind being known is enough to demand a match,
// and a game without any leaves the file merely unverified.
TEST(LauncherModelRom, AnyExpectedDigestHoldsBackAFileThatMatchesNone)
{
    InTree t;
    const auto path = t.tree.write("game.sfc", std::string(4096, 'x'));
    const uint8_t sha256_list[1][32] = {};
    const char* sha1_list[] = {"0000000000000000000000000000000000000000"};
    struct Case {
        bool crc, sha256, sha1;
        int verdict;
    };
    // The first row expects nothing and gets verdict 2, which does not hold play back. The other
    // three switch on one kind each; the file matches none of them, so the answer is 4 whichever
    // kind is known.
    for (const Case& c : {Case{false, false, false, 2}, Case{true, false, false, 4}, Case{false, true, false, 4},
                          Case{false, false, true, 4}}) {
        TolvikLauncherCGameInfo g{};
        g.system_name = "SUPER NINTENDO";
        g.has_crc32 = c.crc;
        // The value is set in all rows, also where has_crc32 is off. The first row would come out
        // as a mismatch if the model looked at the value and ignored the flag.
        g.expected_crc32 = 0x12345678;
        if (c.sha256) g.expected_sha256 = sha256_list, g.expected_sha256_count = 1;
        if (c.sha1) g.expected_sha1 = sha1_list, g.expected_sha1_count = 1;
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &g, path.c_str());
        EXPECT_EQ(m->file_verdict, c.verdict) << c.crc << c.sha256 << c.sha1;
    }
}

// Collects the labels of one cycle as the launcher lists them: the current value's label first,
// then one per step until a label comes round again. The callback captures nothing, so it converts
// to a plain function pointer, and the vector travels through the user pointer.
std::vector<std::string> labels(LauncherModel* m, void (*cycle)(LauncherModel*), const char* (*label)(LauncherModel*))
{
    std::vector<std::string> out;
    const int n = launcher_model_each_cycle_label(
        m, cycle, label, [](const char* text, void* u) { static_cast<std::vector<std::string>*>(u)->push_back(text); },
        &out);
    // The returned count must agree with the number of callbacks, since a caller may use either to
    // lay out its list.
    EXPECT_EQ(n, int(out.size()));
    return out;
}

// Lists the cycles from the default settings, then repeats vsync for another console. The single
// steps at the end cover stored values that a cycle does not list and a scale that is locked.
TEST(LauncherModelSettings, CycleLabels)
{
    TolvikLauncherCGameInfo g = psx_info();
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    using V = std::vector<std::string>;
    // The small lambda drops the return value: cycle_fullscreen returns the new mode, while the
    // label listing takes a cycle function that returns nothing.
    EXPECT_EQ(labels(m.get(), [](LauncherModel* x) { launcher_model_cycle_fullscreen(x); }, launcher_model_fullscreen_label),
              (V{"Off", "Borderless", "Exclusive"}));
    EXPECT_EQ(m->settings.fullscreen, 0) << "the real model is left alone";
    EXPECT_EQ(labels(m.get(), launcher_model_cycle_vsync, launcher_model_vsync_label), (V{"On", "Off", "Adaptive", "VRR"}));
    // The list starts at the current interval, 15, so the order reads 15, 30 and then from the
    // bottom. The wrap from 30 to 1 is thereby part of the check.
    EXPECT_EQ(labels(m.get(), launcher_model_cycle_rewind_interval, launcher_model_rewind_interval_label),
              (V{"15", "30", "1", "4", "8", "12"}));
    EXPECT_EQ(labels(m.get(), [](LauncherModel* x) { launcher_model_cycle_interp_fps(x); }, launcher_model_interp_fps_label),
              (V{"Display refresh", "90 fps", "120 fps", "144 fps", "165 fps", "240 fps"}));
    // One label means that there is nothing to choose. This game offers neither an aspect mask nor
    // modes of its own, so a step leaves the view as it was.
    EXPECT_EQ(labels(m.get(), launcher_model_cycle_view_mode, launcher_model_view_mode_label), (V{"Native"}));
    // Set directly rather than by stepping, so the setter's own limit is tested: 4, shown as VRR,
    // is accepted for the PlayStation profile.
    launcher_model_set_vsync(m.get(), 4);
    EXPECT_EQ(m->settings.vsync, 4);

    // Another console's vsync cycle stops at 3 and refuses 4.
    TolvikLauncherCGameInfo snes{};
    snes.system_name = "SUPER NINTENDO";
    snes.vsync_offered = 1;
    snes.affine_filter_offered = 1;
    auto s = new_model();
    launcher_model_init(s.get(), nullptr, &snes, nullptr);
    EXPECT_EQ(labels(s.get(), launcher_model_cycle_vsync, launcher_model_vsync_label), (V{"On", "Off", "Adaptive"}));
    launcher_model_set_vsync(s.get(), 4);
    // The refused 4 leaves the earlier value in place; it is neither clamped to 3 nor reset.
    EXPECT_EQ(s->settings.vsync, 1);
    // A toggle moves only where the game offers it.
    launcher_model_toggle_affine_filter(s.get());
    // The same call on both models: s offers the affine filter and moves to 1, m does not and
    // stays at 0.
    launcher_model_toggle_affine_filter(m.get());
    EXPECT_EQ(s->settings.affine_filter, 1);
    EXPECT_EQ(m->settings.affine_filter, 0);

    // 1000 lies between two listed widths, and the step goes to the next larger one, 1280. It does
    // not snap to 960 as initialisation does.
    m->settings.window_width = 1000;
    EXPECT_EQ(launcher_model_cycle_window_size(m.get()), 1280);
    // 22050 is in no list, and a step from an unknown rate goes to the first entry, 32000.
    m->settings.audio_rate = 22050;
    EXPECT_EQ(launcher_model_cycle_freq(m.get()), 32000);
    // In fullscreen the window scale has no effect, so the cycle is locked and the 3 set here must
    // survive the step.
    m->settings.fullscreen = 1;
    m->settings.window_scale = 3;
    launcher_model_cycle_scale(m.get());
    EXPECT_EQ(m->settings.window_scale, 3);
}

// Covers rows that appear when the game offers them, each with a stored value that needs
// correcting or a default that needs interpreting.
TEST(LauncherModelSettings, OfferedRowsStepToggleAndSnap)
{
    // The model keeps pointers to these two lists and reads them as pairs: entry 0 of the values
    // is shown as entry 0 of the labels. Both have to outlive the model.
    const int resolutions[] = {2, 4};
    const char* const resolution_labels[] = {"2x", "4x"};
    TolvikLauncherCGameInfo g = psx_info();
    // Bits 1 and 2 of the mask offer 16:9 and 21:9, and 4:3 is there without a bit. With 7 the
    // full list of three aspects is available.
    g.aspect_mask = 7;
    g.internal_resolution_offered = 1;
    g.internal_resolution_values = resolutions;
    g.internal_resolution_labels = resolution_labels;
    g.internal_resolution_count = 2;
    g.scanlines_offered = 1;
    g.hd_pack_offered = 1;
    g.virtual_stylus_offered = 1;
    g.solar_offered = 1;
    TolvikLauncherCSettings s{};
    s.internal_resolution = 3;
    auto m = new_model();
    launcher_model_init(m.get(), &s, &g, nullptr);
    EXPECT_EQ(m->settings.internal_resolution, 2) << "a value outside the list becomes its first";

    using V = std::vector<std::string>;
    // When a game offers an aspect mask, the view-mode control steps through the aspects. The
    // cycle of one control is therefore read through the label of the other.
    EXPECT_EQ(labels(m.get(), launcher_model_cycle_view_mode, launcher_model_aspect_label),
              (V{"4:3 (Native)", "16:9 (Widescreen)", "21:9 (Ultrawide)"}));
    m->settings.adaptive_view = 1;  // left over, not offered: the step goes on as usual
    m->settings.aspect = 1;
    launcher_model_cycle_view_mode(m.get());
    EXPECT_EQ(m->settings.aspect, 2);

    m->settings.supersampling = 0;
    std::vector<int> seen;
    // The function returns the value before the step. Starting from 0 the stored values run 2, 3,
    // 4, 1, 2, so the five answers are 0, 2, 3, 4, 1. An initial 0 is treated like 1 and moves on
    // to 2.
    for (int i = 0; i < 5; ++i) seen.push_back(launcher_model_cycle_supersampling(m.get()));
    EXPECT_EQ(seen, (std::vector<int>{0, 2, 3, 4, 1}));

    m->settings.scanline_strength = 0;
    launcher_model_toggle_scanlines(m.get());
    EXPECT_EQ(m->settings.scanline_strength, 50) << "turned on with no strength: the middle one";
    launcher_model_toggle_hdpack(m.get());
    EXPECT_EQ(m->settings.hd_pack, 1);

    EXPECT_EQ(launcher_model_virtual_stylus_enabled(m.get()), 1) << "0, the default, counts as on";
    // Toggling from the default 0 has to store a negative value, because 0 already means on;
    // otherwise the switch would seem stuck.
    launcher_model_toggle_virtual_stylus(m.get());
    EXPECT_EQ(launcher_model_virtual_stylus_enabled(m.get()), 0);

    launcher_model_set_solar_zip(m.get(), "  12345 \t");
    // Blanks and tabs at both ends are removed before the text is stored; a text made of blanks
    // alone becomes empty.
    EXPECT_STREQ(m->settings.solar_zip, "12345");
    launcher_model_set_solar_zip(m.get(), "   ");
    EXPECT_STREQ(m->settings.solar_zip, "");
    launcher_model_set_solar_zip(m.get(), "1");
    launcher_model_set_solar_zip(m.get(), nullptr);
    EXPECT_STREQ(m->settings.solar_zip, "") << "no text is empty text";
    m->renderer_note = "Needs a restart";
    EXPECT_STREQ(launcher_model_renderer_note(m.get()), "Needs a restart");
}

// Restoring takes the game's defaults over the whole record, with one exception: whether
// record-replay is on stays the player's current choice.
TEST(LauncherModelSettings, RestoreDefaultsKeepsRecordReplay)
{
    TolvikLauncherCSettings defaults{};
    defaults.volume = 80;
    // 7 is no listed rewind depth. The copy from the defaults is brought into the list afterwards,
    // which is why 50 and not 7 is expected at the end.
    defaults.rewind_depth = 7;
    TolvikLauncherCGameInfo g = psx_info();
    g.defaults = &defaults;
    g.record_replay_offered = 1;
    TolvikLauncherCSettings s{};
    s.record_replay = 1;
    s.volume = 10;
    auto m = new_model();
    launcher_model_init(m.get(), &s, &g, nullptr);
    launcher_model_restore_defaults(m.get());
    EXPECT_EQ(m->settings.volume, 80);
    EXPECT_EQ(m->settings.rewind_depth, 50);
    EXPECT_EQ(m->settings.record_replay, 1);
}

// Every cycle of the settings pages, read through its label from a chosen
// start: the order of its values, where it wraps and where an unknown value
// goes.
TEST(LauncherModelSettings, EveryCycleInItsOrder)
{
    TolvikLauncherCGameInfo g = psx_info();
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    using V = std::vector<std::string>;
    using Cycle = void (*)(LauncherModel*);
    using Label = const char* (*)(LauncherModel*);
    // start changes the settings to the state the cycle begins from. expected then lists the label
    // of that state first, followed by one label per step up to the first repetition.
    struct Case {
        const char* name;
        void (*start)(TolvikLauncherCSettings&);
        Cycle cycle;
        Label label;
        V expected;
    };
    // Unlisted starts show their own label once and never come back. Deadzone 47 reads "47%", is
    // rounded down to 45 and steps to 50, then wraps to 0. Width 1921 at 16:9 gives 1921 * 9 / 16
    // = 1080 and wraps to 960. Rewind depth 7 is already shown as 50, so the list there has four
    // entries.
    const Case cases[] = {
        {"scale", [](TolvikLauncherCSettings& s) { s.window_scale = 1; }, launcher_model_cycle_scale,
         launcher_model_scale_label, V{"1x", "2x", "3x", "4x", "5x", "6x"}},
        {"window", [](TolvikLauncherCSettings& s) { s.window_width = 960; },
         [](LauncherModel* x) { launcher_model_cycle_window_size(x); }, launcher_model_window_size_label,
         V{"960 × 720", "1280 × 960", "1600 × 1200", "1920 × 1440"}},
        {"window 16:9", [](TolvikLauncherCSettings& s) { s.window_width = 1921, s.aspect = 1; },
         [](LauncherModel* x) { launcher_model_cycle_window_size(x); }, launcher_model_window_size_label,
         V{"1921 × 1080", "960 × 540", "1280 × 720", "1600 × 900", "1920 × 1080"}},
        {"window 21:9", [](TolvikLauncherCSettings& s) { s.window_width = 1280, s.aspect = 2; },
         [](LauncherModel* x) { launcher_model_cycle_window_size(x); }, launcher_model_window_size_label,
         V{"1280 × 548", "1600 × 685", "1920 × 822", "960 × 411"}},
        {"fullscreen from 7", [](TolvikLauncherCSettings& s) { s.fullscreen = 7; },
         [](LauncherModel* x) { launcher_model_cycle_fullscreen(x); }, launcher_model_fullscreen_label,
         V{"Exclusive", "Off", "Borderless"}},
        {"supersampling", [](TolvikLauncherCSettings& s) { s.supersampling = 1; },
         [](LauncherModel* x) { launcher_model_cycle_supersampling(x); }, launcher_model_supersampling_label,
         V{"1x", "2x", "3x", "4x"}},
        {"aa", [](TolvikLauncherCSettings& s) { s.anti_aliasing = 3; }, [](LauncherModel* x) { launcher_model_cycle_aa(x); },
         launcher_model_aa_label, V{"On", "Off", "2x", "4x", "8x"}},
        {"texture filter", [](TolvikLauncherCSettings& s) { s.texture_filter = 0; },
         [](LauncherModel* x) { launcher_model_toggle_texture_filter(x); }, launcher_model_texture_filter_label,
         V{"Nearest", "Bilinear"}},
        {"frequency", [](TolvikLauncherCSettings& s) { s.audio_rate = 32000; },
         [](LauncherModel* x) { launcher_model_cycle_freq(x); }, launcher_model_freq_label,
         V{"32000 Hz", "44100 Hz", "48000 Hz", "32040 Hz"}},
        {"rewind depth", [](TolvikLauncherCSettings& s) { s.rewind_depth = 7; }, launcher_model_cycle_rewind_depth,
         launcher_model_rewind_depth_label, V{"50", "100", "150", "200"}},
        {"screen kind", [](TolvikLauncherCSettings& s) { s.screen_kind = -3; },
         [](LauncherModel* x) { launcher_model_cycle_screen_kind(x); }, launcher_model_screen_kind_label,
         V{"Raw", "CRT", "Composite", "Trinitron"}},
        {"deadzone", [](TolvikLauncherCSettings& s) { s.deadzone[0] = 47; }, launcher_model_cycle_deadzone_pct,
         launcher_model_deadzone_pct_label,
         V{"47%", "50%", "0%", "5%", "10%", "15%", "20%", "25%", "30%", "35%", "40%", "45%"}},
        {"vsync from 9", [](TolvikLauncherCSettings& s) { s.vsync = 9; }, launcher_model_cycle_vsync,
         launcher_model_vsync_label, V{"On", "Off", "Adaptive", "VRR"}},
        {"renderer", [](TolvikLauncherCSettings& s) { s.renderer = 0; }, launcher_model_toggle_renderer,
         launcher_model_renderer_label, V{"Software", "OpenGL"}},
    };
    for (const Case& c : cases) {
        // Kept and put back around each case. Otherwise an aspect or a width set by one row would
        // change the window labels of the next.
        const TolvikLauncherCSettings saved = m->settings;
        c.start(m->settings);
        EXPECT_EQ(labels(m.get(), c.cycle, c.label), c.expected) << c.name;
        m->settings = saved;
    }
    // Where a cycle lands from a value it does not list, and what it returns.
    m->settings.window_width = 0;
    // A width of 0 means that nothing is set and is read as 960, which at 4:3 gives 960 * 3 / 4 =
    // 720.
    EXPECT_STREQ(launcher_model_window_size_label(m.get()), "960 × 720");
    // 7 is shown as 50, and the step goes on from what is shown, to 100. Interval 7 below works
    // alike: it is shown as 15 and steps to 30.
    m->settings.rewind_depth = 7;
    launcher_model_cycle_rewind_depth(m.get());
    EXPECT_EQ(m->settings.rewind_depth, 100);
    m->settings.rewind_interval = 7;
    launcher_model_cycle_rewind_interval(m.get());
    EXPECT_EQ(m->settings.rewind_interval, 30);
    // An unknown frame rate goes back to 0, the display's own rate, and not to the next listed
    // one. The function returns the new value, so 90 follows.
    m->settings.interp_fps = 100;
    EXPECT_EQ(launcher_model_cycle_interp_fps(m.get()), 0);
    EXPECT_EQ(launcher_model_cycle_interp_fps(m.get()), 90);
    // Unlike the frame-rate cycle, this one returns the value before the step. 8 is the last
    // entry, so the stored value wraps to 0.
    m->settings.anti_aliasing = 8;
    EXPECT_EQ(launcher_model_cycle_aa(m.get()), 8) << "the old value";
    EXPECT_EQ(m->settings.anti_aliasing, 0);
    // The return value is a wrap flag and not the new kind: 1 when the step came round to kind 0,
    // 0 for an ordinary step.
    m->settings.screen_kind = 3;
    EXPECT_EQ(launcher_model_cycle_screen_kind(m.get()), 1) << "wrapped";
    EXPECT_EQ(launcher_model_cycle_screen_kind(m.get()), 0);
    // A negative mode is clamped to 0 first, so the cycle gives 1. The toggle knows two states:
    // any fullscreen mode goes to 0, and 0 goes to 1.
    m->settings.fullscreen = -4;
    EXPECT_EQ(launcher_model_cycle_fullscreen(m.get()), 1);
    EXPECT_EQ(launcher_model_toggle_fullscreen(m.get()), 0);
    EXPECT_EQ(launcher_model_toggle_fullscreen(m.get()), 1);
    m->settings.fullscreen = 0;
    m->settings.vsync = 2;
    // The toggle works between 2, off, and 1, on. Adaptive and VRR are reached by the cycle or the
    // setter.
    launcher_model_toggle_vsync(m.get());
    EXPECT_EQ(m->settings.vsync, 1);
    launcher_model_toggle_vsync(m.get());
    EXPECT_EQ(m->settings.vsync, 2);
    EXPECT_EQ(launcher_model_toggle_turbo_loads(m.get()), 1);
    EXPECT_EQ(launcher_model_toggle_turbo_loads(m.get()), 0);
    // Without a model the labels answer with the default of their row, so a page can be drawn
    // before a model exists.
    EXPECT_STREQ(launcher_model_interp_fps_label(nullptr), "Display refresh");
    EXPECT_STREQ(launcher_model_scaling_filter_label(nullptr), "Nearest");
    EXPECT_STREQ(launcher_model_view_mode_label(nullptr), "Native");
    EXPECT_EQ(launcher_model_each_cycle_label(m.get(), nullptr, launcher_model_vsync_label,
                                              [](const char*, void*) {}, nullptr),
              0);
}

// Operations the game does not offer leave the record alone; offered ones
// clamp to their ranges.
TEST(LauncherModelSettings, GuardsAndRanges)
{
    TolvikLauncherCGameInfo none{};
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &none, nullptr);
    // A copy of the whole record for a byte comparison. It also catches a write to a field that no
    // single check below would look at.
    const TolvikLauncherCSettings before = m->settings;
    // The braced list needs one common type, a function that takes the model and returns nothing.
    // Setters with a second argument are therefore called one by one after the loop.
    for (auto op : {launcher_model_toggle_integer_scale, launcher_model_toggle_affine_filter,
                    launcher_model_toggle_frame_blend, launcher_model_toggle_widescreen,
                    launcher_model_toggle_adaptive_view, launcher_model_cycle_scaling_filter, launcher_model_cycle_vsync,
                    launcher_model_toggle_vsync, launcher_model_cycle_fmv_filter, launcher_model_clear_shader_path,
                    launcher_model_toggle_scanlines, launcher_model_toggle_rewind_enabled,
                    launcher_model_cycle_rewind_depth, launcher_model_cycle_rewind_interval,
                    launcher_model_toggle_record_replay, launcher_model_toggle_msu1, launcher_model_toggle_hdpack,
                    launcher_model_toggle_virtual_stylus, launcher_model_cycle_language,
                    launcher_model_cycle_display_layout, launcher_model_request_restore_defaults,
                    launcher_model_restore_defaults})
        op(m.get());
    launcher_model_set_vsync(m.get(), 3);
    launcher_model_set_shader_path(m.get(), "/a.glsl");
    launcher_model_set_screen_kind(m.get(), 2);
    launcher_model_set_scanline_strength_pct(m.get(), 20);
    launcher_model_set_run_ahead(m.get(), 2);
    launcher_model_set_solar_zip(m.get(), "1");
    launcher_model_set_solar_country(m.get(), "DE");
    launcher_model_set_solar_source(m.get(), 1);
    launcher_model_set_solar_manual_step(m.get(), 2);
    launcher_model_set_solar_full_sun(m.get(), 500);
    launcher_model_set_renderer(m.get(), 1);
    launcher_model_ws_cells_delta(m.get(), 1);
    // All the calls above were made on a model that offers nothing, so not one byte may differ.
    // The restore question is checked apart, since it lies outside the settings record.
    EXPECT_EQ(std::memcmp(&before, &m->settings, sizeof before), 0);
    EXPECT_EQ(m->restore_defaults_open, 0);

    // Offered: each moves, within its range.
    for (uint8_t* flag : {&m->integer_scale_offered, &m->affine_filter_offered, &m->frame_blend_offered,
                          &m->widescreen_offered, &m->adaptive_view_offered, &m->sharp_filter_offered,
                          &m->vsync_offered, &m->fmv_filter_offered, &m->shader_offered, &m->screen_kind_offered,
                          &m->scanlines_offered, &m->rewind_offered, &m->run_ahead_offered, &m->record_replay_offered,
                          &m->msu1_offered, &m->hd_pack_offered, &m->solar_offered, &m->renderer_offered})
        *flag = 1;
    // Refers to the model's own record, so the checks below read what the calls stored. The offers
    // were set directly in the model, without a new initialisation that would correct the
    // settings.
    TolvikLauncherCSettings& s = m->settings;
    launcher_model_toggle_integer_scale(m.get());
    launcher_model_toggle_affine_filter(m.get());
    launcher_model_toggle_frame_blend(m.get());
    launcher_model_toggle_widescreen(m.get());
    launcher_model_toggle_adaptive_view(m.get());
    launcher_model_toggle_rewind_enabled(m.get());
    launcher_model_toggle_msu1(m.get());
    // The seven switches started from the same value, so one of them, integer_scale, stands for
    // the value before. After a single toggle the vector must hold its opposite seven times.
    EXPECT_EQ(std::vector<int>({s.integer_scale, s.affine_filter, s.frame_blend, s.widescreen, s.adaptive_view,
                                s.rewind_enabled, s.msu1_enabled}),
              std::vector<int>(7, !before.integer_scale));
    launcher_model_set_screen_kind(m.get(), 9);
    EXPECT_EQ(s.screen_kind, 3);
    // The setter's range is 1 to 100; 0 is not allowed, since scanlines without strength would be
    // invisible. -2 therefore ends at 1 and 300 at 100.
    launcher_model_set_scanline_strength_pct(m.get(), -2);
    EXPECT_EQ(s.scanline_strength, 1);
    EXPECT_EQ(launcher_model_scanline_strength_pct(m.get()), 1);
    launcher_model_set_scanline_strength_pct(m.get(), 300);
    EXPECT_EQ(s.scanline_strength, 100);
    // Written past the setter. The reader does not clamp a stored value outside 1 to 100 but
    // answers with the middle strength, 50.
    s.scanline_strength = 101;
    EXPECT_EQ(launcher_model_scanline_strength_pct(m.get()), 50);
    launcher_model_set_run_ahead(m.get(), 9);
    EXPECT_EQ(s.run_ahead, 4);
    launcher_model_set_run_ahead(m.get(), -1);
    EXPECT_EQ(s.run_ahead, 0);
    // The source is a yes-or-no value, so 5 is stored as 1. The manual step and the full-sun value
    // are clamped to ranges instead: 9 becomes 8, 100 becomes 300 and 5000 becomes 1200.
    launcher_model_set_solar_source(m.get(), 5);
    EXPECT_EQ(s.solar_source, 1);
    launcher_model_set_solar_manual_step(m.get(), 9);
    EXPECT_EQ(s.solar_manual_step, 8);
    launcher_model_set_solar_full_sun(m.get(), 100);
    EXPECT_EQ(s.solar_full_sun, 300);
    launcher_model_set_solar_full_sun(m.get(), 5000);
    EXPECT_EQ(s.solar_full_sun, 1200);
    launcher_model_set_solar_country(m.get(), " \tDEUTSCHLAND ");
    // Blanks are trimmed first and then seven characters are kept. In the other order the leading
    // blank and tab would use up two of the seven.
    EXPECT_STREQ(s.solar_country, "DEUTSCH");
    // 0 is the unset value and shows the last filter's text. Its first step leads to 1, Nearest;
    // after 4, Bicubic, the cycle returns to 1 and not to 0, which the fifth step shows.
    s.fmv_filter = 0;
    std::vector<std::string> fmv;
    for (int i = 0; i < 5; ++i) {
        launcher_model_cycle_fmv_filter(m.get());
        fmv.push_back(launcher_model_fmv_filter_label(m.get()));
    }
    EXPECT_EQ(fmv, (std::vector<std::string>{"Nearest", "Bilinear", "Sharp", "Bicubic", "Nearest"}));
    launcher_model_set_vsync(m.get(), 4);  // not a psx game: 4 is no choice
    EXPECT_EQ(s.vsync, before.vsync);
    // 3 is the highest choice of this console. The 0 tried afterwards is refused and leaves the 3
    // in place, so the range starts at 1.
    launcher_model_set_vsync(m.get(), 3);
    EXPECT_EQ(s.vsync, 3);
    launcher_model_set_vsync(m.get(), 0);
    EXPECT_EQ(s.vsync, 3);

    // Scaling filter: Nearest, Linear, Sharp fractional; turning linear on
    // by its own switch clears sharp.
    s.linear_filter = s.sharp_filter = 0;
    // The label is taken before each step, so the list starts with the state set above and the
    // fourth entry shows that the cycle has closed.
    std::vector<std::string> filters;
    for (int i = 0; i < 4; ++i) {
        filters.push_back(launcher_model_scaling_filter_label(m.get()));
        launcher_model_cycle_scaling_filter(m.get());
    }
    EXPECT_EQ(filters, (std::vector<std::string>{"Nearest", "Linear", "Sharp fractional", "Nearest"}));
    // Sharp on and linear off, a state the toggle has to resolve: switching linear on must clear
    // sharp, or both filters would be on at once.
    s.sharp_filter = 1;
    s.linear_filter = 0;
    launcher_model_toggle_filter(m.get());
    EXPECT_EQ(s.linear_filter, 1);
    EXPECT_EQ(s.sharp_filter, 0);

    // A shader file switches to the second renderer; clearing it keeps it.
    const char* const ids[] = {"software", "opengl", "vulkan"};
    m->renderer_ids = ids;
    m->renderer_id_count = 3;
    // Choosing a shader changes four fields: the path, the present mode, the renderer index and
    // its id. Index and id have to agree, so "opengl" belongs to index 1 of the list above.
    launcher_model_set_shader_path(m.get(), "/shaders/crt.glsl");
    EXPECT_STREQ(s.shader_path, "/shaders/crt.glsl");
    EXPECT_EQ(s.present_mode, 2);
    EXPECT_EQ(s.renderer, 1);
    EXPECT_STREQ(s.renderer_id, "opengl");
    launcher_model_clear_shader_path(m.get());
    EXPECT_STREQ(s.shader_path, "");
    EXPECT_EQ(s.renderer, 1);

    // The record-replay switch clears the start-from choice when it turns on.
    m->selected_start = 2;
    // Off before the call, so the toggle turns recording on. That is the direction that drops the
    // chosen start row, because a recording and a start from a saved state exclude each other.
    s.record_replay = 0;
    launcher_model_toggle_record_replay(m.get());
    EXPECT_EQ(s.record_replay, 1);
    EXPECT_EQ(m->selected_start, -1);

    // The MSU-1 and HD-pack folders: at most 511 characters, no text is empty text.
    const std::string long_dir(600, 'd');
    // 600 characters go into a field that keeps 511 and the terminating zero. The longer text is
    // cut and not refused.
    launcher_model_set_msu1_dir(m.get(), long_dir.c_str());
    launcher_model_set_hdpack_dir(m.get(), "/packs/hd");
    EXPECT_EQ(std::string(s.msu1_dir), long_dir.substr(0, 511));
    EXPECT_STREQ(s.hd_pack_dir, "/packs/hd");
    launcher_model_set_msu1_dir(m.get(), nullptr);
    launcher_model_set_hdpack_dir(m.get(), nullptr);
    EXPECT_STREQ(s.msu1_dir, "");
    EXPECT_STREQ(s.hd_pack_dir, "");

    // Volume, audio device and the skip-launcher confirmation.
    s.volume = 98;
    // 98 + 5 would be 103 and stops at 100; 100 - 150 stops at 0. Both ends are clamped, with no
    // wrap.
    launcher_model_volume_delta(m.get(), 5);
    EXPECT_EQ(s.volume, 100);
    launcher_model_volume_delta(m.get(), -150);
    EXPECT_EQ(s.volume, 0);
    EXPECT_STREQ(launcher_model_audio_device_label(m.get()), "(system default)");
    launcher_model_set_audio_device(m.get(), "USB Audio");
    EXPECT_STREQ(launcher_model_audio_device_label(m.get()), "USB Audio");
    // A name of one letter is a name. It must not be taken for the empty text that stands for the
    // system default.
    launcher_model_set_audio_device(m.get(), "A");
    EXPECT_STREQ(launcher_model_audio_device_label(m.get()), "A");
    s.skip_launcher = 0;
    // Switching the launcher off for future starts asks first: the request opens the question and
    // leaves the setting alone. Cancel closes the question, and confirm is the step that stores
    // the 1.
    launcher_model_request_skip_toggle(m.get());
    EXPECT_EQ(m->skip_confirm_open, 1);
    EXPECT_EQ(s.skip_launcher, 0);
    launcher_model_skip_cancel(m.get());
    EXPECT_EQ(m->skip_confirm_open, 0);
    launcher_model_request_skip_toggle(m.get());
    launcher_model_skip_confirm(m.get());
    EXPECT_EQ(s.skip_launcher, 1);
    EXPECT_EQ(m->skip_confirm_open, 0);
    launcher_model_request_skip_toggle(m.get());
    EXPECT_EQ(s.skip_launcher, 0) << "turning it off needs no confirmation";
    EXPECT_EQ(m->skip_confirm_open, 0);
}

// The three ways a game lists its renderers: ids with labels, labels only,
// or nothing.
TEST(LauncherModelSettings, RendererChoices)
{
    TolvikLauncherCGameInfo none{};
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &none, nullptr);
    m->renderer_offered = 1;
    TolvikLauncherCSettings& s = m->settings;
    // The labels are fewer than the ids, and the second label is empty. A missing label and an
    // empty one both fall back to the id, so the three rows read "Software", "gl" and "vk".
    const char* const ids[] = {"sw", "gl", "vk"};
    const char* const id_labels[] = {"Software", ""};
    m->renderer_ids = ids;
    m->renderer_id_count = 3;
    m->renderer_labels = id_labels;
    m->renderer_label_count = 2;
    // With ids listed, the stored id decides and the index follows it: "vk" gives 2. An id that is
    // not in the list falls back to entry 0, and the stored id is rewritten to match.
    copy_str(s.renderer_id, sizeof s.renderer_id, "vk");
    launcher_model_apply_renderer_settings(m.get());
    EXPECT_EQ(s.renderer, 2);
    copy_str(s.renderer_id, sizeof s.renderer_id, "none");
    launcher_model_apply_renderer_settings(m.get());
    EXPECT_EQ(s.renderer, 0);
    EXPECT_STREQ(s.renderer_id, "sw");
    EXPECT_EQ(launcher_model_renderer_count(m.get()), 3);
    EXPECT_STREQ(launcher_model_renderer_label_at(m.get(), 0), "Software");
    EXPECT_STREQ(launcher_model_renderer_label_at(m.get(), 1), "gl") << "an empty label shows the id";
    EXPECT_STREQ(launcher_model_renderer_label_at(m.get(), 2), "vk");
    EXPECT_STREQ(launcher_model_renderer_label_at(m.get(), 3), "");
    EXPECT_STREQ(launcher_model_renderer_label_at(m.get(), -1), "");
    launcher_model_set_renderer_id(m.get(), "gl");
    EXPECT_EQ(s.renderer, 1);
    // An unknown id is ignored here, unlike in the apply step above, so a wrong request cannot
    // change the renderer that is in use.
    launcher_model_set_renderer_id(m.get(), "unknown");
    EXPECT_EQ(s.renderer, 1);
    launcher_model_set_renderer_id(m.get(), nullptr);
    launcher_model_set_renderer_id(m.get(), "");
    EXPECT_EQ(s.renderer, 1) << "no id changes nothing";
    EXPECT_STREQ(s.renderer_id, "gl");
    m->renderer_id_count = 1;  // a game with one renderer still takes its id
    launcher_model_set_renderer_id(m.get(), "sw");
    EXPECT_EQ(s.renderer, 0);
    EXPECT_STREQ(s.renderer_id, "sw");
    m->renderer_id_count = 3;
    // The index is clamped to the last entry, and the id is rewritten with it. The toggle that
    // follows steps from the last entry round to the first.
    launcher_model_set_renderer(m.get(), 9);
    EXPECT_EQ(s.renderer, 2);
    EXPECT_STREQ(s.renderer_id, "vk");
    launcher_model_toggle_renderer(m.get());
    EXPECT_EQ(s.renderer, 0);
    EXPECT_STREQ(s.renderer_id, "sw");
    EXPECT_EQ(launcher_model_renderer_offered(m.get()), 1);
    m->render_pipeline_offered = 1;
    EXPECT_EQ(launcher_model_render_pipeline_offered(m.get()), 0) << "only for the second renderer";
    launcher_model_set_renderer(m.get(), 1);
    // The thread setting has no say in whether the pipeline row is offered; it decides whether the
    // rows below it are enabled.
    s.render_thread = 0;
    EXPECT_EQ(launcher_model_render_pipeline_offered(m.get()), 1);
    EXPECT_EQ(launcher_model_render_pipeline_children_enabled(m.get()), 0);
    s.render_thread = 1;
    EXPECT_EQ(launcher_model_render_pipeline_children_enabled(m.get()), 1);

    // Labels only: an index out of range becomes the first one naming OpenGL.
    const char* const only_labels[] = {"Soft", "Fast OpenGL", "Other OpenGL"};
    // Pointer and count are cleared together. From here on the game lists labels alone, and the
    // stored index replaces the id as the thing that decides.
    m->renderer_ids = nullptr;
    m->renderer_id_count = 0;
    m->renderer_labels = only_labels;
    m->renderer_label_count = 3;
    // 5 is past the three labels. The fallback is the first label that contains "OpenGL", index 1,
    // and not entry 0.
    s.renderer = 5;
    launcher_model_apply_renderer_settings(m.get());
    EXPECT_EQ(s.renderer, 1);
    s.renderer = 2;
    launcher_model_apply_renderer_settings(m.get());
    EXPECT_EQ(s.renderer, 2) << "a listed index stays";
    launcher_model_toggle_renderer(m.get());
    EXPECT_EQ(s.renderer, 0);
    EXPECT_EQ(launcher_model_renderer_count(m.get()), 3);
    // With labels alone an index past the end is clamped to the last entry, while with ids the
    // same question gave empty text.
    EXPECT_STREQ(launcher_model_renderer_label_at(m.get(), 7), "Other OpenGL");
    launcher_model_set_renderer(m.get(), 2);
    EXPECT_EQ(s.renderer, 2);
    // There is no id to store for a label-only list, so the setter empties the field and no id of
    // another list stays behind.
    EXPECT_STREQ(s.renderer_id, "");

    // Nothing listed: two renderers.
    m->renderer_labels = nullptr;
    // With nothing listed there are two built-in choices, so the stored 7 becomes 1, and so does a
    // request for 5.
    m->renderer_label_count = 0;
    s.renderer = 7;
    launcher_model_apply_renderer_settings(m.get());
    EXPECT_EQ(s.renderer, 1);
    EXPECT_EQ(launcher_model_renderer_count(m.get()), 2);
    launcher_model_set_renderer(m.get(), 5);
    EXPECT_EQ(s.renderer, 1);
    EXPECT_STREQ(launcher_model_renderer_label(m.get()), "OpenGL");
    // Withdrawing the offer blocks the setter but does not reset the choice: the 1 stays.
    m->renderer_offered = 0;
    launcher_model_set_renderer(m.get(), 0);
    EXPECT_EQ(s.renderer, 1) << "not offered";
    EXPECT_EQ(launcher_model_renderer_offered(m.get()), 0);
}

// Views: the one control over aspect, widescreen and adaptive view, the
// aspect cycle and the layout lists.
TEST(LauncherModelSettings, ViewModesAspectsAndLayouts)
{
    TolvikLauncherCGameInfo none{};
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &none, nullptr);
    using V = std::vector<std::string>;
    m->widescreen_offered = 1;
    m->adaptive_view_offered = 1;
    // Offering widescreen and adaptive view without an aspect mask gives three views. The single
    // label shows which combination of two separate settings is in force.
    EXPECT_EQ(labels(m.get(), launcher_model_cycle_view_mode, launcher_model_view_mode_label),
              (V{"Native", "16:9 fixed", "Adaptive"}));
    // The settings behind the three: 16:9 and Adaptive each alone, and back to neither.
    struct Views {
        int widescreen, adaptive;
    };
    // The rows are the states after one, two and three steps, so their order matters. The listing
    // above worked on a copy, which leaves the model at the native view for the first step.
    for (const Views& v : {Views{1, 0}, Views{0, 1}, Views{0, 0}}) {
        launcher_model_cycle_view_mode(m.get());
        EXPECT_EQ(m->settings.widescreen, v.widescreen) << v.widescreen << v.adaptive;
        EXPECT_EQ(m->settings.adaptive_view, v.adaptive) << v.widescreen << v.adaptive;
    }
    // Both switches on is a state the cycle itself does not produce. It counts as Adaptive, and
    // the next step clears both, so the views cannot get stuck between two labels.
    m->settings.widescreen = 1;
    m->settings.adaptive_view = 1;
    launcher_model_cycle_view_mode(m.get());
    EXPECT_STREQ(launcher_model_view_mode_label(m.get()), "Native") << "from Adaptive back to the native picture";
    EXPECT_EQ(m->settings.widescreen, 0);
    const char* const modes[] = {"Mode A", "Mode B", "Mode C"};
    m->view_mode_labels = modes;
    m->view_mode_count = 3;
    // The game's own modes replace the built-in names, and Adaptive follows them as one more
    // entry, because it is still offered.
    EXPECT_EQ(labels(m.get(), launcher_model_cycle_view_mode, launcher_model_view_mode_label),
              (V{"Mode A", "Mode B", "Mode C", "Adaptive"}));
    m->settings.aspect = 2;
    m->settings.adaptive_view = 0;
    launcher_model_cycle_view_mode(m.get());
    EXPECT_EQ(m->settings.adaptive_view, 1) << "past the last mode: Adaptive";
    // Adaptive view on means the position after the last mode, whatever the aspect says. The step
    // therefore clears the switch and sets the aspect back to 0.
    m->settings.aspect = 2;
    m->settings.adaptive_view = 1;
    launcher_model_cycle_view_mode(m.get());
    EXPECT_EQ(m->settings.adaptive_view, 0);
    EXPECT_EQ(m->settings.aspect, 0) << "from Adaptive back to the first mode";
    // The label clamps an aspect past the list to the last mode. Further down a negative one
    // counts as 0 for the cycle, whose step then leads to 1.
    m->settings.aspect = 5;
    EXPECT_STREQ(launcher_model_aspect_label(m.get()), "Mode C");
    m->settings.aspect = -2;
    launcher_model_cycle_aspect(m.get());
    EXPECT_EQ(m->settings.aspect, 1);
    m->settings.aspect = 2;
    launcher_model_cycle_aspect(m.get());
    EXPECT_EQ(m->settings.aspect, 0);
    m->settings.adaptive_view = 1;
    // The lock needs three things at once: adaptive view offered, switched on, and fullscreen.
    // Both settings are put back below, so the later steps are free again.
    m->settings.fullscreen = 1;
    launcher_model_cycle_aspect(m.get());
    EXPECT_EQ(m->settings.aspect, 0) << "locked while adaptive and fullscreen";
    m->settings.adaptive_view = 0;
    m->settings.fullscreen = 0;
    // A game's one mode of its own leaves nothing to step to, whatever aspects a mask would offer.
    m->view_mode_count = 1;
    m->adaptive_view_offered = 0;
    // The mask would offer 16:9, but the game's own list goes first. With one mode there is
    // nowhere to step, so the aspect stays 0.
    m->aspect_mask = 2;
    launcher_model_cycle_view_mode(m.get());
    EXPECT_EQ(m->settings.aspect, 0);
    m->aspect_mask = 0;
    EXPECT_STREQ(launcher_model_view_mode_label(m.get()), "Mode A") << "the one mode is named";
    m->settings.adaptive_view = 1;
    EXPECT_STREQ(launcher_model_view_mode_label(m.get()), "Mode A") << "Adaptive left on by a game that offered it";
    m->settings.adaptive_view = 0;

    // An aspect mask: 4:3 is always there, 16:9 and 21:9 by bits 1 and 2.
    m->view_mode_labels = nullptr;
    m->view_mode_count = 0;
    m->adaptive_view_offered = 0;
    // 4 is bit 2 alone and offers 21:9 without 16:9. The cycle has to jump from aspect 0 to 2 and
    // must not stop at the gap.
    m->aspect_mask = 4;
    EXPECT_EQ(labels(m.get(), launcher_model_cycle_aspect, launcher_model_aspect_label),
              (V{"4:3 (Native)", "21:9 (Ultrawide)"}));
    EXPECT_EQ(labels(m.get(), launcher_model_cycle_view_mode, launcher_model_view_mode_label),
              (V{"4:3 (Native)", "21:9 (Ultrawide)"}));
    // One step of the view-mode cycle from each aspect: to the next one the mask offers, else back to 4:3.
    struct Step {
        int mask, from, want;
    };
    // The step looks for the next offered aspect and wraps to 4:3. Mask 4 from 1 reaches 2; mask 2
    // from 2 finds nothing above and returns to 0. Mask 5 behaves like 4, and mask 1 leaves 4:3
    // alone, so bit 0 adds nothing.
    for (const Step& c : {Step{2, 0, 1}, Step{2, 1, 0}, Step{2, 2, 0}, Step{4, 0, 2}, Step{4, 1, 2}, Step{4, 2, 0},
                          Step{6, 0, 1}, Step{6, 1, 2}, Step{6, 2, 0}, Step{5, 0, 2}, Step{1, 0, 0}}) {
        m->aspect_mask = c.mask;
        m->settings.aspect = c.from;
        launcher_model_cycle_view_mode(m.get());
        EXPECT_EQ(m->settings.aspect, c.want) << "mask " << c.mask << " from " << c.from;
    }
    m->aspect_mask = 2;
    EXPECT_EQ(labels(m.get(), launcher_model_cycle_aspect, launcher_model_aspect_label),
              (V{"4:3 (Native)", "16:9 (Widescreen)"}));
    // Aspect 0 answers yes although bit 0 of the mask is not set. An index past the three aspects
    // answers no, and a null model still offers 4:3.
    EXPECT_EQ(launcher_model_aspect_offered(m.get(), 0), 1);
    EXPECT_EQ(launcher_model_aspect_offered(m.get(), 1), 1);
    EXPECT_EQ(launcher_model_aspect_offered(m.get(), 2), 0);
    EXPECT_EQ(launcher_model_aspect_offered(m.get(), 3), 0);
    EXPECT_EQ(launcher_model_aspect_offered(nullptr, 0), 1);

    const char* const layouts[] = {"Stacked", "Side"};
    EXPECT_STREQ(launcher_model_display_layout_label(m.get()), "Default");
    m->display_layout_labels = layouts;
    m->display_layout_count = 2;
    EXPECT_EQ(labels(m.get(), launcher_model_cycle_display_layout, launcher_model_display_layout_label),
              (V{"Stacked", "Side"}));
    // 9 is clamped to the last of the two layouts before the step, which then wraps to 0.
    m->settings.display_layout = 9;
    launcher_model_cycle_display_layout(m.get());
    EXPECT_EQ(m->settings.display_layout, 0);

    const char* const languages[] = {"English", "Deutsch"};
    m->languages = languages;
    m->language_count = 2;
    EXPECT_EQ(labels(m.get(), launcher_model_cycle_language, launcher_model_language_label), (V{"English", "Deutsch"}));

    const char* const filter_labels[] = {"Off", "xBR", "JINC"};
    // The setting holds a value from this list and not a position: xBR is stored as 4. The label
    // and value lists are read at the same index.
    const int filter_values[] = {0, 4, 7};
    m->texture_filter_labels = filter_labels;
    m->texture_filter_values = filter_values;
    m->texture_filter_count = 3;
    // 5 is in no entry. Its label is that of the first entry, and the toggle goes to the first
    // value, 0, before it starts stepping through 4 and 7.
    m->settings.texture_filter = 5;
    EXPECT_STREQ(launcher_model_texture_filter_label(m.get()), "Off");
    EXPECT_EQ(launcher_model_toggle_texture_filter(m.get()), 0);
    EXPECT_EQ(launcher_model_toggle_texture_filter(m.get()), 4);
    EXPECT_STREQ(launcher_model_texture_filter_label(m.get()), "xBR");
    EXPECT_EQ(launcher_model_toggle_texture_filter(m.get()), 7);
    EXPECT_EQ(launcher_model_toggle_texture_filter(m.get()), 0);
    EXPECT_EQ(launcher_model_normalize_texture_filter(m.get(), 7), 7);
    EXPECT_EQ(launcher_model_normalize_texture_filter(m.get(), 5), 0);
    // Without a model there is no list, so the plain rule for two filters applies: anything that
    // is not 0 becomes 1.
    EXPECT_EQ(launcher_model_normalize_texture_filter(nullptr, 5), 1);
}

// Every setter, cycle and label of the settings pages run from each value of
// a wide list and compared with its rule written out independently: the
// value set, the clamps, where an unknown value goes and what is returned.
TEST(LauncherModelSettings, EachRuleOverARangeOfValues)
{
    static const char* const modes[] = {"Mode A", "Mode B", "Mode C"};
    // Static, so the lambdas in the tables below can use these lists without capturing them, and
    // the pointers stay valid in every copy of the model.
    static const char* const layouts[] = {"Stacked", "Side", "Swap"};
    static const char* const languages[] = {"English", "Deutsch", "Français"};
    TolvikLauncherCGameInfo g = psx_info();
    auto base = new_model();
    launcher_model_init(base.get(), nullptr, &g, nullptr);
    for (uint8_t* flag : {&base->sharp_filter_offered, &base->vsync_offered, &base->fmv_filter_offered,
                          &base->screen_kind_offered, &base->scanlines_offered, &base->rewind_offered,
                          &base->run_ahead_offered, &base->solar_offered, &base->renderer_offered})
        *flag = 1;
    base->languages = languages;
    base->language_count = 3;
    base->display_layout_labels = layouts;
    base->display_layout_count = 3;
    // A copy of the console profile. The flag set next must not reach kSystemProfilePsx, which the
    // other tests share and compare by address.
    static LauncherSystemProfile cells = *base->profile;
    cells.option_flags[16] = 1;
    base->profile = &cells;

    using R = std::vector<int>;
    auto in = [](int v, std::initializer_list<int> list) { return std::find(list.begin(), list.end(), v) != list.end(); };
    // The value that follows v in a list. It wraps by the remainder: 200 in {50, 100, 150, 200}
    // has position 3, and 4 % 4 leads back to 50. A value that is not listed gives the answer
    // chosen by the caller.
    auto next_in = [](int v, std::vector<int> list, int unknown) {
        const auto it = std::find(list.begin(), list.end(), v);
        return it == list.end() ? unknown : list[size_t(it - list.begin() + 1) % list.size()];
    };
    auto clampi = [](int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); };
    // run applies a function of the model to the value and returns what can be seen afterwards;
    // want works out the same from the value alone. The result is a vector, so a return value and
    // a stored field can be compared in one go.
    struct IntRule {
        const char* name;
        std::function<R(LauncherModel*, int)> run;
        std::function<R(int)> want;
    };
    // Each entry ends with its rule written as an expression over v. When a rule of the model is
    // changed on purpose, that expression has to change with it.
    const std::vector<IntRule> int_rules = {
        {"set_scale", [](LauncherModel* m, int v) { launcher_model_set_scale(m, v); return R{m->settings.window_scale}; },
         [](int v) { return R{v <= 0 ? 1 : std::min(v, 6)}; }},
        {"set_scale fullscreen",
         [](LauncherModel* m, int v) {
             // Fullscreen locks the scale for both ways of changing it, so the setter and the
             // cycle are called one after the other and the 3 must survive both.
             m->settings.fullscreen = 2;
             m->settings.window_scale = 3;
             launcher_model_set_scale(m, v);
             launcher_model_cycle_scale(m);
             return R{m->settings.window_scale};
         },
         [](int) { return R{3}; }},
        {"cycle_scale",
         [](LauncherModel* m, int v) { m->settings.window_scale = v; launcher_model_cycle_scale(m); return R{m->settings.window_scale}; },
         [](int v) { return R{v >= 1 && v <= 5 ? v + 1 : 1}; }},
        {"cycle_window_size",
         [](LauncherModel* m, int v) {
             m->settings.window_width = v;
             const int r = launcher_model_cycle_window_size(m);
             return R{r, m->settings.window_width};
         },
         [next_in](int v) {
             int w = next_in(v, {960, 1280, 1600, 1920}, -1);
             // For a width outside the list the next larger one is taken: 1000 gives 1280 and 1201
             // also gives 1280. Above 1920 there is none, so the step wraps to 960.
             if (w < 0) w = v < 960 ? 960 : v < 1280 ? 1280 : v < 1600 ? 1600 : v < 1920 ? 1920 : 960;
             return R{w, w};
         }},
        {"set_fullscreen", [](LauncherModel* m, int v) { launcher_model_set_fullscreen(m, v); return R{m->settings.fullscreen}; },
         [clampi](int v) { return R{clampi(v, 0, 2)}; }},
        {"cycle_fullscreen",
         [](LauncherModel* m, int v) {
             // The return value is the new mode and is compared beside the stored field. An
             // unknown mode is clamped first: 7 counts as 2, so the step ends at 0.
             m->settings.fullscreen = v;
             const int r = launcher_model_cycle_fullscreen(m);
             return R{r, m->settings.fullscreen};
         },
         [clampi](int v) { return R{(clampi(v, 0, 2) + 1) % 3, (clampi(v, 0, 2) + 1) % 3}; }},
        {"toggle_fullscreen",
         [](LauncherModel* m, int v) {
             // Any value except 0 counts as fullscreen, negative ones included, so it goes to 0.
             m->settings.fullscreen = v;
             const int r = launcher_model_toggle_fullscreen(m);
             return R{r, m->settings.fullscreen};
         },
         [](int v) { return R{v ? 0 : 1, v ? 0 : 1}; }},
        {"set_vsync psx", [](LauncherModel* m, int v) { m->settings.vsync = 9; launcher_model_set_vsync(m, v); return R{m->settings.vsync}; },
         [](int v) { return R{v >= 1 && v <= 4 ? v : 9}; }},
        {"set_vsync other",
         [](LauncherModel* m, int v) {
             // Another console's profile on this copy lowers the highest vsync choice from 4 to 3.
             // The 9 stored before the call shows whether a refused value left the field
             // untouched.
             m->profile = &kSystemProfileSnes;
             m->settings.vsync = 9;
             launcher_model_set_vsync(m, v);
             return R{m->settings.vsync};
         },
         [](int v) { return R{v >= 1 && v <= 3 ? v : 9}; }},
        {"cycle_vsync psx", [](LauncherModel* m, int v) { m->settings.vsync = v; launcher_model_cycle_vsync(m); return R{m->settings.vsync}; },
         [](int v) { return R{v < 1 || v > 4 ? 2 : v == 4 ? 1 : v + 1}; }},
        {"cycle_vsync other",
         [](LauncherModel* m, int v) {
             // A stored 4, from a console that has it, steps to 1 here, like 3. A value outside 1
             // to 4 counts as 1, on, and steps to 2.
             m->profile = &kSystemProfileSnes;
             m->settings.vsync = v;
             launcher_model_cycle_vsync(m);
             return R{m->settings.vsync};
         },
         [](int v) { return R{v < 1 || v > 4 ? 2 : v >= 3 ? 1 : v + 1}; }},
        {"toggle_vsync", [](LauncherModel* m, int v) { m->settings.vsync = v; launcher_model_toggle_vsync(m); return R{m->settings.vsync}; },
         [](int v) { return R{v == 2 ? 1 : 2}; }},
        {"cycle_supersampling",
         [](LauncherModel* m, int v) {
             // The return value is the setting before the step, unclamped, so INT_MIN comes back
             // as INT_MIN. The stored value is clamped to 1 to 4 and then stepped: 4 % 4 + 1 gives
             // 1.
             m->settings.supersampling = v;
             const int r = launcher_model_cycle_supersampling(m);
             return R{r, m->settings.supersampling};
         },
         [clampi](int v) { return R{v, v == 0 ? 2 : clampi(v, 1, 4) % 4 + 1}; }},
        {"cycle_aa",
         [](LauncherModel* m, int v) {
             // Again the old value is returned. A level that is not in the list, such as 3, goes
             // to 0.
             m->settings.anti_aliasing = v;
             const int r = launcher_model_cycle_aa(m);
             return R{r, m->settings.anti_aliasing};
         },
         [next_in](int v) { return R{v, next_in(v, {0, 2, 4, 8}, 0)}; }},
        {"toggle_texture_filter",
         [](LauncherModel* m, int v) {
             // The third result asks for the normalised form of v after the toggle has changed the
             // setting. It must follow the argument and not the stored value.
             m->settings.texture_filter = v;
             const int r = launcher_model_toggle_texture_filter(m);
             return R{r, m->settings.texture_filter, launcher_model_normalize_texture_filter(m, v)};
         },
         [](int v) { return R{v ? 0 : 1, v ? 0 : 1, v ? 1 : 0}; }},
        {"cycle_fmv_filter", [](LauncherModel* m, int v) { m->settings.fmv_filter = v; launcher_model_cycle_fmv_filter(m); return R{m->settings.fmv_filter}; },
         [](int v) { return R{v >= 1 && v <= 3 ? v + 1 : 1}; }},
        {"set_screen_kind", [](LauncherModel* m, int v) { launcher_model_set_screen_kind(m, v); return R{m->settings.screen_kind}; },
         [clampi](int v) { return R{clampi(v, 0, 3)}; }},
        {"cycle_screen_kind",
         [](LauncherModel* m, int v) {
             // The return value tells whether the step wrapped to 0. From 3 the stored kind is 0
             // and the answer 1; from -7 the kind is 1 and the answer 0.
             m->settings.screen_kind = v;
             const int r = launcher_model_cycle_screen_kind(m);
             return R{r, m->settings.screen_kind};
         },
         [clampi](int v) {
             const int k = v < 0 ? 1 : (clampi(v, 0, 3) + 1) % 4;
             return R{k == 0 ? 1 : 0, k};
         }},
        {"set_scanline_strength_pct",
         [](LauncherModel* m, int v) { launcher_model_set_scanline_strength_pct(m, v); return R{m->settings.scanline_strength}; },
         [](int v) { return R{v <= 0 ? 1 : std::min(v, 100)}; }},
        {"scanline_strength_pct", [](LauncherModel* m, int v) { m->settings.scanline_strength = v; return R{launcher_model_scanline_strength_pct(m)}; },
         [](int v) { return R{v >= 1 && v <= 100 ? v : 50}; }},
        {"toggle_scanlines",
         [](LauncherModel* m, int v) {
             // Starts switched off, so the first toggle turns scanlines on and the second off. The
             // strength is read in between and at the end: a 0 becomes 50 on the way on and stays
             // 50 after the way off.
             m->settings.scanlines = 0;
             m->settings.scanline_strength = v;
             launcher_model_toggle_scanlines(m);
             const int on = m->settings.scanline_strength;
             launcher_model_toggle_scanlines(m);
             return R{on, m->settings.scanlines, m->settings.scanline_strength};
         },
         [](int v) { return R{v == 0 ? 50 : v, 0, v == 0 ? 50 : v}; }},
        {"cycle_interp_fps",
         [](LauncherModel* m, int v) {
             // Both results are the new value. Unknown rates go to 0 here, while the audio-rate
             // rule below sends them to its first entry, 32000.
             m->settings.interp_fps = v;
             const int r = launcher_model_cycle_interp_fps(m);
             return R{r, m->settings.interp_fps};
         },
         [next_in](int v) { const int n = next_in(v, {0, 90, 120, 144, 165, 240}, 0); return R{n, n}; }},
        {"cycle_freq",
         [](LauncherModel* m, int v) {
             m->settings.audio_rate = v;
             const int r = launcher_model_cycle_freq(m);
             return R{r, m->settings.audio_rate};
         },
         [next_in](int v) { const int n = next_in(v, {32000, 44100, 48000, 32040}, 32000); return R{n, n}; }},
        {"cycle_rewind_depth",
         [](LauncherModel* m, int v) { m->settings.rewind_depth = v; launcher_model_cycle_rewind_depth(m); return R{m->settings.rewind_depth}; },
         [next_in](int v) { return R{next_in(v, {50, 100, 150, 200}, 100)}; }},
        {"cycle_rewind_interval",
         [](LauncherModel* m, int v) {
             // An unknown interval counts as 15, so its step gives 30, the same as from a stored
             // 15.
             m->settings.rewind_interval = v;
             launcher_model_cycle_rewind_interval(m);
             return R{m->settings.rewind_interval};
         },
         [next_in](int v) { return R{next_in(v, {1, 4, 8, 12, 15, 30}, 30)}; }},
        {"set_run_ahead", [](LauncherModel* m, int v) { launcher_model_set_run_ahead(m, v); return R{m->settings.run_ahead}; },
         [clampi](int v) { return R{clampi(v, 0, 4)}; }},
        {"cycle_deadzone_pct",
         [](LauncherModel* m, int v) {
             // Pads 0 and 1 get different values first. The step is worked out from pad 0 and
             // written to both, while the third entry, which stays 0, shows that no more than two
             // are touched.
             m->settings.deadzone[0] = v;
             m->settings.deadzone[1] = 77;
             launcher_model_cycle_deadzone_pct(m);
             return R{m->settings.deadzone[0], m->settings.deadzone[1], m->settings.deadzone[2]};
         },
         [clampi](int v) {
             // Rounds down to a multiple of 5 before the step: 47 / 5 * 5 is 45 and the step gives
             // 50, while 50 itself wraps to 0. The clamp comes first, so extreme values cannot
             // overflow.
             const int cur = clampi(v, 0, 50) / 5 * 5;
             const int n = cur == 50 ? 0 : cur + 5;
             return R{n, n, 0};
         }},
        {"cycle_language", [](LauncherModel* m, int v) { m->settings.language = v; launcher_model_cycle_language(m); return R{m->settings.language}; },
         [clampi](int v) { return R{(clampi(v, 0, 2) + 1) % 3}; }},
        {"cycle_display_layout",
         [](LauncherModel* m, int v) {
             // Out-of-range positions are clamped into the three layouts and then stepped: 9
             // counts as 2 and wraps to 0, -1 counts as 0 and gives 1.
             m->settings.display_layout = v;
             launcher_model_cycle_display_layout(m);
             return R{m->settings.display_layout};
         },
         [clampi](int v) { return R{(clampi(v, 0, 2) + 1) % 3}; }},
        {"cycle_aspect modes",
         [](LauncherModel* m, int v) {
             // A list of the game's own modes makes the aspect an index into that list, so the
             // mask plays no part in this rule.
             m->view_mode_labels = modes;
             m->view_mode_count = 3;
             m->settings.aspect = v;
             launcher_model_cycle_aspect(m);
             return R{m->settings.aspect};
         },
         [clampi](int v) { return R{v < 0 ? 1 : (clampi(v, 0, 2) + 1) % 3}; }},
        {"set_solar",
         [](LauncherModel* m, int v) {
             // One value goes through three setters with different ranges. For 9 the results are
             // 1, 8 and 300; for 5000 in place of it they would be 1, 8 and 1200.
             launcher_model_set_solar_source(m, v);
             launcher_model_set_solar_manual_step(m, v);
             launcher_model_set_solar_full_sun(m, v);
             return R{m->settings.solar_source, m->settings.solar_manual_step, m->settings.solar_full_sun};
         },
         [clampi](int v) { return R{v ? 1 : 0, clampi(v, 0, 8), clampi(v, 300, 1200)}; }},
        {"renderer, nothing listed",
         [](LauncherModel* m, int v) {
             // Three functions read the same start value, and each overwrites the setting, so it
             // is set again before the next one. The setter clamps, the toggle treats any nonzero
             // value as 1, and so does the apply step.
             launcher_model_set_renderer(m, v);
             const int set = m->settings.renderer;
             m->settings.renderer = v;
             launcher_model_toggle_renderer(m);
             const int toggled = m->settings.renderer;
             m->settings.renderer = v;
             launcher_model_apply_renderer_settings(m);
             return R{set, toggled, m->settings.renderer};
         },
         [clampi](int v) { return R{clampi(v, 0, 1), v ? 0 : 1, v ? 1 : 0}; }},
    };
    // The values sit on and beside the limits and list entries of the rules, for example 49, 50
    // and 51. INT_MIN and INT_MAX would expose a rule that adds before it clamps.
    const int values[] = {INT_MIN, -101, -7, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 14, 15, 16, 17, 29, 30, 31, 44,
                          45, 46, 49, 50, 51, 89, 90, 91, 99, 100, 101, 120, 144, 149, 150, 165, 199, 200, 201, 240,
                          299, 300, 301, 959, 960, 1000, 1199, 1200, 1201, 1280, 1600, 1920, 1921, 32000, 32040,
                          44100, 48000, INT_MAX};
    for (const IntRule& r : int_rules)
        for (int v : values) {
            // A fresh copy for each value, because the rules change the profile, the lists and
            // other settings on their way. The base model stays as it was prepared.
            LauncherModel m = *base;
            EXPECT_EQ(r.run(&m, v), r.want(v)) << r.name << " from " << v;
        }

    // The two scaling-filter controls over every state of the switches.
    for (int bits = 0; bits < 8; ++bits) {
        // Bit 0 is the offer, bit 1 the linear switch and bit 2 the sharp switch, so the eight
        // numbers are the eight combinations.
        const int offered = bits & 1, linear = (bits >> 1) & 1, sharp = (bits >> 2) & 1;
        LauncherModel m = *base;
        m.sharp_filter_offered = uint8_t(offered);
        m.settings.linear_filter = linear;
        m.settings.sharp_filter = sharp;
        launcher_model_toggle_filter(&m);
        // Linear always flips. Sharp is cleared in one case: linear has just been turned on and
        // the sharp filter is offered; in the others it stays.
        EXPECT_EQ(R({m.settings.linear_filter, m.settings.sharp_filter}), R({!linear, !linear && offered ? 0 : sharp}))
            << "toggle " << bits;
        // The toggle above changed both switches, so the start state is set again before the cycle
        // is tried on the same copy.
        m.settings.linear_filter = linear;
        m.settings.sharp_filter = sharp;
        launcher_model_cycle_scaling_filter(&m);
        // From nearest to linear, to sharp, and back to nearest. Sharp is looked at before linear,
        // so a state with both on also returns to nearest. Without the offer nothing moves.
        const R cycled = !offered ? R{linear, sharp} : sharp ? R{0, 0} : linear ? R{0, 1} : R{1, 0};
        EXPECT_EQ(R({m.settings.linear_filter, m.settings.sharp_filter}), cycled) << "cycle " << bits;
    }

    // The texture filter's value and label lists, each present or not, from every start.
    static const int filter_values[] = {0, 4, 7};
    static const int one_value[] = {5};
    static const char* const filter_labels[] = {"Off", "xBR", "JINC"};
    static const char* const one_filter_label[] = {"Only"};
    struct FilterList {
        const int* values;
        const char* const* labels;
        int count;
    };
    // The rows cover a full list, a list of one, values without labels, labels without values, and
    // a count of 0 with both pointers set. The last one must behave as if there were no list.
    for (const FilterList& l : {FilterList{filter_values, filter_labels, 3}, FilterList{one_value, one_filter_label, 1},
                                FilterList{filter_values, nullptr, 3}, FilterList{nullptr, filter_labels, 3},
                                FilterList{filter_values, filter_labels, 0}})
        for (int v : {-1, 0, 1, 4, 5, 7, 9}) {
            LauncherModel m = *base;
            m.texture_filter_values = l.values;
            m.texture_filter_labels = l.labels;
            m.texture_filter_count = l.count;
            m.settings.texture_filter = v;
            // Values and labels are judged separately: labels alone still name the filter, and
            // values alone still drive the toggle. Either of them needs a positive count.
            const bool values = l.values && l.count > 0, labels = l.labels && l.count > 0;
            // Position of the stored value, or -1 when it is not listed or there are no values.
            // The condition on at keeps the first match.
            int at = -1;
            for (int i = 0; values && i < l.count; ++i)
                if (l.values[i] == v && at < 0) at = i;
            const std::string where = std::to_string(l.count) + (l.values ? " values" : "") +
                                      (l.labels ? " labels" : "") + " from " + std::to_string(v);
            EXPECT_EQ(std::string(launcher_model_texture_filter_label(&m)),
                      labels ? l.labels[at < 0 ? 0 : at] : v ? "Bilinear" : "Nearest")
                << where;
            EXPECT_EQ(launcher_model_normalize_texture_filter(&m, v), values ? (at < 0 ? l.values[0] : v) : v ? 1 : 0)
                << where;
            // A listed value moves to its neighbour with a wrap; an unlisted one goes to the first
            // entry. Without values the toggle falls back to switching between 0 and 1.
            const int next = values ? (at < 0 ? l.values[0] : l.values[(at + 1) % l.count]) : v ? 0 : 1;
            EXPECT_EQ(launcher_model_toggle_texture_filter(&m), next) << where;
            EXPECT_EQ(m.settings.texture_filter, next) << where;
        }

    // Screen kinds from the console's own list when it has one (names and a positive count).
    static const char* const kinds[] = {"Sharp", "Soft", "Warm"};
    static const char* const default_kinds[] = {"Raw", "CRT", "Composite", "Trinitron"};
    for (int list = 0; list < 5; ++list) {
        // Static, and filled again for each list, because the model holds a pointer to it. Names
        // and count are then replaced while the rest of the console profile stays as it is.
        static LauncherSystemProfile profile;
        profile = *base->profile;
        const int counts[] = {3, 1, 0, 3, 2};
        profile.screen_kind_names = list == 3 ? nullptr : kinds;
        profile.screen_kind_count = counts[list];
        // The console's own list counts when the names are there and the count is positive. List 2
        // has a count of 0 and list 3 has no names, so both use the four built-in kinds.
        const bool own = profile.screen_kind_names && profile.screen_kind_count > 0;
        const int count = own ? profile.screen_kind_count : 4;
        for (int v : {-2, -1, 0, 1, 2, 3, 4, 9}) {
            LauncherModel m = *base;
            m.profile = &profile;
            m.settings.screen_kind = v;
            const std::string where = "list " + std::to_string(list) + " from " + std::to_string(v);
            EXPECT_EQ(launcher_model_screen_kind_count(&m), count) << where;
            const char* const* names = own ? kinds : default_kinds;
            EXPECT_STREQ(launcher_model_screen_kind_label(&m), names[clampi(v, 0, count - 1)]) << where;
            const int k = v < 0 ? 1 : (clampi(v, 0, count - 1) + 1) % count;
            EXPECT_EQ(launcher_model_cycle_screen_kind(&m), k == 0 ? 1 : 0) << where;
            EXPECT_EQ(m.settings.screen_kind, k) << where;
            // Called after the cycle on the same copy. That is harmless, since the setter stores
            // the clamped value whatever was there before.
            launcher_model_set_screen_kind(&m, v);
            EXPECT_EQ(m.settings.screen_kind, clampi(v, 0, count - 1)) << where;
        }
    }

    // A shader path switches to the second renderer's id only when there is one, and only a non-empty path switches.
    static const char* const two_ids[] = {"software", "opengl"};
    // n is the number of renderer ids the game lists, and with 0 the pointer is null as well.
    // Switching to the second renderer must work with too few ids.
    for (int n : {0, 1, 2})
        for (const char* path : {(const char*)nullptr, "", "/s.glsl"}) {
            LauncherModel m = *base;
            m.shader_offered = 1;
            m.renderer_ids = n ? two_ids : nullptr;
            m.renderer_id_count = n;
            m.settings.present_mode = 0;
            m.settings.renderer = 0;
            copy_str(m.settings.renderer_id, sizeof m.settings.renderer_id, "software");
            copy_str(m.settings.shader_path, sizeof m.settings.shader_path, "/old.glsl");
            launcher_model_set_shader_path(&m, path);
            // Null and empty text are both stored as an empty path but do not switch the renderer.
            // Mode, index and id then keep the values set above.
            const bool set = path && *path;
            EXPECT_STREQ(m.settings.shader_path, path ? path : "") << n;
            EXPECT_EQ(m.settings.present_mode, set ? 2 : 0) << n;
            EXPECT_EQ(m.settings.renderer, set ? 1 : 0) << n;
            // With two ids the second renderer is "opengl". With one or none there is no id for
            // index 1, so the field is emptied although the index still becomes 1.
            EXPECT_STREQ(m.settings.renderer_id, !set ? "software" : n == 2 ? "opengl" : "") << n;
            m.shader_offered = 0;
            copy_str(m.settings.shader_path, sizeof m.settings.shader_path, "/kept.glsl");
            launcher_model_clear_shader_path(&m);
            EXPECT_STREQ(m.settings.shader_path, "/kept.glsl") << "not offered";
        }

    // Switching scanlines off keeps a zero strength.
    {
        LauncherModel m = *base;
        m.settings.scanlines = 1;
        m.settings.scanline_strength = 0;
        launcher_model_toggle_scanlines(&m);
        EXPECT_EQ(m.settings.scanlines, 0);
        EXPECT_EQ(m.settings.scanline_strength, 0);
    }

    // The internal-resolution rows exist only with the choice offered and labels, values and a positive count.
    static const int res_values[] = {1, 2, 4};
    static const char* const res_labels[] = {"Native", "2x", "4x"};
    // The low three bits switch offer, labels and values; the rest, 0 to 2, picks a count of 0, 1
    // or 3. Eight combinations times three counts make 24.
    for (int bits = 0; bits < 24; ++bits) {
        const int offered = bits & 1, with_labels = (bits >> 1) & 1, with_values = (bits >> 2) & 1;
        const int count = std::array{0, 1, 3}[size_t(bits >> 3)];
        // The one condition behind the whole row. When any part is missing, the getters answer
        // with 0, -1, empty text or null, and the setters leave the stored value alone.
        const bool on = offered && with_labels && with_values && count > 0;
        for (int v : {0, 1, 2, 4, 8}) {
            LauncherModel m = *base;
            m.internal_resolution_offered = uint8_t(offered);
            m.internal_resolution_labels = with_labels ? res_labels : nullptr;
            m.internal_resolution_values = with_values ? res_values : nullptr;
            m.internal_resolution_count = count;
            m.internal_resolution_note = "note";
            m.settings.internal_resolution = v;
            const std::string where = std::to_string(bits) + " at " + std::to_string(v);
            // Stays -1 unless the row exists and the value is among the counted entries. With a
            // count of 1, the stored 2 is not found although it stands in the array.
            int at = -1;
            for (int i = 0; on && i < count; ++i)
                if (res_values[i] == v) at = i;
            EXPECT_EQ(launcher_model_internal_resolution_offered(&m), on ? 1 : 0) << where;
            EXPECT_EQ(launcher_model_internal_resolution_count(&m), on ? count : 0) << where;
            EXPECT_EQ(launcher_model_internal_resolution_index(&m), at) << where;
            EXPECT_STREQ(launcher_model_internal_resolution_label(&m), at < 0 ? "" : res_labels[at]) << where;
            for (int i = -1; i <= 3; ++i)
                EXPECT_STREQ(launcher_model_internal_resolution_label_at(&m, i), on && i >= 0 && i < count ? res_labels[i] : "")
                    << where << " label " << i;
            // Compares pointers, since the function hands out the game's own text or null.
            EXPECT_EQ(launcher_model_internal_resolution_note(&m), on ? m.internal_resolution_note : nullptr) << where;
            launcher_model_apply_internal_resolution_settings(&m);
            // An unlisted value becomes the first entry's value, 1. When the row does not exist,
            // the stored value is kept even if it is in no list.
            EXPECT_EQ(m.settings.internal_resolution, on && at < 0 ? 1 : v) << where;
            for (int i : {-1, 0, 1, 2, 3}) {
                // Set back for each index, because an accepted one overwrites the value that a
                // refused one is expected to leave.
                m.settings.internal_resolution = v;
                launcher_model_set_internal_resolution(&m, i);
                EXPECT_EQ(m.settings.internal_resolution, on && i >= 0 && i < count ? res_values[i] : v) << where << " set " << i;
            }
        }
    }

    // The plain switches flip from any stored value; an offered switch flips only where the game offers it.
    struct Flip {
        // Pointers to members let one loop cover all the switches. A null offered member marks a
        // switch that needs no offer and therefore flips in both rounds.
        const char* name;
        int TolvikLauncherCSettings::*field;
        void (*op)(LauncherModel*);
        uint8_t LauncherModel::*offered;
    };
    const Flip flips[] = {
        {"frame_interp", &TolvikLauncherCSettings::frame_interp, launcher_model_toggle_frame_interp, nullptr},
        {"spu_hq", &TolvikLauncherCSettings::spu_hq, launcher_model_toggle_spu_hq, nullptr},
        {"skip_fmv", &TolvikLauncherCSettings::skip_fmv, launcher_model_toggle_skip_fmv, nullptr},
        {"turbo_loads", &TolvikLauncherCSettings::turbo_loads, [](LauncherModel* x) { (void)launcher_model_toggle_turbo_loads(x); }, nullptr},
        {"integer_scale", &TolvikLauncherCSettings::integer_scale, launcher_model_toggle_integer_scale, &LauncherModel::integer_scale_offered},
        {"affine_filter", &TolvikLauncherCSettings::affine_filter, launcher_model_toggle_affine_filter, &LauncherModel::affine_filter_offered},
        {"frame_blend", &TolvikLauncherCSettings::frame_blend, launcher_model_toggle_frame_blend, &LauncherModel::frame_blend_offered},
        {"widescreen", &TolvikLauncherCSettings::widescreen, launcher_model_toggle_widescreen, &LauncherModel::widescreen_offered},
        {"adaptive_view", &TolvikLauncherCSettings::adaptive_view, launcher_model_toggle_adaptive_view, &LauncherModel::adaptive_view_offered},
        {"rewind_enabled", &TolvikLauncherCSettings::rewind_enabled, launcher_model_toggle_rewind_enabled, &LauncherModel::rewind_offered},
        {"msu1_enabled", &TolvikLauncherCSettings::msu1_enabled, launcher_model_toggle_msu1, &LauncherModel::msu1_offered},
        {"hd_pack", &TolvikLauncherCSettings::hd_pack, launcher_model_toggle_hdpack, &LauncherModel::hd_pack_offered},
    };
    for (const Flip& fl : flips)
        for (int offered : {0, 1})
            for (int v : {-3, 0, 1, 2}) {
                LauncherModel m = *base;
                if (fl.offered) m.*fl.offered = uint8_t(offered);
                m.settings.*fl.field = v;
                fl.op(&m);
                // !v and not 1 - v: a stored -3 or 2 counts as on and becomes 0. After one flip
                // the setting holds 0 or 1.
                EXPECT_EQ(m.settings.*fl.field, !fl.offered || offered ? !v : v) << fl.name << " from " << v << " offered " << offered;
            }

    // Steps by a delta from a stored value (no sums past the int range).
    for (int v : {-7, -1, 0, 1, 2, 5, 8, 15, 16, 17, 50, 99, 100, 101})
        for (int d : {-200, -17, -9, -8, -1, 0, 1, 7, 8, 9, 99, 100, 101}) {
            // The two settings are independent, so one copy serves both steps.
            LauncherModel m = *base;
            m.settings.widescreen_cells = v;
            launcher_model_ws_cells_delta(&m, d);
            // A stored 0 stands for the default of 8 cells, so 0 with a delta of 1 gives 9. The
            // result is clamped to 1 to 16; 16 plus 7 stays at 16.
            EXPECT_EQ(m.settings.widescreen_cells, clampi((v == 0 ? 8 : v) + d, 1, 16)) << v << " + " << d;
            m.settings.volume = v;
            launcher_model_volume_delta(&m, d);
            EXPECT_EQ(m.settings.volume, clampi(v + d, 0, 100)) << v << " + " << d;
        }

    // The same arrangement as the number rules, for texts: run stores the value and returns the
    // label, want builds the label from the value.
    struct LabelRule {
        const char* name;
        std::function<std::string(LauncherModel*, int)> run;
        std::function<std::string(int)> want;
    };
    // Formats one number. All formats passed to it contain a single %d, and the results fit well
    // into the 64 characters.
    auto f = [](const char* format, int v) {
        char text[64];
        std::snprintf(text, sizeof text, format, v);
        return std::string(text);
    };
    // Labels and steps read an odd value in their own ways. A rewind depth of 7 is labelled 50,
    // and vsync 9 is labelled "On", but a frame rate of 100 is shown as "100 fps" and an audio
    // rate as it stands, because those labels do not check a list.
    const std::vector<LabelRule> label_rules = {
        {"scale", [](LauncherModel* m, int v) { m->settings.window_scale = v; return std::string(launcher_model_scale_label(m)); },
         [f](int v) { return f("%dx", v >= 2 ? v : 1); }},
        {"fullscreen", [](LauncherModel* m, int v) { m->settings.fullscreen = v; return std::string(launcher_model_fullscreen_label(m)); },
         [clampi](int v) { return std::string(std::array{"Off", "Borderless", "Exclusive"}[size_t(clampi(v, 0, 2))]); }},
        {"vsync", [](LauncherModel* m, int v) { m->settings.vsync = v; return std::string(launcher_model_vsync_label(m)); },
         [](int v) { return std::string(v == 2 ? "Off" : v == 3 ? "Adaptive" : v == 4 ? "VRR" : "On"); }},
        {"supersampling",
         [](LauncherModel* m, int v) { m->settings.supersampling = v; return std::string(launcher_model_supersampling_label(m)); },
         [f](int v) { return v >= 2 && v <= 4 ? f("%dx", v) : "1x"; }},
        {"aa", [](LauncherModel* m, int v) { m->settings.anti_aliasing = v; return std::string(launcher_model_aa_label(m)); },
         [](int v) { return std::string(v == 0 ? "Off" : v == 2 ? "2x" : v == 4 ? "4x" : v == 8 ? "8x" : "On"); }},
        {"texture filter",
         [](LauncherModel* m, int v) { m->settings.texture_filter = v; return std::string(launcher_model_texture_filter_label(m)); },
         [](int v) { return std::string(v ? "Bilinear" : "Nearest"); }},
        {"fmv filter", [](LauncherModel* m, int v) { m->settings.fmv_filter = v; return std::string(launcher_model_fmv_filter_label(m)); },
         [](int v) { return std::string(v == 1 ? "Nearest" : v == 2 ? "Bilinear" : v == 3 ? "Sharp" : "Bicubic"); }},
        {"screen kind", [](LauncherModel* m, int v) { m->settings.screen_kind = v; return std::string(launcher_model_screen_kind_label(m)); },
         [clampi](int v) { return std::string(std::array{"Raw", "CRT", "Composite", "Trinitron"}[size_t(clampi(v, 0, 3))]); }},
        {"interp fps", [](LauncherModel* m, int v) { m->settings.interp_fps = v; return std::string(launcher_model_interp_fps_label(m)); },
         [f](int v) { return v == 0 ? std::string("Display refresh") : f("%d fps", v); }},
        {"freq", [](LauncherModel* m, int v) { m->settings.audio_rate = v; return std::string(launcher_model_freq_label(m)); },
         [f](int v) { return f("%d Hz", v); }},
        {"rewind depth",
         [](LauncherModel* m, int v) { m->settings.rewind_depth = v; return std::string(launcher_model_rewind_depth_label(m)); },
         [f, in](int v) { return f("%d", in(v, {50, 100, 150, 200}) ? v : 50); }},
        {"rewind interval",
         [](LauncherModel* m, int v) { m->settings.rewind_interval = v; return std::string(launcher_model_rewind_interval_label(m)); },
         [f, in](int v) { return f("%d", in(v, {1, 4, 8, 12, 15, 30}) ? v : 15); }},
        {"deadzone", [](LauncherModel* m, int v) { m->settings.deadzone[0] = v; return std::string(launcher_model_deadzone_pct_label(m)); },
         [f, clampi](int v) { return f("%d%%", clampi(v, 0, 50)); }},
        {"ws cells", [](LauncherModel* m, int v) { m->settings.widescreen_cells = v; return std::string(launcher_model_ws_cells_label(m)); },
         [f, clampi](int v) { return f("%d cells", v == 0 ? 8 : clampi(v, 1, 16)); }},
        {"aspect", [](LauncherModel* m, int v) { m->settings.aspect = v; return std::string(launcher_model_aspect_label(m)); },
         [clampi](int v) {
             return std::string(std::array{"4:3 (Native)", "16:9 (Widescreen)", "21:9 (Ultrawide)"}[size_t(clampi(v, 0, 2))]);
         }},
        {"aspect modes",
         [](LauncherModel* m, int v) {
             // With the game's own modes the aspect row and the view row must give the same name,
             // so the two labels are joined and compared together.
             m->view_mode_labels = modes;
             m->view_mode_count = 3;
             m->settings.aspect = v;
             return std::string(launcher_model_aspect_label(m)) + "|" + launcher_model_view_mode_label(m);
         },
         [clampi](int v) { return std::string(modes[clampi(v, 0, 2)]) + "|" + modes[clampi(v, 0, 2)]; }},
        {"layout",
         [](LauncherModel* m, int v) { m->settings.display_layout = v; return std::string(launcher_model_display_layout_label(m)); },
         [clampi](int v) { return std::string(layouts[clampi(v, 0, 2)]); }},
        {"language", [](LauncherModel* m, int v) { m->settings.language = v; return std::string(launcher_model_language_label(m)); },
         [clampi](int v) { return std::string(languages[clampi(v, 0, 2)]); }},
    };
    for (const LabelRule& r : label_rules)
        for (int v : values) {
            LauncherModel m = *base;
            EXPECT_EQ(r.run(&m, v), r.want(v)) << r.name << " of " << v;
        }

    // The window size with its height for each aspect (4:3 at 0 or below, 16:9, 21:9 at 2 or more).
    for (int w : {-5, 0, 1, 100, 959, 960, 1000, 1280, 1921, 4000})
        for (int a : {-1, 0, 1, 2, 3}) {
            LauncherModel m = *base;
            m.settings.window_width = w;
            m.settings.aspect = a;
            // Widths of 0 or less are shown as 960. Positive ones are taken as they are, also when
            // they are not in the list.
            const int width = w > 0 ? w : 960;
            // Whole-number division rounds down: width 1000 gives 750 at 4:3, 562 at 16:9 and 428
            // at 21:9. The multiplication has to come first, or 9 / 16 would already be 0.
            const int height = a <= 0 ? width * 3 / 4 : a == 1 ? width * 9 / 16 : width * 9 / 21;
            EXPECT_EQ(std::string(launcher_model_window_size_label(&m)), f("%d × ", width) + std::to_string(height))
                << w << " at aspect " << a;
        }
}

// The renderer rules for each way a game lists its renderers, from every
// stored index and id, against the rules written out; and the aspect rules
// over every mask, lock and list size.
TEST(LauncherModelSettings, RendererAndAspectRulesFromEveryStart)
{
    // A null entry and a doubled "gl" are in the list on purpose. A search must skip the null
    // without comparing it and stop at the first "gl", index 2 and not 4.
    static const char* const ids[] = {"sw", nullptr, "gl", "vk", "gl"};
    static const char* const id_labels[] = {"Software", "", nullptr};
    // The null label stands before the first label with "OpenGL" in it, so the search for that
    // word has to get past it.
    static const char* const plain[] = {"Soft", nullptr, "Fast OpenGL", "Other OpenGL"};
    static const char* const one_id[] = {"only"};
    static const char* const one_label[] = {"Solo"};
    static const char* const all_gl[] = {"OpenGL A", "OpenGL B"};
    static const char* const no_gl[] = {"Soft", "Plain"};
    static const char* const profile_labels[] = {"Pixels", "Polygons"};
    TolvikLauncherCGameInfo none{};
    auto base = new_model();
    launcher_model_init(base.get(), nullptr, &none, nullptr);
    base->renderer_offered = 1;
    // One way of listing renderers. The two pointers and their counts are separate fields, because
    // the count decides in some functions and the pointer in others.
    struct Config {
        const char* name;
        const char* const* ids;
        int id_count;
        const char* const* labels;
        int label_count;
        bool profile_labels;
    };
    // "no ids" gives a pointer with a count of 0, which is not the same as no pointer: it leaves
    // zero choices, while "nothing" leaves the two built-in ones.
    const Config configs[] = {
        {"ids", ids, 5, id_labels, 3, false},         {"one id", one_id, 1, one_label, 1, false},
        {"one label", nullptr, 0, one_label, 1, false},         {"plain labels", nullptr, 0, plain, 4, false},
        {"OpenGL labels", nullptr, 0, all_gl, 2, false}, {"no OpenGL label", nullptr, 0, no_gl, 2, false},
        {"nothing", nullptr, 0, nullptr, 0, false},   {"profile labels", nullptr, 0, nullptr, 0, true},
        {"no ids", ids, 0, nullptr, 0, false},
    };
    // A copy of the profile with its own pair of renderer names. It is used for the labels when
    // neither ids nor labels come from the game.
    static LauncherSystemProfile with_labels = *base->profile;
    with_labels.renderer_labels = profile_labels;
    // Makes a null text printable and comparable, since building a std::string from null is
    // undefined.
    auto text = [](const char* s) { return std::string(s ? s : "(null)"); };
    auto clampi = [](int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); };
    for (const Config& c : configs) {
        const bool by_ids = c.id_count > 0;
        // The pointer decides first: with ids set, the id count is used even when it is 0.
        // Otherwise the labels count, and after them the two built-in renderers.
        const int count = c.ids ? c.id_count : c.label_count > 0 ? c.label_count : 2;
        auto id_at = [&](int i) { return std::string(by_ids && c.ids[i] ? c.ids[i] : ""); };
        // The order in which a name is found: with ids, the label at that index if it has text,
        // else the id, and empty text out of range. Without ids come the game's labels, then the
        // profile's pair, then the built-in names. The first two of these are clamped; the last
        // treats any index except 0 as OpenGL.
        auto label_at = [&](int i) -> std::string {
            if (by_ids) {
                if (i < 0 || i >= c.id_count) return "";
                if (i < c.label_count && c.labels[i] && *c.labels[i]) return c.labels[i];
                return id_at(i);
            }
            if (c.label_count > 0) return text(c.labels[clampi(i, 0, c.label_count - 1)]);
            if (c.profile_labels) return profile_labels[clampi(i, 0, 1)];
            return i == 0 ? "Software" : "OpenGL";
        };
        // Nine configurations, two offers, nine stored indexes and five stored ids make 810
        // starts. An index and an id that contradict each other are among them on purpose.
        for (int offered : {0, 1})
            for (int start : {-3, -1, 0, 1, 2, 3, 4, 5, 9})
                for (const char* start_id : {"", "sw", "gl", "vk", "none"}) {
                    const std::string where = std::string(c.name) + " from " + std::to_string(start) + " '" +
                                              start_id + "' offered " + std::to_string(offered);
                    LauncherModel m = *base;
                    m.renderer_offered = uint8_t(offered);
                    m.renderer_ids = c.ids;
                    m.renderer_id_count = c.id_count;
                    m.renderer_labels = c.labels;
                    m.renderer_label_count = c.label_count;
                    if (c.profile_labels) m.profile = &with_labels;
                    TolvikLauncherCSettings& s = m.settings;
                    // Puts index and id back before each function is tried, since most of them
                    // rewrite one or both.
                    auto reset = [&] {
                        s.renderer = start;
                        copy_str(s.renderer_id, sizeof s.renderer_id, start_id);
                    };

                    reset();
                    launcher_model_apply_renderer_settings(&m);
                    int want = start;
                    std::string want_id = start_id;
                    // The id decides and the index is ignored. An id that is not found gives entry
                    // 0, and the id is then rewritten to that entry's, so both agree afterwards.
                    if (offered && by_ids) {
                        want = 0;
                        for (int i = 0; i < c.id_count; ++i)
                            if (c.ids[i] && want_id == c.ids[i]) {
                                want = i;
                                break;
                            }
                        want_id = id_at(want);
                    } else if (offered && c.label_count > 0) {
                        // An index inside the list is kept. The search runs backwards and
                        // overwrites its result, so the lowest index naming OpenGL remains: 2 for
                        // the plain labels, and 0 when no label does.
                        if (start < 0 || start >= c.label_count) {
                            want = 0;
                            for (int i = c.label_count - 1; i >= 0; --i)
                                if (c.labels[i] && std::strstr(c.labels[i], "OpenGL")) want = i;
                        }
                    } else if (offered) {
                        want = start ? 1 : 0;
                    }
                    EXPECT_EQ(s.renderer, want) << "apply, " << where;
                    EXPECT_EQ(text(s.renderer_id), want_id) << "apply, " << where;

                    reset();
                    launcher_model_toggle_renderer(&m);
                    // The toggle clamps first and then steps with a wrap: from 9 in a list of
                    // five, 4 + 1 gives 0 again. The offer is not part of this rule, so the toggle
                    // moves without one too.
                    want = by_ids || c.label_count > 0 ? (clampi(start, 0, (by_ids ? c.id_count : c.label_count) - 1) + 1) %
                                                               (by_ids ? c.id_count : c.label_count)
                                                         : start ? 0 : 1;
                    EXPECT_EQ(s.renderer, want) << "toggle, " << where;
                    // Without ids the toggle leaves the stored id alone. The setter further down
                    // differs: it empties the id in that case.
                    EXPECT_EQ(text(s.renderer_id), by_ids ? id_at(want) : std::string(start_id)) << "toggle, " << where;

                    reset();
                    launcher_model_set_renderer(&m, start);
                    // Two things block the setter: a renderer row that is not offered, and a list
                    // without entries. Then neither index nor id may change.
                    if (offered && count > 0) {
                        EXPECT_EQ(s.renderer, clampi(start, 0, count - 1)) << "set, " << where;
                        EXPECT_EQ(text(s.renderer_id), id_at(clampi(start, 0, count - 1))) << "set, " << where;
                    } else {
                        EXPECT_EQ(s.renderer, start) << "set, " << where;
                        EXPECT_EQ(text(s.renderer_id), start_id) << "set, " << where;
                    }

                    reset();
                    launcher_model_set_renderer_id(&m, start_id);
                    want = start;
                    want_id = start_id;
                    // Needs the offer, a list of ids and a text that is not empty. An unknown id
                    // leaves the index as it was; the stored id already equals start_id, so it
                    // looks the same either way.
                    if (offered && by_ids && *start_id)
                        for (int i = 0; i < c.id_count; ++i)
                            if (c.ids[i] && std::string(start_id) == c.ids[i]) {
                                want = i;
                                break;
                            }
                    EXPECT_EQ(s.renderer, want) << "set id, " << where;
                    EXPECT_EQ(text(s.renderer_id), want_id) << "set id, " << where;

                    reset();
                    EXPECT_EQ(text(launcher_model_renderer_label(&m)), label_at(start)) << "label, " << where;
                    EXPECT_EQ(launcher_model_renderer_count(&m), count) << where;
                    // A null id pointer does not stand in the way of the offer, but a pointer with
                    // a count of 0 does, as there would be nothing to choose from.
                    EXPECT_EQ(launcher_model_renderer_offered(&m), offered && (!c.ids || c.id_count >= 1) ? 1 : 0) << where;
                }
        LauncherModel m = *base;
        m.renderer_ids = c.ids;
        m.renderer_id_count = c.id_count;
        m.renderer_labels = c.labels;
        m.renderer_label_count = c.label_count;
        if (c.profile_labels) m.profile = &with_labels;
        // From two before the start to past the five ids, so both out-of-range sides are asked in
        // each configuration.
        for (int i = -2; i <= 6; ++i)
            EXPECT_EQ(text(launcher_model_renderer_label_at(&m, i)), label_at(i)) << c.name << " label " << i;
    }

    // The render-pipeline rows: offered with the second renderer only, their children with the render thread.
    for (int bits = 0; bits < 16; ++bits) {
        // Bit 0 is the offer, bit 1 the render thread, and the upper two bits are the renderer
        // index from 0 to 3. Index 1 alone shows the pipeline rows.
        LauncherModel m = *base;
        m.render_pipeline_offered = bits & 1;
        m.settings.render_thread = (bits >> 1) & 1;
        m.settings.renderer = bits >> 2;
        const int offered = (bits & 1) && (bits >> 2) == 1;
        EXPECT_EQ(launcher_model_render_pipeline_offered(&m), offered) << bits;
        EXPECT_EQ(launcher_model_render_pipeline_children_enabled(&m), offered && ((bits >> 1) & 1)) << bits;
    }

    // Aspects by mask: 4:3 always, 16:9 with bit 1, 21:9 with bit 2; the
    // cycle visits what the mask allows and a zero mask leaves it alone.
    for (int mask = 0; mask < 8; ++mask) {
        LauncherModel m = *base;
        m.aspect_mask = mask;
        for (int kind = -1; kind <= 3; ++kind)
            EXPECT_EQ(launcher_model_aspect_offered(&m, kind),
                      kind == 0 || (kind == 1 && (mask & 2)) || (kind == 2 && (mask & 4)) ? 1 : 0)
                << "mask " << mask << " kind " << kind;
        for (int start = -2; start <= 4; ++start) {
            m.settings.aspect = start;
            launcher_model_cycle_aspect(&m);
            // With a mask of 0 there is nothing to cycle, and even a stored value outside the
            // three aspects, such as 4, is left as it is.
            int want = start;
            if (mask) {
                const int a = clampi(start, 0, 2);
                // Up to three steps from the clamped start bring the search back to where it
                // began. For mask 1 the steps from 0 try 1 and 2 and end at 0 again.
                for (int k = 1; k <= 3; ++k) {
                    const int next = (a + k) % 3;
                    if (next == 0 || (mask & (1 << next))) {
                        want = next;
                        break;
                    }
                }
            }
            EXPECT_EQ(m.settings.aspect, want) << "mask " << mask << " from " << start;
        }
    }
    // Without a model 4:3 is the one aspect on offer, so 16:9 answers no.
    EXPECT_EQ(launcher_model_aspect_offered(nullptr, 1), 0);

    // The aspect cycle is locked only while adaptive view is offered, on and fullscreen.
    static const char* const modes[] = {"Mode A", "Mode B", "Mode C"};
    for (int bits = 0; bits < 8; ++bits) {
        LauncherModel m = *base;
        m.view_mode_labels = modes;
        m.view_mode_count = 3;
        m.adaptive_view_offered = bits & 1;
        // The loop unpacks the three conditions of the lock. Number 7 has all of them set and
        // keeps aspect 1; the other seven step from 1 to 2.
        m.settings.adaptive_view = (bits >> 1) & 1;
        m.settings.fullscreen = (bits >> 2) & 1;
        m.settings.aspect = 1;
        launcher_model_cycle_aspect(&m);
        EXPECT_EQ(m.settings.aspect, bits == 7 ? 1 : 2) << bits;
    }

    // One-entry lists are lists: the view mode, the layout.
    static const char* const one[] = {"Only"};
    for (int start : {-1, 0, 1, 5}) {
        // Three lists of one entry are set together, since aspect, layout and language are
        // independent settings. Starts outside the list must still show the one name there is.
        LauncherModel m = *base;
        m.view_mode_labels = one;
        m.view_mode_count = 1;
        m.display_layout_labels = one;
        m.display_layout_count = 1;
        m.languages = one;
        m.language_count = 1;
        m.settings.aspect = start;
        m.settings.display_layout = start;
        m.settings.language = start;
        EXPECT_STREQ(launcher_model_aspect_label(&m), "Only");
        EXPECT_STREQ(launcher_model_display_layout_label(&m), "Only");
        EXPECT_STREQ(launcher_model_language_label(&m), "Only");
        launcher_model_cycle_aspect(&m);
        launcher_model_cycle_display_layout(&m);
        launcher_model_cycle_language(&m);
        EXPECT_EQ(m.settings.aspect, start < 0 ? 1 : 0) << start;
        EXPECT_EQ(m.settings.display_layout, 0) << start;
        EXPECT_EQ(m.settings.language, 0) << start;
        // The pointer stays and the count alone goes to 0. The count must be enough to say that
        // there is no list.
        m.language_count = 0;
        EXPECT_STREQ(launcher_model_language_label(&m), "") << "no list";
    }
}

// Which switched-on mod feature forces vsync off: the first counted feature
// that is on and says so names itself (its title, else its id, cut to 127
// characters); a record the provider fails to give counts for nothing.
TEST(LauncherModelSettings, VsyncForcedOffNamesTheFirstFeatureThatSaysSo)
{
    // answered is what the provider returns for the row, and it is separate from the record's
    // contents: a row may be filled in and still count as not given.
    struct Row {
        int answered, enabled, vsync_off;
        std::string name, id;
    };
    struct Provider {
        std::vector<Row> rows;
        int count;
        // Starts at -1, nothing asked. The callback raises it, so the test can see how far the
        // model went through the list.
        int highest_asked = -1;
    };
    // Fills the record before it returns r.answered. For a row that is not answered the record
    // therefore looks complete, and just the return value tells the model to ignore it.
    auto get = [](void* user, int index, TolvikLauncherCModFeature* out) {
        auto* p = static_cast<Provider*>(user);
        p->highest_asked = std::max(p->highest_asked, index);
        if (index < 0 || index >= int(p->rows.size())) return 0;
        const Row& r = p->rows[size_t(index)];
        out->enabled = r.enabled;
        out->vsync_off = r.vsync_off;
        copy_str(out->name, sizeof out->name, r.name.c_str());
        copy_str(out->id, sizeof out->id, r.id.c_str());
        return r.answered;
    };
    auto count = [](void* user) { return static_cast<Provider*>(user)->count; };
    const std::string long_name(200, 'n');
    struct Case {
        std::vector<Row> rows;
        int count;
        const char* want;
    };
    // In the first case the model passes a feature that keeps vsync, one that is off and one that
    // was not given, and stops at the fourth, whose empty title makes it use the id. In the fourth
    // case the count is 1 although two rows exist, so the second must not be found.
    const Case cases[] = {
        {{{1, 1, 0, "On, keeps vsync", "a"},
          {1, 0, 1, "Off, would force", "b"},
          {0, 1, 1, "Not given", "c"},
          {1, 1, 1, "", "the-feature-id"},
          {1, 1, 1, "Later", "e"}},
         5, "the-feature-id"},
        {{{1, 1, 1, "V", "v-id"}}, 1, "V"},
        {{{1, 1, 1, long_name, "x"}}, 1, nullptr},
        {{{1, 0, 0, "A", "a"}, {1, 1, 1, "Beyond the count", "b"}}, 1, nullptr},
        {{}, 0, nullptr},
    };
    TolvikLauncherCGameInfo g = psx_info();
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    for (const Case& c : cases) {
        // Provider and callbacks live for one round of the loop, while the model keeps the
        // pointer. It is set back to null at the end of the round, before they go out of scope.
        Provider p{c.rows, c.count};
        TolvikLauncherCModProvider provider{};
        provider.user = &p;
        provider.feature_count = count;
        provider.feature_get = get;
        m->mod_provider = &provider;
        const char* name = launcher_model_vsync_forced_off_by(m.get());
        // The long title is handled apart, because the wanted text is its first 127 characters and
        // is built here rather than listed.
        if (c.rows.size() == 1 && c.rows[0].name == long_name)
            EXPECT_EQ(std::string(name ? name : ""), long_name.substr(0, 127));
        else if (c.want)
            EXPECT_STREQ(name, c.want);
        else
            EXPECT_EQ(name, nullptr) << c.rows.size();
        // Asking beyond the count would read rows the game did not announce; the fourth case has a
        // spare row that would show it.
        EXPECT_LT(p.highest_asked, std::max(c.count, 1)) << "only the counted features are asked";
        // Without either callback there is nothing to ask.
        provider.feature_count = nullptr;
        EXPECT_EQ(launcher_model_vsync_forced_off_by(m.get()), nullptr);
        provider.feature_count = count;
        provider.feature_get = nullptr;
        EXPECT_EQ(launcher_model_vsync_forced_off_by(m.get()), nullptr);
        m->mod_provider = nullptr;
        EXPECT_EQ(launcher_model_vsync_forced_off_by(m.get()), nullptr);
    }
}

// The light-gun switches travel in the settings record when the game keeps
// its bindings there, else in the console's bindings file; the stylus switch
// is on at 0 or more.
TEST(LauncherModelSettings, LightGunAndStylusSwitches)
{
    TempTree tree;
    TolvikLauncherCGameInfo g{};
    g.system_name = "NINTENDO ENTERTAINMENT SYSTEM";
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    // Full paths into the tree, so this test does not have to change the working folder.
    const std::string config = tree.path("config.ini").string(), keybinds = tree.path("keybinds.ini").string();
    // Loading ties the model to this bindings file, and the toggles below write to it. Without
    // this step there would be no file for them to reach.
    launcher_binds_load(m.get(), config.c_str(), keybinds.c_str());
    m->zapper_offered = 1;
    m->zapper_mouse = 1;
    m->zapper_crosshair = 1;
    int mouse = -1, cross = -1;
    // Reads the file anew each time. The checks thereby compare the model's fields with what is
    // really on disk.
    tui_nes_zapper_get(keybinds.c_str(), &mouse, &cross);
    ASSERT_EQ(std::vector<int>({mouse, cross}), std::vector<int>({1, 1})) << "a new file has both on";
    launcher_model_toggle_zapper_mouse(m.get());
    tui_nes_zapper_get(keybinds.c_str(), &mouse, &cross);
    // One toggle changes the mouse switch in both places and leaves the crosshair alone, so the
    // write must not carry a wrong value for the other switch.
    EXPECT_EQ(std::vector<int>({m->zapper_mouse, m->zapper_crosshair, mouse, cross}), std::vector<int>({0, 1, 0, 1}));
    launcher_model_toggle_zapper_mouse(m.get());
    launcher_model_toggle_zapper_crosshair(m.get());
    tui_nes_zapper_get(keybinds.c_str(), &mouse, &cross);
    EXPECT_EQ(std::vector<int>({m->zapper_mouse, m->zapper_crosshair, mouse, cross}), std::vector<int>({1, 0, 1, 0}));
    // While the file holds the bindings, both override fields stay 0, which stands for no
    // override.
    EXPECT_EQ(m->settings.zapper_mouse_override, 0);
    EXPECT_EQ(m->settings.zapper_crosshair_override, 0);

    // Bindings in the settings record: the override fields, 1 on and -1 off; the file stays.
    m->settings_bindings = 1;
    launcher_model_toggle_zapper_mouse(m.get());
    launcher_model_toggle_zapper_crosshair(m.get());
    EXPECT_EQ(std::vector<int>({m->zapper_mouse, m->zapper_crosshair, m->settings.zapper_mouse_override,
                                m->settings.zapper_crosshair_override}),
              std::vector<int>({0, 1, -1, 1}));
    launcher_model_toggle_zapper_mouse(m.get());
    launcher_model_toggle_zapper_crosshair(m.get());
    EXPECT_EQ(m->settings.zapper_mouse_override, 1);
    EXPECT_EQ(m->settings.zapper_crosshair_override, -1);
    // The file still holds 1 and 0 from the toggles before the settings record took over, which
    // proves that the four later toggles did not write to it.
    tui_nes_zapper_get(keybinds.c_str(), &mouse, &cross);
    EXPECT_EQ(std::vector<int>({mouse, cross}), std::vector<int>({1, 0}));

    // Not offered: nothing moves.
    m->zapper_offered = 0;
    // A copy of the whole model for a byte comparison, so a change in any field would be noticed,
    // not just one in the two switches.
    const LauncherModel before = *m;
    launcher_model_toggle_zapper_mouse(m.get());
    launcher_model_toggle_zapper_crosshair(m.get());
    EXPECT_EQ(std::memcmp(&before, m.get(), sizeof before), 0);

    for (int offered : {0, 1})
        for (int v : {-2, -1, 0, 1, 2}) {
            LauncherModel s = *m;
            s.virtual_stylus_offered = uint8_t(offered);
            s.settings.virtual_stylus = v;
            EXPECT_EQ(launcher_model_virtual_stylus_available(&s), offered);
            EXPECT_EQ(launcher_model_virtual_stylus_enabled(&s), offered && v >= 0 ? 1 : 0) << v;
            launcher_model_toggle_virtual_stylus(&s);
            // Toggling stores -1 or 1 and no longer 0. From -2 the switch is off and goes to 1;
            // from 2 it is on and goes to -1.
            EXPECT_EQ(s.settings.virtual_stylus, !offered ? v : v >= 0 ? -1 : 1) << v;
        }
}

// Restoring the game's defaults: the confirmation, the copy that keeps
// record-replay, and the values the copy may not carry.
TEST(LauncherModelSettings, RestoreDefaultsOpensConfirmsAndNormalises)
{
    TolvikLauncherCGameInfo g = psx_info();
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    // Takes the defaults away after initialisation. The request must then not even open the
    // question, and a direct restore must leave the volume at 12.
    m->defaults_valid = 0;
    m->settings.volume = 12;
    launcher_model_request_restore_defaults(m.get());
    launcher_model_restore_defaults(m.get());
    EXPECT_EQ(launcher_model_can_restore_defaults(m.get()), 0);
    EXPECT_EQ(m->restore_defaults_open, 0);
    EXPECT_EQ(m->settings.volume, 12) << "no defaults: nothing restored";

    struct Case {
        int depth, interval, run_ahead, record_default, record_now;
        int want_depth, want_interval, want_run_ahead;
    };
    // The first row has unlisted rewind values and a run-ahead above 4, which end as 50, 15 and 4.
    // In the second a run-ahead of -2 becomes 0. In both the record-replay default differs from
    // the current choice, and the current one wins.
    for (const Case& c : {Case{7, 7, 9, 0, 1, 50, 15, 4}, Case{150, 30, -2, 1, 0, 150, 30, 0},
                          Case{200, 1, 3, 1, 1, 200, 1, 3}, Case{0, 0, 0, 0, 0, 50, 15, 0}}) {
        m->defaults = TolvikLauncherCSettings{};
        m->defaults.volume = 80;
        m->defaults.rewind_depth = c.depth;
        m->defaults.rewind_interval = c.interval;
        m->defaults.run_ahead = c.run_ahead;
        m->defaults.record_replay = c.record_default;
        m->defaults_valid = 1;
        m->settings.record_replay = c.record_now;
        EXPECT_EQ(launcher_model_can_restore_defaults(m.get()), 1);
        launcher_model_request_restore_defaults(m.get());
        EXPECT_EQ(m->restore_defaults_open, 1);
        // Cancelling closes the question without restoring. The question is then opened again, so
        // the restore below runs from the state it would have in use.
        launcher_model_cancel_restore_defaults(m.get());
        EXPECT_EQ(m->restore_defaults_open, 0);
        launcher_model_request_restore_defaults(m.get());
        launcher_model_restore_defaults(m.get());
        EXPECT_EQ(m->restore_defaults_open, 0);
        EXPECT_EQ(m->settings.volume, 80);
        EXPECT_EQ(std::vector<int>({m->settings.rewind_depth, m->settings.rewind_interval, m->settings.run_ahead,
                                    m->settings.record_replay}),
                  std::vector<int>({c.want_depth, c.want_interval, c.want_run_ahead, c.record_now}))
            << c.depth << " " << c.interval << " " << c.run_ahead;
    }
}

// Listing a cycle's labels: any missing argument lists nothing, labels count
// by their first 63 characters, a missing label is empty text, and a cycle
// that never repeats stops at 64.
TEST(LauncherModelSettings, EachCycleLabelGuardsAndLimits)
{
    TolvikLauncherCGameInfo g = psx_info();
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    std::vector<std::string> out;
    // Appends the text to the vector behind the user pointer. In the calls with a missing argument
    // it must not run at all, which the empty vector shows.
    auto emit = [](const char* text, void* u) { static_cast<std::vector<std::string>*>(u)->push_back(text); };
    EXPECT_EQ(launcher_model_each_cycle_label(nullptr, launcher_model_cycle_vsync, launcher_model_vsync_label, emit, &out), 0);
    EXPECT_EQ(launcher_model_each_cycle_label(m.get(), nullptr, launcher_model_vsync_label, emit, &out), 0);
    EXPECT_EQ(launcher_model_each_cycle_label(m.get(), launcher_model_cycle_vsync, nullptr, emit, &out), 0);
    EXPECT_EQ(launcher_model_each_cycle_label(m.get(), launcher_model_cycle_vsync, launcher_model_vsync_label, nullptr, &out), 0);
    EXPECT_TRUE(out.empty());

    // A cycle that does not come back: the width grows by one with each step, so no label repeats
    // and the listing has to stop by its own limit.
    auto grow = [](LauncherModel* x) { ++x->settings.window_width; };
    m->settings.window_width = 1000;
    EXPECT_EQ(launcher_model_each_cycle_label(m.get(), grow, launcher_model_window_size_label, emit, &out), 64);
    ASSERT_EQ(out.size(), 64u);
    // The first label is that of width 1000, so the 64th belongs to 1063, and 1063 * 3 / 4 is 797.
    // The model's own width is still 1000, because the listing steps a copy.
    EXPECT_EQ(out.back(), "1063 × 797");
    EXPECT_EQ(m->settings.window_width, 1000);

    out.clear();
    // 63 equal characters with a differing tail. Labels are compared after the cut to 63, so the
    // second one looks like the first and the list ends after one entry.
    auto long_label = [](LauncherModel* x) {
        // Static, because the function returns a pointer into the text, which has to stay valid
        // after it has returned.
        static std::string text;
        text = std::string(63, 'a') + std::to_string(x->settings.window_width);
        return text.c_str();
    };
    EXPECT_EQ(launcher_model_each_cycle_label(m.get(), grow, long_label, emit, &out), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], std::string(63, 'a'));

    out.clear();
    // A null label counts as empty text. The next one is empty as well and ends the cycle, so one
    // entry is listed.
    EXPECT_EQ(launcher_model_each_cycle_label(m.get(), grow, [](LauncherModel*) -> const char* { return nullptr; }, emit, &out), 1);
    EXPECT_EQ(out, std::vector<std::string>{""});
}

// Every operation takes a null model without touching memory; the labels the
// settings pages show for it are the stated ones.
TEST(LauncherModelSettings, ANullModelIsLeftAlone)
{
    (void)launcher_model_cycle_scale(nullptr);
    (void)launcher_model_set_scale(nullptr, 1);
    (void)launcher_model_scale_label(nullptr);
    (void)launcher_model_cycle_window_size(nullptr);
    (void)launcher_model_window_size_label(nullptr);
    (void)launcher_model_set_fullscreen(nullptr, 1);
    (void)launcher_model_cycle_fullscreen(nullptr);
    (void)launcher_model_toggle_fullscreen(nullptr);
    (void)launcher_model_fullscreen_label(nullptr);
    (void)launcher_model_toggle_filter(nullptr);
    (void)launcher_model_cycle_scaling_filter(nullptr);
    (void)launcher_model_scaling_filter_label(nullptr);
    (void)launcher_model_toggle_integer_scale(nullptr);
    (void)launcher_model_toggle_affine_filter(nullptr);
    (void)launcher_model_toggle_frame_blend(nullptr);
    (void)launcher_model_toggle_widescreen(nullptr);
    (void)launcher_model_toggle_adaptive_view(nullptr);
    (void)launcher_model_cycle_view_mode(nullptr);
    (void)launcher_model_aspect_label(nullptr);
    (void)launcher_model_view_mode_label(nullptr);
    (void)launcher_model_aspect_offered(nullptr, 1);
    (void)launcher_model_cycle_aspect(nullptr);
    (void)launcher_model_cycle_display_layout(nullptr);
    (void)launcher_model_display_layout_label(nullptr);
    (void)launcher_model_ws_cells_delta(nullptr, 1);
    (void)launcher_model_ws_cells_label(nullptr);
    (void)launcher_model_apply_renderer_settings(nullptr);
    (void)launcher_model_toggle_renderer(nullptr);
    (void)launcher_model_renderer_count(nullptr);
    (void)launcher_model_renderer_offered(nullptr);
    (void)launcher_model_renderer_id(nullptr);
    (void)launcher_model_set_renderer_id(nullptr, "x");
    (void)launcher_model_set_renderer(nullptr, 1);
    (void)launcher_model_renderer_label_at(nullptr, 1);
    (void)launcher_model_renderer_label(nullptr);
    (void)launcher_model_renderer_note(nullptr);
    (void)launcher_model_render_pipeline_offered(nullptr);
    (void)launcher_model_render_pipeline_children_enabled(nullptr);
    (void)launcher_model_set_vsync(nullptr, 1);
    (void)launcher_model_cycle_vsync(nullptr);
    (void)launcher_model_toggle_vsync(nullptr);
    (void)launcher_model_vsync_label(nullptr);
    (void)launcher_model_vsync_forced_off_by(nullptr);
    (void)launcher_model_cycle_supersampling(nullptr);
    (void)launcher_model_supersampling_label(nullptr);
    (void)launcher_model_cycle_aa(nullptr);
    (void)launcher_model_aa_label(nullptr);
    (void)launcher_model_normalize_texture_filter(nullptr, 1);
    (void)launcher_model_toggle_texture_filter(nullptr);
    (void)launcher_model_texture_filter_label(nullptr);
    (void)launcher_model_cycle_fmv_filter(nullptr);
    (void)launcher_model_fmv_filter_label(nullptr);
    (void)launcher_model_set_shader_path(nullptr, "x");
    (void)launcher_model_clear_shader_path(nullptr);
    (void)launcher_model_screen_kind_count(nullptr);
    (void)launcher_model_screen_kind_name(nullptr, 1);
    (void)launcher_model_screen_kind_label(nullptr);
    (void)launcher_model_cycle_screen_kind(nullptr);
    (void)launcher_model_set_screen_kind(nullptr, 1);
    (void)launcher_model_toggle_scanlines(nullptr);
    (void)launcher_model_set_scanline_strength_pct(nullptr, 1);
    (void)launcher_model_scanline_strength_pct(nullptr);
    (void)launcher_model_toggle_frame_interp(nullptr);
    (void)launcher_model_cycle_interp_fps(nullptr);
    (void)launcher_model_interp_fps_label(nullptr);
    (void)launcher_model_internal_resolution_offered(nullptr);
    (void)launcher_model_internal_resolution_count(nullptr);
    (void)launcher_model_internal_resolution_label_at(nullptr, 1);
    (void)launcher_model_internal_resolution_index(nullptr);
    (void)launcher_model_internal_resolution_label(nullptr);
    (void)launcher_model_set_internal_resolution(nullptr, 1);
    (void)launcher_model_internal_resolution_note(nullptr);
    (void)launcher_model_apply_internal_resolution_settings(nullptr);
    (void)launcher_model_cycle_freq(nullptr);
    (void)launcher_model_freq_label(nullptr);
    (void)launcher_model_volume_delta(nullptr, 1);
    (void)launcher_model_set_audio_device(nullptr, "x");
    (void)launcher_model_audio_device_label(nullptr);
    (void)launcher_model_toggle_spu_hq(nullptr);
    (void)launcher_model_toggle_skip_fmv(nullptr);
    (void)launcher_model_toggle_turbo_loads(nullptr);
    (void)launcher_model_toggle_rewind_enabled(nullptr);
    (void)launcher_model_cycle_rewind_depth(nullptr);
    (void)launcher_model_rewind_depth_label(nullptr);
    (void)launcher_model_cycle_rewind_interval(nullptr);
    (void)launcher_model_rewind_interval_label(nullptr);
    (void)launcher_model_set_run_ahead(nullptr, 1);
    (void)launcher_model_toggle_record_replay(nullptr);
    (void)launcher_model_cycle_language(nullptr);
    (void)launcher_model_language_label(nullptr);
    (void)launcher_model_cycle_deadzone_pct(nullptr);
    (void)launcher_model_deadzone_pct_label(nullptr);
    (void)launcher_model_request_skip_toggle(nullptr);
    (void)launcher_model_skip_confirm(nullptr);
    (void)launcher_model_skip_cancel(nullptr);
    (void)launcher_model_toggle_msu1(nullptr);
    (void)launcher_model_set_msu1_dir(nullptr, "x");
    (void)launcher_model_set_hdpack_dir(nullptr, "x");
    (void)launcher_model_toggle_hdpack(nullptr);
    (void)launcher_model_set_solar_zip(nullptr, "x");
    (void)launcher_model_set_solar_country(nullptr, "x");
    (void)launcher_model_set_solar_source(nullptr, 1);
    (void)launcher_model_set_solar_manual_step(nullptr, 1);
    (void)launcher_model_set_solar_full_sun(nullptr, 1);
    (void)launcher_model_virtual_stylus_available(nullptr);
    (void)launcher_model_virtual_stylus_enabled(nullptr);
    (void)launcher_model_toggle_virtual_stylus(nullptr);
    (void)launcher_model_toggle_zapper_mouse(nullptr);
    (void)launcher_model_toggle_zapper_crosshair(nullptr);
    (void)launcher_model_can_restore_defaults(nullptr);
    (void)launcher_model_request_restore_defaults(nullptr);
    (void)launcher_model_cancel_restore_defaults(nullptr);
    (void)launcher_model_restore_defaults(nullptr);
    // Beyond not crashing, the functions have to give answers a page can show without a model: the
    // default label, empty text, null for an optional note, and 0 for what is offered or possible.
    EXPECT_STREQ(launcher_model_scaling_filter_label(nullptr), "Nearest");
    EXPECT_STREQ(launcher_model_view_mode_label(nullptr), "Native");
    EXPECT_STREQ(launcher_model_display_layout_label(nullptr), "Default");
    EXPECT_STREQ(launcher_model_renderer_id(nullptr), "");
    EXPECT_EQ(launcher_model_renderer_note(nullptr), nullptr);
    // 50 is the same answer that a stored strength outside its range gets, so a null model and an
    // unusable value look alike.
    EXPECT_EQ(launcher_model_scanline_strength_pct(nullptr), 50);
    EXPECT_STREQ(launcher_model_language_label(nullptr), "");
    EXPECT_EQ(launcher_model_internal_resolution_note(nullptr), nullptr);
    EXPECT_STREQ(launcher_model_internal_resolution_label_at(nullptr, 0), "");
    EXPECT_EQ(launcher_model_vsync_forced_off_by(nullptr), nullptr);
    EXPECT_EQ(launcher_model_renderer_offered(nullptr), 0);
    EXPECT_EQ(launcher_model_can_restore_defaults(nullptr), 0);
    EXPECT_EQ(launcher_model_virtual_stylus_available(nullptr), 0);
    EXPECT_EQ(launcher_model_virtual_stylus_enabled(nullptr), 0);
}

// Follows the BIOS row through the ways a path gets in: written straight into the settings and
// refreshed, requested with a game-side check, and tried out in the guided setup.
TEST(LauncherModelBios, StatusTexts)
{
    InTree t;
    TolvikLauncherCGameInfo g = psx_info();
    g.bios_row_applies = 1;
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    EXPECT_STREQ(m->bios_message, "Using OpenBIOS.");
    EXPECT_TRUE(m->bios_ok);

    // Written directly and then refreshed, as happens with a path loaded from a settings file. A
    // request would have gone through the taking and refusing rules first.
    copy_str(m->settings.bios_path, sizeof m->settings.bios_path, t.tree.path("gone.bin").c_str());
    launcher_model_refresh_bios_status(m.get());
    EXPECT_STREQ(m->bios_message, "BIOS file not found.");
    EXPECT_FALSE(m->bios_ok);

    // A game-side check that finds the file unusable leaves the BIOS in place.
    g.bios_verify = [](const char* path, TolvikLauncherCBiosVerify* out) {
        // An empty path asks about the built-in BIOS. This check accepts that alone, so any chosen
        // file is unusable, and it needs no build either.
        out->ok = !*path;
        out->builtin = !*path;
        return 1;
    };
    auto v = new_model();
    launcher_model_init(v.get(), nullptr, &g, nullptr);
    const auto bad = t.tree.write("bad.bin", "x");
    launcher_model_request_bios_path(v.get(), bad.c_str());
    EXPECT_STREQ(v->bios_message, "That file is not a usable BIOS.");
    EXPECT_TRUE(v->bios_unusable);
    // The refused file is reported but not stored, so the model keeps running with what it had,
    // here the built-in BIOS.
    EXPECT_STREQ(v->settings.bios_path, "");
    launcher_model_request_bios_path(v.get(), "");  // nothing set: nothing changes
    EXPECT_TRUE(v->bios_unusable);

    // A good file is taken at once; in guided setup a file needing a rebuild is tried
    // and a revert brings the good one back.
    g.bios_verify = [](const char* path, TolvikLauncherCBiosVerify* out) {
        // The file name decides in this check: "good" is usable as it is, and "retail" can be used
        // after a build. The answers thus need no real BIOS data.
        out->ok = !*path || std::strstr(path, "good") != nullptr;
        out->builtin = !*path;
        out->prepare_needed = std::strstr(path, "retail") != nullptr;
        return 1;
    };
    auto w = new_model();
    launcher_model_init(w.get(), nullptr, &g, nullptr);
    const auto good = t.tree.write("good.bin", "g");
    launcher_model_request_bios_path(w.get(), good.c_str());
    EXPECT_STREQ(w->settings.bios_path, good.c_str());
    EXPECT_TRUE(w->bios_ok);
    // In the guided setup a file that needs a build is put into the settings at once, and the
    // earlier path is remembered, so that the revert below can bring it back.
    w->setup_guided = 1;
    const auto retail = t.tree.write("retail.bin", "r");
    launcher_model_request_bios_path(w.get(), retail.c_str());
    EXPECT_STREQ(w->settings.bios_path, retail.c_str());
    EXPECT_TRUE(w->bios_needs_prepare);
    launcher_model_setup_start_bios_regen(w.get());  // outside setup: refused, the change stays
    EXPECT_STREQ(w->settings.bios_path, retail.c_str());
    lm_bios_revert_uncommitted(w.get());
    EXPECT_STREQ(w->settings.bios_path, good.c_str());
}

// Play has several conditions, and the BIOS question should not appear while the disc is still the
// problem. Blocking is therefore reported for an accepted disc and not for an unchecked or refused
// one.
TEST(LauncherModelBios, AMissingBiosHoldsBackPlayOnlyOnceTheDiscIsAccepted)
{
    InTree t;
    const auto disc = t.tree.write("game.cue", "cue");
    // Static, because the check below is a plain function pointer and cannot capture. The loop
    // changes it before each model is made.
    static int verdict;
    TolvikLauncherCGameInfo g = psx_info();
    g.bios_row_applies = 1;
    g.disc_verify = [](const char*, TolvikLauncherCDiscVerify* v) {
        v->verdict = verdict;
        return 1;
    };
    for (int v : {0, 1, 2, 3}) {
        verdict = v;
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &g, disc.c_str());
        // A path to a file that does not exist makes the BIOS missing. It is set after
        // initialisation, so the disc verdict is already in place.
        copy_str(m->settings.bios_path, sizeof m->settings.bios_path, t.tree.path("gone.bin").c_str());
        launcher_model_refresh_bios_status(m.get());
        // Verdicts 1 and 2 are an accepted disc and one with a warning; both let play go on as far
        // as the BIOS. 0 is unchecked and 3 is refused.
        EXPECT_EQ(launcher_model_bios_blocks_play(m.get()), v == 1 || v == 2 ? 1 : 0) << v;
    }
}

// Sidecars are small files that carry the choices to the next start. They are written to the
// working folder and to the executable's folder, and both copies have to be kept in step.
TEST(LauncherModelSidecars, ClearingTheRomRemovesItsFileAndTwoDiscsWriteTheirLines)
{
    InTree t;
    const auto rom = t.tree.write("game.sfc", std::string(2048, 'g'));
    TolvikLauncherCGameInfo g{};
    g.system_name = "SUPER NINTENDO";
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, rom.c_str());
    ASSERT_TRUE(lm_persist_setup_sidecars(m.get()));
    EXPECT_EQ(TempTree::read("rom.cfg"), rom.string() + "\n");
    EXPECT_EQ(TempTree::read(t.tree.path("exe/rom.cfg")), rom.string() + "\n");
    // An empty path is a choice too: persisting it has to remove the files, or the next start
    // would bring the cleared ROM back.
    launcher_model_set_rom(m.get(), "");
    ASSERT_TRUE(lm_persist_setup_sidecars(m.get()));
    EXPECT_FALSE(std::filesystem::exists("rom.cfg"));
    EXPECT_FALSE(std::filesystem::exists(t.tree.path("exe/rom.cfg")));

    // A host that writes the sidecars itself only hears the choice.
    std::string heard;
    // The host's hook takes the place of the files here. The hook is still called, and no rom.cfg
    // may appear.
    g.host_persists_setup = 1;
    g.setup_user = &heard;
    g.persist_setup = [](void* user, const char* r, const char*, const char*, LauncherModel*) {
        *static_cast<std::string*>(user) = r;
    };
    auto h = new_model();
    launcher_model_init(h.get(), nullptr, &g, rom.c_str());
    ASSERT_TRUE(lm_persist_setup_sidecars(h.get()));
    EXPECT_EQ(heard, rom.string());
    EXPECT_FALSE(std::filesystem::exists("rom.cfg"));

    // The first disc exists on disk; the second is just a name. One existing disc is enough for
    // the whole list to be written, including the name of the missing one.
    const auto disc1 = t.tree.write("set/Game (Disc 1).cue", "cue");
    const TolvikLauncherCDisc discs[] = {{1, nullptr, disc1.c_str()}, {2, nullptr, "unset.cue"}};
    TolvikLauncherCGameInfo p = psx_info();
    p.discs = discs;
    p.disc_count = 2;
    std::string set_heard;
    p.setup_user = &set_heard;
    // Notes the number of paths and the second path, so one text shows that the hook gets the
    // whole set in order.
    p.persist_setup_discs = [](void* user, const char** paths, int n, const char*, LauncherModel*) {
        *static_cast<std::string*>(user) = std::to_string(n) + ":" + paths[1];
    };
    auto d = new_model();
    launcher_model_init(d.get(), nullptr, &p, disc1.c_str());
    ASSERT_TRUE(lm_persist_setup_sidecars(d.get()));
    EXPECT_EQ(TempTree::read("disc.cfg"), disc1.string() + "\nunset.cue\n");
    EXPECT_EQ(set_heard, "2:unset.cue");
    // A built product gets its own copy beside it.
    copy_str(d->product_path, sizeof d->product_path, t.tree.path("out/game").c_str());
    // The product's folder has to exist, since the sidecar goes beside the product and writing it
    // does not create folders.
    t.tree.mkdir("out");
    ASSERT_TRUE(lm_persist_setup_sidecars(d.get()));
    EXPECT_EQ(TempTree::read(t.tree.path("out/disc.cfg")), disc1.string() + "\nunset.cue\n");

    // A folder in the way of a sidecar is reported, not passed over.
    std::filesystem::create_directories(t.tree.path("exe/bios.cfg/x"));
    // Setting the path and the row makes a bios.cfg necessary. In the executable's folder a filled
    // folder of that name stands in the way, so the whole call has to report failure.
    copy_str(d->settings.bios_path, 512, "/some/bios.bin");
    d->bios_row_applies = 1;
    EXPECT_FALSE(lm_persist_setup_sidecars(d.get()));
}

// With the first disc chosen, the others are looked for beside it under the same name with their
// own number. Just a number that stands for itself may be replaced.
TEST(LauncherModelDiscs, AutofillFindsTheSiblingDiscAndSkipsLongerNumbers)
{
    InTree t;
    const auto d1 = t.tree.write("Game (Disc 1).cue", "1");
    t.tree.write("Game (Disc 2).cue", "2");
    // The listed path of disc 2 leads to a folder that does not exist, so the slot needs filling.
    // The file found beside disc 1 replaces it.
    const TolvikLauncherCDisc discs[] = {{1, nullptr, d1.c_str()}, {2, nullptr, "nowhere/Game (Disc 2).cue"}};
    TolvikLauncherCGameInfo g = psx_info();
    g.discs = discs;
    g.disc_count = 2;
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, d1.c_str());
    EXPECT_EQ(launcher_model_autofill_sibling_discs(m.get()), 1);
    EXPECT_EQ(std::string(launcher_model_disc_path(m.get(), 1)), t.tree.path("Game (Disc 2).cue").string());

    // Replacing the last 1 is not possible here, but the 1 in "12" would turn the name into "Game
    // Disc 22.cue", which exists. The count of 0 shows that this was not taken for disc 2.
    const auto d12 = t.tree.write("x/Game Disc 12.cue", "1");
    t.tree.write("x/Game Disc 22.cue", "2");
    const TolvikLauncherCDisc other[] = {{1, nullptr, d12.c_str()}, {2, nullptr, "none.cue"}};
    g.discs = other;
    auto n = new_model();
    launcher_model_init(n.get(), nullptr, &g, d12.c_str());
    EXPECT_EQ(launcher_model_autofill_sibling_discs(n.get()), 0);
}

// Setup-host stand-ins: a generation that reports progress and names its
// prepared image, and a build that names the product.
std::string s_prepared;
// Reports a text with a fraction and then an empty text with -1, so the model has to cope with
// both. It names s_prepared as the result, or the given disc when that is empty; tests set it
// before the job starts.
int fake_generate(const char* path, char* out, size_t out_size, char*, size_t, LauncherProgressFn progress, void* job)
{
    progress(job, "Generating…", 0.5f);
    progress(job, "", -1.0f);
    copy_str(out, out_size, s_prepared.empty() ? path : s_prepared.c_str());
    return 1;
}
// Ignores the disc and names a fixed product. A build counts as successful when it returns nonzero
// and also names a product.
int fake_build(const char*, char* out, size_t out_size, char*, size_t, LauncherProgressFn, void*)
{
    copy_str(out, out_size, "/product/brinefall_2");
    return 1;
}
// Returns 0 with a message of its own, which has to reach the player instead of the general text.
int failing_build(const char*, char*, size_t, char* message, size_t size, LauncherProgressFn, void*)
{
    copy_str(message, size, "cmake exited with status 2");
    return 0;
}

// Results are taken over during a poll, so waiting alone would not end a job. The loop gives up
// after 2000 rounds of at least 2 ms, about four seconds; a job that hangs then fails the checks
// that follow and does not block the run.
void poll_until_idle(LauncherModel* m)
{
    for (int i = 0; i < 2000 && m->job_running; ++i) {
        launcher_model_poll_prepare_disc(m);
        if (m->job_running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// One click leads through three steps: the generation, then the build, then the request to
// restart. The model has to start the second step from the poll that finishes the first.
TEST(LauncherModelJobs, GenerateChainsTheBuildAndTheRelaunch)
{
    InTree t;
    const auto disc = t.tree.write("demo.cue", "cue");
    s_prepared = t.tree.write("prepared.cue", "prepared").string();
    TolvikLauncherCGameInfo g = psx_info();
    // Setup mode is what allows these jobs, and letting the host persist the setup keeps sidecars
    // out of the working folder.
    g.setup_mode = 1;
    g.host_persists_setup = 1;
    g.prepare_generate = fake_generate;
    g.rebuild = fake_build;
    g.auto_build_after_generate = 1;
    g.relaunch_after_build = 1;
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, disc.c_str());
    launcher_model_start_prepare_disc(m.get(), "");
    EXPECT_FALSE(m->job_running) << "no path, no job";
    launcher_model_start_prepare_disc(m.get(), disc.c_str());
    ASSERT_TRUE(m->job_running);
    EXPECT_STREQ(m->job_status, "Preparing disc image…");
    launcher_model_start_rebuild(m.get());  // refused while a job runs
    // Refused while the first job runs. The selected file must not change either, or the result of
    // the running job would be stored under the wrong disc.
    launcher_model_start_prepare_disc(m.get(), t.tree.write("other.cue", "cue").c_str());
    EXPECT_STREQ(m->file_path, disc.c_str()) << "a second prepare waits for the first";
    // Waiting for an idle model would run past the moment of interest, since the build starts in
    // the same poll that ends the generation. The change of the selected file marks that moment
    // instead.
    bool chained = false;
    for (int i = 0; i < 2000 && !chained; ++i) {
        launcher_model_poll_prepare_disc(m.get());
        chained = strcmp(m->file_path, s_prepared.c_str()) == 0;
        if (!chained) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(chained);
    EXPECT_TRUE(m->job_running) << "the build started in the same poll";
    poll_until_idle(m.get());
    EXPECT_STREQ(m->job_status, "Build complete — restarting…");
    // 3 is the close request for a restart. The window reads it, and while it is set no launch may
    // become due.
    EXPECT_EQ(m->close_request, 3);
    EXPECT_STREQ(m->product_path, "/product/brinefall_2");
    EXPECT_TRUE(m->disc_prepared);
    // A relaunch pending holds the launch back.
    launcher_model_launch_request(m.get());
    EXPECT_EQ(launcher_model_launch_due(m.get()), 0);
    EXPECT_EQ(launcher_model_launch_due(m.get()), 0);

    // A failed build reports the hook's own message.
    g.rebuild = failing_build;
    g.auto_build_after_generate = 0;
    // The sources are still to be generated, which is what sends a failed build back to the guide.
    // The guide is switched off below first, so that its return can be seen.
    g.setup_needs_generate = 1;
    auto f = new_model();
    launcher_model_init(f.get(), nullptr, &g, disc.c_str());
    f->setup_guided = 0;
    launcher_model_start_rebuild(f.get());
    poll_until_idle(f.get());
    // The hook's message is shown as the error and the status is emptied, so the two lines cannot
    // contradict each other.
    EXPECT_STREQ(f->job_error, "cmake exited with status 2");
    EXPECT_STREQ(f->job_status, "");
    EXPECT_TRUE(f->setup_guided) << "a game that needs its sources generated goes back to the guide";
    // The next job starts without the old error.
    launcher_model_start_prepare_disc(f.get(), disc.c_str());
    EXPECT_STREQ(f->job_error, "");
    poll_until_idle(f.get());
    // The hook is exchanged in the model itself, which already has its own copy of the pointer;
    // changing g would no longer have an effect.
    f->rebuild = fake_build;
    launcher_model_start_rebuild(f.get());
    poll_until_idle(f.get());
    EXPECT_STREQ(f->job_error, "");
}

// A BIOS chosen in the guide is tried before it is known to work. These steps show when the change
// becomes final, when it is taken back, and that the guide returns after the job.
TEST(LauncherModelJobs, ABiosPreparedInGuidedSetupReturnsToTheGuide)
{
    InTree t;
    const auto disc = t.tree.write("demo.cue", "cue");
    const auto retail = t.tree.write("retail.bin", "r");
    TolvikLauncherCGameInfo g = psx_info();
    g.setup_mode = 1;
    g.host_persists_setup = 1;
    g.bios_row_applies = 1;
    // Any chosen file is refused as it stands but can be prepared. The empty path is the built-in
    // BIOS and needs nothing.
    g.bios_verify = [](const char* path, TolvikLauncherCBiosVerify* out) {
        out->ok = !*path;
        out->builtin = !*path;
        out->prepare_needed = *path != '\0';
        return 1;
    };
    // Counts the runs of the hook. It is static because the hook is a plain function pointer; the
    // scenarios set it back before they rely on it.
    static int prepares = 0;
    g.bios_prepare = [](const char*, char*, size_t, LauncherProgressFn, void*) { return ++prepares, 1; };
    {
        // No BIOS chosen, or no hook: nothing to prepare.
        auto n = new_model();
        launcher_model_init(n.get(), nullptr, &g, disc.c_str());
        // Just the first byte is cleared, so the rest of an old path may still be there. An empty
        // path has to be recognised by that byte.
        n->settings.bios_path[0] = '\0';
        launcher_model_begin_bios_prepare(n.get());
        EXPECT_FALSE(n->job_running);
        copy_str(n->settings.bios_path, sizeof n->settings.bios_path, retail.c_str());
        n->bios_prepare = nullptr;
        launcher_model_begin_bios_prepare(n.get());
        EXPECT_FALSE(n->job_running);
    }
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, disc.c_str());
    m->setup_guided = 1;
    launcher_model_request_bios_path(m.get(), retail.c_str());
    ASSERT_TRUE(launcher_model_can_start_bios_regen(m.get()));
    // Cleared to show that a finished BIOS preparation also moves the guide past the toolchain
    // step.
    m->setup_toolchain_ok = 0;
    static std::string kept_bios;
    m->persist_setup = [](void*, const char*, const char* bios, const char*, LauncherModel*) { kept_bios = bios; };
    // A value that no path can equal, so a hook that was not called would be noticed.
    kept_bios = "none";
    prepares = 0;
    // An error left from earlier. It must be gone as soon as the new job starts and not when it
    // ends.
    copy_str(m->job_error, sizeof m->job_error, "old");
    launcher_model_setup_start_bios_regen(m.get());
    ASSERT_TRUE(m->job_running);
    EXPECT_STREQ(m->job_error, "");
    EXPECT_STREQ(m->job_title, "Prepare this BIOS");
    // The guide steps aside while the job shows its progress; it comes back when the job is done.
    EXPECT_FALSE(m->setup_guided);
    launcher_model_begin_bios_prepare(m.get());  // not twice
    poll_until_idle(m.get());
    EXPECT_EQ(prepares, 1);
    EXPECT_STREQ(m->job_status, "BIOS ready.");
    EXPECT_STREQ(m->job_title, "") << "the title goes with the job";
    EXPECT_TRUE(m->setup_guided) << "the guide picks up where it left off";
    EXPECT_TRUE(m->setup_toolchain_ok) << "past the toolchain step";
    EXPECT_FALSE(m->bios_regen_requested);
    // The change is kept: a later failed job does not take it back.
    EXPECT_FALSE(m->bios_change_uncommitted);
    EXPECT_STREQ(m->settings.bios_path, retail.c_str());
    EXPECT_STREQ(m->bios_pending_path, "");
    EXPECT_EQ(kept_bios, retail.string()) << "the committed BIOS is kept for the next start";
    m->rebuild = failing_build;
    // The failing build is the real test of the commit: a change that was still open would be
    // taken back now, as the last scenarios show.
    launcher_model_start_rebuild(m.get());
    poll_until_idle(m.get());
    EXPECT_STREQ(m->settings.bios_path, retail.c_str());

    // A build that ends while the BIOS question is open keeps the BIOS asked about.
    auto q = new_model();
    launcher_model_init(q.get(), nullptr, &g, disc.c_str());
    // Outside the guide the same request opens a question and waits, so the chosen file is pending
    // and not yet in the settings.
    q->setup_guided = 0;
    launcher_model_request_bios_path(q.get(), retail.c_str());
    ASSERT_TRUE(q->bios_confirm_open);
    q->rebuild = fake_build;
    launcher_model_start_rebuild(q.get());
    poll_until_idle(q.get());
    // The answer comes after the build has ended. The pending path must have survived that, as it
    // is what gets accepted here.
    launcher_model_bios_confirm_accept(q.get());
    EXPECT_STREQ(q->settings.bios_path, retail.c_str());
    poll_until_idle(q.get());

    // A successful build commits a BIOS change made in guided setup, and ends a BIOS request.
    auto r = new_model();
    launcher_model_init(r.get(), nullptr, &g, disc.c_str());
    r->setup_guided = 1;
    launcher_model_request_bios_path(r.get(), retail.c_str());
    ASSERT_TRUE(r->bios_change_uncommitted);
    // Set by hand, as if the guide had asked for a BIOS build. A successful build has to clear the
    // request, or the guide would ask for it again.
    r->bios_regen_requested = 1;
    r->rebuild = fake_build;
    launcher_model_start_rebuild(r.get());
    poll_until_idle(r.get());
    EXPECT_FALSE(r->bios_change_uncommitted);
    EXPECT_FALSE(r->bios_regen_requested);
    EXPECT_STREQ(r->settings.bios_path, retail.c_str());
    // So does a prepared disc.
    {
        // A copy of the game record, so the disc hook added here does not reach the scenarios
        // after this block.
        TolvikLauncherCGameInfo d = g;
        static std::string out_disc;
        out_disc = disc.string();
        // The comma expression copies the path and then returns 1. Naming a disc and returning
        // success are both needed for the preparation to count.
        d.prepare_disc = [](const char*, char* out, size_t size, char*, size_t) { return copy_str(out, size, out_disc.c_str()), 1; };
        auto rd = new_model();
        launcher_model_init(rd.get(), nullptr, &d, disc.c_str());
        rd->setup_guided = 1;
        launcher_model_request_bios_path(rd.get(), retail.c_str());
        ASSERT_TRUE(rd->bios_change_uncommitted);
        rd->bios_regen_requested = 1;
        launcher_model_start_prepare_disc(rd.get(), disc.c_str());
        poll_until_idle(rd.get());
        EXPECT_FALSE(rd->bios_change_uncommitted);
        EXPECT_FALSE(rd->bios_regen_requested);
        EXPECT_STREQ(rd->settings.bios_path, retail.c_str());
    }
    // A failed one takes it back.
    auto rf = new_model();
    launcher_model_init(rf.get(), nullptr, &g, disc.c_str());
    // The same start as before with a build that fails. No BIOS was set before the try, so the way
    // back leads to an empty path.
    rf->setup_guided = 1;
    launcher_model_request_bios_path(rf.get(), retail.c_str());
    rf->rebuild = failing_build;
    launcher_model_start_rebuild(rf.get());
    poll_until_idle(rf.get());
    EXPECT_FALSE(rf->bios_change_uncommitted);
    EXPECT_STREQ(rf->settings.bios_path, "");

    // A BIOS that fails to prepare goes back to the one before.
    g.bios_prepare = [](const char*, char* message, size_t size, LauncherProgressFn, void*) {
        copy_str(message, size, "not a BIOS this build knows");
        return 0;
    };
    auto f = new_model();
    launcher_model_init(f.get(), nullptr, &g, disc.c_str());
    f->setup_guided = 1;
    launcher_model_request_bios_path(f.get(), retail.c_str());
    ASSERT_TRUE(f->bios_change_uncommitted);
    // Here the BIOS job itself fails. Its message is shown, and the setting returns to what was
    // there before the request.
    launcher_model_setup_start_bios_regen(f.get());
    poll_until_idle(f.get());
    EXPECT_STREQ(f->job_error, "not a BIOS this build knows");
    EXPECT_STREQ(f->settings.bios_path, "");
    EXPECT_FALSE(f->bios_change_uncommitted);
}

// The window may close while a hook is still at work. The model lets go of the job, and neither
// the hook that goes on reporting nor the next model may be disturbed by it.
TEST(LauncherModelJobs, AJobStillRunningWhenTheModelGoesIsReleasedSafely)
{
    InTree t;
    const auto disc = t.tree.write("demo.cue", "cue");
    TolvikLauncherCGameInfo g = psx_info();
    g.setup_mode = 1;
    g.host_persists_setup = 1;
    g.toolchain_offered = 1;
    // Answers ready, so the toolchain step could be passed at once. What holds it back later in
    // this test is the running job alone.
    g.toolchain_is_ready = [](LauncherModel*) { return 1; };
    // Twenty reports with 2 ms between them keep the hook busy for about 40 ms, long enough for
    // the release to come while it is still reporting through the job pointer.
    g.rebuild = [](const char*, char* out, size_t size, char*, size_t, LauncherProgressFn progress, void* job) {
        for (int i = 0; i < 20; ++i) {
            progress(job, "Building…", float(i) / 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        copy_str(out, size, "/p");
        return 1;
    };
    {
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &g, disc.c_str());
        EXPECT_TRUE(launcher_model_can_advance_toolchain(m.get()));
        launcher_model_start_rebuild(m.get());
        ASSERT_TRUE(m->job_running);
        EXPECT_FALSE(launcher_model_can_advance_toolchain(m.get())) << "not while a job runs";
        // The hook still holds the job pointer at this moment and goes on using it, so the data
        // behind it must not depend on the model that is about to go.
        launcher_model_job_release(m.get());  // the window closing
        EXPECT_FALSE(m->job_running);
    }
    // The next model starts its own job cleanly.
    auto n = new_model();
    launcher_model_init(n.get(), nullptr, &g, disc.c_str());
    launcher_model_start_prepare_disc(n.get(), disc.c_str());
    EXPECT_FALSE(n->job_running) << "no prepare hook, no job";
    launcher_model_start_rebuild(n.get());
    {
        // Releasing a model that has no job must not touch the job of n, so what is released has
        // to belong to the model and not to the process.
        auto other = new_model();  // a window that never ran this job goes away
        launcher_model_job_release(other.get());
    }
    poll_until_idle(n.get());
    EXPECT_STREQ(n->job_status, "Build complete.");
}

// A toolchain hook that records how it was asked and answers as told; it can
// report progress and hold the job until the test lets it finish.
struct ToolchainCall {
    int calls = 0, mode = -1, result = 1;
    // What the hook was given and what it should answer. The test fills these in before the job
    // starts and reads them after it ends, so they need no lock.
    std::string zip, message;
    bool hold = false;
    // Atomic, because the test sets it while the hook, on another thread, is waiting for it.
    std::atomic<bool> release{false};
} s_toolchain;
int fake_toolchain(int mode, const char* zip, char* message, size_t size, LauncherProgressFn progress, void* job)
{
    // The call and its arguments are noted before the waiting starts, so they are complete even
    // while the hook is held.
    ++s_toolchain.calls;
    s_toolchain.mode = mode;
    s_toolchain.zip = zip ? zip : "(null)";
    if (s_toolchain.hold) {
        // A report without a text keeps the last one.
        progress(job, "Fetching…", 0.1f);
        // Null keeps the last text but still moves the fraction. After the report below, the
        // window must show "Fetching…" with a fraction of 0.
        progress(job, nullptr, 0.2f);
        progress(job, "", 0.0f);
        // The wait ends after 10000 rounds of a millisecond even if nobody releases it, so a
        // failed assertion in the test cannot leave the hook waiting for good.
        for (int i = 0; i < 10000 && !s_toolchain.release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    copy_str(message, size, s_toolchain.message.c_str());
    return s_toolchain.result;
}

// Each state of the toolchain choices leads to its own install (or to none).
TEST(LauncherModelJobs, ToolchainInstallTakesTheWayTheChoicesName)
{
    InTree t;
    const auto disc = t.tree.write("demo.cue", "cue");
    // What the readiness check answers. It is static, since the check is a plain function pointer,
    // and it is switched between the scenarios.
    static bool ready = false;
    TolvikLauncherCGameInfo g = psx_info();
    g.setup_mode = 1;
    g.host_persists_setup = 1;
    g.toolchain_offered = 1;
    g.toolchain_is_ready = [](LauncherModel*) { return ready ? 1 : 0; };
    g.toolchain_ensure = fake_toolchain;
    // Makes a model and clears the record of the last hook call with it, so each scenario starts
    // from no call and a successful answer. Wishes such as hold or result have to be set after
    // this.
    const auto model = [&] {
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &g, disc.c_str());
        s_toolchain.calls = 0;
        s_toolchain.mode = -1;
        s_toolchain.zip.clear();
        s_toolchain.result = 1;
        s_toolchain.message.clear();
        s_toolchain.hold = false;
        s_toolchain.release = false;
        return m;
    };

    // Not offered by the game: nothing to install.
    {
        TolvikLauncherCGameInfo none = psx_info();
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &none, disc.c_str());
        // Both flags are cleared after initialisation, so the call has to set them. With no
        // toolchain on offer the step is simply done, without a job.
        m->toolchain_ready = 0;
        m->setup_toolchain_ok = 0;
        EXPECT_TRUE(launcher_model_can_advance_toolchain(m.get()));
        launcher_model_start_ensure_toolchain(m.get());
        EXPECT_TRUE(m->toolchain_ready && m->setup_toolchain_ok);
        EXPECT_FALSE(m->job_running);
    }
    // The toolchain step can be passed with a ready toolchain (no update wanted), a download or a zip.
    {
        // In the second row a toolchain is ready but an update waits, so the step is closed until
        // the player skips it, as in the third. Without a toolchain, either the download or a zip
        // opens the step, and the last row shows that a zip is enough even with an update flagged.
        const struct {
            int ready, update, skipped, download;
            const char* zip;
            bool can;
        } cases[] = {{1, 0, 0, 0, "", true},  {1, 1, 0, 0, "", false}, {1, 1, 1, 0, "", true},
                     {0, 0, 0, 0, "", false}, {0, 0, 0, 1, "", true},  {0, 1, 0, 0, "/t.zip", true}};
        for (const auto& c : cases) {
            auto m = model();
            m->toolchain_ready = uint8_t(c.ready);
            m->toolchain_update_available = uint8_t(c.update);
            m->toolchain_update_skipped = uint8_t(c.skipped);
            m->toolchain_auto_download = uint8_t(c.download);
            copy_str(m->toolchain_zip_path, sizeof m->toolchain_zip_path, c.zip);
            EXPECT_EQ(launcher_model_can_advance_toolchain(m.get()), c.can)
                << c.ready << c.update << c.skipped << c.download << c.zip;
        }
    }
    // One already there is used as it is.
    ready = true;
    {
        auto m = model();
        copy_str(m->job_error, sizeof m->job_error, "old");
        // The flag in the model says no, while the readiness check says yes. The install has to
        // ask again instead of trusting the flag, and so finds the toolchain.
        m->toolchain_ready = 0;
        m->setup_toolchain_ok = 0;
        launcher_model_start_ensure_toolchain(m.get());
        EXPECT_FALSE(m->job_running);
        EXPECT_TRUE(m->toolchain_ready && m->setup_toolchain_ok);
        EXPECT_STREQ(m->job_status, "Using existing portable toolchain.");
        EXPECT_STREQ(m->job_error, "");
        // The hook was not called: what is already there is used, with no work at all.
        EXPECT_EQ(s_toolchain.calls, 0);
    }
    // An update on offer: downloaded, unless the player keeps the current one.
    {
        auto m = model();
        // An offered update outranks the toolchain that is ready, so this time a job does start.
        m->toolchain_update_available = 1;
        launcher_model_start_ensure_toolchain(m.get());
        ASSERT_TRUE(m->job_running);
        EXPECT_STREQ(m->job_title, "Updating build tools…");
        EXPECT_STREQ(m->job_status, "Downloading toolchain update…");
        poll_until_idle(m.get());
        // Mode 2 is the update. It downloads, so no zip is passed, and the offer is withdrawn once
        // it has succeeded.
        EXPECT_EQ(s_toolchain.mode, 2);
        EXPECT_EQ(s_toolchain.zip, "(null)");
        EXPECT_FALSE(m->toolchain_update_available);
        EXPECT_STREQ(m->job_status, "Build tools ready — continue with BIOS and disc.");
        EXPECT_STREQ(m->job_title, "");
    }
    {
        auto m = model();
        m->toolchain_update_available = 1;
        m->setup_toolchain_ok = 0;
        copy_str(m->job_error, sizeof m->job_error, "old");
        launcher_model_skip_toolchain_update(m.get());
        EXPECT_STREQ(m->job_error, "");
        EXPECT_TRUE(m->toolchain_update_skipped && m->setup_toolchain_ok);
        EXPECT_STREQ(m->job_status, "Keeping current toolchain — continue with BIOS and disc.");
        // After the skip the same call as before no longer starts the update; the choice is
        // remembered for the step.
        launcher_model_start_ensure_toolchain(m.get());
        EXPECT_FALSE(m->job_running);
        EXPECT_STREQ(m->job_status, "Using existing portable toolchain.");
        // Nothing to skip without an update, a toolchain or the offer.
        for (int which = 0; which < 3; ++which) {
            // Each round removes one of the three conditions: 0 takes the update away, 1 the ready
            // toolchain, 2 the offer. None of them may leave the skip flag set.
            auto n = model();
            n->toolchain_update_available = which != 0;
            n->toolchain_ready = which != 1;
            n->toolchain_offered = which != 2;
            launcher_model_skip_toolchain_update(n.get());
            EXPECT_FALSE(n->toolchain_update_skipped) << which;
        }
    }
    // None there: installed from the chosen zip, or downloaded.
    ready = false;
    {
        auto m = model();
        // Neither a zip nor permission to download: there is no way to install, so the player gets
        // a question and no job starts.
        m->toolchain_auto_download = 0;
        launcher_model_start_ensure_toolchain(m.get());
        EXPECT_FALSE(m->job_running);
        EXPECT_STREQ(m->job_error, "Select a cmake-clang-v1 toolchain zip, or enable automatic download.");
        copy_str(m->toolchain_zip_path, sizeof m->toolchain_zip_path, "/dl/tools.zip");
        // Set before the start, because the hook reads it as soon as it runs. It keeps the job
        // open while the progress and the refused second start are checked.
        s_toolchain.hold = true;
        launcher_model_start_ensure_toolchain(m.get());
        ASSERT_TRUE(m->job_running);
        // The count of 1 at the end shows that this call did not reach the hook.
        launcher_model_start_ensure_toolchain(m.get());  // not a second install while one runs
        EXPECT_STREQ(m->job_title, "Installing build tools…");
        EXPECT_STREQ(m->job_status, "Installing toolchain from zip…");
        // The hook's progress reaches the window while it runs.
        for (int i = 0; i < 5000 && (std::strcmp(m->job_status, "Fetching…") != 0 || m->job_fraction != 0.0f); ++i) {
            // Reports are handed over when the model is polled, so the loop polls and waits for
            // text and fraction together. It is bounded, and the checks below tell whether they
            // arrived.
            launcher_model_poll_prepare_disc(m.get());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_STREQ(m->job_status, "Fetching…");
        EXPECT_FLOAT_EQ(m->job_fraction, 0.0f) << "a report of 0 is a fraction too";
        EXPECT_TRUE(m->job_running);
        // Cleared while the job runs, so that its success has to set it.
        m->setup_toolchain_ok = 0;
        // Lets the hook finish. It must come after the checks on the running job and before the
        // wait for its end.
        s_toolchain.release = true;
        poll_until_idle(m.get());
        // Mode 0 is the install from a zip, and the chosen path is passed on.
        EXPECT_EQ(s_toolchain.mode, 0);
        EXPECT_EQ(s_toolchain.calls, 1);
        EXPECT_EQ(s_toolchain.zip, "/dl/tools.zip");
        EXPECT_TRUE(m->toolchain_ready && m->setup_toolchain_ok);
        EXPECT_STREQ(m->job_error, "") << "the earlier question is settled";
        // -1 means that there is no fraction to show; the 0 of the last report must not stay on as
        // a progress bar.
        EXPECT_FLOAT_EQ(m->job_fraction, -1.0f);
    }
    {
        auto m = model();
        // The hook reports failure, now by download, which is mode 1. A zip path is passed only
        // for the install from a zip, so it is null here.
        s_toolchain.result = 0;
        s_toolchain.message = "no space left";
        launcher_model_start_ensure_toolchain(m.get());
        EXPECT_STREQ(m->job_status, "Downloading portable cmake/clang…");
        EXPECT_STREQ(m->job_title, "Installing build tools…");
        poll_until_idle(m.get());
        EXPECT_EQ(s_toolchain.mode, 1);
        EXPECT_EQ(s_toolchain.zip, "(null)");
        EXPECT_FALSE(m->toolchain_ready);
        EXPECT_STREQ(m->job_error, "no space left");
        EXPECT_STREQ(m->job_status, "");
        // With no message from the hook, the general text has to take its place, so an empty error
        // cannot hide the failure.
        s_toolchain.message.clear();
        launcher_model_start_ensure_toolchain(m.get());
        poll_until_idle(m.get());
        EXPECT_STREQ(m->job_error, "Toolchain install failed.");
    }
    {
        // A game without a readiness check installs the toolchain it offers.
        auto m = model();
        // Without the check nobody can say whether a toolchain is there, so the install runs, and
        // its success is what marks it as ready.
        m->toolchain_is_ready = nullptr;
        m->toolchain_ready = 0;
        launcher_model_start_ensure_toolchain(m.get());
        EXPECT_TRUE(m->job_running);
        poll_until_idle(m.get());
        EXPECT_TRUE(m->toolchain_ready);
    }
    {
        auto m = model();
        // The offer stays, but nothing can carry it out. The player gets an error text, and no job
        // is started.
        m->toolchain_ensure = nullptr;
        launcher_model_start_ensure_toolchain(m.get());
        EXPECT_STREQ(m->job_error, "Toolchain install is not available in this build.");
        EXPECT_FALSE(m->job_running);
    }
}

int s_builds = 0;
std::string s_built_from;
// Counts its runs and keeps the disc it was given, so the tests can tell a refused start from a
// second run. Counter and path are process-wide and have to be reset by whoever uses them.
int counted_build(const char* path, char* out, size_t size, char*, size_t, LauncherProgressFn, void*)
{
    ++s_builds;
    s_built_from = path;
    copy_str(out, size, "/product/optimised");
    return 1;
}

// FMV optimisation and FMV timing ask first, need a disc and tell their own outcome.
TEST(LauncherModelJobs, FmvOptimisationsAskFirstAndTellTheirOwnOutcome)
{
    InTree t;
    const auto disc = t.tree.write("demo.cue", "cue");
    // Two features follow the same pattern. Functions, hook fields and texts are put into a row,
    // and pointers to members let one body of checks run for both.
    struct Kind {
        void (*request)(LauncherModel*);
        void (*cancel)(LauncherModel*);
        void (*accept)(LauncherModel*);
        uint8_t LauncherModel::*open;
        LauncherBuildHook TolvikLauncherCGameInfo::*hook;
        const char* TolvikLauncherCGameInfo::*complete;
        const char *title, *status, *no_disc, *done, *restart, *failed;
    };
    const Kind kinds[] = {
        {launcher_model_request_pgo_optimize, launcher_model_pgo_confirm_cancel, launcher_model_pgo_confirm_accept,
         &LauncherModel::pgo_confirm_open, &TolvikLauncherCGameInfo::pgo_optimize,
         &TolvikLauncherCGameInfo::pgo_complete_text, "Optimize FMV Playback",
         "Optimizing FMV (instrument → train → rebuild)…", "Select a disc image before optimizing FMV.",
         "FMV optimize complete.", "FMV optimize complete — restarting…", "FMV optimize failed."},
        {launcher_model_request_fmv_timing_optimize, launcher_model_fmv_timing_confirm_cancel,
         launcher_model_fmv_timing_confirm_accept, &LauncherModel::fmv_timing_confirm_open,
         &TolvikLauncherCGameInfo::fmv_timing_optimize, &TolvikLauncherCGameInfo::fmv_timing_complete_text,
         "Apply FMV Timing Opt", "Regenerating sources and rebuilding…",
         "Select a disc image before applying FMV timing.", "FMV timing applied.", "FMV timing applied — restarting…",
         "FMV timing apply failed."},
    };
    for (const Kind& k : kinds) {
        TolvikLauncherCGameInfo g = psx_info();
        g.setup_mode = 1;
        g.host_persists_setup = 1;
        {
            auto m = new_model();
            launcher_model_init(m.get(), nullptr, &g, disc.c_str());
            // Without a hook the request is ignored. Accepting anyway, without an open question,
            // must not start anything either.
            k.request(m.get());
            EXPECT_FALSE((*m).*k.open) << "no hook, no question";
            k.accept(m.get());
            EXPECT_FALSE(m->job_running) << "and no job";
        }
        // Sets the hook field that this row names, which is what makes the feature available.
        g.*k.hook = counted_build;
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &g, disc.c_str());
        k.request(m.get());
        EXPECT_TRUE((*m).*k.open) << k.title;
        // Cancelling closes the question. The counter is cleared afterwards, so the single build
        // found at the end belongs to the accepted request.
        k.cancel(m.get());
        EXPECT_FALSE((*m).*k.open);
        s_builds = 0;
        k.request(m.get());
        k.accept(m.get());
        EXPECT_FALSE((*m).*k.open);
        ASSERT_TRUE(m->job_running) << k.title;
        EXPECT_STREQ(m->job_title, k.title);
        EXPECT_STREQ(m->job_status, k.status);
        k.request(m.get());
        EXPECT_FALSE((*m).*k.open) << "not while a job runs";
        // Accepting while the job runs has to be ignored; the count of 1 after the wait shows that
        // it was.
        k.accept(m.get());  // nor a second run
        poll_until_idle(m.get());
        EXPECT_EQ(s_builds, 1);
        EXPECT_EQ(s_built_from, disc.string());
        // The game gives no text of its own in this round, so the built-in one is shown. No
        // restart was asked for either, which leaves the close request at 0.
        EXPECT_STREQ(m->job_status, k.done);
        EXPECT_STREQ(m->product_path, "/product/optimised");
        EXPECT_TRUE(m->disc_prepared);
        EXPECT_EQ(m->close_request, 0);

        // The game's own text for the end. It appears when there is no restart; with a restart the
        // built-in text goes first, as the two rounds below show.
        g.*k.complete = "All done.";
        g.relaunch_after_build = 1;
        auto own = new_model();
        launcher_model_init(own.get(), nullptr, &g, disc.c_str());
        // Accepted without a request before. With a hook and a disc this starts the job, so the
        // open question is not a condition.
        k.accept(own.get());
        poll_until_idle(own.get());
        EXPECT_STREQ(own->job_status, k.restart);
        EXPECT_EQ(own->close_request, 3);
        // Changed in the model for the second round, which now has to show the game's own text.
        own->relaunch_after_build = 0;
        k.accept(own.get());
        poll_until_idle(own.get());
        EXPECT_STREQ(own->job_status, "All done.");
        EXPECT_STREQ(own->job_title, k.title) << "the title stays until the next job";
        // A plain build carries no title, so the title of the earlier job has to be cleared when
        // it starts.
        own->rebuild = counted_build;
        launcher_model_start_rebuild(own.get());
        EXPECT_STREQ(own->job_title, "") << "a build has no title of its own";
        poll_until_idle(own.get());

        // A failure, even one that names a product, and a success without one, are failures.
        const LauncherBuildHook bad_hooks[] = {
            [](const char*, char* out, size_t size, char*, size_t, LauncherProgressFn, void*) { return copy_str(out, size, "/p"), 0; },
            [](const char*, char*, size_t, char*, size_t, LauncherProgressFn, void*) { return 1; }};
        // The first hook names a product but returns 0, the second returns 1 but names none. Both
        // count as failed, show the general text and leave the product path empty.
        for (const LauncherBuildHook hook : bad_hooks) {
            g.*k.hook = hook;
            auto bad = new_model();
            launcher_model_init(bad.get(), nullptr, &g, disc.c_str());
            k.accept(bad.get());
            poll_until_idle(bad.get());
            EXPECT_STREQ(bad->job_error, k.failed);
            EXPECT_STREQ(bad->job_status, "");
            EXPECT_STREQ(bad->product_path, "");
        }

        // No disc is selected. The request opens no question, and the error says what is missing
        // in the words of this feature.
        auto none = new_model();
        launcher_model_init(none.get(), nullptr, &g, nullptr);
        k.request(none.get());
        k.accept(none.get());
        EXPECT_FALSE(none->job_running);
        EXPECT_FALSE((*none).*k.open);
        EXPECT_STREQ(none->job_error, k.no_disc);
    }
}

// A game with only the plain disc hook: its answer becomes the disc, its
// message the error; the generation hook runs once per preparation.
TEST(LauncherModelJobs, ThePlainDiscHookAndEmptyTextsOfTheGame)
{
    InTree t;
    const auto disc = t.tree.write("demo.cue", "cue");
    // The hooks are plain function pointers, so what they answer with and what they note is kept
    // in static variables.
    static std::string prepared;
    prepared = t.tree.write("plain.cue", "plain").string();
    TolvikLauncherCGameInfo g = psx_info();
    g.setup_mode = 1;
    g.host_persists_setup = 1;
    static std::string asked;
    g.prepare_disc = [](const char* path, char* out, size_t size, char*, size_t) {
        asked = path;
        copy_str(out, size, prepared.c_str());
        return 1;
    };
    g.generate_progress_text = "";
    g.sources_ready_text = "";
    // Asks for a build after the preparation, with no build hook to run it. The preparation must
    // then end as finished and not wait for a build.
    g.auto_build_after_generate = 1;  // but no build hook: the disc is ready as it is
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, disc.c_str());
    launcher_model_start_prepare_disc(m.get(), disc.c_str());
    ASSERT_TRUE(m->job_running);
    EXPECT_STREQ(m->job_status, "Preparing disc image…") << "an empty text of the game gives the own one";
    poll_until_idle(m.get());
    // The hook was given the selected disc, and its answer becomes the selected file. From here on
    // the model works with the prepared one.
    EXPECT_EQ(asked, disc.string());
    EXPECT_STREQ(m->file_path, prepared.c_str());
    EXPECT_STREQ(m->job_status, "Disc ready.");
    EXPECT_STREQ(m->job_error, "");
    EXPECT_TRUE(m->disc_prepared);
    EXPECT_FALSE(m->job_running);
    g.auto_build_after_generate = 0;

    g.prepare_disc = [](const char*, char*, size_t, char* message, size_t size) {
        copy_str(message, size, "unreadable sector 16");
        return 0;
    };
    static std::string persisted;
    // Notes the ROM path it is given. It shows when the choice is kept: before the preparation has
    // ended, as the check right after the start proves.
    g.persist_setup = [](void*, const char* rom, const char*, const char*, LauncherModel*) { persisted = rom; };
    auto f = new_model();
    launcher_model_init(f.get(), nullptr, &g, disc.c_str());
    // A title left from an earlier job. A disc preparation has no title, so it must be cleared at
    // the start.
    copy_str(f->job_title, sizeof f->job_title, "Optimize FMV Playback");
    const auto other = t.tree.write("other.cue", "cue");
    launcher_model_start_prepare_disc(f.get(), other.c_str());
    EXPECT_STREQ(f->file_path, other.c_str()) << "the disc chosen for the preparation is selected";
    EXPECT_EQ(persisted, other.string()) << "and kept for the next start before the work begins";
    EXPECT_STREQ(f->job_title, "") << "no title of an earlier job";
    poll_until_idle(f.get());
    EXPECT_STREQ(f->job_error, "unreadable sector 16");
    EXPECT_FALSE(f->disc_prepared);
    // The failed preparation keeps the selection, so the player can see which disc it was about
    // and try again.
    EXPECT_STREQ(f->file_path, other.c_str());
    persisted.clear();
    launcher_model_start_prepare_disc(f.get(), other.c_str());
    EXPECT_EQ(persisted, other.string()) << "the disc already selected is kept too";
    poll_until_idle(f.get());
    launcher_model_start_rebuild(f.get());
    EXPECT_FALSE(f->job_running) << "no build hook, no build";
    // The refused build is silent and leaves the earlier error in place, which still describes the
    // last real outcome.
    EXPECT_STREQ(f->job_error, "unreadable sector 16");

    g.prepare_disc = nullptr;
    g.prepare_generate = [](const char*, char* out, size_t size, char*, size_t, LauncherProgressFn, void*) {
        // Shares its counter with counted_build. One after the preparation and two after the build
        // show that generation and build ran once each.
        ++s_builds;
        copy_str(out, size, prepared.c_str());
        return 1;
    };
    g.rebuild_progress_text = "";
    g.rebuild = counted_build;
    // Takes the record as it is now, with a generation hook and a build hook but without the
    // automatic build, so the second job has to be started by hand.
    auto n = new_model();
    launcher_model_init(n.get(), nullptr, &g, disc.c_str());
    s_builds = 0;
    launcher_model_start_prepare_disc(n.get(), disc.c_str());
    poll_until_idle(n.get());
    EXPECT_EQ(s_builds, 1) << "one generation";
    launcher_model_start_rebuild(n.get());
    EXPECT_STREQ(n->job_status, "Building game…");
    poll_until_idle(n.get());
    EXPECT_EQ(s_builds, 2);
    EXPECT_EQ(s_built_from, prepared) << "the build takes the prepared disc";

    // A path that sorts right after the selected one is a new choice too.
    const auto next = t.tree.write("demp.cue", "cue");
    auto d = new_model();
    launcher_model_init(d.get(), nullptr, &g, disc.c_str());
    // "demp.cue" sorts after "demo.cue" by one letter. A comparison that looks for smaller names,
    // and not for different ones, would miss the change.
    launcher_model_start_prepare_disc(d.get(), next.c_str());
    EXPECT_STREQ(d->file_path, next.c_str());
    poll_until_idle(d.get());

    auto e = new_model();
    // Without a file there is nothing to build from, and the error asks for one in place of a job.
    launcher_model_init(e.get(), nullptr, &g, nullptr);
    launcher_model_start_rebuild(e.get());
    EXPECT_FALSE(e->job_running);
    EXPECT_STREQ(e->job_error, "Select a ROM before rebuilding.");

    // A build that works clears the error of the one before.
    auto b = new_model();
    launcher_model_init(b.get(), nullptr, &g, disc.c_str());
    b->rebuild = failing_build;
    launcher_model_start_rebuild(b.get());
    poll_until_idle(b.get());
    ASSERT_STREQ(b->job_error, "cmake exited with status 2");
    // Same model, now with a build that works. The text of the failure must not stay beside the
    // new success.
    b->rebuild = counted_build;
    launcher_model_start_rebuild(b.get());
    poll_until_idle(b.get());
    EXPECT_STREQ(b->job_error, "");

    // A preparation that fails, even naming a disc, and one that works without naming one, are failures.
    g.prepare_generate = nullptr;
    const LauncherPrepareDiscHook bad_hooks[] = {
        [](const char*, char* out, size_t size, char*, size_t) { return copy_str(out, size, "/x.cue"), 0; },
        [](const char*, char*, size_t, char*, size_t) { return 1; }};
    // The first hook names a disc but reports failure, the second reports success without a disc.
    // Both give the general error, and the selected disc remains the original one.
    for (const LauncherPrepareDiscHook hook : bad_hooks) {
        g.prepare_disc = hook;
        auto x = new_model();
        launcher_model_init(x.get(), nullptr, &g, disc.c_str());
        launcher_model_start_prepare_disc(x.get(), disc.c_str());
        poll_until_idle(x.get());
        EXPECT_STREQ(x->job_error, "Disc prepare failed.");
        EXPECT_STREQ(x->file_path, disc.c_str());
        EXPECT_FALSE(x->disc_prepared);
    }
}

// From a disc that is accepted to one of another game and back. The refusal must hold play back
// and explain itself, and returning to the good disc must lift it.
TEST(LauncherModelGate, DemoDiscVerifiesAndARefusedDiscIsHeldBack)
{
    TolvikLauncherCGameInfo g = psx_info();
    g.disc_verify = [](const char* path, TolvikLauncherCDiscVerify* out) {
        // The check looks at the name alone. "demo2.cue" does not contain "demo.cue", so the
        // second disc is refused although both lie in the same folder.
        const bool demo = strstr(path, "demo.cue") != nullptr;
        // 1 accepts and 3 refuses. The serial check and the two serials beside it are what the
        // note for the player is made from.
        out->verdict = demo ? 1 : 3;
        out->serial_check = demo ? 0 : 2;
        copy_str(out->serial, sizeof out->serial, demo ? "SLUS-00001" : "SLUS-99999");
        copy_str(out->needed_serial, sizeof out->needed_serial, "SLUS-00001");
        return 1;
    };
    auto m = new_model();
    const std::string demo = std::string(DEMO_DISC_DIR) + "/demo.cue";
    launcher_model_init(m.get(), nullptr, &g, demo.c_str());
    EXPECT_TRUE(launcher_model_can_launch(m.get()));
    const std::string other = std::string(DEMO_DISC_DIR) + "/demo2.cue";
    launcher_model_set_rom(m.get(), other.c_str());
    EXPECT_FALSE(launcher_model_can_launch(m.get()));
    char note[256];
    bool shown = false;
    // The note is written into the caller's buffer, and whether it should be shown is answered
    // apart, so an accepted disc can have nothing to show.
    launcher_model_disc_note(m.get(), note, sizeof note, &shown);
    EXPECT_TRUE(shown);
    EXPECT_STREQ(note, "This disc is SLUS-99999. This build needs SLUS-00001.");
    // Answers 1 for two calls after the refusal and 0 from then on, so the reveal ends by itself.
    EXPECT_EQ(launcher_model_disc_note_reveal(m.get()), 1);
    EXPECT_EQ(launcher_model_disc_note_reveal(m.get()), 1);
    EXPECT_EQ(launcher_model_disc_note_reveal(m.get()), 0);

    launcher_model_set_rom(m.get(), demo.c_str());
    launcher_model_launch_request(m.get());
    // A request does not become due at once: the first call answers 0, and the second one lets the
    // launch go.
    EXPECT_EQ(launcher_model_launch_due(m.get()), 0);
    EXPECT_EQ(launcher_model_launch_due(m.get()), 1);
}

}  // namespace

namespace {

// Netplay needs more than play does: an accepted disc, checked in full, with a title that can be
// compared. A cartridge game has no such wait.
TEST(LauncherModelGate, NetplayWaitsForAnAcceptedCheckedDisc)
{
    InTree t;
    const auto disc = t.tree.write("game.cue", "cue");
    // What the disc check answers. It is static for the plain function pointer, and it is filled
    // in before each model is made.
    static TolvikLauncherCDiscVerify answer;
    TolvikLauncherCNetplayCallbacks np{};
    TolvikLauncherCGameInfo g = psx_info();
    g.netplay_enabled = 1;
    g.netplay = &np;
    g.disc_verify = [](const char*, TolvikLauncherCDiscVerify* out) {
        *out = answer;
        return 1;
    };
    struct Case {
        int verdict, checked;
        const char* title;
        bool file, want;
    };
    // The first and the last row are allowed; a title of one letter is enough. The others each
    // spoil one input: a warning verdict, a disc that was not checked, no title and no file.
    for (const Case& c : {Case{1, 1, "Brinefall 2", true, true}, Case{2, 1, "Brinefall 2", true, false},
                          Case{1, 0, "Brinefall 2", true, false}, Case{1, 1, "", true, false},
                          Case{1, 1, "Brinefall 2", false, false}, Case{1, 1, "B", true, true}}) {
        // Cleared first, so nothing of the last row stays in fields that this row does not set.
        answer = {};
        answer.verdict = c.verdict;
        answer.checked = c.checked;
        copy_str(answer.title, sizeof answer.title, c.title);
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &g, c.file ? disc.c_str() : nullptr);
        EXPECT_EQ(launcher_model_netplay_disc_ok(m.get()), c.want) << c.verdict << c.checked << c.title << c.file;
        m->netplay_enabled = 0;
        EXPECT_FALSE(launcher_model_netplay_disc_ok(m.get())) << "netplay off";
        // Switched back on before the next change, so the missing file alone is responsible for
        // the second refusal.
        m->netplay_enabled = 1;
        m->has_file = 0;
        EXPECT_FALSE(launcher_model_netplay_disc_ok(m.get())) << "no file";
    }
    // A cartridge game has no disc to wait for, but still needs netplay.
    g.system_name = "SUPER NINTENDO";
    // The same game record with another console and no file. The disc check stays set and must not
    // be asked for.
    auto cart = new_model();
    launcher_model_init(cart.get(), nullptr, &g, nullptr);
    EXPECT_TRUE(launcher_model_netplay_disc_ok(cart.get()));
    cart->netplay_enabled = 0;
    EXPECT_FALSE(launcher_model_netplay_disc_ok(cart.get()));
    EXPECT_FALSE(launcher_model_netplay_disc_ok(nullptr));
}

// A saved state belongs to one disc. Choosing it selects that disc as well, and rows that name no
// disc, or are not states, must leave the selection alone.
TEST(LauncherModelGate, AStateRowOfAnotherDiscSwitchesTheDisc)
{
    const TolvikLauncherCDisc discs[] = {{1, nullptr, "/discs/a.cue"}, {2, nullptr, "/discs/b.cue"}};
    TolvikLauncherCGameInfo g = psx_info();
    g.discs = discs;
    g.disc_count = 2;
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    ASSERT_EQ(m->selected_disc, 0);
    // Kind 1 is a saved state and kind 2 a replay. Disc numbers count from 1 and the selection
    // from 0, so disc 2 leads to index 1, while disc 0 means that none is given.
    LauncherStartEntry rows[4]{};
    rows[0].kind = 1, rows[0].disc = 2;
    rows[1].kind = 1, rows[1].disc = 0;
    rows[2].kind = 2, rows[2].disc = 1;
    rows[3].kind = 1, rows[3].disc = 1;
    launcher_model_set_start_entries(m.get(), rows, 4, nullptr);
    launcher_model_select_start(m.get(), 0);
    EXPECT_EQ(m->selected_disc, 1);
    EXPECT_EQ(m->selected_start, 0);
    // The file follows the disc, so play starts with the disc the state was made on.
    EXPECT_STREQ(m->file_path, "/discs/b.cue");
    for (int row : {1, 2}) {  // no disc number, or a replay: the disc stays
        launcher_model_select_start(m.get(), row);
        EXPECT_EQ(m->selected_disc, 1) << row;
        EXPECT_EQ(m->selected_start, row);
    }
    launcher_model_select_start(m.get(), 3);
    EXPECT_EQ(m->selected_disc, 0) << "a state of the first disc goes back to it";
}

// A model ready to launch, one field at a time taken away: a disc console with
// an accepted disc, and a cartridge console whose dump is not verified.
TEST(LauncherModelGate, EveryConditionOfPlayHoldsItBack)
{
    // Sets the fields that play looks at without any real file. Disc verdict 1 is for a disc
    // console, file verdict 2 for a cartridge that has nothing to verify, so one helper serves
    // both.
    auto ready = [](const char* system) {
        TolvikLauncherCGameInfo g = psx_info();
        g.system_name = system;
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &g, nullptr);
        m->has_file = 1;
        copy_str(m->file_size_text, sizeof m->file_size_text, "1.2 MB");
        m->disc_verdict = 1;
        m->file_verdict = 2;
        return m;
    };
    struct Case {
        const char* what;
        const char* system;
        // Changes one input of a model that is otherwise ready, so a failing row points to the
        // condition it is named after.
        std::function<void(LauncherModel&)> change;
        int want;
    };
    // The patch rows show that choosing a patch holds play back just when it is offered and no
    // file is given. A refused disc is not saved by a good file verdict, and a missing BIOS counts
    // for both kinds of console as long as the row applies.
    const Case cases[] = {
        {"ready disc", "PLAYSTATION", [](LauncherModel&) {}, 1},
        {"no file", "PLAYSTATION", [](LauncherModel& m) { m.has_file = 0; }, 0},
        {"no size", "PLAYSTATION", [](LauncherModel& m) { copy_str(m.file_size_text, 48, "--"); }, 0},
        {"patch chosen, none given", "PLAYSTATION",
         [](LauncherModel& m) { m.rom_patch_offered = 1, m.settings.rom_patch_apply = 1; }, 0},
        {"patch chosen and given", "PLAYSTATION",
         [](LauncherModel& m) {
             m.rom_patch_offered = 1, m.settings.rom_patch_apply = 1;
             copy_str(m.settings.rom_patch_path, 512, "/p.ips");
         },
         1},
        {"patch offered, not chosen", "PLAYSTATION", [](LauncherModel& m) { m.rom_patch_offered = 1; }, 1},
        {"patch chosen, not offered", "PLAYSTATION", [](LauncherModel& m) { m.settings.rom_patch_apply = 1; }, 1},
        {"disc unchecked", "PLAYSTATION", [](LauncherModel& m) { m.disc_verdict = 0; }, 0},
        {"disc with a warning", "PLAYSTATION", [](LauncherModel& m) { m.disc_verdict = 2; }, 1},
        {"disc refused", "PLAYSTATION", [](LauncherModel& m) { m.disc_verdict = 3; }, 0},
        {"disc refused, dump digests known", "PLAYSTATION",
         [](LauncherModel& m) { m.disc_verdict = 3, m.has_crc32 = 1, m.file_verdict = 1; }, 0},
        {"BIOS missing", "PLAYSTATION", [](LauncherModel& m) { m.bios_row_applies = 1, m.bios_ok = 0; }, 0},
        {"BIOS ready", "PLAYSTATION", [](LauncherModel& m) { m.bios_row_applies = 1, m.bios_ok = 1; }, 1},
        {"BIOS not needed", "PLAYSTATION", [](LauncherModel& m) { m.bios_row_applies = 0, m.bios_ok = 0; }, 1},
        {"job running", "PLAYSTATION", [](LauncherModel& m) { m.job_running = 1; }, 0},
        {"cartridge, nothing to verify", "SUPER NINTENDO", [](LauncherModel& m) { m.disc_verdict = 0; }, 1},
        {"cartridge, CRC known", "SUPER NINTENDO", [](LauncherModel& m) { m.has_crc32 = 1; }, 0},
        {"cartridge, SHA-1 known", "SUPER NINTENDO", [](LauncherModel& m) { m.expected_sha1_count = 1; }, 0},
        {"cartridge, SHA-256 known", "SUPER NINTENDO", [](LauncherModel& m) { m.expected_sha256_count = 1; }, 0},
        {"cartridge verified", "SUPER NINTENDO", [](LauncherModel& m) { m.has_crc32 = 1, m.file_verdict = 1; }, 1},
        {"cartridge, BIOS missing", "SUPER NINTENDO", [](LauncherModel& m) { m.bios_row_applies = 1, m.bios_ok = 0; }, 0},
    };
    for (const Case& c : cases) {
        // A new model for each row, so the changes do not add up.
        auto m = ready(c.system);
        c.change(*m);
        EXPECT_EQ(launcher_model_can_launch(m.get()), c.want) << c.what;
    }
    EXPECT_EQ(launcher_model_can_launch(nullptr), 0);

    // The mods page of a disc game needs the accepted disc itself; a cartridge game's never waits.
    struct Mods {
        // Opening the mods page is judged more strictly than play for a disc: a warning verdict is
        // not enough. For a cartridge it is looser, since it needs no file.
        const char* what;
        const char* system;
        std::function<void(LauncherModel&)> change;
        bool want;
    };
    // The ready model has no path yet, so "no path" needs no change, and a path of one letter is
    // enough in the first row. Closing or a running job blocks the page for both consoles.
    const Mods mods[] = {
        {"disc accepted", "PLAYSTATION", [](LauncherModel& m) { copy_str(m.file_path, 512, "d"); }, true},
        {"no path", "PLAYSTATION", [](LauncherModel&) {}, false},
        {"no file", "PLAYSTATION",
         [](LauncherModel& m) { copy_str(m.file_path, 512, "/d.cue"), m.has_file = 0; }, false},
        {"disc with a warning", "PLAYSTATION",
         [](LauncherModel& m) { copy_str(m.file_path, 512, "/d.cue"), m.disc_verdict = 2; }, false},
        {"closing", "PLAYSTATION",
         [](LauncherModel& m) { copy_str(m.file_path, 512, "/d.cue"), m.closing_for_region = 1; }, false},
        {"job", "PLAYSTATION", [](LauncherModel& m) { copy_str(m.file_path, 512, "/d.cue"), m.job_running = 1; },
         false},
        {"cartridge without a file", "SUPER NINTENDO", [](LauncherModel& m) { m.has_file = 0, m.disc_verdict = 0; },
         true},
        {"cartridge while closing", "SUPER NINTENDO", [](LauncherModel& m) { m.closing_for_region = 1; }, false},
        {"cartridge during a job", "SUPER NINTENDO", [](LauncherModel& m) { m.job_running = 1; }, false},
    };
    for (const Mods& c : mods) {
        auto m = ready(c.system);
        c.change(*m);
        EXPECT_EQ(launcher_model_can_open_mods(m.get()), c.want) << c.what;
    }
    EXPECT_FALSE(launcher_model_can_open_mods(nullptr));
}

// PLAY shows one frame of "launching" before the window closes, and a pending
// close (a region switch, a relaunch) holds it at that frame.
TEST(LauncherModelGate, LaunchStatesStepOnceAFrame)
{
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, nullptr, nullptr);
    // The states run from 0, nothing asked, to 1, requested, 2, announced for a frame, and 3,
    // handed on. Calls to launcher_model_launch_due move them forward.
    EXPECT_EQ(launcher_model_launch_announced(m.get()), 0);
    EXPECT_EQ(launcher_model_launch_due(m.get()), 0) << "nothing requested";
    EXPECT_EQ(m->launch_state, 0);
    launcher_model_launch_request(m.get());
    EXPECT_EQ(m->launch_state, 1);
    EXPECT_EQ(launcher_model_launch_announced(m.get()), 1);
    // The first call answers no but moves the state to 2. This is what gives the window one frame
    // to draw the announcement.
    EXPECT_EQ(launcher_model_launch_due(m.get()), 0);
    EXPECT_EQ(m->launch_state, 2);
    launcher_model_launch_request(m.get());
    EXPECT_EQ(m->launch_state, 2) << "a second press changes nothing";
    // A pending close keeps the answer at 0 however often it is asked, and the state must not run
    // on to 3 meanwhile.
    m->close_request = 2;
    EXPECT_EQ(launcher_model_launch_due(m.get()), 0);
    EXPECT_EQ(launcher_model_launch_due(m.get()), 0);
    EXPECT_EQ(m->launch_state, 2);
    m->close_request = 0;
    EXPECT_EQ(launcher_model_launch_due(m.get()), 1);
    // State 3 gives no second yes, so a caller that asks each frame starts the game once.
    EXPECT_EQ(m->launch_state, 3);
    EXPECT_EQ(launcher_model_launch_due(m.get()), 0) << "answered once";
    // With false the launch is over without a start, and the model can be asked again. With true
    // the state stays at 3, and a new request is ignored.
    launcher_model_launch_finish(m.get(), false);
    EXPECT_EQ(m->launch_state, 0);
    EXPECT_EQ(launcher_model_launch_announced(m.get()), 0);
    launcher_model_launch_finish(m.get(), true);
    EXPECT_EQ(m->launch_state, 3);
    launcher_model_launch_request(m.get());
    EXPECT_EQ(m->launch_state, 3);
    launcher_model_launch_request(nullptr);
    launcher_model_launch_finish(nullptr, true);
    EXPECT_EQ(launcher_model_launch_due(nullptr), 0);
    EXPECT_EQ(launcher_model_launch_announced(nullptr), 0);
}

// The start-from rows the scanner found, their selection and what is handed over.
TEST(LauncherModelGate, StartRowsAreKeptSelectedAndHandedOver)
{
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, nullptr, nullptr);
    // More rows than the model holds. It takes the first 48 and returns that number, so the last
    // two are dropped.
    std::vector<LauncherStartEntry> rows(50);
    // Slot and position are equal, so a row can be recognised by its slot. The lines below then
    // spoil some rows: a state without a slot, a replay without a path, and kinds that cannot be
    // started from.
    for (int i = 0; i < 50; ++i) rows[size_t(i)].kind = 1, rows[size_t(i)].slot = i;
    rows[1].slot = -1;
    rows[2].kind = 2;
    copy_str(rows[2].path, sizeof rows[2].path, "/replays/r.rpl");
    rows[3].kind = 2;
    rows[4].kind = 3;
    rows[5].kind = 0;
    const StartScanSummary summary{1, 2, 3, 4};
    // A selection from before the new list. It has to be dropped, since position 7 may now be
    // another row.
    m->selected_start = 7;
    EXPECT_EQ(launcher_model_set_start_entries(m.get(), rows.data(), 50, &summary), 48);
    EXPECT_EQ(m->start_count, 48);
    EXPECT_EQ(m->selected_start, -1);
    EXPECT_EQ(m->start_extra.dropped_replays, 4);
    EXPECT_EQ(m->start_extra.codegen_known, 1);
    EXPECT_EQ(m->start_entries[47].slot, 47);
    // The rows are stored but not shown until the feature is offered, so count and entry answer as
    // if the list were empty.
    EXPECT_EQ(launcher_model_start_count(m.get()), 0) << "start-from not offered";
    EXPECT_EQ(launcher_model_start_entry(m.get(), 0), nullptr);
    m->start_from_offered = 1;
    EXPECT_EQ(launcher_model_start_from_available(m.get()), 1);
    EXPECT_EQ(launcher_model_start_count(m.get()), 48);
    // Compares addresses: the function hands out the model's own entry and not a copy, so the
    // pointer is good as long as the list is not replaced.
    EXPECT_EQ(launcher_model_start_entry(m.get(), 47), &m->start_entries[47]);
    EXPECT_EQ(launcher_model_start_entry(m.get(), 48), nullptr);
    EXPECT_EQ(launcher_model_start_entry(m.get(), -1), nullptr);

    // Filled with false values, so the checks can tell an output that was cleared from one that
    // was not written.
    int slot = 9;
    const char* path = "stale";
    EXPECT_EQ(launcher_model_start_handover(m.get(), &slot, &path), 0) << "nothing selected";
    EXPECT_EQ(slot, -1);
    EXPECT_EQ(path, nullptr);
    struct Case {
        int row;
        int selected, handover, slot;
        const char* path;
    };
    // Rows 4 and 5 have kinds that cannot be selected, and 48 and -1 lie outside the list. Rows 1
    // and 3 can be selected but hand over nothing, because the slot or the path is missing. Row 2
    // hands over its path with answer 2, and the good states answer 1 with their slot.
    for (const Case& c : {Case{6, 6, 1, 6, nullptr}, Case{0, 0, 1, 0, nullptr}, Case{1, 1, 0, -1, nullptr},
                          Case{2, 2, 2, -1, "/replays/r.rpl"}, Case{3, 3, 0, -1, nullptr},
                          Case{4, -1, 0, -1, nullptr}, Case{5, -1, 0, -1, nullptr}, Case{47, 47, 1, 47, nullptr},
                          Case{48, -1, 0, -1, nullptr}, Case{-1, -1, 0, -1, nullptr}}) {
        // Selects a valid row first. A refused choice must then clear the selection, and -1 is not
        // just what was there before.
        launcher_model_select_start(m.get(), 6);
        // Switched on after that first choice, because selecting a row turns recording off. The
        // check below therefore sees the effect of the row under test.
        m->settings.record_replay = 1;
        launcher_model_select_start(m.get(), c.row);
        EXPECT_EQ(launcher_model_start_selected(m.get()), c.selected) << c.row;
        if (c.selected >= 0) {
            EXPECT_EQ(m->settings.record_replay, 0) << c.row;
        }
        slot = 9;
        path = "stale";
        EXPECT_EQ(launcher_model_start_handover(m.get(), &slot, &path), c.handover) << c.row;
        EXPECT_EQ(slot, c.slot) << c.row;
        EXPECT_STREQ(path, c.path) << c.row;
    }
    launcher_model_select_start(m.get(), 2);
    EXPECT_EQ(launcher_model_start_handover(m.get(), nullptr, nullptr), 2) << "outputs are optional";
    launcher_model_select_start(m.get(), 0);
    // Taking the offer away hides the selection without a new choice. The offer is put back for
    // the checks on emptying the list.
    m->start_from_offered = 0;
    EXPECT_EQ(launcher_model_start_selected(m.get()), -1) << "start-from withdrawn";
    m->start_from_offered = 1;

    // Nothing, or no rows, empties the list; a missing summary is all zero.
    EXPECT_EQ(launcher_model_set_start_entries(m.get(), nullptr, 5, &summary), 0);
    // A null list with a count of 5 must be taken as empty and not read. The counts 0 and -3 below
    // have to empty the list in the same way.
    EXPECT_EQ(launcher_model_start_count(m.get()), 0);
    EXPECT_EQ(launcher_model_set_start_entries(m.get(), rows.data(), 0, &summary), 0);
    EXPECT_EQ(launcher_model_set_start_entries(m.get(), rows.data(), -3, &summary), 0);
    EXPECT_EQ(launcher_model_start_count(m.get()), 0);
    EXPECT_EQ(launcher_model_set_start_entries(m.get(), rows.data(), 1, nullptr), 1);
    // The summary before had 4 dropped replays. Zero here proves that a missing summary clears the
    // old one.
    EXPECT_EQ(m->start_extra.dropped_replays, 0);
    EXPECT_EQ(m->start_extra.codegen_known, 0);
    EXPECT_EQ(launcher_model_set_start_entries(nullptr, rows.data(), 1, nullptr), 0);
    EXPECT_EQ(launcher_model_start_from_available(nullptr), 0);
    EXPECT_EQ(launcher_model_start_selected(nullptr), -1);
    launcher_model_select_start(nullptr, 0);
}

// What the room callback answers and which flag it was given. They are kept outside the test,
// because the callback is a plain function pointer without captures.
int g_room_answer = 0;
int g_room_flag = -1;

// Two small lookups without a window: how many players a room may hold, and the text for a relay
// error, which differs between host and guest.
TEST(LauncherModelGate, RoomSizeAndRelayErrorTexts)
{
    TolvikLauncherCNetplayCallbacks np{};
    np.room_max_players = [](void*, int lan) {
        g_room_flag = lan;
        return g_room_answer;
    };
    TolvikLauncherCGameInfo g = psx_info();
    g.netplay = &np;
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    struct Case {
        int players, enabled, answer;
        bool flag;
        int want;
    };
    // A room answer of 2 or more replaces the game's player count, capped at 8: 6 gives 6 and 12
    // gives 8. Answers of 0 and 1 are ignored, and the game's 4 stays. With netplay off the 6 is
    // not asked for, and the count itself is kept between 2 and 8.
    for (const Case& c : {Case{4, 1, 0, true, 4}, Case{4, 1, 6, false, 6}, Case{4, 1, 2, true, 2},
                          Case{4, 1, 1, true, 4}, Case{4, 1, 12, true, 8}, Case{4, 0, 6, true, 4},
                          Case{0, 0, 0, true, 2}, Case{1, 0, 0, true, 2}, Case{12, 0, 0, true, 8}}) {
        m->player_count = c.players;
        m->netplay_enabled = uint8_t(c.enabled);
        g_room_answer = c.answer;
        // -1 is neither of the two flags, so a callback that was not called would be noticed.
        g_room_flag = -1;
        EXPECT_EQ(launcher_model_netplay_room_max_players(m.get(), c.flag), c.want)
            << c.players << " " << c.enabled << " " << c.answer;
        if (c.enabled) {
            EXPECT_EQ(g_room_flag, c.flag ? 1 : 0);
        }
    }
    m->netplay_enabled = 1;
    // Cleared in the table that the model points to, so the model sees it at once. The player
    // count of 3 is then the answer, as it is without any table.
    np.room_max_players = nullptr;
    m->player_count = 3;
    EXPECT_EQ(launcher_model_netplay_room_max_players(m.get(), true), 3) << "no room callback";
    m->netplay = nullptr;
    EXPECT_EQ(launcher_model_netplay_room_max_players(m.get(), true), 3) << "no netplay table";
    EXPECT_EQ(launcher_model_netplay_room_max_players(nullptr, true), 2);

    struct Text {
        const char* code;
        bool host;
        const char* start;  // null: no text
    };
    // The same code "relay_unavailable" has one text for the host and another for a guest. Codes
    // that are unknown, empty or null have no text, and the caller gets null.
    for (const Text& t : {Text{"ice_not_connected", true, "Couldn't start: not every player"},
                          Text{"host_relay_unproven", false, "Couldn't start through the host: a guest hasn't"},
                          Text{"host_relay_spectators", true, "A match carried by the host can't include"},
                          Text{"relay_unavailable", true, "Couldn't start through the host. A guest has no"},
                          Text{"relay_unavailable", false, "Couldn't start through the host. A guest can't reach"},
                          Text{"relay_other", true, nullptr}, Text{"", true, nullptr}, Text{nullptr, true, nullptr}}) {
        const char* text = launcher_model_relay_error_text(t.code, t.host);
        if (!t.start) {
            EXPECT_EQ(text, nullptr) << (t.code ? t.code : "(null)");
            continue;
        }
        ASSERT_NE(text, nullptr) << t.code;
        // rfind with position 0 can match at the very start alone, so this checks a beginning. The
        // rest of the text may change without breaking the test.
        EXPECT_EQ(std::string(text).rfind(t.start, 0), 0u) << t.code << ": " << text;
    }
}


// A game-side BIOS check with one answer for the probe (empty path) and one for
// any chosen file; it notes what it was asked and whether its result came zeroed.
struct BiosAnswers {
    // The return values are separate from the results, since a check may fail to answer at all,
    // whatever it has written.
    int probe_ret = 1, path_ret = 1;
    TolvikLauncherCBiosVerify probe{}, path{};
    std::string file;  // the selected game file it was handed
    bool zeroed = true;
};
// Builds a result from its flags and text on a zeroed record, so fields that are not named here
// are 0.
TolvikLauncherCBiosVerify bios_answer(int ok, int builtin, int crc, int prepare, const char* message = "")
{
    TolvikLauncherCBiosVerify v{};
    v.ok = ok;
    v.builtin = builtin;
    v.crc_mismatch = crc;
    v.prepare_needed = prepare;
    copy_str(v.message, sizeof v.message, message);
    return v;
}
int answer_bios(BiosAnswers* a, const char* path, TolvikLauncherCBiosVerify* out)
{
    const TolvikLauncherCBiosVerify zero{};
    // Looks at the record before filling it in. Once a call has found old contents the flag stays
    // false, even if later calls are in order.
    a->zeroed = a->zeroed && std::memcmp(out, &zero, sizeof zero) == 0;
    *out = *path ? a->path : a->probe;
    return *path ? a->path_ret : a->probe_ret;
}
// The plain check has no user pointer, so its answers are found through this variable. A test has
// to set it before that check can be called.
BiosAnswers* s_plain_answers;
// Passes the answers through the user pointer and also notes the game file, which the plain form
// is not told.
int answer_bios_ex(void* user, const char* path, const char* file, TolvikLauncherCBiosVerify* out)
{
    auto* a = static_cast<BiosAnswers*>(user);
    a->file = file;
    return answer_bios(a, path, out);
}
int answer_bios_plain(const char* path, TolvikLauncherCBiosVerify* out) { return answer_bios(s_plain_answers, path, out); }

// The status is written from scratch each time. The test fills the fields with wrong values first,
// so one that is forgotten in some branch shows up.
TEST(LauncherModelBios, RefreshTakesEveryFieldFromTheAnswerAndStartsClean)
{
    InTree t;
    const auto disc = t.tree.write("game.cue", "cue");
    const auto bios = t.tree.write("scph.bin", "b");
    // No check, the extended one with a user pointer, or the plain one. The table mixes them,
    // since both forms have to lead to the same status.
    enum Cb { kNone, kEx, kPlain };
    // Input on the left: the row, the check, the path, and what the check answers for the empty
    // and for the chosen path. Then the status that must result, field by field.
    struct Case {
        const char* what;
        bool row;
        Cb cb;
        std::string path;
        int probe_ret;
        TolvikLauncherCBiosVerify probe;
        int path_ret;
        TolvikLauncherCBiosVerify answer;
        const char* label;
        int ok, builtin, crc, prepare, included;
        const char* message;
    };
    const TolvikLauncherCBiosVerify none{};
    const std::string gone = t.tree.path("gone.bin").string();
    // In "file check fails" the answer is full of ones but the call returns 0, so nothing of it
    // may be used. "Built in" and "file needs a build" have ok at 0 and still count as usable.
    // With the row off the model reports a BIOS in order and asks nobody.
    const Case cases[] = {
        {"row off", false, kEx, "", 0, none, 0, none, nullptr, 1, 0, 0, 0, 1, ""},
        {"no check, no file", true, kNone, "", 0, none, 0, none, nullptr, 1, 0, 0, 0, 1, "Using OpenBIOS."},
        {"no check, file opens", true, kNone, bios.string(), 0, none, 0, none, nullptr, 1, 0, 0, 0, 1, ""},
        {"no check, file gone", true, kNone, gone, 0, none, 0, none, nullptr, 0, 0, 0, 0, 1, "BIOS file not found."},
        {"probe fails", true, kEx, "", 0, bios_answer(1, 1, 0, 0), 1, none, nullptr, 0, 0, 0, 0, 1,
         "BIOS verification failed."},
        {"built in", true, kEx, "", 1, bios_answer(0, 1, 0, 1, "Built in."), 1, none, nullptr, 1, 1, 0, 0, 1,
         "Built in."},
        {"open BIOS", true, kPlain, "", 1, bios_answer(1, 0, 0, 0), 1, none, nullptr, 1, 0, 0, 0, 1,
         "Using OpenBIOS."},
        {"one-letter text", true, kEx, "", 1, bios_answer(1, 0, 0, 0, "!"), 1, none, nullptr, 1, 0, 0, 0, 1, "!"},
        {"game names its own file", true, kEx, "", 1, bios_answer(1, 0, 0, 0), 1, none, "SCPH1001.BIN", 1, 0, 0, 0,
         1, ""},
        {"nothing bundled", true, kEx, "", 1, bios_answer(0, 0, 1, 0), 1, none, nullptr, 0, 0, 1, 0, 0, ""},
        {"file check fails", true, kEx, bios.string(), 1, none, 0, bios_answer(1, 1, 1, 1, "x"), nullptr, 0, 0, 0, 0,
         0, "BIOS verification failed."},
        {"file needs a build", true, kEx, bios.string(), 0, none, 1, bios_answer(0, 1, 1, 1, "Needs a build."),
         nullptr, 1, 1, 1, 1, 1, "Needs a build."},
        {"file good", true, kPlain, bios.string(), 1, bios_answer(0, 1, 0, 0), 1, bios_answer(1, 0, 0, 0), nullptr, 1,
         0, 0, 0, 1, ""},
        {"file refused", true, kEx, bios.string(), 1, none, 1, bios_answer(0, 0, 0, 0, "Wrong region."), nullptr, 0,
         0, 0, 0, 0, "Wrong region."},
    };
    for (const Case& c : cases) {
        BiosAnswers a;
        a.probe_ret = c.probe_ret;
        a.probe = c.probe;
        a.path_ret = c.path_ret;
        a.path = c.answer;
        s_plain_answers = &a;
        TolvikLauncherCGameInfo g = psx_info();
        g.bios_row_applies = 1;
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &g, disc.c_str());
        // Set after initialisation, so the calls made during it are not part of the test.
        // Everything the refresh looks at is put in place from here on.
        m->bios_row_applies = c.row;
        m->bios_verify_ex = c.cb == kEx ? answer_bios_ex : nullptr;
        m->bios_verify_user = &a;
        m->bios_verify = c.cb == kPlain ? answer_bios_plain : nullptr;
        m->bios_file_label = c.label;
        // An emptied path keeps the old text behind its first byte, as a cleared request leaves it.
        copy_str(m->settings.bios_path, sizeof m->settings.bios_path, "/an/older/bios.bin");
        if (c.path.empty()) m->settings.bios_path[0] = '\0';
        else copy_str(m->settings.bios_path, sizeof m->settings.bios_path, c.path.c_str());
        // Wrong on purpose, together with the cleared bundled flag and the old message below. A
        // field that the refresh leaves out would keep this value.
        m->bios_ok = m->bios_builtin = m->bios_crc_mismatch = m->bios_needs_prepare = m->bios_unusable = 1;
        m->included_bios_available = 0;
        copy_str(m->bios_message, sizeof m->bios_message, "stale");
        // Reset just before the call that counts, so the flag speaks for this refresh alone.
        a.zeroed = true;
        launcher_model_refresh_bios_status(m.get());
        EXPECT_EQ(m->bios_ok, c.ok) << c.what;
        EXPECT_EQ(m->bios_builtin, c.builtin) << c.what;
        EXPECT_EQ(m->bios_crc_mismatch, c.crc) << c.what;
        EXPECT_EQ(m->bios_needs_prepare, c.prepare) << c.what;
        EXPECT_EQ(m->included_bios_available, c.included) << c.what;
        EXPECT_EQ(m->bios_unusable, 0) << c.what;
        EXPECT_STREQ(m->bios_message, c.message) << c.what;
        EXPECT_TRUE(a.zeroed) << c.what << ": the check gets a cleared result";
        // Just the extended check learns the game file, and with the row off it is not called at
        // all.
        if (c.cb == kEx && c.row) {
            EXPECT_EQ(a.file, disc.string()) << c.what << ": the check hears the game file";
        }
    }
    // Without a game file the check hears an empty one.
    BiosAnswers a;
    TolvikLauncherCGameInfo g = psx_info();
    g.bios_row_applies = 1;
    g.bios_verify_ex = answer_bios_ex;
    g.bios_verify_user = &a;
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    // A value the check has to overwrite. Empty text afterwards shows that it was called and got
    // an empty name, not null.
    a.file = "unset";
    launcher_model_refresh_bios_status(m.get());
    EXPECT_EQ(a.file, "");
}

// The change flow: a file that verifies is taken, an unusable one is refused,
// one the build cannot run yet waits for a confirmation (or, in the guided
// setup, is tried at once and can be taken back).
TEST(LauncherModelBios, RequestsTakeRefuseOrHoldTheChosenFile)
{
    InTree t;
    const auto disc = t.tree.write("game.cue", "cue");
    // The model stores the path with links resolved, and the temporary folder may itself lie
    // behind a link. The wanted path is therefore made canonical as well.
    const auto good = std::filesystem::canonical(t.tree.write("good.bin", "g"));
    std::filesystem::create_symlink(good, t.tree.path("link.bin"));
    const auto bad = t.tree.write("bad.bin", "x");
    const auto broken = std::filesystem::canonical(t.tree.write("broken.bin", "x"));
    const auto retail = std::filesystem::canonical(t.tree.write("retail.bin", "r"));
    const auto retail2 = std::filesystem::canonical(t.tree.write("retail2.bin", "r"));
    static const char* kHold = "This retail BIOS is not compiled into the current build. Generate & rebuild to add it "
                               "(or Use OpenBIOS).";
    TolvikLauncherCGameInfo g = psx_info();
    g.bios_row_applies = 1;
    // Answers by file name. "retail2" has to be asked for before "retail", which it contains, or
    // it would get the wrong answer.
    g.bios_verify_ex = [](void*, const char* path, const char*, TolvikLauncherCBiosVerify* out) {
        const std::string p = path;
        if (p.empty()) *out = bios_answer(1, 1, 0, 0, "Using OpenBIOS.");
        else if (p.find("good") != std::string::npos) *out = bios_answer(1, 0, 0, 0);
        else if (p.find("bad") != std::string::npos) *out = bios_answer(0, 0, 0, 0, "Not a BIOS image.");
        else if (p.find("odd") != std::string::npos) *out = bios_answer(0, 0, 0, 0, "?");
        else if (p.find("hold1") != std::string::npos) *out = bios_answer(0, 0, 0, 1, "!");
        else if (p.find("retail2") != std::string::npos) *out = bios_answer(1, 0, 0, 1);
        else if (p.find("retail") != std::string::npos) *out = bios_answer(0, 0, 0, 1, "Needs preparing.");
        // For "broken" and for the bare name "z" the check itself fails. That is different from a
        // file that is judged unusable, and it is handled differently below.
        return p.find("broken") == std::string::npos && p != "z" ? 1 : 0;
    };
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, disc.c_str());
    // A taken file goes through its link, ends any held change and reaches bios.cfg.
    m->bios_change_uncommitted = 1;
    // A change that was still held, with a pending and a previous path. Taking a good file settles
    // all of it, so the three fields have to be cleared.
    copy_str(m->bios_pending_path, sizeof m->bios_pending_path, "held.bin");
    copy_str(m->bios_previous_path, sizeof m->bios_previous_path, "before.bin");
    launcher_model_request_bios_path(m.get(), t.tree.path("link.bin").c_str());
    // The link was requested and its target is stored, so the setting stays valid if the link goes
    // away.
    EXPECT_STREQ(m->settings.bios_path, good.c_str());
    EXPECT_TRUE(m->bios_ok);
    EXPECT_FALSE(m->bios_change_uncommitted);
    EXPECT_STREQ(m->bios_pending_path, "");
    EXPECT_STREQ(m->bios_previous_path, "");
    EXPECT_EQ(TempTree::read("bios.cfg"), good.string() + "\n");
    // The same file again, by either name, changes nothing.
    copy_str(m->bios_message, sizeof m->bios_message, "kept");
    // Asking for the current file must not run the check again. The message set by hand would be
    // overwritten if it did.
    launcher_model_request_bios_path(m.get(), good.c_str());
    launcher_model_request_bios_path(m.get(), t.tree.path("link.bin").c_str());
    EXPECT_STREQ(m->bios_message, "kept");

    launcher_model_request_bios_path(m.get(), bad.c_str());
    EXPECT_STREQ(m->bios_message, "Not a BIOS image.") << "the game's own reason";
    // The refusal marks the chosen file and not the BIOS in use: the path stays with the good one,
    // and no question is opened.
    EXPECT_TRUE(m->bios_unusable);
    EXPECT_STREQ(m->settings.bios_path, good.c_str());
    EXPECT_FALSE(m->bios_confirm_open);

    // A check that cannot answer holds the file for a confirmation.
    launcher_model_request_bios_path(m.get(), broken.c_str());
    EXPECT_STREQ(m->bios_message, "BIOS verification failed.");
    EXPECT_TRUE(m->bios_confirm_open);
    // The file waits as pending, and the setting still names the good BIOS. The answer to the
    // question decides which of the two is used.
    EXPECT_STREQ(m->bios_pending_path, broken.c_str());
    EXPECT_STREQ(m->settings.bios_path, good.c_str());
    copy_str(m->bios_message, sizeof m->bios_message, "stale");
    // Cancelling drops the pending file and works out the status of the BIOS in use again, so the
    // message set by hand just before has to go.
    launcher_model_bios_confirm_cancel(m.get());
    EXPECT_FALSE(m->bios_confirm_open);
    EXPECT_STREQ(m->bios_message, "") << "the cancel shows the kept BIOS's status again";
    EXPECT_FALSE(m->setup_guided);
    // The check calls this file usable but says that a build is needed. The need goes first, so it
    // is held like one that is not usable yet. It has no text, and the built-in explanation is
    // shown.
    launcher_model_request_bios_path(m.get(), retail2.c_str());
    EXPECT_STREQ(m->bios_message, kHold);
    EXPECT_STREQ(m->bios_pending_path, retail2.c_str()) << "usable, but this build must prepare it first";
    EXPECT_STREQ(m->settings.bios_path, good.c_str());
    EXPECT_TRUE(m->bios_confirm_open);
    // One-letter texts are texts; a one-letter name that cannot be checked is held too.
    launcher_model_request_bios_path(m.get(), t.tree.write("odd.bin", "o").c_str());
    EXPECT_STREQ(m->bios_message, "?");
    launcher_model_request_bios_path(m.get(), t.tree.write("hold1.bin", "h").c_str());
    EXPECT_STREQ(m->bios_message, "!");
    // No such file exists, so the name cannot be resolved and is kept as it was given.
    launcher_model_request_bios_path(m.get(), "z");
    EXPECT_STREQ(m->bios_pending_path, "z");
    EXPECT_STREQ(m->bios_message, "BIOS verification failed.");
    EXPECT_STREQ(m->settings.bios_path, good.c_str());

    // Back to the open BIOS: the path and its file go.
    launcher_model_request_bios_path(m.get(), "");
    // The empty request settles the question that was still open as well: the pending name goes,
    // and so does the sidecar.
    EXPECT_STREQ(m->settings.bios_path, "");
    EXPECT_STREQ(m->bios_pending_path, "");
    EXPECT_STREQ(m->bios_message, "Using OpenBIOS.");
    EXPECT_FALSE(std::filesystem::exists("bios.cfg"));
    copy_str(m->bios_message, sizeof m->bios_message, "kept");
    launcher_model_request_bios_path(m.get(), "");
    EXPECT_STREQ(m->bios_message, "kept");

    // Guided setup: tried at once, the first path kept for the way back.
    launcher_model_set_bios_path(m.get(), good.c_str());
    // The flag is cleared by hand and the guide switched on, so the requests below show what the
    // guide does and not what was left open.
    m->bios_confirm_open = 0;
    m->setup_guided = 1;
    // In the guide no question is asked. The file goes into the setting at once, and the good path
    // is kept beside it until the change is committed or reverted.
    launcher_model_request_bios_path(m.get(), retail.c_str());
    EXPECT_STREQ(m->settings.bios_path, retail.c_str());
    EXPECT_STREQ(m->bios_previous_path, good.c_str());
    EXPECT_TRUE(m->bios_change_uncommitted);
    EXPECT_TRUE(m->bios_needs_prepare);
    EXPECT_STREQ(m->bios_message, "Needs preparing.");
    EXPECT_FALSE(m->bios_confirm_open);
    // A second try before the first was settled. The way back has to remain the last good BIOS and
    // must not become the first try.
    launcher_model_request_bios_path(m.get(), retail2.c_str());
    EXPECT_STREQ(m->settings.bios_path, retail2.c_str());
    EXPECT_STREQ(m->bios_previous_path, good.c_str()) << "the second try keeps the first way back";
    EXPECT_STREQ(m->bios_message, kHold) << "a status without text keeps the request's";
    // Put there by the test, so the check after the revert can tell a rewritten sidecar from one
    // that was right already.
    t.tree.write("bios.cfg", "stale\n");
    lm_bios_revert_uncommitted(m.get());
    EXPECT_STREQ(m->settings.bios_path, good.c_str());
    EXPECT_FALSE(m->bios_change_uncommitted);
    EXPECT_STREQ(m->bios_pending_path, "");
    EXPECT_FALSE(m->bios_needs_prepare);
    EXPECT_EQ(TempTree::read("bios.cfg"), good.string() + "\n");
    // Nothing held: a revert leaves the path alone.
    copy_str(m->bios_previous_path, sizeof m->bios_previous_path, retail.c_str());
    // The previous path is filled, but the change is not marked as open. The mark decides, so this
    // path must not be used.
    lm_bios_revert_uncommitted(m.get());
    EXPECT_STREQ(m->settings.bios_path, good.c_str());

    // With no check at all a request is stored as given, and an empty one clears.
    auto n = new_model();
    TolvikLauncherCGameInfo plain = psx_info();
    plain.bios_row_applies = 1;
    launcher_model_init(n.get(), nullptr, &plain, disc.c_str());
    // Without a check nothing can refuse the path. It is stored even though the file is missing,
    // and the status is what tells the player.
    launcher_model_request_bios_path(n.get(), "/no/such/bios.bin");
    EXPECT_STREQ(n->settings.bios_path, "/no/such/bios.bin");
    EXPECT_STREQ(n->bios_message, "BIOS file not found.");
    launcher_model_request_bios_path(n.get(), "");
    EXPECT_STREQ(n->settings.bios_path, "");
    EXPECT_STREQ(n->bios_message, "Using OpenBIOS.");
    // Setting a path also resolves links. When the file does not exist, as in the next call, the
    // path is kept as given.
    launcher_model_set_bios_path(n.get(), t.tree.path("link.bin").c_str());
    EXPECT_STREQ(n->settings.bios_path, good.c_str());
    launcher_model_set_bios_path(n.get(), "/no/such/bios.bin");
    EXPECT_STREQ(n->settings.bios_path, "/no/such/bios.bin");
    launcher_model_set_bios_path(n.get(), "");
    EXPECT_STREQ(n->settings.bios_path, "");
    // A set path ends a held change, refreshes the status and reaches bios.cfg.
    n->bios_change_uncommitted = 1;
    // Left over from a held change, with the flag set above and a stale message below. A direct
    // set counts as the final word and clears them.
    copy_str(n->bios_pending_path, sizeof n->bios_pending_path, "held.bin");
    copy_str(n->bios_message, sizeof n->bios_message, "stale");
    launcher_model_set_bios_path(n.get(), good.c_str());
    EXPECT_FALSE(n->bios_change_uncommitted);
    EXPECT_STREQ(n->bios_pending_path, "");
    EXPECT_STREQ(n->bios_message, "");
    EXPECT_TRUE(n->bios_ok);
    EXPECT_EQ(TempTree::read("bios.cfg"), good.string() + "\n");
    // No path at all is the open BIOS, by either call.
    launcher_model_set_bios_path(n.get(), nullptr);
    EXPECT_STREQ(n->settings.bios_path, "");
    EXPECT_FALSE(std::filesystem::exists("bios.cfg"));
    // Set again so that there is something to clear; the request with null then has to do the same
    // as the set with null before it.
    launcher_model_set_bios_path(n.get(), good.c_str());
    launcher_model_request_bios_path(n.get(), nullptr);
    EXPECT_STREQ(n->settings.bios_path, "");
    // A path longer than the setting is cut to 511 characters, and asking for it again is no change.
    const std::string long_path = "/" + std::string(600, 'p');
    launcher_model_request_bios_path(n.get(), long_path.c_str());
    EXPECT_EQ(std::string(n->settings.bios_path), long_path.substr(0, 511));
    // The cut path is what the setting holds, so the second request has to be compared after the
    // same cut. Compared in full length it would look like a change each time.
    copy_str(n->bios_message, sizeof n->bios_message, "kept");
    launcher_model_request_bios_path(n.get(), long_path.c_str());
    EXPECT_STREQ(n->bios_message, "kept");
    // No model: nothing happens.
    launcher_model_refresh_bios_status(nullptr);
    launcher_model_set_bios_path(nullptr, good.c_str());
    launcher_model_request_bios_path(nullptr, good.c_str());
    launcher_model_bios_confirm_accept(nullptr);
    launcher_model_bios_confirm_cancel(nullptr);
    launcher_model_bios_play_prompt(nullptr);
    launcher_model_bios_play_use_openbios(nullptr);
    launcher_model_bios_play_generate(nullptr);
    launcher_model_bios_play_cancel(nullptr);
    launcher_model_setup_start_bios_regen(nullptr);
    launcher_model_finish_setup(nullptr);
    lm_bios_kick_generate(nullptr);
    lm_bios_revert_uncommitted(nullptr);
}

// Confirming, cancelling and the PLAY prompt; what the generation kick does in
// and outside the setup.
TEST(LauncherModelBios, ConfirmationsAndThePlayPromptDriveTheGeneration)
{
    InTree t;
    const auto disc = t.tree.write("game.cue", "cue");
    const auto good = std::filesystem::canonical(t.tree.write("good.bin", "g"));
    const auto retail = std::filesystem::canonical(t.tree.write("retail.bin", "r"));
    TolvikLauncherCGameInfo g = psx_info();
    g.bios_row_applies = 1;
    g.host_persists_setup = 1;
    g.bios_verify = [](const char* path, TolvikLauncherCBiosVerify* out) {
        *out = bios_answer(!*path || std::strstr(path, "good"), !*path, 0, std::strstr(path, "retail") != nullptr);
        return 1;
    };
    // A model with the good BIOS in use and the question about the retail one open. The setup mode
    // is chosen by the caller and decides what a confirmation can lead to.
    auto fresh = [&](bool setup) {
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &g, disc.c_str());
        launcher_model_set_bios_path(m.get(), good.c_str());
        m->setup_mode = setup;
        m->setup_guided = 0;
        // The guide is off at this point, which is why the request opens the question and does not
        // take the file at once.
        launcher_model_request_bios_path(m.get(), retail.c_str());
        EXPECT_TRUE(m->bios_confirm_open);
        return m;
    };
    // Outside the setup the confirmed change has nothing to build it: it is taken back.
    {
        auto m = fresh(false);
        // Set by hand: a job is only pretended, so it can be taken back without waiting for
        // anything.
        m->job_running = 1;
        launcher_model_bios_confirm_accept(m.get());
        EXPECT_TRUE(m->bios_confirm_open) << "not while a job runs";
        m->job_running = 0;
        // With the request set, the kick is shown to clear it even when it has no way to build and
        // takes the change back.
        m->bios_regen_requested = 1;
        launcher_model_bios_confirm_accept(m.get());
        EXPECT_FALSE(m->bios_confirm_open);
        EXPECT_STREQ(m->settings.bios_path, good.c_str());
        EXPECT_FALSE(m->bios_change_uncommitted);
        EXPECT_FALSE(m->bios_regen_requested);
    }
    // In the setup, with a toolchain still to install and sources to generate, the
    // change is held and the guide goes back to the toolchain step.
    {
        auto m = fresh(true);
        // Offered, not ready, and a check that confirms it: the kick finds that the toolchain has
        // to come first.
        m->toolchain_offered = 1;
        m->toolchain_is_ready = [](LauncherModel*) { return 0; };
        m->toolchain_ready = 0;
        m->setup_needs_generate = 1;
        m->setup_toolchain_ok = 1;
        // The second prompt is opened by hand. One confirmation has to close both, since they are
        // about the same decision.
        m->bios_play_prompt_open = 1;
        launcher_model_bios_confirm_accept(m.get());
        EXPECT_FALSE(m->bios_confirm_open);
        EXPECT_FALSE(m->bios_play_prompt_open);
        EXPECT_STREQ(m->settings.bios_path, retail.c_str());
        EXPECT_STREQ(m->bios_previous_path, good.c_str());
        EXPECT_TRUE(m->bios_change_uncommitted);
        EXPECT_TRUE(m->bios_needs_prepare) << "the status follows the new path";
        EXPECT_TRUE(m->setup_guided);
        // Set to 1 before and 0 now: the guide opens at the toolchain step instead of passing it.
        EXPECT_EQ(m->setup_toolchain_ok, 0);
        EXPECT_FALSE(m->toolchain_ready);
    }
    // A cancel after a regeneration request hands back to the guide.
    {
        auto m = fresh(true);
        m->bios_regen_requested = 1;
        // The cancel keeps the good BIOS, clears the request and opens the guide again, as that is
        // where the request came from.
        launcher_model_bios_confirm_cancel(m.get());
        EXPECT_FALSE(m->bios_confirm_open);
        EXPECT_FALSE(m->bios_regen_requested);
        EXPECT_TRUE(m->setup_guided);
        EXPECT_STREQ(m->settings.bios_path, good.c_str());
    }
    // The PLAY prompt.
    {
        auto m = fresh(false);
        launcher_model_bios_play_prompt(m.get());
        EXPECT_TRUE(m->bios_play_prompt_open);
        launcher_model_bios_play_cancel(m.get());
        EXPECT_FALSE(m->bios_play_prompt_open);
        launcher_model_bios_play_prompt(m.get());
        m->job_running = 1;
        // Set as a marker. While the job runs the call must not reach the kick, which would clear
        // it; after the job it does.
        m->bios_regen_requested = 1;
        launcher_model_bios_play_generate(m.get());
        EXPECT_TRUE(m->bios_play_prompt_open) << "not while a job runs";
        m->job_running = 0;
        launcher_model_bios_play_generate(m.get());
        EXPECT_FALSE(m->bios_play_prompt_open);
        EXPECT_FALSE(m->bios_regen_requested) << "the kick ran";
        launcher_model_bios_play_prompt(m.get());
        // Choosing the open BIOS closes the prompt and empties the path, and the status then
        // reports the built-in one.
        launcher_model_bios_play_use_openbios(m.get());
        EXPECT_FALSE(m->bios_play_prompt_open);
        EXPECT_STREQ(m->settings.bios_path, "");
        EXPECT_TRUE(m->bios_builtin);
    }
}

// The kick's ways on: a BIOS backend job, the toolchain step, a disc
// preparation, or back to the guide.
TEST(LauncherModelBios, TheGenerationKickPicksTheNextStep)
{
    InTree t;
    const auto disc = t.tree.write("game.cue", "cue");
    const auto good = std::filesystem::canonical(t.tree.write("good.bin", "g"));
    const auto retail = std::filesystem::canonical(t.tree.write("retail.bin", "r"));
    static std::string prepared_from;
    TolvikLauncherCGameInfo g = psx_info();
    g.bios_row_applies = 1;
    g.setup_mode = 1;
    g.bios_verify = [](const char* path, TolvikLauncherCBiosVerify* out) {
        *out = bios_answer(!*path || std::strstr(path, "good"), !*path, 0, std::strstr(path, "retail") != nullptr);
        return 1;
    };
    // A held change: the good BIOS kept for the way back, the retail one tried.
    auto held = [&](TolvikLauncherCGameInfo& info) {
        // Ends with an open change, good to retail, and with both prompts opened by hand. The kick
        // has to close the prompts and decide what becomes of the change.
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &info, disc.c_str());
        launcher_model_set_bios_path(m.get(), good.c_str());
        m->setup_guided = 1;
        launcher_model_request_bios_path(m.get(), retail.c_str());
        EXPECT_TRUE(m->bios_change_uncommitted);
        m->bios_confirm_open = 1;
        m->bios_play_prompt_open = 1;
        return m;
    };
    {
        // The BIOS backend job, with the prompts closed.
        TolvikLauncherCGameInfo b = g;
        b.host_persists_setup = 1;
        // Notes the file it is asked to prepare. It has to be the tried BIOS, not the one kept for
        // the way back.
        b.bios_prepare = [](const char* path, char*, size_t, LauncherProgressFn, void*) {
            prepared_from = path;
            return 1;
        };
        auto m = held(b);
        lm_bios_kick_generate(m.get());
        ASSERT_TRUE(m->job_running);
        EXPECT_FALSE(m->bios_confirm_open);
        EXPECT_FALSE(m->bios_play_prompt_open);
        // A started job hides the guide so that its progress is shown.
        EXPECT_FALSE(m->setup_guided);
        poll_until_idle(m.get());
        EXPECT_EQ(prepared_from, retail.string());
    }
    {
        // A ready toolchain, found by asking, leads to the disc preparation; the
        // sidecars name the tried BIOS before the job starts.
        TolvikLauncherCGameInfo d = g;
        d.toolchain_offered = 1;
        d.toolchain_is_ready = [](LauncherModel*) { return 1; };
        d.prepare_disc = [](const char* path, char* out, size_t size, char*, size_t) {
            prepared_from = path;
            return copy_str(out, size, path), 1;
        };
        auto m = held(d);
        // The flag says no while the check says yes. The kick has to ask, or it would send the
        // player to a toolchain step that is already done.
        m->toolchain_ready = 0;
        ::unlink("bios.cfg");
        prepared_from.clear();
        lm_bios_kick_generate(m.get());
        EXPECT_TRUE(m->toolchain_ready);
        // Read before the job is finished. The tool that runs in the job may look up the BIOS in
        // this file, so it has to name the tried one by then.
        EXPECT_EQ(TempTree::read("bios.cfg"), retail.string() + "\n");
        ASSERT_TRUE(m->job_running);
        poll_until_idle(m.get());
        EXPECT_EQ(prepared_from, disc.string());
        EXPECT_STREQ(m->settings.bios_path, retail.c_str());
    }
    {
        // No toolchain yet and nothing asked for: the change goes back.
        TolvikLauncherCGameInfo n = g;
        // The toolchain is on offer, but there is no check that could call it ready, so the kick
        // cannot go on to a build.
        n.host_persists_setup = 1;
        n.toolchain_offered = 1;
        auto m = held(n);
        m->setup_toolchain_ok = 1;
        lm_bios_kick_generate(m.get());
        EXPECT_STREQ(m->settings.bios_path, good.c_str());
        EXPECT_FALSE(m->setup_guided);
        // The guide is closed and the step flag stays at 1: without a request the kick gives up
        // quietly and does not lead the player anywhere.
        EXPECT_EQ(m->setup_toolchain_ok, 1);
        EXPECT_FALSE(m->bios_regen_requested);
        // Asked for: the change is held and the guide shows the toolchain step.
        auto r = held(n);
        // The same start with one difference, the request. It turns giving up into a detour: the
        // change stays and the guide shows what to install.
        r->bios_regen_requested = 1;
        lm_bios_kick_generate(r.get());
        EXPECT_STREQ(r->settings.bios_path, retail.c_str());
        EXPECT_TRUE(r->setup_guided);
        EXPECT_EQ(r->setup_toolchain_ok, 0);
        EXPECT_FALSE(r->bios_regen_requested);
    }
    {
        // Nothing to build with: the change goes back, and the guide opens unless it was showing.
        TolvikLauncherCGameInfo n = g;
        n.host_persists_setup = 1;
        auto m = held(n);
        m->setup_toolchain_ok = 0;
        lm_bios_kick_generate(m.get());
        EXPECT_STREQ(m->settings.bios_path, good.c_str());
        EXPECT_FALSE(m->setup_guided) << "it was showing";
        EXPECT_EQ(m->setup_toolchain_ok, 0);
        // Three reasons to open the guide: 0, it was not showing; 1, a BIOS build was asked for;
        // 2, sources still have to be generated. In each the toolchain counts as passed, as none
        // is offered, and the change goes back.
        for (int why = 0; why < 3; ++why) {
            auto r = held(n);
            r->setup_toolchain_ok = 0;
            r->setup_guided = why != 0;
            r->bios_regen_requested = why == 1;
            r->setup_needs_generate = why == 2;
            lm_bios_kick_generate(r.get());
            EXPECT_TRUE(r->setup_guided) << why;
            EXPECT_EQ(r->setup_toolchain_ok, 1) << why;
            EXPECT_FALSE(r->bios_regen_requested) << why;
            EXPECT_STREQ(r->settings.bios_path, good.c_str()) << why;
        }
        // A backend hook without a BIOS path, or a preparation hook without a file, is no way on.
        TolvikLauncherCGameInfo b = n;
        // The backend hook is there, so the empty BIOS path alone has to stop the job.
        b.bios_prepare = [](const char*, char*, size_t, LauncherProgressFn, void*) { return 1; };
        auto e = held(b);
        launcher_model_request_bios_path(e.get(), "");  // leaves the old path's bytes behind the first
        // Guide and step flag are cleared after the request, so that the kick has to set both.
        e->setup_guided = 0;
        e->setup_toolchain_ok = 0;
        lm_bios_kick_generate(e.get());
        EXPECT_FALSE(e->job_running);
        EXPECT_TRUE(e->setup_guided);
        EXPECT_EQ(e->setup_toolchain_ok, 1);
        TolvikLauncherCGameInfo d = n;
        d.prepare_disc = [](const char*, char* out, size_t size, char*, size_t) { return copy_str(out, size, "x"), 1; };
        auto f = new_model();
        launcher_model_init(f.get(), nullptr, &d, nullptr);
        // Text and path are cleared by hand, so the preparation hook has nothing to work on.
        f->has_file = 0;  // (the working folder's rom.cfg from the steps above would name one)
        f->file_path[0] = '\0';
        launcher_model_set_bios_path(f.get(), good.c_str());
        f->setup_guided = 1;
        launcher_model_request_bios_path(f.get(), retail.c_str());
        ASSERT_TRUE(f->bios_change_uncommitted);
        lm_bios_kick_generate(f.get());
        EXPECT_FALSE(f->job_running);
        EXPECT_STREQ(f->settings.bios_path, good.c_str()) << "no file to prepare: the change goes back";
        // A generation hook alone starts the preparation.
        TolvikLauncherCGameInfo gen = n;
        gen.prepare_generate = fake_generate;
        // Empty, so fake_generate answers with the disc it was given and no result of another test
        // is used.
        s_prepared.clear();
        auto q = held(gen);
        lm_bios_kick_generate(q.get());
        EXPECT_TRUE(q->job_running);
        poll_until_idle(q.get());
        // A job running: nothing moves.
        auto j = held(n);
        // No job is really running. The flag is put back at the end, so the model does not go away
        // with a job it never had.
        j->job_running = 1;
        lm_bios_kick_generate(j.get());
        EXPECT_STREQ(j->settings.bios_path, retail.c_str());
        EXPECT_TRUE(j->bios_confirm_open);
        j->job_running = 0;
    }
}


// The BIOS row's questions, each from a state where it holds, then with one
// input changed at a time.
TEST(LauncherModelBios, RowQuestionsFollowEachOfTheirInputs)
{
    InTree t;
    const auto disc = t.tree.write("game.cue", "cue");
    TolvikLauncherCGameInfo g = psx_info();
    g.bios_row_applies = 1;
    // The base state of the table: a path that is not usable, nothing bundled, an accepted disc
    // and the setup on. The fields are set by hand, so no BIOS file is needed.
    auto make = [&] {
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &g, disc.c_str());
        copy_str(m->settings.bios_path, sizeof m->settings.bios_path, "/bios/scph.bin");
        m->bios_row_applies = 1;
        m->bios_ok = m->bios_builtin = m->bios_needs_prepare = 0;
        m->included_bios_available = 0;
        m->disc_verdict = 1;
        m->setup_mode = 1;
        return m;
    };
    using Field = std::function<void(LauncherModel*)>;
    // One change to the base state and the five answers that follow from it. The answers share
    // inputs but not rules, so each row checks all five.
    struct Flip {
        const char* what;
        Field change;
        int applies, missing, blocks_generate, blocks_play, needs_regen;
    };
    // From the base state: applies 1, missing 1, blocks generate 1, blocks play 1, needs regen 0.
    const Flip flips[] = {
        {"base", [](LauncherModel*) {}, 1, 1, 1, 1, 0},
        {"row off", [](LauncherModel* m) { m->bios_row_applies = 0; }, 0, 0, 0, 0, 0},
        {"built in", [](LauncherModel* m) { m->bios_builtin = 1; }, 0, 0, 1, 1, 0},
        {"ok", [](LauncherModel* m) { m->bios_ok = 1; }, 1, 0, 0, 0, 0},
        {"bundled", [](LauncherModel* m) { m->included_bios_available = 1; }, 1, 1, 0, 1, 0},
        {"needs preparing", [](LauncherModel* m) { m->bios_needs_prepare = 1; }, 1, 1, 0, 1, 1},
        {"ok but needs preparing", [](LauncherModel* m) { m->bios_needs_prepare = m->bios_ok = 1; }, 1, 0, 0, 1, 1},
        {"no path", [](LauncherModel* m) { m->settings.bios_path[0] = '\0'; }, 1, 1, 1, 0, 0},
        {"needs preparing, row off",
         [](LauncherModel* m) {
             // Both changes together: with the row off, the need for a build no longer counts for
             // any of the questions.
             m->bios_needs_prepare = 1;
             m->bios_row_applies = 0;
         },
         0, 0, 0, 0, 0},
        {"needs preparing, no path",
         [](LauncherModel* m) {
             m->bios_needs_prepare = 1;
             m->settings.bios_path[0] = '\0';
         },
         1, 1, 0, 0, 0},
        {"needs preparing, one-letter path",
         [](LauncherModel* m) {
             // A path of one letter is a path. It gives the same answers as the long one and not
             // those of an empty path.
             m->bios_needs_prepare = 1;
             copy_str(m->settings.bios_path, sizeof m->settings.bios_path, "b");
         },
         1, 1, 0, 1, 1},
        {"game names its file", [](LauncherModel* m) { m->bios_file_label = "SCPH1001.BIN"; }, 1, 1, 1, 0, 0},
        {"named file needs preparing",
         [](LauncherModel* m) {
             // The name of the game's own file alone does not block play, but a build that is
             // still needed does, even when the file itself is in order.
             m->bios_file_label = "SCPH1001.BIN";
             m->bios_needs_prepare = m->bios_ok = 1;
         },
         1, 0, 0, 1, 1},
        {"job running", [](LauncherModel* m) { m->job_running = 1; }, 1, 1, 1, 0, 0},
        {"no file", [](LauncherModel* m) { m->has_file = 0; }, 1, 1, 1, 0, 0},
        {"size unknown", [](LauncherModel* m) { copy_str(m->file_size_text, sizeof m->file_size_text, "--"); }, 1, 1,
         1, 0, 0},
        {"disc unchecked", [](LauncherModel* m) { m->disc_verdict = 0; }, 1, 1, 1, 0, 0},
        {"disc refused", [](LauncherModel* m) { m->disc_verdict = 3; }, 1, 1, 1, 0, 0},
        {"disc warned", [](LauncherModel* m) { m->disc_verdict = 2; }, 1, 1, 1, 1, 0},
        {"cartridge console",
         [](LauncherModel* m) {
             // A cartridge console has no disc verdict to wait for, so the unchecked disc does not
             // take the BIOS question away.
             m->profile = &kSystemProfileSnes;
             m->disc_verdict = 0;
         },
         1, 1, 1, 1, 0},
        {"no console profile",
         [](LauncherModel* m) {
             m->profile = nullptr;
             m->disc_verdict = 0;
         },
         1, 1, 1, 1, 0},
    };
    for (const Flip& f : flips) {
        auto m = make();
        f.change(m.get());
        EXPECT_EQ(launcher_model_bios_applies(m.get()), f.applies) << f.what;
        EXPECT_EQ(launcher_model_bios_missing(m.get()), f.missing) << f.what;
        EXPECT_EQ(launcher_model_setup_bios_blocks_generate(m.get()), f.blocks_generate) << f.what;
        EXPECT_EQ(launcher_model_bios_blocks_play(m.get()), f.blocks_play) << f.what;
        EXPECT_EQ(launcher_model_setup_needs_bios_regen(m.get()), f.needs_regen) << f.what;
        // The same model outside the setup. The need for a build may remain, but there is no setup
        // step to offer it in.
        m->setup_mode = 0;
        EXPECT_EQ(launcher_model_setup_needs_bios_regen(m.get()), 0) << f.what << ": only in the setup";
    }
    auto m = make();
    m->included_bios_available = 1;
    EXPECT_EQ(launcher_model_bundled_bios_offered(m.get()), 1);
    m->included_bios_available = 0;
    EXPECT_EQ(launcher_model_bundled_bios_offered(m.get()), 0);
    EXPECT_EQ(launcher_model_bios_prepare_available(m.get()), 0);
    // Two things make the offer: a hook, and the setup mode that is taken away again below.
    m->bios_prepare = [](const char*, char*, size_t, LauncherProgressFn, void*) { return 1; };
    EXPECT_EQ(launcher_model_bios_prepare_available(m.get()), 1);
    m->setup_mode = 0;
    EXPECT_EQ(launcher_model_bios_prepare_available(m.get()), 0);
    // The media step only confirms when nothing must be generated and a hook can prepare.
    m->setup_mode = 1;
    EXPECT_EQ(launcher_model_setup_media_confirm_only(m.get()), 0) << "no hook";
    // Either of the two hooks is enough, the plain one or the generating one. Each is tried
    // without the other.
    m->prepare_disc = [](const char*, char*, size_t, char*, size_t) { return 1; };
    EXPECT_EQ(launcher_model_setup_media_confirm_only(m.get()), 1);
    m->prepare_disc = nullptr;
    m->prepare_generate = fake_build;
    EXPECT_EQ(launcher_model_setup_media_confirm_only(m.get()), 1);
    // Sources that have to be generated make the media step more than a confirmation, so the
    // answer turns to 0 although the hook is there.
    m->setup_needs_generate = 1;
    EXPECT_EQ(launcher_model_setup_media_confirm_only(m.get()), 0);
    m->setup_needs_generate = 0;
    m->setup_mode = 0;
    EXPECT_EQ(launcher_model_setup_media_confirm_only(m.get()), 0);
    // The questions share one signature, so their addresses fit in one list. All of them have to
    // answer 0 without a model.
    for (auto* q : {&launcher_model_bios_applies, &launcher_model_bundled_bios_offered,
                    &launcher_model_setup_bios_blocks_generate, &launcher_model_bios_missing,
                    &launcher_model_bios_blocks_play, &launcher_model_setup_media_confirm_only,
                    &launcher_model_setup_needs_bios_regen, &launcher_model_bios_prepare_available,
                    &launcher_model_can_start_bios_regen, &launcher_model_can_finish_setup})
        EXPECT_EQ(q(nullptr), 0);
    // The prepare texts: the game's own, else ours.
    EXPECT_STREQ(launcher_model_bios_prepare_title(nullptr), "Prepare this BIOS");
    EXPECT_STREQ(launcher_model_bios_prepare_button(nullptr), "Prepare BIOS");
    // Checks the beginning of the note, so its later sentences can be reworded without touching
    // the test.
    EXPECT_EQ(std::string(launcher_model_bios_prepare_note(nullptr)).rfind("This BIOS is not part", 0), 0u);
    EXPECT_STREQ(launcher_model_bios_prepare_title(m.get()), "Prepare this BIOS") << "no text of the game's";
    EXPECT_STREQ(launcher_model_bios_prepare_button(m.get()), "Prepare BIOS");
    EXPECT_EQ(std::string(launcher_model_bios_prepare_note(m.get())).rfind("This BIOS is not part of the build yet.", 0),
              0u);
    // Empty text counts as no text. The title, the note and the button each fall back on their
    // own.
    m->bios_prepare_title = "";
    EXPECT_STREQ(launcher_model_bios_prepare_title(m.get()), "Prepare this BIOS");
    m->bios_prepare_title = "Compile";
    m->bios_prepare_note = "Once.";
    m->bios_prepare_button = "Go";
    EXPECT_STREQ(launcher_model_bios_prepare_title(m.get()), "Compile");
    EXPECT_STREQ(launcher_model_bios_prepare_note(m.get()), "Once.");
    EXPECT_STREQ(launcher_model_bios_prepare_button(m.get()), "Go");
    m->bios_prepare_note = "";
    m->bios_prepare_button = "";
    EXPECT_STREQ(launcher_model_bios_prepare_button(m.get()), "Prepare BIOS");
    EXPECT_EQ(std::string(launcher_model_bios_prepare_note(m.get())).rfind("This BIOS is not part", 0), 0u);
}

// What holds a BIOS regeneration back, in the order the setup shows it, and
// when the setup may finish.
TEST(LauncherModelBios, RegenerationBlockersAndFinishingTheSetup)
{
    InTree t;
    const auto disc1 = t.tree.write("Game (Disc 1).cue", "1");
    const std::string disc2 = t.tree.path("Game (Disc 2).cue").string();
    const TolvikLauncherCDisc discs[] = {{1, nullptr, disc1.c_str()}, {2, nullptr, disc2.c_str()}};
    TolvikLauncherCGameInfo g = psx_info();
    g.bios_row_applies = 1;
    g.host_persists_setup = 1;
    const TolvikLauncherCDisc one_disc[] = {{1, nullptr, disc1.c_str()}};
    // Takes the size of the disc set: 0 for no list, 1 or 2 for a list of that length. The rest is
    // a state in which a BIOS build could start, with the fields set by hand.
    auto make = [&](int set) {
        TolvikLauncherCGameInfo info = g;
        if (set) {
            info.discs = set == 2 ? discs : one_disc;
            info.disc_count = set;
        }
        auto m = new_model();
        launcher_model_init(m.get(), nullptr, &info, disc1.c_str());
        copy_str(m->settings.bios_path, sizeof m->settings.bios_path, "/bios/retail.bin");
        m->bios_needs_prepare = 1;
        m->setup_mode = 1;
        m->disc_verdict = 1;
        m->prepare_generate = fake_build;
        return m;
    };
    using Field = std::function<void(LauncherModel*)>;
    // blocker is the text the setup shows, or null. can_start is a separate answer, because a
    // build that is not needed cannot start although nothing blocks it, as the last row shows.
    struct Step {
        const char* what;
        int two;
        Field change;
        const char* blocker;  // null: none
        int can_start;
    };
    // The order of the blockers matters when several apply: a running job is named before a
    // missing hook. A set of two needs both files on disk, while for a set of one the file is not
    // looked for again.
    const Step steps[] = {
        {"ready", false, [](LauncherModel*) {}, nullptr, 1},
        {"job", false, [](LauncherModel* m) { m->job_running = 1; }, "Wait for the current job to finish", 0},
        {"job and no hook",
         false,
         [](LauncherModel* m) {
             m->job_running = 1;
             m->prepare_generate = nullptr;
         },
         "Wait for the current job to finish", 0},
        {"no hook", false, [](LauncherModel* m) { m->prepare_generate = nullptr; },
         "Generate is unavailable (project/SDK not found)", 0},
        {"disc hook only",
         false,
         [](LauncherModel* m) {
             m->prepare_generate = nullptr;
             m->prepare_disc = [](const char*, char*, size_t, char*, size_t) { return 1; };
         },
         nullptr, 1},
        {"backend hook, nothing else",
         false,
         [](LauncherModel* m) {
             // With a BIOS backend the disc plays no part, so the missing file does not block the
             // build here.
             m->prepare_generate = nullptr;
             m->has_file = 0;
             m->bios_prepare = [](const char*, char*, size_t, LauncherProgressFn, void*) { return 1; };
         },
         nullptr, 1},
        {"no file", false, [](LauncherModel* m) { m->has_file = 0; }, "Select a disc image first", 0},
        {"size unknown", false, [](LauncherModel* m) { copy_str(m->file_size_text, 32, "--"); },
         "Select a disc image first", 0},
        {"second disc missing", 2, [](LauncherModel*) {}, "Locate every disc of the set first", 0},
        {"second disc found", 2, [&](LauncherModel*) { t.tree.write("Game (Disc 2).cue", "2"); }, nullptr, 1},
        {"a set of one, gone since", 1, [&](LauncherModel*) { std::filesystem::remove(disc1); }, nullptr, 1},
        {"disc unchecked", false, [](LauncherModel* m) { m->disc_verdict = 0; }, "Disc image not accepted", 0},
        {"disc refused", false, [](LauncherModel* m) { m->disc_verdict = 3; }, "Disc image not accepted", 0},
        {"disc warned", false, [](LauncherModel* m) { m->disc_verdict = 2; }, nullptr, 1},
        {"cartridge console",
         false,
         [](LauncherModel* m) {
             m->profile = &kSystemProfileSnes;
             m->disc_verdict = 0;
         },
         nullptr, 1},
        {"nothing to prepare", false, [](LauncherModel* m) { m->bios_needs_prepare = 0; }, nullptr, 0},
    };
    for (const Step& s : steps) {
        // Written for each row, because one of them removes this file to test a disc that has
        // gone.
        t.tree.write("Game (Disc 1).cue", "1");
        auto m = make(s.two);
        s.change(m.get());
        const char* b = launcher_model_setup_bios_regen_blocker(m.get());
        if (s.blocker) {
            EXPECT_STREQ(b, s.blocker) << s.what;
        } else {
            EXPECT_EQ(b, nullptr) << s.what << ": " << (b ? b : "");
        }
        EXPECT_EQ(launcher_model_can_start_bios_regen(m.get()), s.can_start) << s.what;
        // Some rows only pretend a job; the flag is taken back before the model goes.
        m->job_running = 0;
    }
    // Left by the row that found the second disc. The table further down has a row that expects it
    // to be missing.
    std::filesystem::remove(disc2);
    EXPECT_EQ(launcher_model_setup_bios_regen_blocker(nullptr), nullptr);
    {
        // A refused start changes nothing; an allowed one in the guide notes the request.
        auto m = make(false);
        m->job_running = 1;
        m->setup_guided = 1;
        launcher_model_setup_start_bios_regen(m.get());
        EXPECT_FALSE(m->bios_regen_requested);
        m->job_running = 0;
        m->toolchain_offered = 1;  // not ready: the kick stops at the toolchain step
        // Offered but not ready, and without a check to ask. The kick therefore stops at the
        // toolchain step, which makes the request visible in the step flag.
        m->toolchain_ready = 0;
        launcher_model_setup_start_bios_regen(m.get());
        EXPECT_TRUE(m->setup_guided);
        EXPECT_EQ(m->setup_toolchain_ok, 0) << "the request sent the guide to the toolchain";
        auto n = make(false);
        n->setup_guided = 0;
        n->toolchain_offered = 1;
        n->toolchain_ready = 0;
        n->setup_toolchain_ok = 1;
        // The same call with the guide off. No request is noted, so the kick takes the short way
        // and leaves guide and step flag as they were.
        launcher_model_setup_start_bios_regen(n.get());
        EXPECT_FALSE(n->setup_guided) << "no request outside the guide";
        EXPECT_EQ(n->setup_toolchain_ok, 1);
    }

    // Finishing the setup.
    auto ready = [&](int two) {
        // From the state for a BIOS build to one in which the setup could end: the BIOS is in
        // order, needs nothing, and the guide is showing.
        auto m = make(two);
        m->bios_needs_prepare = 0;
        m->bios_ok = 1;
        m->setup_guided = 1;
        return m;
    };
    // two is again the size of the disc set, and can is the wanted answer before the setup is
    // really finished.
    struct Finish {
        const char* what;
        int two;
        Field change;
        int can;
    };
    // A BIOS that is not in order counts just while its row applies. Sources that are needed count
    // until a disc has been prepared. With netplay on, the disc must also have been checked in
    // full, though its verdict is the same.
    const Finish finishes[] = {
        {"ready", false, [](LauncherModel*) {}, 1},
        {"job", false, [](LauncherModel* m) { m->job_running = 1; }, 0},
        {"no file", false, [](LauncherModel* m) { m->has_file = 0; }, 0},
        {"bios not ok", false, [](LauncherModel* m) { m->bios_ok = 0; }, 0},
        {"bios not ok, no row",
         false,
         [](LauncherModel* m) {
             m->bios_ok = 0;
             m->bios_row_applies = 0;
         },
         1},
        {"second disc missing", 2, [](LauncherModel*) {}, 0},
        {"second disc found", 2, [&](LauncherModel*) { t.tree.write("Game (Disc 2).cue", "2"); }, 1},
        {"a set of one, gone since", 1, [&](LauncherModel*) { std::filesystem::remove(disc1); }, 1},
        {"not generated", false, [](LauncherModel* m) { m->setup_needs_generate = 1; }, 0},
        {"generated",
         false,
         [](LauncherModel* m) {
             m->setup_needs_generate = 1;
             m->disc_prepared = 1;
         },
         1},
        {"disc unchecked", false, [](LauncherModel* m) { m->disc_verdict = 0; }, 0},
        {"disc refused", false, [](LauncherModel* m) { m->disc_verdict = 3; }, 0},
        {"disc warned", false, [](LauncherModel* m) { m->disc_verdict = 2; }, 1},
        {"cartridge console",
         false,
         [](LauncherModel* m) {
             m->profile = &kSystemProfileSnes;
             m->disc_verdict = 0;
         },
         1},
        {"netplay, unchecked", false, [](LauncherModel* m) { m->netplay_enabled = 1; }, 0},
        {"netplay, checked",
         false,
         [](LauncherModel* m) {
             m->netplay_enabled = 1;
             m->disc_checked = 1;
         },
         1},
    };
    for (const Finish& f : finishes) {
        t.tree.write("Game (Disc 1).cue", "1");
        auto m = ready(f.two);
        f.change(m.get());
        EXPECT_EQ(launcher_model_can_finish_setup(m.get()), f.can) << f.what;
        // A marker for the second half of the check: a finished setup clears the status, and a
        // refused one leaves it alone together with the guide.
        copy_str(m->job_status, sizeof m->job_status, "status");
        launcher_model_finish_setup(m.get());
        EXPECT_EQ(m->setup_guided, f.can ? 0 : 1) << f.what;
        EXPECT_STREQ(m->job_status, f.can ? "" : "status") << f.what;
        m->job_running = 0;
    }
    // The setup ends with its choices on disk, or stays when they cannot be written.
    static std::string heard;
    auto m = ready(false);
    // Now the model writes the sidecars itself, and the hook set below still hears the choices. In
    // the table above the host did the writing.
    m->host_persists_setup = 0;
    m->persist_setup = [](void*, const char* rom, const char* bios, const char*, LauncherModel*) {
        heard = std::string(rom) + "|" + bios;
    };
    copy_str(m->job_error, sizeof m->job_error, "old");
    launcher_model_finish_setup(m.get());
    EXPECT_FALSE(m->setup_guided);
    EXPECT_STREQ(m->job_error, "");
    EXPECT_EQ(heard, disc1.string() + "|/bios/retail.bin");
    EXPECT_EQ(TempTree::read("bios.cfg"), "/bios/retail.bin\n");
    std::filesystem::remove("bios.cfg");
    // A folder with something in it can be neither replaced nor removed as a file, so saving must
    // fail. The guide then has to stay open with an error, or the choices would be lost unnoticed.
    std::filesystem::create_directories("bios.cfg/x");
    auto s = ready(false);
    s->host_persists_setup = 0;
    launcher_model_finish_setup(s.get());
    EXPECT_TRUE(s->setup_guided);
    EXPECT_STREQ(s->job_error, "Could not save the setup files.");
}

// The single write behind the sidecars: folder, name and value. The value is written with a line
// end, an empty value removes the file, and the answer tells whether the wanted state was reached.
TEST(LauncherModelSidecars, OneSidecarIsWrittenReplacedOrRemoved)
{
    InTree t;
    // An empty folder and a null one both mean the working folder, which InTree has moved into the
    // tree.
    EXPECT_TRUE(lm_write_sidecar_in_dir("", "rom.cfg", "/games/a.sfc"));
    EXPECT_EQ(TempTree::read("rom.cfg"), "/games/a.sfc\n");
    EXPECT_TRUE(lm_write_sidecar_in_dir(nullptr, "rom.cfg", "/games/b.sfc"));
    EXPECT_EQ(TempTree::read("rom.cfg"), "/games/b.sfc\n") << "replaced whole";
    const std::string sub = t.tree.mkdir("sub").string();
    EXPECT_TRUE(lm_write_sidecar_in_dir(sub.c_str(), "disc.cfg", "d"));
    // The folder already ends in a slash; the name has to be added without harm to the path.
    EXPECT_TRUE(lm_write_sidecar_in_dir((sub + "/").c_str(), "bios.cfg", "b"));
    EXPECT_EQ(TempTree::read(sub + "/disc.cfg"), "d\n");
    EXPECT_EQ(TempTree::read(sub + "/bios.cfg"), "b\n");
    // A folder given with a backslash gets no slash added.
    EXPECT_TRUE(lm_write_sidecar_in_dir("win\\", "rom.cfg", "w"));
    // On this platform a backslash is an ordinary character, so the result is one file with that
    // character in its name and not a file in a folder.
    EXPECT_EQ(TempTree::read("win\\rom.cfg"), "w\n");
    // Without a name there is nothing to write, and that counts as success. The same holds for
    // null.
    EXPECT_TRUE(lm_write_sidecar_in_dir("", "", "ignored"));
    EXPECT_TRUE(lm_write_sidecar_in_dir("", nullptr, "ignored"));
    // An empty value removes the file; one already gone is fine. (No error is left over to lean on.)
    errno = 0;
    // Removing has to succeed with the file there and also when it is already gone, since both end
    // in the wanted state.
    EXPECT_TRUE(lm_write_sidecar_in_dir(sub.c_str(), "disc.cfg", ""));
    EXPECT_FALSE(std::filesystem::exists(sub + "/disc.cfg"));
    EXPECT_TRUE(lm_write_sidecar_in_dir(sub.c_str(), "disc.cfg", nullptr));
    EXPECT_TRUE(lm_write_sidecar_in_dir(sub.c_str(), "bios.cfg", nullptr));
    EXPECT_FALSE(std::filesystem::exists(sub + "/bios.cfg"));
    // A folder in its place can be neither written nor removed.
    std::filesystem::create_directories(sub + "/rom.cfg/x");
    // The folder holds another one, so neither writing a file over it nor removing it can work.
    // Both ways have to report failure.
    EXPECT_FALSE(lm_write_sidecar_in_dir(sub.c_str(), "rom.cfg", "r"));
    EXPECT_FALSE(lm_write_sidecar_in_dir(sub.c_str(), "rom.cfg", ""));
    // Paths of 1100 characters or more are passed over.
    std::string deep = t.tree.root().string();
    while (deep.size() + 1 + 8 + 200 < 1099) deep += "/" + std::string(150, 'd');
    // Brings the folder to 1091 characters. "/rom.cfg" adds 8 and makes 1099, the longest path
    // that is written, while "/bios.cfg" adds 9 and makes 1100.
    deep += "/" + std::string(1099 - deep.size() - 1 - 8, 'e');
    std::filesystem::create_directories(deep);
    ASSERT_EQ((deep + "/rom.cfg").size(), 1099u);
    EXPECT_TRUE(lm_write_sidecar_in_dir(deep.c_str(), "rom.cfg", "x"));
    EXPECT_TRUE(std::filesystem::exists(deep + "/rom.cfg"));
    // Passed over but reported as success, so a path that is too long does not stop the other
    // sidecars.
    EXPECT_TRUE(lm_write_sidecar_in_dir(deep.c_str(), "bios.cfg", "x"));
    EXPECT_FALSE(std::filesystem::exists(deep + "/bios.cfg"));
}

// What each sidecar and hook receives: the BIOS only where its row applies,
// the disc list only when one of its files is there.
TEST(LauncherModelSidecars, ValuesFollowTheRowAndTheDiscSet)
{
    InTree t;
    const auto disc1 = t.tree.path("Game (Disc 1).cue").string();
    const auto disc2 = t.tree.path("Game (Disc 2).cue").string();
    const TolvikLauncherCDisc discs[] = {{1, nullptr, disc1.c_str()}, {2, nullptr, disc2.c_str()}};
    static std::string heard;
    TolvikLauncherCGameInfo g = psx_info();
    g.discs = discs;
    g.disc_count = 2;
    // Puts count, both paths and the BIOS into one text, so a single comparison shows all that the
    // hook was given.
    g.persist_setup_discs = [](void*, const char** paths, int n, const char* bios, LauncherModel*) {
        heard = "discs " + std::to_string(n) + ":" + paths[0] + "," + paths[1] + "|" + bios;
    };
    // The form for a single file. Its prefix differs from the one above, so the text also tells
    // which of the two hooks was called.
    g.persist_setup = [](void*, const char* rom, const char* bios, const char* third, LauncherModel*) {
        heard = std::string("one:") + rom + "|" + bios + "|" + third;
    };
    auto m = new_model();
    launcher_model_init(m.get(), nullptr, &g, nullptr);
    // The path is set although the row does not apply. It must then reach neither bios.cfg nor the
    // hook, which hears empty text.
    copy_str(m->settings.bios_path, sizeof m->settings.bios_path, "/bios/scph.bin");
    // No disc of the set is there: disc.cfg holds the chosen file (the first disc's name).
    ASSERT_TRUE(lm_persist_setup_sidecars(m.get()));
    // One line, because no disc of the set exists yet. The hook is nevertheless told both paths.
    EXPECT_EQ(TempTree::read("disc.cfg"), disc1 + "\n");
    EXPECT_EQ(TempTree::read("rom.cfg"), disc1 + "\n");
    EXPECT_FALSE(std::filesystem::exists("bios.cfg")) << "the row does not apply";
    EXPECT_EQ(heard, "discs 2:" + disc1 + "," + disc2 + "|");
    // The second disc alone is enough for the list.
    t.tree.write("Game (Disc 2).cue", "2");
    // From here on the BIOS row applies, so the same path has to appear in bios.cfg in both
    // folders and in the hook's text.
    m->bios_row_applies = 1;
    ASSERT_TRUE(lm_persist_setup_sidecars(m.get()));
    EXPECT_EQ(TempTree::read("disc.cfg"), disc1 + "\n" + disc2 + "\n");
    EXPECT_EQ(TempTree::read(t.tree.path("exe/disc.cfg")), disc1 + "\n" + disc2 + "\n");
    EXPECT_EQ(TempTree::read("bios.cfg"), "/bios/scph.bin\n");
    EXPECT_EQ(TempTree::read(t.tree.path("exe/bios.cfg")), "/bios/scph.bin\n");
    EXPECT_EQ(heard, "discs 2:" + disc1 + "," + disc2 + "|/bios/scph.bin");
    // Without the set hook the one-file hook hears the choice.
    m->persist_setup_discs = nullptr;
    // Emptied, so the text found below comes from the hook that is called now.
    heard.clear();
    ASSERT_TRUE(lm_persist_setup_sidecars(m.get()));
    EXPECT_EQ(heard, "one:" + disc1 + "|/bios/scph.bin|");
    EXPECT_FALSE(lm_persist_setup_sidecars(nullptr));
    // A single file goes to the one-file hook even when the set hook is there.
    {
        TolvikLauncherCGameInfo one = g;
        // No disc list: the choice is a single file, and the number of files, not the presence of
        // the set hook, decides which hook hears it.
        one.discs = nullptr;
        one.disc_count = 0;
        auto s = new_model();
        launcher_model_init(s.get(), nullptr, &one, disc2.c_str());
        heard.clear();
        ASSERT_TRUE(lm_persist_setup_sidecars(s.get()));
        EXPECT_EQ(heard, "one:" + disc2 + "||");
    }
    // A set's list is cut to 4159 characters.
    {
        std::string real = t.tree.root().string();
        while (real.size() < 560) real += "/" + std::string(100, 'r');
        // The real folder is deep on purpose: the first disc has to exist for the list to be
        // written, and its long path takes its share of the total length.
        std::filesystem::create_directories(real);
        real += "/d1.cue";
        t.tree.write(real.substr(t.tree.root().string().size() + 1), "1");
        std::vector<std::string> names{real};
        std::vector<TolvikLauncherCDisc> set{{1, nullptr, nullptr}};
        // Adds up the lengths of the names without the line breaks between them, which are counted
        // as 7 when the last name is measured out.
        size_t total = real.size();
        for (int i = 2; i <= 8; ++i) {
            // Names 2 to 7 have 500 characters, and the last one fills up to 4160 together with
            // the seven line breaks. That is one more than is kept.
            const size_t want = i < 8 ? 500 : 4160 - 7 - total;
            names.push_back("/" + std::string(want - 1, char('a' + i)));
            total += names.back().size();
        }
        ASSERT_EQ(total + 7, 4160u);
        set.resize(8);
        // Done after the list of names is complete. Filling it further could move the strings and
        // leave these pointers behind.
        for (int i = 0; i < 8; ++i) set[size_t(i)] = {i + 1, nullptr, names[size_t(i)].c_str()};
        TolvikLauncherCGameInfo eight = g;
        eight.discs = set.data();
        eight.disc_count = 8;
        auto e = new_model();
        launcher_model_init(e.get(), nullptr, &eight, real.c_str());
        ASSERT_EQ(launcher_model_disc_count(e.get()), 8);
        ASSERT_TRUE(lm_persist_setup_sidecars(e.get()));
        std::string joined = names[0];
        for (int i = 1; i < 8; ++i) joined += "\n" + names[size_t(i)];
        // The joined list has 4160 characters and loses exactly its last one. The line end is
        // added after the cut.
        EXPECT_EQ(TempTree::read("disc.cfg"), joined.substr(0, 4159) + "\n");
        names[7] += "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz";
        // Appending may have moved the string to new memory, so the pointer is taken again. The
        // longer name must lead to the same cut list.
        set[7].default_path = names[7].c_str();
        auto f = new_model();
        launcher_model_init(f.get(), nullptr, &eight, real.c_str());
        ASSERT_TRUE(lm_persist_setup_sidecars(f.get()));
        EXPECT_EQ(TempTree::read("disc.cfg"), joined.substr(0, 4159) + "\n");
    }
    // No executable folder known: only the working folder.
    lm_set_exe_dir("");
    // Removed first, so that a copy found afterwards could have been written only by the call
    // below.
    std::filesystem::remove(t.tree.path("exe/bios.cfg"));
    ASSERT_TRUE(lm_persist_setup_sidecars(m.get()));
    EXPECT_FALSE(std::filesystem::exists(t.tree.path("exe/bios.cfg")));
    // The copy in the working folder shows that the call did write, and that just the unknown
    // folder was left out.
    EXPECT_TRUE(std::filesystem::exists("bios.cfg"));
}

}  // namespace
