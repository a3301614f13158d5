/*
 * Gives callers a C interface to an opaque pack that follows what is written to VRAM and finds
 * replacement images for draws. A caller creates the pack from a folder, then reports VRAM writes
 * through the tracking calls so that the pack's snapshots keep pace with the memory. A copy inside
 * VRAM is bracketed by a begin call before the data moves and an end call after it. Tracking
 * changes raise the revision, which lets a caller notice that results it kept may be stale.
 * Destroying the pack flushes dumps before freeing it.
 */
#pragma once
// DuckStation-layout texture packs: a "replacements" folder of images named after
// the VRAM content they replace, an optional "config.yaml", and a "dumps" folder
// the runtime writes the game's textures into. Every function accepts a null pack.
#include <cstddef>
#include <cstdint>

#include "runtime/textures/duck_texture_names.h"
#include "runtime/textures/hd_texture_query.h"
#include "runtime/textures/texture_preload.h"

struct DuckTexturePack;

// Field names equal the option names in "config.yaml". The initial values apply to options that
// are absent or invalid.
struct DuckTexturePackConfig {
    // How often an upload may be cut up by later writes that overlap part of it. With 0, the first
    // overlap drops it whole.
    uint16_t MaxVRAMWriteSplits = 0;
    // Widest new upload that may be joined to the one on its left. With 0 nothing is joined, since
    // an upload is at least one word wide.
    uint16_t MaxVRAMWriteCoalesceWidth = 0;
    // The same limit for the height of an upload placed directly below the previous one.
    uint16_t MaxVRAMWriteCoalesceHeight = 0;
    uint16_t DumpTextureWidthThreshold = 16;
    uint16_t DumpTextureHeightThreshold = 16;
    uint16_t DumpVRAMWriteWidthThreshold = 128;
    uint16_t DumpVRAMWriteHeightThreshold = 128;
    bool DumpTexturePages = false;
    bool DumpFullTexturePages = false;
    bool DumpTextureForceAlphaChannel = false;
    bool DumpVRAMWriteForceAlphaChannel = true;
    bool DumpC16Textures = false;
    bool ReducePaletteRange = true;
    // Makes uploads that contain a copy's destination be captured again after the copy instead of
    // being cut or dropped.
    bool ConvertCopiesToWrites = false;
    bool ReplacementScaleLinearFilter = false;
};

struct DuckTexturePackInfo {
    const char* root;
    // Notes, the dump error and the worker error, joined with "; ".
    const char* message;
    uint64_t replacements;
    // Names claimed by more than one file, however many files claim each.
    uint64_t ambiguous;
    // Notes recorded, which include config problems as well as rejected files.
    uint64_t ignored;
    uint64_t dumped_textures;
    uint64_t pending_dump_sources;
    uint64_t pending_observations;
    // Size of the VRAM copies held by the tracked sources, two bytes per word.
    uint64_t snapshot_bytes;
    uint64_t decoded_images;
    uint64_t decode_evictions;
    uint64_t decoded_bytes;
};

// One replacement part found for a draw.
struct DuckTextureMatch {
    DuckTextureKey key;
    uint64_t id;  // entry index + 1
    const char* name;
    int32_t origin_u, origin_v;
    uint16_t width, height;
    int32_t x, y;
    uint16_t w, h;
};

struct DuckTexturePixels {
    const uint8_t* pixels;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    void* holder;
};

extern "C" {

int duck_texture_pack_create(const char* root, DuckTexturePack** out, char* error, size_t error_size);
void duck_texture_pack_destroy(DuckTexturePack* pack);
void duck_texture_pack_get_info(DuckTexturePack* pack, DuckTexturePackInfo* info);
void duck_texture_pack_get_config(const DuckTexturePack* pack, DuckTexturePackConfig* out);
int duck_texture_pack_linear_filter(const DuckTexturePack* pack);
// Starts at 1. Returns 0 for a null pack.
uint64_t duck_texture_pack_revision(const DuckTexturePack* pack);

// Upload and copy tracking (VRAM words).
int duck_texture_pack_track_upload(DuckTexturePack* pack, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                                   const uint16_t* vram, uint64_t vram_words);
// Coordinates wrap at 1024 words and 512 rows, so a write may run over either edge.
void duck_texture_pack_invalidate(DuckTexturePack* pack, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
// Attempts to flush dumps before forgetting uploads, page sources and cached matches.
void duck_texture_pack_reset_tracking(DuckTexturePack* pack);
// Returns 1 when duck_texture_pack_end_copy should follow once VRAM holds the copied data.
int duck_texture_pack_begin_copy(DuckTexturePack* pack, uint32_t src_x, uint32_t src_y, uint32_t dst_x,
                                 uint32_t dst_y, uint32_t w, uint32_t h, const uint16_t* vram, uint64_t vram_words);
// Returns 0 unless a begin call succeeded and has not yet been finished.
int duck_texture_pack_end_copy(DuckTexturePack* pack, const uint16_t* vram, uint64_t vram_words);
int duck_texture_pack_copy_tracking(DuckTexturePack* pack, DuckTexturePack* from);

// Part matching: 1 parts, 0 none, 2 ambiguous, -1 invalid or over budget.
int duck_texture_pack_match_parts(DuckTexturePack* pack, const HdTextureDrawQuery* query, int semi,
                                  DuckTextureMatch* out, uint64_t capacity, uint64_t* count);
int duck_texture_pack_match_draw(DuckTexturePack* pack, const HdTextureDrawQuery* query, int semi,
                                 DuckTextureMatch* out);
int duck_texture_pack_match(DuckTexturePack* pack, const HdTextureDrawQuery* query, DuckTextureMatch* out);

// Dumping.
int duck_texture_pack_dump_draw(DuckTexturePack* pack, const HdTextureDrawQuery* query, int semitransparent,
                                char* error, size_t error_size);
int duck_texture_pack_checkpoint_dumps(DuckTexturePack* pack, char* error, size_t error_size);
int duck_texture_pack_flush_dumps(DuckTexturePack* pack, char* error, size_t error_size);
void duck_texture_pack_reset_dump(DuckTexturePack* pack);

// Decoding: 1 ready, 0 pending, -1 failed or invalid.
void duck_texture_pack_set_decode_budget(DuckTexturePack* pack, uint64_t bytes);
int duck_texture_pack_request_decode(DuckTexturePack* pack, uint64_t entry_number);
int duck_texture_pack_acquire_decoded(DuckTexturePack* pack, uint64_t entry_number, DuckTexturePixels* out);
void duck_texture_pixels_release(DuckTexturePixels* pixels);
int duck_texture_pack_preload(DuckTexturePack* pack, uint64_t cap_bytes, uint32_t threads,
                              TexturePreloadStats* stats);

}  // extern "C"
