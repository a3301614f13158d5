#include "runtime/cpu/ws_backdrop.h"

#include <algorithm>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mips_isa.h"
#include "runtime/bus/ws_site_services.h"

namespace {

using namespace mips;

constexpr uint32_t kCameraHalf = 0x1F800176, kReciprocal = 0x66666667;
// The scan covers 512 bytes before the instruction and 516 from it.
constexpr uint32_t kBackBytes = 512, kAheadBytes = 516;
constexpr int32_t kMaxWords = int32_t((kBackBytes + kAheadBytes) / 4), kMaxSites = 32;
constexpr int32_t kConstantDepth = 4, kCameraDepth = 8, kTraceFloor = 48;

struct Window {
    uint32_t words[kMaxWords];
    int32_t n = 0;
    uint32_t lo = 0;  // physical address of words[0]
};
Window s_win;

struct Site {
    uint32_t phys;
    int8_t kind;
    int16_t magnitude;
};

// One entry per instruction, valid while the code generation and the word at
// the PC are what they were when the window was scanned.
struct Entry {
    uint32_t pc = 0xFFFFFFFFu, gen = 0, word = 0;
    int8_t kind = 0;
    int16_t magnitude = 0;
};
Entry s_cache[8192];

bool is_j(uint32_t w) { return op(w) == J; }
bool is_jalr(uint32_t w) { return op(w) == SPECIAL && funct(w) == JALR; }
bool is_cond_branch(uint32_t w) { return op(w) == REGIMM || (op(w) >= BEQ && op(w) <= BGTZ); }
// JAL, conditional branches, JR and JALR: control leaves the straight line.
bool leaves(uint32_t w) {
    return op(w) == JAL || is_cond_branch(w) || (op(w) == SPECIAL && (funct(w) == JR || funct(w) == JALR));
}
bool alu_immediate(uint32_t w) { return op(w) >= ADDI && op(w) <= LUI; }

// The general register an instruction writes, 0 for none.
uint32_t dest_of(uint32_t w) {
    switch (op(w)) {
    case SPECIAL:
        switch (funct(w)) {
        case JR: case SYSCALL: case BREAK: case MTHI: case MTLO: case MULT: case MULTU: case DIV: case DIVU: return 0;
        default: return rd(w);
        }
    case REGIMM: return (rt(w) == BLTZAL || rt(w) == BGEZAL) ? 31 : 0;
    case JAL: return 31;
    case COP0:
    case COP2: return (rs(w) == MF || rs(w) == CF) ? rt(w) : 0;
    default:
        if (alu_immediate(w) || (op(w) >= LB && op(w) <= LWR)) return rt(w);
        return 0;
    }
}

// The nearest instruction before index (not below floor) that writes reg; -1
// when none can be told. A call on the way clobbers all but the saved
// registers; code after a J's delay slot is entered only from the one branch
// of the window that targets it.
int32_t writer_of(int32_t index, int32_t floor, uint32_t reg) {
    const uint32_t* w = s_win.words;
    int32_t i = index;
    for (int32_t steps = 0; i > floor && steps < 4 * kMaxWords; ++steps) {
        if (i >= 2 && is_j(w[i - 2])) {
            int32_t from = -1, count = 0;
            for (int32_t k = 0; k < s_win.n; ++k)
                if (is_cond_branch(w[k]) && k + 1 + int32_t(simm16(w[k])) == i) from = k, ++count;
            if (count != 1 || from + 2 >= i) return -1;
            i = from + 2;  // the branch's delay slot runs before its target
            continue;
        }
        const uint32_t x = w[--i];
        if ((op(x) == JAL || is_jalr(x)) && !(reg >= 16 && reg <= 23)) return -1;
        if (dest_of(x) == reg) return i;
    }
    return -1;
}

bool trace_constant(int32_t index, int32_t floor, uint32_t reg, uint32_t depth, uint32_t* out) {
    if (reg == 0) {
        *out = 0;
        return true;
    }
    if (depth == 0) return false;
    const int32_t k = writer_of(index, floor, reg);
    if (k < 0) return false;
    const uint32_t w = s_win.words[k];
    uint32_t v = 0;
    switch (op(w)) {
    case LUI: *out = imm16(w) << 16; return true;
    case ORI:
        if (!trace_constant(k, floor, rs(w), depth - 1, &v)) return false;
        *out = v | imm16(w);
        return true;
    case ADDIU:
        if (!trace_constant(k, floor, rs(w), depth - 1, &v)) return false;
        *out = v + simm16(w);
        return true;
    case SPECIAL:
        if ((funct(w) == ADDU || funct(w) == OR) && (rs(w) == 0 || rt(w) == 0))
            return trace_constant(k, floor, rs(w) ? rs(w) : rt(w), depth - 1, out);
        return false;
    default: return false;
    }
}

bool trace_camera(int32_t index, int32_t floor, uint32_t reg, uint32_t depth) {
    if (depth == 0 || reg == 0) return false;
    const int32_t k = writer_of(index, floor, reg);
    if (k < 0) return false;
    const uint32_t w = s_win.words[k];
    switch (op(w)) {
    case LH:
    case LHU: {
        uint32_t base = 0;
        return trace_constant(k, floor, rs(w), kConstantDepth, &base) && base + simm16(w) == kCameraHalf;
    }
    case ADDI:
    case ADDIU: return trace_camera(k, floor, rs(w), depth - 1);
    case SPECIAL:
        if (funct(w) == SUBU) return trace_camera(k, floor, rs(w), depth - 1);
        if (funct(w) == ADDU || (funct(w) == OR && (rs(w) == 0 || rt(w) == 0)))
            return trace_camera(k, floor, rs(w), depth - 1) || trace_camera(k, floor, rt(w), depth - 1);
        return false;
    default: return false;
    }
}

// A move: ADDU or OR with r0 as one operand.
bool move_of(uint32_t w, uint32_t q, uint32_t* to) {
    if (op(w) != SPECIAL || (funct(w) != ADDU && funct(w) != OR)) return false;
    if (!((rs(w) == q && rt(w) == 0) || (rt(w) == q && rs(w) == 0))) return false;
    *to = rd(w);
    return true;
}

// An ADDI/ADDIU of q (immediate) or a move of q (0) into *to.
bool use_of(uint32_t w, uint32_t q, uint32_t* to, int32_t* imm) {
    if ((op(w) == ADDI || op(w) == ADDIU) && rs(w) == q) {
        *to = rt(w);
        *imm = int32_t(simm16(w));
        return true;
    }
    *imm = 0;
    return move_of(w, q, to);
}

// The sign-extension idiom some compilers put between the quotient and its
// uses: move q to r; sll q, q, 16; bgez q, +3; addiu q, r, i; addu r, r0, r0;
// addiu q, r, i.
bool sign_idiom_at(int32_t i, uint32_t q, uint32_t r) {
    const uint32_t* w = s_win.words + i;
    const uint32_t sll = (q << 16) | (q << 11) | (16u << 6) | SLL;
    const uint32_t bgez = (REGIMM << 26) | (q << 21) | (BGEZ << 16) | 3u;
    const uint32_t addu = (r << 11) | ADDU;
    const bool addiu = op(w[3]) == ADDIU && rt(w[3]) == q && rs(w[3]) == r;
    return w[1] == sll && w[2] == bgez && addiu && w[4] == addu && w[5] == w[3];
}

void record(Site* sites, int32_t* count, int32_t index, int8_t kind, int16_t magnitude) {
    const uint32_t phys = s_win.lo + 4u * uint32_t(index);
    for (int32_t i = 0; i < *count; ++i)
        if (sites[i].phys == phys) return;
    if (*count < kMaxSites) sites[(*count)++] = {phys, kind, magnitude};
}

// The two uses of the quotient q computed at index sra: the left edge (A) and
// the count or right edge (B) of the backdrop's columns.
void scan_uses(int32_t sra, uint32_t q, Site* sites, int32_t* count) {
    const uint32_t* w = s_win.words;
    int32_t limit = sra + 10, a = -1, b = -1, ia = 0, ib = 0;
    uint32_t r2 = 0;
    for (int32_t i = sra + 1; i <= limit && i < s_win.n; ++i) {
        const uint32_t x = w[i];
        if (is_j(x)) {
            limit = std::min(limit, i + 1);
            continue;
        }
        if (leaves(x)) break;
        uint32_t to = 0;
        int32_t imm = 0;
        if (a < 0 && s_win.n - i - 1 >= 8 && move_of(x, q, &to) && to != q && sign_idiom_at(i, q, to)) {
            limit = i + 15;
            i += 5;
            continue;
        }
        if (use_of(x, q, &to, &imm)) {
            if (a < 0) {
                if (to == q) return;
                a = i, ia = imm, r2 = to;
                continue;
            }
            if (to != r2) {
                b = i, ib = imm;
                break;
            }
        }
        if (a < 0 && op(x) == SPECIAL && (rs(x) == q || rt(x) == q)) {
            const uint32_t other = rs(x) == q ? rt(x) : rs(x);
            if ((funct(x) == ADDU && other != 0) || funct(x) == SUBU) {
                q = rd(x);
                continue;
            }
        }
        const uint32_t d = dest_of(x);
        if ((op(x) == SPECIAL || alu_immediate(x)) && d != 0 && (d == q || (a >= 0 && d == r2))) break;
    }
    if (a < 0 || b < 0 || ib == ia) return;
    const int16_t magnitude = int16_t(std::abs(ib - ia));
    record(sites, count, a, ia < ib ? 1 : 2, magnitude);
    record(sites, count, b, ia < ib ? 2 : 1, magnitude);
}

// After a MULT of the reciprocal by the camera: MFHI, then SRA by 5.
void scan_quotient(int32_t mult, Site* sites, int32_t* count) {
    const uint32_t* w = s_win.words;
    uint32_t hi = 0;
    for (int32_t i = mult + 1; i <= mult + 16 && i < s_win.n; ++i) {
        const uint32_t x = w[i];
        if (is_j(x) || leaves(x)) return;
        if (op(x) != SPECIAL) continue;
        if (funct(x) == MFHI && rd(x) != 0) hi = rd(x);
        if (hi && funct(x) == SRA && rt(x) == hi && shamt(x) == 5 && rd(x) != 0) return scan_uses(i, rd(x), sites, count);
    }
}

int32_t find_sites(Site* sites) {
    int32_t count = 0;
    for (int32_t m = 0; m < s_win.n; ++m) {
        const uint32_t w = s_win.words[m];
        if (op(w) != SPECIAL || funct(w) != MULT || rs(w) == rt(w)) continue;
        const int32_t floor = std::max(0, m - kTraceFloor);
        const uint32_t ops[2][2] = {{rs(w), rt(w)}, {rt(w), rs(w)}};
        for (const auto& o : ops) {
            uint32_t c = 0;
            if (!psx_ws_bd_constant(m, floor, o[0], kConstantDepth, &c) || c != kReciprocal) continue;
            if (!psx_ws_bd_camera(m, floor, o[1], kCameraDepth)) continue;
            scan_quotient(m, sites, &count);
            break;
        }
    }
    return count;
}

const Entry& lookup(uint32_t pc, uint32_t word) {
    Entry& e = s_cache[(pc >> 2) & 0x1FFF];
    if (e.pc == pc && e.gen == g_dirty_ram_code_gen && e.word == word) return e;
    e = Entry{pc, g_dirty_ram_code_gen, word, 0, 0};
    const uint32_t phys = pc & PHYSICAL_MASK & ~3u;
    if (phys >= g_psx_ram_size) return e;
    s_win.lo = phys >= kBackBytes ? phys - kBackBytes : 0;
    const uint32_t hi = std::min(phys + kAheadBytes, g_psx_ram_size);
    s_win.n = 0;
    for (uint32_t a = s_win.lo; a < hi && s_win.n < kMaxWords; a += 4) s_win.words[s_win.n++] = psx_read_word(a);
    Site sites[kMaxSites];
    const int32_t n = find_sites(sites);
    for (int32_t i = 0; i < n; ++i)
        if (sites[i].phys == phys) e.kind = sites[i].kind, e.magnitude = sites[i].magnitude;
    return e;
}

uint32_t read_word(const CPUState* cpu, uint32_t addr) {
    return cpu->read_word ? cpu->read_word(addr & ~3u) : psx_read_word(addr & ~3u);
}

}  // namespace

