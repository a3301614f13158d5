#include "runtime/render/opengl/gl_xr.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/bus/render_pass_services.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_passes.h"
#include "runtime/render/opengl/thread/render_ring.h"

namespace {

constexpr const char* kStage = "not_compiled";

struct EyeSurface {
    PsxOpenXrSurface desc{};
    std::vector<uint8_t> pixels;
};

struct NativeSurface {
    int32_t enabled = 0, pending = 0;
    double distance = 0, width = 0, units = 0;
};

struct Xr {
    PsxOpenXrStats stats{};
    PsxOpenXrInput input{};
    PsxOpenXrHands hands{};
    uint64_t hands_sequence = 0;
    EyeSurface eye[2];
    uint32_t eye_mask = 0;
    NativeSurface native;
    uint64_t begin_pair_id = 0;
};

// The record stays zero until the first enable or disable.
Xr& xr()
{
    static Xr x;
    return x;
}

void reset_hands()
{
    Xr& x = xr();
    x.hands = PsxOpenXrHands{};
    x.hands.size = sizeof(PsxOpenXrHands);
    x.hands.sequence = ++x.hands_sequence;
    x.hands.age_ms = 0xFFFFFFFFu;
}

void drop_surfaces_and_input()
{
    Xr& x = xr();
    for (EyeSurface& e : x.eye) {
        std::vector<uint8_t>().swap(e.pixels);
        e.desc = PsxOpenXrSurface{};
    }
    x.eye_mask = 0;
    x.input = PsxOpenXrInput{};
    reset_hands();
}

bool finite_within(double v, double limit) { return std::isfinite(v) && std::fabs(v) <= limit; }

bool pass_active() { return g_psx_render_pass_active != 0; }

}  // namespace

