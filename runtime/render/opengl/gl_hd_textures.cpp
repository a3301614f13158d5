// Replacement textures on the OpenGL rasteriser: the cache of uploaded
// replacement images keyed by (image key, session generation), and the lookup
// a textured draw makes under HD-native authority.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "runtime/render/opengl/gl_internal.h"
#include "runtime/textures/gpu_fmv_hd.h"
#include "runtime/textures/gpu_hd_textures.h"

namespace glr {

namespace {

// Turns a textured draw into a GL texture name: hd_texture_for_draw acquires an image, looks it up
// in the cache or uploads it, and releases the image once the texture is ready. The draw path, the
// clear call and the cached query share one static cache, whose entries carry a use clock so that
// the least recently used goes first when space runs out. Batches and queued replays hold bare
// texture names, so they are flushed before textures are deleted. hd_textures_install connects
// mode changes, clearing and queries to the texture layer. The last functions adapt movie-frame
// lookups and their debug text to the renderer's types.
constexpr size_t kCacheEntries = 4096;
constexpr size_t kHintSlots = 8192;
constexpr uint64_t kMiB = 1048576;

struct CacheEntry {
    uint64_t key = 0, generation = 0;
    GLuint tex = 0;
    uint32_t width = 0, height = 0;
    uint64_t bytes = 0, last_use = 0;
};

struct HdCache {
    std::vector<CacheEntry> entries;
    uint64_t bytes = 0, clock = 0;
    // Upper bound for the sum of entry sizes, 2 GiB unless hd_textures_install reads another
    // value.
    uint64_t budget = 2048 * kMiB;
    // 0 means the driver has not been asked yet; the first upload fills it in.
    int32_t max_side = 0;
    // Entry index + 1 by hashed key, so a draw finds its image without scanning the cache.
    std::array<int16_t, kHintSlots> hints{};
};

HdCache& cache()
{
    static HdCache c;
    return c;
}

size_t hint_slot(uint64_t key, uint64_t generation)
{
    // The shift keeps the top 13 bits of the product, so the result runs from 0 to 8191 and
    // matches kHintSlots. Change the two together, or the index can leave the table.
    return size_t(((key ^ (generation * 0x9E3779B97F4A7C15ull)) * 0xD6E8FEB86659FD93ull) >> 51);
}

// A hint is only ever a guess (evictions move entries): its keys are checked,
// and a miss falls back to the scan, which leaves the hint on the entry found.
CacheEntry* find(uint64_t key, uint64_t generation)
{
    HdCache& c = cache();
    // A reference, so the scan below repairs this very slot.
    int16_t& hint = c.hints[hint_slot(key, generation)];
    // 0 marks an unused slot, and a stale hint may point past the end once entries have been
    // erased.
    if (hint > 0 && size_t(hint) <= c.entries.size()) {
        CacheEntry& e = c.entries[size_t(hint) - 1];
        // The pointer holds only until the vector next changes, so use it before any upload or
        // clear.
        if (e.key == key && e.generation == generation) return &e;
    }
    for (size_t i = 0; i < c.entries.size(); ++i) {
        CacheEntry& e = c.entries[i];
        if (e.key == key && e.generation == generation) {
            // i + 1 is at most kCacheEntries, 4096, which fits int16_t; a larger cache would need
            // a wider hint type.
            hint = int16_t(i + 1);
            return &e;
        }
    }
    return nullptr;
}

// Deletes the entry with the smallest use stamp. The caller must have flushed pending draws first,
// as upload does, because they may still name this texture.
void evict_oldest()
{
    HdCache& c = cache();
    auto oldest = std::min_element(c.entries.begin(), c.entries.end(),
                                   [](const CacheEntry& a, const CacheEntry& b) { return a.last_use < b.last_use; });
    if (oldest == c.entries.end()) return;
    gl.DeleteTextures(1, &oldest->tex);
    c.bytes -= oldest->bytes;
    // Later entries move down one place and their hints go stale. An entry at index 10 with hint
    // 11 is now at index 9, so the hint meets another key and find's scan rewrites it to 10.
    c.entries.erase(oldest);
    gpu_hd_textures_note_gl_cache(1);
}

constexpr GLenum kMaxAnisotropy = 0x84FE;      // GL_TEXTURE_MAX_ANISOTROPY_EXT
constexpr GLenum kMaxAnisotropyLimit = 0x84FF;  // GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT

// The driver's anisotropy limit, 0 where it has none; asked once per context.
int32_t anisotropy_limit()
{
    static void* asked_for = nullptr;
    static int32_t limit = 0;
    // The limit belongs to a context, so a different context pointer asks again.
    if (asked_for != rs.ctx) {
        asked_for = rs.ctx;
        // Old errors are cleared so that the check below judges this query alone; a driver that
        // does not know the enum raises an error and gets limit 0.
        drain_gl_errors();
        GLint v = 0;
        gl.GetIntegerv(kMaxAnisotropyLimit, &v);
        limit = gl.GetError() == GL_NO_ERROR ? v : 0;
    }
    return limit;
}

// Makes room, creates the texture and records it in the cache. It returns 0 when the image is
// unusable or GL reports an error, and the draw then keeps its native texels.
GLuint upload(const GpuHdTextureImage& img)
{
    HdCache& c = cache();
    if (c.max_side == 0) gl.GetIntegerv(GL_MAX_TEXTURE_SIZE, &c.max_side);
    // Four bytes per pixel for the full-size level: 1024 x 1024 counts as 4 MiB.
    const uint64_t bytes = uint64_t(img.width) * img.height * 4;
    // Rows must be tightly packed because the transfer below uses a row length of 0. An image
    // larger than the whole budget is refused here, since evicting everything would still not make
    // it fit.
    if (!img.pixels || img.width == 0 || img.height == 0 || img.stride != int32_t(img.width * 4) ||
        int64_t(img.width) > c.max_side || int64_t(img.height) > c.max_side || bytes > c.budget)
        return 0;
    // The flushes cost draw calls, so they run only when the loop below is going to evict.
    if (c.entries.size() >= kCacheEntries || c.bytes + bytes > c.budget) {
        // Pending draws, queued replays included, may still sample a texture about to be deleted.
        flush_flat(SITE_HD_MODE);
        flush_tex(SITE_HD_MODE);
        hiw_flush_queue();
    }
    while (!c.entries.empty() && (c.entries.size() >= kCacheEntries || c.bytes + bytes > c.budget)) evict_oldest();
    CacheEntry e;
    e.key = img.key;
    e.generation = img.generation;
    e.width = img.width;
    e.height = img.height;
    e.bytes = bytes;
    drain_gl_errors();
    gl.GenTextures(1, &e.tex);
    // Unit 2 is where replacement textures are sampled, so the VRAM texture bound on unit 0 stays
    // in place.
    gl.ActiveTexture(GL_TEXTURE2);
    gl.BindTexture(GL_TEXTURE_2D, e.tex);
    // Replacements are larger than what they cover on screen: mipmaps and the
    // player's anisotropy keep them from shimmering when minified.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    if (settings.anisotropy > 1 && anisotropy_limit() > 1)
        gl.TexParameteri(GL_TEXTURE_2D, kMaxAnisotropy, std::min(settings.anisotropy, anisotropy_limit()));
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(img.width), GLsizei(img.height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                  img.pixels);
    gl.GenerateMipmap(GL_TEXTURE_2D);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.ActiveTexture(GL_TEXTURE0);
    // Covers everything since the errors were drained, mipmaps included. Nothing has been recorded
    // yet, so deleting the name is the whole undo.
    if (gl.GetError() != GL_NO_ERROR) {
        gl.DeleteTextures(1, &e.tex);
        return 0;
    }
    // Incrementing first gives the newest entry a stamp above all earlier ones.
    e.last_use = ++c.clock;
    c.entries.push_back(e);
    c.bytes += bytes;
    gpu_hd_textures_note_gl_cache(0);
    return e.tex;
}

void set_mode_hook(int32_t on) { gl_renderer_set_hd_texture_mode(on); }
void take_context_hook(const char* name) { gl_renderer_render_thread_sync(name); }

}  // namespace

GLuint hd_texture_for_draw(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, const int32_t lim[4], int32_t semi,
                           uint32_t twin, float source[4], float& mode)
{
    if (!coh.hd_native_authority || !rs.usable) return 0;
    GpuHdTextureImage img{};
    // A non-negative blend mode collapses to 1 and a negative one to 0: the lookup learns whether
    // the draw is semi-transparent, not which mode it uses.
    if (!gpu_hd_textures_acquire_gl_draw(texpage, clut_x, clut_y, lim, twin, semi >= 0 ? 1 : 0, &img)) return 0;
    GLuint tex = 0;
    if (CacheEntry* e = find(img.key, img.generation)) {
        e->last_use = ++cache().clock;
        tex = e->tex;
    } else {
        tex = upload(img);
    }
    // source and mode are written only for a non-zero result; on 0 the caller's values stay as
    // they were.
    if (tex) {
        source[0] = float(img.source_u);
        source[1] = float(img.source_v);
        source[2] = float(img.source_w);
        source[3] = float(img.source_h);
        mode = float(img.mode);
        gpu_hd_textures_note_applied();
    }
    // Released only now because upload reads the image's pixels. Each path after a successful
    // acquire comes through here.
    gpu_hd_textures_release_image(&img);
    return tex;
}

void hd_note_exec(int32_t kind, int32_t x, int32_t y, int32_t w, int32_t h, int32_t sx, int32_t sy)
{
    // The tracking reads the VRAM copy this thread works on, which already
    // holds the upload or copy recorded before the note.
    switch (kind) {
    case 1: gpu_hd_textures_track_upload(x, y, w, h, nullptr); break;
    case 2: gpu_hd_textures_begin_upload(x, y, w, h); break;
    // The source corner goes first, then the destination.
    case 3: gpu_hd_textures_begin_copy(sx, sy, x, y, w, h); break;
    case 4: gpu_hd_textures_end_copy(); break;
    // Kind 0 lands here, and so does an unknown kind, which drops the rectangle's tracking instead
    // of keeping it.
    default: gpu_hd_textures_invalidate(x, y, w, h); break;
    }
}

void hd_textures_install()
{
    // Text that is not a number parses as 0 and is clamped to 64 MiB; 1000000 becomes 16384 MiB.
    if (const char* mib = std::getenv("PSX_HD_GL_CACHE_MIB"); mib && *mib)
        cache().budget = uint64_t(std::clamp(std::atoll(mib), 64ll, 16384ll)) * kMiB;
    HdTextureRendererHooks hooks{};
    hooks.set_mode = set_mode_hook;
    hooks.clear_cache = gl_renderer_clear_hd_texture_cache;
    hooks.cached = gl_renderer_hd_texture_cached;
    hooks.take_context = take_context_hook;
    gpu_hd_textures_install_renderer(&hooks);
}

}  // namespace glr

