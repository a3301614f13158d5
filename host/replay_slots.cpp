// Replay slots beside the save states, exports into the replays folder, and
// the names of partial copies and power-on recordings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "host/replay_host.h"
#include "host/replay_session.h"
#include "platform/file_read.h"
#include "runtime/savestate/route_container.h"

namespace {

using namespace route_file;
// Highest zero-based slot index; file names show slot + 1, so indices 0 to 11 become slot01 to
// slot12.
constexpr int kLastSlot = 11;

// Tests for a file by opening it for reading, so one that exists but cannot be opened counts as
// absent.
bool opens(const std::string& path)
{
    FILE* f = psx::fopen_file_for_reading(path.c_str(), false, nullptr);
    if (!f) return false;
    std::fclose(f);
    return true;
}

// Receives one parsed replay. The vectors are allocated at their maximum counts up front because
// the reader is handed bare pointers with no lengths; how many entries are in use has to come from
// the header, not from size().
struct Slot {
    std::vector<DualShockStep> steps = std::vector<DualShockStep>(MAX_STEPS);
    std::vector<RouteMarker> markers = std::vector<RouteMarker>(MAX_MARKERS);
    std::vector<RouteCheckpoint> checkpoints = std::vector<RouteCheckpoint>(MAX_CHECKPOINTS);
    InputRouteHeader header{};
    ReplayExtensions ext{};
};

// Reads a file as a replay; false when it is not a valid one.
bool read_replay_file(const std::string& path, Slot& s)
{
    FILE* f = psx::fopen_file_for_reading(path.c_str(), false, nullptr);
    if (!f) return false;
    // The reader returns null on success and a reason otherwise; the reason is dropped here.
    const char* why =
        input_route_v3_read_ex(f, &s.header, s.steps.data(), s.markers.data(), s.checkpoints.data(), &s.ext);
    std::fclose(f);
    return why == nullptr;
}

// The path is stored before the file is read, so it is filled in even when the replay turns out to
// be invalid.
bool read_slot_replay(int slot, Slot& s, std::string* path)
{
    char p[1024];
    if (!replay_session_slot_path(slot, p, sizeof p)) return false;
    if (path) *path = p;
    return read_replay_file(p, s);
}

// A display name as a file name: the middle dot becomes a hyphen, other
// non-ASCII characters and those no file system takes become underscores.
std::string export_name(const char* name)
{
    std::string out;
    // Every pass appends exactly one byte, so the result never exceeds 96 bytes.
    for (size_t i = 0; name[i] && out.size() < 96;) {
        const uint8_t c = uint8_t(name[i]);
        if (c == 0xC2 && uint8_t(name[i + 1]) == 0xB7) {
            out += '-';
            i += 2;
        } else if (c >= 0x80) {
            // One underscore stands for a whole UTF-8 character: the lead byte is consumed here
            // and the continuation bytes (10xxxxxx) are skipped after it. E3 81 82 gives a single
            // "_".
            out += '_';
            ++i;
            while ((uint8_t(name[i]) & 0xC0) == 0x80) ++i;
        } else {
            out += (c < 0x20 || c == 0x7F || std::strchr("<>:\"/\\|?*", c)) ? '_' : char(c);
            ++i;
        }
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    // May be empty, for instance for a name made only of dots and spaces; the export then falls
    // back to a serial and date.
    return out;
}

// Copies from the start of the file into a descriptor the caller opened and must close. A partial
// write counts as failure, and the caller removes the incomplete target.
bool copy_file(const std::string& from, int to_fd)
{
    FILE* in = psx::fopen_file_for_reading(from.c_str(), false, nullptr);
    if (!in) return false;
    std::vector<char> block(65536);
    bool ok = true;
    for (;;) {
        const size_t n = std::fread(block.data(), 1, block.size(), in);
        if (n && ::write(to_fd, block.data(), n) != ssize_t(n)) {
            ok = false;
            break;
        }
        // A short read means end of file or an error, and ferror tells them apart. A file of
        // exactly 65536 bytes takes a second read, which returns 0.
        if (n < block.size()) {
            ok = !std::ferror(in);
            break;
        }
    }
    std::fclose(in);
    return ok;
}

// Appends v in little-endian order whatever the host's order: 0x01020304 becomes 04 03 02 01.
void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out += char(uint8_t(v >> (8 * i)));
}

// Reverse of put32. The uint8_t casts stop bytes of 0x80 and above from sign-extending into the
// higher bits. The caller must make sure that four bytes exist at the offset.
uint32_t get32(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

}  // namespace

extern "C" {

int replay_session_slot_path(int slot, char* buffer, size_t size)
{
    if (slot < 0 || slot > kLastSlot) return 0;
    char dir[1024], base[512];
    if (!replay_host_slot_base(dir, sizeof dir, base, sizeof base)) return 0;
    const int n = std::snprintf(buffer, size, "%s/%s_slot%02d.psxrpl", dir, base, slot + 1);
    // A path that does not fit is reported as failure, though the buffer may already hold its
    // truncated start.
    return n > 0 && size_t(n) < size ? 1 : 0;
}

int replay_session_slot_exists(int slot)
{
    char p[1024];
    return replay_session_slot_path(slot, p, sizeof p) && opens(p) ? 1 : 0;
}

int replay_session_next_free_slot(void)
{
    for (int slot = 0; slot <= kLastSlot; ++slot)
        if (!replay_session_slot_exists(slot)) return slot;
    return -1;
}

int replay_session_delete_slot(int slot)
{
    char p[1024];
    return replay_session_slot_path(slot, p, sizeof p) && std::remove(p) == 0 ? 1 : 0;
}

// Succeeds for any valid replay. The pixels are left untouched when the thumbnail is absent, has
// another size or cannot be read in full, so a caller should preset them.
int replay_session_slot_info(int slot, char* name, size_t size, uint32_t* pixels)
{
    auto s = std::make_unique<Slot>();
    std::string path;
    if (!read_slot_replay(slot, *s, &path)) return 0;
    if (name && size) std::snprintf(name, size, "%s", s->ext.name);
    if (pixels && s->ext.thumb_width == THUMB_W && s->ext.thumb_height == THUMB_H) {
        if (FILE* f = psx::fopen_file_for_reading(path.c_str(), false, nullptr)) {
            std::vector<uint8_t> raw(THUMB_W * THUMB_H * 4);
            // The offset counts from the start of the file. Each pixel is four bytes, the first
            // going into the low bits.
            if (fseeko(f, off_t(s->ext.thumb_offset), SEEK_SET) == 0 &&
                std::fread(raw.data(), 1, raw.size(), f) == raw.size())
                for (size_t i = 0; i < THUMB_W * THUMB_H; ++i)
                    pixels[i] = uint32_t(raw[4 * i]) | uint32_t(raw[4 * i + 1]) << 8 | uint32_t(raw[4 * i + 2]) << 16 |
                                uint32_t(raw[4 * i + 3]) << 24;
            std::fclose(f);
        }
    }
    return 1;
}

int replay_session_export_slot(int slot, char* out, size_t size)
{
    char from[1024];
    if (!replay_session_slot_path(slot, from, sizeof from) || !opens(from)) return 0;
    auto s = std::make_unique<Slot>();
    // An invalid replay is still exported byte for byte; it only loses its display name and gets
    // the dated one.
    const bool valid = read_replay_file(from, *s);
    const std::string name = valid && s->ext.name[0] ? export_name(s->ext.name) : std::string();
    const std::string folder = replay_host_export_dir();
    if (folder.empty()) return 0;
    ::mkdir(folder.c_str(), 0755);
    std::string stem;
    if (!name.empty()) {
        stem = folder + "/" + name;
    } else {
        char when[32];
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &tm);
        stem = folder + "/" + replay_host_disc_serial() + "-" + when;
    }
    for (int counter = 0; counter <= 99; ++counter) {
        const std::string target = counter ? stem + "-" + std::to_string(counter) + ".psxrpl" : stem + ".psxrpl";
        // O_EXCL makes creation fail if the name is taken, so an earlier export is never
        // overwritten. Only EEXIST moves on to the next suffix, "-1" to "-99"; other errors end
        // the export.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return 0;
        }
        const bool ok = copy_file(from, fd);
        // close comes first in the condition so that the descriptor is released on every path, and
        // its result counts because a write error may surface only there. A path too long for the
        // caller's buffer also discards the copy.
        if (::close(fd) != 0 || !ok || target.size() >= size) {
            std::remove(target.c_str());
            return 0;
        }
        std::snprintf(out, size, "%s", target.c_str());
        return 1;
    }
    return 0;
}

