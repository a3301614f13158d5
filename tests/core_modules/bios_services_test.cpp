// BIOS HLE event calls and kernel bless over guest memory.
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/clock.h"
#include "runtime/bus/memory.h"
#include "runtime/hle/bios_hle.h"
#include "runtime/native/code_modules.h"
#include "runtime/native/fntrace.h"
#include "runtime/native/kernel_bless.h"
#include "runtime/native/overlay_watch.h"
#include "runtime/bus/state_services.h"
#include "tests/core_interp/guest_machine.h"
#include "tests/support/halts.h"

namespace {

using guest_test::GuestMachine;

// Guest address of the event table the tests build. Each block is 28 bytes, seven words, of which
// the tests fill the first five: class, status, spec, mode and handler. Block 2, for example,
// starts at 0x80100038 and has its status word at 0x8010003C.
constexpr uint32_t EVCB = 0x80100000u;
// Return address given to an event handler. It goes into the image as the DeliverEvent anchor, and
// without it the layer neither turns kernel calls on nor calls a handler.
constexpr uint32_t DELIVER_RET = 0x80000500u;
// Entry of the BIOS shell as a physical address, the form in which the tests pass it straight to
// bios_hle_dispatch.
constexpr uint32_t SHELL = 0x00030000u;

// Handler calls made through hle_call. SetUp zeroes it for each test but leaves g_handler alone,
// so check this count before trusting what g_handler holds.
uint32_t g_calls = 0;
// What an event handler saw when the layer called it.
struct HandlerCall {
    uint32_t pc, ret, ra;
    int32_t phase;
};
HandlerCall g_handler{};
void hle_dispatch(CPUState*, uint32_t) {}
// Stands where the backend would run guest code and only takes notes. It has to read ra and the
// execution phase here, because the layer puts both back before DeliverEvent returns.
void hle_call(CPUState* cpu, uint32_t pc, uint32_t ret)
{
    ++g_calls;
    g_handler = {pc, ret, cpu->gpr[31], g_exec_phase};
}

// The layer as the process found it, before any test configured it.
struct HleStart {
    uint64_t ring;
    int32_t calls, skip;
};
// Filled during static initialisation, before main runs a test, so the values predate every SetUp.
// Reading them inside a test would show what the fixture configured instead.
const HleStart kHleAtStart = {psx_hle_ring_seq(), psx_bios_hle_enabled(), psx_bios_hle_boot_skip_enabled()};

// Runs the layer on a fresh machine with a registered backend, both modes on and an empty
// four-block event table. Tests plant blocks with block(), issue calls with b0(), and then look at
// v0, the table words, the cycle count or the call ring.
class BiosServices : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        g_calls = 0;
        // The three leading zeros give this image no kernel bless window; the next two fields are
        // the shell and DeliverEvent anchors.
        image_ = {0, 0, 0, SHELL, DELIVER_RET, 0x80000, 0x77, 0, "", "HLE", 1, 0};
        backend_ = {&image_, hle_dispatch, hle_call, nullptr, 0, nullptr, 0, nullptr};
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its backend.
        ASSERT_TRUE(psx_bios_register(&backend_));
        ASSERT_TRUE(psx_bios_activate(&backend_));
        // Must follow the activation: the modes are granted against the anchors of the active
        // image.
        psx_bios_hle_configure(1, 1);
        table(4);
    }
    // Publishes the table at the kernel's words 0x120 (address) and 0x124 (size in bytes) and
    // zeroes its blocks, which makes them free. A size of 0 means blocks * 28, so 4 blocks give
    // 112; any other size is written as given, which lets a test plant one that doesn't fit the
    // blocks.
    void table(uint32_t blocks, uint32_t size = 0)
    {
        psx_write_word(0x120, EVCB);
        psx_write_word(0x124, size ? size : blocks * 28);
        for (uint32_t i = 0; i < blocks * 7; ++i) psx_write_word(EVCB + 4 * i, 0);
    }
    // Status is 0 for a free block, 0x1000 disabled, 0x2000 enabled and 0x4000 delivered. Mode
    // 0x1000 calls the handler and 0x2000 marks the block delivered. The index is not checked
    // against the table, and one test uses that to plant a block just past the end.
    void block(uint32_t i, uint32_t cls, uint32_t status, uint32_t spec, uint32_t mode, uint32_t handler)
    {
        const uint32_t b = EVCB + 28 * i;
        psx_write_word(b, cls);
        psx_write_word(b + 4, status);
        psx_write_word(b + 8, spec);
        psx_write_word(b + 12, mode);
        psx_write_word(b + 16, handler);
    }
    // Issues a call through vector 0xB0 with the function number in t1 and the arguments in a0 to
    // a3. It returns 1 if the layer served the call and 0 if it left it to the BIOS. v0 starts as
    // 0xBAD, so an answer of 0 must have been written by the layer.
    int32_t b0(uint32_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0)
    {
        cpu.gpr[9] = fn;
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        cpu.gpr[6] = a2;
        cpu.gpr[7] = a3;
        cpu.gpr[2] = 0xBAD;
        return bios_hle_dispatch(&cpu, 0xB0);
    }
    BiosImageInfo image_{};
    BiosBackend backend_{};
};

TEST_F(BiosServices, TableBoundsLeaveCallsToTheBios)
{
    // 27 bytes is one short of a single block, and 0x1C01C is 114716 bytes, or 4097 blocks. With
    // either size even a plain EnableEvent is refused.
    for (uint32_t size : {27u, 0x1C01Cu}) {
        table(1, size);
        EXPECT_EQ(b0(0x0C, 0xF1000000u), 0) << size;
    }
    table(4);
    EXPECT_EQ(b0(0x0A), 0) << "WaitEvent is not served";
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0xA0), 0);
}

// One running sequence: each step starts from the statuses the step before left in the table, so
// the order of the calls matters.
TEST_F(BiosServices, EventCalls)
{
    for (uint32_t i = 0; i < 4; ++i) block(i, 1, 0x1000, 0, 0, 0);
    const uint64_t t = psx_get_cycle_count();
    EXPECT_EQ(b0(0x08, 0xF0000001u, 2, 0x2000, 0), 1);
    EXPECT_EQ(cpu.gpr[2], 0xFFFFFFFFu) << "no free block";
    // OpenEvent costs 40 cycles plus 6 for each block it looks at. Here it looks at all four and
    // finds none free, which makes 64.
    EXPECT_EQ(psx_get_cycle_count() - t, 40u + 6 * 4);

    block(2, 0, 0, 0, 0, 0);
    EXPECT_EQ(b0(0x08, 0xF0000001u, 2, 0x2000, 0), 1);
    // The handle is 0xF1000000 plus the block index, so block 2 gives 0xF1000002. The call still
    // counts as served when it fails, with v0 at 0xFFFFFFFF.
    EXPECT_EQ(cpu.gpr[2], 0xF1000002u);
    EXPECT_EQ(b0(0x0B, 0xF1000002u), 1);
    // OpenEvent leaves the new block disabled, so nothing can be delivered to it before
    // EnableEvent.
    EXPECT_EQ(cpu.gpr[2], 0u) << "TestEvent on a disabled block";
    EXPECT_EQ(b0(0x0C, 0xF1000002u), 1);
    EXPECT_EQ(word(EVCB + 28 * 2 + 4), 0x2000u);
    EXPECT_EQ(b0(0x0B, 0xF1000002u), 1);
    EXPECT_EQ(cpu.gpr[2], 0u) << "TestEvent on an enabled block that was not delivered";
    // Blocks 1 and 3 each miss on one point only: block 1 has spec 3 instead of 2, and block 3
    // matches in class and spec but is disabled.
    block(1, 0xF0000001u, 0x2000, 3, 0x2000, 0);
    block(3, 0xF0000001u, 0x1000, 2, 0x2000, 0);
    const uint64_t d = psx_get_cycle_count();
    EXPECT_EQ(b0(0x07, 0xF0000001u, 2), 1);
    EXPECT_EQ(cpu.gpr[2], 0u);
    // DeliverEvent pays 36 cycles plus 12 for each block of the table, matching or not: 36 + 48 =
    // 84 here.
    EXPECT_EQ(psx_get_cycle_count() - d, 36u + 12 * 4);
    EXPECT_EQ(word(EVCB + 28 * 2 + 4), 0x4000u) << "DeliverEvent marks a ready-mode block";
    EXPECT_EQ(word(EVCB + 28 * 1 + 4), 0x2000u) << "a block of the same class with another spec is not delivered";
    EXPECT_EQ(word(EVCB + 28 * 3 + 4), 0x1000u) << "nor is a disabled block";
    block(1, 1, 0x1000, 0, 0, 0);
    EXPECT_EQ(b0(0x0B, 0xF1000002u), 1);
    // TestEvent consumes the delivery: it answers 1 and sets the status back from 0x4000 to
    // 0x2000, so the event can be delivered again.
    EXPECT_EQ(cpu.gpr[2], 1u);
    EXPECT_EQ(word(EVCB + 28 * 2 + 4), 0x2000u);

    block(3, 0, 0, 0, 0, 0);
    EXPECT_EQ(b0(0x0C, 0xF1000003u), 1);
    EXPECT_EQ(cpu.gpr[2], 1u);
    EXPECT_EQ(word(EVCB + 28 * 3 + 4), 0u) << "EnableEvent leaves a free block alone";

    block(0, 7, 0x2000, 9, 0x1000, 0x80040000u);
    EXPECT_EQ(b0(0x07, 7, 9), 1);
    EXPECT_EQ(g_calls, 1u) << "a callback-mode block's handler runs";
    // A changed anchor counts only after the image is activated again and the layer configured
    // again, in that order.
    image_.deliver_event_ret = 0;
    psx_bios_activate(&backend_);
    psx_bios_hle_configure(1, 1);
    EXPECT_EQ(psx_bios_hle_enabled(), 0) << "kernel calls need the DeliverEvent anchor";
}

