// The machine's state-image sections as the devices register them at power-on:
// each one writes what it says it will, and a machine powered on again takes
// it back to the same state.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "bus_fixture.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/hw/video_timing.h"
#include "runtime/machine/machine.h"
#include "runtime/state/state_fields.h"

namespace {

using Image = std::map<uint32_t, std::vector<uint8_t>>;

class StateSections : public bus_test::Bus {
protected:
    void SetUp() override
    {
        Bus::SetUp();
        power_on();
    }
    void TearDown() override
    {
        psx_guest_cycle_scale_set(1);
        psx_io_reset_registrations();
        Bus::TearDown();
    }

    void power_on()
    {
        machine_memory_init_file(bios_);
        psx_mod_memory_reset_session();
        psx_cycles_reset_for_boot();
        gpu_init();
        machine_devices_init(nullptr);
        psx_cpu_state_init(&cpu_);
    }

    static std::vector<uint8_t> write(const PsxStateSection& s)
    {
        std::vector<uint8_t> out(s.bytes());
        StateWriter w;
        state_writer_init(&w, out.data(), out.size());
        s.write(&w);
        EXPECT_EQ(w.count, out.size()) << s.name;
        return out;
    }

    // The sections present now, by id.
    static Image save()
    {
        Image image;
        for (int i = 0; i < psx_state_section_count(); ++i) {
            const PsxStateSection* s = psx_state_section_at(i);
            if (s->bytes() != 0) image[s->id] = write(*s);
        }
        return image;
    }

    static void load(const Image& image)
    {
        for (const auto& [id, bytes] : image) {
            const PsxStateSection* s = psx_state_section(id);
            ASSERT_NE(s, nullptr) << id;
            EXPECT_EQ(s->validate(bytes.data(), uint32_t(bytes.size())), 1) << s->name;
            EXPECT_EQ(s->read(bytes.data(), uint32_t(bytes.size())), 1) << s->name;
        }
    }

