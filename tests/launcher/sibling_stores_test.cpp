// The other consoles' binding stores and the SNES settings store on real
// files: what each reads, what it writes back, and that a store does nothing
// for a console it does not own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "launcher/model_settings.h"
#include "launcher/sibling_binds.h"
#include "tests/config/temp_tree.h"

namespace {

// Plain substring search over a whole file's text. A piece that must begin or end a line therefore
// carries its own "\n", and a check that something is absent covers every section of the file
// unless the caller cuts the text down first.
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Runs the N64 store through one round trip: load a file with awkward lines, compare single slots,
// clear one, then load the written file again. The clear is checked twice, as text that is gone
// from the file and as a slot that is still unbound after the second load, because an unbound slot
// leaves no line of its own behind.
TEST(N64Binds, SlotsLoadInOrderAndUnboundSlotsFallBackToDefaults)
{
    TempTree t;
    // The order of these lines matters. pad.Z.0 stands before pad.Z.1 and both survive, while
    // kb.A.1 stands before kb.A.0 and is lost, because a slot 0 line starts the input afresh. The
    // line with blanks round its equals sign and the one with a lower-case input name are there to
    // be passed over.
    const std::string path = t.write("input.cfg", "# c\n"
                                                  "pad.Z.0=button:3\npad.Z.1=axis-:2\n"
                                                  "kb.A.1=key:4\nkb.A.0=key:5\n"
                                                  "kb.B.0 = key:6\nkb.l.0=key:7\nkb.R.2=key:7\nkb.L.0=joyaxis+:9\n"
                                                  "kb.START.1=key:99\n")
                                 .string();
    tui_n64_binds_init(path.c_str());
    int kind;
    int32_t code;
    // Columns are device (0 keyboard, 1 gamepad), input, slot, then the expected kind and code.
    // Kind 1 is a key, 2 a button, 4 a negative axis, 6 a positive joystick axis and 0 nothing,
    // with code -1. So {0, 0, 1, 0, -1} says that key 4 of kb.A.1 is gone, and {0, 1, 0, 1, 29}
    // that B kept its default key 29, not the 6 of the line with blanks.
    const struct {
        int device, input, slot, kind;
        int32_t code;
    } expect[] = {{1, 2, 0, 2, 3}, {1, 2, 1, 4, 2},  {0, 0, 0, 1, 5},    {0, 0, 1, 0, -1},
                  {0, 1, 0, 1, 29}, {0, 8, 0, 6, 9}, {0, 3, 1, 1, 99}};
    for (const auto& e : expect) {
        tui_n64_binds_get(path.c_str(), e.device, e.input, e.slot, &kind, &code);
        EXPECT_EQ(kind, e.kind) << e.device << "." << e.input << "." << e.slot;
        EXPECT_EQ(code, e.code);
    }
    // A cleared slot is not written; the slot-0 line before it keeps it cleared on the next load.
    tui_n64_binds_set(path.c_str(), 0, 3, 1, 0, -1);
    EXPECT_FALSE(has(TempTree::read(path), "kb.START.1"));
    EXPECT_TRUE(has(TempTree::read(path), "pad.Z.1=axis-:2"));
    // Loading again drops what is in memory, so the next two reads prove what the file says: START
    // slot 1 stays unbound although its line is missing, and pad Z slot 1 still has axis 2.
    tui_n64_binds_init(path.c_str());
    tui_n64_binds_get(path.c_str(), 0, 3, 1, &kind, &code);
    EXPECT_EQ(code, -1);
    tui_n64_binds_get(path.c_str(), 1, 2, 1, &kind, &code);
    EXPECT_EQ(code, 2);

    // Labels for codes at the edge of what has a name: a gamepad button without one is just
    // "Button", a joystick axis shows its number and sign, and a kind the store does not know
    // gives a dash, written here as its UTF-8 bytes.
    const struct {
        int kind;
        int32_t code;
        const char* label;
    } labels[] = {{2, 15, "Button"}, {1, 0, "Key 0"}, {4, 1, "L-Stick Up"}, {6, 3, "Axis 3+"}, {9, 0, "\xE2\x80\x94"}};
    for (const auto& l : labels) {
        char out[32];
        tui_n64_binds_label(l.kind, l.code, out, sizeof out);
        EXPECT_STREQ(out, l.label);
    }
    // Two helpers of the SNES pad order. The old token "LB" is translated, "dpad_up" is not an old
    // token and gives null. Row 10 of the page is start, which stands at position 5 of the file's
    // order (up, down, left, right, back, start and so on). Row 12 is past the twelve rows and
    // gives -1.
    EXPECT_STREQ(tui_snes_pad_binds_legacy_token("LB"), "leftshoulder");
    EXPECT_EQ(tui_snes_pad_binds_legacy_token("dpad_up"), nullptr);
    EXPECT_EQ(tui_snes_pad_binds_index_from_ui(10), 5);
    EXPECT_EQ(tui_snes_pad_binds_index_from_ui(12), -1);
}

// Covers the keyboard file shared by several consoles: finding it, reading over the defaults,
// turning held keys into a button mask and writing the table back. Players count from 1 here and
// buttons from 0, with 6 for start, 7 for select, 0 for a and 15 for r3.
TEST(SharedKeybinds, FileBesideThePathKeepsWhatItDoesNotName)
{
    TempTree t;
    // Three forms of line in one section: a name in capitals, a name with an empty value, and a
    // line with blanks before, between and after. They are expected to read as start = 40, select
    // = 0 (unbound) and a = 20. There is no section for player 1, whose defaults have to survive.
    t.write("game/keybinds.ini", "[player2]\nSTART = Return\nselect =\n a = Q \n");
    // The table lives for the process and a load keeps what the file does not name: start from the defaults.
    tolvikui_keybinds_reset_player(1);
    tolvikui_keybinds_reset_player(2);
    // The path given is that of a file beside the ini, not of the ini itself. The store takes its
    // folder and opens keybinds.ini there, which is why game/brinefall need not exist.
    tolvikui_keybinds_init(t.path("game/brinefall").c_str());
    EXPECT_EQ(tolvikui_keybinds_get_button(1, 6), 40);
    EXPECT_EQ(tolvikui_keybinds_get_button(2, 6), 40);
    EXPECT_EQ(tolvikui_keybinds_get_button(2, 7), 0);
    EXPECT_EQ(tolvikui_keybinds_get_button(2, 0), 20);
    EXPECT_EQ(tolvikui_keybinds_get_button(1, 0), 27);  // player 1 keeps the defaults
    EXPECT_STREQ(tolvikui_keybinds_button_name(16), "?");
    // Stands in for a keyboard state array indexed by scancode. Key 27 is player 1's a button, and
    // a is bit 3 of the mask, hence 0x008. The key is released again so that it cannot add its bit
    // to the masks of the loop below.
    uint8_t keys[512] = {};
    keys[27] = 1;
    EXPECT_EQ(tolvikui_keybinds_read_player(keys, 1), 0x008u);
    keys[27] = 0;
    // Each mask bit follows its button's key, whatever order the file keeps them in.
    const char* const bit_names[12] = {"r", "l", "x", "a", "right", "left", "down", "up", "start", "select", "y", "b"};
    for (int bit = 0; bit < 12; ++bit) {
        int key = 0;
        for (int b = 0; b < 16; ++b)
            if (std::strcmp(tolvikui_keybinds_button_name(b), bit_names[bit]) == 0) key = tolvikui_keybinds_get_button(1, b);
        // An unbound button would give key 0, and the step after this would press keys[0] and test
        // nothing. The assert stops the test there and names the button, which also proves that
        // player 1 has a key for all twelve.
        ASSERT_GT(key, 0) << bit_names[bit];
        keys[key] = 1;
        EXPECT_EQ(tolvikui_keybinds_read_player(keys, 1), 1u << bit) << bit_names[bit];
        keys[key] = 0;
    }
    tolvikui_keybinds_set_button(1, 15, 44);
    tolvikui_keybinds_save();
    // Names are padded to seven characters before the equals sign, so r3 gets five blanks and
    // select one. The None line is player 2's select, read as empty above, since player 1 was just
    // shown to have a key for it.
    const std::string text = TempTree::read(t.path("game/keybinds.ini"));
    EXPECT_TRUE(has(text, "[player1]\na       = X\n")) << text;
    EXPECT_TRUE(has(text, "r3      = Space\n"));
    EXPECT_TRUE(has(text, "select  = None\n"));
}

// Three promises of the NES store: a missing file is created complete, an existing one gains only
// the camera keys it lacks on load, and a change edits its own line and leaves the rest of the
// text as the player wrote it. Players count from 0 here.
TEST(NesBinds, NewFilesAreWholeAndEditsTouchOneLine)
{
    TempTree t;
    const std::string path = t.path("keybinds.ini").string();
    // Loading from a path with no file writes one. The pieces checked below take one sample from
    // several sections, with a first line or a default where it tells more than the header alone.
    tui_nes_binds_init(path.c_str());
    std::string text = TempTree::read(path);
    for (const char* piece : {"[player1]\na = Z\n", "[player2]", "[zapper]", "mouse = true", "crosshair = true",
                              "[camera]", "toggle = Keypad 0", "[gamepad1]\na = a,b", "[gamepad2]"})
        EXPECT_TRUE(has(text, piece)) << piece;

    t.write("old.ini", "# mine\n[player1]\nup = W\n[zapper]\nmouse = Yes\ncrosshair = on\n[camera]\nzoom_in = P\n");
    const std::string old = t.path("old.ini").string();
    tui_nes_binds_init(old.c_str());
    EXPECT_EQ(tui_nes_binds_get(old.c_str(), 0, 0), 26);
    // Both start as the opposite of what is expected, so a call that left its outputs alone would
    // fail. "Yes" counts as true and gives 1. "on" is not one of the accepted words and gives 0.
    int mouse = 0, cross = 1;
    tui_nes_zapper_get(old.c_str(), &mouse, &cross);
    EXPECT_EQ(mouse, 1);
    EXPECT_EQ(cross, 0);
    EXPECT_EQ(tui_nes_camera_bind_get(old.c_str(), 6), 19);
    // The load has completed the camera section. look_up was missing and now has its default,
    // while zoom_in keeps the player's P and gets no second line with the default key.
    text = TempTree::read(old);
    EXPECT_TRUE(has(text, "zoom_in = P")) << text;
    EXPECT_TRUE(has(text, "look_up = Keypad 8"));
    EXPECT_EQ(text.find("zoom_in = Keypad"), std::string::npos);
    // Player index 2 had no section, so this change has to create [player3] with the start line in
    // it. The check after it compares the head of the file byte for byte, comment included, to
    // show that adding a section moves nothing above it.
    tui_nes_binds_set(old.c_str(), 2, 6, 44);
    text = TempTree::read(old);
    EXPECT_TRUE(has(text, "# mine\n[player1]\nup = W\n")) << text;
    EXPECT_TRUE(has(text, "[player3]\nstart = Space"));
    // Resetting the fourth player restores its keys; a fifth does not exist.
    const int fourth_start = tui_nes_binds_get(old.c_str(), 3, 6);
    tui_nes_binds_set(old.c_str(), 3, 6, 44);
    const std::string with_fourth = TempTree::read(old);
    tui_nes_binds_reset(old.c_str(), 4);
    EXPECT_EQ(TempTree::read(old), with_fourth);
    tui_nes_binds_reset(old.c_str(), 3);
    EXPECT_EQ(tui_nes_binds_get(old.c_str(), 3, 6), fourth_start);
    // Key names are the scancode names in full. A short form is unknown and gives 0, the same
    // value as an unbound key, while "Left Alt" gives 226.
    EXPECT_EQ(nes_kb_name_to_scancode("lalt"), 0);
    EXPECT_EQ(nes_kb_name_to_scancode("Left Alt"), 226);
}

// A first pass over the two stores that edit a file in place. The Genesis half shows where new
// lines and new sections go, the Game Boy half how a key moves between slots so that no two slots
// hold it. Both files carry foreign settings that have to come through unharmed.
TEST(GenesisAndGameBoyBinds, SectionsAndLinesAreEditedInPlace)
{
    TempTree t;
    // The section sits between two others and is followed by two blank lines, and the file has no
    // newline at its end. These are the spots where an edit in place could go astray: the new
    // lines must stop before the blanks, and the last line must be closed before anything follows
    // it.
    const std::string path = t.write("settings.ini", "[video]\nscale = 3\n[input.p1]\nkey.Up = 30\npad.Up = axis:1:-\n"
                                                     "key.a = 5\npad.Z = button:3\n\n\n[audio]\nrate = 48000")
                                 .string();
    tui_genesis_binds_init(path.c_str());
    EXPECT_EQ(tui_genesis_binds_get_key(path.c_str(), 0, 0), 30);
    EXPECT_EQ(tui_genesis_binds_get_key(path.c_str(), 0, 4), 29);  // "key.a" names no button
    int kind, index, dir;
    tui_genesis_binds_get_pad(path.c_str(), 0, 0, &kind, &index, &dir);
    // Three values packed into one number so that one check covers them all: kind 2 (axis), index
    // 1 and direction -1 give 200 + 10 - 1 = 209.
    EXPECT_EQ(kind * 100 + index * 10 + dir, 2 * 100 + 10 - 1);
    // One changed key makes the store write all of the player's bindings. Lines that exist keep
    // their place, and the others are added behind pad.Z, the section's last binding, keys first
    // and then pads. That is why key.Down = 81, a default nobody set, turns up in the file.
    tui_genesis_binds_set_key(path.c_str(), 0, 11, 41);
    std::string text = TempTree::read(path);
    EXPECT_TRUE(has(text, "pad.Up = axis:1:-\n")) << text;
    EXPECT_TRUE(has(text, "pad.Z = button:3\nkey.Down = 81\n")) << text;  // new lines follow the last binding
    EXPECT_TRUE(has(text, "pad.Mode = button:4\n\n\n[audio]\nrate = 48000\n")) << text;
    EXPECT_TRUE(has(text, "key.Mode = 41\n"));
    // Player 2 has no section yet, so one is put at the end of the file with an empty line before
    // it. Key 12 is also this player's default, which shows that defaults are written out like any
    // other value.
    tui_genesis_binds_set_key(path.c_str(), 1, 0, 12);
    text = TempTree::read(path);
    EXPECT_TRUE(has(text, "rate = 48000\n\n[input.p2]\nkey.Up = 12\n")) << text;
    EXPECT_EQ(gen_button_by_name("mode"), -1);

    // Key 29 is claimed by a slot 0 and b slot 0, key 99 by left slot 1 and right slot 0. Key 29
    // is the default of a, so b, where it must have been chosen, keeps it. Key 99 is no default of
    // either, and slot 0 goes before slot 1 even though left comes before right.
    const std::string prefs = t.write("runtime_prefs.ini", "volume=3\nkeyboard.a.0=key:29\nkeyboard.b.0 = key:29\n"
                                                           "keyboard.left.1=key:99\nkeyboard.right.0=key:99\n")
                                  .string();
    tui_gb_binds_init(prefs.c_str());
    EXPECT_EQ(tui_gb_binds_get_slot(prefs.c_str(), 5, 0), 29);
    EXPECT_EQ(tui_gb_binds_get_slot(prefs.c_str(), 4, 0), 0);
    EXPECT_EQ(tui_gb_binds_get_slot(prefs.c_str(), 3, 0), 99);
    EXPECT_EQ(tui_gb_binds_get_slot(prefs.c_str(), 2, 1), 0);
    // Key 600 lies past the highest scancode, 511, so up keeps its default 82. The next call gives
    // up key 29, which b holds, and the store unbinds b to keep each key on one slot. The file
    // then shows both old lines as none, in their old places and without the blanks.
    tui_gb_binds_set_slot(prefs.c_str(), 0, 0, 600);
    EXPECT_EQ(tui_gb_binds_get_slot(prefs.c_str(), 0, 0), 82);
    tui_gb_binds_set_slot(prefs.c_str(), 0, 0, 29);
    EXPECT_EQ(tui_gb_binds_get_slot(prefs.c_str(), 5, 0), 0);
    text = TempTree::read(prefs);
    EXPECT_TRUE(has(text, "volume=3\nkeyboard.a.0=none\nkeyboard.b.0=none\n")) << text;
    EXPECT_TRUE(has(text, "keyboard.up.0=key:29\n"));
}

// What the Genesis store reads from each kind of line, and the one section it
// rewrites when a player's binding changes: lines replaced where they stand,
// missing ones after the section's last binding, the other sections untouched.
TEST(GenesisAndGameBoyBinds, GenesisLinesAreReadAndOnePlayersSectionIsRewritten)
{
    TempTree t;
    // Each odd line has its result in the tables below. Of note: "junk" and "hat" unbind the
    // input, a commented line or one without an equals sign leaves the default, axis:0 without a
    // sign means positive, and "[input.p4" without its bracket is not a header for the reader, so
    // the key.Up = 77 under it still belongs to player 3.
    const std::string before = "; top\n[input.p1]\n   key.Up=30\nkey.Down = junk\npad.A = axis:2:+ \npad.B = axis:0\r\n"
                               "pad.C = none\npad.X = button:7\npad.Y = hat\n# key.Z = 9\n;key.Z = 9\nkey.Mode\nkey = 3\n"
                               "keyZ = 4\nxxx.Z = 6\n"
                               " [input.p3]\n\tkey.Start = 5\nkey.Nope = 9\npad.Nope = axis:1:-\n  key.Startx = 1\n\n  [input.p4\nkey.Up = 77\n[input.p5]\nkey.Up = 1\n"
                               "[input.p22]\nkey.Up = 2\n[Input.p2]\nkey.Up = 3\n[input.p0]\nkey.Down = 3\n";
    const std::string path = t.write("settings.ini", before).string();
    tui_genesis_binds_init(path.c_str());
    const char* p = path.c_str();
    struct Key {
        int player, button, key;
    } keys[] = {{0, 0, 30}, {0, 1, 0}, {0, 10, 7}, {0, 11, 42}, {2, 7, 5}, {2, 0, 77}, {1, 0, 12}, {1, 1, 14},
                {3, 0, 0},  {0, 12, 0}, {4, 0, 0}, {-1, 0, 0}, {0, -1, 0}, {1, -1, 0}, {1, 11, 56}};
    for (const Key& k : keys) EXPECT_EQ(tui_genesis_binds_get_key(p, k.player, k.button), k.key) << k.player << "/" << k.button;
    // The same for gamepad inputs: kind 0 is unbound, 1 a button, 2 an axis with its direction.
    // Inputs without a usable line show the default button, such as 10 for Z. Out of range gives
    // three zeros.
    struct Pad {
        int player, button, kind, index, direction;
    } pads[] = {{0, 4, 2, 2, 1}, {0, 5, 2, 0, 1}, {0, 6, 0, 0, 0}, {0, 8, 1, 7, 0}, {0, 9, 0, 0, 0},
                {0, 10, 1, 10, 0}, {3, 11, 1, 4, 0}, {4, 0, 0, 0, 0}, {0, 12, 0, 0, 0}, {-1, 0, 0, 0, 0},
                {1, -1, 0, 0, 0},  {1, 11, 1, 4, 0}};
    for (const Pad& d : pads) {
        // The values start at -9, which no binding has, so an out-of-range call has to write its
        // zeros and cannot pass by leaving the outputs alone.
        int kind = -9, index = -9, direction = -9;
        tui_genesis_binds_get_pad(p, d.player, d.button, &kind, &index, &direction);
        EXPECT_EQ(kind, d.kind) << d.player << "/" << d.button;
        EXPECT_EQ(index, d.index) << d.player << "/" << d.button;
        EXPECT_EQ(direction, d.direction) << d.player << "/" << d.button;
    }
    // The three outputs may be null, for a caller that wants only some of them. There is nothing
    // to compare: the call must simply come back.
    tui_genesis_binds_get_pad(p, 0, 0, nullptr, nullptr, nullptr);

    // Nothing is written for a player or button out of range.
    tui_genesis_binds_set_key(p, 4, 0, 9);
    tui_genesis_binds_set_key(p, -1, 0, 9);
    tui_genesis_binds_set_key(p, 0, 12, 9);
    tui_genesis_binds_set_key(p, 0, -1, 9);
    tui_genesis_binds_set_pad(p, 4, 0, 1, 1, 0);
    tui_genesis_binds_set_pad(p, 0, 12, 1, 1, 0);
    tui_genesis_binds_set_pad(p, 0, -1, 1, 1, 0);
    tui_genesis_binds_reset(p, 4);
    tui_genesis_binds_reset(p, -1);
    EXPECT_EQ(TempTree::read(path), before);

    // An axis keeps only the sign of its direction; a button none.
    tui_genesis_binds_set_pad(p, 2, 0, 2, 3, 0);
    tui_genesis_binds_set_pad(p, 2, 1, 2, 3, -7);
    tui_genesis_binds_set_pad(p, 2, 2, 1, 5, -1);
    int kind, index, direction;
    tui_genesis_binds_get_pad(p, 2, 1, &kind, &index, &direction);
    EXPECT_EQ(direction, -1);
    tui_genesis_binds_get_pad(p, 2, 0, &kind, &index, &direction);
    EXPECT_EQ(direction, 1);
    tui_genesis_binds_get_pad(p, 2, 2, &kind, &index, &direction);
    EXPECT_EQ(kind * 100 + index * 10 + direction, 150);
    tui_genesis_binds_set_pad(p, 2, 3, 0, 5, 1);
    // Player 3's section as it should be written. The key.Start line is replaced where it stood
    // and loses its tab, lines with unknown names stay as they are, and the other bindings follow
    // the last line that is not blank, in button order, keys before pads. Keys without a default
    // are written as 0.
    const std::string p3 =
        "[input.p3]\nkey.Start = 5\nkey.Nope = 9\npad.Nope = axis:1:-\n  key.Startx = 1\nkey.Up = 77\nkey.Down = 0\nkey.Left = 0\nkey.Right = 0\nkey.A = 0\nkey.B = 0\n"
        "key.C = 0\nkey.X = 0\nkey.Y = 0\nkey.Z = 0\nkey.Mode = 0\npad.Up = axis:3:+\npad.Down = axis:3:-\n"
        "pad.Left = button:5\npad.Right = none\npad.A = button:1\npad.B = button:0\npad.C = button:2\npad.Start = button:6\n"
        "pad.X = button:3\npad.Y = button:9\npad.Z = button:10\npad.Mode = button:4\n\n";
    std::string after = before;
    // The expected file is built from the old text. For the writer the unclosed "[input.p4" line
    // does end the section, so key.Up = 77 is added above it while the old line stays below. The
    // second replacement takes out the one carriage return: lines are written back with a plain
    // newline, even in a section that is not the one being changed.
    after.replace(after.find("[input.p3]"), after.find("  [input.p4\n") - after.find("[input.p3]"), p3);
    after.replace(after.find("axis:0\r\n"), 8, "axis:0\n");
    EXPECT_EQ(TempTree::read(path), after);

    // A reset takes every player's defaults and writes the one player's section.
    tui_genesis_binds_reset(p, 0);
    EXPECT_EQ(tui_genesis_binds_get_key(p, 2, 7), 0);
    EXPECT_EQ(tui_genesis_binds_get_key(p, 1, 7), 229);
    tui_genesis_binds_get_pad(p, 2, 0, &kind, &index, &direction);
    EXPECT_EQ(kind * 100 + index * 10 + direction, 100 + 110);
    const std::string text = TempTree::read(path);
    // Existing bindings take their default values in place, and everything that is no binding
    // stays between them: comments, a name without a value, names without the dot. key.Left is the
    // first missing binding, so it comes right after the last old line, xxx.Z.
    EXPECT_TRUE(has(text, "[input.p1]\nkey.Up = 82\nkey.Down = 81\npad.A = button:1\npad.B = button:0\npad.C = button:2\n"
                          "pad.X = button:3\npad.Y = button:9\n# key.Z = 9\n;key.Z = 9\nkey.Mode\nkey = 3\nkeyZ = 4\n"
                          "xxx.Z = 6\nkey.Left = 80\n"))
        << text;
    EXPECT_TRUE(has(text, "pad.Mode = button:4\n [input.p3]\nkey.Start = 5\n")) << text;

    // The last player and the last button are in range like any other.
    tui_genesis_binds_set_pad(p, 3, 11, 2, 4, -1);
    tui_genesis_binds_get_pad(p, 3, 11, &kind, &index, &direction);
    EXPECT_EQ(kind * 100 + index * 10 + direction, 200 + 40 - 1);
    tui_genesis_binds_set_key(p, 3, 11, 33);
    EXPECT_EQ(tui_genesis_binds_get_key(p, 3, 11), 33);
    tui_genesis_binds_reset(p, 3);
    EXPECT_EQ(tui_genesis_binds_get_key(p, 3, 11), 0);
    EXPECT_TRUE(has(TempTree::read(path), "\n[input.p4]\nkey.Up = 0\n")) << TempTree::read(path);
    EXPECT_TRUE(has(TempTree::read(path), "\npad.Mode = button:4\n")) << "the reset section";

    // A file that is not there yet gets the player's section alone, and so does an empty one.
    const std::string fresh = t.path("fresh/settings.ini").string();
    // Only the folder is made, so the file itself is what is missing when the store comes to write
    // it. rfind with position 0 asks whether the text begins with the piece: there is no empty
    // line ahead of a section that opens the file.
    std::filesystem::create_directories(t.path("fresh"));
    tui_genesis_binds_set_key(fresh.c_str(), 3, 11, 8);
    EXPECT_EQ(TempTree::read(fresh).rfind("[input.p4]\nkey.Up = 0\n", 0), 0u) << TempTree::read(fresh);
    EXPECT_TRUE(has(TempTree::read(fresh), "\nkey.Mode = 8\npad.Up = button:11\n"));
    // A file that ends in an empty line gets no second one before the new section.
    const std::string ends_empty = t.write("empty_end/settings.ini", "x = 1\n\n").string();
    tui_genesis_binds_set_key(ends_empty.c_str(), 3, 11, 8);
    EXPECT_EQ(TempTree::read(ends_empty).rfind("x = 1\n\n[input.p4]\nkey.Up = 0\n", 0), 0u) << TempTree::read(ends_empty);
    // Of two sections of a player the first is the one rewritten, even on the file's first line.
    // Of a line set twice in a section, only the first is replaced. A missing line goes after the section's
    // last line that is not blank, even when that is its first.
    const std::string twice =
        t.write("twice/settings.ini", "[input.p1]\nkey.Up = 1\nkey.Up = 3\n[input.p1]\nkey.Up = 2\n"
                                      "[input.p2]\nother = 1\n\n\n[input.p4]\nkey.Up = 44\nkey.Down = " +
                                          std::string(500, '0') + "5\nkey.Left = " + std::string(499, '0') + "5\n")
            .string();
    tui_genesis_binds_init(twice.c_str());
    EXPECT_EQ(tui_genesis_binds_get_key(twice.c_str(), 3, 0), 44);
    EXPECT_EQ(tui_genesis_binds_get_key(twice.c_str(), 3, 1), 0) << "a line of 512 characters is cut at 511";
    EXPECT_EQ(tui_genesis_binds_get_key(twice.c_str(), 3, 2), 5);
    // Player 1 has two sections and three values for Up. The last one read, 2, is the value in
    // memory, and it goes into the first Up line of the first section, while the 3 below it and
    // the whole second section stay. Player 2's section holds no binding, so the new lines follow
    // "other = 1", ahead of the two blank lines.
    tui_genesis_binds_set_key(twice.c_str(), 0, 1, 9);
    tui_genesis_binds_set_key(twice.c_str(), 1, 0, 7);
    const std::string both = TempTree::read(twice);
    EXPECT_EQ(both.rfind("[input.p1]\nkey.Up = 2\nkey.Up = 3\nkey.Down = 9\nkey.Left = 80\n", 0), 0u) << both;
    EXPECT_TRUE(has(both, "pad.Mode = button:4\n[input.p1]\nkey.Up = 2\n[input.p2]\nother = 1\nkey.Up = 7\n")) << both;
    EXPECT_TRUE(has(both, "pad.Mode = button:4\n\n\n[input.p4]\n")) << both;
    // The count catches lines lost or doubled anywhere. The file had 13 lines. Player 1's section
    // gains 23, the 24 bindings less the Up line it had, and player 2's gains all 24: 13 + 23 + 24
    // = 60.
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 60) << both;
    // With an empty or null path the change is still made in memory, and only the writing is left
    // out, so the key can be read back afterwards.
    tui_genesis_binds_set_key("", 3, 11, 8);
    tui_genesis_binds_set_key(nullptr, 3, 11, 8);
    EXPECT_EQ(tui_genesis_binds_get_key(nullptr, 3, 11), 8);

