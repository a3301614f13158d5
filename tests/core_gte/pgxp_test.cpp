// The PGXP precision shadow: GTE projection to memory and back to the GPU's
// vertex lookup, the propagation rules for loads, stores, moves and ALU
// operations, and the scopes that invalidate or roll shadows back.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/gte/gte.h"
#include "runtime/gte/gte_hooks.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"

#include "tests/support/fresh_process.h"

using namespace Lumivane::GTE;

namespace {

// Instruction words assembled from tests/guest/gte/pgxp_ops.S, by position.
enum Slot {
    // Each enumerator is the index of its word in the vector that load_ops returns, so their order
    // must match the order of the instructions in the assembled file; adding one in the middle
    // shifts those behind it. SetUp uses the last, DIVU_S0_S1 at 20, as the measure of a complete
    // file, so a new slot at the end has to take over that role there.
    LUI_T0, ORI_T0, SH_T1_HI, ADDIU_T2, ADDU_T3_T4_T5, SRL_T6_T7, MULT_S0_S1, MFLO_S2, SW_T1, LW_T1, SWC2_14,
    LWC2_14, MTC2_T1_IR1, MFC2_T1_14, SLL_T6_T7, ADDU_T3_ZERO_T5, AND_T3_T4_T5, CTC2_T1_0, MULTU_S0_S1, DIV_S0_S1,
    DIVU_S0_S1,
};
// General register numbers as they stand in the rs, rt and rd fields of an instruction word. T3,
// number 11, is not listed here: tests that need it declare a constant of their own or write 11.
enum Reg : uint32_t { T0 = 8, T1 = 9, T2 = 10, T4 = 12, T5 = 13, T6 = 14, T7 = 15 };

// Builds each word from four bytes, lowest first, so the result does not depend on the host's byte
// order: 78 56 34 12 becomes 0x12345678. A file that cannot be opened gives an empty vector rather
// than an error, and one to three bytes left at the end are dropped because the read of four
// fails. SetUp's size check stops a test before it indexes a short vector.
std::vector<uint32_t> load_ops()
{
    std::ifstream f(GUEST_DIR "/pgxp_ops.bin", std::ios::binary);
    std::vector<uint32_t> words;
    // Unsigned bytes keep the shifts free of sign extension. The top byte is widened to uint32_t
    // before its shift by 24, since a promoted int could not hold a value such as 0x80 << 24.
    uint8_t b[4];
    while (f.read(reinterpret_cast<char*>(b), 4)) words.push_back(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
    return words;
}

// Replaces rt of an assembled word (the tests seed shadows into several registers).
uint32_t with_rt(uint32_t word, uint32_t rt) { return (word & ~(31u << 16)) | (rt << 16); }
// Replaces rd, bits 11 to 15, and leaves the other fields alone. In the MTC2 and CTC2 words this
// field names the GTE register, so the same helper aims a move at a data or control register; in
// MFLO it names the general register that receives LO. A number above 31 would spill into rt, so
// callers keep to 0 to 31.
uint32_t with_rd(uint32_t word, uint32_t rd) { return (word & ~(31u << 11)) | (rd << 11); }

// A word-aligned address in main RAM, seen through the cached segment. Tests add small offsets to
// it for neighbouring words or for bytes of the same word, and rely on the alignment: ADDR + 3 is
// the last byte of the word and ADDR + 2 the start of its high half.
constexpr uint32_t ADDR = 0x80100000;

// References written from the shadow rules, shared by the generated tests.
PGXPValue ref_void(uint32_t v)
{
    // A void shadow is not the same as none: it records the value and can be current, but with no
    // flag set it vouches for no coordinate, depth or projection. The value still matters, since
    // the comparisons check it.
    PGXPValue s{};
    s.value = v;
    return s;
}
// A shadow moved to a register or word that now holds v: the parts that no longer match are forgotten.
PGXPValue ref_validate(PGXPValue s, uint32_t v)
{
    // The projection record and the unclamped mark describe the vertex as a whole, so a change in
    // either half drops both, while the coordinates below are judged half by half. From 0x00050003
    // to 0x00060003 the low half agrees, so X stays, and the high half differs, so Y and the depth
    // go.
    if (s.value != v) { s.flags &= uint16_t(~(PGXP_VALID_PROJ | PGXP_UNCLAMPED)); }
    // Depth goes with either coordinate, because it belongs to the point the pair described. When
    // X was not valid to begin with, a changed low half alters neither the depth flag nor the
    // off-floor mark, so those bits can outlive the mismatch; the hooks are held to that detail as
    // well.
    if ((s.value & 0xFFFF) != (v & 0xFFFF) && (s.flags & PGXP_VALID_X)) {
        s.flags &= uint16_t(~(PGXP_VALID_X | PGXP_VALID_Z | PGXP_OFF_FLOOR_X));
    }
    if ((s.value >> 16) != (v >> 16) && (s.flags & PGXP_VALID_Y)) {
        s.flags &= uint16_t(~(PGXP_VALID_Y | PGXP_VALID_Z | PGXP_OFF_FLOOR_Y));
    }
    // Recorded last, since the comparisons above need the old value. From here on a surviving half
    // counts as recorded for v.
    s.value = v;
    return s;
}
// Value and flags equal, and each coordinate the flags call valid.
bool ref_same(const PGXPValue& got, const PGXPValue& want)
{
    // A coordinate or depth is compared only if its flag in want says that it means something, so
    // numbers left behind an invalid flag cause no mismatch. The generation and the projection
    // record are not compared; a test that cares about currency asks pgxp_debug_shadow for it
    // separately.
    return got.value == want.value && got.flags == want.flags && (!(want.flags & PGXP_VALID_X) || got.x == want.x) &&
           (!(want.flags & PGXP_VALID_Y) || got.y == want.y) && (!(want.flags & PGXP_VALID_Z) || got.z == want.z);
}
// A general register as the generated tests seed it: a shadow (current or not), its value and
// perhaps a precise scalar recorded for that value.
struct RegOperand {
    // Its recorded value may differ from v on purpose, in one half or the other, to show that a
    // half is used only while it still matches the register.
    PGXPValue s;
    bool cur;
    // The native value the register holds when the instruction runs, which the hooks receive as an
    // argument.
    uint32_t v;
    // When false, the tests still write a scalar but record it for ~v. The register then has a
    // record that does not match its value, so code that forgot to compare the two would be
    // caught.
    bool has_sc;
    double sc;
};
// The register's precise scalar: its side record, else the X of a coordinate shadow of a 16-bit value.
std::optional<double> ref_scalar(const RegOperand* o)
{
    // A null operand stands for r0, which carries no scalar.
    if (!o) return std::nullopt;
    if (o->has_sc) return o->sc;
    const uint32_t v = o->v;
    // A coordinate pair can stand for one number only if the value fits in 16 bits, read as signed
    // or as unsigned: 0xFFFFFFFE and 0x9C40 do, 0x00050003 does not, since its halves are two
    // separate coordinates.
    const bool fits = int32_t(v) == int16_t(v) || v <= 0xFFFF;
    // Y has to equal the native high half exactly, or the pair is a real coordinate pair and not a
    // number. For 0x8000 to 0xFFFF the 16.16 X wraps negative, so 65536 is added back: 0x9C40 is
    // held as -25536.0 and gives 40000.0.
    if (o->cur && o->s.value == v && (o->s.flags & PGXP_VALID_X) && (o->s.flags & PGXP_VALID_Y) && fits &&
        o->s.y == int32_t(v & 0xFFFF0000u))
        return o->s.x / 65536.0 + (v >= 0x8000 && v <= 0xFFFF ? 65536.0 : 0.0);
    return std::nullopt;
}

// The precision shadow lives in process-wide state, not in the CPUState member, so the fixture
// puts its main switches to known settings and makes old shadows stale before a test runs. The
// helpers seed registers through the instruction hooks and read them through pgxp_debug_shadow,
// whose first argument picks the store: 0 memory words, 1 general registers with HI and LO at 32
// and 33, 2 GTE data registers, 3 GTE control registers.
struct Pgxp : ::testing::Test {
    void SetUp() override
    {
        ops = load_ops();
        // DIVU_S0_S1 is the last slot, so a size above its index proves that a word was read for
        // each slot. A failed assertion in SetUp also keeps the test body from running, so a
        // missing file cannot turn into an index past the end.
        ASSERT_GT(ops.size(), size_t(DIVU_S0_S1));
        gte_geometry_correction_set(0);
        ASSERT_EQ(pgxp_set_enabled(1), 1);
        pgxp_set_cpu_mode(0);
        pgxp_set_tolerance(0.5f);
        pgxp_set_position_fallback(1);
        pgxp_set_preserve_projection(0);
        // Comes after the switches, so that whatever an earlier test or the switching itself left
        // behind is stale when the test body starts.
        pgxp_invalidate_all();
    }
    // Puts CPU mode back even for a test that ended early on a failed assertion, so that tests
    // outside this fixture do not start with it on.
    void TearDown() override { pgxp_set_cpu_mode(0); }

    // Gives general register r a coordinate shadow {x, y} recorded for value, through MFC2.
    void seed_reg(uint32_t r, uint32_t value, int32_t x, int32_t y, uint16_t depth = 0)
    {
        // Seeds SXY2 first and lets the MFC2 hook copy it, since that move carries a shadow with
        // CPU mode on or off. Both steps get the same value, so nothing is dropped on the way. As
        // a side effect SXY2 keeps the seeded shadow, so a test that looks at GTE data registers
        // 14 or 15 must seed them after its last call of this helper.
        pgxp_test_seed_gte_sxy(2, value, x, y, depth, 1);
        psx_pgxp_cop2(&cpu, with_rt(ops[MFC2_T1_14], r), value, 0);
    }
    // Gives general register r the precise scalar p for native (CPU mode): a coordinate shadow
    // multiplied by 1 and moved out of LO.
    void make_scalar(uint32_t r, uint32_t native, double p)
    {
        // The assembled MULT word names these two registers, so the operands have to be seeded
        // there whatever r is.
        constexpr uint32_t S0 = 16, S1 = 17;
        // The pair counts as one number because Y is exactly the native high half. For native 3
        // and p 3.25, X is 0x34000 and Y is 0. The value must fit in 16 bits for this reading, and
        // p must fit in 16.16.
        seed_reg(S0, native, int32_t(std::lround(p * 65536.0)), int32_t(native & 0xFFFF0000u));
        // The multiplier is a precise 1.0, which leaves p unchanged and lets the native product
        // equal native, as the scalar of LO requires.
        seed_reg(S1, 1, 0x10000, 0);
        // HI is the sign extension of the 64-bit product native * 1. CPU mode must already be on:
        // outside it the multiply leaves no scalar in LO, and the move below would carry nothing.
        // S0, S1, HI and LO are overwritten on the way.
        psx_pgxp_muldiv(&cpu, ops[MULT_S0_S1], int32_t(native) < 0 ? 0xFFFFFFFFu : 0, native, native, 1);
        psx_pgxp_alu(&cpu, with_rd(ops[MFLO_S2], r), native, 0, 0);
    }
    // Returns what the store holds and ignores whether it is still current; use current() where
    // the difference matters.
    PGXPValue reg(uint32_t r)
    {
        PGXPValue v{};
        pgxp_debug_shadow(1, r, &v);
        return v;
    }
    PGXPValue word(uint32_t a)
    {
        PGXPValue v{};
        pgxp_debug_shadow(0, a, &v);
        return v;
    }
    // pgxp_debug_shadow answers 1 for a shadow of the current generation. A void shadow can be
    // current too, so this says nothing about valid coordinates.
    bool current(uint32_t r)
    {
        PGXPValue v;
        return pgxp_debug_shadow(1, r, &v) == 1;
    }

    std::vector<uint32_t> ops;
    // Zeroed for each test, because the test framework builds a new fixture object every time; the
    // shadows are kept elsewhere and outlive it.
    CPUState cpu{};
};

// Follows one vertex along the whole path: RTPS projects it and pushes a precise pair for SXY2,
// the store notes the pair for the word at ADDR, the GPU lookup finds it by address and value, and
// loads bring it back into a register and into the GTE. The expected numbers are derived beside it
// from the same divide.
TEST_F(Pgxp, ProjectedVertexStoredBySwc2ReachesTheGpuLookup)
{
    // Identity rotation, H = 341 over SZ3 = 512: the projection has a fraction.
    gte_write_ctrl(&cpu, 0, 0x1000);
    // Control registers 0, 2 and 4 hold the diagonal of the rotation matrix, beside elements that
    // stay 0 here, and 0x1000 is 1.0 with 12 fraction bits.
    gte_write_ctrl(&cpu, 2, 0x1000);
    gte_write_ctrl(&cpu, 4, 0x1000);
    // The vertex has Z 0, so its depth is this translation alone and SZ3 becomes 512.
    gte_write_ctrl(&cpu, 7, 512);
    gte_write_ctrl(&cpu, 24, 160 << 16);
    gte_write_ctrl(&cpu, 25, 120 << 16);
    gte_write_ctrl(&cpu, 26, 341);
    // X is the low half and Y the high half. The cast to uint16_t stops the sign bits of -37 from
    // running past its half.
    gte_write_data(&cpu, 0, (uint32_t(uint16_t(-37)) << 16) | 101);
    gte_write_data(&cpu, 1, 0);
    // Bit 19 selects the shift by 12 that turns the products with the 4.12 matrix back into
    // integers.
    gte_execute(&cpu, OP_RTPS | (1u << 19));

    uint32_t flags = 0;
    // The expected position uses the GTE's own divide and not a floating-point quotient, because
    // the pushed pair must agree with that divide to the last fraction bit. With a ratio near
    // 0.666, X is about 101 * 0.666 + 160 = 227.27 and Y about -37 * 0.666 + 120 = 95.36.
    int64_t q = gte_divide(341, 512, &flags);
    int64_t px = q * 101 + (160 << 16), py = q * -37 + (120 << 16);
    uint32_t sxy = gte_read_data(&cpu, 14);
    int32_t nx = int16_t(sxy & 0xFFFF), ny = int16_t(sxy >> 16);
    // SXY2 holds the precise X rounded down, so an arithmetic shift gives the native integer, for
    // negative positions as well.
    ASSERT_EQ(nx, px >> 16);
    ASSERT_NE(px & 0xFFFF, 0) << "the case must have a fraction";

    // The store of a GTE register is reported twice, by the precision store and by the SWC2 hook
    // with the stored value and address. The second report must agree with the first and not spoil
    // it.
    gte_precision_store_word(ADDR, 14);
    psx_pgxp_cop2(&cpu, ops[SWC2_14], sxy, ADDR);

    int32_t x, y;
    uint16_t depth;
    // The answer tells the source: 2 for the shadow of this very word, 1 for the
    // geometry-correction cache, 0 for the native position. SetUp switched the cache off, so a
    // lost shadow would show here.
    EXPECT_EQ(pgxp_get_precise_vertex(ADDR, sxy, nx, ny, &x, &y, &depth), 2);
    EXPECT_EQ(x, px);
    EXPECT_EQ(y, py);
    EXPECT_EQ(depth, 512);

    // The game rewrote the word's high half: the lookup falls back to native.
    uint32_t rewritten = (sxy & 0xFFFF) | (uint32_t(ny + 3) << 16);
    // The low half still matches, yet the precise X is not used: the lookup wants the whole word
    // to agree. The outputs are filled all the same, with the native coordinates in 16.16 and a
    // depth of 0, so a caller can draw with them whatever the answer.
    EXPECT_EQ(pgxp_get_precise_vertex(ADDR, rewritten, nx, ny + 3, &x, &y, &depth), 0);
    EXPECT_EQ(x, nx * 65536);
    EXPECT_EQ(y, (ny + 3) * 65536);
    EXPECT_EQ(depth, 0);

    // A load brings the shadow into a register, and back into the GTE.
    psx_pgxp_load(&cpu, ops[LW_T1], ADDR, sxy);
    // The failed lookup above must not have changed the word's shadow, or this load with the
    // original value would find nothing to carry.
    EXPECT_EQ(reg(T1).x, px);
    psx_pgxp_cop2(&cpu, ops[LWC2_14], sxy, ADDR);
    int32_t gx, gy;
    // Index 2 is SXY2, and the 1 asks for the recorded value to be compared with sxy before the
    // pair is given.
    EXPECT_EQ(pgxp_get_gte_sxy_checked(2, sxy, 1, &gx, &gy), 1);
    EXPECT_EQ(gx, px);
}

// With the projection preserved, a vertex whose depth is beyond the 16-bit SZ3
// keeps its unclamped depth (the third sum >> 12) through SWC2 for the GPU's
// depth lookup; a vertex within range carries no such mark.
TEST_F(Pgxp, SaturatedDepthReachesTheGpuUnclamped)
{
    // SetUp does not touch projection tracking, so the test keeps the old setting and puts it back
    // at the end.
    const int32_t tracking_was = pgxp_projection_tracking();
    pgxp_set_projection_tracking(0);  // the projection record would also carry w
    pgxp_set_preserve_projection(1);
    struct Case {
        const char* what;
        // Written to control register 7. The vertex has Z 0, so this is its depth before
        // saturation.
        uint32_t trz;
        // The depth after saturation to 16 bits: 0x20000 becomes 0xFFFF.
        uint32_t sz3;
        // What the unclamped lookup must give; 0 says that the word carries no mark.
        float depth;
    } cases[] = {
        {"beyond 16 bits", 0x20000, 0xFFFF, float(0x20000)},
        {"within range", 0x200, 0x200, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh CPU state for each case, so that registers left by the first projection cannot
        // reach the second.
        CPUState g{};
        gte_write_ctrl(&g, 0, 0x1000);
        gte_write_ctrl(&g, 2, 0x1000);
        gte_write_ctrl(&g, 4, 0x1000);
        gte_write_ctrl(&g, 7, c.trz);
        gte_write_ctrl(&g, 24, 160 << 16);
        gte_write_ctrl(&g, 25, 120 << 16);
        gte_write_ctrl(&g, 26, 0x100);
        gte_write_data(&g, 0, (uint32_t(37) << 16) | 101);
        gte_write_data(&g, 1, 0);
        gte_execute(&g, OP_RTPS | (1u << 19));
        ASSERT_EQ(gte_read_data(&g, 19), c.sz3);
        const uint32_t sxy = gte_read_data(&g, 14);
        gte_precision_store_word(ADDR, 14);
        psx_pgxp_cop2(&g, ops[SWC2_14], sxy, ADDR);
        // For the far vertex the lookup gives 131072, although SZ3 and the 16-bit depth further
        // down can say no more than 65535.
        EXPECT_FLOAT_EQ(pgxp_get_unclamped_depth(ADDR, sxy), c.depth);
        int32_t x, y;
        uint16_t depth;
        // The mark must not stop the ordinary lookup: the position is still found by address and
        // value, and its depth is the saturated one.
        EXPECT_EQ(pgxp_get_precise_vertex(ADDR, sxy, int16_t(sxy & 0xFFFF), int16_t(sxy >> 16), &x, &y, &depth), 2);
        EXPECT_EQ(depth, c.sz3);
    }
    pgxp_set_projection_tracking(tracking_was);
}

// With the projection preserved, an exact projection is pushed precisely only when the
// projection accept rule takes it: a screen X beyond the 11-bit range (SX2 clamped to 0x3FF)
// keeps the native 16.16 position, one within range gets the double-precision one. Without it,
// the native position always.
TEST_F(Pgxp, PreservedProjectionPushesThePrecisePositionOnlyWhenAccepted)
{
    uint32_t flags = 0;
    // 341 / 500 has no exact quotient in 16 fraction bits, so the GTE's divide and a division in
    // double precision drift apart once multiplied by the coordinates. That gap lets the test tell
    // which of the two positions was pushed.
    const int64_t q = gte_divide(341, 500, &flags);
    // Offset 1000 puts X near 1000 + 101 * 0.682 = 1068.9, beyond 1023, so the value in the FIFO
    // is clamped. Offset 160 stays in range. The sign of the offset doubles as the switch for the
    // preserved projection two statements further down.
    for (int32_t ofx : {1000, 160, -160}) {  // -160: the projection not preserved
        SCOPED_TRACE(ofx);
        pgxp_set_preserve_projection(ofx >= 0);
        CPUState g{};
        gte_write_ctrl(&g, 0, 0x1000);
        gte_write_ctrl(&g, 2, 0x1000);
        gte_write_ctrl(&g, 4, 0x1000);
        gte_write_ctrl(&g, 7, 500);
        gte_write_ctrl(&g, 24, uint32_t(ofx) << 16);
        gte_write_ctrl(&g, 25, 120 << 16);
        gte_write_ctrl(&g, 26, 341);
        gte_write_data(&g, 0, (uint32_t(uint16_t(-37)) << 16) | 101);
        gte_write_data(&g, 1, 0);
        gte_execute(&g, OP_RTPS | (1u << 19));
        // The native position: the GTE's quotient times the coordinate, already in 16.16, plus the
        // screen offset.
        const int64_t native_x = q * 101 + (int64_t(ofx) << 16), native_y = q * -37 + (120 << 16);
        // H * 65536 divided by the depth sum before its shift by 12. The coordinate sums below
        // keep their 12 fraction bits as well, so the two factors of 4096 cancel: 4096 * 101 * c
        // is 101 * 0.682 in 16.16.
        const double c = 341.0 * 65536.0 / double(500 << 12);
        // Rounded down, as an arithmetic shift would do it, so that negative positions follow the
        // same rule as positive ones.
        const int32_t precise_x = int32_t(std::floor(double(0x1000 * 101) * c + double(int64_t(ofx) << 16)));
        const int32_t precise_y = int32_t(std::floor(double(0x1000 * -37) * c + double(120 << 16)));
        ASSERT_NE(precise_x, native_x) << "the case must tell the two apart";
        int32_t x = 0, y = 0;
        ASSERT_EQ(pgxp_get_gte_sxy(2, &x, &y), 1);
        if (ofx == 1000 || ofx == -160) {
            // Makes sure the case does what it is there for: SX2 really was clamped.
            if (ofx == 1000) { ASSERT_EQ(gte_read_data(&g, 14) & 0xFFFF, 0x3FFu); }
            EXPECT_EQ(x, native_x);
            EXPECT_EQ(y, native_y);
        } else {
            EXPECT_EQ(x, precise_x);
            EXPECT_EQ(y, precise_y);
        }
    }
    // Without the 12-bit shift there is no exact projection: the accept rule is not asked
    // (its verdicts are counted) and the native position is pushed.
    pgxp_set_preserve_projection(1);
    // Adds the accepted and the refused verdicts, so the sum tells how often the rule was asked,
    // whatever it answered.
    const auto ppp_verdicts = [] {
        PgxpStats s{};
        pgxp_get_stats(reinterpret_cast<uint8_t*>(&s));
        return s.ppp_produced + s.ppp_window_fallback;
    };
    // sf serves both as the command bit and as the expected growth of the count: one verdict with
    // the shift, none without it. The counters run on from one command to the next, hence the
    // reading just before each one.
    for (const uint32_t sf : {1u, 0u}) {
        CPUState g{};
        gte_write_ctrl(&g, 0, 0x1000);
        gte_write_ctrl(&g, 2, 0x1000);
        gte_write_ctrl(&g, 4, 0x1000);
        gte_write_ctrl(&g, 7, 500);
        gte_write_ctrl(&g, 24, 160u << 16);
        gte_write_ctrl(&g, 25, 120 << 16);
        gte_write_ctrl(&g, 26, 341);
        gte_write_data(&g, 0, (uint32_t(uint16_t(-37)) << 16) | 101);
        gte_write_data(&g, 1, 0);
        const uint64_t before = ppp_verdicts();
        gte_execute(&g, OP_RTPS | (sf << 19));
        EXPECT_EQ(ppp_verdicts(), before + sf) << "sf " << sf;
    }
    pgxp_set_preserve_projection(0);
}

// A coordinate written into the GTE by the CPU carries no precision, even
// when it equals the projected value; a write to SXYP pushes the FIFO.
TEST_F(Pgxp, ScreenXyWritesVoidOrPushTheirShadows)
{
    int32_t x, y;
    // Register 14 differs from the other two: SXYP, seeded at index 3, must lose its shadow with
    // it, while writes to 12 and 13 leave index 3 alone.
    for (uint32_t r : {12u, 13u, 14u}) {
        // Seeded for the very value that is written afterwards, so comparing values could not tell
        // the old pair from a new one; the write itself has to void the shadow.
        pgxp_test_seed_gte_sxy(r - 12, 0x00050005u, 5 << 16, 5 << 16, 0, 1);
        pgxp_test_seed_gte_sxy(3, 0x00050005u, 5 << 16, 5 << 16, 0, 1);
        gte_write_data(&cpu, r, 0x00050005u);
        EXPECT_EQ(pgxp_get_gte_sxy(r - 12, &x, &y), 0) << r;
        EXPECT_EQ(pgxp_get_gte_sxy(3, &x, &y), r == 14 ? 0 : 1) << "SXYP mirrors SXY2 " << r;
    }
    // Each entry gets its own X, 1.0, 2.0 and 3.0, so that the reads below show which entry moved
    // where.
    for (uint32_t i = 0; i < 3; ++i) pgxp_test_seed_gte_sxy(i, i, int32_t(i + 1) << 16, 0, 0, 1);
    // Entry 1 moves to 0 and entry 2 to 1, so 2.0 and 3.0 are found one place down, and the newest
    // entry is void because the CPU supplied it.
    gte_write_data(&cpu, 15, 7);
    ASSERT_EQ(pgxp_get_gte_sxy(0, &x, &y), 1);
    EXPECT_EQ(x, 2 << 16);
    ASSERT_EQ(pgxp_get_gte_sxy(1, &x, &y), 1);
    EXPECT_EQ(x, 3 << 16);
    EXPECT_EQ(pgxp_get_gte_sxy(2, &x, &y), 0);
}

// DMA can write the same bits that were there before, and then a comparison of values on the next
// load would accept the old fraction. The explicit invalidation prevents that, so the load has to
// leave T1 with neither coordinate.
TEST_F(Pgxp, DmaOverwriteDropsTheShadowEvenForTheSameValue)
{
    seed_reg(T1, 0x00050003, 0x34000, 0x58000);
    psx_pgxp_store(&cpu, ops[SW_T1], ADDR, 0x00050003);
    pgxp_invalidate_word(ADDR);
    psx_pgxp_load(&cpu, ops[LW_T1], ADDR, 0x00050003);
    EXPECT_EQ(reg(T1).flags & (PGXP_VALID_X | PGXP_VALID_Y), 0);
}

// The register's shadow was recorded for 0x00050003 and the store reports 0x00060003. The low
// halves agree, so X goes to memory with its 3.25; the high halves differ, so Y does not. The loop
// at the end checks the two unaligned stores at the addresses where they write a whole word.
TEST_F(Pgxp, StoreOfAChangedHighHalfKeepsXAndDropsY)
{
    seed_reg(T1, 0x00050003, 0x34000, 0x58000);
    psx_pgxp_store(&cpu, ops[SW_T1], ADDR, 0x00060003);
    PGXPValue w = word(ADDR);
    EXPECT_TRUE(w.flags & PGXP_VALID_X);
    EXPECT_FALSE(w.flags & PGXP_VALID_Y);
    EXPECT_EQ(w.x, 0x34000);

    // SWL at the word's last byte and SWR at its first write the whole word and carry the shadow.
    const uint32_t swl = (0x2Au << 26) | (T1 << 16), swr = (0x2Eu << 26) | (T1 << 16);
    // ADDR + 0x13 is byte 3 of the word at ADDR + 0x10, and ADDR + 0x20 is byte 0 of its own word.
    // No earlier step of this test touches either word, so a shadow found there comes from these
    // stores. The base register field of both instructions is 0, as the hook takes the effective
    // address as an argument.
    for (const auto& [insn, addr] : {std::pair{swl, ADDR + 0x13}, std::pair{swr, ADDR + 0x20}}) {
        psx_pgxp_store(&cpu, insn, addr, 0x00050003);
        w = word(addr & ~3u);
        EXPECT_TRUE(w.flags & PGXP_VALID_X) << std::hex << insn;
        EXPECT_TRUE(w.flags & PGXP_VALID_Y) << std::hex << insn;
        EXPECT_EQ(w.x, 0x34000) << std::hex << insn;
    }
}

// A byte written into a precise word takes the precision of its half away.
TEST_F(Pgxp, ByteStoreDropsTheHalfItLandsIn)
{
    // Opcode 0x28 in the top six bits, with base and offset left at 0 because the hook is given
    // the address.
    const uint32_t sb_t1 = 0xA0000000u | (T1 << 16);
    struct Case {
        // offset picks the byte, lowest first: writing 0x02 at 0 turns 0x00050003 into 0x00050002,
        // and at 2 into 0x00020003.
        uint32_t offset, value;
        // Which coordinate must survive: the one whose half the byte did not touch.
        bool x, y;
    } cases[] = {{0, 0x00050002u, false, true}, {2, 0x00020003u, true, false}};
    for (const Case& c : cases) {
        seed_reg(T1, 0x00050003, 0x34000, 0x58000);
        psx_pgxp_store(&cpu, ops[SW_T1], ADDR, 0x00050003);
        psx_pgxp_store(&cpu, sb_t1, ADDR + c.offset, 0x02);
        const PGXPValue w = word(ADDR);
        // The recorded value must follow the byte. If it kept the old word, the shadow would
        // describe a word that memory no longer holds.
        EXPECT_EQ(w.value, c.value) << c.offset;
        EXPECT_EQ((w.flags & PGXP_VALID_X) != 0, c.x) << c.offset;
        EXPECT_EQ((w.flags & PGXP_VALID_Y) != 0, c.y) << c.offset;
    }
}

// SWL at byte 3 and SWR at byte 0 write the whole word and carry the
// register's shadow; any other SWL or SWR leaves a word with no shadow.
TEST_F(Pgxp, UnalignedWordStoresCarryTheShadowOnlyWhenWhole)
{
    // Opcodes 0x2A and 0x2E. The low two bits of the address decide how much of the word each of
    // them writes.
    const uint32_t swl_t1 = 0xA8000000u | (T1 << 16), swr_t1 = 0xB8000000u | (T1 << 16);
    struct Case {
        uint32_t instr, addr;
        bool whole;
    } cases[] = {
        {swl_t1, ADDR + 3, true}, {swl_t1, ADDR + 1, false},     {swr_t1, ADDR, true},
        {swr_t1, ADDR + 2, false}, {swr_t1, ADDR + 0x104, true},
    };
    for (const Case& c : cases) {
        const uint32_t at = c.addr & ~3u;
        // The word first gets a whole shadow of its own, 7.5 and 2.0, so that a partial store has
        // something to erase; with an empty word, a store that merely did nothing would pass.
        seed_reg(T1, 0x00020007, 0x78000, 0x20000);
        psx_pgxp_store(&cpu, ops[SW_T1], at, 0x00020007);
        seed_reg(T1, 0x00050003, 0x34000, 0x58000);
        psx_pgxp_store(&cpu, c.instr, c.addr, 0x00050003);
        PGXPValue w{};
        // Both currency and the X flag are asked for, since a current shadow may be void and a
        // stale one may still have its flags.
        const bool shadowed = pgxp_debug_shadow(0, at, &w) == 1 && (w.flags & PGXP_VALID_X);
        EXPECT_EQ(shadowed, c.whole) << std::hex << c.instr << " " << c.addr;
        if (c.whole) {
            EXPECT_EQ(w.x, 0x34000) << std::hex << c.instr << " " << c.addr;
        }
    }
    // In generation 1 too a partial store leaves the word with no current shadow.
    pgxp_test_set_generation(1);
    // Generation 1 is where the counter starts, and starts again after a wrap, so marking a word
    // as older than the present generation has the least room here. The steps repeat the partial
    // SWL on a word that has a shadow.
    seed_reg(T1, 0x00020007, 0x78000, 0x20000);
    psx_pgxp_store(&cpu, ops[SW_T1], ADDR, 0x00020007);
    psx_pgxp_store(&cpu, swl_t1, ADDR + 1, 0x00050003);
    PGXPValue w{};
    EXPECT_EQ(pgxp_debug_shadow(0, ADDR, &w), 0);
}

// In CPU mode a whole-word store of a register with a precise scalar (here
// from MULT and MFLO) gives the word {floor(scalar * 65536), native high
// half}, marked off-floor when the scalar's floor is not the value; a scalar
// outside (value - 1, value + 2) is not used.
TEST_F(Pgxp, WordStoreOfAScalarKeepsItsFraction)
{
    // Fixed by the assembled MULT and MFLO words, which name these registers.
    constexpr uint32_t S0 = 16, S1 = 17, S2 = 18;
    struct Case {
        bool cpu_mode;
        int32_t s0, s0_x;  // the multiplicand (times 2) and its precise value (16.16)
        bool shadowed;
        int32_t x;
        bool off_floor;
    } cases[] = {
        {true, 3, 0x38000, true, 0x70000, true},         // 3.5 * 2 = 7.0 for 6
        {true, 3, 0x30000, true, 0x60000, false},        // 3.0 * 2 = 6.0
        {true, 3, 0x40000, false, 0, false},             // 4.0 * 2 = 8.0: outside the window
        {false, 3, 0x38000, false, 0, false},
        {true, -3, -0x28000, true, -0x50000, true},      // -2.5 * 2 = -5.0 for -6: the high half is 0xFFFF
    };
    for (const Case& c : cases) {
        pgxp_set_cpu_mode(c.cpu_mode);
        // lo and hi are what MULT by 2 leaves: for -3 that is 0xFFFFFFFA and 0xFFFFFFFF. They have
        // to be the true product, because a scalar is given to LO only if the native result
        // matches the operands.
        const uint32_t a = uint32_t(c.s0), lo = uint32_t(c.s0 * 2), hi = c.s0 < 0 ? 0xFFFFFFFFu : 0;
        // The native high half goes into Y unchanged, which makes the pair readable as the single
        // number c.s0_x / 65536.
        seed_reg(S0, a, c.s0_x, int32_t(a & 0xFFFF0000u));
        seed_reg(S1, 2, 0x20000, 0);
        psx_pgxp_muldiv(&cpu, ops[MULT_S0_S1], hi, lo, a, 2);
        psx_pgxp_alu(&cpu, ops[MFLO_S2], lo, 0, 0);
        // The assembled SW names T1, but the scalar sits in S2, where MFLO put it.
        psx_pgxp_store(&cpu, with_rt(ops[SW_T1], S2), ADDR, lo);
        PGXPValue w{};
        const bool shadowed = pgxp_debug_shadow(0, ADDR, &w) == 1 && (w.flags & PGXP_VALID_X);
        EXPECT_EQ(shadowed, c.shadowed) << c.s0_x << " " << c.cpu_mode;
        if (!c.shadowed) continue;
        EXPECT_EQ(w.x, c.x) << c.s0_x;
        EXPECT_EQ(w.y, int32_t(lo & 0xFFFF0000u)) << c.s0_x;
        EXPECT_NE(w.flags & PGXP_VALID_Y, 0) << c.s0_x;
        // 3.5 * 2 gives 7.0 for a native 6: its floor is not 6, so the mark is set. 3.0 * 2 gives
        // 6.0 and the mark stays clear. The accept rule grants marked coordinates a wider window
        // around the native value, so a missing mark would get this X refused.
        EXPECT_EQ((w.flags & PGXP_OFF_FLOOR_X) != 0, c.off_floor) << c.s0_x;
    }
    // A register with no scalar stores its pair as usual, a zero too.
    pgxp_set_cpu_mode(1);
    // A plain pair with X 0.5 for a native 0. MFC2 brought a pair and no side record, so the store
    // has to copy the pair and must not lose the half because the value is 0.
    seed_reg(S2, 0, 0x8000, 0);
    psx_pgxp_store(&cpu, with_rt(ops[SW_T1], S2), ADDR, 0);
    EXPECT_EQ(word(ADDR).x, 0x8000);
}

// The usual way to build a 32-bit constant. LUI gives Y 0x40 and X 0, ORI fills the empty low half
// with 0x10, and since constants are exact, both coordinates are whole numbers with no off-floor
// mark. CPU mode is off, so this has to work without it.
TEST_F(Pgxp, LuiThenOriBuildsAnIntegralPair)
{
    // The hook's arguments are the instruction word, the native result, the value of rs and the
    // value of rt.
    psx_pgxp_alu(&cpu, ops[LUI_T0], 0x00400000, 0, 0);
    psx_pgxp_alu(&cpu, ops[ORI_T0], 0x00400010, 0x00400000, 0);
    PGXPValue v = reg(T0);
    EXPECT_EQ(v.x, 0x10 << 16);
    EXPECT_EQ(v.y, 0x40 << 16);
    EXPECT_EQ(v.flags & (PGXP_VALID_X | PGXP_VALID_Y), PGXP_VALID_X | PGXP_VALID_Y);
    EXPECT_EQ(v.flags & (PGXP_OFF_FLOOR_X | PGXP_OFF_FLOOR_Y), 0);
}

// Whole-word and halfword stores the shadow follows are noted in the store
// ring with the word's shadow after the store; byte and partial word stores
// are not.
TEST_F(Pgxp, FollowedStoresAreNotedInTheStoreRing)
{
    const uint8_t* base = nullptr;
    uint32_t capacity = 0;
    // The call returns a running count of records, not an index, and hands out the base and the
    // capacity. The count modulo the capacity is the slot of the next record, which is how the
    // three new ones are found below.
    const uint64_t before = pgxp_store_ring(&base, &capacity);
    ASSERT_NE(base, nullptr);
    seed_reg(T1, 0x00020007, 0x78000, 0x20000);
    psx_pgxp_store(&cpu, ops[SW_T1], ADDR, 0x00020007);
    seed_reg(T1, 0x00090003, 0x34000, 0x90000);
    psx_pgxp_store(&cpu, ops[SH_T1_HI], ADDR + 2, 0x00090003);
    // The byte store and the partial SWL stand between followed stores, so a record made for
    // either of them would push the SWC2 record out of its slot and raise the count above three.
    psx_pgxp_store(&cpu, 0xA0000000u | (T1 << 16), ADDR + 1, 0x3);   // SB
    psx_pgxp_store(&cpu, 0xA8000000u | (T1 << 16), ADDR + 1, 0x3);   // SWL, not whole
    psx_pgxp_cop2(&cpu, ops[SWC2_14], 0x00110022u, ADDR + 8);
    ASSERT_EQ(pgxp_store_ring(&base, &capacity), before + 3);
    const auto* ring = reinterpret_cast<const PgxpStoreRecord*>(base);
    const PgxpStoreRecord& sw = ring[before % capacity];
    const PgxpStoreRecord& sh = ring[(before + 1) % capacity];
    // Sequence numbers start at 1, so the record noted after before others carries before + 1.
    EXPECT_EQ(sw.seq, before + 1);
    // kind is the instruction's opcode: 0x2B for SW, 0x29 for SH and 0x3A for SWC2.
    EXPECT_EQ(sw.kind, 0x2Bu);
    EXPECT_EQ(sw.addr, ADDR);
    EXPECT_EQ(sw.value, 0x00020007u);
    EXPECT_EQ(sw.src_reg, uint8_t(T1));
    EXPECT_EQ(sw.x, 0x78000);
    EXPECT_EQ(sh.kind, 0x29u);
    EXPECT_EQ(sh.addr, ADDR + 2);
    // The record keeps the whole register, 0x00090003, although SH stores just its low half. The
    // coordinates in the same record belong to the word after the store, hence the register's X
    // found in y.
    EXPECT_EQ(sh.value, 0x00090003u);
    EXPECT_EQ(sh.y, 0x34000);
    EXPECT_EQ(sh.word_flags & (PGXP_VALID_X | PGXP_VALID_Y), PGXP_VALID_X | PGXP_VALID_Y);
    const PgxpStoreRecord& swc2 = ring[(before + 2) % capacity];
    EXPECT_EQ(swc2.kind, 0x3Au);
    EXPECT_EQ(swc2.addr, ADDR + 8);
    EXPECT_EQ(swc2.value, 0x00110022u);
    // For SWC2 the source is the number of a GTE data register, not of a general one.
    EXPECT_EQ(swc2.src_reg, 14u);
}

// SH stores the low half of the register, so the register's X, 3.25, becomes the word's Y when the
// target is the high half. The register's own Y, 9.0, takes no part, and the word keeps the X of
// 7.5 it had.
TEST_F(Pgxp, HalfStoreOfAPreciseXIntoTheHighHalf)
{
    seed_reg(T1, 0x00020007, 0x78000, 0x20000);
    psx_pgxp_store(&cpu, ops[SW_T1], ADDR, 0x00020007);
    seed_reg(T1, 0x00090003, 0x34000, 0x90000);
    psx_pgxp_store(&cpu, ops[SH_T1_HI], ADDR + 2, 0x00090003);
    PGXPValue w = word(ADDR);
    EXPECT_EQ(w.value, 0x00030007u);
    EXPECT_EQ(w.y, 0x34000);
    EXPECT_EQ(w.x, 0x78000);
    EXPECT_EQ(w.flags & (PGXP_VALID_X | PGXP_VALID_Y), PGXP_VALID_X | PGXP_VALID_Y);
}

// 16.5 plus 8 is 24.5, which is 0x188000, with Y untouched. Outside CPU mode the same instruction
// leaves no valid X.
TEST_F(Pgxp, AddiuMovesXOnlyInCpuMode)
{
    seed_reg(T2, 0x00020010, 0x108000, 0x20000);
    psx_pgxp_alu(&cpu, ops[ADDIU_T2], 0x00020018, 0x00020010, 0);
    EXPECT_EQ(reg(T2).flags & PGXP_VALID_X, 0);
    pgxp_set_cpu_mode(1);
    // T2 is both source and destination, so the first ADDIU has already replaced its shadow, and
    // it must be seeded again.
    seed_reg(T2, 0x00020010, 0x108000, 0x20000);
    psx_pgxp_alu(&cpu, ops[ADDIU_T2], 0x00020018, 0x00020010, 0);
    EXPECT_EQ(reg(T2).x, 0x188000);
    EXPECT_EQ(reg(T2).y, 0x20000);
}

// Goes through what decides the shadow of a sum or difference: a carry between the halves, the
// depth of one operand, and the move through r0. Register 11 is T3, the destination of these
// instructions.
TEST_F(Pgxp, AdduWithACarryBetweenHalvesIsVoid)
{
    pgxp_set_cpu_mode(1);
    // 0xFFF0 plus 0x20 is 0x10010: the low half runs over into the high one, so adding the two X
    // values and the two Y values on their own would no longer describe the result. X holds the
    // low half as an unsigned number, so this one reaches into the sign bit of 16.16.
    seed_reg(T4, 0x0000FFF0, 0xFFF08000, 0);
    seed_reg(T5, 0x00000020, 0x208000, 0);
    psx_pgxp_alu(&cpu, ops[ADDU_T3_T4_T5], 0x00010010, 0x0000FFF0, 0x00000020);
    EXPECT_EQ(reg(11).flags, 0);
    // Without a carry the precise parts add.
    seed_reg(T4, 0x00000010, 0x108000, 0);
    // T5 still holds 32.5 from above, so 16.5 + 32.5 = 49.0, or 0x310000, for a native 48: the two
    // fractions add up past the native integer.
    psx_pgxp_alu(&cpu, ops[ADDU_T3_T4_T5], 0x00000030, 0x00000010, 0x00000020);
    EXPECT_EQ(reg(11).x, 0x310000);
    EXPECT_EQ(reg(11).flags & PGXP_VALID_Z, 0) << "neither has a depth";
    // The depth of the one operand that has one goes with an add, not with a subtraction from it.
    seed_reg(T4, 0x00000010, 0x108000, 0);
    // The same pair as before, now with a depth of 300. T4 has none, so there is one depth to
    // choose and no conflict.
    seed_reg(T5, 0x00000020, 0x208000, 0, 300);
    psx_pgxp_alu(&cpu, ops[ADDU_T3_T4_T5], 0x00000030, 0x00000010, 0x00000020);
    EXPECT_NE(reg(11).flags & PGXP_VALID_Z, 0);
    EXPECT_EQ(reg(11).z, 300);
    // Function code 0x23, with rs in bits 21 to 25, rt in 16 to 20 and rd in 11 to 15. T5 is in
    // rs, so it is the operand subtracted from.
    const uint32_t subu_t3_t5_t4 = (T5 << 21) | (T4 << 16) | (11 << 11) | 0x23;
    psx_pgxp_alu(&cpu, subu_t3_t5_t4, 0x00000010, 0x00000020, 0x00000010);
    EXPECT_NE(reg(11).flags & PGXP_VALID_Z, 0) << "the minuend's depth";
    EXPECT_EQ(reg(11).z, 300);
    const uint32_t subu_t3_t4_t5 = (T4 << 21) | (T5 << 16) | (11 << 11) | 0x23;
    // Now T5, the operand with a depth, is the one subtracted. The result starts from T4, which
    // has no depth, so none may appear.
    seed_reg(T4, 0x00000030, 0x308000, 0);
    psx_pgxp_alu(&cpu, subu_t3_t4_t5, 0x00000010, 0x00000030, 0x00000020);
    EXPECT_EQ(reg(11).flags & PGXP_VALID_Z, 0) << "no depth from the subtrahend";
    // A move through r0 copies the shadow whatever the mode.
    pgxp_set_cpu_mode(0);
    // 32.5 arrives unchanged with CPU mode off, where an ordinary addition would leave a void
    // shadow: adding r0 is a register move.
    psx_pgxp_alu(&cpu, ops[ADDU_T3_ZERO_T5], 0x00000020, 0, 0x00000020);
    EXPECT_EQ(reg(11).x, 0x208000);
}

TEST_F(Pgxp, ShiftBy16MovesBetweenHalves)
{
    pgxp_set_cpu_mode(1);
    seed_reg(T7, 0x00050003, 0x30000, 0x58000);
    psx_pgxp_alu(&cpu, ops[SRL_T6_T7], 0x00000005, 0x00050003, 16);
    EXPECT_EQ(reg(T6).x, 0x58000);
    EXPECT_TRUE(reg(T6).flags & PGXP_VALID_X);
    psx_pgxp_alu(&cpu, ops[SLL_T6_T7], 0x00030000, 0x00050003, 16);
    EXPECT_EQ(reg(T6).y, 0x30000);
    EXPECT_EQ(reg(T6).x, 0);
}

// The high half goes from 0x0805 to 0x0005, so its precise value moves down by 2048, from
// 0x08058000 to 0x58000, and keeps the fraction 0.5. T5 has no current shadow, so both coordinates
// have to come from T4. CPU mode is off, so the rule must hold without it.
TEST_F(Pgxp, BitwiseKeepsAPreciseOperandThroughAFlagMask)
{
    // AND with 0x07FF07FF clears flag bits a game packs above the 11-bit coordinate.
    seed_reg(T4, 0x08050003, 0x34000, 0x08058000);
    psx_pgxp_alu(&cpu, ops[AND_T3_T4_T5], 0x00050003, 0x08050003, 0x07FF07FF);
    EXPECT_EQ(reg(11).x, 0x34000);
    EXPECT_EQ(reg(11).y, 0x58000);
}

// Two invalidations asked for at depth four end up as one. Three ends leave the scope open and the
// generation as it was; the fourth closes it and moves the generation by exactly one.
TEST_F(Pgxp, NestedSuppressionDefersOneInvalidation)
{
    uint32_t gen = pgxp_test_generation();
    for (int i = 0; i < 4; ++i) pgxp_suppress_begin();
    EXPECT_EQ(pgxp_active(), 0);
    pgxp_invalidate_all();
    pgxp_invalidate_all();
    for (int i = 0; i < 3; ++i) pgxp_suppress_end();
    EXPECT_EQ(pgxp_test_generation(), gen);
    pgxp_suppress_end();
    EXPECT_EQ(pgxp_test_generation(), gen + 1);
    EXPECT_EQ(pgxp_active(), 1);
}

// A rollback has to undo the different ways in which shadows change inside a checkpoint: a word
// overwritten, a word that had no shadow before, a register, and a word re-recorded by a load.
TEST_F(Pgxp, CheckpointRollbackRestoresWordShadows)
{
    seed_reg(T1, 0x00050003, 0x34000, 0x58000);
    psx_pgxp_store(&cpu, ops[SW_T1], ADDR, 0x00050003);
    pgxp_checkpoint_begin();
    seed_reg(T1, 0x00070001, 0x18000, 0x78000);
    psx_pgxp_store(&cpu, ops[SW_T1], ADDR, 0x00070001);
    // ADDR + 4 had no shadow when the checkpoint began, so the rollback must return it to that
    // state and not to the last thing stored.
    psx_pgxp_store(&cpu, ops[SW_T1], ADDR + 4, 0x00070001);
    EXPECT_EQ(word(ADDR).x, 0x18000);
    pgxp_checkpoint_rollback();
    EXPECT_EQ(word(ADDR).x, 0x34000);
    EXPECT_EQ(word(ADDR).value, 0x00050003u);
    EXPECT_EQ(word(ADDR + 4).flags, 0);
    EXPECT_EQ(reg(T1).value, 0x00050003u);

    // A load of a changed value re-records the word's shadow (forgetting X): rolled back too.
    pgxp_checkpoint_begin();
    // The load reports 0x00050004 for a word recorded as 0x00050003. The hook re-records the word
    // as well as the register, so loads write word shadows too and need to be rolled back just
    // like stores.
    psx_pgxp_load(&cpu, ops[LW_T1], ADDR, 0x00050004);
    EXPECT_EQ(word(ADDR).value, 0x00050004u);
    EXPECT_EQ(word(ADDR).flags & PGXP_VALID_X, 0);
    pgxp_checkpoint_rollback();
    EXPECT_EQ(word(ADDR).value, 0x00050003u);
    EXPECT_EQ(word(ADDR).flags & (PGXP_VALID_X | PGXP_VALID_Y), PGXP_VALID_X | PGXP_VALID_Y);
}

// 0x9999 is about 0.6 in 16.16. That exceeds a tolerance of 0.5 and gives 2, is within 1.0 and
// gives 0, and a negative tolerance switches the test off. With the off-floor mark a fraction
// between 0 and 1 has no excess at all, so it passes at 0.5.
TEST_F(Pgxp, AcceptRuleToleranceAndOffFloor)
{
    const uint32_t w = (20u << 16) | 10u;
    const int32_t y = 20 << 16;
    struct {
        float tol;
        uint16_t flags;
        int32_t verdict;
    } cases[] = {{0.5f, 0, 2}, {1.0f, 0, 0}, {-1.0f, 0, 0}, {0.5f, PGXP_OFF_FLOOR_X, 0}};
    for (auto c : cases) {
        pgxp_set_tolerance(c.tol);
        EXPECT_EQ(pgxp_accept((10 << 16) + 0x9999, y, 10, 20, w, c.flags), c.verdict) << c.tol;
    }
    pgxp_set_tolerance(0.5f);
    // The integer part is checked before the tolerance, which is why 11.004 for a native 10 gives
    // 1 and not 2.
    EXPECT_EQ(pgxp_accept((11 << 16) + 0x100, y, 10, 20, w, 0), 1);  // integer part differs
}

// 0x0C00 is 3072 as a 16-bit half, but the GPU draws 11 bits of it, sign-extended, which is -1024.
// The lookup moves the precise X by the same -4096, so 3072.25 becomes -1023.75 and the fraction
// is kept.
TEST_F(Pgxp, WrappedElevenBitCoordinateMovesThePreciseX)
{
    const uint32_t w = (5u << 16) | 0x0C00;
    pgxp_test_seed_gte_sxy(2, w, (0xC00 << 16) + 0x4000, 5 << 16, 100, 1);
    gte_precision_store_word(ADDR, 14);
    int32_t x, y;
    uint16_t d;
    EXPECT_EQ(pgxp_get_precise_vertex(ADDR, w, -1024, 5, &x, &y, &d), 2);
    EXPECT_EQ(x, (-1024 << 16) + 0x4000);
}

// The sums carry 12 fraction bits, so 0x100000 stands for an IR of 0x100 and 0x200000 for a depth
// of 0x200. With H 0x100 the position is 256 * 256 / 512 = 128 in 16.16, and the answer 1 says
// that the projection was exact. With a shift of 0 the same inputs are refused.
TEST_F(Pgxp, PreciseProjectionNeedsTheTwelveBitShift)
{
    int32_t x, y;
    EXPECT_EQ(pgxp_project_precise(0x100000, 0x100000, 0x200000, 0, 0x100, 0x100, 0x200, 0x100, 0, 0, 1, 1, &x, &y), 0);
    EXPECT_EQ(pgxp_project_precise(0x100000, 0x100000, 0x200000, 12, 0x100, 0x100, 0x200, 0x100, 0, 0, 1, 1, &x, &y), 1);
    EXPECT_EQ(x, 0x100 * 0x10000 / 2);
}

// The value 2 in bits 13 and 14 selects the far colour as translation. MAC1 must come out current
// but void for its new value even with CPU mode on, while SXY0, which the command does not write,
// keeps its pair.
TEST_F(Pgxp, MvmvaWithFarColourVoidsTheResultShadows)
{
    pgxp_set_cpu_mode(1);
    gte_write_data(&cpu, 0, 0x1000);
    gte_write_ctrl(&cpu, 0, 0x1000);
    // SXY0 after IR3 is no result: its precise shadow stays.
    seed_reg(T1, 0x00050003, 0x34000, 0x58000);
    gte_write_data(&cpu, 12, 0x00050003);
    // An MTC2 of T1 to register 12, built by hand. It follows the native write, because that write
    // voids the shadow of SXY0; in the other order the seeded pair would be lost.
    psx_pgxp_cop2(&cpu, 0x48800000u | (T1 << 16) | (12u << 11), 0x00050003, 0);
    gte_execute(&cpu, OP_MVMVA | (2u << 13));
    PGXPValue v{};
    EXPECT_EQ(pgxp_debug_shadow(2, 25, &v), 1);
    EXPECT_EQ(v.flags, 0);
    EXPECT_EQ(v.value, gte_read_data(&cpu, 25));
    ASSERT_EQ(pgxp_debug_shadow(2, 12, &v), 1);
    EXPECT_EQ(v.flags & (PGXP_VALID_X | PGXP_VALID_Y), PGXP_VALID_X | PGXP_VALID_Y);
    EXPECT_EQ(v.x, 0x34000);
}

// The bitwise rule (AND, OR, XOR, NOR and the immediate forms) over generated operands, each
// destination shadow compared with a reference written from the rule: the depth-carrying
// operand first, each half from the first operand whose half is usable, consistent with its
// native half and differs from the result only in bits 11-15, 0 for a zero half, and the depth
// of an operand that supplied both halves.
TEST_F(Pgxp, BitwiseRuleMatchesItsReference)
{
    constexpr uint32_t T3 = 11;
    struct Operand {
        PGXPValue s;
        bool cur;
        uint32_t v;
    };
    // A depth of 0 counts as no depth even with its flag set. Both the choice of the leading
    // operand and the depth of the result turn on this.
    auto has_depth = [](const Operand& o) { return o.cur && (o.s.flags & PGXP_VALID_Z) && o.s.z != 0; };
    // Whether precise p (16.16) may stand for the native half n.
    auto consistent = [](int32_t p, int16_t n, bool off_floor, bool preserve) {
        // The distance from the native integer, in 64 bits so that the subtraction cannot
        // overflow.
        const int64_t d = int64_t(p) - int64_t(n) * 65536;
        // An off-floor value may lie between 1 below and 2 above the native integer, both ends
        // excluded, which is -0xFFFF to 0x1FFFF in 16.16.
        if (off_floor) return d >= -0xFFFF && d <= 0x1FFFF;
        const uint32_t h = uint16_t(n);
        // The half read as an 11-bit signed screen coordinate: 0x0400 gives -1024 and 0x03FF gives
        // 1023.
        const int32_t n11 = (h & 0x400) ? int32_t(h & 0x7FF) - 0x800 : int32_t(h & 0x7FF);
        const uint32_t sign = n < 0;
        // Bits 11 and 12 must repeat the sign of the 16-bit half. 0x1005 is positive but has bit
        // 12 set, so it fails.
        const bool copies = ((h >> 11) & 1) == sign && ((h >> 12) & 1) == sign;
        // The wider window further down holds for a preserved projection inside the screen range.
        // At the ends of that range, and wherever bits 11 and 12 do not copy the sign, the integer
        // parts have to be equal.
        if (!preserve || n11 < -1023 || n11 > 1022 || !copies) return (int64_t(p) >> 16) == n;
        // Allows just under 4 below and just under 5 above the native integer.
        return d >= -0x3FFFF && d <= 0x4FFFF;
    };
    // Builds the expected destination in three steps: pick the operand that leads, fill X and Y
    // each from the first operand fit for it, then decide whether a depth goes along. Both
    // operands are taken by value because the swap below changes their order.
    auto reference = [&](Operand A, Operand B, uint32_t r, bool preserve) {
        PGXPValue d{};
        d.value = r;
        // The operand with a depth leads when just one has it, so that it gets the first chance to
        // supply both halves. With two depths or none, A stays first.
        if (!has_depth(A) && has_depth(B)) { std::swap(A, B); }
        const Operand* xf = nullptr;
        const Operand* yf = nullptr;
        for (const Operand* o : {&A, &B}) {
            // An unclamped vertex takes no part. The recorded half, not the whole recorded value,
            // has to match the register: a change in the other half does no harm here.
            const bool usable = o->cur && !(o->s.flags & PGXP_UNCLAMPED) && (o->s.flags & PGXP_VALID_X) &&
                                (o->s.value & 0xFFFF) == (o->v & 0xFFFF);
            // Equality in the low 11 bits is required, so the operation may change flag bits above
            // the coordinate but not the coordinate itself.
            if (!xf && usable && consistent(o->s.x, int16_t(o->v), o->s.flags & PGXP_OFF_FLOOR_X, preserve) &&
                ((r ^ o->v) & 0x7FF) == 0) {
                // The precise half follows the change of the upper bits, modulo 2^32. From 0x0805
                // to 0x0005 the difference is 0xF800, which shifted left by 16 subtracts 2048 and
                // keeps the fraction.
                d.x = int32_t(uint32_t(o->s.x) + (((r - o->v) & 0xFFFF) << 16));
                d.flags |= PGXP_VALID_X | (o->s.flags & PGXP_OFF_FLOOR_X);
                xf = o;
            }
        }
        // A result half of 0 is an exact 0 even when no operand could supply it; d.x is still 0
        // from the initialisation.
        if (!xf && (r & 0xFFFF) == 0) { d.flags |= PGXP_VALID_X; }
        for (const Operand* o : {&A, &B}) {
            const bool usable = o->cur && !(o->s.flags & PGXP_UNCLAMPED) && (o->s.flags & PGXP_VALID_Y) &&
                                (o->s.value >> 16) == (o->v >> 16);
            if (!yf && usable && consistent(o->s.y, int16_t(o->v >> 16), o->s.flags & PGXP_OFF_FLOOR_Y, preserve) &&
                (((r >> 16) ^ (o->v >> 16)) & 0x7FF) == 0) {
                d.y = int32_t(uint32_t(o->s.y) + (((r >> 16) - (o->v >> 16)) << 16));
                d.flags |= PGXP_VALID_Y | (o->s.flags & PGXP_OFF_FLOOR_Y);
                yf = o;
            }
        }
        // A result up to 0xFFFF has a high half of 0, the same exact 0 as for X above.
        if (!yf && r <= 0xFFFF) { d.flags |= PGXP_VALID_Y; }
        // If X and Y come from different operands, the depth of neither describes the pair. If the
        // other operand has a depth too, the two conflict and none is kept.
        if (xf && xf == yf) {
            const Operand& other = xf == &A ? B : A;
            if (has_depth(*xf) && !has_depth(other)) {
                d.z = xf->s.z;
                d.flags |= PGXP_VALID_Z;
            }
        }
        return d;
    };

    // A fixed seed makes the run repeatable, so a reported mismatch comes back on the next run.
    std::mt19937 rng(0xB17);
    auto pick = [&](std::initializer_list<uint32_t> l) { return *(l.begin() + rng() % l.size()); };
    auto half = [&]() -> uint32_t {
        // The 11-bit window's edges (1022/1023, -1023/-1024) and a copy of the sign in bit 11 or 12 only.
        return pick({0u, 0x0005u, 0x0805u, 0x1805u, 0xF805u, 0xFFFBu, 0x03FEu, 0xFC01u, 0x2005u, 0x07FFu, 0xE7FFu,
                     0x03FFu, 0xFC00u, 0x1005u, 0xEC01u});
    };
    auto operand = [&]() {
        Operand o{};
        o.v = half() | half() << 16;
        // About one shadow in eight is stale, which must count as no shadow.
        o.cur = rng() % 8 != 0;
        // Mostly recorded for the register's value, sometimes with a bit changed in the low or in
        // the high half, so that the halves have to be judged apart.
        o.s.value = o.v ^ pick({0u, 0u, 0u, 0x1u, 0x10000u});
        // Inside and just outside each window (off-floor, preserved projection) and plain fractions.
        const int32_t fracs[] = {0,       0x8000,  -0x8000,  0x18000,  -0x28000, 0x38000,  0x50000,
                                 0x1FFFF, 0x20000, -0xFFFF, -0x10000, 0x4FFFF,  -0x3FFFF, -0x40000};
        constexpr uint32_t nf = sizeof fracs / sizeof fracs[0];
        o.s.x = int32_t(int16_t(o.s.value) * 65536 + fracs[rng() % nf]);
        o.s.y = int32_t(int16_t(o.s.value >> 16) * 65536 + fracs[rng() % nf]);
        o.s.z = int16_t(pick({0u, 0u, 7u, 300u}));
        // Random flags alone would rarely leave both coordinates usable, so the two adjustments
        // after this clear the unclamped mark half the time and set both valid flags half the
        // time.
        o.s.flags = uint16_t(rng() & (PGXP_VALID_X | PGXP_VALID_Y | PGXP_VALID_Z | PGXP_OFF_FLOOR_X |
                                      PGXP_OFF_FLOOR_Y | PGXP_UNCLAMPED));
        if (rng() % 2) { o.s.flags &= uint16_t(~PGXP_UNCLAMPED); }
        o.s.flags |= uint16_t(rng() % 2 ? PGXP_VALID_X | PGXP_VALID_Y : 0);
        return o;
    };
    // The function code is cleared so that 0x24 to 0x27, for AND, OR, XOR and NOR, can be put in
    // its place.
    const uint32_t and_word = ops[AND_T3_T4_T5] & ~0x3Fu;
    const uint32_t imm_word = T4 << 21 | T3 << 16;  // rs T4, rt T3
    // Counts mismatches, whatever its name suggests: at the sixth the test gives up instead of
    // printing thousands.
    int checked = 0;
    for (int preserve = 0; preserve < 2; ++preserve) {
        pgxp_set_preserve_projection(preserve);
        for (int n = 0; n < 6000; ++n) {
            Operand A = operand(), B = operand();
            const int form = int(rng() % 7);  // AND, OR, XOR, NOR, ANDI, ORI, XORI
            // Now and then r0 as an operand (OR with r0 is a move, tested apart): no shadow, value 0.
            const int zero = form != 1 && rng() % 6 == 0 ? 1 + int(rng() % 2) : 0;
            // The immediate forms have a single register operand, so either value of zero blanks A
            // for them.
            if (zero == 1 || (zero == 2 && form >= 4)) { A = Operand{}; }
            if (zero == 2 && form < 4) { B = Operand{}; }
            uint32_t word, r;
            if (form < 4) {
                word = and_word | (0x24u + uint32_t(form));
                if (zero == 1) { word &= ~(31u << 21); }
                if (zero == 2) { word &= ~(31u << 16); }
                const uint32_t a = A.v, b = B.v;
                r = form == 0 ? a & b : form == 1 ? a | b : form == 2 ? a ^ b : ~(a | b);
            } else {
                // The immediate takes the place of B as a current shadow with no valid flag. It
                // can supply no half, but its value still takes part in the result.
                const uint32_t imm = B.v & 0xFFFF;
                B = Operand{};
                B.cur = true;
                B.v = B.s.value = imm;
                const uint32_t op = form == 4 ? 0x0Cu : form == 5 ? 0x0Du : 0x0Eu;
                word = op << 26 | (zero ? imm_word & ~(31u << 21) : imm_word) | imm;
                r = form == 4 ? A.v & imm : form == 5 ? A.v | imm : A.v ^ imm;
            }
            // r0 has nothing to seed, so the seeding is left out for an operand that is r0. The
            // immediate forms seed T5 too, although the instruction does not read it.
            if (zero != 1 && !(zero == 2 && form >= 4)) { pgxp_test_seed_gpr(T4, &A.s, A.cur); }
            if (zero != 2 || form >= 4) { pgxp_test_seed_gpr(T5, &B.s, B.cur); }
            psx_pgxp_alu(&cpu, word, r, A.v, B.v);
            PGXPValue want = reference(A, B, r, preserve);
            // ORI into an empty low half writes a constant there, so X is the immediate itself
            // when the precise X could not be carried along. The shared reference has no such
            // case, hence the addition here.
            if (form == 5 && (A.v & 0xFFFF) == 0 && !(want.flags & PGXP_VALID_X)) {
                want.x = int32_t((B.v & 0xFFFF) << 16);
                want.flags |= PGXP_VALID_X;
            }
            const PGXPValue got = reg(T3);
            ASSERT_TRUE(current(T3));
            const bool same = got.value == want.value && got.flags == want.flags &&
                              (!(want.flags & PGXP_VALID_X) || got.x == want.x) &&
                              (!(want.flags & PGXP_VALID_Y) || got.y == want.y) &&
                              (!(want.flags & PGXP_VALID_Z) || got.z == want.z);
            EXPECT_TRUE(same) << "form " << form << " preserve " << preserve << std::hex << " a " << A.v << " b " << B.v
                              << " r " << r << " flags " << got.flags << "/" << want.flags << " x " << got.x << "/"
                              << want.x << " y " << got.y << "/" << want.y << " z " << got.z << "/" << want.z;
            if (!same && ++checked > 5) { FAIL(); }
        }
    }
    pgxp_set_preserve_projection(0);
}

// Additions, subtractions and shifts over generated operands (shadows, scalars, carries between
// the halves), in CPU mode and outside it: the destination's shadow and scalar compared with a
// reference written from the rules.
TEST_F(Pgxp, ArithmeticRulesMatchTheirReference)
{
    constexpr uint32_t T3 = 11;
    using Operand = RegOperand;
    // The same conditions as in the bitwise rule: current, not unclamped, valid, and recorded for
    // the register's present low half.
    auto usable_x = [](const Operand& o) {
        return o.cur && !(o.s.flags & PGXP_UNCLAMPED) && (o.s.flags & PGXP_VALID_X) && (o.s.value & 0xFFFF) == (o.v & 0xFFFF);
    };
    auto usable_y = [](const Operand& o) {
        return o.cur && !(o.s.flags & PGXP_UNCLAMPED) && (o.s.flags & PGXP_VALID_Y) && (o.s.value >> 16) == (o.v >> 16);
    };
    auto has_depth = [](const Operand& o) { return o.cur && (o.s.flags & PGXP_VALID_Z) && o.s.z != 0; };
    const auto scalar = ref_scalar;

    std::mt19937 rng(0xADD5);
    auto pick = [&](std::initializer_list<uint32_t> l) { return *(l.begin() + rng() % l.size()); };
    auto operand = [&]() {
        Operand o{};
        // The low halves lie near 0, 0x8000 and 0xFFFF, so that additions carry and subtractions
        // borrow often.
        o.v = pick({0u, 5u, 0x10u, 0x7FF0u, 0x8000u, 0xFFF0u, 0xFFFFu, 0x1234u}) |
              pick({0u, 0u, 0xFFFFu, 0x0040u, 0x8001u}) << 16;
        o.cur = rng() % 8 != 0;
        o.s.value = o.v ^ pick({0u, 0u, 0u, 0x1u, 0x10000u});
        const int32_t fracs[] = {0, 0x8000, -0x8000, 0x18000, 0x4000};
        // The low half is taken as unsigned and shifted into 16.16, so 0xFFF0 becomes a negative
        // number. That is how a pair holds such a half, and the sums of the reference are cut to
        // 32 bits in the same way.
        o.s.x = int32_t(uint32_t(o.s.value & 0xFFFF) << 16) + fracs[rng() % 5];
        o.s.y = int32_t(o.s.value & 0xFFFF0000u) + (rng() % 2 ? fracs[rng() % 5] : 0);
        o.s.z = int16_t(pick({0u, 9u, 200u}));
        o.s.flags = uint16_t(rng() & (PGXP_VALID_X | PGXP_VALID_Y | PGXP_VALID_Z | PGXP_OFF_FLOOR_X |
                                      PGXP_OFF_FLOOR_Y | PGXP_UNCLAMPED));
        if (rng() % 2) { o.s.flags &= uint16_t(~PGXP_UNCLAMPED); }
        o.s.flags |= uint16_t(rng() % 2 ? PGXP_VALID_X | PGXP_VALID_Y : 0);
        o.has_sc = rng() % 3 == 0;
        // Up to almost 4 away from the value in steps of 1/256, which a double holds exactly along
        // with the sums and shifts below, so results can be compared with ==.
        o.sc = int32_t(o.v) + double(int32_t(rng() % 2000) - 1000) / 256.0;
        return o;
    };
    // An instruction with opcode 0 whose destination is T3; sa is the shift amount and funct picks
    // the operation.
    auto special = [](uint32_t rs, uint32_t rt, uint32_t sa, uint32_t funct) {
        return rs << 21 | rt << 16 | T3 << 11 | sa << 6 | funct;
    };
    int failures = 0;
    for (int cpu_mode = 0; cpu_mode < 2; ++cpu_mode) {
        pgxp_set_cpu_mode(cpu_mode);
        for (int n = 0; n < 6000; ++n) {
            Operand A = operand(), B = operand();
            const int form = int(rng() % 13);  // ADD ADDU SUB SUBU, ADDI ADDIU, SLL SRL SRA, SLLV SRLV SRAV, OR r0
            // r0 in place of an operand now and then (scalars only then: a move copies the shadow).
            const int zero = form < 4 || form == 12 ? int(rng() % 4) : 0;  // 1: rs is r0, 2: rt is r0
            // A null pointer marks an operand that is r0. zero can also come out as 3, and then
            // both operands are registers, as for 0.
            const Operand* ra = zero == 1 ? nullptr : &A;
            const Operand* rb = zero == 2 ? nullptr : &B;
            const uint32_t a = ra ? A.v : 0, b = rb ? B.v : 0;
            uint32_t word = 0, result = 0, arg_a = a, arg_b = b;
            int32_t imm = 0;
            // The first operand now and then in $at (register 1), the assembler's temporary.
            const uint32_t RA = rng() % 4 ? uint32_t(T4) : 1u;
            uint32_t shift = 0;
            bool add = true;
            if (form < 4) {
                add = form < 2;
                word = special(ra ? RA : 0u, rb ? uint32_t(T5) : 0u, 0, 0x20u + uint32_t(form));
                result = add ? a + b : a - b;
                // Now and then the reported result disagrees with the operands. Neither a scalar
                // nor a coordinate can be derived then, and the destination must be void for the
                // value that was reported.
                if (rng() % 8 == 0) { result ^= 0x100; }  // a result that is not a +/- b
            } else if (form < 6) {
                // The instruction sign-extends its immediate: 0xFFF8 is -8 and 0x8000 is -32768.
                imm = int32_t(int16_t(pick({1u, 8u, 0x10u, 0xFFF8u, 0x8000u, 0x7FFFu, 0x0100u, 0u})));
                word = (form == 4 ? 0x08u : 0x09u) << 26 | (rng() % 6 ? RA : 0u) << 21 | T3 << 16 | (uint32_t(imm) & 0xFFFF);
                if ((word >> 21 & 31) == 0) { ra = nullptr; }
                arg_a = ra ? A.v : 0;
                result = arg_a + uint32_t(imm);
                if (rng() % 8 == 0) { result ^= 0x10000; }
            } else if (form < 12) {
                shift = pick({16u, 16u, 3u, 0u});
                // Maps forms 6 to 11 to the function codes 0, 2, 3, 4, 6 and 7. Codes 1 and 5 are
                // skipped, hence the extra 1 for the forms after the first of each group.
                const uint32_t f = form < 9 ? uint32_t(form - 6) + (form > 6 ? 1u : 0u) : uint32_t(form - 9) + 4u + (form > 9 ? 1u : 0u);
                // SLL 0, SRL 2, SRA 3, SLLV 4, SRLV 6, SRAV 7; the shifted value in rt (T4).
                word = special(form >= 9 ? uint32_t(T5) : 0u, RA, form < 9 ? shift : 0, f);
                // The hook gets the shifted value and then the shift amount, for the immediate and
                // the register forms alike. With SLLV and its relatives the rs field names T5, but
                // the amount is taken from the argument.
                const uint32_t v = A.v;
                result = (f == 0 || f == 4) ? v << shift : (f == 2 || f == 6) ? v >> shift : uint32_t(int32_t(v) >> shift);
                if (rng() % 8 == 0) { result ^= 0x1; }
                arg_a = v;
                arg_b = shift;
                ra = &A;
            } else {
                word = special(zero == 1 ? 0u : RA, zero == 1 ? uint32_t(T5) : 0u, 0, 0x25);
                result = zero == 1 ? B.v : A.v;
                arg_a = zero == 1 ? 0 : A.v;
                arg_b = zero == 1 ? B.v : 0;
            }
            pgxp_test_seed_gpr(RA, &A.s, A.cur);
            pgxp_test_seed_gpr(T5, &B.s, B.cur);
            // A scalar counts while its native value equals the register's, so recording it for ~v
            // is how the tests say that there is none.
            pgxp_test_seed_gpr_scalar(RA, A.sc, A.has_sc ? A.v : ~A.v);
            pgxp_test_seed_gpr_scalar(T5, B.sc, B.has_sc ? B.v : ~B.v);
            psx_pgxp_alu(&cpu, word, result, arg_a, arg_b);

            // The scalar.
            std::optional<double> want_sc;
            if (cpu_mode) {
                if (form < 4) {
                    // One precise operand is enough. The other enters as its signed 32-bit
                    // integer, so 0xFFF0 stays 65520 and 0xFFFFFFFF counts as -1.
                    const auto sa = scalar(ra), sb = scalar(rb);
                    if ((sa || sb) && (add ? a + b : a - b) == result) {
                        const double x = sa ? *sa : double(int32_t(a)), y = sb ? *sb : double(int32_t(b));
                        want_sc = add ? x + y : x - y;
                    }
                } else if (form < 6) {
                    if (ra && arg_a + uint32_t(imm) == result) {
                        if (auto sa = scalar(ra)) { want_sc = *sa + imm; }
                    }
                } else if (form < 12) {
                    const uint32_t f = word & 0x3F;
                    // Shifts scale the scalar by a power of two. A left shift has to reproduce the
                    // native result first; a right shift is not checked against it. A logical
                    // right shift of a negative value is refused, because the instruction treats
                    // the value as unsigned while the scalar is signed.
                    if (auto sa = scalar(&A)) {
                        if (f == 0 || f == 4) {
                            if ((A.v << shift) == result) { want_sc = *sa * double(1u << shift); }
                        } else if (!((f == 2 || f == 6) && int32_t(A.v) < 0)) {
                            want_sc = *sa / double(1u << shift);
                        }
                    }
                } else {
                    // A move carries the scalar unchanged, provided the reported result is the
                    // source's value.
                    const Operand* other = zero == 1 ? &B : &A;
                    if (other->v == result) { want_sc = scalar(other); }
                }
            }
            double got_sc = 0;
            uint32_t got_native = 0;
            const int has = pgxp_debug_scalar(1, T3, &got_sc, &got_native);
            // The scalar also has to be recorded for the reported result, or a later instruction
            // that reads the register would not accept it.
            bool same = has == (want_sc ? 1 : 0) && (!want_sc || (got_sc == *want_sc && got_native == result));

            // The shadow (moves through r0 are other tests' business).
            std::optional<PGXPValue> want;
            PGXPValue d{};
            d.value = result;
            // A subtraction from r0 (a negation) follows the rule with the first operand absent.
            static const RegOperand absent{};
            // A negation has r0 as its first operand; an empty operand gives the rule an exact 0
            // in both halves.
            const RegOperand& A0 = ra ? A : absent;
            if (form < 4 && (zero == 0 || (zero == 1 && !add))) {
                // The sum or difference of the low halves, unsigned. A carry gives more than
                // 0xFFFF, and so does a borrow, which wraps to near 2^32, so a single comparison
                // finds both.
                const uint32_t lo = add ? (a & 0xFFFF) + (b & 0xFFFF) : (a & 0xFFFF) - (b & 0xFFFF);
                const bool ax = usable_x(A0), ay = usable_y(A0), bx = usable_x(B), by = usable_y(B);
                if (cpu_mode && lo <= 0xFFFF && (add ? a + b : a - b) == result && (ax || ay || bx || by)) {
                    // A half without a usable shadow enters as its native integer, so one precise
                    // half among the four is enough to give the result a pair. The sums are formed
                    // in 64 bits and then cut to 32.
                    const int64_t xa = ax ? A0.s.x : int64_t(a & 0xFFFF) << 16, ya = ay ? A0.s.y : int64_t(int32_t(a & 0xFFFF0000u));
                    const int64_t xb = bx ? B.s.x : int64_t(b & 0xFFFF) << 16, yb = by ? B.s.y : int64_t(int32_t(b & 0xFFFF0000u));
                    d.x = int32_t(add ? xa + xb : xa - xb);
                    d.y = int32_t(add ? ya + yb : ya - yb);
                    d.flags = PGXP_VALID_X | PGXP_VALID_Y;
                    // The off-floor mark passes on from an operand half that supplied a precise
                    // value, since its distance from the native integer is still in the sum. A
                    // half that entered as an integer brings no mark.
                    if ((ax && (A0.s.flags & PGXP_OFF_FLOOR_X)) || (bx && (B.s.flags & PGXP_OFF_FLOOR_X))) { d.flags |= PGXP_OFF_FLOOR_X; }
                    if ((ay && (A0.s.flags & PGXP_OFF_FLOOR_Y)) || (by && (B.s.flags & PGXP_OFF_FLOOR_Y))) { d.flags |= PGXP_OFF_FLOOR_Y; }
                    // Depth asks for more than a coordinate does: both halves valid and the whole
                    // recorded value equal to the register.
                    auto exact = [](const Operand& o) {
                        return o.cur && (o.s.flags & PGXP_VALID_X) && (o.s.flags & PGXP_VALID_Y) && o.s.value == o.v;
                    };
                    // The first operand's depth goes along with sums and differences, the second's
                    // with sums alone, and if both have one, none is kept.
                    if (exact(A0) && has_depth(A0) && !has_depth(B)) {
                        d.z = A0.s.z;
                        d.flags |= PGXP_VALID_Z;
                    } else if (add && exact(B) && has_depth(B) && !has_depth(A0)) {
                        d.z = B.s.z;
                        d.flags |= PGXP_VALID_Z;
                    }
                }
                want = d;
            } else if ((form == 4 || form == 5) && ra && imm == 0) {
                // Adding 0 is a move, so the shadow is copied and validated in either mode, and a
                // stale source leaves a void one.
                want = A.cur ? ref_validate(A.s, result) : ref_void(result);  // a move
            } else if ((form == 4 || form == 5) && ra) {
                // The carry is judged on the immediate's 16 bits. For 0x10 + 0xFFF8, that is 16 -
                // 8, the low halves add up to 0x10008, so the pair is void although the native
                // result is a plain 8. The scalar above has no such limit.
                const uint32_t lo = (arg_a & 0xFFFF) + (uint32_t(imm) & 0xFFFF);
                const bool ux = usable_x(A), uy = usable_y(A);
                if (cpu_mode && lo <= 0xFFFF && arg_a + uint32_t(imm) == result && A.cur && (ux || uy)) {
                    d.x = (ux ? A.s.x : int32_t((arg_a & 0xFFFF) << 16)) + int32_t(uint32_t(imm) << 16);
                    d.y = uy ? A.s.y : int32_t(arg_a & 0xFFFF0000u);
                    d.flags = PGXP_VALID_X | PGXP_VALID_Y;
                    if (ux) { d.flags |= A.s.flags & PGXP_OFF_FLOOR_X; }
                    if (uy) { d.flags |= A.s.flags & PGXP_OFF_FLOOR_Y; }
                    if (ux && uy && (A.s.flags & PGXP_VALID_Z) && A.s.value == arg_a) {
                        d.z = A.s.z;
                        d.flags |= PGXP_VALID_Z;
                    }
                }
                want = d;
            } else if (form >= 6 && form < 12) {
                const uint32_t f = word & 0x3F;
                // A shift by 16 moves whole halves, and another amount would mix the two
                // coordinates, so it leaves the shadow void.
                if (cpu_mode && shift == 16 && A.cur) {
                    if (f == 0 || f == 4) {
                        // The vacated low half is an exact 0, so X is valid even if Y could not be
                        // supplied.
                        d.flags = PGXP_VALID_X;
                        if (usable_x(A)) {
                            d.y = A.s.x;
                            d.flags |= PGXP_VALID_Y | ((A.s.flags & PGXP_OFF_FLOOR_X) ? PGXP_OFF_FLOOR_Y : 0);
                        }
                    } else {
                        // After a right shift the high half is 0, or 0xFFFF for SRA of a negative
                        // value. Either way it is known exactly, so Y is taken from the result and
                        // is valid.
                        d.y = int32_t(result & 0xFFFF0000u);
                        d.flags = PGXP_VALID_Y;
                        if (usable_y(A)) {
                            d.x = A.s.y;
                            d.flags |= PGXP_VALID_X | ((A.s.flags & PGXP_OFF_FLOOR_Y) ? PGXP_OFF_FLOOR_X : 0);
                        }
                    }
                }
                want = d;
            }
            const PGXPValue got = reg(T3);
            // For the moves through r0 there is no expected shadow here, and the scalar alone
            // decides.
            if (want) {
                same = same && current(T3) && got.value == want->value && got.flags == want->flags &&
                       (!(want->flags & PGXP_VALID_X) || got.x == want->x) &&
                       (!(want->flags & PGXP_VALID_Y) || got.y == want->y) &&
                       (!(want->flags & PGXP_VALID_Z) || got.z == want->z);
            }
            EXPECT_TRUE(same) << "form " << form << " zero " << zero << " cpu " << cpu_mode << std::hex << " a " << arg_a
                              << " b " << arg_b << " r " << result << " imm " << imm << std::dec << " shift " << shift
                              << " scalar " << has << "/" << bool(want_sc) << " " << got_sc << "/"
                              << (want_sc ? *want_sc : 0.0) << std::hex << " flags " << got.flags << "/"
                              << (want ? want->flags : 0) << " x " << got.x << "/" << (want ? want->x : 0) << " y "
                              << got.y << "/" << (want ? want->y : 0);
            if (!same && ++failures > 5) { FAIL(); }
        }
    }
}

// The accept rule and the precise projection over generated inputs, against references
// written from their rules (window edges, off-floor and unclamped flags, tolerances, the
// exact and saturated projection cases).
TEST_F(Pgxp, AcceptRuleAndPreciseProjectionMatchTheirReferences)
{
    std::mt19937 rng(0xACC);
    auto pick = [&](std::initializer_list<int64_t> l) { return *(l.begin() + rng() % l.size()); };
    // The integer test of the accept rule. n is the coordinate drawn and half the 16 bits of the
    // word it came from; they are passed apart because the lookup may draw something other than
    // the word says. The range is judged on n, the copies of the sign on half.
    auto integer_ok = [](int64_t p, int32_t n, uint32_t half, bool off, bool preserve) {
        const int64_t d = p - int64_t(n) * 65536;
        if (off) return d >= -0xFFFF && d <= 0x1FFFF;
        const uint32_t sign = n < 0;
        const bool copies = ((half >> 11) & 1) == sign && ((half >> 12) & 1) == sign;
        if (!preserve || n < -1023 || n > 1022 || !copies) return (p >> 16) == n;
        return d >= -0x3FFFF && d <= 0x4FFFF;
    };
    // How far the precise value lies outside what the native one explains. With the off-floor mark
    // anything from 0 to 1 is free, so 1.25 counts as 0.25; otherwise the plain distance counts.
    auto excess = [](int64_t p, int32_t n, bool off) {
        const double e = double(p - int64_t(n) * 65536) / 65536.0;
        if (off) return e < 0 ? -e : e > 1 ? e - 1 : 0.0;
        return std::fabs(e);
    };
    int failures = 0;
    for (int n = 0; n < 8000; ++n) {
        const bool preserve = rng() % 2;
        const float t = float(pick({0, 1, 2, 3, 4, 5})) ;
        // A negative tolerance and NaN both switch the tolerance test off, 0.0 leaves room for no
        // excess at all, and 2.5 lets through much of what the wider window of a preserved
        // projection allows.
        const float tol = t == 0 ? 0.5f : t == 1 ? 1.0f : t == 2 ? -1.0f : t == 3 ? std::nanf("") : t == 4 ? 0.0f : 2.5f;
        pgxp_set_preserve_projection(preserve);
        pgxp_set_tolerance(tol);
        int32_t nat[2];
        uint32_t half[2];
        int32_t prec[2];
        for (int k = 0; k < 2; ++k) {
            // 1022 and 1023, and -1023 and -1024, lie on both sides of the ends of the range in
            // which a preserved projection may differ.
            nat[k] = int32_t(pick({0, 5, -5, 1022, 1023, -1023, -1024, 300, -700}));
            half[k] = uint32_t(nat[k]) & 0xFFFF;
            // Flips bit 11, bit 12 or both, so that the half no longer shows two copies of its
            // sign.
            const int64_t alter = pick({0, 0, 0x1800, 0x0800, 0x1000});
            half[k] ^= uint32_t(alter);
            // The offsets lie on and one step past the ends of the two windows: 0x1FFFF and
            // 0x20000, -0xFFFF and -0x10000 for off-floor values, 0x4FFFF and 0x50000, -0x3FFFF
            // and -0x40000 for the preserved projection.
            prec[k] = int32_t(int64_t(nat[k]) * 65536 + pick({0, 0x8000, 0x9999, 0xFFFF, 0x10000, 0x1FFFF, 0x20000,
                                                                 -1, -0xFFFF, -0x10000, 0x4FFFF, 0x50000, -0x3FFFF,
                                                                 -0x40000, 0x28000}));
        }
        const uint16_t flags = uint16_t(rng() & (PGXP_OFF_FLOOR_X | PGXP_OFF_FLOOR_Y | PGXP_UNCLAMPED));
        const uint32_t word = half[0] | half[1] << 16;
        const bool offs[2] = {bool(flags & PGXP_OFF_FLOOR_X), bool(flags & PGXP_OFF_FLOOR_Y)};
        int want = 0;
        // The order of the two tests decides the verdict when both would fail: 1, for the integer
        // part, comes first. An unclamped vertex under a preserved projection skips that test but
        // still has to meet the tolerance.
        if (!(preserve && (flags & PGXP_UNCLAMPED)) &&
            (!integer_ok(prec[0], nat[0], half[0], offs[0], preserve) ||
             !integer_ok(prec[1], nat[1], half[1], offs[1], preserve)))
            want = 1;
        else if (!(tol < 0 || std::isnan(tol)) &&
                 (excess(prec[0], nat[0], offs[0]) > tol || excess(prec[1], nat[1], offs[1]) > tol))
            want = 2;
        const int got = pgxp_accept(prec[0], prec[1], nat[0], nat[1], word, flags);
        EXPECT_EQ(got, want) << std::hex << "x " << prec[0] << " y " << prec[1] << std::dec << " nx " << nat[0]
                             << " ny " << nat[1] << std::hex << " word " << word << " flags " << flags << std::dec
                             << " preserve " << preserve << " tolerance " << tol;
        if (got != want && ++failures > 5) { FAIL(); }
    }
    pgxp_set_tolerance(0.5f);

    for (int n = 0; n < 8000; ++n) {
        const bool preserve = rng() % 2;
        pgxp_set_preserve_projection(preserve);
        // Values on both sides of the limits: 4095 and 4096 around a depth of 1, 0xFFFFFFF and
        // 0x10000000 around the largest 16-bit depth, and 2^43 - 1 and 2^43 around the end of the
        // signed 44-bit accumulator.
        const int64_t s3 = pick({4095, 4096, 0x100000, 0x800000, 0xFFFF000, 0xFFFFFFF, 0x10000000, 0x123456789LL,
                                 0x7FFFFFFFFFFLL, 0x80000000000LL});
        auto sum = [&] {
            return pick({0x12345, -0x12345, 0x7FFF000, 0x7FFFFFF, 0x8000000, -0x8000000, -0x8001000, 0x7FFFFFFFFFFLL,
                         -0x80000000000LL, 0x80000000000LL, -0x80000000001LL, 0x3456789A});
        };
        const int64_t s1 = sum(), s2 = sum();
        // Gives IR as the GTE would, clamped, or as the shifted sum without clamping, or one above
        // the clamped value, which does not belong to the sum. The caller cuts the result to 16
        // bits, as the register would.
        auto ir_of = [&](int64_t sm) {
            const int64_t c = std::clamp<int64_t>(sm >> 12, -0x8000, 0x7FFF);
            const int64_t choice = pick({0, 0, 1, 2});
            return int32_t(choice == 0 ? c : choice == 1 ? (sm >> 12) : c + 1);
        };
        const int32_t ir1 = int32_t(int16_t(ir_of(s1))), ir2 = int32_t(int16_t(ir_of(s2)));
        // Two times in three the depth the GTE would store, saturated at 0xFFFF; otherwise one too
        // high, cut to 16 bits.
        const uint32_t sz3 = uint32_t(pick({0, 0, 1})) == 0 ? uint32_t(std::min<int64_t>(s3 >> 12, 0xFFFF))
                                                             : uint32_t((s3 >> 12) + 1) & 0xFFFF;
        const uint32_t h = uint32_t(pick({0x100, 0x200, 0xFFFF, 1, 0x7FFF}));
        const int32_t shift = rng() % 8 ? 12 : 0;
        // The ratio scales X alone. A denominator of 0 or below has to be refused before anything
        // is divided by it.
        const int32_t num = int32_t(pick({1, 3, 4})), den = int32_t(pick({1, 4, 3, 0, -1}));
        const int32_t ofx = int32_t(pick({0, 160 << 16, -(5 << 16) + 3})), ofy = int32_t(pick({0, 120 << 16}));
        int want = 0;
        // Refused outright are a command without the shift by 12, a ratio with an unusable
        // denominator, and a depth that shifts down to 0 or less.
        if (shift == 12 && den > 0 && s3 > 4095) {
            // Both IR values equal the shifted sums and the depth fits in 16 bits, so nothing was
            // clamped. The answer is 1 if SZ3 agrees; a wrong SZ3 is refused here and not tried
            // again as the saturated case.
            if ((s1 >> 12) == ir1 && (s2 >> 12) == ir2 && s3 < 0x10000000) {
                want = int64_t(sz3) == (s3 >> 12) ? 1 : 0;
            } else {
                // The saturated case, answered with 2, is open to a preserved projection alone.
                // The sums must still fit the 44-bit accumulator, and IR1, IR2 and SZ3 must hold
                // exactly the clamped form of their sums, or the registers do not belong to these
                // inputs.
                const auto in44 = [](int64_t v) { return v >= -(int64_t(1) << 43) && v < (int64_t(1) << 43); };
                const auto c16 = [](int64_t v) { return std::clamp<int64_t>(v, -0x8000, 0x7FFF); };
                if (in44(s1) && in44(s2) && in44(s3) && preserve && ir1 == c16(s1 >> 12) && ir2 == c16(s2 >> 12) &&
                    int64_t(sz3) == std::min<int64_t>(s3 >> 12, 0xFFFF))
                    want = 2;
            }
            // The GTE's divide overflows once H is twice the depth or more and then gives a fixed
            // largest quotient, so a position computed from the true ratio would not fit the
            // native one.
            if (int64_t(h) >= 2 * (s3 >> 12)) { want = 0; }
        }
        int32_t x = 0, y = 0;
        const int got = pgxp_project_precise(s1, s2, s3, shift, ir1, ir2, sz3, h, ofx, ofy, num, den, &x, &y);
        bool same = got == want;
        if (same && want) {
            const double c = double(h) * 65536.0 / double(s3);
            // Limits the 16.16 result to 4096 on either side, since 2^28 / 65536 = 4096, and then
            // rounds down. Without the limit the conversion to int32_t could leave its range.
            const double wx = std::floor(std::clamp(double(num) * (double(s1) * c) / double(den) + ofx, -268435456.0, 268435455.0));
            const double wy = std::floor(std::clamp(double(s2) * c + ofy, -268435456.0, 268435455.0));
            same = x == int32_t(wx) && y == int32_t(wy);
        }
        EXPECT_TRUE(same) << std::hex << "s " << s1 << " " << s2 << " " << s3 << " ir " << ir1 << " " << ir2 << " sz3 "
                          << sz3 << " h " << h << std::dec << " shift " << shift << " ratio " << num << "/" << den
                          << " preserve " << preserve << " got " << got << " want " << want;
        if (!same && ++failures > 5) { FAIL(); }
    }
    pgxp_set_preserve_projection(0);
}

// Loads and stores of words, halves and bytes over generated shadows and scalars, in CPU mode
// and outside it: the register's and the word's shadows compared with a reference written from
// the rules (validation of a changed value, the half a load or store touches, the scalar of a
// stored register).
TEST_F(Pgxp, LoadAndStoreRulesMatchTheirReference)
{
    constexpr uint32_t OP_LB = 0x20, OP_LH = 0x21, OP_LWL = 0x22, OP_LW = 0x23, OP_LBU = 0x24, OP_LHU = 0x25,
                       OP_LWR = 0x26, OP_SB = 0x28, OP_SH = 0x29, OP_SWL = 0x2A, OP_SW = 0x2B, OP_SWR = 0x2E;
    const auto validate = ref_validate;
    const auto void_of = ref_void;
    std::mt19937 rng(0x57);
    auto pick = [&](std::initializer_list<uint32_t> l) { return *(l.begin() + rng() % l.size()); };
    // A shadow recorded for v, or for v with one or both halves changed, with whole, fractional or
    // off-floor coordinates and a random mix of flag bits. The last adjustments make usable pairs
    // common enough to matter.
    auto shadow = [&](uint32_t v) {
        PGXPValue s{};
        s.value = v ^ pick({0u, 0u, 0x1u, 0x10000u, 0x10001u});
        s.x = int32_t(int16_t(s.value)) * 65536 + int32_t(pick({0, 0x8000, 0x18000}));
        s.y = int32_t(s.value & 0xFFFF0000u) + int32_t(pick({0, 0x4000, 0x1C000}));
        s.z = int16_t(pick({0, 12}));
        s.flags = uint16_t(rng() & 0x7F);
        if (rng() % 2) { s.flags |= PGXP_VALID_X | PGXP_VALID_Y; }
        if (rng() % 2) { s.flags &= uint16_t(~PGXP_UNCLAMPED); }
        s.proj[0] = 1.5f;
        return s;
    };
    const auto same = ref_same;
    int failures = 0;
    for (int n = 0; n < 8000; ++n) {
        const bool cpu_mode = rng() % 2;
        pgxp_set_cpu_mode(cpu_mode);
        // The register: usually $t1, now and then $at (register 1) or r0.
        const uint32_t RT = rng() % 4 ? uint32_t(T1) : 1u;
        const uint32_t rt = rng() % 10 ? RT : 0u;
        const uint32_t off = rng() % 4, addr = ADDR + off;
        const uint32_t word_v = pick({0x00050003u, 0xFFFB0010u, 0x12345678u, 0x7FFF8000u, 0x0000FFFFu});
        PGXPValue w0 = shadow(word_v);
        const bool w_cur = rng() % 6 != 0;
        // About one word shadow in six is stale; nothing may be taken from it.
        pgxp_test_seed_word(ADDR, &w0, w_cur);
        w0.gen = 0;
        const bool load = rng() % 2;
        if (load) {
            const uint32_t op = pick({OP_LW, OP_LW, OP_LWL, OP_LWR, OP_LH, OP_LH, OP_LHU, OP_LB, OP_LBU});
            // LW needs a word address and the half loads an even one, so off is cut down to fit.
            // The byte loads and LWL and LWR take any of the four bytes.
            const uint32_t a = op == OP_LW ? ADDR : (op == OP_LH || op == OP_LHU) ? ADDR + (off & 2) : addr;
            // The loaded value: the word, its half (sign- or zero-extended) or a changed word.
            uint32_t value = rng() % 4 ? word_v : word_v ^ pick({1u, 0x10000u});
            if (op == OP_LH || op == OP_LHU) {
                const uint32_t h = ((a & 2) ? word_v >> 16 : word_v) & 0xFFFF;
                // LH extends the sign and LHU fills with zeros. Y of the expected shadow is taken
                // from these extended bits further down.
                value = op == OP_LH ? uint32_t(int32_t(int16_t(h))) : h;
                if (rng() % 5 == 0) { value ^= 1; }
            }
            // The register already has a scalar and a shadow for about the value to be loaded. If
            // the load left the scalar in place, a comparison of values could not reveal it, so
            // the check below expects it to be gone.
            pgxp_test_seed_gpr_scalar(RT, 3.25, value);
            PGXPValue r0 = shadow(value);
            pgxp_test_seed_gpr(RT, &r0, 1);
            // Base register 4 and offset 0 only fill the instruction's fields; the effective
            // address is passed beside the word.
            psx_pgxp_load(&cpu, (op << 26) | (4u << 21) | (rt << 16), a, value);
            if (rt == 0) {
                // Nothing happens to a load into r0.
                EXPECT_TRUE(same(reg(RT), r0));
                continue;
            }
            PGXPValue want_r, want_w = w0;
            // LWL at byte 3 and LWR at byte 0 read the whole word and follow the rule for LW.
            const bool whole = op == OP_LW || (op == OP_LWL && (a & 3) == 3) || (op == OP_LWR && (a & 3) == 0);
            if (whole) {
                // A loaded value other than the recorded one means that the word was changed
                // without the shadow being told. The halves that still agree are kept, and the
                // word itself is re-recorded with the same result, which is why want_w follows.
                want_r = w_cur ? validate(w0, value) : void_of(value);
                if (w_cur) { want_w = want_r; }
            } else if (op == OP_LH || op == OP_LHU) {
                want_r = void_of(value);
                // The high half of a loaded half word is 0 or a copy of the sign, both exact, so Y
                // is valid even when X cannot be supplied.
                want_r.y = int32_t(value & 0xFFFF0000u);
                want_r.flags = PGXP_VALID_Y;
                const bool high = a & 2;
                // The half that is loaded is the one that has to match; the word's other half may
                // have changed.
                const uint32_t recorded = (high ? w0.value >> 16 : w0.value) & 0xFFFF;
                if (w_cur && !(w0.flags & PGXP_UNCLAMPED) && (w0.flags & (high ? PGXP_VALID_Y : PGXP_VALID_X)) &&
                    recorded == (value & 0xFFFF)) {
                    want_r.x = high ? w0.y : w0.x;
                    want_r.flags |= PGXP_VALID_X;
                    if (w0.flags & (high ? PGXP_OFF_FLOOR_Y : PGXP_OFF_FLOOR_X)) { want_r.flags |= PGXP_OFF_FLOOR_X; }
                }
            } else {
                // Single bytes and parts of a word carry no coordinate, so the register is void
                // but current.
                want_r = void_of(value);
            }
            double sc;
            // No load leaves a scalar in the register. The word is compared only if its shadow was
            // current, since the contents of a stale one mean nothing.
            const bool ok = same(reg(RT), want_r) && current(RT) && pgxp_debug_scalar(1, RT, &sc, nullptr) == 0 &&
                            (!w_cur || (same(word(ADDR), want_w)));
            EXPECT_TRUE(ok) << "load op " << op << std::hex << " addr " << a << " value " << value << " word "
                            << w0.value << " flags " << w0.flags << " cur " << w_cur << " got " << reg(RT).flags << "/"
                            << want_r.flags;
            if (!ok && ++failures > 5) { FAIL(); }
            continue;
        }
        const uint32_t op = pick({OP_SW, OP_SW, OP_SWL, OP_SWR, OP_SH, OP_SH, OP_SB});
        const uint32_t a = op == OP_SW ? ADDR : op == OP_SH ? ADDR + (off & 2) : addr;
        const uint32_t value = rt ? pick({3u, 0xFFFFFFFEu, 0x00050003u, 0x1234u, 0x8000u}) : 0;
        PGXPValue src = shadow(value);
        const bool src_cur = rng() % 5 != 0;
        if (rt) { pgxp_test_seed_gpr(RT, &src, src_cur); }
        const bool has_sc = rng() % 2;
        // Inside the window and on and beyond its edges; now and then about the 32-bit value
        // (0x8000 is 32768 there and -32768 as a half).
        const double offsets[] = {-0.25, 0.125, 0.5, 0.875, 1.375, -1.0, -1.5, 2.0, 1.9375};
        // For 0x8000 the two bases differ, -32768 as a half and 32768 as a word, so a scalar made
        // for one reading falls far outside the window of the other.
        const double base = rng() % 4 ? double(int16_t(value)) : double(int32_t(value));
        const double sc = base + offsets[rng() % 9];
        pgxp_test_seed_gpr_scalar(RT, sc, has_sc ? value : ~value);
        if (!has_sc && rng() % 3 == 0) {
            // A scalar recorded for this value in an earlier generation: it no longer counts.
            pgxp_test_seed_gpr_scalar(RT, sc, value);
            // Raises the generation, which makes the scalar old. It also makes the word and the
            // source register stale, so both are seeded again below in the state the case asked
            // for.
            pgxp_invalidate_all();
            w0.gen = 0;
            PGXPValue seeded = w0;
            pgxp_test_seed_word(ADDR, &seeded, w_cur);
            if (rt) { pgxp_test_seed_gpr(RT, &src, src_cur); }
        }
        psx_pgxp_store(&cpu, (op << 26) | (4u << 21) | (rt << 16), a, value);
        PGXPValue want = w0;
        bool want_cur = true;
        const bool whole = op == OP_SW || (op == OP_SWL && (a & 3) == 3) || (op == OP_SWR && (a & 3) == 0);
        // The scalar may lie between 1 below and 2 above the value, both ends excluded; the
        // offsets -1.0 and 2.0 in the list test the exclusion.
        const bool window = sc > int32_t(value) - 1.0 && sc < int32_t(value) + 2.0;
        if (whole) {
            want = rt && src_cur ? validate(src, value) : void_of(value);
            // In CPU mode a fitting scalar beats the register's pair: the word gets the scalar as
            // X and the native high half as Y, with no depth. The value must be a sign-extended
            // 16-bit number, so 0x8000, which is 32768 here, keeps to the pair.
            if (cpu_mode && rt && has_sc && int32_t(value) == int16_t(value) && window) {
                want = void_of(value);
                // For a value of 3 and a scalar of 4.375, X becomes 0x46000, and since its floor
                // is 4 and not 3 the off-floor mark is set.
                want.x = int32_t(std::floor(sc * 65536.0));
                want.y = int32_t(value & 0xFFFF0000u);
                want.flags = PGXP_VALID_X | PGXP_VALID_Y | (std::floor(sc) != int32_t(value) ? PGXP_OFF_FLOOR_X : 0);
            }
        } else if (op == OP_SH) {
            const bool high = a & 2;
            const uint32_t half = value & 0xFFFF;
            // A stale word contributes nothing: the half that is not written is taken as 0 with no
            // valid flag.
            if (!w_cur) { want = void_of(high ? half << 16 : half); }
            want.value = high ? (want.value & 0xFFFF) | half << 16 : (want.value & 0xFFFF0000u) | half;
            // Keeps the flags of the half that is not written. Those of the written half go, and
            // with them the projection record and the unclamped mark, which describe the vertex as
            // a whole.
            want.flags &= high ? uint16_t(PGXP_VALID_X | PGXP_OFF_FLOOR_X) : uint16_t(PGXP_VALID_Y | PGXP_OFF_FLOOR_Y);
            // The two halves may now come from different vertices, so the old depth no longer
            // belongs to the pair.
            want.z = 0;
            const uint16_t valid = high ? PGXP_VALID_Y : PGXP_VALID_X, offf = high ? PGXP_OFF_FLOOR_Y : PGXP_OFF_FLOOR_X;
            int32_t& coord = high ? want.y : want.x;
            const int32_t nh = int16_t(half);
            // The half is judged as a signed 16-bit number. In CPU mode a scalar inside its window
            // comes first; failing that, the register's X is used if it is valid, not unclamped
            // and recorded for this half.
            if (cpu_mode && rt && has_sc && sc > nh - 1.0 && sc < nh + 2.0) {
                coord = int32_t(std::floor(sc * 65536.0));
                want.flags |= valid | (std::floor(sc) != nh ? offf : 0);
            } else if (rt && src_cur && (src.flags & PGXP_VALID_X) && !(src.flags & PGXP_UNCLAMPED) &&
                       (src.value & 0xFFFF) == half) {
                coord = src.x;
                want.flags |= valid | ((src.flags & PGXP_OFF_FLOOR_X) ? offf : 0);
            }
        } else if (op == OP_SB) {
            // A byte store makes no shadow of its own; it can only update one that is current.
            want_cur = w_cur;
            if (w_cur) {
                // Byte 0 is the lowest, so bytes 2 and 3 have shifts of 16 and 24 and touch Y, and
                // the other two touch X.
                const uint32_t shift = (a & 3) * 8;
                want.value = (want.value & ~(0xFFu << shift)) | (value & 0xFF) << shift;
                want.z = 0;
                want.flags &= shift >= 16 ? uint16_t(PGXP_VALID_X | PGXP_OFF_FLOOR_X) : uint16_t(PGXP_VALID_Y | PGXP_OFF_FLOOR_Y);
            }
        } else {
            want_cur = false;  // a partial SWL/SWR forgets the word
        }
        PGXPValue got{};
        const bool got_cur = pgxp_debug_shadow(0, ADDR, &got) == 1;
        const bool ok = got_cur == want_cur && (!want_cur || same(got, want));
        EXPECT_TRUE(ok) << "store op " << op << " rt " << rt << std::hex << " addr " << a << " value " << value
                        << " word " << w0.value << "/" << w0.flags << " cur " << w_cur << " src " << src.value << "/"
                        << src.flags << " cur " << src_cur << std::dec << " scalar " << has_sc << " " << sc << " cpu "
                        << cpu_mode << std::hex << " got " << got.value << "/" << got.flags << " x " << got.x << " y "
                        << got.y << " want " << want.value << "/" << want.flags << " x " << want.x << " y " << want.y;
        if (!ok && ++failures > 5) { FAIL(); }
    }
    // An address no shadow covers (an I/O port): loads give the register a void shadow (a half
    // load its integral Y), stores change nothing.
    constexpr uint32_t IO = 0x1F801810;
    // A current pair with X 3.5, so that a load that left it in the register or a store that let
    // it through would be noticed.
    PGXPValue held{};
    held.value = 0x00050003;
    held.x = 0x38000;
    held.flags = PGXP_VALID_X | PGXP_VALID_Y;
    for (uint32_t op : {OP_LW, OP_LWL, OP_LWR, OP_LH, OP_LHU, OP_LB}) {
        pgxp_test_seed_gpr(T1, &held, 1);
        // LWL reads a whole word at byte 3, so it gets that address; a partial load would be void
        // in any case and prove nothing about the address.
        const uint32_t a = op == OP_LWL ? IO + 3 : IO;
        psx_pgxp_load(&cpu, (op << 26) | (4u << 21) | (T1 << 16), a, 0xFFFE0004u);
        PGXPValue want = void_of(0xFFFE0004u);
        if (op == OP_LH || op == OP_LHU) {
            want.y = int32_t(0xFFFE0000u);
            want.flags = PGXP_VALID_Y;
        }
        EXPECT_TRUE(current(T1) && same(reg(T1), want)) << "load op " << op;
    }
    for (uint32_t op : {OP_SW, OP_SWR, OP_SH, OP_SB}) {
        pgxp_test_seed_gpr(T1, &held, 1);
        psx_pgxp_store(&cpu, (op << 26) | (4u << 21) | (T1 << 16), IO, 0x00050003);
        PGXPValue none{};
        EXPECT_EQ(pgxp_debug_shadow(0, IO, &none), 0) << "store op " << op;
    }
    pgxp_set_cpu_mode(0);
}

// Moves between the general registers and the GTE (MFC2, CFC2, MTC2, CTC2) over generated
// shadows and scalars, in CPU mode and outside it, against a reference written from the rules.
TEST_F(Pgxp, CoprocessorMovesMatchTheirReference)
{
    const auto validate = ref_validate;
    const auto void_of = ref_void;
    const auto same = ref_same;
    std::mt19937 rng(0xC02);
    auto pick = [&](std::initializer_list<uint32_t> l) { return *(l.begin() + rng() % l.size()); };
    auto shadow = [&](uint32_t v) {
        PGXPValue s{};
        s.value = v ^ pick({0u, 0u, 0x1u, 0x10000u});
        s.x = int32_t(int16_t(s.value)) * 65536 + int32_t(pick({0, 0x8000}));
        s.y = int32_t(s.value & 0xFFFF0000u) + int32_t(pick({0, 0x4000}));
        s.z = int16_t(pick({0, 12}));
        s.flags = uint16_t(rng() & 0x7F);
        return s;
    };
    // Keeps the coprocessor opcode and clears the rs, rt and rd fields. In these moves rs selects
    // the kind, 0 for MFC2, 2 for CFC2, 4 for MTC2 and 6 for CTC2, so the loop can insert its own
    // number there.
    const uint32_t mfc2 = ops[MFC2_T1_14] & ~(0x1Fu << 21 | 0x1Fu << 16 | 0x1Fu << 11);
    int failures = 0;
    for (int n = 0; n < 6000; ++n) {
        const bool cpu_mode = rng() % 2;
        pgxp_set_cpu_mode(cpu_mode);
        // Values up to 6 are the rs codes of the moves. 8, 9 and 10 are the test's own numbers for
        // LWC2, SWC2 and an instruction that this hook must ignore.
        const uint32_t kind = pick({0u, 2u, 4u, 6u, 8u, 9u, 10u});  // MF, CF, MT, CT, LWC2, SWC2, another op
        // The register: usually $t1, now and then $at (register 1) or r0.
        const uint32_t RT = rng() % 4 ? uint32_t(T1) : 1u;
        const uint32_t rt = rng() % 8 ? RT : 0u;
        // Covers registers with rules of their own, IR0, IR1 and IR3 at 8, 9 and 11 and the screen
        // FIFO with its mirror at 12 to 15, and some others to show that nothing special happens
        // to them.
        const uint32_t rd = pick({0u, 5u, 8u, 9u, 11u, 12u, 14u, 15u, 24u, 31u});
        const uint32_t value = pick({3u, 0xFFFFFFFEu, 0x00050003u, 0x12345u, 0x8000u});
        // The GTE register rd of the file a move does not write: read before and compared after.
        struct Snap {
            // The answers of the two debug calls: cur for the shadow, has for the scalar.
            int cur, has;
            PGXPValue v;
            double sc;
            uint32_t native;
        };
        auto snap = [](int32_t file, uint32_t r) {
            Snap n{};
            n.cur = pgxp_debug_shadow(file, r, &n.v);
            n.has = pgxp_debug_scalar(file, r, &n.sc, &n.native);
            return n;
        };
        auto unchanged = [&](int32_t file, uint32_t r, const Snap& b) {
            const Snap a = snap(file, r);
            // The scalar and its native value are compared only where there is one, since without
            // it they mean nothing.
            return a.cur == b.cur && a.has == b.has && a.v.value == b.v.value && a.v.flags == b.v.flags &&
                   a.v.x == b.v.x && a.v.y == b.v.y && a.v.z == b.v.z && (!a.has || (a.sc == b.sc && a.native == b.native));
        };
        if (kind >= 8) {
            // LWC2 and SWC2 move a word's shadow to a GTE data register and back; another op is ignored.
            const bool shadowed = rng() % 6 != 0;  // else an address no shadow covers (an I/O port)
            const uint32_t addr = shadowed ? ADDR : 0x1F801810u;
            // Three shadows recorded for different values, so that a copy taken from the wrong
            // place shows in the comparison.
            const PGXPValue w0 = shadow(value), g0 = shadow(value ^ 0x10001u), other = shadow(value ^ 0x20002u);
            const bool w_cur = rng() % 5 != 0, g_cur = rng() % 5 != 0;
            pgxp_test_seed_word(ADDR, &w0, w_cur);
            pgxp_test_seed_gte(2, 14, &other, 1, 0, 0);
            pgxp_test_seed_gte(2, 15, &other, 1, 0, 0);
            pgxp_test_seed_gte(2, rd, &g0, g_cur, 1.25, value);
            // Taken before the hook runs. Control register rd shares its number with the data
            // register, so it is watched in case the hook picks the wrong file.
            const Snap ctrl_before = snap(3, rd), word_before = snap(0, ADDR), gte_before = snap(2, rd);
            const Snap mirror_before = snap(2, rd == 14 ? 15 : 14);
            // 0x23 is LW, an ordinary load; given to the coprocessor hook, it must change nothing.
            const uint32_t op = kind == 8 ? 0x32u : kind == 9 ? 0x3Au : 0x23u;
            psx_pgxp_cop2(&cpu, op << 26 | 4u << 21 | rd << 16, value, addr);
            bool ok = unchanged(3, rd, ctrl_before);
            if (kind == 8) {
                // From an address that no shadow covers the register still gets a current shadow,
                // void for the loaded value, because the one it had is out of date.
                const PGXPValue want = shadowed && w_cur ? validate(w0, value) : void_of(value);
                PGXPValue got{};
                ok = ok && pgxp_debug_shadow(2, rd, &got) == 1 && same(got, want) &&
                     pgxp_debug_scalar(2, rd, nullptr, nullptr) == 0 && unchanged(0, ADDR, word_before);
                // Registers 14 and 15 show the same FIFO entry, so a load into either must appear
                // in both; a load into another register must leave 14 alone.
                if (rd == 14 || rd == 15) {
                    PGXPValue mirror{};
                    ok = ok && pgxp_debug_shadow(2, rd == 14 ? 15 : 14, &mirror) == 1 && same(mirror, want);
                } else {
                    ok = ok && unchanged(2, 14, mirror_before);
                }
            } else if (kind == 9) {
                ok = ok && unchanged(2, rd, gte_before);
                if (shadowed) {
                    const PGXPValue want = g_cur ? validate(g0, value) : void_of(value);
                    PGXPValue got{};
                    ok = ok && pgxp_debug_shadow(0, ADDR, &got) == 1 && same(got, want);
                } else {
                    ok = ok && unchanged(0, ADDR, word_before);
                }
            } else {
                ok = ok && unchanged(2, rd, gte_before) && unchanged(0, ADDR, word_before);
            }
            EXPECT_TRUE(ok) << "kind " << kind << " rd " << rd << std::hex << " addr " << addr << " value " << value
                            << " word " << w0.value << "/" << w0.flags << " cur " << w_cur << " gte " << g0.value
                            << "/" << g0.flags << " cur " << g_cur;
            if (!ok && ++failures > 5) { FAIL(); }
            continue;
        }
        const bool to_gte = kind >= 4;
        // Data registers are store 2 of the debug calls and control registers store 3.
        const int32_t type = kind == 0 || kind == 4 ? 2 : 3;
        // The source: a general register for moves to the GTE, a GTE register otherwise.
        const PGXPValue src = shadow(value), other = shadow(value ^ 0x20002u);
        const bool src_cur = rng() % 5 != 0, has_sc = rng() % 2;
        const double sc = int32_t(value) + 0.625;
        // Registers 14 and 15 hold different shadows so that a mirror shows.
        pgxp_test_seed_gte(2, 14, &other, 1, 0, 0);
        pgxp_test_seed_gte(2, 15, &other, 1, 0, 0);
        // A move to the GTE finds an older, current shadow in its target, which it has to replace.
        // For a move from the GTE the same register is the source, sometimes stale.
        pgxp_test_seed_gte(type, rd, to_gte ? &other : &src, to_gte || src_cur, sc, has_sc ? value : ~value);
        PGXPValue gpr_before = shadow(value);
        pgxp_test_seed_gpr(RT, to_gte ? &src : &gpr_before, to_gte ? src_cur : 1);
        // On a move from the GTE the general register gets a scalar that is recorded for another
        // value and is 1 away from the source's, so a result that kept the old number would be
        // visible.
        pgxp_test_seed_gpr_scalar(RT, sc + (to_gte ? 0 : 1), to_gte && has_sc ? value : ~value);
        // The register file a move does not write keeps rd as it was.
        // (and a move out keeps its source register as it was).
        const int32_t other_file = type == 2 ? 3 : 2;
        const Snap other_before = snap(other_file, rd), source_before = snap(type, rd);
        psx_pgxp_cop2(&cpu, mfc2 | kind << 21 | rt << 16 | rd << 11, value, 0);

        bool ok = unchanged(other_file, rd, other_before) && (to_gte || unchanged(type, rd, source_before));
        PGXPValue got{};
        double got_sc = 0;
        uint32_t got_native = 0;
        if (!to_gte) {
            if (rt == 0) {
                ok = ok && same(reg(RT), gpr_before);
            } else {
                PGXPValue want;
                std::optional<double> want_sc;
                // MFC2 copies a pair in either mode, CFC2 in CPU mode alone.
                if (kind == 2 && !cpu_mode) {
                    want = void_of(value);
                } else {
                    want = src_cur ? validate(src, value) : void_of(value);
                    // Scalars leave the GTE in CPU mode only, for both kinds of move.
                    if (cpu_mode && has_sc) { want_sc = sc; }
                }
                const int h = pgxp_debug_scalar(1, RT, &got_sc, &got_native);
                ok = ok && current(RT) && same(reg(RT), want) && h == (want_sc ? 1 : 0) && (!want_sc || (got_sc == *want_sc && got_native == value));
            }
        } else {
            PGXPValue want;
            std::optional<double> want_sc;
            if (kind == 6 && !cpu_mode) {
                want = void_of(value);
            } else {
                want = rt && src_cur ? validate(src, value) : void_of(value);
                const bool fits = int32_t(value) == int16_t(value);
                // In CPU mode CTC2 passes a scalar to whichever control register it writes. MTC2
                // does so for registers 8 to 11 alone, and there the value must be a sign-extended
                // 16-bit number: 0x12345 and 0x8000 are turned away. A scalar that is not passed
                // on must not be left over either, so the answer has to be 0.
                if (rt && has_sc && (kind == 6 || (rd >= 8 && rd <= 11 && cpu_mode && fits))) { want_sc = sc; }
            }
            const int c = pgxp_debug_shadow(type, rd, &got);
            const int h = pgxp_debug_scalar(type, rd, &got_sc, &got_native);
            ok = ok && c == 1 && same(got, want) && h == (want_sc ? 1 : 0) && (!want_sc || (got_sc == *want_sc && got_native == value));
            if (kind == 4 && (rd == 14 || rd == 15)) {
                PGXPValue mirror{};
                ok = ok && pgxp_debug_shadow(2, rd == 14 ? 15 : 14, &mirror) == 1 && same(mirror, want);
            } else if (!(kind == 4 && rd == 14) && !(kind == 4 && rd == 15)) {
                PGXPValue untouched{};
                const uint32_t probe = type == 2 && rd == 14 ? 15 : 14;
                // After an MTC2 to a register other than 14 and 15, the shadow seeded in 14 must
                // still be there, so nothing leaked into the FIFO.
                ok = ok && (type == 3 || rd == 14 || rd == 15 ||
                            (pgxp_debug_shadow(2, probe, &untouched) == 1 && same(untouched, other)));
            }
        }
        EXPECT_TRUE(ok) << "kind " << kind << " rt " << rt << " rd " << rd << std::hex << " value " << value
                        << " src " << src.value << "/" << src.flags << " cur " << src_cur << " scalar " << has_sc
                        << " cpu " << cpu_mode;
        if (!ok && ++failures > 5) { FAIL(); }
    }
    pgxp_set_cpu_mode(0);
}

// Precise scalars of multiplies and divides land in LO only in CPU mode, only when the native
// result matches, and never in HI.
TEST_F(Pgxp, MultiplyAndDivideScalars)
{
    // HI and LO follow the 32 general registers in the shadow's register file.
    constexpr uint32_t S0 = 16, S1 = 17, HI = 32, LO = 33;
    // Marks an operand without a shadow. A number has to be given up for this, and no case needs
    // the lowest int32_t as a precise value.
    constexpr int32_t NONE = INT32_MIN;
    struct Case {
        const char* name;
        Slot op;
        bool cpu_mode;
        uint32_t a;
        int32_t a_x;  // precise a (16.16); NONE leaves a without a shadow
        uint32_t b;
        int32_t b_x;
        // The native results the hook is told. They are what the instruction would leave, except
        // in the case named for another lo, where 5 is reported for 1 * 4.
        uint32_t hi, lo;
        bool scalar;
        // Computed from the precise operands, so it may lie away from lo: 1.5 * 4.0 = 6.0 for a
        // native 4.
        double expect;
    } cases[] = {
        {"mult", MULT_S0_S1, true, 1, 0x18000, 4, 0x40000, 0, 4, true, 6.0},
        {"mult outside cpu mode", MULT_S0_S1, false, 1, 0x18000, 4, 0x40000, 0, 4, false, 0},
        {"mult with another lo", MULT_S0_S1, true, 1, 0x18000, 4, 0x40000, 0, 5, false, 0},
        {"mult of a precise b", MULT_S0_S1, true, 3, NONE, 0xFFFFFFFE, -0x28000, 0xFFFFFFFF, 0xFFFFFFFA, true, -7.5},
        {"multu", MULTU_S0_S1, true, 3, 0x28000, 4, NONE, 0, 12, true, 10.0},
        {"multu of a negative a", MULTU_S0_S1, true, 0xFFFFFFFD, -0x28000, 4, NONE, 3, 0xFFFFFFF4, false, 0},
        {"multu of a negative b", MULTU_S0_S1, true, 4, 0x48000, 0xFFFFFFFD, NONE, 3, 0xFFFFFFF4, false, 0},
        // Products that do equal LO as unsigned values: still refused for a negative operand.
        {"multu of a negative a by 1", MULTU_S0_S1, true, 0xFFFFFFFD, -0x28000, 1, NONE, 0, 0xFFFFFFFD, false, 0},
        {"multu of 1 by a negative b", MULTU_S0_S1, true, 1, 0x18000, 0xFFFFFFFD, NONE, 0, 0xFFFFFFFD, false, 0},
        {"div", DIV_S0_S1, true, 6, 0x68000, 2, NONE, 0, 3, true, 3.25},
        {"div by a precise b", DIV_S0_S1, true, 7, NONE, 2, 0x28000, 1, 3, true, 2.8},
        {"divu", DIVU_S0_S1, true, 6, 0x68000, 2, NONE, 0, 3, true, 3.25},
        {"div by 0", DIV_S0_S1, true, 6, 0x68000, 0, NONE, 6, 0xFFFFFFFF, false, 0},
        {"div by 0 with a precise 0.5", DIV_S0_S1, true, 6, 0x68000, 0, 0x8000, 6, 0xFFFFFFFF, false, 0},
        {"div by a precise -1", DIV_S0_S1, true, 6, 0x68000, 0xFFFFFFFF, -0x18000, 0, 0xFFFFFFFA, true, 6.5 / -1.5},
        {"div of the most negative by a precise 2", DIV_S0_S1, true, 0x80000000, NONE, 2, 0x28000, 0, 0xC0000000, true,
         -2147483648.0 / 2.5},
        {"div by a precise 0.0", DIV_S0_S1, true, 6, NONE, 1, 0, 0, 6, false, 0},
        {"div of the most negative by -1", DIV_S0_S1, true, 0x80000000, NONE, 0xFFFFFFFF, -0x18000, 0, 0x80000000, false, 0},
        {"div with nothing precise", DIV_S0_S1, true, 6, NONE, 2, NONE, 0, 3, false, 0},
        {"divu outside cpu mode", DIVU_S0_S1, false, 6, 0x68000, 2, NONE, 0, 3, false, 0},
        {"divu of a negative a", DIVU_S0_S1, true, 0xFFFFFFFA, -0x58000, 2, NONE, 0, 0x7FFFFFFD, false, 0},
        {"divu by a negative b", DIVU_S0_S1, true, 6, 0x68000, 0xFFFFFFFE, NONE, 6, 0, false, 0},
        // A zero operand is not negative: the product or quotient is a precise 0.
        {"multu of 0 by a precise b", MULTU_S0_S1, true, 0, NONE, 4, 0x48000, 0, 0, true, 0.0},
        {"multu of a precise a by 0", MULTU_S0_S1, true, 4, 0x48000, 0, NONE, 0, 0, true, 0.0},
        {"divu of 0 by a precise b", DIVU_S0_S1, true, 0, NONE, 4, 0x48000, 0, 0, true, 0.0},
    };
    for (const Case& c : cases) {
        pgxp_set_cpu_mode(1);
        // Without this the operands of the previous case would still be current, and NONE would
        // not mean that there is no shadow.
        pgxp_invalidate_all();
        if (c.a_x != NONE) { seed_reg(S0, c.a, c.a_x, int32_t(c.a & 0xFFFF0000u)); }
        if (c.b_x != NONE) { seed_reg(S1, c.b, c.b_x, int32_t(c.b & 0xFFFF0000u)); }
        // Shadows and scalars left in HI and LO for the same values must not survive.
        PGXPValue old{};
        // HI and LO start with a current pair and a scalar recorded for exactly the values about
        // to be reported. Comparing values would not show them to be out of date, so the hook has
        // to clear them itself.
        old.x = 0x8000;
        old.flags = PGXP_VALID_X | PGXP_VALID_Y;
        old.value = c.hi;
        pgxp_test_seed_gpr(HI, &old, 1);
        old.value = c.lo;
        pgxp_test_seed_gpr(LO, &old, 1);
        pgxp_test_seed_gpr_scalar(HI, 99.5, c.hi);
        pgxp_test_seed_gpr_scalar(LO, 98.5, c.lo);
        // The mode under test starts here, after the seeding, so that both modes see the same
        // operands and the same leftovers.
        pgxp_set_cpu_mode(c.cpu_mode);
        psx_pgxp_muldiv(&cpu, ops[c.op], c.hi, c.lo, c.a, c.b);
        double v = 0;
        uint32_t native = 0;
        EXPECT_EQ(pgxp_debug_scalar(1, HI, &v, &native), 0) << c.name;
        EXPECT_EQ(pgxp_debug_scalar(1, LO, &v, &native), c.scalar ? 1 : 0) << c.name;
        if (c.scalar) {
            EXPECT_DOUBLE_EQ(v, c.expect) << c.name;
            EXPECT_EQ(native, c.lo) << c.name;
        }
        PGXPValue h{}, l{};
        // Both registers end with current shadows for the new values and no valid flag: what
        // precision there is lies in the scalar and not in a pair.
        EXPECT_EQ(pgxp_debug_shadow(1, HI, &h), 1) << c.name;
        EXPECT_EQ(pgxp_debug_shadow(1, LO, &l), 1) << c.name;
        EXPECT_EQ(h.value, c.hi) << c.name;
        EXPECT_EQ(l.value, c.lo) << c.name;
        EXPECT_EQ(h.flags | l.flags, 0) << c.name;
    }
}

// MVMVA in CPU mode: precise matrix elements, vector and translation give MAC1-3 and IR1-3
// scalars equal to the same products computed here in double precision. The three matrices,
// vectors and translations hold the same integers with different fractions, so an input taken
// from the wrong register shows.
TEST_F(Pgxp, MvmvaCarriesPreciseInputsIntoMacAndIr)
{
    // Bits telling which inputs get precise shadows; the inputs without a bit are plain integers.
    enum : unsigned { M = 1, V = 2, T = 4 };
    // Matrix elements have 12 fraction bits, so 0x0800 is 0.5. With v_base and t_base the results
    // stay small, so the IR registers do not saturate by accident.
    static const int16_t m_base[9] = {0x0800, -0x0400, 0x0200, 0x0100, 0x0C00, -0x0300, -0x0200, 0x0080, 0x0A00};
    // Three products of 0x7FFF * 0x7FFF add up to about 3.2 * 10^9, more than a signed 32-bit MAC
    // can hold, so the first two rows must lose their scalars. The last row gives 3 * 0x7FFF =
    // 98301, which fits the MAC but saturates IR3.
    static const int16_t m_big[9] = {0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 1, 1, 1};
    static const int16_t v_base[3] = {100, -50, 200}, v_small[3] = {1, -2, 3}, v_big[3] = {0x7FFF, 0x7FFF, 0x7FFF};
    // t_small suits the unshifted case, where the translation counts 4096-fold: -3 becomes -12288
    // and still fits IR. The first element of t_over shifted left by 12 is 4096 below 2^43, and
    // the first row's products, 358400 in sum, push it over the 44-bit limit.
    static const int32_t t_base[3] = {10, -3, 7}, t_small[3] = {1, -3, 2}, t_over[3] = {0x7FFFFFFF, -3, 7},
                         t_zero[3] = {0, 0, 0}, t_wide[3] = {0x9C40, 0x8000, 0xFFFF};
    struct Case {
        const char* name;
        // Fields of the command: matrix, vector, translation, the shift by 12 and the clamping of
        // IR at 0 from below. A vector of 3 means the IR registers and a translation of 3 means
        // none.
        uint32_t mx, v, cv, sf, lm;
        unsigned precise;
        bool cpu_mode;
        int skew;  // 1: matrix shadows one above their element; 2: shadows recorded for other values
        const int16_t* m;
        const int16_t* vec;
        const int32_t* tr;
        // Which of the three results must carry a scalar. IR can be without one where MAC has it,
        // because IR saturates earlier: 40000 fits MAC1 but not IR1.
        bool mac[3], ir[3];
    } cases[] = {
        {"rotation, first vector, translation", 0, 0, 0, 1, 0, M | V | T, true, 0, m_base, v_base, t_base, {1, 1, 1}, {1, 1, 1}},
        {"light matrix, second vector, background, unshifted", 1, 1, 1, 0, 0, M | V | T, true, 0, m_base, v_small, t_small, {1, 1, 1}, {1, 1, 1}},
        {"colour matrix, third vector, no translation", 2, 2, 3, 1, 0, M | V | T, true, 0, m_base, v_base, t_base, {1, 1, 1}, {1, 1, 1}},
        {"IR vector", 0, 3, 1, 1, 0, M | V | T, true, 0, m_base, v_base, t_base, {1, 1, 1}, {1, 1, 1}},
        {"matrix alone", 1, 0, 0, 1, 0, M, true, 0, m_base, v_base, t_base, {1, 1, 1}, {1, 1, 1}},
        {"vector alone", 0, 2, 1, 1, 0, V, true, 0, m_base, v_base, t_base, {1, 1, 1}, {1, 1, 1}},
        {"IR vector alone", 2, 3, 0, 1, 0, V, true, 0, m_base, v_base, t_base, {1, 1, 1}, {1, 1, 1}},
        {"translation alone", 0, 0, 0, 1, 0, T, true, 0, m_base, v_base, t_base, {1, 1, 1}, {1, 1, 1}},
        {"background alone", 0, 1, 1, 1, 0, T, true, 0, m_base, v_base, t_base, {1, 1, 1}, {1, 1, 1}},
        // Components above 0x7FFF: a coordinate shadow's X is the 16-bit half read as unsigned.
        {"translation above 0x7FFF", 0, 0, 0, 1, 0, T, true, 0, m_base, v_base, t_wide, {1, 1, 1}, {0, 1, 0}},
        {"background above 0x7FFF", 0, 0, 1, 1, 0, T, true, 0, m_base, v_base, t_wide, {1, 1, 1}, {0, 1, 0}},
        {"nothing precise", 0, 0, 0, 1, 0, 0, true, 0, m_base, v_base, t_base, {0, 0, 0}, {0, 0, 0}},
        {"translation unused", 0, 0, 3, 1, 0, T, true, 0, m_base, v_base, t_base, {0, 0, 0}, {0, 0, 0}},
        {"faulty matrix", 3, 0, 0, 1, 0, M | V | T, true, 0, m_base, v_base, t_base, {0, 0, 0}, {0, 0, 0}},
        {"outside cpu mode", 0, 0, 0, 1, 0, M | V | T, false, 0, m_base, v_base, t_base, {0, 0, 0}, {0, 0, 0}},
        {"matrix shadows out of range", 0, 0, 0, 1, 0, M, true, 1, m_base, v_base, t_base, {0, 0, 0}, {0, 0, 0}},
        {"stale matrix shadows", 0, 0, 0, 1, 0, M, true, 2, m_base, v_base, t_base, {0, 0, 0}, {0, 0, 0}},
        {"stale vector shadows", 0, 1, 0, 1, 0, V, true, 2, m_base, v_base, t_base, {0, 0, 0}, {0, 0, 0}},
        {"stale IR shadows", 0, 3, 0, 1, 0, V, true, 2, m_base, v_base, t_base, {0, 0, 0}, {0, 0, 0}},
        {"stale translation shadows", 0, 0, 0, 1, 0, T, true, 2, m_base, v_base, t_base, {0, 0, 0}, {0, 0, 0}},
        {"stale background shadows", 0, 0, 1, 1, 0, T, true, 2, m_base, v_base, t_base, {0, 0, 0}, {0, 0, 0}},
        {"MAC1 beyond 44 bits", 0, 0, 0, 1, 0, M | V, true, 0, m_base, v_base, t_over, {0, 1, 1}, {0, 1, 1}},
        {"IR2 clamped at 0", 0, 0, 0, 1, 1, M | V | T, true, 0, m_base, v_base, t_base, {1, 1, 1}, {1, 0, 1}},
        {"MAC beyond 32 bits", 0, 0, 0, 0, 0, M, true, 0, m_big, v_big, t_zero, {0, 0, 1}, {0, 0, 0}},
    };
    // The fraction depends on the bank and the element, so an element from the wrong matrix
    // changes the result. These and the fractions below are multiples of 1/64 or coarser, which
    // 16.16 holds exactly, so no rounding enters the comparison.
    auto mfrac = [](int bank, int e) { return (1 + e) / 16.0 + bank / 64.0; };
    auto vfrac = [](int n, int k) { return (k + 1) / 8.0 + n / 32.0; };
    auto irfrac = [](int k) { return 0.375 + k / 16.0; };
    auto tfrac = [](int bank, int k) { return bank == 0 ? 0.25 + k / 8.0 : 0.5 + k / 16.0; };
    // 16.16 as the shadow holds it (a half above 0x7FFF wraps into the sign, as in a real word).
    auto fx = [](double v) { return int32_t(uint32_t(uint64_t(std::llround(v * 65536.0)))); };
    // Two 16-bit elements in one register word, the first in the low half; the casts cut off sign
    // bits that would run into the other half.
    auto pair = [](int32_t lo, int32_t hi) { return uint32_t(uint16_t(lo)) | uint32_t(uint16_t(hi)) << 16; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pgxp_set_cpu_mode(1);
        pgxp_invalidate_all();
        // In the stale cases the register holds t while its shadow was recorded for t - 1. Such a
        // shadow has to be ignored, so with no other precise input the results carry no scalar.
        const int d = c.skew == 2 ? 1 : 0;  // stale: shadows recorded for the value minus one
        // A control register through CTC2 (the precise pair in X and Y), then its native value.
        // The native write first, then the move's report (as the interpreter orders them).
        auto ctrl = [&](uint32_t r, uint32_t seeded, int32_t x, int32_t y, uint32_t native, bool precise) {
            gte_write_ctrl(&cpu, r, native);
            if (precise) {
                seed_reg(T1, seeded, x, y);
                psx_pgxp_cop2(&cpu, with_rd(ops[CTC2_T1_0], r), seeded, 0);
            }
        };
        auto data = [&](uint32_t r, uint32_t seeded, int32_t x, int32_t y, uint32_t native, bool precise) {
            // For data registers the order matters for another reason too: a CPU write to the GTE
            // voids the register's shadow, so the move has to be reported after it.
            gte_write_data(&cpu, r, native);
            if (precise) {
                seed_reg(T1, seeded, x, y);
                psx_pgxp_cop2(&cpu, with_rd(ops[MTC2_T1_IR1], r), seeded, 0);
            }
        };
        const bool pm = c.precise & M, pv = c.precise & V, pt = c.precise & T;
        for (int bank = 0; bank < 3; ++bank) {
            // Five words hold nine elements, two to a word, and the last word has no second one.
            // The three matrices start at control registers 0, 8 and 16.
            for (int w = 0; w < 5; ++w) {
                const int e = 2 * w;
                const int32_t lo = c.m[e], hi = w < 4 ? c.m[e + 1] : 0;
                const int32_t slo = lo - d, shi = w < 4 ? hi - d : 0;
                // A skew of 1 puts the precise value a whole 1.0 above its element, so its integer
                // part is wrong and the element's shadow must be refused.
                const int32_t x = fx(slo + mfrac(bank, e)) + (c.skew == 1 ? 0x10000 : 0);
                const int32_t y = w < 4 ? fx(shi + mfrac(bank, e + 1)) + (c.skew == 1 ? 0x10000 : 0) : 0;
                ctrl(uint32_t(8 * bank + w), pair(slo, shi), x, y, pair(lo, hi), pm);
            }
            for (int k = 0; k < 3; ++k) {
                // Translation sits in registers 5 to 7 and background in 13 to 15. The third pass
                // writes 13 to 15 again; tfrac gives it the same fractions as the second, so the
                // expected values do not change.
                const uint32_t r = uint32_t(bank == 0 ? 5 + k : 13 + k);
                const int32_t t = c.tr[k], st = t - d;
                const double p = st + tfrac(bank, k);
                if (pt && (bank == 0) == (k == 0)) {
                    // TRX, BKY and BKZ through a scalar; the others through a coordinate shadow.
                    gte_write_ctrl(&cpu, r, uint32_t(t));
                    make_scalar(T1, uint32_t(st), p);
                    psx_pgxp_cop2(&cpu, with_rd(ops[CTC2_T1_0], r), uint32_t(st), 0);
                } else {
                    ctrl(r, uint32_t(st), fx(p), int32_t(uint32_t(st) & 0xFFFF0000u), uint32_t(t), pt && bank < 2);
                }
            }
        }
        for (int n = 0; n < 3; ++n) {
            const int32_t sx = c.vec[0] - d, sy = c.vec[1] - d, sz = c.vec[2] - d;
            // Each vector takes two data registers, X and Y in the first and Z in the second. Z is
            // sign-extended to 32 bits, and Y of its shadow must equal that extension for the pair
            // to read as one number.
            data(uint32_t(2 * n), pair(sx, sy), fx(sx + vfrac(n, 0)), fx(sy + vfrac(n, 1)), pair(c.vec[0], c.vec[1]), pv);
            data(uint32_t(2 * n + 1), uint32_t(sz), fx(sz + vfrac(n, 2)), int32_t(uint32_t(sz) & 0xFFFF0000u),
                 uint32_t(int32_t(c.vec[2])), pv);
        }
        for (int k = 0; k < 3; ++k) {
            const int32_t si = c.vec[k] - d;
            // IR1 goes through a scalar, IR2 and IR3 through pairs, so both sources of a precise
            // component are covered.
            if (pv && k == 0) {
                gte_write_data(&cpu, 9, uint32_t(int32_t(c.vec[k])));
                make_scalar(T1, uint32_t(si), si + irfrac(k));
                psx_pgxp_cop2(&cpu, with_rd(ops[MTC2_T1_IR1], 9), uint32_t(si), 0);
            } else {
                data(uint32_t(9 + k), uint32_t(si), fx(si + irfrac(k)), int32_t(uint32_t(si) & 0xFFFF0000u),
                     uint32_t(int32_t(c.vec[k])), pv);
            }
        }
        // Switched just before the command, since make_scalar above could not produce its scalars
        // with CPU mode off.
        pgxp_set_cpu_mode(c.cpu_mode);
        gte_execute(&cpu, OP_MVMVA | c.sf << 19 | c.mx << 17 | c.v << 15 | c.cv << 13 | c.lm << 10);

        // The reference: the precise inputs chosen above, integers for those without shadows.
        const int bank = int(c.mx), n = int(c.v);
        double mat[9], vec[3], tr[3] = {0, 0, 0};
        // With a skew no shadow may count, so the reference falls back to the integers.
        for (int e = 0; e < 9; ++e) { mat[e] = c.m[e] + (pm && c.skew == 0 ? mfrac(bank, e) : 0.0); }
        for (int k = 0; k < 3; ++k) {
            vec[k] = c.vec[k] + (pv && c.skew == 0 ? (n == 3 ? irfrac(k) : vfrac(n, k)) : 0.0);
            if (c.cv <= 1) { tr[k] = c.tr[k] + (pt && c.skew == 0 ? tfrac(int(c.cv), k) : 0.0); }
        }
        for (int i = 0; i < 3; ++i) {
            // The matrix has 12 fraction bits, so the translation is raised by 4096 to meet the
            // products, and the shift divides that out again. Without the shift the result keeps
            // the larger scale.
            const double expect = (tr[i] * 4096.0 + mat[3 * i] * vec[0] + mat[3 * i + 1] * vec[1] + mat[3 * i + 2] * vec[2]) /
                                  (c.sf ? 4096.0 : 1.0);
            double v = 0;
            uint32_t native = 0;
            EXPECT_EQ(pgxp_debug_scalar(2, uint32_t(25 + i), &v, &native), c.mac[i] ? 1 : 0) << "MAC" << i + 1;
            if (c.mac[i]) {
                // The tolerance is relative, because results without the shift are 4096 times
                // larger, and it leaves room for the additions to round in another order.
                EXPECT_NEAR(v, expect, 1e-9 * std::max(1.0, std::fabs(expect))) << "MAC" << i + 1;
                EXPECT_EQ(native, gte_read_data(&cpu, uint32_t(25 + i))) << "MAC" << i + 1;
            }
            EXPECT_EQ(pgxp_debug_scalar(2, uint32_t(9 + i), &v, &native), c.ir[i] ? 1 : 0) << "IR" << i + 1;
            if (c.ir[i]) {
                EXPECT_NEAR(v, expect, 1e-9 * std::max(1.0, std::fabs(expect))) << "IR" << i + 1;
                EXPECT_EQ(native, gte_read_data(&cpu, uint32_t(9 + i))) << "IR" << i + 1;
            }
            // The coordinate shadows of the results are void shadows of their new values.
            PGXPValue s{};
            EXPECT_EQ(pgxp_debug_shadow(2, uint32_t(25 + i), &s), 1);
            EXPECT_EQ(s.flags, 0);
            EXPECT_EQ(s.value, gte_read_data(&cpu, uint32_t(25 + i)));
            EXPECT_EQ(pgxp_debug_shadow(2, uint32_t(9 + i), &s), 1);
            EXPECT_EQ(s.flags, 0);
            EXPECT_EQ(s.value, gte_read_data(&cpu, uint32_t(9 + i)));
        }
    }
}

// MVMVA's precise inputs one at a time over generated shadows (each matrix element, vector
// component and translation component current or stale, with its flags, recorded half and
// fraction, or a side record), with the native inputs, results and FLAG it is called with: the
// MAC1-3 and IR1-3 scalars and shadows against a reference written from the rule.
TEST_F(Pgxp, MvmvaInputsMatchTheirReference)
{
    std::mt19937 rng(0x3A7A);
    auto pick = [&](std::initializer_list<int32_t> l) { return *(l.begin() + rng() % l.size()); };
    auto pair = [](int32_t lo, int32_t hi) { return uint32_t(uint16_t(lo)) | uint32_t(uint16_t(hi)) << 16; };
    // For each MAC there are two FLAG bits: 30 to 28 for an overflow upwards and 27 to 25 for one
    // downwards.
    const uint32_t mac_overflow[3] = {(1u << 30) | (1u << 27), (1u << 29) | (1u << 26), (1u << 28) | (1u << 25)};
    // FLAG bits 24, 23 and 22 report that IR1, IR2 and IR3 were saturated.
    const uint32_t ir_sat[3] = {1u << 24, 1u << 23, 1u << 22};
    auto frac = [&]() { return pick({0x1000, 0x8000, 0xF000, 0, -0x8000, 0x18000, 0x10000, -0x10000, 0x2C000}); };
    auto flags = [&]() {
        uint16_t f = uint16_t(rng() & (PGXP_VALID_X | PGXP_VALID_Y | PGXP_OFF_FLOOR_X | PGXP_OFF_FLOOR_Y));
        if (rng() % 2) { f |= PGXP_VALID_X | PGXP_VALID_Y; }
        return f;
    };
    int failures = 0;
    for (int n = 0; n < 6000; ++n) {
        // Registers that this round does not seed must not count with what the last round left in
        // them.
        pgxp_invalidate_all();
        const bool cpu_mode = rng() % 12 != 0;
        pgxp_set_cpu_mode(cpu_mode);
        PgxpMvmvaInputs in{};
        // Matrix 3 here and translation 2 below are the two selections for which no scalar may
        // come out, whatever the inputs hold.
        in.mx = uint32_t(pick({0, 1, 2, 0, 1, 2, 3}));
        in.v = rng() % 4;
        in.cv = uint32_t(pick({0, 1, 3, 0, 1, 2}));
        in.shift = rng() % 2 ? 12 : 0;
        for (int16_t& m : in.matrix) { m = int16_t(pick({0x0800, -0x0400, 0x0123, 0, 0x7FFF, -0x7FFF, 3})); }
        for (int32_t& v : in.vector) { v = pick({100, -50, 0x7FFF, -0x8000, 3, 0}); }
        for (int32_t& t : in.translation) { t = pick({10, -3, 0x9C40, 0xFFFF, 0x12345, 0, 0x7FFFFFFF}); }

        // Matrix words of all three banks (an element from the wrong bank shows by its fraction).
        PGXPValue ctrl_s[32]{};
        bool ctrl_cur[32]{};
        double ctrl_sc[32]{};
        bool ctrl_has_sc[32]{};
        for (uint32_t bank = 0; bank < 3; ++bank) {
            for (uint32_t w = 0; w < 5; ++w) {
                const uint32_t r = 8 * bank + w;
                // The fifth word holds a single element. Its high half gets a stray number, so
                // that reading it as an element would show.
                const int32_t lo = in.matrix[2 * w], hi = w < 4 ? in.matrix[2 * w + 1] : int32_t(rng() % 3);
                PGXPValue s{};
                s.value = pair(lo, hi) ^ uint32_t(rng() % 6 == 0 ? pick({1, 0x10000}) : 0);
                // The small offset depends on the bank. An element read from another matrix then
                // gives a slightly different sum, and that is noticed because the results are
                // compared exactly.
                s.x = int32_t(int16_t(s.value)) * 65536 + frac() + int32_t(bank) * 0x100;
                s.y = int32_t(int16_t(s.value >> 16)) * 65536 + frac() + int32_t(bank) * 0x100;
                s.flags = flags();
                ctrl_s[r] = s;
                ctrl_cur[r] = rng() % 6 != 0;
            }
        }
        // TR and BK: a side record, a coordinate shadow of a 16-bit value, or neither.
        for (uint32_t r : {5u, 6u, 7u, 13u, 14u, 15u}) {
            // Registers 5 to 7 and 13 to 15 both map to components 0 to 2: 13 - 5 is 8, and 8 % 8
            // is 0. Translation and background therefore hold the same integers and differ in
            // their precise parts alone.
            const uint32_t v = uint32_t(in.translation[(r - 5) % 8]);
            PGXPValue s{};
            s.value = v ^ uint32_t(rng() % 6 == 0 ? 1 : 0);
            s.x = int32_t(uint32_t(s.value) << 16) + frac();
            // About one pair in six gets a high half that is off by one. It then no longer reads
            // as a single number and must be passed over.
            s.y = int32_t(v & 0xFFFF0000u) + (rng() % 6 == 0 ? 0x10000 : 0);
            s.flags = flags();
            ctrl_s[r] = s;
            ctrl_cur[r] = rng() % 6 != 0;
            ctrl_has_sc[r] = rng() % 3 == 0;
            ctrl_sc[r] = int32_t(v) + 0.6875 + r / 64.0;
        }
        for (uint32_t r = 0; r < 21; ++r) {
            const bool tr = (r >= 5 && r <= 7) || (r >= 13 && r <= 15);
            const uint32_t v = tr ? uint32_t(in.translation[(r - 5) % 8]) : ctrl_s[r].value;
            // As elsewhere in these tests, ~v records the scalar for a value the register does not
            // hold, which means that there is none.
            pgxp_test_seed_gte(3, r, &ctrl_s[r], ctrl_cur[r], ctrl_sc[r], ctrl_has_sc[r] ? v : ~v);
        }
        // V0-V2 (XY pairs and Z) and IR1-IR3.
        PGXPValue data_s[32]{};
        bool data_cur[32]{}, data_has_sc[32]{};
        double data_sc[32]{};
        for (uint32_t k = 0; k < 3; ++k) {
            PGXPValue xy{};
            xy.value = pair(in.vector[0], in.vector[1]) ^ uint32_t(rng() % 6 == 0 ? pick({1, 0x10000}) : 0);
            xy.x = int32_t(int16_t(xy.value)) * 65536 + frac() + int32_t(k) * 0x40;
            xy.y = int32_t(int16_t(xy.value >> 16)) * 65536 + frac() + int32_t(k) * 0x40;
            xy.flags = flags();
            data_s[2 * k] = xy;
            data_cur[2 * k] = rng() % 6 != 0;
        }
        // The value a Z or IR register holds: VZ0-VZ2 hold the vector's Z, IR1-IR3 its components.
        auto held = [&](uint32_t r) { return uint32_t(in.vector[r == 1 || r == 3 || r == 5 ? 2 : r - 9]); };
        for (uint32_t r : {1u, 3u, 5u, 9u, 10u, 11u}) {
            const uint32_t v = held(r);
            PGXPValue s{};
            s.value = v ^ uint32_t(rng() % 6 == 0 ? 1 : 0);
            s.x = int32_t(uint32_t(s.value) << 16) + frac() + int32_t(r) * 0x40;
            s.y = int32_t(v & 0xFFFF0000u) + (rng() % 6 == 0 ? 0x10000 : 0);
            s.flags = flags();
            data_s[r] = s;
            data_cur[r] = rng() % 6 != 0;
            data_has_sc[r] = rng() % 3 == 0;
            data_sc[r] = int32_t(v) + 0.3125 + r / 64.0;
        }
        for (uint32_t r : {0u, 1u, 2u, 3u, 4u, 5u, 9u, 10u, 11u}) {
            // The even registers below 6 hold XY pairs and are represented by their recorded
            // value. data_has_sc stays false for them, so they are given no matching scalar.
            const uint32_t v = r % 2 == 0 && r < 6 ? data_s[r].value : held(r);
            pgxp_test_seed_gte(2, r, &data_s[r], data_cur[r], data_sc[r], data_has_sc[r] ? v : ~v);
        }

        // The native results the command would give, now and then with a MAC or IR that differs,
        // or FLAG saying a MAC overflowed or an IR saturated.
        int64_t native[3];
        int32_t mac[3];
        int16_t ir[3];
        uint32_t flag = 0;
        for (int i = 0; i < 3; ++i) {
            // The full 64-bit sum before the shift. The translation is raised by 12 bits to match
            // the 4.12 products and is left out for selections 2 and 3.
            native[i] = (int64_t(in.cv <= 1 ? in.translation[i] : 0) << 12) + int64_t(in.matrix[3 * i]) * in.vector[0] +
                        int64_t(in.matrix[3 * i + 1]) * in.vector[1] + int64_t(in.matrix[3 * i + 2]) * in.vector[2];
            // About one MAC in ten is off by one bit. The hook must notice that the value it is
            // given is not the one the inputs produce and leave that row without a scalar.
            mac[i] = int32_t(native[i] >> in.shift) ^ (rng() % 10 == 0 ? 1 : 0);
            ir[i] = int16_t(std::clamp<int32_t>(mac[i], -0x8000, 0x7FFF) ^ (rng() % 10 == 0 ? 2 : 0));
            // Keeps one of the two overflow bits of this MAC: 0xFFFF0000 << 12 is 0xF0000000 and
            // leaves bits 30 to 28, the other mask leaves 27 to 25.
            if (rng() % 10 == 0) { flag |= mac_overflow[i] & (rng() % 2 ? 0xFFFF0000u << 12 : 0x0FFFFFFFu); }
            if (rng() % 10 == 0) { flag |= ir_sat[i]; }
        }
        // MAC1-MAC3 hold shadows and scalars for the values the command gives: replaced or voided.
        for (uint32_t i = 0; i < 3; ++i) {
            PGXPValue m{};
            m.value = uint32_t(mac[i]);
            m.x = 0x4000;
            m.flags = PGXP_VALID_X | PGXP_VALID_Y;
            // The pair and the scalar 5.5 are recorded for the coming MAC value, so a result that
            // the hook left alone would look current.
            pgxp_test_seed_gte(2, 25 + i, &m, 1, 5.5, uint32_t(mac[i]));
        }
        // V0-V2 and IRGB are not the command's to change.
        struct Kept {
            int cur, has;
            PGXPValue v;
            double sc;
        } kept[7];
        // Registers 0 to 5 are the three vectors and 28 is IRGB.
        const uint32_t kept_regs[7] = {0, 1, 2, 3, 4, 5, 28};
        for (int k = 0; k < 7; ++k) {
            kept[k].cur = pgxp_debug_shadow(2, kept_regs[k], &kept[k].v);
            kept[k].has = pgxp_debug_scalar(2, kept_regs[k], &kept[k].sc, nullptr);
        }
        // Called directly, with results the test made up itself. Going through gte_execute would
        // give consistent values each time and leave the refusals untested.
        pgxp_gte_mvmva(&in, mac, ir, flag);

        // The reference.
        bool has[6] = {};
        double want[6] = {};
        if (cpu_mode && in.mx != 3 && in.cv != 2) {
            // Becomes true once a precise input is in use. Without one the results would be plain
            // integers, and no scalar is given.
            bool any = false;
            double m[9];
            const uint32_t base = in.mx * 8;
            for (int e = 0; e < 9; ++e) {
                m[e] = in.matrix[e];
                const PGXPValue& s = ctrl_s[base + uint32_t(e / 2)];
                // Odd elements sit in the high half and so in Y; element 8 is alone in its word
                // and sits in X.
                const bool in_y = (e & 1) && e != 8;
                if (!ctrl_cur[base + uint32_t(e / 2)] || !(s.flags & (in_y ? PGXP_VALID_Y : PGXP_VALID_X))) { continue; }
                // A recorded half that differs from the element means that the shadow is out of
                // date for it; the other half of the same word may still be good.
                if (int16_t(in_y ? s.value >> 16 : s.value) != in.matrix[e]) { continue; }
                const int32_t p = in_y ? s.y : s.x;
                const double pv = p / 65536.0;
                const bool off = s.flags & (in_y ? PGXP_OFF_FLOOR_Y : PGXP_OFF_FLOOR_X);
                // With the off-floor mark the value may lie between 1 below and 2 above the
                // element, otherwise its integer part must be equal. The shift rounds down, so
                // -0.5 has the integer part -1.
                if (off ? !(pv > in.matrix[e] - 1.0 && pv < in.matrix[e] + 2.0) : (p >> 16) != in.matrix[e]) { continue; }
                m[e] = pv;
                // A matrix element equal to its integer adds no precision and does not count.
                // Vector and translation inputs below count as soon as they have a usable shadow,
                // whole or not.
                any = any || pv != double(in.matrix[e]);
            }
            auto scalar = [&](uint32_t r, int32_t v, double* out) {
                const uint32_t uv = uint32_t(v);
                if (data_has_sc[r] && held(r) == uv) {
                    *out = data_sc[r];
                    return true;
                }
                const PGXPValue& s = data_s[r];
                // The pair reads as one number when X is recorded for the low half and Y is
                // exactly the native high half. Unlike ref_scalar this does not ask for the Y
                // flag, and it needs no correction by 65536, since a component is a signed 16-bit
                // number.
                if (data_cur[r] && (s.flags & PGXP_VALID_X) && (s.value & 0xFFFF) == (uv & 0xFFFF) &&
                    s.y == int32_t(uv & 0xFFFF0000u)) {
                    *out = s.x / 65536.0;
                    return true;
                }
                return false;
            };
            double vec[3] = {double(in.vector[0]), double(in.vector[1]), double(in.vector[2])};
            if (in.v == 3) {
                // The call stands before any in the expression, so it runs for each component. The
                // other way round, the first precise one would keep the rest of vec from being
                // filled.
                for (uint32_t k = 0; k < 3; ++k) { any = scalar(9 + k, in.vector[k], &vec[k]) || any; }
            } else {
                const PGXPValue& xy = data_s[2 * in.v];
                const bool cur = data_cur[2 * in.v];
                // X and Y of a vector are judged apart, each against its own half of the register,
                // so one stale half does not cost the other its precision.
                if (cur && (xy.flags & PGXP_VALID_X) && int16_t(xy.value) == in.vector[0]) {
                    vec[0] = xy.x / 65536.0;
                    any = true;
                }
                if (cur && (xy.flags & PGXP_VALID_Y) && int16_t(xy.value >> 16) == in.vector[1]) {
                    vec[1] = xy.y / 65536.0;
                    any = true;
                }
                any = scalar(2 * in.v + 1, in.vector[2], &vec[2]) || any;
            }
            double t[3] = {0, 0, 0};
            if (in.cv <= 1) {
                for (uint32_t k = 0; k < 3; ++k) {
                    const uint32_t r = (in.cv == 0 ? 5 : 13) + k, v = uint32_t(in.translation[k]);
                    const PGXPValue& s = ctrl_s[r];
                    // The side record is preferred to the pair. The factor 4096 brings the
                    // translation to the scale of the products.
                    if (ctrl_has_sc[r]) {
                        t[k] = ctrl_sc[r] * 4096.0;
                        any = true;
                    } else if (ctrl_cur[r] && s.value == v && (s.flags & PGXP_VALID_X) && (s.flags & PGXP_VALID_Y) &&
                               (int32_t(v) == int16_t(v) || v <= 0xFFFF) && s.y == int32_t(v & 0xFFFF0000u)) {
                        // As in ref_scalar, X of a value from 0x8000 to 0xFFFF has wrapped
                        // negative, and 65536 brings it back: 0x9C40 counts as 40000 plus its
                        // fraction and not as -25536.
                        t[k] = (s.x / 65536.0 + (v >= 0x8000 && v <= 0xFFFF ? 65536.0 : 0.0)) * 4096.0;
                        any = true;
                    } else {
                        t[k] = double(in.translation[k]) * 4096.0;
                    }
                }
            }
            for (int i = 0; i < 3 && any; ++i) {
                // An overflow bit, or a MAC that is not the shifted sum, leaves this row without
                // scalars, for IR as well as for MAC.
                if ((flag & mac_overflow[i]) || (native[i] >> in.shift) != mac[i]) { continue; }
                // The terms are added in a fixed order, because the result is compared with == and
                // another order could round differently.
                double p = t[i] + m[3 * i] * vec[0] + m[3 * i + 1] * vec[1] + m[3 * i + 2] * vec[2];
                p /= in.shift ? 4096.0 : 1.0;
                has[i] = true;
                want[i] = p;
                // IR takes over the MAC's scalar unless it was saturated or holds a different
                // value.
                if (!(flag & ir_sat[i]) && ir[i] == mac[i]) {
                    has[3 + i] = true;
                    want[3 + i] = p;
                }
            }
        }
        bool ok = true;
        for (int j = 0; j < 6; ++j) {
            const uint32_t r = j < 3 ? 25u + uint32_t(j) : 9u + uint32_t(j - 3);
            const uint32_t value = j < 3 ? uint32_t(mac[j]) : uint32_t(int32_t(ir[j - 3]));
            double got = 0;
            uint32_t native_got = 0;
            const int h = pgxp_debug_scalar(2, r, &got, &native_got);
            PGXPValue s{};
            // Whether or not a scalar is given, the pair of a result register must be current and
            // void for the new value.
            const bool void_shadow = pgxp_debug_shadow(2, r, &s) == 1 && s.flags == 0 && s.value == value;
            const bool same = void_shadow && h == (has[j] ? 1 : 0) && (!has[j] || (got == want[j] && native_got == value));
            ok = ok && same;
        }
        // The vectors and IRGB must come out as they went in, with stale shadows still stale.
        for (int k = 0; k < 7; ++k) {
            PGXPValue v{};
            double sc = 0;
            const int cur = pgxp_debug_shadow(2, kept_regs[k], &v), has = pgxp_debug_scalar(2, kept_regs[k], &sc, nullptr);
            ok = ok && cur == kept[k].cur && has == kept[k].has && v.value == kept[k].v.value && v.flags == kept[k].v.flags &&
                 v.x == kept[k].v.x && v.y == kept[k].v.y && (!has || sc == kept[k].sc);
        }
        EXPECT_TRUE(ok) << "mx " << in.mx << " v " << in.v << " cv " << in.cv << " shift " << in.shift << " cpu "
                        << cpu_mode << std::hex << " flag " << flag;
        if (!ok && ++failures > 5) { FAIL(); }
    }
    pgxp_gte_mvmva(nullptr, nullptr, nullptr, 0);  // no inputs: nothing to do
    pgxp_set_cpu_mode(0);
}

// The GPU's precise vertex lookup over generated words, shadows, drawn coordinates and switches
// (PGXP on or off, the position fallback, tolerance, preserved projection; a known, unknown or
// unshadowed address; words the geometry-correction cache holds): the answer, position, depth
// and statistics against a reference written from the lookup's steps, and the probe's answer.
TEST_F(Pgxp, GpuVertexLookupMatchesItsReference)
{
    // Fill the geometry-correction cache with a few projected vertices.
    gte_geometry_correction_set(1);
    // Switching the correction cache on must leave PGXP on, or the path through the word's shadow
    // would not be tested.
    ASSERT_EQ(pgxp_enabled(), 1);
    gte_write_ctrl(&cpu, 0, 0x1000);
    gte_write_ctrl(&cpu, 2, 0x1000);
    gte_write_ctrl(&cpu, 4, 0x1000);
    gte_write_ctrl(&cpu, 7, 512);
    gte_write_ctrl(&cpu, 24, 160 << 16);
    gte_write_ctrl(&cpu, 25, 120 << 16);
    gte_write_ctrl(&cpu, 26, 341);
    // Words known to be in the geometry-correction cache, so that the loop can ask for hits.
    std::vector<uint32_t> cached;
    for (int i = 0; i < 6; ++i) {
        // X runs from 101 down to -44 and Y from -37 up to 28, which gives six different screen
        // positions. The casts keep negative coordinates inside their halves.
        gte_write_data(&cpu, 0, (uint32_t(uint16_t(-37 + 13 * i)) << 16) | uint16_t(101 - 29 * i));
        gte_write_data(&cpu, 1, 0);
        gte_execute(&cpu, OP_RTPS | (1u << 19));
        const uint32_t sxy = gte_read_data(&cpu, 14);
        int32_t cx, cy;
        ASSERT_EQ(gte_geometry_correction_lookup_probe(sxy, &cx, &cy), 1);
        cached.push_back(sxy);
    }
    auto stats = [] {
        PgxpStats s{};
        pgxp_get_stats(reinterpret_cast<uint8_t*>(&s));
        return s;
    };
    // Extends bit 10 by shifting it up to the sign and back, so 0x0C00 gives -1024. The higher
    // bits of h fall out on the way.
    auto sext11 = [](uint32_t h) { return int32_t(h << 21) >> 21; };
    std::mt19937 rng(0x6E0);
    auto pick = [&](std::initializer_list<int32_t> l) { return *(l.begin() + rng() % l.size()); };
    int failures = 0;
    for (int n = 0; n < 8000; ++n) {
        const bool enabled = rng() % 10 != 0, fallback = rng() % 2, preserve = rng() % 2;
        const float tolerance = float(pick({1, 2, 0, -2})) / 2.0f;  // 0.5, 1, 0 and accept-all
        pgxp_set_enabled(enabled);
        pgxp_set_position_fallback(fallback);
        pgxp_set_preserve_projection(preserve);
        pgxp_set_tolerance(tolerance);
        // The word: one the cache holds, or halves at and beyond the 11-bit edge.
        uint32_t word;
        if (rng() % 3 == 0) {
            word = cached[rng() % cached.size()];
        } else {
            // 0x03FF and -0x3FF lie inside the 11-bit range, while 0x07FF, 0x0C00, -0x0C00 and
            // 0x1803 read differently as 11 bits and as 16.
            auto half = [&] { return uint32_t(uint16_t(pick({5, 0x0C00, -0x0C00, 0x03FF, -0x3FF, 0x07FF, -77, 0x1803}))); };
            word = half() | half() << 16;
        }
        // -1 is 0xFFFFFFFF, the mark for a vertex whose address is not known. The last one is an
        // I/O port, which no shadow covers.
        const uint32_t addr = uint32_t(pick({int32_t(ADDR), int32_t(ADDR), -1, 0x1F801810}));
        // The word's shadow: recorded for this word or another, with a fraction, flags and depth.
        PGXPValue s{};
        s.value = word ^ uint32_t(pick({0, 0, 0, 1, 0x10000}));
        const int32_t fr[] = {0x4000, 0x8000, 0xC000, 0, 0x14000, -0x4000, 0x28000};
        s.x = int32_t(int16_t(s.value)) * 65536 + fr[rng() % 7];
        s.y = int32_t(int16_t(s.value >> 16)) * 65536 + fr[rng() % 7];
        s.z = int16_t(pick({0, 700}));
        s.flags = uint16_t(rng() & (PGXP_VALID_X | PGXP_VALID_Y | PGXP_VALID_Z | PGXP_OFF_FLOOR_X | PGXP_OFF_FLOOR_Y |
                                    PGXP_UNCLAMPED));
        if (rng() % 2) { s.flags |= PGXP_VALID_X | PGXP_VALID_Y; }
        const bool cur = rng() % 6 != 0;
        pgxp_test_seed_word(ADDR, &s, cur);
        // What the GPU draws: the 11-bit coordinates, now and then the 16-bit ones or others.
        const int32_t x16 = int16_t(word & 0xFFFF), y16 = int16_t(word >> 16);
        // Mostly the wrapped coordinate the GPU would draw, otherwise the 16-bit one or a
        // neighbour that the word does not explain.
        const int32_t nx = pick({0, 0, 0, 1, 2}) == 0 ? sext11(word) : rng() % 2 ? x16 : sext11(word) + 1;
        const int32_t ny = pick({0, 0, 0, 1, 2}) == 0 ? sext11(word >> 16) : rng() % 2 ? y16 : sext11(word >> 16) - 1;

        // The reference.
        const PgxpStats before = stats();
        PgxpStats want_st = before;
        // Counted for each lookup, with PGXP on or off.
        ++want_st.lookups;
        int64_t px = 0, py = 0;
        uint16_t pz = 0, flags = 0;
        int want = 0;
        if (addr == ADDR && enabled) {
            // This path asks for the whole word and both coordinates; a shadow with one valid half
            // is a miss.
            if (cur && (s.flags & PGXP_VALID_X) && (s.flags & PGXP_VALID_Y) && s.value == word) {
                px = s.x;
                py = s.y;
                pz = (s.flags & PGXP_VALID_Z) ? uint16_t(s.z) : 0;
                flags = s.flags;
                want = 2;
                ++want_st.dataflow_hit;
            } else {
                ++want_st.native;
                // The two reasons exclude each other: a different recorded word comes first,
                // otherwise a shadow with a depth but without both coordinates. A stale shadow is
                // counted as native and under neither of them.
                if (cur && s.value != word) {
                    ++want_st.value_mismatch;
                } else if (cur && (s.flags & PGXP_VALID_Z)) {
                    ++want_st.depth_only;
                }
            }
        } else if (addr != ADDR && addr != 0xFFFFFFFFu && enabled) {
            // An unknown address is not counted as native, unlike a known one outside the shadowed
            // ranges.
            ++want_st.native;  // an address without a shadow
        }
        int32_t cx = 0, cy = 0;
        // The cache is asked whenever the shadow gave nothing, even with PGXP off. It is found by
        // the word alone and brings neither a depth nor flags.
        if (!want && fallback && gte_geometry_correction_lookup_probe(word, &cx, &cy)) {
            px = cx;
            py = cy;
            want = 1;
            ++want_st.fallback_hit;
        }
        int32_t wx = nx * 65536, wy = ny * 65536;
        uint16_t wz = 0;
        if (want) {
            // If the coordinate drawn is the wrapped one and differs from the 16-bit half, the
            // precise value moves by the same amount: from 3072 to -1024 it loses 4096 and keeps
            // its fraction. Another drawn value is left for the accept rule to judge.
            if (nx == sext11(word) && nx != x16) { px += int64_t(nx - x16) << 16; }
            if (ny == sext11(word >> 16) && ny != y16) { py += int64_t(ny - y16) << 16; }
            // pgxp_accept itself serves as the last step here, because a test of its own compares
            // it with a reference.
            const int verdict = pgxp_accept(int32_t(px), int32_t(py), nx, ny, word, flags);
            if (verdict == 0) {
                ++want_st.produced;
                if (pz) { ++want_st.w_valid; }
                wx = int32_t(px);
                wy = int32_t(py);
                wz = pz;
            } else {
                // A candidate that is turned down counts under its reason, and its earlier hit
                // stays counted as well. The answer falls back to the native position already in
                // wx and wy, with a depth of 0.
                ++(verdict == 1 ? want_st.trunc_reject : want_st.tolerance_reject);
                want = 0;
            }
        }
        // The probe has to give the answer of the lookup without touching the counters, so it runs
        // first and the counters are read again right after it.
        const int probe = pgxp_probe_precise_vertex(addr, word, nx, ny);
        const PgxpStats after_probe = stats();
        // Filled with a pattern to show that the lookup writes its outputs on a miss as well.
        int32_t gx = 0x5A5A, gy = 0x5A5A;
        uint16_t gz = 0x5A5A;
        const int got = pgxp_get_precise_vertex(addr, word, nx, ny, &gx, &gy, &gz);
        const PgxpStats after = stats();
        // The whole statistics record is compared byte by byte, so a counter that this lookup has
        // no business with must stay as it was.
        const bool ok = probe == want && std::memcmp(&after_probe, &before, sizeof before) == 0 && got == want &&
                        gx == wx && gy == wy && gz == wz && std::memcmp(&after, &want_st, sizeof after) == 0;
        EXPECT_TRUE(ok) << std::hex << "word " << word << " addr " << addr << " shadow " << s.value << "/" << s.flags
                        << " cur " << cur << std::dec << " n " << nx << "," << ny << " enabled " << enabled
                        << " fallback " << fallback << " preserve " << preserve << " tolerance " << tolerance
                        << " got " << got << "/" << want << " probe " << probe << " x " << gx << "/" << wx << " y "
                        << gy << "/" << wy << " z " << gz << "/" << wz;
        if (!ok && ++failures > 5) { FAIL(); }
    }
    // Null outputs are allowed.
    EXPECT_EQ(pgxp_get_precise_vertex(0xFFFFFFFFu, 0x12345, 0, 0, nullptr, nullptr, nullptr), 0);
    pgxp_set_enabled(1);
    pgxp_set_preserve_projection(0);
    pgxp_set_tolerance(0.5f);
    gte_geometry_correction_set(0);
}

// The GTE side of the precise vertices and the word queries over generated screen-FIFO and word
// shadows and switches: pushes, register writes, the unclamped and projection marks, the FIFO
// and projection reads, precise NCLIP, SWC2 of a register (plain and with flag bits), the
// precise word, unclamped depth and projection loads, the op-end voiding and the projection
// accept rule, each against a reference written from its rule (statistics included).
TEST_F(Pgxp, ScreenFifoAndWordQueriesMatchTheirReference)
{
    constexpr uint32_t NO_SHADOW = 0x1F801810;
    std::mt19937 rng(0xF1F0);
    auto pick = [&](std::initializer_list<int32_t> l) { return *(l.begin() + rng() % l.size()); };
    auto stats = [] {
        PgxpStats s{};
        pgxp_get_stats(reinterpret_cast<uint8_t*>(&s));
        return s;
    };
    auto same_stats = [](const PgxpStats& a, const PgxpStats& b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    auto shadow = [&](uint32_t v) {
        PGXPValue s{};
        s.value = v ^ uint32_t(pick({0, 0, 0, 1, 0x10000}));
        s.x = int32_t(int16_t(s.value)) * 65536 + pick({0x4000, 0, 0xC000, -0x8000});
        s.y = int32_t(int16_t(s.value >> 16)) * 65536 + pick({0x2000, 0, 0x18000});
        // Now and then far from the value: a half moved by +-2048 (flag bits) lands on, or just
        // beyond, the ends of the 32-bit range.
        const int32_t far[] = {-0x78000000, -0x77FFFFFF, -0x78000001, 0x77FFFFFF, 0x78000000, 0x77FFFFFE};
        // A quarter of the coordinates lie far from their recorded value. The flagged store can
        // move a half by 2048, which is 0x8000000 in 16.16, so -0x78000000 ends on INT32_MIN and
        // -0x78000001 just below it.
        if (rng() % 4 == 0) { s.x = far[rng() % 6]; }
        if (rng() % 4 == 0) { s.y = far[rng() % 6]; }
        s.z = int16_t(pick({0, 300, -2}));
        s.flags = uint16_t(rng() & 0x7F);
        if (rng() % 2) { s.flags |= PGXP_VALID_X | PGXP_VALID_Y; }
        // Multiples of 1/8 are exact in a float, so the records can be compared with ==.
        for (int k = 0; k < 4; ++k) { s.proj[k] = float(int(rng() % 1000)) / 8.0f; }
        return s;
    };
    // Full equality where a field is meaningful (a current shadow; each coordinate its flag says).
    auto same_entry = [](const PGXPValue& got, bool got_cur, const PGXPValue& want, bool want_cur) {
        if (got_cur != want_cur) return false;
        if (!want_cur) return true;
        // proj[2] also holds the unclamped depth, so it is compared when either flag gives it a
        // meaning.
        return ref_same(got, want) && (!(want.flags & PGXP_VALID_PROJ) ||
                                       std::equal(std::begin(want.proj), std::end(want.proj), std::begin(got.proj))) &&
               (!(want.flags & PGXP_UNCLAMPED) || got.proj[2] == want.proj[2]);
    };
    auto words = [&]() { return uint32_t(pick({0x00050003, int32_t(0xFFFB0010u), 0x01230456, 0x7FF, 0})); };
    int failures = 0;
    for (int n = 0; n < 8000; ++n) {
        const bool enabled = rng() % 8 != 0, tracking = rng() % 2, preserve = rng() % 2, suppressed = rng() % 8 == 0;
        pgxp_set_enabled(enabled);
        pgxp_set_projection_tracking(tracking);
        pgxp_set_preserve_projection(preserve);
        pgxp_set_tolerance(pick({1, 0, -1}) * 0.5f);
        // The hooks that write need PGXP on and no open scope. Several reads below need it on and
        // nothing more, so their references use enabled instead, and that difference is part of
        // what is tested.
        const bool active = enabled && !suppressed;
        // The FIFO (data registers 12-15) and a word, seeded with current or stale shadows.
        PGXPValue fifo[4];
        bool fcur[4];
        for (uint32_t i = 0; i < 4; ++i) {
            fifo[i] = shadow(words());
            fcur[i] = rng() % 5 != 0;
            pgxp_test_seed_gte(2, 12 + i, &fifo[i], fcur[i], 0, 0);
        }
        // The registers beside the FIFO (IR3, SZ0, SZ1) hold current shadows a read past its ends would take.
        for (uint32_t r : {11u, 16u, 17u}) {
            PGXPValue n = shadow(words());
            // With both coordinates, a depth and a projection record these neighbours would
            // satisfy the checks, so a read one register too far would give an answer instead of
            // failing.
            n.flags |= PGXP_VALID_X | PGXP_VALID_Y | PGXP_VALID_Z | PGXP_VALID_PROJ;
            n.z = 5;
            pgxp_test_seed_gte(2, r, &n, 1, 0, 0);
        }
        PGXPValue w0 = shadow(words());
        const bool wcur = rng() % 5 != 0;
        pgxp_test_seed_word(ADDR, &w0, wcur);
        auto entry = [](uint32_t r, bool* cur) {
            PGXPValue v{};
            *cur = pgxp_debug_shadow(2, r, &v) == 1;
            return v;
        };
        auto word_now = [](uint32_t a, bool* cur) {
            PGXPValue v{};
            *cur = pgxp_debug_shadow(0, a, &v) == 1;
            return v;
        };
        // Opened after the seeding, so the shadows are in place and the scope alone is what holds
        // the hooks back.
        if (suppressed) { pgxp_suppress_begin(); }
        const PgxpStats before = stats();
        PgxpStats want_st = before;
        bool ok = true;
        const int form = int(rng() % 13);
        std::ostringstream what;
        what << "form " << form << " enabled " << enabled << " tracking " << tracking << " preserve " << preserve
             << " suppressed " << suppressed;
        // The expected state starts as a copy of what was seeded, and each form changes just what
        // its rule says. The comparison after the forms therefore also shows that the rest was
        // left alone.
        PGXPValue want_fifo[4] = {fifo[0], fifo[1], fifo[2], fifo[3]};
        bool want_fcur[4] = {fcur[0], fcur[1], fcur[2], fcur[3]};
        PGXPValue want_w = w0;
        bool want_wcur = wcur;
        if (form == 0) {  // a projected vertex pushed
            const int32_t x = pick({0x38000, -0x1234}), y = pick({0x20000, 0x7FFF0});
            const uint16_t sz = uint16_t(pick({0, 512}));
            const uint32_t sxy = words();
            pgxp_gte_push_sxy(x, y, sz, sxy);
            if (active) {
                PGXPValue v = ref_void(sxy);
                v.x = x;
                v.y = y;
                v.z = int16_t(sz);
                // A depth of 0 sets no depth flag, as 0 stands for none.
                v.flags = PGXP_VALID_X | PGXP_VALID_Y | (sz ? PGXP_VALID_Z : 0);
                // The FIFO moves down one place, and a stale entry is still stale after the move.
                // Index 2 and its mirror at 3 both get the new vertex.
                want_fifo[0] = fifo[1];
                want_fcur[0] = fcur[1];
                want_fifo[1] = fifo[2];
                want_fcur[1] = fcur[2];
                want_fifo[2] = want_fifo[3] = v;
                want_fcur[2] = want_fcur[3] = true;
            }
        } else if (form == 1) {  // MTC2 of a register
            const uint32_t r = uint32_t(pick({12, 13, 14, 15, 9, 31, 32, 40}));
            const uint32_t value = words();
            pgxp_gte_reg_written(r, value);
            // Numbers from 32 up name no register and must be ignored, not used as an index.
            if (active && r < 32) {
                // A write to 15 pushes the FIFO, while 12 to 14 replace their own entry, and 14 is
                // also seen at 15.
                if (r == 15) {
                    want_fifo[0] = fifo[1];
                    want_fcur[0] = fcur[1];
                    want_fifo[1] = fifo[2];
                    want_fcur[1] = fcur[2];
                    want_fifo[2] = want_fifo[3] = ref_void(value);
                    want_fcur[2] = want_fcur[3] = true;
                } else if (r >= 12) {
                    want_fifo[r - 12] = ref_void(value);
                    want_fcur[r - 12] = true;
                    if (r == 14) {
                        want_fifo[3] = ref_void(value);
                        want_fcur[3] = true;
                    }
                }
                // 9 and 31 lie outside the FIFO, so they are checked on their own: a CPU write
                // leaves a current, void shadow for the new value.
                if (r == 9 || r == 31) {
                    bool cur;
                    const PGXPValue got = entry(r, &cur);
                    ok = ok && cur && got.value == value && got.flags == 0;
                }
            }
        } else if (form == 2) {  // the unclamped mark and the projection record on the newest entry
            const float depth = 70000.5f;
            float rec[4] = {1.5f, -2.25f, 3.0f, 4.75f};
            const bool with_rec = rng() % 6 != 0;
            if (rng() % 2) {
                pgxp_gte_mark_unclamped(depth);
                if (active) {
                    // The newest entry is seen at two indices, so the mark and the depth go to
                    // both. They are added whether or not the entry is current, and the flags
                    // already there stay.
                    for (int i : {2, 3}) {
                        want_fifo[i].flags |= PGXP_UNCLAMPED;
                        want_fifo[i].proj[2] = depth;
                    }
                }
            } else {
                pgxp_gte_set_projection(with_rec ? rec : nullptr);
                // A record is taken only with projection tracking on; a null pointer is allowed
                // and changes nothing.
                if (active && tracking && with_rec) {
                    for (int i : {2, 3}) {
                        std::copy(std::begin(rec), std::end(rec), want_fifo[i].proj);
                        want_fifo[i].flags |= PGXP_VALID_PROJ;
                    }
                }
            }
        } else if (form == 3) {  // FIFO reads
            // 4 and 5 are past the FIFO and must be refused, although the registers behind them
            // hold usable shadows.
            const uint32_t i = rng() % 6;
            const uint32_t value = rng() % 2 && i < 4 ? fifo[i].value : words();
            const bool plain = rng() % 3 == 0;  // the unchecked read
            const int check = plain ? 0 : int(rng() % 2);
            int32_t x = 0x5A, y = 0x5A;
            const int got = plain ? pgxp_get_gte_sxy(i, &x, &y) : pgxp_get_gte_sxy_checked(i, value, check, &x, &y);
            // Neither the PGXP switch nor an open scope matters to this read; a current pair is
            // enough, with the recorded value compared only if check asks for it.
            const bool want = i < 4 && fcur[i] && (fifo[i].flags & PGXP_VALID_X) && (fifo[i].flags & PGXP_VALID_Y) &&
                              (!check || fifo[i].value == value);
            // On refusal both outputs keep the 0x5A they were filled with.
            ok = got == (want ? 1 : 0) && (!want || (x == fifo[i].x && y == fifo[i].y)) && (want || (x == 0x5A && y == 0x5A));
            what << " i " << i << " check " << check;
        } else if (form == 4) {  // projection records of the FIFO
            const uint32_t i = rng() % 6;
            const uint32_t value = rng() % 2 && i < 4 ? fifo[i].value : words();
            float out[5] = {-1, -1, -1, -1, -1};  // one past the record: never written
            const int got = pgxp_get_gte_projection(i, value, out);
            constexpr uint16_t need = PGXP_VALID_X | PGXP_VALID_Y | PGXP_VALID_PROJ;
            // Asks for PGXP and tracking to be on but does not mind an open scope, and wants both
            // coordinates along with the record.
            const bool want = i < 4 && enabled && tracking && fcur[i] && fifo[i].value == value && (fifo[i].flags & need) == need;
            ok = got == (want ? 1 : 0) && (want ? std::equal(out, out + 4, fifo[i].proj) : out[0] == -1 && out[3] == -1) &&
                 out[4] == -1;
        } else if (form == 5) {  // precise NCLIP over entries 0-2
            uint32_t sxy[3];
            for (int i = 0; i < 3; ++i) { sxy[i] = rng() % 4 ? fifo[i].value : words(); }
            int64_t area = 0x5A;
            const bool null_sxy = rng() % 12 == 0;
            const int got = pgxp_gte_nclip_precise(null_sxy ? nullptr : sxy, &area);
            bool want = active && !null_sxy;
            for (int i = 0; i < 3 && want; ++i) {
                const PGXPValue& s = fifo[i];
                // Each of the three vertices must pass the accept rule as if it were drawn. One
                // that fails makes the whole area unavailable, since a mix of precise and native
                // corners could even change its sign.
                want = fcur[i] && (s.flags & PGXP_VALID_X) && (s.flags & PGXP_VALID_Y) && s.value == sxy[i] &&
                       pgxp_accept(s.x, s.y, int16_t(sxy[i]), int16_t(sxy[i] >> 16), sxy[i], s.flags) == 0;
            }
            if (got == 0 && area == 0x5A && !want) {
                ok = true;
            } else {
                const int64_t x0 = fifo[0].x, x1 = fifo[1].x, x2 = fifo[2].x, y0 = fifo[0].y, y1 = fifo[1].y, y2 = fifo[2].y;
                // The cross product of two edges, twice the signed area. The coordinates are
                // widened first, because the product of two 16.16 edges does not fit in 32 bits.
                ok = want && got == 1 && area == (y2 - y0) * (x1 - x0) + (x0 - x2) * (y1 - y0);
            }
        } else if (form == 6) {  // SWC2 of a register
            const uint32_t r = uint32_t(pick({12, 13, 14, 15, 12, 40}));
            const uint32_t addr = uint32_t(pick({int32_t(ADDR), int32_t(ADDR), int32_t(NO_SHADOW)}));
            pgxp_store_gte_reg(addr, r);
            // A current register shadow is copied whole, without being checked against a value.
            // With a stale one the word keeps what it had, and the store is not counted.
            if (active && r < 32 && addr == ADDR && fcur[r - 12]) {
                want_w = fifo[r - 12];
                want_wcur = true;
                ++want_st.swc2_stores;
            }
        } else if (form == 7) {  // SWC2 of an XY register with flag bits in the top of each half
            const uint32_t r = uint32_t(pick({11, 12, 13, 14, 15, 16}));
            const uint32_t addr = uint32_t(pick({int32_t(ADDR), int32_t(ADDR), int32_t(ADDR + 2), int32_t(NO_SHADOW)}));
            const uint32_t native = r >= 12 && r <= 15 && rng() % 4 ? fifo[r - 12].value : words();
            // The first three change bits in the top five of one or both halves, where flags may
            // be packed; 0x1 and 0x10000 change the coordinate itself and must be refused.
            const uint32_t stored = native ^ uint32_t(pick({0xF800, int32_t(0xF8000000u), int32_t(0x08000800), 0x1, 0x10000, 0}));
            const int got = pgxp_store_flagged_gte_sxy(addr, r, native, stored);
            // The address must be word-aligned, the register one of the four XY ones, and the low
            // 11 bits of each half equal in the native and the stored word.
            bool want = active && !(addr & 3) && r >= 12 && r <= 15 && ((native ^ stored) & 0x07FF07FFu) == 0;
            const PGXPValue s = want ? fifo[r - 12] : PGXPValue{};
            constexpr uint16_t need = PGXP_VALID_X | PGXP_VALID_Y | PGXP_VALID_Z;
            // Unlike the plain store, this one insists on a full vertex with a depth other than 0,
            // recorded for the native value.
            want = want && fcur[r - 12] && s.value == native && s.z != 0 && (s.flags & need) == need;
            // Each coordinate moves by the change of its signed half, in 64 bits so that a result
            // outside the 32-bit range can be seen. From 0x0003 to 0xF803 the change is -2048.
            const int64_t nx = s.x + (int64_t(int16_t(stored)) - int16_t(native)) * 65536;
            const int64_t ny = s.y + (int64_t(int16_t(stored >> 16)) - int16_t(native >> 16)) * 65536;
            want = want && nx >= INT32_MIN && nx <= INT32_MAX && ny >= INT32_MIN && ny <= INT32_MAX && addr == ADDR;
            if (want) {
                want_w = s;
                want_w.x = int32_t(nx);
                want_w.y = int32_t(ny);
                want_w.value = stored;
                want_wcur = true;
            }
            ok = got == (want ? 1 : 0);
            what << " reg " << r << std::hex << " native " << native << " stored " << stored << std::dec;
        } else if (form == 8) {  // the precise word load for a GPU packet
            const uint32_t addr = uint32_t(pick({int32_t(ADDR), int32_t(ADDR), int32_t(NO_SHADOW)}));
            const uint32_t word = rng() % 3 ? w0.value : words();
            int32_t x = 0x5A, y = 0x5A;
            uint16_t depth = 0x5A;
            const int got = pgxp_load_precise_word(addr, word, &x, &y, &depth);
            // Counted before anything is tested, so with PGXP off too.
            ++want_st.word_lookups;
            int want = 0, reason = 0;
            const bool cur = enabled && addr == ADDR && wcur;
            // The first reason that applies is the one counted: no current shadow, another value,
            // a missing coordinate, then a missing depth.
            if (!cur) {
                reason = 1;
            } else if (w0.value != word) {
                reason = 2;
            } else if (!(w0.flags & PGXP_VALID_X) || !(w0.flags & PGXP_VALID_Y)) {
                reason = 3;
            } else if (w0.z == 0 || !(w0.flags & PGXP_VALID_Z)) {
                reason = 4;
            } else {
                want = 1;
                ++want_st.word_hit;
            }
            if (reason == 1) { ++want_st.word_untracked; }
            if (reason == 2) { ++want_st.word_mismatch; }
            if (reason == 3) { ++want_st.word_partial; }
            if (reason == 4) { ++want_st.word_no_z; }
            // Without a depth the call answers 0 but still hands out the position, so a caller
            // must not take 0 to mean that the outputs are untouched. In the other refusals they
            // are.
            const bool gave = want || reason == 4;  // the position is given whenever X and Y are valid
            ok = got == want && (gave ? x == w0.x && y == w0.y && depth == uint16_t(w0.z) : x == 0x5A && y == 0x5A && depth == 0x5A);
            what << " reason " << reason;
        } else if (form == 9) {  // the unclamped depth of a word
            const uint32_t addr = uint32_t(pick({int32_t(ADDR), int32_t(ADDR), int32_t(NO_SHADOW)}));
            const uint32_t word = rng() % 3 ? w0.value : words();
            constexpr uint16_t need = PGXP_VALID_Z | PGXP_UNCLAMPED;
            // The lookup returns the depth itself, and 0 stands for none. It needs the preserved
            // projection as well as the mark on the word.
            const bool want = active && preserve && addr == ADDR && wcur && w0.value == word && (w0.flags & need) == need;
            ok = pgxp_get_unclamped_depth(addr, word) == (want ? w0.proj[2] : 0.0f);
        } else if (form == 10) {  // the projection record of a word
            const uint32_t addr = uint32_t(pick({int32_t(ADDR), int32_t(ADDR), int32_t(NO_SHADOW)}));
            const uint32_t word = rng() % 3 ? w0.value : words();
            float out[5] = {-1, -1, -1, -1, -1};  // one past the record: never written
            // A null output is allowed; the answer still tells whether there is a record.
            const bool null_out = rng() % 8 == 0;
            const int got = pgxp_load_projection(addr, word, null_out ? nullptr : out);
            constexpr uint16_t need = PGXP_VALID_X | PGXP_VALID_Y | PGXP_VALID_PROJ;
            const bool want = enabled && tracking && addr == ADDR && wcur && w0.value == word && (w0.flags & need) == need;
            ok = got == (want ? 1 : 0) &&
                 (want && !null_out ? std::equal(out, out + 4, w0.proj) : out[0] == -1 && out[3] == -1) && out[4] == -1;
        } else if (form == 11) {  // the end of a GTE command voids the scalars it replaced
            const uint32_t op = uint32_t(pick({OP_RTPS, OP_NCLIP, OP_MVMVA, OP_AVSZ3, OP_AVSZ4, OP_SQR, OP_RTPT}));
            const PGXPValue none{};
            const uint32_t regs[] = {1, 3, 5, 7, 8, 9, 10, 11, 24, 25, 26, 27, 28};
            for (uint32_t r : regs) { pgxp_test_seed_gte(2, r, &none, 0, 0.25 + r, 100 + r); }
            pgxp_gte_op_end(op);
            const bool keeps = op == OP_NCLIP || op == OP_MVMVA || op == OP_AVSZ3 || op == OP_AVSZ4;
            for (uint32_t r : regs) {
                double v = 0;
                // MAC0 goes with each of these commands. IR0 to IR3 and MAC1 to MAC3 go too,
                // unless the command is one of the four that keep them; the remaining registers of
                // the list stay in any case.
                const bool voided = r == 24 || (!keeps && ((r >= 8 && r <= 11) || (r >= 25 && r <= 27)));
                ok = ok && pgxp_debug_scalar(2, r, &v, nullptr) == (voided ? 0 : 1);
            }
            what << " op " << op;
        } else {  // the projection accept rule
            const uint32_t sxy = words() ^ uint32_t(pick({0, 0x1800, 0x03FF03FF, int32_t(0xFC00FC00u)}));
            const int32_t x = int32_t(int16_t(sxy)) * 65536 + pick({0, 0x8000, 0x10000, -0x8000, 0x48000, -0x40000});
            const int32_t y = int32_t(int16_t(sxy >> 16)) * 65536 + pick({0, 0x8000, 0x10000, -0x8000, 0x48000, -0x40000});
            auto axis = [&](int32_t p, uint32_t half) {
                const int32_t nat = int16_t(half);
                const uint32_t sign = nat < 0;
                const bool copies = ((half >> 11) & 1) == sign && ((half >> 12) & 1) == sign;
                const int64_t d = int64_t(p) - int64_t(nat) * 65536;
                // At the ends of the range, and for halves whose bits 11 and 12 do not copy the
                // sign, the rule falls back to equal integer parts, as the accept rule does.
                if (!preserve || nat < -1023 || nat > 1022 || !copies) return (p >> 16) == nat;
                return d >= -0x3FFFF && d <= 0x4FFFF;
            };
            const bool want = axis(x, sxy & 0xFFFF) && axis(y, sxy >> 16);
            // The verdict is counted with PGXP off or suppressed as well: it depends on the inputs
            // and the preserve switch alone.
            ++(want ? want_st.ppp_produced : want_st.ppp_window_fallback);
            ok = pgxp_ppp_accept(x, y, sxy) == (want ? 1 : 0);
            what << std::hex << " sxy " << sxy << " x " << x << " y " << y << std::dec;
        }
        // Nothing asked for an invalidation inside the scope, so closing it leaves the generation
        // alone and the shadows current for the comparison below.
        if (suppressed) { pgxp_suppress_end(); }
        for (uint32_t i = 0; i < 4; ++i) {
            bool cur;
            const PGXPValue got = entry(12 + i, &cur);
            ok = ok && same_entry(got, cur, want_fifo[i], want_fcur[i]);
        }
        bool cur;
        const PGXPValue gw = word_now(ADDR, &cur);
        // Runs after each form and covers the four FIFO entries, the word and the complete
        // statistics, so a side effect of one form on another's state does not pass unseen.
        ok = ok && same_entry(gw, cur, want_w, want_wcur) && same_stats(stats(), want_st);
        EXPECT_TRUE(ok) << what.str();
        if (!ok && ++failures > 5) { FAIL(); }
    }
    pgxp_set_enabled(1);
    pgxp_set_preserve_projection(0);
    pgxp_set_tolerance(0.5f);
}

// After every GTE command the CPU-mode scalars of MAC0 and (but for NCLIP, MVMVA, AVSZ3 and
// AVSZ4, which keep or set them) of IR0-IR3 and MAC1-MAC3 are voided.
TEST_F(Pgxp, CommandsVoidTheScalarsTheyReplace)
{
    pgxp_set_cpu_mode(1);
    struct Case {
        const char* what;
        uint32_t command;
        bool keeps;
    } cases[] = {{"RTPS", OP_RTPS | (1u << 19), false}, {"NCLIP", OP_NCLIP, true}, {"AVSZ3", OP_AVSZ3, true},
                 {"SQR", OP_SQR, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The registers start at 0, and the scalars below are recorded for that value. Where a
        // command leaves a register at 0, a scalar would still match by value, so it has to be
        // voided explicitly.
        CPUState g{};
        const PGXPValue none{};
        for (uint32_t r : {8u, 9u, 11u, 24u, 25u, 27u}) {
            pgxp_test_seed_gte(2, r, &none, 1, 1.25, gte_read_data(&g, r));
        }
        gte_execute(&g, c.command);
        double v;
        EXPECT_EQ(pgxp_debug_scalar(2, 24, &v, nullptr), 0) << "MAC0";
        for (uint32_t r : {8u, 9u, 11u, 25u, 27u}) {
            // The native value is checked too, since a scalar kept for a register that had changed
            // would prove nothing.
            const bool kept = pgxp_debug_scalar(2, r, &v, nullptr) == 1 && gte_read_data(&g, r) == 0;
            EXPECT_EQ(kept, c.keeps) << r;
        }
    }
    pgxp_set_cpu_mode(0);
}

// Register moves (ADD/ADDU/SUB/SUBU and OR with r0, MTHI/MTLO, MFHI/MFLO) and LUI over generated
// shadows and scalars, in CPU mode and outside it: the destination's shadow and scalar (and the
// other of HI and LO, untouched) against a reference written from the rules.
TEST_F(Pgxp, RegisterMovesCarryTheirSourceShadow)
{
    constexpr uint32_t T3 = 11, HI = 32, LO = 33;
    std::mt19937 rng(0x30E5);
    auto pick = [&](std::initializer_list<uint32_t> l) { return *(l.begin() + rng() % l.size()); };
    auto operand = [&]() {
        RegOperand o{};
        o.v = pick({5u, 0x7FF0u, 0x8000u, 0xFFFFu, 0x00050003u, 0xFFFB0010u, 0x12345678u});
        o.cur = rng() % 6 != 0;
        o.s.value = o.v ^ pick({0u, 0u, 0x1u, 0x10000u});
        o.s.x = int32_t(int16_t(o.s.value) * 65536 + int32_t(pick({0, 0x8000, 0x4000})));
        o.s.y = int32_t(o.s.value & 0xFFFF0000u) + int32_t(pick({0, 0x2000}));
        o.s.z = int16_t(pick({0, 11}));
        o.s.flags = uint16_t(rng() & 0x7F);
        if (rng() % 2) { o.s.flags |= PGXP_VALID_X | PGXP_VALID_Y; }
        // Gives the projection flag, which may be among the random ones, a record to stand for.
        o.s.proj[0] = 2.5f;
        o.has_sc = rng() % 3 == 0;
        o.sc = int32_t(o.v) + 0.375;
        return o;
    };
    auto seed = [&](uint32_t r, const RegOperand& o) {
        pgxp_test_seed_gpr(r, &o.s, o.cur);
        pgxp_test_seed_gpr_scalar(r, o.sc, o.has_sc ? o.v : ~o.v);
    };
    // What a move should leave: the source's shadow checked against the value moved, or a void one
    // for r0 and for stale sources.
    auto copy = [](const RegOperand* o, uint32_t v) { return o && o->cur ? ref_validate(o->s, v) : ref_void(v); };
    auto special = [](uint32_t rs, uint32_t rt, uint32_t rd, uint32_t funct) { return rs << 21 | rt << 16 | rd << 11 | funct; };
    int failures = 0;
    for (int n = 0; n < 6000; ++n) {
        const bool cpu_mode = rng() % 2;
        pgxp_set_cpu_mode(cpu_mode);
        // H and L are the contents of HI and LO, sources for MFHI and MFLO and witnesses for the
        // other moves. D is what the destination holds before the move.
        const RegOperand A = operand(), B = operand(), H = operand(), L = operand(), D = operand();
        seed(T4, A);
        seed(T5, B);
        seed(HI, H);
        seed(LO, L);
        // The destination holds a shadow and a scalar for the result the move gives: both must go.
        const int form = int(rng() % 6);  // 0 ADD(U) r0+rt, 1 ADD/SUB(U) rs-r0, 2 OR with r0, 3 MTHI/MTLO, 4 MFHI/MFLO, 5 LUI
        const bool r0_a = rng() % 4 == 0, r0_b = rng() % 4 == 0, hi = rng() % 2;
        // About one move in ten writes to r0, which must stay without a shadow and without a
        // scalar.
        const uint32_t dest_rd = rng() % 10 ? T3 : 0u;
        const RegOperand* ra = r0_a ? nullptr : &A;
        const RegOperand* rb = r0_b ? nullptr : &B;
        uint32_t word = 0, result = 0, a = 0, b = 0, dest = dest_rd;
        const RegOperand* src = nullptr;
        std::optional<double> want_sc;
        if (form == 0) {
            b = rb ? B.v : 0;
            word = special(0, rb ? uint32_t(T5) : 0u, dest_rd, pick({0x20u, 0x21u}));
            result = b;
            src = rb;
            if (auto sb = ref_scalar(rb)) { want_sc = 0.0 + *sb; }
        } else if (form == 1) {
            a = ra ? A.v : 0;
            const uint32_t f = pick({0x20u, 0x21u, 0x22u, 0x23u});
            word = special(ra ? uint32_t(T4) : 0u, 0, dest_rd, f);
            result = a;
            src = ra;
            if (auto sa = ref_scalar(ra)) { want_sc = f < 0x22 ? *sa + 0.0 : *sa - 0.0; }
        } else if (form == 2) {
            // r0 can stand on either side of the OR. If the other operand is r0 as well, both
            // fields are 0 and so is the result.
            const bool rs_zero = rng() % 2;
            const RegOperand* o = rs_zero ? rb : ra;
            const uint32_t r = o ? uint32_t(rs_zero ? T5 : T4) : 0u;
            word = rs_zero ? special(0, r, dest_rd, 0x25) : special(r, 0, dest_rd, 0x25);
            result = o ? o->v : 0;
            (rs_zero ? b : a) = result;
            src = o;
            want_sc = ref_scalar(o);
        } else if (form == 3) {
            a = ra ? A.v : 0;
            word = special(ra ? uint32_t(T4) : 0u, 0, 0, hi ? 0x11u : 0x13u);
            result = a;
            dest = hi ? HI : LO;
            // Unlike a plain register move, MTHI and MTLO carry the pair in CPU mode alone.
            src = cpu_mode ? ra : nullptr;
            want_sc = ref_scalar(ra);
        } else if (form == 4) {
            const RegOperand& from = hi ? H : L;
            // Now and then the reported value differs in its high half from the one recorded for
            // HI or LO. The pair can then lose its Y, and the scalar, which belongs to the whole
            // value, is not passed on.
            result = rng() % 4 ? from.v : from.v ^ 0x10000;
            word = special(0, 0, dest_rd, hi ? 0x10u : 0x12u);
            src = cpu_mode ? &from : nullptr;
            if (from.has_sc && from.v == result) { want_sc = from.sc; }
        } else {
            // The low half is an exact 0 and the high half is the immediate, so LUI gives a whole
            // pair in either mode, and no scalar.
            const uint32_t imm = pick({0x8000u, 0x0040u, 0xFFFFu});
            word = 0x0Fu << 26 | dest_rd << 16 | imm;
            result = imm << 16;
        }
        if (dest) {
            // The old pair is current and the scalar 1.5 is recorded for the result itself, so the
            // move has to replace them explicitly.
            pgxp_test_seed_gpr(dest, &D.s, 1);
            pgxp_test_seed_gpr_scalar(dest, 1.5, result);
        }
        // A move to HI is checked against LO, and a move to another destination against HI.
        const PGXPValue other_before = reg(dest == HI ? LO : HI);
        double other_sc_before = 0;
        const int other_has_before = pgxp_debug_scalar(1, dest == HI ? LO : HI, &other_sc_before, nullptr);
        psx_pgxp_alu(&cpu, word, result, a, b);

        PGXPValue want = form == 5 ? ref_void(result) : copy(src, result);
        if (form == 5) {
            want.y = int32_t(result);
            want.flags = PGXP_VALID_X | PGXP_VALID_Y;
        }
        // Whatever the operands were seeded with, these moves pass on scalars in CPU mode alone.
        if (!cpu_mode) { want_sc.reset(); }
        bool ok = true;
        if (dest == 0) {
            PGXPValue r0{};
            ok = pgxp_debug_shadow(1, 0, &r0) == 0 && pgxp_debug_scalar(1, 0, nullptr, nullptr) == 0;
        } else {
            double got_sc = 0;
            uint32_t got_native = 0;
            const int has = pgxp_debug_scalar(1, dest, &got_sc, &got_native);
            const bool want_has = want_sc.has_value();
            const double want_v = want_sc.value_or(0.0);
            ok = current(dest) && ref_same(reg(dest), want) && has == (want_has ? 1 : 0) &&
                 (!want_has || (got_sc == want_v && got_native == result));
            if (form == 5) { ok = ok && reg(dest).x == 0; }
        }
        // The other of HI and LO is never touched.
        double other_sc = 0;
        const uint32_t other = dest == HI ? LO : HI;
        ok = ok && ref_same(reg(other), other_before) && current(other) == (other == HI ? H.cur : L.cur) &&
             pgxp_debug_scalar(1, other, &other_sc, nullptr) == other_has_before && other_sc == other_sc_before;
        EXPECT_TRUE(ok) << "form " << form << " cpu " << cpu_mode << " dest " << dest << " r0 " << r0_a << r0_b
                        << " hi " << hi << std::hex << " word " << word << " result " << result << " got "
                        << reg(dest).flags << "/" << want.flags;
        if (!ok && ++failures > 5) { FAIL(); }
    }
    pgxp_set_cpu_mode(0);
}

// ORI into a register whose low half is 0: X comes from the operand's precise X when the
// immediate keeps its 11 bits, else it is the immediate itself.
TEST_F(Pgxp, OriOnAnEmptyLowHalfKeepsAPreciseX)
{
    constexpr uint32_t T3 = 11;
    struct Case {
        uint32_t imm;
        int32_t want_x;
    } cases[] = {{0x0800, 0x0800 * 65536 + 0x8000}, {0xF800, int32_t(0xF8000000u) + 0x8000}, {0x0010, 0x10 * 65536}};
    // The register holds X 0.5 for a native low half of 0. 0x0800 and 0xF800 set bits above the
    // coordinate, so the precise X moves up with them and keeps its fraction: 0x0800 gives 2048.5.
    // 0x0010 changes the coordinate itself, so the old fraction no longer applies and X is 16.0.
    for (const Case& c : cases) {
        PGXPValue s{};
        s.value = 0x00070000;
        s.x = 0x8000;
        s.y = 0x78000;
        s.flags = PGXP_VALID_X | PGXP_VALID_Y;
        pgxp_test_seed_gpr(T4, &s, 1);
        psx_pgxp_alu(&cpu, 0x0Du << 26 | T4 << 21 | T3 << 16 | c.imm, 0x00070000 | c.imm, 0x00070000, 0);
        const PGXPValue d = reg(T3);
        EXPECT_EQ(d.x, c.want_x) << std::hex << c.imm;
        EXPECT_EQ(d.y, 0x78000) << std::hex << c.imm;
        EXPECT_EQ(d.flags, PGXP_VALID_X | PGXP_VALID_Y) << std::hex << c.imm;
    }
}

// While the shadow is suppressed no hook changes a shadow or a scalar.
TEST_F(Pgxp, HooksChangeNothingWhileSuppressed)
{
    constexpr uint32_t T3 = 11;
    pgxp_set_cpu_mode(1);
    PGXPValue s{};
    s.value = 0x00050003;
    s.x = 0x38000;
    s.y = 0x58000;
    s.flags = PGXP_VALID_X | PGXP_VALID_Y;
    // The sources get current pairs, and T4 and IR1 a scalar of 3.5 for 3, so that outside the
    // scope the hooks below would have something to carry.
    pgxp_test_seed_gpr(T4, &s, 1);
    pgxp_test_seed_gpr_scalar(T4, 3.5, 3);
    pgxp_test_seed_gte(2, 9, &s, 1, 3.5, 3);
    pgxp_test_seed_word(ADDR, &s, 1);
    const PGXPValue none{};
    // The destinations start stale, so a current shadow found in one of them afterwards was
    // written by a hook.
    pgxp_test_seed_gpr(T3, &none, 0);
    pgxp_test_seed_gte(2, 0, &none, 0, 0, 1);
    pgxp_test_seed_gte(3, 5, &none, 0, 0, 1);
    // The kind of move stays in these words; the register fields are cleared so that each call can
    // fill in its own.
    const uint32_t mtc2 = ops[MTC2_T1_IR1] & ~(0x1Fu << 16 | 0x1Fu << 11);
    const uint32_t ctc2 = ops[CTC2_T1_0] & ~(0x1Fu << 16 | 0x1Fu << 11);
    const uint32_t mfc2 = ops[MFC2_T1_14] & ~(0x1Fu << 16 | 0x1Fu << 11);
    ASSERT_EQ(pgxp_suppress_begin(), 1);
    psx_pgxp_alu(&cpu, T4 << 21 | T3 << 11 | 0x21, 0x00050003, 0x00050003, 0);          // ADDU t3, t4, r0
    psx_pgxp_load(&cpu, 0x23u << 26 | T3 << 16, ADDR, 0x00050003);                       // LW t3
    psx_pgxp_store(&cpu, 0x2Bu << 26 | T4 << 16, ADDR + 4, 0x00050003);                  // SW t4
    psx_pgxp_cop2(&cpu, mtc2 | T4 << 16 | 0u << 11, 0x00050003, 0);                      // MTC2 t4, VXY0
    psx_pgxp_cop2(&cpu, ctc2 | T4 << 16 | 5u << 11, 0x00050003, 0);                      // CTC2 t4, TRX
    psx_pgxp_cop2(&cpu, mfc2 | T3 << 16 | 9u << 11, 0x00050003, 0);                      // MFC2 t3, IR1
    psx_pgxp_cop2(&cpu, ops[SWC2_14] & ~0xFFFFu, 0x00050003, ADDR + 8);                  // SWC2
    psx_pgxp_muldiv(&cpu, T4 << 21 | T4 << 16 | 0x18, 0, 9, 3, 3);                      // MULT t4, t4
    PgxpMvmvaInputs in{};  // rotation by the IR vector, whose IR1 has a precise scalar
    // With CPU mode on, a precise component in the IR vector would give MAC1 a scalar, so the
    // scope is what has to prevent it.
    in.v = 3;
    in.cv = 3;
    in.shift = 12;
    in.matrix[0] = 0x1000;
    in.vector[0] = 3;
    const int32_t mac[3] = {3, 0, 0};
    const int16_t ir[3] = {3, 0, 0};
    pgxp_gte_mvmva(&in, mac, ir, 0);
    pgxp_suppress_end();
    // Asked after the scope has ended, so the answers show what the stores hold and not an effect
    // of the scope on the reading.
    EXPECT_EQ(pgxp_debug_scalar(1, 33, nullptr, nullptr), 0);  // LO
    EXPECT_EQ(pgxp_debug_scalar(2, 25, nullptr, nullptr), 0);  // MAC1
    PGXPValue got{};
    EXPECT_EQ(pgxp_debug_shadow(1, T3, &got), 0);
    EXPECT_EQ(pgxp_debug_scalar(1, T3, nullptr, nullptr), 0);
    EXPECT_EQ(pgxp_debug_shadow(0, ADDR + 4, &got), 0);
    EXPECT_EQ(pgxp_debug_shadow(0, ADDR + 8, &got), 0);
    EXPECT_EQ(pgxp_debug_shadow(2, 0, &got), 0);
    EXPECT_EQ(pgxp_debug_shadow(3, 5, &got), 0);
    pgxp_set_cpu_mode(0);
}

// Capturing a word's shadow for a render pass and restoring it inside a checkpoint: which
// addresses are refused, what the record holds, and every condition restore checks.
TEST_F(Pgxp, WordShadowsCaptureAndRestoreAcrossACheckpoint)
{
    PGXPValue s{};
    s.value = 0x00050003;
    s.x = 0x38000;
    s.y = 0x58000;
    s.z = 40;
    s.flags = PGXP_VALID_X | PGXP_VALID_Y | PGXP_VALID_Z | PGXP_VALID_PROJ;
    s.proj[0] = 1.5f;
    s.proj[3] = 9.0f;
    constexpr uint32_t SCRATCH = 0x1F800010, DMA_ARENA = 0x80800010;
    pgxp_test_seed_word(ADDR, &s, 1);
    pgxp_test_seed_word(SCRATCH, &s, 1);
    pgxp_test_seed_word(DMA_ARENA, &s, 1);

    // Capture: refused for unaligned, KSEG2, the guest arena, an address without a shadow and no record.
    PGXPWordShadow rec{};
    struct Refused {
        uint32_t addr;
        const char* what;
    } refused[] = {{ADDR + 2, "unaligned"}, {0xC0100000, "above 0xBFFFFFFF"}, {0x1F000010, "guest arena"},
                   {0x1F801810, "I/O port"}, {0x1F000000, "guest arena start"}, {0x1F0FFFFC, "guest arena end"}};
    for (const Refused& r : refused) { EXPECT_EQ(pgxp_capture_word_shadow(r.addr, 0x00050003, &rec), 0) << r.what; }
    EXPECT_EQ(pgxp_capture_word_shadow(ADDR, 0x00050003, nullptr), 0);
    for (uint32_t a : {ADDR, ADDR | 0x20000000u, SCRATCH, DMA_ARENA}) {
        PGXPWordShadow c{};
        ASSERT_EQ(pgxp_capture_word_shadow(a, 0x00050003, &c), 1) << std::hex << a;
        EXPECT_EQ(c.addr, a & 0x1FFFFFFF);
        EXPECT_EQ(c.value, 0x00050003u);
        EXPECT_EQ(c.gen, pgxp_test_generation());
        EXPECT_EQ(c.valid, 1u);
        EXPECT_EQ(c.x, s.x);
        EXPECT_EQ(c.y, s.y);
        EXPECT_EQ(c.z, s.z);
        EXPECT_EQ(c.flags, s.flags);
        EXPECT_EQ(c.proj[0], 1.5f);
        EXPECT_EQ(c.proj[3], 9.0f);
    }
    // Another value, or a stale shadow: a record that is not valid and carries nothing.
    PGXPWordShadow other{};
    ASSERT_EQ(pgxp_capture_word_shadow(ADDR, 0x00050004, &other), 1);
    EXPECT_EQ(other.valid, 0u);
    EXPECT_EQ(other.x, 0);
    EXPECT_EQ(other.flags, 0);
    PGXPValue stale = s;
    pgxp_test_seed_word(ADDR + 12, &stale, 0);
    PGXPWordShadow st{};
    ASSERT_EQ(pgxp_capture_word_shadow(ADDR + 12, s.value, &st), 1);
    EXPECT_EQ(st.valid, 0u) << "a stale shadow";
    ASSERT_EQ(pgxp_capture_word_shadow(ADDR, 0x00050003, &rec), 1);

    // Restore needs an open checkpoint (even one whose generation the record has).
    pgxp_checkpoint_begin();
    pgxp_checkpoint_rollback();
    EXPECT_EQ(pgxp_restore_word_shadow(ADDR, 0x00050003, &rec), 0);
    pgxp_checkpoint_begin();
    pgxp_invalidate_word(ADDR);
    EXPECT_NE(pgxp_debug_shadow(0, ADDR, &s), 1);
    PGXPWordShadow bad = rec;
    bad.gen += 1;
    EXPECT_EQ(pgxp_restore_word_shadow(ADDR, 0x00050003, &bad), 0) << "another generation";
    bad = rec;
    bad.valid = 2;
    EXPECT_EQ(pgxp_restore_word_shadow(ADDR, 0x00050003, &bad), 0) << "valid 2";
    EXPECT_EQ(pgxp_restore_word_shadow(ADDR, 0x00050004, &rec), 0) << "another value";
    EXPECT_EQ(pgxp_restore_word_shadow(ADDR + 4, 0x00050003, &rec), 0) << "another address";
    EXPECT_EQ(pgxp_restore_word_shadow(ADDR + 2, 0x00050003, &rec), 0) << "unaligned";
    EXPECT_EQ(pgxp_restore_word_shadow(ADDR, 0x00050003, nullptr), 0) << "no record";
    EXPECT_EQ(pgxp_restore_relocated_word_shadow(0x1F801810, 0x00050003, &rec), 0) << "relocated to no shadow";
    EXPECT_EQ(pgxp_restore_relocated_word_shadow(ADDR + 6, 0x00050003, &rec), 0) << "relocated unaligned";
    EXPECT_EQ(pgxp_debug_shadow(0, ADDR, &s), 0);
    // The same address, or any address for the relocated form: the shadow comes back current.
    ASSERT_EQ(pgxp_restore_word_shadow(ADDR, 0x00050003, &rec), 1);
    ASSERT_EQ(pgxp_restore_relocated_word_shadow(ADDR + 8, 0x00050003, &rec), 1);
    for (uint32_t a : {ADDR, ADDR + 8}) {
        PGXPValue got{};
        ASSERT_EQ(pgxp_debug_shadow(0, a, &got), 1) << std::hex << a;
        EXPECT_EQ(got.value, 0x00050003u);
        EXPECT_EQ(got.x, 0x38000);
        EXPECT_EQ(got.y, 0x58000);
        EXPECT_EQ(got.z, 40);
        EXPECT_EQ(got.flags, rec.flags);
        EXPECT_EQ(got.proj[3], 9.0f);
    }
    // A record that is not valid clears the shadow.
    ASSERT_EQ(pgxp_restore_word_shadow(ADDR, 0x00050004, &other), 1);
    EXPECT_EQ(pgxp_debug_shadow(0, ADDR, &s), 0);
    EXPECT_EQ(s.flags, 0);
    // A valid record needs PGXP on.
    pgxp_set_enabled(0);
    EXPECT_EQ(pgxp_restore_relocated_word_shadow(SCRATCH, 0x00050003, &rec), 0) << "PGXP off";
    EXPECT_EQ(pgxp_restore_relocated_word_shadow(SCRATCH, 0x00050004, &other), 1) << "clearing needs no PGXP";
    pgxp_set_enabled(1);
    EXPECT_EQ(pgxp_restore_relocated_word_shadow(SCRATCH, 0x00050003, &rec), 1);
    pgxp_checkpoint_rollback();
    // The rollback puts back what the checkpoint saw: ADDR current, ADDR + 8 untouched (stale).
    PGXPValue back{};
    EXPECT_EQ(pgxp_debug_shadow(0, ADDR, &back), 1);
    EXPECT_EQ(back.x, 0x38000);
    EXPECT_EQ(pgxp_debug_shadow(0, ADDR + 8, &back), 0);
}

// A projective render scope turns PGXP and CPU mode on for its length and puts both back.
TEST_F(Pgxp, ProjectiveScopeTurnsPgxpOnAndRestores)
{
    EXPECT_EQ(pgxp_projective_scope_begin(nullptr), 0);
    for (int was_enabled : {0, 1}) {
        for (int was_cpu : {0, 1}) {
            SCOPED_TRACE(was_enabled * 10 + was_cpu);
            pgxp_set_enabled(was_enabled);
            pgxp_set_cpu_mode(was_cpu);
            PgxpProjectiveScope scope{};
            ASSERT_EQ(pgxp_projective_scope_begin(&scope), 1);
            EXPECT_EQ(pgxp_enabled(), 1);
            EXPECT_EQ(pgxp_active(), 1);
            EXPECT_EQ(pgxp_cpu_mode(), 1);
            EXPECT_EQ(pgxp_projective_scope_begin(&scope), 0) << "already open";
            const uint32_t gen = pgxp_test_generation();
            pgxp_projective_scope_end(&scope);
            EXPECT_EQ(scope.open, 0);
            EXPECT_EQ(pgxp_enabled(), was_enabled);
            EXPECT_EQ(pgxp_cpu_mode(), was_cpu);
            EXPECT_EQ(pgxp_test_generation(), was_enabled ? gen : gen + 1) << "turning off invalidates";
            pgxp_set_enabled(1);
            pgxp_set_cpu_mode(!was_cpu);
            pgxp_projective_scope_end(&scope);  // a closed scope: nothing
            EXPECT_EQ(pgxp_enabled(), 1);
            EXPECT_EQ(pgxp_cpu_mode(), !was_cpu);
        }
    }
    pgxp_projective_scope_end(nullptr);
    pgxp_set_enabled(1);
    pgxp_set_cpu_mode(0);
}

// A mod's request: CPU mode and culling count only with the request to enable; taking clears it.
TEST_F(Pgxp, ModRequestIsReadAndTaken)
{
    struct Case {
        int enable, cpu, cull;
        int want, want_cpu, want_cull;
    } cases[] = {{1, 1, 0, 1, 1, 0}, {1, 0, 1, 1, 0, 1}, {0, 1, 1, 0, 0, 0}, {1, 1, 1, 1, 1, 1}};
    for (const Case& c : cases) {
        pgxp_mod_request(c.enable, c.cpu, c.cull);
        int32_t cpu = -1, cull = -1;
        EXPECT_EQ(pgxp_mod_requested(&cpu, &cull), c.want);
        EXPECT_EQ(cpu, c.want_cpu);
        EXPECT_EQ(cull, c.want_cull);
        EXPECT_EQ(pgxp_mod_requested(nullptr, nullptr), c.want) << "reading leaves it";
        cpu = cull = -1;
        EXPECT_EQ(pgxp_mod_request_take(&cpu, &cull), c.want);
        EXPECT_EQ(cpu, c.want_cpu);
        EXPECT_EQ(cull, c.want_cull);
        EXPECT_EQ(pgxp_mod_requested(&cpu, &cull), 0) << "taking clears it";
        EXPECT_EQ(cpu + cull, 0);
    }
}

// The generation wrapping to 0 clears every store, marks an open checkpoint lossy (its rollback
// then invalidates) and starts again at 1.
TEST_F(Pgxp, GenerationWrapClearsEveryStore)
{
    PGXPValue s{};
    s.value = 7;
    s.x = 0x78000;
    s.flags = PGXP_VALID_X | PGXP_VALID_Y;
    pgxp_test_seed_word(ADDR, &s, 1);
    pgxp_test_seed_word(0x1F800020, &s, 1);
    pgxp_test_seed_gpr(T1, &s, 1);
    pgxp_test_seed_gpr_scalar(T1, 7.5, 7);
    pgxp_test_seed_gte(2, 9, &s, 1, 7.5, 7);
    pgxp_test_seed_gte(3, 5, &s, 1, 7.5, 7);
    pgxp_test_set_generation(0xFFFFFFFFu);
    pgxp_test_seed_word(ADDR + 4, &s, 1);  // current in the last generation
    PGXPWordShadow rec{};
    ASSERT_EQ(pgxp_capture_word_shadow(ADDR + 4, 7, &rec), 1);
    pgxp_checkpoint_begin();
    pgxp_invalidate_all();
    EXPECT_EQ(pgxp_test_generation(), 1u);
    EXPECT_EQ(pgxp_restore_word_shadow(ADDR + 4, 7, &rec), 0) << "a lossy checkpoint restores nothing";
    PGXPValue got{};
    // Cleared: every store holds zeros (a store that survived would still hold the value 7).
    for (uint32_t a : {ADDR, ADDR + 4, 0x1F800020u}) {
        pgxp_debug_shadow(0, a, &got);
        EXPECT_EQ(got.value | got.flags | uint32_t(got.x), 0u) << std::hex << a;
    }
    pgxp_debug_shadow(1, T1, &got);
    EXPECT_EQ(got.value | got.flags | uint32_t(got.x), 0u);
    EXPECT_EQ(pgxp_debug_scalar(1, T1, nullptr, nullptr), 0);
    pgxp_debug_shadow(2, 9, &got);
    EXPECT_EQ(got.value | got.flags, 0u);
    pgxp_debug_shadow(3, 5, &got);
    EXPECT_EQ(got.value | got.flags, 0u);
    // The checkpoint was marked lossy: its rollback restores the saved registers and generation
    // (0xFFFFFFFF), then invalidates, which wraps and clears once more.
    pgxp_checkpoint_rollback();
    EXPECT_EQ(pgxp_test_generation(), 1u);
    EXPECT_EQ(pgxp_debug_shadow(1, T1, &got), 0);
    EXPECT_EQ(got.value | got.flags, 0u);
    // In generation 1 again, a word invalidated alone is no longer current.
    ASSERT_EQ(pgxp_active(), 1);
    pgxp_test_seed_word(ADDR, &s, 1);
    ASSERT_EQ(pgxp_debug_shadow(0, ADDR, &got), 1);
    pgxp_invalidate_word(ADDR);
    EXPECT_EQ(pgxp_debug_shadow(0, ADDR, &got), 0);
}

// SWC2 of an XY register with flag bits: the shadow moves by the halves' difference and is
// refused only when that leaves the 32-bit range (the ends themselves are kept).
TEST_F(Pgxp, FlaggedStoreKeepsTheEndsOfThe32BitRange)
{
    struct Case {
        int32_t x, y;
        uint32_t native, stored;
        bool kept;
    } cases[] = {
        {-0x78000000, 0x10000, 0x00010003, 0x0001F803, true},   // X lands on INT32_MIN
        {-0x78000001, 0x10000, 0x00010003, 0x0001F803, false},  // one below
        {0x77FFFFFF, 0x10000, 0x0001FFFB, 0x000107FB, true},    // X lands on INT32_MAX
        {0x78000000, 0x10000, 0x0001FFFB, 0x000107FB, false},   // one above
        {0x30000, -0x78000000, 0x00010003, 0xF8010003, true},   // Y on INT32_MIN
        {0x30000, -0x78000001, 0x00010003, 0xF8010003, false},
        {0x30000, 0x77FFFFFF, 0xFFFB0003, 0x07FB0003, true},    // Y on INT32_MAX
        {0x30000, 0x78000000, 0xFFFB0003, 0x07FB0003, false},
    };
    for (const Case& c : cases) {
        pgxp_invalidate_all();
        pgxp_test_seed_gte_sxy(2, c.native, c.x, c.y, 5, 1);
        EXPECT_EQ(pgxp_store_flagged_gte_sxy(ADDR, 14, c.native, c.stored), c.kept ? 1 : 0) << std::hex << c.x << " " << c.y;
        PGXPValue w{};
        EXPECT_EQ(pgxp_debug_shadow(0, ADDR, &w), c.kept ? 1 : 0);
        if (c.kept) {
            const int64_t dx = int64_t(int16_t(c.stored)) - int16_t(c.native);
            const int64_t dy = int64_t(int16_t(c.stored >> 16)) - int16_t(c.native >> 16);
            EXPECT_EQ(w.x, c.x + dx * 65536);
            EXPECT_EQ(w.y, c.y + dy * 65536);
            EXPECT_EQ(w.value, c.stored);
        }
    }
}

// Which addresses have a word shadow, at each end of each store: main RAM (through the RAM mask),
// the mod GPU-DMA arena, the mod guest arena and the scratchpad; nothing else. Each store is its
// own: a word seeded in one is not seen at the same offset of another.
TEST_F(Pgxp, WordShadowStoresEndWhereTheirRangesEnd)
{
    struct Case {
        uint32_t addr;
        bool shadowed;
    } cases[] = {
        {0x80000000, true},  {0x807FFFFC, true},  {0x80800000, true},  {0x80FFFFFC, true},  {0x81000000, false},
        {0x9EFFFFFC, false}, {0x9F000000, true},  {0x9F0FFFFC, true},  {0x9F100000, false}, {0x1F7FFFFC, false},
        {0x1F800000, true},  {0x1F8003FC, true},  {0x1F800400, false}, {0xBF801810, false},
    };
    PGXPValue s{};
    s.flags = PGXP_VALID_X | PGXP_VALID_Y;
    for (const Case& c : cases) {
        pgxp_invalidate_all();
        s.value = c.addr;
        s.x = int32_t(c.addr >> 4);
        pgxp_test_seed_word(c.addr, &s, 1);
        PGXPValue got{};
        EXPECT_EQ(pgxp_debug_shadow(0, c.addr, &got), c.shadowed ? 1 : 0) << std::hex << c.addr;
        if (!c.shadowed) { continue; }
        EXPECT_EQ(got.x, s.x) << std::hex << c.addr;
        // The other stores' words at offset 0 and at the same offset stay void.
        const uint32_t off = c.addr & 0x3FC;
        for (uint32_t base : {0x80000000u, 0x80800000u, 0x9F000000u, 0x1F800000u}) {
            const uint32_t other = base + off;
            if ((other & 0x1FFFFC00u) == (c.addr & 0x1FFFFC00u)) { continue; }
            EXPECT_EQ(pgxp_debug_shadow(0, other, &got), 0) << std::hex << c.addr << " seen at " << other;
            EXPECT_EQ(pgxp_debug_shadow(0, base, &got), 0) << std::hex << c.addr << " seen at " << base;
        }
    }
    // RAM mirrors share their word; the scratchpad wraps its 256 words only inside its own range.
    pgxp_invalidate_all();
    s.x = 0x12345;
    pgxp_test_seed_word(0x80000010, &s, 1);
    PGXPValue got{};
    EXPECT_EQ(pgxp_debug_shadow(0, 0x80200010, &got), 1) << "a RAM mirror";
    EXPECT_EQ(pgxp_debug_shadow(0, 0xA0000010, &got), 1) << "KSEG1";
}

// Session arming over the environment (unset, on, off), the settings, their explicit and blocked
// flags and a mod's request: the four decisions, the switches applied and the inputs reported.
TEST(PgxpSession, ArmingDecisionsFollowEnvironmentSettingsAndModRequest)
{
    const char* const names[4] = {"PSX_GEOMETRY_CORRECTION", "PSX_PERSPECTIVE_TEXTURING", "PSX_PGXP_CPU_MODE",
                                  "PSX_PGXP_CULLING"};
    struct Case {
        const char* what;
        const char* env[4];  // geometry, perspective, CPU mode, culling; nullptr: unset
        // Settings: geometry, perspective, CPU mode, defaults blocked, culling blocked, geometry
        // explicit, perspective explicit.
        int g, p, cpu, blocked, cull_blocked, g_explicit, p_explicit;
        int mod, mod_cpu, mod_cull;
        int32_t want;  // 1 geometry, 2 perspective, 4 culling, 8 CPU mode
        int32_t env_seen[4];
    } cases[] = {
        {"nothing", {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {-1, -1, -1, -1}},
        {"settings", {}, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1 | 2 | 8, {-1, -1, -1, -1}},
        {"settings, defaults blocked", {}, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, {-1, -1, -1, -1}},
        {"mod, defaults blocked", {}, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1 | 2 | 4 | 8, {-1, -1, -1, -1}},
        {"mod without its CPU and cull flags", {}, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1 | 2, {-1, -1, -1, -1}},
        {"mod, geometry explicitly off", {}, 0, 0, 0, 0, 0, 1, 0, 1, 1, 1, 2 | 8, {-1, -1, -1, -1}},
        {"mod, culling blocked", {}, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1 | 2, {-1, -1, -1, -1}},
        {"perspective explicitly off with a mod", {}, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, {-1, -1, -1, -1}},
        {"environment off beats settings", {"0", "0", "0", nullptr}, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, {0, 0, 0, -1}},
        {"environment on beats settings", {"1", "yes", "2", "1"}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 | 2 | 4 | 8, {1, 1, 1, 1}},
        {"empty and 0-led values are off", {"", "01", "", "0"}, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 0, {0, 0, 0, 0}},
        {"culling on needs geometry", {"0", nullptr, nullptr, "1"}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {0, -1, -1, 1}},
        {"culling off in the environment beats the mod", {"1", nullptr, nullptr, "0"}, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1 | 2,
         {1, -1, -1, 0}},
    };
    // The GPU's texture-correction switch receives the perspective decision.
    static int32_t texture = -1;
    GteNeighbourHooks hooks{};
    hooks.texture_correction_set = [](int32_t on) {
        texture = on;
        return int32_t(1);
    };
    gte_set_neighbour_hooks(&hooks);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int k = 0; k < 4; ++k) {
            if (c.env[k]) {
                setenv(names[k], c.env[k], 1);
            } else {
                unsetenv(names[k]);
            }
        }
        psx_pgxp_session_reset();
        if (c.mod) { pgxp_mod_request(1, c.mod_cpu, c.mod_cull); }
        PgxpSessionSettings st{};
        st.geometry_correction = c.g;
        st.perspective_texturing = c.p;
        st.cpu_mode = c.cpu;
        st.defaults_blocked = c.blocked;
        st.culling_blocked = c.cull_blocked;
        st.geometry_correction_explicit = c.g_explicit;
        st.perspective_texturing_explicit = c.p_explicit;
        PgxpSessionReport rep{};
        EXPECT_EQ(psx_pgxp_session_arm(&st, &rep), c.want);
        EXPECT_EQ(gte_geometry_correction_enabled(), (c.want & 1) ? 1 : 0);
        EXPECT_EQ(pgxp_culling(), (c.want & 4) ? 1 : 0);
        EXPECT_EQ(pgxp_cpu_mode(), (c.want & 8) ? 1 : 0);
        EXPECT_EQ(rep.env_geometry, c.env_seen[0]);
        EXPECT_EQ(rep.env_perspective, c.env_seen[1]);
        EXPECT_EQ(rep.env_cpu, c.env_seen[2]);
        EXPECT_EQ(rep.env_culling, c.env_seen[3]);
        EXPECT_EQ(rep.mod_request, c.mod);
        EXPECT_EQ(rep.mod_cpu, c.mod && c.mod_cpu);
        EXPECT_EQ(rep.mod_cull, c.mod && c.mod_cull);
        EXPECT_EQ(rep.setting_geometry, c.g);
        EXPECT_EQ(rep.setting_perspective, c.p);
        EXPECT_EQ(rep.setting_cpu, c.cpu);
        EXPECT_EQ(rep.defaults_blocked, c.blocked);
        EXPECT_EQ(rep.culling_blocked, c.cull_blocked);
        EXPECT_EQ(rep.geometry_explicit, c.g_explicit);
        EXPECT_EQ(rep.perspective_explicit, c.p_explicit);
        EXPECT_EQ(pgxp_mod_requested(nullptr, nullptr), 0) << "the request is taken";
        EXPECT_EQ(texture, (c.want & 2) ? 1 : 0);
    }
    gte_set_neighbour_hooks(nullptr);
    for (const char* n : names) { unsetenv(n); }
    // The tolerance, fallback and preserve settings: applied when given, else their defaults.
    PgxpSessionSettings st{};
    st.tolerance = 1.5f;
    st.tolerance_given = 1;
    st.position_fallback = 0;
    st.position_fallback_given = 1;
    st.preserve_projection = 1;
    psx_pgxp_session_arm(&st, nullptr);
    EXPECT_EQ(pgxp_tolerance(), 1.5f);
    EXPECT_EQ(pgxp_position_fallback(), 0);
    EXPECT_EQ(pgxp_preserve_projection(), 1);
    EXPECT_EQ(psx_pgxp_session_arm(nullptr, nullptr), 0) << "no settings: all off";
    EXPECT_EQ(pgxp_tolerance(), 0.5f);
    EXPECT_EQ(pgxp_position_fallback(), 1);
    EXPECT_EQ(pgxp_preserve_projection(), 0);
    pgxp_set_cpu_mode(0);
}

// The switches: any value on is 1; enabling or a change of projection tracking invalidates every
// shadow once; an unchanged setting does not.
TEST_F(Pgxp, SwitchesNormaliseAndInvalidateOnlyOnAChange)
{
    EXPECT_EQ(pgxp_set_enabled(5), 1);
    EXPECT_EQ(pgxp_enabled(), 1);
    uint32_t gen = pgxp_test_generation();
    pgxp_set_enabled(1);
    EXPECT_EQ(pgxp_test_generation(), gen) << "unchanged";
    pgxp_set_projection_tracking(0);
    gen = pgxp_test_generation();
    pgxp_set_projection_tracking(7);
    EXPECT_EQ(pgxp_projection_tracking(), 1);
    EXPECT_EQ(pgxp_test_generation(), gen + 1) << "a change";
    pgxp_set_projection_tracking(1);
    EXPECT_EQ(pgxp_test_generation(), gen + 1) << "unchanged";
    pgxp_set_projection_tracking(0);
    EXPECT_EQ(pgxp_test_generation(), gen + 2);
    pgxp_set_cpu_mode(3);
    EXPECT_EQ(pgxp_cpu_mode(), 1);
    pgxp_set_culling(9);
    EXPECT_EQ(pgxp_culling(), 1);
    pgxp_set_culling(0);
    pgxp_set_cpu_mode(0);
}

// Suppression and checkpoints together: one scope defers an invalidation, an unmatched end is
// refused, a word is not invalidated while suppressed; a nested checkpoint rolls back with the
// outer one only, and a rollback restores the suppression depth, the deferred mark and activity.
TEST_F(Pgxp, CheckpointsRestoreSuppressionAndNestOnce)
{
    EXPECT_EQ(pgxp_suppress_end(), 0) << "no scope to end";
    EXPECT_EQ(pgxp_active(), 1);
    EXPECT_EQ(pgxp_test_suppress_depth(), 0);
    uint32_t gen = pgxp_test_generation();
    PGXPValue s{};
    s.value = 5;
    s.x = 0x58000;
    s.flags = PGXP_VALID_X | PGXP_VALID_Y;
    pgxp_test_seed_word(ADDR, &s, 1);
    ASSERT_EQ(pgxp_suppress_begin(), 1);
    pgxp_invalidate_all();
    pgxp_invalidate_word(ADDR);  // not while suppressed
    EXPECT_EQ(pgxp_test_generation(), gen) << "deferred";
    EXPECT_EQ(pgxp_debug_shadow(0, ADDR, &s), 1);
    EXPECT_EQ(pgxp_suppress_end(), 0);
    EXPECT_EQ(pgxp_test_generation(), gen + 1);

    // Nested checkpoints: only the outermost rollback acts, and it restores what the outer saw.
    gen = pgxp_test_generation();
    pgxp_test_seed_word(ADDR, &s, 1);
    pgxp_checkpoint_begin();
    s.x = 0x68000;
    pgxp_test_seed_word(ADDR, &s, 1);
    pgxp_checkpoint_begin();
    pgxp_test_seed_word(ADDR + 4, &s, 1);
    pgxp_checkpoint_rollback();
    EXPECT_EQ(pgxp_debug_shadow(0, ADDR + 4, &s), 1) << "the inner rollback does nothing";
    pgxp_checkpoint_rollback();
    EXPECT_EQ(pgxp_debug_shadow(0, ADDR, &s), 1);
    EXPECT_EQ(s.x, 0x58000);
    EXPECT_EQ(pgxp_debug_shadow(0, ADDR + 4, &s), 0);
    PGXPValue r{};
    r.value = 9;
    r.flags = PGXP_VALID_X;
    pgxp_test_seed_gpr(T1, &r, 1);
    pgxp_checkpoint_rollback();  // none open: nothing
    EXPECT_EQ(pgxp_debug_shadow(0, ADDR, &s), 1);
    EXPECT_EQ(pgxp_debug_shadow(1, T1, &r), 1) << "registers are not restored";
    EXPECT_EQ(r.value, 9u);

    // Begun inside a scope with an invalidation deferred; inside, the scope ends (applying it).
    // The rollback restores the generation, the scope and the deferred mark: ending the scope
    // again applies the invalidation once.
    ASSERT_EQ(pgxp_suppress_begin(), 1);
    pgxp_invalidate_all();
    pgxp_checkpoint_begin();
    pgxp_suppress_end();
    EXPECT_EQ(pgxp_test_generation(), gen + 1);
    EXPECT_EQ(pgxp_active(), 1);
    pgxp_suppress_begin();
    pgxp_suppress_begin();
    pgxp_checkpoint_rollback();
    EXPECT_EQ(pgxp_test_generation(), gen);
    EXPECT_EQ(pgxp_test_suppress_depth(), 1);
    EXPECT_EQ(pgxp_active(), 0);
    EXPECT_EQ(pgxp_suppress_end(), 0);
    EXPECT_EQ(pgxp_test_generation(), gen + 1) << "the deferred invalidation, once";
    EXPECT_EQ(pgxp_active(), 1);
    // A checkpoint begun outside any scope makes a rollback end scopes opened inside.
    pgxp_checkpoint_begin();
    pgxp_suppress_begin();
    pgxp_checkpoint_rollback();
    EXPECT_EQ(pgxp_active(), 1);
    EXPECT_EQ(pgxp_test_suppress_depth(), 0);
    pgxp_get_stats(nullptr);  // no record to fill
}

// The ordering-table hints kept for mods: an address is kept only in the 0x800F0000 block (the
// answer is always the address with its offset bits cleared); a CODE-tagged one is answered first.
TEST(PgxpHints, OrderingTableHintsKeepOnlyTheirBlock)
{
    auto fourcc = [](const char* s) {
        return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
               uint32_t(uint8_t(s[3])) << 24;
    };
    // Before any CODE table: an untagged table of the block, then BOX_ over it and GLOW over BOX_.
    EXPECT_EQ(psx_vz_wood_batch_ot(), 0u);
    EXPECT_EQ(psx_vz_note_wood_batch_ot(0x800E0010u), 0x800E0000u);
    EXPECT_EQ(psx_vz_wood_batch_ot(), 0u) << "another block is not noted";
    psx_vz_note_wood_batch_ot(0x800F0010u);
    EXPECT_EQ(psx_vz_wood_batch_ot(), 0x800F0010u);
    psx_vz_note_wood_batch_ot_tagged(0x800F0020u, fourcc("BOX_"));
    EXPECT_EQ(psx_vz_wood_batch_ot(), 0x800F0020u);
    psx_vz_note_wood_batch_ot(0x800F0028u);
    EXPECT_EQ(psx_vz_wood_batch_ot(), 0x800F0020u) << "BOX_ stays over a later untagged table";
    psx_vz_note_wood_batch_ot_tagged(0x800F0030u, fourcc("GLOW"));
    EXPECT_EQ(psx_vz_wood_batch_ot(), 0x800F0030u);
    EXPECT_EQ(psx_vz_note_wood_batch_ot(0x800F1234u), 0x800F0000u);
    EXPECT_EQ(psx_vz_note_wood_batch_ot(0x800E1234u), 0x800E0000u);
    EXPECT_EQ(psx_vz_note_wood_batch_ot_tagged(0x800F0040u, fourcc("CODE")), 0x800F0000u);
    EXPECT_EQ(psx_vz_wood_batch_ot(), 0x800F0040u);
    // Tagged addresses outside the block, and other tags, do not replace the CODE entry.
    EXPECT_EQ(psx_vz_note_wood_batch_ot_tagged(0x800E0080u, fourcc("CODE")), 0x800E0000u);
    psx_vz_note_wood_batch_ot_tagged(0x800F0100u, fourcc("GLOW"));
    psx_vz_note_wood_batch_ot_tagged(0x800F0200u, fourcc("BOX_"));
    psx_vz_note_wood_batch_ot_tagged(0x800F0300u, fourcc("XXXX"));
    psx_vz_note_wood_batch_ot(0x800F0400u);
    EXPECT_EQ(psx_vz_wood_batch_ot(), 0x800F0040u);
    psx_vz_note_wood_batch_ot_tagged(0x800F0044u, fourcc("CODE"));
    EXPECT_EQ(psx_vz_wood_batch_ot(), 0x800F0044u);
    psx_vz_note_sibling_ot_hint(0x800F7FFCu);
    EXPECT_EQ(psx_vz_sibling_ot_hint(), 0x800F7FFCu);
}

TEST(PgxpSession, CullingEnvironmentNeedsGeometryCorrection)
{
    setenv("PSX_PGXP_CULLING", "1", 1);
    PgxpSessionSettings st{};
    st.geometry_correction_explicit = 1;
    PgxpSessionReport rep{};
    int32_t r = psx_pgxp_session_arm(&st, &rep);
    EXPECT_EQ(pgxp_culling(), 0);
    EXPECT_EQ(rep.env_culling, 1);
    st.geometry_correction = 1;
    r = psx_pgxp_session_arm(&st, &rep);
    EXPECT_EQ(pgxp_culling(), 1);
    EXPECT_EQ(r & 1, 1);
    EXPECT_EQ(pgxp_enabled(), 1);
    unsetenv("PSX_PGXP_CULLING");
    st.geometry_correction = 0;
    psx_pgxp_session_arm(&st, nullptr);
    EXPECT_EQ(gte_geometry_correction_enabled(), 0);
}

}  // namespace

namespace {

// The precision shadow's switches and records at process start, before any
// session arms it: checked in a child run of this program, since the fixtures
// here set the switches first.
TEST(PgxpAtStart, EverySwitchStartsOffOrAtItsDefault)
{
    if (std::getenv("PGXP_AT_START_CHILD")) {
        EXPECT_EQ(pgxp_enabled(), 0);
        EXPECT_EQ(pgxp_active(), 0);
        EXPECT_EQ(pgxp_cpu_mode(), 0);
        EXPECT_EQ(pgxp_projection_tracking(), 0);
        EXPECT_EQ(pgxp_tolerance(), 0.5f);
        EXPECT_EQ(pgxp_position_fallback(), 1);
        EXPECT_EQ(pgxp_preserve_projection(), 0);
        EXPECT_EQ(pgxp_culling(), 0);
        int32_t cpu = 7, cull = 7;
        EXPECT_EQ(pgxp_mod_requested(&cpu, &cull), 0);
        EXPECT_EQ(cpu, 0);
        EXPECT_EQ(cull, 0);
        EXPECT_EQ(pgxp_test_generation(), 1u);
        EXPECT_EQ(pgxp_test_suppress_depth(), 0);
        const uint8_t* base = nullptr;
        uint32_t capacity = 0;
        EXPECT_EQ(pgxp_tri_ring(&base, &capacity), 0u);
        EXPECT_EQ(pgxp_store_ring(&base, &capacity), 0u);
        EXPECT_EQ(pgxp_word_miss_ring(&base, &capacity), 0u);
        EXPECT_EQ(psx_vz_wood_batch_ot(), 0u);
        EXPECT_EQ(psx_vz_sibling_ot_hint(), 0u);
        // No invalidation is waiting: a suppression scope alone moves no generation.
        pgxp_suppress_begin();
        pgxp_suppress_end();
        EXPECT_EQ(pgxp_test_generation(), 1u);
        // Switched on, the shadow gets its store ring; the other rings are fixed.
        EXPECT_EQ(capacity, 8192u);
        pgxp_tri_ring(&base, &capacity);
        EXPECT_EQ(capacity, 65536u);
        pgxp_store_ring(&base, &capacity);
        EXPECT_EQ(capacity, 0u);
        ASSERT_EQ(pgxp_set_enabled(1), 1);
        EXPECT_EQ(pgxp_test_generation(), 2u);
        pgxp_store_ring(&base, &capacity);
        EXPECT_NE(base, nullptr);
        EXPECT_EQ(capacity, 0x40000u);
        pgxp_set_enabled(0);
        return;
    }
    EXPECT_TRUE(passes_in_a_fresh_process("PGXP_AT_START_CHILD=1", "PgxpAtStart.*"));
}

}  // namespace
