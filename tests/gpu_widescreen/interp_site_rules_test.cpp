// The interpreter's rules at widescreen sites, one instruction at a time,
// against a site table whose evaluators give recognisable answers: which
// query each instruction makes, in which order the lists are asked, and how
// the answer replaces the instruction's own result, branch outcome, loaded
// word or stored halfword.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/ws_site_services.h"
#include "runtime/cpu/ws_backdrop.h"
#include "runtime/cpu/ws_site_exec.h"
#include "tests/gpu_widescreen/ws_fixture.h"

namespace {

using namespace ws_site;
using ws_test::Widescreen;

constexpr uint32_t kPc = 0x80030000, kData = 0x80031000, kReturnReg = 25;

// What the fake table answers; each test sets what it needs.
struct Table {
    int32_t margin = 10, activation = 7, auto_cull = 0;
    uint32_t kinds = 0;
    bool mask_flips = false, nclip_flips = false, packed = false, keep = false, scale = false, angle = false,
         cone = false, signed_bound = false;
    int32_t sxy_reg = 0, has_cull = 0, bltz_at = 0;
    int scans = 0;
    // What the last scan was given: the word count, the first and last words, the PC's index.
    int32_t scanned = 0, at = -1;
    uint32_t first = 0, last = 0;
    // Automatic backdrops: on or off, and what the last note and range were given.
    int32_t backdrops = 0;
    std::vector<int64_t> note;
    uint32_t range_lo = 0, range_hi = 0;
};
Table t;

PsxWsSiteServices fake_services()
{
    PsxWsSiteServices s = g_ws_site_services;
    s.x_margin = [] { return t.margin; };
    s.activation_margin = [] { return t.activation; };
    s.site_kinds = [](uint32_t pc) { return pc == kPc ? t.kinds : 0u; };
    s.clip_edge_width = [] { return int32_t(320); };
    s.auto_cull_on = [] { return t.auto_cull; };
    s.masked_reject_site = [](uint32_t pc, uint32_t, uint32_t, int32_t o) {
        return pc == kPc && t.mask_flips ? int32_t(!o) : o;
    };
    s.packed_x_site = [](uint32_t, uint32_t, uint32_t v, uint32_t b, int32_t* out) {
        if (!t.packed) return 0;
        *out = int32_t(0x500 + v + b);
        return 1;
    };
    s.keep_site = [](uint32_t, uint32_t, int32_t game, int32_t* out) {
        if (!t.keep) return 0;
        *out = 0x600 + game;
        return 1;
    };
    s.scale_site = [](uint32_t, uint32_t, int32_t a, int32_t b, int32_t* out) {
        if (!t.scale) return 0;
        *out = 0x700 + a - b;
        return 1;
    };
    s.angle_site = [](uint32_t, uint32_t, int32_t* out) {
        if (!t.angle) return 0;
        *out = 0x800;
        return 1;
    };
    s.aspect_cone_site = [](const uint32_t*, uint32_t, uint32_t, int32_t game, int32_t* out) {
        if (!t.cone) return 0;
        *out = 0x900 + game;
        return 1;
    };
    s.sxy_cull_vertex_reg = [](uint32_t, uint32_t, WsSiteWordReader) { return t.sxy_reg; };
    s.signed_x_bound_site = [](uint32_t pc, uint32_t) { return int32_t(pc == kPc && t.signed_bound); };
    s.nclip_branch = [](uint32_t pc, uint32_t, int32_t, int32_t o) { return pc == kPc && t.nclip_flips ? int32_t(!o) : o; };
    s.cull_sltiu = [](uint32_t v, uint32_t b) { return int32_t(0x1000 + v + b); };
    s.cull_sltu_band = [](uint32_t v, uint32_t b) { return int32_t(0x1100 + v + b); };
    s.cull_slti = [](int32_t v, int32_t b) { return 0x1200 + v + b; };
    s.cull_slti_lower = [](int32_t v, int32_t b) { return 0x1300 + v + b; };
    // Branch evaluators answer a condition of their own, apart from the sign test.
    s.cull_bltz = [](int32_t v) { return int32_t(v < 100); };
    s.cull_bgez = [](int32_t v) { return int32_t(v >= 100); };
    s.cull_bltz_hi = [](int32_t v) { return int32_t(v < 200); };
    s.cull_vxrange = [](uint32_t v, uint32_t b) { return int32_t(0x1400 + v + b); };
    s.cull_lui_hi = [](uint32_t b) { return b * 3; };
    s.depth_bound = [](int32_t v) { return v + 50; };
    s.plane_nx = [](int32_t v) { return v * 2; };
    s.xclip_bound = [](int32_t v) { return v + 3; };
    s.clip_edge_x = [](int32_t v, int32_t e) { return v + e; };
    s.cull_sxy_and = [](uint32_t a, uint32_t x) { return a * 2 + x; };
    s.player_x_bound = [](int32_t v) { return v + 11; };
    s.screen_x_bound = [](int32_t v) { return v + 13; };
    s.local_viewport_width = [](int32_t v) { return v + 17; };
    s.backdrop_x = [](int32_t v) { return v + 19; };
    s.is_cull_w_imm = [](uint32_t imm) { return int32_t(imm == 320); };
    s.func_has_screen_cull = [](const uint32_t* words, int32_t n) {
        ++t.scans;
        t.scanned = n;
        t.first = n > 0 ? words[0] : 0;
        t.last = n > 0 ? words[n - 1] : 0;
        return t.has_cull;
    };
    s.cull_bltz_at = [](const uint32_t*, int32_t, int32_t index) {
        t.at = index;
        return t.bltz_at;
    };
    s.backdrop_preload = [] { return t.backdrops; };
    s.backdrop_value = [](int32_t v, int32_t right, int32_t magnitude) { return v * 1000 + right * 100 + magnitude; };
    s.backdrop_ring_note = [](uint32_t pc, int32_t kind, int32_t magnitude, int32_t in, int32_t out, int32_t ext,
                              int32_t cam, int32_t cnt, uint32_t base, uint32_t dl) {
        t.note = {pc, kind, magnitude, in, out, ext, cam, cnt, base, dl};
    };
    s.backdrop_range = [](uint32_t lo, uint32_t hi) {
        t.range_lo = lo;
        t.range_hi = hi;
    };
    return s;
}

// I-type and R-type words.
constexpr uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) { return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF); }
constexpr uint32_t rtype(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t funct) { return rs << 21 | rt << 16 | rd << 11 | funct; }

class InterpSiteRules : public Widescreen {
protected:
    void SetUp() override {
        Widescreen::SetUp();
        t = Table{};
        const PsxWsSiteServices s = fake_services();
        ws_site_services_install(&s);
        g_psx_ws_sites_live = 1;
        ++g_dirty_ram_code_gen;  // no verdict an earlier test cached at kPc holds
    }
    void TearDown() override {
        gpu_ws_install_site_services();
        Widescreen::TearDown();
    }
    // Runs `word` at kPc followed by jr ra; nop, with v0 = 0xDEAD, a0 = a, a1 = b;
    // returns v0 (the destination every case writes).
    uint32_t run(uint32_t word, uint32_t a, uint32_t b = 0) {
        const uint32_t words[4] = {word, 0, 0x03E00008, 0};
        for (uint32_t i = 0; i < 4; ++i) psx_write_word(kPc + 4 * i, words[i]);
        CPUState cpu{};
        psx_cpu_state_init(&cpu);
        cpu.gpr[2] = 0xDEAD;
        cpu.gpr[4] = a;
        cpu.gpr[5] = b;
        interpret(cpu, kPc);
        return cpu.gpr[2];
    }
    // Runs the branch `word` (offset +3) with a0 = a, a1 = b: 2 when taken, 1 when it fell through.
    uint32_t branch(uint32_t word, uint32_t a, uint32_t b = 0, uint32_t* link = nullptr) {
        const uint32_t body[6] = {word, 0x24020000, 0x03200008, 0x24030001, 0x03200008, 0x24030002};
        for (uint32_t i = 0; i < 6; ++i) psx_write_word(kPc + 4 * i, body[i]);
        CPUState cpu{};
        psx_cpu_state_init(&cpu);
        cpu.gpr[4] = a;
        cpu.gpr[5] = b;
        cpu.gpr[kReturnReg] = kReturn;
        interpret(cpu, kPc);
        if (link) *link = cpu.gpr[31];
        return cpu.gpr[3];
    }
};

constexpr uint32_t A0 = 4, A1 = 5, V0 = 2;
constexpr uint32_t BLTZ_W = itype(1, A0, 0, 3), BGEZ_W = itype(1, A0, 1, 3), BLTZAL_W = itype(1, A0, 0x10, 3),
                   BGEZAL_W = itype(1, A0, 0x11, 3), BEQ_W = itype(4, A0, A1, 3), BNE_W = itype(5, A0, A1, 3),
                   BNEZ_W = itype(5, A0, 0, 3), BLEZ_W = itype(6, A0, 0, 3), BGTZ_W = itype(7, A0, 0, 3);

