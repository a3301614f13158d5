/*
 * Carries out the geometry coprocessor's arithmetic commands on an unpacked register state. The
 * operation number in the command word picks a command in gte_dispatch, and each command runs its
 * body inside flagged, which brackets it with the FLAG clear and the error summary. Bodies are
 * built from small steps that pass values on mostly through the state: sums land in MAC, are
 * saturated into IR, and may then be pushed into the colour FIFO. Order matters, because a step
 * reads the MAC or IR values the previous one left and then overwrites them.
 */
#include <cstdlib>

#include "runtime/gte/gte_internal.h"
#include "runtime/gte/pgxp_shadow.h"

namespace Lumivane::GTE {

using namespace detail;

namespace {

// Clears FLAG, runs the body, then raises the error summary from the flag mask.
template <typename F>
inline void flagged(GTEState* s, F&& body)
{
    // One clear per command, not per vertex, lets the bits of all three passes of a triple command
    // add up before the summary.
    s->flag = 0;
    body();
    if (s->flag & flag::ERROR_MASK) s->flag |= flag::ERROR;
}

inline int16_t mat(const int16_t* m, int row, int col) { return m[row * 3 + col]; }

// Colour FIFO push from MAC1-MAC3 >> 4 with the CODE byte of RGBC.
void push_color(GTEState* s)
{
    // The oldest entry is replaced first; moving entry 2 down before entry 1 would leave two
    // copies of it.
    std::copy_n(s->rgb[1], 4, s->rgb[0]);
    std::copy_n(s->rgb[2], 4, s->rgb[1]);
    for (int i = 0; i < 3; ++i) {
        // MAC 0x0FF0 gives 255 with no flag, 0x1000 gives 256 and is clamped with the flag raised,
        // and a negative MAC becomes 0, also flagged.
        int32_t v = s->mac[i + 1] >> 4;
        int32_t c = std::clamp(v, 0, 255);
        if (c != v) s->flag |= COLOR_SAT[i];
        s->rgb[2][i] = uint8_t(c);
    }
    s->rgb[2][3] = s->rgbc[3];
}

// MAC1-3 = (T*0x1000 + M*V) >> s, accumulated through 44 bits; no saturation.
void mat_vec(GTEState* s, uint32_t c, const int16_t* m, const int32_t* t, int32_t vx, int32_t vy, int32_t vz)
{
    int sh = shift_of(c);
    for (int i = 0; i < 3; ++i) {
        // A null t means no translation. Terms go in one at a time because an overflow of the
        // running sum is flagged even if a later term brings it back into range. With sf set, a
        // matrix entry of 0x1000 and a component of 100 add 409600, which the shift turns back
        // into 100.
        int64_t acc = a44(s, i + 1, 0, int64_t(t ? t[i] : 0) << 12);
        acc = a44(s, i + 1, acc, int64_t(mat(m, i, 0)) * vx);
        acc = a44(s, i + 1, acc, int64_t(mat(m, i, 1)) * vy);
        acc = a44(s, i + 1, acc, int64_t(mat(m, i, 2)) * vz);
        s->mac[i + 1] = int32_t(acc >> sh);
    }
}

// Light transform of vertex n: IR = sat(L * V).
void light_transform(GTEState* s, uint32_t c, int n)
{
    mat_vec(s, c, s->llm, nullptr, s->v[n].x, s->v[n].y, s->v[n].z);
    sat_ir123(s, c);
}

// Light colour: IR = sat(BK*0x1000 + LCM * IR).
void light_color(GTEState* s, uint32_t c)
{
    // IR must already hold the light intensities; they are passed by value, so writing MAC and IR
    // does not disturb the inputs.
    mat_vec(s, c, s->lcm, s->bk, s->ir[1], s->ir[2], s->ir[3]);
    sat_ir123(s, c);
}

// Depth cue towards the far colour from the pre-values m.
void depth_cue(GTEState* s, uint32_t c, const int64_t m[3])
{
    // First IR becomes the distance from m to the far colour, then MAC becomes m plus IR0 times
    // that distance. With sf set, m = 0x800000 (colour 128), FC = 0xFF0 and IR0 = 0x800, the
    // distance is 0x7F0 and MAC ends as 0xBF8, which push_color turns into 191, halfway from 128
    // to 255.
    int sh = shift_of(c);
    for (int i = 0; i < 3; ++i) {
        int64_t acc = a44(s, i + 1, 0, int64_t(s->fc[i]) << 12);
        acc = a44(s, i + 1, acc, -m[i]);
        s->mac[i + 1] = int32_t(acc >> sh);
        // The lower bound ignores the lm bit: a far colour below the start value needs a negative
        // distance, or the fade could not go down.
        sat_ir(s, i + 1, -0x8000);
    }
    for (int i = 0; i < 3; ++i) {
        // The start value comes from m, since the first loop has overwritten IR; callers that
        // derive m from IR must do so beforehand.
        int64_t acc = a44(s, i + 1, 0, m[i]);
        acc = a44(s, i + 1, acc, int64_t(s->ir[0]) * s->ir[i + 1]);
        s->mac[i + 1] = int32_t(acc >> sh);
    }
    sat_ir123(s, c);
}

// Pre-values colour * IR * 16 of DPCL, CDP and NCDS.
void color_ir_prevalues(const GTEState* s, int64_t m[3])
{
    // An IR of 0x1000 acts as 1.0: colour 0x80 then gives 0x800000, the same as 0x80 << 16 in
    // gte_dpcs.
    for (int i = 0; i < 3; ++i) m[i] = (int64_t(s->rgbc[i]) * s->ir[i + 1]) << 4;
}

// Colour output: MAC = (colour * IR * 16) >> s; saturate; push.
void color_output(GTEState* s, uint32_t c)
{
    int sh = shift_of(c);
    int64_t m[3];
    // Taken before sat_ir123 replaces the IR values it multiplies.
    color_ir_prevalues(s, m);
    for (int i = 0; i < 3; ++i) s->mac[i + 1] = int32_t(m[i] >> sh);
    sat_ir123(s, c);
    push_color(s);
}

// Lit colour without the RGBC multiply; only the CODE byte of RGBC reaches the FIFO.
void ncs_one(GTEState* s, uint32_t c, int n)
{
    light_transform(s, c, n);
    light_color(s, c);
    push_color(s);
}

// Same lighting as ncs_one, but the result is multiplied by the RGBC colour before the push.
void nccs_one(GTEState* s, uint32_t c, int n)
{
    light_transform(s, c, n);
    light_color(s, c);
    color_output(s, c);
}

// Lighting, RGBC multiply and fade to the far colour; the product stays unshifted in m so that
// depth_cue works at full precision.
void ncds_one(GTEState* s, uint32_t c, int n)
{
    light_transform(s, c, n);
    light_color(s, c);
    int64_t m[3];
    color_ir_prevalues(s, m);
    depth_cue(s, c, m);
    push_color(s);
}

// Average of screen Z values scaled by ZSF into OTZ.
void average_z(GTEState* s, int16_t zsf, int64_t sum)
{
    // The clamp tests the 64-bit product, not the truncated MAC0. A factor of 0x555 (about a third
    // of 0x1000) and a sum of 300 give 409500, so OTZ is 99.
    int64_t v = int64_t(zsf) * sum;
    check_mac0(s, v);
    s->mac[0] = int32_t(v);
    if (v < 0) {
        s->otz = 0;
        s->flag |= flag::SZ3_OTZ_SAT;
    } else if ((v >> 12) > 0xFFFF) {
        s->otz = 0xFFFF;
        s->flag |= flag::SZ3_OTZ_SAT;
    } else {
        s->otz = uint16_t(v >> 12);
    }
}

}  // namespace

void gte_rtps(GTEState* s, uint32_t c)
{
    flagged(s, [&] { project_vertex(s, c, 0, true); });
}

void gte_rtpt(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        // Only the last vertex asks for the depth cue, so MAC0 and IR0 describe vertex 2 when the
        // command ends.
        project_vertex(s, c, 0, false);
        project_vertex(s, c, 1, false);
        project_vertex(s, c, 2, true);
    });
}

