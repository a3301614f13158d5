#pragma once
// A machine with guest programs loaded from their ELF files, a CPU context,
// and a fatal halt that returns control to the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "runtime/native/code_modules.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/cpu/icache.h"
#include "runtime/hw/clock.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/memory.h"
#include "tests/support/bios_file.h"
#include "runtime/bus/state_services.h"
#include "runtime/hw/timers.h"
#include "runtime/hw/video_timing.h"

namespace guest_test {

// A guest ELF: its loadable bytes and its symbols.
struct GuestElf {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> segments;
    std::map<std::string, uint32_t> symbols;
    uint32_t entry = 0;

    bool load(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        if (!f) return false;
        const std::vector<uint8_t> d{std::istreambuf_iterator<char>(f), {}};
        auto u16 = [&](size_t o) { return uint32_t(d[o] | d[o + 1] << 8); };
        auto u32 = [&](size_t o) { return uint32_t(d[o] | d[o + 1] << 8 | d[o + 2] << 16 | uint32_t(d[o + 3]) << 24); };
        if (d.size() < 52 || std::memcmp(d.data(), "\x7f" "ELF", 4) != 0) return false;
        entry = u32(24);
        const uint32_t phoff = u32(28), shoff = u32(32), phentsize = u16(42), phnum = u16(44);
        const uint32_t shentsize = u16(46), shnum = u16(48);
        for (uint32_t i = 0; i < phnum; ++i) {
            const size_t p = phoff + i * phentsize;
            if (u32(p) != 1) continue;
            const uint32_t off = u32(p + 4), vaddr = u32(p + 8), filesz = u32(p + 16), memsz = u32(p + 20);
            std::vector<uint8_t> bytes(memsz, 0);
            std::memcpy(bytes.data(), d.data() + off, filesz);
            segments.emplace_back(vaddr, std::move(bytes));
        }
        for (uint32_t i = 0; i < shnum; ++i) {
            const size_t s = shoff + i * shentsize;
            if (u32(s + 4) != 2) continue;  // SHT_SYMTAB
            const uint32_t off = u32(s + 16), size = u32(s + 20), link = u32(s + 24), entsize = u32(s + 36);
            const size_t str = shoff + link * shentsize;
            const uint32_t stroff = u32(str + 16);
            for (uint32_t k = 0; k < size / entsize; ++k) {
                const size_t e = off + k * entsize;
                const char* name = reinterpret_cast<const char*>(d.data() + stroff + u32(e));
                if (*name) symbols[name] = u32(e + 4);
            }
        }
        return true;
    }

