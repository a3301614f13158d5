/*
 * Gives the start-up values their storage, null or zero until assigned.
 */
#include "host/host_globals.h"

int g_main_argc = 0;
char** g_main_argv = nullptr;
const char* g_active_config_path = nullptr;
const char* g_replay_cli_path = nullptr;
const char* g_replay_cli_verdict = nullptr;
uint8_t g_replay_cli_fast = 0;