void gte_nclip(GTEState* s, uint32_t)
{
    flagged(s, [&] {
        // Cross product of two triangle edges, twice the signed area: (0,0), (10,0), (0,10) give
        // 100, and swapping two vertices flips the sign.
        int64_t x0 = lo16(s->sxy[0]), y0 = hi16(s->sxy[0]);
        int64_t x1 = lo16(s->sxy[1]), y1 = hi16(s->sxy[1]);
        int64_t x2 = lo16(s->sxy[2]), y2 = hi16(s->sxy[2]);
        int64_t v = x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1);
        check_mac0(s, v);
        s->mac[0] = int32_t(v);
        // Must follow the MAC0 store, which it reads and may replace; the overflow flags still
        // describe the native area.
        nclip_precision(s);
    });
}

void gte_avsz3(GTEState* s, uint32_t)
{
    // Widened before adding and multiplying, since three depths of 0xFFFF times a large factor
    // exceed 32 bits.
    flagged(s, [&] { average_z(s, s->zsf3, int64_t(s->sz[1]) + s->sz[2] + s->sz[3]); });
}

void gte_avsz4(GTEState* s, uint32_t)
{
    flagged(s, [&] { average_z(s, s->zsf4, int64_t(s->sz[0]) + s->sz[1] + s->sz[2] + s->sz[3]); });
}

