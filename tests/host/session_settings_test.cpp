// The start-up phases that settle a session's settings, run in this process as
// `main` runs them, and what the session then does with the renderer and the
// projection scale.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/session_settings.h"
#include "host/command_line.h"
#include "host/game_description.h"
#include "host/player_options.h"
#include "host/session.h"
#include "host/session_video_report.h"
#include "present/run_mode.h"
#include "present/video_settings.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/gte_projection.h"
#include "tests/config/temp_tree.h"

namespace {

// An installation in a temporary folder: the program's folder "app/bin" with
// its "settings.toml", and "app/game.toml" above it.
struct Installation {
    // Members are initialised in the order they are declared, so the tree has to stay above argv0,
    // whose initialiser asks it for a path.
    TempTree tree;
    std::string argv0 = tree.path("app/bin/brinefall_2").string();

    Installation()
    {
        tree.write("app/.git/HEAD", "");
        tree.mkdir("app/bin");
    }

    // Runs the phases in order: command line, game description, then the player's settings on top
    // of the game's. The returned session holds pointers into this Installation (cl, game, player
    // and the text of argv0), so the Installation must outlive it, and a later start rewrites what
    // an earlier session points at. Only settings is a copy of its own.
    host::Session start(std::vector<std::string> args, std::string* out = nullptr)
    {
        // These flags are globals of the process, so a --headless from an earlier start would
        // otherwise still hold in this one.
        g_headless = g_headless_opengl = g_hidden_window = 0;
        std::vector<char*> argv{argv0.data()};
        // The pointers go into the strings of args, which is taken by value so that the parser
        // gets writable text that lives until start returns.
        for (std::string& a : args) argv.push_back(a.data());
        PsxNetplayConfig netplay{};
        // Only stdout is captured, so a test can hold its own stderr capture around start.
        // GoogleTest allows one capture per stream at a time, so a caller must not have stdout
        // captured already.
        testing::internal::CaptureStdout();
        cl = host::parse_host_command_line(int(argv.size()), argv.data(), netplay);
        LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
        host::load_game_description(cl.game_path, argv0.c_str(), game, settings);
        host::apply_player_settings_at_start(argv0.c_str(), cl, game, player, settings);
        host::Session s;
        s.cl = &cl;
        s.game = &game;
        s.player = &player;
        s.settings = settings;
        s.argv0 = argv0.c_str();
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out) *out = printed;
        return s;
    }

    host::HostCommandLine cl;
    host::GameDescriptionValues game;
    host::PlayerStartValues player;
};

// Ends with a newline and inside [recompiler], so a test can append further tables straight after
// it. An appended table must not be [game] or [recompiler] again, since TOML forbids defining a
// table twice.
const char kGame[] = "[game]\nname = \"Brinefall 2\"\nid = \"SLUS_012.34\"\nexe = \"x.exe\"\n"
                     "load_address = \"80010000\"\ntext_size = \"1000\"\n[recompiler]\nseeds = \"s\"\n";

// The backend the session selects, and the line it prints for it.
std::string chosen_renderer(host::Session& s)
{
    testing::internal::CaptureStdout();
    host::session_choose_renderer(s);
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t at = out.find("lumivane: renderer backend requested: ");
    // 38 is the length of the searched text, so what remains is the rest of that line. Without a
    // match the whole output is returned, which makes a failed comparison show what was printed
    // instead.
    return at == std::string::npos ? out : out.substr(at + 38, out.find('\n', at) - at - 38);
}

// H as the projection uses it, after the session has handed over its video options.
uint32_t projection_h(host::Session& s, uint32_t h)
{
    gpu_init();
    testing::internal::CaptureStdout();
    host::session_video_options(s);
    testing::internal::GetCapturedStdout();
    // The scale divides H: 1000 comes back as 500 at a scale of 2, and as 800 at 1.25.
    return Lumivane::GTE::gte_h_scaled(h);
}

}  // namespace

