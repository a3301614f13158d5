// The overlay cache tree: library names and folders, ".ranges" manifests, the
// scan that indexes the tree, the interface sweep with its per-folder marker,
// and the choice of compiler tier.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomic_write.h"
#include "platform/file_read.h"
#include "platform/library_open.h"
#include "platform/trusted_path.h"
#include "runtime/bus/hash.h"
#include "setup/overlay_loader/overlay_loader_state.h"

using namespace overlay;
using namespace overlay::detail;

namespace {

// Stops at the first character that is not a hex digit, the closing zero included, so a short
// string is not read past its end. out is written only on success and may be null when just the
// form matters. Eight digits fill the 32-bit value exactly.
bool hex_field(const char* s, int n, uint32_t* out)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        const char c = s[i];
        if (!std::isxdigit((unsigned char)c)) return false;
        v = (v << 4) | uint32_t(std::isdigit((unsigned char)c) ? c - '0' : (std::tolower((unsigned char)c) - 'a' + 10));
    }
    if (out) *out = v;
    return true;
}

// The carriage return counts as a blank, which lets manifest lines ending in CR LF parse like the
// others.
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// One hex field of 1..max_digits digits; advances p past it.
bool read_field(const char*& p, int max_digits, uint64_t* out)
{
    while (is_blank(*p)) ++p;
    int n = 0;
    uint64_t v = 0;
    while (std::isxdigit((unsigned char)*p)) {
        // Too many digits are an error rather than a silent cut: with a limit of 8, "123456789" is
        // refused.
        if (++n > max_digits) return false;
        const char c = *p++;
        v = (v << 4) | uint64_t(std::isdigit((unsigned char)c) ? c - '0' : (std::tolower((unsigned char)c) - 'a' + 10));
    }
    if (n == 0) return false;
    // The digits must end at a blank or at the end of the line, so "12G" is no field. p may
    // already have moved when the call fails, so callers give up on the line.
    if (*p && !is_blank(*p)) return false;
    *out = v;
    return true;
}

// Used after the last field of a line, so that trailing text makes the line an error instead of
// being dropped.
bool only_blanks(const char* p)
{
    while (is_blank(*p)) ++p;
    return *p == 0;
}

bool valid_segment(uint32_t s) { return s == SEG_KUSEG || s == SEG_KSEG0 || s == SEG_KSEG1; }

// Gives the name of the folder directly above the last component: "/c/seg-kuseg/a.so" gives
// "seg-kuseg", and a bare name gives nothing. The view points into the caller's string and must
// not outlive it.
std::string_view last_folder(const char* path)
{
    std::string_view p(path);
    const size_t slash = p.find_last_of("/\\");
    if (slash == std::string_view::npos) return {};
    std::string_view dir = p.substr(0, slash);
    const size_t prev = dir.find_last_of("/\\");
    return prev == std::string_view::npos ? dir : dir.substr(prev + 1);
}

bool iequals(std::string_view a, const char* b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
    return true;
}

// The side file of a library: its path with the final ".so" replaced.
bool side_path(const char* lib, const char* suffix, char* out, size_t size)
{
    const size_t n = std::strlen(lib);
    // Names without the ".so" ending have no side file. With it, "x/a.so" and ".ranges" give
    // "x/a.ranges".
    if (n < 3 || std::strcmp(lib + n - 3, ".so") != 0) return false;
    // snprintf returns the length it wanted, so a path that had to be cut fails here instead of
    // naming some other file.
    return std::snprintf(out, size, "%.*s%s", int(n - 3), lib, suffix) < int(size);
}

bool env_on_not_zero(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v && *v != '0';
}

// Starts with '#', so parse_manifest passes over the line. With 64 hex digits it is 18 + 64 = 82
// characters long, under that parser's limit of 128.
constexpr char kDigestLine[] = "# lumivane sha256 ";
// Far beyond any compiled overlay.
constexpr uint64_t kLibraryMax = uint64_t(512) << 20;
// 16 MiB, applied both when a library is checked and when it is sealed.
constexpr uint64_t kManifestMax = uint64_t(16) << 20;

// An empty result stands for a null path or one that does not resolve. realpath allocates the
// buffer, hence the free, which accepts null too.
std::string real_path(const char* path)
{
    char* r = path ? realpath(path, nullptr) : nullptr;
    std::string out = r ? r : "";
    std::free(r);
    return out;
}

