/*
 * Computes SHA-256 digests that identify a run: its executable, its input route file and its PSX_*
 * environment. config_digest does the environment work, and an Options value selects how a few
 * special variables enter it, which yields a current form and three alternative ones.
 * source_stateio_config_digest_accepts compares a given digest with all four and reports which one
 * matched. The executable, route and content results are cached in function statics without a
 * lock, so calls that may fill them must not overlap.
 */
#include "runtime/savestate/run_identity.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_read.h"
#include "runtime/bus/hash.h"

extern char** environ;

namespace {

using namespace run_identity;

// Names that never enter the configuration digest: where things are saved,
// captured or resumed from, not how the machine runs.
constexpr std::string_view EXCLUDED[] = {
    "PSX_E_SURVEY",
    "PSX_LOAD_SLOT",
    "PSX_TAS_RESUME_STATE",
    "PSX_INPUT_ROUTE_FILE",
    "PSX_TAS_SAVE_STATE_AT",
    "PSX_TAS_SAVE_STATE_PATH",
    "PSX_TAS_PERTURB_RESTORE",
    "PSX_TAS_RESUME_MANIFEST",
    "PSX_STARVATION_TIMEOUT_US",
    "PSX_INPUT_ROUTE_CAPTURE_DIR",
    "PSX_SOURCE_GPU_COMMAND_WINDOW",
    "PSX_TAS_RESUME_DISC_RELOCATION",
    "PSX_TAS_RESUME_SPU_KEYOFF_FROM",
    "PSX_SOURCE_RAM_SNAPSHOT_FRAMES",
    "PSX_SOURCE_CPU_BOUNDARY_WINDOW",
    "PSX_TAS_RESUME_COMPATIBLE_BUILD",
    "PSX_TAS_RESUME_LEGACY_CLOCK_PATH",
    "PSX_TAS_RESUME_LEGACY_CLOCK_SHA256",
    "PSX_CD_SOURCE_CLOCK_TAPE_EXTENSION",
};

constexpr std::string_view KEYOFF_MODEL = "PSX_SPU_KEYOFF_MODEL";
constexpr std::string_view CLOCK_TAPE = "PSX_CD_SOURCE_CLOCK_TAPE";
constexpr std::string_view REPLAY_FILE = "PSX_REPLAY_FILE";
constexpr size_t BLOCK = 64 * 1024;
// Includes the terminator, so the longest path accepted for a content binding is 1,023 bytes.
constexpr size_t PATH_LIMIT = 1024;

void hex(const uint8_t digest[32], char out[65])
{
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in out[64], hence the 65 bytes.
    for (int i = 0; i < 32; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
}

// Empties the output, so a failed call leaves no stale digest behind.
bool fail(char* out)
{
    if (out) out[0] = 0;
    return false;
}

bool file_sha256(const char* path, char out[65])
{
    if (!path || !*path) return fail(out);
    FILE* f = psx::fopen_file_for_reading(path, false, nullptr);
    if (!f) return fail(out);
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    std::vector<uint8_t> block(BLOCK);
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), f)) > 0) psx_sha256_update(&ctx, block.data(), n);
    // Must be read before fclose ends the stream. Without it, a read that broke off would yield
    // the digest of a partial file.
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error) return fail(out);
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    hex(digest, out);
    return true;
}

// Makes an unset variable look like an empty one, so callers can compare without a null test.
const char* env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// legacy_clock_path, when set, takes precedence over bind_content for the clock tape; skip_keyoff
// drops the key-off model's line altogether.
struct Options {
    bool bind_content = false;
    const char* legacy_clock_path = nullptr;
    bool skip_keyoff = false;
};

bool content_binding(const char* path, std::string& out)
{
    // Ample for a binding: 8 characters of prefix, 64 digits, a colon, at most 19 digits of size
    // and the terminator make 93.
    char text[128];
    if (!source_stateio_content_binding(path, text, sizeof text)) return false;
    out = text;
    return true;
}

// The environment's PSX_* entries, sorted byte-wise, one line each.
bool config_digest(const Options& o, char out[65])
{
    // The views point into the environment's own strings, so the environment must not change while
    // the digest is computed.
    std::vector<std::string_view> entries;
    // The limit counts kept entries only; once it is reached, later entries do not enter the
    // digest.
    for (char** e = environ; e && *e && entries.size() < MAX_ENTRIES; ++e) {
        const std::string_view entry(*e);
        const size_t eq = entry.find('=');
        const std::string_view name = entry.substr(0, eq);
        if (eq == std::string_view::npos || name.size() < 4 || name.substr(0, 4) != "PSX_") continue;
        bool excluded = false;
        // Whole names are compared, so PSX_CD_SOURCE_CLOCK_TAPE still counts although its longer
        // _EXTENSION relative is excluded.
        for (std::string_view x : EXCLUDED) excluded = excluded || name == x;
        if (!excluded) entries.push_back(entry);
    }
    // Insertion sort keeps equal entries in their order.
    for (size_t i = 1; i < entries.size(); ++i)
        for (size_t j = i; j > 0 && entries[j] < entries[j - 1]; --j) std::swap(entries[j], entries[j - 1]);
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    for (std::string_view entry : entries) {
        // Only the first equals sign splits the entry; the value may contain more. Sorting used
        // the original entries, so a value replaced below does not move its line.
        const size_t eq = entry.find('=');
        const std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
        std::string line(entry);
        if (o.skip_keyoff && name == KEYOFF_MODEL) continue;
        if (o.legacy_clock_path && name == CLOCK_TAPE) {
            line = std::string(name) + "=" + o.legacy_clock_path;
        } else if (o.bind_content && (name == REPLAY_FILE || name == CLOCK_TAPE) && !value.empty()) {
            std::string binding;
            // A bound file counts by content, so moving it leaves the digest unchanged. If no
            // binding can be made, the line keeps the path as it stands.
            if (content_binding(std::string(value).c_str(), binding)) line = std::string(name) + "=" + binding;
        }
        line += '\n';
        psx_sha256_update(&ctx, line.data(), line.size());
    }
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    hex(digest, out);
    return true;
}

