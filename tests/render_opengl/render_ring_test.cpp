// The render-thread command ring on its own: record sizes and refusals, the
// padding record at the wrap, frame accounting, context hand-over and the
// report of a producer wait that does not end.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/render/opengl/thread/render_ring.h"

namespace {

struct Seen {
    uint32_t size, payload_bytes, seq;
    int16_t opcode;
};

std::mutex s_log_mutex;
std::vector<Seen> s_seen;
std::atomic<bool> s_hold{false};  // set by a test to stop the render thread inside a record
std::atomic<int> s_ctx_takes{0}, s_ctx_releases{0};

std::atomic<int> s_holders{1};            // threads with the context current
std::atomic<bool> s_two_holders{false};   // set when a take finds it current elsewhere
std::atomic<int> s_ticks{0};
std::atomic<uint64_t> s_tick_asked{0}, s_first_tick_at{0};

void exec(void*, const RenderCommand* h, const void*)
{
    while (s_hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (h->opcode == 5) {  // asks for a tick a little later
        s_tick_asked = rt_now_ns() + 2'000'000;
        rt_tick_at(s_tick_asked);
    }
    std::lock_guard<std::mutex> lock(s_log_mutex);
    s_seen.push_back({h->size, h->payload_bytes, h->seq, h->opcode});
}

void ctx(void*, int32_t take)
{
    (take ? s_ctx_takes : s_ctx_releases)++;
    if (take && s_holders.fetch_add(1) >= 1) s_two_holders = true;
    if (!take) s_holders.fetch_sub(1);
}

// The first tick asks for one more 2 ms later, the second for none.
uint64_t tick(void*, uint64_t now)
{
    if (s_ticks.fetch_add(1) == 0) {
        s_first_tick_at = now;
        return now + 2'000'000;
    }
    return 0;
}

class RingTest : public ::testing::Test {
protected:
    void start(uint64_t bytes, int frames_ahead = 2, uint64_t (*tick_fn)(void*, uint64_t) = nullptr)
    {
        s_seen.clear();
        s_ctx_takes = s_ctx_releases = 0;
        s_holders = 1;
        s_two_holders = false;
        s_ticks = 0;
        RtConfig c{bytes, frames_ahead, exec, ctx, nullptr, tick_fn};
        ASSERT_EQ(rt_start(&c), 1);
    }
    void TearDown() override
    {
        rt_stop();
        rt_set_stuck_report_ns(0);
    }
    static void* record(uint32_t payload)
    {
        void* p = rt_cmd_begin(1, 0, payload);
        if (p) rt_cmd_commit();
        return p;
    }
    static std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> lock(s_log_mutex);
        return s_seen;
    }
};

TEST_F(RingTest, RecordsAreHeaderPlusPayloadRoundedTo16)
{
    start(RT_MIN_RING_BYTES);
    const uint32_t payloads[] = {0, 1, 17, 24, 88};  // 24: a VRAM peek, 88: a present without images
    const uint32_t sizes[] = {16, 32, 48, 48, 112};
    for (uint32_t p : payloads) ASSERT_NE(record(p), nullptr);
    rt_drain();
    const std::vector<Seen> s = seen();
    ASSERT_EQ(s.size(), 5u);
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i].size, sizes[i]);
        EXPECT_EQ(s[i].payload_bytes, payloads[i]);
        EXPECT_EQ(s[i].seq, i);
    }
    RtStats st{};
    rt_get_stats(&st);
    EXPECT_EQ(st.records, 5u);
    EXPECT_EQ(st.bytes, 16u + 32 + 48 + 48 + 112);
}

