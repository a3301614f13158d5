#include <gtest/gtest.h>

#include <cstdio>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/bus/io_regs.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/ws_state.h"
#include "runtime/gte/gte_projection.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/dma.h"
#include "runtime/render/passes/frame_trace.h"
#include "runtime/render/passes/pass_checkpoint.h"
#include "runtime/render/passes/render_pass.h"
#include "runtime/render/passes/stereo_pairs.h"
#include "runtime/hw/video_timing.h"
#include "runtime/render/passes/render_pass_state.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/rollback_selfcheck.h"
#include "runtime/native/fntrace.h"
#include "tests/savestate/savestate_fixture.h"

namespace {

// The OpenGL side as a renderer that is always ready and keeps every picture.
struct FakeGl {
    static inline uint32_t leaks = 0;
    static inline int begins = 0, ends = 0, blend = 0, costs = 0, services = 0;
    static inline uint64_t last_cost = 0;
    // What the next begins and ends answer, and what the last begin was asked.
    static inline int begin_ok = 1, end_ok = 1, vram_ok = 1, unavailable_code[4] = {};
    static inline const char* begin_reason = nullptr;
    static inline uint32_t begin_status = 0;
    static inline int last_kind = 99, last_opens = -1, last_reusable = -1, last_end_commit = -1;
    static inline uint32_t last_end_phase = 99;
    // Running totals the scene reports; a callback adds its draws to them.
    static inline uint64_t prims = 1000, tex_prims = 500, texels = 70000;
    static inline int begin_sleep_ms = 0, end_sleep_ms = 0;
    static void reset()
    {
        leaks = 0;
        begins = ends = costs = services = 0;
        last_cost = 0;
        begin_ok = end_ok = vram_ok = 1;
        for (int& c : unavailable_code) c = 0;
        begin_reason = nullptr;
        begin_status = 0;
        last_kind = 99, last_opens = last_reusable = last_end_commit = -1;
        last_end_phase = 99;
        prims = 1000, tex_prims = 500, texels = 70000;
        begin_sleep_ms = end_sleep_ms = 0;
    }
    static RenderPassGlSide side()
    {
        RenderPassGlSide s{};
        s.unavailable = [](int32_t type) { return unavailable_code[type & 3]; };
        s.begin = [](int32_t kind, const PsxRenderRect*, int32_t opens, uint32_t, int32_t reusable) {
            ++begins;
            std::this_thread::sleep_for(std::chrono::milliseconds(begin_sleep_ms));
            last_kind = kind, last_opens = opens, last_reusable = reusable;
            return begin_ok;
        };
        s.end = [](int32_t, uint32_t phase, int32_t commit) {
            ++ends;
            last_end_phase = phase, last_end_commit = commit;
            std::this_thread::sleep_for(std::chrono::milliseconds(end_sleep_ms));
            return end_ok;
        };
        s.leaks = [] { return leaks; };
        s.verify_vram = [] { return vram_ok; };
        s.begin_diag = [](RenderPassBeginDiag* out) {
            *out = RenderPassBeginDiag{};
            out->reason = begin_reason;
            out->status = begin_status;
        };
        s.note_cost = [](uint64_t ticks) {
            ++costs;
            last_cost = ticks;
        };
        s.service_presents = [] { ++services; };
        s.scene_prims = [](uint64_t* a, uint64_t* t) { *a = prims, *t = tex_prims; };
        s.uploaded_texels = [] { return texels; };
        // Two phases wanted; as many planned as the caller has room for, at most one.
        s.plan = [](uint32_t, uint32_t, uint32_t* out, uint32_t max, uint32_t* wanted) {
            *wanted = 2;
            if (max < 1) return 0u;
            out[0] = 0x8000;
            return 1u;
        };
        s.interpolation_blend = [](int32_t type) { blend = type; };
        return s;
    }
};

constexpr uint32_t kRam = 0x80001000;

class RenderTransaction : public savestate_test::Machine {
protected:
    void SetUp() override
    {
        Machine::SetUp();
        FakeGl::reset();
        const RenderPassGlSide gl = FakeGl::side();
        render_pass_gl_side_install(&gl);
        render_pass_reset_session();
        rect_ = PsxRenderRect{16, 0x8000, 0, 0, 320, 240};
        psx_write_word(kRam, 0x11111111);
    }
    void TearDown() override
    {
        render_pass_gl_side_install(nullptr);
        render_pass_services_reset_defaults();
        Machine::TearDown();
    }
    RenderPassStats stats()
    {
        RenderPassStats s;
        render_pass_get_stats(&s);
        return s;
    }
    int pass(PsxRenderPassFn fn, void* user = nullptr) { return psx_mod_render_pass(&cpu_, &rect_, fn, user); }

