#pragma once
// The included BIOS backend: the project's own boot ROM, which has no native
// code, so every guest address it is asked to run goes to the interpreter.
#include <cstdint>

struct BiosBackend;
struct CPUState;

extern "C" {

constexpr uint32_t BOOT_ROM_IMAGE_BYTES = 524288;
// Identifier of the included image in logs and the backend registry.
constexpr const char* BOOT_ROM_IMAGE_ID = "BRINEFALL-BOOT";

// Reads the built image to take its CRC-32, then registers the backend as the
// included one. 0 when the file is missing or not 512 KiB; the registry is
// then left alone.
int32_t psx_boot_rom_register(const char* image_path);
// The backend (its image record is filled by the last successful register).
const BiosBackend* psx_boot_rom_backend(void);

// Interprets from pc until the scheduler is escaped or the interpreter meets
// an instruction it cannot run (which halts the machine with its reason).
void psx_boot_rom_run(CPUState* cpu, uint32_t pc);
// The same for a call: it also ends when control comes back to ret (the
// context PC is then 0, as a returned call leaves it).
void psx_boot_rom_run_call(CPUState* cpu, uint32_t pc, uint32_t ret);

}  // extern "C"