    // Lines are read up to 511 characters: a longer one keeps its first 511 when a section is rewritten.
    const std::string long_line = "; " + std::string(600, 'n');
    const std::string lp = t.write("long/settings.ini", long_line + "\n[input.p1]\n").string();
    tui_genesis_binds_set_key(lp.c_str(), 0, 0, 5);
    EXPECT_EQ(TempTree::read(lp).substr(0, 523), long_line.substr(0, 511) + "\n[input.p1]\n");
}

// Without a file every player has the default keys and gamepad inputs; the
// Game Boy the default pair of keys for each action.
TEST(GenesisAndGameBoyBinds, DefaultsOfEveryButtonAndAction)
{
    TempTree t;
    const std::string path = t.path("missing/settings.ini").string();
    tui_genesis_binds_init(path.c_str());
    // Scancodes in button order, the same order as the names further down. Only the first two
    // players have default keys; the third and fourth have 0 throughout, while the gamepad
    // defaults in the third list hold for all four.
    const int p1[12] = {82, 81, 80, 79, 29, 27, 6, 40, 4, 22, 7, 42};
    const int p2[12] = {12, 14, 13, 15, 17, 16, 54, 229, 24, 18, 19, 56};
    const int pad[12] = {11, 12, 13, 14, 1, 0, 2, 6, 3, 9, 10, 4};
    for (int b = 0; b < 12; ++b) {
        EXPECT_EQ(tui_genesis_binds_get_key(path.c_str(), 0, b), p1[b]) << b;
        EXPECT_EQ(tui_genesis_binds_get_key(path.c_str(), 1, b), p2[b]) << b;
        EXPECT_EQ(tui_genesis_binds_get_key(path.c_str(), 2, b), 0) << b;
        EXPECT_EQ(tui_genesis_binds_get_key(path.c_str(), 3, b), 0) << b;
        for (int p = 0; p < 4; ++p) {
            // Direction starts at 9 so that the store has to set it to 0 for a button. The factor
            // for the kind is 1000 here because button indexes reach 14, which times 10 would run
            // into the hundreds.
            int kind = 0, index = 0, direction = 9;
            tui_genesis_binds_get_pad(path.c_str(), p, b, &kind, &index, &direction);
            EXPECT_EQ(kind * 1000 + index * 10 + direction, 1000 + pad[b] * 10) << p << "/" << b;
        }
    }
    const char* const names[12] = {"Up", "Down", "Left", "Right", "A", "B", "C", "Start", "X", "Y", "Z", "Mode"};
    for (int b = 0; b < 12; ++b) EXPECT_EQ(gen_button_by_name(names[b]), b);
    EXPECT_EQ(gen_button_by_name(nullptr), -1);
    EXPECT_FALSE(std::filesystem::exists(path)) << "a load writes nothing";

    tui_gb_binds_init(t.path("missing/runtime_prefs.ini").string().c_str());
    // One row per action in the order up, down, left, right, a, b, start, select, with the two
    // slots side by side. Start has no second key. No key appears twice, as the store keeps a key
    // on one slot only. The reads pass a null path, so they show the table the load left in
    // memory.
    const int gb[8][2] = {{82, 26}, {81, 22}, {80, 4}, {79, 7}, {29, 13}, {27, 14}, {40, 0}, {42, 229}};
    for (int a = 0; a < 8; ++a)
        for (int s = 0; s < 2; ++s) EXPECT_EQ(tui_gb_binds_get_slot(nullptr, a, s), gb[a][s]) << a << "/" << s;
}