void gte_op(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        int sh = shift_of(c);
        // Cross product of the rotation matrix diagonal with IR. Each difference of two 16-bit
        // products fits 32 bits even unshifted, so no MAC overflow check is needed.
        int64_t d1 = s->rt[0], d2 = s->rt[4], d3 = s->rt[8];
        int64_t i1 = s->ir[1], i2 = s->ir[2], i3 = s->ir[3];
        s->mac[1] = int32_t((i3 * d2 - i2 * d3) >> sh);
        s->mac[2] = int32_t((i1 * d3 - i3 * d1) >> sh);
        s->mac[3] = int32_t((i2 * d1 - i1 * d2) >> sh);
        sat_ir123(s, c);
    });
}

void gte_sqr(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        int sh = shift_of(c);
        // Squares are not negative, so the lm bit makes no difference here.
        for (int i = 1; i <= 3; ++i) s->mac[i] = int32_t((int64_t(s->ir[i]) * s->ir[i]) >> sh);
        sat_ir123(s, c);
    });
}

void gte_gpf(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        int sh = shift_of(c);
        // IR0 is the common factor: IR0 = 0x800 halves each IR when sf is set.
        for (int i = 1; i <= 3; ++i) s->mac[i] = int32_t((int64_t(s->ir[0]) * s->ir[i]) >> sh);
        sat_ir123(s, c);
        push_color(s);
    });
}

void gte_gpl(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        int sh = shift_of(c);
        // MAC is scaled up to the level of the products before the sum. With sf set, MAC 100, IR0
        // 0x800 and IR 50 give (409600 + 102400) >> 12 = 125. The unsigned cast keeps the left
        // shift defined for a negative MAC.
        for (int i = 1; i <= 3; ++i)
            s->mac[i] = int32_t((int64_t(uint64_t(int64_t(s->mac[i])) << sh) + int64_t(s->ir[0]) * s->ir[i]) >> sh);
        sat_ir123(s, c);
        push_color(s);
    });
}

void gte_dpcs(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        int64_t m[3] = {int64_t(s->rgbc[0]) << 16, int64_t(s->rgbc[1]) << 16, int64_t(s->rgbc[2]) << 16};
        depth_cue(s, c, m);
        push_color(s);
    });
}

void gte_dpct(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        // Reads entry 0 each time: the push shifts the FIFO, so the next old colour moves to the
        // front and after three passes all three are replaced.
        for (int n = 0; n < 3; ++n) {
            int64_t m[3] = {int64_t(s->rgb[0][0]) << 16, int64_t(s->rgb[0][1]) << 16, int64_t(s->rgb[0][2]) << 16};
            depth_cue(s, c, m);
            push_color(s);
        }
    });
}

void gte_dpcl(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        int64_t m[3];
        color_ir_prevalues(s, m);
        depth_cue(s, c, m);
        push_color(s);
    });
}

void gte_intpl(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        // Scaled by 12 bits so that with sf set and IR0 = 0 the shift returns IR unchanged.
        int64_t m[3] = {int64_t(s->ir[1]) << 12, int64_t(s->ir[2]) << 12, int64_t(s->ir[3]) << 12};
        depth_cue(s, c, m);
        push_color(s);
    });
}

void gte_cdp(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        // No light transform here: IR1-IR3 must already hold the light intensities, as in gte_cc.
        light_color(s, c);
        int64_t m[3];
        color_ir_prevalues(s, m);
        depth_cue(s, c, m);
        push_color(s);
    });
}

void gte_cc(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        light_color(s, c);
        color_output(s, c);
    });
}

void gte_ncs(GTEState* s, uint32_t c)
{
    flagged(s, [&] { ncs_one(s, c, 0); });
}

void gte_nct(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        // Each pass reloads IR from its own vertex, and the FIFO ends up holding the colours of
        // vertices 0, 1 and 2 in that order.
        for (int n = 0; n < 3; ++n) ncs_one(s, c, n);
    });
}

void gte_nccs(GTEState* s, uint32_t c)
{
    flagged(s, [&] { nccs_one(s, c, 0); });
}

void gte_ncct(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        for (int n = 0; n < 3; ++n) nccs_one(s, c, n);
    });
}

void gte_ncds(GTEState* s, uint32_t c)
{
    flagged(s, [&] { ncds_one(s, c, 0); });
}

void gte_ncdt(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        for (int n = 0; n < 3; ++n) ncds_one(s, c, n);
    });
}