bool legacy_form(bool skip_keyoff, char out[65])
{
    const char* path = env("PSX_TAS_RESUME_LEGACY_CLOCK_PATH");
    Options o;
    o.skip_keyoff = skip_keyoff;
    // Without a legacy path the variables are hashed with their literal values, not bound to file
    // content.
    if (!*path) return config_digest(o, out);
    const std::string want = env("PSX_TAS_RESUME_LEGACY_CLOCK_SHA256");
    char tape[65];
    // A line break in the path would split one hashed line into two. The present tape must also
    // match the expected digest, or its old path may not stand in for it.
    if (std::strpbrk(path, "\r\n") || want.size() != 64 || !file_sha256(env("PSX_CD_SOURCE_CLOCK_TAPE"), tape) ||
        want != tape)
        return fail(out);
    o.legacy_clock_path = path;
    return config_digest(o, out);
}

bool keyoff_form(bool through_legacy, char out[65])
{
    // This form is open only when all four variables agree, including a non-empty resume state.
    if (std::strcmp(env("PSX_TAS_RESUME_SPU_KEYOFF_FROM"), "unversioned") != 0 ||
        std::strcmp(env("PSX_SPU_KEYOFF_MODEL"), "calderine-1.11.9") != 0 ||
        std::strcmp(env("PSX_TAS_RESUME_COMPATIBLE_BUILD"), "1") != 0 || !*env("PSX_TAS_RESUME_STATE"))
        return fail(out);
    if (through_legacy) return legacy_form(true, out);
    Options o;
    o.bind_content = true;
    o.skip_keyoff = true;
    return config_digest(o, out);
}

// A digest cached after the first success.
int cached_file_digest(char cache[65], const char* path, char out[65])
{
    // An empty first byte marks an unfilled cache. A failure leaves it empty, so the next call
    // tries again; after a success the file is not read again, even if it changes.
    if (!cache[0] && !file_sha256(path, cache)) return fail(out);
    std::memcpy(out, cache, HEX_BYTES);
    return 1;
}

}  // namespace

extern "C" {

int source_stateio_file_sha256(const char* path, char out[65]) { return file_sha256(path, out) ? 1 : 0; }

int source_stateio_exe_sha256(char out[65])
{
    static char cached[HEX_BYTES];
    char self[PATH_LIMIT];
    // readlink adds no terminator, so one byte is held back for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // A failed lookup matters only while nothing is cached.
    if (!cached[0] && n <= 0) return fail(out);
    self[n > 0 ? n : 0] = 0;
    return cached_file_digest(cached, self, out);
}

int source_stateio_route_sha256(char out[65])
{
    static char cached[HEX_BYTES];
    return cached_file_digest(cached, std::getenv("PSX_INPUT_ROUTE_FILE"), out);
}

int source_stateio_content_binding(const char* path, char* out, size_t out_size)
{
    // Holds one path at a time: alternating between two files hashes them anew on each call, while
    // a repeated path returns the earlier result.
    static std::string cached, cached_path;
    if (!path || !*path || std::strlen(path) >= PATH_LIMIT || !out) return 0;
    if (cached.empty() || cached_path != path) {
        char digest[HEX_BYTES];
        if (!file_sha256(path, digest)) return 0;
        FILE* f = psx::fopen_file_for_reading(path, false, nullptr);
        if (!f) return 0;
        const bool sought = std::fseek(f, 0, SEEK_END) == 0;
        const long long size = sought ? std::ftell(f) : -1;
        std::fclose(f);
        if (size < 0) return 0;
        cached = "content:" + std::string(digest) + ":" + std::to_string(size);
        cached_path = path;
    }
    // A buffer that is too small fails the call, but the binding stays cached for a retry.
    if (cached.size() + 1 > out_size) return 0;
    std::memcpy(out, cached.c_str(), cached.size() + 1);
    return 1;
}

int source_stateio_config_digest_hex(char out[65])
{
    Options o;
    o.bind_content = true;
    return config_digest(o, out) ? 1 : 0;
}

int source_stateio_config_digest_legacy_hex(char out[65]) { return legacy_form(false, out) ? 1 : 0; }

int source_stateio_config_digest_spu_keyoff_legacy_hex(char out[65], int through_legacy)
{
    return keyoff_form(through_legacy != 0, out) ? 1 : 0;
}

int source_stateio_config_digest_accepts(const char* digest, int* form)
{
    // form is also 0 when nothing matches, so the return value must be checked first.
    if (form) *form = 0;
    char current[HEX_BYTES];
    if (!digest || !source_stateio_config_digest_hex(current)) return 0;
    char other[HEX_BYTES];
    // Braced initialisers run left to right, so the shared buffer is compared before the next form
    // overwrites it.
    const bool forms[4] = {std::strcmp(digest, current) == 0,
                           legacy_form(false, other) && std::strcmp(digest, other) == 0,
                           keyoff_form(false, other) && std::strcmp(digest, other) == 0,
                           keyoff_form(true, other) && std::strcmp(digest, other) == 0};
    // The lowest index wins: 0 current, 1 legacy clock path, 2 key-off, 3 key-off through the
    // legacy path.
    for (int i = 0; i < 4; ++i) {
        if (forms[i]) {
            if (form) *form = i;
            return 1;
        }
    }
    return 0;
}

}  // extern "C"
