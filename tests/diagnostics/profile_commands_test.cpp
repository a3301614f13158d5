// The profiling commands over a real socket: the phase sampler's buckets and
// hot addresses, the guest cycle profile, the host span and frame stamp rings,
// launch timings and the present cadence hook.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_present_hooks.h"
#include "diagnostics/host_profiler.h"
#include "diagnostics/launch_timing.h"
#include "diagnostics/rings.h"
#include "platform/host_span.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/cpu/cycle_profile.h"
#include "runtime/hw/clock.h"
#include "tests/config/temp_tree.h"
#include "tests/support/polled_json_debug_server.h"

namespace {

using nlohmann::json;

// Feeds samples, spans and stamps with chosen values into process-wide profilers, then checks that
// the debug server's replies to the matching commands add up. The server's own sampler thread
// writes to the phase profile meanwhile, so the window checks use seconds already past, and lower
// bounds where that thread may have added samples. The rings outlive a test, so expected indices
// are worked out from totals read just before the request. State that a test replaces, such as the
// present hooks and the guest CPU pointer, is put back at its end.
class ProfileCommands : public PolledJsonDebugServer {};

// Recomputes a share from the count and the whole in the same reply, with 0 for an empty whole.
// Shares carry four decimals, so rounding may move one by 0.00005; 10 of 15 arrives as 0.6667. The
// tolerance sits just above that.
void expect_share(const json& reply, const char* count, const char* share, const char* whole)
{
    const double want = reply[whole].get<double>() ? reply[count].get<double>() / reply[whole].get<double>() : 0.0;
    EXPECT_NEAR(reply[share].get<double>(), want, 0.00006) << share << " " << reply.dump();
}

// What the buckets of the last `window` whole seconds hold, read while no second passes.
struct PhaseWindow {
    uint64_t samples = 0, interp = 0, native = 0, statics = 0, gpu = 0, exc = 0;
};
// Adds up the seconds before now and leaves out now itself: with now at 100 and a window of 3 it
// reads 99, 98 and 97.
PhaseWindow phase_window(uint64_t now, int window)
{
    PhaseWindow w;
    for (int back = 1; back <= window; ++back) {
        const PhaseBucket& b = phase_profile().buckets[(now - uint64_t(back)) % kPhaseBuckets];
        // Buckets are reused every kPhaseBuckets seconds, so one that got no sample lately still
        // holds an older second and must not be added.
        if (b.second != now - uint64_t(back)) continue;
        w.samples += b.total, w.interp += b.interp, w.native += b.native, w.statics += b.statics, w.gpu += b.gpu;
        w.exc += b.exc;
    }
    return w;
}

// The server's sampler thread keeps adding to the current second, which no window counts;
// the seconds before it are settled, so the reply must match them exactly.
template <typename Ask>
json ask_window(Ask ask, int window, PhaseWindow* held)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        const uint64_t now = phase_monotonic_second();
        const PhaseWindow w = phase_window(now, window);
        const std::string reply = ask("{\"cmd\":\"phase_profile\",\"id\":2,\"window\":" + std::to_string(window) + "}");
        // The second is read before and after the request. If it changed, the server may have
        // summed a different window than phase_window did, so the attempt is thrown away.
        if (phase_monotonic_second() != now) continue;
        *held = w;
        return json::parse(reply, nullptr, false);
    }
    ADD_FAILURE() << "the second kept changing";
    return json();
}

