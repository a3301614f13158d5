/*
 * Runs the host clock, sleep, game-mode and fiber functions against the real kernel and C library
 * instead of fakes. The timing tests read a clock, make the call and read again; lower bounds are
 * exact, while limits on how long a call may take are loose enough for a busy machine. The fiber
 * tests hand a trace through the body's void pointer, and the order of the numbers in it shows
 * which side ran when. Two tests run in a child process, because one leaves a thread asleep and
 * the other measures the heap.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fibers.h"
#include "present/host_clock.h"

namespace {

// Rounds down to whole milliseconds: 12 s and 345,999,999 ns give 12345. The seconds are widened
// to 64 bits before they are multiplied.
uint64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

TEST(HostClock, MonotonicMillisecondsNeverGoBackwards)
{
    uint64_t prev = psx_host_mono_ms();
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = psx_host_mono_ms();
        ASSERT_GE(now, prev);
        prev = now;
    }
    // The monotonic clock itself, in whole milliseconds, at several points within the second.
    for (int i = 0; i < 8; ++i) {
        // The reading must fall between two of our own. That holds only if both sides use the same
        // clock and both round down; rounding to the nearest could put it 1 ms past the second
        // one.
        const uint64_t before = monotonic_ms();
        const uint64_t ms = psx_host_mono_ms();
        EXPECT_GE(ms, before);
        EXPECT_LE(ms, monotonic_ms());
        psx_host_sleep_micros(37000);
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
    // The shortest requests still sleep.
    psx_host_sleep_ms(1);
    const auto t4 = std::chrono::steady_clock::now();
    psx_host_sleep_micros(1);
    const auto t5 = std::chrono::steady_clock::now();
    EXPECT_GE(t4 - t3, std::chrono::milliseconds(1));
    EXPECT_GE(t5 - t4, std::chrono::microseconds(1));
}

// Incremented inside a signal handler, where taking a lock would not be allowed.
std::atomic<int> s_interruptions{0};
void count_interruption(int) { s_interruptions.fetch_add(1); }

// Signals that interrupt a sleep every 2 ms do not shorten it, and each
// restart sleeps only what was left. The sender gives up after 8 s.
TEST(HostClock, SleepsOutlastTheSignalsThatInterruptThem)
{
    struct sigaction on{}, old{};
    // A handler is needed: by default SIGUSR1 would end the process, and an ignored signal would
    // not interrupt the sleep.
    on.sa_handler = count_interruption;
    sigemptyset(&on.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &on, &old), 0);
    // Runs one sleep while a second thread keeps signalling this one, and returns the time since
    // just before that thread started. It takes a plain function pointer, so the lambdas passed in
    // cannot capture anything.
    const auto sleep_under_signals = [](void (*sleep)()) {
        std::atomic<bool> done{false};
        // Taken here and not in the sender, where it would name the sender itself.
        const pthread_t sleeper = pthread_self();
        const auto t0 = std::chrono::steady_clock::now();
        std::thread sender([&] {
            // If each restart slept the full 60 ms again, a signal every 2 ms would keep the sleep
            // from ending. The 8 s limit lets it finish then, just over the bound checked below,
            // so the test fails instead of hanging.
            while (!done.load() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(8)) {
                pthread_kill(sleeper, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // Drops signals counted before the sleep begins, and those of the previous run.
        s_interruptions = 0;
        sleep();
        const auto took = std::chrono::steady_clock::now() - t0;
        done = true;
        // The sender uses this call's locals by reference, so it must be finished before they go.
        sender.join();
        // Without an interruption the run would prove nothing about restarts.
        EXPECT_GT(s_interruptions.load(), 0);
        return took;
    };
    const auto ms_took = sleep_under_signals([] { psx_host_sleep_ms(60); });
    EXPECT_GE(ms_took, std::chrono::milliseconds(60));
    EXPECT_LT(ms_took, std::chrono::seconds(8)) << "each restart sleeps only the time left";
    const auto us_took = sleep_under_signals([] { psx_host_sleep_micros(60000); });
    EXPECT_GE(us_took, std::chrono::milliseconds(60));
    EXPECT_LT(us_took, std::chrono::seconds(8));
    // Only after both senders are joined: a late SIGUSR1 under the default action would end the
    // process.
    sigaction(SIGUSR1, &old, nullptr);
}

// What a sleeping thread asked the kernel for: the request that its
// nanosleep or clock_nanosleep call points at, read in the same process.
bool sleep_request_of(pid_t tid, timespec* out)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    std::vector<unsigned long> args(4);
    // The file gives the call number in decimal and its arguments in hex. For a thread that is
    // running it holds a word instead of a number, so the read fails and the caller tries again.
    if (!(f >> nr >> std::hex >> args[0] >> args[1] >> args[2] >> args[3])) return false;
    // The request is the first argument of nanosleep but the third of clock_nanosleep, after the
    // clock and the flags. Any other call gives 0 and counts as not asleep.
    const unsigned long req = nr == SYS_nanosleep ? args[0] : nr == SYS_clock_nanosleep ? args[2] : 0;
    if (!req) return false;
    *out = *reinterpret_cast<const timespec*>(req);
    return true;
}

// A sleep of 5,000,000 ms is cut to 1000 s. Seen in a process of its own,
// which ends with the sleeper still asleep.
TEST(HostClock, ALongSleepIsCutToAThousandSeconds)
{
    // This style starts the test program afresh for the child rather than carrying on in a fork of
    // a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<pid_t> tid{0};
            std::atomic<bool> woke{false};
            std::thread sleeper([&] {
                // Published before the sleep starts; the polling loop takes 0 to mean that the
                // thread has not got this far.
                tid = pid_t(syscall(SYS_gettid));
                psx_host_sleep_ms(5000000);
                woke = true;
            });
            sleeper.detach();
            timespec req{};
            bool seen = false;
            for (int i = 0; i < 2000 && !seen && !woke; ++i) {
                // Up to 2000 polls of 5 ms allow at least 10 s for the sleeper to reach the
                // kernel.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                seen = tid && sleep_request_of(tid, &req);
            }
            if (!seen) std::fprintf(stderr, woke ? "the sleep ended at once\n" : "no sleep seen\n");
            std::_Exit(seen && req.tv_sec == 1000 && req.tv_nsec == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(HostClock, GameModeDecision)
{
    // The rows show the precedence. A last field of 1 or 0 beats everything and -1 leaves it open;
    // then a non-empty first string decides, where "0" is off but "00" is on; then come the
    // gamescope signs, and then the fourth string, which counts as "1" but not as "10".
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
        {{nullptr, nullptr, "gamescope-0", nullptr, -1}, 1, "gamescope session"},
        {{nullptr, nullptr, nullptr, nullptr, -1}, 0, "desktop"},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so that the previous row's answer cannot pass for this one's.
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
    // One tick is a nanosecond here, so targets compare directly with CLOCK_MONOTONIC. The third
    // argument of the wait is its cap, also in ticks.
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
    // The target is about 10 s away and the cap is 1,000,000 ticks, or 1 ms. The 2 s limit below
    // tells the two apart.
    EXPECT_GE(psx_host_wait_until(now + 10 * f, f, 1000000), 1000000u) << "capped at 1 ms, but waited that";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    t0 = std::chrono::steady_clock::now();
    // This reading dates from before the waits above, so it has passed by now.
    EXPECT_EQ(psx_host_wait_until(now, f, 10 * f), 0u) << "a deadline already passed does not wait";
    EXPECT_EQ(psx_host_wait_until(now + 20000000, 0, f), 0u) << "no frequency: no wait";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// The wait sleeps through most of its time rather than spinning: a 300 ms
// wait costs far less than half of it in CPU time.
TEST(HostClock, WaitUntilSleepsMostOfTheWay)
{
    const uint64_t f = 1000000000ull;
    timespec ts{}, cpu0{}, cpu1{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t target = uint64_t(ts.tv_sec) * f + uint64_t(ts.tv_nsec) + 300000000ull;
    // This clock advances only while the thread itself runs: spinning for the whole wait would
    // cost about 0.3 s, sleeping next to nothing.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    const uint64_t waited = psx_host_wait_until(target, f, f);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    // The nanosecond difference may be negative and the sum still holds: from 1.9 s to 2.1 s is 1
    // - 0.8 = 0.2.
    const double cpu = double(cpu1.tv_sec - cpu0.tv_sec) + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    EXPECT_GT(waited, 0u);
    EXPECT_LT(cpu, 0.15);
}

// Shared by the thread's fiber and the worker. They take turns on one thread, so it needs no lock,
// but both pointers must be set before the first switch.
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
    // Keeps the body from returning: any switch after the third comes straight back.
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
    // Each round adds the thread's number and then the worker's, whose loop counter survives on
    // its own stack between switches.
    EXPECT_EQ(p.trace, (std::vector<int>{0, 10, 1, 11, 2, 12}));
    // The worker is destroyed while suspended in its third switch, not after finishing.
    psx_fiber_destroy(p.worker);

    // Switching to the running fiber or to nothing is a no-op.
    psx_fiber_switch(p.main);
    psx_fiber_switch(nullptr);
    EXPECT_EQ(psx_fiber_current(), p.main);
    psx_fiber_destroy(nullptr);
}

TEST(HostFibers, StackSizeHasAFloorOf128KiB)
{
    // Neither body ever runs, so the null argument is never used.
    PsxFiber* small = psx_fiber_create(4096, worker_body, nullptr);
    // One byte over 128 KiB, to show that larger sizes are kept exactly and not rounded up.
    PsxFiber* exact = psx_fiber_create(131073, worker_body, nullptr);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(psx_fiber_stack_size(small), 131072u);
    EXPECT_EQ(psx_fiber_stack_size(exact), 131073u);
    psx_fiber_destroy(small);
    psx_fiber_destroy(exact);
    EXPECT_EQ(psx_fiber_stack_size(nullptr), 0u);
    EXPECT_EQ(psx_fiber_stack_size(psx_fiber_convert_thread()), 0u) << "the thread's own fiber has no stack of ours";
}

// A fiber that destroys itself and the thread's fiber (both refused), then
// fills fresh heap blocks so that freed fibers could not go unnoticed.
void destroys_itself_and_the_thread(void* arg)
{
    auto* p = static_cast<PingPong*>(arg);
    for (;;) {
        psx_fiber_destroy(p->worker);
        psx_fiber_destroy(p->main);
        // 97 blocks of 512 to 2048 bytes, deliberately never freed: any freed memory they reuse is
        // overwritten with 0xFF, which would upset the switch below.
        for (size_t n = 512; n <= 2048; n += 16) std::memset(std::malloc(n), 0xFF, n);
        p->trace.push_back(30);
        psx_fiber_switch(p->main);
    }
}

// Destroying a fiber gives its stack back; the running fiber and the
// thread's own are never destroyed. In a process of its own, for a heap that
// no other thread uses.
TEST(HostFibers, DestroyFreesAFiberButNotTheRunningOneNorTheThreads)
{
    // The child exits with 2 if destroying the spare fiber does not lower malloc's count of mapped
    // bytes by its 1 MiB stack, and with 1 if the trace or the current fiber is wrong. The second
    // switch resumes the body inside its loop, so both refusals are tried twice.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PingPong p;
            p.main = psx_fiber_convert_thread();
            PsxFiber* spare = psx_fiber_create(1 << 20, worker_body, &p);
            const size_t mapped = mallinfo2().hblkhd;
            psx_fiber_destroy(spare);
            if (mapped - mallinfo2().hblkhd < (1u << 20)) std::_Exit(2);
            p.worker = psx_fiber_create(1 << 20, destroys_itself_and_the_thread, &p);
            psx_fiber_switch(p.worker);
            psx_fiber_switch(p.worker);
            std::_Exit(p.trace == std::vector<int>{30, 30} && psx_fiber_current() == p.main ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A thread that never made itself a fiber can switch to one: the switch makes
// it the thread's fiber first, and the fiber comes back to it.
void back_to_the_thread(void* arg)
{
    for (;;) {
        static_cast<std::vector<int>*>(arg)->push_back(20);
        // Called from inside a fiber, the conversion returns the thread's own fiber, not the
        // running one, so the body finds its way back without being given a pointer.
        psx_fiber_switch(psx_fiber_convert_thread());
    }
}

TEST(HostFibers, TheFirstSwitchOfAThreadMakesItAFiber)
{
    // A new thread is needed because earlier tests may already have converted the main one.
    std::thread([] {
        EXPECT_EQ(psx_fiber_current(), nullptr);
        std::vector<int> trace;
        PsxFiber* worker = psx_fiber_create(0, back_to_the_thread, &trace);
        ASSERT_NE(worker, nullptr);
        psx_fiber_switch(worker);
        EXPECT_EQ(trace, std::vector<int>{20});
        // Checked before the conversion call below, which would itself make the thread a fiber and
        // hide a switch that had not.
        EXPECT_NE(psx_fiber_current(), nullptr);
        EXPECT_EQ(psx_fiber_current(), psx_fiber_convert_thread());
        psx_fiber_destroy(worker);
    }).join();
}

}  // namespace
