// Device words and launcher input sources, and region labels of serials.
#include <gtest/gtest.h>

#include "launcher/launcher_devices.h"

using namespace LumivaneV4;

// Checks three conversions with tables of inputs and wanted answers: a device word to the
// launcher's input source, a source back to a device word, and a disc serial to its region label.
// The way back also takes the previous word, because that word decides what is kept.
TEST(LauncherDevices, SourceFromDevice)
{
    struct Case {
        const char* word;
        bool mouse, guncon;
        int source;
    } cases[] = {
        {" Mouse ", true, true, 3},  {" Mouse ", false, true, 0}, {"KEYBOARD", false, false, 1},
        {"keyboard2", false, false, 2}, {"", true, true, 0},       {"none", true, true, 0},
        {"guncon", true, true, 4},   {"guncon", true, false, 0},  {"Xbox Wireless Controller", false, false, 2},
        {" \t\n ", true, true, 0},   {"\tGunCon\r\n", true, true, 4}, {"NONE", true, true, 0},
        {"mouse pad", true, true, 2},
    };
    // Words are trimmed and compared without case. A kind that is not offered gives 0, while an
    // unknown word such as "mouse pad" counts as source 2.
    for (const Case& c : cases) EXPECT_EQ(launcher_source_from_device(c.word, c.mouse, c.guncon), c.source) << c.word;
}

TEST(LauncherDevices, DeviceFromSourceKeepsWhatTheLauncherDidNotChange)
{
    struct Case {
        int source;
        const char* previous;
        bool mouse, guncon;
        const char* device;
    } cases[] = {
        {2, "  My Pad 2 ", true, true, "My Pad 2"},  // a particular controller survives
        {2, "keyboard", true, true, "gamepad"},
        {7, "mouse", true, true, "gamepad"},
        {1, "gamepad", true, true, "keyboard"},
        {3, "keyboard", true, true, "mouse"},
        {3, "keyboard", false, true, "none"},
        {0, "guncon", true, false, "guncon"},        // a kind the launcher does not offer stays
        {0, "guncon", true, true, "none"},
        {0, "mouse", true, true, "none"},            // an offered kind the player turned off
        {0, "Mouse", false, true, "mouse"},
        {4, "keyboard", true, true, "guncon"},
        {4, "guncon", true, false, "guncon"},        // the kind asked for but not offered stays as it was
        {3, "mouse", false, true, "mouse"},
        {4, "keyboard", true, false, "none"},
        {5, " Arcade Stick ", true, true, "Arcade Stick"},
        {-1, "gamepad", true, true, "none"},
    };
    // Source 2 keeps a named controller, trimmed: "  My Pad 2 " gives "My Pad 2". From "keyboard"
    // it gives "gamepad", since that word names another kind.
    for (const Case& c : cases)
        EXPECT_EQ(launcher_device_from_source(c.source, c.previous, c.mouse, c.guncon), c.device)
            << c.source << " " << c.previous;
}

TEST(LauncherDevices, RegionLabels)
{
    struct Case {
        const char* serial;
        const char* label;
    } cases[] = {{"scus_943.00", "(USA)"}, {"SLUS_900.01", "(USA)"}, {"LSP12345", "(USA)"},
                 {"SLES_900.01", "(Europe)"}, {"SLPM", "(Japan)"},   {"SLPS_900.01", "(Japan)"},
                 {"SCED_012.34", ""},          {"SL", ""},          {"", ""},
                 {"lsp", "(USA)"},             {"sces", "(Europe)"}, {"SCPS_100.01", "(Japan)"},
                 {"SLUX", ""},                 {"XSLUS", ""}};
    // The leading letters decide, without case: "lsp" is enough for USA, while "SL", "SLUX" and
    // "XSLUS" match no prefix and give empty text.
    for (const Case& c : cases) EXPECT_EQ(region_label_from_serial(c.serial), c.label) << c.serial;
}