int replay_session_rename_slot(int slot, const char* name)
{
    if (replay_session_state() != replay_state::IDLE || !name) return 0;
    const size_t len = std::strlen(name);
    // The limit is in bytes, so a name with multi-byte characters holds fewer than 96 of them.
    if (len == 0 || len > 96) return 0;
    for (size_t i = 0; i < len; ++i)
        if (uint8_t(name[i]) < 0x20 || uint8_t(name[i]) == 0x7F) return 0;
    auto s = std::make_unique<Slot>();
    std::string path;
    if (!read_slot_replay(slot, *s, &path)) return 0;
    FILE* f = psx::fopen_file_for_reading(path.c_str(), false, nullptr);
    if (!f) return 0;
    std::string bytes;
    {
        std::vector<char> block(65536);
        size_t n;
        while ((n = std::fread(block.data(), 1, block.size(), f)) > 0) bytes.append(block.data(), n);
        const bool bad = std::ferror(f);
        std::fclose(f);
        if (bad || bytes.size() < HEADER_BYTES) return 0;
    }
    // Header bytes 24 to 27 hold the size of the extension area that directly follows the header;
    // they are rewritten below once the new size is known.
    const uint32_t ext_size = get32(bytes, 24);
    std::string ext;
    for (size_t at = HEADER_BYTES; at < HEADER_BYTES + ext_size;) {
        const uint32_t tag = get32(bytes, at), length = get32(bytes, at + 4);
        const size_t whole = size_t(entry_bytes(length));
        // Entries other than the name are carried over whole and in order; the new name goes last.
        if (tag != TAG_REPLAY_NAME) ext.append(bytes, at, whole);
        at += whole;
    }
    put32(ext, TAG_REPLAY_NAME);
    put32(ext, uint32_t(len));
    ext.append(name, len);
    // Pads the payload to a multiple of four, while the stored length stays unpadded: 5 bytes get
    // 3 zeros, 8 get none.
    ext.append((4 - len % 4) % 4, '\0');
    if (ext.size() > MAX_EXTENSION) return 0;
    std::string out = bytes.substr(0, HEADER_BYTES);
    out[24] = char(ext.size() & 0xFF);
    out[25] = char((ext.size() >> 8) & 0xFF);
    out[26] = char((ext.size() >> 16) & 0xFF);
    out[27] = char((ext.size() >> 24) & 0xFF);
    out += ext;
    out.append(bytes, HEADER_BYTES + ext_size, std::string::npos);

    const std::string temp = path + ".rename";
    // A leftover from an interrupted rename would make the O_EXCL open fail.
    std::remove(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    // The data is flushed before the rename, so the slot's name does not come to point at contents
    // that are not yet on disk.
    const bool written = ::write(fd, out.data(), out.size()) == ssize_t(out.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !written) {
        std::remove(temp.c_str());
        return 0;
    }
    auto check = std::make_unique<Slot>();
    // The new file must parse and give back the same name before it replaces the slot. Until the
    // rename succeeds, the old replay stays as it was.
    if (!read_replay_file(temp, *check) || std::strcmp(check->ext.name, name) != 0 ||
        std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return 0;
    }
    return 1;
}

// Turns "a.psxrpl" into "a.partial.psxrpl"; a path without that ending simply gets the suffix
// appended.
int replay_session_partial_path(const char* path, char* buffer, size_t size)
{
    if (!path || !*path) return 0;
    std::string p(path);
    if (p.size() >= 7 && p.compare(p.size() - 7, 7, ".psxrpl") == 0) p.resize(p.size() - 7);
    p += ".partial.psxrpl";
    if (p.size() >= size) return 0;
    std::snprintf(buffer, size, "%s", p.c_str());
    return 1;
}

// Only picks an unused name and creates nothing. Each run of dropped characters becomes one
// underscore, with none at either end: "Foo: Bar (USA)" gives "Foo_Bar_USA".
int replay_session_boot_path(const char* dir, const char* name, std::time_t when, char* buffer, size_t size)
{
    if (!dir || !*dir) return 0;
    std::string clean;
    bool gap = false;
    for (const char* c = name ? name : ""; *c && clean.size() < 48; ++c) {
        const bool keep = std::isalnum(uint8_t(*c)) || *c == '-' || (*c == '.' && !clean.empty());
        if (keep && uint8_t(*c) < 0x80) {
            if (gap && !clean.empty()) clean += '_';
            // Checked again because the underscore may have taken the 48th byte.
            if (clean.size() < 48) clean += *c;
            gap = false;
        } else {
            gap = true;
        }
    }
    while (!clean.empty() && (clean.back() == '_' || clean.back() == '.')) clean.pop_back();
    if (clean.empty()) clean = "replay";
    char stamp[32];
    std::tm tm{};
    // UTC, hence the Z in the stamp, whereas exports use local time.
    gmtime_r(&when, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    for (int n = 1; n <= 99; ++n) {
        const std::string suffix = n == 1 ? "" : "-" + std::to_string(n);
        const std::string candidate = std::string(dir) + "/" + clean + "-boot-" + stamp + suffix + ".psxrpl";
        // Later suffixes are no shorter, so trying them would not help.
        if (candidate.size() >= size) return 0;
        char partial[4096];
        // A candidate is also taken if its partial copy exists, which keeps a new recording from
        // sharing that file.
        if (opens(candidate) ||
            (replay_session_partial_path(candidate.c_str(), partial, sizeof partial) && opens(partial)))
            continue;
        std::snprintf(buffer, size, "%s", candidate.c_str());
        return 1;
    }
    return 0;
}

}  // extern "C"
