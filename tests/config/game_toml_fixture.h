#pragma once
// Loading real game.toml files from a temporary folder.
#include <string>

#include "config/game_config.h"
#include "tests/config/temp_tree.h"

struct LoadedGameToml {
    bool ok;
    LumivaneV4::GameConfig config;
    std::string error;
    std::string path;
};

// The smallest description that loads; sections appended to it follow [recompiler].
inline const std::string kMinimalGameToml =
    "[game]\nname = \"Brinefall 2\"\nexe = \"bin/MAIN.EXE\"\nload_address = \"80010000\"\ntext_size = \"1000\"\n"
    "[recompiler]\nseeds = \"seeds.txt\"\n";

inline LoadedGameToml load_game_toml(const TempTree& tree, const std::string& text,
                                     const std::string& rel = "game.toml")
{
    LoadedGameToml r;
    // The temporary folder is the project: a checkout above TMPDIR must not be taken for it.
    tree.write(".gitignore", "");
    r.path = tree.write(rel, text).string();
    r.ok = LumivaneV4::try_load_game_config(r.path, r.config, r.error);
    return r;
}

// "{path}" in an expected message stands for the description's absolute path.
inline std::string with_path(std::string text, const std::string& path)
{
    for (size_t at; (at = text.find("{path}")) != std::string::npos;) text.replace(at, 6, path);
    return text;
}