// The parent of "/a" is "/", and so is the parent of "/" itself, so callers that climb need their
// own stopping test.
std::string parent_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool descriptor_sha256_hex(int fd, std::string& hex)
{
    uint8_t digest[32];
    if (!psx_sha256_descriptor(fd, kLibraryMax, digest)) return false;
    char text[65];
    // Each pass writes two digits and a closing zero that the next pass overwrites; the last one
    // fills bytes 62 to 64. Lower case matters, since digests are compared as text.
    for (int i = 0; i < 32; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    hex = text;
    return true;
}

bool file_sha256_hex(const char* path, std::string& hex)
{
    const int fd = psx::open_file_for_reading(path, false, nullptr);
    const bool ok = fd >= 0 && descriptor_sha256_hex(fd, hex);
    if (fd >= 0) ::close(fd);
    return ok;
}

// The digest the manifest records for its library, or empty.
std::string manifest_digest(const std::string& manifest_text)
{
    // The first digest line wins. Its text is returned unchecked, because a malformed digest
    // simply fails to equal a computed one.
    for (size_t at = 0; at < manifest_text.size();) {
        size_t end = manifest_text.find('\n', at);
        if (end == std::string::npos) end = manifest_text.size();
        std::string_view line(manifest_text.data() + at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, sizeof kDigestLine - 1) == kDigestLine)
            return std::string(line.substr(sizeof kDigestLine - 1));
        at = end + 1;
    }
    return {};
}

// Each folder from `dir` up to `root` (both real paths, root included).
template <typename Fn>
bool each_folder_to_root(const std::string& dir, const std::string& root, Fn&& fn)
{
    std::string at = dir;
    for (;;) {
        // fn sees the folder before the climb is tested. From /c/g/gcc with root /c it gets
        // /c/g/gcc, /c/g and /c, then the result is true. False means either that fn refused or
        // that the climb left the root.
        if (!fn(at)) return false;
        if (at == root) return true;
        // A path no longer than the root can no longer reach it by climbing, so this also
        // guarantees an end.
        if (at.size() <= root.size() || at.compare(0, root.size(), root) != 0) return false;
        at = parent_of(at);
    }
}

}  // namespace

