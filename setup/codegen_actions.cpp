// What the setup host offers the launcher: the generate, rebuild and optimise
// jobs through the toolkit, the loop-breaker note, and the two setup switches.
#include <dirent.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "setup/codegen_host.h"
#include "platform/coverage_flush.h"
#include "platform/file_read.h"

namespace setup_host {

namespace {

constexpr const char* kToolsMissing =
    "Native build tools are missing. Install CMake, Ninja, Python 3, and C/C++ compilers with your package manager, "
    "then check tools again.";
constexpr const char* kNoPython =
    "No usable Python. Install the portable toolchain step (includes CPython under python/), or set TERVASK_PYTHON.";
constexpr const char* kStampFile = ".lumivane_last_generate";
// Six hours: an older stamp no longer counts as a recent Generate.
constexpr long kLoopBreakerSeconds = 21600;

// Returns 0, the failure value of the host entry points, so a caller can set the message and leave
// in one statement.
int fail(char* message, size_t size, const std::string& text)
{
    copy_message(message, size, text);
    return 0;
}

// False when no project root is known or the path cannot be formed; callers then go on without a
// stamp.
bool stamp_path(std::string& out)
{
    return !g_state.project_root.empty() && join_path(out, g_state.project_root, kStampFile, 1200);
}

// The toolkit command; every value is its own argument.
int run_toolkit(const std::vector<std::string>& args, TolvikProgressFn progress, void* ctx, char* message,
                size_t message_size, const char* label)
{
    // The pointers borrow the strings in args, which outlive the call below. The list must end in
    // a null pointer.
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return run_cli_posix(argv.data(), progress, ctx, message, message_size, label);
}

// Tells whether a disc entry has to be joined to the project root. A leading slash or backslash,
// or a drive prefix such as C:, makes it absolute, and an empty entry is not joined either. The
// uint8_t cast matters because isalpha is undefined for negative char values.
bool is_relative_entry(const std::string& p)
{
    if (p.empty()) return false;
    if (p[0] == '/' || p[0] == '\\') return false;
    return !(p.size() >= 2 && std::isalpha(uint8_t(p[0])) && p[1] == ':');
}

}  // namespace

// Collects the quoted names of the discs array in the [game] section, which may run over several
// lines, and returns how many were stored in out. It reads line by line with two flags, in_game
// and in_array, and stops at the closing bracket. For discs = ["a.cue", "b.cue"] it returns 2. If
// the file ends before the bracket, the entries found so far count.
int read_game_disc_set(const std::string& game_toml, std::string* out, int max)
{
    std::istringstream in = psx::bounded_stream(game_toml);
    if (!in) return 0;
    int count = 0;
    bool in_game = false, in_array = false;
    std::string raw;
    while (std::getline(in, raw)) {
        // An entry that crosses this cut loses its closing quote and is dropped below.
        if (raw.size() > 1599) raw.resize(1599);
        size_t i = raw.find_first_not_of(" \t");
        std::string line = i == std::string::npos ? std::string() : raw.substr(i);
        size_t scan_from = 0;
        // Section headers and keys are looked for only outside the array; inside it each line is
        // scanned for entries from its start.
        if (!in_array) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] == '[') {
                in_game = line.rfind("[game]", 0) == 0;
                continue;
            }
            if (!in_game || line.rfind("discs", 0) != 0) continue;
            size_t k = 5;
            while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
            // Also turns away longer keys that merely begin with discs, since their next character
            // is not an equals sign.
            if (k >= line.size() || line[k] != '=') continue;
            in_array = true;
            scan_from = k + 1;
        }
        for (size_t k = scan_from; k < line.size(); ++k) {
            const char c = line[k];
            if (c == '#') break;
            if (c == ']') return count;
            if (c != '"') continue;
            const size_t close = line.find('"', k + 1);
            if (close == std::string::npos) break;  // left open: dropped
            const std::string entry = line.substr(k + 1, close - k - 1);
            // Entries beyond max or of 1024 bytes and more are skipped without an error, so out is
            // never written past max.
            if (entry.size() < 1024 && count < max) out[count++] = entry;
            // Moves on to the closing quote, so a # or ] within a name, as in "Game [v1].cue",
            // neither starts a comment nor ends the array.
            k = close;
        }
    }
    return count;
}

// A stamp that does not exist is fine, as the result of unlink is not looked at.
void host_clear_generate_stamp()
{
    std::string p;
    if (stamp_path(p)) ::unlink(p.c_str());
}

