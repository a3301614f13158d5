/*
 * Keeps the GTE registers in two forms and converts between them: the 32 data and 32 control words
 * in CPUState, and the typed GTEState that commands work on. A command unpacks the words, runs
 * gte_dispatch on the typed copy and packs the result back. The gte_read_* and gte_write_*
 * functions work on the words directly, while the mfc2, mtc2, cfc2 and ctc2 forms apply matching
 * register rules to a GTEState. Both sides share the helpers for ORGB, LZCR and FLAG, so a
 * register rule has to stay the same in each. The table-driven perspective divide lives here as
 * well.
 */
#include <bit>
#include <cstdlib>

#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/bus/halt.h"
#include "runtime/gte/gte_hooks.h"
#include "runtime/gte/gte_internal.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/bus/render_pass_services.h"

namespace Lumivane::GTE {

using namespace detail;

namespace {

// Data register numbers with a special form.
enum DataReg : uint32_t {
    // These numbers index gte_data directly. SXYP is the port that pushes the screen FIFO and
    // reads back as SXY2; ORGB and LZCR are derived from IR1-IR3 and LZCS.
    VZ0 = 1, VZ1 = 3, VZ2 = 5, RGBC = 6, OTZ = 7, IR0 = 8, IR1 = 9, IR3 = 11,
    SXY0 = 12, SXY1 = 13, SXY2 = 14, SXYP = 15, SZ0 = 16, SZ3 = 19, RGB0 = 20, RES1 = 23,
    MAC0 = 24, MAC3 = 27, IRGB = 28, ORGB = 29, LZCS = 30, LZCR = 31,
};
// Control registers holding a single sign-extended 16-bit value.
constexpr bool ctrl_is_s16(uint32_t r) { return r == 4 || r == 12 || r == 20 || r == 26 || r == 27 || r == 29 || r == 30; }
constexpr uint32_t CTRL_FLAG = 31;

// The extra 257th entry is needed because the rounded index in gte_divide reaches 256 for
// normalised divisors from 0xFFC0 upwards.
uint8_t s_gte_div_table[257];
bool s_gte_div_table_init = false;

void build_div_table()
{
    // Three Newton-Raphson steps towards 2^18 / d, rounded to the table's byte form.
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t d = 0x100 + i;
        // For d = 256 the start value is 768 and the steps give 960, 1020 and 1023. Then (1023 +
        // 1) >> 1 is 512, less 1 is 511, and the byte keeps 255. The dropped 0x100 and the 1 come
        // back through the + 0x101 in gte_divide, which yields 512 again.
        uint32_t x = 1024 - d;
        for (int step = 0; step < 3; ++step) x = (x * (0x80000u - d * x)) >> 18;
        s_gte_div_table[i] = uint8_t(((x + 1) >> 1) - 1);
    }
    s_gte_div_table[256] = s_gte_div_table[255];
    s_gte_div_table_init = true;
}

uint32_t sext16(uint32_t v) { return uint32_t(int32_t(int16_t(v & 0xFFFF))); }
uint32_t zext16(uint32_t v) { return v & 0xFFFF; }

uint32_t pack_color(const uint8_t c[4]) { return c[0] | (c[1] << 8) | (c[2] << 16) | (uint32_t(c[3]) << 24); }
void unpack_color(uint8_t c[4], uint32_t w)
{
    for (int i = 0; i < 4; ++i) c[i] = uint8_t(w >> (8 * i));
}

// Drops the bits a guest cannot set and raises the summary bit from the individual error bits, so
// the summary follows from them and need not be kept up to date by a command.
uint32_t flag_store_form(uint32_t v)
{
    uint32_t f = v & flag::WRITABLE;
    if (v & flag::ERROR_MASK) f |= flag::ERROR;
    return f;
}

// Matrix of 9 halves from 5 control words (4 pairs and a single).
void unpack_matrix(int16_t* m, const uint32_t* w)
{
    for (int i = 0; i < 4; ++i) {
        m[2 * i] = lo16(w[i]);
        m[2 * i + 1] = hi16(w[i]);
    }
    m[8] = lo16(w[4]);
}

void pack_matrix(uint32_t* w, const int16_t* m)
{
    for (int i = 0; i < 4; ++i) w[i] = pack16(m[2 * i], m[2 * i + 1]);
    w[4] = sext16(uint16_t(m[8]));
}

// Spreads three 5-bit fields to IR1-IR3, each shifted up by 7, so a field of 31 becomes 0xF80 and
// gte_orgb turns it back into 31. Entry 0 is left untouched: gte_mtc2 passes the live IR array and
// must keep IR0.
void ir_from_irgb(int16_t ir[4], uint32_t v)
{
    ir[1] = int16_t((v & 0x1F) << 7);
    ir[2] = int16_t((v << 2) & 0xF80);
    ir[3] = int16_t((v >> 3) & 0xF80);
}

void unpack(GTEState& s, const CPUState* cpu)
{
    const uint32_t* d = cpu->gte_data;
    const uint32_t* c = cpu->gte_ctrl;
    for (int i = 0; i < 3; ++i) s.v[i] = {lo16(d[2 * i]), hi16(d[2 * i]), lo16(d[2 * i + 1])};
    s.sxy[0] = d[SXY0];
    s.sxy[1] = d[SXY1];
    s.sxy[2] = d[SXY2];
    // The fourth slot mirrors the newest FIFO entry, because pack() writes all four slots to
    // SXY0-SXYP in one loop.
    s.sxy[3] = d[SXY2];
    for (int i = 0; i < 4; ++i) s.sz[i] = uint16_t(d[SZ0 + i]);
    unpack_color(s.rgbc, d[RGBC]);
    for (int i = 0; i < 3; ++i) unpack_color(s.rgb[i], d[RGB0 + i]);
    s.res1 = d[RES1];
    s.otz = uint16_t(d[OTZ]);
    for (int i = 0; i < 4; ++i) {
        s.mac[i] = int32_t(d[MAC0 + i]);
        s.ir[i] = lo16(d[IR0 + i]);
    }
    s.lzcs = int32_t(d[LZCS]);
    // Recomputed from LZCS instead of loaded, so an outdated LZCR word cannot enter the typed
    // state.
    s.lzcr = gte_lzcr(d[LZCS]);
    unpack_matrix(s.rt, c + 0);
    unpack_matrix(s.llm, c + 8);
    unpack_matrix(s.lcm, c + 16);
    for (int i = 0; i < 3; ++i) {
        s.tr[i] = int32_t(c[5 + i]);
        s.bk[i] = int32_t(c[13 + i]);
        s.fc[i] = int32_t(c[21 + i]);
    }
    s.ofx = int32_t(c[24]);
    s.ofy = int32_t(c[25]);
    s.h = uint16_t(c[26]);
    s.dqa = lo16(c[27]);
    s.dqb = int32_t(c[28]);
    s.zsf3 = lo16(c[29]);
    s.zsf4 = lo16(c[30]);
    s.flag = c[CTRL_FLAG] & flag::WRITABLE;
}

void pack(CPUState* cpu, const GTEState& s)
{
    uint32_t* d = cpu->gte_data;
    uint32_t* c = cpu->gte_ctrl;
    for (int i = 0; i < 3; ++i) {
        d[2 * i] = pack16(s.v[i].x, s.v[i].y);
        d[2 * i + 1] = sext16(uint16_t(s.v[i].z));
    }
    d[RGBC] = pack_color(s.rgbc);
    d[OTZ] = s.otz;
    for (int i = 0; i < 4; ++i) {
        d[IR0 + i] = sext16(uint16_t(s.ir[i]));
        d[MAC0 + i] = uint32_t(s.mac[i]);
        d[SZ0 + i] = s.sz[i];
        d[SXY0 + i] = s.sxy[i];
    }
    for (int i = 0; i < 3; ++i) d[RGB0 + i] = pack_color(s.rgb[i]);
    d[RES1] = s.res1;
    d[IRGB] = d[ORGB] = gte_orgb(s.ir[1], s.ir[2], s.ir[3]);
    d[LZCS] = uint32_t(s.lzcs);
    d[LZCR] = gte_lzcr(uint32_t(s.lzcs));
    pack_matrix(c + 0, s.rt);
    pack_matrix(c + 8, s.llm);
    pack_matrix(c + 16, s.lcm);
    for (int i = 0; i < 3; ++i) {
        c[5 + i] = uint32_t(s.tr[i]);
        c[13 + i] = uint32_t(s.bk[i]);
        c[21 + i] = uint32_t(s.fc[i]);
    }
    c[24] = uint32_t(s.ofx);
    c[25] = uint32_t(s.ofy);
    // H is unsigned in GTEState but its register word is sign-extended: 0x8000 is stored as
    // 0xFFFF8000. unpack() and gte_divide() cut it back to 16 bits, so the projection still sees
    // 0x8000.
    c[26] = sext16(s.h);
    c[27] = sext16(uint16_t(s.dqa));
    c[28] = uint32_t(s.dqb);
    c[29] = sext16(uint16_t(s.zsf3));
    c[30] = sext16(uint16_t(s.zsf4));
    c[CTRL_FLAG] = flag_store_form(s.flag);
}

void derive_orgb(uint32_t* d)
{
    d[IRGB] = d[ORGB] = gte_orgb(lo16(d[IR1]), lo16(d[IR1 + 1]), lo16(d[IR3]));
}

// Shared body of both command entry points. The order matters: the projection hook must run before
// unpack() so that its control words are used, and the notes are taken from the typed result
// before it is packed.
void execute(CPUState* cpu, uint32_t command, bool timed)
{
    const uint32_t op = cmd::op(command);
    const bool projects = op == OP_RTPS || op == OP_RTPT;

    // Control words 0-7 hold the rotation matrix and the translation, the part that is put back
    // after a replaced projection.
    uint32_t saved_ctrl[8];
    bool replaced = false;
    if (projects && g_psx_projection_command) {
        std::copy_n(cpu->gte_ctrl, 8, saved_ctrl);
        replaced = g_psx_projection_command(cpu, command) != 0;
    }

    GTEState s;
    unpack(s, cpu);
    if (projects && side_effects_live()) gte_neighbour_hooks().ws_note_gte_project(op == OP_RTPT ? 3 : 1);
    clear_nclip_zero_safe();
    if (!gte_dispatch(&s, command)) psx_halt_silent(1, "unknown GTE command");
    pgxp_gte_op_end(op);

    if (projects && fg_table_allocated() && side_effects_live()) {
        // The return address register, masked to a physical address, labels the vertices with the
        // guest code that called for the projection.
        uint32_t source = cpu->gpr[31] & 0x1FFFFFFF;
        if (op == OP_RTPT) {
            for (int i = 0; i < 3; ++i) fg_note(s, i, s.sxy[i], source);
        } else {
            // RTPS projects one vertex and leaves it in the newest FIFO slot, so it is noted as
            // vertex 0 from sxy[2]; RTPT fills all three slots.
            fg_note(s, 0, s.sxy[2], source);
        }
    }

    pack(cpu, s);
    // This must follow pack(), which has just written the substituted matrix back to the control
    // words. Without it the guest would read, and later commands would use, values it never
    // loaded.
    if (replaced) std::copy_n(saved_ctrl, 8, cpu->gte_ctrl);
    if (timed) psx_gte_set(cpu, psx_gte_cmd_latency(command));
}

}  // namespace

