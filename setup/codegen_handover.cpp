// Project discovery, the product's path, and the hand-over to a built product
// at start-up and after a launcher rebuild.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/atomic_write.h"
#include "platform/file_read.h"
#include "platform/trusted_path.h"
#include "setup/codegen_host.h"

// The initialisers are positional, so their order has to match the declaration of
// CodegenHostConfig; two swapped strings would still compile. The extern is needed because a const
// object at namespace scope otherwise has internal linkage.
extern "C" const CodegenHostConfig kCodegenConfig = {
    "Brinefall 2",
    "BRINEFALL_2_PROJECT_ROOT",
    "BRINEFALL_2_BUILD_DIR",
    "BRINEFALL_2_FORCE_SETUP",
    "lumivane/lumivane_cli.py",
    "game.toml",
    "game.toml",
    "generated/SCUS_907.31_dispatch.c",
    "build-release",
    "psx-runtime",
    "brinefall_2",
    "Uses your legal disc with the local lumivane SDK to generate BIOS + game C, then cmake --build. The product "
    "lives under build-release/; reopening this setup exe forwards there.",
    "Uses your legal disc with the local lumivane SDK to generate BIOS + game C, then quits and rebuilds via a "
    "helper. Afterward, this setup exe forwards to build-release/ (bios, mods, settings).",
    "Uses your legal disc with the local lumivane SDK to generate BIOS + game C. Rebuild into build-release/, then "
    "relaunch this setup exe (it forwards to the product build).",
    nullptr,
};