const char* host_loop_breaker_note()
{
    return loop_breaker_note_at(static_cast<long long>(std::time(nullptr)));
}

// Explains why setup opens again although a Generate finished a short time ago. It returns a note
// only if the stamp is recent and the game dispatch file or the BIOS backends are still missing,
// otherwise null. The text belongs to g_state.loop_breaker_note and is valid until that string
// changes.
const char* loop_breaker_note_at(long long now)
{
    std::string p;
    if (!stamp_path(p)) return nullptr;
    std::istringstream in = psx::bounded_stream(p);
    if (!in) return nullptr;
    const std::string line = first_line_trimmed(p, 63);
    if (line.empty()) return nullptr;
    const long long stamp = std::strtoll(line.c_str(), nullptr, 10);
    // Text that is no number parses as 0 and is turned away, as is a stamp later than now, which a
    // clock set back can cause. With a stamp of 1000000, a time of 1021600 still counts as recent
    // and 1021601 does not.
    if (stamp <= 0 || stamp > now || now - stamp > kLoopBreakerSeconds) return nullptr;
    const bool dispatch_missing = !game_dispatch_present();
    const bool bios_missing = bios_backends_missing();
    if (!dispatch_missing && !bios_missing) return nullptr;

    std::string listing;
    std::string generated;
    if (join_path(generated, g_state.project_root, "generated")) {
        if (DIR* d = ::opendir(generated.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                // The suffix has 11 characters, so 12 asks for at least one character before it.
                if (name.size() < 12 || name.compare(name.size() - 11, 11, "_dispatch.c") != 0) continue;
                const std::string piece = (listing.empty() ? "" : ", ") + name;
                // Stops before a name that would take the list past 511 characters, so the list
                // does not end in a cut name.
                if (listing.size() + piece.size() > 511) break;
                listing += piece;
            }
            ::closedir(d);
        }
    }
    if (listing.empty()) listing = "no *_dispatch.c at all";
    char note[1024];
    // The advice at the end follows the dispatch file first: if both parts are missing, the note
    // names both but gives the dispatch advice. Text beyond the buffer is cut off.
    std::snprintf(
        note, sizeof note,
        "A Generate completed here recently, yet the launcher still cannot find %s%s%s. generated/ contains: %s. "
        "Running Generate again will very likely loop — %s.",
        dispatch_missing ? cfg_game_dispatch() : "", dispatch_missing && bios_missing ? " and " : "",
        bios_missing ? "the BIOS backends under lumivane/generated/" : "", listing.c_str(),
        dispatch_missing
            ? "please report this to the port maintainer: the project's boot-EXE names disagree"
            : "Generate produced the game code but no BIOS backend, which normally means it had no retail BIOS to "
              "work from. Select the PlayStation BIOS dump this port requires (named in the README; it must be "
              "exactly 512 KB) in the launcher, then run Generate again");
    // Kept in g_state because the caller stores the returned pointer in the launcher's record,
    // where it must outlive the local buffer.
    g_state.loop_breaker_note = note;
    std::fprintf(stderr, "lumivane-codegen: %s\n", note);
    return g_state.loop_breaker_note.c_str();
}

// Runs the script that records a set of two or more discs in the game's config. This is best
// effort: when something it needs is absent it returns silently, and a failing script leads only
// to a progress note, so the generate that follows goes ahead either way.
void host_update_disc_set(TolvikProgressFn progress, void* ctx)
{
    if (g_state.wizard_disc_count < 2 || g_state.python.empty() || g_state.cli_path.empty() ||
        g_state.game_toml.empty())
        return;
    // The script is looked for relative to the folder of the CLI: /opt/sdk/cli.py leads to
    // /opt/sdk/tools/new_project_layout/update_disc_set.py.
    const size_t slash = g_state.cli_path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : g_state.cli_path.substr(0, slash);
    const std::string script = folder + "/tools/new_project_layout/update_disc_set.py";
    if (script.size() > 1199 + 45 || !is_file(script)) return;
    std::vector<std::string> args{g_state.python, script, "--game-toml", g_state.game_toml};
    size_t length = 0;
    for (int i = 0; i < g_state.wizard_disc_count; ++i) {
        // One empty slot gives up the whole update before anything has run, so a set with gaps is
        // not recorded.
        if (g_state.wizard_discs[i].empty()) return;
        args.push_back(g_state.wizard_discs[i]);
    }
    // Counts three characters on top of each argument, so one of 10 characters adds 13 towards the
    // limit.
    for (const std::string& a : args) length += a.size() + 3;
    if (length > 4095) return;
    progress_note(progress, ctx, "Recording the disc set…", 0.03f);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    if (run_quiet(argv.data()) != 0)
        progress_note(progress, ctx, "Could not record every disc — continuing with the boot disc.", 0.03f);
}

