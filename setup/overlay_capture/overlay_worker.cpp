// The overlay worker: once at start-up, on a thread of its own, it decides
// where the capture store lives, initialises the overlay loader from the
// cache beside the executable, finds the compile toolchain there, builds the
// autocompile command and switches autocapture on when there is one.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/file_read.h"
#include "platform/trusted_path.h"
#include "setup/overlay_capture/overlay_capture.h"
#include "setup/overlay_loader/overlay_loader.h"

namespace fs = std::filesystem;

namespace {

// Size limit handed to the reader of environment files: 65536 bytes.
constexpr uint64_t kEnvFileMax = 64 * 1024;

// Only the first character is judged. Unset, empty, "0" and "01" are off, while "1", "no" and
// "off" are all on.
bool env_on_not_zero(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v && *v != '0';
}

// Unset and empty both come back as an empty string, so callers need only empty() to tell whether
// a variable counts.
std::string env_text(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string trim(const std::string& s)
{
    // The casts matter: isspace is undefined for negative char values. Text of blanks alone ends
    // with a equal to b and gives an empty string.
    size_t a = 0, b = s.size();
    while (a < b && std::isspace((unsigned char)s[a])) ++a;
    while (b > a && std::isspace((unsigned char)s[b - 1])) --b;
    return s.substr(a, b - a);
}

fs::path resolve(const fs::path& base, const std::string& s)
{
    const fs::path p(s);
    return p.is_absolute() ? p : base / p;
}

// Reads the store's two keys from an environment file; true when it opened.
// An environment file found by searching decides where capture files are
// written, so one another user could have placed or can change is ignored.
bool read_env_file(const fs::path& file, std::string& store_file, std::string& store_root, fs::path& base)
{
    std::string text;
    // Most searched places hold no such file, so absence ends here before the read that carries a
    // label for its note.
    if (psx::check_readable_file(file, false, nullptr) == psx::FileReadStatus::Missing) return false;
    // Judged and read through one descriptor: a file swapped in after the
    // look is never the one read.
    if (!psx::read_trusted_file_or_note(file, "environment file", kEnvFileMax, text)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        // The split is at the first '=', so a value may itself contain one. The key must match
        // exactly, so a line starting with "export " sets nothing.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // Quotes go only as a matching pair, and the size test keeps a lone quote from pairing
        // with itself. Blanks inside the quotes survive, since trimming came first.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        // Setting either key also moves base to this file's folder, so a relative value is
        // resolved beside the file that named it. A repeated key takes its last value.
        if (key == "PSX_OVERLAY_CAPTURE_ROOT") {
            store_root = value;
            base = file.parent_path();
        } else if (key == "PSX_OVERLAY_CAPTURES") {
            store_file = value;
            base = file.parent_path();
        }
    }
    // True says only that the file was read. The caller looks at the two strings to learn whether
    // a key was set.
    return true;
}

// A relative program path is taken from the current folder: "bin/game" started in /opt gives
// /opt/bin. An empty one gives the current folder itself. Links are not resolved.
fs::path exe_dir(const std::string& program)
{
    std::error_code ec;
    fs::path p = fs::absolute(program.empty() ? fs::path(".") : fs::path(program), ec);
    return program.empty() ? fs::current_path(ec) : p.parent_path();
}

// Only the player's own processes may place libraries in the cache: the
// loader runs whatever native code it finds there.
void make_private_cache(const fs::path& root)
{
    std::error_code ec;
    fs::create_directories(root, ec);
    struct stat st;
    // Mode 0755 has bits 0055 under this mask and becomes 0700, while 0700 is left alone. A root
    // owned by someone else is not touched. Failures are not reported here; open_vetted_library
    // later refuses libraries below a root that is still open to others.
    if (stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0077))
        chmod(root.c_str(), 0700);
}

// Builds one shell command line, so each path goes through overlay_shell_quote to stay a single
// word whatever blanks or quotes it holds.
std::string toolchain_command(const fs::path& T, const fs::path& E, const fs::path& store,
                              const std::string& game_description, const char* tier, const fs::path& K)
{
    std::string cmd = overlay_shell_quote((T / "python" / "bin" / "python3").string()) + " " +
                      overlay_shell_quote((T / "compile_overlays.py").string());
    cmd += " --captures " + overlay_shell_quote(store.string());
    // The default is a relative name, so it is looked up from the working folder the command is
    // started in.
    cmd += " --game-toml " + overlay_shell_quote(game_description.empty() ? "game.toml" : game_description);
    cmd += " --recompiler " + overlay_shell_quote((T / "lumivane-game").string());
    cmd += " --runtime-include " + overlay_shell_quote((T / "include").string());
    cmd += " --project-root " + overlay_shell_quote(T.string());
    cmd += " --out-dir " + overlay_shell_quote((E / "cache").string());
    if (g_psx_cps_mode) cmd += " --cps";
    cmd += std::string(" --compiler ") + tier;
    // An empty K leaves the option out, so the script picks its own gcc. The tcc tier instead
    // names the bundled binary outright.
    if (std::strcmp(tier, "gcc") == 0 && !K.empty()) cmd += " --gcc " + overlay_shell_quote(K.string());
    if (std::strcmp(tier, "tcc") == 0) cmd += " --tcc " + overlay_shell_quote((T / "tcc" / "tcc").string());
    return cmd;
}

}  // namespace

