// The PGXP precision shadow: GTE projection to memory and back to the GPU's
// vertex lookup, the propagation rules for loads, stores, moves and ALU
// operations, and the scopes that invalidate or roll shadows back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"

using namespace Lumivane::GTE;

namespace {

// Instruction words assembled from tests/guest/gte/pgxp_ops.S, by position.
enum Slot {
    LUI_T0, ORI_T0, SH_T1_HI, ADDIU_T2, ADDU_T3_T4_T5, SRL_T6_T7, MULT_S0_S1, MFLO_S2, SW_T1, LW_T1, SWC2_14,
    LWC2_14, MTC2_T1_IR1, MFC2_T1_14, SLL_T6_T7, ADDU_T3_ZERO_T5, AND_T3_T4_T5,
};
enum Reg : uint32_t { T0 = 8, T1 = 9, T2 = 10, T4 = 12, T5 = 13, T6 = 14, T7 = 15 };

std::vector<uint32_t> load_ops()
{
    std::ifstream f(GUEST_DIR "/pgxp_ops.bin", std::ios::binary);
    std::vector<uint32_t> words;
    uint8_t b[4];
    while (f.read(reinterpret_cast<char*>(b), 4)) words.push_back(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
    return words;
}

// Replaces rt of an assembled word (the tests seed shadows into several registers).
uint32_t with_rt(uint32_t word, uint32_t rt) { return (word & ~(31u << 16)) | (rt << 16); }

constexpr uint32_t ADDR = 0x80100000;

struct Pgxp : ::testing::Test {
    void SetUp() override
    {
        ops = load_ops();
        ASSERT_GT(ops.size(), size_t(AND_T3_T4_T5));
        gte_geometry_correction_set(0);
        ASSERT_EQ(pgxp_set_enabled(1), 1);
        pgxp_set_cpu_mode(0);
        pgxp_set_tolerance(0.5f);
        pgxp_set_position_fallback(1);
        pgxp_set_preserve_projection(0);
        pgxp_invalidate_all();
    }
    void TearDown() override { pgxp_set_cpu_mode(0); }

    // Gives general register r a coordinate shadow {x, y} recorded for value, through MFC2.
    void seed_reg(uint32_t r, uint32_t value, int32_t x, int32_t y, uint16_t depth = 0)
    {
        pgxp_test_seed_gte_sxy(2, value, x, y, depth, 1);
        psx_pgxp_cop2(&cpu, with_rt(ops[MFC2_T1_14], r), value, 0);
    }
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
    bool current(uint32_t r)
    {
        PGXPValue v;
        return pgxp_debug_shadow(1, r, &v) == 1;
    }

    std::vector<uint32_t> ops;
    CPUState cpu{};
};

TEST_F(Pgxp, ProjectedVertexStoredBySwc2ReachesTheGpuLookup)
{
    // Identity rotation, H = 341 over SZ3 = 512: the projection has a fraction.
    gte_write_ctrl(&cpu, 0, 0x1000);
    gte_write_ctrl(&cpu, 2, 0x1000);
    gte_write_ctrl(&cpu, 4, 0x1000);
    gte_write_ctrl(&cpu, 7, 512);
    gte_write_ctrl(&cpu, 24, 160 << 16);
    gte_write_ctrl(&cpu, 25, 120 << 16);
    gte_write_ctrl(&cpu, 26, 341);
    gte_write_data(&cpu, 0, (uint32_t(uint16_t(-37)) << 16) | 101);
    gte_write_data(&cpu, 1, 0);
    gte_execute(&cpu, OP_RTPS | (1u << 19));

    uint32_t flags = 0;
    int64_t q = gte_divide(341, 512, &flags);
    int64_t px = q * 101 + (160 << 16), py = q * -37 + (120 << 16);
    uint32_t sxy = gte_read_data(&cpu, 14);
    int32_t nx = int16_t(sxy & 0xFFFF), ny = int16_t(sxy >> 16);
    ASSERT_EQ(nx, px >> 16);
    ASSERT_NE(px & 0xFFFF, 0) << "the case must have a fraction";

    gte_precision_store_word(ADDR, 14);
    psx_pgxp_cop2(&cpu, ops[SWC2_14], sxy, ADDR);

    int32_t x, y;
    uint16_t depth;
    EXPECT_EQ(pgxp_get_precise_vertex(ADDR, sxy, nx, ny, &x, &y, &depth), 2);
    EXPECT_EQ(x, px);
    EXPECT_EQ(y, py);
    EXPECT_EQ(depth, 512);

    // The game rewrote the word's high half: the lookup falls back to native.
    uint32_t rewritten = (sxy & 0xFFFF) | (uint32_t(ny + 3) << 16);
    EXPECT_EQ(pgxp_get_precise_vertex(ADDR, rewritten, nx, ny + 3, &x, &y, &depth), 0);
    EXPECT_EQ(x, nx * 65536);
    EXPECT_EQ(y, (ny + 3) * 65536);
    EXPECT_EQ(depth, 0);

    // A load brings the shadow into a register, and back into the GTE.
    psx_pgxp_load(&cpu, ops[LW_T1], ADDR, sxy);
    EXPECT_EQ(reg(T1).x, px);
    psx_pgxp_cop2(&cpu, ops[LWC2_14], sxy, ADDR);
    int32_t gx, gy;
    EXPECT_EQ(pgxp_get_gte_sxy_checked(2, sxy, 1, &gx, &gy), 1);
    EXPECT_EQ(gx, px);
}

// With the projection preserved, a vertex whose depth is beyond the 16-bit SZ3
// keeps its unclamped depth (the third sum >> 12) through SWC2 for the GPU's
// depth lookup; a vertex within range carries no such mark.
TEST_F(Pgxp, SaturatedDepthReachesTheGpuUnclamped)
{
    const int32_t tracking_was = pgxp_projection_tracking();
    pgxp_set_projection_tracking(0);  // the projection record would also carry w
    pgxp_set_preserve_projection(1);
    struct Case {
        const char* what;
        uint32_t trz;
        uint32_t sz3;
        float depth;
    } cases[] = {
        {"beyond 16 bits", 0x20000, 0xFFFF, float(0x20000)},
        {"within range", 0x200, 0x200, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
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
        EXPECT_FLOAT_EQ(pgxp_get_unclamped_depth(ADDR, sxy), c.depth);
        int32_t x, y;
        uint16_t depth;
        EXPECT_EQ(pgxp_get_precise_vertex(ADDR, sxy, int16_t(sxy & 0xFFFF), int16_t(sxy >> 16), &x, &y, &depth), 2);
        EXPECT_EQ(depth, c.sz3);
    }
    pgxp_set_projection_tracking(tracking_was);
}

// A coordinate written into the GTE by the CPU carries no precision, even
// when it equals the projected value; a write to SXYP pushes the FIFO.
TEST_F(Pgxp, ScreenXyWritesVoidOrPushTheirShadows)
{
    int32_t x, y;
    for (uint32_t r : {12u, 13u, 14u}) {
        pgxp_test_seed_gte_sxy(r - 12, 0x00050005u, 5 << 16, 5 << 16, 0, 1);
        pgxp_test_seed_gte_sxy(3, 0x00050005u, 5 << 16, 5 << 16, 0, 1);
        gte_write_data(&cpu, r, 0x00050005u);
        EXPECT_EQ(pgxp_get_gte_sxy(r - 12, &x, &y), 0) << r;
        EXPECT_EQ(pgxp_get_gte_sxy(3, &x, &y), r == 14 ? 0 : 1) << "SXYP mirrors SXY2 " << r;
    }
    for (uint32_t i = 0; i < 3; ++i) pgxp_test_seed_gte_sxy(i, i, int32_t(i + 1) << 16, 0, 0, 1);
    gte_write_data(&cpu, 15, 7);
    ASSERT_EQ(pgxp_get_gte_sxy(0, &x, &y), 1);
    EXPECT_EQ(x, 2 << 16);
    ASSERT_EQ(pgxp_get_gte_sxy(1, &x, &y), 1);
    EXPECT_EQ(x, 3 << 16);
    EXPECT_EQ(pgxp_get_gte_sxy(2, &x, &y), 0);
}

TEST_F(Pgxp, DmaOverwriteDropsTheShadowEvenForTheSameValue)
{
    seed_reg(T1, 0x00050003, 0x34000, 0x58000);
    psx_pgxp_store(&cpu, ops[SW_T1], ADDR, 0x00050003);
    pgxp_invalidate_word(ADDR);
    psx_pgxp_load(&cpu, ops[LW_T1], ADDR, 0x00050003);
    EXPECT_EQ(reg(T1).flags & (PGXP_VALID_X | PGXP_VALID_Y), 0);
}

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
    const uint32_t sb_t1 = 0xA0000000u | (T1 << 16);
    struct Case {
        uint32_t offset, value;
        bool x, y;
    } cases[] = {{0, 0x00050002u, false, true}, {2, 0x00020003u, true, false}};
    for (const Case& c : cases) {
        seed_reg(T1, 0x00050003, 0x34000, 0x58000);
        psx_pgxp_store(&cpu, ops[SW_T1], ADDR, 0x00050003);
        psx_pgxp_store(&cpu, sb_t1, ADDR + c.offset, 0x02);
        const PGXPValue w = word(ADDR);
        EXPECT_EQ(w.value, c.value) << c.offset;
        EXPECT_EQ((w.flags & PGXP_VALID_X) != 0, c.x) << c.offset;
        EXPECT_EQ((w.flags & PGXP_VALID_Y) != 0, c.y) << c.offset;
    }
}

// SWL at byte 3 and SWR at byte 0 write the whole word and carry the
// register's shadow; any other SWL or SWR leaves a word with no shadow.
TEST_F(Pgxp, UnalignedWordStoresCarryTheShadowOnlyWhenWhole)
{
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
        seed_reg(T1, 0x00020007, 0x78000, 0x20000);
        psx_pgxp_store(&cpu, ops[SW_T1], at, 0x00020007);
        seed_reg(T1, 0x00050003, 0x34000, 0x58000);
        psx_pgxp_store(&cpu, c.instr, c.addr, 0x00050003);
        PGXPValue w{};
        const bool shadowed = pgxp_debug_shadow(0, at, &w) == 1 && (w.flags & PGXP_VALID_X);
        EXPECT_EQ(shadowed, c.whole) << std::hex << c.instr << " " << c.addr;
        if (c.whole) {
            EXPECT_EQ(w.x, 0x34000) << std::hex << c.instr << " " << c.addr;
        }
    }
}

// In CPU mode a whole-word store of a register with a precise scalar (here
// from MULT and MFLO) gives the word {floor(scalar * 65536), native high
// half}, marked off-floor when the scalar's floor is not the value; a scalar
// outside (value - 1, value + 2) is not used.
TEST_F(Pgxp, WordStoreOfAScalarKeepsItsFraction)
{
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
        const uint32_t a = uint32_t(c.s0), lo = uint32_t(c.s0 * 2), hi = c.s0 < 0 ? 0xFFFFFFFFu : 0;
        seed_reg(S0, a, c.s0_x, int32_t(a & 0xFFFF0000u));
        seed_reg(S1, 2, 0x20000, 0);
        psx_pgxp_muldiv(&cpu, ops[MULT_S0_S1], hi, lo, a, 2);
        psx_pgxp_alu(&cpu, ops[MFLO_S2], lo, 0, 0);
        psx_pgxp_store(&cpu, with_rt(ops[SW_T1], S2), ADDR, lo);
        PGXPValue w{};
        const bool shadowed = pgxp_debug_shadow(0, ADDR, &w) == 1 && (w.flags & PGXP_VALID_X);
        EXPECT_EQ(shadowed, c.shadowed) << c.s0_x << " " << c.cpu_mode;
        if (!c.shadowed) continue;
        EXPECT_EQ(w.x, c.x) << c.s0_x;
        EXPECT_EQ(w.y, int32_t(lo & 0xFFFF0000u)) << c.s0_x;
        EXPECT_NE(w.flags & PGXP_VALID_Y, 0) << c.s0_x;
        EXPECT_EQ((w.flags & PGXP_OFF_FLOOR_X) != 0, c.off_floor) << c.s0_x;
    }
    // A register with no scalar stores its pair as usual, a zero too.
    pgxp_set_cpu_mode(1);
    seed_reg(S2, 0, 0x8000, 0);
    psx_pgxp_store(&cpu, with_rt(ops[SW_T1], S2), ADDR, 0);
    EXPECT_EQ(word(ADDR).x, 0x8000);
}

