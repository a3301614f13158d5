// input.ini and keybinds.ini as real files: the defaults written when missing,
// then the player's edits read back into the maps and the binds.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/devices/input/input.h"
#include "runtime/devices/input/keybinds.h"
#include "tests/config/temp_tree.h"
#include "tests/devices_input/input_state.h"
#include "tests/support/private_root.h"

namespace {

// The default map: the one a player with no device of its own gets.
const PsxButtonMap* default_map()
{
    static const PlayerInput none{};
    return controller_map_for(&none);
}

const std::string kInputIniDefault =
    "; Lumivane input mapping. PSX buttons are active when any listed source is pressed.\n"
    "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
    "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
    "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
    "; Axis capture may append +/\xE2\x88\x92; both forms are accepted. PSX slots are digital.\n"
    "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
    "\n[controller]\nenabled = true\ndevice = 0\ndeadzone = 3277\n\n[mapping]\n"
    "up = dpup\ndown = dpdown\nleft = dpleft\nright = dpright\ncross = a\ncircle = b\nsquare = x\ntriangle = y\n"
    "l1 = leftshoulder\nr1 = rightshoulder\nl2 = lefttrigger\nr2 = righttrigger\nl3 = leftstick\n"
    "r3 = rightstick\nstart = start\nselect = back\nls_up = lefty-\nls_down = lefty+\nls_left = leftx-\n"
    "ls_right = leftx+\nrs_up = righty-\nrs_down = righty+\nrs_left = rightx-\nrs_right = rightx+\n";

const PsxButtonMap& row(const PsxButtonMap* map, const char* name)
{
    for (int r = 0; r < input::kMapRows; ++r)
        if (std::string(map[r].name) == name) return map[r];
    static PsxButtonMap none{};
    return none;
}

using Sources = std::vector<ControllerSource>;

// Each test starts from the binds a fresh process has.
class InputFiles : public testing::Test {
protected:
    void SetUp() override { input_test::reset_keybinds(); }
};
constexpr int BUTTON = input::SOURCE_BUTTON, POS = input::SOURCE_AXIS_POSITIVE, NEG = input::SOURCE_AXIS_NEGATIVE;

// The pad rows carry their bits and no source of their own: a
// pad is bound only by the file (or the defaults it is written with).
TEST_F(InputFiles, PadRowsStartUnbound)
{
    const struct {
        const char* name;
        uint16_t mask, stick_dpad_mask;
    } rows[] = {{"up", 0x0010, 0},        {"down", 0x0040, 0},       {"left", 0x0080, 0},      {"right", 0x0020, 0},
                {"cross", 0x4000, 0},     {"circle", 0x2000, 0},     {"square", 0x8000, 0},    {"triangle", 0x1000, 0},
                {"l1", 0x0400, 0},        {"r1", 0x0800, 0},         {"l2", 0x0100, 0},        {"r2", 0x0200, 0},
                {"l3", 0x0002, 0},        {"r3", 0x0004, 0},         {"start", 0x0008, 0},     {"select", 0x0001, 0},
                {"ls_up", 0, 0x0010},     {"ls_down", 0, 0x0040},    {"ls_left", 0, 0x0080},   {"ls_right", 0, 0x0020},
                {"rs_up", 0, 0},          {"rs_down", 0, 0},         {"rs_left", 0, 0},        {"rs_right", 0, 0}};
    // A file that lists every row with nothing leaves every row unbound.
    TempTree tree;
    std::string ini = "[mapping]\n";
    for (const auto& r : rows) ini += std::string(r.name) + " =\n";
    tree.write("input.ini", ini);
    testing::internal::CaptureStdout();
    load_input_config(tree.root().c_str());
    testing::internal::GetCapturedStdout();
    const PsxButtonMap* map = default_map();
    for (int r = 0; r < input::kMapRows; ++r) {
        SCOPED_TRACE(rows[r].name);
        EXPECT_STREQ(map[r].name, rows[r].name);
        EXPECT_EQ(map[r].mask, rows[r].mask);
        EXPECT_EQ(map[r].stick_dpad_mask, rows[r].stick_dpad_mask);
        EXPECT_TRUE(map[r].sources.empty());
    }
}

TEST_F(InputFiles, MissingFilesAreWrittenWithTheDefaults)
{
    TempTree tree;
    testing::internal::CaptureStdout();
    load_input_config(tree.root().c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string keybinds = tree.path("keybinds.ini").string();
    EXPECT_EQ(TempTree::read(tree.path("input.ini")), kInputIniDefault);
    EXPECT_EQ(out, "[Keybinds] Wrote " + keybinds + "\n");

    const std::string kb = TempTree::read(keybinds);
    EXPECT_EQ(kb.rfind("# Lumivane Keyboard Keybinds (keyboard -> DualShock).\n", 0), 0u);
    // Every player gets the whole default map; the GunCon its five controls.
    const std::string player_rows =
        "up        = Up\ndown      = Down\nleft      = Left\nright     = Right\ncross     = X\n"
        "circle    = S\nsquare    = Z\ntriangle  = A\nl1        = Q\nr1        = W\nl2        = E\n"
        "r2        = R\nl3        = T\nr3        = Y\nstart     = Return\nselect    = Right Shift\n"
        "ls_up     = Up\nls_down   = Down\nls_left   = Left\nls_right  = Right\nrs_up     = None\n"
        "rs_down   = None\nrs_left   = None\nrs_right  = None\n\n";
    EXPECT_NE(kb.find("\n\n[player1]\n" + player_rows), std::string::npos);
    for (int p = 2; p <= 5; ++p)
        EXPECT_NE(kb.find("[player" + std::to_string(p) + "]\n" + player_rows), std::string::npos) << p;
    EXPECT_NE(kb.find("offscreen_shot: held, no light AND trigger.\n"
                      "trigger        = Mouse1\na              = Mouse3, A\nb              = Mouse2, D\n"
                      "no_light       = Mouse4\noffscreen_shot = W\n\n"),
              std::string::npos);

    // The second start reads what the first wrote.
    testing::internal::CaptureStdout();
    load_input_config(tree.root().c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Loaded " + keybinds + "\n");
    EXPECT_EQ(row(default_map(), "ls_up").sources, (Sources{{NEG, 1}}));
}

// Without a program folder both files are the working folder's.
TEST_F(InputFiles, WithoutAFolderTheFilesAreInTheWorkingFolder)
{
    TempTree cwd;
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(cwd.root());
    testing::internal::CaptureStdout();
    load_input_config(nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(TempTree::read(cwd.path("input.ini")), kInputIniDefault);
    EXPECT_TRUE(std::filesystem::exists(cwd.path("keybinds.ini")));
    EXPECT_EQ(out, "[Keybinds] Wrote keybinds.ini\n");
    // The second start reads them there.
    cwd.write("input.ini", "[mapping]\ncross = y\n");
    testing::internal::CaptureStdout();
    load_input_config(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Loaded keybinds.ini\n");
    std::filesystem::current_path(was);
    EXPECT_EQ(row(default_map(), "cross").sources, (Sources{{BUTTON, 3}}));
}

TEST_F(InputFiles, AFifoOrDeviceInPlaceOfInputIniLeavesTheDefaults)
{
    for (const bool fifo : {true, false}) {
        TempTree tree;
        if (fifo) ASSERT_EQ(::mkfifo(tree.path("input.ini").c_str(), 0600), 0);
        else std::filesystem::create_symlink("/dev/zero", tree.path("input.ini"));
        testing::internal::CaptureStdout();
        load_input_config(tree.root().c_str());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(row(default_map(), "ls_up").sources, (Sources{{NEG, 1}})) << fifo;
    }
}

TEST_F(InputFiles, KeybindEditsSectionsAndAliases)
{
    TempTree tree;
    std::string none_player3;
    for (int r = 0; r < 24; ++r) none_player3 += std::string(psx_keybinds_button_name(r)) + " = None\n";
    tree.write("keybinds.ini", "# comment\n[Player1]\ncross = Q\n"
                               "[player2]\n  Cross = X, Mouse1\nstart = Enter\nnot_a_row = Z\n"
                               "[nonsense]\ncross = Z\n"
                               "[player3]\n" + none_player3 +
                               "[guncon]\ntrigger = Space\n");
    testing::internal::CaptureStdout();
    psx_keybinds_init((tree.root() / "").c_str());
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(psx_keybinds_get_button(1, 4), 27u);  // [Player1] is not a section name
    EXPECT_EQ(psx_keybinds_get_button(2, 4), 27u);
    EXPECT_EQ(psx_keybinds_get_button_alt(2, 4), KEYBIND_MOUSE1);
    EXPECT_EQ(psx_keybinds_get_button(2, 14), 40u);  // alias of Return
    EXPECT_EQ(psx_keybinds_get_button(3, 0), 82u);  // all None: the defaults again
    EXPECT_EQ(psx_keybinds_guncon_get(0, 0), 44u);
    EXPECT_EQ(psx_keybinds_guncon_get(1, 1), 4u);  // untouched controls keep their defaults

    // Either bind of cross holds it.
    uint8_t keys[512] = {};
    static uint32_t mouse = 0;
    input::keybinds_set_mouse_reader([] { return mouse; });
    EXPECT_EQ(psx_keybinds_pad_word(keys, 2), 0xFFFF);
    mouse = 1;
    EXPECT_EQ(psx_keybinds_pad_word(keys, 2), 0xBFFF);
    mouse = 0;
    keys[27] = 1;
    EXPECT_EQ(psx_keybinds_pad_word(keys, 2), 0xBFFF);

    // A suppressed key stays invisible until it has been seen released.
    psx_keybinds_suppress_control(2, 27);
    EXPECT_EQ(psx_keybinds_pad_word(keys, 2), 0xFFFF);
    keys[27] = 0;
    EXPECT_EQ(psx_keybinds_pad_word(keys, 2), 0xFFFF);
    keys[27] = 1;
    EXPECT_EQ(psx_keybinds_pad_word(keys, 2), 0xBFFF);

    // Sticks from keys: both directions held, the later one wins.
    keys[79] = keys[80] = 1;
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    psx_keybinds_sticks(keys, 2, sticks);
    EXPECT_EQ(sticks[0], 255);
    EXPECT_EQ(sticks[1], 0x80);
    keys[79] = keys[80] = 0;
    // One key at a time: the arrows drive the left stick (X from Left/Right,
    // Y from Up/Down); the right stick, unbound by default, I/J/K/L here.
    const uint32_t ijkl[4] = {12, 14, 13, 15};  // rs_up, rs_down, rs_left, rs_right
    for (int r = 0; r < 4; ++r) psx_keybinds_set_button(2, 20 + r, ijkl[r]);
    const struct {
        int key;
        std::vector<uint8_t> sticks;
    } presses[] = {{80, {0, 0x80, 0x80, 0x80}}, {79, {255, 0x80, 0x80, 0x80}}, {82, {0x80, 0, 0x80, 0x80}},
                   {81, {0x80, 255, 0x80, 0x80}}, {13, {0x80, 0x80, 0, 0x80}},  {15, {0x80, 0x80, 255, 0x80}},
                   {12, {0x80, 0x80, 0x80, 0}},   {14, {0x80, 0x80, 0x80, 255}}};
    for (const auto& a : presses) {
        keys[a.key] = 1;
        uint8_t st[4] = {0x80, 0x80, 0x80, 0x80};
        psx_keybinds_sticks(keys, 2, st);
        EXPECT_EQ(std::vector<uint8_t>(st, st + 4), a.sticks) << a.key;
        keys[a.key] = 0;
    }
    for (int r = 0; r < 4; ++r) psx_keybinds_set_button(2, 20 + r, 0);
}

TEST_F(InputFiles, RebindKeepsACodeUniqueWithinOnePlayer)
{
    psx_keybinds_reset_player(1);
    psx_keybinds_reset_player(2);
    psx_keybinds_set_button_alt(1, 6, 20);  // Q also on square's alternate
    psx_keybinds_set_button(1, 4, 20);      // Q to cross
    EXPECT_EQ(psx_keybinds_get_button(1, 4), 20u);
    EXPECT_EQ(psx_keybinds_get_button(1, 8), 0u);  // l1 lost it
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 6), 0u);
    EXPECT_EQ(psx_keybinds_get_button(2, 8), 20u);  // other players keep theirs
    psx_keybinds_set_button_alt(0, 3, 7);
    EXPECT_EQ(psx_keybinds_get_button_alt(9, 3), 7u);  // out-of-range players address player 1
    psx_keybinds_reset_player(1);
}

// The keyboard's answers for a frame: held tests over a session record and the
// suppression table, the host's filtered key copy, and the queries' refusals.
TEST_F(InputFiles, KeybindQueriesSessionRecordsAndHostKeys)
{
    psx_keybinds_reset_player(1);
    psx_keybinds_reset_player(2);
    static uint32_t mouse = 0;
    input::keybinds_set_mouse_reader([] { return mouse; });
    uint8_t keys[512] = {};
    EXPECT_EQ(psx_keybinds_pad_word(nullptr, 1), 0xFFFF);
    keys[27] = 1;  // X: cross
    EXPECT_EQ(psx_keybinds_pad_word(keys, 0), 0xFFFF);
    EXPECT_EQ(psx_keybinds_pad_word(keys, 9), 0xFFFF);
    EXPECT_EQ(psx_keybinds_dpad_active(keys, 1), 0) << "cross is not the d-pad";
    keys[82] = 1;  // Up: the first row
    EXPECT_EQ(psx_keybinds_dpad_active(keys, 1), 1);
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF & ~0x4000 & ~0x0010);
    keys[82] = 0;
    keys[80] = 1;  // Left
    EXPECT_EQ(psx_keybinds_dpad_active(keys, 1), 1);
    EXPECT_EQ(psx_keybinds_dpad_active(keys, 0), 0);
    EXPECT_EQ(psx_keybinds_dpad_active(nullptr, 1), 0);
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF & ~0x4000 & ~0x0080) << "no stick direction in the word";
    uint8_t untouched[4] = {1, 2, 3, 4};
    psx_keybinds_sticks(keys, 0, untouched);
    psx_keybinds_sticks(nullptr, 1, untouched);
    psx_keybinds_sticks(keys, 1, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(untouched, untouched + 4), (std::vector<uint8_t>{1, 2, 3, 4}));

    // A session record replaces player 2's primaries and hides the alternates.
    psx_keybinds_set_button_alt(2, 5, KEYBIND_MOUSE1);  // circle's alternate: the left button
    mouse = 1;
    EXPECT_EQ(psx_keybinds_pad_word(keys, 2), 0xFFFF & ~0x4000 & ~0x0080 & ~0x2000);
    uint32_t record[24] = {};
    record[4] = 20;  // cross on Q only
    EXPECT_EQ(psx_keybinds_set_session_player(0, record), 0);
    EXPECT_EQ(psx_keybinds_set_session_player(2, nullptr), 0);
    EXPECT_EQ(psx_keybinds_set_session_player(2, record), 1);
    EXPECT_EQ(psx_keybinds_pad_word(keys, 2), 0xFFFF) << "X, Left and the mouse are not in the record";
    keys[20] = 1;
    EXPECT_EQ(psx_keybinds_pad_word(keys, 2), 0xBFFF);
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF & ~0x4000 & ~0x0080 & ~0x0400) << "player 1 keeps its binds";
    EXPECT_EQ(psx_keybinds_get_button(2, 4), 27u) << "the primary record is kept";
    psx_keybinds_clear_session_players();
    EXPECT_EQ(psx_keybinds_pad_word(keys, 2), 0xFFFF & ~0x4000 & ~0x0080 & ~0x2000 & ~0x0400);
    mouse = 0;
    keys[20] = keys[27] = keys[80] = 0;

