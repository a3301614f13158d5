/*
 * Gives a suite one shared display, and each test its own video start and a new 640x480 window in
 * sdl_window, with g_headless cleared.
 */
#pragma once
// Fixture for tests that present into a real window on a private X server.
#include <gtest/gtest.h>

#include <memory>

#include "host/host_sw_present.h"
#include "host/host_video_globals.h"
#include "platform/platform_video.h"
#include "tests/host_present/test_display.h"

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = std::make_unique<TestDisplay>(); }
    static void TearDownTestSuite() { display_.reset(); }

    void SetUp() override
    {
        std::string err;
        ASSERT_TRUE(platform::video_init(&err)) << err;
        sdl_window = platform::window_create("present test", 640, 480, false, &err);
        ASSERT_NE(sdl_window, nullptr) << err;
        g_headless = false;
    }

    void TearDown() override
    {
        // The order undoes SetUp backwards: the presenter lets go while its window still exists,
        // and the window goes before video shuts down.
        sw_present_release();
        platform::window_destroy(sdl_window);
        sdl_window = nullptr;
        platform::video_quit();
    }

    static inline std::unique_ptr<TestDisplay> display_;
};
