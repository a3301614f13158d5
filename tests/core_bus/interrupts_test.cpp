/*
 * Drives the interrupt status register at 0x1F801070 and the mask at 0x1F801074 through bus
 * accesses and direct calls, then checks the registers, the IP2 bit in a CPU cause word, the mask
 * trace and the VBlank bookkeeping. IP2 is up while status and mask share a set bit, so the tests
 * raise, mask and acknowledge in turn and look at it between steps. The fixture owns the cause
 * word and lends its address to the interrupt code. Some counters and the trace ring are compared
 * with values read at the start of the test, not with zero.
 */
#include <gtest/gtest.h>

#include <string>

#include "bus_fixture.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/io_regs.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/input_route_raster.h"
#include "runtime/hw/video_timing.h"
#include "runtime/state/state_fields.h"

namespace {

class Interrupts : public bus_test::Bus {
protected:
    void SetUp() override
    {
        Bus::SetUp();
        // Set before the pointer is registered, because registering already updates IP2 in this
        // word.
        cause_ = 0x80000024;  // BD and an exception code that must survive
        psx_irq_set_cause_ptr(&cause_);
        interrupts_init();
    }
    void TearDown() override
    {
        // The registered address points into this fixture object, which gtest destroys after each
        // test, so it has to be withdrawn first.
        psx_irq_set_cause_ptr(nullptr);
        Bus::TearDown();
    }
    bool ip2() const { return cause_ & cop0::CAUSE_IP2; }
    uint32_t cause_ = 0;
};

TEST_F(Interrupts, RaiseSetsStatusAndIp2FollowsTheMask)
{
    psx_irq_raise(io::IRQ_CDROM, 0);
    EXPECT_EQ(psx_read_word(0x1F801070), 1u << 2);
    EXPECT_FALSE(ip2());
    psx_write_word(0x1F801074, 1u << 2);
    EXPECT_TRUE(ip2());
    EXPECT_EQ(cause_ & ~cop0::CAUSE_IP2, 0x80000024u);
    // Writing 0 to a status bit acknowledges it and writing 1 keeps it; this value has its only
    // zero at bit 2. The mask stays set, so the next raise brings IP2 up without another mask
    // write.
    psx_write_word(0x1F801070, ~(1u << 2));
    EXPECT_FALSE(ip2());
    psx_irq_raise(34, 0);  // wraps to bit 2
    EXPECT_TRUE(ip2());
}

// A status write ANDs the register with the written value, and byte lanes outside the access count
// as ones. The acknowledgement count moves only when bit 0 goes from 1 to 0.
TEST_F(Interrupts, AcknowledgeClearsOnlyZeroBitsOfTheWrittenLanes)
{
    psx_irq_raise(io::IRQ_VBLANK, 0);
    psx_irq_raise(io::IRQ_DMA, 0);
    const uint64_t acks = g_vblank_ack_count;
    psx_write_word(0x1F801070, 0xFFFFFFFE);
    EXPECT_EQ(interrupts_get_stat(), 1u << 3);
    EXPECT_EQ(g_vblank_ack_count, acks + 1);
    psx_write_word(0x1F801070, 0xFFFF);
    EXPECT_EQ(interrupts_get_stat(), 1u << 3);
    EXPECT_EQ(g_vblank_ack_count, acks + 1);  // bit 0 was already clear
    psx_irq_raise(io::IRQ_VBLANK, 0);
    psx_write_word(0x1F801070, 0xFFFFFFFF);  // leaves the request: no acknowledgement
    EXPECT_EQ(g_vblank_ack_count, acks + 1);
    psx_write_word(0x1F801070, 0xFFFFFFFE);
    EXPECT_EQ(g_vblank_ack_count, acks + 2);

    // Raising 0 to 10 gives 0x7FF. The byte write covers bits 8 to 15 alone, so its zeros clear
    // bits 8 to 10 and leave 0xFF.
    for (uint32_t n = 0; n < 11; ++n) psx_irq_raise(n, 0);
    psx_write_byte(0x1F801071, 0x00);
    EXPECT_EQ(interrupts_get_stat(), 0xFFu);
    psx_write_half(0x1F801072, 0);  // upper half: nothing there to clear
    EXPECT_EQ(interrupts_get_stat(), 0xFFu);
}

// Unlike status, a mask write replaces the lanes it covers. From 0, 0xFF in the second byte gives
// 0xFF00, cut to 0x700; the halfword 0x0081 then replaces both low bytes, so 0x700 goes as well.
TEST_F(Interrupts, MaskKeepsElevenBitsAndMergesLanes)
{
    psx_write_word(0x1F801074, 0xFFFFFFFF);
    EXPECT_EQ(interrupts_get_mask(), 0x7FFu);
    psx_write_word(0x1F801074, 0);
    psx_write_byte(0x1F801075, 0xFF);
    EXPECT_EQ(interrupts_get_mask(), 0x700u);
    psx_write_half(0x1F801074, 0x0081);
    EXPECT_EQ(interrupts_get_mask(), 0x081u);
    EXPECT_EQ(psx_read_byte(0x1F801074), 0x81u);
}

TEST_F(Interrupts, MaskWritesAreTracedWithSerialBitTransitions)
{
    // Static because a lambda that converts to a plain function pointer cannot capture locals.
    static uint32_t handoff_old, handoff_new;
    PsxPadServices d{};
    d.sio_card_handoff_on_imask = [](uint32_t o, uint32_t n) {
        handoff_old = o;
        handoff_new = n;
    };
    pad_services_install(&d);
    int idx0 = 0, count0 = 0;
    // The returned index is the slot the next entry will take, so the three writes below land at
    // idx0, idx0 + 1 and idx0 + 2, modulo the ring's 4096 entries.
    memory_get_imask_trace(&idx0, &count0);
    const uint32_t set0 = memory_get_imask_bit7_set_count(), clear0 = memory_get_imask_bit7_clear_count();
    g_debug_last_store_pc = 0x80012340;
    g_debug_current_func_addr = 0x80011000;
    // The probe answers 1 during the first write only, which is why the second entry must show
    // in_exception as 0.
    interrupts_set_exception_probe([]() -> int32_t { return 1; });
    // The mask goes 0 to 0x80 (bit 7 set), to 0x01 (bit 7 cleared), to 0x03 (neither).
    psx_write_byte(0x1F801074, 0x80);
    interrupts_set_exception_probe(nullptr);
    psx_write_half(0x1F801074, 0x01);
    psx_write_half(0x1F801074, 0x03);  // bit 7 stays clear: neither transition
    int idx = 0, count = 0;
    const ImaskTraceEntry* ring = memory_get_imask_trace(&idx, &count);
    EXPECT_EQ(count, count0 + 3);
    EXPECT_EQ(idx, (idx0 + 3) % 4096);
    const ImaskTraceEntry& first = ring[idx0];
    EXPECT_EQ(first.old_mask, 0u);
    EXPECT_EQ(first.new_mask, 0x80u);
    EXPECT_EQ(first.width_bits, 8);
    EXPECT_EQ(first.bit7_set, 1);
    EXPECT_EQ(first.store_pc, 0x80012340u);
    EXPECT_EQ(first.func_addr, 0x80011000u);
    EXPECT_EQ(first.in_exception, 1);
    EXPECT_EQ(ring[(idx0 + 1) % 4096].bit7_cleared, 1);
    EXPECT_EQ(ring[(idx0 + 1) % 4096].in_exception, 0);
    const ImaskTraceEntry& third = ring[(idx0 + 2) % 4096];
    EXPECT_EQ(third.old_mask, 0x01u);
    EXPECT_EQ(third.bit7_set + third.bit7_cleared, 0);
    EXPECT_EQ(memory_get_imask_bit7_set_count(), set0 + 1);
    EXPECT_EQ(memory_get_imask_bit7_clear_count(), clear0 + 1);
    // The hook last saw 0x01 to 0x03, so it also runs for writes that leave bit 7 alone.
    EXPECT_EQ(handoff_old, 0x01u);
    EXPECT_EQ(handoff_new, 0x03u);
}

TEST_F(Interrupts, WithoutACausePointerNothingElseIsTouched)
{
    psx_irq_set_cause_ptr(nullptr);
    psx_irq_raise(io::IRQ_VBLANK, 0);
    psx_write_word(0x1F801074, 1);
    psx_write_word(0x1F801070, 0);
    EXPECT_EQ(interrupts_get_stat(), 0u);
    EXPECT_EQ(cause_, 0x80000024u);
    EXPECT_EQ(psx_irq_refresh_cause_ip2(), nullptr);
    // Registering a pointer brings IP2 up to date at once.
    psx_irq_raise(io::IRQ_VBLANK, 0);
    psx_irq_set_cause_ptr(&cause_);
    EXPECT_TRUE(ip2());
}

// A restored state and a power-on reset both leave IP2 matching the registers.
TEST_F(Interrupts, SetRegistersAndResetBringIp2UpToDate)
{
    interrupts_set_registers(1u << 4, 0xFFFF);
    EXPECT_EQ(interrupts_get_mask(), 0x7FFu);
    EXPECT_TRUE(ip2());
    interrupts_set_registers(1u << 4, 1u << 5);
    EXPECT_FALSE(ip2());
    // Raises IP2 again and leaves a nonzero raise count, so the reset below has something to
    // clear.
    interrupts_set_registers(1u << 4, 1u << 4);
    g_vblank_raise_count = 9;
    interrupts_init();
    EXPECT_EQ(interrupts_get_stat(), 0u);
    EXPECT_EQ(interrupts_get_mask(), 0u);
    EXPECT_EQ(g_vblank_raise_count, 0u);
    EXPECT_FALSE(ip2());

    // A reset takes the serial port's progress as it stands as the VBlank's baseline.
    PsxPadServices pads{};
    pads.sio_get_seq = [] { return uint32_t(7); };
    pad_services_install(&pads);
    psx_advance_cycles(300);
    interrupts_init();
    uint32_t seq = 0;
    uint64_t cycle = 0;
    interrupts_sio_progress_get(&seq, &cycle);
    EXPECT_EQ(seq, 7u);
    EXPECT_EQ(cycle, psx_get_cycle_count());
    pad_services_reset_defaults();
}

// A restored image sets the VBlank phase itself only under the native clock:
// a comparison clock (fields or raster) waits for the raster section.
TEST_F(Interrupts, TheSectionRestoresTheVblankPhaseOnlyUnderTheNativeClock)
{
    struct Model {
        const char* name;  // PSX_INPUT_ROUTE_FIELD_MODEL
        bool restores;
    };
    const Model models[] = {
        {"", true},
        {"calderine-2.2.2-ntsc-fields", false},
        {"calderine-2.2.2-ntsc-raster", false},
    };
    for (const Model& m : models) {
        // The selection has to be in the environment before interrupts_init; the two asserts after
        // it confirm which clock is active.
        setenv("PSX_INPUT_ROUTE_FIELD_MODEL", m.name, 1);
        setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
        testing::internal::CaptureStderr();
        interrupts_init();
        testing::internal::GetCapturedStderr();
        const bool fields = std::string(m.name).find("fields") != std::string::npos;
        const bool raster = std::string(m.name).find("raster") != std::string::npos;
        ASSERT_EQ(video_timing_field_clock_active(), fields ? 1 : 0) << m.name;
        ASSERT_EQ(interrupts_raster_comparison_active(), raster ? 1 : 0) << m.name;
        psx_advance_cycles(1000);
        // Read after the advance, with no cycles passing before the restore, so an unchanged phase
        // can be compared exactly.
        const uint32_t before = interrupts_get_cycles_since_vblank();
        // The first word returns as the status and the third as cycles since VBlank.
        const uint32_t image[3] = {0x5, 0x1, 4321};
        const PsxStateSection* section = psx_state_section(interrupts::STATE_SECTION);
        ASSERT_NE(section, nullptr);
        ASSERT_EQ(section->read(reinterpret_cast<const uint8_t*>(image), sizeof image), 1) << m.name;
        EXPECT_EQ(interrupts_get_stat(), 5u) << m.name;
        EXPECT_EQ(interrupts_get_cycles_since_vblank(), m.restores ? 4321u : before) << m.name;
    }
    // Environment variables outlive the test, so they are removed and the interrupt state is
    // initialised again without them.
    unsetenv("PSX_INPUT_ROUTE_FIELD_MODEL");
    unsetenv("PSX_INPUT_ROUTE_FILE");
    interrupts_init();
}

}  // namespace
