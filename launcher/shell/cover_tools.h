#pragma once
// The game panel's hero pictures and corner tools: the artwork gallery, the
// downloaded cover and the desktop icon, with the toast that reports them.
#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "launcher/artwork.h"
#include "launcher/launcher_model.h"
#include "launcher/shell/theme.h"
#include "platform/launcher_window.h"

struct ArtworkGallery {
    std::string key;
    launcher_artwork::Catalog catalogue;
    std::vector<LauncherTexture> textures;
    size_t index = 0;
    bool open = false;
    void clear();
};
extern ArtworkGallery g_artwork;
extern std::string g_cover_path;
extern int g_cover_tool;
extern char g_cover_line[200];
extern double g_cover_line_until;
extern int g_icon_save_card;
extern uint8_t g_icon_save_px[16 * 16 * 4];

// The downloaded cover replaces the box art when it is an acceptable picture.
void cover_show(LauncherModel* model);
// Rebuilds the gallery when the disc serial changed (the pixel budget keeps
// memory bounded).
void artwork_gallery_sync(LauncherModel* model);
// The hero area of the hero layout: the gallery, or the cover, or the placeholder.
void draw_artwork_hero(LauncherModel* model, const LauncherTheme& theme, float width, float height);
// The fetch and desktop-icon buttons at the panel's top right and the toast.
void draw_cover_corner_tools(LauncherModel* model, const LauncherTheme& theme, ImVec2 start, float width);
int cover_serials(LauncherModel* model, char out[2][16]);
void icon_write(LauncherModel* model, const uint8_t* pixels, int width, int height, bool pixel_art);
void cover_toast(const char* text);
