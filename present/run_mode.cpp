/*
 * Defines the run-kind flags, which all start out as zero.
 */
#include "present/run_mode.h"

uint8_t g_headless = 0;
uint8_t g_headless_opengl = 0;
uint8_t g_hidden_window = 0;
uint8_t s_start_interactive = 0;
