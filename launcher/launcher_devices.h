#pragma once
// The player's device words ("keyboard", "gamepad", a controller's name, ...)
// as the launcher's input-source numbers and back, and the region label of a
// disc serial.
#include <string>

namespace LumivaneV4 {

// Input sources of the launcher's settings record.
constexpr int kLauncherSourceNone = 0;
constexpr int kLauncherSourceKeyboard = 1;
constexpr int kLauncherSourceGamepad = 2;
constexpr int kLauncherSourceMouse = 3;
constexpr int kLauncherSourceGuncon = 4;

std::string trim_launcher_device(const std::string& text);
bool launcher_device_is_mouse(const std::string& text);
bool launcher_device_is_guncon(const std::string& text);
int launcher_source_from_device(const std::string& device, bool mouse_offered, bool guncon_offered);
// A particular controller's name survives when the player kept the kind of device.
std::string launcher_device_from_source(int source, const std::string& previous, bool mouse_offered,
                                        bool guncon_offered);

}  // namespace LumivaneV4

// "(USA)", "(Europe)", "(Japan)" or "".
std::string region_label_from_serial(const std::string& serial);
