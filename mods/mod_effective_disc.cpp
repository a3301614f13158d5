// The disc the game sees under a plan: every sector read gets the plan's
// guarded writes and overlays, and mods walk its ISO 9660 file system to read
// files or to replace one with sectors appended past the image's end.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "mods/mod_disc.h"
#include "mods/mod_runtime_state.h"
#include "runtime/disc/cd_sector.h"
#include "runtime/disc/disc_image_reader.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

constexpr uint32_t kUser = PS1::kCookedSectorBytes;
constexpr uint32_t kRaw = PS1::kRawSectorBytes;
constexpr uint32_t kStoredSectorBytes = 2336;
constexpr uint32_t kStoredUserOffset = 8;
constexpr uint32_t kLastDataSectorEnd = 449850;
constexpr uint64_t kMaxFileBytes = 737280000;  // 360,000 sectors of 2048
constexpr uint8_t kSubmodeForm2 = 0x20;
constexpr uint8_t kSubmodeData = 0x08;
// The submode's place in a raw sector: 16 bytes of sync and header, then the third byte of the
// subheader.
constexpr uint32_t kSubmodeByte = 18;
constexpr uint32_t kDirectoryFlagsByte = 25;
constexpr uint8_t kDirectoryFlag = 0x02;

// Both callbacks are null until mod_runtime_set_mounted_disc_resolver is called, and again after
// mod_runtime_clear_disc_callbacks.
const char* (*g_mounted_disc_path)() = nullptr;
int (*g_mounted_disc_index)() = nullptr;

// The reader kept open while at least one ModDiscReadSession is alive, with the path it was opened
// for.
struct ModDiscReadSessionState {
    int depth = 0;
    std::string path;
    std::unique_ptr<PS1::ISOReader> reader;
};

