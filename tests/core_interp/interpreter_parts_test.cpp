// Interpreter companions: the checkpoint section, immediate-patch sites, the
// instruction cache, function-entry tracing and dirty-dispatch limits.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest_machine.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/bus/text_services.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/hw/cdrom_services.h"
#include "runtime/native/code_modules.h"
#include "runtime/native/dirty_ram_logs.h"
#include "runtime/native/fntrace.h"
#include "runtime/cpu/immediate_sites.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/state/state_fields.h"
#include "runtime/state/state_writer.h"

namespace {

using guest_test::GuestMachine;

std::vector<uint8_t> section(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int b = 0; b < 4; ++b) out.push_back(uint8_t(w >> (8 * b)));
    return out;
}

TEST(Checkpoint, SectionValidation)
{
    struct Case {
        std::vector<uint8_t> data;
        int ok;
    } cases[] = {
        {section({0, 0, 0, 0, 0, 0, 0, 0, 0}), 1},
        {section({1, 0x80010000, 1, 0x80020000, 1, 5, 7, 1, 1}), 1},
        {section({0, 0x80010000, 0, 0, 0, 0, 0, 0, 0}), 0},  // stale inactive checkpoint
        {section({1, 0x80010002, 0, 0, 0, 0, 0, 0, 0}), 0},  // misaligned resume PC
        {section({2, 0, 0, 0, 0, 0, 0, 0, 0}), 0},
        {section({0, 0, 0, 0, 0, 32, 0, 0, 1}), 0},  // register out of range
        {section({0, 0, 0, 0, 0, 5, 7, 1, 0}), 0},   // age without armed
        {section({0, 0, 0, 0, 0, 0, 0, 0}), 0},      // short
        // One fault at a time beside a valid record.
        {section({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0},                    // long
        {section({1, 0x80010000, 2, 0x80020000, 1, 0, 0, 0, 0}), 0},     // in-slot flag 2
        {section({1, 0x80010000, 1, 0x80020000, 2, 0, 0, 0, 0}), 0},     // taken flag 2
        {section({1, 0x80010000, 1, 0x80020002, 1, 0, 0, 0, 0}), 0},     // misaligned slot target
        {section({1, 0x80010000, 1, 0x80020004, 0, 0, 0, 0, 0}), 1},     // a slot not taken
        {section({0, 0, 1, 0, 0, 0, 0, 0, 0}), 0},                       // inactive, in a slot
        {section({0, 0, 0, 0x80020000, 0, 0, 0, 0, 0}), 0},              // inactive, a slot target
        {section({0, 0, 0, 0, 1, 0, 0, 0, 0}), 0},                       // inactive, taken
        {section({0, 0, 0, 0, 0, 31, 7, 1, 1}), 1},                      // the last register
        {section({0, 0, 0, 0, 0, 5, 7, 0, 1}), 1},                       // armed, not yet aged
        {section({0, 0, 0, 0, 0, 5, 7, 2, 1}), 0},                       // age 2
        {section({0, 0, 0, 0, 0, 5, 7, 0, 2}), 0},                       // armed 2
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dirty_ram_checkpoint_validate(c.data.data(), int32_t(c.data.size())), c.ok) << &c - cases;
        EXPECT_EQ(dirty_ram_checkpoint_read(c.data.data(), int32_t(c.data.size())), c.ok) << &c - cases;
    }
    EXPECT_EQ(dirty_ram_checkpoint_validate(nullptr, 36), 0);
    // Under the reference timing the saved load must be empty: that mode keeps its load in the CPU section.
    g_psx_reference_timing_on = 1;
    EXPECT_EQ(dirty_ram_checkpoint_validate(section({0, 0, 0, 0, 0, 0, 0, 0, 0}).data(), 36), 1);
    EXPECT_EQ(dirty_ram_checkpoint_validate(section({0, 0, 0, 0, 0, 5, 7, 1, 1}).data(), 36), 0);
    EXPECT_EQ(dirty_ram_checkpoint_validate(section({0, 0, 0, 0, 0, 0, 1, 0, 0}).data(), 36), 0);
    g_psx_reference_timing_on = 0;
    dirty_ram_checkpoint_leave();
    dirty_ram_ld_delay_discard();
}

// The saved load moves out and in word by word, and a flush lands first the
// CPU's own load in flight and then the saved one, r0 staying 0.
TEST(Checkpoint, SavedLoadMovesAndLands)
{
    dirty_ram_ld_delay_discard();
    const uint32_t in[4] = {9, 0x1234u, 1, 1};  // armed and aged: each word its own
    dirty_ram_ld_delay_restore(in);
    uint32_t out[4] = {};
    dirty_ram_ld_delay_save(out);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), std::vector<uint32_t>(in, in + 4));
    EXPECT_EQ(dirty_ram_ld_delay_armed(), 1);
    dirty_ram_ld_delay_save(nullptr);
    dirty_ram_ld_delay_restore(nullptr);
    EXPECT_EQ(dirty_ram_ld_delay_armed(), 1);

    CPUState cpu{};
    cpu.gpr[9] = 0x1111u;
    cpu.pending_load_reg = 8, cpu.pending_load_value = 0x8888u, cpu.pending_load_active = 1;
    EXPECT_EQ(dirty_ram_ld_delay_flush(&cpu), 9u) << "the saved load is the last to land";
    EXPECT_EQ(cpu.gpr[8], 0x8888u);
    EXPECT_EQ(cpu.gpr[9], 0x1234u);
    EXPECT_EQ(cpu.pending_load_reg | cpu.pending_load_value | cpu.pending_load_active, 0u);
    EXPECT_EQ(dirty_ram_ld_delay_armed(), 0);
    dirty_ram_ld_delay_save(out);
    EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0u);
    // Only the CPU's own load; then a saved load into r0 or not armed writes nothing.
    cpu.pending_load_reg = 7, cpu.pending_load_value = 0x7777u, cpu.pending_load_active = 1;
    EXPECT_EQ(dirty_ram_ld_delay_flush(&cpu), 7u);
    EXPECT_EQ(cpu.gpr[7], 0x7777u);
    for (const auto& slot : {std::vector<uint32_t>{0, 0x5555u, 1, 1}, std::vector<uint32_t>{6, 0x6666u, 0, 0}}) {
        dirty_ram_ld_delay_restore(slot.data());
        cpu.gpr[0] = 0, cpu.gpr[6] = 0;
        EXPECT_EQ(dirty_ram_ld_delay_flush(&cpu), 0u);
        EXPECT_EQ(cpu.gpr[0], 0u);
        EXPECT_EQ(cpu.gpr[6], 0u);
    }
    // A flush leaves r0 zero whatever it held; a saved load into r0 commits
    // nothing, so the CPU's own load stays the last; a register number past
    // r31 (a restore does not check it) writes nowhere.
    for (const uint32_t rt : {0u, 32u, 33u}) {
        SCOPED_TRACE(rt);
        const uint32_t slot[4] = {rt, 0x5555u, 0, 1};
        dirty_ram_ld_delay_restore(slot);
        CPUState before{};
        before.gpr[0] = 0x77u, before.gpr[1] = 0x11u;
        before.pending_load_reg = 7, before.pending_load_value = 0x7777u, before.pending_load_active = 1;
        CPUState after = before;
        EXPECT_EQ(dirty_ram_ld_delay_flush(&after), 7u);
        before.gpr[0] = 0, before.gpr[7] = 0x7777u;
        before.pending_load_reg = before.pending_load_value = before.pending_load_active = 0;
        EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);
        EXPECT_EQ(dirty_ram_ld_delay_armed(), 0);
    }
    CPUState idle{};
    idle.gpr[0] = 0x99u;
    EXPECT_EQ(dirty_ram_ld_delay_flush(&idle), 0u);
    EXPECT_EQ(idle.gpr[0], 0u);
    dirty_ram_ld_delay_discard();
}

// A restored checkpoint resumes where it was taken: at its PC, or inside a
// delay slot by running the slot and going on to the branch's target (taken)
// or past the slot (not taken); the resume is taken once.
class CheckpointResume : public GuestMachine {};

