/*
 * Loads real game.toml texts and compares the resulting runtime tables, or the exact error, with
 * what is expected. load_with() adds the sections under test to the minimal description and
 * returns the whole result, so the tests share no state. The first tests look at defaults, value
 * grammars, messages and precedence. The last two walk long tables: one shows that a key changes
 * its field, the other probes values around the limits. The *_toml helpers build texts whose entry
 * count sits on a limit or one past it.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "config/runtime_config.h"
#include "tests/config/game_toml_fixture.h"

using LumivaneV4::RuntimeConfig;

namespace {

// Loads the minimal description with extra sections and returns its runtime tables.
LoadedGameToml load_with(const std::string& sections)
{
    // The tree is local and its lifetime ends with this call. What comes back holds its own
    // strings and numbers, so a caller may compare a returned path as text but must not count on a
    // file being there.
    TempTree tree;
    // The minimal text ends inside [recompiler], so sections has to begin with a table header of
    // its own; a bare key would land in [recompiler]. Repeating [game] or [recompiler] is no way
    // round this, since TOML refuses a table that is defined twice.
    return load_game_toml(tree, kMinimalGameToml + sections);
}

}  // namespace

// Loads twice: first with no optional section, then with the section headers present but empty.
// Both must give usable values, and the second must also leave the has_* flags false, because
// those flags tell a value written in the file from a default.
TEST(RuntimeConfig, DefaultsWithoutSections)
{
    const LoadedGameToml r = load_with("");
    // ASSERT ends the test here if the load failed, since the fields below mean nothing without a
    // loaded configuration. The loader's own message is printed as the reason.
    ASSERT_TRUE(r.ok) << r.error;
    const RuntimeConfig& rc = r.config.runtime;
    EXPECT_EQ(rc.language, "en");
    EXPECT_EQ(rc.renderer, RendererKind::OpenGL);
    EXPECT_EQ(rc.vsync, 1);
    EXPECT_EQ(rc.aspect_ratio_w, 4);
    EXPECT_EQ(rc.aspect_ratio_h, 3);
    EXPECT_EQ(rc.buffer_ms, 180);
    // Pad mode 1 is analog and 2 is digital: further down, default_analog = false gives 2 for both
    // pads, and p2_analog = false is compared with kPadModeDigital.
    EXPECT_EQ(rc.p1_mode, 1);
    EXPECT_EQ(rc.p2_mode, 1);
    EXPECT_EQ(rc.guest_cycle_scale, 1);
    // multitap is true even without its key, so the value alone cannot tell whether the game asked
    // for it. That is why has_multitap is checked next to it and must be false.
    EXPECT_TRUE(rc.multitap);
    EXPECT_FALSE(rc.has_multitap);
    EXPECT_TRUE(rc.select_shortcuts);

    // Sections without their keys leave every key unset.
    const LoadedGameToml empty =
        load_with("[localization]\n[runtime]\n[velotta_timing]\n[timing]\n[video]\n[launcher]\n[audio]\n[controller]\n");
    ASSERT_TRUE(empty.ok) << empty.error;
    const RuntimeConfig& e = empty.config.runtime;
    // The flags are copied into a list of plain bools, so a failure does not say which one was
    // set. A new has_* flag is covered here once it is added to this list.
    for (const bool has : {e.has_debug_port, e.has_window_title, e.has_controller, e.has_memcard_dir, e.has_disc_speed,
                           e.has_instant_max_per_frame, e.has_turbo_loads, e.has_offer_turbo_loads,
                           e.has_overlay_autocompile_cmd, e.has_overlay_autocompile_cmd_tcc, e.has_overlay_region_floor,
                           e.has_depth24_trailing_margin, e.has_pgxp_tolerance, e.has_pgxp_position_fallback,
                           e.has_pad_modes, e.has_p1_device, e.has_p2_device, e.has_deadzone, e.has_multitap_port,
                           e.has_multitap_analog, e.has_multitap, e.has_anti_deadzone})
        EXPECT_FALSE(has);
    EXPECT_EQ(e.language, "en");
    EXPECT_TRUE(e.languages.empty());
    // The section header alone sets this one, unlike the has_* flags above, which wait for a key.
    // A bare [velotta_timing] is therefore not the same as leaving the section out.
    EXPECT_TRUE(e.velotta_timing_present);
    EXPECT_EQ(e.supersampling, 1);
    // The field holds a working default of 8 while has_depth24_trailing_margin is false. An
    // explicit 0 is a valid margin, as a later row shows, so 0 cannot stand for a missing key and
    // the flag is needed.
    EXPECT_EQ(e.depth24_trailing_margin, 8);
    // 0 means that no internal resolution was given. No accepted text in ResolutionGrammar
    // produces it, which lets that test use 0 as its mark for a refused value.
    EXPECT_EQ(e.internal_resolution, 0);
    EXPECT_EQ(e.dynamic_resolution_min, 720);
    EXPECT_EQ(e.resolution_reference_lines, 240);
    EXPECT_EQ(e.buffer_ms, 180);
    // The default port is 1, which a file may also write explicitly; has_multitap_port keeps the
    // two cases apart.
    EXPECT_EQ(e.multitap_port, 1);
    EXPECT_EQ(e.vsync, 1);
    EXPECT_EQ(e.dithering, 1);
    EXPECT_TRUE(e.guest_cycle_scale_gate.empty());
    EXPECT_TRUE(e.warm_cd_routes.empty());
}

// One integer carries several kinds of resolution. A multiplier Nx becomes -(100 + N), so 1x is
// -101 and 32x is -132. display is -1, auto is -2 and native is 1, and larger positive codes are
// line counts up to 8640. The number 1 is refused because that code already belongs to native, so
// the smallest positive count that loads is 2.
TEST(RuntimeConfig, ResolutionGrammar)
{
    struct Case {
        const char* value;  // TOML value text
        int32_t code;       // 0: refused
    };
    // Integers and quoted digits give the same code, and the p of 720p may be in either case. 4K
    // stands for 2160 lines. A float is refused even when its value is whole, as in 720.0, and so
    // are an empty text and digits followed by a stray letter, as in 12a. 8640 is the last count
    // that loads and 8641 the first that does not, quoted or bare.
    const Case internal[] = {{"720", 720},      {"\"720\"", 720},  {"\"720p\"", 720},     {"\"720P\"", 720},
                             {"\"4K\"", 2160},  {"\"1x\"", -101},  {"\"32x\"", -132},     {"\"native\"", 1},
                             {"\"auto\"", -2},  {"\"display\"", -1}, {"2", 2},             {"8640", 8640},
                             {"1", 0},          {"\"1\"", 0},      {"\"8641\"", 0},       {"\"12a\"", 0},
                             {"\"\"", 0},       {"720.0", 0},      {"\"33x\"", 0},        {"8641", 0}};
    for (const Case& c : internal) {
        // The value is pasted in as raw TOML, so the quotes inside a row decide whether the loader
        // sees a string or an integer.
        const LoadedGameToml r = load_with(std::string("[video]\ninternal_resolution = ") + c.value + "\n");
        if (c.code) {
            ASSERT_TRUE(r.ok) << c.value << ": " << r.error;
            EXPECT_EQ(r.config.runtime.internal_resolution, c.code) << c.value;
        } else {
            // This message does not repeat the offending value, so the refused rows share one
            // expected text, and c.value has to be streamed to name the row that failed.
            EXPECT_EQ(r.error, "[video] internal_resolution must be 1x..32x, native, 720p, 1080p, 1440p, 4k, 5k, 8k, "
                               "display, auto, or a number of lines")
                << c.value;
        }
    }
    // auto names no definite size, so it cannot serve as a lower bound. This key refuses the word
    // that internal_resolution accepts, and its message leaves auto out of the list.
    EXPECT_EQ(load_with("[video]\ndynamic_resolution_min = \"auto\"\n").error,
              "[video] dynamic_resolution_min must be 1x..32x, native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a "
              "number of lines");
    // display is still accepted for the lower bound and keeps the same code, -1, as for
    // internal_resolution.
    EXPECT_EQ(load_with("[video]\ndynamic_resolution_min = \"display\"\n").config.runtime.dynamic_resolution_min, -1);
}

// Calls parse_aspect_ratio() directly for the grammar and the limits, then goes through a load to
// see that the two terms reach their fields and that a refusal carries the right message.
TEST(RuntimeConfig, AspectRatioGrammar)
{
    // The limits apply to the ratio, from 4:3 (1.333) to 32:9 (3.556), both included. 99:28 is
    // 3.536 and passes while 99:27 is 3.667 and fails; 99:74 is 1.338 and passes while 99:75 is
    // 1.32 and fails. 100:75 equals 4:3 exactly and is still refused, so a term of 100 is too
    // large whatever the ratio. A blank may stand before a number, as in " 16: 9", but not between
    // a number and the colon.
    const std::pair<const char*, bool> cases[] = {
        {"16:9", true}, {"4:3", true},   {"32:9", true},   {"21:9", true}, {" 16: 9", true}, {"5:4", false},
        {"33:9", false}, {"100:75", false}, {"16:9x", false}, {":9", false}, {"16:", false},  {"169", false},
        {"16 :9", false}, {"0:1", false},   {"2:1", true},     {"3:1", true},   {"99:28", true}, {"99:74", true},
        {"99:27", false}, {"99:75", false},
    };
    for (const auto& [text, ok] : cases) {
        // -7 is a marker that no accepted text could produce. A refused text must leave w as it
        // was, so a caller that passes in its current ratio does not end up with half of a bad
        // one.
        int32_t w = -7, h = -7;
        EXPECT_EQ(LumivaneV4::parse_aspect_ratio(text, w, h), ok) << text;
        if (!ok) {
            EXPECT_EQ(w, -7) << text;
        }
    }
    // A range error left by an earlier call is not this text's.
    int32_t w = 0, h = 0;
    // The C number parsers set errno on overflow but do not clear it on success. A parser that
    // looks at errno has to zero it first, or the stale ERANGE planted here would make it refuse a
    // perfectly good 16:9.
    errno = ERANGE;
    EXPECT_TRUE(LumivaneV4::parse_aspect_ratio("16:9", w, h));
    // Checks both terms in one comparison: 16 * 100 + 9 = 1609. Two terms below 100 cannot be
    // mixed up this way.
    EXPECT_EQ(w * 100 + h, 1609);
    const LoadedGameToml wide = load_with("[video]\naspect_ratio = \"16:9\"\n");
    EXPECT_EQ(wide.config.runtime.aspect_ratio_w, 16);
    // 5:4 is 1.25, narrower than 4:3, so it is well formed and fails on the limit. The message
    // ends with the text as the file gave it.
    EXPECT_EQ(load_with("[video]\naspect_ratio = \"5:4\"\n").error,
              "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
              "\"16:9\"): 5:4");
}

// Compares complete messages, since the section and key named in them are what lets a game author
// find the faulty entry. Changing the wording in the loader means changing the row here as well.
TEST(RuntimeConfig, RejectedKeysNameSectionAndKey)
{
    // debug_port reports 65536 itself, so it is tested before being narrowed. Routes clash on arm
    // and first LBA alone: [5] and [5, 6], both with arm 1, count as duplicates. The ninth gate
    // predicate has size 3, which would be refused by itself, yet the expected message is about
    // the number of predicates, so the count is tested first. A floor that fits 32 bits is printed
    // as 0x0000FFFF, and a larger one in decimal.
    const std::pair<std::string, std::string> cases[] = {
        {"[runtime]\ndebug_port = 65536\n", "[runtime] debug_port out of range (0..65535): 65536"},
        {"[runtime]\ndebug_port = -1\n", "[runtime] debug_port out of range (0..65535): -1"},
        {"[runtime]\ncontroller = \"\"\n", "[runtime] controller must be 'digital' or 'dualshock', got ''"},
        {"[runtime]\ninstant_max_per_frame = 0\n", "[runtime] instant_max_per_frame out of range (1..4096): 0"},
        {"[runtime]\nwarm_cd_routes = []\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = []\n",
         "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
        {"[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [5]\n[[runtime.warm_cd_routes]]\narm_lba = 1\nlbas = [5, 6]\n",
         "[[runtime.warm_cd_routes]] entry 1 duplicates route arm 1 / first LBA 5"},
        {"[[runtime.warm_cd_routes]]\nlbas = [5]\n", "[[runtime.warm_cd_routes]] entry 0 arm_lba and lbas are required"},
        {"[runtime]\noverlay_capture_persist_dir = \"C:/x\"\n",
         "runtime.overlay_capture_persist_dir must be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = 'a\\..\\b'\n",
         "runtime.overlay_capture_persist_dir must stay inside the project"},
        {"[runtime]\noverlay_region_floor = \"FFFF\"\n",
         "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): "
         "0x0000FFFF"},
        {"[runtime]\noverlay_region_floor = 4294967296\n",
         "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): "
         "4294967296"},
        {"[velotta_timing]\nextra_late = 61\n", "[velotta_timing] extra_late out of range (0..60): 61"},
        {"[timing]\nguest_cycle_scale = 65\n", "[timing] guest_cycle_scale must be 1..64"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x80010001, value = 1, size = 2}\n",
         "[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4"},
        {"[timing]\nguest_cycle_scale_gate = [" + std::string(9 * 0, ' ') +
             "{addr=0,value=0},{addr=0,value=0},{addr=0,value=0},{addr=0,value=0},{addr=0,value=0},"
             "{addr=0,value=0},{addr=0,value=0},{addr=0,value=0},{addr=1,value=0,size=3}]\n",
         "[timing] guest_cycle_scale_gate: at most 8 predicates"},
        {"[video]\nsupersample = 0.99\n", "[video] supersample out of range (1.0..4.0): 0.99"},
        {"[video]\nbloom = 2.01\n", "[video] bloom out of range (0.0..2.0): 2.01"},
        {"[video]\nvsync = \"ON\"\n", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": ON"},
        {"[video]\nframe_interpolation_fps = 60\n", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[video]\nfmv_skip_no_xa_hold = 3601\n", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        {"[video]\npgxp_seam = \"narrow\"\n", "[video] pgxp_seam must be \"off\", \"fine\" or \"wide\""},
        {"[video]\nanisotropic_filtering = 4294967297\n", ""},  // narrowed to 1: accepted
        {"[audio]\nbuffer_ms = 501\n", "[audio] buffer_ms out of range (30..500): 501"},
        {"[controller]\np1_mode = \"HyBrid\"\n",
         "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml "
         "value. Use \"analog\" or \"digital\" here."},
        {"[controller]\nmultitap_port = 3\n", "[controller] multitap_port must be 1 or 2, got 3"},
        {"[controller]\ndirect_shortcut = \"Rewind\"\n",
         "[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or fast_forward_toggle, got "
         "'Rewind'"},
        {"[controller]\ndirect_shortcut = \"fast_forward_toggle\"\n",
         "[controller] direct_shortcut needs direct_shortcut_button"},
        {"[controller]\nanti_deadzone = -1\n", "[controller] anti_deadzone out of range (0..32767): -1"},
    };
    for (const auto& [toml, message] : cases) {
        const LoadedGameToml r = load_with(toml);
        // An empty expected message stands for a load that succeeds. ok and error are checked
        // separately, so a load that fails without a message, or succeeds and leaves one behind,
        // is caught too.
        EXPECT_EQ(r.ok, message.empty()) << toml;
        EXPECT_EQ(r.error, message) << toml;
    }
}

// Fills one file with keys that compete or get rewritten on the way in, and checks which one wins
// and in what form the value is stored. A second file then covers further keys, some of them with
// the opposite kind of value.
TEST(RuntimeConfig, ValuesAndPrecedence)
{
    // Keeps a tree of its own instead of calling load_with(), because the expected paths below are
    // built from tree.root() after the load.
    TempTree tree;
    const LoadedGameToml r = load_game_toml(
        tree, kMinimalGameToml +
                  "[localization]\nlanguage = \"fr\"\ndefault = \"de\"\nlanguages = [{code = \"en\"}, {code = \"\"}, "
                  "{label = \"x\"}, {code = \"ja\", label = \"Japanese\"}]\n"
                  "[runtime]\nlanguage = \"ja\"\ncontroller = \"DualShock\"\nmemcard_dir = \"cards\"\n"
                  "overlay_region_floor = 0x80010000\noverlay_autocompile_cmd = \"\"\n"
                  "[[runtime.warm_cd_routes]]\narm_lba = 16\nlbas = [20, 21]\n"
                  "[timing]\nguest_cycle_scale = 64\nguest_cycle_scale_gate = {addr = 0x80100000, value = 3}\n"
                  "[video]\nsupersample = 1.25\nscanline_strength = 1.5\ndithering = \"scaled\"\n"
                  "texture_filtering = \"xbr\"\npost_shader = \"fx/chain.pfx\"\nvsync = \"adaptive\"\n"
                  "[controller]\ndefault_analog = false\np2_mode = \"analog\"\np1_device = \"\"\n"
                  "direct_shortcut_button = \"back\"\n");
    ASSERT_TRUE(r.ok) << r.error;
    const RuntimeConfig& rc = r.config.runtime;
    // Three keys name a language: [localization] language is fr, its default is de, and [runtime]
    // language is ja. The runtime key wins. Without it default beats language, as a later row
    // shows with de over fr.
    EXPECT_EQ(rc.language, "ja");
    // Four entries were written and two are kept. The entry with an empty code and the one that
    // has just a label are dropped without an error, since neither names a language.
    ASSERT_EQ(rc.languages.size(), 2u);
    // An entry without a label uses its code as the label, so a reader of the list has something
    // to show for it.
    EXPECT_EQ(rc.languages[0].label, "en");
    EXPECT_EQ(rc.languages[1].label, "Japanese");
    // The file says DualShock. The word is stored in lower case, so code that reads this field can
    // compare with one spelling.
    EXPECT_EQ(rc.controller, "dualshock");
    // A relative path is joined to the project folder, so the stored value does not depend on the
    // directory the program is started from. post_shader below is treated the same way.
    EXPECT_EQ(rc.memcard_dir, (tree.root() / "cards").string());
    // The range is judged on the physical part, here 0x10000, the lowest value allowed, but the
    // number is stored with its KSEG0 prefix still on it.
    EXPECT_EQ(rc.overlay_region_floor, 0x80010000u);
    // An empty command counts as no command, so the flag stays false although the key is in the
    // file. window_title differs: a later row expects an empty title to set its flag.
    EXPECT_FALSE(rc.has_overlay_autocompile_cmd);
    ASSERT_EQ(rc.warm_cd_routes.size(), 1u);
    // The route did not give this key and gets 32. A route may set its own number from 1 to 4096,
    // and a missing one is not an error.
    EXPECT_EQ(rc.warm_cd_routes[0].instant_max_per_frame, 32);
    // The gate was written as a single inline table instead of an array, and it becomes a list
    // with one predicate. Readers of the configuration can loop over the list in both cases.
    ASSERT_EQ(rc.guest_cycle_scale_gate.size(), 1u);
    // Without size and mask a predicate covers a full 32-bit word: four bytes, with the mask bits
    // all set. The address must then be a multiple of 4, which 0x80100000 is.
    EXPECT_EQ(rc.guest_cycle_scale_gate[0].size, 4u);
    EXPECT_EQ(rc.guest_cycle_scale_gate[0].mask, 0xFFFFFFFFu);
    // Held in thousandths, so 1.25 becomes 1250. The conversion rounds instead of cutting off: a
    // later row expects 1001 for 1.0005.
    EXPECT_EQ(rc.supersample, 1250);
    // Out-of-range strengths are clamped, not refused: 1.5 becomes 1.0 here, and a later row turns
    // -1 into 0.0. supersample and bloom behave differently and reject such a value with a
    // message.
    EXPECT_EQ(rc.scanline_strength, 1.0);
    // scaled is another word for on. Its code 1 is also the default, so this line shows that the
    // word is accepted and does not end up as one of the other codes.
    EXPECT_EQ(rc.dithering, 1);
    EXPECT_EQ(rc.texture_filtering, 3);
    EXPECT_EQ(rc.post_shader, (tree.root() / "fx/chain.pfx").string());
    // The vsync codes are -1 for adaptive, 0 for off and immediate, 1 for on and 2 for vrr. A
    // negative value is therefore a real choice here and not a mark for an unset key.
    EXPECT_EQ(rc.vsync, -1);
    // default_analog = false first puts both pads on digital (2), then p2_mode = "analog" moves
    // pad 2 back to 1. A key for one pad overrides the default for both, wherever it stands in the
    // section.
    EXPECT_EQ(rc.p1_mode, 2);
    EXPECT_EQ(rc.p2_mode, 1);
    EXPECT_TRUE(rc.has_pad_modes);
    // An empty device name is treated like a missing key, so the flag stays false.
    EXPECT_FALSE(rc.has_p1_device);
    // The file names the button back but no direct_shortcut, and a button without a shortcut is
    // dropped, leaving the field empty. The reverse is stricter: a shortcut without the button key
    // is an error, as RejectedKeysNameSectionAndKey shows.
    EXPECT_EQ(rc.direct_shortcut_button, "");

    // A separate file, because a key may appear once in a TOML table. overlay_autocompile_cmd was
    // empty in the first file and has a value here, so both outcomes of its flag are seen.
    const LoadedGameToml more = load_with(
        "[runtime]\nidle_skip = true\noverlay_autocompile_cmd = \"make overlay\"\n"
        "overlay_native_block = [\"80010000\"]\n"
        "[video]\nsupersample_disable_at_lines = 480\nantialiasing_mode = \"off\"\npgxp_mod_only = true\n"
        "[controller]\np2_analog = false\nlock_mode = true\nanti_deadzone = 0\n");
    ASSERT_TRUE(more.ok) << more.error;
    const RuntimeConfig& m = more.config.runtime;
    EXPECT_TRUE(m.idle_skip);
    EXPECT_TRUE(m.has_overlay_autocompile_cmd);
    EXPECT_EQ(m.overlay_autocompile_cmd, "make overlay");
    // Addresses in this list are hexadecimal texts without a 0x prefix, so "80010000" is read in
    // base 16 as 0x80010000.
    EXPECT_EQ(m.overlay_native_block, std::vector<uint32_t>{0x80010000});
    EXPECT_EQ(m.supersample_disable_at_lines, 480);
    EXPECT_EQ(m.antialiasing_mode, 0);
    EXPECT_TRUE(m.pgxp_mod_only);
    // p2_analog is the boolean way to say what p2_mode says with a word. Both end up in the same
    // field, so code that reads the pad mode need not know which key the file used.
    EXPECT_EQ(m.p2_mode, LumivaneV4::kPadModeDigital);
    EXPECT_TRUE(m.lock_mode);
    // A deadzone of 0 looks like no setting at all. The flag records that the game wrote the 0 on
    // purpose.
    EXPECT_TRUE(m.has_anti_deadzone);
    EXPECT_EQ(m.anti_deadzone, 0);
}

namespace {

// Builds count routes that share the first LBA 1 and have arm_lba 0, 1, 2 and so on. The arms must
// differ, since two routes with the same arm and first LBA are duplicates and the text would then
// be refused for the wrong reason. The tests use 16, the largest number that loads, and 17.
std::string routes_toml(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) text += "[[runtime.warm_cd_routes]]\narm_lba = " + std::to_string(i) + "\nlbas = [1]\n";
    return text;
}

// Builds one route in the singular table [runtime.warm_cd_route], with the LBAs 0 to count - 1.
// The tests use 64, the longest list that loads, and 65, the first that is refused.
std::string lbas_toml(int count)
{
    std::string text = "[runtime.warm_cd_route]\narm_lba = 0\nlbas = [";
    // TOML allows a comma after the last element of an array, so the loop needs no special case
    // for the end. gate_toml() relies on the same rule.
    for (int i = 0; i < count; ++i) text += std::to_string(i) + ",";
    return text + "]\n";
}

// Builds count predicates at the addresses 0, 4, 8 and so on. They leave out size, which then
// defaults to 4, so the step of 4 keeps each address aligned and leaves the count as the one thing
// to refuse. Eight load, with the last at 4 * 7 = 28; nine do not.
std::string gate_toml(int count)
{
    std::string text = "[timing]\nguest_cycle_scale_gate = [";
    for (int i = 0; i < count; ++i) text += "{addr = " + std::to_string(4 * i) + ", value = 0},";
    return text + "]\n";
}

}  // namespace

// Each key alone, with a value its default does not have: the row's check fails
// on the defaults and holds after the load.
TEST(RuntimeConfig, EveryKeyReachesItsField)
{
    using C = const RuntimeConfig&;
    struct Row {
        // A std::string, because rows such as routes_toml(16) are built at run time.
        std::string toml;
        // A lambda converts to this plain function pointer as long as it captures nothing. The
        // check can then depend on nothing but the configuration passed in, and the same function
        // runs on the defaults and on the loaded result.
        bool (*holds)(C);
    };
    // A value that equals its default cannot make the check fail beforehand, so such rows add a
    // second key that does change something. vsync = "vsync" gives 1, which is the default, and
    // scanlines = true supplies the difference. Other rows use a window_width of 640 to 642 for
    // this. A row for a new key has to follow the same pattern. languages written as a plain
    // string is ignored without an error and leaves the list empty.
    const Row rows[] = {
        {"[localization]\nlanguage = \"fr\"\n", [](C c) { return c.language == "fr"; }},
        {"[localization]\nlanguage = \"fr\"\ndefault = \"de\"\n", [](C c) { return c.language == "de"; }},
        {"[localization]\ndefault = \"de\"\nlanguages = \"en\"\n",
         [](C c) { return c.language == "de" && c.languages.empty(); }},
        {"[localization]\nlanguages = [{code = \"pt\", label = \"Portugues\"}]\n",
         [](C c) { return c.languages.size() == 1 && c.languages[0].code == "pt" && c.languages[0].label == "Portugues"; }},
        {"[runtime]\nlanguage = \"ja\"\n", [](C c) { return c.language == "ja"; }},
        {"[localization]\nlanguage = \"fr\"\n[runtime]\nwindow_title = \"x\"\n",
         [](C c) { return c.language == "fr"; }},
        {"[runtime]\ndebug_port = 0\n", [](C c) { return c.has_debug_port && c.debug_port == 0; }},
        {"[runtime]\ndebug_port = 65535\n", [](C c) { return c.has_debug_port && c.debug_port == 65535; }},
        {"[runtime]\nwindow_title = \"\"\n", [](C c) { return c.has_window_title && c.window_title.empty(); }},
        {"[runtime]\nwindow_title = \"Brine\"\n", [](C c) { return c.has_window_title && c.window_title == "Brine"; }},
        {"[runtime]\ncontroller = \"Digital\"\n", [](C c) { return c.has_controller && c.controller == "digital"; }},
        {"[runtime]\nmemcard_dir = \"cards\"\n",
         [](C c) { return c.has_memcard_dir && c.memcard_dir.size() > 6 && c.memcard_dir.ends_with("/cards"); }},
        {"[runtime]\ndisc_speed = \"2x\"\n", [](C c) { return c.has_disc_speed && c.disc_speed == "2x"; }},
        {"[runtime]\ninstant_max_per_frame = 1\n",
         [](C c) { return c.has_instant_max_per_frame && c.instant_max_per_frame == 1; }},
        {"[runtime]\ninstant_max_per_frame = 4096\n",
         [](C c) { return c.has_instant_max_per_frame && c.instant_max_per_frame == 4096; }},
        {"[runtime.warm_cd_route]\narm_lba = 5\nlbas = [7]\n",
         [](C c) {
             // The singular table feeds the same list as [[runtime.warm_cd_routes]], so readers
             // have one place to look. When a file uses both, the singular route comes first: in
             // the row with arm 3 twice, index 1 is the array's route with LBA 8.
             return c.warm_cd_routes.size() == 1 && c.warm_cd_routes[0].arm_lba == 5 &&
                    c.warm_cd_routes[0].lbas == std::vector<int32_t>{7} && c.warm_cd_routes[0].instant_max_per_frame == 32;
         }},
        // Routes that share only the arm or only the first LBA are distinct.
        {"[[runtime.warm_cd_routes]]\narm_lba = 0\nlbas = [2147483647, 0]\ninstant_max_per_frame = 4096\n"
         "[[runtime.warm_cd_routes]]\narm_lba = 0\nlbas = [1]\ninstant_max_per_frame = 1\n"
         "[[runtime.warm_cd_routes]]\narm_lba = 2147483647\nlbas = [2147483647]\n",
         [](C c) {
             // The pairs of arm and first LBA are (0, 2147483647), (0, 1) and (2147483647,
             // 2147483647): neighbours share one half but not both. 0 and 2147483647, the largest
             // int32_t, are the two ends of the range. The order of lbas is kept as written, which
             // matters because the first one identifies the route.
             const auto& r = c.warm_cd_routes;
             // The size is tested first on purpose. This check also runs on the defaults, where
             // the list is empty, and && stops there before r[0] is read. A new row that indexes a
             // list needs the same guard.
             return r.size() == 3 && r[0].arm_lba == 0 && r[0].lbas == std::vector<int32_t>{2147483647, 0} &&
                    r[0].instant_max_per_frame == 4096 && r[1].lbas == std::vector<int32_t>{1} &&
                    r[1].instant_max_per_frame == 1 && r[2].arm_lba == 2147483647 && r[2].instant_max_per_frame == 32;
         }},
        {"[runtime.warm_cd_route]\narm_lba = 3\nlbas = [9]\n[[runtime.warm_cd_routes]]\narm_lba = 3\nlbas = [8]\n",
         [](C c) { return c.warm_cd_routes.size() == 2 && c.warm_cd_routes[1].lbas.front() == 8; }},
        {routes_toml(16), [](C c) { return c.warm_cd_routes.size() == 16 && c.warm_cd_routes[15].arm_lba == 15; }},
        {lbas_toml(64), [](C c) { return c.warm_cd_routes.size() == 1 && c.warm_cd_routes[0].lbas.size() == 64; }},
        {"[runtime]\nfast_boot = true\n", [](C c) { return c.fast_boot; }},
        {"[runtime]\nopenbios = false\n", [](C c) { return !c.openbios; }},
        {"[runtime]\nbios_hle = false\n", [](C c) { return !c.bios_hle; }},
        {"[runtime]\nbios_hle_keep_intro = true\n", [](C c) { return c.bios_hle_keep_intro; }},
        {"[runtime]\nhide_hidden_mod_features = true\n", [](C c) { return c.hide_hidden_mod_features; }},
        {"[runtime]\nhle_scheduler = false\n", [](C c) { return !c.hle_scheduler; }},
        {"[runtime]\noverlay_cache = true\n", [](C c) { return c.overlay_cache; }},
        {"[runtime]\noverlay_capture_history = true\n", [](C c) { return c.overlay_capture_history; }},
        {"[runtime]\noverlay_capture_persist_dir = \"caps/run\"\n",
         [](C c) { return c.overlay_capture_persist_dir == "caps/run"; }},
        {"[runtime]\nturbo_loads = true\n", [](C c) { return c.turbo_loads && c.has_turbo_loads; }},
        {"[runtime]\nturbo_loads = false\n", [](C c) { return !c.turbo_loads && c.has_turbo_loads; }},
        {"[runtime]\noffer_turbo_loads = true\n", [](C c) { return c.offer_turbo_loads && c.has_offer_turbo_loads; }},
        {"[runtime]\noffer_turbo_loads = false\n", [](C c) { return !c.offer_turbo_loads && c.has_offer_turbo_loads; }},
        {"[runtime]\nturbo_audio_sink = true\n", [](C c) { return c.turbo_audio_sink; }},
        {"[runtime]\nidle_skip_store_counters = true\n", [](C c) { return c.idle_skip_store_counters; }},
        {"[runtime]\nidle_skip_store_counter_sites = [\"80010000\", \"8001FFFC\"]\n",
         [](C c) { return c.idle_skip_store_counter_sites == std::vector<uint32_t>{0x80010000, 0x8001FFFC}; }},
        {"[runtime]\nidle_skip = true\n", [](C c) { return c.idle_skip; }},
        {"[runtime]\noverlay_autocompile_cmd_tcc = \"tcc -c\"\n",
         [](C c) { return c.has_overlay_autocompile_cmd_tcc && c.overlay_autocompile_cmd_tcc == "tcc -c"; }},
        {"[runtime]\noverlay_autocompile_cmd_tcc = \"\"\noverlay_backend = \"tcc\"\n",
         [](C c) { return !c.has_overlay_autocompile_cmd_tcc && c.overlay_backend == "tcc"; }},
        {"[runtime]\noverlay_autocompile_cmd = \"\"\noverlay_backend = \"gcc\"\n",
         [](C c) { return !c.has_overlay_autocompile_cmd && c.overlay_backend == "gcc"; }},
        {"[runtime]\noverlay_region_floor = 0x10000\n",
         [](C c) { return c.has_overlay_region_floor && c.overlay_region_floor == 0x10000; }},
        {"[runtime]\noverlay_region_floor = 0x7FFFFF\n", [](C c) { return c.overlay_region_floor == 0x7FFFFF; }},
        {"[runtime]\noverlay_region_floor = \"A07FFFFF\"\n",
         [](C c) { return c.has_overlay_region_floor && c.overlay_region_floor == 0xA07FFFFF; }},
        {"[runtime]\noverlay_native_block = [\"80010000\", \"80020000\"]\n",
         [](C c) { return c.overlay_native_block == std::vector<uint32_t>{0x80010000, 0x80020000}; }},
        {"[velotta_timing]\n", [](C c) { return c.velotta_timing_present && c.velotta_timing_mode == "stock"; }},
        {"[velotta_timing]\nmode = \"Late\"\nextra_early = 60\nextra_late = 60\n",
         [](C c) {
             // Late is stored as late, in lower case, and 60 is the upper end for both extras. The
             // next row sets extra_early alone and expects extra_late to stay 0, so neither key
             // drags the other along. Without a mode key the section means stock.
             return c.velotta_timing_mode == "late" && c.velotta_timing_extra_early == 60 && c.velotta_timing_extra_late == 60;
         }},
        {"[velotta_timing]\nextra_early = 1\n",
         [](C c) { return c.velotta_timing_extra_early == 1 && c.velotta_timing_extra_late == 0; }},
        {"[timing]\nguest_cycle_scale = 2\n", [](C c) { return c.guest_cycle_scale == 2; }},
        {"[timing]\nguest_cycle_scale = 1\nguest_cycle_scale_gated = true\n",
         [](C c) { return c.guest_cycle_scale == 1 && c.guest_cycle_scale_gated; }},
        {"[velotta_timing]\nmode = \"early\"\nextra_early = 0\nextra_late = 0\n",
         [](C c) { return c.velotta_timing_mode == "early" && c.velotta_timing_extra_early == 0 && c.velotta_timing_extra_late == 0; }},
        {"[timing]\nguest_cycle_scale_gated = true\n", [](C c) { return c.guest_cycle_scale_gated; }},
        {"[timing]\nguest_cycle_scale_batch = true\n", [](C c) { return c.guest_cycle_scale_batch; }},
        {"[timing]\nguest_cycle_scale_gate = [{addr = 0x80010001, value = 0xFFFFFFFF, size = 1, mask = 0xFF}, "
         "{addr = 0x80010002, value = 0, size = 2, mask = 0}, {addr = 0x007FFFFC, value = 1}]\n",
         [](C c) {
             // Alignment follows the size: the odd address 0x80010001 is fine for one byte, and
             // 0x80010002 for two. 0x007FFFFC is the last aligned word below 0x00800000 and is
             // given without a segment prefix. The value 0xFFFFFFFF with size 1 and the mask 0 are
             // both stored as written, so the loader does not trim a predicate to its size.
             const auto& g = c.guest_cycle_scale_gate;
             return g.size() == 3 && g[0].addr == 0x80010001 && g[0].value == 0xFFFFFFFF && g[0].size == 1 &&
                    g[0].mask == 0xFF && g[1].addr == 0x80010002 && g[1].size == 2 && g[1].mask == 0 &&
                    g[2].addr == 0x007FFFFC && g[2].value == 1 && g[2].size == 4 && g[2].mask == 0xFFFFFFFF;
         }},
        {gate_toml(8), [](C c) { return c.guest_cycle_scale_gate.size() == 8 && c.guest_cycle_scale_gate[7].addr == 28; }},
        // The first word of every choice is code 0 (the second of dithering 1).
        {"[video]\nfmv_filter = \"nearest\"\ntexture_filtering = \"nearest\"\ntexture_lod = \"off\"\n"
         "antialiasing_mode = \"off\"\npgxp_seam = \"off\"\nframe_generation_method = \"redraw\"\ncrt_filter = \"raw\"\n"
         "dithering = \"scaled\"\nvsync = \"on\"\nrenderer = \"opengl\"\nscanlines = true\n",
         [](C c) {
             // A word's code is its position in the choice list: nearest, bilinear, sharp and
             // bicubic give 0 to 3 for fmv_filter, and raw, crt, composite and trinitron give 0 to
             // 3 for crt_filter. A word inserted in the middle would shift the codes after it.
             // dithering, vsync and renderer equal their defaults here, and scanlines is what
             // makes the row fail before the load.
             return c.fmv_filter == 0 && c.texture_filtering == 0 && c.texture_lod == 0 && c.antialiasing_mode == 0 &&
                    c.pgxp_seam == 0 && c.frame_generation_method == 0 && c.crt_filter == 0 && c.dithering == 1 &&
                    c.vsync == 1 && c.renderer == RendererKind::OpenGL && c.scanlines;
         }},
        {"[video]\nsupersampling = 32\n", [](C c) { return c.supersampling == 32; }},
        {"[video]\nsupersampling = 1\nanisotropic_filtering = 1\nscanlines = true\n",
         [](C c) { return c.supersampling == 1 && c.anisotropic_filtering == 1 && c.scanlines; }},
        {"[video]\ndepth24_trailing_margin = 0\n",
         [](C c) { return c.has_depth24_trailing_margin && c.depth24_trailing_margin == 0; }},
        {"[video]\ndepth24_trailing_margin = 64\n", [](C c) { return c.depth24_trailing_margin == 64; }},
        {"[video]\nfmv_crop_to_picture = true\n", [](C c) { return c.fmv_crop_to_picture; }},
        {"[video]\ndynamic_resolution = true\n", [](C c) { return c.dynamic_resolution; }},
        {"[video]\ndynamic_resolution_min = 1080\n", [](C c) { return c.dynamic_resolution_min == 1080; }},
        {"[video]\nresolution_reference_lines = 120\n", [](C c) { return c.resolution_reference_lines == 120; }},
        {"[video]\nresolution_reference_lines = 1024\n", [](C c) { return c.resolution_reference_lines == 1024; }},
        {"[video]\nmatch_display_max_lines = 240\n", [](C c) { return c.match_display_max_lines == 240; }},
        {"[video]\nmatch_display_max_lines = 8640\n", [](C c) { return c.match_display_max_lines == 8640; }},
        {"[video]\nmatch_display_max_lines = 0\nsupersample_disable_at_lines = 0\nwindow_width = 640\n",
         [](C c) { return c.match_display_max_lines == 0 && c.supersample_disable_at_lines == 0 && c.window_width == 640; }},
        {"[video]\nsupersample_disable_at_lines = 8640\n", [](C c) { return c.supersample_disable_at_lines == 8640; }},
        {"[video]\nsupersample_disable_at_lines = 240\n", [](C c) { return c.supersample_disable_at_lines == 240; }},
        {"[video]\nwindow_width = 7680\n", [](C c) { return c.window_width == 7680; }},
        {"[video]\nantialiasing = false\n", [](C c) { return !c.antialiasing; }},
        {"[video]\nantialiasing_mode = \"fxaa\"\n", [](C c) { return c.antialiasing_mode == 1; }},
        {"[video]\nantialiasing_mode = \"fxaa_hq\"\n", [](C c) { return c.antialiasing_mode == 2; }},
        {"[video]\nbloom = 2\n", [](C c) { return c.bloom == 2.0f; }},
        {"[video]\nbloom = 0.5\n", [](C c) { return c.bloom == 0.5f; }},
        {"[video]\nbloom = 0.0\npost_shader = \"\"\nwindow_width = 641\n",
         [](C c) { return c.bloom == 0.0f && c.post_shader.empty() && c.window_width == 641; }},
        {"[video]\nsupersample = 4\n", [](C c) { return c.supersample == 4000; }},
        {"[video]\nsupersample = 1.0\nwindow_width = 642\n", [](C c) { return c.supersample == 1000 && c.window_width == 642; }},
        {"[video]\nsupersample = 1.0005\n", [](C c) { return c.supersample == 1001; }},
        {"[video]\ntexture_filtering = \"bilinear\"\n", [](C c) { return c.texture_filtering == 1; }},
        {"[video]\nfmv_filter = \"bilinear\"\n", [](C c) { return c.fmv_filter == 1; }},
        {"[video]\nfmv_filter = \"sharp\"\n", [](C c) { return c.fmv_filter == 2; }},
        {"[video]\nfmv_filter = \"bicubic\"\n", [](C c) { return c.fmv_filter == 3; }},
        {"[video]\nrenderer = \"software\"\n", [](C c) { return c.renderer == RendererKind::Software; }},
        {"[video]\nrenderer = \"vulkan\"\n", [](C c) { return c.renderer == RendererKind::Vulkan; }},
        {"[video]\noffer_vulkan = true\n", [](C c) { return c.offer_vulkan; }},
        {"[video]\ngeometry_correction = true\n", [](C c) { return c.geometry_correction; }},
        {"[video]\nperspective_texturing = true\n", [](C c) { return c.perspective_texturing; }},
        {"[video]\npgxp_cpu_mode = true\n", [](C c) { return c.pgxp_cpu_mode; }},
        {"[video]\npgxp_tolerance = 2\n", [](C c) { return c.has_pgxp_tolerance && c.pgxp_tolerance == 2.0; }},
        {"[video]\npgxp_position_fallback = false\n",
         [](C c) { return c.has_pgxp_position_fallback && !c.pgxp_position_fallback; }},
        {"[video]\npgxp_preserve_projection = true\n", [](C c) { return c.pgxp_preserve_projection; }},
        {"[video]\nfmv_chroma_smoothing = true\n", [](C c) { return c.fmv_chroma_smoothing; }},
        {"[video]\ntexture_lod = \"mipmap\"\n", [](C c) { return c.texture_lod == 1; }},
        {"[video]\nanisotropic_filtering = 16\n", [](C c) { return c.anisotropic_filtering == 16; }},
        {"[video]\naccurate_blending = false\n", [](C c) { return !c.accurate_blending; }},
        {"[video]\ndithering = \"off\"\n", [](C c) { return c.dithering == 0; }},
        {"[video]\ndithering = \"fine\"\n", [](C c) { return c.dithering == 2; }},
        {"[video]\ndithering = \"on\"\nscanlines = true\n", [](C c) { return c.dithering == 1 && c.scanlines; }},
        {"[video]\ndithering = \"off\"\n[controller]\nlock_mode = true\n", [](C c) { return c.lock_mode && c.dithering == 0; }},
        {"[video]\npgxp_depth_buffer = true\n", [](C c) { return c.pgxp_depth_buffer; }},
        {"[video]\npgxp_color_correction = true\n", [](C c) { return c.pgxp_color_correction; }},
        {"[video]\npgxp_depth_threshold = 12.5\n", [](C c) { return c.pgxp_depth_threshold == 12.5; }},
        {"[video]\npgxp_depth_threshold = 7\n", [](C c) { return c.pgxp_depth_threshold == 7.0; }},
        {"[video]\npgxp_seam = \"fine\"\n", [](C c) { return c.pgxp_seam == 1; }},
        {"[video]\npgxp_seam = \"wide\"\n", [](C c) { return c.pgxp_seam == 2; }},
        {"[video]\npgxp_mod_only = true\n", [](C c) { return c.pgxp_mod_only; }},
        {"[video]\ncrt_filter = \"crt\"\n", [](C c) { return c.crt_filter == 1; }},
        {"[video]\ncrt_filter = \"composite\"\n", [](C c) { return c.crt_filter == 2; }},
        {"[video]\ncrt_filter = \"trinitron\"\n", [](C c) { return c.crt_filter == 3; }},
        {"[video]\ncrt_filter = \"raw\"\nscanlines = true\n", [](C c) { return c.crt_filter == 0 && c.scanlines; }},
        {"[video]\nscanline_strength = -1\n", [](C c) { return c.scanline_strength == 0.0; }},
        {"[video]\nscanline_strength = 0.25\n", [](C c) { return c.scanline_strength == 0.25; }},
        {"[video]\nauto_skip_fmv = true\n", [](C c) { return c.auto_skip_fmv; }},
        {"[video]\noffer_skip_fmv = false\n", [](C c) { return !c.offer_skip_fmv; }},
        {"[video]\nfmv_skip_total_table = 0x80012345\nfmv_skip_movie_id = 7\nfmv_skip_end_total = -3\n",
         [](C c) {
             // The address lies above the largest int32_t, so it is stored as the negative number
             // with the same 32 bits, -2147409083. Casting back to uint32_t gives 0x80012345
             // again. The end total of -3 shows that this key takes negative numbers as they are.
             return c.fmv_skip_total_table == int32_t(0x80012345) && c.fmv_skip_movie_id == 7 && c.fmv_skip_end_total == -3;
         }},
        {"[video]\nfmv_skip_no_xa = true\n", [](C c) { return c.fmv_skip_no_xa; }},
        {"[video]\nfmv_skip_no_xa_hold = 3600\n", [](C c) { return c.fmv_skip_no_xa_hold == 3600; }},
        {"[video]\nfmv_skip_no_xa_hold = 4\nscanlines = true\n", [](C c) { return c.fmv_skip_no_xa_hold == 4 && c.scanlines; }},
        {"[video]\nlow_latency_input = false\n", [](C c) { return !c.low_latency_input; }},
        {"[video]\ntexture_window_batching = true\n", [](C c) { return c.texture_window_batching; }},
        {"[video]\nrender_thread = true\n", [](C c) { return c.render_thread; }},
        {"[video]\noffer_render_pipeline = false\n", [](C c) { return !c.offer_render_pipeline; }},
        {"[video]\npresent_thread = true\n", [](C c) { return c.present_thread; }},
        {"[video]\nframe_generation = true\n", [](C c) { return c.frame_generation; }},
        {"[video]\nframe_generation_method = \"reprojection\"\n", [](C c) { return c.frame_generation_method == 1; }},
        {"[video]\nvsync = \"off\"\n", [](C c) { return c.vsync == 0; }},
        {"[video]\nvsync = \"immediate\"\n", [](C c) { return c.vsync == 0; }},
        {"[video]\nvsync = \"vrr\"\n", [](C c) { return c.vsync == 2; }},
        {"[video]\nvsync = \"vsync\"\nscanlines = true\n", [](C c) { return c.vsync == 1 && c.scanlines; }},
        {"[video]\nframe_interpolation = true\n", [](C c) { return c.frame_interpolation; }},
        {"[video]\nframe_interpolation_fps = 90\n", [](C c) { return c.frame_interpolation_fps == 90; }},
        {"[video]\nframe_interpolation_fps = 0\nscanlines = true\n",
         [](C c) { return c.frame_interpolation_fps == 0 && c.scanlines; }},
        {"[video]\noffer_frame_interpolation = false\n", [](C c) { return !c.offer_frame_interpolation; }},
        {"[video]\naspect_ratio = \"21:9\"\n", [](C c) { return c.aspect_ratio_w == 21 && c.aspect_ratio_h == 9; }},
        {"[launcher]\nquick_controls = true\n", [](C c) { return c.quick_controls; }},
        {"[audio]\nbuffer_ms = 30\n", [](C c) { return c.buffer_ms == 30; }},
        {"[audio]\nbuffer_ms = 500\nspu_hq = true\n", [](C c) { return c.buffer_ms == 500 && c.spu_hq; }},
        {"[controller]\ndefault_analog = true\n",
         [](C c) { return c.has_pad_modes && c.p1_mode == 1 && c.p2_mode == 1; }},
        {"[controller]\ndefault_analog = false\n", [](C c) { return c.p1_mode == 2 && c.p2_mode == 2; }},
        {"[controller]\np1_analog = false\n", [](C c) { return c.has_pad_modes && c.p1_mode == 2 && c.p2_mode == 1; }},
        {"[controller]\np2_analog = false\n", [](C c) { return c.has_pad_modes && c.p1_mode == 1 && c.p2_mode == 2; }},
        {"[controller]\ndefault_analog = false\np1_analog = true\n", [](C c) { return c.p1_mode == 1 && c.p2_mode == 2; }},
        {"[controller]\ndefault_analog = false\np2_analog = true\n", [](C c) { return c.p1_mode == 2 && c.p2_mode == 1; }},
        {"[controller]\ndefault_mode = \"Digital\"\n",
         [](C c) { return c.has_pad_modes && c.p1_mode == 2 && c.p2_mode == 2; }},
        {"[controller]\ndefault_mode = \"analog\"\n", [](C c) { return c.has_pad_modes && c.p1_mode == 1; }},
        {"[controller]\np1_mode = \"DIGITAL\"\n", [](C c) { return c.has_pad_modes && c.p1_mode == 2 && c.p2_mode == 1; }},
        {"[controller]\np2_mode = \"digital\"\n", [](C c) { return c.has_pad_modes && c.p1_mode == 1 && c.p2_mode == 2; }},
        // An unknown mode falls back to analog.
        {"[controller]\ndefault_mode = \"digital\"\np1_mode = \"pad\"\n",
         [](C c) { return c.p1_mode == 1 && c.p2_mode == 2; }},
        {"[controller]\ndefault_analog = false\np2_mode = \"Analog\"\n",
         [](C c) { return c.p1_mode == 2 && c.p2_mode == 1; }},
        {"[controller]\np1_device = \"keyboard\"\n", [](C c) { return c.has_p1_device && c.p1_device == "keyboard"; }},
        {"[controller]\np2_device = \"gamepad\"\n", [](C c) { return c.has_p2_device && c.p2_device == "gamepad"; }},
        {"[controller]\np2_device = \"\"\nlock_device = true\n",
         [](C c) { return !c.has_p2_device && c.lock_device; }},
        {"[controller]\ndeadzone = 0\n", [](C c) { return c.has_deadzone && c.deadzone == 0; }},
        {"[controller]\ndeadzone = 32767\n", [](C c) { return c.has_deadzone && c.deadzone == 32767; }},
        {"[controller]\nmultitap_port = 1\n", [](C c) { return c.has_multitap_port && c.multitap_port == 1; }},
        {"[controller]\nmultitap_port = 2\n", [](C c) { return c.has_multitap_port && c.multitap_port == 2; }},
        {"[controller]\nmultitap = false\n", [](C c) { return c.has_multitap && !c.multitap; }},
        {"[controller]\nmultitap = true\n", [](C c) { return c.has_multitap && c.multitap; }},
        {"[controller]\nmultitap_analog = false\n", [](C c) { return c.has_multitap_analog && !c.multitap_analog; }},
        {"[controller]\nmultitap_analog = true\n", [](C c) { return c.has_multitap_analog && c.multitap_analog; }},
        {"[controller]\nlegacy_pad_config = true\n", [](C c) { return c.legacy_pad_config; }},
        {"[controller]\ndirect_shortcut = \"rewind\"\ndirect_shortcut_button = \"l3\"\n",
         [](C c) { return c.direct_shortcut == "rewind" && c.direct_shortcut_button == "l3"; }},
        {"[controller]\ndirect_shortcut = \"save_state_menu\"\ndirect_shortcut_button = \"r3\"\n",
         [](C c) { return c.direct_shortcut == "save_state_menu" && c.direct_shortcut_button == "r3"; }},
        {"[controller]\ndirect_shortcut = \"fast_forward\"\ndirect_shortcut_button = \"\"\n",
         [](C c) { return c.direct_shortcut == "fast_forward"; }},
        {"[controller]\ndirect_shortcut = \"fast_forward_toggle\"\ndirect_shortcut_button = \"select\"\n",
         [](C c) { return c.direct_shortcut == "fast_forward_toggle" && c.direct_shortcut_button == "select"; }},
        {"[controller]\nselect_shortcuts = false\n", [](C c) { return !c.select_shortcuts; }},
        {"[controller]\nexperimental_jogcon_force_feedback = true\n",
         [](C c) { return c.experimental_jogcon_force_feedback; }},
        {"[controller]\nexperimental_jogcon_force_feedback_invert = true\n",
         [](C c) { return c.experimental_jogcon_force_feedback_invert; }},
        {"[controller]\nanti_deadzone = 32767\n", [](C c) { return c.has_anti_deadzone && c.anti_deadzone == 32767; }},
    };
    // Comes from the struct itself, with no file and no loader involved.
    const RuntimeConfig defaults;
    for (const Row& row : rows) {
        // The checks below just report true or false. The trace adds the row's TOML text to a
        // failure in this round, so the row can be found.
        SCOPED_TRACE(row.toml);
        // Tests the table rather than the loader: a row whose check already holds on the defaults
        // would go on passing even if the loader ignored its key.
        EXPECT_FALSE(row.holds(defaults));
        const LoadedGameToml r = load_with(row.toml);
        // ASSERT returns from the whole test, so the first row that does not load ends the walk
        // and the rows after it are not tried.
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(row.holds(r.config.runtime));
    }
}

// Both ends of every bounded key, one step inside and outside; "" loads.
TEST(RuntimeConfig, EveryBoundAndItsRefusal)
{
    // Rows add the refused value to this text. A value that fits 32 bits is shown with eight hex
    // digits, so 0 appears as 0x00000000, while -1 stays in decimal. The physical range ends at
    // 0x7FFFFF, which makes 0x800000 the first refused value above it. 0xFFFFFFFF is refused as
    // well, although A07FFFFF loads in the table before, because there the part behind the KSEG1
    // prefix is in range.
    const std::string floor =
        "[runtime] overlay_region_floor out of range (0x10000..0x7FFFFF physical, KSEG0/KSEG1 prefix allowed): ";
    // One message covers three faults. Size 3 at address 0 fails on the size, 0x80010002 with size
    // 4 fails on alignment, and 0x00800000 fails as the first address past the accepted range.
    // 0xA0000000 loads, since behind its KSEG1 prefix it is physical address 0. A size of -4 gets
    // a different message, because the test for 0..0xFFFFFFFF comes before this one.
    const std::string gate_addr = "[timing] guest_cycle_scale_gate: addr must be an aligned main-RAM address and size 1, 2 or 4";
    // Both kinds of slash separate components. A drive is a single ASCII letter and a colon, so
    // the rows with @, [, ` and {, the neighbours of A-Z and a-z in ASCII, load, and so does cx:.
    // The component .. is refused wherever it stands, even in a/b/.., which would not leave the
    // project, while a..b, ..c and c.. are ordinary names. An empty path loads.
    const std::string persist = "runtime.overlay_capture_persist_dir must ";
    // The accepted partner of a refused value is often in the table before, such as 4096 there and
    // 4097 here. nan needs rows of its own because comparisons with it are false, so a test for
    // below or above the range would let it through. The two line limits that allow 0 have a gap:
    // 0 loads, 239 does not, 240 does. A singular route that matches the first array route is
    // reported against entry 0 of the array.
    const std::pair<std::string, std::string> cases[] = {
        {"[runtime]\ndebug_port = 65535\n", ""},
        {"[runtime]\ninstant_max_per_frame = 4097\n", "[runtime] instant_max_per_frame out of range (1..4096): 4097"},
        {"[runtime.warm_cd_route]\narm_lba = -1\nlbas = [1]\n", "[runtime.warm_cd_route] arm_lba out of range: -1"},
        {"[runtime.warm_cd_route]\narm_lba = 2147483648\nlbas = [1]\n",
         "[runtime.warm_cd_route] arm_lba out of range: 2147483648"},
        {"[runtime.warm_cd_route]\narm_lba = 0\n", "[runtime.warm_cd_route] arm_lba and lbas are required"},
        {"[runtime.warm_cd_route]\narm_lba = 0\nlbas = [0, -1]\n", "[runtime.warm_cd_route] LBA out of range: -1"},
        {"[runtime.warm_cd_route]\narm_lba = 0\nlbas = [2147483648]\n",
         "[runtime.warm_cd_route] LBA out of range: 2147483648"},
        {lbas_toml(65), "[runtime.warm_cd_route] lbas must contain 1..64 entries"},
        {"[runtime.warm_cd_route]\narm_lba = 0\nlbas = [1]\ninstant_max_per_frame = 0\n",
         "[runtime.warm_cd_route] instant_max_per_frame out of range (1..4096): 0"},
        {"[runtime.warm_cd_route]\narm_lba = 0\nlbas = [1]\ninstant_max_per_frame = 4097\n",
         "[runtime.warm_cd_route] instant_max_per_frame out of range (1..4096): 4097"},
        {"[runtime.warm_cd_route]\narm_lba = 2\nlbas = [4]\n[[runtime.warm_cd_routes]]\narm_lba = 2\nlbas = [4]\n",
         "[[runtime.warm_cd_routes]] entry 0 duplicates route arm 2 / first LBA 4"},
        {routes_toml(17), "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime]\nwarm_cd_routes = 5\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
        {"[runtime]\nwarm_cd_routes = [1]\n", "[[runtime.warm_cd_routes]] entries must be tables"},
        {"[runtime]\noverlay_region_floor = \"800000\"\n", floor + "0x00800000"},
        {"[runtime]\noverlay_region_floor = 0x800000\n", floor + "0x00800000"},
        {"[runtime]\noverlay_region_floor = 0xFFFF\n", floor + "0x0000FFFF"},
        {"[runtime]\noverlay_region_floor = -1\n", floor + "-1"},
        {"[runtime]\noverlay_region_floor = 0\n", floor + "0x00000000"},
        {"[runtime]\noverlay_region_floor = 0xFFFFFFFF\n", floor + "0xFFFFFFFF"},
        {"[runtime]\noverlay_capture_persist_dir = \"/x\"\n", persist + "be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = '\\x'\n", persist + "be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = \"C:\"\n", persist + "be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = \"Z:x\"\n", persist + "be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = \"A:x\"\n", persist + "be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = \"a:x\"\n", persist + "be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = \"z:\"\n", persist + "be project-relative"},
        {"[runtime]\noverlay_capture_persist_dir = \"@:x\"\n", ""},
        {"[runtime]\noverlay_capture_persist_dir = \"[:x\"\n", ""},
        {"[runtime]\noverlay_capture_persist_dir = \"`:x\"\n", ""},
        {"[runtime]\noverlay_capture_persist_dir = \"{:x\"\n", ""},
        {"[runtime]\noverlay_capture_persist_dir = \"1:x\"\n", ""},
        {"[runtime]\noverlay_capture_persist_dir = \"cx:\"\n", ""},
        {"[runtime]\noverlay_capture_persist_dir = \"C\"\n", ""},
        {"[runtime]\noverlay_capture_persist_dir = \"\"\n", ""},
        {"[runtime]\noverlay_capture_persist_dir = \"..\"\n", persist + "stay inside the project"},
        {"[runtime]\noverlay_capture_persist_dir = \"../a\"\n", persist + "stay inside the project"},
        {"[runtime]\noverlay_capture_persist_dir = \"a/b/..\"\n", persist + "stay inside the project"},
        {"[runtime]\noverlay_capture_persist_dir = \"a/../b\"\n", persist + "stay inside the project"},
        {"[runtime]\noverlay_capture_persist_dir = \"a..b/..c/c../.\"\n", ""},
        {"[runtime]\noverlay_capture_persist_dir = \"a/\"\n", ""},
        {"[runtime]\noverlay_capture_persist_dir = \"a\\u0000b\"\n", persist + "not contain a NUL byte"},
        {"[velotta_timing]\nextra_early = 61\n", "[velotta_timing] extra_early out of range (0..60): 61"},
        {"[velotta_timing]\nextra_early = -1\n", "[velotta_timing] extra_early out of range (0..60): -1"},
        {"[velotta_timing]\nextra_late = -1\n", "[velotta_timing] extra_late out of range (0..60): -1"},
        {"[timing]\nguest_cycle_scale = 0\n", "[timing] guest_cycle_scale must be 1..64"},
        {gate_toml(9), "[timing] guest_cycle_scale_gate: at most 8 predicates"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x100000000, value = 0}\n",
         "[timing] guest_cycle_scale_gate: addr must be 0..0xFFFFFFFF"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0, value = -1}\n",
         "[timing] guest_cycle_scale_gate: value must be 0..0xFFFFFFFF"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0, value = 0, mask = 0x100000000}\n",
         "[timing] guest_cycle_scale_gate: mask must be 0..0xFFFFFFFF"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0, value = 0, size = -4}\n",
         "[timing] guest_cycle_scale_gate: size must be 0..0xFFFFFFFF"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0, value = 0, size = 3}\n", gate_addr},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0, value = 0, size = 0}\n", gate_addr},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0, value = 0, size = 8}\n", gate_addr},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x80010002, value = 0, size = 4}\n", gate_addr},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x80010001, value = 0, size = 2}\n", gate_addr},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x1F800000, value = 0}\n", gate_addr},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x00800000, value = 0}\n", gate_addr},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x10000000, value = 0}\n", gate_addr},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0xA0000000, value = 0}\n", ""},
        {"[video]\nsupersampling = 0\n", "[video] supersampling out of range (1..32): 0"},
        {"[video]\nsupersampling = 33\n", "[video] supersampling out of range (1..32): 33"},
        {"[video]\ndepth24_trailing_margin = 65\n", "[video] depth24_trailing_margin out of range (0..64): 65"},
        {"[video]\ndepth24_trailing_margin = -1\n", "[video] depth24_trailing_margin out of range (0..64): -1"},
        {"[video]\nresolution_reference_lines = 119\n",
         "[video] resolution_reference_lines out of range (120..1024): 119"},
        {"[video]\nresolution_reference_lines = 1025\n",
         "[video] resolution_reference_lines out of range (120..1024): 1025"},
        {"[video]\nmatch_display_max_lines = 239\n", "[video] match_display_max_lines must be 0 (no cap) or 240..8640: 239"},
        {"[video]\nmatch_display_max_lines = 8641\n",
         "[video] match_display_max_lines must be 0 (no cap) or 240..8640: 8641"},
        {"[video]\nmatch_display_max_lines = -1\n", "[video] match_display_max_lines must be 0 (no cap) or 240..8640: -1"},
        {"[video]\nsupersample_disable_at_lines = 239\n", "[video] supersample_disable_at_lines must be 0 or 240..8640: 239"},
        {"[video]\nsupersample_disable_at_lines = 8641\n",
         "[video] supersample_disable_at_lines must be 0 or 240..8640: 8641"},
        {"[video]\nwindow_width = 639\n", "[video] window_width out of range (640..7680): 639"},
        {"[video]\nwindow_width = 7681\n", "[video] window_width out of range (640..7680): 7681"},
        {"[video]\nantialiasing_mode = \"FXAA\"\n",
         "[video] antialiasing_mode must be \"off\", \"fxaa\" or \"fxaa_hq\": FXAA"},
        {"[video]\nbloom = -0.01\n", "[video] bloom out of range (0.0..2.0): -0.01"},
        {"[video]\nbloom = nan\n", "[video] bloom out of range (0.0..2.0): nan"},
        {"[video]\nsupersample = 4.01\n", "[video] supersample out of range (1.0..4.0): 4.01"},
        {"[video]\nsupersample = nan\n", "[video] supersample out of range (1.0..4.0): nan"},
        {"[video]\ntexture_filtering = \"linear\"\n",
         "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": linear"},
        {"[video]\nfmv_filter = \"Sharp\"\n",
         "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": Sharp"},
        {"[video]\nrenderer = \"metal\"\n", "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": metal"},
        {"[video]\ntexture_lod = \"on\"\n", "[video] texture_lod must be \"off\" or \"mipmap\": on"},
        {"[video]\nanisotropic_filtering = 0\n", "[video] anisotropic_filtering must be 1..16: 0"},
        {"[video]\nanisotropic_filtering = 17\n", "[video] anisotropic_filtering must be 1..16: 17"},
        {"[video]\ndithering = \"dither\"\n", "[video] dithering must be \"on\", \"fine\" or \"off\": dither"},
        {"[video]\ncrt_filter = \"pvm\"\n", "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": pvm"},
        {"[video]\nfmv_skip_no_xa_hold = 3\n", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        {"[video]\nframe_generation_method = \"warp\"\n",
         "[video] frame_generation_method must be \"redraw\"|\"reprojection\": warp"},
        {"[video]\nframe_interpolation_fps = 89\n", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[video]\nframe_interpolation_fps = -1\n", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[audio]\nbuffer_ms = 29\n", "[audio] buffer_ms out of range (30..500): 29"},
        {"[controller]\ndeadzone = 32768\n", "[controller] deadzone out of range (0..32767): 32768"},
        {"[controller]\ndeadzone = -1\n", "[controller] deadzone out of range (0..32767): -1"},
        {"[controller]\nmultitap_port = 0\n", "[controller] multitap_port must be 1 or 2, got 0"},
        {"[controller]\nanti_deadzone = 32768\n", "[controller] anti_deadzone out of range (0..32767): 32768"},
        {"[controller]\ndefault_mode = \"hybrid\"\n",
         "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml "
         "value. Use \"analog\" or \"digital\" here."},
        {"[controller]\ndirect_shortcut = \"\"\ndirect_shortcut_button = \"l3\"\n",
         "[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or fast_forward_toggle, got ''"},
    };
    // Each row gets a load and a folder of its own, so a refused text cannot affect the next row.
    for (const auto& [toml, message] : cases) {
        const LoadedGameToml r = load_with(toml);
        // EXPECT lets the loop go on after a wrong row, so one run reports the complete set of
        // rows that disagree, each with its TOML text.
        EXPECT_EQ(r.ok, message.empty()) << toml;
        EXPECT_EQ(r.error, message) << toml;
    }
    // Entries that are not tables are refused with the parser's own message.
    for (const char* toml : {"[localization]\nlanguages = [\"en\"]\n", "[runtime]\nwarm_cd_route = 5\n"})
        EXPECT_FALSE(load_with(toml).ok) << toml;
}