ModDiscReadSessionState& read_session()
{
    // Each thread has its own session, so a reader's position and state are not shared through
    // here.
    thread_local ModDiscReadSessionState state;
    return state;
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void put_be32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// Copies the part of [offset, offset + n) that lies inside the sector's range.
void copy_inside(uint8_t* buffer, uint64_t sector_start, uint32_t length, uint64_t offset, const uint8_t* bytes,
                 size_t n)
{
    // Both ends are clipped to the sector. With a sector at 4096 of length 2048 and 200 bytes at
    // offset 4000, the range is 4096 to 4200: 104 bytes are copied, starting at source byte 96.
    const uint64_t begin = std::max(offset, sector_start);
    const uint64_t end = std::min(offset + n, sector_start + length);
    if (begin >= end) return;
    std::memcpy(buffer + (begin - sector_start), bytes + (begin - offset), size_t(end - begin));
}

ModPatchTarget pass_space(bool raw)
{
    return raw ? ModPatchTarget::DiscRaw : ModPatchTarget::DiscUser;
}

// One pass of the patcher in one byte space; false when a guard failed.
bool patch_pass(RuntimeMods& r, uint32_t lba, bool raw, uint8_t* buffer, uint32_t length)
{
    const ModResolution& plan = r.plan;
    // The offsets in the plan count bytes in the space of this pass, so length must be that
    // space's sector size or sector and offset no longer line up.
    const uint64_t start = uint64_t(lba) * length;
    // Redirected directory records go in first, so the guards below compare against a sector that
    // already contains them.
    if (!raw)
        for (const RuntimeMods::DerivedDiscPatch& p : r.derived_disc_patches)
            copy_inside(buffer, uint64_t(lba) * kUser, length, p.user_offset, p.bytes.data(), p.bytes.size());

    const auto& writes = raw ? r.raw_write_index : r.user_write_index;
    const auto& overlays = raw ? r.raw_overlay_index : r.user_overlay_index;
    const auto listed = writes.find(lba);
    if (listed != writes.end()) {
        // Accepts a write only if it belongs to this pass's space and its guarded range lies
        // wholly inside this sector. The test on w.offset comes first so that the subtraction
        // cannot wrap.
        auto inside = [&](const ModResolution::Write& w) {
            return w.target == pass_space(raw) && w.offset >= start && w.offset - start + w.guard.size() <= length;
        };
        // Guards of the whole sector are checked before the first write is made. A mismatch
        // therefore leaves no write half applied, and one write's result cannot upset the guard of
        // another.
        for (size_t i : listed->second) {
            const ModResolution::Write& w = plan.writes[i];
            if (!inside(w)) continue;
            const size_t at = size_t(w.offset - start);
            for (size_t k = 0; k < w.guard.size(); ++k) {
                if (buffer[at + k] == w.guard[k]) continue;
                std::fprintf(stderr,
                             "lumivane: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc "
                             "overlay disabled)\n",
                             plan.fingerprint.c_str(), lba, at + k);
                // The flag stays set, so patch_committed_disc_sector skips later sectors too
                // instead of serving a disc with only part of the plan.
                r.disc_overlay_disabled = true;
                return false;
            }
        }
        for (size_t i : listed->second) {
            const ModResolution::Write& w = plan.writes[i];
            if (!inside(w)) continue;
            const size_t at = size_t(w.offset - start);
            // Without fields the whole range is replaced. With fields only the listed pieces
            // change, and the guarded bytes between them stay as they are.
            if (w.fields.empty()) {
                std::memcpy(buffer + at, w.replace.data(), w.replace.size());
                continue;
            }
            for (const ModResolution::Write::Field& f : w.fields)
                std::memcpy(buffer + at + f.offset, f.bytes.data(), f.bytes.size());
        }
    }
    // Overlays carry no guard and come last, so they win over writes at the same bytes; among
    // themselves the later entry in the list wins.
    const auto over = overlays.find(lba);
    if (over != overlays.end())
        for (size_t i : over->second) {
            const ModResolution::Overlay& o = plan.overlays[i];
            copy_inside(buffer, start, length, o.offset, o.bytes.data(), o.bytes.size());
        }
    return true;
}

// Patches one sector in place. A raw Mode 2 sector outside Form 2 gets two passes, first over its
// raw bytes and then over the user data inside it.
void patch_committed_disc_sector(uint32_t lba, bool raw, uint8_t* buffer, uint32_t length)
{
    RuntimeMods& r = mod_runtime_state();
    if (!r.initialized || length == 0 || !buffer || r.disc_overlay_disabled) return;
    // Decided before the raw pass because a raw write may change the mode or submode byte. The
    // 2072 bytes are the 24 before the user data plus its 2048.
    const bool user_pass_follows = raw && length >= 2072 && buffer[PS1::kCdHeaderModeByte] == 2 &&
                                   !(buffer[kSubmodeByte] & kSubmodeForm2);
    if (!patch_pass(r, lba, raw, buffer, length)) return;
    if (user_pass_follows && !r.disc_overlay_disabled)
        patch_pass(r, lba, false, buffer + PS1::kCdMode2DataOffset, kUser);
}

// Produces the 2048 user bytes of a sector as the game would see them under the plan, taking them
// from an appended extent, a raw read or a cooked read, in that order. It works without
// disc_patches_enabled.
bool read_effective_user_sector(PS1::ISOReader& reader, uint32_t lba, uint8_t* out)
{
    RuntimeMods& r = mod_runtime_state();
    if (const uint8_t* stored = appended_stored_sector(lba)) {
        std::memcpy(out, stored + kStoredUserOffset, kUser);
        patch_committed_disc_sector(lba, false, out, kUser);
        return !r.disc_overlay_disabled;
    }
    uint8_t raw[kRaw];
    if (reader.ReadRawSector(lba, raw)) {
        const uint8_t mode = raw[PS1::kCdHeaderModeByte];
        // Only Mode 1 and Mode 2 sectors outside Form 2 hold 2048 bytes of file data; others make
        // the read fail.
        if (mode != 1 && !(mode == 2 && !(raw[kSubmodeByte] & kSubmodeForm2))) return false;
        patch_committed_disc_sector(lba, true, raw, kRaw);
        std::memcpy(out, raw + (mode == 1 ? PS1::kCdMode1DataOffset : PS1::kCdMode2DataOffset), kUser);
        // Mode 2 already had its user pass inside the raw call. Running it again would compare
        // guards with replaced bytes and reject the plan, so only Mode 1 gets it here.
        if (mode == 1) patch_committed_disc_sector(lba, false, out, kUser);
    } else {
        if (!reader.ReadSector(lba, out)) return false;
        patch_committed_disc_sector(lba, false, out, kUser);
    }
    // A failed guard turns into a failed read, so a mod does not mistake an unpatched sector for
    // the effective one.
    return !r.disc_overlay_disabled;
}

struct FoundFile {
    uint32_t lba = 0;
    uint32_t size = 0;
    bool directory = false;
    // Byte position of the directory record in user space, sector times 2048 plus the offset in
    // the sector. It is 0 for the root, which has no such record.
    uint64_t record = 0;
};

// Walks the path from the root through patched sectors, so a file replaced earlier resolves to its
// new sectors and size. Names are compared in upper case and without the version suffix.
bool find_effective_file(PS1::ISOReader& reader, const std::string& path, FoundFile& found)
{
    uint8_t sector[kUser];
    if (!read_effective_user_sector(reader, 16, sector) || sector[0] != 1 || std::memcmp(sector + 1, "CD001", 5) != 0)
        return false;
    // The root record starts at byte 156 of the descriptor; its address is 2 bytes in and its size
    // 10 bytes in.
    found = FoundFile{le32(sector + 158), le32(sector + 166), true, 0};
    size_t pos = 0;
    while (pos <= path.size()) {
        // When no separator is left, find_first_of returns npos, the largest value, so min picks
        // the end of the path.
        const size_t end = std::min(path.find_first_of("/\\", pos), path.size());
        std::string component = path.substr(pos, end - pos);
        pos = end + 1;
        if (component.empty()) continue;
        if (!found.directory || found.size == 0) return false;
        component = component.substr(0, component.find(';'));
        for (char& c : component) c = char(std::toupper(static_cast<unsigned char>(c)));
        bool matched = false;
        const uint32_t sectors = (found.size + kUser - 1) / kUser;
        for (uint32_t s = 0; s < sectors && !matched; ++s) {
            if (!read_effective_user_sector(reader, found.lba + s, sector)) return false;
            for (uint32_t at = 0; at < kUser;) {
                const uint8_t length = sector[at];
                // Zero length means the rest of the sector is unused; the next record, if any,
                // starts in the following sector.
                if (length == 0) break;
                if (length < 34 || at + length > kUser || 33u + sector[at + 32] > length) return false;
                const uint8_t name_length = sector[at + 32];
                const uint8_t* name = sector + at + 33;
                // Names of a single byte 0 or 1 are the directory's entries for itself and its
                // parent, not real names.
                if (!(name_length == 1 && (name[0] == 0 || name[0] == 1))) {
                    std::string n(reinterpret_cast<const char*>(name), name_length);
                    n = n.substr(0, n.find(';'));
                    for (char& c : n) c = char(std::toupper(static_cast<unsigned char>(c)));
                    if (n == component) {
                        // Computed while found still describes the directory being searched. For a
                        // directory at sector 22 and a record at byte 96 of its first sector this
                        // is 22 * 2048 + 96 = 45152.
                        found.record = (uint64_t(found.lba) + s) * kUser + at;
                        found = FoundFile{le32(sector + at + 2), le32(sector + at + 10),
                                          (sector[at + kDirectoryFlagsByte] & kDirectoryFlag) != 0, found.record};
                        matched = true;
                        break;
                    }
                }
                at += length;
            }
        }
        if (!matched) return false;
    }
    return true;
}

// Chooses the image for mod reads. Without a resolver it is the plan's effective image; a null or
// empty answer from the resolver means no disc is mounted.
std::string mounted_disc_path()
{
    const RuntimeMods& r = mod_runtime_state();
    if (!g_mounted_disc_path) return effective_image_path(r).string();
    const char* answer = g_mounted_disc_path();
    if (!answer || !*answer) return {};
    // The resolver may name the plan's source disc while a derived image stands in for it. The
    // comparison is by file, not by text, so different spellings of one path match; if it errors,
    // the resolver's answer is used.
    if (!r.derived_disc_path.empty()) {
        std::error_code ec;
        if (fs::equivalent(answer, r.disc_path, ec) && !ec) return r.derived_disc_path.string();
    }
    return answer;
}

// The mounted file's entry for a mod read: refused for directories, empty or oversized files.
bool mounted_file(const char* path, PS1::ISOReader& own, PS1::ISOReader*& reader, FoundFile& found)
{
    if (!path || !*path) return false;
    const std::string image = mounted_disc_path();
    if (image.empty()) return false;
    // The reader may point at own, so the caller must keep own alive for as long as it uses the
    // reader.
    reader = mod_disc_read_reader(image, own);
    if (!reader || !find_effective_file(*reader, path, found)) return false;
    return !found.directory && found.size != 0 && found.size <= kMaxFileBytes;
}

}  // namespace