namespace interp {

bool ws_backdrop_prepare(const CPUState* cpu, uint32_t pc, uint32_t w, uint32_t* reg, uint32_t* value) {
    const bool immediate = op(w) == ADDI || op(w) == ADDIU;
    if (!immediate && !(op(w) == SPECIAL && (funct(w) & 0x3B) == 0x21)) return false;
    const PsxWsSiteServices& svc = g_ws_site_services;
    if (!svc.backdrop_preload()) return false;
    const Entry& e = lookup(pc, w);
    if (!e.kind) return false;
    const uint32_t* r = cpu->gpr;
    const uint32_t input = immediate ? r[rs(w)] + simm16(w) : (rt(w) ? r[rt(w)] : r[rs(w)]);
    const int32_t out = svc.backdrop_value(int32_t(input), e.kind == 2, e.magnitude);
    const int16_t h = int16_t(r[23] & 0xFFFF);
    const int16_t camera = int16_t(read_word(cpu, kCameraHalf) >> 16);
    const uint32_t flags = (read_word(cpu, r[16] + 3) >> (((r[16] + 3) & 3) * 8)) & 0xFF;
    svc.backdrop_ring_note(pc, e.kind, e.magnitude, int32_t(input), out, h, camera, int32_t(flags), r[20], r[16]);
    if (h >= 1 && h <= 256) svc.backdrop_range(r[20], r[20] + read_word(cpu, r[20] + 4u * uint32_t(h) + 1024));
    *reg = immediate ? rt(w) : rd(w);
    *value = uint32_t(out);
    return true;
}

}  // namespace interp

extern "C" {

int32_t psx_ws_bd_constant(int32_t index, int32_t floor, uint32_t reg, uint32_t depth, uint32_t* out) {
    uint32_t v = 0;
    if (index < 0 || index > s_win.n || !trace_constant(index, std::max(0, floor), reg & 31, depth, &v)) return 0;
    if (out) *out = v;
    return 1;
}

int32_t psx_ws_bd_camera(int32_t index, int32_t floor, uint32_t reg, uint32_t depth) {
    if (index < 0 || index > s_win.n) return 0;
    return trace_camera(index, std::max(0, floor), reg & 31, depth) ? 1 : 0;
}

}  // extern "C"
