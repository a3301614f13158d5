// The aspect-cone evaluator, 2D background columns and view layers, radial
// screen masks and tiled strips of the widescreen layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>

#include <string>
#include <vector>

#include "runtime/bus/ws_site_services.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/gpu_sw_state.h"
#include "tests/gpu_widescreen/ws_fixture.h"

namespace {

using ws_test::kRam;
using ws_test::Widescreen;

constexpr uint32_t kSite = 0x80012340, kQueueSite = 0x80012380;
constexpr uint32_t kSlti = 0x28420000;  // slti v0, v0, imm
constexpr uint32_t kForward = kRam + 0x100, kObject = kRam + 0x200, kQueueCount = kRam + 0x300;

uint32_t vtx(int32_t x, int32_t y) { return (uint32_t(y & 0xFFFF) << 16) | uint32_t(x & 0xFFFF); }

class AspectCone : public Widescreen {
protected:
    void SetUp() override {
        Widescreen::SetUp();
        gpu_ws_configure(16, 9, 0, 0, 1);  // anamorphic at 320: margin 53 + guard
        gpu_ws_set_cull_guard_pixels(20);
        store(kForward, {4096u << 16, 0});  // looking along +z
        store(kObject, {3});                // object type 3
        store(kQueueCount, {0});            // an empty render queue, whatever an earlier test left in RAM
        const uint32_t addrs[2] = {kSite, kQueueSite}, words[2] = {kSlti | 724, kSlti | 724};
        const int32_t cos45[2] = {724, 724};
        const uint32_t obj[2] = {4, 4}, x[2] = {5, 5}, z[2] = {6, 6}, y[2] = {7, 7}, queue[2] = {0, 1};
        const uint32_t offsets[3] = {0, 2, 4}, counts[3] = {kQueueCount, 0, 0}, caps[3] = {10, 0, 0},
                       masks[3] = {1u << 3, 0, 0};
        gpu_ws_set_aspect_cone(addrs, words, cos45, obj, x, z, y, queue, 2, kForward, offsets, 0, 32, 2, counts,
                               caps, masks);
    }
    // The game rejects an object at (x, 0, 1000); the evaluator answers.
    static int32_t rejected_at(uint32_t site, int32_t x, uint32_t object = kObject) {
        ++s_frame_count;
        return psx_ws_aspect_cone_result(site, 1, object, x, 1000, 0);
    }
};

TEST_F(AspectCone, GuardAndHysteresisBandsDecideAcrossFrames) {
    // At depth 1000 the 45-degree cone reaches x = 1000; the view widened by 53
    // reaches 1331, the guard band (margin 73) 1456, the hysteresis band 1656.
    EXPECT_EQ(psx_ws_aspect_cone_result(kSite, 0, kObject, 0, 1000, 0), 0);
    EXPECT_EQ(rejected_at(kSite, 1200), 0);  // visible keep
    EXPECT_EQ(rejected_at(kSite, 1400), 0);  // guard keep
    EXPECT_EQ(rejected_at(kSite, 1600), 0);  // was visible: hysteresis keep
    EXPECT_EQ(rejected_at(kSite, 1700), 1);  // outside even the hysteresis band
    EXPECT_EQ(rejected_at(kSite, 1600), 1);  // not visible now: needs the guard band again
    EXPECT_EQ(rejected_at(kSite, 1400), 0);
    gpu_ws_set_margin_override(0);
    EXPECT_EQ(rejected_at(kSite, 0), 1);  // margin 0: the game's own answer
    EXPECT_EQ(psx_ws_aspect_cone_result(kSite + 4, 1, kObject, 0, 1000, 0), 1);  // not a site

    GpuWsAspectConeSiteStats st{};
    EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(kSite & 0x1FFFFFFF, nullptr), 0);
    ASSERT_EQ(gpu_ws_get_aspect_cone_site_debug(kSite & 0x1FFFFFFF, &st), 1);
    EXPECT_EQ(st.address, kSite);
    const uint64_t want[8] = {8, 1, 1, 1, 2, 1, 2, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(st.counters[i], want[i]) << "counter " << i;
    GpuWsDebugInfo d{};
    gpu_ws_get_debug(&d);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(d.aspect_cone[i], want[i]) << "total " << i;
}

TEST_F(AspectCone, QueueHeadroomAndRegisterForm) {
    store(kQueueCount, {8});  // capacity 10 less reserve 2: full
    EXPECT_EQ(rejected_at(kQueueSite, 1400), 1);
    EXPECT_EQ(rejected_at(kQueueSite, 1400, 0), 1);  // no object pointer
    store(kQueueCount, {7});
    EXPECT_EQ(rejected_at(kQueueSite, 1400), 0);
    store(kQueueCount, {8});
    EXPECT_EQ(rejected_at(kQueueSite, 1400), 1);
    store(kQueueCount, {7});
    EXPECT_EQ(rejected_at(kQueueSite, 1600), 1) << "a queue reject leaves the object not visible";
    EXPECT_EQ(rejected_at(kQueueSite, 1400), 0);
    GpuWsDebugInfo d{};
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.queue_highwater[0], 8u);

    uint32_t regs[32] = {};
    regs[4] = kObject, regs[5] = 0x10000 | 1200, regs[6] = 1000, regs[7] = 0;  // only the low halves count
    int32_t out = -1;
    EXPECT_EQ(psx_ws_aspect_cone_site(regs, kSite, kSlti | 724, 1, &out), 1);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(psx_ws_aspect_cone_site(regs, kSite, kSlti | 5, 1, &out), 0);  // another instruction
    // A forward vector without horizontal length sees nothing.
    EXPECT_EQ(psx_ws_aspect_cone_contains(0, 1000, 0, 0, 0, 4096, 724, 53), 0);
}

// The setter lists sites only when given both arrays and a count above 0, and
// only then does the interpreter look for them; without a cosine array every
// cosine is 0, which no cone passes.
TEST_F(AspectCone, TheSetterListsOnlyWhatItIsGiven) {
    const uint32_t addrs[1] = {kSite}, words[1] = {kSlti | 724};
    const int32_t cos45[1] = {724};
    struct Case {
        const char* what;
        const uint32_t *a, *w;
        const int32_t* c;
        int32_t n, listed, answer;
    } cases[] = {
        {"both arrays", addrs, words, cos45, 1, 1, 0},  {"no words", addrs, nullptr, cos45, 1, 0, 1},
        {"no addresses", nullptr, words, cos45, 1, 0, 1}, {"count 0", addrs, words, cos45, 0, 0, 1},
        {"no cosines", addrs, words, nullptr, 1, 1, 1},
    };
    for (const Case& c : cases) {
        no_game_sites();
        ASSERT_EQ(g_psx_ws_sites_live, 0) << c.what;
        gpu_ws_set_aspect_cone(c.a, c.w, c.c, nullptr, nullptr, nullptr, nullptr, nullptr, c.n, kForward, nullptr, 0,
                               0, 0, nullptr, nullptr, nullptr);
        EXPECT_EQ(g_psx_ws_sites_live, c.listed) << c.what;
        GpuWsAspectConeSiteStats st{};
        EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(kSite, &st), c.listed) << c.what;
        ++s_frame_count;
        EXPECT_EQ(psx_ws_aspect_cone_result(kSite, 1, kObject, 0, 1000, 0), c.answer) << c.what;
    }
    // Without register arrays every operand is register 0: here x = z = y = 512, inside the cone.
    gpu_ws_set_aspect_cone(addrs, words, cos45, nullptr, nullptr, nullptr, nullptr, nullptr, 1, kForward, nullptr, 0,
                           0, 0, nullptr, nullptr, nullptr);
    uint32_t regs[32] = {};
    regs[0] = kObject;
    int32_t out = -1;
    EXPECT_EQ(psx_ws_aspect_cone_site(regs, kSite, 0, 1, &out), 1);
    EXPECT_EQ(out, 0);
    out = -1;
    EXPECT_EQ(psx_ws_aspect_cone_site(nullptr, kSite, 0, 1, &out), 0) << "no register file";
    EXPECT_EQ(out, -1);
}

// A slot used 120 frames ago still holds its object; among slots used in the
// same frame the first probe is the one given up.
TEST_F(AspectCone, SlotLifetimeAndEvictionTies) {
    const uint32_t a = kObject + 0x10000, b = a + 0x800;
    store(a, {3});
    store(b, {3});
    EXPECT_EQ(psx_ws_aspect_cone_result(kQueueSite, 1, a, 1400, 1000, 0), 0);  // visible
    s_frame_count += 120;
    EXPECT_EQ(psx_ws_aspect_cone_result(kQueueSite, 1, b, 1700, 1000, 0), 1);  // takes another probe
    EXPECT_EQ(psx_ws_aspect_cone_result(kQueueSite, 1, a, 1600, 1000, 0), 0) << "120 frames old: still its slot";

    auto object = [](uint32_t i) { return kObject + 0x800 * i; };
    ++s_frame_count;
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(psx_ws_aspect_cone_result(kSite, 1, object(i), 1400, 1000, 0), 0);
    ++s_frame_count;
    EXPECT_EQ(psx_ws_aspect_cone_result(kSite, 1, object(8), 1700, 1000, 0), 1);
    EXPECT_EQ(psx_ws_aspect_cone_result(kSite, 1, object(7), 1600, 1000, 0), 0) << "the last probe kept its object";
    EXPECT_EQ(psx_ws_aspect_cone_result(kSite, 1, object(0), 1600, 1000, 0), 1) << "the first probe was given up";
}

// Each (site, object) pair has its own slot: another object, or the same one
// at another site, has not been seen visible.
TEST_F(AspectCone, EachSiteAndObjectKeepsItsOwnVisibility) {
    const uint32_t other = kObject + 0x40;
    store(other, {3});
    EXPECT_EQ(rejected_at(kSite, 1400), 0);          // guard keep: visible
    EXPECT_EQ(rejected_at(kSite, 1700, other), 1);   // outside: not visible
    EXPECT_EQ(rejected_at(kSite, 1600), 0);          // hysteresis keep
    EXPECT_EQ(rejected_at(kSite, 1600, other), 1);   // needs the guard band
    EXPECT_EQ(rejected_at(kQueueSite, 1600), 1);     // first seen at this site
}

// Objects 2 KiB apart share their first probe: eight fill the probes, a ninth
// takes the slot used longest ago, and the object that lost it starts over.
TEST_F(AspectCone, ANinthObjectOnTheSameProbesTakesTheOldestSlot) {
    auto object = [](uint32_t i) { return kObject + 0x800 * i; };
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(rejected_at(kSite, 1400, object(i)), 0) << i;
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(rejected_at(kSite, 1600, object(i)), 0) << "still visible " << i;
    EXPECT_EQ(rejected_at(kSite, 1400, object(8)), 0);  // takes object 0's slot
    EXPECT_EQ(rejected_at(kSite, 1600, object(1)), 0) << "object 1 kept its slot";
    EXPECT_EQ(rejected_at(kSite, 1600, object(0)), 1) << "object 0 was forgotten";
    // Slots unused for more than 120 frames are free again.
    s_frame_count += 121;
    EXPECT_EQ(rejected_at(kSite, 1600, object(9)), 1);
    EXPECT_EQ(rejected_at(kSite, 1600, object(3)), 0) << "its slot outlived the gap";
}

