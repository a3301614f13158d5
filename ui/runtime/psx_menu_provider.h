#pragma once
// The console's built-in in-game settings menu: a menu provider built on the
// runtime menu model, driven by keys and gamepad buttons and drawn with Dear
// ImGui in a private context on the host's OpenGL context.
#include <mutex>

#include "present/host_interface.h"
#include "ui/runtime/runtime_ui.h"

namespace platform {
struct InputEvent;
}

extern "C" {
const PsxMenuProvider* tolvik_ui_psx_menu_provider(void);
void tolvik_ui_psx_menu_input(int code);
// Shows text on the open menu's status line, where "Saved" appears; 0 when
// the menu is closed.
int tolvik_ui_psx_menu_status(const char* text);
}

namespace tui_psx {
std::mutex& lock();
TolvikRuntimeUi* model();
// As tolvik_ui_psx_menu_input, for callers that hold the lock.
void input(int code);
void set_window(void* window);
int sdl_event(const platform::InputEvent* event);
void draw(int width, int height);
// 1 when the fonts were rebuilt.
int configure_menu_display(int width, int height, float scale);
void release_gl();
}  // namespace tui_psx
