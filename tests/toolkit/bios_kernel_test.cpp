// A BIOS whose boot copies a kernel into low RAM, built into a module by the
// toolkit's builder with a BIOS profile naming the copy, the shell's entry
// and the event handlers' return address: the kernel's routines run natively
// while their RAM copy equals the ROM, and the BIOS HLE layer serves the B0
// vector and skips the shell in place of the BIOS code.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "runtime/hle/bios_hle.h"
#include "runtime/native/kernel_bless.h"
#include "tests/core_interp/guest_machine.h"
#include "toolkit/runtime/lumivane_native.h"

namespace {

namespace fs = std::filesystem;
using guest_test::RETURN_MAGIC;

constexpr uint32_t KERNEL_RAM = 0xA0;
constexpr uint32_t EVENTS = 0x80001000u;

class BiosKernel : public guest_test::GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        std::ifstream in(std::string(GUEST_DIR) + "/rom_kernel.bin", std::ios::binary);
        rom.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_FALSE(rom.empty());
        rom.resize(0x80000, 0);
        rom_path = (dir_ / "rom.bin").string();
        std::ofstream(rom_path, std::ios::binary).write(reinterpret_cast<const char*>(rom.data()), rom.size());
        ASSERT_TRUE(elf.load(std::string(GUEST_DIR) + "/rom_kernel.elf"));
    }
    void TearDown() override
    {
        psx_bios_hle_configure(0, 0);
        lv_tables_reset();
        GuestMachine::TearDown();
    }

    static std::string hex(uint32_t v)
    {
        char text[16];
        std::snprintf(text, sizeof text, "%08X", v);
        return text;
    }

    // The builder, as the runtime runs it, with the image's profile.
    const BiosBackend* build_and_load()
    {
        std::ofstream(dir_ / "kernel.seeds") << hex(ram("kernel_add")) << " kernel_add\n"
                                             << hex(elf.sym("rom_enter_shell")) << " rom_enter_shell\n";
        std::ofstream(dir_ / "profile.toml")
            << "[program]\nname = \"Test kernel ROM\"\nrom = \"rom.bin\"\nload_address = \"BFC00000\"\n"
               "text_size = \"80000\"\n[recompiler]\nseeds = \"kernel.seeds\"\n"
               "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \""
            << hex(elf.sym("kernel_image")) << "\"\nrom_hi = \"" << hex(elf.sym("kernel_end"))
            << "\"\nram_lo = \"" << hex(KERNEL_RAM) << "\"\nruntime_base = \"" << hex(KERNEL_RAM)
            << "\"\ndispatch_key = \"ram\"\nkernel_bless = true\n[recompiler.runtime_exports]\nshell_entry_phys = \""
            << hex(elf.sym("rom_shell") & 0x1FFFFFFFu) << "\"\ndeliver_event_ret = \""
            << hex(elf.sym("rom_event_return")) << "\"\n";
        const std::string out = (dir_ / "TESTKERNEL.so").string();
        const std::string cmd = "python3 " SOURCE_DIR "/toolkit/bios_module_build.py --dump '" + rom_path +
                                "' --stem TESTKERNEL --out '" + out + "' --profile '" +
                                (dir_ / "profile.toml").string() +
                                "' --flavor 0 --arch-abi macos-x64 --compiler gcc 2>&1";
        std::string log;
        FILE* p = popen(cmd.c_str(), "r");
        char line[512];
        while (p && std::fgets(line, sizeof line, p)) log += line;
        const int status = p ? WEXITSTATUS(pclose(p)) : -1;
        EXPECT_EQ(status, 0) << log;
        char error[256] = {};
        const BiosBackend* b = psx_bios_module_load(out.c_str(), error, sizeof error);
        EXPECT_NE(b, nullptr) << error << "\n" << log;
        return b;
    }

    // A kernel routine's RAM address.
    uint32_t ram(const char* symbol) { return KERNEL_RAM + (elf.sym(symbol) - elf.sym("kernel_image")); }

    // Powers the memory on with the ROM and runs its boot, which copies the kernel.
    void boot(const BiosBackend* backend)
    {
        memory_init(rom.data(), rom.size());
        psx_kernel_bless_reset_for_boot();
        ASSERT_TRUE(psx_bios_activate(backend));
        call(elf.sym("rom_boot"));
    }

    uint32_t call(uint32_t pc, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t t1 = 0)
    {
        cpu.gpr[4] = a0, cpu.gpr[5] = a1, cpu.gpr[9] = t1;
        cpu.gpr[31] = RETURN_MAGIC;
        psx_dispatch_call(&cpu, pc, RETURN_MAGIC);
        return cpu.gpr[2];
    }

    std::vector<uint8_t> rom;
    std::string rom_path;
    guest_test::GuestElf elf;
};