TEST_F(BiosServices, RepeatedCallsFoldAndTheShellIsSkippedOnce)
{
    const uint64_t seq = psx_hle_ring_seq();
    // Both calls carry the same registers and get the same answer, since block 1 is free. The
    // second only raises the repeat count of the first record, and the ring moves on by one entry
    // instead of two.
    b0(0x0D, 0xF1000001u);
    b0(0x0D, 0xF1000001u);
    ASSERT_EQ(psx_hle_ring_seq(), seq + 1);
    EXPECT_EQ(psx_hle_ring_entry(seq)->repeat, 2u);
    EXPECT_EQ(bios_hle_dispatch(&cpu, SHELL), 1);
    // Route 2 marks a skipped shell; served calls carry route 1 and calls left to the BIOS route
    // 0.
    EXPECT_EQ(psx_hle_ring_entry(seq + 1)->route, 2);
    EXPECT_EQ(bios_hle_dispatch(&cpu, SHELL), 0) << "the second time the real shell runs";
    EXPECT_STREQ(psx_bios_hle_backend_name(), "HLE (LLE fallback)");
    // Kernel calls imply the boot skip. With no shell anchor (the fifth value) the calls are still
    // granted and the skip is reported as unavailable.
    const BiosHlePlan plan = psx_bios_hle_plan({1, 0, 0, 1, 0, 1});
    EXPECT_EQ(plan.enable_kernel_calls, 1u);
    EXPECT_EQ(plan.boot_skip_unavailable, 1u);
}

TEST_F(BiosServices, TheRingKeepsEachCallsRegistersAndFoldsOnlyARepeatAmongTheNewestEight)
{
    const uint32_t ram = memory_get_ram_bytes();
    // The word at 0x108 points to this block, whose first word is the current thread's control
    // block. The layer follows both steps to fill a record's tcb.
    const uint32_t pcb = 0x80100800u;
    psx_write_word(0x108, pcb);
    psx_write_word(pcb, 0x80100900u);
    psx_write_word(0x0, 0x1234u);  // what a null process block would point at
    static uint32_t spacer = 0;
    // Calls no earlier record matches: they push older records out of the window.
    auto push_out = [&](int n) {
        // Each filler has its own a3, and the counter behind it is static, so no filler folds into
        // another and n calls always add n records.
        for (int i = 0; i < n; ++i) {
            cpu.gpr[9] = 0x99;
            cpu.gpr[7] = 0x5A000000u + ++spacer;
            bios_hle_dispatch(&cpu, 0xA0);
        }
    };
    // The defaults are a call the layer leaves to the BIOS on every vector used here, so v0 and
    // route stay 0 and only the fields below can tell two records apart.
    struct Call {
        uint32_t vec = 0xA0, fn = 0x33, a0 = 1, a1 = 2, a2 = 3, a3 = 4, ra = 0x80001234u, tcb = 0x80100900u;
        uint8_t exc = 0;
    };
    uint8_t* in_exception = const_cast<uint8_t*>(psx_in_exception_flag());
    // Sets every field a record is matched on, then makes the call. The exception flag is raised
    // only around the dispatch, so the fillers and later calls do not inherit it.
    auto record = [&](const Call& c) {
        psx_write_word(pcb, c.tcb);
        cpu.gpr[9] = c.fn;
        cpu.gpr[4] = c.a0;
        cpu.gpr[5] = c.a1;
        cpu.gpr[6] = c.a2;
        cpu.gpr[7] = c.a3;
        cpu.gpr[31] = c.ra;
        *in_exception = c.exc;
        EXPECT_EQ(bios_hle_dispatch(&cpu, c.vec), 0);
        *in_exception = 0;
    };

    push_out(8);
    const uint64_t seq = psx_hle_ring_seq();
    const Call base;
    record(base);
    ASSERT_EQ(psx_hle_ring_seq(), seq + 1);
    const HleCallRecord& r = *psx_hle_ring_entry(seq);
    EXPECT_EQ(r.seq, seq);
    EXPECT_EQ(r.vec, 0xA0u);
    EXPECT_EQ(r.fn, 0x33u);
    EXPECT_EQ((std::vector<uint32_t>{r.a0, r.a1, r.a2, r.a3, r.ra}), (std::vector<uint32_t>{1, 2, 3, 4, 0x80001234u}));
    // Calls left to the BIOS are recorded with an answer of 0, since the layer has none to note.
    EXPECT_EQ(r.v0, 0u);
    EXPECT_EQ(r.tcb, 0x80100900u) << "the current TCB through the process control block";
    EXPECT_EQ(r.route, 0u);
    EXPECT_EQ(r.exc, 0u);
    EXPECT_EQ(r.repeat, 1u);
    EXPECT_EQ(r.cycle, psx_get_cycle_count());
    EXPECT_EQ(r.cycle_last, r.cycle);

    // A call that differs from the base in one field is a record of its own.
    const auto vary = [](auto change) {
        Call c;
        change(c);
        return c;
    };
    const std::pair<const char*, Call> variants[] = {
        {"vector", vary([](Call& c) { c.vec = 0xC0; })},  {"function", vary([](Call& c) { c.fn = 0x34; })},
        {"a0", vary([](Call& c) { c.a0 = 0x11; })},       {"a1", vary([](Call& c) { c.a1 = 0x12; })},
        {"a2", vary([](Call& c) { c.a2 = 0x13; })},       {"a3", vary([](Call& c) { c.a3 = 0x14; })},
        {"ra", vary([](Call& c) { c.ra += 4; })},          {"tcb", vary([](Call& c) { c.tcb += 0x100; })},
        {"exception", vary([](Call& c) { c.exc = 1; })},
    };
    // For each field the order is base, variant, base. The variant must open a record of its own,
    // and the second base must fold into the first although the variant now lies between them.
    for (const auto& [what, v] : variants) {
        SCOPED_TRACE(what);
        push_out(8);
        record(base);
        const uint64_t mine = psx_hle_ring_seq() - 1;
        // Time has to move between the calls to tell cycle from cycle_last. The two charges of 50
        // add up to the 100 cycles checked below: a fold keeps the first call's cycle and updates
        // only cycle_last.
        psx_cpu_charge(50);
        psx_cyc_batch_flush();
        record(v);
        ASSERT_EQ(psx_hle_ring_seq(), mine + 2) << "not folded into the base";
        const HleCallRecord& n = *psx_hle_ring_entry(mine + 1);
        EXPECT_EQ(n.repeat, 1u);
        EXPECT_EQ((std::vector<uint32_t>{n.vec, n.fn, n.a0, n.a1, n.a2, n.a3, n.ra, n.tcb, n.exc}),
                  (std::vector<uint32_t>{v.vec, v.fn, v.a0, v.a1, v.a2, v.a3, v.ra, v.tcb, v.exc}));
        psx_cpu_charge(50);
        psx_cyc_batch_flush();
        record(base);
        ASSERT_EQ(psx_hle_ring_seq(), mine + 2) << "the base again folds into its record, one back";
        const HleCallRecord& b = *psx_hle_ring_entry(mine);
        EXPECT_EQ(b.repeat, 2u);
        EXPECT_EQ(b.cycle_last, psx_get_cycle_count());
        EXPECT_EQ(b.cycle + 100, b.cycle_last);
        EXPECT_EQ(psx_hle_ring_entry(mine + 1)->repeat, 1u);
    }

    // A repeat seven calls back folds; eight calls back it is new.
    for (const int between : {7, 8}) {
        push_out(8);
        record(base);
        const uint64_t mine = psx_hle_ring_seq() - 1;
        push_out(between);
        record(base);
        // With 7 fillers the base is still the oldest of the newest eight records, so it folds and
        // the ring ends at mine + 8. With 8 it has just left that window and gets a new record,
        // ending at mine + 10.
        EXPECT_EQ(psx_hle_ring_seq(), mine + 1 + between + (between == 8)) << between;
        EXPECT_EQ(psx_hle_ring_entry(mine)->repeat, between == 8 ? 1u : 2u) << between;
    }

    // The process block word: null, or outside main RAM, means no thread.
    for (const uint32_t block : {0u, 0x80000000u + ram, 0x80000000u + ram - 4}) {
        push_out(8);
        // The first two pointers must give tcb 0. The third is the last word of main RAM and still
        // valid, so the bound has to let a whole word at the very end through.
        psx_write_word(0x108, block);
        psx_write_word(0x80000000u + ram - 4, 0x80100A00u);
        record(base);
        const uint32_t want = block == 0x80000000u + ram - 4 ? 0x80100A00u : 0u;
        EXPECT_EQ(psx_hle_ring_entry(psx_hle_ring_seq() - 1)->tcb, want) << std::hex << block;
    }
    psx_write_word(0x108, pcb);

    // Route and answer of served calls are part of the match too.
    table(4);
    // The same TestEvent call is made three times. First the block is enabled and the answer is 0,
    // then it is delivered and the answer is 1, and then kernel calls are off. The third record
    // has the first one's answer, so only the route keeps them apart.
    block(1, 1, 0x2000, 0, 0, 0);
    push_out(8);
    const uint64_t served = psx_hle_ring_seq();
    EXPECT_EQ(b0(0x0B, 0xF1000001u), 1);
    block(1, 1, 0x4000, 0, 0, 0);
    EXPECT_EQ(b0(0x0B, 0xF1000001u), 1);
    psx_bios_hle_configure(0, 1);
    EXPECT_EQ(b0(0x0B, 0xF1000001u), 0);
    ASSERT_EQ(psx_hle_ring_seq(), served + 3);
    EXPECT_EQ(psx_hle_ring_entry(served)->v0, 0u);
    EXPECT_EQ(psx_hle_ring_entry(served)->route, 1u);
    EXPECT_EQ(psx_hle_ring_entry(served + 1)->v0, 1u);
    EXPECT_EQ(psx_hle_ring_entry(served + 2)->route, 0u);
    // b0 put 0xBAD into v0 before this call, so the 0 here is the record's own value and not a
    // copy of the register.
    EXPECT_EQ(psx_hle_ring_entry(served + 2)->v0, 0u);
}

