#pragma once
// Arithmetic shared by the GTE command files: the 44-bit accumulator, the
// saturations and the hooks between the command set and the precision layers.
#include <algorithm>
#include <cstdint>

#include "runtime/gte/gte.h"
#include "runtime/gte/pgxp_shadow.h"

namespace Lumivane::GTE::detail {

constexpr int64_t A44_MAX = 0x7FFFFFFFFFFLL;
constexpr int64_t A44_MIN = -0x80000000000LL;

constexpr uint32_t MAC_POS[4] = {flag::MAC0_POS, flag::MAC1_POS, flag::MAC2_POS, flag::MAC3_POS};
constexpr uint32_t MAC_NEG[4] = {flag::MAC0_NEG, flag::MAC1_NEG, flag::MAC2_NEG, flag::MAC3_NEG};
constexpr uint32_t IR_SAT[4] = {flag::IR0_SAT, flag::IR1_SAT, flag::IR2_SAT, flag::IR3_SAT};
constexpr uint32_t COLOR_SAT[3] = {flag::COLOR_R_SAT, flag::COLOR_G_SAT, flag::COLOR_B_SAT};

// Adds one term to a MAC channel (1..3): flags an overflow of the running sum
// beyond 44 bits, then wraps it to 44 bits before the next term.
inline int64_t a44(GTEState* s, int ch, int64_t acc, int64_t term)
{
    acc += term;
    if (acc > A44_MAX)
        s->flag |= MAC_POS[ch];
    else if (acc < A44_MIN)
        s->flag |= MAC_NEG[ch];
    return int64_t(uint64_t(acc) << 20) >> 20;
}

inline int shift_of(uint32_t c) { return cmd::sf(c) ? 12 : 0; }

// IRi from MACi clamped to lo..0x7FFF.
inline void sat_ir(GTEState* s, int ch, int32_t lo)
{
    int32_t m = s->mac[ch];
    int32_t v = std::clamp(m, lo, 0x7FFF);
    if (v != m) s->flag |= IR_SAT[ch];
    s->ir[ch] = int16_t(v);
}

inline void sat_ir123(GTEState* s, uint32_t c)
{
    int32_t lo = cmd::lm(c) ? 0 : -0x8000;
    for (int i = 1; i <= 3; ++i) sat_ir(s, i, lo);
}

// MAC0 overflow check of a 64-bit sum.
inline void check_mac0(GTEState* s, int64_t v)
{
    if (v > 0x7FFFFFFFLL)
        s->flag |= flag::MAC0_POS;
    else if (v < -0x80000000LL)
        s->flag |= flag::MAC0_NEG;
}

inline int16_t lo16(uint32_t w) { return int16_t(w & 0xFFFF); }
inline int16_t hi16(uint32_t w) { return int16_t(w >> 16); }
inline uint32_t pack16(int32_t lo, int32_t hi) { return (uint32_t(lo) & 0xFFFF) | (uint32_t(hi) << 16); }

// Perspective projection of vertex i (RTPS, RTPT), including the projection
// enhancements; depth_cue computes MAC0/IR0 from the divide result.
void project_vertex(GTEState* s, uint32_t c, int i, bool depth_cue);
// NCLIP's precise-sign rules and bookkeeping after the native area is known.
void nclip_precision(GTEState* s);

// Precision side tables (owned by the precision file).
extern uint8_t g_replay_sandbox;
extern int32_t g_speculative_depth;
inline bool side_effects_live() { return !g_replay_sandbox; }
void clear_nclip_zero_safe();
// Geometry-correction cache write for a new native SX, SY and its precise 16.16 position.
void geom_cache_write(int32_t sx, int32_t sy, int64_t x, int64_t y);
bool fg_table_allocated();
// Frame-generation note of one projected vertex.
void fg_note(const GTEState& s, int vertex, uint32_t sxy, uint32_t source);
void mvmva_precision(const PgxpMvmvaInputs& in, const GTEState& s);

}  // namespace Lumivane::GTE::detail
