/*
 * Gives the strings shared by the launch checks their starting values.
 */
#include "launcher/launch_state.h"

std::string s_picker_game_name = "Lumivane";
std::string s_wrong_disc_sentence;
std::string s_bundled_bios_rel = "bios/openbios.bin";
std::filesystem::path s_bios_exe_dir;