TEST_F(ProfileCommands, PhaseProfileSumsTheWindowsPastSeconds)
{
    const uint64_t now = phase_monotonic_second();
    const uint64_t before = phase_profile().samples_all, interp_before = phase_profile().interp_all;
    struct Sample {
        uint64_t second;
        int32_t phase;
        bool exc;
        int times;
    };
    // Phases 1 to 4 count as interp, native, static and gpu; 0 falls to the other samples. The exc
    // flag is counted beside the phase, so one sample can raise both. Seconds now - 6 and now - 10
    // lie outside the window of 3 and inside the window of 10.
    for (const Sample& s : {Sample{now - 1, 1, false, 6}, Sample{now - 1, 2, true, 3}, Sample{now - 1, 3, false, 2},
                            Sample{now - 1, 4, false, 5}, Sample{now - 1, 0, true, 1}, Sample{now - 6, 1, false, 10},
                            Sample{now - 6, 4, true, 7}, Sample{now - 3, 3, false, 4}, Sample{now - 10, 2, false, 9}})
        for (int i = 0; i < s.times; ++i) phase_sample(s.second, s.phase, s.exc, 0, 0);
    // A bucket last written a whole turn of the buckets ago is not counted.
    phase_sample(now - 2 - kPhaseBuckets, 1, true, 0, 0);

    for (const int window : {3, 10}) {
        PhaseWindow w;
        const json reply = ask_window([](const std::string& r) { return ask(r); }, window, &w);
        EXPECT_EQ(reply["id"], 2);
        EXPECT_EQ(reply["window_s"], window);
        EXPECT_EQ(reply["samples"], w.samples) << reply.dump();
        EXPECT_EQ(reply["interp_samples"], w.interp);
        EXPECT_EQ(reply["native_samples"], w.native);
        EXPECT_EQ(reply["static_samples"], w.statics);
        EXPECT_EQ(reply["gpu_samples"], w.gpu);
        EXPECT_EQ(reply["exc_samples"], w.exc);
        const uint64_t named = w.interp + w.native + w.statics + w.gpu;
        EXPECT_EQ(reply["other_samples"], w.samples > named ? w.samples - named : 0);
        for (const auto& [count, share] : {std::pair{"interp_samples", "interp_share"}, {"native_samples", "native_share"},
                                           {"static_samples", "static_share"}, {"gpu_samples", "gpu_share"},
                                           {"other_samples", "other_share"}, {"exc_samples", "exc_share"}})
            expect_share(reply, count, share, "samples");
        // The samples added above are counted, whatever the sampler thread added beside them.
        EXPECT_GE(w.interp, window == 3 ? 6u : 16u);
        // Gpu has 5 samples at now - 1 and 7 at now - 6, hence 5 and 12; exc has 3 + 1 and then 7
        // more, hence 4 and 11. Native and static get no such bound, because some of theirs sit at
        // the far edge of a window and drop out if a second passes before the request.
        EXPECT_GE(w.gpu, window == 3 ? 5u : 12u);
        EXPECT_GE(w.exc, window == 3 ? 4u : 11u);
    }
    const json total = ask_json("{\"cmd\":\"phase_profile\"}");
    EXPECT_GE(total["samples_total"].get<uint64_t>(), before + 34);
    EXPECT_GE(total["interp_total"].get<uint64_t>(), interp_before + 16);
    // The window is one second at least and at most what the buckets hold.
    EXPECT_EQ(ask_json("{\"cmd\":\"phase_profile\",\"window\":0}")["window_s"], 1);
    EXPECT_EQ(ask_json("{\"cmd\":\"phase_profile\",\"window\":100}")["window_s"], 62);
    EXPECT_EQ(total["window_s"], 10);
}