    // The host's copy of the keys hides those player 1 has suppressed.
    keys[41] = keys[226] = 1;  // Escape, Left Alt
    psx_keybinds_suppress_control(1, 41);
    psx_keybinds_suppress_control(2, 226);  // another player's flag hides nothing here
    uint8_t host[512];
    std::memset(host, 7, sizeof host);
    psx_keybinds_host_keys(keys, host);
    EXPECT_EQ(host[41], 0);
    EXPECT_EQ(host[226], 1);
    EXPECT_EQ(host[0], 0);
    EXPECT_EQ(std::count(host, host + 512, 0), 511);
    psx_keybinds_host_keys(nullptr, host);
    EXPECT_EQ(std::count(host, host + 512, 0), 512) << "no keys: nothing held";
    psx_keybinds_host_keys(keys, nullptr);
    psx_keybinds_release_control(1, 41);
    psx_keybinds_release_control(2, 226);
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 41), 0);
    // Codes outside 1..517 and players outside the table are ignored.
    for (const uint32_t code : {0u, 518u}) {
        psx_keybinds_suppress_control(1, code);
        EXPECT_EQ(psx_keybinds_control_suppressed(1, code), 0) << code;
    }
    psx_keybinds_suppress_control(1, 517);
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 517), 1);
    EXPECT_EQ(psx_keybinds_control_suppressed(0, 517), 0);
    psx_keybinds_release_control(1, 517);
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 517), 0);

    // The tables' names and the refusals of the getters.
    EXPECT_EQ(psx_keybinds_button_count(), 24);
    EXPECT_STREQ(psx_keybinds_button_name(23), "rs_right");
    EXPECT_STREQ(psx_keybinds_button_label(12), "L3 (stick)");
    EXPECT_STREQ(psx_keybinds_button_name(24), "?");
    EXPECT_STREQ(psx_keybinds_button_label(-1), "?");
    EXPECT_STREQ(psx_keybinds_guncon_name(0), "trigger");
    EXPECT_STREQ(psx_keybinds_guncon_name(4), "offscreen_shot");
    EXPECT_STREQ(psx_keybinds_guncon_name(5), "?");
    EXPECT_EQ(psx_keybinds_guncon_get(5, 0), 0u);
    EXPECT_EQ(psx_keybinds_guncon_held(keys, 5), 0);
    EXPECT_EQ(psx_keybinds_guncon_held(nullptr, 0), 0);
    {
        // Controls past either end of the gun's table are held by no key, even
        // with binds right beside the table (the last player's alternates before
        // it, a session record after it).
        uint8_t all[512];
        std::memset(all, 1, sizeof all);
        psx_keybinds_set_button_alt(8, 22, 4);
        psx_keybinds_set_button_alt(8, 23, 5);
        uint32_t record[24] = {};
        record[0] = 4, record[1] = 5;
        ASSERT_EQ(psx_keybinds_set_session_player(1, record), 1);
        EXPECT_EQ((std::vector<int>{psx_keybinds_guncon_held(all, -1), psx_keybinds_guncon_held(all, 5)}),
                  (std::vector<int>{0, 0}));
        EXPECT_EQ((std::vector<uint32_t>{psx_keybinds_guncon_get(-1, 0), psx_keybinds_guncon_get(-1, 1),
                                         psx_keybinds_guncon_get(5, 0), psx_keybinds_guncon_get(5, 1)}),
                  (std::vector<uint32_t>{0, 0, 0, 0}));
        psx_keybinds_clear_session_players();
        psx_keybinds_reset_player(8);
        // A reset of a player past the table changes nobody's binds.
        psx_keybinds_set_button_alt(1, 0, 0);
        psx_keybinds_reset_player(9);
        EXPECT_EQ(psx_keybinds_get_button_alt(1, 0), 0u);
    }
    EXPECT_EQ(psx_keybinds_get_button(0, 4), 0u);
    EXPECT_EQ(psx_keybinds_get_button(1, 24), 0u);
    EXPECT_EQ(psx_keybinds_get()[24 + 4], 27u) << "player 2's cross";
    psx_keybinds_reset_player(2);
    EXPECT_EQ(psx_keybinds_get_button_alt(2, 5), 0u);
    input::keybinds_set_mouse_reader([] { return 0u; });
}

