#pragma once
// Persistent game options: guest-RAM values named in "game_options.toml" that
// are saved at exit and handed back when the game stores their initial value.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace LumivaneV4 {

struct GameOption {
    std::string name;
    uint32_t addr = 0;
    int32_t size = 1;
    uint32_t init_store_pc = 0;
    bool has_range = false;
    int64_t min = 0;
    int64_t max = 0;
};

struct GameOptions {
    std::vector<GameOption> options;
};

// Empty for a missing file; throws std::runtime_error (or the TOML library's
// error) for bad content.
GameOptions load_game_options(const std::filesystem::path& path);

}  // namespace LumivaneV4

extern "C" {
void game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes, const char* const* names,
                            const int32_t* mins, const int32_t* maxs, int count);
// hooked[i] non-zero: field i's initial value comes from a store the hook is
// asked at; until that store runs, the save keeps the field's saved value.
void game_options_expect_first_store(const uint8_t* hooked, int count);
// A loaded machine state brings its own RAM: every field's value is there.
void game_options_note_ram_replaced(void);
uint32_t psx_game_option_store(uint32_t addr, uint32_t value);
void game_options_save_now(void);
int game_options_debug_json(char* buf, int capacity);
}

namespace game_options {
// The guest-RAM byte reader used by the save and the JSON; the start-up
// installs the memory bus's reader.
using ByteReader = uint32_t (*)(uint32_t address);
void set_byte_reader(ByteReader reader);
}  // namespace game_options