TEST(SessionSettingsSources, RendererFromGameDescriptionSettingsAndCommandLine)
{
    Installation app;
    app.tree.write("app/game.toml", std::string(kGame) + "[video]\nrenderer = \"vulkan\"\n");
    host::Session s = app.start({});
    EXPECT_EQ(chosen_renderer(s), "vulkan");
    EXPECT_EQ(s.video.effective_renderer, RendererKind::Vulkan);

    // game.toml still says vulkan here, so "software" can only come from the player's file.
    app.tree.write("app/bin/settings.toml", "[video]\nrenderer = \"software\"\n");
    s = app.start({});
    EXPECT_EQ(chosen_renderer(s), "software");

    // Vulkan from the player's file only where the game offers it.
    app.tree.write("app/bin/settings.toml", "[video]\nrenderer = \"vulkan\"\n");
    std::string out;
    s = app.start({}, &out);
    // The game's own renderer is still vulkan at this point, yet the refused request ends at
    // OpenGL and does not fall back to the game's choice.
    EXPECT_NE(out.find("lumivane: settings requested Vulkan, but this game does not offer Vulkan in the launcher; "
                       "using OpenGL.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(chosen_renderer(s), "opengl");
    // The game now names software itself, so the vulkan seen next comes from the settings.toml
    // left over from the step before, let through by offer_vulkan.
    app.tree.write("app/game.toml", std::string(kGame) + "[video]\nrenderer = \"software\"\noffer_vulkan = true\n");
    s = app.start({});
    EXPECT_EQ(chosen_renderer(s), "vulkan");

    // settings.toml still asks for vulkan, so this shows the command line winning over the
    // player's file.
    s = app.start({"--renderer", "opengl"});
    EXPECT_EQ(chosen_renderer(s), "opengl");
    EXPECT_EQ(s.video.renderer_request, RendererKind::OpenGL);

    // A headless run draws in software whatever was asked for, and says so.
    s = app.start({"--renderer", "vulkan", "--headless"});
    EXPECT_EQ(chosen_renderer(s), "software (headless)");
    // The request is kept as it was made; only the effective renderer is forced to software.
    EXPECT_EQ(s.video.renderer_request, RendererKind::Vulkan);
    EXPECT_EQ(s.video.effective_renderer, RendererKind::Software);
    // The last start left the flag set, and tests that do not go through start would inherit it.
    g_headless = 0;
}

TEST(SessionSettingsSources, ProjectionScaleReachesTheGeometryCoprocessor)
{
    Installation app;
    app.tree.write("app/game.toml", kGame);
    host::Session s = app.start({});
    // With no fov_scale from any source, H passes through unchanged.
    EXPECT_EQ(projection_h(s, 1000), 1000u);

    app.tree.write("app/game.toml", std::string(kGame) + "[video]\nfov_scale = 2\n");
    s = app.start({});
    EXPECT_EQ(projection_h(s, 1000), 500u);

    app.tree.write("app/bin/settings.toml", "[video]\nfov_scale = 1.25\n");
    s = app.start({});
    // The player's 1.25 replaces the game's 2 and is not multiplied with it: 1000 / 1.25 = 800,
    // where both together would give 400.
    EXPECT_EQ(projection_h(s, 1000), 800u);

    // The variable is needed only while start runs, and is removed before the check so that later
    // starts do not see it. Its 4 wins over the player's 1.25: 1000 / 4 = 250.
    setenv("PSX_GTE_FOV_SCALE", "4", 1);
    s = app.start({});
    unsetenv("PSX_GTE_FOV_SCALE");
    EXPECT_EQ(projection_h(s, 1000), 250u);

    // Out of range in the player's file: reported, and the game's value stays.
    app.tree.write("app/bin/settings.toml", "[video]\nfov_scale = 9\n");
    testing::internal::CaptureStderr();
    s = app.start({});
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "lumivane: settings.toml [video] fov_scale 9 ignored (must be > 0 and <= 8)\n"),
              std::string::npos);
    // 500 is the game's scale of 2; falling back to the built-in default would have given 1000.
    EXPECT_EQ(projection_h(s, 1000), 500u);
}

TEST(SessionSettingsSources, BootPlanFollowsThePlayersBiosChoice)
{
    Installation app;
    // Both switches are off here and on in the player's file, so each true below proves that the
    // player's value replaced the game's.
    app.tree.write("app/game.toml", std::string(kGame) + "[runtime]\nbios_hle = false\nfast_boot = false\n");
    app.tree.write("app/bin/settings.toml", "settings_format = 2\n[video]\nbios_hle = true\nfast_boot = true\n");
    host::Session s = app.start({});
    EXPECT_TRUE(s.settings.bios_hle);
    EXPECT_TRUE(s.settings.fast_boot);
    // The environment ranks above the player's file, which still says true.
    setenv("PSX_BIOS_HLE", "0", 1);
    s = app.start({});
    unsetenv("PSX_BIOS_HLE");
    EXPECT_FALSE(s.settings.bios_hle);
}

