#pragma once
// Finding and loading the game description at start.
#include <filesystem>
#include <optional>
#include <string>

#include "config/game_config.h"

namespace host {

// The description a run uses: `--game` (relative paths looked for beside the
// executable and above it), else "<program name>.game.toml" beside the
// executable, else "game.toml" found beside it or above it. Empty when none.
std::filesystem::path find_game_description(const std::optional<std::string>& game_option, const char* argv0);

// Result of the game-description phase.
enum class GameDescriptionOutcome { kNone, kLoaded, kRefused, kMissingRegionalBackend };

// Finds and loads the description; an unreadable one is reported and refused
// with "config_unreadable".
GameDescriptionOutcome load_game_description(const std::optional<std::string>& game_option, const char* argv0,
                                             LumivaneV4::GameConfig& out);

}  // namespace host
