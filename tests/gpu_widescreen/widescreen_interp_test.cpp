// The interpreter at widescreen sites it finds or is given: automatic backdrop
// sites agree with what compiled code computes there, linking branches and
// halfword loads follow their site rules, and the native-wide NCLIP rescue
// branches on the sign the GTE kept.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"
#include "tests/gpu_widescreen/ws_fixture.h"

namespace {

using ws_test::Widescreen;

constexpr uint32_t kCode = 0x80030000, kCamera = 0x1F800176;

class InterpretedSites : public Widescreen {
protected:
    void TearDown() override {
        gpu_ws_set_auto_hooks(0, 0);
        gpu_ws_set_adaptive_backdrop_preload(0);
        gpu_ws_set_branch_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
        gpu_ws_set_clip_edge_x_load_sites(nullptr, 0, 320);
        gpu_ws_configure(4, 3, 0, 0, 0);
    }
};

// The backdrop function as compiled code runs it: the recompiler found the two
// sites (the first column and the column past the last, 17 apart) and calls
// the widescreen layer's backdrop evaluator there.
void compiled_backdrop(int16_t camera, uint32_t* first, uint32_t* end) {
    const int32_t hi = int32_t((int64_t(camera) * int64_t(0x66666667)) >> 32);
    const int32_t q = hi >> 5;
    *first = uint32_t(psx_ws_backdrop_value(q + 3, 0, 17));
    *end = uint32_t(psx_ws_backdrop_value(q + 20, 1, 17));
}

}  // namespace

TEST_F(InterpretedSites, AutomaticBackdropsAgreeWithCompiledCode) {
    ASSERT_TRUE(load_guest("ws_backdrop.bin", kCode)) << "guest program missing";
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_adaptive_backdrop_preload(1);
    for (const int32_t on : {0, 1}) {
        gpu_ws_set_auto_hooks(0, on);
        // Each camera runs with another layer in s7's low half: 1 and 256 name
        // a layer whose table at s4 ends h x 0x10 bytes on; 257 names none.
        const struct {
            int16_t camera;
            uint32_t layer;
        } runs[] = {{8000, 1}, {1200, 256}, {-3000, 257}};
        for (const auto& run : runs) {
            const int16_t camera = run.camera;
            psx_write_word(kCamera & ~3u, uint32_t(uint16_t(camera)) << 16);
            CPUState cpu{};
            psx_cpu_state_init(&cpu);
            constexpr uint32_t kLayers = 0x80040000;
            cpu.gpr[20] = kLayers;
            cpu.gpr[23] = 0xABCD0000 | run.layer;
            psx_write_word(kLayers + 4 * run.layer + 1024, run.layer * 0x10);
            g_ws_backdrop_lo = g_ws_backdrop_hi = 0;
            interpret(cpu, kCode);
            const bool ranged = on && run.layer <= 256;
            EXPECT_EQ(g_ws_backdrop_lo, ranged ? kLayers : 0u) << "layer " << run.layer;
            EXPECT_EQ(g_ws_backdrop_hi, ranged ? kLayers + run.layer * 0x10 : 0u) << "layer " << run.layer;
            uint32_t first = 0, end = 0;
            compiled_backdrop(camera, &first, &end);
            EXPECT_EQ(cpu.gpr[2], first) << "on " << on << " camera " << camera;
            EXPECT_EQ(cpu.gpr[3], end) << "on " << on << " camera " << camera;
            // Widened by ceil(53 x 17 / 320) = 3 columns a side while on.
            const int32_t q = int32_t((int64_t(camera) * 0x66666667) >> 32) >> 5;
            if (on && camera > 0) {
                EXPECT_EQ(int32_t(cpu.gpr[2]), q + 3 - 3) << camera;
                EXPECT_EQ(int32_t(cpu.gpr[3]), q + 20 + 3) << camera;
            }
        }
    }
}

