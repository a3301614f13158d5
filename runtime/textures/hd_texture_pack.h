#pragma once
// Beetle-layout texture packs: PNG replacements named "<texture crc>-<clut crc>"
// (or "-index" for any palette) with an optional "Hashes.ini" of labels. One pack
// object answers lookups, tracks what the game uploads into VRAM, matches draws
// to tracked uploads and decodes replacement images on a worker within a budget.
// Every function accepts a null pack.
#include <cstddef>
#include <cstdint>

#include "runtime/textures/hd_texture_query.h"
#include "runtime/textures/texture_preload.h"

struct HdTexturePack;

struct HdTexturePackInfo {
    const char* root;
    const char* replacement_dir;
    uint64_t png_files;
    uint64_t replacements;
    uint64_t ambiguous;
    uint64_t index_entries;
};

struct HdTextureEntryInfo {
    uint32_t texture_hash;
    uint32_t clut_hash;
    const char* path;
    const char* label;
};

struct HdTextureMatch {
    uint32_t texture_hash;
    uint32_t clut_hash;
    const char* path;
    const char* label;
    uint64_t upload_serial;
    uint16_t width;
    uint16_t height;
    uint16_t x_offset;
    uint16_t y_offset;
};

struct HdTexturePixels {
    const uint8_t* pixels;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    void* holder;
};

namespace hd_pack {
constexpr uint32_t kAnyClut = 0xFFFFFFFFu;
constexpr uint64_t key_of(uint32_t texture_hash, uint32_t clut_hash) {
    return uint64_t(texture_hash) << 32 | clut_hash;
}
}  // namespace hd_pack

extern "C" {

int hd_texture_pack_create(const char* root, HdTexturePack** out, char* message, size_t message_size);
void hd_texture_pack_destroy(HdTexturePack* pack);
void hd_texture_pack_get_info(const HdTexturePack* pack, HdTexturePackInfo* info);
int hd_texture_pack_lookup(const HdTexturePack* pack, uint32_t texture_hash, uint32_t clut_hash,
                           HdTextureEntryInfo* out);
uint32_t hd_texture_pack_identity(const HdTexturePack* pack);
int hd_texture_pack_has_texture(const HdTexturePack* pack, uint32_t texture_hash);
uint32_t hd_texture_crc32_words_le(const uint16_t* words, uint64_t count);
uint32_t hd_texture_hash_clut(const uint16_t* vram, uint64_t vram_words, uint32_t clut_x, uint32_t clut_y,
                              uint8_t depth);

// Upload tracking and invalidation (VRAM words; rectangles wrap at the edges).
int hd_texture_pack_track_upload(HdTexturePack* pack, int32_t x, int32_t y, uint32_t w, uint32_t h,
                                 const uint16_t* pixels, uint64_t pixel_count, uint32_t* out_hash);
void hd_texture_pack_invalidate(HdTexturePack* pack, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void hd_texture_pack_reset_tracking(HdTexturePack* pack);
uint64_t hd_texture_pack_tracking_upload_count(const HdTexturePack* pack);
int hd_texture_pack_debug_uploads_at(const HdTexturePack* pack, uint32_t x, uint32_t y, char* out, size_t size);

// Tracking state image ("HDT1"): the upload tracking moved between pack objects
// and into save states. Save hands out a malloc block the caller frees.
int hd_texture_pack_tracking_state_save(const HdTexturePack* pack, uint8_t** data, size_t* size);
int hd_texture_pack_tracking_state_check(const uint8_t* data, size_t size);
int hd_texture_pack_tracking_state_load(HdTexturePack* pack, const uint8_t* data, size_t size);

// Draw matching: -1 invalid, 0 none, 1 one replacement, 2 ambiguous.
int hd_texture_pack_match(const HdTexturePack* pack, const HdTextureDrawQuery* query, HdTextureMatch* out);
int hd_texture_pack_match_draw(const HdTexturePack* pack, uint32_t mode, int32_t clut_x, int32_t clut_y,
                               int32_t u_min, int32_t u_max, int32_t v_min, int32_t v_max, const uint16_t* vram,
                               uint64_t vram_words, HdTextureMatch* out);

// Decode cache: 1 ready, 0 pending, -1 impossible or failed.
int hd_texture_pack_request_decode(HdTexturePack* pack, uint32_t texture_hash, uint32_t clut_hash);
int hd_texture_pack_acquire_decoded(HdTexturePack* pack, uint32_t texture_hash, uint32_t clut_hash,
                                    HdTexturePixels* out);
void hd_texture_pixels_release(HdTexturePixels* pixels);
void hd_texture_pack_set_decode_budget(HdTexturePack* pack, uint64_t bytes);
int hd_texture_pack_preload(HdTexturePack* pack, uint64_t budget_bytes, uint32_t threads,
                            TexturePreloadStats* stats);

}  // extern "C"
