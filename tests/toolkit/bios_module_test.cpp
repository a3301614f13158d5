// A BIOS image built into a separate module by the toolkit's builder, as the
// runtime builds one for a player's BIOS: the builder's progress lines, the
// module's exports and checks at load, and its routines running natively with
// the interpreter's results and cycles.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "runtime/bus/hash.h"
#include "runtime/bus/mmio.h"
#include "tests/core_interp/guest_machine.h"
#include "toolkit/runtime/lumivane_native.h"

namespace {

namespace fs = std::filesystem;
using guest_test::RETURN_MAGIC;

// Pads a guest ROM to 512 KiB in a temporary directory, and has the builder turn that file into a
// shared object. The main test loads the result and sends each routine through call_through twice,
// first on a backend whose table has no entries and then on the loaded one. It compares registers,
// cycles, device accesses and a RAM checksum. Both runs share the emulator's global state, so each
// sets up memory, clock and CPU again first. The second test gives the builder a five-byte file
// and expects failure with no output.
constexpr uint32_t DATA = 0x80100000u;

// C++ has no zero-length arrays, so one null entry fills the space while the table below gives its
// count as 0.
const LvEntry kNoEntries[1] = {{0, nullptr}};
const LvTable kNoBios = {"none", kNoEntries, 0, LV_FLAVOR_RAM, 0, 0, nullptr};
void none_dispatch(CPUState* cpu, uint32_t pc) { lv_run_table(cpu, pc, 0, &kNoBios); }
void none_call(CPUState* cpu, uint32_t pc, uint32_t ret) { lv_dispatch_call_table(cpu, pc, ret, &kNoBios); }
const BiosImageInfo kImage = {0, 0, 0, 0, 0, 0x80000, 0x6161, 0, "", "INTERP", 1, 0};
const BiosBackend kInterpreting = {&kImage, none_dispatch, none_call, nullptr, 0, nullptr, 0, nullptr};

class BiosModule : public guest_test::GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        std::ifstream in(std::string(GUEST_DIR) + "/rom_routines.bin", std::ios::binary);
        std::vector<char> rom{std::istreambuf_iterator<char>(in), {}};
        ASSERT_FALSE(rom.empty());
        rom.resize(0x80000, 0);
        rom_path = (dir_ / "rom.bin").string();
        std::ofstream(rom_path, std::ios::binary).write(rom.data(), rom.size());
        // Taken after the padding, so it covers the same bytes the builder reads and can be
        // compared with the CRC stored in the module.
        rom_crc = crc32_compute(rom.data(), rom.size());
        elf.load(std::string(GUEST_DIR) + "/rom_routines.elf");
    }
    void TearDown() override
    {
        lv_tables_reset();
        GuestMachine::TearDown();
    }

    // Runs the builder as the runtime does; returns its output.
    std::string build(const std::string& out, int* status)
    {
        const std::string cmd = "python3 " SOURCE_DIR "/toolkit/bios_module_build.py --dump '" + rom_path +
                                "' --stem TESTROM --out '" + out +
                                "' --flavor 0 --arch-abi macos-x64 --compiler gcc 2>&1";
        std::string text;
        FILE* p = popen(cmd.c_str(), "r");
        char line[512];
        while (p && std::fgets(line, sizeof line, p)) text += line;
        *status = p ? WEXITSTATUS(pclose(p)) : -1;
        return text;
    }

    struct Run {
        CPUState cpu;
        uint64_t cycles, io;
        uint32_t ram;
    };
    // Works on the fixture's own cpu, so the registers of the latest run stay readable after it
    // returns.
    Run call_through(const BiosBackend* backend, const char* fn, uint32_t a0, uint32_t a1)
    {
        std::ifstream in(rom_path, std::ios::binary);
        const std::vector<uint8_t> rom{std::istreambuf_iterator<char>(in), {}};
        memory_init(rom.data(), rom.size());
        psx_cycles_reset_for_boot();
        psx_cpu_state_init(&cpu);
        cpu.cop0[cop0::SR] = 0;
        psx_irq_set_cause_ptr(&cpu.cop0[cop0::CAUSE]);
        EXPECT_TRUE(psx_bios_activate(backend));
        // Plants 7, 1007, up to 7007, which add up to 28056; the rom_sum case passes this address
        // and the count 8.
        for (uint32_t k = 0; k < 8; ++k) psx_write_word(DATA + 4 * k, 1000 * k + 7);
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        cpu.gpr[31] = RETURN_MAGIC;
        // This counter is not reset between runs, so only the difference across the call is kept.
        const uint64_t io = g_mmio_access_count;
        psx_dispatch_call(&cpu, elf.sym(fn), RETURN_MAGIC);
        return Run{cpu, psx_get_cycle_count(), g_mmio_access_count - io,
                   crc32_compute(g_psx_ram, memory_get_ram_bytes())};
    }

    std::string rom_path;
    uint32_t rom_crc = 0;
    guest_test::GuestElf elf;
};