// The cone test at its edges: the horizontal half angle widened by the
// margin, the vertical one not, the cosine and margin ranges, an object on or
// behind the eye plane, and forward vectors tilted or turned.
TEST_F(AspectCone, TheConeTestAtItsEdges) {
    struct Case {
        int32_t x, z, y, fx, fz, fy, c, margin, in;
    } cases[] = {
        // Along +z with a 45-degree cone (cosine 724/1024): at depth 1000 the edge is x = 1000.
        {1000, 1000, 0, 0, 4096, 0, 724, 0, 1},      {1001, 1000, 0, 0, 4096, 0, 724, 0, 0},
        {-1000, 1000, 0, 0, 4096, 0, 724, 0, 1},     {-1001, 1000, 0, 0, 4096, 0, 724, 0, 0},
        {2000, 1000, 0, 0, 4096, 0, 724, 160, 1},    {2001, 1000, 0, 0, 4096, 0, 724, 160, 0},
        {1001, 1000, 0, 0, 4096, 0, 724, 1, 1},      // one pixel of margin reaches 1006
        {0, 1000, 1000, 0, 4096, 0, 724, 160, 1},    {0, 1000, 1001, 0, 4096, 0, 724, 160, 0},
        {0, 1000, -1001, 0, 4096, 0, 724, 160, 0},   // the margin never widens the vertical angle
        {0, 1000, 0, 0, 4096, 0, 0, 0, 0},           {0, 1000, 0, 0, 4096, 0, 1, 0, 1},
        {44, 1000, 0, 0, 4096, 0, 1023, 0, 1},       {45, 1000, 0, 0, 4096, 0, 1023, 0, 0},
        {0, 1000, 0, 0, 4096, 0, 1024, 0, 0},        {0, 1000, 0, 0, 4096, 0, 724, -1, 0},
        {0, 0, 0, 0, 4096, 0, 724, 0, 0},            {0, -1000, 0, 0, 4096, 0, 724, 0, 0},
        {0, 1, 0, 0, 4096, 0, 724, 0, 1},            {1000, 0, 0, 1, 0, 0, 724, 0, 1},
        {0, 1000, 0, 4096, 0, 0, 724, 0, 0},         {-1000, 0, 0, -4096, 0, 0, 724, 0, 1},
        // Tilted up by the vertical component; turned 45 degrees.
        {0, 1000, 0, 0, 4096, 4096, 724, 0, 1},      {0, 1000, -1, 0, 4096, 4096, 724, 0, 0},
        {500, 1000, 0, 0, 4096, 4096, 724, 0, 1},    {1000, 1000, 0, 2896, 2896, 0, 724, 0, 1},
        {2000, 0, 0, 2896, 2896, 0, 724, 0, 1},      {2000, 0, 0, 2896, -2896, 0, 724, 0, 1},
        {1000, -1000, 0, 2896, 2896, 0, 724, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(psx_ws_aspect_cone_contains(c.x, c.z, c.y, c.fx, c.fz, c.fy, c.c, c.margin), c.in)
            << c.x << "," << c.z << "," << c.y << " forward " << c.fx << "," << c.fz << "," << c.fy << " cosine " << c.c
            << " margin " << c.margin;
    }
}

// A 4:3 call after wide ones forgets which objects were visible: back in the
// wide view, an object in the hysteresis band needs the guard band again.
TEST_F(AspectCone, AFourThreeCallForgetsTheVisibleObjects) {
    EXPECT_EQ(rejected_at(kSite, 1400), 0);  // guard keep: visible
    EXPECT_EQ(rejected_at(kSite, 1600), 0);  // hysteresis keep
    const int32_t wide = gpu_ws_margin_override();
    gpu_ws_set_margin_override(0);
    EXPECT_EQ(rejected_at(kSite, 1600), 1);  // the game's answer
    gpu_ws_set_margin_override(wide);
    ASSERT_GT(psx_ws_x_margin(), 0);
    EXPECT_EQ(rejected_at(kSite, 1600), 1);
    EXPECT_EQ(rejected_at(kSite, 1400), 0);
    EXPECT_EQ(rejected_at(kSite, 1600), 0);
}

// A model of the aspect-cone evaluator written from its rules: the cone test,
// the (site, object) slots with their probes, expiry and eviction, the bands,
// the render queues and the counters.
class ConeModel {
public:
    struct Site {
        uint32_t addr, word;
        int32_t c;
        uint32_t obj, x, z, y;
        bool queue;
        uint64_t n[8];
    };
    std::vector<Site> sites;
    uint32_t fwd = 0, off[3] = {0, 2, 4}, type_off = 0;
    int32_t hyst = 0, reserve = 0;
    uint32_t qaddr[3] = {}, qcap[3] = {}, qmask[3] = {};
    int32_t width = 320, guard = 0;
    uint64_t total[8] = {};
    uint32_t high[3] = {};

    static bool contains(int32_t x, int32_t z, int32_t y, int32_t fx, int32_t fz, int32_t fy, int32_t c,
                         int32_t margin) {
        if (c < 1 || c > 1023 || margin < 0) return false;
        const double t = std::hypot(double(fx), double(fz));
        if (t < 1.0) return false;
        const double d = (double(x) * fx + double(z) * fz + double(y) * fy) / 4096.0;
        if (d <= 0.0) return false;
        const double k = c / 1024.0, tan_a = std::sqrt((1.0 - k * k) / (k * k));
        if (std::fabs((double(x) * fx + double(z) * fz) * fy - double(y) * t * t) / (4096.0 * t) > d * tan_a)
            return false;
        return ((margin + 160.0) / 160.0) * d * tan_a >= std::fabs(double(x) * fz - double(z) * fx) / t;
    }
    int32_t to_320(int32_t px) const {
        return width < 64 || width / 2 == 160 ? px : int32_t((int64_t(px) * 160 + width / 4) / (width / 2));
    }
    Site* find(uint32_t pc) {
        for (Site& s : sites)
            if (s.addr == (pc & 0x1FFFFFFF)) return &s;
        return nullptr;
    }
    int32_t result(uint32_t pc, int32_t r, uint32_t object, int32_t x, int32_t z, int32_t y) {
        Site* s = find(pc);
        if (!s) return r;
        bump(*s, 0);
        const int32_t m = to_320(psx_ws_x_margin());
        if (m <= 0) {
            bump(*s, 1);
            if (latch_) clear();
            return r;
        }
        latch_ = true;
        for (int q = 0; q < 3; ++q)
            if (qaddr[q]) high[q] = std::max(high[q], psx_read_half(qaddr[q]) & 0xFFFF);
        Slot& sl = slot(s->addr, object);
        if (r == 0) return keep(*s, sl, 2);
        const int32_t fx = int16_t(psx_read_half(fwd + off[0])), fz = int16_t(psx_read_half(fwd + off[1])),
                      fy = int16_t(psx_read_half(fwd + off[2]));
        const int32_t g = to_320(guard), inner = m > g ? m - g : 0;
        if (contains(x, z, y, fx, fz, fy, s->c, inner)) return keep(*s, sl, 3);
        int kind = 4;
        if (!contains(x, z, y, fx, fz, fy, s->c, m)) {
            if (!sl.visible || !contains(x, z, y, fx, fz, fy, s->c, m + to_320(hyst))) return reject(*s, sl, 6);
            kind = 5;
        }
        if (s->queue && queue_full(object)) return reject(*s, sl, 7);
        return keep(*s, sl, kind);
    }
    void clear() {
        for (Slot& e : slots_) e = Slot{};
        latch_ = false;
    }

private:
    struct Slot {
        uint32_t site = 0, object = 0, frame = 0;
        bool visible = false;
    };
    Slot slots_[512];
    bool latch_ = false;

    void bump(Site& s, int c) { ++s.n[c], ++total[c]; }
    int32_t keep(Site& s, Slot& sl, int c) { return sl.visible = true, bump(s, c), 0; }
    int32_t reject(Site& s, Slot& sl, int c) { return sl.visible = false, bump(s, c), 1; }
    Slot& slot(uint32_t site, uint32_t object) {
        const uint32_t f = uint32_t(s_frame_count), h = ((object >> 2) * 433u) ^ ((site >> 2) * 119u);
        auto at = [&](uint32_t k) -> Slot& { return slots_[(h + k) % 512]; };
        for (uint32_t k = 0; k < 8; ++k)
            if (object != 0 && at(k).object == object && at(k).site == site) return at(k).frame = f, at(k);
        Slot* pick = nullptr;
        for (uint32_t k = 0; k < 8 && !pick; ++k)
            if (at(k).object == 0 || f - at(k).frame > 120) pick = &at(k);
        if (!pick) {
            pick = &at(0);
            for (uint32_t k = 1; k < 8; ++k)
                if (at(k).frame < pick->frame) pick = &at(k);
        }
        return *pick = Slot{site, object, f, false};
    }
    bool queue_full(uint32_t object) const {
        if (object == 0) return true;
        const uint32_t type = psx_read_byte(object + type_off) & 0xFF;
        if (type > 31) return false;
        for (int q = 0; q < 3; ++q) {
            if (!(qmask[q] >> type & 1)) continue;
            if (!qcap[q] || !qaddr[q]) return false;
            const int32_t cap = int32_t(qcap[q]), limit = reserve > cap ? 0 : cap - reserve;
            return int32_t(psx_read_half(qaddr[q]) & 0xFFFF) >= limit;
        }
        return false;
    }
};

// Long pseudo-random call sequences through both the evaluator and the model:
// sites and objects whose probes collide, objects coming and going, frame gaps
// at the slot lifetime, 4:3 and one-pixel calls, queues filling, and setters
// given clamped values or absent arrays. Every answer and counter must agree.
TEST_F(AspectCone, LongCallSequencesAgreeWithAModelOfTheRules) {
    // Sites A and A + 0x800 share their probes for one object; A + 0x80 does not.
    const uint32_t sites[3] = {kSite, kSite + 0x800, kSite + 0x80}, words[3] = {kSlti | 724, kSlti | 512, kSlti | 900};
    const int32_t cosines[3] = {724, 512, 900};
    const uint32_t obj_r[3] = {4, 8, 4}, x_r[3] = {5, 9, 12}, z_r[3] = {6, 10, 13}, y_r[3] = {7, 11, 14},
                   checks[3] = {1, 0, 3};
    const uint32_t q0 = kRam + 0x400, q1 = kRam + 0x404, q2 = kRam + 0x408, pool_base = kRam + 0x10000;
    // Objects 2 KiB apart share their probes; 128 bytes apart they do not; 0 and 1 are pointers too.
    std::vector<uint32_t> pool = {0, 1};
    for (uint32_t i = 0; i < 11; ++i) pool.push_back(pool_base + 0x800 * i);
    for (uint32_t i = 1; i < 6; ++i) pool.push_back(pool_base + 0x80 * i);
    for (uint32_t i = 0; i < 4; ++i) pool.push_back(pool_base + 0x6000 + 0x24 * i);
    struct Config {
        uint32_t gp1_mode;
        int32_t width, guard;
        std::array<int32_t, 3> forward;  // x, z, y
        bool arrays;                     // register, check and offset arrays given
        std::array<uint32_t, 3> offsets;
        uint32_t type_off;
        int32_t hyst, reserve;
        bool queues;
        std::array<uint32_t, 3> caps, masks;
        uint32_t big_count;  // a count the queues may show besides 0..12
    } configs[] = {
        {0x08000001, 320, 20, {0, 4096, 0}, true, {0, 2, 4}, 0, 32, 2, true, {10, 6, 0}, {0x0F, 0xF0, 0xFF00}, 11},
        {0x08000000, 256, 14, {1000, 3900, 300}, true, {4, 0, 2}, 7, 300, -5, true, {40000, 4, 9},
         {0xFFFF, 0xFF0000, 0xFF000000u}, 32767},
        {0x08000002, 512, 0, {-2896, 2896, -200}, false, {0, 2, 4}, 0, 40, 0, false, {}, {}, 0},
        {0x08000040, 368, 16, {0, 4096, 0}, true, {2, 4, 0}, 3, -5, 300, true, {300, 0, 2}, {0x3, 0xC, 0xFFF0}, 44},
    };
    store(0x80000000, {0x12345678});  // what address 1 would read as a queue count
    uint32_t seed = 12345;
    auto rnd = [&](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (const Config& k : configs) {
        SCOPED_TRACE(k.width);
        gp1(k.gp1_mode);
        gpu_ws_set_cull_guard_pixels(k.guard);
        gpu_ws_set_margin_override(-1);
        const uint32_t fwd = kRam + 0x500;
        const int32_t fv[3] = {k.forward[0], k.forward[1], k.forward[2]};
        const std::array<uint32_t, 3> offs = k.arrays ? k.offsets : std::array<uint32_t, 3>{0, 2, 4};
        for (int i = 0; i < 3; ++i) psx_write_half(fwd + offs[i], uint32_t(fv[i]) & 0xFFFF);
        for (uint32_t o : pool)
            if (o > 1) psx_write_byte(o + k.type_off, rnd(41));
        const uint32_t counts[3] = {q0, k.width == 256 ? 0 : q1, q2};  // at 256 queue 1 has no count
        gpu_ws_set_aspect_cone(sites, words, cosines, k.arrays ? obj_r : nullptr, k.arrays ? x_r : nullptr,
                               k.arrays ? z_r : nullptr, k.arrays ? y_r : nullptr, k.arrays ? checks : nullptr, 3,
                               fwd, k.arrays ? k.offsets.data() : nullptr, k.type_off, k.hyst, k.reserve,
                               k.queues ? counts : nullptr, k.queues ? k.caps.data() : nullptr,
                               k.queues ? k.masks.data() : nullptr);
        ConeModel m;
        for (int i = 0; i < 3; ++i)
            m.sites.push_back({sites[i] & 0x1FFFFFFF, words[i], cosines[i], k.arrays ? obj_r[i] : 0,
                               k.arrays ? x_r[i] : 0, k.arrays ? z_r[i] : 0, k.arrays ? y_r[i] : 0,
                               k.arrays ? checks[i] != 0 : true, {}});
        m.fwd = fwd;
        std::copy(offs.begin(), offs.end(), m.off);
        m.type_off = k.type_off;
        m.hyst = std::clamp(k.hyst, 0, 256);
        m.reserve = std::clamp(k.reserve, 0, 256);
        for (int q = 0; q < 3 && k.queues; ++q) {
            m.qaddr[q] = counts[q];
            m.qcap[q] = std::min<uint32_t>(k.caps[q], 32767);
            m.qmask[q] = k.masks[q];
        }
        m.width = k.width;
        m.guard = k.guard;
        ASSERT_EQ(m.to_320(psx_ws_x_margin()), psx_ws_x_margin_320());
        ASSERT_GT(psx_ws_x_margin(), 0);
        for (uint32_t q : {q0, q1, q2}) psx_write_half(q, 0);
        // The last x from the cone's axis outward that the cone with this margin holds.
        auto edge = [&](int32_t z, int32_t y, int32_t c, int32_t margin, int32_t side) {
            auto in = [&](int32_t x) { return ConeModel::contains(x, z, y, fv[0], fv[1], fv[2], c, margin); };
            int32_t lo = int32_t(int64_t(z) * fv[0] / fv[1]), hi = lo + side * 4000;
            if (!in(lo) || in(hi)) return lo;
            while (hi - lo > 1 || lo - hi > 1) {
                const int32_t mid = lo + (hi - lo) / 2;
                (in(mid) ? lo : hi) = mid;
            }
            return lo;
        };

        for (int step = 0; step < 4000; ++step) {
            const uint32_t gap = rnd(100);
            s_frame_count += gap < 15 ? 0 : gap < 90 ? 1 : gap < 94 ? 2 + rnd(9) : gap < 96 ? 120 : gap < 98 ? 121 : 119;
            const uint32_t margin = rnd(100);
            gpu_ws_set_margin_override(margin < 3 ? 0 : margin < 6 ? 1 : -1);
            if (rnd(10) == 0) {
                const uint32_t q = rnd(3), c = rnd(16);
                psx_write_half(q == 0 ? q0 : q == 1 ? q1 : q2, c < 12 ? rnd(13) : c < 14 ? k.big_count - (c & 1) : 40000);
            }
            const uint32_t site = rnd(20) == 0 ? kSite + 4 : sites[rnd(3)];
            const uint32_t object = pool[rnd(uint32_t(pool.size()))];
            const int32_t z = rnd(6) == 0 ? -200 : 600 + int32_t(rnd(900)), y = rnd(3) ? 0 : int32_t(rnd(1201)) - 600;
            int32_t x = int32_t(rnd(4001)) - 2000;
            if (const ConeModel::Site* s = m.find(site); s && rnd(2)) {
                // Just inside or just outside one of the bands, on either side.
                const int32_t mm = m.to_320(psx_ws_x_margin()), g = m.to_320(m.guard);
                const int32_t bands[3] = {mm > g ? mm - g : 0, mm, mm + m.to_320(m.hyst)};
                const int32_t side = rnd(2) ? 1 : -1;
                x = edge(z, y, s->c, bands[rnd(3)], side) + (rnd(2) ? side : 0);
            }
            const int32_t game = rnd(8) ? 1 : 0;
            int32_t want, got;
            if (rnd(2)) {
                got = psx_ws_aspect_cone_result(site, game, object, x, z, y);
                want = m.result(site, game, object, x, z, y);
            } else {
                // The register form: only the low halves of the coordinates count.
                uint32_t regs[32];
                for (uint32_t& r : regs) r = rnd(0x10000) << 16 | rnd(0x10000);
                const ConeModel::Site* s = m.find(site);
                const uint32_t ro = s ? s->obj : 4, rx = s ? s->x : 5, rz = s ? s->z : 6, ry = s ? s->y : 7;
                regs[rx] = rnd(0x10000) << 16 | (uint32_t(x) & 0xFFFF);
                regs[rz] = rnd(0x10000) << 16 | (uint32_t(z) & 0xFFFF);
                regs[ry] = rnd(0x10000) << 16 | (uint32_t(y) & 0xFFFF);
                regs[ro] = object;
                const uint32_t pick = rnd(4), w = !s ? kSlti : pick == 0 ? 0 : pick == 1 ? s->word ^ 1 : s->word;
                got = -7;
                const int32_t listed = psx_ws_aspect_cone_site(regs, site, w, game, &got);
                const bool match = s && (w == 0 || w == s->word);
                ASSERT_EQ(listed, match ? 1 : 0) << "step " << step;
                want = match ? m.result(site, game, regs[ro], int16_t(regs[rx]), int16_t(regs[rz]), int16_t(regs[ry]))
                             : -7;
            }
            ASSERT_EQ(got, want) << "step " << step << " site " << std::hex << site << " object " << object
                                 << std::dec << " at " << x << "," << z << "," << y << " game " << game;
        }
        gpu_ws_set_margin_override(-1);
        for (const ConeModel::Site& s : m.sites) {
            GpuWsAspectConeSiteStats st{};
            ASSERT_EQ(gpu_ws_get_aspect_cone_site_debug(s.addr, &st), 1);
            for (int i = 0; i < 8; ++i) EXPECT_EQ(st.counters[i], s.n[i]) << std::hex << s.addr << " counter " << i;
        }
        GpuWsDebugInfo d{};
        gpu_ws_get_debug(&d);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(d.aspect_cone[i], m.total[i]) << "total " << i;
        for (int q = 0; q < 3; ++q) EXPECT_EQ(d.queue_highwater[q], m.high[q]) << "queue " << q;
    }
}

// One layer 1024 pixels wide (pages 0-3) scrolled to x = 512, its map in RAM
// and the tile of block b, row r, column c holding b << 8 | r << 4 | c.
class Background : public Widescreen {
protected:
    static constexpr uint32_t kLayer = kRam + 0x1000, kRing = kRam + 0x2000, kMapW = kRam + 0x3000,
                              kStride = kRam + 0x3004, kMap = kRam + 0x4000, kTiles = kRam + 0x5000;
    void SetUp() override {
        Widescreen::SetUp();
        gpu_ws_bg2d_set_host_arena(0, 0);
        gpu_ws_bg2d_configure(kLayer, kRing, kMapW, kStride, 64, 1, 84, 1500);
        psx_write_byte(kMapW, 4);
        psx_write_half(kStride, 0);
        psx_write_word(0x1F800004, kMap);
        psx_write_word(0x1F800008, kTiles);
        // RAM outlives a test: earlier layouts leave map cells and tiles behind.
        for (uint32_t i = 0; i < 512; ++i) psx_write_byte(kMap + i, 0);
        for (uint32_t i = 0; i < 8 * 256; ++i) psx_write_half(kTiles + i * 2, 0);
        for (uint32_t p = 0; p < 4; ++p) psx_write_byte(kMap + p, p + 1);
        for (uint32_t b = 1; b <= 4; ++b)
            for (uint32_t i = 0; i < 256; ++i) psx_write_half(kTiles + b * 512 + i * 2, (b << 8) | i);
        layer(512, 16);
        gpu_ws_configure(16, 9, 0, 0, 2);  // native wide at 320: 53 extra columns a side
    }
    static void layer(int32_t sx, int32_t sy) {
        psx_write_half(kLayer + 10, uint32_t(sx));
        psx_write_half(kLayer + 14, uint32_t(sy));
        psx_write_byte(kLayer + 77, 0);
        psx_write_byte(kLayer + 78, 3);
        psx_write_byte(kLayer + 82, 0x80);
    }
    static uint32_t ring(uint32_t col, uint32_t row) { return psx_read_half(kRing + (col + row * 64) * 2); }
};

TEST_F(Background, RefillStreamsTheExtraColumnsFromTheMap) {
    EXPECT_EQ(psx_ws_bg2d_cols(30), 38);  // four 16-pixel columns a side for 53 pixels
    EXPECT_EQ(psx_ws_bg2d_startx(512), 448);
    EXPECT_EQ(psx_ws_bg2d_stream_right(100), 164);
    EXPECT_EQ(psx_ws_ostrel_bg_startcol(2), 62);
    EXPECT_EQ(gpu_ws_ostrel_refill_cols(), 38);
    EXPECT_EQ(ring(28, 0), 0x20Cu);   // x = 448: page 1 (block 2), tile column 12
    EXPECT_EQ(ring(28, 15), 0x2FCu);  // the block's last tile row
    EXPECT_EQ(ring(28, 16), 0u);      // rows 16-17 come from the next page row, unmapped here
    EXPECT_EQ(ring(1, 0), 0x101u);    // x = 1040 wraps to page 0: ring column 1, tile column 1
    int64_t bad = -1;
    EXPECT_EQ(gpu_ws_ostrel_validate(&bad), 30 * 18);
    EXPECT_EQ(bad, 0);
    psx_write_half(kRing + 28 * 2, 0xBEEF);
    gpu_ws_ostrel_validate(&bad);
    EXPECT_EQ(bad, 0);  // column 28 is an extra column, not checked
    psx_write_half(kRing + 40 * 2, 0xBEEF);
    gpu_ws_ostrel_validate(&bad);
    EXPECT_EQ(bad, 1);

    // Near the left end of the world the columns left of x = 0 are blanked.
    layer(32, 16);
    psx_write_half(kRing + 62 * 2, 0x1234);
    ++s_frame_count;
    psx_ws_bg2d_cols(21);
    EXPECT_EQ(ring(62, 0), 0u);
}

// Random layouts refilled and validated beside the column rules worked out here: the ring of every
// layer must hold exactly what the rules write, in their order, and the counters must agree.
TEST_F(Background, RandomLayoutsRefillAndValidateByTheColumnRules) {
    const uint32_t kRings = kRam + 0x20000;  // room for three rings of 64 columns
    std::mt19937 rng(2024);
    int32_t prev_native = 21;
    psx_ws_bg2d_cols(prev_native);
    ++s_frame_count;
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    for (int round = 0; round < 160; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (pick(3) == 0) psx_ws_bg2d_startcol(0, 0x3F);  // a hook before the layout changes: refilled again after
        const uint32_t cols = pick(4) ? 16u << pick(3) : 1u << pick(4), layers = 1 + pick(3), rec_stride = 84 + 4 * pick(2);
        const uint32_t map_w = pick(12) == 0 ? 0 : 1 + pick(8), layer_bytes = pick(3) * 24;
        const int parent_links = pick(4) != 0;
        gpu_ws_bg2d_configure(kLayer, kRings, kMapW, kStride, cols, layers, rec_stride, 1500);
        gpu_ws_bg2d_set_parent_links(parent_links);
        psx_write_byte(kMapW, map_w);
        psx_write_half(kStride, layer_bytes);
        const uint32_t map = pick(15) == 0 ? 0 : kMap, tiles = pick(15) == 0 ? 0 : kTiles;
        psx_write_word(0x1F800004, map);
        psx_write_word(0x1F800008, tiles);
        for (uint32_t i = 0; i < 512; ++i) psx_write_byte(kMap + i, pick(8));
        for (uint32_t i = 0; i < 8 * 256; ++i) psx_write_half(kTiles + i * 2, rng() & 0xFFFF);
        struct Layer { int32_t sx, sy; uint32_t first, last, parent; } l[3];
        for (uint32_t n = 0; n < layers; ++n) {
            const uint32_t rec = kLayer + n * rec_stride;
            l[n].first = pick(4);
            l[n].last = l[n].first + pick(4);
            // Scrolls at the layer's right end and tops at a page row's first line come up often.
            const int32_t end = (int32_t(l[n].last) + 1) * 256;
            const int32_t sxs[] = {-int32_t(pick(700)), int32_t(pick(1800)), int32_t(pick(1800)), end, end - 1, end + 1};
            const int32_t sys[] = {int32_t(pick(33)), int32_t(pick(700)), int32_t(pick(700)), 272, 528, 271};
            l[n].sx = sxs[pick(6)];
            l[n].sy = sys[pick(6)];
            const uint32_t parents[] = {0x80, 0x81, 0xFF, 0, 1, 2, 3, 0x7F};
            l[n].parent = parents[pick(8)];
            psx_write_half(rec + 10, uint32_t(l[n].sx) & 0xFFFF);
            psx_write_half(rec + 14, uint32_t(l[n].sy) & 0xFFFF);
            psx_write_byte(rec + 77, l[n].first);
            psx_write_byte(rec + 78, l[n].last);
            psx_write_byte(rec + 82, l[n].parent);
        }
        const uint32_t ring_words = layers * cols * 32;
        for (uint32_t i = 0; i < ring_words; ++i) psx_write_half(kRings + i * 2, rng() & 0xFFFF);
        std::vector<uint16_t> want(ring_words);
        for (uint32_t i = 0; i < ring_words; ++i) want[i] = uint16_t(psx_read_half(kRings + i * 2));

        const int width = pick(3) ? 320 : 256;
        display(width);
        // Offsets of several aspects (96 at 320 for 32:15 is a whole number of columns); 4:3 adds none.
        // 161:120 widens 320 by one pixel a side.
        const int32_t aspects[][2] = {{16, 9}, {16, 9}, {4, 3}, {32, 15}, {8, 3}, {21, 9}, {161, 120}};
        const auto& aspect = aspects[pick(7)];
        const bool wide_mode = pick(10) != 0;
        gpu_ws_configure(aspect[0], aspect[1], 0, 0, wide_mode ? 2 : 0);
        // Nothing is refilled with a host arena or on a display wider than 384.
        const bool arena = pick(12) == 0, too_wide = pick(12) == 0;
        gpu_ws_bg2d_set_host_arena(arena ? kRam + 0x8000 : 0, arena ? 256 : 0);
        if (too_wide) gp1(0x08000002);
        const bool fix = pick(8) != 0;
        gpu_ws_ostrel_set_freshfix(fix);
        const int32_t o = wide_mode && !arena && !too_wide ? ws_nw_configured_offset() : 0;
        const int32_t native = 17 + int32_t(pick(8));
        // Any of the three hooks that come first in a frame refills, with the count stored last.
        const uint32_t first_hook = pick(3);
        const int32_t counted = first_hook == 0 ? native : prev_native;
        if (first_hook == 0) psx_ws_bg2d_cols(native);
        else if (first_hook == 1) psx_ws_bg2d_startcol(5, 0x3F);
        else psx_ws_ostrel_bg_startcol(5);

        auto scroll = [&](uint32_t n, int32_t& sx, int32_t& sy) {
            sx = l[n].sx, sy = l[n].sy;
            if (parent_links && l[n].parent < 0x80 && l[n].parent < layers) sx += l[l[n].parent].sx, sy += l[l[n].parent].sy;
        };
        auto tile = [&](uint32_t n, int32_t x, int32_t sx, int32_t y, int32_t i, uint32_t& k) -> int {
            if (x < 0) return 0;
            k = ((uint32_t(x) % (cols * 16)) / 16) & (cols - 1);
            int32_t page = x / 256;
            if (int32_t(l[n].first) * 256 > x) return 2;
            if (page > int32_t(l[n].last)) {
                if ((int32_t(l[n].last) + 1) * 256 <= sx) return 2;
                page = page + int32_t(l[n].first) - int32_t(l[n].last) - 1;
            }
            if (!map_w || !map || !tiles) return 0;
            const int32_t row = std::max(y, 0) / 16 + i;  // tile rows from the top of the map
            const uint32_t block = psx_read_byte(kMap + uint32_t(page) + n * layer_bytes + uint32_t(row / 16) * map_w) & 0xFF;
            return 0x10000 | int(psx_read_half(kTiles + block * 512 + uint32_t(row % 16) * 32 + (k & 15) * 2) & 0xFFFF);
        };
        int64_t refilled = 0;
        if (fix && o > 0) {
            for (uint32_t n = 0; n < layers; ++n) {
                int32_t sx, sy;
                scroll(n, sx, sy);
                for (int32_t j = -((o + 15) / 16); j < counted + (o + 15) / 16; ++j) {
                    const int32_t x = sx + 16 * j;
                    if (x < 0) {
                        const uint32_t k = uint32_t(sx / 16 + j) & (cols - 1);
                        const int32_t rows = sy >= 16 ? 18 : 17;
                        const uint32_t top = sy <= 16 ? 0 : uint32_t((sy - 16) / 16);
                        for (int32_t i = 0; i < rows; ++i) want[n * cols * 32 + k + ((top + uint32_t(i)) & 31) * cols] = 0;
                        continue;
                    }
                    const int32_t y = sy - 16, rows = y < 0 ? 17 : 18;
                    uint32_t k = 0;
                    const int first = tile(n, x, sx, y, 0, k);
                    if (first == 0) continue;
                    ++refilled;
                    if (first == 2) continue;
                    const uint32_t top = uint32_t(std::max(y, 0) / 16);
                    for (int32_t i = 0; i < rows; ++i)
                        want[n * cols * 32 + k + ((top + uint32_t(i)) & 31) * cols] = uint16_t(tile(n, x, sx, y, i, k));
                }
            }
        }
        if (fix && o > 0) {
            EXPECT_EQ(gpu_ws_ostrel_refill_cols(), refilled);
        }
        for (uint32_t i = 0; i < ring_words; ++i)
            ASSERT_EQ(psx_read_half(kRings + i * 2) & 0xFFFF, want[i])
                << "layer " << i / (cols * 32) << " row " << i % (cols * 32) / cols << " column " << i % cols;
        // Once a frame: a hook later in the same frame leaves the ring as the game left it.
        const uint32_t mark = kRings + pick(ring_words) * 2;
        psx_write_half(mark, 0xA5A5);
        EXPECT_EQ(psx_ws_bg2d_cols(native), native + 2 * ((o + 15) / 16));
        prev_native = native;
        psx_ws_ostrel_bg_startcol(0);
        EXPECT_EQ(psx_read_half(mark) & 0xFFFF, 0xA5A5u);
        EXPECT_EQ(psx_ws_bg2d_startx(1000), 1000 - 16 * ((o + 15) / 16));
        EXPECT_EQ(psx_ws_bg2d_stream_left(-7), -7 - 16 * ((o + 15) / 16));
        EXPECT_EQ(psx_ws_bg2d_stream_right(300), 300 + 16 * ((o + 15) / 16));
        EXPECT_EQ(psx_ws_bg2d_startcol(3, 0xF), (3 - (o + 15) / 16) & 0xF);

        // Validation compares the native columns only; spoil some ring entries first.
        for (int s = 0; s < 6; ++s) {
            const uint32_t i = pick(ring_words);
            psx_write_half(kRings + i * 2, (psx_read_half(kRings + i * 2) + 1 + pick(3)) & 0xFFFF);
        }
        int64_t total = 0, bad = 0;
        for (uint32_t n = 0; n < layers; ++n) {
            int32_t sx, sy;
            scroll(n, sx, sy);
            for (int32_t j = 0; j < native; ++j) {
                const int32_t x = sx + 16 * j, y = sy - 16, rows = y < 0 ? 17 : 18;
                uint32_t k = 0;
                if (tile(n, x, sx, y, 0, k) < 0x10000) continue;  // no map, or outside the layer
                const uint32_t top = uint32_t(std::max(y, 0) / 16);
                for (int32_t i = 0; i < rows; ++i) {
                    ++total;
                    const uint32_t at = kRings + (n * cols * 32 + k + ((top + uint32_t(i)) & 31) * cols) * 2;
                    bad += (psx_read_half(at) & 0xFFFF) != uint32_t(tile(n, x, sx, y, i, k) & 0xFFFF);
                }
            }
        }
        int64_t got_bad = -1;
        EXPECT_EQ(gpu_ws_ostrel_validate(&got_bad), total);
        EXPECT_EQ(got_bad, bad);
        EXPECT_EQ(gpu_ws_ostrel_validate(nullptr), total);
        gpu_ws_bg2d_set_host_arena(0, 0);
        if (too_wide) display(width);
        ++s_frame_count;
    }
    gpu_ws_ostrel_set_freshfix(1);
    gpu_ws_bg2d_set_parent_links(1);
}

// A layer with its own scroll moves the view to stay within its pages, or pads a layer narrower than the
// wide view when host packets draw it; worked out from the base view each time.
TEST_F(Background, LayerViewsFollowTheirPagesFromTheBaseView) {
    std::mt19937 rng(31);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    const uint32_t arena = kRam + 0x8000;
    int fitted = 0, padded = 0, exact = 0;
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int width = pick(3) ? 320 : 256;
        display(width);
        // Aspects whose wide view is exactly two pages at 320 (32:15) or 256 (8:3) meet the fit's edges.
        const int32_t aspects[][2] = {{16, 9}, {16, 9}, {4, 3}, {32, 15}, {8, 3}, {2, 1}};
        const auto& aspect = aspects[pick(6)];
        gpu_ws_configure(aspect[0], aspect[1], 0, 0, 2);
        const bool view_on = pick(8) != 0;
        gpu_ws_set_manual_view_anchor(view_on, int32_t(pick(121)) - 60);
        const bool with_arena = pick(2);
        gpu_ws_bg2d_set_host_arena(with_arena ? arena : 0, with_arena ? 256 : 0);
        const uint32_t n = pick(10);
        const uint32_t rec = kLayer + n * 84, packets = kRam + 0x9000 + n * 0x200;  // apart from other layers' packets
        const uint32_t first = pick(4), last = pick(5) == 0 && first > 0 ? first - 1 : first + pick(3);
        const int32_t lo0 = int32_t(first) * 256, hi0 = (int32_t(last) + 1) * 256;
        const int32_t sxs[] = {lo0, lo0 - 1, hi0 - width, hi0 - width + 1, int32_t(pick(1600)) - 100};
        const int32_t sx = sxs[pick(5)];
        psx_write_half(rec + 10, uint32_t(sx) & 0xFFFF);
        psx_write_byte(rec + 77, first);
        psx_write_byte(rec + 78, last);
        psx_write_byte(rec + 82, pick(6) ? 0x80 | pick(128) : pick(128));
        const uint32_t bit = pick(6) ? 1u << (n & 7) : 0, mask = bit | (pick(256) & ~(1u << (n & 7)));
        const uint32_t own = mask & (1u << (n & 7));

        gpu_ws_bg2d_begin_view_layer(n, packets, own ? mask & ~own : mask);
        int32_t base[5] = {0x7F7F, 0x7F7F, 0x7F7F, 0x7F7F, 0x7F7F};  // every word must be written
        const int32_t w = gpu_ws_bg2d_get_view(n, base);
        ASSERT_EQ(w, ws_native_wide_active() ? width : 0);
        if (!w) continue;
        gpu_ws_bg2d_begin_view_layer(n, packets, mask);
        int32_t got[5] = {0x7F7F, 0x7F7F, 0x7F7F, 0x7F7F, 0x7F7F};
        ASSERT_EQ(gpu_ws_bg2d_get_view(n, got), width);

        const int32_t o = ws_nw_configured_offset();
        int32_t want[5];
        std::copy(base, base + 5, want);
        if (!view_on) {
            const int32_t plain[5] = {o, o, 0, 0, 0};
            for (int i = 0; i < 5; ++i) EXPECT_EQ(base[i], plain[i]) << i;
        }
        const bool own_scroll = psx_read_byte(rec + 82) & 0x80;
        if (view_on && n < 8 && own && own_scroll) {
            const int32_t lo = int32_t(first) * 256, hi = (int32_t(last) + 1) * 256, total = width + 2 * o;
            if (total <= hi - lo && sx >= lo && hi >= sx + width) {
                ++fitted;
                exact += total == hi - lo || sx == lo || hi == sx + width;
                const int32_t left = std::max(std::min(base[2] + o, sx - lo), sx + width + 2 * o - hi);
                want[0] = left, want[1] = 2 * o - left, want[2] = left - o;
            } else if (total > hi - lo && with_arena && hi > lo) {
                ++padded;
                const int32_t d = total - (hi - lo);
                want[3] = d / 2, want[4] = d - d / 2;
                want[0] = std::max(sx - lo, 0), want[1] = std::max(hi - (sx + width), 0);
                want[2] = sx - lo - o + d / 2;
            }
        }
        for (int i = 0; i < 5; ++i) ASSERT_EQ(got[i], want[i]) << i;

        // Inside the layer the extra columns follow its view; the record keeps it for its packets.
        if (!with_arena) {
            const int32_t left = want[0] > 0 ? (want[0] + 15) / 16 : 0, right = want[1] > 0 ? (want[1] + 15) / 16 : 0;
            EXPECT_EQ(psx_ws_bg2d_startx(0), -16 * left);
            EXPECT_EQ(psx_ws_bg2d_stream_left(0), -16 * left);
            EXPECT_EQ(psx_ws_bg2d_stream_right(0), 16 * right);
            EXPECT_EQ(psx_ws_bg2d_cols(21), 21 + left + right);
            EXPECT_EQ(psx_ws_bg2d_startcol(0, 0x3F), (0 - left) & 0x3F);
            EXPECT_EQ(psx_ws_bg2d_undercap(1499, 0), left + right ? 1 : 0);
            EXPECT_EQ(psx_ws_bg2d_undercap(1500, 2000), left + right ? 0 : 1);
        }
        gpu_ws_bg2d_end_view_layer(n, packets + 0x100);
        if (view_on && n < 8) {
            const uint32_t words[4] = {0x64808080, 0, 0, 0};
            for (const uint32_t at : {packets, 0xA0000000u | (packets & 0x1FFFFFFF), packets + 0xFC}) {
                gpu_ws_set_current_command(at, words, 4);
                int32_t v[5];
                ws_view_packet(v);
                for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], want[i]) << std::hex << at << " " << i;
            }
        }
        // After the layer the shared view counts again.
        if (!with_arena) {
            EXPECT_EQ(psx_ws_bg2d_startx(0), -16 * (base[0] > 0 ? (base[0] + 15) / 16 : 0));
        }
    }
    EXPECT_GT(fitted, 100);
    EXPECT_GT(padded, 100);
    EXPECT_GT(exact, 50);
    // Layers past the eighth have no view of their own, whatever the mask says.
    display(320);
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_manual_view_anchor(1, 5);
    gpu_ws_bg2d_set_host_arena(0, 0);
    for (const uint32_t n : {8u, 9u}) {
        const uint32_t rec = kLayer + n * 84;
        psx_write_half(rec + 10, 0);
        psx_write_byte(rec + 77, 0);
        psx_write_byte(rec + 78, 0);
        psx_write_byte(rec + 82, 0x80);
    }
    gpu_ws_bg2d_begin_view_layer(0, kRam + 0x9000, 0x3FF);
    int32_t shared[5], beyond[5];
    ASSERT_EQ(gpu_ws_bg2d_get_view(20, shared), 320);
    for (const uint32_t n : {8u, 9u}) {
        ASSERT_EQ(gpu_ws_bg2d_get_view(n, beyond), 320);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(beyond[i], shared[i]) << n << " " << i;
    }
    gpu_ws_set_manual_view_anchor(0, 0);
    gpu_ws_bg2d_set_host_arena(0, 0);
}

