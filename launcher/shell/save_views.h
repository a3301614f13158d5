#pragma once
// The save panel's pieces.
#include <cstddef>
#include <string>

#include "launcher/launcher_model.h"
#include "launcher/shell/theme.h"

// "%d / 15": the used blocks of a card's 15-bit mask.
std::string memcard_used_text(int mask);
// The card file's name, or "Memory Card N" without a file.
void memcard_name(const LauncherModel* model, int slot, char* out, size_t size);
int memcard_grid_columns(float width, int cells);
void memcard_block_strip(const LauncherTheme& theme, int mask);
void memcard_browse_new(LauncherModel* model, const LauncherTheme& theme, int slot, float width, float height);
void draw_memcard_slot(LauncherModel* model, const LauncherTheme& theme, int slot);
void draw_save_row(LauncherModel* model, const LauncherTheme& theme);
void panel_save_draw(LauncherModel* model, const LauncherTheme* theme);
