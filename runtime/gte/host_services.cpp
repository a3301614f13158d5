#include "runtime/gte/host_services.h"

#include <cstdio>
#include <vector>

#include "platform/file_read.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/hook_table.h"
#include "runtime/bus/memory.h"

namespace {

// Without a backend registry no image matches; the checksum is still given.
BiosBackend* no_backend(const char* path, uint32_t* crc32, uint32_t* length)
{
    if (crc32) *crc32 = 0;
    if (length) *length = 0;
    // Far beyond any BIOS image; a FIFO or device in its place is refused, not waited on.
    std::vector<uint8_t> data;
    if (!path || psx::read_file_bounded(path, 16u << 20, data, nullptr) != psx::FileReadStatus::Ok) return nullptr;
    if (crc32) *crc32 = crc32_compute(data.data(), data.size());
    if (length) *length = uint32_t(data.size());
    return nullptr;
}

uint32_t read_ram_gate(uint32_t address, uint32_t size)
{
    const uint8_t* ram = memory_get_ram_ptr();
    const uint32_t bytes = memory_get_ram_bytes();
    if (!ram || bytes == 0 || size == 0) return 0;
    uint32_t v = 0;
    for (uint32_t i = 0; i < size && i < 4; ++i) v |= uint32_t(ram[(address + i) % bytes]) << (8 * i);
    return v;
}

int no_netplay(void) { return 0; }
void no_snap(CPUState*, uint32_t) {}

constexpr PsxHostServices kDefaults = {no_backend, read_ram_gate, no_netplay, no_snap};

}  // namespace

extern "C" {

PsxHostServices g_host_services = kDefaults;

void host_services_install(const PsxHostServices* services) { hook_table_install(g_host_services, services); }
void host_services_reset_defaults(void) { g_host_services = kDefaults; }

}  // extern "C"