TEST_F(RingTest, HalfTheRingIsTheLargestRecord)
{
    start(32u << 20);
    EXPECT_NE(record((16u << 20) - 16), nullptr);  // 16 MiB in all
    EXPECT_EQ(record(16u << 20), nullptr);         // 16 MiB + 16
    RtStats st{};
    rt_get_stats(&st);
    EXPECT_EQ(st.oversize, 1u);
    EXPECT_EQ(st.records, 1u);
    // Refusals that are not about size are not counted.
    EXPECT_EQ(rt_cmd_begin(0, 0, 4), nullptr);
    ASSERT_NE(rt_cmd_begin(2, 0, 4), nullptr);
    EXPECT_EQ(rt_cmd_begin(3, 0, 4), nullptr);  // one record open at a time
    rt_cmd_commit();
    rt_get_stats(&st);
    EXPECT_EQ(st.oversize, 1u);
    EXPECT_EQ(st.records, 2u);
}

TEST_F(RingTest, ARecordThatWouldCrossTheEndStartsAgainAfterAPaddingRecord)
{
    start(RT_MIN_RING_BYTES);
    uint8_t* first = static_cast<uint8_t*>(record(64 * 1024 - 16));
    ASSERT_NE(first, nullptr);
    uint8_t* base = first - 16;
    for (int i = 1; i < 15; ++i) ASSERT_NE(record(64 * 1024 - 16), nullptr);
    // 64 KiB are left; a record of 64 KiB + 16 cannot end inside them.
    uint8_t* wrapped = static_cast<uint8_t*>(record(64 * 1024));
    ASSERT_EQ(wrapped, base + 16);
    RenderCommand pad{};
    std::memcpy(&pad, base + 15 * 64 * 1024, sizeof pad);
    EXPECT_EQ(pad.opcode, 0);
    EXPECT_EQ(pad.size, 64u * 1024);
    EXPECT_EQ(pad.seq, 0u);
    EXPECT_EQ(pad.flags, 0);
    rt_drain();
    const std::vector<Seen> s = seen();
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(s.back().seq, 15u);  // the padding took no sequence number
    EXPECT_EQ(s.back().size, 64u * 1024 + 16);
}

TEST_F(RingTest, FramesEndedWhileHeldCompleteAtOnceAndAcquiresAreRecorded)
{
    start(RT_MIN_RING_BYTES);
    rt_acquire(nullptr);
    EXPECT_EQ(rt_held(), 1);
    // Taken by the render thread at its start, released when it parked, taken here.
    EXPECT_EQ(s_ctx_takes, 2);
    EXPECT_EQ(s_ctx_releases, 2);  // the starting thread's and the parked render thread's
    rt_acquire("again");           // nested: nothing happens
    rt_frame_end();
    RtStats st{};
    rt_get_stats(&st);
    EXPECT_EQ(st.frames_submitted, 1u);
    EXPECT_EQ(st.frames_completed, 1u);
    EXPECT_EQ(st.acquires, 1u);
    RtAcquireEvent ev[16];
    ASSERT_EQ(rt_acquire_events(ev, 16), 1);
    EXPECT_STREQ(ev[0].name, "?");
    rt_release();
    static std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back("entry " + std::to_string(i));
    for (int i = 0; i < 99; ++i) {
        rt_acquire(names[i].c_str());
        rt_release();
    }
    ASSERT_EQ(rt_acquire_events(ev, 16), 16);
    EXPECT_STREQ(ev[0].name, "entry 98");
    EXPECT_STREQ(ev[15].name, "entry 83");
    EXPECT_EQ(rt_acquire_events(ev, 0), 0);
    ASSERT_EQ(rt_acquire_events(ev, 1), 1);
    EXPECT_STREQ(ev[0].name, "entry 98");
    // A release without a hold is ignored.
    rt_get_stats(&st);
    const int releases = s_ctx_releases;
    rt_release();
    RtStats now{};
    rt_get_stats(&now);
    EXPECT_EQ(now.releases, st.releases);
    EXPECT_EQ(s_ctx_releases, releases);
}