// Maps each sector to the positions of its writes and overlays in the plan, so a sector read
// touches only those. The positions go stale when the plan's lists change, and the index has to be
// built again.
void build_disc_index()
{
    RuntimeMods& r = mod_runtime_state();
    r.raw_write_index.clear();
    r.user_write_index.clear();
    r.raw_overlay_index.clear();
    r.user_overlay_index.clear();
    for (size_t i = 0; i < r.plan.writes.size(); ++i) {
        const ModResolution::Write& w = r.plan.writes[i];
        // A write is listed under the sector where it starts: user offset 34000 falls in sector
        // 16, which begins at 32768.
        if (w.target == ModPatchTarget::DiscUser) r.user_write_index[uint32_t(w.offset / kUser)].push_back(i);
        else if (w.target == ModPatchTarget::DiscRaw) r.raw_write_index[uint32_t(w.offset / kRaw)].push_back(i);
    }
    for (size_t i = 0; i < r.plan.overlays.size(); ++i) {
        const ModResolution::Overlay& o = r.plan.overlays[i];
        // Empty overlays must be skipped, as the last-byte calculation below would wrap for a size
        // of 0.
        if (o.bytes.empty() || o.target == ModPatchTarget::MainExe) continue;
        const bool raw = o.target == ModPatchTarget::DiscRaw;
        const uint64_t unit = raw ? kRaw : kUser;
        auto& index = raw ? r.raw_overlay_index : r.user_overlay_index;
        // An overlay is listed under every sector it touches. In user space, 200 bytes at offset
        // 4000 end at 4199, giving sectors 1 and 2; copy_inside later takes each sector's share.
        for (uint64_t s = o.offset / unit; s <= (o.offset + o.bytes.size() - 1) / unit; ++s)
            index[uint32_t(s)].push_back(i);
    }
}

