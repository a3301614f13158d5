#pragma once
// The launcher's own view of connected gamepads, apart from the game's input:
// up to eight are kept open, with an optional gyro reading.
#include <cstdint>

struct LauncherPadInfo {
    uint32_t id;  // SDL joystick instance id
    char name[64];
    char guid[40];
    int gyro_valid;
    float gyro;  // rotation about the Z axis, radians per second
};

// Fills up to min(capacity, 8) records; closes pads no longer listed.
int launcher_input_poll(LauncherPadInfo* pads, int capacity, int want_gyro);
uint32_t launcher_input_gamepad_button_mask(uint32_t id);
// Bit of the Start button in that mask (SDL's gamepad button order).
constexpr int kLauncherPadButtonStart = 6;
// 1 when nothing is held and every axis lies within +-7999 (also for a pad not open).
int launcher_input_gamepad_at_rest(uint32_t id);
void launcher_input_shutdown();
// The at-rest rule over raw readings, for the capture logic.
bool launcher_pad_axes_at_rest(const int axes[6]);
