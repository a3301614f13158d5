/*
 * Gives each test an initialised video layer and a fresh 640 by 480 window, while one TestDisplay
 * serves the whole suite. The display is made before the first test, so its choice of DISPLAY or
 * SDL driver is in the environment by the time video_init runs.
 */
#pragma once
// Fixture for tests that present into a real window on a private X server.
#include <gtest/gtest.h>

#include <memory>

#include "platform/platform_video.h"
#include "present/software_present.h"
#include "present/video_state.h"
#include "tests/present/test_display.h"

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
        sw_present_release();
        platform::window_destroy(sdl_window);
        sdl_window = nullptr;
        platform::video_quit();
    }

    static inline std::unique_ptr<TestDisplay> display_;
};
