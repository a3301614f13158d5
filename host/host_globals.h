#pragma once
// Process-wide values set during start-up and read by later phases.
#include <cstdint>

#include "present/run_mode.h"

extern int g_main_argc;
extern char** g_main_argv;
extern const char* g_active_config_path;
extern const char* g_replay_cli_path;
extern const char* g_replay_cli_verdict;
extern uint8_t g_replay_cli_fast;
