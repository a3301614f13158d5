#include <gtest/gtest.h>

#include "config/runtime_config.h"
#include "tests/config/game_toml_fixture.h"

using LumivaneV4::RuntimeConfig;

namespace {

// Loads the minimal description with extra sections and returns its runtime tables.
LoadedGameToml load_with(const std::string& sections)
{
    TempTree tree;
    return load_game_toml(tree, kMinimalGameToml + sections);
}

}  // namespace

TEST(RuntimeConfig, DefaultsWithoutSections)
{
    const LoadedGameToml r = load_with("");
    ASSERT_TRUE(r.ok) << r.error;
    const RuntimeConfig& rc = r.config.runtime;
    EXPECT_EQ(rc.language, "en");
    EXPECT_EQ(rc.renderer, RendererKind::OpenGL);
    EXPECT_EQ(rc.vsync, 1);
    EXPECT_EQ(rc.aspect_ratio_w, 4);
    EXPECT_EQ(rc.aspect_ratio_h, 3);
    EXPECT_EQ(rc.buffer_ms, 180);
    EXPECT_EQ(rc.p1_mode, 1);
    EXPECT_EQ(rc.p2_mode, 1);
    EXPECT_EQ(rc.guest_cycle_scale, 1);
    EXPECT_TRUE(rc.multitap);
    EXPECT_FALSE(rc.has_multitap);
    EXPECT_TRUE(rc.select_shortcuts);
}

TEST(RuntimeConfig, ResolutionGrammar)
{
    struct Case {
        const char* value;  // TOML value text
        int32_t code;       // 0: refused
    };
    const Case internal[] = {{"720", 720},      {"\"720\"", 720},  {"\"720p\"", 720},     {"\"720P\"", 720},
                             {"\"4K\"", 2160},  {"\"1x\"", -101},  {"\"32x\"", -132},     {"\"native\"", 1},
                             {"\"auto\"", -2},  {"\"display\"", -1}, {"2", 2},             {"8640", 8640},
                             {"1", 0},          {"\"1\"", 0},      {"\"8641\"", 0},       {"\"12a\"", 0},
                             {"\"\"", 0},       {"720.0", 0},      {"\"33x\"", 0},        {"8641", 0}};
    for (const Case& c : internal) {
        const LoadedGameToml r = load_with(std::string("[video]\ninternal_resolution = ") + c.value + "\n");
        if (c.code) {
            ASSERT_TRUE(r.ok) << c.value << ": " << r.error;
            EXPECT_EQ(r.config.runtime.internal_resolution, c.code) << c.value;
        } else {
            EXPECT_EQ(r.error, "[video] internal_resolution must be 1x..32x, native, 720p, 1080p, 1440p, 4k, 5k, 8k, "
                               "display, auto, or a number of lines")
                << c.value;
        }
    }
    EXPECT_EQ(load_with("[video]\ndynamic_resolution_min = \"auto\"\n").error,
              "[video] dynamic_resolution_min must be 1x..32x, native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a "
              "number of lines");
    EXPECT_EQ(load_with("[video]\ndynamic_resolution_min = \"display\"\n").config.runtime.dynamic_resolution_min, -1);
}

TEST(RuntimeConfig, AspectRatioGrammar)
{
    const std::pair<const char*, bool> cases[] = {
        {"16:9", true}, {"4:3", true},   {"32:9", true},   {"21:9", true}, {" 16: 9", true}, {"5:4", false},
        {"33:9", false}, {"100:75", false}, {"16:9x", false}, {":9", false}, {"16:", false},  {"169", false},
        {"16 :9", false}, {"0:1", false},
    };
    for (const auto& [text, ok] : cases) {
        int32_t w = -7, h = -7;
        EXPECT_EQ(LumivaneV4::parse_aspect_ratio(text, w, h), ok) << text;
        if (!ok) {
            EXPECT_EQ(w, -7) << text;
        }
    }
    const LoadedGameToml wide = load_with("[video]\naspect_ratio = \"16:9\"\n");
    EXPECT_EQ(wide.config.runtime.aspect_ratio_w, 16);
    EXPECT_EQ(load_with("[video]\naspect_ratio = \"5:4\"\n").error,
              "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
              "\"16:9\"): 5:4");
}

TEST(RuntimeConfig, RejectedKeysNameSectionAndKey)
{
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
        EXPECT_EQ(r.ok, message.empty()) << toml;
        EXPECT_EQ(r.error, message) << toml;
    }
}

TEST(RuntimeConfig, ValuesAndPrecedence)
{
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
    EXPECT_EQ(rc.language, "ja");
    ASSERT_EQ(rc.languages.size(), 2u);
    EXPECT_EQ(rc.languages[0].label, "en");
    EXPECT_EQ(rc.languages[1].label, "Japanese");
    EXPECT_EQ(rc.controller, "dualshock");
    EXPECT_EQ(rc.memcard_dir, (tree.root() / "cards").string());
    EXPECT_EQ(rc.overlay_region_floor, 0x80010000u);
    EXPECT_FALSE(rc.has_overlay_autocompile_cmd);
    ASSERT_EQ(rc.warm_cd_routes.size(), 1u);
    EXPECT_EQ(rc.warm_cd_routes[0].instant_max_per_frame, 32);
    ASSERT_EQ(rc.guest_cycle_scale_gate.size(), 1u);
    EXPECT_EQ(rc.guest_cycle_scale_gate[0].size, 4u);
    EXPECT_EQ(rc.guest_cycle_scale_gate[0].mask, 0xFFFFFFFFu);
    EXPECT_EQ(rc.supersample, 1250);
    EXPECT_EQ(rc.scanline_strength, 1.0);
    EXPECT_EQ(rc.dithering, 1);
    EXPECT_EQ(rc.texture_filtering, 3);
    EXPECT_EQ(rc.post_shader, (tree.root() / "fx/chain.pfx").string());
    EXPECT_EQ(rc.vsync, -1);
    EXPECT_EQ(rc.p1_mode, 2);
    EXPECT_EQ(rc.p2_mode, 1);
    EXPECT_TRUE(rc.has_pad_modes);
    EXPECT_FALSE(rc.has_p1_device);
    EXPECT_EQ(rc.direct_shortcut_button, "");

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
    EXPECT_EQ(m.overlay_native_block, std::vector<uint32_t>{0x80010000});
    EXPECT_EQ(m.supersample_disable_at_lines, 480);
    EXPECT_EQ(m.antialiasing_mode, 0);
    EXPECT_TRUE(m.pgxp_mod_only);
    EXPECT_EQ(m.p2_mode, LumivaneV4::kPadModeDigital);
    EXPECT_TRUE(m.lock_mode);
    EXPECT_TRUE(m.has_anti_deadzone);
    EXPECT_EQ(m.anti_deadzone, 0);
}