TEST_F(Pgxp, LuiThenOriBuildsAnIntegralPair)
{
    psx_pgxp_alu(&cpu, ops[LUI_T0], 0x00400000, 0, 0);
    psx_pgxp_alu(&cpu, ops[ORI_T0], 0x00400010, 0x00400000, 0);
    PGXPValue v = reg(T0);
    EXPECT_EQ(v.x, 0x10 << 16);
    EXPECT_EQ(v.y, 0x40 << 16);
    EXPECT_EQ(v.flags & (PGXP_VALID_X | PGXP_VALID_Y), PGXP_VALID_X | PGXP_VALID_Y);
    EXPECT_EQ(v.flags & (PGXP_OFF_FLOOR_X | PGXP_OFF_FLOOR_Y), 0);
}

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

TEST_F(Pgxp, AddiuMovesXOnlyInCpuMode)
{
    seed_reg(T2, 0x00020010, 0x108000, 0x20000);
    psx_pgxp_alu(&cpu, ops[ADDIU_T2], 0x00020018, 0x00020010, 0);
    EXPECT_EQ(reg(T2).flags & PGXP_VALID_X, 0);
    pgxp_set_cpu_mode(1);
    seed_reg(T2, 0x00020010, 0x108000, 0x20000);
    psx_pgxp_alu(&cpu, ops[ADDIU_T2], 0x00020018, 0x00020010, 0);
    EXPECT_EQ(reg(T2).x, 0x188000);
    EXPECT_EQ(reg(T2).y, 0x20000);
}