    PsxRenderRect rect_{};
};

// Writes RAM and the scratchpad, then reads a CD-ROM register: the read ends
// the pass inside the bus access, so the store after it never happens.
bool g_after_the_read = false;
int reads_the_cdrom(CPUState* cpu, void*, uint32_t)
{
    cpu->gpr[4] = 0xDEADBEEF;
    psx_write_word(kRam, 0x22222222);
    psx_write_word(0x1F800010, 0x33333333);
    psx_read_byte(0x1F801800);
    g_after_the_read = true;
    psx_write_word(kRam + 4, 0x44444444);
    return 1;
}

TEST_F(RenderTransaction, AReadFromAnUncheckpointedDeviceRollsBackInTheMiddleOfTheBusAccess)
{
    const uint64_t cycles = psx_cycle_count;
    const uint64_t before = pass_checkpoint::state_hash(&cpu_);
    const uint32_t next_word = psx_read_word(kRam + 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(reads_the_cdrom), 0);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(pass_checkpoint::state_hash(&cpu_), before);
    EXPECT_EQ(psx_read_word(kRam), 0x11111111u);
    EXPECT_EQ(psx_read_word(kRam + 4), next_word);
    EXPECT_EQ(cpu_.gpr[4], 0u);
    EXPECT_EQ(psx_cycle_count, cycles);
    EXPECT_EQ(g_psx_render_pass_active, 0);
    const RenderPassStats s = stats();
    EXPECT_EQ(s.device_reads, 1u);
    EXPECT_EQ(s.aborted, 1u);
    EXPECT_EQ(s.discarded, 0u) << "an abort is no discard";
    EXPECT_FALSE(g_after_the_read) << "the callback ends at the read";
    EXPECT_EQ(s.last_device_read, 0x1F801800u);
    EXPECT_EQ(s.last_device_read_width, 1u);
    EXPECT_STREQ(s.last_failure.reason, "device_read");
    EXPECT_NE(log.find("lumivane: render pass device read=0x1F801800"), std::string::npos) << log;
    EXPECT_NE(log.find("lumivane: render pass rolled back (read from an uncheckpointed device)"), std::string::npos)
        << log;
    EXPECT_EQ(FakeGl::ends, 1);
    // The fault belongs to that pass alone: the next one commits.
    EXPECT_EQ(pass([](CPUState*, void*, uint32_t) { return 1; }), 1);
}

int runs_forever(CPUState*, void*, uint32_t)
{
    for (;;) psx_advance_cycles(1000);
}

TEST_F(RenderTransaction, TheWatchdogStopsAnEndlessCallbackWithGuestTimeRestored)
{
    const uint64_t cycles = psx_cycle_count;
    const uint64_t before = pass_checkpoint::state_hash(&cpu_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(runs_forever), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(psx_cycle_count, cycles);
    EXPECT_EQ(pass_checkpoint::state_hash(&cpu_), before);
    const RenderPassStats s = stats();
    EXPECT_EQ(s.watchdog, 1u);
    EXPECT_EQ(s.aborted, 1u);
    EXPECT_GT(s.guest_cycles_last, 8000000u);
    EXPECT_NE(log.find("lumivane: render pass rolled back (guest-cycle watchdog)"), std::string::npos) << log;
    EXPECT_EQ(psx_mod_render_pass_status(), 0);
    // The watchdog's mark ends with its pass: a later discard is no fault.
    EXPECT_EQ(pass([](CPUState*, void*, uint32_t) { return 0; }), 0);
    EXPECT_EQ(stats().aborted, 1u);
    EXPECT_EQ(stats().watchdog, 1u);
}

TEST_F(RenderTransaction, TheEighthFaultDisablesPassesUntilTheNextSession)
{
    // Every kind of fault counts towards the limit: device reads, VRAM leaks and the watchdog.
    auto leaks = [](CPUState*, void*, uint32_t) {
        ++FakeGl::leaks;
        return 1;
    };
    const PsxRenderPassFn faults[8] = {reads_the_cdrom, reads_the_cdrom, leaks, runs_forever,
                                       leaks, reads_the_cdrom, leaks, reads_the_cdrom};
    testing::internal::CaptureStderr();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(psx_mod_render_pass_status(), 0) << i;
        EXPECT_EQ(pass(faults[i]), 0) << i;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const RenderPassStats s = stats();
    EXPECT_EQ((std::array<uint64_t, 3>{s.device_reads, s.vram_leaks, s.watchdog}), (std::array<uint64_t, 3>{4, 3, 1}));
    EXPECT_NE(log.find("lumivane: render passes disabled for this session after 8 faults"), std::string::npos)
        << log;
    EXPECT_EQ(stats().disabled, 1);
    EXPECT_EQ(psx_mod_render_pass_status(), 3);
    EXPECT_EQ(psx_mod_render_stereo_status(), 3);
    EXPECT_EQ(pass([](CPUState*, void*, uint32_t) { return 1; }), 0);
    EXPECT_STREQ(stats().last_failure.reason, "status");
    render_pass_reset_session();
    EXPECT_EQ(psx_mod_render_pass_status(), 0);
}

TEST_F(RenderTransaction, CommittedAndDiscardedPassesLeaveTheMachineAsItWas)
{
    const uint64_t before = pass_checkpoint::state_hash(&cpu_);
    auto draws = [](CPUState*, void* keep, uint32_t alpha) {
        EXPECT_EQ(alpha, 0x8000u);
        psx_write_word(kRam, 0x55555555);
        psx_write_word(io::GPU_GP0, 0x02FF0000);  // a fill command reaches the GPU
        return *static_cast<int*>(keep);
    };
    int keep = 1;
    EXPECT_EQ(pass(draws, &keep), 1);
    keep = 0;
    EXPECT_EQ(pass(draws, &keep), 0);
    EXPECT_EQ(pass_checkpoint::state_hash(&cpu_), before);
    EXPECT_EQ(psx_read_word(kRam), 0x11111111u);
    const RenderPassStats s = stats();
    EXPECT_EQ(s.passes, 1u);
    EXPECT_EQ(s.discarded, 1u);
    EXPECT_EQ(s.aborted, 0u);
    // Each plain pass, kept or not, tells the renderer what it cost.
    EXPECT_EQ(FakeGl::costs, 2);
}

TEST_F(RenderTransaction, ArgumentsAndNestingAreRefused)
{
    auto ok = [](CPUState*, void*, uint32_t) { return 1; };
    for (uint32_t phase : {0u, 65536u}) {
        rect_.phase = phase;
        EXPECT_EQ(pass(ok), 0) << phase;
        EXPECT_STREQ(stats().last_failure.reason, "arguments");
    }
    for (uint32_t phase : {1u, 65535u}) {
        rect_.phase = phase;
        EXPECT_EQ(pass(ok), 1) << phase;
    }
    rect_.phase = 1;
    static PsxRenderRect inner;
    inner = rect_;
    static int inner_result = -1;
    auto nests = [](CPUState* cpu, void*, uint32_t) {
        EXPECT_EQ(psx_mod_render_pass_status(), 6);
        inner_result = psx_mod_render_pass(cpu, &inner, [](CPUState*, void*, uint32_t) { return 1; }, nullptr);
        EXPECT_STREQ(render_pass::g_session.attempt.reason, "status");
        return 1;
    };
    EXPECT_EQ(pass(nests), 1);
    EXPECT_EQ(inner_result, 0);
    EXPECT_EQ(stats().status_refused, 1u);
    EXPECT_EQ(psx_mod_render_view_offset(1, 2, 3), 0);
    PsxRenderView view{};
    view.size = sizeof view;
    EXPECT_EQ(psx_mod_render_view(&view), 0);
}

TEST_F(RenderTransaction, RenderViewsAreRangeChecked)
{
    static int accepted[3];
    auto views = [](CPUState*, void*, uint32_t) {
        PsxRenderView v{};
        v.size = sizeof v;
        v.rotation[0] = v.rotation[4] = v.rotation[8] = 4096;
        accepted[0] = psx_mod_render_view(&v);
        v.rotation[1] = 4097;
        accepted[1] = psx_mod_render_view(&v);
        accepted[2] = psx_mod_render_view_offset(0, 0, 100);
        return 0;
    };
    EXPECT_EQ(pass(views), 0);
    EXPECT_EQ(accepted[0], 1);
    EXPECT_EQ(accepted[1], 0);
    EXPECT_EQ(accepted[2], 1);
    auto no_view = [](CPUState*, void*, uint32_t) {
        accepted[0] = psx_mod_render_view(nullptr);
        return 0;
    };
    EXPECT_EQ(pass(no_view), 0);
    EXPECT_EQ(accepted[0], 0);
}

// Every limit of a view, at its end and one past it. An accepted view reaches
// the coprocessor whole; a refused one leaves the pose it had.
TEST_F(RenderTransaction, EachViewLimitIsAcceptedAtItsEndAndRefusedPastIt)
{
    struct Row {
        const char* what;
        std::function<void(PsxRenderView&)> change;
        int accepted;
    };
    static std::vector<Row> rows;
    rows.clear();
    for (int i = 0; i < 9; ++i) {
        rows.push_back({"rotation -4096", [i](PsxRenderView& v) { v.rotation[i] = -4096; }, 1});
        rows.push_back({"rotation 4096", [i](PsxRenderView& v) { v.rotation[i] = 4096; }, 1});
        rows.push_back({"rotation -4097", [i](PsxRenderView& v) { v.rotation[i] = -4097; }, 0});
        rows.push_back({"rotation 4097", [i](PsxRenderView& v) { v.rotation[i] = 4097; }, 0});
        rows.push_back({"float rotation -1.001", [i](PsxRenderView& v) { v.float_pose = 1, v.rotation_f[i] = -1.001; }, 1});
        rows.push_back({"float rotation 1.001", [i](PsxRenderView& v) { v.float_pose = 1, v.rotation_f[i] = 1.001; }, 1});
        rows.push_back({"float rotation -1.0011", [i](PsxRenderView& v) { v.float_pose = 1, v.rotation_f[i] = -1.0011; }, 0});
        rows.push_back({"float rotation 1.0011", [i](PsxRenderView& v) { v.float_pose = 1, v.rotation_f[i] = 1.0011; }, 0});
        rows.push_back({"float rotation NaN", [i](PsxRenderView& v) { v.float_pose = 1, v.rotation_f[i] = std::nan(""); }, 0});
        rows.push_back({"integer pose ignores the float one",
                        [i](PsxRenderView& v) { v.rotation_f[i] = std::nan(""); }, 1});
    }
    for (int i = 0; i < 3; ++i) {
        rows.push_back({"translation -65536", [i](PsxRenderView& v) { v.translation[i] = -65536; }, 1});
        rows.push_back({"translation 65536", [i](PsxRenderView& v) { v.translation[i] = 65536; }, 1});
        rows.push_back({"translation -65537", [i](PsxRenderView& v) { v.translation[i] = -65537; }, 0});
        rows.push_back({"translation 65537", [i](PsxRenderView& v) { v.translation[i] = 65537; }, 0});
        rows.push_back({"float translation -65536", [i](PsxRenderView& v) { v.float_pose = 1, v.translation_f[i] = -65536.0; }, 1});
        rows.push_back({"float translation 65536", [i](PsxRenderView& v) { v.float_pose = 1, v.translation_f[i] = 65536.0; }, 1});
        rows.push_back({"float translation -65536.5", [i](PsxRenderView& v) { v.float_pose = 1, v.translation_f[i] = -65536.5; }, 0});
        rows.push_back({"float translation 65536.5", [i](PsxRenderView& v) { v.float_pose = 1, v.translation_f[i] = 65536.5; }, 0});
        rows.push_back({"float translation NaN", [i](PsxRenderView& v) { v.float_pose = 1, v.translation_f[i] = std::nan(""); }, 0});
    }
    const std::vector<Row> single = {
        {"size one short", [](PsxRenderView& v) { --v.size; }, 0},
        {"a larger size", [](PsxRenderView& v) { v.size += 8; }, 1},
        {"projection 1", [](PsxRenderView& v) { v.projection = 1, v.scale_h = v.scale_v = 1; }, 1},
        {"projection 2", [](PsxRenderView& v) { v.projection = 2, v.scale_h = v.scale_v = 1; }, 0},
        {"projection without a horizontal scale", [](PsxRenderView& v) { v.projection = 1, v.scale_h = 0, v.scale_v = 1; }, 0},
        {"projection without a vertical scale", [](PsxRenderView& v) { v.projection = 1, v.scale_h = 1, v.scale_v = 0; }, 0},
        {"projection with a negative scale", [](PsxRenderView& v) { v.projection = 1, v.scale_h = -1, v.scale_v = 1; }, 0},
        {"no projection needs no scale", [](PsxRenderView& v) { v.scale_h = v.scale_v = -1; }, 1},
        {"distance 65535", [](PsxRenderView& v) { v.projection_distance = 65535; }, 1},
        {"distance 65536", [](PsxRenderView& v) { v.projection_distance = 65536; }, 0},
        {"float pose 2", [](PsxRenderView& v) { v.float_pose = 2; }, 0},
    };
    rows.insert(rows.end(), single.begin(), single.end());
    static std::vector<std::string> wrong;
    wrong.clear();
    auto views = [](CPUState*, void*, uint32_t) {
        int n = 0;
        for (const Row& r : rows) {
            // A marker pose first, so that a refusal shows as the marker kept.
            PsxRenderView marker{};
            marker.size = sizeof marker;
            marker.translation[0] = 1000 + ++n;
            if (psx_mod_render_view(&marker) != 1) wrong.push_back("marker refused");
            PsxRenderView v{};
            v.size = sizeof v;
            v.rotation[0] = v.rotation[4] = v.rotation[8] = 4096;
            v.translation[2] = 7;
            r.change(v);
            const int got = psx_mod_render_view(&v);
            RenderPose pose{};
            gte_render_pose_get(&pose);
            const bool whole = std::memcmp(&pose, got ? &v : &marker, sizeof pose) == 0;
            if (got != r.accepted || !whole) wrong.push_back(std::string(r.what) + " #" + std::to_string(n));
        }
        // The view offset reaches the coprocessor as given.
        int32_t offset[3] = {};
        if (psx_mod_render_view_offset(-5, 6, 100) != 1) wrong.push_back("offset refused");
        gte_render_view_get(offset);
        if (offset[0] != -5 || offset[1] != 6 || offset[2] != 100) wrong.push_back("offset not set");
        return 0;
    };
    EXPECT_EQ(pass(views), 0);
    for (const std::string& w : wrong) ADD_FAILURE() << w;
}

TEST_F(RenderTransaction, AVramLeakFailsThePassAndCountsAsAFault)
{
    auto leaks = [](CPUState*, void*, uint32_t) {
        ++FakeGl::leaks;
        return 1;
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(leaks), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stats().vram_leaks, 1u);
    EXPECT_NE(log.find("rolled back (VRAM write outside the pass rect)"), std::string::npos) << log;
}

// The store router: where each guest store made during a pass lands.
TEST(RenderPassStores, EachStoreIsWrittenPassedOrDroppedByDeviceClass)
{
    static uint8_t ram[0x200000], scratch[1024];
    static uint32_t passed_address;
    passed_address = 0;
    RenderPassStoreTarget t{ram, sizeof ram, scratch, sizeof scratch, 0,
                            [](uint32_t a, uint32_t, uint32_t) { passed_address = a; }};
    const struct {
        uint32_t address, value, width;
        int result;
        bool passed;
    } cases[] = {
        {0x1F801DAA, 1, 2, render_pass::DROP_SPU, false},
        {0x1F801100, 1, 4, render_pass::DROP_TIMERS, false},
        {0x1F801080, 1, 4, render_pass::DROP_DMA, false},
        {0x1F8010F8, 1, 4, render_pass::DROP_DMA, false},
        {0x1F8010A0, 1, 4, -1, true},
        {0x1F8010E8, 1, 4, -1, true},
        {0x1F8010F4, 1, 4, -1, true},
        {0x1F801070, 1, 4, -1, true},
        {0x1F801800, 1, 1, render_pass::DROP_CDROM, false},
        {0x1F801814, 0x01000000, 4, render_pass::DROP_GPU, false},
        {0x1F801814, 0x10000007, 4, -1, true},
        {0x1F801814, 0x04000002, 4, -1, true},
        {0x1F801814, 0x10000007, 2, render_pass::DROP_GPU, false},
        {0x1F801810, 0xE1000000, 1, render_pass::DROP_GPU, false},
        {0x1F801810, 0xE1000000, 4, -1, true},
        {0x1F801040, 1, 1, render_pass::DROP_OTHER, false},
        {0xFFFE0130, 1, 4, render_pass::DROP_OTHER, false},
        {0x1F000000, 1, 4, render_pass::DROP_OTHER, false},
        {0x00200010, 0xAABBCCDD, 4, -1, false},
        {0x1F800010, 0x1234, 2, -1, false},
    };
    for (const auto& c : cases) {
        passed_address = 0;
        EXPECT_EQ(render_pass_store_to(&t, c.address, c.value, c.width), c.result) << std::hex << c.address;
        EXPECT_EQ(passed_address != 0, c.passed) << std::hex << c.address;
    }
    EXPECT_EQ(ram[0x10], 0xDD);  // the 2 MiB mirror folds onto 0x00000010
    EXPECT_EQ(ram[0x13], 0xAA);
    EXPECT_EQ(scratch[0x10], 0x34);
    t.isolated = 1;
    EXPECT_EQ(render_pass_store_to(&t, 0x1F801100, 1, 4), -1);
    EXPECT_EQ(render_pass_store_to(&t, 0xFFFE0130, 1, 4), render_pass::DROP_OTHER);
}

TEST_F(RenderTransaction, DeviceReadsOutsideAPassAreUntouched)
{
    EXPECT_EQ(render_pass_mmio_read_allowed(0x1F801040, 4), 1);
    EXPECT_EQ(stats().device_reads, 0u);
}

// Which device reads end a pass: the first and the last address of each
// refused block end it, the addresses just outside are read as usual.
uint32_t g_probe = 0;
int g_probe_result = -1;
int probes_one_address(CPUState*, void*, uint32_t)
{
    g_probe_result = render_pass_mmio_read_allowed(g_probe, 2);
    return 1;
}

// The bus reaches guest spans through the services the session installs.
int runs_a_span_through_the_bus(CPUState* cpu, void*, uint32_t)
{
    g_render_pass_services.psx_mod_run_guest_span(cpu, kRam, kRam + 8);
    return 1;
}

TEST_F(RenderTransaction, TheBusRunsGuestSpansThroughTheInstalledGate)
{
    const RenderPassStats before = stats();
    EXPECT_EQ(pass(runs_a_span_through_the_bus), 1);
    const RenderPassStats after = stats();
    EXPECT_EQ(after.spans + after.span_failures, before.spans + before.span_failures + 1);
}

TEST_F(RenderTransaction, OnlyTheRefusedDeviceBlocksEndAPass)
{
    const struct {
        uint32_t address;
        bool refused;
    } cases[] = {
        {io::SIO0_BASE - 1, false},  {io::SIO0_BASE, true},   {io::SIO1_LAST, true},   {io::SIO1_LAST + 1, false},
        {io::CDROM_BASE - 1, false}, {io::CDROM_BASE, true},  {io::CDROM_FOLD, true},  {io::CDROM_FOLD + 1, false},
        {io::MDEC_BASE - 1, false},  {io::MDEC_BASE, true},   {io::MDEC_LAST, true},   {io::MDEC_LAST + 1, false},
        {io::SPU_BASE - 1, false},   {io::SPU_BASE, true},    {io::SPU_LAST, true},    {io::SPU_LAST + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        render_pass_reset_session();  // aborted passes in a row would hold the next ones back
        g_probe = c.address;
        g_probe_result = -1;
        const uint64_t before = stats().device_reads;
        testing::internal::CaptureStderr();
        pass(probes_one_address);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(stats().device_reads - before, c.refused ? 1u : 0u);
        if (c.refused) {
            EXPECT_NE(g_probe_result, 1);
            EXPECT_EQ(stats().last_device_read, c.address);
            EXPECT_EQ(stats().last_device_read_width, 2u);
        } else {
            EXPECT_EQ(g_probe_result, 1);
        }
    }
}

// A frame of passes plans once and runs one pass per phase; bad plans change no counter.
TEST_F(RenderTransaction, AFrameOfPassesPlansThenRunsEachPhase)
{
    uint32_t phases[4] = {};
    struct Refused {
        uint32_t period, offset;
    } refused[] = {{0, 0}, {9, 0}, {1, 9}};
    for (const Refused& r : refused) EXPECT_EQ(psx_mod_render_pass_plan(r.period, r.offset, phases, 4), 0);
    EXPECT_EQ(psx_mod_render_pass_plan(1, 0, phases, 0), 0);
    RenderPassStats st = stats();
    EXPECT_EQ(st.plans + st.wanted + st.refused, 0u);
    const PsxRenderPassFrameRequest request{20, 1, 0, 0, 0, 320, 240};
    EXPECT_EQ(psx_mod_render_pass_frame(&cpu_, &request, [](CPUState*, void*, uint32_t) { return 1; }, nullptr),
              1);
    EXPECT_EQ(FakeGl::blend, 2) << "passes hold the in-between frames";
    st = stats();
    EXPECT_EQ(st.plans, 1u);
    EXPECT_EQ(st.planned, 1u);
    EXPECT_EQ(st.wanted, 2u);
    EXPECT_EQ(st.passes, 1u);
    const PsxRenderPassFrameRequest short_request{19, 1, 0, 0, 0, 320, 240};
    EXPECT_EQ(psx_mod_render_pass_frame(&cpu_, &short_request, [](CPUState*, void*, uint32_t) { return 1; }, nullptr),
              0);
}

// Each argument check refuses on its own, before anything runs; a request
// of exactly 16 bytes and a 1 x 1 rectangle are accepted.
TEST_F(RenderTransaction, EveryArgumentCheckRefusesAlone)
{
    static int ran;
    auto fn = [](CPUState*, void*, uint32_t) { return (++ran, 1); };
    const PsxRenderRect good{16, 0x8000, 0, 0, 320, 240};
    struct Case {
        const char* name;
        PsxRenderRect rect;
        bool no_rect, no_ctx, no_fn;
        int result;
    } cases[] = {
        {"no rectangle", good, true, false, false, 0},
        {"no context", good, false, true, false, 0},
        {"no callback", good, false, false, true, 0},
        {"a size of 15", {15, 0x8000, 0, 0, 320, 240}, false, false, false, 0},
        {"no width", {16, 0x8000, 0, 0, 0, 240}, false, false, false, 0},
        {"no height", {16, 0x8000, 0, 0, 320, 0}, false, false, false, 0},
        {"1 x 1", {16, 0x8000, 0, 0, 1, 1}, false, false, false, 1},
    };
    uint64_t refused = 0;
    for (const Case& c : cases) {
        ran = 0;
        EXPECT_EQ(psx_mod_render_pass(c.no_ctx ? nullptr : &cpu_, c.no_rect ? nullptr : &c.rect,
                                      c.no_fn ? nullptr : PsxRenderPassFn(fn), nullptr),
                  c.result)
            << c.name;
        EXPECT_EQ(ran, c.result) << c.name;
        const RenderPassStats st = stats();
        if (!c.result) {
            EXPECT_EQ(st.argument_refused, ++refused) << c.name;
            EXPECT_STREQ(st.last_failure.reason, "arguments") << c.name;
            EXPECT_EQ(st.last_failure.struct_size, c.no_rect ? 0u : c.rect.struct_size) << c.name;
        }
    }
    EXPECT_EQ(FakeGl::begins, 1);
    EXPECT_EQ(stats().pass_attempts, uint64_t(std::size(cases)));
    // A refusal records the status of the request's type as it stands.
    FakeGl::unavailable_code[0] = 2;
    EXPECT_EQ(psx_mod_render_pass(&cpu_, &good, nullptr, nullptr), 0);
    EXPECT_EQ(stats().last_failure.status, 2u);
    EXPECT_EQ(stats().last_failure.guest_cycle, psx_cycle_count);
}

// Each kind asks the status of its own request type.
TEST_F(RenderTransaction, EachKindAsksTheStatusOfItsOwnType)
{
    const PsxHostServices saved = g_host_services;
    static int netplay = 0;
    g_host_services.psx_netplay_active = [] { return netplay; };
    psx_mod_set_render_pass_netplay(1);
    auto keep = [](CPUState*, void*, uint32_t) { return 1; };
    const struct {
        int kind, type;
    } kinds[] = {{-1, 0}, {-2, 2}, {0, 1}, {1, 1}, {2, 3}, {3, 3}};
    for (const auto& k : kinds) {
        netplay = k.type == 2 ? 1 : 0;
        for (int t = 0; t < 4; ++t) FakeGl::unavailable_code[t] = t == k.type ? 0 : 6;
        EXPECT_EQ(render_pass::render_transaction(&cpu_, &rect_, keep, nullptr, k.kind), 1) << k.kind;
        for (int t = 0; t < 4; ++t) FakeGl::unavailable_code[t] = t == k.type ? 2 : 0;
        EXPECT_EQ(render_pass::render_transaction(&cpu_, &rect_, keep, nullptr, k.kind), 0) << k.kind;
        EXPECT_STREQ(stats().last_failure.reason, "status") << k.kind;
        EXPECT_EQ(stats().last_failure.status, 2u) << k.kind;
    }
    for (int& c : FakeGl::unavailable_code) c = 0;
    psx_mod_set_render_pass_netplay(0);
    g_host_services = saved;
}

int s_ran = 0;
int counts_and_keeps(CPUState*, void*, uint32_t)
{
    ++s_ran;
    psx_write_word(kRam, 0x66666666);
    return 1;
}

// A refusal by the OpenGL begin runs nothing, ends nothing and records the
// renderer's own word (or "gl_begin") and status with the attempt.
TEST_F(RenderTransaction, AGlBeginRefusalRecordsItsWordAndRunsNothing)
{
    const struct {
        const char* reason;
        uint32_t status;
        const char* word;
    } cases[] = {{"rect_range", 2, "rect_range"}, {nullptr, 6, "gl_begin"}};
    rect_ = PsxRenderRect{16, 0x1234, 8, 16, 64, 32};
    uint64_t refused = 0;
    for (const auto& c : cases) {
        FakeGl::begin_ok = 0, FakeGl::begin_reason = c.reason, FakeGl::begin_status = c.status;
        s_ran = 0;
        EXPECT_EQ(pass(counts_and_keeps), 0);
        EXPECT_EQ(s_ran, 0);
        EXPECT_EQ(FakeGl::ends, 0);
        EXPECT_EQ(g_psx_render_pass_active, 0);
        const RenderPassStats st = stats();
        EXPECT_EQ(st.begin_refused, ++refused);
        EXPECT_EQ(st.passes + st.aborted + st.discarded, 0u);
        const RenderPassAttempt& a = st.last_failure;
        EXPECT_STREQ(a.reason, c.word);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.attempt, st.pass_attempts);
        EXPECT_EQ(a.alpha_q16, 0x1234u);
        EXPECT_EQ((std::array<uint32_t, 5>{a.struct_size, a.x, a.y, a.w, a.h}),
                  (std::array<uint32_t, 5>{16, 8, 16, 64, 32}));
    }
    EXPECT_EQ(psx_read_word(kRam), 0x11111111u);
    // The next attempt starts afresh: nothing of the refused one is kept, and
    // it notes the plan and the guest cycle it was made at.
    uint32_t phases[4];
    psx_mod_render_pass_plan(1, 0, phases, 4);
    psx_advance_cycles(1234);
    EXPECT_EQ(psx_mod_render_pass(&cpu_, nullptr, counts_and_keeps, nullptr), 0);
    const RenderPassAttempt a = stats().last_failure;
    EXPECT_STREQ(a.reason, "arguments");
    EXPECT_EQ(a.gl.reason, nullptr);
    EXPECT_EQ((std::array<uint32_t, 6>{a.struct_size, a.alpha_q16, a.x, a.y, a.w, a.h}),
              (std::array<uint32_t, 6>{}));
    EXPECT_EQ(a.plan, render_pass::g_session.plan_serial);
    EXPECT_NE(a.plan, 0u);
    EXPECT_EQ(a.guest_cycle, psx_cycle_count);
    EXPECT_NE(a.guest_cycle, 0u);
}

// An eye whose picture cannot be captured fails as "eye_capture" with the
// machine restored and no fault. With verification on, a refused VRAM check
// after the restore fails an eye as "restore_verify"; a pass keeps its result.
TEST_F(RenderTransaction, AnEyeWhosePictureIsNotCapturedFails)
{
    const uint64_t before = pass_checkpoint::state_hash(&cpu_);
    FakeGl::end_ok = 0;
    s_ran = 0;
    EXPECT_EQ(render_pass::render_transaction(&cpu_, &rect_, counts_and_keeps, nullptr, 0), 0);
    EXPECT_EQ(s_ran, 1);
    RenderStereoStats so{};
    render_stereo_get_stats(&so);
    EXPECT_STREQ(so.last_failure, "eye_capture");
    RenderPassStats st = stats();
    EXPECT_EQ(st.passes + st.aborted + st.discarded, 0u);
    EXPECT_EQ(pass_checkpoint::state_hash(&cpu_), before);
    EXPECT_EQ(psx_read_word(kRam), 0x11111111u);
    // The right eye of a pair, captured: a pass, with its start cycle noted.
    FakeGl::end_ok = 1;
    const uint64_t c0 = psx_cycle_count;
    EXPECT_EQ(render_pass::render_transaction(&cpu_, &rect_, counts_and_keeps, nullptr, 1), 1);
    render_stereo_get_stats(&so);
    EXPECT_EQ(so.eye_cycles[1], c0);
    EXPECT_EQ(stats().passes, 1u);
}

// The switch is read once per process, so the check runs in a process of its own.
TEST_F(RenderTransaction, AVerifyMismatchFailsAnEyeButNotAPass)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
            FakeGl::vram_ok = 0;
            const int eye = render_pass::render_transaction(&cpu_, &rect_, counts_and_keeps, nullptr, 0);
            const int plain = pass(counts_and_keeps);
            RenderStereoStats v{};
            render_stereo_get_stats(&v);
            RenderPassStats s;
            render_pass_get_stats(&s);
            std::fprintf(stderr, "eye %d pass %d checks %llu mismatches %llu failure %s\n", eye, plain,
                         (unsigned long long)s.verify_checks, (unsigned long long)s.verify_mismatch,
                         v.last_failure ? v.last_failure : "-");
            std::exit(eye == 0 && plain == 1 && s.verify_checks == 2 && s.verify_mismatch == 2 &&
                              v.last_failure && std::string(v.last_failure) == "restore_verify"
                          ? 0
                          : 1);
        },
        testing::ExitedWithCode(0), "RENDER PASS VERIFY mismatch");
}

