// The widescreen margin, game-mode test and the per-frame 4:3 decision against
// a reference written from their rules, over long runs of mixed events:
// configuration, switches, gates, scene callbacks, displays, movies, projected
// vertices, overhanging polygons, tags, detection resets and frames that go
// forward, jump or go back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gpu/ws_state.h"
#include "runtime/hw/media_services.h"
#include "tests/gpu_widescreen/ws_fixture.h"

namespace {

using ws_test::kRam;
using ws_test::Widescreen;

// Plain file variables because the scene callbacks are captureless lambdas passed as function
// pointers; the model reads the same variables directly, so both sides see one answer.
int s_native = 0, s_world = 0, s_retained = 0, s_movie = 0;
uint32_t s_movie_asks = 0;

// The layer's rules, kept apart from the product: inputs owned by other parts
// (the GPU's display, split-screen ages, the backdrop veto, the native-wide
// offset and display width) are read from the product.
struct Reference {
    int mode = 0, num = 4, den = 3, xnum = 1, xden = 1;
    int override_px = -1, guard = 0, act_guard = 0;
    bool full_2d = false, gte_mode = false, precise = false, lv_only = false, lv_scope = false, camera = false,
         manual = false;
    uint32_t gate_addr = 0;
    std::vector<uint32_t> gate;
    bool lv_cfg = false, lv_native = false;
    uint32_t lv_addr = 0;
    std::vector<uint32_t> lv_gate;
    bool has_native = false, has_world = false, has_retained = false;
    // hold is {a decision is held, that decision with 1 for 4:3, an area is recorded, the area}.
    // latch is {frame last judged, frame last confirmed, the first entry is valid, the wide view
    // is latched}.
    uint32_t hold[4] = {0, 1, 0, 0}, latch[4] = {};
    // Frame numbers, judged by their age F() - stamp. The sust_ twins move only when the previous
    // frame was stamped as well, so one busy frame does not count as sustained.
    uint32_t gte_stamp = 0, world3d = 0, sust_world3d = 0, world_scale = 0, sust_world_scale = 0, tag_stamp = 0,
             ovh = 0, sust_ovh = 0;
    uint32_t ovh_frame = uint32_t(-1), ovh_running = 0, ovh_count = 0;
    uint32_t gte_frame = uint32_t(-1), gte_count = 0, gte_prev = 0;
    uint32_t fmv_frame = uint32_t(-1);
    int fmv_cached = 0;

    // Ages are unsigned 32-bit differences. After the frame goes back, a stamp from the future
    // looks very old: stamp 100 at frame 95 has age 4294967291 and fails each "younger than" test.
    static uint32_t F() { return uint32_t(s_frame_count); }
    static GpuDisplayInfo info() {
        GpuDisplayInfo i{};
        gpu_get_display_info(&i);
        return i;
    }
    // A gate without an address or without values is open and matches. game_mode() tests the
    // gameplay gate for being set before calling this, because there an unset gate must fall
    // through to the later rules.
    static bool matches(uint32_t addr, const std::vector<uint32_t>& values) {
        if (!addr || values.empty()) return true;
        const uint32_t w = psx_read_word(addr);
        return std::find(values.begin(), values.end(), w) != values.end();
    }
    // Compares num/den with 4/3 by cross-multiplying in 64 bits: 16:9 gives 48 > 36, while 4:3
    // gives 12 > 12 and is not wider.
    bool wider() const { return int64_t(num) * 3 > int64_t(den) * 4; }
    // Stamps at frames 10 and 11 make 11 sustained; a next stamp at 13 moves last but leaves
    // sustained at 11. Further calls in the same frame change nothing.
    static void stamp(uint32_t& last, uint32_t* sustained) {
        if (last == F()) return;
        if (sustained && last + 1 == F()) *sustained = F();
        last = F();
    }

