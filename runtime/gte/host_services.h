#pragma once
// What the machine core needs of host start-up and the session. The host
// installs its functions; the defaults report no netplay session and no
// registered BIOS backend.
#include <cstdint>

struct CPUState;
struct BiosBackend;

extern "C" {

struct PsxHostServices {
    // Reads the file, gives its CRC-32 and length, and returns the registered
    // backend for that image; null when unreadable, empty or unknown.
    BiosBackend* (*bios_backend_for_file)(const char* path, uint32_t* crc32, uint32_t* length);
    // size bytes little-endian from main RAM, each byte address wrapped.
    uint32_t (*gcs_gate_read_ram)(uint32_t address, uint32_t size);
    int (*psx_netplay_active)(void);
    void (*psx_netplay_poll_snap)(CPUState* cpu, uint32_t pc);
};

extern PsxHostServices g_host_services;

void host_services_install(const PsxHostServices* services);
void host_services_reset_defaults(void);

}  // extern "C"