TEST_F(BiosServices, TheRingAnswersForItsNewest16384Records)
{
    static uint32_t spacer = 0;
    cpu.gpr[9] = 0x98;
    // One call more than the ring holds, each with its own a3 so that none folds. If the counter
    // ran from 1 to 16385, the oldest record left would hold 2 and the one with 1 would be gone.
    for (int i = 0; i < 16385; ++i) {
        cpu.gpr[7] = ++spacer;
        bios_hle_dispatch(&cpu, 0xC0);
    }
    const uint64_t end = psx_hle_ring_seq();
    // A sequence number that has not been written yet gives null, the same as one that has been
    // overwritten.
    EXPECT_EQ(psx_hle_ring_entry(end), nullptr);
    EXPECT_EQ(psx_hle_ring_entry(end + 5), nullptr);
    ASSERT_NE(psx_hle_ring_entry(end - 1), nullptr);
    EXPECT_EQ(psx_hle_ring_entry(end - 1)->a3, spacer);
    ASSERT_NE(psx_hle_ring_entry(end - 16384), nullptr);
    EXPECT_EQ(psx_hle_ring_entry(end - 16384)->seq, end - 16384);
    EXPECT_EQ(psx_hle_ring_entry(end - 16384)->a3, spacer - 16383);
    EXPECT_EQ(psx_hle_ring_entry(end - 16385), nullptr) << "overwritten";
}

TEST_F(BiosServices, EachEventCallHasItsEffectAnswerAndCost)
{
    const uint32_t past = EVCB + 28 * 4;  // the block after the table's last
    struct Case {
        const char* what;
        uint32_t fn, a0, status_before, status_after, v0, cycles;
    } cases[] = {
        {"CloseEvent", 0x09, 0xF1000002u, 0x2000, 0, 1, 36},
        {"TestEvent, delivered", 0x0B, 0xF1000002u, 0x4000, 0x2000, 1, 40},
        {"TestEvent, enabled", 0x0B, 0xF1000002u, 0x2000, 0x2000, 0, 40},
        {"EnableEvent", 0x0C, 0xF1000002u, 0x1000, 0x2000, 1, 40},
        {"EnableEvent, free block", 0x0C, 0xF1000002u, 0, 0, 1, 40},
        {"DisableEvent", 0x0D, 0xF1000002u, 0x2000, 0x1000, 1, 40},
        {"DisableEvent, free block", 0x0D, 0xF1000002u, 0, 0, 1, 40},
    };
    // Block 2 is the one the handles name. Its three neighbours are enabled and must stay so,
    // which catches a call that writes to the wrong block. These costs are flat: unlike OpenEvent
    // and DeliverEvent, the calls go straight to one block.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        table(4);
        for (uint32_t i = 0; i < 4; ++i) block(i, 1, 0x2000, 0, 0, 0);
        block(2, 1, c.status_before, 0, 0, 0);
        const uint64_t t = psx_get_cycle_count();
        EXPECT_EQ(b0(c.fn, c.a0), 1);
        EXPECT_EQ(cpu.gpr[2], c.v0);
        EXPECT_EQ(psx_get_cycle_count() - t, c.cycles);
        EXPECT_EQ(word(EVCB + 28 * 2 + 4), c.status_after);
        for (uint32_t i : {0u, 1u, 3u}) EXPECT_EQ(word(EVCB + 28 * i + 4), 0x2000u) << "block " << i;
    }

    // OpenEvent takes the first free block: its fields, answer and cost.
    for (const uint32_t free_block : {0u, 3u}) {
        table(4);
        for (uint32_t i = 0; i < 4; ++i) block(i, 1, i == free_block ? 0 : 0x2000, 0, 0, 0);
        const uint64_t t = psx_get_cycle_count();
        EXPECT_EQ(b0(0x08, 0xF0000009u, 0x20, 0x1000, 0x80041000u), 1);
        EXPECT_EQ(cpu.gpr[2], 0xF1000000u + free_block);
        // The search stops at the first free block, so block 0 costs 40 + 6 = 46 cycles and block
        // 3 costs 40 + 24 = 64.
        EXPECT_EQ(psx_get_cycle_count() - t, 40u + 6 * (free_block + 1)) << free_block;
        const uint32_t b = EVCB + 28 * free_block;
        // The arguments arrive as class, spec, mode, handler, but the block stores its status
        // second. The first 0x1000 is the disabled status, the second the mode.
        EXPECT_EQ((std::vector<uint32_t>{word(b), word(b + 4), word(b + 8), word(b + 12), word(b + 16)}),
                  (std::vector<uint32_t>{0xF0000009u, 0x1000, 0x20, 0x1000, 0x80041000u}));
    }
    // With every block taken the words past the table stay untouched.
    table(4);
    for (uint32_t i = 0; i < 4; ++i) block(i, 1, 0x2000, 0, 0, 0);
    // Block 4 is made to look taken and blocks 5 and 6 free. A search running on past the table
    // would claim block 5 and change the words checked below.
    psx_write_word(past + 4, 0x2000);
    for (uint32_t w = past + 28; w < past + 56; w += 4) psx_write_word(w, 0);
    EXPECT_EQ(b0(0x08, 0xF0000009u, 0x20, 0x1000, 0), 1);
    EXPECT_EQ(cpu.gpr[2], 0xFFFFFFFFu);
    EXPECT_EQ(word(past + 28), 0u);
    EXPECT_EQ(word(past + 28 + 4), 0u);

    // An unknown function and a table at address 0 are the BIOS's.
    cpu.gpr[2] = 0xBAD;
    EXPECT_EQ(b0(0x20), 0);
    // A refused call must leave v0 alone, because the BIOS goes on with the registers as they are.
    EXPECT_EQ(cpu.gpr[2], 0xBADu);
    psx_write_word(0x120, 0);
    EXPECT_EQ(b0(0x0C, 0xF1000002u), 0);

    // A served call commits the cycles native code still holds.
    table(4);
    uint32_t held = 55;
    // Points the clock at cycles held in a local variable, as native code does between commits.
    // The pointer has to be cleared again before held goes out of scope.
    g_psx_cyc_local_acc = &held;
    const uint64_t t = psx_get_cycle_count();
    EXPECT_EQ(b0(0x0C, 0xF1000002u), 1);
    g_psx_cyc_local_acc = nullptr;
    EXPECT_EQ(held, 0u);
    // The difference is 40 and not 95, so the count read before the call already took in the 55
    // held cycles. The call must not add them a second time.
    EXPECT_EQ(psx_get_cycle_count() - t, 40u);
}