TEST_F(ProfileCommands, PhaseHotListsTheBusiestAddressesFirst)
{
    // Far enough back to stay out of the windows the other test asks for.
    const uint64_t second = phase_monotonic_second() - 40;
    // Slots 0, 2481, 866 and 3347 of the table: equal counts stay in slot order.
    const uint32_t a = 0x80100000, b = 0x80100004, c = 0x80100008, d = 0x8010000C;
    // Counts of 7, 4, 4 and 1 give one clear leader, a tie and a last address that a top of 3 must
    // leave out.
    for (const auto& [address, times] : {std::pair{a, 7}, {b, 4}, {c, 4}, {d, 1}})
        for (int i = 0; i < times; ++i) {
            // A native sample carries its address in the fourth argument and a static one in the
            // fifth, so the two tables fill separately. The shift by 0x100000 turns a into
            // 0x80200000, which makes a mix-up of the tables visible.
            phase_sample(second, 2, false, address, 0);
            phase_sample(second, 3, false, 0, address + 0x100000);
        }
    // Seventeen addresses of one probe run: the last finds no slot.
    for (uint32_t k = 0; k < 17; ++k) phase_sample(second, 2, false, 0x80300010 + k * 0x4000, 0);
    // Fifty more once each: more than the 20 listed unless asked and the 64 listed at most.
    for (uint32_t k = 1; k <= 50; ++k) phase_sample(second, 2, false, 0x80500000 + k * 0x40, 0);

    const json top = ask_json("{\"cmd\":\"phase_hot\",\"id\":3,\"top\":3}");
    EXPECT_EQ(top["id"], 3);
    EXPECT_EQ(top["set"], "native");
    ASSERT_EQ(top["top"].size(), 3u) << top.dump();
    // c comes before b although b was added first: both have 4 samples, and slot 866 precedes slot
    // 2481.
    const char* order[3] = {"0x80100000", "0x80100008", "0x80100004"};
    const int counts[3] = {7, 4, 4};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(top["top"][i]["addr"], order[i]) << top.dump();
        EXPECT_EQ(top["top"][i]["samples"], counts[i]);
        EXPECT_NEAR(top["top"][i]["share"].get<double>(), counts[i] / top["phase_samples_total"].get<double>(), 0.00006);
    }
    EXPECT_EQ(top["hash_drops"], phase_profile().native_hot.drops);
    EXPECT_GE(top["hash_drops"].get<uint64_t>(), 1u);
    EXPECT_EQ(top["phase_samples_total"], phase_profile().native_total);

    const json one = ask_json("{\"cmd\":\"phase_hot\",\"top\":0}");
    ASSERT_EQ(one["top"].size(), 1u) << one.dump();
    EXPECT_EQ(one["top"][0]["addr"], "0x80100000");
    // The native addresses meant to find a slot above number 4 + 16 + 50 = 70, enough to fill both
    // the default list of 20 and the longest one of 64.
    EXPECT_EQ(ask_json("{\"cmd\":\"phase_hot\"}")["top"].size(), 20u);
    EXPECT_EQ(ask_json("{\"cmd\":\"phase_hot\",\"top\":1000}")["top"].size(), 64u);

    const json statics = ask_json("{\"cmd\":\"phase_hot\",\"set\":\"static\",\"top\":2}");
    EXPECT_EQ(statics["set"], "static");
    EXPECT_EQ(statics["phase_samples_total"], phase_profile().static_total);
    EXPECT_EQ(statics["hash_drops"], phase_profile().static_hot.drops);
    ASSERT_EQ(statics["top"].size(), 2u) << statics.dump();
    EXPECT_EQ(statics["top"][0]["addr"], "0x80200000");
    EXPECT_EQ(statics["top"][0]["samples"], 7);
}

