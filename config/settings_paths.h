#pragma once
// Portable paths in "settings.toml", the pad-mode words, and the in-place
// editor of one [controller] flag of "game.toml".
#include <cstdint>
#include <filesystem>
#include <string>

namespace LumivaneV4 {

extern std::filesystem::path g_user_settings_install_root;
void set_user_settings_install_root(const std::filesystem::path& root);

// The path relative to the folder when it lies inside it (or, with a root,
// one ".." step beside it inside the root); otherwise unchanged.
std::filesystem::path relative_to_folder(const std::filesystem::path& path, const std::filesystem::path& folder,
                                         const std::filesystem::path& root);

// "analog"/"hybrid" 1, "digital" 2, "negcon" 3 (any letter case), else the fallback.
int32_t pad_mode_from_settings_string(const std::string& text, int32_t fallback);
const char* pad_mode_to_string(int32_t mode);

// Sets `key = true|false` in the [controller] section of the file, keeping
// every other line. Nothing is written unless the result loads as TOML and
// differs from the file only in that key. False when nothing was written,
// with the reason in *error (when given).
bool upsert_game_toml_controller_bool(const std::filesystem::path& path, const char* key, bool value,
                                      std::string* error = nullptr);

}  // namespace LumivaneV4