// The pad rows of the game description reach the serial port at start.
TEST(SessionSettingsSources, ControllerRowsReachTheSerialPort)
{
    Installation app;
    app.tree.write("app/game.toml", std::string(kGame) + "[controller]\nlegacy_pad_config = true\nmultitap_analog = false\n");
    app.start({});
    EXPECT_EQ(sio_get_legacy_cfg(), 1);
    EXPECT_EQ(sio_get_multitap_analog(), 0);
    // The second start has no controller rows and must write the defaults back; values left from
    // the first start would fail both checks.
    app.tree.write("app/game.toml", kGame);
    app.start({});
    EXPECT_EQ(sio_get_legacy_cfg(), 0);
    EXPECT_EQ(sio_get_multitap_analog(), 1);
}

// The report's lines name the scale the renderer was handed: the requested
// one (the OpenGL backend still answers 1 before its context is made at that
// scale), or the native scale a netplay lock clamped it to; the scale decides
// the display-matched line, the supersampling line and the geometry note.
TEST(SessionSettingsSources, TheReportNamesTheScaleHandedToTheRenderer)
{
    Installation app;
    app.tree.write("app/game.toml", kGame);
    host::Session s = app.start({});
    const auto report = [&] {
        testing::internal::CaptureStdout();
        host::session_video_report(s);
        return testing::internal::GetCapturedStdout();
    };
    // The test changes the process-wide video state, so it is kept here and put back at the end.
    const VideoSettingsState saved = g_video;
    g_video.ref_lines = 240;
    g_video.internal_res = 0;  // only the environment's code below
    // Fixed for every row, so the report must print it and not work a scale out itself: 600 lines
    // over 240 would be 2.5, yet that row expects 5x.
    s.video.requested_scale = 5;
    s.settings.antialiasing = false;
    const std::string ir = "lumivane: internal resolution ";
    // Where applies is true the expected scale is requested_scale, 5; where it is false it is
    // backend_scale. At 1x the supersampling line appears only with the bilinear filter, and the
    // geometry note is added; from 2x on the line appears and the note goes. Code 0 gives no
    // resolution line.
    const struct {
        int code;
        bool applies;
        int backend_scale, filter;
        const char* ir_line;  // empty: none
        const char* supersampling;
        const char* geometry_note;
    } cases[] = {
        {1080, true, 1, 0, "1080p (reference 240 lines): 5x requested", "5x (antialiasing off, texture filter nearest)",
         ""},
        {1080, true, 5, 0, "1080p (reference 240 lines): 5x requested", "5x (antialiasing off, texture filter nearest)",
         ""},
        {1080, false, 1, 0, "1080p (reference 240 lines): 1x requested", "",
         " (needs an internal resolution of 2x or more to be visible)"},
        {1080, false, 1, 1, "1080p (reference 240 lines): 1x requested", "1x (antialiasing off, texture filter bilinear)",
         " (needs an internal resolution of 2x or more to be visible)"},
        {-1, false, 1, 0, "Match display (reference 240 lines): measured when the game window opens", "",
         " (needs an internal resolution of 2x or more to be visible)"},
        {-2, true, 1, 0, "Match display (reference 240 lines): 5x requested", "5x (antialiasing off, texture filter nearest)",
         ""},
        {-1, false, 2, 0, "Match display (reference 240 lines): 2x requested", "2x (antialiasing off, texture filter nearest)",
         ""},
        {600, true, 1, 0, "600 lines (reference 240 lines): 5x requested", "5x (antialiasing off, texture filter nearest)",
         ""},
        {0, false, 2, 0, "", "2x (antialiasing off, texture filter nearest)", ""},
    };
    // The geometry line is printed only while a correction is on, so without this the rows that
    // expect a note would find no line.
    gte_geometry_correction_set(1);
    for (const auto& c : cases) {
        g_video.internal_res_env = c.code;
        s.video.scale_applies = c.applies;
        g_video.scale = c.backend_scale;
        gr_set_texture_filter(c.filter);
        const std::string out = report();
        const std::string what = std::to_string(c.code) + (c.applies ? " applies " : " clamped ") +
                                 std::to_string(c.backend_scale) + " filter " + std::to_string(c.filter) + "\n" + out;
        // Returns what follows the head up to the end of its line. A missing line and a line that
        // ends right after the head both give an empty string.
        const auto line = [&](const std::string& head) {
            const size_t at = out.find(head);
            return at == std::string::npos ? std::string() : out.substr(at + head.size(), out.find('\n', at) - at - head.size());
        };
        EXPECT_EQ(line(ir), c.ir_line) << what;
        EXPECT_EQ(line("lumivane: supersampling "), c.supersampling) << what;
        EXPECT_EQ(line("lumivane: geometry correction on, perspective texturing off"), c.geometry_note) << what;
    }
    gte_geometry_correction_set(0);
    gr_set_texture_filter(0);
    g_video = saved;
}

