// BIOS HLE event calls and kernel bless over guest memory.
#include <cstdlib>

#include "runtime/hle/bios_hle.h"
#include "runtime/native/code_modules.h"
#include "runtime/native/kernel_bless.h"
#include "runtime/native/overlay_watch.h"
#include "tests/core_interp/guest_machine.h"

namespace {

using guest_test::GuestMachine;

constexpr uint32_t EVCB = 0x80100000u;
constexpr uint32_t DELIVER_RET = 0x80000500u;
constexpr uint32_t SHELL = 0x00030000u;

uint32_t g_calls = 0;
void hle_dispatch(CPUState*, uint32_t) {}
void hle_call(CPUState*, uint32_t, uint32_t) { ++g_calls; }

class BiosServices : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        g_calls = 0;
        image_ = {0, 0, 0, SHELL, DELIVER_RET, 0x80000, 0x77, 0, "", "HLE", 1, 0};
        backend_ = {&image_, hle_dispatch, hle_call, nullptr, 0, nullptr, 0, nullptr};
        ASSERT_TRUE(psx_bios_register(&backend_));
        ASSERT_TRUE(psx_bios_activate(&backend_));
        psx_bios_hle_configure(1, 1);
        table(4);
    }
    void table(uint32_t blocks, uint32_t size = 0)
    {
        psx_write_word(0x120, EVCB);
        psx_write_word(0x124, size ? size : blocks * 28);
        for (uint32_t i = 0; i < blocks * 7; ++i) psx_write_word(EVCB + 4 * i, 0);
    }
    void block(uint32_t i, uint32_t cls, uint32_t status, uint32_t spec, uint32_t mode, uint32_t handler)
    {
        const uint32_t b = EVCB + 28 * i;
        psx_write_word(b, cls);
        psx_write_word(b + 4, status);
        psx_write_word(b + 8, spec);
        psx_write_word(b + 12, mode);
        psx_write_word(b + 16, handler);
    }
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
    for (uint32_t size : {27u, 0x1C01Cu}) {
        table(1, size);
        EXPECT_EQ(b0(0x0C, 0xF1000000u), 0) << size;
    }
    table(4);
    EXPECT_EQ(b0(0x0A), 0) << "WaitEvent is not served";
    EXPECT_EQ(bios_hle_dispatch(&cpu, 0xA0), 0);
}

TEST_F(BiosServices, EventCalls)
{
    for (uint32_t i = 0; i < 4; ++i) block(i, 1, 0x1000, 0, 0, 0);
    const uint64_t t = psx_get_cycle_count();
    EXPECT_EQ(b0(0x08, 0xF0000001u, 2, 0x2000, 0), 1);
    EXPECT_EQ(cpu.gpr[2], 0xFFFFFFFFu) << "no free block";
    EXPECT_EQ(psx_get_cycle_count() - t, 40u + 6 * 4);

    block(2, 0, 0, 0, 0, 0);
    EXPECT_EQ(b0(0x08, 0xF0000001u, 2, 0x2000, 0), 1);
    EXPECT_EQ(cpu.gpr[2], 0xF1000002u);
    EXPECT_EQ(b0(0x0B, 0xF1000002u), 1);
    EXPECT_EQ(cpu.gpr[2], 0u) << "TestEvent on a disabled block";
    EXPECT_EQ(b0(0x0C, 0xF1000002u), 1);
    EXPECT_EQ(word(EVCB + 28 * 2 + 4), 0x2000u);
    EXPECT_EQ(b0(0x0B, 0xF1000002u), 1);
    EXPECT_EQ(cpu.gpr[2], 0u) << "TestEvent on an enabled block that was not delivered";
    block(1, 0xF0000001u, 0x2000, 3, 0x2000, 0);
    block(3, 0xF0000001u, 0x1000, 2, 0x2000, 0);
    const uint64_t d = psx_get_cycle_count();
    EXPECT_EQ(b0(0x07, 0xF0000001u, 2), 1);
    EXPECT_EQ(cpu.gpr[2], 0u);
    EXPECT_EQ(psx_get_cycle_count() - d, 36u + 12 * 4);
    EXPECT_EQ(word(EVCB + 28 * 2 + 4), 0x4000u) << "DeliverEvent marks a ready-mode block";
    EXPECT_EQ(word(EVCB + 28 * 1 + 4), 0x2000u) << "a block of the same class with another spec is not delivered";
    EXPECT_EQ(word(EVCB + 28 * 3 + 4), 0x1000u) << "nor is a disabled block";
    block(1, 1, 0x1000, 0, 0, 0);
    EXPECT_EQ(b0(0x0B, 0xF1000002u), 1);
    EXPECT_EQ(cpu.gpr[2], 1u);
    EXPECT_EQ(word(EVCB + 28 * 2 + 4), 0x2000u);

    block(3, 0, 0, 0, 0, 0);
    EXPECT_EQ(b0(0x0C, 0xF1000003u), 1);
    EXPECT_EQ(cpu.gpr[2], 1u);
    EXPECT_EQ(word(EVCB + 28 * 3 + 4), 0u) << "EnableEvent leaves a free block alone";

    block(0, 7, 0x2000, 9, 0x1000, 0x80040000u);
    EXPECT_EQ(b0(0x07, 7, 9), 1);
    EXPECT_EQ(g_calls, 1u) << "a callback-mode block's handler runs";
    image_.deliver_event_ret = 0;
    psx_bios_activate(&backend_);
    psx_bios_hle_configure(1, 1);
    EXPECT_EQ(psx_bios_hle_enabled(), 0) << "kernel calls need the DeliverEvent anchor";
}

