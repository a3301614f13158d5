#pragma once
// The sound processor's event log and plain snapshots of its state, for the
// debug server and diagnostics. Nothing here catches the SPU up: they report
// the state as of the last rendered frame.
#include <cstdint>

extern "C" {

// 1 KEYON, 2 KEYOFF, 3 END_STOP, 4 END_LOOP, 5 IRQ.
struct SpuEvent {
    uint64_t seq;
    uint32_t frame;  // host frame counter when logged
    uint8_t kind;
    uint8_t voice;  // 0-23 guest, 24-47 host voice, 0xFF for IRQ
    uint16_t pitch;
    uint32_t addr;
    uint16_t adsr_lo;
    uint16_t adsr_hi;
    int16_t vol_l;
    int16_t vol_r;
};

struct SpuVoiceState {
    uint32_t active;
    uint16_t vol_l, vol_r;
    uint16_t pitch;
    uint16_t start;
    uint16_t adsr_lo, adsr_hi;
    uint16_t loop;
    uint32_t cur_addr;
    uint32_t repeat_addr;
    uint8_t flags;
    uint8_t sample_idx;
    uint16_t phase;
    uint16_t env;
    uint8_t env_phase;
    uint16_t vol_cur_l, vol_cur_r;
};

struct SpuGlobalState {
    uint16_t ctrl;
    uint16_t main_l, main_r;
    uint32_t kon;
    uint32_t koff;
    uint32_t pmon;
    uint32_t non;
    uint32_t eon;
    uint32_t endx;
    uint32_t active_mask;
    uint16_t irq_flag;
    uint16_t reverb_on;
    uint32_t irq_addr;
    uint32_t reverb_base;
    uint32_t reverb_cur;
    uint32_t capture_pos;
    uint16_t noise;
    uint32_t sweep_l_mask;
    uint32_t sweep_r_mask;
    uint32_t main_sweep;
};

struct SpuDebugInfo {
    uint32_t ctrl;
    uint8_t active_bits[3];
    int16_t main_l, main_r;
    uint16_t cd_vol_l, cd_vol_r;
    uint32_t key_on_count;
    uint64_t render_frames;
    uint64_t nonzero_frames;
    int32_t last_peak, peak;
    uint32_t cd_frames;
    uint64_t cd_push_frames, cd_overflow_frames, cd_underflow_frames;
};

uint64_t spu_event_total(void);
// The min(n, logged, ring size) most recent events, oldest first.
uint32_t spu_event_get(SpuEvent* out, uint32_t n);
void spu_event_reset(void);
// The name the debug server prints for an event kind ("?" for unknown kinds).
const char* spu_event_kind_name(uint32_t kind);

void spu_get_voice_state(int32_t voice, SpuVoiceState* out);
void spu_get_global_state(SpuGlobalState* out);
void spu_debug_info(SpuDebugInfo* out);
// Copies sound RAM from offset; returns the bytes copied.
uint32_t spu_ram_peek(uint32_t offset, void* out, uint32_t length);

}  // extern "C"