int leaves_a_host_store_open(CPUState*, void*, uint32_t)
{
    ++g_host_store_depth;
    return 1;
}

// A callback that returns with a host store still open: the restore puts the nesting back either way;
// only verification compares it, failing an eye and counting a mismatch for a pass.
TEST_F(RenderTransaction, UnbalancedNestingFailsOnlyAVerifiedEye)
{
    // The switch is read once per process: the verified run goes first, in a process of its own.
    const int32_t depth = g_host_store_depth;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
            const int eye = render_pass::render_transaction(&cpu_, &rect_, leaves_a_host_store_open, nullptr, 0);
            const int plain = pass(leaves_a_host_store_open);
            RenderPassStats s;
            render_pass_get_stats(&s);
            std::fprintf(stderr, "eye %d pass %d mismatches %llu depth %d\n", eye, plain,
                         (unsigned long long)s.verify_mismatch, g_host_store_depth - depth);
            std::exit(eye == 0 && plain == 1 && s.verify_mismatch == 2 && g_host_store_depth == depth ? 0 : 1);
        },
        testing::ExitedWithCode(0), "host nesting not balanced");
    EXPECT_EQ(render_pass::render_transaction(&cpu_, &rect_, leaves_a_host_store_open, nullptr, 0), 1);
    EXPECT_EQ(g_host_store_depth, depth);
    EXPECT_EQ(stats().verify_mismatch, 0u);
}

