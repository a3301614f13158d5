// DuckStation-layout part matching: every replacement whose texture lies under
// the texels a draw samples, found through tracked uploads (texupload names) and
// hashes of texture-page regions (texpage names), in a fixed painting order.
#include <algorithm>


#include "runtime/textures/duck_texture_pack_internal.h"

using namespace duck_pack;

namespace {

// These limits bound the work of one match. Reaching any of the first four sets overflow, which
// throws away the whole result instead of returning a partial set of parts.
constexpr size_t kMaxCandidates = 256;
constexpr uint64_t kMaxExaminations = 4096;
constexpr uint64_t kMaxRegionChecks = 4096;
// Bytes hashed by one scan, counting hash cache misses only. A full 4-bit page is 64 words by 256
// rows, or 32768 bytes, so 128 such pages fit.
constexpr uint64_t kMaxHashedBytes = 4194304;
constexpr size_t kMaxParts = 64;
constexpr size_t kMatchCacheSize = 256;

// Working state of one uncached match. Once overflow is set the candidates are incomplete and must
// not be used.
struct Scan {
    DuckTexturePack& pack;
    const HdTextureDrawQuery& q;
    // Texels per 16-bit VRAM word at the draw's depth. It converts between x positions in words
    // and in texels; rows need no conversion.
    int32_t t;
    std::vector<DuckTextureMatch> candidates;
    uint64_t examinations = 0;
    bool overflow = false;
};

// Checks the replacement's palette against the colours at the draw's CLUT position. Direct-colour
// draws have no palette, so there the key must carry a zero hash.
bool palette_matches(const Scan& s, const DuckTextureKey& key) {
    const HdTextureDrawQuery& q = s.q;
    if (q.depth == 2) return key.palette_hash == 0;
    const uint32_t size = q.depth == 0 ? 16 : 256;
    if (key.palette_max < key.palette_min || key.palette_max >= size) return false;
    if (q.clut_x > 1023 || q.clut_x % 16 != 0 || q.clut_y > 511) return false;
    uint32_t count;
    if (key.palette_min == 0 && key.palette_max == size - 1) {
        // A full palette is cut at the right edge of VRAM instead of being rejected: 256 colours
        // at clut_x 1008 leave 16 words to hash.
        count = std::min<uint32_t>(size, 1024 - q.clut_x);
    } else {
        if (q.clut_x + key.palette_max > 1023) return false;
        count = uint32_t(key.palette_max) - key.palette_min + 1;
    }
    return duck_texture_hash_words_le(q.vram + size_t(q.clut_y) * 1024 + q.clut_x, count) == key.palette_hash;
}

// Records the part of a replacement the draw can sample. Origin is the replacement's top left
// corner in page texels and may be negative; clip is the VRAM rectangle, in words, where its
// texture is known to lie.
void add_candidate(Scan& s, size_t index, int32_t origin_u, int32_t origin_v, const Rect& clip) {
    if (s.candidates.size() >= kMaxCandidates) {
        s.overflow = true;
        return;
    }
    const Entry& entry = s.pack.entries[index];
    const DuckTextureKey& key = entry.key;
    if (!palette_matches(s, key)) return;
    const HdTextureDrawQuery& q = s.q;
    // Intersects clip, replacement and the draw's UV range in page texels, with x1 and y1
    // exclusive. For a 4-bit page at x 64, a clip starting at word 70 begins at texel (70 - 64) *
    // 4 = 24.
    const int32_t x0 = std::max({(int32_t(clip.x) - q.page_x) * s.t, origin_u, int32_t(q.u_min)});
    const int32_t x1 = std::min({(int32_t(clip.x + clip.width) - q.page_x) * s.t, origin_u + key.width,
                                 int32_t(q.u_max) + 1});
    const int32_t y0 = std::max({int32_t(clip.y) - q.page_y, origin_v, int32_t(q.v_min)});
    const int32_t y1 = std::min({int32_t(clip.y + clip.height) - q.page_y, origin_v + key.height,
                                 int32_t(q.v_max) + 1});
    if (x0 >= x1 || y0 >= y1) return;
    DuckTextureMatch m{};
    m.key = key;
    // Ids start at 1, so a zeroed match refers to no entry; subtract 1 to index entries again.
    m.id = index + 1;
    // Borrowed pointer, valid only while the pack's entry keeps this string.
    m.name = entry.name.c_str();
    m.origin_u = origin_u;
    m.origin_v = origin_v;
    m.width = key.width;
    m.height = key.height;
    m.x = x0;
    m.y = y0;
    m.w = uint16_t(x1 - x0);
    m.h = uint16_t(y1 - y0);
    s.candidates.push_back(m);
}

// Charges one index lookup result against the budget. Callers must stop on false, since the scan
// has then overflowed.
bool examine(Scan& s) {
    if (++s.examinations > kMaxExaminations) {
        s.overflow = true;
        return false;
    }
    return true;
}

// Looks up the source hash of each tracked upload touching the draw. Size and position are checked
// before add_candidate, which does the costlier palette hash.
void scan_uploads(Scan& s, const Rect& box) {
    const HdTextureDrawQuery& q = s.q;
    for (const Upload& u : s.pack.uploads) {
        if (s.overflow) return;
        if (!intersects(u.rect, box)) continue;
        const Source& src = *u.source;
        // Marked as soon as the upload touches the draw, even if no replacement is found. A match
        // cache hit skips this scan and so does not mark it.
        u.source->used = true;
        const auto found = s.pack.upload_index[q.depth].find(src.hash);
        if (found == s.pack.upload_index[q.depth].end()) continue;
        for (size_t index : found->second) {
            if (!examine(s)) return;
            const DuckTextureKey& key = s.pack.entries[index].key;
            // The hash covers words in order and not their shape, so 64x2 and 128x1 can share one;
            // the size must be compared as well.
            if (key.source_width != src.rect.width || key.source_height != src.rect.height) continue;
            const int32_t tx = int32_t(src.rect.x) + key.offset_x / s.t;
            const int32_t ty = int32_t(src.rect.y) + key.offset_y;
            if (!(tx < int32_t(box.x + box.width) && int32_t(box.x) < tx + key.width / s.t)) continue;
            if (!(ty < int32_t(box.y + box.height) && int32_t(box.y) < ty + key.height)) continue;
            // The origin follows the whole source rectangle, while visible texels are clipped to
            // u.rect, so what is left of an upload still lines up with the original texture.
            add_candidate(s, index, key.offset_x + s.t * (int32_t(src.rect.x) - q.page_x), ty - q.page_y, u.rect);
            if (s.overflow) return;
        }
    }
}

// Hashes current VRAM under each named page region that touches the draw, then looks for
// replacements with that hash. Regions are in texels relative to the page, so x and width are
// divided by t to get words.
void scan_pages(Scan& s, const Rect& box) {
    const HdTextureDrawQuery& q = s.q;
    uint64_t checks = 0, hashed = 0;
    for (const auto& [packed, group] : s.pack.page_index[q.depth]) {
        if (s.overflow) return;
        const Rect r{q.page_x + group.region[0] / uint32_t(s.t), q.page_y + group.region[1],
                     group.region[2] / uint32_t(s.t), group.region[3]};
        if (!intersects(r, box)) continue;
        if (++checks > kMaxRegionChecks) {
            s.overflow = true;
            return;
        }
        // The key is the rectangle and the VRAM pointer, not the contents, so a cached hash holds
        // only while that memory stays unchanged.
        auto cached = std::find_if(s.pack.hash_cache.begin(), s.pack.hash_cache.end(), [&](const RectHash& h) {
            return h.x == r.x && h.y == r.y && h.w == r.width && h.h == r.height && h.vram == q.vram;
        });
        uint64_t hash;
        if (cached != s.pack.hash_cache.end()) {
            hash = cached->hash;
        } else {
            hashed += uint64_t(r.width) * r.height * 2;
            if (hashed > kMaxHashedBytes) {
                s.overflow = true;
                return;
            }
            hash = duck_texture_hash_rect(q.vram, q.vram_words, r.x, r.y, r.width, r.height);
            if (s.pack.hash_cache_entries > 0) {
                // The oldest hash is dropped first; a limit of zero turns caching off.
                if (s.pack.hash_cache.size() >= s.pack.hash_cache_entries) s.pack.hash_cache.pop_front();
                s.pack.hash_cache.push_back(RectHash{r.x, r.y, r.width, r.height, hash, q.vram});
            }
        }
        const auto found = group.by_hash.find(hash);
        if (found == group.by_hash.end()) continue;
        for (size_t index : found->second) {
            if (!examine(s)) return;
            add_candidate(s, index, int32_t(group.region[0]), int32_t(group.region[1]), r);
            if (s.overflow) return;
        }
    }
}

// Compares what would be drawn and where, leaving out semi_transparent and the id. The opaque and
// ST versions of one texture therefore count as the same part.
bool same_part(const DuckTextureMatch& a, const DuckTextureMatch& b) {
    return a.key.kind == b.key.kind && a.key.mode == b.key.mode && a.key.hash == b.key.hash &&
           a.key.palette_hash == b.key.palette_hash && a.key.palette_min == b.key.palette_min &&
           a.key.palette_max == b.key.palette_max && a.origin_u == b.origin_u && a.origin_v == b.origin_v &&
           a.width == b.width && a.height == b.height && a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// Compares VRAM by address, so cached matches go stale if the words behind it change. vram_words
// is not compared; draw_box checks it before the cache is searched.
bool same_query(const HdTextureDrawQuery& a, const HdTextureDrawQuery& b) {
    return a.vram == b.vram && a.page_x == b.page_x && a.page_y == b.page_y && a.depth == b.depth &&
           a.clut_x == b.clut_x && a.clut_y == b.clut_y && a.u_min == b.u_min && a.u_max == b.u_max &&
           a.v_min == b.v_min && a.v_max == b.v_max;
}

int copy_out(const std::vector<DuckTextureMatch>& list, int result, DuckTextureMatch* out, uint64_t capacity,
             uint64_t* count) {
    // On a short buffer neither out nor count is written, so count keeps the zero set by the
    // caller. An empty list fits even a capacity of zero.
    if (list.size() > capacity) return -1;
    std::copy(list.begin(), list.end(), out);
    *count = list.size();
    return result;
}

}  // namespace

namespace duck_pack {

// Turns the draw's inclusive UV range into a rectangle of VRAM words, failing for malformed or
// out-of-range draws.
bool draw_box(const HdTextureDrawQuery& q, Rect& box) {
    if (!q.vram || q.vram_words < kVramWords || q.depth >= 3 || q.u_max < q.u_min || q.v_max < q.v_min) return false;
    const uint32_t t = duck_names::texels_per_word(q.depth);
    if (q.page_x % 64 != 0 || q.page_x >= 1024 || (q.page_y != 0 && q.page_y != 256)) return false;
    if (q.page_x + 256 / t > 1024 || q.page_x + q.u_max / t >= 1024) return false;
    // Both ends round down to words before the width is taken: 4-bit texels 10 to 21 span words 2
    // to 5, giving width 4, not 3.
    box = {q.page_x + q.u_min / t, uint32_t(q.page_y + q.v_min), q.u_max / t - q.u_min / t + 1,
           uint32_t(q.v_max - q.v_min) + 1};
    return box.y + box.height <= 512;
}

}  // namespace duck_pack

extern "C" {

// Returns 1 with the parts in painting order, 0 for none, 2 if a kept part is ambiguous, or -1 for
// bad arguments, an exceeded limit or a short buffer. Only result 1 delivers parts.
int duck_texture_pack_match_parts(DuckTexturePack* pack, const HdTextureDrawQuery* query, int semi,
                                  DuckTextureMatch* out, uint64_t capacity, uint64_t* count) {
    if (count) *count = 0;
    if (!count || !pack || !query || (!out && capacity > 0)) return -1;
    Rect box;
    if (!draw_box(*query, box)) return 0;
    // Reduced to 0 or 1 so that all nonzero values share a cache entry and compare with the key's
    // flag.
    const int semi_flag = semi != 0;
    for (const MatchCache& m : pack->match_cache)
        if (m.semi == semi_flag && same_query(m.query, *query)) return copy_out(m.matches, m.result, out, capacity, count);
    try {
        Scan s{*pack, *query, int32_t(duck_names::texels_per_word(query->depth)), {}, 0, false};
        scan_uploads(s, box);
        if (!s.overflow) scan_pages(s, box);
        if (s.overflow && !pack->budget_noted) {
            note(*pack, "page candidate geometry/hash budget exceeded");
            pack->budget_noted = true;
        }
        std::vector<DuckTextureMatch> kept;
        if (!s.overflow) {
            for (const DuckTextureMatch& c : s.candidates) {
                auto same = std::find_if(kept.begin(), kept.end(), [&](const DuckTextureMatch& k) { return same_part(k, c); });
                if (same == kept.end()) kept.push_back(c);
                else if (c.key.semi_transparent == semi_flag && same->key.semi_transparent != semi_flag) *same = c;
            }
        }
        int result;
        if (s.overflow) {
            result = -1;
        } else if (kept.empty()) {
            result = 0;
        } else if (kept.size() > kMaxParts) {
            result = -1;
            kept.clear();
        } else if (std::any_of(kept.begin(), kept.end(),
                               [&](const DuckTextureMatch& m) { return pack->entries[m.id - 1].ambiguous; })) {
            result = 2;
            kept.clear();
        } else {
            result = 1;
        }
        std::sort(kept.begin(), kept.end(), [](const DuckTextureMatch& a, const DuckTextureMatch& b) {
            if (a.key.kind != b.key.kind) return a.key.kind > b.key.kind;  // texpage first
            // Larger parts come first so that smaller ones paint over them. Id and position settle
            // ties, as std::sort does not keep the order of equal elements.
            const uint32_t area_a = uint32_t(a.width) * a.height, area_b = uint32_t(b.width) * b.height;
            if (area_a != area_b) return area_a > area_b;
            if (a.id != b.id) return a.id < b.id;
            if (a.y != b.y) return a.y < b.y;
            return a.x < b.x;
        });
        if (pack->match_cache.size() >= kMatchCacheSize) pack->match_cache.pop_front();
        // Stored before copying, and for failures too: a repeated draw skips the scans, and a
        // retry with a larger buffer can succeed.
        pack->match_cache.push_back(MatchCache{*query, semi_flag, result, kept});
        return copy_out(kept, result, out, capacity, count);
    } catch (...) {
        // Allocation can throw, and exceptions must not escape through the C interface.
        return -1;
    }
}

// Finds a single replacement for the whole draw. Parts covering only some of it are ignored, and
// two full covers give 2.
int duck_texture_pack_match_draw(DuckTexturePack* pack, const HdTextureDrawQuery* query, int semi,
                                 DuckTextureMatch* out) {
    if (!out) return -1;
    *out = DuckTextureMatch{};
    if (!pack || !query) return -1;
    DuckTextureMatch parts[kMaxParts];
    uint64_t count = 0;
    const int result = duck_texture_pack_match_parts(pack, query, semi, parts, kMaxParts, &count);
    if (result != 1) return result;
    const DuckTextureMatch* cover = nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        const DuckTextureMatch& p = parts[i];
        // u_max and v_max are inclusive but the part's far edges are exclusive: a draw ending at
        // texel 63 needs an edge of at least 64.
        if (p.x <= query->u_min && p.y <= query->v_min && query->u_max < p.x + p.w && query->v_max < p.y + p.h) {
            if (cover) return 2;
            cover = &p;
        }
    }
    if (!cover) return 0;
    *out = *cover;
    return 1;
}

// Treats the draw as opaque, so an opaque replacement wins over its ST twin.
int duck_texture_pack_match(DuckTexturePack* pack, const HdTextureDrawQuery* query, DuckTextureMatch* out) {
    return duck_texture_pack_match_draw(pack, query, 0, out);
}

}  // extern "C"
