/*
 * Declares a trace fed by many small calls and read back as whole records or as text written into
 * a caller's buffer. The feeding calls take no handle or record pointer, so they work on state
 * held behind this interface. The record is plain data of fixed size, and the constants in the
 * frame_trace namespace give the stage count and the bits that describe it. Everything but those
 * constants and trace_ticks_to_us has C linkage.
 */
#pragma once
// Per-pair stage timings of extra renders: a fixed ring of 288-byte records,
// exported as JSON, CSV and Chrome trace events. Off unless switched on.
#include <cstdint>

extern "C" {

struct PsxFrameTraceRecord {
    uint64_t seq;
    uint64_t open_ms;
    uint64_t guest_frame;
    uint64_t guest_cycle;
    uint64_t attempt;
    uint64_t pair_id;
    uint64_t pair_age_ms;
    uint32_t stages_us[29];
    uint32_t shed;
    uint32_t shed_ms;
    uint32_t prims;
    uint32_t tex_prims;
    uint32_t prims_l;
    uint32_t prims_r;
    uint32_t tex_prims_l;
    uint32_t tex_prims_r;
    uint32_t cycles_l;
    uint32_t cycles_r;
    uint32_t vram_leaks;
    uint64_t tex_bytes;
    uint32_t xr_display_delta_us;
    uint32_t flags;
    int32_t eye_failed;
    uint8_t source;
    uint8_t xr_submit_fresh;
    uint8_t pad[2];
    char note[24];
    char failure[24];
};
// The members fill 288 bytes without hidden gaps: seven 64-bit values (56), 40 words from
// stages_us to vram_leaks (160), tex_bytes at offset 216, then 64 bytes to the end. The pad bytes
// bring source and xr_submit_fresh up to a full word.
static_assert(sizeof(PsxFrameTraceRecord) == 288);

typedef uint64_t (*PsxFrameTraceClock)(void);

void psx_frame_trace_configure_from_env(void);
int psx_frame_trace_enabled(void);
int psx_frame_trace_set_enabled(int on);
void psx_frame_trace_set_clock(PsxFrameTraceClock clock);
void psx_frame_trace_reset(void);
void psx_frame_trace_session(const char* runtime, uint32_t period_us);

int psx_frame_trace_open(void);
void psx_frame_trace_add(int stage, uint32_t us);
void psx_frame_trace_ids(uint64_t guest_frame, uint64_t guest_cycle);
void psx_frame_trace_attempt(uint64_t attempt, uint32_t shed, uint32_t shed_ms);
void psx_frame_trace_result(int published, uint64_t pair_id, int eye_failed, const char* failure);
void psx_frame_trace_source(uint32_t source);
void psx_frame_trace_draw(int eye, uint32_t prims, uint32_t tex_prims);
void psx_frame_trace_eye_cycles(int eye, uint32_t cycles);
void psx_frame_trace_gpu(uint64_t bytes, uint32_t leaks);
void psx_frame_trace_xr_cadence(uint32_t delta_us, int fresh);
void psx_frame_trace_flag(uint32_t bits);
int psx_frame_trace_note(const char* text);
void psx_frame_trace_io(const char* text);
void psx_frame_trace_commit(void);

const char* psx_frame_trace_stage_name(int i);
char* psx_frame_trace_flag_names(uint32_t flags, char* buffer, int size);
uint32_t psx_frame_trace_capacity(void);
uint64_t psx_frame_trace_committed(void);
uint64_t psx_frame_trace_dropped(void);
uint64_t psx_frame_trace_missing(void);
int psx_frame_trace_read(PsxFrameTraceRecord* out, int n);
int psx_frame_trace_to_json(char* out, int size, int max);
int psx_frame_trace_to_csv(char* out, int size, int max);
int psx_frame_trace_to_chrome_json(char* out, int size, int max);

int psx_mod_frame_trace_note(const char* text);
void psx_mod_frame_trace_stage_begin(int stage);
void psx_mod_frame_trace_stage_end(int stage);

// The eye whose transaction is traced (-1 none); render transactions set it.
void psx_frame_trace_set_eye(int eye);
void psx_frame_trace_clear_open_stages(void);

}  // extern "C"

uint64_t trace_ticks_to_us(uint64_t ticks);

namespace frame_trace {
// Has to match the literal length of stages_us in the record. One more stage grows the record from
// 288 to 296 bytes, not 292, because tex_bytes must start on an 8-byte boundary.
constexpr int STAGES = 29;
constexpr int STAGE_EYE_BEGIN_L = 2;
constexpr int STAGE_EYE_BEGIN_R = 6;
// One bit per condition, so a record can carry several at once: published and shed together give 1
// | 4 = 5.
constexpr uint32_t FLAG_PUBLISHED = 1u << 0;
constexpr uint32_t FLAG_STALE = 1u << 1;
constexpr uint32_t FLAG_SHED = 1u << 2;
constexpr uint32_t FLAG_FAILED = 1u << 3;
constexpr uint32_t FLAG_XR_EMPTY = 1u << 4;
constexpr uint32_t FLAG_SCENE = 1u << 5;
constexpr uint32_t FLAG_IO = 1u << 6;
constexpr uint32_t FLAG_NO_TELEMETRY = 1u << 7;
constexpr uint32_t FLAG_BASELINE_REUSED = 1u << 8;
constexpr uint32_t FLAG_XR_REPEAT = 1u << 9;
}  // namespace frame_trace
