#pragma once
// Controller paks of consoles whose pads take one (the Transfer Pak with its
// Game Boy cartridge and battery save); the PlayStation has no pak ports.
#include <string>

#include "launcher/launcher_model.h"
#include "launcher/shell/theme.h"
#include "platform/launcher_window.h"

extern LauncherTexture g_tpak, g_cart[5];

int avail_tpak(const LauncherModel* model);
void panel_tpak_draw(LauncherModel* model, const LauncherTheme* theme);
void draw_pak_card(LauncherModel* model, const LauncherTheme& theme, int port, float width);
void pak_kind_picker(LauncherModel* model, int port, float width);
void pak_body_transfer(LauncherModel* model, const LauncherTheme& theme, int port);
void cfg_card_pak(LauncherModel* model, const LauncherTheme& theme, int port);
// The text, or its longest tail after an ellipsis, that fits the width.
std::string pak_fit_text(const char* text, float width, size_t limit);
// The g_cart index for the port's cartridge: its kind once identified, else 0 (generic).
int pak_cart_icon(const LauncherModel* model, int port);
// The line under the cartridge title: its save kind and ID, or why there is none.
std::string pak_save_line(const LauncherModel* model, int port);
// Columns of 300-unit cards with gap g in width a, at most `cards`.
int pak_columns(float a, float g, int cards);
