#pragma once
// Host voices and sample banks: mods register ADPCM data (sound-RAM block
// format) in banks 1-31 and play it on 24 extra voices mixed after the guest
// voices, or make a guest voice's next key on read a bank. None of these catch
// the SPU up. Results: 1 accepted, 0 refused (nothing changes then).
#include <cstdint>

extern "C" {

// length 1..524,288 and a multiple of 16; a bank holding data only accepts the same bytes again.
int32_t spu_register_sample_bank(uint32_t bank, const uint8_t* data, uint32_t length);
// Changes whenever the banks were freed (every SPU reset).
uint32_t spu_sample_bank_epoch(void);
// The guest voice's next key on (only that one) plays the bank; 0 binds sound RAM.
int32_t spu_bind_next_voice_bank(uint32_t voice, uint32_t bank);
// regs: 8 words in the guest voice order (volume left, right, pitch, start,
// ADSR low, high, envelope level, repeat); mode bit 0 noise, bit 1 reverb.
int32_t spu_private_voice_play(uint32_t voice, uint32_t bank, const uint16_t* regs, uint32_t mode);
void spu_private_voice_stop(uint32_t mask);
int32_t spu_private_voice_volume(uint32_t voice, uint16_t left, uint16_t right);
uint32_t spu_private_voice_active(void);

}  // extern "C"
