/*
 * Brings a machine to its power-on state on top of the bus fixture, gives each test a scratch
 * folder, and offers helpers that turn the machine into image bytes and carry those bytes to and
 * from files. SetUp resets the shared globals before it builds the devices and the CPU state;
 * TearDown puts back the settings a test may have changed and then lets the bus fixture take down
 * its own part. Images are stamped with kBios and kEntry, so whoever loads one has to present the
 * same pair.
 */
#pragma once
// A powered-on machine for state-image tests, with a scratch folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/core_bus/bus_fixture.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/video_timing.h"
#include "runtime/machine/machine.h"
#include "runtime/savestate/mod_snapshot_services.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/state_image.h"

extern char** environ;

namespace savestate_test {

using Bytes = std::vector<uint8_t>;

// Lowest address is the least significant byte. The cast comes before the shift so that a top byte
// of 0x80 or more does not shift into int's sign bit; b must hold at + 4 bytes.
inline uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Puts the process environment back as it was.
class Environment {
public:
    Environment()
    {
        for (char** e = environ; e && *e; ++e) saved_.emplace_back(*e);
    }
    // Clearing first removes variables added since construction. The split is at the first '=', so
    // an entry A=b=c comes back with the value b=c.
    ~Environment()
    {
        ::clearenv();
        for (const std::string& entry : saved_) {
            const size_t eq = entry.find('=');
            if (eq != std::string::npos) ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
    }

private:
    std::vector<std::string> saved_;
};

class Machine : public bus_test::Bus {
protected:
    static constexpr uint32_t kBios = 0x1234ABCD;
    static constexpr uint32_t kEntry = 0x80010000;

    void SetUp() override
    {
        Bus::SetUp();
        mod_snapshot_services_reset_defaults();
        psx_mod_memory_reset_session();
        psx_cycles_reset_for_boot();
        gpu_init();
        machine_devices_init(nullptr);
        psx_cpu_state_init(&cpu_);
        dir_ = bus_test::temp_path("savestate");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override
    {
        mod_snapshot_services_reset_defaults();
        psx_guest_cycle_scale_set(1);
        psx_io_reset_registrations();
        std::filesystem::remove_all(dir_);
        Bus::TearDown();
    }

    // Rewind on, one snapshot a frame, with this machine's history of `frames` frames.
    void keep_rewind_history(int frames)
    {
        psx_rewind_set_enabled(1);
        psx_rewind_set_interval(1);
        ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
        for (int frame = 0; frame < frames; ++frame) {
            psx_rewind_note_frame();
            psx_rewind_poll(&cpu_, kEntry);
        }
    }

    // The image arrives in a buffer the caller has to free, so it is copied into a vector first
    // and released here.
    Bytes save(bool raw = false)
    {
        uint8_t* out = nullptr;
        size_t len = 0;
        const int ok = raw ? boot_state_save_buffer_raw(&cpu_, kBios, kEntry, &out, &len)
                           : boot_state_save_buffer(&cpu_, kBios, kEntry, &out, &len);
        EXPECT_EQ(ok, 1);
        Bytes image(out, out + len);
        std::free(out);
        return image;
    }

    static Bytes read_file(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void write_file(const std::string& path, const Bytes& bytes)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    CPUState cpu_;
    std::string dir_;
};

}  // namespace savestate_test