    void reset_detection() {
        // An age of 1000 lies past every limit used here, the longest being 46. It also works
        // below frame 1000, since the subtraction wraps the same way when the age is taken.
        const uint32_t f = F() - 1000;
        gte_stamp = world3d = sust_world3d = world_scale = sust_world_scale = tag_stamp = ovh = sust_ovh = f;
        std::fill(latch, latch + 4, 0u);
        hold[0] = 0, hold[1] = 1, hold[2] = hold[3] = 0;
        ovh_frame = gte_frame = fmv_frame = uint32_t(-1);
        ovh_running = ovh_count = gte_count = gte_prev = 0;
        fmv_cached = 0;
    }
    void configure(int n, int d, int m) {
        // Each bad term is replaced on its own, so 16:0 becomes 16:3 and 0:-5 becomes 4:3.
        num = n <= 0 ? 4 : n, den = d <= 0 ? 3 : d, mode = m;
        xnum = xden = 1;
        if (m == 1) {
            // The squash is 4:3 divided by the target aspect in lowest terms: 16:9 gives 36/48, so
            // 3/4. A target narrower than 4:3 gives more than one, as 5:4 gives 16/15.
            int a = 4 * den, b = 3 * num;
            const int g = std::gcd(a, b);
            xnum = a / g, xden = b / g;
        }
        // The answer is dropped, but asking matters: present_43() moves the latch, the held
        // decision and the movie cache, so the model has to ask wherever the product does.
        if (mode == 2) present_43();  // the wide target follows at once
    }
    void retained_set(bool on) {
        has_retained = on;
        // Installing and removing the callback both drop the held decision and age the world-scale
        // evidence.
        hold[0] = 0, hold[1] = 1, hold[2] = hold[3] = 0;
        world_scale = sust_world_scale = F() - 1000;
    }

