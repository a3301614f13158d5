/*
 * Gives each bus test a newly initialised machine. SetUp returns process-wide registrations,
 * service tables and pointers to their defaults, writes a patterned ROM file and initialises
 * memory from it; TearDown deletes that file. ROM contents follow a formula, so a test can compute
 * the word it expects at a given index.
 */
#pragma once
// A machine with a synthetic 512 KiB ROM and every hook table at its default.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/hw/cdrom_services.h"
#include "runtime/bus/diag_services.h"
#include "runtime/gte/host_services.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/io_map.h"
#include "runtime/bus/memory.h"
#include "tests/support/bios_file.h"
#include "runtime/hw/media_services.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/bus/mod_services.h"
#include "runtime/hw/pad_services.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"

namespace bus_test {

// Call this only while a test is running, because current_test_info() is null otherwise. The
// process id keeps parallel runs from sharing a file.
inline std::string temp_path(const std::string& name)
{
    return (std::filesystem::temp_directory_path() /
            (name + "." + std::to_string(::getpid()) + "." +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
        .string();
}

inline uint32_t rom_word(uint32_t index) { return (index * 0x9E3779B1u) ^ 0xB105F00Du; }

inline std::string write_file(const std::string& name, size_t bytes)
{
    const std::string path = temp_path(name);
    std::vector<uint8_t> data(bytes);
    // Bytes go out least significant first, so a little-endian word read returns rom_word(index):
    // byte 5 is bits 8 to 15 of rom_word(1).
    for (size_t i = 0; i < bytes; ++i) data[i] = uint8_t(rom_word(uint32_t(i / 4)) >> (8 * (i % 4)));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    return path;
}

class Bus : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_io_reset_registrations();
        diag_services_reset_defaults();
        setup_services_reset_defaults();
        state_services_reset_defaults();
        render_pass_services_reset_defaults();
        cdrom_services_reset_defaults();
        media_services_reset_defaults();
        pad_services_reset_defaults();
        host_services_reset_defaults();
        mod_services_reset_defaults();
        g_psx_render_pass_active = 0;
        memory_set_sr_ptr(nullptr);
        psx_irq_set_cause_ptr(nullptr);
        // A RAM size requested by an earlier test would take effect at the next memory
        // initialisation, so it is cleared before the call below.
        psx_ram_reset_size_request();
        psx_mod_memory_reset_session();
        bios_ = write_file("bios", 0x80000);
        machine_memory_init_file(bios_);
    }
    void TearDown() override { std::filesystem::remove(bios_); }

    std::string bios_;
};

}  // namespace bus_test
