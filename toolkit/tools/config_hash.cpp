// Prints the code-generation hash of a game description, as the runtime
// computes it for the tag of its native overlay cache, so the overlay
// compile tool files its libraries where the runtime reads them.
#include <cstdio>
#include <string>

#include "config/game_config.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s GAME.toml\n", argv[0]);
        return 2;
    }
    LumivaneV4::GameConfig config;
    std::string error;
    if (!LumivaneV4::try_load_game_config(argv[1], config, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%08x\n", LumivaneV4::overlay_codegen_config_hash(config));
    return 0;
}