TEST_F(Background, AViewLayerRecordServesItsOwnPacketsForTwoFrames) {
    gpu_ws_set_manual_view_anchor(1, 10);
    layer(0, 16);
    gpu_ws_bg2d_begin_view_layer(0, kRam + 0x9000, 1);
    gpu_ws_bg2d_end_view_layer(0, kRam + 0x9100);
    gpu_ws_bg2d_begin_view_layer(8, kRam + 0xA000, 1);  // no record beyond the eighth
    gpu_ws_bg2d_end_view_layer(8, kRam + 0xA100);
    const uint32_t words[4] = {0x64808080, 0, 0, 0};
    auto shift_at = [&](uint32_t at) {
        gpu_ws_set_current_command(at, words, 4);
        int32_t v[5];
        ws_view_packet(v);
        return v[2];
    };
    EXPECT_EQ(shift_at(kRam + 0x9000), -53);
    EXPECT_EQ(shift_at(kRam + 0x90FF), -53);
    EXPECT_EQ(shift_at(kRam + 0x8FFF), 10);
    EXPECT_EQ(shift_at(kRam + 0x9100), 10);
    EXPECT_EQ(shift_at(kRam + 0xA000), 10);
    ++s_frame_count;
    EXPECT_EQ(shift_at(kRam + 0x9000), -53);
    ++s_frame_count;
    EXPECT_NE(shift_at(kRam + 0x9000), -53);
    EXPECT_EQ(shift_at(kRam + 0x9000), shift_at(kRam + 0x8000)) << "two frames on: the shared view";
    gpu_ws_bg2d_begin_view_layer(0, kRam + 0x9000, 1);
    gpu_ws_bg2d_end_view_layer(0, kRam + 0x9100);
    gpu_ws_set_manual_view_anchor(0, 0);
    EXPECT_EQ(shift_at(kRam + 0x9000), 0) << "the view off: no records";
    gpu_ws_bg2d_begin_view_layer(1, kRam + 0xB000, 2);  // the view off: nothing recorded
    gpu_ws_set_manual_view_anchor(1, 10);
    EXPECT_EQ(shift_at(kRam + 0xB000), 10);
    // An end while the view is off does not stretch a record made while it was on.
    gpu_ws_bg2d_begin_view_layer(2, kRam + 0xC000, 4);
    gpu_ws_bg2d_end_view_layer(2, kRam + 0xC100);
    gpu_ws_set_manual_view_anchor(0, 0);
    gpu_ws_bg2d_end_view_layer(2, kRam + 0xC200);
    gpu_ws_set_manual_view_anchor(1, 10);
    EXPECT_EQ(shift_at(kRam + 0xC150), 10);

    // A GPU reset or a loaded state forgets the records, even one whose layer ends afterwards.
    std::vector<uint8_t> snap(gpu_snapshot_bytes());
    gpu_snapshot_write(snap.data());
    for (const bool load : {false, true}) {
        SCOPED_TRACE(load ? "loaded state" : "reset");
        gpu_ws_bg2d_begin_view_layer(0, kRam + 0x9000, 1);
        gpu_ws_bg2d_end_view_layer(0, kRam + 0x9100);
        gpu_ws_bg2d_begin_view_layer(1, kRam + 0xB000, 2);
        ASSERT_EQ(shift_at(kRam + 0x9000), -53);
        // Layer 0 open again: inside it the columns follow its own view, not the shared one.
        gpu_ws_bg2d_begin_view_layer(0, kRam + 0x9000, 1);
        const int32_t in_layer = psx_ws_bg2d_startx(0);
        if (load) ASSERT_EQ(gpu_snapshot_read(snap.data(), uint32_t(snap.size())), 1);
        else gpu_reset_state(0);
        display(320);
        gpu_ws_configure(16, 9, 0, 0, 2);
        EXPECT_EQ(shift_at(kRam + 0x9000), 10);
        const int32_t after = psx_ws_bg2d_startx(0);
        gpu_ws_bg2d_end_view_layer(0, kRam + 0x9100);
        EXPECT_EQ(after, psx_ws_bg2d_startx(0)) << "no layer open after it: the shared view's columns";
        EXPECT_NE(after, in_layer);
        gpu_ws_bg2d_end_view_layer(1, kRam + 0xB100);
        EXPECT_EQ(shift_at(kRam + 0x10), 10);
        EXPECT_EQ(shift_at(kRam + 0xB000), 10);
    }

    // No view without somewhere to put it, without native wide, or on a display wider than 384.
    int32_t v[5];
    EXPECT_EQ(gpu_ws_bg2d_get_view(0, nullptr), 0);
    ASSERT_EQ(gpu_ws_bg2d_get_view(0, v), 320);
    gpu_ws_configure(16, 9, 0, 0, 0);
    EXPECT_EQ(gpu_ws_bg2d_get_view(0, v), 0);
    gpu_ws_configure(16, 9, 0, 0, 2);
    gp1(0x08000002);  // 512 wide
    EXPECT_EQ(gpu_ws_bg2d_get_view(0, v), 0);
    display(320);
    gpu_ws_set_manual_view_anchor(0, 0);
}