TEST_F(BiosServices, RepeatedCallsFoldAndTheShellIsSkippedOnce)
{
    const uint64_t seq = psx_hle_ring_seq();
    b0(0x0D, 0xF1000001u);
    b0(0x0D, 0xF1000001u);
    ASSERT_EQ(psx_hle_ring_seq(), seq + 1);
    EXPECT_EQ(psx_hle_ring_entry(seq)->repeat, 2u);
    EXPECT_EQ(bios_hle_dispatch(&cpu, SHELL), 1);
    EXPECT_EQ(psx_hle_ring_entry(seq + 1)->route, 2);
    EXPECT_EQ(bios_hle_dispatch(&cpu, SHELL), 0) << "the second time the real shell runs";
    EXPECT_STREQ(psx_bios_hle_backend_name(), "HLE (LLE fallback)");
    const BiosHlePlan plan = psx_bios_hle_plan({1, 0, 0, 1, 0, 1});
    EXPECT_EQ(plan.enable_kernel_calls, 1u);
    EXPECT_EQ(plan.boot_skip_unavailable, 1u);
}

// Kernel bless: a ROM whose first 64 KiB is copied to low RAM.
class KernelBless : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        std::vector<uint8_t> rom(0x80000);
        for (size_t i = 0; i < rom.size(); ++i) rom[i] = uint8_t(i * 13 + 1);
        const std::string path = (dir_ / "kernel_rom.bin").string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rom.data()), rom.size());
        machine_memory_init_file(path);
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
    void TearDown() override
    {
        ::testing::internal::GetCapturedStdout();
        psx_kernel_bless_reset_for_boot();
        ::unsetenv("PSX_KERNEL_BLESS");
        GuestMachine::TearDown();
    }
    BiosImageInfo image_{};
    BiosBackend backend_{};
    KernelBodyRow bodies_[2] = {{0x1000, 0x1000, 0x1100}, {0x2000, 0x2000, 0x2200}};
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
    EXPECT_EQ(st.verifies, before.verifies + 1);
    EXPECT_EQ(st.clean, 1u);

    psx_write_word(0x80003000u, 0);  // inside the window, outside the body
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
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
    EXPECT_EQ(st.invalidations, before.invalidations + 2);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.verifies, before.verifies + 1) << "compared again after the bulk write";
}

TEST_F(KernelBless, AStateRestoreForgetsEveryVerdict)
{
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 1);
    memory_get_ram_ptr()[0x1010] ^= 0xFF;  // the restored RAM arrives without passing the store path
    overlay_watch_invalidate_after_ram_restore();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0) << "the restored body is compared again";
}

TEST_F(KernelBless, PatchRangesAreSkipped)
{
    psx_write_byte(0x80002104u, 0xEE);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x2000), 1);
    EXPECT_EQ(psx_kernel_patch_range_ends_at(0x2108), 1);
    EXPECT_EQ(psx_kernel_patch_range_ends_at(0x2104), 0);
    psx_write_byte(0x80002110u, 0xEE);
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x2000), 0);
}

TEST_F(KernelBless, SwitchedOffByTheEnvironment)
{
    ::setenv("PSX_KERNEL_BLESS", "0", 1);
    psx_kernel_bless_reset_for_boot();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x1000), 0);
    EXPECT_STREQ(psx_kernel_bless_off_reason(), "PSX_KERNEL_BLESS=0");
}

}  // namespace
