// Whether the native build tools are present, and where a portable toolchain's
// bin folder is. Every test runs a program from an argument vector and looks
// only at its exit status.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "setup/codegen_host.h"
#include "platform/file_read.h"

// Answers three questions: whether the system's build tools run, whether a portable toolchain with
// its own cmake is usable, and whether the system compiler can build a tiny program. Each answer
// rests on run_quiet, and both compiler tests go through compile_probe. Findings stay in g_state:
// the cmake to call, the portable bin folder and the repair note. During the folder search
// resolve_toolchain_bin walks its candidates in order of preference, and take_bin records the
// first that qualifies. The C functions at the end turn these results into 1 or 0 and message
// text.
extern char** environ;

namespace setup_host {

namespace {

constexpr const char* kRepairNote =
    "Apple's Command Line Tools are required to build the game. Open Terminal, run: xcode-select --install  then "
    "reopen this app.";
// Applies when TERVASK_TOOLCHAIN_MIN_VERSION is unset or empty.
constexpr const char* kDefaultMinVersion = "1.0.14";
constexpr const char* kProbeSource = "int main(void){return 0;}\n";

// A program that is found but cannot start counts as absent, because run_quiet gives 1 when the
// spawn fails.
bool runs_with_version(const std::string& program)
{
    const char* argv[] = {program.c_str(), "--version", nullptr};
    return run_quiet(argv) == 0;
}

// The order of names is the order of preference. Callers then run just the name returned, so when
// python3 is found but fails its version run, python is not tried.
bool first_on_path(std::initializer_list<const char*> names, std::string& out)
{
    std::string ignored;
    for (const char* n : names)
        if (find_on_path(n, ignored)) {
            out = n;
            return true;
        }
    return false;
}

bool has_cmake(const std::string& bin)
{
    std::string p;
    return join_path(p, bin, "cmake") && is_file(p);
}

// Accepts a folder if its path has at most 1099 bytes and it holds a cmake file. A rejected folder
// leaves g_state untouched, so callers can go on to the next candidate.
bool take_bin(const std::string& bin)
{
    if (bin.size() > 1099 || !has_cmake(bin)) return false;
    g_state.toolchain_bin = bin;
    return true;
}

// A private folder for probe files: nobody else can plant or read them.
std::string make_probe_folder(const char* tmp_root)
{
    std::string pattern = std::string(tmp_root) + "/lumivane-probe-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with its
    // own terminator.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

bool write_probe(const std::string& path)
{
    // O_EXCL makes the open fail if anything already has this name, and mode 0600 keeps the file
    // to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const size_t n = std::strlen(kProbeSource);
    const bool ok = ::write(fd, kProbeSource, n) == ssize_t(n);
    // close comes first in the expression so that the descriptor is released even after a short
    // write; an error from close also fails the probe.
    return ::close(fd) == 0 && ok;
}

// Compiles the probe in a private folder with the given compiler command (the
// source and output paths are appended); the folder is removed afterwards.
bool compile_probe(std::vector<std::string> command, const char* tmp_root)
{
    const std::string folder = make_probe_folder(tmp_root);
    if (folder.empty()) return false;
    const std::string src = folder + "/probe.c", out = folder + "/probe";
    // The outcome is carried in ok instead of returned early, so the files and the folder are
    // removed after a failure too.
    bool ok = write_probe(src);
    if (ok) {
        command.insert(command.end(), {src, "-o", out});
        // The pointers are taken after the insert above, which may move the strings. They stay
        // valid because command does not change again before the run.
        std::vector<const char*> argv;
        for (const std::string& a : command) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        ok = run_quiet(argv.data()) == 0;
    }
    ::unlink(src.c_str());
    ::unlink(out.c_str());
    ::rmdir(folder.c_str());
    return ok;
}

// Splits a dotted version into numbers, dropping a leading v that a digit follows: "v1.0.14" gives
// 1, 0, 14. An empty string, an empty part or a part with a non-digit clears ok, so "1.0-rc" is
// refused as a whole.
std::vector<long> version_parts(const std::string& v, bool& ok)
{
    std::string s = v;
    if (s.size() >= 2 && (s[0] == 'v' || s[0] == 'V') && std::isdigit(uint8_t(s[1]))) s.erase(0, 1);
    std::vector<long> parts;
    ok = !s.empty();
    size_t i = 0;
    // The bound includes s.size() so that a trailing dot is noticed: for "1." the second pass
    // starts at 2, finds an empty part and fails.
    while (ok && i <= s.size()) {
        size_t dot = s.find('.', i);
        if (dot == std::string::npos) dot = s.size();
        const std::string part = s.substr(i, dot - i);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(uint8_t(c)); }))
            ok = false;
        else parts.push_back(std::strtol(part.c_str(), nullptr, 10));
        i = dot + 1;
    }
    return parts;
}