TEST_F(CheckpointResume, ResumesAtThePcOrThroughTheSlot)
{
    constexpr uint32_t SLOT = 0x80150100u, TARGET = 0x80150200u;
    dirty_ram_mark_executable_range(SLOT & 0x1FFFFFFFu, 0x200);
    psx_write_word(SLOT, (9u << 26) | (2u << 21) | (2u << 16) | 1u);  // addiu r2, r2, 1
    struct Case {
        uint32_t in_slot, taken, pc, r2;
    } cases[] = {{0, 0, SLOT, 0}, {1, 1, TARGET, 1}, {1, 0, SLOT + 4, 1}};
    for (const Case& c : cases) {
        const auto saved = section({1, SLOT, c.in_slot, c.in_slot ? TARGET : 0, c.taken, 0, 0, 0, 0});
        ASSERT_EQ(dirty_ram_checkpoint_read(saved.data(), 36), 1);
        cpu.gpr[2] = 0, cpu.pc = 0;
        EXPECT_EQ(dirty_ram_checkpoint_take_resume(&cpu), 1);
        EXPECT_EQ(cpu.pc, c.pc) << c.in_slot << c.taken;
        EXPECT_EQ(cpu.gpr[2], c.r2) << c.in_slot << c.taken;
        EXPECT_EQ(dirty_ram_checkpoint_resume_pending(), 0u);
        EXPECT_EQ(dirty_ram_checkpoint_pc(0x80012340u), 0x80012340u) << "the checkpoint is left";
        cpu.pc = 0x1234u;
        EXPECT_EQ(dirty_ram_checkpoint_take_resume(&cpu), 0) << "taken once";
        EXPECT_EQ(cpu.pc, 0x1234u);
    }
    // The resume entry runs the precise resume only while one waits.
    static int runs = 0;
    runs = 0;
    const auto old = g_psx_run_precise;
    g_psx_run_precise = [](CPUState*) { ++runs; };
    dirty_ram_checkpoint_resume(&cpu);
    EXPECT_EQ(runs, 0);
    const auto saved = section({1, SLOT, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(dirty_ram_checkpoint_read(saved.data(), 36), 1);
    dirty_ram_checkpoint_resume(&cpu);
    EXPECT_EQ(runs, 1);
    g_psx_run_precise = old;
    dirty_ram_checkpoint_init();
}

// The checkpoint is the image's section 23: 36 bytes written and read through
// the same words as the direct calls; setting up again forgets all of it.
TEST(Checkpoint, TheImageSectionAndItsSetUp)
{
    dirty_ram_checkpoint_init();
    const PsxStateSection* sec = psx_state_section(23);
    ASSERT_NE(sec, nullptr);
    EXPECT_STREQ(sec->name, "interpreter checkpoint");
    EXPECT_EQ(sec->bytes(), 36u);
    const auto saved = section({1, 0x80010004, 1, 0x80010100, 0, 9, 0x1234, 0, 1});
    EXPECT_EQ(sec->validate(saved.data(), 35), 0);
    EXPECT_EQ(sec->validate(saved.data(), 36), 1);
    ASSERT_EQ(sec->read(saved.data(), 36), 1);
    std::vector<uint8_t> out(36);
    StateWriter w;
    state_writer_init(&w, out.data(), out.size());
    sec->write(&w);
    EXPECT_EQ(out, saved);
    dirty_ram_checkpoint_write(nullptr);  // no words to fill: nothing happens

    dirty_ram_checkpoint_init();
    EXPECT_EQ(dirty_ram_checkpoint_resume_pending(), 0u);
    EXPECT_EQ(dirty_ram_checkpoint_pc(0x80012340u), 0x80012340u);
    EXPECT_EQ(dirty_ram_ld_delay_armed(), 0);
    uint32_t words[9];
    dirty_ram_checkpoint_write(words);
    for (uint32_t word : words) EXPECT_EQ(word, 0u);
}

TEST(Checkpoint, WriteReadAndResumePc)
{
    dirty_ram_checkpoint_leave();
    dirty_ram_ld_delay_discard();
    uint32_t words[9];
    dirty_ram_checkpoint_write(words);
    for (uint32_t w : words) EXPECT_EQ(w, 0u);
    const auto empty = section({0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(dirty_ram_checkpoint_read(empty.data(), 36), 1);
    EXPECT_EQ(dirty_ram_checkpoint_resume_pending(), 0u);
    EXPECT_EQ(dirty_ram_checkpoint_pc(0x80012340u), 0x80012340u);
    dirty_ram_checkpoint_enter(0x80015550u, 0, 0, 0);
    EXPECT_EQ(dirty_ram_checkpoint_pc(0x80012340u), 0x80015550u);
    dirty_ram_checkpoint_leave();
    const auto saved = section({1, 0x80010004, 1, 0x80010100, 1, 9, 0x1234, 1, 1});
    ASSERT_EQ(dirty_ram_checkpoint_read(saved.data(), 36), 1);
    EXPECT_EQ(dirty_ram_checkpoint_resume_pending(), 1u);
    dirty_ram_checkpoint_write(words);
    EXPECT_EQ(std::memcmp(words, saved.data(), 36), 0);
    CPUState cpu{};
    EXPECT_EQ(dirty_ram_ld_delay_flush(&cpu), 9u);
    EXPECT_EQ(cpu.gpr[9], 0x1234u) << "the restored load lands on the next flush";
    EXPECT_EQ(dirty_ram_ld_delay_armed(), 0);
    // What is saved after the flush loads again.
    dirty_ram_checkpoint_leave();
    dirty_ram_checkpoint_write(words);
    EXPECT_EQ(words[5] | words[6] | words[7] | words[8], 0u);
    EXPECT_EQ(dirty_ram_checkpoint_read(reinterpret_cast<const uint8_t*>(words), 36), 1);
    EXPECT_EQ(dirty_ram_checkpoint_resume_pending(), 0u);
}

TEST(ImmediateSites, PatchingFollowsSelectorsAndSessions)
{
    psx_mod_immediate_begin_session(0);
    const ImmediatePatchSite sites[] = {
        {0x80010000, 0x24020005, 1, 2, {11, 22}},
        {0x00010000, 0x24030005, 2, 1, {33}},
        {0x80010004, 0x24040001, 70, 1, {44}},  // selector out of range: dropped
        {0x80010008, 0x24050001, 3, 0, {}},     // no choices: dropped
        {0x8001000C, 0x24060001, 3, 16, {}},    // more choices than a record holds: dropped
    };
    EXPECT_EQ(psx_mod_immediate_set_sites(sites, 5), 2);
    EXPECT_EQ(psx_mod_set_immediate_selector(1, 2), 0) << "outside the activation window";
    psx_mod_immediate_begin_activation();
    EXPECT_EQ(psx_mod_set_immediate_selector(1, 2), 1);
    EXPECT_EQ(psx_mod_set_immediate_selector(2, 1), 1);
    EXPECT_EQ(g_psx_mod_immediate_live, 1);
    EXPECT_EQ(psx_mod_immediate_patch(0x80010000, 0x24020005), 0x24020016u);
    EXPECT_EQ(psx_mod_immediate_patch(0xA0010000, 0x24030005), 0x24030021u) << "the record matching the word decides";
    EXPECT_EQ(psx_mod_immediate_patch(0x80010000, 0x24029999), 0x24029999u);
    EXPECT_EQ(psx_mod_set_immediate_selector(1, 3), 1);
    EXPECT_EQ(psx_mod_immediate_patch(0x80010000, 0x24020005), 0x24020005u) << "3 exceeds the record's 2 choices";
    psx_mod_set_immediate_selector(1, 0);
    psx_mod_set_immediate_selector(2, 0);
    EXPECT_EQ(g_psx_mod_immediate_live, 0);
    psx_mod_immediate_end_activation();

    psx_mod_immediate_begin_session(1);
    psx_mod_immediate_begin_activation();
    EXPECT_EQ(psx_mod_set_immediate_selector(5, 1), 0);
    EXPECT_EQ(psx_mod_immediate_session_valid(), 0);
    psx_mod_immediate_reset();
    psx_mod_immediate_set_sites(nullptr, 0);
}

TEST(ImmediateSites, ClampSitesAreCappedAndSorted)
{
    std::vector<DrawDistanceClampSite> sites(300);
    for (size_t i = 0; i < sites.size(); ++i) sites[i] = {uint32_t(0x80080000u - 4 * i), uint32_t(i), {}};
    ::testing::internal::CaptureStderr();
    psx_draw_distance_set_clamp_sites(sites.data(), int32_t(sites.size()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "lumivane: [[draw_distance.clamp]] lists 300 sites; keeping the first 256\n");
    EXPECT_EQ(psx_draw_distance_clamp_site_count(), 256);
    const DrawDistanceClampSite* s = psx_draw_distance_clamp_find(0x80080000u - 4 * 7, 7);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->address, 0x00080000u - 4 * 7);
    EXPECT_EQ(psx_draw_distance_clamp_find(0x80080000u - 4 * 7, 8), nullptr);
    psx_draw_distance_set_clamp_sites(nullptr, 0);
}

TEST(ImmediateSites, ClampRequestsAndLookups)
{
    struct Live {
        int on, sites, live;
    };
    const DrawDistanceClampSite three[] = {{0x80010010u, 3, {}}, {0x80010000u, 1, {}}, {0x80010008u, 2, {}}};
    for (Live c : {Live{0, 0, 0}, Live{0, 3, 0}, Live{7, 0, 0}, Live{7, 3, 1}}) {
        psx_draw_distance_set_clamp_sites(three, c.sites);
        psx_mod_set_draw_distance_clamp(c.on);
        EXPECT_EQ(psx_mod_draw_distance_clamp_enabled(), c.on ? 1 : 0);
        EXPECT_EQ(g_psx_draw_distance_clamp_live, c.live) << c.on << " " << c.sites;
        psx_draw_distance_set_clamp_sites(three, c.sites);
        EXPECT_EQ(g_psx_draw_distance_clamp_live, c.live) << "installing recomputes it too";
    }
    // The request recomputes the flag against the sites installed before it.
    psx_mod_set_draw_distance_clamp(0);
    psx_draw_distance_set_clamp_sites(three, 1);
    EXPECT_EQ(psx_draw_distance_clamp_site_count(), 1);
    EXPECT_EQ(g_psx_draw_distance_clamp_live, 0);
    psx_mod_set_draw_distance_clamp(1);
    EXPECT_EQ(g_psx_draw_distance_clamp_live, 1);
    psx_mod_set_draw_distance_clamp(0);
    EXPECT_EQ(g_psx_draw_distance_clamp_live, 0);
    psx_draw_distance_set_clamp_sites(three, -1);
    EXPECT_EQ(psx_draw_distance_clamp_site_count(), 0) << "a negative count is no list";
    psx_draw_distance_set_clamp_sites(three, 3);
    struct Find {
        uint32_t pc, word;
        bool found;
    } finds[] = {{0x80010000u, 1, true}, {0xA0010008u, 2, true}, {0x80010010u, 3, true}, {0x80010004u, 1, false},
                 {0x80010008u, 3, false}, {0x80010014u, 3, false}, {0x8000FFFCu, 1, false}};
    for (Find f : finds) {
        const DrawDistanceClampSite* s = psx_draw_distance_clamp_find(f.pc, f.word);
        EXPECT_EQ(s != nullptr, f.found) << std::hex << f.pc << " " << f.word;
        if (s) {
            EXPECT_EQ(s->address, f.pc & 0x1FFFFFFFu);
        }
    }
    // Exactly 256 is no cut; an empty or absent list replaces what was installed.
    std::vector<DrawDistanceClampSite> many(256);
    for (size_t i = 0; i < many.size(); ++i) many[i] = {uint32_t(0x80020000u + 4 * i), 0, {}};
    ::testing::internal::CaptureStderr();
    psx_draw_distance_set_clamp_sites(many.data(), 256);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(psx_draw_distance_clamp_site_count(), 256);
    psx_draw_distance_set_clamp_sites(many.data(), 0);
    EXPECT_EQ(psx_draw_distance_clamp_site_count(), 0);
    psx_draw_distance_set_clamp_sites(three, 3);
    psx_draw_distance_set_clamp_sites(nullptr, 3);
    EXPECT_EQ(psx_draw_distance_clamp_site_count(), 0);
    EXPECT_EQ(g_psx_draw_distance_clamp_live, 0);
    psx_mod_set_draw_distance_clamp(0);
}

TEST(ImmediateSites, SiteTablesSelectorsAndSessionRules)
{
    psx_mod_immediate_begin_session(0);
    EXPECT_EQ(psx_mod_immediate_session_valid(), 1);
    // Unsorted input; one record past the count that must not be read.
    const ImmediatePatchSite sites[] = {
        {0x80010100u, 0x24020001, 0, 1, {0x100}},
        {0x80010000u, 0x24030001, 63, 15, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x15}},
        {0x80010000u, 0x24020001, 1, 1, {0x7}},
        {0x80010300u, 0x24020001, 2, 1, {0x9}},
        {0x80010200u, 0x24020001, 64, 1, {0x8}},  // no selector 64: dropped
    };
    EXPECT_EQ(psx_mod_immediate_set_sites(sites, 5), 4);
    EXPECT_EQ(psx_mod_immediate_set_sites(sites, 3), 3);
    EXPECT_EQ(psx_mod_immediate_set_sites(nullptr, 3), 0);
    EXPECT_EQ(psx_mod_immediate_site_count(), 0);
    EXPECT_EQ(psx_mod_immediate_set_sites(sites, 0), 0);
    EXPECT_EQ(psx_mod_immediate_set_sites(sites, 3), 3);

    psx_mod_immediate_begin_activation();
    struct Sel {
        uint32_t index, value;
        int32_t result;
    } sels[] = {{0, 1, 1}, {1, 1, 1}, {63, 15, 1}, {64, 1, 0}, {2, 16, 0}, {2, 15, 1}, {2, 0, 1}};
    for (Sel c : sels) EXPECT_EQ(psx_mod_set_immediate_selector(c.index, c.value), c.result) << c.index << "=" << c.value;
    EXPECT_EQ(psx_mod_immediate_select(63), 15u);
    EXPECT_EQ(psx_mod_immediate_selector(1), 1u);
    EXPECT_EQ(psx_mod_immediate_select(2), 0u);
    EXPECT_EQ(psx_mod_immediate_select(64), 0u);
    EXPECT_EQ(psx_mod_immediate_selector(64), 0u);
    EXPECT_EQ(g_psx_mod_immediate_live, 1);

    struct Patch {
        uint32_t pc, word, want;
    } patches[] = {
        {0x80010000u, 0x24030001, 0x24030015},  // selector 63 = choice 15
        {0x80010000u, 0x24020001, 0x24020007},  // the other record of the address
        {0x80010100u, 0x24020001, 0x24020100},
        {0x80010000u, 0x24040001, 0x24040001},  // no record for this word
        {0x80010004u, 0x24020001, 0x24020001},
        {0x80010400u, 0x24020001, 0x24020001},  // past the last site
    };
    for (Patch c : patches) EXPECT_EQ(psx_mod_immediate_patch(c.pc, c.word), c.want) << std::hex << c.pc;
    psx_mod_set_immediate_selector(1, 0);
    EXPECT_EQ(psx_mod_immediate_patch(0x80010000u, 0x24020001), 0x24020001u) << "selector 0 leaves the word";
    psx_mod_immediate_end_activation();
    EXPECT_EQ(psx_mod_set_immediate_selector(1, 1), 0) << "the window is closed";
    EXPECT_EQ(psx_mod_immediate_select(1), 0u);

    psx_mod_immediate_reset();
    EXPECT_EQ(psx_mod_immediate_select(63), 0u);
    EXPECT_EQ(psx_mod_immediate_select(0), 0u);
    EXPECT_EQ(g_psx_mod_immediate_live, 0);
    EXPECT_EQ(psx_mod_set_immediate_selector(0, 1), 0) << "reset closes the window";

    // Without sites an accepted selector reports 0; online only 0 is accepted.
    psx_mod_immediate_set_sites(nullptr, 0);
    psx_mod_immediate_begin_session(1);
    psx_mod_immediate_begin_activation();
    EXPECT_EQ(psx_mod_set_immediate_selector(3, 0), 0);
    EXPECT_EQ(psx_mod_immediate_session_valid(), 1) << "a zero selector is no enhancement";
    EXPECT_EQ(psx_mod_set_immediate_selector(3, 2), 0);
    EXPECT_EQ(psx_mod_immediate_select(3), 0u);
    EXPECT_EQ(psx_mod_immediate_session_valid(), 0);
    psx_mod_immediate_begin_session(0);
    EXPECT_EQ(psx_mod_immediate_session_valid(), 1) << "a new session starts valid";
    psx_mod_immediate_begin_activation();
    EXPECT_EQ(psx_mod_set_immediate_selector(3, 2), 0) << "accepted, but there are no sites";
    EXPECT_EQ(psx_mod_immediate_select(3), 2u);
    EXPECT_EQ(g_psx_mod_immediate_live, 0) << "no sites: nothing to consult";
    psx_mod_immediate_set_sites(sites, 3);
    EXPECT_EQ(g_psx_mod_immediate_live, 1) << "installing sites recomputes the flag";
    EXPECT_EQ(psx_mod_set_immediate_selector(3, 2), 1);
    psx_mod_immediate_begin_session(0);
    EXPECT_EQ(psx_mod_immediate_select(3), 0u) << "a new session clears the selectors";
    EXPECT_EQ(g_psx_mod_immediate_live, 0);

    std::vector<ImmediatePatchSite> many(4097, ImmediatePatchSite{0x80030000u, 0x24020001, 0, 1, {1}});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_immediate_set_sites(many.data(), 4097), 4096);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "lumivane: [[mod_immediate.sites]] lists 4097 sites; keeping the first 4096\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_immediate_set_sites(many.data(), 4096), 4096);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    psx_mod_immediate_reset();
    psx_mod_immediate_set_sites(nullptr, 0);
}

class ICache : public GuestMachine {};

TEST_F(ICache, LineFillsAndUncachedFetches)
{
    psx_icache_reset();
    uint64_t t = psx_get_cycle_count();
    psx_icache_fetch_miss(&cpu, 0x80010008u);
    EXPECT_EQ(psx_get_cycle_count() - t, 5u);
    EXPECT_EQ(g_psx_icache_tv[(0x80010008u >> 2) & 0x3FF], 0x80010008u);
    EXPECT_EQ(g_psx_icache_tv[(0x8001000Cu >> 2) & 0x3FF], 0x8001000Cu);
    EXPECT_EQ(g_psx_icache_tv[(0x80010000u >> 2) & 0x3FF], 0x80010002u) << "words before the fetched one never match";
    EXPECT_EQ(g_psx_icache_tv[(0x80010004u >> 2) & 0x3FF], 0x80010006u);
    t = psx_get_cycle_count();
    psx_icache_fetch_miss(&cpu, 0x8001000Cu);
    EXPECT_EQ(psx_get_cycle_count(), t) << "a hit costs nothing here";
    for (uint32_t a : {0xA0010000u, 0xA0010000u, 0xA0000000u}) {
        t = psx_get_cycle_count();
        const uint32_t tag = g_psx_icache_tv[(a >> 2) & 0x3FF];
        psx_icache_fetch_miss(&cpu, a);
        EXPECT_EQ(psx_get_cycle_count() - t, 4u) << std::hex << a;
        EXPECT_EQ(g_psx_icache_tv[(a >> 2) & 0x3FF], tag) << "uncached fetches leave the tags";
    }
    psx_icache_fetch_miss(&cpu, 0x80800000u);  // just past 8 MiB of physical RAM
    EXPECT_EQ(g_psx_icache_tv[(0x80800000u >> 2) & 0x3FF], 0x80800000u);
    EXPECT_EQ(g_psx_icache_held[(0x80800000u >> 2) & 0x3FF], 0);
    psx_icache_fetch_miss(&cpu, 0x9FC00000u);
    EXPECT_EQ(g_psx_icache_held[0], 0) << "a line outside RAM is tagged but not held";

    // A fill from the line's first word takes all four words, with their RAM contents.
    for (uint32_t k = 0; k < 4; ++k) psx_write_word(0x80010020u + 4 * k, 0x1000u + k);
    t = psx_get_cycle_count();
    psx_icache_fetch_miss(&cpu, 0x80010020u);
    EXPECT_EQ(psx_get_cycle_count() - t, 7u);
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t slot = ((0x80010020u >> 2) & 0x3FF) + k;
        EXPECT_EQ(g_psx_icache_tv[slot], 0x80010020u + 4 * k) << k;
        EXPECT_EQ(g_psx_icache_held[slot], 1) << k;
        EXPECT_EQ(g_psx_icache_data[slot], 0x1000u + k) << k;
    }
    cpu.load_stall_reg = 40;  // past the register file: the "no register" entry
    cpu.load_stall[32] = 5;
    psx_icache_fetch_miss(&cpu, 0x80800020u);  // the same slots, refilled from past 8 MiB
    EXPECT_EQ(cpu.load_stall[32], 0);
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(g_psx_icache_held[((0x80010020u >> 2) & 0x3FF) + k], 0) << k;
    }
    psx_icache_fetch_miss(&cpu, 0x80010020u);

    psx_icache_isc_store(0x804, 0x80010000u, 0x5);
    EXPECT_EQ(g_psx_icache_tv[(0x80010000u >> 2) & 0x3FF], 0x80010000u);
    EXPECT_EQ(g_psx_icache_tv[(0x80010004u >> 2) & 0x3FF], 0x80010006u);
    EXPECT_EQ(g_psx_icache_tv[(0x80010008u >> 2) & 0x3FF], 0x80010008u);

    std::vector<uint8_t> block(PSX_ICACHE_SNAPSHOT_BYTES);
    psx_icache_snapshot_write(nullptr);  // no buffer: nothing written
    psx_icache_snapshot_write(block.data());
    EXPECT_EQ(psx_icache_snapshot_validate(block.data(), PSX_ICACHE_SNAPSHOT_BYTES), 1);
    block[8192 + 3] = 2;
    EXPECT_EQ(psx_icache_snapshot_read(block.data(), PSX_ICACHE_SNAPSHOT_BYTES), 0);
    psx_write_word(0x80010000u, 0xCAFEF00Du);
    psx_icache_reset();
    EXPECT_EQ(g_psx_icache_held[(0x80010020u >> 2) & 0x3FF], 0) << "a reset forgets every word";
    EXPECT_EQ(g_psx_icache_data[(0x80010020u >> 2) & 0x3FF], 0u);
    EXPECT_EQ(psx_icache_snapshot_read(block.data(), PSX_ICACHE_SNAPSHOT_TAGS_ONLY), 1);
    EXPECT_EQ(g_psx_icache_tv[(0x80010000u >> 2) & 0x3FF], 0x80010000u) << "tags from the older form";
    EXPECT_EQ(g_psx_icache_data[(0x80010000u >> 2) & 0x3FF], 0xCAFEF00Du) << "data re-read from RAM";
}

// Isolated-cache stores write a line's four tags from the stored value (tag
// test) or invalidate it, and drop its held words; other control words and
// lockstep replays leave it.
TEST_F(ICache, IsolatedStoresSetTheLineFromTheStoredValue)
{
    struct Case {
        uint32_t ctrl, address, value;
        int replay;
        uint32_t valid;  // bit k: word k's tag matches; 0x10 = the store is ignored
    };
    const Case cases[] = {
        {0x804, 0x80010048u, 0x5, 0, 0x5},      // any word of the line: the line's own slots
        {0x804, 0x80010048u, 0xA, 0, 0xA},
        {0x804, 0x80010041u, 0x0F00, 0, 0x0},   // byte 1: the value moves up 8 bits
        {0x804, 0x80010042u, 0xF, 0, 0x0},      // byte 2: up 16 bits
        {0x801, 0x80010040u, 0xF, 0, 0x0},      // no tag test: the line is invalidated
        {0x808, 0x80010040u, 0x0, 0, 0x10},     // ctrl & 7 = 0
        {0x004, 0x80010040u, 0x0, 0, 0x10},     // code cache off
        {0x804, 0x80010040u, 0x0, 1, 0x10},     // lockstep replay
    };
    for (const Case& c : cases) {
        psx_icache_reset();
        for (uint32_t a = 0x80010030u; a <= 0x80010050u; a += 16) psx_icache_fetch_miss(&cpu, a);
        g_ls_replay_active = c.replay;
        psx_icache_isc_store(c.ctrl, c.address, c.value);
        g_ls_replay_active = 0;
        const uint32_t first = (0x80010040u >> 2) & 0x3FF;
        for (uint32_t k = 0; k < 4; ++k) {
            const bool ignored = c.valid & 0x10;
            const uint32_t want = ignored || (c.valid >> k & 1) ? 0x80010040u + 4 * k : 0x80010042u + 4 * k;
            EXPECT_EQ(g_psx_icache_tv[first + k], want) << std::hex << c.ctrl << " " << c.address << " word " << k;
            EXPECT_EQ(g_psx_icache_held[first + k], ignored ? 1 : 0) << k;
        }
        EXPECT_EQ(g_psx_icache_tv[first - 1], 0x8001003Cu) << "the line before stays";
        EXPECT_EQ(g_psx_icache_tv[first + 4], 0x80010050u) << "the line after stays";
    }

    // The older block form: held again only for cached, aligned tags inside RAM.
    psx_icache_reset();
    std::vector<uint8_t> tags(PSX_ICACHE_SNAPSHOT_TAGS_ONLY, 0);
    const std::pair<uint32_t, uint8_t> rows[] = {
        {0x80010000u, 1}, {0x80010004u, 1}, {0x80010002u, 0}, {0xA0000000u, 0},
        {0xA0010008u, 0}, {0x9FFFFFF0u, 0}, {0x807FFFFCu, 1}, {0x00010010u, 1},
    };
    for (size_t i = 0; i < std::size(rows); ++i) std::memcpy(&tags[4 * i], &rows[i].first, 4);
    psx_write_word(0x80010004u, 0x600DC0DEu);
    for (size_t i = 0; i < std::size(rows); ++i) g_psx_icache_held[i] = 1 - rows[i].second;
    ASSERT_EQ(psx_icache_snapshot_read(tags.data(), uint32_t(tags.size())), 1);
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(g_psx_icache_held[i], rows[i].second) << std::hex << rows[i].first;
    }
    EXPECT_EQ(g_psx_icache_data[1], 0x600DC0DEu);
}

std::vector<std::pair<uint32_t, uint64_t>> boundaries;
std::vector<uint32_t> histogram;

