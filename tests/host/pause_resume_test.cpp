// Leaving a pause starts the movie's present drops from the top of their
// count, so the picture after the pause is not dropped on a count the pause
// interrupted.
#include <gtest/gtest.h>

#include <string>

#include "host/menu/menu_pause.h"
#include "present/frame_loading.h"
#include "present/host_interface.h"
#include "present/run_mode.h"
#include "present/vblank.h"
#include "runtime/bus/diag_services.h"

namespace {

std::string presents(int n)
{
    HostFrameLoad load{};
    load.fmv_skip = true;
    std::string out;
    for (int i = 0; i < n; ++i) out += frame_drop_present(&load, nullptr) ? '.' : 'P';
    return out;
}

TEST(PauseResume, LeavingAPauseRestartsThePresentDrops)
{
    const uint8_t headless = g_headless;
    g_headless = 1;
    const PsxDiagServices diag = g_diag_services;
    frame_loading_reset();
    const std::string one_in_thirty = std::string(29, '.') + "P";
    EXPECT_EQ(presents(30), one_in_thirty);
    presents(10);

    g_diag_services.debug_server_poll = [] { psx_host_pause_pop(); };
    ASSERT_GT(psx_host_pause_push("test"), 0);
    host_pause_loop();
    EXPECT_EQ(psx_host_pause_depth(), 0);
    EXPECT_EQ(presents(30), one_in_thirty) << "the count starts again after the pause";

    g_diag_services = diag;
    g_headless = headless;
    frame_loading_reset();
}

}  // namespace