const uint8_t* gte_div_table()
{
    if (!s_gte_div_table_init) build_div_table();
    return s_gte_div_table;
}

uint32_t gte_divide(uint32_t h, uint32_t sz3, uint32_t* flags)
{
    h &= 0xFFFF;
    sz3 &= 0xFFFF;
    // This test also catches sz3 = 0, since any h is at least 0. From here on sz3 has a set bit,
    // so the shift is at most 15 and the normalised divisor lies in 0x8000-0xFFFF.
    if (h >= sz3 * 2) {
        *flags |= flag::DIVIDE_OVERFLOW;
        return 0x1FFFF;
    }
    const uint8_t* table = gte_div_table();
    int z = std::countl_zero(uint16_t(sz3));
    uint64_t n = uint64_t(h) << z;
    uint32_t d = sz3 << z;
    // Two fixed-point steps refine the table's estimate of the reciprocal. With h = 0x100 and sz3
    // = 0x200 the shift is 6, n is 0x4000 and d is 0x8000; u is 512, d becomes 0x10000 and then
    // 0x20000, and the result is 0x8000, which is 0.5 in 16.16.
    uint32_t u = table[((d & 0x7FC0) + 0x40) >> 7] + 0x101;
    d = (0x2000080 - d * u) >> 8;
    d = (0x80 + d * u) >> 8;
    return uint32_t(std::min<uint64_t>(0x1FFFF, (n * d + 0x8000) >> 16));
}

