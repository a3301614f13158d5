#pragma once
// PGXP: a precise (16.16) shadow of every word that may hold a screen
// coordinate, carried through loads, stores, register moves and (in CPU mode)
// arithmetic, so the GPU can draw the unrounded vertex the GTE computed.
#include <cstddef>
#include <cstdint>

#include "runtime/bus/cpu_state.h"

extern "C" {

struct PGXPValue {
    int32_t x;  // 16.16
    int32_t y;  // 16.16
    int16_t z;
    uint16_t flags;
    uint32_t value;  // native word the shadow belongs to
    uint32_t gen;
    float proj[4];  // {x, y, w, H/2}; w doubles as the unclamped depth
};
static_assert(sizeof(PGXPValue) == 36);

// PGXPValue flag bits.
enum : uint16_t {
    PGXP_VALID_X = 1u << 0,
    PGXP_VALID_Y = 1u << 1,
    PGXP_VALID_Z = 1u << 2,
    PGXP_VALID_PROJ = 1u << 3,
    PGXP_OFF_FLOOR_X = 1u << 4,
    PGXP_OFF_FLOOR_Y = 1u << 5,
    PGXP_UNCLAMPED = 1u << 6,
};

// Per-register precise scalar kept in CPU mode.
struct PGXPScalar {
    double v;
    uint32_t value;
    uint32_t gen;
};
static_assert(sizeof(PGXPScalar) == 16);

struct PGXPWordShadow {
    uint32_t addr;
    uint32_t value;
    uint32_t gen;
    uint32_t valid;
    int32_t x, y;
    int16_t z;
    uint16_t flags;
    float proj[4];
};

struct PgxpProjectiveScope {
    int32_t saved_enabled;
    int32_t saved_cpu_mode;
    int32_t open;
};

struct PgxpSessionSettings {
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t cpu_mode;
    float tolerance;
    int32_t position_fallback;
    int32_t tolerance_given;
    int32_t position_fallback_given;
    int32_t preserve_projection;
    int32_t defaults_blocked;
    int32_t culling_blocked;
    int32_t geometry_correction_explicit;
    int32_t perspective_texturing_explicit;
};

struct PgxpSessionReport {
    int32_t setting_geometry, setting_perspective, setting_cpu;
    int32_t env_geometry;
    int32_t env_perspective, env_cpu, env_culling;
    int32_t mod_request;
    int32_t mod_cpu, mod_cull, defaults_blocked, culling_blocked;
    int32_t geometry_explicit, perspective_explicit;
};

// Inputs of one MVMVA as the command used them.
struct PgxpMvmvaInputs {
    uint32_t mx, v, cv, shift;
    int16_t matrix[9];
    int32_t vector[3];
    int32_t translation[3];
};

extern int g_pgxp_active;

// Switches.
int pgxp_set_enabled(int32_t on);
int32_t pgxp_enabled(void);
int32_t pgxp_active(void);
void pgxp_set_cpu_mode(int32_t on);
int32_t pgxp_cpu_mode(void);
void pgxp_set_projection_tracking(int32_t on);
int32_t pgxp_projection_tracking(void);
void pgxp_set_tolerance(float t);
float pgxp_tolerance(void);
void pgxp_set_position_fallback(int32_t on);
int32_t pgxp_position_fallback(void);
void pgxp_set_preserve_projection(int32_t on);
int32_t pgxp_preserve_projection(void);
void pgxp_set_culling(int32_t on);
int32_t pgxp_culling(void);
int32_t pgxp_projective_scope_begin(PgxpProjectiveScope* scope);
void pgxp_projective_scope_end(PgxpProjectiveScope* scope);
void pgxp_mod_request(int32_t enable, int32_t cpu, int32_t cull);
int32_t pgxp_mod_requested(int32_t* cpu, int32_t* cull);
int32_t pgxp_mod_request_take(int32_t* cpu, int32_t* cull);
void psx_pgxp_session_reset(void);
// The decisions psx_pgxp_session_arm answers, one bit each.
enum : int32_t {
    PGXP_ARM_GEOMETRY = 1 << 0,
    PGXP_ARM_PERSPECTIVE = 1 << 1,
    PGXP_ARM_CULLING = 1 << 2,
    PGXP_ARM_CPU_MODE = 1 << 3,
};
int32_t psx_pgxp_session_arm(const PgxpSessionSettings* settings, PgxpSessionReport* out);

// Invalidation, suppression and checkpoints.
void pgxp_invalidate_all(void);
void pgxp_invalidate_word(uint32_t addr);
int32_t pgxp_suppress_begin(void);
int32_t pgxp_suppress_end(void);
void pgxp_checkpoint_begin(void);
void pgxp_checkpoint_rollback(void);
int32_t pgxp_capture_word_shadow(uint32_t addr, uint32_t value, PGXPWordShadow* out);
int32_t pgxp_restore_word_shadow(uint32_t addr, uint32_t value, const PGXPWordShadow* in);
int32_t pgxp_restore_relocated_word_shadow(uint32_t addr, uint32_t value, const PGXPWordShadow* in);

// Instruction hooks, called after the instruction executed.
void psx_pgxp_load(CPUState* ctx, uint32_t instr, uint32_t addr, uint32_t value);
void psx_pgxp_store(CPUState* ctx, uint32_t instr, uint32_t addr, uint32_t value);
void psx_pgxp_alu(CPUState* ctx, uint32_t instr, uint32_t result, uint32_t a, uint32_t b);
void psx_pgxp_muldiv(CPUState* ctx, uint32_t instr, uint32_t hi, uint32_t lo, uint32_t a, uint32_t b);
void psx_pgxp_cop2(CPUState* ctx, uint32_t instr, uint32_t value, uint32_t addr);

struct PgxpHooks {
    void (*load)(CPUState*, uint32_t, uint32_t, uint32_t);
    void (*store)(CPUState*, uint32_t, uint32_t, uint32_t);
    void (*alu)(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t);
    void (*muldiv)(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
    void (*cop2)(CPUState*, uint32_t, uint32_t, uint32_t);
};
extern const PgxpHooks pgxp_hooks_table;

// GTE side.
void pgxp_gte_push_sxy(int32_t x, int32_t y, uint16_t sz, uint32_t sxy);
void pgxp_gte_mark_unclamped(float depth);
void pgxp_gte_set_projection(const float rec[4]);
int32_t pgxp_project_precise(int64_t s1, int64_t s2, int64_t s3, int32_t shift, int32_t ir1, int32_t ir2,
                             uint32_t sz3, uint32_t h, int32_t ofx, int32_t ofy, int32_t num, int32_t den,
                             int32_t* out_x, int32_t* out_y);
int32_t pgxp_ppp_accept(int32_t x, int32_t y, uint32_t sxy);
void pgxp_gte_reg_written(uint32_t reg, uint32_t value);
void pgxp_store_gte_reg(uint32_t addr, uint32_t reg);
void pgxp_gte_op_end(uint32_t op);
void pgxp_gte_mvmva(const PgxpMvmvaInputs* in, const int32_t mac[3], const int16_t ir[3], uint32_t flag);
int32_t pgxp_gte_nclip_precise(const uint32_t sxy[3], int64_t* area);
int32_t pgxp_get_gte_sxy(uint32_t i, int32_t* x, int32_t* y);
int32_t pgxp_get_gte_sxy_checked(uint32_t i, uint32_t value, int32_t check, int32_t* x, int32_t* y);
int32_t pgxp_get_gte_projection(uint32_t i, uint32_t value, float out[4]);
int32_t pgxp_store_flagged_gte_sxy(uint32_t addr, uint32_t reg, uint32_t native, uint32_t stored);

// GPU side.
int32_t pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int32_t nx, int32_t ny, int32_t* x, int32_t* y,
                                uint16_t* depth);
int32_t pgxp_probe_precise_vertex(uint32_t addr, uint32_t word, int32_t nx, int32_t ny);
int32_t pgxp_load_precise_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* depth);
float pgxp_get_unclamped_depth(uint32_t addr, uint32_t word);
int32_t pgxp_load_projection(uint32_t addr, uint32_t word, float out[4]);
int32_t pgxp_accept(int32_t x, int32_t y, int32_t nx, int32_t ny, uint32_t word, uint16_t flags);