TEST_F(InterpSiteRules, ComparesAndImmediatesAskTheirListsInOrder) {
    const auto neg = [](int32_t v) { return uint32_t(v); };
    struct Case {
        const char* what;
        std::function<void()> sites;
        uint32_t word, a, b, want;
    } cases[] = {
        // SLTI: cone, keep, depth, screen-X with immediate 0, lower, slti list, automatic width immediates.
        {"slti plain", [] {}, itype(10, A0, V0, 5), 3, 0, 1},
        {"slti cone first", [] { t.kinds = DEPTH | SLTI; t.cone = t.keep = true; }, itype(10, A0, V0, 5), 3, 0, 0x901},
        {"slti keep", [] { t.kinds = DEPTH; t.keep = true; }, itype(10, A0, V0, 5), 9, 0, 0x600},
        {"slti depth", [] { t.kinds = DEPTH | SCREEN_X | SLTI; }, itype(10, A0, V0, 5), 40, 0, 1},
        {"slti depth false", [] { t.kinds = DEPTH; }, itype(10, A0, V0, 5), 56, 0, 0},
        {"slti depth edge", [] { t.kinds = DEPTH; }, itype(10, A0, V0, 5), 55, 0, 0},
        {"slti keep at the bound", [] { t.keep = true; }, itype(10, A0, V0, 5), 5, 0, 0x600},
        {"slti cone at the bound", [] { t.cone = true; }, itype(10, A0, V0, 5), 5, 0, 0x900},
        {"slti imm 0 without screen-x", [] { t.kinds = SLTI; }, itype(10, A0, V0, 0), 150, 0, 0x1200 + 150},
        {"slti screen-x imm 0", [] { t.kinds = SCREEN_X | SLTI; }, itype(10, A0, V0, 0), 150, 0, 1},
        {"slti screen-x imm 4", [] { t.kinds = SCREEN_X; }, itype(10, A0, V0, 4), 150, 0, 0},
        {"slti lower", [] { t.kinds = SLTI_LOWER | SLTI; }, itype(10, A0, V0, 4), 2, 0, 0x1306},
        {"slti list", [] { t.kinds = SLTI; }, itype(10, A0, V0, 0xFFFC), 2, 0, 0x1200 + 2 - 4},
        {"slti auto width", [] { t.auto_cull = 1; t.has_cull = 1; }, itype(10, A0, V0, 320), 2, 0, 0x1200 + 322},
        {"slti auto other imm", [] { t.auto_cull = 1; t.has_cull = 1; }, itype(10, A0, V0, 321), 2, 0, 1},
        {"slti auto no cull", [] { t.auto_cull = 1; }, itype(10, A0, V0, 320), 2, 0, 1},
        // SLTIU: keep, depth (unsigned), vertex-X range, range, screen-X, automatic.
        {"sltiu keep", [] { t.kinds = DEPTH | RANGE; t.keep = true; }, itype(11, A0, V0, 5), 3, 0, 0x601},
        {"sltiu depth unsigned", [] { t.kinds = DEPTH | VXRANGE; }, itype(11, A0, V0, 5), neg(-1), 0, 0},
        {"sltiu depth", [] { t.kinds = DEPTH; }, itype(11, A0, V0, 5), 54, 0, 1},
        {"sltiu depth edge", [] { t.kinds = DEPTH; }, itype(11, A0, V0, 5), 55, 0, 0},
        {"sltiu keep at the bound", [] { t.keep = true; }, itype(11, A0, V0, 5), 5, 0, 0x600},
        {"sltiu vxrange", [] { t.kinds = VXRANGE | RANGE; }, itype(11, A0, V0, 7), 0x12340005, 0, 0x1400 + 5 + 7},
        {"sltiu range", [] { t.kinds = RANGE | SCREEN_X; }, itype(11, A0, V0, 10), 23, 0, 1},
        {"sltiu range edge", [] { t.kinds = RANGE; }, itype(11, A0, V0, 10), 24, 0, 0},
        {"sltiu screen-x", [] { t.kinds = SCREEN_X; }, itype(11, A0, V0, 6), 9, 0, 0x1000 + 15},
        {"sltiu auto", [] { t.auto_cull = 1; t.has_cull = 1; }, itype(11, A0, V0, 320), 9, 0, 0x1000 + 329},
        {"sltiu plain", [] {}, itype(11, A0, V0, 320), 9, 0, 1},
        // SLT: scale, cone, keep. SLTU: packed, scale, keep, then the screen-X band.
        {"slt scale", [] { t.scale = t.cone = t.keep = true; }, rtype(A0, A1, V0, 0x2A), 9, 4, 0x705},
        {"slt cone", [] { t.cone = t.keep = true; }, rtype(A0, A1, V0, 0x2A), 3, 4, 0x901},
        {"slt keep", [] { t.keep = true; }, rtype(A0, A1, V0, 0x2A), neg(-3), 4, 0x601},
        {"slt plain", [] { t.kinds = SCREEN_X; }, rtype(A0, A1, V0, 0x2A), neg(-3), 4, 1},
        {"slt cone at the bound", [] { t.cone = true; }, rtype(A0, A1, V0, 0x2A), 4, 4, 0x900},
        {"slt keep at the bound", [] { t.keep = true; }, rtype(A0, A1, V0, 0x2A), 4, 4, 0x600},
        {"sltu keep at the bound", [] { t.keep = true; }, rtype(A0, A1, V0, 0x2B), 4, 4, 0x600},
        {"sltu packed", [] { t.packed = t.scale = t.keep = true; }, rtype(A0, A1, V0, 0x2B), 9, 4, 0x500 + 13},
        {"sltu scale", [] { t.scale = t.keep = true; }, rtype(A0, A1, V0, 0x2B), 9, 4, 0x705},
        {"sltu keep", [] { t.keep = true; t.kinds = SCREEN_X; }, rtype(A0, A1, V0, 0x2B), neg(-3), 4, 0x600},
        {"sltu band", [] { t.kinds = SCREEN_X; }, rtype(A0, A1, V0, 0x2B), 9, 4, 0x1100 + 13},
        {"sltu plain", [] {}, rtype(A0, A1, V0, 0x2B), 9, 4, 0},
        // SUB and SUBU from r0 at a negated-subtract site: -rt minus the margin.
        {"subu negsub", [] { t.kinds = NEGSUB; }, rtype(0, A1, V0, 0x23), 0, 30, neg(-40)},
        {"sub negsub", [] { t.kinds = NEGSUB; }, rtype(0, A1, V0, 0x22), 0, 30, neg(-40)},
        {"subu not from r0", [] { t.kinds = NEGSUB; }, rtype(A0, A1, V0, 0x23), 50, 30, 20},
        {"subu from r0 off the list", [] {}, rtype(0, A1, V0, 0x23), 0, 30, neg(-30)},
        // AND with a vertex register named by the SXY cull: the other operand and that register.
        {"and sxy rs", [] { t.sxy_reg = A0; }, rtype(A0, A1, V0, 0x24), 0xF0, 0x0F, 0x0F * 2 + 0xF0},
        {"and sxy rt", [] { t.sxy_reg = A1; }, rtype(A0, A1, V0, 0x24), 0xF0, 0x0F, 0xF0 * 2 + 0x0F},
        {"and plain", [] {}, rtype(A0, A1, V0, 0x24), 0xF0, 0x3C, 0x30},
        // ADDI/ADDIU: angle first, then ADDIU from r0 at a signed X-bound site, then the bias lists.
        {"addiu angle", [] { t.angle = t.signed_bound = true; t.kinds = BIAS; }, itype(9, 0, V0, 4), 0, 0, 0x800},
        {"addiu signed bound", [] { t.signed_bound = true; t.kinds = BIAS; }, itype(9, 0, V0, 0xFFFC), 0, 0, 13 - 4},
        {"addi signed bound", [] { t.signed_bound = true; }, itype(8, 0, V0, 4), 0, 0, 4},
        {"addiu not from r0 at a signed site", [] { t.signed_bound = true; }, itype(9, A0, V0, 5), 100, 0, 105},
        {"addiu bias lower", [] { t.kinds = BIAS_LOWER | BIAS; }, itype(9, A0, V0, 5), 100, 0, 98},
        {"addiu bias", [] { t.kinds = BIAS; }, itype(9, A0, V0, 5), 100, 0, 112},
        {"addi bias", [] { t.kinds = BIAS; }, itype(8, A0, V0, 0xFFFB), 100, 0, 102},
        {"addiu plain", [] {}, itype(9, A0, V0, 5), 100, 0, 105},
        // ORI from r0 at a signed X-bound site; LUI at signed X-bound, then screen-X sites.
        {"ori signed bound", [] { t.signed_bound = true; }, itype(13, 0, V0, 0x8000), 0, 0, 0x8000 + 13},
        {"ori not from r0", [] { t.signed_bound = true; }, itype(13, A0, V0, 1), 6, 0, 7},
        {"ori from r0 off the list", [] {}, itype(13, 0, V0, 0x8000), 0, 0, 0x8000},
        {"lui signed bound", [] { t.signed_bound = true; t.kinds = SCREEN_X; }, itype(15, 0, V0, 2), 0, 0, (2u << 16) + 11},
        {"lui screen-x", [] { t.kinds = SCREEN_X; }, itype(15, 0, V0, 2), 0, 0, 6},
        {"lui plain", [] {}, itype(15, 0, V0, 2), 0, 0, 2u << 16},
    };
    for (const Case& c : cases) {
        t = Table{};
        ++g_dirty_ram_code_gen;
        c.sites();
        EXPECT_EQ(run(c.word, c.a, c.b), c.want) << c.what;
    }
    // ADDIU into $at from r0 at a signed X-bound site is widened too.
    t = Table{};
    t.signed_bound = true;
    CPUState cpu{};
    interp::WsSiteAction a{};
    ASSERT_TRUE(interp::ws_site_prepare(&cpu, kPc, itype(9, 0, 1, 4), &a));
    EXPECT_EQ(a.kind, interp::WsSiteAction::SET_REG);
    EXPECT_EQ(a.reg, 1);
    EXPECT_EQ(a.value, 17u);
    // Without a margin nothing is widened.
    t = Table{};
    t.kinds = SLTI;
    t.margin = 0;
    EXPECT_EQ(run(itype(10, A0, V0, 5), 3), 1u);
}

