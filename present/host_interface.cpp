#include "present/host_interface.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "present/pause.h"

namespace {

constexpr uint32_t kNeutralButtons = 0xFFFF;
constexpr uint32_t kCentre = 128;
constexpr uint32_t kInvalidLogEvery = 600;

// Host pauses.
const char* s_pause[kHostPauseDepth];
int s_pause_depth = 0;

// Overlay layer: a published record freed once no draw uses it.
struct DrawRecord {
    PsxHostDrawFn fn;
    void* ctx;
};
std::atomic<DrawRecord*> s_overlay{nullptr};
std::atomic<int> s_overlay_in_flight{0};
thread_local bool t_in_overlay = false;
// Records a callback replaced from inside its own draw, freed once it returns.
thread_local std::vector<DrawRecord*> t_retired;

// HUD layer under a one-byte spin lock.
std::atomic_flag s_hud_lock = ATOMIC_FLAG_INIT;
DrawRecord s_hud{nullptr, nullptr};
std::atomic<int> s_hud_in_flight{0};
thread_local bool t_in_hud = false;

PsxHostInputSink s_sink = nullptr;
void* s_sink_ctx = nullptr;
int s_ui_capture = 0;

const PsxMenuProvider* s_provider = nullptr;
const void* s_disc_ops = nullptr;

struct Source {
    PSXModControllerSource fn = nullptr;
    bool connected = false, release_pending = false;
    bool cache_valid = false;
    PSXModControllerState cached{};
    int cached_released = 0;
    uint32_t invalid = 0;
} s_source;

struct Transform {
    PSXModPadTransform xf{};
    bool active = false, release_pending = false;
    uint32_t invalid = 0;
} s_xf;

void hud_lock()
{
    while (s_hud_lock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}
void hud_unlock() { s_hud_lock.clear(std::memory_order_release); }

PSXModControllerState neutral_state() { return {28, kNeutralButtons, kCentre, kCentre, kCentre, kCentre, 1}; }

PSXModPadOutput neutral_output(uint32_t type)
{
    return {40, kNeutralButtons, type, kCentre, kCentre, kCentre, kCentre, 0, 0, 0};
}

bool state_valid(const PSXModControllerState& s)
{
    return s.struct_size == 28 && s.buttons <= 0xFFFF && s.lx <= 255 && s.ly <= 255 && s.rx <= 255 && s.ry <= 255 &&
           s.analog <= 1;
}

bool output_valid(const PSXModPadOutput& o, uint32_t allowed)
{
    return o.struct_size == 40 && o.buttons < 0x10000 && o.pad_type <= 3 && (allowed & (1u << o.pad_type)) &&
           o.lx < 256 && o.ly < 256 && o.rx < 256 && o.ry < 256 && (o.negcon[0] | o.negcon[1]) <= 255 &&
           o.negcon[2] < 256;
}

}  // namespace

extern "C" {

int psx_host_pause_push(const char* reason)
{
    const char* r = reason ? reason : "host";
    if (PsxPauseRefuseProbe probe = psx_host_pause_refuse_probe(); probe && probe(r)) return 0;
    if (s_pause_depth >= kHostPauseDepth) return 0;
    s_pause[s_pause_depth++] = r;
    return 1;
}

void psx_host_pause_pop(void)
{
    if (s_pause_depth > 0) --s_pause_depth;
}

int psx_host_pause_depth(void) { return s_pause_depth; }

const char* psx_host_pause_reason(void) { return s_pause_depth ? s_pause[s_pause_depth - 1] : nullptr; }

void psx_host_overlay_set_draw_cb(PsxHostDrawFn fn, void* ctx)
{
    DrawRecord* fresh = nullptr;
    if (fn) {
        fresh = new (std::nothrow) DrawRecord{fn, ctx};
        if (!fresh) return;
    }
    DrawRecord* old = s_overlay.exchange(fresh);
    // A callback replacing itself keeps its own record alive until it returns.
    if (t_in_overlay) {
        if (old) t_retired.push_back(old);
        return;
    }
    while (s_overlay_in_flight.load() != 0) std::this_thread::yield();
    delete old;
}

int psx_host_overlay_has_draw(void) { return s_overlay.load() != nullptr; }

void psx_host_overlay_draw(int width, int height)
{
    if (width < 1 || height < 1) return;
    ++s_overlay_in_flight;
    const DrawRecord* r = s_overlay.load();
    if (r && r->fn) {
        t_in_overlay = true;
        r->fn(width, height, r->ctx);
        t_in_overlay = false;
    }
    --s_overlay_in_flight;
    if (t_retired.empty()) return;
    while (s_overlay_in_flight.load() != 0) std::this_thread::yield();
    for (DrawRecord* old : t_retired) delete old;
    t_retired.clear();
}

void psx_host_set_hud_draw_cb(PsxHostDrawFn fn, void* ctx)
{
    hud_lock();
    s_hud = DrawRecord{fn, ctx};
    hud_unlock();
    if (t_in_hud) return;
    while (s_hud_in_flight.load() != 0) std::this_thread::yield();
}

void psx_host_hud_draw(int width, int height)
{
    if (width < 1 || height < 1) return;
    hud_lock();
    const DrawRecord r = s_hud;
    ++s_hud_in_flight;
    hud_unlock();
    if (r.fn) {
        t_in_hud = true;
        r.fn(width, height, r.ctx);
        t_in_hud = false;
    }
    --s_hud_in_flight;
}

void psx_host_set_input_sink(PsxHostInputSink sink, void* ctx)
{
    s_sink = sink;
    s_sink_ctx = ctx;
}

int psx_host_input_sink_dispatch(const void* event) { return s_sink && event && s_sink(event, s_sink_ctx) ? 1 : 0; }

void psx_host_set_ui_capture(int on) { s_ui_capture = on; }
int psx_host_ui_capture_active(void) { return s_ui_capture; }

int psx_menu_set_provider(const PsxMenuProvider* provider)
{
    if (provider && provider->version != 1) return 0;
    s_provider = provider;
    return 1;
}

const PsxMenuProvider* psx_menu_provider(void) { return s_provider; }
void psx_menu_set_disc_ops(const void* ops) { s_disc_ops = ops; }
const void* psx_menu_disc_ops(void) { return s_disc_ops; }

int psx_mod_set_controller_source(int player, PSXModControllerSource source)
{
    if (player != 0) return 0;
    if (s_source.fn || source) s_source.release_pending = !source && s_source.fn;
    s_source.connected = source != nullptr;
    s_source.fn = source;
    s_source.cache_valid = false;
    s_source.invalid = 0;
    return 1;
}

int psx_mod_set_controller_source_connected(int player, uint32_t connected)
{
    if (player != 0 || connected > 1 || !s_source.fn) return 0;
    s_source.connected = connected != 0;
    return 1;
}

int psx_mod_set_pad_transform(int player, const PSXModPadTransform* xf)
{
    if (player != 0) return 0;
    if (!xf) {
        if (s_xf.active) s_xf.release_pending = true;
        s_xf.active = false;
        s_xf.xf = PSXModPadTransform{};
        return 1;
    }
    if (xf->struct_size == 24 && xf->callback && xf->allowed_types >= 1 && xf->allowed_types <= 15 &&
        xf->initial_type <= 3 && (xf->allowed_types & (1u << xf->initial_type))) {
        s_xf.xf = *xf;
        s_xf.active = true;
        s_xf.release_pending = false;
        s_xf.invalid = 0;
        return 1;
    }
    std::fprintf(stderr,
                 "lumivane: mod pad transform (player %u) rejected: struct_size %u (expected %u), callback %s, "
                 "allowed_types 0x%x, initial_type %u\n",
                 0u, xf->struct_size, 24u, xf->callback ? "set" : "NULL", xf->allowed_types, xf->initial_type);
    return 0;
}

}  // extern "C"

int mod_controller_source_present(int player) { return player == 0 && s_source.fn; }
int mod_controller_source_connected(int player) { return player == 0 && s_source.fn && s_source.connected; }
void mod_controller_source_begin_frame(void) { s_source.cache_valid = false; }

int mod_controller_source_sample(int player, PSXModControllerState* out, int* released)
{
    if (released) *released = 0;
    if (player != 0 || !out) return 0;
    if (!s_source.fn && !s_source.cache_valid && !s_source.release_pending) return 0;
    if (s_source.cache_valid) {
        *out = s_source.cached;
        if (released) *released = s_source.cached_released;
        return 1;
    }
    *out = neutral_state();
    int rel = 0;
    if (s_source.release_pending) {
        s_source.release_pending = false;
        rel = 1;
    } else if (!s_source.fn(out)) {
        *out = neutral_state();
    } else if (!state_valid(*out)) {
        if (s_source.invalid++ % kInvalidLogEvery == 0)
            std::fprintf(stderr,
                         "lumivane: mod controller source (player %u) returned an invalid state (struct_size %u, "
                         "expected %u; buttons 0x%x lx %u ly %u rx %u ry %u analog %u); delivering neutral (%u so "
                         "far)\n",
                         0u, out->struct_size, 28u, out->buttons, out->lx, out->ly, out->rx, out->ry, out->analog,
                         s_source.invalid);
        *out = neutral_state();
    } else if (out->analog == 0) {
        out->lx = out->ly = out->rx = out->ry = kCentre;
    }
    s_source.cached = *out;
    s_source.cached_released = rel;
    s_source.cache_valid = true;
    if (released) *released = rel;
    return 1;
}

void mod_controller_source_reset(void) { psx_mod_set_controller_source(0, nullptr); }

void mod_pad_transform_reset(void)
{
    psx_mod_set_pad_transform(0, nullptr);
    s_xf.invalid = 0;
}

int mod_pad_transform_initial_type(int player) { return player == 0 && s_xf.active ? int(s_xf.xf.initial_type) : -1; }

int mod_pad_transform_run(int player, const PSXModPadFrame* frame, const PSXModPadOutput* base, PSXModPadOutput* out)
{
    if (player != 0 || !frame || !out) return 0;
    if (s_xf.release_pending && !s_xf.active) {
        s_xf.release_pending = false;
        *out = neutral_output(frame->pad_type);
        return 1;
    }
    if (!s_xf.active) return 0;
    s_xf.release_pending = false;
    const PSXModPadOutput def = base ? *base
                                     : PSXModPadOutput{40, frame->buttons, frame->pad_type, frame->lx, frame->ly,
                                                       frame->rx, frame->ry, 0, 0, 0};
    PSXModPadOutput work = def;
    if (!s_xf.xf.callback(frame, &work)) {
        *out = def;
        return 1;
    }
    if (output_valid(work, s_xf.xf.allowed_types)) {
        *out = work;
        return 1;
    }
    if (s_xf.invalid++ % kInvalidLogEvery == 0)
        std::fprintf(stderr,
                     "lumivane: mod pad transform (player %u) returned an invalid frame (struct_size %u, type %u, "
                     "buttons 0x%x); delivering neutral (%u so far)\n",
                     0u, work.struct_size, work.pad_type, work.buttons, s_xf.invalid);
    *out = neutral_output(frame->pad_type);
    return 1;
}

void psx_host_layers_draw(int width, int height)
{
    psx_host_hud_draw(width, height);
    psx_host_overlay_draw(width, height);
}
