#pragma once
// What the host-side debug commands need from the layers above diagnostics;
// the host installs them at session start.
#include <cstddef>

struct DebugHostHooks {
    // The menu host's members without braces; snprintf semantics.
    int (*menu_host_json)(char* buffer, size_t size);
    // Asks for a picture of the next present into path; 0 when refused.
    int (*present_shot)(const char* path);
};
extern DebugHostHooks g_debug_host_hooks;