// The geometry line names what the precision layer was armed with.
TEST(SessionSettingsSources, GeometryLineNamesTheArmedCorrection)
{
    Installation app;
    app.tree.write("app/game.toml", kGame);
    host::Session s = app.start({});
    const auto line = [&] {
        testing::internal::CaptureStdout();
        host::session_video_report(s);
        const std::string out = testing::internal::GetCapturedStdout();
        const size_t at = out.find("lumivane: geometry correction");
        return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    // With both corrections off there is no geometry line at all.
    EXPECT_EQ(line(), "");
    gte_geometry_correction_set(1);
    gpu_texture_correction_set(1);
    s.video.pgxp_mod = true;
    EXPECT_EQ(line(), "lumivane: geometry correction on, perspective texturing on (PGXP mod) (needs an internal "
                      "resolution of 2x or more to be visible)");
    // Perspective texturing alone keeps the line, but the resolution note goes, as it belongs to
    // the geometry correction.
    gte_geometry_correction_set(0);
    EXPECT_EQ(line(), "lumivane: geometry correction off, perspective texturing on (PGXP mod)");
    // Both corrections are process-wide and must be off again for later tests; pgxp_mod lives in
    // the local session and needs no reset.
    gpu_texture_correction_set(0);
}

// The card folder: the command line's, else the player's, else the game's,
// else "memcards" beside the program; relative ones beside the program, all folded.
TEST(SessionSettingsSources, TheCardFolderComesFromTheFirstSourceThatNamesOne)
{
    const char* argv0 = "/opt/app/bin/brinefall_2";
    // An empty player string means that the player names no folder, while the other two sources
    // use an empty optional. with_player false passes a null player, so its text must be ignored:
    // "player" and "title" then give /opt/app/bin/title.
    struct Case {
        std::optional<std::string> command_line;
        std::string player;
        std::optional<std::string> game;
        bool with_player;
        const char* folder;
    } cases[] = {
        {{}, "", {}, true, "/opt/app/bin/memcards"},
        {{}, "", {}, false, "/opt/app/bin/memcards"},
        {"cards/../saves", "player", "title", true, "/opt/app/bin/saves"},
        {"/abs/x/../cards", "player", "title", true, "/abs/cards"},
        {{}, "player/./cards", "title", true, "/opt/app/bin/player/cards"},
        {{}, "/home/p/../cards", "title", true, "/home/cards"},
        {{}, "player", "title", false, "/opt/app/bin/title"},
        {{}, "", "../title", true, "/opt/app/title"},
        {{}, "", "/games/b2/./cards", true, "/games/b2/cards"},
    };
    for (const Case& c : cases) {
        host::HostCommandLine cl;
        cl.memcard_dir = c.command_line;
        host::PlayerStartValues player;
        player.memcard_dir = c.player;
        host::GameDescriptionValues game;
        game.title_memcard_dir = c.game;
        // The comparison is on paths as text, so none of these folders has to exist.
        // "cards/../saves" is joined to /opt/app/bin and folded to /opt/app/bin/saves, while an
        // absolute path replaces the program's folder.
        EXPECT_EQ(host::memcard_folder(argv0, cl, c.with_player ? &player : nullptr, game), std::filesystem::path(c.folder))
            << c.command_line.value_or("-") << " " << c.player << " " << c.game.value_or("-");
    }
}