// The hooks every modelled fetch runs, the interlock a miss clears, isolated
// invalidation, the shadow copies of the overlay loader's replays and the
// switch that turns the model off.
TEST_F(ICache, FetchHooksShadowCopiesAndIsolatedInvalidation)
{
    psx_icache_reset();
    boundaries.clear();
    histogram.clear();
    g_psx_cpu_step_boundary_callback = [](CPUState*, uint32_t pc, uint64_t cycle) {
        EXPECT_EQ(g_psx_cyc_batch, 0u) << "the batch is committed first";
        boundaries.push_back({pc, cycle});
    };
    g_input_instruction_histogram_callback = [](uint32_t pc) { histogram.push_back(pc); };
    EXPECT_EQ(psx_cpu_step_boundary_enabled(0), 1);
    g_psx_cyc_bb_defer = 1;
    psx_cyc_charge(5);
    g_psx_cyc_bb_defer = 0;
    const uint64_t t = psx_get_cycle_count();
    cpu.load_stall_reg = 9;
    cpu.load_stall[9] = 2;
    psx_icache_fetch(&cpu, 0x80010040u);  // histogram off
    ASSERT_EQ(boundaries.size(), 1u);
    EXPECT_EQ(boundaries[0], (std::pair<uint32_t, uint64_t>{0x80010040u, t}));
    EXPECT_TRUE(histogram.empty());
    EXPECT_EQ(psx_get_cycle_count() - t, 7u);
    EXPECT_EQ(cpu.load_stall[9], 0) << "a miss ends a pending load interlock";
    EXPECT_EQ(cpu.load_stall_reg, 0);
    g_input_instruction_histogram_active = 1;
    cpu.load_stall_reg = 9;
    cpu.load_stall[9] = 2;
    psx_icache_fetch_fn(&cpu, 0x80010044u);  // a hit
    EXPECT_EQ(histogram, std::vector<uint32_t>{0x80010044u});
    EXPECT_EQ(cpu.load_stall[9], 2) << "a hit leaves the interlock";
    EXPECT_EQ(psx_get_cycle_count() - t, 7u);
    input_instruction_histogram_sample(0x1234u);
    EXPECT_EQ(histogram.back(), 0x1234u);
    g_input_instruction_histogram_callback = nullptr;  // active without a callback: nothing to call
    psx_icache_fetch(&cpu, 0x80010044u);
    input_instruction_histogram_sample(0x1234u);
    g_input_instruction_histogram_callback = [](uint32_t pc) { histogram.push_back(pc); };
    g_input_instruction_histogram_active = 0;

    // Lockstep replay: no boundary (unless asked with the replay), no fill.
    const uint32_t slot = (0x80020000u >> 2) & 0x3FF;
    g_ls_replay_active = 1;
    EXPECT_EQ(psx_cpu_step_boundary_enabled(0), 0);
    EXPECT_EQ(psx_cpu_step_boundary_enabled(1), 1);
    psx_icache_fetch(&cpu, 0x80020000u);
    EXPECT_EQ(boundaries.size(), 3u);
    EXPECT_NE(g_psx_icache_tv[slot], 0x80020000u);
    g_psx_cpu_step_boundary_callback = nullptr;
    g_input_instruction_histogram_callback = nullptr;
    EXPECT_EQ(psx_cpu_step_boundary_enabled(1), 0);

    // Shadow copies: the replay runs on the recorded cache and leaves the live one.
    ASSERT_EQ(psx_icache_shadow_replay_begin(), 0) << "nothing recorded";
    ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
    EXPECT_EQ(psx_icache_shadow_record_begin(), 0);
    g_ls_replay_active = 0;
    psx_icache_fetch_miss(&cpu, 0x80030000u);  // live, after the record
    g_ls_replay_active = 1;
    ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
    EXPECT_NE(g_psx_icache_tv[(0x80030000u >> 2) & 0x3FF], 0x80030000u) << "the recorded copy is installed";
    EXPECT_EQ(g_psx_icache_tv[(0x80010040u >> 2) & 0x3FF], 0x80010040u) << "as it was when recorded";
    psx_icache_fetch_miss(&cpu, 0x80020000u);  // a shadow replay fills
    EXPECT_EQ(g_psx_icache_tv[slot], 0x80020000u);
    psx_icache_isolated_store(0x80020000u, 0x804);
    EXPECT_EQ(g_psx_icache_tv[slot], 2u);
    psx_icache_shadow_replay_end();
    EXPECT_EQ(g_psx_icache_tv[(0x80030000u >> 2) & 0x3FF], 0x80030000u) << "the live cache is back";
    EXPECT_NE(g_psx_icache_tv[slot], 2u);
    g_ls_replay_active = 0;
    psx_icache_fetch_miss(&cpu, 0x80030010u);  // the live cache moves on
    g_ls_replay_active = 1;
    psx_icache_shadow_replay_end();  // not replaying: nothing
    EXPECT_EQ(g_psx_icache_tv[(0x80030000u >> 2) & 0x3FF], 0x80030000u);
    EXPECT_EQ(g_psx_icache_tv[(0x80030010u >> 2) & 0x3FF], 0x80030010u);
    // An abort while replaying puts the live cache back; one after a record only forgets it.
    ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
    g_ls_replay_active = 0;
    psx_icache_fetch_miss(&cpu, 0x80040000u);
    ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
    EXPECT_NE(g_psx_icache_tv[(0x80040000u >> 2) & 0x3FF], 0x80040000u);
    psx_icache_shadow_abort();
    EXPECT_EQ(g_psx_icache_tv[(0x80040000u >> 2) & 0x3FF], 0x80040000u);
    ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
    psx_icache_shadow_abort();
    EXPECT_EQ(psx_icache_shadow_replay_begin(), 0);
    EXPECT_EQ(g_psx_icache_tv[(0x80040000u >> 2) & 0x3FF], 0x80040000u);

    // Isolated invalidation needs both the code-cache and tag-test bits.
    const uint32_t line = (0x80040000u >> 2) & 0x3FC;
    psx_icache_isolated_store(0x80040004u, 0x800);
    psx_icache_isolated_store(0x80040004u, 0x004);
    g_ls_replay_active = 1;  // a lockstep replay without a shadow replay
    psx_icache_isolated_store(0x80040004u, 0x804);
    g_ls_replay_active = 0;
    EXPECT_EQ(g_psx_icache_tv[line], 0x80040000u);
    psx_icache_fetch_miss(&cpu, 0x80040010u);  // the next line
    const uint32_t held = g_psx_icache_data[line + 3];
    psx_icache_isolated_store((0x80040034u & ~0x30u) | 0x4u, 0x804);
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(g_psx_icache_tv[line + k], 2u) << k;
        EXPECT_EQ(g_psx_icache_held[line + k], 1) << "held words stay " << k;
    }
    EXPECT_EQ(g_psx_icache_data[line + 3], held);
    EXPECT_EQ(g_psx_icache_tv[line + 4], 0x80040010u) << "the next line stays";
    psx_icache_fetch_miss(&cpu, 0x80040030u);
    psx_icache_fetch_miss(&cpu, 0x80040040u);
    psx_icache_isolated_store(0x80040034u, 0x804);  // a line further into the cache
    EXPECT_EQ(g_psx_icache_tv[(0x80040030u >> 2) & 0x3FF], 2u);
    EXPECT_EQ(g_psx_icache_tv[(0x80040040u >> 2) & 0x3FF], 0x80040040u);
    EXPECT_EQ(g_psx_icache_tv[(0x80040010u >> 2) & 0x3FF], 0x80040010u);

    // The reset installs the bus's isolated-store hook.
    memory_set_isolated_store_hook(nullptr);
    psx_icache_reset();
    psx_write_word(0xFFFE0130u, 0x804);
    memory_isolated_store(0x80060000u, 0x2, 4);
    EXPECT_EQ(g_psx_icache_tv[(0x80060004u >> 2) & 0x3FF], 0x80060004u);
    EXPECT_EQ(g_psx_icache_tv[(0x80060000u >> 2) & 0x3FF], 0x80060002u);
    psx_write_word(0xFFFE0130u, 0);

    // Turned off: fetches cost nothing and isolated stores change nothing.
    ::setenv("PSX_ICACHE", "0", 1);
    psx_icache_reset_setting();
    psx_icache_reset();
    const uint64_t off = psx_get_cycle_count();
    psx_icache_fetch_miss(&cpu, 0xA0010000u);
    psx_icache_fetch_miss(&cpu, 0x80050000u);
    EXPECT_EQ(psx_get_cycle_count(), off);
    EXPECT_EQ(g_psx_icache_tv[(0x80050000u >> 2) & 0x3FF], 1u);
    psx_icache_isc_store(0x804, 0x80050000u, 0xF);
    EXPECT_EQ(g_psx_icache_tv[(0x80050000u >> 2) & 0x3FF], 1u);
    ::setenv("PSX_ICACHE", "1", 1);  // read once, at the reset
    psx_icache_fetch_miss(&cpu, 0x80050000u);
    EXPECT_EQ(g_psx_icache_tv[(0x80050000u >> 2) & 0x3FF], 1u);
    ::setenv("PSX_ICACHE", "0", 1);
    psx_icache_reset_setting();
    psx_icache_reset();
    ::setenv("PSX_ICACHE", "1", 1);
    EXPECT_EQ(psx_icache_enabled(), 0) << "latched by the reset";
    ::setenv("PSX_ICACHE", "1x", 1);
    psx_icache_reset_setting();
    EXPECT_EQ(psx_icache_enabled(), 1);
    ::unsetenv("PSX_ICACHE");
    psx_icache_reset_setting();
}

TEST(Fntrace, ArmingAndEnvironmentParsing)
{
    fntrace_arm(0);
    for (int i = 1; i <= 33; ++i) fntrace_arm(0x80010000 + 4 * i);
    fntrace_arm(0x80010004);
    EXPECT_EQ(fntrace_arm_count(), 32);
    fntrace_arm(0);
    EXPECT_EQ(fntrace_arm_count(), 0);
    ::setenv("FNTRACE_TEST_LIST", "main,0x80010010; 0x80010020", 1);
    fntrace_arm_from_env("FNTRACE_TEST_LIST");
    EXPECT_EQ(fntrace_arm_count(), 2);
    EXPECT_EQ(fntrace_arm_get(0), 0x80010010u);
    EXPECT_EQ(fntrace_arm_get(1), 0x80010020u);
    EXPECT_EQ(fntrace_arm_get(5), 0u);

    CPUState cpu{};
    fntrace_clear();
    fntrace_record(&cpu, 0x80010010u);
    fntrace_record(&cpu, 0x80010014u);
    EXPECT_EQ(fntrace_record_count(), 1u);
    fntrace_arm(0);
    ::unsetenv("FNTRACE_TEST_LIST");
}

// The armed-target list from the environment: "all" in any letter case sets
// record-all, numbers take any base and act as fntrace_arm does, and a token
// that is not a number is skipped to the next separator.
TEST(Fntrace, ArmingFromTheEnvironmentTakesEveryTokenKind)
{
    const struct {
        const char* value;
        std::vector<uint32_t> targets;
        bool all;
    } cases[] = {
        {"ALL", {}, true},
        {"All;0x80010010", {0x80010010u}, true},
        {"allx,0x10", {0x10u}, false},
        {"-1", {}, true},
        {"0x80010010\t0\n0x80010020", {0x80010020u}, false},
        {"0x80010010\t0x80010020", {0x80010010u, 0x80010020u}, false},
        {"bLL,aXl;0x10,allx", {0x10u}, false},  // not "all", and not numbers
        {"010 16\r0x10", {8u, 16u}, false},
        {"12abc,34", {34u}, false},
        {" ,; ", {}, false},
        {nullptr, {}, false},
    };
    CPUState cpu{};
    for (const auto& c : cases) {
        const std::string what = c.value ? c.value : "(unset)";
        fntrace_arm(0);
        if (c.value) ::setenv("FNTRACE_TEST_LIST", c.value, 1);
        else ::unsetenv("FNTRACE_TEST_LIST");
        fntrace_arm_from_env("FNTRACE_TEST_LIST");
        std::vector<uint32_t> got;
        for (int32_t i = 0; i < fntrace_arm_count(); ++i) got.push_back(fntrace_arm_get(uint32_t(i)));
        EXPECT_EQ(got, c.targets) << what;
        fntrace_clear();
        fntrace_record(&cpu, 0x80077770u);
        EXPECT_EQ(fntrace_record_count(), c.all ? 1u : 0u) << what;
    }
    fntrace_arm_from_env(nullptr);
    EXPECT_EQ(fntrace_arm_count(), 0);

    // The value ends at its terminator, whatever follows it in memory (putenv
    // keeps this buffer as the variable, so the bytes after it are known).
    static char s_all_last[] = "FNTRACE_TEST_LIST=all\0" "0x80010040\0";
    static char s_word_last[] = "FNTRACE_TEST_LIST=main\0" ",0x80010040\0";
    for (char* entry : {s_all_last, s_word_last}) {
        fntrace_arm(0);
        ::putenv(entry);
        fntrace_arm_from_env("FNTRACE_TEST_LIST");
        EXPECT_EQ(fntrace_arm_count(), 0) << entry;
        ::unsetenv("FNTRACE_TEST_LIST");
    }
    fntrace_arm(0);
    ::unsetenv("FNTRACE_TEST_LIST");
}

// The armed list keeps each target once (the first one too), reads nothing
// past its end, and the ring hands out only what was recorded.
TEST(Fntrace, ArmedTargetsAreKeptOnceAndReadOnlyUpToTheirCount)
{
    fntrace_arm(0);
    fntrace_arm(0x80010010);
    fntrace_arm(0x80010020);
    fntrace_arm(0x80010010);
    EXPECT_EQ(fntrace_arm_count(), 2);
    fntrace_arm(0);
    fntrace_arm(0x80010030);
    EXPECT_EQ(fntrace_arm_get(0), 0x80010030u);
    EXPECT_EQ(fntrace_arm_get(1), 0u) << "the cleared second target is not read";
    CPUState cpu{};
    fntrace_clear();
    fntrace_record(&cpu, 0x80010020u);
    EXPECT_EQ(fntrace_record_count(), 0u) << "a cleared target is not recorded";
    fntrace_record(&cpu, 0x80010030u);
    ASSERT_EQ(fntrace_record_count(), 1u);
    EXPECT_NE(fntrace_get(0), nullptr);
    EXPECT_EQ(fntrace_get(1), nullptr);
    fntrace_arm(0);
}

// Compiled code takes the hook only while someone listens: the armed trace,
// a game start awaited, or another consumer.
TEST(Fntrace, HotFlagsFollowWhatListens)
{
    fntrace_arm(0);
    fntrace_set_game_range(0);
    const auto armed = [] { return (g_fntrace_hot & FNTRACE_LISTEN_ARMED) != 0; };
    const auto awaited = [] { return (g_fntrace_hot & FNTRACE_LISTEN_GAME_START) != 0; };
    EXPECT_FALSE(armed());
    EXPECT_FALSE(awaited());
    fntrace_arm(0x80010010);
    EXPECT_TRUE(armed());
    fntrace_arm(0);
    EXPECT_FALSE(armed());
    fntrace_arm(-1);
    EXPECT_TRUE(armed());
    fntrace_arm_clear();
    EXPECT_FALSE(armed());
    ::setenv("FNTRACE_TEST_LIST", "all", 1);
    fntrace_arm_from_env("FNTRACE_TEST_LIST");
    ::unsetenv("FNTRACE_TEST_LIST");
    EXPECT_TRUE(armed());
    fntrace_arm(0);
    fntrace_set_game_range(0x80010000u);
    EXPECT_TRUE(awaited());
    EXPECT_FALSE(armed());
    EXPECT_EQ(fntrace_restore_game_started(1), 1);
    EXPECT_FALSE(awaited());
    EXPECT_EQ(fntrace_restore_game_started(0), 0);
    EXPECT_EQ(fntrace_is_game_started(), 0);
    EXPECT_TRUE(awaited());
    fntrace_set_game_range(0);
    EXPECT_FALSE(awaited());
    fntrace_listen(FNTRACE_LISTEN_TEXT, 1);
    EXPECT_TRUE(g_fntrace_hot & FNTRACE_LISTEN_TEXT);
    fntrace_listen(FNTRACE_LISTEN_TEXT, 0);
    EXPECT_FALSE(g_fntrace_hot & FNTRACE_LISTEN_TEXT);
}

// PSX_FNTRACE_ALL is read once, at the first entry: a fresh process each.
TEST(FntraceDeathTest, TraceAllFromTheEnvironment)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* value;
        bool on;
    } cases[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                ::setenv("PSX_FNTRACE_ALL", c.value, 1);
                fntrace_arm(0);
                CPUState cpu{};
                fntrace_clear();
                fntrace_record(&cpu, 0x80012340u);
                const bool hot = (g_fntrace_hot & FNTRACE_LISTEN_ARMED) != 0;
                std::_Exit(fntrace_record_count() == (c.on ? 1u : 0u) && hot == c.on ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.value;
    }
}

int g_entry_hooks = 0;
TEST(Fntrace, GameStartsOnceAtItsEntry)
{
    g_entry_hooks = 0;
    g_fntrace_game_entry_hook = [](CPUState*, uint32_t) { ++g_entry_hooks; };
    fntrace_set_game_range(0x80010000u);
    CPUState cpu{};
    fntrace_maybe_mark_game_started(&cpu, 0x80020000u);
    EXPECT_EQ(fntrace_is_game_started(), 0);
    fntrace_maybe_mark_game_started(&cpu, 0x00010000u);
    fntrace_maybe_mark_game_started(&cpu, 0x80010000u);
    EXPECT_EQ(fntrace_is_game_started(), 1);
    EXPECT_EQ(g_entry_hooks, 1);

    // Recorded entries tell the mod runtime of every dispatch once, the
    // game's entry only through the game-start mark.
    static std::vector<uint32_t> s_seen;
    s_seen.clear();
    PsxModServices mods = g_mod_services;
    mods.mod_runtime_on_dispatch = [](uint32_t pc) { s_seen.push_back(pc); };
    mod_services_install(&mods);
    fntrace_set_game_range(0x80010000u);
    fntrace_record(&cpu, 0x80020000u);
    fntrace_record(&cpu, 0x80010000u);
    fntrace_record(&cpu, 0x80020000u);
    mod_services_reset_defaults();
    EXPECT_EQ(s_seen, (std::vector<uint32_t>{0x80020000u, 0x80010000u, 0x80020000u}));
    EXPECT_EQ(g_entry_hooks, 2);

    fntrace_set_game_range(0);
    EXPECT_EQ(fntrace_restore_game_started(5), 1);
    EXPECT_EQ(g_entry_hooks, 2) << "a restore runs no entry actions";
    fntrace_restore_game_started(0);
    g_fntrace_game_entry_hook = nullptr;
}

class FntraceHook : public GuestMachine {
protected:
    void TearDown() override
    {
        fntrace_arm(0);
        g_insn_log_frozen = 0;
        GuestMachine::TearDown();
    }
};