TEST_F(Background, HostPacketsAreKnownOnlyAtTheirSlotStarts) {
    const uint32_t arena = kRam + 0x8000;
    const struct { uint32_t addr, size; bool set; } arenas[] = {
        {arena, 32, true}, {arena, 31, false}, {arena + 1, 256, false}, {arena + 16, 256, false}, {arena, 0, false},
    };
    for (const auto& a : arenas) {
        gpu_ws_bg2d_set_host_arena(a.addr, a.size);
        EXPECT_EQ(ws_bg2d_arena_configured(), a.set ? 1 : 0) << std::hex << a.addr << " " << a.size;
    }
    gpu_ws_bg2d_set_host_arena(0xA0000000u | (arena & 0x1FFFFFFF), 96);  // an uncached alias of the same arena
    ASSERT_EQ(ws_bg2d_arena_configured(), 1);
    const uint32_t words[4] = {0x64808080, 0, 0, 0};
    const uint32_t m = WS_BG2D_SLOT_MARKER;
    const struct { uint32_t source, marker; bool host; } cases[] = {
        {arena + 4, m, true},         {arena + 4, m + 1, true},        {arena + 4, 0x80000000u | m, true},
        {arena + 4, m + 2, false},    {arena + 4, m - 1, false},       {arena + 3, m, false},
        {arena + 36, m, true},        {arena + 68, m, true},           {arena + 100, m, false},
        {arena + 20, m, false},       {arena - 28, m, false},          {arena + 5, m, false},
        {0x80000000u | ((arena + 36) & 0x1FFFFFFF), m, true},
    };
    for (const auto& c : cases) {
        psx_write_word((c.source & 0x1FFFFFFF) + 24, c.marker);
        gpu_ws_set_current_command(c.source, words, 4);
        EXPECT_EQ(ws_bg2d_host_packet(), c.host ? (c.source & 0x1FFFFFFF) - 4 : 0u) << std::hex << c.source << " " << c.marker;
    }
    gpu_ws_set_current_command(0xFFFFFFFFu, words, 4);
    EXPECT_EQ(ws_bg2d_host_packet(), 0u);
    // With an arena, each host background's first layer starts a new generation.
    auto generations = [] {
        GpuWsDebugInfo d{};
        gpu_ws_get_debug(&d);
        return d.bg2d_generations;
    };
    const auto g0 = generations();
    gpu_ws_bg2d_begin_view_layer(0, kRam + 0x9000, 0);
    gpu_ws_bg2d_begin_view_layer(1, kRam + 0x9100, 0);
    gpu_ws_bg2d_begin_view_layer(0, kRam + 0x9000, 0);
    EXPECT_EQ(generations(), g0 + 2);
    gpu_ws_bg2d_set_host_arena(0, 0);
    gpu_ws_bg2d_begin_view_layer(0, kRam + 0x9000, 0);
    EXPECT_EQ(generations(), g0 + 2);
    gpu_ws_bg2d_set_host_arena(0xA0000000u | (arena & 0x1FFFFFFF), 96);
    // The first marker carries the shift as a whole word, the second as a signed halfword.
    display(320);
    gpu_ws_configure(16, 9, 0, 0, 2);
    for (const uint32_t marker : {m, m + 1}) {
        const uint32_t at = arena + 36;
        psx_write_word(at + 12, 0xFFF6);
        psx_write_word(at + 24, marker);
        gpu_ws_set_current_command(at, words, 4);
        int32_t v[5];
        ws_view_packet(v);
        EXPECT_EQ(v[2], marker == m ? 0xFFF6 : -10) << marker;
    }
    gpu_ws_bg2d_set_host_arena(0, 0);
}