TEST_F(BiosServices, DeliverEventCallsHandlersAsTheKernelWould)
{
    table(4);
    block(0, 7, 0x2000, 9, 0x1000, 0x80040000u);  // callback
    block(1, 7, 0x2000, 9, 0x1000, 0);            // callback without a handler
    block(2, 8, 0x2000, 9, 0x2000, 0);            // another class
    block(3, 7, 0x2000, 9, 0x2000, 0);            // ready mode
    block(4, 7, 0x2000, 9, 0x2000, 0);            // past the table
    // The phase and ra get values that differ from those of the callback (3 and the anchor), so
    // the checks after the call show that both were put back.
    g_exec_phase = 1;
    cpu.gpr[31] = 0x80012344u;
    EXPECT_EQ(b0(0x07, 7, 9), 1);
    EXPECT_EQ(g_calls, 1u) << "one handler";
    EXPECT_EQ(g_handler.pc, 0x80040000u);
    // The anchor is passed as the return address and also placed in ra, so the handler's own
    // return lands where the dispatcher waits for it.
    EXPECT_EQ(g_handler.ret, DELIVER_RET);
    EXPECT_EQ(g_handler.ra, DELIVER_RET) << "the handler returns to the anchor";
    EXPECT_EQ(g_handler.phase, 3) << "an event callback";
    EXPECT_EQ(cpu.gpr[31], 0x80012344u);
    EXPECT_EQ(g_exec_phase, 1);
    EXPECT_EQ(word(EVCB + 28 * 2 + 4), 0x2000u) << "another class is not delivered";
    EXPECT_EQ(word(EVCB + 28 * 3 + 4), 0x4000u);
    EXPECT_EQ(word(EVCB + 28 * 4 + 4), 0x2000u) << "a block past the table is not the kernel's";

    // Without a return anchor no handler can be called; ready blocks still are marked.
    psx_bios_image.deliver_event_ret = 0;
    block(3, 7, 0x2000, 9, 0x2000, 0);
    EXPECT_EQ(b0(0x07, 7, 9), 1);
    EXPECT_EQ(g_calls, 1u);
    EXPECT_EQ(word(EVCB + 28 * 3 + 4), 0x4000u);
    psx_bios_image.deliver_event_ret = DELIVER_RET;
    // The phase is a global that outlives the fixture's cpu, so it goes back to 0 for the next
    // test.
    g_exec_phase = 0;
}

TEST_F(BiosServices, ThePlanFollowsTheWishesTheAnchorsAndThePermission)
{
    struct Case {
        const char* what;
        BiosHlePlanRequest q;  // calls wanted, keep intro, skip wanted, DeliverEvent anchor, shell anchor, permitted
        BiosHlePlan want;      // calls, skip, calls unavailable, skip unavailable
    } cases[] = {
        {"kernel calls bring the skip", {1, 0, 0, 1, 1, 1}, {1, 1, 0, 0}},
        {"unless the intro is kept", {1, 1, 0, 1, 1, 1}, {1, 0, 0, 0}},
        {"the skip alone", {0, 1, 1, 1, 1, 1}, {0, 1, 0, 0}},
        {"nothing wanted", {0, 0, 0, 1, 1, 1}, {0, 0, 0, 0}},
        {"no permission", {1, 0, 1, 1, 1, 0}, {1, 0, 0, 0}},
        {"no DeliverEvent anchor", {1, 0, 0, 0, 1, 1}, {0, 1, 1, 0}},
        {"no shell anchor", {1, 0, 0, 1, 0, 1}, {1, 0, 0, 1}},
        {"no anchors, nothing wanted", {0, 0, 0, 0, 0, 1}, {0, 0, 0, 0}},
    };
    // Keeping the intro only cancels the skip that kernel calls bring along; a skip asked for by
    // itself still happens. A missing permission turns the skip off without reporting it
    // unavailable, while a missing anchor is reported, and only for a mode that was wanted.
    for (const Case& c : cases) {
        const BiosHlePlan p = psx_bios_hle_plan(c.q);
        EXPECT_EQ((std::vector<uint32_t>{p.enable_kernel_calls, p.enable_boot_skip, p.kernel_call_tier_unavailable,
                                         p.boot_skip_unavailable}),
                  (std::vector<uint32_t>{c.want.enable_kernel_calls, c.want.enable_boot_skip,
                                         c.want.kernel_call_tier_unavailable, c.want.boot_skip_unavailable}))
            << c.what;
    }
}

TEST_F(BiosServices, TheProcessStartsWithBothModesOffAndAnEmptyRing)
{
    EXPECT_EQ(kHleAtStart.ring, 0u);
    EXPECT_EQ(kHleAtStart.calls, 0);
    EXPECT_EQ(kHleAtStart.skip, 0);
}

// The hook column does not simply follow the two modes. In the fifth case kernel calls are wanted
// but refused for lack of an anchor, and the hook is in place all the same. With a boot skip
// refused for lack of a shell entry it is not.
TEST_F(BiosServices, ConfigureTakesEachModeOnlyWithItsAnchor)
{
    struct Case {
        uint32_t deliver_ret, shell;
        int32_t kernel_calls, boot_skip;
        int32_t calls_on, skip_on;
        bool hook;
    } cases[] = {
        {DELIVER_RET, SHELL, 1, 1, 1, 1, true},
        {DELIVER_RET, SHELL, 0, 1, 0, 1, true},
        {DELIVER_RET, SHELL, 1, 0, 1, 0, true},
        {DELIVER_RET, SHELL, 0, 0, 0, 0, false},
        {0, SHELL, 1, 0, 0, 0, true},
        {DELIVER_RET, 0, 0, 1, 0, 0, false},
    };
    const int32_t started = fntrace_is_game_started();
    // Turbo and the boot skip both end once the game has started, so the flag is cleared for the
    // test and put back at the end.
    fntrace_restore_game_started(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.deliver_ret << " " << c.shell << " " << c.kernel_calls << c.boot_skip);
        image_.deliver_event_ret = c.deliver_ret;
        image_.shell_entry_phys = c.shell;
        // The edited anchors reach the layer only through a new activation, which must come before
        // configure.
        ASSERT_TRUE(psx_bios_activate(&backend_));
        psx_bios_hle_configure(c.kernel_calls, c.boot_skip);
        EXPECT_EQ(psx_bios_hle_enabled(), c.calls_on);
        EXPECT_EQ(psx_bios_hle_boot_skip_enabled(), c.skip_on);
        EXPECT_EQ(g_psx_bios_hle_hook != nullptr, c.hook);
        EXPECT_STREQ(psx_bios_hle_backend_name(), c.calls_on ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)");
        EXPECT_EQ(psx_bios_hle_boot_turbo_active(), c.skip_on) << "turbo until the game starts";
    }
    fntrace_restore_game_started(started);
}