TEST_F(InterpSiteRules, LoadsAndStoresAreWidenedAtTheirSites) {
    struct Case {
        const char* what;
        uint32_t kinds, word;
        int32_t want;
    } cases[] = {
        {"lw local viewport first", LOCAL_VIEWPORT_WIDTH | PLANE_NX | XCLIP_LOAD | CLIP_EDGE_X_LOAD, 0x8C820000, 100 + 17},
        {"lw plane nx", PLANE_NX | XCLIP_LOAD | CLIP_EDGE_X_LOAD, 0x8C820000, 200},
        {"lw xclip", XCLIP_LOAD | CLIP_EDGE_X_LOAD, 0x8C820000, 103},
        {"lw clip edge", CLIP_EDGE_X_LOAD, 0x8C820000, 420},
        {"lh clip edge", CLIP_EDGE_X_LOAD | XCLIP_LOAD, 0x84820000, 420},
        {"lhu clip edge", CLIP_EDGE_X_LOAD, 0x94820000, 420},
        {"lh other list", XCLIP_LOAD, 0x84820000, 100},
        {"lw plain", 0, 0x8C820000, 100},
    };
    for (const Case& c : cases) {
        t = Table{};
        t.kinds = c.kinds;
        psx_write_word(kData, 100);
        EXPECT_EQ(int32_t(run(c.word, kData)), c.want) << c.what;
    }
    // sh a1, 0(a0) at a backdrop site stores the widened halfword; elsewhere the plain one.
    for (const bool site : {false, true}) {
        t = Table{};
        t.kinds = site ? uint32_t(BACKDROP_X) : 0u;
        psx_write_word(kData, 0xAAAA0000);
        run(0xA4850000, kData, 0x12340010);
        EXPECT_EQ(psx_read_word(kData), site ? 0xAAAA0023u : 0xAAAA0010u) << site;
    }
}

TEST_F(InterpSiteRules, BranchesFollowTheCullKeepRejectAndNclipRules) {
    struct Case {
        const char* what;
        std::function<void()> sites;
        uint32_t word, a, b, want;
    } cases[] = {
        {"bltz plain", [] {}, BLTZ_W, 50, 0, 1},
        {"bltz zero", [] {}, BLTZ_W, 0, 0, 1},
        {"bltz zero nclip", [] { t.nclip_flips = true; }, BLTZ_W, 0, 0, 2},
        {"bltz keep at a margin of 1", [] { t.kinds = BRANCH_KEEP; t.margin = 1; }, BLTZ_W, uint32_t(-5), 0, 1},
        {"bgez keep at a margin of 1", [] { t.kinds = BRANCH_KEEP; t.margin = 1; }, BGEZ_W, 5, 0, 1},
        {"bltz cull", [] { t.kinds = BLTZ | SCREEN_X; }, BLTZ_W, 50, 0, 2},
        {"bltz cull over", [] { t.kinds = BLTZ; }, BLTZ_W, 150, 0, 1},
        {"bltz screen-x", [] { t.kinds = SCREEN_X; }, BLTZ_W, 150, 0, 2},
        {"bltz keep", [] { t.kinds = BRANCH_KEEP; }, BLTZ_W, uint32_t(-5), 0, 1},
        {"bltz mask", [] { t.mask_flips = true; }, BLTZ_W, 5, 0, 2},
        {"bltz mask then nclip", [] { t.mask_flips = t.nclip_flips = true; }, BLTZ_W, 5, 0, 1},
        {"bgez cull", [] { t.kinds = BGEZ; }, BGEZ_W, 50, 0, 1},
        {"bgez cull over", [] { t.kinds = BGEZ; }, BGEZ_W, 150, 0, 2},
        {"bgez keep", [] { t.kinds = BRANCH_KEEP; }, BGEZ_W, 5, 0, 1},
        {"bgez mask", [] { t.mask_flips = true; }, BGEZ_W, 5, 0, 1},
        {"bgez nclip", [] { t.nclip_flips = true; }, BGEZ_W, uint32_t(-5), 0, 2},
        {"bgezal keep", [] { t.kinds = BRANCH_KEEP | BGEZ; }, BGEZAL_W, 5, 0, 1},
        {"bgezal no bgez cull", [] { t.kinds = BGEZ; }, BGEZAL_W, 5, 0, 2},
        {"bltzal mask", [] { t.mask_flips = true; }, BLTZAL_W, 5, 0, 2},
        {"bltzal nclip", [] { t.nclip_flips = true; }, BLTZAL_W, uint32_t(-5), 0, 1},
        {"bltzal zero nclip", [] { t.nclip_flips = true; }, BLTZAL_W, 0, 0, 2},
        {"beq keep", [] { t.kinds = BRANCH_KEEP; }, BEQ_W, 3, 3, 1},
        {"beq keep not equal", [] { t.kinds = BRANCH_KEEP; }, BEQ_W, 3, 4, 1},
        {"beq no mask or nclip", [] { t.mask_flips = t.nclip_flips = true; }, BEQ_W, 3, 3, 2},
        {"bne keep", [] { t.kinds = BRANCH_KEEP; }, BNE_W, 3, 4, 1},
        {"bne mask only against r0", [] { t.mask_flips = true; }, BNE_W, 3, 4, 2},
        {"bnez mask", [] { t.mask_flips = true; }, BNEZ_W, 3, 0, 1},
        {"bnez no nclip", [] { t.nclip_flips = true; }, BNEZ_W, 3, 0, 2},
        {"blez keep", [] { t.kinds = BRANCH_KEEP; }, BLEZ_W, 0, 0, 1},
        {"blez nclip", [] { t.nclip_flips = true; }, BLEZ_W, 5, 0, 2},
        {"blez no mask", [] { t.mask_flips = true; }, BLEZ_W, 5, 0, 1},
        {"bgtz keep", [] { t.kinds = BRANCH_KEEP; }, BGTZ_W, 5, 0, 1},
        {"bgtz nclip", [] { t.nclip_flips = true; }, BGTZ_W, 0, 0, 2},
    };
    for (const Case& c : cases) {
        t = Table{};
        ++g_dirty_ram_code_gen;
        c.sites();
        EXPECT_EQ(branch(c.word, c.a, c.b), c.want) << c.what;
    }
    // The linking forms link whichever way they are forced.
    for (const bool flip : {false, true}) {
        t = Table{};
        t.nclip_flips = flip;
        uint32_t link = 0;
        EXPECT_EQ(branch(BGEZAL_W, 5, 0, &link), flip ? 1u : 2u);
        EXPECT_EQ(link, kPc + 8) << flip;
        EXPECT_EQ(branch(BLTZAL_W, 5, 0, &link), flip ? 2u : 1u);
        EXPECT_EQ(link, kPc + 8) << flip;
    }
    // A branch-keep site with a margin of 0 keeps the plain outcome.
    t = Table{};
    t.kinds = BRANCH_KEEP;
    t.margin = 0;
    EXPECT_EQ(branch(BLTZ_W, uint32_t(-5)), 2u);
    // Compiled code's hand-off decides a BLTZ the same way.
    t = Table{};
    t.kinds = BLTZ;
    EXPECT_EQ(dirty_ram_bltz_taken(kPc, BLTZ_W, 50), 1);
    EXPECT_EQ(dirty_ram_bltz_taken(kPc, BLTZ_W, 150), 0);
    t.margin = 1;
    EXPECT_EQ(dirty_ram_bltz_taken(kPc, BLTZ_W, 50), 1);
    t.margin = 0;
    EXPECT_EQ(dirty_ram_bltz_taken(kPc, BLTZ_W, 50), 0);
    EXPECT_EQ(dirty_ram_bltz_taken(kPc, BLTZ_W, 0), 0);
    EXPECT_EQ(dirty_ram_bltz_taken(kPc, BLTZ_W, uint32_t(-1)), 1);
}

