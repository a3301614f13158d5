/*
 * Checks the divider that slows the guest clock, from choosing a scale to saving its state. A
 * charge is multiplied by a 16.16 reciprocal; whole cycles reach the counter and the remainder
 * waits in a global fraction for the next charge. Two kinds of gate, one moved by a mod and one by
 * matching RAM values, decide whether the configured scale or 1 is in effect. RAM values are
 * compared at VBlank, so a test changes ram_word and calls the vblank function before it looks at
 * the scale.
 */
#include "machine_fixture.h"
#include "runtime/state/state_fields.h"
#include "runtime/state/state_writer.h"

#include <cstring>

namespace {

// Each test starts from a closed gate, no gates in RAM and scale 1, whatever ran before.
struct CycleScaleTest : MachineTest {
    // The scale, gates and reader are globals that outlive a test, and some tests below end with a
    // gate or a scale still set.
    void SetUp() override
    {
        MachineTest::SetUp();
        psx_guest_cycle_scale_ram_gate_clear();
        psx_guest_cycle_scale_set_ram_reader(nullptr);
        psx_guest_cycle_scale_gate_open(0);
        psx_guest_cycle_scale_set_gated(0);
        psx_guest_cycle_scale_set(1);
    }
};

// The setting is clamped to 1..64 and the multiplier is 65536 / scale rounded to nearest: 65536 /
// 10 = 6553.6 gives 6554, while 65536 / 3 = 21845.33 gives 21845.
TEST_F(CycleScaleTest, ScaleIsClampedAndMultiplierRounded)
{
    struct Case {
        uint32_t set, scale, recip;
    };
    for (Case c : {Case{0, 1, 0x10000}, Case{1, 1, 0x10000}, Case{2, 2, 32768}, Case{3, 3, 21845},
                   Case{10, 10, 6554}, Case{64, 64, 1024}, Case{100, 64, 1024}}) {
        psx_guest_cycle_scale_set(c.set);
        EXPECT_EQ(psx_guest_cycle_scale(), c.scale) << c.set;
        EXPECT_EQ(psx_guest_cycle_scale_config(), c.scale) << c.set;
        EXPECT_EQ(g_psx_gcs_recip_q16, c.recip) << c.set;
    }
}

TEST_F(CycleScaleTest, FractionCarriesSoNoCycleIsLost)
{
    psx_guest_cycle_scale_set(3);
    for (uint32_t expect_frac : {21845u, 43690u, 65535u}) {
        psx_cpu_charge(1);
        EXPECT_EQ(psx_get_cycle_count(), 0u);
        EXPECT_EQ(g_psx_gcs_frac, expect_frac);
    }
    // The fourth charge makes 65535 + 21845 = 87380, which carries one cycle and leaves 87380 -
    // 65536 = 21844. The multiplier was rounded down, so three charges stop just short of a carry.
    psx_cpu_charge(1);
    EXPECT_EQ(psx_get_cycle_count(), 1u);
    EXPECT_EQ(g_psx_gcs_frac, 21844u);

    psx_guest_cycle_scale_set(2);  // a new scale starts a new fraction
    EXPECT_EQ(g_psx_gcs_frac, 0u);
    for (int i = 0; i < 4; ++i) psx_cyc_charge(1);  // scale 2 without batching: 0, 1, 0, 1
    // Two of the four charges carry, on top of the one cycle counted at scale 3.
    EXPECT_EQ(psx_get_cycle_count(), 3u);

    g_psx_gcs_batch = 1;  // batched: the scaled charge lands in the batch
    psx_advance_cycles(10);
    psx_cyc_charge(10);
    EXPECT_EQ(g_psx_cyc_batch, 5u);
}

TEST_F(CycleScaleTest, RamGatesAreValidatedAndStartClosed)
{
    struct Case {
        uint32_t addr, size;
        int ok;
    };
    // Refused are a misaligned halfword, a scratchpad address, an address at 8 MB and a size of 3.
    // The last two rows show that alignment to the gate's own size is enough and that an uncached
    // alias is accepted.
    for (Case c : {Case{0x80001001, 2, 0}, Case{0x1F800000, 4, 0}, Case{0x80800000, 1, 0}, Case{0x80001000, 3, 0},
                   Case{0x80001002, 2, 1}, Case{0xA0001004, 4, 1}}) {
        EXPECT_EQ(psx_guest_cycle_scale_ram_gate_add(c.addr, c.size, 0xFFFFFFFF, 0), c.ok)
            << std::hex << c.addr << " size " << c.size;
    }
    // The two accepted rows above hold slots, which must be free before eight gates fit.
    psx_guest_cycle_scale_ram_gate_clear();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(psx_guest_cycle_scale_ram_gate_add(0x100 + 4 * i, 4, 1, 1), 1);
    EXPECT_EQ(psx_guest_cycle_scale_ram_gate_add(0x200, 4, 1, 1), 0);  // a ninth
}

// Stands in for guest RAM. read_gate ignores the address, so gates of the same size see the same
// value.
uint32_t ram_word;
uint32_t read_gate(uint32_t, uint32_t size) { return size == 1 ? ram_word & 0xFF : ram_word; }

// The configured scale applies while the gates in force agree; otherwise the effective scale is 1.
TEST_F(CycleScaleTest, GatesDecideTheEffectiveScale)
{
    psx_guest_cycle_scale_set(4);
    psx_guest_cycle_scale_set_ram_reader(read_gate);
    ASSERT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80002000, 1, 0x0F, 0x1A), 1);  // value masked to 0x0A
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);

    // 0x3A & 0x0F = 0x0A matches the gate, while 0x3B below gives 0x0B and shuts it.
    ram_word = 0x3A;
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 4u);
    ram_word = 0x3B;
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);

    // A byte gate compares only its byte, whatever mask the caller gave.
    psx_guest_cycle_scale_ram_gate_clear();
    // 0x13A is cut to 0x3A. Uncut, it could not equal any byte read and the gate would stay shut.
    ASSERT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80002000, 1, 0xFFFFFFFF, 0x13A), 1);
    ram_word = 0x3A;
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 4u);
    ASSERT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80002004, 4, 0xFFFFFFFF, 0x1234563A), 1);  // a whole word
    // The word read is 0x0000003A, not 0x1234563A. The byte gate still matches, so one failing
    // gate is enough to hold the scale at 1.
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);

    psx_guest_cycle_scale_ram_gate_clear();
    psx_guest_cycle_scale_set_gated(1);  // the mod gate in force and closed
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);
    psx_mod_set_guest_cycle_scale_gate(1);
    EXPECT_EQ(psx_mod_guest_cycle_scale(), 4u);
    psx_guest_cycle_scale_set_ram_reader(nullptr);
}

