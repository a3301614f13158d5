// Beetle-layout upload tracking: which uploaded image each VRAM word still shows,
// with a coarse 32 x 32-word cell index over the uploads' bounds.
#include <algorithm>
#include <cstdio>

#include "runtime/textures/hd_texture_pack_internal.h"

namespace hd_pack {

namespace {

// Gives the smallest rectangle that covers both. An empty one yields the other unchanged, so a
// running union can start from an empty Rect. {0,0,32,32} with {64,16,32,32} gives {0,0,96,48}.
Rect united(const Rect& a, const Rect& b) {
    if (a.w == 0 || a.h == 0) return b;
    if (b.w == 0 || b.h == 0) return a;
    const uint32_t x = std::min(a.x, b.x), y = std::min(a.y, b.y);
    return {x, y, std::max(a.x + a.w, b.x + b.w) - x, std::max(a.y + a.h, b.y + b.h) - y};
}

// Calls fn with the index of each cell that r touches. r must not be empty: the last cell comes
// from r.x + r.w - 1, which wraps around for a zero width at x 0. For x 30 and w 4 the columns run
// from 30 / 32 = 0 to 33 / 32 = 1.
template <typename Fn>
void for_cells(const Rect& r, Fn&& fn) {
    const uint32_t r1 = std::min((r.y + r.h - 1) / 32, kCellRows - 1);
    const uint32_t c1 = std::min((r.x + r.w - 1) / 32, kCellColumns - 1);
    for (uint32_t row = r.y / 32; row <= r1; ++row)
        for (uint32_t col = r.x / 32; col <= c1; ++col) fn(uint16_t(col + row * kCellColumns));
}

}  // namespace

// For an upload that wraps around an edge the bounds also span the gap between its pieces, so a
// hit on the bounds does not prove a hit on a fragment.
Rect fragment_bounds(const std::vector<Fragment>& fragments) {
    Rect r;
    for (const Fragment& f : fragments) r = united(r, Rect{f.x, f.y, f.w, f.h});
    return r;
}

// Splits an area at the right and bottom edges of the 1024 x 512 space into one to four pieces
// that wrap around to 0. src_x and src_y say where each piece starts within the upload. For x 1000
// and w 64 the first piece is 24 wide, and the second lies at x 0, is 40 wide and has src_x 24. A
// size out of range gives an empty list.
std::vector<Fragment> physical_fragments(int64_t x, int64_t y, uint32_t w, uint32_t h) {
    std::vector<Fragment> out;
    if (w < 1 || w > 1024 || h < 1 || h > 512) return out;
    // The unsigned conversion keeps the low bits, so negative positions wrap too: -8 becomes 1016.
    const uint32_t x0 = uint32_t(x) & 1023, y0 = uint32_t(y) & 511;
    const uint32_t w1 = std::min(w, 1024 - x0), h1 = std::min(h, 512 - y0);
    out.push_back({x0, y0, w1, h1, 0, 0});
    if (w > w1) out.push_back({0, y0, w - w1, h1, w1, 0});
    if (h > h1) out.push_back({x0, 0, w1, h - h1, 0, h1});
    if (w > w1 && h > h1) out.push_back({0, 0, w - w1, h - h1, w1, h1});
    return out;
}

std::vector<Rect> physical_rects(int64_t x, int64_t y, uint32_t w, uint32_t h) {
    std::vector<Rect> out;
    for (const Fragment& f : physical_fragments(x, y, w, h)) out.push_back({f.x, f.y, f.w, f.h});
    return out;
}

// Edges are half-open, so rectangles that merely touch, such as x 0 to 32 and x 32 to 64, do not
// overlap.
bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Appends to out what remains of f once r is taken away. The top and bottom strips keep the full
// width, while the left and right ones cover just the rows in between, so no word lands in two
// pieces. Cutting {16,16,32,32} from a 64 x 64 fragment at 0,0 leaves two 64 x 16 strips and two
// 16 x 32 ones; the right one starts at x 48 with its source moved to 48,16.
void cut_out(const Fragment& f, const Rect& r, std::vector<Fragment>& out) {
    if (f.x + f.w <= r.x || r.x + r.w <= f.x || f.y + f.h <= r.y || r.y + r.h <= f.y) {
        out.push_back(f);
        return;
    }
    const uint32_t t = std::max(r.y, f.y), b = std::min(r.y + r.h, f.y + f.h);
    const uint32_t l = std::max(r.x, f.x), rr = std::min(r.x + r.w, f.x + f.w);
    // A strip has zero size where r reaches the edge of f. Since t, b, l and rr are clamped to f,
    // the unsigned differences below cannot go negative.
    auto add = [&](Fragment p) {
        if (p.w != 0 && p.h != 0) out.push_back(p);
    };
    add({f.x, f.y, f.w, t - f.y, f.src_x, f.src_y});
    add({f.x, b, f.w, f.y + f.h - b, f.src_x, f.src_y + (b - f.y)});
    add({f.x, t, l - f.x, b - t, f.src_x, f.src_y + (t - f.y)});
    add({rr, t, f.x + f.w - rr, b - t, f.src_x + (rr - f.x), f.src_y + (t - f.y)});
}

// The map holds a plain pointer to an upload owned by pack.uploads. Nothing here checks for
// duplicates, so an upload already indexed has to go through upload_index_remove first.
void upload_index_add(HdTexturePack& pack, Upload& upload) {
    if (upload.fragments.empty() || upload.bounds.w == 0 || upload.bounds.h == 0) return;
    pack.upload_by_serial[upload.serial] = &upload;
    for_cells(upload.bounds, [&](uint16_t cell) {
        pack.cells[cell].push_back(upload.serial);
        upload.cells.push_back(cell);
    });
}

// Goes by the cells noted when the upload was added, not by its bounds, so it still works after
// the bounds have changed.
void upload_index_remove(HdTexturePack& pack, Upload& upload) {
    for (uint16_t cell : upload.cells) std::erase(pack.cells[cell], upload.serial);
    upload.cells.clear();
    pack.upload_by_serial.erase(upload.serial);
}

void upload_index_clear(HdTexturePack& pack) {
    for (auto& cell : pack.cells) cell.clear();
    pack.upload_by_serial.clear();
    for (auto& upload : pack.uploads) upload->cells.clear();
}

// The step that lets tracked_bounds shrink again, besides a full reset.
void upload_index_rebuild(HdTexturePack& pack) {
    upload_index_clear(pack);
    pack.tracked_bounds = Rect{};
    for (auto& upload : pack.uploads) {
        upload_index_add(pack, *upload);
        pack.tracked_bounds = united(pack.tracked_bounds, upload->bounds);
    }
}

// Returns candidates only: sharing a cell is coarser than overlapping. An upload that spans
// several cells is found once for each, hence the sort and unique at the end.
std::vector<uint64_t> upload_index_collect(const HdTexturePack& pack, const std::vector<Rect>& rects) {
    std::vector<uint64_t> serials;
    for (const Rect& r : rects) {
        if (r.w == 0 || r.h == 0) continue;
        for_cells(r, [&](uint16_t cell) {
            serials.insert(serials.end(), pack.cells[cell].begin(), pack.cells[cell].end());
        });
    }
    std::sort(serials.begin(), serials.end());
    serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
    return serials;
}

}  // namespace hd_pack