uint32_t gte_lzcr(uint32_t v)
{
    // Counts the leading bits equal to the sign bit. Inverting negative input turns that into a
    // count of zeros, so 0 and 0xFFFFFFFF both give 32 and 0x00008000 gives 16.
    uint32_t x = (v & 0x80000000u) ? ~v : v;
    return uint32_t(std::countl_zero(x));
}

uint32_t gte_orgb(int16_t ir1, int16_t ir2, int16_t ir3)
{
    auto field = [](int16_t v) -> uint32_t {
        // Clamping comes before the shift: a negative IR gives 0, and anything from 0xF80 up gives
        // 31, so no field can spill into its neighbour.
        if (v <= 0) return 0;
        if (v >= 0xF80) return 31;
        return uint32_t(v) >> 7;
    };
    return field(ir1) | (field(ir2) << 5) | (field(ir3) << 10);
}

uint32_t gte_mfc2(GTEState* s, uint8_t reg)
{
    switch (reg) {
    case 0: case 2: case 4: return pack16(s->v[reg / 2].x, s->v[reg / 2].y);
    case VZ0: case VZ1: case VZ2: return sext16(uint16_t(s->v[reg / 2].z));
    case RGBC: return pack_color(s->rgbc);
    case OTZ: return s->otz;
    case 8: case 9: case 10: case 11: return sext16(uint16_t(s->ir[reg - IR0]));
    case SXY0: case SXY1: case SXY2: return s->sxy[reg - SXY0];
    case SXYP: return s->sxy[2];
    case 16: case 17: case 18: case 19: return s->sz[reg - SZ0];
    case 20: case 21: case 22: return pack_color(s->rgb[reg - RGB0]);
    case RES1: return s->res1;
    case 24: case 25: case 26: case 27: return uint32_t(s->mac[reg - MAC0]);
    case IRGB: case ORGB: return gte_orgb(s->ir[1], s->ir[2], s->ir[3]);
    case LZCS: return uint32_t(s->lzcs);
    case LZCR: return gte_lzcr(uint32_t(s->lzcs));
    default: return 0;
    }
}

