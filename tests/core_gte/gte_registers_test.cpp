// Register transfers, the reciprocal divide and the executor's decode, against
// the documented edge values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/gte/gte.h"
#include "tests/support/halts.h"

using namespace Lumivane::GTE;

namespace {

// Every read of the context's data and control registers.
std::vector<uint32_t> all_reads(CPUState& cpu)
{
    std::vector<uint32_t> r;
    for (uint32_t i = 0; i < 32; ++i) r.push_back(gte_read_data(&cpu, i));
    for (uint32_t i = 0; i < 32; ++i) r.push_back(gte_read_ctrl(&cpu, i));
    return r;
}

TEST(GteRegisters, SignAndZeroExtensionOnReadBack)
{
    CPUState cpu{};
    gte_write_data(&cpu, 1, 0x00008000);
    EXPECT_EQ(gte_read_data(&cpu, 1), 0xFFFF8000u);
    gte_write_data(&cpu, 17, 0xFFFF8000);
    EXPECT_EQ(gte_read_data(&cpu, 17), 0x00008000u);
    gte_write_ctrl(&cpu, 26, 0x8000);
    EXPECT_EQ(gte_read_ctrl(&cpu, 26), 0xFFFF8000u);
    // The backing word itself is canonical, so native code may read it directly.
    EXPECT_EQ(cpu.gte_data[1], 0xFFFF8000u);
    EXPECT_EQ(gte_read_data(&cpu, 40), 0u);
    gte_write_data(&cpu, 0x100 + 7, 0x1234);  // register number from the low 8 bits: 7
    EXPECT_EQ(gte_read_data(&cpu, 7), 0x1234u);
}

TEST(GteRegisters, ProjectionUsesHAsUnsigned)
{
    CPUState cpu{};
    gte_write_ctrl(&cpu, 26, 0x8000);
    gte_write_ctrl(&cpu, 4, 0x1000);      // RT33
    gte_write_ctrl(&cpu, 7, 0x8001);      // TRZ: SZ3 = 0x8001
    gte_write_data(&cpu, 9, 0);
    psx_hle_gte_execute(&cpu, OP_RTPS | (1u << 19));
    // 32768 < 2 * 32769: no divide overflow, the quotient is just below 1.0.
    EXPECT_EQ(gte_read_ctrl(&cpu, 31) & flag::DIVIDE_OVERFLOW, 0u);
    EXPECT_EQ(gte_read_data(&cpu, 19), 0x8001u);
}

TEST(GteRegisters, SxypPushesTheFifo)
{
    CPUState cpu{};
    for (uint32_t v : {0x00010001u, 0x00020002u, 0x00030003u}) gte_write_data(&cpu, 15, v);
    EXPECT_EQ(gte_read_data(&cpu, 12), 0x00010001u);
    EXPECT_EQ(gte_read_data(&cpu, 13), 0x00020002u);
    EXPECT_EQ(gte_read_data(&cpu, 14), 0x00030003u);
    EXPECT_EQ(gte_read_data(&cpu, 15), 0x00030003u);
}

TEST(GteRegisters, IrgbAndOrgb)
{
    CPUState cpu{};
    gte_write_data(&cpu, 28, 0x7FFF);
    for (uint32_t r : {9u, 10u, 11u}) EXPECT_EQ(gte_read_data(&cpu, r), 0xF80u);
    EXPECT_EQ(gte_read_data(&cpu, 28), 0x7FFFu);
    EXPECT_EQ(gte_read_data(&cpu, 29), 0x7FFFu);
    gte_write_data(&cpu, 9, 0x1000);
    EXPECT_EQ(gte_read_data(&cpu, 29) & 0x1F, 31u);
    gte_write_data(&cpu, 9, uint32_t(-5));
    EXPECT_EQ(gte_read_data(&cpu, 29) & 0x1F, 0u);
    gte_write_data(&cpu, 29, 0);  // ORGB is read-only
    EXPECT_EQ(gte_read_data(&cpu, 29), gte_read_data(&cpu, 28));
    // Distinct fields: each lands in its own IR, and each IR in its own field.
    gte_write_data(&cpu, 28, 0x1234);  // fields 0x14, 0x11, 0x04
    EXPECT_EQ(gte_read_data(&cpu, 9), 0xA00u);
    EXPECT_EQ(gte_read_data(&cpu, 10), 0x880u);
    EXPECT_EQ(gte_read_data(&cpu, 11), 0x200u);
    gte_write_data(&cpu, 9, 0x80);
    gte_write_data(&cpu, 10, 0x100);
    gte_write_data(&cpu, 11, 0x180);
    EXPECT_EQ(gte_read_data(&cpu, 29), 1u | (2u << 5) | (3u << 10));
    EXPECT_EQ(gte_read_data(&cpu, 28), 1u | (2u << 5) | (3u << 10));
    // The backing words native code reads hold the same.
    EXPECT_EQ(cpu.gte_data[28], 1u | (2u << 5) | (3u << 10));
    EXPECT_EQ(cpu.gte_data[29], 1u | (2u << 5) | (3u << 10));
}

TEST(GteRegisters, LeadingBitCount)
{
    struct {
        uint32_t lzcs, lzcr;
    } cases[] = {{0, 32}, {0xFFFFFFFF, 32}, {1, 31}, {0x40000000, 1}, {0xBFFFFFFF, 1}, {0x80000000, 1}, {0x00FF0000, 8}};
    CPUState cpu{};
    for (auto c : cases) {
        gte_write_data(&cpu, 30, c.lzcs);
        EXPECT_EQ(gte_read_data(&cpu, 31), c.lzcr) << std::hex << c.lzcs;
        gte_write_data(&cpu, 31, 7);  // read-only
        EXPECT_EQ(gte_read_data(&cpu, 31), c.lzcr);
    }
}

TEST(GteRegisters, FlagWriteKeepsBits12To30AndDerivesTheSummary)
{
    CPUState cpu{};
    gte_write_ctrl(&cpu, 31, 0x00400FFF);
    EXPECT_EQ(gte_read_ctrl(&cpu, 31), 0x00400000u);  // IR3 alone does not raise bit 31
    gte_write_ctrl(&cpu, 31, 0x00800000);
    EXPECT_EQ(gte_read_ctrl(&cpu, 31), 0x80800000u);
    gte_write_ctrl(&cpu, 31, 0x80000000);
    EXPECT_EQ(gte_read_ctrl(&cpu, 31), 0u);
}

TEST(GteRegisters, CanonicalizeRewritesRawBackingWords)
{
    CPUState cpu{};
    cpu.gte_data[3] = 0x12348001;   // VZ1 raw
    cpu.gte_data[16] = 0xABCD1234;  // SZ0 raw
    cpu.gte_data[14] = 0x00050006;
    cpu.gte_data[30] = 0x0000FFFF;
    cpu.gte_ctrl[31] = 0xFFFFFFFF;
    gte_cpu_canonicalize_backing(&cpu);
    EXPECT_EQ(cpu.gte_data[3], 0xFFFF8001u);
    EXPECT_EQ(cpu.gte_data[16], 0x1234u);
    EXPECT_EQ(cpu.gte_data[15], 0x00050006u);
    EXPECT_EQ(cpu.gte_data[31], 16u);
    EXPECT_EQ(cpu.gte_ctrl[31], 0xFFFFF000u);
    // Every backing word, whatever it held, ends in the form its read gives.
    for (uint32_t r = 0; r < 32; ++r) {
        cpu.gte_data[r] = 0x8001F00Fu ^ (r * 0x01010101u);
        cpu.gte_ctrl[r] = 0x7FFE8FF0u ^ (r * 0x02020202u);
    }
    gte_canonicalize_cpu_state(&cpu);
    for (uint32_t r = 0; r < 32; ++r) {
        EXPECT_EQ(cpu.gte_data[r], gte_read_data(&cpu, r)) << "data " << r;
        EXPECT_EQ(cpu.gte_ctrl[r], gte_read_ctrl(&cpu, r)) << "control " << r;
    }
}

TEST(GteRegisters, UnpackedStateMovesMatchTheCpuForm)
{
    CPUState cpu{};
    GTEState s{};
    const uint32_t values[] = {0x8000FFFF, 0x00017FFF, 0xDEADBEEF, 0xFFFF8001};
    for (uint8_t r = 0; r < 32; ++r)
        for (uint32_t v : values) {
            gte_write_data(&cpu, r, v);
            gte_mtc2(&s, r, v);
            EXPECT_EQ(gte_mfc2(&s, r), gte_read_data(&cpu, r)) << "data " << int(r);
            gte_write_ctrl(&cpu, r, v);
            gte_ctc2(&s, r, v);
            EXPECT_EQ(gte_cfc2(&s, r), gte_read_ctrl(&cpu, r)) << "ctrl " << int(r);
        }
    EXPECT_EQ(gte_mfc2(&s, 40), 0u);
}

// A whole sequence of writes through the context's moves and through the
// unpacked state's reads back alike in every register (the FIFO pushes, IRGB
// into the IRs) and the context's backing words in the read form; numbers
// past 31 read 0 and write nothing, and the context takes only the low 8 bits
// of the number.
TEST(GteRegisters, AWriteSequenceReadsBackAlikeInEveryRegister)
{
    const std::pair<uint32_t, uint32_t> data_writes[] = {
        {0, 0x8001FFFEu}, {1, 0x12348765u}, {2, 0x7FFF8000u}, {3, 0xFFFF0001u}, {4, 0x00010002u}, {5, 0x4321u},
        {6, 0x80A0B0C0u}, {7, 0xABCD9876u}, {8, 0xFFFF1234u}, {9, 0x00018001u}, {10, 0x7FFFu}, {11, 0xFFFFFF00u},
        {12, 0x00050006u}, {13, 0x00070008u}, {14, 0x0009000Au}, {15, 0x000B000Cu}, {15, 0x000D000Eu},
        {16, 0x11112222u}, {17, 0xFFFF8000u}, {18, 0x7FFFu}, {19, 0x12345678u}, {20, 0x01020304u},
        {21, 0x05060708u}, {22, 0x090A0B0Cu}, {23, 0xDEADBEEFu}, {24, 0x80000000u}, {25, 0x7FFFFFFFu},
        {26, 0x12345678u}, {27, 0xFFFFFFFFu}, {29, 0x1234u}, {30, 0x00F00000u}, {31, 5u}};
    const std::pair<uint32_t, uint32_t> ctrl_writes[] = {
        {0, 0x80017FFFu}, {1, 0x12345678u}, {2, 0xFFFF0001u}, {3, 0x00020003u}, {4, 0x00018004u},
        {5, 0x80000000u}, {6, 0x7FFFFFFFu}, {7, 0x12345678u}, {8, 0x11112222u}, {9, 0x33334444u},
        {10, 0x55556666u}, {11, 0x77778888u}, {12, 0x99998000u}, {13, 1u}, {14, 2u}, {15, 3u},
        {16, 0xAAAABBBBu}, {17, 0xCCCCDDDDu}, {18, 0xEEEEFFFFu}, {19, 0x01010202u}, {20, 0x0003FFFFu},
        {21, 4u}, {22, 5u}, {23, 6u}, {24, 0x00A00000u}, {25, 0x00780000u}, {26, 0x00018000u},
        {27, 0xFFFF8001u}, {28, 0x01400000u}, {29, 0x00010155u}, {30, 0xFFFF0100u}, {31, 0x7FFFFFFFu}};
    CPUState cpu{};
    GTEState s{};
    // After each write, every register of both forms and every backing word.
    auto all_alike = [&](const char* kind, uint32_t written) {
        for (uint32_t r = 0; r < 32; ++r) {
            EXPECT_EQ(gte_mfc2(&s, uint8_t(r)), gte_read_data(&cpu, r)) << kind << written << ": data " << r;
            EXPECT_EQ(gte_cfc2(&s, uint8_t(r)), gte_read_ctrl(&cpu, r)) << kind << written << ": control " << r;
            EXPECT_EQ(cpu.gte_data[r], gte_read_data(&cpu, r)) << kind << written << ": backing data " << r;
            EXPECT_EQ(cpu.gte_ctrl[r], gte_read_ctrl(&cpu, r)) << kind << written << ": backing control " << r;
        }
    };
    for (const auto& [reg, value] : ctrl_writes) {
        gte_write_ctrl(&cpu, reg, value);
        gte_ctc2(&s, uint8_t(reg), value);
        all_alike("after control ", reg);
    }
    for (const auto& [reg, value] : data_writes) {
        gte_write_data(&cpu, reg, value);
        gte_mtc2(&s, uint8_t(reg), value);
        all_alike("after data ", reg);
    }
    // IRGB last, over the IR values written above.
    gte_write_data(&cpu, 28, 0x1234u);
    gte_mtc2(&s, 28, 0x1234u);
    for (uint32_t r = 0; r < 32; ++r) {
        EXPECT_EQ(gte_mfc2(&s, uint8_t(r)), gte_read_data(&cpu, r)) << "data " << r;
        EXPECT_EQ(gte_cfc2(&s, uint8_t(r)), gte_read_ctrl(&cpu, r)) << "control " << r;
        EXPECT_EQ(cpu.gte_data[r], gte_read_data(&cpu, r)) << "backing data " << r;
        EXPECT_EQ(cpu.gte_ctrl[r], gte_read_ctrl(&cpu, r)) << "backing control " << r;
    }
    EXPECT_EQ(gte_read_data(&cpu, 12), 0x00090000u | 0x000Au) << "SXYP pushed twice";
    EXPECT_EQ(gte_read_data(&cpu, 13), 0x000B000Cu);
    EXPECT_EQ(gte_read_data(&cpu, 14), 0x000D000Eu);

    // Past 31: nothing read, nothing written; the context masks the number to 8 bits.
    const std::vector<uint32_t> before = all_reads(cpu);
    for (const uint32_t reg : {32u, 33u, 63u, 255u}) {
        EXPECT_EQ(gte_read_data(&cpu, reg), 0u) << reg;
        EXPECT_EQ(gte_read_ctrl(&cpu, reg), 0u) << reg;
        EXPECT_EQ(gte_mfc2(&s, uint8_t(reg)), 0u) << reg;
        EXPECT_EQ(gte_cfc2(&s, uint8_t(reg)), 0u) << reg;
        gte_write_data(&cpu, reg, 0xFFFFFFFFu);
        gte_write_ctrl(&cpu, reg, 0xFFFFFFFFu);
        gte_mtc2(&s, uint8_t(reg), 0xFFFFFFFFu);
        gte_ctc2(&s, uint8_t(reg), 0xFFFFFFFFu);
    }
    EXPECT_EQ(all_reads(cpu), before);
    for (uint32_t r = 0; r < 32; ++r) {
        EXPECT_EQ(gte_mfc2(&s, uint8_t(r)), before[r]) << "data " << r;
        EXPECT_EQ(gte_cfc2(&s, uint8_t(r)), before[32 + r]) << "control " << r;
    }
    // Whatever lies past the register arrays stays unread.
    CPUState patterned;
    std::memset(&patterned, 0xA5, sizeof patterned);
    for (const uint32_t reg : {32u, 33u, 40u}) {
        EXPECT_EQ(gte_read_data(&patterned, reg), 0u) << reg;
        EXPECT_EQ(gte_read_ctrl(&patterned, reg), 0u) << reg;
    }
    EXPECT_EQ(gte_read_data(&cpu, 0x107), gte_read_data(&cpu, 7));
    EXPECT_EQ(gte_read_ctrl(&cpu, 0x11A), gte_read_ctrl(&cpu, 26));
    gte_write_data(&cpu, 0x109, 0x55u);
    EXPECT_EQ(gte_read_data(&cpu, 9), 0x55u);
    gte_write_ctrl(&cpu, 0x118, 0x66u);
    EXPECT_EQ(gte_read_ctrl(&cpu, 24), 0x66u);
}

// Every write first brings raw backing words (native code may store them) into
// their read form, even one that changes nothing; a number past 31 touches
// nothing at all.
TEST(GteRegisters, EveryWriteCanonicalisesTheBackingFirst)
{
    const auto raw = [] {
        CPUState cpu{};
        for (uint32_t r = 0; r < 32; ++r) {
            cpu.gte_data[r] = 0x8123F0A5u ^ (r * 0x01030507u);
            cpu.gte_ctrl[r] = 0x7E5D8C3Bu ^ (r * 0x02040608u);
        }
        return cpu;
    };
    for (const bool control : {false, true})
        for (uint32_t reg = 0; reg < 32; ++reg) {
            CPUState cpu = raw();
            if (control)
                gte_write_ctrl(&cpu, reg, 0x00018001u);
            else
                gte_write_data(&cpu, reg, 0x00018001u);
            for (uint32_t r = 0; r < 32; ++r) {
                EXPECT_EQ(cpu.gte_data[r], gte_read_data(&cpu, r)) << control << " " << reg << ": backing data " << r;
                EXPECT_EQ(cpu.gte_ctrl[r], gte_read_ctrl(&cpu, r)) << control << " " << reg << ": backing control " << r;
            }
        }
    for (const uint32_t reg : {32u, 33u, 0xFFu}) {
        CPUState cpu;
        std::memset(&cpu, 0xA5, sizeof cpu);
        const CPUState before = cpu;
        gte_write_data(&cpu, reg, 0x00018001u);
        gte_write_ctrl(&cpu, reg, 0x00018001u);
        EXPECT_EQ(std::memcmp(&cpu, &before, sizeof cpu), 0) << reg;
    }
}

TEST(GteDivide, ReciprocalTableFollowsTheDocumentedFormula)
{
    const uint8_t* t = gte_div_table();
    for (int i = 0; i < 256; ++i) {
        int want = std::max(0, (0x40000 / (i + 0x100) + 1) / 2 - 0x101);
        ASSERT_EQ(t[i], want) << i;
    }
    EXPECT_EQ(t[0], 0xFF);
    EXPECT_EQ(t[255], 0);
    EXPECT_EQ(t[256], 0);
}

TEST(GteDivide, EdgesAndAccuracy)
{
    uint32_t f = 0;
    EXPECT_EQ(gte_divide(0, 100, &f), 0u);
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(gte_divide(100, 0, &f), 0x1FFFFu);
    EXPECT_EQ(f, flag::DIVIDE_OVERFLOW);
    f = 0;
    EXPECT_EQ(gte_divide(1000, 500, &f), 0x1FFFFu);
    EXPECT_EQ(f, flag::DIVIDE_OVERFLOW);
    // Within one unit of the exact 1.16 quotient across the whole range.
    for (uint32_t sz = 1; sz < 0x10000; sz += 37)
        for (uint32_t h : {1u, 0x155u, 0x1000u, 0x7FFFu}) {
            if (h >= 2 * sz) continue;
            f = 0;
            double exact = double(h) * 65536.0 / sz;
            EXPECT_NEAR(double(gte_divide(h, sz, &f)), exact, 1.0 + exact / 65536.0) << h << "/" << sz;
            EXPECT_EQ(f, 0u);
        }
    // Only the low 16 bits of each operand count.
    f = 0;
    EXPECT_EQ(gte_divide(0x10000u | 0x155u, 0xFFFF0000u | 0x1000u, &f), gte_divide(0x155u, 0x1000u, &f));
    EXPECT_EQ(f, 0u);
}

TEST(GteExecute, CommandClearsOldFlagsAndPacksCanonicalWords)
{
    CPUState cpu{};
    gte_write_ctrl(&cpu, 31, 0x7FFFF000);
    gte_write_data(&cpu, 9, 0x100);
    gte_write_data(&cpu, 8, 0x1000);
    psx_hle_gte_execute(&cpu, OP_SQR);
    EXPECT_EQ(gte_read_ctrl(&cpu, 31), flag::ERROR | flag::IR1_SAT);
    EXPECT_EQ(cpu.gte_data[9], 0x7FFFu);
    EXPECT_EQ(cpu.gte_data[28], cpu.gte_data[29]);
}

// Native code may leave raw backing words behind; a command reads them in their
// read form, leaves every register it does not compute as it read, and writes
// all 64 words back canonical.
TEST(GteExecute, ACommandOverRawBackingWordsKeepsWhatItDoesNotCompute)
{
    struct Case {
        uint32_t command;
        std::vector<uint32_t> computed;  // data registers the command writes (FLAG too)
    } cases[] = {
        {OP_NCLIP, {24}},
        {OP_AVSZ3, {7, 24}},
        {OP_SQR | (1u << 19), {9, 10, 11, 25, 26, 27, 28, 29}},
    };
    for (const Case& c : cases) {
        CPUState cpu{};
        for (uint32_t r = 0; r < 32; ++r) {
            cpu.gte_data[r] = 0x8123F0A5u ^ (r * 0x01030507u);
            cpu.gte_ctrl[r] = 0x7E5D8C3Bu ^ (r * 0x02040608u);
        }
        const std::vector<uint32_t> before = all_reads(cpu);
        CPUState canonical = cpu;
        gte_cpu_canonicalize_backing(&canonical);
        psx_hle_gte_execute(&cpu, c.command);
        psx_hle_gte_execute(&canonical, c.command);
        const std::vector<uint32_t> after = all_reads(cpu);
        EXPECT_EQ(after, all_reads(canonical)) << std::hex << c.command;
        for (uint32_t r = 0; r < 32; ++r) {
            EXPECT_EQ(cpu.gte_data[r], after[r]) << std::hex << c.command << ": backing data " << std::dec << r;
            EXPECT_EQ(cpu.gte_ctrl[r], after[32 + r]) << std::hex << c.command << ": backing control " << std::dec << r;
            const bool computed = std::find(c.computed.begin(), c.computed.end(), r) != c.computed.end();
            if (!computed) {
                EXPECT_EQ(after[r], before[r]) << std::hex << c.command << ": data " << std::dec << r;
            }
            if (r != 31) {
                EXPECT_EQ(after[32 + r], before[32 + r]) << std::hex << c.command << ": control " << std::dec << r;
            }
        }
    }
}

using GteExecuteDeathTest = ::testing::Test;

TEST(GteExecuteDeathTest, UnknownOperationEndsTheProcess)
{
    CPUState cpu{};
    EXPECT_EXIT(run_as_host([&] { psx_hle_gte_execute(&cpu, 0x00); }), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(run_as_host([&] { psx_hle_gte_execute(&cpu, 0x02); }), ::testing::ExitedWithCode(1), "");
}

}  // namespace