// The game start tells the disc drive and takes the boot state once; with no
// entry point known nothing starts, not even at address 0, and every entry
// reaches the mods' dispatch hook except the one that starts the game.
TEST_F(FntraceHook, GameStartTellsTheDriveAndTakesTheBootState)
{
    static int s_notified, s_captured;
    static std::vector<uint32_t> s_seen;
    s_notified = s_captured = 0;
    s_seen.clear();
    // The low RAM as the game found it, and a text page the boot dirtied.
    for (uint32_t a = 0; a < 16; a += 4) psx_write_word(0x80000000u + a, 0x11110000u + a);
    const uint32_t text_lo = g_text_image_lo, floor = g_overlay_region_floor;
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x100000;
    dirty_ram::set_bit(dirty_ram_bitmap, 0x20000 >> 12);
    ASSERT_EQ(dirty_ram_is_dirty(0x20000), 1);
    PsxCdromServices cd = g_cdrom_services;
    cd.cdrom_notify_game_started = [] { ++s_notified; };
    cdrom_services_install(&cd);
    PsxStateServices st = g_state_services;
    st.boot_state_trigger_capture = [](CPUState*) { return ++s_captured; };
    state_services_install(&st);
    PsxModServices mods = g_mod_services;
    mods.mod_runtime_on_dispatch = [](uint32_t pc) { s_seen.push_back(pc); };
    mod_services_install(&mods);

    fntrace_set_game_range(0);
    fntrace_maybe_mark_game_started(&cpu, 0x80000000u);
    fntrace_record(&cpu, 0xA0000000u);
    EXPECT_EQ(fntrace_is_game_started(), 0) << "no entry point known";
    fntrace_set_game_range(0x80010000u);
    fntrace_record(&cpu, 0x80010000u);
    fntrace_record(&cpu, 0x00010000u);  // the entry again, once started
    EXPECT_EQ(fntrace_is_game_started(), 1);
    EXPECT_EQ(s_notified, 1);
    EXPECT_EQ(s_captured, 1);
    EXPECT_FALSE(g_fntrace_hot & FNTRACE_LISTEN_GAME_START) << "no start awaited any more";
    EXPECT_EQ(s_seen, (std::vector<uint32_t>{0xA0000000u, 0x80010000u, 0x00010000u}));
    uint8_t low[16] = {};
    ASSERT_EQ(memory_low_ram_at_entry(low), 1);
    EXPECT_EQ(low[4], 0x04);
    EXPECT_EQ(low[7], 0x11);
    EXPECT_EQ(dirty_ram_is_dirty(0x20000), 0) << "the program's pages are taken as clean";
    g_text_image_lo = text_lo;
    g_overlay_region_floor = floor;
    mod_services_reset_defaults();
    cdrom_services_reset_defaults();
    state_services_reset_defaults();
    fntrace_set_game_range(0);
    fntrace_restore_game_started(0);
}

// One function entry feeds, besides the armed trace, the dispatch tail, the
// text overlay, the parity trace while it is armed, and the bail ledger when
// the bail counter moved; the entered function becomes the current one.
TEST_F(FntraceHook, EveryEntryFeedsItsConsumers)
{
    struct Parity {
        uint32_t kind, pc, ra, sp, target, word;
    };
    static std::vector<Parity> s_parity;
    static std::vector<uint32_t> s_text;
    static int s_parity_armed;
    s_parity.clear();
    s_text.clear();
    PsxDiagServices diag = g_diag_services;
    diag.parity_trace_is_armed = [] { return s_parity_armed; };
    diag.parity_trace_record = [](uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                                  GuestWordReader reader, void* context) {
        s_parity.push_back({kind, pc, ra, sp, target, reader(0x80009000u, context)});
    };
    diag_services_install(&diag);
    g_text_dispatch_hook = [](CPUState*, uint32_t pc) { s_text.push_back(pc); };
    psx_write_word(0x80009000u, 0x5EED1234u);
    for (uint32_t r = 1; r < 32; ++r) cpu.gpr[r] = 0x100 * r + 7;
    fntrace_arm(-1);
    fntrace_clear();
    g_insn_log_frozen = 0;

    for (const int armed : {0, 1}) {
        SCOPED_TRACE(armed);
        s_parity_armed = armed;
        const uint32_t pc = 0x80013010u;
        const FntraceDispatchRecord* tail = nullptr;
        const uint64_t before = fntrace_dispatch_tail(&tail);
        // Bails from a function no earlier run left, often enough to top the
        // ledger whatever other tests left in it.
        static uint32_t s_round = 0;
        const uint32_t site = 0x80700000u + 0x10 * ++s_round;
        uint64_t bails = 0;
        uint32_t distinct = 0;
        psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, &bails, &distinct);
        s_parity.clear();
        for (uint64_t n = 0; n <= bails; ++n) {
            g_debug_current_func_addr = site;
            ++g_psx_bail_flattened;
            fntrace_record(&cpu, pc);
        }

        ASSERT_EQ(fntrace_dispatch_tail(&tail), before + bails + 1);
        const FntraceDispatchRecord& d = tail[(before + bails) % FNTRACE_DISPATCH_TAIL];
        EXPECT_EQ(d.pc, pc);
        EXPECT_EQ(d.r31, cpu.gpr[31]);
        EXPECT_EQ(d.r29, cpu.gpr[29]);
        EXPECT_EQ(s_text.back(), pc);
        EXPECT_EQ(g_debug_current_func_addr, pc);
        ASSERT_EQ(s_parity.size(), armed ? size_t(bails + 1) : 0u);
        if (armed) {
            const Parity& p = s_parity.back();
            EXPECT_EQ(p.kind, 0u);
            EXPECT_EQ(p.pc, pc);
            EXPECT_EQ(p.ra, cpu.gpr[31]);
            EXPECT_EQ(p.sp, cpu.gpr[29]);
            EXPECT_EQ(p.target, pc);
            EXPECT_EQ(p.word, 0x5EED1234u) << "the reader reads guest words";
        }
        uint64_t bails_after = 0;
        uint32_t site_ra = 0, stray = 0, site_sp = 0, guest_sp = 0, distinct_after = 0;
        psx_bail_ledger_top(&site_ra, &stray, &site_sp, &guest_sp, &bails_after, &distinct_after);
        EXPECT_EQ(bails_after, bails + 1);
        EXPECT_EQ(distinct_after, distinct + 1);
        EXPECT_EQ(site_ra, site) << "the function the bail left";
        EXPECT_EQ(stray, pc);
        EXPECT_EQ(site_sp, cpu.gpr[29]);
        EXPECT_EQ(guest_sp, cpu.gpr[31]);
        fntrace_record(&cpu, pc);
        psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, &bails, &distinct);
        EXPECT_EQ(bails, bails_after) << "the counter did not move";
        EXPECT_EQ(distinct, distinct_after) << "the counter did not move";
    }
    ASSERT_GE(fntrace_record_count(), 4u);
    const FntraceRecord* r = fntrace_get(fntrace_record_count() - 1);
    const uint32_t want[9] = {uint32_t(s_frame_count), 0x80013010u, cpu.gpr[31], cpu.gpr[4], cpu.gpr[5],
                              cpu.gpr[6], cpu.gpr[7], cpu.gpr[19], cpu.gpr[29]};
    const uint32_t got[9] = {r->frame, r->pc, r->r31, r->r4, r->r5, r->r6, r->r7, r->r19, r->r29};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], want[i]) << "field " << i;
    g_text_dispatch_hook = nullptr;
    diag_services_reset_defaults();
}

// A call into the first 64 bytes of the address space (any segment) freezes
// the instruction log; the armed trace still records that call, and nothing
// after it.
TEST_F(FntraceHook, ACallIntoTheFirst64BytesFreezesTheLogAndTheArmedTrace)
{
    const struct {
        uint32_t pc;
        bool freezes;
    } cases[] = {
        {0x00000010u, true}, {0x80000000u, true}, {0xA000003Cu, true},
        {0x00000040u, false}, {0x80000040u, false}, {0x80010000u, false}, {0xBFC00000u, false},
    };
    fntrace_arm(-1);
    for (const auto& c : cases) {
        g_insn_log_frozen = 0;
        fntrace_clear();
        cpu.gpr[4] = c.pc;
        fntrace_record(&cpu, c.pc);
        EXPECT_EQ(g_insn_log_frozen, c.freezes ? 1u : 0u) << std::hex << c.pc;
        ASSERT_EQ(fntrace_record_count(), 1u) << "the call itself is recorded " << std::hex << c.pc;
        EXPECT_EQ(fntrace_get(0)->pc, c.pc);
        EXPECT_EQ(fntrace_get(0)->r4, c.pc);
        fntrace_record(&cpu, 0x80010000u);
        EXPECT_EQ(fntrace_record_count(), c.freezes ? 1u : 2u) << std::hex << c.pc;
    }
}

// A function entered with the stack in another 64 KiB domain than at the
// last change is recorded with the stack pointer of that change, the new one
// and the word that guest word 0x108 points at.
TEST_F(FntraceHook, StackDomainChangesAreRecordedWithTheProbeWord)
{
    psx_write_word(0x80007000u, 0xC0FFEE01u);
    psx_write_word(0x80000010u, 0xBAD0BAD0u);  // where a probe outside RAM would wrap to
    psx_write_word(0x80000000u, 0xBAD0BAD1u);
    const struct {
        uint32_t from, via, to, probe_ptr;  // via: a move inside the domain of from (0: none)
        bool recorded;
        uint32_t probe;
    } cases[] = {
        {0x801FFF00u, 0, 0x801EFF00u, 0x80007000u, true, 0xC0FFEE01u},
        {0x801FFF00u, 0, 0x801F0000u, 0x80007000u, false, 0},
        {0x801F0000u, 0, 0x801EFFFCu, 0x00007000u, true, 0xC0FFEE01u},
        {0x801FFF00u, 0, 0x800FFF00u, 0, true, 0},
        {0x801EFFFCu, 0, 0x801E0000u, 0x80007000u, false, 0},
        {0x801FFF00u, 0x801F0100u, 0x801EFF00u, 0xA0007000u, true, 0xC0FFEE01u},
        {0, 0, 0x801FFF00u, 0x80007000u, false, 0},  // no stack seen before: nothing to compare with
        // Only RAM is read for the probe: the scratchpad and the end of the RAM window give 0.
        {0x801FFF00u, 0, 0x801EFF00u, 0x1F800010u, true, 0},
        {0x801FFF00u, 0, 0x801EFF00u, 0x80800000u, true, 0},
    };
    cpu.gpr[31] = 0x80012344u;
    for (const auto& c : cases) {
        psx_write_word(0x80000108u, c.probe_ptr);
        // A null stack pointer first, so that the row starts with none seen.
        for (const uint32_t sp : {0u, c.from, c.via ? c.via : c.from}) {
            cpu.gpr[29] = sp;
            fntrace_record(&cpu, 0x80010000u);
        }
        const FntraceSpDomainRecord* ring = nullptr;
        const uint64_t before = fntrace_sp_domains(&ring);
        cpu.gpr[29] = c.to;
        fntrace_record(&cpu, 0x80010040u);
        const std::string at = std::to_string(c.from) + " -> " + std::to_string(c.to);
        ASSERT_EQ(fntrace_sp_domains(&ring), before + (c.recorded ? 1 : 0)) << at;
        if (!c.recorded) continue;
        const FntraceSpDomainRecord& r = ring[before % FNTRACE_SP_DOMAINS];
        EXPECT_EQ(r.seq, before) << at;
        EXPECT_EQ(r.prev_sp, c.from) << at;
        EXPECT_EQ(r.new_sp, c.to) << at;
        EXPECT_EQ(r.pc, 0x80010040u) << at;
        EXPECT_EQ(r.r31, 0x80012344u) << at;
        EXPECT_EQ(r.tcb, c.probe) << at;
    }
}

class DirtyLimits : public GuestMachine {};

TEST_F(DirtyLimits, RecursionLimitFromTheEnvironment)
{
    struct Case {
        const char* value;
        int32_t depth_ok, depth_trips;
    } cases[] = {{"10", 32, 33}, {"33", 33, 34}, {"", 256, 257}, {nullptr, 256, 257}};
    load("interp_ops");
    for (const Case& c : cases) {
        if (c.value) ::setenv("PSX_RECURSION_LIMIT", c.value, 1);
        else ::unsetenv("PSX_RECURSION_LIMIT");
        dirty_ram_dispatch_reset_settings();
        g_psx_dispatch_depth = c.depth_ok;
        EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80000048u, 0), 1);
        g_psx_dispatch_depth = c.depth_trips;
        const std::string msg = expect_halt([&] { dirty_ram_dispatch(&cpu, 0x80000048u, 0); });
        EXPECT_EQ(msg.rfind("dispatch recursion guard tripped", 0), 0u) << msg;
        EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80000048u, 0), 1) << "the guard trips once";
        g_psx_dispatch_depth = 0;
    }
    ::unsetenv("PSX_RECURSION_LIMIT");
    dirty_ram_dispatch_reset_settings();
}

TEST_F(DirtyLimits, SentinelDispatchCountsAPcZeroEvent)
{
    const uint64_t before = g_pczero_count;
    g_pczero_latch = {};
    cpu.gpr[31] = 0x80012344u;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80000048u, 0), 1);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_pczero_count, before + 1);
    // The first such dispatch is latched for the freeze check.
    EXPECT_EQ(g_pczero_latch.latched, 1u);
    EXPECT_EQ(g_pczero_latch.addr, 0x80000048u);
    EXPECT_EQ(g_pczero_latch.ra, 0x80012344u);
    // With an asynchronous return pending the sentinel resumes there.
    const uint64_t fires = g_async_rfe_fire_count;
    g_async_rfe_resume_pc = 0x80012340u;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80000048u, 0), 1);
    g_async_rfe_resume_pc = 0;
    EXPECT_EQ(cpu.pc, 0x80012340u);
    EXPECT_EQ(g_async_rfe_fire_count, fires + 1);
    EXPECT_EQ(g_pczero_count, before + 1);

    // Inside a handler the sentinel leaves the handler at once.
    static bool s_after;
    s_after = false;
    psx_dispatch_set_entries(
        [](CPUState* c, uint32_t) {
            psx_write_word(0x1F801070u, 0);  // acknowledge
            dirty_ram_dispatch(c, 0x80000048u, 0);
            s_after = true;
        },
        nullptr);
    interrupts_set_registers(1, 1);
    cpu.cop0[cop0::SR] = 0x401;
    const uint64_t delivered = g_irq_deliver_count;
    cpu.pc = 0x80012340u;
    psx_check_interrupts_at(&cpu, 0x80012340u);
    psx_dispatch_set_entries(nullptr, nullptr);
    EXPECT_EQ(g_irq_deliver_count, delivered + 1);
    EXPECT_FALSE(s_after) << "the handler did not go on";
    EXPECT_EQ(psx_get_in_exception(), 0);
    interrupts_set_registers(0, 0);
}

TEST_F(DirtyLimits, EndlessLoopYieldsAtTheInstructionGuard)
{
    const auto& elf = load("interp_idle");
    cpu.gpr[4] = 0xFFFFFFF0u;  // counts down far longer than the guard
    const uint32_t fn = elf.sym("countdown");
    const uint64_t yields = g_dirty_ram_guard_yields;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, fn, guest_test::RETURN_MAGIC), 1);
    EXPECT_EQ(g_dirty_ram_guard_yields, yields + 1);
    EXPECT_STREQ(g_dirty_ram_guard_reason, "instruction guard");
    EXPECT_EQ(g_dirty_interp_chain_target, cpu.pc);
    const uint32_t phys = cpu.pc & 0x1FFFFFFF;
    const DirtyPcEntry* row = dirty_ram_pc_table_find(phys);
    const uint64_t entries = row ? row->entries : 0;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, cpu.pc, guest_test::RETURN_MAGIC), 1);
    row = dirty_ram_pc_table_find(phys);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->entries, entries) << "a chain continuation is not a new entry";
}

// The guard yields after exactly INSN_GUARD steps (a branch with its delay
// slot is one), counted in the entry's row, with the place it stopped noted
// and the next dispatch chained there.
TEST_F(DirtyLimits, TheGuardYieldCountsExactly)
{
    const auto& elf = load("interp_idle");
    const uint32_t fn = elf.sym("countdown");
    cpu.gpr[4] = 0xFFFFFFF0u;
    cpu.gpr[31] = guest_test::RETURN_MAGIC;
    const DirtyPcEntry* row = dirty_ram_pc_table_find(fn & 0x1FFFFFFF);
    const uint64_t row_insns = row ? row->insns : 0;
    const uint64_t before = g_dirty_ram_insns_run, blocks = g_dirty_ram_blocks_run;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, fn, guest_test::RETURN_MAGIC), 1);
    // The move, 499999 rounds of the addiu and the branch with its slot, one more addiu.
    EXPECT_EQ(g_dirty_ram_insns_run - before, 1u + 3u * 499999u + 1u);
    EXPECT_EQ(g_dirty_ram_blocks_run, blocks + 1);
    row = dirty_ram_pc_table_find(fn & 0x1FFFFFFF);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->insns - row_insns, dirty_dispatch::INSN_GUARD);
    EXPECT_EQ(g_dirty_ram_last_unsupported.pc, fn + 8) << "at the branch, after the addiu";
    EXPECT_EQ(g_dirty_ram_last_unsupported.insn, psx_read_word(fn + 8));
    EXPECT_EQ(cpu.pc, fn + 8);
    EXPECT_EQ(g_dirty_interp_chain_target, fn + 8);
}

