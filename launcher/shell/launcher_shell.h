#pragma once
// The launcher window as the host starts it: one call shows the window over
// the launcher model and answers what the player chose.
#include <cstddef>

#include "launcher/launcher_records.h"
#include "launcher/shell/theme.h"
#include "platform/launcher_window.h"

struct LauncherModel;

// Result codes of the launcher window.
constexpr int kLauncherPlay = 0;
constexpr int kLauncherClosed = 1;
constexpr int kLauncherNoWindow = 2;
constexpr int kLauncherRelaunch = 3;
constexpr int kLauncherRegionalSwitch = 4;

int tolvik_launcher_run_window(const char* title, TolvikLauncherCSettings* settings, const TolvikLauncherCGameInfo* info,
                               const char* reserved, const char* initial_path, char* out_path, size_t out_size);
void tolvik_launcher_set_preserve_sdl(int preserve);
const char* launcher_backend_name();

// The frame loop: 1 play, 2 closed, 3 relaunch after a build.
int launcher_backend_run(LauncherPlatform* platform, LauncherModel* model, const LauncherTheme& theme);

// The window geometry file: false (and the outputs untouched) when it gives no usable size.
bool launcher_geometry_read(const char* path, int* width, int* height);
void launcher_geometry_write(const char* path, int width, int height);
// "launcher-window.ini" beside the configuration file ("" when the folder is too long).
bool launcher_geometry_path(const char* config_ini_path, char* out, size_t size);

// The hand-over status file beside a launch record.
void handoff_status(const char* record_path, bool ok, const char* message);
// The hand-over of a negotiated match: 0 (play) or 1 (failed), with its three reports.
int launcher_netplay_handover(const char* record_path, TolvikLauncherCSettings* settings,
                              const TolvikLauncherCGameInfo* info, const char* initial_path, char* out_path,
                              size_t out_size);

// The scripted driver that runs one step a frame (test and automation aid).
void launcher_debug_init();
int launcher_debug_active();
void launcher_debug_step(LauncherPlatform* platform, LauncherModel* model);
void launcher_debug_step_pending(LauncherPlatform* platform);
