#pragma once
// What the machine core needs of machine state, save states, replays and the
// reference timing mode. Defaults: no capture, no queued save or load, the
// rollback self-check off and the reference GPU timing model off.
#include <cstdint>

struct CPUState;

extern "C" {

// A command the reference GPU model dispatches: kind, word count, the words.
typedef int32_t (*SourceGpuDispatchSink)(int32_t kind, int32_t words, const uint32_t* data);

struct PsxStateServices {
    int (*source_gpu_runtime_active)(void);
    int (*boot_state_trigger_capture)(CPUState* cpu);
    void (*input_route_observer_boundary)(void);
    int (*psx_netplay_rb_recover_null_pc)(CPUState* cpu, uint32_t* pc);
    uint32_t (*psx_netplay_rb_sticky_bb_pc)(void);
    void (*psx_rewind_poll)(CPUState* cpu, uint32_t resume_pc);
    int32_t (*psx_selfcheck_enabled)(void);
    void (*psx_selfcheck_poll)(CPUState* cpu, uint32_t resume_pc);
    void (*savestate_poll)(CPUState* cpu, uint32_t resume_pc);
    void (*source_gpu_runtime_advance)(void);
    void (*source_gpu_runtime_copy)(uint8_t* clock_out, uint8_t* state_out);
    uint32_t (*source_gpu_runtime_cycles_to_event)(void);
    uint32_t (*source_gpu_runtime_cycles_to_slice_deadline)(void);
    void (*source_gpu_runtime_dma_write)(void);
    void (*source_gpu_runtime_gp0)(uint32_t word);
    void (*source_gpu_runtime_gp1)(uint32_t word);
    void (*source_gpu_runtime_read)(void);
    int (*source_gpu_runtime_ready)(void);
    void (*source_gpu_runtime_set_dispatch_sink)(SourceGpuDispatchSink sink);
    uint32_t (*source_gpu_runtime_snapshot_bytes)(void);
    int (*source_gpu_runtime_snapshot_read)(const uint8_t* data, uint32_t length, int apply);
    void (*source_gpu_runtime_snapshot_write)(uint8_t* out);
    uint32_t (*source_gpu_runtime_status_bits)(void);
    // The reference model's two raster records (160 bytes) in the image's
    // raster section; the image fills them with power-on clocks first.
    void (*source_gpu_raster_wire_write)(uint8_t* out);
    int (*source_gpu_raster_wire_read)(const uint8_t* data, uint32_t length);
    // Switches the reference GPU model on at device start; the machine halts
    // when the program carries no model.
    void (*source_gpu_runtime_init)(void);
    void (*source_gpu_runtime_rederive_returns)(void);
};

extern PsxStateServices g_state_services;
// Nonzero while a queued save or load waits for savestate_poll.
extern int32_t g_psx_savestate_pending;
// Who waits for the next maintenance poll, a bit each. Native code runs whole
// functions without asking for interrupts, so it hands over at its next
// control transfer while any bit is set, and the check polls at once.
enum : int32_t { PSX_POLL_SAVESTATE = 1, PSX_POLL_SELFCHECK = 2, PSX_POLL_REWIND = 4 };
extern int32_t g_psx_poll_wanted;
inline void psx_poll_want(int32_t bit, bool on)
{
    g_psx_poll_wanted = on ? (g_psx_poll_wanted | bit) : (g_psx_poll_wanted & ~bit);
}
// Whether a reference timing service other than the "off" default is
// installed, so hot paths can skip asking while none is.
extern int32_t g_psx_reference_timing_installed;
// The installed service's answer, asked when it is installed and whenever the
// model is switched on or off: hot paths read it instead of asking per access.
extern int32_t g_psx_reference_timing_on;
inline int psx_reference_timing_active(void) { return g_psx_reference_timing_on; }

void state_services_install(const PsxStateServices* services);
void state_services_reset_defaults(void);
// The reference model calls it after switching itself on or off.
void state_services_refresh_reference_timing(void);

}  // extern "C"

// The reference GPU model's command state, as `source_gpu_runtime_copy` hands
// it out (344 bytes).
struct SourceDispatchRecord {
    int32_t kind;
    int32_t words;
    uint32_t data[12];
};

struct SourceCommandState {
    int32_t budget;
    uint32_t fifo[32];
    uint32_t queued;
    uint32_t phase;
    uint32_t last_command;
    uint64_t last_service_cycle;
    uint32_t clip_x1, clip_y1, clip_x2, clip_y2;
    int32_t offset_x, offset_y;
    uint32_t draw_mode;       // GP0(E1h) bits 0-13
    uint32_t texture_window;  // GP0(E2h) bits 0-19
    uint32_t mask;            // GP0(E6h) bits 0-1
    uint32_t display_mode;    // GP1(08h) bits 0-7
    uint32_t dma_direction;
    uint32_t polygon_field_permit;
    uint32_t field_parity;
    uint32_t polygon_count;
    uint32_t quad_tail_count;
    uint32_t polyline_active;
    uint32_t polyline_command;
    uint32_t polyline_colour;
    uint32_t polyline_vertex;
    uint32_t polygon_words[12];
    uint32_t transfer_remaining;
    SourceDispatchRecord record;
    uint32_t error;
};
static_assert(sizeof(SourceCommandState) == 344);

namespace source_gpu {
constexpr int READY_MODEL_OFF = -2;
// Display mode: 480 lines interlaced when both are set.
constexpr uint32_t DISPLAY_VRES = 1u << 2;
constexpr uint32_t DISPLAY_INTERLACE = 1u << 5;
constexpr uint32_t DRAW_MODE_TO_DISPLAY = 1u << 10;
// Whether drawing leaves out the displayed field's rows.
inline bool skips_field(const SourceCommandState& s)
{
    return (s.display_mode & DISPLAY_VRES) && (s.display_mode & DISPLAY_INTERLACE) && !(s.draw_mode & DRAW_MODE_TO_DISPLAY);
}
constexpr uint32_t NO_DEADLINE = 0xFFFFFFFFu;
}
