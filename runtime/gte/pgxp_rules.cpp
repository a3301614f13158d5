/*
 * Carries fractional coordinates alongside the guest's integer values, from memory through the
 * general registers and the GTE and back. Each hook receives an instruction with its native result
 * and replaces the destination's shadow, either derived from the operand shadows or void. A
 * PGXPValue describes a word as a pair, X for the low half and Y for the high half in 16.16, with
 * a depth; a PGXPScalar describes the whole word as one number, and the hooks give one to a
 * general register only in CPU mode. A record counts only while its generation is current and its
 * stored native value matches.
 */
#include <algorithm>
#include <cmath>
#include <utility>
#include <optional>

#include "runtime/bus/mips_isa.h"
#include "runtime/gte/pgxp_internal.h"

using namespace pgxp_detail;

namespace {

// Instruction fields and opcodes the hooks distinguish.
int32_t simm_of(uint32_t i) { return int32_t(mips::simm16(i)); }

enum : uint32_t {
    OP_SPECIAL = 0x00, OP_ADDI = 0x08, OP_ADDIU = 0x09, OP_ANDI = 0x0C, OP_ORI = 0x0D, OP_XORI = 0x0E,
    OP_LUI = 0x0F, OP_COP2 = 0x12, OP_LH = 0x21, OP_LWL = 0x22, OP_LW = 0x23, OP_LHU = 0x25, OP_LWR = 0x26,
    OP_SB = 0x28, OP_SH = 0x29, OP_SWL = 0x2A, OP_SW = 0x2B, OP_SWR = 0x2E, OP_LWC2 = 0x32, OP_SWC2 = 0x3A,
};
enum : uint32_t {
    F_SLL = 0x00, F_SRL = 0x02, F_SRA = 0x03, F_SLLV = 0x04, F_SRLV = 0x06, F_SRAV = 0x07, F_MFHI = 0x10,
    F_MTHI = 0x11, F_MFLO = 0x12, F_MTLO = 0x13, F_MULT = 0x18, F_MULTU = 0x19, F_DIV = 0x1A, F_DIVU = 0x1B,
    F_ADD = 0x20, F_ADDU = 0x21, F_SUB = 0x22, F_SUBU = 0x23, F_AND = 0x24, F_OR = 0x25, F_XOR = 0x26,
    F_NOR = 0x27,
};
enum : uint32_t { COP_MF = 0, COP_CF = 2, COP_MT = 4, COP_CT = 6 };
constexpr uint32_t SXY2 = 14, SXYP = 15;

bool fits_s16(uint32_t v) { return int32_t(v) == int16_t(v & 0xFFFF); }
// Accepts both extensions of a half: 0xFFFFFFF0 passes as signed and 0x0000FFF0 as unsigned.
bool fits_16(uint32_t v) { return fits_s16(v) || v <= 0xFFFF; }
uint32_t lo_half(uint32_t v) { return v & 0xFFFF; }
uint32_t hi_half(uint32_t v) { return v >> 16; }

// Precise scalar of a general register holding v (CPU mode).
std::optional<double> scalar_of(uint32_t reg, uint32_t v)
{
    if (reg == 0) return std::nullopt;
    const PGXPScalar& sc = g_sh.gpr_sc[reg];
    if (scalar_for(sc, v)) return sc.v;
    const PGXPValue& s = g_sh.gpr[reg];
    // Falls back to the pair shadow when the word is really one 16-bit number, which means that Y
    // holds nothing but the extension bits of v.
    if (current(s) && s.value == v && (s.flags & PGXP_VALID_X) && (s.flags & PGXP_VALID_Y) && fits_16(v) &&
        s.y == int32_t(v & 0xFFFF0000u)) {
        double x = s.x / 65536.0;
        // X is kept as a signed half. For v = 0x0000FFF0 an X of -16.0 must read as 65520.0, so
        // 65536 is added.
        if (v >= 0x8000 && v <= 0xFFFF) x += 65536.0;
        return x;
    }
    return std::nullopt;
}

// Allows the precise value to sit one integer below or above the native one, as separate rounding
// can cause: for native 100, anything between 99 and 102, both ends excluded.
bool within_window(double s, int32_t native) { return s > native - 1.0 && s < native + 2.0; }

// A precise 16.16 coordinate consistent with the 16-bit native value n.
bool consistent(int64_t p, int32_t n, bool off_floor)
{
    int64_t d = p - (int64_t(n) << 16);
    // The same window as within_window, in 16.16: more than n - 1 and less than n + 2.
    if (off_floor) return d >= -0xFFFF && d <= 0x1FFFF;
    uint32_t h = uint32_t(n) & 0xFFFF;
    uint32_t sign = n < 0 ? 1 : 0;
    // The low 11 bits read as a signed number. Only when they are away from the range limits, and
    // bits 11 and 12 repeat the sign, may the preserved projection differ more widely: more than n
    // - 4 and less than n + 5. Otherwise the integer parts must be equal.
    int32_t n11 = int32_t(h << 21) >> 21;
    bool sign_copies = ((h >> 11) & 1) == sign && ((h >> 12) & 1) == sign;
    if (!pgxp_preserve_projection() || n11 < -1023 || n11 > 1022 || !sign_copies) return (p >> 16) == n;
    return d >= -0x3FFFF && d <= 0x4FFFF;
}

bool has_depth(const PGXPValue& s) { return current(s) && (s.flags & PGXP_VALID_Z) && s.z != 0; }

// Destination from two operands by the bitwise rule.
PGXPValue bitwise(const PGXPValue* A, uint32_t va, const PGXPValue* B, uint32_t vb, uint32_t r)
{
    PGXPValue d = void_of(r);
    static const PGXPValue none{};
    if (!A) A = &none;
    if (!B) B = &none;
    // The operand with depth goes first, so it is preferred as the source of both halves and its
    // depth has a chance to survive.
    if (!has_depth(*A) && has_depth(*B)) {
        std::swap(A, B);
        std::swap(va, vb);
    }
    const PGXPValue* x_from = nullptr;
    const PGXPValue* y_from = nullptr;
    for (auto [op, v] : {std::pair{A, va}, std::pair{B, vb}}) {
        if (x_from) break;
        // A half can be inherited if the operation left its low 11 bits alone. Masking or setting
        // the bits above them moves the coordinate by a whole number, which is added below: X =
        // 291.5 with half 0x0123 and result 0x0923 becomes 2339.5.
        if (usable_x(*op, v) && consistent(op->x, int16_t(lo_half(v)), op->flags & PGXP_OFF_FLOOR_X) &&
            ((lo_half(r) ^ lo_half(v)) & 0x07FF) == 0) {
            d.x = op->x + int32_t(((r - v) & 0xFFFF) << 16);
            d.flags |= PGXP_VALID_X | (op->flags & PGXP_OFF_FLOOR_X);
            x_from = op;
        }
    }
    // A half that the operation cleared is known exactly, so it is valid without a source. The
    // same goes for Y when the result fits in 16 bits.
    if (!x_from && lo_half(r) == 0) {
        d.x = 0;
        d.flags |= PGXP_VALID_X;
    }
    for (auto [op, v] : {std::pair{A, va}, std::pair{B, vb}}) {
        if (y_from) break;
        if (usable_y(*op, v) && consistent(op->y, int16_t(hi_half(v)), op->flags & PGXP_OFF_FLOOR_Y) &&
            ((hi_half(r) ^ hi_half(v)) & 0x07FF) == 0) {
            d.y = op->y + int32_t((hi_half(r) - hi_half(v)) << 16);
            d.flags |= PGXP_VALID_Y | (op->flags & PGXP_OFF_FLOOR_Y);
            y_from = op;
        }
    }
    if (!y_from && r <= 0xFFFF) {
        d.y = 0;
        d.flags |= PGXP_VALID_Y;
    }
    // Depth belongs to a vertex, so it passes on only if both halves came from one operand and the
    // other operand has no depth to compete with it.
    if (x_from && x_from == y_from) {
        const PGXPValue* other = x_from == A ? B : A;
        if (has_depth(*x_from) && !has_depth(*other)) {
            d.z = x_from->z;
            d.flags |= PGXP_VALID_Z;
        }
    }
    return d;
}

// Scalar of the destination of an ALU operation (CPU mode), or none.
std::optional<double> alu_scalar(uint32_t instr, uint32_t result, uint32_t a, uint32_t b)
{
    uint32_t op = mips::op(instr), rs = mips::rs(instr), rt = mips::rt(instr);
    if (op == OP_ADDI || op == OP_ADDIU) {
        // Comparing the recomputed sum with the result makes sure that the operand given is the
        // one the instruction really used.
        if (rs == 0 || a + uint32_t(simm_of(instr)) != result) return std::nullopt;
        if (auto s = scalar_of(rs, a)) return *s + simm_of(instr);
        return std::nullopt;
    }
    if (op != OP_SPECIAL) return std::nullopt;
    switch (uint32_t f = mips::funct(instr)) {
    case F_SLL: case F_SRL: case F_SRA: case F_SLLV: case F_SRLV: case F_SRAV: {
        // For shifts a is the value of rt and b the count. A right shift keeps the fraction the
        // integer loses: 5 >> 1 is 2, while the scalar becomes 2.5.
        auto s = scalar_of(rt, a);
        if (!s) return std::nullopt;
        uint32_t n = b & 31;
        if (f == F_SLL || f == F_SLLV) {
            if ((a << n) != result) return std::nullopt;
            return std::ldexp(*s, int(n));
        }
        // A logical shift reads a negative word as a large unsigned number, whereas its scalar is
        // signed, so the two would no longer agree.
        if ((f == F_SRL || f == F_SRLV) && int32_t(a) < 0) return std::nullopt;
        return std::ldexp(*s, -int(n));
    }
    case F_MFHI: case F_MFLO: {
        const PGXPScalar& sc = g_sh.gpr_sc[f == F_MFHI ? REG_HI : REG_LO];
        if (scalar_for(sc, result)) return sc.v;
        return std::nullopt;
    }
    case F_MTHI: case F_MTLO: return scalar_of(rs, a);
    case F_ADD: case F_ADDU: case F_SUB: case F_SUBU: {
        auto sa = scalar_of(rs, a), sb = scalar_of(rt, b);
        if (!sa && !sb) return std::nullopt;
        bool add = f == F_ADD || f == F_ADDU;
        if ((add ? a + b : a - b) != result) return std::nullopt;
        // One precise operand is enough; the other takes part as its signed integer, and register
        // 0 as 0.
        double x = sa ? *sa : double(int32_t(rs ? a : 0));
        double y = sb ? *sb : double(int32_t(rt ? b : 0));
        return add ? x + y : x - y;
    }
    case F_OR:
        // OR with register 0 is a move and keeps the scalar. Other bitwise operations have no
        // meaning for a single number.
        if (rs == 0) return scalar_of(rt, result);
        if (rt == 0) return scalar_of(rs, result);
        return std::nullopt;
    default: return std::nullopt;
    }
}

// Destination shadow of an ADD/ADDU/SUB/SUBU on two precise-capable operands.
PGXPValue add_sub(uint32_t rs, uint32_t a, uint32_t rt, uint32_t b, uint32_t result, bool add)
{
    if (!g_cpu_mode) return void_of(result);
    // The halves are treated as separate coordinates, so a carry or borrow between them rules the
    // pair out. 0x0000FFFF + 1 gives lo = 0x10000 and a void result; a borrow wraps lo above
    // 0xFFFF and is caught by the same test.
    uint32_t lo = add ? lo_half(a) + lo_half(b) : lo_half(a) - lo_half(b);
    if (lo > 0xFFFF || (add ? a + b : a - b) != result) return void_of(result);
    const PGXPValue& A = g_sh.gpr[rs];
    const PGXPValue& B = g_sh.gpr[rt];
    bool ax = rs && usable_x(A, a), ay = rs && usable_y(A, a);
    bool bx = rt && usable_x(B, b), by = rt && usable_y(B, b);
    if (!ax && !ay && !bx && !by) return void_of(result);
    // A half without a precise value enters as its integer with a zero fraction, so 10.5 + 3
    // yields 13.5. The sums are made in 64 bits and cut to 32, which gives the same bits whether a
    // half was read as signed or unsigned.
    int64_t xa = ax ? A.x : int64_t(lo_half(a)) << 16, ya = ay ? A.y : int64_t(int32_t(a & 0xFFFF0000u));
    int64_t xb = bx ? B.x : int64_t(lo_half(b)) << 16, yb = by ? B.y : int64_t(int32_t(b & 0xFFFF0000u));
    PGXPValue d = void_of(result);
    d.x = int32_t(add ? xa + xb : xa - xb);
    d.y = int32_t(add ? ya + yb : ya - yb);
    d.flags = PGXP_VALID_X | PGXP_VALID_Y;
    if (ax && (A.flags & PGXP_OFF_FLOOR_X)) d.flags |= PGXP_OFF_FLOOR_X;
    if (bx && (B.flags & PGXP_OFF_FLOOR_X)) d.flags |= PGXP_OFF_FLOOR_X;
    if (ay && (A.flags & PGXP_OFF_FLOOR_Y)) d.flags |= PGXP_OFF_FLOOR_Y;
    if (by && (B.flags & PGXP_OFF_FLOOR_Y)) d.flags |= PGXP_OFF_FLOOR_Y;
    auto exact = [](const PGXPValue& s, uint32_t v) {
        return current(s) && (s.flags & PGXP_VALID_X) && (s.flags & PGXP_VALID_Y) && s.value == v;
    };
    // Adding an offset to a vertex keeps its depth, but two vertices with depth leave none. For a
    // subtraction only the left operand can pass depth on.
    if (rs && exact(A, a) && has_depth(A) && !(rt && has_depth(B))) {
        d.z = A.z;
        d.flags |= PGXP_VALID_Z;
    } else if (add && rt && exact(B, b) && has_depth(B) && !(rs && has_depth(A))) {
        d.z = B.z;
        d.flags |= PGXP_VALID_Z;
    }
    return d;
}

PGXPValue addi_shadow(uint32_t rs, uint32_t a, int32_t imm, uint32_t result)
{
    // Adding 0 is how a register is often moved, so the whole shadow is copied with its depth and
    // flags, also outside CPU mode.
    if (imm == 0) return rs ? copy_validated(g_sh.gpr[rs], result) : void_of(result);
    if (!g_cpu_mode || rs == 0) return void_of(result);
    uint32_t lo = lo_half(a) + (uint32_t(imm) & 0xFFFF);
    // A carry out of the low half would change Y, so the pair no longer describes the result.
    if (lo > 0xFFFF || lo != lo_half(result) || a + uint32_t(imm) != result) return void_of(result);
    const PGXPValue& s = g_sh.gpr[rs];
    bool ux = usable_x(s, a), uy = usable_y(s, a);
    if (!current(s) || (!ux && !uy)) return void_of(result);
    PGXPValue d = void_of(result);
    d.x = (ux ? s.x : int32_t(lo_half(a) << 16)) + int32_t(uint32_t(imm) << 16);
    d.y = uy ? s.y : int32_t(a & 0xFFFF0000u);
    d.flags = PGXP_VALID_X | PGXP_VALID_Y;
    if (!(s.flags & PGXP_UNCLAMPED)) {
        if (ux) d.flags |= s.flags & PGXP_OFF_FLOOR_X;
        if (uy) d.flags |= s.flags & PGXP_OFF_FLOOR_Y;
    }
    if (ux && uy && (s.flags & PGXP_VALID_Z) && s.value == a) {
        d.z = s.z;
        d.flags |= PGXP_VALID_Z;
    }
    return d;
}

PGXPValue shift_shadow(uint32_t f, uint32_t rt, uint32_t a, uint32_t n, uint32_t result)
{
    PGXPValue d = void_of(result);
    // Only a shift by 16 moves one half exactly onto the other; any other count would mix the
    // coordinates.
    if (!g_cpu_mode || n != 16 || rt == 0 || !current(g_sh.gpr[rt])) return d;
    const PGXPValue& s = g_sh.gpr[rt];
    bool left = f == F_SLL || f == F_SLLV;
    if (!left) {
        // After a right shift the upper half is pure extension, 0 or 0xFFFF, and so exact. For
        // 0x00640032 with Y = 100.5 the result is 0x64 with X = 100.5 and Y = 0.
        d.y = int32_t(result & 0xFFFF0000u);
        d.flags |= PGXP_VALID_Y;
        if (usable_y(s, a)) {
            d.x = s.y;
            d.flags |= PGXP_VALID_X | ((s.flags & PGXP_OFF_FLOOR_Y) ? PGXP_OFF_FLOOR_X : 0);
        }
    } else {
        // A left shift fills the low half with zeros, so X is exactly 0 and the old X becomes Y,
        // together with its off-floor mark.
        d.x = 0;
        d.flags |= PGXP_VALID_X;
        if (usable_x(s, a)) {
            d.y = s.x;
            d.flags |= PGXP_VALID_Y | ((s.flags & PGXP_OFF_FLOOR_X) ? PGXP_OFF_FLOOR_Y : 0);
        }
    }
    return d;
}

void copy_gte_to_gpr(uint32_t rt, const PGXPValue& src, const PGXPScalar& sc, uint32_t value, bool carry_scalar)
{
    // Register 0 must never gain a shadow, as it always reads as zero.
    if (rt == 0) return;
    g_sh.gpr[rt] = copy_validated(src, value);
    if (carry_scalar && scalar_for(sc, value))
        g_sh.gpr_sc[rt] = sc;
    else
        void_scalar(g_sh.gpr_sc[rt]);
}

void mirror_fifo_top(uint32_t reg)
{
    // SXY2 and SXYP name the same FIFO entry, so a shadow written through one is copied to the
    // other. The older entries are not moved here.
    if (reg == SXYP) g_sh.gte_data[SXY2] = g_sh.gte_data[SXYP];
    if (reg == SXY2) g_sh.gte_data[SXYP] = g_sh.gte_data[SXY2];
}

}  // namespace

