#pragma once
// The machine as one piece: powering its memory on with a BIOS image and
// starting its devices in the console's order. The session drives these; the
// devices themselves register their registers, events and state sections.
#include <cstddef>
#include <cstdint>

extern "C" {

// Memory with the BIOS image (its first BIOS_SIZE bytes), the code tracking
// that watches it, and a clear interrupt controller; 0 when the image is
// refused (memory_init says why, naming `name`).
int machine_memory_init(const uint8_t* bios, size_t size, const char* name = nullptr);

// Starts the devices in the console's order: DMA, movie decoder, timers,
// interrupts, serial port, event stepping, sound, CD-ROM (with the disc image
// at disc_path, or an empty drive for null or ""). A device that cannot start
// halts with its status.
void machine_devices_init(const char* disc_path);

}  // extern "C"
