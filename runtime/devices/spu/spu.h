#pragma once
// The sound processor: 24 ADPCM voices with envelopes, reverb, CD audio input
// and the four capture buffers, mixed lazily into a 44,100 Hz output ring.
// Everything runs on the emulation thread; the SPU renders whatever is due
// (768 guest cycles per frame) before each register access, DMA word, CD
// audio push and pump.
#include <cstdint>

extern "C" {

// Power-on reset of the whole device (registers, sound RAM, voices, reverb,
// CD audio ring, clock and output ring).
void spu_init(void);

// Register file 0x1F801C00-0x1F801FFF; the value's low 16 bits are the register value.
uint32_t spu_read(uint32_t address);
void spu_write(uint32_t address, uint32_t value);
// The control register without catching up (for the sample-event scheduler).
uint32_t spu_ctrl_read(void);

// DMA channel 4 words at the transfer address; DMA is always ready.
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read(void);
int spu_dma_ready(void);

// 524,288 bytes of sound RAM.
uint8_t* spu_get_ram(void);
uint8_t* spu_get_ram_ptr(void);
uint32_t spu_get_ram_bytes(void);

// Renders every frame due up to the current guest cycle into the output ring.
void spu_catch_up(void);

// Output ring: stereo frames, left sample in the low half of each 32-bit word.
int32_t spu_output_available(void);
int32_t spu_output_pop(uint32_t* frames, int32_t n);
void spu_output_drop(int32_t n);
void spu_output_flush(void);
uint64_t spu_output_overflow_drops(void);

// While the gate returns nonzero, rendered frames are not queued.
void spu_set_output_gate(int (*gate)(void));
// Receives every rendered block (frames, frame count); null clears it.
void spu_set_pcm_overlay(void (*overlay)(const int16_t* frames, int32_t count));

// CD audio input: interleaved stereo s16 frames at 44,100 Hz.
void spu_cd_audio_push(const int16_t* frames, int32_t count);
void spu_cd_audio_reset(void);
uint32_t spu_cd_audio_buffered(void);
uint64_t spu_cd_audio_push_frames(void);
uint64_t spu_cd_audio_overflow_frames(void);
uint64_t spu_cd_audio_underflow_frames(void);

// State-image section 21 (the CD audio ring).
uint32_t spu_cd_snapshot_bytes(void);
void spu_cd_snapshot_write(uint8_t* buffer);
int spu_cd_snapshot_validate(const uint8_t* buffer, uint32_t length);
int spu_cd_snapshot_read(const uint8_t* buffer, uint32_t length);

// Output statistics.
uint64_t spu_render_frames(void);
uint64_t spu_nonzero_frames(void);
int32_t spu_last_peak(void);
int32_t spu_peak(void);

// The console's 512-entry Gaussian interpolation table.
extern const int16_t spu_gauss_table[512];

}  // extern "C"
