// VRAM tracking for the HD texture session: every VRAM change reaches both
// packs; uploads the Beetle pack knows are kept for a restage after a state
// load, and its tracking travels in save states as the residency block.
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/textures/gpu_hd_textures_internal.h"

namespace hd_session {

namespace {

// Keeps both packs' idea of what lies in VRAM in step with uploads, copies and overwrites. Changes
// first invalidate the affected rectangle; an upload is then read back from native VRAM and
// offered to each pack, while a copy is split into a begin and an end call joined by copy_pending.
// Where a change cannot be followed exactly, tracking is reset as a whole. Uploads known to the
// Beetle pack are also listed in the session, so restage can test them against VRAM again. The
// residency calls save and reload the Beetle tracking, tied to one pack and one VRAM content.
constexpr uint32_t kVramWidth = 1024;
constexpr uint32_t kVramHeight = 512;
constexpr uint32_t kResidencyMagic = 0x52444850u;  // "PHDR"
constexpr uint32_t kResidencyVersion = 2;
// Four 32-bit fields: magic, version, VRAM checksum and pack identity. The pack's own state
// follows directly.
constexpr size_t kResidencyHeader = 16;

bool fits_vram(int32_t w, int32_t h) { return w >= 1 && w <= 1024 && h >= 1 && h <= 512; }

// Masking works because both VRAM sizes are powers of two, and it handles negative input too: -1
// becomes 1023 and 1030 becomes 6.
uint32_t wrap_x(int32_t x) { return uint32_t(x) & (kVramWidth - 1); }
uint32_t wrap_y(int32_t y) { return uint32_t(y) & (kVramHeight - 1); }

void put_u32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The top byte is widened to unsigned before the shift, so a value of 128 or more does not run
// into the sign bit of an int.
uint32_t get_u32(const uint8_t* p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A repeated rectangle keeps its old place in the list. Beyond either limit the oldest go first,
// though the newest always stays: two 1024 x 300 rectangles make 614400 texels, over 524288, so
// the first is dropped.
void remember_restage(Session& s, RestageRect r)
{
    for (const RestageRect& e : s.restage_rects)
        if (e.x == r.x && e.y == r.y && e.w == r.w && e.h == r.h) return;
    s.restage_rects.push_back(r);
    auto texels = [&] {
        uint64_t sum = 0;
        for (const RestageRect& e : s.restage_rects) sum += uint64_t(e.w) * e.h;
        return sum;
    };
    while (s.restage_rects.size() > 1 && (s.restage_rects.size() > kMaxRestageRects || texels() > kMaxRestageTexels))
        s.restage_rects.erase(s.restage_rects.begin());
}

uint32_t vram_crc(const uint16_t* vram) { return hd_texture_crc32_words_le(vram, uint64_t(kVramWidth) * kVramHeight); }

}  // namespace

// Returns false when memory runs out. With x = 1020 and w = 8, a row takes columns 1020 to 1023
// and then 0 to 3.
bool copy_vram_rect(const uint16_t* vram, uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::vector<uint16_t>& out)
{
    try {
        out.resize(size_t(w) * h);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (uint32_t row = 0; row < h; ++row) {
        const uint16_t* line = vram + size_t((y + row) & (kVramHeight - 1)) * kVramWidth;
        for (uint32_t col = 0; col < w; ++col) out[size_t(row) * w + col] = line[(x + col) & (kVramWidth - 1)];
    }
    return true;
}

}  // namespace hd_session

using namespace hd_session;

extern "C" {

// Empty rectangles are ignored. One larger than VRAM resets all tracking, since it has no valid
// wrapped form to hand to the packs.
void gpu_hd_textures_invalidate(int32_t x, int32_t y, int32_t w, int32_t h)
{
    Session* s = active();
    if (!s || w < 1 || h < 1) return;
    if (w <= 1024 && h <= 512) {
        hd_texture_pack_invalidate(s->beetle, wrap_x(x), wrap_y(y), uint32_t(w), uint32_t(h));
        duck_texture_pack_invalidate(s->duck, wrap_x(x), wrap_y(y), uint32_t(w), uint32_t(h));
    } else {
        tracking_reset(*s);
    }
}

void gpu_hd_textures_begin_upload(int32_t x, int32_t y, int32_t w, int32_t h) { gpu_hd_textures_invalidate(x, y, w, h); }

// The pixel argument is unused: the data is read from native VRAM, which must therefore already
// hold the upload when this is called.
void gpu_hd_textures_track_upload(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t*)
{
    Session* s = active();
    const uint16_t* vram = module().native_vram;
    if (!s || !vram || !fits_vram(w, h)) return;
    if (w == 1024 && h == 512) {
        tracking_reset(*s);
        return;
    }
    std::vector<uint16_t> words;
    if (!copy_vram_rect(vram, wrap_x(x), wrap_y(y), uint32_t(w), uint32_t(h), words)) {
        // Without the copied words the upload cannot be identified, so tracking starts afresh.
        tracking_reset(*s);
        return;
    }
    uint32_t hash = 0;
    // The Beetle pack receives the rectangle as packed words, the Duck pack the whole of VRAM plus
    // coordinates.
    hd_texture_pack_track_upload(s->beetle, int32_t(wrap_x(x)), int32_t(wrap_y(y)), uint32_t(w), uint32_t(h),
                                 words.data(), words.size(), &hash);
    duck_texture_pack_track_upload(s->duck, uint16_t(wrap_x(x)), uint16_t(wrap_y(y)), uint16_t(w), uint16_t(h), vram,
                                   uint64_t(kVramWidth) * kVramHeight);
    if (s->beetle && hd_texture_pack_has_texture(s->beetle, hash))
        remember_restage(*s, RestageRect{uint16_t(wrap_x(x)), uint16_t(wrap_y(y)), uint16_t(w), uint16_t(h)});
}

// Must run before the pixels move. The Beetle pack only forgets the destination; the Duck pack may
// carry its tracking across, and a positive result means gpu_hd_textures_end_copy has to finish
// the job. Otherwise its destination is invalidated as well.
void gpu_hd_textures_begin_copy(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    Session* s = active();
    const uint16_t* vram = module().native_vram;
    if (!s || !vram) return;
    s->copy_pending = false;
    if (!fits_vram(w, h)) {
        tracking_reset(*s);
        return;
    }
    hd_texture_pack_invalidate(s->beetle, wrap_x(dx), wrap_y(dy), uint32_t(w), uint32_t(h));
    const int t = duck_texture_pack_begin_copy(s->duck, wrap_x(sx), wrap_y(sy), wrap_x(dx), wrap_y(dy), uint32_t(w),
                                               uint32_t(h), vram, uint64_t(kVramWidth) * kVramHeight);
    s->copy_pending = t > 0;
    if (t <= 0) duck_texture_pack_invalidate(s->duck, wrap_x(dx), wrap_y(dy), uint32_t(w), uint32_t(h));
}

void gpu_hd_textures_end_copy(void)
{
    Session* s = active();
    if (!s || !s->copy_pending) return;
    s->copy_pending = false;
    duck_texture_pack_end_copy(s->duck, module().native_vram, uint64_t(kVramWidth) * kVramHeight);
}

// Tracks a remembered rectangle again only if the words now in VRAM still hash to a known texture,
// because its content may have changed since the upload.
void gpu_hd_textures_restage(void)
{
    Session* s = active();
    if (!s) return;
    tracking_reset(*s);
    const uint16_t* vram = module().native_vram;
    if (!s->beetle || !vram) return;
    std::vector<uint16_t> words;
    for (const RestageRect& r : s->restage_rects) {
        if (!copy_vram_rect(vram, r.x, r.y, r.w, r.h, words)) continue;
        const uint32_t hash = hd_texture_crc32_words_le(words.data(), words.size());
        if (hd_texture_pack_has_texture(s->beetle, hash))
            hd_texture_pack_track_upload(s->beetle, r.x, r.y, r.w, r.h, words.data(), words.size(), nullptr);
    }
}

// On success the caller owns a malloc block of 16 bytes plus the state, so 100 bytes of state give
// a size of 116. On failure both outputs stay null and zero.
int32_t gpu_hd_textures_residency_save(uint8_t** block, size_t* size)
{
    if (block) *block = nullptr;
    if (size) *size = 0;
    const Session* s = active();
    if (!block || !size || !s || !s->beetle) return 0;
    renderer_take_context("hd_residency");
    const uint16_t* vram = module().native_vram;
    if (!vram) return 0;
    uint8_t* state = nullptr;
    size_t n = 0;
    if (hd_texture_pack_tracking_state_save(s->beetle, &state, &n) != 1) return 0;
    auto* out = static_cast<uint8_t*>(std::malloc(kResidencyHeader + n));
    if (!out) {
        std::free(state);
        return 0;
    }
    put_u32(out, kResidencyMagic);
    put_u32(out + 4, kResidencyVersion);
    put_u32(out + 8, vram_crc(vram));
    put_u32(out + 12, hd_texture_pack_identity(s->beetle));
    std::memcpy(out + kResidencyHeader, state, n);
    std::free(state);
    *block = out;
    *size = kResidencyHeader + n;
    return 1;
}

// VRAM must be restored before this call, as its checksum has to equal the saved one. The cheap
// header comparisons come before that pass over 524288 words, and the state is checked before it
// reaches the pack.
int32_t gpu_hd_textures_residency_load(const uint8_t* block, size_t size)
{
    const Session* s = active();
    if (!block || size < kResidencyHeader || !s || !s->beetle) return 0;
    renderer_take_context("hd_residency");
    const uint16_t* vram = module().native_vram;
    if (!vram) return 0;
    if (get_u32(block) != kResidencyMagic || get_u32(block + 4) != kResidencyVersion) return 0;
    if (get_u32(block + 12) != hd_texture_pack_identity(s->beetle)) return 0;
    if (get_u32(block + 8) != vram_crc(vram)) return 0;
    const uint8_t* state = block + kResidencyHeader;
    const size_t n = size - kResidencyHeader;
    if (hd_texture_pack_tracking_state_check(state, n) != 1) return 0;
    return hd_texture_pack_tracking_state_load(s->beetle, state, n);
}

}  // extern "C"
