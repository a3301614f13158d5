#pragma once
// GTE precision side tables: the geometry-correction cache (precise position
// per integer screen position), the precise sign of recent NCLIP results and
// the frame-generation source table, with the scopes and checkpoints that keep
// them truthful while guest code is re-run speculatively.
#include <cstdint>

extern "C" {

struct GteFgSourceRecord {
    uint32_t seq;
    uint32_t hash;
    uint32_t source;
    int32_t view_x, view_y, view_z;
    uint32_t h;
};
static_assert(sizeof(GteFgSourceRecord) == 28);

struct GteNclipStatEntry {
    uint32_t key;
    uint32_t count;
    uint32_t third;   // disagreements, or precise-positive answers for zero decisions
    uint32_t fourth;  // no-precise (or saturated) count
    uint32_t last_frame;
};
static_assert(sizeof(GteNclipStatEntry) == 20);

// Geometry correction.
void gte_geometry_correction_set(int32_t on);
int32_t gte_geometry_correction_enabled(void);
int32_t gte_geometry_correction_hits(void);
void gte_geometry_correction_stats(int32_t* lookups, int32_t* hits, int32_t* miss_unrec, int32_t* miss_ambig);
int32_t gte_geometry_correction_lookup(uint32_t sxy, int32_t* x, int32_t* y);
int32_t gte_geometry_correction_lookup_probe(uint32_t sxy, int32_t* x, int32_t* y);

// Timeline scopes and checkpoints.
void gte_precision_timeline_invalidate(void);
int32_t gte_precision_speculative_begin(void);
void gte_precision_speculative_end(void);
int32_t gte_replay_side_effects_begin(void);
int32_t gte_replay_side_effects_end(void);
void gte_precision_checkpoint_begin(void);
void gte_precision_checkpoint_rollback(void);

// Precision word hooks.
void gte_precision_store_word(uint32_t addr, uint32_t reg);
int32_t gte_precision_load_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* depth);
void gte_precision_tracking_set(int32_t on);
void gte_precision_invalidate_word(void);

// Precise NCLIP.
void gte_nclip_exact_set_enabled(int32_t on);
int32_t gte_nclip_exact_enabled(void);
int32_t gte_nclip_exact_sign(int32_t native, uint32_t site);
int32_t gte_nclip_native_wide_sign(int32_t native, int32_t* sign);
int32_t gte_nclip_native_wide_previous_sign(int32_t native, int32_t* sign);
int32_t gte_nclip_zero_positive(int32_t flag, uint32_t site);
void gte_nclip_precise_stats(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements);
int32_t gte_nclip_func_stats(GteNclipStatEntry* items, int32_t capacity);
int32_t gte_nclip_site_stats(GteNclipStatEntry* items, int32_t capacity);
void gte_nclip_stats_reset(void);

// Frame-generation sources.
void gte_fg_source_set(int32_t on);
int32_t gte_fg_source_enabled(void);
int32_t gte_fg_source_lookup(uint32_t sxy, GteFgSourceRecord out[2]);

// Diagnostic rings that hold nothing.
uint32_t gte_rtp_ring_total(void);
uint32_t gte_latch_total(void);
uint32_t gte_intpl_ring_total(void);
uint32_t gte_get_exec_count(void);
int32_t gte_rtp_ring_dump_json(char* buffer, int32_t capacity);
int32_t gte_latch_dump_json(char* buffer, int32_t capacity);
int32_t gte_intpl_ring_dump_json(char* buffer, int32_t capacity);
int32_t gte_fstat_dump_json(char* buffer, int32_t capacity);

}  // extern "C"