TEST_F(ProfileCommands, HostSpanRingListsFromTheAskedIndex)
{
    host_span_record(HOST_SPAN_DISC_READ, 1000, 250, -4);
    host_span_record(HOST_SPAN_MOD_WORK, 2000, 300, 9);
    host_span_record(HOST_SPAN_FRAME_PRESENT, 3000, 160, 1);
    host_span_record(HOST_SPAN_FRAME_PRESENT, 4000, 49, 1);  // too short to keep
    const uint64_t total = host_span_total();
    HostSpanRecord newest{};
    // The span of length 49 was not counted, so total - 1 is the frame_present span that began at
    // 3000.
    ASSERT_TRUE(host_span_get(total - 1, &newest));

    const json all = ask_json("{\"cmd\":\"host_span_ring\",\"id\":4,\"from\":" + std::to_string(total - 2) + "}");
    EXPECT_EQ(all["total"], total);
    EXPECT_EQ(all["oldest"], total > kHostSpanRing ? total - kHostSpanRing : 0);
    ASSERT_EQ(all["events"].size(), 2u) << all.dump();
    // A row is index, name, start, duration, frame, thread flag and value. The start is expected
    // 1000 below that of the newest span, as 2000 is below 3000, so the check holds whatever
    // origin the stored times have.
    EXPECT_EQ(all["events"][0], json::array({total - 2, "mod_work", newest.start_us - 1000, 300, newest.frame,
                                             newest.on_emu_thread, 9}));
    EXPECT_EQ(all["events"][1], json::array({total - 1, "frame_present", newest.start_us, 160, newest.frame,
                                             newest.on_emu_thread, 1}));
    // N counts from the start of the listing; at least one is listed.
    const std::string from3 = ",\"from\":" + std::to_string(total - 3);
    // Two rows from total - 3 are disc_read and mod_work; counting back from the newest would give
    // mod_work and frame_present instead.
    const json two = ask_json("{\"cmd\":\"host_span_ring\",\"n\":2" + from3 + "}");
    ASSERT_EQ(two["events"].size(), 2u) << two.dump();
    EXPECT_EQ(two["events"][0][1], "disc_read");
    EXPECT_EQ(two["events"][0][6], -4);
    EXPECT_EQ(ask_json("{\"cmd\":\"host_span_ring\",\"n\":0" + from3 + "}")["events"].size(), 1u);
    EXPECT_EQ(ask_json("{\"cmd\":\"host_span_ring\",\"from\":" + std::to_string(total) + "}")["events"], json::array());
    EXPECT_TRUE(ask_json("{\"cmd\":\"host_span_ring\",\"n\":1}").contains("now_us"));

    // Once the ring has wrapped, a start below the oldest held span starts at it.
    while (host_span_total() <= kHostSpanRing) host_span_record(HOST_SPAN_LAZY_LOAD, 5000, 100, 0);
    // At least one span is overwritten by now, so index 0 is no longer held: with kHostSpanRing +
    // 1 recorded, the listing starts at 1.
    const uint64_t wrapped = host_span_total();
    const json oldest = ask_json("{\"cmd\":\"host_span_ring\",\"n\":1,\"from\":0}");
    EXPECT_EQ(oldest["oldest"], wrapped - kHostSpanRing);
    ASSERT_EQ(oldest["events"].size(), 1u) << oldest.dump();
    EXPECT_EQ(oldest["events"][0][0], wrapped - kHostSpanRing);
    // Unasked, n is 4096 and the listing starts at the oldest held span.
    const json unasked = ask_json("{\"cmd\":\"host_span_ring\"}");
    ASSERT_EQ(unasked["events"].size(), 4096u);
    EXPECT_EQ(unasked["events"][0][0], wrapped - kHostSpanRing);
}

TEST_F(ProfileCommands, FrameWallRingGivesSixNumbersPerFrame)
{
    host_frame_stamp(70000, 3, 4);  // so that the asked start is above the oldest held
    host_frame_stamp(70001, 5, 6);
    host_frame_stamp(70002, 7, 8);
    const uint64_t total = host_frame_stamp_total();
    const json ring = ask_json("{\"cmd\":\"frame_wall_ring\",\"id\":5,\"from\":" + std::to_string(total - 2) + "}");
    EXPECT_EQ(ring["total"], total);
    EXPECT_EQ(ring["from"], total - 2);
    EXPECT_EQ(ring["oldest"], total > kHostFrameStampRing ? total - kHostFrameStampRing : 0);
    EXPECT_EQ(ring["stride"], 6);
    const json& f = ring["f"];
    // Stamps lie flat in one array, six numbers apiece, with the frame first and the time second.
    // The later stamp therefore begins at f[6] and its time is f[7].
    ASSERT_EQ(f.size(), 12u) << ring.dump();
    EXPECT_EQ(f[0], 70001);
    EXPECT_EQ(f[2], 5);
    EXPECT_EQ(f[3], 6);
    EXPECT_EQ(f[6], 70002);
    EXPECT_EQ(f[8], 7);
    EXPECT_EQ(f[9], 8);
    EXPECT_LE(f[1].get<uint64_t>(), f[7].get<uint64_t>());
    EXPECT_LE(f[7].get<uint64_t>(), ring["now_us"].get<uint64_t>());
    // The newest n from the asked start, and a start below the oldest held is the oldest.
    const json one = ask_json("{\"cmd\":\"frame_wall_ring\",\"n\":1,\"from\":" + std::to_string(total - 2) + "}");
    EXPECT_EQ(one["f"].size(), 6u);
    // Counted from the asked start, one stamp is the earlier of the two, not the newest in the
    // ring.
    EXPECT_EQ(one["f"][0], 70001);
    const json unasked = ask_json("{\"cmd\":\"frame_wall_ring\",\"n\":0}");
    EXPECT_EQ(unasked["from"], unasked["oldest"]);
    EXPECT_EQ(unasked["f"].size(), 6u);

    while (host_frame_stamp_total() <= kHostFrameStampRing) host_frame_stamp(80000, 1, 2);
    const uint64_t wrapped = host_frame_stamp_total();
    const json oldest = ask_json("{\"cmd\":\"frame_wall_ring\",\"n\":1,\"from\":0}");
    EXPECT_EQ(oldest["oldest"], wrapped - kHostFrameStampRing);
    EXPECT_EQ(oldest["from"], wrapped - kHostFrameStampRing);
    EXPECT_EQ(oldest["f"].size(), 6u) << oldest.dump();
    // Unasked, n is 20000 stamps.
    EXPECT_EQ(ask_json("{\"cmd\":\"frame_wall_ring\",\"from\":0}")["f"].size(), 6u * 20000u);
}