extern "C" {

void gl_renderer_clear_hd_texture_cache(void)
{
    // Comes before the first look at the cache, which the render thread also uses.
    gl_renderer_render_thread_sync("clear_hd_texture_cache");
    glr::HdCache& c = glr::cache();
    if (c.entries.empty()) return;
    // Without a usable context there is nothing to delete through, so the names are simply
    // dropped.
    if (glr::rs.usable) {
        glr::flush_flat(glr::SITE_HD_MODE);
        glr::flush_tex(glr::SITE_HD_MODE);
        glr::hiw_flush_queue();
        for (glr::CacheEntry& e : c.entries) gl.DeleteTextures(1, &e.tex);
    }
    c.entries.clear();
    c.hints.fill(0);
    c.bytes = 0;
    // The textured batch would otherwise keep the name of a deleted texture.
    glr::texb.hd_tex = 0;
}

// Reports whether an image is uploaded, without renewing its use stamp, so asking does not delay
// its eviction. Sizes are written only on a hit, and either pointer may be null.
int32_t gl_renderer_hd_texture_cached(uint64_t key, uint64_t generation, uint32_t* width, uint32_t* height)
{
    const glr::CacheEntry* e = glr::find(key, generation);
    if (!e) return 0;
    if (width) *width = e->width;
    if (height) *height = e->height;
    return 1;
}

}  // extern "C"