void gte_mtc2(GTEState* s, uint8_t reg, uint32_t value)
{
    switch (reg) {
    case 0: case 2: case 4:
        s->v[reg / 2].x = lo16(value);
        s->v[reg / 2].y = hi16(value);
        break;
    case VZ0: case VZ1: case VZ2: s->v[reg / 2].z = lo16(value); break;
    case RGBC: unpack_color(s->rgbc, value); break;
    case OTZ: s->otz = uint16_t(value); break;
    case 8: case 9: case 10: case 11: s->ir[reg - IR0] = lo16(value); break;
    case SXY0: case SXY1: s->sxy[reg - SXY0] = value; break;
    case SXY2: s->sxy[2] = s->sxy[3] = value; break;
    // Writing SXYP pushes the FIFO: the oldest entry is lost and the others move down. The moves
    // must run from oldest to newest or an entry would be overwritten before it is copied.
    case SXYP:
        s->sxy[0] = s->sxy[1];
        s->sxy[1] = s->sxy[2];
        s->sxy[2] = s->sxy[3] = value;
        break;
    case 16: case 17: case 18: case 19: s->sz[reg - SZ0] = uint16_t(value); break;
    case 20: case 21: case 22: unpack_color(s->rgb[reg - RGB0], value); break;
    case RES1: s->res1 = value; break;
    case 24: case 25: case 26: case 27: s->mac[reg - MAC0] = int32_t(value); break;
    case IRGB: ir_from_irgb(s->ir, value); break;
    case LZCS:
        s->lzcs = int32_t(value);
        s->lzcr = gte_lzcr(value);
        break;
    default: break;  // ORGB and LZCR are read-only
    }
}