namespace setup_host {

// Shared by the functions below: discovery fills project_root, resolve_build_paths fills build_dir
// and exe_path, and the forward and relaunch entry points read them. Several helpers join paths
// onto project_root, so discovery has to come first.
CodegenHostState g_state;

namespace {

// Every member is null until a launcher installs its table, so each call through it tests the
// pointer first.
CodegenLauncherServices s_services{};

// Null and empty both count as unset. The result points at one of the two arguments, so it lives
// only as long as they do.
const char* slot(const char* value, const char* fallback)
{
    return value && *value ? value : fallback;
}

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// An empty result means the path could not be resolved, for example because it does not exist.
// Callers use that as their failure test.
std::string real_path(const std::string& path)
{
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Trailing separators are skipped first, so "/a/releases/" gives "releases"; a path of separators
// only gives an empty string.
std::string last_component(const std::string& folder)
{
    size_t end = folder.size();
    while (end > 0 && is_separator(folder[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !is_separator(folder[start - 1])) --start;
    return folder.substr(start, end - start);
}

// Adds no newline; callers end their text with one.
void log_line(const std::string& text)
{
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// The product name: the exe-name file's first line in the build folder, else
// the configured name.
std::string product_name_in(const std::string& build_dir)
{
    std::string name = g_state.exe_basename;
    std::string file;
    if (join_path(file, build_dir, "lumivane_exe_name-" + g_state.cmake_target + ".txt")) {
        std::string line = first_line_trimmed(file, 4096);
        // The line is read with a 4096-byte limit, not 255, so an overlong name is recognised and
        // dropped in favour of the configured one instead of being cut to a shorter name that
        // looks valid.
        if (!line.empty() && line.size() <= 255) name = line;
    }
    return name;
}

}  // namespace

const char* cfg_display_name()
{
    return slot(g_state.cfg ? g_state.cfg->display_name : nullptr, "Game");
}
const char* cfg_cli_script()
{
    return slot(g_state.cfg ? g_state.cfg->cli_script : nullptr, "lumivane/lumivane_cli.py");
}
const char* cfg_root_marker()
{
    return slot(g_state.cfg ? g_state.cfg->root_marker : nullptr, "game.toml");
}
const char* cfg_config_file()
{
    return slot(g_state.cfg ? g_state.cfg->config_file : nullptr, "game.toml");
}
const char* cfg_game_dispatch()
{
    return slot(g_state.cfg ? g_state.cfg->game_dispatch : nullptr, "generated/SLUS_093.47_dispatch.c");
}
// Only these two fields are required: the forward entry point copies them into g_state directly,
// while the strings read through slot have a fallback.
bool cfg_usable(const CodegenHostConfig* cfg)
{
    return cfg && cfg->cmake_target && cfg->exe_basename;
}

// The size limit leaves room for a terminator, so a joined length equal to size already fails. On
// failure out keeps its old value. The text is built in a local first, so out may be the same
// string as folder or name. An empty folder yields the bare name, which is then relative to the
// working folder.
bool join_path(std::string& out, const std::string& folder, const std::string& name, size_t size)
{
    std::string joined = folder;
    if (!joined.empty() && !is_separator(joined.back())) joined += '/';
    joined += name;
    if (joined.empty() || joined.size() >= size) return false;
    out = joined;
    return true;
}

// Strips trailing separators, then the last component, then the separators before it: "/a/b/"
// gives "/a", "/a" gives "/" and "a" gives ".". Both "/" and "." return themselves, which is what
// the upward walks below use to stop.
std::string folder_of(const std::string& path)
{
    size_t end = path.size();
    while (end > 0 && is_separator(path[end - 1])) --end;
    while (end > 0 && !is_separator(path[end - 1])) --end;
    while (end > 0 && is_separator(path[end - 1])) --end;
    if (end == 0) return (!path.empty() && is_separator(path[0])) ? "/" : ".";
    return path.substr(0, end);
}

// Uses stat, which follows links, so a link to a regular file counts and a dangling one does not.
bool is_file(const std::string& path)
{
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& path)
{
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only the first character is examined: unset, empty, "0" and "01" are off, while "false" is on.
bool env_on(const char* name)
{
    const char* v = name ? std::getenv(name) : nullptr;
    return v && v[0] && v[0] != '0';
}

// An empty result can mean an unopened file or a blank first line; callers treat both as no value.
// Only trailing blanks are removed, so leading spaces stay part of the value, and a line longer
// than max_bytes is cut.
std::string first_line_trimmed(const std::string& path, size_t max_bytes)
{
    std::istringstream in = psx::bounded_stream(path);
    if (!in) return {};
    std::string line;
    char c;
    while (line.size() < max_bytes && in.get(c) && c != '\n') line += c;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    return line;
}

// Empty text removes the file instead of writing a blank line, which is how a stored choice is
// cleared.
void write_line_file(const std::string& path, const std::string& text)
{
    if (path.empty()) return;
    if (text.empty()) {
        ::unlink(path.c_str());
        return;
    }
    psx::atomic_write_file(path, text + "\n", nullptr);
}

// Only the folder of exe matters; the file itself need not exist yet.
void write_sidecar_near_exe(const std::string& exe, const char* name, const std::string& text)
{
    if (exe.empty() || !name || !*name) return;
    const std::string folder = folder_of(exe);
    std::string path;
    if (folder.size() > 1099 || !join_path(path, folder, name, 1200)) return;
    write_line_file(path, text);
}

// Tries the name as given (relative to the working folder), then under the project root, then
// beside the product, and the first existing file wins. out is cleared before name is read, so the
// two must not be the same string.
bool absolutize_existing_file(std::string& out, const std::string& name)
{
    out.clear();
    if (name.empty()) return false;
    std::vector<std::string> candidates{name};
    std::string joined;
    if (!is_separator(name[0])) {
        if (!g_state.project_root.empty() && join_path(joined, g_state.project_root, name)) candidates.push_back(joined);
        if (!g_state.exe_path.empty() && join_path(joined, folder_of(g_state.exe_path), name))
            candidates.push_back(joined);
    }
    for (const std::string& c : candidates) {
        if (!is_file(c)) continue;
        std::string real = real_path(c);
        // The file exists but could not be resolved; the unresolved spelling is accepted if it is
        // short enough, and in that case out may still be relative.
        if (real.empty() && c.size() < 1100) real = c;
        if (real.empty()) continue;
        out = real;
        return true;
    }
    return false;
}

// The configured script goes first and the standard location second. With kCodegenConfig both name
// the same path, so the second test matters only for another configuration.
bool resolve_cli_path(const std::string& folder, std::string& out)
{
    std::string p;
    if (join_path(p, folder, cfg_cli_script()) && is_file(p)) {
        out = p;
        return true;
    }
    if (join_path(p, folder, "lumivane/lumivane_cli.py") && is_file(p)) {
        out = p;
        return true;
    }
    return false;
}

// Both the marker file and a CLI script are required, because a marker such as game.toml alone
// would not show that the project can be built.
bool looks_like_project_root(const std::string& folder)
{
    std::string marker, cli;
    return join_path(marker, folder, cfg_root_marker()) && is_file(marker) && resolve_cli_path(folder, cli);
}

namespace {

// A project found by searching runs its own programs as the player, so one
// that another user could have placed or can change is passed over.
bool take_root(const std::string& folder, bool discovered = true)
{
    if (folder.size() > 1023 || !looks_like_project_root(folder)) return false;
    // Discovery runs more than once per start; a refused folder is noted once.
    static std::vector<std::string> refused;
    if (discovered && std::find(refused.begin(), refused.end(), folder) != refused.end()) return false;
    // Only the folder named in the environment arrives with discovered false; it skips these
    // ownership checks because the player picked it. It must still look like a project root.
    if (discovered) {
        std::string marker, cli;
        join_path(marker, folder, cfg_root_marker());
        resolve_cli_path(folder, cli);
        // The tests short-circuit, so a refused folder produces a note for its first failing path
        // only.
        if (!psx::path_is_trusted_or_note(folder, "project") || !psx::file_is_trusted_or_note(marker, "project file") ||
            !psx::file_is_trusted_or_note(cli, "project file")) {
            refused.push_back(folder);
            return false;
        }
    }
    g_state.project_root = folder;
    return true;
}

std::string parent_of(const std::string& folder)
{
    return folder_of(folder);
}

}  // namespace

// Looks at the folder itself and at most nine parents. The walk also stops once folder_of returns
// its own input, at "/" or, for a relative path, at ".".
bool walk_up_for_project_root(const std::string& folder)
{
    std::string f = folder;
    for (int i = 0; i < 10 && !f.empty(); ++i) {
        if (take_root(f)) return true;
        const std::string parent = parent_of(f);
        if (parent == f) break;
        f = parent;
    }
    return false;
}

// Maps a release folder to the source tree beside it. From "/opt/g/releases/v3/bin" the first step
// finds nothing; the second, at "/opt/g/releases/v3", sees that the parent is "releases" and tries
// "/opt/g/src/current". The next step up builds the same candidate again, and the refused list in
// take_root keeps that from being noted twice.
bool try_tervask_src_current(const std::string& folder)
{
    std::string f = folder;
    for (int i = 0; i < 8 && !f.empty(); ++i) {
        const std::string parent = parent_of(f);
        std::string candidate;
        if (last_component(f) == "releases") join_path(candidate, parent, "src/current", 1024);
        else if (last_component(parent) == "releases") join_path(candidate, parent_of(parent), "src/current", 1024);
        if (!candidate.empty() && take_root(candidate)) return true;
        if (parent == f) break;
        f = parent;
    }
    return false;
}

// Inside an AppImage /proc/self/exe points into the temporary mount, so the image file named by
// APPIMAGE is preferred; its folder is where a project may be found.
bool resolve_host_exe_dir(std::string& out)
{
    const char* appimage = std::getenv("APPIMAGE");
    std::string exe;
    if (appimage && is_file(appimage)) exe = appimage;
    else exe = real_path("/proc/self/exe");
    if (exe.empty() || exe.size() > 1023) return false;
    out = folder_of(exe);
    return true;
}

// The environment comes first, then the working folder, then the folder of the executable. A named
// folder that does not qualify is not an error; the search simply goes on. Success leaves the
// result in g_state.project_root.
bool discover_project_root()
{
    const char* env_name = slot(g_state.cfg ? g_state.cfg->project_root_env : nullptr, "LUMIVANE_PROJECT_ROOT");
    if (const char* v = std::getenv(env_name); v && *v && is_folder(v) && take_root(v, false)) return true;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) && cwd[0]) {
        if (walk_up_for_project_root(cwd) || try_tervask_src_current(cwd)) return true;
    }
    std::string exe_dir;
    if (resolve_host_exe_dir(exe_dir)) {
        if (walk_up_for_project_root(exe_dir) || try_tervask_src_current(exe_dir)) return true;
    }
    return false;
}

// Tests presence only; the content of the generated file is not examined.
bool game_dispatch_present()
{
    std::string p;
    return join_path(p, g_state.project_root, cfg_game_dispatch()) && is_file(p);
}

std::vector<std::string> retail_bios_stems()
{
    std::vector<std::string> stems;
    const std::string list = kRetailBiosStems;
    // Splits at each bar. For "a|b" start goes 0, 2, 4 and the loop ends past the length of 3.
    // Empty fields, such as the one after a trailing bar, are dropped below.
    for (size_t start = 0; start <= list.size();) {
        size_t bar = list.find('|', start);
        if (bar == std::string::npos) bar = list.size();
        const std::string stem = list.substr(start, bar - start);
        start = bar + 1;
        if (!stem.empty() && stem.size() <= 511) stems.push_back(stem);
    }
    return stems;
}

// A choice made in the wizard wins over the stored one. Otherwise a missing or blank bios.cfg in
// the project means the bundled BIOS.
bool openbios_chosen()
{
    if (g_state.wizard_bios_explicit) return g_state.wizard_bios.empty();
    std::string cfg;
    return join_path(cfg, g_state.project_root, "bios.cfg", 1200) && first_line_trimmed(cfg).empty();
}

bool bios_backends_missing()
{
    // Every build compiles the bundled OpenBIOS in: a player who kept it needs no backend of a retail image.
    if (openbios_chosen()) return false;
    std::string folder;
    if (!join_path(folder, g_state.project_root, "lumivane/generated")) return true;
    for (const std::string& stem : retail_bios_stems()) {
        std::string full, dispatch;
        if (!join_path(full, folder, stem + "_full.c") || !is_file(full)) continue;
        if (!join_path(dispatch, folder, stem + "_dispatch.c")) continue;
        std::ifstream in;
        if (psx::check_readable_file(dispatch, false, nullptr) == psx::FileReadStatus::Ok)
            in.open(dispatch, std::ios::binary);
        const std::string needle = stem + "_psx_bios_backend";
        // Pieces overlap by the needle's length so that a name across a piece boundary is found.
        std::string carry;
        std::vector<char> piece(4095);
        // The last read usually comes up short and puts the stream in a failed state, but gcount
        // still reports the bytes it delivered, so the tail is searched before the loop condition
        // ends the scan.
        while (in.is_open() && in) {
            in.read(piece.data(), std::streamsize(piece.size()));
            const std::string text = carry + std::string(piece.data(), size_t(in.gcount()));
            if (text.find(needle) != std::string::npos) return false;
            carry = text.size() > needle.size() ? text.substr(text.size() - needle.size()) : text;
        }
    }
    return true;
}

// Zero does not prove that the sources are there: it is also returned for an unusable
// configuration or when no project is found. A caller that needs the project has to test
// project_root itself, as the forward entry point does.
extern "C" int lumivane_codegen_host_sources_missing(const CodegenHostConfig* cfg)
{
    if (!cfg_usable(cfg)) return 0;
    // Set before discovery, because the cfg_ getters used there read g_state.cfg. A configuration
    // already in place is kept.
    if (!g_state.cfg) g_state.cfg = cfg;
    if (g_state.project_root.empty() && !discover_project_root()) return 0;
    return (!game_dispatch_present() || bios_backends_missing()) ? 1 : 0;
}

// A build folder from the environment is taken as given, without checking that it exists.
// build_dir and exe_path are assigned together at the end, so a failure leaves both at their
// previous values.
bool resolve_build_paths()
{
    const char* env_name = slot(g_state.cfg ? g_state.cfg->build_dir_env : nullptr, "LUMIVANE_BUILD_DIR");
    std::string build;
    if (const char* v = std::getenv(env_name); v && *v) {
        build = v;
    } else {
        const char* preferred = slot(g_state.cfg ? g_state.cfg->build_dir : nullptr, "build");
        // The first existing folder wins, so build-ci is used only when none of the others exists.
        for (const char* name : {preferred, "build-release", "build", "build-ci"}) {
            std::string p;
            if (join_path(p, g_state.project_root, name) && is_folder(p)) {
                build = p;
                break;
            }
        }
        // No build folder exists yet; naming the configured one still lets exe_path say where a
        // later build will put the product.
        if (build.empty() &&
            !join_path(build, g_state.project_root, slot(g_state.cfg ? g_state.cfg->build_dir : nullptr,
                                                         "build-release")))
            return false;
    }
    std::string exe;
    if (!join_path(exe, build, product_name_in(build))) return false;
    g_state.build_dir = build;
    g_state.exe_path = exe;
    return true;
}

// out can be assigned even when the result is false, so it must not be used without checking the
// return value.
bool host_self_exe_path(std::string& out)
{
    const char* appimage = std::getenv("APPIMAGE");
    if (appimage && is_file(appimage)) out = appimage;
    else out = real_path("/proc/self/exe");
    return !out.empty() && out.size() < 1100;
}

// Compares resolved paths, so different links to one file match. If either path cannot be resolved
// the answer is false, even for two identical strings.
bool host_paths_same_file(const std::string& a, const std::string& b)
{
    const std::string ra = real_path(a), rb = real_path(b);
    return !ra.empty() && !rb.empty() && ra == rb;
}

bool path_inside(const std::string& path, const std::string& folder)
{
    const std::string rp = real_path(path), rf = real_path(folder);
    if (rp.empty() || rf.empty()) return false;
    // The character after the prefix must be a separator, otherwise "/a/build-x/p" would count as
    // inside "/a/build". The root folder is a special case because its own path already ends in
    // the slash. A folder is not inside itself.
    return rp.size() > rf.size() && rp.compare(0, rf.size(), rf) == 0 && (rf == "/" || rp[rf.size()] == '/');
}

// Returns 1 when the product should be given --launcher. An argument that already settles the
// matter prevents it, and --replay counts only when a value follows.
int handover_adds_launcher(int argc, char** argv)
{
    for (int i = 1; i < argc && argv[i]; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--launcher") || !std::strcmp(a, "--no-launcher") || !std::strcmp(a, "--headless"))
            return 0;
        if (!std::strcmp(a, "--replay") && i + 1 < argc && argv[i + 1]) return 0;
    }
    // The mere presence of PSX_NO_LAUNCHER counts, even with the value "0", whereas PSX_HEADLESS
    // below is ignored when empty or starting with "0".
    if (std::getenv("PSX_NO_LAUNCHER")) return 0;
    const char* headless = std::getenv("PSX_HEADLESS");
    return !headless || headless[0] == '\0' || headless[0] == '0' ? 1 : 0;
}

bool diagnostic_requested(int argc, char** argv)
{
    for (int i = 1; i < argc && argv[i]; ++i)
        if (!std::strcmp(argv[i], "--diagnostic")) return true;
    if (env_on("LUMIVANE_DIAGNOSTIC")) return true;
    std::string marker;
    return join_path(marker, g_state.project_root, kDiagnosticMarker) && is_file(marker);
}

// The diagnostic folder may hold its own exe-name file, so the name is looked up there and not in
// the normal build folder. The empty string returned on failure is rejected by is_file, so callers
// need no extra test.
std::string resolve_diagnostic_exe_path()
{
    std::string dir, exe;
    if (!join_path(dir, g_state.project_root, kDiagnosticDir, 1300)) return {};
    if (!join_path(exe, dir, product_name_in(dir), 1300)) return {};
    return exe;
}

bool diagnostic_build_present()
{
    return is_file(resolve_diagnostic_exe_path());
}

// Fills in the project's disc choice only where the product has none, so a disc picked in the
// product itself is kept.
void sync_project_disc_cfg_to_product(const std::string& product)
{
    if (product.empty() || g_state.project_root.empty()) return;
    const std::string folder = folder_of(product);
    std::string product_file, project_file;
    if (folder.size() > 1099 || !join_path(product_file, folder, "disc.cfg", 1200)) return;
    if (!join_path(project_file, g_state.project_root, "disc.cfg", 1200)) return;
    if (host_paths_same_file(product_file, project_file)) return;
    if (std::FILE* f = psx::fopen_file_for_reading(product_file.c_str(), false, nullptr)) {
        const int c = std::fgetc(f);
        std::fclose(f);
        // A first byte other than a line break means that the product already has a choice.
        if (c != EOF && c != '\r' && c != '\n') return;
    }
    std::istringstream in = psx::bounded_stream(project_file);
    if (!in) return;
    std::string text(8239, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    // The test matters: write_line_file with empty text would delete the product's file.
    if (!text.empty()) write_line_file(product_file, text);
}

// Copies the project's settings once, when the product has none; existing product settings are
// never merged or overwritten. The data goes to a temporary file first, so a copy that breaks off
// halfway never appears under the final name.
void sync_project_settings_to_product(const std::string& product)
{
    if (product.empty() || g_state.project_root.empty()) return;
    std::string project_file, product_file;
    if (!join_path(project_file, g_state.project_root, "settings.toml", 1200)) return;
    if (!join_path(product_file, folder_of(product), "settings.toml", 1200)) return;
    if (host_paths_same_file(project_file, product_file)) return;
    const int src = psx::open_file_for_reading(project_file, false, nullptr);
    if (src < 0) return;
    struct stat st{};
    // lstat does not follow links, so even a dangling link counts as existing settings and is left
    // alone.
    if (::lstat(product_file.c_str(), &st) == 0) {
        ::close(src);
        return;
    }
    const std::string tmp = product_file + ".setup.tmp";
    if (tmp.size() >= 1250) {
        ::close(src);
        return;
    }
    // O_EXCL fails if the name already exists, links included, so two hosts starting together
    // cannot write into the same temporary file.
    const int dst = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (dst < 0) {
        ::close(src);
        return;
    }
    bool ok = true;
    std::vector<char> chunk(16384);
    for (;;) {
        ssize_t n = ::read(src, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // write may accept fewer bytes than asked, so off advances by what was written until the
        // whole chunk is out.
        for (ssize_t off = 0; off < n && ok;) {
            const ssize_t w = ::write(dst, chunk.data() + off, size_t(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else off += w;
        }
        if (!ok) break;
    }
    // Some file systems report a failed write only at close, so its result decides as well whether
    // the copy is published.
    if (::close(dst) != 0) ok = false;
    ::close(src);
    // A link never replaces a file that appeared meanwhile.
    if (ok) (void)::link(tmp.c_str(), product_file.c_str());
    ::unlink(tmp.c_str());
}

// Clears the shared state only; the installed launcher services and the list of refused folders
// remain.
void codegen_state_reset()
{
    g_state = CodegenHostState{};
}

namespace {

// Replaces the process with the product; returns only when the exec failed.
void exec_product(const std::string& product, int argc, char** argv)
{
    // A product path relative to the folder the host started in (a project
    // root named relatively) must still name the product once the working
    // folder is the project root.
    std::string path = product;
    char cwd[PATH_MAX];
    if (!path.empty() && !is_separator(path[0]) && ::getcwd(cwd, sizeof cwd)) join_path(path, cwd, product, PATH_MAX);
    std::vector<char*> args;
    args.reserve(size_t(argc > 0 ? argc : 1) + 2);
    // args holds raw pointers into path and argv, so path must have its final value by now and
    // must not change before execv.
    args.push_back(const_cast<char*>(path.c_str()));
    for (int i = 1; i < argc && argv[i]; ++i)
        if (std::strcmp(argv[i], "--diagnostic") != 0) args.push_back(argv[i]);
    static char launcher_arg[] = "--launcher";
    if (handover_adds_launcher(argc, argv)) args.push_back(launcher_arg);
    args.push_back(nullptr);
    if (!g_state.project_root.empty() && ::chdir(g_state.project_root.c_str()) != 0)
        log_line("lumivane-codegen: chdir(" + g_state.project_root + ") failed: " + std::strerror(errno) + "\n");
    // execv discards whatever is still in the stdio buffers, so all streams are flushed first.
    std::fflush(nullptr);
    ::execv(path.c_str(), args.data());
    std::perror("lumivane-codegen: execv product exe failed");
}

}  // namespace

}  // namespace setup_host

using namespace setup_host;

extern "C" {

// Keeps a copy of the table, so the caller's struct need not outlive the call; null removes the
// services.
void codegen_host_install_launcher_services(const CodegenLauncherServices* services)
{
    s_services = services ? *services : CodegenLauncherServices{};
}

// Every plain return means that the setup host carries on in this process. The steps build on each
// other: configuration, sources, project root, build paths, and only then the product.
void lumivane_codegen_host_forward_if_built(const CodegenHostConfig* cfg, int argc, char** argv)
{
    for (int i = 1; i < argc && argv[i]; ++i)
        if (!std::strcmp(argv[i], "--setup-selfcheck")) {
            g_state.cfg = cfg;
            run_setup_selfcheck(argc, argv);
        }
    for (int i = 1; i < argc && argv[i]; ++i)
        if (!std::strcmp(argv[i], "--collect-diagnostics")) {
            g_state.cfg = cfg;
            run_collect_diagnostics();
        }
    if (!cfg_usable(cfg)) return;
    if (env_on("LUMIVANE_NO_FORWARD")) return;
    g_state.cfg = cfg;
    g_state.display = cfg_display_name();
    g_state.cmake_target = cfg->cmake_target;
    g_state.exe_basename = cfg->exe_basename;
    // Tested after g_state has been filled, so a forced setup still finds its configuration there;
    // LUMIVANE_NO_FORWARD above returns before that.
    if (env_on(slot(cfg->force_setup_env, "LUMIVANE_FORCE_SETUP"))) return;
    if (lumivane_codegen_host_sources_missing(cfg)) return;
    if (g_state.project_root.empty() && !discover_project_root()) return;
    if (!resolve_build_paths()) return;
    // The folder the product must lie in; it changes together with exe_path when the diagnostic
    // build is chosen.
    std::string product_folder = g_state.build_dir;

    if (diagnostic_requested(argc, argv)) {
        const std::string diag = resolve_diagnostic_exe_path();
        if (is_file(diag)) {
            g_state.exe_path = diag;
            product_folder = folder_of(diag);
            char text[1600];
            std::snprintf(text, sizeof text,
                          "lumivane-codegen: diagnostic mode requested (%s / --diagnostic / %s):\n  reports land under %s\n",
                          kDiagnosticMarker, "LUMIVANE_DIAGNOSTIC", kDiagnosticDir);
            log_line(text);
        } else {
            char text[512];
            std::snprintf(text, sizeof text,
                          "lumivane-codegen: diagnostic mode requested but %s/ has no product yet; building it now (the "
                          "diagnostic product is built on first request, not at setup).\n",
                          kDiagnosticDir);
            log_line(text);
            std::string built, message;
            // Runs before the hand-over, so the start waits for this build. If it fails, this
            // block leaves exe_path and product_folder alone and the normal product is started.
            if (host_build_diagnostic_on_demand(built, message)) {
                g_state.exe_path = built;
                std::string dir;
                join_path(dir, g_state.project_root, kDiagnosticDir, 1300);
                product_folder = dir;
            } else {
                log_line("lumivane-codegen: diagnostic build failed (" + (message.empty() ? "unknown error" : message) +
                         "); starting the normal build. Run the CLI rebuild with --diagnostic-only --diagnostic-dir "
                         "to create it by hand.\n");
            }
        }
    }

    const std::string product = g_state.exe_path;
    std::string self;
    // If the product is the running host itself, forwarding would start the same program again and
    // again.
    if (!is_file(product) || !host_self_exe_path(self) || host_paths_same_file(product, self)) return;
    // Only a program the build made is ever run: the product must lie inside its build folder.
    if (!path_inside(product, product_folder)) {
        log_line("lumivane-codegen: product " + product + " lies outside " + product_folder + "; not forwarding\n");
        return;
    }
    if (!psx::path_is_trusted_or_note(product, "product")) return;
    log_line("lumivane-codegen: setup host forwarding to product build:\n  " + product + "\n");
    // Both copies have to be made before exec_product, which does not return once the product is
    // running.
    sync_project_disc_cfg_to_product(product);
    sync_project_settings_to_product(product);
    exec_product(product, argc, argv);
}

void psx_game_codegen_forward_if_built(int argc, char** argv)
{
    lumivane_codegen_host_forward_if_built(&kCodegenConfig, argc, argv);
}

void psx_game_codegen_setup_apply(TolvikLauncherCGameInfo* info)
{
    lumivane_codegen_host_apply(info, &kCodegenConfig);
}

void psx_game_codegen_relaunch_or_exit(const char* disc_path)
{
    lumivane_codegen_host_relaunch_or_exit(disc_path);
}

// Never returns: it either becomes the relaunched program or exits with status 1. The disc and
// BIOS choices are written to disk first, because the new process is handed nothing but
// --launcher.
void lumivane_codegen_host_relaunch_or_exit(const char* disc_path)
{
    char relaunch[512] = {};
    if (!s_services.relaunch_exe || !s_services.relaunch_exe(relaunch, sizeof relaunch) || !relaunch[0]) {
        log_line("lumivane-codegen: relaunch requested but no path\n");
        std::exit(1);
    }
    const std::string path = relaunch;
    // Choices are stored beside the product in exe_path when it is known, which can be a different
    // program from the one relaunched, for example when the setup host starts again and then
    // forwards.
    const std::string target = g_state.exe_path.empty() ? path : g_state.exe_path;
    char cwd_buf[PATH_MAX];
    // Taken before the chdir further down, so the files also reach the folder the host was started
    // in.
    const std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";

    if (disc_path && *disc_path) {
        write_sidecar_near_exe(target, "disc.cfg", disc_path);
        if (!cwd.empty()) write_line_file(cwd + "/disc.cfg", disc_path);
        std::string p;
        if (!g_state.project_root.empty() && join_path(p, g_state.project_root, "disc.cfg", 1200))
            write_line_file(p, disc_path);
    } else {
        // Without a new disc the project's stored choice is passed on, and only if the product has
        // none.
        sync_project_disc_cfg_to_product(target);
    }
    sync_project_settings_to_product(target);

    std::string bios;
    if (!g_state.wizard_bios.empty() && absolutize_existing_file(bios, g_state.wizard_bios)) {
        // the staged choice
    } else if (g_state.wizard_bios_explicit) {
        // An explicit choice gets here when it is empty or its file cannot be found. Empty text
        // deletes each bios.cfg, so no earlier retail choice is picked up again at the next start.
        write_sidecar_near_exe(target, "bios.cfg", "");
        if (!cwd.empty()) write_line_file(cwd + "/bios.cfg", "");
        std::string p;
        if (!g_state.project_root.empty() && join_path(p, g_state.project_root, "bios.cfg", 1200))
            write_line_file(p, "");
        if (!g_state.build_dir.empty() && join_path(p, g_state.build_dir, g_state.exe_basename))
            write_sidecar_near_exe(p, "bios.cfg", "");
        bios.clear();
    } else {
        // Nothing was chosen in this run, so the stored choice is read again, from the working
        // folder first and then from the project.
        std::string line = cwd.empty() ? "" : first_line_trimmed(cwd + "/bios.cfg");
        std::string p;
        if (line.empty() && !g_state.project_root.empty() && join_path(p, g_state.project_root, "bios.cfg", 1200))
            line = first_line_trimmed(p);
        if (!line.empty()) absolutize_existing_file(bios, line);
    }
    // The resolved path is stored in every place, so that it still names the image when read from
    // another working folder.
    if (!bios.empty()) {
        g_state.wizard_bios = bios;
        write_sidecar_near_exe(target, "bios.cfg", bios);
        if (!cwd.empty()) write_line_file(cwd + "/bios.cfg", bios);
        std::string p;
        if (!g_state.project_root.empty() && join_path(p, g_state.project_root, "bios.cfg", 1200))
            write_line_file(p, bios);
    }

    if (!g_state.project_root.empty() && ::chdir(g_state.project_root.c_str()) != 0)
        log_line("lumivane-codegen: chdir(" + g_state.project_root + ") failed: " + std::strerror(errno) + "\n");
    if (!psx::path_is_trusted_or_note(path, "product")) std::exit(1);
    log_line("lumivane-codegen: relaunching " + path + "\n");
    std::fflush(nullptr);
    char launcher_arg[] = "--launcher";
    char* args[] = {const_cast<char*>(path.c_str()), launcher_arg, nullptr};
    ::execv(path.c_str(), args);
    std::perror("lumivane-codegen: execv failed");
    std::exit(1);
}

}  // extern "C"

namespace setup_host {

// Does nothing when no launcher has installed the service, so callers need not test for one.
void note_launcher(const char* row, const char* text)
{
    if (s_services.note_launcher) s_services.note_launcher(row, text);
}

}  // namespace setup_host
