#pragma once
// Gives the debug commands the disc tray, fast loading, the runtime menu and
// the save-state menu.
void debug_session_hooks_install();
