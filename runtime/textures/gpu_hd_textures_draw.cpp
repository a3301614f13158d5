// Draw lookup: a textured draw's sampled texel box becomes a query both pack
// layouts answer; the replacement comes back as one image with the rule the
// renderer samples it by. The same query feeds the dump recording.
#include <algorithm>
#include <new>

#include "runtime/textures/gpu_hd_textures_internal.h"

namespace hd_session {

namespace {

// Matches the part limit composition_for clamps to, so it can use every entry of the array.
constexpr uint32_t kMatchCapacity = 64;

// Texture window word (GP0 E2h): masks and offsets in units of 8 texels.
constexpr uint32_t tw_mask_x(uint32_t w) { return w & 31u; }
// The four fields are five bits each, packed from the low end: mask x, mask y, offset x, offset y.
constexpr uint32_t tw_mask_y(uint32_t w) { return (w >> 5) & 31u; }
constexpr uint32_t tw_off_x(uint32_t w) { return (w >> 10) & 31u; }
constexpr uint32_t tw_off_y(uint32_t w) { return (w >> 15) & 31u; }

// The smallest and largest of first..last after the window maps each value.
void window_range(int32_t first, int32_t last, uint32_t mask, uint32_t offset, uint8_t& lo, uint8_t& hi)
{
    // With no mask bits the offset has no effect either, because only offset bits under the mask
    // are applied.
    if (mask == 0) {
        lo = uint8_t(first);
        hi = uint8_t(last);
        return;
    }
    uint32_t mn = 255, mx = 0;
    // Masking can fold the range, so the ends alone don't give the extremes. With mask 2 and
    // offset 0, values 10 to 20 become 10 to 15 and then 0 to 4, which gives lo 0 and hi 15. The
    // span may thus include texels the draw doesn't sample.
    for (int32_t t = first; t <= last; ++t) {
        const uint32_t m = (uint32_t(t) & ~(mask * 8)) | ((offset & mask) * 8);
        mn = std::min(mn, m);
        mx = std::max(mx, m);
    }
    lo = uint8_t(mn);
    hi = uint8_t(mx);
}

// Fills q from the raw draw state, or returns false when there is no VRAM, no box, depth 3 or a
// box outside 0 to 255. Both box ends are inclusive. q only borrows the VRAM pointer, so it
// describes the contents at the time it is used.
bool build_query(uint32_t draw_mode, uint32_t clut_x, uint32_t clut_y, const int32_t* box, uint32_t window,
                 HdTextureDrawQuery& q)
{
    const uint16_t* vram = module().native_vram;
    const uint32_t depth = hd_query::depth_of(draw_mode);
    if (!vram || !box || depth == 3) return false;
    const int32_t u0 = box[0], v0 = box[1], u1 = box[2], v1 = box[3];
    if (u0 < 0 || v0 < 0 || u1 > 255 || v1 > 255 || u1 < u0 || v1 < v0) return false;
    q = HdTextureDrawQuery{};
    q.page_x = uint16_t(hd_query::page_x_of(draw_mode));
    q.page_y = uint16_t(hd_query::page_y_of(draw_mode));
    q.depth = uint8_t(depth);
    window_range(u0, u1, tw_mask_x(window), tw_off_x(window), q.u_min, q.u_max);
    window_range(v0, v1, tw_mask_y(window), tw_off_y(window), q.v_min, q.v_max);
    q.clut_x = uint16_t(clut_x);
    q.clut_y = uint16_t(clut_y);
    q.vram = vram;
    q.vram_words = hd_query::kVramWords;
    return true;
}

// The first failure sets dump_failed, which both callers test, so one error stops further dumps
// and its message stays in last_error.
void record_dump(Session& s, const HdTextureDrawQuery& q, int32_t semi)
{
    char message[256] = "";
    if (duck_texture_pack_dump_draw(s.duck, &q, semi, message, sizeof message) < 0) {
        s.dump_failed = true;
        s.last_error = message;
    }
}

// Leaves the draw without a replacement until the requested image is decoded; a later draw with
// the same match can then pick it up. The match is counted either way.
bool beetle_path(Session& s, const HdTextureDrawQuery& q, Lease& lease, GpuHdTextureImage& image)
{
    HdTextureMatch match{};
    if (hd_texture_pack_match(s.beetle, &q, &match) != 1) return false;
    ++s.stats.matched_draws;
    hd_texture_pack_request_decode(s.beetle, match.texture_hash, match.clut_hash);
    if (hd_texture_pack_acquire_decoded(s.beetle, match.texture_hash, match.clut_hash, &lease.beetle) != 1)
        return false;
    const int32_t t = 4 >> q.depth;
    image.pixels = lease.beetle.pixels;
    image.width = lease.beetle.width;
    image.height = lease.beetle.height;
    image.stride = int32_t(lease.beetle.stride);
    // Match widths and x offsets are in VRAM words, so they are multiplied by the texels per word;
    // heights are already rows.
    image.source_w = match.width * t;
    image.source_h = match.height;
    // Snaps u_min to the start of its word before stepping back: u_min = 13 with t = 4 and
    // x_offset = 2 gives 12 - 8 = 4.
    image.source_u = (q.u_min - q.u_min % t) - match.x_offset * t;
    image.source_v = q.v_min - match.y_offset;
    image.key = hd_pack::key_of(match.texture_hash, match.clut_hash);
    // A match for any CLUT is sampled by the indexed rule instead of the plain one.
    image.mode = match.clut_hash == hd_pack::kAnyClut ? hd_mode::kBeetleIndexed : hd_mode::kBeetle;
    return true;
}

// One part that covers the whole box is handed out as its own image; several parts, or a single
// one that falls short, go through composition_for.
bool duck_path(Session& s, const HdTextureDrawQuery& q, int32_t semi, bool gl, Lease& lease,
               GpuHdTextureImage& image)
{
    DuckTextureMatch matches[kMatchCapacity];
    uint64_t count = 0;
    if (duck_texture_pack_match_parts(s.duck, &q, semi, matches, kMatchCapacity, &count) != 1 || count == 0)
        return false;
    ++s.stats.matched_draws;
    const DuckTextureMatch& m = matches[0];
    // The box's ends are inclusive and the part's are exclusive: a part at 0 with width 64 covers
    // u_max = 63 but not 64.
    const bool covers = count == 1 && m.x <= q.u_min && m.y <= q.v_min && q.u_max < m.x + m.w && q.v_max < m.y + m.h;
    if (covers) {
        uint32_t w = 0, h = 0;
        // When the renderer holds this image for the current generation, no decode is requested.
        // The size comes from its cache, as there are no decoded pixels to take it from.
        if (gl && renderer_cached(m.id, module().generation, &w, &h)) {
            image.pixels = nullptr;
            image.width = w;
            image.height = h;
            image.stride = int32_t(w * 4);
        } else {
            duck_texture_pack_request_decode(s.duck, m.id);
            if (duck_texture_pack_acquire_decoded(s.duck, m.id, &lease.duck) != 1) return false;
            image.pixels = lease.duck.pixels;
            image.width = lease.duck.width;
            image.height = lease.duck.height;
            image.stride = int32_t(lease.duck.stride);
        }
        // The image spans the whole replaced texture, so its place is the texture's origin, not
        // the matched part's x and y.
        image.source_u = m.origin_u;
        image.source_v = m.origin_v;
        image.source_w = m.width;
        image.source_h = m.height;
        image.key = m.id;
        image.mode = m.key.semi_transparent ? hd_mode::kDuckSemi : hd_mode::kDuck;
        return true;
    }
    std::shared_ptr<const Composition> c = composition_for(s, q, matches, uint32_t(count));
    if (!c) return false;
    image.pixels = c->pixels.data();
    image.width = c->width;
    image.height = c->height;
    image.stride = int32_t(c->width * 4);
    // A composition spans exactly the query's box, whatever parts went into it.
    image.source_u = q.u_min;
    image.source_v = q.v_min;
    image.source_w = q.u_max - q.u_min + 1;
    image.source_h = q.v_max - q.v_min + 1;
    image.key = c->key;
    image.mode = hd_mode::kComposition;
    // The lease shares ownership, so image.pixels stays valid even if the cache evicts this
    // composition before the release.
    lease.composition = std::move(c);
    return true;
}

// Releases both pack handles whichever path filled the lease; deleting it drops the composition
// reference.
void release_lease(Lease* lease)
{
    if (!lease) return;
    hd_texture_pixels_release(&lease->beetle);
    duck_texture_pixels_release(&lease->duck);
    delete lease;
}

// Shared body of both acquire calls. It returns 1 with a lease the caller must give back, or 0
// with a blank image that holds nothing.
int32_t acquire(uint16_t draw_mode, uint16_t clut_x, uint16_t clut_y, const int32_t* box, uint32_t window,
                int32_t semi, GpuHdTextureImage* image, bool gl)
{
    if (!image) return 0;
    *image = GpuHdTextureImage{};
    Session* s = active();
    if (!s) return 0;
    ++s->stats.draw_queries;
    HdTextureDrawQuery q;
    if (!build_query(draw_mode, clut_x, clut_y, box, window, q)) return 0;
    // Comes before the replace test, so dumping works with replacements switched off.
    if (s->dump && !s->dump_failed && !dumps_suppressed()) record_dump(*s, q, semi);
    if (!s->replace) return 0;
    Lease* lease = new (std::nothrow) Lease;
    if (!lease) return 0;
    bool ok = false;
    // The composition path allocates and may throw. Nothing may escape through the extern "C"
    // callers, so an exception counts as no replacement and the lease is still released.
    try {
        ok = s->beetle ? beetle_path(*s, q, *lease, *image) : duck_path(*s, q, semi, gl, *lease, *image);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        release_lease(lease);
        *image = GpuHdTextureImage{};
        return 0;
    }
    // Goes with the key: the renderer's cache is asked for both, so images from an earlier
    // generation don't match.
    image->generation = module().generation;
    image->lease = lease;
    ++s->stats.ready_draws;
    return 1;
}

}  // namespace

}  // namespace hd_session

