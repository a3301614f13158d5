#pragma once
// The input state a fresh process starts with, for tests that share one
// process in any order: the keyboard binds, the GunCon's controls and the
// keys an earlier test left held live in process-wide tables.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform_input.h"
#include "runtime/devices/input/keybinds.h"
#include "tests/config/temp_tree.h"

namespace input_test {

constexpr int kKeybindPlayers = 8;

// Every player's default map without alternates, suppressions or session
// records, and the GunCon's default controls (an existing file without a
// GunCon section gives them).
inline void reset_keybinds()
{
    TempTree tree;
    tree.write("keybinds.ini", "");
    testing::internal::CaptureStdout();
    psx_keybinds_init((tree.root().string() + "/").c_str());
    testing::internal::GetCapturedStdout();
    for (int p = 1; p <= kKeybindPlayers; ++p) {
        psx_keybinds_reset_player(p);
        for (uint32_t code = 1; code < KEYBIND_CODES; ++code) psx_keybinds_release_control(p, code);
    }
    psx_keybinds_clear_session_players();
    input::keybinds_set_mouse_reader([] { return platform::mouse_state(nullptr, nullptr); });
}

// Lets go of every key the drained key events leave held (needs SDL's video).
inline void release_held_keys()
{
    const uint8_t* keys = platform::keyboard_state();
    for (int sc = 1; keys && sc < 512; ++sc) {
        if (keys[sc]) {
            ASSERT_TRUE(platform::push_key_event(nullptr, sc, false, 0));
            platform::pump_input_events([](const platform::InputEvent&) {});
        }
    }
}

}  // namespace input_test