// In a process of its own: the start state counts 21 native columns, follows parent links and has the
// fresh-column fix on, before any hook has said otherwise.
TEST_F(Background, TheStartStateHasTwentyOneColumnsParentLinksAndTheFix) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            gpu_ws_bg2d_configure(kLayer, kRing, kMapW, kStride, 64, 2, 84, 1500);
            const uint32_t child = kLayer + 84;  // scrolls with layer 0 from x = 512
            psx_write_half(child + 10, uint32_t(-400) & 0xFFFF);
            psx_write_half(child + 14, 0);
            psx_write_byte(child + 77, 0);
            psx_write_byte(child + 78, 3);
            psx_write_byte(child + 82, 0);
            const bool fix = gpu_ws_ostrel_freshfix_get() == 1 && gpu_ws_ostrel_refill_cols() == 0;
            int64_t bad = -1;
            const int64_t total = gpu_ws_ostrel_validate(&bad);
            psx_ws_ostrel_bg_refill_all();
            const int64_t refilled = gpu_ws_ostrel_refill_cols();
            std::fprintf(stderr, "fix %d total %lld refilled %lld\n", fix, (long long)total, (long long)refilled);
            std::exit(fix && total == 2 * 21 * 18 && refilled == 2 * 29 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// With clear-reveal on, the first stage start of a frame blackens the wide margins of every known frame
// buffer (not with a host arena, not twice in a frame); the display going off does it at once.
TEST_F(Background, AStageStartClearsEveryFrameBuffersMarginsOnceAFrame) {
    sw_wide_configure(400, 40);
    gpu_ws_note_frame_buffer(0);
    gpu_ws_note_frame_buffer(320);
    auto fill = [] {
        for (const int32_t key : {0, 320}) ASSERT_NE(sw_wide_clear(key, 0, 512, 0x7FFF), nullptr);
    };
    auto at = [](int32_t key, int x, int y) { return sw_wide_set_target(key)[y * 400 + x]; };
    auto cleared = [&](int32_t key) { return at(key, 5, 100) == 0 && at(key, 395, 500) == 0 && at(key, 200, 100) == 0x7FFF; };
    auto untouched = [&](int32_t key) { return at(key, 5, 100) == 0x7FFF && at(key, 395, 500) == 0x7FFF; };
    gpu_ws_set_clear_reveal(1);
    fill();
    psx_ws_ostrel_bg_stage_init();
    EXPECT_TRUE(cleared(0));
    EXPECT_TRUE(cleared(320));
    fill();
    psx_ws_ostrel_bg_stage_init();  // the same frame
    EXPECT_TRUE(untouched(0));
    gpu_ws_reset_detection();  // as a reset or a loaded state does: the same frame clears again
    psx_ws_ostrel_bg_stage_init();
    EXPECT_TRUE(cleared(0));
    fill();
    ++s_frame_count;
    gpu_ws_bg2d_set_host_arena(kRam + 0x8000, 256);
    psx_ws_ostrel_bg_stage_init();
    EXPECT_TRUE(untouched(0));
    EXPECT_TRUE(untouched(320));
    gpu_ws_bg2d_set_host_arena(0, 0);
    ++s_frame_count;
    gpu_ws_set_clear_reveal(0);
    psx_ws_ostrel_bg_stage_init();
    gpu_ws_note_display_off();
    EXPECT_TRUE(untouched(0));
    gpu_ws_set_clear_reveal(1);
    gpu_ws_configure(16, 9, 0, 0, 1);
    psx_ws_ostrel_bg_stage_init();
    gpu_ws_note_display_off();
    EXPECT_TRUE(untouched(320));
    gpu_ws_configure(16, 9, 0, 0, 2);
    sw_wide_configure(400, 40);
    gpu_ws_note_frame_buffer(0);
    gpu_ws_note_frame_buffer(320);
    fill();
    psx_ws_ostrel_bg_stage_init();  // this frame's first stage start with the mode right
    EXPECT_TRUE(cleared(0));
    fill();
    gpu_ws_note_display_off();
    gpu_ws_note_display_off();
    EXPECT_TRUE(cleared(0));
    EXPECT_TRUE(cleared(320));
    gpu_ws_set_clear_reveal(0);
    sw_wide_configure(0, 0);
}

TEST_F(Background, NoExtraColumnsWithAnArenaOrAWideDisplay) {
    struct Case {
        const char* what;
        uint32_t arena, size, gp1_mode;
    } cases[] = {
        {"host arena", kRam + 0x8000, 256, 0x08000001},
        {"640-pixel display", 0, 0, 0x08000003},
        {"4:3 mode", 0, 0, 0x08000001},
    };
    for (const Case& c : cases) {
        gpu_ws_bg2d_set_host_arena(c.arena, c.size);
        gp1(c.gp1_mode);
        gpu_ws_configure(16, 9, 0, 0, c.gp1_mode == 0x08000001 && !c.arena ? 0 : 2);
        ++s_frame_count;
        EXPECT_EQ(psx_ws_bg2d_cols(21), 21) << c.what;
        EXPECT_EQ(psx_ws_ostrel_bg_undercap(999), 1) << c.what;
        EXPECT_EQ(psx_ws_ostrel_bg_undercap(1000), 0) << c.what;
        EXPECT_EQ(psx_ws_ostrel_bg_undercap(1200), 0) << c.what;  // the game's own cap
    }
    gpu_ws_bg2d_set_host_arena(0, 0);
    gp1(0x08000001);
    gpu_ws_configure(16, 9, 0, 0, 2);
    EXPECT_EQ(psx_ws_ostrel_bg_undercap(1200), 1);  // columns added: the widened cap
    EXPECT_EQ(psx_ws_ostrel_bg_undercap(1500), 0);  // the widened cap itself is full
}

TEST_F(Background, HostPacketsAndViewLayersGiveThePacketView) {
    const uint32_t arena = kRam + 0x8000, slot = arena + 4 + 32;
    gpu_ws_bg2d_set_host_arena(arena + 8, 256);  // not 32-byte aligned: no arena
    EXPECT_EQ(ws_bg2d_arena_configured(), 0);
    gpu_ws_bg2d_set_host_arena(arena, 256);
    psx_write_word(slot + 24, 0x80000000u | (WS_BG2D_SLOT_MARKER + 1));
    const uint32_t words[6] = {0x64808080, 0, 0, 0xFFF6, 3, 5};
    for (uint32_t i = 0; i < 6; ++i) psx_write_word(slot + 4 * i, words[i]);
    gpu_ws_set_current_command(slot, words, 4);
    EXPECT_EQ(ws_bg2d_host_packet(), (slot & 0x1FFFFFFF) - 4);
    int32_t v[5];
    ws_view_packet(v);
    const int32_t want[5] = {40, 58, -10, 3, 5};  // shift -10 from the sign-extended halfword
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], want[i]) << i;
    gpu_ws_set_current_command(slot + 4, words, 6);  // not a slot start
    EXPECT_EQ(ws_bg2d_host_packet(), 0u);

    // A layer that computes its own view, drawn from packets in [lo, hi).
    gpu_ws_set_manual_view_anchor(1, 10);
    layer(0, 16);
    gpu_ws_bg2d_begin_view_layer(0, kRam + 0x9000, 1);
    gpu_ws_bg2d_end_view_layer(0, kRam + 0x9100);
    gpu_ws_set_current_command(kRam + 0x9040, words, 6);
    ws_view_packet(v);
    EXPECT_EQ(v[0], 0);  // the layer's left end is at the screen's left edge
    EXPECT_EQ(v[1], 106);
    EXPECT_EQ(v[2], -53);
    gpu_ws_set_current_command(kRam + 0x9100, words, 6);
    ws_view_packet(v);
    EXPECT_EQ(v[2], 10);  // outside the layer's packets: the manual view
    int32_t out[5];
    EXPECT_EQ(gpu_ws_bg2d_get_view(0, out), 320);
    EXPECT_EQ(out[2], -53);

    // A one-page layer is narrower than the wide view: with host packets it is padded on both sides.
    psx_write_byte(kLayer + 78, 0);
    ASSERT_EQ(gpu_ws_bg2d_get_view(0, out), 320);
    const int32_t padded[5] = {0, 0, 32, 85, 85};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], padded[i]) << i;
    layer(256, 16);  // the same on page 1
    psx_write_byte(kLayer + 77, 1);
    psx_write_byte(kLayer + 78, 1);
    ASSERT_EQ(gpu_ws_bg2d_get_view(0, out), 320);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], padded[i]) << "page 1, " << i;
    gpu_ws_bg2d_set_host_arena(0, 0);
    ASSERT_EQ(gpu_ws_bg2d_get_view(0, out), 320);
    EXPECT_EQ(out[3], 0) << "no host packets: no padding";
    gpu_ws_set_current_command(slot, words, 4);
    EXPECT_EQ(ws_bg2d_host_packet(), 0u) << "no arena: no host packet";
}

// A 16 x 16 sprite from a host background packet goes to VRAM as usual but
// reaches the wide surface only through the tile emitter: placed for the
// whole wide frame (the view's padding does not cut it), from the draw
// area's top row, with the current modulation, raw flag and blending; other
// sprites are drawn into the wide surface as usual.
// A host background packet's x is its whole signed low halfword, reaching past
// the 11 bits an ordinary packet's x has; the next ordinary packet has 11 again.
// Vertices (1000, 10), (x 0x44C, 10), (1000, 60): 1100 for the host packet, a
// triangle reaching the last column; -948 for an ordinary one, too wide to draw.
TEST_F(Background, HostPacketsPlaceVerticesByTheirWholeLowHalfword) {
    const uint32_t arena = kRam + 0x8000, slot = arena + 4 + 32;
    gpu_ws_bg2d_set_host_arena(arena, 256);
    psx_write_word(slot + 24, 0x80000000u | (WS_BG2D_SLOT_MARKER + 1));
    gp0(0xE3000000);
    gp0(0xE4000000u | (511u << 10) | 1023u);
    gp0(0xE5000000);
    for (const bool host : {true, false, true}) {
        for (int y = 0; y < 70; ++y) {
            for (int x = 900; x < 1024; ++x) gpu_get_vram()[y * 1024 + x] = 0;
        }
        // Words as the DMA sends them, each named by its address.
        const uint32_t at = host ? slot : slot + 4;
        const uint32_t words[4] = {0x2000F800u, (10u << 16) | 1000u, (10u << 16) | 0x44Cu, (60u << 16) | 1000u};
        for (uint32_t i = 0; i < 4; ++i) {
            gpu_set_gp0_source(at + 4 * i);
            gpu_write_gp0(words[i]);
        }
        EXPECT_EQ(gpu_get_vram()[20 * 1024 + 1010], host ? 0x03E0 : 0) << host;
        EXPECT_EQ(gpu_get_vram()[12 * 1024 + 1022], host ? 0x03E0 : 0) << host;
        EXPECT_EQ(gpu_get_vram()[20 * 1024 + 990], 0) << host;
    }
    gpu_ws_bg2d_set_host_arena(0, 0);
}

TEST_F(Background, HostTilesReachTheWideSurfaceThroughTheEmitter) {
    const uint32_t arena = kRam + 0x8000, slot = arena + 4 + 32;
    gpu_ws_bg2d_set_host_arena(arena, 256);
    psx_write_word(slot + 24, 0x80000000u | (WS_BG2D_SLOT_MARKER + 1));
    const uint32_t words[4] = {0x7C808080, 0, 0, 0};
    std::vector<uint16_t> tex(16 * 16);
    for (int i = 0; i < 256; ++i) {
        tex[i] = uint16_t(0x8000 | (0x0421 + 5 * i));  // mask bit set: blended when blending is on
    }
    for (int i = 0; i < 256; ++i) {
        gpu_get_vram()[(i / 16) * 1024 + 64 + i % 16] = tex[i];
    }
    const int32_t texpage = 1 | (2 << 7);
    struct Case { bool host; int blend, pad, top, x, y, size, height, filter = 0; } cases[] = {
        {true, -1, 0, 0, 100, 20, 16, 16},  {true, 1, 0, 0, 100, 20, 16, 16},   {true, -1, 120, 0, 70, 30, 16, 16},
        {true, 2, 60, 24, 90, 10, 16, 16},  {false, -1, 120, 0, 70, 30, 16, 16}, {false, 1, 0, 0, 100, 20, 16, 16},
        {true, 1, 120, 0, 70, 30, 8, 16},   {true, -1, 0, 0, 100, 20, 15, 16},   {true, 1, 120, 0, 70, 30, 16, 8},
        // Filtered: the tile's own texels bound the filter, as an ordinary sprite's do.
        {true, -1, 0, 0, 100, 20, 16, 16, 1}, {true, 1, 120, 0, 70, 30, 16, 16, 1},
    };
    for (const Case& c : cases) {
        sw_wide_configure(400, 40);
        sw_wide_set_view(1, 5, c.pad, 0);
        sw_set_texture_filter(c.filter);
        gp0(0xE3000000u | uint32_t(c.top << 10));
        gr_set_semi_transparency(c.blend >= 0, c.blend < 0 ? 0 : c.blend);
        sw_set_color_modulation(0x48, 0x90, 0xF8, 1);
        uint16_t* host = sw_wide_clear(320, 0, 512, 0x0C63);
        uint16_t* ref = sw_wide_clear(960, 0, 512, 0x0C63);
        ASSERT_NE(host, nullptr);
        ASSERT_NE(ref, nullptr);
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 200; ++x) {
                gpu_get_vram()[(c.y + y) * 1024 + 320 + x] = 0x0C63;
            }
        }
        gr_wide_set_target(320);
        gpu_ws_set_current_command(c.host ? slot : slot + 4, words, 4);
        ASSERT_EQ(ws_bg2d_host_packet() != 0, c.host);
        sw_draw_textured_rect(320 + c.x, c.y, c.size, c.height, 0, 0, 0, 0, texpage);
        EXPECT_EQ(sw::g.wide_cur, host);
        EXPECT_EQ(sw::g.mod_r, 0x48 >> 3);
        EXPECT_EQ(sw::g.mod_g, 0x90 >> 3);
        EXPECT_EQ(sw::g.mod_b, 0xF8 >> 3);
        EXPECT_EQ(sw::g.raw_texture, 1);
        EXPECT_EQ(sw::g.semi_trans_enabled, c.blend >= 0 ? 1 : 0);
        // The reference: VRAM drawn by the ordinary sprite path without a wide
        // surface, the wide pixels by the emitter with the rules' arguments.
        std::vector<uint16_t> vram_host(16 * 16);
        for (int i = 0; i < 256; ++i) {
            vram_host[i] = gpu_get_vram()[(c.y + i / 16) * 1024 + 320 + c.x + i % 16];
            gpu_get_vram()[(c.y + i / 16) * 1024 + 320 + c.x + i % 16] = 0x0C63;
        }
        sw_wide_disable_target();
        gpu_ws_set_current_command(slot + 4, words, 4);  // the references are drawn the ordinary way
        sw_draw_textured_rect(320 + c.x, c.y, c.size, c.height, 0, 0, 0, 0, texpage);
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(vram_host[i], gpu_get_vram()[(c.y + i / 16) * 1024 + 320 + c.x + i % 16]) << i;
        }
        const bool tile = c.host && c.size == 16 && c.height == 16;
        if (tile) {
            sw_wide_set_target(960);
            sw_wide_emit_tile(c.top, 960 + c.x, c.y, 0, 0, 0, 0, texpage, 0x48u | 0x90u << 8 | 0xF8u << 16,
                              c.blend >= 0, c.blend < 0 ? 0 : c.blend, 1);
        } else {
            // An ordinary sprite is drawn into the wide surface, the padding cutting it.
            sw_wide_set_target(960);
            sw_draw_textured_rect(960 + c.x, c.y, c.size, c.height, 0, 0, 0, 0, texpage);
        }
        sw_wide_disable_target();
        for (size_t k = 0; k < size_t(400) * 512; ++k) {
            ASSERT_EQ(host[k], ref[k]) << "host " << c.host << " blend " << c.blend << " pixel " << k % 400 << ","
                                       << k / 400;
        }
        if (c.pad > c.x + 45) {
            EXPECT_EQ(host[size_t(c.y) * 400 + c.x + 45], tile ? ref[size_t(c.y) * 400 + c.x + 45] : 0x0C63);
        }
        sw_wide_configure(0, 0);
    }
    sw_set_texture_filter(0);
    sw_wide_set_view(0, 0, 0, 0);
    gr_set_semi_transparency(0, 0);
    sw_set_color_modulation(128, 128, 128, 0);
    gp0(0xE3000000);
    gpu_ws_bg2d_set_host_arena(0, 0);
}

TEST_F(Widescreen, RadialMaskScalesAboutTheViewCentreWhileItsTagLives) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    const uint32_t node = kRam + 0x100;
    const std::vector<uint32_t> quad = {0x28FFFFFF, vtx(100, 100), vtx(140, 100), vtx(100, 140), vtx(140, 140)};
    psx_write_word(node, 0x05000000);
    for (size_t i = 0; i < quad.size(); ++i) psx_write_word(node + 4 + 4 * uint32_t(i), quad[i]);
    gpu_ws_tag_radial_screen_mask_quad(node, 2.0f);
    gpu_ws_set_current_command(node + 4, quad.data(), uint32_t(quad.size()));
    int32_t xs[4] = {100, 140, 100, 140}, ys[4] = {100, 100, 140, 140};
    ASSERT_EQ(ws_nw_radial_mask_transform(xs, ys), 1);
    EXPECT_EQ(xs[0], 40);
    EXPECT_EQ(xs[1], 120);
    EXPECT_EQ(ys[0], 80);
    EXPECT_EQ(ys[2], 160);
    s_frame_count += 3;
    EXPECT_EQ(ws_nw_radial_mask_transform(xs, ys), 0);
}

