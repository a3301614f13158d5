// Beetle-layout draw matching: the tracked upload that covers every VRAM word a
// draw samples names the texture; the draw's palette names the CLUT.
#include "runtime/textures/hd_texture_pack_internal.h"

using namespace hd_pack;

namespace {

// Both ends are inclusive, so lo == hi still means one texel coordinate.
struct Interval {
    uint32_t lo, hi;
};

// Splits an inclusive 8-bit range into one or two ascending pieces. When hi is below lo the range
// has run past 255 and starts again at 0: lo 250, hi 5 gives 250..255 and 0..5, and the return
// value tells how many slots of out are filled.
int intervals(uint8_t lo, uint8_t hi, Interval out[2]) {
    if (hi >= lo) {
        out[0] = {lo, hi};
        return 1;
    }
    out[0] = {lo, 255};
    out[1] = {0, hi};
    return 2;
}

// Cuts each fragment out of the piece in turn and carries only the leftovers forward. The piece is
// covered once nothing is left, so several fragments can cover it together. The source offsets
// play no part here and start at 0.
bool covered(const Rect& piece, const std::vector<Fragment>& fragments) {
    std::vector<Fragment> remaining{{piece.x, piece.y, piece.w, piece.h, 0, 0}};
    for (const Fragment& f : fragments) {
        std::vector<Fragment> next;
        const Rect r{f.x, f.y, f.w, f.h};
        for (const Fragment& rem : remaining) cut_out(rem, r, next);
        remaining = std::move(next);
        if (remaining.empty()) return true;
    }
    return remaining.empty();
}

}  // namespace

extern "C" {

int hd_texture_pack_match(const HdTexturePack* pack, const HdTextureDrawQuery* q, HdTextureMatch* out) {
    if (out) *out = HdTextureMatch{};
    if (!pack || !q || q->depth > 2 || !q->vram || q->vram_words < hd_query::kVramWords) return -1;
    // Depth 0 gives 2 (four texels a word), depth 1 gives 1, depth 2 gives 0.
    const uint32_t shift = 2u - q->depth;  // log2 of texels per word
    Interval us[2], vs[2];
    const int nu = intervals(q->u_min, q->u_max, us), nv = intervals(q->v_min, q->v_max, vs);
    std::vector<Rect> footprint;
    for (int j = 0; j < nv; ++j)
        for (int i = 0; i < nu; ++i) {
            const uint32_t x = q->page_x + (us[i].lo >> shift);
            // Shift both ends before subtracting, since a range may start and end inside a word:
            // 4-bit texels 3..8 touch words 0..2, so w is 3.
            const uint32_t w = (us[i].hi >> shift) - (us[i].lo >> shift) + 1;
            for (const Rect& r : physical_rects(x, q->page_y + vs[j].lo, w, vs[j].hi - vs[j].lo + 1))
                footprint.push_back(r);
        }
    if (footprint.empty()) return -1;
    const uint32_t clut_hash = q->depth < 2 ? hd_texture_hash_clut(q->vram, q->vram_words, q->clut_x, q->clut_y, q->depth) : 0;
    const std::vector<uint64_t> candidates = upload_index_collect(*pack, footprint);
    if (candidates.empty()) return 0;
    const EntryRecord* chosen_entry = nullptr;
    const Upload* chosen_upload = nullptr;
    for (uint64_t serial : candidates) {
        const auto found = pack->upload_by_serial.find(serial);
        if (found == pack->upload_by_serial.end()) continue;
        const Upload& upload = *found->second;
        auto entry = pack->entries.find(key_of(upload.hash, clut_hash));
        // An exact palette entry wins over an "-index" one. Direct-colour draws have no palette,
        // so they look up CLUT hash 0 only.
        if (entry == pack->entries.end() && q->depth < 2) entry = pack->entries.find(key_of(upload.hash, kAnyClut));
        if (entry == pack->entries.end()) continue;
        bool all = true;
        for (const Rect& piece : footprint)
            if (!covered(piece, upload.fragments)) {
                all = false;
                break;
            }
        if (!all) continue;
        // A second upload that covers the draw and has an entry makes the result ambiguous, even
        // if both lead to the same entry. out stays zeroed in that case.
        if (entry->second.ambiguous || chosen_entry) return 2;
        chosen_entry = &entry->second;
        chosen_upload = &upload;
    }
    if (!chosen_entry) return 0;
    if (out) {
        out->texture_hash = chosen_entry->texture_hash;
        out->clut_hash = chosen_entry->clut_hash;
        // path and label borrow the pack's strings and must not be used after the pack is
        // destroyed.
        out->path = chosen_entry->path.c_str();
        out->label = chosen_entry->label.c_str();
        out->upload_serial = chosen_upload->serial;
        out->width = chosen_upload->width;
        out->height = chosen_upload->height;
        // Finds the VRAM word of the first sampled texel, wrapped as the fragments are. The
        // offsets count words within the upload, not texels: page_x 64 and 4-bit u_min 20 give
        // word 69, and a fragment at x 64 with src_x 0 gives x_offset 5.
        const uint32_t x = (q->page_x + (uint32_t(q->u_min) >> shift)) & 1023;
        const uint32_t y = (q->page_y + uint32_t(q->v_min)) & 511;
        for (const Fragment& f : chosen_upload->fragments)
            if (f.x <= x && x < f.x + f.w && f.y <= y && y < f.y + f.h) {
                out->x_offset = uint16_t(x - f.x + f.src_x);
                out->y_offset = uint16_t(y - f.y + f.src_y);
                break;
            }
    }
    return 1;
}

// Unpacks the draw mode into a query and runs the matcher. Mode 0x95, for example, gives page_x
// 320, page_y 256 and depth 1.
int hd_texture_pack_match_draw(const HdTexturePack* pack, uint32_t mode, int32_t clut_x, int32_t clut_y,
                               int32_t u_min, int32_t u_max, int32_t v_min, int32_t v_max, const uint16_t* vram,
                               uint64_t vram_words, HdTextureMatch* out) {
    const uint32_t depth = hd_query::depth_of(mode);
    if (depth == 3) {
        if (out) *out = HdTextureMatch{};
        return -1;
    }
    HdTextureDrawQuery q{};
    q.page_x = uint16_t(hd_query::page_x_of(mode));
    q.page_y = uint16_t(hd_query::page_y_of(mode));
    q.depth = uint8_t(depth);
    // The casts keep the low eight bits, so callers pass texel bounds already within 0..255.
    q.u_min = uint8_t(u_min);
    q.u_max = uint8_t(u_max);
    q.v_min = uint8_t(v_min);
    q.v_max = uint8_t(v_max);
    q.clut_x = uint16_t(clut_x);
    q.clut_y = uint16_t(clut_y);
    q.vram = vram;
    q.vram_words = vram_words;
    return hd_texture_pack_match(pack, &q, out);
}

}  // extern "C"