// A forced span leaves itself only through a call: the call site (the word
// before the return address's delay slot) is a JAL or JALR inside the span and
// the return address is inside it or its end. Such a callee runs through the
// dispatch's call entry; one that bails (3) or resumes elsewhere than the
// return address (7) ends the span; any other exit is refused (2).
int g_span_callee_way = 0;
TEST_F(DirtyLimits, AForcedSpanLeavesOnlyThroughACallAndChecksItsCallee)
{
    // OUT: below 64 KiB, never interpreted in place; HIGH: in the (clean) text image.
    const uint32_t floor_was = g_overlay_region_floor, text_was = g_text_image_lo;
    g_overlay_region_floor = 0x100000;
    g_text_image_lo = 0x40000;
    constexpr uint32_t S = 0x80030000u, OUT = 0x80008000u, HIGH = 0x80050000u;
    constexpr uint32_t JAL_OUT = 0x0C000000u | ((OUT & 0x0FFFFFFFu) >> 2), J_OUT = 0x08000000u | ((OUT & 0x0FFFFFFFu) >> 2);
    const std::vector<uint32_t> calls = {
        0x27BDFFF8u,  // addiu sp, sp, -8
        0xAFBF0004u,  // sw ra, 4(sp)
        JAL_OUT,      // jal OUT
        0x24040029u,  // addiu a0, zero, 41
        0x8FBF0004u,  // lw ra, 4(sp)
        0,            //
        0x03E00008u,  // jr ra (the end)
        0x27BD0008u,  // addiu sp, sp, 8
    };
    psx_dispatch_set_entries(nullptr, [](CPUState* c, uint32_t, uint32_t ra) {
        switch (g_span_callee_way) {
        case 0: c->gpr[2] = c->gpr[4] + 1; break;
        case 1: g_psx_call_bail = 1; break;
        case 2: c->pc = 0x80123450u; break;
        case 3: c->gpr[2] = c->gpr[4] + 1, c->pc = ra; break;
        }
    });
    const struct {
        const char* what;
        std::vector<uint32_t> code;  // from S - 8
        uint32_t end, ra;            // ra: r31 at the start (0: the test's)
        int way;
        uint32_t reason;
    } cases[] = {
        {"a call out and back", {0, 0}, S + 24, 0, 0, 0},
        {"a call out to clean RAM above the span", {0}, S + 24, 0, 0, 0},
        {"a callee that returns to its return address", {0, 0}, S + 24, 0, 3, 0},
        {"a callee that bails", {0, 0}, S + 24, 0, 1, 3},
        {"a callee that resumes elsewhere", {0, 0}, S + 24, 0, 2, 7},
        {"a jump out, r31 naming a call just before the span", {JAL_OUT, 0, J_OUT, 0, 0, 0}, S + 16, S, 0, 2},
        {"a call in the last word, returning past the end", {0, 0, 0, JAL_OUT, 0}, S + 8, 0, 0, 2},
        {"a jump out, r31 after a word that only ends like JALR", {0, 0, 0x25080009u, 0, J_OUT, 0, 0, 0, 0},
         S + 24, S + 8, 0, 2},
    };
    ASSERT_EQ(dirty_ram_is_dirty(HIGH & 0x1FFFFFFFu), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> code = c.code;
        if (code.size() == 2) code.insert(code.end(), calls.begin(), calls.end());
        if (code.size() == 1) {  // the call goes to clean RAM above the span instead
            code = {0, 0};
            code.insert(code.end(), calls.begin(), calls.end());
            code[4] = 0x0C000000u | ((HIGH & 0x0FFFFFFFu) >> 2);
        }
        for (uint32_t i = 0; i < 16; ++i) psx_write_word(S - 8 + 4 * i, i < code.size() ? code[i] : 0);
        g_span_callee_way = c.way;
        g_psx_call_bail = 0;
        cpu.gpr[2] = 0;
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[31] = c.ra ? c.ra : guest_test::RETURN_MAGIC;
        const int32_t ok = dirty_ram_run_span(&cpu, S, c.end, 1000000);
        uint32_t lo = 1, hi = 1;
        dirty_ram_span_get(&lo, &hi);
        EXPECT_EQ(lo | hi, 0u) << "the span is closed";
        if (!c.reason) {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(cpu.pc, c.end);
            EXPECT_EQ(cpu.gpr[2], 42u) << "the callee ran";
            EXPECT_EQ(cpu.gpr[29], 0x801FFEF8u) << "the frame closes in the JR's delay slot";
            continue;
        }
        EXPECT_EQ(ok, 0);
        SpanFailure f{};
        dirty_ram_span_last_failure(&f);
        EXPECT_EQ(f.reason, c.reason);
        EXPECT_EQ(f.pc, OUT);
    }
    g_psx_call_bail = 0;
    psx_dispatch_set_entries(nullptr, nullptr);
    g_overlay_region_floor = floor_was;
    g_text_image_lo = text_was;
}

TEST_F(DirtyLimits, ForcedSpanArguments)
{
    EXPECT_EQ(dirty_ram_run_span(&cpu, 0x80010000u, 0x80010000u, 100), 1);
    cpu.gpr[31] = 0x80012344u;
    cpu.pc = 0x80012348u;
    EXPECT_EQ(dirty_ram_run_span(&cpu, 0x80010000u, 0x80010002u, 100), 0);
    SpanFailure f{};
    dirty_ram_span_last_failure(&f);
    EXPECT_EQ(f.reason, 6u);
    EXPECT_EQ(f.pc, 0x80010000u);
    EXPECT_EQ(f.span_start, 0x80010000u);
    EXPECT_EQ(f.span_end, 0x80010002u);
    EXPECT_EQ(f.r31 | f.nested_pc, 0u);
    EXPECT_EQ(f.insns, 0u);
    uint32_t lo = 1, hi = 1;
    dirty_ram_span_get(&lo, &hi);
    EXPECT_EQ(lo | hi, 0u);
    // A span already open (either bound set) refuses another.
    for (const auto& open : {std::make_pair(0x10000u, 0u), std::make_pair(0u, 0x10010u)}) {
        dirty_ram_span_set(open.first, open.second);
        EXPECT_EQ(dirty_ram_run_span(&cpu, 0x80010000u, 0x80010008u, 100), 0);
        dirty_ram_span_last_failure(&f);
        EXPECT_EQ(f.reason, 6u);
        dirty_ram_span_set(0, 0);
    }
}

// How a forced span fails, with its record: the code stops at an unknown
// instruction after running one (the PC is cleared: 1), a bail raised inside
// it (3), an unknown first instruction the dispatch refuses (5).
bool g_bail_on_step = false;
TEST_F(DirtyLimits, ForcedSpanFailuresAndTheirRecords)
{
    const uint32_t text_was = g_text_image_lo;
    g_text_image_lo = 0x40000;
    constexpr uint32_t stops = 0x80038000u, bails = 0x80038100u, refused = 0x80038200u;
    const uint32_t words[][2] = {
        {stops, 0x24020001u},       {stops + 4, 0x7C000000u},                     // addiu v0, 1; unknown
        {bails, 0x10000001u},       {bails + 4, 0},           {bails + 8, 0x24020003u}, {bails + 12, 0},  // b +1
        {refused, 0x7C000000u},
    };
    for (const auto& w : words) psx_host_write_word(w[0], w[1]);
    struct Row {
        uint32_t start, end;
        bool bail;
        uint32_t reason, pc, nested_pc;
        uint64_t insns;
    } rows[] = {
        {stops, stops + 12, false, 1, 0, 0, 1},
        {bails, bails + 16, true, 3, bails + 8, bails + 8, 2},  // the branch and its delay slot
        {refused, refused + 8, false, 5, refused, refused, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reason);
        g_psx_call_bail = 0;
        g_bail_on_step = r.bail;
        g_psx_cpu_step_boundary_callback = r.bail ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {
            if (g_bail_on_step) g_psx_call_bail = 1;
        })
                                                  : nullptr;
        cpu.gpr[31] = 0x80012344u;
        EXPECT_EQ(dirty_ram_run_span(&cpu, r.start, r.end, 1000), 0);
        g_psx_cpu_step_boundary_callback = nullptr;
        g_psx_call_bail = 0;
        SpanFailure f{};
        dirty_ram_span_last_failure(&f);
        EXPECT_EQ(f.reason, r.reason);
        EXPECT_EQ(f.pc, r.pc);
        EXPECT_EQ(f.span_start, r.start);
        EXPECT_EQ(f.span_end, r.end);
        EXPECT_EQ(f.r31, 0x80012344u);
        EXPECT_EQ(f.nested_pc, r.nested_pc);
        EXPECT_EQ(f.insns, r.insns);
        uint32_t lo = 1, hi = 1;
        dirty_ram_span_get(&lo, &hi);
        EXPECT_EQ(lo | hi, 0u) << "the span is closed";
    }
    g_text_image_lo = text_was;
}

TEST_F(DirtyLimits, CalleeThatBreaksTheCallContractRaisesTheBail)
{
    const uint32_t ret = 0x80010008u, sp = 0x801FFF00u;
    cpu.gpr[29] = sp - 16;
    cpu.gpr[31] = ret;
    const uint32_t first = g_psx_bail_first;
    EXPECT_EQ(psx_call_contract(&cpu, ret, sp), 1);
    EXPECT_EQ(g_psx_call_bail, 1u);
    EXPECT_EQ(g_psx_bail_first, first + 1);
    EXPECT_EQ(cpu.pc, ret);
    cpu.gpr[29] = sp;
    EXPECT_EQ(psx_call_contract(&cpu, ret, sp), 0) << "resolved at the expected return";
    EXPECT_EQ(g_psx_call_bail, 0u);
    g_callret_lo = g_callret_hi = 0x80010000u;
    EXPECT_EQ(callret_begin(&cpu, 0x80010000u, 0x80020000u), -1);
}

// The call contract over each way a callee can come back: in order, raising the bail (a changed
// stack or return address; the stray return address becomes the PC), and, with
// the bail raised, the bail resolved only at the expected return with the expected stack
// (the bail ledger is a diagnostic, not checked here).
TEST_F(DirtyLimits, CallContractTable)
{
    constexpr uint32_t ret = 0x80010008u, sp = 0x801FFF00u, stray = 0x80054320u;
    struct Case {
        const char* what;
        uint32_t bail_before, pc, gpr29, gpr31;
        int32_t result;
        uint32_t bail_after, pc_after;
        int first, resolved;
    } cases[] = {
        {"kept", 0, 0, sp, ret, 0, 0, 0, 0, 0},
        {"another stack", 0, 0, sp - 16, ret, 1, 1, ret, 1, 0},
        {"another return address", 0, 0, sp, stray, 1, 1, stray, 1, 0},
        {"both changed", 0, 0, sp + 8, stray, 1, 1, stray, 1, 0},
        {"bail resolved at the return", 1, ret, sp, stray, 0, 0, 0, 0, 1},
        {"bail at the return with another stack", 1, ret, sp - 4, ret, 1, 1, ret, 0, 0},
        {"bail elsewhere with the stack", 1, stray, sp, ret, 1, 1, stray, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_psx_call_bail = c.bail_before;
        cpu.pc = c.pc;
        cpu.gpr[29] = c.gpr29;
        cpu.gpr[31] = c.gpr31;
        const uint32_t first = g_psx_bail_first, resolved = g_psx_bail_resolved;
        EXPECT_EQ(psx_call_contract(&cpu, ret, sp), c.result);
        EXPECT_EQ(g_psx_call_bail, c.bail_after);
        EXPECT_EQ(cpu.pc, c.pc_after);
        EXPECT_EQ(g_psx_bail_first, first + uint32_t(c.first));
        EXPECT_EQ(g_psx_bail_resolved, resolved + uint32_t(c.resolved));
    }
    g_psx_call_bail = 0;
}

// Which callees run natively: none under lockstep replay or precise mode, else those outside the
// span being interpreted (physical addresses, so a KSEG1 mirror is the same place).
TEST_F(DirtyLimits, CallsFollowNativeOutsideTheInterpretedSpan)
{
    constexpr uint32_t lo = 0x00010000u, hi = 0x00010100u;
    dirty_ram_span_set(lo, hi);
    struct Case {
        uint32_t pc;
        int32_t want;
    } cases[] = {{0x80010000u, 0}, {0x800100FCu, 0}, {0xA0010080u, 0}, {0x80010100u, 1}, {0x8000FFFCu, 1}};
    for (const Case& c : cases) { EXPECT_EQ(exec_calls_follow_native(c.pc), c.want) << std::hex << c.pc; }
    g_precise_mode = 1;
    EXPECT_EQ(exec_calls_follow_native(0x80010100u), 0) << "precise mode";
    g_precise_mode = 0;
    g_ls_replay_active = 1;
    EXPECT_EQ(exec_calls_follow_native(0x80010100u), 0) << "lockstep replay";
    g_ls_replay_active = 0;
    dirty_ram_span_set(0, 0);
}

// A call target is interpreted in place when it is dirty and past the first 64 KiB of RAM
// (through the RAM mask: a mirror counts as its RAM word).
TEST_F(DirtyLimits, LocalDirtyTargetsLiePastTheFirst64KiB)
{
    const uint32_t floor_was = g_overlay_region_floor;
    g_overlay_region_floor = 0x8000;  // everything from 0x8000 up is dirty
    struct Case {
        uint32_t addr;
        int32_t want;
    } cases[] = {{0x8000FFFCu, 0}, {0x80010000u, 1}, {0xA0010000u, 1}, {0x80210000u, 1}, {0x80008000u, 0}};
    for (const Case& c : cases) {
        ASSERT_EQ(dirty_ram_is_dirty(c.addr & 0x1FFFFFFF), 1) << std::hex << c.addr;
        EXPECT_EQ(is_local_dirty_target(c.addr), c.want) << std::hex << c.addr;
    }
    g_overlay_region_floor = 0x1F0000;  // now only from 0x1F0000: 0x10000 is clean
    EXPECT_EQ(dirty_ram_is_dirty(0x10000), 0);
    EXPECT_EQ(is_local_dirty_target(0x80010000u), 0);
    g_overlay_region_floor = floor_was;
}

// A call to a dirty word past the first 64 KiB of RAM is interpreted in place (the PC becomes
// the target) when it came through JALR or the word decodes; any other call is dispatched and
// carries on at its return address.
TEST_F(DirtyLimits, DirtyCallTargetsAreInterpretedInPlaceWhenTheyDecode)
{
    const uint32_t floor_was = g_overlay_region_floor;
    g_overlay_region_floor = 0x8000;  // everything from 0x8000 up is dirty
    psx_write_word(0x80010000u, 0x00000000u);  // NOP: decodes
    psx_write_word(0x80010100u, 0xFFFFFFFFu);  // opcode 0x3F: does not
    psx_dispatch_set_entries(nullptr, nullptr);
    g_psx_func_override_hook = nullptr;
    g_psx_call_bail = 0;
    struct Case {
        uint32_t target;
        int32_t jalr;
        bool in_place;
    } cases[] = {{0x80010000u, 0, true}, {0x80010100u, 0, false}, {0x80010100u, 1, true}, {0x80008000u, 1, false}};
    constexpr uint32_t pc = 0x80020000u;
    for (const Case& c : cases) {
        cpu.pc = 0;
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[31] = pc + 8;
        uint32_t next = 0xDEADu;
        const int32_t r = interp_call(&cpu, pc, c.target, &next, c.jalr);
        if (c.in_place) {
            EXPECT_EQ(r, 1) << std::hex << c.target << " jalr " << c.jalr;
            EXPECT_EQ(cpu.pc, c.target) << std::hex << c.target << " jalr " << c.jalr;
        } else {
            EXPECT_EQ(r, 0) << std::hex << c.target << " jalr " << c.jalr;
            EXPECT_EQ(next, pc + 8) << std::hex << c.target << " jalr " << c.jalr;
        }
    }
    g_overlay_region_floor = floor_was;
}

// Below the overlay region, RAM is interpreted only between the kernel and the game's text
// image (or where code was loaded), and not when its first word cannot run; a refusal leaves the caller's interpreter state as it was.
TEST_F(DirtyLimits, RamBelowTheOverlaysIsInterpretedOnlyInItsWindow)
{
    const uint32_t floor_was = g_overlay_region_floor, text_was = g_text_image_lo;
    g_overlay_region_floor = 0x100000;
    g_text_image_lo = 0x40000;
    struct Case {
        uint32_t pc, word;
        int32_t taken;
    } cases[] = {
        {0x800FFFF0u, 0x03E00008u, 0}, {0x80010000u, 0x03E00008u, 1}, {0x8003FFF0u, 0x03E00008u, 1},
        {0x80040000u, 0x03E00008u, 0}, {0x80020100u, 0xFFFFFFFFu, 0},
        {0xA0020200u, 0x03E00008u, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.pc);
        psx_host_write_word(c.pc, c.word);
        psx_host_write_word(c.pc + 4, 0);
        g_dirty_interp_active = 7;
        g_exec_phase = 5;
        cpu.gpr[31] = guest_test::RETURN_MAGIC;
        cpu.pc = 0x1234u;
        EXPECT_EQ(dirty_ram_dispatch(&cpu, c.pc, guest_test::RETURN_MAGIC), c.taken);
        EXPECT_EQ(cpu.pc, c.taken ? guest_test::RETURN_MAGIC : 0x1234u);
        EXPECT_EQ(g_dirty_interp_active, 7);
        EXPECT_EQ(g_exec_phase, 5);
    }
    g_dirty_interp_active = 0;
    g_exec_phase = 0;
    g_overlay_region_floor = floor_was;
    g_text_image_lo = text_was;
}

// A forced span interprets its code even where native code covers it (a
// clean page between the text image and the overlays): it skips the window
// rule, the offers and the entry bookkeeping of an ordinary dispatch.
TEST_F(DirtyLimits, AForcedSpanInterpretsCodeThatIsNotDirty)
{
    const uint32_t floor_was = g_overlay_region_floor, text_was = g_text_image_lo;
    g_overlay_region_floor = 0x100000;
    g_text_image_lo = 0x40000;
    constexpr uint32_t start = 0x80050000u;
    psx_host_write_word(start, 0x24020005u);      // addiu v0, zero, 5
    psx_host_write_word(start + 4, 0x24420001u);  // addiu v0, v0, 1
    psx_host_write_word(start + 8, 0);
    ASSERT_EQ(dirty_ram_is_dirty(start & 0x1FFFFFFF), 0);
    const DirtyPcEntry* row = dirty_ram_pc_table_find(start & 0x1FFFFFFF);
    const uint64_t hits = row ? row->hits : 0, window = g_dirty_window_dispatches;
    cpu.gpr[2] = 0;
    EXPECT_EQ(dirty_ram_run_span(&cpu, start, start + 8, 1000), 1);
    EXPECT_EQ(cpu.pc, start + 8);
    EXPECT_EQ(cpu.gpr[2], 6u);
    EXPECT_EQ(dirty_ram_is_dirty(start & 0x1FFFFFFF), 0) << "the page stays clean";
    row = dirty_ram_pc_table_find(start & 0x1FFFFFFF);
    EXPECT_EQ(row ? row->hits : 0, hits);
    EXPECT_EQ(g_dirty_window_dispatches, window);
    // An ordinary dispatch there is native code's business.
    EXPECT_EQ(dirty_ram_dispatch(&cpu, start, guest_test::RETURN_MAGIC), 0);
    g_overlay_region_floor = floor_was;
    g_text_image_lo = text_was;
}

// Every dispatch entry is counted in the PC table (hits, entries, the
// instructions run, the return address and the resident code's checksum the
// setup host reports) and noted in the dispatch-entry bitmap and the plane of
// the segment it was reached through.
TEST_F(DirtyLimits, EachEntryIsCountedInThePcTableAndNotedInItsSegment)
{
    const auto& ops = load("interp_ops");
    const uint32_t fn = ops.sym("two_loads"), phys = fn & 0x1FFFFFFF;
    PsxSetupServices s{};
    s.psx_overlay_resident_crc_at = [](uint32_t at, uint32_t* flag) {
        *flag = 3;
        return at ^ 0xC0DE0000u;
    };
    setup_services_install(&s);
    psx_write_word(0x80100000u, 0xAAAAu);
    const uint32_t idx = (phys & 0x1FFFFF) >> 2;
    auto bit = [&](const uint8_t* map) { return (map[idx >> 3] >> (idx & 7)) & 1; };
    const uint32_t via[3] = {phys, fn, phys | 0xA0000000u};
    for (int seg = 0; seg < 3; ++seg) {
        SCOPED_TRACE(seg);
        std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
        std::memset(g_dirty_ram_dispatch_seg_bitmap, 0, sizeof g_dirty_ram_dispatch_seg_bitmap);
        const DirtyPcEntry* row = dirty_ram_pc_table_find(phys);
        const DirtyPcEntry before = row ? *row : DirtyPcEntry{};
        cpu.gpr[4] = 0x80100000u;
        cpu.gpr[31] = guest_test::RETURN_MAGIC;
        const uint64_t window = g_dirty_window_dispatches;
        ASSERT_EQ(dirty_ram_dispatch(&cpu, via[seg], guest_test::RETURN_MAGIC), 1);
        EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC);
        EXPECT_EQ(cpu.gpr[2], 0xAAAAu);
        EXPECT_EQ(g_dirty_window_dispatches, window + 1);
        row = dirty_ram_pc_table_find(phys);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->phys, phys);
        EXPECT_EQ(row->hits, before.hits + 1);
        EXPECT_EQ(row->entries, before.entries + 1);
        EXPECT_EQ(row->insns, before.insns + 7);  // eight words: the jump runs with its delay slot
        EXPECT_EQ(row->entry_ra, guest_test::RETURN_MAGIC);
        EXPECT_EQ(row->resident_crc, phys ^ 0xC0DE0000u);
        EXPECT_EQ(row->crc_flag, 3u);
        EXPECT_EQ(bit(g_dirty_ram_dispatch_pc_bitmap), 1);
        for (int plane = 0; plane < 3; ++plane) EXPECT_EQ(bit(g_dirty_ram_dispatch_seg_bitmap[plane]), plane == seg ? 1 : 0) << plane;
    }
}