TEST_F(InterpSiteRules, AutomaticCullsAreScannedOncePerCodeAndWord) {
    t.auto_cull = 1;
    t.has_cull = 1;
    t.bltz_at = 1;
    EXPECT_EQ(branch(BLTZ_W, 50), 2u) << "a recognised screen cull";
    EXPECT_EQ(t.scans, 1);
    EXPECT_EQ(branch(BLTZ_W, 50), 2u);
    EXPECT_EQ(t.scans, 1) << "the verdict is cached";
    t.bltz_at = 0;
    EXPECT_EQ(branch(BLTZ_W, 50), 2u) << "still the cached verdict";
    // New code at the PC (another word, or the same word after code is rewritten) is scanned again.
    EXPECT_EQ(branch(itype(1, A1, 0, 3), 0, 50), 1u);
    EXPECT_EQ(t.scans, 2);
    EXPECT_EQ(branch(BLTZ_W, 50), 1u);
    EXPECT_EQ(t.scans, 3);
    ++g_dirty_ram_code_gen;
    t.bltz_at = 1;
    EXPECT_EQ(branch(BLTZ_W, 50), 2u);
    EXPECT_EQ(t.scans, 4);
    // A compare cull needs a width immediate before any scan.
    EXPECT_EQ(run(itype(10, A0, V0, 5), 2), 1u);
    EXPECT_EQ(t.scans, 4);
    EXPECT_EQ(run(itype(10, A0, V0, 320), 2), 0x1200u + 322);
    EXPECT_EQ(t.scans, 5);
    EXPECT_EQ(run(itype(10, A0, V0, 320), 2), 0x1200u + 322);
    EXPECT_EQ(t.scans, 5);
    // With automatic culling off, nothing is scanned.
    t.auto_cull = 0;
    ++g_dirty_ram_code_gen;
    EXPECT_EQ(run(itype(10, A0, V0, 320), 2), 1u);
    EXPECT_EQ(branch(BLTZ_W, 50), 1u);
    EXPECT_EQ(t.scans, 5);
}

// The scan window: 512 bytes on either side of the PC, cut at both ends of
// RAM, with the PC's index in it; one verdict slot per instruction word, apart
// for branches and compares; nothing scanned outside RAM.
TEST_F(InterpSiteRules, AutomaticCullsScanTheWindowAroundThePc) {
    t.auto_cull = 1;
    t.has_cull = 1;
    t.bltz_at = 1;
    const uint32_t ram = g_psx_ram_size;
    struct Case {
        uint32_t phys;
        int32_t n, at;
        uint32_t lo;
    } windows[] = {{0x40000, 256, 128, 0x40000 - 512}, {0x100, 192, 64, 0}, {ram - 8, 130, 128, ram - 8 - 512},
                   {512, 256, 128, 0}};
    for (const Case& c : windows) {
        const uint32_t hi = std::min(c.phys + 512, ram);
        psx_write_word(0x80000000 | c.lo, 0x11110000 | (c.phys & 0xFFFF));
        psx_write_word(0x80000000 | (hi - 4), 0x22220000 | (c.phys & 0xFFFF));
        psx_write_word(0x80000000 | hi, 0x33333333);  // past the window
        EXPECT_EQ(dirty_ram_bltz_taken(0x80000000 | c.phys, BLTZ_W, 50), 1) << std::hex << c.phys;
        EXPECT_EQ(t.scanned, c.n) << std::hex << c.phys;
        EXPECT_EQ(t.at, c.at) << std::hex << c.phys;
        EXPECT_EQ(t.first, 0x11110000 | (c.phys & 0xFFFF)) << std::hex << c.phys;
        EXPECT_EQ(t.last, 0x22220000 | (c.phys & 0xFFFF)) << std::hex << c.phys;
    }
    // Outside RAM (the BIOS ROM, or the first byte past RAM) nothing is scanned or culled, now or later.
    for (const uint32_t pc : {0xBFC00100u, 0x80000000u | ram}) {
        const int scans = t.scans;
        EXPECT_EQ(dirty_ram_bltz_taken(pc, BLTZ_W, 50), 0) << std::hex << pc;
        EXPECT_EQ(dirty_ram_bltz_taken(pc, BLTZ_W, 50), 0) << std::hex << pc;
        EXPECT_EQ(t.scans, scans) << std::hex << pc;
    }
    // A function with no screen cull culls no BLTZ, whatever the BLTZ test says, then or from the cache.
    ++g_dirty_ram_code_gen;
    t.has_cull = 0;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(dirty_ram_bltz_taken(kPc, BLTZ_W, 50), 0) << i;
    // Neighbouring instructions and ones 0x800 apart keep verdicts of their own; one
    // 0x8000 apart shares the slot but not the verdict.
    ++g_dirty_ram_code_gen;
    t.has_cull = 1;
    for (const uint32_t other : {kPc + 4, kPc + 0x800}) {
        const int scans = t.scans;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(dirty_ram_bltz_taken(kPc, BLTZ_W, 50), 1);
            EXPECT_EQ(dirty_ram_bltz_taken(other, BLTZ_W, 50), 1);
        }
        EXPECT_LE(t.scans, scans + 2) << std::hex << other;
    }
    t.bltz_at = 0;
    EXPECT_EQ(dirty_ram_bltz_taken(kPc + 0x8000, BLTZ_W, 50), 0) << "its own scan";
    // A branch and a compare at one PC are cached apart.
    ++g_dirty_ram_code_gen;
    t.bltz_at = 1;
    CPUState cpu{};
    cpu.gpr[A0] = 2;
    const int scans = t.scans;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dirty_ram_bltz_taken(kPc, BLTZ_W, 50), 1);
        interp::WsSiteAction a{};
        ASSERT_TRUE(interp::ws_site_prepare(&cpu, kPc, itype(10, A0, V0, 320), &a));
        EXPECT_EQ(a.value, 0x1200u + 322);
    }
    EXPECT_EQ(t.scans, scans + 2);
}