// Shared path of the plain rebuild, the PGO optimise and the diagnostic build. It checks the
// preconditions, finds the tools, runs the toolkit's rebuild command and confirms that the
// executable exists. Returns 1 with that path in result, or 0 with the reason in message. If both
// switches are set, the PGO checks and labels apply but the arguments are those of the diagnostic
// build.
int host_rebuild_game_ex(const char* disc, int pgo, int diagnostic, char* result, size_t result_size, char* message,
                         size_t message_size, TolvikProgressFn progress, void* ctx)
{
    if (!g_state.ready || g_state.build_dir.empty())
        return fail(message, message_size, "CMake build environment is not available.");
    // PGO needs an existing disc image and complete generated sources up front. The other modes
    // take the disc as optional and pass it on without checking it.
    if (pgo) {
        if (!disc || !*disc || !is_file(disc))
            return fail(message, message_size, "Select a playable disc image before optimizing FMV.");
        if (!game_dispatch_present() || bios_backends_missing())
            return fail(message, message_size,
                        "Generated game C is missing — finish Generate & rebuild in the setup wizard first.");
    }
    if (g_state.project_root.empty()) return fail(message, message_size, "Project root is not available.");
    progress_note(progress, ctx, "Checking native build tools…", 0.02f);
    if (!host_system_toolchain_ready()) return fail(message, message_size, kToolsMissing);
    g_state.toolchain_bin.clear();
    // Fills g_state.python, which becomes the first argument below, so it has to come before args
    // is built.
    if (!find_python(g_state.python)) return fail(message, message_size, kNoPython);
    progress_note(progress, ctx, pgo ? "Starting FMV PGO optimize…" : "Starting rebuild (cmake)…", 0.05f);

    std::vector<std::string> args{g_state.python,  g_state.cli_path,     "rebuild",          "--project-root",
                                  g_state.project_root, "--config",      g_state.game_toml,  "--build-dir",
                                  g_state.build_dir,    "--target",      g_state.cmake_target, "--exe-basename",
                                  g_state.exe_basename};
    if (disc && *disc) args.insert(args.end(), {"--disc", disc});
    // The three modes exclude each other here. The diagnostic one gets its own output folder, and
    // only the plain one asks for build intermediates to be pruned.
    if (diagnostic) {
        std::string dir;
        if (!join_path(dir, g_state.project_root, kDiagnosticDir, 1200))
            return fail(message, message_size, "Failed to form the diagnostic build path.");
        args.insert(args.end(), {"--diagnostic-only", "--diagnostic-dir", dir});
    } else if (pgo) {
        args.insert(args.end(), {"--force-pgo", "--pgo-video"});
    } else {
        args.insert(args.end(), {"--no-pgo", "--prune-after", "build-intermediates"});
    }
    args.push_back("--json-progress");
    if (!run_toolkit(args, progress, ctx, message, message_size, pgo ? "lumivane PGO optimize" : "lumivane rebuild"))
        return 0;
    // Success reported by the toolkit is not enough: the launcher is handed this path, so the file
    // has to be there.
    if (!is_file(g_state.exe_path))
        return fail(message, message_size, "Build succeeded but binary missing: " + g_state.exe_path);
    copy_message(result, result_size, g_state.exe_path);
    progress_note(progress, ctx, pgo ? "FMV optimize complete" : "Build complete", 1.0f);
    return 1;
}