// Hand-overs back and forth with records between them: the context is never
// current on the producer and the render thread at once.
TEST_F(RingTest, TheContextIsCurrentOnOneThreadAtATime)
{
    start(RT_MIN_RING_BYTES);
    for (int i = 0; i < 50; ++i) {
        record(64);
        rt_acquire("turn");
        EXPECT_EQ(s_holders, 1);
        rt_release();
        rt_frame_end();
    }
    rt_stop();
    EXPECT_FALSE(s_two_holders);
    EXPECT_EQ(s_holders, 1) << "the caller has it after the stop";
}

// The tick runs when the time asked for on the render thread comes, also while
// the ring is idle, and again at the time it returns; a time asked for off the
// render thread is ignored.
TEST_F(RingTest, TheTickRunsAtTheTimesAskedFor)
{
    start(RT_MIN_RING_BYTES, 2, tick);
    rt_tick_at(1);  // not the render thread: nothing
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(s_ticks, 0);
    ASSERT_NE(rt_cmd_begin(5, 0, 0), nullptr);
    rt_cmd_commit();
    rt_frame_end();  // wakes the render thread
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (s_ticks < 2 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(s_ticks, 2);
    EXPECT_GE(s_first_tick_at.load(), s_tick_asked.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(s_ticks, 2) << "no third tick was asked for";
}

// After a stop every entry is a harmless no-op.
TEST_F(RingTest, AStoppedRingRefusesQuietly)
{
    start(RT_MIN_RING_BYTES);
    rt_stop();
    EXPECT_EQ(rt_cmd_begin(1, 0, 4), nullptr);
    rt_cmd_commit();
    rt_frame_end();
    rt_drain();
    rt_acquire("stopped");
    EXPECT_EQ(rt_held(), 0);
    rt_release();
    EXPECT_EQ(rt_frames_ahead(), 0);
    EXPECT_EQ(s_holders, 1);
}

TEST_F(RingTest, StoppingWhileHeldLeavesTheContextWithTheCaller)
{
    start(RT_MIN_RING_BYTES);
    rt_acquire("held");
    const int takes = s_ctx_takes, releases = s_ctx_releases;
    rt_stop();
    EXPECT_EQ(rt_running(), 0);
    EXPECT_EQ(s_ctx_takes, takes);  // no hand-back: the caller has it already
    EXPECT_EQ(s_ctx_releases, releases);
}

TEST_F(RingTest, WithOneFrameInFlightTheProducerWaitsForThePreviousFrame)
{
    start(RT_MIN_RING_BYTES, 1);
    for (int f = 0; f < 20; ++f) {
        for (int i = 0; i < 10; ++i) record(64);
        rt_frame_end();
        EXPECT_EQ(rt_frames_ahead(), 0);
    }
    rt_drain();
    EXPECT_EQ(seen().size(), 200u);
}

TEST_F(RingTest, AProducerWaitPastTheLimitSaysSoOnceAndDropsNothing)
{
    rt_set_stuck_report_ns(100'000'000);
    start(RT_MIN_RING_BYTES);
    // Standard output goes to a pipe; the render thread stays stopped until the
    // report has come through it, however slowly this machine runs.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[1]);
    s_hold = true;
    std::string out;
    std::thread reader([&] {
        char buf[256];
        pollfd p{pipe_fds[0], POLLIN, 0};
        for (;;) {
            if (poll(&p, 1, 30'000) <= 0) {
                s_hold = false;  // no report after 30 s: let the test fail instead of hanging
                continue;
            }
            const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
            if (out.find('\n') != std::string::npos) s_hold = false;
        }
    });
    for (int i = 0; i < 40; ++i) ASSERT_NE(record(32 * 1024), nullptr);  // more than the ring holds
    rt_drain();
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);  // closes the pipe's last writer: the reader ends
    close(saved_stdout);
    reader.join();
    close(pipe_fds[0]);
    s_hold = false;
    EXPECT_EQ(out, "lumivane: render thread stuck: the ring space wait has lasted 0.1 s; still waiting\n");
    const std::vector<Seen> s = seen();
    ASSERT_EQ(s.size(), 40u);
    for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].seq, i);
}

}  // namespace