using namespace hd_session;

extern "C" {

// May return an image with null pixels when the renderer already holds it.
int32_t gpu_hd_textures_acquire_gl_draw(uint16_t draw_mode, uint16_t clut_x, uint16_t clut_y, const int32_t* box,
                                        uint32_t texture_window, int32_t semi, GpuHdTextureImage* image)
{
    return acquire(draw_mode, clut_x, clut_y, box, texture_window, semi, image, true);
}

// Passes gl as false, so the renderer's cache is not consulted and a successful result carries its
// pixels.
int32_t gpu_hd_textures_acquire_draw(uint16_t draw_mode, uint16_t clut_x, uint16_t clut_y, const int32_t* box,
                                     uint32_t texture_window, int32_t semi, GpuHdTextureImage* image)
{
    return acquire(draw_mode, clut_x, clut_y, box, texture_window, semi, image, false);
}

// Blanks the image afterwards, so a second call finds a null lease and frees nothing twice.
void gpu_hd_textures_release_image(GpuHdTextureImage* image)
{
    if (!image) return;
    release_lease(image->lease);
    *image = GpuHdTextureImage{};
}

// Records the draw for dumping without looking for a replacement, so there is nothing to release.
// A suppressed draw still counts as a query.
void gpu_hd_textures_observe_draw(int32_t draw_mode, int32_t clut_x, int32_t clut_y, const int32_t rect[4],
                                  uint32_t texture_window, int32_t semi)
{
    Session* s = active();
    if (!s || !s->dump || s->dump_failed) return;
    HdTextureDrawQuery q;
    if (!build_query(uint32_t(draw_mode), uint32_t(clut_x), uint32_t(clut_y), rect, texture_window, q)) return;
    ++s->stats.draw_queries;
    if (dumps_suppressed()) return;
    record_dump(*s, q, semi);
}

}  // extern "C"
