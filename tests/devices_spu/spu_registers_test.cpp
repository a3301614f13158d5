// Register side effects: the interrupt rule, keys, volumes, the transfer port
// and DMA words at the end of sound RAM, and when status bits follow control.
#include <cstring>
#include <functional>
#include <vector>

#include "runtime/devices/spu/spu_debug.h"
#include "runtime/hw/dma.h"
#include "tests/devices_spu/spu_fixture.h"

namespace spu_test {
namespace {

using SpuRegisters = SpuTest;

TEST_F(SpuRegisters, TransferAddressWriteRaisesInterrupt9OnceUntilAcknowledged)
{
    spu_write(IRQ_ADDR, 0x0100);
    spu_write(CTRL, 0xC040);
    ASSERT_EQ(irq9_count(), 0);
    spu_write(TRANSFER_ADDR, 0x0100);
    ASSERT_EQ(irq9_count(), 1);
    EXPECT_EQ(g_raises.back().detail, 0x800u);
    EXPECT_EQ(spu_read(STATUS) & 0x40, 0x40u);

    spu_write(TRANSFER_ADDR, 0x0100);
    EXPECT_EQ(irq9_count(), 1);

    spu_write(CTRL, 0x8000);  // bit 6 clear acknowledges
    EXPECT_EQ(spu_read(STATUS) & 0x40, 0u);
    spu_write(CTRL, 0xC040);  // the transfer window still covers the unit
    EXPECT_EQ(irq9_count(), 2);

    // DMA words walking up to the unit raise when the first word lands on it.
    spu_write(CTRL, 0x8000);
    spu_write(TRANSFER_ADDR, 0x00FF);
    spu_write(CTRL, 0xC040);
    spu_dma_write(0);
    spu_dma_write(0);
    EXPECT_EQ(irq9_count(), 2);
    spu_dma_write(0);
    EXPECT_EQ(irq9_count(), 3);
}

TEST_F(SpuRegisters, InterruptNeedsTheSpuAndItsInterruptEnabled)
{
    spu_write(IRQ_ADDR, 0x0100);
    for (uint32_t ctrl : {0x4040u, 0x8000u}) {
        spu_write(CTRL, ctrl);
        spu_write(TRANSFER_ADDR, 0x0100);
        spu_write(TRANSFER_DATA, 0x1234);
    }
    EXPECT_EQ(irq9_count(), 0);
}

TEST_F(SpuRegisters, WordStoreToKeyOnKeysOnlyTheVoicesOfItsLowHalf)
{
    psx_write_word(KON_LO, 0x00FF00FF);
    for (int v = 0; v < 24; ++v) EXPECT_EQ(spu::s.voices[v].active, v < 8 ? 1u : 0u) << v;
    EXPECT_EQ(spu_read(KON_HI), 0u);
    EXPECT_EQ(spu_read(KON_LO), 0x00FFu);
    EXPECT_EQ(spu::s.key_on_count, 8u);
}

TEST_F(SpuRegisters, KeyOnTakesStartAndRepeatAndClearsTheEndFlag)
{
    spu_write(VOICE(3, 0x6), 0x0201);  // bit 0 of the start address is ignored
    spu_write(VOICE(3, 0xE), 0x0403);
    spu::s.endx_latch = 0xFFFFFF;
    spu_write(KON_LO, 1u << 3);
    const spu::Voice& v = spu::s.voices[3];
    EXPECT_EQ(v.cur_addr, 0x1000u);
    EXPECT_EQ(v.repeat_addr, 0x2010u);
    EXPECT_EQ(v.sample_idx, 28);
    EXPECT_EQ(spu_read(REG(0x19C)), 0xFFF7u);
    EXPECT_EQ(spu_read(REG(0x19E)), 0xFFu);
}

TEST_F(SpuRegisters, VolumeWritesSetLevelsAndCurrentVolumesReadThem)
{
    for (int v : {0, 5}) {
        spu_write(VOICE(v, 0x0), 0x3000);
        EXPECT_EQ(spu::s.voice_env[v][0].level, 0x6000) << v;
        EXPECT_EQ(spu_read(0x1F801E00 + 4 * v), 0x6000u) << v;
        spu::s.voice_env[v][0].counter = 77;
        spu_write(VOICE(v, 0x0), 0xC07F);
        EXPECT_EQ(spu::s.voice_env[v][0].level, 0x6000) << v;
        EXPECT_EQ(spu::s.voice_env[v][0].counter, 0) << v;
        EXPECT_EQ(spu_read(VOICE(v, 0x0)), 0x6000u) << v;  // sweep on: the level
    }
    EXPECT_EQ(spu::s.main_env[0].level, 0);
    EXPECT_EQ(spu_read(0x1F801E60), 0u);
    EXPECT_EQ(spu_read(0x1F801FFE), 0u);

    spu_write(MAIN_L, 0x1234);
    EXPECT_EQ(spu_read(REG(0x1B8)), 0x2468u);
    spu_write(0x1F801E00, 0x7777);  // nothing is stored above the register file
    EXPECT_EQ(spu_read(0x1F801E00), 0x6000u);
}

TEST_F(SpuRegisters, TransfersAtTheEndOfSoundRam)
{
    // The data port stores both bytes at 0x7FFFE and wraps to 0.
    spu::s.transfer_addr = 0x7FFFE;
    spu_write(TRANSFER_DATA, 0xBEEF);
    EXPECT_EQ(spu::ram[0x7FFFE], 0xEF);
    EXPECT_EQ(spu::ram[0x7FFFF], 0xBE);
    EXPECT_EQ(spu::s.transfer_addr, 0u);
    // The next halfword goes to the start of sound RAM.
    spu_write(TRANSFER_DATA, 0x1357);
    EXPECT_EQ(spu::ram[0], 0x57);
    EXPECT_EQ(spu::ram[1], 0x13);
    EXPECT_EQ(spu::s.transfer_addr, 2u);

    // A DMA word that would pass the end is dropped; the address still moves on.
    spu::s.transfer_addr = 0x7FFFE;
    spu::ram[0] = spu::ram[1] = 0;
    spu_dma_write(0x11223344);
    EXPECT_EQ(spu::s.transfer_addr, 2u);
    EXPECT_EQ(spu::ram[0x7FFFE], 0xEF);
    EXPECT_EQ(spu::ram[0], 0);

    spu::s.transfer_addr = 0x7FFFC;
    spu_dma_write(0xA1B2C3D4);
    EXPECT_EQ(spu::ram[0x7FFFC], 0xD4);
    EXPECT_EQ(spu::ram[0x7FFFF], 0xA1);
    EXPECT_EQ(spu::s.transfer_addr, 0u);

    spu::s.transfer_addr = 0x7FFFE;
    EXPECT_EQ(spu_dma_read(), 0u);
    EXPECT_EQ(spu::s.transfer_addr, 2u);
    spu::s.transfer_addr = 0x7FFFC;
    EXPECT_EQ(spu_dma_read(), 0xA1B2C3D4u);
}

TEST_F(SpuRegisters, DmaChannel4MovesRamWordsIntoSoundRam)
{
    dma_init();
    for (uint32_t i = 0; i < 4; ++i) psx_write_word(0x1000 + 4 * i, 0x01010101u * (i + 1));
    spu_write(TRANSFER_ADDR, 0x0200 / 8);
    psx_write_word(0x1F8010F0, 0x0FEDCBA9);
    psx_write_word(0x1F8010C0, 0x1000);
    psx_write_word(0x1F8010C4, 0x00010004);
    psx_write_word(0x1F8010C8, 0x01000201);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(spu::ram[0x200 + i], i / 4 + 1) << i;
    EXPECT_EQ(spu::s.transfer_addr, 0x210u);
}

TEST_F(SpuRegisters, StatusFollowsControlOnlyAfterTheNextBlock)
{
    spu_write(CTRL, 0xC020);
    advance(767);
    EXPECT_EQ(spu_read(STATUS) & 0x3F, 0u);
    advance(1);
    EXPECT_EQ(spu_read(STATUS) & 0x3F, 0x20u);
    EXPECT_EQ(spu_read(STATUS) & 0x80, 0x80u);  // the transfer request mirrors bit 5
}

TEST_F(SpuRegisters, StatusReportsTheCaptureHalf)
{
    spu_write(CTRL, ENABLE);
    frames(256);  // 512 bytes into each capture buffer
    EXPECT_EQ(spu_read(STATUS) & 0x800, 0x800u);
    frames(256);
    EXPECT_EQ(spu_read(STATUS) & 0x800, 0u);
}

TEST_F(SpuRegisters, SlowestAttackNeverAdvances)
{
    spu_write(CTRL, ENABLE);
    spu_write(VOICE(0, 0x4), 0x1000);
    spu_write(VOICE(0, 0x8), 0x7F00);
    spu_write(KON_LO, 1);
    frames(5000);
    EXPECT_EQ(spu_read(VOICE(0, 0xC)), 0u);
    EXPECT_EQ(spu::s.voices[0].env_phase, spu::ATTACK);
}

TEST_F(SpuRegisters, KeyOffReleasesActiveVoicesOnly)
{
    spu_write(CTRL, ENABLE);
    for (int v : {0, 3}) {
        spu_write(VOICE(v, 0x4), 0x1000);
        spu_write(VOICE(v, 0x8), 0x0000);  // fastest linear attack
        spu_write(VOICE(v, 0xA), 0x000A);  // linear release, shift 10
    }
    spu_write(KON_LO, 0x9);
    frames(10);
    const uint16_t level = spu::s.voices[3].env_level;
    ASSERT_GT(level, 0);
    spu_write(KOFF_LO, 0xA);
    EXPECT_EQ(spu::s.voices[3].env_phase, spu::RELEASE);
    EXPECT_EQ(spu::s.voices[1].env_phase, spu::ATTACK);  // never keyed on: untouched
    EXPECT_NE(spu::s.voices[0].env_phase, spu::RELEASE);  // not named by the key-off
    frames(1);
    EXPECT_EQ(spu::s.voices[3].env_level, level - 16);  // -8 << (11 - 10) per frame
    frames(5000);
    EXPECT_EQ(spu::s.voices[3].active, 0u);
    EXPECT_EQ(spu::s.voices[0].active, 1u);
}


// The interrupt windows of each access: the two bytes of a transfer-data write,
// the four of a DMA word, the one unit of an address write; the first unit of a
// window is where it starts, and a data write never acknowledges.
TEST_F(SpuRegisters, InterruptWindowsOfEachAccess)
{
    struct Case {
        const char* name;
        uint32_t transfer;  // byte address set through the transfer port before arming
        int access;         // 0 data write, 1 DMA write, 2 DMA read, 3 control write with bit 6
        bool raises;
    };
    const Case cases[] = {
        {"data write, second byte in the unit", 0x807, 0, true},
        {"data write, both bytes below it", 0x806, 0, false},
        {"data write, above it", 0x810, 0, false},
        {"DMA write, last byte in the unit", 0x805, 1, true},
        {"DMA write, below it", 0x804, 1, false},
        {"DMA read, last byte in the unit", 0x805, 2, true},
        {"DMA read, below it", 0x804, 2, false},
        {"DMA read, above it", 0x810, 2, false},
        {"control write, second byte in the unit", 0x807, 3, true},
        {"control write, below it", 0x806, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        spu_write(CTRL, 0x8000);
        // Armed with the transfer window elsewhere, so that only the access itself can raise.
        spu::s.transfer_addr = c.access == 3 ? c.transfer : 0;
        spu_write(IRQ_ADDR, 0x0101);  // byte 0x808
        if (c.access != 3) spu_write(CTRL, 0xC040), spu::s.transfer_addr = c.transfer;
        if (c.access == 0) spu_write(TRANSFER_DATA, 0x1234);
        if (c.access == 1) spu_dma_write(0);
        if (c.access == 2) spu_dma_read();
        if (c.access == 3) spu_write(CTRL, 0xC040);
        EXPECT_EQ(irq9_count(), c.raises ? 1 : 0);
        if (c.raises) {
            EXPECT_EQ(g_raises.back().detail, 0x808u);
        }
    }
    // A data write whose value has bit 6 clear is no acknowledge.
    SetUp();
    spu_write(IRQ_ADDR, 0x0101);
    spu_write(CTRL, 0xC040);
    spu_write(TRANSFER_ADDR, 0x0101);
    ASSERT_EQ(irq9_count(), 1);
    spu::s.transfer_addr = 0x806;
    spu_write(TRANSFER_DATA, 0x0000);
    EXPECT_EQ(spu_read(STATUS) & 0x40, 0x40u);
    EXPECT_EQ(spu::s.transfer_addr, 0x808u);
}

// Each register write touches its own state only: keys of both halves, the
// main volumes, the repeat address, the reverb start, the transfer address.
TEST_F(SpuRegisters, WritesTouchOnlyTheirOwnState)
{
    spu_write(REG(0x1A2), 0x0123);
    EXPECT_EQ(spu::s.rev_cur, 0x0123u * 8);
    spu_write(REG(0x18A), 0x0181);  // key on: voices 16 and 23; bit 8 names no voice
    for (int v = 0; v < 48; ++v) EXPECT_EQ(spu::s.voices[v].active, v == 16 || v == 23 ? 1u : 0u) << v;
    EXPECT_EQ(spu::s.voices[16].env_phase, spu::ATTACK);
    spu_write(REG(0x188), 0x0002);
    SpuGlobalState g{};
    spu_get_global_state(&g);
    EXPECT_EQ(g.kon, 0x810002u) << "each half of the latch keeps the other";
    spu_write(REG(0x18A), 0x0001);
    spu_get_global_state(&g);
    EXPECT_EQ(g.kon, 0x010002u) << "a write replaces its own half";
    spu::s.voices[16].env_counter = 0x1234;
    spu::s.voices[24].active = 1;  // a host voice behind bit 24
    spu_write(REG(0x18E), 0x0101);  // key off: voice 16; bit 8 names no voice
    EXPECT_EQ(spu::s.voices[24].env_phase, spu::ATTACK);
    spu::s.voices[24].active = 0;
    EXPECT_EQ(spu::s.voices[16].env_phase, spu::RELEASE);
    EXPECT_EQ(spu::s.voices[16].env_counter, 0u);
    EXPECT_EQ(spu::s.voices[23].env_phase, spu::ATTACK);
    spu_write(KOFF_LO, 0x0002);
    spu_get_global_state(&g);
    EXPECT_EQ(g.koff, 0x010002u);
    EXPECT_EQ(spu::s.rev_cur, 0x0123u * 8) << "no key write reaches the reverb start";

    // A main volume write keys nothing and sets the main level.
    spu_write(MAIN_R, 0x0030);
    EXPECT_EQ(spu::s.voices[4].active, 0u);
    EXPECT_EQ(spu::s.voices[5].active, 0u);
    spu_write(MAIN_L, 0x1000);
    spu_write(MAIN_L, 0xC07F);  // a frozen sweep: the level stays
    EXPECT_EQ(spu_read(REG(0x1B8)), 0x2000u);
    EXPECT_EQ(spu_read(MAIN_L), 0x2000u) << "sweep on: the register reads the level";
    EXPECT_EQ(spu_read(REG(0x1BA)), 0x0060u);

    spu_write(VOICE(2, 0xE), 0x1235);
    EXPECT_EQ(spu::s.voices[2].repeat_addr, 0x91A0u);

    const uint8_t before = spu::ram[0x808];
    spu_write(TRANSFER_ADDR, 0x0101);
    EXPECT_EQ(spu::s.transfer_addr, 0x808u);
    EXPECT_EQ(spu::ram[0x808], before) << "an address write stores no data";
}

// Register reads: a sweeping volume reads its level, a fixed one its register;
// the current-volume window ends after voice 23; nothing outside the SPU's
// range is read or stored, up to its very last register.
TEST_F(SpuRegisters, ReadsOfVolumesAndTheEdgesOfTheRange)
{
    spu_write(VOICE(4, 0x0), 0x3000);
    spu_write(VOICE(4, 0x2), 0x1000);
    EXPECT_EQ(spu_read(VOICE(4, 0x0)), 0x3000u) << "fixed: the register";
    spu_write(VOICE(4, 0x2), 0xC07F);
    EXPECT_EQ(spu_read(VOICE(4, 0x2)), 0x2000u) << "sweeping: the right level, not the left";
    EXPECT_EQ(spu_read(0x1F801E00 + 4 * 4 + 2), 0x2000u);
    spu_write(MAIN_R, 0x0800);
    spu_write(MAIN_R, 0xC07F);
    EXPECT_EQ(spu_read(MAIN_R), 0x1000u);
    EXPECT_EQ(spu_read(REG(0x1BA)), 0x1000u);
    spu_write(MAIN_L, 0x0800);
    EXPECT_EQ(spu_read(MAIN_L), 0x0800u) << "fixed main volume: the register";
    spu::s.voice_env[24][0].level = 0x1111;  // a host voice: not in the guest's window
    EXPECT_EQ(spu_read(0x1F801E60), 0u);

    spu_write(REG(0x1FE), 0xBEEF);
    EXPECT_EQ(spu_read(REG(0x1FE)), 0xBEEFu) << "the last register of the file";
    // Writes below the file, to the current-volume window above it and past the range change no state.
    std::vector<uint8_t> before(sizeof spu::s);
    std::memcpy(before.data(), &spu::s, sizeof spu::s);
    for (const uint32_t a : {0x1F801BFEu, 0x1F801E00u, 0x1F801FFEu, 0x1F802000u}) spu_write(a, 0x1234);
    EXPECT_EQ(std::memcmp(before.data(), &spu::s, sizeof spu::s), 0);
    EXPECT_EQ(spu_read(0x1F801BFE), 0u);
    EXPECT_EQ(spu_read(0x1F802000), 0u);
}

// Every access renders the frames due before it: its side effects fall between two frames.
TEST_F(SpuRegisters, EveryAccessCatchesUpFirst)
{
    const std::function<void()> accesses[] = {
        [] { spu_read(STATUS); },
        [] { spu_write(REG(0x1DA0 - 0x1C00), 0); },
        [] { spu_dma_write(0); },
        [] { spu_dma_read(); },
    };
    for (const auto& access : accesses) {
        SetUp();
        spu_write(CTRL, ENABLE);
        pop_all();
        psx_cycle_count += 10 * spu::CYCLES_PER_FRAME + 5;
        access();
        EXPECT_EQ(spu_output_available(), 10);
    }
}
}  // namespace
}  // namespace spu_test