TEST_F(CycleScaleTest, SnapshotRestore)
{
    psx_guest_cycle_scale_set(3);
    psx_guest_cycle_scale_set_gated(1);
    psx_guest_cycle_scale_gate_open(1);
    // One charge on an empty fraction leaves the multiplier itself there, so 21845 below is the
    // fraction in one check and the returned multiplier in the other.
    psx_cpu_charge(1);
    PsxGuestCycleScaleState st{};
    psx_guest_cycle_scale_snapshot(&st);
    EXPECT_EQ(st.frac, 21845u);
    EXPECT_EQ(st.mod_gate_open, 1u);

    // Shutting the gate changes the scale and so clears the fraction; the restore has to reopen
    // the gate and still end with the saved fraction.
    psx_guest_cycle_scale_gate_open(0);
    EXPECT_EQ(psx_guest_cycle_scale_restore(&st), 21845u);
    EXPECT_EQ(g_psx_gcs_frac, 21845u);

    st = PsxGuestCycleScaleState{500, 0, 0};  // the gate closed: scale 1 keeps no fraction
    EXPECT_EQ(psx_guest_cycle_scale_restore(&st), 0x10000u);
    EXPECT_EQ(g_psx_gcs_frac, 0u);
}

// Repeating a setting already in effect must keep the remainder; clearing it here would lose 21845
// / 65536 of a cycle.
TEST_F(CycleScaleTest, OnlyAChangeOfScaleRestartsTheFraction)
{
    psx_guest_cycle_scale_set(3);
    psx_cpu_charge(1);
    ASSERT_EQ(g_psx_gcs_frac, 21845u);
    psx_guest_cycle_scale_set_gated(0);  // in force already: the scale stays 3
    psx_guest_cycle_scale_set(3);
    EXPECT_EQ(g_psx_gcs_frac, 21845u);
}

TEST_F(CycleScaleTest, ANewGateClosesAnOpenScaleUntilTheNextVblank)
{
    psx_guest_cycle_scale_set(2);
    psx_guest_cycle_scale_set_ram_reader(read_gate);
    ram_word = 0x3A;
    ASSERT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80002000, 1, 0xFF, 0x3A), 1);
    psx_guest_cycle_scale_vblank();
    ASSERT_EQ(psx_guest_cycle_scale(), 2u);
    // Leaves half a cycle in the fraction, so the clearing checked below can be seen.
    psx_cpu_charge(1);
    ASSERT_NE(g_psx_gcs_frac, 0u);

    ASSERT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80002004, 1, 0xFF, 0x3A), 1);  // it matches too
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);
    EXPECT_EQ(g_psx_gcs_recip_q16, 0x10000u);
    EXPECT_EQ(g_psx_gcs_frac, 0u);
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 2u) << "both gates match at the next VBlank";

    // Without a reader the gates cannot be read and stay as they are.
    psx_guest_cycle_scale_ram_gate_add(0x80002008, 1, 0xFF, 0x3A);
    // The gate just added has shut the scale again, and a VBlank without a reader must not open
    // it.
    psx_guest_cycle_scale_set_ram_reader(nullptr);
    psx_guest_cycle_scale_vblank();
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);

    psx_guest_cycle_scale_ram_gate_clear();
    EXPECT_EQ(psx_guest_cycle_scale(), 2u) << "no gates left: the configured scale at once";
}