uint32_t gte_cfc2(GTEState* s, uint8_t reg)
{
    if (reg > 31) return 0;
    // Only the matrix words are filled in, and only those are returned from the array; the switch
    // below takes the remaining registers from their own fields.
    uint32_t w[32];
    pack_matrix(w + 0, s->rt);
    pack_matrix(w + 8, s->llm);
    pack_matrix(w + 16, s->lcm);
    if (reg < 5) return w[reg];
    if (reg >= 8 && reg < 13) return w[reg];
    if (reg >= 16 && reg < 21) return w[reg];
    switch (reg) {
    case 5: case 6: case 7: return uint32_t(s->tr[reg - 5]);
    case 13: case 14: case 15: return uint32_t(s->bk[reg - 13]);
    case 21: case 22: case 23: return uint32_t(s->fc[reg - 21]);
    case 24: return uint32_t(s->ofx);
    case 25: return uint32_t(s->ofy);
    case 26: return sext16(s->h);
    case 27: return sext16(uint16_t(s->dqa));
    case 28: return uint32_t(s->dqb);
    case 29: return sext16(uint16_t(s->zsf3));
    case 30: return sext16(uint16_t(s->zsf4));
    default: return flag_store_form(s->flag);
    }
}

void gte_ctc2(GTEState* s, uint8_t reg, uint32_t value)
{
    // The fifth word of a matrix carries one element, so its upper half is ignored. Reading it
    // back gives the sign extension of the low half.
    auto set_pair = [&](int16_t* m, uint32_t idx) {
        if (idx < 4) {
            m[2 * idx] = lo16(value);
            m[2 * idx + 1] = hi16(value);
        } else {
            m[8] = lo16(value);
        }
    };
    if (reg < 5) return set_pair(s->rt, reg);
    if (reg >= 8 && reg < 13) return set_pair(s->llm, reg - 8u);
    if (reg >= 16 && reg < 21) return set_pair(s->lcm, reg - 16u);
    switch (reg) {
    case 5: case 6: case 7: s->tr[reg - 5] = int32_t(value); break;
    case 13: case 14: case 15: s->bk[reg - 13] = int32_t(value); break;
    case 21: case 22: case 23: s->fc[reg - 21] = int32_t(value); break;
    case 24: s->ofx = int32_t(value); break;
    case 25: s->ofy = int32_t(value); break;
    case 26: s->h = uint16_t(value); break;
    case 27: s->dqa = lo16(value); break;
    case 28: s->dqb = int32_t(value); break;
    case 29: s->zsf3 = lo16(value); break;
    case 30: s->zsf4 = lo16(value); break;
    case CTRL_FLAG: s->flag = flag_store_form(value); break;
    default: break;
    }
}

}  // namespace Lumivane::GTE

using namespace Lumivane::GTE;

