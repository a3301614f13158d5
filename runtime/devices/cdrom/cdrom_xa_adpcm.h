#pragma once
// XA-ADPCM audio of CD-XA real-time sectors: 4-bit decoding of the 18 sound
// groups and the resampling of 37,800 or 18,900 Hz to 44,100 Hz.
#include <cstdint>

namespace cdrom::xa {

constexpr int GROUPS = 18;
constexpr int GROUP_BYTES = 128;
constexpr int AUDIO_OFFSET = 24;      // first sound group in a raw sector
constexpr int MAX_DECODED = 4032;     // mono: 18 groups x 8 units x 28 samples
constexpr int MAX_OUTPUT = 9408;
constexpr int OUTPUT_RATE = 44100;

// Decodes a raw 2352-byte sector into interleaved stereo frames (mono doubles
// each sample), carrying the two-sample history of each channel; returns the
// frames written (4032 mono, 2016 stereo).
int decode(const uint8_t* raw, bool stereo, int32_t hist_l[2], int32_t hist_r[2], int16_t* out);

// Linear resampling of n stereo frames at rate to 44,100 Hz; returns the frames
// written, at most MAX_OUTPUT.
int resample(const int16_t* in, int n, int rate, int16_t* out);

}  // namespace cdrom::xa