// The Game Boy lines: every form of line the store reads, keys made unique, the
// sixteen lines replaced in place or added at the end, a key out of range refused.
TEST(GenesisAndGameBoyBinds, GameBoyLinesAreReadAndReplacedInPlace)
{
    TempTree t;
    // The lines that count have indents, blanks or a tab round the equals sign, or no newline at
    // the end. Those to be passed over are commented, lack the equals sign, have a letter after
    // the slot number, or begin with a capital. "bogus" is no value, and down slot 0 keeps its
    // default 81.
    const std::string path = t.write("runtime_prefs.ini",
                                     "volume=3\r\n  keyboard.up.0 = key:90\nkeyboard.up.1=none\n# keyboard.down.0=key:1\n"
                                     ";keyboard.down.1=key:2\nkeyboard.down.0 =bogus\nkeyboard.left.0 key:5\n"
                                     "keyboard.a.1=key:29\nkeyboard.start.1\t=key:82\nkeyboard.select.0x=key:3\n"
                                     "Keyboard.select.1=key:4\nkeyboard.b.1=key:13\nkeyboard.right.1=key:90")
                                  .string();
    tui_gb_binds_init(path.c_str());
    const char* p = path.c_str();
    // A key held twice stays with the slot it is not the default of (Z on a slot 1, not a slot 0), and
    // between two such slots with the earlier (90 on up slot 0, not right slot 1).
    const int want[8][2] = {{90, 0}, {81, 22}, {80, 4}, {79, 0}, {0, 29}, {27, 13}, {40, 82}, {42, 229}};
    for (int a = 0; a < 8; ++a)
        for (int s = 0; s < 2; ++s) EXPECT_EQ(tui_gb_binds_get_slot(p, a, s), want[a][s]) << a << "/" << s;
    // The call without a slot reads slot 0: b holds 27 there and 13 in slot 1.
    EXPECT_EQ(tui_gb_binds_get(p, 5), 27);
    for (const auto& [a, s] : {std::pair{8, 0}, {-1, 0}, {0, 2}, {0, -1}}) EXPECT_EQ(tui_gb_binds_get_slot(p, a, s), 0);

    const std::string untouched = TempTree::read(path);
    // Slots 2 and -1, actions 8 and -1 and keys 512 and -1 are each one step outside their range.
    // The file is compared whole, and slot 0 of up is read as well, to show that neither text nor
    // memory took a key from them.
    for (const auto& [a, s, k] : {std::tuple{0, 2, 7}, {0, -1, 7}, {8, 0, 7}, {-1, 0, 7}, {0, 0, 512}, {0, 0, -1}})
        tui_gb_binds_set_slot(p, a, s, k);
    EXPECT_EQ(TempTree::read(path), untouched);
    EXPECT_EQ(tui_gb_binds_get_slot(p, 0, 0), 90);

    // Unbinding a slot takes nothing from the others; the highest key is taken.
    tui_gb_binds_set_slot(p, 1, 0, 0);
    tui_gb_binds_set_slot(p, 7, 1, 511);
    tui_gb_binds_set(p, 4, 22);
    EXPECT_EQ(tui_gb_binds_get_slot(p, 1, 1), 0) << "the key moved to a";
    EXPECT_EQ(tui_gb_binds_get_slot(p, 3, 1), 0);
    // All sixteen slots are in the file afterwards. Seven had a usable line and are replaced where
    // they stood, in the plain spelling, and nine follow at the end in action order. Lines the
    // reader passes over also stay for the writer, so "keyboard.left.0 key:5" remains and a proper
    // left line is added.
    EXPECT_EQ(TempTree::read(path), "volume=3\nkeyboard.up.0=key:90\nkeyboard.up.1=none\n# keyboard.down.0=key:1\n"
                                    ";keyboard.down.1=key:2\nkeyboard.down.0=none\nkeyboard.left.0 key:5\n"
                                    "keyboard.a.1=key:29\nkeyboard.start.1=key:82\nkeyboard.select.0x=key:3\n"
                                    "Keyboard.select.1=key:4\nkeyboard.b.1=key:13\nkeyboard.right.1=none\n"
                                    "keyboard.down.1=none\nkeyboard.left.0=key:80\nkeyboard.left.1=key:4\n"
                                    "keyboard.right.0=key:79\nkeyboard.a.0=key:22\nkeyboard.b.0=key:27\n"
                                    "keyboard.start.0=key:40\nkeyboard.select.0=key:42\nkeyboard.select.1=key:511\n");

    tui_gb_binds_set_slot(p, 6, 0, 90);
    EXPECT_EQ(tui_gb_binds_get_slot(p, 0, 0), 0) << "taken from the first action as well";

    // A reset is every default again; without a path nothing is written.
    tui_gb_binds_reset(nullptr);
    EXPECT_EQ(tui_gb_binds_get_slot(p, 1, 1), 22);
    EXPECT_EQ(tui_gb_binds_get_slot(p, 7, 1), 229);
    tui_gb_binds_set_slot("", 6, 1, 9);
    EXPECT_EQ(tui_gb_binds_get_slot(nullptr, 6, 1), 9);
    tui_gb_binds_reset(p);
    EXPECT_TRUE(has(TempTree::read(path), "\nkeyboard.start.1=none\n"));
    EXPECT_TRUE(has(TempTree::read(path), "\nkeyboard.up.0=key:82\n"));
    tui_gb_binds_init(nullptr);
    EXPECT_EQ(tui_gb_binds_get_slot(nullptr, 0, 0), 82);

    // Of a slot's line written twice only the first is replaced; the reader takes the last. A third slot is
    // no slot, and one key on both slots of the first action stays on the first.
    const std::string dup = t.write("dup/runtime_prefs.ini", "keyboard.up.0=key:90\nkeyboard.up.0=key:91\n"
                                                             "keyboard.up.2=key:5\nkeyboard.left.0=key:6\n"
                                                             "keyboard.left.1=key:6\nkeyboard.up.1=key:91\n")
                                .string();
    tui_gb_binds_init(dup.c_str());
    EXPECT_EQ(tui_gb_binds_get_slot(dup.c_str(), 0, 0), 91);
    EXPECT_EQ(tui_gb_binds_get_slot(dup.c_str(), 0, 1), 0);
    EXPECT_EQ(tui_gb_binds_get_slot(dup.c_str(), 1, 0), 81);
    EXPECT_EQ(tui_gb_binds_get_slot(dup.c_str(), 2, 0), 6);
    EXPECT_EQ(tui_gb_binds_get_slot(dup.c_str(), 2, 1), 0);
    tui_gb_binds_reset(dup.c_str());
    EXPECT_EQ(TempTree::read(dup).rfind("keyboard.up.0=key:82\nkeyboard.up.0=key:91\nkeyboard.up.2=key:5\n", 0), 0u)
        << TempTree::read(dup);
}

// Every file of the tree with its text, to show that a call wrote nothing.
std::map<std::string, std::string> files_of(const TempTree& t)
{
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(t.root()))
        if (e.is_regular_file()) files[e.path().string()] = TempTree::read(e.path());
    return files;
}

// A model of one console with its binding files in a temporary folder.
struct ConsoleModel {
    // The profile has to be set before the load, because the load picks the console's store by it.
    // Loading may create files, so tests that need given contents write them before building this,
    // and tests that look for changes take their snapshot after. Settings such as a gamepad id
    // come later and need a refresh to show.
    explicit ConsoleModel(const LauncherSystemProfile* profile, const TempTree& t)
        : config(t.path("config.ini").string()), keybinds(t.path("keybinds.ini").string())
    {
        m->profile = profile;
        launcher_binds_load(m.get(), config.c_str(), keybinds.c_str());
    }
    // Value-initialised, so settings, names and labels start out zero or empty. The strings below
    // keep the paths for the tests, which pass them to the stores directly or load a second time.
    std::unique_ptr<LauncherModel> m{new LauncherModel{}};
    std::string config, keybinds;
};

// Each console's rows reach its own store; rows and players past the console's range change nothing.
TEST(BindingsFacade, RowsReachTheConsolesOwnStore)
{
    // Players count from 1 and rows from 0. Slot 1 goes through the call for the second key and is
    // read from the second key's labels. Where stored is false the file and line are empty and
    // unused. The refused cases sit just past a console's rows or players, or well beyond them.
    const struct {
        const LauncherSystemProfile* profile;
        int player, row, slot;
        bool stored;
        const char* file;
        const char* line;
    } cases[] = {
        {&kSystemProfileGba, 1, 9, 0, true, "keybinds.ini", "select  = Space"},  // row 9 is the store's button 7
        {&kSystemProfileGba, 1, 10, 0, false, "", ""},
        {&kSystemProfileSnes, 2, 11, 0, true, "keybinds.ini", "select  = Space"},
        {&kSystemProfileSnes, 3, 0, 0, false, "", ""},
        {&kSystemProfileNes, 1, 3, 0, true, "keybinds.ini", "right = Space"},
        {&kSystemProfileGenesis, 2, 0, 0, true, "settings.ini", "key.Up = 44"},
        {&kSystemProfileGenesis, 3, 0, 0, false, "", ""},
        {&kSystemProfileGb, 1, 7, 1, true, "runtime_prefs.ini", "keyboard.select.1=key:44"},
        {&kSystemProfileGbc, 2, 0, 0, false, "", ""},
        {&kSystemProfileN64, 1, 17, 0, true, "input.cfg", "kb.STICK_RIGHT.0=key:44"},
        {&kSystemProfileN64, 1, 18, 0, false, "", ""},
        {&kSystemProfileN64, 9, 0, 0, false, "", ""},
        {&kSystemProfilePsx, 9, 0, 0, false, "", ""},
        {&kSystemProfilePsx, 1, 24, 0, false, "", ""},
        {&kSystemProfileNes, 9, 0, 0, false, "", ""},
        {&kSystemProfileNes, 1, 8, 0, false, "", ""},
        {&kSystemProfileGb, 1, 8, 0, false, "", ""},
        {&kSystemProfileGenesis, 1, 12, 0, false, "", ""},
        {&kSystemProfileSnes, 1, 12, 0, false, "", ""},
        {&kSystemProfileSnes, 0, 0, 0, false, "", ""},
        {&kSystemProfileGb, 2, 0, 1, false, "", ""},
        {&kSystemProfileGb, 1, 8, 1, false, "", ""},
        {&kSystemProfilePsx, 9, 0, 1, false, "", ""},
        {&kSystemProfilePsx, 1, 24, 1, false, "", ""},
        {&kSystemProfileSnes, 1, -1, 0, false, "", ""},
    };
    for (const auto& c : cases) {
        TempTree t;
        ConsoleModel cm(c.profile, t);
        // Taken after the model is built, because the load itself writes files for some consoles,
        // and those must not count as a change made by the refused call.
        const auto before = files_of(t);
        if (c.slot) launcher_binds_set_button_slot(cm.m.get(), c.player, c.row, c.slot, 44);
        else launcher_binds_set_button(cm.m.get(), c.player, c.row, 44);
        // The refused cases use players and rows that lie outside the label arrays, such as player
        // 0 or row 24. Clamping reads the nearest cell that exists, which must not have turned
        // into "Space" either.
        const int p = std::clamp(c.player - 1, 0, 7), r = std::clamp(c.row, 0, 23);
        const char* shown = c.slot ? cm.m->alt_key_texts[p][r] : cm.m->key_texts[p][r];
        EXPECT_EQ(std::strcmp(shown, "Space") == 0, c.stored) << c.profile->platform_id << " " << c.player << "/" << c.row;
        if (c.stored) {
            EXPECT_TRUE(has(TempTree::read(t.path(c.file).string()), c.line)) << c.profile->platform_id << "\n"
                                                                               << TempTree::read(t.path(c.file).string());
        } else {
            EXPECT_EQ(files_of(t), before) << c.profile->platform_id << " " << c.player << "/" << c.row;
        }
    }
}

// Loading a console's model draws each row from that console's own file.
TEST(BindingsFacade, LoadDrawsTheRowsFromTheConsolesFile)
{
    const char* const pad = "03000000de280000ff11000001000000";
    const std::string n64_pads = std::string("[mapping.") + pad + "]\na = x\n";
    // A null label is not checked in that case. The N64 line with button:3 under a keyboard entry
    // must show as unbound, since the key column can only name keys. The SNES section name in
    // small letters shows that its spelling does not matter.
    const struct {
        const LauncherSystemProfile* profile;
        const char* file;
        std::string text;
        int player, row;
        const char *key, *alt, *pad;
    } cases[] = {
        {&kSystemProfileGenesis, "settings.ini", "[input.p1]\nkey.Up = 30\npad.Up = axis:1:-\n", 1, 0, "1", nullptr, "lefty-"},
        {&kSystemProfileGenesis, "settings.ini", "[input.p1]\npad.Start = button:3\n", 1, 7, nullptr, nullptr, "y"},
        {&kSystemProfileGb, "runtime_prefs.ini", "keyboard.up.0=key:29\nkeyboard.up.1=key:44\n", 1, 0, "Z", "Space", nullptr},
        {&kSystemProfileN64, "input.cfg", "kb.A.0=key:5\n", 1, 0, "B", nullptr, nullptr},
        {&kSystemProfileN64, "input.cfg", "kb.A.0=button:3\n", 1, 0, "(unbound)", nullptr, nullptr},
        {&kSystemProfileN64, "input.ini", n64_pads, 1, 0, nullptr, nullptr, "x"},
        {&kSystemProfilePsx, "keybinds.ini", "[player8]\ncross = Q\n", 8, 6, "Q", nullptr, nullptr},
        {&kSystemProfileSnes, "config.ini", "[gamepadmap]\ncontrols = Y, X, B, A\n", 1, 0, nullptr, nullptr, "Y"},
    };
    for (const auto& c : cases) {
        TempTree t;
        t.write(c.file, c.text);
        ConsoleModel cm(c.profile, t);
        LauncherModel* m = cm.m.get();
        // The N64 gamepad label comes from the mapping stored under the pad's id. The new model
        // has no id during its load, so the id is filled in here and the rows are drawn again.
        if (c.profile == &kSystemProfileN64) {
            std::strcpy(m->settings.gamepad_id[c.player - 1], pad);
            launcher_binds_refresh(m);
        }
        const std::string what = std::string(c.profile->platform_id) + " " + c.text;
        const int p = c.player - 1;
        if (c.key) {
            EXPECT_STREQ(m->key_texts[p][c.row], c.key) << what;
        }
        if (c.alt) {
            EXPECT_STREQ(m->alt_key_texts[p][c.row], c.alt) << what;
        }
        if (c.pad) {
            EXPECT_STREQ(m->pad_texts[p][c.row], c.pad) << what;
        }
    }
    // Loading again reads the gamepad file anew, as the game may have changed it.
    for (const auto* profile : {&kSystemProfilePsx, &kSystemProfileN64}) {
        const bool psx = profile == &kSystemProfilePsx;
        const int row = psx ? 6 : 0;
        const std::string key = psx ? "cross" : "a";
        TempTree t;
        // First "x" is loaded and asserted, so that the store has surely read the file once. Then
        // the file is replaced behind its back. If the second load relied on what was read before,
        // the label would still be "x" and not "y".
        t.write("input.ini", "[mapping.abc]\n" + key + " = x\n");
        ConsoleModel cm(profile, t);
        std::strcpy(cm.m->settings.gamepad_id[0], "abc");
        launcher_binds_refresh(cm.m.get());
        ASSERT_STREQ(cm.m->pad_texts[0][row], "x") << profile->platform_id;
        t.write("input.ini", "[gamepads]\nabc = Pad One\n[mapping.abc]\n" + key + " = y\n");
        cm.m->settings.source_kind[0] = 2;
        launcher_binds_load(cm.m.get(), cm.config.c_str(), cm.keybinds.c_str());
        EXPECT_STREQ(cm.m->pad_texts[0][row], "y") << profile->platform_id;
        if (psx) {
            EXPECT_STREQ(cm.m->gamepad_name[0], "Pad One") << "the gamepad player is named from the file";
        }
    }
    {
        TempTree t;
        // The model is built on an empty folder, and the file is then replaced by a short one. The
        // key and the mouse switch follow the file, while the crosshair, which the file does not
        // name, is on as by default.
        ConsoleModel cm(&kSystemProfileNes, t);
        t.write("keybinds.ini", "[player1]\nup = W\n[zapper]\nmouse = false\n");
        launcher_binds_load(cm.m.get(), cm.config.c_str(), cm.keybinds.c_str());
        EXPECT_STREQ(cm.m->key_texts[0][0], "W") << "nes";
        EXPECT_FALSE(cm.m->zapper_mouse);
        EXPECT_TRUE(cm.m->zapper_crosshair);
    }
    {
        // A SNES gamepad player is named from its profile in the config file.
        TempTree t;
        t.write("config.ini", "[Controller.abc]\nName = Pad Two\n");
        // Built by hand and not with ConsoleModel, because the gamepad source and id have to be in
        // place before the first load: it is the load that looks up the name.
        auto m = std::make_unique<LauncherModel>();
        m->profile = &kSystemProfileSnes;
        m->settings.source_kind[0] = 2;
        std::strcpy(m->settings.gamepad_id[0], "abc");
        const std::string config = t.path("config.ini").string(), kb = t.path("keybinds.ini").string();
        launcher_binds_load(m.get(), config.c_str(), kb.c_str());
        EXPECT_STREQ(m->gamepad_name[0], "Pad Two");
    }
    // A refresh reads the SNES order anew.
    TempTree t;
    // The file is written only after the load, so "X" can only come from the refresh, which has to
    // read the order from disk again.
    ConsoleModel cm(&kSystemProfileSnes, t);
    t.write("config.ini", "[gamepadmap]\ncontrols = X, Y, B, A\n");
    launcher_binds_refresh(cm.m.get());
    EXPECT_STREQ(cm.m->pad_texts[0][0], "X");
}

