/*
 * Declares the immediate-mode pieces of the settings pages together with the shader preset list
 * they work with. The row and control functions take the launcher model and the theme as
 * arguments, so a caller passes both in on each draw. The presets sit in one global vector shared
 * by whatever includes this header.
 */
#pragma once
// The rows the settings pages share: display, audio, input and system.
#include <string>
#include <vector>

#include "launcher/launcher_model.h"
#include "launcher/shell/theme.h"

struct ShaderPresetEntry {
    std::string name;
    std::string path;
};
extern std::vector<ShaderPresetEntry> g_shader_presets;

const std::string& shader_preset_root();
void refresh_shader_presets();
void refresh_shader_presets_in(const std::string& root);
bool shader_path_matches(const std::string& preset, const char* stored);
std::string shader_preset_stored_path(const LauncherModel* model, const std::string& preset, const std::string& root);
std::string shorten_left(const std::string& text, float width);

void row_fullscreen(LauncherModel* model, const LauncherTheme& theme);
void draw_aspect_row(LauncherModel* model, const LauncherTheme& theme);
bool draw_vsync_overridden_row(LauncherModel* model, const LauncherTheme& theme);
void draw_render_pipeline(LauncherModel* model, const LauncherTheme& theme);
void draw_shader_row(LauncherModel* model, const LauncherTheme& theme);
bool display_full_layout(LauncherModel* model);
void draw_display_controls(LauncherModel* model, const LauncherTheme& theme);
void draw_audio_controls(LauncherModel* model, const LauncherTheme& theme);
void draw_input_controls(LauncherModel* model, const LauncherTheme& theme);
void draw_system_controls(LauncherModel* model, const LauncherTheme& theme);
// The setup wizard's BIOS step calls this too, passing true for in_wizard and a title worded for
// the console.
void request_bios_picker(LauncherModel* model, const char* title, bool in_wizard);