// The loader's rules over one file: lines before any section and under a
// section it does not take are ignored, player sections run 1..8 and need
// digits right after "player", keys are case-insensitive, a line is read up
// to 255 characters, an entry without a comma has no alternate, and the GunCon
// controls take alternates too.
TEST_F(InputFiles, KeybindLoaderRules)
{
    for (int p = 1; p <= 8; ++p) psx_keybinds_reset_player(p);
    psx_keybinds_set_button_alt(2, 4, KEYBIND_MOUSE1 + 2);  // replaced by the file's entry
    const std::string padded = "cross = F8" + std::string(260, ' ') + ", Mouse1";
    std::string edge = "cross = X,";
    edge += std::string(255 - edge.size(), ' ') + "Z";  // 256 characters: the Z is cut off
    TempTree tree;
    tree.write("keybinds.ini", "cross = Z\na = F12\n"
                               "[player1]\n  # a comment\n; another\ncross=F1\nup = F11\ncircle\n"
                               "[player0]\ncross = F2\n[player9]\ncross = F3\n[player]\ncross = F4\n"
                               "[player 3]\ncross = F5\n"
                               "[player8]\ncross = F6,Mouse5\nCIRCLE = F7\n"
                               "[player2]\n" + padded + "\nsquare = , Mouse2\n[player4]\n" + edge + "\n"
                               "[guncon]\nTRIGGER = F9, Mouse2\nno_light = F10\n");
    testing::internal::CaptureStdout();
    psx_keybinds_init((tree.root() / "").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Loaded " + tree.path("keybinds.ini").string() + "\n");
    const uint32_t F1 = 58;  // F2..F12 follow
    const struct {
        int player, row;
        uint32_t primary, alt;
    } rows[] = {
        {1, 4, F1, 0},     {1, 0, F1 + 10, 0}, {1, 5, 22, 0},   // circle without '=': kept
        {3, 4, 27, 0},     {5, 4, 27, 0},      // the refused sections changed nobody
        {4, 4, 27, 0},     // a line of 256 characters loses its last
        {8, 4, F1 + 5, 517}, {8, 5, F1 + 6, 0},
        {2, 4, F1 + 7, 0},  // the alternate lay past the 255th character
        {2, 6, 0, 514},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(psx_keybinds_get_button(r.player, r.row), r.primary) << r.player << " " << r.row;
        EXPECT_EQ(psx_keybinds_get_button_alt(r.player, r.row), r.alt) << r.player << " " << r.row;
    }
    EXPECT_EQ(psx_keybinds_guncon_get(0, 0), F1 + 8);
    EXPECT_EQ(psx_keybinds_guncon_get(0, 1), 514u);
    EXPECT_EQ(psx_keybinds_guncon_get(3, 0), F1 + 9);
    EXPECT_EQ(psx_keybinds_guncon_get(3, 1), 0u);
    EXPECT_EQ(psx_keybinds_guncon_get(2, 1), 7u) << "a control the file leaves out keeps its default";
    EXPECT_EQ(psx_keybinds_guncon_get(1, 0), 515u) << "a GunCon key before any section is ignored";

    // Names the file may use that SDL does not know, and the refusals.
    const struct {
        const char* name;
        uint32_t code;
    } names[] = {{"Enter", 40},       {"lshift", 225},      {"RShift", 229},     {"lctrl", 224},    {"rctrl", 228},
                 {"lalt", 226},       {"ralt", 230},        {"backslash", 49},   {"esc", 41},       {"none", 0},
                 {"LMB", 513},        {"mouse left", 513},  {"mmb", 514},        {"mouse middle", 514},
                 {"rmb", 515},        {"mouse right", 515}, {"mouse x1", 516},   {"mouse x2", 517}, {"Mouse1", 513},
                 {"mouse5", 517},     {"mouse6", 0},        {"mouse0", 0},       {"mouse10", 0},    {"house1", 0},     {"nonsense", 0},
                 {"", 0}};
    for (const auto& n : names) EXPECT_EQ(input::keybind_code_from_name(n.name), n.code) << n.name;
    EXPECT_EQ(input::keybind_code_from_name(nullptr), 0u);

    // Codes without a name are written as None.
    psx_keybinds_set_button(5, 4, 1);
    psx_keybinds_set_button(5, 5, 518);
    testing::internal::CaptureStdout();
    psx_keybinds_save();
    testing::internal::GetCapturedStdout();
    const std::string text = TempTree::read(tree.path("keybinds.ini"));
    EXPECT_NE(text.find("[player5]\nup        = Up\ndown      = Down\nleft      = Left\nright     = Right\n"
                        "cross     = None\ncircle    = None\n"),
              std::string::npos);
    for (int p = 1; p <= 8; ++p) psx_keybinds_reset_player(p);
}

// Which codes a held test sees, at the edges of the code table: scancodes
// 1..511 from the key state, 512 never, 513..517 the mouse buttons' bits, and
// neither 0 nor a code past the table, whatever is held. Player 8 is the last.
TEST_F(InputFiles, KeybindCodesAtTheTablesEdges)
{
    static uint32_t mouse = 0;
    input::keybinds_set_mouse_reader([] { return mouse; });
    uint8_t all[512], none[512] = {};
    std::memset(all, 1, sizeof all);
    const struct {
        uint32_t code;
        bool by_key, by_mouse;
    } rows[] = {
        {0, false, false},   {1, true, false},    {2, true, false},    {511, true, false}, {512, false, false},
        {513, false, true},  {517, false, true},  {518, false, false}, {600, false, false},
    };
    for (const int player : {3, 8}) {
        for (const auto& r : rows) {
            psx_keybinds_set_button(player, 4, r.code);  // cross
            mouse = 0;
            EXPECT_EQ(psx_keybinds_pad_word(all, player) & 0x4000, r.by_key ? 0 : 0x4000) << player << " " << r.code;
            mouse = 0xFFFFFFFFu;
            EXPECT_EQ(psx_keybinds_pad_word(none, player) & 0x4000, r.by_mouse ? 0 : 0x4000) << player << " " << r.code;
            if (r.by_mouse) {
                mouse = ~(1u << (r.code - 513));  // every other button
                EXPECT_EQ(psx_keybinds_pad_word(none, player) & 0x4000, 0x4000) << player << " " << r.code;
            }
        }
        psx_keybinds_reset_player(player);
    }
    // A key suppressed while held stays hidden however long it is held, and
    // shows again once it has been seen up.
    psx_keybinds_reset_player(1);
    uint8_t keys[512] = {};
    keys[27] = 1;
    psx_keybinds_suppress_control(1, 27);
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF) << frame;
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 27), 1);
    keys[27] = 0;
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xFFFF);
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 27), 0);
    keys[27] = 1;
    EXPECT_EQ(psx_keybinds_pad_word(keys, 1), 0xBFFF);
    mouse = 0;
    input::keybinds_set_mouse_reader([] { return 0u; });
}