    uint32_t sym(const std::string& name) const
    {
        auto it = symbols.find(name);
        return it == symbols.end() ? 0 : it->second;
    }
};

inline std::jmp_buf g_halt_jmp;
inline std::string g_halt_message;
inline bool g_halt_armed = false;

inline void halt_to_test(const char* reason)
{
    g_halt_message = reason ? reason : "";
    if (g_halt_armed) std::longjmp(g_halt_jmp, 1);
    std::fprintf(stderr, "unexpected fatal halt: %s\n", reason ? reason : "");
    std::abort();
}

// Guest address the tests use as the return address of a called routine:
// in the kernel area, which is never interpreted, so reaching it hands back.
constexpr uint32_t RETURN_MAGIC = 0x80000400u;

class GuestMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("interp." + std::to_string(::getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        const std::string bios = (dir_ / "bios.bin").string();
        {
            std::vector<uint8_t> rom(0x80000, 0);
            std::ofstream(bios, std::ios::binary).write(reinterpret_cast<const char*>(rom.data()), rom.size());
        }
        diag_services_reset_defaults();
        state_services_reset_defaults();
        setup_services_reset_defaults();
        mod_services_reset_defaults();
        PsxDiagServices diag{};
        diag.psx_fatal_halt = halt_to_test;
        diag_services_install(&diag);
        machine_memory_init_file(bios);
        psx_clock_reset_registrations();
        video_timing_hooks_reset_defaults();
        psx_video_timing_set_pal(0);
        psx_cycles_reset_for_boot();
        timers_init();
        interrupts_init();
        interrupt_delivery_reset();
        // As at power-on: no checkpoint, resume or saved load left by an earlier test.
        dirty_ram_checkpoint_init();
        g_unsupported_seen = 0;  // an earlier test's stop on an unknown instruction
        psx_cpu_state_init(&cpu);
        cpu.cop0[cop0::SR] = 0;
        memory_set_sr_ptr(&cpu.cop0[cop0::SR]);
        psx_irq_set_cause_ptr(&cpu.cop0[cop0::CAUSE]);
        cpu.gpr[29] = 0x801FFF00u;
        psx_bios_registry_reset_for_tests();
    }

    void TearDown() override
    {
        diag_services_reset_defaults();  // the halt hook installed above belongs to this test
        psx_bios_registry_reset_for_tests();
        memory_set_sr_ptr(nullptr);
        psx_irq_set_cause_ptr(nullptr);
        std::filesystem::current_path(old_cwd_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Loads a program as a disc load would: through the bus, marking its pages.
    const GuestElf& load(const std::string& name)
    {
        GuestElf& elf = programs_[name];
        EXPECT_TRUE(elf.load(std::string(GUEST_DIR) + "/" + name + ".elf")) << name;
        for (const auto& [addr, bytes] : elf.segments) {
            for (size_t i = 0; i < bytes.size(); i += 4) {
                uint32_t w = 0;
                std::memcpy(&w, bytes.data() + i, std::min<size_t>(4, bytes.size() - i));
                psx_write_word(addr + uint32_t(i), w);
            }
            dirty_ram_mark_executable_range(addr & 0x1FFFFFFF & g_psx_ram_mask, uint32_t(bytes.size()));
        }
        return elf;
    }

    // Calls a guest routine and interprets until it returns to RETURN_MAGIC,
    // stops with pc 0, or takes an exception to the RAM vector.
    uint32_t call(uint32_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, int max_dispatches = 100000)
    {
        cpu.gpr[4] = a0;
        cpu.gpr[5] = a1;
        cpu.gpr[6] = a2;
        cpu.gpr[31] = RETURN_MAGIC;
        uint32_t pc = fn;
        for (int i = 0; i < max_dispatches; ++i) {
            if (!dirty_ram_dispatch(&cpu, pc, RETURN_MAGIC)) break;
            pc = cpu.pc;
            if (pc == RETURN_MAGIC || pc == 0 || pc == 0x80000080u || pc == 0xBFC00180u) break;
        }
        return cpu.gpr[2];
    }

    // Runs fn and expects a fatal halt; returns its message.
    template <typename Fn>
    std::string expect_halt(Fn&& fn)
    {
        g_halt_message.clear();
        g_halt_armed = true;
        if (setjmp(g_halt_jmp) == 0) {
            fn();
            g_halt_armed = false;
            ADD_FAILURE() << "no fatal halt";
            return "";
        }
        g_halt_armed = false;
        return g_halt_message;
    }

    uint32_t word(uint32_t addr) { return psx_read_word(addr); }

    CPUState cpu{};
    std::map<std::string, GuestElf> programs_;
    std::filesystem::path dir_, old_cwd_;
};

// The lockstep tests' block at 0x80010000: it loads the word at 0x80020000 (41) and stores it plus
// one beside it, then branches to the next leader at 0x8001001C, where `jr ra` follows when asked.
inline void put_load_add_store_block(bool returns)
{
    const uint32_t code[] = {
        0x3C088002,  // lui   t0, 0x8002
        0x8D090000,  // lw    t1, 0(t0)
        0x00000000,  // nop
        0x25290001,  // addiu t1, t1, 1
        0xAD090004,  // sw    t1, 4(t0)
        0x10000001,  // b     +1 (to the next leader)
        0x00000000,  // nop
        0x03E00008,  // jr    ra
        0x00000000,  // nop
    };
    const uint32_t words = returns ? 9 : 7;
    for (uint32_t i = 0; i < words; ++i) psx_write_word(0x80010000u + 4 * i, code[i]);
    psx_write_word(0x80020000u, 41);
}

}  // namespace guest_test
