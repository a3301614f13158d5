/*
 * Gives each test built on MachineTest the same starting state by running one reset before and
 * after its body. The first reset in a process also loads a blank ROM through a temporary file;
 * later resets skip that step and only restore hooks, flags, clock, timers and interrupts.
 */
#pragma once
// Puts the clock, its devices and the interrupt controller back to power-on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/hw/clock.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/hw/cdrom_services.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/hw/host_frame.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/io_map.h"
#include "runtime/hw/media_services.h"
#include "runtime/bus/memory.h"
#include "tests/support/bios_file.h"
#include "runtime/bus/mod_services.h"
#include "runtime/hw/pad_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/hw/timers.h"
#include "runtime/hw/video_timing.h"

// Memory with an empty 512 KiB ROM, so that registers are reached through the bus.
inline void init_memory()
{
    // The process id keeps test binaries running in parallel from overwriting or deleting each
    // other's file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("clock_rom." + std::to_string(::getpid()))).string();
    // The vector zero-fills its 0x80000 = 524288 bytes.
    std::vector<char> rom(0x80000);
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(rom.data(), 1, rom.size(), f);
        std::fclose(f);
    }
    machine_memory_init_file(path);
    // Deleting here requires that the loader no longer needs the path once it returns.
    std::filesystem::remove(path);
}

inline constexpr uint32_t I_STAT = 0x1F801070;
inline constexpr uint32_t I_MASK = 0x1F801074;

inline void reset_machine()
{
    // A function-local static is initialised once, so the comma expression runs init_memory() on
    // the first call only.
    static const bool memory_ready = (init_memory(), true);
    (void)memory_ready;
    psx_io_reset_registrations();
    diag_services_reset_defaults();
    state_services_reset_defaults();
    mod_services_reset_defaults();
    pad_services_reset_defaults();
    cdrom_services_reset_defaults();
    media_services_reset_defaults();
    g_event_step_conservative = 0;
    g_ls_replay_active = 0;
    g_psx_guest_time_frozen = 0;
    s_freeze_limit = 0;
    s_freeze_overrun = nullptr;
    s_uncharged_active = 0;
    s_uncharged_thawed = 0;
    g_psx_render_pass_active = 0;
    psx_cycle_sample_period = 0;
    psx_cycle_sample_hook = nullptr;
    psx_clock_reset_registrations();
    video_timing_hooks_reset_defaults();
    psx_set_midframe_audio_pump(nullptr);
    psx_host_set_vblank_present(nullptr);
    psx_video_timing_set_pal(0);
    psx_guest_cycle_scale_ram_gate_clear();
    psx_guest_cycle_scale_set_gated(0);
    psx_guest_cycle_scale_set(1);
    g_psx_gcs_batch = 0;
    psx_cycles_reset_for_boot();
    timers_init();
    interrupts_init();
}

struct MachineTest : ::testing::Test {
    void SetUp() override { reset_machine(); }
    // Resetting again drops hooks the test installed, so none can outlive the objects they refer
    // to. A subclass overriding either method must call this one's version too.
    void TearDown() override { reset_machine(); }
};