TEST_F(ProfileCommands, LaunchTimingsListTheNewestRecordsWithTheirLabels)
{
    {
        // The quotes and the backslash in the labels check that the reply escapes them, as it
        // would not parse otherwise.
        HostLaunchTimingScope outer(HOST_LAUNCH_DISC_HASH, "pack \"one\"", "feature\\x");
        outer.set_ok();
        // Declared last and so destroyed first: inner is recorded before outer and, without
        // set_ok, as not ok. Its null labels are accepted.
        HostLaunchTimingScope inner(HOST_LAUNCH_SAVE_STATE, nullptr, nullptr);
    }
    const json two = ask_json("{\"cmd\":\"host_launch_timings\",\"id\":6,\"count\":2}");
    EXPECT_EQ(two["capacity"], 256);
    EXPECT_EQ(two["clock"], "steady_us");
    uint64_t total = 0, overwritten = 0;
    // A null buffer of size 0 receives no entries, so the call fetches just the two counters.
    host_launch_timing_snapshot(nullptr, 0, &total, &overwritten);
    EXPECT_EQ(two["total"], total);
    EXPECT_EQ(two["overwritten"], overwritten);
    ASSERT_EQ(two["entries"].size(), 2u) << two.dump();
    const json& inner = two["entries"][0];
    const json& outer = two["entries"][1];
    EXPECT_EQ(inner["stage"], host_launch_timing_stage_name(HOST_LAUNCH_SAVE_STATE));
    EXPECT_EQ(inner["parent_id"], outer["scope_id"]);
    EXPECT_EQ(inner["ok"], 0);
    // Sequence numbers start at 1, so the newest record's number equals the total.
    EXPECT_EQ(outer["seq"], total);
    EXPECT_EQ(outer["stage"], host_launch_timing_stage_name(HOST_LAUNCH_DISC_HASH));
    EXPECT_EQ(outer["ok"], 1);
    EXPECT_EQ(outer["package"], "pack \"one\"");
    EXPECT_EQ(outer["feature"], "feature\\x");
    EXPECT_EQ(outer["labels_truncated"], 0);
    // The outer scope opens first and closes last, so its interval encloses the inner one;
    // equality is allowed because both may start within the same microsecond.
    EXPECT_LE(outer["start_us"].get<uint64_t>(), inner["start_us"].get<uint64_t>());
    EXPECT_GE(outer["duration_us"].get<uint64_t>(), inner["duration_us"].get<uint64_t>());
    EXPECT_EQ(ask_json("{\"cmd\":\"host_launch_timings\",\"count\":0}")["entries"].size(), 1u);
}

