// Every TOML file the player can edit: the guard, then each reader on what passes it.
#include <stdexcept>
#include <string_view>

#include "config/game_config.h"
#include "config/game_options.h"
#include "config/toml_guard.h"
#include "config/user_settings.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!LumivaneV4::parse_toml_text(text, "fuzz.toml").ok()) return 0;
    const FuzzFile file(data, size, ".toml");
    (void)LumivaneV4::load_user_settings(file.path());
    LumivaneV4::GameConfig config;
    std::string error;
    (void)LumivaneV4::try_load_game_config(file.path(), config, error);
    try {
        (void)LumivaneV4::load_game_options(file.path());
    } catch (const std::exception&) {
        // A refused file is an answer, not a fault.
    }
    return 0;
}