// Where keybinds.ini lives: beside a named folder (with or without its slash)
// or beside a named file, and in the working folder for no path.
TEST_F(InputFiles, TheKeybindsFileBesideThePathGiven)
{
    TempTree tree;
    const std::string root = tree.root().string();
    const std::string want = root + "/keybinds.ini";
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(root.c_str()), 0);
    tree.write("brinefall_2.exe", "");  // the program's own path, as the overlay's reload gives it
    const std::string deep = "/" + std::string(1500, 'd') + "/brinefall_2";
    const struct {
        std::string path;
        std::string file;
    } rows[] = {
        {root + "/", want},
        {root, want},
        {root + "/brinefall_2", want},
        {root + "/brinefall_2.exe", want},
        {deep, deep.substr(0, 1023) + "keybinds.ini"},  // the folder is cut to 1023 characters
        {"", "keybinds.ini"},
        {"brinefall_2", "keybinds.ini"},
    };
    for (const auto& r : rows) {
        testing::internal::CaptureStdout();
        psx_keybinds_init(r.path.c_str());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string(psx_keybinds_path()), r.file) << r.path;
    }
    testing::internal::CaptureStdout();
    psx_keybinds_init(nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(psx_keybinds_path()), "keybinds.ini");
    EXPECT_TRUE(std::filesystem::exists(tree.path("keybinds.ini")));
    ASSERT_EQ(::chdir(cwd), 0);
}