// Keys, mouse buttons and pad inputs as the binding pages name them.
TEST(BindingsFacade, LabelsOfKeysMouseButtonsAndPadInputs)
{
    // Codes up to 512 are scancodes, those from 513 to 517 are mouse buttons 1 to 5. Zero,
    // negative codes, a scancode without a name and codes past the mouse buttons all share the
    // unbound label.
    const struct {
        int code;
        const char* label;
    } keys[] = {{4, "A"}, {44, "Space"}, {0, "(unbound)"}, {-3, "(unbound)"}, {300, "(unbound)"}, {512, "(unbound)"},
                {513, "Mouse1"}, {517, "Mouse5"}, {518, "(unbound)"}};
    for (const auto& k : keys) {
        // The buffer starts with other text so that a call that writes nothing is found out. Even
        // a code without a name has to leave its label there.
        char out[32] = "stale";
        launcher_binds_scancode_label(k.code, out, sizeof out);
        EXPECT_STREQ(out, k.label) << k.code;
    }
    // An axis always gets its sign, with the plain word "axis" when its number has no name, so
    // axis 99 is "axis+". A button without a name is treated as unbound, and so is kind 0.
    const struct {
        int kind, index, direction;
        const char* label;
    } inputs[] = {{2, 1, -1, "lefty-"}, {2, 0, 1, "leftx+"}, {2, 99, 1, "axis+"}, {1, 0, 0, "a"}, {1, 99, 0, "(unbound)"},
                  {0, 0, 0, "(unbound)"}};
    for (const auto& i : inputs) {
        char out[32] = "stale";
        launcher_binds_pad_input_label(i.kind, i.index, i.direction, out, sizeof out);
        EXPECT_STREQ(out, i.label) << i.kind << "/" << i.index;
    }
    // The file paths the game handed over, or the names beside the game.
    TempTree t;
    auto m = std::make_unique<LauncherModel>();
    m->profile = &kSystemProfileSnes;
    const std::string config = t.path("config.ini").string(), kb = t.path("keybinds.ini").string();
    launcher_binds_load(m.get(), config.c_str(), kb.c_str());
    EXPECT_EQ(std::string(launcher_binds_config_path()), config);
    launcher_binds_load(m.get(), "", kb.c_str());
    EXPECT_STREQ(launcher_binds_config_path(), "config.ini");
    launcher_binds_load(m.get(), nullptr, kb.c_str());
    EXPECT_STREQ(launcher_binds_config_path(), "config.ini");
    EXPECT_EQ(std::string(launcher_binds_keybinds_path()), kb);
    TempTree cwd;
    const auto old = std::filesystem::current_path();
    // Without a keybinds path the store falls back to a file name relative to the working folder,
    // and a SNES load writes that file. Moving into a temporary folder keeps it out of the folder
    // the tests run in. The old folder is restored at the end, as later tests share the process.
    std::filesystem::current_path(cwd.root());
    // The cast gives both items of the list the same type. A bare nullptr beside a string literal
    // would have a type of its own, and the loop would not compile.
    for (const char* none : {"", static_cast<const char*>(nullptr)}) {
        launcher_binds_load(m.get(), nullptr, none);
        EXPECT_STREQ(launcher_binds_keybinds_path(), "keybinds.ini");
    }
    std::filesystem::current_path(old);
}

// A PlayStation reset takes back the gamepad's mapping for a player with a pad, the keys otherwise.
TEST(BindingsFacade, APlayStationResetTakesBackThePadOrTheKeys)
{
    TempTree t;
    ConsoleModel cm(&kSystemProfilePsx, t);
    LauncherModel* m = cm.m.get();
    const std::string key = m->key_texts[0][6];
    launcher_binds_set_button(m, 1, 6, 44);
    std::strcpy(m->settings.gamepad_id[0], "abc");
    launcher_binds_set_pad_button(m, 1, 6, 1, 3, 0);
    ASSERT_STREQ(m->pad_texts[0][6], "y");
    launcher_binds_reset_player(m, 1);
    EXPECT_STREQ(m->pad_texts[0][6], "a");
    EXPECT_STREQ(m->key_texts[0][6], "Space") << "the keys stay";
    // Emptying the id turns the player back into one without a pad. The same call now restores the
    // key that the first reset had left as "Space".
    m->settings.gamepad_id[0][0] = '\0';
    launcher_binds_reset_player(m, 1);
    EXPECT_EQ(std::string(m->key_texts[0][6]), key);
    EXPECT_FALSE(std::filesystem::exists(t.path("input.cfg"))) << "no N64 file";
}

// A SNES reset takes back the player's keys in the file and its gamepad order.
TEST(BindingsFacade, ASnesResetTakesBackKeysAndPadOrder)
{
    TempTree t;
    ConsoleModel cm(&kSystemProfileSnes, t);
    LauncherModel* m = cm.m.get();
    std::strcpy(m->settings.gamepad_id[0], "abc");
    m->settings.source_kind[0] = 2;
    char before[12][48], order[12][48];
    snes_gamepad_read_config_order(cm.config.c_str(), 1, before);
    launcher_binds_set_button(m, 1, 0, 44);
    launcher_binds_set_pad_button(m, 1, 4, 1, 0, 0);
    snes_gamepad_read_config_order(cm.config.c_str(), 1, order);
    // Without this the comparison at the end could pass although nothing had ever been changed.
    // Row 4 was given button 0, which must differ from what stood at its place in the order.
    ASSERT_STRNE(order[tui_snes_pad_binds_index_from_ui(4)], before[tui_snes_pad_binds_index_from_ui(4)]);
    for (const int none : {0, 3}) launcher_binds_reset_player(m, none);  // players the SNES does not have
    EXPECT_EQ(tolvikui_keybinds_get_button(1, 8), 44) << "player 1 keeps its keys";
    launcher_binds_reset_player(m, 1);
    EXPECT_STREQ(m->key_texts[0][0], "Up");
    EXPECT_TRUE(has(TempTree::read(t.path("keybinds.ini")), "[player1]\na       = X\n")) << "written back";
    const std::string text = TempTree::read(t.path("keybinds.ini"));
    // The text is cut before [player2], so a matching line in the second player's section cannot
    // stand in for the first player's.
    EXPECT_TRUE(has(text.substr(0, text.find("[player2]")), "\nup      = Up\n")) << text;
    snes_gamepad_read_config_order(cm.config.c_str(), 1, order);
    for (int i = 0; i < 12; ++i) EXPECT_STREQ(order[i], before[i]) << i;
}

// A PlayStation player's change redraws that player's rows only.
TEST(BindingsFacade, APlayStationChangeRedrawsOnlyItsPlayer)
{
    TempTree t;
    ConsoleModel cm(&kSystemProfilePsx, t);
    launcher_binds_set_button(cm.m.get(), 2, 0, 44);
    ASSERT_STREQ(cm.m->key_texts[1][0], "Space");
    launcher_binds_set_button(cm.m.get(), 1, 23, 45);
    EXPECT_STREQ(cm.m->key_texts[1][0], "Space");
    EXPECT_STREQ(cm.m->key_texts[0][23], "-");

    // A gamepad label longer than its row is cut there, not into the next player's rows.
    TempTree g;
    // Six names joined for one input are longer than the label cell of 32 characters. After
    // drawing, 31 of them and the closing zero fit, and player 2's first label still reads "dpup",
    // both after the refresh and after a change that redraws only player 1.
    g.write("input.ini", "[mapping.abc]\nrs_right = a, b, x, y, leftshoulder, rightshoulder\n");
    ConsoleModel pads(&kSystemProfilePsx, g);
    std::strcpy(pads.m->settings.gamepad_id[0], "abc");
    launcher_binds_refresh(pads.m.get());
    ASSERT_STREQ(pads.m->pad_texts[1][0], "dpup");
    launcher_binds_set_button(pads.m.get(), 1, 0, 44);
    EXPECT_EQ(std::strlen(pads.m->pad_texts[0][23]), 31u);
    EXPECT_STREQ(pads.m->pad_texts[1][0], "dpup");
}

// Every row of the shared store's consoles names its own button of the file.
TEST(BindingsFacade, SharedRowsNameTheirOwnButton)
{
    const struct {
        const LauncherSystemProfile* profile;
        std::vector<const char*> buttons;
    } consoles[] = {
        {&kSystemProfileGba, {"up", "down", "left", "right", "a", "b", "l", "r", "start", "select"}},
        {&kSystemProfileSnes, {"up", "down", "left", "right", "a", "b", "x", "y", "l", "r", "start", "select"}},
    };
    // The store's table outlives a model, so each row takes a key no other row of the test uses.
    int code = 4;  // the letters
    for (const auto& c : consoles) {
        for (int row = 0; row < int(c.buttons.size()); ++row, ++code) {
            TempTree t;
            ConsoleModel cm(c.profile, t);
            launcher_binds_set_button(cm.m.get(), 2, row, code);
            // Looks the button up by name. If no button had that name the index would stay at -1,
            // and the comparison below would fail with the console and row in its message.
            int button = -1;
            for (int b = 0; b < tolvikui_keybinds_button_count(); ++b)
                if (std::strcmp(tolvikui_keybinds_button_name(b), c.buttons[row]) == 0) button = b;
            const std::string what = std::string(c.profile->platform_id) + " row " + std::to_string(row);
            EXPECT_EQ(tolvikui_keybinds_get_button(2, button), code) << what;
            char label[32];
            launcher_binds_scancode_label(code, label, sizeof label);
            EXPECT_STREQ(cm.m->key_texts[1][row], label) << what;
            char line[48];
            // Builds the line just as the file has it, with the name padded to seven characters.
            // It is searched only from [player2] on, since the change was made for player 2 and
            // the same name also stands in player 1's section.
            std::snprintf(line, sizeof line, "\n%-7s = %s\n", c.buttons[row], label);
            const std::string text = TempTree::read(t.path("keybinds.ini"));
            EXPECT_TRUE(has(text.substr(text.find("[player2]")), line)) << what;
        }
    }
}