// Compares part by part as numbers, and the first difference decides: 1.0.15 meets 1.0.14, and
// 1.0.9 does not, although it sorts later as text. An unreadable version on either side is never
// enough.
bool version_meets(const std::string& have, const std::string& need)
{
    bool ok_have, ok_need;
    const std::vector<long> h = version_parts(have, ok_have), n = version_parts(need, ok_need);
    if (!ok_have || !ok_need) return false;
    for (size_t i = 0; i < std::min(h.size(), n.size()); ++i)
        if (h[i] != n[i]) return h[i] > n[i];
    // All shared parts are equal here, so the longer version wins: 1.0.14 meets 1.0, but 1.0 does
    // not meet 1.0.0.
    return h.size() >= n.size();
}

}  // namespace

bool toolchain_version_meets(const std::string& have, const std::string& need)
{
    return version_meets(have, need);
}

// Runs argv[0], looked up on the search path, and waits for it. Returns the exit status; a failed
// spawn, a failed wait or death by signal all become 1, so callers need only test for 0. The argv
// array must end in a null pointer.
int run_quiet(const char* const* argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With empty input a tool that asks a question gets end of file instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return 1;
    int status = 0;
    // A signal may interrupt the wait while the child still runs, so EINTR means wait again.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A name with a slash is tested as a path and not searched for. Otherwise out receives the bare
// name, not the folder it was found in, and a later run_quiet looks it up again.
bool find_on_path(const char* program, std::string& out)
{
    if (!program || !*program) return false;
    if (std::strchr(program, '/')) {
        if (!is_file(program) || ::access(program, X_OK) != 0) return false;
        out = program;
        return true;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        std::string dir = dirs.substr(start, colon - start);
        start = colon + 1;
        // An empty PATH entry means the current folder: "/a::/b" tries /a, then ".", then /b.
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
            out = program;
            return true;
        }
    }
    return false;
}

// The platform's developer tools: the command-line tools where the platform
// has "xcode-select", else a system linker on the search path.
bool developer_tools_present()
{
    std::string found;
    if (find_on_path("xcode-select", found)) {
        // The xcode-select program can exist without any tools installed; with -p it exits with 0
        // only when a developer folder is set.
        const char* argv[] = {"xcode-select", "-p", nullptr};
        return run_quiet(argv) == 0;
    }
    return find_on_path("ld", found) && runs_with_version("ld");
}

// Needs developer tools, cmake, Python, ninja, a C compiler and a C++ compiler, stopping at the
// first one missing. This only runs version commands; nothing is compiled.
bool host_system_toolchain_ready()
{
    if (!developer_tools_present()) return false;
    std::string found;
    if (!find_on_path("cmake", found)) return false;
    // Recorded before the version run, so g_state.cmake is set even when that run fails.
    g_state.cmake = "cmake";
    if (!runs_with_version("cmake")) return false;
    std::string python;
    if (!first_on_path({"python3", "python"}, python) || !runs_with_version(python)) return false;
    if (!find_on_path("ninja", found) || !runs_with_version("ninja")) return false;
    std::string cc, cxx;
    if (!first_on_path({"cc", "gcc", "clang"}, cc) || !runs_with_version(cc)) return false;
    if (!first_on_path({"c++", "g++", "clang++"}, cxx) || !runs_with_version(cxx)) return false;
    return true;
}

