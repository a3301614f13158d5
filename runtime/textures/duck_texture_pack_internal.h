/*
 * Defines the state behind a pack and the helpers its components share. Replacement images are
 * entries in one vector, reached by position through a name table and per-mode hash tables.
 * Tracked VRAM content is held as shared source snapshots, referred to by upload rectangles and
 * page records; a source with neither is finalized and released. The worker's fields are guarded
 * by its own mutex, while the tracking state has no lock, so tracking calls on one pack must not
 * overlap in time.
 */
#pragma once
// The DuckStation-layout pack object, shared by its component files.
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/textures/duck_texture_pack.h"

namespace duck_pack {

// Measured in VRAM words and rows. The right and bottom edges are exclusive.
struct Rect {
    uint32_t x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width == 0 || height == 0; }
};
// Rectangles that merely touch do not intersect: one covering x 0 to 63 misses one starting at 64.
// An empty rectangle intersects nothing.
inline bool intersects(const Rect& a, const Rect& b) {
    return !a.empty() && !b.empty() && a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}
// Equal rectangles contain each other.
inline bool contains(const Rect& outer, const Rect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

struct Entry {
    DuckTextureKey key;
    std::filesystem::path path;
    std::string name;  // the file name, handed out with matches
    bool ambiguous = false;
};

// Page entries of one mode that cover the same sub-rectangle, so a single hash of that region can
// be looked up against the whole group.
struct PageGroup {
    // In the order offset_x, offset_y, width, height.
    std::array<uint32_t, 4> region{};
    std::unordered_map<uint64_t, std::vector<size_t>> by_hash;
};

struct Observation {
    Rect rect;
    std::array<uint16_t, 256> palette{};
    uint64_t palette_hash = 0;
    // Palette length in VRAM words, also used to tell whether a write touches the palette.
    uint16_t entry_count = 0;
    uint16_t clut_x = 0, clut_y = 0;
    uint8_t format = 0;
    bool semitransparent = false;
};

// A snapshot of one VRAM rectangle, shared by the uploads and page records that show it.
struct Source {
    Rect rect;
    // 0 when the snapshot is larger than 1 MiB and was not hashed.
    uint64_t hash = 0;
    // Rows are packed at the rectangle's own width, without VRAM's 1024-word stride.
    std::vector<uint16_t> pixels;
    std::vector<Observation> observations;
    // The owning pack. A source cloned into another pack must have this changed.
    DuckTexturePack* pack = nullptr;
    bool page = false;
    // Once set, the next upload is no longer merged into this source.
    bool used = false;
    bool dirty = false;
};

// The part of a source still visible in VRAM. After a split, several uploads share one source and
// differ in rect.
struct Upload {
    std::shared_ptr<Source> source;
    Rect rect;
    int32_t splits = 0;
};

// Carries an upload from the begin to the end of a copy, so it can be captured again with its
// split count kept.
struct CopyUpdate {
    Rect source_rect, upload_rect;
    int32_t splits = 0;
};

struct PageSource {
    std::shared_ptr<Source> source;
    uint16_t format = 0, clut_x = 0, clut_y = 0;
};

struct RectHash {
    uint32_t x, y, w, h;
    uint64_t hash;
    const uint16_t* vram;
};

struct MatchCache {
    HdTextureDrawQuery query;
    int semi;
    int result;
    std::vector<DuckTextureMatch> matches;
};

struct DumpHistory {
    std::set<std::string> names;
    std::deque<std::string> order;
};

struct Image {
    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0;
};

struct Dump {
    std::filesystem::path path;
    std::shared_ptr<const Image> image;
};

enum DecodeState : int32_t { kQueued = 0, kDecoding = 1, kReady = 2, kFailed = 3 };

struct Decode {
    int32_t state = kQueued;
    std::string path;
    std::shared_ptr<const Image> image;
    uint64_t last_use = 0;
    bool pinned = false;
};

struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::unordered_map<uint64_t, Decode> decodes;
    std::deque<uint64_t> decode_queue;
    std::deque<Dump> dumps;
    std::thread thread;
    uint64_t decode_budget = 67108864;
    uint64_t held_bytes = 0;
    uint64_t queued_dump_bytes = 0;
    uint64_t use_counter = 0;
    uint64_t decodes_completed = 0;
    uint64_t evictions = 0;
    uint64_t pinned_count = 0;
    bool stop = false;
    bool busy = false;
    std::string error;
};

constexpr uint64_t kVramWords = 1024 * 512;
// Applies to the files kept by the scan and to the entries made from files and aliases.
constexpr size_t kMaxEntries = 262144;
constexpr size_t kMaxTracked = 8192;
constexpr uint64_t kMaxFileBytes = 67108864;

}  // namespace duck_pack

struct DuckTexturePack {
    std::string root;
    std::string notes;
    std::string info_text;
    std::filesystem::path replacement_dir;
    std::filesystem::path dump_dir;
    std::vector<duck_pack::Entry> entries;
    std::unordered_map<uint64_t, std::vector<size_t>> upload_index[3];
    std::map<uint64_t, duck_pack::PageGroup> page_index[3];
    std::unordered_map<std::string, size_t> names;
    std::vector<duck_pack::Upload> uploads;
    std::vector<duck_pack::PageSource> page_sources;
    // Oldest first; capture_source evicts from the front when it needs room.
    std::deque<std::shared_ptr<duck_pack::Source>> sources;
    std::vector<duck_pack::CopyUpdate> copy_updates;
    bool copy_pending = false;
    std::deque<duck_pack::RectHash> hash_cache;
    std::deque<duck_pack::MatchCache> match_cache;
    // Shared between packs with the same root once tracking has been copied from one to the other.
    std::shared_ptr<duck_pack::DumpHistory> dump_history = std::make_shared<duck_pack::DumpHistory>();
    DuckTexturePackConfig config;
    // Must equal the summed pixel bytes of sources, so each removal has to subtract its share.
    uint64_t snapshot_bytes = 0;
    uint64_t observation_count = 0;
    uint64_t dumped_textures = 0;
    uint64_t hash_cache_bytes = 67108864;
    // Can be set from the config, up to 4096.
    uint64_t hash_cache_entries = 256;
    uint64_t revision = 1;
    std::string dump_error;
    uint64_t note_count = 0;
    uint64_t ambiguous_count = 0;
    bool budget_noted = false;
    uint32_t draw_count = 0;
    std::chrono::steady_clock::time_point next_checkpoint;
    duck_pack::Worker worker;

    ~DuckTexturePack();
};

namespace duck_pack {
void note(DuckTexturePack& pack, const std::string& text);
void error_text(char* buffer, size_t size, const char* text);
std::string stem(const DuckTextureKey& key);
// The draw's VRAM box, or false when the query has none.
bool draw_box(const HdTextureDrawQuery& q, Rect& box);
// Returns null when the snapshot does not fit the budget or an older source cannot be finalized to
// make room.
std::shared_ptr<Source> capture_source(DuckTexturePack& pack, const Rect& rect, const uint16_t* vram, bool page);
void retire_unused(DuckTexturePack& pack);
// Callers keep the source when this returns false.
bool finalize_source(DuckTexturePack& pack, Source& source, bool keep);
// Starts the worker when it is not running; the caller holds the mutex.
void start_worker(DuckTexturePack& pack);
// The decode half of the worker: takes the front request; the lock is held on entry and exit.
void decode_one(Worker& worker, std::unique_lock<std::mutex>& lock);
}  // namespace duck_pack