// A queued state poll, the first thing an interrupt check runs, standing in for its handler: way 1
// leaves through the sentinel (the PC cleared), 2 moves the PC to kElsewhere, 3 raises the call bail,
// 4 does both 1 and 3.
int g_check_way = 0;
constexpr uint32_t kElsewhere = 0x80030000u;
void install_check_way_poll()
{
    static PsxStateServices state{};
    state.savestate_poll = [](CPUState* c, uint32_t) {
        g_psx_savestate_pending = 0;
        if (g_check_way == 1) c->pc = 0;
        if (g_check_way == 2) c->pc = kElsewhere;
        if (g_check_way == 3) g_psx_call_bail = 1;
        if (g_check_way == 4) c->pc = 0, g_psx_call_bail = 1;
    };
    state_services_install(&state);
}

// The interrupt check when interpreted code returns to the dispatch's return
// address (the fast path's check at the return address, the stepped path's
// at the control transfer): nothing to do hands back there; a handler that
// left through the sentinel clears the PC, which means carry on there; one
// that moved the PC hands back where it went; a bail raised in it hands back
// without a chain. A queued state poll, the first thing the check runs,
// stands in for the handler.
TEST_F(DirtyLimits, EachWayTheCheckAtTheReturnEndsTheDispatch)
{
    const auto& ops = load("interp_ops");
    const uint32_t fn = ops.sym("two_loads"), elsewhere = kElsewhere;
    psx_write_word(0x80100000u, 0xAAAAu);
    install_check_way_poll();
    const struct {
        const char* name;
        int way;
        uint32_t pc_after, chain;
        uint64_t rfe_fires;
    } cases[] = {
        {"nothing pending", 0, guest_test::RETURN_MAGIC, guest_test::RETURN_MAGIC, 0},
        {"handler left through the sentinel", 1, guest_test::RETURN_MAGIC, guest_test::RETURN_MAGIC, 1},
        {"handler moved the PC", 2, elsewhere, elsewhere, 0},
        {"bail raised in the handler", 3, guest_test::RETURN_MAGIC, 0, 0},
    };
    for (const bool stepped : {false, true}) {
        g_psx_cpu_step_boundary_callback = stepped ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (stepped ? ", stepped" : ", fast"));
            interrupt_delivery_reset();
            g_check_way = c.way;
            g_psx_call_bail = 0;
            g_dirty_interp_entry_poll = 1;  // not the periodic entry check's turn
            cpu.gpr[4] = 0x80100000u;
            cpu.gpr[31] = guest_test::RETURN_MAGIC;
            g_psx_savestate_pending = 1;
            const uint64_t fires = g_async_rfe_fire_count;
            ASSERT_EQ(dirty_ram_dispatch(&cpu, fn, guest_test::RETURN_MAGIC), 1);
            EXPECT_EQ(g_psx_savestate_pending, 0) << "the check ran";
            EXPECT_EQ(cpu.gpr[2], 0xAAAAu);
            EXPECT_EQ(cpu.pc, c.pc_after);
            EXPECT_EQ(g_dirty_interp_chain_target, c.chain);
            EXPECT_EQ(g_async_rfe_fire_count, fires + c.rfe_fires);
            EXPECT_EQ(g_psx_call_bail, c.way == 3 ? 1u : 0u);

            // Code that runs on into the return address (no jump) meets the
            // same check there.
            const uint32_t ret = fn + 8;
            interrupt_delivery_reset();
            g_psx_call_bail = 0;
            g_dirty_interp_entry_poll = 1;
            g_psx_savestate_pending = 1;
            const uint64_t fires_on = g_async_rfe_fire_count;
            ASSERT_EQ(dirty_ram_dispatch(&cpu, fn, ret), 1);
            EXPECT_EQ(g_psx_savestate_pending, 0) << "the check ran";
            const uint32_t at = c.way == 2 ? elsewhere : ret;
            EXPECT_EQ(cpu.pc, at);
            EXPECT_EQ(g_dirty_interp_chain_target, c.way == 3 ? 0u : at);
            EXPECT_EQ(g_async_rfe_fire_count, fires_on + c.rfe_fires);
            EXPECT_EQ(g_psx_call_bail, c.way == 3 ? 1u : 0u);
        }
    }
    g_psx_cpu_step_boundary_callback = nullptr;

    // Every 64th entry checks at the entry itself: a handler that moved the PC
    // hands back there before any code ran; one that left through the
    // sentinel lets the code run from the entry.
    for (const int way : {1, 2}) {
        SCOPED_TRACE(way);
        interrupt_delivery_reset();
        g_check_way = way;
        g_dirty_interp_entry_poll = 63;
        g_dirty_last_pump_insns = 0;
        cpu.gpr[2] = 0;
        cpu.gpr[4] = 0x80100000u;
        cpu.gpr[31] = guest_test::RETURN_MAGIC;
        g_psx_savestate_pending = 1;
        const uint64_t blocks = g_dirty_ram_blocks_run;
        ASSERT_EQ(dirty_ram_dispatch(&cpu, fn, guest_test::RETURN_MAGIC), 1);
        EXPECT_EQ(g_psx_savestate_pending, 0);
        EXPECT_EQ(g_dirty_ram_blocks_run, blocks + 1);
        if (way == 2) {
            EXPECT_EQ(cpu.pc, elsewhere);
            EXPECT_EQ(g_dirty_interp_chain_target, elsewhere);
            EXPECT_EQ(cpu.gpr[2], 0u) << "no code ran";
            EXPECT_EQ(g_dirty_last_pump_insns, g_dirty_ram_insns_run) << "the entry check counts as a check";
        } else {
            EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC);
            EXPECT_EQ(cpu.gpr[2], 0xAAAAu);
        }
    }
    g_psx_call_bail = 0;
    g_psx_savestate_pending = 0;
}

// Interpreted code that jumps or runs on into a page native code covers hands
// back there after an interrupt check, with the same four outcomes (a sentinel
// exit counts as an asynchronous return only at a jump).
TEST_F(DirtyLimits, EachWayTheCheckBeforeStaticCodeEndsTheDispatch)
{
    const uint32_t floor_was = g_overlay_region_floor, text_was = g_text_image_lo;
    g_overlay_region_floor = 0x100000;
    g_text_image_lo = 0x40000;
    constexpr uint32_t jump = 0x80038000u, clean = 0x80050000u, elsewhere = kElsewhere;
    constexpr uint32_t runs_on = 0x8003FFF8u, text = 0x80040000u;  // the last two words below the text image
    psx_host_write_word(jump, 0x08000000u | ((clean & 0x0FFFFFFF) >> 2));  // j clean
    psx_host_write_word(jump + 4, 0x24020009u);                            // addiu v0, zero, 9
    psx_host_write_word(runs_on, 0x24020009u);
    psx_host_write_word(runs_on + 4, 0);
    ASSERT_EQ(dirty_ram_is_dirty(clean & 0x1FFFFFFF), 0);
    ASSERT_EQ(dirty_ram_is_dirty(text & 0x1FFFFFFF), 0);
    install_check_way_poll();
    for (const bool stepped : {false, true}) {
        g_psx_cpu_step_boundary_callback = stepped ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        for (const uint32_t entry : {jump, runs_on}) {
            const uint32_t to = entry == jump ? clean : text;
            const struct {
                int way;
                uint32_t pc_after, chain;
            } cases[] = {{0, to, to}, {1, to, to}, {2, elsewhere, elsewhere}, {3, to, 0},
                         {4, 0, 0}};  // a bail keeps the cleared PC
            for (const auto& c : cases) {
                SCOPED_TRACE(testing::Message() << std::hex << entry << " way " << c.way << (stepped ? ", stepped" : ", fast"));
                interrupt_delivery_reset();
                g_check_way = c.way;
                g_psx_call_bail = 0;
                g_dirty_interp_entry_poll = 1;
                cpu.gpr[2] = 0;
                cpu.gpr[31] = guest_test::RETURN_MAGIC;
                g_psx_savestate_pending = 1;
                const uint64_t fires = g_async_rfe_fire_count;
                ASSERT_EQ(dirty_ram_dispatch(&cpu, entry, guest_test::RETURN_MAGIC), 1);
                EXPECT_EQ(g_psx_savestate_pending, 0) << "the check ran";
                EXPECT_EQ(cpu.gpr[2], 9u);
                EXPECT_EQ(cpu.pc, c.pc_after);
                EXPECT_EQ(g_dirty_interp_chain_target, c.chain);
                EXPECT_EQ(g_async_rfe_fire_count, fires + (c.way == 1 && entry == jump ? 1 : 0));
            }
        }
    }
    g_psx_cpu_step_boundary_callback = nullptr;
    g_psx_call_bail = 0;
    g_psx_savestate_pending = 0;
    g_overlay_region_floor = floor_was;
    g_text_image_lo = text_was;
}

// One dispatch follows every branch and jump within dirty RAM, stepped or on
// the fast path, and comes back only at the return address: both paths end
// with the same registers after the same instructions (a jump to another
// dirty page too).
uint32_t g_modes_seen = 0;
TEST_F(DirtyLimits, OneDispatchRunsAWholeFunctionOnEitherPath)
{
    const auto& ops = load("interp_ops");
    const uint32_t text_was = g_text_image_lo;
    g_text_image_lo = 0x40000;
    constexpr uint32_t hop = 0x80038000u, far = 0x80039000u;
    psx_host_write_word(hop, 0x08000000u | ((far & 0x0FFFFFFF) >> 2));  // j far
    psx_host_write_word(hop + 4, 0x24030004u);                          // addiu v1, zero, 4
    psx_host_write_word(far, 0x03E00008u);                              // jr ra
    psx_host_write_word(far + 4, 0x24020003u);                          // addiu v0, zero, 3
    psx_host_write_word(far - 8, 0x24030005u);                          // addiu v1, zero, 5: runs on into far
    psx_host_write_word(far - 4, 0);
    psx_write_word(0x80100000u, 0xAAAAu);
    const uint32_t fns[] = {ops.sym("branch_kinds"), ops.sym("branch_delay_slot"), ops.sym("slot_alu"),
                            ops.sym("wrapping_ops"), ops.sym("two_loads"), hop, far - 8};
    for (const uint32_t fn : fns) {
        SCOPED_TRACE(testing::Message() << std::hex << fn);
        CPUState end[2];
        uint64_t insns[2];
        g_modes_seen = 0;
        for (const int stepped : {0, 1}) {
            g_psx_cpu_step_boundary_callback =
                stepped ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {
                    g_modes_seen = uint32_t(g_dirty_interp_active) << 4 | uint32_t(g_exec_phase);
                })
                        : nullptr;
            g_dirty_interp_active = 0;
            g_exec_phase = 0;
            for (uint32_t r = 1; r < 32; ++r) cpu.gpr[r] = 0;
            cpu.gpr[4] = 0x80100000u;
            cpu.gpr[29] = 0x801FFF00u;
            cpu.gpr[31] = guest_test::RETURN_MAGIC;
            g_dirty_interp_entry_poll = 1;
            const uint64_t before = g_dirty_ram_insns_run;
            ASSERT_EQ(dirty_ram_dispatch(&cpu, fn, guest_test::RETURN_MAGIC), 1);
            EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC) << "stepped " << stepped;
            insns[stepped] = g_dirty_ram_insns_run - before;
            end[stepped] = cpu;
        }
        g_psx_cpu_step_boundary_callback = nullptr;
        EXPECT_EQ(g_modes_seen, 0x11) << "interpreting, in the interpreter's phase, while it stepped";
        EXPECT_EQ(std::vector<uint32_t>(end[0].gpr, end[0].gpr + 32), std::vector<uint32_t>(end[1].gpr, end[1].gpr + 32));
        EXPECT_EQ(insns[0], insns[1]);
    }
    g_text_image_lo = text_was;
}

// While the game's start is awaited, a dispatch at its entry, or interpreted
// code that jumps there, starts it, stepped or on the fast path; stepped, so
// does code that runs on into it.
TEST_F(DirtyLimits, ReachingTheGameEntryStartsTheGame)
{
    const uint32_t text_was = g_text_image_lo;
    g_text_image_lo = 0x40000;
    constexpr uint32_t entry = 0x80039800u, jumper = 0x80038800u;
    psx_host_write_word(entry, 0x03E00008u);  // jr ra
    psx_host_write_word(entry + 4, 0);
    psx_host_write_word(jumper, 0x08000000u | ((entry & 0x0FFFFFFF) >> 2));  // j entry
    psx_host_write_word(jumper + 4, 0);
    psx_host_write_word(entry - 8, 0);  // two NOPs that run on into the entry
    psx_host_write_word(entry - 4, 0);
    for (const bool stepped : {false, true}) {
        g_psx_cpu_step_boundary_callback = stepped ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        for (const uint32_t start : {entry, jumper, entry - 8}) {
            // Stepped, code that runs on into the entry starts it too.
            if (start == entry - 8 && !stepped) continue;
            SCOPED_TRACE(testing::Message() << std::hex << start << (stepped ? " stepped" : " fast"));
            fntrace_set_game_range(entry);
            ASSERT_EQ(fntrace_is_game_started(), 0);
            cpu.gpr[31] = guest_test::RETURN_MAGIC;
            ASSERT_EQ(dirty_ram_dispatch(&cpu, start, guest_test::RETURN_MAGIC), 1);
            EXPECT_EQ(fntrace_is_game_started(), 1);
            EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC);
        }
    }
    g_psx_cpu_step_boundary_callback = nullptr;
    fntrace_set_game_range(0);
    g_text_image_lo = text_was;
}

// A mod takes a dispatch's entry when its switch is on and its hook says so (an entry hook,
// or a replacement answering non-zero): the guest code then does not run.
int32_t g_entry_answer = 0, g_replace_answer = 0;
uint32_t g_mod_asked = 0;

TEST_F(DirtyLimits, ModsTakeAnEntryOnlyWhenSwitchedOnAndTheirHookSaysSo)
{
    const auto& ops = load("interp_ops");
    const uint32_t fn = ops.sym("two_loads");
    PsxModServices m{};
    m.psx_mod_function_entry = [](CPUState* c, uint32_t pc) {
        g_mod_asked |= 1;
        if (g_entry_answer) c->pc = pc + 0x100;
        return g_entry_answer;
    };
    m.psx_mod_try_function_replacement = [](CPUState* c, uint32_t pc) {
        g_mod_asked |= 2;
        if (g_replace_answer) c->pc = pc + 0x200;
        return g_replace_answer;
    };
    mod_services_install(&m);
    psx_write_word(0x80100000u, 0xAAAAu);
    struct Case {
        int32_t entry_on, entry, replace_on, replace;
        uint32_t asked, moved;  // moved: 0 when the guest code ran
    } cases[] = {
        {0, 1, 0, 1, 0, 0},       {1, 0, 0, 1, 1, 0},      {1, 1, 0, 0, 1, 0x100},
        {0, 1, 1, 0, 2, 0},       {0, 0, 1, 2, 2, 0x200},  {0, 0, 1, -1, 2, 0x200},
        {1, 0, 1, 1, 3, 0x200},   {1, 1, 1, 1, 1, 0x100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        g_psx_mod_function_entry_hooks = c.entry_on;
        g_psx_mod_function_replacements = c.replace_on;
        g_entry_answer = c.entry;
        g_replace_answer = c.replace;
        g_mod_asked = 0;
        cpu.gpr[2] = 0;
        cpu.gpr[4] = 0x80100000u;
        cpu.gpr[31] = guest_test::RETURN_MAGIC;
        ASSERT_EQ(dirty_ram_dispatch(&cpu, fn, guest_test::RETURN_MAGIC), 1);
        EXPECT_EQ(g_mod_asked & 3, c.asked);
        if (c.moved) {
            EXPECT_EQ(cpu.pc, fn + c.moved);
            EXPECT_EQ(cpu.gpr[2], 0u) << "the guest code did not run";
        } else {
            EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC);
            EXPECT_EQ(cpu.gpr[2], 0xAAAAu);
        }
    }
    g_psx_mod_function_entry_hooks = g_psx_mod_function_replacements = 0;
}