TEST_F(Widescreen, ScreenMasksContinueIntoTheMargins) {
    gpu_ws_configure(16, 9, 0, 0, 2);  // margin 53 on a 320x240 display
    struct Case {
        const char* what;
        int32_t xs[4], ys[4];
        int32_t n;
        int32_t fill[2][4];
    } cases[] = {
        {"top band", {0, 320, 0, 320}, {0, 0, 20, 20}, 2, {{-53, 0, 53, 20}, {320, 0, 53, 20}}},
        {"band in the middle", {0, 320, 0, 320}, {100, 100, 120, 120}, 0, {}},
        {"left column", {-10, 30, -10, 30}, {0, 0, 240, 240}, 1, {{-53, 0, 43, 240}}},
        {"right column", {290, 330, 290, 330}, {0, 0, 240, 240}, 1, {{330, 0, 43, 240}}},
    };
    const uint32_t node = kRam + 0x800;
    for (const Case& c : cases) {
        std::vector<uint32_t> quad = {0x28000000};
        for (int i = 0; i < 4; ++i) quad.push_back(vtx(c.xs[i], c.ys[i]));
        for (size_t i = 0; i < quad.size(); ++i) psx_write_word(node + 4 + 4 * uint32_t(i), quad[i]);
        gpu_ws_set_current_command(node + 4, quad.data(), 5);
        int32_t fills[2][4] = {};
        EXPECT_EQ(ws_screen_mask_fills(c.xs, c.ys, fills), -1) << c.what;  // not tagged
        gpu_ws_tag_screen_mask_quad(node);
        ASSERT_EQ(ws_screen_mask_fills(c.xs, c.ys, fills), c.n) << c.what;
        for (int i = 0; i < c.n; ++i)
            for (int k = 0; k < 4; ++k) EXPECT_EQ(fills[i][k], c.fill[i][k]) << c.what << " fill " << i;
        ++s_frame_count;
    }
    const std::vector<uint32_t> sprite = {0x64808080, vtx(0, 0), 0, (16u << 16) | 16u};
    for (size_t i = 0; i < sprite.size(); ++i) psx_write_word(node + 4 + 4 * uint32_t(i), sprite[i]);
    gpu_ws_set_current_command(node + 4, sprite.data(), 4);
    EXPECT_EQ(ws_reveal_clear_tagged(), 0);
    gpu_ws_tag_black_reveal_rect(node);
    EXPECT_EQ(ws_reveal_clear_tagged(), 1);
    int32_t fb = -1;
    EXPECT_EQ(ws_draw_area_frame_buffer(&fb), 1);
    EXPECT_EQ(fb, 0);  // the drawing area overlaps the displayed buffer
}

// A tagged top band drawn through the GP0 port: its two margin fills land at
// the draw offset in the command's colour, beside the band itself.
TEST_F(Widescreen, ScreenMaskFillsAreDrawnAtTheDrawOffset) {
    gpu_ws_configure(16, 9, 0, 0, 2);  // margin 53 on a 320x240 display
    gp0(0xE3000000);
    gp0(0xE4000000u | (511u << 10) | 1023u);
    gp0(0xE5000000u | (10u << 11) | 100u);  // draw offset (100, 10)
    const uint32_t node = kRam + 0x800;
    // Opaque, then semi-transparent (half the background plus half the colour).
    for (const uint32_t command : {0x280000F8u, 0x2A0000F8u}) {
        const std::vector<uint32_t> quad = {command, vtx(0, 0), vtx(320, 0), vtx(0, 20), vtx(320, 20)};
        for (size_t i = 0; i < quad.size(); ++i) psx_write_word(node + 4 + 4 * uint32_t(i), quad[i]);
        for (int y = 0; y < 60; ++y) {
            for (int x = 0; x < 600; ++x) gpu_get_vram()[y * 1024 + x] = 0;
        }
        gpu_ws_tag_screen_mask_quad(node);
        for (size_t i = 0; i < quad.size(); ++i) {
            gpu_set_gp0_source(node + 4 + 4 * uint32_t(i));
            gpu_write_gp0(quad[i]);
        }
        // Rows 10-29: the left fill at 47-99, the band at 100-419, the right fill at 420-472.
        const uint16_t colour = command == 0x280000F8u ? 0x001F : 0x000F;
        for (int y : {9, 10, 29, 30}) {
            for (int x : {46, 47, 99, 100, 419, 420, 472, 473}) {
                const bool inside = y >= 10 && y <= 29 && x >= 47 && x <= 472;
                EXPECT_EQ(gpu_get_vram()[y * 1024 + x], inside ? colour : 0) << std::hex << command << " " << std::dec
                                                                             << x << "," << y;
            }
        }
        ++s_frame_count;
    }
    // A band already reaching past the left margin continues only to the
    // right; its one fill starts on the draw area's top row and is kept.
    gp0(0xE3000000u | (10u << 10));
    const std::vector<uint32_t> band = {0x280000F8u, vtx(-60, 0), vtx(320, 0), vtx(-60, 20), vtx(320, 20)};
    for (size_t i = 0; i < band.size(); ++i) psx_write_word(node + 4 + 4 * uint32_t(i), band[i]);
    for (int y = 0; y < 60; ++y) {
        for (int x = 0; x < 600; ++x) gpu_get_vram()[y * 1024 + x] = 0;
    }
    gpu_ws_tag_screen_mask_quad(node);
    for (size_t i = 0; i < band.size(); ++i) {
        gpu_set_gp0_source(node + 4 + 4 * uint32_t(i));
        gpu_write_gp0(band[i]);
    }
    for (int x : {39, 40, 419, 420, 472, 473}) {
        EXPECT_EQ(gpu_get_vram()[10 * 1024 + x], x >= 40 && x <= 472 ? 0x001F : 0) << x;
    }
    ++s_frame_count;
    gp0(0xE5000000);

    // A draw area starting 30 columns into the view, with no offset: the widened
    // clip starts at -23, so the last 23 columns of the 53-wide left fill are
    // kept, and the wide surface (which holds the margins) shows them.
    gp0(0xE3000000u | 30u);
    uint16_t* wide = sw_wide_clear(0, 0, 512, 0);
    ASSERT_NE(wide, nullptr);
    const int32_t width = sw_wide_width();
    const std::vector<uint32_t> left = {0x280000F8u, vtx(0, 0), vtx(320, 0), vtx(0, 20), vtx(320, 20)};
    for (size_t i = 0; i < left.size(); ++i) psx_write_word(node + 4 + 4 * uint32_t(i), left[i]);
    gpu_ws_tag_screen_mask_quad(node);
    for (size_t i = 0; i < left.size(); ++i) {
        gpu_set_gp0_source(node + 4 + 4 * uint32_t(i));
        gpu_write_gp0(left[i]);
    }
    // Wide column c shows x = c - 53.
    for (int c : {30, 52}) EXPECT_EQ(wide[10 * width + c], 0x001F) << c;
    EXPECT_EQ(wide[25 * width + 40], 0u);
    ++s_frame_count;
    gp0(0xE3000000);

    // With the HUD corners on, a column at the left edge moves one margin out,
    // unless it is a tagged mask: that one stays and its fill covers the margin.
    gpu_ws_set_nw_hud_corners(1);
    gp0(0xE5000000u | 100u);
    // A tagged column off the edge has no fill and stays as well.
    for (const int32_t x0 : {-10, 20}) {
        const std::vector<uint32_t> column = {0x280000F8u, vtx(x0, 0), vtx(x0 + 40, 0), vtx(x0, 240), vtx(x0 + 40, 240)};
        for (size_t i = 0; i < column.size(); ++i) psx_write_word(node + 4 + 4 * uint32_t(i), column[i]);
        for (const bool tagged : {false, true}) {
            for (int x = 0; x < 600; ++x) gpu_get_vram()[100 * 1024 + x] = 0;
            if (tagged) gpu_ws_tag_screen_mask_quad(node);
            for (size_t i = 0; i < column.size(); ++i) {
                gpu_set_gp0_source(node + 4 + 4 * uint32_t(i));
                gpu_write_gp0(column[i]);
            }
            EXPECT_EQ(gpu_get_vram()[100 * 1024 + 100 + x0 + 30] != 0, tagged) << x0 << " " << tagged;
            EXPECT_NE(gpu_get_vram()[100 * 1024 + 100 + x0 + 20 - (tagged ? 0 : 53)], 0) << x0 << " " << tagged;
            s_frame_count += 3;
        }
    }
    gpu_ws_set_nw_hud_corners(0);
    gp0(0xE5000000);
}

TEST_F(Widescreen, FeedbackSpansCoverTheMarginsTheSpriteReaches) {
    WsFeedbackSpan sp[2];
    // A full-view sprite at x = 0 (texture from VRAM column 320) with area left 0, view 320, margin 53.
    ASSERT_EQ(ws_feedback_rect_spans(0, 320, 320, 0, 320, 53, sp), 2);
    EXPECT_EQ(sp[0].dst_x, -53);
    EXPECT_EQ(sp[0].src_x, 267);
    EXPECT_EQ(sp[0].w, 53);
    EXPECT_EQ(sp[1].dst_x, 320);
    EXPECT_EQ(sp[1].src_x, 640);
    EXPECT_EQ(ws_feedback_rect_spans(10, 100, 320, 0, 320, 53, sp), 0);  // reaches neither edge
    EXPECT_EQ(ws_feedback_rect_spans(0, 0, 320, 0, 320, 53, sp), 0);
}

TEST_F(Widescreen, TiledStripCoversTheSquashedView) {
    gpu_ws_configure(16, 9, 0, 0, 1);
    const uint32_t node = kRam + 0x200;
    const std::vector<uint32_t> sprite = {0x64808080, vtx(0, 50), 8, (16u << 16) | 16u};
    psx_write_word(node, 0x04000000);
    for (size_t i = 0; i < sprite.size(); ++i) psx_write_word(node + 4 + 4 * uint32_t(i), sprite[i]);
    gpu_ws_tag_tiled_strip(node, 160, 32, 16);
    gpu_ws_set_current_command(node + 4, sprite.data(), uint32_t(sprite.size()));
    WsStripCopy c[kMaxStripCopies];
    // The view reaches -53..373 before the 3/4 squash; copies every 32 pixels
    // from x = -8 (moved left by U 8) that meet it: k = -1 .. 11.
    ASSERT_EQ(ws_tiled_strip(0, 16, 16, 8, c, kMaxStripCopies), 13);
    EXPECT_EQ(c[0].x, 10);
    EXPECT_EQ(c[0].w, 12);
    EXPECT_EQ(c[0].u0, 0);
    EXPECT_EQ(c[0].u1, 16);
    EXPECT_EQ(c[12].x, 298);
    EXPECT_EQ(c[12].w, 12);
    gpu_ws_tag_tiled_strip(node, 160, 300, 257);  // wider than a texture page: refused, the tag stays
    EXPECT_EQ(ws_tiled_strip(0, 16, 16, 8, c, kMaxStripCopies), 13);
    gpu_ws_tag_tiled_strip(node, 160, 1, 1);  // 428 copies: not drawn as a strip
    EXPECT_EQ(ws_tiled_strip(0, 16, 16, 8, c, kMaxStripCopies), -1);
    gpu_ws_configure(16, 9, 0, 0, 2);  // strips belong to anamorphic mode
    EXPECT_EQ(ws_tiled_strip(0, 16, 16, 8, c, kMaxStripCopies), -1);
}

TEST_F(Widescreen, OverhangingPolygonsInConsecutiveFramesMarkA3dScene) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_full_2d(0);
    const uint32_t gate = kRam + 0x600, playing = 7;
    psx_write_word(gate, playing);
    gpu_ws_set_gameplay_state_gate(gate, &playing, 1);
    EXPECT_EQ(gpu_ws_present_native_43(), 1);  // gameplay, but nothing says 3D yet
    auto frame_with = [&](int polygons) {
        ++s_frame_count;
        for (int i = 0; i < polygons; ++i) {
            run_packet(kRam + 0x700, {0x20FFFFFF, vtx(-100, 0), vtx(50, 0), vtx(-100, 50)});
            // An upload far right of the screen is no polygon: it never counts.
            run_packet(kRam + 0x740, {0xA0000000, vtx(900, 0), (1u << 16) | 2u, 0x7FFF7FFF});
        }
    };
    frame_with(4);
    EXPECT_EQ(gpu_ws_present_native_43(), 1);  // one frame is not sustained
    frame_with(4);
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    frame_with(3);  // three are not enough to stamp the frame
    GpuWsDebugInfo d{};
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.ovh_prims, 4u);  // the previous frame's count
    EXPECT_EQ(d.last_ovh_frame, uint32_t(s_frame_count - 1));
    // A state load starts the detection over: the loaded machine drew none of it.
    std::vector<uint8_t> image(gpu_snapshot_bytes());
    gpu_snapshot_write(image.data());
    ASSERT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
}

TEST_F(Widescreen, BackdropPhaseEndsAtTheFirstShadedPolygonOfAFrame) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_nw_phase_backdrop(1);
    const std::initializer_list<uint32_t> flat = {0x20FFFFFF, vtx(0, 0), vtx(50, 0), vtx(0, 50)};
    for (int frame = 0; frame < 2; ++frame) {
        ++s_frame_count;
        run_packet(kRam + 0x700, flat);
        EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << frame;
        // A flat textured polygon leaves the phase open; a shaded one ends it.
        run_packet(kRam + 0x740, {0x24808080, vtx(0, 0), 0, vtx(50, 0), 0, vtx(0, 50), 0});
        run_packet(kRam + 0x700, flat);
        EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << frame;
        run_packet(kRam + 0x780, {0x30808080, vtx(0, 0), 0x808080, vtx(50, 0), 0x808080, vtx(0, 50)});
        run_packet(kRam + 0x700, flat);
        EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << frame;
    }
    gpu_ws_set_nw_phase_backdrop(0);
}