namespace glr {

bool fmv_hd_lookup(const uint32_t* pixels, int32_t width, int32_t height, int32_t crop_width, const GlFmvHdKey* key,
                   FmvHdFrame* out)
{
    GpuFmvHdTimeline t{};
    // Without a key the timeline stays all zero. The values are positional, so their order must
    // follow the fields of GpuFmvHdTimeline.
    if (key)
        t = GpuFmvHdTimeline{key->guest_cycle,      key->host_frame,    key->timeline_epoch, key->stream_generation,
                             key->stream_start_lba, key->delivered_lba, key->mdec_frames};
    GpuFmvHdFrame frame{};
    if (!out || !gpu_fmv_hd_lookup(pixels, width, height, crop_width, &frame, &t)) return false;
    // Only the pointer is passed on; the pixels are not copied and out does not own them.
    out->rgba = frame.pixels;
    out->width = int32_t(frame.width);
    out->height = int32_t(frame.height);
    out->serial = frame.serial;
    return true;
}

void fmv_hd_reset_tracking() { gpu_fmv_hd_reset_tracking(); }

// Wraps the inner text in braces and always terminates it, cutting it short if needed. The result
// is the inner length plus the two braces, even when the buffer was smaller.
int32_t fmv_hd_debug_json(char* buffer, int32_t size)
{
    if (!buffer || size <= 0) return 0;
    buffer[0] = size > 2 ? '{' : 0;  // too small for "{}": an empty text, still terminated
    const int32_t n = gpu_fmv_hd_debug_json(size > 2 ? buffer + 1 : nullptr, size > 2 ? size_t(size - 2) : 0);
    // Picks the place of the closing brace. With size 10 and n 3 it is index 4, right after the
    // text; with n 20 it is capped at 8, which leaves index 9 for the terminator.
    const int32_t end = std::min(n + 1, size - 2);
    if (size > 2) {
        buffer[end] = '}';
        buffer[end + 1] = 0;
    }
    return n + 2;
}

}  // namespace glr

extern "C" int32_t gl_renderer_hd_texture_mode(void) { return glr::coh.hd_native_authority; }