// A mod that takes the target of a jump the dispatch follows ends the
// dispatch there, counted as a native hand-off, with the next dispatch
// chained to where the mod went; the overlay loader is offered the target
// only while it is installed, and only one it names a candidate.
TEST_F(DirtyLimits, AFollowedJumpsTargetIsOfferedToModsAndTheInstalledLoader)
{
    const uint32_t text_was = g_text_image_lo;
    g_text_image_lo = 0x40000;
    constexpr uint32_t hop = 0x80038000u, far = 0x80039000u;
    psx_host_write_word(hop, 0x08000000u | ((far & 0x0FFFFFFF) >> 2));  // j far
    psx_host_write_word(hop + 4, 0x24030004u);                          // addiu v1, zero, 4
    psx_host_write_word(far, 0x03E00008u);                              // jr ra
    psx_host_write_word(far + 4, 0x24020003u);                          // addiu v0, zero, 3
    // Whoever takes the far target sends the code 0x100 past it.
    const auto take_far = [](CPUState* c, uint32_t pc) {
        if (pc != far) return 0;
        c->pc = pc + 0x100;
        return 1;
    };
    // Runs the hop stepped or on the fast path; v0 shows whether the far code ran.
    const auto dispatch_hop = [&](bool stepped) {
        g_psx_cpu_step_boundary_callback = stepped ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        cpu.gpr[2] = cpu.gpr[3] = 0;
        cpu.gpr[31] = guest_test::RETURN_MAGIC;
        return dirty_ram_dispatch(&cpu, hop, guest_test::RETURN_MAGIC);
    };
    PsxModServices m{};
    m.psx_mod_function_entry = take_far;
    mod_services_install(&m);
    g_psx_mod_function_entry_hooks = 1;
    for (const bool stepped : {false, true}) {
        SCOPED_TRACE(stepped ? "stepped" : "fast");
        const uint64_t handoffs = g_dirty_ram_native_handoffs;
        ASSERT_EQ(dispatch_hop(stepped), 1);
        EXPECT_EQ(cpu.gpr[3], 4u);
        EXPECT_EQ(cpu.gpr[2], 0u) << "the taken code did not run";
        EXPECT_EQ(cpu.pc, far + 0x100);
        EXPECT_EQ(g_dirty_interp_chain_target, far + 0x100);
        EXPECT_EQ(g_dirty_ram_native_handoffs, handoffs + 1);
    }
    g_psx_mod_function_entry_hooks = 0;
    mod_services_reset_defaults();

    // The overlay loader's answers count only while it is installed: without
    // it the jump is followed.
    PsxSetupServices s{};
    s.overlay_loader_is_candidate = [](uint32_t phys) { return phys == (far & 0x1FFFFFFF) ? 1 : 0; };
    s.overlay_loader_dispatch = take_far;
    setup_services_install(&s);
    g_overlay_loader_installed = 0;
    for (const bool stepped : {false, true}) {
        SCOPED_TRACE(stepped ? "stepped, no loader" : "fast, no loader");
        ASSERT_EQ(dispatch_hop(stepped), 1);
        EXPECT_EQ(cpu.gpr[2], 3u);
        EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC);
    }
    // Installed, it is offered only a target it names a candidate.
    s.overlay_loader_is_candidate = [](uint32_t) { return 0; };
    setup_services_install(&s);
    g_overlay_loader_installed = 1;
    for (const bool stepped : {false, true}) {
        SCOPED_TRACE(stepped ? "stepped, no candidate" : "fast, no candidate");
        ASSERT_EQ(dispatch_hop(stepped), 1);
        EXPECT_EQ(cpu.gpr[2], 3u);
        EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC);
    }
    g_overlay_loader_installed = 0;
    g_psx_cpu_step_boundary_callback = nullptr;
    setup_services_reset_defaults();
    g_text_image_lo = text_was;
}

// The overlay entry check: with the loader installed, an entry into the overlay region from
// outside it is offered to the loader's native code when asked; otherwise it is counted and
// noted as a dispatch entry. Anything else is not the check's business.
int32_t g_native_answer = 0;

TEST_F(DirtyLimits, OverlayRegionEntriesFromOutsideAreOfferedOnce)
{
    const uint32_t floor_was = g_overlay_region_floor;
    g_overlay_region_floor = 0x100000;
    PsxSetupServices s{};
    s.overlay_loader_call_native = [](CPUState*, uint32_t) { return g_native_answer; };
    setup_services_install(&s);
    constexpr uint32_t in = 0x80100000u, in_end = 0x801FFFFCu, below = 0x800FFFFCu;
    struct Case {
        int32_t installed;
        uint32_t from, pc;
        int32_t native, answer, result;
        bool counted;
    } cases[] = {
        {0, below, in, 1, 1, 0, false},  {1, below, in, 1, 1, 1, false},     {1, below, in, 1, 0, 0, true},
        {1, below, in, 0, 1, 0, true},   {1, below, in_end, 0, 1, 0, true},  {1, in, in_end, 1, 1, 0, false},
        {1, below, below, 1, 1, 0, false}, {1, 0x800FF000u, 0xA0100000u, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        g_overlay_loader_installed = c.installed;
        g_native_answer = c.answer;
        std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
        const uint64_t window = g_dirty_window_dispatches;
        EXPECT_EQ(dirty_ram_overlay_entry(&cpu, c.from, c.pc, c.native), c.result);
        EXPECT_EQ(g_dirty_window_dispatches, window + (c.counted ? 1 : 0));
        const uint32_t idx = (c.pc & 0x1FFFFF) >> 2;
        EXPECT_EQ((g_dirty_ram_dispatch_pc_bitmap[idx >> 3] >> (idx & 7)) & 1, c.counted ? 1 : 0) << "noted";
    }
    g_overlay_loader_installed = 0;
    g_overlay_region_floor = floor_was;
}

// The interrupt check at a call's return address: a handler that leaves
// through the sentinel clears the PC, which means carry on at the return
// address; one that moves the PC elsewhere, or raises the call bail, ends the
// call there. A queued state poll, the first thing the check runs, stands in
// for the handler.

TEST_F(DirtyLimits, EachWayTheReturnAddressCheckEndsIsItsOwnOutcome)
{
    constexpr uint32_t pc = 0x80010000u, target = 0x80020000u, ret = pc + 8, elsewhere = kElsewhere;
    g_psx_func_override_hook = [](CPUState* c, uint32_t) {
        c->gpr[31] = ret;  // the callee returns as a JAL's callee does
        c->pc = 0;
        return int32_t(1);
    };
    install_check_way_poll();
    const struct {
        const char* name;
        int way;
        int32_t result;
        uint32_t pc_after, next;
        uint64_t rfe_fires;
    } cases[] = {
        {"nothing pending", 0, 0, 0, ret, 0},
        {"handler left through the sentinel", 1, 0, 0, ret, 1},
        {"handler moved the PC", 2, 1, elsewhere, 0, 0},
        {"bail raised in the handler", 3, 1, ret, 0, 0},
    };
    for (const auto& c : cases) {
        interrupt_delivery_reset();
        g_check_way = c.way;
        g_psx_savestate_pending = 1;
        g_psx_call_bail = 0;
        cpu.gpr[29] = 0x801FFF00u;
        const uint64_t fires = g_async_rfe_fire_count;
        uint32_t next = 0;
        EXPECT_EQ(interp_call(&cpu, pc, target, &next, 0), c.result) << c.name;
        EXPECT_EQ(cpu.pc, c.pc_after) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(next, c.next) << c.name;
        }
        EXPECT_EQ(g_async_rfe_fire_count, fires + c.rfe_fires) << c.name;
        EXPECT_EQ(g_psx_savestate_pending, 0) << c.name << ": the check ran at the return address";
    }
    g_psx_call_bail = 0;
    g_psx_func_override_hook = nullptr;
}

}  // namespace

namespace {

struct FpLog {
    std::vector<std::pair<uint32_t, int32_t>> entries;
    bool take = false;
};
FpLog g_fp;

class OverlayOffers : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        g_fp = FpLog{};
        PsxSetupServices s{};
        s.overlay_fp_enabled = [] { return int32_t(1); };
        s.overlay_loader_is_candidate = [](uint32_t) { return int32_t(1); };
        s.overlay_loader_dispatch = [](CPUState* cpu, uint32_t pc) {
            if (!g_fp.take) return int32_t(0);
            cpu->pc = pc + 0x100;
            return int32_t(1);
        };
        s.overlay_regs_snap = [](OverlayRegsSnapshot* snap, const CPUState* cpu) {
            std::memcpy(snap->gpr, cpu->gpr, sizeof snap->gpr);
        };
        s.overlay_fp_log = [](uint32_t pc, const OverlayRegsSnapshot*, const CPUState*, int32_t flag) {
            g_fp.entries.emplace_back(pc, flag);
        };
        setup_services_install(&s);
        ops = &load("interp_ops");
    }
    const guest_test::GuestElf* ops = nullptr;
};

TEST_F(OverlayOffers, FirstPassLogRecordsEachDirtyDispatch)
{
    const uint32_t fn = ops->sym("branch_delay_slot");
    ASSERT_EQ(dirty_ram_dispatch(&cpu, fn, guest_test::RETURN_MAGIC), 1);
    ASSERT_EQ(g_fp.entries.size(), 1u);
    EXPECT_EQ(g_fp.entries[0], std::make_pair(fn, 0)) << "interpreted: logged at the exit";
    g_fp.take = true;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, fn, guest_test::RETURN_MAGIC), 1);
    EXPECT_EQ(cpu.pc, fn + 0x100) << "the native overlay ran instead";
    ASSERT_EQ(g_fp.entries.size(), 2u);
    EXPECT_EQ(g_fp.entries[1], std::make_pair(fn, 1));
}

// Which entries go through the first-pass log: with the log on, a candidate
// of the overlay loader in kernel RAM, in dirty RAM or at or above the
// overlay floor (the ROM too) has its registers taken first and is logged
// (taken: at once; not taken: when the dispatch ends); any other entry is
// only offered to the loader.
int32_t g_fp_on = 1, g_fp_candidate = 1;
uint32_t g_fp_a0 = 0;
TEST_F(OverlayOffers, TheFirstPassLogCoversCandidatesInItsAreas)
{
    const uint32_t floor_was = g_overlay_region_floor, text_was = g_text_image_lo;
    g_overlay_region_floor = 0x100000;
    g_text_image_lo = 0x40000;
    PsxSetupServices s = g_setup_services;
    s.overlay_fp_enabled = [] { return g_fp_on; };
    s.overlay_loader_is_candidate = [](uint32_t) { return g_fp_candidate; };
    s.overlay_regs_snap = [](OverlayRegsSnapshot* snap, const CPUState* c) { snap->gpr[4] = c->gpr[4]; };
    s.overlay_fp_log = [](uint32_t pc, const OverlayRegsSnapshot* before, const CPUState*, int32_t flag) {
        g_fp.entries.emplace_back(pc, flag);
        g_fp_a0 = before->gpr[4];
    };
    setup_services_install(&s);
    const uint32_t fn = ops->sym("branch_delay_slot"), rom = 0xBFC00100u, clean = 0x80050000u;
    psx_host_write_word(clean, 0x03E00008u);  // jr ra
    psx_host_write_word(clean + 4, 0);
    // A kernel page no store has touched (the loader takes these entries: their words are not run).
    uint32_t kernel = 0x80001000u;
    while (kernel < 0x80010000u && dirty_ram_is_dirty(kernel & 0x1FFFFFFF)) kernel += 0x1000;
    ASSERT_LT(kernel, 0x80010000u);
    ASSERT_EQ(dirty_ram_is_dirty(clean & 0x1FFFFFFF), 0);
    struct Row {
        uint32_t pc;
        int32_t on, candidate;
        bool take;
        int32_t logged;  // -1: not logged, else the flag
    } rows[] = {
        {fn, 1, 1, false, 0},     {fn, 1, 1, true, 1},     {fn, 0, 1, true, -1},     {fn, 1, 0, true, -1},
        {kernel, 1, 1, true, 1},  {rom, 1, 1, true, 1},    {clean, 1, 1, true, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.pc << " on " << r.on << " candidate " << r.candidate
                                        << " take " << r.take);
        g_fp.entries.clear();
        g_fp.take = r.take;
        g_fp_on = r.on;
        g_fp_candidate = r.candidate;
        g_fp_a0 = 0;
        cpu.gpr[4] = 0x4444u;
        cpu.gpr[31] = guest_test::RETURN_MAGIC;
        ASSERT_EQ(dirty_ram_dispatch(&cpu, r.pc, guest_test::RETURN_MAGIC), 1);
        EXPECT_EQ(cpu.pc, r.take ? r.pc + 0x100 : guest_test::RETURN_MAGIC);
        if (r.logged < 0) {
            EXPECT_TRUE(g_fp.entries.empty());
        } else {
            ASSERT_EQ(g_fp.entries.size(), 1u);
            EXPECT_EQ(g_fp.entries[0], std::make_pair(r.pc, r.logged));
            EXPECT_EQ(g_fp_a0, 0x4444u) << "the registers were taken at the entry";
        }
    }
    g_fp_on = g_fp_candidate = 1;
    g_overlay_region_floor = floor_was;
    g_text_image_lo = text_was;
}

TEST_F(OverlayOffers, AForcedSpanIsInterpretedFromItsFirstInstruction)
{
    g_fp.take = true;
    psx_write_word(0x80100000u, 0xAAAA);
    psx_write_word(0x80100004u, 0xBBBB);
    cpu.gpr[4] = 0x80100000u;
    const uint32_t start = ops->sym("two_loads");
    ASSERT_EQ(dirty_ram_run_span(&cpu, start, start + 24, 1000000), 1);
    EXPECT_EQ(cpu.pc, start + 24);
    EXPECT_EQ(cpu.gpr[2], 0xAAAAu);
    EXPECT_TRUE(g_fp.entries.empty()) << "no overlay is offered inside the span";
}

}  // namespace

namespace {

// How a stand-in native callee ends.
enum class Ends { Normally, WithTheBail, AtAPcOfItsOwn, WithAnotherStack, WithAnInterruptPending };
Ends g_ends = Ends::Normally;

int32_t native_callee(CPUState* cpu, uint32_t)
{
    switch (g_ends) {
    case Ends::Normally: cpu->gpr[2] = 41; break;
    case Ends::WithTheBail: g_psx_call_bail = 1; break;
    case Ends::AtAPcOfItsOwn: cpu->pc = 0x80123450u; break;
    case Ends::WithAnotherStack: cpu->gpr[29] -= 16; break;
    case Ends::WithAnInterruptPending:
        interrupts_set_registers(1, 1);  // VBlank
        cpu->cop0[cop0::SR] = 0x401;     // IEc and IM2
        break;
    }
    return 1;
}

// Runs guest code the way the product's code modules would for code loaded
// into RAM: by interpreting it.
void interpret_entry(CPUState* cpu, uint32_t pc) { dirty_ram_dispatch(cpu, pc, 0); }

// A callee the code modules run (neither an overlay nor an override).
void module_callee(CPUState* cpu, uint32_t pc, uint32_t) { native_callee(cpu, pc); }

class NativeCalls : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        psx_dispatch_set_entries(interpret_entry, nullptr);
    }
    void TearDown() override
    {
        psx_dispatch_set_entries(nullptr, nullptr);
        g_psx_call_bail = 0;
        g_callret_lo = g_callret_hi = 0;
        g_psx_func_override_hook = nullptr;
        GuestMachine::TearDown();
    }
};

// A JALR whose callee runs natively (an overlay's, a mod's override or the
// code modules'): how the callee ended is the call's watched outcome, and only
// a normal return goes on interpreting after the call. An interrupt that the callee leaves
// deliverable is taken at the return address; when its handler resumes
// somewhere else, interpreting follows it there (the redirected outcome).
TEST_F(NativeCalls, EachWayTheCalleeEndsIsItsOwnOutcome)
{
    const auto& ops = load("interp_ops");
    const uint32_t fn = ops.sym("call_through_a0"), ret = fn + 16;
    // Below RAM offset 0x10000, so never interpreted in place.
    const uint32_t callee = 0x80008000u;
    // The RAM exception vector's first two words name the handler (LUI k0; ADDIU k0).
    const uint32_t handler = ops.sym("irq_resumes_elsewhere"), elsewhere = ops.sym("irq_elsewhere");
    psx_write_word(0x80000080u, 0x3C1A0000u | ((handler + 0x8000) >> 16));
    psx_write_word(0x80000084u, 0x275A0000u | (handler & 0xFFFF));
    struct Case {
        Ends ends;
        uint32_t outcome[3];  // by overlay, override, code modules; 0: not a case for that way
        uint32_t end_pc, bail, v0 = 0;
    } cases[] = {
        {Ends::Normally, {10, 6, 13}, 0, 0},
        {Ends::WithTheBail, {7, 6, 11}, 0, 1},
        {Ends::AtAPcOfItsOwn, {8, 6, 12}, 0x80123450u, 0},
        // The code modules' callees are not held to the call contract.
        {Ends::WithAnotherStack, {9, 6, 0}, ret, 1},
        // An interrupt taken at the return address whose handler resumes elsewhere.
        {Ends::WithAnInterruptPending, {266, 262, 269}, elsewhere, 0, 77},
    };
    for (const int via : {0, 1, 2}) {
        setup_services_reset_defaults();
        mod_services_reset_defaults();
        g_psx_func_override_hook = nullptr;
        psx_dispatch_set_entries(interpret_entry, via == 2 ? module_callee : nullptr);
        if (via == 0) {
            PsxSetupServices s{};
            s.overlay_loader_call_native = native_callee;
            setup_services_install(&s);
        } else if (via == 1) {
            g_psx_func_override_hook = native_callee;
        }
        for (const Case& c : cases) {
            if (!c.outcome[via]) continue;
            SCOPED_TRACE(testing::Message() << "way " << via << ", ends " << int(c.ends));
            g_ends = c.ends;
            g_psx_call_bail = 0;
            // No interrupt left pending (or cooling down) by an earlier case.
            interrupts_set_registers(0, 0);
            interrupt_delivery_reset();
            cpu.cop0[cop0::SR] = 0;
            cpu.gpr[2] = 0;
            cpu.gpr[4] = callee;
            cpu.gpr[29] = 0x801FFF00u;
            cpu.gpr[31] = guest_test::RETURN_MAGIC;
            g_callret_lo = fn;
            g_callret_hi = fn + 64;
            const uint64_t seq = g_callret_seq;
            dirty_ram_dispatch(&cpu, fn, guest_test::RETURN_MAGIC);
            ASSERT_EQ(g_callret_seq, seq + 1);
            const CallRetRecord& r = g_callret_ring[seq & 63];
            EXPECT_EQ(r.target, callee);
            EXPECT_EQ(r.outcome, c.outcome[via]);
            EXPECT_EQ(r.end_pc, c.end_pc);
            EXPECT_EQ(r.call_bail, c.bail);
            EXPECT_EQ(g_psx_call_bail, c.bail);
            if (c.bail) {
                EXPECT_EQ(g_dirty_interp_chain_target, 0u) << "a bail hands back unchained";
            }
            if (c.ends == Ends::Normally) {
                EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC);
                EXPECT_EQ(cpu.gpr[2], 42u) << "interpreting went on after the call";
            } else {
                EXPECT_EQ(cpu.gpr[2], c.v0) << "the code after the call did not run";
            }
            if (c.ends == Ends::WithAnInterruptPending) {
                EXPECT_EQ(cpu.cop0[cop0::EPC], ret) << "taken at the return address";
            }
        }
    }
}

