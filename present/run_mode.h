#pragma once
// The kind of run, settled at start from the command line and the environment:
// whether there is a window and whether the player may be shown anything.
#include <cstdint>

extern uint8_t g_headless;           // no window; software surfaces only
extern uint8_t g_headless_opengl;    // headless, but still driving OpenGL
extern uint8_t g_hidden_window;      // the game window is created hidden
extern uint8_t s_start_interactive;  // the run may show the launcher and message boxes
