/*
 * Computes content digests for disc images and keeps whole-file hashes in a text cache. A lone
 * image is digested through the provider the caller gives, while a cue sheet and its tracks are
 * combined into one digest. The cached route looks a file up by size, modification time, quick key
 * and path, and on a miss hashes the whole file and appends a line. An atomic flag can stop a long
 * hash between blocks.
 */
#include "runtime/savestate/disc_digest.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/file_read.h"
#include "runtime/bus/hash.h"
#include "runtime/disc/cue_sheet.h"
#include "runtime/savestate/route_container.h"

namespace {

// Written by the emulation thread, read by the prefetch thread between blocks.
std::atomic<int> s_cancel{0};
std::mutex s_cache_mutex;  // the path and appends, from either thread
std::string s_cache_path;

// The uint8_t casts keep bytes above 127 from reaching tolower as negative values, which is
// undefined.
bool ends_with_cue(const char* path)
{
    const size_t n = std::strlen(path);
    if (n < 4) return false;
    return path[n - 4] == '.' && std::tolower(uint8_t(path[n - 3])) == 'c' &&
           std::tolower(uint8_t(path[n - 2])) == 'u' && std::tolower(uint8_t(path[n - 1])) == 'e';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

// Case-insensitive keyword test against an upper-case word.
bool word_ci(const char* text, size_t n, const char* word)
{
    // This is a prefix test only: FILES also matches FILE, so callers check what follows.
    const size_t w = std::strlen(word);
    if (n < w) return false;
    for (size_t i = 0; i < w; ++i)
        if (std::toupper(uint8_t(text[i])) != word[i]) return false;
    return true;
}

bool ident_char(char c) { return std::isalnum(uint8_t(c)) || c == '_'; }

// One FILE line after "FILE": the quoted name, or null when the line is not a quoted BINARY track.
bool parse_file_line(const char* p, const char* end, std::string* name)
{
    // Accepts, for example, a blank, "Track 01.bin" in quotes, a blank and BINARY. The name has 1
    // to 4095 characters, and only blanks may follow BINARY, so BINARYX fails at the last test.
    const char* q = p;
    if (q == end || !is_space(*q)) return false;
    while (q < end && is_space(*q)) ++q;
    if (q == end || *q != '"') return false;
    const char* s = ++q;
    while (q < end && *q != '"') ++q;
    if (q == end || q == s || size_t(q - s) > 4095) return false;
    name->assign(s, size_t(q - s));
    ++q;
    if (q == end || !is_space(*q)) return false;
    while (q < end && is_space(*q)) ++q;
    if (!word_ci(q, size_t(end - q), "BINARY")) return false;
    q += 6;
    while (q < end && is_space(*q)) ++q;
    return q == end;
}

// Hashes block by block; out is written only when reading and closing both succeeded.
bool file_sha256(const char* path, uint8_t out[32], bool cancellable)
{
    if (!path || !*path) return false;
    FILE* f = psx::fopen_file_for_reading(path, true, nullptr);
    if (!f) return false;
    std::vector<uint8_t> block;
    // The file is already open, so a failed allocation must close it before returning.
    try {
        block.resize(disc_digest::BLOCK_BYTES);
    } catch (...) {
        std::fclose(f);
        return false;
    }
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    bool ok = true;
    for (;;) {
        if (cancellable && s_cancel.load()) {
            ok = false;
            break;
        }
        const size_t n = std::fread(block.data(), 1, block.size(), f);
        if (n) psx_sha256_update(&ctx, block.data(), n);
        // A short read means end of file or an error, and ferror tells which. A file of exactly 1
        // MiB needs a second read of zero bytes to end the loop.
        if (n < block.size()) {
            ok = !std::ferror(f);
            break;
        }
    }
    if (std::fclose(f) != 0) ok = false;
    if (ok) psx_sha256_final(&ctx, out);
    return ok;
}

// SHA-256 of the first 64 KiB and, for a larger file, the last 64 KiB; its first 8 bytes as hex.
bool quick_key(const char* path, uint64_t size, std::string* key)
{
    FILE* f = psx::fopen_file_for_reading(path, true, nullptr);
    if (!f) return false;
    std::vector<uint8_t> buf(disc_digest::QUICK_BYTES);
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    // A file of 100000 bytes gives its first 65536 bytes and then bytes 34464 to 99999, so the
    // ranges overlap. One of 65536 bytes or fewer is hashed once in full.
    const size_t first = size_t(std::min<uint64_t>(size, disc_digest::QUICK_BYTES));
    bool ok = std::fread(buf.data(), 1, first, f) == first;
    if (ok) psx_sha256_update(&ctx, buf.data(), first);
    if (ok && size > disc_digest::QUICK_BYTES) {
        ok = fseeko(f, off_t(size - disc_digest::QUICK_BYTES), SEEK_SET) == 0 &&
             std::fread(buf.data(), 1, buf.size(), f) == buf.size();
        if (ok) psx_sha256_update(&ctx, buf.data(), buf.size());
    }
    std::fclose(f);
    if (!ok) return false;
    uint8_t d[32];
    psx_sha256_final(&ctx, d);
    *key = route_file::hex32(d).substr(0, 16);
    return true;
}

bool parse_hex32(const char* hex, uint8_t out[32])
{
    for (int i = 0; i < 32; ++i) {
        unsigned v = 0;
        if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
        out[i] = uint8_t(v);
    }
    return true;
}

}  // namespace

namespace disc_digest {

// kind and out are set only on success. For a sheet the hashed text is the sheet's own digest in
// hex, then a newline and a hex digest for each FILE line, so the order of the tracks matters.
const char* content_digest(const char* path, Provider provider, int* kind, uint8_t out[32])
{
    if (!path || !*path) return "no disc is mounted";
    uint8_t own[32];
    if (!provider(path, own)) return "cannot read the disc image";
    if (!ends_with_cue(path)) {
        *kind = KIND_FILE;
        std::memcpy(out, own, 32);
        return nullptr;
    }
    std::string text;
    if (psx::read_file_bounded(path, MAX_CUE_BYTES, text, nullptr) != psx::FileReadStatus::Ok)
        return "cannot read the cue sheet";
    std::string prefix(path);
    const size_t slash = prefix.find_last_of("/\\");
    // Track names are relative to the sheet: /a/b.cue gives the prefix /a/, while a bare b.cue
    // gives an empty prefix and the current folder.
    prefix = slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
    const std::string folder = prefix.empty() ? std::string(".") : prefix;

    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    const std::string own_hex = route_file::hex32(own);
    psx_sha256_update(&ctx, own_hex.data(), own_hex.size());
    const char* p = text.data();
    const char* end = p + text.size();
    // A UTF-8 byte order mark would hide a FILE keyword on the first line.
    if (text.size() >= 3 && uint8_t(p[0]) == 0xEF && uint8_t(p[1]) == 0xBB && uint8_t(p[2]) == 0xBF) p += 3;
    bool any = false;
    while (p < end) {
        const char* eol = p;
        while (eol < end && *eol != '\r' && *eol != '\n') ++eol;
        const char* s = p;
        p = eol < end ? eol + 1 : end;
        while (s < eol && is_space(*s)) ++s;
        // Other cue commands are skipped, and so are longer words such as FILES. A FILE line that
        // cannot be parsed ends the digest with a reason instead of leaving a track out.
        if (!word_ci(s, size_t(eol - s), "FILE") || (s + 4 < eol && ident_char(s[4]))) continue;
        std::string name;
        if (!parse_file_line(s + 4, eol, &name)) return "cue FILE line is not a quoted BINARY track";
        const std::string track = prefix + name;
        if (track.size() > MAX_PATH_CHARS) return "cue track path too long";
        // A sheet reaches only files beside or below itself, as the disc reader allows.
        if (LumivaneV4::resolve_cue_relative_file(folder, name).empty()) return "cannot read a cue track";
        uint8_t td[32];
        if (!provider(track.c_str(), td)) return "cannot read a cue track";
        const std::string th = route_file::hex32(td);
        psx_sha256_update(&ctx, "\n", 1);
        psx_sha256_update(&ctx, th.data(), th.size());
        any = true;
    }
    if (!any) return "cue sheet has no tracks";
    *kind = KIND_CUE;
    psx_sha256_final(&ctx, out);
    return nullptr;
}

std::string bios_stem(const char* path)
{
    if (!path) return {};
    std::string name(path);
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    // The last full stop counts: a.b.bin becomes a.b, and .bin stays whole.
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    if (name.size() > 127) name.resize(127);
    return name;
}

}  // namespace disc_digest

extern "C" {

void disc_digest_cache_set_path(const char* path)
{
    // A null path leaves the cache name empty, which turns caching off.
    std::lock_guard<std::mutex> lock(s_cache_mutex);
    s_cache_path = path ? std::string(path).substr(0, 1023) : std::string();
}

// The flag stays set until cleared with 0, and meanwhile a whole-file hash fails before its first
// read. Cached digests are still returned.
int disc_digest_cache_cancel(int flag)
{
    s_cancel.store(flag ? 1 : 0);
    return flag ? 1 : 0;
}

int disc_digest_full_sha256(const char* path, uint8_t out[32]) { return file_sha256(path, out, true) ? 1 : 0; }

int disc_digest_cache_sha256(const char* path, uint8_t out[32])
{
    if (!path || !*path) return 0;
    std::string cache;
    {
        // The path is copied so that the lock is not held during the slow hashing below.
        std::lock_guard<std::mutex> lock(s_cache_mutex);
        cache = s_cache_path;
    }
    if (cache.empty()) return disc_digest_full_sha256(path, out);
    struct stat st {};
    if (::stat(path, &st) != 0) return 0;
    const uint64_t size = uint64_t(st.st_size);
    const long long mtime = (long long)st.st_mtime;
    std::string key;
    if (!quick_key(path, size, &key)) return 0;

    bool hit = false;
    if (FILE* f = psx::fopen_file_for_reading(cache.c_str(), false, nullptr)) {
        char line[1152];
        while (std::fgets(line, sizeof line, f)) {
            size_t n = std::strlen(line);
            while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
            unsigned long long lsize = 0;
            long long ltime = 0;
            char lkey[17] = {}, ldigest[65] = {};
            int at = 0;
            // %n is not counted in the result, so four conversions are expected, and at then holds
            // where the path begins. A line without a path is skipped.
            if (std::sscanf(line, "%llu\t%lld\t%16[0-9a-f]\t%64[0-9a-f]\t%n", &lsize, &ltime, lkey, ldigest, &at) != 4 ||
                at == 0 || !line[at])
                continue;
            // The scan accepts fewer than 64 digits, hence the length test. A renamed or resized
            // file matches no line and is hashed afresh.
            if (std::strlen(ldigest) != 64 || lsize != size || ltime != mtime || key != lkey ||
                std::strcmp(line + at, path) != 0)
                continue;
            // The scan goes on after a match, so the last matching line wins.
            if (parse_hex32(ldigest, out)) hit = true;
        }
        std::fclose(f);
    }
    if (hit) return 1;
    if (!disc_digest_full_sha256(path, out)) return 0;
    std::lock_guard<std::mutex> lock(s_cache_mutex);
    // The cache is append-only by design: one line per computed digest.
    if (FILE* f = std::fopen(cache.c_str(), "ab")) {
        // The field order must stay in step with the sscanf format above. A cache that cannot be
        // opened is ignored, and the digest is still returned.
        std::fprintf(f, "%llu\t%lld\t%s\t%s\t%s\n", (unsigned long long)size, mtime, key.c_str(),
                     route_file::hex32(out).c_str(), path);
        std::fclose(f);
    }
    return 1;
}

}  // extern "C"