// The guest cycle profile's sampler, fed through its hook with the guest state
// each sample reads; everything it touches is put back when the test ends.
class GuestCycleSamples {
public:
    // Members are initialised in the order they are declared, so tree exists and the globals are
    // saved before the body replaces anything. The body then installs the sampler, points the
    // debug CPU at this object's own state and enters the temporary folder.
    GuestCycleSamples()
        : hook_(psx_cycle_sample_hook), period_(psx_cycle_sample_period), frame_(s_frame_count), cpu_(debug_cpu_ptr),
          func_(g_debug_current_func_addr), cwd_(std::filesystem::current_path())
    {
        guest_cycle_profile_install();
        debug_cpu_ptr = &cpu_state_;
        std::filesystem::current_path(tree.root());
    }
    ~GuestCycleSamples()
    {
        std::filesystem::current_path(cwd_);
        guest_cycle_profile_install();  // an empty ring for whatever runs next
        // Assigned after the install above, so that the saved hook and period, not those of the
        // fresh install, are what remains.
        psx_cycle_sample_hook = hook_;
        psx_cycle_sample_period = period_;
        s_frame_count = frame_;
        debug_cpu_ptr = cpu_;
        g_debug_current_func_addr = func_;
    }
    // The sampler reads the frame, the registers and the current function from shared state, so
    // they are set first and the hook is called last. Register 31 is the MIPS return address.
    void add(uint64_t cycle, uint32_t frame, uint32_t pc, uint32_t ra, uint32_t fn, uint32_t weight)
    {
        s_frame_count = frame;
        cpu_state_.pc = pc;
        cpu_state_.gpr[31] = ra;
        g_debug_current_func_addr = fn;
        psx_cycle_sample_hook(cycle, weight, 0);
    }
    TempTree tree;

private:
    PsxCycleSampleHook hook_;
    uint32_t period_;
    uint64_t frame_;
    CPUState* cpu_;
    uint32_t func_;
    std::filesystem::path cwd_;
    CPUState cpu_state_{};
};

