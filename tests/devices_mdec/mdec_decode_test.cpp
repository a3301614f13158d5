// Decoding against the independent Python decode (every depth, the signed and
// bit-15 flags, the 9-bit wraps, clamping, malformed and truncated streams),
// through the data port and through bulk DMA; and the kernel's own promises.
#include <filesystem>
#include <random>
#include <sstream>

#include "runtime/devices/mdec/mdec_blocks.h"
#include "tests/devices_mdec/mdec_fixture.h"

namespace {

using namespace mdec_test;

struct Vector {
    std::string name;
    uint32_t command = 0, result = 0, units = 0, consumed = 0;
    std::vector<uint8_t> qt, out;
    std::vector<uint16_t> scale, in;
};

std::vector<uint16_t> halfwords(const std::vector<uint8_t>& b)
{
    std::vector<uint16_t> h(b.size() / 2);
    for (size_t i = 0; i < h.size(); ++i) h[i] = uint16_t(b[2 * i] | b[2 * i + 1] << 8);
    return h;
}

std::vector<Vector> load_vectors()
{
    std::vector<Vector> all;
    for (const auto& e : std::filesystem::directory_iterator(MDEC_VECTORS)) {
        if (e.path().extension() != ".case") continue;
        Vector v;
        v.name = e.path().stem().string();
        const std::string base = (e.path().parent_path() / v.name).string();
        std::istringstream(std::string(reinterpret_cast<const char*>(read_file(base + ".case").data()),
                                       read_file(base + ".case").size())) >>
            v.command >> v.result >> v.units >> v.consumed;
        v.qt = read_file(base + ".qt");
        v.scale = halfwords(read_file(base + ".scale"));
        v.in = halfwords(read_file(base + ".in"));
        v.out = read_file(base + ".out");
        all.push_back(std::move(v));
    }
    std::sort(all.begin(), all.end(), [](const Vector& a, const Vector& b) { return a.name < b.name; });
    return all;
}

class MdecDecode : public Mdec {};

TEST_F(MdecDecode, EveryVectorDecodesBitExactlyThroughThePortAndThroughBulkDma)
{
    const std::vector<Vector> vectors = load_vectors();
    ASSERT_GE(vectors.size(), 17u);
    for (const Vector& v : vectors) {
        for (const bool bulk : {false, true}) {
            SCOPED_TRACE(v.name + (bulk ? " (bulk DMA)" : " (data port)"));
            power_on(nullptr);
            load_tables(v.qt, v.scale, bulk);  // the tables in either order
            const std::vector<uint32_t> words = pairs(v.in);
            std::vector<uint8_t> out;
            if (bulk) {
                // Channel 0 offers 32-word bursts; channel 1 drains in bursts too.
                ASSERT_EQ(mdec_dma_write_words(&v.command, 1), 1u);
                size_t at = 0;
                while (at < words.size()) {
                    const uint32_t n = uint32_t(std::min<size_t>(32, words.size() - at));
                    const uint32_t took = mdec_dma_write_words(words.data() + at, n);
                    ASSERT_GT(took, 0u);
                    at += took;
                }
                uint32_t buf[32];
                while (const uint32_t n = mdec_dma_read_words(buf, 32))
                    for (uint32_t i = 0; i < n * 4; ++i) out.push_back(uint8_t(buf[i / 4] >> (8 * (i % 4))));
            } else {
                data(v.command);
                data(words);
                out = drain();
            }
            EXPECT_EQ(out, v.out);
            const MdecDebugState d = debug();
            EXPECT_EQ(d.result, v.result);
            EXPECT_EQ(d.units_output, v.units);
            EXPECT_EQ(d.consumed, v.consumed);
            EXPECT_EQ(d.given, v.in.size());
            EXPECT_EQ(d.busy, 0u);
            EXPECT_EQ(status() & 0x8000FFFFu, 0x8000FFFFu);  // idle and drained
        }
    }
}

// A stream decoded before the game sends any quantisation table uses the
// power-on tables, every entry 1, for luminance and chrominance alike.
TEST_F(MdecDecode, PowerOnQuantisationTablesAreAllOnes)
{
    const std::vector<Vector> vectors = load_vectors();
    const auto v = std::find_if(vectors.begin(), vectors.end(), [](const Vector& c) { return c.name == "tables_of_ones"; });
    ASSERT_NE(v, vectors.end());
    ASSERT_EQ(v->qt, std::vector<uint8_t>(128, 1));
    data(0x60000000u);  // the scale table alone
    data(pairs(v->scale));
    data(v->command);
    data(pairs(v->in));
    EXPECT_EQ(drain(), v->out);
}

TEST(MdecKernel, SelfCheckPassesAndSimdMatchesScalarOnEveryBlockAndRow)
{
    EXPECT_TRUE(mdec::kernel_self_check());
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> any16(-32768, 32767), stored(-4096, 4095), sparse(0, 3);
    for (int n = 0; n < 2000; ++n) {
        int16_t scale[64];
        for (int16_t& v : scale) v = int16_t(stored(rng));
        mdec::Block in{};
        for (int i = 0; i < 64; ++i) {
            // Dense blocks, blocks with zero rows, DC-only blocks, and blocks whose
            // only coefficients sit in one row, so that either half of the rows
            // can be all zero on its own.
            const int kind = n % 4;
            const bool keep = kind == 0   ? true
                              : kind == 1 ? i == 0 || sparse(rng) == 0
                              : kind == 2 ? i == 0
                                          : i / 8 == (n / 4) % 8;
            if (keep) in.v[i] = int16_t(any16(rng));
        }
        mdec::Block a = in, b = in;
        mdec::idct_block_scalar(a, scale);
        mdec::idct_block_sse2(b, scale);
        ASSERT_EQ(0, std::memcmp(a.v, b.v, sizeof a.v)) << "block " << n;
    }
    // One AC coefficient beside the DC, in each place, with only its low byte, only
    // its high byte or all bits set: the DC-only shortcut must not take it; with the
    // scale table's first row zero as well, so no half of the rows looks empty by accident.
    for (int zero_row = 0; zero_row < 2; ++zero_row) {
        int16_t scale[64];
        for (int i = 0; i < 64; ++i) scale[i] = zero_row && i < 8 ? 0 : int16_t(stored(rng));
        for (int p = 1; p < 64; ++p) {
            for (int16_t value : {int16_t(0x00FF), int16_t(0x7F00), int16_t(-900)}) {
                mdec::Block in{};
                in.v[0] = 1000;
                in.v[p] = value;
                mdec::Block a = in, b = in;
                mdec::idct_block_scalar(a, scale);
                mdec::idct_block_sse2(b, scale);
                ASSERT_EQ(0, std::memcmp(a.v, b.v, sizeof a.v)) << "coefficient " << p << " = " << in.v[p];
            }
        }
    }
    // A first-pass sum one below the rounding point (0x3FFF) rounds down: with F(0, 0) = 1,
    // S(0, 0) = 0x3FFF and S(1, 0) = 0x7FFF only pixel (1, 1) is 1.
    {
        int16_t scale[64] = {};
        scale[0] = 0x3FFF;
        scale[8] = 0x7FFF;
        mdec::Block want{};
        want.v[9] = 1;
        for (auto idct : {mdec::idct_block_scalar, mdec::idct_block_sse2}) {
            mdec::Block b{};
            b.v[0] = 1;
            idct(b, scale);
            EXPECT_EQ(0, std::memcmp(b.v, want.v, sizeof b.v));
        }
    }
    for (int n = 0; n < 4000; ++n) {
        int16_t y[8], cb[4], cr[4];
        for (int16_t& v : y) v = int16_t(any16(rng));
        for (int i = 0; i < 4; ++i) {
            cb[i] = int16_t(any16(rng));
            cr[i] = int16_t(any16(rng));
        }
        uint8_t a[24], b[24];
        const uint32_t sign = (n & 1) ? 0x80 : 0;
        mdec::mdec_encode_row24_scalar(y, cb, cr, sign, a);
        mdec::mdec_encode_row24_sse2(y, cb, cr, sign, b);
        ASSERT_EQ(0, std::memcmp(a, b, 24)) << "row " << n;
        mdec::mdec_encode_row15_scalar(y, cb, cr, n & 1, n & 2, a);
        mdec::mdec_encode_row15_sse2(y, cb, cr, n & 1, n & 2, b);
        ASSERT_EQ(0, std::memcmp(a, b, 16)) << "15-bit row " << n;
    }
}

TEST(MdecKernel, RunLengthEdgeCases)
{
    uint8_t qt[64];
    std::memset(qt, 4, sizeof qt);
    int16_t scale[64] = {};
    mdec::Block b;
    uint32_t started = 0;

    // Fillers before the DC word are skipped; a stream of nothing but fillers has no block.
    const uint16_t fillers[] = {0xFE00, 0xFE00, 0xFE00};
    uint32_t pos = 0;
    EXPECT_EQ(mdec::dequantise_block(b, mdec::zigzag_to_linear, qt, fillers, pos, 3, started), 0);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(started, 0u);
    pos = 0;
    EXPECT_EQ(mdec::dequantise_block(b, mdec::zigzag_to_linear, qt, fillers, pos, 2, started), 0);
    EXPECT_EQ(pos, 2u) << "the skip stops at the end, not at the next filler";

    // A level of 0 has no rounding term: DC and AC stay 0 however they are quantised.
    const uint16_t zero_levels[] = {5u << 10, 0u << 10, (2u << 10) | 0, 0xFE00};
    pos = 0;
    ASSERT_EQ(mdec::dequantise_block(b, mdec::zigzag_to_linear, qt, zero_levels, pos, 4, started), 1);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(b.v[i], 0) << i;
    started = 0;

    // qt[0] = 0: DC is level x 32 whatever q is; q = 0: every AC is level x 32.
    qt[0] = 0;
    const uint16_t dc_q0[] = {0xFE00, (5u << 10) | 3, 2, 0xFE00};
    pos = 0;
    ASSERT_EQ(mdec::dequantise_block(b, mdec::zigzag_to_linear, qt, dc_q0, pos, 4, started), 1);
    EXPECT_EQ(b.v[0], 3 * 32);
    EXPECT_EQ(b.v[8], 2 * 4 * 5 * 2 - 8);  // zigzag 1 is row 0, column 1: qt 4, q 5
    EXPECT_EQ(pos, 4u);
    EXPECT_EQ(started, 1u);
    const uint16_t q0[] = {0x3FF, 0x3FE, 0xFE00};
    pos = 0;
    ASSERT_EQ(mdec::dequantise_block(b, mdec::zigzag_to_linear, qt, q0, pos, 3, started), 1);
    EXPECT_EQ(b.v[0], -32);
    EXPECT_EQ(b.v[8], -64);

    // A run past index 63 ends the block and its halfword is consumed; index
    // 63 itself ends the block and leaves a following filler.
    const uint16_t runs[] = {1, (62u << 10) | 1, 0xFE00, 7, (63u << 10) | 1, 9};
    pos = 0;
    ASSERT_EQ(mdec::dequantise_block(b, mdec::zigzag_to_linear, qt, runs, pos, 6, started), 1);
    EXPECT_EQ(pos, 2u);
    EXPECT_NE(b.v[63], 0);
    ASSERT_EQ(mdec::dequantise_block(b, mdec::zigzag_to_linear, qt, runs, pos, 6, started), 1);
    EXPECT_EQ(pos, 5u);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(b.v[i], 0);

    // A DC of level 0 decodes to 64 zero pixels.
    const uint16_t zero[] = {0, 0xFE00};
    pos = 0;
    ASSERT_EQ(mdec::decode_rle_block(b, qt, scale, zero, pos, 2, started), 1);
    uint8_t u8[64], s8[64];
    mdec::pack_mono8(b, false, u8);
    mdec::pack_mono8(b, true, s8);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(u8[i], 128);
        EXPECT_EQ(s8[i], 0);
    }
}

TEST(MdecKernel, PackingLimits)
{
    mdec::Block b{};
    b.v[0] = -128, b.v[1] = 127;
    uint8_t u4[32], s4[32];
    mdec::pack_mono4(b, false, u4);
    mdec::pack_mono4(b, true, s4);
    EXPECT_EQ(u4[0], 0xF0);  // -128 -> 0, 127 -> 15
    EXPECT_EQ(s4[0], 0x78);  // XOR 0x88

    // Bit 15 is set before the signed XOR, which leaves it set.
    mdec::Block blocks[6] = {};
    uint8_t out[512];
    mdec::pack_macroblock15(blocks, true, true, out);
    for (int i = 0; i < 512; i += 2) ASSERT_EQ(out[i] | out[i + 1] << 8, 0x8000);
}

}  // namespace