TEST_F(Pgxp, AdduWithACarryBetweenHalvesIsVoid)
{
    pgxp_set_cpu_mode(1);
    seed_reg(T4, 0x0000FFF0, 0xFFF08000, 0);
    seed_reg(T5, 0x00000020, 0x208000, 0);
    psx_pgxp_alu(&cpu, ops[ADDU_T3_T4_T5], 0x00010010, 0x0000FFF0, 0x00000020);
    EXPECT_EQ(reg(11).flags, 0);
    // Without a carry the precise parts add.
    seed_reg(T4, 0x00000010, 0x108000, 0);
    psx_pgxp_alu(&cpu, ops[ADDU_T3_T4_T5], 0x00000030, 0x00000010, 0x00000020);
    EXPECT_EQ(reg(11).x, 0x310000);
    EXPECT_EQ(reg(11).flags & PGXP_VALID_Z, 0) << "neither has a depth";
    // The depth of the one operand that has one goes with an add, not with a subtraction from it.
    seed_reg(T4, 0x00000010, 0x108000, 0);
    seed_reg(T5, 0x00000020, 0x208000, 0, 300);
    psx_pgxp_alu(&cpu, ops[ADDU_T3_T4_T5], 0x00000030, 0x00000010, 0x00000020);
    EXPECT_NE(reg(11).flags & PGXP_VALID_Z, 0);
    EXPECT_EQ(reg(11).z, 300);
    const uint32_t subu_t3_t5_t4 = (T5 << 21) | (T4 << 16) | (11 << 11) | 0x23;
    psx_pgxp_alu(&cpu, subu_t3_t5_t4, 0x00000010, 0x00000020, 0x00000010);
    EXPECT_NE(reg(11).flags & PGXP_VALID_Z, 0) << "the minuend's depth";
    EXPECT_EQ(reg(11).z, 300);
    const uint32_t subu_t3_t4_t5 = (T4 << 21) | (T5 << 16) | (11 << 11) | 0x23;
    seed_reg(T4, 0x00000030, 0x308000, 0);
    psx_pgxp_alu(&cpu, subu_t3_t4_t5, 0x00000010, 0x00000030, 0x00000020);
    EXPECT_EQ(reg(11).flags & PGXP_VALID_Z, 0) << "no depth from the subtrahend";
    // A move through r0 copies the shadow whatever the mode.
    pgxp_set_cpu_mode(0);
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

TEST_F(Pgxp, BitwiseKeepsAPreciseOperandThroughAFlagMask)
{
    // AND with 0x07FF07FF clears flag bits a game packs above the 11-bit coordinate.
    seed_reg(T4, 0x08050003, 0x34000, 0x08058000);
    psx_pgxp_alu(&cpu, ops[AND_T3_T4_T5], 0x00050003, 0x08050003, 0x07FF07FF);
    EXPECT_EQ(reg(11).x, 0x34000);
    EXPECT_EQ(reg(11).y, 0x58000);
}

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

TEST_F(Pgxp, CheckpointRollbackRestoresWordShadows)
{
    seed_reg(T1, 0x00050003, 0x34000, 0x58000);
    psx_pgxp_store(&cpu, ops[SW_T1], ADDR, 0x00050003);
    pgxp_checkpoint_begin();
    seed_reg(T1, 0x00070001, 0x18000, 0x78000);
    psx_pgxp_store(&cpu, ops[SW_T1], ADDR, 0x00070001);
    psx_pgxp_store(&cpu, ops[SW_T1], ADDR + 4, 0x00070001);
    EXPECT_EQ(word(ADDR).x, 0x18000);
    pgxp_checkpoint_rollback();
    EXPECT_EQ(word(ADDR).x, 0x34000);
    EXPECT_EQ(word(ADDR).value, 0x00050003u);
    EXPECT_EQ(word(ADDR + 4).flags, 0);
    EXPECT_EQ(reg(T1).value, 0x00050003u);
}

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
    EXPECT_EQ(pgxp_accept((11 << 16) + 0x100, y, 10, 20, w, 0), 1);  // integer part differs
}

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

TEST_F(Pgxp, PreciseProjectionNeedsTheTwelveBitShift)
{
    int32_t x, y;
    EXPECT_EQ(pgxp_project_precise(0x100000, 0x100000, 0x200000, 0, 0x100, 0x100, 0x200, 0x100, 0, 0, 1, 1, &x, &y), 0);
    EXPECT_EQ(pgxp_project_precise(0x100000, 0x100000, 0x200000, 12, 0x100, 0x100, 0x200, 0x100, 0, 0, 1, 1, &x, &y), 1);
    EXPECT_EQ(x, 0x100 * 0x10000 / 2);
}

TEST_F(Pgxp, MvmvaWithFarColourVoidsTheResultShadows)
{
    pgxp_set_cpu_mode(1);
    gte_write_data(&cpu, 0, 0x1000);
    gte_write_ctrl(&cpu, 0, 0x1000);
    gte_execute(&cpu, OP_MVMVA | (2u << 13));
    PGXPValue v{};
    EXPECT_EQ(pgxp_debug_shadow(2, 25, &v), 1);
    EXPECT_EQ(v.flags, 0);
    EXPECT_EQ(v.value, gte_read_data(&cpu, 25));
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