TEST_F(BiosModule, BuiltLoadedAndRunLikeTheInterpreter)
{
    const std::string out = (dir_ / "cache" / "TESTROM.so").string();
    int status = 0;
    const std::string log = build(out, &status);
    ASSERT_EQ(status, 0) << log;
    for (const char* line : {"dump: ", "emit: ", "compile: ", "self-check: ", "PSX_BIOS_MODULE_PUBLISHED"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;

    char error[256] = {};
    const BiosBackend* native = psx_bios_module_load(out.c_str(), error, sizeof error);
    ASSERT_NE(native, nullptr) << error;
    EXPECT_STREQ(native->image->image_id, "TESTROM");
    EXPECT_EQ(native->image->crc32, rom_crc);
    EXPECT_EQ(native->image->bundled, 0u);
    ASSERT_TRUE(psx_bios_register(&kInterpreting));

    struct Case {
        const char* fn;
        uint32_t a0, a1;
    } cases[] = {{"rom_sum", DATA, 8}, {"rom_switch", 2, 0}, {"rom_switch", 7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.a0));
        const uint64_t interpreted_before = g_dirty_ram_insns_run;
        const Run i = call_through(&kInterpreting, c.fn, c.a0, c.a1);
        const uint64_t interpreted = g_dirty_ram_insns_run - interpreted_before;
        const uint64_t native_before = g_dirty_ram_insns_run;
        const Run n = call_through(native, c.fn, c.a0, c.a1);
        EXPECT_EQ(g_dirty_ram_insns_run - native_before, 0u) << "the module ran it all natively";
        // Shows that the counter does move for interpreted code; without this, the zero above
        // would prove nothing.
        EXPECT_GT(interpreted, 0u);
        for (int r = 0; r < 32; ++r) EXPECT_EQ(n.cpu.gpr[r], i.cpu.gpr[r]) << "r" << r;
        EXPECT_EQ(n.cycles, i.cycles);
        EXPECT_EQ(n.io, i.io);
        EXPECT_EQ(n.ram, i.ram);
        // Leftover load stalls would only cost cycles in later code, so equal cycle counts here
        // could hide a difference.
        EXPECT_EQ(0, std::memcmp(n.cpu.load_stall, i.cpu.load_stall, sizeof n.cpu.load_stall));
    }
    // Reads what the last native run left: rom_switch with 7.
    EXPECT_EQ(cpu.gpr[2], 99u) << "the jump table's default";
}

TEST_F(BiosModule, BuilderRefusesWhatIsNoBiosImage)
{
    // Overwrites the padded image at the same path, so build picks up the short file.
    std::ofstream(rom_path, std::ios::binary | std::ios::trunc) << "short";
    int status = 0;
    const std::string log = build((dir_ / "x.so").string(), &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(log.find("a BIOS image is 524288"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(dir_ / "x.so"));
}

}  // namespace