    bool lv_keeps_wide() const { return lv_cfg && lv_native && ws::split_ages_recent(); }
    int game_mode() const {
        if (mode == 2 && has_world && s_world) return 1;
        if (lv_keeps_wide() && matches(lv_addr, lv_gate)) return 1;
        // A set gate is final: when its word does not match, the answer is 0 even with full_2d on
        // or with fresh projections.
        if (gate_addr && !gate.empty()) return matches(gate_addr, gate) ? 1 : 0;
        if (full_2d) return 1;
        // A stamp from frame 100 keeps gameplay on through frame 145; a tag from frame 100 does so
        // through frame 102.
        if (gte_mode && F() - gte_stamp < 46) return 1;
        return F() - tag_stamp < 3 ? 1 : 0;
    }
    int fmv() {
        // Sampled at the first ask in a frame and kept until the frame number changes, so a movie
        // or 24-bit display that starts later in the same frame is not seen until the next one.
        if (fmv_frame != F()) {
            fmv_frame = F();
            fmv_cached = info().depth24 ? 1 : s_movie ? 1 : 0;
        }
        return fmv_cached;
    }
    // Returns 1 for 4:3 and 0 for wide. The early wide answers leave the latch alone, while
    // leaving gameplay clears it, so the heuristic below must see sustained overhang again before
    // it shows a scene wide.
    int scene() {
        if (!game_mode()) {
            latch[3] = 0;
            return 1;
        }
        if (mode == 2 && has_world && s_world) return 0;
        if (lv_keeps_wide() && matches(lv_addr, lv_gate)) return 0;
        if (full_2d || gte_mode) return 0;
        const uint32_t d_ovh = F() - sust_ovh;
        // Under the veto both kinds of evidence must be fresh; missing either one clears the latch
        // and skips the grace period below.
        if (ws::bdx_veto() && (d_ovh > 6 || F() - sust_world_scale > 2)) {
            latch[3] = 0;
            return 1;
        }
        // The signed difference is negative when the frame went back since the last judgement, and
        // a latch from that later time is dropped.
        if (latch[2] && int32_t(F() - latch[0]) < 0) latch[3] = 0;
        latch[2] = 1, latch[0] = F();
        // Sustained overhang is the one thing that sets the latch. Recent 3D work below can renew
        // a latch that is already set, but cannot open it.
        if (d_ovh <= 6) {
            latch[3] = 1, latch[1] = F();
            return 0;
        }
        if (latch[3] && F() - world3d < 3) {
            latch[1] = F();
            return 0;
        }
        if (!latch[3]) return 1;
        // Grace period. With the last sustained overhang at frame 100, no 3D work and a question
        // each frame, latch[1] is renewed up to 106, the view stays wide through 112 and falls
        // back at 113.
        if (F() - latch[1] >= 7) {
            latch[3] = 0;
            return 1;
        }
        return 0;
    }
    int hold_d(int d) {
        hold[0] = 1, hold[1] = uint32_t(d);
        return d;
    }
    int present_43() {
        if (mode == 0) return 0;
        // The native-scene callback wins before the latch or the held decision is touched, so both
        // come out of such a scene as they went in.
        if (has_native && s_native) return 1;
        const bool retained = mode == 2 && has_retained;
        const int r = retained ? s_retained : 0;
        const GpuDisplayInfo i = info();
        // Display start packed as y above ten bits of x; it identifies the picture to which a
        // retained decision belongs.
        const uint32_t area = (uint32_t(i.display_y) << 10) | uint32_t(i.display_x);
        // A retained 4:3 picture has ended: the callback now says 0, or says 2 with another area
        // on display. The old evidence is aged so that the next scene has to prove itself wide.
        // The game-mode stamps stay, since this concerns the view alone.
        if (retained && hold[0] && hold[1] && r != 1 && hold[2] && !(r == 2 && area == hold[3])) {
            latch[3] = 0;
            world_scale = sust_world_scale = ovh = sust_ovh = world3d = sust_world3d = F() - 1000;
            ovh_count = 0;
        }
        // Judged before the movie and retained checks even when its answer goes unused, because
        // the call itself advances the latch.
        const int d = scene();
        // fmv() is asked only for a wide scene. That order matters, as the first ask fixes the
        // movie answer for the whole frame.
        if (!retained) return d == 1 ? 1 : fmv();
        // A movie holds 4:3 and forgets the recorded area, so a following answer of 2 is decided
        // afresh rather than kept.
        if (fmv()) {
            hold[0] = 1, hold[1] = 1, hold[2] = 0;
            return 1;
        }
        // Answer 1 records the current area and keeps the held decision, or holds the fresh one if
        // there is none. Answer 2 keeps it just as long as the display still shows that area.
        if (r == 1) {
            hold[3] = area, hold[2] = 1;
            return hold[0] ? int(hold[1]) : hold_d(d);
        }
        if (r == 2 && hold[2] && hold[3] == area) return hold[0] ? int(hold[1]) : hold_d(d);
        hold[2] = 0;
        return hold_d(d);
    }
    int margin() {
        // The order decides: the local-view scope beats even an override, and an override is
        // returned as it is, without the guard.
        if (lv_only && !lv_scope) return 0;
        if (override_px >= 0) return override_px;
        // The native-wide margin does not ask present_43(), so this path leaves the detection
        // state unchanged. An anchored view, by camera or by hand, doubles the offset.
        if (mode == 2 && wider()) return ws_nw_configured_offset() * (camera || manual ? 2 : 1) + guard;
        if (xnum == xden) return 0;
        if (present_43()) return 0;
        const int w = info().width;
        const int h = w >= 64 ? w / 2 : 160;
        // The half-width added on each side, rounded: width 320 at 3/4 gives (160 * 1 + 1) / 3 =
        // 53, and width 256 gives 43. With 16/15 the result is negative before the guard. Widths
        // under 64 count as a half-width of 160.
        return (h * (xden - xnum) + xnum / 2) / xnum + guard;
    }
    void gte(uint32_t n) {
        if (gte_frame != F()) {
            // The finished total is kept only if the new frame follows directly; after a jump or a
            // step back it belongs to no neighbouring frame and becomes 0.
            gte_prev = gte_frame + 1 == F() ? gte_count : 0;
            gte_frame = F(), gte_count = 0;
        }
        gte_count += n;
        // Limits apply to the frame's running total, not to one call: 464 and then 48 reach 512
        // and stamp world scale on the second call.
        if (gte_count >= 512) stamp(world_scale, &sust_world_scale);
        if (gte_count >= 3 && gte_mode) gte_stamp = F();
        if (gte_count >= 48) stamp(world3d, &sust_world3d);
    }
    void polygon(int32_t lo, int32_t hi) {
        // The frame rolls over before the bounds test, so a polygon that fits on screen also
        // closes the previous frame's count.
        if (ovh_frame != F()) {
            ovh_count = ovh_frame + 1 == F() ? ovh_running : 0;
            ovh_frame = F(), ovh_running = 0;
        }
        const int32_t w = ws_disp_w();
        // At width 320, a polygon from -24 to 344 still fits and 345 overhangs. The fourth
        // overhanging polygon of a frame is the first to stamp it.
        if (lo >= -24 && hi <= w + 24) return;
        if (++ovh_running > 3) stamp(ovh, &sust_ovh);
    }