using namespace hd_pack;

extern "C" {

// Cuts the written area out of the uploads it touches and drops those with nothing left. Positions
// wrap; a size out of range is ignored.
void hd_texture_pack_invalidate(HdTexturePack* pack, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    if (!pack || w < 1 || w > 1024 || h < 1 || h > 512) return;
    if (pack->tracked_bounds.w == 0 || pack->tracked_bounds.h == 0) return;
    const uint32_t x16 = x & 0xFFFF, y16 = y & 0xFFFF;
    // The quick way out holds only for an area that does not wrap, since one that does is not a
    // single rectangle.
    if (x16 + w <= 1024 && y16 + h <= 512 && !overlaps(Rect{x16, y16, w, h}, pack->tracked_bounds)) return;
    const std::vector<Rect> rects = physical_rects(x, y, w, h);
    // The serials are a copy, so the loop may change the cell lists while it walks them.
    for (uint64_t serial : upload_index_collect(*pack, rects)) {
        auto found = pack->upload_by_serial.find(serial);
        if (found == pack->upload_by_serial.end()) continue;
        Upload& upload = *found->second;
        for (const Rect& r : rects) {
            if (!overlaps(r, upload.bounds)) continue;
            std::vector<Fragment> kept;
            for (const Fragment& f : upload.fragments) cut_out(f, r, kept);
            upload.fragments = std::move(kept);
            if (!upload.fragments.empty()) {
                // A wrapped area has several rectangles, and the next one is tested against these
                // fresh bounds.
                upload.bounds = fragment_bounds(upload.fragments);
                upload_index_remove(*pack, upload);
                upload_index_add(*pack, upload);
            } else {
                upload.bounds = Rect{};
                upload_index_remove(*pack, upload);
            }
        }
    }
    const size_t before = pack->uploads.size();
    std::erase_if(pack->uploads, [](const std::unique_ptr<Upload>& u) { return u->fragments.empty(); });
    // When no upload disappeared, tracked_bounds may stay larger than needed, which costs an early
    // return but misses no overlap.
    if (pack->uploads.size() != before) upload_index_rebuild(*pack);
}

// Hashes the pixels, removes the area from older uploads, then records the new one, so each VRAM
// word belongs to one upload at most. Returns 0 with a zero hash when the input is refused;
// pixel_count is in 16-bit words.
int hd_texture_pack_track_upload(HdTexturePack* pack, int32_t x, int32_t y, uint32_t w, uint32_t h,
                                 const uint16_t* pixels, uint64_t pixel_count, uint32_t* out_hash) {
    if (out_hash) *out_hash = 0;
    w &= 0xFFFF;
    h &= 0xFFFF;
    if (!pack || !pixels || w == 0 || h == 0 || w > 1024 || h > 512 || pixel_count < uint64_t(w) * h) return 0;
    const uint32_t hash = hd_texture_crc32_words_le(pixels, uint64_t(w) * h);
    // Has to come before the new upload is stored, or it would be cut away as well.
    hd_texture_pack_invalidate(pack, uint32_t(x), uint32_t(y), w, h);
    auto upload = std::make_unique<Upload>();
    upload->serial = pack->next_serial++;
    upload->hash = hash;
    upload->width = uint16_t(w);
    upload->height = uint16_t(h);
    upload->fragments = physical_fragments(x, y, w, h);
    upload->bounds = fragment_bounds(upload->fragments);
    pack->uploads.push_back(std::move(upload));
    upload_index_rebuild(*pack);
    if (out_hash) *out_hash = hash;
    return 1;
}

// next_serial is left alone, so serials keep rising across a reset.
void hd_texture_pack_reset_tracking(HdTexturePack* pack) {
    if (!pack) return;
    pack->uploads.clear();
    for (auto& cell : pack->cells) cell.clear();
    pack->upload_by_serial.clear();
    pack->tracked_bounds = Rect{};
}

uint64_t hd_texture_pack_tracking_upload_count(const HdTexturePack* pack) {
    return pack ? pack->uploads.size() : 0;
}

// Writes the uploads that show this word as JSON objects, newest first, separated by commas and
// without enclosing brackets. x and y are not wrapped here.
int hd_texture_pack_debug_uploads_at(const HdTexturePack* pack, uint32_t x, uint32_t y, char* out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    if (!pack) return 0;
    int count = 0;
    size_t used = 0;
    for (auto it = pack->uploads.rbegin(); it != pack->uploads.rend(); ++it) {
        const Upload& u = **it;
        const Fragment* hit = nullptr;
        for (const Fragment& f : u.fragments)
            if (f.x <= x && x < f.x + f.w && f.y <= y && y < f.y + f.h) {
                hit = &f;
                break;
            }
        if (!hit) continue;
        const size_t room = size - used;
        const int n = std::snprintf(out + used, room,
                                    "%s{\"serial\":%llu,\"hash\":\"%08x\",\"w\":%u,\"h\":%u,\"rect\":[%u,%u,%u,%u],"
                                    "\"src\":[%u,%u],\"in_pack\":%d}",
                                    count ? "," : "", (unsigned long long)u.serial, u.hash, unsigned(u.width),
                                    unsigned(u.height), hit->x, hit->y, hit->w, hit->h, hit->src_x, hit->src_y,
                                    hd_texture_pack_has_texture(pack, u.hash));
        // snprintf returns the length it wanted, so n at or above room means the object did not
        // fit, and it is not counted.
        if (n < 0 || size_t(n) >= room) return count;
        used += size_t(n);
        ++count;
    }
    return count;
}

}  // extern "C"