TEST_F(CycleScaleTest, AModCannotMoveTheGateFromAHostOutputScope)
{
    psx_guest_cycle_scale_set(4);
    psx_guest_cycle_scale_set_gated(1);
    g_mod_services.psx_mod_host_output_scope = [] { return int32_t(1); };
    // Ignored while the hook reports a host output scope; the same call takes effect once the
    // default services are back.
    psx_mod_set_guest_cycle_scale_gate(1);
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);
    mod_services_reset_defaults();
    psx_mod_set_guest_cycle_scale_gate(1);
    EXPECT_EQ(psx_guest_cycle_scale(), 4u);
    psx_guest_cycle_scale_set_gated(0);
}

TEST_F(CycleScaleTest, StateSectionCarriesTheFractionAndBothGates)
{
    psx_guest_cycle_scale_register_section();
    const PsxStateSection* sec = psx_state_section(cycle_scale::STATE_SECTION);
    ASSERT_NE(sec, nullptr);
    psx_guest_cycle_scale_set(3);
    psx_guest_cycle_scale_set_gated(1);
    psx_guest_cycle_scale_gate_open(1);
    psx_guest_cycle_scale_set_ram_reader(read_gate);
    ram_word = 0x3A;
    ASSERT_EQ(psx_guest_cycle_scale_ram_gate_add(0x80002000, 1, 0xFF, 0x3A), 1);
    psx_guest_cycle_scale_vblank();
    psx_cpu_charge(1);
    ASSERT_EQ(psx_guest_cycle_scale(), 3u);

    // Three 32-bit words: the fraction, the mod gate and the RAM match.
    ASSERT_EQ(sec->bytes(), 12u);
    std::vector<uint8_t> image(12);
    StateWriter w;
    state_writer_init(&w, image.data(), image.size());
    sec->write(&w);
    uint32_t words[3];
    std::memcpy(words, image.data(), sizeof words);
    EXPECT_EQ(words[0], 21845u);
    EXPECT_EQ(words[1], 1u) << "mod gate open";
    EXPECT_EQ(words[2], 1u) << "RAM gates matched";

    // Both gates closed again; a section of the wrong size or none is refused and changes nothing.
    psx_guest_cycle_scale_gate_open(0);
    // Zero does not match 0x3A, so the next VBlank shuts the RAM gate.
    ram_word = 0;
    psx_guest_cycle_scale_vblank();
    ASSERT_EQ(psx_guest_cycle_scale(), 1u);
    EXPECT_EQ(sec->validate(nullptr, 12), 0);
    EXPECT_EQ(sec->validate(image.data(), 11), 0);
    EXPECT_EQ(sec->read(image.data(), 11), 0);
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);
    // read_gate still returns 0 here, so the RAM match comes from the image, not from a fresh
    // comparison.
    EXPECT_EQ(sec->read(image.data(), 12), 1);
    EXPECT_EQ(psx_guest_cycle_scale(), 3u) << "both gates open from the image";
    EXPECT_EQ(g_psx_gcs_frac, 21845u);

    // Null records are ignored.
    psx_guest_cycle_scale_snapshot(nullptr);
    // With no record the current state stays, and the result is the multiplier in force.
    EXPECT_EQ(psx_guest_cycle_scale_restore(nullptr), g_psx_gcs_recip_q16);

    psx_guest_cycle_scale_ram_gate_clear();
    psx_guest_cycle_scale_vblank();  // no gates: nothing to evaluate
    PsxGuestCycleScaleState after{};
    psx_guest_cycle_scale_snapshot(&after);
    EXPECT_EQ(after.ram_gates_matched, 0u) << "clearing marks the gates unmatched";
    psx_guest_cycle_scale_set_ram_reader(nullptr);
    psx_guest_cycle_scale_set_gated(0);
    psx_guest_cycle_scale_set(1);
    EXPECT_EQ(sec->bytes(), 0u) << "no section at scale 1";
    psx_io_reset_registrations();
}

}  // namespace
