#pragma once
// Choosing the disc image a session mounts and checking it before launch.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace launcher {

struct DiscValidation {
    bool opened = false;
    bool iso_header = false;
    bool serial_ok = false;
    std::string message;
    std::string wrong_disc_sentence;
};

// The file to mount for a picked image: the owning cue sheet of a BIN, the data
// file of an unusable sheet, else the image itself, absolute.
std::filesystem::path normalize_disc_path_for_launch(const std::filesystem::path& disc);

// By upper-cased stem only; -1 when none.
int32_t roster_index_for_disc(const std::vector<std::string>& roster, const std::filesystem::path& disc);

// The disc to boot for a 1-based disc number of a multi-disc roster.
std::filesystem::path resolve_selected_disc(const std::vector<std::string>& roster, int32_t number,
                                            const std::filesystem::path& disc);

// The first of the command line, the configured path and "disc.cfg" that passes
// validation; a command-line path is the only one tried when given. Empty when none.
std::filesystem::path resolve_disc_for_runtime(const std::string& configured, const char* cli,
                                               const std::string& expected_serial, const char* argv0);

// The mod plan's private copy when it has one, else the disc.
std::filesystem::path session_disc_path(const std::filesystem::path& disc);

DiscValidation validate_disc_image(const std::string& disc, const std::string& game_serial);

// True when the disc may be used; a refused disc has told the player why.
bool validate_disc_for_launch(const std::string& disc, const std::string& game_serial);

}  // namespace launcher
