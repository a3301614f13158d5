// The render-pass, stereo, frame-trace and XR debug commands over a real socket.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/debug_server.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/render/passes/frame_trace.h"
#include "tests/support/debug_client.h"
#include "tests/support/polled_debug_server.h"

namespace {

class RenderPassCommands : public PolledDebugServer {};

TEST_F(RenderPassCommands, FrameTraceExportsEitherForm)
{
    psx_frame_trace_set_enabled(1);
    psx_frame_trace_reset();
    psx_frame_trace_open();
    psx_frame_trace_add(0, 1000);
    psx_frame_trace_commit();
    const std::string json = ask("{\"cmd\":\"frame_trace\",\"id\":4}");
    EXPECT_EQ(json.rfind("{\"id\":4,\"ok\":true,\"enabled\":1,\"capacity\":2048,\"count\":1,\"dropped\":0,\"missing\":0,"
                         "\"format\":\"json\",\"max\":240,\"trace\":{\"enabled\":1,",
                         0),
              0u)
        << json;
    const std::string chrome = ask("{\"cmd\":\"frame_trace\",\"id\":5,\"format\":\"chrome\",\"max\":0}");
    EXPECT_NE(chrome.find("\"format\":\"chrome\",\"max\":0,\"trace\":{\"traceEvents\":[{\"name\":\"guest_sim\""),
              std::string::npos)
        << chrome;
}

TEST_F(RenderPassCommands, StereoDumpRefusesWhatIsNotAFolder)
{
    EXPECT_EQ(ask("{\"cmd\":\"stereo_dump\",\"id\":1}"), "{\"id\":1,\"ok\":false,\"error\":\"missing path\"}\n");
    EXPECT_EQ(ask("{\"cmd\":\"stereo_dump\",\"id\":2,\"path\":\".\",\"count\":101}"),
              "{\"id\":2,\"ok\":false,\"error\":\"count must be 1..100\"}\n");
    EXPECT_EQ(ask("{\"cmd\":\"stereo_dump\",\"id\":3,\"path\":\"nonexistent/folder\"}"),
              "{\"id\":3,\"ok\":false,\"error\":\"path is not a folder\"}\n");
    EXPECT_EQ(ask("{\"cmd\":\"stereo_dump\",\"id\":4,\"path\":\".\",\"count\":3}"),
              "{\"id\":4,\"ok\":true,\"count\":3}\n");
    // Like every command that writes files, only folders inside the working directory.
    EXPECT_EQ(ask("{\"cmd\":\"stereo_dump\",\"id\":5,\"path\":\"/tmp\"}"),
              "{\"id\":5,\"ok\":false,\"error\":\"path must be relative and inside the working directory\"}\n");
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_dump\",\"id\":6,\"path\":\"../x\"}"),
              "{\"id\":6,\"ok\":false,\"error\":\"path must be relative and inside the working directory\"}\n");
}

TEST_F(RenderPassCommands, PassDumpArmsAFolderAndCancels)
{
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_dump\",\"id\":1,\"count\":2}"),
              "{\"id\":1,\"ok\":false,\"error\":\"missing path\"}\n");
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_dump\",\"id\":2,\"path\":\"nonexistent/folder\"}"),
              "{\"id\":2,\"ok\":false,\"error\":\"path is not a folder\"}\n");
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_dump\",\"id\":3,\"path\":\".\",\"count\":2}"),
              "{\"id\":3,\"ok\":true,\"count\":2}\n");
    // A count of 0 cancels, whatever the folder.
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_dump\",\"id\":4,\"path\":\"nonexistent/folder\",\"count\":0}"),
              "{\"id\":4,\"ok\":true,\"count\":0}\n");
}

TEST_F(RenderPassCommands, RefusalSwitchAndXrControl)
{
    // No renderer in this process: the status says the renderer is missing.
    EXPECT_EQ(ask("{\"cmd\":\"render_pass_refuse\",\"id\":6,\"on\":1}"), "{\"id\":6,\"ok\":true,\"on\":1,\"status\":1}\n");
    EXPECT_EQ(ask("{\"cmd\":\"openxr_control\",\"id\":7,\"enable\":1}"),
              "{\"id\":7,\"ok\":false,\"error\":\"OpenXR enable refused (not compiled or rendering)\"}\n");
    const std::string stats = ask("{\"cmd\":\"openxr_control\",\"id\":8,\"enable\":0}");
    EXPECT_EQ(stats.rfind("{\"id\":8,\"ok\":true,\"compiled\":0,\"enabled\":0,", 0), 0u) << stats;
    EXPECT_NE(stats.find("\"stage\":\"not_compiled\""), std::string::npos) << stats;
    const std::string pass_stats = ask("{\"cmd\":\"render_pass_stats\",\"id\":9}");
    EXPECT_NE(pass_stats.find("\"dropped\":{\"spu\":0,\"cd\":0,\"timer\":0,\"dma\":0,\"gpu\":0,\"other\":0}"),
              std::string::npos)
        << pass_stats;
    // Each device's dropped-write count under its own name.
    for (int reason = 0; reason < 6; ++reason) g_render_pass_dropped_writes[reason] = uint64_t(reason + 1);
    const std::string counted = ask("{\"cmd\":\"render_pass_stats\",\"id\":9}");
    for (uint64_t& count : g_render_pass_dropped_writes) count = 0;
    EXPECT_NE(counted.find("\"dropped\":{\"spu\":1,\"cd\":2,\"timer\":3,\"dma\":4,\"gpu\":5,\"other\":6}"),
              std::string::npos)
        << counted;
    EXPECT_NE(pass_stats.find(",\"admission\":{\"plans\":0,"), std::string::npos) << pass_stats;
    EXPECT_NE(pass_stats.find(",\"last_failure\":null,"), std::string::npos) << pass_stats;
}

}  // namespace