extern "C" {

void psx_pgxp_load(CPUState*, uint32_t instr, uint32_t addr, uint32_t value)
{
    if (!g_pgxp_active) return;
    uint32_t rt = mips::rt(instr);
    if (rt == 0) return;
    void_scalar(g_sh.gpr_sc[rt]);
    uint32_t op = mips::op(instr);
    // On a little-endian machine LWL at byte 3 and LWR at byte 0 replace the whole register, so
    // they count as word loads.
    bool whole = op == OP_LW || (op == OP_LWL && (addr & 3) == 3) || (op == OP_LWR && (addr & 3) == 0);
    if (whole) {
        PGXPValue* w = word_shadow(addr);
        if (w && current(*w)) {
            // Validation changes the stored shadow, so it is fetched again through the write path,
            // which lets an open checkpoint log the old contents first.
            w = word_for_write(addr);
            validate(*w, value);
            g_sh.gpr[rt] = *w;
        } else {
            g_sh.gpr[rt] = void_of(value);
        }
        return;
    }
    if (op == OP_LH || op == OP_LHU) {
        // The upper half of a halfword load is only sign or zero extension, which makes Y exact. X
        // is taken from whichever half of the memory word was addressed.
        PGXPValue d = void_of(value);
        d.y = int32_t(value & 0xFFFF0000u);
        d.flags = PGXP_VALID_Y;
        const PGXPValue* w = word_shadow(addr);
        bool high = addr & 2;
        if (w && current(*w) && !(w->flags & PGXP_UNCLAMPED)) {
            uint16_t valid = high ? PGXP_VALID_Y : PGXP_VALID_X;
            uint32_t recorded = high ? hi_half(w->value) : lo_half(w->value);
            // The recorded half must equal the loaded one; a mismatch means that memory was
            // changed without the shadow being told.
            if ((w->flags & valid) && recorded == lo_half(value)) {
                d.x = high ? w->y : w->x;
                d.flags |= PGXP_VALID_X;
                if (w->flags & (high ? PGXP_OFF_FLOOR_Y : PGXP_OFF_FLOOR_X)) d.flags |= PGXP_OFF_FLOOR_X;
            }
        }
        g_sh.gpr[rt] = d;
        return;
    }
    g_sh.gpr[rt] = void_of(value);
}

void psx_pgxp_store(CPUState*, uint32_t instr, uint32_t addr, uint32_t value)
{
    if (!g_pgxp_active) return;
    PGXPValue* w = word_for_write(addr);
    if (!w) return;
    uint32_t op = mips::op(instr), rt = mips::rt(instr);
    const PGXPValue* src = rt ? &g_sh.gpr[rt] : nullptr;
    // The counterpart of the load rule: SWL at byte 3 and SWR at byte 0 store the whole register.
    bool whole = op == OP_SW || (op == OP_SWL && (addr & 3) == 3) || (op == OP_SWR && (addr & 3) == 0);
    if (whole) {
        *w = src ? copy_validated(*src, value) : void_of(value);
        // A scalar that fits one signed half replaces the copied pair, since arithmetic may have
        // refined it after the pair was lost. For value 100 and scalar 99.75, X is stored as
        // 0x63C000 and marked off-floor because its integer part is 99.
        if (g_cpu_mode && rt && scalar_for(g_sh.gpr_sc[rt], value) && fits_s16(value)) {
            double s = g_sh.gpr_sc[rt].v;
            int32_t n = int32_t(value);
            if (within_window(s, n)) {
                PGXPValue d = void_of(value);
                d.x = int32_t(std::floor(s * 65536.0));
                d.y = int32_t(value & 0xFFFF0000u);
                d.flags = PGXP_VALID_X | PGXP_VALID_Y | (std::floor(s) != n ? PGXP_OFF_FLOOR_X : 0);
                *w = d;
            }
        }
        note_store(uint8_t(op), addr, value, uint8_t(rt), src, w);
        return;
    }
    if (op == OP_SH) {
        bool high = addr & 2;
        uint32_t half = lo_half(value);
        // With an outdated record the untouched half is unknown; it is entered as 0 without a
        // valid flag, so it cannot be used as a precise coordinate.
        if (!current(*w)) *w = void_of(high ? half << 16 : half);
        w->value = high ? (w->value & 0xFFFF) | (half << 16) : (w->value & 0xFFFF0000u) | half;
        // Only the flags of the half that is not written are kept. Depth described the old pair
        // and goes with it.
        w->flags &= high ? uint16_t(PGXP_VALID_X | PGXP_OFF_FLOOR_X) : uint16_t(PGXP_VALID_Y | PGXP_OFF_FLOOR_Y);
        w->z = 0;
        const uint16_t valid = high ? PGXP_VALID_Y : PGXP_VALID_X;
        const uint16_t off = high ? PGXP_OFF_FLOOR_Y : PGXP_OFF_FLOOR_X;
        int32_t* coord = high ? &w->y : &w->x;
        int32_t n = int16_t(half);
        const PGXPScalar& sc = g_sh.gpr_sc[rt];
        // The scalar is preferred, then the X of the source register, as SH writes the register's
        // low half. If neither matches, the half stays invalid and only the integer is recorded.
        if (g_cpu_mode && rt && current(sc) && lo_half(sc.value) == half && within_window(sc.v, n)) {
            *coord = int32_t(std::floor(sc.v * 65536.0));
            w->flags |= valid | (std::floor(sc.v) != n ? off : 0);
        } else if (src && current(*src) && (src->flags & PGXP_VALID_X) && !(src->flags & PGXP_UNCLAMPED) &&
                   lo_half(src->value) == half) {
            *coord = src->x;
            w->flags |= valid | ((src->flags & PGXP_OFF_FLOOR_X) ? off : 0);
        }
        note_store(uint8_t(op), addr, value, uint8_t(rt), src, w);
        return;
    }
    if (op == OP_SB) {
        // An outdated shadow needs no update. Otherwise the half holding the byte loses its
        // precision, and the other half keeps its own.
        if (!current(*w)) return;
        uint32_t shift = (addr & 3) * 8;
        w->value = (w->value & ~(0xFFu << shift)) | ((value & 0xFF) << shift);
        w->z = 0;
        w->flags &= shift >= 16 ? uint16_t(PGXP_VALID_X | PGXP_OFF_FLOOR_X) : uint16_t(PGXP_VALID_Y | PGXP_OFF_FLOOR_Y);
        return;
    }
    // Partial SWL and SWR stores mix old and new bytes, so the record is dropped. Generation 0 has
    // to stay unused by g_gen for this to work, as it does for void_scalar.
    w->gen = 0;
}

// Mind the parameter order: value comes before addr here, the reverse of the load and store hooks.
void psx_pgxp_cop2(CPUState*, uint32_t instr, uint32_t value, uint32_t addr)
{
    if (!g_pgxp_active) return;
    uint32_t op = mips::op(instr), rt = mips::rt(instr);
    if (op == OP_LWC2) {
        const PGXPValue* w = word_shadow(addr);
        g_sh.gte_data[rt] = w ? copy_validated(*w, value) : void_of(value);
        void_scalar(g_sh.gte_data_sc[rt]);
        mirror_fifo_top(rt);
        return;
    }
    if (op == OP_SWC2) {
        if (PGXPValue* w = word_for_write(addr)) {
            *w = copy_validated(g_sh.gte_data[rt], value);
            note_store(uint8_t(op), addr, value, uint8_t(rt), &g_sh.gte_data[rt], w);
        }
        return;
    }
    if (op != OP_COP2) return;
    uint32_t rd = mips::rd(instr);
    switch (mips::rs(instr)) {
    case COP_MF: copy_gte_to_gpr(rt, g_sh.gte_data[rd], g_sh.gte_data_sc[rd], value, g_cpu_mode); break;
    case COP_CF:
        // Control registers carry precision only in CPU mode. Outside it both directions write
        // void shadows, so nothing left from an earlier mode can be picked up.
        if (g_cpu_mode) {
            copy_gte_to_gpr(rt, g_sh.gte_ctrl[rd], g_sh.gte_ctrl_sc[rd], value, true);
        } else if (rt) {
            g_sh.gpr[rt] = void_of(value);
            void_scalar(g_sh.gpr_sc[rt]);
        }
        break;
    case COP_MT: {
        g_sh.gte_data[rd] = rt ? copy_validated(g_sh.gpr[rt], value) : void_of(value);
        void_scalar(g_sh.gte_data_sc[rd]);
        // Data registers 8-11 are IR0-IR3, which hold 16 bits. A scalar is kept only if the value
        // fits, as the register would otherwise cut the number it describes.
        if (rd >= 8 && rd <= 11 && g_cpu_mode && rt && scalar_for(g_sh.gpr_sc[rt], value) && fits_s16(value))
            g_sh.gte_data_sc[rd] = g_sh.gpr_sc[rt];
        mirror_fifo_top(rd);
        break;
    }
    case COP_CT:
        if (g_cpu_mode) {
            g_sh.gte_ctrl[rd] = rt ? copy_validated(g_sh.gpr[rt], value) : void_of(value);
            if (rt && scalar_for(g_sh.gpr_sc[rt], value))
                g_sh.gte_ctrl_sc[rd] = g_sh.gpr_sc[rt];
            else
                void_scalar(g_sh.gte_ctrl_sc[rd]);
        } else {
            g_sh.gte_ctrl[rd] = void_of(value);
            void_scalar(g_sh.gte_ctrl_sc[rd]);
        }
        break;
    default: break;
    }
}

void psx_pgxp_alu(CPUState*, uint32_t instr, uint32_t result, uint32_t a, uint32_t b)
{
    if (!g_pgxp_active) return;
    uint32_t op = mips::op(instr), rs = mips::rs(instr), rt = mips::rt(instr), f = mips::funct(instr);
    uint32_t dest;
    // MTHI and MTLO write HI and LO, which sit after the 32 general registers in the shadow
    // arrays.
    if (op == OP_SPECIAL)
        dest = f == F_MTHI ? REG_HI : f == F_MTLO ? REG_LO : mips::rd(instr);
    else
        dest = rt;
    if (dest == 0) return;

    if (g_cpu_mode) {
        // The scalar is worked out before the shadow switch because scalar_of may read the pair
        // shadow of a source. In an instruction such as addu v0, v0, v1 the switch overwrites that
        // very shadow.
        if (auto s = alu_scalar(instr, result, a, b))
            set_scalar(g_sh.gpr_sc[dest], *s, result);
        else
            void_scalar(g_sh.gpr_sc[dest]);
    } else {
        void_scalar(g_sh.gpr_sc[dest]);
    }

    PGXPValue& d = g_sh.gpr[dest];
    switch (op) {
    case OP_ANDI: case OP_ORI: case OP_XORI: {
        PGXPValue imm = void_of(mips::imm16(instr));
        d = bitwise(rs ? &g_sh.gpr[rs] : nullptr, a, &imm, mips::imm16(instr), result);
        // Completes the usual constant load. LUI 0x0012 leaves Y = 18.0 and X = 0; ORI 0x0034
        // changes the low bits, so bitwise() rejects the old X, and the immediate supplies X =
        // 52.0.
        if (op == OP_ORI && lo_half(a) == 0 && !(d.flags & PGXP_VALID_X)) {
            d.x = int32_t(mips::imm16(instr) << 16);
            d.flags |= PGXP_VALID_X;
        }
        return;
    }
    case OP_LUI:
        d = void_of(result);
        d.x = 0;
        d.y = int32_t(mips::imm16(instr) << 16);
        d.flags = PGXP_VALID_X | PGXP_VALID_Y;
        return;
    case OP_ADDI: case OP_ADDIU: d = addi_shadow(rs, a, simm_of(instr), result); return;
    case OP_SPECIAL: break;
    default: d = void_of(result); return;
    }

    switch (f) {
    case F_MTHI: case F_MTLO:
        d = (g_cpu_mode && rs) ? copy_validated(g_sh.gpr[rs], result) : void_of(result);
        return;
    case F_SLL: case F_SRL: case F_SRA: case F_SLLV: case F_SRLV: case F_SRAV:
        d = shift_shadow(f, rt, a, b & 31, result);
        return;
    case F_MFHI: case F_MFLO:
        d = g_cpu_mode ? copy_validated(g_sh.gpr[f == F_MFHI ? REG_HI : REG_LO], result) : void_of(result);
        return;
    case F_ADD: case F_ADDU: case F_SUB: case F_SUBU: {
        bool add = f == F_ADD || f == F_ADDU;
        // Adding register 0 is a move and keeps the full shadow in both modes. Subtracting from
        // register 0 is a negation, so it goes through add_sub.
        if (add && rs == 0) d = rt ? copy_validated(g_sh.gpr[rt], result) : void_of(result);
        else if (rt == 0) d = rs ? copy_validated(g_sh.gpr[rs], result) : void_of(result);
        else d = add_sub(rs, a, rt, b, result, add);
        return;
    }
    case F_OR:
        // OR with register 0 is a move as well. With two real operands it falls through to the
        // bitwise rule.
        if (rs == 0 || rt == 0) {
            uint32_t other = rs ? rs : rt;
            d = other ? copy_validated(g_sh.gpr[other], result) : void_of(result);
            return;
        }
        [[fallthrough]];
    case F_AND: case F_XOR: case F_NOR:
        d = bitwise(rs ? &g_sh.gpr[rs] : nullptr, a, rt ? &g_sh.gpr[rt] : nullptr, b, result);
        return;
    default: d = void_of(result); return;
    }
}

void psx_pgxp_muldiv(CPUState*, uint32_t instr, uint32_t hi, uint32_t lo, uint32_t a, uint32_t b)
{
    if (!g_pgxp_active) return;
    // HI and LO are voided first, so each early return below leaves no precision from an older
    // multiply or divide.
    g_sh.gpr[REG_HI] = void_of(hi);
    g_sh.gpr[REG_LO] = void_of(lo);
    void_scalar(g_sh.gpr_sc[REG_HI]);
    void_scalar(g_sh.gpr_sc[REG_LO]);
    if (!g_cpu_mode) return;
    uint32_t f = mips::funct(instr), rs = mips::rs(instr), rt = mips::rt(instr);
    bool is_unsigned = f == F_MULTU || f == F_DIVU;
    // Scalars are signed, so an unsigned operation on a word with its top bit set would use a
    // different number.
    if (is_unsigned && (int32_t(a) < 0 || int32_t(b) < 0)) return;
    auto sa = scalar_of(rs, a), sb = scalar_of(rt, b);
    if (!sa && !sb) return;
    double x = sa ? *sa : double(is_unsigned ? double(a) : double(int32_t(a)));
    double y = sb ? *sb : double(is_unsigned ? double(b) : double(int32_t(b)));
    if (f == F_MULT || f == F_MULTU) {
        // LO gets the precise product only if the full 64-bit product fits in it. HI never gets
        // one.
        int64_t p = is_unsigned ? int64_t(uint64_t(a) * b) : int64_t(int32_t(a)) * int32_t(b);
        int64_t l = is_unsigned ? int64_t(lo) : int64_t(int32_t(lo));
        if (p == l) set_scalar(g_sh.gpr_sc[REG_LO], x * y, lo);
    } else if (f == F_DIV || f == F_DIVU) {
        // These divisions have no usable quotient. In the others the scalar keeps what the integer
        // drops: 7 / 2 leaves 3 in LO with the scalar 3.5.
        if (b == 0 || y == 0.0 || (b == 0xFFFFFFFFu && a == 0x80000000u)) return;
        set_scalar(g_sh.gpr_sc[REG_LO], x / y, lo);
    }
}

void pgxp_gte_mvmva(const PgxpMvmvaInputs* in, const int32_t mac[3], const int16_t ir[3], uint32_t flag)
{
    if (!in) return;
    // Records the native MAC1-MAC3 and IR1-IR3 without precision, so that earlier scalars cannot
    // match these registers by chance.
    auto void_results = [&] {
        for (int r = 25; r <= 27; ++r) {
            g_sh.gte_data[r] = void_of(uint32_t(mac[r - 25]));
            void_scalar(g_sh.gte_data_sc[r]);
        }
        for (int r = 9; r <= 11; ++r) {
            g_sh.gte_data[r] = void_of(uint32_t(int32_t(ir[r - 9])));
            void_scalar(g_sh.gte_data_sc[r]);
        }
    };
    // Matrix selector 3 and translation selector 2 are not modelled here, so they give native
    // results only.
    if (!g_pgxp_active || !g_cpu_mode || in->mx == 3 || in->cv == 2) {
        void_results();
        return;
    }

    bool any_precise = false;
    // Matrix elements from the control shadows: pairs in X then Y, the ninth in X of the fifth word.
    double m[9];
    const uint32_t base = in->mx == 0 ? 0 : in->mx == 1 ? 8 : 16;
    for (int e = 0; e < 9; ++e) {
        m[e] = in->matrix[e];
        const PGXPValue& s = g_sh.gte_ctrl[base + e / 2];
        bool in_y = (e & 1) && e != 8;
        uint16_t valid = in_y ? PGXP_VALID_Y : PGXP_VALID_X;
        uint16_t off = in_y ? PGXP_OFF_FLOOR_Y : PGXP_OFF_FLOOR_X;
        if (!current(s) || !(s.flags & valid)) continue;
        uint32_t half = in_y ? hi_half(s.value) : lo_half(s.value);
        if (int16_t(half) != in->matrix[e]) continue;
        int32_t p = in_y ? s.y : s.x;
        double pv = p / 65536.0;
        // An off-floor element may differ by one integer within the window; otherwise its integer
        // part must be exactly the native element.
        bool ok = (s.flags & off) ? within_window(pv, in->matrix[e]) : (p >> 16) == in->matrix[e];
        if (!ok) continue;
        m[e] = pv;
        // A matrix shadow without a fraction adds nothing over the native element, so it does not
        // count as precise by itself.
        any_precise |= pv != double(in->matrix[e]);
    }
    // Scalar of a GTE data register value: side record, else a coordinate shadow's X.
    auto gte_scalar = [&](uint32_t reg, int32_t v, double* out) {
        const PGXPScalar& sc = g_sh.gte_data_sc[reg];
        uint32_t uv = uint32_t(v);
        if (scalar_for(sc, uv)) {
            *out = sc.v;
            return true;
        }
        const PGXPValue& s = g_sh.gte_data[reg];
        if (current(s) && (s.flags & PGXP_VALID_X) && lo_half(s.value) == lo_half(uv) &&
            s.y == int32_t(uv & 0xFFFF0000u)) {
            *out = s.x / 65536.0;
            return true;
        }
        return false;
    };
    double vec[3] = {double(in->vector[0]), double(in->vector[1]), double(in->vector[2])};
    // Vector selector 3 takes the input from IR1-IR3; the others name a pair of data registers, XY
    // in the first and Z in the second.
    if (in->v == 3) {
        for (int k = 0; k < 3; ++k) any_precise |= gte_scalar(9 + k, in->vector[k], &vec[k]);
    } else {
        const PGXPValue& xy = g_sh.gte_data[in->v * 2];
        if (current(xy) && (xy.flags & PGXP_VALID_X) && int16_t(lo_half(xy.value)) == in->vector[0]) {
            vec[0] = xy.x / 65536.0;
            any_precise = true;
        }
        if (current(xy) && (xy.flags & PGXP_VALID_Y) && int16_t(hi_half(xy.value)) == in->vector[1]) {
            vec[1] = xy.y / 65536.0;
            any_precise = true;
        }
        double z;
        if (gte_scalar(in->v * 2 + 1, in->vector[2], &z)) {
            vec[2] = z;
            any_precise = true;
        }
    }
    double t[3] = {0, 0, 0};
    if (in->cv <= 1) {
        const uint32_t tbase = in->cv == 0 ? 5 : 13;
        for (int k = 0; k < 3; ++k) {
            uint32_t v = uint32_t(in->translation[k]);
            const PGXPScalar& sc = g_sh.gte_ctrl_sc[tbase + k];
            const PGXPValue& s = g_sh.gte_ctrl[tbase + k];
            if (scalar_for(sc, v)) {
                // The translation enters the sum shifted left by 12, to match products of a 1.12
                // matrix element and an integer coordinate.
                t[k] = sc.v * 4096.0;
                any_precise = true;
            } else if (current(s) && s.value == v && (s.flags & PGXP_VALID_X) && (s.flags & PGXP_VALID_Y) &&
                       fits_16(v) && s.y == int32_t(v & 0xFFFF0000u)) {
                // The scalar rule: a half above 0x7FFF is read as unsigned.
                t[k] = (s.x / 65536.0 + (v >= 0x8000 && v <= 0xFFFF ? 65536.0 : 0.0)) * 4096.0;
                any_precise = true;
            } else {
                t[k] = double(in->translation[k]) * 4096.0;
            }
        }
    }
    // The results are voided only now: with the IR vector, IR1-IR3 are inputs too.
    void_results();
    if (!any_precise) return;
    constexpr uint32_t mac_overflow[3] = {(1u << 30) | (1u << 27), (1u << 29) | (1u << 26), (1u << 28) | (1u << 25)};
    constexpr uint32_t ir_sat[3] = {1u << 24, 1u << 23, 1u << 22};
    for (int i = 0; i < 3; ++i) {
        if (flag & mac_overflow[i]) continue;
        // The native sum is rebuilt and must reproduce MAC exactly; if it does not, the inputs
        // were not those the command used and the row stays void.
        int64_t native = (int64_t(in->cv <= 1 ? in->translation[i] : 0) << 12) +
                         int64_t(in->matrix[i * 3]) * in->vector[0] + int64_t(in->matrix[i * 3 + 1]) * in->vector[1] +
                         int64_t(in->matrix[i * 3 + 2]) * in->vector[2];
        if ((native >> in->shift) != mac[i]) continue;
        // With a diagonal element of 4096, a coordinate of 100.5 and a translation of 10, the sum
        // is 452608 and the division by 4096 gives 110.5, where the native MAC is 110.
        double precise = t[i] + m[i * 3] * vec[0] + m[i * 3 + 1] * vec[1] + m[i * 3 + 2] * vec[2];
        precise /= in->shift ? 4096.0 : 1.0;
        set_scalar(g_sh.gte_data_sc[25 + i], precise, uint32_t(mac[i]));
        // IR shares the scalar only if it was not saturated and still equals MAC; a clamped IR
        // stands for a different number.
        if (!(flag & ir_sat[i]) && ir[i] == mac[i])
            set_scalar(g_sh.gte_data_sc[9 + i], precise, uint32_t(int32_t(ir[i])));
    }
}

// The entries are positional and must keep the member order of PgxpHooks.
const PgxpHooks pgxp_hooks_table = {psx_pgxp_load, psx_pgxp_store, psx_pgxp_alu, psx_pgxp_muldiv, psx_pgxp_cop2};

}  // extern "C"