// A call into dirty RAM above the first 64 KiB is interpreted in place (the
// record's outcome 14, ending at the callee), and the call record is made
// only for a call site inside the watched window [lo, hi).
TEST_F(NativeCalls, ACallIntoDirtyRamIsFollowedInPlaceAndWatchedInItsWindow)
{
    const auto& ops = load("interp_ops");
    const uint32_t fn = ops.sym("call_through_a0"), site = fn + 8, callee = 0x80100000u;
    psx_write_word(callee, 0x03E00008u);      // jr ra
    psx_write_word(callee + 4, 0x24020029u);  // addiu v0, zero, 41
    ASSERT_NE(is_local_dirty_target(callee), 0);
    psx_advance_cycles(1000);  // so that the record's cycle cannot be 0
    const struct {
        uint32_t lo, hi;
        bool recorded;
    } windows[] = {
        {site, site + 4, true}, {site - 8, site + 64, true}, {site + 4, site + 64, false},
        {fn, site, false},      {site, site, false},
    };
    for (const auto& w : windows) {
        SCOPED_TRACE(testing::Message() << std::hex << w.lo << "-" << w.hi);
        cpu.gpr[2] = 7;
        cpu.gpr[3] = 0x33;
        cpu.gpr[16] = 0x1616;
        cpu.gpr[17] = 0x1717;
        cpu.gpr[19] = 0x1919;
        cpu.gpr[20] = 0x2020;
        cpu.gpr[30] = 0x3030;
        s_frame_count = 77;
        g_debug_current_func_addr = 0x8001D000u;
        g_dispatch_static_hits = 5;
        g_dirty_ram_blocks_run += 3;
        const uint64_t before = psx_get_cycle_count();
        cpu.gpr[4] = callee;
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[31] = guest_test::RETURN_MAGIC;
        g_callret_lo = w.lo;
        g_callret_hi = w.hi;
        EXPECT_EQ(callret_armed(), w.lo < w.hi ? 1 : 0);
        const uint64_t seq = g_callret_seq;
        dirty_ram_dispatch(&cpu, fn, guest_test::RETURN_MAGIC);
        EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC);
        EXPECT_EQ(cpu.gpr[2], 42u);
        ASSERT_EQ(g_callret_seq, seq + (w.recorded ? 1 : 0));
        if (!w.recorded) continue;
        const CallRetRecord& r = g_callret_ring[seq & 63];
        EXPECT_EQ(r.call_pc, site);
        EXPECT_EQ(r.target, callee);
        EXPECT_EQ(r.outcome, 14u);
        EXPECT_EQ(r.end_pc, callee);
        // What the call began and ended with: here both at the call itself.
        EXPECT_GE(r.cycle, before);
        EXPECT_GE(r.cycle, 1000u);
        EXPECT_LE(r.cycle, psx_get_cycle_count());
        EXPECT_EQ(r.frame, 77u);
        EXPECT_EQ(r.r29, 0x801FFEF8u);
        EXPECT_EQ(r.r31, site + 8);
        EXPECT_EQ(r.r16, 0x1616u);
        EXPECT_EQ(r.r19, 0x1919u);
        EXPECT_EQ(r.end_r31, site + 8);
        EXPECT_EQ(r.end_r29, 0x801FFEF8u);
        EXPECT_EQ(r.end_r16, 0x1616u);
        EXPECT_EQ(r.end_r19, 0x1919u);
        EXPECT_EQ(r.end_r2, 7u);
        EXPECT_EQ(r.static_hits_delta, 0u);
        EXPECT_EQ(r.blocks_run_delta, 0u);
        EXPECT_EQ(r.call_bail, 0u);
        EXPECT_EQ(r.in_exception, 0u);
        EXPECT_EQ(r.current_func, g_debug_current_func_addr);
        EXPECT_NE(r.current_func, 0u);
    }
    s_frame_count = 0;
    g_debug_current_func_addr = 0;
}

// A call (JAL, or JALR linking r31) hands its callee to the translation
// overlay once the delay slot has set the arguments. Only a JALR's call is
// watched: a JAL in the watched window leaves no record.
TEST_F(NativeCalls, ACallShowsItsCalleeToTheTextOverlayAndOnlyAJalrIsWatched)
{
    struct Seen {
        uint32_t target, a0;
    };
    static std::vector<Seen> s_seen;
    s_seen.clear();
    g_text_dispatch_hook = [](CPUState* c, uint32_t target) { s_seen.push_back({target, c->gpr[4]}); };
    const uint32_t callee = 0x80100000u, fn = 0x80110000u, site = fn + 8;
    psx_write_word(callee, 0x03E00008u);      // jr ra
    psx_write_word(callee + 4, 0x24020029u);  // addiu v0, zero, 41
    const uint32_t direct[] = {
        0x27BDFFF8u,                                  // addiu sp, sp, -8
        0xAFBF0004u,                                  // sw ra, 4(sp)
        0x0C000000u | (callee & 0x0FFFFFFFu) >> 2,    // jal callee
        0x24040005u,                                  // addiu a0, zero, 5 (the slot)
        0x24420001u,                                  // addiu v0, v0, 1
        0x8FBF0004u,                                  // lw ra, 4(sp)
        0,
        0x03E00008u,                                  // jr ra
        0x27BD0008u,                                  // addiu sp, sp, 8
    };
    for (uint32_t i = 0; i < 9; ++i) psx_write_word(fn + 4 * i, direct[i]);
    ASSERT_NE(is_local_dirty_target(callee), 0);
    cpu.gpr[4] = 0;
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = guest_test::RETURN_MAGIC;
    g_callret_lo = site;
    g_callret_hi = site + 4;
    const uint64_t seq = g_callret_seq;
    dirty_ram_dispatch(&cpu, fn, guest_test::RETURN_MAGIC);
    EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC);
    EXPECT_EQ(cpu.gpr[2], 42u);
    EXPECT_EQ(g_callret_seq, seq) << "a JAL is not watched";
    ASSERT_EQ(s_seen.size(), 1u);
    EXPECT_EQ(s_seen[0].target, callee);
    EXPECT_EQ(s_seen[0].a0, 5u) << "after the delay slot";

    // JALR through a0 (linking r31) shows its callee too.
    const auto& ops = load("interp_ops");
    s_seen.clear();
    cpu.gpr[4] = callee;
    cpu.gpr[31] = guest_test::RETURN_MAGIC;
    dirty_ram_dispatch(&cpu, ops.sym("call_through_a0"), guest_test::RETURN_MAGIC);
    EXPECT_EQ(cpu.gpr[2], 42u);
    ASSERT_EQ(s_seen.size(), 1u);
    EXPECT_EQ(s_seen[0].target, callee);
    g_text_dispatch_hook = nullptr;
}

// Points the RAM exception vector at a handler (its first two words name it).
void set_vector(uint32_t handler)
{
    psx_write_word(0x80000080u, 0x3C1A0000u | ((handler + 0x8000) >> 16));
    psx_write_word(0x80000084u, 0x275A0000u | (handler & 0xFFFF));
}

uint32_t g_replaced = 0, g_replaced_pc = 0;

// A dispatch that ends without an interrupt check (here a mod's replacement takes the entry)
// checks at its exit once PUMP_GAP instructions ran since the last check: a handler that returns
// leaves the PC where the dispatch ended, one that resumes elsewhere moves it there.
TEST_F(NativeCalls, TheExitChecksInterruptsAfterALongGap)
{
    const auto& ops = load("interp_ops");
    const uint32_t fn = ops.sym("two_loads"), resumed = 0x80012340u;
    g_psx_mod_function_replacements = 1;
    PsxModServices m{};
    g_replaced = fn;
    m.psx_mod_try_function_replacement = [](CPUState* c, uint32_t pc) {
        if (pc != g_replaced) return int32_t(0);
        c->pc = g_replaced_pc;
        return int32_t(1);
    };
    mod_services_install(&m);
    struct Case {
        const char* what;
        const char* handler;
        uint64_t gap;
        bool taken;
        uint32_t ends_at, pc_after;
        uint64_t fires;
    } cases[] = {
        {"one short of the gap", "irq_counts_and_returns", dirty_dispatch::PUMP_GAP - 1, false, resumed, resumed, 0},
        {"at the gap", "irq_counts_and_returns", dirty_dispatch::PUMP_GAP, true, resumed, resumed, 0},
        {"handler resumes elsewhere", "irq_resumes_elsewhere", dirty_dispatch::PUMP_GAP + 7, true, resumed,
         ops.sym("irq_elsewhere"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_vector(ops.sym(c.handler));
        interrupt_delivery_reset();
        interrupts_set_registers(1, 1);  // VBlank
        cpu.cop0[cop0::SR] = 0x401;      // IEc and IM2
        cpu.gpr[31] = guest_test::RETURN_MAGIC;
        g_dirty_ram_insns_run += 100000;
        g_dirty_last_pump_insns = g_dirty_ram_insns_run - c.gap;
        g_dirty_pump_max_gap_insns = 0;
        g_cosim_dirty_pump_site = 3;
        g_replaced_pc = c.ends_at;
        psx_write_word(0x80100018u, 0);
        const uint64_t run = g_dirty_ram_insns_run;
        const uint64_t pumps = g_dirty_pump_count, fires = g_async_rfe_fire_count;
        ASSERT_EQ(dirty_ram_dispatch(&cpu, fn, guest_test::RETURN_MAGIC), 1);
        EXPECT_EQ(g_dirty_pump_count, pumps + (c.taken ? 1 : 0));
        EXPECT_GE(g_dirty_pump_max_gap_insns, c.gap);
        EXPECT_EQ(interrupts_get_stat() != 0, !c.taken) << "acknowledged by the handler";
        if (c.handler == std::string("irq_counts_and_returns")) {
            EXPECT_EQ(word(0x80100018u), c.taken ? 1u : 0u) << "the handler ran";
        }
        EXPECT_EQ(cpu.pc, c.pc_after);
        EXPECT_EQ(g_async_rfe_fire_count, fires + c.fires);
        if (c.taken) {
            EXPECT_GE(g_dirty_last_pump_insns, run) << "the check is recorded";
        } else {
            EXPECT_EQ(g_dirty_last_pump_insns, run - c.gap);
        }
        EXPECT_EQ(g_dirty_safe_resume_pc, 0u);
        EXPECT_EQ(g_cosim_dirty_pump_site, 3u) << "the caller's site is restored";
    }
    g_psx_mod_function_replacements = 0;
    interrupts_set_registers(0, 0);
}

// The check at a dispatch's exit after a long gap: a handler that leaves through
// the sentinel clears the PC, which means carry on where the dispatch ended;
// the check is recorded as the latest. A queued state poll stands in for the
// handler.
TEST_F(NativeCalls, TheExitCheckCarriesOnWhereTheDispatchEndedAfterASentinelExit)
{
    const auto& ops = load("interp_ops");
    const uint32_t fn = ops.sym("two_loads");
    g_psx_mod_function_replacements = 1;
    g_replaced = fn;
    g_replaced_pc = 0x80012340u;
    PsxModServices m{};
    m.psx_mod_try_function_replacement = [](CPUState* c, uint32_t pc) {
        if (pc != g_replaced) return int32_t(0);
        c->pc = g_replaced_pc;
        return int32_t(1);
    };
    mod_services_install(&m);
    PsxStateServices state{};
    state.savestate_poll = [](CPUState* c, uint32_t) {
        g_psx_savestate_pending = 0;
        c->pc = 0;
    };
    state_services_install(&state);
    interrupt_delivery_reset();
    g_dirty_ram_insns_run += 100000;
    g_dirty_last_pump_insns = g_dirty_ram_insns_run - dirty_dispatch::PUMP_GAP;
    g_psx_savestate_pending = 1;
    const uint64_t pumps = g_dirty_pump_count, fires = g_async_rfe_fire_count;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, fn, guest_test::RETURN_MAGIC), 1);
    EXPECT_EQ(g_psx_savestate_pending, 0);
    EXPECT_EQ(g_dirty_pump_count, pumps + 1);
    EXPECT_EQ(cpu.pc, 0x80012340u);
    EXPECT_EQ(g_async_rfe_fire_count, fires + 1);
    EXPECT_EQ(g_dirty_last_pump_insns, g_dirty_ram_insns_run);
    EXPECT_EQ(g_dirty_safe_resume_pc, 0u);
    g_psx_mod_function_replacements = 0;
}

// An MTC0 to SR that enables a requested software interrupt takes it before the next
// instruction, with the load in flight landed; in a branch's delay slot it is taken at the
// branch target. Without IEc, or with the request's mask bit clear, nothing is taken.
TEST_F(NativeCalls, AnSrWriteTakesARequestedSoftwareInterruptBeforeTheNextInstruction)
{
    const auto& ops = load("interp_ops");
    set_vector(ops.sym("irq_counts_and_returns"));
    psx_write_word(0x80100000u, 0xABCDu);
    struct Case {
        const char* fn;
        uint32_t cause, sr;
        bool taken;
        uint32_t v0;
    } cases[] = {
        {"sw_interrupt", 0x100, 0x101, true, 1},
        {"sw_interrupt", 0x200, 0x201, true, 1},
        {"sw_interrupt", 0x100, 0x100, false, 1},
        {"sw_interrupt", 0x100, 0x201, false, 1},
        {"sw_interrupt_in_slot", 0x100, 0x101, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fn << " cause " << std::hex << c.cause << " sr " << c.sr);
        interrupt_delivery_reset();
        interrupts_set_registers(0, 0);
        cpu.cop0[cop0::SR] = 0;
        cpu.cop0[cop0::CAUSE] = 0;
        cpu.gpr[2] = 0;
        cpu.gpr[8] = 0;
        for (const uint32_t a : {0x80100010u, 0x80100014u, 0x80100018u}) psx_write_word(a, 0xEEEEu);
        psx_write_word(0x80100018u, 0);
        cpu.gpr[9] = 0x80100000u;
        const uint32_t v0 = call(ops.sym(c.fn), c.cause, c.sr);
        EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC);
        EXPECT_EQ(v0, c.v0);
        EXPECT_EQ(word(0x80100018u), c.taken ? 1u : 0u) << "handler runs";
        if (c.taken) {
            EXPECT_EQ(word(0x80100010u), 0u) << "taken before the next instruction";
            EXPECT_EQ(word(0x80100014u), 0xABCDu) << "the load landed first";
            EXPECT_EQ(cpu.cop0[cop0::CAUSE] & 0x300u, 0u);
        }
        EXPECT_EQ(g_dirty_safe_resume_pc, 0u);
    }
    cpu.cop0[cop0::SR] = 0;
    cpu.cop0[cop0::CAUSE] = 0;
}

// An interrupt that is ready when a dispatch begins is taken at its entry, before the code
// runs; any other entry only counts towards the next periodic check. With the entry check
// switched off in the environment, the interrupt waits for the return.
TEST_F(NativeCalls, AReadyInterruptIsTakenAtTheEntry)
{
    const auto& ops = load("interp_ops");
    set_vector(ops.sym("irq_counts_and_returns"));
    const uint32_t fn = ops.sym("two_loads");
    psx_write_word(0x80100000u, 0xAAAAu);
    struct Case {
        const char* env;
        uint32_t pending, sr;
        int handled;  // 0: not taken, 1: at the entry, 2: later
        uint32_t counted;  // entries counted: the handler's own is one
    } cases[] = {
        {nullptr, 1, 0x401, 1, 1}, {nullptr, 1, 0x001, 0, 1}, {nullptr, 0, 0x401, 0, 1},
        {nullptr, 1, 0x400, 0, 1}, {"0", 1, 0x401, 2, 0},     {"1", 1, 0x401, 1, 1},
        {"", 1, 0x401, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.env ? c.env : "unset") << " " << c.pending << " " << std::hex << c.sr);
        if (c.env) {
            ::setenv("PSX_DIRTY_ENTRY_POLL", c.env, 1);
        } else {
            ::unsetenv("PSX_DIRTY_ENTRY_POLL");
        }
        dirty_ram_dispatch_reset_settings();
        interrupt_delivery_reset();
        interrupts_set_registers(c.pending, 1);
        cpu.cop0[cop0::SR] = c.sr;
        psx_write_word(0x80100018u, 0);
        psx_write_word(0x80100010u, 0xEEEEu);
        cpu.gpr[2] = 0;
        cpu.gpr[4] = 0x80100000u;
        cpu.gpr[31] = guest_test::RETURN_MAGIC;
        g_dirty_interp_entry_poll = 1;  // not the periodic check's turn
        ASSERT_EQ(dirty_ram_dispatch(&cpu, fn, guest_test::RETURN_MAGIC), 1);
        EXPECT_EQ(cpu.gpr[2], 0xAAAAu) << "the code ran";
        EXPECT_EQ(word(0x80100018u), c.handled ? 1u : 0u);
        if (c.handled) {
            EXPECT_EQ(word(0x80100010u), c.handled == 1 ? 0u : 0xAAAAu) << "v0 when taken";
        }
        EXPECT_EQ(g_dirty_interp_entry_poll, 1 + c.counted);
    }
    ::unsetenv("PSX_DIRTY_ENTRY_POLL");
    dirty_ram_dispatch_reset_settings();
    interrupts_set_registers(0, 0);
    cpu.cop0[cop0::SR] = 0;
}

}  // namespace