void mod_runtime_clear_disc_callbacks()
{
    g_mounted_disc_path = nullptr;
    g_mounted_disc_index = nullptr;
}

ModDiscReadSession::ModDiscReadSession()
{
    ++read_session().depth;
}

ModDiscReadSession::~ModDiscReadSession()
{
    ModDiscReadSessionState& s = read_session();
    // Sessions nest, and only the end of the outermost one closes the shared reader.
    if (--s.depth > 0) return;
    s.reader.reset();
    s.path.clear();
}

// Outside a session the caller's own reader is opened. Inside one, the thread's reader is reused
// while the image stays the same, so its pointer is good only until another image is requested or
// the outermost session ends.
PS1::ISOReader* mod_disc_read_reader(const std::string& image, PS1::ISOReader& own)
{
    ModDiscReadSessionState& s = read_session();
    if (s.depth <= 0) return own.Open(image) ? &own : nullptr;
    if (s.reader && s.path == image) return s.reader.get();
    // The old reader is dropped before the new image is opened, and the new one is stored only on
    // success. After a failure the session is empty and the next call tries again.
    s.reader.reset();
    s.path.clear();
    auto reader = std::make_unique<PS1::ISOReader>();
    if (!reader->Open(image)) return nullptr;
    s.reader = std::move(reader);
    s.path = image;
    return s.reader.get();
}

