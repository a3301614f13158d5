#include "runtime/cpu/ws_site_exec.h"

#include <algorithm>
#include <iterator>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mips_isa.h"
#include "runtime/bus/ws_site_services.h"
#include "runtime/cpu/ws_backdrop.h"

namespace interp {

namespace {

using namespace ws_site;

// Opcodes and functions the sites can hold.
constexpr uint32_t OP_SPECIAL = 0, OP_REGIMM = 1, OP_BEQ = 4, OP_BNE = 5, OP_BLEZ = 6, OP_BGTZ = 7, OP_ADDI = 8,
                   OP_ADDIU = 9, OP_SLTI = 10, OP_SLTIU = 11, OP_ORI = 13, OP_LUI = 15, OP_LH = 33, OP_LW = 35,
                   OP_LHU = 37, OP_SH = 41;
constexpr uint32_t FN_SUB = 0x22, FN_SUBU = 0x23, FN_AND = 0x24, FN_SLT = 0x2A, FN_SLTU = 0x2B;
constexpr uint32_t RT_BLTZ = 0, RT_BGEZ = 1, RT_BLTZAL = 0x10, RT_BGEZAL = 0x11;
// A branch forced one way keeps its offset: BEQ $0,$0 is always taken, BNE $0,$0 never.
constexpr uint32_t kAlwaysTaken = 0x10000000u, kNeverTaken = 0x14000000u;
// The linking forms keep linking: BGEZAL $0 is always taken, BLTZAL $0 never.
constexpr uint32_t kAlwaysTakenLink = 0x04110000u, kNeverTakenLink = 0x04100000u;
constexpr uint32_t kAddrMask = 0x1FFFFFFF;
// Automatic detection scans this many bytes on either side of the instruction.
constexpr uint32_t kAutoWindowBytes = 512;

const PsxWsSiteServices& svc() { return g_ws_site_services; }

int32_t simm(uint32_t w) { return int32_t(int16_t(w & 0xFFFF)); }

bool set(WsSiteAction* out, uint32_t reg, uint32_t value) {
    *out = WsSiteAction{WsSiteAction::SET_REG, uint8_t(reg), 0, value};
    return reg != 0;
}

// Automatic screen-cull detection: verdicts cached per instruction, valid
// while the code generation and the word at the PC are the ones scanned, so
// that rewritten code is scanned again. One cache for BLTZ, one for compares.
struct AutoVerdict {
    uint32_t pc = 0xFFFFFFFFu, gen = 0, word = 0;
    int8_t cull = 0;
};
AutoVerdict s_auto_bltz[8192], s_auto_compare[8192];

bool auto_cull(uint32_t pc, uint32_t w, bool branch) {
    if (!svc().auto_cull_on()) return false;
    if (!branch && !svc().is_cull_w_imm(w & 0xFFFF)) return false;
    AutoVerdict& v = (branch ? s_auto_bltz : s_auto_compare)[(pc >> 2) & 0x1FFF];
    if (v.pc == pc && v.gen == g_dirty_ram_code_gen && v.word == w) return v.cull != 0;
    v = AutoVerdict{pc, g_dirty_ram_code_gen, w, 0};
    const uint32_t a = pc & kAddrMask & ~3u;
    if (a >= g_psx_ram_size) return false;
    const uint32_t lo = a >= kAutoWindowBytes ? a - kAutoWindowBytes : 0;
    const uint32_t hi = std::min(a + kAutoWindowBytes, g_psx_ram_size);
    uint32_t words[2 * kAutoWindowBytes / 4 + 1];
    int32_t n = 0;
    for (uint32_t x = lo; x < hi && n < int32_t(std::size(words)); x += 4) words[n++] = psx_read_word(x);
    bool cull = svc().func_has_screen_cull(words, n) != 0;
    if (cull && branch) cull = svc().cull_bltz_at(words, n, int32_t((a - lo) / 4)) != 0;
    v.cull = int8_t(cull ? 1 : 0);
    return cull;
}

bool prepare_slti(const CPUState* cpu, uint32_t pc, uint32_t w, uint32_t kinds, WsSiteAction* out) {
    const uint32_t rt = mips::rt(w);
    const int32_t v = int32_t(cpu->gpr[mips::rs(w)]), b = simm(w), game = v < b;
    int32_t r = 0;
    if (svc().aspect_cone_site(cpu->gpr, pc, w, game, &r) || svc().keep_site(pc, w, game, &r)) return set(out, rt, r);
    if (kinds & DEPTH) return set(out, rt, v < svc().depth_bound(b));
    if ((kinds & SCREEN_X) && b == 0) return set(out, rt, svc().cull_bltz_hi(v));
    if (kinds & SLTI_LOWER) return set(out, rt, svc().cull_slti_lower(v, b));
    if ((kinds & SLTI) || auto_cull(pc, w, false)) return set(out, rt, svc().cull_slti(v, b));
    return false;
}

bool prepare_sltiu(const CPUState* cpu, uint32_t pc, uint32_t w, uint32_t kinds, WsSiteAction* out) {
    const uint32_t rt = mips::rt(w), v = cpu->gpr[mips::rs(w)], b = uint32_t(simm(w));
    int32_t r = 0;
    if (svc().keep_site(pc, w, v < b, &r)) return set(out, rt, r);
    if (kinds & DEPTH) return set(out, rt, v < uint32_t(svc().depth_bound(int32_t(b))));
    if (kinds & VXRANGE) return set(out, rt, svc().cull_vxrange(v & 0xFFFF, w & 0xFFFF));
    if (kinds & RANGE) return set(out, rt, v < b + 2u * uint32_t(svc().activation_margin()));
    if ((kinds & SCREEN_X) || auto_cull(pc, w, false)) return set(out, rt, svc().cull_sltiu(v, b));
    return false;
}

bool prepare_special(const CPUState* cpu, uint32_t pc, uint32_t w, uint32_t kinds, WsSiteAction* out) {
    const uint32_t rd = mips::rd(w), a = cpu->gpr[mips::rs(w)], b = cpu->gpr[mips::rt(w)];
    int32_t r = 0;
    switch (mips::funct(w)) {
    case FN_SLT:
        if (svc().scale_site(pc, w, int32_t(a), int32_t(b), &r)) return set(out, rd, r);
        if (svc().aspect_cone_site(cpu->gpr, pc, w, int32_t(a) < int32_t(b), &r) ||
            svc().keep_site(pc, w, int32_t(a) < int32_t(b), &r))
            return set(out, rd, r);
        return false;
    case FN_SLTU:
        if (svc().packed_x_site(pc, w, a, b, &r) || svc().scale_site(pc, w, int32_t(a), int32_t(b), &r) ||
            svc().keep_site(pc, w, a < b, &r))
            return set(out, rd, r);
        if (kinds & SCREEN_X) return set(out, rd, svc().cull_sltu_band(a, b));
        return false;
    case FN_SUB:
    case FN_SUBU:
        if ((kinds & NEGSUB) && mips::rs(w) == 0) return set(out, rd, 0u - b - uint32_t(svc().x_margin()));
        return false;
    case FN_AND: {
        const int32_t reg = svc().sxy_cull_vertex_reg(pc, w, psx_read_word);
        if (reg <= 0) return false;
        const uint32_t other = uint32_t(reg) == mips::rs(w) ? b : a;
        return set(out, rd, svc().cull_sxy_and(other, cpu->gpr[reg]));
    }
    default: return false;
    }
}

bool prepare_immediate(const CPUState* cpu, uint32_t pc, uint32_t w, uint32_t kinds, WsSiteAction* out) {
    const uint32_t op = mips::op(w), rt = mips::rt(w), rs = mips::rs(w), v = cpu->gpr[rs];
    int32_t r = 0;
    if (op == OP_ORI)
        return rs == 0 && svc().signed_x_bound_site(pc, w) && set(out, rt, svc().screen_x_bound(int32_t(w & 0xFFFF)));
    if (op == OP_LUI) {
        if (svc().signed_x_bound_site(pc, w)) return set(out, rt, svc().player_x_bound(int32_t((w & 0xFFFF) << 16)));
        if (kinds & SCREEN_X) return set(out, rt, svc().cull_lui_hi(w & 0xFFFF));
        return false;
    }
    if (svc().angle_site(pc, w, &r)) return set(out, rt, r);
    if (op == OP_ADDIU && rs == 0 && rt != 0 && svc().signed_x_bound_site(pc, w))
        return set(out, rt, svc().screen_x_bound(simm(w)));
    if (kinds & BIAS_LOWER) return set(out, rt, v + uint32_t(simm(w)) - uint32_t(svc().activation_margin()));
    if (kinds & BIAS) return set(out, rt, v + uint32_t(simm(w)) + uint32_t(svc().activation_margin()));
    return false;
}

// A BLTZ after the cull rules, branch keeping, masked rejects and the nclip test.
int32_t bltz_rules(uint32_t pc, uint32_t w, uint32_t rs_v, uint32_t kinds)
{
    const int32_t s = int32_t(rs_v);
    int32_t taken = s < 0;
    if (kinds & BLTZ)
        taken = svc().cull_bltz(s);
    else if (kinds & SCREEN_X)
        taken = svc().cull_bltz_hi(s);
    else if (auto_cull(pc, w, true))
        taken = svc().cull_bltz(s);
    if ((kinds & BRANCH_KEEP) && taken && svc().x_margin() > 0) taken = 0;
    taken = svc().masked_reject_site(pc, w, rs_v, taken);
    return svc().nclip_branch(pc, w, s, taken);
}

// Branches: the plain outcome, then the lists in their order.
bool prepare_branch(const CPUState* cpu, uint32_t pc, uint32_t w, uint32_t kinds, WsSiteAction* out) {
    const uint32_t op = mips::op(w), rs_v = cpu->gpr[mips::rs(w)], rt_v = cpu->gpr[mips::rt(w)];
    const int32_t s = int32_t(rs_v);
    bool bltz = false, bgez = false, link = false;
    int32_t taken = 0;
    switch (op) {
    case OP_REGIMM:
        bltz = mips::rt(w) == RT_BLTZ;
        bgez = mips::rt(w) == RT_BGEZ;
        link = mips::rt(w) == RT_BLTZAL || mips::rt(w) == RT_BGEZAL;
        if (!bltz && !bgez && !link) return false;
        taken = (bltz || mips::rt(w) == RT_BLTZAL) ? s < 0 : s >= 0;
        break;
    case OP_BEQ: taken = rs_v == rt_v; break;
    case OP_BNE: taken = rs_v != rt_v; break;
    case OP_BLEZ: taken = s <= 0; break;
    case OP_BGTZ: taken = s > 0; break;
    default: return false;
    }
    const int32_t plain = taken;
    if (bltz) {
        taken = bltz_rules(pc, w, rs_v, kinds);
    } else {
        if (bgez && (kinds & BGEZ)) taken = svc().cull_bgez(s);
        if ((kinds & BRANCH_KEEP) && taken && svc().x_margin() > 0) taken = 0;
        if (bgez || link || (op == OP_BNE && mips::rt(w) == 0))
            taken = svc().masked_reject_site(pc, w, rs_v, taken);
        if (bgez || link || op == OP_BLEZ || op == OP_BGTZ) taken = svc().nclip_branch(pc, w, s, taken);
    }
    if ((taken != 0) == (plain != 0)) return false;
    const uint32_t forced = link ? (taken ? kAlwaysTakenLink : kNeverTakenLink) : (taken ? kAlwaysTaken : kNeverTaken);
    *out = WsSiteAction{WsSiteAction::BRANCH, 0, 0, forced | (w & 0xFFFF)};
    return true;
}

}  // namespace

bool ws_site_prepare(const CPUState* cpu, uint32_t pc, uint32_t w, WsSiteAction* out) {
    const uint32_t op = mips::op(w);
    uint32_t reg = 0, value = 0;
    if (ws_backdrop_prepare(cpu, pc, w, &reg, &value)) {
        *out = WsSiteAction{WsSiteAction::REPLACE, uint8_t(reg), 0, value};
        return true;
    }
    switch (op) {
    case OP_SPECIAL: {
        const uint32_t f = mips::funct(w);
        if (f != FN_SLT && f != FN_SLTU && f != FN_SUB && f != FN_SUBU && f != FN_AND) return false;
        break;
    }
    case OP_REGIMM: case OP_BEQ: case OP_BNE: case OP_BLEZ: case OP_BGTZ: case OP_ADDI: case OP_ADDIU:
    case OP_SLTI: case OP_SLTIU: case OP_ORI: case OP_LUI: case OP_LH: case OP_LW: case OP_LHU: case OP_SH: break;
    default: return false;
    }
    if (svc().x_margin() <= 0) return false;
    const uint32_t kinds = svc().site_kinds(pc);
    switch (op) {
    case OP_SPECIAL: return prepare_special(cpu, pc, w, kinds, out);
    case OP_SLTI: return prepare_slti(cpu, pc, w, kinds, out);
    case OP_SLTIU: return prepare_sltiu(cpu, pc, w, kinds, out);
    case OP_ADDI: case OP_ADDIU: case OP_ORI: case OP_LUI: return prepare_immediate(cpu, pc, w, kinds, out);
    case OP_LW:
        for (uint32_t k : {LOCAL_VIEWPORT_WIDTH, PLANE_NX, XCLIP_LOAD, CLIP_EDGE_X_LOAD})
            if (kinds & k) {
                *out = WsSiteAction{WsSiteAction::LOAD, 0, 0, 0};
                out->load = uint8_t(__builtin_ctz(k));
                return true;
            }
        return false;
    case OP_LH:
    case OP_LHU:
        if (!(kinds & CLIP_EDGE_X_LOAD)) return false;
        *out = WsSiteAction{WsSiteAction::LOAD, 0, uint8_t(__builtin_ctz(CLIP_EDGE_X_LOAD)), 0};
        return true;
    case OP_SH:
        if (!(kinds & BACKDROP_X)) return false;
        *out = WsSiteAction{WsSiteAction::STORE, uint8_t(mips::rt(w)), 0,
                            uint32_t(svc().backdrop_x(int32_t(int16_t(cpu->gpr[mips::rt(w)] & 0xFFFF))))};
        return true;
    default: return prepare_branch(cpu, pc, w, kinds, out);
    }
}

uint32_t ws_site_load(const WsSiteAction& a, uint32_t loaded) {
    const int32_t v = int32_t(loaded);
    switch (1u << a.load) {
    case LOCAL_VIEWPORT_WIDTH: return uint32_t(svc().local_viewport_width(v));
    case PLANE_NX: return uint32_t(svc().plane_nx(v));
    case XCLIP_LOAD: return uint32_t(svc().xclip_bound(v));
    case CLIP_EDGE_X_LOAD: return uint32_t(svc().clip_edge_x(v, svc().clip_edge_width()));
    default: return loaded;
    }
}

}  // namespace interp

// Compiled code's interrupt hand-off decides a BLTZ in a delay slot's branch
// the way the interpreter would, widescreen rules included.
extern "C" int32_t dirty_ram_bltz_taken(uint32_t pc, uint32_t word, uint32_t value)
{
    if (g_ws_site_services.x_margin() <= 0) return int32_t(value) < 0 ? 1 : 0;
    return interp::bltz_rules(pc, word, value, g_ws_site_services.site_kinds(pc)) != 0 ? 1 : 0;
}
