#pragma once
// Registers the main executable's code as the reference that native dispatch
// checks guest RAM against: from a local executable file, else from the disc.
#include <cstdint>
#include <string>

namespace launcher {
void arm_text_image_guard(const std::string& exe_path, uint32_t load_address, const std::string& disc_path);
}  // namespace launcher