// The backdrop recogniser over small functions: the camera's x times the
// reciprocal 0x66666667, the high word shifted right by 5, and two uses of
// the quotient (the first column and the column past the last). Each case
// lists the sites it must find by instruction index, kind and magnitude.
namespace bd {
constexpr uint32_t T0 = 8, T1 = 9, T2 = 10, T3 = 11, T4 = 12, T5 = 13, T6 = 14, T7 = 15, S0 = 16, V1 = 3, RA = 31;
constexpr uint32_t NOP = 0;
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return itype(15, 0, rt, imm); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return itype(13, rs, rt, imm); }
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, uint32_t imm) { return itype(9, rs, rt, imm); }
constexpr uint32_t addi(uint32_t rt, uint32_t rs, uint32_t imm) { return itype(8, rs, rt, imm); }
constexpr uint32_t lh(uint32_t rt, uint32_t base, uint32_t off) { return itype(33, base, rt, off); }
constexpr uint32_t special(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t shamt, uint32_t funct) {
    return rs << 21 | rt << 16 | rd << 11 | shamt << 6 | funct;
}
constexpr uint32_t mult(uint32_t a, uint32_t b) { return special(a, b, 0, 0, 0x18); }
constexpr uint32_t mfhi(uint32_t rd) { return special(0, 0, rd, 0, 0x10); }
constexpr uint32_t sra(uint32_t rd, uint32_t rt, uint32_t sa) { return special(0, rt, rd, sa, 3); }
constexpr uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sa) { return special(0, rt, rd, sa, 0); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return special(rs, rt, rd, 0, 0x21); }
constexpr uint32_t orr(uint32_t rd, uint32_t rs, uint32_t rt) { return special(rs, rt, rd, 0, 0x25); }
constexpr uint32_t subu(uint32_t rd, uint32_t rs, uint32_t rt) { return special(rs, rt, rd, 0, 0x23); }
constexpr uint32_t jr(uint32_t rs) { return special(rs, 0, 0, 0, 8); }
constexpr uint32_t jal(uint32_t target) { return 3u << 26 | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t beq(uint32_t rs, uint32_t rt, uint32_t off) { return itype(4, rs, rt, off); }
constexpr uint32_t bgez(uint32_t rs, uint32_t off) { return itype(1, rs, 1, off); }
constexpr uint32_t j(uint32_t target) { return 2u << 26 | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t jalr(uint32_t rs) { return special(rs, 0, RA, 0, 9); }
constexpr uint32_t lhu(uint32_t rt, uint32_t base, uint32_t off) { return itype(37, base, rt, off); }
constexpr uint32_t T9 = 25;
constexpr uint32_t multu(uint32_t a, uint32_t b) { return special(a, b, 0, 0, 0x19); }
constexpr uint32_t lw(uint32_t rt, uint32_t base, uint32_t off) { return itype(35, base, rt, off); }
constexpr uint32_t lb(uint32_t rt, uint32_t base, uint32_t off) { return itype(32, base, rt, off); }
constexpr uint32_t lwr(uint32_t rt, uint32_t base, uint32_t off) { return itype(38, base, rt, off); }
constexpr uint32_t sw(uint32_t rt, uint32_t base, uint32_t off) { return itype(43, base, rt, off); }
constexpr uint32_t nor(uint32_t rd, uint32_t rs, uint32_t rt) { return special(rs, rt, rd, 0, 0x27); }
constexpr uint32_t andr(uint32_t rd, uint32_t rs, uint32_t rt) { return special(rs, rt, rd, 0, 0x24); }
constexpr uint32_t srl(uint32_t rd, uint32_t rt, uint32_t sa) { return special(0, rt, rd, sa, 2); }
constexpr uint32_t bne(uint32_t rs, uint32_t rt, uint32_t off) { return itype(5, rs, rt, off); }
constexpr uint32_t bgtz(uint32_t rs, uint32_t off) { return itype(7, rs, 0, off); }
constexpr uint32_t bltz(uint32_t rs, uint32_t off) { return itype(1, rs, 0, off); }
constexpr uint32_t AT = 1, S7 = 23, T8 = 24;

struct Found {
    int index, kind, magnitude;
};
using Code = std::vector<uint32_t>;

// The reciprocal in t0, the camera half in t2; the quotient's uses follow.
Code head(uint32_t constant_low = 0x6667, uint32_t camera_off = 0x176) {
    return {lui(T0, 0x6666), ori(T0, T0, constant_low), lui(T1, 0x1F80), lh(T2, T1, camera_off), NOP};
}
Code with(Code a, const Code& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const Code kDivide = {mult(T2, T0), mfhi(T3), sra(T4, T3, 5)};
const Code kUses = {addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP};
}  // namespace bd

TEST_F(InterpSiteRules, BackdropSitesAreFoundWhereTheQuotientIsUsed) {
    using namespace bd;
    const Code plain = with(with(head(), kDivide), kUses);  // uses at 8 and 9
    Code nops(48, NOP);
    // The divide's camera operand reached through n instructions of one kind (8 allowed, the load counting).
    const auto camera_chain = [](int n, uint32_t step) { return with(with(with(head(), Code(n, step)), kDivide), kUses); };
    // The constant's low half added in n ADDIUs.
    const auto constant_sum = [](const std::vector<uint32_t>& parts) {
        Code c = {lui(T0, 0x6666)};
        for (const uint32_t p : parts) c.push_back(addiu(T0, T0, p));
        return with(with(with(c, {lui(T1, 0x1F80), lh(T2, T1, 0x176), NOP}), kDivide), kUses);
    };
    // The sign idiom with its five words after the move given, then both uses.
    const auto idiom = [](uint32_t w3, uint32_t w4, uint32_t w5) {
        return with(with(head(), kDivide), {addu(T5, T4, 0), sll(T4, T4, 16), bgez(T4, 3), w3, w4, w5, addiu(2, T4, 3),
                                            addiu(V1, T4, 20), jr(RA), NOP});
    };
    // 17 divides in one window, their constants set again every 8: a window keeps its first 32 sites.
    Code many;
    std::vector<Found> first32;
    for (int k = 0; k < 17; ++k) {
        if (k % 8 == 0) many = with(many, head());
        many = with(many, kDivide);
        for (const uint32_t imm : {3u, 20u}) {
            if (first32.size() < 32) first32.push_back({int(many.size()), imm == 3 ? 1 : 2, 17});
            many.push_back(addiu(imm == 3 ? 2 : V1, T4, imm));
        }
    }
    many = with(many, {jr(RA), NOP});
    struct Case {
        const char* what;
        Code code;
        std::vector<Found> found;
        uint32_t at = kPc;  // where the code is placed
    } cases[] = {
        {"the plain form", plain, {{8, 1, 17}, {9, 2, 17}}},
        // In RAM's first bytes the window starts at address 0: the constant or the camera's base may be its first word.
        {"at the start of RAM", plain, {{8, 1, 17}, {9, 2, 17}}, 0x80000000},
        {"at the start of RAM, the camera's base first",
         with(with({lui(T1, 0x1F80), lh(T2, T1, 0x176), lui(T0, 0x6666), ori(T0, T0, 0x6667), NOP}, kDivide), kUses),
         {{8, 1, 17}, {9, 2, 17}}, 0x80000000},
        {"a window's 33rd site", many, first32},
        // What each instruction writes: loads and I-type ALU instructions their rt, stores and branches nothing.
        {"the camera in at, past a store",
         with(with({lui(T0, 0x6666), ori(T0, T0, 0x6667), lui(T1, 0x1F80), lh(AT, T1, 0x176), sw(T6, S0, 0)},
                   {mult(AT, T0), mfhi(T3), sra(T4, T3, 5)}),
              kUses),
         {{8, 1, 17}, {9, 2, 17}}},
        {"the camera overwritten by addi", with(with(with(head(), {addi(T2, T5, 8)}), kDivide), kUses), {}},
        {"the camera overwritten by lb", with(with(with(head(), {lb(T2, T5, 0)}), kDivide), kUses), {}},
        {"the camera overwritten by lwr", with(with(with(head(), {lwr(T2, T5, 0)}), kDivide), kUses), {}},
        {"a branch on the constant before the divide", with(with(with(head(), {beq(T5, T0, 2), NOP}), kDivide), kUses),
         {{10, 1, 17}, {11, 2, 17}}},
        {"a store of the constant before the divide", with(with(with(head(), {sw(T0, S0, 0)}), kDivide), kUses),
         {{9, 1, 17}, {10, 2, 17}}},
        // Only SPECIAL's JR and JALR are register jumps; BGTZ and REGIMM are branches.
        {"an addiu ending in 9 between the uses",
         with(with(head(), kDivide), {addiu(2, T4, 3), addiu(T6, T7, 9), addiu(V1, T4, 20), jr(RA), NOP}), {{8, 1, 17}, {10, 2, 17}}},
        {"an addiu ending in 9 before the divide", with(with(with(head(), {addiu(T6, T7, 9)}), kDivide), kUses), {{9, 1, 17}, {10, 2, 17}}},
        {"a bgtz before the uses", with(with(head(), kDivide), {bgtz(T5, 4), NOP, addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}), {}},
        {"a bltz before the uses", with(with(head(), kDivide), {bltz(T5, 4), NOP, addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}), {}},
        // A call keeps s0-s7 only.
        {"s7 across a call",
         with(with({lui(S7, 0x6666), ori(S7, S7, 0x6667), jal(0x80040000), NOP, lui(T1, 0x1F80), lh(T2, T1, 0x176), NOP},
                   {mult(T2, S7), mfhi(T3), sra(T4, T3, 5)}),
              kUses),
         {{10, 1, 17}, {11, 2, 17}}},
        {"t8 across a call",
         with(with({lui(T8, 0x6666), ori(T8, T8, 0x6667), jal(0x80040000), NOP, lui(T1, 0x1F80), lh(T2, T1, 0x176), NOP},
                   {mult(T2, T8), mfhi(T3), sra(T4, T3, 5)}),
              kUses),
         {}},
        // Depths: the constant through three ADDIUs, not four; the camera through seven steps of each kind, not eight.
        {"the constant through three addius", constant_sum({8738, 8738, 8739}), {{10, 1, 17}, {11, 2, 17}}},
        {"the constant through four addius", constant_sum({6553, 6553, 6553, 6556}), {}},
        {"the camera through 7 subus", camera_chain(7, subu(T2, T2, S0)), {{15, 1, 17}, {16, 2, 17}}},
        {"the camera through 8 subus", camera_chain(8, subu(T2, T2, S0)), {}},
        {"the camera through 7 addus, first", camera_chain(7, addu(T2, T2, S0)), {{15, 1, 17}, {16, 2, 17}}},
        {"the camera through 8 addus, first", camera_chain(8, addu(T2, T2, S0)), {}},
        {"the camera through 7 addus, second", camera_chain(7, addu(T2, S0, T2)), {{15, 1, 17}, {16, 2, 17}}},
        {"the camera through 8 addus, second", camera_chain(8, addu(T2, S0, T2)), {}},
        // Moves are ADDU and OR with r0, on either side; nothing else passes a value on.
        {"the constant plus another register", with(with(with(head(), {addu(T6, T0, T5)}), {mult(T2, T6), mfhi(T3), sra(T4, T3, 5)}), kUses), {}},
        {"the constant nor r0", with(with(with(head(), {nor(T6, T0, 0)}), {mult(T2, T6), mfhi(T3), sra(T4, T3, 5)}), kUses), {}},
        {"the camera or at", with(with(with(head(), {orr(T5, AT, T2)}), {mult(T5, T0), mfhi(T3), sra(T4, T3, 5)}), kUses), {}},
        {"the camera nor r0", with(with(with(head(), {nor(T5, T2, 0)}), {mult(T5, T0), mfhi(T3), sra(T4, T3, 5)}), kUses), {}},
        {"the camera moved by or from r0", with(with(with(head(), {orr(T5, 0, T2)}), {mult(T5, T0), mfhi(T3), sra(T4, T3, 5)}), kUses),
         {{9, 1, 17}, {10, 2, 17}}},
        {"the quotient nor r0 first", with(with(head(), kDivide), {nor(2, T4, 0), addiu(V1, T4, 20), jr(RA), NOP}), {}},
        {"stores through the quotient before the uses",
         with(with(head(), kDivide), {sw(0, T4, 0x21), sw(T5, T4, 0x23), addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}),
         {{10, 1, 17}, {11, 2, 17}}},
        {"another plus the quotient", with(with(head(), kDivide), {addu(T5, S0, T4), addiu(2, T5, 3), addiu(V1, T5, 20), jr(RA), NOP}),
         {{9, 1, 17}, {10, 2, 17}}},
        {"moves of other registers before the uses",
         with(with(head(), kDivide), {addu(T6, T7, 0), orr(T6, 0, T7), addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}),
         {{10, 1, 17}, {11, 2, 17}}},
        // The sign idiom's every word counts; after the first use, or with the quotient moved onto itself, it is no idiom.
        {"the idiom with ori", idiom(ori(T4, T5, 7), addu(T5, 0, 0), ori(T4, T5, 7)), {}},
        {"the idiom's addiu into another register", idiom(addiu(T6, T5, 7), addu(T5, 0, 0), addiu(T6, T5, 7)), {}},
        {"the idiom's addiu from another register", idiom(addiu(T4, T6, 7), addu(T5, 0, 0), addiu(T4, T6, 7)), {}},
        {"the idiom's addu another", idiom(addiu(T4, T5, 7), addu(T6, 0, 0), addiu(T4, T5, 7)), {}},
        {"the idiom after the first use",
         with(with(head(), kDivide), {addiu(2, T4, 3), addu(T5, T4, 0), sll(T4, T4, 16), bgez(T4, 3), addiu(T4, T5, 7), addu(T5, 0, 0),
                                      addiu(T4, T5, 7), addiu(V1, T4, 20), jr(RA), NOP}),
         {{8, 2, 3}, {9, 1, 3}}},
        {"the quotient moved onto itself before the idiom",
         with(with(head(), kDivide), {addu(T4, T4, 0), sll(T4, T4, 16), bgez(T4, 3), addiu(T4, T4, 7), addu(T4, 0, 0),
                                      addiu(T4, T4, 7), addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}),
         {}},
        // After the idiom the second use may come 15 past its move, not 16.
        {"the second use 15 past the idiom's move",
         with(with(with(with(head(), kDivide), {addu(T5, T4, 0), sll(T4, T4, 16), bgez(T4, 3), addiu(T4, T5, 7), addu(T5, 0, 0),
                                                addiu(T4, T5, 7), addiu(2, T4, 3)}),
                   Code(8, NOP)),
              {addiu(V1, T4, 20), jr(RA), NOP}),
         {{14, 1, 17}, {23, 2, 17}}},
        {"the second use 16 past the idiom's move",
         with(with(with(with(head(), kDivide), {addu(T5, T4, 0), sll(T4, T4, 16), bgez(T4, 3), addiu(T4, T5, 7), addu(T5, 0, 0),
                                                addiu(T4, T5, 7), addiu(2, T4, 3)}),
                   Code(9, NOP)),
              {addiu(V1, T4, 20), jr(RA), NOP}),
         {}},
        // The second use is the first one into another register; later ones change nothing.
        {"a third use", with(with(head(), kDivide), {addiu(2, T4, 3), addiu(V1, T4, 20), addiu(6, T4, 40), jr(RA), NOP}),
         {{8, 1, 17}, {9, 2, 17}}},
        // Before the first use only an ADDU with another nonzero register or a SUBU reading the quotient moves it.
        {"an unrelated subu before the uses", with(with(head(), kDivide), {subu(T6, T7, S0), addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}),
         {{9, 1, 17}, {10, 2, 17}}},
        {"an and of the quotient before the uses", with(with(head(), kDivide), {andr(T6, T4, S0), addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}),
         {{9, 1, 17}, {10, 2, 17}}},
        {"the quotient plus at", with(with(head(), kDivide), {addu(T5, T4, AT), addiu(2, T5, 3), addiu(V1, T5, 20), jr(RA), NOP}),
         {{9, 1, 17}, {10, 2, 17}}},
        // The quotient may be in at; an I-type ALU instruction writing it ends the scan, a load does not.
        {"the quotient in at", with(with(head(), {mult(T2, T0), mfhi(T3), sra(AT, T3, 5)}), {addiu(2, AT, 3), addiu(V1, AT, 20), jr(RA), NOP}),
         {{8, 1, 17}, {9, 2, 17}}},
        {"the quotient in at, rewritten by lui",
         with(with(head(), {mult(T2, T0), mfhi(T3), sra(AT, T3, 5)}), {lui(AT, 0x1234), addiu(2, AT, 3), addiu(V1, AT, 20), jr(RA), NOP}), {}},
        {"a load into the quotient between the uses", with(with(head(), kDivide), {addiu(2, T4, 3), lw(T4, S0, 0), addiu(V1, T4, 20), jr(RA), NOP}),
         {{8, 1, 17}, {10, 2, 17}}},
        // The quotient is an SRA by 5 of the register an MFHI wrote, into a register other than r0.
        {"a shift of r0 before the mfhi", with(with(head(), {mult(T2, T0), sra(T4, 0, 5), mfhi(T3)}), kUses), {}},
        {"a shift of at before the mfhi", with(with(head(), {mult(T2, T0), sra(T4, AT, 5), mfhi(T3)}), kUses), {}},
        {"a shift right by 5 that is no sra", with(with(head(), {mult(T2, T0), mfhi(T3), srl(T4, T3, 5)}), kUses), {}},
        {"an sra of another register", with(with(head(), {mult(T2, T0), mfhi(T3), sra(T4, T5, 5)}), kUses), {}},
        {"an sra into r0 first", with(with(head(), {mult(T2, T0), mfhi(T3), sra(0, T3, 5), sra(T4, T3, 5)}), kUses),
         {{9, 1, 17}, {10, 2, 17}}},
        {"the high word in at", with(with(head(), {mult(T2, T0), mfhi(AT), sra(T4, AT, 5)}), kUses), {{8, 1, 17}, {9, 2, 17}}},
        {"an mfhi into r0 after", with(with(head(), {mult(T2, T0), mfhi(T3), mfhi(0), sra(T4, T3, 5)}), kUses), {{9, 1, 17}, {10, 2, 17}}},
        {"an addiu after the mfhi", with(with(head(), {mult(T2, T0), mfhi(T3), addiu(T6, T7, 0x6810), sra(T4, T3, 5)}), kUses),
         {{9, 1, 17}, {10, 2, 17}}},
        // The scan for the quotient starts after the divide and stops at a jump.
        {"the divide in a branch's delay slot",
         with(with({lui(T0, 0x6666), ori(T0, T0, 0x6667), lui(T1, 0x1F80), lh(T2, T1, 0x176), beq(T5, T6, 4)}, kDivide), kUses),
         {{8, 1, 17}, {9, 2, 17}}},
        {"a jump before the shift", with(with(head(), {mult(T2, T0), mfhi(T3), j(0x80040000), sra(T4, T3, 5)}), kUses), {}},
        {"a store looking like a multiply", with(with(head(), {sw(T0, T2, 0x18), mfhi(T3), sra(T4, T3, 5)}), kUses), {}},
        // Past a jump the walk follows the one branch that reaches the point (its delay slot first), whichever others
        // the window holds, and only a branch before the point: a loop's own branch back tells nothing.
        {"another branch elsewhere past a jump",
         with(with(with({lui(T0, 0x6666), ori(T0, T0, 0x6667), beq(T5, T6, 4), NOP, lui(T0, 0x1111), j(0x80040000), NOP,
                         lui(T1, 0x1F80), lh(T2, T1, 0x176), NOP},
                        kDivide),
                   kUses),
              {bne(T5, T7, 0x10), NOP}),
         {{13, 1, 17}, {14, 2, 17}}},
        {"the constant set in the branch's delay slot",
         with(with({lui(T0, 0x6666), beq(T5, T6, 5), ori(T0, T0, 0x6667), lui(T0, 0x1111), NOP, j(0x80040000), NOP, lui(T1, 0x1F80),
                    lh(T2, T1, 0x176), NOP},
                   kDivide),
              kUses),
         {{13, 1, 17}, {14, 2, 17}}},
        {"a loop entered by a jump, set up at its end",
         {j(0x80040000), NOP, mult(T2, T0), mfhi(T3), sra(T4, T3, 5), addiu(2, T4, 3), addiu(V1, T4, 20), lui(T0, 0x6666),
          ori(T0, T0, 0x6667), lui(T1, 0x1F80), lh(T2, T1, 0x176), bne(T5, 0, 0xFFF6), NOP, jr(RA), NOP},
         {}},
        {"operands swapped", with(with(head(), {mult(T0, T2), mfhi(T3), sra(T4, T3, 5)}), kUses), {{8, 1, 17}, {9, 2, 17}}},
        {"the constant by addiu", with(with({lui(T0, 0x6666), addiu(T0, T0, 0x6667), lui(T1, 0x1F80), lh(T2, T1, 0x176), NOP}, kDivide), kUses),
         {{8, 1, 17}, {9, 2, 17}}},
        {"another constant", with(with(head(0x6668), kDivide), kUses), {}},
        {"another halfword", with(with(head(0x6667, 0x178), kDivide), kUses), {}},
        {"shifted by 4", with(with(head(), {mult(T2, T0), mfhi(T3), sra(T4, T3, 4)}), kUses), {}},
        {"the larger use first", with(with(head(), kDivide), {addiu(2, T4, 20), addiu(V1, T4, 3), jr(RA), NOP}),
         {{8, 2, 17}, {9, 1, 17}}},
        {"equal uses", with(with(head(), kDivide), {addiu(2, T4, 3), addiu(V1, T4, 3), jr(RA), NOP}), {}},
        {"a move first", with(with(head(), kDivide), {addu(2, T4, 0), addi(V1, T4, 16), jr(RA), NOP}),
         {{8, 1, 16}, {9, 2, 16}}},
        {"an or move second", with(with(head(), kDivide), {addiu(2, T4, 5), orr(V1, 0, T4), jr(RA), NOP}),
         {{8, 2, 5}, {9, 1, 5}}},
        {"the quotient rewritten", with(with(head(), kDivide), {addiu(T4, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}), {}},
        {"both uses into one register", with(with(head(), kDivide), {addiu(2, T4, 3), addiu(2, T4, 20), jr(RA), NOP}), {}},
        {"a branch before the uses", with(with(head(), kDivide), {beq(T5, T6, 4), NOP, addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}),
         {}},
        {"a call before the quotient", with(with(head(), {mult(T2, T0), jal(0x80040000), mfhi(T3), sra(T4, T3, 5)}), kUses), {}},
        {"the camera moved on by addiu", with(with(head(), {addiu(T2, T2, 8), mult(T2, T0), mfhi(T3), sra(T4, T3, 5)}), kUses),
         {{9, 1, 17}, {10, 2, 17}}},
        {"the camera less another", with(with(head(), {subu(T5, T2, T6), mult(T5, T0), mfhi(T3), sra(T4, T3, 5)}), kUses),
         {{9, 1, 17}, {10, 2, 17}}},
        {"another less the camera", with(with(head(), {subu(T5, T6, T2), mult(T5, T0), mfhi(T3), sra(T4, T3, 5)}), kUses), {}},
        {"the quotient plus another", with(with(head(), kDivide), {addu(T5, T4, S0), addiu(2, T5, 3), addiu(V1, T5, 20), jr(RA), NOP}),
         {{9, 1, 17}, {10, 2, 17}}},
        {"a call between the constant and the divide",
         with(with(head(), {jal(0x80040000), NOP, mult(T2, T0), mfhi(T3), sra(T4, T3, 5)}), kUses), {}},
        {"a saved register across a call",
         with(with({lui(S0, 0x6666), ori(S0, S0, 0x6667), jal(0x80040000), NOP, lui(T1, 0x1F80), lh(T2, T1, 0x176), NOP},
                   {mult(T2, S0), mfhi(T3), sra(T4, T3, 5)}),
              kUses),
         {{10, 1, 17}, {11, 2, 17}}},
        // The constant may be 48 instructions before the divide, not 49.
        {"the constant 48 back", with(with(with({lui(T0, 0x6666), ori(T0, T0, 0x6667), lui(T1, 0x1F80), lh(T2, T1, 0x176)},
                                                Code(44, NOP)),
                                           kDivide),
                                      kUses),
         {{51, 1, 17}, {52, 2, 17}}},
        {"the constant 49 back", with(with(with({lui(T0, 0x6666), ori(T0, T0, 0x6667), lui(T1, 0x1F80), lh(T2, T1, 0x176)},
                                                Code(45, NOP)),
                                           kDivide),
                                      kUses),
         {}},
        // Through two moves the constant is found, through three not.
        {"two moves", with(with(head(), {addu(T5, T0, 0), orr(T6, 0, T5), mult(T2, T6), mfhi(T3), sra(T4, T3, 5)}), kUses),
         {{10, 1, 17}, {11, 2, 17}}},
        {"three moves",
         with(with(head(), {addu(T5, T0, 0), orr(T6, 0, T5), addu(T7, T6, 0), mult(T2, T7), mfhi(T3), sra(T4, T3, 5)}), kUses), {}},
        // The sign-extension idiom between the quotient and its uses is stepped over.
        {"the sign idiom", with(with(head(), kDivide),
                                {addu(T5, T4, 0), sll(T4, T4, 16), bgez(T4, 3), addiu(T4, T5, 7), addu(T5, 0, 0), addiu(T4, T5, 7),
                                 addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}),
         {{14, 1, 17}, {15, 2, 17}}},
        // A constant set before a branch whose target follows a jump's delay slot: the
        // walk back goes through the branch, not the code the jump skips; with a second
        // branch to it the way there cannot be told.
        {"reached from a branch past a jump",
         with(with({lui(T0, 0x6666), ori(T0, T0, 0x6667), beq(T5, T6, 4), NOP, lui(T0, 0x1111), j(0x80040000), NOP,
                    lui(T1, 0x1F80), lh(T2, T1, 0x176), NOP},
                   kDivide),
              kUses),
         {{13, 1, 17}, {14, 2, 17}}},
        {"two branches past a jump",
         with(with({lui(T0, 0x6666), ori(T0, T0, 0x6667), beq(T5, T6, 4), NOP, beq(T5, T7, 2), j(0x80040000), NOP,
                    lui(T1, 0x1F80), lh(T2, T1, 0x176), NOP},
                   kDivide),
              kUses),
         {}},
        {"an unsigned multiply", with(with(head(), {multu(T2, T0), mfhi(T3), sra(T4, T3, 5)}), kUses), {}},
        {"a jr before the uses", with(with(head(), kDivide), {jr(T9), NOP, addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}), {}},
        {"a jalr before the uses", with(with(head(), kDivide), {jalr(T9), NOP, addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}), {}},
        {"a jr before the shift", with(with(head(), {mult(T2, T0), mfhi(T3), jr(T9), sra(T4, T3, 5)}), kUses), {}},
        {"a load into the quotient's register between", with(with(head(), kDivide), {addiu(2, T4, 3), lw(T6, S0, 0), addiu(V1, T4, 20), jr(RA), NOP}),
         {{8, 1, 17}, {10, 2, 17}}},
        {"an unrelated instruction between the uses", with(with(head(), kDivide), {addiu(2, T4, 3), addu(T6, T7, S0), addiu(V1, T4, 20), jr(RA), NOP}),
         {{8, 1, 17}, {10, 2, 17}}},
        {"an addu of the quotient after the first use",
         with(with(head(), kDivide), {addiu(2, T4, 3), addu(T5, T4, S0), addiu(V1, T4, 20), jr(RA), NOP}), {{8, 1, 17}, {10, 2, 17}}},
        {"a jump and no branch",
         with(with({lui(T0, 0x6666), ori(T0, T0, 0x6667), NOP, NOP, lui(T0, 0x1111), j(0x80040000), NOP, lui(T1, 0x1F80),
                    lh(T2, T1, 0x176), NOP},
                   kDivide),
              kUses),
         {}},
        {"a jalr between the constant and the divide",
         with(with(head(), {jalr(T9), NOP, mult(T2, T0), mfhi(T3), sra(T4, T3, 5)}), kUses), {}},
        // The camera through ADDU (either operand), an OR move, LHU, and a base traced with an offset.
        {"another plus the camera", with(with(head(), {addu(T5, T6, T2), mult(T5, T0), mfhi(T3), sra(T4, T3, 5)}), kUses),
         {{9, 1, 17}, {10, 2, 17}}},
        {"the camera moved by or", with(with(head(), {orr(T5, T2, 0), mult(T5, T0), mfhi(T3), sra(T4, T3, 5)}), kUses),
         {{9, 1, 17}, {10, 2, 17}}},
        {"the camera or another", with(with(head(), {orr(T5, T2, T6), mult(T5, T0), mfhi(T3), sra(T4, T3, 5)}), kUses), {}},
        {"the camera by lhu", with(with({lui(T0, 0x6666), ori(T0, T0, 0x6667), lui(T1, 0x1F80), lhu(T2, T1, 0x176), NOP}, kDivide), kUses),
         {{8, 1, 17}, {9, 2, 17}}},
        {"the camera's base with an offset",
         with(with({lui(T0, 0x6666), ori(T0, T0, 0x6667), lui(T1, 0x1F80), addiu(T1, T1, 0x100), lh(T2, T1, 0x76), NOP}, kDivide),
              kUses),
         {{9, 1, 17}, {10, 2, 17}}},
        // Near misses of the sign idiom are not stepped over: its move is then the first use and the
        // shift rewrites the quotient.
        {"the idiom shifting by 15", with(with(head(), kDivide),
                                          {addu(T5, T4, 0), sll(T4, T4, 15), bgez(T4, 3), addiu(T4, T5, 7), addu(T5, 0, 0),
                                           addiu(T4, T5, 7), addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}),
         {}},
        {"the idiom's second addiu another", with(with(head(), kDivide),
                                                  {addu(T5, T4, 0), sll(T4, T4, 16), bgez(T4, 3), addiu(T4, T5, 7), addu(T5, 0, 0),
                                                   addiu(T4, T5, 8), addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}),
         {}},
        {"the idiom's bgez elsewhere", with(with(head(), kDivide),
                                            {addu(T5, T4, 0), sll(T4, T4, 16), bgez(T4, 4), addiu(T4, T5, 7), addu(T5, 0, 0),
                                             addiu(T4, T5, 7), addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}),
         {}},
        // A SUBU reading the quotient gives a new one; an R-type rewriting it ends the scan, as an
        // I-type rewriting the first use's register does.
        {"a subu of the quotient", with(with(head(), kDivide), {subu(T5, S0, T4), addiu(2, T5, 3), addiu(V1, T5, 20), jr(RA), NOP}),
         {{9, 1, 17}, {10, 2, 17}}},
        {"the quotient shifted", with(with(head(), kDivide), {sll(T4, T4, 1), addiu(2, T4, 3), addiu(V1, T4, 20), jr(RA), NOP}), {}},
        {"the first use rewritten", with(with(head(), kDivide), {addiu(2, T4, 3), ori(2, 2, 1), addiu(V1, T4, 20), jr(RA), NOP}), {}},
        // A jump ends the scan after its delay slot; the second use may be 10 after the shift, not 11.
        {"the second use in a jump's delay slot", with(with(head(), kDivide), {addiu(2, T4, 3), j(0x80040000), addiu(V1, T4, 20), NOP}),
         {{8, 1, 17}, {10, 2, 17}}},
        {"the second use past a jump", with(with(head(), kDivide), {addiu(2, T4, 3), j(0x80040000), NOP, addiu(V1, T4, 20), NOP}), {}},
        {"the second use 10 on", with(with(with(head(), kDivide), with(with({addiu(2, T4, 3)}, Code(8, NOP)), {addiu(V1, T4, 20)})),
                                      {jr(RA), NOP}),
         {{8, 1, 17}, {17, 2, 17}}},
        {"the second use 11 on", with(with(with(head(), kDivide), with(with({addiu(2, T4, 3)}, Code(9, NOP)), {addiu(V1, T4, 20)})),
                                      {jr(RA), NOP}),
         {}},
        // The divide's quotient must come within 16 instructions.
        {"the shift 16 on", with(with(head(), with(with({mult(T2, T0), mfhi(T3)}, Code(14, NOP)), {sra(T4, T3, 5)})), kUses),
         {{22, 1, 17}, {23, 2, 17}}},
        {"the shift 17 on", with(with(head(), with(with({mult(T2, T0), mfhi(T3)}, Code(15, NOP)), {sra(T4, T3, 5)})), kUses), {}},
    };
    t.backdrops = 1;
    for (const Case& c : cases) {
        ++g_dirty_ram_code_gen;
        const auto clear = [&] {
            for (uint32_t a = std::max(c.at - 0x200, 0x80000000u); a < c.at + 0x400; a += 4) psx_write_word(a, 0);
        };
        clear();
        for (size_t i = 0; i < c.code.size(); ++i) psx_write_word(c.at + 4 * uint32_t(i), c.code[i]);
        CPUState cpu{};
        cpu.gpr[T4] = 40;
        cpu.gpr[T5] = 50;
        for (size_t i = 0; i < c.code.size(); ++i) {
            const uint32_t w = c.code[i];
            uint32_t reg = 0, value = 0;
            const bool site = interp::ws_backdrop_prepare(&cpu, c.at + 4 * uint32_t(i), w, &reg, &value);
            const Found* want = nullptr;
            for (const Found& f : c.found)
                if (f.index == int(i)) want = &f;
            EXPECT_EQ(site, want != nullptr) << c.what << " at " << i;
            if (!site || !want) continue;
            const bool immediate = (w >> 26) == 8 || (w >> 26) == 9;
            const uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31;
            const uint32_t input = immediate ? cpu.gpr[rs] + uint32_t(int32_t(int16_t(w & 0xFFFF))) : cpu.gpr[rt ? rt : rs];
            EXPECT_EQ(reg, immediate ? rt : (w >> 11) & 31) << c.what << " at " << i;
            EXPECT_EQ(int32_t(value), int32_t(input) * 1000 + (want->kind == 2 ? 100 : 0) + want->magnitude)
                << c.what << " at " << i;
        }
        clear();
    }
    // Off, nothing is looked for.
    t.backdrops = 0;
    ++g_dirty_ram_code_gen;
    for (size_t i = 0; i < plain.size(); ++i) psx_write_word(kPc + 4 * uint32_t(i), plain[i]);
    CPUState cpu{};
    uint32_t reg = 0, value = 0;
    EXPECT_FALSE(interp::ws_backdrop_prepare(&cpu, kPc + 32, plain[8], &reg, &value));
}

// The tracers over the window of the last scan: the reciprocal and the camera
// at the divide, r0 as the constant 0, nothing outside the window; and a
// cached entry belongs to its own PC and word.
TEST_F(InterpSiteRules, TheBackdropTracersReadTheLastScannedWindow) {
    using namespace bd;
    t.backdrops = 1;
    ++g_dirty_ram_code_gen;
    for (uint32_t a = kPc - 0x200; a < kPc + 0x400; a += 4) psx_write_word(a, 0);
    const Code plain = with(with(head(), kDivide), kUses);
    for (size_t i = 0; i < plain.size(); ++i) psx_write_word(kPc + 4 * uint32_t(i), plain[i]);
    CPUState cpu{};
    uint32_t reg = 0, value = 0;
    ASSERT_TRUE(interp::ws_backdrop_prepare(&cpu, kPc + 32, plain[8], &reg, &value));
    // The window starts 512 bytes before the site: the divide (index 5 of the code) is word 125.
    const int32_t mult = 125, n = (512 + 516) / 4;
    uint32_t c = 0;
    EXPECT_EQ(psx_ws_bd_constant(mult, mult - 48, T0, 4, &c), 1);
    EXPECT_EQ(c, 0x66666667u);
    EXPECT_EQ(psx_ws_bd_camera(mult, mult - 48, T2, 8), 1);
    EXPECT_EQ(psx_ws_bd_camera(mult, mult - 48, T0, 8), 0) << "the reciprocal is no camera";
    EXPECT_EQ(psx_ws_bd_camera(mult, mult - 48, 0, 8), 0) << "r0 is no camera";
    EXPECT_EQ(psx_ws_bd_camera(mult, mult - 48, T2, 0), 0) << "no depth left";
    EXPECT_EQ(psx_ws_bd_constant(mult, mult - 48, T0, 0, &c), 0) << "no depth left";
    EXPECT_EQ(psx_ws_bd_constant(mult, mult - 48, T6, 4, &c), 0) << "nothing writes t6";
    c = 7;
    EXPECT_EQ(psx_ws_bd_constant(0, 0, 0, 4, &c), 1) << "r0 holds 0 anywhere";
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(psx_ws_bd_constant(n, mult - 48, T0, 4, &c), 1) << "from the window's end";
    for (const int32_t out : {-1, n + 1}) {
        EXPECT_EQ(psx_ws_bd_constant(out, 0, 0, 4, &c), 0) << out;
        EXPECT_EQ(psx_ws_bd_camera(out, 0, T2, 8), 0) << out;
    }
    EXPECT_EQ(psx_ws_bd_camera(n, mult - 48, T2, 8), 1) << "from the window's end";
    // The same word 0x8000 bytes on shares the cache slot, not the verdict; another word at the site is scanned anew.
    EXPECT_FALSE(interp::ws_backdrop_prepare(&cpu, kPc + 32 + 0x8000, plain[8], &reg, &value));
    ASSERT_TRUE(interp::ws_backdrop_prepare(&cpu, kPc + 32, plain[8], &reg, &value));
    psx_write_word(kPc + 32, addiu(2, T5, 3));  // rewritten: no longer a use of the quotient
    EXPECT_FALSE(interp::ws_backdrop_prepare(&cpu, kPc + 32, addiu(2, T5, 3), &reg, &value));
}

// At a site the interpreter notes the decision with the game's state around
// it, and a layer number of 1..256 in r23 names the display list's range.
TEST_F(InterpSiteRules, ABackdropSiteNotesItsStateAndTheLayersRange) {
    using namespace bd;
    t.backdrops = 1;
    ++g_dirty_ram_code_gen;
    const Code plain = with(with(head(), kDivide), kUses);
    for (size_t i = 0; i < plain.size(); ++i) psx_write_word(kPc + 4 * uint32_t(i), plain[i]);
    constexpr uint32_t kLayers = 0x80040000, kFlags = 0x80050000;
    psx_write_word(0x1F800174, 0xFF380000);  // the camera half: -200
    // r16 + 3 crosses into the next word: the byte at kFlags + 5.
    psx_write_word(kFlags, 0x11223344);
    psx_write_word(kFlags + 4, 0x00005A00);
    for (const uint32_t layer : {1u, 256u, 257u, 0u}) {
        psx_write_word(kLayers + 4 * layer + 1024, 0x40 + layer);
        CPUState cpu{};
        psx_cpu_state_init(&cpu);
        cpu.gpr[T4] = 7;
        cpu.gpr[16] = kFlags + 2;
        cpu.gpr[17] = 1;
        cpu.gpr[20] = kLayers;
        cpu.gpr[23] = 0xABCD0000 | layer;
        t.range_lo = t.range_hi = 0;
        uint32_t reg = 0, value = 0;
        ASSERT_TRUE(interp::ws_backdrop_prepare(&cpu, kPc + 36, plain[9], &reg, &value));
        EXPECT_EQ(value, 27u * 1000 + 100 + 17);
        const std::vector<int64_t> note = {int64_t(kPc + 36), 2, 17, 27, 27 * 1000 + 117, int16_t(layer), -200, 0x5A, kLayers, kFlags + 2};
        EXPECT_EQ(t.note, note) << layer;
        const bool ranged = layer >= 1 && layer <= 256;
        EXPECT_EQ(t.range_lo, ranged ? kLayers : 0u) << layer;
        EXPECT_EQ(t.range_hi, ranged ? kLayers + 0x40 + layer : 0u) << layer;
    }
}

}  // namespace