namespace {

// Opens the library once and judges what was opened (see
// overlay_cache_library_vetted): the descriptor, with the private folder that
// holds it in *folder_out, or -1 with the reason.
int open_vetted_library(const char* cache_root, const char* path, std::string& why, std::string* folder_out = nullptr)
{
    // The file is opened first and the later checks are tied to that descriptor, so a rename in
    // between cannot swap what was judged. Checks run from location to ownership to folders to
    // digest, and the first failure gives the reason. On success the caller owns the descriptor
    // and must close it.
    const std::string root = real_path(cache_root);
    if (root.empty()) {
        why = "the overlay cache folder cannot be resolved";
        return -1;
    }
    const int fd = path ? psx::open_file_for_reading(path, false, &why) : -1;
    if (fd < 0) {
        if (!path) why = "(none) cannot be resolved";
        return -1;
    }
    // Once the file is open, every refusal has to go through here, or the descriptor would leak.
    auto refuse = [&](const std::string& text) {
        why = text;
        ::close(fd);
        return -1;
    };
    // The folders are judged through the name, so the name must still lead
    // to the file that was opened; the digest is taken of that file.
    const std::string file = real_path(path);
    if (file.empty()) return refuse(std::string(path) + " cannot be resolved");
    const std::string folder = parent_of(file);
    // The slash is added before comparing so that /cache2/a.so does not pass as lying inside
    // /cache.
    if (folder != root && folder.compare(0, root.size() + 1, root + "/") != 0)
        return refuse(file + " lies outside the overlay cache " + root);
    const uid_t player = geteuid();
    struct stat st {}, named {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(file + " is not a file");
    // The same device and inode show that the name still leads to the opened file. lstat is enough
    // because the path has had its links resolved; a link found there now would have an inode of
    // its own.
    if (lstat(file.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
        return refuse(file + " was replaced while it was being checked");
    if (st.st_uid != player) return refuse(file + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    if (st.st_mode & S_IWOTH) return refuse(file + " is writable by every user");
    std::string failed;
    // Every folder from the library's own up to the root must belong to the player and carry no
    // group or other bits, since whoever can write to one of them could replace what lies below.
    // The walk stops at the first that fails, which then becomes the message.
    const bool folders_private = each_folder_to_root(folder, root, [&](const std::string& dir) {
        struct stat d {};
        if (lstat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode)) failed = dir + " is not a folder";
        else if (d.st_uid != player) failed = dir + " belongs to another user (uid " + std::to_string(d.st_uid) + ")";
        else if (d.st_mode & 077) failed = dir + " is not private to its owner (mode 0700)";
        return failed.empty();
    });
    // An empty reason means that no folder was at fault and the climb itself missed the root.
    if (!folders_private) return refuse(failed.empty() ? file + " lies outside the overlay cache" : failed);
    if (!psx::path_is_trusted(root, &failed)) return refuse(failed);
    char manifest[800];
    if (!side_path(file.c_str(), ".ranges", manifest, sizeof manifest)) return refuse(file + " has no manifest");
    std::string text, hex;
    if (psx::read_file_bounded(manifest, kManifestMax, text, &failed) != psx::FileReadStatus::Ok) return refuse(failed);
    const std::string recorded = manifest_digest(text);
    // A library whose manifest has no digest line is refused, so a new build has to carry one, for
    // instance from overlay_cache_seal_library, before it can be opened.
    if (recorded.empty()) return refuse(std::string(manifest) + " records no digest of its library");
    if (!descriptor_sha256_hex(fd, hex)) return refuse(file + " cannot be read");
    // The digest is taken from the descriptor, not by opening the name again.
    if (hex != recorded) return refuse(file + " does not match the digest its manifest records");
    if (folder_out) *folder_out = folder;
    return fd;
}

}  // namespace

// Gives a yes or no for this moment only, because the descriptor is closed again. Code that goes
// on to load the library uses psx_overlay_posix_library_open, which keeps the checked descriptor
// for the load.
extern "C" int overlay_cache_library_vetted(const char* cache_root, const char* path, char* why, size_t size)
{
    std::string refusal;
    const int fd = open_vetted_library(cache_root, path, refusal);
    if (fd < 0) {
        if (why && size) std::snprintf(why, size, "%s", refusal.c_str());
        return 0;
    }
    ::close(fd);
    return 1;
}

// Brings a library into the state open_vetted_library asks for: private folders up to the root and
// the library's current digest in its manifest. Returns 1 when the digest is recorded, whether it
// was written now or already there, and 0 when the library has no readable manifest or lies
// outside the root.
extern "C" int overlay_cache_seal_library(const char* cache_root, const char* path)
{
    const std::string root = real_path(cache_root), file = real_path(path);
    if (root.empty() || file.empty()) return 0;
    const uid_t player = geteuid();
    // Only the player's own folders are made private; anything else is left for the check to refuse.
    const bool inside = each_folder_to_root(parent_of(file), root, [&](const std::string& dir) {
        struct stat d {};
        if (lstat(dir.c_str(), &d) == 0 && S_ISDIR(d.st_mode) && d.st_uid == player && (d.st_mode & 077))
            chmod(dir.c_str(), 0700);
        // A folder that cannot be made private does not stop the climb, so a false result means
        // only that the root was not reached.
        return true;
    });
    char manifest[800];
    if (!inside || !side_path(file.c_str(), ".ranges", manifest, sizeof manifest)) return 0;
    std::string text, hex;
    if (psx::read_file_bounded(manifest, kManifestMax, text, nullptr) != psx::FileReadStatus::Ok) return 0;
    if (!file_sha256_hex(file.c_str(), hex)) return 0;
    // The manifest is left untouched when its digest already fits, so sealing again costs one hash
    // and no write.
    if (manifest_digest(text) == hex) return 1;
    // A library rebuilt in place replaces the digest of the one before.
    std::string kept;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        // Every line is copied with its line break except digest lines, so at most one digest
        // remains after the append below. That matters because manifest_digest takes the first it
        // finds.
        if (text.compare(at, sizeof kDigestLine - 1, kDigestLine) != 0) kept.append(text, at, end - at);
        at = end;
    }
    // Without this, a manifest whose last line has no line break would get the digest glued to
    // that line, where it would not be recognised.
    if (!kept.empty() && kept.back() != '\n') kept += '\n';
    kept += std::string(kDigestLine) + hex + "\n";
    return psx::atomic_write_file(manifest, kept, nullptr) ? 1 : 0;
}

extern "C" {

int psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* content)
{
    if (!name) return 0;
    const size_t n = std::strlen(name);
    // The two accepted forms are 8 + 1 + 8 + 3 = 20 characters, and 29 with another underscore and
    // eight digits before ".so". Fixing the length first keeps every index below within the
    // string.
    if (n != 20 && n != 29) return 0;
    if (std::strcmp(name + n - 3, ".so") != 0) return 0;
    if (name[8] != '_') return 0;
    uint32_t r, c;
    if (!hex_field(name, 8, &r) || !hex_field(name + 9, 8, &c)) return 0;
    // The third field must be hex but is not handed back. The outputs are written only after every
    // test has passed.
    if (n == 29 && (name[17] != '_' || !hex_field(name + 18, 8, nullptr))) return 0;
    if (region) *region = r;
    if (content) *content = c;
    return 1;
}

int man_structurally_valid(const OverlayManifestRecord* r)
{
    if (!r || r->range_count < 1 || r->range_count > MAX_RANGES) return 0;
    const uint32_t seg = r->entry & SEG_MASK;
    if (!valid_segment(seg)) return 0;
    const uint32_t entry = r->entry & PHYS_MASK;
    // After masking, the entry may have none of bits 23 to 28 set, which keeps it below 8 MiB, and
    // it must be aligned to four bytes.
    if ((entry & 0x1F800000u) || (entry & 3)) return 0;
    bool inside = false;
    for (int i = 0; i < r->range_count; ++i) {
        const uint32_t s = r->starts[i], len = r->lengths[i];
        // Range starts are expected in KSEG0 form whatever segment the entry uses; only the entry
        // carries the function's own segment.
        if ((s & 0xFF800000u) != SEG_KSEG0 || (s & 3) || len < 4 || (len & 3)) return 0;
        const uint32_t ps = s & PHYS_MASK;
        // Added in 64 bits, because a length near 4 GiB would wrap a 32-bit sum and appear to fit.
        if (uint64_t(ps) + len > RAM_WINDOW) return 0;
        for (int j = 0; j < i; ++j) {
            const uint32_t qs = r->starts[j] & PHYS_MASK;
            // Both ranges are half-open, so neighbours may touch: 0x1000 with length 0x10 and
            // another starting at 0x1010 do not overlap.
            if (ps < qs + r->lengths[j] && qs < ps + len) return 0;
        }
        // One whole instruction must fit at the entry. A range at 0x10000 with length 0x10 accepts
        // entries from 0x10000 to 0x1000C. len is at least 4 here, so the subtraction cannot wrap.
        if (ps <= entry && entry - ps <= len - 4) inside = true;
    }
    return inside ? 1 : 0;
}

// Reads S, P, F and R lines, each R adding a range to the latest F. One bad line refuses the whole
// manifest with null. A non-null result holds *count records and belongs to the caller, who must
// release it with free.
OverlayManifestRecord* parse_manifest(const char* path, int* count, uint64_t* pair_id, int* has_pair,
                                      int* provenance, uint32_t* segment)
{
    if (count) *count = 0;
    if (pair_id) *pair_id = 0;
    if (has_pair) *has_pair = 0;
    if (provenance) *provenance = 0;
    if (segment) *segment = SEG_KSEG0;
    FILE* f = path ? psx::fopen_file_for_reading(path, false, nullptr) : nullptr;
    if (!f) return nullptr;

    int cap = 1024, n = 0;
    auto* recs = (OverlayManifestRecord*)std::calloc(size_t(cap), sizeof(OverlayManifestRecord));
    bool error = !recs, seen_seg = false, seen_pair = false, seen_f = false;
    int prov = 0, prov_lines = 0;
    uint32_t seg = SEG_KSEG0;
    char line[160];
    bool eof = false;
    while (!error && !eof) {
        int len = 0;
        bool too_long = false, bad_byte = false;
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
            // Only plain ASCII is accepted. A zero byte would also end the line early for the
            // string calls below.
            if (c == 0 || c >= 0x80) bad_byte = true;
            // Keeps 159 characters and leaves room for the closing zero. The rest of an overlong
            // line is still consumed, but the flag turns it into an error.
            if (len < int(sizeof line) - 1)
                line[len++] = char(c);
            else
                too_long = true;
        }
        // A last line without a line break is still parsed; only an empty remainder ends the loop
        // here.
        if (c == EOF) {
            eof = true;
            if (len == 0 && !too_long) break;
        }
        line[len] = 0;
        // The length that counts stops at the first carriage return.
        const char* cr = std::strchr(line, '\r');
        // A line of 128 characters followed by a carriage return passes, while 129 before the
        // return do not.
        const int counted = cr ? int(cr - line) : len;
        if (too_long || bad_byte || counted > 128 || len > 159) {
            error = true;
            break;
        }
        static const char kProv[] = "# lumivane overlay provenance ";
        if (std::strncmp(line, kProv, sizeof kProv - 1) == 0) {
            std::string_view rest(line + sizeof kProv - 1, size_t(len) - (sizeof kProv - 1));
            if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
            // 1 and 2 are the two known origins and -1 is anything else. A second such line gives
            // -1 even when it repeats the first, yet neither case refuses the manifest.
            prov = rest == "hosted-v1" ? 1 : rest == "orphan-v1" ? 2 : -1;
            if (++prov_lines > 1) prov = -1;
            continue;
        }
        const char* p = line;
        while (is_blank(*p)) ++p;
        const char kind = *p;
        // The letter must stand alone, so "Foo" is skipped rather than read as F. Unknown lines,
        // comments and blank lines are skipped too, without error.
        if ((kind != 'S' && kind != 'P' && kind != 'F' && kind != 'R') || (p[1] && !is_blank(p[1]))) continue;
        ++p;
        uint64_t a = 0, b = 0;
        switch (kind) {
        case 'S':
            // At most one S line, and ahead of every F, because each entry is compared with the
            // segment known when it is read. Without an S line KSEG0 applies.
            if (seen_seg || seen_f || !read_field(p, 8, &a) || !only_blanks(p) || !valid_segment(uint32_t(a)))
                error = true;
            seen_seg = true;
            seg = uint32_t(a);
            break;
        case 'P':
            if (seen_pair || !read_field(p, 16, &a) || !only_blanks(p)) {
                error = true;
                break;
            }
            seen_pair = true;
            // Written as soon as the line is read, so the pair may be set even when a later error
            // makes the call return null. Count, provenance and segment wait for success.
            if (pair_id) *pair_id = a;
            if (has_pair) *has_pair = 1;
            break;
        case 'F':
            if (!read_field(p, 8, &a) || !read_field(p, 8, &b) || !only_blanks(p) ||
                (uint32_t(a) & SEG_MASK) != seg) {
                error = true;
                break;
            }
            if (n == cap) {
                // The result goes into a second pointer because a failed realloc leaves the old
                // block alive, and the error path still has to free it.
                auto* bigger = (OverlayManifestRecord*)std::realloc(recs, size_t(cap) * 2 * sizeof *recs);
                if (!bigger) {
                    error = true;
                    break;
                }
                recs = bigger;
                std::memset(recs + cap, 0, size_t(cap) * sizeof *recs);
                cap *= 2;
            }
            recs[n] = {};
            recs[n].entry = uint32_t(a);
            recs[n].crc = uint32_t(b);
            recs[n].present = 1;
            ++n;
            seen_f = true;
            break;
        case 'R':
            if (!read_field(p, 8, &a) || !read_field(p, 8, &b) || !only_blanks(p)) {
                error = true;
                break;
            }
            if (!seen_f) break;  // a range before any function belongs to nothing
            // An empty range or one more than the record can hold is an error, not something to
            // cut off.
            if (b == 0 || recs[n - 1].range_count >= MAX_RANGES) {
                error = true;
                break;
            }
            recs[n - 1].starts[recs[n - 1].range_count] = uint32_t(a);
            recs[n - 1].lengths[recs[n - 1].range_count] = uint32_t(b);
            ++recs[n - 1].range_count;
            break;
        }
    }
    std::fclose(f);

    // An empty manifest is refused first, which also keeps the index n - 1 valid.
    if (!error && (n == 0 || !man_structurally_valid(&recs[n - 1]))) error = true;
    // Each record needs a range, all its ranges inside the RAM window and its entry in one of
    // them. Two records may not share an entry, so a lookup by address has one answer.
    for (int i = 0; !error && i < n; ++i) {
        const OverlayManifestRecord& r = recs[i];
        if (r.range_count < 1) {
            error = true;
            break;
        }
        const uint32_t e = r.entry & PHYS_MASK;
        bool holds = false;
        for (int k = 0; k < r.range_count; ++k) {
            const uint32_t s = r.starts[k] & PHYS_MASK;
            // The length is compared with the room left after s, so a huge length cannot slip
            // through by wrapping a sum.
            if (s > 0x7FFFFF || r.lengths[k] > RAM_WINDOW - s) error = true;
            if (e >= s && e < s + r.lengths[k]) holds = true;
        }
        if (!holds) error = true;
        for (int j = 0; !error && j < i; ++j)
            if ((recs[j].entry & PHYS_MASK) == e) error = true;
    }
    if (error) {
        std::free(recs);
        return nullptr;
    }
    if (count) *count = n;
    if (provenance) *provenance = prov;
    if (segment) *segment = seg;
    return recs;
}

// Reverses the folder layout scan_cache_dir uses. A library directly in the tag folder, an unknown
// folder name or a null path gives KSEG0.
uint32_t cache_seg_from_path(const char* path)
{
    const std::string_view folder = last_folder(path ? path : "");
    if (iequals(folder, "seg-kuseg")) return SEG_KUSEG;
    if (iequals(folder, "seg-kseg1")) return SEG_KSEG1;
    return SEG_KSEG0;
}

int cache_path_is_bios_resident(const char* path)
{
    char side[800];
    if (!path || !side_path(path, ".resident", side, sizeof side)) return 0;
    FILE* f = psx::fopen_file_for_reading(side, false, nullptr);
    if (!f) return 0;
    char buf[256];
    // Only the first 255 bytes are searched, so the marker text has to stand near the start. The
    // last byte is kept for the closing zero.
    const size_t n = std::fread(buf, 1, 255, f);
    std::fclose(f);
    buf[n] = 0;
    return std::strstr(buf, "lumivane bios resident shard v1") ? 1 : 0;
}

const char* overlay_backend_name(int code)
{
    switch (code) {
    case BACKEND_GCC: return "gcc";
    case BACKEND_TCC: return "tcc";
    case BACKEND_AUTO_NO_GCC: return "auto-no-gcc";
    default: return "auto";
    }
}

// PSX_OVERLAY_BACKEND outranks the configured name, and a value it does not know falls back to
// that name. Compiler availability matters only for "auto": an explicit "gcc" stays gcc even when
// gcc_available is 0. The result is always the gcc or tcc tier, and it is kept for
// overlay_backend_active.
int overlay_backend_resolve(const char* configured, int gcc_available)
{
    const std::string_view name = configured ? configured : "";
    // Zero covers "auto", an empty name and unknown names alike.
    const int want = name == "gcc" ? BACKEND_GCC : name == "tcc" ? BACKEND_TCC
                     : name == "auto-no-gcc"        ? BACKEND_AUTO_NO_GCC
                                                    : 0;
    int tier = 0;
    if (const char* env = std::getenv("PSX_OVERLAY_BACKEND"); env && *env) {
        const std::string_view e = env;
        if (e == "gcc")
            tier = BACKEND_GCC;
        else if (e == "tcc" || e == "auto-no-gcc")
            tier = BACKEND_TCC;
        else if (e == "auto")
            tier = gcc_available ? BACKEND_GCC : BACKEND_TCC;
    }
    if (!tier) {
        if (want == BACKEND_GCC)
            tier = BACKEND_GCC;
        else if (want == BACKEND_TCC || want == BACKEND_AUTO_NO_GCC)
            tier = BACKEND_TCC;
        else
            tier = gcc_available ? BACKEND_GCC : BACKEND_TCC;
    }
    g->backend_active = tier;
    std::printf("lumivane: overlay backend want=%s, effective=%s, gcc_toolchain=%d\n",
                name.empty() ? "auto" : std::string(name).c_str(), overlay_backend_name(tier), gcc_available ? 1 : 0);
    return tier;
}

int overlay_backend_active(void) { return g->backend_active; }

int overlay_cache_tag_dir(const char* root, const char* game_id, const char* tier, uint32_t config_hash, char* out,
                          size_t size)
{
    // Everything that makes a library unusable to another build is part of the path, so a change
    // of code generator, configuration or flavor selects a new folder instead of mixing with old
    // files. A config hash of 0x1A appears as gc0000001a.
    const int n = std::snprintf(out, size, "%s/%s/%s/%s/cg%d_%08x_gc%08x_f%u", root, game_id, tier, ARCH,
                                CODEGEN_VERSION, CODEGEN_HASH, config_hash, FLAVOR);
    // A cut path is reported as 0; it could otherwise name a different folder.
    return n > 0 && size_t(n) < size;
}

// Returns the number of matching files seen, in whatever order readdir gives. A null fn just
// counts, and a missing folder counts as empty.
int psx_overlay_posix_scan_cache_dir(const char* dir, OverlayCacheScanFn fn, void* data)
{
    DIR* d = dir ? opendir(dir) : nullptr;
    if (!d) return 0;
    int visited = 0;
    while (const dirent* e = readdir(d)) {
        OverlayCacheFile file{};
        if (!psx_overlay_cache_name_parse(e->d_name, &file.region, &file.content)) continue;
        const int n = std::snprintf(file.path, sizeof file.path, "%s/%s", dir, e->d_name);
        if (n < 0 || n > 767) continue;
        struct stat st;
        if (stat(file.path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::memcpy(file.name, e->d_name, std::strlen(e->d_name) + 1);  // a parsed name has at most 29 characters
        file.mtime = int64_t(st.st_mtime);
        // Counted before the callback, so the file at which fn stops the scan is included.
        ++visited;
        if (fn && fn(&file, data)) break;
    }
    closedir(d);
    return visited;
}

int psx_overlay_posix_find_other_cache_tag(const char* dir, const char* own_tag, char* out, size_t size)
{
    DIR* d = dir ? opendir(dir) : nullptr;
    if (!d) return 0;
    int found = 0;
    while (const dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "cg", 2) != 0 || (own_tag && std::strcmp(e->d_name, own_tag) == 0)) continue;
        char sub[1024];
        if (std::snprintf(sub, sizeof sub, "%s/%s", dir, e->d_name) >= int(sizeof sub)) continue;
        // Only libraries lying directly in the tag folder count; its segment subfolders are not
        // searched.
        if (psx_overlay_posix_scan_cache_dir(sub, nullptr, nullptr) > 0) {
            if (out && size) std::snprintf(out, size, "%s", e->d_name);
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

void* psx_overlay_posix_library_open(const char* path, char* error, size_t size)
{
    // Opening a library runs its constructors: it is checked before anything
    // of it runs, and what runs is the very file that was checked, even when
    // a new build replaces it under the same name meanwhile.
    std::string why, folder;
    const int fd = open_vetted_library(g->cache_dir, path, why, &folder);
    if (fd < 0) {
        // Printed as well as returned, so the reason is seen even when the caller passes no
        // buffer.
        std::fprintf(stderr, "lumivane: overlay library not loaded: %s\n", why.c_str());
        if (error && size) std::snprintf(error, size, "not trusted: %s", why.c_str());
        return nullptr;
    }
    void* h = psx::open_library_descriptor(fd, folder, &why);
    ::close(fd);
    if (!h && error && size) std::snprintf(error, size, "%s", why.c_str());
    return h;
}

void* psx_overlay_posix_library_symbol(void* handle, const char* name)
{
    return handle && name ? dlsym(handle, name) : nullptr;
}

void* psx_overlay_posix_library_entry(void* handle, uint32_t guest_address)
{
    char name[16];
    // "func_" with eight upper-case digits is 13 characters, so 16 bytes suffice: 0x80010000 gives
    // func_80010000.
    std::snprintf(name, sizeof name, "func_%08X", guest_address);
    return psx_overlay_posix_library_symbol(handle, name);
}

// A null handle returns 0, which is also what dlclose returns on success.
int psx_overlay_posix_library_close(void* handle) { return handle ? dlclose(handle) : 0; }

int overlay_path_canonicalize(const char* path, char* out, size_t size)
{
    if (!path || !*path || !out) return 0;
    char* real = realpath(path, nullptr);
    if (!real) return 0;
    const bool fits = std::strlen(real) < size;
    // The length has been compared with size, closing zero included, so the copy fits. A path that
    // is too long leaves out untouched.
    if (fits) std::strcpy(out, real);
    std::free(real);
    return fits ? 1 : 0;
}

}  // extern "C"

namespace overlay::detail {

namespace {

struct ScanFolder {
    uint32_t segment;
    uint8_t tier;
    bool full;
};

int add_file(const OverlayCacheFile* file, void* data)
{
    auto* folder = static_cast<ScanFolder*>(data);
    // A path already indexed keeps its entry and whatever state it has gathered, so the tree can
    // be scanned again.
    if (cache_index_of(file->path) >= 0) return 0;
    if (g->cache_idx_count >= CACHE_IDX_CAP) {
        record("*** CACHE INDEX FULL (%d): further DLLs near %s are being IGNORED \xE2\x80\x94 their regions will run "
               "interpreted. Raise CACHE_IDX_CAP.",
               CACHE_IDX_CAP, file->path);
        folder->full = true;
        // A non-zero return ends the scan of this folder.
        return 1;
    }
    CacheEntry& e = g->cache_idx[g->cache_idx_count++];
    e = {};
    e.region = file->region;
    e.content = file->content;
    e.segment = folder->segment;
    e.mtime = file->mtime;
    e.tier = folder->tier;
    e.bios_resident = cache_path_is_bios_resident(file->path);
    e.loaded_stamp = -1;
    std::snprintf(e.path, sizeof e.path, "%s", file->path);
    return 0;
}

void remove_cache_entry(int i)
{
    // The last entry fills the gap, so order is not kept and indexes held elsewhere may go out of
    // date. Removing entry 1 of 5 moves entry 4 into slot 1.
    g->cache_idx[i] = g->cache_idx[g->cache_idx_count - 1];
    --g->cache_idx_count;
}

bool in_folder(const char* path, const char* dir)
{
    const size_t n = std::strlen(dir);
    // Direct children only: for /t, /t/a.so matches and /t/seg-kuseg/a.so does not. Each segment
    // folder thus gets a sweep and a marker of its own.
    return std::strncmp(path, dir, n) == 0 && path[n] == '/' && !std::strchr(path + n + 1, '/');
}

// Every library of the folder must answer this runtime's interface version
// before the folder is trusted; the marker saves the sweep next time.
void abi_preflight_sweep(const char* dir)
{
    // The interface version is part of the marker's name, so a runtime with another version does
    // its own sweep.
    char marker[1100];
    if (std::snprintf(marker, sizeof marker, "%s/.abi_%08x.ok", dir, ABI) >= int(sizeof marker)) return;
    struct stat st;
    if (stat(marker, &st) == 0) return;
    int rejected = 0, kept = 0;
    // The summary replaces the last message, so it carries the last reason on.
    char last_reason[sizeof g->last_msg] = "";
    for (int i = 0; i < g->cache_idx_count;) {
        CacheEntry& e = g->cache_idx[i];
        if (!in_folder(e.path, dir)) {
            ++i;
            continue;
        }
        char err[256];
        void* h = psx_overlay_posix_library_open(e.path, err, sizeof err);
        if (!h) {
            std::snprintf(last_reason, sizeof last_reason, "%s",
                          record("ABI preflight rejecting unloadable %s: %s", e.path, err));
            ++rejected;
            // i stays put after a removal, because the slot now holds an entry that has not been
            // looked at. The message is made beforehand, since e refers to that same slot.
            remove_cache_entry(i);
            continue;
        }
        auto abi_fn = (uint32_t(*)(void))psx_overlay_posix_library_symbol(h, "overlay_abi");
        // A library without the function counts as version 0.
        const uint32_t abi = abi_fn ? abi_fn() : 0;
        psx_overlay_posix_library_close(h);
        if (abi != ABI) {
            note_stale(record("ABI/flavor mismatch: runtime=0x%X dll=0x%X; ABI tag 0x%X only; without pathname "
                              "deletion: %s",
                              ABI, abi, ABI, e.path));
            std::snprintf(last_reason, sizeof last_reason, "%s", g->last_msg);
            ++g->stats.abi_rejected;
            ++rejected;
            remove_cache_entry(i);
            continue;
        }
        ++kept;
        ++i;
    }
    if (rejected) {
        record("abi preflight: rejected %d stale DLL(s), kept %d in %s; last: %s", rejected, kept, dir, last_reason);
        // Leaves without a marker, so the next scan sweeps this folder again.
        return;
    }
    // A failure here is ignored, as it costs only another sweep.
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

}  // namespace

namespace {

struct SealScan {
    int64_t since;
    int sealed;
};

int seal_if_new(const OverlayCacheFile* file, void* data)
{
    auto* scan = static_cast<SealScan*>(data);
    // Times are whole seconds, so a library written in the very second of since still counts. One
    // that was sealed already is counted too.
    if (file->mtime >= scan->since && overlay_cache_seal_library(g->cache_dir, file->path)) ++scan->sealed;
    return 0;
}

}  // namespace

}  // namespace overlay::detail

// Goes through both tiers and their three segment folders and seals what was written from since
// on. It has to come before the scan that opens such libraries, because a manifest without the
// right digest gets them refused.
extern "C" int overlay_loader_seal_new_libraries(int64_t since)
{
    using namespace overlay::detail;
    SealScan scan{since, 0};
    for (const char* tier : {"gcc", "tcc"}) {
        char tag[900];
        if (!overlay_cache_tag_dir(g->cache_dir, g->game_id, tier, g->config_hash, tag, sizeof tag)) continue;
        for (const char* sub : {"", "/seg-kuseg", "/seg-kseg1"}) {
            char dir[1000];
            // The longest tag is 899 characters and the longest suffix 10, so 1000 bytes hold
            // both.
            std::snprintf(dir, sizeof dir, "%s%s", tag, sub);
            psx_overlay_posix_scan_cache_dir(dir, seal_if_new, &scan);
        }
    }
    return scan.sealed;
}

namespace overlay::detail {

void scan_cache_dir(void)
{
    static const struct {
        const char* name;
        uint8_t tier;
    } kTiers[] = {{"gcc", TIER_GCC}, {"tcc", TIER_TCC}};
    static const struct {
        const char* sub;
        uint32_t segment;
    } kFolders[] = {{"", SEG_KSEG0}, {"/seg-kuseg", SEG_KUSEG}, {"/seg-kseg1", SEG_KSEG1}};
    // Each folder is indexed and then swept at once, since the sweep works on index entries rather
    // than on the folder. gcc comes first, so its libraries take index room ahead of tcc's.
    for (const auto& t : kTiers) {
        char tag[900];
        if (!overlay_cache_tag_dir(g->cache_dir, g->game_id, t.name, g->config_hash, tag, sizeof tag)) continue;
        for (const auto& f : kFolders) {
            char dir[1000];
            std::snprintf(dir, sizeof dir, "%s%s", tag, f.sub);
            ScanFolder folder{f.segment, t.tier, false};
            psx_overlay_posix_scan_cache_dir(dir, add_file, &folder);
            abi_preflight_sweep(dir);
        }
    }
    // Read again for every entry, because add_file skips known paths and would miss a side file
    // that appeared since.
    for (int i = 0; i < g->cache_idx_count; ++i)
        g->cache_idx[i].bios_resident = cache_path_is_bios_resident(g->cache_idx[i].path);

    // Comes after the sweeps, which remove entries and move others to new indexes.
    rebuild_lazy_manifests();
    for (int i = 0; i < g->cand_n; ++i) exact_bit_set(g->cand[i].entry);

    // Only an empty index prompts the search for another build's folder, so that a cache written
    // under a different tag is reported instead of passing for no cache at all.
    if (g->cache_idx_count == 0) {
        for (const char* tier : {"gcc", "tcc"}) {
            char tag[900], parent[900], other[256];
            if (!overlay_cache_tag_dir(g->cache_dir, g->game_id, tier, g->config_hash, tag, sizeof tag)) continue;
            std::snprintf(parent, sizeof parent, "%s/%s/%s/%s", g->cache_dir, g->game_id, tier, ARCH);
            // The tag path always contains slashes, so strrchr finds one, and what follows it is
            // the last folder's name.
            const char* own = std::strrchr(tag, '/') + 1;
            if (psx_overlay_posix_find_other_cache_tag(parent, own, other, sizeof other)) {
                note_stale(record("*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under "
                                  "%s/%s. The autocompile is writing to a DIFFERENT codegen/config hash than this "
                                  "runtime reads -> ALL overlays run INTERPRETED (slow). Fix "
                                  "overlay_autocompile_cmd's --recompiler/--runtime-include to match THIS build's "
                                  "framework.",
                                  tier, own, tier, other));
                break;
            }
        }
    }
    if (env_on_not_zero("PSX_OVERLAY_CACHE_INVENTORY")) {
        std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", g->cache_idx_count,
                     ARCH);
        for (int i = 0; i < g->cache_idx_count; ++i) {
            const CacheEntry& e = g->cache_idx[i];
            const char* base = std::strrchr(e.path, '/');
            std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i, base ? base + 1 : e.path, e.region,
                         e.functions, e.bios_resident ? ", BIOS-resident" : "");
        }
        std::fflush(stderr);
    }
}

}  // namespace overlay::detail
