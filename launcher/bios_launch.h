#pragma once
// Choosing the BIOS image a session loads: the player's image, the included one,
// or a refusal the player has been told about.
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

// The game description allows the included open BIOS (on by default).
extern uint8_t s_openbios_allowed;

namespace launcher {

// The BIOS file to load with its backend already active; empty when the start
// cannot proceed. `chosen_now`: the argument comes from this run's choice.
std::filesystem::path resolve_bios_for_runtime(const char* bios_arg, const char* argv0, bool chosen_now);

// True when the file's backend is (now) active; image: the file's bytes when
// already read, so it is not read again.
bool validate_bios_for_launch(const std::filesystem::path& path, const std::vector<uint8_t>* image = nullptr);

// The images this build accepts, e.g. "SCPH-1001 (512 KB), SCPH-5500 (512 KB, built on first use)".
std::string bios_accepted_images();
// The usual file name of the image this game expects ("SCPH1001.BIN"), for messages.
const char* psx_expected_bios_label();

// Why a start with this BIOS choice (empty: the bundled one) cannot skip the
// BIOS intro, as the start finds it; null when it can or cannot be told here.
const char* bios_boot_skip_unavailable(const char* bios_path);

}  // namespace launcher