TEST_F(BiosServices, TheShellIsSkippedOnlyAtItsEntryOncePerConfigurationBeforeTheGame)
{
    const int32_t was_started = fntrace_is_game_started();
    fntrace_restore_game_started(0);
    const uint64_t seq = psx_hle_ring_seq();
    cpu.gpr[2] = 0xBAD;
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0x00040000u), 0) << "another address";
    EXPECT_EQ(psx_hle_ring_seq(), seq) << "is not recorded";
    EXPECT_EQ(bios_hle_dispatch(&cpu, SHELL), 1);
    EXPECT_EQ(cpu.gpr[2], 0u);
    ASSERT_EQ(psx_hle_ring_seq(), seq + 1);
    const HleCallRecord& r = *psx_hle_ring_entry(seq);
    // A skipped shell is recorded with its own address as the vector and function 0. The caller
    // sees v0 = 0, as if the shell had run and returned.
    EXPECT_EQ((std::vector<uint32_t>{r.vec, r.fn, r.route, r.v0}), (std::vector<uint32_t>{SHELL, 0, 2, 0}));
    EXPECT_EQ(bios_hle_dispatch(&cpu, SHELL), 0);
    // The skip is used up by the first dispatch, and configuring again arms it anew.
    psx_bios_hle_configure(1, 1);
    EXPECT_EQ(bios_hle_dispatch(&cpu, SHELL), 1) << "a new configuration skips it again";

    psx_bios_hle_configure(1, 0);
    EXPECT_EQ(bios_hle_dispatch(&cpu, SHELL), 0) << "boot skip off";
    // Armed afresh here, so the refusal below can only come from the started game and not from a
    // skip already used.
    psx_bios_hle_configure(1, 1);
    fntrace_restore_game_started(1);
    EXPECT_EQ(psx_bios_hle_boot_turbo_active(), 0);
    EXPECT_EQ(bios_hle_dispatch(&cpu, SHELL), 0) << "the game already runs";
    fntrace_restore_game_started(was_started);

    // The other two call vectors are recorded and left to the BIOS.
    for (const uint32_t vec : {0xA0u, 0xC0u}) {
        const uint64_t before = psx_hle_ring_seq();
        cpu.gpr[9] = 0x17;
        // A different a3 for each vector keeps the record from folding into an earlier one.
        cpu.gpr[7] = vec + 0x3000;
        EXPECT_EQ(bios_hle_dispatch(&cpu, vec), 0);
        ASSERT_EQ(psx_hle_ring_seq(), before + 1) << vec;
        EXPECT_EQ(psx_hle_ring_entry(before)->vec, vec);
        EXPECT_EQ(psx_hle_ring_entry(before)->fn, 0x17u);
    }
}

// Kernel bless: a ROM whose first 64 KiB is copied to low RAM.
class KernelBless : public GuestMachine {
protected:
    // Builds a window whose RAM equals its ROM copy, so every body starts out clean. The
    // environment switch is cleared before the reset, because the decision is made at the first
    // query after a reset.
    void SetUp() override
    {
        GuestMachine::SetUp();
        std::vector<uint8_t> rom(0x80000);
        for (size_t i = 0; i < rom.size(); ++i) rom[i] = uint8_t(i * 13 + 1);
        const std::string path = (dir_ / "kernel_rom.bin").string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rom.data()), rom.size());
        machine_memory_init_file(path);
        // Copies ROM from 0x10000 up into RAM 0x500 to 0x7FFF, matching the window described in
        // image_ below. RAM 0x1000, for instance, holds the bytes from ROM 0x10B00.
        for (uint32_t off = 0x500; off < 0x8000; off += 4) {
            uint32_t w;
            std::memcpy(&w, rom.data() + 0x10000 + (off - 0x500), 4);
            psx_write_word(0x80000000u + off, w);
        }
        image_ = {0x500, 0x8000, 0x10000, 0, 0, 0x80000, 0x99, 0, "", "KB", 1, 0};
        backend_ = {&image_, nullptr, nullptr, bodies_, 2, ranges_, 1, nullptr};
        psx_bios_activate(&backend_);
        ::unsetenv("PSX_KERNEL_BLESS");
        psx_kernel_bless_reset_for_boot();
        ::testing::internal::CaptureStdout();
    }
    // Ends a stdout capture, so a test that collects the output itself must start a new capture
    // before it returns.
    void TearDown() override
    {
        ::testing::internal::GetCapturedStdout();
        psx_kernel_bless_reset_for_boot();
        ::unsetenv("PSX_KERNEL_BLESS");
        GuestMachine::TearDown();
    }
    BiosImageInfo image_{};
    BiosBackend backend_{};
    // A row is key, start and end, with the end exclusive. The bodies cover 0x1000 to 0x10FF and
    // 0x2000 to 0x21FF, and each is looked up by its first address.
    KernelBodyRow bodies_[2] = {{0x1000, 0x1000, 0x1100}, {0x2000, 0x2000, 0x2200}};
    // Eight bytes inside the second body that may differ from the ROM without making it unclean.
    KernelPatchRange ranges_[1] = {{0x2100, 0x2108}};
};

TEST_F(KernelBless, CleanBodiesRunNativelyUntilAStoreLandsInThem)
{
    // The counters are running totals: this test reads what it added.
    KernelBlessStats before, st;
    psx_kernel_bless_stats(&before);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x400), 0) << "outside the window";
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1004), 0) << "not a body key";
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    psx_kernel_bless_stats(&st);
    // Only the third query compared anything: an address outside the window and one that is no key
    // are turned away before the bytes are looked at.
    EXPECT_EQ(st.verifies, before.verifies + 1);
    EXPECT_EQ(st.clean, 1u);

    psx_write_word(0x80003000u, 0);  // inside the window, outside the body
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    // A store into a body drops its verdict at once. The comparison waits for the next query,
    // which finds 0xEE where the ROM copy has 0xD1.
    psx_write_byte(0x80001010u, 0xEE);
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.invalidations, before.invalidations + 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0) << "compared again, now different";
}

TEST_F(KernelBless, BulkWritesIntoTheWindowClearEveryVerdict)
{
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x2000), 1);
    KernelBlessStats before, st;
    psx_kernel_bless_stats(&before);
    psx_kernel_bless_note_range(0x8000, 0x100);  // past the window: verdicts kept
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.invalidations, before.invalidations);
    psx_kernel_bless_note_range(0x3000, 4);  // inside the window, in no body
    psx_kernel_bless_stats(&st);
    // A noted range clears both verdicts although it touches neither body, whereas a single store
    // clears only the body it hits. The cost is one extra comparison per body at its next
    // dispatch.
    EXPECT_EQ(st.invalidations, before.invalidations + 2);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.verifies, before.verifies + 1) << "compared again after the bulk write";
}

TEST_F(KernelBless, AStateRestoreForgetsEveryVerdict)
{
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    // Writing through the RAM pointer does not touch the verdicts, so without the call below the
    // old clean verdict would still stand.
    memory_get_ram_ptr()[0x1010] ^= 0xFF;  // the restored RAM arrives without passing the store path
    overlay_watch_invalidate_after_ram_restore();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0) << "the restored body is compared again";
}

TEST_F(KernelBless, PatchRangesAreSkipped)
{
    KernelBlessStats before, st;
    psx_kernel_bless_stats(&before);
    psx_write_byte(0x80002104u, 0xEE);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x2000), 1);
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.patch_skips, before.patch_skips + 1);
    // Both statistics calls accept a null record.
    psx_kernel_bless_stats(nullptr);
    psx_kernel_bless_paranoid_stats(nullptr);
    EXPECT_EQ(psx_kernel_patch_range_ends_at(0x2108), 1);
    EXPECT_EQ(psx_kernel_patch_range_ends_at(0x2104), 0);
    // Outside the patch range, so this byte counts and the body is no longer clean.
    psx_write_byte(0x80002110u, 0xEE);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x2000), 0);
}

