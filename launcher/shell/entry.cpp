/*
 * Runs one launcher session and tells the host how it ended: play, relaunch, region switch, closed
 * or no window. A run either settles a netplay record named by an environment variable without
 * opening a window, or opens the window on a private copy of the settings and hands the results
 * back afterwards. The handover reports through a .status file beside the record, and the window
 * keeps its size in a small ini file beside the config. The caller's settings and output path are
 * filled late, once the outcome is known.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "diagnostics/boot_timing.h"
#include "launcher/bindings.h"
#include "launcher/sibling_binds.h"
#include "launcher/launcher_model.h"
#include "launcher/shell/launcher_shell.h"
#include "launcher/shell/views.h"
#include "launcher/setup_jobs.h"
#include "launcher/start_from.h"
#include "platform/atomic_write.h"
#include "platform/file_pickers.h"
#include "platform/file_read.h"

namespace {

// Static storage, so the path outlasts the model it is copied from. A run empties it before
// anything else.
char g_last_relaunch_exe[512];

constexpr int kDefaultWidth = 1100, kDefaultHeight = 880;
// One range serves both directions, so a size that launcher_geometry_write accepts is one that
// launcher_geometry_read takes back.
constexpr int kGeometryMin = 200, kGeometryMax = 16384;
constexpr long kRecordMax = 4194304;

// Parses one decimal size and leaves *out alone on failure. Blanks and line ends may follow the
// number because fgets keeps the newline: 1100 followed by CR LF gives 1100, while 1100px, 199 and
// an empty value are refused.
bool geometry_value(const char* text, int* out)
{
    // strtol sets errno on overflow but does not clear it on success, so a stale error would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || v < kGeometryMin || v > kGeometryMax) return false;
    for (; *end; ++end)
        if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') return false;
    *out = int(v);
    return true;
}

bool in_range(int v) { return v >= kGeometryMin && v <= kGeometryMax; }

// A null or zero-sized buffer is left alone. A null text becomes an empty string, and a long one
// is cut but still terminated.
void copy_out(char* out, size_t size, const char* text)
{
    if (out && size) std::snprintf(out, size, "%s", text ? text : "");
}

// The handover's failures all end here, so the message reaches both stderr and the status file
// before kLauncherClosed goes back.
int fail_handover(const char* record, const std::string& message)
{
    std::fprintf(stderr, "netplay handoff: %s\n", message.c_str());
    handoff_status(record, false, message.c_str());
    return kLauncherClosed;
}

// stat follows symbolic links, so a link to a regular file passes too.
bool regular_file(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Places launcher-window.ini in the folder of the config file, or gives the bare name when that
// path has no separator. The output is emptied before the config path is checked, so a refused
// path leaves an empty string.
bool launcher_geometry_path(const char* config_ini_path, char* out, size_t size)
{
    if (!out || size == 0) return false;
    out[0] = 0;
    if (!config_ini_path || !*config_ini_path) return false;
    const char* slash = std::strrchr(config_ini_path, '/');
    const char* back = std::strrchr(config_ini_path, '\\');
    const char* last = slash > back ? slash : back;
    const size_t folder = last ? size_t(last - config_ini_path + 1) : 0;
    // 1004 folder bytes, the 19 of the file name and the terminator make 1024, the buffer size
    // tolvik_launcher_run_window passes.
    if (folder > 1004) return false;
    std::snprintf(out, size, "%.*slauncher-window.ini", int(folder), config_ini_path);
    return true;
}

// Sets the outputs only when both sizes are valid, so the caller's defaults survive a missing or
// half-filled file. If a key is repeated the last line decides, and a bad last value discards an
// earlier good one.
bool launcher_geometry_read(const char* path, int* width, int* height)
{
    if (!path || !*path) return false;
    std::FILE* f = psx::fopen_file_for_reading(path, false, nullptr);
    if (!f) return false;
    int w = 0, h = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "logical_width=", 14) == 0) {
            if (!geometry_value(line + 14, &w)) w = 0;
        } else if (std::strncmp(line, "logical_height=", 15) == 0) {
            if (!geometry_value(line + 15, &h)) h = 0;
        }
    }
    std::fclose(f);
    if (!w || !h) return false;
    *width = w;
    *height = h;
    return true;
}

void launcher_geometry_write(const char* path, int width, int height)
{
    if (!path || !*path || !in_range(width) || !in_range(height)) return;
    char text[160];
    std::snprintf(text, sizeof text, "# Launcher dimensions in logical UI units.\nlogical_width=%d\nlogical_height=%d\n",
                  width, height);
    psx::atomic_write_file(path, text, nullptr);
}

void handoff_status(const char* record_path, bool ok, const char* message)
{
    if (!record_path || !*record_path) return;
    char path[1100];
    std::snprintf(path, sizeof path, "%s.status", record_path);
    std::string json = "{\"ok\":";
    if (ok) {
        json += "true}";
    } else {
        json += "false,\"why\":\"";
        for (const char* c = message ? message : ""; *c; ++c) {
            const unsigned char b = static_cast<unsigned char>(*c);
            // Quotes and backslashes are escaped and control bytes become spaces, since raw ones
            // would break the JSON string. Bytes from 0x80 up pass unchanged, which keeps UTF-8
            // text whole.
            if (b == '\\' || b == '"') json += '\\';
            json += b < 0x21 ? ' ' : char(b);
        }
        json += "\"}";
    }
    json += '\n';
    psx::atomic_write_file(path, json, nullptr);
}

// Takes a match over in strict order: read the record, parse it, take the launch, clear the mods.
// The settings and out_path are filled only after all of these succeed, so a failed handover
// leaves both as they were.
int launcher_netplay_handover(const char* record, TolvikLauncherCSettings* settings,
                              const TolvikLauncherCGameInfo* info, const char* initial_path, char* out_path,
                              size_t out_size)
{
    const TolvikLauncherCNetplayCallbacks* table = info ? info->netplay : nullptr;
    if (!table || !table->parse_launch || !table->launch_take)
        return fail_handover(record, "this build of the game cannot start a match it did not negotiate itself; update "
                                     "the game");
    char message[512] = {};
    // Only a regular file is read: a FIFO or a device would block or never end.
    if (!regular_file(record)) {
        std::snprintf(message, sizeof message, "cannot read the launch record %s", record);
        return fail_handover(record, message);
    }
    std::FILE* f = psx::fopen_file_for_reading(record, false, nullptr);
    if (!f) {
        std::snprintf(message, sizeof message, "cannot read the launch record %s", record);
        return fail_handover(record, message);
    }
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // The lower bound also catches the -1 that ftell returns on failure.
    if (size < 1 || size > kRecordMax) {
        std::fclose(f);
        std::snprintf(message, sizeof message, "the launch record %s is empty or too large", record);
        return fail_handover(record, message);
    }
    // The nothrow form turns a failed allocation into a null pointer, which then ends in the same
    // error as a short read. The extra byte is for the terminator.
    std::unique_ptr<char[]> text(new (std::nothrow) char[size_t(size) + 1]);
    const bool read = text && std::fread(text.get(), 1, size_t(size), f) == size_t(size);
    std::fclose(f);
    if (!read) {
        std::snprintf(message, sizeof message, "cannot read the launch record %s", record);
        return fail_handover(record, message);
    }
    text[size_t(size)] = 0;
    if (!table->parse_launch(table->user, text.get(), message, sizeof message))
        return fail_handover(record, message[0] ? message : "the game refused the launch record");
    TolvikLauncherCNetplayLaunch launch{};
    // A successful call is not enough: the launch must also be marked active.
    if (!table->launch_take(table->user, &launch) || !launch.active) {
        const char* why = table->last_error ? table->last_error(table->user) : nullptr;
        std::snprintf(message, sizeof message, "the game could not settle the match%s%s", why && *why ? ": " : "",
                      why && *why ? why : "");
        return fail_handover(record, message);
    }
    // The match runs without the mods the player picked alone: the game's provider clears them first.
    const TolvikLauncherCModProvider* mods = info->mod_provider;
    if (mods && mods->commit_netplay && !mods->commit_netplay(mods->user, initial_path ? initial_path : ""))
        return fail_handover(record, "the game's mods could not be cleared for the match");
    if (table->launch_release) table->launch_release(table->user);
    if (settings) settings->netplay_launch = launch;
    copy_out(out_path, out_size, initial_path);
    std::fprintf(stderr, "netplay handoff: %s -> session %u, slot %d\n", initial_path ? initial_path : "",
                 launch.session_id, launch.slot);
    // Success is reported last, when the settings and the path are already in place.
    handoff_status(record, true, nullptr);
    return kLauncherPlay;
}

// The sense flips here: a nonzero preserve means SDL is not to be quit.
void tolvik_launcher_set_preserve_sdl(int preserve) { launcher_platform_set_quit_sdl(!preserve); }

const char* launcher_backend_name() { return "Dear ImGui"; }

int tolvik_launcher_run_window(const char* title, TolvikLauncherCSettings* settings, const TolvikLauncherCGameInfo* info,
                               const char*, const char* initial_path, char* out_path, size_t out_size)
{
    g_last_relaunch_exe[0] = 0;
    launcher::launcher_record_relaunch_exe(nullptr);
    if (launcher_file_picker_selftest()) return kLauncherNoWindow;
    if (const char* record = std::getenv("TOLVIK_NETPLAY_LAUNCH"); record && *record) {
        char path[1024];
        // The value is copied first because unsetenv may invalidate the pointer from getenv. With
        // the variable gone, a later run in this process opens the window instead of replaying the
        // record.
        std::snprintf(path, sizeof path, "%s", record);
        ::unsetenv("TOLVIK_NETPLAY_LAUNCH");
        return launcher_netplay_handover(path, settings, info, initial_path, out_path, out_size);
    }
    launcher_boot_timing_mark("tui:run_window:enter");

    int width = kDefaultWidth, height = kDefaultHeight;
    char geometry[1024] = {};
    if (info && launcher_geometry_path(info->config_ini_path, geometry, sizeof geometry))
        launcher_geometry_read(geometry, &width, &height);

    LauncherPlatform platform{};
    if (!launcher_platform_open(&platform, title ? title : "Launcher", width, height, launcher_boot_timing_mark)) {
        launcher_platform_close_window(&platform, launcher_platform_quit_sdl() != 0);
        return kLauncherNoWindow;
    }

    // The model and its settings live on the heap: both are large records.
    std::unique_ptr<TolvikLauncherCSettings> working(new TolvikLauncherCSettings(settings ? *settings : TolvikLauncherCSettings{}));
    launcher_settings_load(working.get(), info);
    std::unique_ptr<LauncherModel> model(new LauncherModel{});
    launcher_model_init(model.get(), working.get(), info, initial_path);
    model->settings_store_applies = uint8_t(launcher_settings_supported(info));
    // The console's own settings file takes only what changed while the window was open.
    const std::unique_ptr<TolvikLauncherCSettings> at_start(new TolvikLauncherCSettings(model->settings));
    launcher_binds_load(model.get(), info ? info->config_ini_path : nullptr, info ? info->keybinds_path : nullptr);
    if (launcher_model_start_from_available(model.get()))
        psx_start_from_load(model.get(), lm_exe_dir(), info && info->saves_dir && *info->saves_dir ? info->saves_dir : nullptr);
    launcher_boot_timing_mark("tui:model+binds_ready");

    const LauncherTheme theme = launcher_theme_by_name(info ? info->platform_id : nullptr);
    const int answer = launcher_backend_run(&platform, model.get(), theme);
    launcher_model_job_release(model.get());
    if (answer == 1) launcher_binds_prepare_psx_launch(model.get(), g_pads, g_pad_count);

    // The size is taken from the platform before it is closed. An empty path means there is
    // nowhere to save it.
    if (geometry[0]) launcher_geometry_write(geometry, platform.logical_width, platform.logical_height);
    launcher_platform_close_window(&platform, launcher_platform_quit_sdl() != 0);
    launcher_boot_timing_mark("tui:platform_closed");

    // A region switch leaves before the settings are saved or committed, so the caller's settings
    // and out_path stay untouched.
    if (model->closing_for_region) return kLauncherRegionalSwitch;
    launcher_settings_save(&model->settings, at_start.get(), info);
    if (settings) {
        launcher_model_commit(model.get(), settings);
        // Only play (1) and relaunch (3) keep a netplay launch; after any other answer a stale one
        // must not start a match.
        if (answer != 1 && answer != 3) settings->netplay_launch = TolvikLauncherCNetplayLaunch{};
    }
    // The flag is false only for a solo start: answer 1 without an active netplay launch. An
    // active match, a relaunch or a close gives true. It reads settings->netplay_launch, so it has
    // to follow the commit and the clearing above.
    if (launcher_model_start_from_available(model.get()))
        psx_start_from_apply(model.get(), !(answer == 1 && !(settings && settings->netplay_launch.active)));
    if (answer != 1 && answer != 3) return kLauncherClosed;

    const char* chosen = launcher_model_effective_rom_path(model.get());
    copy_out(out_path, out_size, chosen && *chosen ? chosen : initial_path);
    if (answer == 3) {
        // Without a product path the relaunch is still returned, but the recorded path stays the
        // null set at the start of the run.
        if (model->product_path[0]) {
            std::snprintf(g_last_relaunch_exe, sizeof g_last_relaunch_exe, "%s", model->product_path);
            // The relaunch service reads the recorded path.
            launcher::launcher_record_relaunch_exe(g_last_relaunch_exe);
        }
        return kLauncherRelaunch;
    }
    return kLauncherPlay;
}
