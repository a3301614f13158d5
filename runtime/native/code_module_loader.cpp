// Loading, checking and building native BIOS code modules: the module cache
// beside the executable and the toolkit's builder run as a child process.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/native/code_modules.h"
#include "platform/file_read.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "platform/atomic_write.h"
#include "platform/library_open.h"
#include "runtime/bus/hash.h"

// Handed to posix_spawn so that the builder inherits this process's environment.
extern char** environ;

namespace {

constexpr const char* ARCH_FOLDER = "macos-x64";
constexpr int FLAVOR = 0;
constexpr size_t CACHE_PATH_MAX = 1400;
constexpr size_t MKDIR_PATH_MAX = 1200;
// Counts each argument with one extra byte for its terminator, as the length helper in
// build_module does.
constexpr size_t BUILD_ARGS_MAX = 6144;
// 8 MiB: the most identify_file will read into memory. Known images must be exactly 0x80000 bytes,
// 512 KiB.
constexpr uint32_t BIOS_FILE_MAX = 0x800000;
constexpr uint32_t KNOWN_IMAGE_SIZE = 0x80000;

// One shared buffer, overwritten by each note. psx_bios_module_last_message returns a pointer into
// it, so a caller that needs the text later must copy it.
char s_last_message[512];
PsxBiosProgressFn s_progress = nullptr;
void* s_progress_ctx = nullptr;

// The attribute has the compiler check the arguments against the format string. It sits on a
// separate declaration because this position is not accepted on a definition.
void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(s_last_message, sizeof s_last_message, fmt, ap);
    va_end(ap);
    std::printf("psx_bios_module: %s\n", s_last_message);
    std::fflush(stdout);
}

void progress(const char* text, float fraction)
{
    if (s_progress) s_progress(s_progress_ctx, text, fraction);
}

// Callers may pass a null buffer or size 0 when they want no text; a long message is cut to fit
// and still terminated.
void set_error(char* error, size_t size, const char* msg)
{
    if (!error || size == 0) return;
    std::snprintf(error, size, "%s", msg);
}