// Interpreted kernel code running straight off the end of a patch range into
// a clean body hands the body to native code at its key, the next dispatch
// chained there; a saved load still to land, a body key no range ends at and
// a range end that is no key leave the interpreter to go on.
TEST_F(KernelBless, InterpretedCodeLeavingAPatchRangeHandsTheCleanBodyOn)
{
    // The added range ends exactly at the second body's key, which is what makes a handoff
    // possible. The other ends at 0x2108, inside that body, where no body starts.
    const KernelPatchRange ranges[2] = {{0x1FF0, 0x2000}, {0x2100, 0x2108}};
    backend_.kernel_patch_ranges = ranges;
    backend_.kernel_patch_range_count = 2;
    psx_bios_activate(&backend_);
    psx_kernel_bless_reset_for_boot();
    ASSERT_EQ(psx_kernel_bless_dispatchable(0x2000), 1);
    // Two instructions on a page of their own, the second falling through.
    const auto place = [](uint32_t at) {
        // Resetting the pages first leaves only the code placed here marked for the interpreter.
        // At 0x1FF8 its eight bytes end just below 0x2000, so writing them doesn't disturb the
        // body's clean verdict.
        dirty_ram_pages_reset();
        psx_write_word(0x80000000u | at, 0x24020001u);        // addiu v0, zero, 1
        psx_write_word(0x80000000u | (at + 4), 0x24030002u);  // addiu v1, zero, 2
        dirty_ram_mark_executable_range(at, 8);
    };
    const struct {
        const char* what;
        uint32_t from, to;
        bool saved_load, handed;
    } cases[] = {
        {"the end of a patch range at a clean body's key", 0x1FF8, 0x2000, false, true},
        {"a saved load still to land", 0x1FF8, 0x2000, true, false},
        {"a body key no patch range ends at", 0x0FF8, 0x1000, false, false},
    };
    // Installing a step hook, even an empty one, takes the instruction-by-instruction path, so
    // every case runs on both paths.
    for (const bool stepped : {false, true}) {
        g_psx_cpu_step_boundary_callback = stepped ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (stepped ? ", stepped" : ", fast"));
            place(c.from);
            const uint32_t load[4] = {9, 0x1234, 0, 1};
            if (c.saved_load) dirty_ram_ld_delay_restore(load);
            cpu.gpr[2] = cpu.gpr[3] = 0;
            const uint64_t handoffs = g_dirty_ram_native_handoffs;
            // Cleared so that a target found afterwards was set by this dispatch and not by an
            // earlier case.
            g_dirty_interp_chain_target = 0;
            ASSERT_EQ(dirty_ram_dispatch(&cpu, 0x80000000u | c.from, 0), 1);
            // Drops the planted load if it is still there, so the next case starts with none in
            // flight.
            dirty_ram_ld_delay_discard();
            EXPECT_EQ(cpu.gpr[2] + cpu.gpr[3], 3u) << "the patched code ran";
            EXPECT_EQ(g_dirty_ram_native_handoffs, handoffs + (c.handed ? 1 : 0));
            if (c.handed) {
                EXPECT_EQ(cpu.pc, 0x80000000u | c.to);
                EXPECT_EQ(g_dirty_interp_chain_target, 0x80000000u | c.to);
            }
        }
    }
    // A range end inside a body, where no body starts: the code goes on to
    // the return there (the store ends the body's verdict, which is no matter
    // at a key this code never reaches).
    place(0x2100);
    psx_write_word(0x80002108u, 0x03E00008u);  // jr ra
    psx_write_word(0x8000210Cu, 0);
    cpu.gpr[31] = guest_test::RETURN_MAGIC;
    const uint64_t handoffs = g_dirty_ram_native_handoffs;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, 0x80002100u, guest_test::RETURN_MAGIC), 1);
    EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC);
    EXPECT_EQ(g_dirty_ram_native_handoffs, handoffs);
    // The loop leaves the hook installed by its last, stepped round, so the part above ran stepped
    // as well. It must be removed before the next test.
    g_psx_cpu_step_boundary_callback = nullptr;
}

TEST_F(KernelBless, SwitchedOffByTheEnvironment)
{
    ::setenv("PSX_KERNEL_BLESS", "0", 1);
    // The switch is read at the first query after a reset, so it has to be set first and the boot
    // repeated.
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0);
    EXPECT_STREQ(psx_kernel_bless_off_reason(), "PSX_KERNEL_BLESS=0");
}

// The patch-range compare against a byte-by-byte statement of it, over random
// bodies, ranges and differences.
TEST(KernelPatchCompare, MatchesAByteByByteReference)
{
    // RAM address x corresponds to ROM byte ROM_OFF + x - LO, so RAM 0x100 pairs with ROM 0x40.
    constexpr uint32_t ROM = 0x80000, LO = 0x100, ROM_OFF = 0x40;
    // Longer than the ROM, so only the bound (not the bytes past it) can refuse a body.
    std::vector<uint8_t> ram(0x1000), rom(ROM + 0x100);
    // The fixed seed repeats the same rounds on every run, so a failing round number can be found
    // again.
    std::mt19937 rng(105);
    for (int round = 0; round < 3000; ++round) {
        for (uint32_t x = LO; x < 0x1000; ++x) ram[x] = rom[ROM_OFF + x - LO] = uint8_t(x * 7);
        std::vector<KernelPatchRange> ranges;
        uint32_t at = LO + rng() % 64;
        const int n = int(rng() % 5);
        // Produces ranges in ascending order that never overlap but may touch, as the gap between
        // them can be 0.
        for (int i = 0; i < n; ++i) {
            const uint32_t start = at + rng() % 48;
            const uint32_t end = start + 1 + rng() % 24;
            ranges.push_back({start, end});
            at = end + rng() % 8;
        }
        const uint32_t start = LO + rng() % 160;
        const uint32_t end = start + rng() % 160;
        const int diffs = int(rng() % 3);
        // A difference may land outside the body or inside a skipped range, and two on the same
        // byte cancel out. The expected answer is therefore worked out from the bytes and not from
        // this count.
        for (int i = 0; i < diffs; ++i) ram[LO + rng() % 320] ^= 0x5A;
        bool differs = false;
        for (uint32_t x = start; x < end; ++x) {
            bool skipped = false;
            for (const KernelPatchRange& r : ranges) skipped |= x >= r.start && x < r.end;
            differs |= !skipped && ram[x] != rom[ROM_OFF + x - LO];
        }
        uint64_t skips = 0;
        const int got = psx_kernel_patch_cmp(ranges.data(), uint32_t(ranges.size()), ram.data(), rom.data(), LO, ROM_OFF,
                                             start, end, &skips);
        ASSERT_EQ(got, differs ? 1 : 0) << "round " << round;
        // Skips are checked only where the bodies agree, since only then must the comparison have
        // gone through the whole body. An empty body is left out too.
        if (!differs && end > start) {
            // One skip per range that overlaps the body.
            uint64_t want = 0;
            for (const KernelPatchRange& r : ranges) want += r.start < end && r.end > start;
            ASSERT_EQ(skips, want) << "round " << round;
        }
    }
    // A body whose ROM copy would run past the ROM's end differs.
    const KernelPatchRange none[1] = {};
    // Makes the ROM bytes around its end equal to the RAM, so the next two results depend on the
    // bound alone. The first body maps to ROM - 8 up to ROM + 8 and is refused; the second ends
    // exactly at the ROM's end and matches.
    std::copy(ram.begin() + LO, ram.begin() + LO + 0x20, rom.begin() + ROM - 0x10);
    EXPECT_EQ(psx_kernel_patch_cmp(none, 0, ram.data(), rom.data(), LO, ROM - 0x10, LO + 8, LO + 0x18, nullptr), 1);
    EXPECT_EQ(psx_kernel_patch_cmp(none, 0, ram.data(), rom.data(), LO, ROM - 0x10, LO, LO + 0x10, nullptr), 0);
    // With either memory missing there is nothing to compare, and the answer is 0, meaning no
    // difference.
    EXPECT_EQ(psx_kernel_patch_cmp(none, 0, nullptr, rom.data(), LO, ROM_OFF, LO, LO + 4, nullptr), 0);
    EXPECT_EQ(psx_kernel_patch_cmp(none, 0, ram.data(), nullptr, LO, ROM_OFF, LO, LO + 4, nullptr), 0);
    ram[LO + 2] ^= 1;
    EXPECT_EQ(psx_kernel_patch_cmp(nullptr, 3, ram.data(), rom.data(), LO, ROM_OFF, LO, LO + 4, nullptr), 1)
        << "a count without ranges skips nothing";
    const KernelPatchRange ends[2] = {{0x10, 0x20}, {0x30, 0x44}};
    EXPECT_EQ(psx_kernel_patch_ends_at(ends, 2, 0x44), 1);
    // Only the first range counts here, so the 0x44 that ends the second one is not found.
    EXPECT_EQ(psx_kernel_patch_ends_at(ends, 1, 0x44), 0);
    EXPECT_EQ(psx_kernel_patch_ends_at(nullptr, 2, 0x20), 0);
}