// Within single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty text
// gives '', which still counts as an argument.
std::string overlay_shell_quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Only three things refuse start-up: a store path that even the default cannot satisfy, the
// shared-compiler marker, and a missing bundled compiler. Other troubles are printed or passed
// over and the run goes on with less.
bool overlay_worker_run(const OverlayWorkerConfig& cfg, std::string* error)
{
    auto fail = [&](const std::string& message) {
        if (error) *error = message;
        return false;
    };
    const fs::path E = exe_dir(cfg.program_path);
    const fs::path cache_root = E / "cache";
    std::string store_file = env_text("PSX_OVERLAY_CAPTURES"), store_root = env_text("PSX_OVERLAY_CAPTURE_ROOT");
    fs::path base = cfg.game_folder.empty() ? fs::path(".") : fs::path(cfg.game_folder);
    // One non-empty variable is enough to skip the search, so the real environment outranks the
    // files.
    if (store_file.empty() && store_root.empty()) {
        std::vector<fs::path> candidates{base / ".lumivane.env", base / ".env"};
        fs::path dir = E;
        // Looks in the executable's folder and up to seven above it. From /home/a/game that is
        // /home/a/game, /home/a, /home and /, where the parent equals the folder itself and the
        // loop stops.
        for (int i = 0; i < 8; ++i) {
            candidates.push_back(dir / ".lumivane.env");
            if (dir.parent_path() == dir) break;
            dir = dir.parent_path();
        }
        for (const fs::path& c : candidates) {
            if (!read_env_file(c, store_file, store_root, base)) continue;
            // A file that sets neither key does not end the search; the first one giving a
            // non-empty value does.
            if (!store_file.empty() || !store_root.empty()) break;
        }
    }
    fs::path P;
    // A file path outranks a root. Under a root the game id becomes a subfolder, so games sharing
    // it keep separate stores.
    if (!store_file.empty())
        P = resolve(base, store_file);
    else if (!store_root.empty())
        P = resolve(base, store_root) / cfg.game_id / "overlay_captures.json";
    else
        P = E / "overlay_captures.json";
    std::error_code ec;
    fs::create_directories(P.parent_path(), ec);
    if (ec) {
        std::fprintf(stderr, "lumivane: cannot create overlay capture store %s: %s\n", P.parent_path().c_str(),
                     ec.message().c_str());
        P = E / "overlay_captures.json";
    } else {
        P = P.lexically_normal();
    }
    // A refused path gets a second try with the default beside the executable before start-up
    // fails.
    if (!overlay_capture_set_path(P.c_str())) {
        P = E / "overlay_captures.json";
        if (!overlay_capture_set_path(P.c_str())) return fail("overlay capture path exceeds runtime limit");
    }
    // Capture goes on only once a path has been accepted.
    overlay_capture_set_enabled(1);
    std::printf("lumivane: additive overlay capture store = %s (+ .d history)\n", P.c_str());

    std::string history_dir;
    if (cfg.history_on && !cfg.persist_folder.empty()) {
        // Joining with an absolute persist folder drops the game folder, as std::filesystem
        // defines it.
        const fs::path H = fs::path(cfg.game_folder) / cfg.persist_folder;
        fs::create_directories(H, ec);
        if (ec)
            std::fprintf(stderr, "lumivane: cannot create overlay capture history %s: %s\n", H.c_str(),
                         ec.message().c_str());
        else
            history_dir = H.string();
    }
    // The switch is passed on unchanged even when the folder could not be made; the folder
    // argument is then null.
    overlay_capture_configure_history(cfg.history_on, history_dir.empty() ? nullptr : history_dir.c_str(),
                                      cfg.game_id.c_str());

    make_private_cache(cache_root);
    overlay_loader_init(cache_root.c_str(), cfg.game_id.c_str(), cfg.config_hash);
    for (uint32_t pc : cfg.native_block_seeds) overlay_loader_native_block_add(pc);
    if (!cfg.native_block_seeds.empty())
        std::printf("lumivane: overlay native blocklist seeded with %zu entr%s\n", cfg.native_block_seeds.size(),
                    cfg.native_block_seeds.size() == 1 ? "y" : "ies");
    // Off until a compile command is configured below, so every path without one leaves it off.
    overlay_autocapture_set_enabled(0);

    const fs::path T = E / "overlay_toolchain";
    // The environment switch waives the header hash comparison only; the bundled python must still
    // be there.
    const bool t_ok = fs::exists(T / "python" / "bin" / "python3", ec) &&
                      (env_on_not_zero("PSX_OVERLAY_ALLOW_STALE_TOOLCHAIN") ||
                       autocompile_check_toolchain_hash((T / "include").c_str(), overlay_loader_codegen_hash()));
    std::string compiler_name;
    {
        std::istringstream in = psx::bounded_stream(T / "compiler.txt");
        if (in && std::getline(in, compiler_name)) {
            while (!compiler_name.empty() && (compiler_name.back() == ' ' || compiler_name.back() == '\r' ||
                                              compiler_name.back() == '\n'))
                compiler_name.pop_back();
        }
    }
    const fs::path marker = T / "compiler-store.sha256";
    // Its existence alone refuses start-up; the content is not read.
    if (fs::exists(marker, ec))
        return fail("shared overlay compiler unavailable or corrupt: " + marker.string() +
                    "; re-run the Tessaloom with --repair-shared-toolchain, or rebuild as portable");
    fs::path K;
    if (!compiler_name.empty()) {
        const fs::path candidate = fs::absolute(resolve(T, compiler_name), ec).lexically_normal();
        if (!ec && fs::is_regular_file(candidate, ec)) K = candidate;
        // A relative name means a bundled compiler, so its absence is fatal. A missing absolute
        // one merely leaves K empty.
        if (K.empty() && !fs::path(compiler_name).is_absolute())
            return fail("bundled overlay compiler is missing: " + (T / compiler_name).string());
    }
    // Needs both something to drive the compile and a compiler to use.
    const bool gcc_ok = (t_ok || cfg.gcc_command_given) && (autocompile_toolchain_available() || !K.empty());
    // An explicit wish for gcc is kept even when gcc_ok is false, so the gcc branch below can end
    // with an empty command.
    const int tier = overlay_backend_resolve(cfg.backend.c_str(), gcc_ok ? 1 : 0);
    std::string command;
    if (tier == overlay::BACKEND_TCC) {
        // A command that was given wins even when it is empty, which leaves autocompile off.
        if (cfg.tcc_command_given) {
            command = cfg.tcc_command;
        } else if (t_ok) {
            command = toolchain_command(T, E, P, cfg.game_description, "tcc", K);
            std::printf("lumivane: tcc tier using bundled toolchain (%s)\n", T.c_str());
        } else {
            std::printf("lumivane: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                        T.c_str());
        }
    } else {
        if (cfg.gcc_command_given) {
            command = cfg.gcc_command;
        } else if (t_ok) {
            command = toolchain_command(T, E, P, cfg.game_description, "gcc", K);
            std::printf("lumivane: gcc tier using bundled toolchain (%s) with %s\n", T.c_str(),
                        K.empty() ? "gcc from PATH" : K.c_str());
        }
    }
    // Replaces the command of either tier but not the tier, whose name is still printed below.
    if (const std::string over = env_text("PSX_OVERLAY_AUTOCOMPILE_CMD"); !over.empty()) {
        command = over;
        std::printf("lumivane: overlay autocompile command overridden by environment\n");
    }
    // Tested ahead of the command, so this switch also beats the override above.
    if (env_on_not_zero("PSX_OVERLAY_AUTOCOMPILE_OFF")) {
        std::printf("lumivane: overlay autocompile disabled by environment\n");
    } else if (!command.empty()) {
        // Paths and command are in place before autocapture is switched on.
        autocompile_set_cache_paths(cache_root.c_str(), P.c_str());
        std::string cwd = cfg.game_folder;
        if (const std::string over = env_text("PSX_OVERLAY_AUTOCOMPILE_CWD"); !over.empty()) cwd = over;
        autocompile_configure(command.c_str(), cwd.c_str());
        overlay_autocapture_set_enabled(1);
        std::printf("lumivane: overlay autocompile enabled (%s); cache=%s; captures=%s\n",
                    overlay_backend_name(tier), cache_root.c_str(), P.c_str());
    }
    code_provider_init(cfg.backend.c_str(), gcc_ok ? 1 : 0);
    std::fflush(stdout);
    return true;
}