// Rebinding step by step: a primary takes its code from every other row's
// primary and from every alternate (its own included); an alternate takes it
// from every primary (its own row's included) and every other alternate.
// Only the player's own rows change, whatever the row or player asked for.
TEST_F(InputFiles, RebindingMovesACodeStepByStep)
{
    for (int p = 1; p <= 8; ++p) psx_keybinds_reset_player(p);
    const auto row_codes = [](int player, int row) {
        return std::vector<uint32_t>{psx_keybinds_get_button(player, row), psx_keybinds_get_button_alt(player, row)};
    };
    psx_keybinds_set_button(1, 4, 20);  // cross = Q
    EXPECT_EQ(row_codes(1, 8), (std::vector<uint32_t>{0, 0})) << "l1 lost Q";
    EXPECT_EQ(row_codes(1, 4), (std::vector<uint32_t>{20, 0}));
    EXPECT_EQ(row_codes(2, 8), (std::vector<uint32_t>{20, 0})) << "player 2 keeps Q";
    psx_keybinds_set_button_alt(1, 6, 26);  // square's alternate = W: r1 loses its primary
    EXPECT_EQ(row_codes(1, 9), (std::vector<uint32_t>{0, 0}));
    psx_keybinds_set_button_alt(1, 7, 26);  // triangle's alternate = W: square's goes
    EXPECT_EQ(row_codes(1, 6), (std::vector<uint32_t>{29, 0}));
    EXPECT_EQ(row_codes(1, 7), (std::vector<uint32_t>{4, 26}));
    psx_keybinds_set_button(1, 5, 26);  // circle = W: triangle's alternate goes
    EXPECT_EQ(row_codes(1, 7), (std::vector<uint32_t>{4, 0}));
    psx_keybinds_set_button_alt(1, 5, 26);  // circle's alternate = W: its own primary goes
    EXPECT_EQ(row_codes(1, 5), (std::vector<uint32_t>{0, 26}));
    psx_keybinds_set_button(1, 5, 26);  // and back: its own alternate goes
    EXPECT_EQ(row_codes(1, 5), (std::vector<uint32_t>{26, 0}));
    psx_keybinds_set_button(1, 10, 1);  // scancode 1 is a code like any other
    psx_keybinds_set_button(1, 11, 1);
    EXPECT_EQ(row_codes(1, 10), (std::vector<uint32_t>{0, 0}));
    psx_keybinds_set_button_alt(1, 12, 1);
    EXPECT_EQ(row_codes(1, 11), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(row_codes(1, 12), (std::vector<uint32_t>{23, 1}));
    // Up is the first row and also ls_up; player 2's up is the next record.
    psx_keybinds_set_button(1, 4, 82);
    EXPECT_EQ(row_codes(1, 0), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(row_codes(1, 16), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(row_codes(2, 0), (std::vector<uint32_t>{82, 0}));
    psx_keybinds_set_button_alt(1, 5, 81);  // Down: down and ls_down lose it
    EXPECT_EQ(row_codes(1, 1), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(row_codes(1, 17), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(row_codes(2, 0), (std::vector<uint32_t>{82, 0}));
    psx_keybinds_set_button(1, 3, 0);  // unbinding takes nothing from the others
    EXPECT_EQ(row_codes(1, 20), (std::vector<uint32_t>{0, 0}));
    // Rows and players outside the table change nothing.
    psx_keybinds_set_button(1, 24, 99);
    psx_keybinds_set_button_alt(1, 24, 99);
    psx_keybinds_set_button(0, 4, 99);
    psx_keybinds_set_button(9, 4, 99);
    EXPECT_EQ(row_codes(2, 0), (std::vector<uint32_t>{82, 0}));
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 24), 0u);
    psx_keybinds_set_button_alt(1, 4, 77);
    EXPECT_EQ(psx_keybinds_get_button(9, 4), 0u);
    for (int p = 1; p <= 8; ++p) {
        EXPECT_NE(psx_keybinds_get_button(p, 4), 99u) << p;
    }
    // The GunCon's getters and held test at their edges: player 1's
    // suppression, the alternate, no control before the first.
    psx_keybinds_set_button_alt(8, 22, 99);
    psx_keybinds_set_button_alt(8, 23, 99);
    EXPECT_EQ(psx_keybinds_guncon_get(-1, 0), 0u);
    EXPECT_EQ(psx_keybinds_guncon_get(-1, 1), 0u);
    EXPECT_STREQ(psx_keybinds_guncon_name(-1), "?");
    static uint32_t mouse = 0;
    input::keybinds_set_mouse_reader([] { return mouse; });
    uint8_t keys[512] = {};
    const uint32_t a_alt = psx_keybinds_guncon_get(1, 1);
    ASSERT_GT(a_alt, 0u);
    ASSERT_LT(a_alt, 512u);
    keys[a_alt] = 1;
    EXPECT_EQ(psx_keybinds_guncon_held(keys, 1), 1) << "the side button's alternate";
    psx_keybinds_suppress_control(2, a_alt);
    EXPECT_EQ(psx_keybinds_guncon_held(keys, 1), 1) << "player 2's flag is not the alternate's";
    psx_keybinds_suppress_control(1, a_alt);
    EXPECT_EQ(psx_keybinds_guncon_held(keys, 1), 0) << "player 1's flag is";
    psx_keybinds_release_control(1, a_alt);
    psx_keybinds_release_control(2, a_alt);
    keys[a_alt] = 0;
    EXPECT_EQ(psx_keybinds_guncon_held(nullptr, 1), 0) << "no keys, though a key is bound";
    const uint32_t trigger = psx_keybinds_guncon_get(0, 0);
    if (trigger >= 513 && trigger <= 517) {
        mouse = 1u << (trigger - 513);
    } else {
        keys[trigger] = 1;
    }
    psx_keybinds_suppress_control(2, trigger);
    EXPECT_EQ(psx_keybinds_guncon_held(keys, 0), 1) << "player 2's flag is not the gun's";
    psx_keybinds_suppress_control(1, trigger);
    EXPECT_EQ(psx_keybinds_guncon_held(keys, 0), 0) << "player 1's flag is";
    psx_keybinds_release_control(1, trigger);
    psx_keybinds_release_control(2, trigger);
    mouse = 0;
    // The host's copy hides scancode 1 too; flags of players outside the table do nothing.
    uint8_t src[512] = {}, dst[512];
    src[1] = 1;
    psx_keybinds_suppress_control(1, 1);
    psx_keybinds_host_keys(src, dst);
    EXPECT_EQ(dst[1], 0);
    psx_keybinds_release_control(1, 1);
    const std::string path = psx_keybinds_path();
    for (const int p : {0, 9}) {
        psx_keybinds_suppress_control(p, 1);
        EXPECT_EQ(psx_keybinds_control_suppressed(p, 1), 0) << p;
        psx_keybinds_release_control(p, 1);
    }
    psx_keybinds_suppress_control(8, 1);
    EXPECT_EQ(psx_keybinds_control_suppressed(8, 1), 1) << "player 8 is the last";
    psx_keybinds_release_control(8, 1);
    EXPECT_EQ(psx_keybinds_control_suppressed(8, 1), 0);
    EXPECT_EQ(std::string(psx_keybinds_path()), path);
    input::keybinds_set_mouse_reader([] { return 0u; });
    // A reset is the player's own: the next player keeps its alternates.
    psx_keybinds_set_button_alt(1, 4, 54);
    psx_keybinds_set_button_alt(2, 4, 55);
    psx_keybinds_set_button_alt(3, 4, 56);
    psx_keybinds_reset_player(2);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 4), 54u);
    EXPECT_EQ(psx_keybinds_get_button_alt(2, 4), 0u);
    EXPECT_EQ(psx_keybinds_get_button_alt(3, 4), 56u);
    // An alternate takes Up from the first row; other alternates and the next
    // player's up stay.
    psx_keybinds_set_button_alt(3, 6, 30);
    psx_keybinds_set_button_alt(3, 5, 82);
    EXPECT_EQ(row_codes(3, 0), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(row_codes(3, 6), (std::vector<uint32_t>{29, 30}));
    EXPECT_EQ(row_codes(4, 0), (std::vector<uint32_t>{82, 0}));
    // The records as one table: player 1 first.
    psx_keybinds_set_button(1, 4, 57);
    EXPECT_EQ(psx_keybinds_get()[4], 57u);
    EXPECT_EQ(psx_keybinds_get()[24 + 4], 27u);
    for (int p = 1; p <= 8; ++p) psx_keybinds_reset_player(p);
}

TEST_F(InputFiles, SourceListsSectionsAndDeviceMaps)
{
    struct Case {
        const char* text;
        Sources want;
    } cases[] = {
        {"a, b", {{BUTTON, 0}, {BUTTON, 1}}},
        {"none", {}},
        {"", {}},
        {"lefttrigger+", {{POS, 4}}},
        {"LeftTrigger", {{POS, 4}}},
        {"lt-", {{NEG, 4}}},
        {"lefty", {}},
        {"lefty-, dpup", {{NEG, 1}, {BUTTON, 11}}},
        {"lsleft", {{NEG, 0}}},
        {"start+", {{BUTTON, 6}}},
        {"bogus, view", {{BUTTON, 4}}},
        {"x,y,lefty-", {{BUTTON, 2}, {BUTTON, 3}, {NEG, 1}}},
        // A trigger takes the direction its token gives.
        {"lefttrigger-, l2-, righttrigger-, r2-, rt", {{NEG, 4}, {NEG, 4}, {NEG, 5}, {NEG, 5}, {POS, 5}}},
        // Names only SDL knows: its other buttons, and axes written with a sign in front.
        {"misc1, paddle4, touchpad", {{BUTTON, 15}, {BUTTON, 19}, {BUTTON, 20}}},
        {"+leftx, +lefty-, +righty+", {{POS, 0}, {NEG, 1}, {POS, 3}}},
        // Every other name of the table, a direction on a one-letter button ignored.
        {"b-, x, y, back, select, guide, menu, leftstick, rightstick, leftshoulder, lb, l1, rightshoulder, rb, r1, "
         "dpadup, dpdown, dpaddown, dpleft, dpadleft, dpright, dpadright",
         {{BUTTON, 1}, {BUTTON, 2}, {BUTTON, 3}, {BUTTON, 4}, {BUTTON, 4}, {BUTTON, 5}, {BUTTON, 6}, {BUTTON, 7},
          {BUTTON, 8}, {BUTTON, 9}, {BUTTON, 9}, {BUTTON, 9}, {BUTTON, 10}, {BUTTON, 10}, {BUTTON, 10}, {BUTTON, 11},
          {BUTTON, 12}, {BUTTON, 12}, {BUTTON, 13}, {BUTTON, 13}, {BUTTON, 14}, {BUTTON, 14}}},
        {"l2, righttrigger, rt-, r2, leftx+, rightx-, righty+, lsright, lsleft, lsdown, lsup, rsright, rsleft, "
         "rsdown, rsup",
         {{POS, 4}, {POS, 5}, {NEG, 5}, {POS, 5}, {POS, 0}, {NEG, 2}, {POS, 3}, {POS, 0}, {NEG, 0}, {POS, 1},
          {NEG, 1}, {POS, 2}, {NEG, 2}, {POS, 3}, {NEG, 3}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_source_list(c.text), c.want) << c.text;

    TempTree tree;
    tree.write("keybinds.ini", "[player1]\n");
    tree.write("input.ini", "# [mapping]\n[controller]\ndeadzone = 40000\nenabled = maybe\n"
                            "[mapping]\ncross = b ; a comment\ncross\n[controller\nl2 = x\nr2 = x]\nl1 = y\n"
                            "  [mapping.0300abcd]   # my pad\nsquare = y\n[mapping.z]\nl1 = b\n"
                            "[mapping]\ncircle = none\n[unknown.0300abcd]\ncross = x\n");
    testing::internal::CaptureStdout();
    load_input_config(tree.root().c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(controller_deadzone, 32767);
    const PsxButtonMap* def = default_map();
    EXPECT_EQ(row(def, "cross").sources, (Sources{{BUTTON, 1}}));
    EXPECT_EQ(row(def, "circle").sources, Sources{});
    // A header missing a bracket is no header (nor a bind): the rows after it stay in [mapping].
    EXPECT_EQ(row(def, "l2").sources, (Sources{{BUTTON, 2}}));
    EXPECT_EQ(row(def, "r2").sources, Sources{});
    EXPECT_EQ(row(def, "l1").sources, (Sources{{BUTTON, 3}}));
    PlayerInput pad;
    std::snprintf(pad.guid, sizeof pad.guid, "0300abcd");
    PlayerInput one;
    std::snprintf(one.guid, sizeof one.guid, "z");
    EXPECT_EQ(row(controller_map_for(&one), "l1").sources, (Sources{{BUTTON, 1}})) << "a one-letter GUID";
    const PsxButtonMap* dev = controller_map_for(&pad);
    ASSERT_NE(dev, def);
    EXPECT_EQ(row(dev, "cross").sources, (Sources{{BUTTON, 1}}));  // copied when the section opened
    EXPECT_EQ(row(dev, "square").sources, (Sources{{BUTTON, 3}}));
    EXPECT_EQ(row(dev, "circle").sources, (Sources{{BUTTON, 1}}));  // later default lines do not reach it
    EXPECT_EQ(controller_map_for(nullptr), def);
    PlayerInput plain;
    EXPECT_EQ(controller_map_for(&plain), def) << "no GUID";
    // Nothing to store without a row or a text.
    apply_sources_to_map(nullptr, "a");
    apply_sources_to_map("circle", nullptr);
    EXPECT_EQ(row(def, "circle").sources, Sources{});
    apply_sources_to_map("circle", "y");
    EXPECT_EQ(row(def, "circle").sources, (Sources{{BUTTON, 3}}));

    // A later load forgets the device maps of the earlier one.
    tree.write("input.ini", "[mapping]\n");
    testing::internal::CaptureStdout();
    load_input_config(tree.root().c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(controller_map_for(&pad), default_map());

    tree.write("input.ini", "[controller]\nenabled = off\ndeadzone = -5\n");
    testing::internal::CaptureStdout();
    load_input_config(tree.root().c_str());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(controller_deadzone, 0);
    EXPECT_EQ(row(default_map(), "cross").sources, Sources{});
    controller_deadzone = 3277;
}

// The controller switch: its on and off words in any case; anything else
// leaves it as it was; off leaves every map unbound, the device maps too.
TEST_F(InputFiles, TheControllerSwitchTakesItsWords)
{
    const struct {
        const char* first;
        const char* then;
        bool on;
    } cases[] = {
        {"off", "1", true},    {"off", "true", true}, {"off", "YES", true},  {"off", "On", true},
        {"on", "0", false},    {"on", "false", false}, {"on", "No", false},  {"on", "OFF", false},
        {"off", "maybe", false}, {"on", "2", true},
    };
    for (const auto& c : cases) {
        TempTree tree;
        tree.write("keybinds.ini", "");
        tree.write("input.ini", std::string("[controller]\nenabled = ") + c.first + "\nenabled = " + c.then +
                                    "\n[mapping]\ncross = b\n[mapping.0300abcd]\nsquare = y\n");
        testing::internal::CaptureStdout();
        load_input_config(tree.root().c_str());
        testing::internal::GetCapturedStdout();
        PlayerInput pad;
        std::snprintf(pad.guid, sizeof pad.guid, "0300abcd");
        SCOPED_TRACE(std::string(c.first) + " then " + c.then);
        EXPECT_EQ(row(default_map(), "cross").sources, (c.on ? Sources{{BUTTON, 1}} : Sources{}));
        EXPECT_EQ(row(controller_map_for(&pad), "square").sources, (c.on ? Sources{{BUTTON, 3}} : Sources{}));
        EXPECT_EQ(row(controller_map_for(&pad), "up").sources, (c.on ? Sources{{BUTTON, 11}} : Sources{}));
    }
}

// The hotkey file: "config.ini" beside the program, else in the current
// folder, else none (the loader's defaults); a folder of that name is no file.
TEST_F(InputFiles, TheHotkeyFileIsFoundBesideTheProgramFirst)
{
    TempTree exe, cwd;
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(cwd.root());
    static std::string handed;
    const auto load = [](const char* path) { handed = path ? path : "(none)"; };
    const struct {
        bool beside, beside_is_folder, here, here_is_folder, no_folder;
        std::string want;
    } cases[] = {{true, false, true, false, false, (exe.root() / "config.ini").string()},
                 {false, false, true, false, false, "config.ini"},
                 {false, true, true, false, false, "config.ini"},
                 {false, true, false, false, false, "(none)"},
                 {false, false, false, false, false, "(none)"},
                 {false, false, false, true, false, "(none)"},
                 {true, false, true, false, true, "config.ini"},
                 {true, false, false, false, true, "(none)"}};
    for (const auto& c : cases) {
        std::filesystem::remove_all(exe.path("config.ini"));
        std::filesystem::remove_all(cwd.path("config.ini"));
        if (c.beside) exe.write("config.ini", "[hotkeys]\n");
        if (c.beside_is_folder) exe.mkdir("config.ini");
        if (c.here) cwd.write("config.ini", "[hotkeys]\n");
        if (c.here_is_folder) cwd.mkdir("config.ini");
        handed.clear();
        load_host_keymap(c.no_folder ? nullptr : exe.root().c_str(), load);
        EXPECT_EQ(handed, c.want) << c.beside << c.beside_is_folder << c.here << c.here_is_folder << c.no_folder;
    }
    load_host_keymap(exe.root().c_str(), nullptr);  // no loader: nothing to call
    std::filesystem::current_path(was);
}

TEST_F(InputFiles, PlayerDeviceNamesAndWheels)
{
    const struct {
        const char* name;
        int kind;
        const char* guid;
    } cases[] = {
        {"  KeyBoard ", input::KIND_KEYBOARD, ""}, {"Auto", input::KIND_GAMEPAD, ""},
        {"gamepad", input::KIND_GAMEPAD, ""},      {"CONTROLLER", input::KIND_GAMEPAD, ""},
        {" 030000005E040000 ", input::KIND_GAMEPAD, "030000005E040000"},
        {"guncon", input::KIND_GUNCON, ""},        {"Mouse", input::KIND_MOUSE, ""},
        {"none", input::KIND_NONE, ""},            {"  ", input::KIND_NONE, ""},
        {nullptr, input::KIND_NONE, ""},
    };
    int mode = 0;
    for (const auto& c : cases) {
        PlayerInput p;
        std::snprintf(p.guid, sizeof p.guid, "left over");
        set_player_device(&p, c.name, ++mode);
        EXPECT_EQ(p.kind, c.kind) << (c.name ? c.name : "(null)");
        EXPECT_STREQ(p.guid, c.guid) << (c.name ? c.name : "(null)");
        EXPECT_EQ(p.pad_mode, mode);
    }
    set_player_device(nullptr, "keyboard", 1);  // nothing to set

    for (const char* wheel : {"Logitech G29", "G920", "g923", "Logitech G27 Racing", "G25", "Driving Force GT",
                              "T150", "T300RS", "T500 RS", "T248", "TX Racing Wheel", "Thrustmaster T.Flight",
                              "FANATEC CSL", "MOZA R9", "Some Wheel"})
        EXPECT_EQ(psx_controller_name_is_wheel(wheel), 1) << wheel;
    for (const char* pad : {"Xbox Controller", "DualSense", "G2", "T15"}) EXPECT_EQ(psx_controller_name_is_wheel(pad), 0) << pad;
    EXPECT_EQ(psx_controller_name_is_wheel(nullptr), 0);
    EXPECT_EQ(psx_controller_name_is_wheel(""), 0);
}

}  // namespace

namespace {

// A save before the binds were ever loaded writes keybinds.ini in the working
// folder (the path is only empty in a fresh process).
TEST(KeybindsDeathTest, ASaveBeforeAnyLoadWritesInTheWorkingFolder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempTree tree;
    const std::string root = tree.root().string();
    const auto child = [&root] {
        if (::chdir(root.c_str()) != 0) std::exit(4);
        psx_keybinds_save();
        std::exit((std::string(psx_keybinds_path()) == "keybinds.ini" ? 0 : 1) +
                  (std::filesystem::exists(root + "/keybinds.ini") ? 0 : 2));
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << "exit code: 1 the path, 2 the file";
}

}  // namespace

namespace {

// Without a program folder the file is the working folder's, never the root
// folder's.
TEST(InputDevicesRoot, WithoutAProgramFolderNothingIsWrittenIntoTheRoot)
{
    const int r = private_root::run([] {
        load_input_config("");
        struct stat st {};
        return ::stat("/work/input.ini", &st) == 0 && private_root::root_names().empty() ? 0 : 1;
    });
    if (r < 0) GTEST_SKIP() << private_root::kSkip;
    EXPECT_EQ(r, 0);
}

// A fresh process reads pads with the default deadzone, no anti-deadzone, the
// pad's own mode unlocked, no input route, ports unswapped and no button
// claimed by a hotkey.
TEST(InputDevicesDeathTest, AFreshProcessStartsWithTheDefaultDeadzoneAndNothingLocked)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        std::exit((controller_deadzone == 3277 ? 0 : 1) | (controller_anti_deadzone == 0 ? 0 : 2) |
                  (g_controller_mode_locked == 0 ? 0 : 4) | (g_controller_route_input == 0 ? 0 : 8) |
                  (g_controller_ports_swapped == 0 ? 0 : 16) | (g_p1_claimed_buttons == 0 ? 0 : 32));
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "")
        << "exit bits: 1 deadzone, 2 anti-deadzone, 4 mode lock, 8 route, 16 swap, 32 claimed buttons";
}

}  // namespace

namespace {

// Developer input is on for its four words in any case and with spaces around,
// off for anything else or nothing; it is read once per process.
TEST(InputDevicesDeathTest, DeveloperInputTakesItsWords)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* value;
        int on;
    } cases[] = {{"1", 1},  {" TRUE ", 1}, {"yes", 1}, {"On", 1},   {"0", 0},
                 {"2", 0},  {"no", 0},     {"", 0},    {nullptr, 0}};
    for (const auto& c : cases) {
        const auto child = [&c] {
            if (c.value) setenv("PSX_DEV_INPUT", c.value, 1);
            else unsetenv("PSX_DEV_INPUT");
            const int first = dev_any_input_enabled();
            setenv("PSX_DEV_INPUT", c.on ? "0" : "1", 1);
            std::exit(first == c.on && dev_any_input_enabled() == c.on ? 0 : 1);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
