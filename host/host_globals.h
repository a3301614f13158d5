#pragma once
// Process-wide values set during start-up and read by later phases and by
// other subsystems.
#include <cstdint>

extern int g_main_argc;
extern char** g_main_argv;
extern uint8_t g_headless;
extern uint8_t g_headless_opengl;
extern uint8_t g_hidden_window;
extern uint8_t s_start_interactive;
extern const char* g_active_config_path;
extern const char* g_replay_cli_path;
extern const char* g_replay_cli_verdict;
extern uint8_t g_replay_cli_fast;