extern "C" {

int32_t psx_openxr_enable(int32_t on)
{
    drop_surfaces_and_input();
    xr().stats = PsxOpenXrStats{};
    xr().stats.stage = kStage;
    return on ? 0 : 1;
}

void psx_openxr_shutdown(void)
{
    drop_surfaces_and_input();
    xr().stats.enabled = 0;
}

void psx_openxr_recenter(void) { reset_hands(); }
int32_t psx_openxr_view(void) { return 0; }
int32_t psx_openxr_begin(int32_t, int32_t, double) { return 0; }
int32_t psx_openxr_quad(double, double, double) { return 0; }
int32_t psx_openxr_end(int32_t, PsxOpenXrCopyFn) { return 0; }
void psx_openxr_pair_metadata(uint64_t, uint64_t) {}
void psx_openxr_native_metadata(uint64_t) {}

int32_t psx_openxr_input(PsxOpenXrInput* input)
{
    if (!input || input->size != sizeof(PsxOpenXrInput)) return 0;
    Xr& x = xr();
    const uint64_t sequence = x.input.sequence + 1;
    x.input = PsxOpenXrInput{};
    x.input.size = sizeof(PsxOpenXrInput);
    x.input.sequence = sequence;
    reset_hands();
    *input = x.input;
    return 1;
}

void psx_openxr_input_snapshot(PsxOpenXrInput* out)
{
    if (out) *out = xr().input;
}

int32_t psx_openxr_hands(PsxOpenXrHands* hands)
{
    if (!hands || hands->size != sizeof(PsxOpenXrHands)) return 0;
    *hands = xr().hands;
    hands->size = sizeof(PsxOpenXrHands);
    hands->age_ms = 0xFFFFFFFFu;
    return 1;
}

PsxOpenXrStats* psx_openxr_stats(PsxOpenXrStats* out)
{
    if (!out) return nullptr;
    *out = xr().stats;
    return out;
}

int32_t psx_openxr_session_active(void)
{
    const PsxOpenXrStats& s = xr().stats;
    return (s.compiled || s.enabled || s.initialized || s.running) ? 1 : 0;
}

int32_t psx_openxr_surface_valid(const PsxOpenXrSurface* s)
{
    if (!s || s->size != sizeof(PsxOpenXrSurface) || s->eye > 1 || s->width < 1 || s->width > 1024 ||
        s->height < 1 || s->height > 1024 || s->face_viewer > 1 || !s->pixels)
        return 0;
    for (float p : s->position)
        if (!finite_within(p, 100)) return 0;
    double norm = 0;
    for (float q : s->orientation) {
        if (!std::isfinite(q)) return 0;
        norm += double(q) * q;
    }
    if (std::fabs(norm - 1.0) > 0.01) return 0;
    for (float m : {s->width_m, s->height_m})
        if (!std::isfinite(m) || m < 0.001f || m > 2.0f) return 0;
    return 1;
}

int32_t psx_openxr_surface(const PsxOpenXrSurface* s)
{
    Xr& x = xr();
    if (!psx_openxr_surface_valid(s) || !x.stats.tracking || !x.stats.frame_open) return 0;
    EyeSurface& e = x.eye[s->eye];
    const size_t bytes = size_t(s->width) * s->height * 4;
    try {
        e.pixels.resize(bytes);
    } catch (const std::bad_alloc&) {
        ++x.stats.surface_failures;
        return 0;
    }
    std::memcpy(e.pixels.data(), s->pixels, bytes);
    e.desc = *s;
    e.desc.pixels = e.pixels.data();
    x.eye_mask |= 1u << s->eye;
    ++x.stats.surface_uploads;
    return 1;
}

int32_t psx_openxr_surface_get(int32_t eye, PsxOpenXrSurface* out)
{
    const Xr& x = xr();
    if ((eye != 0 && eye != 1) || !out || !(x.eye_mask & (1u << eye)) || !x.stats.frame_open) return 0;
    *out = x.eye[eye].desc;
    return 1;
}

int32_t psx_openxr_interp_gate(int32_t a, int32_t b, int32_t c, int32_t d) { return a && b && c && d ? 1 : 0; }

int32_t psx_mod_openxr_enable(int32_t on)
{
    rt_acquire("openxr_enable");
    if (pass_active() || xr().stats.frame_open) return 0;
    return psx_openxr_enable(on);
}

int32_t psx_mod_openxr_recenter(void)
{
    rt_acquire("openxr_recenter");
    psx_openxr_recenter();
    return 1;
}

int32_t psx_mod_openxr_quad(double distance_m, double width_m, double height_m)
{
    rt_acquire("openxr_quad");
    return pass_active() ? 0 : psx_openxr_quad(distance_m, width_m, height_m);
}

int32_t psx_mod_openxr_surface(const PsxOpenXrSurface* surface)
{
    rt_acquire("openxr_surface");
    return pass_active() ? 0 : psx_openxr_surface(surface);
}

int32_t psx_mod_openxr_native_surface(double distance_m, double width_m, double units_per_meter)
{
    rt_acquire("openxr_native_surface");
    Xr& x = xr();
    if (!std::isfinite(distance_m) || !std::isfinite(width_m) || !std::isfinite(units_per_meter) || pass_active() ||
        !x.stats.compiled || x.stats.frame_open)
        return 0;
    const bool off = distance_m == 0;
    if (!off && !(units_per_meter >= 1 && units_per_meter <= 65536 && width_m > 0 && width_m <= 10 &&
                  distance_m >= 0.25 && distance_m <= 20))
        return 0;
    x.native = NativeSurface{off ? 0 : 1, 0, distance_m, width_m, units_per_meter};
    return 1;
}

int32_t psx_mod_openxr_begin(int32_t width, int32_t height, double units_per_meter)
{
    rt_acquire("openxr_begin");
    if (xr().native.enabled || pass_active()) return 0;
    if (width < 1 || width > 1024 || height < 1 || height > 512 || gl_renderer_stereo_unavailable() != 0) return 0;
    GlStereoDiag d{};
    gl_renderer_stereo_diag(&d);
    xr().begin_pair_id = d.valid ? d.pair_id : 0;
    return psx_openxr_begin(width, height, units_per_meter);
}

int32_t psx_mod_openxr_view(void)
{
    rt_acquire("openxr_view");
    return psx_openxr_view();
}

int32_t psx_mod_openxr_input(PsxOpenXrInput* input)
{
    rt_acquire("openxr_input");
    return pass_active() ? 0 : psx_openxr_input(input);
}

int32_t psx_mod_openxr_hands(PsxOpenXrHands* hands)
{
    rt_acquire("openxr_hands");
    return psx_openxr_hands(hands);
}

int32_t psx_mod_openxr_end(int32_t submit)
{
    rt_acquire("openxr_end");
    GlStereoDiag d{};
    gl_renderer_stereo_diag(&d);
    // No backend binds a swapchain in this build, so no eye copy is ever asked for.
    if (submit && d.valid && !pass_active() && d.pair_id != xr().begin_pair_id) {
        psx_openxr_pair_metadata(d.pair_id, d.guest_cycle);
        return psx_openxr_end(1, nullptr);
    }
    return psx_openxr_end(0, nullptr);
}

int32_t xr_mirror_mode_from(const char* v)
{
    if (!v || !*v) return 1;
    if (v[0] == '0') return 0;
    for (const char* both : {"sbs", "both", "2"})
        if (std::strcmp(v, both) == 0) return 2;
    for (const char* right : {"right", "3", "r"})
        if (std::strcmp(v, right) == 0) return 3;
    return 1;
}

int32_t xr_mirror_active(void) { return glr::xr_mirror_mode() != 0 && xr().stats.running ? 1 : 0; }

}  // extern "C"

namespace glr {

int32_t xr_mirror_mode()
{
    static const int32_t mode = xr_mirror_mode_from(std::getenv("PSX_VR_DESKTOP_MIRROR"));
    return mode;
}

}  // namespace glr