// A series of separate blocks, most with a folder and a model of their own, for what only some
// consoles have: gamepad entries of the N64 and Genesis, the camera keys and light gun of the NES.
// Nearly every block also shows the reverse, that the same call leaves a console without the
// feature alone.
TEST(BindingsFacade, GamepadInputsCameraAndLightGunOfTheOtherConsoles)
{
    TempTree t;
    {
        ConsoleModel cm(&kSystemProfileN64, t);
        LauncherModel* m = cm.m.get();
        launcher_binds_set_pad_button(m, 1, 0, 1, 0, 0);  // no gamepad id: nothing
        EXPECT_FALSE(has(TempTree::read(t.path("input.cfg").string()), "pad.A.0=button:0"));
        launcher_binds_set_button(m, 1, 2, 0);  // unbound: the slot is not written
        EXPECT_FALSE(has(TempTree::read(t.path("input.cfg").string()), "kb.Z.0=")) << TempTree::read(t.path("input.cfg").string());
        EXPECT_STREQ(m->key_texts[0][2], "(unbound)");
        // From here on player 1 plays with a gamepad that has an id and a name. A changed pad
        // input then goes to two places: the pad's own mapping in input.ini, stored with its name,
        // and the pad entry of the game's input.cfg.
        m->settings.source_kind[0] = 2;
        std::strcpy(m->settings.gamepad_id[0], "03000000de280000ff11000001000000");
        std::strcpy(m->gamepad_name[0], "Pad One");
        launcher_binds_set_pad_button(m, 1, 11, 2, 1, -1);
        EXPECT_TRUE(has(TempTree::read(t.path("input.ini").string()), "03000000de280000ff11000001000000 = Pad One"))
            << "the pad is remembered by its name";
        EXPECT_STREQ(m->pad_texts[0][11], "lefty-");
        EXPECT_TRUE(has(TempTree::read(t.path("input.cfg").string()), "pad.C_DOWN.0=axis-:1")) << TempTree::read(t.path("input.cfg").string());
        launcher_binds_set_pad_button(m, 1, 12, 2, 1, 1);
        launcher_binds_set_pad_button(m, 1, 0, 1, 3, 0);
        launcher_binds_set_pad_button(m, 1, 1, 0, 0, 0);  // unbound
        {
            const std::string cfg = TempTree::read(t.path("input.cfg").string());
            EXPECT_TRUE(has(cfg, "pad.C_LEFT.0=axis+:1")) << cfg;
            EXPECT_TRUE(has(cfg, "pad.A.0=button:3")) << cfg;
            EXPECT_FALSE(has(cfg, "pad.B.0=")) << cfg;
        }
        // A key field of a gamepad player still goes to the keyboard entry; a pad field to the pad entry.
        launcher_binds_set_field(m, 1, 2, 1, 1, 43);  // not the default (Space)
        launcher_binds_set_field(m, 1, 3, 1, 5, 7);
        launcher_binds_set_field(m, 1, 0, 1, 1, 43);
        launcher_binds_set_field(m, 1, 1, 0, 1, 43);  // slot 0
        const std::string cfg = TempTree::read(t.path("input.cfg").string());
        EXPECT_TRUE(has(cfg, "kb.B.0=key:43")) << cfg;
        EXPECT_STREQ(m->key_texts[0][1], "Tab") << "the row is redrawn";
        EXPECT_TRUE(has(cfg, "kb.Z.1=key:43")) << cfg;
        EXPECT_TRUE(has(cfg, "pad.START.1=joybtn:7")) << cfg;
        EXPECT_TRUE(has(cfg, "kb.A.1=key:43")) << cfg;
        // A field of a player or a row the N64 does not have changes nothing.
        for (const auto& f : {std::pair{9, 2}, std::pair{0, 2}, std::pair{1, -1}, std::pair{1, 18}}) {
            launcher_binds_set_field(m, f.first, f.second, 1, 1, 42);
            EXPECT_EQ(TempTree::read(t.path("input.cfg").string()), cfg) << f.first << "/" << f.second;
        }
        const std::string moved = m->pad_texts[0][11];
        // Each reset is preceded by changes of both kinds, so that one can be seen to go and the
        // other to stay. With a gamepad and a known id the pad entries return to their defaults,
        // and so does the mapping stored for the pad, which brings row 11 back to "+righty".
        launcher_binds_reset_player(m, 1);  // a gamepad player: the pad entries go back, the keys stay
        EXPECT_FALSE(has(TempTree::read(t.path("input.cfg").string()), "pad.START.1=joybtn:7"));
        EXPECT_TRUE(has(TempTree::read(t.path("input.cfg").string()), "kb.Z.1=key:43"));
        EXPECT_STREQ(m->pad_texts[0][11], "+righty") << "the pad's own mapping too, not " << moved;
        // A keyboard player: the other way round.
        launcher_binds_set_field(m, 1, 3, 1, 5, 7);
        m->settings.source_kind[0] = 1;
        launcher_binds_reset_player(m, 1);
        EXPECT_FALSE(has(TempTree::read(t.path("input.cfg").string()), "kb.Z.1=key:43"));
        EXPECT_TRUE(has(TempTree::read(t.path("input.cfg").string()), "pad.START.1=joybtn:7"));
        // A gamepad player whose pad is not known yet: its keys go back too.
        launcher_binds_set_field(m, 1, 2, 1, 1, 43);
        m->settings.source_kind[0] = 2;
        m->settings.gamepad_id[0][0] = '\0';
        launcher_binds_reset_player(m, 1);
        EXPECT_FALSE(has(TempTree::read(t.path("input.cfg").string()), "kb.Z.1=key:43"));
        EXPECT_TRUE(has(TempTree::read(t.path("input.cfg").string()), "pad.START.1=joybtn:7"));
    }
    {
        // The last player's gamepad reaches the pad entries too.
        TempTree e;
        ConsoleModel cm(&kSystemProfileN64, e);
        // Index 7 is player 8. The entries in input.cfg name no player, so this change is written
        // to the same pad.C_DOWN.0 line that player 1 used in the block above.
        cm.m->settings.source_kind[7] = 2;
        std::strcpy(cm.m->settings.gamepad_id[7], "03000000de280000ff11000001000000");
        launcher_binds_set_pad_button(cm.m.get(), 8, 11, 2, 1, -1);
        EXPECT_TRUE(has(TempTree::read(e.path("input.cfg").string()), "pad.C_DOWN.0=axis-:1"));
    }
    {
        TempTree g;
        ConsoleModel cm(&kSystemProfileGenesis, g);
        launcher_binds_set_pad_button(cm.m.get(), 1, 4, 2, 1, -1);
        EXPECT_STREQ(cm.m->pad_texts[0][4], "lefty-");
        launcher_binds_set_pad_button(cm.m.get(), 1, 4, 1, 0, 0);
        EXPECT_STREQ(cm.m->pad_texts[0][4], "a");
        const auto before = files_of(g);
        // The Genesis store itself has four players, as the tests further up show, but the binding
        // page only reaches the first two. Player 3 is therefore refused here although the store
        // would take it.
        for (const int player : {0, 3, 9}) launcher_binds_set_pad_button(cm.m.get(), player, 4, 1, 1, 0);
        EXPECT_EQ(files_of(g), before) << "no third Genesis player";
        launcher_binds_set_button(cm.m.get(), 1, 0, 44);
        launcher_binds_reset_player(cm.m.get(), 1);
        EXPECT_STREQ(cm.m->key_texts[0][0], "Up");
        EXPECT_STREQ(cm.m->pad_texts[0][4], "b") << "the default of the row";
        EXPECT_FALSE(std::filesystem::exists(g.path("runtime_prefs.ini"))) << "no Game Boy file";
    }
    {
        TempTree b;
        ConsoleModel cm(&kSystemProfileGb, b);
        const std::string key = cm.m->key_texts[0][0];
        launcher_binds_set_button(cm.m.get(), 1, 0, 44);
        // A marker in the shared store, set in memory only. The Game Boy keeps its keys elsewhere,
        // so its reset must leave the 44 in place and must not cause keybinds.ini to be written.
        tolvikui_keybinds_set_button(1, 0, 44);
        launcher_binds_reset_player(cm.m.get(), 1);
        EXPECT_EQ(tolvikui_keybinds_get_button(1, 0), 44) << "the shared store is not the Game Boy's";
        EXPECT_EQ(std::string(cm.m->key_texts[0][0]), key);
        EXPECT_FALSE(std::filesystem::exists(b.path("keybinds.ini"))) << "no shared keyboard file";
    }
    {
        TempTree n;
        ConsoleModel cm(&kSystemProfileNes, n);
        LauncherModel* m = cm.m.get();
        EXPECT_STREQ(m->camera_texts[0], "Keypad 8");
        EXPECT_TRUE(m->zapper_mouse && m->zapper_crosshair);
        launcher_binds_set_camera(m, 0, 4);
        EXPECT_STREQ(m->camera_texts[0], "A");
        {
            // Rows past the twelve camera keys change nothing, in the file or in the model.
            const auto files = files_of(n);
            // Copies the model's bytes before the calls and compares them all afterwards. That
            // catches a write to any member, such as a label past the end of the camera list,
            // which a check of single texts would miss. The refresh may write its twelve labels,
            // but they must come out the same.
            std::vector<unsigned char> model(sizeof *m);
            std::memcpy(model.data(), m, sizeof *m);
            launcher_binds_set_camera(m, 12, 5);
            launcher_binds_set_camera(m, -1, 5);
            launcher_binds_refresh_camera(m);  // draws the same twelve
            EXPECT_EQ(files_of(n), files);
            EXPECT_EQ(std::memcmp(model.data(), m, sizeof *m), 0);
        }
        EXPECT_TRUE(has(TempTree::read(n.path("keybinds.ini").string()), "look_up = A"));
        // Key 0 unbinds a camera key. The model says "(unbound)" and the file "None", and the line
        // stays in the file, so the next load has no missing key to fill with its default.
        launcher_binds_set_camera(m, 0, 0);
        EXPECT_STREQ(m->camera_texts[0], "(unbound)");
        EXPECT_TRUE(has(TempTree::read(n.path("keybinds.ini").string()), "\nlook_up = None\n"));
        launcher_binds_reset_camera(m);
        EXPECT_STREQ(m->camera_texts[0], "Keypad 8");
        launcher_binds_set_button(m, 1, 3, 44);
        launcher_binds_reset_player(m, 1);
        EXPECT_STREQ(m->key_texts[0][3], "Right");
        // Counts the entries of the folder from the first iterator to the empty end iterator. One
        // means that the NES calls so far have created no file of another console.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(n.root()), {}), 1) << "only the NES file";
        m->zapper_offered = 1;
        launcher_model_toggle_zapper_crosshair(m);
        EXPECT_TRUE(has(TempTree::read(n.path("keybinds.ini").string()), "crosshair = false"));
    }
    {
        // The light-gun switches reach the NES file only while the NES is loaded, the N64 fields only the N64's.
        TempTree z;
        ConsoleModel cm(&kSystemProfileSnes, z);
        const auto before = files_of(z);
        // This call takes no model, so it can only go by the console that was loaded last.
        // Building the SNES model above is what makes it do nothing here.
        launcher_binds_set_zapper(0, 0);
        launcher_binds_set_field(cm.m.get(), 1, 0, 0, 1, 43);  // an N64 field
        EXPECT_EQ(files_of(z), before);
    }
    {
        // Only the NES has camera keys.
        TempTree s;
        ConsoleModel cm(&kSystemProfileSnes, s);
        const auto before = files_of(s);
        launcher_binds_refresh_camera(cm.m.get());
        launcher_binds_set_camera(cm.m.get(), 0, 4);
        launcher_binds_reset_camera(cm.m.get());
        EXPECT_STREQ(cm.m->camera_texts[0], "");
        EXPECT_EQ(files_of(s), before);
    }
    {
        // A game that keeps the light gun in its settings leaves the NES file alone.
        TempTree n;
        auto m = std::make_unique<LauncherModel>();
        m->profile = &kSystemProfileNes;
        m->settings_bindings = 1;
        // An override of -1 switches the light gun's part off and 0 leaves it on. First the mouse
        // is off and the crosshair on, then the two change places. In between, keys, camera and
        // both resets are called, and the NES file must not come into being through any of them.
        m->settings.zapper_mouse_override = -1;
        const std::string kb = n.path("keybinds.ini").string();
        launcher_binds_load(m.get(), "", kb.c_str());
        EXPECT_FALSE(m->zapper_mouse);
        EXPECT_TRUE(m->zapper_crosshair);
        launcher_binds_set_camera(m.get(), 0, 4);
        launcher_binds_set_button(m.get(), 1, 0, 4);
        launcher_binds_reset_player(m.get(), 1);
        launcher_binds_reset_camera(m.get());
        EXPECT_FALSE(std::filesystem::exists(kb));
        m->settings.zapper_mouse_override = 0;
        m->settings.zapper_crosshair_override = -1;
        launcher_binds_load(m.get(), "", kb.c_str());
        EXPECT_TRUE(m->zapper_mouse) << "an override of 0 still has the mouse";
        EXPECT_FALSE(m->zapper_crosshair);
    }
    // A load writes only the console's own files (the Genesis and Game Boy stores none until a change).
    const struct {
        const LauncherSystemProfile* profile;
        const char* files;
    } loads[] = {{&kSystemProfileN64, "input.ini "}, {&kSystemProfileGenesis, ""}, {&kSystemProfileGb, ""},
                 {&kSystemProfileNes, "keybinds.ini "}, {&kSystemProfileSnes, "keybinds.ini "},
                 {&kSystemProfilePsx, "input.ini keybinds.ini "}};
    for (const auto& l : loads) {
        TempTree n;
        ConsoleModel cm(l.profile, n);
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(n.root())) names.push_back(e.path().filename().string());
        // A folder is listed in no fixed order, so the names are sorted before they are joined and
        // compared.
        std::sort(names.begin(), names.end());
        std::string listed;
        for (const std::string& name : names) listed += name + " ";
        EXPECT_EQ(listed, l.files) << l.profile->platform_id;
    }
}

// The SNES keeps the button order and the gamepad profiles in config.ini, beside the game's other
// settings. The first half makes the SNES calls on a PlayStation model and expects nothing, the
// second half follows the same file through a SNES model, and the last part hands out connected
// pads.
TEST(SnesGamepad, OrderAndProfilesLiveInConfigIniAndOnlyForTheSnes)
{
    TempTree t;
    t.write("config.ini", "[KeyMap]\nPause = P\n[gamepadmap]\ncontrols = Y, X, B, A # four\nControlsP2 = B,A,Y\n"
                          "[Controller.abc]\nDeadzone = 150\nName = Pad Two\n");
    ConsoleModel psx(&kSystemProfilePsx, t);
    std::strcpy(psx.m->settings.gamepad_id[0], "abc");
    psx.m->settings.source_kind[0] = 2;
    const std::string before = TempTree::read(psx.config);
    launcher_binds_set_pad_button(psx.m.get(), 1, 4, 1, 0, 0);
    launcher_binds_save_snes_gamepad(psx.m.get(), 1);
    launcher_binds_apply_snes_pad_profile(psx.m.get(), 1);
    EXPECT_EQ(TempTree::read(psx.config), before);
    EXPECT_EQ(psx.m->settings.deadzone[0], 0);

    ConsoleModel snes(&kSystemProfileSnes, t);
    char order[12][48];
    // The list names four buttons and ends in a comment. The first four places come from it, with
    // the last one read as "A" without the comment, and places 4 to 11 keep their defaults, from
    // "Back" to "Rb".
    snes_gamepad_read_config_order(snes.config.c_str(), 1, order);
    EXPECT_STREQ(order[0], "Y");
    EXPECT_STREQ(order[3], "A");
    EXPECT_STREQ(order[4], "Back");
    EXPECT_STREQ(order[11], "Rb");
    snes_gamepad_read_config_order(snes.config.c_str(), 2, order);
    EXPECT_STREQ(order[1], "A") << "a list without spaces";
    EXPECT_STREQ(order[2], "Y");
    LauncherModel* m = snes.m.get();
    std::strcpy(m->settings.gamepad_id[0], "abc");
    m->settings.source_kind[0] = 2;
    // The second entry tries axis 0, a stick, which the order cannot express. It is refused, and
    // "A" is simply the default that still stands at the place of row 5. Axis 5 in the positive
    // direction is the right trigger and is stored as "R2".
    const struct {
        int row, kind, index, direction;
        const char* token;  // at the row's file position
    } binds[] = {{4, 1, 0, 0, "A"}, {5, 2, 0, 1, "A"}, {5, 2, 5, 1, "R2"}, {6, 1, 7, 0, "L3"}};
    for (const auto& b : binds) {
        launcher_binds_set_pad_button(m, 1, b.row, b.kind, b.index, b.direction);
        snes_gamepad_read_config_order(snes.config.c_str(), 1, order);
        EXPECT_STREQ(order[tui_snes_pad_binds_index_from_ui(b.row)], b.token) << b.row;
    }
    EXPECT_STREQ(m->pad_texts[0][6], "L3");
    // The profile asks for a deadzone of 150 and gets 100, the upper bound. After the delete there
    // is no stored value any more, and applying the profile gives the default 10, not the 100 from
    // before.
    launcher_binds_apply_snes_pad_profile(m, 1);
    EXPECT_EQ(m->settings.deadzone[0], 100);
    EXPECT_STREQ(m->gamepad_name[0], "Pad Two");
    EXPECT_EQ(launcher_binds_snes_profile_exists(m, 1), 1);
    launcher_binds_delete_snes_gamepad(m, 1);
    EXPECT_EQ(launcher_binds_snes_profile_exists(m, 1), 0);
    launcher_binds_apply_snes_pad_profile(m, 1);
    EXPECT_EQ(m->settings.deadzone[0], 10);
    const std::string text = TempTree::read(snes.config);
    EXPECT_TRUE(has(text, "[KeyMap]\nPause = P\n")) << text;
    EXPECT_TRUE(has(text, "NameCustom = 0"));

    // Gamepad players without an id take distinct pads; a stored name wins over the pad's own.
    TempTree h;
    h.write("config.ini", "[Controller.abc]\nName = Stored\n");
    ConsoleModel two(&kSystemProfileSnes, h);
    two.m->settings.source_kind[0] = two.m->settings.source_kind[1] = 2;
    // Number, name and id of each connected pad. Both players want a pad and have none: player 1
    // takes the first, player 2 the next one. Player 1 shows "Stored" because config.ini has a
    // name for abc, and player 2 the pad's own name. The number is what ends up in gamepad_index.
    const LauncherPadInfo pads[2] = {{1, "Pad A", "abc", 0, 0}, {2, "Pad B", "def", 0, 0}};
    launcher_binds_hydrate_snes_pad_names(two.m.get(), pads, 2);
    EXPECT_STREQ(two.m->settings.gamepad_id[0], "abc");
    EXPECT_STREQ(two.m->gamepad_name[0], "Stored");
    EXPECT_STREQ(two.m->settings.gamepad_id[1], "def");
    EXPECT_STREQ(two.m->gamepad_name[1], "Pad B");
    EXPECT_EQ(two.m->gamepad_index[1], 2);
    ConsoleModel kept(&kSystemProfileSnes, h);  // an id saved earlier finds its pad again
    kept.m->settings.source_kind[0] = 2;
    std::strcpy(kept.m->settings.gamepad_id[0], "def");
    launcher_binds_hydrate_snes_pad_names(kept.m.get(), pads, 2);
    EXPECT_STREQ(kept.m->gamepad_name[0], "Pad B");
    EXPECT_EQ(kept.m->gamepad_index[0], 2);
}