// Room for what is mapped now and a little more: an allocation of a few MiB fails after this.
void limit_address_space(bool on)
{
    rlimit lim{};
    getrlimit(RLIMIT_AS, &lim);
    lim.rlim_cur = lim.rlim_max;
    if (on) {
        std::FILE* f = std::fopen("/proc/self/status", "r");
        char line[256];
        unsigned long kb = 0;
        while (f && std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmSize: %lu kB", &kb) == 1) break;
        if (f) std::fclose(f);
        lim.rlim_cur = (kb + 256) * 1024;
    }
    setrlimit(RLIMIT_AS, &lim);
}

// A begin that succeeds but leaves the renderer busy: a later refusal records that status, and the
// renderer's word from its diagnostics.
RenderPassGlSide busy_after_begin()
{
    RenderPassGlSide gl = FakeGl::side();
    gl.begin = [](int32_t kind, const PsxRenderRect*, int32_t opens, uint32_t, int32_t reusable) {
        ++FakeGl::begins;
        FakeGl::last_kind = kind, FakeGl::last_opens = opens, FakeGl::last_reusable = reusable;
        for (int& c : FakeGl::unavailable_code) c = 6;
        return 1;
    };
    gl.end = [](int32_t, uint32_t phase, int32_t commit) {
        ++FakeGl::ends;
        FakeGl::last_end_phase = phase, FakeGl::last_end_commit = commit;
        for (int& c : FakeGl::unavailable_code) c = 0;
        return 1;
    };
    return gl;
}

// What a refusal after the begin left: the renderer ended without a commit, nothing run, the reason
// and the status as they stood. Prints what differs; true when nothing does.
bool refused_after_begin(int result, const char* reason, uint64_t checkpoint_refused, uint64_t passes)
{
    RenderPassStats st;
    render_pass_get_stats(&st);
    const RenderPassAttempt& a = st.last_failure;
    std::fprintf(stderr, "%s: result %d ran %d ends %d phase %u commit %d refused %llu reason %s status %u gl %s\n",
                 reason, result, s_ran, FakeGl::ends, FakeGl::last_end_phase, FakeGl::last_end_commit,
                 (unsigned long long)st.checkpoint_refused, a.reason ? a.reason : "-", a.status,
                 a.gl.reason ? a.gl.reason : "-");
    return result == 0 && s_ran == 0 && FakeGl::ends == 1 && FakeGl::last_end_phase == 0 &&
           FakeGl::last_end_commit == 0 && st.checkpoint_refused == checkpoint_refused && a.reason &&
           std::string(a.reason) == reason && a.status == 6 && a.gl.reason && std::string(a.gl.reason) == "diag" &&
           st.passes == passes && st.aborted + st.discarded == 0 && g_psx_render_pass_active == 0 &&
           psx_mod_render_pass_status() == 0;
}

// A checkpoint or a PGXP shadow that cannot be allocated refuses the pass after the renderer began:
// the renderer is ended without a commit and the next pass runs. Address space is limited, so each
// runs in a process of its own.
TEST_F(RenderTransaction, AnAllocationRefusedAfterTheBeginEndsTheRenderer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const RenderPassGlSide gl = busy_after_begin();
            render_pass_gl_side_install(&gl);
            FakeGl::begin_reason = "diag";
            s_ran = 0;
            limit_address_space(true);
            const int first = pass(counts_and_keeps);
            limit_address_space(false);
            bool ok = refused_after_begin(first, "checkpoint_ram", 1, 0);
            FakeGl::ends = 0;
            ok = pass(counts_and_keeps) == 1 && s_ran == 1 && ok;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            const RenderPassGlSide gl = busy_after_begin();
            render_pass_gl_side_install(&gl);
            FakeGl::begin_reason = "diag";
            bool ok = pass(counts_and_keeps) == 1 && !pgxp_enabled();  // the checkpoint's copies are made
            psx_mod_set_render_projective(1);
            FakeGl::ends = 0;
            s_ran = 0;
            limit_address_space(true);
            const int eye = render_pass::render_transaction(&cpu_, &rect_, counts_and_keeps, nullptr, 0);
            limit_address_space(false);
            ok = refused_after_begin(eye, "projective_pgxp", 0, 1) && ok;
            FakeGl::ends = 0;
            ok = render_pass::render_transaction(&cpu_, &rect_, counts_and_keeps, nullptr, 0) == 1 && ok;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A stereo eye may reuse the checkpoint of the eye before it only when that
// eye committed, nothing else ran in between, and reuse is allowed.
TEST_F(RenderTransaction, AnEyeReusesTheCheckpointOnlyAfterACommittedEye)
{
    auto keep = [](CPUState*, void*, uint32_t) { return 1; };
    auto drop = [](CPUState*, void*, uint32_t) { return 0; };
    render_pass::Session& session = render_pass::g_session;
    const struct {
        const char* name;
        int kind;
        PsxRenderPassFn fn;
        int capture_only, capture_pair, reuse_enabled;
        int reused;
    } steps[] = {
        {"the first eye", 0, keep, 0, 0, -1, 0},
        {"the second eye", 1, keep, 0, 0, -1, 1},
        {"another eye", 0, keep, 0, 0, -1, 1},
        {"a pass", -1, keep, 0, 0, -1, 0},
        {"an eye after the pass", 0, keep, 0, 0, -1, 0},
        {"a discarded eye", 1, drop, 0, 0, -1, 1},
        {"an eye after it", 0, keep, 0, 0, -1, 0},
        {"a capture without its pair", 1, keep, 1, 0, -1, 0},
        {"an eye after that capture", 0, keep, 0, 0, -1, 0},
        {"a pair capture", 1, keep, 1, 1, -1, 1},
        {"the pair's second eye", 0, keep, 1, 1, -1, 1},
        {"reuse switched off", 1, keep, 0, 0, 0, 0},
        {"reuse switched on again", 0, keep, 0, 0, 1, 1},
        {"a local view", -2, keep, 0, 0, -1, 0},
    };
    const PsxHostServices saved = g_host_services;
    for (const auto& st : steps) {
        g_host_services.psx_netplay_active = st.kind == -2 ? +[] { return 1; } : +[] { return 0; };
        session.capture_only = st.capture_only, session.capture_pair = st.capture_pair;
        if (st.reuse_enabled >= 0) session.baseline_enabled = st.reuse_enabled;
        RenderStereoStats before{}, after{};
        render_stereo_get_stats(&before);
        render_pass::render_transaction(&cpu_, &rect_, st.fn, nullptr, st.kind);
        render_stereo_get_stats(&after);
        EXPECT_EQ(after.checkpoint_reuses - before.checkpoint_reuses, uint64_t(st.reused)) << st.name;
        EXPECT_EQ(after.checkpoint_saves - before.checkpoint_saves, uint64_t(!st.reused)) << st.name;
        EXPECT_EQ(after.checkpoint_ram_bytes - before.checkpoint_ram_bytes,
                  st.reused ? 0u : uint64_t(memory_get_ram_bytes()))
            << st.name;
    }
    session.capture_only = session.capture_pair = 0;
    g_host_services = saved;
}

// With projective rendering on, only an eye of its own renders through the
// projective scope, and the scope is closed after it.
TEST_F(RenderTransaction, OnlyAnEyeRendersProjectively)
{
    ASSERT_EQ(pgxp_enabled(), 0);
    psx_mod_set_render_projective(1);
    static int seen;
    auto look = [](CPUState*, void*, uint32_t) {
        seen = pgxp_enabled();
        return 1;
    };
    const struct {
        int kind, capture_only, projective;
    } rows[] = {{0, 0, 1}, {1, 0, 1}, {-1, 0, 0}, {1, 1, 0}};
    for (const auto& r : rows) {
        render_pass::g_session.capture_only = r.capture_only;
        seen = -1;
        EXPECT_EQ(render_pass::render_transaction(&cpu_, &rect_, look, nullptr, r.kind), 1) << r.kind;
        EXPECT_EQ(seen, r.projective) << r.kind << " " << r.capture_only;
        EXPECT_EQ(pgxp_enabled(), 0) << r.kind << " " << r.capture_only;
    }
    render_pass::g_session.capture_only = 0;
    psx_mod_set_render_projective(0);
}

// A restore that does not verify after a reused checkpoint stops reuse for the
// session; one after a checkpoint of its own only ends the eye's baseline.
TEST_F(RenderTransaction, AVerifyMismatchAfterAReusedCheckpointStopsReuse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto steps_then_exit = [&] {
        setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
        const struct {
            int kind, vram_ok, reused;
        } steps[] = {
            {0, 1, 0},   // a good eye
            {-1, 0, 0},  // a pass that does not verify: the next eye takes its own checkpoint
            {1, 0, 0},   // an eye that does not verify on its own checkpoint: reuse stays allowed
            {0, 1, 0},  {1, 1, 1},
            {0, 0, 1},  // does not verify on a reused checkpoint: reuse ends
            {1, 1, 0},  {0, 1, 0},
        };
        int step = 0;
        for (const auto& st : steps) {
            FakeGl::vram_ok = st.vram_ok;
            RenderStereoStats before{}, after{};
            render_stereo_get_stats(&before);
            render_pass::render_transaction(&cpu_, &rect_, counts_and_keeps, nullptr, st.kind);
            render_stereo_get_stats(&after);
            if (after.checkpoint_reuses - before.checkpoint_reuses != uint64_t(st.reused)) {
                std::fprintf(stderr, "step %d\n", step);
                std::exit(1);
            }
            ++step;
        }
        std::exit(0);
    };
    EXPECT_EXIT(steps_then_exit(), testing::ExitedWithCode(0), "pair baseline reuse disabled after a restore-verify mismatch");
}

// With the frame trace on, each eye fills its own stages and counts: its
// begin, guest, end and restore times, its draws, guest cycles, uploaded bytes
// and leaks, and whether it reused the checkpoint. A mod's stage is timed only
// inside an eye. Passes and captures leave the trace alone. Times are checked
// only from below (sleeps) and against a ceiling, never for an exact value.
TEST_F(RenderTransaction, AnEyeFillsItsOwnTraceStages)
{
    ASSERT_EQ(psx_frame_trace_set_enabled(1), 1);
    static int eye_now;
    static bool leave_stage_open;
    auto draws = [](CPUState*, void*, uint32_t) {
        FakeGl::prims += eye_now ? 11 : 7;
        FakeGl::tex_prims += eye_now ? 5 : 3;
        FakeGl::texels += eye_now ? 20 : 10;
        psx_advance_cycles(eye_now ? 300 : 200);
        psx_mod_frame_trace_stage_begin(20);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        psx_mod_frame_trace_stage_end(20);
        psx_mod_frame_trace_stage_begin(21);  // left open: the transaction closes it
        if (!leave_stage_open) psx_mod_frame_trace_stage_end(21);
        return 1;
    };
    auto record = [&](const std::function<void()>& body) {
        EXPECT_EQ(psx_frame_trace_open(), 1);
        body();
        psx_frame_trace_commit();
        PsxFrameTraceRecord r{};
        std::vector<PsxFrameTraceRecord> all(8);
        const int n = psx_frame_trace_read(all.data(), int(all.size()));
        if (n > 0) r = all[size_t(n - 1)];
        return r;
    };
    FakeGl::begin_sleep_ms = 1, FakeGl::end_sleep_ms = 2;
    leave_stage_open = true;
    const PsxFrameTraceRecord pair = record([&] {
        for (eye_now = 0; eye_now < 2; ++eye_now)
            EXPECT_EQ(render_pass::render_transaction(&cpu_, &rect_, draws, nullptr, eye_now), 1);
        psx_mod_frame_trace_stage_end(21);  // after the eyes: not timed
        psx_mod_frame_trace_stage_begin(22);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        psx_mod_frame_trace_stage_end(22);
    });
    constexpr uint32_t kCeiling = 10000000;  // 10 s: a sum of two clock readings is far past it
    for (int e = 0; e < 2; ++e) {
        const int base = e ? frame_trace::STAGE_EYE_BEGIN_R : frame_trace::STAGE_EYE_BEGIN_L;
        EXPECT_GE(pair.stages_us[base + 0], 1000u) << e;
        EXPECT_GE(pair.stages_us[base + 1], 3000u) << e;
        EXPECT_GE(pair.stages_us[base + 2], 2000u) << e;
        EXPECT_GE(pair.stages_us[base + 3], 1u) << e;  // the restore copies all of RAM back
        for (int k = 0; k < 4; ++k) {
            EXPECT_LT(pair.stages_us[base + k], kCeiling) << e << " " << k;
        }
    }
    EXPECT_GE(pair.stages_us[20], 6000u);
    EXPECT_LT(pair.stages_us[20], kCeiling);
    EXPECT_EQ(pair.stages_us[21], 0u);
    EXPECT_EQ(pair.stages_us[22], 0u);
    for (int k : {0, 1, 10, 11}) {
        EXPECT_EQ(pair.stages_us[k], 0u) << k;
    }
    EXPECT_EQ(pair.prims_l, 7u);
    EXPECT_EQ(pair.tex_prims_l, 3u);
    EXPECT_EQ(pair.prims_r, 11u);
    EXPECT_EQ(pair.tex_prims_r, 5u);
    EXPECT_EQ(pair.cycles_l, 200u);
    EXPECT_EQ(pair.cycles_r, 300u);
    EXPECT_EQ(pair.tex_bytes, 60u);  // two bytes a texel
    EXPECT_EQ(pair.vram_leaks, 0u);
    EXPECT_EQ(pair.flags & frame_trace::FLAG_BASELINE_REUSED, frame_trace::FLAG_BASELINE_REUSED);

    // An eye that saved its own checkpoint does not flag reuse; a leak is counted.
    leave_stage_open = false;
    const PsxFrameTraceRecord leaky = record([&] {
        eye_now = 0;
        auto leak = [](CPUState*, void*, uint32_t) {
            ++FakeGl::leaks;
            return 1;
        };
        render_pass::g_session.baseline_ready = 0;
        EXPECT_EQ(render_pass::render_transaction(&cpu_, &rect_, leak, nullptr, 0), 0);
    });
    EXPECT_EQ(leaky.vram_leaks, 1u);
    EXPECT_EQ(leaky.flags & frame_trace::FLAG_BASELINE_REUSED, 0u);

    // A pass, a capture and a local view leave no trace.
    const PsxFrameTraceRecord none = record([&] {
        eye_now = 0;
        EXPECT_EQ(pass(draws), 1);
        render_pass::g_session.capture_only = 1;
        EXPECT_EQ(render_pass::render_transaction(&cpu_, &rect_, draws, nullptr, 1), 1);
        render_pass::g_session.capture_only = 0;
    });
    for (int k = 0; k < frame_trace::STAGES; ++k) {
        EXPECT_EQ(none.stages_us[k], 0u) << k;
    }
    EXPECT_EQ(none.prims_l + none.prims_r + none.cycles_l + none.cycles_r, 0u);
    EXPECT_EQ(none.tex_bytes, 0u);
    psx_frame_trace_set_enabled(0);
    psx_frame_trace_reset();
}

// Guest spans run only inside a pass; each counts as run or failed.
TEST_F(RenderTransaction, GuestSpansRunOnlyInsideAPass)
{
    EXPECT_EQ(psx_mod_run_guest_span(&cpu_, 0x80010000u, 0x80010000u), 0);
    static int results[3];
    auto spans = [](CPUState* cpu, void*, uint32_t) {
        results[0] = psx_mod_run_guest_span(nullptr, 0x80010000u, 0x80010000u);
        results[1] = psx_mod_run_guest_span(cpu, 0x80010000u, 0x80010000u);  // empty: done at once
        results[2] = psx_mod_run_guest_span(cpu, 0x80010000u, 0x80010002u);  // an unaligned end
        return 1;
    };
    EXPECT_EQ(pass(spans), 1);
    EXPECT_EQ((std::array<int, 3>{results[0], results[1], results[2]}), (std::array<int, 3>{0, 1, 0}));
    const RenderPassStats s = stats();
    EXPECT_EQ(s.spans, 1u);
    EXPECT_EQ(s.span_failures, 1u);
}

// The small switches and hooks around the transactions: the flip setter takes
// 0 and 1 only; a pair under way answers the stereo status as busy; pending
// overlay cycles are flushed before a transaction and again after an abort;
// a store a pass drops is counted by device class.
TEST_F(RenderTransaction, SwitchesHooksAndDroppedStores)
{
    EXPECT_EQ(psx_mod_set_render_pass_flip(0), 1);
    EXPECT_EQ(psx_mod_set_render_pass_flip(1), 1);
    EXPECT_EQ(psx_mod_set_render_pass_flip(2), 0);

    EXPECT_EQ(psx_mod_render_stereo_status(), 0);
    render_pass::g_session.pair_under_way = 1;
    EXPECT_EQ(psx_mod_render_stereo_status(), 6);
    render_pass::g_session.pair_under_way = 0;

    static int flushes;
    flushes = 0;
    void (*const saved_flush)(void) = g_overlay_flush_pending_cycles;
    g_overlay_flush_pending_cycles = [] { ++flushes; };
    // Callbacks that store nothing: guest stores flush the cycles on their own.
    EXPECT_EQ(pass([](CPUState*, void*, uint32_t) { return 1; }), 1);
    EXPECT_EQ(flushes, 1);
    auto reads_a_device = [](CPUState*, void*, uint32_t) {
        psx_read_byte(0x1F801800);
        return 1;
    };
    EXPECT_EQ(pass(reads_a_device), 0);
    EXPECT_EQ(flushes, 3);
    g_overlay_flush_pending_cycles = saved_flush;
    auto drops_a_store = [](CPUState*, void*, uint32_t) {
        psx_write_half(0x1F801DAA, 1);  // SPU control: not for a pass
        return 1;
    };
    EXPECT_EQ(pass(drops_a_store), 1);
    EXPECT_EQ(stats().dropped[render_pass::DROP_SPU], 1u);
    render_pass_get_stats(nullptr);  // refused, not written through
}

// One transaction of each kind from start to end: what the callback sees
// (the local scope, nesting), what the OpenGL end is told, the guest cycles
// and eye view noted, and the scopes closed after.
TEST_F(RenderTransaction, EachKindOpensItsScopesAndEndsWithItsVerdict)
{
    const PsxHostServices saved = g_host_services;
    static int netplay = 0;
    g_host_services.psx_netplay_active = [] { return netplay; };
    psx_mod_set_render_pass_netplay(1);
    static int seen_scope, seen_ws_scope, seen_status;
    static int keep_it;
    auto run = [](CPUState*, void*, uint32_t) {
        seen_scope = psx_mod_local_view_scope();
        seen_ws_scope = ws::cfg.local_view_scope;
        seen_status = psx_mod_render_pass_status();
        psx_mod_render_view_offset(11, -22, 33);
        psx_advance_cycles(100);
        return keep_it;
    };
    const struct {
        int kind, netplay, local;
    } rows[] = {{-1, 0, 0}, {-1, 1, 1}, {-2, 1, 1}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 0, 1}, {3, 0, 1}};
    FakeGl::leaks = 5;  // leaks from before the transaction are not its own
    psx_advance_cycles(1000);
    auto& eye_view = render_pass::g_session.stereo.eye_view;
    for (const auto& r : rows) {
        for (keep_it = 1; keep_it >= 0; --keep_it) {
            netplay = r.netplay;
            seen_scope = seen_ws_scope = seen_status = -1;
            render_pass::g_session.stereo.last_failure = nullptr;
            std::memset(eye_view, 0, sizeof eye_view);
            rect_.phase = 0x4000;
            const uint64_t start = psx_cycle_count;
            EXPECT_EQ(render_pass::render_transaction(&cpu_, &rect_, run, nullptr, r.kind), keep_it) << r.kind;
            EXPECT_EQ(seen_scope, r.local) << r.kind;
            EXPECT_EQ(seen_ws_scope, 1) << r.kind;
            EXPECT_EQ(seen_status, 6) << r.kind;
            EXPECT_EQ(psx_mod_local_view_scope(), 0) << r.kind;
            EXPECT_EQ(ws::cfg.local_view_scope, 0) << r.kind;
            EXPECT_EQ(FakeGl::last_end_phase, keep_it ? 0x4000u : 0u) << r.kind;
            EXPECT_EQ(FakeGl::last_end_commit, keep_it) << r.kind;
            EXPECT_EQ(stats().guest_cycles_last, 100u) << r.kind;
            // Only a pass services the presents and notes its cost, under ten seconds of ticks.
            EXPECT_EQ(FakeGl::services, r.kind == -1 ? 1 : 0) << r.kind;
            EXPECT_EQ(FakeGl::costs, r.kind == -1 ? 1 : 0) << r.kind;
            EXPECT_LT(FakeGl::last_cost, 10 * gl_renderer_perf_frequency()) << r.kind;
            FakeGl::services = FakeGl::costs = 0;
            EXPECT_EQ(psx_cycle_count, start) << r.kind;
            // Only an eye notes its view, and only in its own slot.
            for (int e = 0; e < 2; ++e) {
                const bool own = r.kind >= 0 && (r.kind & 1) == e;
                EXPECT_EQ(eye_view[e][0], own ? 11 : 0) << r.kind << " eye " << e;
                EXPECT_EQ(eye_view[e][1], own ? -22 : 0) << r.kind << " eye " << e;
                EXPECT_EQ(eye_view[e][2], own ? 33 : 0) << r.kind << " eye " << e;
            }
            std::memset(eye_view, 0, sizeof eye_view);
            if (r.kind >= 0) {
                EXPECT_EQ(render_pass::g_session.stereo.eye_cycles[r.kind & 1], start) << r.kind;
            }
        }
    }
    // An end that fails fails a pass too, but only an eye names it as a capture failure.
    netplay = 0;
    keep_it = 1;
    FakeGl::end_ok = 0;
    EXPECT_EQ(stats().aborted, 0u) << "a discard is no fault";
    EXPECT_EQ(pass(run), 0);
    EXPECT_EQ(render_pass::g_session.stereo.last_failure, nullptr);
    psx_mod_set_render_pass_netplay(0);
    g_host_services = saved;
}

// The OpenGL side may keep its backups only while nothing touched the machine
// since the last restore: no guest store, no guest cycle, no new plan, and no
// committed local view; a pass that opens a generation and a local view never do.
TEST_F(RenderTransaction, BackupsAreReusableOnlyWhileNothingTouchedTheMachine)
{
    const PsxHostServices saved = g_host_services;
    g_host_services.psx_netplay_active = [] { return 0; };
    auto keep = [](CPUState*, void*, uint32_t) { return 1; };
    auto drop = [](CPUState*, void*, uint32_t) { return 0; };
    auto local_view = [&](PsxRenderPassFn fn) {
        g_host_services.psx_netplay_active = [] { return 1; };
        const int r = psx_mod_render_local_view(&cpu_, &rect_, fn, nullptr);
        g_host_services.psx_netplay_active = [] { return 0; };
        return r;
    };
    uint32_t phases[4];
    const struct {
        const char* name;
        std::function<void()> before;
        int opens, reusable;
    } steps[] = {
        {"the first pass of a session", [] {}, 0, 0},
        {"straight after a pass", [] {}, 0, 1},
        {"after a guest store", [] { psx_write_word(kRam, 0x77777777); }, 0, 0},
        {"after guest cycles", [] { psx_advance_cycles(10); }, 0, 0},
        {"after a plan: the pass opens a generation", [&] { psx_mod_render_pass_plan(1, 0, phases, 4); }, 1, 0},
        {"straight after it", [] {}, 0, 1},
        {"after a plan and an eye: only a pass opens the generation",
         [&] {
             psx_mod_render_pass_plan(1, 0, phases, 4);
             EXPECT_EQ(render_pass::render_transaction(&cpu_, &rect_, keep, nullptr, 0), 1);
             EXPECT_EQ(FakeGl::last_opens, 0);
             EXPECT_EQ(FakeGl::last_reusable, 0) << "the eye comes after a new plan";
         },
         0, 1},
        {"after a discarded local view", [&] { EXPECT_EQ(local_view(drop), 0); }, 0, 1},
        {"after a committed local view", [&] { EXPECT_EQ(local_view(keep), 1); }, 0, 0},
        {"straight after a pass again", [] {}, 0, 1},
    };
    for (const auto& st : steps) {
        st.before();
        FakeGl::last_opens = FakeGl::last_reusable = -1;
        EXPECT_EQ(pass(keep), 1) << st.name;
        EXPECT_EQ(FakeGl::last_opens, st.opens) << st.name;
        EXPECT_EQ(FakeGl::last_reusable, st.reusable) << st.name;
    }
    // A local view itself is never offered the backups.
    EXPECT_EQ(local_view(keep), 1);
    EXPECT_EQ(FakeGl::last_kind, -2);
    EXPECT_EQ(FakeGl::last_reusable, 0);
    const RenderPassStats s = stats();
    EXPECT_EQ(s.local_views, 2u);
    EXPECT_EQ(s.passes, uint64_t(std::size(steps)) + 1);  // and the eye
    EXPECT_EQ(s.local_attempts, 3u);
    g_host_services = saved;
}

// A local view's rectangle must lie within VRAM; the phase word reaches the
// callback as 0 whatever the request says.
TEST_F(RenderTransaction, LocalViewArgumentsAreChecked)
{
    const PsxHostServices saved = g_host_services;
    g_host_services.psx_netplay_active = [] { return 1; };
    static uint32_t phase_seen;
    auto keep = [](CPUState*, void*, uint32_t phase) {
        phase_seen = phase;
        return 1;
    };
    const struct {
        const char* name;
        PsxRenderRect rect;
        bool null_rect;
        int result;
    } cases[] = {
        {"no rectangle", {}, true, 0},
        {"a size of 15", {15, 7, 0, 0, 64, 64}, false, 0},
        {"one column past VRAM", {16, 7, 961, 0, 64, 64}, false, 0},
        {"one row past VRAM", {16, 7, 0, 449, 64, 64}, false, 0},
        {"the last column and row", {16, 7, 960, 448, 64, 64}, false, 1},
    };
    uint64_t refused = 0, attempts = 0;
    for (const auto& c : cases) {
        phase_seen = 99;
        EXPECT_EQ(psx_mod_render_local_view(&cpu_, c.null_rect ? nullptr : &c.rect, keep, nullptr), c.result)
            << c.name;
        const RenderPassStats s = stats();
        EXPECT_EQ(s.local_attempts, ++attempts) << c.name;
        if (c.result) {
            EXPECT_EQ(phase_seen, 0u) << c.name;
        } else {
            EXPECT_EQ(s.argument_refused, ++refused) << c.name;
            EXPECT_STREQ(s.last_failure.reason, "arguments") << c.name;
            EXPECT_EQ(s.last_failure.status, 0u) << c.name;
        }
    }
    // The request's own size is not passed on.
    const PsxRenderRect larger{24, 7, 0, 0, 64, 64};
    EXPECT_EQ(psx_mod_render_local_view(&cpu_, &larger, keep, nullptr), 1);
    EXPECT_EQ(render_pass::g_session.attempt.struct_size, 16u);
    // A refusal starts a fresh record, with the local views' status as it stands.
    g_host_services.psx_netplay_active = [] { return 0; };
    render_pass::g_session.attempt.x = 5;
    const PsxRenderRect past{16, 7, 1000, 0, 64, 64};
    EXPECT_EQ(psx_mod_render_local_view(&cpu_, &past, keep, nullptr), 0);
    EXPECT_EQ(stats().last_failure.status, 4u);
    EXPECT_EQ(stats().last_failure.x, 0u);
    g_host_services = saved;
}

// The status of each request type, in its order of precedence.
TEST_F(RenderTransaction, StatusFollowsItsPrecedence)
{
    const PsxHostServices saved = g_host_services;
    static int netplay = 0, fast = 0;
    g_host_services.psx_netplay_active = [] { return netplay; };
    render_pass_set_fast_forward_query([] { return fast; });
    const struct {
        const char* name;
        int netplay, allowed, fast, gl[4];
        int status[4];  // pass, stereo, local view, local pair
    } cases[] = {
        {"nothing in the way", 0, 0, 0, {0, 0, 0, 0}, {0, 0, 4, 0}},
        {"netplay", 1, 0, 0, {0, 0, 0, 0}, {4, 4, 0, 4}},
        {"netplay with passes allowed", 1, 1, 0, {0, 0, 0, 0}, {0, 0, 0, 4}},
        {"fast forward", 0, 0, 1, {0, 0, 0, 0}, {5, 5, 4, 5}},
        {"the renderer per type", 1, 1, 0, {1, 2, 6, 2}, {1, 2, 6, 4}},
        {"fast forward before the renderer", 0, 0, 1, {1, 1, 1, 1}, {5, 5, 4, 5}},
    };
    for (const auto& c : cases) {
        netplay = c.netplay, fast = c.fast;
        psx_mod_set_render_pass_netplay(c.allowed);
        for (int t = 0; t < 4; ++t) FakeGl::unavailable_code[t] = c.gl[t];
        EXPECT_EQ(psx_mod_render_pass_status(), c.status[0]) << c.name;
        EXPECT_EQ(psx_mod_render_stereo_status(), c.status[1]) << c.name;
        EXPECT_EQ(psx_mod_render_local_view_status(), c.status[2]) << c.name;
        EXPECT_EQ(render_pass::transaction_status(3), c.status[3]) << c.name;
    }
    netplay = fast = 0;
    psx_mod_set_render_pass_netplay(0);
    for (int& c : FakeGl::unavailable_code) c = 0;
    // The input-route mode and a replay refuse every type with 4, netplay or not.
    netplay = 1;
    psx_mod_set_render_pass_netplay(1);
    for (uint32_t* flag : {&g_ls_mode, &g_ls_replay_active}) {
        *flag = 1;
        EXPECT_EQ(psx_mod_render_pass_status(), 4);
        EXPECT_EQ(psx_mod_render_stereo_status(), 4);
        EXPECT_EQ(psx_mod_render_local_view_status(), 4);
        EXPECT_EQ(render_pass::transaction_status(3), 4);
        *flag = 0;
    }
    netplay = 0;
    psx_mod_set_render_pass_netplay(0);
    // Frozen guest time answers 6 for every type but a local view outside netplay.
    g_psx_guest_time_frozen = 1;
    EXPECT_EQ(psx_mod_render_pass_status(), 6);
    EXPECT_EQ(render_pass::transaction_status(3), 6);
    g_psx_guest_time_frozen = 0;
    auto every_type_answers = [](int status, const char* why) {
        EXPECT_EQ(psx_mod_render_pass_status(), status) << why;
        EXPECT_EQ(psx_mod_render_stereo_status(), status) << why;
        EXPECT_EQ(render_pass::transaction_status(3), status) << why;
    };
    // The rewind panel refuses every type while it is open, and only then.
    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(1);
    psx_rewind_set_depth(4);
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    ASSERT_EQ(psx_rewind_toggle(), 1);
    ASSERT_EQ(psx_rewind_is_open(), 1);
    every_type_answers(4, "rewind panel open");
    ASSERT_EQ(psx_rewind_toggle(), 1);
    every_type_answers(0, "rewind panel closed");
    psx_rewind_shutdown();
    psx_rewind_set_enabled(0);
    // A handler the runtime entered, and a GPU linked list under way, each answer 6 alone.
    uint8_t* in_exception = const_cast<uint8_t*>(psx_in_exception_flag());
    *in_exception = 1;
    every_type_answers(6, "in an exception handler");
    *in_exception = 0;
    psx_write_word(0x1F8010F0, 0x0FEDCBA9);  // every DMA channel on
    psx_write_word(kRam, 0x00FFFFFF);        // a list of one empty node
    g_psx_guest_time_frozen = 1;             // the walk starts but does not run
    psx_write_word(0x1F8010A0, kRam & 0x1FFFFF);
    psx_write_word(0x1F8010A8, (1u << 24) | (2u << 9) | 1);
    g_psx_guest_time_frozen = 0;
    ASSERT_EQ(dma_gpu_linked_list_active(), 1);
    every_type_answers(6, "during a GPU linked list");
    psx_write_word(0x1F8010A8, 0);
    ASSERT_EQ(dma_gpu_linked_list_active(), 0);
    every_type_answers(0, "after the linked list");
    render_pass_set_fast_forward_query(nullptr);
    g_host_services = saved;
}

// The self-check's switches are read when it starts, so its re-simulation runs in a process of its own:
// while it records or replays, every type is refused with 4.
TEST_F(RenderTransaction, ASelfCheckReSimulationRefusesEveryType)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_RB_SELFCHECK", "1", 1);
            setenv("PSX_HLE_SCHEDULER", "1", 1);
            psx_selfcheck_init(&cpu_, kBios, kEntry);
            fntrace_restore_game_started(1);
            const int before = psx_mod_render_pass_status();
            // The first window arms after its frames, then takes its snapshot at a safe point: recording.
            for (uint32_t f = 0; f < selfcheck::FIRST_WINDOW; ++f) psx_selfcheck_finish_frame(0);
            cpu_.pc = kEntry;
            psx_selfcheck_poll(&cpu_, kEntry);
            const int active = psx_selfcheck_resim_active();
            const int pass = psx_mod_render_pass_status();
            const int stereo = psx_mod_render_stereo_status();
            const int pair = render_pass::transaction_status(3);
            std::fprintf(stderr, "before %d active %d during %d %d %d\n", before, active, pass, stereo, pair);
            std::exit(before == 0 && active && pass == 4 && stereo == 4 && pair == 4 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The budget switch is read once per process, so each value is tried in a process of its own: a budget
// from 0 to 1000 ms (both excluded) replaces the frame's, and a later change of the switch is not read.
TEST_F(RenderTransaction, TheShedBudgetSwitchIsTakenWithinItsBoundsOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct { const char* value; double ms; } cases[] = {
        {"0.5", 0.5}, {"1", 1}, {"999.9", 999.9}, {"1000", 0}, {"0", 0}, {"-4", 0}, {"abc", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        auto child = [&] {
            setenv("PSX_STEREO_SHED_BUDGET_MS", c.value, 1);
            const PsxRenderRect r{16, 1, 0, 0, 320, 240};
            auto eye = [](CPUState*, void*, uint32_t) { return 1; };
            psx_mod_render_stereo(&cpu_, &r, eye, nullptr);
            RenderStereoStats s{};
            render_stereo_get_stats(&s);
            const double frame = double(g_psx_vblank_cycles) / 33868.8 * 0.8;
            bool ok = s.budget_source == (c.ms > 0 ? 2u : 0u) && s.budget_ms == (c.ms > 0 ? c.ms : frame);
            setenv("PSX_STEREO_SHED_BUDGET_MS", "7", 1);
            psx_mod_stereo_set_budget_ms(3);  // a mod's budget gives way to the switch
            psx_mod_render_stereo(&cpu_, &r, eye, nullptr);
            render_stereo_get_stats(&s);
            ok = ok && s.budget_source == (c.ms > 0 ? 2u : 1u) && s.budget_ms == (c.ms > 0 ? c.ms : 3.0);
            std::fprintf(stderr, "%s: source %u budget %g\n", c.value, s.budget_source, s.budget_ms);
            std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << c.value;
    }
}

// A stereo pair asks the status of stereo, a local pair that of local pairs.
TEST_F(RenderTransaction, EachPairKindAsksItsOwnStatus)
{
    const PsxRenderRect r{16, 1, 0, 0, 320, 240};
    auto eye = [](CPUState*, void*, uint32_t) { return 1; };
    for (const int refused_type : {1, 3}) {
        render_pass_reset_session();
        FakeGl::reset();
        FakeGl::unavailable_code[refused_type] = 2;
        psx_mod_render_stereo(&cpu_, &r, eye, nullptr);
        RenderStereoStats s{};
        render_stereo_get_stats(&s);
        EXPECT_EQ(s.refused, refused_type == 1 ? 1u : 0u) << refused_type;
        if (refused_type == 3) {
            EXPECT_EQ(FakeGl::last_kind, 1);  // the right eye of a stereo pair
            // Without a renderer to take the pair, it fails at the publish.
            EXPECT_STREQ(s.last_failed_reason, "pair_publish");
        }
        FakeGl::last_kind = 99;
        psx_mod_render_local_pair(&cpu_, &r, eye, nullptr);
        EXPECT_EQ(FakeGl::last_kind, refused_type == 1 ? 3 : 99);  // the second eye of a local pair
        render_stereo_get_stats(&s);
        EXPECT_EQ(s.refused, 1u) << refused_type;
        EXPECT_EQ(s.attempts, 2u);
        // The eyes of the pair that ran were rendered at the guest's own moment, phase 0.
        EXPECT_EQ(FakeGl::last_end_phase, 0u) << refused_type;
    }
}

}  // namespace
