#pragma once
// Shadow stores and the small rules every PGXP file shares.
#include <cstdint>

#include "runtime/gte/pgxp_shadow.h"

namespace pgxp_detail {

constexpr uint32_t REG_HI = 32;
constexpr uint32_t REG_LO = 33;
constexpr int GPR_SHADOWS = 34;

struct Shadows {
    PGXPValue gpr[GPR_SHADOWS];
    PGXPScalar gpr_sc[GPR_SHADOWS];
    PGXPValue gte_data[32];
    PGXPScalar gte_data_sc[32];
    PGXPValue gte_ctrl[32];
    PGXPScalar gte_ctrl_sc[32];
};

// What the shadow counts; pgxp_get_stats hands it out as a PgxpStats.
struct Stats {
    uint64_t vertex_requests;
    uint64_t vertex_shadow_hits;
    uint64_t vertex_cache_hits;
    uint64_t vertex_misses;
    uint64_t vertex_value_mismatch;
    uint64_t vertex_depth_only;
    uint64_t vertex_reject_integer;
    uint64_t vertex_reject_tolerance;
    uint64_t vertex_precise;
    uint64_t vertex_precise_depth;
    uint64_t tri_all;
    uint64_t tri_some;
    uint64_t tri_none;
    uint64_t rect_bypass[2];
    uint64_t nclip_decisions;
    uint64_t nclip_precise_differs;
    uint64_t nclip_culled;
    uint64_t fifo_pushes;
    uint64_t ppp_accepts;
    uint64_t ppp_rejects;
    uint64_t gte_reg_stores;
    uint64_t word_lookups;
    uint64_t word_hits;
    uint64_t word_misses[4];  // by reason, 1..4
};

extern Shadows g_sh;
extern uint32_t g_gen;
extern int32_t g_cpu_mode;
extern Stats g_stats;

inline bool current(const PGXPValue& v) { return v.gen == g_gen; }
inline bool current(const PGXPScalar& s) { return s.gen == g_gen; }
inline bool scalar_for(const PGXPScalar& s, uint32_t value) { return s.gen == g_gen && s.value == value; }

// Forget the parts of a shadow that no longer match the live word, then record it.
inline void validate(PGXPValue& s, uint32_t v)
{
    if (s.value != v) s.flags &= uint16_t(~(PGXP_VALID_PROJ | PGXP_UNCLAMPED));
    if ((s.value & 0xFFFF) != (v & 0xFFFF) && (s.flags & PGXP_VALID_X))
        s.flags &= uint16_t(~(PGXP_VALID_X | PGXP_VALID_Z | PGXP_OFF_FLOOR_X));
    if ((s.value >> 16) != (v >> 16) && (s.flags & PGXP_VALID_Y))
        s.flags &= uint16_t(~(PGXP_VALID_Y | PGXP_VALID_Z | PGXP_OFF_FLOOR_Y));
    s.value = v;
}

inline PGXPValue void_of(uint32_t v)
{
    PGXPValue s{};
    s.value = v;
    s.gen = g_gen;
    return s;
}

inline PGXPValue copy_validated(const PGXPValue& src, uint32_t v)
{
    if (!current(src)) return void_of(v);
    PGXPValue d = src;
    validate(d, v);
    return d;
}

inline void void_scalar(PGXPScalar& s) { s = PGXPScalar{}; }
inline void set_scalar(PGXPScalar& s, double v, uint32_t value) { s = {v, value, g_gen}; }

// Shadow of a guest word, or null when the address has none. Writers go
// through word_for_write so an open checkpoint can log the old contents.
PGXPValue* word_shadow(uint32_t addr);
PGXPValue* word_for_write(uint32_t addr);
void note_word_miss(uint32_t addr, uint32_t value, const PGXPValue* s, uint8_t reason);

// Appends a store to the store ring.
void note_store(uint8_t kind, uint32_t addr, uint32_t value, uint8_t src_reg, const PGXPValue* src,
                const PGXPValue* word);

// Usable precise X (Y) of a shadow for an operand value.
inline bool usable_x(const PGXPValue& s, uint32_t v)
{
    return current(s) && !(s.flags & PGXP_UNCLAMPED) && (s.flags & PGXP_VALID_X) && (s.value & 0xFFFF) == (v & 0xFFFF);
}
inline bool usable_y(const PGXPValue& s, uint32_t v)
{
    return current(s) && !(s.flags & PGXP_UNCLAMPED) && (s.flags & PGXP_VALID_Y) && (s.value >> 16) == (v >> 16);
}

}  // namespace pgxp_detail