TEST_F(ProfileCommands, GuestCycleRingWeighsTheSamplesOfAFrameRangeByAddress)
{
    GuestCycleSamples ring;
    const json empty = ask_json("{\"cmd\":\"gcp_ring\",\"id\":9}");
    // Compared as parsed JSON, so the order of members does not count. An empty ring reports 0 for
    // both ends of its frame and cycle spans.
    EXPECT_EQ(empty, json::parse("{\"id\":9,\"ok\":true,\"period\":" + std::to_string(guest_cycle_profile_period()) +
                                 ",\"total\":0,\"capacity\":524288,\"oldest_frame\":0,\"newest_frame\":0,"
                                 "\"oldest_cycle\":0,\"newest_cycle\":0}"));
    const json none = ask_json("{\"cmd\":\"gcp_ring\",\"key\":\"ra\"}");
    EXPECT_EQ(none["rows"], 0);
    EXPECT_EQ(none["top"], json::array());

    const uint32_t A = 0x80010000, B = 0x80010040, C = 0x80010080;
    const uint32_t R1 = 0x80020000, R2 = 0x80020010, F1 = 0x80030000, F2 = 0x80030100;
    // The weights add up to 15. By ra, R1 gets 3 + 2 = 5 and R2 gets 4 + 6 = 10; by block, A gets
    // 3 + 4 = 7; by fn, F1 gets 3 + 6 = 9 and F2 gets 2 + 4 = 6.
    ring.add(100, 0, A, R1, F1, 3);
    ring.add(200, 5, B, R1, F2, 2);
    ring.add(300, 6, A, R2, F2, 4);
    ring.add(400, 9, C, R2, F1, 6);

    // The summary names the ends of the ring; asked without a key or with an empty one, it is all there is.
    const std::string summary = "\"ok\":true,\"period\":" + std::to_string(guest_cycle_profile_period()) +
                                ",\"total\":4,\"capacity\":524288,\"oldest_frame\":0,\"newest_frame\":9,"
                                "\"oldest_cycle\":100,\"newest_cycle\":400";
    for (const char* extra : {"", ",\"key\":\"\"", ",\"path\":\"\""})
        EXPECT_EQ(ask_json(std::string("{\"cmd\":\"gcp_ring\",\"id\":1") + extra + "}"),
                  json::parse("{\"id\":1," + summary + "}"))
            << extra;

    // Every frame counts unless a range is asked; heaviest first, with its share of the weight.
    struct Weighed {
        const char* key;
        std::vector<std::pair<uint32_t, uint64_t>> top;
    };
    // For these samples disp gives the same answer as fn, and n puts the whole weight of 15 on
    // address 0.
    for (const Weighed& w : {Weighed{"ra", {{R2, 10}, {R1, 5}}}, Weighed{"block", {{A, 7}, {C, 6}, {B, 2}}},
                             Weighed{"fn", {{F1, 9}, {F2, 6}}}, Weighed{"disp", {{F1, 9}, {F2, 6}}},
                             Weighed{"n", {{0, 15}}}}) {
        const json keyed = ask_json(std::string("{\"cmd\":\"gcp_ring\",\"key\":\"") + w.key + "\"}");
        SCOPED_TRACE(keyed.dump());
        EXPECT_EQ(keyed["key"], w.key);
        EXPECT_EQ(keyed["rows"], 4);
        EXPECT_EQ(keyed["weight"], 15);
        EXPECT_EQ(keyed["drops"], 0);
        EXPECT_EQ(keyed["newest_cycle"], 400);
        ASSERT_EQ(keyed["top"].size(), w.top.size());
        for (size_t i = 0; i < w.top.size(); ++i) {
            char addr[16];
            std::snprintf(addr, sizeof addr, "0x%08X", w.top[i].first);
            EXPECT_EQ(keyed["top"][i]["addr"], addr);
            EXPECT_EQ(keyed["top"][i]["weight"], w.top[i].second);
            EXPECT_NEAR(keyed["top"][i]["share"].get<double>(), double(w.top[i].second) / 15.0, 0.00006);
        }
    }
    // The key b gives the block address here. Frames 5 and 6 are both inside the range and hold
    // weights 2 and 4. The rows member counts those 2 samples though one address is listed, and
    // A's share is 4 of 6.
    const json range = ask_json("{\"cmd\":\"gcp_ring\",\"key\":\"b\",\"frame_lo\":5,\"frame_hi\":6,\"top\":1}");
    EXPECT_EQ(range["rows"], 2);
    EXPECT_EQ(range["weight"], 6);
    EXPECT_EQ(range["top"], json::parse("[{\"addr\":\"0x80010000\",\"weight\":4,\"share\":0.6667}]"));

    // The same range written out: one row per sample, with the rows and weight it holds.
    const json written = ask_json("{\"cmd\":\"gcp_ring\",\"id\":2,\"path\":\"g\",\"frame_lo\":5,\"frame_hi\":9}");
    // The samples of frames 5, 6 and 9 are written, 2 + 4 + 6 = 12; the one of frame 0 is left
    // out.
    EXPECT_EQ(written, json::parse("{\"id\":2," + summary + ",\"rows\":3,\"weight\":12}"));
    const std::string csv = TempTree::read(ring.tree.path("g"));
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << csv;
    // A row begins with index, cycle, frame and weight. The index is that of the ring, so the
    // first sample written has 1, not 0.
    EXPECT_NE(csv.find("\n1,200,5,2,"), std::string::npos) << csv;
    EXPECT_EQ(csv.find("\n0,100,"), std::string::npos) << csv;
    const json unwritable = ask_json("{\"cmd\":\"gcp_ring\",\"id\":3,\"path\":\"missing/g.csv\"}");
    EXPECT_EQ(unwritable, json::parse("{\"id\":3,\"ok\":false,\"error\":\"cannot open path\"}"));
    EXPECT_EQ(ask_json("{\"cmd\":\"gcp_ring\",\"path\":\"../g.csv\"}")["ok"], false);

    // Sixty-five addresses of one probe run: the last finds no slot and its weight is dropped.
    for (uint32_t k = 0; k < 65; ++k) ring.add(1000 + k, 20, 0x80100000 + k * 0x10000, R1, F1, k == 64 ? 5 : 1);
    const json crowded = ask_json("{\"cmd\":\"gcp_ring\",\"key\":\"block\",\"frame_lo\":20,\"frame_hi\":20,\"top\":100}");
    EXPECT_EQ(crowded["rows"], 65);
    EXPECT_EQ(crowded["weight"], 69);
    // Drops counts weight, not samples: the single address without a slot carried 5. That weight
    // stays in the total, 64 * 1 + 5 = 69.
    EXPECT_EQ(crowded["drops"], 5);
    ASSERT_EQ(crowded["top"].size(), 64u) << crowded.dump();
    EXPECT_EQ(crowded["top"][0]["addr"], "0x80100000");
    EXPECT_EQ(crowded["top"][63]["addr"], "0x804F0000");
    EXPECT_EQ(crowded["newest_frame"], 20);
    // Unasked, the heaviest 20 are listed.
    EXPECT_EQ(ask_json("{\"cmd\":\"gcp_ring\",\"key\":\"block\",\"frame_lo\":20}")["top"].size(), 20u);
}