TEST_F(BiosKernel, KernelRoutinesRunNativelyWhileTheirRamCopyEqualsTheRom)
{
    const BiosBackend* backend = build_and_load();
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->image->kbless_ram_lo, KERNEL_RAM);
    EXPECT_EQ(backend->image->kbless_ram_hi, KERNEL_RAM + 64);
    EXPECT_EQ(backend->image->kbless_rom_off, elf.sym("kernel_image") - 0xBFC00000u);
    ASSERT_GE(backend->kernel_body_count, 4u) << "the three vectors and the routine";
    boot(backend);

    const uint64_t interpreted = g_dirty_ram_insns_run;
    KernelBlessStats before{}, st{};  // running totals: the test reads what it added
    psx_kernel_bless_stats(&before);
    EXPECT_EQ(call(ram("kernel_add"), 2, 3), 5u);
    EXPECT_EQ(g_dirty_ram_insns_run, interpreted) << "the blessed copy ran natively";
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.verifies, before.verifies + 1);
    EXPECT_EQ(st.native_hits, before.native_hits + 1);

    // A store into the copy: the routine is compared again, differs, and is interpreted.
    psx_write_word(ram("kernel_add") + 4, 0x00851023u);  // subu v0, a0, a1
    EXPECT_EQ(call(ram("kernel_add"), 2, 3), uint32_t(-1));
    EXPECT_GT(g_dirty_ram_insns_run, interpreted);
    psx_kernel_bless_stats(&st);
    EXPECT_EQ(st.verifies, before.verifies + 2);
    EXPECT_EQ(st.differing, 1u);
}

TEST_F(BiosKernel, TheHleLayerServesTheB0VectorAndSkipsTheShellOnce)
{
    const BiosBackend* backend = build_and_load();
    ASSERT_NE(backend, nullptr);
    boot(backend);
    // One event block, delivered: TestEvent finds it ready.
    psx_write_word(0x120, EVENTS);
    psx_write_word(0x124, 28);
    psx_write_word(EVENTS + 4, 0x4000);

    // Without the layer the BIOS code answers.
    EXPECT_EQ(call(0xB0, 0xF1000000u, 0, 0x0B), 0xB0Bu);
    EXPECT_EQ(call(elf.sym("rom_enter_shell")), 0x5E12u);

    psx_bios_hle_configure(1, 1);
    ASSERT_EQ(psx_bios_hle_enabled(), 1) << "the profile's DeliverEvent anchor";
    ASSERT_EQ(psx_bios_hle_boot_skip_enabled(), 1) << "the profile's shell anchor";
    const uint64_t seq = psx_hle_ring_seq();
    EXPECT_EQ(call(0xB0, 0xF1000000u, 0, 0x0B), 1u) << "TestEvent served";
    EXPECT_EQ(psx_read_word(EVENTS + 4), 0x2000u);
    EXPECT_EQ(call(0xA0, 0, 0, 0x44), 0xA44u) << "A0 calls stay the BIOS's";
    // The boot's own call of the shell, native code to native code, is skipped.
    EXPECT_EQ(call(elf.sym("rom_enter_shell")), 1u) << "the shell skipped";
    EXPECT_EQ(call(elf.sym("rom_shell")), 0x5E11u) << "and reached again, run";

    ASSERT_EQ(psx_hle_ring_seq(), seq + 3);
    const HleCallRecord* served = psx_hle_ring_entry(seq);
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served->vec, 0xB0u);
    EXPECT_EQ(served->fn, 0x0Bu);
    EXPECT_EQ(served->route, 1u);
    EXPECT_EQ(psx_hle_ring_entry(seq + 1)->route, 0u);
    EXPECT_EQ(psx_hle_ring_entry(seq + 2)->route, 2u);
    EXPECT_EQ(psx_hle_ring_entry(seq + 2)->vec, elf.sym("rom_shell") & 0x1FFFFFFFu);
}

}  // namespace