// Makes the record of a game that offers vertical sync and a shader, with all other offers left at
// zero. It is given the character pointer of the path, not a copy, so pass a string that lives at
// least as long as the record.
TolvikLauncherCGameInfo game(const char* system, const std::string& config)
{
    TolvikLauncherCGameInfo g{};
    g.system_name = system;
    g.config_ini_path = config.c_str();
    g.vsync_offered = 1;
    g.shader_offered = 1;
    return g;
}

// Settings are read only for the SNES and saved as the difference between two records: the one
// after the load and the one with the player's changes. What does not differ is not written, so
// the file keeps the player's spelling of every untouched line.
TEST(LauncherSettingsStore, TheSnesBuildReadsAndWritesOnlyWhatChanged)
{
    TempTree t;
    // Several lines test one rule each. VSync = 2 is not a valid word. The shader name keeps its ;
    // and #, as no blank stands before them, while "75 ; quiet" loses its comment. Volume is given
    // three times: 150 is too high, 7x is no number, and 75 is taken.
    const std::string config = t.write("config.ini", "[graphics]\nwindowscale = 4\nVSync = 2\nShader = a;b#c.glsl\n"
                                                     "[Sound]\nVolume = 150\nVolume = 7x\nVolume = 75 ; quiet\n"
                                                     "[Rewind]\nDepth = 9\n")
                                   .string();
    const std::string original = TempTree::read(config);
    TolvikLauncherCSettings s{};
    s.vsync = 1;
    // For another console both directions must do nothing. The load leaves window_scale at 0, and
    // the save is given a real difference in volume and still may not touch the file.
    const TolvikLauncherCGameInfo psx = game("PLAYSTATION", config);
    launcher_settings_load(&s, &psx);
    EXPECT_EQ(s.window_scale, 0);
    TolvikLauncherCSettings changed = s;
    changed.volume = 10;
    launcher_settings_save(&changed, &s, &psx);
    EXPECT_EQ(TempTree::read(config), original);

    const TolvikLauncherCGameInfo snes = game("Super Nintendo", config);
    launcher_settings_load(&s, &snes);
    EXPECT_EQ(s.window_scale, 4);
    EXPECT_EQ(s.vsync, 1);  // "2" is not a vsync word
    EXPECT_STREQ(s.shader_path, "a;b#c.glsl");
    EXPECT_EQ(s.volume, 75);
    EXPECT_EQ(s.rewind_depth, 0);  // rewind is not offered

    // Starts as a copy of what was loaded, so only the fields set here differ. The source of
    // player 1 is written twice, as SourceP1 and as the switch EnableGamepad1 that goes with a
    // gamepad. Player 2 did not change and must not appear.
    TolvikLauncherCSettings now = s;
    now.volume = 20;
    now.vsync = 3;
    now.source_kind[0] = 2;
    std::strcpy(now.shader_path, "crt.glsl");
    launcher_settings_save(&now, &s, &snes);
    const std::string text = TempTree::read(config);
    EXPECT_TRUE(has(text, "Shader = crt.glsl")) << text;
    EXPECT_FALSE(has(text, "a;b#c.glsl")) << text;
    EXPECT_TRUE(has(text, "Volume = 20")) << text;
    EXPECT_TRUE(has(text, "VSync = adaptive"));
    EXPECT_TRUE(has(text, "[Controller]\nSourceP1 = 2"));
    EXPECT_TRUE(has(text, "[GamepadMap]\nEnableGamepad1 = true"));
    EXPECT_TRUE(has(text, "windowscale = 4"));  // unchanged settings stay as written
    EXPECT_FALSE(has(text, "SourceP2"));

    // The aspect row takes its ratio, its word or its number; other text leaves it alone.
    TolvikLauncherCGameInfo wide = game("SUPER NINTENDO", config);
    wide.aspect_mask = 1;
    struct Row {
        const char* written;
        int want;
    };
    for (const Row& r : {Row{"4:3", 0}, Row{"SquarePixels", 1}, Row{"1:1", 2}, Row{"squareframe", 2}, Row{"2", 2},
                         Row{"3", 7}, Row{"1:2", 7}}) {
        const std::string aspect = t.write("aspect.ini", std::string("[Graphics]\nDisplayAspect = ") + r.written +
                                                             "\nIgnoreAspectRatio = 1\n")
                                       .string();
        wide.config_ini_path = aspect.c_str();
        TolvikLauncherCSettings a{};
        // 7 is no aspect value, so it marks a row that was left alone. The ratio, the word in any
        // spelling of its capitals and the number all lead to the same value: "1:1", "squareframe"
        // and "2" each give 2.
        a.aspect = 7;
        launcher_settings_load(&a, &wide);
        EXPECT_EQ(a.aspect, r.want) << r.written;
        EXPECT_EQ(a.ignore_aspect, 1);
    }
}


