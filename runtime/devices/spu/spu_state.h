#pragma once
// The sound processor's state, shared by the files of the SPU component
// (registers, envelopes, mixer, reverb), and its one field list.
#include <array>
#include <cstdint>

#include "runtime/devices/spu/spu_regs.h"
#include "runtime/devices/spu/spu_shadow.h"
#include "runtime/state/state_fields.h"

namespace spu {

enum EnvPhase : uint8_t { ATTACK = 0, DECAY = 1, SUSTAIN = 2, RELEASE = 3 };

struct Voice {
    uint32_t active;
    uint32_t cur_addr;     // next ADPCM block
    uint32_t repeat_addr;  // loop block
    uint32_t bank;         // 0 sound RAM, 1-31 a host sample bank
    uint32_t next_bank;    // bank the next key on takes
    // The last three samples of the previous block, then the 28 of the block
    // being played: the interpolation reads four neighbours in one run.
    int16_t window[3 + block::SAMPLES];
    int32_t sample_idx;  // 28 or more: a new block is due
    uint32_t pitch_counter;
    int16_t hist1, hist2;
    uint8_t block_flags;
    uint16_t env_level;
    uint32_t env_counter;
    uint8_t env_phase;

    int16_t* samples() { return window + 3; }
    int16_t* prev_samples() { return window; }
};

struct SweepEnv {
    int16_t level;
    int32_t counter;
};

// The reference model's decoder of one guest voice: a ring of decoded samples
// fed four at a time.
struct SourceDecode {
    int16_t ring[32];
    uint8_t read_pos, write_pos, avail, shift, filter, repeat_set;
};

constexpr int HOST_VOICES = ALL_VOICES - GUEST_VOICES;
// Host voice mode bits.
constexpr uint8_t HOST_MODE_NOISE = 1u << 0;
constexpr uint8_t HOST_MODE_REVERB = 1u << 1;

struct State {
    uint16_t regs[REG_COUNT];
    Voice voices[ALL_VOICES];
    SweepEnv voice_env[ALL_VOICES][2];  // left, right
    SweepEnv main_env[2];
    uint32_t transfer_addr;
    uint32_t key_on_count;
    uint32_t endx_latch;
    uint32_t kon_latch;
    uint32_t koff_latch;
    uint8_t irq_flag;
    uint16_t noise_lfsr;
    int32_t noise_timer;
    uint32_t rev_cur;
    uint8_t rev_phase;
    int32_t rev_in_hold_l, rev_in_hold_r;
    int32_t rev_out_l, rev_out_r;
    uint32_t capture_pos;

    // Host voices of mods: register blocks in the guest voice order, mode bytes.
    uint16_t private_regs[HOST_VOICES][8];
    uint8_t private_modes[HOST_VOICES];
    uint8_t private_enabled;

    // The reference model's key timing, decoders and reverb resampler.
    uint32_t key_on_pending, key_off_pending;
    uint8_t play_delay[GUEST_VOICES];
    SourceDecode decode[GUEST_VOICES];
    int16_t rvb_in[2][64];
    int16_t rvb_out[2][32];
    uint8_t rvb_pos;

    // The sample-event clock's position, carried through state images.
    uint64_t sample_last_cycle, sample_cycle_carry;

    // Frame clock of the lazy mixer.
    uint64_t clock;
    uint8_t clock_valid;

