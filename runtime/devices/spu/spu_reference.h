#pragma once
// The reference timing model's rules for the guest voices (host voices keep
// the normal ones): envelopes, the voice path, key timing and the reverb
// front end. Used by the mixer while `key_timing` is on.
#include "runtime/devices/spu/spu_state.h"

namespace spu {

void ref_sweep_step(SweepEnv& env, uint16_t value);
void ref_adsr_run(Voice& v, uint16_t lo, uint16_t hi);
// One guest voice for one frame; prev_out is the previous guest voice's output (updated).
int32_t ref_voice_frame(int k, bool noise, bool pmod, int32_t& prev_out);
// Applies the key writes of the frame: key off, then key on.
void ref_keys_after_frame();
// One frame of reverb input and output through the resampler.
void ref_reverb(int32_t wet_l, int32_t wet_r, bool write_enable, int32_t* out_l, int32_t* out_r);

}  // namespace spu