// The statistics record pgxp_get_stats copies: 27 counters.
struct PgxpStats {
    uint64_t lookups, dataflow_hit, fallback_hit, native, value_mismatch, trunc_reject, tolerance_reject,
        depth_only, w_valid, produced, swc2_stores, ppp_produced, ppp_window_fallback, tri_precise, tri_mixed,
        tri_native, rect_bypass, rect_partial, nclip_precise, nclip_disagree, nclip_corrected;
    // Precise word lookups for GPU packets and why they missed.
    uint64_t word_lookups, word_hit, word_untracked, word_mismatch, word_partial, word_no_z;
};
static_assert(sizeof(PgxpStats) == 216);

// The byte layout of a triangle-ring record (80 bytes, unaligned fields).
namespace pgxp_tri {
constexpr int SEQ = 0, FRAME = 8, SOURCE = 12, OP = 16, PASS = 17, VERTS = 18, VERT_BYTES = 20;
// Within one vertex: word index, packet word, native x and y, precise x and y, lookup result, depth.
constexpr int V_INDEX = 0, V_WORD = 1, V_NX = 5, V_NY = 7, V_PX = 9, V_PY = 13, V_LOOKUP = 17, V_DEPTH = 18;
}  // namespace pgxp_tri

// A store-ring record: a guest store the shadow followed.
struct PgxpStoreRecord {
    uint64_t seq;
    int32_t frame;
    uint32_t pc;
    uint32_t addr;
    uint32_t value;
    uint8_t kind;  // the store's opcode
    uint8_t src_reg;
    uint8_t src_current;
    uint8_t zero;
    uint16_t src_flags;
    uint16_t word_flags;
    int32_t x, y;
};
static_assert(sizeof(PgxpStoreRecord) == 40);

