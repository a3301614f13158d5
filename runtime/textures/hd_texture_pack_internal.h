/*
 * Defines the state of one texture pack: the entries read from file names, the uploads tracked in
 * VRAM, and the decode cache. A draw is matched by collecting upload serials for its rectangles,
 * resolving each to an Upload, and using that upload's hash to find an entry. The uploads vector
 * owns the Upload objects while the index refers to them, so the two must change together. The
 * only mutex here belongs to the decode cache.
 */
#pragma once
// The Beetle-layout pack object, shared by its component files.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/textures/hd_texture_pack.h"

namespace hd_pack {

struct Rect {
    uint32_t x = 0, y = 0, w = 0, h = 0;
};

// x and y are the place in VRAM, src_x and src_y the matching place in the uploaded image. A
// 40-word-wide upload at x 1000 splits into x 0, w 16, src_x 24 and x 1000, w 24, src_x 0.
struct Fragment {
    uint32_t x, y, w, h;
    uint32_t src_x, src_y;
};

struct Upload {
    uint64_t serial = 0;
    uint32_t hash = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    Rect bounds;
    std::vector<Fragment> fragments;
    std::vector<uint16_t> cells;
};

struct EntryRecord {
    uint32_t texture_hash = 0;
    uint32_t clut_hash = 0;
    std::string path;
    std::string label;
    bool ambiguous = false;
};

struct DecodedImage {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

enum DecodeState : int32_t { kQueued = 0, kDecoding = 1, kReady = 2, kFailed = 3 };

struct Decode {
    int32_t state = kQueued;
    std::string path;
    // Shared ownership keeps the pixels alive for whoever still holds a reference after this item
    // is gone.
    std::shared_ptr<const DecodedImage> image;
    uint64_t bytes = 0;
    uint64_t last_use = 0;
    bool pinned = false;
};

struct DecodeCache {
    std::mutex lock;
    std::condition_variable work;
    std::unordered_map<uint64_t, Decode> items;
    std::deque<uint64_t> queue;
    std::thread worker;
    uint64_t budget = 67108864;
    uint64_t held_bytes = 0;
    uint64_t use_counter = 0;
    bool launched = false;
    bool stop = false;
};

constexpr uint32_t kCellColumns = 32;
constexpr uint32_t kCellRows = 16;
constexpr size_t kCells = kCellColumns * kCellRows;
constexpr uint64_t kMaxFileBytes = 67108864;

// Splits a rectangle at the VRAM edges (fragments carry their source offsets).
std::vector<Fragment> physical_fragments(int64_t x, int64_t y, uint32_t w, uint32_t h);
std::vector<Rect> physical_rects(int64_t x, int64_t y, uint32_t w, uint32_t h);
bool overlaps(const Rect& a, const Rect& b);
Rect fragment_bounds(const std::vector<Fragment>& fragments);
// The parts of f outside r, in the order above, below, left, right.
void cut_out(const Fragment& f, const Rect& r, std::vector<Fragment>& out);

}  // namespace hd_pack

struct HdTexturePack {
    std::string root;
    std::string replacement_dir;
    std::unordered_map<uint64_t, hd_pack::EntryRecord> entries;
    std::unordered_set<uint32_t> texture_hashes;
    uint32_t identity = 0;
    uint64_t png_files = 0;
    uint64_t ambiguous_keys = 0;
    uint64_t index_entries = 0;
    uint64_t next_serial = 1;
    // Held by pointer so an Upload keeps its address when the vector grows; upload_by_serial
    // stores those addresses.
    std::vector<std::unique_ptr<hd_pack::Upload>> uploads;
    std::vector<uint64_t> cells[hd_pack::kCells];
    std::unordered_map<uint64_t, hd_pack::Upload*> upload_by_serial;
    hd_pack::Rect tracked_bounds;
    hd_pack::DecodeCache decode;
};

namespace hd_pack {
void upload_index_add(HdTexturePack& pack, Upload& upload);
void upload_index_remove(HdTexturePack& pack, Upload& upload);
void upload_index_clear(HdTexturePack& pack);
// Needed after uploads is replaced as a whole, as loading a state image does.
void upload_index_rebuild(HdTexturePack& pack);
std::vector<uint64_t> upload_index_collect(const HdTexturePack& pack, const std::vector<Rect>& rects);
}  // namespace hd_pack

namespace hd_pack {
// Stops and joins the decode worker; queued keys are abandoned.
void decode_shutdown(DecodeCache& cache);
}  // namespace hd_pack