    // Compared as text with product_state(), so labels and field order must stay equal in both.
    // ovh_frame and the movie cache are not printed; a difference there shows through later counts
    // or decisions.
    std::string state() const {
        std::ostringstream o;
        o << "hold " << hold[0] << ' ' << hold[1] << ' ' << hold[2] << ' ' << hold[3] << " latch " << latch[0] << ' '
          << latch[1] << ' ' << latch[2] << ' ' << latch[3] << " stamps " << gte_stamp << ' ' << world3d << ' '
          << sust_world3d << ' ' << world_scale << ' ' << sust_world_scale << ' ' << tag_stamp << ' ' << ovh << ' '
          << sust_ovh << " gte " << gte_frame << ' ' << gte_count << ' ' << gte_prev << " ovh_running "
          << ovh_running << ' ' << ovh_count;
        return o.str();
    }
};

std::string product_state() {
    const ws::Detection& d = ws::det;
    std::ostringstream o;
    o << "hold " << d.hold[0] << ' ' << d.hold[1] << ' ' << d.hold[2] << ' ' << d.hold[3] << " latch " << d.latch[0]
      << ' ' << d.latch[1] << ' ' << d.latch[2] << ' ' << d.latch[3] << " stamps " << d.gte_stamp << ' ' << d.world3d
      << ' ' << d.sust_world3d << ' ' << d.world_scale << ' ' << d.sust_world_scale << ' ' << d.tag_stamp << ' '
      << d.ovh << ' ' << d.sust_ovh << " gte " << d.gte_frame << ' ' << d.gte_count << ' ' << d.gte_prev
      << " ovh_running " << d.ovh_running << ' ' << d.ovh_count;
    return o.str();
}

// Each step applies one event to the product and to the model, puts up to three questions to both,
// then compares the squash and the detection state. Questions change state too, so the model must
// be asked under the same conditions and in the same order as the product.
TEST_F(Widescreen, MarginGameModeAndDecisionFollowTheRules) {
    PsxMediaServices media{};
    // A movie is reported for a window of 30 frames alone, so asking with any other window would
    // hide the movie and part the product from the model.
    media.mdec_recently_active = [](uint32_t n) { return n == 30 ? (++s_movie_asks, s_movie) : 0; };
    media_services_install(&media);
    ws::cmd.source = 0xFFFFFFFFu;  // no command in flight: nothing is tagged
    gpu_ws_set_full_2d(0);  // the fixture switches every other gate and callback off
    gpu_ws_reset_detection();
    Reference m;
    m.reset_detection();
    s_native = s_world = s_retained = s_movie = 0;
    s_movie_asks = 0;
    store(kRam, {7});

    // The fixed seed repeats the same events on each run of a build, so the step number in a
    // failure message leads back to the same spot.
    std::mt19937 rng(106);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    // Four more than a gate keeps: after a count of 20 the model holds 16, so the words 67, 71, 73
    // and 79 do not match.
    const uint32_t gate_values[20] = {3, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73, 79};
    const int aspects[][2] = {{16, 9}, {4, 3}, {21, 9}, {0, -5}, {5, 4}, {3, 2}, {1, 1}, {2, 1}, {16, 0}};
    std::string what;
    int profile = 0;  // stretches without projections, polygons or tags reach the rules' time limits
    for (int step = 0; step < 200000; ++step) {
        if (step % 600 == 0) {
            profile = pick(6);
            if (profile >= 4) {
                // Gameplay by its state gate, judged by the scene heuristic alone.
                store(kRam, {7});
                // The first two values are 3 and 7, so the stored word 7 opens this gate.
                gpu_ws_set_gameplay_state_gate(kRam, gate_values, 2);
                m.gate_addr = kRam, m.gate.assign(gate_values, gate_values + 2);
                gpu_ws_set_full_2d(0), gpu_ws_set_gte_game_mode(0);
                m.full_2d = m.gte_mode = false;
                gpu_ws_set_native_scene_predicate(nullptr), psx_mod_set_world_scene_predicate(nullptr);
                m.has_native = m.has_world = false;
                gpu_ws_set_netplay_local_viewport(0, 0), m.lv_cfg = false;
                // The viewport setter asks for the decision in mode 2, and the model does the same
                // here as in event 19.
                if (m.mode == 2) m.present_43();
            }
        }
        int event = pick(24);
        // Events that would alter the gates, switches or callbacks set above become a frame step
        // or bare queries, so that setup lasts for the whole stretch of 600 steps.
        if (profile >= 4 && ((event >= 4 && event <= 9) || event == 19)) event = pick(2) ? 0 : 23;
        if (profile == 5 && (event == 11 || event == 12)) event = 0;
        if ((event == 11 || event == 12) && profile >= 1) event = 0;
        // A blocked event turns into a frame step instead of vanishing, so the missing evidence
        // ages faster.
        if (event >= 13 && event <= 15 && profile == 2) event = 0;
        if (event == 16 && profile == 3) event = 0;
        switch (event) {
        case 0: case 1: case 2: case 3: {
            const int k = pick(20);
            // Steps of 1 are the most frequent because sustained stamps need neighbouring frames.
            // The others skip 2 to 10 frames, go back 1 to 40, or jump 60, beyond the longest
            // limit of 46.
            const int32_t by = k < 14 ? 1 : k < 17 ? 2 + pick(9) : k < 19 ? -1 - pick(40) : 60;
            s_frame_count += int64_t(by);
            what = "frame " + std::to_string(by);
            break;
        }
        case 4: {
            const auto& a = aspects[pick(9)];
            const int mode = pick(3);
            gpu_ws_configure(a[0], a[1], 0, 0, mode);
            m.configure(a[0], a[1], mode);
            what = "configure " + std::to_string(a[0]) + ":" + std::to_string(a[1]) + " mode " + std::to_string(mode);
            break;
        }
        case 5: {
            // Half of the draws switch the override off, which leaves the computed margins well
            // covered.
            const int v[] = {-1, -1, -1, 0, 1, 9};
            m.override_px = v[pick(6)];
            gpu_ws_set_margin_override(m.override_px);
            what = "override";
            break;
        }
        case 6: {
            const int v[] = {-4, 0, 7, 300};
            const int g = v[pick(4)], a = v[pick(4)];
            gpu_ws_set_cull_guard_pixels(g), gpu_ws_set_activation_guard_pixels(a);
            m.guard = std::clamp(g, 0, 256), m.act_guard = std::clamp(a, 0, 256);
            what = "guards";
            break;
        }
        case 7: {
            // The switches also get 5, which the model stores as true, so other nonzero values
            // must act like 1.
            const int which = pick(5), on = pick(2) * (pick(2) ? 1 : 5);
            if (which == 0) gpu_ws_set_full_2d(on), m.full_2d = on;
            if (which == 1) gpu_ws_set_gte_game_mode(on), m.gte_mode = on;
            if (which == 2) gpu_ws_set_local_view_only(on), m.lv_only = on;
            if (which == 3) gpu_ws_set_local_view_scope(on), m.lv_scope = on;
            if (which == 4) {
                gpu_ws_set_precise_nclip(on), m.precise = on;
                if (m.precise) m.margin();  // the projection switches ask whether precise tests are on
            }
            what = "switch " + std::to_string(which) + " " + std::to_string(on);
            break;
        }
        case 8: {
            const int k = pick(6);
            if (k == 0) {
                store(kRam, {gate_values[pick(20)]});
                what = "gate word";
            } else {
                // Covers an empty list, one longer than a gate keeps, a null list with a negative
                // or positive count, and a zero address. In the model all but the long list and
                // the plain count of 2 mean that no gate is set.
                const int count = k == 1 ? 0 : k == 2 ? 2 : k == 3 ? 20 : k == 4 ? (pick(2) ? -3 : 2) : 1;
                const uint32_t addr = k == 5 ? 0u : kRam;
                gpu_ws_set_gameplay_state_gate(addr, k == 4 ? nullptr : gate_values, count);
                m.gate_addr = addr;
                m.gate.assign(gate_values, gate_values + (k == 4 ? 0 : std::clamp(count, 0, 16)));
                what = "gameplay gate " + std::to_string(count);
            }
            break;
        }
        case 9: {
            const int k = pick(6);
            if (k == 0) s_native = pick(2);
            if (k == 1) s_world = pick(2);
            if (k == 2) s_retained = pick(3);
            if (k == 3) {
                m.has_native = pick(2);
                const WsScenePredicate f = [] { return s_native; };
                gpu_ws_set_native_scene_predicate(m.has_native ? f : nullptr);
            }
            if (k == 4) {
                m.has_world = pick(3) != 0;
                const WsScenePredicate f = [] { return s_world; };
                psx_mod_set_world_scene_predicate(m.has_world ? f : nullptr);
            }
            if (k == 5) {
                const bool on = pick(3) != 0;
                const WsScenePredicate f = [] { return s_retained; };
                psx_mod_set_retained_scene_predicate(on ? f : nullptr);
                m.retained_set(on);
            }
            what = "callbacks " + std::to_string(k);
            break;
        }
        case 10: {
            const int k = pick(5);
            if (k == 0) display(pick(2) ? 320 : 256);
            if (k == 1) gp1(0x08000000 | uint32_t(pick(2)) | (pick(4) == 0 ? 0x10u : 0u));  // a 24-bit display now and then
            if (k == 2) gp1(0x06000000 | (uint32_t(0x200 + 400 + pick(4) * 112) << 12) | 0x200u);  // narrow to wide
            // Moves the display start among six positions, so a retained scene that answers 2 may
            // find its recorded area changed.
            if (k == 3) gp1(0x05000000 | (uint32_t(pick(3) * 16) << 10) | uint32_t(pick(2) * 320));
            if (k == 4) gp1(0x08000003);
            what = "display " + std::to_string(k);
            break;
        }
        case 11: case 12: {
            // Chosen to land on the limits 3, 48 and 512 or just beside them, alone or in sums
            // such as 45 + 3.
            const uint32_t n[] = {1, 2, 3, 20, 45, 48, 300, 464, 512, 600};
            const uint32_t v = n[pick(10)];
            psx_ws_note_gte_project(v);
            m.gte(v);
            what = "gte " + std::to_string(v);
            break;
        }
        case 13: case 14: case 15: {
            const int32_t w = ws_disp_w();
            // The bounds sit on both sides of the 24-pixel allowance, and one to five polygons
            // straddle the count of four that makes a stamp.
            const int32_t lo[] = {-100, -25, -24, 0, 10}, hi[] = {100, w + 24, w + 25, w + 200, 300};
            const int32_t a = lo[pick(5)], b = hi[pick(5)];
            const int n = 1 + pick(5);
            for (int i = 0; i < n; ++i) gpu_ws_note_polygon_extent(a, b), m.polygon(a, b);
            what = std::to_string(n) + " polygons " + std::to_string(a) + ".." + std::to_string(b);
            break;
        }
        case 16:
            // Written straight into both sides, because with no command in flight the product tags
            // nothing by itself.
            ws::det.tag_stamp = m.tag_stamp = Reference::F();  // a sprite tag seen in this frame
            what = "tag";
            break;
        case 17:
            s_movie = !s_movie;
            what = "movie";
            break;
        case 18:
            if (pick(4) == 0) {
                gpu_ws_reset_detection();
                m.reset_detection();
                what = "reset detection";
            } else if (pick(2)) {
                // A mod's fixed anchor: the view is enabled only while native wide is shown.
                m.manual = pick(2);
                gpu_ws_set_manual_view_anchor(m.manual, pick(41) - 20);
                if (m.manual && m.mode == 2 && (m.manual || m.camera)) m.present_43();
                what = "manual anchor";
            } else {
                // Setting the camera anchor ends a manual one, whereas setting the manual anchor
                // leaves the camera flag as it was.
                m.camera = pick(2), m.manual = false;
                gpu_ws_set_view_anchor(m.camera ? kRam + 16 : 0, 0, 0, 0);
                what = "camera";
            }
            break;
        case 19: {
            const int k = pick(4);
            if (k == 0) {
                m.lv_cfg = pick(2);
                gpu_ws_set_netplay_local_viewport(m.lv_cfg, pick(2));
                if (m.mode == 2) m.present_43();
            }
            if (k == 1) gpu_ws_set_local_viewport_native_wide(m.lv_native = pick(2));
            if (k == 2) {
                const int count = pick(2) ? 2 : 0;
                // A zero address or an empty list opens this gate, unlike the gameplay gate, where
                // either one means that no gate decides.
                m.lv_addr = pick(3) ? kRam : 0;
                gpu_ws_set_local_viewport_state_gate(m.lv_addr, gate_values + 1, count);
                m.lv_gate.assign(gate_values + 1, gate_values + 1 + count);
            }
            if (k == 3) {
                // One frame of drawing: two halves side by side, or one full area.
                const bool split = pick(2);
                const GpuDisplayInfo i = Reference::info();
                // With the display at x 0 and width 320, the halves are 0 to 159 and 160 to 319.
                const uint32_t x = uint32_t(i.display_x), half = uint32_t(i.width / 2), end = x + uint32_t(i.width) - 1;
                const uint32_t areas[][2] = {{0xE3000000 | x, 0xE4000000 | (239u << 10) | ((x + half - 1) & 0x3FF)},
                                             {0xE3000000 | (x + half), 0xE4000000 | (239u << 10) | (end & 0x3FF)},
                                             {0xE3000000 | x, 0xE4000000 | (239u << 10) | (end & 0x3FF)}};
                for (int i = split ? 0 : 2; i < (split ? 2 : 3); ++i)
                    for (uint32_t wd : areas[i]) {
                        gp0(wd);
                        // Each drawing-area command makes the product ask for the decision in mode
                        // 2, so the model asks after every word and not once per area.
                        if (m.mode == 2) m.present_43();
                    }
                gpu_vblank_tick();
            }
            what = "local viewport " + std::to_string(k);
            break;
        }
        default:
            what = "queries";
            break;
        }
        // A few queries in any order, as the GPU and the evaluators ask them.
        for (int q = pick(4); q > 0; --q) {
            switch (pick(6)) {
            case 0: ASSERT_EQ(psx_ws_x_margin(), m.margin()) << "margin, step " << step << " after " << what; break;
            case 1: {
                // Asked once and reused. The activation guard is added to a positive margin only:
                // 53 with a guard of 7 gives 60, while 0 or a negative margin gives 0.
                const int mm = m.margin();
                ASSERT_EQ(psx_ws_activation_margin(), mm > 0 ? mm + m.act_guard : 0)
                    << "activation margin, step " << step << " after " << what;
                break;
            }
            case 2: ASSERT_EQ(ws_game_mode(), m.game_mode()) << "game mode, step " << step << " after " << what; break;
            case 3:
                ASSERT_EQ(gpu_ws_present_native_43(), m.present_43())
                    << "4:3, step " << step << " after " << what << "\n" << m.state();
                break;
            case 4:
                // The short circuit is part of the rule: outside mode 2 the decision is not asked.
                // In the same way the precise test below asks for the margin only while its switch
                // is on.
                ASSERT_EQ(ws_native_wide_active(), m.mode == 2 && !m.present_43())
                    << "native wide, step " << step << " after " << what;
                break;
            case 5:
                ASSERT_EQ(gpu_ws_precise_nclip_enabled(), m.precise && m.margin() > 0)
                    << "precise nclip, step " << step << " after " << what;
                break;
            }
        }
        int32_t xn = 0, xd = 0;
        gpu_ws_squash(&xn, &xd);
        ASSERT_EQ((std::vector<int>{xn, xd}), (std::vector<int>{m.xnum, m.xden})) << "step " << step << " " << what;
        // Checked after each step, so a difference is reported at the event that causes it and not
        // at some later question that happens to reveal it.
        ASSERT_EQ(product_state(), m.state()) << "step " << step << " after " << what;
    }
    EXPECT_GT(s_movie_asks, 0u);
    // Gameplay by projections lasts while the last one is under 46 frames old.
    gpu_ws_configure(16, 9, 0, 0, 1), m.configure(16, 9, 1);
    // This gate and the local viewport are consulted before projections in game_mode(), so they
    // must be off for the age limit to decide.
    gpu_ws_set_gameplay_state_gate(0, nullptr, 0), m.gate.clear();
    gpu_ws_set_netplay_local_viewport(0, 0), m.lv_cfg = false;
    gpu_ws_set_full_2d(0), gpu_ws_set_gte_game_mode(1);
    m.full_2d = false, m.gte_mode = true;
    // A new frame starts the count at zero, which makes the 3 projections below exactly the
    // minimum.
    ++s_frame_count;
    psx_ws_note_gte_project(3), m.gte(3);
    for (int f = 0; f < 50; ++f, ++s_frame_count) {
        EXPECT_EQ(ws_game_mode(), m.game_mode()) << f;
        // Ages 0 to 45 must be gameplay outright. Later frames are left to the model, since a tag
        // stamped before the counter went back may become recent again.
        EXPECT_EQ(ws_game_mode(), f < 46 || m.game_mode()) << f;
    }
    // The switches that other stages read are stored as 0 or 1.
    for (const int on : {5, 0, -1}) {
        gpu_ws_set_clear_reveal(on), gpu_ws_set_auto_ui_in_place(on), gpu_ws_set_auto_ui_proportional(on);
        EXPECT_EQ((std::vector<int>{ws::cfg.clear_reveal, ws::cfg.auto_ui_in_place, ws::cfg.auto_ui_proportional}),
                  std::vector<int>(3, on != 0))
            << on;
    }
    // The media table is a local of this test and the callbacks are shared by the whole process,
    // so the defaults are restored before it ends.
    media_services_reset_defaults();
    gpu_ws_set_native_scene_predicate(nullptr);
    psx_mod_set_world_scene_predicate(nullptr);
    psx_mod_set_retained_scene_predicate(nullptr);
    gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
    gpu_ws_set_netplay_local_viewport(0, 0);
    gpu_ws_set_local_viewport_state_gate(0, nullptr, 0);
    gpu_ws_set_view_anchor(0, 0, 0, 0);
    gpu_ws_set_manual_view_anchor(0, 0);
}

// "PSX_WS_FORCE_2D" is read once per process, so each value is tried in a
// process of its own: a first character "1" makes every scene gameplay shown wide.
TEST_F(Widescreen, TheForce2dVariableIsReadOncePerProcess) {
    // This style runs the test binary anew for each child. A plain fork would inherit a value that
    // an earlier test had already caused to be read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only the first character counts: "10" forces gameplay and " 1" does not. A null value stands
    // for an unset variable.
    struct Case {
        const char* value;
        int game;
    } cases[] = {{"1", 1}, {"10", 1}, {"0", 0}, {"", 0}, {" 1", 0}, {nullptr, 0}};
    for (const Case& c : cases) {
        // The child sets the variable before its first question, then sets the opposite value and
        // asks again. Its exit code carries the result, because checks made in the child would not
        // reach the parent; 0 means that both answers were as expected.
        EXPECT_EXIT(
            {
                if (c.value) setenv("PSX_WS_FORCE_2D", c.value, 1);
                else unsetenv("PSX_WS_FORCE_2D");
                gpu_ws_set_full_2d(0);
                gpu_ws_configure(16, 9, 0, 0, 1);
                const bool first = ws_game_mode() == c.game && gpu_ws_present_native_43() == 1 - c.game;
                setenv("PSX_WS_FORCE_2D", c.game ? "0" : "1", 1);  // too late: the first answer stays
                std::_Exit(first && ws_game_mode() == c.game ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (c.value ? c.value : "unset");
    }
}

}  // namespace

namespace {

// While a backdrop that stops at the old screen edges vetoes the wide view, a
// 3D scene keeps it only with overhang in the last 6 frames and sustained
// world frames in the last 2; otherwise the frame is shown 4:3 and the scene
// must be confirmed afresh.
TEST_F(Widescreen, AShortBackdropVetoesTheWideViewUnlessTheSceneIsPlainly3d) {
    gpu_ws_configure(16, 9, 0, 0, 2);  // shown wide (every scene 2D gameplay) while the backdrop is seen
    store(kRam, {7});
    const uint32_t playing[] = {7};
    gpu_ws_set_gameplay_state_gate(kRam, playing, 1);
    // Packs y into the high half and x into the low half; the mask keeps the sign bits of a
    // negative x out of y.
    const auto vtx = [](int32_t x, int32_t y) { return (uint32_t(y) << 16) | (uint32_t(x) & 0xFFFF); };
    for (int f = 0; f < 2; ++f) {
        ++s_frame_count;
        // A textured rectangle of 320 by 240 from the origin, ending exactly at the old screen
        // edges, with a triangle drawn after it.
        run_packet(kRam + 0x400, {0x64808080, vtx(0, 0), 0, (240u << 16) | 320u});
        run_packet(kRam + 0x440, {0x20FFFFFF, vtx(0, 0), vtx(10, 0), vtx(0, 10)});
    }
    // Without the veto the cases below would go past the branch under test, so the test stops here
    // if it is not in force.
    ASSERT_TRUE(ws::bdx_veto());
    gpu_ws_set_full_2d(0);  // now gameplay by its state gate, judged by the scene heuristic
    const uint32_t F = ws::frame();
    // The limits are inclusive: ages 6 and 2 stay wide, while 7 or 3 on either side is enough for
    // 4:3, however fresh the other one is.
    struct Case {
        uint32_t since_overhang, since_world;
        int shown_43;
    } cases[] = {{6, 2, 0}, {7, 2, 1}, {6, 3, 1}, {7, 3, 1}, {0, 0, 0}, {40, 1, 1}};
    for (const Case& c : cases) {
        // Set before each case, so a 0 afterwards shows that the veto cleared the latch and not
        // that an earlier case had left it so.
        ws::det.latch[3] = 1;
        ws::det.sust_ovh = F - c.since_overhang, ws::det.sust_world_scale = F - c.since_world;
        EXPECT_EQ(gpu_ws_present_native_43(), c.shown_43) << c.since_overhang << " " << c.since_world;
        EXPECT_EQ(ws::det.latch[3], c.shown_43 ? 0u : 1u) << c.since_overhang << " " << c.since_world;
    }
    gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
}

}  // namespace