extern "C" {

// Charges the command's latency to the CPU timing; psx_hle_gte_execute does the same work without
// it.
void gte_execute(CPUState* cpu, uint32_t command) { execute(cpu, command, true); }

void psx_hle_gte_execute(CPUState* cpu, uint32_t command) { execute(cpu, command, false); }

uint32_t gte_read_data(CPUState* cpu, uint32_t reg)
{
    reg &= 0xFF;
    if (reg > 31) return 0;
    const uint32_t* d = cpu->gte_data;
    // Extends or derives on read, so the result is right even if the backing words were filled
    // without going through gte_write_data.
    switch (reg) {
    case VZ0: case VZ1: case VZ2: case 8: case 9: case 10: case 11: return sext16(d[reg]);
    case OTZ: case 16: case 17: case 18: case 19: return zext16(d[reg]);
    case SXYP: return d[SXY2];
    case IRGB: case ORGB: return gte_orgb(lo16(d[IR1]), lo16(d[IR1 + 1]), lo16(d[IR3]));
    case LZCR: return gte_lzcr(d[LZCS]);
    default: return d[reg];
    }
}

uint32_t gte_read_ctrl(CPUState* cpu, uint32_t reg)
{
    reg &= 0xFF;
    if (reg > 31) return 0;
    return ctrl_is_s16(reg) ? sext16(cpu->gte_ctrl[reg]) : cpu->gte_ctrl[reg];
}

// Brings every word to the form a register read would give. Running it twice changes nothing
// further, and sources such as SXY2, IR1-IR3 and LZCS are settled before the words derived from
// them.
void gte_cpu_canonicalize_backing(CPUState* cpu)
{
    uint32_t* d = cpu->gte_data;
    uint32_t* c = cpu->gte_ctrl;
    for (uint32_t r : {VZ0, VZ1, VZ2}) d[r] = sext16(d[r]);
    for (uint32_t r = IR0; r <= IR3; ++r) d[r] = sext16(d[r]);
    d[OTZ] = zext16(d[OTZ]);
    for (uint32_t r = SZ0; r <= SZ3; ++r) d[r] = zext16(d[r]);
    d[SXYP] = d[SXY2];
    derive_orgb(d);
    d[LZCR] = gte_lzcr(d[LZCS]);
    for (uint32_t r = 0; r < 32; ++r)
        if (ctrl_is_s16(r)) c[r] = sext16(c[r]);
    c[CTRL_FLAG] = flag_store_form(c[CTRL_FLAG]);
}

void gte_canonicalize_cpu_state(CPUState* cpu)
{
    gte_cpu_canonicalize_backing(cpu);
    // Only this entry point drops the precision timeline. The register writes call the backing
    // function alone, so an ordinary write keeps it.
    gte_precision_timeline_invalidate();
}

void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value)
{
    reg &= 0xFF;
    if (reg > 31) return;
    clear_nclip_zero_safe();
    // Normalises the whole set before the write, since the push and the ORGB derivation below read
    // neighbouring words.
    gte_cpu_canonicalize_backing(cpu);
    uint32_t* d = cpu->gte_data;
    auto notify = [&](uint32_t r) {
        if (side_effects_live()) pgxp_gte_reg_written(r, value);
    };
    switch (reg) {
    case VZ0: case VZ1: case VZ2: case IR0: d[reg] = sext16(value); break;
    case 9: case 10: case 11:
        d[reg] = sext16(value);
        derive_orgb(d);
        break;
    case OTZ: case 16: case 17: case 18: case 19: d[reg] = zext16(value); break;
    case SXY0: case SXY1:
        d[reg] = value;
        notify(reg);
        break;
    case SXY2:
        d[SXY2] = d[SXYP] = value;
        notify(SXY2);
        break;
    case SXYP:
        // The precision shadow is told SXYP, not SXY2, so that it can tell a push from a plain
        // overwrite of the top entry.
        d[SXY0] = d[SXY1];
        d[SXY1] = d[SXY2];
        d[SXY2] = d[SXYP] = value;
        notify(SXYP);
        break;
    case IRGB: {
        int16_t ir[4];
        ir_from_irgb(ir, value);
        for (int i = 1; i <= 3; ++i) d[IR0 + i] = sext16(uint16_t(ir[i]));
        // Equals what derive_orgb would give, because each field went into its IR register as
        // field << 7.
        d[IRGB] = d[ORGB] = value & 0x7FFF;
        break;
    }
    // ORGB cannot be written: the value is dropped and the word derived again from IR1-IR3. LZCR
    // below is treated alike.
    case ORGB: derive_orgb(d); break;
    case LZCS:
        d[LZCS] = value;
        d[LZCR] = gte_lzcr(value);
        break;
    case LZCR: d[LZCR] = gte_lzcr(d[LZCS]); break;
    default: d[reg] = value; break;
    }
}

void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value)
{
    reg &= 0xFF;
    if (reg > 31) return;
    clear_nclip_zero_safe();
    gte_cpu_canonicalize_backing(cpu);
    if (reg == CTRL_FLAG)
        cpu->gte_ctrl[reg] = flag_store_form(value);
    else
        cpu->gte_ctrl[reg] = ctrl_is_s16(reg) ? sext16(value) : value;
}

}  // extern "C"
