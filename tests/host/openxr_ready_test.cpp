#include <gtest/gtest.h>

#include <cstdint>

#include "host/openxr_ready.h"

// Each start-up load request gets a new, never-zero id, so the receipt tells a
// new request from the one it has already answered.
TEST(OpenXrReady, LoadRequestsAreNumberedAndCarryTheirExecution)
{
    const OpenXrReadyLoadRequest saved = g_openxr_ready_load_request;
    const uint64_t saved_execution = g_openxr_ready_execution_generation;
    g_openxr_ready_execution_generation = 5;
    g_openxr_ready_load_request.id = 41;
    openxr_ready_record_load_request(3, nullptr);
    EXPECT_EQ(g_openxr_ready_load_request.id, 42u);
    EXPECT_EQ(g_openxr_ready_load_request.execution, 5u);
    EXPECT_EQ(g_openxr_ready_load_request.slot, 3);
    EXPECT_EQ(g_openxr_ready_load_request.error, nullptr);

    g_openxr_ready_load_request.id = UINT64_MAX;
    openxr_ready_record_load_request(-1, "state_load_request_invalid");
    EXPECT_EQ(g_openxr_ready_load_request.id, 1u) << "0 is skipped when the counter wraps";
    EXPECT_EQ(g_openxr_ready_load_request.slot, -1);
    EXPECT_STREQ(g_openxr_ready_load_request.error, "state_load_request_invalid");

    g_openxr_ready_load_request = saved;
    g_openxr_ready_execution_generation = saved_execution;
}
