/*
 * Prints the command-line help to a stream the caller chooses, so the same text can serve a help
 * request or an error message.
 */
#include "host/host_usage.h"

namespace host {

// The adjacent literals join into one string at compile time, and fputs writes it without
// formatting, so a percent sign in the text would print as it stands. The text is tied to no
// option table or constant: a changed option, or a new default for the debug port, has to be
// edited here by hand. Descriptions start after 27 characters, padded with spaces. The stream is
// neither flushed nor closed, which stays with the caller.
void print_usage(std::FILE* out)
{
    std::fputs(
        "Usage: brinefall_2 [options] [BIOS]\n"
        "\n"
        "Game and machine:\n"
        "  --bios PATH              BIOS image (a positional BIOS path works too)\n"
        "  --game PATH              game description (game.toml)\n"
        "  --disc PATH              disc image (CUE/BIN, ISO, IMG, CHD, .car)\n"
        "  --memcard-dir DIR        folder for card1.mcd and card2.mcd\n"
        "  --renderer NAME          software, opengl or vulkan\n"
        "  --window-title TEXT      window title\n"
        "\n"
        "Launcher and windows:\n"
        "  --launcher               open the launcher\n"
        "  --no-launcher            start the game without the launcher\n"
        "  --game-mode              full-screen game mode\n"
        "  --no-game-mode           windowed\n"
        "  --headless               no window, software surfaces only\n"
        "  --headless-opengl        no window, OpenGL on an off-screen surface\n"
        "  --hidden-window          create the window hidden\n"
        "\n"
        "Replays and netplay:\n"
        "  --replay FILE            play a replay\n"
        "  --replay-verdict FILE    write the replay verdict\n"
        "  --replay-fast            play the replay without pacing\n"
        "  --netplay, --net-*       netplay (this build has no lobby client)\n"
        "  --netplay-query          report the netplay state\n"
        "\n"
        "Diagnostics and setup:\n"
        "  --debug-port N           local debug command server port (default 4370)\n"
        "  --launcher-disc-check    check the disc the launcher would use\n"
        "  --audit-mod-plugins      audit the built-in mod plugins\n"
        "  --setup-selfcheck        check the setup host\n"
        "  --collect-diagnostics    collect diagnostic files\n"
        "  --help                   this text\n",
        out);
}

}  // namespace host