// The cadence hook is a plain function without a context argument, so the values it was called
// with are left here for the test to read after the reply.
int s_cadence_window = 0, s_cadence_reset = 0;
// Writes members without braces, as the server puts them behind id and ok, and returns the length
// of the text. A window of 500 gives 50 swaps.
int fake_cadence(int window_ms, int reset, char* buf, int size)
{
    s_cadence_window = window_ms;
    s_cadence_reset = reset;
    return std::snprintf(buf, size_t(size), "\"valid\":true,\"swaps\":%d", window_ms / 10);
}
// Returning 0 says that nothing was written, which the server must treat like a missing hook.
int silent_cadence(int, int, char*, int) { return 0; }

TEST_F(ProfileCommands, PerfAnswersFromTheCadenceHookOrAsOff)
{
    const DebugPresentHooks saved = g_debug_present_hooks;
    g_debug_present_hooks.cadence_json = nullptr;
    const std::string off =
        "{\"id\":7,\"ok\":true,\"valid\":false,\"measurement\":\"host_api_completion\",\"swaps\":0,\"span_ms\":0.0,"
        "\"fps\":0.00,\"mean_us\":0,\"p50_us\":0,\"p95_us\":0,\"p99_us\":0,\"max_us\":0,\"hitches\":0}\n";
    EXPECT_EQ(ask("{\"cmd\":\"perf\",\"id\":7}"), off);
    g_debug_present_hooks.cadence_json = silent_cadence;
    EXPECT_EQ(ask("{\"cmd\":\"perf\",\"id\":7}"), off);
    g_debug_present_hooks.cadence_json = fake_cadence;
    EXPECT_EQ(ask("{\"cmd\":\"perf\",\"id\":8,\"window_ms\":500,\"reset\":1}"),
              "{\"id\":8,\"ok\":true,\"valid\":true,\"swaps\":50}\n");
    EXPECT_EQ(s_cadence_window, 500);
    EXPECT_EQ(s_cadence_reset, 1);
    // Asked with neither member, the hook gets 0 for both; the 500 and 1 left from the request
    // before would show if it were not called.
    ask("{\"cmd\":\"perf\"}");
    EXPECT_EQ(s_cadence_window, 0);
    EXPECT_EQ(s_cadence_reset, 0);
    g_debug_present_hooks = saved;
}

TEST_F(ProfileCommands, ReportsOfWhatThisBuildDoesNotSampleAreEmpty)
{
    EXPECT_EQ(ask("{\"cmd\":\"starv_ring\",\"id\":1}"), "{\"id\":1,\"ok\":true,\"total\":0,\"returned\":0,\"entries\":[]}\n");
    EXPECT_EQ(ask("{\"cmd\":\"ce_profile\",\"id\":2}"),
              "{\"id\":2,\"ok\":true,\"ce\":{\"cur_frame\":4294967295,\"cur_entries\":0,\"cur_max_kb\":0,"
              "\"trip\":{\"frame\":0,\"kb\":0,\"base\":\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},\"frames\":[]}}\n");
    char buf[16] = "";
    std::snprintf(buf, sizeof buf, "0x%llX", (unsigned long long)host_sampler_image_base());
    const json host = ask_json("{\"cmd\":\"host_profile\",\"id\":3,\"top\":0}");
    EXPECT_EQ(host["supported"], host_sampler_supported());
    EXPECT_EQ(host["seq"], host_sampler_seq());
    EXPECT_EQ(host["image_base"], buf);
    EXPECT_EQ(host["top"], json::array());
    EXPECT_EQ(ask("{\"cmd\":\"vk_perf\",\"id\":4}"), "{\"id\":4,\"ok\":true,\"vk_perf\":[]}\n");
    static char sp[24576];
    // The expected reply is built from this text, so an empty one has to stop the test. The
    // comparison also needs the profile to stay unchanged between this call and the request.
    ASSERT_GT(stack_profile_json(sp, int(sizeof sp)), 0);
    EXPECT_EQ(ask("{\"cmd\":\"stack_profile\",\"id\":5}"), "{\"id\":5,\"ok\":true,\"sp\":" + std::string(sp) + "}\n");
}

}  // namespace
