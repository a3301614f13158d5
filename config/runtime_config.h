#pragma once
// Player-tunable runtime tables shared by the game description and the player
// settings.
#include <filesystem>

#include <toml.hpp>

namespace LumivaneV4 {

struct RuntimeConfig {
};

// Reads the runtime tables from the document's root table; throws
// std::runtime_error naming file, section and key on a rejected value.
RuntimeConfig parse_runtime_block(const toml::value& root, const std::filesystem::path& project_root);

}  // namespace LumivaneV4