// Builds the diagnostic executable outside the wizard. It fills in the CLI path and the game
// config if they are still empty, then runs host_rebuild_game_ex without a disc or progress
// callback. The build folder is not resolved here: if g_state.build_dir is empty, the rebuild
// refuses and its message is passed on.
bool host_build_diagnostic_on_demand(std::string& result, std::string& message)
{
    if (g_state.cli_path.empty() && !resolve_cli_path(g_state.project_root, g_state.cli_path)) {
        message = "lumivane_cli.py not found under " + g_state.project_root;
        return false;
    }
    if (g_state.game_toml.empty()) {
        std::string toml;
        if (!join_path(toml, g_state.project_root, cfg_config_file()) || !is_file(toml)) {
            message = "game.toml not found under " + g_state.project_root;
            return false;
        }
        g_state.game_toml = toml;
    }
    // host_rebuild_game_ex refuses to run without this flag, and it stays set afterwards.
    g_state.ready = true;
    char res[1300] = {}, msg[512] = {};
    if (!host_rebuild_game_ex(nullptr, 0, 1, res, sizeof res, msg, sizeof msg, nullptr, nullptr)) {
        message = msg;
        return false;
    }
    // res holds the path of the normal executable, so the diagnostic one is looked up separately
    // and checked.
    const std::string diag = resolve_diagnostic_exe_path();
    if (!is_file(diag)) {
        message = std::string("build finished but ") + kDiagnosticDir + "/ has no product";
        return false;
    }
    result = diag;
    return true;
}