TEST_F(InterpretedSites, LinkingBranchesAndHalfwordLoadsFollowTheirSites) {
    gpu_ws_configure(16, 9, 0, 0, 1);  // anamorphic at 320: a positive margin
    constexpr uint32_t kReturnReg = 25, kData = 0x80031000;
    // branch a0, +3; li v0, 0; jr t9; li v1, 1 (fell through); jr t9; li v1, 2 (taken)
    const uint32_t branch_body[5] = {0x24020000, 0x03200008, 0x24030001, 0x03200008, 0x24030002};
    struct Case {
        const char* what;
        uint32_t word;
        int32_t a0;
    } cases[] = {{"bgezal", 0x04910003, 5}, {"bgezal", 0x04910003, 0}, {"bltzal", 0x04900003, -5}};
    for (const Case& c : cases) {
        psx_write_word(kCode, c.word);
        for (uint32_t i = 0; i < 5; ++i) psx_write_word(kCode + 4 + 4 * i, branch_body[i]);
        for (const bool keep : {false, true}) {
            const uint32_t site = kCode;
            gpu_ws_set_branch_cull_sites(nullptr, 0, nullptr, 0, &site, keep ? 1 : 0);
            CPUState cpu{};
            psx_cpu_state_init(&cpu);
            cpu.gpr[4] = uint32_t(c.a0);
            cpu.gpr[kReturnReg] = kReturn;
            interpret(cpu, kCode);
            EXPECT_EQ(cpu.gpr[3], keep ? 1u : 2u) << c.what << (keep ? " at a branch-keep site" : "");
            EXPECT_EQ(cpu.gpr[31], kCode + 8) << c.what << ": linked either way";
        }
    }
    // A BGEZ cull site takes bgez a0 for a vertex just left of the screen; a
    // masked-reject site decides bne a0, zero by the mask's bits alone.
    const uint32_t mask = 0x01;
    struct Site {
        const char* what;
        uint32_t word;
        int32_t a0;
        uint32_t at_site, elsewhere;
    } sites[] = {{"bgez", 0x04810003, -1, 2, 1}, {"bne", 0x14800003, 0x10, 1, 2}};
    for (const Site& c : sites) {
        psx_write_word(kCode, c.word);
        for (uint32_t i = 0; i < 5; ++i) psx_write_word(kCode + 4 + 4 * i, branch_body[i]);
        for (const bool on : {false, true}) {
            const uint32_t site = kCode;
            const bool bgez = c.word >> 26 == 1;
            gpu_ws_set_branch_cull_sites(nullptr, 0, &site, on && bgez ? 1 : 0, nullptr, 0);
            gpu_ws_set_masked_reject_sites(&site, &c.word, &mask, on && !bgez ? 1 : 0);
            CPUState cpu{};
            psx_cpu_state_init(&cpu);
            cpu.gpr[4] = uint32_t(c.a0);
            cpu.gpr[kReturnReg] = kReturn;
            interpret(cpu, kCode);
            EXPECT_EQ(cpu.gpr[3], on ? c.at_site : c.elsewhere) << c.what << (on ? " at its site" : "");
        }
    }
    gpu_ws_set_masked_reject_sites(nullptr, nullptr, nullptr, 0);
    // lh / lhu v0, 0(a0); nop; jr ra; nop at a clip-edge load site of width 320.
    for (const uint32_t load : {0x84820000u, 0x94820000u}) {
        const uint32_t words[4] = {load, 0, 0x03E00008, 0};
        for (uint32_t i = 0; i < 4; ++i) psx_write_word(kCode + 4 * i, words[i]);
        for (const uint32_t edge : {0u, 320u, 100u}) {
            psx_write_word(kData, edge);
            const uint32_t site = kCode;
            gpu_ws_set_clip_edge_x_load_sites(&site, 1, 320);
            CPUState cpu{};
            psx_cpu_state_init(&cpu);
            cpu.gpr[4] = kData;
            interpret(cpu, kCode);
            const int32_t want = edge == 0 ? -psx_ws_x_margin() : edge == 320 ? 320 + psx_ws_x_margin() : 100;
            EXPECT_EQ(int32_t(cpu.gpr[2]), want) << std::hex << load << std::dec << " edge " << edge;
        }
    }
}

TEST_F(InterpretedSites, NclipRescueBranchesOnTheSignTheGteKept) {
    // One vertex clamped at SX = 1023 whose precise X is 1100 turns the
    // triangle's winding: the console's NCLIP says +270, the true area is negative.
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_precise_nclip(1);
    gte_geometry_correction_set(1);
    CPUState cpu{};
    const uint32_t v[3] = {(100u << 16) | 1023u, (50u << 16) | 1000u, (60u << 16) | 1010u};
    const int32_t px[3] = {1100 << 16, 1000 << 16, 1010 << 16};
    for (uint32_t i = 0; i < 3; ++i) {
        gte_write_data(&cpu, 12 + i, v[i]);
        gte_write_data(&cpu, 17 + i, 1000);
        pgxp_test_seed_gte_sxy(i, v[i], px[i], int32_t(v[i] >> 16) << 16, 1000, 1);
    }
    gte_write_ctrl(&cpu, 26, 0x200);
    gte_execute(&cpu, Lumivane::GTE::OP_NCLIP);
    const int32_t native = int32_t(gte_read_data(&cpu, 24));
    ASSERT_EQ(native, 270);
    const uint32_t site = kCode, bltz = 0x04400003;  // bltz v0, +3
    ASSERT_EQ(psx_mod_set_native_wide_nclip_sites(&site, &bltz, 1), 1);
    EXPECT_EQ(psx_ws_nclip_branch(site, bltz, native, 0), 1) << "taken on the precise sign";
    EXPECT_EQ(gpu_ws_native_wide_nclip_rescues(), 1u);
    EXPECT_EQ(psx_ws_nclip_branch(site, bltz, native + 1, 0), 0) << "another result: no precise sign";
    // The interpreter asks the same of BLEZ and BGTZ there: each branch v0, +3
    // follows the precise (negative) sign, not the console's +270.
    const struct {
        uint32_t word, v1;
    } branches[] = {{0x18400003, 2}, {0x1C400003, 1}};  // blez taken, bgtz falls through
    for (const auto& b : branches) {
        ASSERT_EQ(psx_mod_set_native_wide_nclip_sites(&site, &b.word, 1), 1);
        const uint32_t body[7] = {b.word, 0x24030001, 0x03E00008, 0, 0x24030002, 0x03E00008, 0};
        for (uint32_t i = 0; i < 7; ++i) psx_write_word(kCode + 4 * i, body[i]);
        cpu.gpr[2] = uint32_t(native);
        interpret(cpu, kCode);
        EXPECT_EQ(cpu.gpr[3], b.v1) << std::hex << b.word;
    }
    psx_mod_set_native_wide_nclip_sites(nullptr, nullptr, 0);
    gte_geometry_correction_set(0);
    gpu_ws_set_precise_nclip(0);
}