// The profile reader, the order reader and the labels on one config.ini.
TEST(SnesGamepad, ProfileKeysOrderListsAndLabelsAreReadAsWritten)
{
    TempTree t;
    // Headers and keys match whatever their capitals, so Controller.ABC answers for the id abc.
    // The two headers without a closing bracket open no section, and neither abc nor xyz may get
    // the name "unclosed". The order list starts with an item of 60 characters, then has an empty
    // one, and goes on past the twelfth.
    const std::string config =
        t.write("config.ini", "Name = Loose\n# [Controller.abc]\n; Name = commented\n[Controller.ABC]\n  name  =  Pad One  \n"
                              "Empty =\nDeadzone\nDeadzone = 20\n[Controller.abc\nName = unclosed\n[Controller.xyzQ\nName = unclosed\n"
                              "[controller.def]\nName = Two\n"
                              "[GamepadMap]\n# Controls = Lb\nControls = " +
                                  std::string(60, 'q') + ", , Start,A,B,C,D,E,F,G,H,I,J,K # tail, Z\n[Other]\nControls = X\n")
            .string();
    char out[64];
    struct Get {
        const char *id, *key;
        int found;
        const char* value;
    };
    for (const Get& g : {Get{"abc", "Name", 1, "Pad One"}, Get{"abc", "NAME", 1, "Pad One"}, Get{"abc", "Empty", 0, ""},
                         Get{"abc", "Deadzone", 1, "20"}, Get{"def", "Name", 1, "Two"}, Get{"xyz", "Name", 0, ""},
                         Get{"abc", "Missing", 0, ""}}) {
        // Filled with other text first, so a key that is not found has to clear the buffer. An
        // existing key with an empty value counts as not found, as "Empty" shows.
        std::strcpy(out, "stale");
        EXPECT_EQ(snes_profile_get(config.c_str(), g.id, g.key, out, sizeof out), g.found) << g.id << "." << g.key;
        EXPECT_STREQ(out, g.value) << g.id << "." << g.key;
    }
    std::strcpy(out, "stale");
    EXPECT_EQ(snes_profile_get(config.c_str(), nullptr, "Name", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(snes_profile_get(config.c_str(), "abc", nullptr, out, sizeof out), 0);
    EXPECT_EQ(snes_profile_get(config.c_str(), "abc", "Name", nullptr, 8), 0);
    // With a size of 0 there is no room even for the closing zero, so the buffer must stay as it
    // was, unlike the other failures, which clear it. With a size of 4 the value is cut to three
    // characters and still counts as found.
    std::strcpy(out, "stale");
    EXPECT_EQ(snes_profile_get(config.c_str(), "abc", "Name", out, 0), 0);
    EXPECT_STREQ(out, "stale") << "no room: nothing written";
    EXPECT_EQ(snes_profile_get(config.c_str(), "abc", "Name", out, 4), 1);
    EXPECT_STREQ(out, "Pad");

    // The order: twelve items at most, each cut to 47 characters, blanks kept as unbound, the rest defaults.
    char order[12][48];
    // The 60 letters are cut to 47, which with the closing zero fills an entry of 48. The empty
    // item keeps its place, so "Start" stands third, and counting on from there puts "I" in the
    // last entry. The Controls line under [Other] has no say.
    snes_gamepad_read_config_order(config.c_str(), 1, order);
    EXPECT_EQ(std::string(order[0]), std::string(47, 'q'));
    EXPECT_STREQ(order[1], "");
    EXPECT_STREQ(order[2], "Start");
    EXPECT_STREQ(order[3], "A");
    EXPECT_STREQ(order[11], "I") << "the thirteenth item is dropped";
    {
        // Nothing is written past the twelfth entry.
        char guarded[13][48];
        std::strcpy(guarded[12], "guard");
        snes_gamepad_read_config_order(config.c_str(), 1, guarded);
        EXPECT_STREQ(guarded[12], "guard");
        EXPECT_STREQ(guarded[11], "I");
    }
    snes_gamepad_read_config_order(config.c_str(), 2, order);
    EXPECT_STREQ(order[0], "DpadUp");
    EXPECT_STREQ(order[5], "Start");
    EXPECT_STREQ(order[11], "Rb");
    t.write("loose.ini", "Controls = Y, X\n[GamepadMap]\nControls\nControlsP2=B,A\n");
    snes_gamepad_read_config_order(t.path("loose.ini").c_str(), 1, order);
    EXPECT_STREQ(order[0], "DpadUp") << "a key before any section, or without a value, is no order";
    snes_gamepad_read_config_order(t.path("loose.ini").c_str(), 2, order);
    EXPECT_STREQ(order[0], "B") << "no blank after the equals sign";
    t.write("trail.ini", "[GamepadMap]\nControls = B,\n");
    snes_gamepad_read_config_order(t.path("trail.ini").c_str(), 1, order);
    EXPECT_STREQ(order[0], "B");
    EXPECT_STREQ(order[1], "") << "a closing comma leaves the next item unbound";
    EXPECT_STREQ(order[2], "DpadLeft");
    t.write("short.ini", "[GamepadMap]\nControls = B, A\n");
    snes_gamepad_read_config_order(t.path("short.ini").c_str(), 1, order);
    EXPECT_STREQ(order[0], "B");
    EXPECT_STREQ(order[1], "A");
    EXPECT_STREQ(order[2], "DpadLeft") << "items past the list keep their defaults";
    snes_gamepad_read_config_order(nullptr, 1, order);
    EXPECT_STREQ(order[7], "A");

    struct Label {
        const char* token;
        const char* label;
    };
    for (const Label& l : {Label{"DpadUp", "D-Pad Up"}, Label{"dpaddown", "D-Pad Down"}, Label{"DpadLeft", "D-Pad Left"},
                           Label{"DpadRight", "D-Pad Right"}, Label{"Lb", "L1"}, Label{"l1", "L1"}, Label{"RB", "R1"},
                           Label{"R1", "R1"}, Label{"Start", "Start"}, Label{"", "(unbound)"}, Label{nullptr, "(unbound)"}}) {
        snes_gamepad_label(l.token, out, sizeof out);
        EXPECT_STREQ(out, l.label) << (l.token ? l.token : "(null)");
    }
    const std::string long_token(40, 'k');
    // The buffer has room for 64, and the label still stops at 31 characters, which is the limit
    // of a label as such. A smaller buffer limits it further, so a size of 3 leaves "St". A null
    // buffer is accepted.
    snes_gamepad_label(long_token.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(31, 'k'));
    snes_gamepad_label("Start", out, 3);
    EXPECT_STREQ(out, "St");
    snes_gamepad_label("Start", nullptr, 8);
}

// Editing the order row by row; what the editor refuses; resetting it.
TEST(SnesGamepad, InputsAreStoredByRowAndRefusalsLeaveTheFile)
{
    TempTree t;
    t.write("config.ini", "[GamepadMap]\nControlsP2 = B, A\n");
    ConsoleModel snes(&kSystemProfileSnes, t);
    LauncherModel* m = snes.m.get();
    char order[12][48];
    std::strcpy(m->pad_texts[1][12], "kept");  // the labels around the twelve rows stay as they are
    std::strcpy(m->pad_texts[0][23], "kept");
    // Row, kind, index and direction as the page would pass them. An axis counts only as a
    // trigger, 4 or 5 in a positive direction, so {2, 2, 5, 3} is taken and axis 4 with direction
    // 0 is not. Buttons end at 14. Kind 0 stores an empty item, which is allowed and differs from
    // a refusal.
    struct Input {
        int row, kind, index, direction;
        const char* token;  // null: refused
    };
    for (const Input& in : {Input{0, 1, 14, 0, "DpadRight"}, Input{11, 1, 0, 0, "A"}, Input{3, 0, 0, 0, ""},
                            Input{1, 2, 4, 1, "L2"}, Input{2, 2, 5, 3, "R2"}, Input{4, 1, 15, 0, nullptr},
                            Input{4, 1, -1, 0, nullptr}, Input{4, 2, 4, 0, nullptr}, Input{4, 2, 3, 1, nullptr},
                            Input{4, 2, 6, 1, nullptr}, Input{4, 3, 0, 0, nullptr}, Input{12, 1, 0, 0, nullptr},
                            Input{-1, 1, 0, 0, nullptr}}) {
        // Read anew for each input, because the accepted ones change the file. A refused input is
        // compared with the text just before it.
        const std::string before = TempTree::read(snes.config);
        launcher_binds_set_snes_pad_input(m, 2, in.row, in.kind, in.index, in.direction);
        if (!in.token) {
            EXPECT_EQ(TempTree::read(snes.config), before) << in.row << " " << in.kind << " " << in.index;
            continue;
        }
        snes_gamepad_read_config_order(snes.config.c_str(), 2, order);
        EXPECT_STREQ(order[tui_snes_pad_binds_index_from_ui(in.row)], in.token) << in.row;
        char label[32];
        snes_gamepad_label(in.token, label, sizeof label);
        EXPECT_STREQ(m->pad_texts[1][in.row], label) << in.row;
    }
    EXPECT_STREQ(m->pad_texts[1][12], "kept");
    EXPECT_STREQ(m->pad_texts[0][23], "kept");
    snes_gamepad_read_config_order(snes.config.c_str(), 2, order);
    EXPECT_STREQ(order[1], "L2") << "the row's own slot";
    EXPECT_STREQ(order[4], "A") << "row 11 is the store's slot 4";
    snes_gamepad_read_config_order(snes.config.c_str(), 1, order);
    EXPECT_STREQ(order[0], "DpadUp") << "player 1 untouched";
    // Players other than 1 and 2, and other consoles, are refused.
    const std::string before = TempTree::read(snes.config);
    launcher_binds_set_snes_pad_input(m, 3, 0, 1, 0, 0);
    launcher_binds_set_snes_pad_input(m, 0, 0, 1, 0, 0);
    launcher_binds_reset_snes_pad(m, 3);
    EXPECT_EQ(TempTree::read(snes.config), before);
    // The reset writes the whole default order and shows its labels.
    launcher_binds_reset_snes_pad(m, 2);
    const std::string text = TempTree::read(snes.config);
    EXPECT_TRUE(has(text, "ControlsP2 = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb")) << text;
    EXPECT_STREQ(m->pad_texts[1][0], "D-Pad Up");
    EXPECT_STREQ(m->pad_texts[1][10], "Start");
    EXPECT_STREQ(m->pad_texts[1][11], "Back");
    EXPECT_STREQ(m->pad_texts[1][4], "B");
    launcher_binds_reset_snes_pad(m, 1);
    EXPECT_TRUE(has(TempTree::read(snes.config), "\nControls = DpadUp,"));
    // Reloading the labels fills the twelve rows of the player's own, nothing else.
    std::strcpy(m->pad_texts[0][12], "kept");
    std::strcpy(m->pad_texts[2][0], "kept");
    launcher_binds_reload_snes_pad_labels(m, 1);
    launcher_binds_reload_snes_pad_labels(m, 3);
    EXPECT_STREQ(m->pad_texts[0][12], "kept");
    EXPECT_STREQ(m->pad_texts[2][0], "kept");
    EXPECT_STREQ(m->pad_texts[0][0], "D-Pad Up");
    ConsoleModel nes(&kSystemProfileNes, t);
    std::strcpy(nes.m->pad_texts[0][0], "kept");
    launcher_binds_reload_snes_pad_labels(nes.m.get(), 1);
    EXPECT_STREQ(nes.m->pad_texts[0][0], "kept");
}

// A profile per pad id: applied into the order, saved from it, renamed, deleted.
TEST(SnesGamepad, ProfilesFollowThePadIdAndClampTheirDeadzone)
{
    TempTree t;
    t.write("config.ini", "[Controller.p1]\nControls = A, B\nDeadzone = 30\nName = Arcade\n"
                          "[Controller.neg]\nDeadzone = -5\n[Controller.bad]\nDeadzone = soft\n"
                          "[Controller.big]\nDeadzone = 99999999999999999999\n");
    ConsoleModel snes(&kSystemProfileSnes, t);
    LauncherModel* m = snes.m.get();
    char order[12][48];
    std::strcpy(m->settings.gamepad_id[1], "p1");
    launcher_binds_apply_snes_pad_profile(m, 2);
    snes_gamepad_read_config_order(snes.config.c_str(), 2, order);
    EXPECT_STREQ(order[0], "A");
    EXPECT_STREQ(order[1], "B");
    EXPECT_EQ(m->settings.deadzone[1], 30);
    EXPECT_STREQ(m->gamepad_name[1], "Arcade");
    EXPECT_STREQ(m->pad_texts[1][0], "A");
    EXPECT_EQ(launcher_binds_snes_profile_exists(m, 2), 1);
    // -5 is a number below the range and becomes 0. "soft" and a number too large to hold are no
    // usable numbers and give the default 10, as does an id without a section. The value is set to
    // 55 before each call, so all of them must really write it.
    struct Dz {
        const char* id;
        int want;
    };
    for (const Dz& d : {Dz{"neg", 0}, Dz{"bad", 10}, Dz{"big", 10}, Dz{"none", 10}}) {
        m->settings.deadzone[1] = 55;
        std::strcpy(m->settings.gamepad_id[1], d.id);
        launcher_binds_apply_snes_pad_profile(m, 2);
        EXPECT_EQ(m->settings.deadzone[1], d.want) << d.id;
        EXPECT_STREQ(m->gamepad_name[1], "Arcade") << d.id << ": no stored name keeps the shown one";
    }
    EXPECT_EQ(launcher_binds_snes_profile_exists(m, 2), 0);
    // A long stored name is cut to 63 characters, the next player's left alone.
    launcher_ini_kv_write(snes.config.c_str(), "Controller.long", "Name", std::string(100, 'n').c_str());
    std::strcpy(m->settings.gamepad_id[1], "long");
    std::strcpy(m->gamepad_name[2], "Other");
    launcher_binds_apply_snes_pad_profile(m, 2);
    EXPECT_EQ(std::string(m->gamepad_name[1]), std::string(63, 'n'));
    EXPECT_STREQ(m->gamepad_name[2], "Other");
    // No id: nothing applied, saved, renamed or deleted.
    m->settings.gamepad_id[1][0] = '\0';
    m->settings.deadzone[1] = 55;
    const std::string before = TempTree::read(snes.config);
    launcher_binds_apply_snes_pad_profile(m, 2);
    launcher_binds_save_snes_gamepad(m, 2);
    launcher_binds_rename_snes_gamepad(m, 2, "X");
    launcher_binds_delete_snes_gamepad(m, 2);
    EXPECT_EQ(launcher_binds_snes_profile_exists(m, 2), 0);
    EXPECT_EQ(m->settings.deadzone[1], 55);
    EXPECT_EQ(TempTree::read(snes.config), before);
    // Saving keeps the order, the clamped deadzone and the shown name.
    std::strcpy(m->settings.gamepad_id[0], "new");
    m->settings.deadzone[0] = 140;
    m->gamepad_name[0][0] = '\0';
    launcher_binds_save_snes_gamepad(m, 1);
    std::string text = TempTree::read(snes.config);
    EXPECT_TRUE(has(text, "[Controller.new]\nControls = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb\n"
                          "Deadzone = 100\n"))
        << text;
    EXPECT_FALSE(has(text.substr(text.find("[Controller.new]")), "Name")) << "no name, none saved";
    EXPECT_EQ(launcher_binds_snes_profile_exists(m, 1), 1);
    m->settings.deadzone[0] = -3;
    copy_str(m->gamepad_name[0], 64, "Shown");
    launcher_binds_save_snes_gamepad(m, 1);
    char value[64];
    ASSERT_EQ(snes_profile_get(snes.config.c_str(), "new", "Deadzone", value, sizeof value), 1);
    EXPECT_STREQ(value, "0");
    ASSERT_EQ(snes_profile_get(snes.config.c_str(), "new", "Name", value, sizeof value), 1);
    EXPECT_STREQ(value, "Shown");
    // A rename is marked as the player's own; an empty one is refused.
    launcher_binds_rename_snes_gamepad(m, 1, "Mine");
    EXPECT_STREQ(m->gamepad_name[0], "Mine");
    // A renamed pad carries a mark beside its name, so a name chosen by the player can be told
    // from one that came with the pad. The empty and the null name that follow are refused and
    // leave both the shown and the stored name.
    ASSERT_EQ(snes_profile_get(snes.config.c_str(), "new", "NameCustom", value, sizeof value), 1);
    EXPECT_STREQ(value, "1");
    launcher_binds_rename_snes_gamepad(m, 1, "");
    launcher_binds_rename_snes_gamepad(m, 1, nullptr);
    EXPECT_STREQ(m->gamepad_name[0], "Mine");
    ASSERT_EQ(snes_profile_get(snes.config.c_str(), "new", "Name", value, sizeof value), 1);
    EXPECT_STREQ(value, "Mine");
    // A profile with only a name still exists; a delete clears every key.
    launcher_binds_delete_snes_gamepad(m, 1);
    EXPECT_EQ(launcher_binds_snes_profile_exists(m, 1), 0);
    EXPECT_EQ(snes_profile_get(snes.config.c_str(), "new", "Deadzone", value, sizeof value), 0);
    launcher_ini_kv_write(snes.config.c_str(), "Controller.new", "Name", "Only");
    EXPECT_EQ(launcher_binds_snes_profile_exists(m, 1), 1);
    // A one-letter name is a name; a long rename is cut at 63 characters.
    copy_str(m->gamepad_name[0], 64, "Q");
    launcher_binds_save_snes_gamepad(m, 1);
    ASSERT_EQ(snes_profile_get(snes.config.c_str(), "new", "Name", value, sizeof value), 1);
    EXPECT_STREQ(value, "Q");
    std::strcpy(m->gamepad_name[1], "Other");
    launcher_binds_rename_snes_gamepad(m, 1, std::string(100, 'r').c_str());
    EXPECT_EQ(std::string(m->gamepad_name[0]), std::string(63, 'r'));
    EXPECT_STREQ(m->gamepad_name[1], "Other");
    // Another console: none of it.
    ConsoleModel nes(&kSystemProfileNes, t);
    std::strcpy(nes.m->settings.gamepad_id[0], "p1");
    EXPECT_EQ(launcher_binds_snes_profile_exists(nes.m.get(), 1), 0);
    const std::string untouched = TempTree::read(snes.config);
    launcher_binds_rename_snes_gamepad(nes.m.get(), 1, "Nes");
    launcher_binds_delete_snes_gamepad(nes.m.get(), 1);
    launcher_binds_save_snes_gamepad(nes.m.get(), 1);
    EXPECT_EQ(TempTree::read(snes.config), untouched);
    nes.m->settings.deadzone[0] = 55;
    launcher_binds_apply_snes_pad_profile(nes.m.get(), 1);
    EXPECT_EQ(nes.m->settings.deadzone[0], 55);
}

// Pads are handed to gamepad players without one, never the other player's pad.
TEST(SnesGamepad, HydrationSkipsTakenAndNamelessPads)
{
    TempTree t;
    t.write("config.ini", "[Controller.def]\nDeadzone = 40\n");
    // The first pad has no id and can never be handed out, since a profile is kept under the id.
    // Its number 7 and the others are chosen apart from the positions in the list, so a mix-up of
    // the two would show in gamepad_index.
    const LauncherPadInfo pads[3] = {{7, "No Id", "", 0, 0}, {8, "Pad A", "abc", 0, 0}, {9, "Pad B", "def", 0, 0}};
    {
        // Player 1 on the keyboard takes nothing; player 2 skips the nameless pad.
        ConsoleModel c(&kSystemProfileSnes, t);
        c.m->settings.source_kind[0] = 1;
        c.m->settings.source_kind[1] = 2;
        launcher_binds_hydrate_snes_pad_names(c.m.get(), pads, 3);
        EXPECT_STREQ(c.m->settings.gamepad_id[0], "");
        EXPECT_STREQ(c.m->settings.gamepad_id[1], "abc");
        EXPECT_STREQ(c.m->gamepad_name[1], "Pad A");
        EXPECT_EQ(c.m->gamepad_index[1], 8);
    }
    {
        // Player 2 holds abc: player 1 takes the next pad, and its profile is applied.
        ConsoleModel c(&kSystemProfileSnes, t);
        c.m->settings.source_kind[0] = c.m->settings.source_kind[1] = 2;
        std::strcpy(c.m->settings.gamepad_id[1], "abc");
        launcher_binds_hydrate_snes_pad_names(c.m.get(), pads, 3);
        EXPECT_STREQ(c.m->settings.gamepad_id[0], "def");
        EXPECT_EQ(c.m->settings.deadzone[0], 40);
        EXPECT_STREQ(c.m->gamepad_name[0], "Pad B");
        // With player 2 on the keyboard its old id does not hold the pad.
        ConsoleModel k(&kSystemProfileSnes, t);
        k.m->settings.source_kind[0] = 2;
        k.m->settings.source_kind[1] = 1;
        std::strcpy(k.m->settings.gamepad_id[1], "abc");
        launcher_binds_hydrate_snes_pad_names(k.m.get(), pads, 3);
        EXPECT_STREQ(k.m->settings.gamepad_id[0], "abc");
        EXPECT_STREQ(k.m->gamepad_name[1], "") << "a keyboard player gets no pad name";
    }
    {
        // No pad list: ids stay empty; only the first of two matching pads is taken.
        ConsoleModel c(&kSystemProfileSnes, t);
        c.m->settings.source_kind[0] = 2;
        launcher_binds_hydrate_snes_pad_names(c.m.get(), nullptr, 3);
        EXPECT_STREQ(c.m->settings.gamepad_id[0], "");
        launcher_binds_hydrate_snes_pad_names(c.m.get(), pads, 0);
        EXPECT_STREQ(c.m->settings.gamepad_id[0], "");
        // Both pads have the same id. Player 1 gets that id once, and nobody else is waiting for a
        // pad.
        const LauncherPadInfo same[2] = {{3, "First", "abc", 0, 0}, {4, "Second", "abc", 0, 0}};
        launcher_binds_hydrate_snes_pad_names(c.m.get(), same, 2);
        EXPECT_STREQ(c.m->settings.gamepad_id[0], "abc");
        ConsoleModel n(&kSystemProfileNes, t);
        n.m->settings.source_kind[0] = 2;
        launcher_binds_hydrate_snes_pad_names(n.m.get(), pads, 3);
        EXPECT_STREQ(n.m->settings.gamepad_id[0], "") << "not the SNES";
    }
    {
        // An emptied id takes a pad again; a one-letter guid is a guid; pads past the count and
        // players past two are left alone.
        ConsoleModel c(&kSystemProfileSnes, t);
        c.m->settings.source_kind[0] = c.m->settings.source_kind[1] = c.m->settings.source_kind[2] = 2;
        std::strcpy(c.m->settings.gamepad_id[0], "old");
        c.m->settings.gamepad_id[0][0] = '\0';
        std::strcpy(c.m->settings.gamepad_id[2], "past");
        // Three pads but a count of 2, so the last may not be looked at, although player 3 has its
        // id. Player 3 is beyond the two players of the SNES and stays without a name in any case.
        const LauncherPadInfo more[3] = {{1, "Short", "s", 0, 0}, {2, "Long", "long", 0, 0}, {3, "Past", "past", 0, 0}};
        launcher_binds_hydrate_snes_pad_names(c.m.get(), more, 2);
        EXPECT_STREQ(c.m->settings.gamepad_id[0], "s");
        EXPECT_STREQ(c.m->settings.gamepad_id[1], "long");
        EXPECT_STREQ(c.m->gamepad_name[0], "Short");
        EXPECT_STREQ(c.m->gamepad_name[1], "Long");
        EXPECT_STREQ(c.m->gamepad_name[2], "") << "a third player is not the SNES's";
        launcher_binds_hydrate_snes_pad_names(c.m.get(), nullptr, 2);  // ids kept, no pads to name them from
        EXPECT_STREQ(c.m->gamepad_name[0], "Short");
        // Only one pad is counted, and player 2 already holds its id. Player 1 comes first in
        // order but must not take it, so the ids in use have to be known before any pad is given
        // away.
        ConsoleModel d(&kSystemProfileSnes, t);
        d.m->settings.source_kind[0] = 2;
        d.m->settings.source_kind[1] = 2;
        std::strcpy(d.m->settings.gamepad_id[1], "s");
        launcher_binds_hydrate_snes_pad_names(d.m.get(), more, 1);
        EXPECT_STREQ(d.m->settings.gamepad_id[0], "") << "the only pad counted is player 2's";
    }
}

// The N64 build's profiles in input.ini beside the keybinds file.
TEST(N64Binds, GamepadProfilesAreSavedRenamedAndDeletedForTheirPlayers)
{
    TempTree t;
    ConsoleModel c(&kSystemProfileN64, t);
    LauncherModel* m = c.m.get();
    const std::string input = t.path("input.ini").string();
    std::strcpy(m->settings.gamepad_id[2], "0300aabbccdd");
    m->settings.deadzone[2] = 250;
    launcher_binds_save_n64_gamepad(m, 3);
    // The fallback name is made of the last eight characters of the id behind an ellipsis. The
    // literal is split in two because a hex escape runs on as long as hex digits follow, and the a
    // and b after it would be taken as part of it.
    EXPECT_STREQ(m->gamepad_name[2], "Controller \xE2\x80\xA6" "aabbccdd") << "no name: the id's fallback";
    char name[64];
    tui_pad_binds_name(&kN64PadSpec, input.c_str(), "0300aabbccdd", name, sizeof name);
    EXPECT_STREQ(name, "Controller \xE2\x80\xA6" "aabbccdd");
    EXPECT_EQ(tui_pad_binds_deadzone(&kN64PadSpec, input.c_str(), "0300aabbccdd"), 100);
    EXPECT_EQ(tui_pad_binds_name_is_custom(&kN64PadSpec, input.c_str(), "0300aabbccdd"), 0);
    launcher_binds_rename_n64_gamepad(m, 3, "Blue");
    EXPECT_STREQ(m->gamepad_name[2], "Blue");
    EXPECT_EQ(tui_pad_binds_name_is_custom(&kN64PadSpec, input.c_str(), "0300aabbccdd"), 1);
    launcher_binds_rename_n64_gamepad(m, 3, "");
    EXPECT_STREQ(m->gamepad_name[2], "Blue");
    // A save keeps the shown name and the player's own mark.
    m->settings.deadzone[2] = -1;
    launcher_binds_save_n64_gamepad(m, 3);
    tui_pad_binds_name(&kN64PadSpec, input.c_str(), "0300aabbccdd", name, sizeof name);
    EXPECT_STREQ(name, "Blue");
    EXPECT_EQ(tui_pad_binds_name_is_custom(&kN64PadSpec, input.c_str(), "0300aabbccdd"), 1);
    EXPECT_EQ(tui_pad_binds_deadzone(&kN64PadSpec, input.c_str(), "0300aabbccdd"), 0);
    // Deleting the pad's profile moves every player on that pad to the keyboard.
    for (int p : {2, 7}) {
        m->settings.source_kind[p] = 2;
        std::strcpy(m->settings.gamepad_id[p], "0300aabbccdd");
    }
    m->settings.source_kind[5] = 2;
    std::strcpy(m->settings.gamepad_id[5], "other");
    const int known = tui_pad_binds_known_count(&kN64PadSpec, input.c_str());
    launcher_binds_delete_n64_gamepad(m, 3);
    EXPECT_EQ(tui_pad_binds_known_count(&kN64PadSpec, input.c_str()), known - 1);
    EXPECT_EQ(m->settings.source_kind[2], 1);
    EXPECT_EQ(m->settings.source_kind[7], 1);
    EXPECT_EQ(m->settings.source_kind[5], 2);
    // The first and the eighth player are players too.
    for (int player : {1, 8}) {
        // An id this short is shown whole in the fallback name, without the ellipsis. The shown
        // name is emptied first so that the fallback is used.
        const std::string id = "pad" + std::to_string(player);
        std::strcpy(m->settings.gamepad_id[player - 1], id.c_str());
        m->gamepad_name[player - 1][0] = '\0';
        launcher_binds_save_n64_gamepad(m, player);
        tui_pad_binds_name(&kN64PadSpec, input.c_str(), id.c_str(), name, sizeof name);
        EXPECT_STREQ(name, ("Controller " + id).c_str()) << player;
    }
    // Players past eight, players without a pad, and other consoles change nothing (the bytes past
    // the eighth pad id are made to read as an id).
    m->settings.gyro_sensitivity = 1.1f;
    const std::string before = TempTree::read(input);
    m->settings.gamepad_id[0][0] = '\0';
    launcher_binds_save_n64_gamepad(m, 1);
    launcher_binds_rename_n64_gamepad(m, 1, "X");
    launcher_binds_delete_n64_gamepad(m, 1);
    launcher_binds_save_n64_gamepad(m, 9);
    launcher_binds_save_n64_gamepad(m, 0);
    EXPECT_EQ(TempTree::read(input), before);
    TempTree o;
    ConsoleModel snes(&kSystemProfileSnes, o);
    std::strcpy(snes.m->settings.gamepad_id[0], "0300aabbccdd");
    launcher_binds_save_n64_gamepad(snes.m.get(), 1);
    EXPECT_FALSE(std::filesystem::exists(o.path("input.ini")));
}


// Each row's words and bounds as the SNES build's config.ini spells them.
TEST(LauncherSettingsStore, EveryRowReadsItsWordsWithinItsBounds)
{
    TempTree t;
    using Get = std::function<int(const TolvikLauncherCSettings&)>;
    struct Row {
        const char *section, *key, *value;
        Get get;
        int want;  // -7: left alone
    };
    const Get scale = [](const TolvikLauncherCSettings& s) { return s.window_scale; };
    const Get output = [](const TolvikLauncherCSettings& s) { return s.present_mode; };
    const Get vsync = [](const TolvikLauncherCSettings& s) { return s.vsync; };
    const Get linear = [](const TolvikLauncherCSettings& s) { return s.linear_filter; };
    const Get rate = [](const TolvikLauncherCSettings& s) { return s.audio_rate; };
    const Get source2 = [](const TolvikLauncherCSettings& s) { return s.source_kind[1]; };
    const Get dz2 = [](const TolvikLauncherCSettings& s) { return s.deadzone[1]; };
    const Get ahead = [](const TolvikLauncherCSettings& s) { return s.run_ahead; };
    const Get blend = [](const TolvikLauncherCSettings& s) { return s.frame_blend; };
    const Get full = [](const TolvikLauncherCSettings& s) { return s.fullscreen; };
    // Bounds are tested in pairs, such as 8 and 9 for the window scale or 8000 and 7999 for the
    // audio rate. The vertical sync words are not the stored numbers: 0 and false give 2, adaptive
    // gives 3. The last two rows have a known key in the wrong section and an unknown key in the
    // right one.
    const Row rows[] = {
        {"Graphics", "WindowScale", "1", scale, 1},       {"Graphics", "WindowScale", "8", scale, 8},
        {"Graphics", "WindowScale", "0", scale, -7},      {"Graphics", "WindowScale", "9", scale, -7},
        {"Graphics", "WindowScale", "", scale, -7},       {"Graphics", "WindowScale", "3x", scale, -7},
        {"Graphics", "WindowScale", "99999999999999999999", scale, -7},
        {"GRAPHICS", "windowscale", "2 # two", scale, 2}, {" Graphics ", "WindowScale", "5 ; five", scale, 5},
        {"Graphics", "Fullscreen", "2", full, 2},
        {"Graphics", "OutputMethod", "SDL", output, 0},   {"Graphics", "OutputMethod", "sdl-software", output, 1},
        {"Graphics", "OutputMethod", "OpenGL", output, 2}, {"Graphics", "OutputMethod", "Vulkan", output, -7},
        {"Graphics", "OutputMethod", "1", output, -7},
        {"Graphics", "VSync", "Adaptive", vsync, 3},      {"Graphics", "VSync", "0", vsync, 2},
        {"Graphics", "VSync", "FALSE", vsync, 2},         {"Graphics", "VSync", "1", vsync, 1},
        {"Graphics", "VSync", "true", vsync, 1},          {"Graphics", "VSync", "on", vsync, -7},
        {"Graphics", "LinearFiltering", "True", linear, 1}, {"Graphics", "LinearFiltering", "false", linear, 0},
        {"Graphics", "LinearFiltering", "1", linear, 1},  {"Graphics", "LinearFiltering", "2", linear, -7},
        {"Graphics", "LinearFiltering", "-1", linear, -7},
        {"Graphics", "FrameBlend", "1", blend, -7},  // not offered
        {"Sound", "AudioFreq", "8000", rate, 8000},       {"Sound", "AudioFreq", "96000", rate, 96000},
        {"Sound", "AudioFreq", "7999", rate, -7},         {"Sound", "AudioFreq", "96001", rate, -7},
        {"Controller", "SourceP2", "2", source2, 2},      {"Controller", "SourceP2", "3", source2, -7},
        {"GamepadMap", "DeadzoneP2", "100", dz2, 100},    {"GamepadMap", "DeadzoneP2", "101", dz2, -7},
        {"General", "RunAhead", "4", ahead, 4},           {"General", "RunAhead", "5", ahead, -7},
        {"Sound", "WindowScale", "2", scale, -7},         {"Graphics", "Scale", "2", scale, -7},
    };
    TolvikLauncherCGameInfo g{};
    g.system_name = "SUPER NINTENDO";
    g.vsync_offered = 1;
    g.run_ahead_offered = 1;
    for (const Row& r : rows) {
        const std::string path = t.write("row.ini", std::string("[") + r.section + "]\n" + r.key + " = " + r.value + "\n").string();
        g.config_ini_path = path.c_str();
        TolvikLauncherCSettings s{};
        // -7 is outside the bounds of every setting here, so it is still there only if the load
        // has not touched the field. The record is new for each row and carries nothing over.
        s.window_scale = s.present_mode = s.vsync = s.linear_filter = s.audio_rate = s.source_kind[1] = s.deadzone[1] =
            s.run_ahead = s.frame_blend = s.fullscreen = -7;
        launcher_settings_load(&s, &g);
        EXPECT_EQ(r.get(s), r.want) << r.section << "." << r.key << " = " << r.value;
    }

    // Texts: taken whole when they fit, else left alone; a section without its bracket ends the last one.
    const std::string long_id(64, 'r');
    // The scale 3 stands below a header without its bracket, and that line also ends the section
    // before it. The scale 6 is on a line of 2040 blanks and 15 characters, 2055 in all, which is
    // too long. Neither counts, so the scale stays 0.
    const std::string path = t.write("text.ini", "[Controller]\nGuidP2 = 030000005e040000\n[Graphics]\nRenderer = " +
                                                     long_id + "\nShader = \n[Graphics\nWindowScale = 3\n" +
                                                     std::string(2048, ' ') + "\n[Graphics]\n" + std::string(2040, ' ') +
                                                     "WindowScale = 6\n")
                                 .string();
    g.config_ini_path = path.c_str();
    g.renderer_offered = 1;
    g.shader_offered = 1;
    TolvikLauncherCSettings s{};
    std::strcpy(s.renderer_id, "gl");
    std::strcpy(s.shader_path, "old.glsl");
    launcher_settings_load(&s, &g);
    EXPECT_STREQ(s.gamepad_id[1], "030000005e040000");
    EXPECT_STREQ(s.renderer_id, "gl") << "64 characters do not fit";
    EXPECT_STREQ(s.shader_path, "") << "an empty text is a text";
    EXPECT_EQ(s.window_scale, 0) << "the unclosed section and the over-long line are passed over";
    // The last line is 2047 characters long and still read.
    const std::string edge = t.write("edge.ini", "[Graphics]\n" + std::string(2047 - 15, ' ') + "WindowScale = 6\n").string();
    g.config_ini_path = edge.c_str();
    launcher_settings_load(&s, &g);
    EXPECT_EQ(s.window_scale, 6);
    const std::string over = t.write("over.ini", "[Graphics]\n" + std::string(2048 - 15, ' ') + "WindowScale = 7\n").string();
    g.config_ini_path = over.c_str();
    launcher_settings_load(&s, &g);
    EXPECT_EQ(s.window_scale, 6);
    // No file named: config.ini in the working folder; nothing for a null record or another console.
    EXPECT_EQ(launcher_settings_supported(nullptr), 0);
    g.system_name = nullptr;
    EXPECT_EQ(launcher_settings_supported(&g), 0);
    launcher_settings_load(nullptr, &g);
}

// The writing side of the same table. Each case changes one field of a common starting record and
// expects one line in the file, or none where the value has no word, is out of bounds or could not
// be read back from a line.
TEST(LauncherSettingsStore, SavedValuesUseTheRowsWordsAndSkipWhatCannotBeRead)
{
    TempTree t;
    const std::string config = t.path("config.ini").string();
    TolvikLauncherCGameInfo g{};
    g.system_name = "SUPER NINTENDO";
    g.config_ini_path = config.c_str();
    g.vsync_offered = 1;
    g.aspect_mask = 3;
    g.shader_offered = 1;
    TolvikLauncherCSettings start{};
    start.vsync = 1;
    start.window_scale = 2;
    struct Save {
        std::function<void(TolvikLauncherCSettings&)> change;
        const char* line;  // null: nothing written
    };
    // The refusals for the shader are of two kinds. A line break inside the name would split the
    // entry in the file, and a field filled to its last byte has no closing zero and is no text at
    // all. Window scale 0 differs from the starting 2 and is still not written, as a load would
    // not accept it.
    const Save saves[] = {
        {[](TolvikLauncherCSettings& s) { s.present_mode = 1; }, "OutputMethod = SDL-Software"},
        {[](TolvikLauncherCSettings& s) { s.present_mode = 2; }, "OutputMethod = OpenGL"},
        {[](TolvikLauncherCSettings& s) { s.present_mode = 3; }, nullptr},
        {[](TolvikLauncherCSettings& s) { s.vsync = 2; }, "VSync = 0"},
        {[](TolvikLauncherCSettings& s) { s.vsync = 3; }, "VSync = adaptive"},
        {[](TolvikLauncherCSettings& s) { s.vsync = 4; }, nullptr},
        {[](TolvikLauncherCSettings& s) { s.aspect = 1; }, "DisplayAspect = 8:7"},
        {[](TolvikLauncherCSettings& s) { s.aspect = 2; }, "DisplayAspect = 1:1"},
        {[](TolvikLauncherCSettings& s) { s.window_scale = 8; }, "WindowScale = 8"},
        {[](TolvikLauncherCSettings& s) { s.window_scale = 9; }, nullptr},
        {[](TolvikLauncherCSettings& s) { s.window_scale = 0; }, nullptr},
        {[](TolvikLauncherCSettings& s) { std::strcpy(s.shader_path, "a\nb"); }, nullptr},
        {[](TolvikLauncherCSettings& s) { std::strcpy(s.shader_path, "a\rb"); }, nullptr},
        {[](TolvikLauncherCSettings& s) { std::memset(s.shader_path, 'x', sizeof s.shader_path); }, nullptr},
        {[](TolvikLauncherCSettings& s) { s.frame_blend = 1; }, nullptr},  // not offered
        {[](TolvikLauncherCSettings& s) { s.source_kind[1] = 1; }, "SourceP2 = 1"},
    };
    for (const Save& sv : saves) {
        // Starts each case without a file, so a line found afterwards was written by this very
        // save. A refused change may leave no file at all, which is why the text is taken as empty
        // then.
        std::filesystem::remove(config);
        TolvikLauncherCSettings now = start;
        sv.change(now);
        launcher_settings_save(&now, &start, &g);
        const std::string text = std::filesystem::exists(config) ? TempTree::read(config) : "";
        if (sv.line) {
            EXPECT_TRUE(has(text, std::string("\n") + sv.line + "\n")) << sv.line << ":\n" << text;
        } else {
            EXPECT_FALSE(has(text, "OutputMethod") || has(text, "VSync") || has(text, "WindowScale") || has(text, "Shader") ||
                         has(text, "FrameBlend"))
                << text;
        }
    }
    // A text that was not whole at the start is not compared either.
    std::filesystem::remove(config);
    // Now the old record has the text without an end and the new one is fine. The two cannot be
    // compared, so nothing is written and the file does not even come into being.
    TolvikLauncherCSettings broken = start;
    std::memset(broken.shader_path, 'x', sizeof broken.shader_path);
    TolvikLauncherCSettings now = start;
    std::strcpy(now.shader_path, "crt.glsl");
    launcher_settings_save(&now, &broken, &g);
    EXPECT_FALSE(std::filesystem::exists(config));
    // The second player's gamepad switch; the first's when it leaves the pad.
    now = start;
    now.source_kind[1] = 2;
    start.source_kind[0] = 2;
    launcher_settings_save(&now, &start, &g);
    const std::string text = TempTree::read(config);
    EXPECT_TRUE(has(text, "EnableGamepad2 = true")) << text;
    EXPECT_TRUE(has(text, "EnableGamepad1 = false")) << text;
    launcher_settings_save(nullptr, &start, &g);
    launcher_settings_save(&now, nullptr, &g);
    EXPECT_EQ(TempTree::read(config), text);
    // Without a named file the settings live in config.ini in the working folder.
    const auto old = std::filesystem::current_path();
    // A relative file name is tested here, so the test moves to a folder of its own for the save
    // and the load. It moves back before the checks, so that a failed one cannot leave later tests
    // in the wrong folder.
    std::filesystem::current_path(t.mkdir("cwd"));
    g.config_ini_path = "";
    now = start;
    now.window_scale = 3;
    launcher_settings_save(&now, &start, &g);
    TolvikLauncherCSettings back{};
    launcher_settings_load(&back, &g);
    std::filesystem::current_path(old);
    EXPECT_EQ(back.window_scale, 3);
    EXPECT_TRUE(has(TempTree::read(t.path("cwd/config.ini")), "WindowScale = 3"));
}

}  // namespace
