/*
 * Converts device words to input-source numbers and back, comparing trimmed, lower-cased text, and
 * reads a region label off a disc serial. Converting back needs the previous word as well as the
 * number, because several words share one number: a controller's own name is stored as the gamepad
 * source and would otherwise be lost.
 */
#include "launcher/launcher_devices.h"

#include <algorithm>
#include <cctype>

namespace LumivaneV4 {

namespace {

std::string lowered(const std::string& text)
{
    std::string out = trim_launcher_device(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

}  // namespace

std::string trim_launcher_device(const std::string& text)
{
    // Takes unsigned char because isspace is undefined for negative values other than EOF.
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    size_t first = 0, last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

bool launcher_device_is_mouse(const std::string& text) { return lowered(text) == "mouse"; }
bool launcher_device_is_guncon(const std::string& text) { return lowered(text) == "guncon"; }

int launcher_source_from_device(const std::string& device, bool mouse_offered, bool guncon_offered)
{
    const std::string word = lowered(device);
    if (word.empty() || word == "none") return kLauncherSourceNone;
    if (word == "mouse") return mouse_offered ? kLauncherSourceMouse : kLauncherSourceNone;
    if (word == "guncon") return guncon_offered ? kLauncherSourceGuncon : kLauncherSourceNone;
    if (word == "keyboard") return kLauncherSourceKeyboard;
    // Words not matched above count as a controller's name, so "My Pad" gives 2.
    return kLauncherSourceGamepad;
}

std::string launcher_device_from_source(int source, const std::string& previous, bool mouse_offered,
                                        bool guncon_offered)
{
    if (source == kLauncherSourceMouse && mouse_offered) return "mouse";
    if (source == kLauncherSourceGuncon && guncon_offered) return "guncon";
    if (source == kLauncherSourceKeyboard) return "keyboard";
    if (source == kLauncherSourceGamepad || source > kLauncherSourceGuncon) {
        // Passing false for both offers turns "mouse" and "guncon" into none, so just a gamepad
        // word survives. With source 2, " My Pad " returns "My Pad", while "keyboard" returns
        // "gamepad".
        if (launcher_source_from_device(previous, false, false) == kLauncherSourceGamepad)
            return trim_launcher_device(previous);
        return "gamepad";
    }
    // A kind the launcher does not offer is kept as it was.
    if (!mouse_offered && launcher_device_is_mouse(previous)) return "mouse";
    if (!guncon_offered && launcher_device_is_guncon(previous)) return "guncon";
    return "none";
}

}  // namespace LumivaneV4

std::string region_label_from_serial(const std::string& serial)
{
    // Three characters is the length of the shortest prefix, "LSP".
    if (serial.size() < 3) return "";
    std::string up = serial;
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    const auto starts = [&](const char* prefix) { return up.rfind(prefix, 0) == 0; };
    if (starts("SCUS") || starts("SLUS") || starts("LSP")) return "(USA)";
    if (starts("SCES") || starts("SLES")) return "(Europe)";
    if (starts("SCPS") || starts("SLPS") || starts("SLPM")) return "(Japan)";
    return "";
}
