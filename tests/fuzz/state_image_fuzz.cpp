// State images as a player may hand them over: each input is checked, peeked
// and loaded into a powered-on machine. With BRINEFALL_FUZZ_SEED_DIR set, the
// start writes that machine's own images (raw and compressed) there as seeds.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/clock.h"
#include "runtime/machine/machine.h"
#include "runtime/savestate/mod_snapshot_services.h"
#include "runtime/savestate/state_image.h"

namespace {

constexpr uint32_t kBios = 0x1234ABCD;
constexpr uint32_t kEntry = 0x80010000;
CPUState cpu;

void write_seed(const std::string& path, uint8_t* image, size_t size)
{
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(image, 1, size, f);
        std::fclose(f);
    }
    std::free(image);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static const uint8_t bios[512 * 1024] = {};
    machine_memory_init(bios, sizeof bios);
    mod_snapshot_services_reset_defaults();
    psx_cycles_reset_for_boot();
    gpu_init();
    machine_devices_init(nullptr);
    psx_cpu_state_init(&cpu);
    if (const char* dir = std::getenv("BRINEFALL_FUZZ_SEED_DIR")) {
        uint8_t* image = nullptr;
        size_t size = 0;
        if (boot_state_save_buffer_raw(&cpu, kBios, kEntry, &image, &size))
            write_seed(std::string(dir) + "/powered-on-raw.bxsp", image, size);
        if (boot_state_save_buffer(&cpu, kBios, kEntry, &image, &size))
            write_seed(std::string(dir) + "/powered-on.bxsp", image, size);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char message[256];
    uint32_t pc = 0;
    (void)boot_state_check_buffer(data, size, kBios, kEntry, message, sizeof message);
    (void)boot_state_peek_cpu_pc_buffer(data, size, &pc);
    (void)boot_state_load_buffer_quiet(data, size, kBios, kEntry, &cpu);
    return 0;
}
