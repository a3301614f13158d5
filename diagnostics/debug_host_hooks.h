#pragma once
// What the host-side debug commands need from the layers above diagnostics;
// the host installs them at session start.
#include <cstddef>
#include <cstdint>

struct DebugHostHooks {
    // The menu host's members without braces; snprintf semantics.
    int (*menu_host_json)(char* buffer, size_t size);
    // Asks for a picture of the next present into path: 1 staged, 0 refused
    // (headless or no readback), -2 path too long.
    int (*present_shot)(const char* path);
    // Advanced each time a staged shot was handled; whether the last was written.
    uint32_t (*present_shot_seq)(void);
    int (*present_shot_ok)(void);
    // The image of the on-screen message, 0x00RRGGBB words; 0 when none is shown.
    int (*osd_image)(uint32_t** pixels, int* width, int* height);
};
extern DebugHostHooks g_debug_host_hooks;
