// The voice event log (key on, key off, block ends, interrupts) and the plain
// state records the debug server shows.
#include <algorithm>
#include <cstring>

#include "runtime/bus/frame_counter.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_debug.h"
#include "runtime/devices/spu/spu_envelope.h"
#include "runtime/devices/spu/spu_state.h"

namespace spu {

namespace {

// Has to stay a power of two, since EVENT_MASK turns the running index into a slot.
constexpr uint32_t EVENT_SLOTS = 1u << 20;
constexpr uint32_t EVENT_MASK = EVENT_SLOTS - 1;

SpuEvent s_events[EVENT_SLOTS];
// Counts on past the ring size and is masked on use; wrapping at 32 bits is harmless because 2^32
// is a multiple of the slot count. The 64-bit s_event_seq advances with it and tells how many
// slots were ever filled.
uint32_t s_event_idx;
uint64_t s_event_seq;

// Bit v stands for slot first + v, so active_bits(8, 8) has voice 8 in bit 0. count may be at most
// 32.
uint32_t active_bits(int first, int count)
{
    uint32_t bits = 0;
    for (int v = 0; v < count; ++v) bits |= (s.voices[first + v].active ? 1u : 0u) << v;
    return bits;
}

}  // namespace

// Once the ring is full, each new event replaces the oldest one. The registers are copied at this
// moment, so later writes by the guest do not alter the entry.
void note_event(EventKind kind, uint8_t voice, uint32_t address)
{
    SpuEvent& e = s_events[s_event_idx & EVENT_MASK];
    // The slot may hold an older event; without this an interrupt entry, which skips the register
    // copy below, would show that event's pitch and volumes.
    e = SpuEvent{};
    e.seq = s_event_seq;
    e.frame = uint32_t(s_frame_count);
    e.kind = kind;
    e.voice = voice;
    e.addr = address;
    if (voice < ALL_VOICES) {
        const uint16_t* r = slot_regs(voice);
        e.pitch = r[voice_reg::PITCH];
        e.adsr_lo = r[voice_reg::ADSR_LO];
        e.adsr_hi = r[voice_reg::ADSR_HI];
        e.vol_l = int16_t(r[voice_reg::VOL_L]);
        e.vol_r = int16_t(r[voice_reg::VOL_R]);
    }
    ++s_event_idx;
    ++s_event_seq;
}

}  // namespace spu

using namespace spu;