    // Output statistics.
    uint64_t render_frames;
    uint64_t nonzero_frames;
    int32_t last_peak;
    int32_t peak;
};

extern State s;
extern uint8_t ram[RAM_BYTES];

// One voice record in its wire order, with the voice's volume envelopes.
template <typename V>
constexpr void voice_fields(V& v, Voice& r, SweepEnv (&env)[2])
{
    v.u32(r.active), v.u32(r.cur_addr), v.u32(r.repeat_addr), v.u32(r.bank), v.u32(r.next_bank);
    for (int i = 0; i < block::SAMPLES; ++i) v.i16(r.window[3 + i]);
    for (int i = 0; i < 3; ++i) v.i16(r.window[i]);
    v.i32(r.sample_idx), v.u32(r.pitch_counter), v.i16(r.hist1), v.i16(r.hist2), v.u8(r.block_flags);
    v.u16(r.env_level), v.u32(r.env_counter), v.u8(r.env_phase);
    for (SweepEnv& e : env) v.i16(e.level), v.i32(e.counter);
}

// The guest part of the SPU state in its wire order: the register file, the
// 24 guest voices, then the device-wide values. The host voices, the
// reference model and the clock follow it in a state image.
template <typename V>
constexpr void fields(V& v, State& st)
{
    for (uint16_t& r : st.regs) v.u16(r);
    for (int i = 0; i < GUEST_VOICES; ++i) voice_fields(v, st.voices[i], st.voice_env[i]);
    v.u32(st.transfer_addr), v.u32(st.key_on_count), v.u32(st.endx_latch), v.u32(st.kon_latch),
        v.u32(st.koff_latch);
    v.u8(st.irq_flag), v.u16(st.noise_lfsr), v.i32(st.noise_timer);
    v.u32(st.rev_cur), v.u8(st.rev_phase), v.i32(st.rev_in_hold_l), v.i32(st.rev_in_hold_r), v.i32(st.rev_out_l),
        v.i32(st.rev_out_r);
    v.u32(st.capture_pos);
    for (SweepEnv& e : st.main_env) v.i16(e.level), v.i32(e.counter);
}

constexpr uint32_t VOICE_RECORD_BYTES = 114;
constexpr uint32_t GUEST_PART_BYTES = 3312;
static_assert(state_fields::section_bytes<State>([](auto& v, State& st) { fields(v, st); }) == GUEST_PART_BYTES);

// Start-up choices of the reference timing model (not part of the state).
extern bool key_timing;   // the reference model is on
extern bool keyoff_1119;  // its key-off variant

// Register helpers.
inline uint16_t& vreg(int voice, uint32_t r) { return s.regs[voice_reg::index(voice, r)]; }
// A slot's registers: the register file for guest voices, the register block for host voices.
inline uint16_t* slot_regs(int slot)
{
    return slot < GUEST_VOICES ? &s.regs[voice_reg::index(slot, 0)] : s.private_regs[slot - GUEST_VOICES];
}
inline uint32_t ctrl_reg() { return s.regs[reg::CTRL]; }
inline uint32_t mask24(uint32_t lo_reg) { return (s.regs[lo_reg] | uint32_t(s.regs[lo_reg + 1]) << 16) & 0xFFFFFF; }

// Interrupt check over the 8-byte units first / 8 .. last / 8.
void irq_match(uint32_t first_byte, uint32_t last_byte);
inline void irq_check(uint32_t first_byte, uint32_t last_byte)
{
    constexpr uint32_t armed = ctrl::ENABLE | ctrl::IRQ_ENABLE;
    if ((s.regs[reg::CTRL] & armed) == armed && !s.irq_flag) irq_match(first_byte, last_byte);
}

// Keys.
void key_on(uint32_t mask);
void key_off(uint32_t mask);

// Reverb step on 16-bit inputs; results in rev_out_l, rev_out_r.
void reverb_step(int32_t in_l, int32_t in_r, bool write_enable);
// One frame through the half-rate reverb: every second frame runs a step on
// the two frames' mean input; the output is averaged between steps.
void reverb_frame(int32_t wet_l, int32_t wet_r, bool write_enable, int32_t* out_l, int32_t* out_r);
// reverb_frame over n frames (out may be the wet arrays themselves).
void reverb_frames(const int32_t* wet_l, const int32_t* wet_r, int n, bool write_enable, int32_t* out_l,
                   int32_t* out_r);

// CD audio: the next frame for the mixer.
void cd_take(int16_t* left, int16_t* right, bool cd_enabled);
void cd_reset_ring();
// Section 21 for the state image: its size once the frames due are mixed, and
// the section through the image's writer.
uint32_t cd_section_bytes();
void cd_write_section(StateWriter* writer);

// Output ring.
void output_reset();

// Renders every block frame by frame, all slots per frame: the order the
// faster voice-by-voice rendering must reproduce (for verifying it).
extern bool mixer_frame_order;

// Puts the register ports and DMA words on the machine's bus.
void attach_to_machine();

// Events for the event log.
enum EventKind : uint8_t { EVENT_KEYON = 1, EVENT_KEYOFF = 2, EVENT_END_STOP = 3, EVENT_END_LOOP = 4, EVENT_IRQ = 5 };
void note_event(EventKind kind, uint8_t voice, uint32_t address);

// A 16-byte block of a host sample bank, or the silent end block when the
// bank holds nothing at that offset.
const uint8_t* bank_block(uint32_t bank, uint32_t offset);
// Frees every bank and moves the bank epoch on.
void banks_reset();

// The shadow tap the mixer fills for the high-quality mix while it is on.
extern SpuShadowTapRecord shadow_tap[BLOCK_FRAMES];
extern int32_t shadow_tap_frame;
extern bool shadow_tap_on;

// Registers sections 9 (SPU state) and 10 (sound RAM) with the state image.
void register_state_sections();


// The four weights of one fractional position, in the order they meet the
// samples s(i-3) .. s(i).
struct GaussRow {
    int16_t w[4];
};
extern const std::array<GaussRow, 256> gauss_rows;

inline int32_t clamp16(int32_t v) { return v < -0x8000 ? -0x8000 : v > 0x7FFF ? 0x7FFF : v; }

}  // namespace spu