// Wraps text in quotes and puts a backslash before each quote and backslash. Other characters pass
// through unchanged, so the text must not contain raw control characters such as line breaks.
std::string host_json_str(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Prints the state of the setup as one JSON object on stdout and ends the process. The exit code
// is 1 without a usable config or project root, 2 when generated sources are missing, and 0
// otherwise.
void run_setup_selfcheck(int argc, char** argv)
{
    if (!cfg_usable(g_state.cfg)) {
        std::printf("{\"error\": \"no codegen host config linked\"}\n");
        std::fflush(stdout);
        std::exit(1);
    }
    g_state.cmake_target = g_state.cfg->cmake_target;
    g_state.exe_basename = g_state.cfg->exe_basename;
    const int missing = lumivane_codegen_host_sources_missing(g_state.cfg);
    if (g_state.project_root.empty()) {
        std::printf("{\"error\": \"project root not found\"}\n");
        std::fflush(stdout);
        std::exit(1);
    }
    bool overlay_cache = false;
    std::string toml;
    if (join_path(toml, g_state.project_root, "game.toml")) {
        std::istringstream in = psx::bounded_stream(toml);
        std::string raw;
        while (std::getline(in, raw)) {
            if (raw.size() > 511) raw.resize(511);
            size_t i = raw.find_first_not_of(" \t");
            // The key is matched in whatever section it stands, and the last matching line wins. A
            // longer key that starts the same way fails the test for the equals sign below.
            if (i == std::string::npos || raw.compare(i, 13, "overlay_cache") != 0) continue;
            i += 13;
            while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
            if (i >= raw.size() || raw[i] != '=') continue;
            ++i;
            while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
            // Compares just the first four characters, so a comment after the value does no harm.
            overlay_cache = raw.compare(i, 4, "true") == 0;
        }
    }
    // Emptied first, so that the toolchain_note printed at the end cannot carry text from an
    // earlier check.
    g_state.tc_repair_note.clear();
    g_state.toolchain_bin.clear();
    const bool toolchain_ready = host_portable_cmake_ready() && host_system_compiler_ready();
    auto word = [](bool b) { return b ? "true" : "false"; };
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08X", kRetailBiosCrc32);
    std::string body = "{\n";
    // value must already be valid JSON: strings come through host_json_str, booleans through word.
    // The last member leaves out the comma, which JSON does not allow before the closing brace.
    auto member = [&](const char* name, const std::string& value, bool last = false) {
        body += "  \"" + std::string(name) + "\": " + value + (last ? "\n" : ",\n");
    };
    member("display_name", host_json_str(cfg_display_name()));
    member("project_root", host_json_str(g_state.project_root));
    member("expected_bios_stem", host_json_str(kRetailBiosStems));
    member("expected_bios_id", host_json_str(kRetailBiosId));
    member("expected_bios_crc32", host_json_str(crc));
    member("game_dispatch", host_json_str(cfg_game_dispatch()));
    member("game_dispatch_present", word(game_dispatch_present()));
    member("bios_backends_present", word(!bios_backends_missing()));
    member("sources_missing", word(missing != 0));
    member("diagnostic_dir", host_json_str(kDiagnosticDir));
    member("diagnostic_build_present", word(diagnostic_build_present()));
    member("diagnostic_marker", host_json_str(kDiagnosticMarker));
    member("diagnostic_mode_requested", word(diagnostic_requested(argc, argv)));
    member("overlay_cache_configured", word(overlay_cache));
    member("toolchain_ready", word(toolchain_ready));
    member("toolchain_note", host_json_str(g_state.tc_repair_note), true);
    body += "}\n";
    std::fputs(body.c_str(), stdout);
    std::fflush(stdout);
    std::exit(missing ? 2 : 0);
}

// Runs the CLI's diagnostics command in a child process and ends with 0 only if that child exited
// normally with 0. It does not return.
void run_collect_diagnostics()
{
    if (!g_state.cfg) {
        std::fputs("lumivane-codegen: no codegen host config linked\n", stderr);
        std::exit(1);
    }
    if (g_state.project_root.empty() && !discover_project_root()) {
        std::fputs("lumivane-codegen: project root not found\n", stderr);
        std::exit(1);
    }
    g_state.toolchain_bin.clear();
    std::string python;
    if (!find_python(python)) {
        std::fputs("lumivane-codegen: no usable Python; install Python 3 or the portable toolchain, then rerun "
                   "--collect-diagnostics\n",
                   stderr);
        std::exit(1);
    }
    std::string script;
    if (!join_path(script, g_state.project_root, cfg_cli_script(), 1200)) {
        std::fputs("lumivane-codegen: CLI path too long\n", stderr);
        std::exit(1);
    }
    // Text still held in the stdio buffers goes out now, ahead of what the child writes to the
    // same outputs.
    std::fflush(nullptr);
    // The report goes to this process's outputs.
    const char* argv[] = {python.c_str(), script.c_str(), "diagnostics", "--project-root",
                          g_state.project_root.c_str(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(argv[0], const_cast<char* const*>(argv));
        // Reached only when execvp failed. _exit runs no exit handlers, so the flush has to be
        // called explicitly, and 127 makes the parent report a failure.
        platform::flush_coverage();
        ::_exit(127);
    }
    int status = 0;
    // The test for pid > 0 comes first because a failed fork gives -1, and waitpid would take that
    // as any child. A child killed by a signal counts as a failure.
    const bool ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::exit(ok ? 0 : 1);
}

}  // namespace setup_host

using namespace setup_host;

extern "C" {

// Generates the sources for the chosen disc: it tests the folder, finds Python, records the disc
// set, settles the BIOS, saves the choices and runs the toolkit. Nothing is compiled here; that is
// left to the rebuild callback. Returns 1 with the disc in result, or 0 with a message.
int host_prepare_generate(const char* disc, char* result, size_t result_size, char* message, size_t message_size,
                          TolvikProgressFn progress, void* ctx)
{
    if (!g_state.ready) return fail(message, message_size, "Local codegen tools are not available.");
    if (!disc || !*disc) return fail(message, message_size, "No disc selected.");
    std::string probe;
    if (join_path(probe, g_state.project_root, ".lumivane_write_probe", 1200)) {
        ::unlink(probe.c_str());
        // Creating a file tests the folder directly. O_EXCL and O_NOFOLLOW make sure the file is
        // new and no link is followed; a probe left from an earlier run was unlinked just before,
        // so it does not cause a false refusal.
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return fail(message, message_size,
                        "The install folder is not writable: " + g_state.project_root +
                            ". Move the game folder somewhere writable (e.g. your user folder) or fix its permissions, "
                            "then retry.");
        ::close(fd);
        ::unlink(probe.c_str());
    }
    g_state.toolchain_bin.clear();
    // The toolchain check runs only when no Python was found, followed by a second search. With
    // Python at hand, missing compilers do not stop a generate.
    if (!find_python(g_state.python)) {
        if (g_state.project_root.empty()) return fail(message, message_size, "Project root is not available.");
        progress_note(progress, ctx, "Checking native build tools…", 0.02f);
        if (!host_system_toolchain_ready()) return fail(message, message_size, kToolsMissing);
        g_state.toolchain_bin.clear();
        if (!find_python(g_state.python)) return fail(message, message_size, kNoPython);
    }
    progress_note(progress, ctx, "Starting lumivane generate…", 0.02f);
    // Needs g_state.python, so it comes after the search, and runs before the generate command,
    // which gets the same game config.
    host_update_disc_set(progress, ctx);

    // A staged BIOS must exist and is turned into an absolute path. With none staged, a search
    // runs unless wizard_bios_explicit is set. If the path is still empty afterwards, no BIOS
    // argument is passed.
    if (!g_state.wizard_bios.empty()) {
        std::string resolved;
        if (!absolutize_existing_file(resolved, g_state.wizard_bios))
            return fail(message, message_size, "Staged BIOS not found: " + g_state.wizard_bios);
        g_state.wizard_bios = resolved;
    } else if (!g_state.wizard_bios_explicit) {
        std::string found;
        resolve_bios_arg(found);
    }
    const std::string bios = g_state.wizard_bios;
    // Saved before the toolkit runs, so the choice is kept even if the generate fails.
    host_persist_setup(nullptr, disc, bios.c_str());
    std::fprintf(stderr, "lumivane-codegen: generate disc=%s bios=%s\n", disc, bios.empty() ? "(OpenBIOS)" : bios.c_str());

    const std::string dispatch = cfg_game_dispatch();
    const size_t cut = dispatch.find_last_of("/\\");
    // The marker is the file name alone: generated/abc_dispatch.c gives abc_dispatch.c.
    const std::string marker = cut == std::string::npos ? dispatch : dispatch.substr(cut + 1);
    std::vector<std::string> args{g_state.python, g_state.cli_path, "generate", "--project-root", g_state.project_root,
                                  "--config", g_state.game_toml, "--disc", disc};
    if (!bios.empty()) {
        args.insert(args.end(), {"--bios", bios});
        // Passes the first stem other than OpenBIOS, and only along with a BIOS file.
        for (const std::string& stem : retail_bios_stems())
            if (stem != "OpenBIOS") {
                args.insert(args.end(), {"--bios-stem", stem});
                break;
            }
    }
    args.insert(args.end(), {"--gen-marker", marker, "--json-progress"});
    if (!run_toolkit(args, progress, ctx, message, message_size, "lumivane generate")) {
        psx_setup_refusal_after_prepare(disc, g_state.cli_last_exit_code, g_state.cli_refused_given_disc);
        return 0;
    }
    g_state.refused_disc.clear();
    std::string stamp;
    // Stores the time as decimal seconds for loop_breaker_note_at to read at a later start. A
    // failed write does not fail the generate.
    if (stamp_path(stamp)) write_line_file(stamp, std::to_string(static_cast<long long>(std::time(nullptr))));
    copy_message(result, result_size, disc);
    progress_note(progress, ctx, "Generate complete", 1.0f);
    return 1;
}

int host_rebuild_game(const char* disc, char* result, size_t result_size, char* message, size_t message_size,
                      TolvikProgressFn progress, void* ctx)
{
    return host_rebuild_game_ex(disc, 0, 0, result, result_size, message, message_size, progress, ctx);
}

int host_pgo_optimize(const char* disc, char* result, size_t result_size, char* message, size_t message_size,
                      TolvikProgressFn progress, void* ctx)
{
    return host_rebuild_game_ex(disc, 1, 0, result, result_size, message, message_size, progress, ctx);
}

// Fills the launcher's record with what this installation can do, step by step: project root, CLI,
// game config, disc list, build paths. Each step needs the ones before it, so a failure returns
// early and leaves the later callbacks unset here. At the end it decides whether the wizard must
// open and insist on a generate.
void lumivane_codegen_host_apply(TolvikLauncherCGameInfo* info, const CodegenHostConfig* cfg)
{
    if (!info || !cfg_usable(cfg)) return;
    g_state.cfg = cfg;
    g_state.ready = false;
    // Drops the results of an earlier call, so the later tests for empty strings see only what
    // this call finds.
    for (std::string* s : {&g_state.project_root, &g_state.cli_path, &g_state.game_toml, &g_state.python,
                           &g_state.cmake, &g_state.build_dir, &g_state.exe_path, &g_state.toolchain_bin,
                           &g_state.cli_toolchain_bin})
        s->clear();
    g_state.display = cfg_display_name();
    g_state.cmake_target = cfg->cmake_target;
    g_state.exe_basename = cfg->exe_basename;
    // A variable named by the config replaces the general one; the two are not combined.
    const bool forced = env_on(cfg->force_setup_env && *cfg->force_setup_env ? cfg->force_setup_env
                                                                              : "LUMIVANE_FORCE_SETUP");
    info->setup_mode = 1;
    // The wizard opens at start, and cannot finish before a generate succeeded.
    auto require_generate = [&] {
        info->force_setup = 1;
        info->setup_needs_generate = 1;
    };
    // Without a project root there is nothing to generate with, so the wizard is demanded only
    // when setup is forced.
    if (!discover_project_root()) {
        if (forced) require_generate();
        return;
    }
    if (!resolve_cli_path(g_state.project_root, g_state.cli_path)) {
        if (forced || lumivane_codegen_host_sources_missing(cfg)) require_generate();
        return;
    }
    std::string toml;
    // g_state.ready is still false here, so host_prepare_generate would refuse to run.
    if (!join_path(toml, g_state.project_root, cfg_config_file()) || !is_file(toml)) return;
    g_state.game_toml = toml;
    g_state.ready = true;
    g_state.toolchain_bin.clear();
    // A failure is ignored at this point, because host_prepare_generate and the rebuild search
    // again.
    find_python(g_state.python);
    info->persist_setup = host_persist_setup_record;
    info->setup_user = nullptr;

    std::string entries[kMaxDiscs];
    const int n = read_game_disc_set(g_state.game_toml, entries, kMaxDiscs);
    g_state.disc_path_count = 0;
    // A single disc needs no roster, so the disc fields of the record are filled in only from two
    // entries up.
    if (n >= 2) {
        for (int i = 0; i < n; ++i) {
            std::string p = entries[i], joined;
            // If the join fails, the entry stays as it was written.
            if (is_relative_entry(p) && join_path(joined, g_state.project_root, p, 1024)) p = joined;
            g_state.disc_paths[i] = p;
            g_state.disc_roster[i] = TolvikLauncherCDisc{i + 1, nullptr, nullptr};
        }
        // default_path borrows the text of g_state.disc_paths, so those strings must keep their
        // values for as long as the launcher uses the roster.
        for (int i = 0; i < n; ++i) g_state.disc_roster[i].default_path = g_state.disc_paths[i].c_str();
        g_state.disc_path_count = n;
        info->discs = g_state.disc_roster;
        info->disc_count = n;
        info->persist_setup_discs = host_persist_setup_discs_record;
    }
    psx_setup_wrap_disc_verify(info);
    info->prepare_generate = host_prepare_generate;
    info->generate_offered = 1;
    info->generate_label = "Generate BIOS + game C & rebuild";
    info->generate_progress_text = "Generating BIOS + game sources…";
    info->sources_ready_text = "Sources ready — building…";
    // Known build paths decide between the full chain of generate, build and restart, and a
    // generate alone after which the user rebuilds by hand.
    if (resolve_build_paths()) {
        info->rebuild = host_rebuild_game;
        info->auto_build_after_generate = 1;
        info->relaunch_after_build = 1;
        info->rebuild_progress_text = "Building…";
        info->build_complete_text = "Build complete — restarting…";
        info->pgo_optimize = host_pgo_optimize;
        info->pgo_progress_text = "Optimizing FMV (instrument → train → rebuild)…";
        info->pgo_complete_text = "FMV optimize complete — restarting…";
        info->toolchain_offered = 1;
        info->toolchain_is_ready = host_toolchain_is_ready_record;
        info->toolchain_ensure = host_ensure_toolchain_with_progress;
        info->toolchain_update_available = host_toolchain_update_available;
        info->toolchain_repair_note = host_toolchain_repair_note;
        info->generate_button_label = "Generate & rebuild…";
        info->generate_note = cfg->generate_note ? cfg->generate_note
                                                 : "Uses your disc with the local lumivane SDK to regenerate "
                                                   "generated/, then runs cmake --build and restarts.";
    } else {
        // Replaces the text set above, which promises a build that cannot start from here.
        info->sources_ready_text = "Sources generated. Rebuild manually, then relaunch.";
        info->generate_button_label = "Generate sources…";
        info->generate_note = cfg->manual_note ? cfg->manual_note
                                               : "Regenerates generated/ with the local lumivane SDK. Build dir could "
                                                 "not be resolved — rebuild manually, then relaunch.";
    }
    info->persist_setup = host_persist_setup_record;
    info->setup_user = nullptr;
    if (!forced && !lumivane_codegen_host_sources_missing(cfg)) {
        // The sources are complete, so the last Generate did its work. Without its stamp, sources
        // that go missing later do not bring up the loop note.
        host_clear_generate_stamp();
        return;
    }
    require_generate();
    // The loop note takes the place of the usual generate note, which would only invite the user
    // to repeat a step that did not help.
    if (!forced)
        if (const char* note = host_loop_breaker_note()) info->generate_note = note;
}

}  // extern "C"
