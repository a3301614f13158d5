/*
 * Checks how a game description is found on disk and where its values go once it is applied. Most
 * tests build a GameConfig in memory, pass it to host::apply_game_description, then read the
 * result from the GameDescriptionValues it fills or from the runtime's own globals and accessors.
 * The apply_description helper serves the tests that look only at the runtime side. That runtime
 * state lasts for the whole process, so tests preset what they compare and put back much of what
 * they changed. ScopedEnv does the same for environment variables that override a description.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "host/host_globals.h"
#include "launcher/bios_launch.h"
#include "launcher/regional_startup.h"
#include "runtime/cpu/guest_scheduler.h"
#include "launcher/disc_roster.h"
#include "runtime/hw/cycle_scale.h"

#include "config/game_config.h"
#include "config/session_settings.h"
#include "config/settings_paths.h"
#include "host/game_description.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/ws_site_services.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/cpu/immediate_sites.h"
#include "runtime/cpu/vsync_query_skip.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gpu/ws_state.h"
#include "tests/config/temp_tree.h"

namespace fs = std::filesystem;

// The program sits in app/bin and the first description in app, so finding it without --game takes
// a step up from the executable's directory. Files are added one at a time, which shows that each
// new candidate wins while the earlier ones still exist.
TEST(RuntimePaths, GameDescriptionChoice)
{
    TempTree tree;
    tree.write("app/.gitignore", "");
    const std::string exe = tree.path("app/bin/game.exe").string();
    tree.write("app/bin/game.exe", "");
    tree.write("app/game.toml", "");
    EXPECT_EQ(host::find_game_description(std::nullopt, exe.c_str()), tree.path("app/game.toml"));
    // "<program name>.game.toml" beside the executable comes first.
    tree.write("app/bin/game.game.toml", "");
    // Only the last extension of the program's name is dropped: game.exe gives game.game.toml. The
    // file in app is still there, so this result shows precedence and not just a second search
    // location.
    EXPECT_EQ(host::find_game_description(std::nullopt, exe.c_str()), tree.path("app/bin/game.game.toml"));
    // --game: absolute unchanged; relative found upward, else kept as given.
    EXPECT_EQ(host::find_game_description(std::string("/abs/x.toml"), exe.c_str()), fs::path("/abs/x.toml"));
    tree.write("app/other.toml", "");
    // other.toml lies in app and not beside the executable in app/bin, so the relative name has to
    // be resolved upward from the program.
    EXPECT_EQ(host::find_game_description(std::string("other.toml"), exe.c_str()), tree.path("app/other.toml"));
    // A name found nowhere comes back relative and unresolved, so a returned path is no promise
    // that the file exists.
    EXPECT_EQ(host::find_game_description(std::string("gone.toml"), exe.c_str()), fs::path("gone.toml"));
}

// The game's RAM gates of the guest cycle scale read guest RAM through the
// reader the description installs: little-endian, and an address past the RAM
// size reads its mirror.
TEST(GameDescriptionApply, CycleScaleRamGatesReadGuestRam)
{
    // A zero-filled 512 KiB image is enough for memory_init, because no guest code runs here and
    // only guest RAM is read and written. A nonzero return means success.
    const std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_NE(memory_init(bios.data(), bios.size()), 0);
    // The RAM size is read at run time to build an address just past its end: ram + 0x102 must
    // read the same halfword as 0x102.
    const uint32_t ram = memory_get_ram_bytes();
    LumivaneV4::GameConfig c;
    c.runtime.guest_cycle_scale = 4;
    // Each gate holds an address, a width in bytes, a mask and the expected value. The word
    // 0x33220011 stored at 0x100 lies in memory as 11 00 22 33, so the byte at 0x100 is 0x11 and
    // the halfword at 0x102 is 0x3322. The third gate compares the whole word at 0x104.
    c.runtime.guest_cycle_scale_gate = {{0x100, 1, 0xFF, 0x11}, {ram + 0x102, 2, 0xFFFF, 0x3322}, {0x104, 4, 0xFFFFFFFF, 0x77665544}};
    host::GameDescriptionValues kept;
    LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
    host::apply_game_description(c, kept, settings);

    psx_write_word(0x80000100, 0x33220011);
    psx_write_word(0x80000104, 0x77665544);
    // The vblank call comes after the RAM writes and before the factor is read, so that the gates
    // are judged against the new contents.
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 4u) << "every gate matches";
    // In little-endian order 0x107 is the highest byte of the word at 0x104, which turns
    // 0x77665544 into 0x78665544. The other two gates still match, so a single mismatch is enough
    // to bring the factor from 4 down to 1.
    psx_write_byte(0x80000107, 0x78);
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 1u) << "the top byte of the word gate no longer matches";
    // Gates and factor outlive the test, so both are put back before another test reads the scale.
    psx_guest_cycle_scale_ram_gate_clear();
    psx_guest_cycle_scale_set(1);
}

// The netplay local viewport's width sites, state gate and native-wide choice
// reach the widescreen code when the game description is applied.
TEST(GameDescriptionApply, NetplayLocalViewportReachesTheWidescreenCode)
{
    const std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_NE(memory_init(bios.data(), bios.size()), 0);
    // The site table is queried through g_ws_site_services further down, so the services are
    // installed before the description is applied.
    gpu_ws_install_site_services();
    LumivaneV4::GameConfig c;
    c.netplay_local_viewport = "vertical_split";
    // The site is listed with its 0x80000000 segment bit but looked up below as 0x00012340, so
    // both forms have to lead to the same entry.
    c.netplay_local_viewport_width_sites = {0x80012340};
    c.netplay_local_viewport_state_addr = 0x80000200;
    // The gate accepts a list of values: 9, the second entry, matches below, while 8, which lies
    // between the two, does not.
    c.netplay_local_viewport_state_values = {7, 9};
    host::GameDescriptionValues kept;
    LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
    host::apply_game_description(c, kept, settings);

    // The kinds of a site are a bit set, so the flag is masked out instead of comparing the whole
    // value.
    EXPECT_NE(g_ws_site_services.site_kinds(0x00012340) & ws_site::LOCAL_VIEWPORT_WIDTH, 0u);
    psx_write_word(0x80000200, 9);
    EXPECT_EQ(ws_local_viewport_gate_matches(), 1);
    psx_write_word(0x80000200, 8);
    EXPECT_EQ(ws_local_viewport_gate_matches(), 0);
    EXPECT_EQ(ws::cfg.lv_native, 1);

    // Only the renderer changes on the same description. The earlier result of 1 came from the
    // default renderer, and applying again has to overwrite it.
    c.netplay_local_viewport_renderer = "projection";
    host::apply_game_description(c, kept, settings);
    EXPECT_EQ(ws::cfg.lv_native, 0) << "a projected local viewport leaves native wide rendering";

    // An empty description has to undo the earlier one. Guest RAM still holds 8, the value that
    // failed the gate before, so a result of 1 now shows that the gate itself is gone and that
    // having no gate counts as a match.
    host::apply_game_description(LumivaneV4::GameConfig{}, kept, settings);
    EXPECT_EQ(g_ws_site_services.site_kinds(0x00012340) & ws_site::LOCAL_VIEWPORT_WIDTH, 0u);
    EXPECT_EQ(ws_local_viewport_gate_matches(), 1) << "no gate";
}

// One description feeds two destinations: the kept values handed back to the caller and the
// runtime's globals, such as the batch switch and the disc serial map.
TEST(GameDescriptionApply, KeptValuesAndDiscSerialsFollowTheDescription)
{
    const std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_NE(memory_init(bios.data(), bios.size()), 0);
    LumivaneV4::GameConfig c;
    c.region = "PAL";
    c.disc_paths = {"/discs/Game (Disc 1).cue", "/discs/game2.cue"};
    // Serials pair with disc paths by position: the first serial belongs to the first path.
    c.disc_serials = {"SLES_000.01", "SLES_000.02"};
    c.runtime.guest_cycle_scale_batch = true;
    c.runtime.fmv_skip_no_xa_hold = 9;
    c.runtime.bios_hle = true;
    c.runtime.fast_boot = true;
    host::GameDescriptionValues kept;
    LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
    // The variable overrides the description's batch switch, so it is cleared to keep the
    // surrounding shell from deciding the result.
    unsetenv("PSX_GCS_BATCH");
    host::apply_game_description(c, kept, settings);
    EXPECT_EQ(kept.region, "PAL");
    EXPECT_EQ(kept.fmv_skip_no_xa_hold, 9);
    EXPECT_TRUE(kept.bios_hle);
    EXPECT_FALSE(kept.bios_hle_keep_intro);
    EXPECT_TRUE(kept.fast_boot);
    EXPECT_EQ(g_psx_gcs_batch, 1u);
    // No program_discs are given, so the first disc is simply the first path in the list.
    EXPECT_EQ(kept.first_disc, "/discs/Game (Disc 1).cue");
    ASSERT_EQ(g_disc_serials.size(), 2u);
    for (const auto& [stem, serial] : g_disc_serials) EXPECT_EQ(serial.substr(0, 9), "SLES_000.") << stem;
    // The serials are looked up by the disc file's stem in capitals.
    EXPECT_EQ(g_disc_serials.count("GAME (DISC 1)"), 1u);
    // The key loses directory and extension and is put in capitals, while spaces and parentheses
    // stay, as the first disc's key shows. A lookup with a path or a lower-case name would find
    // nothing.
    EXPECT_EQ(g_disc_serials.count("GAME2"), 1u);
    g_psx_gcs_batch = 0;
    psx_guest_cycle_scale_ram_gate_clear();
}

namespace {

// Sets an environment variable for one scope, or clears it for a null value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The old value is copied into a string before the variable changes, because the pointer
        // from getenv may stop being valid after setenv or unsetenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // A variable that was unset before is unset again instead of being left empty. The difference
    // matters here, since an empty PSX_IDLE_SKIP counts as an override while an unset one does
    // not.
    ~ScopedEnv()
    {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    // A copy would restore the variable a second time when it is destroyed, possibly after someone
    // else has set it, so copying is ruled out.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object. The callers here pass string
    // literals.
    const char* name_;
    // Empty means the variable was not set at all, as opposed to being set to an empty string.
    std::optional<std::string> old_;
};

// Starts from fresh kept values and default settings and drops both on return, so it suits checks
// of process-wide effects only. A test that needs the kept values calls
// host::apply_game_description itself.
void apply_description(const LumivaneV4::GameConfig& c)
{
    host::GameDescriptionValues kept;
    LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
    host::apply_game_description(c, kept, settings);
}

}  // namespace

// Idle skip and its store-counter loops follow the description unless the
// environment says otherwise ("1" in the first character switches on); the
// counter loops are watched only with the host store and the bus's store
// tracker installed.
TEST(GameDescriptionApply, IdleSkipSwitchesAndTheirEnvironmentOverrides)
{
    const std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_NE(memory_init(bios.data(), bios.size()), 0);
    // A null environment entry means the variable is unset, and sites is the number of
    // store-counter sites to list. want_watch tells whether the counter loops are expected to be
    // watched.
    struct Row {
        const char* skip_env;
        const char* ext_env;
        bool skip, ext;
        size_t sites;
        int32_t want_skip, want_ext, want_watch;
    };
    // Only the first character counts: "10" switches on and "01" switches off. An empty variable
    // also switches off, even where the description says on. The third row has both switches on
    // but no sites, so there is nothing to watch and want_watch is 0.
    const Row rows[] = {
        {nullptr, nullptr, false, false, 2, 0, 0, 0},
        {nullptr, nullptr, true, true, 2, 1, 1, 1},
        {nullptr, nullptr, true, true, 0, 1, 1, 0},
        {"1", "1", false, false, 1, 1, 1, 1},
        {"10", "10", false, false, 1, 1, 1, 1},
        {"0", "0", true, true, 1, 0, 0, 0},
        {"01", "01", true, true, 1, 0, 0, 0},
        {"", "", true, true, 1, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << (r.skip_env ? r.skip_env : "-") << " " << r.skip << r.ext << " " << r.sites);
        ScopedEnv skip("PSX_IDLE_SKIP", r.skip_env);
        ScopedEnv ext("PSX_IDLE_SKIP_EXT", r.ext_env);
        // The host writer and store tracker are removed before each row. A row that expects
        // watching can therefore pass only if applying the description installs them again.
        psx_idle_skip_set_host_writer(nullptr);
        psx_idle_skip_set_store_tracker(nullptr, nullptr, nullptr);
        LumivaneV4::GameConfig c;
        c.runtime.idle_skip = r.skip;
        c.runtime.idle_skip_store_counters = r.ext;
        // Sites are spaced 8 bytes apart, so two of them give 0x80010000 and 0x80010008.
        for (size_t i = 0; i < r.sites; ++i) c.runtime.idle_skip_store_counter_sites.push_back(0x80010000 + 8 * uint32_t(i));
        apply_description(c);
        EXPECT_EQ(g_idle_skip_enabled, r.want_skip);
        EXPECT_EQ(g_idle_skip_ext, r.want_ext);
        EXPECT_EQ(psx_idle_skip_watches_every_check(), r.want_watch);
    }
    // Idle skip is switched off again, because the last row's globals would otherwise carry over
    // to later tests.
    g_idle_skip_enabled = 0;
    g_idle_skip_ext = 0;
}

// The guest cycle scale: the description's factor, its mod gate, its batch
// switch and its RAM gates (replaced, not added to, by the next description),
// and the environment's factor when it is a positive number.
TEST(GameDescriptionApply, GuestCycleScaleFollowsTheDescriptionAndItsOverrides)
{
    const std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_NE(memory_init(bios.data(), bios.size()), 0);
    // want_config is the factor that was chosen and want_scale the one in effect. They differ
    // while a gate holds the factor back.
    struct Row {
        const char* scale_env;
        bool gated;
        uint32_t want_config, want_scale;
    };
    // Zero and negative values of the variable are ignored and leave the description's 4, while
    // "1" is positive and does replace it. The last row shows that an override does not get past a
    // closed mod gate: 8 is configured, yet the effective factor stays 1.
    const Row rows[] = {
        {nullptr, false, 4, 4}, {nullptr, true, 4, 1}, {"0", false, 4, 4}, {"-3", false, 4, 4},
        {"1", false, 1, 1},     {"8", false, 8, 8},    {"8", true, 8, 1},
    };
    // The gated rows expect an effective factor of 1, which holds only while the mod gate is
    // closed, so it is closed first.
    psx_guest_cycle_scale_gate_open(0);
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << (r.scale_env ? r.scale_env : "-") << " gated " << r.gated);
        ScopedEnv scale("PSX_GUEST_CYCLE_SCALE", r.scale_env);
        LumivaneV4::GameConfig c;
        c.runtime.guest_cycle_scale = 4;
        c.runtime.guest_cycle_scale_gated = r.gated;
        apply_description(c);
        EXPECT_EQ(psx_guest_cycle_scale_config(), r.want_config);
        EXPECT_EQ(psx_guest_cycle_scale(), r.want_scale);
    }
    psx_guest_cycle_scale_gate_open(1);
    {
        // The same description as the second row, which gave 1 behind the closed gate, now gives
        // 4. Opening the gate before applying is the only difference that matters.
        LumivaneV4::GameConfig c;
        c.runtime.guest_cycle_scale = 4;
        c.runtime.guest_cycle_scale_gated = true;
        apply_description(c);
        EXPECT_EQ(psx_guest_cycle_scale(), 4u) << "an open mod gate lets the factor through";
    }
    psx_guest_cycle_scale_gate_open(0);

    struct BatchRow {
        const char* env;
        bool batch;
        uint32_t want;
    };
    // The variable wins in both directions and is read by its first character: "10" switches
    // batching on against the description and "01" switches it off.
    const BatchRow batch_rows[] = {{nullptr, true, 1}, {nullptr, false, 0}, {"1", false, 1},
                                   {"10", false, 1},   {"0", true, 0},      {"01", true, 0}};
    for (const BatchRow& r : batch_rows) {
        SCOPED_TRACE(testing::Message() << "batch " << (r.env ? r.env : "-") << " " << r.batch);
        ScopedEnv batch("PSX_GCS_BATCH", r.env);
        LumivaneV4::GameConfig c;
        c.runtime.guest_cycle_scale_batch = r.batch;
        apply_description(c);
        EXPECT_EQ(g_psx_gcs_batch, r.want);
    }

    // A gate that does not match holds the factor at 1; the next description's gates replace it.
    ScopedEnv no_scale("PSX_GUEST_CYCLE_SCALE", nullptr);
    // The gated word is set to 0 explicitly, so the masked comparison with 0x12345678 fails
    // whatever RAM held before.
    psx_write_word(0x80000100, 0);
    LumivaneV4::GameConfig gated;
    gated.runtime.guest_cycle_scale = 4;
    gated.runtime.guest_cycle_scale_gate = {{0x100, 4, 0xFFFFFFFF, 0x12345678}};
    apply_description(gated);
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);
    LumivaneV4::GameConfig plain;
    // This description has the same factor but no RAM gates, and the word at 0x100 is still 0. If
    // gates accumulated from one description to the next, the old one would keep failing and the
    // factor would stay 1.
    plain.runtime.guest_cycle_scale = 4;
    apply_description(plain);
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 4u) << "the earlier description's gate is gone";
    g_psx_gcs_batch = 0;
    psx_guest_cycle_scale_set(1);
}

// The draw-distance clamp and immediate-patch sites reach the runtime's
// tables as the description lists them; the next description replaces them.
TEST(GameDescriptionApply, ModSiteTablesReachTheRuntime)
{
    const std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_NE(memory_init(bios.data(), bios.size()), 0);
    LumivaneV4::GameConfig c;
    // Each site gives an address, the instruction word expected there and two parameters. The
    // higher address is listed first and both are found below, so the list need not be sorted. The
    // -7 checks that parameters keep their sign.
    c.draw_distance_clamp_sites = {{0x80012000, 0x00851021, 5, 900}, {0x80011000, 0x00A61021, 6, -7}};
    LumivaneV4::ModImmediateSite wide{0x80013000, 0x24020010, 3, {}};
    for (uint16_t v = 1; v <= 16; ++v) wide.values.push_back(v);
    c.mod_immediate_sites = {{0x80014000, 0x24030005, 3, {0x11, 0x22, 0x33}}, wide};
    apply_description(c);

    EXPECT_EQ(psx_draw_distance_clamp_site_count(), 2);
    // The lookup takes the address together with the instruction word, and the listed pair has to
    // match for the site to be found.
    const DrawDistanceClampSite* a = psx_draw_distance_clamp_find(0x80012000, 0x00851021);
    const DrawDistanceClampSite* b = psx_draw_distance_clamp_find(0x80011000, 0x00A61021);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->params[0], 5);
    EXPECT_EQ(a->params[1], 900);
    EXPECT_EQ(b->params[0], 6);
    EXPECT_EQ(b->params[1], -7);
    // The description supplies two parameters, and the remaining four slots of the site must read
    // as zero.
    for (int i = 2; i < 6; ++i) EXPECT_EQ(a->params[i], 0) << i;

    // The site of sixteen values keeps its full count, so the runtime drops it.
    EXPECT_EQ(psx_mod_immediate_site_count(), 1);
    // The selectors below are set and used between the begin and end of an activation, which
    // itself follows the start of a session.
    psx_mod_immediate_begin_session(0);
    psx_mod_immediate_begin_activation();
    // Choices count from 1 and replace the low 16 bits of the instruction. Choice 2 picks 0x22, so
    // 0x24030005 becomes 0x24030022, with the upper half unchanged.
    for (uint32_t choice = 1; choice <= 3; ++choice) {
        ASSERT_EQ(psx_mod_set_immediate_selector(3, choice), 1);
        EXPECT_EQ(psx_mod_immediate_patch(0x80014000, 0x24030005), 0x24030000u | (0x11u * choice)) << choice;
    }
    // The selector accepts 4 although the site lists three values. The bound shows only when
    // patching, where the original instruction comes back unchanged.
    ASSERT_EQ(psx_mod_set_immediate_selector(3, 4), 1);
    EXPECT_EQ(psx_mod_immediate_patch(0x80014000, 0x24030005), 0x24030005u) << "past the listed values";
    psx_mod_immediate_end_activation();
    psx_mod_immediate_reset();

    // An empty description clears both tables, so sites of one game do not stay active in the
    // next.
    apply_description(LumivaneV4::GameConfig{});
    EXPECT_EQ(psx_draw_distance_clamp_site_count(), 0);
    EXPECT_EQ(psx_mod_immediate_site_count(), 0);
}

// The overlay region starts where the game's text ends and the text image
// where it is loaded, both above the first 64 KiB; the description's floor
// and then the environment's may move the overlay region, also only above it.
TEST(GameDescriptionApply, OverlayFloorAndTextImageStart)
{
    // want_floor is the expected start of the overlay region and want_lo the expected start of the
    // text image. The floor field is used only when has_floor is set.
    struct Row {
        uint32_t load, size;
        bool has_floor;
        uint32_t floor;
        const char* env;
        uint32_t want_floor, want_lo;
    };
    // No row computes these two values, so finding one of them afterwards means that the
    // description left that global alone.
    constexpr uint32_t kOldFloor = 0x1234, kOldLo = 0x5678;
    // Segment bits are dropped first: a load at 0x80020000 with size 0x1000 gives an image start
    // of 0x20000 and a floor of 0x21000. A derived value must lie strictly above 0x10000. A load
    // at exactly 0x10000 leaves the image start alone, and a text ending exactly there leaves the
    // floor alone, while one byte more moves it to 0x10001. In the wrapping row the end comes out
    // as 0x1000.
    const Row rows[] = {
        {0x80020000, 0x1000, false, 0, nullptr, 0x21000, 0x20000},
        {0x80010000, 0x8000, false, 0, nullptr, 0x18000, kOldLo},
        {0x80010001, 0x8000, false, 0, nullptr, 0x18001, 0x10001},
        {0x80008000, 0x8000, false, 0, nullptr, kOldFloor, kOldLo},
        {0x80008000, 0x8001, false, 0, nullptr, 0x10001, kOldLo},
        {0x00004000, 0x100, false, 0, nullptr, kOldFloor, kOldLo},
        {0x80040000, 0x1000, false, 0, nullptr, 0x41000, 0x40000},
        // No text: the image would start at the overlay floor itself, so it is left.
        {0x80020000, 0, false, 0, nullptr, 0x20000, kOldLo},
        // A text that wraps past the top of the address space ends low: neither moves.
        {0x9FFFF000, 0x2000, false, 0, nullptr, kOldFloor, kOldLo},
        {0x80020000, 0x1000, true, 0x80030000, nullptr, 0x30000, 0x20000},
        {0x80020000, 0x1000, true, 0x10000, nullptr, 0x10000, 0x20000},
        {0x80020000, 0x1000, true, 0xFFFF, nullptr, 0x21000, 0x20000},
        {0x80020000, 0x1000, false, 0, "0x80050000", 0x50000, 0x20000},
        {0x80020000, 0x1000, true, 0x30000, "0x10000", 0x10000, 0x20000},
        {0x80020000, 0x1000, false, 0, "0xFFFF", 0x21000, 0x20000},
        {0x80020000, 0x1000, false, 0, "", 0x21000, 0x20000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.load << " " << r.size << " " << r.floor << " "
                                        << (r.env ? r.env : "-"));
        // The environment is applied last, so "0x10000" replaces the description's 0x30000. Unlike
        // a derived floor, one given explicitly may equal 0x10000. 0xFFFF and an empty string
        // leave the derived value in place.
        ScopedEnv floor("PSX_OVERLAY_REGION_FLOOR", r.env);
        // Both globals are preset for each row, otherwise a row that expects no change would see
        // the result of the row before it.
        g_overlay_region_floor = kOldFloor;
        g_text_image_lo = kOldLo;
        LumivaneV4::GameConfig c;
        c.load_address = r.load;
        c.text_size = r.size;
        c.runtime.has_overlay_region_floor = r.has_floor;
        c.runtime.overlay_region_floor = r.floor;
        apply_description(c);
        EXPECT_EQ(g_overlay_region_floor, r.want_floor);
        EXPECT_EQ(g_text_image_lo, r.want_lo);
    }
}

// Every value the later start-up phases keep comes from its own field of the
// description, and the runtime's disc records follow its roster.
TEST(GameDescriptionApply, EveryKeptValueComesFromItsField)
{
    const std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_NE(memory_init(bios.data(), bios.size()), 0);
    // Cleared so that gl_force_cpu_present is first seen at its default of false. The second
    // description below sets the variable to cover the other case.
    ScopedEnv cpu_present("PSX_GL_FORCE_CPU_PRESENT", nullptr);
    LumivaneV4::GameConfig c;
    c.config_path = "/games/b2/game.toml";
    c.project_root = "/games/b2";
    c.name = "Brinefall 2";
    c.id = "b2";
    c.region = "NTSC-U";
    c.players = 3;
    c.exe_path = "/games/b2/SLUS_123.45";
    c.load_address = 0x80020000;
    c.entry_pc = 0x80020040;
    c.text_size = 0x1000;
    c.disc_paths = {"/d/first.cue", "/d/second.cue", "/d/third.cue"};
    // One serial and fingerprint more than discs: the extra ones name no disc.
    c.disc_serials = {"SLUS_123.45", "", "SLUS_123.47", "SLUS_123.48"};
    c.netplay_required_disc_fps = {"fp-one", "", "fp-three", "fp-four"};
    // Disc numbers count from 1. With three discs, 3 and 1 name the third and first, while 0 and 4
    // name none and are dropped from the session's list.
    c.program_discs = {3, 0, 4, 1};
    c.has_disc_crc = true;
    c.disc_crc = 0xCAFEF00D;
    c.required_disc_sha256 = {"aa", "bb"};
    c.required_disc_fps = {"cc"};
    c.netplay_require_cue = true;
    c.netplay_required_tracks = 5;
    c.netplay_has_required_leadout_lba = true;
    c.netplay_required_leadout_lba = 123456;
    c.netplay_required_disc_fp = "fp";
    c.netplay_local_viewport_aspect = "21:9";
    c.netplay_content_negotiation = true;
    c.offer_vulkan = true;
    LumivaneV4::RuntimeConfig& rc = c.runtime;
    rc.hide_hidden_mod_features = true;
    rc.has_memcard_dir = true;
    rc.memcard_dir = "cards-b2";
    rc.has_window_title = true;
    rc.window_title = "B2";
    rc.debug_port = 4321;
    rc.languages = {{"en", "English"}, {"fr", "Francais"}};
    rc.has_disc_speed = true;
    rc.disc_speed = "2x";
    rc.has_instant_max_per_frame = true;
    rc.instant_max_per_frame = 17;
    rc.warm_cd_routes = {{100, {101, 102}, 9}};
    rc.turbo_audio_sink = true;
    rc.offer_render_pipeline = false;
    rc.quick_controls = true;
    rc.offer_frame_interpolation = false;
    // Neighbouring fields of the same type get different numbers, so a value copied from the wrong
    // field shows up as a mismatch.
    rc.fmv_skip_total_table = 11;
    rc.fmv_skip_movie_id = 12;
    rc.fmv_skip_end_total = 13;
    rc.fmv_skip_no_xa = true;
    rc.fmv_skip_no_xa_hold = 14;
    rc.spu_hq = true;
    rc.lock_device = true;
    rc.bios_hle = false;
    rc.bios_hle_keep_intro = true;
    rc.fast_boot = true;
    rc.openbios = false;
    rc.hle_scheduler = false;
    rc.overlay_cache = true;
    rc.overlay_native_block = {0x80030000};
    rc.overlay_backend = "tcc";
    rc.has_overlay_autocompile_cmd = true;
    rc.overlay_autocompile_cmd = "cc-cmd";
    rc.has_overlay_autocompile_cmd_tcc = true;
    rc.overlay_autocompile_cmd_tcc = "tcc-cmd";
    rc.overlay_capture_history = true;
    rc.overlay_capture_persist_dir = "captures";

    host::GameDescriptionValues kept;
    LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
    host::apply_game_description(c, kept, settings);

    EXPECT_EQ(kept.name, "Brinefall 2");
    EXPECT_EQ(kept.id, "b2");
    EXPECT_EQ(kept.region, "NTSC-U");
    EXPECT_EQ(kept.players, 3u);
    EXPECT_EQ(kept.exe_path, fs::path("/games/b2/SLUS_123.45"));
    EXPECT_EQ(kept.load_address, 0x80020000u);
    EXPECT_EQ(kept.entry_pc, 0x80020040u);
    EXPECT_EQ(kept.project_root, fs::path("/games/b2"));
    // The project root is also installed as the process-wide root of the user settings, which is
    // why the test clears it at the end.
    EXPECT_EQ(LumivaneV4::g_user_settings_install_root, fs::path("/games/b2"));
    EXPECT_TRUE(kept.has_disc_crc);
    EXPECT_EQ(kept.disc_crc, 0xCAFEF00Du);
    EXPECT_EQ(LumivaneV4::required_disc_sha256(), (std::vector<std::string>{"aa", "bb"}));
    EXPECT_EQ(LumivaneV4::required_disc_fps(), (std::vector<std::string>{"cc"}));
    EXPECT_EQ(g_netplay_disc_expect.require_cue, 1);
    EXPECT_EQ(g_netplay_disc_expect.required_tracks, 5);
    EXPECT_EQ(g_netplay_disc_expect.has_required_leadout, 1);
    EXPECT_EQ(g_netplay_disc_expect.required_leadout_lba, 123456u);
    EXPECT_EQ(g_netplay_disc_expect.required_disc_fp, "fp");
    // No local viewport mode was given, so the mode is 0, yet the aspect is still translated on
    // its own: "21:9" becomes 2.
    EXPECT_EQ(kept.netplay_local_viewport, 0);
    EXPECT_EQ(kept.netplay_local_viewport_aspect, 2);
    EXPECT_FALSE(kept.netplay_local_viewport_projection);
    EXPECT_TRUE(kept.netplay_content_negotiation);
    EXPECT_TRUE(kept.hide_hidden_mod_features);

    // Serials and fingerprints are kept only for the discs that have one.
    EXPECT_EQ(g_disc_serials.size(), 2u);
    EXPECT_EQ(g_disc_serials["FIRST"], "SLUS_123.45");
    EXPECT_EQ(g_disc_serials["THIRD"], "SLUS_123.47");
    EXPECT_EQ(g_disc_netplay_fps.size(), 2u);
    EXPECT_EQ(g_disc_netplay_fps["FIRST"], "fp-one");
    EXPECT_EQ(g_disc_netplay_fps["THIRD"], "fp-three");
    const std::vector<std::string> roster{"/d/first.cue", "/d/second.cue", "/d/third.cue"};
    EXPECT_EQ(g_disc_metadata_roster, roster);
    // Unlike the maps keyed by stem, the route lists keep the description's entries by position,
    // including the empty one and the fourth that matches no disc.
    EXPECT_EQ(g_route_disc_serials, c.disc_serials);
    EXPECT_EQ(g_route_disc_netplay_fps, c.netplay_required_disc_fps);
    // The raw numbers are kept here as given, 0 and 4 included. Only session_discs is filtered, so
    // code using this list has to check the range itself.
    EXPECT_EQ(g_program_discs, (std::vector<int>{3, 0, 4, 1}));
    // The program's discs, in its order, without the numbers outside the set.
    EXPECT_EQ(kept.session_discs, (std::vector<std::string>{"/d/third.cue", "/d/first.cue"}));
    // The first disc comes from the program's own order and not from the full set, so it is the
    // third path here.
    EXPECT_EQ(kept.first_disc, "/d/third.cue");

    EXPECT_EQ(kept.title_memcard_dir, std::optional<std::string>("cards-b2"));
    EXPECT_EQ(kept.window_title, "B2");
    EXPECT_EQ(kept.debug_port, 4321);
    ASSERT_EQ(kept.languages.size(), 2u);
    EXPECT_EQ(kept.languages[1].code, "fr");
    EXPECT_EQ(kept.disc_speed, std::optional<std::string>("2x"));
    EXPECT_EQ(kept.instant_max_per_frame, 17);
    ASSERT_EQ(kept.warm_cd_routes.size(), 1u);
    EXPECT_EQ(kept.warm_cd_routes[0].arm_lba, 100);
    EXPECT_TRUE(kept.turbo_audio_sink);
    EXPECT_FALSE(kept.offer_render_pipeline);
    EXPECT_TRUE(kept.quick_controls);
    EXPECT_FALSE(kept.offer_frame_interpolation);
    EXPECT_EQ(kept.fmv_skip_total_table, 11);
    EXPECT_EQ(kept.fmv_skip_movie_id, 12);
    EXPECT_EQ(kept.fmv_skip_end_total, 13);
    EXPECT_TRUE(kept.fmv_skip_no_xa);
    EXPECT_EQ(kept.fmv_skip_no_xa_hold, 14);
    EXPECT_TRUE(kept.offer_vulkan);
    EXPECT_TRUE(kept.spu_hq);
    EXPECT_TRUE(kept.lock_device);
    EXPECT_FALSE(kept.bios_hle);
    EXPECT_TRUE(kept.bios_hle_keep_intro);
    EXPECT_TRUE(kept.fast_boot);
    EXPECT_FALSE(kept.gl_force_cpu_present);
    EXPECT_EQ(s_openbios_allowed, 0);

    EXPECT_TRUE(kept.overlay_cache);
    EXPECT_EQ(kept.overlay_native_block, (std::vector<uint32_t>{0x80030000}));
    EXPECT_EQ(kept.codegen_config_hash, LumivaneV4::overlay_codegen_config_hash(c));
    EXPECT_EQ(kept.overlay_backend, "tcc");
    EXPECT_EQ(kept.overlay_autocompile_cmd, std::optional<std::string>("cc-cmd"));
    EXPECT_EQ(kept.overlay_autocompile_cmd_tcc, std::optional<std::string>("tcc-cmd"));
    EXPECT_TRUE(kept.overlay_capture_history);
    EXPECT_EQ(kept.overlay_capture_persist_dir, "captures");

    // A description without those values leaves the earlier optional ones and
    // the code-generation inputs alone, and takes the defaults of the others.
    LumivaneV4::GameConfig bare;
    // The same kept object is used again on purpose: a field the second description does not write
    // still shows the first one's value.
    bare.disc_paths = {"/d/only.cue"};
    bare.netplay_local_viewport = "vertical_split";
    bare.netplay_local_viewport_renderer = "projection";
    bare.runtime.instant_max_per_frame = 9;  // not given: has_instant_max_per_frame is false
    {
        ScopedEnv on("PSX_GL_FORCE_CPU_PRESENT", "1");
        host::apply_game_description(bare, kept, settings);
    }
    EXPECT_EQ(kept.title_memcard_dir, std::optional<std::string>("cards-b2"));
    EXPECT_EQ(kept.window_title, "B2");
    EXPECT_EQ(kept.disc_speed, std::optional<std::string>("2x"));
    // Neither the earlier 17 nor the 9 without its flag survives. This field falls back to 0,
    // whereas disc_speed above keeps its earlier value when none is given.
    EXPECT_EQ(kept.instant_max_per_frame, 0);
    // The cache switch follows the new description and goes back to false, while the backend and
    // the compile commands stay as they were.
    EXPECT_FALSE(kept.overlay_cache);
    EXPECT_EQ(kept.overlay_backend, "tcc");
    EXPECT_EQ(kept.overlay_autocompile_cmd, std::optional<std::string>("cc-cmd"));
    EXPECT_EQ(kept.session_discs, (std::vector<std::string>{"/d/only.cue"}));
    EXPECT_EQ(kept.first_disc, "/d/only.cue");
    EXPECT_TRUE(g_disc_serials.empty());
    EXPECT_TRUE(g_disc_netplay_fps.empty());
    EXPECT_TRUE(g_program_discs.empty());
    EXPECT_EQ(kept.netplay_local_viewport, 1);
    EXPECT_TRUE(kept.netplay_local_viewport_projection);
    EXPECT_TRUE(kept.gl_force_cpu_present);
    EXPECT_EQ(s_openbios_allowed, 1);

    // Each aspect name and what no name gives.
    const std::pair<const char*, int32_t> aspects[] = {{"16:9", 1}, {"21:9", 2}, {"adaptive", 3}, {"fixed", 4},
                                                         {"", 0},    {"4:3", 0}};
    // The kept object is shared by all passes, so the empty name, coming right after "fixed" left
    // 4, has to write 0 actively. "4:3" has no code of its own and gives 0 as well.
    for (const auto& [name, want] : aspects) {
        LumivaneV4::GameConfig a;
        a.netplay_local_viewport_aspect = name;
        host::apply_game_description(a, kept, settings);
        EXPECT_EQ(kept.netplay_local_viewport_aspect, want) << name;
    }
    // Program disc numbers that name no disc of the set leave the first disc on the roster.
    LumivaneV4::GameConfig none;
    none.disc_paths = {"/d/a.cue", "/d/b.cue"};
    // With two discs the valid numbers are 1 and 2, so 0 and 3 both fall outside. The session list
    // ends up empty, but first_disc still falls back to the first path.
    none.program_discs = {0, 3};
    host::apply_game_description(none, kept, settings);
    EXPECT_TRUE(kept.session_discs.empty());
    EXPECT_EQ(kept.first_disc, "/d/a.cue");
    LumivaneV4::GameConfig last;
    last.disc_paths = {"/d/a.cue", "/d/b.cue"};
    last.program_discs = {2};
    host::apply_game_description(last, kept, settings);
    EXPECT_EQ(kept.session_discs, (std::vector<std::string>{"/d/b.cue"}));
    EXPECT_EQ(kept.first_disc, "/d/b.cue");
    psx_guest_cycle_scale_ram_gate_clear();
    LumivaneV4::set_user_settings_install_root({});
}

// The turbo keys of older descriptions are named as ignored, each as given;
// the opt-in audio sink is announced; the VSync query's jump-ahead sites are
// handed to the native code's routine.
TEST(GameDescriptionApply, DeprecatedKeysOptInsAndVsyncSites)
{
    const std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_NE(memory_init(bios.data(), bios.size()), 0);
    // The expected notice is spelled out in full, so a change to its wording in the program has to
    // be made here too.
    const std::string ignored = " is DEPRECATED and ignored; load acceleration is off unless the player enables the "
                                "\"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n";
    struct Row {
        bool turbo, offer;
        const char* keys;
    };
    // When both keys are present they share one notice, joined by a slash. A null entry means that
    // no notice may appear.
    const Row rows[] = {{true, false, "turbo_loads"},
                        {false, true, "offer_turbo_loads"},
                        {true, true, "turbo_loads / offer_turbo_loads"},
                        {false, false, nullptr}};
    for (const Row& r : rows) {
        // The sink setting is combined with every row, eight runs in all, which shows that its
        // announcement does not depend on the old keys.
        for (const bool sink : {false, true}) {
            LumivaneV4::GameConfig c;
            c.runtime.has_turbo_loads = r.turbo;
            c.runtime.has_offer_turbo_loads = r.offer;
            c.runtime.turbo_audio_sink = sink;
            // Capturing covers only the apply call and ends before the checks, so failure messages
            // still reach the test output.
            testing::internal::CaptureStdout();
            apply_description(c);
            const std::string out = testing::internal::GetCapturedStdout();
            if (r.keys) {
                EXPECT_NE(out.find(std::string("lumivane: game.toml [runtime] ") + r.keys + ignored), std::string::npos)
                    << out;
            } else {
                EXPECT_EQ(out.find("DEPRECATED"), std::string::npos) << out;
            }
            EXPECT_EQ(out.find("lumivane: turbo_audio_sink enabled (opt-in)\n") != std::string::npos, sink) << out;
        }
    }

    // Site counts are process-wide, so they are reset before the description is applied and again
    // after the check.
    psx_vsync_query_hle_reset();
    LumivaneV4::GameConfig c;
    c.vsync_query_event_horizon_sites = {0x80012000, 0x80012100};
    c.vsync_query_event_horizon_extra_sites = {0x80013000};
    apply_description(c);
    char stats[1024];
    ASSERT_GT(psx_vsync_query_hle_stats_json(stats, sizeof stats), 0);
    // The opening quote keeps this search from matching inside "extra_horizon_sites", and the
    // trailing comma keeps 2 from matching a longer number such as 20.
    EXPECT_NE(std::string(stats).find("\"horizon_sites\":2,"), std::string::npos) << stats;
    EXPECT_NE(std::string(stats).find("\"extra_horizon_sites\":1,"), std::string::npos) << stats;
    psx_vsync_query_hle_reset();
}

// The pad settings of the description: the multitap's analog choice only when
// given, the older pad configuration always.
TEST(GameDescriptionApply, PadSettingsReachThePorts)
{
    const std::vector<uint8_t> bios(512 * 1024, 0);
    ASSERT_NE(memory_init(bios.data(), bios.size()), 0);
    struct Row {
        bool has_analog, analog, legacy;
        int32_t before, want_analog;
    };
    // The last two rows have no has_analog flag, so the earlier setting stays: 1 remains 1, and in
    // the final row analog is true but ignored, leaving 0.
    const Row rows[] = {{true, true, true, 0, 1},   {true, false, false, 1, 0}, {false, false, true, 1, 1},
                        {false, true, false, 0, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.has_analog << r.analog << r.legacy << r.before);
        // The ports are preset before each row. The older pad configuration starts as the opposite
        // of the wanted value, so it can match only if applying the description writes it.
        sio_set_multitap_analog(r.before);
        sio_set_legacy_cfg(!r.legacy);
        LumivaneV4::GameConfig c;
        c.runtime.has_multitap_analog = r.has_analog;
        c.runtime.multitap_analog = r.analog;
        c.runtime.legacy_pad_config = r.legacy;
        apply_description(c);
        EXPECT_EQ(sio_get_multitap_analog(), r.want_analog);
        EXPECT_EQ(sio_get_legacy_cfg(), r.legacy ? 1 : 0);
    }
    sio_set_multitap_analog(0);
    sio_set_legacy_cfg(0);
}

// The HLE scheduler's default is settled once per process, so each choice is
// looked at in a fresh copy of the test program.
TEST(GameDescriptionApply, TheHleSchedulerDefaultFollowsTheDescription)
{
    // In the threadsafe style the child runs the test program anew instead of continuing from a
    // plain fork, so it does not inherit a scheduler default already settled in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool on : {false, true}) {
        // The block runs in the child, which reports through its exit status: 0 when the scheduler
        // matches the description and 1 otherwise. Output is flushed by hand because _Exit skips
        // the normal shutdown. Clearing the variable needs no restoring, since the parent's
        // environment is untouched.
        EXPECT_EXIT(
            {
                unsetenv("PSX_HLE_SCHEDULER");
                LumivaneV4::GameConfig c;
                c.runtime.hle_scheduler = on;
                apply_description(c);
                const int32_t enabled = psx_hle_scheduler_enabled();
                std::fflush(nullptr);
                std::_Exit(enabled == (on ? 1 : 0) ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << on;
    }
}

// A program of several regional releases reads the description beside itself
// when no --game is given, and refuses to start without one; --game still wins.
TEST(GameDescriptionApply, ARegionalReleaseReadsTheDescriptionBesideItself)
{
    namespace regional = LumivaneV4::regional;
    TempTree tree;
    // A minimal description with addresses and sizes written as hexadecimal strings without a
    // prefix. The same text is used for both installations, so only the active path tells which
    // one was loaded.
    const std::string description = "[game]\nname = \"Brinefall 2\"\nid = \"SLUS_012.34\"\nexe = \"x.exe\"\n"
                                    "load_address = \"80010000\"\ntext_size = \"1000\"\n[recompiler]\nseeds = \"s\"\n";
    const fs::path us_exe = tree.write("us/brinefall_2", "");
    tree.write("app/.gitignore", "");
    const fs::path app_exe = tree.write("app/bin/brinefall_2", "");
    tree.write("app/game.toml", description);
    // The regional tables are process-wide, so they are saved here and put back before the last
    // case.
    const auto saved_profiles = regional::profiles;
    const auto saved_self = regional::self;
    regional::profiles = {{"SLUS-90001", std::string(64, 'a'), 1, us_exe}};
    // The program now counts as the release in us, while the executable path passed to the loader
    // stays in app. The two directories differ so that the result shows which of them was used.
    regional::self = us_exe;
    host::GameDescriptionValues kept;
    LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();

    // app/game.toml exists and could be found from app_exe, yet loading fails. A regional release
    // does not fall back to the general search when its own description is absent.
    testing::internal::CaptureStderr();
    EXPECT_EQ(host::load_game_description(std::nullopt, app_exe.c_str(), kept, settings),
              host::GameDescriptionOutcome::kMissingRegionalBackend);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Missing regional backend game.toml\n"), std::string::npos);

    // Only this file is added and the same call now succeeds, with the active path pointing into
    // us although app_exe was passed.
    tree.write("us/game.toml", description);
    testing::internal::CaptureStdout();
    EXPECT_EQ(host::load_game_description(std::nullopt, app_exe.c_str(), kept, settings),
              host::GameDescriptionOutcome::kLoaded);
    testing::internal::GetCapturedStdout();
    // An assertion that stops the test on null is needed here, because building a path from a null
    // pointer is undefined.
    ASSERT_NE(g_active_config_path, nullptr);
    EXPECT_EQ(fs::path(g_active_config_path), tree.path("us/game.toml"));

    // The regional tables are still in place, so loading app/game.toml here shows that an explicit
    // choice comes before them.
    const std::string given = tree.path("app/game.toml").string();
    testing::internal::CaptureStdout();
    EXPECT_EQ(host::load_game_description(given, app_exe.c_str(), kept, settings),
              host::GameDescriptionOutcome::kLoaded);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(g_active_config_path, nullptr);
    EXPECT_EQ(fs::path(g_active_config_path), tree.path("app/game.toml"));

    // Restored before the final case, so that the program there is no longer treated as the us
    // release.
    regional::profiles = saved_profiles;
    regional::self = saved_self;

    // An installation without any description: none is active any more.
    TempTree bare;
    bare.write("app/.gitignore", "");
    const fs::path bare_exe = bare.write("app/bin/brinefall_2", "");
    EXPECT_EQ(host::load_game_description(std::nullopt, bare_exe.c_str(), kept, settings),
              host::GameDescriptionOutcome::kNone);
    // The previous load left this pointing at app/game.toml, so a search that finds nothing has to
    // clear it instead of leaving the old path active.
    EXPECT_EQ(g_active_config_path, nullptr);
    psx_guest_cycle_scale_ram_gate_clear();
    LumivaneV4::set_user_settings_install_root({});
}