// Tries folder/bin, then the bin of each direct subfolder, and goes no deeper. An unpacked archive
// with one versioned top folder is therefore found too. If several subfolders qualify, the
// directory's own listing order decides.
bool resolve_toolchain_bin_under(const std::string& folder)
{
    if (folder.size() > 1099 || !is_folder(folder)) return false;
    std::string bin;
    if (join_path(bin, folder, "bin") && take_bin(bin)) return true;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        // Skips hidden entries along with "." and "..", which would lead back to this folder or to
        // its parent.
        if (e->d_name[0] == '.') continue;
        std::string sub;
        if (!join_path(sub, folder, e->d_name) || !is_folder(sub)) continue;
        if (join_path(bin, sub, "bin") && take_bin(bin)) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Preference runs from explicit to general: the folder reported by the toolkit, the environment
// variables, the project's toolchain folder, then the per-user caches. A candidate that does not
// qualify is passed over without an error.
bool resolve_toolchain_bin()
{
    if (!g_state.cli_toolchain_bin.empty() && is_folder(g_state.cli_toolchain_bin) &&
        take_bin(g_state.cli_toolchain_bin))
        return true;
    for (const char* var : {"TERVASK_TOOLCHAIN_DIR", "LUMIVANE_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "QDR_TOOLCHAIN_DIR"}) {
        const char* v = std::getenv(var);
        if (v && *v && resolve_toolchain_bin_under(v)) return true;
    }
    if (!g_state.project_root.empty()) {
        std::string note, folder;
        if (join_path(note, g_state.project_root, "toolchain/.lumivane-bin") && is_file(note)) {
            // The note's first line names a bin folder itself, so it goes straight to take_bin and
            // not through the search below a folder.
            const std::string line = first_line_trimmed(note, 1400);
            if (is_folder(line) && take_bin(line)) return true;
        }
        if (join_path(folder, g_state.project_root, "toolchain") && resolve_toolchain_bin_under(folder)) return true;
    }
    std::vector<std::string> caches;
    // Adds the variable's value, joined with tail if there is one. Unset or empty variables add
    // nothing, and a path reached through two variables is kept once, at its earlier place.
    auto add = [&](const char* base, const char* tail) {
        const char* v = std::getenv(base);
        if (!v || !*v) return;
        std::string p = v;
        if (tail && !join_path(p, v, tail)) return;
        if (std::find(caches.begin(), caches.end(), p) == caches.end()) caches.push_back(p);
    };
    add("TERVASK_TOOLCHAIN_CACHE", nullptr);
    add("TERVASK_DATA_HOME", "toolchains/cmake-clang-v1");
    add("XDG_DATA_HOME", "tervask/toolchains/cmake-clang-v1");
    add("XDG_DATA_HOME", "lumivane/toolchains/cmake-clang-v1");
    add("HOME", ".local/share/tervask/toolchains/cmake-clang-v1");
    add("HOME", ".local/share/lumivane/toolchains/cmake-clang-v1");
    for (const std::string& cache : caches) {
        std::string p;
        // Within a cache, "latest" comes before "offline"; the cache's other subfolders are
        // reached only after both fail.
        if (join_path(p, cache, "latest") && resolve_toolchain_bin_under(p)) return true;
        if (join_path(p, cache, "offline") && resolve_toolchain_bin_under(p)) return true;
        if (resolve_toolchain_bin_under(cache)) return true;
    }
    return false;
}

// Checks a host cmake first, then the toolchain folder, its version and its own programs. A
// toolchain_bin already in g_state is used without a new search.
bool host_portable_cmake_ready()
{
    std::string cmake;
    const char* env_cmake = std::getenv("CMAKE");
    if (env_cmake && is_file(env_cmake)) cmake = env_cmake;
    else if (std::string found; find_on_path("cmake", found)) cmake = "cmake";
    else return false;
    g_state.cmake = cmake;
    // A bare name is the one the search path finds.
    std::string cmake_file = cmake;
    if (cmake.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "";
        cmake_file.clear();
        for (size_t s = 0; s <= dirs.size();) {
            size_t c = dirs.find(':', s);
            if (c == std::string::npos) c = dirs.size();
            // The full path is needed here because the file itself is tested and run below; c
            // equal to s is an empty entry, read as the current folder.
            const std::string candidate = (c > s ? dirs.substr(s, c - s) : ".") + "/" + cmake;
            s = c + 1;
            if (is_file(candidate)) {
                cmake_file = candidate;
                break;
            }
        }
    }
    if (!is_file(cmake_file) || !runs_with_version(cmake_file)) return false;
    if (g_state.toolchain_bin.empty() && !resolve_toolchain_bin()) return false;
    const std::string bin = g_state.toolchain_bin;

    std::string min = kDefaultMinVersion;
    if (const char* v = std::getenv("TERVASK_TOOLCHAIN_MIN_VERSION"); v && *v) min = v;
    std::string lower = min;
    for (char& c : lower) c = char(std::tolower(uint8_t(c)));
    // These three words, in any letter case, switch the version check off, and then no manifest is
    // needed.
    if (lower != "0" && lower != "off" && lower != "none") {
        std::string manifest;
        // The manifest lies beside the bin folder, not in it.
        if (!join_path(manifest, folder_of(bin), "tervask-toolchain.json")) return false;
        std::istringstream in = psx::bounded_stream(manifest);
        if (!in) return false;
        std::string head(4095, '\0');
        in.read(head.data(), std::streamsize(head.size()));
        // A file shorter than the buffer ends the read early, so the text is cut to the bytes that
        // arrived.
        head.resize(size_t(in.gcount()));
        const size_t at = head.find("\"version\"");
        if (at == std::string::npos) return false;
        // The quoted key is 9 characters long, so the search starts just past it. In
        // "version":"1.0.15" with the key at 0, q1 is 10 and q2 is 17, which leaves the 6
        // characters between them.
        const size_t q1 = head.find('"', at + 9);
        const size_t q2 = q1 == std::string::npos ? q1 : head.find('"', q1 + 1);
        if (q2 == std::string::npos || q2 - q1 - 1 < 1 || q2 - q1 - 1 > 63) return false;
        if (!version_meets(head.substr(q1 + 1, q2 - q1 - 1), min)) return false;
    }
    std::string bin_cmake, clang, lld;
    if (!join_path(bin_cmake, bin, "cmake") || !is_file(bin_cmake) || !runs_with_version(bin_cmake)) return false;
    // A toolchain without clang is accepted on its cmake alone; once clang is there, ld.lld must
    // be too, and the pair must build the probe.
    if (!join_path(clang, bin, "clang") || !is_file(clang)) return true;
    if (!join_path(lld, bin, "ld.lld") || !is_file(lld) || !runs_with_version(clang)) return false;
    const char* tmp = std::getenv("TMPDIR");
    const char* old_path = std::getenv("PATH");
    // Putting bin first lets clang find its own ld.lld and tools. The value is passed through env,
    // so this process keeps its PATH.
    const std::string path_var = "PATH=" + bin + (old_path ? ":" + std::string(old_path) : "");
    return compile_probe({"env", path_var, clang, "-fuse-ld=lld"}, tmp && *tmp ? tmp : "/tmp");
}

bool host_system_compiler_ready()
{
    bool ok = developer_tools_present();
    if (ok) {
        // The platform's own compiler: /usr/bin/clang where it exists, else the system cc.
        const std::string compiler = is_file("/usr/bin/clang") ? "/usr/bin/clang" : "cc";
        const char* tmp = std::getenv("TMPDIR");
        ok = compile_probe({compiler}, tmp && *tmp ? tmp : "/tmp");
    }
    // The note is set on failure only. Success leaves an older note in place;
    // host_toolchain_is_ready is what clears it.
    if (!ok) g_state.tc_repair_note = kRepairNote;
    return ok;
}

}  // namespace setup_host

using namespace setup_host;

extern "C" {

int host_toolchain_is_ready(void)
{
    if (g_state.project_root.empty()) return 0;
    g_state.tc_repair_note.clear();
    return host_system_toolchain_ready() ? 1 : 0;
}

int host_toolchain_is_ready_record(LauncherModel*)
{
    return host_toolchain_is_ready();
}

// Checks but installs nothing. Returns 1 when the tools are ready, leaving message unwritten, or 0
// with the reason in message.
int host_ensure_toolchain_with_progress(int, const char*, char* message, size_t message_size,
                                        TolvikProgressFn progress, void* ctx)
{
    if (g_state.project_root.empty()) {
        copy_message(message, message_size, "Project root is not available.");
        return 0;
    }
    progress_note(progress, ctx, "Checking native build tools…", 0.02f);
    if (host_system_toolchain_ready()) return 1;
    copy_message(message, message_size,
                 "Native build tools are missing. Install CMake, Ninja, Python 3, and C/C++ compilers with your "
                 "package manager, then check tools again.");
    return 0;
}

// Reports that there is no update, with both texts emptied so callers never show stale ones.
int host_toolchain_update_available(char* text, size_t size, char* text2, size_t size2)
{
    if (text && size) text[0] = '\0';
    if (text2 && size2) text2[0] = '\0';
    return 0;
}

// Null means there is nothing to repair. The pointer is into g_state's string and must not be kept
// across a change of the note.
const char* host_toolchain_repair_note(void)
{
    return g_state.tc_repair_note.empty() ? nullptr : g_state.tc_repair_note.c_str();
}

}  // extern "C"
