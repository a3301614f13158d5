// The frame's opt-in reports driven frame by frame: the periodic frame report,
// the runtime cadence lines and the benchmark window's one line, whose figures
// are checked against clocks read on both sides of each frame, and the FPS
// readout in a window's title, the status line and standard error.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "host/frame_reports.h"
#include "host/hotkeys.h"
#include "platform/platform.h"
#include "platform/platform_video.h"
#include "platform/platform_window.h"
#include "present/dynres.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/present_config.h"
#include "present/run_mode.h"
#include "present/runtime_perf.h"
#include "present/video_state.h"
#include "present/video_telemetry.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/audio_out/resampling_ring.h"
#include "runtime/devices/spu/audio_trace.h"
#include "runtime/hw/video_timing.h"
#include "runtime/render/opengl/thread/render_ring.h"
#include "runtime/native/fntrace.h"
#include "setup/overlay_capture/overlay_capture.h"
#include "setup/overlay_loader/overlay_loader_state.h"
#include "tests/config/temp_tree.h"

namespace {

using namespace std::chrono_literals;

// The number written right after `anchor` in the line (NaN when it is not there).
double field(const std::string& line, const std::string& anchor)
{
    const size_t at = line.find(anchor);
    if (at == std::string::npos) return std::nan("");
    return std::strtod(line.c_str() + at + anchor.size(), nullptr);
}

// The clock readings just before and after one call.
struct Stamp {
    uint64_t ms0, ms1, pc0, pc1;
};
template <typename F>
Stamp stamped(F&& call)
{
    Stamp s{platform::ticks_ms(), 0, platform::performance_counter(), 0};
    call();
    s.pc1 = platform::performance_counter();
    s.ms1 = platform::ticks_ms();
    return s;
}

// A printed figure lies between the values of the bounds, widened by its rounding.
void expect_between(double printed, double lo, double hi, double rounding, const char* what)
{
    EXPECT_GE(printed, std::min(lo, hi) - rounding) << what;
    EXPECT_LE(printed, std::max(lo, hi) + rounding) << what;
}

std::string line_with(const std::string& out, const std::string& start)
{
    const size_t at = out.find(start);
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
}

// Moves the overlay loader's counters that the reports read, each by its own
// step, and puts them back afterwards.
class LoaderCounters {
public:
    LoaderCounters() : g_(*overlay::detail::g), saved_(save()) {}
    ~LoaderCounters()
    {
        g_.nloaded_paths = saved_.loads;
        g_.stats.invalidations = saved_.invalidations;
        g_.stats.disp_native = saved_.native;
        g_.stats.miss[0][0] = saved_.miss;
        g_.stats.stale_blocked = saved_.stale;
        g_.stats.revalidations = saved_.revalidations;
        g_.shadow_calls = saved_.shadow_calls;
        g_.shadow_divs = saved_.shadow_divs;
        g_.detail.captured = saved_.captured;
        g_.detail.addr = saved_.addr;
        g_.hot[3].count = 0;
    }
    void add()
    {
        g_.nloaded_paths += 1;
        g_.stats.invalidations += 2;
        g_.stats.disp_native += 3;
        g_.stats.miss[0][0] += 4;
        g_.stats.stale_blocked += 5;
        g_.stats.revalidations += 6;
        g_.shadow_calls += 7;
        g_.shadow_divs += 8;
    }
    void hot(uint32_t entry, uint32_t count) { g_.hot[3] = {entry, count}; }
    void divergence(uint32_t addr)
    {
        g_.detail.captured = true;
        g_.detail.addr = addr;
    }

private:
    struct Saved {
        int loads;
        uint64_t invalidations, native, miss, stale, revalidations, shadow_calls, shadow_divs;
        bool captured;
        uint32_t addr;
    };
    Saved save() const
    {
        return Saved{g_.nloaded_paths, g_.stats.invalidations, g_.stats.disp_native, g_.stats.miss[0][0],
                     g_.stats.stale_blocked, g_.stats.revalidations, g_.shadow_calls, g_.shadow_divs,
                     g_.detail.captured, g_.detail.addr};
    }
    decltype(*overlay::detail::g)& g_;
    Saved saved_;
};

// The capture store recording into a scratch folder: each load it is shown
// becomes a window; put back as it was afterwards.
class CaptureWindows {
public:
    CaptureWindows()
    {
        overlay_capture_reset_for_tests();
        EXPECT_EQ(overlay_capture_set_path(tree_.path("captures.json").c_str()), 1);
        overlay_capture_set_enabled(1);
        overlay_capture_configure_history(0, nullptr, "TEST");
        started_ = fntrace_is_game_started();
        fntrace_restore_game_started(1);
    }
    ~CaptureWindows()
    {
        overlay_capture_wait_pending();
        overlay_capture_reset_for_tests();
        fntrace_restore_game_started(started_);
    }
    void load()
    {
        const uint8_t code[4] = {1, 2, 3, 4};
        overlay_capture_on_dma(0x1F0000 + 0x1000 * next_++, 4, code);
    }

private:
    TempTree tree_;
    int32_t started_ = 0;
    uint32_t next_ = 0;
};

class FrameReports : public testing::Test {
protected:
    void SetUp() override
    {
        frame_reports_reset();
        freq_ = double(platform::performance_frequency());
    }
    void TearDown() override
    {
        for (const char* n : {"PSX_FRAME_REPORT_MS", "PSX_RUNTIME_PERF_DIAG", "PSX_RUNTIME_PERF_DIAG_MS",
                              "PSX_BENCH_WINDOW"})
            unsetenv(n);
        frame_reports_reset();
    }
    std::string run_frames(uint64_t from, uint64_t to)
    {
        frame_reports_reset();
        testing::internal::CaptureStdout();
        for (uint64_t f = from; f <= to; ++f) frame_reports_tick(f);
        return testing::internal::GetCapturedStdout();
    }
    // One frame's reports, their standard output and the clocks around them.
    std::string frame(uint64_t f, Stamp* stamp = nullptr)
    {
        testing::internal::CaptureStdout();
        const Stamp s = stamped([&] { frame_reports_tick(f); });
        if (stamp) *stamp = s;
        return testing::internal::GetCapturedStdout();
    }
    double freq_ = 1;
};

TEST_F(FrameReports, AReportIntervalBelowOneIsOffSilently)
{
    for (const char* v : {"0", "-5", ""}) {
        setenv("PSX_FRAME_REPORT_MS", v, 1);
        EXPECT_EQ(run_frames(1, 3), "") << v;
    }
    unsetenv("PSX_FRAME_REPORT_MS");
    EXPECT_EQ(run_frames(1, 3), "");
    setenv("PSX_FRAME_REPORT_MS", "1", 1);
    EXPECT_EQ(run_frames(1, 1), "lumivane: frame report every 1 ms\n");
    setenv("PSX_FRAME_REPORT_MS", "60000", 1);
    EXPECT_EQ(run_frames(1, 5), "lumivane: frame report every 60000 ms\n") << "no report before the interval";
}

// Each report measures from the one before: frames, rates and the share of the
// interval the emulation did not spend waiting in the pacer.
TEST_F(FrameReports, EachFrameReportMeasuresFromTheLastOne)
{
    setenv("PSX_FRAME_REPORT_MS", "5", 1);
    // The millisecond clock starts at its first reading: let it move off 0 first.
    platform::ticks_ms();
    std::this_thread::sleep_for(30ms);
    const double load = g_dynres.main.load;
    g_dynres.main.load = 0.75;
    g_frame_report_wait_ticks += uint64_t(7 * freq_);  // waits before the first report do not count
    Stamp a{}, b{}, c{};
    EXPECT_EQ(frame(10, &a), "lumivane: frame report every 5 ms\n");
    std::this_thread::sleep_for(20ms);
    const uint64_t waited = uint64_t(0.004 * freq_);
    g_frame_report_wait_ticks += waited;
    std::string line = line_with(frame(16, &b), "lumivane: frames=");
    ASSERT_NE(line, "");
    EXPECT_EQ(field(line, "frames="), 16);
    expect_between(field(line, " elapsed_ms="), double(b.ms0 - a.ms1), double(b.ms1 - a.ms0), 0, "elapsed");
    auto rate = [](double n, uint64_t lo_ms, uint64_t hi_ms) { return std::pair{n * 1000.0 / double(hi_ms), n * 1000.0 / double(lo_ms)}; };
    auto [fps_lo, fps_hi] = rate(6, b.ms0 - a.ms1, b.ms1 - a.ms0);
    expect_between(field(line, " fps="), fps_lo, fps_hi, 0.05, "fps");
    auto [avg_lo, avg_hi] = rate(16, b.ms0 - a.ms1, b.ms1 - a.ms0);
    expect_between(field(line, " avg_fps="), avg_lo, avg_hi, 0.05, "avg_fps");
    // The first report counts the render thread's waits from 0: a thread that ran before left its sums.
    RtStats rt{};
    rt_get_stats(&rt);
    const double rt_waits = double(rt.frame_wait_ns + rt.space_wait_ns + rt.acquire_wait_ns) * 1e-9;
    auto busy = [&](double wait_s, const Stamp& from, const Stamp& to) {
        const double dt_lo = double(to.pc0 - from.pc1) / freq_, dt_hi = double(to.pc1 - from.pc0) / freq_;
        return std::pair{(1.0 - wait_s / dt_lo) * 100.0, (1.0 - wait_s / dt_hi) * 100.0};
    };
    auto [busy_lo, busy_hi] = busy(double(waited) / freq_ + rt_waits, a, b);
    expect_between(field(line, " emu_busy="), busy_lo, busy_hi, 0.05, "emu_busy");
    EXPECT_LT(field(line, " emu_busy="), 95.0);
    EXPECT_EQ(field(line, " render_busy="), 0.0);
    EXPECT_EQ(field(line, " load="), 0.75);
    EXPECT_EQ(field(line, " gen_fps="), 0.0);
    EXPECT_EQ(field(line, " real_fps="), 0.0);

    // The second report starts where the first ended: four frames, and a wait of its own.
    std::this_thread::sleep_for(20ms);
    const uint64_t waited2 = uint64_t(0.006 * freq_);
    g_frame_report_wait_ticks += waited2;
    line = line_with(frame(20, &c), "lumivane: frames=");
    ASSERT_NE(line, "");
    EXPECT_EQ(field(line, "frames="), 20);
    expect_between(field(line, " elapsed_ms="), double(c.ms0 - a.ms1), double(c.ms1 - a.ms0), 0, "elapsed");
    std::tie(fps_lo, fps_hi) = rate(4, c.ms0 - b.ms1, c.ms1 - b.ms0);
    expect_between(field(line, " fps="), fps_lo, fps_hi, 0.05, "fps");
    std::tie(avg_lo, avg_hi) = rate(20, c.ms0 - a.ms1, c.ms1 - a.ms0);
    expect_between(field(line, " avg_fps="), avg_lo, avg_hi, 0.05, "avg_fps");
    std::tie(busy_lo, busy_hi) = busy(double(waited2) / freq_, b, c);
    expect_between(field(line, " emu_busy="), busy_lo, busy_hi, 0.05, "emu_busy");
    g_dynres.main.load = load;
}

// A render thread without a context whose every command takes 2 ms.
void slow_command(void*, const RenderCommand*, const void*) { std::this_thread::sleep_for(2ms); }
void no_context(void*, int32_t) {}
void record(uint32_t payload)
{
    if (rt_cmd_begin(1, 0, payload)) rt_cmd_commit();
}

// The emulation's share leaves out the render thread's waits of every kind; the
// render thread's share is its busy time.
TEST_F(FrameReports, TheReportTakesTheRenderThreadsWaitsAndBusyTime)
{
    setenv("PSX_FRAME_REPORT_MS", "5", 1);
    RtConfig config{RT_MIN_RING_BYTES, 1, slow_command, no_context, nullptr, nullptr};
    ASSERT_EQ(rt_start(&config), 1);
    Stamp a{}, b{};
    frame(10, &a);
    // Frames beyond the one allowed in flight, records the ring has no room for yet, a context hand-over.
    for (int i = 0; i < 3; ++i) {
        record(16);
        rt_frame_end();
    }
    for (int i = 0; i < 3; ++i) record(uint32_t(RT_MIN_RING_BYTES / 2 - 16));
    record(16);
    rt_acquire("frame report test");
    rt_release();
    rt_drain();
    RtStats st{};
    rt_get_stats(&st);
    EXPECT_GT(st.frame_wait_ns, 0u);
    EXPECT_GT(st.space_wait_ns, 0u);
    EXPECT_GT(st.acquire_wait_ns, 0u);
    std::this_thread::sleep_for(10ms);
    const std::string line = line_with(frame(16, &b), "lumivane: frames=");
    RtStats after{};
    rt_get_stats(&after);
    // The next report counts only what came after this one: nothing.
    std::this_thread::sleep_for(10ms);
    const std::string next = line_with(frame(20), "lumivane: frames=");
    rt_stop();
    EXPECT_NE(next.find(" emu_busy=100.0% render_busy=0.0% "), std::string::npos) << next;
    ASSERT_NE(line, "");
    EXPECT_EQ(after.render_busy_ns, st.render_busy_ns) << "the thread was idle while the report read it";
    const double dt_lo = double(b.pc0 - a.pc1) / freq_, dt_hi = double(b.pc1 - a.pc0) / freq_;
    const double waits = double(st.frame_wait_ns + st.space_wait_ns + st.acquire_wait_ns) * 1e-9;
    expect_between(field(line, " emu_busy="), (1 - waits / dt_lo) * 100, (1 - waits / dt_hi) * 100, 0.05, "emu_busy");
    const double busy = double(st.render_busy_ns) * 1e-9 * 100;
    expect_between(field(line, " render_busy="), busy / dt_hi, busy / dt_lo, 0.05, "render_busy");
    EXPECT_GT(field(line, " render_busy="), 1.0);
}

TEST_F(FrameReports, TheBenchWindowPrintsOneLine)
{
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    setenv("PSX_BENCH_WINDOW", "5:9", 1);
    LoaderCounters loader;
    CaptureWindows captures;
    testing::internal::CaptureStdout();
    Stamp start{}, end{};
    for (uint64_t f = 1; f <= 20; ++f) {
        if (f == 3 || f == 6) {  // before the window: not counted
            loader.add();
            captures.load();
            g_runtime_perf.guest_work += uint64_t(0.001 * freq_);
            g_runtime_perf.pacer += uint64_t(0.004 * freq_);
            g_runtime_perf.autocapture += uint64_t(0.003 * freq_);
            g_runtime_perf.provider_poll += uint64_t(0.002 * freq_);
            g_dirty_ram_insns_run += 77;
            g_dirty_window_dispatches += 5;
        }
        const Stamp s = stamped([&] { frame_reports_tick(f); });
        if (f == 5) start = s;
        if (f == 9) end = s;
    }
    // Frames seen again (a state load) print nothing more: the window prints once.
    frame_reports_tick(5);
    frame_reports_tick(9);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lumivane: runtime perf diagnostics enabled: interval=5000 ms, bench=5:9\n"), std::string::npos);
    const size_t at = out.find("[BENCH] window=5:9 frames=4 ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("[BENCH]", at + 1), std::string::npos);
    EXPECT_EQ(out.find("runtime cadence"), std::string::npos) << "the first cadence line waits one interval";
    const std::string line = line_with(out, "[BENCH]");
    expect_between(field(line, " wall_ms="), double(end.pc0 - start.pc1) * 1000 / freq_,
                   double(end.pc1 - start.pc0) * 1000 / freq_, 0.0005, "wall_ms");
    EXPECT_EQ(field(line, " guest_work_ms="), 1.0);
    EXPECT_EQ(field(line, " pacer_ms="), 4.0);
    EXPECT_EQ(field(line, " autocapture_main_ms="), 3.0);
    EXPECT_EQ(field(line, " provider_poll_ms="), 2.0);
    EXPECT_NE(line.find(" dirty_insns=+77 dirty_dispatches=+5 overlay_native=+3 overlay_interp=+4 overlay_loads=+1 "
                        "overlay_invalidations=+2 overlay_unregistered=+0 overlay_stale=+5 overlay_revalidations=+6 "
                        "capture_triggers=+0 capture_overlays=+1 capture_last_dispatch_delta="),
              std::string::npos)
        << line;
}

// A run that starts inside the window (after a load) never saw its start: no line.
TEST_F(FrameReports, TheBenchWindowNeedsItsStartFrame)
{
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    setenv("PSX_BENCH_WINDOW", "5:9", 1);
    EXPECT_EQ(run_frames(7, 12).find("[BENCH]"), std::string::npos);
}

// Each cadence line rates what the interval since the last one added.
TEST_F(FrameReports, CadenceLinesRateWhatEachIntervalAdded)
{
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    setenv("PSX_RUNTIME_PERF_DIAG_MS", "100", 1);  // raised to the shortest interval, 250 ms
    Stamp a{}, b{}, c{};
    const uint64_t underruns = g_legacy_underruns;
    LoaderCounters loader;
    CaptureWindows captures;
    // Every sum has something before the first line's start: the lines rate differences.
    auto add_all = [&] {
        loader.add();
        captures.load();
        g_dirty_ram_insns_run += 4000;
        g_dirty_window_dispatches += 40;
        g_runtime_perf.pacer += uint64_t(0.100 * freq_);
        g_runtime_perf.autocapture += uint64_t(0.050 * freq_);
        g_runtime_perf.provider_poll += uint64_t(0.025 * freq_);
        g_legacy_underruns += 3;
        int16_t pcm[2 * 441] = {};
        audio_trace_pcm(0, pcm, 441);
    };
    add_all();
    g_runtime_perf.guest_work += uint64_t(0.5 * freq_);
    std::string out = frame(1, &a);
    EXPECT_EQ(out, "lumivane: runtime perf diagnostics enabled: interval=250 ms\n");
    for (uint64_t f = 2; f <= 30; ++f) out += frame(f);
    EXPECT_EQ(out.find("runtime cadence"), std::string::npos) << "the first line waits one interval";

    add_all();
    loader.hot(0x80123450, 9);
    loader.divergence(0x80001234);
    std::this_thread::sleep_for(260ms);
    // The host frame ended 20 ms before this one began: that time is the guest's.
    const uint64_t guest_ticks = uint64_t(0.020 * freq_);
    const uint64_t set_at = platform::performance_counter();
    g_runtime_perf.frame_end = set_at - guest_ticks;
    std::string line = line_with(frame(31, &b), "lumivane: runtime cadence:");
    g_runtime_perf.frame_end = 0;
    ASSERT_NE(line, "");
    const double dt_lo = double(b.pc0 - a.pc1) / freq_, dt_hi = double(b.pc1 - a.pc0) / freq_;
    auto per_s = [&](const char* anchor, double amount, double rounding) {
        expect_between(field(line, anchor), amount / dt_hi, amount / dt_lo, rounding, anchor);
    };
    per_s("cadence: guest=", 30, 0.005);
    per_s(" spu=", 441, 0.05);
    EXPECT_NE(line.find(" underruns=+3, overflows=+0, corr=+0.00000; "), std::string::npos) << line;
    per_s(" pacer=", 100, 0.05);
    per_s(" autocapture=", 50, 0.05);
    per_s(" provider_poll=", 25, 0.05);
    per_s(" dirty=", 4000, 0.5);
    per_s(" insn/s ", 40, 0.5);
    EXPECT_NE(line.find("; overlay native=+3 interp=+4 hot_native_owner=0x80123450/activations>=+9 shadow=+7 div=+8 "
                        "first_div=0x80001234 loads=+1 revalidations=+6 load_wall="),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("; capture triggers=+0 overlays=+1 last_dispatch_delta="), std::string::npos) << line;
    const double guest_ms = field(line, "work guest=");
    EXPECT_GE(guest_ms, 20 / dt_hi - 0.05);
    EXPECT_LE(guest_ms, double(guest_ticks + b.pc1 - set_at) * 1000 / freq_ / dt_lo + 0.05);

    // Nothing added since: the next line rates zeros and one frame. A frame end
    // after now (a counter that went back) adds nothing either.
    std::this_thread::sleep_for(260ms);
    g_runtime_perf.frame_end = platform::performance_counter() + uint64_t(freq_);
    line = line_with(frame(32, &c), "lumivane: runtime cadence:");
    g_runtime_perf.frame_end = 0;
    ASSERT_NE(line, "");
    expect_between(field(line, "cadence: guest="), 1 / (double(c.pc1 - b.pc0) / freq_), 1 / (double(c.pc0 - b.pc1) / freq_),
                   0.005, "guest");
    EXPECT_EQ(field(line, " spu="), 0.0);
    EXPECT_NE(line.find(" underruns=+0, overflows=+0, "), std::string::npos) << line;
    EXPECT_NE(line.find("; work guest=0.0 pacer=0.0 autocapture=0.0 provider_poll=0.0 ms/s, dirty=0 insn/s 0 dispatch/s; "
                        "overlay native=+0 interp=+0 hot_native_owner=0x00000000/activations>=+0 shadow=+0 div=+0 "
                        "first_div=0x80001234 loads=+0 revalidations=+0 load_wall="),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("; capture triggers=+0 overlays=+0 last_dispatch_delta="), std::string::npos) << line;
    g_legacy_underruns = underruns;
}

// Once the resampling ring runs, its fill, correction, underruns and overflows
// are what the cadence line reports.
TEST_F(FrameReports, CadenceLinesReadTheResamplingRingOnceItRuns)
{
    if (s_drc_ready.load() || audio_legacy_mode()) GTEST_SKIP() << "the program's own audio output is open";
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    setenv("PSX_RUNTIME_PERF_DIAG_MS", "250", 1);
    RabConfig config{};
    rab_config_defaults(&config);
    ASSERT_EQ(rab_init(&s_drc, &config), RAB_OK);
    s_drc_ready = true;
    std::vector<int16_t> pcm(2 * 48000, 1000);
    auto starve_and_flood = [&](int n) {
        for (int i = 0; i < n; ++i) {
            rab_push(&s_drc, pcm.data(), 48000);  // more than the ring holds
            std::vector<int16_t> out(2 * 96000);
            rab_pull(&s_drc, out.data(), 96000);  // more than it has
        }
    };
    starve_and_flood(1);
    RabStats r0{}, r1{};
    rab_get_stats(&s_drc, &r0);
    frame(1);
    starve_and_flood(2);
    rab_get_stats(&s_drc, &r1);
    ASSERT_GT(r1.underruns, r0.underruns);
    ASSERT_GT(r1.overflow_drops, r0.overflow_drops);
    EXPECT_NE(r1.fill_ms, 0.0);
    EXPECT_NE(r1.correction, 0.0);
    std::this_thread::sleep_for(260ms);
    const std::string line = line_with(frame(2), "lumivane: runtime cadence:");
    s_drc_ready = false;
    rab_free(&s_drc);
    ASSERT_NE(line, "");
    char want[160];
    std::snprintf(want, sizeof want, " audio_fill=%.1f ms, underruns=+%llu, overflows=+%llu, corr=%+.5f; ", r1.fill_ms,
                  (unsigned long long)(r1.underruns - r0.underruns),
                  (unsigned long long)(r1.overflow_drops - r0.overflow_drops), r1.correction);
    EXPECT_NE(line.find(want), std::string::npos) << want << "\n" << line;
}

// The FPS readout's title, status line and standard-error line, on a window of
// the dummy video driver.
class FpsReadout : public FrameReports {
protected:
    void SetUp() override
    {
        FrameReports::SetUp();
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        std::string err;
        ASSERT_TRUE(platform::video_init(&err)) << err;
        sdl_window = platform::window_create("Brinefall 2", 320, 240, true, &err);
        ASSERT_NE(sdl_window, nullptr) << err;
        headless_ = g_headless;
        g_headless = 0;
        gl_ = g_gl_active;
        hz_ = g_host_refresh_hz;
        pal_ = psx_video_timing_is_pal();
        config_ = present::config();
        was_on_ = fps_telemetry_enabled();
    }
    void TearDown() override
    {
        if (fps_telemetry_enabled() != was_on_) fps_telemetry_toggle();
        host_osd_reset();
        present::configure(config_);
        psx_video_timing_set_pal(pal_);
        g_host_refresh_hz = hz_;
        g_gl_active = gl_;
        g_headless = headless_;
        if (sdl_window) platform::window_destroy(sdl_window);
        sdl_window = nullptr;
        platform::video_quit();
        FrameReports::TearDown();
    }
    void interpolate(bool on, int32_t fps)
    {
        LumivaneV4::SessionConfig c = config_;
        c.frame_interpolation = on;
        c.frame_interpolation_fps = fps;
        present::configure(c);
    }
    // Frames at about 60 a second until the readout writes its line; the line,
    // the frames it covers and the clocks of its first and last frame.
    std::string period(uint64_t* frame, Stamp* from, Stamp* to)
    {
        testing::internal::CaptureStderr();
        *from = stamped([&] { frame_reports_tick(*frame); });
        std::string err;
        for (int i = 0; i < 100 && err.empty(); ++i) {
            std::this_thread::sleep_for(50ms);
            psx_video_telemetry_present(1);
            *frame += 3;
            *to = stamped([&] { frame_reports_tick(*frame); });
            err = testing::internal::GetCapturedStderr();
            if (err.empty()) testing::internal::CaptureStderr();
        }
        return err;
    }
    uint8_t headless_ = 0;
    int gl_ = 0;
    double hz_ = 0;
    int32_t pal_ = 0;
    bool was_on_ = false;
    LumivaneV4::SessionConfig config_;
};

TEST_F(FpsReadout, TitleStatusAndLineNameTheGameRateAndTheDisplays)
{
    if (!fps_telemetry_enabled()) fps_telemetry_toggle();
    host_osd_reset();
    int status_width[6] = {};
    std::string titles[6];
    platform::Window* const window = sdl_window;
    uint64_t last_frame = 0;
    Stamp last_line{};
    for (int p = 0; p < 6; ++p) {
        // NTSC on OpenGL without interpolation; PAL interpolated at 120; interpolated at the
        // display's 75; headless with its window, and without a window: neither writes the
        // title or the status line; interpolation asked for without OpenGL: no display rate.
        psx_video_timing_set_pal(p != 0);
        g_gl_active = p <= 2;
        g_host_refresh_hz = 75;
        interpolate(p == 1 || p == 2 || p == 5, p == 1 ? 120 : 0);
        g_headless = p == 3;
        sdl_window = p == 4 ? nullptr : window;
        // The third period goes on from the second's line: each line measures from the one before.
        const bool goes_on = p == 2;
        uint64_t f = goes_on ? last_frame + 3 : 100 + 1000 * p;
        const uint64_t first = goes_on ? last_frame : f;
        Stamp a{}, b{};
        if (!goes_on) fps_readout_reset();
        const std::string err = period(&f, &a, &b);
        if (goes_on) a = last_line;
        last_frame = f;
        last_line = b;
        ASSERT_EQ(err.rfind("[FPS] game: ", 0), 0u) << err;
        EXPECT_NE(err.find(" | frames: " + std::to_string(f) + "\n"), std::string::npos) << err;
        const double fps = field(err, "[FPS] game: ");
        // The first frame only starts the measurement.
        expect_between(fps, double(f - first) / (double(b.pc1 - a.pc0) / freq_),
                       double(f - first) / (double(b.pc0 - a.pc1) / freq_), 0.05, "fps");
        const double speed = field(err, " fps (");
        EXPECT_NEAR(speed, fps / (p ? 50.0 : 59.94), 0.006) << err;
        VideoCadenceSummary presents{};
        psx_video_telemetry_cadence(1000, 0, &presents);
        EXPECT_GT(presents.swaps, 0u) << "the readout leaves the present figures to others";
        titles[p] = platform::window_title(window);
        EXPECT_EQ(titles[p].find("[Game ", titles[p].find("[Game ") + 1), std::string::npos) << titles[p];
        uint32_t* pixels = nullptr;
        int h = 0;
        EXPECT_EQ(host_osd_image(&pixels, &status_width[p], &h), 1) << "the status line shows";
    }
    EXPECT_EQ(titles[0].rfind("Brinefall 2  [Game ", 0), 0u) << titles[0];
    EXPECT_NE(titles[0].find("x] [Present "), std::string::npos) << titles[0];
    EXPECT_GT(field(titles[0], "[Present "), 0.0) << titles[0];
    EXPECT_NE(titles[0].find(" hitch, max "), std::string::npos) << titles[0];
    EXPECT_EQ(titles[0].find("Display"), std::string::npos) << titles[0];
    EXPECT_EQ(titles[1].rfind("Brinefall 2  [Game ", 0), 0u) << "the title saved on the first frame: " << titles[1];
    EXPECT_NE(titles[1].find(" | Display 120 fps] [Present "), std::string::npos) << titles[1];
    EXPECT_NE(titles[2].find(" | Display 75 fps] [Present "), std::string::npos) << titles[2];
    EXPECT_EQ(status_width[1] - status_width[0], host_osd::kCell * int(std::strlen(" | Display 120 FPS")))
        << "the status line names the display rate too";
    EXPECT_EQ(status_width[5], status_width[0]);
    EXPECT_EQ(titles[5].find("Display"), std::string::npos) << titles[5];
    for (int p : {3, 4}) {
        EXPECT_EQ(titles[p], titles[2]) << p;
        EXPECT_EQ(status_width[p], status_width[2]) << p;
    }
    g_headless = 0;
    sdl_window = window;

    // Off: the title comes back and the frames that follow write nothing.
    fps_telemetry_toggle();
    EXPECT_EQ(platform::window_title(sdl_window), "Brinefall 2");
    uint64_t f = 5000;
    Stamp a{}, b{};
    testing::internal::CaptureStderr();
    a = stamped([&] { fps_telemetry_tick(f); });
    do {
        std::this_thread::sleep_for(100ms);
        b = stamped([&] { fps_telemetry_tick(f += 6); });
    } while (double(b.pc0 - a.pc1) < 1.2 * freq_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(platform::window_title(sdl_window), "Brinefall 2");
    // The status line went with it: once the message is gone nothing is left on screen.
    static uint32_t later = 0;
    later = 1u << 30;
    host_osd_set_clock([] { return later; });
    uint32_t* pixels = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(host_osd_image(&pixels, &w, &h), 0);
    host_osd_set_clock(nullptr);

    // On and off again before any frame: no title was saved, so none is put back.
    fps_telemetry_toggle();
    platform::window_set_title(sdl_window, "Brinefall 2 (kept)");
    fps_telemetry_toggle();
    EXPECT_EQ(platform::window_title(sdl_window), "Brinefall 2 (kept)");

    // On again: the measurement starts anew, and the title is read again from the window.
    platform::window_set_title(sdl_window, "Brinefall 2 (renamed)");
    fps_telemetry_toggle();
    testing::internal::CaptureStderr();
    fps_telemetry_tick(f += 6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the first frame after the toggle only starts it";
    platform::window_set_title(sdl_window, "something else");
    fps_readout_restore_title();
    EXPECT_EQ(platform::window_title(sdl_window), "Brinefall 2 (renamed)");
}

// Runs this program again for the given test alone, with one more variable
// set; true when that run passed.
bool passes_alone(const char* test, const char* name, const char* value)
{
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("BRINEFALL_ALONE_CHILD", "1", 1);
        setenv(name, value, 1);
        const std::string filter = std::string("--gtest_filter=") + test;
        execl("/proc/self/exe", "host_tests", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
bool alone() { return std::getenv("BRINEFALL_ALONE_CHILD") != nullptr; }

// The readout's first frame in a fresh process: it only starts the
// measurement, with PSX_FPS_TELEMETRY on.
TEST(FpsReadoutStart, TheFirstFrameOfAProcessOnlyStartsTheMeasurement)
{
    if (!alone()) {
        EXPECT_TRUE(passes_alone("FpsReadoutStart.TheFirstFrameOfAProcessOnlyStartsTheMeasurement", "PSX_FPS_TELEMETRY", "1"));
        return;
    }
    EXPECT_TRUE(fps_telemetry_enabled());
    testing::internal::CaptureStderr();
    fps_telemetry_tick(1);
    fps_telemetry_tick(2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// With the legacy audio path chosen (read once per process), the cadence line
// reads the legacy underruns even while the resampling ring is ready.
TEST(FrameReportsAlone, LegacyAudioReportsTheLegacyUnderruns)
{
    if (!alone()) {
        EXPECT_TRUE(passes_alone("FrameReportsAlone.LegacyAudioReportsTheLegacyUnderruns", "LUMIVANE_AUDIO_LEGACY", "1"));
        return;
    }
    ASSERT_TRUE(audio_legacy_mode());
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    setenv("PSX_RUNTIME_PERF_DIAG_MS", "250", 1);
    s_drc_ready = true;
    testing::internal::CaptureStdout();
    frame_reports_tick(1);
    g_legacy_underruns += 2;
    std::this_thread::sleep_for(260ms);
    frame_reports_tick(2);
    s_drc_ready = false;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" underruns=+2, overflows=+0, corr=+0.00000; "), std::string::npos) << out;
}

}  // namespace