TEST_F(Widescreen, BackdropThatStopsAtTheOldEdgesRaisesTheVeto) {
    gpu_ws_configure(16, 9, 0, 0, 2);  // 53 extra columns a side
    // One frame: a textured backdrop rectangle, then the first polygon closes the collection.
    auto frame_with_backdrop = [&](int32_t x0, int32_t x1) {
        ++s_frame_count;
        run_packet(kRam + 0x400, {0x64808080, vtx(x0, 0), 0, (240u << 16) | uint32_t(x1 - x0)});
        run_packet(kRam + 0x440, {0x20FFFFFF, vtx(0, 0), vtx(10, 0), vtx(0, 10)});
        GpuWsDebugInfo d{};
        gpu_ws_get_debug(&d);
        return d;
    };
    GpuWsDebugInfo d = frame_with_backdrop(0, 320);
    EXPECT_EQ(d.bd_full, 1);
    EXPECT_EQ(d.bd_short, 1);
    EXPECT_EQ(d.bd_canon_pct, 100u);
    EXPECT_EQ(d.bd_left_pct, 0u);
    EXPECT_EQ(d.bd_veto, 0);  // one short frame is not enough
    d = frame_with_backdrop(0, 320);
    EXPECT_EQ(d.bd_veto, 1);
    EXPECT_EQ(d.bd_short_frames, 2u);
    d = frame_with_backdrop(-60, 380);  // reaches both wide edges
    EXPECT_EQ(d.bd_short, 0);
    EXPECT_EQ(d.bd_left_pct, 100u);
    EXPECT_EQ(d.bd_right_pct, 100u);
    EXPECT_EQ(d.bd_x[0], -60);
    EXPECT_EQ(d.bd_veto, 1);  // still within seven frames of the last short one
    s_frame_count += 6;
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.bd_veto, 0);
    EXPECT_EQ(d.bd_evaluations, 3u);

    // Reaching one wide edge only is still short, and each side reports its own coverage.
    d = frame_with_backdrop(-60, 320);
    EXPECT_EQ(d.bd_short, 1);
    EXPECT_EQ(d.bd_left_pct, 100u);
    EXPECT_EQ(d.bd_right_pct, 0u);
    d = frame_with_backdrop(0, 380);
    EXPECT_EQ(d.bd_short, 1);
    EXPECT_EQ(d.bd_left_pct, 0u);
    EXPECT_EQ(d.bd_right_pct, 100u);

    // A backdrop a pixel inside the wide left edge still covers its column: not short.
    d = frame_with_backdrop(-52, 380);
    EXPECT_EQ(d.bd_short, 0);
    EXPECT_EQ(d.bd_left_pct, 100u);
    EXPECT_EQ(d.bd_right_pct, 100u);

    // Rectangles without width or height cover nothing and are not counted.
    ++s_frame_count;
    run_packet(kRam + 0x400, {0x64808080, vtx(-60, 0), 0, 240u << 16});
    run_packet(kRam + 0x400, {0x64808080, vtx(-60, 0), 0, 440u});
    run_packet(kRam + 0x400, {0x64808080, vtx(0, 0), 0, (240u << 16) | 320u});
    run_packet(kRam + 0x440, {0x20FFFFFF, vtx(0, 0), vtx(10, 0), vtx(0, 10)});
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.bd_rects, 1u);
    EXPECT_EQ(d.bd_x[0], 0);
    EXPECT_EQ(d.bd_left_pct, 0u);

    // A 480-line display has 32 bands of 15 lines: every one of them is counted.
    gp1(0x08000024);
    ++s_frame_count;
    run_packet(kRam + 0x400, {0x64808080, vtx(0, 0), 0, (480u << 16) | 320u});
    run_packet(kRam + 0x440, {0x20FFFFFF, vtx(0, 0), vtx(10, 0), vtx(0, 10)});
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.bd_canon_pct, 100u);
    EXPECT_EQ(d.bd_full, 1);
}

// The backdrop extension's coverage rules stated on their own: the wide
// picture is cut into 8-pixel columns from its left edge (or, past 8192
// pixels, 1024 columns centred on the display) and into at most 32 bands of
// equal height; a rectangle covers a cell when it holds the cell's sample
// point, the column's fifth pixel on the band's middle line.
struct BackdropModel {
    struct Rect {
        int32_t x0, y0, x1, y1;
    };
    bool enabled = false, open = false;
    uint32_t frame = 0;
    int32_t W = 0, H = 0, off = 0, X0 = 0, columns = 0, bh = 1, bands = 0;
    std::vector<Rect> rects;
    int32_t left_x = 0, right_x = 0;
    uint32_t eval_frame = 0, last_short = 0, confirmed = 0;
    int32_t r_rects = 0, r_left = 0, r_right = 0, reveal = 0, full = 0, is_short = 0;
    int32_t canon = 0, left_pct = 0, right_pct = 0;
    bool have_short = false, veto = false;
    uint64_t evaluations = 0, shorts = 0;

    int32_t sample_x(int32_t c) const { return X0 + 8 * c + 4; }
    bool covered(int32_t c, int32_t r) const {
        const int32_t sx = sample_x(c), sy = r * bh + bh / 2;
        for (const Rect& q : rects)
            if (q.x0 <= sx && sx < q.x1 && q.y0 <= sy && sy < q.y1) return true;
        return false;
    }
    void start(uint32_t F, int32_t w, int32_t h, int32_t o) {
        if (enabled && F == frame) return;
        if (enabled) {
            if (int32_t(F - frame) < 0) {
                const uint32_t f = frame;
                *this = BackdropModel{};
                frame = f;
            } else if (open) {
                evaluate();
            }
        }
        enabled = open = true;
        frame = F;
        W = w, H = h, off = o;
        if (W + 2 * off > 8192) {
            X0 = (W - 8192) / 2;
            columns = 1024;
        } else {
            X0 = -off;
            columns = (W + 2 * off + 7) / 8;
        }
        bh = (H + 31) / 32;
        bands = (H + bh - 1) / bh;
        rects.clear();
    }
    void rect(bool live, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        if (!live || !open || x0 >= x1 || y0 >= y1) return;
        if (rects.empty() || x0 < left_x) left_x = x0;
        if (rects.empty() || x1 > right_x) right_x = x1;
        rects.push_back({x0, y0, x1, y1});
    }
    void close() {
        if (!open) return;
        open = false;
        evaluate();
    }
    void evaluate() {
        if (rects.empty() || off < 1) return;
        ++evaluations;
        eval_frame = frame;
        r_rects = int32_t(rects.size());
        r_left = left_x, r_right = right_x, reveal = off;
        full = is_short = canon = left_pct = right_pct = 0;
        std::vector<int32_t> canonical, sides[2];
        for (int32_t c = 0; c < columns; ++c) {
            const int32_t sx = sample_x(c);
            (sx < 0 ? sides[0] : sx >= W ? sides[1] : canonical).push_back(c);
        }
        const int64_t n = int64_t(canonical.size()), cells = n * bands;
        if (cells == 0) return;
        int64_t hit = 0;
        std::vector<int32_t> band_of_covered;
        for (int32_t r = 0; r < bands; ++r) {
            int64_t in_band = 0;
            for (int32_t c : canonical) in_band += covered(c, r);
            hit += in_band;
            if (100 * in_band >= 90 * n) band_of_covered.push_back(r);
        }
        canon = int32_t(100 * hit / cells);
        full = 100 * hit >= 90 * cells;
        if (!full) return;
        bool shrt = false;
        int32_t* pct[2] = {&left_pct, &right_pct};
        for (int s = 0; s < 2; ++s) {
            int64_t got = 0;
            const int64_t possible = int64_t(sides[s].size()) * int64_t(band_of_covered.size());
            for (int32_t c : sides[s])
                for (int32_t r : band_of_covered) got += covered(c, r);
            *pct[s] = possible ? int32_t(100 * got / possible) : 100;
            shrt |= got < possible;
        }
        // Columns that stop short of a wide edge leave it to the rectangles' own extent.
        if (X0 > -off && left_x > -off) shrt = true;
        if (X0 + 8 * columns < W + off && right_x < W + off) shrt = true;
        if (!shrt) return;
        is_short = 1;
        ++shorts;
        if (have_short && frame - last_short <= 6) confirmed = frame, veto = true;
        last_short = frame;
        have_short = true;
    }
    bool vetoed(uint32_t now) const { return veto && confirmed == last_short && now - last_short < 7; }
};

int g_backdrop_plain_43 = 0;
int backdrop_plain_43() { return g_backdrop_plain_43; }

TEST_F(Widescreen, RandomBackdropFramesAgreeWithTheCoverageRules) {
    std::mt19937 rng(1406);
    auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
    struct Aspect {
        int32_t num, den;
    };
    // 31:23 is a hair wider than 4:3: one extra pixel a side at 256.
    const Aspect aspects[] = {{16, 9}, {16, 9}, {21, 9}, {32, 9}, {20, 1}, {4, 3}, {5, 4}, {17, 12}, {31, 23}};
    const uint32_t hmodes[] = {0, 1, 1, 1, 2, 3, 0x40, 0x25};  // 256, 320, 512, 640, 368, 320 x 480
    // Display ranges of 240, 224, 200, 0 (taken as 240), none on the screen, 1 and 33 lines.
    const uint32_t ranges[] = {(256u << 10) | 16u, (240u << 10) | 16u, (216u << 10) | 16u, (16u << 10) | 16u,
                               (310u << 10) | 300u, (17u << 10) | 16u, (49u << 10) | 16u};
    const uint32_t tri[] = {0x20FFFFFF, vtx(0, 0), vtx(10, 0), vtx(0, 10)};
    // A drawing area of one pixel: the rectangles are measured, not drawn.
    gp0(0xE3000000);
    gp0(0xE4000000);
    for (int seq = 0; seq < 60; ++seq) {
        // Some sequences start at the first frames after a reset, where the start state's stamps still count.
        if (seq % 4 == 3) s_frame_count = seq % 8 == 7 ? 0 : pick(0, 8);
        gpu_ws_reset_detection();
        // A third of the sequences keep the game's backdrop phase, whose rectangles are no backdrop to measure.
        gpu_ws_set_nw_phase_backdrop(seq % 3 == 1);
        gpu_ws_set_native_scene_predicate(backdrop_plain_43);
        BackdropModel m;
        int mode = 2;
        for (int step = 0; step < 40; ++step) {
            // Between frames: a new picture, a new display, the frame counter moving on, back, or not at all.
            if (step == 0 || pick(0, 5) == 0) {
                const Aspect a = aspects[pick(0, 8)];
                mode = pick(0, 9) ? 2 : pick(0, 1);
                gpu_ws_configure(a.num, a.den, 0, 0, mode);
            }
            if (step == 0 || pick(0, 5) == 0) {
                gp1(0x08000000 | hmodes[pick(0, 7)]);
                gp1(0x07000000 | ranges[pick(0, 6)]);
            }
            const int jump = pick(0, 19);
            if (step > 0 || seq % 8 != 7)  // frame 0 itself, the frame a reset leaves, is drawn once
                s_frame_count += jump < 12 ? 1 : jump < 15 ? pick(2, 9) : jump < 17 ? 0 : -pick(1, 3);
            GpuDisplayInfo info{};
            gpu_get_display_info(&info);
            const int32_t W = info.width ? info.width : 320, H = info.height ? info.height : 240;
            const int32_t off = gpu_ws_configured_x_reveal();
            g_backdrop_plain_43 = pick(0, 9) == 0;  // some frames are shown in plain 4:3
            const bool live = mode == 2 && off >= 1 && !g_backdrop_plain_43;
            const int events = pick(0, 6);
            for (int e = 0; e < events; ++e) {
                const int kind = pick(0, 9);
                if (live) m.start(uint32_t(s_frame_count), W, H, off);
                if (kind == 0) {  // a polygon ends the backdrop; a shaded one also ends the game's backdrop phase
                    if (pick(0, 1))
                        run_packet(kRam + 0x440, {tri[0], tri[1], tri[2], tri[3]});
                    else
                        run_packet(kRam + 0x440, {0x30808080, vtx(0, 0), 0x808080, vtx(9, 0), 0x808080, vtx(0, 9)});
                    if (live) m.close();
                    continue;
                }
                // Mostly rectangles near the wide picture's edges, sometimes anywhere.
                int32_t x, y, w, h;
                if (off > 1000 && pick(0, 1)) {
                    // A picture wider than any rectangle: cover the display from somewhere in the left margin.
                    x = -pick(0, 1023 - W);
                    y = pick(-8, 8);
                    w = std::min(1023, W - x + pick(-4, 400));
                    h = H - y + pick(-8, 8);
                } else if (pick(0, 2)) {
                    x = -off + pick(-12, 12) + (pick(0, 3) ? 0 : pick(0, W));
                    y = pick(-8, 8) + (pick(0, 3) ? 0 : pick(0, H));
                    w = W + 2 * off - (x + off) + pick(-12, 12) - (pick(0, 3) ? 0 : pick(0, W));
                    h = H - y + pick(-8, 8);
                } else {
                    x = pick(-1024, 1023), y = pick(-1024, 1023), w = pick(0, 1023), h = pick(0, 511);
                }
                x = std::clamp(x, -1024, 1023), y = std::clamp(y, -1024, 1023);
                w = std::clamp(w, 0, 1023), h = std::clamp(h, 0, 511);
                const uint32_t at = vtx(x, y);
                auto measured = [&] { return live && !psx_ws_prim_in_backdrop(); };
                switch (kind) {
                    case 1:  // untextured: not a backdrop
                        run_packet(kRam + 0x400, {0x60808080, at, (uint32_t(h) << 16) | uint32_t(w)});
                        break;
                    case 2: run_packet(kRam + 0x400, {0x6C808080, at, 0}), m.rect(measured(), x, y, x + 1, y + 1); break;
                    case 3: run_packet(kRam + 0x400, {0x74808080, at, 0}), m.rect(measured(), x, y, x + 8, y + 8); break;
                    case 4: run_packet(kRam + 0x400, {0x7C808080, at, 0}), m.rect(measured(), x, y, x + 16, y + 16); break;
                    default:
                        if (pick(0, 9) == 0) (pick(0, 1) ? w : h) = 0;
                        run_packet(kRam + 0x400, {0x64808080, at, 0, (uint32_t(h) << 16) | uint32_t(w)});
                        m.rect(measured(), x, y, x + w, y + h);
                        break;
                }
            }
            GpuWsDebugInfo d{};
            gpu_ws_get_debug(&d);
            const std::string where = "sequence " + std::to_string(seq) + " step " + std::to_string(step) +
                                      " W " + std::to_string(W) + " H " + std::to_string(H) + " offset " +
                                      std::to_string(off) + " mode " + std::to_string(mode);
            EXPECT_EQ(d.bd_veto, int32_t(m.vetoed(uint32_t(s_frame_count)))) << where;
            EXPECT_EQ(d.bd_eval_frame, m.eval_frame) << where;
            EXPECT_EQ(d.bd_rects, uint32_t(m.r_rects)) << where;
            EXPECT_EQ(d.bd_last_short, m.last_short) << where;
            EXPECT_EQ(d.bd_full, m.full) << where;
            EXPECT_EQ(d.bd_short, m.is_short) << where;
            EXPECT_EQ(d.bd_x[0], m.r_rects ? m.r_left : 0) << where;
            EXPECT_EQ(d.bd_x[1], m.r_rects ? m.r_right : 0) << where;
            EXPECT_EQ(d.bd_reveal, m.reveal) << where;
            EXPECT_EQ(d.bd_canon_pct, uint32_t(m.canon)) << where;
            EXPECT_EQ(d.bd_left_pct, uint32_t(m.left_pct)) << where;
            EXPECT_EQ(d.bd_right_pct, uint32_t(m.right_pct)) << where;
            EXPECT_EQ(d.bd_evaluations, m.evaluations) << where;
            ASSERT_EQ(d.bd_short_frames, m.shorts) << where;
        }
    }
    gp0(0xE4000000 | (511u << 10) | 1023u);
    gpu_ws_set_nw_phase_backdrop(0);
    gpu_ws_set_native_scene_predicate(nullptr);
    display(320);
}

}  // namespace