TEST_F(KernelBless, VerdictsCountsAndStatistics)
{
    KernelBlessStats before, st;
    psx_kernel_bless_stats(&before);
    // Changes the second body before it has a verdict, so its very first comparison finds the
    // difference.
    memory_get_ram_ptr()[0x2010] ^= 0xFF;
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x2000), 0);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x2000), 0) << "a differing verdict is kept";
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x8000), 0) << "the window's end";
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x4FC), 0) << "below the window";
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.rows, 2u);
    EXPECT_EQ(st.clean, 1u);
    EXPECT_EQ(st.differing, 1u);
    EXPECT_EQ(st.native_hits, before.native_hits + 2);
    // Four queries reach a body but only two compare: the first for each key settles the verdict,
    // and the second uses it.
    EXPECT_EQ(st.verifies, before.verifies + 2);
    EXPECT_EQ(st.patch_ranges, 1u);
    EXPECT_EQ(psx_kernel_bless_state(), 1);
    EXPECT_STREQ(psx_kernel_bless_off_reason(), "");
    uint32_t rows = 0, capacity = 0;
    EXPECT_EQ(psx_kernel_bless_table_fits(&rows, &capacity), 1);
    EXPECT_EQ(rows, 2u);
    EXPECT_EQ(capacity, KBLESS_MAX_ENTRIES);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("lumivane: kernel bless: on\n"), std::string::npos);
    ::testing::internal::CaptureStdout();

    // Stores outside every body keep the verdicts; one inside the differing body clears it.
    psx_write_byte(0x80001100u, 1);
    psx_write_byte(0x80002200u, 1);
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.clean, 1u);
    EXPECT_EQ(st.differing, 1u);
    // Writes back the value already there. Any store into the body drops the verdict, even one
    // that changes nothing.
    psx_write_byte(0x800021FFu, memory_get_ram_ptr()[0x21FF]);
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.differing, 0u);
    EXPECT_EQ(st.clean, 1u);
    const uint64_t invalidations = st.invalidations;
    psx_write_byte(0x800021FEu, memory_get_ram_ptr()[0x21FE]);  // a body without a verdict
    psx_kernel_bless_stats(&st);
    // There was no verdict left to drop, so the store is not counted as an invalidation.
    EXPECT_EQ(st.invalidations, invalidations);
    // Without the paranoid switch a clean verdict stands until a store says otherwise.
    memory_get_ram_ptr()[0x1010] ^= 0xFF;
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    memory_get_ram_ptr()[0x1010] ^= 0xFF;
    // The flipped byte was put right above, so this store drops the verdict and the comparison
    // that follows finds the body clean again.
    psx_write_byte(0x80001000u, memory_get_ram_ptr()[0x1000]);  // the body's first byte
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.clean, 0u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    // Statistics are written whole, whatever the record held.
    std::memset(&st, 0xAB, sizeof st);
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.clean, 1u);
    EXPECT_EQ(st.differing, 0u);
    // 0x10 + 0x4F0 is 0x500, so the range stops right before the window and leaves the verdicts
    // alone. An empty range does the same, even inside the window.
    psx_kernel_bless_note_range(0x10, 0x4F0);  // ends at the window's start
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.clean, 1u);
    psx_kernel_bless_note_range(0x7FFF, 0);
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.clean, 1u);
    psx_kernel_bless_note_range(0x7FFF, 1);  // the window's last byte
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.clean, 0u);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    psx_kernel_bless_resync_after_restore();
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.clean, 0u);
}

// Walks one body through both kinds of outdated verdict. TearDown unsets only PSX_KERNEL_BLESS, so
// the test has to unset PSX_KERNEL_BLESS_PARANOID itself.
TEST_F(KernelBless, ParanoidModeComparesEveryDispatch)
{
    ::setenv("PSX_KERNEL_BLESS_PARANOID", "1", 1);
    ::testing::internal::CaptureStderr();
    psx_kernel_bless_reset_for_boot();
    KernelBlessParanoidStats before, st;
    psx_kernel_bless_paranoid_stats(&before);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    psx_kernel_bless_paranoid_stats(&st);
    EXPECT_EQ(st.stale_mismatch, before.stale_mismatch) << "a clean body that is still clean";
    memory_get_ram_ptr()[0x1010] ^= 0xFF;  // behind the store path: the verdict is stale
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0);
    psx_kernel_bless_paranoid_stats(&st);
    EXPECT_EQ(st.paranoid, 1u);
    // Three queries give two checks: the first settles the verdict, and the next two compare it
    // again. Each check covers the body's 0x100 bytes, hence 0x200 in all.
    EXPECT_EQ(st.checks, before.checks + 2);
    EXPECT_EQ(st.bytes, before.bytes + 0x200);
    EXPECT_EQ(st.stale_clean, before.stale_clean + 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0) << "a differing body that still differs";
    psx_kernel_bless_paranoid_stats(&st);
    EXPECT_EQ(st.stale_clean, before.stale_clean + 1);
    EXPECT_EQ(st.stale_mismatch, before.stale_mismatch);
    memory_get_ram_ptr()[0x1010] ^= 0xFF;
    // Paranoid mode counts that the bytes now match but does not change the verdict. The body
    // stays refused until a store or a reset clears it.
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0) << "a differing verdict stays";
    psx_kernel_bless_paranoid_stats(&st);
    EXPECT_EQ(st.stale_mismatch, before.stale_mismatch + 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kernel-bless paranoid mode ON"), std::string::npos);
    EXPECT_NE(err.find("KBLESS PARANOID: key 00001000 body [00001000,00001100) is marked clean but differs"),
              std::string::npos);
    ::testing::internal::CaptureStderr();
    ::setenv("PSX_KERNEL_BLESS_PARANOID", "0", 1);
    // A value of 0 counts as off, the same as an unset variable.
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    psx_kernel_bless_paranoid_stats(&st);
    EXPECT_EQ(st.paranoid, 0u);
    // A boot forgets the switch of the last one.
    ::setenv("PSX_KERNEL_BLESS_PARANOID", "1", 1);
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    ::unsetenv("PSX_KERNEL_BLESS_PARANOID");
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    psx_kernel_bless_paranoid_stats(&st);
    EXPECT_EQ(st.paranoid, 0u);
    // Nor is it taken while bless is off.
    ::setenv("PSX_KERNEL_BLESS_PARANOID", "1", 1);
    ::setenv("PSX_KERNEL_BLESS", "0", 1);
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0);
    psx_kernel_bless_paranoid_stats(&st);
    EXPECT_EQ(st.paranoid, 0u);
    ::unsetenv("PSX_KERNEL_BLESS");
    ::unsetenv("PSX_KERNEL_BLESS_PARANOID");
    ::testing::internal::GetCapturedStderr();
}

// Reports the reference timing mode as active once it is installed as a state service.
int reference_on() { return 1; }

