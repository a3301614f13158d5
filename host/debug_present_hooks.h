#pragma once
// Gives the debug commands the presentation layer's controls.
// argv0 locates the player's config folder.
void debug_present_hooks_install(const char* argv0);