bool is_regular_file(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes crc and size only on success. A null path, an empty file, one over the limit and a short
// read all return false, so callers must not use the outputs then.
bool identify_file(const char* path, uint32_t* crc, uint32_t* size)
{
    FILE* f = path ? psx::fopen_file_for_reading(path, false, nullptr) : nullptr;
    if (!f) return false;
    std::fseek(f, 0, SEEK_END);
    const long len = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    if (len <= 0 || (unsigned long)len > BIOS_FILE_MAX) {
        std::fclose(f);
        return false;
    }
    std::vector<uint8_t> data((size_t)len);
    const bool ok = std::fread(data.data(), 1, data.size(), f) == data.size();
    std::fclose(f);
    if (!ok) return false;
    *crc = crc32_compute(data.data(), data.size());
    *size = (uint32_t)len;
    return true;
}

const PsxKnownBiosImage* known_image(uint32_t crc, uint32_t size)
{
    // The size is tested first, so a file of another length cannot match by its CRC alone.
    if (size != KNOWN_IMAGE_SIZE) return nullptr;
    for (const PsxKnownBiosImage& k : psx_known_bios_images)
        if (k.crc32 == crc) return &k;
    return nullptr;
}

// An empty compiler_path with use_gcc set means the builder is told to use gcc without being given
// a path to it.
struct Toolchain {
    std::string folder, python, script, builder, tcc, compiler_path;
    bool use_gcc = false;
};

// Fills tc and tells whether a build can be started. The Python interpreter, the script and the
// builder must all exist. The compiler is then chosen in order: the path in compiler.txt, the
// autocompile toolchain, and last the tcc in the folder.
bool probe_toolchain(const char* root, Toolchain* tc)
{
    if (!root) return false;
    tc->folder = std::string(root) + "/overlay_toolchain";
    if (tc->folder.size() > 1023) return false;
    tc->python = tc->folder + "/python/bin/python3";
    tc->script = tc->folder + "/bios_module_build.py";
    tc->builder = tc->folder + "/lumivane-bios";
    tc->tcc = tc->folder + "/tcc/tcc";
    for (const std::string* p : {&tc->python, &tc->script, &tc->builder, &tc->tcc})
        if (p->size() > 1099) return false;
    if (!is_regular_file(tc->python) || !is_regular_file(tc->script) || !is_regular_file(tc->builder)) return false;
    const bool have_tcc = is_regular_file(tc->tcc);
    tc->compiler_path.clear();
    if (FILE* f = psx::fopen_file_for_reading((tc->folder + "/compiler.txt").c_str(), false, nullptr)) {
        char line[1100] = {};
        if (std::fgets(line, sizeof line, f)) {
            // Only the first line is read. Trailing blanks and line ends are trimmed, since they
            // would make the path fail the file test; a path that is not a regular file is ignored
            // and the choice falls through to the next compiler.
            size_t n = std::strlen(line);
            while (n && (line[n - 1] == ' ' || line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = 0;
            if (n && is_regular_file(line)) tc->compiler_path = line;
        }
        std::fclose(f);
    }
    if (!tc->compiler_path.empty()) {
        tc->use_gcc = true;
        return true;
    }
    const bool autocompile = g_setup_services.autocompile_toolchain_available();
    tc->use_gcc = autocompile;
    return autocompile || have_tcc;
}

// The digest sidecar guards the cache: a module is native code run in this
// process, so a cached file must be the one this machine built.
std::string digest_path(const char* module_path) { return std::string(module_path) + ".sha256"; }

// 512 MiB, passed to the hashing call as its size limit.
constexpr uint64_t kModuleMax = uint64_t(512) << 20;

bool descriptor_sha256_hex(int fd, char out[65])
{
    uint8_t digest[32];
    if (!psx_sha256_descriptor(fd, kModuleMax, digest)) return false;
    // Each pass writes two digits and a terminator that the next pass overwrites; the last
    // terminator lands in out[64], which is why the buffer needs 65 bytes.
    for (int i = 0; i < 32; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return true;
}

// Writes the sidecar that digest_matches later compares with. It must run after the builder has
// finished the file, as any later change to the module makes the cached copy fail the comparison.
bool record_digest(const char* module_path)
{
    char hex[65];
    const int fd = psx::open_file_for_reading(module_path, false, nullptr);
    const bool hashed = fd >= 0 && descriptor_sha256_hex(fd, hex);
    if (fd >= 0) ::close(fd);
    return hashed && psx::atomic_write_file(digest_path(module_path), std::string(hex) + "\n", nullptr);
}

// Whether the module open at fd is the one its sidecar records.
bool digest_matches(const char* module_path, int fd)
{
    char want[80] = {};
    FILE* f = psx::fopen_file_for_reading(digest_path(module_path).c_str(), false, nullptr);
    if (!f) return false;
    const bool got = std::fgets(want, sizeof want, f) != nullptr;
    std::fclose(f);
    if (!got) return false;
    // Cuts the line after 64 digits, which drops the newline that record_digest adds. A shorter
    // line stays terminated by the zeroed buffer and simply fails to match.
    want[64] = 0;
    char have[65];
    return descriptor_sha256_hex(fd, have) && std::strcmp(have, want) == 0;
}

void make_parent_folders(const std::string& path)
{
    // An overlong path creates nothing here.
    if (path.size() >= MKDIR_PATH_MAX) return;
    // Starting at 1 skips a leading slash, which would give an empty folder name. For "/a/b/c.so"
    // this makes "/a" and then "/a/b". Results are ignored because mkdir also fails for a folder
    // that already exists.
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/' || path[i] == '\\') ::mkdir(path.substr(0, i).c_str(), 0755);
}

// A null text means the builder's own line is shown instead of a fixed phrase.
struct ProgressRule {
    const char* prefix;
    float fraction;
    const char* text;
};
constexpr ProgressRule kProgressRules[] = {
    {"dump:", 0.05f, nullptr},
    {"emit:", 0.15f, "Recompiling your BIOS image\xE2\x80\xA6"},
    {"compile:", 0.30f, "Compiling the BIOS backend (this is the long step)\xE2\x80\xA6"},
    {"self-check:", 0.90f, "Checking the built backend\xE2\x80\xA6"},
    {"PSX_BIOS_MODULE_PUBLISHED", 1.0f, "BIOS backend ready."},
};

void report_builder_line(const char* line)
{
    // The line is echoed before any filtering, so the console log holds the lines that the
    // progress callback is not given.
    std::fputs(line, stdout);
    while (*line == ' ') ++line;
    if (!*line || *line == '\n' || *line == '\r' || std::strstr(line, "opcode 0x2F")) return;
    if (!s_progress) return;
    char text[200];
    // Copies at most 199 bytes, leaving room for the terminator; the line itself stays untouched
    // for the prefix tests.
    size_t n = strnlen(line, sizeof text - 1);
    std::memcpy(text, line, n);
    text[n] = 0;
    while (n && (text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = 0;
    // The first matching prefix wins. A line starting with "compile:" reports 0.30 with the fixed
    // phrase, while "dump:" reports 0.05 with the line's own text.
    for (const ProgressRule& r : kProgressRules)
        if (std::strncmp(line, r.prefix, std::strlen(r.prefix)) == 0) {
            progress(r.text ? r.text : text, r.fraction);
            return;
        }
    // A line without a rule is still shown, with -1 in place of a fraction between 0 and 1.
    progress(text, -1.0f);
}

// Runs args[0] as a child and feeds its standard output, line by line, to report_builder_line.
// Returns the exit code, or -1 if the pipe or the spawn fails or the child is ended by a signal.
// args[0] has to be a path, as posix_spawn does not search PATH.
int run_builder(const std::vector<std::string>& args)
{
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child needs the pipe on its standard output before the original descriptors are closed.
    // Standard error is not redirected, so it goes where the host's goes.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    // The pointers borrow from args, which must stay unchanged until the spawn returns.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent's write end must be closed before reading: while it is open the pipe never
    // reports end of file and the read loop would not finish.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    FILE* out = ::fdopen(fds[0], "r");
    // A longer line arrives in pieces, each handled as a line of its own.
    char line[1024];
    while (out && std::fgets(line, sizeof line, out)) report_builder_line(line);
    std::fflush(stdout);
    if (out) std::fclose(out);
    int status = 0;
    // The wait comes after the output is drained, because a child blocked on a full pipe could
    // never exit. A signal that interrupts the wait only repeats it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool build_module(const char* bios_path, const Toolchain& tc, const char* id, const std::string& out,
                  std::string* message)
{
    std::vector<std::string> args = {tc.python, tc.script, "--dump", bios_path, "--toolchain", tc.folder,
                                      "--stem", id, "--out", out, "--flavor", std::to_string(FLAVOR),
                                      "--arch-abi", ARCH_FOLDER, "--compiler", tc.use_gcc ? "gcc" : "tcc"};
    auto length = [](const std::vector<std::string>& v) {
        size_t n = 0;
        for (const std::string& a : v) n += a.size() + 1;
        return n;
    };
    if (length(args) > BUILD_ARGS_MAX) {
        *message = "build command too long";
        return false;
    }
    std::vector<std::string> extra;
    if (!tc.use_gcc) extra = {"--tcc", tc.tcc};
    else if (!tc.compiler_path.empty()) extra = {"--gcc", tc.compiler_path};
    // The compiler path is added only if the total still fits; otherwise the builder gets just the
    // compiler's name from the base arguments.
    if (!extra.empty() && length(args) + length(extra) <= BUILD_ARGS_MAX) args.insert(args.end(), extra.begin(), extra.end());

    note("building %s backend from %s with %s (one-time; this can take a while)", id, bios_path,
         tc.use_gcc ? "gcc" : "tcc");
    progress("Starting the BIOS build\xE2\x80\xA6", 0.02f);
    // The joined string is only for the log. The child receives the arguments separately and no
    // shell is involved, so paths with spaces need no quoting.
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    std::printf("psx_bios_module: %s\n", joined.c_str());
    std::fflush(stdout);

    const int status = run_builder(args);
    char buf[128];
    if (status != 0) {
        std::snprintf(buf, sizeof buf, "bios_module_build.py exited %d (see log above)", status);
        *message = buf;
        return false;
    }
    // An exit code of 0 is not enough: the module must also exist under the expected name.
    if (!is_regular_file(out)) {
        *message = "builder reported success but wrote no module";
        return false;
    }
    return true;
}

// Takes a module the loader has opened: its exports, tags and tables.
const BiosBackend* register_module(void* lib, const char* path, char* error, size_t error_size)
{
    // Every refusal goes through here and closes the library, so the caller must not touch the
    // handle after a null result. On success the handle stays open, because the registered backend
    // lives inside the module.
    auto fail = [&](const char* msg) -> const BiosBackend* {
        set_error(error, error_size, msg);
        ::dlclose(lib);
        return nullptr;
    };
    // The exports are all looked up before any is called. The ABI tag and then the codegen hash
    // must equal the host's before init runs, so a module built for other tables is turned away
    // before it receives them.
    auto abi = (PsxBiosModuleAbiFn)::dlsym(lib, "psx_bios_module_abi");
    auto hash = (PsxBiosModuleCodegenHashFn)::dlsym(lib, "psx_bios_module_codegen_hash");
    auto init = (PsxBiosModuleInitFn)::dlsym(lib, "psx_bios_module_init");
    auto backend_fn = (PsxBiosModuleBackendFn)::dlsym(lib, "psx_bios_module_backend");
    if (!abi || !hash || !init || !backend_fn) return fail("not a BIOS module (exports missing)");
    char msg[128];
    if (const uint32_t v = abi(); v != PSX_BIOS_MODULE_ABI) {
        std::snprintf(msg, sizeof msg, "ABI tag %08x != host %08x", v, PSX_BIOS_MODULE_ABI);
        return fail(msg);
    }
    if (const uint32_t v = hash(); v != PSX_BIOS_MODULE_CODEGEN_HASH) {
        std::snprintf(msg, sizeof msg, "codegen hash %08x != host %08x", v, PSX_BIOS_MODULE_CODEGEN_HASH);
        return fail(msg);
    }
    ModuleCallbacks callbacks;
    psx_bios_module_fill_callbacks(&callbacks);
    const OverlayCallbacks* overlay = (const OverlayCallbacks*)g_setup_services.overlay_loader_callbacks();
    if (!init(overlay, &callbacks)) return fail("module init refused the callback tables");
    const BiosBackend* backend = backend_fn();
    // These pointers are tested before registration, and the note below reads image without
    // another test.
    if (!backend || !backend->image || !backend->dispatch || !backend->dispatch_call)
        return fail("module descriptor incomplete");
    if (!psx_bios_register(backend)) return fail("backend registry full");
    note("loaded %s (%s, CRC %08X)", path, backend->image->image_id ? backend->image->image_id : "?",
         backend->image->crc32);
    return backend;
}

// A cached module is opened once: its digest is taken of that descriptor and
// the loader runs that same file, even if a new build takes its name meanwhile.
const BiosBackend* load_checked_module(const char* path, char* error, size_t error_size)
{
    const int fd = psx::open_file_for_reading(path, false, nullptr);
    // A failed open, a missing sidecar and a differing digest all end in the same message. The
    // descriptor is closed here only if it was opened.
    if (fd < 0 || !digest_matches(path, fd)) {
        if (fd >= 0) ::close(fd);
        set_error(error, error_size, "module digest mismatch");
        return nullptr;
    }
    std::string why;
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // A path without a folder part has an empty parent, so "." is passed instead. The descriptor
    // is closed whether or not the library opens.
    void* lib = psx::open_library_descriptor(fd, folder.empty() ? "." : folder, &why);
    ::close(fd);
    if (!lib) {
        set_error(error, error_size, why.c_str());
        return nullptr;
    }
    return register_module(lib, path, error, error_size);
}

}  // namespace

extern "C" {

void psx_bios_module_set_progress(PsxBiosProgressFn fn, void* ctx)
{
    s_progress = fn;
    // Removing the callback also forgets its context, so no stale pointer is kept.
    s_progress_ctx = fn ? ctx : nullptr;
}

const char* psx_bios_module_last_message(void) { return s_last_message; }

const char* psx_bios_module_known_id(uint32_t crc, uint32_t size)
{
    const PsxKnownBiosImage* k = known_image(crc, size);
    return k ? k->label : nullptr;
}

int32_t psx_bios_module_cache_path(const char* root, const char* id, uint32_t crc, char* buffer, size_t size)
{
    if (!root || !id || !buffer || size == 0) return 0;
    // The ABI number, codegen hash and flavor are part of the folder name, and the CRC part of the
    // file name. A host with another hash therefore looks in another folder and does not find
    // modules built for this one.
    const int n = std::snprintf(buffer, size, "%s/cache/bios/%s/bm%d_%08x_f%d/%s_%08X.so", root, ARCH_FOLDER,
                                (int)PSX_BIOS_MODULE_ABI, PSX_BIOS_MODULE_CODEGEN_HASH, FLAVOR, id, crc);
    // snprintf returns the length without the terminator, so a 1400-byte buffer takes up to 1399
    // characters. A cut path returns 0 and must not be used.
    return n >= 1 && (size_t)n <= size - 1;
}

int32_t psx_bios_module_toolchain_present(const char* root)
{
    Toolchain tc;
    return probe_toolchain(root, &tc);
}

int32_t psx_bios_module_supported(const char* root)
{
    return psx_bios_bundled() && psx_bios_module_toolchain_present(root);
}

int32_t psx_bios_module_is_cached(const char* bios_path, const char* root)
{
    uint32_t crc, size;
    if (!identify_file(bios_path, &crc, &size)) return 0;
    const PsxKnownBiosImage* k = known_image(crc, size);
    char path[CACHE_PATH_MAX];
    if (!k || !psx_bios_module_cache_path(root, k->id, crc, path, sizeof path)) return 0;
    // Tests only that the file exists. The digest and the module's tags are checked when
    // psx_bios_module_acquire loads it, so a 1 here can still lead to a rebuild.
    return is_regular_file(path);
}

const BiosBackend* psx_bios_module_load(const char* path, char* error, size_t error_size)
{
    if (!path || !is_regular_file(path)) {
        set_error(error, error_size, "module file missing");
        return nullptr;
    }
    // RTLD_NOW resolves the symbols at once, so a missing function fails here and not in the
    // middle of a run. RTLD_LOCAL keeps a module's exports out of the global scope, since modules
    // share the same export names.
    void* lib = ::dlopen(path, RTLD_LOCAL | RTLD_NOW);
    if (!lib) {
        char msg[256];
        std::snprintf(msg, sizeof msg, "%s", ::dlerror());
        set_error(error, error_size, msg);
        return nullptr;
    }
    return register_module(lib, path, error, error_size);
}

// Finds a backend for a BIOS file by trying the cheapest source first: one seeded in the registry,
// then the cached module, then a new build if allow_build is set. Each failure returns null with a
// reason in error. A build blocks until the builder exits.
const BiosBackend* psx_bios_module_acquire(const char* bios_path, const char* root, int32_t allow_build,
                                           char* error, size_t error_size)
{
    if (!psx_bios_bundled()) {
        set_error(error, error_size, "no bundled backend (setup host)");
        return nullptr;
    }
    uint32_t crc, size;
    if (!identify_file(bios_path, &crc, &size)) {
        set_error(error, error_size, "cannot read the BIOS file");
        return nullptr;
    }
    const PsxKnownBiosImage* known = known_image(crc, size);
    if (!known) {
        set_error(error, error_size, "no shipped profile matches this image (size/CRC)");
        return nullptr;
    }
    // Only the seeded entries are searched; a match returns at once and needs neither the cache
    // nor a toolchain.
    for (int i = 0; i < psx_bios_registry_seeded_count(); ++i) {
        const BiosImageInfo* img = psx_bios_registry[i]->image;
        if (img->crc32 == crc && img->size == KNOWN_IMAGE_SIZE) return psx_bios_registry[i];
    }
    char path[CACHE_PATH_MAX];
    if (!root || !psx_bios_module_cache_path(root, known->id, crc, path, sizeof path)) {
        set_error(error, error_size, "cache path too long");
        return nullptr;
    }
    if (is_regular_file(path)) {
        char why[512] = {};
        const BiosBackend* b = load_checked_module(path, why, sizeof why);
        if (b) return b;
        note("cached module %s rejected: %s (rebuilding)", path, why);
        // Module and sidecar go together, so an old digest cannot remain beside a new build. This
        // happens even when building is not allowed, and the call then ends with "not built yet".
        std::remove(path);
        std::remove(digest_path(path).c_str());
    }
    if (!allow_build) {
        set_error(error, error_size, "not built yet");
        return nullptr;
    }
    Toolchain tc;
    if (!probe_toolchain(root, &tc)) {
        set_error(error, error_size, "no overlay toolchain beside the executable (or no compiler)");
        return nullptr;
    }
    // The folders must exist before the builder is given the output path.
    make_parent_folders(path);
    std::string message;
    if (!build_module(bios_path, tc, known->id, path, &message)) {
        set_error(error, error_size, message.c_str());
        return nullptr;
    }
    // The digest is stored before the first load. Without it the next run would reject the file
    // and build again, so a failure here ends the call.
    if (!record_digest(path)) {
        set_error(error, error_size, "freshly built module rejected: cannot record its digest");
        return nullptr;
    }
    char why[512] = {};
    const BiosBackend* b = psx_bios_module_load(path, why, sizeof why);
    if (!b) {
        // The buffer holds the prefix of 31 characters plus up to 511 from why.
        char msg[600];
        std::snprintf(msg, sizeof msg, "freshly built module rejected: %s", why);
        set_error(error, error_size, msg);
    }
    return b;
}

}  // extern "C"