namespace {

// The software renderer with its rectangle draws recorded, selected as the
// hardware renderer so the GPU command path's calls can be read back.
struct RectCall {
    char kind;
    int32_t x, y, w, h, u;
    int32_t v = 0, u1 = 0, v1 = 0;  // stretched sprites: the texture box
};
std::vector<RectCall> g_rects;
std::vector<std::array<int32_t, 12>> g_feedback;
// The modulation {r, g, b, raw} and blending {on, mode} the renderer holds.
std::array<int32_t, 4> g_modulation;
std::array<int32_t, 2> g_blend;
GpuBackend recording_backend() {
    GpuBackend b = SW_BACKEND;
    b.name = "rect-recorder";
    b.set_color_modulation = [](int32_t r, int32_t g, int32_t bl, int32_t raw) { g_modulation = {r, g, bl, raw}; };
    b.set_semi_transparency = [](int32_t on, int32_t mode) { g_blend = {on, mode}; };
    b.draw_flat_rect = [](int32_t x, int32_t y, int32_t w, int32_t h, uint16_t) {
        g_rects.push_back({'F', x, y, w, h, 0});
    };
    b.draw_textured_rect = [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t, int32_t, int32_t,
                              int32_t) { g_rects.push_back({'T', x, y, w, h, u}); };
    b.draw_textured_rect_scaled = [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                     int32_t v1, int32_t, int32_t, int32_t) {
        g_rects.push_back({'s', x, y, w, h, u0, v0, u1, v1});
    };
    b.wide_feedback_rect = [](const int32_t args[12]) {
        std::array<int32_t, 12> a;
        std::copy(args, args + 12, a.begin());
        g_feedback.push_back(a);
    };
    return b;
}
const GpuBackend s_rect_recorder = recording_backend();

class WidePath : public Widescreen {
protected:
    void SetUp() override {
        GpuServices s{};
        s.gl_backend_get = [] { return &s_rect_recorder; };
        Widescreen::SetUp();
        gpu_services_install(&s);
        gr_set_backend(1);
        gpu_ws_configure(16, 9, 0, 0, 2);  // native wide at 320: 53 columns each side
        gp0(0xE3000000);
        gp0(0xE4000000 | (239u << 10) | 319u);  // drawing area = the displayed frame
        g_rects.clear();
    }
    void TearDown() override {
        gr_set_backend(0);
        gpu_services_reset_defaults();
    }
};

}  // namespace

TEST_F(WidePath, RepeatRectFillsTheMarginsWithCopiesAlongItsRow) {
    const uint32_t node = kRam + 0x900;
    const std::initializer_list<uint32_t> sprite = {0x64808080, vtx(0, 10), 0, (16u << 16) | 16u};
    store(node, {0x04000000});
    store(node + 4, sprite);
    gpu_ws_tag_repeat_rect(node, 32);
    run_packet(node, sprite);
    // The sprite itself, then copies every 32 columns cut to [-53, 0) and [320, 373).
    const RectCall want[] = {{'T', 0, 10, 16, 16, 0},   {'T', -53, 10, 5, 16, 11}, {'T', -32, 10, 16, 16, 0},
                             {'T', 320, 10, 16, 16, 0}, {'T', 352, 10, 16, 16, 0}};
    ASSERT_EQ(g_rects.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(g_rects[i].x, want[i].x) << i;
        EXPECT_EQ(g_rects[i].w, want[i].w) << i;
        EXPECT_EQ(g_rects[i].u, want[i].u) << i;
    }
    // In a drawing area narrower than the view, or once the tag is stale: the sprite alone.
    g_rects.clear();
    gp0(0xE4000000 | (239u << 10) | 159u);
    run_packet(node, sprite);
    EXPECT_EQ(g_rects.size(), 1u) << "narrow area";
    g_rects.clear();
    gp0(0xE4000000 | (239u << 10) | 319u);
    s_frame_count += 3;
    run_packet(node, sprite);
    EXPECT_EQ(g_rects.size(), 1u) << "stale tag";
    // The raw-texture form repeats too.
    g_rects.clear();
    const std::initializer_list<uint32_t> raw = {0x65808080, vtx(0, 10), 0, (16u << 16) | 16u};
    store(node + 0x40, {0x04000000});
    store(node + 0x44, raw);
    gpu_ws_tag_repeat_rect(node + 0x40, 32);
    run_packet(node + 0x40, raw);
    EXPECT_EQ(g_rects.size(), std::size(want)) << "raw";
    // The guards at their edges: a texture span ending at 256 repeats, one past it does not; one row repeats;
    // a drawing area as wide as the view repeats wherever it starts on the display.
    struct Edge {
        const char* what;
        uint32_t u, h;
        int32_t left;
        bool repeats;
    } edges[] = {
        {"texels 240-255", 240, 16, 0, true}, {"texels 241-256", 241, 16, 0, false},
        {"one row", 0, 1, 0, true},           {"area 10-329", 0, 16, 10, true},
    };
    uint32_t at = node + 0x80;
    for (const Edge& e : edges) {
        gp0(0xE3000000 | uint32_t(e.left));
        gp0(0xE4000000 | (239u << 10) | uint32_t(e.left + 319));
        const std::initializer_list<uint32_t> words = {0x64808080, vtx(0, 10), e.u, (e.h << 16) | 16u};
        store(at, {0x04000000});
        store(at + 4, words);
        gpu_ws_tag_repeat_rect(at, 32);
        g_rects.clear();
        run_packet(at, words);
        EXPECT_EQ(g_rects.size() > 1, e.repeats) << e.what;
        at += 0x40;
    }
}

// A compressed sprite samples its whole texture box over the narrower span.
TEST_F(WidePath, CompressedSpriteKeepsItsTextureBox) {
    gpu_ws_configure(16, 9, 0, 1, 1);
    run_packet(kRam + 0x980, {0x64808080, vtx(10, 10), 8u | 4u << 8, (10u << 16) | 16u});
    ASSERT_EQ(g_rects.size(), 1u);
    const RectCall& c = g_rects[0];
    EXPECT_EQ(c.kind, 's');
    EXPECT_LT(c.w, 16);
    EXPECT_EQ(std::vector<int32_t>({c.u, c.v, c.u1, c.v1, c.h}), std::vector<int32_t>({8, 4, 24, 14, 10}));
}

// A feedback-tagged sprite sampling a recorded frame buffer copies the spans
// that reach the margins from that buffer's wide surface, with its colour,
// raw bit and, when semi-transparent, the blend mode.
TEST_F(WidePath, FeedbackSpritesCopyTheirMarginSpans) {
    // The list of recent frame buffers outlives a test: four fresh entries push
    // out what earlier tests left, and none of them holds column 320 or 768.
    for (int32_t x : {911, 913, 401, 803}) gpu_ws_note_frame_buffer(x);
    for (uint32_t x : {0u, 320u}) gp1(0x05000000 | x);  // two frame buffers shown
    gp0(0xE1000000u | 5u | 1u << 4 | 2u << 5 | 2u << 7);  // 15-bit page at (320, 256), blend mode 2
    uint32_t node = kRam + 0xA00;
    struct Case { uint32_t op; int32_t semi; };
    for (const Case& c : {Case{0x64, -1}, Case{0x67, 2}}) {
        const std::initializer_list<uint32_t> sprite = {c.op << 24 | 0x102030, vtx(0, 10), 0u | 7u << 8,
                                                        (16u << 16) | 320u};
        store(node, {0x04000000});
        store(node + 4, sprite);
        gpu_ws_tag_feedback_rect(node);
        g_feedback.clear();
        run_packet(node, sprite);
        WsFeedbackSpan sp[2];
        ASSERT_EQ(ws_feedback_rect_spans(0, 320, 320, 0, 320, 53, sp), 2);
        ASSERT_EQ(g_feedback.size(), 2u) << std::hex << c.op;
        for (int i = 0; i < 2; ++i) {
            const std::array<int32_t, 12> want = {320, sp[i].src_x, 256 + 7, sp[i].dst_x, 10, sp[i].w, 16,
                                                  0x30, 0x20, 0x10, int32_t(c.op & 1), c.semi};
            EXPECT_EQ(g_feedback[size_t(i)], want) << std::hex << c.op << " span " << i;
        }
    }
    // The spans start u columns into the sampled buffer; an untagged sprite copies nothing.
    gp0(0xE1000000u | 5u | 1u << 4 | 2u << 7);
    const std::initializer_list<uint32_t> shifted = {0x64102030, vtx(0, 10), 7u, (16u << 16) | 300u};
    for (bool tagged : {true, false}) {
        store(node, {0x04000000});
        store(node + 4, shifted);
        if (tagged) gpu_ws_tag_feedback_rect(node);
        g_feedback.clear();
        run_packet(node, shifted);
        WsFeedbackSpan sp[2];
        const int32_t n = tagged ? ws_feedback_rect_spans(0, 300, 327, 0, 320, 53, sp) : 0;
        ASSERT_EQ(g_feedback.size(), size_t(n)) << tagged;
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(g_feedback[size_t(i)][0], 320);
            EXPECT_EQ(g_feedback[size_t(i)][1], sp[i].src_x);
        }
        node += 0x40;
    }
    // A one-column margin is copied; a drawing area with no margin (it shows no frame buffer) copies nothing.
    struct Margin {
        const char* what;
        int32_t xnum, xden, left, m;
    } margins[] = {{"one column", 134, 100, 0, 1}, {"area at 640", 16, 9, 640, 0}};
    for (const Margin& c : margins) {
        gpu_ws_configure(c.xnum, c.xden, 0, 0, 2);
        gp0(0xE3000000 | uint32_t(c.left));
        gp0(0xE4000000 | (239u << 10) | uint32_t(c.left + 319));
        const std::initializer_list<uint32_t> words = {0x64102030, vtx(c.left, 10), 0, (16u << 16) | 320u};
        store(node, {0x04000000});
        store(node + 4, words);
        gpu_ws_tag_feedback_rect(node);
        g_feedback.clear();
        run_packet(node, words);
        ASSERT_EQ(g_feedback.size(), c.m ? 2u : 0u) << c.what;
        for (const auto& a : g_feedback) EXPECT_EQ(a[5], c.m) << c.what;
        node += 0x40;
    }
    gpu_ws_configure(16, 9, 0, 0, 2);
    gp0(0xE3000000);
    gp0(0xE4000000 | (239u << 10) | 319u);
    // Sampling columns no frame buffer holds: nothing is copied.
    gp0(0xE1000000u | 12u | 2u << 7);
    const std::initializer_list<uint32_t> sprite = {0x64102030, vtx(0, 10), 0, (16u << 16) | 320u};
    store(node + 4, sprite);
    gpu_ws_tag_feedback_rect(node);
    g_feedback.clear();
    run_packet(node, sprite);
    EXPECT_TRUE(g_feedback.empty());
}

// A tiled strip's copies are drawn with the sprite's colour and blending,
// moved by the drawing offset, over the sprite's texture rows; a strip none
// of whose copies meets the view draws nothing (not the sprite alone).
TEST_F(WidePath, TiledStripCopiesTakeTheSpritesColourBlendAndOffset) {
    gpu_ws_configure(16, 9, 0, 0, 1);
    gp0(0xE5000000 | 7u << 11 | 5u);
    const uint32_t node = kRam + 0xB00;
    const std::initializer_list<uint32_t> sprite = {0x66102030, vtx(0, 50), 8u | 4u << 8, (16u << 16) | 16u};
    store(node, {0x04000000});
    store(node + 4, sprite);
    gpu_ws_tag_tiled_strip(node, 160, 32, 16);
    gr_set_color_modulation(1, 2, 3, 1);
    gr_set_semi_transparency(0, 3);
    g_rects.clear();
    run_packet(node, sprite);
    ASSERT_EQ(g_rects.size(), 13u);  // as TiledStripCoversTheSquashedView counts them
    EXPECT_EQ(g_rects.front().x, 10 + 5);
    EXPECT_EQ(g_rects.back().x, 298 + 5);
    for (const RectCall& c : g_rects)
        EXPECT_EQ(std::vector<int32_t>({c.y, c.h, c.v, c.v1}), std::vector<int32_t>({57, 16, 4, 20}));
    EXPECT_EQ(g_modulation, (std::array<int32_t, 4>{0x30, 0x20, 0x10, 0}));
    EXPECT_EQ(g_blend[0], 1);
    // Copies 4096 columns apart starting 200 columns left of a sprite at x 100
    // (its texture's column 0): none meets the view, so nothing is drawn,
    // though the sprite itself would be.
    gp0(0xE5000000);
    const std::initializer_list<uint32_t> lone = {0x64808080, vtx(100, 50), 200u, (16u << 16) | 16u};
    store(node + 0x40, {0x04000000});
    store(node + 0x44, lone);
    gpu_ws_tag_tiled_strip(node + 0x40, 160, 4096, 16);
    gpu_ws_set_current_command(node + 0x44, std::data(lone), uint32_t(lone.size()));
    WsStripCopy c[kMaxStripCopies];
    ASSERT_EQ(ws_tiled_strip(100, 16, 16, 200, c, kMaxStripCopies), 0);
    g_rects.clear();
    run_packet(node + 0x40, lone);
    EXPECT_TRUE(g_rects.empty());
}

TEST_F(Widescreen, RepeatPartsAreBoundedAndCutToTheMargins) {
    WsRepeatPart p[kMaxRepeatCopies];
    struct Case {
        const char* what;
        int32_t x, w, period, m, n;
    } cases[] = {
        {"copies each side", 0, 16, 32, 53, 4},
        {"no margin", 0, 16, 32, 0, 0},
        {"too wide", 0, 257, 32, 53, 0},
        {"period 0", 0, 16, 0, 53, 0},
        {"one column apart: too many copies", 0, 16, 1, 53, -1},
        {"one copy crossing the right edge", 300, 40, 400, 53, 1},
        {"127 copies meet the view: drawn", 0, 1, 3, 31, 20},
        {"128 copies: too many", 0, 1, 3, 32, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ws_repeat_rect_parts(c.x, c.w, c.period, 0, 320, c.m, p, kMaxRepeatCopies), c.n) << c.what;
}

TEST_F(WidePath, NativeWideClipReachesTheMarginsOfTheWholeView) {
    // A drawing area covering the left half of the displayed frame still owns
    // its view's right margin: a rectangle at x = 360 is drawn, one past the
    // margin is not.
    gp0(0xE4000000 | (239u << 10) | 159u);
    for (int32_t x : {360, 372, 373}) run_packet(kRam + 0xA00, {0x60000000, vtx(x, 0), (10u << 16) | 1u});
    ASSERT_EQ(g_rects.size(), 2u);
    EXPECT_EQ(g_rects[0].x, 360);
    EXPECT_EQ(g_rects[1].x, 372);
}

// The game's own tagged sprites are placed by their tags, not part of the
// backdrop: a collection counts only the untagged textured rectangle, also
// when the tagged one is a world primitive too (the classifier then has no
// say).
TEST_F(Widescreen, TaggedRectanglesAreNoPartOfTheBackdropCollection) {
    const uint32_t anchor = kRam + 0x800, tagged = kRam + 0x300, plain = kRam + 0x340;
    gpu_ws_configure(16, 9, anchor, 0, 2);
    psx_write_word(anchor, 160);
    const std::vector<uint32_t> a = {0x64808080, vtx(0, 0), 0, (240u << 16) | 200u};
    const std::vector<uint32_t> b = {0x64808081, vtx(200, 0), 0, (240u << 16) | 120u};
    store(tagged, {0x04FFFFFF, a[0], a[1], a[2], a[3]});
    store(plain, {0x04FFFFFF, b[0], b[1], b[2], b[3]});
    for (const bool tag_first : {true, false}) {
        ++s_frame_count;
        psx_ws_sprite_tag(tagged, psx_read_word);
        // Also a world primitive, so that the backdrop classifier does not take it for its tag.
        gpu_ws_tag_world_primitive(tagged, tag_first);
        for (int i = 0; i < 2; ++i) {
            const bool t = (i == 0) == tag_first;
            gpu_ws_set_current_command((t ? tagged : plain) + 4, (t ? a : b).data(), 4);
            ASSERT_EQ(psx_ws_prim_is_tagged(), t ? 1 : 0);
            gpu_ws_bdx_command(0x64);
        }
        const uint32_t poly[] = {0x20000000, 0, 0, 0};
        gpu_ws_set_current_command(kRam + 0x404, poly, 4);
        gpu_ws_bdx_command(0x20);
        GpuWsDebugInfo d{};
        gpu_ws_get_debug(&d);
        EXPECT_EQ(d.bd_rects, 1u) << tag_first;
        EXPECT_EQ(d.bd_x[0], 200) << tag_first;
        EXPECT_EQ(d.bd_x[1], 320) << tag_first;
    }
}
