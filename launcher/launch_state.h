#pragma once
// Start-up values shared by the disc and BIOS checks of launch preparation.
#include <filesystem>
#include <string>

// The game's display name in prompts ("Lumivane" until the description sets it).
extern std::string s_picker_game_name;
// The last wrong-disc sentence, for the refusal that follows it.
extern std::string s_wrong_disc_sentence;
// The included BIOS image, relative to the executable's folder.
extern std::string s_bundled_bios_rel;
// The executable's folder as recorded by the BIOS choice: where BIOS modules may be built.
extern std::filesystem::path s_bios_exe_dir;
