#pragma once
// Disc and BIOS choice, BIOS activation and the single-program lock as the
// session needs them, until launch preparation brings the full rules (the
// player's retail images, "bios.cfg"/"disc.cfg", digest checks, mod images).
#include <filesystem>
#include <string>

extern "C" {
// 1 held (now or already), 0 another process holds it, -1 no lock could be taken.
int psx_program_set_lock_acquire(const char* folder);
}

namespace host {

// The disc to mount: the command-line path when given (it alone is tried), else
// the configured one; absolute. Empty when the file is missing, with the
// wrong-disc sentence set for a named file that does not exist.
std::filesystem::path resolve_disc_for_runtime(const std::string& configured, const char* cli,
                                               const std::string& expected_serial, const char* argv0);
// The mod plan's private copy when it has one (never, yet), else the disc.
std::filesystem::path session_disc_path(const std::filesystem::path& disc);
// The player's chosen file when chosen now, else the included image beside the
// program, else the configured file; empty when none exists.
std::filesystem::path resolve_bios_for_runtime(const char* bios_arg, const char* argv0, bool chosen_now);
// Activates the registered backend whose image has this file's size and CRC-32.
bool validate_bios_for_launch(const std::filesystem::path& path);

}  // namespace host