void gte_mvmva(GTEState* s, uint32_t c)
{
    flagged(s, [&] {
        // Declared outside the switch because m may point at it until the end of the command.
        int16_t faulty[9];
        const int16_t* m;
        switch (cmd::mx(c)) {
        case 0: m = s->rt; break;
        case 1: m = s->llm; break;
        case 2: m = s->lcm; break;
        default: {
            // The console's missing fourth matrix reads these values.
            int16_t r4 = int16_t(s->rgbc[0] << 4);
            int16_t row[9] = {int16_t(-r4), r4, s->ir[0], s->rt[2], s->rt[2], s->rt[2], s->rt[4], s->rt[4], s->rt[4]};
            std::copy_n(row, 9, faulty);
            m = faulty;
            break;
        }
        }
        int32_t vx, vy, vz;
        // Copied out of IR now, since the results overwrite IR before the precision call needs the
        // inputs.
        if (cmd::vec(c) == 3) {
            vx = s->ir[1];
            vy = s->ir[2];
            vz = s->ir[3];
        } else {
            const GTEVertex& v = s->v[cmd::vec(c)];
            vx = v.x;
            vy = v.y;
            vz = v.z;
        }
        // Stays null for cv 3, which means a zero translation.
        const int32_t* t = nullptr;
        switch (cmd::cv(c)) {
        case 0: t = s->tr; break;
        case 1: t = s->bk; break;
        case 2: t = s->fc; break;
        default: break;
        }
        int sh = shift_of(c);
        if (cmd::cv(c) == 2) {
            // The far-colour translation is lost: only its first sum reaches the flags.
            for (int i = 0; i < 3; ++i) {
                int64_t first = a44(s, i + 1, 0, int64_t(t[i]) << 12);
                first = a44(s, i + 1, first, int64_t(mat(m, i, 0)) * vx);
                int64_t shifted = first >> sh;
                if (shifted < -0x8000 || shifted > 0x7FFF) s->flag |= IR_SAT[i + 1];
                // Starts again from zero, so MAC holds only the second and third products; the
                // translation and first product survive only as flags.
                int64_t acc = a44(s, i + 1, 0, int64_t(mat(m, i, 1)) * vy);
                acc = a44(s, i + 1, acc, int64_t(mat(m, i, 2)) * vz);
                s->mac[i + 1] = int32_t(acc >> sh);
            }
            sat_ir123(s, c);
        } else {
            mat_vec(s, c, m, t, vx, vy, vz);
            sat_ir123(s, c);
        }
        // Runs after MAC and IR are final, because it hands these results over together with the
        // inputs.
        PgxpMvmvaInputs in{};
        in.mx = cmd::mx(c);
        in.v = cmd::vec(c);
        in.cv = cmd::cv(c);
        in.shift = uint32_t(sh);
        std::copy_n(m, 9, in.matrix);
        in.vector[0] = vx;
        in.vector[1] = vy;
        in.vector[2] = vz;
        for (int i = 0; i < 3; ++i) in.translation[i] = t ? t[i] : 0;
        mvmva_precision(in, *s);
    });
}

bool gte_dispatch(GTEState* s, uint32_t c)
{
    // Only the low 6 bits select the command; an unknown number leaves the state, FLAG included,
    // untouched.
    switch (cmd::op(c)) {
    case OP_RTPS: gte_rtps(s, c); return true;
    case OP_NCLIP: gte_nclip(s, c); return true;
    case OP_OP: gte_op(s, c); return true;
    case OP_DPCS: gte_dpcs(s, c); return true;
    case OP_INTPL: gte_intpl(s, c); return true;
    case OP_MVMVA: gte_mvmva(s, c); return true;
    case OP_NCDS: gte_ncds(s, c); return true;
    case OP_CDP: gte_cdp(s, c); return true;
    case OP_NCDT: gte_ncdt(s, c); return true;
    case OP_NCCS: gte_nccs(s, c); return true;
    case OP_CC: gte_cc(s, c); return true;
    case OP_NCS: gte_ncs(s, c); return true;
    case OP_NCT: gte_nct(s, c); return true;
    case OP_SQR: gte_sqr(s, c); return true;
    case OP_DPCL: gte_dpcl(s, c); return true;
    case OP_DPCT: gte_dpct(s, c); return true;
    case OP_AVSZ3: gte_avsz3(s, c); return true;
    case OP_AVSZ4: gte_avsz4(s, c); return true;
    case OP_RTPT: gte_rtpt(s, c); return true;
    case OP_GPF: gte_gpf(s, c); return true;
    case OP_GPL: gte_gpl(s, c); return true;
    case OP_NCCT: gte_ncct(s, c); return true;
    default: return false;
    }
}

}  // namespace Lumivane::GTE