TEST_F(KernelBless, WhyItIsOff)
{
    // Patch ranges dropped: the patched byte now counts.
    psx_write_byte(0x80002104u, 0xEE);
    ::setenv("PSX_KERNEL_PATCH_RANGES", "0", 1);
    psx_kernel_bless_reset_for_boot();
    // The same patched byte was accepted in PatchRangesAreSkipped; with the ranges dropped it
    // makes the body differ.
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x2000), 0);
    EXPECT_EQ(psx_kernel_patch_range_ends_at(0x2108), 0);
    ::unsetenv("PSX_KERNEL_PATCH_RANGES");

    KernelBlessStats stats;
    psx_kernel_bless_stats(&stats);
    EXPECT_EQ(stats.patch_ranges, 0u);

    // Before the first query after a boot nothing is in force.
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x2000), 1);
    psx_kernel_bless_reset_for_boot();
    psx_kernel_bless_stats(&stats);
    EXPECT_EQ(stats.patch_ranges, 0u) << "the last boot's ranges are not in force";
    EXPECT_STREQ(psx_kernel_bless_off_reason(), "");
    EXPECT_EQ(psx_kernel_patch_range_ends_at(0x2108), 0);
    // The state is -1 while undecided, 0 when off and 1 when on. A reset returns it to -1, and the
    // next query decides again.
    EXPECT_EQ(psx_kernel_bless_state(), -1);

    // Switched off: decided once per boot, not at every query.
    ::setenv("PSX_KERNEL_BLESS", "0", 1);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0);
    ::unsetenv("PSX_KERNEL_BLESS");
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0);
    // The off line must not be followed by another lumivane line, so the second query has neither
    // decided nor reported again.
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("kernel bless: off (PSX_KERNEL_BLESS=0)\nlumivane"),
              std::string::npos);
    ::testing::internal::CaptureStdout();
    // The next boot starts without the last one's reason or ranges.
    psx_kernel_bless_reset_for_boot();
    EXPECT_STREQ(psx_kernel_bless_off_reason(), "");
    psx_kernel_bless_stats(&stats);
    EXPECT_EQ(stats.patch_ranges, 0u);

    // The reference timing mode turns it off unless kept as a diagnostic.
    PsxStateServices st{};
    // Only this service is filled in. The defaults are put back further down, because installed
    // services would otherwise reach later tests.
    st.source_gpu_runtime_active = reference_on;
    state_services_install(&st);
    ::setenv("PSX_KERNEL_BLESS", "0", 1);
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0);
    EXPECT_STREQ(psx_kernel_bless_off_reason(), "PSX_KERNEL_BLESS=0") << "the switch is the first reason";
    ::unsetenv("PSX_KERNEL_BLESS");
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0);
    EXPECT_STREQ(psx_kernel_bless_off_reason(), "source mode");
    ::setenv("PSX_KERNEL_BLESS_SOURCE_DIAG", "1", 1);
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    ::unsetenv("PSX_KERNEL_BLESS_SOURCE_DIAG");
    state_services_reset_defaults();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lumivane: kernel bless: off (source mode)\n"), std::string::npos);
    EXPECT_NE(out.find("lumivane: kernel bless: on (source mode, PSX_KERNEL_BLESS_SOURCE_DIAG=1: diagnostic"),
              std::string::npos);
    ::testing::internal::CaptureStdout();

    // An image without a bless window.
    image_.kbless_ram_hi = image_.kbless_ram_lo;
    psx_bios_activate(&backend_);
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0);
    EXPECT_STREQ(psx_kernel_bless_off_reason(), "image has no bless window");
    EXPECT_EQ(psx_kernel_bless_state(), 0);
    // Patch ranges come from the backend and are loaded even when bless itself is off for want of
    // a window.
    EXPECT_EQ(psx_kernel_patch_range_ends_at(0x2108), 1) << "the ranges are still known";
    image_.kbless_rom_off = 0x90000;  // past the ROM, but with no window nothing is compared
    psx_bios_activate(&backend_);
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0);
    ::setenv("PSX_KERNEL_BLESS_PARANOID", "1", 1);
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0);
    KernelBlessParanoidStats paranoid;
    psx_kernel_bless_paranoid_stats(&paranoid);
    EXPECT_EQ(paranoid.paranoid, 0u);
    ::unsetenv("PSX_KERNEL_BLESS_PARANOID");

    // A backend without a body table or without patch ranges.
    image_.kbless_ram_hi = 0x8000;
    image_.kbless_rom_off = 0x10000;
    backend_.kernel_bodies = nullptr;
    backend_.kernel_patch_ranges = nullptr;
    // The backend still carries counts of 2 and 1 here, so a missing table has to count as empty
    // whatever its count says.
    psx_bios_activate(&backend_);
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0);
    psx_kernel_bless_stats(&stats);
    EXPECT_EQ(stats.rows, 0u);
    EXPECT_EQ(stats.patch_ranges, 0u);
}

// A larger table: every key is found by the search, keys at the window's
// edges and past the table's end are not.
TEST_F(KernelBless, TheBodyTableIsSearchedByKeyInsideTheWindow)
{
    static KernelBodyRow table[19];
    for (uint32_t i = 0; i < 16; ++i) table[i] = {0x600 + 0x400 * i, 0x600 + 0x400 * i, 0x700 + 0x400 * i};
    table[16] = {0x7F00, 0x7F00, 0x7F80};  // the window's last body
    table[17] = {0x8000, 0x7F00, 0x7F80};  // keyed at the window's end
    table[18] = {0x8004, 0x7F00, 0x7F80};  // past the rows the backend counts
    backend_.kernel_bodies = table;
    // One fewer than the rows in the array, so key 0x8004 must not be found. Key 0x8000 is counted
    // and its body lies inside the window, but the key itself is at the exclusive end and is
    // refused.
    backend_.kernel_body_count = 18;
    psx_bios_activate(&backend_);
    psx_kernel_bless_reset_for_boot();
    for (uint32_t i = 0; i < 17; ++i) EXPECT_EQ(psx_kernel_bless_dispatchable(table[i].key), 1) << i;
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x8000), 0);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x8004), 0);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x604), 0);
}

// Writes of low RAM outside the store path: the low-RAM shadow follows them,
// and one over the window clears the verdicts.
TEST_F(KernelBless, BulkWritesOfLowRam)
{
    uint8_t* ram = memory_get_ram_ptr();
    // Makes the low-RAM view a separate shadow, so the direct writes below show up in it only
    // where a range is noted.
    memory_set_low_ram_view_old(1);
    const std::vector<uint8_t> before(memory_low_ram_view(), memory_low_ram_view() + 16);
    for (int i = 0; i < 16; ++i) ram[i] = uint8_t(0xA0 + i);
    psx_kernel_bless_note_range(4, 4);
    // Covers bytes 14 to 21, of which the shadow takes only 14 and 15. The next range starts at 16
    // and changes nothing in it.
    psx_kernel_bless_note_range(14, 8);  // clipped at byte 15
    psx_kernel_bless_note_range(16, 4);
    const uint8_t* shadow = memory_low_ram_view();
    for (int i = 0; i < 16; ++i) {
        const bool noted = (i >= 4 && i < 8) || i >= 14;
        EXPECT_EQ(shadow[i], noted ? uint8_t(0xA0 + i) : before[i]) << i;
    }
    memory_set_low_ram_view_old(0);

    // A window from RAM offset 0: clearing the boot scratch is a bulk write into it.
    image_.kbless_ram_lo = 0;
    // Moving the window start down by 0x500 moves the ROM offset with it, so every body keeps its
    // ROM bytes: 0xFB00 + 0x1000 is 0x10B00, as before.
    image_.kbless_rom_off = 0x10000 - 0x500;
    psx_bios_activate(&backend_);
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    memory_clear_low_boot_scratch();
    KernelBlessStats st;
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.clean, 0u);
}


TEST_F(KernelBless, StopsOnATableOrWindowTheRuntimeCannotHold)
{
    // One row more than the runtime holds. All keys are zero, so the lookup of 0x1000 at the full
    // 16384 rows finds nothing but must not stop the program.
    static std::vector<KernelBodyRow> many(KBLESS_MAX_ENTRIES + 1);
    backend_.kernel_bodies = many.data();
    backend_.kernel_body_count = KBLESS_MAX_ENTRIES;  // the most it holds
    psx_bios_activate(&backend_);
    EXPECT_EQ(psx_kernel_bless_table_fits(nullptr, nullptr), 1);
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0);
    backend_.kernel_body_count = uint32_t(many.size());
    psx_bios_activate(&backend_);
    uint32_t rows = 0;
    EXPECT_EQ(psx_kernel_bless_table_fits(&rows, nullptr), 0);
    EXPECT_EQ(rows, KBLESS_MAX_ENTRIES + 1);
    psx_kernel_bless_reset_for_boot();
    // The exit takes place in a death test's child process, so the test itself goes on with the
    // next layout.
    EXPECT_EXIT(run_as_host([] { psx_kernel_bless_dispatchable(0x1000); }), ::testing::ExitedWithCode(1),
                "FATAL: kernel-bless table has 16385 rows; the runtime holds 16384");
    backend_.kernel_bodies = bodies_;
    backend_.kernel_body_count = 2;
    // The window is 0x8000 - 0x500 = 0x7B00 bytes long, and from 0x7C000 it would end at 0x83B00,
    // past the ROM's 0x80000.
    image_.kbless_rom_off = 0x7C000;  // 0x7B00 bytes from here run past the ROM
    psx_bios_activate(&backend_);
    psx_kernel_bless_reset_for_boot();
    EXPECT_EXIT(run_as_host([] { psx_kernel_bless_dispatchable(0x1000); }), ::testing::ExitedWithCode(1),
                "FATAL: psx_bios_image kbless window \\[0x7C000,\\+0x7B00\\) exceeds the 524288-byte ROM");
    image_.kbless_rom_off = 0x80000 - 0x7B00;  // exactly to the end
    psx_bios_activate(&backend_);
    psx_kernel_bless_reset_for_boot();
    // Any query settles whether bless can run. This one names no body, so it shows only that a
    // window ending exactly at the ROM's end is accepted.
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1004), 0);
}

}  // namespace
