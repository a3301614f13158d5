// Resident packs for mods: preparation through the effective disc with the
// on-disk cache, lookups by index and sector, and the status and event
// reports of the debug server.
#include "mods/mod_resident.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "mods/mod_disc.h"
#include "mods/mod_runtime_state.h"
#include "mods/mod_service_functions.h"
#include "mods/mod_values.h"
#include "platform/atomic_write.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/hash.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/dma.h"

namespace fs = std::filesystem;
using namespace LumivaneV4;

namespace {

// The layout is part of the binary interface with native mods: with 8-byte pointers and their
// padding the fields take 72 bytes. The assertion below stops the build if a field change moves
// that.
constexpr uint32_t SPEC_BYTES = 72;
constexpr uint32_t DEFAULT_MAX_FILE = 737280000;
constexpr uint32_t DEFAULT_KEEP = 3;
static_assert(sizeof(PSXResidentSpec) == SPEC_BYTES);

// One entry per title and format pair, kept after a failure so that the status report can still
// show its state and error. It owns the pack whose address callers receive.
struct Record {
    std::string title, format, state, error, path;
    std::unique_ptr<PSXResidentPack> pack;
    double ms = 0;
};

// Entries are held by pointer, so a Record stays at its address while the list grows.
std::vector<std::unique_ptr<Record>>& records()
{
    static std::vector<std::unique_ptr<Record>> list;
    return list;
}

// op is stored as a bare pointer and read again when events are reported, so the text passed in
// must outlive the ring; string literals do.
struct Event {
    uint64_t seq, frame, cycle;
    const char* op;
    int32_t file;
    uint32_t lba, bytes, served;
};
// The ring keeps the newest 8192 events. Event n sits in slot n % 8192, so event 8192 overwrites
// event 0.
constexpr uint32_t EVENT_CAPACITY = 8192;
Event g_events[EVENT_CAPACITY];
uint64_t g_event_total = 0;

// A resident run handed to the drive: count x 2048 bytes for guest RAM.
constexpr int32_t kResidentReadMaxSectors = 0x1FFFFF;
// Lives on the stack of psx_mod_resident_cd_read and reaches the callback as an untyped pointer,
// so it is valid only during that call.
struct ResidentCopy {
    uint32_t destination;
    const uint8_t* data;
    uint32_t bytes;
    int32_t lba;
};

// Called by the drive once every check has passed: the run reaches guest RAM
// as the CD-ROM DMA would have written it.
int resident_cd_copy(void* arg)
{
    if (psx_mod_host_output_scope()) return 0;
    const ResidentCopy* copy = static_cast<const ResidentCopy*>(arg);
    return dma_host_cdrom_write(copy->destination, copy->data, copy->bytes, copy->lba);
}

bool spec_valid(const PSXResidentSpec* spec)
{
    // A larger struct_size is accepted, which lets a caller built with extra trailing fields pass;
    // a smaller one would mean reading fields the caller never supplied.
    if (!spec || spec->struct_size < SPEC_BYTES || !spec->title || !*spec->title || !spec->format ||
        !*spec->format || !spec->files || spec->file_count < 1 || spec->require_stock > 1)
        return false;
    // The format becomes the start of the cache file name, so only letters, digits, '-', '.' and
    // '_' are let through.
    for (const char* c = spec->format; *c; ++c)
        if (!std::isalnum(uint8_t(*c)) && *c != '-' && *c != '.' && *c != '_') return false;
    // The title becomes a single folder name. Without dots, slashes, backslashes or colons it
    // cannot name a parent folder or add path levels.
    if (std::strpbrk(spec->title, "./:\\")) return false;
    for (uint32_t i = 0; i < spec->file_count; ++i) {
        const PSXResidentFileSpec& f = spec->files[i];
        // A digest is optional, but one that is given must be 64 characters, the hex length of a
        // SHA-256.
        if (!f.path || !*f.path || (f.sha256 && std::strlen(f.sha256) != 64)) return false;
    }
    return true;
}

// The content digest of the image the files are read from, so that a cache
// built from a differently patched image is never taken for this one.
std::string disc_content_digest()
{
    RuntimeMods& r = mod_runtime_state();
    const fs::path image = effective_image_path(r);
    // For the original disc the digest already held in the runtime state is reused, which spares
    // reading the whole image.
    if (image == r.disc_path && !r.disc_sha256.empty()) return r.disc_sha256;
    // Other images are measured once per path and remembered for the life of the process. A failed
    // measurement is not stored, so the next call tries again.
    static std::map<std::string, std::string> measured;
    auto found = measured.find(image.string());
    if (found != measured.end()) return found->second;
    std::string digest;
    if (!mod_runtime_content_sha256(image, digest, nullptr)) return {};
    return measured[image.string()] = digest;
}

// Everything hashed here must match for a cached pack to be reused. The derive callback and its
// user pointer are not among it, so a change in what derive emits alters the key only if one of
// these texts changes too.
ResidentKey cache_key(const PSXResidentSpec& spec, const std::string& plan_fp, const std::string& disc_digest)
{
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    // The terminating zero is hashed with each text, which keeps neighbours apart: "ab" then "c"
    // gives other bytes than "a" then "bc".
    auto item = [&](const std::string& text) { psx_sha256_update(&ctx, text.c_str(), text.size() + 1); };
    item("PSXRES01");
    item(plan_fp);
    item(disc_digest);
    item(spec.title);
    item(spec.format);
    // The limit is hashed as given, so 0 and 737280000 produce different keys although build
    // treats them alike.
    item(std::to_string(spec.require_stock) + "/" + std::to_string(spec.max_file_bytes));
    for (uint32_t i = 0; i < spec.file_count; ++i) {
        const PSXResidentFileSpec& f = spec.files[i];
        item(f.path);
        item(std::to_string(f.size));
        item(f.sha256 ? f.sha256 : "");
    }
    ResidentKey key;
    psx_sha256_final(&ctx, key.data());
    return key;
}

// PSX_RESIDENT_CACHE takes precedence and gets only the title appended; the other locations also
// get the "seamless" folder. The exception for a missing location is caught by
// psx_resident_prepare, which then keeps the pack in memory only.
fs::path cache_folder(const std::string& title)
{
    if (const char* forced = std::getenv("PSX_RESIDENT_CACHE"); forced && *forced) return fs::path(forced) / title;
    fs::path base;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME")) base = xdg;
    else if (const char* home = std::getenv("HOME")) base = fs::path(home) / ".cache";
    if (base.empty()) throw std::runtime_error("no cache directory");
    return base / title / "seamless";
}

// Deletes the oldest packs of a format beside the current one. keep counts the others, so with the
// default of 3 up to four files remain: given five others, the two oldest go.
void prune(const fs::path& pack_path, const std::string& format, uint32_t keep)
{
    if (keep == 0) keep = DEFAULT_KEEP;
    const std::string prefix = format + "-";
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> candidates;
    for (fs::directory_iterator it(pack_path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        // The pack in use is left out of the candidates, so it survives whatever its timestamp
        // says.
        if (p == pack_path || name.compare(0, prefix.size(), prefix) != 0 || p.extension() != ".pack") continue;
        std::error_code time_ec;
        fs::file_time_type time = fs::last_write_time(p, time_ec);
        // A file whose time cannot be read counts as the oldest and is the first to go.
        if (time_ec) time = fs::file_time_type::min();
        candidates.emplace_back(time, p);
    }
    if (candidates.size() <= keep) return;
    // Newest first, so everything from position keep onwards is surplus.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = keep; i < candidates.size(); ++i) fs::remove(candidates[i].second, ec);
}

// Checks a loaded pack against the disc as it is now: each file must still have the sector and
// size the pack recorded, because lookups by sector rely on them. A file that cannot be found
// counts as a mismatch.
bool extents_agree(const PSXResidentSpec& spec, const PSXResidentPack& pack)
{
    for (uint32_t i = 0; i < spec.file_count; ++i) {
        uint32_t lba = 0, size = 0;
        if (!psx_mod_disc_file_extent(spec.files[i].path, &lba, &size)) return false;
        if (lba != pack.files[i].lba || size != pack.files[i].size) return false;
    }
    return true;
}

struct PrepareFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads each file, stores it as a blob, then lets derive add data made from it. The pack is
// returned only when every file succeeded; an exception discards the partial one.
std::unique_ptr<PSXResidentPack> build(const PSXResidentSpec& spec, Record& record)
{
    auto pack = std::make_unique<PSXResidentPack>();
    // Each blob keeps its own buffer, so a file that was just read can be moved into the pack
    // instead of copied.
    pack->separate = true;
    PSXResidentSink sink;
    sink.pack = pack.get();
    sink.file_count = spec.file_count;
    const uint32_t limit = spec.max_file_bytes ? spec.max_file_bytes : DEFAULT_MAX_FILE;
    for (uint32_t i = 0; i < spec.file_count; ++i) {
        const PSXResidentFileSpec& f = spec.files[i];
        std::vector<uint8_t> bytes;
        uint32_t lba = 0, size = 0;
        if (!mod_runtime_read_disc_file_sectors(f.path, limit, bytes, lba, size, &record.error))
            throw PrepareFailure(record.error);
        uint8_t digest[32];
        psx_sha256_compute(bytes.data(), bytes.size(), digest);
        // A file is stock only if a digest was given, the expected size is 0 or equal, and the
        // digest matches. The digest covers the buffer as read, whose length becomes stored, not
        // just the first size bytes.
        const bool stock = f.sha256 && (f.size == 0 || f.size == size) && hex_text(digest, 32) == f.sha256;
        // require_stock has no effect on files listed without a digest; those are recorded as not
        // stock and accepted.
        if (!stock && f.sha256 && spec.require_stock) throw PrepareFailure(std::string(f.path) + ": differs from the original disc");
        const uint32_t stored = uint32_t(bytes.size());
        const uint8_t* data = bytes.data();
        // The buffer is moved from only when the content is new. For a duplicate, add_blob returns
        // the index of the earlier blob and this buffer is dropped at the end of the pass.
        const uint32_t blob = add_blob(sink, data, stored, digest, &bytes);
        pack->files.push_back({lba, size, stored, stock ? 1u : 0u, blob});
        if (!spec.derive) continue;
        const size_t before = pack->derived.size();
        // Fetched from the pack because bytes may have been moved away. The address holds while
        // derive emits more blobs, since moving the buffers around does not relocate their
        // contents.
        const uint8_t* file_bytes = resident_blob_bytes(*pack, blob);
        if (!spec.derive(&sink, i, file_bytes, stored, stock ? 1 : 0, spec.user))
            throw PrepareFailure(sink.error.empty() ? std::string(f.path) + ": derive failed" : sink.error);
        // psx_resident_emit checks only that the file index is in range, so this makes sure that
        // records added during this file's callback belong to it.
        for (size_t d = before; d < pack->derived.size(); ++d)
            if (pack->derived[d].file != i) throw PrepareFailure(std::string(f.path) + ": derived blob names another file");
    }
    // Needs the complete file list, hence after the loop.
    index_lba(*pack);
    return pack;
}

// Writes the pack next to its final name and renames it over; the reason on failure.
std::string write_cache(const PSXResidentPack& pack, const fs::path& path, const ResidentKey& key)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The image holds views into the pack, and pieces holds views into the image, so both must
    // stay alive until the write is done.
    const ResidentPackImage image = resident_pack_image(pack, key);
    std::vector<std::string_view> pieces{image.tables};
    pieces.insert(pieces.end(), image.data.begin(), image.data.end());
    std::string error;
    if (!psx::atomic_write_file(path, pieces, psx::AtomicWriteOptions{}, &error)) return error.empty() ? "cannot write " + path.string() : error;
    return {};
}

void json_string(std::string& out, const std::string& text)
{
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (uint8_t(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(uint8_t(c)));
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

// All or nothing: the text and its terminating zero must both fit, or the buffer stays untouched
// and the result is 0. An empty list "[]" needs a capacity of 3.
int copy_out(const std::string& text, char* buffer, int capacity)
{
    if (!buffer || capacity < 0 || text.size() + 1 > size_t(capacity)) return 0;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
}

}  // namespace

extern "C" {

// Tries the disk cache first and builds from the disc otherwise. The returned pack stays owned by
// its record; a further call with the same title and format frees it before doing anything else,
// so pointers from the earlier call must no longer be used.
const PSXResidentPack* psx_resident_prepare(const PSXResidentSpec* spec)
{
    if (!spec_valid(spec)) {
        psx_mod_counter_add("resident.invalid_spec", 1);
        return nullptr;
    }
    ModDiscReadSession reads;
    Record* record = nullptr;
    for (auto& r : records())
        if (r->title == spec->title && r->format == spec->format) record = r.get();
    if (!record) {
        records().push_back(std::make_unique<Record>());
        record = records().back().get();
        record->title = spec->title;
        record->format = spec->format;
    }
    record->pack.reset();
    record->error.clear();
    record->path.clear();
    const auto start = std::chrono::steady_clock::now();
    // An empty fingerprint switches the cache off altogether: nothing is looked up, and the pack
    // that gets built is not written.
    const std::string plan_fp = mod_runtime_fingerprint();
    const ResidentKey key = cache_key(*spec, plan_fp, plan_fp.empty() ? std::string() : disc_content_digest());
    bool cacheable = false;
    std::string memory_only;
    try {
        if (!plan_fp.empty()) {
            std::unique_ptr<PSXResidentPack> loaded;
            // A failure in finding the cache folder or reading the pack must not fail the
            // preparation. Its text is kept as the reason for a memory-only pack.
            try {
                record->path = (cache_folder(spec->title) / resident_pack_file_name(spec->format, key)).string();
                loaded = read_resident_pack(record->path, key, spec->file_count);
                // Reached also when no usable pack was found, since that returns null without
                // throwing. It means that the cache location works, not that there was a hit.
                cacheable = true;
            } catch (const std::exception& e) {
                memory_only = e.what();
            }
            if (loaded && extents_agree(*spec, *loaded)) {
                record->state = "verified";
                std::error_code ec;
                // Renews the file time on a hit, so prune orders packs by last use and not by
                // creation.
                fs::last_write_time(record->path, fs::file_time_type::clock::now(), ec);
                prune(record->path, spec->format, spec->keep);
                psx_mod_counter_add("resident.verified", 1);
                record->pack = std::move(loaded);
            } else if (cacheable) {
                std::error_code ec;
                // Tells a pack that is present but was refused from a plain first run, where no
                // file exists and nothing is counted.
                if (fs::exists(fs::symlink_status(record->path, ec))) psx_mod_counter_add("resident.cache_rejected", 1);
            }
        }
        if (!record->pack) {
            std::unique_ptr<PSXResidentPack> pack = build(*spec, *record);
            if (cacheable) {
                // An empty result means the write succeeded. Otherwise the pack is still handed
                // out and only the state text and a counter show the problem.
                memory_only = write_cache(*pack, record->path, key);
                if (memory_only.empty()) prune(record->path, spec->format, spec->keep);
            }
            if (!memory_only.empty()) {
                record->state = "prepared (memory only: " + memory_only + ")";
                psx_mod_counter_add("resident.cache_write_failed", 1);
            } else {
                record->state = cacheable ? "prepared" : "prepared (uncached: no mod plan)";
            }
            psx_mod_counter_add("resident.prepared", 1);
            record->pack = std::move(pack);
        }
    } catch (const std::exception& e) {
        record->pack.reset();
        record->state = "failed";
        // A message already set while reading a file is more specific and is kept.
        if (record->error.empty()) record->error = e.what();
        psx_mod_counter_add("resident.prepare_failed", 1);
    }
    record->ms = double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) / 1000000.0;
    return record->pack.get();
}

// To be called from within derive. Equal contents share one blob, yet each call adds its own
// record.
int psx_resident_emit(PSXResidentSink* sink, uint32_t file, int32_t kind, const uint8_t* key, const uint8_t* data,
                      uint32_t size)
{
    if (!sink || file >= sink->file_count || (!data && size)) return 0;
    try {
        // Gives an empty blob a real address, so a null data pointer with size 0 is allowed.
        static const uint8_t empty = 0;
        PSXResidentPack::DerivedRec rec;
        rec.file = file;
        rec.kind = kind;
        if (key) std::memcpy(rec.key, key, sizeof rec.key);
        rec.blob = add_blob(*sink, data ? data : &empty, size);
        sink->pack->derived.push_back(rec);
        return 1;
    } catch (const std::exception& e) {
        // Exceptions stop here and do not pass through the mod's native code. build reads this
        // text only when derive returns 0, so derive has to pass the failure on.
        sink->error = e.what();
        return 0;
    }
}

uint32_t psx_resident_file_count(const PSXResidentPack* pack) { return pack ? uint32_t(pack->files.size()) : 0; }

// size is the file's length and stored the bytes actually available, which run to the end of the
// last sector: a 3000-byte file has 4096 stored.
const uint8_t* psx_resident_file(const PSXResidentPack* pack, uint32_t index, uint32_t* size, uint32_t* stored)
{
    if (!pack || index >= pack->files.size()) return nullptr;
    const PSXResidentPack::FileRec& f = pack->files[index];
    if (size) *size = f.size;
    if (stored) *stored = f.stored;
    return resident_blob_bytes(*pack, f.blob);
}

uint32_t psx_resident_file_lba(const PSXResidentPack* pack, uint32_t index)
{
    return pack && index < pack->files.size() ? pack->files[index].lba : 0;
}

uint32_t psx_resident_file_stock(const PSXResidentPack* pack, uint32_t index)
{
    return pack && index < pack->files.size() ? pack->files[index].stock : 0;
}

uint32_t psx_resident_modified_files(const PSXResidentPack* pack) { return pack ? pack->modified : 0; }

// Succeeds only if the whole requested run lies inside one file. With a file of 4096 stored bytes
// at sector 100, sector 101 and 2048 bytes give its start plus 2048, while sector 102 gives null
// for the same length.
const uint8_t* psx_resident_find_lba(const PSXResidentPack* pack, uint32_t lba, uint32_t bytes, uint32_t* file)
{
    if (!pack) return nullptr;
    const auto& index = pack->lba_index;
    // Finds the first file that starts after lba; the one before it is the only candidate. If
    // there is none before it, lba lies ahead of every file.
    auto after = std::upper_bound(index.begin(), index.end(), lba,
                                  [&](uint32_t value, uint32_t i) { return value < pack->files[i].lba; });
    if (after == index.begin()) return nullptr;
    const uint32_t i = *(after - 1);
    const PSXResidentPack::FileRec& f = pack->files[i];
    const uint64_t offset = uint64_t(lba - f.lba) * 2048;
    // The offset is compared first so that the subtraction cannot wrap below zero.
    if (offset > f.stored || f.stored - offset < bytes) return nullptr;
    if (file) *file = i;
    return resident_blob_bytes(*pack, f.blob) + offset;
}

uint32_t psx_resident_derived_count(const PSXResidentPack* pack) { return pack ? uint32_t(pack->derived.size()) : 0; }

const uint8_t* psx_resident_derived(const PSXResidentPack* pack, uint32_t index, uint32_t* file, int32_t* kind,
                                    uint8_t* key, uint32_t* size)
{
    if (!pack || index >= pack->derived.size()) return nullptr;
    const PSXResidentPack::DerivedRec& d = pack->derived[index];
    if (file) *file = d.file;
    if (kind) *kind = d.kind;
    if (key) std::memcpy(key, d.key, sizeof d.key);
    if (size) *size = pack->blobs[d.blob].size;
    return resident_blob_bytes(*pack, d.blob);
}

// Hashes the ranges in the order given as one stream, with end exclusive. Boundaries are not
// hashed, so two adjoining ranges give the same digest as one range covering both.
int psx_resident_guest_ranges_match(const PSXResidentGuestRange* ranges, uint32_t count, const char* sha256)
{
    if (!ranges || !count || !sha256) return 0;
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    for (uint32_t i = 0; i < count; ++i) {
        if (ranges[i].end < ranges[i].start) return 0;
        uint8_t chunk[256];
        for (uint32_t a = ranges[i].start; a < ranges[i].end;) {
            // Reads through a small buffer: a range of 592 bytes is hashed as 256, 256 and 80.
            const uint32_t n = std::min<uint32_t>(sizeof chunk, ranges[i].end - a);
            for (uint32_t k = 0; k < n; ++k) chunk[k] = psx_mod_read_byte(a + k);
            psx_sha256_update(&ctx, chunk, n);
            a += n;
        }
    }
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    return hex_text(digest, sizeof digest) == sha256 ? 1 : 0;
}

int psx_resident_status_json(char* buffer, int capacity)
{
    std::string out = "[";
    for (const auto& r : records()) {
        if (out.size() > 1) out += ',';
        out += "{\"title\":";
        json_string(out, r->title);
        out += ",\"format\":";
        json_string(out, r->format);
        out += ",\"state\":";
        json_string(out, r->state);
        out += ",\"error\":";
        json_string(out, r->error);
        out += ",\"path\":";
        json_string(out, r->path);
        // A failed record has no pack and reports zeros, next to its state and error.
        const PSXResidentPack* p = r->pack.get();
        char numbers[256];
        std::snprintf(numbers, sizeof numbers,
                      ",\"files\":%u,\"modified\":%u,\"derived\":%u,\"blobs\":%u,\"bytes\":%llu,\"ms\":%.1f}",
                      p ? unsigned(p->files.size()) : 0u, p ? unsigned(p->modified) : 0u,
                      p ? unsigned(p->derived.size()) : 0u, p ? unsigned(p->blobs.size()) : 0u,
                      static_cast<unsigned long long>(p ? resident_data_size(*p) : 0), r->ms);
        out += numbers;
    }
    out += ']';
    return copy_out(out, buffer, capacity);
}

void psx_resident_record(const char* op, int32_t file, uint32_t lba, uint32_t bytes, int served)
{
    const uint64_t n = g_event_total++;
    g_events[n % EVENT_CAPACITY] = {n, s_frame_count, psx_cycle_count, op && *op ? op : "?", file, lba, bytes,
                                    served ? 1u : 0u};
}

// Walks back from the newest event so that max keeps the latest matches, then writes them oldest
// first. With 10000 events recorded, sequence numbers 9999 down to 1808 are still there to be
// searched.
int psx_resident_events_json(char* buffer, int capacity, uint64_t frame_lo, uint64_t frame_hi, uint32_t max)
{
    const uint64_t total = g_event_total;
    const uint64_t seen = std::min<uint64_t>(total, EVENT_CAPACITY);
    std::vector<const Event*> picked;
    for (uint64_t i = 0; i < seen && picked.size() < max; ++i) {
        const Event& e = g_events[(total - 1 - i) % EVENT_CAPACITY];
        if (e.frame >= frame_lo && e.frame <= frame_hi) picked.push_back(&e);
    }
    char text[256];
    std::snprintf(text, sizeof text, "{\"total\":%llu,\"capacity\":%u,\"entries\":[",
                  static_cast<unsigned long long>(total), EVENT_CAPACITY);
    std::string out = text;
    for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
        const Event& e = **it;
        if (it != picked.rbegin()) out += ',';
        std::snprintf(text, sizeof text, "{\"seq\":%llu,\"frame\":%llu,\"cycle\":%llu,\"op\":",
                      static_cast<unsigned long long>(e.seq), static_cast<unsigned long long>(e.frame),
                      static_cast<unsigned long long>(e.cycle));
        out += text;
        json_string(out, e.op);
        std::snprintf(text, sizeof text, ",\"file\":%d,\"lba\":%u,\"bytes\":%u,\"served\":%u}", e.file, e.lba, e.bytes,
                      e.served);
        out += text;
    }
    out += "]}";
    return copy_out(out, buffer, capacity);
}

int32_t psx_mod_resident_cd_read(uint32_t destination, const uint8_t* data, int32_t first_lba, int32_t count)
{
    // The sector limit keeps the byte count within 32 bits: 2097151 x 2048 is 4294965248, and one
    // sector more would wrap to zero.
    if (psx_mod_host_output_scope() || count < 1 || count > kResidentReadMaxSectors || (destination & 3) || !data)
        return 0;
    ResidentCopy copy{destination, data, uint32_t(count) * 2048u, first_lba};
    return cdrom_resident_complete_read(first_lba, count, data, resident_cd_copy, &copy);
}

int32_t psx_mod_resident_cd_sector(int32_t lba, const uint8_t* data)
{
    if (psx_mod_host_output_scope()) return 0;
    return cdrom_resident_feed_sector(lba, data);
}

}  // extern "C"
