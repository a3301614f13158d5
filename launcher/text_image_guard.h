#pragma once
// Registers the main executable's code as the reference that native dispatch
// checks guest RAM against: from a local executable file, else from the disc.
#include <cstdint>
#include <functional>
#include <string>

namespace launcher {
void arm_text_image_guard(const std::string& exe_path, uint32_t load_address, const std::string& disc_path);
// With no game description: the disc's boot executable, at the load address
// its header gives, when `wanted` accepts its code bytes (a program compiled
// into this build). Returns whether it armed.
bool arm_text_image_guard_from_boot_exe(
    const std::string& disc_path, const std::function<bool(uint32_t load_address, const uint8_t* code, uint32_t size)>& wanted);
}  // namespace launcher