// Reads a file as whole sectors while size reports its exact length: 5000 bytes give an output of
// 6144. A max_size of 0 sets no extra limit, and lba and size stay 0 unless every sector was read.
bool mod_runtime_read_disc_file_sectors(const std::string& path, uint32_t max_size, std::vector<uint8_t>& out,
                                        uint32_t& lba, uint32_t& size, std::string* error)
{
    out.clear();
    lba = size = 0;
    auto fail = [&](const std::string& message) {
        out.clear();
        if (error) *error = path + ": " + message;
        return false;
    };
    try {
        const std::string image = mounted_disc_path();
        if (image.empty()) return fail("no disc mounted");
        PS1::ISOReader own;
        PS1::ISOReader* reader = mod_disc_read_reader(image, own);
        if (!reader) return fail("cannot open disc");
        FoundFile found;
        if (!find_effective_file(*reader, path, found) || found.directory) return fail("not found on the disc");
        if (found.size == 0 || found.size > kMaxFileBytes || (max_size && found.size > max_size))
            return fail("unsupported size " + std::to_string(found.size));
        const uint32_t sectors = (found.size + kUser - 1) / kUser;
        out.resize(size_t(sectors) * kUser);
        for (uint32_t s = 0; s < sectors; ++s)
            if (!read_effective_user_sector(*reader, found.lba + s, out.data() + size_t(s) * kUser))
                return fail("unreadable sector " + std::to_string(found.lba + s));
        lba = found.lba;
        size = found.size;
        return true;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace LumivaneV4

using namespace LumivaneV4;

extern "C" {

void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, uint32_t length)
{
    // The drive's reads are patched only while patches are enabled. Mod reads call
    // patch_committed_disc_sector directly and do not pass this test.
    if (!mod_runtime_state().disc_patches_enabled) return;
    patch_committed_disc_sector(lba, raw != 0, buffer, length);
}

// Replaces a file without touching the image: the content is copied into new Mode 2 sectors past
// the end of the disc, and a derived patch points the file's directory record at them.
int psx_mod_replace_disc_file(const char* path, const uint8_t* content, uint32_t size, uint32_t* lba)
{
    if (lba) *lba = 0;
    RuntimeMods& r = mod_runtime_state();
    if (!path || !*path || !lba || !r.activating_plugins || !r.current_plugin || !content || size == 0 ||
        size > kMaxFileBytes)
        return 0;
    try {
        PS1::ISOReader reader;
        FoundFile found;
        if (!reader.Open(effective_image_path(r).string()) || !find_effective_file(reader, path, found) ||
            found.directory)
            return 0;
        // An empty path names the root, which is a directory; a file always has a record.
        const uint32_t image_sectors = r.disc_extents.empty() ? reader.GetSectorCount() : r.base_sector_count;
        const uint32_t first = r.disc_extents.empty() ? image_sectors : appended_area_end(r);
        if (image_sectors == 0) return 0;
        const uint32_t count = uint32_t((uint64_t(size) + kUser - 1) / kUser);
        if (uint64_t(first) + count > kLastDataSectorEnd) return 0;

        // The 16 bytes from record byte 2 are the address and then the size, each stored
        // little-endian and big-endian.
        const uint64_t patch_at = found.record + 2;
        RuntimeMods::DerivedDiscPatch* same = nullptr;
        for (RuntimeMods::DerivedDiscPatch& p : r.derived_disc_patches) {
            const bool overlaps = p.user_offset < patch_at + 16 && patch_at < p.user_offset + p.bytes.size();
            if (!overlaps) continue;
            // Replacing the same file again updates its existing patch. A patch that overlaps
            // these bytes in any other way is refused, since the two would garble one record.
            if (p.user_offset != patch_at || p.bytes.size() != 16) return 0;
            same = &p;
        }

        // Zero-filled, so a short last sector is padded: 5000 bytes take three sectors, with 904
        // bytes of content in the last.
        std::vector<uint8_t> sectors(size_t(count) * kStoredSectorBytes, 0);
        for (uint32_t s = 0; s < count; ++s) {
            uint8_t* stored = sectors.data() + size_t(s) * kStoredSectorBytes;
            // Marks the sector as data in both copies of the subheader, which must be equal.
            stored[2] = stored[6] = kSubmodeData;
            const uint64_t from = uint64_t(s) * kUser;
            std::memcpy(stored + kStoredUserOffset, content + from, size_t(std::min<uint64_t>(kUser, size - from)));
            // The checksum covers the 8 subheader bytes and 2048 user bytes and is stored right
            // behind them at byte 2056. The remaining 276 bytes stay zero.
            put_le32(stored + kStoredUserOffset + kUser, PS1::cd_edc(stored, kStoredUserOffset + kUser));
        }
        RuntimeMods::DerivedDiscPatch patch;
        patch.user_offset = patch_at;
        patch.bytes.resize(16);
        put_le32(&patch.bytes[0], first);
        put_be32(&patch.bytes[4], first);
        put_le32(&patch.bytes[8], size);
        put_be32(&patch.bytes[12], size);

        // Room is reserved in each list before any of them changes. An allocation failure is thus
        // caught while the state is still intact, and the additions below need no further growth.
        r.owned_sector_buffers.reserve(r.owned_sector_buffers.size() + 1);
        r.disc_extents.reserve(r.disc_extents.size() + 1);
        if (!same) r.derived_disc_patches.reserve(r.derived_disc_patches.size() + 1);
        r.owned_sector_buffers.push_back(std::move(sectors));
        // The extent points at the buffer after it has moved into owned_sector_buffers, which
        // keeps it alive until the disc content is cleared.
        r.disc_extents.push_back({first, count, r.owned_sector_buffers.back().data()});
        if (same) same->bytes = std::move(patch.bytes);
        else r.derived_disc_patches.push_back(std::move(patch));
        r.base_sector_count = image_sectors;
        *lba = first;
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

// A null destination with capacity 0 only asks for the size; a second call with a large enough
// buffer then copies the file. After a failure size is 0, though part of the destination may
// already be written.
int psx_mod_read_disc_file(const char* path, uint8_t* destination, uint32_t capacity, uint32_t* size)
{
    if (size) *size = 0;
    if (!size || (!destination && capacity != 0)) return 0;
    try {
        PS1::ISOReader own;
        PS1::ISOReader* reader = nullptr;
        FoundFile found;
        if (!mounted_file(path, own, reader, found)) return 0;
        if (!destination) {
            *size = found.size;
            return 1;
        }
        if (capacity < found.size) return 0;
        uint8_t sector[kUser];
        const uint32_t steps = (found.size + kUser - 1) / kUser;
        for (uint32_t s = 0; s < steps; ++s) {
            // Calls the hook at the start and then after every 1024 sectors, or 2 MiB, so a long
            // read keeps reporting progress.
            if (s % 1024 == 0) mod_runtime_call_progress_hook();
            if (!read_effective_user_sector(*reader, found.lba + s, sector)) return 0;
            // The last step copies only what is left: for 5000 bytes the third sector gives 5000 -
            // 4096 = 904.
            const uint32_t n = std::min(kUser, found.size - s * kUser);
            std::memcpy(destination + size_t(s) * kUser, sector, n);
        }
        mod_runtime_call_progress_hook();
        *size = found.size;
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

// Resolves the path as psx_mod_read_disc_file does but reads no content. For a replaced file the
// address lies in the appended area.
int psx_mod_disc_file_extent(const char* path, uint32_t* lba, uint32_t* size)
{
    if (lba) *lba = 0;
    if (size) *size = 0;
    if (!lba || !size) return 0;
    try {
        PS1::ISOReader own;
        PS1::ISOReader* reader = nullptr;
        FoundFile found;
        if (!mounted_file(path, own, reader, found)) return 0;
        *lba = found.lba;
        *size = found.size;
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

int psx_mod_mounted_disc(void)
{
    return g_mounted_disc_index ? g_mounted_disc_index() : 0;
}

// The pointers are stored and called later, so they must stay callable until replaced or cleared.
// A null path makes mod reads use the plan's effective image, and a null index makes
// psx_mod_mounted_disc return 0.
void mod_runtime_set_mounted_disc_resolver(const char* (*path)(void), int (*index)(void))
{
    g_mounted_disc_path = path;
    g_mounted_disc_index = index;
}

}  // extern "C"