    CPUState cpu_;
};

TEST_F(StateSections, PowerOnRegistersTheMachineSectionsAndLeavesOutTheAbsentOnes)
{
    const Image image = save();
    // interrupts, root counters, cycle count, GPU, DMA, icache, checkpoint, scheduler, memory control
    // (the devices' own sections come with them)
    for (uint32_t id : {4, 5, 6, 7, 12, 16, 23, 24, 26}) EXPECT_EQ(image.count(id), 1u) << id;
    for (uint32_t id : {17, 19, 29}) EXPECT_EQ(image.count(id), 0u) << id;
    const std::map<uint32_t, size_t> sizes = {{4, 12}, {5, 48}, {6, 8},  {7, 296},  {12, 271},
                                              {16, 9216}, {23, 36}, {24, 16}, {26, 72}};
    for (const auto& [id, size] : sizes) EXPECT_EQ(image.at(id).size(), size) << id;

    // Mod arenas and a cycle scale other than 1 bring their sections in.
    ASSERT_NE(psx_mod_memory_alloc(64, 16), 0u);
    psx_guest_cycle_scale_set(2);
    const Image more = save();
    EXPECT_EQ(more.at(17).size(), 16u + 64u);
    EXPECT_EQ(more.at(19).size(), 12u);
}

TEST_F(StateSections, APoweredOnMachineReadsBackWhatWasSaved)
{
    // State off its power-on values in every section.
    psx_write_word(0x1F801074, 0x0D);             // I_MASK
    psx_write_word(0x1F801070, 0);                // I_STAT
    psx_irq_raise(io::IRQ_CDROM, 0);
    psx_write_word(0x1F801108, 0x1234);           // timer 0 target
    psx_write_word(0x1F801124, 0x0200);           // timer 2 at system clock / 8
    psx_advance_cycles(5000);
    psx_write_word(0x1F8010F0, 0x0FEDCBA9);       // DPCR
    psx_write_word(0x1F801814, 0x05000000 | 64);  // GP1 display area
    psx_write_word(0x1F801810, 0xE1000123);       // GP0 texture page
    psx_write_word(0x1F801060, 0xB88);            // RAM_SIZE
    psx_write_word(0xFFFE0130, 0x804);            // cache control
    psx_icache_fetch_miss(&cpu_, 0x80010008);
    dirty_ram_checkpoint_enter(0x80010010, 1, 0x80010040, 1);
    ASSERT_NE(psx_mod_memory_alloc(32, 4), 0u);
    psx_write_word(0x1F000000, 0xC0FFEE);         // mod arena
    psx_guest_cycle_scale_set(3);
    psx_cyc_charge(7);

    const Image saved = save();
    ASSERT_EQ(saved.count(17), 1u);
    ASSERT_EQ(saved.count(19), 1u);
    dirty_ram_checkpoint_leave();
    power_on();
    EXPECT_NE(save(), saved);

    // The arena layout and the configured scale come with the session, not the image.
    ASSERT_NE(psx_mod_memory_alloc(32, 4), 0u);
    psx_guest_cycle_scale_set(3);
    load(saved);
    const Image again = save();
    for (const auto& [id, bytes] : saved) EXPECT_EQ(again.at(id), bytes) << psx_state_section(id)->name;
    EXPECT_EQ(psx_read_word(0x1F000000), 0xC0FFEEu);
    EXPECT_EQ(dirty_ram_checkpoint_resume_pending(), 1u);
}

TEST_F(StateSections, SectionsRefuseTheWrongSizeAndAcceptTheirOlderForms)
{
    // The machine core's sections have one size each (a device's may carry variable parts).
    const Image image = save();
    for (uint32_t id : {4, 5, 6, 7, 12, 16, 23, 24, 26}) {
        const std::vector<uint8_t>& bytes = image.at(id);
        const PsxStateSection* s = psx_state_section(id);
        std::vector<uint8_t> longer = bytes;
        longer.push_back(0);
        EXPECT_EQ(s->validate(longer.data(), uint32_t(longer.size())), 0) << s->name;
        EXPECT_EQ(s->read(longer.data(), uint32_t(longer.size())), 0) << s->name;
        EXPECT_EQ(s->validate(nullptr, uint32_t(bytes.size())), 0) << s->name;
    }

    // The interrupt controller's 8-byte form carries no VBlank phase: it loads as 0.
    psx_advance_cycles(1000);
    ASSERT_NE(interrupts_get_cycles_since_vblank(), 0u);
    const uint8_t registers[8] = {0x05, 0, 0, 0, 0x01, 0, 0, 0};
    const PsxStateSection* irq = psx_state_section(4);
    ASSERT_EQ(irq->read(registers, 8), 1);
    EXPECT_EQ(interrupts_get_stat(), 5u);
    EXPECT_EQ(interrupts_get_mask(), 1u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);

    // A cache block with a held flag other than 0 or 1 changes nothing.
    std::vector<uint8_t> cache = save().at(16);
    const std::vector<uint8_t> before = cache;
    cache[8192] = 2;
    EXPECT_EQ(psx_state_section(16)->read(cache.data(), uint32_t(cache.size())), 0);
    EXPECT_EQ(save().at(16), before);
}

TEST_F(StateSections, RootCounterSectionPacksEachRegisterKindTogether)
{
    psx_write_word(0x1F801108, 0x1234);  // timer 0 target
    psx_write_word(0x1F801104, 0x0010);  // timer 0 mode: interrupt on target
    psx_write_word(0x1F801100, 0x0042);  // timer 0 value
    const std::vector<uint8_t> b = save().at(5);
    auto u16 = [&](size_t at) { return uint32_t(b[at] | b[at + 1] << 8); };
    EXPECT_EQ(u16(0), 0x42u);                       // values: 3 x u16
    EXPECT_EQ(u16(6), 0x0010u | (1u << 10));        // modes: 3 x u32, the line idle
    EXPECT_EQ(u16(18), 0x1234u);                    // targets: 3 x u16 after the modes
}

}  // namespace