extern "C" {

uint64_t spu_event_total(void) { return s_event_seq; }

uint32_t spu_event_get(SpuEvent* out, uint32_t n)
{
    if (!out || n == 0) return 0;
    // With 3 events logged and n = 10, m is 3 and slots 0, 1 and 2 are copied. After a wrap the
    // mask carries the same subtraction across the end of the ring.
    const uint32_t m = uint32_t(std::min<uint64_t>({n, s_event_seq, EVENT_SLOTS}));
    for (uint32_t i = 0; i < m; ++i) out[i] = s_events[(s_event_idx - m + i) & EVENT_MASK];
    return m;
}

void spu_event_reset(void)
{
    // Only slots ever written hold anything; the ring is 32 MiB.
    const uint64_t used = std::min<uint64_t>(s_event_seq, EVENT_SLOTS);
    // A full ring is cleared whole; otherwise the loop walks back from the newest entry. Both
    // counters are still needed here, so they are zeroed last.
    if (used == EVENT_SLOTS) std::memset(s_events, 0, sizeof s_events);
    else
        for (uint64_t i = 0; i < used; ++i) s_events[(s_event_idx - 1 - i) & EVENT_MASK] = SpuEvent{};
    s_event_idx = 0;
    s_event_seq = 0;
}

const char* spu_event_kind_name(uint32_t kind)
{
    // Indexed by the event kind, so the order has to follow the kind numbers in SpuEvent's
    // comment.
    static const char* const names[] = {"?", "KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
    return kind < 6 ? names[kind] : "?";
}

void spu_get_voice_state(int32_t voice, SpuVoiceState* out)
{
    if (!out) return;
    *out = SpuVoiceState{};
    // Host voices are refused too; the caller then gets the zeroed record, not stale data.
    if (voice < 0 || voice >= GUEST_VOICES) return;
    const Voice& v = s.voices[voice];
    out->active = v.active;
    out->vol_l = vreg(voice, voice_reg::VOL_L);
    out->vol_r = vreg(voice, voice_reg::VOL_R);
    out->pitch = vreg(voice, voice_reg::PITCH);
    out->start = vreg(voice, voice_reg::START);
    out->adsr_lo = vreg(voice, voice_reg::ADSR_LO);
    out->adsr_hi = vreg(voice, voice_reg::ADSR_HI);
    out->loop = vreg(voice, voice_reg::REPEAT);
    out->cur_addr = v.cur_addr;
    out->repeat_addr = v.repeat_addr;
    out->flags = v.block_flags;
    out->sample_idx = uint8_t(v.sample_idx);
    out->phase = uint16_t(v.pitch_counter);
    out->env = v.env_level;
    out->env_phase = v.env_phase;
    // The volume in force now, unlike the raw register in vol_l: the sweep level or twice the
    // register. A negative volume appears as its 16-bit two's complement.
    out->vol_cur_l = uint16_t(volume_now(s.voice_env[voice][0], out->vol_l));
    out->vol_cur_r = uint16_t(volume_now(s.voice_env[voice][1], out->vol_r));
}

void spu_get_global_state(SpuGlobalState* out)
{
    if (!out) return;
    *out = SpuGlobalState{};
    out->ctrl = uint16_t(ctrl_reg());
    out->main_l = s.regs[reg::MAIN_VOL_L];
    out->main_r = s.regs[reg::MAIN_VOL_R];
    out->kon = s.kon_latch & 0xFFFFFF;
    out->koff = s.koff_latch & 0xFFFFFF;
    // Two 16-bit registers make one mask with a bit per voice: the low one holds voices 0-15, the
    // high one starts at voice 16.
    out->pmon = s.regs[reg::PMON_LO] | uint32_t(s.regs[reg::PMON_HI]) << 16;
    out->non = s.regs[reg::NON_LO] | uint32_t(s.regs[reg::NON_HI]) << 16;
    out->eon = s.regs[reg::EON_LO] | uint32_t(s.regs[reg::EON_HI]) << 16;
    out->endx = s.endx_latch & 0xFFFFFF;
    out->active_mask = active_bits(0, GUEST_VOICES);
    out->irq_flag = s.irq_flag;
    out->reverb_on = (ctrl_reg() & ctrl::REVERB_MASTER) ? 1 : 0;
    // Address registers count in units of 8 bytes: 0x0200 means byte 0x1000.
    out->irq_addr = uint32_t(s.regs[reg::IRQ_ADDR]) * 8;
    out->reverb_base = uint32_t(s.regs[reg::REV_BASE]) * 8;
    out->reverb_cur = s.rev_cur;
    out->capture_pos = s.capture_pos;
    out->noise = s.noise_lfsr;
    for (int v = 0; v < GUEST_VOICES; ++v) {
        out->sweep_l_mask |= ((vreg(v, voice_reg::VOL_L) & volume::SWEEP) ? 1u : 0u) << v;
        out->sweep_r_mask |= ((vreg(v, voice_reg::VOL_R) & volume::SWEEP) ? 1u : 0u) << v;
    }
    out->main_sweep = ((s.regs[reg::MAIN_VOL_L] & volume::SWEEP) ? 1u : 0u) |
                      ((s.regs[reg::MAIN_VOL_R] & volume::SWEEP) ? 2u : 0u);
}

void spu_debug_info(SpuDebugInfo* out)
{
    if (!out) return;
    *out = SpuDebugInfo{};
    out->ctrl = ctrl_reg();
    for (int i = 0; i < 3; ++i) out->active_bits[i] = uint8_t(active_bits(8 * i, 8));
    // Halving undoes the doubling in volume_now, so a fixed 0x3000 is reported as 0x3000 and a
    // sweep level comes out on the same scale.
    out->main_l = int16_t(volume_now(s.main_env[0], s.regs[reg::MAIN_VOL_L]) >> 1);
    out->main_r = int16_t(volume_now(s.main_env[1], s.regs[reg::MAIN_VOL_R]) >> 1);
    out->cd_vol_l = s.regs[reg::CD_VOL_L];
    out->cd_vol_r = s.regs[reg::CD_VOL_R];
    out->key_on_count = s.key_on_count;
    out->render_frames = s.render_frames;
    out->nonzero_frames = s.nonzero_frames;
    out->last_peak = s.last_peak;
    out->peak = s.peak;
    out->cd_frames = spu_cd_audio_buffered();
    out->cd_push_frames = spu_cd_audio_push_frames();
    out->cd_overflow_frames = spu_cd_audio_overflow_frames();
    out->cd_underflow_frames = spu_cd_audio_underflow_frames();
}

uint32_t spu_ram_peek(uint32_t offset, void* out, uint32_t length)
{
    // Checked before the subtraction below, which would wrap for an offset past the end. A read
    // that runs over the end is cut short, not continued at 0.
    if (offset > RAM_MASK || !out) return 0;
    const uint32_t n = std::min(length, RAM_BYTES - offset);
    std::memcpy(out, ram + offset, n);
    return n;
}

}  // extern "C"
