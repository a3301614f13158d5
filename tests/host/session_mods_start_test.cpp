// The mods' part of a session start takes up what the plugins asked for once
// they are active, and a netplay session adds its own refusals and aspect.
#include <gtest/gtest.h>

#include <cstdint>

#include "host/mod_plugins.h"
#include "mods/mod_netplay.h"
#include "present/pacing.h"
#include "present/window.h"
#include "runtime/devices/sio/memcard.h"

namespace {

// Returns 0 without touching either buffer; registering it is enough for a card extension to count
// as present.
int32_t no_codec(int32_t, uint8_t*, uint8_t*, uint32_t) { return 0; }

TEST(SessionModsStart, AModsMemoryCardFormatIsRefusedOnlyInNetplay)
{
    int32_t audio_ms = 180;
    memcard_set_extension_codec(no_codec, no_codec);
    // Here -1 means the start was not refused; the same codec yields 1 once the first argument
    // asks for netplay.
    EXPECT_EQ(host::session_mods_start(false, audio_ms), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(host::session_mods_start(true, audio_ms), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lumivane: selected mod uses extended memory cards, which are unsupported in netplay\n");
    // The codec outlives a session start, so it is cleared by hand. The netplay start then passes,
    // which pins the refusal on the codec alone.
    memcard_set_extension_codec(nullptr, nullptr);
    EXPECT_EQ(host::session_mods_start(true, audio_ms), -1);
    EXPECT_EQ(audio_ms, 180);
    psx_audio_sync_set_enabled(1);
    EXPECT_EQ(host::session_mods_start(false, audio_ms), -1);
    EXPECT_EQ(audio_ms, 80) << "audio sync asks for the short buffer";
    psx_audio_sync_set_enabled(0);
}

TEST(SessionModsStart, ATitlesNetplayGameShowsTheAspectItsProfileSettled)
{
    // Static storage outlives the test body, and nothing here unregisters the profile, so the
    // address handed to the registry stays valid.
    static PSXModNetplayProfile wide{};
    wide.simulation_plugin = "sim";
    wide.version = "1.0";
    wide.aspect_mask = 2;  // 16:9 only
    ASSERT_EQ(psx_mod_register_netplay_profile(&wide), 1);
    int32_t audio_ms = 180;
    // 21:9 lies outside the profile's mask, so the netplay start has to replace both numbers.
    g_video_aspect_num = 21, g_video_aspect_den = 9;
    EXPECT_EQ(host::session_mods_start(false, audio_ms), -1);
    EXPECT_EQ(g_video_aspect_num, 21) << "outside netplay the player's aspect stands";
    EXPECT_EQ(host::session_mods_start(true, audio_ms), -1);
    EXPECT_EQ(g_video_aspect_num, 16);
    EXPECT_EQ(g_video_aspect_den, 9);
}

}  // namespace
