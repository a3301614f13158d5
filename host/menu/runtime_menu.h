#pragma once
// The minimal game menu used while no menu provider is attached: choose a
// disc, insert it and resume, or resume.
#include <cstdint>

struct TolvikRuntimeUi;

extern "C" {
TolvikRuntimeUi* psx_runtime_menu_init(void);
int psx_runtime_menu_open(void);
void psx_runtime_menu_close(void);
int psx_runtime_menu_is_open(void);
int psx_runtime_menu_input(int code, int repeat);
int psx_runtime_menu_select_disc(int n);
int psx_runtime_menu_selected_disc(void);
TolvikRuntimeUi* psx_runtime_menu_model(void);
int psx_runtime_menu_insert(void);
void psx_runtime_menu_set_fallback_enabled(int enabled);
int psx_runtime_menu_overlay_image(uint32_t** pixels, int* width, int* height);
// This menu's image, else the save-state menu's: what the presenters draw over the frame.
int psx_host_menu_overlay_image(uint32_t** pixels, int* width, int* height);
}
