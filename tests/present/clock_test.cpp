#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/fibers.h"
#include "present/host_clock.h"

namespace {

TEST(HostClock, MonotonicMillisecondsNeverGoBackwards)
{
    uint64_t prev = psx_host_mono_ms();
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = psx_host_mono_ms();
        ASSERT_GE(now, prev);
        prev = now;
    }
}

TEST(HostClock, SleepsLastAtLeastTheirTime)
{
    psx_host_sleep_ms(0);
    psx_host_sleep_micros(0);
    auto t1 = std::chrono::steady_clock::now();
    psx_host_sleep_ms(3);
    auto t2 = std::chrono::steady_clock::now();
    psx_host_sleep_micros(1500);
    auto t3 = std::chrono::steady_clock::now();
    EXPECT_GE(t2 - t1, std::chrono::milliseconds(3));
    EXPECT_GE(t3 - t2, std::chrono::microseconds(1500));
}

TEST(HostClock, GameModeDecision)
{
    const struct {
        PsxGameModeEnv env;
        int answer;
        const char* source;
    } cases[] = {
        {{"0", "gamescope", "wayland-1", "1", 1}, 1, "--game-mode"},
        {{"1", "gamescope", nullptr, "1", 0}, 0, "--no-game-mode"},
        {{"00", nullptr, nullptr, nullptr, -1}, 1, "PSX_GAME_MODE"},
        {{"0", "gamescope", nullptr, nullptr, -1}, 0, "PSX_GAME_MODE"},
        {{"", "KDE:gamescope", nullptr, nullptr, -1}, 1, "gamescope session"},
        {{nullptr, "GNOME", "gamescope-0", nullptr, -1}, 1, "gamescope session"},
        {{nullptr, "GNOME", "", "1", -1}, 1, "Steam gamepad session"},
        {{nullptr, "GNOME", nullptr, "10", -1}, 0, "desktop"},
    };
    for (const auto& c : cases) {
        const char* source = nullptr;
        EXPECT_EQ(psx_game_mode_detect(&c.env, &source), c.answer) << c.source;
        EXPECT_STREQ(source, c.source);
    }
    const char* source = nullptr;
    EXPECT_EQ(psx_game_mode_detect(nullptr, &source), 0);
    EXPECT_STREQ(source, "no environment");
}

TEST(HostClock, WaitUntilReachesTheTargetButNeverPastTheCap)
{
    const uint64_t f = 1000000000ull;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t now = uint64_t(ts.tv_sec) * f + uint64_t(ts.tv_nsec);
    const uint64_t target = now + 2000000;  // 2 ms ahead
    const uint64_t waited = psx_host_wait_until(target, f, f);
    EXPECT_GT(waited, 0u);
    EXPECT_LT(waited, f) << "the ticks waited, not a clock reading";
    clock_gettime(CLOCK_MONOTONIC, &ts);
    EXPECT_GE(uint64_t(ts.tv_sec) * f + uint64_t(ts.tv_nsec), target);  // however late the wait began
    auto t0 = std::chrono::steady_clock::now();
    psx_host_wait_until(now + 10 * f, f, 1000000);  // capped at 1 ms
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(psx_host_wait_until(now, f, 10 * f), 0u) << "a deadline already passed does not wait";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

struct PingPong {
    PsxFiber* main = nullptr;
    PsxFiber* worker = nullptr;
    std::vector<int> trace;
};

void worker_body(void* arg)
{
    auto* p = static_cast<PingPong*>(arg);
    for (int i = 0; i < 3; ++i) {
        p->trace.push_back(10 + i);
        EXPECT_EQ(psx_fiber_current(), p->worker);
        psx_fiber_switch(p->main);
    }
    for (;;) psx_fiber_switch(p->main);
}

TEST(HostFibers, FibersSwitchBackAndForthOnTheirOwnStacks)
{
    PingPong p;
    p.main = psx_fiber_convert_thread();
    ASSERT_NE(p.main, nullptr);
    EXPECT_EQ(psx_fiber_convert_thread(), p.main);
    EXPECT_EQ(psx_fiber_current(), p.main);
    p.worker = psx_fiber_create(4096, worker_body, &p);
    ASSERT_NE(p.worker, nullptr);
    for (int i = 0; i < 3; ++i) {
        p.trace.push_back(i);
        psx_fiber_switch(p.worker);
        EXPECT_EQ(psx_fiber_current(), p.main);
    }
    EXPECT_EQ(p.trace, (std::vector<int>{0, 10, 1, 11, 2, 12}));
    psx_fiber_destroy(p.worker);

    // Switching to the running fiber or to nothing is a no-op.
    psx_fiber_switch(p.main);
    psx_fiber_switch(nullptr);
    EXPECT_EQ(psx_fiber_current(), p.main);
    psx_fiber_destroy(nullptr);
}

TEST(HostFibers, StackSizeHasAFloorOf128KiB)
{
    PsxFiber* small = psx_fiber_create(4096, worker_body, nullptr);
    PsxFiber* exact = psx_fiber_create(131073, worker_body, nullptr);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(psx_fiber_stack_size(small), 131072u);
    EXPECT_EQ(psx_fiber_stack_size(exact), 131073u);
    psx_fiber_destroy(small);
    psx_fiber_destroy(exact);
}

}  // namespace