// A word-miss record: a precise word lookup for a GPU packet that failed.
struct PgxpWordMiss {
    uint64_t seq;
    uint32_t addr;
    uint32_t value;
    uint32_t recorded;
    uint8_t flags;
    uint8_t current;
    uint8_t reason;  // 1 no current shadow, 2 value differs, 3 no position, 4 no depth
};

// Diagnostics.
void pgxp_get_stats(uint8_t* dst);
void pgxp_note_rect_bypass(int32_t which);
void pgxp_note_nclip(int32_t precise_differs, int32_t culled);
void pgxp_note_triangle(int32_t precise_vertices);
void pgxp_note_triangle_detail(const uint8_t record[80]);
uint64_t pgxp_tri_ring(const uint8_t** base, uint32_t* capacity);
uint64_t pgxp_store_ring(const uint8_t** base, uint32_t* capacity);
uint64_t pgxp_word_miss_ring(const uint8_t** base, uint32_t* capacity);
void pgxp_set_trace_sources(const uint32_t* pc, const uint64_t* frame);
int32_t pgxp_debug_shadow(int32_t type, uint32_t index, PGXPValue* out);
// The precise scalar of a register (type 1 general, 2 GTE data, 3 GTE control): 1 when current.
int32_t pgxp_debug_scalar(int32_t type, uint32_t index, double* value, uint32_t* native);

// Ordering-table hints kept for mods.
uint32_t psx_vz_note_wood_batch_ot(uint32_t ot);
uint32_t psx_vz_note_wood_batch_ot_tagged(uint32_t ot, uint32_t tag);
uint32_t psx_vz_wood_batch_ot(void);
void psx_vz_note_sibling_ot_hint(uint32_t ot);
uint32_t psx_vz_sibling_ot_hint(void);

// Test hooks.
void pgxp_test_seed_gte_sxy(uint32_t i, uint32_t value, int32_t x, int32_t y, uint16_t depth, int32_t current);
// Sets general register r's shadow to *v, current (or of an old generation when current is 0).
void pgxp_test_seed_gpr(uint32_t r, const PGXPValue* v, int32_t current);
// Sets general register r's precise scalar to v for the native value (current).
void pgxp_test_seed_gpr_scalar(uint32_t r, double v, uint32_t native);
// Sets the shadow of the word at addr to *v (current, or of an old generation when current is 0).
void pgxp_test_seed_word(uint32_t addr, const PGXPValue* v, int32_t current);
// Sets a GTE register's shadow (type 2 data, 3 control) to *v, current or not, and its scalar.
void pgxp_test_seed_gte(int32_t type, uint32_t index, const PGXPValue* v, int32_t current, double scalar,
                        uint32_t scalar_native);
void pgxp_test_get_gte_sxy(uint32_t i, uint32_t* value, int32_t* x, int32_t* y, uint16_t* depth, int32_t* valid);
uint32_t pgxp_test_generation(void);
void pgxp_test_set_generation(uint32_t gen);
int32_t pgxp_test_suppress_depth(void);
int32_t pgxp_test_active(void);

}  // extern "C"
