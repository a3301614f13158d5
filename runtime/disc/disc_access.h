#pragma once
// The drive's view of the mounted disc: plain functions over an opaque reader handle that merge
// in the mods' disc services and time each host read.
#include <cstdint>

extern "C" {

typedef struct IsoHandle IsoHandle;

IsoHandle* iso_open(const char* path);
void iso_close(IsoHandle* h);
int iso_source_bin_path(IsoHandle* h, char* buf, uint32_t size);
uint32_t iso_sector_count(IsoHandle* h);
int iso_track_count(IsoHandle* h);
uint32_t iso_track_start_lba(IsoHandle* h, int track);
uint32_t iso_track_pregap_lba(IsoHandle* h, int track);
int iso_track_is_audio(IsoHandle* h, int track);
int iso_read_sector(IsoHandle* h, uint32_t lba, uint8_t* buf, uint32_t len);
int iso_read_raw_sector(IsoHandle* h, uint32_t lba, uint8_t* buf, uint32_t len);
int iso_read_subq(IsoHandle* h, uint32_t lba, uint8_t* q, uint32_t len, int* valid);

int iso_cdda_track_count(IsoHandle* h);
uint32_t iso_cdda_track_start_lba(IsoHandle* h, int track);
uint32_t iso_cdda_track_pregap_lba(IsoHandle* h, int track);
int iso_cdda_track_is_audio(IsoHandle* h, int track);
uint32_t iso_cdda_sector_count(IsoHandle* h);
int iso_read_cdda_sector(IsoHandle* h, uint32_t lba, uint8_t* buf, uint32_t len);
int iso_read_cdda_subq(IsoHandle* h, uint32_t lba, uint8_t* q, uint32_t len, int* valid);

void psx_source_subq(uint32_t lba, uint32_t track_start, int track, int audio, uint8_t* out);

// Disc services of the mod runtime, installed by it at start-up. Until then (or after
// installing null) no mod touches the disc: no appended extent, no audio tracks, no patches.
struct DiscModServices {
    uint32_t (*cdda_track_count)(void);
    uint32_t (*cdda_track_start)(int track);
    uint32_t (*disc_extent_start)(void);
    uint32_t (*disc_sector_count)(uint32_t image_sectors);
    void (*patch_disc_sector)(uint32_t lba, int raw, uint8_t* buf, uint32_t len);
    int (*read_cdda_sector)(uint32_t lba, uint8_t* buf, uint32_t len, uint32_t* source_lba);
    int (*read_disc_extent)(uint32_t lba, int raw, uint8_t* buf, uint32_t len);
};
void disc_access_set_mod_services(const DiscModServices* services);

// Timing of sector reads; the host span ring unless a test installs its own.
struct DiscSpanHooks {
    uint64_t (*begin)(void);
    void (*end)(uint32_t kind, uint64_t start, uint32_t value);
};
void disc_access_set_span_hooks(const DiscSpanHooks* hooks);

// Span kind that marks a host read of one disc sector.
enum { kDiscReadSpanKind = 16 };

}  // extern "C"
